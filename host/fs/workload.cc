// The writer workload. Each write stamps its bytes with the file's next generation, so that data
// left over from an older write, from another file or from a hole reads back different from the
// model; the model is simply the bytes every live file must hold.
#include "host/fs/workload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/fs/extfs.h"
#include "host/printk.h"
#include "host/sched.h"

namespace host {

// One live file of the model. Each operation changes the filesystem first and data only once that
// succeeded, so data.size() is the file's expected size and stays within cfg.max_file_bytes. A gen
// of 0 means created but never written.
struct wl_file {
    std::uint32_t gen;                // generation of the file's latest write
    std::vector<unsigned char> data;  // what the file must hold
};

enum wl_kind { WL_CREATE, WL_APPEND, WL_OVERWRITE, WL_TRUNCATE, WL_DELETE, WL_READ, WL_KINDS };

struct workload {
    super_block* sb;
    // The private copy whose limits workload_create raises to at least 1; the operations below
    // rely on that.
    workload_config cfg;
    std::string prefix;
    process* proc;
    std::mutex ctl_lock;      // serialises start, stop, check and destroy; held across the join
    std::thread thread;       // guarded by ctl_lock: joinable from start until the stop's join
    std::atomic<bool> stop_req{false};
    int error = 0;            // the writer's first error: written by it, read after the join
    std::mutex lock;          // pairs with progress; guards ended
    std::condition_variable progress;  // notified after each operation and when the writer ends
    bool ended = false;
    std::atomic<std::uint64_t> counts[WL_KINDS] = {};
    std::atomic<std::uint64_t> bytes_written{0};
    // Counts successful operations since creation. A restart does not reset it, so both
    // cfg.max_ops and workload_wait_ops work on the total over all runs.
    std::atomic<std::uint64_t> ops{0};
    // The writer's own state while it runs; the caller's between a stop and the next start.
    std::mt19937_64 rng;
    std::map<std::uint32_t, wl_file> files;  // live files by id
    // Only counts up: a deleted file's id is not handed out again, so a later file gets a new
    // name.
    std::uint32_t next_id = 0;
    std::vector<unsigned char> buf;  // scratch for one write or read
};

using wl_iter = std::map<std::uint32_t, wl_file>::iterator;

// Byte `off` of the content that generation `gen` of file `id` writes.
static unsigned char wl_byte(std::uint32_t id, std::uint32_t gen, std::uint64_t off) {
    // Offsets are grouped into words of eight bytes that share one hash, and the low three bits of
    // the offset pick the byte. Offset 13 lies in word 1 and takes byte 5, a shift by 40. The
    // content therefore does not depend on where a write begins or ends.
    std::uint64_t x = id * 0x9E3779B97F4A7C15ull + gen * 0xBF58476D1CE4E5B9ull +
                      (off >> 3) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return static_cast<unsigned char>(x >> ((off & 7) * 8));
}

static std::string name_of(workload* w, std::uint32_t id) { return w->prefix + std::to_string(id); }

// Draws from 0 to n - 1, and answers 0 for n == 0 without advancing the generator.
static std::uint64_t rnd(workload* w, std::uint64_t n) { return n ? w->rng() % n : 0; }

static int failed(workload* w, const char* what, std::uint32_t id, int err) {
    printk(KERN_ERR "writer: %s of %s failed: %d\n", what, name_of(w, id).c_str(), err);
    return err;
}

// The id is used up even if the create fails; the model gains the file only after the filesystem
// has it.
static int op_create(workload* w) {
    std::uint32_t id = w->next_id++;
    if (int err = extfs_create(w->sb, name_of(w, id).c_str())) return failed(w, "create", id, err);
    w->files[id] = wl_file{0, {}};
    w->counts[WL_CREATE]++;
    return 0;
}

// Writes len bytes of the file's next generation at off and records them in the model.
static int write_range(workload* w, wl_iter it, std::uint64_t off, std::size_t len) {
    wl_file& f = it->second;
    // Bumped before the bytes are made, so the first write is generation 1 and rewriting a range
    // stamps it anew.
    std::uint32_t gen = ++f.gen;
    w->buf.resize(len);
    for (std::size_t i = 0; i < len; ++i) w->buf[i] = wl_byte(it->first, gen, off + i);
    if (int err = extfs_write(w->sb, name_of(w, it->first).c_str(), off, w->buf.data(), len))
        return failed(w, "write", it->first, err);
    // The zero fill mirrors the hole a write past the end leaves. With 100 bytes held, 50 bytes at
    // 300 grow the model to 350 and bytes 100 to 299 become zero. The copy below needs this room.
    if (off + len > f.data.size()) f.data.resize(off + len, 0);
    std::memcpy(f.data.data() + off, w->buf.data(), len);
    w->bytes_written += len;
    return 0;
}

static int op_truncate(workload* w, wl_iter it) {
    std::uint64_t size = it->second.data.size();
    // One time in four the size grows by 0 to 8191 bytes; otherwise it lands between 0 and the
    // present size, both included.
    std::uint64_t to = rnd(w, 4) == 0 ? size + rnd(w, 8192) : rnd(w, size + 1);
    to = std::min(to, w->cfg.max_file_bytes);
    if (int err = extfs_truncate(w->sb, name_of(w, it->first).c_str(), to))
        return failed(w, "truncate", it->first, err);
    it->second.data.resize(to, 0);
    w->counts[WL_TRUNCATE]++;
    return 0;
}

static int op_append(workload* w, wl_iter it) {
    std::uint64_t size = it->second.data.size();
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10000 and a size
    // of 9000, room is 1000 and at most 1000 bytes are appended.
    std::uint64_t room = w->cfg.max_file_bytes - std::min(size, w->cfg.max_file_bytes);
    // A full file is truncated instead, and the operation counts as a truncate.
    if (!room) return op_truncate(w, it);
    std::size_t len = 1 + rnd(w, std::min<std::uint64_t>(w->cfg.max_io_bytes, room));
    if (int err = write_range(w, it, size, len)) return err;
    w->counts[WL_APPEND]++;
    return 0;
}

// Mostly within the file; now and then past its end, leaving a hole.
static int op_overwrite(workload* w, wl_iter it) {
    std::uint64_t size = it->second.data.size();
    if (!size) return op_append(w, it);
    std::uint64_t off = rnd(w, 8) == 0 ? size + rnd(w, 8192) : rnd(w, size);
    // A start at or past the limit is drawn again inside the file. As no file exceeds the limit,
    // off is now below it, so the subtraction below cannot wrap and len stays at least 1.
    if (off >= w->cfg.max_file_bytes) off = rnd(w, size);
    std::size_t len = 1 + rnd(w, w->cfg.max_io_bytes);
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, w->cfg.max_file_bytes - off));
    if (int err = write_range(w, it, off, len)) return err;
    w->counts[WL_OVERWRITE]++;
    return 0;
}

