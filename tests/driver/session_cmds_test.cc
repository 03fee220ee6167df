// The start and stop commands on a real mounted partition: a start whose reply cannot reach the
// agent, commands queued behind a start, the count in the replies, and text fields of the
// request that are not terminated.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "host/fs/testfs.h"
#include "host/testing.h"
#include "tests/common/lock_holder.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

constexpr const char* kCopyOutFailed =
    "<3>vsm: ERROR: Could not copy snapshot request to user space.\n";

using testutil::lock_holder;

// A thread that is joined when it goes out of scope, also when an assertion leaves early.
struct joined_thread {
    std::thread t;
    ~joined_thread() {
        if (t.joinable()) t.join();
    }
    void join() { t.join(); }
};

// A ramdisk partition with the test filesystem mounted on it, and the control device open.
class SessionCommandTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        part_ = std::make_unique<ram_partition>(20480, 2048, 8192);
        sb_ = testfs_mount(part_->part()->bd_dev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
        ASSERT_GE(openControl(), 0);
    }
    void TearDown() override {
        clock_set_speed(1);
        DriverTest::TearDown();  // module exit stops what is left
        if (!IS_ERR_OR_NULL(sb_)) testfs_umount(sb_);
        part_.reset();
    }

    // A start request for the partition in the agent's memory.
    uaddr_t startRequest(const char* cow = "/tmp/vsm-cmds-test") {
        uaddr_t a = userBuffer(sizeof(snap_shot_request));
        auto* r = userPtr<snap_shot_request>(a);
        r->major = int(MAJOR(part_->part()->bd_dev));
        r->minor = int(MINOR(part_->part()->bd_dev));
        r->mode = USER_SPACE_FILE;
        std::strcpy(r->device_name, "ram1");
        std::strcpy(r->device_path, "/dev/ram1");
        std::strcpy(r->backing_file, cow);
        std::strcpy(r->backing_dev, "/dev/host");
        return a;
    }
    uaddr_t idRequest(int id) {
        uaddr_t a = userBuffer(sizeof(snap_shot_request));
        userPtr<snap_shot_request>(a)->id = id;
        return a;
    }
    snap_shot_request& reply(uaddr_t a) { return *userPtr<snap_shot_request>(a); }
    // The command's result, issued from another thread of the agent.
    std::thread command(unsigned cmd, uaddr_t rec, long* result) {
        return process_spawn(agent_, [=, this] { *result = ioctl(cmd, rec); });
    }
    int registered() {
        lock_debug_down_write(&session_list_lock);
        int n = 0;
        list_head* pos;
        list_for_each(pos, &session_list_head) n++;
        up_write(&session_list_lock);
        return n;
    }
    bool hooked() const { return part_->disk()->queue->make_request_fn == cow_request; }
    // Reads the first page of the snapshot device from process `p`: the bytes read, or -2 when
    // they are not the partition's.
    long readSnapshot(process* p, int fd) {
        long got = -1;
        std::thread([&] {
            process_enter(p);
            uaddr_t buf = user_map(p, 4096);
            got = sys_pread(fd, buf, 4096, 0);
            const auto want = part_->bytes(0, 4096);
            if (got == 4096 && std::memcmp(user_ptr(p, buf, 4096), want.data(), 4096)) got = -2;
            user_unmap(p, buf);
            process_enter(nullptr);
        }).join();
        return got;
    }

    std::unique_ptr<ram_partition> part_;
    super_block* sb_ = nullptr;
};

// The start holds workLock from before its session exists until the reply is out: a stop of
// the new id queued behind it finds nothing, and the session whose reply was lost is taken down
// once, completely.
TEST_F(SessionCommandTest, StartWhoseReplyIsLostIsTakenDownBeforeAQueuedStopOfItsId) {
    uaddr_t start = startRequest();
    uaddr_t stop = idRequest(1);
    long started = 0, stopped = 1;
    joined_thread starter, stopper;
    lock_holder registration(&session_list_lock);  // the start waits there to register its session
    ASSERT_TRUE(eventually([&] { return registration.held(); }));
    starter.t = command(IOCTL_START_VS2, start, &started);
    ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 1; }));
    user_unmap(agent_, start);  // the reply has nowhere to go
    stopper.t = command(IOCTL_STOP_VS, stop, &stopped);
    ASSERT_TRUE(eventually([] { return waiters(&workLock) == 1; }));
    registration.release();
    starter.join();
    stopper.join();

    EXPECT_EQ(started, -1);
    EXPECT_EQ(klog_count(kCopyOutFailed), 1u);
    EXPECT_EQ(klog_count("<6>vsm: INFO: vsm session vsm1 stopped.\n"), 1u);
    EXPECT_EQ(stopped, 0) << "no session of that id is left to stop";
    EXPECT_EQ(reply(stop).active_sessions, 0);
    EXPECT_EQ(registered(), 0);
    EXPECT_FALSE(hooked());
    EXPECT_FALSE(dev_node_lookup("/dev/vsm1", nullptr, nullptr));

    // Nothing of it is left behind: the next start gets the same id and a count of one.
    uaddr_t again = startRequest();
    ASSERT_EQ(ioctl(IOCTL_START_VS2, again), 0);
    EXPECT_EQ(reply(again).id, 1);
    EXPECT_EQ(reply(again).active_sessions, 1);
    uaddr_t last = idRequest(1);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, last), 0);
    EXPECT_EQ(reply(last).active_sessions, 0);
}

