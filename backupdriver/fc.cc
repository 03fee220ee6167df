// File copies, the per-session I/O-thread queues and the registry of the driver's I/O threads.

#include "backupdriver/fc.h"

#include "backupdriver/cow_iothread.h"
#include "backupdriver/session.h"

namespace vsm {

// ---- I/O-thread slots ----

int new_io_threads(io_thread* io_threads[MAX_IO_THREADS]) {
    for (int i = 0; i < MAX_IO_THREADS; i++) io_threads[i] = nullptr;
    for (int i = 0; i < MAX_IO_THREADS; i++) {
        io_thread* t = kzalloc_obj<io_thread>(GFP_KERNEL);
        if (!t) {
            printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", DRIVER_NAME, i);
            free_io_threads(io_threads);
            return 0;
        }
        INIT_LIST_HEAD(&t->io_list);
        init_waitqueue_head(&t->io_wait);
        atomic_set(&t->started, 0);
        atomic_set(&t->pending_io, 0);
        atomic_set(&t->pending_anon_io, 0);
        t->thread_pos = 0;
        t->closed = 0;
        io_threads[i] = t;
    }
    return 1;
}

void free_io_threads(io_thread* io_threads[MAX_IO_THREADS]) {
    for (int i = 0; i < MAX_IO_THREADS; i++) {
        kfree(io_threads[i]);
        io_threads[i] = nullptr;
    }
}

// ---- file copies ----

file_copy* alloc_file_copy(cow_session* cs, alloc_site site) {
    // The cache is created with at least this host's record size (see cow_main.cc).
    file_copy* fc = alloc_common_obj<file_copy>(fc_cache, site);
    if (fc) atomic_inc(&cs->fc_count);
    return fc;
}

void put_file_copy(file_copy* fc, cow_session* cs) {
    free_common(fc_cache, fc);
    atomic_dec(&cs->fc_count);
}

void init_fc(file_copy* fc, cow_chunk* cc, bio* b, u64 /*chunk_size*/, sector_t sector_offset,
             u64 sector_shift, file_copy_end_io* end_io, unsigned long rw) {
    fc->bio = b;
    fc->cc = cc;
    fc->end_io = end_io;
    fc->rw = rw;
    init_completion(&fc->event);
    fc->disk_start = static_cast<loff_t>((b->bi_sector - sector_offset) << sector_shift);
    fc->file_start = 0;
    fc->size = b->bi_size;
    INIT_LIST_HEAD(&fc->fc_list);
}

int fc_add_page(file_copy* fc, page* p) {
    int added = bio_add_page(fc->bio, p, PAGE_SIZE, 0);
    fc->size = fc->bio->bi_size;
    return added;
}

void calc_fc_file_start(file_copy* fc, u64 chunk_size) {
    u64 start = static_cast<u64>(fc->disk_start) - fc->cc->old_chunk * chunk_size +
                fc->cc->new_chunk * chunk_size;
    fc->file_start = static_cast<loff_t>(start);
}

void fc_endio(file_copy* fc, int err) {
    if (fc->end_io) fc->end_io(fc, err);
}

void cleanup_ic(if_chunk* ic, cow_session* cs) {
    file_copy *fc, *next;
    list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
        list_del_init(&fc->fc_list);
        fc_endio(fc, -EIO);
        put_file_copy(fc, cs);
    }
}

// ---- queues ----

void assign_thread_chunk(if_chunk* ic, cow_session* cs) {
    cow_chunk* cc = ic->cc;
    if (cc->thread >= 0) return;
    io_thread_info* ti = cs->thread_info;
    int n = atomic_read(&ti->io_threads_started);
    int thread = static_cast<int>(mod(cc->old_chunk, static_cast<u64>(n)));
    cc->thread = thread;
    cc->new_chunk = ti->io_threads[thread]->thread_pos;
    ti->io_threads[thread]->thread_pos++;
}

