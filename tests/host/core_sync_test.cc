// Locks, context checks, semaphores, rw semaphores, mutexes, wait queues and completions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/mm.h"
#include "host/percpu.h"
#include "host/printk.h"
#include "host/sched.h"
#include "host/sync.h"
#include "host/testing.h"
#include "tests/common/watched_thread.h"
#include "tests/host/core_test_util.h"

namespace host {
namespace {

using testing::eventually;
using testing::waiters;

// Every test leaves the host's clock, fault and context settings as it found them.
class CoreSync : public ::testing::Test {
protected:
    // gtest runs this even when a failed ASSERT leaves the test body early, so a test may speed up
    // the clock or turn the abort off without putting it back itself.
    void TearDown() override {
        clock_set_speed(1);
        might_sleep_set_abort(true);
    }
};

// A thread whose task the test signals, wakes or watches.
using worker = ::testutil::watched_thread;

TEST_F(CoreSync, IrqSaveNestsAndRestoresThePreviousState) {
    EXPECT_FALSE(irqs_disabled());
    unsigned long outer = local_irq_save();
    EXPECT_TRUE(irqs_disabled());
    unsigned long inner = local_irq_save();
    local_irq_restore(inner);
    EXPECT_TRUE(irqs_disabled()) << "restoring the inner save must leave interrupts off";
    local_irq_restore(outer);
    EXPECT_FALSE(irqs_disabled());

    spinlock_t zeroed;
    std::memset(&zeroed, 0, sizeof zeroed);  // a zero-filled lock is a valid unlocked one
    unsigned long flags;
    spin_lock_irqsave(&zeroed, flags);
    EXPECT_TRUE(in_atomic());
    EXPECT_TRUE(spin_is_locked(&zeroed));
    // The try must fail although the caller is the holder: ownership by the same thread gives no
    // second entry, and a plain spin_lock here would never return.
    EXPECT_EQ(spin_trylock(&zeroed), 0);
    spin_unlock_irqrestore(&zeroed, flags);
    EXPECT_FALSE(in_atomic());
    EXPECT_FALSE(spin_is_locked(&zeroed));
    EXPECT_TRUE(spin_trylock_irqsave(&zeroed, flags));
    spin_unlock_irqrestore(&zeroed, flags);
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(CoreSync, SpinLockExcludesOtherThreads) {
    DEFINE_SPINLOCK(lock);
    // A plain long on purpose: only the lock keeps the increments apart. If two threads got in
    // together, updates could be lost and the sum could fall short of 8 * 10000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; ++j) {
                spin_irqsave_guard g(&lock);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// Each context that forbids sleeping, entered and left around a sleeping call.
struct atomic_context {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture anything. What enter and
    // leave share has to live at namespace scope, in the three variables below.
    void (*enter)();
    void (*leave)();
};
spinlock_t context_lock = __SPIN_LOCK_UNLOCKED;
// Carries the saved interrupt state from enter to the matching leave. One variable is enough
// because the contexts are entered one at a time and never nested.
unsigned long context_flags;
// Null until the test allocates it. The kmap_atomic row reads it on both enter and leave, so it
// has to be set before the loop over the contexts and freed only after it.
page* context_page;
const atomic_context contexts[] = {
    {"spin lock", [] { spin_lock(&context_lock); }, [] { spin_unlock(&context_lock); }},
    {"spin lock irqsave", [] { spin_lock_irqsave(&context_lock, context_flags); },
     [] { spin_unlock_irqrestore(&context_lock, context_flags); }},
    {"irqs disabled", [] { local_irq_disable(); }, [] { local_irq_enable(); }},
    {"interrupt", [] { irq_enter(); }, [] { irq_exit(); }},
    {"kmap_atomic", [] { kmap_atomic(context_page, KM_USER0); },
     [] { kunmap_atomic(page_address(context_page), KM_USER0); }},
};

TEST_F(CoreSync, MightSleepCountsSleepingCallsInAtomicContexts) {
    // With the abort on, the first violation would end the process. Off, each one is only counted
    // and logged, and the loop can go on to the next context.
    might_sleep_set_abort(false);
    context_page = alloc_page(GFP_KERNEL);
    semaphore sem;
    // The count must cover every down() here, since blocking inside an atomic context would hang
    // the test. The five contexts and the plain call after them take 6 in all, and the only up()
    // comes later.
    sema_init(&sem, 1000);
    mutex m;
    mutex_init(&m);
    for (const atomic_context& c : contexts) {
        // Read afresh for each context, so the checks are relative: one more after down(), two
        // more after mutex_lock(). That the second step adds exactly one also shows that
        // mutex_unlock() is not counted.
        long before = might_sleep_violations();
        c.enter();
        down(&sem);  // takes the semaphore at once, but it is still a call that may sleep
        c.leave();
        EXPECT_EQ(might_sleep_violations(), before + 1) << c.name;
        c.enter();
        mutex_lock(&m);
        mutex_unlock(&m);
        c.leave();
        EXPECT_EQ(might_sleep_violations(), before + 2) << c.name;
    }
    // The counter-check: the same calls outside any atomic context, and the calls that are allowed
    // under a spin lock, must leave the count where it was.
    long before = might_sleep_violations();
    down(&sem);
    mutex_lock(&m);
    mutex_unlock(&m);
    void* p = kmalloc(16, GFP_KERNEL);
    spin_lock(&context_lock);
    void* q = kmalloc(16, GFP_ATOMIC);  // atomic allocations are fine under a spin lock
    up(&sem);                           // so is up()
    spin_unlock(&context_lock);
    EXPECT_EQ(might_sleep_violations(), before);
    EXPECT_TRUE(klog_contains("BUG: sleeping function called from invalid context"));
    kfree(p);
    kfree(q);
    __free_page(context_page);
}

// Body of the death test below. The semaphore starts at 1, so down() would succeed without
// waiting; the death can therefore come only from the context check, not from a real sleep.
void down_under_spin_lock() {
    semaphore sem;
    sema_init(&sem, 1);
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    down(&sem);
}

TEST(CoreSyncDeathTest, SleepingUnderASpinLockAborts) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // threads or locks left by earlier tests in this process cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(down_under_spin_lock(), "BUG: sleeping function called from invalid context");
}

TEST_F(CoreSync, SemaphoreTrylockAndFifoHandOff) {
    semaphore sem;
    sema_init(&sem, 1);
    // The answer is 0 for taken and 1 for busy, the reverse of mutex_trylock and spin_trylock.
    // This take also holds the semaphore while the threads below queue up.
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    EXPECT_EQ(sema_count(&sem), 0u);

    std::vector<int> order;  // appended to while holding the semaphore
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            down(&sem);
            order.push_back(i);
            up(&sem);
        });
        // The next thread is started only once this one is queued. That fixes the queue order as
        // 0, 1, 2, 3, which the check on the hand-off order depends on.
        ASSERT_TRUE(eventually([&] { return waiters(&sem) == i + 1; }));
    }
    EXPECT_EQ(down_trylock(&sem), 1) << "a queued waiter must not be overtaken";
    // A single up() sets off the whole chain: waiter 0 gets the semaphore, appends its number and
    // passes it on with its own up(), and so on to waiter 3, whose up() leaves the count at 1.
    up(&sem);
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sema_count(&sem), 1u);
}

