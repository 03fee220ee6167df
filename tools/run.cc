// Backup rounds with verification, their safeguards, and the report.

#include "tools/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

#include "agent/backup.h"
#include "agent/delta.h"
#include "agent/e2fs.h"
#include "agent/imagefile.h"
#include "agent/verify.h"
#include "host/printk.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "rig/machine.h"
#include "tools/console.h"
#include "tools/images.h"
#include "tools/interrupt.h"

namespace vsmtool {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKeepCopyBytes = 256ull << 20;  // larger devices are checked by digests
constexpr unsigned kWriterTimeoutMs = 120000;
// Descriptors a run needs besides the locks of its backup files: the image, COW files, the
// files of a round and of its check, e2fsck's pipe (a run uses about a dozen).
constexpr std::size_t kMachineFiles = 64;

// An exclusive lock on the source image for the length of the run, so that two runs never work
// on one image at once. It is a lock between vsm processes on the real file (flock), released
// when the process ends however it ends.
class image_lock {
public:
    image_lock() = default;
    image_lock(const image_lock&) = delete;
    image_lock& operator=(const image_lock&) = delete;
    ~image_lock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool take(const std::string& path, std::string* error) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        *error = errno == EWOULDBLOCK
                     ? path + " is in use by another vsm run (it holds the image's lock); "
                              "a second run on the same image is refused"
                     : "cannot lock " + path + ": " + std::strerror(errno);
        return false;
    }

private:
    int fd_ = -1;
};

struct round_row {
    agent::round_report rep;
    bool checked = false;   // the verification ran to its end
    bool verified = false;
    std::string check;      // what the verification found
    double frozen_ms = 0;   // how long the capture held the filesystem frozen
    bool kept = false;      // the round finished: its files stay
    bool interrupted = false;
    long long on_disk = -1; // bytes the kept files occupy on their filesystem
};

// Everything the report shows.
struct run_state {
    const run_options& opt;
    progress meter;
    bool booted = false;
    std::string node, name;
    unsigned major = 0, minor = 0;
    std::uint64_t bytes = 0, start = 0;
    bool ext = false;
    bool read_only = false;
    int partition = 0;
    std::string tag;           // unique to the run: its COW files and scratch files carry it
    std::vector<round_row> rows;
    std::string error;         // what ended the run early
    bool not_verified = false;
    bool writer_failed = false;
    bool writer_early = false;  // the writer stopped before a round could begin
    std::string writer_summary;
    std::uint64_t records_fetched = 0, fetches = 0;
    std::uint64_t log_mark = 0;  // the kernel log's last line before the run
    int round = 0;               // the round in progress
    // The COW folder as the round's session ended: free bytes, and bytes its COW files held.
    std::uint64_t cow_free = 0, cow_bytes = 0;
    bool cow_seen = false;
    // The backup files of the rounds begun, by name, each open with its lock held to the end
    // of the run (or until the file is removed), as the source image's is: no other run writes
    // them meanwhile, even with --force.
    std::map<std::string, int> held;

    explicit run_state(const run_options& o) : opt(o) {}
    ~run_state() {
        for (const auto& [name, fd] : held) ::close(fd);
    }
    // Removes the files not in `keep` (written in part, or reserved for nothing), each before
    // its lock is let go, so that no other run takes the name in between.
    void remove(const std::vector<std::string>& files, const std::vector<std::string>& keep = {}) {
        for (const std::string& f : files) {
            if (std::find(keep.begin(), keep.end(), f) != keep.end()) continue;
            std::error_code ec;
            fs::remove(f, ec);
            if (const auto it = held.find(f); it != held.end()) {
                ::close(it->second);
                held.erase(it);
            }
        }
    }
    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
    bool text() const { return !opt.json; }
};

// A tag that no other run uses: COW files carry it in their names.
std::string run_tag() {
    std::random_device rd;
    char b[32];
    std::snprintf(b, sizeof b, "%d-%06x", int(::getpid()), unsigned(rd() & 0xffffff));
    return b;
}

