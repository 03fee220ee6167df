// The write path of a hooked disk: which chunks a request touches, one copy per chunk and
// session with the waits of the other requests, the read/write locks with snapshot reads, the
// driver's own I/O threads, two sessions on one disk, a burst of concurrent writes, and writers
// racing sessions that start and stop.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "host/disks/filedisk.h"
#include "host/testing.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

using host::testing::test_bio;

// A request submitted on its own thread, as another process's write would be.
class async_request {
public:
    async_request(block_device* bdev, unsigned long rw, sector_t sector, std::size_t bytes, unsigned seed)
        : b_(std::make_unique<test_bio>(bdev, rw, sector, bytes)) {
        b_->fill(seed);
        t_ = std::thread([this] { err_ = b_->run(); });
    }
    ~async_request() {
        if (t_.joinable()) t_.join();
    }
    int join() {
        t_.join();
        return err_;
    }
    // The request has ended (its thread may still be returning from the wait).
    bool done() const { return b_->completed(); }

private:
    std::unique_ptr<test_bio> b_;
    std::thread t_;
    int err_ = 1;
};

// A session's snapshot device, opened for reading; close() (or the end of the scope) closes it
// and takes the device down.
class open_replica {
public:
    explicit open_replica(cow_session* cs) : id_(blkdev_clone(cs->dev, cs, virt_request)) {
        if (id_ <= 0) return;
        block_device* b = open_by_devnum(MKDEV(CLONE_MAJOR, unsigned(id_)), FMODE_READ);
        if (!IS_ERR(b)) bdev_ = b;
    }
    ~open_replica() { close(); }
    open_replica(const open_replica&) = delete;
    open_replica& operator=(const open_replica&) = delete;
    block_device* bdev() const { return bdev_; }
    void close() {
        if (bdev_) {
            blkdev_put(bdev_, FMODE_READ);
            bdput(bdev_);
            bdev_ = nullptr;
        }
        if (id_ > 0) blkdev_unclone(id_);
        id_ = 0;
    }

private:
    int id_;
    block_device* bdev_ = nullptr;
};

// The lock node of a chunk's snapshot reads now reading the device, or null.
rb_wl* read_node(cow_session* cs, sector_t chunk) {
    spin_irqsave_guard g(&cs->write_list_lock);
    return rb_serach_wl(&cs->write_locks, chunk);
}

// The writes holding a lock node.
sector_t node_writes(cow_session* cs, rb_wl* wl) {
    spin_irqsave_guard g(&cs->write_list_lock);
    return wl->writes;
}

// A partition of 64 chunks at sector 2048 of a ramdisk, with one session on it.
class WriteTest : public DriverTest {
protected:
    static constexpr sector_t kStart = 2048;
    static constexpr sector_t kChunks = 64;
    static constexpr sector_t kSectors = kChunks * kChunkSectors;

    void SetUp() override {
        DriverTest::SetUp();
        disk_ = std::make_unique<ram_partition>(kStart + kSectors + 2048, kStart, kSectors);
        cs_ = build_session(disk_->part(), 1);
        ASSERT_NE(cs_, nullptr);
        klog_clear();
    }
    void TearDown() override {
        fault_reset_all();
        disk_hold(disk_->disk(), 0);
        disk_release_held(disk_->disk());
        destroy_session(cs_);
        disk_.reset();
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        DriverTest::TearDown();
    }
    int write(sector_t sector, std::size_t bytes, unsigned seed) {
        test_bio b(disk_->part(), WRITE, sector, bytes);
        b.fill(seed);
        return b.run();
    }
    std::uint64_t reads() { return disk_bios_seen(disk_->disk(), 0); }
    std::uint64_t writes() { return disk_bios_seen(disk_->disk(), 1); }
    bool onDisk(sector_t sector, std::size_t bytes, unsigned seed) {
        std::vector<unsigned char> got = disk_->bytes(sector << SECTOR_SHIFT, bytes);
        for (std::size_t i = 0; i < bytes; ++i)
            if (got[i] != test_bio::pattern(seed, i)) return false;
        return true;
    }
    std::vector<unsigned char> original(sector_t chunk) { return original_chunk(kStart, kSectors, chunk); }
    // Whether the first page a snapshot read of `chunk` returned is the snapshot's.
    bool readTheSnapshot(test_bio& read, sector_t chunk) {
        std::vector<unsigned char> want = original(chunk);
        for (std::size_t i = 0; i < 4096; ++i)
            if (read.at(i) != want[i]) return false;
        return true;
    }

    std::unique_ptr<ram_partition> disk_;
    cow_session* cs_ = nullptr;
};

