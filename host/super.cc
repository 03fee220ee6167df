// Super blocks: binding a filesystem to a block device while mounted, looking it up, freezing
// and thawing it (the 2.6.32 sequence under the device's freeze mutex), and writing out its dirty
// data. Block devices have no page cache of their own here: syncing a device means syncing the
// filesystem mounted on it.
#include <cstdio>
#include <mutex>
#include <new>

#include "host/blkdev.h"
#include "host/fs.h"
#include "host/printk.h"

namespace host {

// A super block with the host's bookkeeping.
struct sb_rec {
    super_block sb;
    int s_count;      // guarded by sb_lock: the mount, get_super holders, a frozen state
    bool active;      // guarded by sb_lock: mounted and not yet unmounted
    bool freeze_ref;  // guarded by s_bdev->bd_fsfreeze_mutex: the freeze holds a reference
    fmode_t mode;     // the mount's open of the device
};

static std::mutex sb_lock;     // guards s_count, active and every block_device's bd_super
static std::mutex mount_lock;  // serialises mount_bdev and umount_bdev; may sleep inside

static sb_rec* rec_of(super_block* sb) { return container_of(sb, sb_rec, sb); }

static int frozen_level(super_block* sb) {
    return __atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST);
}
static void set_frozen(super_block* sb, int level) {
    __atomic_store_n(&sb->s_frozen, level, __ATOMIC_SEQ_CST);
}

static void sb_put(sb_rec* r) {
    bool last;
    {
        std::lock_guard<std::mutex> g(sb_lock);
        last = --r->s_count == 0;
    }
    if (last) delete r;
}

static sb_rec* sb_alloc(block_device* bdev, const char* type_name, const super_operations* ops,
                        void* fs_info, unsigned long blocksize, unsigned long flags) {
    auto* r = new (std::nothrow) sb_rec{};
    if (!r) return nullptr;
    super_block* sb = &r->sb;
    sb->s_bdev = bdev;
    sb->s_dev = bdev->bd_dev;
    sb->s_op = ops;
    sb->s_type_name = type_name;
    sb->s_flags = flags & MS_RDONLY;
    init_rwsem(&sb->s_umount);
    init_waitqueue_head(&sb->s_wait_unfrozen);
    sb->s_blocksize = blocksize;
    sb->s_fs_info = fs_info;
    sb->s_root_dentry.d_sb = sb;
    std::snprintf(sb->s_root_dentry.d_name, sizeof sb->s_root_dentry.d_name, "/");
    r->mode = (flags & MS_RDONLY) ? FMODE_READ : FMODE_READ | FMODE_WRITE;
    return r;
}

static bool sb_rdonly(const super_block* sb) { return sb->s_flags & MS_RDONLY; }

super_block* mount_bdev(block_device* bdev, const char* type_name, const super_operations* ops,
                        void* fs_info, unsigned long blocksize, unsigned long flags) {
    might_sleep();
    std::lock_guard<std::mutex> m(mount_lock);
    {
        std::lock_guard<std::mutex> g(sb_lock);
        if (bdev->bd_super) return ERR_PTR<super_block>(-EBUSY);
    }
    sb_rec* r = sb_alloc(bdev, type_name, ops, fs_info, blocksize, flags);
    if (!r) return ERR_PTR<super_block>(-ENOMEM);
    // The filesystem's own open of the device, held until the unmount.
    bdgrab(bdev);
    int err = blkdev_get(bdev, r->mode);
    if (!err && (r->mode & FMODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, r->mode);
        err = -EACCES;
    }
    if (err) {
        bdput(bdev);
        delete r;
        return ERR_PTR<super_block>(err);
    }
    std::lock_guard<std::mutex> g(sb_lock);
    r->s_count = 1;
    r->active = true;
    bdev->bd_super = &r->sb;
    return &r->sb;
}

int umount_bdev(super_block* sb) {
    might_sleep();
    std::lock_guard<std::mutex> m(mount_lock);
    sb_rec* r = rec_of(sb);
    block_device* bdev = sb->s_bdev;
    {
        std::lock_guard<std::mutex> g(sb_lock);
        if (!r->active) return -EINVAL;
    }
    down_write(&sb->s_umount);
    if (!sb_rdonly(sb) && sb->s_op && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, 1);
    if (sb->s_op && sb->s_op->put_super) sb->s_op->put_super(sb);
    {
        std::lock_guard<std::mutex> g(sb_lock);
        r->active = false;
        if (bdev->bd_super == sb) bdev->bd_super = nullptr;
    }
    up_write(&sb->s_umount);
    blkdev_put(bdev, r->mode);
    bdput(bdev);
    sb_put(r);
    return 0;
}