std::string fsck_text(const std::string& image, bool* clean) {
    agent::fsck_result f = agent::fsck_image(image);
    if (!f.ran) return "e2fsck not installed";
    *clean = f.status == 0;
    return f.status == 0 ? "e2fsck clean" : "e2fsck FAILED (status " + std::to_string(f.status) + ")";
}

std::string label(int round, const char* phase) {
    return "round " + std::to_string(round) + ": " + phase;
}

// A scratch file removed when its holder goes, however the check ends.
struct scratch_file {
    std::string path;
    ~scratch_file() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

// Verifies a round's image; false when interrupted before it could say. A delta is checked as
// the full image it restores to with its chain, in a scratch file of the run's own beside it.
bool verify_round(run_state& st, rig::machine& m, const agent::device_state& state, round_row& row) {
    std::string image = row.rep.image;
    scratch_file scratch;
    if (row.rep.delta) {
        const std::string path = image + ".verify-" + st.tag + ".img";
        int fd = host::sys_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            row.verified = false;
            row.check = "no scratch file to restore the delta into: cannot make " + path + ": " +
                        std::strerror(errno);
            row.checked = true;
            return true;
        }
        host::sys_close(fd);
        scratch.path = path;
        agent::restore_stats rs;
        std::string err;
        const bool restored = agent::restore_image(
            image, "", path, &rs, &err,
            {st.meter.reporter(label(row.rep.round, "restoring the delta to verify it")),
             &interrupt_flag()});
        st.meter.end();
        if (!restored) {
            if (rs.interrupted || interrupted()) return false;
            row.verified = false;
            row.check = "the delta did not restore: " + err;
            row.checked = true;
            return true;
        }
        image = path;
    }
    agent::read_watch watch{st.meter.reporter(label(row.rep.round, "verifying")),
                            &interrupt_flag()};
    agent::compare_result c = agent::compare_image(m.agent(), image, state, watch);
    st.meter.end();
    if (c.interrupted) return false;
    row.verified = c.equal;
    row.check = (row.rep.delta ? "restored with its chain, " : "") + c.text;
    if (m.dev().ext) {
        bool clean = true;
        row.check += "; " + fsck_text(image, &clean);
        row.verified = row.verified && clean;
    }
    row.checked = !interrupted();
    return row.checked;
}

// Reserves the files round r may write (see round_files) and takes each one's lock, held to the
// end of the run: a file is made anew, so that another run's file of the same name is never
// overwritten, unless --force lets an existing one be written over; but never one whose lock
// another vsm run holds (it backs up or serves that image, or writes it as its backup). The
// names made go into *claimed, also when one of them fails.
bool claim_files(run_state& st, const std::string& device_name, int r,
                 std::vector<std::string>* claimed, std::string* error) {
    for (const std::string& f : round_files(st.opt, device_name, r)) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            claimed->push_back(f);
        } else if (errno == EEXIST && st.opt.force) {
            // Without waiting: a FIFO put in its place meanwhile is refused below.
            fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        } else {
            *error = errno == EEXIST ? f + " exists already (another run's backup?): nothing was "
                                           "overwritten; --force overwrites"
                                     : "cannot make " + f + ": " + std::strerror(errno);
            return false;
        }
        if (fd < 0) {
            *error = "cannot open " + f + ": " + std::strerror(errno);
            return false;
        }
        struct stat fst;
        if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
            ::close(fd);
            *error = f + " is no regular file: nothing was overwritten; -o names another folder";
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            *error = e == EWOULDBLOCK ? f + " is in use by another vsm run (it holds the image's "
                                            "lock): nothing was overwritten; -o names another "
                                            "folder"
                                      : "cannot lock " + f + ": " + std::strerror(e);
            return false;
        }
        st.held[f] = fd;
    }
    return true;
}

