// The scripted workload of the fault sweep and its oracle: a machine with one partition and two
// ordinary writers on it; a session with change tracking started, its snapshot read by the agent
// while the writers go on and again once they paused, stopped; a second session started, the
// change records since the first start fetched, its snapshot read, stopped; the module unloaded.
// One fault (a case) is armed for the whole run; the report says what the oracle found.
// Concurrency: one thread runs a workload; it starts the writers, readers and I/O threads.
#pragma once

#include <string>
#include <vector>

#include "host/testing.h"

namespace vsm::sweep {

// One injection point of the sweep.
struct sweep_case {
    enum class type { none, alloc, disk, file, completion };
    type what = type::none;
    // alloc: a rule armed before the machine boots.
    host::fault_rule rule;
    // disk: bios of direction disk_rw overlapping the writers' blocks fail (disk_count of them,
    // < 0 all) from the first session's start on; disk_chunk: only those of one chunk.
    int disk_rw = 0;
    long disk_count = 1;
    bool disk_chunk = false;
    // file: a fault on every I/O thread's COW file (file_truncate: the files cut to 0 bytes while
    // the first session runs, before its second snapshot read).
    host::file_fault file;
    bool file_truncate = false;
    // completion: how the disk completes its bios, from the boot on.
    host::disk_completion completion;

    std::string label;  // the table's site column
    std::string kind;   // the table's kind column

    std::string encode() const;
    static bool decode(const std::string& text, sweep_case* out);
};

// What a run found. `failures` are breaches of the oracle; the rest describes the run.
struct sweep_report {
    std::vector<std::string> failures;  // "wrong data: ...", "leak: ...", ...
    std::vector<std::string> session_errors;  // error texts of the sessions that failed
    std::vector<std::string> refusals;        // commands refused ("start 1: errno 12")
    std::vector<std::string> notes;           // reads that failed and the like
    long injected = 0;                        // faults the case's rule or range injected
    std::vector<host::fault_site> sites;      // module sites reached (recorded runs only)
};

// Runs the workload with `c` armed. `record` switches the record of sites on; `step` is called
// with the name of each step as it begins (a hang names the last one). Must run in a process of
// its own: it boots the one machine of the host and checks the host's leak counters.
sweep_report run_workload(const sweep_case& c, bool record, void (*step)(const char* name));

// The outcome column: "absorbed" (with the first note, if any), "session failed \"TEXT\"",
// "refused cleanly (...)", "not reached", or the first failure.
std::string outcome_of(const sweep_report& r);

// The module's sites are those of its sources.
inline constexpr const char MODULE_SITES[] = "backupdriver/";

}  // namespace vsm::sweep
