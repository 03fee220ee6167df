// Two adjoining partitions of one disk, each with a session on the real write path: which
// chunks each session copies and what the copies hold, and which tracked regions a write is
// recorded for, whichever sessions claim it.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/testing.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_builder.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

using host::testing::test_bio;

// Partition 1 is sectors 2048+8192 (64 whole chunks), partition 2 follows at 10240+8192; the
// disk holds disk_pattern everywhere but its partition table. The agent has the control device
// open for the change-record fetches.
class PartitionsTest : public DriverTest {
protected:
    static constexpr sector_t kStart[2] = {2048, 10240};
    static constexpr sector_t kSectors = 8192;
    static constexpr sector_t kChunks = kSectors / kChunkSectors;

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_GE(openControl(), 0);
        disks_ = std::make_unique<two_partition_ramdisk>();
        refill();
        klog_clear();
    }
    void TearDown() override {
        for (cow_session*& cs : cs_) {
            destroy_session(cs);
            cs = nullptr;
        }
        DriverTest::TearDown();  // unload ends the tracking sessions, which still hook the disk
        disks_.reset();
    }
    void refill() {
        unsigned char* data = ramdisk_data(disks_->disk());
        for (u64 i = kStart[0] << SECTOR_SHIFT; i < (kStart[1] + kSectors) << SECTOR_SHIFT; ++i)
            data[i] = disk_pattern(i);
    }
    block_device* part(int i) const { return disks_->part(i); }
    block_device* whole() const { return disks_->part(0)->bd_contains; }
    int minor(int i) const { return disks_->disk()->first_minor + 1 + i; }

    // A session on partition i, hooked and registered as a start does, with change tracking
    // when asked for.
    cow_session* session(int i, int id, bool tracked) {
        cow_session* cs = build_session(part(i), id);
        if (!cs || !tracked) return cs;
        cs->mode = CHANGE_TRACKING;
        lock_debug_down(&workLock);
        EXPECT_EQ(cts_attach_session(cs), 0);
        cts_begin_baseline(cs);
        cts_start_session(cs);
        up(&workLock);
        return cs;
    }
    int write(block_device* bdev, sector_t sector, std::size_t bytes) {
        test_bio b(bdev, WRITE, sector, bytes);
        b.fill(7);
        return b.run();
    }

    struct record {
        u64 minor, start, count;
        bool operator==(const record&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const record& r) {
            return os << "(minor " << r.minor << ", " << r.start << "+" << r.count << ")";
        }
    };
    // The queued change records (a fetch that does not wait); tracking must be complete.
    std::vector<record> records() {
        EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
        uaddr_t req = userBuffer(sizeof(change_recrod_request_v2));
        uaddr_t cru = userBuffer(16 * sizeof(change_record_usr_v2));
        *userPtr<change_recrod_request_v2>(req) = {16, -1, -1, cru};
        long n = ioctl(IOCTL_GET_CHANGED_RECORDS_V2, req);
        EXPECT_GE(n, 0);
        EXPECT_EQ(userPtr<change_recrod_request_v2>(req)->tracking, 1);
        std::vector<record> out;
        for (long i = 0; i < n; ++i) {
            auto* r = static_cast<change_record_usr_v2*>(
                user_ptr(agent_, cru + i * sizeof(change_record_usr_v2), sizeof(change_record_usr_v2)));
            EXPECT_EQ(r->major, u64(disks_->disk()->major));
            out.push_back({r->minor, r->start_sector, r->num_sectors});
        }
        return out;
    }

    std::unique_ptr<two_partition_ramdisk> disks_;
    cow_session* cs_[2] = {};
};

// Each session copies exactly the chunks of its own partition that the write overlaps, and each
// copy holds its partition's bytes: the first sector after partition 1 is partition 2's alone,
// and a write of the whole disk that begins before a partition still protects it.
TEST_F(PartitionsTest, WriteIsCopiedOnlyBySessionsWhosePartitionItOverlaps) {
    struct {
        const char* what;
        int dev;  // 0, 1: that partition; -1: the whole disk (absolute sectors)
        sector_t sector;
        std::size_t bytes;
        std::vector<sector_t> chunks[2];
    } cases[] = {
        {"partition 2's first block", 1, 0, 4096, {{}, {0}}},
        {"partition 1's last block", 0, kSectors - 8, 4096, {{kChunks - 1}, {}}},
        {"across the boundary", -1, kStart[1] - 8, 8192, {{kChunks - 1}, {0}}},
        {"from before partition 1", -1, kStart[0] - 8, 8192, {{0}, {}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        refill();
        for (int i = 0; i < 2; ++i) cs_[i] = session(i, i + 1, false);
        ASSERT_EQ(write(c.dev < 0 ? whole() : part(c.dev), c.sector, c.bytes), 0);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(preserved_chunks(cs_[i], kChunks + 1), c.chunks[i]);
            EXPECT_EQ(error_text(cs_[i]), "");
            stand_in_io io(agent_);
            EXPECT_EQ(io.drain(cs_[i]), static_cast<int>(c.chunks[i].size()));
            for (sector_t chunk : c.chunks[i])
                EXPECT_EQ(io.slot_bytes(preserved(cs_[i], chunk)), original_chunk(kStart[i], kSectors, chunk))
                    << "chunk " << chunk;
        }
        for (cow_session*& cs : cs_) {
            destroy_session(cs);
            cs = nullptr;
        }
    }
}

// With both partitions tracked, a write is recorded once for each region it overlaps, in that
// region's numbering and with only its sectors there.
TEST_F(PartitionsTest, WriteIsRecordedForEveryTrackedRegionItOverlaps) {
    for (int i = 0; i < 2; ++i) cs_[i] = session(i, i + 1, true);
    struct {
        const char* what;
        int dev;
        sector_t sector;
        std::size_t bytes;
        std::vector<record> want;
    } cases[] = {
        {"partition 2's first block", 1, 0, 4096, {{u64(minor(1)), 0, 8}}},
        {"partition 1", 0, 8, 4096, {{u64(minor(0)), 8, 8}}},
        {"across the boundary", -1, kStart[1] - 8, 8192,
         {{u64(minor(0)), kSectors - 8, 8}, {u64(minor(1)), 0, 8}}},
        {"before both", -1, 100, 4096, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(write(c.dev < 0 ? whole() : part(c.dev), c.sector, c.bytes), 0);
        EXPECT_EQ(records(), c.want);
    }
}

// The region's tracking session records its writes whether the session that claims them first
// tracks changes or not, and after its own snapshot session has gone.
TEST_F(PartitionsTest, WriteIsRecordedWhicheverSessionClaimsIt) {
    const record at8{u64(minor(0)), 8, 8};
    cs_[0] = session(0, 1, false);  // claims first, tracks nothing
    cs_[1] = session(0, 2, true);
    ASSERT_EQ(write(part(0), 8, 4096), 0);
    EXPECT_EQ(records(), std::vector<record>{at8});

    for (cow_session*& cs : cs_) {
        destroy_session(cs);
        cs = nullptr;
    }
    cs_[0] = session(0, 3, false);  // a later snapshot without change tracking
    ASSERT_EQ(write(part(0), 8, 4096), 0);
    EXPECT_EQ(records(), std::vector<record>{at8});

    destroy_session(cs_[0]);
    cs_[0] = nullptr;
    ASSERT_EQ(write(part(0), 8, 4096), 0);  // no session at all
    EXPECT_EQ(records(), std::vector<record>{at8});
}

}  // namespace
}  // namespace vsm::test
