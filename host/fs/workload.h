// A writer workload over a mounted extfs: a host process of its own ("writer") doing a seeded
// random mix of create, append, overwrite, truncate, delete and read-back on up to N files of the
// root directory, with content derived from (file id, generation, offset) and a model of what
// every live file must hold. The controls may be called from any thread; the model belongs to the
// writer while it runs, so the check runs only while it is stopped. While the filesystem is
// frozen the writer's operations simply wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/fs.h"

namespace host {

struct process;

struct workload_config {
    unsigned files = 16;                     // live files at most
    std::uint64_t max_file_bytes = 256 << 10;
    std::uint32_t max_io_bytes = 32 << 10;   // bytes of one write or read at most
    std::uint64_t seed = 1;
    unsigned pause_ms = 0;                   // host-clock pause after each operation
    std::uint64_t max_ops = 0;               // the writer ends by itself after this many (0: never)
    const char* prefix = "wl";               // file names: prefix + decimal file id
};

struct workload_counts {
    std::uint64_t creates, appends, overwrites, truncates, deletes, reads;
    std::uint64_t bytes_written;
    std::uint64_t ops;  // the sum of the operations above
};

struct workload;

// A workload on the mounted sb with its process; null when memory is short. The writer does not
// run until workload_start.
workload* workload_create(super_block* sb, const workload_config& cfg);
// Stops the writer if it runs and frees everything (the files stay).
void workload_destroy(workload* w);
// Starts (or, after a stop, resumes) the writer. 0, or -EBUSY when it runs already.
int workload_start(workload* w);
// Asks the writer to stop after its current operation (which waits for a thaw first when the
// filesystem is frozen) and waits for it. Answers the first error the writer met, 0 when none;
// a writer stops by itself at its first error.
int workload_stop(workload* w);
// Waits until the writer has done at least n operations in all, or has ended; false when
// timeout_ms of real time passed first.
bool workload_wait_ops(workload* w, std::uint64_t n, unsigned timeout_ms);
workload_counts workload_get_counts(workload* w);
process* workload_process(workload* w);
// Checks the files of a mounted filesystem (the workload's own, or the same one mounted again)
// against the model: the same set of names with the prefix, the same sizes and contents.
// 0, -EBUSY while the writer runs, -EIO at the first difference (with a log line), or the error
// of a file call.
int workload_check(workload* w, super_block* sb);

}  // namespace host
