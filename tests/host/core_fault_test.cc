// Allocation faults aimed by call site: the names of sites as every allocator learns them
// (also through the wrappers that allocate for their caller), rules by site, kind and GFP mode,
// the n-th attempt and runs of consecutive failures of one task, blocking instead of failing,
// and the record of the sites reached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/blkdev.h"
#include "host/mm.h"
#include "host/sched.h"
#include "host/testing.h"

namespace host {
namespace {

// The tests follow one cycle: run a small allocating function with recording on, look up the name
// its call site was given, arm a rule with that name, then call the function again and watch which
// attempts fail or are delayed. Rules and the record are state shared by the whole program, so the
// fixture clears both after each test. A site has to be reached once before its name can be looked
// up, which is why many tests begin with a call whose result is ignored.
class CoreFault : public ::testing::Test {
protected:
    // Several tests end with an unlimited rule still armed, and an ASSERT can leave a test early.
    // Clearing here covers both cases, so the next test's allocations do not meet old rules.
    void TearDown() override {
        fault_reset_all();
        fault_record_sites(false);
    }
};

// Two call sites of their own, each answering whether its allocation succeeded.
bool first_site(gfp_t gfp = GFP_KERNEL, std::size_t size = 64) {
    // The function's name and this line become part of the site's name, so the tests look the name
    // up instead of spelling it out.
    void* p = kmalloc(size, gfp);
    kfree(p);
    return p != nullptr;
}

// Same size and mode as first_site's defaults, so a rule that tells the two apart can do so only
// by site.
bool second_site() {
    void* p = kmalloc(64, GFP_KERNEL);
    kfree(p);
    return p != nullptr;
}

// A caller that tries again at once when its first attempt fails, as the driver's helpers do.
bool retrying_site() {
    // The two attempts stand on separate lines and so are two sites of one function. The result is
    // false only when both fail, which takes a run of two failures.
    void* p = kmalloc(64, GFP_NOIO);
    if (!p) p = kmalloc(64, GFP_NOIO);
    kfree(p);
    return p != nullptr;
}

// The colons around the name make it match a whole component: "first_site" is found in
// "file:first_site:10" but not in "file:my_first_site:10". The result points into the caller's
// vector, which must outlive it, and is null when nothing matches. With several matching lines,
// the first in the vector wins.
const fault_site* find_site(const std::vector<fault_site>& sites, const std::string& function,
                            fault_kind kind) {
    for (const fault_site& s : sites)
        if (s.kind == kind && s.site.find(":" + function + ":") != std::string::npos) return &s;
    return nullptr;
}

// Returns a copy of the name, because the vector that find_site points into ends with this
// function.
std::string site_of(const std::string& function, fault_kind kind = fault_kind::kmalloc) {
    const std::vector<fault_site> sites = fault_sites_reached();
    const fault_site* s = find_site(sites, function, kind);
    return s ? s->site : "";
}

// A pattern has to stop where a component of the name stops. "backupdriver/cow" fails because
// "_copy.cc" follows in the same component, and ":2" fails against ":29" although it is a plain
// prefix of it.
TEST(FaultSites, PatternsMatchWholeComponents) {
    const std::string name = "backupdriver/cow_copy.cc:alloc_bio:29";
    struct {
        const char* pattern;
        bool matches;
    } cases[] = {
        {"", true},
        {"backupdriver/", true},
        {"backupdriver/cow_copy.cc", true},
        {"backupdriver/cow_copy.cc:alloc_bio", true},
        {"backupdriver/cow_copy.cc:alloc_bio:29", true},
        {"backupdriver/cow_copy.cc:alloc_bio:2", false},
        {"backupdriver/cow_copy.cc:alloc_b", false},
        {"backupdriver/cow", false},
        {"host/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_site_matches(c.pattern, name), c.matches) << c.pattern;
    // Dropping the line number leaves a pattern that covers every site in the function.
    EXPECT_EQ(fault_site_function(name), "backupdriver/cow_copy.cc:alloc_bio");
}

// Every allocator, and every wrapper that allocates for its caller, names the caller's line.
struct allocator_case {
    // Must equal the name of the function that attempt points to, since the site is searched for
    // by it.
    const char* function;
    fault_kind kind;
    // Answers whether the allocation succeeded and gives back what it got, because the test calls
    // it three times.
    bool (*attempt)();
};

bool via_kzalloc() {
    void* p = kzalloc(32, GFP_NOIO);
    kfree(p);
    return p;
}
bool via_vmalloc() {
    void* p = vmalloc(1 << 16);
    vfree(p);
    return p;
}
bool via_alloc_page() {
    page* p = alloc_page(GFP_NOFS);
    if (p) __free_page(p);
    return p;
}
bool via_cache_create() {
    kmem_cache* c = kmem_cache_create("core_fault_test", 40, 0, 0, nullptr);
    if (c) kmem_cache_destroy(c);
    return c;
}
bool via_cache_alloc() {
    // The cache is made on the first call and kept. Its creation is an attempt of kind
    // cache_create, so the lookup and the rule for cache_alloc leave it alone.
    static kmem_cache* c = kmem_cache_create("core_fault_objects", 40, 0, 0, nullptr);
    void* o = kmem_cache_alloc(c, GFP_ATOMIC);
    kmem_cache_free(c, o);
    return o;
}
bool via_bio_alloc() {
    bio* b = bio_alloc(GFP_NOIO, 4);
    if (b) bio_put(b);
    return b;
}
int quits(void*) { return 0; }
bool via_kthread_create() {
    task_struct* t = kthread_create(quits, nullptr, "fault_%d", 1);
    // Failure comes back as an error pointer, not as null, so a plain null test would take it for
    // a thread.
    if (IS_ERR(t)) return false;
    wake_up_process(t);
    kthread_stop(t);
    return true;
}
bool via_alloc_disk() {
    gendisk* d = alloc_disk(1);
    if (d) put_disk(d);
    return d;
}
bool via_blk_alloc_queue() {
    request_queue* q = blk_alloc_queue(GFP_KERNEL);
    if (q) blk_cleanup_queue(q);
    return q;
}
bool via_bdget() {
    // The reference is dropped at once. A record that stayed behind would let the next call
    // succeed without allocating, and the armed rule would have nothing to fail.
    block_device* b = bdget(MKDEV(250, 77));  // a number nobody else uses: a new record
    if (b) bdput(b);
    return b;
}

// The last three entries expect kind kmalloc: a disk, a queue and a block device record have no
// kind of their own here.
const allocator_case allocators[] = {
    {"via_kzalloc", fault_kind::kmalloc, via_kzalloc},
    {"via_vmalloc", fault_kind::vmalloc, via_vmalloc},
    {"via_alloc_page", fault_kind::page, via_alloc_page},
    {"via_cache_create", fault_kind::cache_create, via_cache_create},
    {"via_cache_alloc", fault_kind::cache_alloc, via_cache_alloc},
    {"via_bio_alloc", fault_kind::bio, via_bio_alloc},
    {"via_kthread_create", fault_kind::kthread, via_kthread_create},
    {"via_alloc_disk", fault_kind::kmalloc, via_alloc_disk},
    {"via_blk_alloc_queue", fault_kind::kmalloc, via_blk_alloc_queue},
    {"via_bdget", fault_kind::kmalloc, via_bdget},
};

TEST_F(CoreFault, EveryAllocatorNamesItsCallersSiteAndFailsThere) {
    for (const allocator_case& c : allocators) {
        fault_record_sites(true);
        ASSERT_TRUE(c.attempt()) << c.function;
        std::vector<fault_site> sites = fault_sites_reached();
        const fault_site* s = find_site(sites, c.function, c.kind);
        ASSERT_NE(s, nullptr) << c.function << " is recorded as its own site";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(s->site.rfind("tests/host/core_fault_test.cc:", 0), 0u) << s->site;
        EXPECT_EQ(s->attempts, 1) << s->site;
        for (const fault_site& other : sites)
            EXPECT_EQ(other.site.find("host/mm.cc"), std::string::npos)
                << c.function << ": a wrapper's own line is not a site: " << other.site;

        // With nth and times left out, the rule fails the first matching attempt and then lets the
        // rest through, as the next two calls show.
        int id = fault_add_rule({.kind = c.kind, .site = s->site});
        EXPECT_FALSE(c.attempt()) << s->site;
        EXPECT_TRUE(c.attempt()) << s->site << ": only the first attempt fails";
        EXPECT_EQ(fault_rule_injected(id), 1) << s->site;
        fault_clear_rules();
    }
}

TEST_F(CoreFault, ARuleFailsOnlyItsSitesAndTheModulesPatternMissesEveryoneElse) {
    fault_record_sites(true);
    first_site();
    second_site();
    const std::string first = site_of("first_site");
    ASSERT_FALSE(first.empty());

    // A times of -1 never runs out, so both rules stay armed to the end of the test. This one
    // misses by path, the next by kind.
    fault_add_rule({.kind = fault_kind::kmalloc, .site = "backupdriver/", .times = -1});
    fault_add_rule({.kind = fault_kind::page, .site = first, .times = -1});  // another kind
    EXPECT_TRUE(first_site());
    EXPECT_TRUE(second_site());

    fault_add_rule({.kind = fault_kind::kmalloc, .site = first, .times = -1});
    EXPECT_FALSE(first_site());
    EXPECT_FALSE(first_site());
    EXPECT_TRUE(second_site());
}

// Attempts counted by a rule at one site, and which of them fail: "s" success, "f" failure.
struct nth_case {
    // nth counts matching attempts from 1. times is the length of the run of failures from there
    // on, with -1 for no end and 0 for no failure at all.
    long nth, times;
    const char* pattern;
};

TEST_F(CoreFault, TheNthAttemptAndTheRunAfterItFail) {
    fault_record_sites(true);
    first_site();
    const std::string site = site_of("first_site");
    const nth_case cases[] = {
        {1, 1, "fsssss"}, {3, 1, "ssfsss"}, {2, 3, "sfffss"}, {4, -1, "sssfff"}, {2, 0, "ssssss"},
    };
    // For nth 2 and times 3, attempt 1 succeeds, 2 to 4 fail, and 5 and 6 succeed: "sfffss". Each
    // new rule counts from its own start, so the attempts of earlier cases do not shift the
    // pattern.
    for (const nth_case& c : cases) {
        fault_add_rule({.kind = fault_kind::kmalloc, .site = site, .nth = c.nth, .times = c.times});
        std::string got;
        for (int i = 0; i < 6; ++i) got += first_site() ? 's' : 'f';
        EXPECT_EQ(got, c.pattern) << "nth " << c.nth << " times " << c.times;
        fault_clear_rules();
    }
}

TEST_F(CoreFault, ARunBelongsToTheTaskThatMetItsFirstFailure) {
    fault_record_sites(true);
    retrying_site();
    // Without the line number the pattern takes in both kmalloc lines, so the first attempt and
    // its retry use up the two failures within one call.
    const std::string function = fault_site_function(site_of("retrying_site"));
    fault_add_rule({.kind = fault_kind::kmalloc, .site = function, .times = 2});
    EXPECT_FALSE(retrying_site()) << "the retry meets the second failure";
    EXPECT_TRUE(retrying_site());

    // Another task's attempts in the middle of a run neither fail nor take part in it.
    fault_clear_rules();
    first_site();
    const std::string single = site_of("first_site");
    fault_add_rule({.kind = fault_kind::kmalloc, .site = single, .times = 3});
    EXPECT_FALSE(first_site()) << "the run begins here";
    bool other_ok = false;
    // The join comes before other_ok is read. The thread's attempt matches the rule's site but
    // must not use up a failure: this task still meets its second and third afterwards.
    std::thread([&] { other_ok = first_site(); }).join();
    EXPECT_TRUE(other_ok);
    EXPECT_FALSE(first_site());
    EXPECT_FALSE(first_site());
    EXPECT_TRUE(first_site());
}

TEST_F(CoreFault, ARunGoesOnAtTheSitesOfItsRunPattern) {
    fault_record_sites(true);
    retrying_site();
    // The call above succeeded at its first kmalloc, so the retry's line was not reached and the
    // name found is that of the first line.
    const std::string first_line = site_of("retrying_site");
    // The first line only for the first failure, the function for the run: the retry, on the
    // next line, is the run's second failure.
    fault_add_rule({.kind = fault_kind::kmalloc,
                    .site = first_line,
                    .run_site = fault_site_function(first_line),
                    .times = 2});
    EXPECT_FALSE(retrying_site());
    EXPECT_TRUE(retrying_site());
}

TEST_F(CoreFault, TheGfpFilterPicksTheModes) {
    fault_record_sites(true);
    first_site();
    const std::string site = site_of("first_site");
    // An attempt matches when its mode, masked with gfp_mask, equals gfp_value. GFP_KERNEL and
    // GFP_NOIO contain __GFP_WAIT and give a non-zero result, while GFP_ATOMIC gives 0 and fails.
    fault_add_rule({.kind = fault_kind::kmalloc, .site = site, .gfp_mask = __GFP_WAIT,
                    .gfp_value = 0, .times = -1});
    EXPECT_TRUE(first_site(GFP_KERNEL));
    EXPECT_TRUE(first_site(GFP_NOIO));
    EXPECT_FALSE(first_site(GFP_ATOMIC));
}

TEST_F(CoreFault, ABlockRuleDelaysSmallSleepingAllocationsOnly) {
    fault_record_sites(true);
    first_site();
    const std::string site = site_of("first_site");
    const int id = fault_add_rule({.kind = fault_kind::kmalloc, .site = site, .times = -1,
                                   .action = fault_action::block, .block_ms = 30});
    // Returns the elapsed time. The callers check just a lower bound, since scheduling can make a
    // call take longer than the 30 ms block.
    auto timed = [](gfp_t gfp, std::size_t size) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = first_site(gfp, size);
        EXPECT_TRUE(ok) << "a blocked allocation succeeds";
        return std::chrono::steady_clock::now() - t0;
    };
    EXPECT_GE(timed(GFP_KERNEL, 64), std::chrono::milliseconds(30));
    EXPECT_GE(timed(GFP_NOIO, 32768), std::chrono::milliseconds(30)) << "order 3";
    EXPECT_EQ(fault_rule_injected(id), 2);
    // The time is ignored here and on the next line: an unchanged injected count shows that the
    // rule passed these two by.
    timed(GFP_ATOMIC, 64);
    timed(GFP_KERNEL, 65536);  // order 4
    EXPECT_EQ(fault_rule_injected(id), 2) << "atomic and larger requests are not taken";

    const std::vector<fault_site> sites = fault_sites_reached();
    const fault_site* s = find_site(sites, "first_site", fault_kind::kmalloc);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->blocked, 2);
    EXPECT_EQ(s->atomic, 1);
    // Five attempts were made at this site. The atomic one is counted apart, and the 65536-byte
    // one is missing here although GFP_KERNEL may sleep, because order 4 is above the size a block
    // rule takes.
    EXPECT_EQ(s->may_block, 3);  // the first attempt above and the two blocked ones
}

TEST_F(CoreFault, CountsByKindStillFailEveryCaller) {
    // This count names a kind and no site, so the two failures go to whichever kmalloc calls come
    // next, here one in each function.
    fault_fail_next(fault_kind::kmalloc, 2);
    EXPECT_FALSE(first_site());
    EXPECT_FALSE(second_site());
    EXPECT_TRUE(first_site());
}

}  // namespace
}  // namespace host
