// Snapshot sessions: the session record with its satellites, its reference count and failure
// texts; the registry of started sessions and the lookups of the write path; change-tracking
// sessions (cts.cc).
// Concurrency: the registry (session_list_head) changes only under workLock and the write side
// of session_list_lock together; a walk holds workLock or either side of session_list_lock (the
// write path and the queries its read side, so that writers never wait for each other there). A session seen in a walk is used after the
// lock only through a reference (session_node or inc_users); stop waits for every reference.
// users_lock (spin lock, irqsave) guards cs_users and the error text.
// For the lock analysis the registry is guarded by session_list_lock: walks reach it through
// session_registry(), which needs that lock (at least shared); a walk under workLock alone first
// says so with registry_held_by_worklock(); changes go through registry_link and
// registry_unlink, which need both locks. The tracking list is kept the same way.
#pragma once

#include <ctime>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"

namespace vsm {

struct io_thread_info;
struct ct_session;
struct saved_mrf;
struct rb_wl;

struct snap_info {
    unsigned long sec_get_freez;
    unsigned long nsec_get_freez;
    unsigned long sec_froze;
    unsigned long nsec_froze;
    unsigned long snap_time;  // seconds since the epoch, right after the freeze was obtained
};

struct other_info {
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];    // "<base>.cow_vsm<N>" at creation, then the attached path
    char backing_device[4096];
};
static_assert(sizeof(other_info) == 12544);

// A cached page. While listed, its fields change only under the cache's lock, and its page is
// copied to or from only by a user counted in `users`, holding page_lock; an entry taken off the
// list (new, or reused for another sector) belongs to the write that took it until that write
// lists it again.
struct simple_cached_page {
    sector_t sector;  // starting replica sector of the write that filled the page
    struct page* page;
    list_head list;
    unsigned valid;   // bytes from the page's start that cached writes filled; the rest is not data
    int users;        // reads and writes copying to or from the page now: the entry stays listed,
                      // so that the others still find it, and is not reused for another sector
    spinlock_t page_lock;  // irqsave; held for each copy to or from the page, by a counted user,
                           // without the cache's lock
};

struct simple_page_cache {
    int size GUARDED_BY(lock);
    list_head list GUARDED_BY(lock);  // most recently used first
    spinlock_t lock;   // irqsave; guards size and list
};

inline constexpr int ERROR_MSG_SIZE = 256;

// The failure texts of a session; the first one given sticks.
inline constexpr const char ERR_FILE_IO[] = "FILE IO ERROR";
inline constexpr const char ERR_NO_THREADS[] = "NO THREADS";
inline constexpr const char ERR_FILE[] = "FILE ERROR";
inline constexpr const char ERR_USER_QUOTA[] = "USER QUOTA REACHED";
inline constexpr const char ERR_OUT_OF_MEMORY[] = "OUT OF MEMORY";
inline constexpr const char ERR_COPY_CHUNK[] = "COPY CHUNK ERROR";
inline constexpr const char ERR_NO_COPY[] = "NO COPY";
inline constexpr const char ERR_NO_CHUNK[] = "NO CHUNK";
inline constexpr const char ERR_GET_QUEUE[] = "GET QUEUE ERROR";
// Answered by the error query for an id that names no session; never stored in a session.
inline constexpr const char ERR_NONE[] = "NO ERROR";

// Stripes of a session's chunk preparation lock: enough that writers of different chunks seldom
// meet on one. A chunk's stripe is picked by a hash of its number, so that writers moving through
// neighbouring ranges in step do not land on one stripe together.
inline constexpr unsigned SESSION_WORK_LOCK_BITS = 8;
inline constexpr int SESSION_WORK_LOCKS = 1 << SESSION_WORK_LOCK_BITS;

// Stripes of a session's in-flight table lock, each on a cache line of its own.
inline constexpr unsigned IF_LOCK_BITS = 6;
inline constexpr unsigned IF_LOCK_STRIPES = 1u << IF_LOCK_BITS;
struct if_lock_stripe {
    spinlock_t lock;
    char pad[64 - sizeof(spinlock_t)];
};