TEST_F(WriteTest, WriteCopiesTheChunksItTouches) {
    struct { sector_t sector; std::size_t bytes; std::vector<sector_t> chunks; } cases[] = {
        {120, 4096, {0}},
        {124, 4096, {0, 1}},
        {127, 512, {0}},
        {128, 512, {1}},
        {3 * 128 + 124, kChunkSize + 4096, {3, 4, 5}},
        {200, 0, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sector);
        destroy_session(cs_);
        disk_->refill();
        cs_ = build_session(disk_->part(), 1);
        std::uint64_t r = reads(), w = writes();
        EXPECT_EQ(write(c.sector, c.bytes, 1), 0);
        EXPECT_EQ(preserved_chunks(cs_, kChunks), c.chunks);
        EXPECT_EQ(cs_->pos, c.chunks.size());
        EXPECT_EQ(reads() - r, c.chunks.size()) << "one read per chunk";
        EXPECT_EQ(writes() - w, 1u) << "the write is passed on";
        EXPECT_TRUE(onDisk(c.sector, c.bytes, 1));
        stand_in_io io(agent_);
        EXPECT_EQ(io.drain(cs_), static_cast<int>(c.chunks.size()));
        for (sector_t chunk : c.chunks) EXPECT_EQ(io.slot_bytes(preserved(cs_, chunk)), original(chunk));
    }
}

// Once preserved, a chunk is written without a read and without waiting: with reads held, a
// copy would never finish.
TEST_F(WriteTest, PreservedChunkIsNeitherCopiedNorWaitedFor) {
    ASSERT_EQ(write(10, 4096, 1), 0);
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    disk_hold(disk_->disk(), DISK_HOLD_READS);
    std::uint64_t r = reads();
    async_request again(disk_->part(), WRITE, 64, 8192, 2);
    EXPECT_EQ(again.join(), 0);
    EXPECT_EQ(disk_held_count(disk_->disk()), 0u);
    EXPECT_EQ(reads(), r);
    EXPECT_EQ(cs_->pos, 1u);
    EXPECT_EQ(io.slot_bytes(preserved(cs_, 0)), original(0));
}

// A rewrite of chunks already preserved takes nothing of the session, not even a node for its
// reference: a shortage of memory then cannot fail the session over it. A first write still
// needs the node, and fails the session without one.
TEST_F(WriteTest, RewriteOfPreservedChunksNeedsNoMemory) {
    ASSERT_EQ(write(10, 4096, 1), 0);
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    fault_fail_next(fault_kind::kmalloc, 2);  // a node and its retry
    EXPECT_EQ(write(64, 8192, 2), 0);
    fault_reset_all();
    EXPECT_EQ(is_valid_session(cs_), 1);
    EXPECT_FALSE(klog_contains("Could not allocate session node!"));
    EXPECT_TRUE(onDisk(64, 8192, 2));

    fault_fail_next(fault_kind::kmalloc, 2);
    EXPECT_EQ(write(kChunkSectors, 4096, 3), 0);
    fault_reset_all();
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not allocate session node!\n"));
    EXPECT_EQ(is_valid_session(cs_), 0);
}

// Writers keep rewriting preserved chunks of their own while the tracking start lists the
// session's change tracking: before it each write is recorded through the session's node,
// after it through the listed region, and every write exactly once.
TEST_F(WriteTest, EveryRewriteIsRecordedOnceAcrossTheTrackingStart) {
    constexpr int kWriters = 4, kWrites = 400;
    lock_debug_down(&workLock);
    cs_->mode |= CHANGE_TRACKING;
    ASSERT_EQ(cts_attach_session(cs_), 0);
    up(&workLock);
    const int before = atomic_read(&record_list_lenght);
    for (int c = 0; c < 2 * kWriters; ++c) ASSERT_EQ(write(sector_t(c) * kChunkSectors, 4096, 1), 0);
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 rng(w + 1);
            for (int i = 0; i < kWrites; ++i) {
                const sector_t chunk = sector_t(w + kWriters * int(rng() % 2));
                EXPECT_EQ(write(chunk * kChunkSectors + 8 * (rng() % 16), 4096, unsigned(i)), 0);
                done++;
            }
        });
    EXPECT_TRUE(eventually([&] { return done.load() >= kWriters * kWrites / 4; }));
    lock_debug_down(&workLock);
    cts_start_session(cs_);
    up(&workLock);
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(atomic_read(&record_list_lenght) - before, 2 * kWriters + kWriters * kWrites);

    // Tracking ends as at unload: its mapping of the hook goes before the session's.
    lock_debug_down(&workLock);
    stop_all_cts();
    cs_->cts = nullptr;
    up(&workLock);
    cancel_queued(cs_);
}

