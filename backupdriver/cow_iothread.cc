// The I/O service threads: agent threads that enter the driver through the run-I/O-thread
// command and stay as I/O threads of one session, each serving one slot of the session's
// queues with its own COW file and staging buffer; the commands that wait for them to start and
// that shut down a session without any; the end of queued transfers of such a session.

#include "backupdriver/cow_iothread.h"

#include <cstdio>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"

namespace vsm {

inline constexpr unsigned IO_WAIT_MS = 5000;           // longest sleep between two batches
inline constexpr unsigned THREAD_WAIT_MS = 30000;      // the thread-wait command's limit
// The direction bits of a file copy's fc->rw (not a bio's bi_rw): 1 moves memory to the file,
// 0 the file to memory; any other value is refused by the transfer.
inline constexpr unsigned long FC_RW_MASK = WRITE | (1ul << 4);

namespace {

// One I/O thread's own state for its service.
struct io_service {
    cow_session* cs;
    io_thread_info* ti;
    io_thread* slot;
    int thread_id;
    file* f;          // the thread's COW file, or null after a file error
    user_buffer ub;
    list_head work;   // in-flight chunks taken from the slot and not yet processed
};

unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }

// A slot's share of the backlog steering value: M / N.
unsigned long io_share(const io_thread_info* ti) {
    unsigned long n = static_cast<unsigned long>(atomic_read(&ti->io_threads_started));
    return zq_max_chunk_buffer / (n ? n : 1);
}

unsigned long io_share(const io_service* s) { return io_share(s->ti); }

unsigned long pending_copies(const io_service* s) {
    return static_cast<unsigned long>(atomic_read(&s->slot->pending_io));
}

long pending_transfers(const io_service* s) { return atomic_read(&s->slot->pending_anon_io); }

}  // namespace

bool io_backlog_ready(io_thread_info* ti, io_thread* slot) {
    return static_cast<unsigned long>(atomic_read(&slot->pending_io)) > io_share(ti) / 2 ||
           atomic_read(&slot->pending_anon_io) > 0;
}

// ---- transfers ----

void io_on_chunk(cow_session* cs, user_buffer* ub, file_copy* fc, file* f) {
    bio* b = fc->bio;
    int rw = static_cast<int>(fc->rw & FC_RW_MASK);
    loff_t off = fc->file_start;
    for (unsigned i = 0; b && i < b->bi_vcnt; i++) {
        if (is_error(cs)) {
            fc_endio(fc, -EIO);
            return;
        }
        bio_vec* v = &b->bi_io_vec[i];
        int moved = bvec_to_file_f_op(rw, f, ub, v, off);
        if (moved < static_cast<int>(v->bv_len)) {
            printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", DRIVER_NAME);
            invalidate_session(cs, ERR_FILE_IO);
            fc_endio(fc, -EIO);
            return;
        }
        off += moved;
    }
    fc_endio(fc, 0);
}

void do_file_io(cow_session* cs, user_buffer* ub, if_chunk* ic, file* f) {
    file_copy* fc;
    file_copy* next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
        list_del_init(&fc->fc_list);
        calc_fc_file_start(fc, cs->chunk_size);
        io_on_chunk(cs, ub, fc, f);
        put_file_copy(fc, cs);
    }
}

// The queued chunks are detached under io_threads_lock and ended after it is released: their
// virt_lock is a semaphore. Each detached entry also leaves its slot's pending count, so that a
// thread that still joins the session finds nothing outstanding and can leave.
void runIOCleanup(cow_session* cs) {
    io_thread_info* ti = cs->thread_info;
    LIST_HEAD(queued);
    unsigned long flags;
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    for (io_thread* t : ti->io_threads) {
        if_chunk* ic;
        list_for_each_entry(ic, &t->io_list, submit_list)
            atomic_dec(ic->anon ? &t->pending_anon_io : &t->pending_io);
        list_splice_tail_init(&t->io_list, &queued);
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);

    if_chunk* ic;
    if_chunk* next;
    list_for_each_entry_safe(ic, next, &queued, submit_list) {
        list_del_init(&ic->submit_list);
        lock_debug_down(&ic->virt_lock);
        cleanup_ic(ic, cs);
        atomic_inc(&ic->processed);  // its pages are gone: a snapshot read must not look for them
        up(&ic->virt_lock);
        put_and_dec_if(cs, ic);
    }
}