// A snapshot session.
//
// Life cycle. The start command (under workLock) makes the record with new_cow_session: zeroed,
// with its satellites, tables, locks and thread slots (init_cow_session_record), a counted
// reference on the snapshotted device (`bdev`) and one on the disk's hook record (`smrf`), and its
// tracking session when asked for. start_cow_session freezes the device, installs the hook
// (`set_mrf` 1: the session holds one mapping), registers the record in session_list_head (also
// under session_list_lock), thaws and makes the snapshot device, whose number becomes `clone_id`;
// from then on the write path, the snapshot device, the I/O threads and the queries find it. Nobody
// owns a registered session but the registry: whoever uses it outside the registry's locks holds a
// user reference (`cs_users`, under users_lock, by inc_users and dec_users; or a paired one,
// counted per CPU: a session_node, a snapshot-device bio): the write path for the length of one
// bio, a snapshot bio from its replica lookup to its completion, each I/O thread for its whole
// service, the thread-wait command and the watchdog while they look
// at it. `error` is set once, with the first failure text, by whatever fails it
// (invalidate_session); from then on writes are no longer preserved for it and its snapshot device
// refuses agents (others get the device's data or the page cache), but it stays registered until
// stopped. The stop (under workLock) removes the snapshot device, unlinks the record under
// session_list_lock, then stop_cow_session sets `sd`, gives the hook mapping back, asks the I/O
// threads to leave, waits until no user reference is left, ends what is still queued and closes the
// COW file; put_cow_session then frees the record with everything it holds. A creation or start
// that fails takes the record out of the registry again, undoes what it did and frees it the same
// way.
struct cow_session {
    dev_t dev;                 // the snapshotted device, as requested
    int major;                 // the whole disk's major
    int first_minor;           // the whole disk's first minor
    hd_struct part;            // start_sect and nr_sects of the device on its disk
    unsigned int hw_sector_size;
    int clone_id;              // N of "vsm%d"
    int mode;
    u64 chunk_size;
    u64 chunk_mask;
    u64 chunk_shift;
    u64 sector_shift;
    spinlock_t chunk_lock;     // irqsave; guards chunk_table
    struct chunk_table chunk_table GUARDED_BY(chunk_lock);
    // irqsave; a stripe guards the buckets of if_table that hash to it (if_lock_of, chunk.cc)
    // and every zero test of the count of a record in them. Writers of different chunks seldom
    // meet on one.
    if_lock_stripe if_locks[IF_LOCK_STRIPES];
    struct chunk_table if_table;
    file* cow_file;
    u64 pos GUARDED_BY(pos_lock);  // chunks whose copy has begun
    spinlock_t pos_lock;       // irqsave; guards pos
    io_thread_info* thread_info;
    struct snap_info* snap_info;
    struct other_info* other_info;
    int set_mrf;
    simple_page_cache* spc;
    rb_root block_tree;
    rb_root page_tree;
    // Chunk preparation: plain semaphores striped by chunk number (chunk_work_lock), each making
    // the test for a chunk's preserved or in-flight record and the creation of a new one one step
    // for the write path and the snapshot device; writers of other chunks do not wait for it.
    // Held around table look-ups and insertions and their GFP_NOIO allocations, never across
    // device I/O or a wait for another request; one at a time, with no spin lock held.
    semaphore session_work_lock[SESSION_WORK_LOCKS];
    spinlock_t write_list_lock;  // irqsave; guards write_locks and write_locked
    rb_root write_locks GUARDED_BY(write_list_lock);
    // Nodes in write_locks by the preparation stripe of their chunk (reads_registered_of),
    // changed under write_list_lock with the stripe held when a node is added: a write sees
    // only the count of its own chunk's stripe, so a snapshot read of one chunk (a backup
    // streaming the snapshot) sends no write to another stripe's chunks down the locked path.
    atomic_t reads_registered[SESSION_WORK_LOCKS];
    rb_root write_locked GUARDED_BY(write_list_lock);
    rb_wl* spare_wl GUARDED_BY(write_list_lock);  // a freed lock node kept for the next read
    block_device* bdev;
    ct_session* cts;
    saved_mrf* smrf;
    u64 bfree;
    atomic_t fc_count;
    atomic_t sd;               // stop has begun
    atomic_t close_files;
    atomic_t error;            // the session has failed
    spinlock_t users_lock;     // irqsave; guards cs_users and errorMsg
    u64 cs_users GUARDED_BY(users_lock);  // user references but the paired ones
    // Paired references (get_session_ref: a session node, a snapshot-device bio): the ones taken
    // and the ones given back, each only growing, per CPU, so that the write path and snapshot
    // reads share no line for them.
    percpu_counter refs_taken;
    percpu_counter refs_given;
    // ERROR_MSG_SIZE bytes, zero until the first failure; the pointer itself is fixed from
    // creation to release.
    char* errorMsg PT_GUARDED_BY(users_lock);
    list_head list;            // link in session_list_head
    // cts->missed_write as the start found it
    int cts_missed_before GUARDED_BY(workLock);
};

