// Per-CPU state of the host's core: each thread that runs host code is given a slot (its "CPU")
// when it first asks for one, round robin, so that the threads running at once mostly have
// slots of their own. Counters and reader locks on the hot paths are split by slot, each part
// on a cache line of its own, so that threads on different slots share no line there; a slot
// shared by two threads is still correct, only slower. Host-private; never included above
// host/.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace host::core {

inline constexpr unsigned NR_CPUS = 64;
inline constexpr std::size_t CACHE_LINE = 64;

inline constexpr unsigned NO_CPU = ~0u;
inline std::atomic<unsigned> next_cpu{0};
// Constant-initialised, so that a read is a plain thread-local load with no guard.
inline constinit thread_local unsigned cpu_of_thread = NO_CPU;

// The calling thread's slot, in [0, NR_CPUS).
inline unsigned this_cpu() {
    unsigned cpu = cpu_of_thread;
    if (cpu == NO_CPU) [[unlikely]]
        cpu = cpu_of_thread = next_cpu.fetch_add(1, std::memory_order_relaxed) % NR_CPUS;
    return cpu;
}

// A counter added to by many threads and read seldom: each slot adds to its own part, a read
// sums the parts. A read while others add sees some of their additions; once they are done it
// is exact.
class percpu_counter {
public:
    constexpr percpu_counter() = default;
    void add(long v) { parts_[this_cpu()].v.fetch_add(v, std::memory_order_relaxed); }
    void inc() { add(1); }
    void dec() { add(-1); }
    long sum() const {
        long s = 0;
        for (const part& p : parts_) s += p.v.load(std::memory_order_relaxed);
        return s;
    }

private:
    struct alignas(CACHE_LINE) part {
        std::atomic<long> v{0};
    };
    part parts_[NR_CPUS];
};

// A reader-writer lock for data read on every call and changed seldom (a process's descriptor
// table and address map): a reader counts itself on its slot's line and looks at the writer
// flag; a writer raises the flag (writers take turns on a mutex) and waits for every slot's
// count to drain. The counts and the flag are sequentially consistent, so either the reader
// sees the flag and steps back, or the writer sees the reader and waits for it. Readers never
// nest on one thread.
class brlock {
public:
    // The slot taken, to be handed back to read_unlock.
    unsigned read_lock() {
        const unsigned cpu = this_cpu();
        std::atomic<long>& readers = slots_[cpu].readers;
        for (;;) {
            readers.fetch_add(1);
            if (!writer_.load()) return cpu;
            readers.fetch_sub(1);
            // Sleeps until the writer is done.
            std::lock_guard<std::mutex> g(writers_);
        }
    }
    void read_unlock(unsigned cpu) { slots_[cpu].readers.fetch_sub(1); }
    void lock() {
        writers_.lock();
        writer_.store(true);
        for (slot& s : slots_)
            while (s.readers.load() != 0) std::this_thread::yield();
    }
    void unlock() {
        writer_.store(false);
        writers_.unlock();
    }

private:
    struct alignas(CACHE_LINE) slot {
        std::atomic<long> readers{0};
    };
    slot slots_[NR_CPUS];
    alignas(CACHE_LINE) std::atomic<bool> writer_{false};
    std::mutex writers_;  // held by the writer for the whole of its turn
};

// Holds a brlock for reading for the life of the guard.
class br_read_guard {
public:
    explicit br_read_guard(brlock& l) : l_(l), cpu_(l.read_lock()) {}
    ~br_read_guard() { l_.read_unlock(cpu_); }
    br_read_guard(const br_read_guard&) = delete;
    br_read_guard& operator=(const br_read_guard&) = delete;

private:
    brlock& l_;
    unsigned cpu_;
};

}  // namespace host::core