// Returns holding s_umount (read) only when it answers a filesystem, a hold that the lock
// analysis cannot tie to the answer; drop_super and freeze_bdev give it back.
super_block* get_super(block_device* bdev) NO_THREAD_SAFETY_ANALYSIS {
    if (!bdev) return nullptr;
    sb_rec* r;
    {
        std::lock_guard<std::mutex> g(sb_lock);
        if (!bdev->bd_super) return nullptr;
        r = rec_of(bdev->bd_super);
        ++r->s_count;
    }
    down_read(&r->sb.s_umount);
    bool active;
    {
        std::lock_guard<std::mutex> g(sb_lock);
        active = r->active;
    }
    if (active) return &r->sb;
    up_read(&r->sb.s_umount);
    sb_put(r);
    return nullptr;
}

void drop_super(super_block* sb) NO_THREAD_SAFETY_ANALYSIS {
    up_read(&sb->s_umount);
    sb_put(rec_of(sb));
}

void vfs_check_frozen(super_block* sb, int level) {
    wait_event(sb->s_wait_unfrozen, frozen_level(sb) < level);
}

int sync_filesystem(super_block* sb) {
    might_sleep();
    if (sb_rdonly(sb) || !sb->s_op || !sb->s_op->sync_fs) return 0;
    return sb->s_op->sync_fs(sb, 1);
}

int sync_blockdev(block_device* bdev) {
    super_block* sb = get_super(bdev);
    if (!sb) return 0;
    int err = sync_filesystem(sb);
    drop_super(sb);
    return err;
}

int fsync_bdev(block_device* bdev) {
    super_block* sb = get_super(bdev);
    if (sb) {
        int err = sync_filesystem(sb);
        drop_super(sb);
        if (err) return err;
    }
    return sync_blockdev(bdev);
}

// Called with the freeze mutex and s_umount (read) held, s_frozen at SB_FREEZE_TRANS.
static int freeze_fs_locked(block_device* bdev, super_block* sb) {
    if (!sb->s_op || !sb->s_op->freeze_fs) return 0;
    int err = sb->s_op->freeze_fs(sb);
    if (!err) return 0;
    printk(KERN_ERR "VFS:Filesystem freeze failed\n");
    set_frozen(sb, SB_UNFROZEN);
    wake_up_all(&sb->s_wait_unfrozen);
    drop_super(sb);
    bdev->bd_fsfreeze_count--;
    return err;
}

// Gives back get_super's s_umount hold (not analysed: see get_super) but keeps its reference.
super_block* freeze_bdev(block_device* bdev) NO_THREAD_SAFETY_ANALYSIS {
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        // Already frozen: answer the filesystem without freezing it again.
        super_block* sb = get_super(bdev);
        if (sb) drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    super_block* sb = get_super(bdev);
    if (!sb) {
        // Nothing mounted: the count stays raised, as the kernel leaves it.
        sync_blockdev(bdev);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return nullptr;
    }
    if (sb_rdonly(sb)) {
        // Nothing to write out or hold: the state alone says frozen.
        set_frozen(sb, SB_FREEZE_TRANS);
        rec_of(sb)->freeze_ref = true;
        up_read(&sb->s_umount);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    set_frozen(sb, SB_FREEZE_WRITE);  // new writes wait from here on
    sync_filesystem(sb);
    set_frozen(sb, SB_FREEZE_TRANS);
    sync_filesystem(sb);              // what writes in progress left dirty (the device's sync)
    if (int err = freeze_fs_locked(bdev, sb)) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return ERR_PTR<super_block>(err);
    }
    rec_of(sb)->freeze_ref = true;    // get_super's reference keeps sb valid until the thaw
    up_read(&sb->s_umount);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}

// Called with the freeze mutex held, the count just dropped to 0.
static int thaw_super_locked(super_block* sb) {
    sb_rec* r = rec_of(sb);
    down_read(&sb->s_umount);
    bool active;
    {
        std::lock_guard<std::mutex> g(sb_lock);
        active = r->active;
    }
    if (active && !sb_rdonly(sb) && sb->s_op && sb->s_op->unfreeze_fs) {
        if (int err = sb->s_op->unfreeze_fs(sb)) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            set_frozen(sb, SB_FREEZE_TRANS);
            up_read(&sb->s_umount);
            return err;
        }
    }
    set_frozen(sb, SB_UNFROZEN);
    wake_up_all(&sb->s_wait_unfrozen);
    up_read(&sb->s_umount);
    if (r->freeze_ref) {
        r->freeze_ref = false;
        sb_put(r);
    }
    return 0;
}

int thaw_bdev(block_device* bdev, super_block* sb) {
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    int err = 0;
    if (bdev->bd_fsfreeze_count == 0)
        err = -EINVAL;
    else if (--bdev->bd_fsfreeze_count == 0 && sb && (err = thaw_super_locked(sb)))
        bdev->bd_fsfreeze_count++;  // still frozen
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return err;
}

}  // namespace host
