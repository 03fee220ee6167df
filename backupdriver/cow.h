// The module's global state, its object caches and allocation helpers, the control device's
// file operations and command handlers, and the watchdog notification.
// Concurrency: commands run concurrently (the ioctl entry takes no lock); the global locks below
// say what they guard. Lock order: workLock before session_list_lock; session_list_lock and
// session_work_lock are never held together by the write path; nothing sleeps, allocates in a
// sleeping mode or copies to user space while a spin lock is held.
#pragma once

#include <cstring>

#include "backupdriver/vsmdriver.h"
#include "host/kernel.h"

namespace vsm {

using namespace host;
// Names that the C library also declares: the driver means the host kernel's.
using host::dev_t;
using host::loff_t;
using host::pid_t;

// The log prefix, passed as the first "%s" of every message.
inline constexpr const char DRIVER_NAME[] = "vsm";

using kmem_cache_zq = host::kmem_cache;

// The module record: metadata "4.6.0 build 27", one build per target kernel release.
extern module vsm_module;
#define THIS_MODULE (&::vsm::vsm_module)

// ---- global state (values at load in vsm_init) ----
extern list_head session_list_head;   // started sessions; guarded by session_list_lock + workLock
extern int session_count;             // started sessions; changed under workLock
extern list_head ct_list_head;        // change-tracking sessions
extern list_head record_list;         // queued change records; guarded by record_list_lock
extern list_head cow_pids_list;       // registered I/O threads; guarded by cow_thread_lock
extern semaphore workLock;            // serialises start, stop, COW file, unload, thread commands
extern semaphore session_list_lock;   // guards the session registry's links
extern semaphore session_work_lock;   // makes chunk preparation one step (write path, snapshot)
extern spinlock_t cow_thread_lock;    // irqsave; guards cow_pids_list
extern spinlock_t record_list_lock;   // irqsave; guards record_list; no sleep/alloc/copy inside
extern atomic_t record_list_lenght;   // records queued
extern atomic_t record_list_unblock;  // fetchers released by UnblockChangeRecords
extern wait_queue_head_t record_list_wait_queue;  // change-record fetchers sleep here
extern atomic_t global_shutdown;      // 1 while loading and exiting
extern atomic_t shutdown_requested;   // 1 from the first unload on: starts are refused
extern atomic_t users;                // open handles of the control device
extern task_struct* lock_debug_thread_task;  // the watchdog thread, or null
extern wait_queue_head_t lock_wait;   // the watchdog sleeps here
extern atomic_t lock_wait_count;      // watchdog notifications not yet consumed
extern atomic_t lock_print_count;     // listing requests not yet served
extern completion lock_wait_done;     // completed once the watchdog has started
extern atomic_t total_cow_pages;      // pages held by chunk copies
extern unsigned long zq_max_chunk_buffer;  // backlog steering value of the I/O threads: 160
extern file_operations cow_file_opts;
extern kmem_cache_zq* record_cache;
extern kmem_cache_zq* saved_cache;
extern kmem_cache_zq* cl_cache;
extern kmem_cache_zq* fc_cache;
extern kmem_cache_zq* rb_cache;

// Object sizes of the five caches (the records' sizes on the 32-bit target).
inline constexpr std::size_t RECORD_CACHE_OBJ_SIZE = 44;
inline constexpr std::size_t SAVED_CACHE_OBJ_SIZE = 56;
inline constexpr std::size_t CL_CACHE_OBJ_SIZE = 40;
inline constexpr std::size_t FC_CACHE_OBJ_SIZE = 68;
inline constexpr std::size_t RB_CACHE_OBJ_SIZE = 24;

// ---- load, unload, caches ----
int vsm_init();
void vsm_exit();
int vsm_unload();
kmem_cache_zq* kmem_cache_create_zq(const char* name, std::size_t size);
// An atomic allocation from `cache`, or of `size` bytes of general memory when the cache is
// missing; retried once. Never sleeps: usable under spin locks and in completion context.
void* alloc_common(kmem_cache_zq* cache, std::size_t size);
void free_common(kmem_cache_zq* cache, void* record);

// ---- control device ----
int cow_open(inode* inode, file* filp);
int cow_release(inode* inode, file* filp);
ssize_t cow_read(file* filp, uaddr_t buf, size_t count, loff_t* pos);
ssize_t cow_write(file* filp, uaddr_t buf, size_t count, loff_t* pos);
unsigned int cow_poll(file* filp, poll_table_struct* wait);
int cow_mmap(file* filp, vm_area_struct* vma);
long cow_ioctl_unlocked(file* filp, unsigned int cmd, unsigned long arg);
int cow_ioctl(inode* inode, file* filp, unsigned int cmd, unsigned long arg);

int handle_ioctlStartVS(unsigned long arg);

// ---- session commands (cow_session_cmds.cc) ----
struct cow_session;
// Record exchange of a snap_shot_request: a zeroed kernel copy of the user's record, or null
// after logging; ssr_copy_out answers 0 or -1 and logs nothing.
snap_shot_request* ssr_copy_in(unsigned long arg);
int ssr_copy_out(unsigned long arg, const snap_shot_request* ssr);
int handle_ioctlStartVS2(unsigned long arg);
// Checks the request and creates and starts its session, filling the reply fields: the
// session, or null after logging. workLock held by the caller (the start's handler holds it
// until the reply is out). May sleep.
cow_session* ioctl_start_vsm_session(snap_shot_request* ssr);
int handle_ioctlStopVS(unsigned long arg);
// Takes workLock interruptibly and stops session ssr->id; fills the reply's COW file path and
// active_sessions. 0 (stopped, or no such session), or 1 (interrupted, device in use). May sleep.
int ioctl_stop_vsm_session(snap_shot_request* ssr);
// The stop of session ssr->id with workLock held by the caller: flushes and removes its snapshot
// device (retrying while it is open; 1 when it stays open, and the session keeps running), then
// unlinks it under session_list_lock, stops and releases it and puts its COW file path into
// ssr->backing_file; 0 also when no session has the id. May sleep.
int stop_vsm_session_locked(snap_shot_request* ssr);
int stop_all_vsm_sessions();                          // workLock held by the caller
int bdev_stop_wait_flush(int major, int minor);
int handle_SetCowFile(unsigned long arg);
int ioctl_set_session_file(set_cow_file* scf);
int handle_ioctlGetVersion(unsigned long arg);
int ioctl_get_version(version_info* vi);
int handle_ioctlUnload(unsigned long arg);

// ---- write interception (cow_write.cc) and chunk copy (cow_copy.cc) ----
struct cow_session;
struct cow_chunk;
struct if_chunk;

// One affected chunk of one request for one session.
struct chunk_list {
    sector_t chunk;
    cow_session* cs;
    cow_chunk* cc;     // preserved record found at preparation, or null
    if_chunk* ic;      // in-flight record this entry holds a reference on, or null
    struct rb_wl* rbwl;
    struct bio* bio;   // the piece of a snapshot-device request
    int new_ic;        // 1 when this entry created ic
    list_head list;
};

// The read/write lock node of one chunk of one session; in write_locks or write_locked.
// reads and writes change only under the session's write_list_lock.
struct rb_wl {
    rb_node node;
    sector_t n;        // chunk index, the key
    sector_t reads;    // snapshot reads served from the real device now
    sector_t writes;   // writes of the real device holding the node
    atomic_t done;     // raised when reads drops to 0
    wait_queue_head_t wait;
};

// A cached page of a chunk read, keyed by absolute disk sector.
struct rb_cache {
    rb_node node;
    sector_t n;
    page* p;
};

int cow_request(request_queue* q, bio* b);
// The snapshot device's request function (cow_virt.cc).
int virt_request(request_queue* q, bio* b);
int __cow_request(request_queue* q, bio* b);
int get_affected_chunks(cow_session* cs, bio* b, list_head* list);
int prep_chunk_list(cow_session* cs, chunk_list* cl, int rw);
int is_cow_file_for_any_session(list_head* sessions, bio* b);
chunk_list* alloc_chunk_list();
void put_chunk_list(chunk_list* cl);
rb_wl* alloc_rb_wl();
void put_rbwl(rb_wl* wl);
rb_wl* rb_serach_wl(rb_root* root, sector_t chunk);
void rb_instert_wl(rb_root* root, rb_wl* wl);
void wait_for_read(rb_wl* wl);
void finish_read(rb_wl* wl);

cow_chunk* copy_chunk(cow_session* cs, if_chunk* ic, block_device* bdev, make_request_fn* savedMRF,
                      rb_root* rb, bio* merge_bio, unsigned* copied);
unsigned io_on_if_chunk(cow_session* cs, if_chunk* ic, cow_chunk* cc, bio* b, int rw);
unsigned bvec_to_if_chunk(cow_session* cs, if_chunk* ic, bio_vec* vec, loff_t pos, int rw);
unsigned bvec_to_if_bvec(bio_vec* bio_bvec, loff_t bio_bvec_disk_pos, bio_vec* if_bvec,
                         loff_t if_bvec_disk_pos, int rw);
struct rb_cache* alloc_rb_cache();  // the record type; rb_cache also names its object cache
void put_rb_cache(struct rb_cache* rc);
void cache_pages(rb_root* rb, bio* b);
int read_from_page_cache(rb_root* rb, bio* b);
page* rb_search(rb_root* rb, sector_t sector);
void rb_insert(rb_root* rb, struct rb_cache* rc);
void rb_free_node_and_page(rb_root* rb);
void rb_free_node(rb_root* rb);
page* alloc_one_page();
// Copies len bytes between two pages, both mapped atomically (never sleeps; overlap is fine).
void copy_page_bytes(page* to, unsigned to_off, page* from, unsigned from_off, unsigned len);
bio* alloc_bio(int slots);
void bio_endIO(bio* b, int error);
void cow_bio_endIO(bio* b, int error);

// ---- snapshot device requests and chunk reads/writes (cow_virt.cc) ----
struct blkdev_replica;

// The handlers' argument bundle, filled once per bio on the request function's stack.
struct handle_io {
    int submitted;
    cow_session* cs;
    chunk_list* cl;        // the piece being handled
    block_device* bdev;    // the snapshotted device (its whole disk for a partition)
    make_request_fn* mrf;  // its saved request function
    struct bio* bio;       // the piece's bio
    // Not set: a stop may destroy the replica's record while one of its bios is routed, and
    // the handlers need nothing of it.
    blkdev_replica* clone;
    list_head* lf;
    struct bio* whole;     // the bio as submitted to the replica (the piece's parent when split)
    int agent;             // the submitter is an agent process; decided once, at submission
};

// The fields of a replica bio sent to the snapshotted device, restored at its completion.
struct saved_info {
    completion* event;
    unsigned int bi_size;
    sector_t bi_sector;
    void* bi_private;
    bio_end_io_t* bi_end_io;
    block_device* bi_bdev;
    unsigned short bi_idx;
    int count;
    make_request_fn* savedMRF;
    block_device* target_bdev;
    cow_session* cs;       // a user reference is held from submission to completion
    rb_wl* rbwl;           // the piece's reader registration, or null
    unsigned int copied;
    struct bio* whole;     // the bio as submitted to the replica, or null
    int agent;             // the submitter is an agent process
};

int __virt_request(request_queue* q, bio* b);
int cached_io(cow_session* cs, bio* b, int rw);
int handle_virt_read(handle_io* hio);
int handle_virt_write(handle_io* hio);
void vrt_bio_endIO(bio* b, int error);
saved_info* alloc_saved_info();
void put_saved_info(saved_info* si);
void save_info(bio* b, saved_info* si);
void restore_info(saved_info* si, bio* b);

// ---- change-record queue (cow_records.cc) ----
struct ct_session;

// One recorded write; from record_cache.
struct change_record {
    u64 major;
    u64 minor;
    sector_t start_sector;
    sector_t num_sectors;
    ct_session* cts;
    list_head list;  // link in record_list, guarded by record_list_lock
};

change_record* alloc_change_record();
void put_change_record(change_record* rec);
// Queues a change record for a write: virt 0 for a write intercepted on a tracked device (only
// its sectors inside the region), 1 for a write to a snapshot device. Never sleeps.
void record_change(ct_session* cts, bio* b, int virt);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
// The fetch's wait and take: fills cru (crr->size entries) oldest first, sets tracking and
// inqueue, answers the number taken. May sleep (interruptibly, holding no lock).
int ioctl_get_changed_records(change_recrod_request* crr, change_record_usr* cru);
int ioctl_get_changed_records_v2(change_recrod_request_v2* crr, change_record_usr_v2* cru);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
void safe_flush_changed_records();
void shutdown_flush_changed_recores();
// Clears the tracking session of every queued record made by cts (null: of every record), so
// that cts can be freed; such records count as untracked when fetched. Never sleeps.
void detach_change_records(ct_session* cts);

// ---- session queries (cow_query.cc) ----
// The workers hold session_list_lock (plain down) while they read the registry; the handlers
// copy to user space after the walk. Workers answer 0 found, 255 not found (the error query: 0).
int ioctl_get_session_list_count();
int ioctl_get_session_list(session_list* sl, int size);  // at most `size` entries; 0
int ioctl_get_vsm_device(snap_shot_request* ssr);        // sets ssr->id
int ioctl_get_real_device_path(get_string* gs);
int ioctl_get_backing_file(get_string* gs);
int ioctl_get_session_error(get_string* gs);
int handle_ioctlGetVSListCount(unsigned long arg);
int handle_ioctlGetVSList(unsigned long arg);
int handle_ioctlGetVSList2(unsigned long arg);
int handle_ioctlGetVSDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);

