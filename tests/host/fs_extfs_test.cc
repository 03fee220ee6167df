// The ext filesystem through libext2fs on a partition of an image-file disk: file calls, what the
// mount refuses, every write travelling as bios through the disk's queue, freezing (new operations
// held, operations in progress waited for, the frozen device clean), and the writer workload. The
// judge of consistency is the real e2fsck; images are made by the real mke2fs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/fs.h"
#include "host/fs/extfs.h"
#include "host/fs/workload.h"
#include "host/printk.h"
#include "host/sched.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/common/watched_thread.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testutil::eventually;

using host::testing::disk_dev;
using host::testing::temp_image;
using bytes = std::vector<unsigned char>;

std::string tool(const char* name) {
    for (const char* dir : {"/sbin/", "/usr/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs a shell command: its exit status, with its output in *out.
int run(const std::string& cmd, std::string* out) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bytes pattern(std::size_t len, unsigned seed) {
    bytes b(len);
    for (std::size_t i = 0; i < len; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + seed * 131 + (i >> 10));
    return b;
}

void put(bytes* model, std::uint64_t off, const bytes& data) {
    if (off + data.size() > model->size()) model->resize(off + data.size(), 0);
    std::memcpy(model->data() + off, data.data(), data.size());
}

bytes read_all(super_block* sb, const char* name) {
    std::uint64_t size = 0;
    EXPECT_EQ(extfs_size(sb, name, &size), 0) << name;
    bytes b(size + 16);
    ssize_t got = extfs_read(sb, name, 0, b.data(), b.size());
    EXPECT_EQ(got, static_cast<ssize_t>(size)) << name;
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
}

// Counts the write bios that reach the disk's queue, where a driver's hook would sit.
struct queue_spy {
    static inline make_request_fn* next = nullptr;
    static inline std::atomic<std::uint64_t> writes{0}, by_writer{0}, outside{0};
    static inline sector_t first = 0, end = 0;  // the partition, on the whole disk
    static int fn(request_queue* q, bio* b) {
        if (bio_data_dir(b) == WRITE) {
            writes++;
            if (std::strcmp(current->comm, "writer") == 0) by_writer++;
            if (b->bi_sector < first || b->bi_sector + bio_sectors(b) > end) outside++;
        }
        return next(q, b);
    }
};

class ExtfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mke2fs_ = tool("mke2fs");
        e2fsck_ = tool("e2fsck");
        if (mke2fs_.empty() || e2fsck_.empty()) GTEST_SKIP() << "e2fsprogs is not installed";
    }
    void TearDown() override {
        if (spied_) disk_->queue->make_request_fn = queue_spy::next;
        for (gendisk* d : {copy_disk_, disk_})
            if (d) filedisk_destroy(d);
    }

    // A disk image whose MBR partition 1 (start, sectors) holds a fresh ext4 filesystem of fs_kib
    // KiB, attached as a filedisk.
    void make_disk(sector_t start, sector_t sectors, unsigned block_size, unsigned fs_kib = 0) {
        start_ = start;
        sectors_ = sectors;
        image_ = std::make_unique<temp_image>((start + sectors + 64) * SECTOR_SIZE);
        std::string out;
        std::string cmd = mke2fs_ + " -q -F -t ext4 -b " + std::to_string(block_size) +
                          " -E offset=" + std::to_string(start * SECTOR_SIZE) + ",nodiscard " +
                          image_->path() + " " +
                          std::to_string(fs_kib ? fs_kib : sectors / 2) + "k";
        ASSERT_EQ(run(cmd, &out), 0) << cmd << "\n" << out;
        unsigned char s0[SECTOR_SIZE] = {};
        mbr_part part{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(sectors), 0x83};
        mbr_build(s0, &part, 1);
        image_->write(0, s0, sizeof s0);
        disk_ = filedisk_create(image_->path());
        ASSERT_NE(disk_, nullptr);
        part_ = disk_dev(disk_, 1);
    }
    void spy() {
        queue_spy::first = start_;
        queue_spy::end = start_ + sectors_;
        queue_spy::next = disk_->queue->make_request_fn;
        disk_->queue->make_request_fn = queue_spy::fn;
        spied_ = true;
    }
    super_block* mount(dev_t dev = 0) {
        super_block* sb = extfs_mount(dev ? dev : part_);
        EXPECT_FALSE(IS_ERR_OR_NULL(sb)) << (IS_ERR(sb) ? PTR_ERR(sb) : 0);
        return IS_ERR(sb) ? nullptr : sb;
    }
    // The partition's bytes as the image holds them now.
    bytes partition() { return image_->read(start_ * SECTOR_SIZE, sectors_ * SECTOR_SIZE); }
    // e2fsck -fn on a copy of a filesystem's bytes: its exit status (0: clean).
    int fsck(const bytes& fs, std::string* log) {
        temp_image copy(fs.size());
        copy.write(0, fs.data(), fs.size());
        return run(e2fsck_ + " -fn " + copy.path(), log);
    }
    void expect_clean(const bytes& fs, const char* what) {
        std::string log;
        EXPECT_EQ(fsck(fs, &log), 0) << what << ":\n" << log;
    }
    // Attaches a copy of a filesystem's bytes as a second disk and mounts it.
    super_block* mount_copy(const bytes& fs) {
        copy_image_ = std::make_unique<temp_image>(fs.size());
        copy_image_->write(0, fs.data(), fs.size());
        copy_disk_ = filedisk_create(copy_image_->path(), 1);
        EXPECT_NE(copy_disk_, nullptr);
        return copy_disk_ ? mount(disk_dev(copy_disk_)) : nullptr;
    }

    std::string mke2fs_, e2fsck_;
    std::unique_ptr<temp_image> image_, copy_image_;
    gendisk* disk_ = nullptr;
    gendisk* copy_disk_ = nullptr;
    dev_t part_ = 0;
    sector_t start_ = 0, sectors_ = 0;
    bool spied_ = false;
};

kstatfs statfs_of(super_block* sb) {
    kstatfs st{};
    EXPECT_EQ(vfs_statfs(&sb->s_root_dentry, &st), 0);
    return st;
}

struct geometry {
    sector_t start;         // first sector of the partition (63: not aligned to any block)
    unsigned block_size;
    unsigned max_sectors;   // the disk queue's limit (0: the default)
};
void PrintTo(const geometry& g, std::ostream* os) {
    *os << "start " << g.start << ", " << g.block_size << "-byte blocks, max_sectors "
        << g.max_sectors;
}

class ExtfsFilesTest : public ExtfsTest, public ::testing::WithParamInterface<geometry> {};

// One pass over the file calls: the content read back, holes and truncation tails as zeros, the
// root directory growing past its first block, everything still there after a remount, unlink
// giving back every block and inode, and e2fsck content with the result.
TEST_P(ExtfsFilesTest, FileCallsKeepContentAndLeaveACleanFilesystem) {
    const geometry g = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_disk(g.start, 16384, g.block_size));
    if (g.max_sectors) blk_queue_max_sectors(disk_->queue, g.max_sectors);
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_STREQ(sb->s_type_name, "ext4");
    kstatfs st = statfs_of(sb);
    EXPECT_EQ(st.f_type, EXTFS_MAGIC);
    EXPECT_EQ(st.f_bsize, static_cast<long>(g.block_size));
    EXPECT_EQ(st.f_blocks * g.block_size, 8u << 20);

    // Enough names that the root directory needs more than one block.
    constexpr int kFiles = 400;
    char name[16];
    ASSERT_EQ(extfs_create(sb, "/a"), 0);
    for (int i = 0; i < kFiles; ++i) {
        std::snprintf(name, sizeof name, "f%03d", i);
        ASSERT_EQ(extfs_create(sb, name), 0) << name;
    }
    const kstatfs empty = statfs_of(sb);

    const std::string longname(256, 'n');
    const struct { const char* name; int err; } refused[] = {
        {"a", -EEXIST}, {"", -EINVAL}, {"x/y", -EINVAL}, {"..", -EINVAL},
        {longname.c_str(), -ENAMETOOLONG},
    };
    for (const auto& r : refused) EXPECT_EQ(extfs_create(sb, r.name), r.err) << r.name;
    EXPECT_EQ(extfs_write(sb, "missing", 0, "x", 1), -ENOENT);
    EXPECT_EQ(extfs_write(sb, "lost+found", 0, "x", 1), -EISDIR);
    EXPECT_EQ(extfs_read(sb, "missing", 0, name, 1), -ENOENT);

    bytes model;
    bytes big = pattern(100 << 10, 1), mid = pattern(3000, 2), tail = pattern(10, 3);
    ASSERT_EQ(extfs_write(sb, "a", 0, big.data(), big.size()), 0);
    ASSERT_EQ(extfs_write(sb, "a", 5000, mid.data(), mid.size()), 0);
    ASSERT_EQ(extfs_write(sb, "a", 300000, tail.data(), tail.size()), 0);  // past the end: a hole
    put(&model, 0, big);
    put(&model, 5000, mid);
    put(&model, 300000, tail);
    EXPECT_EQ(read_all(sb, "a"), model);
    char end[100];
    EXPECT_EQ(extfs_read(sb, "a", model.size() - 5, end, sizeof end), 5);
    EXPECT_EQ(extfs_read(sb, "a", model.size() + 5, end, sizeof end), 0);

    ASSERT_EQ(extfs_truncate(sb, "a", 4100), 0);
    ASSERT_EQ(extfs_truncate(sb, "a", 9000), 0);  // the old bytes past 4100 must not come back
    model.resize(4100);
    model.resize(9000, 0);
    EXPECT_EQ(read_all(sb, "a"), model);

    for (int i = 0; i < kFiles; ++i) {
        std::snprintf(name, sizeof name, "f%03d", i);
        bytes b = pattern(1 + i * 37 % 5000, i);
        ASSERT_EQ(extfs_write(sb, name, 0, b.data(), b.size()), 0) << name;
    }
    for (int i = 0; i < kFiles; i += 2) {
        std::snprintf(name, sizeof name, "f%03d", i);
        ASSERT_EQ(extfs_unlink(sb, name), 0) << name;
    }
    EXPECT_EQ(extfs_unlink(sb, "f000"), -ENOENT);
    std::vector<std::string> names;
    ASSERT_EQ(extfs_list(sb, &names), 0);
    EXPECT_EQ(names.size(), 2u + kFiles / 2);  // lost+found, a, the odd f files
    EXPECT_NE(std::find(names.begin(), names.end(), "lost+found"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "f399"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "f398"), names.end());
    ASSERT_EQ(extfs_umount(sb), 0);
    expect_clean(partition(), "after the file calls");

    sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(read_all(sb, "a"), model);
    for (int i = 1; i < kFiles; i += 2) {
        std::snprintf(name, sizeof name, "f%03d", i);
        EXPECT_EQ(read_all(sb, name), pattern(1 + i * 37 % 5000, i)) << name;
        ASSERT_EQ(extfs_unlink(sb, name), 0);
    }
    ASSERT_EQ(extfs_unlink(sb, "a"), 0);
    kstatfs after = statfs_of(sb);
    EXPECT_EQ(after.f_bfree, empty.f_bfree);
    EXPECT_EQ(after.f_ffree, empty.f_ffree + kFiles + 1);
    ASSERT_EQ(extfs_umount(sb), 0);
    expect_clean(partition(), "after unlinking everything");
}

