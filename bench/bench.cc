// The costs of the driver, each a ratio against a baseline measured in the same run on a disk
// in the same state: rewrites of preserved chunks, first writes (sequential 64 KiB and random
// 4 KiB) and reads of the snapshot device, each against the same I/O without a session; writes
// with change tracking against writes without; the fetch rate of change records; sixteen
// writers against one, with a session and without; and `vsm backup` of an image against a
// plain sequential copy of it (backup.cc). Sessions of the snapshot rows track no changes, since
// tracking, once started, stays hooked on the partition until the module unloads; the tracking
// rows boot their own testbeds.
//
//   bench [--filter REGEX] [--reps N] [--min-time S] [--backup-mib N] [--vsm PATH] [--list]

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "bench/backup.h"
#include "bench/harness.h"
#include "bench/rig.h"

namespace vsm::bench {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t kRead = 1 << 20;
constexpr u64 kRegionChunks = 512;  // 32 MiB at the start of the partition
constexpr u64 kRegionBytes = kRegionChunks * kChunk;
constexpr int kWriters = 16;
constexpr u64 kWriterSlice = kRegionChunks / kWriters;  // chunks of each writer
constexpr long kFetchRecords = 1 << 18;                 // queued before each timed fetch
constexpr int kAgentBatch = 4096;                       // records per fetch of agent::change_log

using offset_fn = std::function<u64(u64 i)>;

// The i-th 4 KiB write over the region: every chunk in turn, at a different page each round.
u64 region_write_offset(u64 i) {
    return (i % kRegionChunks) * kChunk + (i / kRegionChunks) % (kChunk / kPage) * kPage;
}

u64 region_read_offset(u64 i) { return i % (kRegionBytes / kRead) * kRead; }

u64 chunk_offset(u64 i) { return i % kPartChunks * kChunk; }

// One 4 KiB write into every chunk of the partition in a random order, at a random page of it.
const std::vector<u64>& random_first_offsets() {
    static const std::vector<u64> offsets = [] {
        std::vector<u64> v(kPartChunks);
        std::mt19937_64 rng(15);
        for (u64 c = 0; c < kPartChunks; ++c) v[c] = c * kChunk + rng() % (kChunk / kPage) * kPage;
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }();
    return offsets;
}

// Transfers of `len` bytes at off(0), off(1), ... by process p on the node, `count` of them,
// or as many as fit in `seconds` when count is 0; the time and the work (transfers, or bytes
// when `u` says so) go to *s.
bool timed_io(testbed* r, process* p, const std::string& node, bool write, std::size_t len,
              const offset_fn& off, u64 count, double seconds, sample* s, unit u = unit::writes) {
    dev_io io;
    bool ok = io_open(&io, p, node, write ? O_RDWR : O_RDONLY, len);
    const clock_type::time_point start = clock_type::now();
    const auto until = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    u64 i = 0;
    for (; ok && (count ? i < count : clock_type::now() < until); ++i)
        ok = write ? io_write(&io, off(i)) : io_read(&io, off(i));
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    io_close(&io, r);
    if (!ok) {
        std::fprintf(stderr, "bench: %s of %s failed\n", write ? "a write" : "a read", node.c_str());
        return false;
    }
    s->work += double(count ? count : i) * (u == unit::bytes ? double(len) : 1);
    s->seconds += elapsed;
    return true;
}

bool fail_row(row_report* row, const std::string& why) {
    if (row->error.empty()) row->error = why;
    return false;
}

// Baselines need a partition that nothing hooks for change tracking: its writes make no records.
void check_untracked(testbed* r, row_report* row) {
    if (row->error.empty() && records_drain(r) != 0)
        row->error = "writes of the baselines were recorded: change tracking is hooked";
}

goal ratio_goal(double at_least) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ">= %.2g", at_least);
    return {at_least, false, buf};
}

