// Block-device nodes opened as files: direct I/O by bios. A transfer is cut into bios within the
// device's queue limits, every bio is submitted before any is waited for, and the bios point
// straight at the caller's memory (no bounce copies), as the kernel's direct I/O pins user pages.
#include <algorithm>
#include <memory>
#include <new>

#include "host/blkdev_internal.h"
#include "host/file_internal.h"
#include "host/uaccess.h"

namespace host {

// ---- the direct I/O engine ----

static std::size_t pages_of(std::size_t len) { return (len + PAGE_SIZE - 1) / PAGE_SIZE; }

// One transfer's bios in flight. refs: the submitter's and the last completer's.
struct dio_ctx {
    atomic_t refs;
    atomic_t pending;  // bios in flight, plus one held by the submitter until all are submitted
    atomic_t error;    // the first error seen, 0 while none
    completion done;
};

static void dio_ctx_put(dio_ctx* ctx) {
    if (atomic_dec_and_test(&ctx->refs)) delete ctx;
}

// Drops one pending count; the last one wakes the submitter. Safe in interrupt context.
static void dio_ctx_dec(dio_ctx* ctx) {
    if (!atomic_dec_and_test(&ctx->pending)) return;
    complete(&ctx->done);
    dio_ctx_put(ctx);
}

static void dio_end_io(bio* b, int error) {
    auto* ctx = static_cast<dio_ctx*>(b->bi_private);
    if (!error && !bio_flagged(b, BIO_UPTODATE)) error = -EIO;
    if (error) atomic_cmpxchg(&ctx->error, 0, error);
    bio_put(b);
    dio_ctx_dec(ctx);
}

// The most vectors a bio of the device's queue can be given: its segment limit, and one page
// more than its sector limit spans (a piece that starts inside a page). A bio sized for the
// whole transfer would be cleared and freed in full for every one-page bio of a small queue.
static std::size_t dio_queue_vecs(block_device* bdev) {
    const request_queue* q = bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
    if (!q) return BIO_MAX_PAGES;
    const std::size_t by_sectors = (std::size_t{q->limits.max_sectors} << SECTOR_SHIFT) / PAGE_SIZE + 1;
    return std::max<std::size_t>(1, std::min<std::size_t>(q->limits.max_segments, by_sectors));
}

static bio* dio_new_bio(block_device* bdev, sector_t sector, std::size_t vecs, dio_ctx* ctx) {
    vecs = std::min({vecs, dio_queue_vecs(bdev), std::size_t{BIO_MAX_PAGES}});
    bio* b = bio_alloc(GFP_NOIO, static_cast<int>(vecs));
    if (!b) return nullptr;
    b->bi_bdev = bdev;
    b->bi_sector = sector;
    b->bi_end_io = dio_end_io;
    b->bi_private = ctx;
    return b;
}

// Adds up to len bytes of p at offset; answers the bytes added (0: the bio is full). An empty
// bio whose limits refuse the whole piece takes a smaller one, down to one sector.
static unsigned dio_add_piece(bio* b, page* p, unsigned len, unsigned offset) {
    if (b->bi_vcnt >= b->bi_max_vecs) return 0;
    for (;;) {
        int added = bio_add_page(b, p, len, offset);
        if (added > 0) return static_cast<unsigned>(added);
        if (b->bi_vcnt > 0 || len <= SECTOR_SIZE) return 0;
        len = std::max(SECTOR_SIZE, (len / 2) & ~(SECTOR_SIZE - 1));
    }
}

// The bios of a transfer built and not yet submitted, chained through bi_next.
struct dio_bios {
    bio* head = nullptr;
    bio** tail = &head;
    void push(bio* b) {
        *tail = b;
        tail = &b->bi_next;
    }
};

// Cuts one segment into bios over the page records pages[0..]; appends them to bios.
static int dio_build_segment(block_device* bdev, const dio_segment& seg, page* pages,
                             dio_ctx* ctx, dio_bios& bios) {
    std::size_t npages = pages_of(seg.len);
    for (std::size_t k = 0; k < npages; ++k) pages[k].virt = seg.buf + k * PAGE_SIZE;
    bio* b = nullptr;
    std::size_t off = 0;
    while (off < seg.len) {
        std::size_t k = off / PAGE_SIZE;
        if (!b) b = dio_new_bio(bdev, seg.sector + (off >> SECTOR_SHIFT), npages - k + 1, ctx);
        if (!b) return -ENOMEM;
        auto in_page = static_cast<unsigned>(off % PAGE_SIZE);
        auto len = static_cast<unsigned>(std::min<std::size_t>(PAGE_SIZE - in_page, seg.len - off));
        unsigned added = dio_add_piece(b, &pages[k], len, in_page);
        if (added == 0 && b->bi_vcnt == 0) {
            bio_put(b);
            return -EIO;  // the queue's limits admit not even one sector
        }
        if (added == 0) {
            bios.push(b);
            b = nullptr;
        }
        off += added;
    }
    if (b) bios.push(b);
    return 0;
}

int dio_rw(block_device* bdev, int rw, const dio_segment* segs, std::size_t nsegs) {
    might_sleep();
    std::size_t npages = 0;
    for (std::size_t i = 0; i < nsegs; ++i) npages += pages_of(segs[i].len);
    // Page records that stand for the caller's memory; they outlive every bio of the transfer.
    // A small transfer keeps them on the stack.
    constexpr std::size_t inline_pages = 4;
    page small[inline_pages]{};
    std::unique_ptr<page[]> large;
    page* pages = small;
    if (npages > inline_pages) {
        large.reset(new (std::nothrow) page[npages]{});
        if (!large) return -ENOMEM;
        pages = large.get();
    }
    auto* ctx = new (std::nothrow) dio_ctx{};
    if (!ctx) return -ENOMEM;
    atomic_set(&ctx->refs, 2);
    atomic_set(&ctx->pending, 1);
    init_completion(&ctx->done);

    dio_bios bios;
    int err = 0;
    for (std::size_t i = 0, first = 0; i < nsegs && !err; ++i) {
        err = dio_build_segment(bdev, segs[i], pages + first, ctx, bios);
        first += pages_of(segs[i].len);
    }
    if (err) {
        while (bio* b = bios.head) {
            bios.head = b->bi_next;
            bio_put(b);
        }
    } else {
        // Counted in at once rather than bio by bio: the completions of the first bios, on
        // other CPUs, would otherwise meet every later submission on the count's line.
        int nbios = 0;
        for (bio* b = bios.head; b; b = b->bi_next) ++nbios;
        atomic_add(nbios, &ctx->pending);
        blk_start_plug();  // the disk sees the whole transfer at once and merges it
        while (bio* b = bios.head) {
            bios.head = b->bi_next;
            b->bi_next = nullptr;
            submit_bio(rw ? WRITE : READ, b);
        }
        blk_finish_plug();
    }
    dio_ctx_dec(ctx);
    wait_for_completion(&ctx->done);
    if (!err) err = atomic_read(&ctx->error);
    dio_ctx_put(ctx);
    return err;
}

loff_t bdev_size_bytes(block_device* bdev) {
    sector_t sectors = 0;
    if (bdev->bd_part)
        sectors = bdev->bd_part->nr_sects;
    else if (bdev->bd_disk)
        sectors = get_capacity(bdev->bd_disk);
    return static_cast<loff_t>(sectors << SECTOR_SHIFT);
}

// ---- file operations of block-device nodes ----

static block_device* blkfile_bdev(file* f) { return f->f_dentry->d_inode->i_bdev; }

// Direct I/O at *pos: sector-aligned position and length, clamped at the device's end.
static ssize_t blkfile_rw(file* f, uaddr_t buf, size_t count, loff_t* pos, int rw) {
    might_sleep();
    if (int err = file_take_fault(f, rw)) return err;
    if (*pos < 0 || (*pos & (SECTOR_SIZE - 1)) || (count & (SECTOR_SIZE - 1))) return -EINVAL;
    loff_t size = bdev_size_bytes(blkfile_bdev(f));
    if (count == 0) return 0;
    if (*pos >= size) return rw ? -ENOSPC : 0;
    count = static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(count), size - *pos));
    const std::shared_ptr<unsigned char> pinned = file_user_buffer(buf, count);  // until the bios end
    unsigned char* mem = pinned.get();
    if (!mem) return -EFAULT;
    dio_segment seg{static_cast<sector_t>(*pos) >> SECTOR_SHIFT, mem, count};
    if (int err = dio_rw(blkfile_bdev(f), rw, &seg, 1)) return err;
    *pos += static_cast<loff_t>(count);
    return static_cast<ssize_t>(count);
}

