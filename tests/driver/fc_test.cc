// File copies, the I/O-thread queues with their thread assignment, and the I/O-thread registry.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow_records.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "host/testing.h"
#include "tests/common/watched_thread.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

// A session as creation leaves it, with a given number of I/O threads started.
class FcTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        cs_ = new_session_record();
        ASSERT_NE(cs_, nullptr);
    }
    void TearDown() override {
        freeChunks();
        free_session_record(cs_);
        fault_reset_all();
        DriverTest::TearDown();
    }
    void freeChunks() {
        for (if_chunk* ic : ics_) free_if_chunk(ic);
        for (cow_chunk* cc : ccs_) free_cow_chunk(cc);
        ics_.clear();
        ccs_.clear();
    }
    // Fresh slots, as a new session has them.
    void resetSlots() {
        freeChunks();
        free_io_threads(cs_->thread_info->io_threads);
        ASSERT_EQ(new_io_threads(cs_->thread_info->io_threads), 1);
        startThreads(0);
    }
    void startThreads(int n) { atomic_set(&cs_->thread_info->io_threads_started, n); }
    io_thread* slot(int n) { return cs_->thread_info->io_threads[n]; }
    // A chunk copy of `chunk` submitted to the queues.
    cow_chunk* submitChunk(sector_t chunk) {
        cow_chunk* cc = alloc_cow_chunk();
        cc->old_chunk = chunk;
        cc->new_chunk = 777;  // whatever the chunk table left there is replaced
        ccs_.push_back(cc);
        if_chunk* ic = alloc_if_chunk(chunk);
        ic->cc = cc;
        ics_.push_back(ic);
        submit_ic_file_io(ic, cs_);
        return cc;
    }
    if_chunk* submitAnon(cow_chunk* cc) {
        if_chunk* ic = alloc_anon_if_chunk(cc);
        ics_.push_back(ic);
        submit_ic_file_io(ic, cs_);
        return ic;
    }
    // The old_chunk values queued on a slot, oldest first.
    std::vector<sector_t> queued(int n) {
        std::vector<sector_t> out;
        if_chunk* ic;
        list_for_each_entry(ic, &slot(n)->io_list, submit_list) out.push_back(ic->cc->old_chunk);
        return out;
    }

    cow_session* cs_ = nullptr;
    std::vector<cow_chunk*> ccs_;
    std::vector<if_chunk*> ics_;
};

TEST_F(FcTest, ChunksSpreadOverTheThreadsStartedAtFirstSubmission) {
    struct Case {
        int started;
        std::vector<sector_t> chunks;
        std::vector<int> threads;
        std::vector<sector_t> slots;
    } cases[] = {
        // Before any thread has started everything waits on slot 0, in order.
        {0, {9, 4}, {0, 0}, {0, 1}},
        {3, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 0, 1, 2}, {0, 0, 0, 1, 1, 1}},
        {64, {63, 64, 127}, {63, 0, 63}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        resetSlots();
        startThreads(c.started);
        for (std::size_t i = 0; i < c.chunks.size(); i++) {
            cow_chunk* cc = submitChunk(c.chunks[i]);
            SCOPED_TRACE("started " + std::to_string(c.started) + ", chunk " +
                         std::to_string(c.chunks[i]));
            EXPECT_EQ(cc->thread, c.threads[i]);
            EXPECT_EQ(cc->new_chunk, c.slots[i]);
        }
        for (int t = 0; t < MAX_IO_THREADS; t++) {
            std::vector<sector_t> expect;
            for (std::size_t i = 0; i < c.chunks.size(); i++)
                if (c.threads[i] == t) expect.push_back(c.chunks[i]);
            EXPECT_EQ(queued(t), expect) << "slot " << t;
            EXPECT_EQ(atomic_read(&slot(t)->pending_io), int(expect.size()));
            EXPECT_EQ(atomic_read(&slot(t)->pending_anon_io), 0);
            EXPECT_EQ(slot(t)->thread_pos, sector_t(expect.size()));
        }
    }
}

