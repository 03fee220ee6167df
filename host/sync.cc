// Spin locks, context checks, wait queues, semaphores, rw semaphores, mutexes and completions.
// Each primitive's own spin lock guards its count and waiter list; sleepers are tasks that wait
// for their own wake-up (host/sched.cc), so a signal interrupts an interruptible sleep.
#include "host/sync.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/core.h"
#include "host/printk.h"
#include "host/sched.h"
#include "host/testing.h"

namespace host {
namespace {

// What the calling thread is doing that forbids sleeping.
struct cpu_context {
    int spin_held = 0;  // spin locks held
    bool irqs_off = false;
    int irq_nesting = 0;  // irq_enter depth
    int preempt = 0;      // other atomic sections (kmap_atomic)
};
thread_local cpu_context ctx;

std::atomic<bool> abort_on_violation{true};
std::atomic<long> violations{0};

constexpr unsigned long IRQ_ENABLED_FLAG = 0x200;  // the x86 interrupt flag in the saved word

void report_sleep_violation() {
    task_struct* t = get_current();
    std::fprintf(stderr,
                 "BUG: sleeping function called from invalid context: spin locks held %d, "
                 "irqs disabled %d, in interrupt %d, atomic sections %d, pid %d (%s)\n",
                 ctx.spin_held, ctx.irqs_off ? 1 : 0, ctx.irq_nesting, ctx.preempt, t->pid,
                 t->comm);
    printk(KERN_ERR "BUG: sleeping function called from invalid context (pid %d, %s)\n", t->pid,
           t->comm);
    if (!abort_on_violation.load()) {
        violations.fetch_add(1);
        return;
    }
    core::print_call_trace();
    std::abort();
}

}  // namespace

// ---- context checks ----

// On in every build: two thread-local reads.
void might_sleep() {
    core::stack_probe("might_sleep");
    if (in_atomic() || in_interrupt()) report_sleep_violation();
}

bool in_atomic() { return ctx.spin_held > 0 || ctx.irqs_off || ctx.preempt > 0; }
bool in_interrupt() { return ctx.irq_nesting > 0; }
bool irqs_disabled() { return ctx.irqs_off; }
void irq_enter() { ++ctx.irq_nesting; }
void irq_exit() { --ctx.irq_nesting; }

unsigned long local_irq_save() {
    unsigned long flags = ctx.irqs_off ? 0 : IRQ_ENABLED_FLAG;
    ctx.irqs_off = true;
    return flags;
}
void local_irq_restore(unsigned long flags) { ctx.irqs_off = !(flags & IRQ_ENABLED_FLAG); }
void local_irq_disable() { ctx.irqs_off = true; }
void local_irq_enable() { ctx.irqs_off = false; }
void might_sleep_set_abort(bool abort) { abort_on_violation.store(abort); }
long might_sleep_violations() { return violations.load(); }

void core::preempt_disable() { ++ctx.preempt; }
void core::preempt_enable() {
    if (ctx.preempt > 0) --ctx.preempt;
}

// ---- spin locks ----

void spin_lock_init(spinlock_t* lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE); }

namespace {

bool spin_try_acquire(spinlock_t* lock) {
    int unlocked = 0;
    return __atomic_compare_exchange_n(&lock->locked, &unlocked, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done(), then yields the CPU between looks: on a machine with more runnable
// threads than cores the one to act may be the one preempted.
template <typename Done>
void spin_until(Done done) {
    constexpr int spins_before_yield = 128;
    for (int spins = 0; !done();) {
        if (++spins < spins_before_yield)
            cpu_relax();
        else
            sched_yield();
    }
}

// Waits for the word to read free before the next compare-and-swap, so that waiters share
// the cache line rather than bounce it.
void spin_acquire_slow(spinlock_t* lock) {
    do {
        spin_until([lock] { return !__atomic_load_n(&lock->locked, __ATOMIC_RELAXED); });
    } while (!spin_try_acquire(lock));
}

}  // namespace

void spin_lock(spinlock_t* lock) {
    if (!spin_try_acquire(lock)) spin_acquire_slow(lock);
    ++ctx.spin_held;
}

void spin_unlock(spinlock_t* lock) {
    --ctx.spin_held;
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

int spin_trylock(spinlock_t* lock) {
    if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) || !spin_try_acquire(lock)) return 0;
    ++ctx.spin_held;
    return 1;
}

int spin_is_locked(spinlock_t* lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED); }