// Bytes the files occupy on their filesystem; -1 when one cannot be asked.
long long on_disk(const std::vector<std::string>& files) {
    long long sum = 0;
    for (const std::string& f : files) {
        const long long n = agent::allocated_bytes(f);
        if (n < 0) return -1;
        sum += n;
    }
    return sum;
}

void print_round(const run_state& st, const round_row& r) {
    if (!st.text()) return;
    const agent::round_report& p = r.rep;
    std::printf("  round %d: %s\n", p.round, p.image.c_str());
    if (r.kept) {
        const std::string disk = r.on_disk < 0 ? "?" : human_bytes(double(r.on_disk));
        if (p.delta)
            std::printf("           a delta of the round before, %s on disk with its map\n",
                        disk.c_str());
        else
            std::printf("           %s, %s on disk\n", human_bytes(double(p.device_bytes)).c_str(),
                        disk.c_str());
    }
    if (!p.note.empty()) std::printf("           %s\n", p.note.c_str());
    if (r.kept && p.incremental && !p.delta && p.base_reflinked)
        std::printf("           previous image reflinked\n");
    else if (r.kept && p.incremental && !p.delta)
        std::printf("           previous image copied sparse: %s in %.2f s\n",
                    human_bytes(double(p.base_copied)).c_str(), p.base_seconds);
    if (r.kept && p.delta)
        std::printf("           make it whole with: vsm restore %s -o IMAGE\n",
                    shell_word(p.image).c_str());
    if (p.incremental)
        std::printf("           %llu extents from the change records\n",
                    (unsigned long long)p.extents);
    if (!p.ok) std::printf("           backup FAILED: %s\n           (its files were removed)\n",
                           p.error.c_str());
    if (p.ok && r.checked)
        std::printf("           %s: %s\n           (the capture held the filesystem frozen "
                    "%.1f ms; the driver's freeze nested inside)\n",
                    r.verified ? "verified" : "NOT VERIFIED", r.check.c_str(), r.frozen_ms);
}

agent::job_config job_for(run_state& st, const rig::device& d, const std::string& tag) {
    agent::job_config cfg;
    cfg.device_node = d.node;
    cfg.device_name = d.name;
    cfg.major = int(host::MAJOR(d.dev));
    cfg.minor = int(host::MINOR(d.dev));
    cfg.session.cow_dir = st.opt.cow_dir;
    cfg.session.cow_name = d.name + "-" + tag;
    cfg.session.io_threads = st.opt.threads;
    cfg.copy.cancel = &interrupt_flag();
    cfg.before_stop = [&st](const agent::snapshot_session& s) {
        std::error_code ec;
        const fs::space_info sp = fs::space(st.opt.cow_dir, ec);
        st.cow_seen = !ec;
        st.cow_free = ec ? 0 : sp.available;
        st.cow_bytes = 0;
        for (const std::string& f : s.cow_files()) {
            const std::uintmax_t n = fs::file_size(f, ec);
            if (!ec) st.cow_bytes += n;
        }
    };
    cfg.copy.progress = [&st](agent::u64 done, agent::u64 total) {
        st.meter.update(label(st.round, "reading the snapshot"), done, total);
    };
    cfg.base_progress = [&st](agent::u64 done, agent::u64 total) {
        st.meter.update(label(st.round, "copying the previous image"), done, total);
    };
    cfg.format = st.opt.format;
    return cfg;
}

