// Mounted filesystems on block devices: mounting and lookup, freezing (write-out first, then
// new writes held until the thaw, nested freezes counted), syncing a device's filesystem, and the
// test filesystem's write-back cache.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/ramdisk.h"
#include "host/fs.h"
#include "host/fs/testfs.h"
#include "host/printk.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/common/watched_thread.h"

namespace host {
namespace {

using testutil::eventually;

constexpr sector_t kSectors = 2048;  // 1 MiB
constexpr std::size_t kBlock = 4096;

class SuperTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = ramdisk_create(kSectors, 1);
        ASSERT_NE(disk_, nullptr);
        dev_ = MKDEV(disk_->major, disk_->first_minor);
        bdev_ = bdget(dev_);
        ASSERT_NE(bdev_, nullptr);
    }
    void TearDown() override {
        bdput(bdev_);
        ramdisk_destroy(disk_);
    }
    unsigned char* data(std::size_t off = 0) { return ramdisk_data(disk_) + off; }
    super_block* mount() {
        super_block* sb = testfs_mount(dev_);
        EXPECT_FALSE(IS_ERR_OR_NULL(sb));
        return IS_ERR(sb) ? nullptr : sb;
    }

    gendisk* disk_ = nullptr;
    dev_t dev_ = 0;
    block_device* bdev_ = nullptr;
};

TEST_F(SuperTest, FreezeWritesOutThenHoldsNewWritesUntilThaw) {
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    std::vector<unsigned char> a(2 * kBlock, 'A');
    ASSERT_EQ(testfs_write(sb, kBlock, a.data(), a.size()), 0);
    EXPECT_EQ(testfs_dirty_blocks(sb), 2u);
    EXPECT_EQ(data(kBlock)[0], 0);  // still only in the cache

    EXPECT_EQ(freeze_bdev(bdev_), sb);
    EXPECT_EQ(testfs_dirty_blocks(sb), 0u);
    EXPECT_EQ(std::memcmp(data(kBlock), a.data(), a.size()), 0);

    int result = -1;
    testutil::watched_thread writer([&] { result = testfs_write(sb, 0, "BBBB", 4); });
    // A held writer falls asleep until the thaw; one that is not held finishes.
    ASSERT_TRUE(eventually([&] { return writer.asleep_or_done(); }));
    EXPECT_FALSE(writer.done());
    EXPECT_EQ(testfs_dirty_blocks(sb), 0u);
    EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(testfs_dirty_blocks(sb), 1u);
    EXPECT_EQ(testfs_umount(sb), 0);  // the final sync writes it
    EXPECT_EQ(std::memcmp(data(), "BBBB", 4), 0);
}

TEST_F(SuperTest, NestedFreezesCount) {
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(freeze_bdev(bdev_), sb);
    EXPECT_EQ(freeze_bdev(bdev_), sb);
    EXPECT_EQ(bdev_->bd_fsfreeze_count, 2);
    EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
    EXPECT_EQ(sb->s_frozen, SB_FREEZE_TRANS);  // one freeze is still in force
    EXPECT_EQ(thaw_bdev(bdev_, sb), 0);
    EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
    EXPECT_EQ(thaw_bdev(bdev_, sb), -EINVAL);
    EXPECT_EQ(testfs_umount(sb), 0);
}

TEST_F(SuperTest, FreezeWithNothingMountedAnswersNull) {
    EXPECT_EQ(get_super(bdev_), nullptr);
    EXPECT_EQ(freeze_bdev(bdev_), nullptr);
    EXPECT_EQ(bdev_->bd_fsfreeze_count, 1);  // raised even so, as the kernel leaves it
    EXPECT_EQ(thaw_bdev(bdev_, nullptr), 0);
    EXPECT_EQ(bdev_->bd_fsfreeze_count, 0);
    EXPECT_EQ(thaw_bdev(bdev_, nullptr), -EINVAL);
    EXPECT_EQ(fsync_bdev(bdev_), 0);
    EXPECT_EQ(sync_blockdev(bdev_), 0);
}

int failing_freeze_fs(super_block*) { return -EIO; }

TEST_F(SuperTest, FailedFreezeFsLeavesTheFilesystemUnfrozen) {
    static const super_operations ops = {.freeze_fs = failing_freeze_fs};
    super_block* sb = mount_bdev(bdev_, "failfs", &ops, nullptr, kBlock);
    ASSERT_FALSE(IS_ERR(sb));
    std::uint64_t seq = klog_last_seq();
    super_block* r = freeze_bdev(bdev_);
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -EIO);
    EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
    EXPECT_EQ(bdev_->bd_fsfreeze_count, 0);
    EXPECT_TRUE(klog_contains("VFS:Filesystem freeze failed", seq));
    EXPECT_EQ(get_super(bdev_), sb);  // s_umount was given back
    drop_super(sb);
    EXPECT_EQ(umount_bdev(sb), 0);
}