// The take-down of a start with a lost reply is the stop's: a snapshot device that another
// process opened meanwhile is not pulled from under it; the session keeps running.
// The agent of a start whose reply was lost never learns of the session, so that start is no
// baseline for its incremental backups: writes missed before it stay reported as missed.
TEST_F(SessionCommandTest, StartWhoseReplyIsLostKeepsMissedWritesReported) {
    uaddr_t first = startRequest();
    userPtr<snap_shot_request>(first)->mode |= CHANGE_TRACKING;
    ASSERT_EQ(ioctl(IOCTL_START_VS2, first), 0);
    uaddr_t stop = idRequest(1);
    ASSERT_EQ(ioctl(IOCTL_STOP_VS, stop), 0);
    ASSERT_EQ(ioctl(IOCTL_ERROR_CTS, 0), 0);

    uaddr_t again = startRequest();
    userPtr<snap_shot_request>(again)->mode |= CHANGE_TRACKING;
    long started = 0;
    {
        joined_thread starter;
        lock_holder registration(&session_list_lock);
        ASSERT_TRUE(eventually([&] { return registration.held(); }));
        starter.t = command(IOCTL_START_VS2, again, &started);
        ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 1; }));
        user_unmap(agent_, again);
        registration.release();
        starter.join();
    }
    EXPECT_EQ(started, -1);
    EXPECT_EQ(registered(), 0);
    ASSERT_FALSE(list_empty(&ct_list_head));
    auto* cts = list_first_entry(&ct_list_head, ct_session, list);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
}

TEST_F(SessionCommandTest, StartWhoseReplyIsLostLeavesASnapshotDeviceInUseRunning) {
    clock_set_speed(1000);  // the stop's five one-second retries
    uaddr_t start = startRequest();
    long started = 0;
    process* reader = process_create("reader");
    int fd = -1;
    joined_thread starter;
    {
        lock_holder registration(&session_list_lock);
        ASSERT_TRUE(eventually([&] { return registration.held(); }));
        starter.t = command(IOCTL_START_VS2, start, &started);
        ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 1; }));
        // Queued behind the start's registration, this holder then keeps the start waiting at
        // its flush of the writes under way, which passes the hook.
        lock_holder flush(&session_list_lock);
        ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 2; }));
        registration.release();
        ASSERT_TRUE(eventually([&] { return flush.held() && waiters(&session_list_lock) == 1; }));
        // Queued behind the flush, this one keeps the start waiting at its next step, after
        // the snapshot device exists.
        lock_holder publication(&session_list_lock);
        ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 2; }));
        flush.release();
        ASSERT_TRUE(
            eventually([&] { return publication.held() && waiters(&session_list_lock) == 1; }));
        std::thread([&] {
            process_enter(reader);
            fd = sys_open("/dev/vsm1", O_RDONLY);
            process_enter(nullptr);
        }).join();
        ASSERT_GE(fd, 0);
        user_unmap(agent_, start);
    }
    starter.join();

    EXPECT_EQ(started, -1);
    EXPECT_EQ(klog_count(kCopyOutFailed), 1u);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: Can not stop mounted vsm session vsm1, please unmount and try again.\n"));
    EXPECT_EQ(registered(), 1);
    EXPECT_TRUE(hooked());
    EXPECT_EQ(readSnapshot(reader, fd), 4096) << "the open snapshot device still works";
    std::thread([&] {
        process_enter(reader);
        sys_close(fd);
        process_enter(nullptr);
    }).join();
    process_destroy(reader);

    uaddr_t stop = idRequest(1);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, stop), 0);
    EXPECT_EQ(reply(stop).active_sessions, 0);
    EXPECT_EQ(registered(), 0);
}

