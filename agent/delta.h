// Delta backups: an incremental round kept as a sparse file as long as the device that holds
// only the changed extents at their offsets, beside a JSON map of them (<delta>.json) that names
// the image it applies to. Restoring follows the chain of bases back to a full image, copies it
// and writes each delta's extents in over it. Works on host files directly (see imagefile.h).
// Thread-safe; calls block.
#pragma once

#include <string>
#include <vector>

#include "agent/imagefile.h"

namespace agent {

struct delta_map {
    std::string device;              // the device's name, e.g. "sda1"
    u64 device_bytes = 0;            // the size of the device, and of every image of its chain
    int round = 0;                   // the round that made it
    std::string base;                // file name of the image it applies to, in its own folder
    std::vector<byte_extent> extents;  // the changed bytes, ascending and disjoint
};

// The path of a delta for the round image path `image` ("x.img" -> "x.delta"), and of its map.
std::string delta_path_for(const std::string& image);
std::string delta_map_path(const std::string& delta);

// True when `text` is valid UTF-8, the only text a JSON map (or report) holds: a file name of
// other bytes cannot be named in one.
bool utf8_text(const std::string& text);

// Writes the map beside `delta`; false with *error (also when its base's name is no UTF-8).
bool write_delta_map(const std::string& delta, const delta_map& map, std::string* error);
// Reads and checks the map of `delta` (extents ascending, disjoint, within the device); false
// with *error, which is empty when the map does not exist at all.
bool read_delta_map(const std::string& delta, delta_map* map, std::string* error);
// True when `image` has a map beside it.
bool is_delta(const std::string& image);

// The images that make up `image`, the full one first and `image` last (just `image` when it is
// full). The base of `image` itself is `base` when given, else the one its map names; every
// further base is found from the maps. Refuses a chain whose sizes disagree, that loops, or
// whose files are missing. False with *error.
bool delta_chain(const std::string& image, const std::string& base,
                 std::vector<std::string>* chain, std::string* error);

struct restore_stats {
    std::vector<std::string> chain;  // as delta_chain found it
    bool reflinked = false;          // the full image was reflinked, not copied
    u64 device_bytes = 0;
    u64 written = 0;                 // bytes written into the output
    u64 extent_bytes = 0;            // bytes of all deltas' extents
    bool interrupted = false;        // the watch's cancel flag stopped it
};

// Writes the full image that `image` stands for as `out`: a clone of the chain's full image with
// each delta's extents written in, in order. It is written into a file of its own beside `out`
// (named as restore_partial_pattern says) that replaces `out` once it is whole, so that an
// existing `out` (through a symbolic link, the file it names) stays as it was until then and
// keeps its mode; one with other names (hard links) is written into once the image is whole. `out`
// must not exist or be a regular file, and must not be one of the chain's files or maps. The
// watch's progress gets the bytes written of the bytes to write (the full image's data, unless
// reflinked, and every delta's extents); its cancel flag stops the restore before its next piece
// (st->interrupted). False with *error; a failed or stopped restore removes what it wrote.
bool restore_image(const std::string& image, const std::string& base, const std::string& out,
                   restore_stats* st, std::string* error, const read_watch& watch = {});

// The names of the files restore_image writes into beside `out` ("OUT.partial-*"; through a
// symbolic link, beside the file it names), which only a run stopped at once (a second signal)
// leaves behind.
std::string restore_partial_pattern(const std::string& out);

}  // namespace agent