// Runs fn as a session's workload: a session without change tracking is started and, when
// asked, chunks [0, preserve) are preserved first; it is stopped afterwards.
bool with_session(testbed* r, u64 preserve, const std::function<bool(session&)>& fn) {
    session s;
    if (!session_start(r, &s)) return false;
    bool ok = (!preserve || preserve_chunks(r, &s, preserve)) && fn(s);
    session_stop(r, &s);
    return ok;
}

// ---- the rows ----

void rewrite_row(disk_kind kind, const settings& cfg, row_report* row) {
    row->figure = "4 KiB rewrites of preserved chunks";
    row->baseline = "no session";
    row->g = ratio_goal(0.95);
    testbed* r = testbed_get(kind);
    if (!r) return void(fail_row(row, "the testbed could not be set up"));
    auto writes = [&](sample* s) {
        return timed_io(r, r->writer, r->part_node, true, kPage, region_write_offset, 0, cfg.min_time, s);
    };
    // The baseline writes the region once first, as the session's preservation does.
    auto touch = [&] {
        sample ignored;
        return timed_io(r, r->writer, r->part_node, true, kPage, chunk_offset, kRegionChunks, 0, &ignored);
    };
    measure_pair(
        row, cfg, [&](sample* s) { return touch() && writes(s); },
        [&](sample* s) { return with_session(r, kRegionChunks, [&](session&) { return writes(s); }); });
    check_untracked(r, row);
}

// One write into every chunk of the partition; with a session each is the first of its chunk.
void first_write_row(disk_kind kind, bool sequential, const settings& cfg, row_report* row) {
    row->figure = sequential ? "64 KiB sequential first writes" : "4 KiB random first writes";
    row->baseline = "no session";
    row->u = sequential ? unit::bytes : unit::writes;
    row->g = ratio_goal(0.5);
    testbed* r = testbed_get(kind);
    if (!r) return void(fail_row(row, "the testbed could not be set up"));
    const std::vector<u64>& rnd = random_first_offsets();
    const std::size_t len = sequential ? kChunk : kPage;
    const offset_fn off = sequential ? offset_fn(chunk_offset) : offset_fn([&](u64 i) { return rnd[i]; });
    auto pass = [&](sample* s) {
        return timed_io(r, r->writer, r->part_node, true, len, off, kPartChunks, 0, s, row->u);
    };
    measure_pair(row, cfg, pass, [&](sample* s) { return with_session(r, 0, [&](session&) { return pass(s); }); });
    check_untracked(r, row);
}

// The first MiB of a node as the agent reads it.
bool read_head(testbed* r, const std::string& node, std::vector<unsigned char>* out) {
    dev_io rd;
    bool ok = io_open(&rd, r->agent, node, O_RDONLY, kRead) && io_read(&rd, 0);
    if (ok) *out = io_data(&rd);
    io_close(&rd, r);
    return ok;
}

// Sequential 1 MiB reads of the region by the agent, of the snapshot device against the
// partition: with the region untouched (read from the disk), or preserved (from the COW files).
void snapshot_read_row(disk_kind kind, bool preserved, const settings& cfg, row_report* row) {
    row->figure = preserved ? "sequential read of vsmN, preserved chunks" : "sequential read of vsmN, untouched chunks";
    row->baseline = "partition";
    row->u = unit::bytes;
    if (!preserved) row->g = ratio_goal(0.8);
    testbed* r = testbed_get(kind);
    if (!r) return void(fail_row(row, "the testbed could not be set up"));
    auto reads = [&](const std::string& node, sample* s) {
        return timed_io(r, r->agent, node, false, kRead, region_read_offset, 0, cfg.min_time, s, unit::bytes);
    };
    auto snapshot = [&](sample* s) {
        std::vector<unsigned char> at_start, seen;
        if (!read_head(r, r->part_node, &at_start)) return false;
        return with_session(r, preserved ? kRegionChunks : 0, [&](session& ss) {
            // The snapshot must still read back the data of its start, or the figure measured
            // something else.
            bool ok = reads(ss.node, s) && read_head(r, ss.node, &seen);
            return ok && (seen == at_start || fail_row(row, "vsmN did not read back the data of its start"));
        });
    };
    measure_pair(row, cfg, [&](sample* s) { return reads(r->part_node, s); }, snapshot);
    check_untracked(r, row);
}

