// Finished backup images on the machine's own filesystem: copies that share or skip what they
// can (a reflink where the filesystem shares extents, else a sparse copy of the data regions),
// and sparse patching of one image with the data of another. Like e2fs.h these work on host
// files directly, outside the emulated host: they need the real filesystem's extent sharing and
// hole queries, which the emulated kernel does not offer. Thread-safe; calls block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/reader.h"

namespace agent {

using u64 = std::uint64_t;

struct clone_stats {
    bool reflinked = false;  // the copy shares the source's extents (nothing was copied)
    u64 data_bytes = 0;      // bytes in the source's data regions (holes excluded)
    u64 written = 0;         // bytes written to the copy
    double seconds = 0;
    bool interrupted = false;  // the watch's cancel flag stopped it
    std::string error;
};

// Makes `to` (created, or truncated) a copy of `from`, which must hold exactly `bytes` bytes:
// a reflink (FICLONE) where the filesystem can share extents, else a copy of only the data
// regions (SEEK_DATA/SEEK_HOLE) whose 4 KiB blocks are not all zeros, the rest left as holes.
// The watch's progress gets (bytes done, bytes to do) of the data regions; its cancel flag stops
// the copy before its next piece (st.interrupted). False with st.error on failure; what was
// written of `to` is left for the caller to remove.
bool clone_image(const std::string& from, const std::string& to, u64 bytes, clone_stats& st,
                 const read_watch& watch = {});

struct byte_extent {
    u64 offset;
    u64 length;
    bool operator==(const byte_extent&) const = default;
};

// Copies the byte extents of `from` to the same offsets of the existing file `to`: blocks that
// are all zeros become holes (punched where the filesystem can, else written as zeros). Adds
// the bytes written to *written. The watch's progress gets (bytes done, bytes of the extents);
// its cancel flag stops the patch before its next piece (*error "interrupted"). False with
// *error on failure.
bool patch_image(const std::string& from, const std::string& to,
                 const std::vector<byte_extent>& extents, u64* written, std::string* error,
                 const read_watch& watch = {});

// Bytes the file occupies on its filesystem (st_blocks), or -1.
long long allocated_bytes(const std::string& path);

// Whether the file exists and another open of it holds an exclusive flock, as a vsm run holds
// the image it works on (a backup's source, a served disk): such a file is never overwritten.
bool held_by_another_run(const std::string& path);

}  // namespace agent