// ---- thread settings and file-system statistics ----

void adjust_thread_properites(int id, int thread_id) {
    current->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
    char name[32];
    std::snprintf(name, sizeof name, "vsm_io/%d/%d", id, thread_id);
    set_task_comm(current, name);  // takes the task lock, keeps 15 characters
    set_user_nice(current, 0);
    // The handler table belongs to the agent's process, shared by all its threads. SIGKILL
    // keeps its action, and a kill already pending is kept: a killed agent's I/O threads must
    // see it and leave.
    for (int sig = 1; sig <= HOST_NSIG; sig++)
        if (sig != SIGKILL) disallow_signal(sig);
    if (!fatal_signal_pending(current)) flush_signals(current);
}

int statfs(file* f, kstatfs* st) {
    if (!f || !f->f_path.dentry) return 1;
    dentry* d = f->f_path.dentry;
    if (!d->d_sb || !d->d_sb->s_op) return 1;
    return vfs_statfs(d, st) ? 1 : 0;
}

// ---- the service ----

namespace {

// Claims the next slot (step 4); false when all 64 are taken.
bool claim_slot(io_service* s) {
    unsigned long flags;
    spin_lock_irqsave(&s->ti->io_threads_lock, flags);
    if (atomic_read(&s->ti->io_threads_started) >= MAX_IO_THREADS) {
        spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
        return false;
    }
    s->thread_id = atomic_add_return(1, &s->ti->io_threads_started) - 1;
    s->slot = s->ti->io_threads[s->thread_id];
    atomic_inc(&s->slot->started);
    spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
    return true;
}

// Takes the thread's COW file (step 6). A missing file, or a staging buffer smaller than one
// page or not wholly in user space, fails the session: the thread then serves without a file,
// ending every transfer with -5. The buffer is checked whole here, once: every transfer goes
// through it, and a part above the user limit would be kernel memory.
void take_file(io_service* s, const zq_thread_info& ti) {
    if (ti.buffer_size < MIN_USER_BUFFER) {
        printk(KERN_ERR "%s: ERROR: COW Thread (%d) user buffer of %d bytes is smaller than one page.\n",
               DRIVER_NAME, ti.id, ti.buffer_size);
        printk(KERN_ERR "%s: ERROR: Didsabling vsm session (%d) due to file error.\n", DRIVER_NAME,
               ti.session_id);
        invalidate_session(s->cs, ERR_FILE);
        return;
    }
    if (!access_ok(uaddr_t(ti.user_addr), static_cast<unsigned long>(ti.buffer_size))) {
        printk(KERN_ERR "%s: ERROR: COW Thread (%d) user buffer %p + %d is not in user space.\n",
               DRIVER_NAME, ti.id, reinterpret_cast<void*>(static_cast<unsigned long>(ti.user_addr)),
               ti.buffer_size);
        printk(KERN_ERR "%s: ERROR: Didsabling vsm session (%d) due to file error.\n", DRIVER_NAME,
               ti.session_id);
        invalidate_session(s->cs, ERR_FILE);
        return;
    }
    s->f = fget(static_cast<unsigned>(ti.file_fd));
    if (s->f) return;
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handel.\n", DRIVER_NAME, ti.id);
    printk(KERN_ERR "%s: ERROR: Didsabling vsm session (%d) due to file error.\n", DRIVER_NAME,
           ti.session_id);
    invalidate_session(s->cs, ERR_FILE);
}

bool io_wake_condition(const io_service* s) {
    return io_backlog_ready(s->ti, s->slot) || atomic_read(&s->ti->io_threads_stop) > 0 ||
           is_error(s->cs) || signal_pending(current);
}

void io_wait(io_service* s) {
    if (io_wake_condition(s)) return;
    wait_event_interruptible_timeout(s->slot->io_wait, io_wake_condition(s),
                                     msecs_to_jiffies(IO_WAIT_MS));
}

// Fails the session when the COW file's filesystem keeps fewer blocks available than bfree.
void check_quota(io_service* s) {
    if (pending_copies(s) <= zq_max_chunk_buffer || !s->f) return;
    kstatfs st{};
    if (statfs(s->f, &st)) return;
    if (st.f_bavail >= s->cs->bfree) return;
    printk(KERN_ERR "%s: ERROR: user specified quota reached, vesmer session vsm%d ending.\n",
           DRIVER_NAME, s->cs->clone_id);
    invalidate_session(s->cs, ERR_USER_QUOTA);
}

void take_queue(io_service* s) {
    unsigned long flags;
    spin_lock_irqsave(&s->ti->io_threads_lock, flags);
    list_splice_tail_init(&s->slot->io_list, &s->work);
    spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
}

// Writes or reads one queued in-flight chunk and gives back the queue's reference on it.
void process_entry(io_service* s, if_chunk* ic) {
    list_del_init(&ic->submit_list);
    lock_debug_down(&ic->virt_lock);
    do_file_io(s->cs, &s->ub, ic, s->f);
    atomic_inc(&ic->processed);
    up(&ic->virt_lock);
    atomic_t* pending = ic->anon ? &s->slot->pending_anon_io : &s->slot->pending_io;
    put_and_dec_if(s->cs, ic);
    atomic_dec(pending);
}

// First pass: chunk copies, ahead of snapshot transfers while the backlog is at its share.
void copy_pass(io_service* s) {
    u64 done = 0;
    if_chunk* ic;
    if_chunk* next;
    list_for_each_entry_safe(ic, next, &s->work, submit_list) {
        if (ic->anon) continue;
        unsigned long share = io_share(s);
        long transfers = pending_transfers(s);
        if (transfers > 0 && done >= 1 && pending_copies(s) < share) break;
        if (transfers > 100 && done >= max_ul(1, share / 10)) break;
        process_entry(s, ic);
        done++;
    }
}

// Second pass: snapshot-device transfers, fewer while the chunk-copy backlog is high.
void transfer_pass(io_service* s) {
    u64 done = 0;
    if_chunk* ic;
    if_chunk* next;
    list_for_each_entry_safe(ic, next, &s->work, submit_list) {
        if (!ic->anon) continue;
        unsigned long share = io_share(s);
        unsigned long half = max_ul(1, share / 2);
        unsigned long full = max_ul(1, share);
        unsigned long copies = pending_copies(s);
        if ((copies > half && done > 15) || (copies > full && done > 1)) break;
        process_entry(s, ic);
        done++;
    }
}

// Closes the slot when nothing is queued on it or waits in the thread's own list: from then on
// a submission to it is ended at once (submit_ic_file_io), so nothing is left queued for a
// thread that is gone. False when work is still there to serve first.
bool close_slot(io_service* s) {
    unsigned long flags;
    spin_lock_irqsave(&s->ti->io_threads_lock, flags);
    bool idle = list_empty(&s->slot->io_list) && list_empty(&s->work);
    if (idle) s->slot->closed = 1;
    spin_unlock_irqrestore(&s->ti->io_threads_lock, flags);
    return idle;
}

// After a stop request or a failure: true once the session's last file copy is gone and the
// slot, drained, has been closed. A copy made later for this slot is ended by its submission;
// one for a slot whose thread still serves is written by that thread, which waits for it here.
bool io_may_leave(io_service* s) {
    if (!atomic_read(&s->ti->io_threads_stop) && !is_error(s->cs)) return false;
    // Every preparation of the session begun before has ended once each of its preparation
    // locks has been had.
    for (semaphore& work : s->cs->session_work_lock) {
        down(&work);
        up(&work);
    }
    bool drained = atomic_read(&s->slot->pending_io) == 0 &&
                   atomic_read(&s->slot->pending_anon_io) == 0 &&
                   atomic_read(&s->cs->fc_count) == 0;
    if (drained && close_slot(s)) return true;
    yield();
    return false;
}

// A thread whose process is being killed cannot serve the session any longer: the session
// fails as one whose threads are gone, the thread ends what its slot holds (each transfer with
// -5, the session being in error), closes the slot and leaves without waiting for the copies of
// other slots, so that its process can exit.
void io_killed(io_service* s) {
    printk(KERN_ERR "%s: ERROR: vsm_io: Thread(%d) of vesmer session vsm%d was killed, disabling the session.\n",
           DRIVER_NAME, s->thread_id, s->cs->clone_id);
    invalidate_session(s->cs, ERR_NO_THREADS);
    do {
        take_queue(s);
        if_chunk* ic;
        if_chunk* next;
        list_for_each_entry_safe(ic, next, &s->work, submit_list) process_entry(s, ic);
    } while (!close_slot(s));
}

void io_serve(io_service* s) {
    for (;;) {
        io_wait(s);
        if (fatal_signal_pending(current)) {
            io_killed(s);
            return;
        }
        check_quota(s);
        take_queue(s);
        copy_pass(s);
        transfer_pass(s);
        yield();
        if (io_may_leave(s)) return;
    }
}

// Steps 2 to 11 for a registered caller.
void io_run_registered(const zq_thread_info& ti) {
    io_service s{};
    INIT_LIST_HEAD(&s.work);
    lock_debug_down(&workLock);
    s.cs = get_cow_session_by_id(ti.session_id);
    if (!s.cs) {
        up(&workLock);
        printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n",
               DRIVER_NAME);
        return;
    }
    inc_users(s.cs);
    up(&workLock);
    s.ti = s.cs->thread_info;
    if (!claim_slot(&s)) {
        complete(&s.ti->io_thread_done);  // a pending thread-wait does not wait in vain
        dec_users(s.cs);
        return;
    }
    s.ub.addr = ti.user_addr;
    s.ub.size = ti.buffer_size;
    take_file(&s, ti);
    adjust_thread_properites(ti.session_id, s.thread_id);
    complete(&s.ti->io_thread_done);
    printk(KERN_INFO "%s: INFO: vsm_io: Thread(%d) with user space address %p + %d\n", DRIVER_NAME,
           s.thread_id, reinterpret_cast<void*>(static_cast<unsigned long>(ti.user_addr)),
           ti.buffer_size);
    io_serve(&s);
    if (s.f) kernel_close_file(s.f);
    dec_users(s.cs);
}

}  // namespace

