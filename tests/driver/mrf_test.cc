// The request-function hook registry and the request wrappers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/mrf.h"
#include "driver_fixture.h"
#include "host/testing.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

// A ramdisk with two partitions (sectors 2048.. and 10240..), both opened.
class MrfTest : public ::testing::Test {
protected:
    // The registry has to exist before any get_smrf or set_mrf, and init_mrf_hash answers nonzero
    // when it is ready. The disk's own request function is noted before a test can hook the queue,
    // and the log is cleared last so that setup messages cannot satisfy a klog_contains check.
    void SetUp() override {
        ASSERT_NE(init_mrf_hash(), 0);
        disks_ = std::make_unique<two_partition_ramdisk>();
        disk_ = disks_->disk();
        for (int i = 0; i < 2; ++i) part_[i] = disks_->part(i);
        orig_ = disk_->queue->make_request_fn;
        klog_clear();
    }
    void TearDown() override {
        // A test that stopped halfway may leave hook or other_driver in the queue, so the disk
        // gets its own function back before it is destroyed.
        disk_->queue->make_request_fn = orig_;
        disks_.reset();
        free_mrf_hash();
    }
    // A message with this disk's numbers in place of "(M,m)" and "(M,m)->(last)".
    std::string dev(const char* fmt) const {
        char buf[256];
        // A format with only two %d ignores the third argument, so one helper serves both message
        // shapes. The last minor is inclusive: first minor 0 with 16 minors gives 15.
        std::snprintf(buf, sizeof buf, fmt, disk_->major, disk_->first_minor,
                      disk_->first_minor + disk_->minors - 1);
        return buf;
    }
    // These two stand for different owners of the queue; the tests compare their addresses to see
    // which one is installed.
    static int hook(request_queue*, bio*) { return 0; }
    static int other_driver(request_queue*, bio*) { return 0; }

    std::unique_ptr<two_partition_ramdisk> disks_;
    gendisk* disk_ = nullptr;
    block_device* part_[2] = {};
    make_request_fn* orig_ = nullptr;
};

