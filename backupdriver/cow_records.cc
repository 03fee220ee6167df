// The change-record queue: one record per write to a healthy tracked region, queued oldest first
// until the agent fetches it (GetChangedRecords, versions 1 and 2) or a flush drops it. The
// records sit in blocks (record_block), so that a write allocates once per block and a fetch
// moves and frees whole blocks. record_list_lock (spin lock, irqsave) guards record_list, the
// slots of its blocks and every read of a queued record's cts; nothing sleeps, allocates or
// copies to user space under it. The fetches sleep only in their wait, holding no lock.

#include "backupdriver/cow_records.h"

#include <algorithm>
#include <cstdint>

#include "backupdriver/session.h"

namespace vsm {

// Bumped by every release of the waiting fetchers (UnblockChangeRecords, both flushes): a fetch
// that slept across a release returns even when another fetch has already reset
// record_list_unblock, so one release frees every fetch that was waiting.
static atomic_t record_list_release;

// Fetches inside their wait. A write wakes the wait queue only when this is non-zero: the
// writer counts its record before it reads this, a fetch counts itself before it tests the
// queue's length, so one of the two sees the other (all sequentially consistent atomics).
static atomic_t record_list_waiting;

record_block* alloc_record_block() {
    return alloc_common_obj<record_block>(record_cache);
}

void put_record_block(record_block* blk) { free_common(record_cache, blk); }

static void release_fetchers() {
    atomic_inc(&record_list_unblock);
    atomic_inc(&record_list_release);
    wake_up_interruptible_all(&record_list_wait_queue);
}

// The last block of the queue when it has a free slot, else null. Under record_list_lock.
static record_block* writable_block() REQUIRES(record_list_lock) {
    if (list_empty(&record_list)) return nullptr;
    record_block* blk = list_entry(record_list.prev, record_block, list);
    return blk->tail < RECORDS_PER_BLOCK ? blk : nullptr;
}

// Links a new block at the end of the queue. Under record_list_lock.
static record_block* link_block(record_block* blk) REQUIRES(record_list_lock) {
    blk->head = 0;
    blk->tail = 0;
    blk->one_cts = nullptr;
    list_add_tail(&blk->list, &record_list);
    return blk;
}

// Any context; never sleeps. A write of the real device is recorded in the region's numbering,
// only its sectors inside the region (none when it lies wholly outside). A full last block is
// followed by one allocated with the lock dropped; when another writer linked one meanwhile,
// that one is filled and ours given back.
void record_change(ct_session* cts, bio* b, int virt) {
    if (!cts || atomic_read(&cts->missed_write)) return;
    sector_t first = b->bi_sector, end = 0;
    if (!virt && !bio_region_overlap(b, cts->start_sect, cts->nr_sects, &first, &end)) return;
    u64 major, minor;
    sector_t start, count;
    if (virt) {
        gendisk* disk = b->bi_bdev->bd_disk;  // the replica device's disk
        major = static_cast<u64>(static_cast<std::int64_t>(disk->major));
        minor = static_cast<u64>(static_cast<std::int64_t>(disk->first_minor));
        start = b->bi_sector;
        count = (sector_t(b->bi_size) + SECTOR_SIZE - 1) / SECTOR_SIZE;
    } else {
        major = MAJOR(cts->dev);
        minor = MINOR(cts->dev);
        start = first - cts->start_sect;  // from the start of the partition
        count = end - first;
    }
    record_block* unused = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    record_block* blk = writable_block();
    if (!blk) {
        spin_unlock_irqrestore(&record_list_lock, flags);
        record_block* fresh = alloc_record_block();
        if (!fresh) {
            cts_set_error(cts);
            return;
        }
        spin_lock_irqsave(&record_list_lock, flags);
        blk = writable_block();
        if (blk)
            unused = fresh;
        else
            blk = link_block(fresh);
    }
    if (blk->tail == 0)
        blk->one_cts = cts;
    else if (blk->one_cts != cts)
        blk->one_cts = nullptr;
    change_record* rec = &blk->recs[blk->tail++];
    rec->major = major;
    rec->minor = minor;
    rec->start_sector = start;
    rec->num_sectors = count;
    rec->cts = cts;
    atomic_inc(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    if (unused) put_record_block(unused);
    // Pairs with the fetcher's count of itself before it tests the queue's length: either it
    // sees this record or this writer sees it waiting.
    smp_mb();
    if (atomic_read(&record_list_waiting)) wake_up_interruptible(&record_list_wait_queue);
}

void detach_change_records(ct_session* cts) {
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    record_block* blk;
    list_for_each_entry(blk, &record_list, list) {
        if (!cts || blk->one_cts == cts) blk->one_cts = nullptr;
        for (int i = blk->head; i < blk->tail; i++)
            if (!cts || blk->recs[i].cts == cts) blk->recs[i].cts = nullptr;
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}

static void fill_user_record(change_record_usr* u, const change_record* rec) {
    u->major = static_cast<std::uint16_t>(rec->major);
    u->minor = static_cast<std::uint16_t>(rec->minor);
    u->start_sector = rec->start_sector;
    u->num_sectors = rec->num_sectors;
}

static void fill_user_record(change_record_usr_v2* u, const change_record* rec) {
    u->major = rec->major;
    u->minor = rec->minor;
    u->start_sector = rec->start_sector;
    u->num_sectors = rec->num_sectors;
}

template <typename Usr>
static void fill_user_records(Usr* out, const change_record* recs, int n) {
    for (int i = 0; i < n; i++) fill_user_record(&out[i], &recs[i]);
}

// Every record of slots [first, end) of blk belongs to a tracking session that has missed no
// write. Under record_list_lock, with the ct_list read side (the sessions are alive).
static bool records_tracked(const record_block* blk, int first, int end) REQUIRES(record_list_lock) {
    if (blk->one_cts) return !atomic_read(&blk->one_cts->missed_write);
    const ct_session* healthy = nullptr;  // the last session found healthy
    for (int i = first; i < end; i++) {
        const ct_session* cts = blk->recs[i].cts;
        if (!cts) return false;
        if (cts == healthy) continue;
        if (atomic_read(&cts->missed_write)) return false;
        healthy = cts;
    }
    return true;
}

// Takes up to crr->size records, oldest first, into cru. Under record_list_lock a block whose
// last records are taken is only unlinked (and the tracking of its records' sessions read, as a
// record's cts is read only under that lock); records taken from a block that stays queued (the
// first, partly fetched, or the last, still being filled) are copied there. The unlinked blocks
// are copied out and freed after it, so writers recording changes meanwhile wait for at most
// two blocks' copies and the pointer moves. Caller holds the ct_list read side, so the tracking
// sessions of the records are alive (a detached record counts as untracked).
template <typename Req, typename Usr>
static int take_changed_records(Req* crr, Usr* cru) REQUIRES_SHARED(ct_list_sem) {
    LIST_HEAD(batch);
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    record_block *blk, *next;
    list_for_each_entry_safe(blk, next, &record_list, list) {
        const int take = std::min(blk->tail - blk->head, crr->size - n);
        if (take <= 0) break;  // the array is full, or the last block has been emptied
        if (!records_tracked(blk, blk->head, blk->head + take)) crr->tracking = 0;
        if (blk->head + take == RECORDS_PER_BLOCK) {
            blk->taken_first = blk->head;
            blk->taken_at = n;
            list_move_tail(&blk->list, &batch);
        } else {
            fill_user_records(cru + n, blk->recs + blk->head, take);
            blk->head += take;
        }
        n += take;
    }
    atomic_sub(n, &record_list_lenght);
    crr->inqueue = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);

    list_for_each_entry_safe(blk, next, &batch, list) {
        fill_user_records(cru + blk->taken_at, blk->recs + blk->taken_first,
                          RECORDS_PER_BLOCK - blk->taken_first);
        put_record_block(blk);
    }
    return n;
}

// Sleeps until crr->size records are queued, the fetchers are released or a signal arrives.
template <typename Req, typename Usr>
static int get_changed_records(Req* crr, Usr* cru) {
    int size = crr->size;
    int release = atomic_read(&record_list_release);
    // A signal ends the wait early; the fetch then goes on with what is queued.
    atomic_inc(&record_list_waiting);
    smp_mb();  // counted before the queue's length is tested: pairs with record_change
    (void)wait_event_interruptible(record_list_wait_queue,
                                   atomic_read(&record_list_lenght) >= size ||
                                       atomic_read(&record_list_unblock) ||
                                       atomic_read(&record_list_release) != release);
    atomic_dec(&record_list_waiting);
    atomic_set(&record_list_unblock, 0);
    ct_list_read_lock();
    crr->tracking = cts_take_missed() ? 0 : 1;
    int n = take_changed_records(crr, cru);
    ct_list_read_unlock();
    return n;
}

int ioctl_get_changed_records(change_recrod_request* crr, change_record_usr* cru) {
    return get_changed_records(crr, cru);
}

int ioctl_get_changed_records_v2(change_recrod_request_v2* crr, change_record_usr_v2* cru) {
    return get_changed_records(crr, cru);
}

// The array for `size` records of type Usr, not zeroed (a fetch writes the records it takes and
// clears the rest in user space), or null (refused or no memory).
template <typename Usr>
static Usr* alloc_cru(int size) {
    if (size <= 0 || std::size_t(size) > KMALLOC_MAX_SIZE / sizeof(Usr)) return nullptr;
    return kmalloc_objs<Usr>(std::size_t(size), GFP_KERNEL);
}

// Hands the n records taken over in the user's array of `size`, whose other entries are zeroed:
// the user sees the whole array written. 0, or the bytes not copied.
template <typename Usr>
static unsigned long copy_cru(uaddr_t to, const Usr* cru, int n, int size) {
    const std::size_t filled = std::size_t(n) * sizeof(Usr);
    if (unsigned long left = copy_to_user(to, cru, filled)) return left;
    return clear_user(to + filled, std::size_t(size - n) * sizeof(Usr));
}

// The fetch command of either version. The records taken are gone from the queue even when
// they cannot be handed over; tracking is then disabled everywhere.
template <typename Req, typename Usr>
static int handle_get_changed_records(unsigned long arg,
                                      int (*get)(Req* crr, Usr* cru)) {
    static_assert(sizeof(Req) == 16);
    Req crr{};
    if (copy_from_user(&crr, uaddr_t(arg), sizeof(crr))) {
        printk(KERN_ERR "%s: ERROR: Could not copy request from user space.", DRIVER_NAME);
        return -1;
    }
    Usr* cru = alloc_cru<Usr>(crr.size);
    if (!cru) {
        printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", DRIVER_NAME);
        return -1;
    }
    int n = get(&crr, cru);
    int result = n;
    if (copy_to_user(uaddr_t(arg), &crr, sizeof(crr))) {
        printk(KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
               DRIVER_NAME);
        error_all_cts();
        result = -1;
    } else if (copy_cru(uaddr_t(crr.cru), cru, n, crr.size)) {
        printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
               DRIVER_NAME);
        error_all_cts();
        result = -1;
    }
    kfree(cru);
    return result;
}

int handle_ioctlGetChangedRecords(unsigned long arg) {
    return handle_get_changed_records(arg, ioctl_get_changed_records);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg) {
    return handle_get_changed_records(arg, ioctl_get_changed_records_v2);
}

int handle_ioctlUnblockChangeRecords(unsigned long /*arg*/) {
    release_fetchers();
    return 0;
}

static void free_record_blocks(list_head* blocks) {
    record_block *blk, *n;
    list_for_each_entry_safe(blk, n, blocks, list) {
        list_del(&blk->list);
        put_record_block(blk);
    }
}

// The last close of the control device: every queued record is dropped and its tracking
// session marked as having missed writes.
void safe_flush_changed_records() {
    LIST_HEAD(dropped);
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    record_block* blk;
    list_for_each_entry(blk, &record_list, list) {
        for (int i = blk->head; i < blk->tail; i++) cts_mark_missed(blk->recs[i].cts);
        atomic_sub(blk->tail - blk->head, &record_list_lenght);
    }
    list_splice_init(&record_list, &dropped);
    spin_unlock_irqrestore(&record_list_lock, flags);
    release_fetchers();
    free_record_blocks(&dropped);
}

// Unload, after stop_all_cts: the records' tracking sessions are gone (and detached), so they
// are not read.
void shutdown_flush_changed_recores() {
    release_fetchers();
    LIST_HEAD(dropped);
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    record_block* blk;
    list_for_each_entry(blk, &record_list, list) atomic_sub(blk->tail - blk->head, &record_list_lenght);
    list_splice_init(&record_list, &dropped);
    spin_unlock_irqrestore(&record_list_lock, flags);
    free_record_blocks(&dropped);
}

}  // namespace vsm