// 4 KiB writes over the region while the partition is tracked (a session with change tracking
// was started and stopped: the tracking stays) against the same writes on a testbed that never
// tracked. Each repetition boots its own testbed.
void tracking_row(disk_kind kind, const settings& cfg, row_report* row) {
    row->figure = "change recording (tracking only)";
    row->baseline = "no tracking";
    row->g = ratio_goal(0.95);
    testbed* r = nullptr;
    auto writes = [&](sample* s) {
        return timed_io(r, r->writer, r->part_node, true, kPage, region_write_offset, 0, cfg.min_time, s);
    };
    auto base = [&](sample* s) {
        bool ok = writes(s);
        check_untracked(r, row);
        return ok && row->error.empty();
    };
    auto tracked = [&](sample* s) {
        session ss;
        if (!session_start(r, &ss, true)) return false;
        session_stop(r, &ss);
        if (records_drain(r) < 0) return false;
        sample mine;
        if (!writes(&mine)) return false;
        // Every write must have been recorded, or the figure measured something else.
        if (records_drain(r) != long(mine.work)) return fail_row(row, "not every write was recorded");
        s->work += mine.work;
        s->seconds += mine.seconds;
        return true;
    };
    measure_pair(row, cfg, base, tracked, [&] { return (r = testbed_fresh(kind)) != nullptr; });
    testbed_put_all();  // tracked: no later row may use it
}

// Change records fetched per second through the control device as the agent fetches them (an
// unblock, then fetches of the agent's batch until none is left), from a queue of
// kFetchRecords records of distinct writes. The note gives the rate of the agent's whole
// consumer, agent::change_log, which also merges the records into extents per device.
void fetch_row(const settings& cfg, row_report* row) {
    row->figure = "change-record fetch";
    row->u = unit::records;
    row->g = {50e6, true, ">= 50 M/s"};
    testbed* r = testbed_fresh(disk_kind::ramdisk);
    session ss;
    if (!r || !session_start(r, &ss, true)) return void(fail_row(row, "the testbed could not be set up"));
    session_stop(r, &ss);
    auto fill = [&] {
        sample made;
        return records_drain(r) >= 0 &&
               timed_io(r, r->writer, r->part_node, true, kPage, region_write_offset, kFetchRecords, 0, &made);
    };
    auto timed = [&](const std::function<long()>& fetch, sample* s) {
        const clock_type::time_point start = clock_type::now();
        const long n = fetch();
        s->seconds += std::chrono::duration<double>(clock_type::now() - start).count();
        s->work += double(n);
        return n == kFetchRecords || fail_row(row, "records went missing");
    };
    std::vector<double> consumer;
    auto fetch = [&](sample* s) {
        if (!fill() || !timed([&] { return records_drain(r, kAgentBatch); }, s)) return false;
        agent::change_log log(r->m->control(), kAgentBatch);
        sample whole;
        if (!fill() || !timed([&] { return log.drain() ? long(log.records_fetched()) : -1; }, &whole)) return false;
        consumer.push_back(whole.work / whole.seconds);
        return true;
    };
    settings once = cfg;
    once.min_time = 0;  // a fill costs far more than its fetch: one fetch per repetition
    measure_one(row, once, fetch);
    char note[64];
    std::snprintf(note, sizeof note, "with the extent merge: %.2f M rec/s", median(consumer) / 1e6);
    if (row->error.empty()) row->note = note;
    testbed_put_all();
}

// One run of n writers over chunks of their own (run_writers) as a sample of the writes done.
bool writers_sample(testbed* r, int n, const settings& cfg, sample* s) {
    const double rate = run_writers(r, n, kWriterSlice, cfg.min_time);
    s->work += rate * cfg.min_time;
    s->seconds += cfg.min_time;
    return rate > 0;
}