TEST_F(MrfTest, TwoPartitionsShareOneHookOnTheWholeDisk) {
    // Asked for a partition, get_smrf answers with a record for the whole disk, so its minor is
    // the disk's first minor and not the partition's. The caller holds one reference, to be given
    // back with put_smrf.
    saved_mrf* a = get_smrf(part_[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->major, disk_->major);
    EXPECT_EQ(a->minor, disk_->first_minor);
    EXPECT_EQ(find_smrf(part_[0]), nullptr) << "registered only by set_mrf";
    ASSERT_EQ(set_mrf(a, part_[0], hook), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Using parent block device for mapping.\n"));
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Starting mapping.\n"));
    EXPECT_EQ(disk_->queue->make_request_fn, &hook);
    EXPECT_EQ(a->mrf, orig_);

    saved_mrf* b = get_smrf(part_[1]);
    EXPECT_EQ(b, a);
    // One reference for each get_smrf. The mapped counter is separate: it counts the successful
    // set_mrf calls that no unset_mrf has undone.
    EXPECT_EQ(atomic_read(&a->count), 2);
    // The queue already holds hook, so this call only raises mapped from 1 to 2. Saving the
    // queue's current function again would store hook as its own successor, and a request passed
    // on would then come straight back to it.
    ASSERT_EQ(set_mrf(b, part_[1], hook), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Mapping unchanged.\n"));
    EXPECT_EQ(atomic_read(&a->mapped), 2);
    EXPECT_EQ(a->mrf, orig_) << "the saved function is not overwritten by the hook";
    EXPECT_EQ(get_mrf_fn(part_[1]), orig_);

    // Mapped goes from 2 to 1, so the hook has to stay for the other partition.
    EXPECT_EQ(unset_mrf(a), 0);
    EXPECT_EQ(disk_->queue->make_request_fn, &hook) << "one mapping remains";
    EXPECT_FALSE(klog_contains("Stopping mapping"));
    put_smrf(a);

    // The last unset_mrf restores the disk's function and takes the record out of the registry;
    // the put_smrf below then drops the last reference.
    EXPECT_EQ(unset_mrf(b), 0);
    EXPECT_EQ(disk_->queue->make_request_fn, orig_);
    EXPECT_TRUE(klog_contains(dev("<6>vsm: INFO: Stopping mapping (%d,%d).\n")));
    EXPECT_TRUE(klog_contains(dev("<6>vsm: INFO: Flusing devices (%d,%d)->(%d)\n")));
    EXPECT_EQ(find_smrf(part_[0]), nullptr);
    put_smrf(b);
}

TEST_F(MrfTest, QueueChangedByAnotherDriverIsLeftAlone) {
    saved_mrf* s = get_smrf(part_[0]);
    ASSERT_EQ(set_mrf(s, part_[0], hook), 0);
    disk_->queue->make_request_fn = other_driver;  // another driver hooks the disk on top
    grab_smrf(s);
    ASSERT_EQ(set_mrf(s, part_[1], hook), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Restarting mapping.\n"));
    EXPECT_FALSE(klog_contains("New mapping differs from old!"));
    EXPECT_EQ(s->mrf, &other_driver);
    EXPECT_EQ(disk_->queue->make_request_fn, &hook);

    disk_->queue->make_request_fn = other_driver;
    EXPECT_EQ(unset_mrf(s), 0);
    EXPECT_EQ(unset_mrf(s), 0);
    EXPECT_TRUE(klog_contains(dev(
        "<6>vsm: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n")));
    EXPECT_EQ(disk_->queue->make_request_fn, &other_driver);
    EXPECT_TRUE(klog_contains(dev("Flusing devices (%d,%d)->(%d)"))) << "the disk is still flushed";
    EXPECT_EQ(find_smrf(part_[0]), s) << "the record stays for the hook below the other driver";
    put_smrf(s);
    put_smrf(s);
    EXPECT_EQ(find_smrf(part_[0]), s) << "also with no session holding it";
    EXPECT_FALSE(klog_contains("Freeing of smrf while mapped"));
}

TEST_F(MrfTest, MappedRecordIsNotFreed) {
    saved_mrf* s = get_smrf(part_[0]);
    ASSERT_EQ(set_mrf(s, part_[0], hook), 0);
    // This gives up the only reference while mapped is still 1. Freeing the record now would leave
    // the installed hook without its saved function.
    put_smrf(s);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Freeing of smrf while mapped, will not allow!\n"));
    EXPECT_EQ(find_smrf(part_[0]), s) << "still allocated and registered";
    // Takes a reference again for the final put_smrf, which may free the record because unset_mrf
    // has brought mapped down to 0.
    grab_smrf(s);
    EXPECT_EQ(unset_mrf(s), 0);
    put_smrf(s);
}

TEST_F(MrfTest, RefusalsLeaveTheHookUnchanged) {
    saved_mrf* s = get_smrf(part_[0]);
    struct { saved_mrf* smrf; block_device* bdev; make_request_fn* fn; const char* text; } cases[] = {
        {nullptr, part_[0], hook, "<3>vsm: ERROR: Starting mapping with no smrf!\n"},
        {s, part_[0], nullptr, "<3>vsm: ERROR: Starting mappig to NULL!.\n"},
        {s, nullptr, hook, "<3>vsm: ERROR: Can not start mapping: No block device!\n"},
    };
    // Each case lacks exactly one argument, and set_mrf must answer 1 before it touches the queue
    // or the mapped counter.
    for (auto& c : cases) {
        EXPECT_EQ(set_mrf(c.smrf, c.bdev, c.fn), 1);
        EXPECT_TRUE(klog_contains(c.text)) << c.text;
    }
    EXPECT_EQ(disk_->queue->make_request_fn, orig_);
    EXPECT_EQ(atomic_read(&s->mapped), 0);
    put_smrf(s);
}

TEST_F(MrfTest, LookupsWithoutRecordOrDevice) {
    EXPECT_EQ(get_mrf_fn(part_[0]), nullptr);
    EXPECT_TRUE(klog_contains(dev("<3>vsm: ERROR: Could not find mrf for device (%d,%d)\n")));
    EXPECT_EQ(get_mrf_fn(nullptr), nullptr);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Get make request function for null block device!\n"));
    EXPECT_EQ(find_smrf(nullptr), nullptr);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: get_smrf: no block device!\n"));
    // The partitions take the first two minors after the disk's own, so nothing has opened this
    // one and its block device has no disk attached.
    block_device* closed = bdget(MKDEV(disk_->major, disk_->first_minor + 3));
    EXPECT_EQ(get_smrf(closed), nullptr);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: get_smrf: no disk!\n"));
    bdput(closed);
}

// unset_mrf that ends early keeps the record registered; the record must still leave the
// registry before put_smrf frees it (ASan reports a use after free otherwise).
TEST_F(MrfTest, RecordLeavesTheRegistryBeforeItIsFreed) {
    saved_mrf* s = get_smrf(part_[0]);
    ASSERT_EQ(set_mrf(s, part_[0], hook), 0);
    const std::string offline = dev("<4>vsm: INFO: Device (%d,%d) is offline.\n");
    const int major = disk_->major, first_minor = disk_->first_minor;
    // The disk goes away: it can no longer be opened, so its hook cannot be taken away.
    disks_.reset();
    EXPECT_EQ(unset_mrf(s), 1);
    EXPECT_TRUE(klog_contains(offline));
    put_smrf(s);
    // A new disk under the same numbers: the bucket is walkable and takes a new record.
    disks_ = std::make_unique<two_partition_ramdisk>();
    disk_ = disks_->disk();
    for (int i = 0; i < 2; ++i) part_[i] = disks_->part(i);
    ASSERT_EQ(disk_->major, major);
    ASSERT_EQ(disk_->first_minor, first_minor);
    EXPECT_EQ(find_smrf(part_[0]), nullptr);
    saved_mrf* fresh = get_smrf(part_[0]);
    ASSERT_EQ(set_mrf(fresh, part_[0], hook), 0);
    EXPECT_EQ(find_smrf(part_[1]), fresh);
    EXPECT_EQ(unset_mrf(fresh), 0);
    EXPECT_EQ(disk_->queue->make_request_fn, orig_);
    put_smrf(fresh);
}

// A disk that nobody has open is opened to take its hook away.
TEST_F(MrfTest, TheLastMappingOfADiskNobodyHasOpenPutsItsFunctionBack) {
    saved_mrf* s = get_smrf(part_[0]);
    ASSERT_EQ(set_mrf(s, part_[0], hook), 0);
    for (block_device* b : part_) blkdev_put(b, FMODE_READ | FMODE_WRITE);
    EXPECT_EQ(unset_mrf(s), 0);
    EXPECT_FALSE(klog_contains("is offline"));
    EXPECT_EQ(disk_->queue->make_request_fn, orig_);
    EXPECT_EQ(find_smrf(part_[0]), nullptr);
    put_smrf(s);
    for (block_device* b : part_) ASSERT_EQ(blkdev_get(b, FMODE_READ | FMODE_WRITE), 0);
    EXPECT_EQ(part_[0]->bd_contains->bd_openers, 2) << "the open for the unmapping is given back";
}

// Lookups of the saved function race records that are registered, unregistered and freed
// over and over; a lookup must never read a record after its release (TSan and ASan watch).
TEST_F(MrfTest, SavedFunctionLookupsRaceTheRecordsRelease) {
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] {
            while (!done.load(std::memory_order_relaxed)) {
                // Three readers over two partitions ask for 0, 1 and 0; both partitions lead to
                // the same record.
                make_request_fn* fn = get_mrf_fn(part_[i % 2]);
                // Null is a valid answer, since a lookup may fall between unset_mrf and the next
                // set_mrf. Any other function than the disk's own, such as hook, counts as wrong.
                if (fn && fn != orig_) wrong++;
            }
        });
    for (int round = 0; round < 2000; ++round) {
        saved_mrf* s = get_smrf(part_[round % 2]);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(set_mrf(s, part_[round % 2], hook), 0);
        EXPECT_EQ(unset_mrf(s), 0);
        put_smrf(s);
    }
    // The readers loop until they see this, so it must come before the joins.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "a lookup answered something else than the saved function";
}

// A write that entered the hook while the hook was being removed: it reaches the disk through
// the disk's own function, whether the registry still exists (a stop) or not (an unload).
class HookRemovalTest : public DriverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        disks_ = std::make_unique<two_partition_ramdisk>();
    }
    void TearDown() override {
        disks_.reset();
        DriverTest::TearDown();
    }
    std::unique_ptr<two_partition_ramdisk> disks_;
};

