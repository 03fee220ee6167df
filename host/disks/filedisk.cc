// A disk backed by an image file. Its make_request_fn queues each bio for a pool of completion
// threads, which do the real pread/pwrite without any lock and end the bio inside
// irq_enter/irq_exit: they stand for the disk's interrupt. `lock` of each disk guards its queue
// of bios and the counts of bios being served; no lock is held across I/O or bio_endio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/disks/disk_internal.h"
#include "host/disks/filedisk.h"
#include "host/printk.h"
#include "host/sched.h"

namespace host {
namespace {

inline constexpr int FILEDISK_MAX_INDEX = 26;  // sda .. sdz

struct filedisk {
    gendisk* disk = nullptr;
    request_queue* queue = nullptr;
    int fd = -1;
    bool read_only = false;  // the image is open read-only: writes are refused
    sector_t sectors = 0;
    int index = -1;
    std::string path;
    std::mutex lock;                  // guards pending, busy, stopping
    std::condition_variable work_cv;  // a bio was queued, or stopping
    std::condition_variable idle_cv;  // nothing queued or being served
    std::deque<bio*> pending;
    int busy = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// A read-only image refuses an open for write, as a write-protected disk's driver does.
int filedisk_open(block_device* bdev, fmode_t mode) {
    auto* fdk = static_cast<filedisk*>(bdev->bd_disk->private_data);
    return fdk->read_only && (mode & FMODE_WRITE) ? -EROFS : 0;
}

const block_device_operations filedisk_fops = {
    .open = filedisk_open,
};

// Moves all of [pos, pos+len) of the image, retrying short transfers.
int file_io(int fd, bool write, unsigned char* mem, std::size_t len, off_t pos) {
    while (len) {
        ssize_t n = write ? ::pwrite(fd, mem, len, pos) : ::pread(fd, mem, len, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        mem += n;
        pos += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int filedisk_transfer(filedisk* fdk, bio* b) {
    if (b->bi_sector > fdk->sectors || bio_sectors(b) > fdk->sectors - b->bi_sector)
        return -EIO;
    bool write = bio_data_dir(b) == WRITE;
    if (write && fdk->read_only) return -EROFS;
    off_t pos = static_cast<off_t>(b->bi_sector << SECTOR_SHIFT);
    bio_vec* bv;
    unsigned i;
    bio_for_each_segment(bv, b, i) {
        auto* mem = static_cast<unsigned char*>(page_address(bv->bv_page)) + bv->bv_offset;
        int err = file_io(fdk->fd, write, mem, bv->bv_len, pos);
        if (err) return err;
        pos += bv->bv_len;
    }
    return 0;
}

void filedisk_complete(filedisk* fdk, bio* b) {
    int err = disk_ctl_start(fdk->disk, b);
    if (!err) err = filedisk_transfer(fdk, b);
    if (!err) disk_ctl_served(fdk->disk, b);
    irq_enter();
    disk_ctl_end(fdk->disk, b, err);
    irq_exit();
}

// One completion thread: serves queued bios until the disk stops and its queue is empty.
void filedisk_thread(filedisk* fdk, int n) {
    char comm[DISK_NAME_LEN + 16];  // set_task_comm cuts it to the task's length
    std::snprintf(comm, sizeof(comm), "%s/%d", fdk->disk->disk_name, n);
    set_task_comm(get_current(), comm);
    std::unique_lock<std::mutex> l(fdk->lock);
    for (;;) {
        fdk->work_cv.wait(l, [&] { return fdk->stopping || !fdk->pending.empty(); });
        if (fdk->pending.empty()) return;
        bio* b = fdk->pending.front();
        fdk->pending.pop_front();
        fdk->busy++;
        l.unlock();
        filedisk_complete(fdk, b);
        l.lock();
        if (--fdk->busy == 0 && fdk->pending.empty()) fdk->idle_cv.notify_all();
    }
}

void filedisk_queue(gendisk* disk, bio* b) {
    auto* fdk = static_cast<filedisk*>(disk->private_data);
    std::lock_guard<std::mutex> g(fdk->lock);
    fdk->pending.push_back(b);
    fdk->work_cv.notify_one();
}

int filedisk_make_request(request_queue* q, bio* b) {
    auto* fdk = static_cast<filedisk*>(q->queuedata);
    if (!disk_ctl_hold_bio(fdk->disk, b)) filedisk_queue(fdk->disk, b);
    return 0;
}

void filedisk_stop_threads(filedisk* fdk) {
    {
        std::lock_guard<std::mutex> g(fdk->lock);
        fdk->stopping = true;
        fdk->work_cv.notify_all();
    }
    for (std::thread& t : fdk->threads) t.join();
    fdk->threads.clear();
}

void filedisk_free(filedisk* fdk) {
    filedisk_stop_threads(fdk);
    if (fdk->disk) {
        disk_ctl_detach(fdk->disk);
        put_disk(fdk->disk);
    }
    if (fdk->queue) blk_cleanup_queue(fdk->queue);
    if (fdk->index >= 0) disk_index_release(FILEDISK_MAJOR, "sd", fdk->index);
    if (fdk->fd >= 0) ::close(fdk->fd);
    delete fdk;
}

// Opens the image and sizes the disk; false (logged) when it cannot be used.
bool filedisk_open_image(filedisk* fdk, const char* image_path) {
    fdk->fd = ::open(image_path, (fdk->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fdk->fd < 0) {
        printk(KERN_ERR "filedisk: cannot open %s: %s\n", image_path, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fdk->fd, &st) < 0 || st.st_size < static_cast<off_t>(SECTOR_SIZE)) {
        printk(KERN_ERR "filedisk: %s holds no whole sector\n", image_path);
        return false;
    }
    fdk->sectors = static_cast<sector_t>(st.st_size) >> SECTOR_SHIFT;
    return true;
}

// The queue, the disk record and the controls; false (logged) when memory or names run out.
bool filedisk_setup(filedisk* fdk, int minors) {
    fdk->index = disk_index_claim(FILEDISK_MAJOR, "sd", minors, FILEDISK_MAX_INDEX);
    if (fdk->index < 0) {
        printk(KERN_ERR "filedisk: no free disk name for %s\n", fdk->path.c_str());
        return false;
    }
    fdk->queue = blk_alloc_queue(GFP_KERNEL);
    fdk->disk = fdk->queue ? alloc_disk(minors) : nullptr;
    if (!fdk->disk || !disk_ctl_attach(fdk->disk, filedisk_queue)) {
        printk(KERN_ERR "filedisk: out of memory for %s\n", fdk->path.c_str());
        return false;
    }
    blk_queue_make_request(fdk->queue, filedisk_make_request);
    fdk->queue->queuedata = fdk;
    gendisk* disk = fdk->disk;
    disk->major = FILEDISK_MAJOR;
    disk->first_minor = fdk->index * minors;
    disk->fops = &filedisk_fops;
    disk->queue = fdk->queue;
    disk->private_data = fdk;
    std::snprintf(disk->disk_name, DISK_NAME_LEN, "sd%c", 'a' + fdk->index);
    set_capacity(disk, fdk->sectors);
    if (fdk->read_only) set_disk_ro(disk, 1);
    return true;
}

}  // namespace

gendisk* filedisk_create(const char* image_path, int minors, int completion_threads,
                         bool read_only) {
    if (minors < 1) minors = 1;
    if (completion_threads < 1) completion_threads = 1;
    auto* fdk = new (std::nothrow) filedisk;
    if (!fdk) return nullptr;
    fdk->path = image_path;
    fdk->read_only = read_only;
    if (!filedisk_open_image(fdk, image_path) || !filedisk_setup(fdk, minors)) {
        filedisk_free(fdk);
        return nullptr;
    }
    for (int n = 0; n < completion_threads; ++n) fdk->threads.emplace_back(filedisk_thread, fdk, n);
    add_disk(fdk->disk);  // reads the partition table through the completion threads
    return fdk->disk;
}

void filedisk_drain(gendisk* disk) {
    auto* fdk = static_cast<filedisk*>(disk->private_data);
    std::unique_lock<std::mutex> l(fdk->lock);
    fdk->idle_cv.wait(l, [&] { return fdk->pending.empty() && fdk->busy == 0; });
}

void filedisk_destroy(gendisk* disk) {
    if (!disk) return;
    auto* fdk = static_cast<filedisk*>(disk->private_data);
    if (gendisk_in_use(disk))
        printk(KERN_ERR "filedisk: %s destroyed while open\n", disk->disk_name);
    del_gendisk(disk);
    disk_ctl_detach(disk);  // held bios fail; nothing reaches the queue after this
    filedisk_drain(disk);
    filedisk_free(fdk);
}

}  // namespace host
