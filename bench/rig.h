// The system the benchmarks measure, built by rig: a ramdisk or an image-file disk with one MBR
// partition and a test filesystem mounted on it, the module loaded, the agent process
// "jzr_agent" with the control device open, a writer process, and snapshot sessions with their
// I/O threads. Concurrency: one testbed at a time, driven from the benchmark thread; writer
// threads (run_writers) are tasks of the writer process and only write to the partition.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backupdriver/session.h"
#include "host/blkdev.h"
#include "rig/machine.h"

namespace vsm::bench {

// The benchmarks call the host kernel and its test controls by their plain names.
using namespace host;

using ::rig::disk_kind;

inline constexpr u64 kChunk = 65536;
inline constexpr u64 kPage = 4096;
inline constexpr sector_t kPartStart = 2048;
inline constexpr u64 kPartBytes = 128ull << 20;
inline constexpr sector_t kPartSectors = kPartBytes / 512;
inline constexpr u64 kPartChunks = kPartBytes / kChunk;
inline constexpr sector_t kDiskSectors = kPartStart + kPartSectors + 2048;
inline constexpr int kIoThreads = 2;

struct testbed {
    disk_kind kind;
    std::unique_ptr<::rig::machine> m;
    process* agent = nullptr;
    process* writer = nullptr;
    std::string part_node;
    // A session with change tracking was started: the partition stays hooked and every write
    // to it is recorded until the module unloads, so this testbed no longer gives baselines.
    bool tracked = false;
};

struct session {
    int id = 0;
    cow_session* cs = nullptr;  // valid until session_stop
    std::string node;           // "/dev/vsm<id>"
};

const char* disk_kind_name(disk_kind kind);
// A testbed of that kind (ramdisk or image) on which no change tracking was ever started, set
// up on first use or when the one in use was tracked; one of the other kind is taken down
// first. Null (with a line on stderr) when a step fails. The calling thread is left in the agent.
testbed* testbed_get(disk_kind kind);
// The same, always booted afresh (the module loaded anew, so nothing of a session is left).
testbed* testbed_fresh(disk_kind kind);
void testbed_put_all();

// Starts a session on the partition, with change tracking only when asked, and lends it
// kIoThreads I/O threads; false on failure.
bool session_start(testbed* r, session* s, bool tracking = false);
void session_stop(testbed* r, session* s);  // also removes its COW files
// True when chunks [first, first + n) are preserved and written to the COW files, so that no
// copy of them is in flight any more.
bool session_settled(session* s, u64 first, u64 n);
// Preserves chunks [0, n) as the writer, and waits until no copy of them is in flight.
bool preserve_chunks(testbed* r, session* s, u64 n);

// Fetches every queued change record as the agent does (an unblock, then fetches of up to
// `batch` records until none is left); the number fetched, or -1 when a fetch failed.
long records_drain(testbed* r, int batch = 65536);

// A device node open in a process, with a user buffer of `len` bytes for its transfers.
struct dev_io {
    process* p = nullptr;
    int fd = -1;
    uaddr_t buf = 0;
    std::size_t len = 0;
};
// Enters p (the calling thread stays a task of p until io_close) and opens the node.
bool io_open(dev_io* io, process* p, const std::string& node, int flags, std::size_t len);
void io_close(dev_io* io, testbed* r);  // and enters the agent again
bool io_write(dev_io* io, u64 off);
bool io_read(dev_io* io, u64 off);
std::vector<unsigned char> io_data(const dev_io* io);  // the buffer's contents

// n threads of the writer process write 4 KiB to the partition for `seconds`, writer k over
// chunks [k * slice, (k + 1) * slice), a different page of each chunk in every round. Answers
// the writes completed per second of the run, or a negative number when a write failed.
double run_writers(testbed* r, int n, u64 slice, double seconds);

}  // namespace vsm::bench