// The rounds. Each ends with its image kept, or removed with the run ended: at a failure, a
// backup that did not verify (kept, to be looked at), or an interrupt.
void run_rounds(run_state& st, rig::machine& m, rig::writer* w, agent::change_log& log) {
    const run_options& opt = st.opt;
    const rig::device& d = m.dev();
    agent::job_config cfg = job_for(st, d, st.tag);
    interrupt_set_leftovers("COW files " + opt.cow_dir + "/" + cfg.session.cow_name +
                            ".cow_vsm* and the files of the round in progress may remain");
    agent::device_state state;
    std::string capture_error;
    if (opt.verify)
        cfg.around_start = agent::capture_around_start(
            m.agent(), d.dev, d.node, d.bytes() <= kKeepCopyBytes, &state, &capture_error,
            {[&st](agent::u64 done, agent::u64 total) {
                 st.meter.update(label(st.round, "capturing, filesystem frozen"), done, total);
             },
             &interrupt_flag()});
    agent::backup_job job(m.control(), log, cfg);
    for (int r = 1; r <= opt.rounds; ++r) {
        if (w && !w->wait(opt.ops, kWriterTimeoutMs, &interrupt_flag())) {
            // Its reason, once it is stopped, goes into the error (run_on_machine).
            if (!interrupted()) st.writer_early = true;
            return;
        }
        if (interrupted()) return;
        st.round = r;
        round_row row;
        const std::string image = backup_image_name(opt, d.name, r);
        std::vector<std::string> claimed;
        if (!claim_files(st, d.name, r, &claimed, &st.error)) {
            st.remove(claimed);
            return;
        }
        const std::uint64_t mark = host::klog_last_seq();
        capture_error.clear();
        st.cow_seen = false;
        job.run_round(image, row.rep);
        st.meter.end();
        bool done = row.rep.ok && !interrupted();
        if (done && opt.verify) {
            done = verify_round(st, m, state, row);
            row.frozen_ms = state.frozen_ms;
        }
        state = agent::device_state{};
        if (!done) {
            // Every file the round wrote or reserved: a partial image, a delta and its map.
            st.remove(claimed);
            st.remove(row.rep.files);
            if (interrupted()) {
                row.rep.ok = false;
                row.interrupted = true;
                row.rep.error = "interrupted by " + signal_name(interrupt_signal());
                st.rows.push_back(std::move(row));
                return;
            }
            if (!capture_error.empty()) row.rep.error += " (" + capture_error + ")";
            row.rep.error = rig::with_kernel_reason(row.rep.error, mark);
            // A session that failed on its COW files most often filled their folder.
            if (st.cow_seen && st.cow_free < std::uint64_t(cfg.session.io_buffer) &&
                row.rep.error.find("session error") != std::string::npos)
                row.rep.error += "; the COW folder " + opt.cow_dir + " ran out of space (" +
                                 human_bytes(double(st.cow_free)) + " free, its COW files held " +
                                 human_bytes(double(st.cow_bytes)) + ")";
            st.error = "round " + std::to_string(r) + " failed: " + row.rep.error;
            print_round(st, row);
            st.rows.push_back(std::move(row));
            return;
        }
        st.remove(claimed, row.rep.files);  // reserved for what the round turned out not to be
        row.kept = true;
        row.on_disk = on_disk(row.rep.files);
        print_round(st, row);
        const bool bad = opt.verify && !row.verified;
        st.rows.push_back(std::move(row));
        if (bad) {
            st.not_verified = true;
            st.error = "round " + std::to_string(r) + "'s backup did not verify: " +
                       st.rows.back().check;
            return;
        }
    }
}

void print_table(const std::vector<round_row>& rows) {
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
        const char* kind = r.interrupted    ? "interrupted"
                           : !p.ok          ? "failed"
                           : p.delta        ? "delta"
                           : p.incremental  ? "incremental"
                                            : "full";
        std::printf("  %-5d %-12s %-8s %10s %7llu %8s %10s %11s\n", p.round, kind, snap, freeze,
                    (unsigned long long)p.changed_blocks, rec,
                    human_bytes(double(p.bytes_read)).c_str(), thr);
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
    bool any = false;
    for (const round_row& r : rows)
        if (r.rep.ok && r.rep.incremental) {
            if (!any) std::printf("\n");
            any = true;
            std::printf("  round %d read %.1f%% of the bytes the full backup read\n", r.rep.round,
                        100.0 * double(r.rep.bytes_read) / double(full->rep.bytes_read));
        }
}

