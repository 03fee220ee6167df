// Verification of backups: the device captured while its filesystem is frozen around the start
// (the driver's own freeze nests inside, so the snapshot instant falls within it), and backup
// images compared with it. Each call blocks its caller, which must be a task of `proc`.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "agent/backup.h"
#include "host/types.h"

namespace agent {

inline constexpr u64 kDigestChunk = 65536;

struct digest {
    u64 a = 0, b = 0;
    bool operator==(const digest&) const = default;
};
digest digest_of(const void* data, std::size_t len);

struct device_state {
    u64 bytes = 0;
    std::vector<digest> chunks;       // one per 64 KiB (the last one may be shorter)
    std::vector<unsigned char> copy;  // the bytes themselves, when kept
    bool has_copy = false;
    double frozen_ms = 0;             // how long the capture held the filesystem frozen
};

// Reads the whole device node into `st` (digests, and the bytes when keep_copy is set).
bool capture_device(host::process* proc, const std::string& node, bool keep_copy,
                    device_state& st, std::string* error, const read_watch& watch = {});

// A start wrapper that freezes the filesystem on `dev`, captures the device node into *out,
// issues the start and thaws. Freezing stands for the filesystem-freeze request a real agent
// makes; this host has no syscall for it, so the kernel's freeze is called directly. A failed
// capture answers false without starting (the reason in *error).
start_wrapper capture_around_start(host::process* proc, host::dev_t dev, std::string node,
                                   bool keep_copy, device_state* out, std::string* error,
                                   read_watch watch = {});

struct compare_result {
    bool equal = false;
    u64 first_difference = 0;  // byte offset (or the chunk's start, for digests)
    std::string text;          // "equal", or what differs
    bool interrupted = false;  // the watch's cancel flag stopped the comparison
};
// Compares an image file with a captured state: byte for byte when the state holds a copy,
// else chunk by chunk by digest.
compare_result compare_image(host::process* proc, const std::string& image, const device_state& st,
                             const read_watch& watch = {});

}  // namespace agent