TEST_P(HookRemovalTest, WriteInsideTheRemovedHookReachesTheDisk) {
    const bool unload = GetParam();
    gendisk* disk = disks_->disk();
    block_device* part = disks_->part(1);
    make_request_fn* own = disk->queue->make_request_fn;
    saved_mrf* s = get_smrf(part);
    ASSERT_EQ(set_mrf(s, part, cow_request), 0);

    // The write is held inside the hook, before it looks for the saved function.
    lock_debug_down_write(&session_list_lock);
    host::testing::test_bio w(part, WRITE, 8, 4096);
    w.fill(5);
    // Starts nonzero, so the check for 0 passes only if the write itself reported success.
    int err = 1;
    std::thread writer([&] { err = w.run(); });
    // A waiter on the lock proves that the write is already inside the hook; removing the hook
    // earlier would let it go directly to the disk and test nothing.
    ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) > 0; }));
    EXPECT_EQ(unset_mrf(s), 0);
    put_smrf(s);
    EXPECT_EQ(disk->queue->make_request_fn, own);
    if (unload) free_mrf_hash();
    // The hook resumes here, after its record is gone, and still has to find the disk's own
    // function.
    up_write(&session_list_lock);
    writer.join();

    EXPECT_EQ(err, 0);
    EXPECT_FALSE(klog_contains("could not find MRF."));
    std::vector<unsigned char> want(4096);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = w.pattern(5, i);
    // Sector 8 of the second partition is disk sector 10240 + 8 = 10248, which is byte 5246976 of
    // the ramdisk.
    EXPECT_EQ(std::memcmp(ramdisk_data(disk) + (10240 + 8) * 512, want.data(), want.size()), 0)
        << "the write is on the disk";
}