static int op_read(workload* w, wl_iter it) {
    const std::vector<unsigned char>& data = it->second.data;
    // The offset may equal the size, where a read must answer 0 bytes. Reads may also run past the
    // end: with 100 bytes held, 50 bytes at 90 must answer exactly 10.
    std::uint64_t off = rnd(w, data.size() + 1);
    std::size_t len = 1 + rnd(w, w->cfg.max_io_bytes);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, data.size() - off));
    w->buf.resize(len);
    ssize_t got = extfs_read(w->sb, name_of(w, it->first).c_str(), off, w->buf.data(), len);
    if (got < 0) return failed(w, "read", it->first, static_cast<int>(got));
    if (static_cast<std::size_t>(got) != want ||
        (want && std::memcmp(w->buf.data(), data.data() + off, want) != 0)) {
        printk(KERN_ERR "writer: %s reads back other data at %llu (+%zu)\n",
               name_of(w, it->first).c_str(), static_cast<unsigned long long>(off), len);
        return -EIO;
    }
    w->counts[WL_READ]++;
    return 0;
}

static int op_delete(workload* w, wl_iter it) {
    if (int err = extfs_unlink(w->sb, name_of(w, it->first).c_str()))
        return failed(w, "delete", it->first, err);
    // Erasing invalidates the iterator, so this comes after its last use; a failed unlink leaves
    // the file in the model.
    w->files.erase(it);
    w->counts[WL_DELETE]++;
    return 0;
}