// The first write of chunk 5 copies it (its read held on the disk); a second request of the
// chunk waits on real_lock and reaches the disk only after the copy has read it.
class CopyRaceTest : public WriteTest {
protected:
    void secondRequestWaitsForTheCopy(unsigned long rw) {
        const sector_t chunk = 5;
        std::uint64_t r = reads(), w = writes();
        disk_hold(disk_->disk(), DISK_HOLD_READS);
        async_request first(disk_->part(), WRITE, chunk * kChunkSectors, 4096, 1);
        ASSERT_TRUE(disk_wait_held(disk_->disk(), 1, 20000));
        if_chunk* ic = get_and_inc_if(cs_, chunk);
        ASSERT_NE(ic, nullptr);
        async_request second(disk_->part(), rw, chunk * kChunkSectors + 64, 4096, 2);
        EXPECT_TRUE(eventually([&] { return waiters(&ic->real_lock) > 0; }));
        EXPECT_EQ(disk_held_count(disk_->disk()), 1u) << "only the copy's read";
        EXPECT_EQ(writes(), w) << "neither write reached the disk";
        EXPECT_FALSE(second.done());

        disk_hold(disk_->disk(), 0);
        EXPECT_EQ(disk_release_held(disk_->disk()), 1u);
        EXPECT_EQ(first.join(), 0);
        EXPECT_EQ(second.join(), 0);
        put_and_dec_if(cs_, ic);
        EXPECT_EQ(reads() - r, rw == WRITE ? 1u : 2u) << "the chunk was read once for its copy";
        EXPECT_EQ(preserved_chunks(cs_, kChunks), std::vector<sector_t>{chunk});
        EXPECT_EQ(cs_->pos, 1u);
        stand_in_io io(agent_);
        EXPECT_EQ(io.drain(cs_), 1);
        EXPECT_EQ(io.slot_bytes(preserved(cs_, chunk)), original(chunk));
    }
};

TEST_F(CopyRaceTest, SecondWriteWaitsAndTheChunkIsCopiedOnce) { secondRequestWaitsForTheCopy(WRITE); }
TEST_F(CopyRaceTest, ReadOfTheRealDeviceWaitsForTheCopy) { secondRequestWaitsForTheCopy(READ); }

// A snapshot read registered on an unpreserved chunk holds back a write of that chunk until the
// read completes; a read of the real device is not held back and does not hold the node.
TEST_F(WriteTest, WriteWaitsForRegisteredSnapshotRead) {
    const sector_t chunk = 7;
    chunk_list cl{};
    cl.chunk = chunk;
    prep_chunk_list(cs_, &cl, 0);
    rb_wl* wl = cl.rbwl;
    ASSERT_NE(wl, nullptr);
    EXPECT_EQ(wl->reads, 1u);

    test_bio rd(disk_->part(), READ, chunk * kChunkSectors, 4096);
    EXPECT_EQ(rd.run(), 0);
    std::uint64_t w = writes();
    async_request wr(disk_->part(), WRITE, chunk * kChunkSectors + 8, 8192, 3);
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&wl->wait) != 0; }));
    {
        spin_irqsave_guard g(&cs_->write_list_lock);
        EXPECT_EQ(wl->writes, 1u) << "the write holds the node, the real-device read did not";
    }
    EXPECT_NE(preserved(cs_, chunk), nullptr) << "copied before waiting";
    EXPECT_EQ(writes(), w);
    EXPECT_FALSE(wr.done());

    // The snapshot read's completion.
    {
        spin_irqsave_guard g(&cs_->write_list_lock);
        if (--wl->reads == 0) {
            finish_read(wl);
            rb_erase(&wl->node, &cs_->write_locks);
            if (wl->writes)
                rb_instert_wl(&cs_->write_locked, wl);
            else
                put_rbwl(wl);
        }
    }
    EXPECT_EQ(wr.join(), 0);
    EXPECT_EQ(writes(), w + 1);
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked)) << "the last writer freed the node";
    cancel_queued(cs_);
}

