// A loaded module on a fresh host, with an agent process that has the control device open.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backupdriver/cow.h"
#include "host/syscalls.h"

namespace vsm::test {

inline constexpr const char* kControlNode = "/dev/vsmdriver";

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
