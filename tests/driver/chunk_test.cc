// Chunk geometry, chunk tables and in-flight reference counting.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "backupdriver/session.h"
#include "host/testing.h"
#include "tests/driver/session_record.h"

namespace vsm::test {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

// Checks the chunk arithmetic on plain values first, then the hash tables of a session record that
// each fixture test gets fresh. Copied-chunk records are added once and found by their old chunk
// number. In-flight records are counted: an add and a successful lookup each take a reference that
// a put_and_dec_if must return, and the last return unlinks and frees. The final test works on
// bare tables, from a zeroed struct through filling and teardown to a failed allocation.
TEST(ChunkGeometry, SectorsMapToChunksOf128) {
    // The last case needs 64-bit arithmetic: 2^40 / 128 is 2^33, and the remaining 130 sectors add
    // one more chunk.
    struct { sector_t sector; sector_t chunk; } cases[] = {
        {0, 0}, {127, 0}, {128, 1}, {255, 1}, {256, 2}, {(1ull << 40) + 130, (1ull << 33) + 1},
    };
    for (auto c : cases) EXPECT_EQ(get_chunk(9, 65535, 16, c.sector), c.chunk) << c.sector;
    // A session on a partition that starts at 2048 numbers chunks from the partition start.
    const sector_t start = 2048;
    EXPECT_EQ(get_chunk(9, 65535, 16, 2048 - start), 0u);
    EXPECT_EQ(get_chunk(9, 65535, 16, 2048 + 127 - start), 0u);
    EXPECT_EQ(get_chunk(9, 65535, 16, 2048 + 128 - start), 1u);
}

TEST(ChunkGeometry, PowersOfTwoAndModulo) {
    // Zero has no power of two below it and stays 0; UINT_MAX gives 2^31, the largest power an
    // unsigned holds.
    struct { unsigned n, p; } pow2[] = {{262144, 262144}, {262145, 262144}, {0, 0}, {1, 1},
                                        {3, 2}, {UINT_MAX, 1u << 31}};
    for (auto c : pow2) EXPECT_EQ(down_to_power_of_2(c.n), c.p) << c.n;
    // Only the low 32 bits of the divisor count: 2^32 + 3 acts as 3, so 7 leaves 1, and 2^32 acts
    // as 0. A zero divisor yields 0 instead of a division fault.
    struct { u64 x, y; unsigned long r; } mods[] = {
        {10, 3, 1}, {10, 0, 0}, {7, (1ull << 32) + 3, 1}, {7, 1ull << 32, 0}, {(1ull << 40) + 5, 8, 5}};
    for (auto c : mods) EXPECT_EQ(mod(c.x, c.y), c.r) << c.x << " mod " << c.y;
}

// A session as creation leaves it: empty chunk tables of the full size.
class ChunkTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        cs_ = new_session_record();
        ASSERT_NE(cs_, nullptr);
    }
    void TearDown() override { free_session_record(cs_); }
    cow_session* cs_ = nullptr;
};

TEST_F(ChunkTableTest, CollidingChunksKeepTheirOwnRecords) {
    EXPECT_EQ(cs_->chunk_table.hash_mask, CHUNK_TABLE_BUCKETS - 1);
    // Chunks exactly one table size apart share a bucket, so the lookups below must compare chunk
    // numbers and not just take the bucket's first record.
    EXPECT_EQ(chunk_hash(&cs_->chunk_table, 5), chunk_hash(&cs_->chunk_table, 5 + CHUNK_TABLE_BUCKETS));
    cow_chunk* a = alloc_cow_chunk();
    cow_chunk* b = alloc_cow_chunk();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->thread, -1);
    set_chunk_pos(cs_, a, 5);
    set_chunk_pos(cs_, b, 5 + CHUNK_TABLE_BUCKETS);
    // Positions come from cs_->pos in call order, whatever the chunk number: 0, then 1, leaving
    // pos at the next free place, 2.
    EXPECT_EQ(a->new_chunk, 0u);
    EXPECT_EQ(b->new_chunk, 1u);
    EXPECT_EQ(cs_->pos, 2u);
    add_cow_chunk(&cs_->chunk_table, a);
    add_cow_chunk(&cs_->chunk_table, b);
    EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, 5), a);
    EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, 5 + CHUNK_TABLE_BUCKETS), b);
    EXPECT_EQ(get_cow_chunk(&cs_->chunk_table, 6), nullptr);

    if_chunk* x = alloc_if_chunk(5);
    if_chunk* y = alloc_if_chunk(5 + CHUNK_TABLE_BUCKETS);
    add_and_inc_if(cs_, x);
    add_and_inc_if(cs_, y);
    EXPECT_EQ(get_and_inc_if(cs_, 5), x);
    // One reference from the add and one from the lookup, hence the two puts.
    EXPECT_EQ(atomic_read(&x->count), 2);
    put_and_dec_if(cs_, x);
    put_and_dec_if(cs_, x);  // the last reference unlinks and frees it
    EXPECT_EQ(get_and_inc_if(cs_, 5), nullptr);
    EXPECT_EQ(get_and_inc_if(cs_, 5 + CHUNK_TABLE_BUCKETS), y) << "its bucket neighbour stays";
    put_and_dec_if(cs_, y);
    put_and_dec_if(cs_, y);
    EXPECT_TRUE(list_empty(&cs_->if_table.table[5]));
}

