// The lock watchdog: a kernel thread that notices when the driver's lock traffic stops. Each
// acquisition of the main semaphores notifies it (lock_debug_down) by raising a counter, without
// waking it; it sleeps its 60 s period and, finding notifications on waking, starts another, so
// that it probes every lock it knows (reporting those it cannot get within about 6 s) between
// 60 and 120 s after the last notification, or at once on a listing request. The inspection
// holds a reference on each session and in-flight chunk it looks at, and each lock only for a
// moment; a session goes back once its inspection is over or its stop has begun.

#include "backupdriver/cow_watchdog.h"

#include "backupdriver/chunk.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"

namespace vsm {

inline constexpr unsigned LOCK_DEBUG_PERIOD_MS = 60000;
inline constexpr int LOCK_DEBUG_TRIES = 600;
inline constexpr unsigned LOCK_DEBUG_RETRY_MS = 10;
// The watchdog's lock messages carry the driver's build number in their brackets.
inline constexpr int LOCK_DEBUG_BUILD = static_cast<int>(VSM_VERSION_BUILD);

// The watchdog is not woken: it looks at the counter when its period ends. A wake-up per lock
// taken would cost a context switch on every write.
void lock_debug_down(semaphore* sem) {
    down(sem);
    percpu_counter_inc(&lock_wait_count);
}

void lock_debug_down_read(rw_semaphore* sem) {
    down_read(sem);
    percpu_counter_inc(&lock_wait_count);
}

void lock_debug_down_write(rw_semaphore* sem) {
    down_write(sem);
    percpu_counter_inc(&lock_wait_count);
}

int lock_debug_sem_lock(semaphore* sem) {
    for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
        if (down_trylock(sem) == 0) return 0;
        msleep(LOCK_DEBUG_RETRY_MS);
    }
    return 1;
}

int lock_debug_rwsem_read_lock(rw_semaphore* sem) {
    for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
        if (down_read_trylock(sem)) return 0;
        msleep(LOCK_DEBUG_RETRY_MS);
    }
    return 1;
}

int lock_debug_lock(spinlock_t* lock, unsigned long* flags) {
    for (int i = 0; i < LOCK_DEBUG_TRIES; i++) {
        if (spin_trylock_irqsave(lock, *flags)) return 0;
        msleep(LOCK_DEBUG_RETRY_MS);
    }
    return 1;
}

int ioctl_list_locks() {
    atomic_inc(&lock_print_count);
    wake_up(&lock_wait);
    return 0;
}

int handle_ioctlListLokcs(unsigned long /*arg*/) { return ioctl_list_locks(); }

// ---- inspection ----

// Probes a spin lock and gives it back at once: 0 when it could be had.
static int probe_spin(spinlock_t* lock) {
    unsigned long flags;
    if (lock_debug_lock(lock, &flags)) return 1;
    spin_unlock_irqrestore(lock, flags);
    return 0;
}

static int probe_sem(semaphore* sem) {
    if (lock_debug_sem_lock(sem)) return 1;
    up(sem);
    return 0;
}

static void print_listing_header() {
    printk(KERN_ERR "%s: ERROR: -- listing vsm debug info --\n", DRIVER_NAME);
    printk(KERN_ERR "%s: ERROR: vsm_watchdog: total_cow_pages: %d\n", DRIVER_NAME,
           atomic_read(&total_cow_pages));
}

// Collects a reference on every registered session: their count, or -1 when the registry's
// lock could not be had.
static int collect_sessions(list_head* sessions) {
    if (lock_debug_rwsem_read_lock(&session_list_lock)) {
        printk(KERN_ERR "%s: ERROR: vsm_watchdog: could not get session_list_lock!\n", DRIVER_NAME);
        return -1;
    }
    int n = get_all_sessions(sessions);
    up_read(&session_list_lock);
    return n;
}

// A session whose stop has begun (the stop marks it first, then waits for every reference on
// it, the inspection's too).
static bool stopping(const cow_session* cs) { return atomic_read(&cs->sd) != 0; }

// Gives back every collected session whose stop has begun: no stop waits for the probes of
// other sessions, which last as long as their locks stay held (six seconds a chunk while a
// session's write_list_lock is stuck). Its report would come too late to matter.
static void give_back_stopping(list_head* sessions) {
    session_node *node, *n;
    list_for_each_entry_safe(node, n, sessions, list) {
        if (!stopping(node->cs)) continue;
        list_del(&node->list);
        put_session_node(node);
    }
}

