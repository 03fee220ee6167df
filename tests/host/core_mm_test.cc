// Kernel memory: allocators, object caches, pages, zone counters and allocation fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/mm.h"
#include "host/printk.h"
#include "host/sync.h"
#include "host/testing.h"

namespace host {
namespace {

// Exercises the allocators by counting: a test notes a counter, allocates and frees, then compares
// the difference, so what ran earlier in the process does not matter. One table of allocation
// attempts is run against one table of fault settings, which covers every kind with every failure
// pattern. Other tests look at alignment, zeroing, constructors, leak reports and what reused
// memory looks like. Injected faults and the abort setting for sleeping in atomic context are
// global, so the fixture puts them back after each test, even one that stopped halfway.
class CoreMm : public ::testing::Test {
protected:
    void TearDown() override {
        fault_reset_all();
        might_sleep_set_abort(true);
    }
};

// One allocation of each kind, answering whether it succeeded; it frees what it got.
struct alloc_kind {
    const char* name;
    // The counter the attempt falls under. kmalloc and kzalloc share one, so an armed fault counts
    // both.
    fault_kind kind;
    // A plain function pointer, which works because the lambdas in the table capture nothing.
    bool (*attempt)();
};

// Created on the first call and kept for the rest of the process. The test makes that call before
// it arms any fault.
kmem_cache* shared_cache() {
    static kmem_cache* c = kmem_cache_create("core_mm_test", 100, 0, 0, nullptr);
    return c;
}

const alloc_kind kinds[] = {
    {"kmalloc", fault_kind::kmalloc,
     [] {
         // The result is freed without a check, since freeing null does nothing. The page row does
         // check first.
         void* p = kmalloc(64, GFP_KERNEL);
         kfree(p);
         return p != nullptr;
     }},
    {"kzalloc", fault_kind::kmalloc,
     [] {
         void* p = kzalloc(64, GFP_NOIO);
         kfree(p);
         return p != nullptr;
     }},
    {"vmalloc", fault_kind::vmalloc,
     [] {
         void* p = vmalloc(1 << 20);
         vfree(p);
         return p != nullptr;
     }},
    {"cache_alloc", fault_kind::cache_alloc,
     [] {
         void* p = kmem_cache_alloc(shared_cache(), GFP_NOFS);
         kmem_cache_free(shared_cache(), p);
         return p != nullptr;
     }},
    {"cache_create", fault_kind::cache_create,
     [] {
         // An injected failure gives null here, which is passed on to kmem_cache_destroy as it is.
         kmem_cache* c = kmem_cache_create("probe", 32, 0, 0, nullptr);
         kmem_cache_destroy(c);
         return c != nullptr;
     }},
    {"page", fault_kind::page,
     [] {
         page* p = alloc_pages(GFP_KERNEL, 1);
         if (p) __free_pages(p, 1);
         return p != nullptr;
     }},
};

// The pattern of successes of eight attempts after fault_fail_nth(kind, n, times).
struct fault_case {
    // Counted from 1, starting when the fault is armed.
    long n;
    // How many attempts fail in a row from the nth on: 0 means none and -1 means all that follow.
    // With n = 2 and times = 3, attempts 2, 3 and 4 fail.
    long times;
    const char* expected;  // '+' succeeded, '-' failed
};
const fault_case fault_cases[] = {
    {1, 1, "-+++++++"},  {3, 1, "++-+++++"}, {2, 3, "+---++++"},
    {6, -1, "+++++---"}, {4, 0, "++++++++"},
};

TEST_F(CoreMm, TheNthAllocationOfEachKindFails) {
    ASSERT_NE(shared_cache(), nullptr);
    for (const alloc_kind& k : kinds) {
        for (const fault_case& c : fault_cases) {
            // The counts run on from case to case, so each case compares differences.
            long injected = fault_injected(k.kind);
            long attempts = fault_attempts(k.kind);
            fault_fail_nth(k.kind, c.n, c.times);
            std::string got;
            for (int i = 0; i < 8; ++i) got += k.attempt() ? '+' : '-';
            // Disarms the fault but leaves the totals, which are read just below.
            fault_reset(k.kind);
            long failures = std::count(got.begin(), got.end(), '-');
            EXPECT_EQ(got, c.expected) << k.name << " n=" << c.n << " times=" << c.times;
            EXPECT_EQ(fault_injected(k.kind) - injected, failures) << k.name;
            EXPECT_EQ(fault_attempts(k.kind) - attempts, 8) << k.name;
        }
    }
}

TEST_F(CoreMm, FaultCountsHoldAcrossThreads) {
    // Eight threads make 8000 attempts and the first 500 of them must fail, whichever thread makes
    // them. A count that was not atomic would give more or fewer.
    fault_fail_nth(fault_kind::kmalloc, 1, 500);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j) {
                void* p = kmalloc(8, GFP_ATOMIC);
                if (!p) failed++;
                kfree(p);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 500);
}

TEST_F(CoreMm, AllocatorsZeroAndSleepOnlyWhenTheModeAllows) {
    auto* z = static_cast<unsigned char*>(kzalloc(4096, GFP_KERNEL));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0);
    kfree(z);
    kfree(nullptr);
    vfree(nullptr);
#ifndef NDEBUG
    // With aborting off, a sleep in the wrong place is counted and the test goes on.
    might_sleep_set_abort(false);
    DEFINE_SPINLOCK(lock);
    long before = might_sleep_violations();
    // Holding the spinlock makes this an atomic context: GFP_ATOMIC requests are allowed, and
    // those that may sleep are violations.
    spin_lock(&lock);
    kfree(kmalloc(8, GFP_ATOMIC));
    page* p = alloc_page(GFP_ATOMIC);
    __free_page(p);
    EXPECT_EQ(might_sleep_violations(), before);
    // kmalloc with GFP_KERNEL and vmalloc may both sleep, which gives one violation each and the 2
    // expected below.
    kfree(kmalloc(8, GFP_KERNEL));
    vfree(vmalloc(8));
    spin_unlock(&lock);
    EXPECT_EQ(might_sleep_violations(), before + 2);
#endif
}

