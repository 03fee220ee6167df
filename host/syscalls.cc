// The syscall surface: each call runs as the calling task on its process's descriptor table and
// answers like the C library (-1 with errno set on failure).
#include "host/syscalls.h"

#include <cerrno>

#include "host/file_internal.h"
#include "host/process_internal.h"
#include "host/sched.h"

namespace host {

// The calling task's process; null with errno = ESRCH when the task has none.
static process* caller_process() {
    process* p = current->proc;
    if (!p) errno = ESRCH;
    return p;
}

// A counted reference to the calling process's descriptor fd; null with errno set.
static file* caller_file(int fd) {
    process* p = caller_process();
    if (!p) return nullptr;
    file* f = fget_process(p, fd);
    if (!f) errno = EBADF;
    return f;
}

// A kernel answer as the C library gives it: negative errors become -1 with errno.
static long syscall_result(long r) {
    if (r >= 0) return r;
    errno = static_cast<int>(-r);
    return -1;
}

int sys_open(const char* path, int flags, int mode) {
    process* p = caller_process();
    if (!p) return -1;
    file* f = filp_open(path, flags, static_cast<umode_t>(mode));
    if (IS_ERR(f)) return static_cast<int>(syscall_result(PTR_ERR(f)));
    return process_install_fd(p, f);
}

int sys_close(int fd) {
    process* p = caller_process();
    if (!p) return -1;
    file* f = nullptr;
    {
        std::lock_guard<core::brlock> g(p->files_lock);
        if (fd >= 0 && static_cast<std::size_t>(fd) < p->files.size()) std::swap(f, p->files[fd]);
    }
    if (!f) {
        errno = EBADF;
        return -1;
    }
    fput(f);
    return 0;
}

// The big kernel lock around ->ioctl is released whenever its holder sleeps, so it orders
// nothing a driver may rely on across a sleep; it is not modelled.
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg) {
    file* f = caller_file(fd);
    if (!f) return -1;
    long r = -ENOTTY;
    if (f->f_op && f->f_op->unlocked_ioctl)
        r = f->f_op->unlocked_ioctl(f, cmd, arg);
    else if (f->f_op && f->f_op->ioctl)
        r = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, arg);
    fput(f);
    return syscall_result(r);
}

ssize_t sys_read(int fd, uaddr_t buf, size_t count) {
    file* f = caller_file(fd);
    if (!f) return -1;
    loff_t pos = __atomic_load_n(&f->f_pos, __ATOMIC_RELAXED);
    ssize_t r = vfs_read(f, buf, count, &pos);
    if (r >= 0) __atomic_store_n(&f->f_pos, pos, __ATOMIC_RELAXED);
    fput(f);
    return syscall_result(r);
}

ssize_t sys_write(int fd, uaddr_t buf, size_t count) {
    file* f = caller_file(fd);
    if (!f) return -1;
    loff_t pos = __atomic_load_n(&f->f_pos, __ATOMIC_RELAXED);
    ssize_t r = vfs_write(f, buf, count, &pos);
    if (r >= 0) __atomic_store_n(&f->f_pos, pos, __ATOMIC_RELAXED);
    fput(f);
    return syscall_result(r);
}

ssize_t sys_pread(int fd, uaddr_t buf, size_t count, loff_t offset) {
    file* f = caller_file(fd);
    if (!f) return -1;
    loff_t pos = offset;
    ssize_t r = offset < 0 ? -EINVAL : vfs_read(f, buf, count, &pos);
    fput(f);
    return syscall_result(r);
}

ssize_t sys_pwrite(int fd, uaddr_t buf, size_t count, loff_t offset) {
    file* f = caller_file(fd);
    if (!f) return -1;
    loff_t pos = offset;
    ssize_t r = offset < 0 ? -EINVAL : vfs_write(f, buf, count, &pos);
    fput(f);
    return syscall_result(r);
}

int sys_fsync(int fd) {
    file* f = caller_file(fd);
    if (!f) return -1;
    int r = vfs_fsync(f, 0);
    fput(f);
    return static_cast<int>(syscall_result(r));
}

int sys_ftruncate(int fd, loff_t length) {
    file* f = caller_file(fd);
    if (!f) return -1;
    int r = length < 0 ? -EINVAL : vfs_ftruncate(f, length);
    fput(f);
    return static_cast<int>(syscall_result(r));
}

int sys_mknod(const char* path, mode_t mode, dev_t dev) {
    if (!caller_process()) return -1;
    return static_cast<int>(syscall_result(vfs_mknod(path, static_cast<umode_t>(mode), dev)));
}

}  // namespace host
