// Tasks, sleeping and waking, signals, kernel threads and processes.
// Each task has a sleep lock: the task changes its own state freely, but wakers and signal
// senders change it only under that lock and signal its condition there, so a wake-up that
// arrives between set_current_state() and schedule() is never lost. The task registry has
// its own lock (tasks_lock), taken only when tasks come and go.
#include "host/sched.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/blkdev_internal.h"
#include "host/core.h"
#include "host/mm.h"
#include "host/process_internal.h"

namespace host {
namespace {

// Timed sleeps on a running clock recheck it at least this often (real time); on a stopped clock
// they wait for clock_changed.
constexpr std::int64_t max_real_wait_ns = 50 * 1000000;

struct task_private {
    pthread_mutex_t lock;        // sleep lock: guards wakers' state changes and the fields below
    pthread_cond_t wake;         // the task sleeps on it
    pthread_cond_t exited_cond;  // kthread_stop waits on it
    std::atomic<long> state{TASK_RUNNING};
    std::atomic<int> refs{1};
    std::atomic<bool> should_stop{false};
    bool kthread = false;        // set at creation, never changed (t->flags is the task's own)
    int (*fn)(void*) = nullptr;  // kthread function and argument
    void* data = nullptr;
    bool blocked = false;       // in sleep_current, waiting to be woken (lock)
    bool timed = false;         // that sleep has a deadline (lock)
    std::int64_t deadline = 0;  // its host-clock deadline in ns (lock)
    bool started = false;  // kthread: its thread was started (lock)
    bool exited = false;   // kthread: fn returned (lock)
    int result = 0;        // kthread: fn's answer (lock)
    // kthread: its thread, set when it starts (lock); kthread_stop joins it, so that when the
    // stop returns nothing of the thread runs any more (its thread-local destructors included).
    std::thread thread;
    list_head all;         // in all_tasks, guarded by tasks_lock
};

struct host_task {
    task_struct t;
    task_private p;
};

std::mutex tasks_lock;  // guards all_tasks and every task's proc and tgid
LIST_HEAD(all_tasks);   // every task record still alive
std::atomic<pid_t> next_pid{100};

task_private* priv(const task_struct* t) { return static_cast<task_private*>(t->host_private); }

task_struct* new_task(const char* comm, unsigned flags, process* proc = nullptr) {
    auto* h = new host_task{};
    task_struct* t = &h->t;
    t->pid = t->tgid = next_pid.fetch_add(1);
    std::snprintf(t->comm, sizeof t->comm, "%s", comm);
    t->flags = flags;
    t->addr_limit = USER_DS;
    t->host_private = &h->p;
    pthread_mutex_init(&h->p.lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&h->p.wake, &attr);
    pthread_cond_init(&h->p.exited_cond, &attr);
    pthread_condattr_destroy(&attr);
    std::lock_guard<std::mutex> g(tasks_lock);
    t->proc = proc;
    if (proc) t->tgid = proc->pid;
    list_add_tail(&h->p.all, &all_tasks);
    return t;
}

void put_task(task_struct* t) {
    task_private* p = priv(t);
    if (p->refs.fetch_sub(1) != 1) return;
    {
        std::lock_guard<std::mutex> g(tasks_lock);
        list_del(&p->all);
    }
    // A kthread never stopped: its last reference is its own (dropped as the thread ends, which
    // cannot wait for itself) or its creator's, given up after the thread's own.
    if (p->thread.joinable()) {
        if (p->thread.get_id() == std::this_thread::get_id())
            p->thread.detach();
        else
            p->thread.join();
    }
    pthread_cond_destroy(&p->exited_cond);
    pthread_cond_destroy(&p->wake);
    pthread_mutex_destroy(&p->lock);
    delete container_of(t, host_task, t);
}

// The calling thread's task; the thread's reference is dropped when the thread ends.
struct current_slot {
    task_struct* t = nullptr;
    ~current_slot() {
        if (t) put_task(t);
    }
};
thread_local current_slot current_task;

unsigned long long sig_bit(int sig) { return 1ull << (sig - 1); }

unsigned long long load_bits(const unsigned long long* w) {
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
}

bool signal_wakes(long state, task_struct* t) {
    if (!signal_pending(t)) return false;
    if (state & TASK_INTERRUPTIBLE) return true;
    return (state & core::TASK_WAKEKILL) && fatal_signal_pending(t);
}

struct ::timespec abs_real_deadline(std::int64_t wait_ns) {
    std::int64_t at = core::real_now_ns() + wait_ns;
    struct ::timespec ts;
    ts.tv_sec = static_cast<time_t>(at / 1000000000);
    ts.tv_nsec = static_cast<long>(at % 1000000000);
    return ts;
}

// Sleeps until the task is made runnable, a signal interrupts its state, or (timed) the host
// clock passes `deadline_ns`. Leaves the task TASK_RUNNING. The clock is read under the sleep
// lock, which clock_changed takes after publishing a change, so no step of the clock is missed.
void sleep_current(task_struct* t, bool timed, std::int64_t deadline_ns) {
    blk_flush_plug();
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    p->blocked = true;
    p->timed = timed;
    p->deadline = deadline_ns;
    for (;;) {
        long state = p->state.load();
        if (state == TASK_RUNNING) break;
        if (signal_wakes(state, t)) break;
        if (!timed) {
            pthread_cond_wait(&p->wake, &p->lock);
            continue;
        }
        std::int64_t left = deadline_ns - core::host_now_ns();
        if (left <= 0) break;
        double speed = clock_speed();
        if (speed == 0) {
            pthread_cond_wait(&p->wake, &p->lock);
            continue;
        }
        auto real = static_cast<std::int64_t>(static_cast<double>(left) / speed) + 1;
        struct ::timespec until = abs_real_deadline(std::min(real, max_real_wait_ns));
        pthread_cond_timedwait(&p->wake, &p->lock, &until);
    }
    p->blocked = false;
    p->timed = false;
    p->state.store(TASK_RUNNING);
    pthread_mutex_unlock(&p->lock);
}

bool start_kthread(task_struct* t);

}  // namespace

// ---- tasks ----

task_struct* get_current() {
    if (!current_task.t) current_task.t = new_task("unnamed", 0);
    return current_task.t;
}

void set_current_state(long state) { priv(get_current())->state.store(state); }
void __set_current_state(long state) { priv(get_current())->state.store(state); }

int core::try_to_wake_up(task_struct* t, long mode) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    int woken = (p->state.load() & mode) != 0;
    if (woken) {
        p->state.store(TASK_RUNNING);
        pthread_cond_signal(&p->wake);
    }
    pthread_mutex_unlock(&p->lock);
    return woken;
}