// Every file of the finished rounds: images, deltas and their maps.
std::vector<std::string> kept_files(const run_state& st) {
    std::vector<std::string> kept;
    for (const round_row& r : st.rows)
        if (r.kept) kept.insert(kept.end(), r.rep.files.begin(), r.rep.files.end());
    return kept;
}

int exit_for(const run_state& st) {
    if (interrupted()) return interrupt_status();
    if (st.not_verified && !st.writer_failed) return exit_not_verified;
    if (!st.error.empty() || st.writer_failed) return exit_failed;
    return exit_ok;
}

const char* result_word(const run_state& st, int status) {
    if (status == exit_ok) return st.opt.verify ? "verified" : "made";
    if (status == exit_not_verified) return "not verified";
    if (status == exit_failed) return "failed";
    return "interrupted";
}

void print_text_end(const run_state& st, int status) {
    if (st.booted) {
        std::printf("  writer  %s\n", st.writer_summary.c_str());
        std::printf("  change records fetched: %llu in %llu fetches\n",
                    (unsigned long long)st.records_fetched, (unsigned long long)st.fetches);
    }
    if (!st.rows.empty()) {
        print_table(st.rows);
        print_comparison(st.rows);
    }
    const std::vector<std::string> kept = kept_files(st);
    if (interrupted()) {
        std::printf("\n  interrupted by %s: the COW files and the files of the round in progress "
                    "were removed\n",
                    signal_name(interrupt_signal()).c_str());
        if (kept.empty()) std::printf("  kept: nothing (no round had finished)\n");
        for (const std::string& k : kept) std::printf("  kept: %s\n", k.c_str());
    }
    const char* result = status == exit_ok ? (st.opt.verify ? "every backup verified"
                                                            : "every backup made")
                         : status == exit_not_verified ? "FAILED: a backup did not verify"
                         : status == exit_failed       ? "FAILED"
                                                       : "INTERRUPTED";
    std::printf("\n  result: %s\n", result);
}

nlohmann::ordered_json json_round(const round_row& r, bool verify) {
    const agent::round_report& p = r.rep;
    nlohmann::ordered_json j;
    j["round"] = p.round;
    j["kind"] = p.incremental ? "incremental" : "full";
    j["format"] = p.delta ? "delta" : "full";  // what the round's file holds
    j["ok"] = p.ok;
    j["interrupted"] = r.interrupted;
    j["image"] = p.image;
    j["files"] = r.kept ? p.files : std::vector<std::string>{};
    j["kept"] = r.kept;
    j["bytes_on_disk"] = r.kept && r.on_disk >= 0 ? nlohmann::ordered_json(r.on_disk)
                                                  : nlohmann::ordered_json();
    j["snapshot"] = p.session_id > 0 ? nlohmann::ordered_json("vsm" + std::to_string(p.session_id))
                                     : nlohmann::ordered_json();
    j["note"] = p.note;
    j["error"] = p.ok ? nlohmann::ordered_json() : nlohmann::ordered_json(p.error);
    j["device_bytes"] = p.device_bytes;
    j["bytes_read"] = p.bytes_read;
    j["requests"] = p.requests;
    j["read_seconds"] = p.read_seconds;
    j["driver_freeze_ms"] = p.freeze_ms;
    j["driver_freeze_get_ms"] = p.freeze_get_ms;
    j["chunks_preserved"] = p.changed_blocks;
    j["records"] = p.records;
    j["extents"] = p.extents;
    j["image_written"] = p.image_written;
    j["base_reflinked"] = p.base_reflinked;
    j["base_copied"] = p.base_copied;
    j["base_seconds"] = p.base_seconds;
    j["fell_back"] = p.fell_back;
    if (verify && r.checked) {
        j["verified"] = r.verified;
        j["check"] = r.check;
        j["capture_frozen_ms"] = r.frozen_ms;
    } else {
        j["verified"] = nullptr;
    }
    return j;
}

