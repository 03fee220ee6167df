// Open files and their life cycle, regular host files, filesystem statistics, the character
// device registry, the device node table and the processes' descriptor tables.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/file_internal.h"
#include "host/module.h"
#include "host/process_internal.h"
#include "host/sched.h"
#include "host/testing.h"
#include "host/uaccess.h"

namespace host {

// ---- file records ----

// A file with the records the kernel keeps beside it. One allocation per open.
struct file_rec {
    file f;
    inode i;
    dentry d;
    vfsmount mnt;
    int host_fd;            // regular host files: the real descriptor, else -1
    spinlock_t fault_lock;  // guards faults
    struct {
        int err;            // the negative error to answer, or 0 for a short transfer
        std::size_t short_to;
        long seen;          // calls counted since the fault was set
        long from, until;   // the calls numbered [from, until) take it
    } faults[2];            // per direction
};

// Works only for files made by file_alloc, which points host_private at the record that encloses
// the file.
static file_rec* rec_of(file* f) { return static_cast<file_rec*>(f->host_private); }

// The access mode is a two-bit value, not a set of flags: O_RDONLY is 0 and cannot be tested as a
// bit, so it falls to the default case.
fmode_t file_mode_of_flags(unsigned int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FMODE_WRITE;
    case O_RDWR: return FMODE_READ | FMODE_WRITE;
    default: return FMODE_READ;
    }
}

// "/dev/sda" gives "sda", and a path without a slash is returned whole. With a trailing slash, as
// in "a/b/", nothing follows the last slash, so the full path is kept rather than an empty name.
static const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

file* file_alloc(const file_operations* fop, umode_t mode, dev_t rdev, const char* name,
                 unsigned int flags) {
    // The braces zero the whole record. Both fault ranges thus start as the empty [0, 0), and no
    // call takes a fault until file_set_fault fills one in.
    auto* r = new (std::nothrow) file_rec{};
    if (!r) return nullptr;
    // The zeroed value would be a valid descriptor, and file_free would close descriptor 0 for a
    // device file that has none.
    r->host_fd = -1;
    r->i.i_mode = mode;
    r->i.i_rdev = rdev;
    r->d.d_inode = &r->i;
    std::snprintf(r->d.d_name, sizeof r->d.d_name, "%s", last_component(name));
    r->f.f_path.mnt = &r->mnt;
    r->f.f_path.dentry = &r->d;
    r->f.f_op = fop;
    atomic_set(&r->f.f_count, 1);
    r->f.f_flags = flags;
    r->f.f_mode = file_mode_of_flags(flags);
    r->f.host_private = r;
    return &r->f;
}

// The file is embedded in its record, so f and its inode, dentry and mount pointers all dangle
// after this. The reference count is not looked at: the caller must be the sole user.
void file_free(file* f) {
    file_rec* r = rec_of(f);
    if (r->host_fd >= 0) ::close(r->host_fd);
    delete r;
}

long file_count(file* f) { return atomic_read(&f->f_count); }

// The last reference: the operations' release, then the owner's reference taken at open.
static void file_final_put(file* f) {
    might_sleep();
    // Release runs first, while the inode and file still exist and the owner's reference still
    // keeps the release code loaded. The record goes last because f_op is read from it.
    if (f->f_op && f->f_op->release) f->f_op->release(f->f_dentry->d_inode, f);
    module* owner = f->f_op ? f->f_op->owner : nullptr;
    if (owner) module_put(owner);
    file_free(f);
}

void fput(file* f) {
    // The decrement and the test are one atomic step, so of several threads dropping references
    // just one sees zero and frees the file.
    if (atomic_dec_and_test(&f->f_count)) file_final_put(f);
}

file* fget_process(process* p, int fd) {
    if (!p || fd < 0) return nullptr;
    core::br_read_guard g(p->files_lock);
    if (static_cast<std::size_t>(fd) >= p->files.size() || !p->files[fd]) return nullptr;
    file* f = p->files[fd];
    // The reference is taken while the read lock is held. Otherwise process_close_all_files could
    // empty the table and drop the last reference between the lookup and the increment.
    get_file(f);
    return f;
}

file* fget(unsigned int fd) {
    task_struct* t = current;
    // A larger value would turn negative in the cast to int. A task without a process is caught by
    // the null check in fget_process.
    if (fd > static_cast<unsigned>(INT32_MAX)) return nullptr;
    return fget_process(t->proc, static_cast<int>(fd));
}