int ctor_calls;
// Marks just the first 8 bytes, so a test can tell the constructor's work from zeroing or old
// contents in the rest.
void count_ctor(void* obj) {
    ++ctor_calls;
    std::memset(obj, 0xab, 8);
}

TEST_F(CoreMm, CachesAlignCountAndReportLeaks) {
    // The objects are 40 bytes but start on 64-byte boundaries. The padding does not show in
    // kmem_cache_size.
    kmem_cache* c = kmem_cache_create("vsm_chunk", 40, 0, SLAB_HWCACHE_ALIGN, count_ctor);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(kmem_cache_name(c), "vsm_chunk");
    EXPECT_EQ(kmem_cache_size(c), 40u);
    std::vector<void*> objs;
    for (int i = 0; i < 10; ++i) {
        void* o = kmem_cache_alloc(c, GFP_KERNEL);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(o) % 64, 0u);
        EXPECT_EQ(static_cast<unsigned char*>(o)[0], 0xab);
        // Fills all 40 bytes, so objects that overlapped would spoil the constructor's mark in a
        // later one.
        std::memset(o, 1, 40);
        objs.push_back(o);
    }
    EXPECT_EQ(ctor_calls, 10);
    EXPECT_EQ(kmem_cache_live_objects(c), 10);
    for (int i = 0; i < 7; ++i) kmem_cache_free(c, objs[i]);
    EXPECT_EQ(kmem_cache_live_objects(c), 3);

    std::uint64_t seq = klog_last_seq();
    kmem_cache_destroy(c);  // three objects leaked: reported, and the cache stays usable
    EXPECT_TRUE(klog_contains("kmem_cache_destroy vsm_chunk", seq));
    EXPECT_TRUE(klog_contains("(3)", seq));
    // The failed destroy left the cache and its objects in place, so the last three can still be
    // given back and the second destroy succeeds.
    for (int i = 7; i < 10; ++i) kmem_cache_free(c, objs[i]);
    seq = klog_last_seq();
    kmem_cache_destroy(c);
    EXPECT_EQ(klog_last_seq(), seq) << "an empty cache goes silently";

    // The alignment asked for is larger than the object, so it cannot come from the size alone.
    kmem_cache* odd = kmem_cache_create("aligned", 24, 256, 0, nullptr);
    void* o = kmem_cache_alloc(odd, GFP_ATOMIC);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(o) % 256, 0u);
    kmem_cache_free(odd, o);
    kmem_cache_destroy(odd);
}

