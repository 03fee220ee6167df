// The chunk copy: reading a chunk into marked pages and queueing it, the partition end, the page
// retry, failed device reads, the merge of a snapshot write, and the page tree.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backupdriver/cow_write.h"
#include "host/testing.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

using host::testing::test_bio;

// A partition of 8 whole chunks and 40 sectors, ending where the disk ends, with one session.
class CopyTest : public DriverTest {
protected:
    static constexpr sector_t kStart = 2048;
    static constexpr sector_t kSectors = 8 * kChunkSectors + 40;

    void SetUp() override {
        DriverTest::SetUp();
        disk_ = std::make_unique<ram_partition>(kStart + kSectors, kStart, kSectors);
        cs_ = build_session(disk_->part(), 1);
        ASSERT_NE(cs_, nullptr);
        saved_ = get_mrf_fn(disk_->part());
        ASSERT_NE(saved_, nullptr);
        limits_ = queue()->limits;
        pages_ = nr_pages_allocated();
        bios_ = bios_allocated();
        dirty_ = global_page_state(NR_FILE_DIRTY);
        klog_clear();
    }
    void TearDown() override {
        fault_reset_all();
        clock_set_speed(1);
        queue()->limits = limits_;
        destroy_session(cs_);
        disk_.reset();
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        DriverTest::TearDown();
    }
    request_queue* queue() { return disk_->disk()->queue; }
    // An in-flight record as the write path creates it: both semaphores held, one reference.
    if_chunk* creator(sector_t chunk) {
        if_chunk* ic = alloc_if_chunk(chunk);
        ic->created = 1;
        add_and_inc_if(cs_, ic);
        return ic;
    }
    // What the caller does after the copy: publish, let the others through, drop its reference.
    void finish(if_chunk* ic, cow_chunk* cc) {
        if (cc) {
            spin_irqsave_guard g(&cs_->chunk_lock);
            add_cow_chunk(&cs_->chunk_table, cc);
        }
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs_, ic);
    }
    cow_chunk* copy(if_chunk* ic, rb_root* rb = nullptr, bio* merge = nullptr, unsigned* copied = nullptr) {
        return copy_chunk(cs_, ic, disk_->whole(), saved_, rb, merge, copied);
    }
    io_thread* slot0() { return cs_->thread_info->io_threads[0]; }
    // Nothing of a failed copy is left: no queued chunk, file copy, page, bio or preserved record.
    void expectNothingLeft(if_chunk* ic) {
        EXPECT_TRUE(list_empty(&ic->fc_list_head));
        EXPECT_EQ(ic->cc, nullptr);
        // Only the creator's reference (the watchdog's scan may hold one for a moment).
        EXPECT_TRUE(eventually([&] { return atomic_read(&ic->count) == 1; }));
        EXPECT_TRUE(list_empty(&slot0()->io_list));
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(nr_pages_allocated(), pages_);
        EXPECT_EQ(bios_allocated(), bios_);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty_);
    }

    std::unique_ptr<ram_partition> disk_;
    cow_session* cs_ = nullptr;
    make_request_fn* saved_ = nullptr;
    queue_limits limits_{};
    long pages_ = 0, bios_ = 0, dirty_ = 0;
};

