// The session record, its reference count and failure texts; the session registry and lookups;
// creation of a session from a start request, its start, stop and release.

#include "backupdriver/session.h"

#include <cstdio>

#include "backupdriver/clone.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/mrf.h"

namespace vsm {

cow_session* alloc_cow_session() {
    return kzalloc_obj<cow_session>(GFP_KERNEL);
}

void inc_users(cow_session* cs) {
    spin_irqsave_guard g(&cs->users_lock);
    cs->cs_users++;
}

void dec_users(cow_session* cs) {
    spin_irqsave_guard g(&cs->users_lock);
    if (cs->cs_users) cs->cs_users--;
}

void wait_for_no_users(cow_session* cs) {
    for (unsigned long polls = 1; get_users(cs); ++polls) {
        yield();
        if (polls % 1024 == 0) msleep(1);  // a long wait must not starve the holders
    }
}

void get_session_ref(cow_session* cs) { percpu_counter_inc(&cs->refs_taken); }

void put_session_ref(cow_session* cs) { percpu_counter_inc(&cs->refs_given); }

// The paired references, and then the others.
u64 get_users(cow_session* cs) {
    const long out = percpu_counters_outstanding(&cs->refs_taken, &cs->refs_given);
    const u64 paired = out > 0 ? static_cast<u64>(out) : 0;
    spin_irqsave_guard g(&cs->users_lock);
    return cs->cs_users + paired;
}

// The first failure's text sticks: the flag and the text change together under users_lock.
void invalidate_session(cow_session* cs, const char* text) {
    if (!cs) return;
    spin_irqsave_guard g(&cs->users_lock);
    if (atomic_read(&cs->error)) return;
    if (cs->errorMsg) {
        std::strncpy(cs->errorMsg, text, ERROR_MSG_SIZE - 1);
        cs->errorMsg[ERROR_MSG_SIZE - 1] = '\0';
    }
    atomic_set(&cs->error, 1);
}

void read_error_msg(cow_session* cs, char out[ERROR_MSG_SIZE]) {
    spin_irqsave_guard g(&cs->users_lock);
    if (cs->errorMsg)
        std::memcpy(out, cs->errorMsg, ERROR_MSG_SIZE);
    else
        std::memset(out, 0, ERROR_MSG_SIZE);
}

int is_error(cow_session* cs) { return atomic_read(&cs->error) ? 1 : 0; }

int is_valid_session(cow_session* cs) {
    return atomic_read(&cs->sd) == 0 && atomic_read(&cs->error) == 0;
}

void clean_spc(simple_page_cache* spc) {
    simple_cached_page *e, *n;
    list_for_each_entry_safe(e, n, &spc->list, list) {
        list_del(&e->list);
        if (e->page) __free_page(e->page);
        kfree(e);
    }
}

void calcTimeDiff(const struct ::timespec* start, const struct ::timespec* end, struct ::timespec* diff) {
    diff->tv_sec = end->tv_sec - start->tv_sec;
    diff->tv_nsec = end->tv_nsec - start->tv_nsec;
    if (diff->tv_nsec < 0) {
        diff->tv_sec -= 1;
        diff->tv_nsec += 1000000000L;
    }
}

cow_session* get_cow_session_by_id(int id) {
    registry_held_by_worklock();
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list)
        if (cs->clone_id == id) return cs;
    return nullptr;
}

int check_bio(bio* b) {
    if (!b) {
        printk(KERN_ERR "%s: ERROR: NO: bio\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev->bd_disk) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", DRIVER_NAME);
        return 1;
    }
    if (!b->bi_bdev->bd_disk->major) {
        printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", DRIVER_NAME);
        return 1;
    }
    return 0;
}

bool bio_region_overlap(const bio* b, sector_t start, sector_t len, sector_t* first, sector_t* end) {
    const sector_t at = b->bi_sector;
    const sector_t sectors = (sector_t(b->bi_size) + SECTOR_SIZE - 1) >> SECTOR_SHIFT;
    const sector_t lo = at > start ? at : start;
    const sector_t hi = at + sectors < start + len ? at + sectors : start + len;
    if (sectors == 0 ? !(start <= at && at < start + len) : lo >= hi) return false;
    *first = lo;
    *end = sectors == 0 ? lo : hi;
    return true;
}

