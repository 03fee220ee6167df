// Snapshots of a whole disk and of its two partitions, each started and stopped over and over
// from a thread of its own while ordinary processes keep writing through all three devices: the
// starts and stops of one disk interleave, so its hook is installed, shared and taken away under
// the writers. Every snapshot must read back the same bytes twice, and, when the writers were
// parked around its start, exactly what its device held then; no write may fail, and every
// block keeps its last write once the sessions are gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/common/device_io.h"
#include "tests/common/eventually.h"
#include "tests/common/step_watchdog.h"
#include "tests/e2e/e2e_boot.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

using testutil::eventually;

constexpr sector_t kPartSectors = 32 * 128;  // 32 chunks each
constexpr sector_t kPartStart[2] = {2048, 2048 + kPartSectors};
constexpr sector_t kDiskSectors = kPartStart[1] + kPartSectors + 2048;
constexpr u64 kBlock = 4096;
constexpr u64 kMaxRun = 8;  // blocks of one write, at most
constexpr int kDevices = 3;          // the whole disk, partition 1, partition 2
constexpr int kWritersPerDevice = 2;
constexpr int kWriters = kDevices * kWritersPerDevice;

int race_cycles() {
    const char* env = std::getenv("VSM_START_RACE_CYCLES");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 8;
}

// The disks: an image file whose writes stay a while before they land, newest first, so that
// some are under way at every start; and a ramdisk, which serves each bio in its submitter.
enum class race_disk { slow_image, ramdisk };