// The count in a reply is the number of sessions right after that command, also while other
// commands run: one thread starts and stops a session again and again while another stops an
// id that has no session.
TEST_F(SessionCommandTest, RepliesCountTheSessionsLeftByTheirOwnCommand) {
    constexpr int kCycles = 20;
    std::atomic<bool> done{false};
    std::vector<int> other_counts;
    long other_result = 0;
    joined_thread other{process_spawn(agent_, [&] {
        uaddr_t rec = idRequest(99);
        while (!done) {
            other_result |= ioctl(IOCTL_STOP_VS, rec);
            other_counts.push_back(reply(rec).active_sessions);
        }
    })};
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(i);
        uaddr_t start = startRequest();
        ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
        EXPECT_EQ(reply(start).active_sessions, 1);
        uaddr_t stop = idRequest(reply(start).id);
        ASSERT_EQ(ioctl(IOCTL_STOP_VS, stop), 0);
        EXPECT_EQ(reply(stop).active_sessions, 0);
        user_unmap(agent_, start);
        user_unmap(agent_, stop);
    }
    done = true;
    other.join();
    EXPECT_EQ(other_result, 0);
    ASSERT_FALSE(other_counts.empty());
    for (int n : other_counts) EXPECT_TRUE(n == 0 || n == 1) << n;
}

