// Controls of the emulated machine for whoever runs it (tests, the command-line program, the
// machine builders), kept apart from the kernel API that code running on the host sees
// (host/kernel.h): making allocations, disks and files fail, holding a disk's bios, stopping and
// stepping the clock, watching tasks sleep, reading the kernel log back, and the counters that
// find leaks. Every call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/types.h"

// The driver is built against the kernel API alone.
#ifdef VSM_KERNEL_CODE
#error "host/testing.h is for the code that runs the machine, not for code that runs on it"
#endif

namespace host {

struct file;
struct gendisk;
struct kmem_cache;
struct task_struct;

// ---- allocation faults ----
// The counters count allocations of a kind made by any thread after the call.

enum class fault_kind {
    kmalloc,       // kmalloc, kzalloc (every GFP mode)
    cache_alloc,   // kmem_cache_alloc
    cache_create,  // kmem_cache_create
    page,          // alloc_pages
    bio,           // bio_alloc
    vmalloc,       // vmalloc
    kthread,       // kthread_create
    count_
};

// The n-th allocation of `kind` from now on (1 = the next one) fails, then `times` - 1 more after
// it (times < 0: every one from the n-th on). Replaces an earlier setting of that kind.
void fault_fail_nth(fault_kind kind, long n, long times = 1);
// The next `count` allocations of `kind` fail (count < 0: all of them, until reset).
inline void fault_fail_next(fault_kind kind, long count) { fault_fail_nth(kind, 1, count); }
void fault_reset(fault_kind kind);
void fault_reset_all();
// Allocations of `kind` attempted since start (failed ones included).
long fault_attempts(fault_kind kind);
// Allocations of `kind` that failed because of injection since start.
long fault_injected(fault_kind kind);

// ---- disks (ramdisks and file disks) ----
// Failing reads or writes, and holding bios until the caller releases them, so that a race is
// set up on purpose rather than hoped for.

inline constexpr int DISK_HOLD_READS = 1;
inline constexpr int DISK_HOLD_WRITES = 2;

// The next `count` reads (rw 0) or writes (rw 1) that reach the disk complete with `err`
// (count < 0: all of them until cleared with count 0). Their data is not transferred.
void disk_fail(gendisk* disk, int rw, long count, int err = -EIO);
// While a hold mask is set, bios of those directions are kept, in arrival order, instead of
// being served; a make_request_fn call still returns at once.
void disk_hold(gendisk* disk, int mask);
std::size_t disk_held_count(gendisk* disk);
// Serves up to n held bios in arrival order (their completion follows the disk's usual way);
// answers how many were released.
std::size_t disk_release_held(gendisk* disk, std::size_t n = SIZE_MAX);
// Waits until at least n bios are held; false when timeout_ms (real time) passed first.
bool disk_wait_held(gendisk* disk, std::size_t n, unsigned timeout_ms);
// Bios served (or failed) so far, per direction (rw 0 reads, 1 writes).
std::uint64_t disk_bios_seen(gendisk* disk, int rw);
// Sectors served so far, per direction.
std::uint64_t disk_sectors_seen(gendisk* disk, int rw);

// ---- files ----

// Fault injection on one open file: the next `count` reads (rw 0) or writes (rw 1) through its
// operations fail with -err (count < 0: all of them until cleared with count 0).
void file_inject_fault(file* f, int rw, int err, long count);

// ---- the clock ----
// One host clock drives jiffies, the wall and monotonic clocks and every timed sleep and wait.
// It starts with the program at real time.

// Runs the clock `factor` times faster than real time from its current reading on; 0 stops it
// (as clock_freeze does); a negative or NaN factor means real time. Tasks asleep for a time
// follow the new speed at once.
void clock_set_speed(double factor);
double clock_speed();  // 0 while stopped
// Stops the clock where it stands: from now on no timed sleep or wait ends by itself.
inline void clock_freeze() { clock_set_speed(0); }
// Moves the clock forward by ns (< 0 counts as 0), stopped or running. When it returns, every
// task whose timed sleep or wait had its deadline passed is runnable, as if its timer had fired.
void clock_advance(std::int64_t ns);
inline void clock_advance_ms(std::int64_t ms) { clock_advance(ms * 1000000); }

// ---- tasks ----

// True while `t` is blocked in a sleep (a wait queue, a lock, a timed sleep) that only a wake-up,
// a signal or its deadline can end. Once the tasks a test watches are all asleep, nothing more
// happens among them until something wakes one: a test can then check that something did not
// happen. A task whose deadline passed is made runnable by clock_advance and so is not asleep.
// `t` must still exist: a thread's task lives as long as its thread, a kernel thread's until
// kthread_stop.
bool task_asleep(task_struct* t);

// A kernel thread's progress: started once its first wake-up (or kthread_stop) gave it a thread
// of its own, so that its function can run; exited once that thread is done with the function.
// `t` must not have been stopped yet.
bool kthread_started(task_struct* t);
bool kthread_exited(task_struct* t);

// Debug builds check that sleeping calls are made only where sleeping is allowed. By default a
// violation ends the run; with false it is only counted.
void might_sleep_set_abort(bool abort_on_violation);
long might_sleep_violations();

// ---- the kernel log ----

struct log_line {
    std::uint64_t seq;  // 1 for the first line ever logged, then increasing by 1
    std::string text;   // exactly the formatted text, trailing newline included when given
};

// The ring keeps the most recent klog_capacity lines.
inline constexpr std::size_t klog_capacity = 65536;

std::vector<log_line> klog_read(std::uint64_t after_seq = 0);  // lines with seq > after_seq
std::uint64_t klog_last_seq();                                 // seq of the newest line, 0 if none
bool klog_contains(std::string_view text, std::uint64_t after_seq = 0);  // any line holds text
std::size_t klog_count(std::string_view text, std::uint64_t after_seq = 0);
// Empties the ring; sequence numbers keep counting, so that readers' cursors stay meaningful.
void klog_clear();
// When on, every line is also written to standard error as it is logged (also turned on by
// VSM_KLOG_ECHO=1 in the environment).
void klog_set_echo(bool on);

// ---- leak counters (all callers) ----

long bios_allocated();  // bios from bio_alloc not yet freed
long nr_pages_allocated();  // pages allocated and not yet freed
long kmem_cache_live_objects(const kmem_cache* cache);  // allocated and not yet freed

}  // namespace host