// A session's preparation locks: true when one of them could not be had (the rest are then
// not tried).
static bool work_lock_held(cow_session* cs) {
    for (semaphore& work : cs->session_work_lock)
        if (probe_sem(&work)) return true;
    return false;
}

// The driver-wide locks, and the preparation locks of every collected session, each reported
// as the one session_work_lock they stripe. Sessions whose stop begins meanwhile are given back
// after each probe.
static void probe_global_locks(list_head* sessions) {
    LIST_HEAD(probed);
    while (!list_empty(sessions)) {
        session_node* node = list_first_entry(sessions, session_node, list);
        list_move_tail(&node->list, &probed);
        if (work_lock_held(node->cs))
            printk(KERN_ERR "vsm_watchdog[%d]: LOCKED(session_work_lock) \n", LOCK_DEBUG_BUILD);
        give_back_stopping(sessions);
        give_back_stopping(&probed);
    }
    list_splice_init(&probed, sessions);
    if (probe_sem(&workLock))
        printk(KERN_ERR "vsm_watchdog[%d]: LOCKED(workLock) \n", LOCK_DEBUG_BUILD);
    give_back_stopping(sessions);
    if (probe_spin(&record_list_lock))
        printk(KERN_ERR "vsm_watchdog[%d] LOCKED(record_list_lock) \n", LOCK_DEBUG_BUILD);
}

// The backlog of slot 0 and of every other slot whose thread has started.
static void print_io_threads(cow_session* cs) {
    io_thread_info* ti = cs->thread_info;
    if (!ti) return;
    for (int i = 0; i < MAX_IO_THREADS; i++) {
        io_thread* t = ti->io_threads[i];
        if (!t || (i > 0 && atomic_read(&t->started) <= 0)) continue;
        printk(KERN_ERR "%s: ERROR: vsm_watchdog: io_thread[%d]->pendign_io: %d\n", DRIVER_NAME, i,
               atomic_read(&t->pending_io));
        printk(KERN_ERR "%s: ERROR: vsm_watchdog: io_thread[%d]->pending_anon_io: %d\n", DRIVER_NAME,
               i, atomic_read(&t->pending_anon_io));
    }
}

// Before each probe of session cs: the others whose stop has begun are given back; false when
// cs's own stop has begun or the thread is asked to stop (module exit does not wait for a
// whole scan), and the inspection of cs ends.
static bool go_on_with(cow_session* cs, list_head* others) {
    give_back_stopping(others);
    return !kthread_should_stop() && !stopping(cs);
}

static void probe_session_locks(cow_session* cs, list_head* others) {
    if (!go_on_with(cs, others)) return;
    if (probe_spin(&cs->chunk_lock))
        printk(KERN_ERR "vsm_watchdog[%d] LOCKED(cs->chunk_lock) id(%d)\n", LOCK_DEBUG_BUILD,
               cs->clone_id);
    if (!go_on_with(cs, others)) return;
    if (probe_spin(&cs->write_list_lock))
        printk(KERN_ERR "vsm_watchdog[%d] LOCKED(cs->write_list_lock) id(%d)\n", LOCK_DEBUG_BUILD,
               cs->clone_id);
    if (!go_on_with(cs, others)) return;
    if (cs->thread_info && probe_spin(&cs->thread_info->io_threads_lock))
        printk(KERN_ERR "vsm_watchdog[%d] LOCKED(cs->thread_info->io_threads_lock) id(%d)\n",
               LOCK_DEBUG_BUILD, cs->clone_id);
}

// Reports the write-lock nodes of chunk c, holding write_list_lock for the two look-ups.
static void scan_write_locks(cow_session* cs, sector_t c) {
    unsigned long flags;
    auto chunk = static_cast<unsigned long long>(c);
    if (lock_debug_lock(&cs->write_list_lock, &flags)) {
        printk(KERN_ERR "%s: ERROR: could not get write_list_lock for chunk: %llu on session: %d\n",
               DRIVER_NAME, chunk, cs->clone_id);
        return;
    }
    if (rb_wl* wl = rb_serach_wl(&cs->write_locks, c))
        printk(KERN_ERR "%s: ERROR: found rbwl in locks on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
               DRIVER_NAME, cs->clone_id, chunk, static_cast<unsigned long long>(wl->writes),
               static_cast<unsigned long long>(wl->reads));
    if (rb_wl* wl = rb_serach_wl(&cs->write_locked, c))
        printk(KERN_ERR "%s: ERROR: found rbwl in locked on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
               DRIVER_NAME, cs->clone_id, chunk, static_cast<unsigned long long>(wl->writes),
               static_cast<unsigned long long>(wl->reads));
    spin_unlock_irqrestore(&cs->write_list_lock, flags);
}

