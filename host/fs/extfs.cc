// The ext2/3/4 filesystem through libext2fs. The library keeps the bitmaps, group descriptors and
// superblock counts in memory and writes them on ext2fs_flush; everything else (inodes, directory
// and extent blocks, file data) goes to the device when the call that changed it returns. So the
// device holds a consistent filesystem after a flush with no operation in progress: that is what
// sync_fs does, and what freeze_fs does once the operations in flight have finished.
#include "host/fs/extfs.h"

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "host/blkdev.h"
#include "host/file_internal.h"
#include "host/printk.h"

namespace host {

// ---- errors ----

// A library error as a negative errno. Small values are errnos already (from the channel or the
// C library).
static int to_errno(errcode_t e) {
    if (!e) return 0;
    if (e > 0 && e < 4096) return -static_cast<int>(e);
    switch (e) {
    case EXT2_ET_NO_MEMORY:
        return -ENOMEM;
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_INODE_ALLOC_FAIL:
    case EXT2_ET_DIR_NO_SPACE:
    case EXT2_ET_DIR_NO_SPACE_FOR_CSUM:
    case EXT2_ET_TOOSMALL:
        return -ENOSPC;
    case EXT2_ET_FILE_NOT_FOUND:
        return -ENOENT;
    case EXT2_ET_FILE_TOO_BIG:
        return -EFBIG;
    case EXT2_ET_RO_FILSYS:
        return -EROFS;
    default:
        return -EIO;
    }
}

// ---- the io_manager: blocks as bios on a host block device ----

// A channel's private state. The channel holds its own open of the device for its whole life.
struct host_bio_chan {
    block_device* bdev;
    fmode_t mode;
};

static host_bio_chan* chan_of(io_channel ch) {
    return static_cast<host_bio_chan*>(ch->private_data);
}

static io_manager host_bio_io();

static errcode_t chan_close(io_channel ch) {
    if (--ch->refcount > 0) return 0;
    host_bio_chan* c = chan_of(ch);
    blkdev_put(c->bdev, c->mode);
    bdput(c->bdev);
    delete c;
    std::free(ch->name);
    delete ch;
    return 0;
}

// Opens a channel on "host_bio:<device number>".
static errcode_t chan_open(const char* name, int flags, io_channel* out) {
    unsigned dev = 0;
    char tail = 0;
    if (!name || std::sscanf(name, "host_bio:%u%c", &dev, &tail) != 1)
        return EXT2_ET_BAD_DEVICE_NAME;
    fmode_t mode = FMODE_READ | ((flags & IO_FLAG_RW) ? FMODE_WRITE : 0);
    block_device* bdev = open_by_devnum(dev, mode);
    if (IS_ERR(bdev)) return static_cast<errcode_t>(-PTR_ERR(bdev));
    auto* c = new (std::nothrow) host_bio_chan{bdev, mode};
    auto* ch = new (std::nothrow) struct_io_channel{};
    char* nm = strdup(name);
    if (!c || !ch || !nm) {
        std::free(nm);
        delete ch;
        delete c;
        blkdev_put(bdev, mode);
        bdput(bdev);
        return EXT2_ET_NO_MEMORY;
    }
    ch->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    ch->manager = host_bio_io();
    ch->name = nm;
    ch->block_size = 1024;
    ch->refcount = 1;
    ch->private_data = c;
    *out = ch;
    return 0;
}

static errcode_t chan_set_blksize(io_channel ch, int blksize) {
    if (blksize <= 0) return EXT2_ET_INVALID_ARGUMENT;
    ch->block_size = blksize;
    return 0;
}

// Moves whole sectors: every bio of the transfer is submitted before waiting for any.
static errcode_t chan_dio(io_channel ch, int rw, std::uint64_t off, unsigned char* buf,
                          std::size_t len) {
    dio_segment seg{static_cast<sector_t>(off >> SECTOR_SHIFT), buf, len};
    try {
        return static_cast<errcode_t>(-dio_rw(chan_of(ch)->bdev, rw, &seg, 1));
    } catch (const std::bad_alloc&) {
        return EXT2_ET_NO_MEMORY;  // never unwind through the library's frames
    }
}

// A transfer that does not cover whole sectors goes through a bounce buffer of the sectors
// around it (read, patched, and written back for a write).
static errcode_t chan_bounce(io_channel ch, int rw, std::uint64_t off, unsigned char* buf,
                             std::size_t len) {
    std::uint64_t start = off & ~std::uint64_t{SECTOR_SIZE - 1};
    std::uint64_t end = (off + len + SECTOR_SIZE - 1) & ~std::uint64_t{SECTOR_SIZE - 1};
    std::size_t span = static_cast<std::size_t>(end - start);
    std::unique_ptr<unsigned char[]> tmp(new (std::nothrow) unsigned char[span]);
    if (!tmp) return EXT2_ET_NO_MEMORY;
    if (errcode_t e = chan_dio(ch, 0, start, tmp.get(), span)) return e;
    if (!rw) {
        std::memcpy(buf, tmp.get() + (off - start), len);
        return 0;
    }
    std::memcpy(tmp.get() + (off - start), buf, len);
    return chan_dio(ch, 1, start, tmp.get(), span);
}

// count blocks of the channel's block size, or -count bytes when negative.
static errcode_t chan_rw(io_channel ch, int rw, unsigned long long block, int count,
                         const void* data) {
    std::uint64_t off = block * static_cast<std::uint64_t>(ch->block_size);
    std::size_t len = count < 0 ? static_cast<std::size_t>(-static_cast<long>(count))
                                : static_cast<std::size_t>(count) * ch->block_size;
    if (len == 0) return 0;
    auto* buf = static_cast<unsigned char*>(const_cast<void*>(data));  // not written on a write
    if (off % SECTOR_SIZE == 0 && len % SECTOR_SIZE == 0) return chan_dio(ch, rw, off, buf, len);
    return chan_bounce(ch, rw, off, buf, len);
}

static errcode_t chan_read_blk64(io_channel ch, unsigned long long block, int count, void* data) {
    return chan_rw(ch, 0, block, count, data);
}
static errcode_t chan_write_blk64(io_channel ch, unsigned long long block, int count,
                                  const void* data) {
    return chan_rw(ch, 1, block, count, data);
}
static errcode_t chan_read_blk(io_channel ch, unsigned long block, int count, void* data) {
    return chan_rw(ch, 0, block, count, data);
}
static errcode_t chan_write_blk(io_channel ch, unsigned long block, int count, const void* data) {
    return chan_rw(ch, 1, block, count, data);
}

// The channel caches nothing: a write has reached the device when write_blk returns.
static errcode_t chan_flush(io_channel) { return 0; }

static struct_io_manager host_bio_io_struct = {
    .magic = EXT2_ET_MAGIC_IO_MANAGER,
    .name = "host_bio_io",
    .open = chan_open,
    .close = chan_close,
    .set_blksize = chan_set_blksize,
    .read_blk = chan_read_blk,
    .write_blk = chan_write_blk,
    .flush = chan_flush,
    .read_blk64 = chan_read_blk64,
    .write_blk64 = chan_write_blk64,
};
static io_manager host_bio_io() { return &host_bio_io_struct; }

// ---- the mounted filesystem ----

struct extfs_info {
    mutex lock;          // serialises every libext2fs call on fs; held across the device I/O
    ext2_filsys fs;      // guarded by lock
    atomic_t writers;    // modifying operations past the frozen check
    wait_queue_head_t writers_idle;  // woken when writers drops to 0
};

static extfs_info* info_of(super_block* sb) { return static_cast<extfs_info*>(sb->s_fs_info); }

static std::uint32_t now_of(ext2_filsys fs) {
    return static_cast<std::uint32_t>(fs->now ? fs->now : std::time(nullptr));
}

// Writes out the in-memory metadata when anything changed. Called with the lock held.
static int flush_locked(ext2_filsys fs) {
    errcode_t e = 0;
    if (fs->flags & (EXT2_FLAG_DIRTY | EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY))
        e = ext2fs_flush(fs);
    if (!e) e = io_channel_flush(fs->io);
    if (e)
        printk(KERN_ERR "extfs: %s: writing out the metadata failed: %s\n", fs->device_name,
               error_message(e));
    return to_errno(e);
}

static int extfs_sync_fs(super_block* sb, int) {
    extfs_info* fi = info_of(sb);
    mutex_lock(&fi->lock);
    int err = flush_locked(fi->fs);
    mutex_unlock(&fi->lock);
    return err;
}

// Counts the caller in as a modifying operation once the filesystem is not frozen for writes.
static void writer_enter(super_block* sb, extfs_info* fi) {
    for (;;) {
        vfs_check_frozen(sb, SB_FREEZE_WRITE);
        atomic_inc(&fi->writers);
        if (__atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST) < SB_FREEZE_WRITE) return;
        if (atomic_dec_and_test(&fi->writers)) wake_up_all(&fi->writers_idle);
    }
}

