// The change-record queue: what a recorded write says, the two fetch commands with their wait,
// their refusals and failures, and the queue under concurrent writers, fetchers and unload.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/testing.h"
#include "tests/common/watched_thread.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

// One fetch as the agent sees it.
struct fetch_result {
    long result = 0;
    int err = 0;
    int tracking = -1;
    int inqueue = -1;
    std::vector<change_record_usr_v2> recs;  // the entries filled (version 1 widened)
};

// Listed tracking sessions on fake disks (hook records that were never mapped), freed by the
// module's unload, and an agent with the control device open.
class RecordsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_GE(openControl(), 0);
        disk_.major = 8;
        disk_.first_minor = 16;
        bdev_.bd_disk = &disk_;
        part1_ = track(MKDEV(8, 17), 8, 16, 2048, 8192);
    }

    // A started tracking session for a region of the fake disk (major, first_minor).
    ct_session* track(dev_t dev, int major, int first_minor, sector_t start, sector_t len) {
        cow_session* cs = new_session_record();
        cs->dev = dev;
        cs->major = major;
        cs->first_minor = first_minor;
        cs->part.start_sect = start;
        cs->part.nr_sects = len;
        ct_session* cts = alloc_cts_session();
        populate_cts_cs(cs, cts);
        free_session_record(cs);
        gendisk d{};
        d.major = major;
        d.first_minor = first_minor;
        block_device bd{};
        bd.bd_disk = &d;
        cts->smrf = get_smrf(&bd);
        lock_debug_down(&workLock);
        start_cts(cts);
        up(&workLock);
        return cts;
    }

    // A write of `bytes` at `sector` of `bdev` handed to the recorder.
    void write(ct_session* cts, sector_t sector, unsigned bytes, int virt = 0,
               block_device* bdev = nullptr) {
        bio b{};
        b.bi_bdev = bdev ? bdev : &bdev_;
        b.bi_sector = sector;
        b.bi_size = bytes;
        b.bi_rw = WRITE;
        record_change(cts, &b, virt);
    }

    // A fetch through the control device; version 1 or 2. cru 0 maps a fitting array.
    fetch_result fetch(int size, int version = 2, uaddr_t cru = 0) {
        std::size_t rec = version == 1 ? sizeof(change_record_usr) : sizeof(change_record_usr_v2);
        uaddr_t req = userBuffer(sizeof(change_recrod_request));
        uaddr_t mapped = !cru && size > 0 ? userBuffer(std::size_t(size) * rec) : 0;
        if (mapped) cru = mapped;
        auto* r = userPtr<change_recrod_request>(req);
        r->size = size;
        r->tracking = -1;
        r->inqueue = -1;
        r->cru = cru;
        fetch_result out;
        out.result = ioctl(version == 1 ? IOCTL_GET_CHANGED_RECORDS : IOCTL_GET_CHANGED_RECORDS_V2,
                           req, &out.err);
        out.tracking = r->tracking;
        out.inqueue = r->inqueue;
        for (long i = 0; i < out.result; ++i) {
            if (version == 1) {
                auto* u = static_cast<change_record_usr*>(user_ptr(agent_, cru + i * rec, rec));
                out.recs.push_back({u->major, u->minor, u->start_sector, u->num_sectors});
            } else {
                out.recs.push_back(*static_cast<change_record_usr_v2*>(
                    user_ptr(agent_, cru + i * rec, rec)));
            }
        }
        user_unmap(agent_, req);
        if (mapped) user_unmap(agent_, mapped);
        return out;
    }
    // A fetch that does not wait (UnblockChangeRecords first).
    fetch_result fetchNow(int size, int version = 2) {
        EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
        return fetch(size, version);
    }

    // Fetchers asleep on the record wait queue.
    static int sleepingFetchers() {
        spin_irqsave_guard g(&record_list_wait_queue.lock);
        int n = 0;
        list_head* p;
        list_for_each(p, &record_list_wait_queue.task_list) n++;
        return n;
    }

    gendisk disk_{};
    block_device bdev_{};
    ct_session* part1_ = nullptr;
};

