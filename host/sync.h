// Synchronisation: atomics, spin locks with the irqsave API, counting semaphores, reader-writer
// semaphores, mutexes, wait queues and completions, built as the kernel builds them: sleepers
// are tasks that wait on their own wake-up (host/sched.h), so signals interrupt interruptible
// sleeps and nothing is serialised on a global lock.
//
// "Interrupts off" means "no sleeping" on this host: while a thread holds a spin lock, has
// interrupts disabled or runs a completion (interrupt context), might_sleep() fails (in every build).
// A zero-filled spin lock is a valid unlocked one; the other primitives need their init call.
//
// Lock annotations (host/thread_annotations.h): spin locks, semaphores, reader-writer semaphores
// and mutexes are capabilities, and their lock and unlock calls say what they take and give back,
// so that Clang's -Wthread-safety checks the fields their users mark GUARDED_BY. The primitives'
// own bodies are not analysed (NO_THREAD_SAFETY_ANALYSIS on their declarations): they are what
// the analysis takes on trust. A semaphore used as a signal (taken in one context, raised in
// another) is released through a helper of its user that says so.
#pragma once

#include <pthread.h>

#include <atomic>
#include <climits>

#include "host/list.h"
#include "host/percpu_counter.h"
#include "host/thread_annotations.h"
#include "host/types.h"