// Text fields that fill their arrays without a NUL are cut to fit, and nothing reads past a
// field: not the start's copies, the comparison of COW file paths and its message, the COW-file
// command or the queries. backing_dev is the last text of the record, so a copy that ran past
// it would run past the record.
TEST_F(SessionCommandTest, UnterminatedTextFieldsAreCutToTheirArrays) {
    auto unterminated = [](char* field, std::size_t size, char c) { std::memset(field, c, size); };
    uaddr_t start = startRequest();
    snap_shot_request& r = reply(start);
    unterminated(r.device_name, sizeof r.device_name, 'n');
    unterminated(r.device_path, sizeof r.device_path, 'p');
    unterminated(r.backing_file, sizeof r.backing_file, 'b');
    unterminated(r.backing_dev, sizeof r.backing_dev, 'd');
    r.time = 0x01010101;
    r.bfree = 0x0101010101010101ull;
    r.sec_get_freez = r.nsec_get_freez = r.sec_froze = r.nsec_froze = 0x01010101;
    ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
    ASSERT_EQ(reply(start).id, 1);
    {
        lock_debug_down_write(&session_list_lock);
        const other_info* oi = get_cow_session_by_id(1)->other_info;
        EXPECT_EQ(std::string(oi->device_name), std::string(255, 'n'));
        EXPECT_EQ(std::string(oi->device_path), std::string(4095, 'p'));
        EXPECT_EQ(std::string(oi->backing_device), std::string(4095, 'd'));
        EXPECT_EQ(std::string(oi->backing_file), std::string(4095, 'b')) << "the suffix is cut off";
        up_write(&session_list_lock);
    }
    auto text = [&](unsigned cmd) {
        uaddr_t gs = userBuffer(sizeof(get_string));
        userPtr<get_string>(gs)->id = 1;
        EXPECT_EQ(ioctl(cmd, gs), 0);
        return std::string(userPtr<get_string>(gs)->string);
    };
    EXPECT_EQ(text(IOCTL_GET_DEV_PATH), std::string(4095, 'p'));
    EXPECT_EQ(text(IOCTL_GET_BACKING_FILE), std::string(4095, 'b'));

    // The same unterminated base names the same (cut) COW file: it is in use.
    auto refused = [&](char c) {
        uaddr_t again = startRequest();
        unterminated(reply(again).backing_file, sizeof(snap_shot_request::backing_file), c);
        auto before = klog_last_seq();
        EXPECT_EQ(ioctl(IOCTL_START_VS2, again), -1);
        EXPECT_EQ(reply(again).id, -2);
        EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Backing file `" + std::string(4095, c) +
                                      "' is already in use by another active session.\n",
                                  before));
    };
    refused('b');

    // A COW-file path without a NUL is cut the same way.
    char path[] = "/tmp/vsm_cmds_cow_XXXXXX";
    int host_fd = ::mkstemp(path);
    ASSERT_GE(host_fd, 0);
    ::close(host_fd);
    uaddr_t scf = userBuffer(sizeof(set_cow_file));
    userPtr<set_cow_file>(scf)->id = 1;
    userPtr<set_cow_file>(scf)->fd = sys_open(path, O_RDWR);
    unterminated(userPtr<set_cow_file>(scf)->backing_file, sizeof(set_cow_file::backing_file), 'c');
    EXPECT_EQ(ioctl(IOCTL_SET_COW_FILE, scf), 0);
    ::unlink(path);
    EXPECT_EQ(text(IOCTL_GET_BACKING_FILE), std::string(4095, 'c'));
    refused('c');
}

// SESSION_STARTED is the driver's answer, not a request: one that comes with the request is
// neither kept with the session nor handed back by a start that did not start anything, so that
// an agent sending its last reply again does not read a refusal as a start.
TEST_F(SessionCommandTest, StartedBitOfTheRequestIsNeitherKeptNorReportedBack) {
    uaddr_t start = startRequest();
    reply(start).mode |= SESSION_STARTED | 0x100;
    ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
    EXPECT_EQ(reply(start).mode, USER_SPACE_FILE | SESSION_STARTED | 0x100);
    uaddr_t list = userBuffer(16 * sizeof(session_list));
    ASSERT_EQ(ioctl(IOCTL_GET_VS_LIST, list), 0);
    EXPECT_EQ(userPtr<session_list>(list)->mode, USER_SPACE_FILE | 0x100);

    uaddr_t refused = startRequest();  // the same base path: vsm1's COW file is not this one
    reply(refused).mode |= SESSION_STARTED;
    reply(refused).major = VSM_CLONE_MAJOR;
    EXPECT_EQ(ioctl(IOCTL_START_VS2, refused), -1);
    EXPECT_EQ(reply(refused).mode, USER_SPACE_FILE);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(1)), 0);
}

// A start links its session into the registry before its snapshot device, and so its id,
// exists. Until then the lookups do not find it: the agent would be handed id 0, which names no
// session, as the id of the device's snapshot.
TEST_F(SessionCommandTest, LookupsDoNotFindASessionBeforeItHasItsId) {
    long started = 1;
    joined_thread starter;
    {
        lock_holder replicas(&rw_mutex);  // the start waits there to make its snapshot device
        ASSERT_TRUE(eventually([&] { return replicas.held(); }));
        starter.t = command(IOCTL_START_VS2, startRequest(), &started);
        ASSERT_TRUE(eventually([] { return waiters(&rw_mutex) == 1; }));
        ASSERT_EQ(registered(), 1);

        uaddr_t dev = userBuffer(sizeof(snap_shot_request));
        reply(dev).major = int(MAJOR(part_->part()->bd_dev));
        reply(dev).minor = int(MINOR(part_->part()->bd_dev));
        reply(dev).id = 77;
        EXPECT_EQ(ioctl(IOCTL_GET_VS_DEV, dev), -1);
        EXPECT_EQ(reply(dev).id, 77);
        uaddr_t gs = userBuffer(sizeof(get_string));
        for (unsigned cmd : {IOCTL_GET_DEV_PATH, IOCTL_GET_BACKING_FILE}) {
            SCOPED_TRACE(cmd);
            EXPECT_EQ(ioctl(cmd, gs), -1);
        }
        EXPECT_EQ(ioctl(IOCTL_GET_SESSION_ERROR, gs), 0);
        EXPECT_STREQ(userPtr<get_string>(gs)->string, "NO ERROR");
    }
    starter.join();
    ASSERT_EQ(started, 0);
    uaddr_t dev = userBuffer(sizeof(snap_shot_request));
    reply(dev).major = int(MAJOR(part_->part()->bd_dev));
    reply(dev).minor = int(MINOR(part_->part()->bd_dev));
    EXPECT_EQ(ioctl(IOCTL_GET_VS_DEV, dev), 0);
    EXPECT_EQ(reply(dev).id, 1);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(1)), 0);
}

// A device number has 12 bits of major and 20 of minor: a request whose numbers do not fit
// names no device, rather than the one its bits would fold onto once packed (the partition
// itself, or a snapshot device, which is never snapshotted).
TEST_F(SessionCommandTest, DeviceNumbersOutsideTheirRangesNameNoDevice) {
    const int major = int(MAJOR(part_->part()->bd_dev)), minor = int(MINOR(part_->part()->bd_dev));
    ASSERT_EQ(ioctl(IOCTL_START_VS2, startRequest()), 0);  // vsm1, with a filesystem on it
    super_block* snap_sb = testfs_mount(MKDEV(VSM_CLONE_MAJOR, 1));
    ASSERT_FALSE(IS_ERR_OR_NULL(snap_sb));
    struct numbers {
        int major, minor;
    };
    const numbers cases[] = {
        {major + 4096, minor},
        {major - 4096, minor},
        {0, (major << 20) | minor},
        {VSM_CLONE_MAJOR + 4096, 1},
        {VSM_CLONE_MAJOR - 4096, 1},
        {0, (VSM_CLONE_MAJOR << 20) | 1},
    };
    for (const numbers& n : cases) {
        SCOPED_TRACE(std::to_string(n.major) + "," + std::to_string(n.minor));
        uaddr_t start = startRequest("/tmp/vsm-cmds-range");
        reply(start).major = n.major;
        reply(start).minor = n.minor;
        auto before = klog_last_seq();
        EXPECT_EQ(ioctl(IOCTL_START_VS2, start), -1);
        EXPECT_EQ(reply(start).mode & SESSION_STARTED, 0);
        EXPECT_EQ(registered(), 1);
        const std::string nums = std::to_string(n.major) + "," + std::to_string(n.minor);
        EXPECT_EQ(klog_count("<3>vsm: ERROR: please check that the device (" + nums +
                                 ") is mounted!\n",
                             before),
                  1u);
        EXPECT_FALSE(klog_contains("starting new session", before));
        user_unmap(agent_, start);
    }
    EXPECT_EQ(testfs_umount(snap_sb), 0);
    uaddr_t stop = idRequest(1);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, stop), 0);
    EXPECT_EQ(registered(), 0);
}

// The unload stops each session before it leaves the registry; in between, the watchdog can
// still find it there and take a reference to inspect it (as its collection does, holding
// session_list_lock). The unload must not release the session while that reference is held.
TEST_F(SessionCommandTest, UnloadKeepsASessionUntilTheWatchdogsReferenceIsGiven) {
    ASSERT_EQ(ioctl(IOCTL_START_VS2, startRequest()), 0);
    down_read(&session_list_lock);
    cow_session* cs = list_first_entry(&session_list_head, cow_session, list);
    up_read(&session_list_lock);

    long unloaded = 1;
    std::unique_ptr<watched_thread> unloader;
    {
        lock_holder inspection(&session_list_lock);
        ASSERT_TRUE(eventually([&] { return inspection.held(); }));
        unloader = std::make_unique<watched_thread>(
            [&] { unloaded = ioctl(IOCTL_UNLOAD, 0); }, agent_);
        // The session is stopped; its unlink waits for the registry.
        ASSERT_TRUE(eventually([] { return waiters(&session_list_lock) == 1; }));
        inc_users(cs);
    }
    // Past the registry, the unload either releases the session or waits for the reference.
    ASSERT_TRUE(eventually([&] {
        return unloader->done() || (waiters(&session_list_lock) == 0 && unloader->asleep_or_done());
    }));
    EXPECT_FALSE(unloader->done()) << "the session was released under a held reference";
    if (!unloader->done()) {
        EXPECT_EQ(cs->clone_id, 1);  // still the session's record
        dec_users(cs);
    }
    unloader->join();
    EXPECT_EQ(unloaded, 0);
    EXPECT_EQ(registered(), 0);
}

// The hook goes once nobody has the disk open (its filesystem unmounted, the device closed):
// by the stop of a session without tracking, or by the unload that ends a tracking session.
// The disk gets its own request function back all the same, and the writes of its next user
// reach it.
TEST_F(SessionCommandTest, TheHookOfADiskNobodyHasOpenIsTakenAwayAllTheSame) {
    struct {
        const char* what;
        int mode;
        unsigned last;  // the command that takes the hook away
    } cases[] = {
        {"stop", USER_SPACE_FILE, IOCTL_STOP_VS},
        {"unload", USER_SPACE_FILE | CHANGE_TRACKING, IOCTL_UNLOAD},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uaddr_t start = startRequest();
        reply(start).mode = c.mode;
        ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
        ASSERT_TRUE(hooked());
        ASSERT_EQ(testfs_umount(sb_), 0);
        sb_ = nullptr;
        blkdev_put(part_->part(), FMODE_READ | FMODE_WRITE);  // nobody has the disk open now
        EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(reply(start).id)), 0);
        if (c.last == IOCTL_UNLOAD) {
            EXPECT_TRUE(hooked()) << "the tracking keeps the hook after the stop";
            EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
        }
        ASSERT_EQ(blkdev_get(part_->part(), FMODE_READ | FMODE_WRITE), 0);
        EXPECT_FALSE(hooked());
        host::testing::test_bio w(part_->part(), WRITE, 0, 4096);
        w.fill(7);
        EXPECT_EQ(w.run(), 0);
        sb_ = testfs_mount(part_->part()->bd_dev);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
        if (c.last == IOCTL_UNLOAD) break;  // the module takes no more sessions
    }
}

// The last stop of a disk nobody has open meets a shortage of memory while it takes the hook
// away (the whole disk's device is in no cache then). The hook must still go, or at least every
// write of the disk's next user must still reach the disk, a later session of the disk must
// still pass writes on, and the unload must take the hook away.
TEST_F(SessionCommandTest, WritesReachADiskWhoseLastStopCouldNotLookItUp) {
    uaddr_t start = startRequest();
    ASSERT_EQ(ioctl(IOCTL_START_VS2, start), 0);
    ASSERT_TRUE(hooked());
    ASSERT_EQ(testfs_umount(sb_), 0);
    sb_ = nullptr;
    blkdev_put(part_->part(), FMODE_READ | FMODE_WRITE);  // nobody has the disk open now
    fault_rule r;
    r.kind = fault_kind::kmalloc;
    r.site = "backupdriver/mrf.cc:unset_mrf";
    r.times = -1;
    fault_add_rule(r);
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(reply(start).id)), 0);
    fault_clear_rules();
    ASSERT_EQ(blkdev_get(part_->part(), FMODE_READ | FMODE_WRITE), 0);
    {
        host::testing::test_bio w(part_->part(), WRITE, 0, 4096);
        w.fill(7);
        EXPECT_EQ(w.run(), 0) << "a write after the stop";
    }
    sb_ = testfs_mount(part_->part()->bd_dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
    uaddr_t again = startRequest("/tmp/vsm-cmds-again");
    ASSERT_EQ(ioctl(IOCTL_START_VS2, again), 0);
    {
        host::testing::test_bio w(part_->part(), WRITE, 0, 4096);
        w.fill(8);
        EXPECT_EQ(w.run(), 0) << "a write while the next session runs";
    }
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(reply(again).id)), 0);
    EXPECT_FALSE(klog_contains("could not find MRF."));
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    EXPECT_FALSE(hooked()) << "the unload takes the hook away";
}

// A disk that goes away while its change tracking holds the hook, and comes back under the same
// numbers, runs without the hook until a start hooks it again: its writes meanwhile reach no
// record, so the first fetch after that start reports tracking incomplete, while the start is
// the new baseline for the fetches after it.
TEST_F(SessionCommandTest, WritesToADiskThatCameBackWithoutTheHookAreReportedMissed) {
    auto tracking = [this] {
        EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
        uaddr_t req = userBuffer(sizeof(change_recrod_request_v2));
        *userPtr<change_recrod_request_v2>(req) = {64, -1, -1, userBuffer(64 * 32)};
        EXPECT_GE(ioctl(IOCTL_GET_CHANGED_RECORDS_V2, req), 0);
        return userPtr<change_recrod_request_v2>(req)->tracking;
    };
    auto tracked_start = [this] {
        uaddr_t start = startRequest();
        reply(start).mode |= CHANGE_TRACKING;
        EXPECT_EQ(ioctl(IOCTL_START_VS2, start), 0);
        return reply(start).id;
    };
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(tracked_start())), 0);
    ASSERT_TRUE(hooked()) << "the tracking keeps the hook";
    EXPECT_EQ(tracking(), 1);

    ASSERT_EQ(testfs_umount(sb_), 0);
    sb_ = nullptr;
    const dev_t dev = part_->part()->bd_dev;
    part_.reset();
    part_ = std::make_unique<ram_partition>(20480, 2048, 8192);
    ASSERT_EQ(part_->part()->bd_dev, dev) << "the new disk has the old one's numbers";
    EXPECT_FALSE(hooked());
    host::testing::test_bio unseen(part_->part(), WRITE, 64, 4096);
    unseen.fill(3);
    EXPECT_EQ(unseen.run(), 0);
    sb_ = testfs_mount(dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb_));

    const int id = tracked_start();
    EXPECT_TRUE(hooked());
    EXPECT_EQ(tracking(), 0) << "the write made without the hook is reported missed";
    EXPECT_EQ(tracking(), 1) << "the start is the new baseline";
    EXPECT_EQ(ioctl(IOCTL_STOP_VS, idRequest(id)), 0);
}

}  // namespace
}  // namespace vsm::test
