// A disk in memory. Its make_request_fn serves and completes each bio in the submitter's
// context. The bytes are guarded by striped reader-writer locks over 64 KiB regions, so that
// bios to different regions run concurrently and overlapping ones are serialised; there are
// enough stripes that regions up to 64 MiB apart never share one. An empty barrier waits in its
// submitter until every bio the disk accepted before it has ended (disk.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>

#include "host/blkdev_internal.h"
#include "host/disks/disk_internal.h"
#include "host/disks/ramdisk.h"
#include "host/printk.h"

namespace host {
namespace {

inline constexpr int RAMDISK_MAX_INDEX = 256;
inline constexpr unsigned REGION_SHIFT = 7;  // 128 sectors: 64 KiB
inline constexpr sector_t NR_STRIPES = 1024;  // 64 MiB of consecutive regions on distinct stripes

// Each on a cache line of its own: writers of neighbouring regions share no line.
struct alignas(64) stripe {
    std::shared_mutex lock;
};

struct ramdisk {
    gendisk* disk;
    request_queue* queue;
    unsigned char* data;
    sector_t sectors;
    int index;
    stripe stripes[NR_STRIPES];  // stripe r % NR_STRIPES guards region r's bytes
};

const block_device_operations ramdisk_fops = {};

// The stripes of a bio's regions: [lo, hi] and, when the regions wrap past the last stripe,
// [0, wrap_hi] below it. Regions are consecutive, so their stripes are a run modulo NR_STRIPES.
struct stripe_span {
    sector_t lo, hi;
    sector_t wrap_hi;  // NR_STRIPES: no wrap
};

stripe_span stripes_of(const bio* b) {
    sector_t first = b->bi_sector >> REGION_SHIFT;
    sector_t last = (b->bi_sector + (bio_sectors(b) ? bio_sectors(b) - 1 : 0)) >> REGION_SHIFT;
    if (last - first >= NR_STRIPES - 1) return {0, NR_STRIPES - 1, NR_STRIPES};
    sector_t lo = first % NR_STRIPES, hi = last % NR_STRIPES;
    if (lo <= hi) return {lo, hi, NR_STRIPES};
    return {lo, NR_STRIPES - 1, hi};
}

void lock_stripe(ramdisk* rd, sector_t i, bool write) {
    if (write)
        rd->stripes[i].lock.lock();
    else
        rd->stripes[i].lock.lock_shared();
}

void unlock_stripe(ramdisk* rd, sector_t i, bool write) {
    if (write)
        rd->stripes[i].lock.unlock();
    else
        rd->stripes[i].lock.unlock_shared();
}

// Takes the stripes in ascending order: shared for reads, exclusive for writes.
void lock_stripes(ramdisk* rd, const stripe_span& s, bool write) {
    if (s.wrap_hi != NR_STRIPES)
        for (sector_t i = 0; i <= s.wrap_hi; ++i) lock_stripe(rd, i, write);
    for (sector_t i = s.lo; i <= s.hi; ++i) lock_stripe(rd, i, write);
}

void unlock_stripes(ramdisk* rd, const stripe_span& s, bool write) {
    for (sector_t i = s.hi + 1; i-- > s.lo;) unlock_stripe(rd, i, write);
    if (s.wrap_hi != NR_STRIPES)
        for (sector_t i = s.wrap_hi + 1; i-- > 0;) unlock_stripe(rd, i, write);
}

// A bio of whole sectors inside the disk moves; any other fails, as a disk takes no part of a
// sector (a count of sectors cut down from the bytes would let the rest run past the end).
int ramdisk_transfer(ramdisk* rd, bio* b) {
    if (b->bi_sector > rd->sectors || bio_sectors(b) > rd->sectors - b->bi_sector ||
        (b->bi_size & (SECTOR_SIZE - 1)))
        return -EIO;
    bool write = bio_data_dir(b) == WRITE;
    const stripe_span span = stripes_of(b);
    lock_stripes(rd, span, write);
    unsigned char* pos = rd->data + (b->bi_sector << SECTOR_SHIFT);
    bio_vec* bv;
    unsigned i;
    bio_for_each_segment(bv, b, i) {
        auto* mem = static_cast<unsigned char*>(page_address(bv->bv_page)) + bv->bv_offset;
        if (write)
            std::memcpy(pos, mem, bv->bv_len);
        else
            std::memcpy(mem, pos, bv->bv_len);
        pos += bv->bv_len;
    }
    unlock_stripes(rd, span, write);
    return 0;
}

void ramdisk_serve(gendisk* disk, bio* b) {
    auto* rd = static_cast<ramdisk*>(disk->private_data);
    int err = disk_ctl_start(disk, b);
    if (!err) err = ramdisk_transfer(rd, b);
    if (!err) disk_ctl_served(disk, b);
    disk_ctl_end(disk, b, err);
}

int ramdisk_make_request(request_queue* q, bio* b) {
    auto* rd = static_cast<ramdisk*>(q->queuedata);
    if (disk_ctl_enter(rd->disk, b)) return 0;
    if (!disk_ctl_hold_bio(rd->disk, b)) ramdisk_serve(rd->disk, b);
    return 0;
}

void ramdisk_free(ramdisk* rd, int minors_claimed) {
    if (rd->disk) {
        disk_ctl_detach(rd->disk);
        put_disk(rd->disk);
    }
    if (rd->queue) blk_cleanup_queue(rd->queue);
    if (minors_claimed) disk_index_release(RAMDISK_MAJOR, "ramdisk", rd->index);
    std::free(rd->data);
    delete rd;
}

}  // namespace

gendisk* ramdisk_create(sector_t sectors, int minors) {
    if (minors < 1) minors = 1;
    auto* rd = new (std::nothrow) ramdisk{};
    if (!rd) return nullptr;
    rd->sectors = sectors;
    rd->data = static_cast<unsigned char*>(std::calloc(sectors ? sectors : 1, SECTOR_SIZE));
    rd->index = disk_index_claim(RAMDISK_MAJOR, "ramdisk", minors, RAMDISK_MAX_INDEX);
    int claimed = rd->index >= 0;
    rd->queue = rd->data && claimed ? blk_alloc_queue(GFP_KERNEL) : nullptr;
    rd->disk = rd->queue ? alloc_disk(minors) : nullptr;
    if (!rd->disk || !disk_ctl_attach(rd->disk, ramdisk_serve)) {
        printk(KERN_ERR "ramdisk: cannot create a disk of %llu sectors\n",
               static_cast<unsigned long long>(sectors));
        ramdisk_free(rd, claimed);
        return nullptr;
    }
    blk_queue_make_request(rd->queue, ramdisk_make_request);
    rd->queue->queuedata = rd;
    gendisk* disk = rd->disk;
    disk->major = RAMDISK_MAJOR;
    disk->first_minor = rd->index * minors;
    disk->fops = &ramdisk_fops;
    disk->queue = rd->queue;
    disk->private_data = rd;
    std::snprintf(disk->disk_name, DISK_NAME_LEN, "ram%d", rd->index);
    set_capacity(disk, sectors);
    add_disk(disk);
    return disk;
}

void ramdisk_destroy(gendisk* disk) {
    if (!disk) return;
    auto* rd = static_cast<ramdisk*>(disk->private_data);
    if (gendisk_in_use(disk))
        printk(KERN_ERR "ramdisk: %s destroyed while open\n", disk->disk_name);
    del_gendisk(disk);
    ramdisk_free(rd, 1);
}

unsigned char* ramdisk_data(gendisk* disk) {
    return static_cast<ramdisk*>(disk->private_data)->data;
}

}  // namespace host
