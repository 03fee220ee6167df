// The session record (reference count, failure texts, page cache, timings) and the registry
// lookups of the write path.

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/testing.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

// Sessions built by hand and registered as a start registers them, on fake disks.
class RegistryTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        disk_.major = 8;
        disk_.first_minor = 16;
        other_.major = 8;
        other_.first_minor = 32;
        bdev_.bd_disk = &disk_;
        other_bdev_.bd_disk = &other_;
    }
    void TearDown() override {
        for (cow_session* cs : sessions_) {
            unregister_session(cs);
            EXPECT_EQ(get_users(cs), 0u) << "every node's reference was given back";
            free_session_record(cs);
        }
        DriverTest::TearDown();
    }
    // A registered session on region [start, start + len) of the fake disk, partition `partno`.
    cow_session* addSession(int id, int partno, sector_t start, sector_t len) {
        cow_session* cs = new_session_record(id);
        cs->dev = MKDEV(disk_.major, disk_.first_minor + partno);
        cs->major = disk_.major;
        cs->first_minor = disk_.first_minor;
        cs->part.start_sect = start;
        cs->part.nr_sects = len;
        register_session(cs);
        sessions_.push_back(cs);
        return cs;
    }
    bio writeAt(block_device* bdev, sector_t sector, unsigned bytes = 0) {
        bio b{};
        b.bi_bdev = bdev;
        b.bi_sector = sector;
        b.bi_size = bytes;
        b.bi_rw = WRITE;
        return b;
    }
    std::vector<int> claimants(bio* b) {
        LIST_HEAD(nodes);
        lock_debug_down_write(&session_list_lock);
        u64 n = get_cow_sessions(b, &nodes);
        up_write(&session_list_lock);
        std::vector<int> ids;
        session_node* node;
        list_for_each_entry(node, &nodes, list) {
            EXPECT_EQ(get_users(node->cs), 1u);
            ids.push_back(node->cs->clone_id);
        }
        EXPECT_EQ(n, ids.size());
        put_cow_sessions(&nodes);
        EXPECT_TRUE(list_empty(&nodes));
        return ids;
    }
    gendisk disk_{}, other_{};
    block_device bdev_{}, other_bdev_{};
    std::vector<cow_session*> sessions_;
};

// A session claims every request with a sector inside its partition, and no other: the sector
// after its end is the next partition's, and a request of the whole disk that begins before the
// partition and runs into it is claimed too.
TEST_F(RegistryTest, WritesAreClaimedBySessionsWhosePartitionTheyOverlap) {
    addSession(1, 1, 2048, 8192);
    addSession(2, 1, 2048, 8192);  // the same partition started twice
    addSession(3, 2, 10240, 4096);
    struct { sector_t sector; unsigned bytes; std::vector<int> ids; } cases[] = {
        {2047, 512, {}},
        {2040, 8192, {1, 2}},          // begins before partition 1, ends inside it
        {2040, 4096, {}},              // ends where partition 1 begins
        {2048, 4096, {1, 2}},
        {2048 + 8184, 4096, {1, 2}},
        {2048 + 8192, 4096, {3}},      // partition 2's first sector, right after partition 1
        {2048 + 8188, 4096, {1, 2, 3}},
        {0, 20000 * 512, {1, 2, 3}},   // the whole disk at once
        {10240 + 4095, 512, {3}},
        {10240 + 4096, 4096, {}},
        {2048 + 8192, 0, {3}},         // without bytes: the session holding its sector
        {2048 + 8191, 0, {1, 2}},
    };
    for (auto& c : cases) {
        bio b = writeAt(&bdev_, c.sector, c.bytes);
        EXPECT_EQ(claimants(&b), c.ids) << "sector " << c.sector << " + " << c.bytes;
    }
    bio elsewhere = writeAt(&other_bdev_, 2048, 4096);
    EXPECT_TRUE(claimants(&elsewhere).empty()) << "another disk";
}

TEST_F(RegistryTest, FailedAndStoppingSessionsAreSkippedButListedForReports) {
    cow_session* failed = addSession(1, 1, 0, 100);
    cow_session* stopping = addSession(2, 1, 0, 100);
    addSession(3, 1, 0, 100);
    invalidate_session(failed, ERR_NO_COPY);
    atomic_set(&stopping->sd, 1);
    bio b = writeAt(&bdev_, 10);
    EXPECT_EQ(claimants(&b), std::vector<int>{3});

    LIST_HEAD(all);
    lock_debug_down_write(&session_list_lock);
    EXPECT_EQ(get_all_sessions(&all), 3);
    up_write(&session_list_lock);
    EXPECT_EQ(get_users(failed), 1u);
    put_cow_sessions(&all);
    EXPECT_EQ(get_users(failed), 0u);
    EXPECT_EQ(get_cow_session_by_id(2), stopping);
    EXPECT_EQ(get_cow_session_by_id(9), nullptr);
}

TEST_F(RegistryTest, NoSessionsNoNodes) {
    bio b = writeAt(&bdev_, 0);
    EXPECT_TRUE(claimants(&b).empty());
    EXPECT_EQ(get_cow_session_by_id(1), nullptr);
}

