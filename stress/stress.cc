// A long stress of the driver on one machine built by rig: an image-file disk with two adjoining
// partitions, 16 ordinary processes writing both partitions at random through their device
// nodes (two of them through the whole disk's, across a partition's start), and rounds in which snapshot sessions of the two partitions and of the whole disk are
// started and stopped in random order while the agent's readers read the snapshot devices.
// Every round is held to two oracles:
//  - snapshot: every byte read from a snapshot device is what the device held at the start.
//    The writers pause around each start (every write so far has completed, none is under way),
//    and the shadow of what each of them wrote (a version per sector) is copied then: a
//    sector's bytes are a function of the sector and its version.
//  - change records: every sector of a tracked device written between two starts of its
//    session is named by the change records fetched in between, unless a fetch reported
//    tracking incomplete meanwhile (the agent closes the control device now and then, which
//    loses the queued records and is reported so).
// Any step that does not return within the hang bound is a hang: the program prints what it
// had counted, names the step and exits. Exit status 0 only when no byte was wrong, no sector
// uncovered, no write failed and nothing hung.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "agent/control.h"
#include "agent/iothreads.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "host/uaccess.h"
#include "rig/machine.h"
#include "tests/common/step_watchdog.h"

namespace {

using u64 = std::uint64_t;
using clock_type = std::chrono::steady_clock;

constexpr u64 kChunkSectors = 128;                   // the driver's 64 KiB chunks
constexpr u64 kPartSectors = 64 * kChunkSectors;     // 4 MiB partitions, a whole number of chunks
constexpr u64 kPartStart[2] = {2048, 2048 + kPartSectors};  // adjoining
constexpr u64 kDiskSectors = kPartStart[1] + kPartSectors + 2048;
constexpr int kDevices = 3;                          // sda1, sda2, sda
constexpr const char* kDeviceNames[kDevices] = {"sda1", "sda2", "sda"};
constexpr std::uint32_t kUnknown = ~0u;              // a sector whose write failed

struct options {
    double seconds = 20;
    long rounds = 0;           // 0: as many as the time allows
    int writers = 16;
    u64 seed = 1;
    int hang_seconds = 120;
    int close_every = 8;       // the control device is closed after about one round in this many
    bool verbose = false;
};

// The bytes of sector `s` (of the disk) after the write of version `v` (never 0).
void sector_bytes(u64 s, std::uint32_t v, unsigned char* out) {
    u64 x = (s << 32 | v) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (int w = 0; w < 64; ++w) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        std::memcpy(out + w * 8, &x, 8);
    }
}

// What the machine's original image holds: a byte of its own for every position.
unsigned char original_byte(u64 off) {
    return static_cast<unsigned char>(off * 131 + (off >> 9) * 7 + (off >> 17));
}

clock_type::time_point started_at;

double elapsed() { return std::chrono::duration<double>(clock_type::now() - started_at).count(); }

// The counts every oracle adds to; printed at the end and at a hang.
struct tally {
    std::atomic<long> rounds{0};
    std::atomic<long> sessions{0};
    std::atomic<u64> bytes_checked{0};
    std::atomic<u64> wrong_bytes{0};
    std::atomic<long> hangs{0};
    std::atomic<long> failed_writes{0};
    std::atomic<long> failed_commands{0};  // starts, stops, lends or reads the driver refused
    std::atomic<long> warnings{0};         // WARN_ON reports in the kernel log
    std::atomic<long> probes{0};           // opens and reads of a snapshot device being stopped
    std::atomic<long> busy_stops{0};       // stops refused while the prober had the device open
    std::atomic<u64> writes{0};
    std::atomic<long> intervals_checked{0};
    std::atomic<long> intervals_skipped{0};  // a loss was reported over them
    std::atomic<u64> sectors_covered{0};
    std::atomic<u64> uncovered_sectors{0};
    std::atomic<int> reports{0};             // detailed fault lines printed so far

