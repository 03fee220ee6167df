// The NBD service: the machine, its exports, its sessions, the change records kept per device,
// and the control commands.

#include "serve/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "agent/imagefile.h"
#include "agent/reader.h"
#include "backupdriver/cow.h"
#include "host/printk.h"
#include "host/testing.h"

namespace serve {
namespace {

namespace fs = std::filesystem;
using agent::u64;

// Boots the machine on a locked image, hands out its devices and snapshots as exports, and answers
// JSON commands through handle. Write records travel from the change log through distribute, run
// by a background thread and before session starts and change queries, into two epochs per device.
// Snapshots and backups both go through start_session, which shuts the write gate, files the
// pending records and begins new epochs. starts_ serialises starts, stops and shutdown and is
// taken before sessions_lock_ or tracks_lock_. begin_stop cancels running copies; stop then takes
// everything down.
constexpr u64 kSector = 512;
constexpr u64 kPageSectors = 8;  // changed extents are read in whole pages
constexpr int kMaxThreads = 64;  // I/O threads of one session

json ok() { return json{{"ok", true}}; }

json error(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// Joins a seconds and nanoseconds pair into milliseconds: 2 s and 500000 ns give 2000 + 0.5 =
// 2000.5.
double ms_of(vsm::ulong32 sec, vsm::ulong32 nsec) { return sec * 1e3 + nsec / 1e6; }

std::string errno_text(int err) { return std::strerror(err); }

// A fresh folder for COW files under the temporary folder.
std::string make_cow_dir(std::string* error) {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "vsm-serve-XXXXXX").string();
    // mkdtemp replaces the trailing X's in the string's own buffer, so tmpl holds the real folder
    // name afterwards.
    if (::mkdtemp(tmpl.data())) return tmpl;
    *error = "cannot make a folder for the COW files: " + errno_text(errno);
    return {};
}

}  // namespace

// The changes of a device gathered from one instant on.
struct service::epoch {
    agent::extent_set extents;  // partition-relative sectors
    u64 records = 0;
    u64 loss_mark = 0;          // the log's losses right after the start that began it
    int session = 0;            // the session whose start began it; 0: none yet
};

// A device's change records: since the latest start of any session on it (what the changes
// command shows), and since the start of the latest backup (what the next incremental reads).
struct service::device_track {
    bool tracked = false;  // a start asked for tracking: the driver records its writes from
                           // then on, until the module is unloaded
    epoch since_start;
    // Survives plain snapshots, which reset since_start alone: after a backup by session 1 and a
    // snapshot by session 2, the next incremental still finds here what changed from session 1 on.
    epoch since_backup;
    std::string last_backup;  // the image of the latest backup, empty when none succeeded
};

// A session this service started, kept in sessions_ under its id. Entries are shared, so one
// picked up under sessions_lock_ stays valid after the lock is dropped or the entry is erased.
struct service::session_entry {
    // Null while a backup runs, since cmd_backup keeps the session to itself and hands it over
    // only when its stop fails. Check `backup` before using it.
    std::unique_ptr<agent::snapshot_session> s;
    std::string device;
    bool backup = false;  // run by a backup in progress: not exported, not stopped by hand
    bool tracking = false;
};

std::unique_ptr<service> service::start(const service_config& cfg, std::string* error) {
    std::unique_ptr<service> svc(new service);
    svc->cfg_ = cfg;
    // stop copes with whatever boot had set up before it failed. Its own text goes to `ignored`,
    // so that *error keeps the reason boot gave.
    if (!svc->boot(error)) {
        std::string ignored;
        svc->stop(&ignored);
        return nullptr;
    }
    return svc;
}

// Takes the image's lock before anything touches the image, then the COW folder, the machine, the
// change log and the tracks, and last the thread that uses them. A false return leaves the cleanup
// to stop.
bool service::boot(std::string* error) {
    // Read access is enough here: the descriptor carries the lock and serves the syncs, and both
    // work on a read-only descriptor. The lock lasts until stop closes it.
    image_fd_ = ::open(cfg_.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (image_fd_ < 0) {
        *error = "cannot open " + cfg_.image + ": " + errno_text(errno);
        return false;
    }
    // The lock every vsm run takes on its image: no backup run works on it meanwhile.
    if (::flock(image_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK
                     ? cfg_.image + " is in use by another vsm run (it holds the image's lock)"
                     : "cannot lock " + cfg_.image + ": " + errno_text(errno);
        return false;
    }
    cow_dir_ = cfg_.cow_dir;
    if (cow_dir_.empty()) {
        cow_dir_ = make_cow_dir(error);
        if (cow_dir_.empty()) return false;
        // Set only for a folder made here, so that stop removes that one and leaves a configured
        // folder alone.
        own_cow_dir_ = true;
    }
    rig::machine_spec spec;
    spec.disk.kind = rig::disk_kind::image;
    spec.disk.image = cfg_.image;
    spec.disk.attach = true;
    spec.disk.read_only = cfg_.read_only;
    spec.every_device = true;
    spec.fs = rig::fs_kind::test;
    spec.mount_read_only = true;
    spec.agent = "jzr_serve";
    // The booting thread doesn't become the agent; threads that need to be, such as the drainer
    // and the one in stop, call enter_agent themselves.
    spec.enter_agent = false;
    m_ = rig::machine::boot(spec, error);
    if (!m_) return false;
    log_ = std::make_unique<agent::change_log>(m_->control());
    // Every device gets its track now and none is added or removed later, which is why lookups by
    // device number use at() without a check.
    for (const rig::device& d : m_->devices())
        tracks_.emplace(d.dev, std::make_unique<device_track>());
    // Started last, because the loop uses m_, log_ and tracks_ at once.
    drainer_ = std::thread([this] { drain_loop(); });
    return true;
}

service::~service() {
    std::string ignored;
    stop(&ignored);
}

void service::begin_stop() {
    stopping_ = true;
    backup_cancel_ = true;
    std::lock_guard g(drain_wait_);
    drain_cv_.notify_all();
}

// Shuts down in reverse order of dependence: drainer, sessions, change log, machine, image, COW
// folder. A failure is noted and the rest still goes on, so *error holds the latest one.
bool service::stop(std::string* error) {
    // A later call, such as the destructor's after an explicit stop, does nothing and answers true
    // whatever the first one answered.
    if (stopped_) return true;
    stopped_ = true;
    begin_stop();
    if (drainer_.joinable()) drainer_.join();
    bool clean = true;
    if (m_) {
        m_->enter_agent();
        // Waits for a snapshot or backup in progress to finish; those still queued for the lock
        // find stopping_ set and give up.
        std::lock_guard g(starts_);
        std::map<int, std::shared_ptr<session_entry>> sessions;
        {
            std::lock_guard s(sessions_lock_);
            // Emptying the map first keeps sessions_lock_ free during the stops, and exports no
            // longer finds these sessions.
            sessions.swap(sessions_);
        }
        for (auto& [id, e] : sessions) {
            const std::uint64_t mark = host::klog_last_seq();
            if (e->s->running() && !e->s->stop()) {
                *error = rig::with_kernel_reason("session " + std::to_string(id) +
                                                     " could not be stopped",
                                                 mark);
                clean = false;
            }
        }
        // Sessions and the change log were built on the machine's control object, so they must be
        // gone before teardown and the reset of m_.
        sessions.clear();
        log_.reset();
        if (int r = m_->teardown()) {
            *error = "the driver did not unload (" + errno_text(-r) + ")";
            clean = false;
        }
        m_.reset();
    }
    if (image_fd_ >= 0) {
        // Done after the teardown, so that what the machine wrote to the image on its way down is
        // covered too.
        if (!cfg_.read_only && ::fsync(image_fd_) != 0) {
            *error = "cannot flush " + cfg_.image + ": " + errno_text(errno);
            clean = false;
        }
        ::close(image_fd_);
        image_fd_ = -1;
    }
    if (own_cow_dir_) {
        std::error_code ec;
        fs::remove_all(cow_dir_, ec);
    }
    return clean;
}

// Moves records out of the change log about once a second, so that they don't pile up there
// between commands.
void service::drain_loop() {
    m_->enter_agent();
    std::unique_lock g(drain_wait_);
    while (!stopping_) {
        drain_cv_.wait_for(g, std::chrono::seconds(1), [&] { return stopping_.load(); });
        if (stopping_) break;
        // Released for the duration of distribute, so that begin_stop needn't wait for a drain to
        // end.
        g.unlock();
        distribute();
        g.lock();
    }
}

// Sorts the logged records by device and adds them to both epochs of each. Records go to whichever
// epochs are current when tracks_lock_ is held, so a start has to call this before it replaces
// them.
void service::distribute() {
    log_->drain();
    std::lock_guard g(tracks_lock_);
    for (const rig::device& d : m_->devices()) {
        // take hands over what has gathered for the device, so each change is filed once; no
        // records means nothing to add.
        agent::device_changes c = log_->take(host::MAJOR(d.dev), host::MINOR(d.dev));
        if (!c.records) continue;
        device_track& t = *tracks_.at(d.dev);
        for (epoch* e : {&t.since_start, &t.since_backup}) {
            e->extents.add(c.extents);
            e->records += c.records;
        }
    }
    // Writes to snapshot devices change only their snapshots.
    for (int id = 1; id < 255; ++id) log_->take(vsm::VSM_CLONE_MAJOR, u64(id));
}

const rig::device* service::find_device(const std::string& name) const {
    for (const rig::device& d : m_->devices())
        if (d.name == name) return &d;
    return nullptr;
}

service::device_track& service::track_of(const rig::device& d) { return *tracks_.at(d.dev); }

// The machine's devices first, then one "vsm" name per session, such as "vsm3" for id 3. Sessions
// of running backups are left out, and open_export refuses them as well.
std::vector<std::string> service::exports() {
    std::vector<std::string> names;
    for (const rig::device& d : m_->devices()) names.push_back(d.name);
    std::lock_guard g(sessions_lock_);
    for (const auto& [id, e] : sessions_)
        if (!e->backup) names.push_back("vsm" + std::to_string(id));
    return names;
}

// Describes the export to export_handle::open, which does the opening. A device and a snapshot
// differ in the gate, the condition for writing and what a sync must reach.
std::unique_ptr<export_handle> service::open_export(const std::string& name, bool write,
                                                    std::string* error, int* err) {
    export_target t;
    t.name = name;
    t.node = "/dev/" + name;
    if (const rig::device* d = find_device(name)) {
        t.bytes = d->bytes();
        t.writable = write && !cfg_.read_only;
        t.gate = &gate_;
        t.partial = &partial_;
        // The device's data lives in the image file, and syncing through any descriptor of a file
        // covers writes made through others, so image_fd_ will do.
        t.sync = [this] { return ::fdatasync(image_fd_) == 0 ? 0 : -errno; };
    } else {
        std::lock_guard g(sessions_lock_);
        std::shared_ptr<session_entry> e;
        for (const auto& [id, entry] : sessions_)
            if (!entry->backup && "vsm" + std::to_string(id) == name) e = entry;
        if (!e) {
            *err = ENOENT;
            *error = "no export " + name;
            return nullptr;
        }
        // A snapshot has the size of its origin. The lookup can't fail, since entries take their
        // device name from a device that was found.
        t.bytes = find_device(e->device)->bytes();
        t.writable = write && cfg_.writable_snapshots;
        t.partial = &partial_;
        // What a snapshot's writes change lives in its COW files.
        std::vector<std::string> files = e->s->cow_files();
        // The list is captured by value, so the handle's sync needs neither the session nor its
        // entry, both of which may go while the client stays connected.
        t.sync = [files] {
            for (const std::string& f : files) {
                int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;  // gone with its session
                int r = ::fdatasync(fd);
                ::close(fd);
                if (r != 0) return -errno;
            }
            return 0;
        };
    }
    return export_handle::open(t, "nbd_client", error, err);
}

// The caller takes log_mark from klog_last_seq before the driver call, so that the reason comes
// from messages logged during that call and not from older ones.
json service::failure(const std::string& what, std::uint64_t log_mark) const {
    json j = error(rig::with_kernel_reason(what, log_mark));
    const std::string why = rig::kernel_reason(log_mark);
    if (!why.empty()) j["driver"] = why;
    return j;
}

json service::handle(const json& req, const std::function<bool(const json&)>& progress) {
    if (!req.is_object() || !req.contains("command") || !req["command"].is_string())
        return error("a request is an object with a \"command\"");
    const std::string cmd = req["command"];
    try {
        if (cmd == "snapshot") return cmd_snapshot(req);
        if (cmd == "list") return cmd_list();
        if (cmd == "stop") return cmd_stop(req);
        if (cmd == "changes") return cmd_changes(req);
        if (cmd == "backup") return cmd_backup(req, progress);
        if (cmd == "log") return cmd_log();
        if (cmd == "version") return cmd_version();
    } catch (const json::exception& e) {
        return error("bad request: " + std::string(e.what()));
    }
    return error("unknown command " + cmd +
                 " (snapshot, list, stop, changes, backup, log, version)");
}

std::unique_ptr<agent::snapshot_session> service::start_session(const start_request& r,
                                                                json* fail) {
    const rig::device& d = *r.d;
    const std::uint64_t mark = host::klog_last_seq();
    auto s = std::make_unique<agent::snapshot_session>(m_->control());
    agent::start_params p = d.session_params("");
    p.mode = vsm::USER_SPACE_FILE | (r.tracking ? vsm::CHANGE_TRACKING : 0);
    agent::session_config cfg;
    cfg.cow_dir = r.cow_dir;
    cfg.cow_name = "vsm-serve-" + std::to_string(::getpid());
    cfg.io_threads = r.threads;

    // No write reaches the disk from here until the session has started: the writes the
    // clients saw completed are all in the snapshot, and their change records are drained into
    // the epoch that the start ends.
    gate_.close();
    distribute();
    if (!r.reference.empty()) {
        agent::copy_options opt;
        opt.cancel = &stopping_;
        agent::copy_stats st;
        if (!agent::read_device(m_->agent(), d.node, r.reference, opt, st)) {
            gate_.open();
            remove_reference(r);
            *fail = error("cannot copy " + d.node + " into " + r.reference + ": " + st.error);
            return nullptr;
        }
    }
    bool started;
    {
        std::lock_guard g(tracks_lock_);
        device_track& t = track_of(d);
        if (r.backup) {
            *r.backup = t.since_backup;
            *r.backup_complete = t.tracked && log_->losses() == t.since_backup.loss_mark;
        }
        started = s->start(p, cfg);
        if (started) {
            epoch fresh;
            fresh.loss_mark = log_->losses();
            fresh.session = s->id();
            t.since_start = fresh;
            if (r.backup) t.since_backup = fresh;
            if (r.tracking) t.tracked = true;
        }
    }
    gate_.open();
    if (!started || !s->run_threads()) {
        remove_reference(r);
        *fail = failure("the snapshot of " + d.name + " did not start: " + s->error(), mark);
        return nullptr;
    }
    return s;
}

void service::remove_reference(const start_request& r) {
    // The reference is made anew by the start (one that existed was refused): a start that
    // failed leaves no copy that would stand for a snapshot that never was.
    std::error_code ec;
    if (!r.reference.empty()) fs::remove(r.reference, ec);
}

json service::cmd_snapshot(const json& req) {
    const std::string name = req.at("device");
    const rig::device* d = find_device(name);
    if (!d) {
        std::string all;
        for (const rig::device& x : m_->devices()) all += (all.empty() ? "" : ", ") + x.name;
        return error("no device " + name + " (the machine has " + all + ")");
    }
    const int threads = req.value("threads", cfg_.session_threads);
    if (threads < 1 || threads > kMaxThreads)
        return error("--threads must be 1 to " + std::to_string(kMaxThreads));
    const bool tracking = req.value("tracking", false);
    const std::string cow_dir = req.value("cow_dir", cow_dir_);
    const std::string reference = req.value("reference", std::string());
    if (cow_dir.empty() || cow_dir[0] != '/' || (!reference.empty() && reference[0] != '/'))
        return error("the COW folder and the reference must be absolute paths");
    std::error_code ec;
    // Looked at once the starts before this one have ended: one of them may make it.
    std::lock_guard g(starts_);
    if (!reference.empty() && fs::exists(reference, ec))
        return error(reference + " exists; the reference is made anew");
    if (stopping_) return error("the service is stopping");
    json fail;
    start_request r;
    r.d = d;
    r.tracking = tracking;
    r.threads = threads;
    r.cow_dir = cow_dir;
    r.reference = reference;
    std::unique_ptr<agent::snapshot_session> s = start_session(r, &fail);
    if (!s) return fail;
    json j = ok();
    const int id = s->id();
    j["id"] = id;
    j["export"] = "vsm" + std::to_string(id);
    j["device"] = d->name;
    j["time"] = s->reply().time;
    j["freeze_get_ms"] = ms_of(s->reply().sec_get_freez, s->reply().nsec_get_freez);
    j["freeze_ms"] = ms_of(s->reply().sec_froze, s->reply().nsec_froze);
    j["tracking"] = tracking;
    j["cow_files"] = s->cow_files();
    auto e = std::make_shared<session_entry>();
    e->s = std::move(s);
    e->device = d->name;
    e->tracking = tracking;
    std::lock_guard l(sessions_lock_);
    sessions_[id] = e;
    return j;
}

// Asks the driver instead of sessions_, so sessions that this service has no entry for appear too,
// with the owner "driver". It doesn't take starts_ and so can answer while a backup runs.
json service::cmd_list() {
    agent::control& ctl = m_->control();
    int count = 0;
    const std::uint64_t mark = host::klog_last_seq();
    std::vector<vsm::session_list> all;
    if (!ctl.session_count(count).ok() || !ctl.sessions_sized(count, all).ok())
        return failure("the driver's session list failed", mark);
    json list = json::array();
    for (const vsm::session_list& sl : all) {
        if (sl.id <= 0) continue;
        json s;
        s["id"] = sl.id;
        s["export"] = "vsm" + std::to_string(sl.id);
        std::string path, cow, err;
        ctl.device_path(sl.id, path);
        ctl.backing_file(sl.id, cow);
        ctl.session_error(sl.id, err);
        // The five characters of "/dev/" are cut off to match the export names: "/dev/sda1"
        // becomes "sda1". Other paths stay whole.
        s["device"] = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
        s["device_path"] = path;
        s["cow_file"] = cow;
        s["time"] = sl.time;
        s["chunks_preserved"] = sl.changed_blocks;
        s["chunk_size"] = sl.block_size;
        s["freeze_get_ms"] = ms_of(sl.sec_get_freez, sl.nsec_get_freez);
        s["freeze_ms"] = ms_of(sl.sec_froze, sl.nsec_froze);
        s["mode"] = sl.mode;
        s["tracking"] = (sl.mode & vsm::CHANGE_TRACKING) != 0;
        s["error"] = sl.error != 0;
        s["error_text"] = err;
        {
            std::lock_guard g(sessions_lock_);
            auto it = sessions_.find(sl.id);
            s["owner"] = it == sessions_.end() ? "driver" : it->second->backup ? "backup" : "snapshot";
        }
        list.push_back(s);
    }
    json j = ok();
    j["sessions"] = list;
    return j;
}

json service::cmd_stop(const json& req) {
    const int id = req.at("id");
    // Keeps stop apart from starts, backups and the shutdown; during a backup the request waits
    // until it is over.
    std::lock_guard g(starts_);
    std::shared_ptr<session_entry> e;
    {
        std::lock_guard l(sessions_lock_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) e = it->second;
    }
    if (!e) return error("no session " + std::to_string(id) + " runs");
    if (e->backup)
        return error("session " + std::to_string(id) + " belongs to a backup in progress");
    const std::uint64_t mark = host::klog_last_seq();
    // Runs without sessions_lock_, so that list and the exports aren't held up. If it fails the
    // entry stays, and the stop can be asked for again.
    if (!e->s->stop()) return failure("session " + std::to_string(id) + " did not stop", mark);
    {
        std::lock_guard l(sessions_lock_);
        sessions_.erase(id);
    }
    json j = ok();
    j["id"] = id;
    j["device"] = e->device;
    return j;
}

json service::cmd_changes(const json& req) {
    const std::string name = req.at("device");
    const rig::device* d = find_device(name);
    if (!d) return error("no device " + name);
    // Brings in records still in the log, so that the answer doesn't lag behind by up to a drain
    // interval.
    distribute();
    std::lock_guard g(tracks_lock_);
    const device_track& t = track_of(*d);
    if (!t.tracked)
        return error("no change tracking on " + name +
                     ": it begins with the first snapshot --tracking or backup of it");
    json ext = json::array();
    // Extents count sectors, the answer counts bytes: start 8 and count 16 become offset 4096 and
    // length 8192.
    for (const agent::extent& e : t.since_start.extents.items())
        ext.push_back({{"offset", e.start * kSector}, {"length", e.count * kSector}});
    json j = ok();
    j["device"] = name;
    j["session"] = t.since_start.session;
    // False once the log has counted a loss since the latest start; the extents may then lack some
    // writes.
    j["tracking_complete"] = log_->losses() == t.since_start.loss_mark;
    j["records"] = t.since_start.records;
    j["bytes"] = t.since_start.extents.sectors() * kSector;
    j["extents"] = ext;
    return j;
}

std::string service::in_use(const std::string& path) {
    struct stat p;
    if (::stat(path.c_str(), &p) != 0) return {};
    auto same = [&p](const struct stat& o) { return o.st_dev == p.st_dev && o.st_ino == p.st_ino; };
    struct stat o;
    if (image_fd_ >= 0 && ::fstat(image_fd_, &o) == 0 && same(o)) return "the service serves it";
    if (agent::held_by_another_run(path)) return "another vsm run holds its lock";
    std::lock_guard l(sessions_lock_);
    for (const auto& [id, e] : sessions_) {
        if (!e->s) continue;
        for (const std::string& f : e->s->cow_files())
            if (::stat(f.c_str(), &o) == 0 && same(o))
                return "it is a COW file of session " + std::to_string(id);
    }
    return {};
}

json service::cmd_backup(const json& req, const std::function<bool(const json&)>& progress) {
    const std::string name = req.at("device");
    const rig::device* d = find_device(name);
    if (!d) return error("no device " + name);
    const std::string out = req.at("output");
    const std::string base = req.value("incremental", std::string());
    const bool force = req.value("force", false);
    const int threads = req.value("threads", cfg_.session_threads);
    if (threads < 1 || threads > kMaxThreads)
        return error("--threads must be 1 to " + std::to_string(kMaxThreads));
    if (out.empty() || out[0] != '/') return error("the output must be an absolute path");
    std::error_code ec;
    // Backups run one at a time: the output is looked at once those before have ended, so that
    // a backup that waited never takes the file that one of them made.
    std::lock_guard g(starts_);
    if (fs::exists(out, ec) && !fs::is_regular_file(out, ec))
        return error(out + (fs::is_directory(out, ec) ? " is a directory, not a file"
                                                      : " is not a regular file") +
                     "; the output is an image file");
    if (fs::exists(out, ec) && !force) return error(out + " exists; --force overwrites it");
    if (const std::string use = in_use(out); !use.empty())
        return error(out + " is in use (" + use + "): a backup never overwrites it");

    // Cleared before stopping_ is looked at: a stop that begins from here on still cancels.
    backup_cancel_ = false;
    if (stopping_) return error("the service is stopping");
    std::string last;
    {
        std::lock_guard l(tracks_lock_);
        last = track_of(*d).last_backup;
    }
    if (!base.empty()) {
        if (last.empty() || fs::weakly_canonical(base, ec) != fs::weakly_canonical(last, ec))
            return error("the changes since " + base + " are not known: the base of an "
                         "incremental backup must be the latest backup of " + name +
                         " made by this service" + (last.empty() ? "" : " (" + last + ")"));
        if (fs::weakly_canonical(base, ec) == fs::weakly_canonical(out, ec) ||
            fs::equivalent(base, out, ec))
            return error("the output must not be the base");
    }
    // The output's lock, held to the end as a backup run holds its files': no other vsm run (a
    // restore, a backup with --force) writes or replaces the file while it is made.
    struct output_lock {
        int fd = -1;
        bool made = false;  // made here: removed again when the backup does not start
        ~output_lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock;
    lock.made = !fs::exists(out, ec);
    lock.fd = ::open(out.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (lock.fd < 0) return error("cannot make " + out + ": " + std::strerror(errno));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (lock.made) fs::remove(out, ec);
        return error(out + " is in use (another vsm run holds its lock): a backup never "
                           "overwrites it");
    }
    epoch before;
    bool complete = false;
    start_request r;
    r.d = d;
    r.tracking = true;
    r.threads = threads;
    r.cow_dir = cow_dir_;
    r.backup = &before;
    r.backup_complete = &complete;
    json fail;
    std::unique_ptr<agent::snapshot_session> s = start_session(r, &fail);
    if (!s) {
        if (lock.made) fs::remove(out, ec);
        return fail;
    }
    const int id = s->id();
    auto entry = std::make_shared<session_entry>();
    entry->device = name;
    entry->backup = true;
    entry->tracking = true;
    {
        std::lock_guard l(sessions_lock_);
        sessions_[id] = entry;
    }

    const bool incremental = !base.empty() && complete;
    agent::copy_options opt;
    opt.cancel = &backup_cancel_;
    const char* phase = incremental ? "changes" : "read";
    opt.progress = [&](u64 done, u64 total) {
        if (!progress({{"progress", {{"phase", phase}, {"done", done}, {"total", total}}}}))
            backup_cancel_ = true;
    };
    agent::copy_stats st;
    std::string why;
    bool done;
    std::vector<agent::extent> ext;
    const auto t0 = std::chrono::steady_clock::now();
    if (incremental) {
        ext = before.extents.aligned(kPageSectors, d->sectors).items();
        agent::clone_stats cs;
        agent::read_watch watch;
        watch.cancel = &backup_cancel_;
        watch.progress = [&](u64 done_bytes, u64 total) {
            if (!progress({{"progress", {{"phase", "base"}, {"done", done_bytes}, {"total", total}}}}))
                backup_cancel_ = true;
        };
        done = agent::clone_image(base, out, d->bytes(), cs, watch);
        if (!done) why = "copying " + base + " failed: " + cs.error;
        done = done && agent::copy_extents(m_->agent(), s->node(), ext, out, false, opt, st);
    } else {
        done = agent::read_device(m_->agent(), s->node(), out, opt, st);
    }
    if (!done && why.empty()) why = "reading " + s->node() + " failed: " + st.error;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t mark = host::klog_last_seq();
    const bool stopped = s->stop();
    {
        std::lock_guard l(sessions_lock_);
        if (stopped) {
            sessions_.erase(id);
        } else {
            // Someone holds its snapshot device: it stays, and `stop` takes it down later.
            entry->backup = false;
            entry->s = std::move(s);
        }
    }
    std::lock_guard l(tracks_lock_);
    device_track& t = track_of(*d);
    if (!done) {
        fs::remove(out, ec);
        // The failed backup is no new baseline: the next incremental still builds on the
        // previous one, with the changes since it.
        before.extents.add(t.since_backup.extents);
        before.records += t.since_backup.records;
        t.since_backup = before;
        return error(why);
    }
    t.last_backup = out;
    json j = stopped ? ok() : failure("session " + std::to_string(id) + " did not stop", mark);
    j["device"] = name;
    j["image"] = out;
    j["session"] = id;
    j["incremental"] = incremental;
    if (!base.empty()) j["base"] = base;
    if (!base.empty() && !incremental)
        j["note"] = "change tracking may have missed writes since the base: full backup instead";
    j["extents"] = ext.size();
    j["bytes_read"] = st.bytes;
    j["image_written"] = st.written;
    j["seconds"] = seconds;
    return j;
}

json service::cmd_log() {
    json lines = json::array();
    for (const host::log_line& l : host::klog_read(0)) {
        // Trailing newlines are removed from a copy, so that each array element is bare text.
        std::string t = l.text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        lines.push_back(t);
    }
    json j = ok();
    j["lines"] = lines;
    return j;
}

json service::cmd_version() {
    vsm::version_info vi{};
    const std::uint64_t mark = host::klog_last_seq();
    if (!m_->control().version(vi).ok()) return failure("the version command failed", mark);
    json j = ok();
    // Versions read as major.minor.maint and the build: 1, 2, 3 and 4 give "1.2.3 build 4".
    j["driver"] = std::to_string(vi.major) + "." + std::to_string(vi.minor) + "." +
                  std::to_string(vi.maint) + " build " + std::to_string(vi.build);
    j["module"] = vsm::vsm_module.vermagic;
    return j;
}

}  // namespace serve
