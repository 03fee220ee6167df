// Block majors, gendisks and their partitions: the dev_t -> disk registry, the disks' device
// nodes, and the partition scan when a disk is added or rescanned. registry_lock guards the majors
// and the disk map and is never held across a call out of this file except try_module_get;
// a disk's parts_lock guards its part[] table. A disk lives until its last reference is put.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/disks/parttable.h"
#include "host/module.h"
#include "host/printk.h"

namespace host {
namespace {

// Keeps each gendisk inside a reference-counted record and publishes it in a map keyed by first
// device number, where opens find it. alloc_disk makes the record with one reference; the caller
// fills in numbers, queue and capacity, and add_disk then publishes it, makes its node and scans
// for partitions. gendisk_get_open turns a device number into a disk with an extra reference,
// which gendisk_put_open gives back. del_gendisk takes the disk out of the map and removes the
// nodes, while the memory waits for the last put_disk. A scan takes bd_mutex before parts_lock.
struct disk_rec {
    gendisk disk;
    atomic_t ref;              // alloc_disk's, plus one per open block-device record
    std::mutex parts_lock;     // guards disk.part[]
    bool added;                // under registry_lock
    request_queue* queue_ref;  // the queue held since add_disk, put when the disk is freed
};

// Valid only for a gendisk that came from alloc_disk: the record is found by pointer arithmetic
// from the embedded member.
disk_rec* rec_of(gendisk* disk) { return container_of(disk, disk_rec, disk); }

struct registry {
    std::mutex lock;                     // registry_lock: guards both maps and disk_rec::added
    std::map<unsigned, std::string> majors;
    std::map<dev_t, disk_rec*> disks;    // by the disk's first device number
};

// Never destroyed: disks may be put from threads still running at exit.
registry& reg() {
    static auto* r = new registry;
    return *r;
}

inline constexpr unsigned MAX_BLKDEV_MAJOR = 4095;
// The search for a free major runs from here down to 1, so 0 is never handed out.
inline constexpr unsigned DYNAMIC_MAJOR_TOP = 254;

dev_t disk_devt(const gendisk* disk) {
    return MKDEV(static_cast<unsigned>(disk->major), static_cast<unsigned>(disk->first_minor));
}

// The registered disk whose minors include dev; registry_lock held.
disk_rec* lookup_locked(dev_t dev, int* partno) {
    auto& disks = reg().disks;
    // upper_bound gives the first disk that starts behind dev, so the entry before it is the only
    // one that can contain dev.
    auto it = disks.upper_bound(dev);
    if (it == disks.begin()) return nullptr;
    --it;
    disk_rec* dr = it->second;
    // With first minor 16 and 16 minors, minor 19 gives partition 3, while minor 32 gives 16 and
    // is refused. The difference cannot wrap, since within one major the key is at most dev.
    if (MAJOR(it->first) != MAJOR(dev) || MINOR(dev) - MINOR(it->first) >=
                                              static_cast<unsigned>(dr->disk.minors))
        return nullptr;
    if (partno) *partno = static_cast<int>(MINOR(dev) - MINOR(it->first));
    return dr;
}

void node_path(const gendisk* disk, int partno, char* buf, std::size_t size) {
    char name[DISK_NAME_LEN + 16];
    disk_part_name(disk, partno, name, sizeof(name));
    std::snprintf(buf, size, "/dev/%s", name);
}

void make_node(gendisk* disk, int partno) {
    char path[DISK_NAME_LEN + 32];
    node_path(disk, partno, path, sizeof(path));
    // The inverse of lookup_locked, which gets the partition number back by subtracting the disk's
    // first minor.
    dev_t dev = disk_devt(disk) + static_cast<dev_t>(partno);
    // A failure is only logged: the disk or partition stays registered without its node.
    int err = vfs_mknod(path, S_IFBLK, dev);
    if (err) printk(KERN_WARNING "add_disk: cannot create %s: %d\n", path, err);
}

void remove_node(gendisk* disk, int partno) {
    char path[DISK_NAME_LEN + 32];
    node_path(disk, partno, path, sizeof(path));
    vfs_unlink_node(path);
}

// Lives on the stack of read_sector, which must not return before the completion has fired.
struct sector_read {
    completion done;
    int error;
};

void sector_end_io(bio* b, int error) {
    auto* rd = static_cast<sector_read*>(b->bi_private);
    // The error is stored before complete, because the waiter may return and drop this record as
    // soon as it wakes.
    rd->error = error;
    complete(&rd->done);
}

// Reads one sector through the device's make_request_fn and waits for it.
int read_sector(block_device* bdev, sector_t sector, unsigned char out[SECTOR_SIZE]) {
    alignas(16) unsigned char buf[PAGE_SIZE] = {};
    // A page record made by hand around the stack buffer, so that the bio can name the buffer
    // without a page allocation.
    page pg{};
    pg.virt = buf;
    sector_read rd{};
    init_completion(&rd.done);
    bio* b = bio_alloc_nofail(1);
    b->bi_bdev = bdev;
    b->bi_sector = sector;
    b->bi_io_vec[0] = bio_vec{&pg, SECTOR_SIZE, 0};
    b->bi_vcnt = 1;
    b->bi_size = SECTOR_SIZE;
    b->bi_private = &rd;
    b->bi_end_io = sector_end_io;
    submit_bio(READ, b);
    wait_for_completion(&rd.done);
    bio_put(b);
    // On an error the caller's buffer is left untouched.
    if (!rd.error) std::memcpy(out, buf, SECTOR_SIZE);
    return rd.error;
}

// Drops the partitions of the table and their nodes; parts_lock held.
void clear_partitions_locked(gendisk* disk, bool nodes) {
    // Slot 0 is skipped: the whole disk is described by part0, not by the table.
    for (int n = 1; n < DISK_MAX_PARTS; ++n) {
        if (!disk->part[n]) continue;
        if (nodes) remove_node(disk, n);
        delete disk->part[n];
        disk->part[n] = nullptr;
    }
}

// One partition of the table, cut to the disk's end; false when it lies behind it.
bool fit_partition(gendisk* disk, const part_found& p, sector_t* count) {
    sector_t cap = get_capacity(disk);
    *count = p.count;
    if (p.start >= cap) {
        printk(KERN_WARNING " %s: p%d ignored, start %llu is behind the end of the disk\n",
               disk->disk_name, p.partno, static_cast<unsigned long long>(p.start));
        return false;
    }
    // The second test catches a sum that wraps around. With a capacity of 1000, start 900 and
    // count 200 end at 1100, so the count is cut to 100.
    if (p.start + *count > cap || p.start + *count < p.start) {
        *count = cap - p.start;
        printk(KERN_WARNING " %s: p%d size %llu limited to end of disk\n", disk->disk_name,
               p.partno, static_cast<unsigned long long>(p.count));
    }
    return true;
}

// Replaces the partitions by those of the scanned table and makes their nodes. A partition
// takes the disk's read-only state.
void install_partitions(gendisk* disk, const part_table& table) {
    std::lock_guard<std::mutex> g(rec_of(disk)->parts_lock);
    // The old partitions go before the label is looked at, so a disk whose table has vanished ends
    // up with none.
    clear_partitions_locked(disk, true);
    if (!table.label) {
        printk(KERN_INFO " %s: unknown partition table\n", disk->disk_name);
        return;
    }
    for (const std::string& w : table.warnings) printk(KERN_WARNING "%s\n", w.c_str());
    printk(KERN_INFO "%s\n", part_table_line(disk->disk_name, table).c_str());
    for (const part_found& p : table.parts) {
        sector_t count;
        // Skips numbers the disk has no minor for (4 minors allow 1 to 3), numbers beyond part[]
        // and duplicates, of which the first wins. fit_partition comes last because it logs and
        // sets count.
        if (p.partno < 1 || p.partno >= disk->minors || p.partno >= DISK_MAX_PARTS ||
            disk->part[p.partno] || !fit_partition(disk, p, &count))
            continue;
        // part0.policy is read under the parts_lock that set_disk_ro holds for its whole pass, so
        // a new partition either gets the new flag here or is reached by that pass.
        disk->part[p.partno] = new hd_struct{p.start, count, p.partno, disk->part0.policy};
        make_node(disk, p.partno);
    }
}

// Reads the table through an open of the whole disk; -EBUSY while a partition is open.
int scan_partitions(gendisk* disk) {
    block_device* bdev = bdget(disk_devt(disk));
    if (!bdev) return -ENOMEM;
    int err = blkdev_get(bdev, FMODE_READ);
    if (err) {
        bdput(bdev);
        return err;
    }
    part_table table;
    auto read = [bdev](std::uint64_t sector, unsigned char* buf) {
        return read_sector(bdev, sector, buf);
    };
    // A failed read leaves the present partitions as they are, since nothing is replaced until the
    // whole table has been scanned.
    err = scan_partition_table(read, get_capacity(disk), disk->minors, &table);
    if (err) {
        printk(KERN_WARNING " %s: unable to read partition table: %d\n", disk->disk_name, err);
    } else {
        // Held over both the open count check and the replacement: install_partitions deletes the
        // hd_structs that open partitions may still point to.
        mutex_lock(&bdev->bd_mutex);
        if (bdev->bd_part_count)
            err = -EBUSY;
        else
            install_partitions(disk, table);
        mutex_unlock(&bdev->bd_mutex);
    }
    blkdev_put(bdev, FMODE_READ);
    bdput(bdev);
    return err;
}

void free_disk(disk_rec* dr) {
    {
        std::lock_guard<std::mutex> g(dr->parts_lock);
        // No nodes to remove here: put_disk has run del_gendisk first if the disk was still added.
        // The inner scope releases parts_lock before the destructor below destroys it.
        clear_partitions_locked(&dr->disk, false);
    }
    if (dr->queue_ref) blk_put_queue(dr->queue_ref);
    // The record was built by placement new in kzalloc memory, so it is destroyed by hand and then
    // given to kfree.
    dr->~disk_rec();
    kfree(dr);
}

}  // namespace

// ---- majors ----

int register_blkdev(unsigned int major, const char* name) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (major == 0) {
        // Answers the major it picked, 253 for instance when 254 is taken, whereas a request for a
        // given major answers 0 on success.
        for (unsigned m = DYNAMIC_MAJOR_TOP; m > 0; --m) {
            if (r.majors.count(m)) continue;
            r.majors[m] = name;
            return static_cast<int>(m);
        }
        printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
        return -EBUSY;
    }
    if (major > MAX_BLKDEV_MAJOR) return -EINVAL;
    if (r.majors.count(major)) {
        printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
        return -EBUSY;
    }
    r.majors[major] = name;
    return 0;
}

