// A thread whose task a test watches: to see it fall asleep in the code under test (and so know
// that it does nothing more until woken), to signal it, or to see that it returned. The thread
// stays, with its task, after its function has returned until it is joined, so that the task can
// be looked at all along (a thread's task ends with the thread).
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "host/sched.h"
#include "host/testing.h"

namespace testutil {

class watched_thread {
public:
    // Runs fn on a new thread, a task of process p (none: a task of no process). Returns once
    // the thread has its task.
    explicit watched_thread(std::function<void()> fn, host::process* p = nullptr) {
        auto body = [this, fn = std::move(fn)] {
            task_ = host::get_current();
            started_.count_down();
            fn();
            done_ = true;
            may_exit_.wait();
        };
        thread_ = p ? host::process_spawn(p, body) : std::thread(body);
        started_.wait();
    }
    ~watched_thread() { join(); }
    watched_thread(const watched_thread&) = delete;
    watched_thread& operator=(const watched_thread&) = delete;

    host::task_struct* task() const { return task_; }
    bool done() const { return done_; }
    // True once fn has returned, and while the thread sleeps in it: from then on it does
    // nothing until something wakes it.
    bool asleep_or_done() const { return done_ || host::task_asleep(task_); }

    // Waits for fn to return (nothing when joined already).
    void join() {
        if (!thread_.joinable()) return;
        may_exit_.count_down();
        thread_.join();
    }
    // Lets a thread that may never return go on alone (its captures must outlive it).
    void detach() {
        if (!thread_.joinable()) return;
        may_exit_.count_down();
        thread_.detach();
    }

private:
    host::task_struct* task_ = nullptr;  // set before started_ counts down
    std::atomic<bool> done_{false};
    std::latch started_{1};
    std::latch may_exit_{1};
    std::thread thread_;
};

}  // namespace testutil
