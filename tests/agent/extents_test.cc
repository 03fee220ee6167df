// Extent sets: merging in any order, and the widening to whole pages that the incremental read
// uses, cut at the end of the device.

#include "agent/extents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace agent {
namespace {

using list = std::vector<extent>;

// One table row: `added` lists the extents in the order they go in, `want` the set's items sorted
// by start, and `what` labels a failure.
struct merge_case {
    const char* what;
    list added;
    list want;
};

TEST(ExtentSet, MergesOverlappingAndTouchingExtents) {
    // Extents are {start, count}, so {4, 6} ends at 10 and touches both {0, 4} and {10, 4},
    // leaving {0, 14}. In the last row the start is 2^64 - 5, and the count of 100 is cut to 4 so
    // that start + count still fits in a u64, at 2^64 - 1.
    const merge_case cases[] = {
        {"disjoint, given backwards", {{100, 8}, {10, 2}}, {{10, 2}, {100, 8}}},
        {"touching on the right", {{0, 8}, {8, 8}}, {{0, 16}}},
        {"touching on the left", {{8, 8}, {0, 8}}, {{0, 16}}},
        {"overlapping", {{0, 10}, {5, 10}}, {{0, 15}}},
        {"contained", {{0, 100}, {10, 5}}, {{0, 100}}},
        {"containing several", {{10, 2}, {20, 2}, {30, 2}, {5, 40}}, {{5, 40}}},
        {"bridging two", {{0, 4}, {10, 4}, {4, 6}}, {{0, 14}}},
        {"one sector apart", {{0, 4}, {5, 4}}, {{0, 4}, {5, 4}}},
        {"empty ones ignored", {{7, 0}, {3, 1}}, {{3, 1}}},
        {"ending past 2^64", {{~0ull - 4, 100}, {~0ull - 10, 2}}, {{~0ull - 10, 2}, {~0ull - 4, 4}}},
    };
    for (const merge_case& c : cases) {
        extent_set s;
        for (const extent& e : c.added) s.add(e.start, e.count);
        EXPECT_EQ(s.items(), c.want) << c.what;
    }
}

// Whatever the order, the set covers exactly the sectors added.
TEST(ExtentSet, CoversExactlyTheSectorsAddedInAnyOrder) {
    // The fixed seed gives the same extents on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<bool> want(2000, false);
        extent_set s;
        for (int i = 0; i < 40; ++i) {
            // The largest end is 1899 + 59 = 1958, inside the 2000-entry map; a count of 0 can
            // come up too and must add nothing.
            u64 start = rng() % 1900, count = rng() % 60;
            s.add(start, count);
            for (u64 k = start; k < start + count; ++k) want[k] = true;
        }
        std::vector<bool> got(2000, false);
        u64 prev_end = 0;
        // Without this flag a set starting at sector 0 would fail the strict comparison with the
        // initial `prev_end` of 0.
        bool first = true;
        for (const extent& e : s.items()) {
            ASSERT_GT(e.count, 0u);
            if (!first) {
                ASSERT_GT(e.start, prev_end) << "extents must be sorted and not touch";
            }
            first = false;
            prev_end = e.start + e.count;
            for (u64 k = e.start; k < prev_end; ++k) got[k] = true;
        }
        ASSERT_EQ(got, want) << "round " << round;
        // Overlapping adds must count a sector once, as the map does.
        ASSERT_EQ(s.sectors(), u64(std::count(want.begin(), want.end(), true)));
    }
}

TEST(ExtentSet, AlignedWidensToPagesAndStopsAtTheLimit) {
    struct aligned_case {
        const char* what;
        list added;
        u64 limit;
        list want;
    };
    // With 8-sector pages, {97, 1} widens to 96..104 and the limit of 99 cuts it to {96, 3}; {90,
    // 50} widens to 88..144 and is cut to {88, 12}.
    const aligned_case cases[] = {
        {"inside one page", {{3, 1}}, 100, {{0, 8}}},
        {"across a page boundary", {{6, 4}}, 100, {{0, 16}}},
        {"neighbours merge once widened", {{1, 1}, {9, 1}}, 100, {{0, 16}}},
        {"the last page is partial", {{97, 1}}, 99, {{96, 3}}},
        {"cut at the limit", {{90, 50}}, 100, {{88, 12}}},
        {"wholly past the limit", {{100, 8}, {200, 1}}, 100, {}},
        {"already aligned", {{8, 8}, {32, 16}}, 100, {{8, 8}, {32, 16}}},
    };
    for (const aligned_case& c : cases) {
        extent_set s;
        for (const extent& e : c.added) s.add(e.start, e.count);
        EXPECT_EQ(s.aligned(8, c.limit).items(), c.want) << c.what;
    }
}

}  // namespace
}  // namespace agent
