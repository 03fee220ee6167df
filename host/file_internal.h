// File-layer records shared by the host's file, block-file, super block, syscall and testfs
// sources; never included above host/. The helpers are thread-safe and may sleep.
#pragma once

#include <cstddef>
#include <memory>

#include "host/blkdev.h"
#include "host/fs.h"

namespace host {

// Allocates a file with one reference and its own inode, dentry and mount records; the caller
// fills in what its kind of file needs. Null when memory is short.
file* file_alloc(const file_operations* fop, umode_t mode, dev_t rdev, const char* name,
                 unsigned int flags);
// Frees a file that never became visible (its open failed): no release, no module_put.
void file_free(file* f);
fmode_t file_mode_of_flags(unsigned int flags);

// Sets the size of a regular host file open for writing: 0, -EINVAL for any other file (a device
// node, or a file open only for reading), or the host's error.
int vfs_ftruncate(file* f, loff_t length);

// Counts one read (rw 0) or write (rw 1) of f against its injected fault: 0, or the negative
// error that call must answer. A short-transfer fault answers 0 and sets *short_to to the bytes
// the call may move; without short_to it answers -EIO.
int file_take_fault(file* f, int rw, std::size_t* short_to = nullptr);

// The host memory behind [buf, buf+count) of the calling task's process when the range is within
// the task's address limit and fully mapped, else null (the caller answers -EFAULT). The answer
// pins it: an unmap while the transfer is under way frees nothing under it.
std::shared_ptr<unsigned char> file_user_buffer(uaddr_t buf, std::size_t count);

// Block-device nodes (blkfile.cc): opens dev for the file layer; ERR_PTR on failure.
file* blkfile_open(dev_t dev, const char* name, unsigned int flags);

// One contiguous run of sectors and the kernel memory it moves from or to; len is a multiple of
// 512.
struct dio_segment {
    sector_t sector;
    unsigned char* buf;
    std::size_t len;
};
// Moves every segment between memory and bdev (rw 0 read, 1 write) with bios cut within the
// queue limits, all submitted before waiting for any. 0, -ENOMEM, or the first bio error.
int dio_rw(block_device* bdev, int rw, const dio_segment* segs, std::size_t nsegs);
// Bytes of the opened device bdev (its partition's size).
loff_t bdev_size_bytes(block_device* bdev);

}  // namespace host
