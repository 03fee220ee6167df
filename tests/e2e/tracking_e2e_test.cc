// Change tracking across snapshot starts: an agent learns of every write that tracking missed
// between two snapshots, also when the miss comes after its last fetch before the second start.

#include "backupdriver/session.h"
#include "e2e_fixture.h"
#include "host/fault.h"

namespace vsm::e2e {
namespace {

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

}  // namespace
}  // namespace vsm::e2e
