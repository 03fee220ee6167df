// A thread outside the code under test that takes a lock and keeps it until the test lets go, so
// that a test can make the code wait at that lock on purpose.
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "host/sync.h"

namespace testutil {

class lock_holder {
public:
    // Starts a thread that runs `take` (queueing behind whoever waits for the lock), holds the
    // lock until release(), then runs `give`.
    lock_holder(std::function<void()> take, std::function<void()> give)
        : t_([this, take = std::move(take), give = std::move(give)] {
              take();
              held_ = true;
              release_.wait();
              give();
          }) {}
    // The same for a semaphore: down, then up.
    explicit lock_holder(host::semaphore* sem)
        : lock_holder([sem] { host::down(sem); }, [sem] { host::up(sem); }) {}
    // The same for the write side of a reader-writer semaphore.
    explicit lock_holder(host::rw_semaphore* sem)
        : lock_holder([sem] { host::down_write(sem); }, [sem] { host::up_write(sem); }) {}
    ~lock_holder() {
        release();
        t_.join();
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    bool held() const { return held_; }
    // Lets the lock go (once; later calls do nothing).
    void release() {
        if (!released_.exchange(true)) release_.count_down();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::latch release_{1};
    std::thread t_;  // last: the thread uses the members above
};

}  // namespace testutil