// The table takes over the caller's reference: none is added here, and process_close_all_files
// drops it. The lowest free slot is used, so a table {a, null, b} gives 1 and a full table of
// three grows to give 3.
int process_install_fd(process* p, file* f) {
    std::lock_guard<core::brlock> g(p->files_lock);
    for (std::size_t fd = 0; fd < p->files.size(); ++fd) {
        if (!p->files[fd]) {
            p->files[fd] = f;
            return static_cast<int>(fd);
        }
    }
    p->files.push_back(f);
    return static_cast<int>(p->files.size() - 1);
}

void process_close_all_files(process* p) {
    std::vector<file*> files;
    {
        std::lock_guard<core::brlock> g(p->files_lock);
        // The files are moved out under the lock and put after it is released, because the last
        // fput may sleep and runs the file's release operation. Lookups made after the swap find
        // an empty table.
        files.swap(p->files);
    }
    for (file* f : files)
        if (f) fput(f);
}

// ---- fault injection ----

void file_set_fault(file* f, const file_fault& ff) {
    file_rec* r = rec_of(f);
    int dir = ff.rw ? 1 : 0;
    long nth = ff.nth < 1 ? 1 : ff.nth;
    spin_lock(&r->fault_lock);
    auto& fault = r->faults[dir];
    fault.err = ff.err > 0 ? -ff.err : ff.err;  // a positive errno is accepted as well
    fault.short_to = ff.short_to;
    // Numbering restarts with each setting, so nth counts from this moment and an earlier fault in
    // the same direction is replaced.
    fault.seen = 0;
    fault.from = nth;
    // With nth 3 and count 2 the range is [3, 5): calls 3 and 4 take the fault and call 5 goes
    // through. A count of 0 gives an empty range, which disarms the direction.
    fault.until = ff.count < 0 ? LONG_MAX : nth + ff.count;
    spin_unlock(&r->fault_lock);
}

void file_inject_fault(file* f, int rw, int err, long count) {
    // An err of 0 would mean a short transfer to file_set_fault, so it is replaced by -EIO here.
    file_set_fault(f, {.rw = rw, .err = err ? err : -EIO, .count = count});
}

// One total over all files and both directions. It is atomic because the fault locks are per file
// and do not order updates from different files.
static std::atomic<long> file_faults_taken{0};

long file_faults_injected() { return file_faults_taken.load(); }

int file_take_fault(file* f, int rw, std::size_t* short_to) {
    file_rec* r = rec_of(f);
    auto& fault = r->faults[rw ? 1 : 0];
    int err = 0;
    spin_lock(&r->fault_lock);
    // Calls are counted whether or not a fault is set; file_set_fault resets the count when it
    // arms one.
    long n = ++fault.seen;
    if (n >= fault.from && n < fault.until) {
        if (fault.err || !short_to)
            err = fault.err ? fault.err : -EIO;
        else
            *short_to = fault.short_to;
        file_faults_taken.fetch_add(1);
    }
    spin_unlock(&r->fault_lock);
    return err;
}

int file_truncate(file* f, loff_t length) {
    file_rec* r = rec_of(f);
    if (r->host_fd < 0 || !S_ISREG(r->i.i_mode)) return -EINVAL;
    // Through a descriptor of its own, open for writing, so that a file open only for reading
    // can be cut too.
    char self[64];
    // Opening the /proc link reopens the same file with a new access mode; a dup would have kept
    // the read-only mode of the original descriptor.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", r->host_fd);
    int fd = ::open(self, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The error is taken before the close, which may overwrite errno.
    int err = ::ftruncate(fd, length) < 0 ? -errno : 0;
    ::close(fd);
    return err;
}

std::shared_ptr<unsigned char> file_user_buffer(uaddr_t buf, std::size_t count) {
    if (!access_ok(buf, count)) return nullptr;
    process* p = current->proc;
    return p ? user_pin(p, buf, count) : nullptr;
}

// ---- regular host files ----

// Real pread/pwrite at *pos into the calling process's memory, until done or end of file.
static ssize_t hostfile_rw(file* f, uaddr_t buf, size_t count, loff_t* pos, int rw) {
    might_sleep();
    std::size_t short_to = SIZE_MAX;
    if (int err = file_take_fault(f, rw, &short_to)) return err;
    if (*pos < 0) return -EINVAL;
    if (count > short_to) count = short_to;
    if (count == 0) return 0;
    const std::shared_ptr<unsigned char> pinned = file_user_buffer(buf, count);
    unsigned char* mem = pinned.get();
    if (!mem) return -EFAULT;
    int fd = rec_of(f)->host_fd;
    size_t done = 0;
    while (done < count) {
        ssize_t n = rw ? ::pwrite(fd, mem + done, count - done, *pos + done)
                       : ::pread(fd, mem + done, count - done, *pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0) return -errno;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    *pos += static_cast<loff_t>(done);
    return static_cast<ssize_t>(done);
}

static ssize_t hostfile_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    return hostfile_rw(f, buf, count, pos, 0);
}

static ssize_t hostfile_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    return hostfile_rw(f, buf, count, pos, 1);
}