// A burst of frees is kept for reuse only up to a bound: 32 MiB of objects freed at once do not
// stay with the cache.
TEST_F(CoreMm, CachesGiveBackWhatABurstFreedBeyondTheirBound) {
    kmem_cache* c = kmem_cache_create("burst", 4096, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    constexpr long kBurst = 8192;
    std::vector<void*> objs;
    for (int round = 0; round < 2; ++round) {
        for (long i = 0; i < kBurst; ++i) objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
        EXPECT_EQ(std::count(objs.begin(), objs.end(), nullptr), 0);
        for (void* o : objs) kmem_cache_free(c, o);
        objs.clear();
        EXPECT_EQ(kmem_cache_live_objects(c), 0);
        EXPECT_LT(kmem_cache_kept_objects(c), kBurst * 3 / 4);
    }
    kmem_cache_destroy(c);
}

TEST_F(CoreMm, PagesCarryMemoryAPrivateWordAndZoneCounters) {
    long base = nr_pages_allocated();
    // Order 2 is four pages; with the single page below that makes the 5 counted.
    page* big = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
    page* one = alloc_page(GFP_HIGHUSER);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(nr_pages_allocated(), base + 5);
    auto* mem = static_cast<unsigned char*>(page_address(big));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % PAGE_SIZE, 0u);
    for (unsigned long i = 0; i < 4 * PAGE_SIZE; ++i) ASSERT_EQ(mem[i], 0);
    std::memset(mem, 7, 4 * PAGE_SIZE);
    set_page_private(one, 0xdeadbeef);
    EXPECT_EQ(page_private(one), 0xdeadbeefu);

    // The atomic mapping makes the context atomic until it is unmapped, so nothing in between may
    // sleep. kmap below has no such effect.
    void* mapped = kmap_atomic(one, KM_USER0);
    EXPECT_EQ(mapped, page_address(one));
    EXPECT_TRUE(in_atomic());
    kunmap_atomic(mapped, KM_USER0);
    EXPECT_FALSE(in_atomic());
    EXPECT_EQ(kmap(one), page_address(one));
    kunmap(one);

    long dirty = global_page_state(NR_FILE_DIRTY);
    // The two pages are asked for with different zone flags, and the global figure is the sum over
    // zones, so it rises by 2. The writeback count must not show up in it.
    inc_zone_page_state(big, NR_FILE_DIRTY);
    inc_zone_page_state(one, NR_FILE_DIRTY);
    inc_zone_page_state(one, NR_WRITEBACK);
    EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty + 2);
    // Every count is taken back before its page is freed, as the counters would otherwise stay
    // raised for the tests after this one.
    dec_zone_page_state(big, NR_FILE_DIRTY);
    dec_zone_page_state(one, NR_FILE_DIRTY);
    dec_zone_page_state(one, NR_WRITEBACK);
    EXPECT_EQ(global_page_state(NR_FILE_DIRTY), dirty);

    __free_pages(big, 2);
    __free_page(one);
    EXPECT_EQ(nr_pages_allocated(), base);
}

