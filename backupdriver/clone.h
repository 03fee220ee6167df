// The replica block devices "vsm<N>" (block major 121, one minor each) that show snapshot
// sessions: the replica table, the gendisk and queue of each replica, open/release accounting
// per opener and the shutdown that removes a disk once no ordinary process holds it.
// Concurrency: rw_mutex (rw semaphore) guards the table; a replica's open_mutex serialises opens
// against shutdown; device_users_lock (spin lock, irqsave) guards the device-users list. Lock
// order: bd_mutex, rw_mutex, open_mutex, device_users_lock.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;

inline constexpr unsigned CLONE_MAJOR = 121;
inline constexpr const char CLONE_NAME[] = "clone";
inline constexpr int MAX_REPLICAS = 255;  // slots 1..254 hold replicas; slot 0 stays empty

// One snapshot device. Allocated zeroed; lives from new_replica to destroy_replica.
struct blkdev_replica {
    gendisk* disk;         // null once shut down; changed under open_mutex (and rw_mutex write)
    request_queue* q;
    hd_struct p;           // unused
    cow_session* cs;       // the session shown (not a counted reference)
    dev_t dev;             // the snapshotted device, not the replica
    mutex open_mutex;      // serialises opens against blkdev_shutdown
    atomic_t sd;           // shutdown requests received
    atomic_t users;        // open handles of ordinary processes
    atomic_t users_jzr;    // open handles of agent processes
    block_device* bdev;    // counted reference on the snapshotted device
    sector_t nr_sects;     // size of the replica: the snapshotted region
    queue_limits limits;   // unused
};

// One (snapshotted device, opening task) pair with its open handles.
struct device_users {
    dev_t dev;
    pid_t pid;
    char comm[256];
    u64 count;
    device_users* next;
};

// Written under rw_mutex (write), read also without it (atomically, clone.cc).
extern blkdev_replica* replicas[MAX_REPLICAS];
extern atomic_t clone_count;                    // existing replicas
extern rw_semaphore rw_mutex;                   // guards replicas[]; statically initialised
extern spinlock_t device_users_lock;            // irqsave; no sleeping, allocating or freeing
// Newest first.
extern device_users* device_users_head GUARDED_BY(device_users_lock);
extern atomic_t device_users_count;             // counted opens minus counted releases
extern block_device_operations clone_bd_op;

// ---- table and lifecycle (control path, sleeping context) ----
int next_replica();  // the lowest free index 1..254, or 255; reserves nothing. Does not sleep.
// Creates and publishes the replica of `dev` for `cs`, with `mrf` as its make-request function:
// the index 1..254, -1 (major, device or its disk missing) or -12 (table full, no memory).
// Takes rw_mutex (write); may sleep.
int blkdev_clone(dev_t dev, cow_session* cs, make_request_fn* mrf);
// The record of a new replica of `dev` for cs, with its disk and queue, in the lowest free slot
// but not yet added as a disk: the index, or -ENOMEM (nothing left behind). `queue` is not used.
// Caller holds rw_mutex (write); may sleep.
int new_replica(dev_t dev, request_queue* queue, cow_session* cs) REQUIRES(rw_mutex);
// Deletes replica i's disk (if still there) and queue, drops its device reference, empties the
// slot and frees the record; an empty slot is fine. Caller holds rw_mutex (write); may sleep.
void destroy_replica(int i) REQUIRES(rw_mutex);
int blkdev_unclone(int i);    // destroy_replica under rw_mutex (write); always 0. May sleep.
// Syncs the snapshotted device and deletes replica i's disk: 0 (also for no replica), or -EBUSY
// (logged, with the openers) while an ordinary process has it open. Takes open_mutex; may sleep.
int blkdev_shutdown(int i);
blkdev_replica* get_blkdev_replica(int i);  // no lock; null outside 1..254 or for an empty slot
// Caller holds rw_mutex (w): clears the table, registers the major; 0 or 1.
int clone_init() REQUIRES(rw_mutex);
// Caller holds rw_mutex (w): unregisters the major when no replica is left.
void clone_exit() REQUIRES(rw_mutex);

// ---- block device operations (sleeping context) ----
// Counts an open of replica bdev by the calling process: 0, -ENODEV (no replica), -ERESTARTSYS
// (its disk was shut down), -1 (record mismatch) or the interrupted lock's error. Takes rw_mutex
// (read), then open_mutex, then device_users_lock.
int clone_open_blkdev(block_device* bdev, fmode_t mode);
// Counts a release out: 0, or -1 (logged) without a disk or replica. Takes rw_mutex (read).
int clone_close_blkdev(gendisk* disk, fmode_t mode);
int clone_ioctl(block_device* bdev, fmode_t mode, unsigned cmd, unsigned long arg);  // 0
// Passes an unplug on to a request-based snapshotted device. Does not sleep.
void clone_unplug(request_queue* q);

// ---- openers (sleeping context) ----
// Count one open / release of `dev`'s replica by the calling process (its thread group), logged.
// Take device_users_lock; inc_device_users allocates first (GFP_KERNEL) and may sleep.
void inc_device_users(dev_t dev);
void dec_device_users(dev_t dev);
void kprint_device_users(dev_t dev);  // lists every opener of every replica, oldest first
// Module exit: frees the nodes left by handles closed after their replica was destroyed (such a
// close finds no record to count itself out of). No replica is open any more.
void free_device_users();

}  // namespace vsm