    bool clean() const {
        return wrong_bytes == 0 && hangs == 0 && failed_writes == 0 && failed_commands == 0 &&
               uncovered_sectors == 0 && warnings == 0;
    }
    void print(double secs) const {
        std::printf(
            "stress: rounds %ld, sessions %ld, bytes checked %llu, wrong bytes %llu, hangs %ld, "
            "failed writes %ld, failed commands %ld, warnings %ld, writes %llu, intervals checked %ld "
            "(skipped after a reported loss %ld), sectors covered %llu, uncovered sectors %llu, "
            "probes %ld (stops refused meanwhile %ld), %.1f s\n",
            rounds.load(), sessions.load(), (unsigned long long)bytes_checked.load(),
            (unsigned long long)wrong_bytes.load(), hangs.load(), failed_writes.load(),
            failed_commands.load(), warnings.load(), (unsigned long long)writes.load(), intervals_checked.load(),
            intervals_skipped.load(), (unsigned long long)sectors_covered.load(),
            (unsigned long long)uncovered_sectors.load(), probes.load(), busy_stops.load(), secs);
        std::fflush(stdout);
    }
    // Prints one line about a fault; only the first few, so that one fault does not flood.
    template <typename... A>
    void report(const char* fmt, A... args) {
        if (reports.fetch_add(1) >= 20) return;
        std::printf("[%.1f s] ", elapsed());
        std::printf(fmt, args...);
        std::fflush(stdout);
    }
};

tally counts;

// A step that does not end within the bound is a hang: the counts so far and the step are
// printed, and the process exits (its threads are stuck in the driver, nothing can be undone).
[[noreturn]] void report_hang(const std::string& what, std::chrono::seconds bound) {
    counts.hangs++;
    std::printf("stress: HANG: %s did not return within %d s\n", what.c_str(), int(bound.count()));
    counts.print(elapsed());
    std::printf("stress: FAIL\n");
    std::fflush(stdout);
    std::_Exit(3);
}

// Lets the writers through one write at a time each, or holds them all between two writes.
class write_gate {
public:
    void enter() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return !closed_; });
        ++inside_;
    }
    void leave() {
        std::lock_guard g(m_);
        if (--inside_ == 0) cv_.notify_all();
    }
    // Answers once no write is under way and none can begin until open().
    void close() {
        std::unique_lock g(m_);
        closed_ = true;
        cv_.wait(g, [&] { return inside_ == 0; });
    }
    void open() {
        std::lock_guard g(m_);
        closed_ = false;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    int inside_ = 0;
};

// One ordinary process writing its own region through one device node.
struct writer {
    int no = 0;
    int device = 0;   // whose node it writes
    u64 first = 0;    // first disk sector of its region
    u64 sectors = 0;  // of its region
    u64 hot = 0;      // a disk sector of the region written often: a partition's first
    host::process* proc = nullptr;
    std::thread thread;
};

// A running snapshot session of one device, with its readers and its own lender of I/O threads
// (so that it can be stopped and its threads joined while the other sessions go on).
struct session_run {
    int device = 0;
    int id = -1;
    std::vector<std::uint32_t> versions;  // the shadow at its start, by disk sector
    std::unique_ptr<agent::io_lender> lender;
    std::vector<std::thread> readers;
    std::atomic<int> first_reads{0};  // readers past their first request (or ended)
};

class stress {
public:
    explicit stress(const options& o)
        : opt_(o),
          watch_(std::chrono::seconds(o.hang_seconds),
                 [bound = std::chrono::seconds(o.hang_seconds)](const std::string& what) {
                     report_hang(what, bound);
                 }) {}

