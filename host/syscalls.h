// The syscall surface for user-space code (the agent, tests, the command-line program): each
// call runs as the calling task, which must belong to a process. Failures answer -1 with the
// error number in errno, like the C library. Block-device files do direct I/O: a request is cut
// into bios within the queue limits, all submitted before waiting.
#pragma once

#include <sys/types.h>

#include "host/types.h"

namespace host {

int sys_open(const char* path, int flags, int mode = 0);  // device nodes and regular host files
int sys_close(int fd);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
ssize_t sys_read(int fd, uaddr_t buf, size_t count);
ssize_t sys_write(int fd, uaddr_t buf, size_t count);
ssize_t sys_pread(int fd, uaddr_t buf, size_t count, loff_t offset);
ssize_t sys_pwrite(int fd, uaddr_t buf, size_t count, loff_t offset);
int sys_fsync(int fd);
// Sets the size of a regular file open for writing (a hole past the old end reads as zeros);
// EINVAL for other files or a negative length.
int sys_ftruncate(int fd, loff_t length);
int sys_mknod(const char* path, mode_t mode, dev_t dev);

}  // namespace host