// With the default queue the chunk fills one bio of 16 pages; with 32-sector bios it takes four
// file copies. Either way one device read per bio, marked pages until the I/O thread has
// written them, and the chunk's old contents at its slot.
TEST_F(CopyTest, ChunkIsReadQueuedAndWrittenToItsSlot) {
    struct { unsigned max_sectors; int bios; } cases[] = {{255, 1}, {32, 4}};
    sector_t chunk = 3;
    for (auto& c : cases) {
        SCOPED_TRACE(c.max_sectors);
        blk_queue_max_sectors(queue(), c.max_sectors);
        std::uint64_t reads = disk_bios_seen(disk_->disk(), 0);
        if_chunk* ic = creator(chunk);
        cow_chunk* cc = copy(ic);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(ic->cc, cc);
        EXPECT_EQ(cc->old_chunk, chunk);
        EXPECT_EQ(cc->thread, 0) << "no I/O thread started: slot 0";
        EXPECT_EQ(atomic_read(&ic->count), 2) << "the creator's and the I/O thread's";
        EXPECT_EQ(atomic_read(&slot0()->pending_io), 1);
        EXPECT_EQ(disk_bios_seen(disk_->disk(), 0) - reads, static_cast<std::uint64_t>(c.bios));
        EXPECT_EQ(atomic_read(&total_cow_pages), 16);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY) - dirty_, 48);
        int fcs = 0;
        file_copy* fc;
        list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
            EXPECT_EQ(fc->disk_start, static_cast<loff_t>(chunk * kChunkSize + fcs * (kChunkSize / c.bios)));
            page* p = fc->bio->bi_io_vec[0].bv_page;
            EXPECT_EQ(page_private(p), reinterpret_cast<unsigned long>(p));
            fcs++;
        }
        EXPECT_EQ(fcs, c.bios);
        finish(ic, cc);

        stand_in_io io(agent_);
        EXPECT_EQ(io.drain(cs_), 1);
        EXPECT_EQ(io.slot_bytes(cc), original_chunk(kStart, kSectors, chunk));
        EXPECT_EQ(get_and_inc_if(cs_, chunk), nullptr) << "the record left with its last reference";
        EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty_);
        EXPECT_EQ(nr_pages_allocated(), pages_);
        chunk++;
    }
    EXPECT_EQ(cs_->pos, 2u);
}

