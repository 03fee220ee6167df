// Running one snapshot session: start, COW files, I/O threads, stop.

#include "agent/session.h"

#include <cstdio>
#include <cstring>

namespace agent {

// Drives one snapshot session through the control commands, with an io_lender supplying its I/O
// threads. A positive id_ means the session runs: start() sets it from the driver's reply and
// stop() clears it. The threads are lent after the start because their file names and commands
// need the id. They return when the session ends, so the stop command must succeed before they are
// joined, and their files are removed last.
snapshot_session::snapshot_session(control& ctl) : ctl_(ctl), threads_(ctl) {}

snapshot_session::~snapshot_session() {
    // The snapshot device is held by someone else when the stop is refused: the threads stay in
    // the driver until the session ends some other way; they own what they use.
    if (running() && !stop()) threads_.detach();
}

bool snapshot_session::start(const start_params& params, const session_config& cfg) {
    cfg_ = cfg;
    if (cfg_.cow_dir.empty()) cfg_.cow_dir = ".";
    start_params p = params;
    if (p.backing_file.empty()) p.backing_file = cfg_.cow_dir + "/" + cfg_.cow_name;
    if (p.backing_dev.empty()) p.backing_dev = cfg_.cow_dir;
    // Cleared so that an id left from an earlier start cannot be read as this one's answer.
    std::memset(&reply_, 0, sizeof reply_);
    result r = ctl_.start(p, reply_);
    if (!r.ok()) {
        char text[160];
        if (reply_.id == -2)
            std::snprintf(text, sizeof text, "the COW path %s is in use by another session",
                          p.backing_file.c_str());
        else
            std::snprintf(text, sizeof text, "the driver refused the start of (%d,%d) (error %d)",
                          p.major, p.minor, r.err);
        error_ = text;
        return false;
    }
    id_ = reply_.id;
    return true;
}

// With directory /mnt, name cow and session 3, thread 0 gets /mnt/cow.cow_vsm3.0. Only thread 0
// attaches its file, and run_threads() lends it first.
bool snapshot_session::spawn_thread(int n) {
    lend_params p;
    p.session = id_;
    p.thread_no = n;
    // A file that exists already is someone else's: it is neither truncated nor removed.
    p.cow_path = cfg_.cow_dir + "/" + cfg_.cow_name + ".cow_vsm" + std::to_string(id_) + "." +
                 std::to_string(n);
    p.exclusive = true;
    p.buffer = cfg_.io_buffer;
    p.attach = n == 0;
    return threads_.lend(p, &error_);
}

bool snapshot_session::run_threads() {
    const int n = cfg_.io_threads > 0 ? cfg_.io_threads : 1;
    for (int i = 0; i < n; ++i) {
        if (spawn_thread(i)) continue;
        // Saved because a refused stop() overwrites error_, which would hide why the thread could
        // not be lent.
        std::string why = error_;
        stop();
        error_ = why;
        return false;
    }
    return true;
}

bool snapshot_session::begin(const start_params& params, const session_config& cfg) {
    return start(params, cfg) && run_threads();
}

// Leaves out untouched when the query fails or the id is not listed.
bool snapshot_session::summary(session_list& out) {
    std::vector<session_list> all;
    if (!ctl_.sessions(all).ok()) return false;
    for (const session_list& s : all) {
        if (s.id != id_) continue;
        out = s;
        return true;
    }
    return false;
}

std::string snapshot_session::error_text() {
    std::string text;
    if (!ctl_.session_error(id_, text).ok()) return "unknown";
    return text;
}

void snapshot_session::finish_threads() {
    // An earlier error is kept, as it is likelier to be the cause.
    if (long served = threads_.join(); served != 0 && error_.empty())
        error_ = "an I/O thread's service ended with " + std::to_string(served);
    threads_.remove_files();
}

bool snapshot_session::stop() {
    if (!running()) {
        finish_threads();
        return true;
    }
    snap_shot_request r{};
    if (!ctl_.stop(id_, r).ok()) {
        error_ = "the driver refused to stop vsm" + std::to_string(id_) +
                 " (its snapshot device is in use)";
        return false;
    }
    // Cleared before the join, so a later stop() or the destructor does not send the stop command
    // again.
    id_ = 0;
    finish_threads();
    return true;
}

}  // namespace agent