TEST_F(RecordsTest, RecordsCountFromTheTrackedDeviceAndRoundSectorsUp) {
    gendisk replica{};
    replica.major = VSM_CLONE_MAJOR;
    replica.first_minor = 3;
    block_device replica_bdev{};
    replica_bdev.bd_disk = &replica;
    struct { sector_t sector; unsigned bytes; int virt; change_record_usr_v2 want; } cases[] = {
        {2056, 4096, 0, {8, 17, 8, 8}},    // absolute sector on the disk, partition numbers
        {2048, 1000, 0, {8, 17, 0, 2}},
        {2050, 513, 0, {8, 17, 2, 2}},
        {2100, 512, 0, {8, 17, 52, 1}},
        {2040, 8192, 0, {8, 17, 0, 8}},     // only the sectors inside the partition
        {10236, 4096, 0, {8, 17, 8188, 4}},
        {16, 4096, 1, {121, 3, 16, 8}},    // a write to the replica vsm3, replica's numbers
    };
    for (auto& c : cases) write(part1_, c.sector, c.bytes, c.virt, c.virt ? &replica_bdev : nullptr);
    write(part1_, 10240, 4096);  // wholly past the partition: nothing
    write(part1_, 0, 1024);
    fetch_result f = fetchNow(std::size(cases) + 1);
    ASSERT_EQ(f.result, long(std::size(cases)));
    EXPECT_EQ(f.tracking, 1);
    EXPECT_EQ(f.inqueue, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.recs[i].major, cases[i].want.major);
        EXPECT_EQ(f.recs[i].minor, cases[i].want.minor);
        EXPECT_EQ(f.recs[i].start_sector, cases[i].want.start_sector);
        EXPECT_EQ(f.recs[i].num_sectors, cases[i].want.num_sectors);
    }
}

TEST_F(RecordsTest, VersionOneCutsDeviceNumbersToSixteenBits) {
    ct_session* wide = track(MKDEV(259, 0x12345), 259, 0x12340, 0, sector_t(1) << 40);
    gendisk replica{};
    replica.major = 0x10079;
    replica.first_minor = 0x2abcd;
    block_device replica_bdev{};
    replica_bdev.bd_disk = &replica;
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        write(wide, 0x123456789ull, 4096);
        write(wide, 7, 512, 1, &replica_bdev);
        fetch_result f = fetch(2, version);
        ASSERT_EQ(f.result, 2);
        bool cut = version == 1;
        EXPECT_EQ(f.recs[0].major, 259u);
        EXPECT_EQ(f.recs[0].minor, cut ? 0x2345u : 0x12345u);
        EXPECT_EQ(f.recs[0].start_sector, 0x123456789ull) << "sectors are never cut";
        EXPECT_EQ(f.recs[1].major, cut ? 0x0079u : 0x10079u);
        EXPECT_EQ(f.recs[1].minor, cut ? 0xabcdu : 0x2abcdu);
        EXPECT_EQ(f.recs[1].num_sectors, 1u);
    }
}

TEST_F(RecordsTest, FetchTakesTheOldestAndReportsWhatIsLeft) {
    for (int i = 0; i < 5; ++i) write(part1_, 2048 + i, 512);
    fetch_result f = fetch(2);
    ASSERT_EQ(f.result, 2);
    EXPECT_EQ(f.recs[0].start_sector, 0u);
    EXPECT_EQ(f.recs[1].start_sector, 1u);
    EXPECT_EQ(f.inqueue, 3);
    EXPECT_EQ(f.tracking, 1);
    // The whole array is written: entries past the records taken read as zeros, whatever the
    // array held before.
    const std::size_t rec = sizeof(change_record_usr_v2);
    uaddr_t cru = userBuffer(10 * rec);
    std::memset(user_ptr(agent_, cru, 10 * rec), 0xa5, 10 * rec);
    EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
    fetch_result rest = fetch(10, 2, cru);
    ASSERT_EQ(rest.result, 3);
    EXPECT_EQ(rest.recs[0].start_sector, 2u);
    EXPECT_EQ(rest.recs[2].start_sector, 4u);
    EXPECT_EQ(rest.inqueue, 0);
    const auto* tail = static_cast<const unsigned char*>(user_ptr(agent_, cru + 3 * rec, 7 * rec));
    EXPECT_EQ(std::count(tail, tail + 7 * rec, 0), static_cast<long>(7 * rec));
    user_unmap(agent_, cru);
}