// Freed pages and cache objects are kept for reuse: whatever a reused one held before, it
// comes back as a new one would (zeroed when asked, private word clear, the zone asked for,
// the constructor run), from any thread, with the counters counting only what callers hold.
TEST_F(CoreMm, ReusedPagesAndObjectsStartAsNewOnes) {
    const long base = nr_pages_allocated();
    constexpr int n = 300;  // more than one thread keeps to itself
    // Order 0 is a single page and order 2 a block of four.
    for (unsigned order : {0u, 2u}) {
        std::vector<page*> pages;
        // Takes 300 blocks, spoils their memory and private words, and frees half. The vector
        // needs no lock because the join comes before the main thread touches it.
        std::thread filler([&] {
            for (int i = 0; i < n; ++i) {
                page* p = alloc_pages(GFP_HIGHUSER, order);
                ASSERT_NE(p, nullptr);
                std::memset(page_address(p), 0x5a, PAGE_SIZE << order);
                set_page_private(p, 0xfeed);
                pages.push_back(p);
            }
            for (int i = 0; i < n / 2; ++i) __free_pages(pages[i], order);
        });
        filler.join();  // the thread's freed pages outlive it
        // 150 blocks are still held: 150 pages at order 0 and 600 at order 2.
        EXPECT_EQ(nr_pages_allocated(), base + (n - n / 2) * (1l << order));
        // Freeing the rest here leaves pages kept from a finished thread and from this one, so
        // either may be handed out next.
        for (int i = n / 2; i < n; ++i) __free_pages(pages[i], order);
        EXPECT_EQ(nr_pages_allocated(), base);

        // All the pages freed above were asked for with GFP_HIGHUSER, so a reused one must change
        // zone to serve this request.
        page* normal = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
        page* high = alloc_pages(GFP_HIGHUSER | __GFP_ZERO, order);
        ASSERT_NE(normal, nullptr);
        ASSERT_NE(high, nullptr);
        for (page* p : {normal, high}) {
            EXPECT_EQ(page_private(p), 0u);
            auto* mem = static_cast<unsigned char*>(page_address(p));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mem) % PAGE_SIZE, 0u);
            for (unsigned long i = 0; i < (PAGE_SIZE << order); ++i) ASSERT_EQ(mem[i], 0) << i;
        }
        long high_dirty = global_page_state(NR_FILE_DIRTY);
        inc_zone_page_state(high, NR_FILE_DIRTY);
        EXPECT_NE(high->zone_, normal->zone_) << "a reused page is in the zone asked for";
        dec_zone_page_state(high, NR_FILE_DIRTY);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), high_dirty);
        __free_pages(normal, order);
        __free_pages(high, order);
    }
    EXPECT_EQ(nr_pages_allocated(), base);

    ctor_calls = 0;
    kmem_cache* c = kmem_cache_create("vsm_reuse", 100, 0, 0, count_ctor);
    ASSERT_NE(c, nullptr);
    std::vector<void*> objs;
    for (int i = 0; i < 8; ++i) {
        objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
        // Overwrites the constructor's mark as well, so finding it later proves that the
        // constructor ran again.
        std::memset(objs.back(), 0x77, 100);
    }
    for (void* o : objs) kmem_cache_free(c, o);
    // Zeroing must not wipe out what the constructor writes: bytes 0 to 7 hold 0xab and bytes 8 to
    // 99 are zero.
    auto* zeroed = static_cast<unsigned char*>(kmem_cache_alloc(c, GFP_KERNEL | __GFP_ZERO));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0], 0xab) << "the constructor runs on a reused object";
    for (int i = 8; i < 100; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    auto* plain = static_cast<unsigned char*>(kmem_cache_alloc(c, GFP_KERNEL));
    EXPECT_EQ(plain[0], 0xab);
    // Eight first allocations and two reused ones make 10, as the constructor runs for each
    // allocation and not once per piece of memory.
    EXPECT_EQ(ctor_calls, 10);
    EXPECT_EQ(kmem_cache_live_objects(c), 2);
    kmem_cache_free(c, zeroed);
    kmem_cache_free(c, plain);
    std::uint64_t seq = klog_last_seq();
    kmem_cache_destroy(c);  // frees what it kept; an empty cache goes silently
    EXPECT_EQ(klog_last_seq(), seq);

    // A burst freed on another thread, far more than a CPU's stack holds, comes back one object
    // per allocation: none is handed out twice.
    c = kmem_cache_create("vsm_burst", 48, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    objs.clear();
    for (int i = 0; i < 1000; ++i) objs.push_back(kmem_cache_alloc(c, GFP_KERNEL));
    // The temporary thread has ended once join returns, so what it freed must be reachable from
    // this thread.
    std::thread([&] {
        for (void* o : objs) kmem_cache_free(c, o);
    }).join();
    EXPECT_EQ(kmem_cache_live_objects(c), 0);
    std::vector<void*> again;
    for (int i = 0; i < 1000; ++i) again.push_back(kmem_cache_alloc(c, GFP_KERNEL));
    // Sorting brings equal pointers side by side, so finding no equal neighbours means that no
    // object was given out twice.
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
    EXPECT_EQ(kmem_cache_live_objects(c), 1000);
    for (void* o : again) kmem_cache_free(c, o);
    kmem_cache_destroy(c);
    // The number was saved before the first destroy, so neither of the two caches logged anything.
    EXPECT_EQ(klog_last_seq(), seq);
}

}  // namespace
}  // namespace host
