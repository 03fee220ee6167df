// Sorted, coalesced sector extents.

#include "agent/extents.h"

#include <limits>

namespace agent {

void extent_set::add(u64 start, u64 count) {
    if (count == 0) return;
    u64 end = start + count;
    if (end < start) end = std::numeric_limits<u64>::max();
    // The last extent starting at or before start: when it reaches start, it grows in place.
    auto it = ends_.upper_bound(start);
    if (it != ends_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= end) return;  // already covered: the common case of rewrites
        if (prev->second >= start) {
            while (it != ends_.end() && it->first <= end) {
                if (it->second > end) end = it->second;
                it = ends_.erase(it);
            }
            prev->second = end;
            return;
        }
    }
    // A new extent from start, taking in those that begin within it.
    while (it != ends_.end() && it->first <= end) {
        if (it->second > end) end = it->second;
        it = ends_.erase(it);
    }
    ends_.emplace_hint(it, start, end);
}

void extent_set::add(const extent_set& other) {
    for (const auto& [s, e] : other.ends_) add(s, e - s);
}

u64 extent_set::sectors() const {
    u64 n = 0;
    for (const auto& [s, e] : ends_) n += e - s;
    return n;
}

std::vector<extent> extent_set::items() const {
    std::vector<extent> out;
    out.reserve(ends_.size());
    for (const auto& [s, e] : ends_) out.push_back({s, e - s});
    return out;
}

extent_set extent_set::aligned(u64 align, u64 limit) const {
    extent_set out;
    if (align == 0) align = 1;
    for (const auto& [s, e] : ends_) {
        if (s >= limit) break;
        u64 a = s / align * align;
        u64 b = e > limit ? limit : e;
        u64 rem = b % align;
        if (rem && b - rem + align <= limit) b += align - rem;
        else if (rem) b = limit;
        out.add(a, b - a);
    }
    return out;
}

}  // namespace agent
