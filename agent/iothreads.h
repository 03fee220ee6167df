// Threads of the agent's process lent to the driver as a session's I/O threads: each with a COW
// file and a staging buffer of its own, blocked in the run-I/O-thread command until its session
// ends. The one way the agent, the vsm program, the benchmarks and the tests lend threads.
// Concurrency: any thread may lend and join (one lock guards the lender's lists); a lent thread
// owns its descriptor and buffer and releases them when its command returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control.h"

namespace agent {

struct lend_params {
    int session = 0;
    int thread_no = 0;
    std::string cow_path;      // the file made for the thread; empty: lend `fd` as it is
    bool exclusive = false;    // made with O_EXCL: a file in the way fails the lend and is left
                               // alone (else an existing file is truncated)
    int fd = -1;               // with no cow_path: the descriptor the thread serves (kept open)
    int buffer = 65536;        // bytes of the staging buffer
    bool attach = false;       // first make the file the session's COW file (set-COW-file)
    bool wait = true;          // then wait with the thread-wait command until the driver has it
    // Called with the descriptor before the thread starts (a test injects file faults here).
    std::function<void(int fd)> on_open;
    // Called on the lent thread with the command's answer, before it releases its file.
    std::function<void(const result&)> on_return;
};

class io_lender {
public:
    explicit io_lender(control& ctl);
    ~io_lender();  // joins every lent thread: their sessions must end first
    io_lender(const io_lender&) = delete;
    io_lender& operator=(const io_lender&) = delete;

    // Opens the COW file, maps the staging buffer and spawns a thread of the control's process
    // that runs the command. May sleep (the thread-wait). Answers false with *error (the file
    // that could not be made, the driver's refusal of the COW file or of the thread); a file it
    // made stays listed in files(), so remove_files() takes it away, and a thread it spawned
    // stays lent until join().
    bool lend(const lend_params& p, std::string* error = nullptr);
    // Waits for every lent thread (each leaves when its session ends) and forgets them. Answers
    // the first non-zero answer of their commands, 0 when all ended well.
    long join();
    // Lets the lent threads go on alone (their session could not be stopped); they still
    // release what they own when they return.
    void detach();
    // Removes the files lend() made (real files: the syscall surface has no unlink).
    void remove_files();
    std::vector<std::string> files() const;
    std::size_t lent() const;  // threads lent and not yet joined

private:
    struct thread_state;

    control& ctl_;
    mutable std::mutex lock_;  // guards threads_ and files_
    std::vector<std::pair<std::thread, std::shared_ptr<thread_state>>> threads_;
    std::vector<std::string> files_;
};

}  // namespace agent