// A snapshot read served from the disk holds back every write of its chunk until it has
// completed, whatever became of the chunk meanwhile. Here a first write copies the chunk and
// waits for the read, the copy is written out (the chunk is preserved, no longer in flight), and
// a second write of the chunk arrives while the read is still held on the disk.
TEST_F(WriteTest, WriteOfAChunkPreservedMeanwhileWaitsForASnapshotReadOnTheDisk) {
    const sector_t chunk = 7;
    open_replica snap(cs_);
    block_device* replica = snap.bdev();
    ASSERT_NE(replica, nullptr);
    auto node = [&] { return read_node(cs_, chunk); };

    disk_hold(disk_->disk(), DISK_HOLD_READS);
    test_bio read(replica, READ, chunk * kChunkSectors, 4096);
    read.submit();
    ASSERT_TRUE(disk_wait_held(disk_->disk(), 1, 20000));
    disk_hold(disk_->disk(), 0);  // the snapshot read stays held; later bios are served
    rb_wl* wl = node();
    ASSERT_NE(wl, nullptr) << "the read is registered";

    async_request first(disk_->part(), WRITE, chunk * kChunkSectors + 8, 4096, 1);
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&wl->wait) != 0; }));
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    ASSERT_NE(preserved(cs_, chunk), nullptr);
    EXPECT_EQ(get_and_inc_if(cs_, chunk), nullptr) << "no longer in flight";

    const std::uint64_t w = writes();
    async_request second(disk_->part(), WRITE, chunk * kChunkSectors, 4096, 2);
    EXPECT_TRUE(eventually([&] { return writes() > w || node_writes(cs_, wl) == 2; }));
    EXPECT_EQ(writes(), w) << "the second write reached the disk before the read";

    EXPECT_EQ(disk_release_held(disk_->disk()), 1u);
    EXPECT_EQ(read.wait(), 0);
    EXPECT_TRUE(readTheSnapshot(read, chunk)) << "the snapshot read returned data written after the snapshot";
    EXPECT_EQ(first.join(), 0);
    EXPECT_EQ(second.join(), 0);
    EXPECT_TRUE(onDisk(chunk * kChunkSectors, 4096, 2));
    EXPECT_EQ(node(), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked)) << "the last writer freed the node";

    snap.close();
}

// The lock node that a finished snapshot read leaves behind is the session's spare, and the next
// read registered takes it: taken over, it must hold back a write as a new node does, here a
// write of another chunk than the one the node served first.
TEST_F(WriteTest, WriteWaitsForASnapshotReadOnAReusedLockNode) {
    open_replica snap(cs_);
    block_device* replica = snap.bdev();
    ASSERT_NE(replica, nullptr);
    auto spare = [&] {
        spin_irqsave_guard g(&cs_->write_list_lock);
        return cs_->spare_wl;
    };
    auto node = [&](sector_t chunk) { return read_node(cs_, chunk); };

    test_bio first(replica, READ, 3 * kChunkSectors, 4096);
    ASSERT_EQ(first.run(), 0);
    rb_wl* left = spare();
    ASSERT_NE(left, nullptr) << "the finished read left its node to the session";
    EXPECT_EQ(node(3), nullptr);

    const sector_t chunk = 7;
    disk_hold(disk_->disk(), DISK_HOLD_READS);
    test_bio read(replica, READ, chunk * kChunkSectors, 4096);
    read.submit();
    ASSERT_TRUE(disk_wait_held(disk_->disk(), 1, 20000));
    disk_hold(disk_->disk(), 0);  // the snapshot read stays held; later bios are served
    rb_wl* wl = node(chunk);
    ASSERT_EQ(wl, left) << "the read took the spare";
    EXPECT_EQ(spare(), nullptr);

    const std::uint64_t w = writes();
    async_request wr(disk_->part(), WRITE, chunk * kChunkSectors + 8, 4096, 5);
    EXPECT_TRUE(eventually([&] { return writes() > w || waitqueue_active(&wl->wait) != 0; }));
    EXPECT_EQ(node_writes(cs_, wl), 1u);
    EXPECT_EQ(writes(), w) << "the write reached the disk before the read";
    EXPECT_FALSE(wr.done());

    EXPECT_EQ(disk_release_held(disk_->disk()), 1u);
    EXPECT_EQ(read.wait(), 0);
    EXPECT_TRUE(readTheSnapshot(read, chunk)) << "the snapshot read returned data written after the snapshot";
    EXPECT_EQ(wr.join(), 0);
    EXPECT_TRUE(onDisk(chunk * kChunkSectors + 8, 4096, 5));
    EXPECT_EQ(node(chunk), nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locked)) << "the last writer freed the node";

    snap.close();
}

