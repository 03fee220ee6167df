// Backups end to end: ext4 made by the real mke2fs on image-file disks, the file writer busy on
// it, full and incremental backups by the agent, each compared byte for byte with the device as
// captured inside the freeze around its start, and judged by the real e2fsck.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup.h"
#include "agent/e2fs.h"
#include "agent/verify.h"
#include "backupdriver/cow.h"
#include "host/printk.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "rig/machine.h"
#include "tests/e2e/e2e_boot.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

namespace fs = std::filesystem;

constexpr u64 kPartSectors = 32768;  // 16 MiB partitions

struct partition {
    std::size_t index = 0;  // among the machine's devices
    dev_t dev = 0;
    std::string node, name;
    super_block* sb = nullptr;
    rig::writer* writer = nullptr;
    agent::device_state state;  // the device at the latest snapshot instant
    std::string capture_error;
    std::unique_ptr<agent::backup_job> job;
};

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (agent::e2fs_program("mke2fs").empty() || agent::e2fs_program("e2fsck").empty())
            GTEST_SKIP() << "e2fsprogs is not installed";
    }

    void TearDown() override {
        for (auto& p : parts_) {
            if (p->writer) {
                EXPECT_EQ(p->writer->stop(), 0);
                EXPECT_EQ(p->writer->check(), 0) << "the live files match";
            }
            p->job.reset();
        }
        log_.reset();
        if (m_) {
            EXPECT_EQ(m_->teardown(), 0) << "the module unloads";
        }
    }

    // A disk with an ext4 filesystem on each partition starting at the given sectors, each
    // mounted, the driver loaded and the agent's control device open.
    void boot(const std::vector<u64>& starts) {
        rig::machine_spec spec;
        spec.scratch = "vsm-backup";
        for (u64 s : starts) spec.disk.parts.push_back({s, kPartSectors});
        spec.disk.ext4 = true;
        spec.fs = rig::fs_kind::ext;
        spec.clear_log = true;
        m_ = bootMachine(spec);
        ASSERT_NE(m_, nullptr);
        dir_ = m_->dir();
        agent_ = m_->agent();
        ctl_ = &m_->control();
        for (std::size_t i = 0; i < m_->devices().size(); ++i) {
            const rig::device& d = m_->dev(i);
            auto p = std::make_unique<partition>();
            p->index = i;
            p->dev = d.dev;
            p->name = d.name;
            p->node = d.node;
            p->sb = d.sb;
            parts_.push_back(std::move(p));
        }
        log_ = std::make_unique<agent::change_log>(*ctl_);
        for (auto& p : parts_) p->job = makeJob(*p);
    }

    std::unique_ptr<agent::backup_job> makeJob(partition& p) {
        agent::job_config cfg;
        cfg.device_node = p.node;
        cfg.device_name = p.name;
        cfg.major = int(MAJOR(p.dev));
        cfg.minor = int(MINOR(p.dev));
        cfg.session = {dir_.string(), p.name, 2, 1 << 20};
        cfg.copy.readers = 3;
        cfg.copy.request = 256 << 10;
        cfg.around_start =
            agent::capture_around_start(agent_, p.dev, p.node, true, &p.state, &p.capture_error);
        return std::make_unique<agent::backup_job>(*ctl_, *log_, cfg);
    }

    void startWriter(partition& p, u64 seed) {
        rig::writer_spec w;
        w.seed = seed;
        w.files.files = 12;
        w.files.max_file_bytes = 512 << 10;
        w.files.max_io_bytes = 48 << 10;
        std::string err;
        p.writer = m_->start_writer(p.index, w, &err);
        ASSERT_NE(p.writer, nullptr) << err;
    }
    void writerOps(partition& p, u64 more) {
        ASSERT_TRUE(p.writer->wait(more, 120000)) << "the writer ended early or took too long";
    }

    // One round of p's job; its image must equal the device at the snapshot instant and pass
    // e2fsck.
    agent::round_report round(partition& p, int n) {
        agent::round_report rep;
        std::string image = (dir_ / (p.name + "." + std::to_string(n) + ".img")).string();
        EXPECT_TRUE(p.job->run_round(image, rep)) << rep.error << " " << p.capture_error;
        if (!rep.ok) return rep;
        agent::compare_result c = agent::compare_image(agent_, image, p.state);
        EXPECT_TRUE(c.equal) << p.name << " round " << n << ": " << c.text;
        agent::fsck_result f = agent::fsck_image(image);
        EXPECT_EQ(f.status, 0) << p.name << " round " << n << ":\n" << f.output;
        return rep;
    }

    std::unique_ptr<rig::machine> m_;
    fs::path dir_;
    std::vector<std::unique_ptr<partition>> parts_;
    process* agent_ = nullptr;
    agent::control* ctl_ = nullptr;
    std::unique_ptr<agent::change_log> log_;
};