static void writer_exit(extfs_info* fi) {
    if (atomic_dec_and_test(&fi->writers)) wake_up_all(&fi->writers_idle);
}

// Waits for the operations that passed the frozen check, then writes out what they left.
static int extfs_freeze_fs(super_block* sb) {
    extfs_info* fi = info_of(sb);
    wait_event(fi->writers_idle, atomic_read(&fi->writers) == 0);
    return extfs_sync_fs(sb, 1);
}

static int extfs_statfs(dentry* d, kstatfs* buf) {
    extfs_info* fi = info_of(d->d_sb);
    mutex_lock(&fi->lock);
    ext2_super_block* s = fi->fs->super;
    buf->f_type = EXTFS_MAGIC;
    buf->f_bsize = static_cast<long>(fi->fs->blocksize);
    buf->f_frsize = buf->f_bsize;
    buf->f_blocks = ext2fs_blocks_count(s);
    buf->f_bfree = ext2fs_free_blocks_count(s);
    u64 reserved = ext2fs_r_blocks_count(s);
    buf->f_bavail = buf->f_bfree > reserved ? buf->f_bfree - reserved : 0;
    buf->f_files = s->s_inodes_count;
    buf->f_ffree = s->s_free_inodes_count;
    buf->f_namelen = EXT2_NAME_LEN;
    mutex_unlock(&fi->lock);
    return 0;
}

