// A disk backed by an image file, request-based: its make_request_fn queues each bio for the
// disk's service threads, which merge contiguous bios into requests, move them through io_uring
// (or pread/pwrite where the kernel allows no ring) and end the bios there (standing for
// interrupt context), so many bios are in flight at once.
#pragma once

#include "host/blkdev.h"

namespace host {

inline constexpr unsigned FILEDISK_MAJOR = 8;

// Opens the image and adds disk "sd<a..z>" of its size (rounded down to sectors), reading its
// partition table. Null with a log line when the image cannot be used. A read-only disk opens
// the image read-only (it needs no write permission), is marked read-only (set_disk_ro),
// refuses opens for write with -EROFS, and ends any write bio that reaches it with -EROFS.
gendisk* filedisk_create(const char* image_path, int minors = 16, int completion_threads = 4,
                         bool read_only = false);
void filedisk_destroy(gendisk* disk);  // waits for bios in flight; the disk must not be open
// Waits until no bio of the disk is queued or being served.
void filedisk_drain(gendisk* disk);

}  // namespace host
