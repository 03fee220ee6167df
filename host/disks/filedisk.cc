// A disk backed by an image file, served as a request-based disk. Its make_request_fn queues
// each bio (a plugged task's bios come together when its plug ends); the disk's service
// threads take everything queued at once, sort it by direction and position and merge
// contiguous bios into requests (the elevator). A thread with a ring submits its requests to
// io_uring and reaps their completions in batches (a lone request it moves itself, as a
// hand-off would only delay it); without one (the kernel refused the rings, or a test asked
// for the old way) it serves each request with pread/pwrite itself. Either way the requests'
// bios end on the service thread inside irq_enter/irq_exit: the threads stand for the disk's
// interrupt. `lock` of each disk guards its queue of bios and the count of bios being served;
// no lock is held across I/O or bio_endio. An empty barrier waits in its submitter until every
// bio the disk accepted before it has ended (disk.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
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
#include "host/testing.h"

// Last: the kernel's headers it brings define macros that clash with the host's names.
#include <liburing.h>

namespace host {
namespace {

inline constexpr int FILEDISK_MAX_INDEX = 26;  // sda .. sdz
inline constexpr std::size_t REQUEST_MAX_BYTES = 1u << 20;
inline constexpr std::size_t REQUEST_MAX_SEGMENTS = IOV_MAX;
inline constexpr unsigned RING_ENTRIES = 64;  // requests in flight per service thread

std::atomic<bool> use_uring{true};

// Contiguous bios of one direction, moved by one vectored transfer. `done` counts the bytes
// already moved: a short transfer goes out again for the rest, and when the rest fails, the
// bios wholly inside those bytes still end well, as a disk completes a request's good part.
struct request {
    bool write = false;
    off_t pos = 0;
    std::size_t bytes = 0;
    std::size_t done = 0;
    int err = 0;
    std::vector<iovec> iov;  // the part not moved yet
    std::vector<bio*> bios;  // in position order
};

struct filedisk {
    gendisk* disk = nullptr;
    request_queue* queue = nullptr;
    int fd = -1;
    bool read_only = false;  // the image is open read-only: writes are refused
    sector_t sectors = 0;
    int index = -1;
    std::string path;
    std::mutex lock;                  // guards pending, busy, idle, stopping
    std::condition_variable work_cv;  // a bio was queued, or stopping
    std::condition_variable idle_cv;  // nothing queued or being served
    std::deque<bio*> pending;
    int busy = 0;  // bios taken by a service thread and not yet ended
    int idle = 0;  // service threads waiting for work_cv
    bool stopping = false;
    std::vector<std::unique_ptr<io_uring>> rings;  // one per service thread, or none
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> requests{0};
};

// A read-only image refuses an open for write, as a write-protected disk's driver does.
int filedisk_open(block_device* bdev, fmode_t mode) {
    auto* fdk = static_cast<filedisk*>(bdev->bd_disk->private_data);
    return fdk->read_only && (mode & FMODE_WRITE) ? -EROFS : 0;
}

const block_device_operations filedisk_fops = {
    .open = filedisk_open,
};

// The error a bio must end with before any data moves, or 0: one that is not whole sectors
// inside the image fails (its bytes past the last whole sector would reach past the end).
int filedisk_check(filedisk* fdk, bio* b) {
    if (b->bi_sector > fdk->sectors || bio_sectors(b) > fdk->sectors - b->bi_sector ||
        (b->bi_size & (SECTOR_SIZE - 1)))
        return -EIO;
    if (bio_data_dir(b) == WRITE && fdk->read_only) return -EROFS;
    return 0;
}

// Drops the first n bytes of the request's vectors after a short transfer.
void request_advance(request* rq, std::size_t n) {
    rq->pos += static_cast<off_t>(n);
    rq->done += n;
    std::size_t i = 0;
    while (n && i < rq->iov.size()) {
        iovec& v = rq->iov[i];
        if (n >= v.iov_len) {
            n -= v.iov_len;
            ++i;
        } else {
            v.iov_base = static_cast<unsigned char*>(v.iov_base) + n;
            v.iov_len -= n;
            n = 0;
        }
    }
    rq->iov.erase(rq->iov.begin(), rq->iov.begin() + static_cast<long>(i));
}

// Takes the result of one transfer of the request: true when the request is over (moved
// whole, or failed), false when the rest must go out again.
bool request_result(request* rq, long res) {
    if (res == -EINTR || res == -EAGAIN) return false;
    if (res <= 0) {  // an error, or the image ends before the request
        rq->err = -EIO;
        return true;
    }
    request_advance(rq, static_cast<std::size_t>(res));
    return rq->iov.empty();
}

// Moves the whole request with preadv/pwritev on the calling thread.
void request_run_sync(filedisk* fdk, request* rq) {
    while (!rq->iov.empty()) {
        const int cnt = static_cast<int>(rq->iov.size());
        ssize_t n = rq->write ? ::pwritev(fdk->fd, rq->iov.data(), cnt, rq->pos)
                              : ::preadv(fdk->fd, rq->iov.data(), cnt, rq->pos);
        if (request_result(rq, n < 0 ? -errno : n)) return;
    }
}

// The elevator: checks each bio (an injected failure or a bad one becomes a request of its own
// that ends with its error and moves nothing), sorts the others by direction and position and
// merges each run of contiguous bios into one request, within the request limits. Requests
// with data to move go to `out`, the others to `over`.
void build_requests(filedisk* fdk, std::vector<bio*>& batch, std::deque<request*>& out,
                    std::vector<request*>& over) {
    std::vector<bio*> ok;
    ok.reserve(batch.size());
    for (bio* b : batch) {
        int err = disk_ctl_start(fdk->disk, b);
        if (!err) err = filedisk_check(fdk, b);
        if (!err && b->bi_size) {
            ok.push_back(b);
            continue;
        }
        auto* rq = new request;
        rq->err = err;
        rq->bios.push_back(b);
        over.push_back(rq);
    }
    std::stable_sort(ok.begin(), ok.end(), [](const bio* a, const bio* b) {
        const int da = bio_data_dir(a), db = bio_data_dir(b);
        return da != db ? da < db : a->bi_sector < b->bi_sector;
    });
    request* cur = nullptr;
    for (bio* b : ok) {
        const bool write = bio_data_dir(b) == WRITE;
        const off_t pos = static_cast<off_t>(b->bi_sector << SECTOR_SHIFT);
        const std::size_t segs = b->bi_vcnt - b->bi_idx;
        if (!cur || cur->write != write || cur->pos + static_cast<off_t>(cur->bytes) != pos ||
            cur->bytes + b->bi_size > REQUEST_MAX_BYTES ||
            cur->iov.size() + segs > REQUEST_MAX_SEGMENTS) {
            cur = new request;
            cur->write = write;
            cur->pos = pos;
            out.push_back(cur);
        }
        bio_vec* bv;
        unsigned i;
        bio_for_each_segment(bv, b, i) {
            auto* mem = static_cast<unsigned char*>(page_address(bv->bv_page)) + bv->bv_offset;
            cur->iov.push_back({mem, bv->bv_len});
        }
        cur->bytes += b->bi_size;
        cur->bios.push_back(b);
    }
}

// Ends the bios of finished requests, in interrupt context, and frees the requests.
void finish_requests(filedisk* fdk, std::vector<request*>& over) {
    if (over.empty()) return;
    int ended = 0;
    irq_enter();
    for (request* rq : over) {
        std::size_t end = 0;  // of the bio in the request's bytes
        for (bio* b : rq->bios) {
            end += b->bi_size;
            const int err = b->bi_size && end <= rq->done ? 0 : rq->err;
            if (!err) disk_ctl_served(fdk->disk, b);
            disk_ctl_end(fdk->disk, b, err);
            ++ended;
        }
    }
    irq_exit();
    fdk->requests.fetch_add(over.size(), std::memory_order_relaxed);
    for (request* rq : over) delete rq;
    over.clear();
    std::lock_guard<std::mutex> g(fdk->lock);
    fdk->busy -= ended;
    if (fdk->busy == 0 && fdk->pending.empty()) fdk->idle_cv.notify_all();
}

// Waits for queued bios unless `wait` is false, and takes all of them; false when the disk
// stops with nothing queued.
bool take_pending(filedisk* fdk, bool wait, std::vector<bio*>& batch) {
    std::unique_lock<std::mutex> l(fdk->lock);
    if (wait) {
        fdk->idle++;
        fdk->work_cv.wait(l, [&] { return fdk->stopping || !fdk->pending.empty(); });
        fdk->idle--;
        if (fdk->pending.empty()) return false;
    }
    batch.assign(fdk->pending.begin(), fdk->pending.end());
    fdk->pending.clear();
    fdk->busy += static_cast<int>(batch.size());
    return true;
}

// A service thread with a ring: submits the requests built from what was queued, waits for at
// least one completion, reaps every completion there is, and ends the finished requests' bios.
// It takes newly queued bios between waits, so that while requests are out more bios gather
// and merge.
void serve_with_ring(filedisk* fdk, io_uring* ring) {
    std::deque<request*> ready;  // built, not yet submitted
    std::vector<request*> over;
    std::vector<bio*> batch;
    unsigned inflight = 0;
    for (;;) {
        const bool wait = inflight == 0 && ready.empty();
        if (!take_pending(fdk, wait, batch)) return;
        build_requests(fdk, batch, ready, over);
        batch.clear();
        // A lone request gains nothing from the ring but a hand-off to the kernel's workers
        // (buffered writes are not done inline): it is moved right here.
        if (inflight == 0 && ready.size() == 1) {
            request_run_sync(fdk, ready.front());
            over.push_back(ready.front());
            ready.clear();
        }
        while (!ready.empty() && inflight < RING_ENTRIES) {
            io_uring_sqe* sqe = io_uring_get_sqe(ring);
            if (!sqe) break;
            request* rq = ready.front();
            ready.pop_front();
            const auto cnt = static_cast<unsigned>(rq->iov.size());
            if (rq->write)
                io_uring_prep_writev(sqe, fdk->fd, rq->iov.data(), cnt, rq->pos);
            else
                io_uring_prep_readv(sqe, fdk->fd, rq->iov.data(), cnt, rq->pos);
            io_uring_sqe_set_data(sqe, rq);
            inflight++;
        }
        if (inflight) {
            int ret = io_uring_submit_and_wait(ring, 1);
            if (ret < 0 && ret != -EINTR && ret != -EAGAIN && ret != -EBUSY)
                printk(KERN_ERR "filedisk: %s: io_uring_enter: %s\n", fdk->disk->disk_name,
                       std::strerror(-ret));
            unsigned head, seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(ring, head, cqe) {
                auto* rq = static_cast<request*>(io_uring_cqe_get_data(cqe));
                ++seen;
                --inflight;
                if (request_result(rq, cqe->res))
                    over.push_back(rq);
                else
                    ready.push_front(rq);
            }
            io_uring_cq_advance(ring, seen);
        }
        finish_requests(fdk, over);
    }
}

// A service thread without a ring: serves what it takes with pread/pwrite itself.
void serve_sync(filedisk* fdk) {
    std::deque<request*> ready;
    std::vector<request*> over;
    std::vector<bio*> batch;
    while (take_pending(fdk, true, batch)) {
        build_requests(fdk, batch, ready, over);
        batch.clear();
        for (request* rq : ready) {
            request_run_sync(fdk, rq);
            over.push_back(rq);
        }
        ready.clear();
        finish_requests(fdk, over);
    }
}

void filedisk_thread(filedisk* fdk, int n) {
    char comm[DISK_NAME_LEN + 16];  // set_task_comm cuts it to the task's length
    std::snprintf(comm, sizeof(comm), "%s/%d", fdk->disk->disk_name, n);
    set_task_comm(get_current(), comm);
    if (fdk->rings.empty())
        serve_sync(fdk);
    else
        serve_with_ring(fdk, fdk->rings[static_cast<std::size_t>(n)].get());
}

void filedisk_queue(gendisk* disk, bio* b) {
    auto* fdk = static_cast<filedisk*>(disk->private_data);
    std::lock_guard<std::mutex> g(fdk->lock);
    fdk->pending.push_back(b);
    if (fdk->idle) fdk->work_cv.notify_one();
}

// Takes the bios a task's plug gathered for the disk, all at once.
void filedisk_dispatch(gendisk* disk, bio** bios, std::size_t n) {
    auto* fdk = static_cast<filedisk*>(disk->private_data);
    std::lock_guard<std::mutex> g(fdk->lock);
    fdk->pending.insert(fdk->pending.end(), bios, bios + n);
    if (fdk->idle) fdk->work_cv.notify_one();
}

int filedisk_make_request(request_queue* q, bio* b) {
    auto* fdk = static_cast<filedisk*>(q->queuedata);
    if (disk_ctl_enter(fdk->disk, b)) return 0;
    if (disk_ctl_hold_bio(fdk->disk, b)) return 0;
    if (!blk_plug_bio(fdk->disk, b, filedisk_dispatch)) filedisk_queue(fdk->disk, b);
    return 0;
}

// One ring per service thread; none at all when the kernel refuses any of them, so that the
// disk falls back to serving with pread/pwrite as a whole.
void filedisk_setup_rings(filedisk* fdk, int threads) {
    if (!use_uring.load()) return;
    for (int n = 0; n < threads; ++n) {
        auto ring = std::make_unique<io_uring>();
        int err = io_uring_queue_init(RING_ENTRIES, ring.get(), 0);
        if (err < 0) {
            printk(KERN_INFO "filedisk: %s: no io_uring (%s), serving with pread/pwrite\n",
                   fdk->path.c_str(), std::strerror(-err));
            for (auto& r : fdk->rings) io_uring_queue_exit(r.get());
            fdk->rings.clear();
            return;
        }
        fdk->rings.push_back(std::move(ring));
    }
}

void filedisk_stop_threads(filedisk* fdk) {
    {
        std::lock_guard<std::mutex> g(fdk->lock);
        fdk->stopping = true;
        fdk->work_cv.notify_all();
    }
    for (std::thread& t : fdk->threads) t.join();
    fdk->threads.clear();
    for (auto& r : fdk->rings) io_uring_queue_exit(r.get());
    fdk->rings.clear();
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
    fdk->queue->request_based = 1;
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
    filedisk_setup_rings(fdk, completion_threads);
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
    disk_ctl_quiesce(disk);  // held bios fail, gathered ones are queued: the drain ends
    filedisk_drain(disk);
    disk_ctl_detach(disk);   // no bio in service uses the controls any more
    filedisk_free(fdk);
}

void filedisk_use_uring(bool on) { use_uring.store(on); }

bool filedisk_uring_active(gendisk* disk) {
    return !static_cast<filedisk*>(disk->private_data)->rings.empty();
}

std::uint64_t filedisk_requests_served(gendisk* disk) {
    return static_cast<filedisk*>(disk->private_data)->requests.load(std::memory_order_relaxed);
}

}  // namespace host
