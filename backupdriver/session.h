// Snapshot sessions: the session record with its satellites, its reference count and failure
// texts; the registry of started sessions and the lookups of the write path; change-tracking
// sessions (cts.cc).
// Concurrency: the registry (session_list_head) changes only under workLock and
// session_list_lock together; a walk holds either. A session seen in a walk is used after the
// lock only through a reference (session_node or inc_users); stop waits for every reference.
// users_lock (spin lock, irqsave) guards cs_users and the error text.
#pragma once

#include <ctime>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"

namespace vsm {

struct io_thread_info;
struct ct_session;
struct saved_mrf;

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

struct simple_cached_page {
    sector_t sector;  // starting replica sector of the write that filled the page
    struct page* page;
    list_head list;
    unsigned valid;   // bytes from the page's start that cached writes filled; the rest is not data
};

struct simple_page_cache {
    int size;
    list_head list;    // most recently used first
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
    struct chunk_table chunk_table;
    spinlock_t if_lock;        // irqsave; guards if_table and every zero test of if_chunk.count
    struct chunk_table if_table;
    file* cow_file;
    u64 pos;                   // chunks whose copy has begun
    spinlock_t pos_lock;       // irqsave; guards pos
    io_thread_info* thread_info;
    struct snap_info* snap_info;
    struct other_info* other_info;
    int set_mrf;
    simple_page_cache* spc;
    rb_root block_tree;
    rb_root page_tree;
    spinlock_t write_list_lock;  // irqsave; guards write_locks and write_locked
    rb_root write_locks;
    rb_root write_locked;
    block_device* bdev;
    ct_session* cts;
    saved_mrf* smrf;
    u64 bfree;
    atomic_t fc_count;
    atomic_t sd;               // stop has begun
    atomic_t close_files;
    atomic_t error;            // the session has failed
    spinlock_t users_lock;     // irqsave; guards cs_users and errorMsg
    u64 cs_users;
    char* errorMsg;            // ERROR_MSG_SIZE bytes, zero until the first failure
    list_head list;            // link in session_list_head
    int cts_missed_before;     // cts->missed_write as the start found it (workLock)
};

// A counted reference to a session in a caller's private list.
struct session_node {
    cow_session* cs;
    list_head list;
};

// ---- the record ----
cow_session* alloc_cow_session();
void inc_users(cow_session* cs);
void dec_users(cow_session* cs);
u64 get_users(cow_session* cs);
void invalidate_session(cow_session* cs, const char* text);
int is_error(cow_session* cs);
int is_valid_session(cow_session* cs);
// Copies the error text (ERROR_MSG_SIZE bytes) consistently with a concurrent failure.
void read_error_msg(cow_session* cs, char out[ERROR_MSG_SIZE]);
void clean_spc(simple_page_cache* spc);
void calcTimeDiff(const struct ::timespec* start, const struct ::timespec* end, struct ::timespec* diff);

// ---- creation, start, stop, release (workLock held by the callers) ----
cow_session* new_cow_session(snap_shot_request* ssr);
int start_cow_session(cow_session* cs);  // 0, or 1 (the caller stops and releases it)
int stop_cow_session(cow_session* cs);   // 0, or 1 when the hook could not be removed
void put_cow_session(cow_session* cs);   // frees what exists; null is fine
void lock_bdev(block_device* bdev);      // the device's freeze mutex
void unlock_bdev(block_device* bdev);

// ---- the registry ----
cow_session* get_cow_session_by_id(int id);
u64 get_cow_sessions(bio* b, list_head* list);  // caller holds session_list_lock
int get_all_sessions(list_head* list);          // caller holds session_list_lock
void put_cow_sessions(list_head* list);
session_node* get_session_node(cow_session* cs);
void put_session_node(session_node* node);
int check_bio(bio* b);  // 0 when the request names a disk with a major, else 1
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
void ct_list_read_lock();
void ct_list_read_unlock();

ct_session* alloc_cts_session();
void populate_cts_cs(cow_session* cs, ct_session* cts);
ct_session* get_cts_session_cs(cow_session* cs);  // under workLock
ct_session* get_cts_session_bio(bio* b);          // caller holds the read side
// Records the write b (as the hook sees it) for every tracked region it overlaps, each in its own
// numbering and only the sectors inside it, whichever of `sessions` (session_nodes, may be
// empty) claim it. Takes the read side; does not sleep otherwise.
void cts_record_write(bio* b, list_head* sessions);
void start_cts(ct_session* cts);                  // under workLock; takes the write side
void cts_set_error(ct_session* cts);
void cts_clear_error(ct_session* cts);
// Marks cts as having missed writes, to be reported by a fetch even after a start has made a
// new baseline (null is fine). Never sleeps.
void cts_mark_missed(ct_session* cts);
int any_cts_has_error();                          // caller holds the read side
// A fetch's verdict, caller holds the read side: 1 when some listed tracking session is in
// error or missed writes that no fetch has reported yet (those are reported now, once).
int cts_take_missed();
void error_all_cts();                             // takes the read side
void clear_all_cts();                             // takes the read side, then session_list_lock
void stop_all_cts();                              // unload, under workLock
int handle_ioctlErrorCTS(unsigned long arg);
// The tracking attach step of session creation (0, or 1 when no tracking session could be made)
// and the tracking start step of session start (mapping and listing); both under workLock, the
// start step without session_list_lock held.
int cts_attach_session(cow_session* cs);
void cts_start_session(cow_session* cs);
// The start's new baseline, under workLock: cts_begin_baseline clears the tracking session's
// missed-writes flag before the device is hooked and remembers it; cts_undo_baseline, for a
// start that then fails, sets it again if it was set. Neither sleeps.
void cts_begin_baseline(cow_session* cs);
void cts_undo_baseline(cow_session* cs);
// Releases a tracking session made by the attach step that never reached the start step,
// together with its reference on the hook record (a failed creation or start).
void cts_release_unstarted(cow_session* cs);

}  // namespace vsm