// The preparation stripe of a chunk: its preparation lock and its count of registered reads.
inline u32 chunk_work_stripe(sector_t chunk) {
    const u32 folded = static_cast<u32>(chunk) ^ static_cast<u32>(chunk >> 32);
    return hash_32(folded, SESSION_WORK_LOCK_BITS);
}

// The preparation lock of a chunk of cs. Does not sleep.
inline semaphore* chunk_work_lock(cow_session* cs, sector_t chunk) {
    return &cs->session_work_lock[chunk_work_stripe(chunk)];
}

// The count of snapshot reads registered on the chunks of `chunk`'s stripe.
inline atomic_t* reads_registered_of(cow_session* cs, sector_t chunk) {
    return &cs->reads_registered[chunk_work_stripe(chunk)];
}

// A counted reference to a session in a caller's private list.
struct session_node {
    cow_session* cs;
    list_head list;
};

// ---- the registry ----
// Reader-writer semaphore; guards the registry's links (below) and what the queries read of a
// registered session. Read side: walks (the write path, the queries); write side: changes
// (start, stop). Never held across device I/O or a wait for a reference.
extern rw_semaphore session_list_lock;
// Started sessions; changed under workLock + session_list_lock (write side).
extern list_head session_list_head GUARDED_BY(session_list_lock);
extern int session_count GUARDED_BY(workLock);  // started sessions

// The registry's head, for a walk (session_list_lock held, at least shared). Does not sleep.
inline list_head* session_registry() REQUIRES_SHARED(session_list_lock) {
    return &session_list_head;
}
// Links cs at the registry's end / unlinks it (its link left empty). The caller holds workLock and
// session_list_lock, as every change of the registry does. Neither sleeps.
//
// An unlinked session counts as stopping (sd raised first): a write that no longer finds it in
// the registry passes without waiting for its snapshot reads or copies, and these tell the data
// of such a write from the snapshot's only by that flag, raised before the write can be let by.
inline void registry_link(cow_session* cs) REQUIRES(workLock, session_list_lock) {
    list_add_tail(&cs->list, &session_list_head);
}
inline void registry_unlink(cow_session* cs) REQUIRES(workLock, session_list_lock) {
    atomic_set(&cs->sd, 1);
    list_del_init(&cs->list);
}
// Says that the caller, holding workLock, may walk the registry without session_list_lock:
// every change of the registry holds workLock as well, so none can happen meanwhile. From the
// call on, the lock analysis takes session_list_lock as held (shared) in the calling function,
// which therefore must not take session_list_lock itself afterwards. Does nothing.
inline void registry_held_by_worklock() REQUIRES(workLock)
    ASSERT_SHARED_CAPABILITY(session_list_lock) {}

// ---- the record ----
// A zeroed record, or null; freed by put_cow_session. May sleep.
cow_session* alloc_cow_session();
// Sets up a zeroed record as creation does before it binds a device: the error text, thread
// info, snapshot and text records and page cache; the chunk geometry, the two chunk tables and
// the 64 I/O-thread slots; every lock, counter and tree. 0, or 1 after logging what could not be
// had, with (major, minor) in the message: the record then holds what was made, and
// put_cow_session frees it. May sleep.
int init_cow_session_record(cow_session* cs, int major, int minor);
// User references: taken and dropped (never below 0) under users_lock; get_users adds the
// paired references held. None sleeps.
void inc_users(cow_session* cs);
void dec_users(cow_session* cs);
u64 get_users(cow_session* cs);
// A paired reference, which its holder always gives back with put_session_ref (on any task):
// counted per CPU, no lock. get_users counts it with the others. Neither sleeps.
void get_session_ref(cow_session* cs);
void put_session_ref(cow_session* cs);
// Waits until no user reference is left on cs (yielding, and sleeping now and then so that the
// holders are not starved). May sleep.
void wait_for_no_users(cow_session* cs);
// Fails the session with `text` unless it has failed already (the first text sticks); null cs is
// fine. Takes users_lock; does not sleep.
void invalidate_session(cow_session* cs, const char* text);
// 1 when the session has failed, else 0. Does not sleep.
int is_error(cow_session* cs);
// 1 while the session neither stops nor has failed, else 0. Does not sleep.
int is_valid_session(cow_session* cs);
// Copies the error text (ERROR_MSG_SIZE bytes) consistently with a concurrent failure; zeros
// without a text. Takes users_lock; does not sleep.
void read_error_msg(cow_session* cs, char out[ERROR_MSG_SIZE]);
// Frees every entry of a page cache (not the cache record). No lock: its session is gone.
void clean_spc(simple_page_cache* spc);
// *diff = *end - *start. Does not sleep.
void calcTimeDiff(const struct ::timespec* start, const struct ::timespec* end, struct ::timespec* diff);