// 4 KiB writes by sixteen threads of one process against one thread, each over chunks of its
// own, on the ramdisk: ratio = the sixteen's writes per second / the one's.
void writers_row(bool snapshot, const settings& cfg, row_report* row) {
    const int cores = online_cores();
    const double want = std::min(cores, kWriters) * (snapshot ? 0.5 : 0.625);
    row->figure = snapshot ? "16 writers against 1, snapshotted ramdisk" : "16 writers against 1, ramdisk";
    row->baseline = "1 writer";
    char text[64];
    std::snprintf(text, sizeof text, ">= %.3g", want);
    row->g = {want, false, text};
    testbed* r = testbed_get(disk_kind::ramdisk);
    if (!r) return void(fail_row(row, "the testbed could not be set up"));
    auto writers = [&](int n) { return [&, n](sample* s) { return writers_sample(r, n, cfg, s); }; };
    auto run = [&] {
        measure_pair(row, cfg, writers(1), writers(kWriters));
        return true;
    };
    if (snapshot) {
        // Rewrites of preserved chunks: the writers meet on the driver's locks, not on copies.
        if (!with_session(r, kRegionChunks, [&](session&) { return run(); }))
            fail_row(row, "the session could not be started");
    } else {
        run();
    }
    check_untracked(r, row);
}

// Sixteen writers rewriting preserved chunks of their own while the agent streams 1 MiB reads
// of the snapshot device over untouched chunks (a backup under way), against the same writers
// with no read going on. No goal: it shows what a backup's reads cost the writers of other
// chunks.
void writers_backup_row(const settings& cfg, row_report* row) {
    row->figure = "16 writers, a snapshot read stream meanwhile";
    row->baseline = "16 writers";
    testbed* r = testbed_get(disk_kind::ramdisk);
    if (!r) return void(fail_row(row, "the testbed could not be set up"));
    constexpr u64 kUntouched = (kPartBytes - kRegionBytes) / kRead;  // MiB past the region
    auto writers = [&](sample* s) { return writers_sample(r, kWriters, cfg, s); };
    auto run = [&](session& ss) {
        auto with_reads = [&](sample* s) {
            std::atomic<bool> stop{false}, failed{false};
            std::thread reader = process_spawn(r->agent, [&] {
                dev_io io;
                bool ok = io_open(&io, r->agent, ss.node, O_RDONLY, kRead);
                for (u64 i = 0; ok && !stop; ++i) ok = io_read(&io, kRegionBytes + i % kUntouched * kRead);
                if (!ok) failed = true;
                io_close(&io, r);
            });
            const bool ok = writers(s);
            stop = true;
            reader.join();
            return ok && (!failed || fail_row(row, "a read of vsmN failed"));
        };
        measure_pair(row, cfg, writers, with_reads);
        return true;
    };
    if (!with_session(r, kRegionChunks, run)) fail_row(row, "the session could not be started");
    check_untracked(r, row);
}

struct row_def {
    std::string id;
    std::function<void(const settings&, row_report*)> run;
};

