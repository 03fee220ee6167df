// Running one snapshot session: start, COW files, I/O threads, stop.

#include "agent/session.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {

snapshot_session::snapshot_session(control& ctl) : ctl_(ctl) {}

snapshot_session::~snapshot_session() {
    if (running() && !stop()) {
        // The snapshot device is held by someone else: the threads stay in the driver until
        // the session ends some other way; they own what they use.
        for (auto& t : threads_)
            if (t->thread.joinable()) t->thread.detach();
    }
}

bool snapshot_session::start(const start_params& params, const session_config& cfg) {
    cfg_ = cfg;
    if (cfg_.cow_dir.empty()) cfg_.cow_dir = ".";
    start_params p = params;
    if (p.backing_file.empty()) p.backing_file = cfg_.cow_dir + "/" + cfg_.cow_name;
    if (p.backing_dev.empty()) p.backing_dev = cfg_.cow_dir;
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

bool snapshot_session::spawn_thread(int n) {
    auto t = std::make_shared<io_thread>();
    std::string path = cfg_.cow_dir + "/" + cfg_.cow_name + ".cow_vsm" + std::to_string(id_) +
                       "." + std::to_string(n);
    // A file that exists already is someone else's: it is neither truncated nor removed.
    t->fd = host::sys_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (t->fd < 0) {
        error_ = "cannot create the COW file " + path + ": " + std::strerror(errno);
        return false;
    }
    cow_paths_.push_back(path);
    t->buffer = host::user_map(ctl_.process(), std::size_t(cfg_.io_buffer));
    if (!t->buffer) {
        host::sys_close(t->fd);
        error_ = "no user memory for a staging buffer";
        return false;
    }
    if (n == 0 && !ctl_.set_cow_file(id_, t->fd, path).ok() ) {
        host::sys_close(t->fd);
        host::user_unmap(ctl_.process(), t->buffer);
        error_ = "the driver refused the COW file " + path;
        return false;
    }
    threads_.push_back(t);
    control* ctl = &ctl_;
    const int id = id_, size = cfg_.io_buffer;
    t->thread = host::process_spawn(ctl_.process(), [ctl, t, n, id, size] {
        t->served = ctl->run_io_thread(n, id, t->fd, t->buffer, size);
    });
    if (!ctl_.thread_wait(id_).ok()) {
        error_ = "I/O thread " + std::to_string(n) + " did not start";
        return false;
    }
    return true;
}

bool snapshot_session::run_threads() {
    const int n = cfg_.io_threads > 0 ? cfg_.io_threads : 1;
    for (int i = 0; i < n; ++i) {
        if (spawn_thread(i)) continue;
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
    for (auto& t : threads_) {
        if (t->thread.joinable()) t->thread.join();
        if (t->served.value != 0 && error_.empty())
            error_ = "an I/O thread's service ended with " + std::to_string(t->served.value);
        host::sys_close(t->fd);
        host::user_unmap(ctl_.process(), t->buffer);
    }
    threads_.clear();
    // The syscall surface has no unlink: the COW files are real files, removed directly.
    for (const std::string& p : cow_paths_) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
    cow_paths_.clear();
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
    id_ = 0;
    finish_threads();
    return true;
}

}  // namespace agent
