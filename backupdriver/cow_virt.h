// The snapshot device's requests: routing of every bio addressed to a replica (the page cache of
// a failed session, the change record of a write, the split at a chunk boundary, the
// preparation of the pieces) and the chunk read and write handlers, which serve a piece from the
// snapshotted device, from the pages of a copy in flight, or from the COW file through the
// session's I/O threads.
// Concurrency: a routed bio holds a user reference on its session from the replica lookup (under
// rw_mutex, read) to the end of routing, and a bio lent to the snapshotted device holds another
// until its completion. Each piece is prepared as one step under its chunk's preparation lock
// (session_work_lock); the handlers then hold no driver-wide lock. A session's spc lock (spin
// lock, irqsave) guards its page cache's list and entries; each copy to or from a cached page
// holds that entry's page_lock instead, never together with the spc lock.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;
struct chunk_list;
struct rb_wl;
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
    int give_ref;          // the router's session reference may go to this piece's completion
};

// The fields of a replica bio sent to the snapshotted device, restored at its completion. From
// saved_cache; owned by the bio from submission to its end function, which frees it.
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
    unsigned int bv_offset;  // a page-cache overlay's one vector as submitted: a disk that
    unsigned int bv_len;     // completes in parts moves it
};

// The snapshot device's request function: runs __virt_request through generic_request. 0.
// May sleep (waits for copies in flight).
int virt_request(request_queue* q, bio* b);
// Routes one bio of a replica: ends it unserved (agents get -5 and end of file, others success
// without effect) when the replica has no session; else serves it as the session's state says.
// 0. May sleep; takes rw_mutex (read) for the lookup, then what routing takes.
int __virt_request(request_queue* q, bio* b);
// The page cache of a failed session, for an ordinary process's one-page bio: a write is kept
// in the cache (1), a read is served from it when the cache holds its bytes (1) or, when it
// holds some, sent on with an end function that lays them over the device's (0). 0 when the
// cache does not serve the bio. The caller ends a served bio. Takes the spc lock; may sleep
// (page allocation for a new entry, outside the lock).
int cached_io(cow_session* cs, bio* b, int rw);
// The handlers of one prepared piece (hio->cl, hio->bio): a read is served from the device (a
// reader registration held, or the session no longer valid), from the pages of a copy in
// flight, or from the COW file through an I/O thread; a write copies a chunk it created (its
// bio ended here), writes into the pages of a copy in flight, or goes to the COW file. Answer:
// the bytes copied to or from in-flight pages (0 when the bio was handed on), or -1 when the
// piece is not served (the session failed, or an agent refused once the session is no longer
// valid): the caller then releases what the piece still holds and ends its bio. May sleep
// (waits for a copy in flight, chunk copies); called with no lock held.
int handle_virt_read(handle_io* hio);
int handle_virt_write(handle_io* hio);
// The end function of a snapshot read lent to the snapshotted device: ends the reader
// registration, restores the bio and ends it (an agent's with -5 once the session is no longer
// valid), frees the saved fields and drops the session reference. Does not sleep.
void vrt_bio_endIO(bio* b, int error);
// A saved_info from saved_cache (not zeroed), or null; alloc_common's rules. Does not sleep.
saved_info* alloc_saved_info(alloc_site site = alloc_site::here());
void put_saved_info(saved_info* si);
// Saves b's routing fields into si / puts them back. Neither sleeps.
void save_info(bio* b, saved_info* si);
void restore_info(saved_info* si, bio* b);

}  // namespace vsm