static int hostfile_fsync(file* f, dentry*, int datasync) {
    might_sleep();
    int fd = rec_of(f)->host_fd;
    int r = datasync ? ::fdatasync(fd) : ::fsync(fd);
    return r < 0 ? -errno : 0;
}

int vfs_ftruncate(file* f, loff_t length) {
    might_sleep();
    file_rec* r = rec_of(f);
    // Unlike file_truncate, this refuses a file not open for writing. Device files keep host_fd at
    // -1 and fail the first test.
    if (r->host_fd < 0 || !S_ISREG(r->i.i_mode) || !(f->f_mode & FMODE_WRITE)) return -EINVAL;
    return ::ftruncate(r->host_fd, length) < 0 ? -errno : 0;
}

static const file_operations hostfile_fops = {
    .owner = nullptr,
    .read = hostfile_read,
    .write = hostfile_write,
    .fsync = hostfile_fsync,
};

// The real filesystems behind host files answer statfs through the file's own descriptor.
static int hostfs_statfs(dentry* d, kstatfs* buf) {
    if (!d->d_inode) return -ENOSYS;  // the stand-in's own root: no real filesystem behind it
    // The dentry is embedded in its file_rec, which leads back to the descriptor. The inode test
    // must come first: the super block's root dentry lies in no file_rec, and this step would
    // yield a bogus record.
    file_rec* r = container_of(d, file_rec, d);
    struct statvfs st;
    if (::fstatvfs(r->host_fd, &st) < 0) return -errno;
    // The fragment size goes into f_bsize too, because statvfs counts its blocks in fragments.
    // Callers multiplying f_blocks by f_bsize then get the right number of bytes.
    buf->f_bsize = static_cast<long>(st.f_frsize);
    buf->f_frsize = static_cast<long>(st.f_frsize);
    buf->f_blocks = st.f_blocks;
    buf->f_bfree = st.f_bfree;
    buf->f_bavail = st.f_bavail;
    buf->f_files = st.f_files;
    buf->f_ffree = st.f_ffree;
    buf->f_namelen = static_cast<long>(st.f_namemax);
    return 0;
}

static const super_operations hostfs_sops = {
    .statfs = hostfs_statfs,
};

// One super block stands for every real filesystem that host files live on, so that a host
// file's dentry has a super block with operations, as the kernel's files do.
static super_block* hostfs_sb() {
    // The initialiser of a function-local static runs once even when threads race to it, so no
    // caller sees a half-filled super block.
    static super_block* sb = [] {
        static super_block s{};
        s.s_op = &hostfs_sops;
        s.s_type_name = "hostfs";
        s.s_blocksize = PAGE_SIZE;
        init_rwsem(&s.s_umount);
        init_waitqueue_head(&s.s_wait_unfrozen);
        s.s_root_dentry.d_sb = &s;
        return &s;
    }();
    return sb;
}

static file* hostfile_open(const char* path, int flags, umode_t mode) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return ERR_PTR<file>(-errno);
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        return ERR_PTR<file>(-err);
    }
    file* f = file_alloc(&hostfile_fops, static_cast<umode_t>(st.st_mode), 0, path,
                         static_cast<unsigned>(flags));
    if (!f) {
        ::close(fd);
        return ERR_PTR<file>(-ENOMEM);
    }
    file_rec* r = rec_of(f);
    // From here the record owns the descriptor and file_free closes it. The failure paths above
    // had to close it themselves.
    r->host_fd = fd;
    r->i.i_size = st.st_size;
    r->i.i_sb = hostfs_sb();
    r->d.d_sb = hostfs_sb();
    r->mnt.mnt_sb = hostfs_sb();
    return f;
}

