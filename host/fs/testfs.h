// A trivial filesystem for tests: the whole block device is one flat file of bytes with a
// write-back cache of 4096-byte blocks. Writes wait while the filesystem is frozen and stay in
// the cache until a sync (sync_fs, fsync_bdev, freeze) writes them out as bios; reads see the
// cache first. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/fs.h"

namespace host {

// Opens the device (by the kernel) and mounts the filesystem on it; ERR_PTR on failure. With
// MS_RDONLY in flags the device is opened for reading only and testfs_write answers -EROFS.
super_block* testfs_mount(dev_t dev, unsigned long flags = 0);
int testfs_umount(super_block* sb);
int testfs_write(super_block* sb, std::uint64_t offset, const void* buf, std::size_t len);
int testfs_read(super_block* sb, std::uint64_t offset, void* buf, std::size_t len);
std::size_t testfs_dirty_blocks(super_block* sb);

}  // namespace host
