// The emulated machine as a long-running service: an image file attached as the disk, every
// block device it offers (the disk, its partitions, the snapshot device of each session the
// service starts) exported to NBD clients, and the commands of the control socket (snapshot,
// list, stop, changes, backup, log, version) run by the machine's agent. The filesystems the
// driver needs on a snapshotted device are mounted read-only: the clients write the devices
// themselves, the host writes nothing through them. Change records are drained every second and
// kept per device for as long as the service lives.
// Concurrency: start and stop belong to one thread (nbdkit's main one). In between, exports,
// open_export and handle may be called from any thread: starts, stops and backups of sessions
// are serialised among themselves, queries run beside them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes.h"
#include "agent/session.h"
#include "rig/machine.h"
#include "serve/exports.h"

namespace serve {

using json = nlohmann::json;

struct service_config {
    std::string image;
    bool read_only = false;          // the image attached read-only: no export takes writes
    std::string cow_dir;             // empty: a fresh folder of the service's own, removed at
                                     // the end
    int session_threads = 2;         // I/O threads of a session unless the command says
    bool writable_snapshots = false; // snapshot devices exported for writing too
};

class service {
public:
    // Boots the machine on the image. May sleep. Null with *error.
    static std::unique_ptr<service> start(const service_config& cfg, std::string* error);
    ~service();  // stop()
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    // From now on commands are refused and backups in progress stop before their next
    // request. Any thread.
    void begin_stop();
    // Ends every backup in progress, stops the sessions, takes the machine down (the module
    // unloaded) and makes the image durable. No export may be open any more. Answers false with
    // *error when something could not be undone cleanly; later calls do nothing.
    bool stop(std::string* error);

    // The names of the exports now: the disk's devices, then the snapshot devices.
    std::vector<std::string> exports();
    // Opens an export for a client connection; null with *error and *err (an errno).
    std::unique_ptr<export_handle> open_export(const std::string& name, bool write,
                                               std::string* error, int* err);

    // Makes the calling thread a task of the machine's agent, as the commands need.
    void enter() const { m_->enter_agent(); }

    // Runs one control request; `progress` gets the progress objects of a long command and
    // answers false once the client is gone (a backup then stops before its next request and
    // removes its output). Any thread; the answer has "ok".
    json handle(const json& request, const std::function<bool(const json&)>& progress);

private:
    struct session_entry;
    struct device_track;
    struct epoch;

    service() = default;
    bool boot(std::string* error);
    void drain_loop();
    // Drains the driver's change records into the devices' tracks. A task of the agent.
    void distribute();
    const rig::device* find_device(const std::string& name) const;
    device_track& track_of(const rig::device& d);

    json cmd_snapshot(const json& req);
    json cmd_list();
    json cmd_stop(const json& req);
    json cmd_changes(const json& req);
    json cmd_backup(const json& req, const std::function<bool(const json&)>& progress);
    json cmd_log();
    json cmd_version();

    struct start_request {
        const rig::device* d = nullptr;
        bool tracking = false;
        int threads = 2;
        std::string cow_dir;
        std::string reference;  // non-empty: the device copied here at the instant
        epoch* backup = nullptr;  // non-null: a backup's start; gets the changes since the
                                  // previous backup's start, and whether tracking kept all
        bool* backup_complete = nullptr;
    };
    // Starts a session with the disk's writes held back around the start (and, with a
    // reference path, the device copied there first). Called with starts_ held. Null with
    // *fail, the answer to give.
    std::unique_ptr<agent::snapshot_session> start_session(const start_request& r, json* fail);
    // Removes the reference a start that failed had begun to make.
    static void remove_reference(const start_request& r);
    json failure(const std::string& what, std::uint64_t log_mark) const;
    // Why the existing file `path` must not be overwritten, whatever name reaches it: the
    // service serves it, it is a session's COW file, or another vsm run holds it; empty when
    // none of these.
    std::string in_use(const std::string& path);

    service_config cfg_;
    std::unique_ptr<rig::machine> m_;
    std::string cow_dir_;
    bool own_cow_dir_ = false;
    int image_fd_ = -1;  // the image itself, for flushes
    write_gate gate_;
    std::mutex partial_;  // read-modify-write of partial sectors on the disk
    std::atomic<bool> stopping_{false};
    std::atomic<bool> backup_cancel_{false};  // the backup in progress stops: the service is
                                              // stopping, or its client has gone
    bool stopped_ = false;

    std::mutex starts_;  // serialises session starts, stops and backups
    std::unique_ptr<agent::change_log> log_;
    std::mutex tracks_lock_;  // guards tracks_
    std::map<host::dev_t, std::unique_ptr<device_track>> tracks_;
    std::mutex sessions_lock_;  // guards sessions_
    std::map<int, std::shared_ptr<session_entry>> sessions_;
    int backups_ = 0;           // backups in progress, under sessions_lock_

    std::thread drainer_;
    std::mutex drain_wait_;  // with drain_cv_, ends the drainer's sleeps at stop
    std::condition_variable drain_cv_;
};

}  // namespace serve
