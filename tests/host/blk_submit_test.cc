// generic_make_request on ramdisks: partition bios remapped before the disk's make_request_fn
// sees them, the end-of-device checks, the deferral of bios submitted from inside a
// make_request_fn (and bio_tail null switching it off), and resubmission on a non-zero answer.
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/sched.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testing::disk_dev;
using testing::test_bio;

// What a make_request_fn installed by a test saw, and what it does.
struct spy_state {
    make_request_fn* orig = nullptr;  // the disk's own function
    std::vector<sector_t> sectors;
    std::vector<block_device*> bdevs;
    std::vector<std::string> events;
    bio* outer = nullptr;
    test_bio* inner[2] = {nullptr, nullptr};
    bool deferral_off = false;
    block_device* redirect = nullptr;  // point the bio here and answer 1
    int answer_again = 0;              // answer 1 this many times first
};
spy_state spy;

int recording_fn(request_queue* q, bio* b) {
    spy.sectors.push_back(b->bi_sector);
    spy.bdevs.push_back(b->bi_bdev);
    return spy.orig(q, b);
}

// Submits the two inner bios while the outer one is being handled.
int nesting_fn(request_queue* q, bio* b) {
    if (b != spy.outer) {
        spy.events.push_back(b == spy.inner[0]->get() ? "inner0 dispatched" : "inner1 dispatched");
        return spy.orig(q, b);
    }
    spy.events.push_back("outer in");
    bio** saved = current->bio_tail;
    if (spy.deferral_off) current->bio_tail = nullptr;
    spy.inner[0]->submit();
    spy.events.push_back("inner0 submitted");
    spy.inner[1]->submit();
    spy.events.push_back("inner1 submitted");
    if (spy.deferral_off) current->bio_tail = saved;
    spy.events.push_back(spy.inner[0]->completed() ? "outer out, inner0 done"
                                                   : "outer out, inner0 pending");
    return spy.orig(q, b);
}

int redirecting_fn(request_queue* q, bio* b) {
    spy.sectors.push_back(b->bi_sector);
    if (spy.answer_again > 0) {
        spy.answer_again--;
        return 1;
    }
    if (spy.redirect) {
        b->bi_bdev = spy.redirect;
        spy.redirect = nullptr;
        return 1;
    }
    return spy.orig(q, b);
}

// Disk A (2048 sectors) with partition 1 at sectors 100..599, disk B (1024 sectors, no
// partitions); the whole disks and A's partition are open.
class SubmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        spy = spy_state{};
        a = ramdisk_create(2048, 16);
        b = ramdisk_create(1024, 1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        mbr_part p1{100, 500, 0x83};
        mbr_build(ramdisk_data(a), &p1, 1);
        ASSERT_EQ(rescan_partitions(a), 0);
        whole_a = open(disk_dev(a));
        part_a = open(disk_dev(a, 1));
        whole_b = open(disk_dev(b));
        spy.orig = a->queue->make_request_fn;
    }
    void TearDown() override {
        a->queue->make_request_fn = spy.orig;
        for (block_device* bdev : {part_a, whole_a, whole_b}) {
            if (!bdev) continue;
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
            bdput(bdev);
        }
        ramdisk_destroy(a);
        ramdisk_destroy(b);
    }
    static block_device* open(dev_t dev) {
        block_device* bdev = bdget(dev);
        EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE), 0);
        return bdev;
    }
    void install(make_request_fn* fn) { a->queue->make_request_fn = fn; }

    gendisk* a = nullptr;
    gendisk* b = nullptr;
    block_device* whole_a = nullptr;
    block_device* part_a = nullptr;
    block_device* whole_b = nullptr;
};