TEST_F(CoreSync, DownInterruptibleEndsWithEintrOnSignal) {
    semaphore sem;
    sema_init(&sem, 0);
    // Starts at 1, which is neither success (0) nor the expected error, so a worker that never
    // stored its answer cannot pass the check.
    std::atomic<int> result{1};
    worker w([&] { result = down_interruptible(&sem); });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 1; }));
    send_sig(SIGUSR1, w.task(), 0);
    w.join();
    EXPECT_EQ(result, -EINTR);
    // The interrupted waiter has to take its entry off the queue. If it stayed, the up() below
    // would hand the semaphore to a waiter that is gone and the count would remain 0.
    EXPECT_EQ(waiters(&sem), 0);
    EXPECT_EQ(sema_count(&sem), 0u);
    up(&sem);  // the interrupted waiter gave up its place: the count goes up
    EXPECT_EQ(sema_count(&sem), 1u);
}

TEST_F(CoreSync, DownWithASignalAlreadyPending) {
    semaphore sem;
    sema_init(&sem, 1);
    // Sent to the test's own thread, where it stays pending until flush_signals(). The first down
    // takes the count from 1 to 0; the second would have to sleep, and the pending signal ends it
    // instead.
    send_sig(SIGTERM, get_current(), 0);
    EXPECT_EQ(down_interruptible(&sem), 0) << "a free semaphore is taken despite the signal";
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    flush_signals(get_current());
    send_sig(SIGKILL, get_current(), 0);
    EXPECT_EQ(down_killable(&sem), -EINTR);
    // Clears SIGKILL from the thread that runs the tests; left pending, it would cut short
    // interruptible waits made later on this thread. One take succeeded above, so one up()
    // balances it.
    flush_signals(get_current());
    up(&sem);
}