void unregister_blkdev(unsigned int major, const char* name) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.majors.find(major);
    // The name must match the registered one, so a caller cannot drop a major that somebody else
    // holds.
    if (it == r.majors.end() || it->second != name) {
        printk(KERN_WARNING "unregister_blkdev: major %u is not registered as %s\n", major, name);
        return;
    }
    r.majors.erase(it);
}

bool blkdev_major_registered(unsigned int major) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    return r.majors.count(major) != 0;
}

// ---- gendisks ----

void disk_part_name(const gendisk* disk, int partno, char* buf, std::size_t size) {
    if (!partno) {
        std::snprintf(buf, size, "%s", disk->disk_name);
        return;
    }
    std::size_t len = std::strlen(disk->disk_name);
    // A "p" keeps the numbers apart when the disk name ends in a digit: "ram1" with partition 2
    // becomes "ram1p2", but "sda" becomes "sda2". The cast is needed because isdigit is undefined
    // for negative values.
    bool digit = len && std::isdigit(static_cast<unsigned char>(disk->disk_name[len - 1]));
    std::snprintf(buf, size, digit ? "%sp%d" : "%s%d", disk->disk_name, partno);
}

// A kernel allocation: counted and refused as kmalloc is (fault_kind::kmalloc).
gendisk* alloc_disk(int minors, alloc_site site) {
    void* mem = kzalloc(sizeof(disk_rec), GFP_KERNEL, site);
    if (!mem) return nullptr;
    // Zeroed memory is not enough, as the record holds a mutex that has to be constructed.
    auto* dr = new (mem) disk_rec{};
    atomic_set(&dr->ref, 1);
    dr->disk.minors = minors;
    return &dr->disk;
}