// A snapshot read held on the disk holds back writes of its own chunk only: a rewrite of a
// preserved chunk of another preparation stripe takes no lock meanwhile (a backup streaming the
// snapshot leaves the writers of the other chunks on the path that shares nothing). The test
// holds that chunk's preparation lock: a write that took it would not end.
TEST_F(WriteTest, ASnapshotReadOfOneChunkLeavesRewritesOfOtherStripesUnlocked) {
    const sector_t read_chunk = 7;
    sector_t other = 0;
    while (other == read_chunk || chunk_work_stripe(other) == chunk_work_stripe(read_chunk)) ++other;
    ASSERT_EQ(write(other * kChunkSectors, 4096, 1), 0);
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    ASSERT_NE(preserved(cs_, other), nullptr);

    open_replica snap(cs_);
    block_device* replica = snap.bdev();
    ASSERT_NE(replica, nullptr);
    disk_hold(disk_->disk(), DISK_HOLD_READS);
    test_bio read(replica, READ, read_chunk * kChunkSectors, 4096);
    read.submit();
    ASSERT_TRUE(disk_wait_held(disk_->disk(), 1, 20000));
    disk_hold(disk_->disk(), 0);

    semaphore* work = chunk_work_lock(cs_, other);
    down(work);
    async_request rewrite(disk_->part(), WRITE, other * kChunkSectors + 16, 4096, 2);
    const bool ended = eventually([&] { return rewrite.done(); });
    up(work);
    EXPECT_TRUE(ended) << "the rewrite waited for a preparation lock";
    EXPECT_EQ(rewrite.join(), 0);
    EXPECT_TRUE(onDisk(other * kChunkSectors + 16, 4096, 2));

    // A write of the read's own chunk still waits for it.
    rb_wl* wl = read_node(cs_, read_chunk);
    ASSERT_NE(wl, nullptr);
    const std::uint64_t w = writes();
    async_request held(disk_->part(), WRITE, read_chunk * kChunkSectors + 8, 4096, 3);
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&wl->wait) != 0; }));
    EXPECT_EQ(writes(), w);
    EXPECT_EQ(disk_release_held(disk_->disk()), 1u);
    EXPECT_EQ(read.wait(), 0);
    EXPECT_TRUE(readTheSnapshot(read, read_chunk));
    EXPECT_EQ(held.join(), 0);
    cancel_queued(cs_);

    snap.close();
}

// Two chunks of one preparation stripe (the partition must be large for that: chunks near each
// other never share one): while a snapshot read of one is held on the disk, a rewrite of the
// other, preserved, goes the locked way, finds no read of its own chunk, and is not held back;
// a first write of the read's chunk still waits for the read, and the read answers the snapshot.
using SharedStripeTest = DriverTest;

TEST_F(SharedStripeTest, ASnapshotReadHoldsBackNoWriteOfAnotherChunkOfItsStripe) {
    sector_t read_chunk = 0, other = 1;
    while (chunk_work_stripe(other) != chunk_work_stripe(read_chunk)) ++other;
    const sector_t sectors = (other + 1) * kChunkSectors;
    ram_partition disk(2048 + sectors + 2048, 2048, sectors);
    cow_session* cs = build_session(disk.part(), 1);
    ASSERT_NE(cs, nullptr);
    auto write = [&](sector_t sector, unsigned seed) {
        test_bio b(disk.part(), WRITE, sector, 4096);
        b.fill(seed);
        return b.run();
    };
    ASSERT_EQ(write(other * kChunkSectors, 1), 0);
    ASSERT_NE(preserved(cs, other), nullptr);

    open_replica snap(cs);
    block_device* replica = snap.bdev();
    ASSERT_NE(replica, nullptr);
    disk_hold(disk.disk(), DISK_HOLD_READS);
    test_bio read(replica, READ, read_chunk * kChunkSectors, 4096);
    read.submit();
    ASSERT_TRUE(disk_wait_held(disk.disk(), 1, 20000));
    disk_hold(disk.disk(), 0);
    ASSERT_EQ(atomic_read(reads_registered_of(cs, other)), 1) << "the read counts in the stripe";

    async_request rewrite(disk.part(), WRITE, other * kChunkSectors + 16, 4096, 2);
    EXPECT_TRUE(eventually([&] { return rewrite.done(); })) << "the rewrite waited for the read";
    async_request first(disk.part(), WRITE, read_chunk * kChunkSectors + 8, 4096, 3);
    rb_wl* wl = read_node(cs, read_chunk);
    ASSERT_NE(wl, nullptr);
    EXPECT_TRUE(eventually([&] { return waitqueue_active(&wl->wait) != 0; }));
    EXPECT_FALSE(first.done());
    EXPECT_EQ(disk_release_held(disk.disk()), 1u);
    EXPECT_EQ(read.wait(), 0);
    const std::vector<unsigned char> want = original_chunk(2048, sectors, read_chunk);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(read.at(i), want[i]) << "byte " << i;
    EXPECT_EQ(rewrite.join(), 0);
    EXPECT_EQ(first.join(), 0);
    EXPECT_EQ(atomic_read(reads_registered_of(cs, other)), 0);

    snap.close();
    cancel_queued(cs);
    destroy_session(cs);
}

