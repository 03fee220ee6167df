// Replica block devices: the table of replicas, the block major registered while one exists,
// the gendisk and queue of each replica, opens and releases with their per-opener accounting,
// and the shutdown that deletes a disk once only agent processes hold it.

#include "backupdriver/clone.h"

#include <cstdio>
#include <cstring>

#include "backupdriver/session.h"

namespace vsm {

blkdev_replica* replicas[MAX_REPLICAS];
atomic_t clone_count;
// Valid before any code of the module runs: opens may arrive before the first replica.
rw_semaphore rw_mutex = {__SPIN_LOCK_UNLOCKED, 0, LIST_HEAD_INIT(rw_mutex.wait_list)};
device_users* device_users_head;
atomic_t device_users_count;
DEFINE_SPINLOCK(device_users_lock);
block_device_operations clone_bd_op = {
    clone_open_blkdev, clone_close_blkdev, nullptr, clone_ioctl, THIS_MODULE,
};

// Every bio of a replica carries at most one page in one segment.
inline constexpr unsigned REPLICA_MAX_SECTORS = PAGE_SIZE >> SECTOR_SHIFT;
inline constexpr unsigned REPLICA_MAX_SEGMENT_SIZE = PAGE_SIZE;

// The table and a record's disk are read without rw_mutex (the I/O path, shutdown, open's
// check before open_mutex): slots and disk pointers are published and read atomically.
static blkdev_replica* slot_get(int i) { return __atomic_load_n(&replicas[i], __ATOMIC_ACQUIRE); }
static void slot_set(int i, blkdev_replica* r) { __atomic_store_n(&replicas[i], r, __ATOMIC_RELEASE); }
static gendisk* replica_disk(blkdev_replica* r) { return __atomic_load_n(&r->disk, __ATOMIC_ACQUIRE); }
static void set_replica_disk(blkdev_replica* r, gendisk* d) {
    __atomic_store_n(&r->disk, d, __ATOMIC_RELEASE);
}

// ---- the table ----

int next_replica() {
    for (int i = 1; i < MAX_REPLICAS; ++i)
        if (!slot_get(i)) return i;
    return MAX_REPLICAS;
}

blkdev_replica* get_blkdev_replica(int i) {
    if (i < 1 || i >= MAX_REPLICAS) return nullptr;
    return slot_get(i);
}

int clone_init() {
    for (int i = 0; i < MAX_REPLICAS; ++i) slot_set(i, nullptr);
    return register_blkdev(CLONE_MAJOR, CLONE_NAME) < 0 ? 1 : 0;
}

void clone_exit() {
    if (atomic_read(&clone_count) == 0) unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
}

// ---- creation ----

// The queue's own lock when it has none, and the link back to the record.
static void init_replica_queue(blkdev_replica* r) {
    request_queue* q = r->q;
    if (!q->queue_lock) {
        spin_lock_init(&q->__queue_lock);
        q->queue_lock = &q->__queue_lock;
    }
    q->queuedata = r;
    q->unplug_fn = clone_unplug;
}

// Caller holds rw_mutex for writing. The record with its disk and queue, not yet visible.
int new_replica(dev_t dev, request_queue* /*queue*/, cow_session* cs) {
    int i = next_replica();
    if (i >= MAX_REPLICAS) return -ENOMEM;
    auto* r = kzalloc_obj<blkdev_replica>(GFP_KERNEL);
    if (!r) return -ENOMEM;
    r->bdev = bdget(dev);
    if (!r->bdev) goto err_record;
    r->disk = alloc_disk(1);
    if (!r->disk) goto err_bdev;
    r->q = blk_alloc_queue(GFP_KERNEL);
    if (!r->q) goto err_disk;
    init_replica_queue(r);
    r->cs = cs;
    r->dev = dev;
    r->nr_sects = cs->part.nr_sects;
    r->disk->private_data = r;
    mutex_init(&r->open_mutex);
    atomic_set(&r->users, 0);
    atomic_set(&r->users_jzr, 0);
    atomic_set(&r->sd, 0);
    atomic_inc(&clone_count);
    slot_set(i, r);
    return i;

err_disk:
    put_disk(r->disk);
err_bdev:
    bdput(r->bdev);
err_record:
    kfree(r);
    return -ENOMEM;
}

static void configure_replica_queue(request_queue* q, make_request_fn* mrf) {
    blk_queue_make_request(q, mrf);
    blk_set_default_limits(&q->limits);
    q->limits.max_hw_sectors = REPLICA_MAX_SECTORS;
    q->limits.max_sectors = REPLICA_MAX_SECTORS;
    q->limits.max_segment_size = REPLICA_MAX_SEGMENT_SIZE;
    q->limits.max_segments = 1;
}

// Configures replica i and adds its disk "vsm<i>".
static void publish_replica(blkdev_replica* r, int i, make_request_fn* mrf) {
    configure_replica_queue(r->q, mrf);
    gendisk* disk = r->disk;
    disk->major = CLONE_MAJOR;
    disk->first_minor = i;
    disk->minors = 1;
    disk->fops = &clone_bd_op;
    disk->queue = r->q;
    set_capacity(disk, r->nr_sects);
    std::snprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", DRIVER_NAME, i);
    add_disk(disk);
}

// The replica of the open device `bdev`; caller holds rw_mutex for writing.
static int clone_open_device(block_device* bdev, dev_t dev, cow_session* cs, make_request_fn* mrf)
    REQUIRES(rw_mutex) {
    gendisk* disk = bdev->bd_disk;
    if (!disk) {
        printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", DRIVER_NAME,
               int(MAJOR(dev)), int(MINOR(dev)));
        return -1;
    }
    if (!disk->queue) {
        printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", DRIVER_NAME,
               int(MAJOR(dev)), int(MINOR(dev)));
        return -1;
    }
    int i = new_replica(dev, disk->queue, cs);
    if (i < 1) {
        printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n",
               DRIVER_NAME, int(MAJOR(dev)), int(MINOR(dev)));
        return i;
    }
    publish_replica(slot_get(i), i, mrf);
    return i;
}