// The session must see the request: same disk, some sector inside the partition (its end
// excluded: the next sector is another region's), not failed, not stopping.
bool session_claims(cow_session* cs, bio* b) {
    gendisk* disk = b->bi_bdev->bd_disk;
    if (static_cast<unsigned>(disk->major) != MAJOR(cs->dev) || disk->first_minor != cs->first_minor)
        return false;
    sector_t first, end;
    if (!bio_region_overlap(b, cs->part.start_sect, cs->part.nr_sects, &first, &end)) return false;
    return atomic_read(&cs->error) == 0 && atomic_read(&cs->sd) == 0;
}

// A session that cannot be given a node would not see the write, which then reaches the disk
// unpreserved: its snapshot is void, so it fails.
u64 get_cow_sessions(bio* b, list_head* list) {
    if (check_bio(b)) return 0;
    u64 n = 0;
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list) {
        if (!session_claims(cs, b)) continue;
        session_node* node = get_session_node(cs);
        if (!node) {
            printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
            invalidate_session(cs, ERR_OUT_OF_MEMORY);
            continue;
        }
        list_add_tail(&node->list, list);
        n++;
    }
    return n;
}

int get_all_sessions(list_head* list) {
    int n = 0;
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list) {
        session_node* node = get_session_node(cs);
        if (!node) {
            printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", DRIVER_NAME);
            continue;
        }
        list_add_tail(&node->list, list);
        n++;
    }
    return n;
}

void put_cow_sessions(list_head* list) {
    session_node *node, *n;
    list_for_each_entry_safe(node, n, list, list) {
        list_del(&node->list);
        put_session_node(node);
    }
}

session_node* get_session_node(cow_session* cs, alloc_site site) {
    auto* node = kmalloc_obj<session_node>(GFP_NOIO, site);
    if (!node) node = kmalloc_obj<session_node>(GFP_NOIO, site);
    if (!node) return nullptr;
    get_session_ref(cs);
    node->cs = cs;
    INIT_LIST_HEAD(&node->list);
    return node;
}

void put_session_node(session_node* node) {
    put_session_ref(node->cs);
    node->cs = nullptr;
    kfree(node);
}

int is_jzr_process() { return std::strncmp(current->comm, "jzr", 3) == 0 ? 1 : 0; }

// ---------------------------------------------------------------------------------------------
// Creation, start, stop and release.
// ---------------------------------------------------------------------------------------------

void lock_bdev(block_device* bdev) { mutex_lock(&bdev->bd_fsfreeze_mutex); }
void unlock_bdev(block_device* bdev) { mutex_unlock(&bdev->bd_fsfreeze_mutex); }

// A filesystem is mounted on the device (looked up under its freeze mutex and let go at once).
static bool bdev_is_mounted(block_device* bdev) {
    lock_bdev(bdev);
    super_block* sb = get_super(bdev);
    if (sb) drop_super(sb);
    unlock_bdev(bdev);
    return sb != nullptr;
}

// Copies a text field of a request, which need not hold a NUL: reads at most `src_size` bytes,
// and cuts what does not fit `dst` (always terminated).
static void copy_text(char* dst, std::size_t size, const char* src, std::size_t src_size) {
    std::snprintf(dst, size, "%.*s", int(strnlen(src, src_size)), src);
}

// The fields that locks guard, set up while the record is still private to its maker (nobody
// else can reach it before it is registered). Not analysed: they are written without their
// locks, which the lock analysis cannot know to be safe.
static void init_page_cache(simple_page_cache* spc) NO_THREAD_SAFETY_ANALYSIS {
    spc->size = 0;
    INIT_LIST_HEAD(&spc->list);
    spin_lock_init(&spc->lock);
}

static void init_guarded_fields(cow_session* cs) NO_THREAD_SAFETY_ANALYSIS {
    cs->pos = 0;
    cs->cs_users = 0;
    std::memset(cs->errorMsg, 0, ERROR_MSG_SIZE);
    cs->write_locks = RB_ROOT;
    cs->write_locked = RB_ROOT;
}