void spin_lock_irq(spinlock_t* lock) {
    local_irq_disable();
    spin_lock(lock);
}

void spin_unlock_irq(spinlock_t* lock) {
    spin_unlock(lock);
    local_irq_enable();
}

unsigned long __spin_lock_irqsave(spinlock_t* lock) {
    unsigned long flags = local_irq_save();
    spin_lock(lock);
    return flags;
}

void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    spin_unlock(lock);
    local_irq_restore(flags);
}

int __spin_trylock_irqsave(spinlock_t* lock, unsigned long* flags) {
    *flags = local_irq_save();
    if (spin_trylock(lock)) return 1;
    local_irq_restore(*flags);
    return 0;
}

// ---- wait queues ----

void init_waitqueue_head(wait_queue_head_t* q) {
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

int default_wake_function(wait_queue_t* wait, unsigned mode, int, void*) {
    return core::try_to_wake_up(wait->task, mode);
}

int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key) {
    int ret = default_wake_function(wait, mode, flags, key);
    if (ret) list_del_init(&wait->task_list);
    return ret;
}

void init_waitqueue_entry(wait_queue_t* wait, task_struct* t) {
    wait->flags = 0;
    wait->task = t;
    wait->func = default_wake_function;
    INIT_LIST_HEAD(&wait->task_list);
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    list_add(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait) {
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    list_add_tail(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

// Non-exclusive waiters go to the front and exclusive ones to the back, so that a wake-up
// reaches every non-exclusive waiter before it counts exclusive ones.
// The entry's flags change under the queue's lock: an entry left queued by a wake-up that was
// not its own (a task wake-up, a signal) is read by wakers meanwhile.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, long state) {
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, long state) {
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t* q, wait_queue_t* wait) {
    __set_current_state(TASK_RUNNING);
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

namespace {

// q->lock held.
void wake_up_locked(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key) {
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &q->task_list) {
        wait_queue_t* curr = list_entry(pos, wait_queue_t, task_list);
        unsigned wflags = curr->flags;
        if (curr->func(curr, mode, 0, key) && (wflags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

}  // namespace

void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key) {
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    wake_up_locked(q, mode, nr_exclusive, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

int waitqueue_active(wait_queue_head_t* q) {
    unsigned long flags = __spin_lock_irqsave(&q->lock);
    int active = !list_empty(&q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
    return active;
}

// ---- FIFO hand-off for semaphores, rw semaphores and mutexes ----

namespace {

enum class want { any, read, write };

// A sleeper queued on a primitive; the releaser unlinks it, sets granted and wakes it, all
// under the primitive's lock, so the sleeper finds the grant once it retakes the lock.
struct fifo_waiter {
    list_head list;
    task_struct* task;
    want kind;
    bool granted;
};

bool signal_interrupts(long state, task_struct* t) {
    if (!signal_pending(t)) return false;
    if (state & TASK_INTERRUPTIBLE) return true;
    return (state & core::TASK_WAKEKILL) && fatal_signal_pending(t);
}

// Sleeps until granted: 0, -EINTR for a signal (interruptible states), -ETIME when the timeout
// passed. Called with `lock` held (irqsave, *flags); returns with it held and the waiter unlinked.
int wait_granted(spinlock_t* lock, unsigned long* flags, fifo_waiter* w, long state, long timeout)
    REQUIRES(lock) {
    for (;;) {
        if (signal_interrupts(state, w->task)) {
            list_del(&w->list);
            return -EINTR;
        }
        if (timeout <= 0) {
            list_del(&w->list);
            return -ETIME;
        }
        set_current_state(state);
        spin_unlock_irqrestore(lock, *flags);
        timeout = schedule_timeout(timeout);
        *flags = __spin_lock_irqsave(lock);
        if (w->granted) return 0;
    }
}

// Queues the caller on `list` and sleeps until granted; lock held as for wait_granted.
int queue_and_wait(spinlock_t* lock, unsigned long* flags, list_head* list, want kind, long state,
                   long timeout) REQUIRES(lock) {
    fifo_waiter w{{nullptr, nullptr}, get_current(), kind, false};
    list_add_tail(&w.list, list);
    return wait_granted(lock, flags, &w, state, timeout);
}

// Unlinks the first waiter of `list`, grants it and wakes it; answers its task. Lock held.
task_struct* grant_first(list_head* list) {
    fifo_waiter* w = list_first_entry(list, fifo_waiter, list);
    list_del(&w->list);
    task_struct* t = w->task;
    w->granted = true;
    core::try_to_wake_up(t, TASK_NORMAL);
    return t;
}

}  // namespace

// ---- counting semaphores ----

void sema_init(semaphore* sem, int val) {
    spin_lock_init(&sem->lock);
    sem->count = static_cast<unsigned>(val);
    INIT_LIST_HEAD(&sem->wait_list);
}

namespace {

int down_common(semaphore* sem, long state, long timeout) {
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    int ret = 0;
    if (sem->count > 0)
        sem->count--;
    else
        ret = queue_and_wait(&sem->lock, &flags, &sem->wait_list, want::any, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

}  // namespace

void down(semaphore* sem) {
    might_sleep();
    down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(semaphore* sem) {
    might_sleep();
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(semaphore* sem) {
    might_sleep();
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(semaphore* sem, long jiffies) {
    might_sleep();
    return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies);
}

int down_trylock(semaphore* sem) {
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    int busy = sem->count > 0 ? (sem->count--, 0) : 1;
    spin_unlock_irqrestore(&sem->lock, flags);
    return busy;
}

void up(semaphore* sem) {
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    if (list_empty(&sem->wait_list))
        sem->count++;
    else
        grant_first(&sem->wait_list);
    spin_unlock_irqrestore(&sem->lock, flags);
}

unsigned int sema_count(semaphore* sem) {
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    unsigned count = sem->count;
    spin_unlock_irqrestore(&sem->lock, flags);
    return count;
}

// ---- reader-writer spin locks ----

void rwlock_init(rwlock_t* lock) {
    spin_lock_init(&lock->writers);
    __atomic_store_n(&lock->writer, 0, __ATOMIC_SEQ_CST);
    percpu_counter_init(&lock->entered, 0);
    percpu_counter_init(&lock->left, 0);
}

namespace {

bool rwlock_no_readers(const rwlock_t* lock) {
    return percpu_counters_outstanding(&lock->entered, &lock->left) == 0;
}

}  // namespace

// The entry is counted before the flag is read and the writer raises the flag before it sums
// the counts (sequentially consistent both): either the reader sees the writer or the writer
// sees the reader.
unsigned long __read_lock_irqsave(rwlock_t* lock) {
    unsigned long flags = local_irq_save();
    for (;;) {
        percpu_counter_inc(&lock->entered);
        if (!__atomic_load_n(&lock->writer, __ATOMIC_SEQ_CST)) break;
        percpu_counter_inc(&lock->left);
        spin_until([lock] { return !__atomic_load_n(&lock->writer, __ATOMIC_SEQ_CST); });
    }
    ++ctx.spin_held;
    return flags;
}

void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags) {
    --ctx.spin_held;
    percpu_counter_inc(&lock->left);
    local_irq_restore(flags);
}

unsigned long __write_lock_irqsave(rwlock_t* lock) {
    unsigned long flags = __spin_lock_irqsave(&lock->writers);
    __atomic_store_n(&lock->writer, 1, __ATOMIC_SEQ_CST);
    spin_until([lock] { return rwlock_no_readers(lock); });
    return flags;
}

void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags) {
    __atomic_store_n(&lock->writer, 0, __ATOMIC_SEQ_CST);
    spin_unlock_irqrestore(&lock->writers, flags);
}

// ---- reader-writer semaphores ----

void init_rwsem(rw_semaphore* sem) {
    spin_lock_init(&sem->lock);
    __atomic_store_n(&sem->state, 0, __ATOMIC_RELAXED);
    INIT_LIST_HEAD(&sem->wait_list);
    sem->drainer = nullptr;
    percpu_counter_init(&sem->entered, 0);
    percpu_counter_init(&sem->left, 0);
}

namespace {

// rw_semaphore::state: two flags.
inline constexpr long RWSEM_WRITER = 1;   // a writer holds it, or has it and waits for the readers
inline constexpr long RWSEM_WAITERS = 2;  // tasks are queued on wait_list

long rwsem_load(const rw_semaphore* sem) { return __atomic_load_n(&sem->state, __ATOMIC_SEQ_CST); }

bool rwsem_cas(rw_semaphore* sem, long* expected, long desired) {
    return __atomic_compare_exchange_n(&sem->state, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

bool rwsem_no_readers(const rw_semaphore* sem) {
    return percpu_counters_outstanding(&sem->entered, &sem->left) == 0;
}

// The waiters flag follows the queue. sem->lock held.
void rwsem_sync_waiters(rw_semaphore* sem) {
    if (list_empty(&sem->wait_list))
        __atomic_fetch_and(&sem->state, ~RWSEM_WAITERS, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_or(&sem->state, RWSEM_WAITERS, __ATOMIC_SEQ_CST);
}

// A writer waiting for the readers inside lets go of the queue once the last has left.
// sem->lock held.
void rwsem_grant_drainer(rw_semaphore* sem) {
    fifo_waiter* w = static_cast<fifo_waiter*>(sem->drainer);
    if (!w || !rwsem_no_readers(sem)) return;
    sem->drainer = nullptr;
    list_del(&w->list);
    w->granted = true;
    core::try_to_wake_up(w->task, TASK_NORMAL);
    rwsem_sync_waiters(sem);
}

// A reader has left (or stepped back): a writer waiting for the readers may now have it. The
// exit is counted before the flag is read and the writer raises the flag before it sums the
// counts (sequentially consistent both), so one of the two sees the other.
void rwsem_reader_left(rw_semaphore* sem) {
    percpu_counter_inc(&sem->left);
    if (!(rwsem_load(sem) & RWSEM_WRITER)) return;
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    rwsem_grant_drainer(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// A reader's lock-free entry: only while no writer holds it and nobody waits (a queued writer
// keeps later readers out). False: the caller must take the slow way.
bool rwsem_read_fast(rw_semaphore* sem) {
    percpu_counter_inc(&sem->entered);
    if (!(rwsem_load(sem) & (RWSEM_WRITER | RWSEM_WAITERS))) return true;
    rwsem_reader_left(sem);
    return false;
}

// The caller has the writer flag: it waits, first in the queue, until the readers inside have
// left. sem->lock held (irqsave, *flags).
void rwsem_drain_locked(rw_semaphore* sem, unsigned long* flags) REQUIRES(sem->lock) {
    if (rwsem_no_readers(sem)) return;
    fifo_waiter w{{nullptr, nullptr}, get_current(), want::write, false};
    list_add(&w.list, &sem->wait_list);
    sem->drainer = &w;
    rwsem_sync_waiters(sem);
    // The last reader may have left before the drainer was set. A reader that steps back
    // meanwhile (it counts itself in, sees the flag and leaves) grants it when it leaves.
    rwsem_grant_drainer(sem);
    if (!w.granted) wait_granted(&sem->lock, flags, &w, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

void rwsem_drain(rw_semaphore* sem) {
    if (rwsem_no_readers(sem)) return;
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    rwsem_drain_locked(sem, &flags);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// Grants the front of the queue once the writer flag is down: the run of readers at the front
// (each counted in for it), then a writer behind them, which gets the flag and waits for those
// readers itself. sem->lock held.
void rwsem_wake(rw_semaphore* sem) {
    while (!list_empty(&sem->wait_list)) {
        fifo_waiter* w = list_first_entry(&sem->wait_list, fifo_waiter, list);
        if (w->kind == want::write) {
            __atomic_fetch_or(&sem->state, RWSEM_WRITER, __ATOMIC_SEQ_CST);
            grant_first(&sem->wait_list);
            break;
        }
        percpu_counter_inc(&sem->entered);
        grant_first(&sem->wait_list);
    }
    rwsem_sync_waiters(sem);
}

// The writer flag goes down and the queue is served. sem->lock held.
void rwsem_release_writer(rw_semaphore* sem) {
    __atomic_fetch_and(&sem->state, ~RWSEM_WRITER, __ATOMIC_SEQ_CST);
    rwsem_wake(sem);
}

}  // namespace

// A reader counts its entry on its own CPU's part and goes on unless a writer holds or waits:
// readers on different CPUs share no cache line. The slow way queues behind the writer.
void down_read(rw_semaphore* sem) {
    might_sleep();
    if (rwsem_read_fast(sem)) return;
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    for (;;) {
        long s = rwsem_load(sem);
        if (!(s & (RWSEM_WRITER | RWSEM_WAITERS))) {
            percpu_counter_inc(&sem->entered);
            if (!(rwsem_load(sem) & (RWSEM_WRITER | RWSEM_WAITERS))) break;
            // A writer took the flag by its lock-free step meanwhile: step back, and let it
            // have the semaphore if it waits for this entry alone.
            percpu_counter_inc(&sem->left);
            rwsem_grant_drainer(sem);
            continue;
        }
        if (rwsem_cas(sem, &s, s | RWSEM_WAITERS)) {
            // The granter counts the entry for this task.
            queue_and_wait(&sem->lock, &flags, &sem->wait_list, want::read, TASK_UNINTERRUPTIBLE,
                           MAX_SCHEDULE_TIMEOUT);
            break;
        }
    }
    spin_unlock_irqrestore(&sem->lock, flags);
}

int down_read_trylock(rw_semaphore* sem) { return rwsem_read_fast(sem); }

void up_read(rw_semaphore* sem) { rwsem_reader_left(sem); }

// A writer takes the flag (at once when the semaphore is free, else in its turn in the queue),
// then waits for the readers still inside.
void down_write(rw_semaphore* sem) {
    might_sleep();
    long s = 0;
    if (rwsem_cas(sem, &s, RWSEM_WRITER)) return rwsem_drain(sem);
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    for (;;) {
        if (s == 0) {
            if (rwsem_cas(sem, &s, RWSEM_WRITER)) break;
        } else if (rwsem_cas(sem, &s, s | RWSEM_WAITERS)) {
            // The granter raised the writer flag for this task.
            queue_and_wait(&sem->lock, &flags, &sem->wait_list, want::write, TASK_UNINTERRUPTIBLE,
                           MAX_SCHEDULE_TIMEOUT);
            break;
        }
    }
    rwsem_drain_locked(sem, &flags);
    spin_unlock_irqrestore(&sem->lock, flags);
}

int down_write_trylock(rw_semaphore* sem) {
    long s = 0;
    if (!rwsem_cas(sem, &s, RWSEM_WRITER)) return 0;
    if (rwsem_no_readers(sem)) return 1;
    // Readers are inside: the flag goes down again, and readers that queued behind it meanwhile
    // are let in.
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    rwsem_release_writer(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
    return 0;
}

void up_write(rw_semaphore* sem) {
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    rwsem_release_writer(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// The writer counts itself in as a reader before the flag goes down: a writer granted next
// waits for it like any other reader.
void downgrade_write(rw_semaphore* sem) {
    percpu_counter_inc(&sem->entered);
    unsigned long flags = __spin_lock_irqsave(&sem->lock);
    rwsem_release_writer(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
}

// ---- mutexes ----

void mutex_init(mutex* m) {
    spin_lock_init(&m->wait_lock);
    m->locked = 0;
    m->owner = nullptr;
    INIT_LIST_HEAD(&m->wait_list);
}

namespace {

int mutex_lock_common(mutex* m, long state) {
    might_sleep();
    task_struct* self = get_current();
    unsigned long flags = __spin_lock_irqsave(&m->wait_lock);
    int ret = 0;
    if (!m->locked) {
        m->locked = 1;
        m->owner = self;
    } else {
        ret = queue_and_wait(&m->wait_lock, &flags, &m->wait_list, want::any, state,
                             MAX_SCHEDULE_TIMEOUT);
    }
    spin_unlock_irqrestore(&m->wait_lock, flags);
    return ret;
}

}  // namespace

void mutex_lock(mutex* m) { mutex_lock_common(m, TASK_UNINTERRUPTIBLE); }
int mutex_lock_interruptible(mutex* m) { return mutex_lock_common(m, TASK_INTERRUPTIBLE); }

int mutex_trylock(mutex* m) {
    unsigned long flags = __spin_lock_irqsave(&m->wait_lock);
    int taken = !m->locked;
    if (taken) {
        m->locked = 1;
        m->owner = get_current();
    }
    spin_unlock_irqrestore(&m->wait_lock, flags);
    return taken;
}

// Hands the mutex straight to the first waiter (FIFO), so a waiter is never overtaken.
void mutex_unlock(mutex* m) {
    unsigned long flags = __spin_lock_irqsave(&m->wait_lock);
    if (list_empty(&m->wait_list)) {
        m->locked = 0;
        m->owner = nullptr;
    } else {
        m->owner = grant_first(&m->wait_list);
    }
    spin_unlock_irqrestore(&m->wait_lock, flags);
}

int mutex_is_locked(mutex* m) {
    unsigned long flags = __spin_lock_irqsave(&m->wait_lock);
    int locked = m->locked;
    spin_unlock_irqrestore(&m->wait_lock, flags);
    return locked;
}

// ---- completions ----

void init_completion(completion* x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}

void complete(completion* x) {
    unsigned long flags = __spin_lock_irqsave(&x->wait.lock);
    x->done++;
    wake_up_locked(&x->wait, TASK_NORMAL, 1, nullptr);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion* x) {
    unsigned long flags = __spin_lock_irqsave(&x->wait.lock);
    x->done += UINT_MAX / 2;
    wake_up_locked(&x->wait, TASK_NORMAL, 0, nullptr);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

namespace {

// Waits for x->done: the jiffies left (at least 1) once done, 0 on timeout, -ERESTARTSYS for a
// signal in an interruptible state.
long wait_for_common(completion* x, long timeout, long state) {
    might_sleep();
    unsigned long flags = __spin_lock_irqsave(&x->wait.lock);
    if (!x->done) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, get_current());
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (signal_interrupts(state, wait.task)) {
                list_del(&wait.task_list);
                spin_unlock_irqrestore(&x->wait.lock, flags);
                return -ERESTARTSYS;
            }
            set_current_state(state);
            spin_unlock_irqrestore(&x->wait.lock, flags);
            timeout = schedule_timeout(timeout);
            flags = __spin_lock_irqsave(&x->wait.lock);
        } while (!x->done && timeout);
        list_del(&wait.task_list);
        if (!x->done) {
            spin_unlock_irqrestore(&x->wait.lock, flags);
            return 0;
        }
    }
    x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return timeout ? timeout : 1;
}

}  // namespace

void wait_for_completion(completion* x) {
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion* x) {
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE);
}

long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout) {
    return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

bool try_wait_for_completion(completion* x) {
    unsigned long flags = __spin_lock_irqsave(&x->wait.lock);
    bool ret = x->done != 0;
    if (ret) x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(completion* x) {
    unsigned long flags = __spin_lock_irqsave(&x->wait.lock);
    bool ret = x->done != 0;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

}  // namespace host