// ---- creation, start, stop, release (workLock held by the callers; all may sleep) ----
// The session of request ssr, not started (see cow_session): the record, or null after logging.
cow_session* new_cow_session(snap_shot_request* ssr) REQUIRES(workLock);
// 0, or 1 (the caller stops and releases it)
int start_cow_session(cow_session* cs) REQUIRES(workLock);
// 0, or 1 when the hook could not be removed
int stop_cow_session(cow_session* cs) REQUIRES(workLock);
void put_cow_session(cow_session* cs);   // frees what exists; null is fine
void lock_bdev(block_device* bdev) ACQUIRE(bdev->bd_fsfreeze_mutex);  // the device's freeze mutex
void unlock_bdev(block_device* bdev) RELEASE(bdev->bd_fsfreeze_mutex);

// ---- registry look-ups ----
// The registered session with snapshot-device number `id`, or null; no reference is taken.
// Caller holds workLock (every caller does; a walk under session_list_lock alone goes through
// session_registry()). Does not sleep.
cow_session* get_cow_session_by_id(int id) REQUIRES(workLock);
// Appends a session_node (one user reference each) for every registered session that claims
// bio b (same disk, a sector inside its partition, valid) to `list`; a session that cannot get a
// node is failed. The number appended. Caller holds session_list_lock. May sleep (GFP_NOIO).
u64 get_cow_sessions(bio* b, list_head* list) REQUIRES_SHARED(session_list_lock);
// The session must see request b: same disk, a sector inside its partition, neither failed nor
// stopping. b names a disk. Does not sleep.
bool session_claims(cow_session* cs, bio* b) REQUIRES_SHARED(session_list_lock);
// The same for every registered session, claiming or not; a session without a node is skipped.
int get_all_sessions(list_head* list) REQUIRES_SHARED(session_list_lock);
// Gives back every node of `list` and its reference. Does not sleep.
void put_cow_sessions(list_head* list);
// A node holding a user reference on cs, or null (one retry). May sleep (GFP_NOIO).
session_node* get_session_node(cow_session* cs, alloc_site site = alloc_site::here());
void put_session_node(session_node* node);  // drops the reference and frees the node
// 0 when the request names a disk with a major, else 1 after logging. Does not sleep.
int check_bio(bio* b);
// 1 when the calling task's name begins with "jzr" (an agent process), else 0. Does not sleep.
int is_jzr_process();
// The sectors [*first, *end) of request b (counted from the start of its disk, a partial last
// sector counted whole) that lie in the region [start, start + len); false when none do. A
// request without bytes meets the region that holds its first sector, as an empty range.
// Does not sleep.
bool bio_region_overlap(const bio* b, sector_t start, sector_t len, sector_t* first, sector_t* end);

// ---- change-tracking sessions (cts.cc) ----
// ct_list_head changes only under workLock (appended by the start step, emptied at unload),
// each change also under the write side of the semaphore below; the write path, the fetch
// commands, ErrorCTS and the last close read it without workLock, holding the read side.
extern rw_semaphore ct_list_sem;  // the read and write sides named below (cts.cc)
extern list_head ct_list_head GUARDED_BY(ct_list_sem);  // change-tracking sessions (ct_session)

// One tracked region (a whole disk or one partition of it).
struct ct_session {
    dev_t dev;             // device named in the start request
    int major;             // the whole disk's major
    int first_minor;       // the whole disk's first minor
    sector_t start_sect;   // first sector of the region on the disk
    sector_t nr_sects;     // length of the region
    atomic_t missed_write; // 1: writes may have gone unrecorded; no records are made meanwhile
    atomic_t missed_unreported;  // 1: writes went unrecorded and no fetch has said so yet; the
                                 // start that clears missed_write leaves it for the next fetch
    atomic_t started;      // 1 once on ct_list_head
    atomic_t reset;
    atomic_t mapped;       // 1 while it holds its own mapping reference on smrf
    saved_mrf* smrf;       // one reference held (grab_smrf)
    list_head list;        // link in ct_list_head
};