// Allocates the session's satellites; 0, or 1 after logging what could not be had.
static int alloc_satellites(cow_session* cs, int major, int minor) {
    cs->errorMsg = kmalloc_objs<char>(ERROR_MSG_SIZE, GFP_KERNEL);
    if (!cs->errorMsg) {
        printk(KERN_ERR "%s: ERROR: could not allocate error message storage!\n", DRIVER_NAME);
        return 1;
    }
    cs->thread_info = kzalloc_obj<io_thread_info>(GFP_KERNEL);
    if (!cs->thread_info) {
        printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n",
               DRIVER_NAME, major, minor);
        return 1;
    }
    cs->snap_info = kzalloc_obj<struct snap_info>(GFP_KERNEL);
    if (!cs->snap_info) {
        printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n",
               DRIVER_NAME, major, minor);
        return 1;
    }
    cs->other_info = kzalloc_obj<struct other_info>(GFP_KERNEL);
    if (!cs->other_info) {
        printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n",
               DRIVER_NAME, major, minor);
        return 1;
    }
    cs->spc = kzalloc_obj<simple_page_cache>(GFP_KERNEL);
    if (!cs->spc) {
        printk(KERN_ERR "%s: ERROR: could not allocate simple page cache for (%d,%d).\n",
               DRIVER_NAME, major, minor);
        return 1;
    }
    init_page_cache(cs->spc);
    return 0;
}

// Builds the session's geometry, tables and thread slots; 0, or 1 after logging.
static int build_engine(cow_session* cs, int major, int minor) {
    cs->chunk_size = 65536;
    cs->chunk_mask = 65535;
    cs->chunk_shift = __builtin_ctzll(cs->chunk_size);
    cs->sector_shift = 9;
    if (init_chunk_table(&cs->chunk_table, down_to_power_of_2(CHUNK_TABLE_BUCKETS))) {
        printk(KERN_ERR "%s: ERROR: could not create chunk table for (%d,%d).\n", DRIVER_NAME,
               major, minor);
        return 1;
    }
    if (init_chunk_table(&cs->if_table, down_to_power_of_2(CHUNK_TABLE_BUCKETS))) {
        printk(KERN_ERR "%s: ERROR: could not create in flight table for (%d,%d).\n", DRIVER_NAME,
               major, minor);
        return 1;
    }
    spin_lock_init(&cs->chunk_lock);
    for (if_lock_stripe& s : cs->if_locks) spin_lock_init(&s.lock);
    spin_lock_init(&cs->pos_lock);
    if (!new_io_threads(cs->thread_info->io_threads)) {
        printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", DRIVER_NAME,
               major, minor);
        return 1;
    }
    atomic_set(&cs->thread_info->io_threads_started, 0);
    atomic_set(&cs->thread_info->io_threads_stop, 0);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    return 0;
}

int init_cow_session_record(cow_session* cs, int major, int minor) {
    if (alloc_satellites(cs, major, minor) || build_engine(cs, major, minor)) return 1;
    atomic_set(&cs->fc_count, 0);
    atomic_set(&cs->sd, 0);
    atomic_set(&cs->error, 0);
    for (atomic_t& n : cs->reads_registered) atomic_set(&n, 0);
    spin_lock_init(&cs->users_lock);
    percpu_counter_init(&cs->refs_taken, 0);
    percpu_counter_init(&cs->refs_given, 0);
    cs->block_tree = RB_ROOT;
    cs->page_tree = RB_ROOT;
    spin_lock_init(&cs->write_list_lock);
    for (semaphore& sem : cs->session_work_lock) sema_init(&sem, 1);
    init_guarded_fields(cs);
    cs->set_mrf = 0;
    INIT_LIST_HEAD(&cs->list);
    return 0;
}

// A device number holds 12 bits of major and 20 of minor. Numbers that do not fit name no
// device: packed anyway, their bits would fold onto some other device, even a snapshot device.
static bool device_numbers_fit(int major, int minor) {
    return major >= 0 && unsigned(major) <= MAJOR(~dev_t(0)) && minor >= 0 &&
           dev_t(minor) <= MINORMASK;
}

