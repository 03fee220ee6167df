// Change tracking across snapshot starts: an agent learns of every write that tracking missed
// between two snapshots, also when the miss comes after its last fetch before the second start.

#include <random>
#include <set>

#include "backupdriver/session.h"
#include "e2e_fixture.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/common/writer_gate.h"

namespace vsm::e2e {
namespace {

using testutil::eventually;

class TrackingTest : public SystemTest {
public:
    void TearDown() override {
        fault_reset_all();
        SystemTest::TearDown();
    }
    // One fetch of everything queued (the unblock makes it return at once): its tracking flag.
    bool fetchTracking() {
        EXPECT_TRUE(ctl_->unblock_records().ok());
        agent::change_batch batch;
        EXPECT_TRUE(ctl_->changed_records(4096, batch).ok());
        EXPECT_EQ(batch.inqueue, 0);
        return batch.tracking;
    }
    // Tracking is declared broken, and an ordinary write then goes unrecorded.
    void errorThenWrite() {
        ASSERT_TRUE(ctl_->error_cts().ok());
        writeDevice(5 * 65536, pattern(4096, 5));
    }
    // A filesystem write that the next start writes out, whose change record (and its retry)
    // cannot be allocated.
    void dirtyWithFailingRecord() {
        const std::vector<unsigned char> data = pattern(4096, 7);
        ASSERT_EQ(testfs_write(sb_, 6 * 65536, data.data(), data.size()), 0);
        ASSERT_GT(testfs_dirty_blocks(sb_), 0u);
        fault_fail_next(fault_kind::cache_alloc, 2);
    }
    void startAndStop(const std::string& cow) {
        int id = startSession(cow);
        ASSERT_GT(id, 0);
        snap_shot_request reply{};
        ASSERT_TRUE(ctl_->stop(id, reply).ok());
    }
};

// The agent fetches everything, then a write goes unrecorded before the next snapshot starts
// (tracking was declared broken, or the write's record could not be allocated while the start
// wrote the filesystem out): the start makes the new baseline, yet a fetch after it must still
// say that the interval since the previous snapshot missed a write; once said, it is not said
// again. A miss that a fetch has already reported is not reported a second time.
TEST_F(TrackingTest, AWriteMissedBeforeAStartIsStillReportedAfterIt) {
    struct {
        const char* what;
        bool told_before_start;
        void (TrackingTest::*miss)();
    } cases[] = {
        {"declared broken, then a write", false, &TrackingTest::errorThenWrite},
        {"a record not allocated in the start's write-out", false, &TrackingTest::dirtyWithFailingRecord},
        {"declared broken and fetched before the start", true, &TrackingTest::errorThenWrite},
    };
    int round = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        startAndStop("cow" + std::to_string(round++));
        ASSERT_TRUE(fetchTracking()) << "nothing was missed yet";
        (this->*c.miss)();
        if (c.told_before_start) {
            EXPECT_FALSE(fetchTracking());
        }
        const u64 mark = klog_last_seq();
        startAndStop("cow" + std::to_string(round++));
        fault_reset_all();
        if (c.miss == &TrackingTest::dirtyWithFailingRecord) {
            EXPECT_TRUE(klog_contains("vsm: INFO: CTS has been disabled", mark))
                << "the start's write-out lost its record";
        }
        if (!c.told_before_start) {
            EXPECT_FALSE(fetchTracking()) << "the missed write is never reported";
        }
        EXPECT_TRUE(fetchTracking()) << "a miss is reported once";
    }
}

// The agent's incremental backups, checked byte for byte. Ordinary processes write the start of
// the partition, through it and through the whole disk, at random, while snapshots are started
// and stopped; the filesystem has a block to write out at each start. Before each start, now and
// then, the control device's last handle is closed and opened again, or a start fails; between
// the agent's last fetch and the start, tracking is declared broken, or some allocation of a
// change record fails. Around each start the agent fetches everything, as its backups do: before
// the start, then after it. Whenever no fetch since the previous start has reported tracking
// incomplete, the previous snapshot with the recorded sectors taken from the new one must be the
// new one. (The writers pause from before the agent's fetch until the start has returned: a
// write already past the hook when a snapshot starts may land after it, unrecorded for it.)
TEST_F(TrackingTest, IncrementalsFromTheRecordsMatchEachSnapshotUnlessALossWasReported) {
    constexpr u64 kBytes = 32 * 65536;  // the writers' region at the partition's start, and the images'
    std::atomic<long> failed_writes{0};
    process* writer = otherProcess("writer");
    const std::string whole = "/dev/" + std::string(disk_->disk_name);
    testutil::writer_gate writers(3);
    for (int w = 0; w < 3; ++w) {
        writers.add(process_spawn(writer, [&, w] {
            int fd = sys_open(w < 2 ? part_node_.c_str() : whole.c_str(), O_RDWR);
            EXPECT_GE(fd, 0);
            uaddr_t buf = user_map(writer, 4 * 4096);
            std::mt19937_64 rng(77 + w);
            for (long i = 0; writers.pass(); ++i) {
                const u64 len = (rng() % 4 + 1) * 512 * (rng() % 2 ? 8 : 1);
                u64 off = (rng() % (kBytes / 512 - 40)) * 512;
                if (w == 2) off += kPartStart * 512;
                std::memset(user_ptr(writer, buf, len), int(i & 0xff), len);
                if (sys_pwrite(fd, buf, len, loff_t(off)) != ssize_t(len)) failed_writes++;
                if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sys_close(fd);
        }));
    }
    using extents = std::set<std::pair<u64, u64>>;  // partition sectors: first, count
    long losses = 0;
    // Fetches everything queued into `into`; a failed fetch or tracking 0 counts as a loss.
    auto drain = [&](extents& into) {
        for (;;) {
            EXPECT_TRUE(ctl_->unblock_records().ok());
            agent::change_batch b;
            if (!ctl_->changed_records(4096, b).ok()) {
                losses++;
                return;
            }
            if (!b.tracking) losses++;
            for (auto& r : b.records)
                if (r.major == MAJOR(part_dev_) && r.minor == MINOR(part_dev_)) into.insert({r.start_sector, r.num_sectors});
            if (b.records.empty() || b.inqueue == 0) return;
        }
    };
    std::mt19937_64 rng(5);
    process* reader = otherProcess("jzr_reader");
    std::vector<unsigned char> prev;  // the previous healthy snapshot
    extents since_prev;               // records fetched since that snapshot's start
    long mark = 0;                    // losses counted when that snapshot had started
    int compared = 0;
    for (int k = 0; k < 20 && !HasFailure(); ++k) {
        SCOPED_TRACE("snapshot " + std::to_string(k));
        writers.hold();  // every write so far has completed
        const int event = int(rng() % 6);
        if (event == 0) {
            ctl_->close();
            ASSERT_TRUE(ctl_->open());
        } else if (event == 1) {
            agent::start_params p = params("refused");
            p.mode = CHANGE_TRACKING;  // no user-space file: the start fails after its hook
            snap_shot_request reply{};
            EXPECT_FALSE(ctl_->start(p, reply).ok());
        }
        const std::vector<unsigned char> block(4096, static_cast<unsigned char>(0x40 + k));
        ASSERT_EQ(testfs_write(sb_, (rng() % (kBytes / 4096)) * 4096, block.data(), block.size()), 0);
        drain(since_prev);
        // Between the agent's last fetch and the start, which writes the filesystem's block out.
        if (event == 2) {
            ASSERT_TRUE(ctl_->error_cts().ok());
        } else if (event == 3) {
            fault_fail_nth(fault_kind::cache_alloc, 1, 2);
        }
        const int id = startSession("cow" + std::to_string(k));
        fault_reset_all();
        writers.release();
        ASSERT_GT(id, 0);
        const long prev_mark = mark;
        mark = losses;
        runIoThread(id, 0);
        ASSERT_TRUE(ctl_->thread_wait(id).ok());
        extents after_start;
        drain(after_start);
        since_prev.insert(after_start.begin(), after_start.end());
        const std::vector<unsigned char> image = readDevice("/dev/vsm" + std::to_string(id), 0, kBytes, reader);
        std::string error;
        ctl_->session_error(id, error);
        if (!error.empty()) {
            prev.clear();  // an injected allocation failure may fail the session: no snapshot
        } else {
            if (!prev.empty() && losses == prev_mark) {
                std::vector<unsigned char> rebuilt = prev;
                for (auto& [first, count] : since_prev) {
                    const u64 a = first * 512, e = std::min<u64>((first + count) * 512, kBytes);
                    if (a < e) std::memcpy(rebuilt.data() + a, image.data() + a, e - a);
                }
                u64 at = 0;
                while (at < kBytes && rebuilt[at] == image[at]) ++at;
                EXPECT_EQ(at, kBytes) << "the incremental misses the write at partition sector " << at / 512
                                      << " while tracking reported no loss";
                compared++;
            }
            prev = image;
        }
        // The records fetched right after this start may name writes of the next interval too.
        since_prev = after_start;
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->stop(id, reply).ok());
        stopThreads();
    }
    writers.close();
    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_GT(compared, 3) << "too few incrementals were checked";
}

}  // namespace
}  // namespace vsm::e2e
