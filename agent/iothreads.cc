// Lending I/O threads to sessions: COW file, staging buffer, the thread in the driver.

#include "agent/iothreads.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {

// Lends threads of the control's process to the driver, each with a descriptor and a staging
// buffer in user memory. lend prepares both, optionally attaches the COW file, and starts a thread
// that stays inside run_io_thread until the command returns. The thread_state is shared by the
// lender's list and the thread, so it outlives detach, which drops the list's share. The lock
// guards the lists of threads and files. The destructor joins, so it blocks until every thread not
// detached has returned.
struct io_lender::thread_state {
    int fd = -1;
    bool own_fd = false;  // made by the lender: closed when the command returns
    vsm::uptr32 buffer = 0;
    result served;        // the command's answer, set by the thread
};

io_lender::io_lender(control& ctl) : ctl_(ctl) {}

io_lender::~io_lender() { join(); }

namespace {

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

bool io_lender::lend(const lend_params& p, std::string* error) {
    auto t = std::make_shared<thread_state>();
    t->fd = p.fd;
    if (!p.cow_path.empty()) {
        const int flags = O_RDWR | O_CREAT | (p.exclusive ? O_EXCL : O_TRUNC);
        t->fd = host::sys_open(p.cow_path.c_str(), flags, 0600);
        if (t->fd < 0) {
            // Copied at once, since building the message below may change errno.
            const std::string why = std::strerror(errno);
            return fail(error, "cannot create the COW file " + p.cow_path + ": " + why);
        }
        t->own_fd = true;
        std::lock_guard g(lock_);
        files_.push_back(p.cow_path);
    }
    host::process* proc = ctl_.process();
    // Runs once for each lend that gets this far: in lend when a step fails before the thread
    // starts, otherwise in the thread. A descriptor passed in by the caller is left open.
    auto release = [proc, t] {
        if (t->own_fd) host::sys_close(t->fd);
        if (t->buffer) host::user_unmap(proc, t->buffer);
    };
    t->buffer = host::user_map(proc, std::size_t(p.buffer));
    if (!t->buffer) {
        release();
        return fail(error, "no user memory for a staging buffer");
    }
    if (p.attach && !ctl_.set_cow_file(p.session, t->fd, p.cow_path).ok()) {
        release();
        return fail(error, "the driver refused the COW file " + p.cow_path);
    }
    if (p.on_open) p.on_open(t->fd);
    control* ctl = &ctl_;
    // Captures the control's address rather than the lender, so a detached thread may outlive the
    // lender but not the control.
    std::thread th = host::process_spawn(proc, [ctl, t, p, release] {
        t->served = ctl->run_io_thread(p.thread_no, p.session, t->fd, t->buffer, p.buffer);
        if (p.on_return) p.on_return(t->served);
        release();
    });
    {
        std::lock_guard g(lock_);
        threads_.emplace_back(std::move(th), t);
    }
    // After a failure here the thread is still listed and still owns its resources, so join will
    // wait for it.
    if (p.wait && !ctl_.thread_wait(p.session).ok())
        return fail(error, "I/O thread " + std::to_string(p.thread_no) + " did not start");
    return true;
}

long io_lender::join() {
    std::vector<std::pair<std::thread, std::shared_ptr<thread_state>>> lent;
    {
        std::lock_guard g(lock_);
        // Takes the list out under the lock and waits without it, so the other methods are not
        // held up.
        lent.swap(threads_);
    }
    long first = 0;
    for (auto& [thread, state] : lent) {
        if (thread.joinable()) thread.join();
        // Keeps the first nonzero answer in lending order: 0, -5, -7 gives -5.
        if (!first) first = state->served.value;
    }
    return first;
}

void io_lender::detach() {
    std::lock_guard g(lock_);
    for (auto& [thread, state] : threads_)
        if (thread.joinable()) thread.detach();
    threads_.clear();
}

void io_lender::remove_files() {
    std::lock_guard g(lock_);
    for (const std::string& path : files_) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    files_.clear();
}

std::vector<std::string> io_lender::files() const {
    std::lock_guard g(lock_);
    return files_;
}

std::size_t io_lender::lent() const {
    // Threads that have already returned still count until join or detach empties the list.
    std::lock_guard g(lock_);
    return threads_.size();
}

}  // namespace agent