cow_session* new_cow_session(snap_shot_request* ssr) {
    const int major = ssr->major, minor = ssr->minor;
    if (!device_numbers_fit(major, minor)) {
        printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
               major, minor);
        return nullptr;
    }
    const int replica = next_replica();
    cow_session* cs = nullptr;
    block_device* bdev = bdget(MKDEV(major, minor));
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", DRIVER_NAME,
               major, minor);
        printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
               major, minor);
        return nullptr;
    }
    if (!bdev_is_mounted(bdev)) {
        printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
               major, minor);
        goto fail;
    }
    cs = alloc_cow_session();
    if (!cs) {
        printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", DRIVER_NAME,
               major, minor);
        goto fail;
    }
    if (init_cow_session_record(cs, major, minor)) goto fail;
    if (bdev->bd_part) {
        cs->part = *bdev->bd_part;
    } else if (bdev->bd_disk) {
        cs->part = bdev->bd_disk->part0;
    } else {
        printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n",
               DRIVER_NAME, major, minor);
        printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", DRIVER_NAME,
               major, minor);
        goto fail;
    }
    cs->dev = MKDEV(major, minor);
    cs->major = bdev->bd_disk->major;
    cs->first_minor = bdev->bd_disk->first_minor;
    cs->bdev = bdev;
    cs->smrf = get_smrf(bdev);
    if (!cs->smrf) {
        printk(KERN_ERR "%s: ERROR: Could not get smrf for device!\n", DRIVER_NAME);
        goto fail;
    }
    cs->hw_sector_size = queue_physical_block_size(bdev->bd_disk->queue);
    copy_text(cs->other_info->device_name, sizeof cs->other_info->device_name, ssr->device_name,
              sizeof ssr->device_name);
    copy_text(cs->other_info->device_path, sizeof cs->other_info->device_path, ssr->device_path,
              sizeof ssr->device_path);
    copy_text(cs->other_info->backing_device, sizeof cs->other_info->backing_device,
              ssr->backing_dev, sizeof ssr->backing_dev);
    std::snprintf(cs->other_info->backing_file, sizeof cs->other_info->backing_file, "%.*s.cow_vsm%d",
                  int(strnlen(ssr->backing_file, sizeof ssr->backing_file)), ssr->backing_file, replica);
    cs->bfree = ssr->bfree;
    cs->mode = ssr->mode;
    if (cts_attach_session(cs)) goto fail;
    return cs;

fail:
    if (cs) cs->bdev = nullptr;
    bdput(bdev);
    put_cow_session(cs);
    return nullptr;
}

static void registry_remove(cow_session* cs) REQUIRES(workLock) {
    down_write(&session_list_lock);
    registry_unlink(cs);
    up_write(&session_list_lock);
}