// A session that cannot see a write (no node for it) would keep a snapshot that the write has
// changed: it fails, and the others still claim the write.
TEST_F(RegistryTest, SessionWithoutNodeForAWriteFails) {
    cow_session* missed = addSession(1, 1, 0, 100);
    cow_session* seen = addSession(2, 1, 0, 100);
    fault_fail_next(fault_kind::kmalloc, 2);  // the first node and its retry
    bio b = writeAt(&bdev_, 10, 4096);
    EXPECT_EQ(claimants(&b), std::vector<int>{2});
    fault_reset_all();
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not allocate session node!\n"));
    char text[ERROR_MSG_SIZE];
    read_error_msg(missed, text);
    EXPECT_STREQ(text, "OUT OF MEMORY");
    EXPECT_EQ(is_valid_session(seen), 1);
    EXPECT_EQ(claimants(&b), std::vector<int>{2}) << "a failed session is no longer claimed";
}

TEST_F(RegistryTest, IncompleteRequestsAreReported) {
    gendisk nomajor{};
    block_device nodisk{}, zero{};
    zero.bd_disk = &nomajor;
    bio nobdev{};
    bio b1 = writeAt(&nodisk, 0), b2 = writeAt(&zero, 0);
    struct { bio* b; const char* text; } cases[] = {
        {nullptr, "<3>vsm: ERROR: NO: bio\n"},
        {&nobdev, "<3>vsm: ERROR: NO: bio->bi_bdev\n"},
        {&b1, "<3>vsm: ERROR: NO: bio->bi_bdev->bd_disk\n"},
        {&b2, "<3>vsm: ERROR: NO: bio->bi_bdev->bd_disk->major\n"},
    };
    addSession(1, 0, 0, 100);
    for (auto& c : cases) {
        auto before = klog_last_seq();
        EXPECT_EQ(check_bio(c.b), 1);
        EXPECT_TRUE(claimants(c.b).empty());
        EXPECT_EQ(klog_count(c.text, before), 2u) << c.text;
    }
    bio ok = writeAt(&bdev_, 0);
    EXPECT_EQ(check_bio(&ok), 0);
}

TEST_F(RegistryTest, FirstFailureTextSticks) {
    cow_session* cs = addSession(1, 1, 0, 100);
    EXPECT_EQ(is_valid_session(cs), 1);
    EXPECT_EQ(is_error(cs), 0);
    invalidate_session(cs, ERR_NO_THREADS);
    invalidate_session(cs, ERR_FILE_IO);
    invalidate_session(nullptr, ERR_FILE_IO);
    char text[ERROR_MSG_SIZE];
    read_error_msg(cs, text);
    EXPECT_STREQ(text, "NO THREADS");
    EXPECT_EQ(is_error(cs), 1);
    EXPECT_EQ(is_valid_session(cs), 0);

    // Racing failures: exactly one text is stored, whole.
    cow_session* raced = addSession(2, 1, 0, 100);
    const char* texts[] = {ERR_OUT_OF_MEMORY, ERR_NO_COPY, ERR_NO_CHUNK, ERR_GET_QUEUE};
    std::vector<std::thread> threads;
    for (const char* t : texts) threads.emplace_back([=] { invalidate_session(raced, t); });
    for (auto& t : threads) t.join();
    read_error_msg(raced, text);
    EXPECT_TRUE(std::find_if(std::begin(texts), std::end(texts),
                             [&](const char* t) { return std::string(t) == text; }) != std::end(texts))
        << text;
}

TEST_F(RegistryTest, ReferenceCountStopsAtZero) {
    cow_session* cs = addSession(1, 1, 0, 100);
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 0u);
    inc_users(cs);
    inc_users(cs);
    dec_users(cs);
    EXPECT_EQ(get_users(cs), 1u);
    dec_users(cs);
}

TEST(SessionRecord, TimeDifferenceBorrowsASecond) {
    struct ::timespec a{1, 900000000}, b{3, 100000000}, d{};
    calcTimeDiff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 200000000);
    struct ::timespec c{5, 100}, e{7, 300};
    calcTimeDiff(&c, &e, &d);
    EXPECT_EQ(d.tv_sec, 2);
    EXPECT_EQ(d.tv_nsec, 200);
}

TEST(SessionRecord, CleaningThePageCacheFreesEveryEntry) {
    simple_page_cache spc{};
    INIT_LIST_HEAD(&spc.list);
    clean_spc(&spc);  // empty: nothing happens
    long pages = nr_pages_allocated();
    for (int i = 0; i < 3; ++i) {
        auto* e = static_cast<simple_cached_page*>(kzalloc(sizeof(simple_cached_page), GFP_NOIO));
        e->sector = i * 8;
        e->page = alloc_page(GFP_NOIO);
        list_add(&e->list, &spc.list);
        spc.size++;
    }
    EXPECT_EQ(nr_pages_allocated(), pages + 3);
    clean_spc(&spc);
    EXPECT_EQ(nr_pages_allocated(), pages);
    EXPECT_TRUE(list_empty(&spc.list));
    EXPECT_EQ(spc.size, 3) << "the count is left to the caller";
}

TEST(SessionRecord, AgentProcessesAreRecognisedByTheirNamePrefix) {
    struct { const char* comm; int jzr; } cases[] = {
        {"jzr", 1}, {"jzr_agent", 1}, {"jzrX", 1}, {"xjzr", 0}, {"jz", 0}, {"JZR", 0}, {"", 0}};
    for (auto& c : cases) {
        std::thread([&] {
            set_task_comm(current, c.comm);
            EXPECT_EQ(is_jzr_process(), c.jzr) << c.comm;
        }).join();
    }
}

}  // namespace
}  // namespace vsm::test