// ---- I/O service threads (cow_iothread.cc) ----
// An agent thread lent to a session: it serves one slot of the session's I/O-thread queues,
// moving chunk data between memory and its own COW file through its staging buffer, until the
// session stops or fails. workLock is held only around its session lookup.
struct user_buffer;
struct file_copy;

int handel_RunIOThread(unsigned long arg);  // 0 once the service ended; 1: record not readable
void runIOThread(zq_thread_info ti);
int handle_ioctlThreadWaitTimeout(unsigned long arg);  // 0, or -1
int handle_ioctlNoThreadShutdown(unsigned long arg);   // 0, or -1 when the session was stopped
// Transfers and ends every file copy of ic (its virt_lock held by the caller).
void do_file_io(cow_session* cs, user_buffer* ub, if_chunk* ic, file* f);
void io_on_chunk(cow_session* cs, user_buffer* ub, file_copy* fc, file* f);
// Ends with -5 every transfer queued on the session's slots (a session without I/O threads).
void runIOCleanup(cow_session* cs);
void cleanup_ic(if_chunk* ic, cow_session* cs);
void adjust_thread_properites(int id, int thread_id);
int statfs(file* f, kstatfs* st);  // 0 when st was filled, else 1

// ---- watchdog ----
// Takes `sem` with an uninterruptible down, then notifies the watchdog. May sleep.
void lock_debug_down(semaphore* sem);
int lock_debug_thread(void* data);
// Lock probes: up to 600 non-blocking attempts, 10 ms of sleep after each failure (about 6 s).
// 0 with the lock held (the caller releases it), 1 when every attempt failed. Sleep between
// attempts, so neither is called with a spin lock held.
int lock_debug_sem_lock(semaphore* sem);
// On success the spin lock is held with local interrupts disabled and *flags holds the state
// to give back: the caller releases it with spin_unlock_irqrestore(lock, *flags).
int lock_debug_lock(spinlock_t* lock, unsigned long* flags);
// Asks the watchdog for one listing (served by its next inspection); 0, never blocks.
int ioctl_list_locks();
int handle_ioctlListLokcs(unsigned long arg);

}  // namespace vsm