void core::clock_changed() {
    std::lock_guard<std::mutex> g(tasks_lock);
    task_private* p;
    list_for_each_entry(p, &all_tasks, all) {
        pthread_mutex_lock(&p->lock);
        if (p->blocked && p->timed) {
            // As the task's timer firing would: a passed deadline makes it runnable.
            if (p->deadline <= core::host_now_ns()) p->state.store(TASK_RUNNING);
            pthread_cond_signal(&p->wake);
        }
        pthread_mutex_unlock(&p->lock);
    }
}

bool task_asleep(task_struct* t) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    bool asleep = p->blocked && p->state.load() != TASK_RUNNING &&
                  !(p->timed && p->deadline <= core::host_now_ns());
    pthread_mutex_unlock(&p->lock);
    return asleep;
}

// A runnable task only gives the processor away; any other state sleeps until woken.
void schedule() {
    task_struct* t = get_current();
    if (priv(t)->state.load() == TASK_RUNNING) {
        sched_yield();
        return;
    }
    might_sleep();
    sleep_current(t, false, 0);
}

long schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return MAX_SCHEDULE_TIMEOUT;
    }
    task_struct* t = get_current();
    if (timeout < 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (priv(t)->state.load() != TASK_RUNNING) might_sleep();
    std::int64_t deadline = core::host_now_ns() + timeout * core::ns_per_jiffy;
    sleep_current(t, true, deadline);
    std::int64_t left = deadline - core::host_now_ns();
    return left <= 0 ? 0 : static_cast<long>((left + core::ns_per_jiffy - 1) / core::ns_per_jiffy);
}

long schedule_timeout_interruptible(long timeout) {
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void wake_up_process(task_struct* t) {
    if (priv(t)->kthread && start_kthread(t)) return;
    core::try_to_wake_up(t, TASK_NORMAL);
}

void set_task_comm(task_struct* t, const char* name) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    std::snprintf(t->comm, sizeof t->comm, "%s", name);
    pthread_mutex_unlock(&p->lock);
}

char* get_task_comm(char* buf, task_struct* t) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    std::memcpy(buf, t->comm, TASK_COMM_LEN);
    pthread_mutex_unlock(&p->lock);
    return buf;
}

void set_user_nice(task_struct* t, long nice) {
    t->nice = static_cast<int>(std::clamp(nice, -20l, 19l));
}
int task_nice(const task_struct* t) { return t->nice; }
pid_t task_pid_nr(task_struct* t) { return t->pid; }
void yield() { sched_yield(); }
void cond_resched() { might_sleep(); }

