// A loaded module on a fresh host, with an agent process that has the control device open.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "backupdriver/cow.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/common/waiters.h"
#include "tests/common/watched_thread.h"

namespace vsm::test {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;

inline constexpr const char* kControlNode = "/dev/vsmdriver";

using testutil::eventually;
using testutil::waiters;
using testutil::watched_thread;

// A ramdisk with partitions 1 (sectors 2048+8192) and 2 (10240+8192), both opened for reading
// and writing.
class two_partition_ramdisk {
public:
    two_partition_ramdisk() {
        disk_ = ramdisk_create(20480, 16);
        EXPECT_NE(disk_, nullptr);
        mbr_part parts[] = {{2048, 8192, 0x83}, {10240, 8192, 0x83}};
        mbr_build(ramdisk_data(disk_), parts, 2);
        EXPECT_EQ(rescan_partitions(disk_), 0);
        for (int i = 0; i < 2; ++i) {
            part_[i] = bdget(MKDEV(disk_->major, disk_->first_minor + 1 + i));
            EXPECT_EQ(blkdev_get(part_[i], FMODE_READ | FMODE_WRITE), 0);
        }
    }
    ~two_partition_ramdisk() {
        for (block_device* b : part_) {
            blkdev_put(b, FMODE_READ | FMODE_WRITE);
            bdput(b);
        }
        ramdisk_destroy(disk_);
    }
    two_partition_ramdisk(const two_partition_ramdisk&) = delete;
    two_partition_ramdisk& operator=(const two_partition_ramdisk&) = delete;
    gendisk* disk() const { return disk_; }
    block_device* part(int i) const { return part_[i]; }

private:
    gendisk* disk_ = nullptr;
    block_device* part_[2] = {};
};

// Loads the module and makes the control device's node; the test body runs as a thread of the
// agent process "jzr_agent" (the agent's processes are named "jzr...").
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        klog_clear();
        ASSERT_EQ(load_module(&vsm_module), 0);
        agent_ = process_create("jzr_agent");
        process_enter(agent_);
        if (!dev_node_lookup(kControlNode, nullptr, nullptr)) {
            ASSERT_EQ(sys_mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSM_CHAR_MAJOR, 0)), 0);
        }
    }
    void TearDown() override {
        closeControl();
        process_enter(nullptr);
        process_destroy(agent_);
        if (vsm_module.state == MODULE_STATE_LIVE) {
            EXPECT_EQ(unload_module(&vsm_module), 0);
        }
        vfs_unlink_node(kControlNode);
    }
    int openControl() {
        fd_ = sys_open(kControlNode, O_RDWR);
        return fd_;
    }
    void closeControl() {
        if (fd_ >= 0) sys_close(fd_);
        fd_ = -1;
    }
    // Maps a zeroed user buffer in the agent and answers its address.
    uaddr_t userBuffer(std::size_t size) { return user_map(agent_, size); }
    template <typename T>
    T* userPtr(uaddr_t addr) { return static_cast<T*>(user_ptr(agent_, addr, sizeof(T))); }
    // The ioctl result, and errno when it failed.
    long ioctl(unsigned cmd, unsigned long arg, int* err = nullptr) {
        errno = 0;
        long r = sys_ioctl(fd_, cmd, arg);
        if (err) *err = errno;
        return r;
    }

    process* agent_ = nullptr;
    int fd_ = -1;
};

}  // namespace vsm::test
