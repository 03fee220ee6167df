// Bios on their own: allocation (flags, references, fault injection, sleeping modes), the
// completion rule of bio_endio, bio_add_page against the queue limits, and bio_split pairs
// completing their master once with the first error.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/sync.h"
#include "host/testing.h"

namespace host {
namespace {

// Where record_end_io leaves its result. error starts at 1, which no case here passes to
// bio_endio, so a bio that never ended can't look like one that ended with 0. The fields are
// atomic because one test ends two halves on two threads. A bio reaches the record through
// bi_private, so the record must outlive the completion.
struct end_record {
    std::atomic<int> calls{0};
    std::atomic<int> error{1};
};

// Stores the error before raising calls, so whoever sees the count also sees the error. A second
// completion would overwrite the first error, which is why the tests check calls as well as error.
void record_end_io(bio* b, int error) {
    auto* r = static_cast<end_record*>(b->bi_private);
    r->error = error;
    r->calls++;
}

TEST(BioAlloc, FreshBioReferencesAndInjectedFailure) {
    // The count covers the whole process, so the test compares it with its own starting value and
    // not with zero.
    long live = bios_allocated();
    bio* b = bio_alloc(GFP_NOIO, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bio_flagged(b, BIO_UPTODATE));
    EXPECT_EQ(atomic_read(&b->bi_cnt), 1);
    EXPECT_EQ(b->bi_max_vecs, 4);
    EXPECT_NE(b->bi_io_vec, nullptr);
    EXPECT_EQ(b->bi_vcnt, 0);
    EXPECT_EQ(b->bi_size, 0u);
    EXPECT_EQ(bios_allocated(), live + 1);
    // The get makes two references: the first put leaves the bio allocated and the count
    // unchanged, the second frees it.
    bio_get(b);
    bio_put(b);
    EXPECT_EQ(bios_allocated(), live + 1);
    bio_put(b);
    EXPECT_EQ(bios_allocated(), live);

    long injected = fault_injected(fault_kind::bio);
    // Arms exactly one failure: the next allocation returns null, the one after it succeeds, and
    // the injected count grows by 1.
    fault_fail_next(fault_kind::bio, 1);
    EXPECT_EQ(bio_alloc(GFP_NOIO, 1), nullptr);
    bio* again = bio_alloc(GFP_NOIO, 1);
    EXPECT_NE(again, nullptr);
    bio_put(again);
    EXPECT_EQ(fault_injected(fault_kind::bio), injected + 1);
    fault_reset_all();
}

int destructor_calls = 0;
void count_destructor(bio*) { destructor_calls++; }

// The bio lives on the stack, which works because count_destructor frees nothing. Its count is set
// to 2 by hand: the first put takes it to 1 silently, the second to 0 and into the destructor.
TEST(BioAlloc, LastPutRunsTheDestructor) {
    destructor_calls = 0;
    bio b{};
    atomic_set(&b.bi_cnt, 2);
    b.bi_destructor = count_destructor;
    bio_put(&b);
    EXPECT_EQ(destructor_calls, 0);
    bio_put(&b);
    EXPECT_EQ(destructor_calls, 1);
}

TEST(BioAllocDeathTest, PutWithoutAReferenceIsABug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A value-initialised bio has bi_cnt 0, so this put has no reference to drop.
    bio b{};
    EXPECT_DEATH(bio_put(&b), "kernel BUG at host/blkdev\\.cc:[0-9]+!");
}

TEST(BioAlloc, SleepingModesMaySleepAtomicOnesDoNot) {
    // With aborting off, a violation is only counted, so the test survives the one it provokes on
    // purpose. It is switched on again below, before the expectations.
    might_sleep_set_abort(false);
    DEFINE_SPINLOCK(lock);
    long before = might_sleep_violations();
    // Holding the spinlock makes the context atomic: GFP_ATOMIC adds no violation, GFP_NOIO adds
    // one. Samples are taken under the lock and compared after it is released.
    spin_lock(&lock);
    bio* atomic_bio = bio_alloc(GFP_ATOMIC, 1);
    long after_atomic = might_sleep_violations();
    bio* noio_bio = bio_alloc(GFP_NOIO, 1);
    long after_noio = might_sleep_violations();
    spin_unlock(&lock);
    might_sleep_set_abort(true);
    EXPECT_EQ(after_atomic, before);
    EXPECT_EQ(after_noio, before + 1);
    bio_put(atomic_bio);
    bio_put(noio_bio);
}

// An error is passed on unchanged and clears BIO_UPTODATE. Error 0 on a bio whose flag is already
// clear becomes -EIO, so an earlier failure can't end as success; with the flag clear and -ENOMEM
// given, -ENOMEM stays.
TEST(BioEndio, ErrorAndUptodateTable) {
    struct {
        bool uptodate;
        int error;
        int seen;
        bool uptodate_after;
    } cases[] = {
        {true, 0, 0, true},
        {true, -EIO, -EIO, false},
        {true, -ENOSPC, -ENOSPC, false},
        {false, 0, -EIO, false},
        {false, -ENOMEM, -ENOMEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "uptodate " << c.uptodate << " error " << c.error);
        bio* b = bio_alloc(GFP_NOIO, 1);
        // A fresh bio has the flag set, so the rows that start without it must clear it.
        if (!c.uptodate) clear_bit(BIO_UPTODATE, &b->bi_flags);
        end_record r;
        b->bi_private = &r;
        b->bi_end_io = record_end_io;
        bio_endio(b, c.error);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.error, c.seen);
        EXPECT_EQ(bio_flagged(b, BIO_UPTODATE), c.uptodate_after);
        bio_put(b);
    }
    bio* silent = bio_alloc(GFP_NOIO, 0);  // no end function: only the flags change
    bio_endio(silent, -EIO);
    EXPECT_FALSE(bio_flagged(silent, BIO_UPTODATE));
    bio_put(silent);
}

// A device record whose disk's queue carries chosen limits.
struct limited_device {
    // Writes the limits straight into the queue, which never gets a make_request function: these
    // tests only add pages and submit nothing. set is a plain function pointer, so only lambdas
    // without captures fit.
    explicit limited_device(void (*set)(queue_limits*)) {
        q = blk_alloc_queue(GFP_KERNEL);
        set(&q->limits);
        disk.queue = q;
        bdev.bd_disk = &disk;
    }
    ~limited_device() { blk_cleanup_queue(q); }
    request_queue* q;
    gendisk disk{};
    block_device bdev{};
};

// Each row tightens one limit. With max_sectors 8, 4096 bytes fill the bio and 512 more would make
// 9 sectors. With max_segment_size 1024, 2048 is refused even by an empty bio, yet the following
// 1024 is taken: a refusal leaves the bio usable.
TEST(BioAddPage, AnswersZeroAtEachQueueLimit) {
    struct {
        const char* name;
        void (*set)(queue_limits*);
        int vecs;
        std::vector<unsigned> adds;
        std::vector<int> answers;
    } cases[] = {
        {"max_sectors", [](queue_limits* l) { l->max_sectors = 8; }, 4, {4096, 512}, {4096, 0}},
        {"max_segments", [](queue_limits* l) { l->max_segments = 2; }, 4, {512, 512, 512},
         {512, 512, 0}},
        {"max_segment_size", [](queue_limits* l) { l->max_segment_size = 1024; }, 4,
         {2048, 1024}, {0, 1024}},
        {"bi_max_vecs", [](queue_limits*) {}, 1, {512, 512}, {512, 0}},
    };
    page* p = alloc_page(GFP_KERNEL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limited_device dev(c.set);
        bio* b = bio_alloc(GFP_NOIO, c.vecs);
        b->bi_bdev = &dev.bdev;
        unsigned total = 0;
        int added = 0;
        for (std::size_t i = 0; i < c.adds.size(); ++i) {
            int got = bio_add_page(b, p, c.adds[i], 0);
            EXPECT_EQ(got, c.answers[i]) << "add " << i;
            // Only accepted adds are summed, so the checks after the loop show that a refused one
            // changes neither bi_size nor bi_vcnt.
            if (got) total += c.adds[i], added++;
        }
        EXPECT_EQ(b->bi_size, total);
        EXPECT_EQ(b->bi_vcnt, added);
        bio_put(b);
    }
    __free_page(p);
}

TEST(BioAddPage, WithoutDeviceUsesDefaultLimits) {
    page* p = alloc_page(GFP_KERNEL);
    // 64 vectors are more than the 32 used in the end, so the refusals below come from the sector
    // limit and not from bi_max_vecs.
    bio* b = bio_alloc(GFP_NOIO, 64);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(bio_add_page(b, p, 4096, 0), 4096);  // 248 sectors
    EXPECT_EQ(bio_add_page(b, p, 4096, 0), 0);                                   // 256 > 255
    EXPECT_EQ(bio_add_page(b, p, 3584, 0), 3584);                                // 255
    EXPECT_EQ(bio_add_page(b, p, 512, 0), 0);
    EXPECT_EQ(b->bi_vcnt, 32);
    EXPECT_EQ(b->bi_io_vec[31].bv_len, 3584u);
    bio_put(b);
    __free_page(p);
}

TEST(BioQueue, DefaultsOfABioBasedQueue) {
    request_queue* q = blk_alloc_queue(GFP_KERNEL);
    EXPECT_EQ(q->queue_lock, nullptr);
    EXPECT_EQ(atomic_read(&q->refcnt), 1);
    // Set before blk_queue_make_request to show that the call puts the defaults back: 8 becomes
    // 255. A limit of one's own must therefore be set after it.
    q->limits.max_sectors = 8;
    blk_queue_make_request(q, [](request_queue*, bio*) { return 0; });
    EXPECT_EQ(q->queue_lock, &q->__queue_lock) << "a queue without a driver's lock gets its own";
    EXPECT_EQ(q->limits.max_sectors, 255u);
    EXPECT_EQ(q->limits.max_hw_sectors, 255u);
    EXPECT_EQ(q->limits.max_segments, 128);
    EXPECT_EQ(q->limits.max_segment_size, 65536u);
    EXPECT_EQ(queue_logical_block_size(q), 512);
    EXPECT_EQ(queue_physical_block_size(q), 512u);
    blk_queue_physical_block_size(q, 4096);
    EXPECT_EQ(queue_physical_block_size(q), 4096u);
    generic_unplug_device(q);
    generic_unplug_device(q);
    EXPECT_EQ(atomic_read(&q->unplug_calls), 2);
    blk_cleanup_queue(q);
}

// A one-page master bio of 8 sectors at sector 100, with its completion recorded.
struct split_fixture {
    // The single 4096-byte segment covers sectors 100 to 107. rec is a member, so the fixture must
    // live until the master has ended.
    split_fixture() {
        pg = alloc_page(GFP_KERNEL);
        master = bio_alloc(GFP_NOIO, 1);
        master->bi_sector = 100;
        master->bi_rw = WRITE;
        bio_add_page(master, pg, 4096, 0);
        master->bi_private = &rec;
        master->bi_end_io = record_end_io;
    }
    ~split_fixture() {
        bio_put(master);
        __free_page(pg);
    }
    page* pg;
    bio* master;
    end_record rec;
};

TEST(BioSplit, HalvesCoverTheMasterAndShareItsPage) {
    split_fixture f;
    bio_pair* bp = bio_split(f.master, 3);
    ASSERT_NE(bp, nullptr);
    // One reference for each half and one for the caller, so the master can't end before
    // bio_pair_release, even when both halves are done.
    EXPECT_EQ(atomic_read(&bp->cnt), 3);
    EXPECT_EQ(bp->bio1.bi_sector, 100u);
    // 3 sectors are 1536 bytes; the other 5, 2560 bytes, start at sector 103 and at offset 1536 of
    // the same page.
    EXPECT_EQ(bp->bio1.bi_size, 1536u);
    EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_page, f.pg);
    EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_offset, 0u);
    EXPECT_EQ(bp->bio1.bi_io_vec[0].bv_len, 1536u);
    EXPECT_EQ(bp->bio2.bi_sector, 103u);
    EXPECT_EQ(bp->bio2.bi_size, 2560u);
    EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_page, f.pg);
    EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_offset, 1536u);
    EXPECT_EQ(bp->bio2.bi_io_vec[0].bv_len, 2560u);
    EXPECT_EQ(bio_data_dir(&bp->bio2), WRITE);
    bio_endio(&bp->bio1, 0);
    bio_endio(&bp->bio2, 0);
    EXPECT_EQ(f.rec.calls, 0);
    bio_pair_release(bp);
    EXPECT_EQ(f.rec.calls, 1);
    EXPECT_EQ(f.rec.error, 0);
}