static void extfs_put_super(super_block* sb) {
    extfs_info* fi = info_of(sb);
    mutex_lock(&fi->lock);
    if (errcode_t e = ext2fs_close(fi->fs)) {
        printk(KERN_ERR "extfs: %s: closing the filesystem failed: %s\n", fi->fs->device_name,
               error_message(e));
        ext2fs_free(fi->fs);  // a failed close leaves the handle allocated
    }
    fi->fs = nullptr;
    mutex_unlock(&fi->lock);
    delete fi;
    sb->s_fs_info = nullptr;
}

static const super_operations extfs_sops = {
    .sync_fs = extfs_sync_fs,
    .freeze_fs = extfs_freeze_fs,
    .statfs = extfs_statfs,
    .put_super = extfs_put_super,
};

static const char* type_name_of(ext2_filsys fs) {
    ext2_super_block* s = fs->super;
    if (ext2fs_has_feature_extents(s) || ext2fs_has_feature_flex_bg(s) ||
        ext2fs_has_feature_64bit(s))
        return "ext4";
    return ext2fs_has_feature_journal(s) ? "ext3" : "ext2";
}

// Refuses what this filesystem cannot write safely. Answers 0 or -EINVAL with a log line.
static int check_usable(ext2_filsys fs, block_device* bdev) {
    if (ext2fs_has_feature_journal_needs_recovery(fs->super)) {
        printk(KERN_ERR "extfs: %s: the journal needs recovery (run e2fsck)\n", fs->device_name);
        return -EINVAL;
    }
    u64 bytes = ext2fs_blocks_count(fs->super) * static_cast<u64>(fs->blocksize);
    if (bytes > static_cast<u64>(bdev_size_bytes(bdev))) {
        printk(KERN_ERR "extfs: %s: the filesystem is larger than its device\n", fs->device_name);
        return -EINVAL;
    }
    return 0;
}

// Opens the filesystem on bdev with its bitmaps read, for writing unless read_only. Answers 0
// or a negative errno.
static int open_fs(block_device* bdev, bool read_only, ext2_filsys* out) {
    // The library's texts for its error codes ("Bad magic number in super-block"), once.
    static const bool texts = (initialize_ext2_error_table(), true);
    (void)texts;
    char name[32];
    std::snprintf(name, sizeof name, "host_bio:%u", bdev->bd_dev);
    ext2_filsys fs = nullptr;
    const int flags = (read_only ? 0 : EXT2_FLAG_RW) | EXT2_FLAG_64BITS;
    errcode_t e = ext2fs_open2(name, nullptr, flags, 0, 0, host_bio_io(), &fs);
    if (e) {
        printk(KERN_ERR "extfs: %s: cannot open the filesystem: %s\n", name, error_message(e));
        if (e == EXT2_ET_NO_MEMORY) return -ENOMEM;
        return e > 0 && e < 4096 ? -static_cast<int>(e) : -EINVAL;
    }
    int err = check_usable(fs, bdev);
    if (!err && (e = ext2fs_read_bitmaps(fs))) {
        printk(KERN_ERR "extfs: %s: cannot read the bitmaps: %s\n", name, error_message(e));
        err = to_errno(e);
    }
    if (err) {
        ext2fs_free(fs);  // nothing was changed: close without writing
        return err;
    }
    *out = fs;
    return 0;
}

