// Test controls shared by the host's disks: failing reads or writes, and holding bios until the
// test releases them, so that a race is set up on purpose rather than hoped for. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/blkdev.h"

namespace host {

inline constexpr int DISK_HOLD_READS = 1;
inline constexpr int DISK_HOLD_WRITES = 2;

// The next `count` reads (rw 0) or writes (rw 1) that reach the disk complete with `err`
// (count < 0: all of them until cleared with count 0). Their data is not transferred.
void disk_fail(gendisk* disk, int rw, long count, int err = -EIO);
// While a hold mask is set, bios of those directions are kept, in arrival order, instead of
// being served; a make_request_fn call still returns at once.
void disk_hold(gendisk* disk, int mask);
std::size_t disk_held_count(gendisk* disk);
// Serves up to n held bios in arrival order (their completion follows the disk's usual way);
// answers how many were released.
std::size_t disk_release_held(gendisk* disk, std::size_t n = SIZE_MAX);
// Waits until at least n bios are held; false when timeout_ms (real time) passed first.
bool disk_wait_held(gendisk* disk, std::size_t n, unsigned timeout_ms);
// Bios served (or failed) so far, per direction (rw 0 reads, 1 writes).
std::uint64_t disk_bios_seen(gendisk* disk, int rw);
// Sectors served so far, per direction.
std::uint64_t disk_sectors_seen(gendisk* disk, int rw);

}  // namespace host