// ---- signals ----

namespace {

bool valid_signal(int sig) { return sig >= 1 && sig <= HOST_NSIG; }

// The handler table of t: its process's, or its own.
unsigned long long* handlers_of(task_struct* t) {
    return t->proc ? &t->proc->ignored_signals : &t->ignored_signals;
}

bool handler_ignores(task_struct* t, int sig) {
    return sig != SIGKILL && (load_bits(handlers_of(t)) & sig_bit(sig)) != 0;
}

// SIGKILL for every task of p, each woken from any sleep a fatal signal ends; tasks_lock held.
void kill_tasks_locked(process* p) {
    task_private* tp;
    list_for_each_entry(tp, &all_tasks, all) {
        task_struct* t = &container_of(tp, host_task, p)->t;
        if (t->proc != p) continue;
        __atomic_or_fetch(&t->pending_signals, sig_bit(SIGKILL), __ATOMIC_SEQ_CST);
        core::try_to_wake_up(t, TASK_INTERRUPTIBLE | core::TASK_WAKEKILL);
    }
}

// Wakes the first task of p whose interruptible sleep a signal ends; tasks_lock held.
void wake_one_task_locked(process* p) {
    task_private* tp;
    list_for_each_entry(tp, &all_tasks, all) {
        task_struct* t = &container_of(tp, host_task, p)->t;
        if (t->proc == p && core::try_to_wake_up(t, TASK_INTERRUPTIBLE)) return;
    }
}

}  // namespace

int send_sig(int sig, task_struct* t, int) {
    if (!valid_signal(sig)) return -EINVAL;
    if (handler_ignores(t, sig)) return 0;
    if (sig == SIGKILL && t->proc) return kill_process(t->proc, SIGKILL);  // fatal to them all
    __atomic_or_fetch(&t->pending_signals, sig_bit(sig), __ATOMIC_SEQ_CST);
    long mode = TASK_INTERRUPTIBLE | (sig == SIGKILL ? core::TASK_WAKEKILL : 0);
    core::try_to_wake_up(t, mode);
    return 0;
}

int kill_process(process* p, int sig) {
    if (!valid_signal(sig)) return -EINVAL;
    std::lock_guard<std::mutex> g(tasks_lock);
    if (sig == SIGKILL) {
        kill_tasks_locked(p);
        return 0;
    }
    if (process_ignores_signal(p, sig)) return 0;
    __atomic_or_fetch(&p->shared_pending, sig_bit(sig), __ATOMIC_SEQ_CST);
    wake_one_task_locked(p);
    return 0;
}

int signal_pending(task_struct* t) {
    unsigned long long pending = load_bits(&t->pending_signals);
    if (t->proc) pending |= load_bits(&t->proc->shared_pending);
    return pending != 0;
}

int fatal_signal_pending(task_struct* t) {
    return (load_bits(&t->pending_signals) & sig_bit(SIGKILL)) != 0;
}

void flush_signals(task_struct* t) {
    __atomic_store_n(&t->pending_signals, 0ull, __ATOMIC_SEQ_CST);
    if (t->proc) __atomic_store_n(&t->proc->shared_pending, 0ull, __ATOMIC_SEQ_CST);
}

void ignore_signal(task_struct* t, int sig) {
    if (!valid_signal(sig) || sig == SIGKILL) return;
    __atomic_or_fetch(handlers_of(t), sig_bit(sig), __ATOMIC_SEQ_CST);
    __atomic_and_fetch(&t->pending_signals, ~sig_bit(sig), __ATOMIC_SEQ_CST);
    if (t->proc) __atomic_and_fetch(&t->proc->shared_pending, ~sig_bit(sig), __ATOMIC_SEQ_CST);
}

int allow_signal(int sig) {
    if (!valid_signal(sig)) return -EINVAL;
    __atomic_and_fetch(handlers_of(get_current()), ~sig_bit(sig), __ATOMIC_SEQ_CST);
    return 0;
}

int disallow_signal(int sig) {
    if (!valid_signal(sig)) return -EINVAL;
    if (sig != SIGKILL) __atomic_or_fetch(handlers_of(get_current()), sig_bit(sig), __ATOMIC_SEQ_CST);
    return 0;
}

bool process_ignores_signal(const process* p, int sig) {
    if (!valid_signal(sig) || sig == SIGKILL) return false;
    return (load_bits(&p->ignored_signals) & sig_bit(sig)) != 0;
}

