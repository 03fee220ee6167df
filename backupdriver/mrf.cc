// The request-function hook registry and the request wrappers.

#include "backupdriver/mrf.h"

namespace vsm {

list_head* mrf_hash;
DEFINE_RWLOCK(mrf_mapping_lock);

// The stranded records, registered or not; changed by set_mrf and unset_mrf and walked at
// unload, all under workLock (the tests drive the registry without it, one thread at a time).
static LIST_HEAD(stranded_mrfs);

static u32 mrf_key(int major, int minor) {
    return (static_cast<u32>(major) << MINORBITS) | static_cast<u32>(minor);
}

static list_head* mrf_bucket(int major, int minor) REQUIRES_SHARED(mrf_mapping_lock) {
    return &mrf_hash[hash_32(mrf_key(major, minor), MRF_HASH_BITS)];
}

// A partition is always handled through its whole disk.
static block_device* whole_disk(block_device* bdev) {
    if (bdev->bd_contains && bdev->bd_contains != bdev) return bdev->bd_contains;
    return bdev;
}

// Not analysed: it runs at load, before the control device exists and any hook is installed, so
// nothing else reads mrf_hash yet.
int init_mrf_hash() NO_THREAD_SAFETY_ANALYSIS {
    mrf_hash = kzalloc_objs<list_head>(MRF_HASH_SIZE, GFP_KERNEL);
    if (!mrf_hash) return 0;
    for (unsigned i = 0; i < MRF_HASH_SIZE; ++i) INIT_LIST_HEAD(&mrf_hash[i]);
    return 1;
}

// Under the queue's lock: installs fn when the queue's function still is `expected`.
static bool queue_swap_mrf(request_queue* q, make_request_fn* expected, make_request_fn* fn);

// The record is no longer stranded: it gives its queue back.
static void unstrand(saved_mrf* smrf) {
    if (!smrf->stranded) return;
    smrf->stranded = 0;
    list_del_init(&smrf->stranded_link);
    if (smrf->stranded_q) blk_put_queue(smrf->stranded_q);
    smrf->stranded_q = nullptr;
}

// Records still registered are not freed (their sessions own them), but they are detached
// first, so that a later put_smrf never touches the freed buckets. Not analysed: mrf_hash's
// saved functions are read without mrf_mapping_lock, set_mrf (their only writer) running under
// workLock like the unload.
void free_mrf_hash() NO_THREAD_SAFETY_ANALYSIS {
    // A stranded hook whose queue runs it again (the other driver has gone, putting it back)
    // is taken away while its record still answers the bios inside it: once the registry is
    // gone, the hook would have nothing to pass them on to.
    saved_mrf *s, *n;
    list_for_each_entry(s, &stranded_mrfs, stranded_link)
        queue_swap_mrf(s->stranded_q, s->omrf, s->mrf);
    list_head* table;
    {
        write_irqsave_guard g(&mrf_mapping_lock);
        table = mrf_hash;
        mrf_hash = nullptr;
        if (table) {
            for (unsigned i = 0; i < MRF_HASH_SIZE; ++i)
                list_for_each_entry_safe(s, n, &table[i], list) list_del_init(&s->list);
        }
    }
    kfree(table);
    list_for_each_entry_safe(s, n, &stranded_mrfs, stranded_link) {
        if (atomic_read(&s->count) != 0) continue;  // somebody else has it
        unstrand(s);
        kfree(s);
    }
}

// The disk's registered record. Caller holds mrf_mapping_lock.
static saved_mrf* lookup_smrf(int major, int minor) REQUIRES_SHARED(mrf_mapping_lock) {
    if (!mrf_hash) return nullptr;
    saved_mrf* s;
    list_for_each_entry(s, mrf_bucket(major, minor), list)
        if (s->major == major && s->minor == minor) return s;
    return nullptr;
}

// The whole disk of bdev, or null with the lookup's message.
static gendisk* lookup_disk(block_device* bdev) {
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: get_smrf: no block device!\n", DRIVER_NAME);
        return nullptr;
    }
    bdev = whole_disk(bdev);
    if (!bdev->bd_disk) {
        printk(KERN_ERR "%s: ERROR: get_smrf: no disk!\n", DRIVER_NAME);
        return nullptr;
    }
    return bdev->bd_disk;
}

