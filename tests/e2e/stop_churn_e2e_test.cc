// Sessions started and stopped over and over on two partitions of one disk while ordinary
// processes keep writing to both partitions, then an unload under the same writers: no write
// may fail or be lost, and no start, stop or unload may hang. VSM_CHURN_CYCLES sets the number
// of start/stop cycles (default 40) for longer runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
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
namespace {

constexpr sector_t kChunkSectors = 128;
constexpr sector_t kPartSectors = 32 * kChunkSectors;  // a whole number of chunks
constexpr sector_t kPartStart[2] = {2048, 2048 + kPartSectors};  // adjacent partitions
constexpr sector_t kDiskSectors = kPartStart[1] + kPartSectors + 2048;
constexpr int kWriters = 6;  // three on each partition, each on blocks of its own
constexpr u64 kBlock = 4096;
constexpr u64 kRegionBlocks = kPartSectors * 512 / kBlock / 3;
constexpr long kWritesPerCycle = 60;  // writes that land while each cycle's sessions run

int churn_cycles() {
    const char* env = std::getenv("VSM_CHURN_CYCLES");
    int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 40;
}

// Fails the run when a step does not return within a generous bound, naming the step: a hung
// stop would otherwise stall the test until CTest kills it, without saying what hung.
class step_watchdog {
public:
    explicit step_watchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { run(); }) {}
    ~step_watchdog() {
        {
            std::lock_guard g(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void arm(std::string what) {
        std::lock_guard g(m_);
        what_ = std::move(what);
        armed_ = true;
        ++generation_;
        cv_.notify_all();
    }
    void disarm() {
        std::lock_guard g(m_);
        armed_ = false;
        cv_.notify_all();
    }

private:
    void run() {
        std::unique_lock g(m_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(g);
                continue;
            }
            unsigned long gen = generation_;
            if (!cv_.wait_for(g, bound_, [&] { return quit_ || !armed_ || generation_ != gen; })) {
                std::fprintf(stderr, "stop churn: %s did not return within %lld s\n", what_.c_str(),
                             static_cast<long long>(bound_.count()));
                std::abort();
            }
        }
    }

    std::chrono::seconds bound_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string what_;
    bool armed_ = false, quit_ = false;
    unsigned long generation_ = 0;
    std::thread thread_;
};

// Block b of writer w holds, after its n-th write, bytes that name all three.
unsigned char block_byte(int w, u64 b, unsigned n, u64 i) {
    return static_cast<unsigned char>(w * 67 + b * 29 + n * 13 + i * 7 + (i >> 8));
}

// One ordinary process writing 4 KiB blocks of its own region of a partition at random, with
// direct I/O through the partition's device node, until told to stop.
struct writer {
    int no = 0;
    int part = 0;
    u64 first_block = 0;  // partition-relative
    process* proc = nullptr;
    std::vector<unsigned> writes;  // per block of the region: writes done, 0 for none
    long failed = 0;
    int last_errno = 0;
    std::thread thread;
};

class StopChurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("vsm-churn-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        makeImage();
        disk_ = filedisk_create(image_.c_str(), 16, 4);
        ASSERT_NE(disk_, nullptr);
        for (int p = 0; p < 2; ++p) {
            part_dev_[p] = MKDEV(disk_->major, disk_->first_minor + 1 + p);
            node_[p] = std::string("/dev/") + disk_->disk_name + std::to_string(p + 1);
            sb_[p] = testfs_mount(part_dev_[p]);
            ASSERT_FALSE(IS_ERR_OR_NULL(sb_[p]));
        }
        ASSERT_EQ(load_module(&vsm_module), 0);
        agent_ = process_create("jzr_agent");
        process_enter(agent_);
        ctl_ = std::make_unique<agent::control>(agent_);
        ASSERT_TRUE(ctl_->open());
    }

    void TearDown() override {
        stopWriters();
        if (ctl_ && ctl_->is_open()) ctl_->unload();
        for (auto& t : io_) t.join();
        ctl_.reset();
        process_enter(nullptr);
        for (auto& w : writers_) process_destroy(w->proc);
        process_destroy(agent_);
        if (vsm_module.state == MODULE_STATE_LIVE) {
            EXPECT_EQ(unload_module(&vsm_module), 0);
        }
        for (super_block* sb : sb_) {
            if (!IS_ERR_OR_NULL(sb)) testfs_umount(sb);
        }
        filedisk_destroy(disk_);
        vfs_unlink_node("/dev/vsmdriver");
        std::filesystem::remove_all(dir_);
    }

    void makeImage() {
        image_ = (dir_ / "disk.img").string();
        std::vector<unsigned char> data(kDiskSectors * 512);
        for (u64 i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
        mbr_part parts[2] = {{uint32_t(kPartStart[0]), uint32_t(kPartSectors), 0x83},
                             {uint32_t(kPartStart[1]), uint32_t(kPartSectors), 0x83}};
        mbr_build(data.data(), parts, 2);
        FILE* f = std::fopen(image_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }

    void startWriters() {
        for (int w = 0; w < kWriters; ++w) {
            auto wr = std::make_unique<writer>();
            wr->no = w;
            wr->part = w % 2;
            wr->first_block = u64(w / 2) * kRegionBlocks;
            wr->writes.assign(kRegionBlocks, 0);
            wr->proc = process_create(("writer" + std::to_string(w)).c_str());
            writer* self = wr.get();
            wr->thread = process_spawn(wr->proc, [this, self] { writeLoop(self); });
            writers_.push_back(std::move(wr));
        }
    }

    void writeLoop(writer* w) {
        int fd = sys_open(node_[w->part].c_str(), O_RDWR);
        if (fd < 0) {
            w->failed++;
            w->last_errno = errno;
            return;
        }
        uaddr_t buf = user_map(w->proc, kBlock);
        auto* data = static_cast<unsigned char*>(user_ptr(w->proc, buf, kBlock));
        std::minstd_rand rng(unsigned(w->no) + 1);
        while (!stop_writers_.load(std::memory_order_relaxed)) {
            u64 b = rng() % kRegionBlocks;
            unsigned n = w->writes[b] + 1;
            for (u64 i = 0; i < kBlock; ++i) data[i] = block_byte(w->no, b, n, i);
            ssize_t got = sys_pwrite(fd, buf, kBlock, loff_t((w->first_block + b) * kBlock));
            if (got != ssize_t(kBlock)) {
                w->failed++;
                w->last_errno = errno;
                w->writes[b] = ~0u;  // contents unknown from here on
            } else if (w->writes[b] != ~0u) {
                w->writes[b] = n;
            }
            writes_done_.fetch_add(1, std::memory_order_relaxed);
            if (int us = pause_us_.load(std::memory_order_relaxed))
                std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
        user_unmap(w->proc, buf);
        sys_close(fd);
    }

    void stopWriters() {
        stop_writers_ = true;
        for (auto& w : writers_)
            if (w->thread.joinable()) w->thread.join();
    }

    // Waits (under the watchdog) until the writers have done `n` more writes.
    void letWritersRun(long n) {
        long until = writes_done_.load() + n;
        while (writes_done_.load() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    // A session on partition p with one I/O thread; answers its id.
    int startSession(int p, int mode, int cycle) {
        agent::start_params sp;
        sp.major = int(MAJOR(part_dev_[p]));
        sp.minor = int(MINOR(part_dev_[p]));
        sp.mode = mode;
        sp.device_name = std::string(disk_->disk_name) + std::to_string(p + 1);
        sp.device_path = node_[p];
        sp.backing_file = (dir_ / ("cow" + std::to_string(p))).string();
        sp.backing_dev = "/dev/host";
        snap_shot_request reply{};
        // The writers slow down while a start builds its tables (costly under the sanitizers
        // with many busy threads), and keep writing through it.
        pause_us_ = 1000;
        agent::result r = ctl_->start(sp, reply);
        pause_us_ = 0;
        EXPECT_TRUE(r.ok()) << "cycle " << cycle << ": start on partition " << p + 1
                            << " failed, errno " << r.err;
        if (!r.ok()) return -1;
        std::string path = (dir_ / ("io." + std::to_string(reply.id))).string();
        int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        uaddr_t buf = user_map(agent_, 65536);
        int id = reply.id;
        io_.push_back(process_spawn(agent_, [this, id, fd, buf] {
            ctl_->run_io_thread(0, id, fd, buf, 65536);
            sys_close(fd);
        }));
        EXPECT_TRUE(ctl_->thread_wait(id).ok()) << "cycle " << cycle;
        return id;
    }

    // Every block a writer wrote holds its last write.
    void expectLastWritesOnDisk() {
        process* reader = process_create("reader");
        std::thread([&] {
            process_enter(reader);
            for (auto& w : writers_) {
                int fd = sys_open(node_[w->part].c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(reader, kBlock);
                auto* got = static_cast<unsigned char*>(user_ptr(reader, buf, kBlock));
                long lost = 0;
                for (u64 b = 0; b < kRegionBlocks; ++b) {
                    unsigned n = w->writes[b];
                    if (n == 0 || n == ~0u) continue;
                    ASSERT_EQ(sys_pread(fd, buf, kBlock, loff_t((w->first_block + b) * kBlock)), ssize_t(kBlock));
                    for (u64 i = 0; i < kBlock; ++i)
                        if (got[i] != block_byte(w->no, b, n, i)) {
                            lost++;
                            break;
                        }
                }
                EXPECT_EQ(lost, 0) << "writer " << w->no << ": blocks without their last write";
                user_unmap(reader, buf);
                sys_close(fd);
            }
            process_enter(nullptr);
        }).join();
        process_destroy(reader);
    }

    std::filesystem::path dir_;
    std::string image_;
    gendisk* disk_ = nullptr;
    dev_t part_dev_[2] = {};
    std::string node_[2];
    super_block* sb_[2] = {};
    process* agent_ = nullptr;
    std::unique_ptr<agent::control> ctl_;
    std::vector<std::thread> io_;
    std::vector<std::unique_ptr<writer>> writers_;
    std::atomic<bool> stop_writers_{false};
    std::atomic<long> writes_done_{0};
    std::atomic<int> pause_us_{0};  // between two writes of a writer
};

// Each cycle snapshots one partition, the two in turn, and every fourth cycle both, so that
// they share the disk's hook and only the second stop removes it. The first half of the cycles
// runs without change tracking, so that stops take the hook away under the writers; in the
// second half tracking keeps the hook, and the unload takes it away.
TEST_F(StopChurnTest, WritesNeverFailWhileSessionsStartAndStop) {
    const int cycles = churn_cycles();
    step_watchdog watchdog(std::chrono::seconds(60));
    startWriters();
    for (int c = 0; c < cycles; ++c) {
        const int mode = USER_SPACE_FILE | (c >= cycles / 2 ? CHANGE_TRACKING : 0);
        const std::string at = "cycle " + std::to_string(c) + ": ";
        int ids[2] = {-1, -1};
        for (int p = 0; p < 2; ++p) {
            if (c % 4 != 3 && p != c % 2) continue;
            watchdog.arm(at + "start on partition " + std::to_string(p + 1));
            ids[p] = startSession(p, mode, c);
        }
        watchdog.arm(at + "writes while the sessions run");
        letWritersRun(kWritesPerCycle);
        for (int p = 1; p >= 0; --p) {
            if (ids[p] < 0) continue;
            watchdog.arm(at + "stop of session " + std::to_string(ids[p]));
            snap_shot_request reply{};
            agent::result r = ctl_->stop(ids[p], reply);
            EXPECT_TRUE(r.ok()) << at << "stop of session " << ids[p] << " failed, errno " << r.err;
        }
        watchdog.arm(at + "I/O threads leaving");
        for (auto& t : io_) t.join();
        io_.clear();
        if (HasFailure()) break;
    }
    watchdog.arm("unload");
    ASSERT_TRUE(ctl_->unload().ok());
    watchdog.arm("writes after the unload");
    letWritersRun(kWritesPerCycle);
    watchdog.arm("writers leaving");
    stopWriters();
    watchdog.disarm();

    long failed = 0;
    for (auto& w : writers_) {
        failed += w->failed;
        EXPECT_EQ(w->failed, 0) << "writer " << w->no << " on partition " << w->part + 1
                                << ", last errno " << w->last_errno;
    }
    EXPECT_EQ(failed, 0) << "of " << writes_done_.load() << " writes";
    EXPECT_FALSE(klog_contains("could not find MRF."));
    expectLastWritesOnDisk();
}

}  // namespace
}  // namespace vsm::e2e