TEST_F(FcTest, AChunkKeepsItsThreadAndSlotAndAnonTransfersCountApart) {
    startThreads(1);
    cow_chunk* cc = submitChunk(5);
    ASSERT_EQ(cc->thread, 0);
    ASSERT_EQ(cc->new_chunk, 0u);
    startThreads(3);
    // A snapshot-device transfer of the preserved chunk goes to its thread, at its slot.
    submitAnon(cc);
    EXPECT_EQ(cc->thread, 0);
    EXPECT_EQ(cc->new_chunk, 0u);
    EXPECT_EQ(slot(0)->thread_pos, 1u);
    EXPECT_EQ(atomic_read(&slot(0)->pending_io), 1);
    EXPECT_EQ(atomic_read(&slot(0)->pending_anon_io), 1);
    EXPECT_EQ(queued(0), (std::vector<sector_t>{5, 5}));
    EXPECT_TRUE(list_empty(&slot(2)->io_list));
    // A new chunk 5 now would go to thread 2.
    EXPECT_EQ(submitChunk(5)->thread, 2);
}

// A submission wakes the slot's thread only once the thread has work to do: a chunk copy that
// takes its backlog past half its share, or any snapshot transfer. The waiter here waits for less
// (any copy at all), so that a wake-up it gets earlier would end its wait: it is still asleep
// with forty copies queued, and woken by the forty-first. The clock stands still, so that the
// waits' timeout plays no part.
TEST_F(FcTest, SubmissionWakesTheSlotsThreadOnceItHasABatch) {
    startThreads(2);  // a share of 80 each: slot 1 waits for more than 40 copies
    io_thread* t = slot(1);
    clock_freeze();
    std::atomic<long> left{-1};
    auto wait_for = [&](atomic_t* pending) {
        return std::make_unique<testutil::watched_thread>(
            [&, pending] { left = wait_event_timeout(t->io_wait, atomic_read(pending) > 0, 60 * HZ); });
    };
    auto waiter = wait_for(&t->pending_io);
    ASSERT_TRUE(eventually([&] { return waiter->asleep_or_done(); }));
    for (sector_t c = 1; c < 81; c += 2) submitChunk(c);  // odd chunks go to slot 1
    ASSERT_EQ(atomic_read(&t->pending_io), 40);
    EXPECT_TRUE(waiter->asleep_or_done() && !waiter->done()) << "woken before its backlog was a batch";
    submitChunk(81);
    ASSERT_TRUE(eventually([&] { return waiter->done(); }));
    EXPECT_GT(left.load(), 1);

    left = -1;
    waiter = wait_for(&t->pending_anon_io);
    ASSERT_TRUE(eventually([&] { return waiter->asleep_or_done(); }));
    submitAnon(ccs_.back());
    ASSERT_TRUE(eventually([&] { return waiter->done(); }));
    EXPECT_GT(left.load(), 1);
    waiter.reset();
    clock_set_speed(1);
}

TEST_F(FcTest, FileStartKeepsTheOffsetInTheChunkAtTheChunksSlot) {
    const sector_t start_sect = 2048;
    cow_chunk* cc = alloc_cow_chunk();
    ccs_.push_back(cc);
    cc->old_chunk = 7;
    cc->new_chunk = 2;
    bio* b = bio_alloc(GFP_NOIO, 1);
    // A chunk copy's bio addresses the whole disk: 4096 bytes into chunk 7 of the partition.
    b->bi_sector = start_sect + 7 * 128 + 8;
    file_copy fc;
    init_fc(&fc, cc, b, 65536, start_sect, 9, fc_copy_end_io, 1);
    EXPECT_EQ(fc.disk_start, 7 * 65536 + 4096);
    EXPECT_EQ(fc.bio, b);
    EXPECT_EQ(fc.cc, cc);
    EXPECT_EQ(fc.rw, 1u);
    EXPECT_EQ(fc.end_io, fc_copy_end_io);
    EXPECT_FALSE(completion_done(&fc.event));
    calc_fc_file_start(&fc, 65536);
    EXPECT_EQ(fc.file_start, 2 * 65536 + 4096);
    // Chunk numbers beyond 32 bits stay exact.
    cc->old_chunk = 1ull << 33;
    cc->new_chunk = 1ull << 32;
    b->bi_sector = (1ull << 40) + 3;  // snapshot-device bio: no partition offset
    init_fc(&fc, cc, b, 65536, 0, 9, virt_fc_end_io, 0);
    calc_fc_file_start(&fc, 65536);
    EXPECT_EQ(fc.file_start, (loff_t(1) << 48) + 3 * 512);
    bio_put(b);
}

