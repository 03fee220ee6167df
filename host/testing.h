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
const char* fault_kind_name(fault_kind kind);  // "kmalloc", "page", ...

// ---- allocation faults by call site ----
// Every allocator learns its caller's file, function and line (alloc_site, host/types.h), and a
// helper that allocates for its caller passes the caller's on, as the module's helpers do; a site
// is named "<file>:<function>:<line>" with the file from its top directory on, e.g.
// "backupdriver/cow_copy.cc:alloc_bio:29". A pattern names a site, or every site it is a prefix
// of at a '/' or ':': "backupdriver/" is every allocation the module makes (the host's own never
// match it), "backupdriver/cow_copy.cc:alloc_bio" both lines of that function.
bool fault_site_matches(std::string_view pattern, std::string_view name);  // "" matches all
std::string fault_site_function(std::string_view name);  // the name without its line

enum class fault_action {
    fail,   // the allocation answers null (kthread_create: -ENOMEM)
    block,  // the allocation sleeps block_ms of real time, then succeeds: what the target
            // kernels do for a sleeping request of at most order FAULT_BLOCK_MAX_ORDER, which
            // they retry rather than fail
};
inline constexpr unsigned FAULT_BLOCK_MAX_ORDER = 3;

// A rule counts the attempts of its kind at the sites of `site` whose GFP mode has
// (gfp & gfp_mask) == gfp_value (vmalloc, cache creation and kthread_create count as GFP_KERNEL;
// a block rule takes only sleeping attempts of at most FAULT_BLOCK_MAX_ORDER). The nth of them
// fails (or blocks), and with it begins a run: the next times - 1 attempts of the same task at
// the sites of `run_site` (empty: `site`) fail too, whatever other tasks do meanwhile, so that a
// caller that retries at once meets its second failure. times < 0: every counted attempt from
// the nth on, by any task.
struct fault_rule {
    fault_kind kind = fault_kind::kmalloc;
    std::string site;
    std::string run_site;
    gfp_t gfp_mask = 0;
    gfp_t gfp_value = 0;
    long nth = 1;
    long times = 1;
    fault_action action = fault_action::fail;
    unsigned block_ms = 10;
};
// Adds a rule (beside the counts of fault_fail_nth and any other rule); answers its id.
int fault_add_rule(const fault_rule& rule);
long fault_rule_injected(int id);  // attempts the rule failed or blocked so far
void fault_clear_rules();          // also done by fault_reset_all

// The sites reached while the record is on, per site and kind.
struct fault_site {
    std::string site;
    fault_kind kind = fault_kind::kmalloc;
    long attempts = 0;
    long sleeping = 0;   // attempts in a mode that may sleep (__GFP_WAIT)
    long atomic = 0;     // the others
    long may_block = 0;  // attempts a block rule would take
    long failed = 0;     // failed by a rule
    long blocked = 0;    // blocked by a rule
};
// Switches the record on (emptied) or off; allocations are looked up by site only while it is on
// or a rule is set.
void fault_record_sites(bool on);
std::vector<fault_site> fault_sites_reached();

// ---- disks (ramdisks and file disks) ----
// Failing reads or writes, and holding bios until the caller releases them, so that a race is
// set up on purpose rather than hoped for.

inline constexpr int DISK_HOLD_READS = 1;
inline constexpr int DISK_HOLD_WRITES = 2;

// The next `count` reads (rw 0) or writes (rw 1) that reach the disk complete with `err`
// (count < 0: all of them until cleared with count 0). Their data is not transferred.
void disk_fail(gendisk* disk, int rw, long count, int err = -EIO);
// Bios of direction rw that overlap the disk's sectors [first, first + sectors) fail the same
// way: the nth of them from now on (1: the next) and count - 1 after it (count < 0: every one
// from the nth on). Ranges add up; disk_fail_clear drops them and disk_fail's counts.
void disk_fail_range(gendisk* disk, int rw, sector_t first, sector_t sectors, long count,
                     int err = -EIO, long nth = 1);
void disk_fail_clear(gendisk* disk);

