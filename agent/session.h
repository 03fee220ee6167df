// One snapshot session as the agent runs it: start, COW file attached, T I/O threads (each with
// its own COW file and staging buffer, lent to the driver until the stop), stop, COW files
// removed. Concurrency: one owner thread (a task of the control's process) drives a session.
#pragma once

#include <string>
#include <vector>

#include "agent/control.h"
#include "agent/iothreads.h"

namespace agent {

struct session_config {
    std::string cow_dir;        // where the COW files go
    std::string cow_name;       // their base name: <cow_dir>/<cow_name>.cow_vsm<id>.<thread>;
                                // the files are made anew (O_EXCL): a name in use fails the start
    int io_threads = 2;
    int io_buffer = 1 << 20;    // bytes of each thread's staging buffer
};

class snapshot_session {
public:
    explicit snapshot_session(control& ctl);
    ~snapshot_session();  // stops the session when it still runs
    snapshot_session(const snapshot_session&) = delete;
    snapshot_session& operator=(const snapshot_session&) = delete;

    // The start command alone. The base path of the COW file is <cow_dir>/<cow_name>. Answers
    // false with error() describing the refusal.
    bool start(const start_params& params, const session_config& cfg);
    // Attaches thread 0's COW file and starts the I/O threads, waiting for each with the
    // thread-wait command. On failure the session is stopped.
    bool run_threads();
    // start + run_threads.
    bool begin(const start_params& params, const session_config& cfg);

    // Stops the session, waits for its I/O threads and removes their COW files. Answers false
    // when the stop was refused (the session then keeps running).
    bool stop();

    bool running() const { return id_ > 0; }
    int id() const { return id_; }
    std::string node() const { return "/dev/vsm" + std::to_string(id_); }
    const snap_shot_request& reply() const { return reply_; }
    // The session's summary from the list query (chunks preserved so far, error flag).
    bool summary(session_list& out);
    // The driver's error text for the session: empty while it is healthy.
    std::string error_text();
    const std::string& error() const { return error_; }
    std::vector<std::string> cow_files() const { return threads_.files(); }

private:
    bool spawn_thread(int n);
    void finish_threads();

    control& ctl_;
    session_config cfg_;
    int id_ = 0;
    snap_shot_request reply_{};
    std::string error_;
    io_lender threads_;
};

}  // namespace agent