TEST_F(SuperTest, MountLookupStatfsAndUnmount) {
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->s_bdev, bdev_);  // the record bdget finds is the mounted one
    EXPECT_EQ(bdev_->bd_super, sb);
    super_block* again = testfs_mount(dev_);
    ASSERT_TRUE(IS_ERR(again));
    EXPECT_EQ(PTR_ERR(again), -EBUSY);

    super_block* found = get_super(bdev_);
    EXPECT_EQ(found, sb);
    if (found) drop_super(found);

    kstatfs st{};
    ASSERT_EQ(vfs_statfs(&sb->s_root_dentry, &st), 0);
    EXPECT_EQ(st.f_bsize, static_cast<long>(kBlock));
    EXPECT_EQ(st.f_blocks, kSectors * SECTOR_SIZE / kBlock);

    const std::uint64_t end = kSectors * SECTOR_SIZE;
    char c = 'z';
    EXPECT_EQ(testfs_write(sb, end - 1, &c, 1), 0);
    EXPECT_EQ(testfs_write(sb, end, &c, 1), -ENOSPC);
    EXPECT_EQ(testfs_write(sb, end - 1, "zz", 2), -ENOSPC);

    EXPECT_EQ(testfs_umount(sb), 0);
    EXPECT_EQ(data(end - 1)[0], 'z');
    EXPECT_EQ(bdev_->bd_super, nullptr);
    EXPECT_EQ(get_super(bdev_), nullptr);
    EXPECT_EQ(bdev_->bd_openers, 0);  // the mount's open is given back
    sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(testfs_umount(sb), 0);
}

TEST_F(SuperTest, FsyncBdevAndSyncBlockdevWriteOutDirtyBlocks) {
    std::memset(data(kBlock), 'p', kBlock);
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    // A partial block is read from the device first, so its other bytes survive.
    ASSERT_EQ(testfs_write(sb, kBlock + 100, "xyz", 3), 0);
    char back[8];
    ASSERT_EQ(testfs_read(sb, kBlock + 98, back, 7), 0);
    EXPECT_EQ(std::string(back, 7), "ppxyzpp");
    EXPECT_EQ(data(kBlock + 100)[0], 'p');

    EXPECT_EQ(fsync_bdev(bdev_), 0);
    EXPECT_EQ(testfs_dirty_blocks(sb), 0u);
    std::vector<unsigned char> want(kBlock, 'p');
    std::memcpy(want.data() + 100, "xyz", 3);
    EXPECT_EQ(std::memcmp(data(kBlock), want.data(), kBlock), 0);

    ASSERT_EQ(testfs_write(sb, 3 * kBlock, "qq", 2), 0);
    EXPECT_EQ(testfs_dirty_blocks(sb), 1u);
    EXPECT_EQ(sync_blockdev(bdev_), 0);
    EXPECT_EQ(testfs_dirty_blocks(sb), 0u);
    EXPECT_EQ(std::memcmp(data(3 * kBlock), "qq", 2), 0);
    EXPECT_EQ(testfs_umount(sb), 0);
}

// Writers race with repeated freezes: each time a freeze returns, the device must hold exactly
// what the filesystem shows, since every finished write was written out and none can start.
TEST_F(SuperTest, FrozenDeviceMatchesTheFilesystemUnderConcurrentWrites) {
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    constexpr int kWriters = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::vector<unsigned char> buf(kBlock + 512);
            for (unsigned n = 1; !stop; ++n) {
                std::memset(buf.data(), static_cast<int>(n), buf.size());
                // Unaligned, spanning two blocks: exercises the read-modify-write path.
                ASSERT_EQ(testfs_write(sb, (w * 4 + 1) * kBlock + 256, buf.data(), buf.size()), 0);
            }
        });
    }
    std::vector<unsigned char> seen(kSectors * SECTOR_SIZE);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(freeze_bdev(bdev_), sb);
        ASSERT_EQ(testfs_read(sb, 0, seen.data(), seen.size()), 0);
        EXPECT_EQ(std::memcmp(seen.data(), data(), seen.size()), 0) << "round " << round;
        EXPECT_EQ(testfs_dirty_blocks(sb), 0u);
        ASSERT_EQ(thaw_bdev(bdev_, sb), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(testfs_umount(sb), 0);
}

}  // namespace
}  // namespace host