saved_mrf* find_smrf(block_device* bdev) {
    gendisk* disk = lookup_disk(bdev);
    if (!disk) return nullptr;
    read_irqsave_guard g(&mrf_mapping_lock);
    return lookup_smrf(disk->major, disk->first_minor);
}

saved_mrf* get_smrf(block_device* bdev) {
    saved_mrf* s = find_smrf(bdev);
    if (s) {
        atomic_inc(&s->count);
        return s;
    }
    if (!bdev || !bdev->bd_disk) return nullptr;  // find_smrf has said which
    s = kzalloc_obj<saved_mrf>(GFP_KERNEL);
    if (!s) {
        printk(KERN_ERR "%s: ERROR: Failed to allocate saved_mrf, size: %lu.\n", DRIVER_NAME,
               static_cast<unsigned long>(sizeof(saved_mrf)));
        return nullptr;
    }
    atomic_set(&s->users, 0);
    atomic_set(&s->mapped, 0);
    s->major = bdev->bd_disk->major;
    s->minor = bdev->bd_disk->first_minor;
    atomic_set(&s->count, 1);
    INIT_LIST_HEAD(&s->list);
    INIT_LIST_HEAD(&s->stranded_link);
    return s;
}

void grab_smrf(saved_mrf* smrf) { atomic_inc(&smrf->count); }

// Gives back the whole disk's block device the record held while it was mapped.
static void release_disk_bdev(saved_mrf* smrf) {
    block_device* b = smrf->disk_bdev;
    smrf->disk_bdev = nullptr;
    if (b) bdput(b);
}

void put_smrf(saved_mrf* smrf) {
    if (!atomic_dec_and_test(&smrf->count)) return;
    if (atomic_read(&smrf->mapped) > 0) {
        printk(KERN_ERR "%s: ERROR: Freeing of smrf while mapped, will not allow!\n", DRIVER_NAME);
        return;
    }
    // A hook left below another driver's function still finds its saved function through the
    // record: it stays registered, and the next session of the disk takes it up again.
    if (smrf->stranded) return;
    // A record may still be registered when its last unset_mrf ended early (device offline):
    // it leaves the registry before it is freed.
    {
        write_irqsave_guard g(&mrf_mapping_lock);
        if (!list_empty(&smrf->list)) list_del_init(&smrf->list);
    }
    release_disk_bdev(smrf);
    kfree(smrf);
}

void inc_mapped(saved_mrf* smrf) {
    if (smrf) atomic_inc(&smrf->mapped);
}

// Caller holds mrf_mapping_lock. A record is in its bucket exactly while its link is not empty.
static void register_smrf_locked(saved_mrf* smrf) REQUIRES(mrf_mapping_lock) {
    if (mrf_hash && list_empty(&smrf->list))
        list_add(&smrf->list, mrf_bucket(smrf->major, smrf->minor));
}

// Sets the function the record passes bios on to and registers the record if it is not yet:
// from here on a bio of the disk finds it. Readers take the function under the same lock.
static void publish_smrf(saved_mrf* smrf, make_request_fn* mrf) {
    write_irqsave_guard g(&mrf_mapping_lock);
    smrf->mrf = mrf;
    register_smrf_locked(smrf);
}

// The queue's lock, taken with interrupts saved when the queue has one (a queue without a lock
// has nothing to take); the saved state, or 0. Not analysed: the lock is taken only when it
// exists, which the lock analysis cannot follow; its callers are held to the pairing.
static unsigned long lock_queue(request_queue* q) ACQUIRE(q->queue_lock) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = 0;
    if (q->queue_lock) spin_lock_irqsave(q->queue_lock, flags);
    return flags;
}