// Caller holds rw_mutex for writing and the major is registered.
static int clone_device(dev_t dev, cow_session* cs, make_request_fn* mrf) REQUIRES(rw_mutex) {
    block_device* bdev = bdget(dev);
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", DRIVER_NAME,
               int(MAJOR(dev)), int(MINOR(dev)));
        return -1;
    }
    int i = clone_open_device(bdev, dev, cs, mrf);
    bdput(bdev);
    return i;
}

int blkdev_clone(dev_t dev, cow_session* cs, make_request_fn* mrf) {
    down_write(&rw_mutex);
    int i;
    if (atomic_read(&clone_count) == 0 && clone_init()) {
        printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", DRIVER_NAME);
        i = -1;
    } else {
        i = clone_device(dev, cs, mrf);
        // A failure with no replica left gives the major back, so that the next creation can
        // register it again.
        if (i < 1) clone_exit();
    }
    up_write(&rw_mutex);
    return i;
}

// ---- destruction ----

// Caller holds rw_mutex for writing. The slot is cleared before the record is freed, so that
// the lock-free lookup of the I/O path never finds a freed record.
void destroy_replica(int i) {
    blkdev_replica* r = get_blkdev_replica(i);
    if (!r) return;
    gendisk* disk = replica_disk(r);
    if (disk) del_gendisk(disk);
    blk_cleanup_queue(r->q);
    if (disk) {
        put_disk(disk);
        set_replica_disk(r, nullptr);
    }
    bdput(r->bdev);
    r->bdev = nullptr;
    slot_set(i, nullptr);
    kfree(r);
    atomic_dec(&clone_count);
    clone_exit();
}

int blkdev_unclone(int i) {
    down_write(&rw_mutex);
    destroy_replica(i);
    up_write(&rw_mutex);
    return 0;
}

// Takes open_mutex, so no open comes in between the test of the openers and the deletion.
int blkdev_shutdown(int i) {
    blkdev_replica* r = get_blkdev_replica(i);
    if (!r) return 0;
    mutex_lock(&r->open_mutex);
    int sd = atomic_inc_return(&r->sd);
    int users = atomic_read(&r->users);
    int users_jzr = atomic_read(&r->users_jzr);
    if (users > 0) {
        printk(KERN_INFO "%s: INFO: Shutdown request %d on vsm%d with %d users and %d jzr users.\n",
               DRIVER_NAME, sd, i, users, users_jzr);
        mutex_unlock(&r->open_mutex);
        kprint_device_users(r->dev);
        return -EBUSY;
    }
    if (r->bdev) sync_blockdev(r->bdev);
    gendisk* disk = replica_disk(r);
    if (disk) {
        del_gendisk(disk);
        put_disk(disk);
        set_replica_disk(r, nullptr);
    }
    mutex_unlock(&r->open_mutex);
    return 0;
}

// ---- block device operations ----

// 0 while the record still shows `disk`; otherwise the refusal, logged.
static int check_replica_disk(blkdev_replica* r, gendisk* disk) {
    if (replica_disk(r) != disk) {
        printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", DRIVER_NAME);
        return -ERESTARTSYS;
    }
    if (disk->private_data != r) {
        printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", DRIVER_NAME);
        return -1;
    }
    return 0;
}

// Caller holds rw_mutex for reading, so the record cannot be destroyed under the open.
static int open_replica(block_device* bdev) REQUIRES_SHARED(rw_mutex) {
    dev_t d = bdev->bd_dev;
    blkdev_replica* r = MAJOR(d) == CLONE_MAJOR ? get_blkdev_replica(int(MINOR(d))) : nullptr;
    if (!r) {
        printk(KERN_INFO "%s: INFO: Open without clone!\n", DRIVER_NAME);
        return -ENODEV;
    }
    int err = check_replica_disk(r, bdev->bd_disk);
    if (err) return err;
    err = mutex_lock_interruptible(&r->open_mutex);
    if (err) return err;
    // A shutdown may have deleted the disk between the check and the lock.
    err = check_replica_disk(r, bdev->bd_disk);
    if (!err) {
        inc_device_users(r->dev);
        atomic_inc(is_jzr_process() ? &r->users_jzr : &r->users);
    }
    mutex_unlock(&r->open_mutex);
    return err;
}