TEST_F(SubmitTest, PartitionBioIsRemappedBeforeTheDiskSeesIt) {
    install(recording_fn);
    test_bio w(part_a, WRITE, 5, 1024);
    w.fill(1);
    ASSERT_EQ(w.run(), 0);
    ASSERT_EQ(spy.sectors.size(), 1u);
    EXPECT_EQ(spy.sectors[0], 105u);
    EXPECT_EQ(spy.bdevs[0], whole_a);
    EXPECT_EQ(w.get()->bi_bdev, whole_a);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(ramdisk_data(a)[105 * 512 + i], test_bio::pattern(1, i)) << i;

    test_bio whole(whole_a, READ, 5, 512);
    ASSERT_EQ(whole.run(), 0);
    EXPECT_EQ(spy.sectors.back(), 5u);  // a whole-disk bio stays where it is
}

TEST_F(SubmitTest, BiosBeyondTheEndOfTheDeviceFail) {
    install(recording_fn);
    struct {
        const char* name;
        int which;  // 0 partition, 1 whole disk
        sector_t sector;
        std::size_t bytes;
        int expected;
    } cases[] = {
        {"last sectors of the partition", 0, 498, 1024, 0},
        {"across the partition's end", 0, 499, 1024, -EIO},
        {"last sectors of the disk", 1, 2046, 1024, 0},
        {"across the disk's end", 1, 2047, 1024, -EIO},
        {"far past the disk", 1, 1u << 20, 512, -EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t seen = spy.sectors.size();
        test_bio t(c.which ? whole_a : part_a, READ, c.sector, c.bytes);
        EXPECT_EQ(t.run(), c.expected);
        EXPECT_EQ(spy.sectors.size(), seen + (c.expected ? 0 : 1));
        EXPECT_EQ(bio_flagged(t.get(), BIO_EOF), c.expected != 0);
    }
}

TEST_F(SubmitTest, BiosWithoutAnOpenDiskOrTooBigFail) {
    block_device* unopened = bdget(disk_dev(a, 2));
    test_bio no_disk(unopened, READ, 0, 512);
    EXPECT_EQ(no_disk.run(), -EIO);
    bdput(unopened);

    test_bio too_big(whole_a, READ, 0, 256 * 512);  // the queue takes 255 sectors at most
    EXPECT_EQ(too_big.run(), -EIO);
}

TEST_F(SubmitTest, BiosSubmittedInsideAMakeRequestFnWaitUntilItReturns) {
    struct {
        bool deferral_off;
        std::vector<std::string> expected;
    } cases[] = {
        {false,
         {"outer in", "inner0 submitted", "inner1 submitted", "outer out, inner0 pending",
          "inner0 dispatched", "inner1 dispatched"}},
        {true,
         {"outer in", "inner0 dispatched", "inner0 submitted", "inner1 dispatched",
          "inner1 submitted", "outer out, inner0 done"}},
    };
    install(nesting_fn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deferral_off ? "bio_tail cleared" : "deferral");
        test_bio outer(whole_a, WRITE, 16, 512), in0(whole_a, WRITE, 8, 512),
            in1(part_a, WRITE, 8, 512);
        spy.events.clear();
        spy.deferral_off = c.deferral_off;
        spy.outer = outer.get();
        spy.inner[0] = &in0;
        spy.inner[1] = &in1;
        outer.submit();
        EXPECT_EQ(spy.events, c.expected);
        EXPECT_EQ(current->bio_tail, nullptr);
        EXPECT_EQ(current->bio_list, nullptr);
        EXPECT_EQ(outer.wait(), 0);
        EXPECT_EQ(in0.wait(), 0);
        EXPECT_EQ(in1.wait(), 0);
        EXPECT_EQ(in1.get()->bi_sector, 108u);  // the deferred partition bio was remapped too
    }
}

// Defers the first inner bio, then fails as an allocation can, by throwing.
int throwing_fn(request_queue* q, bio* b) {
    if (b != spy.outer) return spy.orig(q, b);
    spy.inner[0]->submit();
    throw std::bad_alloc();
}

