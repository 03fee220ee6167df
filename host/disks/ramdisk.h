// A disk in memory whose make_request_fn serves and completes each bio in the submitter's
// context. Thread-safe: bios to different sectors are served concurrently.
#pragma once

#include "host/blkdev.h"

namespace host {

inline constexpr unsigned RAMDISK_MAJOR = 1;

// Creates and adds a ramdisk "ram<index>" of `sectors` zeroed sectors with `minors` minors
// (partitions of an MBR written later are found by rescan_partitions). Null when out of memory.
gendisk* ramdisk_create(sector_t sectors, int minors = 16);
void ramdisk_destroy(gendisk* disk);  // deletes the disk; it must not be open
// The disk's memory, for tests that set up or check contents directly.
unsigned char* ramdisk_data(gendisk* disk);

}  // namespace host