void add_fc_io(if_chunk* ic, cow_session* cs) {
    int thread = ic->cc->thread;
    if (thread < 0) {
        printk(KERN_ERR "%s: ERROR: chunk without thread!\n", DRIVER_NAME);
        BUG();
    }
    io_thread* t = cs->thread_info->io_threads[thread];
    list_add_tail(&ic->submit_list, &t->io_list);
    if (ic->anon)
        atomic_inc(&t->pending_anon_io);
    else
        atomic_inc(&t->pending_io);
    // The thread sleeps until its backlog is worth a batch (or its 5 s pass): a wake-up for a
    // backlog below that would only put it back to sleep, at the cost of a context switch.
    if (io_backlog_ready(cs->thread_info, t)) wake_up(&t->io_wait);
}

// Ends the file copies of an in-flight chunk that no I/O thread will take: each with -5 (a chunk
// copy's pages are freed, a snapshot transfer's bio completes with -5). It is marked processed,
// so that a snapshot read no longer looks for its pages, and the queue's reference is given
// back. Its virt_lock is not taken: the producer of a chunk copy still holds it, and nobody else
// reaches an anonymous chunk.
static void end_unqueued_ic(if_chunk* ic, cow_session* cs) {
    cleanup_ic(ic, cs);
    atomic_inc(&ic->processed);
    put_and_dec_if(cs, ic);
}

void submit_ic_file_io(if_chunk* ic, cow_session* cs) {
    io_thread_info* ti = cs->thread_info;
    unsigned long flags;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    assign_thread_chunk(ic, cs);
    int thread = ic->cc->thread;
    bool closed = thread >= 0 && ti->io_threads[thread]->closed;
    if (!closed) add_fc_io(ic, cs);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    if (closed) end_unqueued_ic(ic, cs);
}

// ---- end callbacks ----

void fc_copy_end_io(file_copy* fc, int /*err*/) {
    bio* b = fc->bio;
    fc->bio = nullptr;
    if (!b) return;
    for (unsigned i = 0; i < b->bi_vcnt; i++) {
        page* p = b->bi_io_vec[i].bv_page;
        if (!p) continue;
        if (page_private(p) == reinterpret_cast<unsigned long>(p)) {
            // Undo the dirty-page accounting made when the chunk copy allocated it.
            dec_zone_page_state(p, NR_FILE_DIRTY);
            dec_zone_page_state(p, NR_FILE_DIRTY);
            dec_zone_page_state(p, NR_FILE_DIRTY);
        }
        set_page_private(p, 0);
        __free_page(p);
        atomic_dec(&total_cow_pages);
    }
    bio_put(b);
}

void virt_fc_end_io(file_copy* fc, int err) { bio_endio(fc->bio, err); }

// ---- registry of the driver's I/O threads ----

static cow_pid_tracker* find_cow_thread(int pid) REQUIRES_SHARED(cow_thread_lock) {
    cow_pid_tracker* t;
    list_for_each_entry(t, &cow_pids_list, list) {
        if (t->pid == pid) return t;
    }
    return nullptr;
}

int add_cow_thread() {
    auto* t = kmalloc_obj<cow_pid_tracker>(GFP_KERNEL);
    if (!t) return 1;
    t->pid = current->pid;
    bool known;
    {
        write_irqsave_guard g(&cow_thread_lock);
        known = find_cow_thread(t->pid) != nullptr;
        if (!known) list_add_tail(&t->list, &cow_pids_list);
    }
    if (known) kfree(t);
    return 0;
}

void remove_cow_thread() {
    LIST_HEAD(gone);
    int pid = current->pid;
    cow_pid_tracker* t;
    cow_pid_tracker* next;
    {
        write_irqsave_guard g(&cow_thread_lock);
        list_for_each_entry_safe(t, next, &cow_pids_list, list) {
            if (t->pid == pid) list_move(&t->list, &gone);
        }
    }
    list_for_each_entry_safe(t, next, &gone, list) {
        list_del(&t->list);
        kfree(t);
    }
}

int is_cow_thread() {
    int pid = current->pid;
    read_irqsave_guard g(&cow_thread_lock);
    return find_cow_thread(pid) != nullptr;
}

}  // namespace vsm