static super_block* mount_opened(block_device* bdev, unsigned long flags) {
    auto* fi = new (std::nothrow) extfs_info{};
    if (!fi) return ERR_PTR<super_block>(-ENOMEM);
    mutex_init(&fi->lock);
    init_waitqueue_head(&fi->writers_idle);
    if (int err = open_fs(bdev, flags & MS_RDONLY, &fi->fs)) {
        delete fi;
        return ERR_PTR<super_block>(err);
    }
    super_block* sb =
        mount_bdev(bdev, type_name_of(fi->fs), &extfs_sops, fi, fi->fs->blocksize, flags);
    if (IS_ERR(sb)) {
        ext2fs_free(fi->fs);
        delete fi;
    }
    return sb;
}

super_block* extfs_mount(dev_t dev, unsigned long flags) {
    const fmode_t mode = (flags & MS_RDONLY) ? FMODE_READ : FMODE_READ | FMODE_WRITE;
    block_device* bdev = open_by_devnum(dev, mode);
    if (IS_ERR(bdev)) return ERR_PTR<super_block>(PTR_ERR(bdev));
    super_block* sb = mount_opened(bdev, flags);
    // The mount and the channel hold their own opens of the device; this one only found it.
    blkdev_put(bdev, mode);
    bdput(bdev);
    return sb;
}

int extfs_umount(super_block* sb) { return umount_bdev(sb); }

int extfs_sync(super_block* sb) { return sync_filesystem(sb); }

// ---- file calls ----

// Runs fn(fs) under the filesystem's lock. A modifying call first waits while the filesystem is
// frozen and counts itself in, so that a freeze waits for it to finish.
template <typename Fn>
static int run_locked(super_block* sb, bool modifies, Fn&& fn) {
    extfs_info* fi = info_of(sb);
    if (modifies && (sb->s_flags & MS_RDONLY)) return -EROFS;
    if (modifies) writer_enter(sb, fi);
    mutex_lock(&fi->lock);
    int err = fn(fi->fs);
    mutex_unlock(&fi->lock);
    if (modifies) writer_exit(fi);
    return err;
}

// Strips one leading '/' and checks that what is left names an entry of the root directory.
static int check_name(const char** name) {
    const char* n = *name;
    if (!n) return -EINVAL;
    if (*n == '/') ++n;
    if (!*n || std::strchr(n, '/') || !std::strcmp(n, ".") || !std::strcmp(n, ".."))
        return -EINVAL;
    if (std::strlen(n) > EXT2_NAME_LEN) return -ENAMETOOLONG;
    *name = n;
    return 0;
}

// The inode of the regular file `name` in the root directory. Called with the lock held.
static int lookup_regular(ext2_filsys fs, const char* name, ext2_ino_t* ino) {
    errcode_t e = ext2fs_lookup(fs, EXT2_ROOT_INO, name, static_cast<int>(std::strlen(name)),
                                nullptr, ino);
    if (e) return e == EXT2_ET_FILE_NOT_FOUND ? -ENOENT : to_errno(e);
    ext2_inode in;
    if ((e = ext2fs_read_inode(fs, *ino, &in))) return to_errno(e);
    if (LINUX_S_ISREG(in.i_mode)) return 0;
    return LINUX_S_ISDIR(in.i_mode) ? -EISDIR : -EINVAL;
}

// Sets the modification and change times of ino to now.
static errcode_t touch_locked(ext2_filsys fs, ext2_ino_t ino) {
    ext2_inode in;
    if (errcode_t e = ext2fs_read_inode(fs, ino, &in)) return e;
    in.i_mtime = in.i_ctime = now_of(fs);
    return ext2fs_write_inode(fs, ino, &in);
}

