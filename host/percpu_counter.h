// Per-CPU counters for kernel code: a count that many CPUs change at once and that is read
// seldom. Each CPU adds to a part of its own; the parts are a cache line apart, so that CPUs
// changing the count share no line. A sum adds the parts up. The parts are held in the counter
// itself: a zeroed counter (static, or in zeroed memory) is a counter at 0, and nothing can fail.
//
// Every change and every read of a part is a sequentially consistent atomic step (as the host's
// atomic_t), so a sum that counts a change also counts whatever happened before it on another
// CPU, and a flag raised before a sum pairs with a change made before the flag is read; that is what
// lets two counters that only grow tell how many of a kind are still out (read the one counting
// ends, then the one counting beginnings: every end it counts has its beginning counted).
#pragma once

#include "host/types.h"

namespace host {

inline constexpr unsigned PERCPU_COUNTER_PARTS = 64;  // one per slot of the host's CPUs

struct percpu_counter_part {
    long v;  // atomic access
    char pad[64 - sizeof(long)];
};

struct percpu_counter {
    percpu_counter_part parts[PERCPU_COUNTER_PARTS];
};

// Sets the count to `amount`, while nobody else uses the counter. Always 0.
int percpu_counter_init(percpu_counter* fbc, long amount);
// Nothing to free: the parts are in the counter.
inline void percpu_counter_destroy(percpu_counter*) {}
// Never sleeps; callable in any context.
void percpu_counter_add(percpu_counter* fbc, long amount);
inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }
// The sum of the parts as this read meets them; exact once nobody changes the count. Never sleeps.
long percpu_counter_sum(const percpu_counter* fbc);
inline long percpu_counter_sum_positive(const percpu_counter* fbc) {
    const long s = percpu_counter_sum(fbc);
    return s < 0 ? 0 : s;
}
// Of two counters that only grow, one counting beginnings and one counting ends, how many have
// begun and not ended. The ends are summed first: every end counted then has its beginning
// counted by the second sum, so one outstanding all the while is never cancelled out by an end
// whose beginning was missed. Never sleeps.
inline long percpu_counters_outstanding(const percpu_counter* begun, const percpu_counter* ended) {
    const long e = percpu_counter_sum(ended);
    return percpu_counter_sum(begun) - e;
}

}  // namespace host
