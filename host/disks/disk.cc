// Test controls shared by the host's disks (failing and holding bios, counters) and the
// allocation of disk indexes under a block major. Each disk's controls live in a record at
// gendisk->host_private guarded by its own lock; the index table has index_lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "host/testing.h"
#include "host/disks/disk_internal.h"

namespace host {
namespace {

struct disk_ctl {
    std::mutex lock;                 // guards hold_mask, held, fail_count, fail_err
    std::condition_variable held_cv;  // signalled when a bio is held
    int hold_mask = 0;
    std::deque<bio*> held;           // arrival order
    long fail_count[2] = {0, 0};     // < 0: every bio of that direction
    int fail_err[2] = {-EIO, -EIO};
    std::atomic<std::uint64_t> bios[2] = {0, 0};
    std::atomic<std::uint64_t> sectors[2] = {0, 0};
    disk_serve_fn* serve = nullptr;
};

disk_ctl* ctl_of(gendisk* disk) {
    return disk ? static_cast<disk_ctl*>(disk->host_private) : nullptr;
}

int dir_of(const bio* b) { return bio_data_dir(b) ? 1 : 0; }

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

}  // namespace

bool disk_ctl_attach(gendisk* disk, disk_serve_fn* serve) {
    auto* ctl = new (std::nothrow) disk_ctl;
    if (!ctl) return false;
    ctl->serve = serve;
    disk->host_private = ctl;
    return true;
}

void disk_ctl_detach(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    std::deque<bio*> left;
    {
        std::lock_guard<std::mutex> g(ctl->lock);
        left.swap(ctl->held);
    }
    for (bio* b : left) bio_endio(b, -EIO);
    disk->host_private = nullptr;
    delete ctl;
}

bool disk_ctl_hold_bio(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return false;
    std::lock_guard<std::mutex> g(ctl->lock);
    if (!(ctl->hold_mask & hold_bit(dir_of(b)))) return false;
    ctl->held.push_back(b);
    ctl->held_cv.notify_all();
    return true;
}

int disk_ctl_start(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return 0;
    int rw = dir_of(b);
    ctl->bios[rw].fetch_add(1);
    std::lock_guard<std::mutex> g(ctl->lock);
    if (!ctl->fail_count[rw]) return 0;
    if (ctl->fail_count[rw] > 0) ctl->fail_count[rw]--;
    return ctl->fail_err[rw];
}

void disk_ctl_served(gendisk* disk, bio* b) {
    disk_ctl* ctl = ctl_of(disk);
    if (ctl) ctl->sectors[dir_of(b)].fetch_add(bio_sectors(b));
}

void disk_fail(gendisk* disk, int rw, long count, int err) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    rw = rw ? 1 : 0;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->fail_count[rw] = count;
    ctl->fail_err[rw] = err;
}

void disk_hold(gendisk* disk, int mask) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return;
    std::lock_guard<std::mutex> g(ctl->lock);
    ctl->hold_mask = mask & (DISK_HOLD_READS | DISK_HOLD_WRITES);
}

std::size_t disk_held_count(gendisk* disk) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return 0;
    std::lock_guard<std::mutex> g(ctl->lock);
    return ctl->held.size();
}

std::size_t disk_release_held(gendisk* disk, std::size_t n) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return 0;
    std::deque<bio*> out;
    {
        std::lock_guard<std::mutex> g(ctl->lock);
        while (out.size() < n && !ctl->held.empty()) {
            out.push_back(ctl->held.front());
            ctl->held.pop_front();
        }
    }
    for (bio* b : out) ctl->serve(disk, b);
    return out.size();
}

bool disk_wait_held(gendisk* disk, std::size_t n, unsigned timeout_ms) {
    disk_ctl* ctl = ctl_of(disk);
    if (!ctl) return n == 0;
    std::unique_lock<std::mutex> l(ctl->lock);
    return ctl->held_cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                 [&] { return ctl->held.size() >= n; });
}

std::uint64_t disk_bios_seen(gendisk* disk, int rw) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? ctl->bios[rw ? 1 : 0].load() : 0;
}

std::uint64_t disk_sectors_seen(gendisk* disk, int rw) {
    disk_ctl* ctl = ctl_of(disk);
    return ctl ? ctl->sectors[rw ? 1 : 0].load() : 0;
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
