// Test controls shared by the host's disks (failing and holding bios, the way bios complete,
// counters), the drain of an empty barrier, and the allocation of disk indexes under a block
// major. Each disk's controls live in a record at gendisk->host_private guarded by its own lock
// (the drain has drain_lock of its own, and barriers and releases hold the record through
// lookup_lock); the index table has index_lock. A disk that completes out of order has a thread
// of its own that serves the bios it gathered.
// A bio of a disk without any control set takes no lock: `armed` says which controls are set,
// rewritten under the lock by every change of them and read without it on each bio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "host/testing.h"
#include "host/blkdev_internal.h"
#include "host/disks/disk_internal.h"
#include "host/percpu.h"
#include "host/percpu_counter.h"
#include "host/sched.h"

namespace host {
namespace {

// Bios of one direction overlapping [first, end) fail: those numbered [from, until) of them.
struct fail_range {
    int rw;
    sector_t first, end;
    long seen = 0;
    long from, until;
    int err;
};

// Bits of disk_ctl::armed: which controls a bio must look at under the lock.
enum : unsigned {
    ARMED_HOLD = 1,       // a hold mask is set
    ARMED_REORDER = 2,    // bios are gathered for out-of-order service
    ARMED_FAIL = 4,       // failure counts or ranges are set
    ARMED_PARTIAL = 8,    // bios complete request-style
};

struct disk_ctl {
    gendisk* disk = nullptr;
    std::atomic<unsigned> armed{0};  // ARMED_* bits; written under lock
    std::mutex lock;                 // guards every field up to `sectors`
    std::condition_variable held_cv;  // signalled when a bio is held
    int hold_mask = 0;
    std::deque<bio*> held;           // arrival order
    long fail_count[2] = {0, 0};     // < 0: every bio of that direction
    int fail_err[2] = {-EIO, -EIO};
    std::vector<fail_range> ranges;
    disk_completion completion;
    std::deque<bio*> reordered;      // gathered for the reorder thread, arrival order
    std::condition_variable reorder_cv;  // a bio was gathered, or stopping
    bool reorder_stop = false;
    std::thread reorder_thread;      // runs while reordering was ever asked for
    core::percpu_counter bios[2];     // by direction: every bio is counted on its submitter's slot
    core::percpu_counter sectors[2];
    std::atomic<std::uint64_t> injected{0};
    disk_serve_fn* serve = nullptr;
    // Every bio the disk accepted is counted in the epoch current at its arrival until it ends;
    // a barrier opens a new epoch and waits until the old one has no bio left.
    std::mutex drain_lock;               // one barrier at a time
    std::atomic<unsigned> epoch{0};      // 0 or 1; sequentially consistent
    std::atomic<std::size_t> draining{0};  // barriers past their change of epoch, still waiting
    percpu_counter begun[2]{}, ended[2]{};
    wait_queue_head_t drain_wq;  // the draining barriers sleep on it; every end wakes them
    int holders = 0;             // barriers and releases holding the record (lookup_lock)
    std::condition_variable holders_cv;  // the last of them let go (with lookup_lock)
};

// Guards the look-up of a disk's controls by a barrier or a release of held bios, which then
// holds the record (counted in `holders`) until its drain or its bios' ends are over, and the
// detach's unhooking of them, after which the detach waits for the holders to let go before it
// frees them: a barrier never waits on freed controls, a released bio's end (which may let its
// waiter take the disk away) is counted out in live ones, and no disk waits on another's
// barriers. Held only briefly; never across a drain or a bio's service.
std::mutex lookup_lock;

disk_ctl* ctl_of(gendisk* disk) {
    return disk ? static_cast<disk_ctl*>(disk->host_private) : nullptr;
}

// The disk's controls, held until let_go; null once detached.
disk_ctl* hold_ctl(gendisk* disk) {
    std::lock_guard<std::mutex> g(lookup_lock);
    disk_ctl* ctl = ctl_of(disk);
    if (ctl) ctl->holders++;
    return ctl;
}

void let_go(disk_ctl* ctl) {
    std::lock_guard<std::mutex> g(lookup_lock);
    if (--ctl->holders == 0) ctl->holders_cv.notify_all();
}

int dir_of(const bio* b) { return bio_data_dir(b) ? 1 : 0; }

// Recomputes the armed bits after a change of the controls; ctl->lock held.
void update_armed(disk_ctl* ctl) {
    unsigned a = 0;
    if (ctl->hold_mask) a |= ARMED_HOLD;
    if (ctl->completion.reorder >= 2 && !ctl->reorder_stop) a |= ARMED_REORDER;
    if (ctl->fail_count[0] || ctl->fail_count[1] || !ctl->ranges.empty()) a |= ARMED_FAIL;
    if (ctl->completion.request_style) a |= ARMED_PARTIAL;
    ctl->armed.store(a, std::memory_order_release);
}

bool armed(const disk_ctl* ctl, unsigned bits) {
    return ctl->armed.load(std::memory_order_acquire) & bits;
}

int hold_bit(int rw) { return rw ? DISK_HOLD_WRITES : DISK_HOLD_READS; }

struct index_table {
    std::mutex lock;  // index_lock: guards used
    std::map<unsigned, std::map<int, int>> used;  // major -> index -> minors per disk
};

index_table& indexes() {
    static auto* t = new index_table;
    return *t;
}

bool range_free(const std::map<int, int>& used, int index, int minors) {
    long lo = static_cast<long>(index) * minors, hi = lo + minors;
    for (const auto& [i, m] : used) {
        long ulo = static_cast<long>(i) * m, uhi = ulo + m;
        if (i == index || (lo < uhi && ulo < hi)) return false;
    }
    return true;
}

// Serves bios of a disk in interrupt context, as its completion would run.
void serve_as_irq(disk_ctl* ctl, const std::vector<bio*>& bios) {
    irq_enter();
    for (bio* b : bios) ctl->serve(ctl->disk, b);
    irq_exit();
}

// The reorder thread: once a batch is gathered (or the first bio of it has waited long
// enough), serves it newest first.
void reorder_main(disk_ctl* ctl) {
    std::unique_lock<std::mutex> l(ctl->lock);
    for (;;) {
        ctl->reorder_cv.wait(l, [&] { return ctl->reorder_stop || !ctl->reordered.empty(); });
        if (ctl->reordered.empty()) return;
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(ctl->completion.reorder_wait_us);
        ctl->reorder_cv.wait_until(l, until, [&] {
            return ctl->reorder_stop || ctl->reordered.size() >= ctl->completion.reorder;
        });
        std::size_t n = std::min<std::size_t>(ctl->reordered.size(),
                                              std::max(1u, ctl->completion.reorder));
        std::vector<bio*> batch(ctl->reordered.begin(), ctl->reordered.begin() + long(n));
        ctl->reordered.erase(ctl->reordered.begin(), ctl->reordered.begin() + long(n));
        std::reverse(batch.begin(), batch.end());
        l.unlock();
        serve_as_irq(ctl, batch);
        l.lock();
    }
}

void stop_reordering(disk_ctl* ctl) {
    {
        std::lock_guard<std::mutex> g(ctl->lock);
        ctl->reorder_stop = true;
        update_armed(ctl);
        ctl->reorder_cv.notify_all();
    }
    if (ctl->reorder_thread.joinable()) ctl->reorder_thread.join();
}

// The bytes of b's vectors from bi_idx on: the part of a request-style completion is moved
// over them as a request-based driver does, passing whole vectors and cutting the one it ends
// in at its front.
void advance_vectors(bio* b, unsigned bytes) {
    while (bytes && b->bi_idx < b->bi_vcnt) {
        bio_vec* v = &b->bi_io_vec[b->bi_idx];
        if (bytes >= v->bv_len) {
            bytes -= v->bv_len;
            b->bi_idx++;
        } else {
            v->bv_offset += bytes;
            v->bv_len -= bytes;
            bytes = 0;
        }
    }
}

}  // namespace

bool disk_ctl_attach(gendisk* disk, disk_serve_fn* serve) {
    auto* ctl = new (std::nothrow) disk_ctl;
    if (!ctl) return false;
    ctl->disk = disk;
    ctl->serve = serve;
    init_waitqueue_head(&ctl->drain_wq);
    disk->host_private = ctl;
    return true;
}

namespace {

// Counts an end in epoch e and wakes the barriers draining the disk. The end is counted before
// `draining` is read, as a barrier raises `draining` before it sums the counts: either the
// barrier's sums see the end, or the end sees the barrier and wakes it.
void count_end(disk_ctl* ctl, unsigned e) {
    percpu_counter_inc(&ctl->ended[e]);
    if (ctl->draining.load()) wake_up_all(&ctl->drain_wq);
}

// Counts the bio in the current epoch. A barrier that opens a new epoch between the read of
// the epoch and the count is not held back by the count: the epoch is read again after it, and
// the bio counts itself out and in again when it changed. Either the barrier's sums see the
// count, or the bio sees the new epoch.
void count_in(disk_ctl* ctl, bio* b) {
    for (;;) {
        const unsigned e = ctl->epoch.load();
        percpu_counter_inc(&ctl->begun[e]);
        if (ctl->epoch.load() == e) {
            b->bi_host_drain = e + 1;
            return;
        }
        count_end(ctl, e);
    }
}

// Ends a bio the disk accepted, then counts it out of its epoch: a barrier that waits for the
// bio ends only after the bio's end function has run, as a barrier is issued only once the
// requests before it have completed. The epoch is taken first: the end function may free the
// bio, or submit it again.
void end_counted(disk_ctl* ctl, bio* b, int err) {
    const unsigned drain = b->bi_host_drain;
    b->bi_host_drain = 0;
    bio_endio(b, err);
    if (ctl && drain) count_end(ctl, drain - 1);
}

// Waits until every bio the disk accepted before the call has ended: woken by their ends, never
// by the clock, which a test may have stopped. The caller's own plugged bios go to the disk
// first: they came before the barrier.
void drain(disk_ctl* ctl) {
    might_sleep();
    blk_flush_plug();
    std::lock_guard<std::mutex> g(ctl->drain_lock);
    const unsigned old = ctl->epoch.load();
    ctl->epoch.store(old ^ 1);
    ctl->draining.fetch_add(1);
    wait_event(ctl->drain_wq, percpu_counters_outstanding(&ctl->begun[old], &ctl->ended[old]) <= 0);
    ctl->draining.fetch_sub(1);
}

}  // namespace

bool disk_ctl_enter(gendisk* disk, bio* b) {
    if (!bio_rw_flagged(b, BIO_RW_BARRIER)) {
        disk_ctl* ctl = ctl_of(disk);
        if (ctl) count_in(ctl, b);
        return false;
    }
    // An empty barrier orders what came before it; one with data would also have to hold back
    // what comes after it, which the disks do not do.
    if (b->bi_size) {
        bio_endio(b, -EOPNOTSUPP);
        return true;
    }
    disk_ctl* ctl = hold_ctl(disk);
    if (!ctl) return false;  // detached: nothing is held or counted any more
    drain(ctl);
    let_go(ctl);
    bio_endio(b, 0);
    return true;
}

// No bio is held from here on, so that a barrier waiting for the disk's bios ends once those
// still being served have.
void disk_ctl_quiesce(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    stop_reordering(ctl);  // serves what it gathered
    std::deque<bio*> left;
    {
        std::lock_guard<std::mutex> g(ctl->lock);
        ctl->hold_mask = 0;
        update_armed(ctl);
        left.swap(ctl->held);
    }
    for (bio* b : left) end_counted(ctl, b, -EIO);
}

// The controls go once no barrier or release is left inside them.
void disk_ctl_detach(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    disk_ctl_quiesce(disk);
    {
        std::unique_lock<std::mutex> l(lookup_lock);
        disk->host_private = nullptr;
        ctl->holders_cv.wait(l, [&] { return ctl->holders == 0; });
    }
    delete ctl;
}

bool disk_ctl_hold_bio(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl || !armed(ctl, ARMED_HOLD | ARMED_REORDER)) return false;
    std::lock_guard<std::mutex> g(ctl->lock);
    if (ctl->hold_mask & hold_bit(dir_of(b))) {
        ctl->held.push_back(b);
        ctl->held_cv.notify_all();
        return true;
    }
    if (ctl->completion.reorder < 2 || ctl->reorder_stop) return false;
    if (!ctl->reorder_thread.joinable()) ctl->reorder_thread = std::thread(reorder_main, ctl);
    ctl->reordered.push_back(b);
    ctl->reorder_cv.notify_all();
    return true;
}