INSTANTIATE_TEST_SUITE_P(Geometries, ExtfsFilesTest,
                         ::testing::Values(geometry{63, 1024, 0}, geometry{2048, 4096, 8}));

TEST_F(ExtfsTest, MountRefusesWhatItCannotUse) {
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024, 8192));  // fs larger than its partition
    super_block* sb = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EINVAL);
    EXPECT_TRUE(klog_contains("the filesystem is larger than its device"));
    filedisk_destroy(disk_);
    disk_ = nullptr;

    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    disk_fail(disk_, 0, -1);
    sb = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EIO);
    disk_fail(disk_, 0, 0);

    sb = mount();
    ASSERT_NE(sb, nullptr);
    super_block* again = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(again));
    EXPECT_EQ(PTR_ERR(again), -EBUSY);
    ASSERT_EQ(extfs_umount(sb), 0);

    bytes zeros(SECTOR_SIZE * 8);  // the superblock gone
    image_->write(63 * SECTOR_SIZE, zeros.data(), zeros.size());
    sb = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EINVAL);
}

TEST_F(ExtfsTest, MountRefusesAJournalThatNeedsRecovery) {
    std::string debugfs = tool("debugfs");
    if (debugfs.empty()) GTEST_SKIP() << "debugfs is not installed";
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    std::string out;
    ASSERT_EQ(run(debugfs + " -w -R 'feature needs_recovery' '" + image_->path() +
                      "?offset=" + std::to_string(63 * SECTOR_SIZE) + "'", &out), 0) << out;
    std::uint64_t seq = klog_last_seq();
    super_block* sb = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EINVAL);
    EXPECT_TRUE(klog_contains("the journal needs recovery", seq));
}

