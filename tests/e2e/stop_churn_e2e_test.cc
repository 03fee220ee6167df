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
#include "host/syscalls.h"
#include "host/testing.h"
#include "rig/machine.h"
#include "tests/common/eventually.h"
#include "tests/common/step_watchdog.h"
#include "tests/e2e/e2e_boot.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

using testutil::eventually;

constexpr sector_t kChunkSectors = 128;
constexpr sector_t kPartSectors = 32 * kChunkSectors;  // a whole number of chunks
constexpr sector_t kPartStart[2] = {2048, 2048 + kPartSectors};  // adjacent partitions
constexpr int kWriters = 6;  // three on each partition, each on blocks of its own
constexpr u64 kBlock = 4096;
constexpr u64 kRegionBlocks = kPartSectors * 512 / kBlock / 3;
constexpr long kWritesPerCycle = 60;  // writes that land while each cycle's sessions run

int churn_cycles() {
    const char* env = std::getenv("VSM_CHURN_CYCLES");
    int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 40;
}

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
        rig::machine_spec spec;
        spec.scratch = "vsm-churn";
        for (int p = 0; p < 2; ++p) spec.disk.parts.push_back({kPartStart[p], kPartSectors});
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i)
                buf[i] = static_cast<unsigned char>((off + i) * 31 + ((off + i) >> 9));
        };
        m_ = bootMachine(spec);
        ASSERT_NE(m_, nullptr);
        for (int p = 0; p < 2; ++p) node_[p] = m_->dev(p).node;
        ctl_ = &m_->control();
    }

    void TearDown() override {
        stopWriters();
        if (m_) {
            EXPECT_EQ(m_->teardown(), 0) << "the module unloads";
        }
    }

    void startWriters() {
        for (int w = 0; w < kWriters; ++w) {
            auto wr = std::make_unique<writer>();
            wr->no = w;
            wr->part = w % 2;
            wr->first_block = u64(w / 2) * kRegionBlocks;
            wr->writes.assign(kRegionBlocks, 0);
            wr->proc = m_->add_process("writer" + std::to_string(w));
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
        EXPECT_TRUE(eventually([&] { return writes_done_.load() >= until; }))
            << "the writers did " << writes_done_.load() << " of " << until << " writes";
    }

    // A session on partition p with one I/O thread; answers its id.
    int startSession(int p, int mode, int cycle) {
        agent::start_params sp = m_->dev(p).session_params((m_->dir() / ("cow" + std::to_string(p))).string());
        sp.mode = mode;
        snap_shot_request reply{};
        // The writers slow down while a start builds its tables (costly under the sanitizers
        // with many busy threads), and keep writing through it.
        pause_us_ = 1000;
        agent::result r = ctl_->start(sp, reply);
        pause_us_ = 0;
        EXPECT_TRUE(r.ok()) << "cycle " << cycle << ": start on partition " << p + 1
                            << " failed, errno " << r.err;
        if (!r.ok()) return -1;
        agent::lend_params t;
        t.session = reply.id;
        t.cow_path = (m_->dir() / ("io." + std::to_string(reply.id))).string();
        std::string err;
        EXPECT_TRUE(m_->io().lend(t, &err)) << "cycle " << cycle << ": " << err;
        return reply.id;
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

    std::unique_ptr<rig::machine> m_;
    std::string node_[2];
    agent::control* ctl_ = nullptr;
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
    // A hung stop would otherwise stall the test until CTest kills it, without saying what hung.
    testutil::step_watchdog watchdog(std::chrono::seconds(60), [](const std::string& what) {
        std::fprintf(stderr, "stop churn: %s did not return within 60 s\n", what.c_str());
        std::abort();
    });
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
        m_->io().join();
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
