// The control device and the module frame: handles, the dispatcher, version, outdated start,
// unload, caches and module exit.

#include <fcntl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "driver_fixture.h"
#include "host/testing.h"

namespace vsm::test {
namespace {

constexpr const char* kNotFound = "<3>vsm: ERROR: ioctl command not found.\n";

TEST_F(DriverTest, LoadLogsVersionAndStartsWatchdog) {
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: vsm driver loaded: 4.6.0 27, NR_CPUS: 32\n"));
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: vsm_watchdog: started.\n"));
    EXPECT_NE(lock_debug_thread_task, nullptr);
    EXPECT_STREQ(vsm_module.version, "4.6.0 build 27");
    EXPECT_STREQ(vsm_module.description, "Linux Vesmer Driver");
    EXPECT_STREQ(vsm_module.license, "Proprietary");
    EXPECT_TRUE(chrdev_registered(120, 0));
    EXPECT_TRUE(chrdev_registered(120, 255));
}

TEST_F(DriverTest, UnknownCommandValuesAreRefused) {
    ASSERT_GE(openControl(), 0);
    const unsigned read_dir = 2u << 30;
    const std::vector<unsigned> unknown = {
        IOCTL_GET_VERSION & ~(0x3fffu << 16),                     // version with size 0
        (IOCTL_GET_VERSION & ~(0x3fffu << 16)) | (32u << 16),     // size of the record written
        (IOCTL_GET_VERSION & ~(3u << 30)) | read_dir,             // read direction
        (IOCTL_GET_VERSION & ~(3u << 30)) | (3u << 30),           // read-write direction
        vsm_iow(24, sizeof(snap_shot_request)),                   // number 24 in any form
        vsm_iow(24, 4),
        vsm_iow(24, 0) | read_dir,
        vsm_iow(20, sizeof(snap_shot_request)),
        (IOCTL_GET_VERSION & ~0xff00u) | ('V' << 8),             // another type character
    };
    for (unsigned cmd : unknown) {
        SCOPED_TRACE(cmd);
        auto before = klog_last_seq();
        int err = 0;
        EXPECT_EQ(ioctl(cmd, 0, &err), -1);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(klog_count(kNotFound, before), 1u);
    }
}

TEST_F(DriverTest, OutdatedStartAnswers255WithoutReadingItsRecord) {
    ASSERT_GE(openControl(), 0);
    int err = 0;
    EXPECT_EQ(ioctl(IOCTL_START_VS, 0, &err), -1);  // address 0 is never mapped
    EXPECT_EQ(err, 255);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: The vesmer or jzr-agent making this snapshot request is out of date. "
        "Please update to the latest version.\n"));
    EXPECT_FALSE(klog_contains("Could not copy"));
}

TEST_F(DriverTest, VersionIsWrittenAtItsOffsets) {
    ASSERT_GE(openControl(), 0);
    uaddr_t buf = userBuffer(4096);
    std::memset(user_ptr(agent_, buf, 64), 0xee, 64);
    EXPECT_EQ(ioctl(IOCTL_GET_VERSION, buf), 0);
    auto* raw = static_cast<unsigned char*>(user_ptr(agent_, buf, 64));
    const u64 expected[] = {4, 6, 0, 27};
    for (int i = 0; i < 4; ++i) {
        u64 v;
        std::memcpy(&v, raw + 8 * i, 8);
        EXPECT_EQ(v, expected[i]) << "field " << i;
    }
    EXPECT_EQ(raw[32], 0xee) << "nothing is written past the record";

    int err = 0;
    EXPECT_EQ(ioctl(IOCTL_GET_VERSION, 0x10, &err), -1);
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not copy version info to user space.\n"));
}