void runIOThread(zq_thread_info ti) {
    if (add_cow_thread()) {
        printk(KERN_ERR "%s: ERROR: could not add threaad!\n", DRIVER_NAME);
    } else {
        io_run_registered(ti);
    }
    remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg) {
    zq_thread_info ti{};
    if (copy_from_user(&ti, uaddr_t(arg), sizeof ti)) {
        printk(KERN_ERR "%s: ERROR: Could not get session ID from user space.\n", DRIVER_NAME);
        return 1;
    }
    runIOThread(ti);
    return 0;
}

// ---- the thread commands ----

int handle_ioctlThreadWaitTimeout(unsigned long arg) {
    snap_shot_request* ssr = ssr_copy_in(arg);
    if (!ssr) return -1;
    lock_debug_down(&workLock);
    cow_session* cs = get_cow_session_by_id(ssr->id);
    if (!cs) {
        up(&workLock);
        kfree(ssr);
        return -1;
    }
    inc_users(cs);
    up(&workLock);
    int ret = 0;
    if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                     msecs_to_jiffies(THREAD_WAIT_MS))) {
        printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n",
               DRIVER_NAME, ssr->id, THREAD_WAIT_MS);
        ret = -1;
    } else if (atomic_read(&cs->thread_info->io_threads_stop)) {
        ret = -1;  // let go by the session's stop: no thread will serve it
    }
    kfree(ssr);
    dec_users(cs);
    return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg) {
    snap_shot_request* ssr = ssr_copy_in(arg);
    if (!ssr) return -1;
    lock_debug_down(&workLock);
    cow_session* cs = get_cow_session_by_id(ssr->id);
    if (!cs || atomic_read(&cs->thread_info->io_threads_started) > 0) {
        up(&workLock);
        kfree(ssr);
        return 0;
    }
    invalidate_session(cs, ERR_NO_THREADS);
    printk(KERN_ERR "%s: ERROR: vesmer session vsm%d had no threads running, shutting down!\n",
           DRIVER_NAME, cs->clone_id);
    runIOCleanup(cs);
    // The stop runs before workLock is given up: released in between, a stop and a start could
    // hand the id to a new session, which a stop by id would then take down.
    stop_vsm_session_locked(ssr);
    up(&workLock);
    kfree(ssr);
    return -1;
}

}  // namespace vsm