// The partition ends 40 sectors into chunk 8, where the disk ends too: only those 40 sectors
// are read (a read past them would fail, and run past the ramdisk's memory), yet the whole
// chunk goes to the COW file. Chunk 9 lies wholly beyond and is preserved without a read.
TEST_F(CopyTest, PartitionEndIsNotReadPast) {
    struct { sector_t chunk; std::uint64_t sectors_read; } cases[] = {{8, 40}, {9, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::uint64_t before = disk_sectors_seen(disk_->disk(), 0);
        if_chunk* ic = creator(c.chunk);
        cow_chunk* cc = copy(ic);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(disk_sectors_seen(disk_->disk(), 0) - before, c.sectors_read);
        file_copy* fc = list_first_entry(&ic->fc_list_head, file_copy, fc_list);
        EXPECT_EQ(fc->bio->bi_size, kChunkSize);
        EXPECT_EQ(fc->bio->bi_vcnt, 16);
        finish(ic, cc);
        stand_in_io io(agent_);
        EXPECT_EQ(io.drain(cs_), 1);
        EXPECT_EQ(io.slot_bytes(cc), original_chunk(kStart, kSectors, c.chunk))
            << "the part beyond the end is zero";
    }
    EXPECT_EQ(error_text(cs_), "");
}

TEST_F(CopyTest, PageRetryGoesOnUntilTheThousandAndFirstFailure) {
    clock_set_speed(1000);
    // 1000 failed attempts (each asks twice: with and without emergency reserves), then success.
    long attempts = fault_attempts(fault_kind::page);
    fault_fail_next(fault_kind::page, 2 * 1000);
    if_chunk* ic = creator(0);
    cow_chunk* cc = copy(ic);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(fault_attempts(fault_kind::page) - attempts, 2 * 1000 + 16);
    EXPECT_FALSE(klog_contains("failed to allocate page"));
    finish(ic, cc);
    cancel_queued(cs_);

    // 32-sector bios: the 10th page is the second of the third file copy. Its 1001st failure
    // ends the copy, and the file copies, pages and record already made go with it.
    blk_queue_max_sectors(queue(), 32);
    attempts = fault_attempts(fault_kind::page);
    fault_fail_nth(fault_kind::page, 10, 2 * 1001);
    ic = creator(1);
    EXPECT_EQ(copy(ic), nullptr);
    EXPECT_EQ(fault_attempts(fault_kind::page) - attempts, 9 + 2 * 1001);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: failed to allocate page after 1000 tries.  currently have 9 pages allocated.\n"));
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not copy chunk 1.\n"));
    EXPECT_EQ(error_text(cs_), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(preserved(cs_, 1), nullptr);
    expectNothingLeft(ic);
    finish(ic, nullptr);
}

// A chunk whose device read failed is never preserved: with four bios, the first read fails
// and the three good ones are released with it.
TEST_F(CopyTest, FailedDeviceReadIsNotPreserved) {
    blk_queue_max_sectors(queue(), 32);
    disk_fail(disk_->disk(), 0, 1);
    if_chunk* ic = creator(2);
    EXPECT_EQ(copy(ic), nullptr);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not read chunk 2 from the device.\n"));
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not copy chunk 2.\n"));
    EXPECT_EQ(error_text(cs_), ERR_COPY_CHUNK);
    EXPECT_EQ(atomic_read(&slot0()->pending_io), 0);
    expectNothingLeft(ic);
    finish(ic, nullptr);
}

TEST_F(CopyTest, NoDeviceOrQueueFailsTheCopy) {
    gendisk queueless{};
    block_device no_queue{};
    no_queue.bd_disk = &queueless;
    struct { block_device* bdev; const char* text; } cases[] = {
        {nullptr, "<3>vsm: ERROR: Can not copy chunk without block device!\n"},
        {&no_queue, "<3>vsm: ERROR: Can not copy chunk without request queue!\n"},
    };
    for (auto& c : cases) {
        if_chunk* ic = creator(4);
        EXPECT_EQ(copy_chunk(cs_, ic, c.bdev, saved_, nullptr, nullptr, nullptr), nullptr);
        EXPECT_TRUE(klog_contains(c.text)) << c.text;
        EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not copy chunk 4.\n"));
        expectNothingLeft(ic);
        finish(ic, nullptr);
    }
    EXPECT_EQ(error_text(cs_), ERR_COPY_CHUNK);
}

// A snapshot write merged into the copy replaces the matching bytes; afterwards the in-memory
// pages serve reads, and a bio elsewhere overlaps nothing.
TEST_F(CopyTest, MergedWriteAndOverlapCopies) {
    sector_t chunk = 5;
    u64 at = chunk * kChunkSize + 16 * SECTOR_SIZE;  // partition-relative byte
    test_bio merge(disk_->part(), WRITE, at >> SECTOR_SHIFT, 4096);
    merge.fill(9);
    unsigned copied = 0;
    if_chunk* ic = creator(chunk);
    cow_chunk* cc = copy(ic, nullptr, merge.get(), &copied);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(copied, 4096u);

    test_bio out(disk_->part(), READ, (at - 512) >> SECTOR_SHIFT, 8192);
    EXPECT_EQ(io_on_if_chunk(cs_, ic, cc, out.get(), 0), 8192u);
    std::vector<unsigned char> expect = original_chunk(kStart, kSectors, chunk);
    for (std::size_t i = 0; i < 4096; ++i) expect[16 * SECTOR_SIZE + i] = test_bio::pattern(9, i);
    for (std::size_t i = 0; i < 8192; ++i)
        ASSERT_EQ(out.at(i), expect[15 * SECTOR_SIZE + i]) << "byte " << i;
    test_bio elsewhere(disk_->part(), READ, (chunk + 1) * kChunkSectors, 4096);
    EXPECT_EQ(io_on_if_chunk(cs_, ic, cc, elsewhere.get(), 0), 0u);
    finish(ic, cc);

    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    EXPECT_EQ(io.slot_bytes(cc), expect);
}

// A copy cut at the partition end caches only the pages it read whole from the device: the
// half page before the end and the zeroed rest of the chunk never reach the page tree, from
// which a session of the next partition would take them for its own data.
TEST_F(CopyTest, PageTreeHoldsOnlyPagesReadWholeFromTheDevice) {
    constexpr sector_t start = 2048, sectors = kChunkSectors + 36, after = 256;
    ram_partition short_part(start + sectors + after, start, sectors);
    unsigned char* data = ramdisk_data(short_part.disk());
    for (u64 i = (start + sectors) << SECTOR_SHIFT; i < (start + sectors + after) << SECTOR_SHIFT; ++i)
        data[i] = disk_pattern(i);  // the disk goes on past the partition
    cow_session* cs = build_session(short_part.part(), 2);
    ASSERT_NE(cs, nullptr);
    if_chunk* ic = alloc_if_chunk(1);
    ic->created = 1;
    add_and_inc_if(cs, ic);
    rb_root rb = RB_ROOT;
    cow_chunk* cc = copy_chunk(cs, ic, short_part.whole(), get_mrf_fn(short_part.part()), &rb,
                               nullptr, nullptr);
    ASSERT_NE(cc, nullptr);

    std::vector<sector_t> keys, not_read;
    for (rb_node* n = rb_first(&rb); n; n = rb_next(n)) {
        struct rb_cache* rc = rb_entry(n, struct rb_cache, node);
        keys.push_back(rc->n);
        if (std::memcmp(page_address(rc->p), data + (rc->n << SECTOR_SHIFT), PAGE_SIZE) != 0)
            not_read.push_back(rc->n);
    }
    const sector_t first = start + kChunkSectors;
    EXPECT_EQ(keys, (std::vector<sector_t>{first, first + 8, first + 16, first + 24}));
    EXPECT_TRUE(not_read.empty()) << "cached pages that are not the device's, from sector "
                                  << (not_read.empty() ? 0 : not_read[0]);
    rb_free_node_and_page(&rb);

    {
        spin_irqsave_guard g(&cs->chunk_lock);
        add_cow_chunk(&cs->chunk_table, cc);
    }
    up(&ic->real_lock);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs), 1);
    EXPECT_EQ(io.slot_bytes(cc), original_chunk(start, sectors, 1)) << "zero past the end";
    destroy_session(cs);
}

