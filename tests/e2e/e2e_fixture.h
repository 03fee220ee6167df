// A whole system for end-to-end tests: an image-file disk with an MBR partition that does not
// start at sector 0, a test filesystem mounted on it, the module loaded, and an agent process
// "jzr_agent" with the control device open. Everything is driven through the syscall surface.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/control.h"
#include "backupdriver/cow.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/fs/testfs.h"
#include "host/syscalls.h"
#include "host/testing.h"

namespace vsm::e2e {

inline constexpr sector_t kPartStart = 2048;
inline constexpr sector_t kPartSectors = 16000;  // 125 chunks: the last one is partial
inline constexpr sector_t kDiskSectors = kPartStart + kPartSectors + 2048;

// A byte of the device's original contents: the first bytes of a sector identify it.
inline unsigned char original_byte(u64 byte) {
    const u64 x = (byte / 512 + 1) * 0x9E3779B97F4A7C15ull;
    const unsigned shift = unsigned(byte % 8) * 8;
    return static_cast<unsigned char>((x >> shift) + (byte % 512) / 8 * 3);
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() /
               ("vsm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        makeImage();
        disk_ = filedisk_create(image_.c_str(), 16, 4, read_only_);
        ASSERT_NE(disk_, nullptr);
        part_dev_ = MKDEV(disk_->major, disk_->first_minor + 1);
        part_node_ = std::string("/dev/") + disk_->disk_name + "1";
        sb_ = testfs_mount(part_dev_, read_only_ ? MS_RDONLY : 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
        klog_clear();
        ASSERT_EQ(load_module(&vsm_module), 0);
        agent_ = process_create("jzr_agent");
        process_enter(agent_);
        ctl_ = std::make_unique<agent::control>(agent_);
        ASSERT_TRUE(ctl_->open());
    }

    void TearDown() override {
        // Unloading through the control device stops every session, so the I/O threads leave.
        if (ctl_ && ctl_->is_open()) ctl_->unload();
        stopThreads();
        clock_set_speed(1);
        ctl_.reset();
        process_enter(nullptr);
        for (process* p : others_) process_destroy(p);
        process_destroy(agent_);
        if (vsm_module.state == MODULE_STATE_LIVE) {
            EXPECT_EQ(unload_module(&vsm_module), 0);
        }
        if (!IS_ERR_OR_NULL(sb_)) testfs_umount(sb_);
        filedisk_destroy(disk_);
        vfs_unlink_node("/dev/vsmdriver");
        std::filesystem::remove_all(dir_);
    }

    void makeImage() {
        image_ = (dir_ / "disk.img").string();
        std::vector<unsigned char> data(kDiskSectors * 512);
        for (u64 i = 0; i < data.size(); ++i) data[i] = original_byte(i >= kPartStart * 512 ? i - kPartStart * 512 : i);
        mbr_part p{uint32_t(kPartStart), uint32_t(kPartSectors), 0x83};
        mbr_build(data.data(), &p, 1);
        FILE* f = std::fopen(image_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }

    agent::start_params params(const std::string& cow_base = "cow") const {
        agent::start_params p;
        p.major = int(MAJOR(part_dev_));
        p.minor = int(MINOR(part_dev_));
        p.device_name = "sda1";
        p.device_path = part_node_;
        p.backing_file = (dir_ / cow_base).string();
        p.backing_dev = "/dev/host";
        return p;
    }

    // Starts a session and answers its id (a failure fails the test).
    int startSession(const std::string& cow_base = "cow", int mode = CHANGE_TRACKING | USER_SPACE_FILE) {
        agent::start_params p = params(cow_base);
        p.mode = mode;
        snap_shot_request reply{};
        agent::result r = ctl_->start(p, reply);
        EXPECT_TRUE(r.ok()) << "start failed, errno " << r.err;
        return reply.id;
    }

    // Opens a COW file in the agent and lends a thread to session `id`; the thread stays in the
    // driver until the session ends.
    void runIoThread(int id, int thread_no, int buffer = 65536) {
        std::string path = (dir_ / ("cow." + std::to_string(id) + "." + std::to_string(thread_no))).string();
        int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        cow_paths_.push_back(path);
        uaddr_t buf = user_map(agent_, buffer);
        threads_.push_back(process_spawn(agent_, [this, id, thread_no, fd, buf, buffer] {
            agent::result r = ctl_->run_io_thread(thread_no, id, fd, buf, buffer);
            EXPECT_EQ(r.value, 0);
            sys_close(fd);
        }));
    }
    void stopThreads() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Writes `len` bytes at partition byte `off` from an ordinary process (direct I/O bios).
    void writeDevice(u64 off, const std::vector<unsigned char>& data, process* p = nullptr) {
        if (!p) {
            p = process_create("writer");
            others_.push_back(p);
        }
        std::thread([&] {
            process_enter(p);
            int fd = sys_open(part_node_.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(p, data.size());
            std::memcpy(user_ptr(p, buf, data.size()), data.data(), data.size());
            EXPECT_EQ(sys_pwrite(fd, buf, data.size(), loff_t(off)), ssize_t(data.size()));
            user_unmap(p, buf);
            sys_close(fd);
            process_enter(nullptr);
        }).join();
    }
    std::vector<unsigned char> readDevice(const std::string& node, u64 off, std::size_t len,
                                          process* p) {
        std::vector<unsigned char> out(len);
        std::thread([&] {
            process_enter(p);
            int fd = sys_open(node.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(p, len);
            EXPECT_EQ(sys_pread(fd, buf, len, loff_t(off)), ssize_t(len));
            std::memcpy(out.data(), user_ptr(p, buf, len), len);
            user_unmap(p, buf);
            sys_close(fd);
            process_enter(nullptr);
        }).join();
        return out;
    }
    process* otherProcess(const char* name) {
        process* p = process_create(name);
        others_.push_back(p);
        return p;
    }
    static std::vector<unsigned char> pattern(std::size_t len, unsigned char seed) {
        std::vector<unsigned char> v(len);
        for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(seed + i * 13);
        return v;
    }

    static inline int counter_ = 0;
    bool read_only_ = false;  // the disk opens its image read-only and the filesystem mounts so
    std::filesystem::path dir_;
    std::string image_;
    gendisk* disk_ = nullptr;
    dev_t part_dev_ = 0;
    std::string part_node_;
    super_block* sb_ = nullptr;
    process* agent_ = nullptr;
    std::vector<process*> others_;
    std::unique_ptr<agent::control> ctl_;
    std::vector<std::thread> threads_;
    std::vector<std::string> cow_paths_;
};

}  // namespace vsm::e2e