static ssize_t blkfile_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    return blkfile_rw(f, buf, count, pos, 0);
}

static ssize_t blkfile_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    return blkfile_rw(f, buf, count, pos, 1);
}

// The generic block ioctls' numbers as a 32-bit user space encodes them (BLKGETSIZE64 also in
// its 64-bit encoding).
inline constexpr unsigned BLKGETSIZE = 0x1260;
inline constexpr unsigned BLKSSZGET = 0x1268;
inline constexpr unsigned BLKGETSIZE64_32 = 0x80041272;
inline constexpr unsigned BLKGETSIZE64_64 = 0x80081272;

// The generic requests answered for every block device; -ENOTTY for the others.
static long blkfile_generic_ioctl(block_device* bdev, unsigned cmd, unsigned long arg) {
    auto uarg = static_cast<uaddr_t>(arg);
    if (cmd == BLKGETSIZE64_32 || cmd == BLKGETSIZE64_64) {
        u64 bytes = static_cast<u64>(bdev_size_bytes(bdev));
        return copy_to_user(uarg, &bytes, sizeof bytes) ? -EFAULT : 0;
    }
    if (cmd == BLKGETSIZE) {
        u32 sectors = static_cast<u32>(bdev_size_bytes(bdev) >> SECTOR_SHIFT);
        return copy_to_user(uarg, &sectors, sizeof sectors) ? -EFAULT : 0;
    }
    if (cmd == BLKSSZGET) {
        int size = queue_logical_block_size(bdev->bd_disk->queue);
        return copy_to_user(uarg, &size, sizeof size) ? -EFAULT : 0;
    }
    return -ENOTTY;
}