void add_disk(gendisk* disk) {
    disk_rec* dr = rec_of(disk);
    dev_t dev = disk_devt(disk);
    {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        disk_rec* other = lookup_locked(dev, nullptr);
        if (other || r.disks.count(dev))
            printk(KERN_WARNING "add_disk: %s: device numbers (%u,%u) already in use\n",
                   disk->disk_name, MAJOR(dev), MINOR(dev));
        r.disks[dev] = dr;
        dr->added = true;
    }
    // Taken once even if the disk is added again, and remembered apart from disk->queue so that
    // free_disk puts the very queue that was taken.
    if (disk->queue && !dr->queue_ref) {
        blk_get_queue(disk->queue);
        dr->queue_ref = disk->queue;
    }
    make_node(disk, 0);
    // The registry lock is free again by now, as the scan opens the device. Capacity must be set
    // before add_disk for partitions to be found here, and a failed scan does not undo the adding.
    if (disk->minors > 1 && get_capacity(disk)) scan_partitions(disk);
}

int rescan_partitions(gendisk* disk) {
    {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        if (!rec_of(disk)->added) return -EINVAL;
    }
    // With a single minor no partition could have a device number, so there is nothing to scan.
    if (disk->minors <= 1) return 0;
    return scan_partitions(disk);
}

