// Helpers for the host core tests: polling waits with generous real-time limits, and a look at
// how many sleepers a primitive has queued (under the primitive's own lock).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "host/list.h"
#include "host/sync.h"

namespace host::testing {

// Polls `pred` in real time; false if it did not hold within `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Entries on `list`, counted under `lock`.
inline int queued(spinlock_t* lock, list_head* list) {
    unsigned long flags = __spin_lock_irqsave(lock);
    int n = 0;
    list_head* pos;
    list_for_each(pos, list)++ n;
    spin_unlock_irqrestore(lock, flags);
    return n;
}

}  // namespace host::testing
