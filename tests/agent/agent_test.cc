// The agent library against the driver: the change-record fetcher, the session helper and the
// snapshot reader, on the test filesystem's disk of the end-to-end fixture.

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "agent/changes.h"
#include "agent/reader.h"
#include "agent/session.h"
#include "backupdriver/fc.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/e2e/e2e_fixture.h"

namespace vsm::e2e {

// The tests call the host kernel and its test controls by their plain names.
using namespace host;
namespace {

namespace fs = std::filesystem;
using testutil::eventually;

constexpr u64 kPartBytes = kPartSectors * 512;

class AgentTest : public SystemTest {
protected:
    agent::start_params plainParams() const {
        agent::start_params p = params();
        p.backing_file.clear();  // the session helper forms it
        return p;
    }
    agent::session_config sessionConfig(int threads) const {
        return {dir_.string(), "part", threads, 65536};
    }
    std::vector<unsigned char> fileBytes(const std::string& path) const {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};

// Writes to the partition and to its snapshot device land under their own device numbers, in
// partition-relative sectors, merged; a drain empties the queue over several fetches without
// waiting, and a fetch that says tracking is incomplete counts as a loss.
TEST_F(AgentTest, ChangeLogDrainsTheQueueIntoMergedExtentsPerDevice) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.begin(plainParams(), sessionConfig(1))) << s.error();
    agent::change_log log(*ctl_, 4);  // a small batch: the drain needs several fetches
    const u64 offsets[] = {0, 4096, 8192, 1 << 20, (1 << 20) + 4096, 3 << 20, 5 << 20, 6 << 20,
                           (6 << 20) + 8192, kPartBytes - 4096};
    for (u64 off : offsets) writeDevice(off, pattern(4096, uint8_t(off >> 12)));
    writeDevice(16 * 512, pattern(4096, 9), nullptr, s.node());

    ASSERT_TRUE(log.drain());
    EXPECT_GE(log.fetches(), 3u);
    EXPECT_EQ(log.losses(), 0u);
    agent::device_changes part = log.take(MAJOR(part_dev_), MINOR(part_dev_));
    EXPECT_GE(part.records, std::size(offsets));
    const std::vector<agent::extent> want = {{0, 24},         {2048, 16},
                                             {6144, 8},       {10240, 8},
                                             {12288, 8},      {12304, 8},
                                             {kPartSectors - 8, 8}};
    EXPECT_EQ(part.extents.items(), want);
    agent::device_changes replica = log.take(VSM_CLONE_MAJOR, u64(s.id()));
    EXPECT_EQ(replica.extents.items(), (std::vector<agent::extent>{{16, 8}}));
    EXPECT_EQ(log.take(MAJOR(part_dev_), MINOR(part_dev_)).records, 0u) << "taken once";

    ASSERT_TRUE(log.drain()) << "an empty queue answers at once";
    EXPECT_EQ(log.losses(), 0u);
    ASSERT_TRUE(ctl_->error_cts().ok());
    ASSERT_TRUE(log.drain());
    EXPECT_EQ(log.losses(), 1u);
    EXPECT_TRUE(s.stop());
}

// Writes in no order, overlapping, touching and apart, to the partition and to the snapshot
// device in turn: the drain gathers exactly the extents of adding every write to its device's
// set one by one, whatever the batches.
TEST_F(AgentTest, ChangeLogMergesUnorderedWritesAsTheirExtentsDo) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.begin(plainParams(), sessionConfig(1))) << s.error();
    std::mt19937 rng(7);
    agent::extent_set want_part, want_replica;
    for (int batch : {5, 64, 1000}) {
        agent::change_log log(*ctl_, batch);
        for (int i = 0; i < 150; ++i) {
            const bool replica = i % 5 == 4;
            const u64 sector = rng() % 512, sectors = 1 + rng() % 24;
            writeDevice(sector * 512, pattern(sectors * 512, uint8_t(i)), nullptr,
                        replica ? s.node() : std::string());
            (replica ? want_replica : want_part).add(sector, sectors);
        }
        ASSERT_TRUE(log.drain());
        EXPECT_EQ(log.losses(), 0u);
        agent::device_changes part = log.take(MAJOR(part_dev_), MINOR(part_dev_));
        agent::device_changes replica = log.take(VSM_CLONE_MAJOR, u64(s.id()));
        EXPECT_EQ(part.extents.items(), want_part.items()) << "batch " << batch;
        EXPECT_EQ(replica.extents.items(), want_replica.items()) << "batch " << batch;
        EXPECT_GE(part.records + replica.records, 150u);
        EXPECT_EQ(log.records_fetched(), part.records + replica.records);
        want_part.clear();
        want_replica.clear();
    }
    EXPECT_TRUE(s.stop());
}