// A read-only image-file disk: a read-write mount is refused; a read-only one reads files,
// refuses changes, and freezing, syncing and unmounting it send no write to the disk.
TEST_F(ExtfsTest, ReadOnlyDiskMountsReadOnlyAndIsNeverWritten) {
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    bytes b = pattern(5000, 9);
    ASSERT_EQ(extfs_create(sb, "f"), 0);
    ASSERT_EQ(extfs_write(sb, "f", 0, b.data(), b.size()), 0);
    ASSERT_EQ(extfs_umount(sb), 0);
    filedisk_destroy(disk_);
    const bytes before = partition();
    disk_ = filedisk_create(image_->path(), 16, 2, true);
    ASSERT_NE(disk_, nullptr);

    sb = extfs_mount(part_);
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EROFS);
    sb = extfs_mount(part_, MS_RDONLY);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    bytes got(b.size());
    EXPECT_EQ(extfs_read(sb, "f", 0, got.data(), got.size()), ssize_t(b.size()));
    EXPECT_EQ(got, b);
    EXPECT_EQ(extfs_write(sb, "f", 0, b.data(), 10), -EROFS);
    EXPECT_EQ(extfs_create(sb, "g"), -EROFS);
    EXPECT_EQ(extfs_unlink(sb, "f"), -EROFS);
    block_device* bdev = bdget(part_);
    super_block* frozen = freeze_bdev(bdev);
    EXPECT_EQ(frozen, sb);
    EXPECT_EQ(sb->s_frozen, SB_FREEZE_TRANS);
    EXPECT_EQ(thaw_bdev(bdev, frozen), 0);
    EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
    EXPECT_EQ(fsync_bdev(bdev), 0);
    bdput(bdev);
    ASSERT_EQ(extfs_umount(sb), 0);
    EXPECT_EQ(disk_bios_seen(disk_, 1), 0u);
    EXPECT_EQ(partition(), before);
}