std::vector<row_def> all_rows(const backup_settings& bk) {
    std::vector<row_def> rows;
    for (disk_kind kind : {disk_kind::image, disk_kind::ramdisk}) {
        const std::string d = std::string("/") + disk_kind_name(kind);
        rows.push_back({"rewrite" + d, [=](const settings& c, row_report* r) { rewrite_row(kind, c, r); }});
        rows.push_back({"seqfirst" + d, [=](const settings& c, row_report* r) { first_write_row(kind, true, c, r); }});
        rows.push_back({"randfirst" + d, [=](const settings& c, row_report* r) { first_write_row(kind, false, c, r); }});
        rows.push_back({"snapread" + d, [=](const settings& c, row_report* r) { snapshot_read_row(kind, false, c, r); }});
        rows.push_back({"cowread" + d, [=](const settings& c, row_report* r) { snapshot_read_row(kind, true, c, r); }});
        rows.push_back({"tracking" + d, [=](const settings& c, row_report* r) { tracking_row(kind, c, r); }});
    }
    rows.push_back({"fetch/ramdisk", [](const settings& c, row_report* r) { fetch_row(c, r); }});
    rows.push_back({"writers/session", [](const settings& c, row_report* r) { writers_row(true, c, r); }});
    rows.push_back({"writers/nosession", [](const settings& c, row_report* r) { writers_row(false, c, r); }});
    rows.push_back({"writers/backup", [](const settings& c, row_report* r) { writers_backup_row(c, r); }});
    rows.push_back({"backup/filedisk", [=](const settings& c, row_report* r) {
                        testbed_put_all();  // the copy runs in a process of its own
                        backup_row(c, bk, r);
                    }});
    return rows;
}

int usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--filter REGEX] [--reps N] [--min-time SECONDS] [--backup-mib N] [--vsm PATH] [--list]\n"
                 "  --filter     run the rows whose name matches (e.g. 'rewrite|fetch', 'ramdisk')\n"
                 "  --reps       repetitions of each workload, the medians kept (default 5)\n"
                 "  --min-time   seconds of timed work per repetition (default 0.3)\n"
                 "  --backup-mib size of the image of the backup row (default 1024)\n"
                 "  --vsm        the vsm program of the backup row (default: the one built with this)\n"
                 "  --list       name the rows and stop\n",
                 prog);
    return 2;
}

}  // namespace
}  // namespace vsm::bench

int main(int argc, char** argv) {
    using namespace vsm::bench;
    settings cfg;
    backup_settings bk;
    std::string filter;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        const std::size_t eq = a.find('=');
        if (eq != std::string::npos) {
            v = a.substr(eq + 1);
            a.resize(eq);
        } else if (a != "--list" && a != "--help" && i + 1 < argc) {
            v = argv[++i];
        }
        if (a == "--list") {
            list = true;
        } else if (a == "--filter") {
            filter = v;
        } else if (a == "--reps" && std::atoi(v.c_str()) > 0) {
            cfg.reps = std::atoi(v.c_str());
        } else if (a == "--min-time" && std::atof(v.c_str()) > 0) {
            cfg.min_time = std::atof(v.c_str());
        } else if (a == "--backup-mib" && std::atoi(v.c_str()) >= 16) {
            bk.mib = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--vsm" && !v.empty()) {
            bk.vsm = v;
        } else {
            return usage(argv[0]);
        }
    }
    std::regex match;
    try {
        match = std::regex(filter.empty() ? std::string(".") : filter);
    } catch (const std::regex_error&) {
        std::fprintf(stderr, "bench: --filter '%s' is not a regular expression\n", filter.c_str());
        return 2;
    }
    std::vector<row_def> rows = all_rows(bk);
    if (list) {
        for (const row_def& d : rows) std::printf("%s\n", d.id.c_str());
        return 0;
    }
    print_machine("start");
    std::printf("ratio = measured / baseline (1.00: no cost); writers: the sixteen's rate / the one's; "
                "medians of %d repetitions of at least %.2g s\n",
                cfg.reps, cfg.min_time);
    print_header();
    int ran = 0, with_goal = 0, met = 0;
    for (const row_def& d : rows) {
        if (!std::regex_search(d.id, match)) continue;
        row_report row;
        row.id = d.id;
        d.run(cfg, &row);
        print_row(row);
        ++ran;
        with_goal += row.has_goal();
        met += row.met();
    }
    testbed_put_all();
    if (!ran) {
        std::fprintf(stderr, "bench: no row matches '%s' (--list names them)\n", filter.c_str());
        return 2;
    }
    std::printf("\n%d of %d goals met\n", met, with_goal);
    print_machine("end");
    return 0;
}
