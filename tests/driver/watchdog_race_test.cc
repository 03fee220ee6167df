// The watchdog against the commands of a real agent: listing requests in bursts from several
// threads while sessions on a mounted partition start and stop, writes go on, and the unload
// command takes the last session down.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "host/fs/testfs.h"
#include "host/testing.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

constexpr const char* kHeader = "<3>vsm: ERROR: -- listing vsm debug info --\n";
constexpr double kFast = 2000;  // a probe of a held lock in a few ms

class WatchdogRaceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        part_ = std::make_unique<ram_partition>(20480, 2048, 8192);
        sb_ = testfs_mount(part_->part()->bd_dev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
        ASSERT_GE(openControl(), 0);
        clock_set_speed(kFast);
    }
    void TearDown() override {
        clock_set_speed(1);
        DriverTest::TearDown();
        if (!IS_ERR_OR_NULL(sb_)) testfs_umount(sb_);
        part_.reset();
    }
    uaddr_t startRequest() {
        uaddr_t a = userBuffer(sizeof(snap_shot_request));
        auto* r = userPtr<snap_shot_request>(a);
        r->major = int(MAJOR(part_->part()->bd_dev));
        r->minor = int(MINOR(part_->part()->bd_dev));
        r->mode = USER_SPACE_FILE;
        std::strcpy(r->device_name, "ram1");
        std::strcpy(r->device_path, "/dev/ram1");
        std::strcpy(r->backing_file, "/tmp/vsm-watchdog-race");
        std::strcpy(r->backing_dev, "/dev/host");
        return a;
    }
    snap_shot_request& reply(uaddr_t a) { return *userPtr<snap_shot_request>(a); }

    std::unique_ptr<ram_partition> part_;
    super_block* sb_ = nullptr;
};

// Every command answers, every request is served by a listing, nobody touches a session that a
// stop or the unload freed (the sanitizer builds), and the pages of the copies made for
// sessions without I/O threads all go back with their sessions.
TEST_F(WatchdogRaceTest, ListingBurstsRaceStartsStopsWritesAndTheUnload) {
    constexpr int kListers = 4, kRounds = 30, kBursts = 20;
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0};
    const std::uint64_t before = klog_last_seq();
    std::vector<std::thread> threads;
    // Up to kBursts bursts in each round, of 1 to kListers requests, each followed by a wait
    // until the watchdog has taken them (the log keeps only so many lines).
    std::atomic<int> round_now{0};
    for (int i = 0; i < kListers; ++i)
        threads.push_back(process_spawn(agent_, [&, i] {
            for (int seen = -1, bursts = 0; !stop;) {
                if (round_now != seen) seen = round_now, bursts = 0;
                if (bursts == kBursts) {
                    yield();
                    continue;
                }
                ++bursts;
                for (int n = 0; n <= i; ++n)
                    if (sys_ioctl(fd_, IOCTL_LIST_LOCKS, 0) == 0) requests++;
                while (!stop && atomic_read(&lock_print_count) != 0) yield();
            }
        }));
    process* writer = process_create("writer");
    threads.push_back(process_spawn(writer, [&] {
        for (sector_t s = 0; !stop; s = (s + 136) % (part_->sectors() - 8)) {
            host::testing::test_bio b(part_->part(), WRITE, s, 4096);
            b.fill(unsigned(s));
            EXPECT_EQ(b.run(), 0);
        }
    }));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        round_now = round;
        uaddr_t start = startRequest();
        ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
        const int id = reply(start).id;
        // A listing asked for just before: its inspection and the stop overlap.
        EXPECT_EQ(ioctl(IOCTL_LIST_LOCKS, 0), 0);
        if (round + 1 == kRounds) {
            EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
        } else {
            uaddr_t stopRec = userBuffer(sizeof(snap_shot_request));
            userPtr<snap_shot_request>(stopRec)->id = id;
            EXPECT_EQ(ioctl(IOCTL_STOP_VS, stopRec), 0);
            user_unmap(agent_, stopRec);
        }
        user_unmap(agent_, start);
    }
    stop = true;
    for (auto& t : threads) t.join();
    process_destroy(writer);
    EXPECT_TRUE(eventually([] {
        return atomic_read(&lock_print_count) == 0 && task_asleep(lock_debug_thread_task);
    })) << "a listing request is left unserved";
    const std::size_t listings = klog_count(kHeader, before);
    EXPECT_GE(listings, 1u);
    EXPECT_LE(listings, std::size_t(requests.load()));
    EXPECT_EQ(klog_count("<6>vsm: INFO: stopping vsm session vsm1.\n", before), std::size_t(kRounds));
    EXPECT_EQ(klog_count("<6>vsm: INFO: vsm session vsm1 stopped.\n", before), std::size_t(kRounds));
    EXPECT_EQ(atomic_read(&total_cow_pages), 0) << "pages of copies left behind";
    EXPECT_EQ(session_count, 0);
}

// Module exit while the watchdog inspects a session that nobody stopped (the agent closed its
// handle and left it running): the watchdog ends first, its scan abandoned, and only then does
// the unload stop the session, so that the inspection never meets a session being torn down.
TEST_F(WatchdogRaceTest, ModuleExitDuringAnInspectionOfARunningSession) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(load_module(&vsm_module), 0);
            ASSERT_GE(openControl(), 0);
        }
        uaddr_t start = startRequest();
        ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
        const std::uint64_t before = klog_last_seq();
        EXPECT_EQ(ioctl(IOCTL_LIST_LOCKS, 0), 0);
        // Every other round the exit comes once the listing has begun, else at once.
        if (round % 2) {
            EXPECT_TRUE(eventually([&] { return klog_contains(kHeader, before); }));
        }
        closeControl();
        ASSERT_EQ(unload_module(&vsm_module), 0);
        std::vector<std::string> order;
        for (const log_line& l : klog_read(before))
            for (const char* text : {"<6>vsm: INFO: vsm_watchdog: stopped.\n",
                                     "<6>vsm: INFO: stopping vsm session vsm1.\n",
                                     "<6>vsm: INFO: vsm session vsm1 stopped.\n",
                                     "<6>vsm: INFO: driver unloaded.\n"})
                if (l.text == text) order.push_back(l.text);
        EXPECT_EQ(order, (std::vector<std::string>{"<6>vsm: INFO: vsm_watchdog: stopped.\n",
                                                    "<6>vsm: INFO: stopping vsm session vsm1.\n",
                                                    "<6>vsm: INFO: vsm session vsm1 stopped.\n",
                                                    "<6>vsm: INFO: driver unloaded.\n"}));
        EXPECT_EQ(session_count, 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    }
    ASSERT_EQ(load_module(&vsm_module), 0);  // for the fixture's own exit
}

}  // namespace
}  // namespace vsm::test