// How a disk completes its bios. By default it ends each bio with its fields as submitted, as a
// disk driver without requests does.
struct disk_completion {
    // As a request-based driver does: the bio's position moves over the bytes done, part_bytes
    // at a time (a multiple of 512; 0: all at once), each part passing the vectors it covers
    // (bi_idx) and cutting the one it ends in at its front (bv_offset, bv_len); bio_endio comes
    // with the last part, with bi_size 0 and bi_sector past the end.
    bool request_style = false;
    unsigned part_bytes = 0;
    // Out of order: bios are gathered up to `reorder` of them (>= 2; the first waits at most
    // reorder_wait_us of real time for the others) and served newest first, from a thread of the
    // disk in interrupt context.
    unsigned reorder = 0;
    unsigned reorder_wait_us = 500;
};
void disk_set_completion(gendisk* disk, const disk_completion& c);
// While a hold mask is set, bios of those directions are kept, in arrival order, instead of
// being served; a make_request_fn call still returns at once.
void disk_hold(gendisk* disk, int mask);
std::size_t disk_held_count(gendisk* disk);
// Serves up to n held bios in arrival order (their completion follows the disk's usual way);
// answers how many were released. The disk may be destroyed on another thread once their ends
// are seen: it waits for the release to return from them.
std::size_t disk_release_held(gendisk* disk, std::size_t n = SIZE_MAX);
// Waits until at least n bios are held; false when timeout_ms (real time) passed first.
bool disk_wait_held(gendisk* disk, std::size_t n, unsigned timeout_ms);
// Barriers that have begun to wait for the bios the disk accepted before them: a bio submitted
// once this counts a barrier is not one it waits for.
std::size_t disk_barriers_waiting(gendisk* disk);
// Bios served (or failed) so far, per direction (rw 0 reads, 1 writes).
std::uint64_t disk_bios_seen(gendisk* disk, int rw);
// Sectors served so far, per direction.
std::uint64_t disk_sectors_seen(gendisk* disk, int rw);
// Bios failed by injection so far (disk_fail and disk_fail_range).
std::uint64_t disk_faults_injected(gendisk* disk);
// Whether image-file disks created from now on serve their requests through io_uring (the
// default, where the running kernel allows it) or with pread/pwrite on their threads.
void filedisk_use_uring(bool on);
// Whether the image-file disk serves its requests through io_uring (false: the kernel refused
// the rings, or filedisk_use_uring(false) was in force when it was created).
bool filedisk_uring_active(gendisk* disk);
// Requests the image-file disk has served, each one bio or several contiguous bios merged.
std::uint64_t filedisk_requests_served(gendisk* disk);

// ---- files ----

// Fault injection on one open file: the next `count` reads (rw 0) or writes (rw 1) through its
// operations fail with -err (count < 0: all of them until cleared with count 0).
void file_inject_fault(file* f, int rw, int err, long count);
// The same with a chosen first call and short transfers: the nth read or write from now (1: the
// next) and count - 1 after it (count < 0: every one from the nth) answer err, or with err 0
// move and answer at most short_to bytes (regular files; a block-device node answers -EIO).
// Replaces the earlier fault of that direction.
struct file_fault {
    int rw = 1;
    int err = -EIO;
    std::size_t short_to = 0;
    long nth = 1;
    long count = 1;
};
void file_set_fault(file* f, const file_fault& ff);
// Cuts the real file behind f to `length` bytes whatever f's mode, as another program would
// under the file's users: 0, or the negative error (-EINVAL for anything but a regular file).
int file_truncate(file* f, loff_t length);
// Calls of any file that an injected fault failed or cut short, since start.
long file_faults_injected();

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

// Every build checks that sleeping calls are made only where sleeping is allowed (not under a
// spin lock, with interrupts off, in an atomic section or in interrupt context). By default a
// violation ends the run; with false it is only counted.
void might_sleep_set_abort(bool abort_on_violation);
long might_sleep_violations();

// ---- stack use ----

// The deepest a task went below its outermost generic_make_request, in bytes of stack, over all
// tasks since the start or the last reset, with the host call that saw it ("might_sleep",
// "bio_endio", "make_request_fn", "deferred bio"). The probes sit in the calls at the bottom of
// the block path, so the figure is the depth of the deepest call the driver and the disks made.
struct submit_stack_use {
    std::size_t bytes = 0;
    std::string site;
};
submit_stack_use submit_stack_deepest();
void submit_stack_reset();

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
long kmalloc_live();    // kmalloc, kzalloc and vmalloc allocations not yet freed
long nr_pages_allocated();  // pages allocated and not yet freed
long kmem_cache_live_objects(const kmem_cache* cache);  // allocated and not yet freed
long kmem_cache_kept_objects(kmem_cache* cache);        // freed and kept for reuse

}  // namespace host