// First means first in time, not bio1 before bio2: in the fourth row bio2 ends first, so its -EIO
// is kept although bio1 fails later with -ENOSPC.
TEST(BioSplit, MasterEndsOnceWithTheFirstError) {
    // Events in order: 1 ends bio1, 2 ends bio2, 0 is the caller's release.
    struct {
        int err1, err2;
        std::vector<int> order;
        int expected;
    } cases[] = {
        {0, 0, {0, 1, 2}, 0},
        {-EIO, 0, {1, 2, 0}, -EIO},
        {0, -ENOSPC, {2, 0, 1}, -ENOSPC},
        {-ENOSPC, -EIO, {2, 1, 0}, -EIO},
        {-ENOSPC, -EIO, {1, 0, 2}, -ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.err1 << " " << c.err2 << " first " << c.order[0]);
        split_fixture f;
        bio_pair* bp = bio_split(f.master, 4);
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            // Checked before each of the three events, so the master can end only on the last one,
            // whichever that is.
            EXPECT_EQ(f.rec.calls, 0);
            int ev = c.order[i];
            if (ev == 0) bio_pair_release(bp);
            if (ev == 1) bio_endio(&bp->bio1, c.err1);
            if (ev == 2) bio_endio(&bp->bio2, c.err2);
        }
        EXPECT_EQ(f.rec.calls, 1);
        EXPECT_EQ(f.rec.error, c.expected);
        EXPECT_EQ(bio_flagged(f.master, BIO_UPTODATE), c.expected == 0);
    }
}