TEST_F(FcTest, AddPageFillsTheBioUntilItIsFull) {
    bio* b = bio_alloc(GFP_NOIO, 16);
    cow_chunk cc{};
    file_copy fc;
    init_fc(&fc, &cc, b, 65536, 0, 9, nullptr, 1);
    std::vector<page*> pages;
    for (int i = 0; i < 16; i++) {
        pages.push_back(alloc_page(GFP_NOIO));
        EXPECT_EQ(fc_add_page(&fc, pages.back()), 4096);
        EXPECT_EQ(fc.size, sector_t(4096 * (i + 1)));
    }
    page* extra = alloc_page(GFP_NOIO);
    EXPECT_EQ(fc_add_page(&fc, extra), 0);
    EXPECT_EQ(fc.size, 65536u);
    EXPECT_EQ(b->bi_io_vec[3].bv_page, pages[3]);
    EXPECT_EQ(b->bi_io_vec[3].bv_offset, 0u);
    fc_endio(&fc, 0);  // no end function: nothing happens
    EXPECT_EQ(fc.bio, b);
    __free_page(extra);
    for (page* p : pages) __free_page(p);
    bio_put(b);
}

TEST_F(FcTest, CopyEndFreesPagesAndUndoesTheirAccounting) {
    long bios = bios_allocated();
    long pages = nr_pages_allocated();
    long dirty = global_page_state(NR_FILE_DIRTY);
    bio* b = bio_alloc(GFP_NOIO, 3);
    cow_chunk cc{};
    file_copy fc;
    init_fc(&fc, &cc, b, 65536, 0, 9, fc_copy_end_io, 1);
    for (int i = 0; i < 3; i++) {
        page* p = alloc_page(GFP_NOIO);
        if (i != 1) {  // marked as the chunk copy marks its pages
            set_page_private(p, reinterpret_cast<unsigned long>(p));
            for (int k = 0; k < 3; k++) inc_zone_page_state(p, NR_FILE_DIRTY);
        }
        atomic_inc(&total_cow_pages);
        ASSERT_EQ(fc_add_page(&fc, p), 4096);
    }
    EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty + 6);
    fc_endio(&fc, -5);
    EXPECT_EQ(fc.bio, nullptr);
    EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty);
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    EXPECT_EQ(nr_pages_allocated(), pages);
    EXPECT_EQ(bios_allocated(), bios);

    // A bio without pages is only released; ending again finds no bio.
    init_fc(&fc, &cc, bio_alloc(GFP_NOIO, 1), 65536, 0, 9, fc_copy_end_io, 1);
    fc_copy_end_io(&fc, 0);
    fc_copy_end_io(&fc, 0);
    EXPECT_EQ(bios_allocated(), bios);
    EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty);
}

struct end_record {
    int calls = 0;
    int error = 1;
};

void record_bio_end(bio* b, int error) {
    auto* r = static_cast<end_record*>(b->bi_private);
    r->calls++;
    r->error = error;
}

TEST_F(FcTest, SnapshotTransferEndCompletesTheCallersBio) {
    for (int err : {0, -5}) {
        bio* b = bio_alloc(GFP_NOIO, 1);
        end_record rec;
        b->bi_private = &rec;
        b->bi_end_io = record_bio_end;
        cow_chunk cc{};
        file_copy fc;
        init_fc(&fc, &cc, b, 65536, 0, 9, virt_fc_end_io, 0);
        fc_endio(&fc, err);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.error, err);
        bio_put(b);
    }
}

