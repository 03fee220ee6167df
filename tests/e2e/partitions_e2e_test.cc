// Snapshots of two adjoining partitions of one disk, end to end: the first partition is a whole
// number of chunks, so its end is partition 2's first chunk boundary; sessions on both, started
// one after the other, each with an I/O thread; writes at and across the boundary.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/control.h"
#include "backupdriver/cow.h"
#include "host/syscalls.h"
#include "rig/machine.h"
#include "tests/common/device_io.h"
#include "tests/e2e/e2e_boot.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

constexpr sector_t kStart[2] = {2048, 2048 + 64 * 128};
constexpr sector_t kSectors[2] = {64 * 128, 8000};  // partition 2 ends inside a chunk
constexpr sector_t kDiskSectors = kStart[1] + kSectors[1] + 2048;

// A byte of the disk's original contents, by absolute byte: every sector differs.
unsigned char disk_byte(u64 byte) {
    const u64 x = (byte / 512 + 1) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned char>((x >> (byte % 8 * 8)) + byte % 512 / 8 * 3);
}

class AdjacentPartitionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig::machine_spec spec;
        spec.scratch = "vsm-parts";
        for (int i = 0; i < 2; ++i) spec.disk.parts.push_back({kStart[i], kSectors[i]});
        spec.disk.sectors = kDiskSectors;
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) buf[i] = disk_byte(off + i);
        };
        m_ = bootMachine(spec);
        ASSERT_NE(m_, nullptr);
        dir_ = m_->dir();
        disk_ = m_->disk();
        whole_node_ = std::string("/dev/") + disk_->disk_name;
        for (int i = 0; i < 2; ++i) node_[i] = m_->dev(i).node;
        agent_ = m_->agent();
        writer_ = m_->add_process("writer");
        ctl_ = &m_->control();
    }
    void TearDown() override {
        if (m_) {
            EXPECT_EQ(m_->teardown(), 0) << "the module unloads";
        }
    }

    // A tracked session on partition i with one I/O thread; answers its id.
    int start(int i) {
        agent::start_params p = m_->dev(i).session_params((dir_ / ("cow" + std::to_string(i))).string());
        p.device_name = "part" + std::to_string(i + 1);
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->start(p, reply).ok());
        const int id = reply.id;
        agent::lend_params t;
        t.session = id;
        t.cow_path = (dir_ / ("cow.thread." + std::to_string(id))).string();
        t.on_return = [](const agent::result& r) { EXPECT_EQ(r.value, 0); };
        std::string err;
        EXPECT_TRUE(m_->io().lend(t, &err)) << err;
        return id;
    }
    void stopAll(const std::vector<int>& ids) {
        snap_shot_request reply{};
        for (int id : ids) EXPECT_TRUE(ctl_->stop(id, reply).ok());
        m_->io().join();
    }

    // Reads or writes [off, off + len) of a device node as process p, in one request.
    std::vector<unsigned char> read(process* p, const std::string& node, u64 off, std::size_t len) {
        std::vector<unsigned char> out(len);
        EXPECT_EQ(testutil::read_node(p, node, off, out), ssize_t(len)) << node;
        return out;
    }
    void write(const std::string& node, u64 off, std::size_t len, unsigned char seed) {
        std::vector<unsigned char> data(len);
        for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(seed + i * 13);
        EXPECT_EQ(testutil::write_node(writer_, node, off, data), ssize_t(len)) << node;
    }
    std::vector<unsigned char> partition(int i) { return read(agent_, node_[i], 0, kSectors[i] * 512); }

    std::unique_ptr<rig::machine> m_;
    std::filesystem::path dir_;
    gendisk* disk_ = nullptr;
    std::string whole_node_, node_[2];
    process* agent_ = nullptr;
    process* writer_ = nullptr;
    agent::control* ctl_ = nullptr;
};

struct record {
    int part;
    u64 start, count;
};

// Each snapshot device reads back exactly its partition as it was when its session started,
// and each partition's records name only its own sectors.
TEST_F(AdjacentPartitionsTest, AdjacentPartitionSnapshotsReadBackTheirOwnPartitions) {
    struct {
        const char* what;
        int dev;  // the partition written through, or -1: the whole disk (absolute bytes)
        u64 off;
        std::size_t len;
        std::vector<record> records;
    } cases[] = {
        {"partition 2's first block", 1, 0, 4096, {{1, 0, 8}}},
        {"across the boundary", -1, (kStart[1] - 8) * 512, 8192, {{0, kSectors[0] - 8, 8}, {1, 0, 8}}},
    };
    unsigned char seed = 0x5a;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> before[2];
        std::vector<int> ids;
        for (int i = 0; i < 2; ++i) {
            before[i] = partition(i);
            ids.push_back(start(i));
        }
        write(c.dev < 0 ? whole_node_ : node_[c.dev], c.off, c.len, seed++);
        process* reader = process_create("jzr_reader");
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(read(reader, "/dev/vsm" + std::to_string(ids[i]), 0, kSectors[i] * 512) == before[i])
                << "the snapshot of partition " << i + 1 << " differs from the partition at its start";
            bool written = false;
            for (const record& r : c.records) written |= r.part == i;
            EXPECT_EQ(partition(i) != before[i], written);
        }
        process_destroy(reader);
        std::vector<session_list> list;
        ASSERT_TRUE(ctl_->sessions(list).ok());
        for (int i = 0; i < 2; ++i) EXPECT_EQ(list[i].error, 0);

        ASSERT_TRUE(ctl_->unblock_records().ok());
        agent::change_batch batch;
        ASSERT_TRUE(ctl_->changed_records(16, batch).ok());
        EXPECT_TRUE(batch.tracking);
        ASSERT_EQ(batch.records.size(), c.records.size());
        for (std::size_t r = 0; r < c.records.size(); ++r) {
            EXPECT_EQ(batch.records[r].minor, u64(disk_->first_minor + 1 + c.records[r].part));
            EXPECT_EQ(batch.records[r].start_sector, c.records[r].start);
            EXPECT_EQ(batch.records[r].num_sectors, c.records[r].count);
        }
        stopAll(ids);
    }
}

}  // namespace
}  // namespace vsm::e2e
