// The request-function hook registry: one saved_mrf per hooked disk, keyed by the whole disk's
// device number, with the make_request_fn the hook replaced; and the wrappers through which the
// driver's request handlers run and call saved functions.
// Concurrency: mrf_mapping_lock (spin lock, irqsave) guards every bucket and the saved function
// of a registered record; it is held only for walks, insertions, removals and that function,
// never together with a queue's queue_lock. set_mrf, unset_mrf, get_smrf and put_smrf run on the
// control path under workLock; find_smrf, get_mrf_fn and get_hook_mrf_fn run on the I/O path
// concurrently with them. A record is registered before its hook is installed, so a bio inside
// the hook finds it until the hook is removed; after that it finds the queue's own function.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct saved_mrf {
    atomic_t users;          // 0; nothing changes it
    atomic_t mapped;         // mappings that want the hook installed
    atomic_t count;          // references: one per snapshot session and per tracking session
    int major;               // the disk's major
    int minor;               // the disk's first minor
    make_request_fn* mrf;    // the saved function, to which intercepted bios are passed;
                             // under mrf_mapping_lock while registered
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
// For a bio inside the hook `hook`: the saved function of its disk, or, when the disk has no
// record any more (the hook was removed while the bio was on its way in, also by unload), the
// function the disk's queue has now, unless that is `hook` itself. Null, with the lookup's
// message, when there is neither. Does not sleep; takes mrf_mapping_lock, then (apart)
// the queue's queue_lock.
make_request_fn* get_hook_mrf_fn(block_device* bdev, make_request_fn* hook);
void do_request(request_handler* handler, request_queue* q, bio* b);
void doMRF(request_queue* q, make_request_fn* mrf, bio* b);
int generic_request(request_handler* handler, request_queue* q, bio* b);

}  // namespace vsm