TEST_F(CoreSync, DownKillableWakesOnlyForSigkill) {
    semaphore sem;
    sema_init(&sem, 0);
    std::atomic<int> result{1};
    worker w([&] { result = down_killable(&sem); });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 1; }));
    send_sig(SIGUSR1, w.task(), 0);
    send_sig(SIGKILL, w.task(), 0);
    w.join();
    EXPECT_EQ(result, -EINTR);
}

TEST_F(CoreSync, DownTimeoutAnswersEtimeOrTakesTheSemaphore) {
    // Speeds up the host clock so that the 5000 jiffies below run out without a wait of that
    // length in real time.
    clock_set_speed(1000);
    semaphore sem;
    sema_init(&sem, 0);
    unsigned long start = jiffies;
    EXPECT_EQ(down_timeout(&sem, 5000), -ETIME);
    // The unsigned difference stays right even if jiffies wraps between the two readings.
    EXPECT_GE(jiffies - start, 5000u);
    EXPECT_EQ(waiters(&sem), 0);

    std::atomic<int> result{1};
    // A timeout of a billion jiffies is far beyond the length of the test even on the fast clock,
    // so a result of 0 can only come from the up() below.
    worker w([&] { result = down_timeout(&sem, 1000l * 1000 * 1000); });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 1; }));
    up(&sem);
    w.join();
    EXPECT_EQ(result, 0);
}

TEST_F(CoreSync, MutexExcludesAndItsInterruptibleLockTakesSignals) {
    mutex m;
    mutex_init(&m);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; ++j) {
                mutex_lock(&m);
                ++counter;
                mutex_unlock(&m);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 16000);

    mutex_lock(&m);
    EXPECT_TRUE(mutex_is_locked(&m));
    // The owner is read while the lock is held by this same thread, so it cannot change during the
    // comparison.
    EXPECT_EQ(m.owner, get_current());
    EXPECT_EQ(mutex_trylock(&m), 0);
    std::atomic<int> result{1};
    worker w([&] { result = mutex_lock_interruptible(&m); });
    ASSERT_TRUE(eventually([&] { return waiters(&m) == 1; }));
    send_sig(SIGINT, w.task(), 0);
    w.join();
    EXPECT_EQ(result, -EINTR);
    // The interrupted worker is no longer queued, so this unlock has nobody to hand the mutex to
    // and must leave it free, as the next two checks confirm.
    mutex_unlock(&m);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 1);
    mutex_unlock(&m);
}

TEST_F(CoreSync, RwSemaphoreSharesReadersAndExcludesWriters) {
    rw_semaphore sem;
    init_rwsem(&sem);
    // This hold and the successful trylock below make two read holds on one thread, and each needs
    // its own up_read() before the writer can enter.
    down_read(&sem);
    EXPECT_TRUE(down_read_trylock(&sem)) << "readers share";
    EXPECT_FALSE(down_write_trylock(&sem));
    std::atomic<bool> writing{false};
    worker writer([&] {
        down_write(&sem);
        writing = true;
        up_write(&sem);
    });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 1; }));
    EXPECT_FALSE(down_read_trylock(&sem)) << "a queued writer holds off new readers";
    // Drops the first of the two read holds. The writer must still be waiting after it; only the
    // second up_read() lets it in.
    up_read(&sem);
    EXPECT_FALSE(writing);
    up_read(&sem);
    writer.join();
    EXPECT_TRUE(writing);

    // A writer that downgrades lets the queued readers in, but not a queued writer.
    down_write(&sem);
    std::atomic<int> readers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            down_read(&sem);
            readers++;
            // Each reader keeps its hold until it has seen all three inside. If the lock let them
            // in one by one, the count could not reach 3 and this would time out.
            EXPECT_TRUE(eventually([&] { return readers == 3; })) << "readers hold it together";
            up_read(&sem);
        });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 3; }));
    // Turns the write hold into a read hold without a gap. This thread therefore still holds the
    // semaphore after the three readers have left, which is why the write trylock fails until the
    // up_read() below.
    downgrade_write(&sem);
    for (auto& t : threads) t.join();
    EXPECT_EQ(readers, 3);
    EXPECT_FALSE(down_write_trylock(&sem));
    up_read(&sem);
    EXPECT_TRUE(down_write_trylock(&sem));
    up_write(&sem);
}

