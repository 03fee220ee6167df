// Private interfaces between the host's core sources (clocks, tasks, locks, memory, fault
// injection); never included above host/. The clocks are lock-free to read; task wake-ups take
// the task's sleep lock.
#pragma once

#include <cstdint>

#include "host/sched.h"
#include "host/testing.h"
#include "host/time.h"

namespace host::core {

// A sleeping state that a fatal signal (SIGKILL) interrupts too (TASK_KILLABLE carries it).
inline constexpr long TASK_WAKEKILL = 0x100;

// Host time: nanoseconds since host start, scaled by the clock factor and moved by the clock's
// steps; monotonic per thread.
std::int64_t host_now_ns();
// The real monotonic clock in nanoseconds.
std::int64_t real_now_ns();
// Wall-clock nanoseconds since the epoch at host start.
std::int64_t wall_at_start_ns();
inline constexpr std::int64_t ns_per_jiffy = 1000000000 / HZ;

// Makes `t` runnable when its state matches `mode`; 1 when it was woken. Never sleeps.
int try_to_wake_up(task_struct* t, long mode);
// Called after the clock's speed or reading changed: every task in a timed sleep whose deadline
// has passed is made runnable, the others recompute how long to wait. Takes the task registry's
// lock and each task's sleep lock in turn.
void clock_changed();

// Called once by each allocator entry point, with the mode, the bytes asked for (0: a small
// record) and the caller's site: true when this attempt must fail (host/testing.h arms it).
// Counts the attempt; lock-free while nothing is armed. A block rule sleeps here, so it is
// called where the allocation itself may sleep.
bool fault_should_fail(fault_kind kind, gfp_t gfp, std::size_t bytes, const alloc_site& site);

// Whether every log line is echoed to standard error as it is logged (klog_set_echo).
bool klog_echoing();
// Writes the calling thread's call trace to standard error.
void print_call_trace();

// The stack below the outermost bio submission (host/stack.cc). enter answers true when the
// calling task was not submitting yet (its frame is then the base, and the caller calls leave
// when that submission returns); a probe notes how deep below the base its caller is.
bool stack_submit_enter();
void stack_submit_leave();
void stack_probe(const char* where);

// Atomic sections that are not spin locks (kmap_atomic): might_sleep() fails inside them.
void preempt_disable();
void preempt_enable();

}  // namespace host::core
