// Bios, bio pairs, request queues and bio submission: generic_make_request with the deferral of
// bios submitted from inside a make_request_fn on the task's bio_list. No global lock: a bio
// belongs to whoever holds it, a bio pair is shared through its atomic count, a queue is set up
// before it is used.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/bug.h"
#include "host/core.h"
#include "host/percpu.h"
#include "host/printk.h"
#include "host/sched.h"

namespace host {
namespace {

inline constexpr unsigned SAFE_MAX_SECTORS = 255;
inline constexpr unsigned BLK_DEF_MAX_SECTORS = 1024;
inline constexpr unsigned short MAX_SEGMENTS = 128;
inline constexpr unsigned MAX_SEGMENT_SIZE = 65536;

core::percpu_counter live_bios;

// The bio and its vector are one allocation; the vector follows the record.
bio* bio_alloc_mem(int nr_iovecs) {
    std::size_t size = sizeof(bio) + static_cast<std::size_t>(nr_iovecs) * sizeof(bio_vec);
    auto* b = static_cast<bio*>(std::calloc(1, size));
    if (!b) return nullptr;
    b->bi_max_vecs = static_cast<unsigned short>(nr_iovecs);
    b->bi_io_vec = nr_iovecs ? reinterpret_cast<bio_vec*>(b + 1) : nullptr;
    set_bit(BIO_UPTODATE, &b->bi_flags);
    atomic_set(&b->bi_cnt, 1);
    live_bios.inc();
    return b;
}

void bio_free_mem(bio* b) {
    live_bios.dec();
    std::free(b);
}

// The halves of a pair live inside it: their last put frees nothing.
void bio_pair_half_destructor(bio*) {}

void bio_pair_end_1(bio* b, int err);
void bio_pair_end_2(bio* b, int err);

// Records the first error of either half; both halves may end at once on different threads.
void bio_pair_note_error(bio_pair* bp, int err) {
    int none = 0;
    if (err) __atomic_compare_exchange_n(&bp->error, &none, err, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST);
}

void bio_pair_end_1(bio* b, int err) {
    bio_pair* bp = container_of(b, bio_pair, bio1);
    bio_pair_note_error(bp, err);
    bio_pair_release(bp);
}

void bio_pair_end_2(bio* b, int err) {
    bio_pair* bp = container_of(b, bio_pair, bio2);
    bio_pair_note_error(bp, err);
    bio_pair_release(bp);
}

const queue_limits* bio_limits(const bio* b, queue_limits* defaults) {
    if (b->bi_bdev && b->bi_bdev->bd_disk && b->bi_bdev->bd_disk->queue)
        return &b->bi_bdev->bd_disk->queue->limits;
    blk_set_default_limits(defaults);
    return defaults;
}

// "<disk><n>" of an open device, else its numbers.
const char* bdev_name(const block_device* bdev, char* buf, std::size_t size) {
    if (!bdev) {
        std::snprintf(buf, size, "(null)");
    } else if (bdev->bd_disk) {
        disk_part_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf, size);
    } else {
        std::snprintf(buf, size, "unknown-block(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    }
    return buf;
}

// A queue with the host's own state behind it; queues come only from blk_alloc_queue.
struct queue_rec {
    request_queue q;
    std::atomic<bool> dead;  // set by blk_cleanup_queue: bios reaching the queue fail
};

queue_rec* queue_of(request_queue* q) { return container_of(q, queue_rec, q); }

request_queue* bio_queue(const bio* b) {
    if (!b->bi_bdev || !b->bi_bdev->bd_disk) return nullptr;
    return b->bi_bdev->bd_disk->queue;
}

// Fails a bio that reaches past the end of its device (the partition, or the whole disk).
bool bio_check_eod(bio* b, unsigned nr_sectors) {
    const hd_struct* part = b->bi_bdev->bd_part;
    if (!nr_sectors || !part) return false;
    sector_t maxsector = __atomic_load_n(&part->nr_sects, __ATOMIC_RELAXED);
    if (!maxsector) return false;
    if (maxsector >= nr_sectors && maxsector - nr_sectors >= b->bi_sector) return false;
    set_bit(BIO_EOF, &b->bi_flags);
    char name[64];
    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%lu, want=%llu, limit=%llu\n",
           bdev_name(b->bi_bdev, name, sizeof(name)), b->bi_rw,
           static_cast<unsigned long long>(b->bi_sector + nr_sectors),
           static_cast<unsigned long long>(maxsector));
    return true;
}

// A partition's bio goes on to its whole disk at the partition's offset.
void blk_partition_remap(bio* b) {
    block_device* bdev = b->bi_bdev;
    if (bio_sectors(b) && bdev->bd_contains && bdev != bdev->bd_contains) {
        b->bi_sector += bdev->bd_part->start_sect;
        b->bi_bdev = bdev->bd_contains;
    }
}

// Hands the bio to its queue's make_request_fn, again while that answers non-zero (it may
// have pointed the bio at another device: the queue is looked up afresh each time).
void __generic_make_request(bio* b) {
    might_sleep();
    unsigned nr_sectors = bio_sectors(b);
    char name[64];
    int ret;
    do {
        request_queue* q = bio_queue(b);
        // Read once: a driver may swap the function while this bio is on its way in.
        make_request_fn* fn = q ? static_cast<make_request_fn*>(q->make_request_fn) : nullptr;
        if (!fn || queue_of(q)->dead.load()) {
            printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device "
                            "%s (%llu)\n",
                   bdev_name(b->bi_bdev, name, sizeof(name)),
                   static_cast<unsigned long long>(b->bi_sector));
            bio_endio(b, -EIO);
            return;
        }
        if (nr_sectors > q->limits.max_hw_sectors) {
            printk(KERN_ERR "bio too big device %s (%u > %u)\n",
                   bdev_name(b->bi_bdev, name, sizeof(name)), nr_sectors,
                   q->limits.max_hw_sectors);
            bio_endio(b, -EIO);
            return;
        }
        if (bio_check_eod(b, nr_sectors)) {
            bio_endio(b, -EIO);
            return;
        }
        blk_partition_remap(b);
        if (bio_check_eod(b, nr_sectors)) {
            bio_endio(b, -EIO);
            return;
        }
        core::stack_probe("make_request_fn");
        ret = fn(q, b);
    } while (ret);
}

}  // namespace

