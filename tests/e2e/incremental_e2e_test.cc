// Sparse images and the two incremental formats end to end: a full backup of a partition half
// of zeros, then incremental rounds after writes that add data where there were zeros, zero
// out data, and overwrite data; each round's image (a delta restored with its chain) must be the
// device at its snapshot instant.

#include <sys/stat.h>

#include <fstream>
#include <random>

#include "agent/backup.h"
#include "agent/delta.h"
#include "agent/imagefile.h"
#include "agent/verify.h"
#include "e2e_fixture.h"
#include "host/testing.h"
#include "tests/common/writer_gate.h"

namespace vsm::e2e {
namespace {

// Runs one backup job for three rounds on a live partition, once per image format, and compares
// the result byte by byte with the device copy captured around each session start. The hook that
// jobConfig installs fills state_ with that copy, run_round reports which image it produced, and
// wholeImage turns that image into plain bytes. The job and its change log live across the rounds,
// because rounds 2 and 3 build on the ones before. Allocation and read volume are bounded too, so
// a correct but dense or fully reread image still fails.
constexpr u64 kPartBytes = kPartSectors * 512;
// Rounded down to a 64 KiB boundary: 8192000 / 2 / 65536 is 62, so the zeros start at byte
// 4063232.
constexpr u64 kHalf = kPartBytes / 2 / 65536 * 65536;

class IncrementalTest : public SystemTest,
                        public ::testing::WithParamInterface<agent::incremental_format> {
protected:
    // log_ must be set first, as it is dereferenced here. The job keeps pointers to state_ and
    // error_, so it must not outlive the fixture.
    std::unique_ptr<agent::backup_job> makeJob() {
        agent::job_config cfg = jobConfig(&state_, &error_);
        cfg.copy.request = 256 << 10;
        cfg.format = GetParam();
        return std::make_unique<agent::backup_job>(*ctl_, *log_, cfg);
    }
    // Holes read back as zeros, so a sparse file compares like a dense one. A file that cannot be
    // opened gives an empty vector, which the caller's size check catches.
    std::vector<unsigned char> fileBytes(const std::string& path) const {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // The round's image as a whole: itself, or its delta chain restored.
    std::vector<unsigned char> wholeImage(const agent::round_report& rep) {
        if (!rep.delta) return fileBytes(rep.image);
        const std::string out = (dir_ / ("restored-" + std::to_string(rep.round))).string();
        agent::restore_stats st;
        std::string err;
        EXPECT_TRUE(agent::restore_image(rep.image, "", out, &st, &err)) << err;
        // The chain counts the full image too: round 3 is part-1 plus two deltas, so 3.
        EXPECT_EQ(st.chain.size(), std::size_t(rep.round));
        return fileBytes(out);
    }

    std::unique_ptr<agent::change_log> log_;
    agent::device_state state_;
    std::string error_;
};

TEST_P(IncrementalTest, RoundsAreSparseAndEachIsTheDeviceAtItsInstant) {
    writeDevice(kHalf, std::vector<unsigned char>(kPartBytes - kHalf, 0));
    log_ = std::make_unique<agent::change_log>(*ctl_);
    auto job = makeJob();
    const bool delta = GetParam() == agent::incremental_format::delta;

    // Writes between the rounds: data where there were zeros, zeros over data, data over data,
    // and the partial last chunk.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] {
            writeDevice(kHalf + 3 * 65536 + 512, pattern(20480, 1));
            writeDevice(5 * 65536, std::vector<unsigned char>(3 * 65536, 0));
            // Byte 409600 lies inside the range just zeroed (327680 to 524288), so this write must
            // come after it.
            writeDevice(100 * 4096, pattern(4096, 2));
        },
        [&] {
            writeDevice(5 * 65536 + 4096, pattern(8192, 3));
            writeDevice(kPartBytes - 4096, pattern(4096, 4));
            // Covers the whole chunk that round 2 partly filled, turning that data back into
            // zeros.
            writeDevice(kHalf + 3 * 65536, std::vector<unsigned char>(65536, 0));
        },
    };
    for (int round = 1; round <= 3; ++round) {
        changes[round - 1]();
        agent::round_report rep;
        const std::string image = (dir_ / ("part-" + std::to_string(round) + ".img")).string();
        ASSERT_TRUE(job->run_round(image, rep)) << rep.error << " " << error_;
        ASSERT_EQ(rep.incremental, round > 1) << rep.note;
        EXPECT_EQ(rep.delta, delta && round > 1);
        const std::vector<unsigned char> whole = wholeImage(rep);
        ASSERT_EQ(whole.size(), kPartBytes) << "round " << round;
        for (u64 i = 0; i < kPartBytes; ++i)
            ASSERT_EQ(whole[i], state_.copy[i]) << "round " << round << " byte " << i;

        const long long allocated = agent::allocated_bytes(rep.image);
        if (round == 1) {
            EXPECT_EQ(rep.image_written, kHalf);
            EXPECT_LT(allocated, (long long)(kHalf + 65536)) << "the zeros are holes";
        } else if (delta) {
            EXPECT_EQ(rep.files,
                      (std::vector<std::string>{rep.image, agent::delta_map_path(rep.image)}));
            // Round 2 writes 20480 + 196608 = 217088 distinct bytes, the 4096 at block 100 being
            // inside the zeroed range.
            EXPECT_LT(allocated, 256 << 10) << "a delta holds only what changed";
            agent::delta_map map;
            std::string err;
            ASSERT_TRUE(agent::read_delta_map(rep.image, &map, &err)) << err;
            // Round 3 names part-2.delta although run_round was passed part-2.img, so the checks
            // use rep.image rather than the requested path.
            EXPECT_EQ(map.base, "part-" + std::to_string(round - 1) +
                                    (round == 2 ? ".img" : ".delta"));
            EXPECT_EQ(map.device_bytes, kPartBytes);
        } else {
            EXPECT_LT(allocated, (long long)(kHalf + 256 * 1024))
                << "the copy of the previous image stays sparse";
        }
        if (round > 1) {
            // Round 2 touches four 64 KiB chunks (5, 6, 7 and 65), 256 KiB in all, and round 3
            // touches three.
            EXPECT_LE(rep.bytes_read, 512u << 10) << "only the changed extents are read";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, IncrementalTest,
                         ::testing::Values(agent::incremental_format::full,
                                           agent::incremental_format::delta),
                         [](const auto& info) {
                             return info.param == agent::incremental_format::full ? "Full"
                                                                                  : "Delta";
                         });

}  // namespace
}  // namespace vsm::e2e

namespace vsm::e2e {
namespace {

// Another process writes the snapshot device while the first round reads it, so the first
// image holds bytes the partition never had. The partition is left alone. The next round
// builds on that image, so it must copy those sectors again from its own snapshot: its image
// must be the partition as it is.
TEST_P(IncrementalTest, SectorsWrittenToTheSnapshotDeviceAreCopiedAgainNextRound) {
    log_ = std::make_unique<agent::change_log>(*ctl_);
    agent::job_config cfg = jobConfig(&state_, &error_);
    cfg.format = GetParam();
    cfg.copy.readers = 1;
    cfg.copy.request = 65536;
    bool wrote = false;
    cfg.copy.progress = [&](u64, u64) {
        if (wrote) return;
        wrote = true;
        int id = 0;
        ASSERT_TRUE(ctl_->session_of_device(int(MAJOR(part_dev_)), int(MINOR(part_dev_)), id).ok());
        writeDevice(kHalf + 4096, pattern(8192, 0x5a), nullptr, "/dev/vsm" + std::to_string(id));
    };
    agent::backup_job job(*ctl_, *log_, cfg);
    for (int round = 1; round <= 2; ++round) {
        agent::round_report rep;
        const std::string image = (dir_ / ("snapwrite-" + std::to_string(round) + ".img")).string();
        ASSERT_TRUE(job.run_round(image, rep)) << rep.error << " " << error_;
        ASSERT_EQ(rep.incremental, round > 1) << rep.note;
        ASSERT_TRUE(wrote);
        const std::vector<unsigned char> whole = wholeImage(rep);
        ASSERT_EQ(whole.size(), kPartBytes);
        if (round == 1) {
            ASSERT_EQ(whole[kHalf + 4096 + 1], pattern(8192, 0x5a)[1]) << "the image is the snapshot read";
            continue;
        }
        u64 at = 0;
        while (at < kPartBytes && whole[at] == state_.copy[at]) ++at;
        EXPECT_EQ(at, kPartBytes) << "round 2 differs from the partition at sector " << at / 512;
    }
}

// Rounds of the agent's backups while ordinary processes write at random, through the partition
// and through the whole disk across the partition's two ends, on a disk that completes its bios
// out of order. Every round after the first is incremental, and its image (a delta restored
// with its chain) must be its snapshot device read back whole before the stop. (The writers
// pause from before the agent's fetch until the start has returned: a write already past the
// hook when a snapshot starts may land after it, unrecorded for it.)
TEST_P(IncrementalTest, IncrementalsUnderRandomWritersAreTheirSnapshots) {
    disk_completion dc;
    dc.reorder = 4;
    disk_set_completion(disk_, dc);
    constexpr int kWriters = 3;
    constexpr u64 kPartEnd = kPartStart + kPartSectors;
    std::atomic<long> writes{0}, failed_writes{0};
    process* writer = otherProcess("writer");
    const std::string whole = "/dev/" + std::string(disk_->disk_name);
    testutil::writer_gate writers(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.add(process_spawn(writer, [&, w] {
            const bool on_disk = w == kWriters - 1;
            int fd = sys_open(on_disk ? whole.c_str() : part_node_.c_str(), O_RDWR);
            EXPECT_GE(fd, 0);
            uaddr_t buf = user_map(writer, 64 * 512);
            std::mt19937_64 rng(1000 + w);
            for (long i = 0; writers.pass(); ++i) {
                const u64 sectors = 1 + rng() % 40;
                u64 sector;
                if (on_disk) {  // across the partition's first or last sector
                    const u64 edge = rng() % 2 ? kPartStart : kPartEnd;
                    sector = edge - 1 - rng() % sectors + (sectors > 1 ? 1 : 0);
                } else {
                    sector = rng() % (kPartSectors - sectors + 1);
                }
                std::memset(user_ptr(writer, buf, sectors * 512), int(i * kWriters + w), sectors * 512);
                if (sys_pwrite(fd, buf, sectors * 512, loff_t(sector * 512)) != ssize_t(sectors * 512))
                    failed_writes++;
                writes++;
                if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            sys_close(fd);
        }));
    }

    log_ = std::make_unique<agent::change_log>(*ctl_, 64);  // drains take several fetches
    agent::job_config cfg = jobConfig(&state_, &error_);
    cfg.format = GetParam();
    cfg.copy.readers = 3;
    cfg.copy.request = 65536;
    cfg.around_start = [&](const std::function<bool()>& issue) {
        writers.hold();  // every write so far has completed
        const bool ok = issue();
        writers.release();
        return ok;
    };
    process* reader = otherProcess("jzr_reader");
    std::vector<unsigned char> snapshot;
    cfg.before_stop = [&](const agent::snapshot_session& s) {
        snapshot = readDevice(s.node(), 0, kPartBytes, reader);
    };
    agent::backup_job job(*ctl_, *log_, cfg);
    for (int round = 1; round <= 8 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long mark = writes;
        while (writes < mark + 300) std::this_thread::yield();
        agent::round_report rep;
        const std::string image = (dir_ / ("random-" + std::to_string(round) + ".img")).string();
        ASSERT_TRUE(job.run_round(image, rep)) << rep.error;
        ASSERT_EQ(rep.incremental, round > 1) << rep.note;
        const std::vector<unsigned char> got = wholeImage(rep);
        ASSERT_EQ(got.size(), kPartBytes);
        ASSERT_EQ(snapshot.size(), kPartBytes);
        u64 at = 0;
        while (at < kPartBytes && got[at] == snapshot[at]) ++at;
        EXPECT_EQ(at, kPartBytes) << "the image differs from its snapshot at sector " << at / 512;
    }
    writers.close();
    EXPECT_EQ(failed_writes.load(), 0);
}

}  // namespace
}  // namespace vsm::e2e