// Records are kept in blocks: fetches of every size, starting and ending inside blocks or on
// their edges, with writes arriving between them, take each record once and in order; nothing
// stays allocated once the queue has been drained and the module unloaded.
TEST_F(RecordsTest, FetchesAcrossRecordBlocksKeepTheOrder) {
    constexpr int kBlock = RECORDS_PER_BLOCK;
    for (int size : {1, 7, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 1000}) {
        SCOPED_TRACE(size);
        int written = 0, seen = 0;
        auto write_some = [&](int n) {
            for (int i = 0; i < n; ++i, ++written) write(part1_, 2048 + written, 512);
        };
        write_some(2 * kBlock + kBlock / 2);
        while (seen < written) {
            fetch_result f = fetchNow(size);
            ASSERT_GT(f.result, 0);
            ASSERT_LE(f.result, size);
            EXPECT_EQ(f.tracking, 1);
            for (auto& r : f.recs) ASSERT_EQ(r.start_sector, u64(seen++));
            EXPECT_EQ(f.inqueue, written - seen);
            if (written < 3 * kBlock + 30) write_some(kBlock / 3 + 7);  // into the last block
        }
        EXPECT_EQ(atomic_read(&record_list_lenght), 0);
        // Drained, the last block stays linked for the next writes: the one block allocated.
        EXPECT_LE(kmem_cache_live_objects(record_cache), 1);
        write(part1_, 2048, 512);
        ASSERT_EQ(fetchNow(1).result, 1);
    }
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    EXPECT_EQ(kmem_cache_live_objects(record_cache), 0);
}

// A write that needs a new block when none can be allocated is the one not recorded: the
// records before it stay queued, and the fetch that takes them says tracking was incomplete.
// Dropping queued blocks at the last close marks every region with a record in any of them.
TEST_F(RecordsTest, WriteThatFindsNoRoomForABlockMissesAndFlushesReachEveryBlock) {
    ct_session* part2 = track(MKDEV(8, 18), 8, 16, 10240, 8192);
    for (int i = 0; i < RECORDS_PER_BLOCK; ++i) write(part1_, 2048 + i, 512);
    fault_fail_next(fault_kind::cache_alloc, 2);  // the allocation and its one retry
    write(part1_, 4000, 512);
    fault_reset_all();
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: CTS has been disabled 8.16[2048+8192]\n"));
    fetch_result f = fetchNow(2 * RECORDS_PER_BLOCK);
    ASSERT_EQ(f.result, RECORDS_PER_BLOCK);
    EXPECT_EQ(f.recs.back().start_sector, u64(RECORDS_PER_BLOCK - 1));
    EXPECT_EQ(f.tracking, 0);

    // part1_'s records fill a block and start the next, part2's sit in the middle of that one.
    lock_debug_down(&workLock);
    cts_clear_error(part1_);
    up(&workLock);
    for (int i = 0; i < RECORDS_PER_BLOCK + RECORDS_PER_BLOCK / 2; ++i) write(part1_, 2048 + i, 512);
    for (int i = 0; i < 10; ++i) write(part2, 10240 + i, 512);
    closeControl();
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(atomic_read(&part1_->missed_write), 1);
    EXPECT_EQ(atomic_read(&part2->missed_write), 1);
    EXPECT_EQ(kmem_cache_live_objects(record_cache), 0);
}