// The filesystem's writes are bios on the partition, seen by the disk's queue; a failing disk
// fails the file call.
TEST_F(ExtfsTest, WritesTravelAsBiosThroughTheDisksQueue) {
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    spy();
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(queue_spy::writes, 0u);  // mounting writes nothing
    bytes b = pattern(20000, 4);
    ASSERT_EQ(extfs_create(sb, "f"), 0);
    ASSERT_EQ(extfs_write(sb, "f", 0, b.data(), b.size()), 0);
    std::uint64_t data_writes = queue_spy::writes;
    EXPECT_GE(data_writes, b.size() / 1024);  // data and inodes are out when the call returns
    ASSERT_EQ(extfs_sync(sb), 0);
    EXPECT_GT(queue_spy::writes, data_writes);  // bitmaps, group descriptors, superblocks
    std::uint64_t synced = queue_spy::writes;
    ASSERT_EQ(extfs_sync(sb), 0);
    EXPECT_EQ(queue_spy::writes, synced);  // nothing left to write
    EXPECT_EQ(queue_spy::outside, 0u);

    disk_fail(disk_, 1, -1);
    EXPECT_EQ(extfs_write(sb, "f", 100000, b.data(), b.size()), -EIO);
    disk_fail(disk_, 1, 0);
    EXPECT_EQ(extfs_umount(sb), 0);
}