// With no files it must create; below cfg.files it creates one time in five. Otherwise it picks a
// live file evenly and draws again: 35% append, 25% overwrite, 15% truncate, 13% read and 12%
// delete.
static int one_op(workload* w) {
    std::uint64_t r = rnd(w, 100);
    if (w->files.empty() || (w->files.size() < w->cfg.files && r < 20)) return op_create(w);
    auto it = w->files.begin();
    std::advance(it, static_cast<long>(rnd(w, w->files.size())));
    std::uint64_t k = rnd(w, 100);
    if (k < 35) return op_append(w, it);
    if (k < 60) return op_overwrite(w, it);
    if (k < 75) return op_truncate(w, it);
    if (k < 88) return op_read(w, it);
    return op_delete(w, it);
}

static void notify_progress(workload* w, bool end) {
    {
        // Taken even when ended stays as it is: ops changes outside the lock, and a waiter that
        // has just found too few operations could otherwise miss the notify before it sleeps.
        std::lock_guard<std::mutex> g(w->lock);
        if (end) w->ended = true;
    }
    w->progress.notify_all();
}

// The stop request is looked at only between operations, so the current one and its pause run to
// the end. A failing operation is not counted and ends the loop.
static void writer_main(workload* w) {
    while (!w->stop_req.load() && (!w->cfg.max_ops || w->ops.load() < w->cfg.max_ops)) {
        if (int err = one_op(w)) {
            w->error = err;
            break;
        }
        w->ops++;
        notify_progress(w, false);
        if (w->cfg.pause_ms) msleep(w->cfg.pause_ms);
    }
    notify_progress(w, true);
}

workload* workload_create(super_block* sb, const workload_config& cfg) {
    auto* w = new (std::nothrow) workload{};
    if (!w) return nullptr;
    w->sb = sb;
    w->cfg = cfg;
    w->cfg.files = std::max(1u, cfg.files);
    w->cfg.max_file_bytes = std::max<std::uint64_t>(1, cfg.max_file_bytes);
    w->cfg.max_io_bytes = std::max<std::uint32_t>(1, cfg.max_io_bytes);
    w->prefix = cfg.prefix ? cfg.prefix : "wl";
    // Points at the workload's own copy, so the caller's string need not outlive this call.
    w->cfg.prefix = w->prefix.c_str();
    w->rng.seed(cfg.seed);
    w->proc = process_create("writer");
    if (!w->proc) {
        delete w;
        return nullptr;
    }
    return w;
}

// A writer that ended by itself still leaves the thread joinable, so workload_stop must come
// before the next start. The files, the generator and the counts carry on from the previous run.
int workload_start(workload* w) {
    std::lock_guard<std::mutex> c(w->ctl_lock);
    if (w->thread.joinable()) return -EBUSY;
    if (w->error) return w->error;  // the model no longer tells what the files hold
    w->stop_req = false;
    {
        std::lock_guard<std::mutex> g(w->lock);
        // Cleared before the thread exists; afterwards it could wipe out the end of a very short
        // run.
        w->ended = false;
    }
    w->thread = process_spawn(w->proc, [w] { writer_main(w); });
    return 0;
}

// Can be repeated and answers the same error each time. Joining under ctl_lock cannot deadlock, as
// the writer never takes it, but a writer waiting on a frozen filesystem holds up the join.
int workload_stop(workload* w) {
    std::lock_guard<std::mutex> c(w->ctl_lock);
    if (w->thread.joinable()) {
        w->stop_req = true;
        w->thread.join();
    }
    return w->error;
}

void workload_destroy(workload* w) {
    if (!w) return;
    // The writer uses w and runs in its process, so it must be joined before either goes away.
    workload_stop(w);
    process_destroy(w->proc);
    delete w;
}

// True also when the writer ended short of n, so callers that need n operations must look at the
// counts; false only on timeout.
bool workload_wait_ops(workload* w, std::uint64_t n, unsigned timeout_ms) {
    std::unique_lock<std::mutex> g(w->lock);
    return w->progress.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                [&] { return w->ops.load() >= n || w->ended; });
}

