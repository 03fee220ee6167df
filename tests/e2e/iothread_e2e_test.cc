// The I/O threads of live sessions against the commands that end them: a stop while writers
// keep copying chunks, a stop while a thread wait holds the session, and the no-thread command
// racing a stop and a start.

#include <cstdio>
#include <cstdlib>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "e2e_fixture.h"
#include "tests/common/eventually.h"
#include "tests/common/waiters.h"
#include "host/testing.h"

namespace vsm::e2e {
namespace {

constexpr u64 kChunk = 65536;

using testutil::eventually;
using testutil::waiters;

// A command that never returns keeps workLock, so nothing after it could run, the fixture's
// unload included: the test ends the process with its failure.
[[noreturn]] void fail_hung(const std::string& what) {
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// Writer processes that keep writing 128 KiB across a chunk boundary, so that every write copies
// two chunks one after the other. Writer i writes chunks i+k and i+k+1 at its k-th write: its
// first chunk is often one whose copy its neighbour has under way, which it waits for before it
// copies its own second chunk.
class two_chunk_writers {
public:
    two_chunk_writers(const std::vector<process*>& procs, const std::string& node, unsigned seed) {
        for (std::size_t i = 0; i < procs.size(); ++i) {
            process* p = procs[i];
            threads_.emplace_back([this, p, node, seed, i] {
                process_enter(p);
                int fd = sys_open(node.c_str(), O_RDWR);
                EXPECT_GE(fd, 0);
                uaddr_t buf = user_map(p, 2 * kChunk);
                std::memset(user_ptr(p, buf, 2 * kChunk), int(i + 1), 2 * kChunk);
                for (u64 k = 0; !stop_.load(); ++k) {
                    u64 chunk = (i + k + seed) % 123;  // chunks 0..123 of the 125
                    sys_pwrite(fd, buf, 2 * kChunk, loff_t(chunk * kChunk + kChunk / 2));
                    writes_++;
                }
                user_unmap(p, buf);
                sys_close(fd);
                process_enter(nullptr);
            });
        }
    }
    ~two_chunk_writers() { join(); }
    void join() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    int writes() const { return writes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0};
    std::vector<std::thread> threads_;
};

// Writers that found the session before the stop raised its flag keep making copies while the
// I/O threads leave one by one: a copy for a slot whose thread has gone must not keep the other
// threads, and so the stop holding workLock, waiting for good.
TEST_F(SystemTest, TrackingStopReturnsWhileTwoChunkWritersRaceIt) {
    constexpr int kRounds = 40;
    constexpr int kIoThreads = 4;
    constexpr int kWriters = 24;  // enough that some are still copying when the threads are told to end
    std::vector<process*> procs;
    for (int i = 0; i < kWriters; ++i) procs.push_back(otherProcess("writer"));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int id = startSession("cow" + std::to_string(round));
        ASSERT_GT(id, 0);
        for (int t = 0; t < kIoThreads; ++t) {
            runIoThread(id, t);
            ASSERT_TRUE(ctl_->thread_wait(id).ok());
        }
        two_chunk_writers writers(procs, part_node_, unsigned(round));
        ASSERT_TRUE(eventually([&] { return writers.writes() >= 6; }));
        std::atomic<bool> stopped{false};
        std::thread stopper = process_spawn(agent_, [&] {
            snap_shot_request reply{};
            EXPECT_TRUE(ctl_->stop(id, reply).ok());
            stopped = true;
        });
        if (!eventually([&] { return stopped.load(); }))
            fail_hung("round " + std::to_string(round) + ": the stop did not return");
        stopper.join();
        writers.join();
        stopThreads();
        EXPECT_EQ(atomic_read(&total_cow_pages), 0) << "every copy's pages were freed";
        EXPECT_TRUE(list_empty(&cow_pids_list)) << "every I/O thread has left";
    }
}

// The no-thread command fails a session and stops it. A stop and a start that queue for
// workLock meanwhile must find the failed session stopped, not have the command stop the new
// session that takes its id. The command is held inside its cleanup of the queued copy (by
// that copy's chunk lock) until both are queued behind it.
TEST_F(SystemTest, NoThreadCommandStopsOnlyTheSessionItFailed) {
    int id = startSession("cow.a");
    ASSERT_EQ(id, 1);
    writeDevice(3 * kChunk, pattern(4096, 3));  // its copy waits for a thread that never comes

    cow_session* cs = sessionById(id);
    ASSERT_NE(cs, nullptr);
    if_chunk* queued = nullptr;
    {
        spin_irqsave_guard g(&cs->thread_info->io_threads_lock);
        list_head* list = &cs->thread_info->io_threads[0]->io_list;
        ASSERT_FALSE(list_empty(list));
        queued = list_first_entry(list, if_chunk, submit_list);
    }
    lock_debug_down(&queued->virt_lock);

    long no_thread = 0;
    std::thread command = process_spawn(agent_, [&] { no_thread = ctl_->no_thread_shutdown(id).value; });
    ASSERT_TRUE(eventually([&] { return waiters(&queued->virt_lock) == 1; }));
    // The stop's own work, without the command's reply (whose session count is read after
    // workLock is given up, and would race with the start).
    std::thread stop = process_spawn(agent_, [&] {
        auto* ssr = static_cast<snap_shot_request*>(kzalloc(sizeof(snap_shot_request), GFP_KERNEL));
        ssr->id = id;
        EXPECT_EQ(ioctl_stop_vsm_session(ssr), 0);
        kfree(ssr);
    });
    ASSERT_TRUE(eventually([&] { return waiters(&workLock) == 1; }));
    int new_id = 0;
    std::thread start = process_spawn(agent_, [&] { new_id = startSession("cow.b"); });
    ASSERT_TRUE(eventually([&] { return waiters(&workLock) == 2; }));
    up(&queued->virt_lock);
    command.join();
    stop.join();
    start.join();

    EXPECT_EQ(no_thread, -1);
    ASSERT_EQ(new_id, 1) << "the new session took the id";
    int count = -1;
    ctl_->session_count(count);
    EXPECT_EQ(count, 1) << "the new session was stopped";
    std::string path;
    EXPECT_TRUE(ctl_->backing_file(1, path).ok());
    EXPECT_EQ(path, (dir_ / "cow.b").string() + ".cow_vsm1");
    std::string text;
    ctl_->session_error(1, text);
    EXPECT_EQ(text, "") << "the new session is healthy";
}

// A thread wait holds its session while it waits for the next thread to start, and the start
// needs workLock, which a stop holds while it waits for the session's references: a stop that
// comes between the wait and the lent thread's start must not wait for the wait to time out
// (the clock stands still here, so it never would). The wait fails, the stop returns, and the
// thread finds no session and leaves.
TEST_F(SystemTest, StopDoesNotWaitForAThreadWaitWhoseThreadQueuesBehindIt) {
    const int id = startSession();
    ASSERT_GT(id, 0);
    cow_session* cs = sessionById(id);
    ASSERT_NE(cs, nullptr);
    clock_freeze();
    long waited = 0;
    std::thread wait = process_spawn(agent_, [&] { waited = ctl_->thread_wait(id).value; });
    ASSERT_TRUE(eventually([&] { return get_users(cs) == 1; })) << "the wait holds the session";
    std::atomic<bool> stopped{false};
    const u64 before = klog_last_seq();
    std::thread stop = process_spawn(agent_, [&] {
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->stop(id, reply).ok());
        stopped = true;
    });
    const std::string stopping = "stopping vsm session vsm" + std::to_string(id);
    ASSERT_TRUE(eventually([&] { return klog_contains(stopping, before); })) << "the stop has begun";
    process* io = otherProcess("jzr_io");
    long served = -100;
    std::thread lend = process_spawn(io, [&] {
        agent::control c(io);
        EXPECT_TRUE(c.open());
        int fd = sys_open((dir_ / "cow.late").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        served = c.run_io_thread(0, id, fd, user_map(io, 65536), 65536).value;
        sys_close(fd);
    });
    ASSERT_TRUE(eventually([&] { return stopped || waiters(&workLock) == 1; }))
        << "the thread queues behind the stop";
    // The stop's own short sleeps (its poll of the references sleeps a millisecond now and then
    // when the machine is busy) need the clock: it is moved on a millisecond a poll, never as
    // far as the wait's 30 s.
    std::int64_t moved_ms = 0;
    const bool returned = eventually(
        [&] {
            if (stopped.load()) return true;
            if (moved_ms < 20000) clock_advance_ms(1), ++moved_ms;
            return false;
        },
        std::chrono::seconds(30));
    if (!returned) clock_advance_ms(30000);  // the wait's time-out lets everything go
    stop.join();
    wait.join();
    lend.join();
    EXPECT_TRUE(returned) << "the stop waited for the thread wait's time-out";
    EXPECT_EQ(waited, -1) << "no thread started for the wait";
    EXPECT_EQ(served, 0);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

// The agent's I/O threads are killed while a write's copy of a chunk is held at the disk and an
// agent's snapshot read of that chunk waits for the copy. The copy, ended at its closed slot,
// leaves the chunk preserved but not in the COW file, so the read now needs the file, and no
// thread will ever serve it: it fails at once instead of waiting for a stop's cleanup.
TEST_F(SystemTest, SnapshotReadThatNeedsTheCowFileAfterTheThreadsLeftFailsAtOnce) {
    constexpr u64 kAt = 5 * kChunk;
    int id = startSession();
    ASSERT_GT(id, 0);
    process* io = otherProcess("jzr_io");
    const std::string cow = (dir_ / "cow.killed").string();
    std::atomic<bool> io_done{false};
    std::thread io_thread = process_spawn(io, [&] {
        agent::control c(io);
        EXPECT_TRUE(c.open());
        int fd = sys_open(cow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        c.run_io_thread(0, id, fd, user_map(io, 65536), 65536);
        sys_close(fd);
        io_done = true;
    });
    ASSERT_TRUE(ctl_->thread_wait(id).ok());
    lock_debug_down(&workLock);
    cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);

    disk_hold(disk_, DISK_HOLD_READS);
    process* writer = otherProcess("writer");
    std::thread write([&] { writeDevice(kAt, pattern(4096, 5), writer); });
    ASSERT_TRUE(disk_wait_held(disk_, 1, 10000)) << "the copy's read is held";
    if_chunk* ic = get_and_inc_if(cs, 5);
    ASSERT_NE(ic, nullptr);
    process* reader = otherProcess("jzr_reader");
    std::atomic<bool> read_done{false};
    ssize_t n = 0;
    int err = 0;
    std::thread read([&] {
        process_enter(reader);
        int fd = sys_open(("/dev/vsm" + std::to_string(id)).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        uaddr_t buf = user_map(reader, 4096);
        errno = 0;
        n = sys_pread(fd, buf, 4096, loff_t(kAt));
        err = errno;
        sys_close(fd);
        process_enter(nullptr);
        read_done = true;
    });
    ASSERT_TRUE(eventually([&] { return waiters(&ic->virt_lock) == 1; })) << "the read waits for the copy";
    put_and_dec_if(cs, ic);

    ASSERT_EQ(kill_process(io, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return io_done.load(); })) << "the killed thread left";
    disk_hold(disk_, 0);
    disk_release_held(disk_);
    write.join();
    if (!eventually([&] { return read_done.load(); }, std::chrono::seconds(10)))
        fail_hung("the snapshot read waits for an I/O thread that has left");
    read.join();
    io_thread.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EIO);
    std::string text;
    ctl_->session_error(id, text);
    EXPECT_EQ(text, "NO THREADS");
    snap_shot_request reply{};
    EXPECT_TRUE(ctl_->stop(id, reply).ok());
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
}

}  // namespace
}  // namespace vsm::e2e