// Operations started during a freeze wait for the thaw; reads go on; the device holds a clean
// filesystem with everything written before the freeze (and did not before it).
TEST_F(ExtfsTest, FreezeHoldsNewOperationsAndLeavesTheDeviceClean) {
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    bytes b = pattern(50000, 5);
    ASSERT_EQ(extfs_create(sb, "before"), 0);
    ASSERT_EQ(extfs_write(sb, "before", 0, b.data(), b.size()), 0);
    std::string log;
    EXPECT_NE(fsck(partition(), &log), 0) << "the bitmaps are not written yet, e2fsck must see it";

    block_device* bdev = bdget(part_);
    ASSERT_EQ(freeze_bdev(bdev), sb);
    const bytes frozen = partition();
    expect_clean(frozen, "while frozen");

    int result = 1;
    testutil::watched_thread op([&] { result = extfs_create(sb, "during"); });
    EXPECT_EQ(read_all(sb, "before"), b);
    // A held operation falls asleep until the thaw; one that is not held finishes.
    ASSERT_TRUE(eventually([&] { return op.asleep_or_done(); }));
    EXPECT_FALSE(op.done());
    EXPECT_EQ(partition(), frozen);
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    op.join();
    EXPECT_EQ(result, 0);
    bdput(bdev);
    ASSERT_EQ(extfs_umount(sb), 0);
    expect_clean(partition(), "after the thaw");

    super_block* copy = mount_copy(frozen);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(read_all(copy, "before"), b);
    std::uint64_t size;
    EXPECT_EQ(extfs_size(copy, "during", &size), -ENOENT);
    EXPECT_EQ(extfs_umount(copy), 0);
}

// A freeze that arrives while an operation is in progress waits for it, and what the device then
// holds includes all of it.
TEST_F(ExtfsTest, FreezeWaitsForTheOperationInProgress) {
    ASSERT_NO_FATAL_FAILURE(make_disk(63, 8192, 1024));
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    ASSERT_EQ(extfs_create(sb, "f"), 0);
    bytes b = pattern(64 << 10, 6);

    disk_hold(disk_, DISK_HOLD_WRITES);
    int wrote = 1;
    std::thread op([&] { wrote = extfs_write(sb, "f", 0, b.data(), b.size()); });
    ASSERT_TRUE(disk_wait_held(disk_, 1, 30000));
    block_device* bdev = bdget(part_);
    super_block* fsb = nullptr;
    testutil::watched_thread freezer([&] { fsb = freeze_bdev(bdev); });
    // The freezer falls asleep behind the operation, whose write the disk holds.
    ASSERT_TRUE(eventually([&] { return freezer.asleep_or_done(); }));
    EXPECT_FALSE(freezer.done());
    disk_hold(disk_, 0);
    disk_release_held(disk_);
    op.join();
    freezer.join();
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(fsb, sb);
    const bytes image = partition();
    expect_clean(image, "frozen after the operation");
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    bdput(bdev);
    ASSERT_EQ(extfs_umount(sb), 0);

    super_block* copy = mount_copy(image);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(read_all(copy, "f"), b);
    EXPECT_EQ(extfs_umount(copy), 0);
}