int disk_ctl_start(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return 0;
    int rw = dir_of(b);
    ctl->bios[rw].inc();
    if (!armed(ctl, ARMED_FAIL)) return 0;
    std::lock_guard<std::mutex> g(ctl->lock);
    const sector_t first = b->bi_sector, end = b->bi_sector + (bio_sectors(b) ? bio_sectors(b) : 1);
    int err = 0;
    for (fail_range& r : ctl->ranges) {
        if (r.rw != rw || end <= r.first || r.end <= first) continue;
        long n = ++r.seen;
        if (!err && n >= r.from && n < r.until) err = r.err;
    }
    if (!err && ctl->fail_count[rw]) {
        if (ctl->fail_count[rw] > 0 && --ctl->fail_count[rw] == 0) update_armed(ctl);
        err = ctl->fail_err[rw];
    }
    if (err) ctl->injected.fetch_add(1);
    return err;
}

void disk_ctl_end(gendisk* disk, bio* b, int err) {
    disk_ctl* ctl = ctl_of(disk);
    disk_completion c;
    if (ctl && armed(ctl, ARMED_PARTIAL)) {
        std::lock_guard<std::mutex> g(ctl->lock);
        c = ctl->completion;
    }
    if (c.request_style) {
        // The parts before the last: each moves the position over its bytes. The last one only
        // takes bi_size to 0, as the completion of a request's last bytes does.
        const unsigned part = c.part_bytes >= SECTOR_SIZE ? c.part_bytes & ~(SECTOR_SIZE - 1) : 0;
        while (part && !err && b->bi_size > part) {
            b->bi_size -= part;
            b->bi_sector += part >> SECTOR_SHIFT;
            advance_vectors(b, part);
        }
        b->bi_sector += b->bi_size >> SECTOR_SHIFT;
        b->bi_size = 0;
    }
    end_counted(ctl, b, err);
}

