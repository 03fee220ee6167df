// Files, character devices, device nodes and mounted filesystems.
// A struct file has a reference count and operations; regular files are real host files (real
// pread/pwrite/fstatvfs), so COW files are real files on disk. Descriptors live in the file
// table of the calling task's process. Device nodes are a host table of path -> (type, major,
// minor). A super block binds a filesystem to a block device while it is mounted; freezing holds
// the filesystem's new writes until the thaw. All calls are thread-safe and may sleep unless
// noted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "host/sync.h"
#include "host/types.h"

namespace host {

struct block_device;
struct module;
struct super_block;
struct file;
struct process;

struct inode {
    dev_t i_rdev;          // device number of a device node
    umode_t i_mode;        // S_IFREG, S_IFCHR, S_IFBLK
    loff_t i_size;
    block_device* i_bdev;  // for block device nodes, once opened
    super_block* i_sb;
};

struct dentry {
    inode* d_inode;
    super_block* d_sb;
    char d_name[256];
};

struct vfsmount {
    super_block* mnt_sb;
};

struct path {
    vfsmount* mnt;
    struct dentry* dentry;
};

struct poll_table_struct;
struct vm_area_struct;

struct file_operations {
    module* owner;
    loff_t (*llseek)(file*, loff_t, int);
    ssize_t (*read)(file*, uaddr_t buf, size_t count, loff_t* pos);
    ssize_t (*write)(file*, uaddr_t buf, size_t count, loff_t* pos);
    unsigned int (*poll)(file*, poll_table_struct*);
    int (*ioctl)(inode*, file*, unsigned int cmd, unsigned long arg);  // under the big lock
    long (*unlocked_ioctl)(file*, unsigned int cmd, unsigned long arg);
    long (*compat_ioctl)(file*, unsigned int cmd, unsigned long arg);
    int (*mmap)(file*, vm_area_struct*);
    int (*open)(inode*, file*);
    int (*release)(inode*, file*);
    int (*fsync)(file*, dentry*, int datasync);
};

struct file {
    path f_path;
    const file_operations* f_op;
    atomic_t f_count;
    unsigned int f_flags;  // O_* flags of the open
    fmode_t f_mode;
    loff_t f_pos;
    void* private_data;
    void* host_private;    // the host's own state (host file descriptor, device, faults)
};
#define f_dentry f_path.dentry

inline constexpr fmode_t FMODE_READ = 0x1;
inline constexpr fmode_t FMODE_WRITE = 0x2;
inline constexpr fmode_t FMODE_EXCL = 0x80;

// References on open files of the calling task's process.
file* fget(unsigned int fd);  // null when fd names no open file; else a counted reference
void fput(file* f);           // the last reference closes the file (release, owner put)
inline void get_file(file* f) { atomic_inc(&f->f_count); }
long file_count(file* f);
// The same for a given process (tests, the syscall layer).
file* fget_process(process* p, int fd);

// Kernel-side open and close of a path (regular file or device node).
file* filp_open(const char* path, int flags, umode_t mode);  // ERR_PTR(-errno) on failure
int filp_close(file* f, void* owner_id);                      // drops the reference
ssize_t vfs_read(file* f, uaddr_t buf, size_t count, loff_t* pos);
ssize_t vfs_write(file* f, uaddr_t buf, size_t count, loff_t* pos);
int vfs_fsync(file* f, int datasync);

// Filesystem statistics, as the kernel's kstatfs.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    long f_namelen;
    long f_frsize;
};
// Regular files answer the real filesystem's figures (fstatvfs); mounted host filesystems
// answer through their super operations.
int vfs_statfs(dentry* d, kstatfs* buf);

// Character devices: a range of minors of one major with its operations.
// Answers 0 (or the major allocated when major is 0), -EBUSY when the range is taken.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name);
inline int register_chrdev(unsigned int major, const char* name, const file_operations* fops) {
    return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned int major, const char* name) {
    __unregister_chrdev(major, 0, 256, name);
}
bool chrdev_registered(unsigned int major, unsigned int minor);

// Device nodes. mode is S_IFCHR or S_IFBLK (permission bits ignored). Block disks and their
// partitions get their nodes "/dev/<name>" automatically when added and lose them when deleted.
int vfs_mknod(const char* path, umode_t mode, dev_t dev);  // 0, -EEXIST
int vfs_unlink_node(const char* path);                      // 0, -ENOENT
bool dev_node_lookup(const char* path, umode_t* mode, dev_t* dev);

// ---- mounted filesystems ----
struct super_operations {
    int (*sync_fs)(super_block* sb, int wait);  // write out the filesystem's dirty data
    int (*freeze_fs)(super_block* sb);
    int (*unfreeze_fs)(super_block* sb);
    int (*statfs)(dentry* d, kstatfs* buf);
    void (*put_super)(super_block* sb);        // at unmount, after a final sync_fs
};

inline constexpr unsigned long MS_RDONLY = 1;  // a read-only mount: nothing is written

inline constexpr int SB_UNFROZEN = 0;
inline constexpr int SB_FREEZE_WRITE = 1;
inline constexpr int SB_FREEZE_TRANS = 2;

struct super_block {
    block_device* s_bdev;
    dev_t s_dev;
    const super_operations* s_op;
    const char* s_type_name;
    unsigned long s_flags;               // MS_RDONLY
    rw_semaphore s_umount;
    int s_frozen;                        // SB_*; read with vfs_check_frozen
    wait_queue_head_t s_wait_unfrozen;
    unsigned long s_blocksize;
    void* s_fs_info;                     // the filesystem's own state
    dentry s_root_dentry;                // for vfs_statfs on the filesystem
};

// Mounts a filesystem on an opened block device: the super block holds the device open until
// unmounted (for reading only with MS_RDONLY in flags). Answers the super block,
// ERR_PTR(-EBUSY) when one is already mounted there, ERR_PTR(-EACCES) for a read-write mount of
// a read-only device (bdev_read_only), or the error of opening the device for write.
super_block* mount_bdev(block_device* bdev, const char* type_name, const super_operations* ops,
                        void* fs_info, unsigned long blocksize, unsigned long flags = 0);
// Final sync_fs (none for a read-only mount), put_super, releases the device.
int umount_bdev(super_block* sb);
// The filesystem mounted on bdev with s_umount held for reading, or null; drop_super releases.
super_block* get_super(block_device* bdev);
void drop_super(super_block* sb);
// Filesystem write paths call this before each write: waits while the freeze level >= level.
void vfs_check_frozen(super_block* sb, int level);
// Writes out, then holds the filesystem's new writes until thaw_bdev. Answers the frozen super
// block, null when nothing is mounted, or ERR_PTR on a freeze_fs failure. Nested freezes count.
// A read-only filesystem is marked frozen without a sync or freeze_fs (it has nothing to write).
super_block* freeze_bdev(block_device* bdev);
int thaw_bdev(block_device* bdev, super_block* sb);
int sync_filesystem(super_block* sb);  // 0 at once for a read-only mount
// Writes out the mounted filesystem's dirty data and waits for it (0 when nothing is mounted).
int fsync_bdev(block_device* bdev);
int sync_blockdev(block_device* bdev);

}  // namespace host
