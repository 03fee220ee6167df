// An ext2/3/4 filesystem mounted on a host block device through libext2fs, with an io_manager
// ("host_bio_io") whose every read and write is a batch of bios through the host block layer, so
// that whatever hooks the disk's queue sees each write. One mutex per filesystem serialises every
// libext2fs call (the library is not thread-safe); modifying calls wait while the filesystem is
// frozen. The file calls work on regular files of the root directory only. All calls may sleep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/fs.h"

namespace host {

inline constexpr long EXTFS_MAGIC = 0xEF53;

// Opens the device (by the kernel) and mounts the ext filesystem on it, read-write or, with
// MS_RDONLY in flags, read-only (the device is opened for reading only, nothing is ever written
// and the modifying file calls answer -EROFS). ERR_PTR on failure: -EINVAL when the device holds
// no usable ext filesystem (bad magic, a feature the library cannot write, a journal that needs
// recovery, larger than the device), -EBUSY when a filesystem is mounted there, -EROFS or
// -EACCES for a read-write mount of a read-only device, -EIO or -ENOMEM.
super_block* extfs_mount(dev_t dev, unsigned long flags = 0);
// Writes out everything (the final sync), closes the filesystem and releases the device. No
// operation may be in progress or start.
int extfs_umount(super_block* sb);
// Writes out the in-memory metadata (bitmaps, group descriptors, superblocks); the data and inodes
// of finished operations are on the device already.
int extfs_sync(super_block* sb);

// File calls. `name` names a regular file of the root directory ("f1" or "/f1"). Answers 0 or
// -EINVAL (bad name), -ENAMETOOLONG, -ENOENT, -EEXIST, -EISDIR (not a regular file), -ENOSPC,
// -EFBIG, -EIO, -ENOMEM.
int extfs_create(super_block* sb, const char* name);
// Writes len bytes at offset, allocating blocks and extending the size as needed (a gap past the
// old end reads as zeros).
int extfs_write(super_block* sb, const char* name, std::uint64_t offset, const void* buf,
                std::size_t len);
// Reads up to len bytes at offset: answers the bytes read (fewer at the end of the file), or a
// negative error.
ssize_t extfs_read(super_block* sb, const char* name, std::uint64_t offset, void* buf,
                   std::size_t len);
// Sets the size: shrinking releases the blocks past the end, growing leaves a hole of zeros.
int extfs_truncate(super_block* sb, const char* name, std::uint64_t size);
// Removes the name and, with its last link, releases the file's blocks and its inode.
int extfs_unlink(super_block* sb, const char* name);
int extfs_size(super_block* sb, const char* name, std::uint64_t* size);
// The names in the root directory other than "." and "..", in directory order.
int extfs_list(super_block* sb, std::vector<std::string>* names);

}  // namespace host