class BackupRoundsTest : public BackupTest, public ::testing::WithParamInterface<u64> {};

// A full backup taken while the writer runs (it must go on writing during the read, so that
// chunks are preserved), then incremental ones after further writes: each is the device at its
// own instant, and the incremental ones read a small part of what the full one read.
TEST_P(BackupRoundsTest, FullThenIncrementalBackupsOfALiveFilesystem) {
    boot({GetParam()});
    partition& p = *parts_[0];
    startWriter(p, 11);
    writerOps(p, 60);
    agent::job_config cfg = p.job->config();
    cfg.copy.progress = [&, waited = false](u64, u64) mutable {
        if (!waited) writerOps(p, 20);  // the writer works while the snapshot is read
        waited = true;
    };
    p.job = std::make_unique<agent::backup_job>(*ctl_, *log_, cfg);

    agent::round_report full = round(p, 1);
    ASSERT_TRUE(full.ok);
    EXPECT_FALSE(full.incremental);
    EXPECT_EQ(full.bytes_read, kPartSectors * 512);
    EXPECT_GT(full.changed_blocks, 0u) << "writes met the snapshot while it was read";
    for (int n = 2; n <= 3; ++n) {
        writerOps(p, 80);
        agent::round_report inc = round(p, n);
        ASSERT_TRUE(inc.ok);
        EXPECT_TRUE(inc.incremental) << inc.note;
        EXPECT_GT(inc.records, 0u);
        EXPECT_GT(inc.bytes_read, 0u);
        EXPECT_LT(inc.bytes_read, full.bytes_read / 2);
    }
}

// 2048: aligned as partitioning tools do; 63: the old cylinder start, on no page boundary.
INSTANTIATE_TEST_SUITE_P(StartSectors, BackupRoundsTest, ::testing::Values(2048, 63));

// Two partitions of one disk, each with its writer and its job in a thread of its own; the
// sessions of a round run at the same time, and each job takes only its own device's records
// from the shared queue.
TEST_F(BackupTest, TwoPartitionsOfOneDiskAtOnce) {
    boot({2048, 2048 + kPartSectors + 63});
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> most_sessions{0};
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        partition& p = *parts_[i];
        startWriter(p, 21 + i);
        agent::job_config cfg = p.job->config();
        agent::start_wrapper capture = cfg.around_start;
        // After its start, each job waits for the other's, so that both sessions run at once.
        cfg.around_start = [&, capture](const std::function<bool()>& issue) {
            bool ok = capture(issue);
            std::unique_lock<std::mutex> g(mu);
            ++started;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(60), [&] { return started % 2 == 0; });
            int count = 0;
            ctl_->session_count(count);
            most_sessions = std::max(most_sessions.load(), count);
            return ok;
        };
        p.job = std::make_unique<agent::backup_job>(*ctl_, *log_, cfg);
    }
    for (auto& p : parts_) writerOps(*p, 40);
    std::vector<agent::round_report> reports[2];
    std::vector<std::thread> jobs;
    for (int i = 0; i < 2; ++i)
        jobs.push_back(process_spawn(agent_, [&, i] {
            partition& p = *parts_[i];
            for (int n = 1; n <= 2; ++n) {
                if (n > 1) writerOps(p, 60);
                reports[i].push_back(round(p, n));
            }
        }));
    for (auto& t : jobs) t.join();
    EXPECT_EQ(most_sessions.load(), 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reports[i].size(), 2u);
        EXPECT_FALSE(reports[i][0].incremental);
        EXPECT_TRUE(reports[i][1].incremental) << reports[i][1].note;
        EXPECT_GT(reports[i][1].records, 0u);
    }
}

// Closing the last control handle drops the queued records: the next round must not trust the
// change records and takes a full backup; the one after is incremental again.
TEST_F(BackupTest, ClosingTheLastControlHandleMakesTheNextRoundFull) {
    boot({2048});
    partition& p = *parts_[0];
    startWriter(p, 31);
    writerOps(p, 40);
    ASSERT_TRUE(round(p, 1).ok);
    writerOps(p, 60);  // records are queued when the handle closes
    ctl_->close();
    ASSERT_TRUE(ctl_->open());
    writerOps(p, 20);
    agent::round_report second = round(p, 2);
    ASSERT_TRUE(second.ok);
    EXPECT_FALSE(second.incremental);
    EXPECT_TRUE(second.fell_back);
    EXPECT_NE(second.note.find("missed writes"), std::string::npos) << second.note;
    EXPECT_EQ(second.bytes_read, kPartSectors * 512);
    writerOps(p, 60);
    agent::round_report third = round(p, 3);
    ASSERT_TRUE(third.ok);
    EXPECT_TRUE(third.incremental) << third.note;
}

}  // namespace
}  // namespace vsm::e2e
