// A whole system for end-to-end tests, built by rig: an image-file disk with an MBR partition
// that does not start at sector 0, a test filesystem mounted on it, the module loaded, and an
// agent process "jzr_agent" with the control device open. Everything is driven through the
// syscall surface.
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

#include "agent/backup.h"
#include "agent/control.h"
#include "agent/verify.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"
#include "host/fs/testfs.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "rig/machine.h"
#include "tests/common/device_io.h"
#include "tests/e2e/e2e_boot.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;

inline constexpr sector_t kPartStart = 2048;
inline constexpr sector_t kPartSectors = 15960;  // 125 chunks: 124 whole ones and one of 88 sectors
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
        rig::machine_spec spec;
        spec.scratch = "vsm-e2e";
        spec.disk.read_only = read_only_;
        spec.disk.parts = {{kPartStart, kPartSectors}};
        spec.disk.sectors = kDiskSectors;
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) {
                const u64 b = off + i;
                buf[i] = original_byte(b >= kPartStart * 512 ? b - kPartStart * 512 : b);
            }
        };
        spec.clear_log = true;
        m_ = bootMachine(spec);
        ASSERT_NE(m_, nullptr);
        dir_ = m_->dir();
        image_ = m_->image();
        disk_ = m_->disk();
        part_dev_ = m_->dev().dev;
        part_node_ = m_->dev().node;
        sb_ = m_->dev().sb;
        agent_ = m_->agent();
        ctl_ = &m_->control();
    }

    void TearDown() override {
        if (!m_) return;
        // Unloading through the control device stops every session, so the I/O threads leave.
        if (ctl_->is_open()) ctl_->unload();
        stopThreads();
        ctl_->close();
        clock_set_speed(1);
        EXPECT_EQ(m_->teardown(), 0) << "the module unloads";
    }

    agent::start_params params(const std::string& cow_base = "cow") const {
        return m_->dev().session_params((dir_ / cow_base).string());
    }

    // A backup job on the partition: its COW files in the scratch folder, two I/O threads with
    // 1 MiB buffers, the device captured around each start into *state.
    agent::job_config jobConfig(agent::device_state* state, std::string* capture_error) const {
        agent::job_config cfg;
        cfg.device_node = part_node_;
        cfg.device_name = m_->dev().name;
        cfg.major = int(MAJOR(part_dev_));
        cfg.minor = int(MINOR(part_dev_));
        cfg.session = {dir_.string(), cfg.device_name, 2, 1 << 20};
        cfg.around_start =
            agent::capture_around_start(agent_, part_dev_, part_node_, true, state, capture_error);
        return cfg;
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

    // The lending of thread `thread_no` to session `id` with a COW file of its own
    // ("cow.<id>.<thread_no>" in the scratch folder).
    agent::lend_params lendParams(int id, int thread_no) const {
        agent::lend_params p;
        p.session = id;
        p.thread_no = thread_no;
        p.cow_path = (dir_ / ("cow." + std::to_string(id) + "." + std::to_string(thread_no))).string();
        return p;
    }
    // Lends session `id` a thread with a COW file of its own; the thread stays in the driver
    // until the session ends, and its service must end without an error.
    void runIoThread(int id, int thread_no, int buffer = 65536) {
        agent::lend_params p = lendParams(id, thread_no);
        p.buffer = buffer;
        p.wait = false;
        p.on_return = [](const agent::result& r) { EXPECT_EQ(r.value, 0); };
        std::string err;
        ASSERT_TRUE(m_->io().lend(p, &err)) << err;
    }
    // The COW files of the threads lent so far, in order.
    std::vector<std::string> cowPaths() const { return m_->io().files(); }
    // Waits for every lent thread and every thread a test started in threads_.
    void stopThreads() {
        m_->io().join();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Writes `data` at byte `off` of the partition (or of another device node) as an ordinary
    // process, in one request (direct I/O bios).
    void writeDevice(u64 off, const std::vector<unsigned char>& data, process* p = nullptr,
                     const std::string& node = {}) {
        if (!p) p = otherProcess("writer");
        const std::string& path = node.empty() ? part_node_ : node;
        EXPECT_EQ(testutil::write_node(p, path, off, data), ssize_t(data.size())) << path;
    }
    std::vector<unsigned char> readDevice(const std::string& node, u64 off, std::size_t len,
                                          process* p) {
        std::vector<unsigned char> out(len);
        EXPECT_EQ(testutil::read_node(p, node, off, out), ssize_t(len)) << node;
        return out;
    }
    process* otherProcess(const char* name) { return m_->add_process(name); }
    // The driver's record of running session `id` (looked up under workLock), or null; valid
    // until the session stops.
    static cow_session* sessionById(int id) {
        lock_debug_down(&workLock);
        cow_session* cs = get_cow_session_by_id(id);
        up(&workLock);
        return cs;
    }
    static std::vector<unsigned char> pattern(std::size_t len, unsigned char seed) {
        std::vector<unsigned char> v(len);
        for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(seed + i * 13);
        return v;
    }

    bool read_only_ = false;  // the disk opens its image read-only and the filesystem mounts so
    std::unique_ptr<rig::machine> m_;
    // What the machine holds, under the names the tests use.
    std::filesystem::path dir_;
    std::string image_;
    gendisk* disk_ = nullptr;
    dev_t part_dev_ = 0;
    std::string part_node_;
    super_block* sb_ = nullptr;
    process* agent_ = nullptr;
    agent::control* ctl_ = nullptr;
    std::vector<std::thread> threads_;  // threads a test starts itself, joined by stopThreads
};

}  // namespace vsm::e2e