static void probe_if_chunk(cow_session* cs, if_chunk* ic, sector_t c) {
    auto chunk = static_cast<unsigned long long>(c);
    if (probe_sem(&ic->real_lock))
        printk(KERN_ERR "vsm_watchdog[%d]: LOCKED(ic->real_lock) id(%d), chunk(%llu)\n",
               LOCK_DEBUG_BUILD, cs->clone_id, chunk);
    if (probe_sem(&ic->virt_lock))
        printk(KERN_ERR "vsm_watchdog[%d]: LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n",
               LOCK_DEBUG_BUILD, cs->clone_id, chunk);
}

// Every chunk number the chunk table can hash. Abandoned when the thread is asked to stop, so
// that module exit does not wait for a whole scan, or when the session's stop has begun.
static void scan_chunks(cow_session* cs, list_head* others) {
    const u64 last = chunk_table_last_bucket(cs);
    for (u64 c = 0; c <= last; c++) {
        if (!go_on_with(cs, others)) return;
        if_chunk* ic = get_and_inc_if(cs, c);
        scan_write_locks(cs, c);
        if (!ic) continue;
        probe_if_chunk(cs, ic, c);
        put_and_dec_if(cs, ic);
    }
}

// The inspection of cs; `others` are the collected sessions whose turn has not come.
static void inspect_session(cow_session* cs, bool listing, list_head* others) {
    if (listing) print_io_threads(cs);
    probe_session_locks(cs, others);
    scan_chunks(cs, others);
}

// Takes every listing request made so far: true when there was one. Requests that came while
// another was pending share its listing, so that a burst of them costs one inspection rather
// than one each (every inspection holds a reference on each session and may probe each lock
// for six seconds, and a stop waits for those references).
static bool take_listing_requests() {
    for (;;) {
        const int n = atomic_read(&lock_print_count);
        if (n == 0) return false;
        if (atomic_cmpxchg(&lock_print_count, n, 0) == n) return true;
    }
}

// One inspection; every pending listing request is served by it. Each session is given back
// as soon as its inspection is over, or its stop has begun: a stop waits for the reference.
static void lock_debug_inspect() {
    const bool listing = take_listing_requests();
    if (listing) print_listing_header();
    LIST_HEAD(sessions);
    if (collect_sessions(&sessions) <= 0) return;
    give_back_stopping(&sessions);
    probe_global_locks(&sessions);
    while (!list_empty(&sessions)) {
        session_node* node = list_first_entry(&sessions, session_node, list);
        list_del(&node->list);
        inspect_session(node->cs, listing, &sessions);
        put_session_node(node);
        give_back_stopping(&sessions);
    }
}

// ---- the thread ----

// What ends a period early: a listing request, the module's exit or a stop request.
static bool lock_debug_wake_pending() {
    return atomic_read(&lock_print_count) || atomic_read(&global_shutdown) ||
           kthread_should_stop();
}

// Consumes the notifications counted so far: true when there were any.
static bool lock_debug_consume() {
    const long n = percpu_counter_sum(&lock_wait_count);
    if (n) percpu_counter_add(&lock_wait_count, -n);
    return n != 0;
}

int lock_debug_thread(void* /*data*/) {
    current->flags |= PF_NOFREEZE;
    set_user_nice(current, -20);
    printk(KERN_INFO "%s: INFO: vsm_watchdog: started.\n", DRIVER_NAME);
    complete(&lock_wait_done);

    for (;;) {
        long left = msecs_to_jiffies(LOCK_DEBUG_PERIOD_MS);
        if (!lock_debug_wake_pending())
            left = wait_event_interruptible_timeout(lock_wait, lock_debug_wake_pending(), left);
        if (kthread_should_stop()) {
            printk(KERN_INFO "%s: INFO: vsm_watchdog: stopped.\n", DRIVER_NAME);
            return 0;
        }
        if (!atomic_read(&lock_print_count)) {
            // While the module loads or exits the thread only waits for its stop request.
            if (atomic_read(&global_shutdown)) {
                msleep(10);
                continue;
            }
            // Time remained without a listing request: a signal ended the sleep. It is
            // discarded, or every later sleep would end at once and the thread would spin.
            if (left != 0) {
                flush_signals(current);
                continue;
            }
            // The period is over; a notification during it starts another one.
            if (lock_debug_consume()) continue;
        }
        // A quiet period passed or a listing was requested.
        lock_debug_inspect();
    }
}

}  // namespace vsm
