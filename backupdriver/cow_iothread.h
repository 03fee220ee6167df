// The I/O service threads: an agent thread lent to a session through the run-I/O-thread command
// serves one slot of the session's I/O-thread queues, moving chunk data between memory and its
// own COW file through its staging buffer, until the session stops or fails; the commands that
// wait for the threads to start and that shut down a session without any.
// Concurrency: workLock is held only around a thread's session lookup; the queues are guarded
// by the session's io_threads_lock (fc.h), a queued chunk's pages by its virt_lock, which the
// thread holds while it transfers them. Everything here runs in sleeping context.
#pragma once

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;
struct if_chunk;
struct user_buffer;
struct file_copy;
struct io_thread;
struct io_thread_info;

// The backlog steering value of the I/O threads (160): a thread's share is this divided by the
// number of started threads. Set at load, read without a lock.
extern unsigned long zq_max_chunk_buffer;

// True when a slot's backlog is one its thread waits for: more chunk copies pending than half
// the slot's share (zq_max_chunk_buffer over the started threads), or a snapshot transfer.
// Read without a lock; does not sleep.
bool io_backlog_ready(io_thread_info* ti, io_thread* slot);

// The run-I/O-thread command: serves as an I/O thread until the session ends. 0 once the
// service ended; 1 when the record is not readable. Sleeps for the whole service.
int handel_RunIOThread(unsigned long arg);
// The service itself, for the calling thread of an agent process with record ti: registers the
// thread, claims a slot of session ti.session_id, takes its COW file and serves; logs and
// returns at once without a session or a free slot. May sleep.
void runIOThread(zq_thread_info ti);
// Waits up to 30 s for the next I/O-thread start of session ssr->id: 0, or -1 (no session, no
// start, the session's stop began meanwhile, record not readable). May sleep; holds workLock
// only for the lookup.
int handle_ioctlThreadWaitTimeout(unsigned long arg);
// Under workLock: a session without any started I/O thread is failed, its queued transfers
// ended and the session stopped: -1; 0 when it has threads (or no such session); -1 when the
// record is not readable. May sleep.
int handle_ioctlNoThreadShutdown(unsigned long arg);
// Transfers and ends every file copy of ic through ub and file f, freeing each. Caller holds
// ic->virt_lock. May sleep (file I/O, user copies).
void do_file_io(cow_session* cs, user_buffer* ub, if_chunk* ic, file* f) REQUIRES(ic->virt_lock);
// Transfers one file copy's pages (from fc->file_start) and ends it with 0, or with -5 when the
// session has failed or a page could not be moved (the session then fails as a file I/O
// error). The caller frees fc. May sleep.
void io_on_chunk(cow_session* cs, user_buffer* ub, file_copy* fc, file* f);
// Ends with -5 every transfer queued on the session's slots (a session without I/O threads, or
// one whose threads have left): each chunk under its virt_lock, marked processed, its queue
// reference dropped. Takes io_threads_lock, then each virt_lock. May sleep.
void runIOCleanup(cow_session* cs);
// Names and prepares the calling I/O thread "vsm_io/<id>/<thread_id>": no freezing, less
// throttling, nice 0, every signal but SIGKILL blocked and pending ones flushed (a pending kill
// is kept). Does not sleep but for the task lock.
void adjust_thread_properites(int id, int thread_id);
// The statistics of f's filesystem: 0 when st was filled, else 1. May sleep.
int statfs(file* f, kstatfs* st);

}  // namespace vsm