TEST_F(ChunkTableTest, NewInFlightRecordIsHeldAndEmpty) {
    if_chunk* ic = alloc_if_chunk(42);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(ic->chunk, 42u);
    EXPECT_EQ(atomic_read(&ic->count), 0);
    // down_trylock answers 1 when it could not take the semaphore and 0 when it did, the reverse
    // of mutex_trylock.
    EXPECT_EQ(down_trylock(&ic->real_lock), 1) << "held until the old contents are in memory";
    EXPECT_EQ(down_trylock(&ic->virt_lock), 1);
    EXPECT_TRUE(list_empty(&ic->fc_list_head));
    EXPECT_EQ(ic->created, -1);
    EXPECT_EQ(ic->anon, 0);
    // Freed directly, since the record was never added and has no reference to put.
    free_if_chunk(ic);
}

TEST_F(ChunkTableTest, AnonymousRecordNeverTouchesTheTable) {
    if_chunk* neighbour = alloc_if_chunk(7);
    add_and_inc_if(cs_, neighbour);
    cow_chunk* cc = alloc_cow_chunk();
    // The same chunk number as the neighbour, so a release that searched the table by number would
    // hit the wrong record.
    cc->old_chunk = 7;
    if_chunk* anon = alloc_anon_if_chunk(cc);
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(anon->anon, 1);
    EXPECT_EQ(anon->cc, cc);
    // Born with its one reference, so a single put frees it without any add.
    EXPECT_EQ(atomic_read(&anon->count), 1);
    EXPECT_EQ(down_trylock(&anon->real_lock), 0) << "both locks are free";
    up(&anon->real_lock);
    EXPECT_EQ(down_trylock(&anon->virt_lock), 0);
    up(&anon->virt_lock);
    put_and_dec_if(cs_, anon);
    EXPECT_EQ(get_and_inc_if(cs_, 7), neighbour) << "the table is intact";
    put_and_dec_if(cs_, neighbour);
    put_and_dec_if(cs_, neighbour);
    // Releasing the anonymous record did not free cc, which still belongs to the test.
    free_cow_chunk(cc);
}

// Many parties look the same in-flight record up and release it while its creator drops its
// own reference: it is freed exactly once (ASan) and never found after that.
TEST_F(ChunkTableTest, ConcurrentLookupsAndReleasesFreeOnce) {
    for (int round = 0; round < 50; ++round) {
        if_chunk* ic = alloc_if_chunk(round);
        add_and_inc_if(cs_, ic);
        std::atomic<bool> go{false};
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    if_chunk* got = get_and_inc_if(cs_, round);
                    // Nobody adds the chunk again within a round, so one miss means that it is
                    // gone for good.
                    if (!got) break;
                    found.fetch_add(1);
                    EXPECT_EQ(got->chunk, sector_t(round));
                    put_and_dec_if(cs_, got);
                }
            });
        // The threads are let go before the creator's put, so that their lookups race with the
        // drop to zero.
        go = true;
        put_and_dec_if(cs_, ic);  // the creator's reference
        for (auto& t : threads) t.join();
        EXPECT_EQ(get_and_inc_if(cs_, round), nullptr);
    }
}

TEST(ChunkTables, TeardownOfMissingOrFilledTables) {
    chunk_table empty{};
    put_cow_if_table(&empty);  // never allocated: nothing happens
    put_cow_chunk_table(&empty);
    EXPECT_EQ(get_cow_chunk(&empty, 1), nullptr);
    EXPECT_EQ(get_if_chunk(&empty, 1), nullptr);
    EXPECT_EQ(get_cow_chunk(nullptr, 1), nullptr);

    chunk_table t{};
    ASSERT_EQ(init_chunk_table(&t, 1024), 0);
    // More records than the size asked for, so teardown has to follow chains and not just free one
    // record per bucket.
    for (int i = 0; i < 3000; ++i) {
        cow_chunk* cc = alloc_cow_chunk();
        cc->old_chunk = i;
        add_cow_chunk(&t, cc);
    }
    put_cow_chunk_table(&t);  // frees all 3000 records (ASan reports a leak otherwise)
    EXPECT_EQ(t.table, nullptr);

    // The struct can be used again because teardown left its table null; the injected failure is
    // cleared afterwards so that it cannot reach another test.
    fault_fail_next(fault_kind::vmalloc, 1);
    EXPECT_EQ(init_chunk_table(&t, 1024), -ENOMEM);
    fault_reset_all();
}

}  // namespace
}  // namespace vsm::test