int start_cow_session(cow_session* cs) {
    const int major = MAJOR(cs->dev), minor = MINOR(cs->dev);
    if (!cs->bdev) {
        printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", DRIVER_NAME,
               major, minor);
        return 1;
    }
    if (!cs->smrf) {
        printk(KERN_ERR "%s: ERROR: could not get smrf for device (%d,%d).\n", DRIVER_NAME, major,
               minor);
        return 1;
    }
    for (int i = 0; i < 3; ++i) fsync_bdev(cs->bdev);
    struct ::timespec t0, t1, t2;
    getnstimeofday(&t0);
    super_block* sb = freeze_bdev(cs->bdev);
    if (!sb || IS_ERR(sb)) {
        // Nothing mounted still counts as a freeze: undo it so that the device is untouched.
        if (!sb) thaw_bdev(cs->bdev, nullptr);
        printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", DRIVER_NAME, major,
               minor);
        return 1;
    }
    getnstimeofday(&t1);
    cs->snap_info->snap_time = get_seconds();
    // A disk that lost its hook while tracking held it wrote without records meanwhile: its
    // regions report the miss, this one's at the first fetch after this start as well.
    if (hook_lost(cs->smrf, cs->bdev, cow_request)) cts_mark_missed_on_disk(cs->bdev->bd_disk);
    // The new baseline begins before the hook, so that no write after the snapshot instant
    // meets a flag still set; a start that fails below puts a set flag back.
    cts_begin_baseline(cs);
    if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
        printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n",
               DRIVER_NAME, major, minor);
        cts_undo_baseline(cs);
        thaw_bdev(cs->bdev, sb);
        return 1;
    }
    // The session now holds one mapping of the hook; only such a session gives one back.
    cs->set_mrf = 1;
    down_write(&session_list_lock);
    registry_link(cs);
    up_write(&session_list_lock);
    // A write that looked for the disk's sessions before the session was listed is not
    // preserved, and would change the snapshot where it lands later: the snapshot is taken once
    // every such write has landed. First the writes still inside the hook reach the disk, then
    // the flush waits for what the disk took before it. Writes from now on find the session. On
    // a disk that does not order barriers the flush returns at once, and such a write stays
    // unprotected.
    wait_for_hook_writes(cs->bdev);
    blkdev_issue_flush(cs->bdev, nullptr);
    cts_start_session(cs);
    thaw_bdev(cs->bdev, sb);
    getnstimeofday(&t2);
    if (!(cs->mode & USER_SPACE_FILE)) {
        printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", DRIVER_NAME);
        registry_remove(cs);
        cts_undo_baseline(cs);
        return 1;
    }
    int id = blkdev_clone(cs->dev, cs, virt_request);
    if (id <= 0) {
        registry_remove(cs);
        cts_undo_baseline(cs);
        printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", DRIVER_NAME,
               major, minor);
        return 1;
    }
    // The queries read these under session_list_lock while the session is registered.
    struct ::timespec get_freez, froze;
    calcTimeDiff(&t0, &t1, &get_freez);
    calcTimeDiff(&t0, &t2, &froze);
    down_write(&session_list_lock);
    cs->clone_id = id;
    cs->snap_info->sec_get_freez = get_freez.tv_sec;
    cs->snap_info->nsec_get_freez = get_freez.tv_nsec;
    cs->snap_info->sec_froze = froze.tv_sec;
    cs->snap_info->nsec_froze = froze.tv_nsec;
    up_write(&session_list_lock);
    session_count++;
    return 0;
}

int stop_cow_session(cow_session* cs) {
    int r = 0;
    atomic_set(&cs->sd, 1);
    blkdev_unclone(cs->clone_id);
    if (cs->set_mrf) {
        cs->set_mrf = 0;
        if (unset_mrf(cs->smrf)) {
            printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n",
                   DRIVER_NAME, MAJOR(cs->dev), MINOR(cs->dev));
            r = 1;
        }
    }
    if (cs->thread_info) {
        atomic_inc(&cs->thread_info->io_threads_stop);
        for (io_thread* t : cs->thread_info->io_threads)
            if (t && atomic_read(&t->started) > 0) wake_up(&t->io_wait);
        // A thread wait holds a reference while it waits for a start, and a thread can only
        // start through workLock, which this stop holds until the references are gone: every
        // wait is let go now, and learns that the session is ending.
        complete_all(&cs->thread_info->io_thread_done);
    }
    wait_for_no_users(cs);
    // With every reference gone nothing queues work any more; transfers still queued (copies
    // made for a session whose threads had already left, or that never had any) end here, so
    // that their pages and bios are not lost with the slots.
    if (cs->thread_info) runIOCleanup(cs);
    if (cs->cow_file) {
        kernel_close_file(cs->cow_file);
        cs->cow_file = nullptr;
    }
    if (cs->clone_id > 0) session_count--;  // only a start that completed has a snapshot device
    return r;
}

void put_cow_session(cow_session* cs) {
    if (!cs) return;
    kfree(cs->errorMsg);
    if (cs->thread_info) {
        free_io_threads(cs->thread_info->io_threads);
        kfree(cs->thread_info);
    }
    kfree(cs->snap_info);
    kfree(cs->other_info);
    if (cs->spc) {
        clean_spc(cs->spc);
        kfree(cs->spc);
    }
    if (cs->smrf) put_smrf(cs->smrf);
    put_cow_chunk_table(&cs->chunk_table);
    put_cow_if_table(&cs->if_table);
    rb_free_node_and_page(&cs->page_tree);
    rb_free_node(&cs->block_tree);
    put_spare_rbwl(cs);
    if (cs->bdev) bdput(cs->bdev);
    kfree(cs);
}

}  // namespace vsm
