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

// How a long read or copy reports and stops: the progress callback gets the bytes done of the
// total; when `cancel` is given and set, the work stops before its next request.
struct read_watch {
    progress_fn progress;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && *cancel; }
};

struct copy_stats {
    u64 bytes = 0;       // bytes read from the device into the image
    u64 written = 0;     // of those, bytes written (a fresh image leaves holes for the rest)
    u64 requests = 0;    // preads issued
    double seconds = 0;  // wall-clock time of the copy
    int err = 0;         // errno of the first failure
    std::string error;   // what failed
};

// Size of a block-device node in bytes; -1 with errno set on failure.
long long device_bytes(host::process* proc, const std::string& node);

// The granule of sparse images: a block of this many bytes (aligned in the image) that reads
// all zeros is left a hole.
inline constexpr std::size_t kSparseBlock = 4096;

// True when all n bytes are zero.
bool all_zero(const unsigned char* p, std::size_t n);

// Copies the sector extents of the device node to the same offsets of the image file.
// A `fresh` image is created (or truncated) first, its all-zero blocks are never written, and
// it is sized to the device at the end, so that whatever the extents skip or the device holds
// as zeros is a hole. Otherwise the extents are written, zeros and all, over an existing image
// (the file is created when missing). Answers false at the first failed read or write (an agent
// reading a failed snapshot gets EIO).
bool copy_extents(host::process* proc, const std::string& node, const std::vector<extent>& extents,
                  const std::string& image, bool fresh, const copy_options& opt,
                  copy_stats& st);

// The whole device into a fresh, sparse image file.
bool read_device(host::process* proc, const std::string& node, const std::string& image,
                 const copy_options& opt, copy_stats& st);

}  // namespace agent