void print_json(const run_state& st, int status) {
    const run_options& opt = st.opt;
    nlohmann::ordered_json j;
    j["command"] = opt.command;
    j["version"] = VSM_VERSION;
    j["image"] = opt.image;
    j["output"] = opt.out_dir;
    j["cow_dir"] = opt.cow_dir;
    j["verify"] = opt.verify;
    j["incremental_format"] =
        opt.format == agent::incremental_format::delta ? "delta" : "full";
    if (st.booted) {
        j["device"] = {{"node", st.node},
                       {"major", st.major},
                       {"minor", st.minor},
                       {"bytes", st.bytes},
                       {"filesystem", st.ext ? "ext" : "test"},
                       {"read_only", st.read_only},
                       {"partition", st.partition},
                       {"start_sector", st.start}};
    } else {
        j["device"] = nullptr;
    }
    j["rounds"] = nlohmann::ordered_json::array();
    for (const round_row& r : st.rows) j["rounds"].push_back(json_round(r, opt.verify));
    j["writer"] = {{"kind", opt.writer == writer_kind::files    ? "files"
                            : opt.writer == writer_kind::random ? "random"
                                                                : "none"},
                   {"ok", !st.writer_failed},
                   {"summary", st.writer_summary}};
    j["change_records"] = {{"fetched", st.records_fetched}, {"fetches", st.fetches}};
    j["kept"] = kept_files(st);
    j["interrupted"] = interrupted() ? nlohmann::ordered_json(signal_name(interrupt_signal()))
                                     : nlohmann::ordered_json();
    j["error"] = st.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(st.error);
    j["result"] = result_word(st, status);
    j["exit_status"] = status;
    // Names of files that are no UTF-8 text show with U+FFFD in their place.
    std::printf("%s\n",
                j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Ends the run: the report, the kernel log when asked, and the exit status.
int finish(run_state& st) {
    st.meter.end();
    const int status = exit_for(st);
    if (!st.error.empty() && !interrupted()) print_error(st.error);
    if (st.opt.json)
        print_json(st, status);
    else
        print_text_end(st, status);
    if (st.opt.show_log) print_driver_log(st.opt.json);
    interrupt_set_leftovers("");
    return status;
}

}  // namespace

std::string backup_image_name(const run_options& opt, const std::string& device_name, int round) {
    const std::string stem = fs::path(opt.image).stem().string();
    return (fs::path(opt.out_dir) / (stem + "-" + device_name + "-" + std::to_string(round) + ".img"))
        .string();
}

std::vector<std::string> round_files(const run_options& opt, const std::string& device_name,
                                     int round) {
    const std::string image = backup_image_name(opt, device_name, round);
    if (round == 1 || opt.format != agent::incremental_format::delta) return {image};
    const std::string delta = agent::delta_path_for(image);
    return {image, delta, agent::delta_map_path(delta)};
}

void print_driver_log(bool to_stderr) {
    std::FILE* out = to_stderr ? stderr : stdout;
    std::fprintf(out, "\nkernel log of the driver:\n");
    for (const host::log_line& l : host::klog_read()) {
        const std::string& t = l.text;
        std::size_t at = t.size() > 3 && t[0] == '<' && t[2] == '>' ? 3 : 0;
        if (t.compare(at, 4, "vsm:") == 0) std::fputs(t.c_str(), out);
    }
}

// The machine of a run: the image attached (read-only when nothing writes), the device to back
// up with the filesystem its writer needs (files: ext, or refuse; random: the test filesystem;
// none: ext when the device holds one that mounts, else the test filesystem), the driver loaded
// and the agent "jzr_vsm", entered by the calling thread. Null with *error.
std::unique_ptr<rig::machine> boot_machine(const run_options& opt, std::string* error) {
    rig::machine_spec spec;
    spec.disk.image = opt.image;
    spec.disk.attach = true;
    spec.disk.read_only = opt.writer == writer_kind::none;
    spec.devices = {opt.partition};
    spec.fs = opt.writer == writer_kind::files    ? rig::fs_kind::ext
              : opt.writer == writer_kind::random ? rig::fs_kind::test
                                                  : rig::fs_kind::ext_or_test;
    spec.agent = "jzr_vsm";
    return rig::machine::boot(spec, error);
}

// The run's writer on device d: up to 24 files of at most 1 MiB (a 64th of a small device) with
// names of their own, or random blocks.
rig::writer_spec writer_for(const run_options& opt, const rig::device& d) {
    rig::writer_spec w;
    w.kind = opt.writer == writer_kind::files ? rig::writer_kind::files : rig::writer_kind::random;
    w.seed = opt.seed;
    w.files.files = 24;
    w.files.max_file_bytes = std::min<std::uint64_t>(1 << 20, d.bytes() / 64);
    w.files.max_io_bytes = 64 << 10;
    w.fresh_prefix = true;
    return w;
}

// Stops the writer (none: nothing to stop) and, for the file writer, checks every file against
// its model; its summary goes to *summary. 0 when all is well.
int stop_writer(rig::writer* w, std::string* summary) {
    if (!w) {
        *summary = "none";
        return 0;
    }
    int err = w->stop();
    if (!err) err = w->check();
    *summary = w->summary();
    return err;
}

// Refuses (false with st.error) when a backup of this run would overwrite a file: any without
// --force, and even with it one that another vsm run holds (it serves or backs up that image).
bool backups_fit(run_state& st, const std::string& device_name) {
    for (int r = 1; r <= st.opt.rounds; ++r)
        for (const std::string& f : round_files(st.opt, device_name, r)) {
            struct stat fst;
            if (::stat(f.c_str(), &fst) != 0) continue;
            // Only a regular file is ever written over: a FIFO would make the run wait for a
            // reader, a directory would be removed with the round that failed on it.
            if (!S_ISREG(fst.st_mode)) {
                st.error = f + " is " + not_regular_words(fst.st_mode) +
                           ": nothing was overwritten; -o names another folder";
                return false;
            }
            if (agent::held_by_another_run(f)) {
                st.error = f + " is in use by another vsm run (it holds the image's lock): "
                               "nothing was overwritten; -o names another folder";
                return false;
            }
            if (st.opt.force) continue;
            st.error = f + " exists already (an earlier backup?): nothing was overwritten; "
                           "--force overwrites, or -o names another folder";
            return false;
        }
    // A delta of an earlier run that stays would, once its base is written anew, restore to an
    // image that never was.
    std::set<std::string> writes;
    for (int r = 1; r <= st.opt.rounds; ++r)
        for (const std::string& f : round_files(st.opt, device_name, r))
            writes.insert(fs::path(f).filename().string());
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(st.opt.out_dir, ec)) {
        const std::string delta = e.path().string();
        if (e.path().extension() != ".delta" || writes.count(e.path().filename().string()) ||
            !agent::is_delta(delta))
            continue;
        // A delta another run is making (it holds the lock of its files, the map still empty
        // until the round ends) builds on that run's previous round, whose lock it holds too:
        // this run's claim of that file would be refused, so it is no reason to refuse now.
        if (agent::held_by_another_run(delta) ||
            agent::held_by_another_run(agent::delta_map_path(delta)))
            continue;
        agent::delta_map map;
        std::string why;
        if (!agent::read_delta_map(delta, &map, &why)) {
            if (why.empty()) continue;  // its map went away meanwhile
            // Its base cannot be told: it may well be one that this run writes.
            st.error = why + "; " + delta + " may build on a file this run would write anew: "
                       "nothing was written; mend or remove the delta and its map, or -o names "
                       "another folder";
            return false;
        }
        if (!writes.count(map.base)) continue;
        st.error = delta + " builds on " + (fs::path(st.opt.out_dir) / map.base).string() +
                   ", which this run would write anew: the delta would then restore to an image "
                   "that never was; nothing was written; remove the delta and its map, or -o "
                   "names another folder";
        return false;
    }
    return true;
}