TEST(BioSplit, HalvesEndingOnTwoThreadsAtOnce) {
    for (int round = 0; round < 200; ++round) {
        split_fixture f;
        bio_pair* bp = bio_split(f.master, 2);
        // Dropping the caller's reference first leaves the last two to the halves, so the threads
        // race for the drop that ends the master. Either error may win, but there must be one
        // completion.
        bio_pair_release(bp);
        std::thread a([&] { bio_endio(&bp->bio1, -EIO); });
        std::thread b([&] { bio_endio(&bp->bio2, -ENOSPC); });
        a.join();
        b.join();
        ASSERT_EQ(f.rec.calls, 1);
        ASSERT_TRUE(f.rec.error == -EIO || f.rec.error == -ENOSPC) << f.rec.error;
    }
}

// A split the block layer cannot make is the caller's bug: the process ends with the place.
TEST(BioSplitDeathTest, ABrokenConstraintIsABug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char* what;
        int segments;      // of 2048 bytes each
        unsigned idx;
        int first_sectors;
    } cases[] = {
        {"two segments", 2, 0, 4},
        {"advanced past its first segment", 1, 1, 2},
        {"an empty first half", 1, 0, 0},
        {"a negative first half", 1, 0, -1},
        {"a first half of the whole bio", 1, 0, 4},
        {"a first half past the bio", 1, 0, 5},
    };
    page* p = alloc_page(GFP_KERNEL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bio* b = bio_alloc(GFP_NOIO, 2);
        // One segment is 4 sectors, so only 1 to 3 would be a valid first half. The two-segment
        // row splits exactly where the first segment ends and is still refused.
        for (int i = 0; i < c.segments; ++i) bio_add_page(b, p, 2048, unsigned(i) * 2048);
        b->bi_idx = static_cast<unsigned short>(c.idx);
        // The split runs in the death test's child process, so the parent's bio is unchanged and
        // can still be put.
        EXPECT_DEATH(bio_split(b, c.first_sectors), "kernel BUG at host/blkdev\\.cc:[0-9]+!");
        b->bi_idx = 0;
        bio_put(b);
    }
    __free_page(p);
}

}  // namespace
}  // namespace host