// The preparation of snapshot-device pieces.
TEST_F(WriteTest, SnapshotPiecesArePrepared) {
    ASSERT_EQ(write(0, 4096, 1), 0);  // chunk 0 preserved (and still in flight)
    stand_in_io io(agent_);
    EXPECT_EQ(io.drain(cs_), 1);
    auto prep = [&](sector_t chunk, int rw) {
        chunk_list cl{};
        cl.chunk = chunk;
        prep_chunk_list(cs_, &cl, rw);
        return cl;
    };
    chunk_list a = prep(9, 0), b = prep(9, 0);
    EXPECT_NE(a.rbwl, nullptr);
    EXPECT_EQ(b.rbwl, a.rbwl) << "one node per chunk";
    EXPECT_EQ(a.rbwl->reads, 2u);
    chunk_list p = prep(0, 0);
    EXPECT_NE(p.cc, nullptr);
    EXPECT_EQ(p.rbwl, nullptr) << "a preserved chunk is read from the COW file";
    chunk_list w = prep(11, 1);
    ASSERT_NE(w.ic, nullptr);
    EXPECT_EQ(w.new_ic, 1);
    EXPECT_EQ(w.ic->created, 2);
    EXPECT_EQ(w.rbwl, nullptr);

    invalidate_session(cs_, ERR_FILE_IO);
    chunk_list e = prep(0, 0);
    EXPECT_EQ(e.cc, nullptr) << "a failed session's copies are not trusted";
    ASSERT_NE(e.rbwl, nullptr);
    EXPECT_EQ(e.rbwl->n, 0u);

    up(&w.ic->real_lock);
    up(&w.ic->virt_lock);
    put_and_dec_if(cs_, w.ic);
    for (rb_wl* wl : {a.rbwl, e.rbwl}) {
        rb_erase(&wl->node, &cs_->write_locks);
        put_rbwl(wl);
    }
    EXPECT_TRUE(RB_EMPTY_ROOT(&cs_->write_locks));
}

TEST_F(WriteTest, IoThreadWritesAreNotCopied) {
    std::uint64_t r = reads();
    int err = 1;
    std::thread io_thread([&] {
        ASSERT_EQ(add_cow_thread(), 0);
        err = write(2 * kChunkSectors, 4096, 4);
        remove_cow_thread();
    });
    io_thread.join();
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(onDisk(2 * kChunkSectors, 4096, 4));
    EXPECT_EQ(reads(), r);
    EXPECT_EQ(cs_->pos, 0u);
    EXPECT_TRUE(preserved_chunks(cs_, kChunks).empty());
    EXPECT_EQ(write(3 * kChunkSectors, 4096, 4), 0);
    EXPECT_EQ(cs_->pos, 1u) << "other tasks' writes are copied";
    cancel_queued(cs_);
}

TEST_F(WriteTest, TwoSessionsReadTheDiskOnce) {
    cow_session* other = build_session(disk_->part(), 2);
    EXPECT_EQ(atomic_read(&cs_->smrf->mapped), 2);
    long pages = nr_pages_allocated();
    std::uint64_t r = reads();
    ASSERT_EQ(write(4 * kChunkSectors + 100, 4096, 5), 0);
    EXPECT_EQ(reads() - r, 1u);
    stand_in_io io1(agent_), io2(agent_);
    EXPECT_EQ(io1.drain(cs_), 1);
    EXPECT_EQ(io2.drain(other), 1);
    EXPECT_EQ(io1.slot_bytes(preserved(cs_, 4)), original(4));
    EXPECT_EQ(io2.slot_bytes(preserved(other, 4)), original(4));
    EXPECT_EQ(nr_pages_allocated(), pages) << "copies and the shared tree are freed";
    destroy_session(other);
}

// A chunk that one session preserved is still a first write for a session started since: the
// rewrite is copied for the new session (as the first write left the chunk) and only for it.
TEST_F(WriteTest, RewriteOfAChunkOneSessionPreservedIsCopiedForASessionStartedSince) {
    ASSERT_EQ(write(4 * kChunkSectors, 4096, 1), 0);
    stand_in_io io1(agent_), io2(agent_);
    EXPECT_EQ(io1.drain(cs_), 1);
    cow_session* other = build_session(disk_->part(), 2);
    ASSERT_NE(other, nullptr);
    std::vector<unsigned char> want = original(4);
    for (std::size_t i = 0; i < 4096; ++i) want[i] = test_bio::pattern(1, i);

    ASSERT_EQ(write(4 * kChunkSectors + 16, 4096, 2), 0);
    EXPECT_EQ(cs_->pos, 1u) << "copied once for the first session";
    EXPECT_EQ(io2.drain(other), 1);
    ASSERT_NE(preserved(other, 4), nullptr) << "the new session did not preserve the chunk";
    EXPECT_EQ(io2.slot_bytes(preserved(other, 4)), want);
    EXPECT_EQ(io1.slot_bytes(preserved(cs_, 4)), original(4));
    destroy_session(other);
}