// A session with three I/O threads: each has its own COW file, thread 0's is the session's
// COW file, chunks written after the snapshot are preserved, and the stop leaves nothing behind.
TEST_F(AgentTest, SessionRunsItsThreadsAndRemovesItsCowFiles) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.begin(plainParams(), sessionConfig(3))) << s.error();
    EXPECT_EQ(s.node(), "/dev/vsm1");
    ASSERT_EQ(s.cow_files().size(), 3u);
    for (int t = 0; t < 3; ++t) {
        std::string path = (dir_ / ("part.cow_vsm1." + std::to_string(t))).string();
        EXPECT_EQ(s.cow_files()[t], path);
        EXPECT_TRUE(fs::exists(path));
        // A thread's start is signalled just before it logs its line.
        const std::string line = "vsm_io: Thread(" + std::to_string(t) + ")";
        EXPECT_TRUE(eventually([&] { return klog_contains(line); })) << line;
    }
    std::string cow;
    ASSERT_TRUE(ctl_->backing_file(s.id(), cow).ok());
    EXPECT_EQ(cow, s.cow_files()[0]);
    for (u64 c : {2, 3, 5, 40, 41}) writeDevice(c * 65536, pattern(4096, uint8_t(c)));
    session_list sl{};
    ASSERT_TRUE(s.summary(sl));
    EXPECT_EQ(sl.changed_blocks, 5u);
    EXPECT_EQ(s.error_text(), "") << "a healthy session has no error text";

    const std::vector<std::string> files = s.cow_files();
    ASSERT_TRUE(s.stop()) << s.error();
    EXPECT_FALSE(s.running());
    for (const std::string& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    int count = -1;
    ASSERT_TRUE(ctl_->session_count(count).ok());
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(list_empty(&cow_pids_list)) << "every I/O thread has left";
}

TEST_F(AgentTest, SessionStartRefusalIsReported) {
    agent::snapshot_session s(*ctl_);
    agent::start_params p = plainParams();
    p.minor += 2;  // nothing mounted there
    EXPECT_FALSE(s.begin(p, sessionConfig(1)));
    EXPECT_FALSE(s.running());
    EXPECT_NE(s.error().find("refused"), std::string::npos) << s.error();
    EXPECT_TRUE(s.cow_files().empty());
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind("part", 0), 0u) << e.path();
}

// A file that already has the name of a COW file is someone else's: the session does not start
// on it, and the file keeps its bytes and stays; the COW files made before it are removed.
TEST_F(AgentTest, SessionLeavesAFileInTheWayOfItsCowFilesAlone) {
    for (int taken : {0, 1}) {
        SCOPED_TRACE("the file of thread " + std::to_string(taken) + " exists");
        const fs::path theirs = dir_ / ("part.cow_vsm1." + std::to_string(taken));
        std::ofstream(theirs, std::ios::binary) << "a user's data";
        agent::snapshot_session s(*ctl_);
        EXPECT_FALSE(s.begin(plainParams(), sessionConfig(2)));
        EXPECT_NE(s.error().find(theirs.string()), std::string::npos) << s.error();
        EXPECT_NE(s.error().find("File exists"), std::string::npos) << s.error();
        EXPECT_FALSE(s.running());
        const std::vector<unsigned char> left = fileBytes(theirs.string());
        EXPECT_EQ(std::string(left.begin(), left.end()), "a user's data");
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path() == theirs) continue;
            EXPECT_EQ(e.path().filename().string().find(".cow_vsm"), std::string::npos) << e.path();
        }
        fs::remove(theirs);
    }
}