// A fetch for 10 with 3 queued sleeps until it is released: by the seventh further write, by
// UnblockChangeRecords or by a signal; the last two return what is queued.
TEST_F(RecordsTest, BlockingFetchIsReleasedByRecordsUnblockOrSignal) {
    enum release { seven_writes, unblock, signal };
    for (release how : {seven_writes, unblock, signal}) {
        SCOPED_TRACE(how);
        for (int i = 0; i < 3; ++i) write(part1_, 2048 + i, 512);
        fetch_result f;
        watched_thread t(
            [&] {
                f = fetch(10);
                flush_signals(current);
            },
            agent_);
        EXPECT_TRUE(eventually([] { return sleepingFetchers() == 1; }));
        if (how == seven_writes) {
            for (int i = 3; i < 9; ++i) write(part1_, 2048 + i, 512);
            // Asleep again, the fetcher has seen the records the writes woke it for.
            EXPECT_TRUE(eventually([&] { return t.asleep_or_done(); }));
            EXPECT_FALSE(t.done()) << "nine records are not enough";
            write(part1_, 2048 + 9, 512);
        } else if (how == unblock) {
            EXPECT_FALSE(t.done());
            EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
        } else {
            EXPECT_FALSE(t.done());
            send_sig(SIGUSR1, t.task(), 0);
        }
        t.join();
        ASSERT_EQ(f.result, how == seven_writes ? 10 : 3);
        EXPECT_EQ(f.inqueue, 0);
        EXPECT_EQ(f.recs.back().start_sector, how == seven_writes ? 9u : 2u);
    }
}

TEST_F(RecordsTest, UnblockReleasesEveryWaiterAndOtherwiseTheNextFetch) {
    // Released before anyone waits: the next fetch does not wait, the one after does.
    EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
    fetch_result at_once = fetch(10);
    EXPECT_EQ(at_once.result, 0);
    EXPECT_EQ(at_once.tracking, 1);

    std::vector<fetch_result> got(3);
    std::atomic<int> done{0};
    std::vector<std::thread> fetchers;
    for (auto& g : got)
        fetchers.push_back(process_spawn(agent_, [&] {
            g = fetch(5);
            done++;
        }));
    EXPECT_TRUE(eventually([] { return sleepingFetchers() == 3; }));
    write(part1_, 2048, 512);
    EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
    EXPECT_TRUE(eventually([&] { return done == 3; })) << "a fetcher was left waiting";
    while (done < 3) handle_ioctlUnblockChangeRecords(0);
    for (auto& t : fetchers) t.join();
    long total = 0;
    for (auto& g : got) total += g.result;
    EXPECT_EQ(total, 1) << "one release frees all three; the one record goes to one of them";
}

TEST_F(RecordsTest, RefusedFetchesTakeNothing) {
    for (int i = 0; i < 4; ++i) write(part1_, 2048 + i, 512);
    const char* cru_msg = "<3>vsm: ERROR: Could not allocate cru.\n";
    int too_many_v2 = int((std::size_t(4) << 20) / sizeof(change_record_usr_v2)) + 1;
    struct { int size; int version; } cases[] = {
        {0, 2}, {-1, 2}, {INT_MIN, 1}, {INT_MAX, 1}, {INT_MAX, 2}, {too_many_v2, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        klog_clear();
        fetch_result f = fetch(c.size, c.version, userBuffer(4096));
        EXPECT_EQ(f.result, -1);
        EXPECT_EQ(f.err, 1);
        EXPECT_EQ(f.inqueue, -1) << "the request is not written back";
        EXPECT_TRUE(klog_contains(cru_msg));
        EXPECT_EQ(atomic_read(&record_list_lenght), 4);
    }

    // No memory for the array.
    klog_clear();
    uaddr_t req = userBuffer(sizeof(change_recrod_request_v2));
    *userPtr<change_recrod_request_v2>(req) = {2, -1, -1, userBuffer(4096)};
    fault_fail_next(fault_kind::kmalloc, 1);
    EXPECT_EQ(handle_ioctlGetChangedRecordsV2(req), -1);
    fault_reset_all();
    EXPECT_TRUE(klog_contains(cru_msg));

    // A request that cannot be read.
    klog_clear();
    uaddr_t gone = userBuffer(4096);
    user_unmap(agent_, gone);
    int err = 0;
    EXPECT_EQ(ioctl(IOCTL_GET_CHANGED_RECORDS, gone, &err), -1);
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not copy request from user space."));
    EXPECT_EQ(atomic_read(&record_list_lenght), 4);
    EXPECT_EQ(fetchNow(10).result, 4);
}

TEST_F(RecordsTest, ArrayThatCannotBeWrittenLosesItsRecordsAndDisablesTracking) {
    for (int i = 0; i < 3; ++i) write(part1_, 2048 + i, 512);
    uaddr_t gone = userBuffer(4096);
    user_unmap(agent_, gone);
    fetch_result f = fetch(3, 2, gone);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.err, 1);
    EXPECT_EQ(f.inqueue, 0) << "the request itself was written back";
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n"));
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: CTS has been disabled 8.16[2048+8192]\n"));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "the records are lost";

    fetch_result next = fetchNow(3);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.tracking, 0);
    write(part1_, 2048, 512);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "a disabled region records nothing";
}