void disk_ctl_served(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (ctl) ctl->sectors[dir_of(b)].add(bio_sectors(b));
}

void disk_fail(gendisk* disk, int rw, long count, int err) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    rw = rw ? 1 : 0;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->fail_count[rw] = count;
    ctl->fail_err[rw] = err;
    update_armed(ctl);
}

void disk_fail_range(gendisk* disk, int rw, sector_t first, sector_t sectors, long count, int err,
                     long nth) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl || sectors == 0 || count == 0) return;
    if (nth < 1) nth = 1;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->ranges.push_back({rw ? 1 : 0, first, first + sectors, 0, nth,
                           count < 0 ? LONG_MAX : nth + count, err});
    update_armed(ctl);
}

void disk_fail_clear(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->ranges.clear();
    ctl->fail_count[0] = ctl->fail_count[1] = 0;
    update_armed(ctl);
}

void disk_set_completion(gendisk* disk, const disk_completion& c) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->completion = c;
    update_armed(ctl);
    ctl->reorder_cv.notify_all();  // a smaller batch is served at once
}

void disk_hold(gendisk* disk, int mask) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->hold_mask = mask & (DISK_HOLD_READS | DISK_HOLD_WRITES);
    update_armed(ctl);
}

std::size_t disk_held_count(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return 0;
    std::lock_guard<std::mutex> g(ctl->lock);
    return ctl->held.size();
}