// Readers enter and leave by atomic steps while writers queue and are woken under the lock: a
// wake-up lost between a last reader leaving and a writer queueing hangs this, a reader let in
// beside a writer sees the pair half changed.
TEST_F(CoreSync, RwSemaphoreStressLosesNoWakeUpAndNeverMixesWritersWithReaders) {
    rw_semaphore sem;
    init_rwsem(&sem);
    // Plain variables changed only as a pair under one write hold, so they are equal whenever no
    // writer is inside.
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread writes on every fourth pass. Adding t shifts the turns, so while
                // some threads write others read: at i = 0, threads 0 and 4 write and the other
                // six do not.
                if ((i + t) % 4 == 0) {
                    down_write(&sem);
                    ++a;
                    ++b;
                    up_write(&sem);
                } else if (t == 0 && i % 64 == 1) {
                    // Thread 0 alone takes this path, at i = 1, 65, 129 and so on. None of these
                    // is a multiple of 4, so the branch above never takes them first.
                    down_write(&sem);
                    ++a;
                    ++b;
                    downgrade_write(&sem);
                    // After the downgrade the hold is shared, but it still keeps writers out, so
                    // reading the pair here must be as consistent as in a plain reader.
                    if (a != b) torn = true;
                    up_read(&sem);
                } else {
                    down_read(&sem);
                    if (a != b) torn = true;
                    up_read(&sem);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(down_write_trylock(&sem)) << "nothing is left holding it";
    up_write(&sem);
}

// Readers on more threads than there are CPU slots (so that some share a slot) against writers
// that change a pair; one reader hands its read side to another task to give back, which a
// writer must wait for as for any reader.
TEST_F(CoreSync, RwSemaphoreReadersOnEveryCpuAndAReleaseOnAnotherTask) {
    rw_semaphore sem;
    init_rwsem(&sem);
    long a = 0, b = 0;
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < core::NR_CPUS + 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                down_read(&sem);
                if (a != b) torn = true;
                up_read(&sem);
            }
        });
    for (int i = 0; i < 200; ++i) {
        down_write(&sem);
        ++a;
        std::this_thread::yield();
        ++b;
        up_write(&sem);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());

    std::thread([&] { down_read(&sem); }).join();
    std::atomic<bool> writing{false};
    worker writer([&] {
        down_write(&sem);
        writing = true;
        up_write(&sem);
    });
    ASSERT_TRUE(eventually([&] { return waiters(&sem) == 1; }));
    EXPECT_FALSE(writing) << "the read side taken on the other task is still held";
    std::thread([&] { up_read(&sem); }).join();
    writer.join();
    EXPECT_TRUE(writing);
}