TEST_F(RecordsTest, RecordThatCannotBeAllocatedDisablesItsRegion) {
    ct_session* part2 = track(MKDEV(8, 18), 8, 16, 10240, 8192);
    fault_fail_next(fault_kind::cache_alloc, 2);  // the allocation and its one retry
    write(part1_, 2048, 512);
    fault_reset_all();
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: CTS has been disabled 8.16[2048+8192]\n"));
    EXPECT_EQ(atomic_read(&part1_->missed_write), 1);
    write(part1_, 2049, 512);
    write(part2, 10240, 512);
    fetch_result f = fetchNow(10);
    ASSERT_EQ(f.result, 1) << "only the healthy region's write";
    EXPECT_EQ(f.recs[0].minor, 18u);
    EXPECT_EQ(f.tracking, 0);
}

// The agent's view while writers record on many threads: every record exactly once, each
// writer's records in its order.
TEST_F(RecordsTest, ConcurrentWritersAndAFetcherLoseAndDuplicateNothing) {
    constexpr int kWriters = 8, kEach = 2000, kBatch = 64;
    // A region wide enough for every writer's sectors.
    ct_session* wide = track(MKDEV(8, 19), 8, 16, 2048, sector_t(kWriters) << 20);
    std::vector<std::pair<u64, u64>> got;  // (writer, index)
    std::atomic<bool> drained{false};
    std::thread fetcher = process_spawn(agent_, [&] {
        while (got.size() < std::size_t(kWriters) * kEach) {
            fetch_result f = fetch(kBatch);
            if (f.result < 0) {
                ADD_FAILURE() << "fetch failed";
                break;
            }
            EXPECT_EQ(f.tracking, 1);
            for (auto& r : f.recs) got.emplace_back(r.start_sector >> 20, r.start_sector & 0xfffff);
        }
        drained = true;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) write(wide, 2048 + (sector_t(w) << 20) + i, 512);
        });
    for (auto& t : writers) t.join();
    // The last batch may be short: release the fetcher until it has everything.
    EXPECT_TRUE(eventually([&] {
        handle_ioctlUnblockChangeRecords(0);
        return drained.load();
    }));
    fetcher.join();
    ASSERT_EQ(got.size(), std::size_t(kWriters) * kEach);
    std::vector<u64> next(kWriters, 0);
    for (auto& [w, i] : got) {
        ASSERT_LT(w, u64(kWriters));
        ASSERT_EQ(i, next[w]) << "writer " << w;
        next[w]++;
    }
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Records queued when unload frees their tracking sessions no longer lead to them: a fetch in
// between reads no freed session and reports the records as untracked.
TEST_F(RecordsTest, RecordsOutliveTheirTrackingSessionsSafely) {
    write(part1_, 2048, 4096);
    write(part1_, 2056, 4096);
    lock_debug_down(&workLock);
    stop_all_cts();
    up(&workLock);
    EXPECT_TRUE(list_empty(&ct_list_head));
    fetch_result f = fetchNow(10);
    ASSERT_EQ(f.result, 2);
    EXPECT_EQ(f.tracking, 0);
    EXPECT_EQ(f.recs[1].start_sector, 8u);
}