// ---- bios ----

bio* bio_alloc(gfp_t gfp, int nr_iovecs, alloc_site site) {
    if (gfp & __GFP_WAIT) might_sleep();
    if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES) return nullptr;
    if (core::fault_should_fail(fault_kind::bio, gfp, 0, site)) return nullptr;
    return bio_alloc_mem(nr_iovecs);
}

bio* bio_alloc_nofail(int nr_iovecs) {
    bio* b = bio_alloc_mem(nr_iovecs);
    BUG_ON(!b);
    return b;
}

long bios_allocated() { return live_bios.sum(); }

void bio_get(bio* b) { atomic_inc(&b->bi_cnt); }

void bio_put(bio* b) {
    if (atomic_read(&b->bi_cnt) <= 0) {
        printk(KERN_ERR "bio_put: bio %p with no reference\n", static_cast<void*>(b));
        BUG();
    }
    if (!atomic_dec_and_test(&b->bi_cnt)) return;
    b->bi_next = nullptr;
    if (b->bi_destructor)
        b->bi_destructor(b);
    else
        bio_free_mem(b);
}

int bio_add_page(bio* b, page* p, unsigned int len, unsigned int offset) {
    if (bio_flagged(b, BIO_CLONED)) return 0;
    queue_limits defaults;
    const queue_limits* lim = bio_limits(b, &defaults);
    if (b->bi_vcnt >= b->bi_max_vecs || b->bi_vcnt >= lim->max_segments) return 0;
    if (len > lim->max_segment_size) return 0;
    if (((b->bi_size + len) >> SECTOR_SHIFT) > lim->max_sectors) return 0;
    bio_vec* bv = &b->bi_io_vec[b->bi_vcnt];
    bv->bv_page = p;
    bv->bv_len = len;
    bv->bv_offset = offset;
    b->bi_vcnt++;
    b->bi_size += len;
    return static_cast<int>(len);
}