static void unlock_queue(request_queue* q, unsigned long flags) RELEASE(q->queue_lock)
    NO_THREAD_SAFETY_ANALYSIS {
    if (q->queue_lock) spin_unlock_irqrestore(q->queue_lock, flags);
}

// The queue's request function, read under its lock.
static make_request_fn* queue_mrf(request_queue* q) {
    unsigned long flags = lock_queue(q);
    make_request_fn* fn = q->make_request_fn;
    unlock_queue(q, flags);
    return fn;
}

// Under the queue's lock: installs fn when the queue's function still is `expected`.
static bool queue_swap_mrf(request_queue* q, make_request_fn* expected, make_request_fn* fn) {
    unsigned long flags = lock_queue(q);
    bool swapped = q->make_request_fn == expected;
    if (swapped) q->make_request_fn = fn;
    unlock_queue(q, flags);
    return swapped;
}

// The record's saved function, read on the control path without mrf_mapping_lock. Not
// analysed: set_mrf, its only writer, runs under workLock too, so it cannot change meanwhile.
static make_request_fn* saved_fn_under_worklock(saved_mrf* smrf) REQUIRES(workLock)
    NO_THREAD_SAFETY_ANALYSIS {
    return smrf->mrf;
}

int set_mrf(saved_mrf* smrf, block_device* bdev, make_request_fn* newMRF) {
    if (!smrf) {
        printk(KERN_ERR "%s: ERROR: Starting mapping with no smrf!\n", DRIVER_NAME);
        return 1;
    }
    if (!newMRF) {
        printk(KERN_ERR "%s: ERROR: Starting mappig to NULL!.\n", DRIVER_NAME);
        return 1;
    }
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: Can not start mapping: No block device!\n", DRIVER_NAME);
        return 1;
    }
    if (bdev->bd_contains && bdev->bd_contains != bdev) {
        printk(KERN_INFO "%s: INFO: Using parent block device for mapping.\n", DRIVER_NAME);
        bdev = bdev->bd_contains;
    }
    gendisk* disk = bdev->bd_disk;
    if (!disk) {
        printk(KERN_ERR "%s: ERROR: Can not start mapping: No disk!\n", DRIVER_NAME);
        return 1;
    }
    request_queue* q = disk->queue;
    if (!q) {
        printk(KERN_ERR "%s: ERROR: Can not start mapping: No queue!\n", DRIVER_NAME);
        return 1;
    }
    if (disk->major != smrf->major || disk->first_minor != smrf->minor)
        printk(KERN_WARNING "%s: INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
               DRIVER_NAME, static_cast<unsigned long long>(disk->major),
               static_cast<unsigned long long>(disk->first_minor), smrf->major, smrf->minor);
    make_request_fn* cur = queue_mrf(q);
    // A stranded hook still sits below the function another driver installed on top of it, and
    // that driver passes bios on to it: a hook installed on top of that driver again would pass
    // them round in a circle. The hook is used where it is, with the function it saved, unless
    // the queue runs that function again (the other driver has gone, or the disk came back).
    // A disk that came back under the record's numbers has another queue, which the hook is not on.
    const bool below_other = smrf->stranded && smrf->stranded_q == q && smrf->omrf == newMRF &&
                             cur != saved_fn_under_worklock(smrf);
    if (cur == newMRF || below_other) {
        printk(KERN_INFO "%s: INFO: Mapping unchanged.\n", DRIVER_NAME);
    } else {
        if (atomic_read(&smrf->mapped) == 0) {
            printk(KERN_INFO "%s: INFO: Starting mapping.\n", DRIVER_NAME);
        } else {
            if (smrf->omrf != newMRF)
                printk(KERN_WARNING "%s: INFO: New mapping differs from old!\n", DRIVER_NAME);
            printk(KERN_INFO "%s: INFO: Restarting mapping.\n", DRIVER_NAME);
        }
        // The record is registered with the function it passes bios on to before the queue
        // points at the hook, so that every bio that enters the hook finds it. Should another
        // driver change the queue's function in between, its function is the one saved.
        for (;;) {
            publish_smrf(smrf, cur);
            if (queue_swap_mrf(q, cur, newMRF)) break;
            cur = queue_mrf(q);
            if (cur == newMRF) break;
        }
        smrf->omrf = newMRF;
    }
    atomic_inc(&smrf->mapped);
    unstrand(smrf);
    // Held until the last mapping is given back: the whole disk's device may otherwise be
    // gone from the device cache by then (nobody has the disk open), and looking it up anew
    // could fail for memory, leaving the hook on the queue with no record behind it.
    if (!smrf->disk_bdev) smrf->disk_bdev = bdgrab(bdev);
    write_irqsave_guard g(&mrf_mapping_lock);
    register_smrf_locked(smrf);
    return 0;
}