TEST_F(WriteTest, FailedPreparationReleasesEverything) {
    // A write over chunks 0 and 1: the entry of chunk 1 cannot be allocated (both attempts).
    fault_fail_nth(fault_kind::cache_alloc, 2, 2);
    std::uint64_t r = reads();
    EXPECT_EQ(write(124, 4096, 6), 0);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: could not create affected chunks list for sector " +
        std::to_string(kStart + 124) + " + 4096."));
    EXPECT_EQ(error_text(cs_), ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(onDisk(124, 4096, 6)) << "the write still reaches the disk";
    EXPECT_EQ(reads(), r) << "nothing copied";
    for (sector_t c : {0, 1}) EXPECT_EQ(get_and_inc_if(cs_, c), nullptr);
    EXPECT_EQ(atomic_read(&cs_->fc_count), 0);
}

TEST_F(WriteTest, DiskWithoutSavedFunctionFailsTheBio) {
    ram_partition bare(4096, 2048, 1024);
    make_request_fn* orig = bare.disk()->queue->make_request_fn;
    bare.disk()->queue->make_request_fn = cow_request;
    test_bio b(bare.part(), WRITE, 0, 4096);
    EXPECT_EQ(b.run(), -EIO);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not find MRF.\n"));
    bare.disk()->queue->make_request_fn = orig;
}

// A filedisk (bios end on its completion threads) with a partition of 48 chunks and 40 sectors;
// writers overwrite it at random while a stand-in I/O thread keeps draining the queue.
class BurstTest : public DriverTest {
protected:
    static constexpr sector_t kStart = 2048;
    static constexpr sector_t kSectors = 48 * kChunkSectors + 40;
    static constexpr sector_t kChunks = 49;
};

TEST_F(BurstTest, CowFileHoldsEachChunkAsBeforeTheFirstWrite) {
    host::testing::temp_image image((kStart + kSectors) << SECTOR_SHIFT);
    {
        std::vector<unsigned char> data(kSectors << SECTOR_SHIFT);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = disk_pattern((kStart << SECTOR_SHIFT) + i);
        image.write(static_cast<off_t>(kStart << SECTOR_SHIFT), data.data(), data.size());
        unsigned char mbr[512] = {};
        mbr_part p{static_cast<std::uint32_t>(kStart), static_cast<std::uint32_t>(kSectors), 0x83};
        mbr_build(mbr, &p, 1);
        image.write(0, mbr, sizeof mbr);
    }
    gendisk* disk = filedisk_create(image.path(), 16, 4);
    ASSERT_NE(disk, nullptr);
    block_device* part = bdget(MKDEV(disk->major, disk->first_minor + 1));
    ASSERT_EQ(blkdev_get(part, FMODE_READ | FMODE_WRITE), 0);
    cow_session* cs = build_session(part, 1);

    std::mutex touched_lock;
    std::set<sector_t> touched;
    std::atomic<bool> writing{true};
    stand_in_io io(agent_);
    std::thread drainer = process_spawn(agent_, [&] {
        while (writing.load()) {
            io.drain(cs);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (unsigned w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 rng(1234 + w);
            for (int i = 0; i < 40; ++i) {
                sector_t len = 1 + rng() % 160;
                sector_t at = rng() % (kSectors - len + 1);
                test_bio b(part, WRITE, at, len << SECTOR_SHIFT);
                b.fill(w * 100 + i);
                EXPECT_EQ(b.run(), 0);
                std::lock_guard<std::mutex> g(touched_lock);
                for (sector_t c = at / kChunkSectors; c <= (at + len - 1) / kChunkSectors; ++c) touched.insert(c);
            }
        });
    }
    for (std::thread& t : writers) t.join();
    writing = false;
    drainer.join();
    io.drain(cs);

    EXPECT_EQ(error_text(cs), "");
    std::vector<sector_t> expect(touched.begin(), touched.end());
    EXPECT_EQ(preserved_chunks(cs, kChunks), expect);
    EXPECT_EQ(cs->pos, expect.size()) << "each chunk copied once";
    for (sector_t c : expect)
        EXPECT_EQ(io.slot_bytes(preserved(cs, c)), original_chunk(kStart, kSectors, c)) << "chunk " << c;
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);

    destroy_session(cs);
    blkdev_put(part, FMODE_READ | FMODE_WRITE);
    bdput(part);
    filedisk_destroy(disk);
}