// The counters are read one by one, so they need not add up while the writer runs. After a stop
// the six kinds sum to ops, since each successful operation counts under one kind.
workload_counts workload_get_counts(workload* w) {
    workload_counts c{};
    c.creates = w->counts[WL_CREATE];
    c.appends = w->counts[WL_APPEND];
    c.overwrites = w->counts[WL_OVERWRITE];
    c.truncates = w->counts[WL_TRUNCATE];
    c.deletes = w->counts[WL_DELETE];
    c.reads = w->counts[WL_READ];
    c.bytes_written = w->bytes_written;
    c.ops = w->ops;
    return c;
}

process* workload_process(workload* w) { return w->proc; }

// The id of a name made by this workload, or false for a name of someone else's.
static bool id_of_name(workload* w, const std::string& name, std::uint32_t* id) {
    if (name.size() <= w->prefix.size() || name.compare(0, w->prefix.size(), w->prefix) != 0)
        return false;
    std::uint64_t v = 0;
    for (std::size_t i = w->prefix.size(); i < name.size(); ++i) {
        // Checked before multiplying, so v ends at 4294967299 at most; the test after the loop
        // rejects the few values above UINT32_MAX.
        if (name[i] < '0' || name[i] > '9' || v > UINT32_MAX / 10) return false;
        v = v * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (v > UINT32_MAX) return false;
    *id = static_cast<std::uint32_t>(v);
    return true;
}

// Finds files that outlived their delete and collects the ids present; the caller uses these to
// find missing ones.
static int check_names(workload* w, super_block* sb, std::set<std::uint32_t>* seen) {
    std::vector<std::string> names;
    if (int err = extfs_list(sb, &names)) return err;
    for (const std::string& name : names) {
        std::uint32_t id;
        if (!id_of_name(w, name, &id)) continue;
        if (!w->files.count(id)) {
            printk(KERN_ERR "writer: check: %s should not exist\n", name.c_str());
            return -EIO;
        }
        seen->insert(id);
    }
    return 0;
}

// Reads through the given sb, which may be another mount than the one the writer used.
static int check_file(workload* w, super_block* sb, std::uint32_t id, const wl_file& f) {
    std::string name = name_of(w, id);
    std::uint64_t size = 0;
    if (int err = extfs_size(sb, name.c_str(), &size)) return err;
    if (size != f.data.size()) {
        printk(KERN_ERR "writer: check: %s has %llu bytes, not %zu\n", name.c_str(),
               static_cast<unsigned long long>(size), f.data.size());
        return -EIO;
    }
    std::vector<unsigned char> chunk(64 << 10);
    for (std::size_t off = 0; off < f.data.size(); off += chunk.size()) {
        std::size_t want = std::min(chunk.size(), f.data.size() - off);
        ssize_t got = extfs_read(sb, name.c_str(), off, chunk.data(), want);
        if (got < 0) return static_cast<int>(got);
        // If the read fell short but matched, the mismatch position is where it ended, so the
        // message names the first missing byte.
        auto diff = std::mismatch(chunk.begin(), chunk.begin() + got, f.data.begin() + off);
        if (static_cast<std::size_t>(got) != want || diff.first != chunk.begin() + got) {
            printk(KERN_ERR "writer: check: %s differs at byte %zu\n", name.c_str(),
                   off + static_cast<std::size_t>(diff.first - chunk.begin()));
            return -EIO;
        }
    }
    return 0;
}

// Holding ctl_lock keeps a start from changing the model during the comparison. It stops at the
// first difference and does not record it as the writer's error, so a start may still follow.
int workload_check(workload* w, super_block* sb) {
    std::lock_guard<std::mutex> c(w->ctl_lock);
    if (w->thread.joinable()) return -EBUSY;
    if (w->error) return w->error;
    std::set<std::uint32_t> seen;
    if (int err = check_names(w, sb, &seen)) return err;
    for (const auto& [id, f] : w->files) {
        if (!seen.count(id)) {
            printk(KERN_ERR "writer: check: %s is missing\n", name_of(w, id).c_str());
            return -EIO;
        }
        if (int err = check_file(w, sb, id, f)) return err;
    }
    return 0;
}

}  // namespace host
