// Block-device records: one cached, counted record per device number (bdget/bdput), and the
// opens that bind it to its disk (blkdev_get/blkdev_put). bdev_lock guards the cache and the
// last reference of every record; a record's bd_mutex guards its open state, and a partition's
// bd_mutex is taken before its whole disk's. Every open holds a reference on its record, so a
// record is freed exactly when its last reference, counted or open, goes.
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/printk.h"

namespace host {
namespace {

struct bdev_rec {
    block_device bdev;
    inode ino;  // the device's inode: i_size is the size of the open device
};

struct bdev_cache {
    std::mutex lock;  // bdev_lock: guards map and every bd_count that may reach 0
    std::unordered_map<dev_t, bdev_rec*> map;
};

// Never destroyed: records may be put from threads still running at exit.
bdev_cache& cache() {
    static auto* c = new bdev_cache;
    return *c;
}

bdev_rec* bdev_rec_alloc(dev_t dev, const alloc_site& site) {
    auto* r = static_cast<bdev_rec*>(kzalloc(sizeof(bdev_rec), GFP_KERNEL, site));
    if (!r) return nullptr;
    block_device* bdev = &r->bdev;
    bdev->bd_dev = dev;
    bdev->bd_inode = &r->ino;
    bdev->bd_block_size = SECTOR_SIZE;
    mutex_init(&bdev->bd_mutex);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    atomic_set(&bdev->bd_count, 1);
    r->ino.i_rdev = dev;
    r->ino.i_mode = S_IFBLK;
    r->ino.i_bdev = bdev;
    return r;
}

// The size of an open device, and the largest block size up to a page that divides it.
void bd_set_size(block_device* bdev, loff_t size) {
    bdev->bd_inode->i_size = size;
    unsigned bsize = SECTOR_SIZE;
    if (bdev->bd_disk && bdev->bd_disk->queue)
        bsize = queue_logical_block_size(bdev->bd_disk->queue);
    while (bsize < PAGE_SIZE && !(size & static_cast<loff_t>(bsize))) bsize <<= 1;
    bdev->bd_block_size = bsize;
}

int __blkdev_get(block_device* bdev, fmode_t mode, bool for_part);
int __blkdev_put(block_device* bdev, fmode_t mode, bool for_part);

// First open of a whole disk; bd_mutex held.
int bind_whole(block_device* bdev, gendisk* disk, fmode_t mode) {
    bdev->bd_disk = disk;
    bdev->bd_contains = bdev;
    bdev->bd_part = &disk->part0;
    if (disk->fops && disk->fops->open) {
        int err = disk->fops->open(bdev, mode);
        if (err) {
            bdev->bd_disk = nullptr;
            bdev->bd_contains = nullptr;
            bdev->bd_part = nullptr;
            return err;
        }
    }
    bd_set_size(bdev, static_cast<loff_t>(get_capacity(disk)) << SECTOR_SHIFT);
    return 0;
}

// First open of a partition: opens the whole disk on its behalf; bd_mutex held.
int bind_part(block_device* bdev, gendisk* disk, int partno, fmode_t mode) {
    block_device* whole = bdget(MKDEV(static_cast<unsigned>(disk->major),
                                      static_cast<unsigned>(disk->first_minor)));
    if (!whole) return -ENOMEM;
    int err = __blkdev_get(whole, mode, true);
    bdput(whole);  // the open holds the record now
    if (err) return err;
    hd_struct* part = gendisk_part(disk, partno);
    if (!part || !part->nr_sects) {
        __blkdev_put(whole, mode, true);
        return -ENXIO;
    }
    bdev->bd_disk = disk;
    bdev->bd_contains = whole;
    bdev->bd_part = part;
    bd_set_size(bdev, static_cast<loff_t>(part->nr_sects) << SECTOR_SHIFT);
    return 0;
}

// A later open: a whole disk's driver sees every open; bd_mutex held.
int reopen(block_device* bdev, fmode_t mode) {
    if (bdev->bd_contains != bdev) return 0;
    const block_device_operations* fops = bdev->bd_disk->fops;
    return fops && fops->open ? fops->open(bdev, mode) : 0;
}

int __blkdev_get(block_device* bdev, fmode_t mode, bool for_part) {
    int partno = 0;
    gendisk* disk = gendisk_get_open(bdev->bd_dev, &partno);
    if (!disk) return -ENXIO;
    mutex_lock(&bdev->bd_mutex);
    int err;
    if (!bdev->bd_openers) {
        err = partno ? bind_part(bdev, disk, partno, mode) : bind_whole(bdev, disk, mode);
        if (err) gendisk_put_open(disk);  // else the open keeps the disk and its owner
    } else {
        gendisk_put_open(disk);  // the first open holds them already
        err = reopen(bdev, mode);
    }
    if (!err) {
        bdev->bd_openers++;
        if (for_part) bdev->bd_part_count++;
        atomic_inc(&bdev->bd_count);
    }
    mutex_unlock(&bdev->bd_mutex);
    return err;
}

// The last close unbinds the record and drops the disk, its owner and, for a partition, the
// open of the whole disk.
int __blkdev_put(block_device* bdev, fmode_t mode, bool for_part) {
    mutex_lock(&bdev->bd_mutex);
    gendisk* disk = bdev->bd_disk;
    if (!disk || bdev->bd_openers <= 0) {
        mutex_unlock(&bdev->bd_mutex);
        printk(KERN_ERR "blkdev_put: device (%u,%u) is not open\n", MAJOR(bdev->bd_dev),
               MINOR(bdev->bd_dev));
        return -EINVAL;
    }
    if (for_part) bdev->bd_part_count--;
    bdev->bd_openers--;
    int ret = 0;
    if (bdev->bd_contains == bdev && disk->fops && disk->fops->release)
        ret = disk->fops->release(disk, mode);
    block_device* victim = nullptr;
    if (!bdev->bd_openers) {
        if (bdev->bd_contains != bdev) victim = bdev->bd_contains;
        bdev->bd_part = nullptr;
        bdev->bd_disk = nullptr;
        bdev->bd_contains = nullptr;
        gendisk_put_open(disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    if (victim) __blkdev_put(victim, mode, true);
    bdput(bdev);
    return ret;
}

}  // namespace

block_device* bdget(dev_t dev, alloc_site site) {
    bdev_cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.map.find(dev);
        if (it != c.map.end()) {
            atomic_inc(&it->second->bdev.bd_count);
            return &it->second->bdev;
        }
    }
    bdev_rec* fresh = bdev_rec_alloc(dev, site);  // may sleep: outside the lock
    if (!fresh) return nullptr;
    std::lock_guard<std::mutex> g(c.lock);
    auto [it, inserted] = c.map.emplace(dev, fresh);
    if (!inserted) {
        kfree(fresh);
        atomic_inc(&it->second->bdev.bd_count);
    }
    return &it->second->bdev;
}

void bdput(block_device* bdev) {
    if (!bdev) return;
    bdev_cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    if (!atomic_dec_and_test(&bdev->bd_count)) return;
    c.map.erase(bdev->bd_dev);
    kfree(container_of(bdev, bdev_rec, bdev));
}

block_device* bdgrab(block_device* bdev) {
    atomic_inc(&bdev->bd_count);
    return bdev;
}

int blkdev_get(block_device* bdev, fmode_t mode) { return __blkdev_get(bdev, mode, false); }

int blkdev_put(block_device* bdev, fmode_t mode) { return __blkdev_put(bdev, mode, false); }

block_device* open_by_devnum(dev_t dev, fmode_t mode) {
    block_device* bdev = bdget(dev);
    if (!bdev) return ERR_PTR<block_device>(-ENOMEM);
    int err = blkdev_get(bdev, mode);
    if (!err) return bdev;
    bdput(bdev);
    return ERR_PTR<block_device>(err);
}

}  // namespace host