// The generic requests first, then the disk's own ioctl (or its locked one).
static long blkfile_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    block_device* bdev = blkfile_bdev(f);
    long r = blkfile_generic_ioctl(bdev, cmd, arg);
    if (r != -ENOTTY) return r;
    const block_device_operations* ops = bdev->bd_disk->fops;
    if (ops && ops->ioctl) return ops->ioctl(bdev, f->f_mode, cmd, arg);
    if (ops && ops->locked_ioctl) return ops->locked_ioctl(bdev, f->f_mode, cmd, arg);
    return -ENOTTY;
}

static int blkfile_fsync(file* f, dentry*, int) { return sync_blockdev(blkfile_bdev(f)); }

static int blkfile_release(inode* i, file* f) {
    block_device* bdev = i->i_bdev;
    blkdev_put(bdev, f->f_mode);
    bdput(bdev);
    return 0;
}

static const file_operations blkfile_fops = {
    .owner = nullptr,
    .read = blkfile_read,
    .write = blkfile_write,
    .unlocked_ioctl = blkfile_ioctl,
    .release = blkfile_release,
    .fsync = blkfile_fsync,
};

// The file holds the device open (and a reference on its record) until its last fput.
file* blkfile_open(dev_t dev, const char* name, unsigned int flags) {
    file* f = file_alloc(&blkfile_fops, S_IFBLK, dev, name, flags);
    if (!f) return ERR_PTR<file>(-ENOMEM);
    block_device* bdev = bdget(dev);
    int err = bdev ? blkdev_get(bdev, f->f_mode) : -ENOMEM;
    if (err) {
        if (bdev) bdput(bdev);
        file_free(f);
        return ERR_PTR<file>(err);
    }
    inode* i = f->f_dentry->d_inode;
    i->i_bdev = bdev;
    i->i_size = bdev_size_bytes(bdev);
    return f;
}

}  // namespace host
