// Allocation fault injection. Each kind counts attempts with an atomic; only an armed kind takes
// its small lock, so allocations stay lock-free while no test injects faults.
#include <atomic>
#include <climits>
#include <mutex>

#include "host/core.h"
#include "host/testing.h"

namespace host {
namespace {

struct fault_state {
    std::atomic<long> attempts{0};
    std::atomic<long> injected{0};
    std::atomic<bool> armed{false};
    std::mutex lock;     // guards fail_from and fail_until
    long fail_from = 0;  // attempt numbers in [fail_from, fail_until) fail
    long fail_until = 0;
};

fault_state states[static_cast<int>(fault_kind::count_)];

fault_state& state(fault_kind kind) { return states[static_cast<int>(kind)]; }

}  // namespace

void fault_fail_nth(fault_kind kind, long n, long times) {
    fault_state& s = state(kind);
    std::lock_guard<std::mutex> g(s.lock);
    if (n < 1) n = 1;
    s.fail_from = s.attempts.load() + n;
    s.fail_until = times < 0 ? LONG_MAX : s.fail_from + times;
    s.armed.store(times != 0);
}

void fault_reset(fault_kind kind) {
    fault_state& s = state(kind);
    std::lock_guard<std::mutex> g(s.lock);
    s.armed.store(false);
    s.fail_from = s.fail_until = 0;
}

void fault_reset_all() {
    for (int k = 0; k < static_cast<int>(fault_kind::count_); ++k)
        fault_reset(static_cast<fault_kind>(k));
}

long fault_attempts(fault_kind kind) { return state(kind).attempts.load(); }
long fault_injected(fault_kind kind) { return state(kind).injected.load(); }

bool core::fault_should_fail(fault_kind kind) {
    fault_state& s = state(kind);
    long attempt = s.attempts.fetch_add(1) + 1;
    if (!s.armed.load()) return false;
    std::lock_guard<std::mutex> g(s.lock);
    if (attempt < s.fail_from || attempt >= s.fail_until) return false;
    s.injected.fetch_add(1);
    return true;
}

}  // namespace host