class StartRaceTest : public ::testing::TestWithParam<race_disk> {
protected:
    void SetUp() override {
        rig::machine_spec spec;
        spec.scratch = "vsm-start-race";
        spec.disk.kind = GetParam() == race_disk::ramdisk ? rig::disk_kind::ramdisk : rig::disk_kind::image;
        for (sector_t s : kPartStart) spec.disk.parts.push_back({s, kPartSectors});
        spec.disk.sectors = kDiskSectors;
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i)
                buf[i] = static_cast<unsigned char>((off + i) * 37 + ((off + i) >> 9));
        };
        // The host writes nothing through the filesystems: the writers write the devices.
        spec.devices = {0, 1, 2};
        spec.mount_read_only = true;
        m_ = bootMachine(spec);
        ASSERT_NE(m_, nullptr);
        ASSERT_EQ(m_->devices().size(), std::size_t(kDevices));
        ctl_ = &m_->control();
        if (GetParam() == race_disk::slow_image) {
            disk_completion slow;
            slow.reorder = 32;
            slow.reorder_wait_us = 3000;
            disk_set_completion(m_->disk(), slow);
        }
    }

    void TearDown() override {
        stopWriters();
        if (m_) {
            disk_set_completion(m_->disk(), disk_completion{});
            EXPECT_EQ(m_->teardown(), 0) << "the module unloads";
        }
    }

    static u64 deviceBytes(int d) { return (d == 0 ? kDiskSectors : kPartSectors) * 512; }

    struct writer {
        int no = 0;
        int dev = 0;
        process* proc = nullptr;
        std::thread thread;
        long failed = 0;
        int last_errno = 0;
    };

    void startWriters() {
        for (int w = 0; w < kWriters; ++w) {
            auto wr = std::make_unique<writer>();
            wr->no = w;
            wr->dev = w % kDevices;
            wr->proc = m_->add_process("writer" + std::to_string(w));
            writer* self = wr.get();
            wr->thread = process_spawn(wr->proc, [this, self] { writeLoop(self); });
            writers_.push_back(std::move(wr));
        }
    }

    // Runs of 1 to kMaxRun blocks of random bytes through the device's node, one at a time
    // (those of the whole disk also across the partitions' ends); parks between two writes
    // while asked to. The seed of the last write of each block of the disk is kept in
    // `last_seed_`: writes of overlapping blocks are kept apart by the blocks' locks, so that
    // the last one is known.
    void writeLoop(writer* w) {
        const std::string node = m_->dev(w->dev).node;
        const int fd = sys_open(node.c_str(), O_RDWR);
        if (fd < 0) {
            w->failed++;
            w->last_errno = errno;
            return;
        }
        const uaddr_t buf = user_map(w->proc, kMaxRun * kBlock);
        auto* data = static_cast<unsigned char*>(user_ptr(w->proc, buf, kMaxRun * kBlock));
        std::minstd_rand rng(unsigned(w->no) * 7919 + 1);
        // The whole disk's writers leave its first and last 1 MiB (the partition table) alone.
        const u64 from = w->dev == 0 ? 2048 * 512 / kBlock : 0;
        const u64 blocks = deviceBytes(w->dev) / kBlock - (w->dev == 0 ? 2 * from : 0);
        const u64 base = w->dev == 0 ? 0 : m_->dev(w->dev).start * 512 / kBlock;
        while (!stop_writers_.load()) {
            parkIfAsked();
            const u64 run = 1 + rng() % kMaxRun;
            const u64 at = from + rng() % (blocks - run + 1);
            const unsigned char seed = static_cast<unsigned char>(rng());
            for (u64 k = 0; k < run; ++k) fillBlock(data + k * kBlock, static_cast<unsigned char>(seed + k));
            // The blocks' locks, each once, in ascending order.
            std::vector<std::size_t> locks;
            for (u64 k = 0; k < run; ++k) locks.push_back((base + at + k) % kBlockLocks);
            std::sort(locks.begin(), locks.end());
            locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
            for (std::size_t l : locks) block_lock_[l].lock();
            const ssize_t got = sys_pwrite(fd, buf, run * kBlock, loff_t(at * kBlock));
            for (u64 k = 0; k < run; ++k) {
                int& last = last_seed_[base + at + k];
                if (got != ssize_t(run * kBlock))
                    last = -2;  // unknown from here on
                else if (last != -2)
                    last = static_cast<unsigned char>(seed + k);
            }
            for (auto l = locks.rbegin(); l != locks.rend(); ++l) block_lock_[*l].unlock();
            if (got != ssize_t(run * kBlock)) {
                w->failed++;
                w->last_errno = errno;
            }
            writes_done_.fetch_add(1);
        }
        user_unmap(w->proc, buf);
        sys_close(fd);
    }

    static void fillBlock(unsigned char* p, unsigned char seed) {
        for (u64 i = 0; i < kBlock; ++i) p[i] = static_cast<unsigned char>(seed + i * 11 + (i >> 7));
    }

    void parkIfAsked() {
        std::unique_lock g(park_lock_);
        if (!park_) return;
        parked_++;
        park_cv_.notify_all();
        park_cv_.wait(g, [&] { return !park_ || stop_writers_.load(); });
        parked_--;
    }

    // Parks every writer between two of its writes; unpark() lets them go on.
    void park() {
        std::unique_lock g(park_lock_);
        park_ = true;
        park_cv_.wait(g, [&] { return parked_ == kWriters; });
    }
    void unpark() {
        std::lock_guard g(park_lock_);
        park_ = false;
        park_cv_.notify_all();
    }

    void stopWriters() {
        stop_writers_ = true;
        unpark();
        for (auto& w : writers_)
            if (w->thread.joinable()) w->thread.join();
    }

    void letWritersRun(long n) {
        const long until = writes_done_.load() + n;
        EXPECT_TRUE(eventually([&] { return writes_done_.load() >= until; }))
            << "the writers did " << writes_done_.load() << " of " << until << " writes";
    }

    std::vector<unsigned char> readNode(process* p, const std::string& node, u64 len) {
        std::vector<unsigned char> out(len);
        EXPECT_EQ(testutil::read_node(p, node, 0, out), ssize_t(len)) << node;
        return out;
    }

    // A session on device d with one I/O thread; answers its id, or -1.
    int startSession(int d, int mode, const std::string& at) {
        agent::start_params sp = m_->dev(d).session_params((m_->dir() / ("cow" + std::to_string(d))).string());
        sp.mode = mode;
        snap_shot_request reply{};
        agent::result r = ctl_->start(sp, reply);
        EXPECT_TRUE(r.ok()) << at << "start failed, errno " << r.err;
        if (!r.ok()) return -1;
        return reply.id;
    }
    bool lendThread(int id, const std::string& at) {
        agent::lend_params t;
        t.session = id;
        t.cow_path = (m_->dir() / ("io." + std::to_string(lent_.fetch_add(1)))).string();
        std::string err;
        const bool ok = m_->io().lend(t, &err);
        EXPECT_TRUE(ok) << at << err;
        return ok;
    }

    // The first page of `a` that differs from `b`, or -1.
    static long firstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
        for (std::size_t pg = 0; pg * kBlock < a.size(); ++pg)
            if (std::memcmp(a.data() + pg * kBlock, b.data() + pg * kBlock, kBlock) != 0) return long(pg);
        return -1;
    }

    // Cycles of device d: start (every other one with the writers parked around it and the
    // device read just before), read the snapshot, let the writers go on, read it again, stop.
    void cycles(int d, int n, testutil::step_watchdog& watchdog) {
        process* reader = m_->add_process("jzr_reader" + std::to_string(d));
        const std::string dev_node = m_->dev(d).node;
        for (int c = 0; c < n && !HasFailure(); ++c) {
            const std::string at = m_->dev(d).name + " cycle " + std::to_string(c) + ": ";
            // Tracking keeps the hook from its first start on: only the last cycles use it, so
            // that the stops before take the hook away under the writers.
            const int mode = USER_SPACE_FILE | (c >= n - n / 4 ? CHANGE_TRACKING : 0);
            const bool exact = c % 2 == 0;
            std::vector<unsigned char> want;
            int id;
            watchdog.arm(at + "start");
            if (exact) {
                std::lock_guard g(exact_lock_);
                park();
                want = readNode(reader, dev_node, deviceBytes(d));
                id = startSession(d, mode, at);
                unpark();
            } else {
                id = startSession(d, mode, at);
            }
            if (id < 0) return;
            if (!lendThread(id, at)) return;
            const std::string snap = "/dev/vsm" + std::to_string(id);
            watchdog.arm(at + "reads of the snapshot");
            const std::vector<unsigned char> first = readNode(reader, snap, deviceBytes(d));
            letWritersRun(200);
            const std::vector<unsigned char> again = readNode(reader, snap, deviceBytes(d));
            const long changed = firstDifference(first, again);
            EXPECT_EQ(changed, -1) << at << "the snapshot changed after its start at page " << changed;
            if (exact) {
                const long wrong = firstDifference(first, want);
                EXPECT_EQ(wrong, -1) << at << "the snapshot is not the device at its start, page " << wrong;
            }
            watchdog.arm(at + "stop of vsm" + std::to_string(id));
            snap_shot_request reply{};
            agent::result r = ctl_->stop(id, reply);
            EXPECT_TRUE(r.ok()) << at << "stop failed, errno " << r.err;
        }
    }

    // Every block written holds its last write.
    void expectLastWritesOnDisk() {
        process* reader = m_->add_process("reader");
        const std::vector<unsigned char> disk = readNode(reader, m_->dev(0).node, kDiskSectors * 512);
        long lost = 0, first = -1;
        for (u64 b = 0; b < kDiskSectors * 512 / kBlock; ++b) {
            const int seed = last_seed_[b];
            if (seed < 0) continue;
            unsigned char want[kBlock];
            fillBlock(want, static_cast<unsigned char>(seed));
            if (std::memcmp(disk.data() + b * kBlock, want, kBlock) != 0) {
                if (first < 0) first = long(b);
                lost++;
            }
        }
        EXPECT_EQ(lost, 0) << "blocks without their last write, the first " << first;
    }

    static constexpr std::size_t kBlockLocks = 64;
    std::unique_ptr<rig::machine> m_;
    agent::control* ctl_ = nullptr;
    std::vector<std::unique_ptr<writer>> writers_;
    std::atomic<bool> stop_writers_{false};
    std::atomic<long> writes_done_{0};
    std::atomic<int> lent_{0};
    std::mutex block_lock_[kBlockLocks];
    std::vector<int> last_seed_ = std::vector<int>(kDiskSectors * 512 / kBlock, -1);
    std::mutex park_lock_;
    std::condition_variable park_cv_;
    bool park_ = false;
    int parked_ = 0;
    std::mutex exact_lock_;  // one parked start at a time
};