// The writer runs as its own process, its operations wait out freezes, every frozen device is
// clean, and its check holds after a stop, a resume and a remount, and fails on a changed byte.
TEST_F(ExtfsTest, WriterWorkloadSurvivesFreezesAndChecksOut) {
    ASSERT_NO_FATAL_FAILURE(make_disk(2048, 32768, 1024));
    spy();
    super_block* sb = mount();
    ASSERT_NE(sb, nullptr);
    workload_config cfg;
    cfg.files = 12;
    cfg.max_file_bytes = 128 << 10;
    cfg.max_io_bytes = 16 << 10;
    cfg.seed = 42;
    workload* w = workload_create(sb, cfg);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(process_comm(workload_process(w)), "writer");
    ASSERT_EQ(workload_start(w), 0);
    EXPECT_EQ(workload_start(w), -EBUSY);
    EXPECT_EQ(workload_check(w, sb), -EBUSY);

    block_device* bdev = bdget(part_);
    std::vector<bytes> frozen;
    for (std::uint64_t at : {100, 250}) {
        ASSERT_TRUE(workload_wait_ops(w, at, 120000));
        ASSERT_EQ(freeze_bdev(bdev), sb);
        frozen.push_back(partition());
        // The writer goes on reading until its next change, which waits for the thaw.
        ASSERT_TRUE(eventually([&] { return waitqueue_active(&sb->s_wait_unfrozen) != 0; }));
        EXPECT_EQ(partition(), frozen.back());
        ASSERT_EQ(thaw_bdev(bdev, sb), 0);
    }
    bdput(bdev);
    ASSERT_TRUE(workload_wait_ops(w, 400, 120000));
    ASSERT_EQ(workload_stop(w), 0);
    ASSERT_EQ(workload_check(w, sb), 0);

    ASSERT_EQ(workload_start(w), 0);
    ASSERT_TRUE(workload_wait_ops(w, workload_get_counts(w).ops + 50, 120000));
    ASSERT_EQ(workload_stop(w), 0);
    workload_counts c = workload_get_counts(w);
    EXPECT_GT(c.creates, 0u);
    EXPECT_GT(c.appends, 0u);
    EXPECT_GT(c.overwrites, 0u);
    EXPECT_GT(c.truncates, 0u);
    EXPECT_GT(c.deletes, 0u);
    EXPECT_GT(c.reads, 0u);
    EXPECT_EQ(c.ops, c.creates + c.appends + c.overwrites + c.truncates + c.deletes + c.reads);
    EXPECT_GT(queue_spy::by_writer, 0u);  // the driver sees the writer process's own writes
    EXPECT_EQ(queue_spy::outside, 0u);
    ASSERT_EQ(extfs_umount(sb), 0);
    for (const bytes& f : frozen) expect_clean(f, "frozen under the writer");
    expect_clean(partition(), "after the writer");

    sb = mount();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(workload_check(w, sb), 0);
    std::vector<std::string> names;
    ASSERT_EQ(extfs_list(sb, &names), 0);
    bool changed = false;
    for (const std::string& n : names) {
        std::uint64_t size = 0;
        if (n.rfind("wl", 0) != 0 || extfs_size(sb, n.c_str(), &size) || !size) continue;
        unsigned char byte;
        ASSERT_EQ(extfs_read(sb, n.c_str(), size / 2, &byte, 1), 1);
        byte ^= 0x40;
        ASSERT_EQ(extfs_write(sb, n.c_str(), size / 2, &byte, 1), 0);
        changed = true;
        break;
    }
    ASSERT_TRUE(changed);
    EXPECT_EQ(workload_check(w, sb), -EIO);
    workload_destroy(w);
    ASSERT_EQ(extfs_umount(sb), 0);
}

}  // namespace
}  // namespace host