void bio_endio(bio* b, int error) {
    core::stack_probe("bio_endio");
    if (error)
        clear_bit(BIO_UPTODATE, &b->bi_flags);
    else if (!bio_flagged(b, BIO_UPTODATE))
        error = -EIO;
    if (b->bi_end_io) b->bi_end_io(b, error);
}

// Only a bio of one segment, not yet advanced, splits, and only inside it: anything else is
// a caller's fault, as in the kernel, where the split pool never answers null.
bio_pair* bio_split(bio* b, int first_sectors) {
    if (b->bi_vcnt != 1 || b->bi_idx != 0 || first_sectors <= 0 ||
        static_cast<unsigned>(first_sectors) >= bio_sectors(b)) {
        printk(KERN_ERR "bio_split: cannot split bio (vcnt %u, idx %u, %u sectors) after %d\n",
               b->bi_vcnt, b->bi_idx, bio_sectors(b), first_sectors);
        BUG();
    }
    might_sleep();
    auto* bp = static_cast<bio_pair*>(std::calloc(1, sizeof(bio_pair)));
    if (!bp) return nullptr;
    unsigned first_bytes = static_cast<unsigned>(first_sectors) << SECTOR_SHIFT;
    atomic_set(&bp->cnt, 3);
    bp->error = 0;
    bp->bio1 = *b;
    bp->bio2 = *b;
    bp->bio2.bi_sector += static_cast<sector_t>(first_sectors);
    bp->bio2.bi_size -= first_bytes;
    bp->bio1.bi_size = first_bytes;
    bp->bv1 = b->bi_io_vec[0];
    bp->bv2 = b->bi_io_vec[0];
    bp->bv2.bv_offset += first_bytes;
    bp->bv2.bv_len -= first_bytes;
    bp->bv1.bv_len = first_bytes;
    for (bio* half : {&bp->bio1, &bp->bio2}) {
        half->bi_next = nullptr;
        half->bi_max_vecs = 1;
        half->bi_private = b;
        atomic_set(&half->bi_cnt, 1);
        half->bi_destructor = bio_pair_half_destructor;
        half->bi_host_drain = 0;
    }
    bp->bio1.bi_io_vec = &bp->bv1;
    bp->bio2.bi_io_vec = &bp->bv2;
    bp->bio1.bi_end_io = bio_pair_end_1;
    bp->bio2.bi_end_io = bio_pair_end_2;
    return bp;
}

void bio_pair_release(bio_pair* bp) {
    if (!atomic_dec_and_test(&bp->cnt)) return;
    bio* master = static_cast<bio*>(bp->bio1.bi_private);
    bio_endio(master, __atomic_load_n(&bp->error, __ATOMIC_SEQ_CST));
    std::free(bp);
}

// ---- request queues ----

// A kernel allocation: counted and refused as kmalloc is (fault_kind::kmalloc).
request_queue* blk_alloc_queue(gfp_t gfp, alloc_site site) {
    void* mem = kzalloc(sizeof(queue_rec), gfp, site);
    if (!mem) return nullptr;
    auto* qr = new (mem) queue_rec{};
    request_queue* q = &qr->q;
    spin_lock_init(&q->__queue_lock);
    atomic_set(&q->refcnt, 1);
    blk_set_default_limits(&q->limits);
    return q;
}

void blk_get_queue(request_queue* q) { atomic_inc(&q->refcnt); }

void blk_put_queue(request_queue* q) {
    if (!atomic_dec_and_test(&q->refcnt)) return;
    queue_rec* qr = queue_of(q);
    qr->~queue_rec();
    kfree(qr);
}

// The owner is done with the queue: later bios fail; an added disk may still hold it.
void blk_cleanup_queue(request_queue* q) {
    if (!q) return;
    queue_of(q)->dead.store(true);
    blk_put_queue(q);
}

void blk_set_default_limits(queue_limits* lim) {
    lim->max_sectors = SAFE_MAX_SECTORS;
    lim->max_hw_sectors = SAFE_MAX_SECTORS;
    lim->max_segments = MAX_SEGMENTS;
    lim->max_segment_size = MAX_SEGMENT_SIZE;
    lim->logical_block_size = SECTOR_SIZE;
    lim->physical_block_size = SECTOR_SIZE;
}