    int run() {
        if (!boot()) return 1;
        for (int d = 0; d < kDevices; ++d) {
            const rig::device& dev = m_->dev(std::size_t(d));
            first_[d] = dev.start;
            sectors_[d] = dev.sectors;
        }
        read_original();
        for (auto& procs : readers_)
            for (std::size_t k = 0; k < 2; ++k)  // one of the agent, one ordinary process
                procs[k] = m_->add_process(k == 0 ? "jzr_reader" : "reader");
        prober_ = m_->add_process("prober");
        start_writers();
        std::mt19937_64 rng(opt_.seed);
        const auto until = started_at + std::chrono::duration<double>(opt_.seconds);
        for (long r = 0; opt_.rounds ? r < opt_.rounds : clock_type::now() < until; ++r) {
            round(r, rng);
            counts.rounds++;
            if (opt_.verbose) counts.print(elapsed());
        }
        watch_.arm("the writers' end");
        stop_writers();
        watch_.arm("the final read of the partitions");
        check_final_contents();
        watch_.arm("the unload");
        if (!ctl().unload().ok()) {
            counts.failed_commands++;
            counts.report("stress: the unload failed\n");
        }
        count_warnings();
        watch_.arm("the teardown");
        if (m_->teardown() != 0) {
            counts.failed_commands++;
            counts.report("stress: the module did not unload at teardown\n");
        }
        watch_.disarm();
        counts.print(elapsed());
        const std::string kernel = rig::kernel_reason(boot_mark_);
        if (!kernel.empty()) std::printf("stress: first kernel error: %s\n", kernel.c_str());
        const bool ok = counts.clean() && counts.bytes_checked > 0 && counts.rounds > 0;
        std::printf("stress: %s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }

private:
    agent::control& ctl() { return m_->control(); }

    bool boot() {
        rig::machine_spec spec;
        spec.scratch = "vsm-stress";
        for (u64 start : kPartStart) spec.disk.parts.push_back({start, kPartSectors});
        spec.disk.sectors = kDiskSectors;
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) buf[i] = original_byte(off + i);
        };
        // A session needs a filesystem to freeze on its device; the test filesystem writes
        // nothing unless asked to.
        spec.devices = {1, 2, 0};
        spec.fs = rig::fs_kind::test;
        spec.clear_log = true;
        boot_mark_ = host::klog_last_seq();
        log_seen_ = boot_mark_;
        std::string err;
        m_ = rig::machine::boot(spec, &err);
        if (!m_) {
            std::fprintf(stderr, "stress: cannot build the machine: %s\n", err.c_str());
            return false;
        }
        changes_ = std::make_unique<agent::change_log>(ctl());
        return true;
    }

    // The whole disk as the image holds it (the partition table included), before any write.
    void read_original() {
        original_.resize(kDiskSectors * 512);
        host::process* p = m_->add_process("jzr_original");
        if (!read_node(p, "/dev/sda", 0, original_.data(), original_.size()))
            counts.failed_commands++;
        versions_.assign(kDiskSectors, 0);
    }

    // Reads [off, off+len) of a device node as process p, in one open.
    static bool read_node(host::process* p, const std::string& node, u64 off, unsigned char* out,
                          std::size_t len) {
        bool ok = false;
        host::process_spawn(p, [&] {
            const int fd = host::sys_open(node.c_str(), O_RDONLY);
            if (fd < 0) return;
            host::uaddr_t buf = host::user_map(p, len);
            ok = host::sys_pread(fd, buf, len, host::loff_t(off)) == ssize_t(len);
            if (ok) std::memcpy(out, host::user_ptr(p, buf, len), len);
            host::user_unmap(p, buf);
            host::sys_close(fd);
        }).join();
        return ok;
    }

    // ---- the writers ----