// Every way in and out at once: plain readers, readers whose read side another task gives back,
// both trylocks (a writer's that fails puts its flag down again and lets in whoever queued behind
// it meanwhile), writers, and writers that downgrade while other writers queue behind them. A
// reader beside a writer, or two writers together, is seen in the counts; a writer left waiting
// for a reader already gone, or a waiter granted after it left the queue, hangs the joins.
TEST_F(CoreSync, RwSemaphoreTrylocksDowngradesAndForeignReleasesUnderStress) {
    rw_semaphore sem;
    init_rwsem(&sem);
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<bool> mixed{false};
    auto reading = [&] {
        readers_in++;
        if (writers_in.load() != 0) mixed = true;
    };
    auto writing = [&] {
        if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) mixed = true;
        std::this_thread::yield();
        writers_in--;
    };
    // Read sides handed over to be given back by the releaser task.
    spinlock_t handed_lock;
    spin_lock_init(&handed_lock);
    int handed = 0;
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        for (;;) {
            unsigned long flags = __spin_lock_irqsave(&handed_lock);
            const int n = handed;
            handed = 0;
            spin_unlock_irqrestore(&handed_lock, flags);
            for (int i = 0; i < n; ++i) {
                readers_in--;
                up_read(&sem);
            }
            if (n == 0 && done.load()) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                switch ((i + 3 * t) % 8) {
                case 0:
                    down_write(&sem);
                    writing();
                    up_write(&sem);
                    break;
                case 1:
                    if (down_write_trylock(&sem)) {
                        writing();
                        up_write(&sem);
                    }
                    break;
                case 2:
                    down_write(&sem);
                    writing();
                    downgrade_write(&sem);
                    reading();
                    readers_in--;
                    up_read(&sem);
                    break;
                case 3: {
                    down_read(&sem);
                    reading();
                    unsigned long flags = __spin_lock_irqsave(&handed_lock);
                    ++handed;
                    spin_unlock_irqrestore(&handed_lock, flags);
                    break;
                }
                case 4:
                    if (!down_read_trylock(&sem)) break;
                    reading();
                    readers_in--;
                    up_read(&sem);
                    break;
                default:
                    down_read(&sem);
                    reading();
                    readers_in--;
                    up_read(&sem);
                }
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    releaser.join();
    EXPECT_FALSE(mixed.load()) << "a reader beside a writer, or two writers at once";
    EXPECT_EQ(waiters(&sem), 0);
    EXPECT_TRUE(down_write_trylock(&sem)) << "nothing is left holding it";
    up_write(&sem);
}

// Writers drain a stream of readers that keep coming in, meeting the flag and stepping back: a
// writer must wait for the readers inside, first in the queue, and be let go exactly once by the
// last of them, never return while still queued (the next release would grant a waiter that is
// gone) nor be left waiting once they have all left.
TEST_F(CoreSync, RwSemaphoreWritersDrainReadersThatKeepSteppingBack) {
    rw_semaphore sem;
    init_rwsem(&sem);
    std::atomic<int> readers_in{0};
    std::atomic<bool> stop{false}, mixed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 12; ++t)
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                // A trylock that fails has stepped in and back out: half the readers keep
                // doing that while a writer is at work.
                if (t % 2 == 0) {
                    if (!down_read_trylock(&sem)) continue;
                } else {
                    down_read(&sem);
                }
                readers_in++;
                readers_in--;
                up_read(&sem);
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                down_write(&sem);
                if (readers_in.load() != 0) mixed = true;
                up_write(&sem);
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(mixed.load());
    EXPECT_EQ(waiters(&sem), 0);
    EXPECT_TRUE(down_write_trylock(&sem));
    up_write(&sem);
}

// Writers on several tasks take turns on a reader-writer spin lock while readers on more tasks
// than CPU slots come in, find a writer at work, step back and retry.
TEST_F(CoreSync, RwLockWritersTakeTurnsWhileReadersStepBack) {
    rwlock_t lock;
    rwlock_init(&lock);
    long a = 0, b = 0;
    std::atomic<int> writers_in{0};
    std::atomic<bool> stop{false}, torn{false}, two_writers{false};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < core::NR_CPUS + 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                read_irqsave_guard g(&lock);
                if (a != b || writers_in.load() != 0) torn = true;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                write_irqsave_guard g(&lock);
                if (writers_in.fetch_add(1) != 0) two_writers = true;
                ++a;
                std::this_thread::yield();
                ++b;
                writers_in--;
            }
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_FALSE(two_writers.load());
    EXPECT_EQ(a, 4 * 300);
    EXPECT_EQ(b, a);
}