INSTANTIATE_TEST_SUITE_P(StopOrUnload, HookRemovalTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unload" : "Stop"; });

// Another driver hooks the disk on top of ours and passes its bios on to our hook, then our last
// mapping goes: the disk's own function cannot be put back. A write that reaches our hook
// through the other driver afterwards must still reach the disk, also while a new mapping of
// the disk uses the hook where it is, and once the other driver has gone (putting our hook
// back), the last mapping takes the hook away.
make_request_fn* g_below_other;
int stacked_driver(request_queue* q, bio* b) { return g_below_other(q, b); }

class StackedHookTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        disks_ = std::make_unique<two_partition_ramdisk>();
    }
    void TearDown() override {
        disks_.reset();
        DriverTest::TearDown();
    }
    // A write of one page at `sector` of partition 2 lands there.
    void expectWriteLands(sector_t sector, int seed) {
        host::testing::test_bio w(disks_->part(1), WRITE, sector, 4096);
        w.fill(seed);
        EXPECT_EQ(w.run(), 0);
        std::vector<unsigned char> want(4096);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = w.pattern(seed, i);
        EXPECT_EQ(std::memcmp(ramdisk_data(disks_->disk()) + (10240 + sector) * 512, want.data(), 4096), 0)
            << "the write is on the disk";
    }
    std::unique_ptr<two_partition_ramdisk> disks_;
};

TEST_F(StackedHookTest, WritesPassedOnToOurHookByADriverOnTopReachTheDisk) {
    request_queue* q = disks_->disk()->queue;
    block_device* part = disks_->part(1);
    make_request_fn* own = q->make_request_fn;
    saved_mrf* s = get_smrf(part);
    ASSERT_EQ(set_mrf(s, part, cow_request), 0);
    g_below_other = q->make_request_fn;
    q->make_request_fn = stacked_driver;
    EXPECT_EQ(unset_mrf(s), 0);
    put_smrf(s);
    EXPECT_EQ(q->make_request_fn, &stacked_driver) << "the other driver's function stays";
    expectWriteLands(16, 6);

    saved_mrf* again = get_smrf(part);
    ASSERT_EQ(set_mrf(again, part, cow_request), 0);
    EXPECT_EQ(q->make_request_fn, &stacked_driver) << "no hook on top of the other driver";
    EXPECT_EQ(get_mrf_fn(part), own);
    expectWriteLands(24, 7);
    EXPECT_EQ(unset_mrf(again), 0);
    put_smrf(again);
    expectWriteLands(32, 8);

    q->make_request_fn = g_below_other;  // the other driver goes, putting back what it found
    expectWriteLands(40, 9);
    saved_mrf* last = get_smrf(part);
    ASSERT_EQ(set_mrf(last, part, cow_request), 0);
    EXPECT_EQ(unset_mrf(last), 0);
    put_smrf(last);
    EXPECT_EQ(q->make_request_fn, own) << "the last mapping takes the hook away";
    EXPECT_EQ(find_smrf(part), nullptr);
    expectWriteLands(48, 10);
    EXPECT_FALSE(klog_contains("could not find MRF."));
}