// Readers of tracking sessions outside workLock (the write path from its tracking lookup to its
// record_change, the fetch commands, ErrorCTS, the last close) hold this read side; unload takes
// the write side to unlink and free the entries once it has unhooked them. Sleepable context
// only. Taken before session_list_lock; never twice by one thread (a waiting unload blocks new
// readers), so it is not held while a bio is handed to another hooked queue.
void ct_list_read_lock() ACQUIRE_SHARED(ct_list_sem);
void ct_list_read_unlock() RELEASE_SHARED(ct_list_sem);

// A zeroed tracking session with an empty link, or null. May sleep.
ct_session* alloc_cts_session();
// Gives cts the region of cs, its flags cleared (null for either: nothing). Does not sleep.
void populate_cts_cs(cow_session* cs, ct_session* cts);
// The listed tracking session of cs's region, or null. Under workLock; does not sleep.
ct_session* get_cts_session_cs(cow_session* cs) REQUIRES(workLock);
// The tracking session of the region of b's first sector, or null (none, or one that missed
// writes). Caller holds the read side; does not sleep.
ct_session* get_cts_session_bio(bio* b) REQUIRES_SHARED(ct_list_sem);
// Records the write b (as the hook sees it) for every tracked region it overlaps, each in its own
// numbering and only the sectors inside it, whichever of `sessions` (session_nodes, may be
// empty) claim it. Takes the read side; does not sleep otherwise.
void cts_record_write(bio* b, list_head* sessions);
// Lists cts (once). Under workLock; takes the write side. May sleep.
void start_cts(ct_session* cts) REQUIRES(workLock);
// Marks cts as having missed writes (logged) / clears the mark; null is fine. Neither sleeps.
void cts_set_error(ct_session* cts);
void cts_clear_error(ct_session* cts);
// Marks cts as having missed writes, to be reported by a fetch even after a start has made a
// new baseline (null is fine). Never sleeps.
void cts_mark_missed(ct_session* cts);
// Marks every listed tracking session of a region of `disk` as having missed writes (logged, as
// cts_set_error). Under workLock. Never sleeps.
void cts_mark_missed_on_disk(const gendisk* disk) REQUIRES(workLock);
// 1 when a listed tracking session has missed writes, else 0. Caller holds the read side.
int any_cts_has_error() REQUIRES_SHARED(ct_list_sem);
// A fetch's verdict, caller holds the read side: 1 when some listed tracking session is in
// error or missed writes that no fetch has reported yet (those are reported now, once).
int cts_take_missed() REQUIRES_SHARED(ct_list_sem);
// Marks every listed tracking session as having missed writes. Takes the read side; may sleep.
void error_all_cts();
// Marks the tracking session of every registered snapshot session as having missed writes.
// Takes the read side, then session_list_lock; may sleep.
void clear_all_cts();
// Unload, under workLock, once every snapshot session has stopped: unhooks, unlinks and frees
// every tracking session, detaching the queued records first. May sleep.
void stop_all_cts() REQUIRES(workLock);
// The ErrorCTS command: error_all_cts; 0. May sleep.
int handle_ioctlErrorCTS(unsigned long arg);
// The tracking attach step of session creation (0, or 1 when no tracking session could be made)
// and the tracking start step of session start (mapping and listing); both under workLock, the
// start step without session_list_lock held. Both may sleep.
int cts_attach_session(cow_session* cs) REQUIRES(workLock);
void cts_start_session(cow_session* cs) REQUIRES(workLock);
// The start's new baseline, under workLock: cts_begin_baseline clears the tracking session's
// missed-writes flag before the device is hooked and remembers it; cts_undo_baseline, for a
// start that then fails, sets it again if it was set. Neither sleeps.
void cts_begin_baseline(cow_session* cs) REQUIRES(workLock);
void cts_undo_baseline(cow_session* cs) REQUIRES(workLock);
// Releases a tracking session made by the attach step that never reached the start step,
// together with its reference on the hook record (a failed creation or start). Under workLock;
// does not sleep.
void cts_release_unstarted(cow_session* cs) REQUIRES(workLock);

}  // namespace vsm
