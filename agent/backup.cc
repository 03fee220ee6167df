// Backup rounds: snapshot, read (all of it, or the changed extents over the previous image, or
// into a delta), stop.

#include "agent/backup.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/delta.h"
#include "agent/imagefile.h"

#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {
namespace {

using host::uaddr_t;

constexpr u64 kSector = 512;
constexpr u64 kPageSectors = 8;  // changed extents are read in whole pages

// One second and 500000000 ns give 1000 + 500 = 1500 ms.
double ms_of(vsm::ulong32 sec, vsm::ulong32 nsec) { return sec * 1e3 + nsec / 1e6; }

// True when the regular file holds exactly `bytes` bytes (probed by reads).
bool file_has_size(host::process* proc, const std::string& path, u64 bytes) {
    int fd = host::sys_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    uaddr_t b = host::user_map(proc, 1);
    // The file is long enough when its last byte can be read, and no longer when a read just past
    // it returns 0. For 4096 bytes these are the reads at 4095 and 4096. A size of zero has no
    // last byte, so the first probe is skipped.
    bool ok = b && (bytes == 0 || host::sys_pread(fd, b, 1, loff_t(bytes - 1)) == 1) &&
              host::sys_pread(fd, b, 1, loff_t(bytes)) == 0;
    if (b) host::user_unmap(proc, b);
    host::sys_close(fd);
    return ok;
}

}  // namespace

backup_job::backup_job(control& ctl, change_log& log, job_config cfg)
    : ctl_(ctl), log_(log), cfg_(std::move(cfg)) {}

start_params backup_job::params() const {
    start_params p;
    p.major = cfg_.major;
    p.minor = cfg_.minor;
    p.mode = vsm::CHANGE_TRACKING | vsm::USER_SPACE_FILE;
    p.device_name = cfg_.device_name;
    p.device_path = cfg_.device_node;
    p.bfree = cfg_.bfree;
    return p;
}

bool backup_job::run_round(const std::string& image, round_report& rep) {
    rep = round_report{};
    rep.round = ++rounds_;
    rep.image = image;
    const std::string prev = prev_;
    const bool due = !prev.empty();
    prev_.clear();  // set again only when this round succeeds
    if (due && prev == image) {
        rep.error = "the image of a round must not be the previous round's image";
        return false;
    }

    snapshot_session s(ctl_);
    device_changes before;
    const u64 prev_mark = loss_mark_;
    if (!start_round(s, before, rep)) return false;

    log_.drain();
    device_changes changes = before;
    device_changes after = log_.peek(u64(cfg_.major), u64(cfg_.minor));
    changes.extents.add(after.extents);
    changes.records += after.records;
    // The previous image holds what was written to its snapshot device; those sectors are read
    // again from this snapshot.
    changes.extents.add(written_to_prev_.extents);
    changes.records += written_to_prev_.records;
    written_to_prev_ = {};

    bool incremental = due && log_.losses() == prev_mark;
    if (!due) {
        rep.note = rounds_ == 1 ? "first round: full backup"
                                : "no previous backup to build on: full backup";
    } else if (!incremental) {
        rep.fell_back = true;
        rep.note = "change tracking may have missed writes since the previous snapshot: "
                   "full backup instead";
    }
    bool ok = read_round(s, changes, incremental ? prev : std::string(), image, rep);
    session_list sl{};
    if (s.summary(sl)) rep.changed_blocks = sl.changed_blocks;
    std::string failure = sl.error ? s.error_text() : "";
    if (cfg_.before_stop) cfg_.before_stop(s);
    if (!s.stop() && ok) {
        rep.error = s.error();
        ok = false;
    }
    // Writes to the snapshot device changed that snapshot, and so maybe this round's image, but
    // not the partition: the next round copies their sectors again. Every record of them is
    // queued by now (the device is gone), and the drain fetches them.
    log_.drain();
    written_to_prev_ = log_.take(vsm::VSM_CLONE_MAJOR, u64(rep.session_id));
    if (!ok && !failure.empty()) rep.error += " (session error: " + failure + ")";
    rep.ok = ok;
    if (ok) prev_ = rep.image;
    return ok;
}

