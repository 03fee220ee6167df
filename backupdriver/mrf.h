// The request-function hook registry: one saved_mrf per hooked disk, keyed by the whole disk's
// device number, with the make_request_fn the hook replaced; and the wrappers through which the
// driver's request handlers run and call saved functions.
// Concurrency: mrf_mapping_lock (spin lock, irqsave) guards every bucket and is held only for
// walks, insertions and removals, never while a queue's queue_lock is held. set_mrf, unset_mrf,
// get_smrf and put_smrf run on the control path under workLock; find_smrf and get_mrf_fn run on
// the I/O path concurrently with them.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct saved_mrf {
    atomic_t users;          // 0; nothing changes it
    atomic_t mapped;         // mappings that want the hook installed
    atomic_t count;          // references: one per snapshot session and per tracking session
    int major;               // the disk's major
    int minor;               // the disk's first minor
    make_request_fn* mrf;    // the saved function, to which intercepted bios are passed
    make_request_fn* omrf;   // the function the hook installed
    list_head list;          // link in its bucket; empty while unregistered
};

inline constexpr unsigned MRF_HASH_BITS = 12;
inline constexpr unsigned MRF_HASH_SIZE = 1u << MRF_HASH_BITS;  // 4096 buckets

extern list_head* mrf_hash;          // MRF_HASH_SIZE buckets, or null before load / after unload
extern spinlock_t mrf_mapping_lock;  // irqsave; guards every bucket of mrf_hash

using request_handler = int(request_queue* q, bio* b);

int init_mrf_hash();
void free_mrf_hash();
saved_mrf* find_smrf(block_device* bdev);
saved_mrf* get_smrf(block_device* bdev);
void grab_smrf(saved_mrf* smrf);
void put_smrf(saved_mrf* smrf);
void inc_mapped(saved_mrf* smrf);
int set_mrf(saved_mrf* smrf, block_device* bdev, make_request_fn* newMRF);
int unset_mrf(saved_mrf* smrf);
make_request_fn* get_mrf_fn(block_device* bdev);
void do_request(request_handler* handler, request_queue* q, bio* b);
void doMRF(request_queue* q, make_request_fn* mrf, bio* b);
int generic_request(request_handler* handler, request_queue* q, bio* b);

}  // namespace vsm