// ---- kernel threads ----

namespace {

void kthread_main(task_struct* t) {
    current_task.t = t;  // holds the reference start_kthread took for this thread
    task_private* p = priv(t);
    p->state.store(TASK_RUNNING);  // the wake-up that started it made it runnable
    int ret = p->should_stop.load() ? -EINTR : p->fn(p->data);
    pthread_mutex_lock(&p->lock);
    p->result = ret;
    p->exited = true;
    pthread_cond_broadcast(&p->exited_cond);
    pthread_mutex_unlock(&p->lock);
}

// Gives a kernel thread its thread on the first call; false when it has one already.
// The thread is made under the lock, so that a stop that sees it ended also finds it to join;
// the thread itself takes the lock only once its function has returned.
bool start_kthread(task_struct* t) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    bool first = !p->started;
    p->started = true;
    if (first) {
        p->refs.fetch_add(1);
        p->thread = std::thread(kthread_main, t);
    }
    pthread_mutex_unlock(&p->lock);
    return first;
}

bool kthread_flag(task_struct* t, bool task_private::*flag) {
    task_private* p = priv(t);
    pthread_mutex_lock(&p->lock);
    bool set = p->*flag;
    pthread_mutex_unlock(&p->lock);
    return set;
}

}  // namespace

bool kthread_started(task_struct* t) { return kthread_flag(t, &task_private::started); }
bool kthread_exited(task_struct* t) { return kthread_flag(t, &task_private::exited); }

// A kernel thread starts with every signal ignored; allow_signal() lets one through.
// The creator's reference keeps the record alive for kthread_stop after the thread ended.
task_struct* kthread_create_at(const alloc_site& site, int (*fn)(void* data), void* data,
                               const char* namefmt, ...) {
    might_sleep();
    if (core::fault_should_fail(fault_kind::kthread, GFP_KERNEL, 0, site))
        return ERR_PTR<task_struct>(-ENOMEM);
    char name[TASK_COMM_LEN];
    va_list ap;
    va_start(ap, namefmt);
    std::vsnprintf(name, sizeof name, namefmt, ap);
    va_end(ap);
    task_struct* t = new_task(name, PF_KTHREAD);
    t->ignored_signals = ~0ull;
    priv(t)->kthread = true;
    priv(t)->fn = fn;
    priv(t)->data = data;
    priv(t)->state.store(TASK_UNINTERRUPTIBLE);
    return t;
}

int kthread_should_stop() { return priv(get_current())->should_stop.load(); }

int kthread_stop(task_struct* t) {
    might_sleep();
    task_private* p = priv(t);
    p->should_stop.store(true);
    wake_up_process(t);
    pthread_mutex_lock(&p->lock);
    while (!p->exited) pthread_cond_wait(&p->exited_cond, &p->lock);
    int ret = p->result;
    std::thread thread = std::move(p->thread);
    pthread_mutex_unlock(&p->lock);
    if (thread.joinable()) thread.join();
    put_task(t);
    return ret;
}

// ---- processes ----

process* process_create(const char* comm) {
    auto* p = new process;
    p->pid = next_pid.fetch_add(1);
    std::snprintf(p->comm, sizeof p->comm, "%s", comm ? comm : "");
    p->next_map = USER_MAP_BASE;
    return p;
}

void process_destroy(process* p) {
    if (!p) return;
    process_close_all_files(p);
    delete p;
}

pid_t process_pid(const process* p) { return p->pid; }
const char* process_comm(const process* p) { return p->comm; }

std::thread process_spawn(process* p, std::function<void()> fn, const char* comm) {
    std::string name = comm ? comm : (p ? p->comm : "unnamed");
    return std::thread([p, fn = std::move(fn), name] {
        current_task.t = new_task(name.c_str(), 0, p);
        fn();
    });
}

void process_enter(process* p) {
    task_struct* t = get_current();
    {
        std::lock_guard<std::mutex> g(tasks_lock);
        t->proc = p;
        t->tgid = p ? p->pid : t->pid;
    }
    if (p) set_task_comm(t, p->comm);
}

// ---- sleeping for a time ----

// The sleeping checks are schedule_timeout's, made once the task is in a sleeping state.
void msleep(unsigned int ms) {
    long timeout = static_cast<long>(msecs_to_jiffies(ms)) + 1;
    while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int ms) {
    long timeout = static_cast<long>(msecs_to_jiffies(ms)) + 1;
    while (timeout && !signal_pending(get_current()))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

void ssleep(unsigned int s) { msleep(s * 1000); }

}  // namespace host