// A make_request_fn that throws (memory ran out in it) does not leave the task's deferral armed:
// the bio it deferred still reaches its disk, and every later bio of the task is dispatched
// rather than parked on bio_list for good.
TEST_F(SubmitTest, AThrowingMakeRequestFnLeavesNoBioOfTheTaskParked) {
    install(throwing_fn);
    test_bio outer(whole_a, WRITE, 16, 512), deferred(whole_a, WRITE, 8, 512);
    spy.outer = outer.get();
    spy.inner[0] = &deferred;
    EXPECT_THROW(outer.submit(), std::bad_alloc);
    EXPECT_EQ(current->bio_tail, nullptr);
    EXPECT_EQ(current->bio_list, nullptr);
    EXPECT_TRUE(deferred.completed()) << "the deferred bio was dispatched";
    test_bio later(part_a, READ, 0, 4096);
    later.submit();
    const bool parked = !later.completed();
    EXPECT_FALSE(parked) << "a later bio of the task waits on its bio_list";
    if (parked) {  // the later tests of this thread must not inherit the armed deferral
        current->bio_list = nullptr;
        current->bio_tail = nullptr;
        return;
    }
    EXPECT_EQ(later.wait(), 0);
    EXPECT_EQ(deferred.wait(), 0);
}

TEST_F(SubmitTest, NonZeroAnswerSubmitsTheBioAgain) {
    install(redirecting_fn);
    spy.answer_again = 2;
    test_bio again(whole_a, READ, 3, 512);
    ASSERT_EQ(again.run(), 0);
    EXPECT_EQ(spy.sectors, (std::vector<sector_t>{3, 3, 3}));

    // Pointed at another disk, the bio goes on to that disk's queue.
    spy.sectors.clear();
    spy.redirect = whole_b;
    test_bio w(whole_a, WRITE, 7, 512);
    w.fill(9);
    ASSERT_EQ(w.run(), 0);
    EXPECT_EQ(spy.sectors.size(), 1u);
    EXPECT_EQ(ramdisk_data(b)[7 * 512 + 1], test_bio::pattern(9, 1));
    EXPECT_EQ(ramdisk_data(a)[7 * 512 + 1], 0);
}

std::atomic<long> hooked_bios{0};

int counting_fn(request_queue* q, bio* b) {
    hooked_bios++;
    return spy.orig(q, b);
}

// A driver hooks and unhooks the queue's make_request_fn under the queue's lock while another
// task keeps submitting: every bio reaches the disk through one of the two functions, and the
// swaps race no read of the field (TSan watches).
TEST_F(SubmitTest, MakeRequestFnIsSwappedUnderTheQueueLockWhileBiosArrive) {
    request_queue* q = a->queue;
    ASSERT_EQ(q->queue_lock, &q->__queue_lock) << "a bio-based queue has its own lock";
    std::atomic<bool> done{false};
    std::atomic<long> submitted{0};
    long failed = 0;
    std::thread submitter([&] {
        while (!done.load()) {
            test_bio w(whole_a, WRITE, static_cast<sector_t>(submitted % 64) * 8, 4096);
            if (w.run() != 0) failed++;
            submitted++;
        }
    });
    auto install_locked = [q](make_request_fn* fn) {
        unsigned long flags;
        spin_lock_irqsave(q->queue_lock, flags);
        q->make_request_fn = fn;
        spin_unlock_irqrestore(q->queue_lock, flags);
    };
    // Each hooking lasts until a bio has gone through the hook, each unhooking until two
    // more bios were submitted.
    for (long round = 1; round <= 200; ++round) {
        install_locked(counting_fn);
        while (hooked_bios.load() < round) std::this_thread::yield();
        install_locked(spy.orig);
        long seen = submitted.load();
        while (submitted.load() < seen + 2) std::this_thread::yield();
    }
    done = true;
    submitter.join();
    EXPECT_EQ(failed, 0) << "of " << submitted.load();
}

}  // namespace
}  // namespace host
