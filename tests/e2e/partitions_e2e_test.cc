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
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/fs/testfs.h"
#include "host/syscalls.h"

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
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("vsm-parts-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string image = (dir_ / "disk.img").string();
        std::vector<unsigned char> data(kDiskSectors * 512);
        for (u64 i = 0; i < data.size(); ++i) data[i] = disk_byte(i);
        mbr_part parts[2];
        for (int i = 0; i < 2; ++i) parts[i] = {uint32_t(kStart[i]), uint32_t(kSectors[i]), 0x83};
        mbr_build(data.data(), parts, 2);
        FILE* f = std::fopen(image.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
        disk_ = filedisk_create(image.c_str(), 16, 4);
        ASSERT_NE(disk_, nullptr);
        whole_node_ = std::string("/dev/") + disk_->disk_name;
        for (int i = 0; i < 2; ++i) {
            node_[i] = whole_node_ + std::to_string(i + 1);
            sb_[i] = testfs_mount(MKDEV(disk_->major, disk_->first_minor + 1 + i));
            ASSERT_FALSE(IS_ERR_OR_NULL(sb_[i]));
        }
        ASSERT_EQ(load_module(&vsm_module), 0);
        agent_ = process_create("jzr_agent");
        writer_ = process_create("writer");
        process_enter(agent_);
        ctl_ = std::make_unique<agent::control>(agent_);
        ASSERT_TRUE(ctl_->open());
    }
    void TearDown() override {
        if (ctl_ && ctl_->is_open()) ctl_->unload();
        for (auto& t : threads_) t.join();
        ctl_.reset();
        process_enter(nullptr);
        process_destroy(writer_);
        process_destroy(agent_);
        if (vsm_module.state == MODULE_STATE_LIVE) {
            EXPECT_EQ(unload_module(&vsm_module), 0);
        }
        for (super_block* sb : sb_)
            if (!IS_ERR_OR_NULL(sb)) testfs_umount(sb);
        filedisk_destroy(disk_);
        vfs_unlink_node("/dev/vsmdriver");
        std::filesystem::remove_all(dir_);
    }

    // A tracked session on partition i with one I/O thread; answers its id.
    int start(int i) {
        agent::start_params p;
        p.major = disk_->major;
        p.minor = disk_->first_minor + 1 + i;
        p.device_name = "part" + std::to_string(i + 1);
        p.device_path = node_[i];
        p.backing_file = (dir_ / ("cow" + std::to_string(i))).string();
        p.backing_dev = "/dev/host";
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->start(p, reply).ok());
        const int id = reply.id;
        const std::string cow = (dir_ / ("cow.thread." + std::to_string(id))).string();
        const int fd = sys_open(cow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        const uaddr_t buf = user_map(agent_, 65536);
        threads_.push_back(process_spawn(agent_, [this, id, fd, buf] {
            EXPECT_EQ(ctl_->run_io_thread(0, id, fd, buf, 65536).value, 0);
            sys_close(fd);
        }));
        EXPECT_TRUE(ctl_->thread_wait(id).ok());
        return id;
    }
    void stopAll(const std::vector<int>& ids) {
        snap_shot_request reply{};
        for (int id : ids) EXPECT_TRUE(ctl_->stop(id, reply).ok());
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Reads or writes [off, off + len) of a device node as process p, in one request.
    std::vector<unsigned char> read(process* p, const std::string& node, u64 off, std::size_t len) {
        std::vector<unsigned char> out(len);
        process_spawn(p, [&] {
            int fd = sys_open(node.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(p, len);
            EXPECT_EQ(sys_pread(fd, buf, len, loff_t(off)), ssize_t(len)) << node;
            std::memcpy(out.data(), user_ptr(p, buf, len), len);
            user_unmap(p, buf);
            sys_close(fd);
        }).join();
        return out;
    }
    void write(const std::string& node, u64 off, std::size_t len, unsigned char seed) {
        process_spawn(writer_, [&] {
            int fd = sys_open(node.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(writer_, len);
            auto* mem = static_cast<unsigned char*>(user_ptr(writer_, buf, len));
            for (std::size_t i = 0; i < len; ++i) mem[i] = static_cast<unsigned char>(seed + i * 13);
            EXPECT_EQ(sys_pwrite(fd, buf, len, loff_t(off)), ssize_t(len));
            user_unmap(writer_, buf);
            sys_close(fd);
        }).join();
    }
    std::vector<unsigned char> partition(int i) { return read(agent_, node_[i], 0, kSectors[i] * 512); }

    std::filesystem::path dir_;
    gendisk* disk_ = nullptr;
    std::string whole_node_, node_[2];
    super_block* sb_[2] = {};
    process* agent_ = nullptr;
    process* writer_ = nullptr;
    std::unique_ptr<agent::control> ctl_;
    std::vector<std::thread> threads_;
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
