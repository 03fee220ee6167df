// Fault injection for tests: make chosen allocations of a kind fail. Thread-safe; the counters
// count allocations of that kind made by any thread after the call.
#pragma once

namespace host {

enum class fault_kind {
    kmalloc,       // kmalloc, kzalloc (every GFP mode)
    cache_alloc,   // kmem_cache_alloc
    cache_create,  // kmem_cache_create
    page,          // alloc_pages
    bio,           // bio_alloc
    vmalloc,       // vmalloc
    kthread,       // kthread_create
    count_
};

// The n-th allocation of `kind` from now on (1 = the next one) fails, then `times` - 1 more after
// it (times < 0: every one from the n-th on). Replaces an earlier setting of that kind.
void fault_fail_nth(fault_kind kind, long n, long times = 1);
// The next `count` allocations of `kind` fail (count < 0: all of them, until reset).
inline void fault_fail_next(fault_kind kind, long count) { fault_fail_nth(kind, 1, count); }
void fault_reset(fault_kind kind);
void fault_reset_all();
// Allocations of `kind` attempted since start (failed ones included).
long fault_attempts(fault_kind kind);
// Allocations of `kind` that failed because of injection since start.
long fault_injected(fault_kind kind);

// Called by the allocators: true when this attempt must fail. Counts the attempt.
bool fault_should_fail(fault_kind kind);

}  // namespace host