void blk_queue_make_request(request_queue* q, make_request_fn* fn) {
    q->make_request_fn = fn;
    blk_set_default_limits(&q->limits);
    blk_queue_max_sectors(q, SAFE_MAX_SECTORS);
    if (!q->queue_lock) q->queue_lock = &q->__queue_lock;
}

void blk_queue_max_sectors(request_queue* q, unsigned int sectors) {
    if ((sectors << SECTOR_SHIFT) < PAGE_SIZE) {
        sectors = 1u << (PAGE_SHIFT - SECTOR_SHIFT);
        printk(KERN_INFO "blk_queue_max_sectors: set to minimum %u\n", sectors);
    }
    if (sectors < BLK_DEF_MAX_SECTORS) {
        q->limits.max_sectors = q->limits.max_hw_sectors = sectors;
    } else {
        q->limits.max_sectors = BLK_DEF_MAX_SECTORS;
        q->limits.max_hw_sectors = sectors;
    }
}

void blk_queue_logical_block_size(request_queue* q, unsigned short size) {
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size) q->limits.physical_block_size = size;
}

void blk_queue_physical_block_size(request_queue* q, unsigned int size) {
    q->limits.physical_block_size = size;
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
}

unsigned int queue_physical_block_size(request_queue* q) { return q->limits.physical_block_size; }
unsigned short queue_logical_block_size(request_queue* q) { return q->limits.logical_block_size; }

// Bio-based queues have nothing plugged; the count lets tests see who unplugged.
void generic_unplug_device(request_queue* q) { atomic_inc(&q->unplug_calls); }

// ---- submission ----

void generic_make_request(bio* b) {
    task_struct* tsk = get_current();
    if (tsk->bio_tail) {
        // A make_request_fn is active on this task: queue the bio until it returns.
        *tsk->bio_tail = b;
        b->bi_next = nullptr;
        tsk->bio_tail = &b->bi_next;
        core::stack_probe("deferred bio");
        return;
    }
    if (b->bi_next) {
        printk(KERN_ERR "generic_make_request: bio %p submitted with bi_next set\n",
               static_cast<void*>(b));
        BUG();
    }
    // The first pass pretends the bio came off a list of one, so that bios queued by the
    // make_request_fn are found on bio_list and served in order, each in a later pass.
    // A make_request_fn that throws (memory ran out in it) must not leave the deferral armed:
    // every later bio of this task would wait on bio_list for good. The bios it deferred still
    // go on, and the first exception is passed on once the list is empty.
    std::exception_ptr failure;
    const bool outermost = core::stack_submit_enter();
    do {
        tsk->bio_list = b->bi_next;
        if (!b->bi_next)
            tsk->bio_tail = &tsk->bio_list;
        else
            b->bi_next = nullptr;
        try {
            __generic_make_request(b);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        b = tsk->bio_list;
    } while (b);
    tsk->bio_tail = nullptr;
    if (outermost) core::stack_submit_leave();
    if (failure) std::rethrow_exception(failure);
}

void submit_bio(unsigned long rw, bio* b) {
    b->bi_rw |= rw;
    generic_make_request(b);
}

// ---- flushes ----

namespace {

void empty_barrier_end(bio* b, int err) {
    if (err == -EOPNOTSUPP) set_bit(BIO_EOPNOTSUPP, &b->bi_flags);
    complete(static_cast<completion*>(b->bi_private));
}

}  // namespace

int blkdev_issue_flush(block_device* bdev, sector_t* error_sector) {
    might_sleep();
    if (!bdev || !bdev->bd_disk || !bdev->bd_disk->queue) return -ENXIO;
    bio* b = bio_alloc_nofail(0);  // from the kernel's reserve: a flush's bio cannot fail
    completion done;
    init_completion(&done);
    b->bi_bdev = bdev;
    b->bi_end_io = empty_barrier_end;
    b->bi_private = &done;
    submit_bio(WRITE_BARRIER, b);  // its end leaves the bio to this caller
    wait_for_completion(&done);
    if (error_sector) *error_sector = b->bi_sector;
    int ret = 0;
    if (bio_flagged(b, BIO_EOPNOTSUPP))
        ret = -EOPNOTSUPP;
    else if (!bio_flagged(b, BIO_UPTODATE))
        ret = -EIO;
    bio_put(b);
    return ret;
}

}  // namespace host