// Writers, each over chunks of its own, keep rewriting the first page of their chunks while
// sessions are started and stopped beside them (two at a time, overlapping): no write fails, and
// each session holds every chunk written during its life exactly once, as the chunk was at its
// start. A chunk is written by one thread only, so "at its start" is a version between the last
// write that ended before the session was registered and the last one begun by the time it was.
class WriteChurnTest : public DriverTest {
protected:
    static constexpr sector_t kStart = 2048;
    static constexpr int kChunks = 64;
    static constexpr sector_t kSectors = kChunks * kChunkSectors;
    static constexpr int kWriters = 8;
    static constexpr int kRounds = 16;
    static constexpr std::size_t kWrite = 4096;

    void SetUp() override {
        DriverTest::SetUp();
        for (int c = 0; c < kChunks; ++c) original_[c] = original_chunk(kStart, kSectors, sector_t(c));
    }
    // Whether `held` is chunk c as its v-th write left it (v 0: the partition's original): the
    // write's page first, the rest of the chunk as it always was.
    bool is_version(const std::vector<unsigned char>& held, int c, unsigned v) const {
        const std::vector<unsigned char>& orig = original_[c];
        if (held.size() != orig.size() || !std::equal(held.begin() + kWrite, held.end(), orig.begin() + kWrite))
            return false;
        for (std::size_t i = 0; i < kWrite; ++i)
            if (held[i] != (v == 0 ? orig[i] : test_bio::pattern(v, i))) return false;
        return true;
    }
    std::array<unsigned, kChunks> load(const std::array<std::atomic<unsigned>, kChunks>& a) {
        std::array<unsigned, kChunks> out;
        for (int c = 0; c < kChunks; ++c) out[c] = a[c].load();
        return out;
    }

    struct live_session {
        cow_session* cs;
        std::unique_ptr<stand_in_io> io;
        std::array<unsigned, kChunks> ended_before, begun_by;
    };

    std::array<std::vector<unsigned char>, kChunks> original_;
    std::array<std::atomic<unsigned>, kChunks> begun_{}, ended_{};
    std::atomic<long> writes_{0};
};

TEST_F(WriteChurnTest, WritersOfTheirOwnChunksWhileSessionsStartAndStop) {
    ram_partition disk(kStart + kSectors + 2048, kStart, kSectors);
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 rng(77 + w);
            std::vector<unsigned> next(kChunks, 1);
            while (writing.load()) {
                int c = w + kWriters * int(rng() % (kChunks / kWriters));
                unsigned v = next[c]++;
                begun_[c].store(v);
                test_bio b(disk.part(), WRITE, sector_t(c) * kChunkSectors, kWrite);
                b.fill(v);
                EXPECT_EQ(b.run(), 0) << "chunk " << c << " version " << v;
                ended_[c].store(v);
                writes_++;
            }
        });
    }
    auto retire = [&](live_session& s) {
        const std::array<unsigned, kChunks> ended_by_stop = load(ended_);
        unregister_session(s.cs);
        ASSERT_TRUE(eventually([&] { return get_users(s.cs) == 0; }));
        s.io->drain(s.cs);
        EXPECT_EQ(error_text(s.cs), "");
        u64 preserved_count = 0;
        for (int c = 0; c < kChunks; ++c) {
            cow_chunk* cc = preserved(s.cs, sector_t(c));
            if (ended_by_stop[c] > s.begun_by[c]) {
                EXPECT_NE(cc, nullptr) << "chunk " << c << " was written during the session";
            }
            if (!cc) continue;
            ++preserved_count;
            const std::vector<unsigned char> held = s.io->slot_bytes(cc);
            bool found = false;
            for (unsigned v = s.ended_before[c]; v <= s.begun_by[c] && !found; ++v)
                found = is_version(held, c, v);
            EXPECT_TRUE(found) << "chunk " << c << " is none of versions " << s.ended_before[c]
                               << " to " << s.begun_by[c];
        }
        EXPECT_EQ(s.cs->pos, preserved_count) << "each chunk copied once";
        unset_mrf(s.cs->smrf);
        cancel_queued(s.cs);
        EXPECT_EQ(atomic_read(&s.cs->fc_count), 0);
        free_session_record(s.cs);
    };

    std::deque<live_session> live;
    for (int round = 0; round < kRounds; ++round) {
        live_session s;
        s.ended_before = load(ended_);
        s.cs = build_session(disk.part(), 1 + round % 8);
        ASSERT_NE(s.cs, nullptr);
        s.begun_by = load(begun_);
        s.io = std::make_unique<stand_in_io>(agent_);
        live.push_back(std::move(s));
        const long seen = writes_.load();
        EXPECT_TRUE(eventually([&] { return writes_.load() >= seen + 64; }));
        if (live.size() == 2) {
            retire(live.front());
            live.pop_front();
        }
    }
    writing = false;
    for (std::thread& t : writers) t.join();
    while (!live.empty()) {
        retire(live.front());
        live.pop_front();
    }
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

}  // namespace
}  // namespace vsm::test