// Writes a fresh regular-file inode with one link (an empty extent tree where extents are on).
static errcode_t init_inode(ext2_filsys fs, ext2_ino_t ino) {
    ext2_inode in{};
    in.i_mode = LINUX_S_IFREG | 0644;
    in.i_links_count = 1;
    if (ext2fs_has_feature_extents(fs->super)) {
        ext2_extent_handle_t h;
        if (errcode_t e = ext2fs_extent_open2(fs, ino, &in, &h)) return e;
        ext2fs_extent_free(h);
    }
    return ext2fs_write_new_inode(fs, ino, &in);
}

// Drops one link of ino; with the last one, frees its attribute block, its blocks and itself.
static errcode_t drop_link(ext2_filsys fs, ext2_ino_t ino) {
    ext2_inode_large in{};
    ext2_inode* small = reinterpret_cast<ext2_inode*>(&in);
    if (errcode_t e = ext2fs_read_inode_full(fs, ino, small, sizeof in)) return e;
    if (in.i_links_count > 1) {
        in.i_links_count--;
        in.i_ctime = now_of(fs);
        return ext2fs_write_inode_full(fs, ino, small, sizeof in);
    }
    in.i_links_count = 0;
    in.i_dtime = now_of(fs);
    errcode_t e = ext2fs_free_ext_attr(fs, ino, &in);
    if (!e && ext2fs_inode_has_valid_blocks2(fs, small))
        e = ext2fs_punch(fs, ino, small, nullptr, 0, ~0ULL);
    if (!e) e = ext2fs_inode_size_set(fs, small, 0);
    if (!e) e = ext2fs_write_inode_full(fs, ino, small, sizeof in);
    if (!e) ext2fs_inode_alloc_stats2(fs, ino, -1, 0);
    return e;
}

// Adds the entry, growing the root directory by a block when it is full.
static errcode_t link_locked(ext2_filsys fs, const char* name, ext2_ino_t ino) {
    errcode_t e = ext2fs_link(fs, EXT2_ROOT_INO, name, ino, EXT2_FT_REG_FILE);
    if (e == EXT2_ET_DIR_NO_SPACE || e == EXT2_ET_DIR_NO_SPACE_FOR_CSUM) {
        if ((e = ext2fs_expand_dir(fs, EXT2_ROOT_INO))) return e;
        e = ext2fs_link(fs, EXT2_ROOT_INO, name, ino, EXT2_FT_REG_FILE);
    }
    return e;
}

static int create_locked(ext2_filsys fs, const char* name) {
    ext2_ino_t ino;
    errcode_t e = ext2fs_lookup(fs, EXT2_ROOT_INO, name, static_cast<int>(std::strlen(name)),
                                nullptr, &ino);
    if (!e) return -EEXIST;
    if (e != EXT2_ET_FILE_NOT_FOUND) return to_errno(e);
    if ((e = ext2fs_new_inode(fs, EXT2_ROOT_INO, LINUX_S_IFREG | 0644, nullptr, &ino)))
        return to_errno(e);
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    if ((e = init_inode(fs, ino))) {
        ext2fs_inode_alloc_stats2(fs, ino, -1, 0);
        return to_errno(e);
    }
    if ((e = link_locked(fs, name, ino))) {
        drop_link(fs, ino);  // the inode goes back; the link's error is the answer
        return to_errno(e);
    }
    return to_errno(touch_locked(fs, EXT2_ROOT_INO));
}

int extfs_create(super_block* sb, const char* name) {
    if (int err = check_name(&name)) return err;
    return run_locked(sb, true, [&](ext2_filsys fs) { return create_locked(fs, name); });
}

static int write_locked(ext2_filsys fs, const char* name, std::uint64_t offset,
                        const unsigned char* src, std::size_t len) {
    ext2_ino_t ino;
    if (int err = lookup_regular(fs, name, &ino)) return err;
    ext2_file_t f;
    errcode_t e = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &f);
    if (e) return to_errno(e);
    e = ext2fs_file_llseek(f, offset, EXT2_SEEK_SET, nullptr);
    while (!e && len) {
        unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(len, 1u << 20));
        unsigned int done = 0;
        e = ext2fs_file_write(f, src, n, &done);
        if (!e && !done) e = EXT2_ET_SHORT_WRITE;
        src += done;
        len -= done;
    }
    errcode_t ce = ext2fs_file_close(f);  // writes the last buffered block
    if (!e) e = ce;
    if (!e) e = touch_locked(fs, ino);
    return to_errno(e);
}