TEST_F(FcTest, FileCopiesAreCountedAndComeFromACacheThatHoldsThem) {
    // Every cache holds a whole host record (the records are larger here than on the target).
    EXPECT_GE(kmem_cache_size(fc_cache), sizeof(file_copy));
    EXPECT_GE(kmem_cache_size(record_cache), sizeof(change_record));
    EXPECT_GE(kmem_cache_size(cl_cache), sizeof(chunk_list));
    EXPECT_GE(kmem_cache_size(rb_cache), sizeof(struct rb_cache));
    EXPECT_GE(kmem_cache_size(saved_cache), sizeof(saved_info));

    file_copy* a = alloc_file_copy(cs_);
    ASSERT_NE(a, nullptr);
    std::memset(static_cast<void*>(a), 0xab, sizeof(file_copy));  // the whole record is ours
    EXPECT_EQ(atomic_read(&cs_->fc_count), 1);
    fault_fail_next(fault_kind::cache_alloc, 1);  // the retry succeeds
    file_copy* b = alloc_file_copy(cs_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(atomic_read(&cs_->fc_count), 2);
    fault_fail_next(fault_kind::cache_alloc, 2);
    EXPECT_EQ(alloc_file_copy(cs_), nullptr);
    EXPECT_EQ(atomic_read(&cs_->fc_count), 2);
    put_file_copy(a, cs_);
    put_file_copy(b, cs_);
    EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
    EXPECT_EQ(kmem_cache_live_objects(fc_cache), 0);
}

TEST_F(FcTest, SlotAllocationFailureFreesTheSlotsMade) {
    io_thread* slots[MAX_IO_THREADS];
    fault_fail_nth(fault_kind::kmalloc, 5);
    EXPECT_EQ(new_io_threads(slots), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Failed to alloc 4th iothread\n"));
    for (io_thread* t : slots) EXPECT_EQ(t, nullptr);
    // The slots made are fresh.
    ASSERT_EQ(new_io_threads(slots), 1);
    for (io_thread* t : slots) {
        EXPECT_TRUE(list_empty(&t->io_list));
        EXPECT_EQ(atomic_read(&t->started), 0);
        EXPECT_EQ(atomic_read(&t->pending_io) + atomic_read(&t->pending_anon_io), 0);
        EXPECT_EQ(t->thread_pos, 0u);
    }
    free_io_threads(slots);
}

long registered(int pid) {
    long n = 0;
    cow_pid_tracker* t;
    read_irqsave_guard g(&cow_thread_lock);
    list_for_each_entry(t, &cow_pids_list, list) n += t->pid == pid;
    return n;
}

TEST_F(FcTest, RegistryKnowsEachThreadOnce) {
    const int me = current->pid;
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(registered(me), 1);
    EXPECT_EQ(is_cow_thread(), 1);
    // Ids are per thread: another thread of the agent is not registered.
    int other = -1;
    std::thread([&] {
        other = is_cow_thread();
        EXPECT_EQ(add_cow_thread(), 0);
    }).join();
    EXPECT_EQ(other, 0);
    remove_cow_thread();
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_EQ(registered(me), 0);
    EXPECT_EQ(list_empty(&cow_pids_list), false) << "the other thread stays registered";

    // Without memory nothing is registered.
    fault_fail_next(fault_kind::kmalloc, 1);
    EXPECT_EQ(add_cow_thread(), 1);
    EXPECT_EQ(is_cow_thread(), 0);

    // Every registration of the caller goes, whatever put it there.
    for (int i = 0; i < 2; i++) {
        auto* t = static_cast<cow_pid_tracker*>(kmalloc(sizeof(cow_pid_tracker), GFP_KERNEL));
        t->pid = me;
        write_irqsave_guard g(&cow_thread_lock);
        list_add_tail(&t->list, &cow_pids_list);
    }
    remove_cow_thread();
    EXPECT_EQ(registered(me), 0);
    // Clean up the other thread's entry.
    cow_pid_tracker *t, *n;
    list_for_each_entry_safe(t, n, &cow_pids_list, list) {
        list_del(&t->list);
        kfree(t);
    }
}

void queue_chunk_without_thread() {
    cow_session* cs = new_session_record();
    cow_chunk cc{};
    cc.thread = -1;
    if_chunk ic{};
    ic.cc = &cc;
    add_fc_io(&ic, cs);
}

TEST(FcDeathTest, QueueingAChunkWithoutThreadIsABug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(queue_chunk_without_thread(), "kernel BUG");
}

}  // namespace
}  // namespace vsm::test
