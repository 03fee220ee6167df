// A session's every way of ending, under load: agent threads reading the snapshot across chunk
// boundaries, an agent writing to the snapshot and reading its writes back, and ordinary
// processes writing the partition and the whole disk across the partition's end, while the
// session is stopped, loses its COW files, has its I/O threads killed, or goes with an unload.

#include <random>

#include "backupdriver/cow.h"
#include "backupdriver/fc.h"
#include "e2e_fixture.h"
#include "host/testing.h"
#include "tests/common/eventually.h"

namespace vsm::e2e {
namespace {

using testutil::eventually;

constexpr u64 kChunk = 65536;
constexpr u64 kPages = 100 * kChunk / 4096;         // the agent readers' range: chunks 0..99
constexpr u64 kSnapWrites = 105 * kChunk;           // the snapshot writer's: chunks 105..119
constexpr u64 kSnapWritePages = 15 * kChunk / 4096;

enum class ending { stop, cow_files_fail, threads_killed, tracking_broken_then_stop, unload };

// Whatever the timing and however the session ends: every agent read that succeeds holds the
// snapshot's bytes, every snapshot write the agent makes reads back as written, no ordinary write
// fails, and no page of a copy is left behind.
TEST_F(SystemTest, HoweverASessionEndsSnapshotReadsHoldTheSnapshotAndNoWriteFails) {
    const ending endings[] = {ending::stop, ending::cow_files_fail, ending::threads_killed,
                              ending::tracking_broken_then_stop, ending::unload};
    clock_set_speed(100);  // the I/O threads write their copies out every 50 ms
    for (int round = 0; round < 15; ++round) {
        const ending how = endings[round % 5];
        const int io_threads = 1 + round % 4;
        SCOPED_TRACE("round " + std::to_string(round) + ", ending " + std::to_string(int(how)) +
                     ", " + std::to_string(io_threads) + " I/O threads");
        const int id = startSession("cow" + std::to_string(round));
        ASSERT_GT(id, 0);
        // The I/O threads live in a process of their own, so that it can be killed.
        process* io = otherProcess("jzr_io");
        std::vector<std::thread> io_runs;
        std::vector<file*> cows;
        for (int t = 0; t < io_threads; ++t) {
            const std::string path = (dir_ / ("cow." + std::to_string(round) + "." + std::to_string(t))).string();
            std::atomic<file*> cow{nullptr};
            io_runs.push_back(process_spawn(io, [&, t, path] {
                agent::control c(io);
                EXPECT_TRUE(c.open());
                int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                cow = fget_process(io, fd);
                c.run_io_thread(t, id, fd, user_map(io, 65536), 65536);
                sys_close(fd);
            }));
            ASSERT_TRUE(ctl_->thread_wait(id).ok());
            ASSERT_TRUE(eventually([&] { return cow.load() != nullptr; }));
            cows.push_back(cow.load());
        }
        const std::vector<unsigned char> snapshot = readDevice(part_node_, 0, kPages * 4096, otherProcess("checker"));
        const std::string node = "/dev/vsm" + std::to_string(id);

        std::atomic<bool> done{false};
        std::atomic<int> reads{0}, wrong_reads{0}, snap_writes{0}, wrong_snap_writes{0}, failed_writes{0};
        std::vector<std::thread> threads;
        process* readers = otherProcess("jzr_reader");
        for (int r = 0; r < 8; ++r) {
            threads.push_back(process_spawn(readers, [&, r] {
                int fd = sys_open(node.c_str(), O_RDONLY);
                if (fd < 0) return;
                uaddr_t buf = user_map(readers, 8192);
                std::mt19937_64 rng(round * 1000 + r);
                while (!done) {
                    const u64 len = (rng() % 2 + 1) * 4096;
                    const u64 off = (rng() % (kPages - 3)) * 4096 + (rng() % 8) * 512;
                    if (sys_pread(fd, buf, len, loff_t(off)) != ssize_t(len)) break;  // the session ended
                    if (std::memcmp(user_ptr(readers, buf, len), snapshot.data() + off, len)) wrong_reads++;
                    reads++;
                }
                sys_close(fd);
            }));
        }
        process* snap_writer = otherProcess("jzr_writer");
        threads.push_back(process_spawn(snap_writer, [&] {
            int fd = sys_open(node.c_str(), O_RDWR);
            if (fd < 0) return;
            uaddr_t buf = user_map(snap_writer, 8192), back = user_map(snap_writer, 8192);
            std::mt19937_64 rng(round * 1000 + 900);
            for (int i = 0; !done; ++i) {
                const u64 len = (rng() % 2 + 1) * 4096;
                const u64 off = kSnapWrites + (rng() % (kSnapWritePages - 1)) * 4096 + (rng() % 8) * 512;
                auto* data = static_cast<unsigned char*>(user_ptr(snap_writer, buf, len));
                for (u64 k = 0; k < len; ++k) data[k] = static_cast<unsigned char>(i * 7 + k);
                if (sys_pwrite(fd, buf, len, loff_t(off)) != ssize_t(len)) break;
                if (sys_pread(fd, back, len, loff_t(off)) != ssize_t(len)) break;
                if (std::memcmp(user_ptr(snap_writer, back, len), data, len)) wrong_snap_writes++;
                snap_writes++;
            }
            sys_close(fd);
        }));
        process* writer = otherProcess("writer");
        const std::string whole = "/dev/" + std::string(disk_->disk_name);
        for (int w = 0; w < 3; ++w) {
            threads.push_back(process_spawn(writer, [&, w] {
                int fd = sys_open(w < 2 ? part_node_.c_str() : whole.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(writer, 3 * 4096);
                std::mt19937_64 rng(round * 1000 + 500 + w);
                for (int i = 0; i < 300 && !done; ++i) {
                    u64 len = (rng() % 3 + 1) * 4096 - (rng() % 2) * 512, off;
                    if (w < 2) {
                        off = (rng() % (kPages - 3)) * 4096 + (rng() % 8) * 512;
                    } else if (rng() % 2) {  // across the partition's end
                        off = (kPartStart + kPartSectors - 256 + rng() % 200) * 512;
                    } else {  // where the agent writes the snapshot
                        off = kPartStart * 512 + kSnapWrites + (rng() % (kSnapWritePages - 3)) * 4096;
                    }
                    std::memset(user_ptr(writer, buf, len), 0x80 | (i & 0x7f), len);
                    if (sys_pwrite(fd, buf, len, loff_t(off)) != ssize_t(len)) failed_writes++;
                }
                sys_close(fd);
            }));
        }
        ASSERT_TRUE(eventually([&] { return reads >= 400 && snap_writes >= 40; }));

        if (how == ending::cow_files_fail) {
            for (file* cow : cows) {
                file_inject_fault(cow, 0, -EIO, -1);
                file_inject_fault(cow, 1, -EIO, -1);
            }
        } else if (how == ending::threads_killed) {
            ASSERT_EQ(kill_process(io, SIGKILL), 0);
        } else if (how == ending::tracking_broken_then_stop) {
            ASSERT_TRUE(ctl_->error_cts().ok());
        }
        if (how == ending::unload) {
            ASSERT_TRUE(ctl_->unload().ok());
        } else {
            snap_shot_request reply{};
            EXPECT_TRUE(ctl_->stop(id, reply).ok());
        }
        done = true;
        for (auto& t : threads) t.join();
        for (auto& t : io_runs) t.join();
        for (file* cow : cows) fput(cow);
        EXPECT_EQ(wrong_reads.load(), 0) << "of " << reads.load() << " agent reads";
        EXPECT_EQ(wrong_snap_writes.load(), 0) << "of " << snap_writes.load() << " snapshot writes";
        EXPECT_EQ(failed_writes.load(), 0);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0);
        if (how == ending::unload) {
            ctl_->close();
            ASSERT_EQ(unload_module(&vsm_module), 0);
            ASSERT_EQ(load_module(&vsm_module), 0);
            ASSERT_TRUE(ctl_->open());
        }
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace vsm::e2e
