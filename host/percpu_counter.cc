// Per-CPU counters: a CPU's part is the one of its host slot (host/percpu.h).

#include "host/percpu_counter.h"

#include "host/percpu.h"

#include <cstdint>

namespace host {

static_assert(PERCPU_COUNTER_PARTS == core::NR_CPUS);
static_assert(sizeof(percpu_counter::raw) == (PERCPU_COUNTER_PARTS + 1) * core::CACHE_LINE);

namespace {

// The part of slot `cpu`: the cpu-th line from the first line boundary in the counter.
long* part(const percpu_counter* fbc, unsigned cpu) {
    const auto first = (reinterpret_cast<std::uintptr_t>(fbc->raw) + core::CACHE_LINE - 1) &
                       ~std::uintptr_t{core::CACHE_LINE - 1};
    return reinterpret_cast<long*>(first + cpu * core::CACHE_LINE);
}

}  // namespace

int percpu_counter_init(percpu_counter* fbc, long amount) {
    for (unsigned cpu = 0; cpu < PERCPU_COUNTER_PARTS; ++cpu)
        __atomic_store_n(part(fbc, cpu), 0, __ATOMIC_RELAXED);
    __atomic_store_n(part(fbc, 0), amount, __ATOMIC_SEQ_CST);
    return 0;
}

void percpu_counter_add(percpu_counter* fbc, long amount) {
    __atomic_fetch_add(part(fbc, core::this_cpu()), amount, __ATOMIC_SEQ_CST);
}

long percpu_counter_sum(const percpu_counter* fbc) {
    long s = 0;
    for (unsigned cpu = 0; cpu < PERCPU_COUNTER_PARTS; ++cpu)
        s += __atomic_load_n(part(fbc, cpu), __ATOMIC_SEQ_CST);
    return s;
}

}  // namespace host
