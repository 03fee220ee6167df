// The test filesystem: the device as one flat file with a write-back cache of 4096-byte blocks.
// Writers count themselves in while they update the cache, so that a freeze sees every write
// that passed the frozen check either finished (and written out) or not yet started.
#include "host/fs/testfs.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/blkdev.h"
#include "host/file_internal.h"

namespace host {

inline constexpr std::size_t TESTFS_BLOCK = 4096;
inline constexpr long TESTFS_MAGIC = 0x7e57f5;

struct testfs_block {
    std::unique_ptr<unsigned char[]> data;
    std::uint64_t gen;  // bumped by each write, so a sync knows whether it wrote the latest
};

struct testfs_info {
    block_device* bdev;  // the mount's open device
    std::uint64_t size;  // bytes of the device
    std::mutex lock;     // guards blocks and next_gen; held across the device reads of a fill
    std::map<std::uint64_t, testfs_block> blocks;  // dirty blocks by number
    std::uint64_t next_gen = 0;
    std::mutex sync_lock;  // serialises syncs, so that older data never lands after newer
    atomic_t writers;      // writes updating the cache right now
    wait_queue_head_t writers_idle;  // woken when writers drops to 0
};

static testfs_info* info_of(super_block* sb) { return static_cast<testfs_info*>(sb->s_fs_info); }

static std::size_t block_len(testfs_info* fs, std::uint64_t blk) {
    std::uint64_t left = fs->size - blk * TESTFS_BLOCK;
    return static_cast<std::size_t>(std::min<std::uint64_t>(TESTFS_BLOCK, left));
}

static dio_segment block_segment(testfs_info* fs, std::uint64_t blk, unsigned char* buf) {
    return {blk * (TESTFS_BLOCK >> SECTOR_SHIFT), buf, block_len(fs, blk)};
}

// The cached block blk, filled from the device unless the caller overwrites all of it. Called
// with fs->lock held. Null with *err set on failure.
static testfs_block* cached_block(testfs_info* fs, std::uint64_t blk, bool whole, int* err) {
    auto it = fs->blocks.find(blk);
    if (it != fs->blocks.end()) return &it->second;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[TESTFS_BLOCK]());
    if (!data) {
        *err = -ENOMEM;
        return nullptr;
    }
    dio_segment seg = block_segment(fs, blk, data.get());
    if (!whole && (*err = dio_rw(fs->bdev, 0, &seg, 1))) return nullptr;
    return &fs->blocks.emplace(blk, testfs_block{std::move(data), 0}).first->second;
}

// Counts the caller in as a writer once the filesystem is not frozen for writes.
static void writer_enter(super_block* sb, testfs_info* fs) {
    for (;;) {
        vfs_check_frozen(sb, SB_FREEZE_WRITE);
        atomic_inc(&fs->writers);
        if (__atomic_load_n(&sb->s_frozen, __ATOMIC_SEQ_CST) < SB_FREEZE_WRITE) return;
        if (atomic_dec_and_test(&fs->writers)) wake_up_all(&fs->writers_idle);
    }
}

static void writer_exit(testfs_info* fs) {
    if (atomic_dec_and_test(&fs->writers)) wake_up_all(&fs->writers_idle);
}

static int testfs_write_locked(testfs_info* fs, std::uint64_t offset, const unsigned char* src,
                               std::size_t len) {
    std::lock_guard<std::mutex> g(fs->lock);
    while (len) {
        std::uint64_t blk = offset / TESTFS_BLOCK;
        std::size_t in = offset % TESTFS_BLOCK;
        std::size_t n = std::min(TESTFS_BLOCK - in, len);
        int err = 0;
        testfs_block* b = cached_block(fs, blk, in == 0 && n == block_len(fs, blk), &err);
        if (!b) return err;
        std::memcpy(b->data.get() + in, src, n);
        b->gen = ++fs->next_gen;
        offset += n;
        src += n;
        len -= n;
    }
    return 0;
}

int testfs_write(super_block* sb, std::uint64_t offset, const void* buf, std::size_t len) {
    testfs_info* fs = info_of(sb);
    if (sb->s_flags & MS_RDONLY) return -EROFS;
    if (offset > fs->size || len > fs->size - offset) return -ENOSPC;
    writer_enter(sb, fs);
    int err = testfs_write_locked(fs, offset, static_cast<const unsigned char*>(buf), len);
    writer_exit(fs);
    return err;
}

