// Sets of sector extents: the changed regions of a device, kept sorted and coalesced, so that
// an incremental backup reads each changed sector once. Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace agent {

using u64 = std::uint64_t;

struct extent {
    u64 start;  // first sector
    u64 count;  // sectors
    bool operator==(const extent&) const = default;
};

class extent_set {
public:
    // Adds [start, start+count); overlapping and touching extents merge. A range whose end
    // would pass 2^64 ends there.
    void add(u64 start, u64 count);
    void add(const extent_set& other);
    void clear() { ends_.clear(); }
    bool empty() const { return ends_.empty(); }
    std::size_t size() const { return ends_.size(); }
    u64 sectors() const;
    std::vector<extent> items() const;
    // The extents widened to multiples of `align` sectors, cut at `limit` sectors (what lies
    // wholly past it is dropped) and merged again.
    extent_set aligned(u64 align, u64 limit) const;

private:
    std::map<u64, u64> ends_;  // start -> end (exclusive), disjoint and not touching
};

}  // namespace agent