// Records of two regions side by side, one region's detached (as the release of a session that
// never started does): only a fetch that takes a detached record reports tracking incomplete.
TEST_F(RecordsTest, DetachedRecordsAmongOthersCountAsUntracked) {
    ct_session* part2 = track(MKDEV(8, 18), 8, 16, 10240, 8192);
    write(part1_, 2048, 512);
    write(part2, 10240, 512);
    write(part1_, 2049, 512);
    detach_change_records(part2);
    fetch_result first = fetchNow(1);
    ASSERT_EQ(first.result, 1);
    EXPECT_EQ(first.tracking, 1);
    fetch_result rest = fetchNow(10);
    ASSERT_EQ(rest.result, 2);
    EXPECT_EQ(rest.recs[0].minor, 18u);
    EXPECT_EQ(rest.tracking, 0);
    write(part1_, 2050, 512);  // into the same block, after the detached record
    EXPECT_EQ(fetchNow(10).tracking, 1);
}

// Writers that look up their tracking session and record (as the hook does) while regions are
// listed one after another: a lookup never meets an entry half linked, and once a region is
// listed the writers' records for it arrive.
TEST_F(RecordsTest, LookupsRacingNewlyListedRegionsSeeWholeEntries) {
    constexpr int kRegions = 24;
    constexpr sector_t kFirst = 20480, kLen = 64;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (sector_t s = w; !stop; s += 7) {
                bio b{};
                b.bi_bdev = &bdev_;
                b.bi_sector = kFirst + s % (kRegions * kLen);
                b.bi_size = 512;
                b.bi_rw = WRITE;
                ct_list_read_lock();
                record_change(get_cts_session_bio(&b), &b, 0);
                ct_list_read_unlock();
            }
        });
    for (int r = 0; r < kRegions; ++r) track(MKDEV(8, 40 + r), 8, 16, kFirst + r * kLen, kLen);
    std::vector<bool> seen(kRegions);
    // One fetch: the writers may queue records faster than fetches take them.
    auto fetch_some = [&] {
        fetch_result f = fetchNow(4096);
        for (auto& r : f.recs) {
            EXPECT_GE(r.minor, 40u);
            EXPECT_LT(r.minor, u64(40 + kRegions));
            EXPECT_LT(r.start_sector, kLen);
            if (r.minor >= 40 && r.minor < u64(40 + kRegions)) seen[r.minor - 40] = true;
        }
        return f.result;
    };
    EXPECT_TRUE(eventually([&] {
        fetch_some();
        return std::count(seen.begin(), seen.end(), true) == kRegions;
    }));
    stop = true;
    for (auto& t : writers) t.join();
    while (fetch_some() > 0) {
    }
}

// Writers that look up their tracking session and record (as the hook does), and a fetcher,
// all racing the unload command: nobody touches a freed session, nothing is left behind.
TEST_F(RecordsTest, WritersAndFetchersRacingUnloadTouchNoFreedSession) {
    track(MKDEV(8, 18), 8, 16, 10240, 8192);
    std::atomic<bool> stop{false}, fetcher_done{false};
    std::atomic<long> fetched{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (sector_t s = 0; !stop; ++s) {
                bio b{};
                b.bi_bdev = &bdev_;
                b.bi_sector = 2048 + (w % 2) * 8192 + s % 8192;
                b.bi_size = 4096;
                b.bi_rw = WRITE;
                ct_list_read_lock();
                record_change(get_cts_session_bio(&b), &b, 0);
                ct_list_read_unlock();
            }
        });
    std::thread fetcher = process_spawn(agent_, [&] {
        while (!stop) fetched += std::max(0L, fetch(16).result);
        fetcher_done = true;
    });
    EXPECT_TRUE(eventually([&] { return fetched >= 64; }));
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_TRUE(eventually([&] {
        handle_ioctlUnblockChangeRecords(0);
        return fetcher_done.load();
    }));
    fetcher.join();
    EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "nothing recorded after tracking ended";
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(kmem_cache_live_objects(record_cache), 0);
}

}  // namespace
}  // namespace vsm::test
