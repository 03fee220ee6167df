// Change-tracking sessions: one per tracked region (a disk or a partition), made by the attach
// step of the region's first tracked snapshot session, listed by its start step, and freed only
// at unload, so that writes to the region are recorded also while no snapshot session runs.
//
// How the entries are kept alive for their readers. ct_list_head changes under workLock only,
// and each change also takes ct_list_sem for writing: start_cts to link an entry, stop_all_cts
// to unlink and free them all. Whoever holds a tracking session outside workLock holds
// ct_list_sem for reading for as long as it uses it: the write path from its tracking lookup to
// its record_change, a fetch while it tests the flags and takes records, ErrorCTS, the last
// close. stop_all_cts first unhooks every entry (unset_mrf, with workLock only: unhooking
// flushes the disks, and a flush may wait for bios that sit in the hook holding the read side),
// so no new bio reaches the hook; then its write side waits for the readers still inside, and
// only then unlinks and frees. Change records outlive that: before the entries are freed every
// queued record is detached from its tracking session (detach_change_records, under
// record_list_lock), and every reader of a record's cts reads it under record_list_lock, so no
// record leads to a freed session. A writer stops new readers: a reader must never take the
// read side twice.
//
// The read side is taken on every tracked write: the semaphore's readers count themselves on
// their own CPU's lines, so writers on different CPUs share none for it.

#include "backupdriver/cow_records.h"

#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

namespace vsm {

// Read: users of tracking sessions outside workLock. Write: linking and freeing entries.
rw_semaphore ct_list_sem = {
    __SPIN_LOCK_UNLOCKED, 0, {&ct_list_sem.wait_list, &ct_list_sem.wait_list}};

// The list's head, for a walk (the read side held) or, with workLock as well, a change.
static list_head* tracked_regions() REQUIRES_SHARED(ct_list_sem) { return &ct_list_head; }

// Says that the caller, holding workLock, may walk the list without the semaphore: every change
// holds workLock as well. From the call on, the lock analysis takes the read side as held in the
// calling function, which therefore must not take the semaphore itself afterwards. Does nothing.
static void ct_list_held_by_worklock() REQUIRES(workLock) ASSERT_SHARED_CAPABILITY(ct_list_sem) {}

static atomic_t ct_list_length;   // entries in the list (changed under the write side)

void ct_list_read_lock() { down_read(&ct_list_sem); }

void ct_list_read_unlock() { up_read(&ct_list_sem); }

// The write side: waits for the other writers, then for the readers inside. May sleep.
static void ct_list_write_lock() ACQUIRE(ct_list_sem) { down_write(&ct_list_sem); }

static void ct_list_write_unlock() RELEASE(ct_list_sem) { up_write(&ct_list_sem); }

ct_session* alloc_cts_session() {
    auto* cts = kzalloc_obj<ct_session>(GFP_KERNEL);
    if (cts) INIT_LIST_HEAD(&cts->list);
    return cts;
}

void populate_cts_cs(cow_session* cs, ct_session* cts) {
    if (!cs || !cts) return;
    cts->dev = cs->dev;
    cts->major = cs->major;
    cts->first_minor = cs->first_minor;
    cts->start_sect = cs->part.start_sect;
    cts->nr_sects = cs->part.nr_sects;
    atomic_set(&cts->missed_write, 0);
    atomic_set(&cts->missed_unreported, 0);
    atomic_set(&cts->started, 0);
    atomic_set(&cts->reset, 0);
}

static bool same_region(const ct_session* cts, const cow_session* cs) {
    return cts->major == cs->major && cts->first_minor == cs->first_minor &&
           cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects;
}

// Under workLock.
ct_session* get_cts_session_cs(cow_session* cs) {
    ct_list_held_by_worklock();
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list)
        if (same_region(cts, cs)) return cts;
    return nullptr;
}

static bool on_disk(const ct_session* cts, const gendisk* disk) {
    return cts->major == disk->major && cts->first_minor == disk->first_minor;
}

// Caller holds the read side. The first entry of the bio's disk whose region holds bi_sector
// (its end excluded) decides: an entry in error yields no session.
ct_session* get_cts_session_bio(bio* b) {
    if (!b || !b->bi_bdev || !b->bi_bdev->bd_disk) return nullptr;
    gendisk* disk = b->bi_bdev->bd_disk;
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list) {
        if (!on_disk(cts, disk)) continue;
        if (b->bi_sector < cts->start_sect || b->bi_sector >= cts->start_sect + cts->nr_sects)
            continue;
        return atomic_read(&cts->missed_write) ? nullptr : cts;
    }
    return nullptr;
}

