// Snapshot-device reads of a chunk that other snapshot reads are reading from the disk: they
// join the registration without the session's preparation lock, and still return the snapshot's
// data when the chunk was written through the snapshot device meanwhile.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "host/testing.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

using host::testing::test_bio;

// A partition of 16 chunks on a ramdisk with one session and its replica open; the first
// snapshot read of chunk 7 is held on the disk, so that its registration stays.
class JoinedReadTest : public DriverTest {
protected:
    static constexpr sector_t kStart = 2048;
    static constexpr sector_t kChunks = 16;
    static constexpr sector_t kSectors = kChunks * kChunkSectors;
    static constexpr sector_t kChunk = 7;

    void SetUp() override {
        DriverTest::SetUp();
        disk_ = std::make_unique<ram_partition>(kStart + kSectors + 2048, kStart, kSectors);
        cs_ = build_session(disk_->part(), 1);
        ASSERT_NE(cs_, nullptr);
        id_ = blkdev_clone(cs_->dev, cs_, virt_request);
        ASSERT_GT(id_, 0);
        replica_ = open_by_devnum(MKDEV(CLONE_MAJOR, unsigned(id_)), FMODE_READ | FMODE_WRITE);
        ASSERT_FALSE(IS_ERR(replica_));
        disk_hold(disk_->disk(), DISK_HOLD_READS);
        held_ = std::make_unique<test_bio>(replica_, READ, kChunk * kChunkSectors, 4096);
        held_->submit();
        ASSERT_TRUE(disk_wait_held(disk_->disk(), 1, 20000));
        disk_hold(disk_->disk(), 0);  // the first read stays held; later bios are served
        ASSERT_EQ(readers(), 1u);
    }
    void TearDown() override {
        disk_hold(disk_->disk(), 0);
        disk_release_held(disk_->disk());
        if (held_) {
            EXPECT_EQ(held_->wait(), 0);
        }
        held_.reset();
        if (!IS_ERR_OR_NULL(replica_)) {
            blkdev_put(replica_, FMODE_READ | FMODE_WRITE);
            bdput(replica_);
        }
        if (id_ > 0) blkdev_unclone(id_);
        destroy_session(cs_);
        disk_.reset();
        DriverTest::TearDown();
    }
    // The reads registered on the chunk, 0 when it has no node.
    unsigned readers() {
        spin_irqsave_guard g(&cs_->write_list_lock);
        rb_wl* wl = rb_serach_wl(&cs_->write_locks, kChunk);
        return wl ? unsigned(wl->reads) : 0u;
    }
    std::unique_ptr<ram_partition> disk_;
    cow_session* cs_ = nullptr;
    int id_ = 0;
    block_device* replica_ = nullptr;
    std::unique_ptr<test_bio> held_;
};

// A second read of the chunk joins the held read's node while another request holds the
// preparation lock, and reads the snapshot's bytes; its completion leaves the node to the first.
TEST_F(JoinedReadTest, ReadJoinsARegisteredChunkWithoutThePreparationLock) {
    const std::vector<unsigned char> want = original_chunk(kStart, kSectors, kChunk);
    test_bio rd(replica_, READ, kChunk * kChunkSectors + 3 * 8, 4096);
    lock_debug_down(chunk_work_lock(cs_, kChunk));
    std::thread reader([&] {
        process_enter(agent_);
        rd.submit();
        process_enter(nullptr);
    });
    const bool ended = eventually([&] { return rd.completed(); });
    up(chunk_work_lock(cs_, kChunk));
    reader.join();
    EXPECT_TRUE(ended) << "the read waited for the preparation lock";
    ASSERT_EQ(rd.wait(), 0);
    bool same = true;
    for (std::size_t i = 0; i < 4096 && same; ++i) same = rd.at(i) == want[3 * 4096 + i];
    EXPECT_TRUE(same);
    EXPECT_EQ(readers(), 1u);
    EXPECT_EQ(preserved_chunks(cs_, kChunks), std::vector<sector_t>{});
}

// A write through the snapshot device preserves the chunk with its data while the first read is
// still held: a later read of that page must return what was written, not the disk's bytes.
TEST_F(JoinedReadTest, ReadAfterASnapshotWriteOfTheChunkSeesTheWrite) {
    test_bio wr(replica_, WRITE, kChunk * kChunkSectors + 2 * 8, 4096);
    wr.fill(5);
    ASSERT_EQ(wr.run(), 0);
    ASSERT_NE(preserved(cs_, kChunk), nullptr);
    std::vector<unsigned char> want(4096);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = test_bio::pattern(5, i);
    test_bio rd(replica_, READ, kChunk * kChunkSectors + 2 * 8, 4096);
    rd.submit();
    stand_in_io io(agent_);
    io.drain(cs_);
    ASSERT_EQ(rd.wait(), 0);
    bool same = true;
    for (std::size_t i = 0; i < want.size() && same; ++i) same = rd.at(i) == want[i];
    EXPECT_TRUE(same) << "the read returned the disk's bytes instead of the snapshot write";
    EXPECT_EQ(readers(), 1u) << "the preserved chunk's read did not join the node";
}

}  // namespace
}  // namespace vsm::test