bool backup_job::start_round(snapshot_session& s, device_changes& before, round_report& rep) {
    u64 mark = 0;
    const start_params p = params();
    auto issue = [&] {
        log_.drain();
        before = log_.take(u64(cfg_.major), u64(cfg_.minor));
        bool started = s.start(p, cfg_.session);
        // Read after the start, so a loss found by the drain above counts against this round and
        // is already included in the mark that the next round compares with.
        mark = log_.losses();
        return started;
    };
    bool started = cfg_.around_start ? cfg_.around_start(issue) : issue();
    if (!started || !s.run_threads()) {
        rep.error = s.error().empty() ? "the snapshot did not start" : s.error();
        return false;
    }
    rep.session_id = s.id();
    rep.freeze_get_ms = ms_of(s.reply().sec_get_freez, s.reply().nsec_get_freez);
    rep.freeze_ms = ms_of(s.reply().sec_froze, s.reply().nsec_froze);
    loss_mark_ = mark;
    return true;
}

bool backup_job::read_round(snapshot_session& s, const device_changes& changes,
                            const std::string& prev, const std::string& image, round_report& rep) {
    bool incremental = !prev.empty();
    host::process* proc = ctl_.process();
    long long size = device_bytes(proc, s.node());
    if (size < 0) {
        rep.error = "cannot size " + s.node() + ": " + std::strerror(errno);
        return false;
    }
    rep.device_bytes = u64(size);
    // A delta file spans the whole device size as well, so the one check serves both formats. A
    // device resized since the previous round fails it and is read in full.
    if (incremental && !file_has_size(proc, prev, u64(size))) {
        incremental = false;
        rep.fell_back = true;
        rep.note = "the previous image does not match the device: full backup instead";
    }
    copy_stats st;
    bool ok;
    if (incremental) {
        rep.incremental = true;
        rep.records = changes.records;
        // The limit is given in sectors like the extents: a device of 209715200 bytes has 409600.
        // The alignment unit is 8 * 512 = 4096 bytes.
        std::vector<extent> ext = changes.extents.aligned(kPageSectors, u64(size) / kSector).items();
        rep.extents = ext.size();
        ok = read_incremental(s, ext, prev, image, rep, st);
    } else {
        rep.files.push_back(image);
        ok = read_device(proc, s.node(), image, cfg_.copy, st);
    }
    rep.image_written = st.written;
    rep.bytes_read = st.bytes;
    rep.requests = st.requests;
    rep.read_seconds = st.seconds;
    // A more specific error already set by read_incremental is kept.
    if (!ok && rep.error.empty()) rep.error = st.error;
    return ok;
}

bool backup_job::read_incremental(snapshot_session& s, const std::vector<extent>& ext,
                                  const std::string& prev, const std::string& image,
                                  round_report& rep, copy_stats& st) {
    host::process* proc = ctl_.process();
    if (cfg_.format == incremental_format::delta) {
        rep.delta = true;
        rep.image = delta_path_for(image);
        if (rep.image == prev) {
            rep.error = "the delta of a round must not be the previous round's image";
            return false;
        }
        // Listed before anything is written, so the report of a failed round also names the files
        // it may have left behind.
        rep.files = {rep.image, delta_map_path(rep.image)};
        // The map is written only after the data was copied, so a failed copy returns without
        // writing one.
        if (!copy_extents(proc, s.node(), ext, rep.image, true, cfg_.copy, st)) return false;
        delta_map map;
        map.device = cfg_.device_name;
        map.device_bytes = rep.device_bytes;
        map.round = rep.round;
        // Only the file name is stored, since delta_chain looks for the base in the delta's own
        // directory and read_delta_map refuses a name with a slash.
        map.base = std::filesystem::path(prev).filename().string();
        // The map counts bytes: an extent at sector 8 of 16 sectors becomes [4096, 8192].
        for (const extent& e : ext) map.extents.push_back({e.start * kSector, e.count * kSector});
        return write_delta_map(rep.image, map, &rep.error);
    }
    rep.files.push_back(image);
    clone_stats base;
    if (!clone_image(prev, image, rep.device_bytes, base,
                     {cfg_.base_progress, cfg_.copy.cancel})) {
        rep.error = base.interrupted ? "the copy of the previous image was interrupted"
                                     : "copying the previous image failed: " + base.error;
        return false;
    }
    rep.base_reflinked = base.reflinked;
    rep.base_copied = base.written;
    rep.base_seconds = base.seconds;
    // The clone holds the previous round's state, so writing the changed extents over it yields a
    // complete image of this snapshot. This order matters, because the clone has to exist in full
    // first.
    return copy_extents(proc, s.node(), ext, image, false, cfg_.copy, st);
}

}  // namespace agent
