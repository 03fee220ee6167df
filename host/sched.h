// Tasks, processes, kernel threads, signals and timed sleeps.
// Every thread that runs host code is a task; `current` is the calling thread's task (a thread
// the host did not start gets one on first use, in no process). A process has a pid, a command
// name, a 32-bit user address space (host/uaccess.h) and a file table (host/fs.h).
// Timed sleeps follow the host clock (host/time.h): sped up, a driver's fixed 60-second wait
// passes in a fraction of it; stopped, it ends only when the clock is stepped past its deadline.
#pragma once

#include <csignal>
#include <ctime>
#include <functional>
#include <thread>

#include "host/sync.h"
#include "host/time.h"
#include "host/types.h"

namespace host {

struct bio;
struct process;
struct mm_struct;

inline constexpr int TASK_COMM_LEN = 16;

// Task flags.
inline constexpr unsigned PF_KTHREAD = 0x00200000;
inline constexpr unsigned PF_MEMALLOC = 0x00000800;
inline constexpr unsigned PF_NOFREEZE = 0x00008000;
inline constexpr unsigned PF_LESS_THROTTLE = 0x00100000;
inline constexpr unsigned PF_FLUSHER = 0x00001000;

// Signals are numbered as on x86 Linux: the C library's SIG* values (<csignal>), 1 to 64.
inline constexpr int HOST_NSIG = 64;

struct mm_segment_t {
    unsigned long seg;
};
inline constexpr mm_segment_t USER_DS{0xC0000000ul};    // user addresses end at 3 GiB
inline constexpr mm_segment_t KERNEL_DS{0xFFFFFFFFul};  // every 32-bit address is accepted

struct task_struct {
    pid_t pid;                // per thread, unique for the host's life
    pid_t tgid;               // the process id (pid of the kernel thread itself for kthreads)
    char comm[TASK_COMM_LEN];
    unsigned flags;           // PF_*
    int nice;                 // -20..19
    process* proc;            // null for kernel threads and adopted threads without a process
    mm_segment_t addr_limit;  // USER_DS by default
    bio* bio_list;            // the block layer's bios deferred while a make_request_fn runs
    bio** bio_tail;           // null: no make_request_fn active on this task
    unsigned long long pending_signals;  // bit (sig-1): signals sent to this task alone
    unsigned long long ignored_signals;  // bit (sig-1): the handler table of a task without a
                                         // process (a process's tasks share the process's)
    void* host_private;       // the host's own per-task state
};

// The calling thread's task, used as `current->pid`.
struct current_t {
    task_struct* operator->() const { return get_current(); }
    operator task_struct*() const { return get_current(); }
};
inline constexpr current_t current{};

void set_task_comm(task_struct* t, const char* name);  // cuts to 15 characters
char* get_task_comm(char* buf, task_struct* t);          // buf of TASK_COMM_LEN
void set_user_nice(task_struct* t, long nice);
int task_nice(const task_struct* t);
void wake_up_process(task_struct* t);  // makes a sleeping task runnable; starts a new kthread
pid_t task_pid_nr(task_struct* t);
void yield();
void cond_resched();

// Signals. Each task has its own pending set; a process has a shared pending set and one table
// of handlers for all its tasks (a task without a process has its own table). A signal whose
// handler is "ignore" is dropped when sent; SIGKILL is never ignored. signal_pending(t) is
// true while t's own or its process's shared set holds a signal; a pending signal interrupts
// interruptible sleeps. No other signal is fatal here: processes run no user-space handlers.
int send_sig(int sig, task_struct* t, int priv);  // to t alone; SIGKILL kills t's whole process
// To a whole process, as kill(2) does: SIGKILL becomes pending for every task of `p` and wakes
// each of them; any other signal is added to the shared set and wakes one task whose
// interruptible sleep it interrupts. 0, or -EINVAL for a bad number.
int kill_process(process* p, int sig);
// Discards t's own pending signals and those of its process's shared set.
void flush_signals(task_struct* t);
// Sets sig's handler in t's table to ignore and discards it where pending (as a sigaction to
// SIG_IGN does).
void ignore_signal(task_struct* t, int sig);
// For the calling task's table: let sig through again, or ignore it from now on. Neither
// touches signals already pending. 0, or -EINVAL for a bad number.
int allow_signal(int sig);
int disallow_signal(int sig);
int fatal_signal_pending(task_struct* t);  // SIGKILL in t's own pending set
bool process_ignores_signal(const process* p, int sig);

// Kernel threads. kthread_create names the thread from a printf format and its arguments and
// answers it not yet running, or ERR_PTR(-ENOMEM); the format carries the caller's site for
// fault injection (alloc_site), which kthread_create_at takes explicitly.
struct kthread_namefmt {
    const char* fmt;
    alloc_site site;
    kthread_namefmt(const char* f, alloc_site s = alloc_site::here()) : fmt(f), site(s) {}
};
task_struct* kthread_create_at(const alloc_site& site, int (*fn)(void* data), void* data,
                               const char* namefmt, ...) __attribute__((format(printf, 4, 5)));
template <typename... Args>
task_struct* kthread_create(int (*fn)(void* data), void* data, kthread_namefmt namefmt,
                            Args... args) {
    return kthread_create_at(namefmt.site, fn, data, namefmt.fmt, args...);
}
int kthread_stop(task_struct* t);  // asks it to stop, wakes it, waits for it; fn's result
int kthread_should_stop();
#define kthread_run(fn, data, ...)                                              \
    ({                                                                          \
        ::host::task_struct* __k = ::host::kthread_create(fn, data, __VA_ARGS__); \
        if (!::host::IS_ERR(__k)) ::host::wake_up_process(__k);                 \
        __k;                                                                    \
    })

// Processes (user space).
process* process_create(const char* comm);  // a new process with an empty address space
void process_destroy(process* p);           // closes its files, frees its memory
pid_t process_pid(const process* p);
const char* process_comm(const process* p);
// Runs `fn` on a new thread that is a task of process `p` (its comm is the process's unless
// `comm` is given); join the answer to wait for it.
std::thread process_spawn(process* p, std::function<void()> fn, const char* comm = nullptr);
// Makes the calling thread a task of `p` (for a test's own thread); null detaches it again.
void process_enter(process* p);

// ---- sleeping for a time (host/time.h has the clocks) ----
void msleep(unsigned int ms);
unsigned long msleep_interruptible(unsigned int ms);  // ms left when a signal ended the sleep
void ssleep(unsigned int s);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);

}  // namespace host
