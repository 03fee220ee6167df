// Tasks, kernel threads, signals, processes and the host clocks (sped up, stopped, stepped).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "host/sched.h"
#include "host/testing.h"
#include "tests/host/core_test_util.h"

namespace host {
namespace {

using testing::eventually;

// Runs real threads as host tasks and checks how sleeping, waking, signals and time act on them.
// Most tests follow one pattern: a thread publishes its task pointer, the test polls until that
// task is asleep, then wakes it, signals it or changes the clock, and reads the result after a
// join or a stop. Waiting for the sleep first matters, since the action would otherwise arrive
// before there was anything to end. Clock speed, injected faults and the test thread's pending
// signals outlast a test, so the fixture resets them.
class CoreSched : public ::testing::Test {
protected:
    void TearDown() override {
        clock_set_speed(1);
        fault_reset_all();
        flush_signals(get_current());
    }
};

TEST_F(CoreSched, ThreadsTheHostDidNotStartGetTheirOwnTask) {
    task_struct* main_task = get_current();
    EXPECT_EQ(get_current(), main_task);
    EXPECT_EQ(static_cast<task_struct*>(current), main_task);
    std::set<pid_t> pids{main_task->pid};
    std::vector<std::thread> threads;
    // Holds copies, so the checks after the join do not depend on the tasks of threads that have
    // ended.
    std::vector<task_struct> seen(4);
    // Each thread writes its own element, so no lock is needed. The index is captured by value
    // because the loop goes on changing it.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = *get_current(); });
    for (auto& t : threads) t.join();
    for (const task_struct& t : seen) {
        EXPECT_TRUE(pids.insert(t.pid).second) << "pids are unique";
        EXPECT_EQ(t.proc, nullptr);
        EXPECT_EQ(t.flags & PF_KTHREAD, 0u);
        EXPECT_EQ(t.addr_limit.seg, USER_DS.seg);
        EXPECT_STREQ(t.comm, "unnamed");
    }

    // The name is cut to 15 characters, which leaves room for the terminating zero.
    set_task_comm(main_task, "a-name-longer-than-fifteen");
    char buf[TASK_COMM_LEN];
    EXPECT_STREQ(get_task_comm(buf, main_task), "a-name-longer-t");
    // Values out of range are clamped and not refused: -40 becomes -20.
    set_user_nice(main_task, -40);
    EXPECT_EQ(task_nice(main_task), -20);
    set_user_nice(main_task, 5);
    EXPECT_EQ(task_nice(main_task), 5);
}

// A kernel thread that sleeps until asked to stop, counting its wake-ups.
struct sleeper_state {
    // The fields are atomic because the kernel thread writes them while the test polls.
    std::atomic<bool> ran{false};
    std::atomic<task_struct*> self{nullptr};
    std::atomic<int> wakeups{0};
};

int sleeper(void* data) {
    auto* s = static_cast<sleeper_state*>(data);
    s->self = get_current();
    s->ran = true;
    while (!kthread_should_stop()) {
        // The state is set before the stop flag is read again. A stop that comes between the two
        // makes the task runnable, so schedule() returns at once; with the check first, that
        // wake-up could be missed.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop()) schedule();
        // Needed when the second check skipped schedule(), which leaves the task still marked as
        // sleeping.
        __set_current_state(TASK_RUNNING);
        s->wakeups++;
    }
    // Comes back as the answer of kthread_stop.
    return 42;
}

TEST_F(CoreSched, KthreadStartsOnWakeUpAndStopsOnRequest) {
    sleeper_state s;
    // The formatted name is vsm_worker/7-with-a-long-tail, and its first 15 characters are kept.
    task_struct* t = kthread_create(sleeper, &s, "vsm_%s/%d-with-a-long-tail", "worker", 7);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(t->comm, "vsm_worker/7-wi");
    EXPECT_TRUE(t->flags & PF_KTHREAD);
    EXPECT_EQ(t->proc, nullptr);
    EXPECT_FALSE(kthread_started(t)) << "a created kthread waits for its first wake-up";
    wake_up_process(t);
    EXPECT_TRUE(kthread_started(t));
    ASSERT_TRUE(eventually([&] { return s.ran.load(); }));
    EXPECT_EQ(s.self, t);
    wake_up_process(t);
    ASSERT_TRUE(eventually([&] { return s.wakeups >= 1; }));
    // Asks the thread to stop, wakes it and waits for its end. It uses s on this stack, so it has
    // to be over before the test returns.
    EXPECT_EQ(kthread_stop(t), 42);
}

TEST_F(CoreSched, KthreadStoppedBeforeItRanNeverRunsItsFunction) {
    sleeper_state s;
    task_struct* t = kthread_create(sleeper, &s, "never");
    ASSERT_FALSE(IS_ERR(t));
    // The first wake-up never came, so there is no return value to pass on and -EINTR is answered
    // in its place.
    EXPECT_EQ(kthread_stop(t), -EINTR);
    EXPECT_FALSE(s.ran);
}

int returns_at_once(void*) { return 7; }

// Started by its wake-up, a kthread runs: a timed schedule without a sleeping state returns.
int schedules_while_running(void*) { return schedule_timeout(100000) > 0 ? 7 : -1; }

TEST_F(CoreSched, KthreadThatEndedByItselfCanStillBeStopped) {
    for (auto fn : {returns_at_once, schedules_while_running}) {
        task_struct* t = kthread_run(fn, nullptr, "quick");
        ASSERT_FALSE(IS_ERR(t));
        // Waits until the function has returned, so the stop below meets a finished thread. The
        // task and its result must be kept until then.
        ASSERT_TRUE(eventually([&] { return kthread_exited(t); }));
        EXPECT_EQ(kthread_stop(t), 7);
    }
}

// When kthread_stop returns, the thread is gone, its thread-local destructors included: a
// module unloaded after it leaves nothing of the thread running its code or holding memory.
std::atomic<bool> thread_local_gone{false};
std::atomic<bool> thread_local_used{false};
struct ends_slowly {
    bool used = false;
    ~ends_slowly() {
        if (!used) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        thread_local_gone = true;
    }
};
thread_local ends_slowly slow_end;

int uses_a_thread_local(void*) {
    slow_end.used = true;
    thread_local_used = true;
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 3;
}

int uses_a_thread_local_and_ends(void*) {
    slow_end.used = true;
    return 7;
}

TEST_F(CoreSched, KthreadStopReturnsOnceTheThreadHasEnded) {
    for (bool ends_by_itself : {false, true}) {
        thread_local_gone = thread_local_used = false;
        task_struct* t = kthread_run(
            ends_by_itself ? uses_a_thread_local_and_ends : uses_a_thread_local, nullptr, "slowend");
        ASSERT_FALSE(IS_ERR(t));
        if (ends_by_itself) {
            ASSERT_TRUE(eventually([&] { return kthread_exited(t); }));
        } else {
            ASSERT_TRUE(eventually([&] { return thread_local_used.load(); }));
        }
        EXPECT_EQ(kthread_stop(t), ends_by_itself ? 7 : 3);
        EXPECT_TRUE(thread_local_gone)
            << "the thread was still ending (ended by itself: " << ends_by_itself << ")";
    }
}

TEST_F(CoreSched, KthreadCreationFailsWhenInjected) {
    // The first creation succeeds and the second fails. The failure comes as an error pointer, so
    // IS_ERR is the test to use and not a comparison with null.
    fault_fail_nth(fault_kind::kthread, 2);
    task_struct* first = kthread_create(returns_at_once, nullptr, "first");
    task_struct* second = kthread_create(returns_at_once, nullptr, "second");
    ASSERT_FALSE(IS_ERR(first));
    ASSERT_TRUE(IS_ERR(second));
    EXPECT_EQ(PTR_ERR(second), -ENOMEM);
    // This thread was never woken, so it is stopped without having run.
    EXPECT_EQ(kthread_stop(first), -EINTR);
}

// Ping-pong between two tasks with set_current_state/schedule and wake_up_process: a lost
// wake-up would leave both asleep.
TEST_F(CoreSched, WakeUpsAreNeverLost) {
    constexpr int rounds = 20000;
    std::atomic<int> turn{0};  // even: the test thread's move, odd: the partner's
    std::atomic<task_struct*> partner{nullptr};
    task_struct* self = get_current();
    // Marks the task as sleeping before it looks at turn. If the other side moves in between, its
    // wake-up makes the task runnable again and schedule() returns, after which turn is read once
    // more.
    auto wait_for = [&](int parity) {
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (turn.load() % 2 == parity) break;
            schedule();
        }
        // The loop is left with the sleeping state still set, so it is undone here.
        __set_current_state(TASK_RUNNING);
    };
    std::thread t([&] {
        partner = get_current();
        for (int i = 0; i < rounds; ++i) {
            wait_for(1);
            // The move must come before the wake-up, or the woken task could read the old turn and
            // sleep again with nobody left to wake it.
            turn++;
            wake_up_process(self);
        }
    });
    // The loop below needs a task to wake, so it cannot start before the partner has published its
    // own.
    ASSERT_TRUE(eventually([&] { return partner.load() != nullptr; }));
    for (int i = 0; i < rounds; ++i) {
        turn++;
        wake_up_process(partner);
        wait_for(0);
    }
    t.join();
    // Each round has one move from either side, which makes 40000.
    EXPECT_EQ(turn, 2 * rounds);
}

TEST_F(CoreSched, SignalsPendIgnoreAndFlush) {
    task_struct* t = get_current();
    EXPECT_FALSE(signal_pending(t));
    send_sig(SIGUSR1, t, 0);
    EXPECT_TRUE(signal_pending(t));
    // Pending is not the same as fatal: SIGUSR1 counts for the first and not for the second.
    EXPECT_FALSE(fatal_signal_pending(t));
    ignore_signal(t, SIGUSR1);  // ignoring discards the pending one
    EXPECT_FALSE(signal_pending(t));
    // An ignored signal is dropped when it is sent, so allowing it afterwards does not bring it
    // back.
    send_sig(SIGUSR1, t, 0);
    EXPECT_FALSE(signal_pending(t));
    allow_signal(SIGUSR1);
    send_sig(SIGUSR1, t, 0);
    EXPECT_TRUE(signal_pending(t));
    flush_signals(t);
    EXPECT_FALSE(signal_pending(t));

    disallow_signal(SIGKILL);  // SIGKILL cannot be ignored
    send_sig(SIGKILL, t, 0);
    EXPECT_TRUE(fatal_signal_pending(t));
    flush_signals(t);
    // Valid numbers run from 1 to _NSIG, and the values just outside are refused.
    EXPECT_EQ(send_sig(0, t, 0), -EINVAL);
    EXPECT_EQ(send_sig(_NSIG + 1, t, 0), -EINVAL);
}

// A task of a process that sleeps in one way until the test is done with it.
struct process_sleeper {
    enum how { interruptible, killable, uninterruptible };
    std::thread th;
    std::atomic<task_struct*> task{nullptr};
    // Reaches 1 at most, because the thread stops sleeping as a task once it has seen a signal.
    std::atomic<int> woken{0};
    std::atomic<bool> done{false};
    semaphore never;  // nobody ups it
    // Returns once the thread has published its task, so task can be used right away. The thread
    // may not be asleep yet; tests that need that wait for it themselves.
    process_sleeper(process* p, how h) {
        sema_init(&never, 0);
        th = process_spawn(p, [this, h] {
            task = get_current();
            while (!done) {
                // Far longer than any test, so in practice a signal is what ends it.
                if (h == interruptible) msleep_interruptible(1000u * 1000 * 1000);
                // An answer of 0 would mean the semaphore was taken, and it is then given back. A
                // kill ends the wait with an error and takes nothing.
                if (h == killable && down_killable(&never) == 0) up(&never);
                // No signal ends this sleep, so it is kept to 20 jiffies at a time and the pending
                // signal is noticed in between.
                if (h == uninterruptible) schedule_timeout_uninterruptible(20);
                if (signal_pending(get_current())) {
                    woken++;
                    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        EXPECT_TRUE(eventually([&] { return task.load() != nullptr; }));
    }
    ~process_sleeper() {
        // The process is read before `done` lets the thread end: its task is freed with it.
        process* proc = task.load()->proc;
        done = true;
        // Goes to the whole process, so sleepers of the same process that are still alive see it
        // too.
        kill_process(proc, SIGKILL);  // ends any sleep a signal can end
        th.join();
    }
};

// A kill reaches every task of the process, however it sleeps and whichever way the kill is
// sent, and no task of another process.
TEST_F(CoreSched, AKillReachesEveryTaskOfItsProcessOnly) {
    for (bool to_one_task : {false, true}) {
        SCOPED_TRACE(to_one_task ? "send_sig to one task" : "kill_process");
        process* p = process_create("jzragent");
        process* other = process_create("other");
        {
            // The inner scope ends all four sleepers before their processes are destroyed below.
            process_sleeper a(p, process_sleeper::interruptible);
            process_sleeper b(p, process_sleeper::killable);
            process_sleeper c(p, process_sleeper::uninterruptible);
            process_sleeper bystander(other, process_sleeper::interruptible);
            ASSERT_TRUE(eventually([&] {
                for (process_sleeper* s : {&a, &b, &c, &bystander})
                    if (!task_asleep(s->task)) return false;
                return true;
            })) << "every task is asleep when the kill comes";
            // Both ways must have the same effect: a SIGKILL sent to one task spreads to the other
            // tasks of its process.
            if (to_one_task)
                EXPECT_EQ(send_sig(SIGKILL, a.task, 0), 0);
            else
                EXPECT_EQ(kill_process(p, SIGKILL), 0);
            EXPECT_TRUE(eventually([&] { return a.woken == 1 && b.woken == 1 && c.woken == 1; }));
            for (process_sleeper* s : {&a, &b, &c}) EXPECT_TRUE(fatal_signal_pending(s->task));
            EXPECT_TRUE(task_asleep(bystander.task)) << "the other process's task was not woken";
            EXPECT_EQ(bystander.woken, 0);
            EXPECT_FALSE(signal_pending(bystander.task));
        }
        process_destroy(other);
        process_destroy(p);
    }
}

// A signal sent to a process is pending for all its tasks in the shared set and wakes one
// sleeper; handlers belong to the process; flush_signals empties the caller's own set and the
// shared one; disallow_signal ignores later signals without dropping pending ones.
TEST_F(CoreSched, ProcessSignalsAndHandlersAreSharedByItsTasks) {
    process* p = process_create("jzragent");
    process* other = process_create("other");
    task_struct* self = get_current();
    // The test thread becomes a task of p as well, so the shared set can be seen from two tasks.
    process_enter(p);
    {
        process_sleeper b(p, process_sleeper::interruptible);
        process_sleeper bystander(other, process_sleeper::interruptible);
        task_struct* t = b.task;
        ASSERT_TRUE(eventually([&] { return task_asleep(t) && task_asleep(bystander.task); }));

        EXPECT_EQ(kill_process(p, SIGUSR1), 0);
        EXPECT_TRUE(eventually([&] { return b.woken == 1; })) << "the sleeper was woken";
        EXPECT_TRUE(signal_pending(self));
        EXPECT_TRUE(signal_pending(t));
        EXPECT_FALSE(fatal_signal_pending(t));
        EXPECT_FALSE(signal_pending(bystander.task));
        EXPECT_EQ(send_sig(SIGUSR2, t, 0), 0);  // t's own
        // Empties this task's own set and the shared one. SIGUSR2 was sent to t alone, so t still
        // has a signal pending.
        flush_signals(self);
        EXPECT_FALSE(signal_pending(self)) << "the shared set is empty";
        EXPECT_TRUE(signal_pending(t)) << "another task's own signal stays";
        flush_signals(t);

        // One task's disallow_signal is the whole process's handler.
        EXPECT_EQ(send_sig(SIGTERM, t, 0), 0);
        EXPECT_EQ(disallow_signal(SIGTERM), 0);
        EXPECT_TRUE(signal_pending(t)) << "a pending signal is not dropped";
        flush_signals(t);
        EXPECT_TRUE(process_ignores_signal(p, SIGTERM));
        // Sending an ignored signal still answers 0; it just leaves nothing pending.
        EXPECT_EQ(send_sig(SIGTERM, t, 0), 0);
        EXPECT_EQ(kill_process(p, SIGTERM), 0);
        EXPECT_FALSE(signal_pending(t));
        EXPECT_FALSE(signal_pending(self));
        EXPECT_FALSE(process_ignores_signal(other, SIGTERM));
        EXPECT_EQ(allow_signal(SIGTERM), 0);
        EXPECT_EQ(kill_process(p, SIGTERM), 0);
        EXPECT_TRUE(signal_pending(t));
        // The signal went to the process, so flushing from this task clears it for t too.
        flush_signals(self);

        // The call answers 0 even though it has no effect on SIGKILL.
        EXPECT_EQ(disallow_signal(SIGKILL), 0);
        EXPECT_FALSE(process_ignores_signal(p, SIGKILL)) << "SIGKILL cannot be ignored";
        for (int bad : {0, HOST_NSIG + 1}) {
            EXPECT_EQ(kill_process(p, bad), -EINVAL);
            EXPECT_EQ(disallow_signal(bad), -EINVAL);
            EXPECT_EQ(allow_signal(bad), -EINVAL);
        }
        EXPECT_FALSE(signal_pending(t));
    }
    flush_signals(self);  // the sleepers were ended by a kill of the process
    process_enter(nullptr);
    process_destroy(other);
    process_destroy(p);
}

// A kernel thread ignores signals until it allows them.
struct signalled_thread {
    std::atomic<bool> allowed{false};
    // Stored before done is set, so a reader that has seen done can rely on it.
    std::atomic<unsigned long> left{0};
    std::atomic<bool> done{false};
};

int sleeps_interruptibly(void* data) {
    auto* s = static_cast<signalled_thread*>(data);
    allow_signal(SIGTERM);
    // Set after allow_signal, so whoever sees it knows that SIGTERM will be accepted.
    s->allowed = true;
    s->left = msleep_interruptible(1000u * 1000 * 1000);
    s->done = true;
    // A signal left pending would end each of the sleeps below at once, and the loop would spin
    // until the stop.
    flush_signals(get_current());
    while (!kthread_should_stop()) schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

TEST_F(CoreSched, KthreadSignalsInterruptSleepOnlyOnceAllowed) {
    signalled_thread s;
    task_struct* t = kthread_run(sleeps_interruptibly, &s, "sig");
    // The flag alone is not enough, since it is set shortly before the sleep begins.
    ASSERT_TRUE(eventually([&] { return s.allowed.load() && task_asleep(t); }));
    send_sig(SIGUSR1, t, 0);  // still ignored by the kthread
    EXPECT_TRUE(task_asleep(t)) << "an ignored signal wakes nothing";
    EXPECT_FALSE(s.done);
    // The sleep has lasted a while when the signal comes (it asked for one jiffy more than its
    // milliseconds, as the kernel's does).
    clock_advance_ms(20);
    send_sig(SIGTERM, t, 0);
    ASSERT_TRUE(eventually([&] { return s.done.load(); }));
    EXPECT_GT(s.left, 0u) << "msleep_interruptible answers the time left";
    EXPECT_LE(s.left, 1000u * 1000 * 1000);
    EXPECT_EQ(kthread_stop(t), 0);
}

TEST_F(CoreSched, ProcessesOwnTheirThreads) {
    process* p = process_create("jzragent");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(process_comm(p), "jzragent");
    task_struct seen{};
    // The task is copied from inside the thread, because it may be gone by the time the thread is
    // joined.
    std::thread a = process_spawn(p, [&] { seen = *get_current(); });
    a.join();
    EXPECT_EQ(seen.proc, p);
    // All tasks of a process share its pid as their tgid, while each has a pid of its own.
    EXPECT_EQ(seen.tgid, process_pid(p));
    EXPECT_NE(seen.pid, process_pid(p));
    EXPECT_STREQ(seen.comm, "jzragent");
    std::thread b = process_spawn(
        p, [&] { seen = *get_current(); }, "jzrio");
    b.join();
    EXPECT_STREQ(seen.comm, "jzrio");

    task_struct* self = get_current();
    // Entering changes the group and the name of the task that is already running. Leaving makes
    // it its own group again, with tgid equal to pid.
    process_enter(p);
    EXPECT_EQ(self->proc, p);
    EXPECT_EQ(self->tgid, process_pid(p));
    EXPECT_STREQ(self->comm, "jzragent");
    process_enter(nullptr);
    EXPECT_EQ(self->proc, nullptr);
    EXPECT_EQ(self->tgid, self->pid);
    process_destroy(p);
}

TEST_F(CoreSched, SpedUpClockRunsLongSleepsQuickly) {
    clock_set_speed(1000);
    EXPECT_EQ(clock_speed(), 1000);
    unsigned long j0 = jiffies;
    unsigned long wall0 = get_seconds();
    struct ::timespec mono0, mono1;
    ktime_get_ts(&mono0);
    // The standard clock is not affected by the host's speed, so it measures the real time spent.
    auto real0 = std::chrono::steady_clock::now();
    msleep(60000);
    auto real = std::chrono::steady_clock::now() - real0;
    ktime_get_ts(&mono1);
    EXPECT_GE(jiffies - j0, 60000u);
    EXPECT_GE(get_seconds() - wall0, 59u);
    EXPECT_GE(mono1.tv_sec - mono0.tv_sec, 59);
    EXPECT_LT(real, std::chrono::seconds(30)) << "60 s at 1000x is 60 ms of real time";

    unsigned long j1 = jiffies;
    // The answer is the time left, which is 0 for a sleep that ran its full length.
    EXPECT_EQ(schedule_timeout_interruptible(3000), 0);
    EXPECT_GE(jiffies - j1, 3000u);
    ssleep(10);
    // Both sleeps are measured from j1: 3000 jiffies and ten seconds of 1000 each.
    EXPECT_GE(jiffies - j1, 13000u);
}

TEST_F(CoreSched, ClocksStayMonotonicAcrossSpeedChanges) {
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    // Reads both clocks without pause while the speed changes, and counts each reading that lies
    // before the previous one.
    std::thread reader([&] {
        unsigned long last_j = jiffies;
        struct ::timespec last {
        }, now;
        while (!stop) {
            unsigned long j = jiffies;
            ktime_get_ts(&now);
            if (j < last_j || now.tv_sec < last.tv_sec ||
                (now.tv_sec == last.tv_sec && now.tv_nsec < last.tv_nsec))
                backwards++;
            last_j = j;
            last = now;
        }
    });
    // The list has a stop, a restart from it and a speed below 1, as each change must go on from
    // the time already reached.
    for (double f : {1000.0, 1.0, 0.0, 250.0, 0.5, 1.0}) {
        unsigned long before = jiffies;
        clock_set_speed(f);
        EXPECT_GE(jiffies, before);
        // A real sleep, not a host one, so every speed stays in force for about 5 ms while the
        // reader runs, even speed 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(backwards, 0);
    struct ::timespec wall = current_kernel_time();
    // The two are read one after the other and may fall on either side of a second, hence the
    // tolerance.
    EXPECT_NEAR(static_cast<double>(wall.tv_sec), static_cast<double>(get_seconds()), 1.0);
}

TEST_F(CoreSched, SpeedChangeReachesASleepInProgress) {
    std::atomic<bool> woke{false};
    std::atomic<task_struct*> task{nullptr};
    std::thread t([&] {
        task = get_current();
        msleep(600000);  // ten minutes of host time
        woke = true;
    });
    // Has to come before the speed change; otherwise the sleep might begin at the new speed and
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return task && task_asleep(task); }));
    // Ten minutes at this speed are 6 ms of real time.
    clock_set_speed(100000);
    EXPECT_TRUE(eventually([&] { return woke.load(); }));
    t.join();
}

// Every kind of timed sleep, started on a stopped clock, stays asleep however long it really
// waits and ends exactly when the clock is stepped past its deadline (one second).
TEST_F(CoreSched, StoppedClockEndsTimedSleepsOnlyWhenSteppedPastTheirDeadline) {
    clock_freeze();
    EXPECT_EQ(clock_speed(), 0);
    unsigned long j0 = jiffies;
    struct ::timespec mono0, mono1;
    ktime_get_ts(&mono0);
    // Spins on the real clock, since a host sleep would not end while the host clock stands still.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
         std::chrono::steady_clock::now() < until;) {
    }
    ktime_get_ts(&mono1);
    EXPECT_EQ(jiffies, j0) << "real time passed, host time did not";
    EXPECT_EQ(mono1.tv_sec, mono0.tv_sec);
    EXPECT_EQ(mono1.tv_nsec, mono0.tv_nsec);

    // Nobody wakes this queue, ups the semaphore or finishes the completion, so a timeout is the
    // one way out of each wait.
    DECLARE_WAIT_QUEUE_HEAD(never);
    semaphore taken;
    sema_init(&taken, 0);
    completion not_done;
    init_completion(&not_done);
    struct {
        const char* name;
        std::function<long()> sleep;
        long want;  // its answer once the time ran out
    } cases[] = {
        {"msleep", [] { msleep(1000); return 0l; }, 0},
        {"schedule_timeout", [] { return schedule_timeout_interruptible(1000); }, 0},
        {"wait_event_timeout", [&] { return wait_event_timeout(never, false, 1000); }, 0},
        {"down_timeout", [&] { return static_cast<long>(down_timeout(&taken, 1000)); }, -ETIME},
        {"wait_for_completion_timeout",
         [&] { return wait_for_completion_timeout(&not_done, 1000); }, 0},
    };
    constexpr int n = sizeof cases / sizeof cases[0];
    std::atomic<task_struct*> tasks[n] = {};
    // Plain arrays are enough here: each thread writes its own element and the test reads them
    // after the joins.
    long answers[n];
    unsigned long ended_at[n];
    std::atomic<bool> leave{false};  // the sleepers' threads stay until their tasks were looked at
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            tasks[i] = get_current();
            answers[i] = cases[i].sleep();
            ended_at[i] = jiffies;
            while (!leave) std::this_thread::yield();
        });
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        // A sleep begun after a step would count its time from the later clock, so all of them
        // must be under way first.
        ASSERT_TRUE(eventually([&] { return tasks[i] && task_asleep(tasks[i]); }));
    }
    clock_advance_ms(999);
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(task_asleep(tasks[i])) << cases[i].name << " ended before its deadline";
    clock_advance_ms(2);  // msleep's deadline is one jiffy later than the others'
    // Checked once without polling, because the step must have made the sleepers runnable by the
    // time it returns.
    for (int i = 0; i < n; ++i)
        EXPECT_FALSE(task_asleep(tasks[i])) << cases[i].name << " is runnable once the step returns";
    leave = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i], cases[i].want);
        // The clock went from 999 straight to 1001, so sleeps due at 1000 also read 1001 when they
        // end.
        EXPECT_EQ(ended_at[i], j0 + 1001) << "the clock stood still after the step";
    }
}

// A step reaches a sleep on a running clock; restarting a stopped clock reaches a sleep begun
// while it stood still.
TEST_F(CoreSched, StepsAndRestartsReachSleepsInProgress) {
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        if (stopped) clock_freeze();
        std::atomic<task_struct*> task{nullptr};
        std::atomic<bool> woke{false};
        std::thread t([&] {
            task = get_current();
            msleep(600000);  // ten minutes of host time
            woke = true;
        });
        ASSERT_TRUE(eventually([&] { return task && task_asleep(task); }));
        // The stopped clock restarts so fast that ten minutes pass in 6 ms. The running one is
        // stepped 1 ms further than the sleep asked for, which covers msleep's extra jiffy.
        if (stopped)
            clock_set_speed(100000);
        else
            clock_advance_ms(600001);
        EXPECT_TRUE(eventually([&] { return woke.load(); }));
        t.join();
        // The next round needs a clock at normal speed, neither stopped nor racing.
        clock_set_speed(1);
    }
}

}  // namespace
}  // namespace host
