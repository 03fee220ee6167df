// The request-function hook registry: one saved_mrf per hooked disk, keyed by the whole disk's
// device number, with the make_request_fn the hook replaced; and the wrappers through which the
// driver's request handlers run and call saved functions.
// Concurrency: mrf_mapping_lock (reader-writer spin lock, irqsave; its read side taken by every
// bio's look-up of the saved function, the write side by every change) guards every bucket and the saved function
// of a registered record; it is held only for walks, insertions, removals and that function,
// never together with a queue's queue_lock. set_mrf, unset_mrf, get_smrf and put_smrf run on the
// control path under workLock; find_smrf, get_mrf_fn and get_hook_mrf_fn run on the I/O path
// concurrently with them. A record is registered before its hook is installed, so a bio inside
// the hook finds it until the hook is removed; after that it finds the queue's own function.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

extern rwlock_t mrf_mapping_lock;  // irqsave; guards every bucket of mrf_hash

struct saved_mrf {
    atomic_t users;          // 0; nothing changes it
    atomic_t mapped;         // mappings that want the hook installed
    atomic_t count;          // references: one per snapshot session and per tracking session
    int major;               // the disk's major
    int minor;               // the disk's first minor
    // The saved function, to which intercepted bios are passed; under mrf_mapping_lock while
    // registered. Only set_mrf changes it, under workLock, whose holders also read it unlocked.
    make_request_fn* mrf GUARDED_BY(mrf_mapping_lock);
    make_request_fn* omrf;   // the function the hook installed
    list_head list;          // link in its bucket; empty while unregistered
    // The whole disk's block device, held from the first mapping to the last, so that taking
    // the hook away finds the disk without allocating; control path only, under workLock.
    block_device* disk_bdev;
    // 1 while no mapping is left but the hook could not be taken away, another driver having
    // installed its function on top of it: that driver may still pass bios on to the hook, so
    // the record stays registered with the saved function (and allocated without references)
    // until the hook is mapped again or the registry is freed. Under workLock.
    int stranded;
    // While stranded: the queue the hook was left on, with a reference, so that its memory
    // cannot become another disk's queue; a disk that came back under the record's numbers has
    // another queue, and its next mapping hooks it anew. Under workLock.
    request_queue* stranded_q;
    list_head stranded_link;  // in the list of stranded records while stranded; under workLock
};

inline constexpr unsigned MRF_HASH_BITS = 12;
inline constexpr unsigned MRF_HASH_SIZE = 1u << MRF_HASH_BITS;  // 4096 buckets

// MRF_HASH_SIZE buckets, or null before load / after unload.
extern list_head* mrf_hash GUARDED_BY(mrf_mapping_lock) PT_GUARDED_BY(mrf_mapping_lock);

using request_handler = int(request_queue* q, bio* b);

// Allocates the registry's buckets. Unlike the driver's usual 0-on-success, it answers non-zero
// (1) on success and 0 without memory. May sleep.
int init_mrf_hash();
// Frees the buckets, detaching the records still registered (their owners free them; a
// stranded record nobody holds is freed here). A stranded hook that is on top of its queue
// again (the other driver has gone) is taken away first. Under workLock at unload; takes
// mrf_mapping_lock and the queues' locks, apart; does not sleep.
void free_mrf_hash();
// The registered record of bdev's whole disk, or null (with a message when bdev or its disk is
// missing); no reference is taken. Takes mrf_mapping_lock; does not sleep.
saved_mrf* find_smrf(block_device* bdev);
// find_smrf with a reference taken, or a new unregistered record with one reference; null after
// logging (no device, no disk, no memory). The caller owns the reference (put_smrf). Control
// path, under workLock. May sleep.
saved_mrf* get_smrf(block_device* bdev);
// Takes / drops a reference; the last one frees the record (refused and logged while it is still
// mapped; a stranded one stays), unregistering it first. Neither sleeps; put_smrf takes
// mrf_mapping_lock.
void grab_smrf(saved_mrf* smrf);
void put_smrf(saved_mrf* smrf);
// Counts one more mapping without installing anything (null is fine). Does not sleep.
void inc_mapped(saved_mrf* smrf);
// Counts a mapping of the disk of bdev and registers smrf; unless the queue runs newMRF already
// (or smrf is stranded on this disk's queue: its hook still sits below another driver's
// function, and is used there as it is), saves the queue's function in smrf and installs newMRF in its place. 0, or 1 after logging (no
// record, function, device, disk or queue). Takes mrf_mapping_lock and the queue's lock, apart.
// Does not sleep.
int set_mrf(saved_mrf* smrf, block_device* bdev, make_request_fn* newMRF) REQUIRES(workLock);
// True when the record has mappings but the queue of bdev's disk runs another function than
// `hook`: the hook was lost while it should have been installed (the disk went away and came back
// under its numbers, or another driver took the queue over), and writes may have passed it by.
// Under workLock. Does not sleep.
bool hook_lost(saved_mrf* smrf, block_device* bdev, make_request_fn* hook) REQUIRES(workLock);
// Gives a mapping back; the last one puts the saved function back, flushes every minor of the
// disk and unregisters the record; when another driver has changed the queue's function since,
// the queue is left alone and the record stays registered, stranded. 0, or 1 when the disk is
// offline or has no queue (the record stays registered). May sleep (flush).
int unset_mrf(saved_mrf* smrf) REQUIRES(workLock);
// The saved function of bdev's whole disk, or null with a message. Takes mrf_mapping_lock; does
// not sleep.
make_request_fn* get_mrf_fn(block_device* bdev);
// For a bio inside the hook `hook`: the saved function of its disk, or, when the disk has no
// record any more (the hook was removed while the bio was on its way in, also by unload), the
// function the disk's queue has now, unless that is `hook` itself. Null, with the lookup's
// message, when there is neither. Does not sleep; takes mrf_mapping_lock, then (apart)
// the queue's queue_lock.
make_request_fn* get_hook_mrf_fn(block_device* bdev, make_request_fn* hook);
// Runs handler on b and resubmits b through the block layer when the handler answers non-zero.
// doMRF does it for a saved function. They sleep as the handler does.
void do_request(request_handler* handler, request_queue* q, bio* b);
void doMRF(request_queue* q, make_request_fn* mrf, bio* b);
// The driver's request functions run through this: the bios the block layer deferred on the
// task are taken over, the task's deferral is switched off so that the handler's own bios are
// dispatched at once, handler runs on b, then the taken-over bios are submitted in order. 0.
// Sleeps as the handler does.
int generic_request(request_handler* handler, request_queue* q, bio* b);

}  // namespace vsm