// Waiters that sleep on a queue with prepare_to_wait and count their wake-ups; each stays
// (awake) until the fixture ends, so that its task can be looked at.
struct wait_fixture {
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<int> woken_plain{0};
    std::atomic<int> woken_exclusive{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> threads;
    // One slot for each waiter, null until its thread has started. There are eight, so add() may
    // be called at most eight times on a fixture.
    std::atomic<task_struct*> tasks[8] = {};

    // Starts one waiter. The slot number is the size of the vector before the thread is added, so
    // add() must be called from one thread only.
    void add(bool exclusive) {
        int i = static_cast<int>(threads.size());
        threads.emplace_back([this, exclusive, i] {
            tasks[i] = get_current();
            DEFINE_WAIT(wait);
            if (exclusive)
                prepare_to_wait_exclusive(&q, &wait, TASK_UNINTERRUPTIBLE);
            else
                prepare_to_wait(&q, &wait, TASK_UNINTERRUPTIBLE);
            // One schedule() with no condition and no loop: whatever wake-up ends it is final, so
            // the counters show exactly how many waiters were woken. The entry is queued and the
            // state set before this call, so a wake-up that comes in between is not lost.
            schedule();
            finish_wait(&q, &wait);
            (exclusive ? woken_exclusive : woken_plain)++;
            while (!leave) std::this_thread::yield();
        });
    }
    ~wait_fixture() {
        // Set before the wake-up, so that waiters already spinning and those woken only now both
        // run to their end. The wake-up matters when a test stops early and leaves waiters asleep;
        // without it the joins would hang.
        leave = true;
        wake_up_all(&q);
        for (auto& t : threads) t.join();
    }
    int asleep() {
        int n = 0;
        // The null test comes first because a thread that has not started yet has stored no task
        // to look at.
        for (std::size_t i = 0; i < threads.size(); ++i) n += tasks[i] && task_asleep(tasks[i]);
        return n;
    }
};

TEST_F(CoreSync, WakeUpWakesAllPlainWaitersAndOneExclusive) {
    wait_fixture f;
    for (int i = 0; i < 3; ++i) {
        // Mixes three exclusive and three plain waiters on one queue. A single wake_up() then
        // frees 3 plain and 1 exclusive, 4 of the 6, and leaves 2 asleep.
        f.add(true);
        f.add(false);
    }
    ASSERT_TRUE(eventually([&] { return f.asleep() == 6; }));
    EXPECT_EQ(waiters(&f.q), 6);
    wake_up(&f.q);
    EXPECT_EQ(f.asleep(), 2) << "the wake-up made the others runnable before it returned";
    ASSERT_TRUE(eventually([&] { return f.woken_plain + f.woken_exclusive == 4; }));
    EXPECT_EQ(f.woken_plain, 3);
    EXPECT_EQ(f.woken_exclusive, 1);
    // Safe to check at once: a waiter raises its counter only after finish_wait(), so the four
    // counted ones have already left the queue.
    EXPECT_EQ(waiters(&f.q), 2);
    wake_up_nr(&f.q, 2);
    ASSERT_TRUE(eventually([&] { return f.woken_exclusive == 3; }));
    EXPECT_FALSE(waitqueue_active(&f.q));
}

TEST_F(CoreSync, WaitEventAnswers) {
    clock_set_speed(1000);
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<int> flag{0};
    // The condition already holds.
    flag = 1;
    EXPECT_EQ(wait_event_interruptible(q, flag == 1), 0);
    // A condition that already holds gives back the whole timeout, while running out gives 0, so
    // callers can read a non-zero answer as the condition having come true.
    EXPECT_EQ(wait_event_timeout(q, flag == 1, 100), 100);
    // Time runs out.
    EXPECT_EQ(wait_event_timeout(q, flag == 2, 3000), 0);
    EXPECT_EQ(wait_event_interruptible_timeout(q, flag == 2, 3000), 0);
    // The condition comes true before the timeout: the time left is answered.
    clock_set_speed(1);
    const long timeout = 1000l * 1000 * 1000;
    std::atomic<long> left{-1};
    worker w([&] { left = wait_event_timeout(q, flag == 3, timeout); });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&q); }));
    // The flag must change before the wake-up. The waiter tests its condition again when it wakes,
    // and with the order reversed it could find the old value and go back to sleep.
    flag = 3;
    wake_up(&q);
    w.join();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, timeout);
}