bool hook_lost(saved_mrf* smrf, block_device* bdev, make_request_fn* hook) {
    if (!smrf || !bdev || atomic_read(&smrf->mapped) == 0) return false;
    bdev = whole_disk(bdev);
    if (!bdev->bd_disk || !bdev->bd_disk->queue) return false;
    return queue_mrf(bdev->bd_disk->queue) != hook;
}

// Writes out every minor of the disk.
static void flush_disk_minors(gendisk* disk) {
    printk(KERN_INFO "%s: INFO: Flusing devices (%llu,%llu)->(%llu)\n", DRIVER_NAME,
           static_cast<unsigned long long>(disk->major),
           static_cast<unsigned long long>(disk->first_minor),
           static_cast<unsigned long long>(disk->first_minor + disk->minors - 1));
    int major = disk->major, first = disk->first_minor, minors = disk->minors;
    for (int i = 0; i < minors; ++i) {
        block_device* b = bdget(MKDEV(major, first + i));
        if (!b) continue;
        fsync_bdev(b);
        bdput(b);
    }
}

int unset_mrf(saved_mrf* smrf) {
    if (atomic_dec_return(&smrf->mapped) > 0) return 0;
    printk(KERN_INFO "%s: INFO: Stopping mapping (%d,%d).\n", DRIVER_NAME, smrf->major, smrf->minor);
    // The record held the whole disk's device while mapped, so this finds it without
    // allocating; the reference taken here keeps it from now on.
    block_device* bdev = bdget(MKDEV(smrf->major, smrf->minor));
    release_disk_bdev(smrf);
    if (!bdev) {
        printk(KERN_WARNING "%s: INFO: Could not find (%d,%d) for unmapping!\n", DRIVER_NAME,
               smrf->major, smrf->minor);
        return 0;
    }
    // A disk that nobody has open (its filesystem unmounted, its devices closed) still runs the
    // hook: it is opened for as long as the hook is taken away, or the hook would stay with no
    // record behind it, and every later request of the disk would fail. Only a disk that can no
    // longer be opened is offline.
    const bool opened = !bdev->bd_disk && blkdev_get(bdev, FMODE_READ) == 0;
    gendisk* disk = bdev->bd_disk;
    if (!disk) {
        printk(KERN_WARNING "%s: INFO: Device (%d,%d) is offline.\n", DRIVER_NAME, smrf->major,
               smrf->minor);
        bdput(bdev);
        return 1;
    }
    request_queue* q = disk->queue;
    if (!q) {
        printk(KERN_ERR "%s: ERROR: Could not get device queue for (%d,%d)!\n", DRIVER_NAME,
               smrf->major, smrf->minor);
        if (opened) blkdev_put(bdev, FMODE_READ);
        bdput(bdev);
        return 1;
    }
    // A bio that entered the hook before this and looks for the record after the unlinking
    // below goes on to the function put back here (get_hook_mrf_fn).
    const bool removed = queue_swap_mrf(q, smrf->omrf, saved_fn_under_worklock(smrf));
    if (!removed)
        printk(KERN_INFO "%s: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
               DRIVER_NAME, smrf->major, smrf->minor);
    flush_disk_minors(disk);
    if (!removed) {
        // The function on top may be another driver's that passes its bios on to the hook it
        // found: the hook must still find the function it saved, or such a bio would be failed
        // or sent to the queue's function, that is round again.
        unstrand(smrf);
        smrf->stranded = 1;
        smrf->stranded_q = q;
        blk_get_queue(q);
        list_add(&smrf->stranded_link, &stranded_mrfs);
    } else {
        write_irqsave_guard g(&mrf_mapping_lock);
        if (!list_empty(&smrf->list)) list_del_init(&smrf->list);
    }
    if (opened) blkdev_put(bdev, FMODE_READ);
    bdput(bdev);
    return 0;
}

