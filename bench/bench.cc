// The hot paths measured against a baseline taken in the same run, on a ramdisk and on an
// image-file disk: direct writes to preserved and to unpreserved chunks with a session against
// the same writes without one, and reads of the snapshot device against reads of the partition.
// Every benchmark runs on the benchmark thread; the table at the end prints the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "bench/rig.h"

namespace vsm::bench {
namespace {

constexpr std::size_t kWrite = 4096;
constexpr std::size_t kRead = 1 << 20;
constexpr u64 kRegionChunks = 512;  // 32 MiB at the start of the partition
constexpr u64 kRegionBytes = kRegionChunks * kChunk;
constexpr double kMinTime = 0.5;
constexpr int kRepetitions = 3;       // the table takes the median
constexpr int kFirstRepetitions = 5;  // a pass of first writes is short: more of them

// The i-th 4 KiB write over the region: every chunk in turn, at a different page each round.
u64 region_write_offset(u64 i) {
    return (i % kRegionChunks) * kChunk + (i / kRegionChunks) % (kChunk / kWrite) * kWrite;
}

u64 region_read_offset(u64 i) { return i % (kRegionBytes / kRead) * kRead; }

// Preserves every chunk of the region, as the writer, and waits until no copy of them is in
// flight. The I/O threads let a small backlog wait before they write it out, so first writes to
// chunks beyond the region keep adding copies until the region's have reached the COW files.
bool preserve_region(testbed* r, session* s) {
    dev_io w;
    bool ok = io_open(&w, r->writer, r->part_node, O_RDWR, kWrite);
    for (u64 c = 0; ok && c < kRegionChunks; ++c) ok = io_write(&w, c * kChunk);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    u64 spare = kRegionChunks;
    while (ok && !session_settled(s, 0, kRegionChunks)) {
        ok = !is_error(s->cs) && std::chrono::steady_clock::now() < until;
        if (ok && spare < kPartChunks)
            ok = io_write(&w, spare++ * kChunk);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io_close(&w, r);
    return ok;
}

// The same writes to the region without a session, for the baselines.
bool touch_region(testbed* r) {
    dev_io w;
    bool ok = io_open(&w, r->writer, r->part_node, O_RDWR, kWrite);
    for (u64 c = 0; ok && c < kRegionChunks; ++c) ok = io_write(&w, c * kChunk);
    io_close(&w, r);
    return ok;
}

// Sets up the testbed and, when asked, a session; false after reporting the failure to `st`.
bool prepare(benchmark::State& st, disk_kind kind, bool with_session, testbed** r, session* s) {
    *r = testbed_get(kind);
    if (!*r) {
        st.SkipWithError("the system could not be set up");
        return false;
    }
    if (with_session && !session_start(*r, s)) {
        st.SkipWithError("the session could not be started");
        return false;
    }
    return true;
}

void finish(testbed* r, session* s) {
    if (s->id) session_stop(r, s);
}

// 4 KiB direct writes to chunks that are already preserved (or, without a session, the same
// writes to the bare partition).
void write_preserved(benchmark::State& st, disk_kind kind, bool with_session) {
    testbed* r;
    session s;
    if (!prepare(st, kind, with_session, &r, &s)) return;
    bool ok = with_session ? preserve_region(r, &s) : touch_region(r);
    dev_io w;
    ok = ok && io_open(&w, r->writer, r->part_node, O_RDWR, kWrite);
    if (!ok) st.SkipWithError("the region could not be preserved");
    u64 i = 0;
    for (auto _ : st) {
        if (!io_write(&w, region_write_offset(i++))) {
            st.SkipWithError("write failed");
            break;
        }
    }
    io_close(&w, r);
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * kWrite);
    finish(r, &s);
}

// One 4 KiB direct write to every chunk of the partition in turn: with a session, each one is
// the first write of its chunk, which is copied before the write goes on.
void write_first(benchmark::State& st, disk_kind kind, bool with_session) {
    testbed* r;
    session s;
    if (!prepare(st, kind, with_session, &r, &s)) return;
    dev_io w;
    if (!io_open(&w, r->writer, r->part_node, O_RDWR, kWrite)) st.SkipWithError("open failed");
    u64 i = 0;
    for (auto _ : st) {
        if (!io_write(&w, (i++ % kPartChunks) * kChunk)) {
            st.SkipWithError("write failed");
            break;
        }
    }
    io_close(&w, r);
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * kWrite);
    finish(r, &s);
}

enum class read_source { partition, snapshot_untouched, snapshot_preserved };

// The first MiB of the partition as it is now, read by the agent.
bool read_head(testbed* r, std::vector<unsigned char>* out) {
    dev_io rd;
    bool ok = io_open(&rd, r->agent, r->part_node, O_RDONLY, kRead) && io_read(&rd, 0);
    if (ok) *out = io_data(&rd);
    io_close(&rd, r);
    return ok;
}

// Sequential 1 MiB reads of the region by the agent: of the partition, or of the snapshot
// device while the region is untouched or after every chunk of it has been preserved.
void read_region(benchmark::State& st, disk_kind kind, read_source src) {
    const bool snapshot = src != read_source::partition;
    testbed* r = testbed_get(kind);
    std::vector<unsigned char> at_start;
    if (!r || (snapshot && !read_head(r, &at_start))) {
        st.SkipWithError("the system could not be set up");
        return;
    }
    session s;
    if (snapshot && !session_start(r, &s)) {
        st.SkipWithError("the session could not be started");
        return;
    }
    bool ok = src != read_source::snapshot_preserved || preserve_region(r, &s);
    dev_io rd;
    ok = ok && io_open(&rd, r->agent, snapshot ? s.node : r->part_node, O_RDONLY, kRead);
    if (!ok) st.SkipWithError("the region could not be set up");
    u64 i = 0;
    for (auto _ : st) {
        if (!io_read(&rd, region_read_offset(i++))) {
            st.SkipWithError("read failed");
            break;
        }
    }
    // The snapshot must still read back the data of its start, or the figure measured something else.
    if (ok && snapshot && !(io_read(&rd, 0) && io_data(&rd) == at_start))
        st.SkipWithError("the snapshot device did not read back the data of its start");
    io_close(&rd, r);
    st.SetBytesProcessed(st.iterations() * kRead);
    finish(r, &s);
}

// ---- the table ----

struct row {
    const char* what;
    const char* unit_baseline;
    const char* baseline;  // benchmark name below the disk's prefix
    const char* measured;
};

const row kRows[] = {
    {"4 KiB write, preserved chunk", "no session", "write_preserved/no_session", "write_preserved/session"},
    {"4 KiB write, first to its chunk", "no session", "write_first/no_session", "write_first/session"},
    {"1 MiB read of vsmN, untouched", "partition", "read/partition", "read/snapshot_untouched"},
    {"1 MiB read of vsmN, preserved", "partition", "read/partition", "read/snapshot_preserved"},
};

// Passes every run to the console and keeps each benchmark's time per iteration (the median
// when repeated), in microseconds.
class table_reporter : public benchmark::ConsoleReporter {
public:
    table_reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median)
                medians_[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                singles_[name] = run.GetAdjustedRealTime();
        }
    }
    bool time_of(const std::string& name, double* us) const {
        auto m = medians_.find(name);
        if (m != medians_.end()) {
            *us = m->second;
            return true;
        }
        auto s = singles_.find(name);
        if (s == singles_.end()) return false;
        *us = s->second;
        return true;
    }
    void print_table() const {
        std::printf("\nTime per operation in microseconds; ratio = measured / baseline (1.00: no cost).\n");
        std::printf("%-9s %-32s %-11s %10s %10s %7s\n", "disk", "figure", "baseline", "base us", "meas us", "ratio");
        for (disk_kind kind : {disk_kind::ramdisk, disk_kind::image}) {
            const std::string prefix = std::string(disk_kind_name(kind)) + "/";
            for (const row& rw : kRows) {
                double base, meas;
                if (!time_of(prefix + rw.baseline, &base) || !time_of(prefix + rw.measured, &meas)) continue;
                std::printf("%-9s %-32s %-11s %10.2f %10.2f %7.2f\n", disk_kind_name(kind), rw.what,
                            rw.unit_baseline, base, meas, base > 0 ? meas / base : 0.0);
            }
        }
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;
};

benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b, int repetitions = kRepetitions) {
    return b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
}

void register_all() {
    for (disk_kind kind : {disk_kind::ramdisk, disk_kind::image}) {
        const std::string p = std::string(disk_kind_name(kind)) + "/";
        for (bool with : {false, true}) {
            const std::string variant = with ? "session" : "no_session";
            tune(benchmark::RegisterBenchmark((p + "write_preserved/" + variant).c_str(), write_preserved, kind, with))
                ->MinTime(kMinTime);
        }
        // With a session each iteration needs a chunk never written since its start: one pass
        // over the partition per session. The baseline makes as many passes as it likes.
        tune(benchmark::RegisterBenchmark((p + "write_first/no_session").c_str(), write_first, kind, false))
            ->MinTime(kMinTime);
        tune(benchmark::RegisterBenchmark((p + "write_first/session").c_str(), write_first, kind, true),
             kFirstRepetitions)
            ->Iterations(kPartChunks);
        const std::pair<const char*, read_source> reads[] = {
            {"read/partition", read_source::partition},
            {"read/snapshot_untouched", read_source::snapshot_untouched},
            {"read/snapshot_preserved", read_source::snapshot_preserved},
        };
        for (const auto& [name, src] : reads)
            tune(benchmark::RegisterBenchmark((p + name).c_str(), read_region, kind, src))->MinTime(kMinTime);
    }
}

}  // namespace
}  // namespace vsm::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vsm::bench::register_all();
    vsm::bench::table_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    vsm::bench::testbed_put_all();
    reporter.print_table();
    benchmark::Shutdown();
    return 0;
}