// Boots the machine, runs the writer and the rounds on it, and takes it down again; what
// happened is in st.
void run_on_machine(run_state& st) {
    const run_options& opt = st.opt;
    std::unique_ptr<rig::machine> m = boot_machine(opt, &st.error);
    if (!m) return;
    const rig::device& d = m->dev();
    st.booted = true;
    st.node = d.node;
    st.name = d.name;
    st.major = host::MAJOR(d.dev);
    st.minor = host::MINOR(d.dev);
    st.bytes = d.bytes();
    st.start = d.start;
    st.ext = d.ext;
    st.read_only = m->read_only();
    st.partition = d.partition;
    if (st.text())
        std::printf("  device  %s (%u,%u): %s, %s%s, %s\n", d.node.c_str(), st.major, st.minor,
                    human_bytes(double(d.bytes())).c_str(),
                    d.ext ? "ext filesystem" : "test filesystem", st.read_only ? " (read-only)" : "",
                    d.partition ? ("partition " + std::to_string(d.partition) + " at sector " +
                                   std::to_string(d.start)).c_str()
                                : "the whole disk");
    st.writer_summary = opt.writer == writer_kind::none ? "none" : "not started";
    if (!backups_fit(st, d.name)) return;
    rig::writer* w = nullptr;
    if (opt.writer != writer_kind::none && !(w = m->start_writer(0, writer_for(opt, d), &st.error)))
        return;
    agent::change_log log(m->control());
    run_rounds(st, *m, w, log);
    if (int werr = stop_writer(w, &st.writer_summary)) {
        st.writer_failed = true;
        werr = werr < 0 ? -werr : werr;
        const std::string why =
            std::strerror(werr) +
            std::string(werr == ENOSPC ? ": the filesystem is full; the writer's files of earlier "
                                         "runs, named vsmwN_*, stay in it"
                                       : "");
        if (st.error.empty())
            st.error = rig::with_kernel_reason(
                std::string(st.writer_early ? "the writer stopped early" : "the writer failed") +
                    " (" + why + ")",
                st.log_mark);
    } else if (st.writer_early && st.error.empty()) {
        st.error = rig::with_kernel_reason("the writer stopped early", st.log_mark);
    }
    st.records_fetched = log.records_fetched();
    st.fetches = log.fetches();
}

int run_backups(const run_options& opt) {
    // Each round keeps its files open (their locks) to the end of the run: a thousand rounds
    // need more descriptors than the usual soft limit of 1024.
    rlimit nofile;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 1 << 20);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    run_state st(opt);
    st.tag = run_tag();
    st.meter.enable(opt.progress);
    st.log_mark = host::klog_last_seq();
    if (st.text()) std::printf("%s\n", opt.title.c_str());
    // A hard limit too low for those descriptors (and the machine's own) would fail a round
    // half-way, its reads of the round before failing first: refused before anything is written.
    std::size_t files = 0;
    for (int r = 1; r <= opt.rounds; ++r) files += round_files(opt, "", r).size();
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY &&
        files + kMachineFiles > nofile.rlim_cur) {
        st.error = "a run of " + std::to_string(opt.rounds) + " rounds holds up to " +
                   std::to_string(files) + " backup files open (their locks), and the limit of "
                   "open files is " + std::to_string(nofile.rlim_cur) +
                   ": raise it (ulimit -n), or run fewer rounds";
        return finish(st);
    }

    image_lock lock;
    if (lock.take(opt.image, &st.error)) run_on_machine(st);
    return finish(st);
}

}  // namespace vsmtool
