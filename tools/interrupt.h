// Interrupts of the vsm program (SIGINT, SIGTERM). The first one only sets a flag: the run stops
// at its next safe point, cleans up and exits 128 + the signal. A second one ends the process at
// once. The signals are taken by a thread of their own, so that no other thread's system call is
// ever cut short by them. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

namespace vsmtool {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later) and
// starts the thread that takes them. Call once, from main's thread, before any other thread
// starts (main does, for every command but `vsm serve`, whose --daemon start calls it).
void interrupt_setup();

// A process the second signal stops (SIGTERM) as it exits at once: the server a --daemon start
// waits for, which would otherwise come up and serve on with nobody told. 0: none.
void interrupt_set_child(pid_t pid);

// Set by the first signal; the agent's copies and checks stop when they see it.
const std::atomic<bool>& interrupt_flag();
bool interrupted();
// The first signal taken, 0 when none; and the exit status it calls for (128 + signal).
int interrupt_signal();
int interrupt_status();
// "SIGINT" / "SIGTERM".
std::string signal_name(int sig);

// What a forced exit (the second signal) says may be left behind, and a scratch folder of the
// program's own that it removes on its way out. Empty: nothing to say or remove.
void interrupt_set_leftovers(std::string text);
void interrupt_set_scratch(std::string folder);

}  // namespace vsmtool