int extfs_write(super_block* sb, const char* name, std::uint64_t offset, const void* buf,
                std::size_t len) {
    if (int err = check_name(&name)) return err;
    if (len > UINT64_MAX - offset) return -EFBIG;
    auto* src = static_cast<const unsigned char*>(buf);
    return run_locked(sb, true,
                      [&](ext2_filsys fs) { return write_locked(fs, name, offset, src, len); });
}

static int read_locked(ext2_filsys fs, const char* name, std::uint64_t offset,
                       unsigned char* dst, std::size_t len, std::size_t* got) {
    ext2_ino_t ino;
    if (int err = lookup_regular(fs, name, &ino)) return err;
    ext2_file_t f;
    errcode_t e = ext2fs_file_open(fs, ino, 0, &f);
    if (e) return to_errno(e);
    e = ext2fs_file_llseek(f, offset, EXT2_SEEK_SET, nullptr);
    while (!e && *got < len) {
        unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(len - *got, 1u << 20));
        unsigned int done = 0;
        e = ext2fs_file_read(f, dst + *got, n, &done);
        if (!done) break;  // the end of the file
        *got += done;
    }
    errcode_t ce = ext2fs_file_close(f);
    return to_errno(e ? e : ce);
}

ssize_t extfs_read(super_block* sb, const char* name, std::uint64_t offset, void* buf,
                   std::size_t len) {
    if (int err = check_name(&name)) return err;
    auto* dst = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    int err = run_locked(sb, false, [&](ext2_filsys fs) {
        return read_locked(fs, name, offset, dst, len, &got);
    });
    return err ? err : static_cast<ssize_t>(got);
}

static int truncate_locked(ext2_filsys fs, const char* name, std::uint64_t size) {
    ext2_ino_t ino;
    if (int err = lookup_regular(fs, name, &ino)) return err;
    ext2_file_t f;
    errcode_t e = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &f);
    if (e) return to_errno(e);
    e = ext2fs_file_set_size2(f, size);  // zeroes the tail of the last block, frees the rest
    errcode_t ce = ext2fs_file_close(f);
    if (!e) e = ce;
    if (!e) e = touch_locked(fs, ino);
    return to_errno(e);
}

int extfs_truncate(super_block* sb, const char* name, std::uint64_t size) {
    if (int err = check_name(&name)) return err;
    return run_locked(sb, true, [&](ext2_filsys fs) { return truncate_locked(fs, name, size); });
}

static int unlink_locked(ext2_filsys fs, const char* name) {
    ext2_ino_t ino;
    if (int err = lookup_regular(fs, name, &ino)) return err;
    if (errcode_t e = ext2fs_unlink(fs, EXT2_ROOT_INO, name, ino, 0)) return to_errno(e);
    if (errcode_t e = drop_link(fs, ino)) return to_errno(e);
    return to_errno(touch_locked(fs, EXT2_ROOT_INO));
}

int extfs_unlink(super_block* sb, const char* name) {
    if (int err = check_name(&name)) return err;
    return run_locked(sb, true, [&](ext2_filsys fs) { return unlink_locked(fs, name); });
}

int extfs_size(super_block* sb, const char* name, std::uint64_t* size) {
    if (int err = check_name(&name)) return err;
    return run_locked(sb, false, [&](ext2_filsys fs) {
        ext2_ino_t ino;
        if (int err = lookup_regular(fs, name, &ino)) return err;
        ext2_inode in;
        if (errcode_t e = ext2fs_read_inode(fs, ino, &in)) return to_errno(e);
        *size = EXT2_I_SIZE(&in);
        return 0;
    });
}

struct list_ctx {
    std::vector<std::string>* names;
    bool nomem;
};

static int list_dirent(ext2_ino_t, int entry, ext2_dir_entry* d, int, int, char*, void* priv) {
    if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE) return 0;
    auto* ctx = static_cast<list_ctx*>(priv);
    try {
        ctx->names->emplace_back(d->name, static_cast<std::size_t>(ext2fs_dirent_name_len(d)));
    } catch (const std::bad_alloc&) {
        ctx->nomem = true;  // never unwind through the library's frames
        return DIRENT_ABORT;
    }
    return 0;
}

int extfs_list(super_block* sb, std::vector<std::string>* names) {
    names->clear();
    return run_locked(sb, false, [&](ext2_filsys fs) {
        list_ctx ctx{names, false};
        errcode_t e = ext2fs_dir_iterate2(fs, EXT2_ROOT_INO, 0, nullptr, list_dirent, &ctx);
        return ctx.nomem ? -ENOMEM : to_errno(e);
    });
}

}  // namespace host
