// Per-CPU counters: a CPU's part is the one of its host slot (host/percpu.h).

#include "host/percpu_counter.h"

#include "host/percpu.h"

namespace host {

static_assert(PERCPU_COUNTER_PARTS == core::NR_CPUS);
static_assert(sizeof(percpu_counter_part) == core::CACHE_LINE);

int percpu_counter_init(percpu_counter* fbc, long amount) {
    for (percpu_counter_part& p : fbc->parts) __atomic_store_n(&p.v, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&fbc->parts[0].v, amount, __ATOMIC_SEQ_CST);
    return 0;
}

void percpu_counter_add(percpu_counter* fbc, long amount) {
    __atomic_fetch_add(&fbc->parts[core::this_cpu()].v, amount, __ATOMIC_SEQ_CST);
}

long percpu_counter_sum(const percpu_counter* fbc) {
    long s = 0;
    for (const percpu_counter_part& p : fbc->parts) s += __atomic_load_n(&p.v, __ATOMIC_SEQ_CST);
    return s;
}

}  // namespace host
