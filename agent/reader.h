// The snapshot reader: copies a device node ("/dev/vsmN") into an image file by reader threads of
// the agent's process, each with a large pread in flight (many page-sized bios). Calls block their
// caller (a task of `proc`); the progress callback runs on reader threads, one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/extents.h"

namespace host {
struct process;
}

namespace agent {

using progress_fn = std::function<void(u64 done, u64 total)>;

struct copy_options {
    int readers = 4;                 // threads, each with one request in flight
    std::size_t request = 1 << 20;   // bytes of one pread
    progress_fn progress;            // bytes done of the bytes to copy
    // When given and set, the copy stops before its next request and fails with ECANCELED.
    const std::atomic<bool>* cancel = nullptr;
};

struct copy_stats {
    u64 bytes = 0;       // bytes read from the device and written to the image
    u64 requests = 0;    // preads issued
    double seconds = 0;  // wall-clock time of the copy
    int err = 0;         // errno of the first failure
    std::string error;   // what failed
};

// Size of a block-device node in bytes; -1 with errno set on failure.
long long device_bytes(host::process* proc, const std::string& node);

// Copies the sector extents of the device node to the same offsets of the image file, which is
// created when missing and truncated first when `truncate` is set. Answers false at the first
// failed read or write (an agent reading a failed snapshot gets EIO).
bool copy_extents(host::process* proc, const std::string& node, const std::vector<extent>& extents,
                  const std::string& image, bool truncate, const copy_options& opt,
                  copy_stats& st);

// The whole device into a fresh image file.
bool read_device(host::process* proc, const std::string& node, const std::string& image,
                 const copy_options& opt, copy_stats& st);

// Copies a regular file (a previous backup image) into a fresh file, `request` bytes at a time;
// answers false unless exactly `bytes` were copied.
bool copy_file(host::process* proc, const std::string& from, const std::string& to, u64 bytes,
               std::size_t request, copy_stats& st);

}  // namespace agent
