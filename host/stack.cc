// The stack a submitting task uses below generic_make_request: the frame of the outermost
// submission is the base, and probes placed in the calls that sit at the bottom of the block
// path (every call that may sleep, bio completions, each hand-over to a make_request_fn, bios
// deferred onto the task's list) note how far below it the task went. The deepest figure and
// the probe that saw it are kept for all tasks. Lock-free; the probes cost a thread-local read
// outside a submission.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/core.h"
#include "host/testing.h"

namespace host {
namespace {

thread_local std::uintptr_t submit_base = 0;  // the outermost submission's frame; 0: none

std::atomic<std::size_t> deepest{0};
std::mutex deepest_lock;            // guards deepest_site
const char* deepest_site = nullptr;

inline std::uintptr_t frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

}  // namespace

bool core::stack_submit_enter() {
    if (submit_base) return false;
    submit_base = frame();
    return true;
}

void core::stack_submit_leave() { submit_base = 0; }

// Not inlined, so that its own frame is the point measured (a probe's caller stands for the
// leaf call it would make next).
__attribute__((noinline)) void core::stack_probe(const char* where) {
    if (!submit_base) return;
    const std::uintptr_t here = frame();
    if (here >= submit_base) return;
    const std::size_t used = submit_base - here;
    std::size_t seen = deepest.load(std::memory_order_relaxed);
    if (used <= seen) return;
    std::lock_guard g(deepest_lock);
    if (used <= deepest.load(std::memory_order_relaxed)) return;
    deepest.store(used, std::memory_order_relaxed);
    deepest_site = where;
}

submit_stack_use submit_stack_deepest() {
    std::lock_guard g(deepest_lock);
    return {deepest.load(std::memory_order_relaxed), deepest_site ? deepest_site : ""};
}

void submit_stack_reset() {
    std::lock_guard g(deepest_lock);
    deepest.store(0, std::memory_order_relaxed);
    deepest_site = nullptr;
}

}  // namespace host
