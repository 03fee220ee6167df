// Writer threads that a test can hold still between two writes: how the snapshot tests make
// sure that every write made so far has completed before a start, while the writers go on
// writing at random the rest of the time.
#pragma once

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

// The threads added loop while pass() answers true. hold() returns once every one of them waits
// in pass(), release() lets them go on; close() (also the destructor, so that an assertion that
// leaves the test early ends them too) stops and joins them.
class writer_gate {
public:
    explicit writer_gate(int writers) : writers_(writers) {}
    writer_gate(const writer_gate&) = delete;
    writer_gate& operator=(const writer_gate&) = delete;
    ~writer_gate() { close(); }

    void add(std::thread t) { threads_.push_back(std::move(t)); }
    // At the top of a writer's loop: waits while the writers are held; false once closed.
    bool pass() {
        if (pause_) {
            paused_++;
            while (pause_ && !stop_) std::this_thread::yield();
            paused_--;
        }
        return !stop_;
    }
    void hold() {
        pause_ = true;
        while (paused_ < writers_) std::this_thread::yield();
    }
    void release() { pause_ = false; }
    void close() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    const int writers_;
    std::atomic<bool> stop_{false}, pause_{false};
    std::atomic<int> paused_{0};
    std::vector<std::thread> threads_;
};

}  // namespace testutil
