// File copies (one transfer of a bio's pages between memory and a COW file), the per-session
// I/O-thread queues on which in-flight chunks wait for their thread, and the registry of the
// driver's own I/O threads.
// Concurrency: io_threads_lock (spin lock, irqsave) guards every slot's io_list, the thread
// assignment of chunks, every thread_pos and closed; pending counters, fc_count and
// total_cow_pages are atomics. cow_thread_lock (reader-writer spin lock, irqsave) guards cow_pids_list.
// Submission and the end callbacks never sleep.
// A slot's fields cannot name the lock that guards them (it lives in the session's
// io_thread_info, which the slot does not point to), so for the lock analysis the functions
// that use them say they need it (REQUIRES) instead.
#pragma once

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

namespace vsm {

struct cow_session;
struct file_copy;

using file_copy_end_io = void(file_copy* fc, int err);

struct file_copy {
    unsigned long rw;      // 1 writes the bio's pages to the COW file, 0 reads into them
    struct bio* bio;
    cow_chunk* cc;         // places the data: thread, old_chunk, new_chunk
    completion event;      // completed when a chunk copy's device read finishes
    unsigned int saved_size;
    loff_t file_start;     // offset in the thread's COW file of the bio's first byte
    loff_t disk_start;     // offset of the bio's first byte in the (partition-relative) device
    sector_t size;         // the bio's byte count after the last page added
    file_copy_end_io* end_io;
    list_head fc_list;     // link in if_chunk.fc_list_head
};

inline constexpr int MAX_IO_THREADS = 64;

struct io_thread {
    list_head io_list;        // in-flight chunks waiting, oldest first (io_threads_lock)
    wait_queue_head_t io_wait;
    atomic_t started;
    atomic_t pending_io;      // queued chunk copies not yet processed
    atomic_t pending_anon_io; // queued snapshot-device transfers not yet processed
    sector_t thread_pos;      // next free slot in this thread's COW file (io_threads_lock)
    int closed;               // 1 once the slot's thread has left (io_threads_lock): a later
                              // submission is ended at once instead of waiting for nobody
};

struct io_thread_info {
    io_thread* io_threads[MAX_IO_THREADS];
    atomic_t io_threads_started;
    atomic_t io_threads_stop;
    spinlock_t io_threads_lock;  // irqsave; see the header comment
    completion io_thread_done;   // completed once per I/O-thread start, and for good at stop
};

// I/O-thread registry entry.
struct cow_pid_tracker {
    int pid;
    list_head list;  // link in cow_pids_list (cow_thread_lock)
};

extern rwlock_t cow_thread_lock;  // irqsave; guards cow_pids_list (read side: every bio's test)
// registered I/O threads (cow_pid_tracker)
extern list_head cow_pids_list GUARDED_BY(cow_thread_lock);
extern atomic_t total_cow_pages;    // pages held by chunk copies (allocated in cow_copy.cc)

// ---- I/O-thread slots ----
// Allocates the 64 slots of a session, each empty and open: 1, or 0 after logging (every slot
// freed and null). May sleep. free_io_threads frees them (null slots are fine); does not sleep.
int new_io_threads(io_thread* io_threads[MAX_IO_THREADS]);
void free_io_threads(io_thread* io_threads[MAX_IO_THREADS]);

// ---- file copies ----
// A file copy from fc_cache (not initialised; counted in cs->fc_count), or null; alloc_common's
// rules. put_file_copy frees it and counts it out. Neither sleeps.
file_copy* alloc_file_copy(cow_session* cs, alloc_site site = alloc_site::here());
void put_file_copy(file_copy* fc, cow_session* cs);
// Sets fc up for bio b of chunk cc: its disk position from b->bi_sector less `sector_offset`
// (the partition start, or 0 for a partition-relative bio), its end function and direction
// (rw 1: memory to file). `chunk_size` is not used. Does not sleep.
void init_fc(file_copy* fc, cow_chunk* cc, bio* b, u64 chunk_size, sector_t sector_offset,
             u64 sector_shift, file_copy_end_io* end_io, unsigned long rw);
// Adds one whole page to fc's bio within the queue's limits: the bytes added (0: the bio is full).
// Does not sleep.
int fc_add_page(file_copy* fc, page* p);
// Places fc in its thread's COW file: file_start from the chunk's slot (cc->new_chunk). Does not
// sleep.
void calc_fc_file_start(file_copy* fc, u64 chunk_size);
// Runs fc's end function with err, if it has one. Does not sleep.
void fc_endio(file_copy* fc, int err);
// Ends with -5 and frees every file copy of ic (a chunk copy's pages with it). Does not sleep;
// the caller holds ic->virt_lock or owns ic alone.
void cleanup_ic(if_chunk* ic, cow_session* cs);

// ---- queues ----
// Queues an in-flight chunk (with its file copies linked and one reference held for the
// queue) to its I/O thread. When that thread has already left its slot, the chunk's file copies
// are ended with -5 and freed and the queue's reference is dropped at once, outside the lock.
// Never sleeps; takes io_threads_lock (irqsave).
void submit_ic_file_io(if_chunk* ic, cow_session* cs);
// Gives ic's preserved record its thread (by chunk index over the started threads) and slot in
// that thread's COW file, once. io_threads_lock held; does not sleep.
void assign_thread_chunk(if_chunk* ic, cow_session* cs) REQUIRES(cs->thread_info->io_threads_lock);
// Appends ic to its thread's queue, counts it pending and wakes the thread; a chunk without a
// thread is a driver bug. io_threads_lock held; does not sleep.
void add_fc_io(if_chunk* ic, cow_session* cs) REQUIRES(cs->thread_info->io_threads_lock);
// End functions: a chunk copy's frees its bio and pages (and their accounting); a snapshot
// transfer's ends the lent bio with err. Neither sleeps; any context.
void fc_copy_end_io(file_copy* fc, int err);
void virt_fc_end_io(file_copy* fc, int err);

// ---- registry of the driver's I/O threads ----
// Registers the calling thread: 0 (also when registered already), or 1 without memory. May sleep.
int add_cow_thread();
// Unregisters the calling thread (every entry of its pid). Does not sleep.
void remove_cow_thread();
// 1 when the calling thread is registered, else 0. Takes cow_thread_lock; does not sleep.
int is_cow_thread();

}  // namespace vsm