static bool overlaps(const ct_session* cts, const bio* b) {
    sector_t first, end;
    return bio_region_overlap(b, cts->start_sect, cts->nr_sects, &first, &end);
}

// An earlier node of `sessions` before `upto` has the same tracking session.
static bool seen_before(list_head* sessions, session_node* upto, ct_session* cts) {
    session_node* node;
    list_for_each_entry(node, sessions, list) {
        if (node == upto) return false;
        if (node->cs->cts == cts) return true;
    }
    return false;
}

static bool any_session_tracks(list_head* sessions) {
    session_node* node;
    list_for_each_entry(node, sessions, list)
        if (node->cs->cts) return true;
    return false;
}

// Takes the read side. Every listed region the write overlaps records it; so does the tracking
// session of a claiming session that is not listed yet (its start is under way). Never sleeps
// but in the semaphore.
void cts_record_write(bio* b, list_head* sessions) {
    // A write without data (an empty barrier) changes no sector.
    if (!b->bi_bdev || !b->bi_bdev->bd_disk || !b->bi_size) return;
    gendisk* disk = b->bi_bdev->bd_disk;
    // With no tracked region and no claiming session that tracks, the write has nothing to
    // record: it is let through as if it had taken the read side before the first region was
    // linked.
    if (atomic_read(&ct_list_length) == 0 && !any_session_tracks(sessions)) return;
    ct_list_read_lock();
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list)
        if (on_disk(cts, disk) && overlaps(cts, b)) record_change(cts, b, 0);
    session_node* node;
    list_for_each_entry(node, sessions, list) {
        cts = node->cs->cts;
        if (!cts || atomic_read(&cts->started) || seen_before(sessions, node, cts)) continue;
        if (overlaps(cts, b)) record_change(cts, b, 0);
    }
    ct_list_read_unlock();
}

// Under workLock; takes the write side to link the entry. May sleep.
void start_cts(ct_session* cts) {
    if (atomic_read(&cts->started)) return;
    ct_list_write_lock();
    list_add_tail(&cts->list, tracked_regions());
    atomic_inc(&ct_list_length);
    atomic_set(&cts->started, 1);
    ct_list_write_unlock();
}

void cts_set_error(ct_session* cts) {
    if (!cts) return;
    printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", DRIVER_NAME,
           cts->major, cts->first_minor, static_cast<unsigned long long>(cts->start_sect),
           static_cast<unsigned long long>(cts->nr_sects));
    cts_mark_missed(cts);
}

// The miss is remembered apart from the flag: a start clears the flag for its new baseline,
// and a miss since the agent's last fetch must still reach it through the next fetch.
void cts_mark_missed(ct_session* cts) {
    if (!cts) return;
    atomic_set(&cts->missed_unreported, 1);
    atomic_set(&cts->missed_write, 1);
}

void cts_mark_missed_on_disk(const gendisk* disk) {
    ct_list_held_by_worklock();
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list)
        if (on_disk(cts, disk)) cts_set_error(cts);
}

void cts_clear_error(ct_session* cts) {
    if (cts) atomic_set(&cts->missed_write, 0);
}

// Caller holds the read side.
int any_cts_has_error() {
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list)
        if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) return 1;
    return 0;
}

// Caller holds the read side. Each unreported miss is taken by exactly one fetch.
int cts_take_missed() {
    int missed = 0;
    ct_session* cts;
    list_for_each_entry(cts, &ct_list_head, list) {
        if (!atomic_read(&cts->started)) continue;
        if (atomic_cmpxchg(&cts->missed_unreported, 1, 0) == 1) missed = 1;
        if (atomic_read(&cts->missed_write)) missed = 1;
    }
    return missed;
}

// Takes the read side. May sleep.
void error_all_cts() {
    ct_list_read_lock();
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list)
        if (atomic_read(&cts->started)) cts_set_error(cts);
    ct_list_read_unlock();
}

// Takes the read side, then session_list_lock. May sleep.
void clear_all_cts() {
    ct_list_read_lock();
    down_read(&session_list_lock);
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list)
        if (cs->cts) cts_mark_missed(cs->cts);
    up_read(&session_list_lock);
    ct_list_read_unlock();
}