// A page tree filled from one bio serves a bio of the same sectors without the device; with one
// of its 16 pages missing it serves nothing and the bio is left for the device read.
TEST_F(CopyTest, PageTreeServesWholeBiosOnly) {
    test_bio src(disk_->whole(), READ, 4096, kChunkSize);
    src.fill(3);
    rb_root rb = RB_ROOT;
    EXPECT_EQ(read_from_page_cache(&rb, src.get()), 0) << "empty tree";
    EXPECT_EQ(read_from_page_cache(nullptr, src.get()), 0);
    cache_pages(&rb, src.get());
    cache_pages(&rb, src.get());  // pages already there are not cached twice
    EXPECT_EQ(nr_pages_allocated() - pages_, 16 + 16) << "the bio's and the tree's";
    EXPECT_NE(rb_search(&rb, 4096 + 8 * 15), nullptr);
    EXPECT_EQ(rb_search(&rb, 4096 + 8 * 16), nullptr);

    test_bio dst(disk_->whole(), READ, 4096, kChunkSize);
    EXPECT_EQ(read_from_page_cache(&rb, dst.get()), 1);
    EXPECT_EQ(dst.wait(), 0) << "served and ended";
    EXPECT_TRUE(dst.holds(3));

    rb_node* n = rb.rb_node;
    struct rb_cache* rc = rb_entry(n, struct rb_cache, node);
    rb_erase(n, &rb);
    __free_page(rc->p);
    put_rb_cache(rc);
    test_bio partial(disk_->whole(), READ, 4096, kChunkSize);
    EXPECT_EQ(read_from_page_cache(&rb, partial.get()), 0);
    EXPECT_FALSE(partial.completed());
    rb_free_node_and_page(&rb);
    EXPECT_TRUE(RB_EMPTY_ROOT(&rb));
    EXPECT_EQ(nr_pages_allocated() - pages_, 3 * 16) << "only the three bios' pages remain";
}

}  // namespace
}  // namespace vsm::test