int vfs_statfs(dentry* d, kstatfs* buf) {
    if (!d || !buf) return -EFAULT;
    super_block* sb = d->d_sb;
    if (!sb || !sb->s_op || !sb->s_op->statfs) return -ENOSYS;
    // Fields that a filesystem's statfs leaves unset read as zero instead of stale caller memory.
    std::memset(buf, 0, sizeof *buf);
    return sb->s_op->statfs(d, buf);
}

// ---- character devices ----

struct chrdev_range {
    unsigned major, baseminor, count;
    std::string name;
    const file_operations* fops;
};

// The registry lives for the whole run (never destroyed, so late unregistrations are safe).
struct chrdev_registry {
    std::mutex lock;                    // guards ranges
    std::vector<chrdev_range> ranges;   // every registered range
};
static chrdev_registry& chrdevs_reg() {
    static auto* reg = new chrdev_registry;
    return *reg;
}

inline constexpr unsigned CHRDEV_MAJOR_MAX = 1u << (32 - MINORBITS);
inline constexpr unsigned CHRDEV_DYN_MAJOR_TOP = 254;  // dynamic majors count down from here

// Both called with the registry's lock held.
static bool chrdev_major_used(unsigned major) {
    for (const chrdev_range& r : chrdevs_reg().ranges)
        if (r.major == major) return true;
    return false;
}

static const chrdev_range* chrdev_find(unsigned major, unsigned minor) {
    // Testing the difference avoids computing the range's end. For baseminor 8 and count 4, minor
    // 11 gives 3 and matches, while 12 gives 4 and does not.
    for (const chrdev_range& r : chrdevs_reg().ranges)
        if (r.major == major && minor >= r.baseminor && minor - r.baseminor < r.count) return &r;
    return nullptr;
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const file_operations* fops) {
    // The baseminor bound is tested before the count, so the unsigned subtraction in the last test
    // cannot wrap.
    if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor > MINORMASK ||
        count > MINORMASK + 1 - baseminor)
        return -EINVAL;
    chrdev_registry& reg = chrdevs_reg();
    std::lock_guard<std::mutex> g(reg.lock);
    bool dynamic = major == 0;
    if (dynamic) {
        // A major with even one registered range counts as used, whatever minors it has left.
        // Reaching 0 means that none was free.
        for (major = CHRDEV_DYN_MAJOR_TOP; major > 0 && chrdev_major_used(major); --major) {
        }
        if (major == 0) return -EBUSY;
    }
    // Two half-open ranges overlap when each starts before the other ends. Against a registered
    // [0, 16), a request for [8, 24) is refused, while [16, 32) fits beside it.
    for (const chrdev_range& r : reg.ranges)
        if (r.major == major && baseminor < r.baseminor + r.count &&
            r.baseminor < baseminor + count)
            return -EBUSY;
    reg.ranges.push_back({major, baseminor, count, name ? name : "", fops});
    // A caller that passed major 0 learns its major from the positive result; one that chose its
    // major gets plain 0.
    return dynamic ? static_cast<int>(major) : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char*) {
    chrdev_registry& reg = chrdevs_reg();
    std::lock_guard<std::mutex> g(reg.lock);
    for (auto it = reg.ranges.begin(); it != reg.ranges.end(); ++it) {
        // Only an exact match is removed. Part of a range cannot be unregistered, and a call that
        // matches nothing changes nothing.
        if (it->major == major && it->baseminor == baseminor && it->count == count) {
            reg.ranges.erase(it);
            return;
        }
    }
}

bool chrdev_registered(unsigned int major, unsigned int minor) {
    std::lock_guard<std::mutex> g(chrdevs_reg().lock);
    return chrdev_find(major, minor) != nullptr;
}

// The operations serving dev with a reference on their owner, or null (-ENXIO for the open).
static const file_operations* chrdev_get(dev_t dev) {
    std::lock_guard<std::mutex> g(chrdevs_reg().lock);
    const chrdev_range* r = chrdev_find(MAJOR(dev), MINOR(dev));
    // The module reference is taken under the registry lock, so the range cannot be unregistered
    // between finding it and pinning its owner. The caller must give the reference back, through
    // file_final_put or by hand.
    if (!r || !r->fops || !try_module_get(r->fops->owner)) return nullptr;
    return r->fops;
}