// Our hook is left below the other driver's function (stranded), then hooks the disk again
// with the other driver on top of it.
static saved_mrf* strand(block_device* part) {
    request_queue* q = part->bd_contains->bd_disk->queue;
    saved_mrf* s = get_smrf(part);
    EXPECT_EQ(set_mrf(s, part, cow_request), 0);
    g_below_other = q->make_request_fn;
    q->make_request_fn = stacked_driver;
    EXPECT_EQ(unset_mrf(s), 0);
    put_smrf(s);
    EXPECT_NE(find_smrf(part), nullptr) << "stranded";
    return s;
}

// The disk goes away with our hook left below the other driver, and comes back under its numbers
// with a new queue, which the other driver hooks at once. The record left below the old queue's
// driver says nothing of the new queue: a session of the new disk installs the hook there, or its
// writes would pass the snapshot by.
TEST_F(StackedHookTest, ADiskThatCameBackIsHookedAgainUnderTheOtherDriver) {
    const int major = disks_->disk()->major, minor = disks_->disk()->first_minor;
    strand(disks_->part(1));
    disks_.reset();
    disks_ = std::make_unique<two_partition_ramdisk>();
    ASSERT_EQ(disks_->disk()->major, major);
    ASSERT_EQ(disks_->disk()->first_minor, minor);
    request_queue* q = disks_->disk()->queue;
    block_device* part = disks_->part(1);
    make_request_fn* own = q->make_request_fn;
    g_below_other = own;
    q->make_request_fn = stacked_driver;

    saved_mrf* s = get_smrf(part);
    ASSERT_EQ(set_mrf(s, part, cow_request), 0);
    EXPECT_EQ(q->make_request_fn, &cow_request) << "the hook is on the new queue";
    EXPECT_EQ(get_mrf_fn(part), &stacked_driver);
    expectWriteLands(16, 6);
    EXPECT_EQ(unset_mrf(s), 0);
    put_smrf(s);
    EXPECT_EQ(q->make_request_fn, &stacked_driver) << "the other driver's function is back";
    EXPECT_EQ(find_smrf(part), nullptr);
    expectWriteLands(24, 7);
    EXPECT_FALSE(klog_contains("could not find MRF."));
}

// The other driver goes after our hook was left below it, putting our hook back, and the module
// is unloaded with no session of the disk: the unload takes the hook away, or every later
// request of the disk would find no record behind it.
TEST_F(StackedHookTest, UnloadTakesAwayAHookTheOtherDriverGaveBack) {
    request_queue* q = disks_->disk()->queue;
    make_request_fn* own = q->make_request_fn;
    strand(disks_->part(1));
    q->make_request_fn = g_below_other;
    expectWriteLands(16, 6);
    EXPECT_EQ(unload_module(&vsm_module), 0);
    EXPECT_EQ(q->make_request_fn, own);
    expectWriteLands(24, 7);
}

// Writes keep reaching the hook that the other driver gave back while the unload takes it
// away: each one still finds a function to go on to, and lands.
TEST_F(StackedHookTest, WritesRacingTheUnloadOfAGivenBackHookLand) {
    request_queue* q = disks_->disk()->queue;
    strand(disks_->part(1));
    q->make_request_fn = g_below_other;
    std::atomic<bool> done{false};
    std::atomic<int> failed{0}, ran{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!done.load()) {
                host::testing::test_bio w(disks_->part(1), WRITE, 8 * (t + 1), 4096);
                w.fill(t);
                if (w.run() != 0) failed++;
                ran++;
            }
        });
    EXPECT_TRUE(eventually([&] { return ran.load() > 50; }));
    EXPECT_EQ(unload_module(&vsm_module), 0);
    const int after = ran.load();
    EXPECT_TRUE(eventually([&] { return ran.load() > after + 50; }));
    done = true;
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
}

// ---- generic_request ----

std::vector<std::string>* g_trace;

int trace_handler(request_queue*, bio* b) {
    g_trace->push_back("handler:" + std::to_string(b->bi_sector));
    return 0;
}

// The queue's queuedata holds the disk's letter, so a trace entry such as "B:11" shows both the
// queue and the sector. Ending the bio here completes it without any data transfer.
int trace_disk(request_queue* q, bio* b) {
    g_trace->push_back(std::string(static_cast<const char*>(q->queuedata)) + ":" +
                       std::to_string(b->bi_sector));
    bio_endio(b, 0);
    return 0;
}

class GenericRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace = &trace_;
        for (int i = 0; i < 2; ++i) {
            disk_[i] = ramdisk_create(4096, 1);
            ASSERT_NE(disk_[i], nullptr);
            saved_fn_[i] = disk_[i]->queue->make_request_fn;
            saved_data_[i] = disk_[i]->queue->queuedata;
            disk_[i]->queue->make_request_fn = trace_disk;
            disk_[i]->queue->queuedata = const_cast<char*>(i ? "B" : "A");
            bdev_[i] = bdget(MKDEV(disk_[i]->major, disk_[i]->first_minor));
            ASSERT_EQ(blkdev_get(bdev_[i], FMODE_READ), 0);
        }
    }
    // Function and queuedata go back before ramdisk_destroy, which then gets the queue as
    // ramdisk_create left it.
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            blkdev_put(bdev_[i], FMODE_READ);
            bdput(bdev_[i]);
            disk_[i]->queue->make_request_fn = saved_fn_[i];
            disk_[i]->queue->queuedata = saved_data_[i];
            ramdisk_destroy(disk_[i]);
        }
        for (bio* b : bios_) bio_put(b);
    }
    // The fixture keeps the reference to each bio until TearDown, so tests can link and submit
    // them without releasing any.
    bio* makeBio(int disk, sector_t sector) {
        bio* b = bio_alloc(GFP_KERNEL, 1);
        b->bi_bdev = bdev_[disk];
        b->bi_sector = sector;
        bios_.push_back(b);
        return b;
    }
    std::vector<std::string> trace_;
    gendisk* disk_[2] = {};
    block_device* bdev_[2] = {};
    make_request_fn* saved_fn_[2] = {};
    void* saved_data_[2] = {};
    std::vector<bio*> bios_;
};

TEST_F(GenericRequestTest, IncomingBioThenEveryPendingBioThroughItsOwnQueue) {
    // Three bios deferred on this task, as the block layer leaves them.
    bio* p1 = makeBio(1, 11);
    bio* p2 = makeBio(0, 12);
    bio* p3 = makeBio(1, 13);
    p1->bi_next = p2;
    p2->bi_next = p3;
    current->bio_list = p1;
    // The tail is the address of the last bio's bi_next, where the next deferred bio would be
    // linked.
    current->bio_tail = &p3->bi_next;
    // The handler gets only the incoming bio. The deferred ones follow in list order, each through
    // the queue of its own device, although the call names disk A's queue.
    EXPECT_EQ(generic_request(trace_handler, disk_[0]->queue, makeBio(0, 10)), 0);
    EXPECT_EQ(trace_, (std::vector<std::string>{"handler:10", "B:11", "A:12", "B:13"}));
    EXPECT_EQ(current->bio_list, nullptr);
    EXPECT_EQ(current->bio_tail, nullptr);
}

int submitting_handler(request_queue*, bio* b) {
    // A bio submitted by the handler reaches its disk before the handler returns.
    bio* own = static_cast<bio*>(b->bi_private);
    // With bio_tail set, the block layer would only append this bio to the task's list. It arrives
    // at once because generic_request clears that state before calling the handler.
    generic_make_request(own);
    g_trace->push_back("handler returns");
    return 0;
}

TEST_F(GenericRequestTest, HandlerBiosAreDispatchedAtOnce) {
    bio* own = makeBio(1, 20);
    bio* in = makeBio(0, 21);
    in->bi_private = own;
    bio* dummy = makeBio(0, 0);
    current->bio_tail = &dummy->bi_next;  // as inside a make_request_fn
    generic_request(submitting_handler, disk_[0]->queue, in);
    EXPECT_EQ(trace_, (std::vector<std::string>{"B:20", "handler returns"}));
    // The tail points into a bio that TearDown releases, so it must not outlive the test.
    current->bio_tail = nullptr;
}

int resubmit_once(request_queue* q, bio*) {
    static int calls = 0;
    g_trace->push_back("resubmit:" + std::to_string(++calls));
    if (calls == 1) {
        q->make_request_fn = trace_disk;
        return 1;  // not taken: the block layer submits it again
    }
    return 0;
}

TEST_F(GenericRequestTest, NonZeroAnswerResubmits) {
    disk_[0]->queue->make_request_fn = resubmit_once;
    // The first answer of 1 makes doMRF submit the bio again through the queue, which by then
    // holds trace_disk; hence "A:30" and no second "resubmit".
    doMRF(disk_[0]->queue, resubmit_once, makeBio(0, 30));
    EXPECT_EQ(trace_, (std::vector<std::string>{"resubmit:1", "A:30"}));
}

}  // namespace
}  // namespace vsm::test