// The saved function of the disk's record, read under mrf_mapping_lock: put_smrf may free the
// record as soon as the lock is dropped. A record that never saved a function (it found the
// hook already installed) is passed over. Null without such a record.
static make_request_fn* saved_fn(gendisk* disk) {
    read_irqsave_guard g(&mrf_mapping_lock);
    if (!mrf_hash) return nullptr;
    saved_mrf* s;
    list_for_each_entry(s, mrf_bucket(disk->major, disk->first_minor), list)
        if (s->major == disk->major && s->minor == disk->first_minor && s->mrf) return s->mrf;
    return nullptr;
}

static void no_mrf_message(block_device* bdev) {
    printk(KERN_ERR "%s: ERROR: Could not find mrf for device (%d,%d)\n", DRIVER_NAME,
           MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
}

make_request_fn* get_mrf_fn(block_device* bdev) {
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n", DRIVER_NAME);
        return nullptr;
    }
    bdev = whole_disk(bdev);
    gendisk* disk = lookup_disk(bdev);
    make_request_fn* fn = disk ? saved_fn(disk) : nullptr;
    if (!fn) no_mrf_message(bdev);
    return fn;
}

make_request_fn* get_hook_mrf_fn(block_device* bdev, make_request_fn* hook) {
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: Get make request function for null block device!\n", DRIVER_NAME);
        return nullptr;
    }
    bdev = whole_disk(bdev);
    gendisk* disk = lookup_disk(bdev);
    make_request_fn* fn = disk ? saved_fn(disk) : nullptr;
    // No record: the hook was taken away (or the registry freed at unload) while the bio was
    // on its way in, and the queue has its own function again. A queue that still points at
    // the hook has nothing to go on to.
    if (!fn && disk && disk->queue) {
        fn = queue_mrf(disk->queue);
        if (fn == hook) fn = nullptr;
    }
    if (!fn) no_mrf_message(bdev);
    return fn;
}

void do_request(request_handler* handler, request_queue* q, bio* b) {
    if (handler(q, b)) generic_make_request(b);
}

void doMRF(request_queue* q, make_request_fn* mrf, bio* b) { do_request(mrf, q, b); }

int generic_request(request_handler* handler, request_queue* q, bio* b) {
    // Take over the bios that the block layer deferred on this task, keeping their order.
    bio* pending = nullptr;
    bio** tail = &pending;
    while (current->bio_list) {
        bio* p = current->bio_list;
        current->bio_list = p->bi_next;
        p->bi_next = nullptr;
        *tail = p;
        tail = &p->bi_next;
    }
    // From here on a bio the handler submits is dispatched at once: the handlers wait for
    // their own read bios.
    current->bio_tail = nullptr;
    b->bi_next = nullptr;
    do_request(handler, q, b);
    // Each taken-over bio may address another device: it goes through the block layer to its
    // own device's queue (remapped there if it addresses a partition).
    while (pending) {
        bio* p = pending;
        pending = p->bi_next;
        p->bi_next = nullptr;
        generic_make_request(p);
    }
    return 0;
}

}  // namespace vsm