int testfs_read(super_block* sb, std::uint64_t offset, void* buf, std::size_t len) {
    testfs_info* fs = info_of(sb);
    if (offset > fs->size || len > fs->size - offset) return -EINVAL;
    auto* dst = static_cast<unsigned char*>(buf);
    std::lock_guard<std::mutex> g(fs->lock);
    while (len) {
        std::uint64_t blk = offset / TESTFS_BLOCK;
        std::size_t in = offset % TESTFS_BLOCK;
        std::size_t n = std::min(TESTFS_BLOCK - in, len);
        auto it = fs->blocks.find(blk);
        if (it != fs->blocks.end()) {
            std::memcpy(dst, it->second.data.get() + in, n);
        } else {
            unsigned char tmp[TESTFS_BLOCK];
            dio_segment seg = block_segment(fs, blk, tmp);
            if (int err = dio_rw(fs->bdev, 0, &seg, 1)) return err;
            std::memcpy(dst, tmp + in, n);
        }
        offset += n;
        dst += n;
        len -= n;
    }
    return 0;
}

std::size_t testfs_dirty_blocks(super_block* sb) {
    testfs_info* fs = info_of(sb);
    std::lock_guard<std::mutex> g(fs->lock);
    return fs->blocks.size();
}

// Writes every dirty block as one batch of bios, then forgets the blocks not rewritten since.
static int testfs_sync_fs(super_block* sb, int) {
    testfs_info* fs = info_of(sb);
    std::lock_guard<std::mutex> s(fs->sync_lock);
    std::vector<std::uint64_t> nums, gens;
    std::vector<unsigned char> data;
    {
        std::lock_guard<std::mutex> g(fs->lock);
        data.resize(fs->blocks.size() * TESTFS_BLOCK);
        for (auto& [blk, b] : fs->blocks) {
            std::memcpy(data.data() + nums.size() * TESTFS_BLOCK, b.data.get(), TESTFS_BLOCK);
            nums.push_back(blk);
            gens.push_back(b.gen);
        }
    }
    if (nums.empty()) return 0;
    std::vector<dio_segment> segs;
    for (std::size_t i = 0; i < nums.size(); ++i)
        segs.push_back(block_segment(fs, nums[i], data.data() + i * TESTFS_BLOCK));
    if (int err = dio_rw(fs->bdev, 1, segs.data(), segs.size())) return err;
    std::lock_guard<std::mutex> g(fs->lock);
    for (std::size_t i = 0; i < nums.size(); ++i) {
        auto it = fs->blocks.find(nums[i]);
        if (it != fs->blocks.end() && it->second.gen == gens[i]) fs->blocks.erase(it);
    }
    return 0;
}

// Waits for the writes that passed the frozen check, then writes out what they left.
static int testfs_freeze_fs(super_block* sb) {
    testfs_info* fs = info_of(sb);
    wait_event(fs->writers_idle, atomic_read(&fs->writers) == 0);
    return testfs_sync_fs(sb, 1);
}

static int testfs_statfs(dentry* d, kstatfs* buf) {
    testfs_info* fs = info_of(d->d_sb);
    buf->f_type = TESTFS_MAGIC;
    buf->f_bsize = TESTFS_BLOCK;
    buf->f_frsize = TESTFS_BLOCK;
    buf->f_blocks = fs->size / TESTFS_BLOCK;
    buf->f_bfree = buf->f_blocks;
    buf->f_bavail = buf->f_blocks;
    buf->f_namelen = 255;
    return 0;
}

static void testfs_put_super(super_block* sb) {
    delete info_of(sb);
    sb->s_fs_info = nullptr;
}

static const super_operations testfs_sops = {
    .sync_fs = testfs_sync_fs,
    .freeze_fs = testfs_freeze_fs,
    .statfs = testfs_statfs,
    .put_super = testfs_put_super,
};

super_block* testfs_mount(dev_t dev, unsigned long flags) {
    const fmode_t mode = (flags & MS_RDONLY) ? FMODE_READ : FMODE_READ | FMODE_WRITE;
    block_device* bdev = open_by_devnum(dev, mode);
    if (IS_ERR(bdev)) return ERR_PTR<super_block>(PTR_ERR(bdev));
    super_block* sb = ERR_PTR<super_block>(-ENOMEM);
    if (auto* fs = new (std::nothrow) testfs_info{}) {
        fs->bdev = bdev;
        fs->size = static_cast<std::uint64_t>(bdev_size_bytes(bdev));
        init_waitqueue_head(&fs->writers_idle);
        sb = mount_bdev(bdev, "testfs", &testfs_sops, fs, TESTFS_BLOCK, flags);
        if (IS_ERR(sb)) delete fs;
    }
    // The mount holds its own open of the device; this one was only for finding it.
    blkdev_put(bdev, mode);
    bdput(bdev);
    return sb;
}

int testfs_umount(super_block* sb) { return umount_bdev(sb); }

}  // namespace host