// The released bios are served on the calling thread; the controls stay until the last of
// them has been counted out after its end, which may have let its waiter take the disk away.
std::size_t disk_release_held(gendisk* disk, std::size_t n) {
    disk_ctl* ctl = hold_ctl(disk);
    if (!ctl) return 0;
    std::deque<bio*> out;
    {
        std::lock_guard<std::mutex> g(ctl->lock);
        while (out.size() < n && !ctl->held.empty()) {
            out.push_back(ctl->held.front());
            ctl->held.pop_front();
        }
    }
    disk_serve_fn* serve = ctl->serve;
    for (bio* b : out) serve(disk, b);
    let_go(ctl);
    return out.size();
}

bool disk_wait_held(gendisk* disk, std::size_t n, unsigned timeout_ms) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return n == 0;
    std::unique_lock<std::mutex> l(ctl->lock);
    return ctl->held_cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                 [&] { return ctl->held.size() >= n; });
}

std::size_t disk_barriers_waiting(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? ctl->draining.load() : 0;
}

std::uint64_t disk_bios_seen(gendisk* disk, int rw) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? static_cast<std::uint64_t>(ctl->bios[rw ? 1 : 0].sum()) : 0;
}

std::uint64_t disk_faults_injected(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? ctl->injected.load() : 0;
}

std::uint64_t disk_sectors_seen(gendisk* disk, int rw) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? static_cast<std::uint64_t>(ctl->sectors[rw ? 1 : 0].sum()) : 0;
}

int disk_index_claim(unsigned major, const char* name, int minors, int max_index) {
    index_table& t = indexes();
    std::lock_guard<std::mutex> g(t.lock);
    std::map<int, int>& used = t.used[major];
    for (int i = 0; i < max_index; ++i) {
        if (!range_free(used, i, minors)) continue;
        if (used.empty() && register_blkdev(major, name) < 0) return -1;
        used[i] = minors;
        return i;
    }
    return -1;
}

void disk_index_release(unsigned major, const char* name, int index) {
    index_table& t = indexes();
    std::lock_guard<std::mutex> g(t.lock);
    std::map<int, int>& used = t.used[major];
    if (!used.erase(index)) return;
    if (used.empty()) unregister_blkdev(major, name);
}

}  // namespace host