// rw_mutex is held across the whole open (before open_mutex): a replica destroyed while an open
// was still using its record would otherwise be used after it was freed.
int clone_open_blkdev(block_device* bdev, fmode_t /*mode*/) {
    down_read(&rw_mutex);
    int err = open_replica(bdev);
    up_read(&rw_mutex);
    return err;
}

// rw_mutex (read) keeps the record alive while a release counts itself out of it.
int clone_close_blkdev(gendisk* disk, fmode_t /*mode*/) {
    if (!disk) {
        printk(KERN_ERR "%s: ERROR: close without disk!\n", DRIVER_NAME);
        return -1;
    }
    down_read(&rw_mutex);
    blkdev_replica* r = get_blkdev_replica(disk->first_minor);
    int ret = 0;
    if (!r) {
        printk(KERN_ERR "%s: ERROR: Close without clone!\n", DRIVER_NAME);
        ret = -1;
    } else {
        dec_device_users(r->dev);
        atomic_dec(is_jzr_process() ? &r->users_jzr : &r->users);
    }
    up_read(&rw_mutex);
    return ret;
}

int clone_ioctl(block_device* /*bdev*/, fmode_t /*mode*/, unsigned /*cmd*/, unsigned long /*arg*/) {
    return 0;
}

// Passes the unplug on to the snapshotted device when it is request-based.
void clone_unplug(request_queue* q) {
    auto* r = static_cast<blkdev_replica*>(q->queuedata);
    if (!r || !r->bdev || !r->bdev->bd_disk) return;
    request_queue* dq = r->bdev->bd_disk->queue;
    if (dq && dq->queue_lock && dq->request_based) generic_unplug_device(dq);
}

// ---- openers ----

// Openers are counted per process (the thread group), so that a handle opened by one thread
// and released by another of the same process finds its node.

// Caller holds device_users_lock.
static device_users* find_device_user(dev_t dev, pid_t pid) REQUIRES(device_users_lock) {
    for (device_users* u = device_users_head; u; u = u->next)
        if (u->dev == dev && u->pid == pid) return u;
    return nullptr;
}

void inc_device_users(dev_t dev) {
    printk(KERN_INFO "%s: INFO: inc_device_user: %d,%d,%s\n", DRIVER_NAME, int(MINOR(dev)),
           current->tgid, current->comm);
    auto* node = kzalloc_obj<device_users>(GFP_KERNEL);
    if (!node) {
        printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n",
               DRIVER_NAME, int(MINOR(dev)), current->tgid, current->comm);
        return;
    }
    node->dev = dev;
    node->pid = current->tgid;
    std::strncpy(node->comm, current->comm, TASK_COMM_LEN);
    node->count = 1;
    atomic_inc(&device_users_count);
    {
        spin_irqsave_guard g(&device_users_lock);
        device_users* found = find_device_user(dev, node->pid);
        if (found) {
            found->count++;
        } else {
            node->next = device_users_head;
            device_users_head = node;
            node = nullptr;
        }
    }
    kfree(node);
}

void dec_device_users(dev_t dev) {
    printk(KERN_INFO "%s: INFO: dec_device_user: %d,%d,%s\n", DRIVER_NAME, int(MINOR(dev)),
           current->tgid, current->comm);
    atomic_dec(&device_users_count);
    device_users* gone = nullptr;
    {
        spin_irqsave_guard g(&device_users_lock);
        for (device_users** link = &device_users_head; *link; link = &(*link)->next) {
            device_users* u = *link;
            if (u->dev != dev || u->pid != current->tgid) continue;
            if (--u->count == 0) {
                *link = u->next;
                gone = u;
            }
            break;
        }
    }
    kfree(gone);
}

void free_device_users() {
    device_users* left;
    {
        spin_irqsave_guard g(&device_users_lock);
        left = device_users_head;
        device_users_head = nullptr;
        atomic_set(&device_users_count, 0);
    }
    while (left) {
        device_users* next = left->next;
        kfree(left);
        left = next;
    }
}

void kprint_device_users(dev_t /*dev*/) {
    int n = atomic_read(&device_users_count);
    if (n <= 0) return;
    auto* copies = kmalloc_objs<device_users>(std::size_t(n), GFP_KERNEL);
    if (!copies) {
        printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n",
               DRIVER_NAME);
        return;
    }
    int copied = 0;
    {
        spin_irqsave_guard g(&device_users_lock);
        for (device_users* u = device_users_head; u && copied < n; u = u->next)
            copies[copied++] = *u;
    }
    for (int k = copied - 1; k >= 0; --k)
        printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", DRIVER_NAME,
               int(MINOR(copies[k].dev)), copies[k].pid, copies[k].comm,
               static_cast<unsigned long long>(copies[k].count));
    kfree(copies);
}

}  // namespace vsm