namespace host {

struct task_struct;

// ---- atomics (sequentially consistent; plain memory, so zero-filled records are valid) ----
struct atomic_t {
    int counter;
};
struct atomic64_t {
    long long counter;
};
#define ATOMIC_INIT(i) {(i)}
// A full memory barrier, as the kernel's: the host's atomics already order themselves, but code
// that pairs a store with a load of another variable says so. ThreadSanitizer takes no fences;
// there a sequentially consistent exchange of a thread's own word stands for it.
#if defined(__SANITIZE_THREAD__)
#define VSM_HOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VSM_HOST_TSAN 1
#endif
#endif
#if defined(VSM_HOST_TSAN)
inline void smp_mb() {
    static thread_local int word;
    __atomic_exchange_n(&word, 0, __ATOMIC_SEQ_CST);
}
#else
inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
inline int atomic_read(const atomic_t* v) {
    return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
inline void atomic_set(atomic_t* v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_add_return(int i, atomic_t* v) {
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_sub_return(int i, atomic_t* v) {
    return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic_add(int i, atomic_t* v) { atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t* v) { atomic_sub_return(i, v); }
inline void atomic_inc(atomic_t* v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t* v) { atomic_sub_return(1, v); }
inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t* v) { return atomic_sub_return(1, v) == 0; }
inline bool atomic_inc_and_test(atomic_t* v) { return atomic_add_return(1, v) == 0; }
// Stores `n` when the value is `old`; answers the value found.
inline int atomic_cmpxchg(atomic_t* v, int old, int n) {
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
inline long long atomic64_read(const atomic64_t* v) {
    return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);
}
inline void atomic64_set(atomic64_t* v, long long i) {
    __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline long long atomic64_add_return(long long i, atomic64_t* v) {
    return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic64_inc(atomic64_t* v) { atomic64_add_return(1, v); }
inline void atomic64_dec(atomic64_t* v) { atomic64_add_return(-1, v); }

// ---- context checks ----
// Fails the run (debug builds: message on stderr, then abort, unless the embedder chose to count
// violations instead, host/testing.h) when the calling thread may not sleep.
void might_sleep();
bool in_atomic();     // the thread holds a spin lock or has interrupts disabled
bool in_interrupt();  // the thread runs a completion standing for interrupt context
bool irqs_disabled();
void irq_enter();     // marks the calling thread as running interrupt-context code
void irq_exit();
unsigned long local_irq_save();  // disables "interrupts" on this thread, answers the old state
void local_irq_restore(unsigned long flags);
void local_irq_disable();
void local_irq_enable();

// ---- spin locks ----
// A word taken by compare-and-swap: a waiter spins on it for a while, then yields the CPU
// between looks, and never sleeps, as a holder is expected to let go within a few
// microseconds.
struct CAPABILITY("spinlock") spinlock_t {
    int locked;  // 1 while held; read and written only with atomic builtins
};
#define __SPIN_LOCK_UNLOCKED {0}
#define DEFINE_SPINLOCK(name) ::host::spinlock_t name = __SPIN_LOCK_UNLOCKED
void spin_lock_init(spinlock_t* lock);
void spin_lock(spinlock_t* lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS;
void spin_unlock(spinlock_t* lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS;
int spin_trylock(spinlock_t* lock) TRY_ACQUIRE(1, lock) NO_THREAD_SAFETY_ANALYSIS;  // 1 when taken
int spin_is_locked(spinlock_t* lock);
void spin_lock_irq(spinlock_t* lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS;
void spin_unlock_irq(spinlock_t* lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS;
inline void spin_lock_bh(spinlock_t* lock) ACQUIRE(lock) { spin_lock(lock); }
inline void spin_unlock_bh(spinlock_t* lock) RELEASE(lock) { spin_unlock(lock); }
unsigned long __spin_lock_irqsave(spinlock_t* lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS;
void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS;
int __spin_trylock_irqsave(spinlock_t* lock, unsigned long* flags) TRY_ACQUIRE(1, lock)
    NO_THREAD_SAFETY_ANALYSIS;  // 1 when taken
#define spin_lock_irqsave(lock, flags) \
    do { (flags) = ::host::__spin_lock_irqsave(lock); } while (0)
#define spin_trylock_irqsave(lock, flags) ::host::__spin_trylock_irqsave((lock), &(flags))

// RAII guard for a spin lock taken with interrupts saved and released in one scope.
class SCOPED_CAPABILITY spin_irqsave_guard {
public:
    explicit spin_irqsave_guard(spinlock_t* l) ACQUIRE(l)
        : lock_(l), flags_(__spin_lock_irqsave(l)) {}
    ~spin_irqsave_guard() RELEASE() { spin_unlock_irqrestore(lock_, flags_); }
    spin_irqsave_guard(const spin_irqsave_guard&) = delete;
    spin_irqsave_guard& operator=(const spin_irqsave_guard&) = delete;

private:
    spinlock_t* lock_;
    unsigned long flags_;
};

// ---- reader-writer spin locks ----
// For data read on every request and changed seldom. A reader counts its entry and its exit on
// its own CPU's part of two per-CPU counters and goes on unless a writer is at work: readers on
// different CPUs share no cache line. A writer (writers take turns on `writers`) raises `writer`
// and spins until every entry has its exit; a reader that finds the flag raised steps back and
// spins until it is lowered, so that a stream of readers cannot starve a writer. Neither side
// sleeps; a reader must not take the read side again while it holds it.
struct CAPABILITY("rwlock") rwlock_t {
    spinlock_t writers;
    int writer;               // 1 while a writer holds or waits for the lock (atomic access)
    percpu_counter entered;   // read-side entries
    percpu_counter left;      // read-side exits
};
// Zeroed memory is an unlocked lock.
#define DEFINE_RWLOCK(name) ::host::rwlock_t name = {}
void rwlock_init(rwlock_t* lock);
unsigned long __read_lock_irqsave(rwlock_t* lock) ACQUIRE_SHARED(lock) NO_THREAD_SAFETY_ANALYSIS;
void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags) RELEASE_SHARED(lock)
    NO_THREAD_SAFETY_ANALYSIS;
unsigned long __write_lock_irqsave(rwlock_t* lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS;
void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS;
#define read_lock_irqsave(lock, flags) \
    do { (flags) = ::host::__read_lock_irqsave(lock); } while (0)
#define write_lock_irqsave(lock, flags) \
    do { (flags) = ::host::__write_lock_irqsave(lock); } while (0)

// RAII guards for either side of a reader-writer spin lock, interrupts saved.
class SCOPED_CAPABILITY read_irqsave_guard {
public:
    explicit read_irqsave_guard(rwlock_t* l) ACQUIRE_SHARED(l)
        : lock_(l), flags_(__read_lock_irqsave(l)) {}
    ~read_irqsave_guard() RELEASE() { read_unlock_irqrestore(lock_, flags_); }
    read_irqsave_guard(const read_irqsave_guard&) = delete;
    read_irqsave_guard& operator=(const read_irqsave_guard&) = delete;

private:
    rwlock_t* lock_;
    unsigned long flags_;
};

class SCOPED_CAPABILITY write_irqsave_guard {
public:
    explicit write_irqsave_guard(rwlock_t* l) ACQUIRE(l)
        : lock_(l), flags_(__write_lock_irqsave(l)) {}
    ~write_irqsave_guard() RELEASE() { write_unlock_irqrestore(lock_, flags_); }
    write_irqsave_guard(const write_irqsave_guard&) = delete;
    write_irqsave_guard& operator=(const write_irqsave_guard&) = delete;

private:
    rwlock_t* lock_;
    unsigned long flags_;
};

// ---- task states used by sleeping primitives ----
inline constexpr long TASK_RUNNING = 0;
inline constexpr long TASK_INTERRUPTIBLE = 1;
inline constexpr long TASK_UNINTERRUPTIBLE = 2;
inline constexpr long TASK_KILLABLE = 0x100 | TASK_UNINTERRUPTIBLE;
inline constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
inline constexpr long MAX_SCHEDULE_TIMEOUT = LONG_MAX;

// Provided by host/sched.h's implementation; declared here for the wait templates.
task_struct* get_current();
void set_current_state(long state);
void __set_current_state(long state);
long schedule_timeout(long timeout);
void schedule();
int signal_pending(task_struct* t);

// ---- wait queues ----
struct wait_queue_t;
using wait_queue_func_t = int (*)(wait_queue_t* wait, unsigned mode, int flags, void* key);
inline constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
struct wait_queue_t {
    unsigned flags;
    task_struct* task;
    wait_queue_func_t func;
    list_head task_list;
};
struct wait_queue_head_t {
    spinlock_t lock;
    list_head task_list;
};
#define DECLARE_WAIT_QUEUE_HEAD(name) \
    ::host::wait_queue_head_t name = {__SPIN_LOCK_UNLOCKED, {&(name).task_list, &(name).task_list}}
void init_waitqueue_head(wait_queue_head_t* q);
int default_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key);
int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key);
void init_waitqueue_entry(wait_queue_t* wait, task_struct* t);
#define DEFINE_WAIT(name)                                                      \
    ::host::wait_queue_t name = {0, ::host::get_current(),                     \
                                 ::host::autoremove_wake_function,             \
                                 {&(name).task_list, &(name).task_list}}
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, long state);
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, long state);
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait);
// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key);
int waitqueue_active(wait_queue_head_t* q);
#define wake_up(q) ::host::__wake_up((q), ::host::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(q, nr) ::host::__wake_up((q), ::host::TASK_NORMAL, (nr), nullptr)
#define wake_up_all(q) ::host::__wake_up((q), ::host::TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(q) ::host::__wake_up((q), ::host::TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(q) \
    ::host::__wake_up((q), ::host::TASK_INTERRUPTIBLE, 0, nullptr)

// The wait_event family. `timeout` and the answers are in jiffies.
template <typename Cond>
long __wait_event_common(wait_queue_head_t* q, Cond cond, long state, bool exclusive,
                         long timeout) {
    long ret = timeout;
    if (cond()) return timeout == MAX_SCHEDULE_TIMEOUT ? 0 : (ret ? ret : 1);
    might_sleep();
    DEFINE_WAIT(wait);
    for (;;) {
        if (exclusive)
            prepare_to_wait_exclusive(q, &wait, state);
        else
            prepare_to_wait(q, &wait, state);
        if (cond()) break;
        if ((state & TASK_INTERRUPTIBLE) && signal_pending(get_current())) {
            ret = -ERESTARTSYS;
            break;
        }
        ret = schedule_timeout(ret);
        if (ret == 0) {
            if (cond()) ret = 1;
            break;
        }
    }
    finish_wait(q, &wait);
    if (ret > 0 && timeout == MAX_SCHEDULE_TIMEOUT) ret = 0;
    return ret;
}
#define wait_event(wq, condition)                                                         \
    ((void)::host::__wait_event_common(&(wq), [&] { return bool(condition); },            \
                                       ::host::TASK_UNINTERRUPTIBLE, false,               \
                                       ::host::MAX_SCHEDULE_TIMEOUT))
// Answers 0 once the condition holds, -ERESTARTSYS when a signal interrupted the wait.
#define wait_event_interruptible(wq, condition)                                           \
    ((int)::host::__wait_event_common(&(wq), [&] { return bool(condition); },             \
                                      ::host::TASK_INTERRUPTIBLE, false,                  \
                                      ::host::MAX_SCHEDULE_TIMEOUT))
#define wait_event_interruptible_exclusive(wq, condition)                                 \
    ((int)::host::__wait_event_common(&(wq), [&] { return bool(condition); },             \
                                      ::host::TASK_INTERRUPTIBLE, true,                   \
                                      ::host::MAX_SCHEDULE_TIMEOUT))
// Answers 0 when the time ran out with the condition false, else the jiffies left (at least 1).
#define wait_event_timeout(wq, condition, timeout)                                        \
    ::host::__wait_event_common(&(wq), [&] { return bool(condition); },                   \
                                ::host::TASK_UNINTERRUPTIBLE, false, (long)(timeout))
// As wait_event_timeout, or -ERESTARTSYS when a signal interrupted the wait.
#define wait_event_interruptible_timeout(wq, condition, timeout)                          \
    ::host::__wait_event_common(&(wq), [&] { return bool(condition); },                   \
                                ::host::TASK_INTERRUPTIBLE, false, (long)(timeout))

// ---- counting semaphores ----
struct CAPABILITY("semaphore") semaphore {
    spinlock_t lock;
    unsigned int count;
    list_head wait_list;
};
void sema_init(semaphore* sem, int val);
void down(semaphore* sem) ACQUIRE(sem) NO_THREAD_SAFETY_ANALYSIS;
// 0, or -EINTR when a signal interrupted the wait
int down_interruptible(semaphore* sem) TRY_ACQUIRE(0, sem) NO_THREAD_SAFETY_ANALYSIS;
int down_killable(semaphore* sem) TRY_ACQUIRE(0, sem) NO_THREAD_SAFETY_ANALYSIS;
// 0 when taken, 1 when not
int down_trylock(semaphore* sem) TRY_ACQUIRE(0, sem) NO_THREAD_SAFETY_ANALYSIS;
// 0, or -ETIME
int down_timeout(semaphore* sem, long jiffies) TRY_ACQUIRE(0, sem) NO_THREAD_SAFETY_ANALYSIS;
void up(semaphore* sem) RELEASE(sem) NO_THREAD_SAFETY_ANALYSIS;
unsigned int sema_count(semaphore* sem);  // for tests and reports

// ---- reader-writer semaphores ----
// Readers count their entries and exits on their own CPU's parts of two per-CPU counters and
// look at `state`: uncontended readers on different CPUs share no cache line. A writer raises
// RWSEM_WRITER (at once, or when granted it in the FIFO queue), which keeps new readers out,
// and then waits, first in the queue, until every entry has its exit; the reader that leaves
// last lets it go on. The lock is taken by writers and whenever a task has to wait or be woken.
// A reader may give the semaphore back on another task than took it.
struct CAPABILITY("rw_semaphore") rw_semaphore {
    spinlock_t lock;
    long state;  // RWSEM_WRITER, RWSEM_WAITERS (atomic access)
    list_head wait_list;  // lock held; RWSEM_WAITERS is set while it is not empty
    void* drainer;  // lock held: the writer waiting for the readers inside, or null
    percpu_counter entered;  // read-side entries (a reader granted in the queue counted for it)
    percpu_counter left;     // read-side exits
};
void init_rwsem(rw_semaphore* sem);
void down_read(rw_semaphore* sem) ACQUIRE_SHARED(sem) NO_THREAD_SAFETY_ANALYSIS;
// 1 when taken
int down_read_trylock(rw_semaphore* sem) TRY_ACQUIRE_SHARED(1, sem) NO_THREAD_SAFETY_ANALYSIS;
void up_read(rw_semaphore* sem) RELEASE_SHARED(sem) NO_THREAD_SAFETY_ANALYSIS;
void down_write(rw_semaphore* sem) ACQUIRE(sem) NO_THREAD_SAFETY_ANALYSIS;
// 1 when taken
int down_write_trylock(rw_semaphore* sem) TRY_ACQUIRE(1, sem) NO_THREAD_SAFETY_ANALYSIS;
void up_write(rw_semaphore* sem) RELEASE(sem) NO_THREAD_SAFETY_ANALYSIS;
// The write side held becomes the read side, with no writer coming in between.
void downgrade_write(rw_semaphore* sem) RELEASE(sem) ACQUIRE_SHARED(sem)
    NO_THREAD_SAFETY_ANALYSIS;

// ---- mutexes ----
struct CAPABILITY("mutex") mutex {
    spinlock_t wait_lock;
    int locked;
    task_struct* owner;
    list_head wait_list;
};
void mutex_init(mutex* m);
void mutex_lock(mutex* m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS;
// 0, or -EINTR
int mutex_lock_interruptible(mutex* m) TRY_ACQUIRE(0, m) NO_THREAD_SAFETY_ANALYSIS;
// 1 when taken
int mutex_trylock(mutex* m) TRY_ACQUIRE(1, m) NO_THREAD_SAFETY_ANALYSIS;
void mutex_unlock(mutex* m) RELEASE(m) NO_THREAD_SAFETY_ANALYSIS;
int mutex_is_locked(mutex* m);

// ---- completions ----
struct completion {
    unsigned int done;
    wait_queue_head_t wait;
};
void init_completion(completion* x);
inline void INIT_COMPLETION(completion& x) { x.done = 0; }
void complete(completion* x);
void complete_all(completion* x);
void wait_for_completion(completion* x);
int wait_for_completion_interruptible(completion* x);  // 0, or -ERESTARTSYS
long wait_for_completion_timeout(completion* x, unsigned long timeout);  // jiffies left, 0
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
bool try_wait_for_completion(completion* x);
bool completion_done(completion* x);

}  // namespace host
