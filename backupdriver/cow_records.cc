// The change-record queue: one record per write to a healthy tracked region, queued oldest first
// until the agent fetches it (GetChangedRecords, versions 1 and 2) or a flush drops it.
// record_list_lock (spin lock, irqsave) guards record_list and every read of a queued record's
// cts; nothing sleeps, allocates or copies to user space under it. The fetches sleep only in
// their wait, holding no lock.

#include "backupdriver/cow_records.h"

#include <cstdint>

#include "backupdriver/session.h"

namespace vsm {

// Bumped by every release of the waiting fetchers (UnblockChangeRecords, both flushes): a fetch
// that slept across a release returns even when another fetch has already reset
// record_list_unblock, so one release frees every fetch that was waiting.
static atomic_t record_list_release;

change_record* alloc_change_record() {
    return alloc_common_obj<change_record>(record_cache);
}

void put_change_record(change_record* rec) { free_common(record_cache, rec); }

static void release_fetchers() {
    atomic_inc(&record_list_unblock);
    atomic_inc(&record_list_release);
    wake_up_interruptible_all(&record_list_wait_queue);
}

// Any context; never sleeps. A write of the real device is recorded in the region's numbering,
// only its sectors inside the region (none when it lies wholly outside).
void record_change(ct_session* cts, bio* b, int virt) {
    if (!cts || atomic_read(&cts->missed_write)) return;
    sector_t first = b->bi_sector, end = 0;
    if (!virt && !bio_region_overlap(b, cts->start_sect, cts->nr_sects, &first, &end)) return;
    change_record* rec = alloc_change_record();
    if (!rec) {
        cts_set_error(cts);
        return;
    }
    std::memset(rec, 0, sizeof(*rec));
    if (virt) {
        gendisk* disk = b->bi_bdev->bd_disk;  // the replica device's disk
        rec->major = static_cast<u64>(static_cast<std::int64_t>(disk->major));
        rec->minor = static_cast<u64>(static_cast<std::int64_t>(disk->first_minor));
        rec->start_sector = b->bi_sector;
        rec->num_sectors = (sector_t(b->bi_size) + SECTOR_SIZE - 1) / SECTOR_SIZE;
    } else {
        rec->major = MAJOR(cts->dev);
        rec->minor = MINOR(cts->dev);
        rec->start_sector = first - cts->start_sect;  // from the start of the partition
        rec->num_sectors = end - first;
    }
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    rec->cts = cts;
    list_add_tail(&rec->list, &record_list);
    atomic_inc(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    wake_up_interruptible(&record_list_wait_queue);
}

void detach_change_records(ct_session* cts) {
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    change_record* rec;
    list_for_each_entry(rec, &record_list, list)
        if (!cts || rec->cts == cts) rec->cts = nullptr;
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

// Detaches up to crr->size records, oldest first, into cru: under record_list_lock only the
// batch is unlinked (and the tracking of each record's session read, as a record's cts is read
// only under that lock); the records are copied out and freed after it, so writers recording
// changes meanwhile wait for pointer moves alone. Caller holds the ct_list read side, so the
// tracking sessions of the records are alive (a detached record counts as untracked).
template <typename Req, typename Usr>
static int take_changed_records(Req* crr, Usr* cru) REQUIRES_SHARED(ct_list_sem) {
    LIST_HEAD(batch);
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    while (n < crr->size && !list_empty(&record_list)) {
        change_record* rec = list_first_entry(&record_list, change_record, list);
        if (!rec->cts || atomic_read(&rec->cts->missed_write)) crr->tracking = 0;
        list_move_tail(&rec->list, &batch);
        n++;
    }
    atomic_sub(n, &record_list_lenght);
    crr->inqueue = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);

    int i = 0;
    change_record *rec, *next;
    list_for_each_entry_safe(rec, next, &batch, list) {
        fill_user_record(&cru[i++], rec);
        put_change_record(rec);
    }
    return n;
}

// Sleeps until crr->size records are queued, the fetchers are released or a signal arrives.
template <typename Req, typename Usr>
static int get_changed_records(Req* crr, Usr* cru) {
    int size = crr->size;
    int release = atomic_read(&record_list_release);
    // A signal ends the wait early; the fetch then goes on with what is queued.
    (void)wait_event_interruptible(record_list_wait_queue,
                                   atomic_read(&record_list_lenght) >= size ||
                                       atomic_read(&record_list_unblock) ||
                                       atomic_read(&record_list_release) != release);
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

static void free_change_records(list_head* records) {
    change_record *rec, *n;
    list_for_each_entry_safe(rec, n, records, list) {
        list_del(&rec->list);
        put_change_record(rec);
    }
}

// The last close of the control device: every queued record is dropped and its tracking
// session marked as having missed writes.
void safe_flush_changed_records() {
    LIST_HEAD(dropped);
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    change_record* rec;
    list_for_each_entry(rec, &record_list, list) {
        cts_mark_missed(rec->cts);
        atomic_dec(&record_list_lenght);
    }
    list_splice_init(&record_list, &dropped);
    spin_unlock_irqrestore(&record_list_lock, flags);
    release_fetchers();
    free_change_records(&dropped);
}

// Unload, after stop_all_cts: the records' tracking sessions are gone (and detached), so they
// are not read.
void shutdown_flush_changed_recores() {
    release_fetchers();
    LIST_HEAD(dropped);
    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    change_record* rec;
    list_for_each_entry(rec, &record_list, list) atomic_dec(&record_list_lenght);
    list_splice_init(&record_list, &dropped);
    spin_unlock_irqrestore(&record_list_lock, flags);
    free_change_records(&dropped);
}

}  // namespace vsm
