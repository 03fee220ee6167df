// Ends a run whose step does not return within a bound, naming the step: a hung stop or unload
// would otherwise stall the run until something outside kills it, without saying what hung.
// arm(what) starts the bound for a step (a new arm restarts it), disarm() ends it. On a hang the
// watchdog's thread calls on_hang(what), which must not return (it prints and exits or aborts:
// the hung threads are stuck in the driver and nothing can be undone); if it does, the process
// aborts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testutil {

class step_watchdog {
public:
    step_watchdog(std::chrono::seconds bound, std::function<void(const std::string& what)> on_hang)
        : bound_(bound), on_hang_(std::move(on_hang)), thread_([this] { run(); }) {}
    ~step_watchdog() {
        {
            std::lock_guard g(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    step_watchdog(const step_watchdog&) = delete;
    step_watchdog& operator=(const step_watchdog&) = delete;

    void arm(std::string what) {
        std::lock_guard g(m_);
        what_ = std::move(what);
        ++generation_;
        armed_ = true;
        cv_.notify_all();
    }
    void disarm() {
        std::lock_guard g(m_);
        armed_ = false;
        cv_.notify_all();
    }
    std::chrono::seconds bound() const { return bound_; }

private:
    void run() {
        std::unique_lock g(m_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(g);
                continue;
            }
            const unsigned long gen = generation_;
            if (cv_.wait_for(g, bound_, [&] { return quit_ || !armed_ || generation_ != gen; }))
                continue;
            on_hang_(what_);
            std::abort();
        }
    }

    const std::chrono::seconds bound_;
    const std::function<void(const std::string&)> on_hang_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string what_;
    bool armed_ = false, quit_ = false;
    unsigned long generation_ = 0;
    std::thread thread_;
};

}  // namespace testutil
