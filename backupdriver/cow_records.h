// The change-record queue: one record per write to a healthy tracked region, queued oldest first
// until the agent fetches it (GetChangedRecords, versions 1 and 2) or a flush drops it. Records
// are kept in blocks of RECORDS_PER_BLOCK, each block one allocation from record_cache: a write
// fills the next slot of the last block, a fetch takes whole blocks at once.
// Concurrency: record_list_lock (spin lock, irqsave) guards record_list, the fill of every queued
// block and every read of a queued record's cts; nothing sleeps, allocates or copies to user
// space under it. Records are made in any context; the fetches sleep only in their wait, holding
// no lock.
#pragma once

#include "backupdriver/cow.h"
#include "backupdriver/session.h"

namespace vsm {

extern spinlock_t record_list_lock;   // irqsave; guards record_list; no sleep/alloc/copy inside

// One recorded write, a slot of a record_block.
struct change_record {
    u64 major;
    u64 minor;
    sector_t start_sector;
    sector_t num_sectors;
    ct_session* cts GUARDED_BY(record_list_lock);  // null once detached
};

inline constexpr int RECORDS_PER_BLOCK = 100;

// Records in the order they were made: slots [head, tail) are queued, [0, head) were fetched,
// [tail, RECORDS_PER_BLOCK) are free. Only the last block of record_list has free slots: a
// block is linked when the one before it is full, and leaves the list once its last slot is
// fetched (or at a flush). From record_cache; owned by the queue, then by the fetch or flush
// that unlinks it.
struct record_block {
    list_head list;                        // link in record_list, guarded by record_list_lock
    int head GUARDED_BY(record_list_lock);  // first queued slot
    int tail GUARDED_BY(record_list_lock);  // first free slot
    // When set, the tracking session of every queued record of the block, so that a fetch
    // reads it once; null when they differ or one was detached (each record is read then).
    ct_session* one_cts GUARDED_BY(record_list_lock);
    // Set by the fetch that unlinks the block, read by it alone: the first slot it takes and
    // where in its array that slot goes.
    int taken_first;
    int taken_at;
    change_record recs[RECORDS_PER_BLOCK];
};
static_assert(sizeof(record_block) <= 4096, "a block is one page");

// The blocks of queued change records, oldest first.
extern list_head record_list GUARDED_BY(record_list_lock);
extern atomic_t record_list_lenght;   // records queued
extern atomic_t record_list_unblock;  // fetchers released by UnblockChangeRecords
extern wait_queue_head_t record_list_wait_queue;  // change-record fetchers sleep here

// An empty block from record_cache, or null; alloc_common's rules. Does not sleep.
record_block* alloc_record_block();
void put_record_block(record_block* blk);
// Queues a change record for a write: virt 0 for a write intercepted on a tracked device (only
// its sectors inside the region), 1 for a write to a snapshot device. Nothing for a null cts or
// one that has missed writes; without memory for a new block the region is marked so. Takes
// record_list_lock (allocating only outside it); never sleeps. The caller holds the tracking read side (ct_list_read_lock).
void record_change(ct_session* cts, bio* b, int virt) REQUIRES_SHARED(ct_list_sem);
// The fetch commands: the records taken, or -1 (request not readable, no memory for its array,
// or a reply not copied out: tracking is then disabled everywhere). May sleep.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
// The fetch's wait and take: fills cru (crr->size entries) oldest first, sets tracking and
// inqueue, answers the number taken. May sleep (interruptibly, holding no lock); takes the
// tracking read side, then record_list_lock.
int ioctl_get_changed_records(change_recrod_request* crr, change_record_usr* cru);
int ioctl_get_changed_records_v2(change_recrod_request_v2* crr, change_record_usr_v2* cru);
// Releases every waiting fetch; 0. Does not sleep.
int handle_ioctlUnblockChangeRecords(unsigned long arg);
// The last close: drops every queued record, marks each one's tracking session as having missed
// writes, releases the fetchers. Takes record_list_lock (under which a record's cts is alive);
// does not sleep.
void safe_flush_changed_records();
// Unload, after stop_all_cts (every record detached): releases the fetchers and drops every
// queued record. Takes record_list_lock; does not sleep.
void shutdown_flush_changed_recores();
// Clears the tracking session of every queued record made by cts (null: of every record), so
// that cts can be freed; such records count as untracked when fetched. Takes record_list_lock;
// never sleeps.
void detach_change_records(ct_session* cts);

}  // namespace vsm
