// Time: jiffies at HZ, the conversions and comparisons of jiffy values, and the wall and
// monotonic clocks. All of them read the host clock, which starts with the program and which the
// embedder may speed up or stop (host/testing.h). Lock-free, safe from any context.
#pragma once

#include <ctime>

namespace host {

inline constexpr unsigned long HZ = 1000;
struct jiffies_t {
    operator unsigned long() const;
};
inline constexpr jiffies_t jiffies{};
inline unsigned long msecs_to_jiffies(unsigned int ms) { return ms * HZ / 1000; }
inline unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j * 1000 / HZ); }
inline bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }

void getnstimeofday(struct ::timespec* ts);  // wall clock (from the wall time at host start)
struct ::timespec current_kernel_time();
unsigned long get_seconds();                  // wall-clock seconds since the epoch
void ktime_get_ts(struct ::timespec* ts);     // monotonic

}  // namespace host
