// Waiting in a test for something that is bound to happen: another thread's progress, a task
// falling asleep, a log line. The limit only bounds a failing test; a passing one waits no longer
// than the event takes.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

// Polls `cond` every millisecond of real time: true as soon as it holds, false when `limit`
// passed first.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testutil