// The oracle for the reader: writers overwrite the partition while three reader threads copy
// the snapshot; the image is the partition as it was, and progress climbs to the total.
TEST_F(AgentTest, ReaderCopiesTheSnapshotWhileWritesRace) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.begin(plainParams(), sessionConfig(2))) << s.error();
    std::atomic<bool> stop{false};
    process* wp = otherProcess("writer");
    std::thread writer([&] {
        process_enter(wp);
        int fd = sys_open(part_node_.c_str(), O_RDWR);
        uaddr_t buf = user_map(wp, 65536);
        std::mt19937_64 rng(3);
        while (!stop) {
            std::size_t len = 512 * (1 + rng() % 64);
            u64 off = (rng() % (kPartSectors - len / 512)) * 512;
            std::memset(user_ptr(wp, buf, len), int(rng()), len);
            EXPECT_EQ(sys_pwrite(fd, buf, len, loff_t(off)), ssize_t(len));
        }
        sys_close(fd);
        process_enter(nullptr);
    });
    std::vector<std::pair<u64, u64>> progress;
    agent::copy_options opt;
    opt.readers = 3;
    opt.request = 64 << 10;
    opt.progress = [&](u64 done, u64 total) { progress.emplace_back(done, total); };
    agent::copy_stats st;
    std::string image = (dir_ / "snap.img").string();
    bool ok = agent::read_device(agent_, s.node(), image, opt, st);
    stop = true;
    writer.join();
    ASSERT_TRUE(ok) << st.error;
    EXPECT_EQ(st.bytes, kPartBytes);
    EXPECT_EQ(st.requests, (kPartBytes + opt.request - 1) / opt.request);
    std::vector<unsigned char> got = fileBytes(image);
    ASSERT_EQ(got.size(), kPartBytes);
    for (u64 i = 0; i < kPartBytes; ++i)
        ASSERT_EQ(got[i], original_byte(i)) << "byte " << i;
    ASSERT_EQ(progress.size(), st.requests);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back(), std::make_pair(kPartBytes, kPartBytes));
    EXPECT_TRUE(s.stop());
}

// Extents are copied to their own offsets of an existing image; the rest stays.
TEST_F(AgentTest, CopyExtentsWritesOnlyTheExtents) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.begin(plainParams(), sessionConfig(1))) << s.error();
    std::string image = (dir_ / "base.img").string();
    {
        std::ofstream f(image, std::ios::binary);
        std::vector<char> fill(kPartBytes, char(0xEE));
        f.write(fill.data(), std::streamsize(fill.size()));
    }
    const std::vector<agent::extent> ext = {{8, 8}, {200, 3}, {kPartSectors - 1, 1}};
    agent::copy_stats st;
    agent::copy_options opt;
    opt.request = 1024;  // cuts the first extent in four
    ASSERT_TRUE(agent::copy_extents(agent_, s.node(), ext, image, false, opt, st)) << st.error;
    EXPECT_EQ(st.bytes, 12u * 512);
    EXPECT_EQ(st.requests, 4u + 2u + 1u);
    std::vector<unsigned char> got = fileBytes(image);
    ASSERT_EQ(got.size(), kPartBytes);
    for (u64 i = 0; i < kPartBytes; ++i) {
        u64 sector = i / 512;
        bool inside = (sector >= 8 && sector < 16) || (sector >= 200 && sector < 203) ||
                      sector == kPartSectors - 1;
        ASSERT_EQ(got[i], inside ? original_byte(i) : 0xEE) << "byte " << i;
    }
    EXPECT_TRUE(s.stop());
}

// An agent reading a failed snapshot gets EIO, and the reader says so instead of writing a
// partial image that looks complete.
TEST_F(AgentTest, ReaderFailsOnAFailedSession) {
    agent::snapshot_session s(*ctl_);
    ASSERT_TRUE(s.start(plainParams(), sessionConfig(1))) << s.error();
    agent::lend_params bad;
    bad.session = s.id();
    bad.fd = 999;  // no such file
    bad.on_return = [](const agent::result& r) { EXPECT_EQ(r.value, 0); };
    ASSERT_TRUE(m_->io().lend(bad));
    EXPECT_EQ(s.error_text(), "FILE ERROR");
    agent::copy_stats st;
    EXPECT_FALSE(agent::read_device(agent_, s.node(), (dir_ / "failed.img").string(), {}, st));
    EXPECT_EQ(st.err, EIO) << st.error;
    EXPECT_TRUE(s.stop());
    m_->io().join();
}

}  // namespace
}  // namespace vsm::e2e
