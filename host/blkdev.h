// The block layer: bios, request queues, gendisks with partitions, block devices, and
// generic_make_request with the 2.6.32 deferral of bios submitted from inside a
// make_request_fn. Thread-safe and not serialised on a global lock: many bios may be in flight.
// bio_endio may run in interrupt context (a disk's completion thread); end functions must not
// sleep. Everything else may sleep unless noted.
#pragma once

#include <atomic>

#include "host/fs.h"
#include "host/mm.h"
#include "host/sync.h"
#include "host/types.h"

namespace host {

struct bio;
struct request_queue;
struct gendisk;
struct block_device;

// ---- bios ----
struct bio_vec {
    page* bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

using bio_end_io_t = void(bio*, int error);
using bio_destructor_t = void(bio*);

// bi_flags bits.
inline constexpr unsigned BIO_UPTODATE = 0;
inline constexpr unsigned BIO_RW_BLOCK = 1;
inline constexpr unsigned BIO_EOF = 2;
inline constexpr unsigned BIO_SEG_VALID = 3;
inline constexpr unsigned BIO_CLONED = 4;
inline constexpr unsigned BIO_EOPNOTSUPP = 7;  // the queue does not do what the bio asked (a barrier)
// bi_rw bits.
inline constexpr unsigned BIO_RW = 0;        // value 1: write
inline constexpr unsigned BIO_RW_FAILFAST_DEV = 1;
inline constexpr unsigned BIO_RW_FAILFAST_TRANSPORT = 2;
inline constexpr unsigned BIO_RW_FAILFAST_DRIVER = 3;
inline constexpr unsigned BIO_RW_AHEAD = 4;  // value 16: read-ahead
inline constexpr unsigned BIO_RW_BARRIER = 5;
inline constexpr unsigned BIO_RW_SYNCIO = 6;
inline constexpr unsigned BIO_RW_UNPLUG = 7;
inline constexpr unsigned long READ = 0;
inline constexpr unsigned long WRITE = 1ul << BIO_RW;
inline constexpr unsigned long READA = 1ul << BIO_RW_AHEAD;
inline constexpr unsigned long WRITE_BARRIER = WRITE | (1ul << BIO_RW_BARRIER);

struct bio {
    sector_t bi_sector;
    bio* bi_next;
    block_device* bi_bdev;
    unsigned long bi_flags;
    unsigned long bi_rw;
    unsigned short bi_vcnt;
    unsigned short bi_idx;
    unsigned int bi_size;  // bytes left to transfer
    unsigned short bi_max_vecs;
    bio_end_io_t* bi_end_io;
    void* bi_private;
    bio_vec* bi_io_vec;
    atomic_t bi_cnt;
    bio_destructor_t* bi_destructor;
    // Host-private: the drain epoch of its disk the bio is counted in, plus one; 0 while it is
    // not on a disk. Set when a disk accepts the bio and cleared before the disk ends it.
    unsigned bi_host_drain;
};

inline bool bio_flagged(const bio* b, unsigned flag) { return test_bit(flag, &b->bi_flags); }
inline bool bio_rw_flagged(const bio* b, unsigned flag) { return test_bit(flag, &b->bi_rw); }
inline unsigned long bio_data_dir(const bio* b) { return b->bi_rw & WRITE; }
inline unsigned bio_sectors(const bio* b) { return b->bi_size >> SECTOR_SHIFT; }
inline bio_vec* bio_iovec_idx(bio* b, unsigned idx) { return &b->bi_io_vec[idx]; }
#define bio_for_each_segment(bvl, bio, i) \
    for (i = (bio)->bi_idx, bvl = ::host::bio_iovec_idx((bio), (i)); i < (bio)->bi_vcnt; bvl++, i++)

inline constexpr int BIO_MAX_PAGES = 256;
// A bio with room for nr_iovecs pages, BIO_UPTODATE set, one reference; null when memory is short
// (counts as a fault_kind::bio allocation). Sleeps only when gfp allows it.
bio* bio_alloc(gfp_t gfp, int nr_iovecs, alloc_site site = alloc_site::here());
void bio_get(bio* b);
void bio_put(bio* b);  // the last reference frees it (through bi_destructor when set)
// Adds len bytes of page at offset when the bio's queue limits allow it: answers len, or 0 when
// the bio is full (max_sectors, max_segments, max_segment_size of bi_bdev's queue).
int bio_add_page(bio* b, page* p, unsigned int len, unsigned int offset);
// Completes the bio: an error clears BIO_UPTODATE; a 0 with BIO_UPTODATE cleared becomes -EIO;
// then bi_end_io(bio, error).
void bio_endio(bio* b, int error);
inline void bio_io_error(bio* b) { bio_endio(b, -EIO); }

// A single-page bio cut in two after first_sectors; both halves share the page vector. The
// original bio completes (with the first error) once both halves have and the pair is released.
struct bio_pair {
    bio bio1, bio2;
    bio_vec bv1, bv2;
    atomic_t cnt;
    int error;
};
bio_pair* bio_split(bio* b, int first_sectors);
void bio_pair_release(bio_pair* bp);

// ---- request queues ----
using make_request_fn = int(request_queue* q, bio* b);
using unplug_fn = void(request_queue* q);

struct queue_limits {
    unsigned int max_sectors;
    unsigned int max_hw_sectors;
    unsigned short max_segments;
    unsigned int max_segment_size;
    unsigned short logical_block_size;
    unsigned int physical_block_size;
};

// A function pointer that drivers replace while other tasks read and call it, as a queue's
// make_request_fn is hooked under queue_lock while bios keep arriving. It reads, assigns,
// compares and is called like the plain pointer it stands for; each access is one relaxed
// atomic load or store, as an aligned pointer access is on the kernel's targets. Whatever the
// new function relies on must be published by the writer's own locks before it is installed.
template <typename Fn>
class shared_fn_ptr {
public:
    shared_fn_ptr() = default;
    shared_fn_ptr(Fn* fn) : fn_(fn) {}
    shared_fn_ptr(const shared_fn_ptr&) = delete;
    shared_fn_ptr& operator=(const shared_fn_ptr&) = delete;
    shared_fn_ptr& operator=(Fn* fn) {
        fn_.store(fn, std::memory_order_relaxed);
        return *this;
    }
    operator Fn*() const { return fn_.load(std::memory_order_relaxed); }

private:
    std::atomic<Fn*> fn_{nullptr};
};

struct request_queue {
    // Read without a lock by every submission; replaced under queue_lock.
    shared_fn_ptr<::host::make_request_fn> make_request_fn;
    // Points at __queue_lock once blk_queue_make_request has run, unless the driver gave its own.
    spinlock_t* queue_lock;
    spinlock_t __queue_lock;
    void* queuedata;
    ::host::unplug_fn* unplug_fn;
    queue_limits limits;
    atomic_t refcnt;
    int request_based;       // a request-based device (unplug has an effect)
    atomic_t unplug_calls;   // counts generic_unplug_device calls, for tests
};

request_queue* blk_alloc_queue(gfp_t gfp, alloc_site site = alloc_site::here());
void blk_cleanup_queue(request_queue* q);
// References on a queue: an added disk holds one until it is freed; the last frees the queue.
void blk_get_queue(request_queue* q);
void blk_put_queue(request_queue* q);
// Installs fn and sets the defaults of a bio-based queue (as 2.6.32: 255 sectors, 128 segments);
// a queue without a lock of its driver's gets its own embedded lock.
void blk_queue_make_request(request_queue* q, make_request_fn* fn);
void blk_set_default_limits(queue_limits* lim);
void blk_queue_max_sectors(request_queue* q, unsigned int sectors);
void blk_queue_physical_block_size(request_queue* q, unsigned int size);
void blk_queue_logical_block_size(request_queue* q, unsigned short size);
unsigned int queue_physical_block_size(request_queue* q);
unsigned short queue_logical_block_size(request_queue* q);
void generic_unplug_device(request_queue* q);

// Submits a bio: remaps a partition's bio onto its whole disk (bi_sector += start_sect,
// bi_bdev = the disk), fails a bio beyond the end of the device with -EIO, and calls the
// queue's make_request_fn, again while it answers non-zero. While a make_request_fn runs on this
// task (bio_tail set), a submitted bio waits on current->bio_list until that function returns.
void generic_make_request(bio* b);
void submit_bio(unsigned long rw, bio* b);

// Sends an empty barrier to the device and waits for it: it completes once every bio the disk
// accepted before it has completed (the host's disks keep no volatile cache, so completed data
// is what every later read sees). 0; -EOPNOTSUPP when the disk does not order barriers, -EIO
// when the barrier failed, -ENXIO without a queue. error_sector, when given, gets
// the barrier's sector. Sleeps.
int blkdev_issue_flush(block_device* bdev, sector_t* error_sector);

// ---- disks, partitions, block devices ----
struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    int partno;
    int policy;  // read-only when set (set_disk_ro, set_device_ro)
};

struct block_device_operations {
    int (*open)(block_device* bdev, fmode_t mode);
    int (*release)(gendisk* disk, fmode_t mode);
    int (*locked_ioctl)(block_device* bdev, fmode_t mode, unsigned cmd, unsigned long arg);
    int (*ioctl)(block_device* bdev, fmode_t mode, unsigned cmd, unsigned long arg);
    module* owner;
};

inline constexpr int DISK_NAME_LEN = 32;
inline constexpr int DISK_MAX_PARTS = 16;

struct gendisk {
    int major;
    int first_minor;
    int minors;  // 1: no partitions
    char disk_name[DISK_NAME_LEN];
    const block_device_operations* fops;
    request_queue* queue;
    void* private_data;
    hd_struct part0;                    // the whole disk: start 0, nr_sects = capacity
    hd_struct* part[DISK_MAX_PARTS];    // part[n] for partition n (1..minors-1), null if absent
    int flags;
    void* host_private;
};

struct block_device {
    dev_t bd_dev;
    int bd_openers;
    inode* bd_inode;
    super_block* bd_super;
    mutex bd_mutex;
    block_device* bd_contains;  // the whole disk's device (itself for a whole disk) while open
    unsigned bd_block_size;
    hd_struct* bd_part;         // the partition record while open (part0 for a whole disk)
    unsigned bd_part_count;
    gendisk* bd_disk;           // set while the device is open, null otherwise
    mutex bd_fsfreeze_mutex;
    int bd_fsfreeze_count;
    atomic_t bd_count;          // references from bdget
};

// Registration of block majors: answers 0 (or the major allocated for 0), -EBUSY when taken.
int register_blkdev(unsigned int major, const char* name);
void unregister_blkdev(unsigned int major, const char* name);
bool blkdev_major_registered(unsigned int major);

gendisk* alloc_disk(int minors, alloc_site site = alloc_site::here());
// Makes the disk visible: its device numbers, its node "/dev/<disk_name>", and, when minors > 1,
// the partitions of its table (host/disks/parttable.h: a GUID table behind a protective MBR, or
// a DOS table with its logical partitions from 5 on; nodes "/dev/<disk_name><n>", or "p<n>"
// after a digit).
void add_disk(gendisk* disk);
void del_gendisk(gendisk* disk);  // invisible from now on; open handles keep working records
void put_disk(gendisk* disk);
void set_capacity(gendisk* disk, sector_t sectors);
sector_t get_capacity(const gendisk* disk);
gendisk* get_gendisk(dev_t dev, int* partno);  // the added disk that serves dev, or null
// Re-reads the partition table of an added disk (after a test wrote one).
int rescan_partitions(gendisk* disk);
// Read-only state, as the kernel keeps it: the disk's flag is copied to every partition, and
// partitions found later take it. It is advice for the layers above (a filesystem mounts
// read-only, an exclusive open for write is refused); a disk whose medium cannot be written
// refuses write opens in its own open and fails write bios itself.
void set_disk_ro(gendisk* disk, int flag);
int get_disk_ro(gendisk* disk);
void set_device_ro(block_device* bdev, int flag);  // the opened device's partition only
int bdev_read_only(block_device* bdev);            // of an opened device; 0 when not open

// A counted reference to the block device of dev; any number yields a record (null only for
// want of memory). The record stays unopened (bd_disk null) until blkdev_get.
block_device* bdget(dev_t dev, alloc_site site = alloc_site::here());
void bdput(block_device* bdev);
block_device* bdgrab(block_device* bdev);
// Opens (by a process or the kernel): binds bd_disk, bd_part, bd_contains, runs the disk's
// fops->open and takes a reference on its owner. 0, -ENXIO when no disk serves the number, or
// the open's error. The last blkdev_put runs fops->release and unbinds the record.
// As in 2.6.32, fops->open and fops->release run for every open and close of a whole disk (a
// partition's first open and last close open and close its whole disk once). Each open holds
// its own reference on the record: balance bdget with bdput whether or not it was opened.
int blkdev_get(block_device* bdev, fmode_t mode);
int blkdev_put(block_device* bdev, fmode_t mode);
// bdget + blkdev_get: close with blkdev_put, then bdput. ERR_PTR on failure (nothing held).
block_device* open_by_devnum(dev_t dev, fmode_t mode);

}  // namespace host