TEST_F(DriverTest, HandlesAreCountedAndOtherFileOperationsDoNothing) {
    EXPECT_EQ(atomic_read(&users), 0);
    int a = sys_open(kControlNode, O_RDWR);
    int b = sys_open(kControlNode, O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(atomic_read(&users), 2);
    uaddr_t buf = userBuffer(4096);
    EXPECT_EQ(sys_read(a, buf, 16), 0);
    EXPECT_EQ(sys_write(a, buf, 16), 0);
    EXPECT_EQ(sys_close(a), 0);
    EXPECT_EQ(atomic_read(&users), 1);
    EXPECT_EQ(sys_close(b), 0);
    EXPECT_EQ(atomic_read(&users), 0);
}

TEST_F(DriverTest, TwoUnloadsInARowBothSucceed) {
    ASSERT_GE(openControl(), 0);
    auto before = klog_last_seq();
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    EXPECT_EQ(klog_count("<6>vsm: INFO: vsm driver has been shutdown.\n", before), 2u);
    EXPECT_EQ(atomic_read(&shutdown_requested), 1);
}

TEST_F(DriverTest, ModuleExitIsRefusedWhileAHandleIsOpen) {
    ASSERT_GE(openControl(), 0);
    EXPECT_EQ(unload_module(&vsm_module), -EBUSY);
    EXPECT_FALSE(klog_contains("driver unloaded."));
    closeControl();
    EXPECT_EQ(unload_module(&vsm_module), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: vsm_watchdog: stopped.\n"));
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: driver unloaded.\n"));
    EXPECT_FALSE(chrdev_registered(120, 0));
    // After exit the node no longer reaches a driver.
    EXPECT_EQ(sys_open(kControlNode, O_RDWR), -1);
}

TEST_F(DriverTest, ExitAfterUnloadCommandStillUnregisters) {
    ASSERT_GE(openControl(), 0);
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    closeControl();
    EXPECT_EQ(unload_module(&vsm_module), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: driver unloaded.\n"));
}

// Loads on a host of its own choosing, without the fixture's load.
class ModuleLoadTest : public ::testing::Test {
protected:
    void TearDown() override {
        fault_reset_all();
        if (vsm_module.state == MODULE_STATE_LIVE) {
            EXPECT_EQ(unload_module(&vsm_module), 0);
        }
    }
};

TEST_F(ModuleLoadTest, CachesThatCannotBeCreatedFallBackToGeneralMemory) {
    klog_clear();
    fault_fail_next(fault_kind::cache_create, -1);
    ASSERT_EQ(load_module(&vsm_module), 0);
    fault_reset_all();
    for (const char* text : {"Could not create jzr record cache.", "Could not create jzr saved cache.",
                             "Could not create jzr cunk list cache.", "Could not create jrz fc cache.",
                             "Could not create jzr rb cache."})
        EXPECT_TRUE(klog_contains(text)) << text;
    for (kmem_cache_zq* c : {record_cache, saved_cache, cl_cache, fc_cache, rb_cache})
        EXPECT_EQ(c, nullptr);
    void* rec = alloc_common(record_cache, RECORD_CACHE_OBJ_SIZE);
    ASSERT_NE(rec, nullptr);
    std::memset(rec, 0xab, RECORD_CACHE_OBJ_SIZE);
    free_common(record_cache, rec);
}

TEST_F(ModuleLoadTest, CacheAllocationIsRetriedOnce) {
    ASSERT_EQ(load_module(&vsm_module), 0);
    ASSERT_NE(fc_cache, nullptr);
    fault_fail_next(fault_kind::cache_alloc, 1);
    void* fc = alloc_common(fc_cache, FC_CACHE_OBJ_SIZE);
    EXPECT_NE(fc, nullptr);
    free_common(fc_cache, fc);
    fault_fail_next(fault_kind::cache_alloc, 2);
    EXPECT_EQ(alloc_common(fc_cache, FC_CACHE_OBJ_SIZE), nullptr);
}

TEST_F(ModuleLoadTest, WatchdogThatCannotStartIsNotFatal) {
    klog_clear();
    fault_fail_next(fault_kind::kthread, 1);
    ASSERT_EQ(load_module(&vsm_module), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: vsm watchdog failed to start!\n"));
    EXPECT_EQ(lock_debug_thread_task, nullptr);
    EXPECT_EQ(unload_module(&vsm_module), 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: driver unloaded.\n"));
}

TEST_F(ModuleLoadTest, ControlDeviceMajorTakenFailsTheLoad) {
    file_operations other{};
    ASSERT_EQ(__register_chrdev(120, 0, 1, "other", &other), 0);
    klog_clear();
    EXPECT_EQ(load_module(&vsm_module), -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not register char device.\n"));
    __unregister_chrdev(120, 0, 1, "other");
}

// The control device can be opened as soon as it is registered, before the load has finished:
// a command then must find everything it touches ready. Each round clears the watchdog's wait
// queue to the zeroes a freshly loaded module starts with (the host keeps a module's globals
// across loads), and a thread of the agent sends the lock listing the moment the device opens.
// A reader of a long kernel log holds the log's lock while it copies the lines, so the load's
// first message after the registration waits, and the command comes in that gap. Every
// listing asked for is then served by the watchdog.
TEST_F(ModuleLoadTest, ACommandDuringTheLoadFindsTheWatchdogReady) {
    constexpr int kRounds = 50;
    constexpr const char* kListing = "<3>vsm: ERROR: -- listing vsm debug info --\n";
    process* agent = process_create("jzr_agent");
    process_enter(agent);
    if (!dev_node_lookup(kControlNode, nullptr, nullptr)) {
        ASSERT_EQ(sys_mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSM_CHAR_MAJOR, 0)), 0);
    }
    for (int i = 0; i < 4000; ++i) printk(KERN_DEBUG "log line %d\n", i);
    std::atomic<bool> done{false};
    std::thread log_reader([&] {
        while (!done) (void)klog_read();
    });
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto before = klog_last_seq();
        lock_wait = wait_queue_head_t{};
        long listed = -1;
        std::atomic<bool> loaded{false};
        std::thread sender = process_spawn(agent, [&] {
            int fd;
            do {
                const bool was_loaded = loaded;
                fd = sys_open(kControlNode, O_RDWR);
                if (fd < 0 && was_loaded) return;  // the device of a loaded module must open
            } while (fd < 0);
            listed = sys_ioctl(fd, IOCTL_LIST_LOCKS, 0);
            sys_close(fd);
        });
        EXPECT_EQ(load_module(&vsm_module), 0);
        loaded = true;
        sender.join();
        EXPECT_EQ(listed, 0);
        EXPECT_TRUE(eventually([&] { return klog_count(kListing, before) == 1; }))
            << "the listing asked for during the load is served";
        EXPECT_EQ(unload_module(&vsm_module), 0);
    }
    done = true;
    log_reader.join();
    vfs_unlink_node(kControlNode);
    process_enter(nullptr);
    process_destroy(agent);
}

// Module exit and load again, round after round, while threads of the agent open the control
// device, ask for a listing and the version and close it again: an open either reaches a loaded
// driver, whose commands all answer, or fails; exit runs only once every handle is closed (the
// count of open handles is back at 0), and each load starts a watchdog that its exit stops.
TEST_F(ModuleLoadTest, ReloadsRaceOpensCommandsAndCloses) {
    constexpr int kRounds = 30, kThreads = 4, kCyclesPerRound = 4;
    process* agent = process_create("jzr_agent");
    process_enter(agent);
    if (!dev_node_lookup(kControlNode, nullptr, nullptr)) {
        ASSERT_EQ(sys_mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSM_CHAR_MAJOR, 0)), 0);
    }
    klog_clear();
    std::atomic<bool> stop{false};
    std::atomic<int> round_now{-1};
    std::atomic<long> cycles{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.push_back(process_spawn(agent, [&] {
            const uaddr_t buf = user_map(agent, 4096);
            // A few open-command-close cycles in each round (the log keeps only so many lines),
            // and attempts to open all the while.
            for (int seen = -1, done = 0; !stop;) {
                if (round_now != seen) seen = round_now, done = 0;
                const int fd = done < kCyclesPerRound ? sys_open(kControlNode, O_RDWR) : -1;
                if (fd < 0) {
                    yield();
                    continue;
                }
                if (sys_ioctl(fd, IOCTL_LIST_LOCKS, 0) != 0) failures++;
                if (sys_ioctl(fd, IOCTL_GET_VERSION, buf) != 0) failures++;
                if (sys_close(fd) != 0) failures++;
                ++done;
                cycles++;
            }
        }));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const long before = cycles;
        ASSERT_EQ(load_module(&vsm_module), 0);
        round_now = round;
        EXPECT_TRUE(eventually([&] { return cycles > before; }));
        int r;
        while ((r = unload_module(&vsm_module)) == -EBUSY) yield();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(atomic_read(&users), 0) << "handles counted in and never out";
        EXPECT_EQ(lock_debug_thread_task, nullptr);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const std::size_t rounds = kRounds;
    EXPECT_EQ(klog_count("<6>vsm: INFO: vsm_watchdog: started.\n"), rounds);
    EXPECT_EQ(klog_count("<6>vsm: INFO: vsm_watchdog: stopped.\n"), rounds);
    EXPECT_EQ(klog_count("<6>vsm: INFO: driver unloaded.\n"), rounds);
    vfs_unlink_node(kControlNode);
    process_enter(nullptr);
    process_destroy(agent);
}

TEST_F(ModuleLoadTest, ModuleBuiltForAnotherReleaseIsRefused) {
    EXPECT_STREQ(vsm_module.vermagic, kKernelReleases[0]);
    set_kernel_release(kKernelReleases[1]);
    EXPECT_EQ(load_module(&vsm_module), -ENOEXEC);
    EXPECT_NE(vsm_module.state, MODULE_STATE_LIVE);
    set_kernel_release(kKernelReleases[0]);
    EXPECT_EQ(load_module(&vsm_module), 0);
}

}  // namespace
}  // namespace vsm::test
