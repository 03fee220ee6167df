// Backup rounds with verification, and the report.

#include "tools/run.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "agent/backup.h"
#include "agent/delta.h"
#include "agent/e2fs.h"
#include "agent/imagefile.h"
#include "agent/verify.h"
#include "host/printk.h"

namespace vsmtool {
namespace {

constexpr std::uint64_t kKeepCopyBytes = 256ull << 20;  // larger devices are checked by digests
constexpr unsigned kWriterTimeoutMs = 120000;

struct round_row {
    agent::round_report rep;
    bool verified = false;
    std::string check;   // what the verification found
    double frozen_ms = 0;
};

std::string human(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char b[32];
    std::snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return b;
}

// What the ext check of a backup image says; empty when there is nothing to check.
std::string fsck_text(const std::string& image, bool* clean) {
    agent::fsck_result f = agent::fsck_image(image);
    if (!f.ran) return "e2fsck not installed";
    *clean = f.status == 0;
    return f.status == 0 ? "e2fsck clean" : "e2fsck FAILED (status " + std::to_string(f.status) + ")";
}

struct progress_state {
    bool on = false;
    int round = 0;
    int last = -1;
};

agent::progress_fn progress_printer(progress_state* ps) {
    return [ps](agent::u64 done, agent::u64 total) {
        if (!ps->on || !total) return;
        int pct = int(done * 100 / total);
        if (pct == ps->last) return;
        ps->last = pct;
        std::printf("\r  round %d: reading the snapshot %3d%% (%s of %s)   ", ps->round, pct,
                    human(double(done)).c_str(), human(double(total)).c_str());
        std::fflush(stdout);
    };
}

// A delta is checked as the full image it restores to, in a scratch file beside it.
void verify_round(machine& m, const agent::device_state& state, round_row& row) {
    std::string image = row.rep.image, scratch;
    if (row.rep.delta) {
        scratch = image + ".verify.img";
        agent::restore_stats rs;
        std::string err;
        if (!agent::restore_image(image, "", scratch, &rs, &err)) {
            row.verified = false;
            row.check = "the delta did not restore: " + err;
            return;
        }
        image = scratch;
    }
    agent::compare_result c = agent::compare_image(m.agent, image, state);
    row.verified = c.equal;
    row.check = (scratch.empty() ? "" : "restored with its chain, ") + c.text;
    if (m.ext) {
        bool clean = true;
        row.check += "; " + fsck_text(image, &clean);
        row.verified = row.verified && clean;
    }
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove(scratch, ec);
}

void print_rounds(const std::vector<round_row>& rows, bool verify) {
    std::printf("\n  %-5s %-12s %-8s %10s %7s %8s %10s %11s\n", "round", "kind", "snapshot",
                "freeze", "chunks", "records", "read", "throughput");
    for (const round_row& r : rows) {
        const agent::round_report& p = r.rep;
        char freeze[24] = "-", thr[24] = "-", rec[24] = "-", snap[16] = "-";
        if (p.session_id > 0) {
            std::snprintf(snap, sizeof snap, "vsm%d", p.session_id);
            if (p.freeze_ms < 1)
                std::snprintf(freeze, sizeof freeze, "%.0f us", p.freeze_ms * 1000);
            else
                std::snprintf(freeze, sizeof freeze, "%.1f ms", p.freeze_ms);
        }
        if (p.ok && p.read_seconds > 0)
            std::snprintf(thr, sizeof thr, "%.0f MiB/s", p.bytes_read / 1048576.0 / p.read_seconds);
        if (p.incremental) std::snprintf(rec, sizeof rec, "%llu", (unsigned long long)p.records);
        const char* kind = !p.ok ? "failed" : p.incremental ? "incremental" : "full";
        std::printf("  %-5d %-12s %-8s %10s %7llu %8s %10s %11s\n", p.round, kind, snap, freeze,
                    (unsigned long long)p.changed_blocks, rec, human(double(p.bytes_read)).c_str(),
                    thr);
    }
    std::printf("\n");
    for (const round_row& r : rows) {
        const agent::round_report& p = r.rep;
        std::printf("  round %d: %s\n", p.round, p.image.c_str());
        if (p.ok) {
            const long long on_disk = agent::allocated_bytes(p.image);
            const std::string disk = on_disk < 0 ? "?" : human(double(on_disk));
            if (p.delta)
                std::printf("           a delta of the round before, %s on disk\n", disk.c_str());
            else
                std::printf("           %s, %s on disk\n", human(double(p.device_bytes)).c_str(),
                            disk.c_str());
        }
        if (!p.note.empty()) std::printf("           %s\n", p.note.c_str());
        if (p.ok && p.incremental && !p.delta && p.base_reflinked)
            std::printf("           previous image reflinked\n");
        else if (p.ok && p.incremental && !p.delta)
            std::printf("           previous image copied sparse: %s in %.2f s\n",
                        human(double(p.base_copied)).c_str(), p.base_seconds);
        if (p.ok && p.delta)
            std::printf("           make it whole with: vsm restore %s -o IMAGE\n",
                        p.image.c_str());
        if (p.incremental)
            std::printf("           %llu extents from the change records\n",
                        (unsigned long long)p.extents);
        if (!p.ok) std::printf("           backup FAILED: %s\n", p.error.c_str());
        if (p.ok && verify)
            std::printf("           %s: %s\n           (the capture held the filesystem frozen "
                        "%.1f ms; the driver's freeze nested inside)\n",
                        r.verified ? "verified" : "NOT VERIFIED", r.check.c_str(), r.frozen_ms);
    }
}

void print_comparison(const std::vector<round_row>& rows) {
    const round_row* full = nullptr;
    for (const round_row& r : rows)
        if (r.rep.ok && !r.rep.incremental) {
            full = &r;
            break;
        }
    if (!full || !full->rep.bytes_read) return;
    for (const round_row& r : rows)
        if (r.rep.ok && r.rep.incremental)
            std::printf("  round %d read %.1f%% of the bytes the full backup read\n", r.rep.round,
                        100.0 * double(r.rep.bytes_read) / double(full->rep.bytes_read));
}

std::string image_name(const run_options& opt, const machine& m, int round) {
    std::string stem = std::filesystem::path(opt.image).stem().string();
    return (std::filesystem::path(opt.out_dir) /
            (stem + "-" + m.name + "-" + std::to_string(round) + ".img"))
        .string();
}

agent::job_config job_for(const run_options& opt, machine& m, progress_state* ps) {
    agent::job_config cfg;
    cfg.device_node = m.node;
    cfg.device_name = m.name;
    cfg.major = int(host::MAJOR(m.dev));
    cfg.minor = int(host::MINOR(m.dev));
    cfg.session.cow_dir = opt.cow_dir;
    cfg.session.cow_name = m.name;
    cfg.session.io_threads = opt.threads;
    cfg.copy.progress = progress_printer(ps);
    cfg.format = opt.format;
    return cfg;
}

// The rounds, each verified when asked; false when one failed or did not verify.
bool run_rounds(const run_options& opt, machine& m, agent::change_log& log, progress_state& ps,
                std::vector<round_row>& rows) {
    agent::job_config cfg = job_for(opt, m, &ps);
    agent::device_state state;
    std::string capture_error;
    if (opt.verify)
        cfg.around_start = agent::capture_around_start(m.agent, m.dev, m.node,
                                                       m.bytes <= kKeepCopyBytes, &state,
                                                       &capture_error);
    agent::backup_job job(*m.ctl, log, cfg);
    bool ok = true;
    for (int r = 1; r <= opt.rounds; ++r) {
        if (opt.writer != writer_kind::none && !writer_wait(m, opt.ops, kWriterTimeoutMs)) {
            std::printf("  the writer stopped early\n");
            return false;
        }
        ps.round = r;
        ps.last = -1;
        round_row row;
        capture_error.clear();
        job.run_round(image_name(opt, m, r), row.rep);
        if (ps.on) std::printf("\r%70s\r", "");
        if (!row.rep.ok && !capture_error.empty()) row.rep.error += " (" + capture_error + ")";
        if (row.rep.ok && opt.verify) {
            if (ps.on) {
                std::printf("  round %d: verifying the backup\r", r);
                std::fflush(stdout);
            }
            verify_round(m, state, row);
            row.frozen_ms = state.frozen_ms;
            if (ps.on) std::printf("%70s\r", "");
        }
        ok = ok && row.rep.ok && (!opt.verify || row.verified);
        state = agent::device_state{};
        rows.push_back(std::move(row));
    }
    return ok;
}

}  // namespace

void print_driver_log() {
    std::printf("\nkernel log of the driver:\n");
    for (const host::log_line& l : host::klog_read()) {
        const std::string& t = l.text;
        std::size_t at = t.size() > 3 && t[0] == '<' && t[2] == '>' ? 3 : 0;
        if (t.compare(at, 4, "vsm:") == 0) std::fputs(t.c_str(), stdout);
    }
}

int run_backups(const run_options& opt) {
    std::printf("%s\n", opt.title.c_str());
    machine m;
    std::string err;
    if (!machine_boot(m, opt.image, opt.partition, opt.writer, &err) ||
        !writer_start(m, opt.seed, &err)) {
        std::printf("  error: %s\n", err.c_str());
        machine_shutdown(m);
        if (opt.show_log) print_driver_log();
        return 1;
    }
    std::printf("  device  %s (%u,%u): %s, %s%s, %s\n", m.node.c_str(), host::MAJOR(m.dev),
                host::MINOR(m.dev), human(double(m.bytes)).c_str(),
                m.ext ? "ext filesystem" : "test filesystem", m.read_only ? " (read-only)" : "",
                m.partition ? ("partition " + std::to_string(m.partition) + " at sector " +
                               std::to_string(m.start)).c_str()
                            : "the whole disk");
    progress_state ps;
    ps.on = opt.progress;
    agent::change_log log(*m.ctl);
    std::vector<round_row> rows;
    bool ok = run_rounds(opt, m, log, ps, rows);
    std::string writer_summary;
    if (writer_stop(m, &writer_summary)) ok = false;
    std::printf("  writer  %s\n", writer_summary.c_str());
    std::printf("  change records fetched: %llu in %llu fetches\n",
                (unsigned long long)log.records_fetched(), (unsigned long long)log.fetches());
    machine_shutdown(m);
    print_rounds(rows, opt.verify);
    print_comparison(rows);
    std::printf("\n  result: %s\n", ok ? (opt.verify ? "every backup verified" : "every backup made")
                                        : "FAILED");
    if (opt.show_log) print_driver_log();
    return ok ? 0 : 1;
}

}  // namespace vsmtool
