// The measured system, sessions with their I/O threads, and the device transfers of the
// benchmarks, all through the syscall surface and the control device.

#include "bench/rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent/control.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "host/syscalls.h"

namespace vsm::bench {

static testbed* g_bed;        // the testbed in use; benchmark thread only
static unsigned g_io_opened;  // transfers opened so far; benchmark thread only

const char* disk_kind_name(disk_kind kind) { return kind == disk_kind::ramdisk ? "ramdisk" : "filedisk"; }

// Non-zero contents, so that an image file has no holes and every read moves real data.
static void fill(u64 offset, unsigned char* p, std::size_t len) {
    for (std::size_t i = 0; i + 8 <= len; i += 8) {
        u64 v = ((offset + i) / 8 + 1) * 0x9E3779B97F4A7C15ull;
        std::memcpy(p + i, &v, 8);
    }
}

static testbed* testbed_create(disk_kind kind) {
    ::rig::machine_spec spec;
    spec.scratch = "vsm-bench";
    spec.disk.kind = kind;
    spec.disk.sectors = kDiskSectors;
    spec.disk.parts = {{kPartStart, kPartSectors}};
    spec.disk.fill = fill;
    std::string err;
    std::unique_ptr<::rig::machine> m = ::rig::machine::boot(spec, &err);
    if (!m) {
        std::fprintf(stderr, "bench: %s testbed: %s\n", disk_kind_name(kind), err.c_str());
        return nullptr;
    }
    // The image was just written: its dirty pages would be written back by the machine's own
    // kernel under the first measurements, and writes to pages under writeback wait for it.
    if (kind == disk_kind::image) {
        const int fd = ::open(m->image().c_str(), O_RDONLY);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    testbed* r = new testbed{kind, std::move(m)};
    r->agent = r->m->agent();
    r->writer = r->m->add_process("writer");
    r->part_node = r->m->dev().node;
    return r;
}

testbed* testbed_get(disk_kind kind) {
    if (g_bed && g_bed->kind == kind && !g_bed->tracked) return g_bed;
    return testbed_fresh(kind);
}

testbed* testbed_fresh(disk_kind kind) {
    testbed_put_all();
    g_bed = testbed_create(kind);
    return g_bed;
}

void testbed_put_all() {
    delete g_bed;
    g_bed = nullptr;
}

// ---- sessions ----

bool session_start(testbed* r, session* s, bool tracking) {
    agent::control& ctl = r->m->control();
    agent::start_params params = r->m->dev().session_params((r->m->dir() / "cow").string());
    params.mode = USER_SPACE_FILE | (tracking ? CHANGE_TRACKING : 0);
    snap_shot_request reply{};
    agent::result res = ctl.start(params, reply);
    if (!res.ok()) {
        std::fprintf(stderr, "bench: session start failed, errno %d\n", res.err);
        return false;
    }
    r->tracked = r->tracked || tracking;
    s->id = reply.id;
    s->node = "/dev/vsm" + std::to_string(s->id);
    // Only this thread starts and stops sessions, so the record stays until session_stop.
    down(&workLock);
    s->cs = get_cow_session_by_id(s->id);
    up(&workLock);
    bool ok = s->cs != nullptr;
    for (int t = 0; ok && t < kIoThreads; ++t) {
        agent::lend_params p;
        p.session = s->id;
        p.thread_no = t;
        p.cow_path = (r->m->dir() / ("cow." + std::to_string(s->id) + "." + std::to_string(t))).string();
        p.on_return = [t](const agent::result& res) {
            if (res.value != 0) std::fprintf(stderr, "bench: I/O thread %d ended with %ld\n", t, res.value);
        };
        ok = r->m->io().lend(p);
    }
    if (!ok) {
        std::fprintf(stderr, "bench: I/O threads of session %d did not start\n", s->id);
        session_stop(r, s);
    }
    return ok;
}

void session_stop(testbed* r, session* s) {
    snap_shot_request reply{};
    if (s->id) r->m->control().stop(s->id, reply);
    r->m->io().join();
    r->m->io().remove_files();
    *s = session{};
}

// True when the chunk has its preserved record and no copy of it is in flight any more.
static bool chunk_settled(cow_session* cs, sector_t chunk) {
    if (if_chunk* ic = get_and_inc_if(cs, chunk)) {
        put_and_dec_if(cs, ic);
        return false;
    }
    return find_cow_chunk(cs, chunk) != nullptr;
}

bool session_settled(session* s, u64 first, u64 n) {
    for (u64 c = first; c < first + n; ++c)
        if (!chunk_settled(s->cs, c)) return false;
    return true;
}

// The I/O threads let a small backlog wait before they write it out, so first writes to chunks
// beyond the n keep adding copies until those of the n have reached the COW files.
bool preserve_chunks(testbed* r, session* s, u64 n) {
    dev_io w;
    bool ok = io_open(&w, r->writer, r->part_node, O_RDWR, kPage);
    for (u64 c = 0; ok && c < n; ++c) ok = io_write(&w, c * kChunk);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    u64 spare = n;
    while (ok && !session_settled(s, 0, n)) {
        ok = !is_error(s->cs) && std::chrono::steady_clock::now() < until;
        if (ok && spare < kPartChunks)
            ok = io_write(&w, spare++ * kChunk);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io_close(&w, r);
    return ok;
}

long records_drain(testbed* r, int batch) {
    agent::control& ctl = r->m->control();
    agent::change_batch b;
    long n = 0;
    do {
        // The unblock makes the fetch answer what is queued instead of waiting for `batch`.
        if (!ctl.unblock_records().ok() || !ctl.changed_records(batch, b).ok()) return -1;
        n += long(b.records.size());
    } while (b.inqueue > 0);
    return n;
}

// ---- transfers ----

bool io_open(dev_io* io, process* p, const std::string& node, int flags, std::size_t len) {
    process_enter(p);
    io->p = p;
    io->len = len;
    io->fd = sys_open(node.c_str(), flags);
    io->buf = io->fd >= 0 ? user_map(p, len) : 0;
    // A byte of its own for each opening, so that every round of writes changes the data.
    if (io->buf) std::memset(user_ptr(p, io->buf, len), 0x40 + g_io_opened++ % 0x80, len);
    return io->fd >= 0 && io->buf != 0;
}

void io_close(dev_io* io, testbed* r) {
    if (io->buf) user_unmap(io->p, io->buf);
    if (io->fd >= 0) sys_close(io->fd);
    *io = dev_io{};
    process_enter(r->agent);
}

bool io_write(dev_io* io, u64 off) {
    return sys_pwrite(io->fd, io->buf, io->len, loff_t(off)) == ssize_t(io->len);
}

bool io_read(dev_io* io, u64 off) {
    return sys_pread(io->fd, io->buf, io->len, loff_t(off)) == ssize_t(io->len);
}

std::vector<unsigned char> io_data(const dev_io* io) {
    const auto* at = static_cast<const unsigned char*>(user_ptr(io->p, io->buf, io->len));
    return std::vector<unsigned char>(at, at + io->len);
}

// ---- concurrent writers ----

double run_writers(testbed* r, int n, u64 slice, double seconds) {
    using clock_type = std::chrono::steady_clock;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<u64> done(std::size_t(n), 0);
    std::vector<clock_type::time_point> ended(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k)
        threads.push_back(process_spawn(r->writer, [&, k] {
            const int fd = sys_open(r->part_node.c_str(), O_RDWR);
            const uaddr_t buf = fd >= 0 ? user_map(r->writer, kPage) : 0;
            if (buf) std::memset(user_ptr(r->writer, buf, kPage), 0x21 + k, kPage);
            if (!buf) failed = true;
            ++ready;
            while (!go) std::this_thread::yield();
            u64 i = 0;
            for (; buf && !stop; ++i) {
                const u64 chunk = u64(k) * slice + i % slice;
                const u64 page = i / slice % (kChunk / kPage);
                if (sys_pwrite(fd, buf, kPage, loff_t(chunk * kChunk + page * kPage)) != ssize_t(kPage)) {
                    failed = true;
                    break;
                }
            }
            done[std::size_t(k)] = i;
            ended[std::size_t(k)] = clock_type::now();
            if (buf) user_unmap(r->writer, buf);
            if (fd >= 0) sys_close(fd);
        }));
    while (ready < n) std::this_thread::yield();
    const clock_type::time_point start = clock_type::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    if (failed) return -1;
    u64 writes = 0;
    clock_type::time_point last = start;
    for (int k = 0; k < n; ++k) {
        writes += done[std::size_t(k)];
        last = std::max(last, ended[std::size_t(k)]);
    }
    const double elapsed = std::chrono::duration<double>(last - start).count();
    return elapsed > 0 ? double(writes) / elapsed : 0;
}

}  // namespace vsm::bench
