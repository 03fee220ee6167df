// Host clocks: real monotonic time scaled by the clock factor from the host's start (factor 0:
// the clock stands still). Readers are lock-free (an atomic pointer to an immutable clock base);
// clock_set_speed and clock_advance serialise on the clock's lock and publish a new base that
// continues from the current host time (plus the step), then let the sleeping tasks see it.
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "host/core.h"
#include "host/testing.h"
#include "host/time.h"

namespace host {
namespace {

struct clock_base {
    std::int64_t real_ns;  // real monotonic time at which this base took effect
    std::int64_t host_ns;  // host time at that moment
    double speed;          // 0: stopped
};

std::int64_t read_clock(clockid_t id) {
    struct ::timespec ts;
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct host_clock {
    std::mutex lock;               // guards bases; readers use `current` alone
    std::deque<clock_base> bases;  // every base ever used (readers may still hold old ones)
    std::atomic<const clock_base*> current;
    std::int64_t wall_start_ns;

    host_clock() {
        bases.push_back(clock_base{read_clock(CLOCK_MONOTONIC), 0, 1.0});
        current.store(&bases.back());
        wall_start_ns = read_clock(CLOCK_REALTIME);
    }
};

// Never destroyed: threads may read the clock while the program exits.
host_clock& clk() {
    static host_clock* c = new host_clock;
    return *c;
}
// The host starts with the program.
[[maybe_unused]] const host_clock& started_at_load = clk();

std::int64_t host_time_at(const clock_base* b, std::int64_t real) {
    return b->host_ns +
           static_cast<std::int64_t>(static_cast<double>(real - b->real_ns) * b->speed);
}

}  // namespace

std::int64_t core::real_now_ns() { return read_clock(CLOCK_MONOTONIC); }
std::int64_t core::wall_at_start_ns() { return clk().wall_start_ns; }

std::int64_t core::host_now_ns() {
    thread_local std::int64_t last = 0;  // keeps each thread's readings monotonic across changes
    std::int64_t now = host_time_at(clk().current.load(), real_now_ns());
    if (now < last) now = last;
    last = now;
    return now;
}

namespace {

// Publishes a base continuing from the current host time plus `step_ns` at `speed` (the current
// speed when negative), then wakes the timed sleepers so that they see it.
void clock_change(double speed, std::int64_t step_ns) {
    host_clock& c = clk();
    {
        std::lock_guard<std::mutex> g(c.lock);
        const clock_base* cur = c.current.load();
        std::int64_t real = core::real_now_ns();
        std::int64_t host = host_time_at(cur, real) + step_ns;
        c.bases.push_back(clock_base{real, host, speed < 0 ? cur->speed : speed});
        c.current.store(&c.bases.back());
    }
    core::clock_changed();
}

}  // namespace

void clock_set_speed(double factor) {
    if (!(factor >= 0)) factor = 1.0;  // negative or NaN
    clock_change(factor, 0);
}

void clock_advance(std::int64_t ns) { clock_change(-1, ns < 0 ? 0 : ns); }

double clock_speed() { return clk().current.load()->speed; }

jiffies_t::operator unsigned long() const {
    return static_cast<unsigned long>(core::host_now_ns() / core::ns_per_jiffy);
}

namespace {

struct ::timespec to_timespec(std::int64_t ns) {
    struct ::timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

}  // namespace

void getnstimeofday(struct ::timespec* ts) {
    *ts = to_timespec(core::wall_at_start_ns() + core::host_now_ns());
}

struct ::timespec current_kernel_time() {
    struct ::timespec ts;
    getnstimeofday(&ts);
    return ts;
}

unsigned long get_seconds() {
    return static_cast<unsigned long>((core::wall_at_start_ns() + core::host_now_ns()) /
                                      1000000000);
}

void ktime_get_ts(struct ::timespec* ts) { *ts = to_timespec(core::host_now_ns()); }

}  // namespace host