TEST_P(StartRaceTest, SnapshotsOfADiskAndItsPartitionsRacingEachOtherAndWritersHoldTheirStart) {
    testutil::step_watchdog watchdog(std::chrono::seconds(120), [](const std::string& what) {
        std::fprintf(stderr, "start race: %s did not return within 120 s\n", what.c_str());
        std::abort();
    });
    startWriters();
    const int n = race_cycles();
    std::vector<std::thread> starters;
    // One watchdog per device would need one thread each; a step of any device re-arms this one,
    // so a hang shows once every other device is done or hung as well.
    for (int d = 0; d < kDevices; ++d)
        starters.push_back(process_spawn(m_->agent(), [this, d, n, &watchdog] { cycles(d, n, watchdog); }));
    for (auto& t : starters) t.join();
    watchdog.arm("I/O threads leaving");
    m_->io().join();
    watchdog.arm("unload");
    ASSERT_TRUE(ctl_->unload().ok());
    watchdog.arm("writes after the unload");
    letWritersRun(200);
    watchdog.arm("writers leaving");
    stopWriters();
    watchdog.disarm();
    for (auto& w : writers_)
        EXPECT_EQ(w->failed, 0) << "writer " << w->no << " on " << m_->dev(w->dev).name
                                << ", last errno " << w->last_errno;
    EXPECT_FALSE(klog_contains("could not find MRF."));
    expectLastWritesOnDisk();
}

INSTANTIATE_TEST_SUITE_P(Disks, StartRaceTest, ::testing::Values(race_disk::slow_image, race_disk::ramdisk),
                         [](const ::testing::TestParamInfo<race_disk>& i) {
                             return std::string(i.param == race_disk::ramdisk ? "Ramdisk" : "SlowImage");
                         });

}  // namespace
}  // namespace vsm::e2e