TEST_F(CoreSync, WaitEventInterruptibleEndsWithErestartsysOnSignal) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<bool> never{false};
    std::atomic<long> plain{1}, timed{1};
    worker a([&] { plain = wait_event_interruptible(q, never.load()); });
    worker b(
        [&] { timed = wait_event_interruptible_timeout(q, never.load(), 1000l * 1000 * 1000); });
    ASSERT_TRUE(eventually([&] { return waiters(&q) == 2; }));
    wake_up(&q);  // a wake-up without the condition: both go back to sleep
    ASSERT_TRUE(eventually([&] { return a.asleep_or_done() && b.asleep_or_done(); }));
    // Still the starting value, so neither wait has returned. The signals below then end both with
    // -ERESTARTSYS, where the semaphore and mutex waits above answer -EINTR.
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(timed, 1);
    send_sig(SIGUSR2, a.task(), 0);
    send_sig(SIGUSR2, b.task(), 0);
    a.join();
    b.join();
    EXPECT_EQ(plain, -ERESTARTSYS);
    EXPECT_EQ(timed, -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&q));
}

// A waiter woken without its wake-up (a task wake-up, as a kill does) goes round its wait
// again while its entry is still queued: requeueing it must not race with a waker walking the
// queue (the sanitizer build sees the race; the waiter must still end once woken for real).
TEST_F(CoreSync, WaiterRequeuedAfterATaskWakeUpDoesNotRaceItsWakers) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    std::atomic<bool> stop{false}, woken{false};
    worker w([&] {
        wait_event(q, stop.load());
        woken = true;
    });
    // Keeps waking until the waiter reports that it is through. It therefore also delivers the
    // wake-up that follows stop, which is why nothing else wakes the queue after the flag is set.
    std::thread waker([&] {
        while (!woken) wake_up(&q);
    });
    ASSERT_TRUE(eventually([&] { return testutil::waiters(&q) == 1; }));
    // The task must stay alive for all 2000 calls. It does, because the waiter cannot leave its
    // wait while stop is false, and stop is set only after this loop.
    for (int i = 0; i < 2000; ++i) wake_up_process(w.task());
    stop = true;
    w.join();
    waker.join();
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST_F(CoreSync, CompletionsWakeOneOrAllAndRearm) {
    completion done;
    init_completion(&done);
    std::atomic<int> finished{0};
    std::atomic<bool> leave{false};  // the waiters stay (awake) until then
    std::vector<std::thread> threads;
    std::atomic<task_struct*> tasks[3] = {};
    auto asleep = [&] {
        int n = 0;
        for (auto& t : tasks) n += t && task_asleep(t);
        return n;
    };
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            tasks[i] = get_current();
            wait_for_completion(&done);
            finished++;
            while (!leave) std::this_thread::yield();
        });
    ASSERT_TRUE(eventually([&] { return asleep() == 3; }));
    EXPECT_EQ(waiters(&done), 3);
    complete(&done);
    EXPECT_EQ(asleep(), 2) << "complete() releases one waiter";
    ASSERT_TRUE(eventually([&] { return finished == 1; }));
    // Checked again once the released waiter has run on, to show that its passage did not let a
    // second one through.
    EXPECT_EQ(asleep(), 2);
    // Only after the last call to asleep(): from here the threads may end, and the stored task
    // pointers must not be looked at any more.
    leave = true;
    complete_all(&done);
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished, 3);
    EXPECT_TRUE(completion_done(&done));
    wait_for_completion(&done);  // complete_all lets every later wait through
    EXPECT_TRUE(try_wait_for_completion(&done));

    // Takes back the lasting pass that complete_all() gave. All waiters have been joined by now,
    // so none can be queued while the completion is reset.
    INIT_COMPLETION(done);
    EXPECT_FALSE(completion_done(&done));
    EXPECT_FALSE(try_wait_for_completion(&done));
    complete(&done);
    EXPECT_TRUE(try_wait_for_completion(&done));
    EXPECT_FALSE(try_wait_for_completion(&done)) << "one complete() is one pass";
}