    // Two writers write the whole disk across a partition's start: the first across the gap
    // before partition 1 and its start, the second across the place where the partitions
    // adjoin. The others share the rest of the two partitions, half on each, and write through
    // the partition's node.
    void start_writers() {
        constexpr u64 kEdge = 32;  // sectors on each side of a partition's start
        struct region {
            int device;
            u64 first, sectors, hot;
        };
        std::vector<region> regions;
        for (int p = 0; p < 2; ++p)
            regions.push_back({2, kPartStart[p] - kEdge, 2 * kEdge, kPartStart[p]});
        const int rest = opt_.writers - 2;
        const u64 lo[2] = {kPartStart[0] + kEdge, kPartStart[1] + kEdge};
        const u64 hi[2] = {kPartStart[1] - kEdge, kPartStart[1] + kPartSectors};
        for (int p = 0; p < 2; ++p) {
            const int n = p == 0 ? (rest + 1) / 2 : rest / 2;
            const u64 each = (hi[p] - lo[p]) / u64(n);
            for (int k = 0; k < n; ++k) regions.push_back({p, lo[p] + u64(k) * each, each, lo[p] + u64(k) * each});
        }
        for (int w = 0; w < opt_.writers; ++w) {
            auto wr = std::make_unique<writer>();
            wr->no = w;
            wr->device = regions[std::size_t(w)].device;
            wr->first = regions[std::size_t(w)].first;
            wr->sectors = regions[std::size_t(w)].sectors;
            wr->hot = regions[std::size_t(w)].hot;
            wr->proc = m_->add_process("writer" + std::to_string(w));
            writer* self = wr.get();
            wr->thread = host::process_spawn(wr->proc, [this, self] { write_loop(self); });
            writers_.push_back(std::move(wr));
        }
    }

    // Writes of 1 to 384 sectors at random places of the region, now and then at its hot
    // sector, each through the gate.
    void write_loop(writer* w) {
        const std::string node = "/dev/" + std::string(kDeviceNames[w->device]);
        const int fd = host::sys_open(node.c_str(), O_RDWR);
        if (fd < 0) {
            counts.failed_writes++;
            counts.report("stress: writer %d cannot open %s, errno %d\n", w->no, node.c_str(), errno);
            return;
        }
        constexpr u64 kMax = 384;
        host::uaddr_t buf = host::user_map(w->proc, kMax * 512);
        auto* data = static_cast<unsigned char*>(host::user_ptr(w->proc, buf, kMax * 512));
        std::mt19937_64 rng(opt_.seed * 1000 + u64(w->no));
        std::uint32_t version = 0;
        // Up to 384 sectors: a request of several chunks, cut into bios at the disk's limit.
        static constexpr u64 kLengths[] = {1, 1, 2, 3, 7, 8, 8, 8, 8, 16, 24, 64, 128, 384};
        while (!stop_writers_.load(std::memory_order_relaxed)) {
            const u64 len = std::min<u64>(kLengths[rng() % std::size(kLengths)], w->sectors);
            const u64 first = rng() % 8 == 0 ? std::min(w->hot, w->first + w->sectors - len)
                                             : w->first + rng() % (w->sectors - len + 1);
            ++version;
            for (u64 s = 0; s < len; ++s) sector_bytes(first + s, version, data + s * 512);
            gate_.enter();
            const loff_t off = loff_t((first - first_[w->device]) * 512);
            const bool ok = host::sys_pwrite(fd, buf, len * 512, off) == ssize_t(len * 512);
            for (u64 s = 0; s < len; ++s) versions_[first + s] = ok ? version : kUnknown;
            gate_.leave();
            counts.writes++;
            if (!ok) {
                counts.failed_writes++;
                counts.report("stress: writer %d: write of %llu sectors at disk sector %llu "
                              "failed, errno %d\n",
                              w->no, (unsigned long long)len, (unsigned long long)first, errno);
            }
        }
        host::user_unmap(w->proc, buf);
        host::sys_close(fd);
    }

    void stop_writers() {
        stop_writers_ = true;
        gate_.open();
        for (auto& w : writers_)
            if (w->thread.joinable()) w->thread.join();
    }