static file* chrdev_open(dev_t dev, const char* name, unsigned int flags) {
    const file_operations* fops = chrdev_get(dev);
    if (!fops) return ERR_PTR<file>(-ENXIO);
    file* f = file_alloc(fops, S_IFCHR, dev, name, flags);
    int err = f ? 0 : -ENOMEM;
    if (f && fops->open) err = fops->open(f->f_dentry->d_inode, f);
    if (err) {
        // file_free rather than fput, since release must not run for a file whose open failed. The
        // owner's reference from chrdev_get is then dropped here; on success it stays with the
        // file.
        if (f) file_free(f);
        module_put(fops->owner);
        return ERR_PTR<file>(err);
    }
    return f;
}

// ---- device nodes ----

struct dev_node {
    umode_t mode;
    dev_t dev;
};

struct node_table {
    std::mutex lock;                          // guards nodes
    std::map<std::string, dev_node> nodes;    // path -> node
};
static node_table& nodes_tab() {
    static auto* tab = new node_table;  // never destroyed, like the registry
    return *tab;
}

int vfs_mknod(const char* path, umode_t mode, dev_t dev) {
    if (!path || !*path) return -ENOENT;
    umode_t type = mode & S_IFMT;
    if (type != S_IFCHR && type != S_IFBLK) return -EINVAL;
    node_table& t = nodes_tab();
    std::lock_guard<std::mutex> g(t.lock);
    // Only the type bits are stored; permission bits are dropped. emplace leaves an existing node
    // untouched, so a second mknod of a path answers -EEXIST and keeps the first device.
    return t.nodes.emplace(path, dev_node{type, dev}).second ? 0 : -EEXIST;
}

int vfs_unlink_node(const char* path) {
    if (!path) return -ENOENT;
    node_table& t = nodes_tab();
    std::lock_guard<std::mutex> g(t.lock);
    return t.nodes.erase(path) ? 0 : -ENOENT;
}

bool dev_node_lookup(const char* path, umode_t* mode, dev_t* dev) {
    if (!path) return false;
    node_table& t = nodes_tab();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.nodes.find(path);
    if (it == t.nodes.end()) return false;
    // The values are copied out under the lock, so a later unlink cannot affect them. Either
    // pointer may be null, and neither target is written when the path is not found.
    if (mode) *mode = it->second.mode;
    if (dev) *dev = it->second.dev;
    return true;
}

// ---- kernel-side open, close and transfers ----

// "/dev" belongs to the node table: a path there that names no node does not exist, and the
// real machine's devices are never reached.
static bool in_dev_dir(const char* path) { return std::strncmp(path, "/dev/", 5) == 0; }

file* filp_open(const char* path, int flags, umode_t mode) {
    might_sleep();
    if (!path) return ERR_PTR<file>(-EFAULT);
    umode_t type;
    dev_t dev;
    // The node table is asked first for any path, so a node made outside "/dev/" hides a real file
    // of the same name.
    if (dev_node_lookup(path, &type, &dev)) {
        if (type == S_IFCHR) return chrdev_open(dev, path, static_cast<unsigned>(flags));
        return blkfile_open(dev, path, static_cast<unsigned>(flags));
    }
    if (in_dev_dir(path)) return ERR_PTR<file>(-ENOENT);
    return hostfile_open(path, flags, mode);
}

int filp_close(file* f, void*) {
    if (!f || IS_ERR(f)) return -EBADF;
    // Drops the caller's reference only; release runs later if someone else, such as an fget user,
    // still holds the file.
    fput(f);
    return 0;
}

ssize_t vfs_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    // The open mode is tested before the operation, so a file open only for writing answers -EBADF
    // even when it has no read operation.
    if (!(f->f_mode & FMODE_READ)) return -EBADF;
    if (!f->f_op || !f->f_op->read) return -EINVAL;
    if (!access_ok(buf, count)) return -EFAULT;
    return f->f_op->read(f, buf, count, pos);
}

ssize_t vfs_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    if (!f->f_op || !f->f_op->write) return -EINVAL;
    if (!access_ok(buf, count)) return -EFAULT;
    return f->f_op->write(f, buf, count, pos);
}

int vfs_fsync(file* f, int datasync) {
    if (!f->f_op || !f->f_op->fsync) return -EINVAL;
    return f->f_op->fsync(f, f->f_dentry, datasync);
}

}  // namespace host