TEST_F(CoreSync, CompletionTimedAndInterruptibleWaits) {
    completion done;
    init_completion(&done);
    clock_set_speed(1000);
    EXPECT_EQ(wait_for_completion_timeout(&done, 2000), 0);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, 2000), 0);
    // With nobody waiting, the pass is kept for the next wait. The wait below uses it up, so the
    // worker started later finds the completion not done and really sleeps.
    complete(&done);
    EXPECT_EQ(wait_for_completion_timeout(&done, 2000), 2000) << "already done: all time left";

    clock_set_speed(1);
    const unsigned long timeout = 1000ul * 1000 * 1000;
    std::atomic<long> left{-1};
    worker w([&] { left = wait_for_completion_timeout(&done, timeout); });
    ASSERT_TRUE(eventually([&] { return waiters(&done) == 1; }));
    complete(&done);
    w.join();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, static_cast<long>(timeout));

    std::atomic<int> plain{1};
    std::atomic<long> timed{1};
    worker a([&] { plain = wait_for_completion_interruptible(&done); });
    worker b([&] { timed = wait_for_completion_interruptible_timeout(&done, timeout); });
    ASSERT_TRUE(eventually([&] { return waiters(&done) == 2; }));
    send_sig(SIGTERM, a.task(), 0);
    send_sig(SIGTERM, b.task(), 0);
    a.join();
    b.join();
    EXPECT_EQ(plain, -ERESTARTSYS);
    EXPECT_EQ(timed, -ERESTARTSYS);
    // Waits ended by a signal neither use up a pass nor leave one behind.
    EXPECT_FALSE(completion_done(&done));
}

// The per-CPU reader lock: a writer excludes the readers of every slot, so a reader never sees
// a change half made; the threads outnumber the slots, so some share one. The per-CPU counter
// is exact once its adders are done.
TEST(PerCpu, ReadersNeverSeeAHalfMadeChangeAndCountsAddUp) {
    core::brlock lock;
    long a = 0, b = 0;  // equal whenever the lock is free
    core::percpu_counter reads;
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    // Four more readers than slots, so by count alone some slot has to serve more than one reader.
    for (unsigned t = 0; t < core::NR_CPUS + 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                {
                    // The guard sits in a block of its own so that the lock is released before the
                    // yield; a reader that yielded while holding it would keep the writer out for
                    // longer.
                    core::br_read_guard g(lock);
                    if (a != b) torn = true;
                    reads.inc();
                }
                std::this_thread::yield();
            }
        });
    while (reads.sum() < 1000) std::this_thread::yield();  // the writer meets busy readers
    for (int i = 0; i < 100; ++i) {
        // Takes the lock for writing through its lock() and unlock(). Both increments stay under
        // one hold, because a reader let in between them would see a one ahead of b.
        std::lock_guard<core::brlock> g(lock);
        ++a;
        ++b;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn.load());

    core::percpu_counter count;
    std::vector<std::thread> adders;
    for (int t = 0; t < 8; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) count.inc();
            // Checks that negative amounts add up as well. Each thread leaves 10000 - 5000 = 5000,
            // so eight threads give 40000. The sum is read only after the joins, when no adder is
            // still running.
            count.add(-5000);
        });
    for (auto& t : adders) t.join();
    EXPECT_EQ(count.sum(), 8 * 5000);
}

// The kernel's reader-writer spin lock and per-CPU counter, on more threads than CPU slots.
TEST(PerCpu, RwLockKeepsReadersFromAHalfMadeChangeAndCountersAddUp) {
    rwlock_t lock;
    rwlock_init(&lock);
    long a = 0, b = 0;
    percpu_counter reads;
    percpu_counter_init(&reads, 0);
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < core::NR_CPUS + 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                {
                    read_irqsave_guard g(&lock);
                    if (a != b) torn = true;
                    EXPECT_TRUE(in_atomic()) << "a reader may not sleep";
                }
                percpu_counter_inc(&reads);
                std::this_thread::yield();
            }
        });
    while (percpu_counter_sum(&reads) < 1000) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
        write_irqsave_guard g(&lock);
        ++a;
        ++b;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_FALSE(torn.load());

    percpu_counter count;
    percpu_counter_init(&count, 7);
    std::vector<std::thread> adders;
    for (int t = 0; t < 8; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) percpu_counter_inc(&count);
            percpu_counter_add(&count, -10003);
        });
    for (auto& t : adders) t.join();
    EXPECT_EQ(percpu_counter_sum(&count), 7 - 8 * 3);
    EXPECT_EQ(percpu_counter_sum_positive(&count), 0);
}

}  // namespace
}  // namespace host