// Gives up the mapping reference the tracking session holds, if it holds one. Under workLock.
static void cts_unmap(ct_session* cts) REQUIRES(workLock) {
    if (atomic_read(&cts->mapped) == 0) return;
    unset_mrf(cts->smrf);
    atomic_set(&cts->mapped, 0);
}

// Unhooks every listed tracking session, with workLock only (see the top of the file).
static void unmap_all_cts() REQUIRES(workLock) {
    ct_list_held_by_worklock();
    ct_session* cts;
    list_for_each_entry(cts, tracked_regions(), list) cts_unmap(cts);
}

// At unload, under workLock, once every snapshot session has stopped. May sleep.
void stop_all_cts() {
    unmap_all_cts();
    ct_list_write_lock();
    detach_change_records(nullptr);
    ct_session *cts, *n;
    list_for_each_entry_safe(cts, n, tracked_regions(), list) {
        put_smrf(cts->smrf);
        list_del(&cts->list);
        atomic_dec(&ct_list_length);
        kfree(cts);
    }
    ct_list_write_unlock();
}

int handle_ioctlErrorCTS(unsigned long /*arg*/) {
    error_all_cts();
    return 0;
}

// The region's tracking session holds a hook record that is no longer the disk's: it gives it
// up and goes on with the new one, in error until its next start.
static void replace_stale_smrf(ct_session* cts, saved_mrf* smrf) REQUIRES(workLock) {
    printk(KERN_INFO "%s: INFO: Found old chage tracking with stale smrf!\n", DRIVER_NAME);
    printk(KERN_INFO "%s: INFO: Attempting to unmapp stale smrf!\n", DRIVER_NAME);
    cts_unmap(cts);
    put_smrf(cts->smrf);
    cts_set_error(cts);
    cts->smrf = smrf;
    grab_smrf(smrf);
    atomic_set(&cts->mapped, 0);
}

// Under workLock, after cs->smrf and cs->mode are set.
int cts_attach_session(cow_session* cs) {
    cs->cts = nullptr;
    if (!(cs->mode & CHANGE_TRACKING)) return 0;
    ct_session* cts = get_cts_session_cs(cs);
    if (cts) {
        if (cts->smrf != cs->smrf) replace_stale_smrf(cts, cs->smrf);
        cs->cts = cts;
        return 0;
    }
    cts = alloc_cts_session();
    if (!cts) {
        printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n",
               DRIVER_NAME, int(MAJOR(cs->dev)), int(MINOR(cs->dev)));
        return 1;
    }
    populate_cts_cs(cs, cts);
    cts->smrf = cs->smrf;
    grab_smrf(cs->smrf);
    atomic_set(&cts->mapped, 0);
    cs->cts = cts;
    return 0;
}

// Under workLock, before the hook: from here on every write to the region is recorded for the
// new baseline. The flag's old value is kept for cts_undo_baseline.
void cts_begin_baseline(cow_session* cs) {
    cs->cts_missed_before = 0;
    if (!cs->cts) return;
    cs->cts_missed_before = atomic_read(&cs->cts->missed_write);
    cts_clear_error(cs->cts);
}

// Under workLock. A start that failed makes no baseline: writes missed before it stay missed.
// A flag set since the start began is left set.
void cts_undo_baseline(cow_session* cs) {
    if (cs->cts && cs->cts_missed_before) atomic_set(&cs->cts->missed_write, 1);
    cs->cts_missed_before = 0;
}

// Under workLock, after set_mrf and the registration of cs, before the thaw; not under
// session_list_lock (start_cts waits for the readers).
void cts_start_session(cow_session* cs) {
    ct_session* cts = cs->cts;
    if (!cts) return;
    if (atomic_read(&cts->mapped) == 0) {
        atomic_inc(&cts->mapped);
        inc_mapped(cts->smrf);
    }
    start_cts(cts);
}

// Another registered session points to cts. Under workLock (the registry cannot change).
static bool cts_shared(cow_session* cs, ct_session* cts) REQUIRES(workLock) {
    registry_held_by_worklock();
    cow_session* other;
    list_for_each_entry(other, session_registry(), list)
        if (other != cs && other->cts == cts) return true;
    return false;
}

// Under workLock. A listed tracking session (also one the attach step found) is left alone.
void cts_release_unstarted(cow_session* cs) {
    ct_session* cts = cs->cts;
    if (!cts || atomic_read(&cts->started) || cts_shared(cs, cts)) return;
    detach_change_records(cts);
    put_smrf(cts->smrf);
    kfree(cts);
    cs->cts = nullptr;
}

}  // namespace vsm