    // Waits until the writers have done `n` more writes (or stopped).
    void let_writers_run(u64 n) {
        const u64 until = counts.writes.load() + n;
        while (counts.writes.load() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // ---- the oracles ----

    // The expected bytes of disk sector s under the shadow `v`; false when unknown.
    bool expected(const std::vector<std::uint32_t>& v, u64 s, unsigned char* out) const {
        if (v[s] == kUnknown) return false;
        if (v[s] == 0)
            std::memcpy(out, original_.data() + s * 512, 512);
        else
            sector_bytes(s, v[s], out);
        return true;
    }

    // Compares `got` (bytes from device d at byte `off`) with the shadow; counts and reports.
    void compare(const char* what, int d, const std::vector<std::uint32_t>& v, u64 off,
                 const unsigned char* got, std::size_t len) {
        unsigned char want[512];
        u64 wrong = 0, checked = 0;
        for (std::size_t at = 0; at < len; at += 512) {
            const u64 s = first_[d] + (off + at) / 512;
            if (!expected(v, s, want)) continue;
            checked += 512;
            u64 bad = 0;
            for (int i = 0; i < 512; ++i) bad += want[i] != got[at + i];
            if (bad) {
                counts.report("stress: %s of %s: disk sector %llu (device sector %llu): %llu "
                              "wrong bytes, expected version %u\n",
                              what, kDeviceNames[d], (unsigned long long)s,
                              (unsigned long long)(s - first_[d]), (unsigned long long)bad, v[s]);
                wrong += bad;
            }
        }
        counts.bytes_checked += checked;
        counts.wrong_bytes += wrong;
    }

    // Drains every queued change record into the extents gathered per device since its start.
    void drain_changes() {
        if (!changes_->drain()) counts.report("stress: a fetch of change records failed, errno %d\n", errno);
        for (int d = 0; d < kDevices; ++d) {
            const rig::device& dev = m_->dev(std::size_t(d));
            since_start_[d].add(changes_->take(host::MAJOR(dev.dev), host::MINOR(dev.dev)).extents);
        }
    }

    // Called with the writers held, just before a start of device d: every sector of d
    // written since its previous start must be named by the records fetched since.
    void check_coverage(int d, long round) {
        if (!tracked_[d]) return;
        if (changes_->losses() != losses_at_start_[d]) {
            counts.intervals_skipped++;
            return;
        }
        const std::vector<std::uint32_t>& before = versions_at_start_[d];
        agent::extent_set written;
        for (u64 rel = 0; rel < sectors_[d]; ++rel) {
            const u64 s = first_[d] + rel;
            if (versions_[s] != before[s]) written.add(rel, 1);
        }
        // Both lists are sorted: one walk over the records' extents.
        const std::vector<agent::extent> have = since_start_[d].items();
        std::size_t h = 0;
        u64 uncovered = 0, first_uncovered = 0;
        for (const agent::extent& e : written.items())
            for (u64 rel = e.start; rel < e.start + e.count; ++rel) {
                while (h < have.size() && have[h].start + have[h].count <= rel) ++h;
                if (h < have.size() && have[h].start <= rel) continue;
                if (uncovered++ == 0) first_uncovered = rel;
            }
        counts.intervals_checked++;
        counts.sectors_covered += written.sectors() - uncovered;
        counts.uncovered_sectors += uncovered;
        if (uncovered)
            counts.report("stress: round %ld: %llu sectors of %s written since its last start have "
                          "no change record (the first: device sector %llu), no loss reported\n",
                          round, (unsigned long long)uncovered, kDeviceNames[d],
                          (unsigned long long)first_uncovered);
    }

    // ---- the rounds ----

    // Starts a session of device d with the writers held, after the coverage check of the
    // interval that ends here. Answers null when the driver refused it; else the writers are
    // still held, for the caller to let go once the readers are under way.
    std::unique_ptr<session_run> start_session(int d, long round) {
        const std::string at = "round " + std::to_string(round) + ": ";
        watch_.arm(at + "the writers' pause before a start of " + kDeviceNames[d]);
        gate_.close();
        watch_.arm(at + "a fetch of change records");
        drain_changes();
        check_coverage(d, round);
        auto run = std::make_unique<session_run>();
        run->device = d;
        run->versions = versions_;
        const rig::device& dev = m_->dev(std::size_t(d));
        agent::start_params p = dev.session_params(
            (m_->dir() / ("cow-" + std::to_string(round) + "-" + dev.name)).string());
        p.mode = vsm::CHANGE_TRACKING | vsm::USER_SPACE_FILE;
        vsm::snap_shot_request reply{};
        watch_.arm(at + "the start of a session of " + kDeviceNames[d]);
        const agent::result r = ctl().start(p, reply);
        if (r.ok()) {
            tracked_[d] = true;
            versions_at_start_[d] = versions_;
            since_start_[d].clear();
            losses_at_start_[d] = changes_->losses();
        }
        if (!r.ok()) {
            gate_.open();
            counts.failed_commands++;
            counts.report("stress: %sthe start on %s failed, errno %d\n", at.c_str(), kDeviceNames[d], r.err);
            return nullptr;
        }
        counts.sessions++;
        run->id = reply.id;
        run->lender = std::make_unique<agent::io_lender>(ctl());
        for (int t = 0; t < 2; ++t) {
            agent::lend_params lp;
            lp.session = run->id;
            lp.thread_no = t;
            lp.cow_path = (m_->dir() / ("io-" + std::to_string(run->id) + "-" + std::to_string(t))).string();
            std::string err;
            watch_.arm(at + "the lending of an I/O thread to session " + std::to_string(run->id));
            if (!run->lender->lend(lp, &err)) {
                counts.failed_commands++;
                counts.report("stress: %s%s\n", at.c_str(), err.c_str());
            }
        }
        return run;
    }

    // Two readers of the snapshot device, one of the agent and one ordinary process, each over
    // the whole device from a place of its own, in requests of random sizes that cross chunk
    // boundaries.
    void start_readers(session_run* run, std::mt19937_64& rng) {
        for (int k = 0; k < 2; ++k) {
            host::process* p = readers_[run->device][k];
            const u64 seed = rng();
            run->readers.push_back(host::process_spawn(p, [this, run, p, seed] { read_snapshot(run, p, seed); }));
        }
    }

    void read_snapshot(session_run* run, host::process* p, u64 seed) {
        const int d = run->device;
        const std::string node = "/dev/vsm" + std::to_string(run->id);
        const int fd = host::sys_open(node.c_str(), O_RDONLY);
        if (fd < 0) {
            counts.failed_commands++;
            counts.report("stress: cannot open %s (%s), errno %d\n", node.c_str(), kDeviceNames[d], errno);
            run->first_reads++;
            return;
        }
        constexpr u64 kMax = 96;  // sectors of one request, at most one and a half chunks
        host::uaddr_t buf = host::user_map(p, kMax * 512);
        std::vector<unsigned char> got(kMax * 512);
        std::mt19937_64 rng(seed);
        const u64 total = sectors_[d];
        const u64 begin = rng() % total;
        u64 done = 0;
        while (done < total) {
            const u64 len = std::min<u64>(rng() % kMax + 1, total - done);
            u64 s = (begin + done) % total;
            const u64 n = std::min(len, total - s);  // wraps at the device's end
            const ssize_t r = host::sys_pread(fd, buf, n * 512, host::loff_t(s * 512));
            if (r != ssize_t(n * 512)) {
                counts.failed_commands++;
                counts.report("stress: a read of %s (%s) at sector %llu failed, errno %d\n",
                              node.c_str(), kDeviceNames[d], (unsigned long long)s, errno);
                if (done == 0) run->first_reads++;
                break;
            }
            std::memcpy(got.data(), host::user_ptr(p, buf, n * 512), n * 512);
            compare("the snapshot", d, run->versions, s * 512, got.data(), n * 512);
            if (done == 0) run->first_reads++;
            done += n;
        }
        if (total == 0) run->first_reads++;
        host::user_unmap(p, buf);
        host::sys_close(fd);
    }

    // An ordinary process opening the snapshot device, reading a page and closing it again,
    // over and over until told to end: a stop meets openers and reads at every step. What it
    // reads is not checked (a stopping session serves reads from the device).
    void probe_snapshot(int id, const std::atomic<bool>* done, std::atomic<int>* passes, u64 seed) {
        const std::string node = "/dev/vsm" + std::to_string(id);
        host::uaddr_t buf = host::user_map(prober_, 4096);
        std::mt19937_64 rng(seed);
        while (!done->load()) {
            const int fd = host::sys_open(node.c_str(), O_RDONLY);
            if (fd >= 0) {
                host::sys_pread(fd, buf, 4096, host::loff_t(rng() % 1024 * 4096));
                host::sys_close(fd);
                counts.probes++;
            }
            passes->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        host::user_unmap(prober_, buf);
    }

    // Stops the session (with a prober of its device now and then) and joins its I/O threads.
    // A stop the prober's open makes fail is tried again.
    void stop_session(session_run* run, long round, bool probe, u64 seed) {
        const std::string at = "round " + std::to_string(round) + ": ";
        vsm::snap_shot_request reply{};
        watch_.arm(at + "the stop of session " + std::to_string(run->id) + " of " + kDeviceNames[run->device]);
        std::atomic<bool> done{false};
        std::atomic<int> passes{0};
        std::thread prober;
        if (probe) {
            prober = host::process_spawn(prober_, [this, run, &done, &passes, seed] {
                probe_snapshot(run->id, &done, &passes, seed);
            });
            while (passes.load() < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        agent::result r = ctl().stop(run->id, reply);
        for (int again = 0; probe && !r.ok() && again < 10; ++again) {
            counts.busy_stops++;
            r = ctl().stop(run->id, reply);
        }
        done = true;
        if (prober.joinable()) prober.join();
        if (!r.ok()) {
            counts.failed_commands++;
            counts.report("stress: %sthe stop of session %d failed, errno %d\n", at.c_str(), run->id, r.err);
            return;
        }
        watch_.arm(at + "the I/O threads of session " + std::to_string(run->id) + " leaving");
        if (long e = run->lender->join(); e != 0) {
            counts.failed_commands++;
            counts.report("stress: %sthe I/O threads of session %d answered %ld\n", at.c_str(), run->id, e);
        }
        run->lender->remove_files();
    }

    // A round: each device is snapshotted with probability 2/3 (at least one; all three after
    // a close of the control device, which puts every tracking session in error until its next
    // start, so that the intervals after it are checked again), the starts in a random order with the writers running between them; the readers read every snapshot
    // while the writers go on; the stops in another random order. Between rounds the agent
    // sometimes closes its control device and opens it again.
    void round(long r, std::mt19937_64& rng) {
        std::vector<int> devs;
        while (devs.empty())
            for (int d = 0; d < kDevices; ++d)
                if (all_next_ || rng() % 3) devs.push_back(d);
        all_next_ = false;
        std::shuffle(devs.begin(), devs.end(), rng);
        std::vector<std::unique_ptr<session_run>> runs;
        for (int d : devs) {
            auto run = start_session(d, r);
            if (!run) continue;
            // The writers go on once the readers are under way, so that first writes to chunks
            // race with snapshot reads of the same chunks from the device.
            start_readers(run.get(), rng);
            watch_.arm("round " + std::to_string(r) + ": the first snapshot reads of session " +
                       std::to_string(run->id));
            while (run->first_reads.load() < int(run->readers.size()))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            gate_.open();
            runs.push_back(std::move(run));
            watch_.arm("round " + std::to_string(r) + ": writes between starts");
            let_writers_run(rng() % 200);
        }
        std::shuffle(runs.begin(), runs.end(), rng);
        for (auto& run : runs) {
            watch_.arm("round " + std::to_string(r) + ": the snapshot reads of session " +
                       std::to_string(run->id) + " of " + kDeviceNames[run->device]);
            for (auto& t : run->readers) t.join();
            stop_session(run.get(), r, rng() % 4 == 0, rng());
        }
        if (opt_.close_every > 0 && rng() % u64(opt_.close_every) == 0) {
            watch_.arm("round " + std::to_string(r) + ": the control device's close and open");
            ctl().close();
            all_next_ = true;  // every tracking session is in error until its next start
            if (!ctl().open()) {
                counts.failed_commands++;
                counts.report("stress: the control device does not open again, errno %d\n", errno);
            }
        }
        watch_.disarm();
        count_warnings();
    }

    // The driver's WARN_ON reports logged since the last look, each a fault of the run.
    void count_warnings() {
        for (const host::log_line& l : host::klog_read(log_seen_)) {
            log_seen_ = l.seq;
            if (l.text.find("WARNING: at ") == std::string::npos) continue;
            counts.warnings++;
            counts.report("stress: the kernel warned: %s", l.text.c_str());
        }
    }

    // With the writers stopped: every device holds every last write.
    void check_final_contents() {
        host::process* p = m_->add_process("final_reader");
        for (int d = 0; d < kDevices; ++d) {
            std::vector<unsigned char> got(sectors_[d] * 512);
            if (!read_node(p, "/dev/" + std::string(kDeviceNames[d]), 0, got.data(), got.size())) {
                counts.failed_commands++;
                continue;
            }
            compare("the final contents", d, versions_, 0, got.data(), got.size());
        }
    }

    options opt_;
    testutil::step_watchdog watch_;
    std::unique_ptr<rig::machine> m_;
    std::unique_ptr<agent::change_log> changes_;
    std::uint64_t boot_mark_ = 0;
    std::uint64_t log_seen_ = 0;  // the last kernel log line count_warnings looked at
    u64 first_[kDevices] = {};
    u64 sectors_[kDevices] = {};
    std::vector<unsigned char> original_;
    // The shadow: the version of each disk sector's last completed write (0: never written).
    // Each writer changes only the sectors of its region, under the gate; others read it with
    // the gate closed.
    std::vector<std::uint32_t> versions_;
    write_gate gate_;
    std::vector<std::unique_ptr<writer>> writers_;
    std::atomic<bool> stop_writers_{false};
    host::process* readers_[kDevices][2] = {};
    host::process* prober_ = nullptr;
    bool all_next_ = false;  // the next round snapshots every device  // the agent's readers of each device's snapshots
    // Per device, since its last start: tracked at all, the shadow then, the records fetched
    // since and the losses counted then.
    bool tracked_[kDevices] = {};
    std::vector<std::uint32_t> versions_at_start_[kDevices];
    agent::extent_set since_start_[kDevices];
    u64 losses_at_start_[kDevices] = {};
};

}  // namespace

int main(int argc, char** argv) {
    options o;
    CLI::App app{"Stress of the snapshot driver: writers, session churn and snapshot readers, "
                 "each round checked against the snapshot and change-record oracles"};
    app.add_option("--seconds", o.seconds, "Run rounds for this long (default 20)");
    app.add_option("--rounds", o.rounds, "Run exactly this many rounds instead");
    app.add_option("--writers", o.writers, "Writing processes over the two partitions (default 16)")
        ->check(CLI::Range(4, 64));
    app.add_option("--seed", o.seed, "Seed of the rounds and the writers (default 1)");
    app.add_option("--hang-seconds", o.hang_seconds, "A step longer than this is a hang (default 120)")
        ->check(CLI::PositiveNumber);
    app.add_option("--close-every", o.close_every,
                   "Close the control device after one round in about N (0: never; default 8)");
    app.add_flag("-v,--verbose", o.verbose, "Print the counts after every round");
    CLI11_PARSE(app, argc, argv);
    started_at = clock_type::now();
    std::printf("stress: %d writers, seed %llu, %s\n", o.writers, (unsigned long long)o.seed,
                o.rounds ? (std::to_string(o.rounds) + " rounds").c_str()
                         : (std::to_string(o.seconds) + " s").c_str());
    std::fflush(stdout);
    return stress(o).run();
}