void del_gendisk(gendisk* disk) {
    disk_rec* dr = rec_of(disk);
    {
        registry& r = reg();
        std::lock_guard<std::mutex> g(r.lock);
        // A second call, or one for a disk never added, does nothing.
        if (!dr->added) return;
        dr->added = false;
        auto it = r.disks.find(disk_devt(disk));
        // Erases the entry only if it is still this disk's, since add_disk can put another disk
        // under the same number.
        if (it != r.disks.end() && it->second == dr) r.disks.erase(it);
    }
    {
        std::lock_guard<std::mutex> g(dr->parts_lock);
        // Only the nodes go. The hd_structs stay until free_disk, because open block devices may
        // still use them.
        for (int n = 1; n < DISK_MAX_PARTS; ++n)
            if (disk->part[n]) remove_node(disk, n);
    }
    remove_node(disk, 0);
}

void put_disk(gendisk* disk) {
    if (!disk) return;
    disk_rec* dr = rec_of(disk);
    if (!atomic_dec_and_test(&dr->ref)) return;
    if (dr->added) {
        printk(KERN_WARNING "put_disk: %s freed while added\n", disk->disk_name);
        // Without this the map would keep a pointer to freed memory.
        del_gendisk(disk);
    }
    free_disk(dr);
}

bool gendisk_in_use(gendisk* disk) { return atomic_read(&rec_of(disk)->ref) > 1; }

void set_capacity(gendisk* disk, sector_t sectors) {
    // Relaxed order gives readers a whole value but orders no other memory. Partitions already
    // installed keep their sizes.
    __atomic_store_n(&disk->part0.nr_sects, sectors, __ATOMIC_RELAXED);
}

sector_t get_capacity(const gendisk* disk) {
    return __atomic_load_n(&disk->part0.nr_sects, __ATOMIC_RELAXED);
}

// Takes no reference, so the answer is good only while something else keeps the disk alive;
// gendisk_get_open is the variant that pins it.
gendisk* get_gendisk(dev_t dev, int* partno) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    disk_rec* dr = lookup_locked(dev, partno);
    return dr ? &dr->disk : nullptr;
}

gendisk* gendisk_get_open(dev_t dev, int* partno) {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    disk_rec* dr = lookup_locked(dev, partno);
    if (!dr) return nullptr;
    // The module is pinned before the reference is counted, so that a refusal leaves nothing to
    // undo.
    if (!try_module_get(dr->disk.fops ? dr->disk.fops->owner : nullptr)) return nullptr;
    atomic_inc(&dr->ref);
    return &dr->disk;
}

void gendisk_put_open(gendisk* disk) {
    // Read before put_disk, which may free the disk. The module is released last, so it stays
    // pinned while the disk is torn down.
    module* owner = disk->fops ? disk->fops->owner : nullptr;
    put_disk(disk);
    module_put(owner);
}

void set_disk_ro(gendisk* disk, int flag) {
    std::lock_guard<std::mutex> g(rec_of(disk)->parts_lock);
    __atomic_store_n(&disk->part0.policy, flag, __ATOMIC_RELAXED);
    // Overrides whatever set_device_ro gave single partitions. The stores are atomic because
    // bdev_read_only reads the flag without parts_lock.
    for (int n = 1; n < DISK_MAX_PARTS; ++n)
        if (disk->part[n]) __atomic_store_n(&disk->part[n]->policy, flag, __ATOMIC_RELAXED);
}

int get_disk_ro(gendisk* disk) {
    std::lock_guard<std::mutex> g(rec_of(disk)->parts_lock);
    return __atomic_load_n(&disk->part0.policy, __ATOMIC_RELAXED);
}

void set_device_ro(block_device* bdev, int flag) {
    // Changes just the partition or whole disk this device stands for; a device with no bd_part is
    // ignored here and reads as writable in bdev_read_only.
    if (bdev && bdev->bd_part) __atomic_store_n(&bdev->bd_part->policy, flag, __ATOMIC_RELAXED);
}

int bdev_read_only(block_device* bdev) {
    return bdev && bdev->bd_part ? __atomic_load_n(&bdev->bd_part->policy, __ATOMIC_RELAXED) : 0;
}

hd_struct* gendisk_part(gendisk* disk, int partno) {
    if (partno == 0) return &disk->part0;
    if (partno < 0 || partno >= DISK_MAX_PARTS) return nullptr;
    // The lock covers only the lookup. The hd_struct stays valid until a rescan replaces it, which
    // scan_partitions refuses while bd_part_count is not zero.
    std::lock_guard<std::mutex> g(rec_of(disk)->parts_lock);
    return disk->part[partno];
}

}  // namespace host
