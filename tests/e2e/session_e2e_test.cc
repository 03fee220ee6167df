// Snapshot sessions end to end: start, COW file, I/O threads, copy-on-write into the COW files,
// stop, refusals and unload, all through the control device of an agent process.

#include <map>
#include <set>

#include "backupdriver/fc.h"
#include "e2e_fixture.h"
#include "host/testing.h"
#include "tests/common/eventually.h"

namespace vsm::e2e {
namespace {

using testutil::eventually;

constexpr u64 kChunk = 65536;

TEST_F(SystemTest, StartAnswersIdTimingsAndMakesTheSnapshotDevice) {
    snap_shot_request reply{};
    agent::result r = ctl_->start(params(), reply);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(reply.id, 1);
    EXPECT_EQ(reply.active_sessions, 1);
    EXPECT_EQ(reply.mode, CHANGE_TRACKING | USER_SPACE_FILE | SESSION_STARTED);
    EXPECT_NEAR(double(reply.time), double(get_seconds()), 5.0);
    u64 get_freez = u64(reply.sec_get_freez) * 1000000000ull + reply.nsec_get_freez;
    u64 froze = u64(reply.sec_froze) * 1000000000ull + reply.nsec_froze;
    EXPECT_LE(get_freez, froze);
    EXPECT_LT(reply.nsec_froze, 1000000000u);
    umode_t mode;
    dev_t dev;
    ASSERT_TRUE(dev_node_lookup("/dev/vsm1", &mode, &dev));
    EXPECT_EQ(MAJOR(dev), 121u);
    EXPECT_EQ(MINOR(dev), 1u);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: session started for device:(8,1) with session id: vsm1\n"));
    std::string cow;
    EXPECT_TRUE(ctl_->backing_file(1, cow).ok());
    EXPECT_EQ(cow, (dir_ / "cow").string() + ".cow_vsm1");
}

// With two I/O threads, every chunk overwritten after the snapshot lands, with its old contents,
// in the COW file of thread (chunk mod 2), at a slot of its own.
TEST_F(SystemTest, OverwrittenChunksLandInTheirThreadsCowFiles) {
    int id = startSession();
    ASSERT_EQ(id, 1);
    ASSERT_TRUE(ctl_->set_cow_file(id, sys_open((dir_ / "cow.attached").c_str(), O_RDWR | O_CREAT, 0600),
                                   (dir_ / "cow.attached").string()).ok());
    runIoThread(id, 0);
    ASSERT_TRUE(ctl_->thread_wait(id).ok());
    runIoThread(id, 1);
    ASSERT_TRUE(ctl_->thread_wait(id).ok());

    const std::vector<u64> chunks = {0, 1, 2, 7, 50, 124};  // 124 is the partial last chunk
    for (u64 c : chunks) writeDevice(c * kChunk + (c == 124 ? 0 : 8192), pattern(4096, uint8_t(c)));
    writeDevice(1 * kChunk, pattern(4096, 99));  // a second write to a preserved chunk

    std::vector<session_list> list;
    ASSERT_TRUE(ctl_->sessions(list).ok());
    EXPECT_EQ(list[0].changed_blocks, chunks.size());

    snap_shot_request reply{};
    ASSERT_TRUE(ctl_->stop(id, reply).ok());
    stopThreads();
    EXPECT_EQ(std::string(reply.backing_file), (dir_ / "cow.attached").string());
    EXPECT_EQ(reply.active_sessions, 0);

    // Each slot of each thread's file holds one whole chunk as it was at the snapshot.
    std::map<u64, int> found;  // chunk -> thread
    for (int t = 0; t < 2; ++t) {
        std::string path = cowPaths()[t];
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<unsigned char> slot(kChunk);
        while (std::fread(slot.data(), 1, kChunk, f) == kChunk) {
            u64 chunk = ~0ull;
            for (u64 c : chunks) {
                bool same = true;
                for (u64 i = 0; i < 16 && same; ++i) same = slot[i] == original_byte(c * kChunk + i);
                if (same) chunk = c;
            }
            ASSERT_NE(chunk, ~0ull) << "slot of thread " << t << " holds no original chunk";
            u64 valid = chunk == 124 ? (kPartSectors * 512 - chunk * kChunk) : kChunk;
            for (u64 i = 0; i < valid; ++i)
                ASSERT_EQ(slot[i], original_byte(chunk * kChunk + i)) << "chunk " << chunk << " byte " << i;
            EXPECT_FALSE(found.count(chunk)) << "chunk " << chunk << " copied twice";
            found[chunk] = t;
        }
        std::fclose(f);
    }
    ASSERT_EQ(found.size(), chunks.size());
    for (auto [c, t] : found) EXPECT_EQ(t, int(c % 2)) << "chunk " << c;
}

TEST_F(SystemTest, StartRefusalsComeInTheirFixedOrder) {
    // Sixteen sessions of the same partition, each with a COW file of its own.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(startSession("cow" + std::to_string(i)), i + 1);
    snap_shot_request reply{};
    agent::start_params p = params("cow-extra");
    auto before = klog_last_seq();
    agent::result r = ctl_->start(p, reply);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(reply.active_sessions, 16) << "a refused start still reports the count";
    EXPECT_TRUE(klog_contains("Reached max simultaneous snapshots. Can not create new snapshots!", before));
    p.major = 121;  // the count is checked before the device
    before = klog_last_seq();
    ctl_->start(p, reply);
    EXPECT_TRUE(klog_contains("Reached max simultaneous snapshots.", before));
    EXPECT_FALSE(klog_contains("Vesmer Device", before));

    snap_shot_request stopped{};
    ASSERT_TRUE(ctl_->stop(16, stopped).ok());
    EXPECT_EQ(stopped.active_sessions, 15);
    before = klog_last_seq();
    EXPECT_EQ(ctl_->start(p, reply).value, -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Can not take snapshot of Vesmer Device!\n", before));

    // The attached path of a running session is in use: refused with id -2.
    int fd = sys_open((dir_ / "attached").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(ctl_->set_cow_file(3, fd, (dir_ / "attached").string()).ok());
    agent::start_params q = params();
    q.backing_file = (dir_ / "attached").string();
    before = klog_last_seq();
    EXPECT_EQ(ctl_->start(q, reply).value, -1);
    EXPECT_EQ(reply.id, -2);
    EXPECT_TRUE(klog_contains("Backing file `" + q.backing_file + "' is already in use by another active session.", before));
    // The same base path as a session without an attached file is fine: its name is formed.
    EXPECT_EQ(startSession("cow0"), 16);
    ASSERT_TRUE(ctl_->stop(16, stopped).ok());

    // A device without a filesystem.
    q = params("other");
    q.minor = int(MINOR(part_dev_)) + 2;
    before = klog_last_seq();
    EXPECT_EQ(ctl_->start(q, reply).value, -1);
    EXPECT_TRUE(klog_contains("please check that the device (8,3) is mounted!", before));
    EXPECT_TRUE(klog_contains("could not create new session for device:(8,3).", before));

    // After an unload nothing starts any more.
    for (int id = 1; id <= 16; ++id) ctl_->stop(id, stopped);
    ASSERT_TRUE(ctl_->unload().ok());
    before = klog_last_seq();
    EXPECT_EQ(ctl_->start(params("late"), reply).value, -1);
    EXPECT_TRUE(klog_contains("Driver is currently not accepting new Vesmer sessions request.", before));
}

TEST_F(SystemTest, StartWithoutUserSpaceFileLeavesNothingBehind) {
    snap_shot_request reply{};
    agent::start_params p = params();
    p.mode = 0;  // no change tracking either: a tracking session would keep the disk hooked
    gendisk* disk = disk_;
    make_request_fn* original = disk->queue->make_request_fn;
    EXPECT_EQ(ctl_->start(p, reply).value, -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Error: USER_SPACE_FILE was not set!\n"));
    EXPECT_EQ(reply.active_sessions, 0);
    int count = -1;
    ASSERT_TRUE(ctl_->session_count(count).ok());
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(dev_node_lookup("/dev/vsm1", nullptr, nullptr));
    EXPECT_EQ(sb_->s_frozen, SB_UNFROZEN) << "the filesystem was thawed";
    // The disk's own function is back once the session's mapping is gone.
    EXPECT_EQ(disk->queue->make_request_fn, original);
    writeDevice(0, pattern(4096, 1));  // writes pass as before
    EXPECT_EQ(testfs_write(sb_, 8192, "x", 1), 0);
}

TEST_F(SystemTest, StopWaitsForOtherOpenersAndKeepsTheSessionRunning) {
    int id = startSession();
    clock_set_speed(200);  // the five retries of one second each pass quickly
    process* reader = otherProcess("reader");
    std::atomic<bool> release{false}, opened{false};
    std::thread holder([&] {
        process_enter(reader);
        int fd = sys_open("/dev/vsm1", O_RDONLY);
        ASSERT_GE(fd, 0);
        opened = true;
        while (!release) msleep(1);
        sys_close(fd);
        process_enter(nullptr);
    });
    if (!eventually([&] { return opened.load(); })) {
        holder.join();  // its open failed and it has returned
        FAIL() << "the reader could not open /dev/vsm1";
    }
    snap_shot_request reply{};
    agent::result r = ctl_->stop(id, reply);
    EXPECT_EQ(r.value, -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Can not stop mounted vsm session vsm1, please unmount and try again.\n"));
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Shutdown request 5 on vsm1 with 1 users and 0 jzr users.\n"));
    int count = 0;
    ctl_->session_count(count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ctl_->unload().value, -1) << "unload cannot stop it either";
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not stop all vsm sessions!\n"));
    EXPECT_EQ(ctl_->start(params("again"), reply).value, -1) << "starts are refused after an unload";
    release = true;
    holder.join();
    EXPECT_TRUE(ctl_->stop(id, reply).ok());
    EXPECT_EQ(reply.active_sessions, 0);
}

TEST_F(SystemTest, CowFileIsAttachedOnceAndClosedByTheStop) {
    int id = startSession();
    std::string path = (dir_ / "first").string();
    int fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0600);
    file* f = fget_process(agent_, fd);
    long refs = file_count(f);
    EXPECT_EQ(ctl_->set_cow_file(id, fd, path).value, 0);
    EXPECT_EQ(file_count(f), refs + 1);
    int fd2 = sys_open((dir_ / "second").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(ctl_->set_cow_file(id, fd2, (dir_ / "second").string()).value, 1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: cow file already set on vsm session with id: 1.\n"));
    EXPECT_EQ(ctl_->set_cow_file(id + 5, fd2, "x").value, 0) << "an unknown id does nothing";
    EXPECT_EQ(ctl_->set_cow_file(id, 999, "x").value, 1);
    std::string cow;
    ctl_->backing_file(id, cow);
    EXPECT_EQ(cow, path);
    snap_shot_request reply{};
    ASSERT_TRUE(ctl_->stop(id, reply).ok());
    EXPECT_EQ(file_count(f), refs) << "closed exactly once";
    fput(f);
    EXPECT_EQ(ctl_->stop(id, reply).value, 0) << "no such session any more";
    EXPECT_EQ(reply.active_sessions, 0);
}

TEST_F(SystemTest, NoThreadShutdownFailsAndStopsTheSession) {
    int id = startSession();
    writeDevice(3 * kChunk, pattern(4096, 3));  // a copy waits for a thread that never comes
    EXPECT_EQ(ctl_->no_thread_shutdown(id).value, -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: vesmer session vsm1 had no threads running, shutting down!\n"));
    int count = -1;
    ctl_->session_count(count);
    EXPECT_EQ(count, 0);
    std::string text;
    ctl_->session_error(id, text);
    EXPECT_EQ(text, "NO ERROR") << "the session is gone";
}

TEST_F(SystemTest, StopWithRunningThreadsReturnsOnceTheyHaveLeft) {
    int id = startSession();
    for (int t = 0; t < 3; ++t) {
        runIoThread(id, t);
        ASSERT_TRUE(ctl_->thread_wait(id).ok());
    }
    for (int c = 0; c < 20; ++c) writeDevice(u64(c) * kChunk, pattern(512, uint8_t(c)));
    snap_shot_request reply{};
    ASSERT_TRUE(ctl_->stop(id, reply).ok());
    stopThreads();  // every thread has returned from its command
    EXPECT_TRUE(list_empty(&cow_pids_list)) << "no I/O thread is registered any more";
}

TEST_F(SystemTest, FailedSessionPassesWritesToTheDisk) {
    int id = startSession();
    // A thread whose descriptor names no file fails the session.
    agent::lend_params p;
    p.session = id;
    p.fd = 999;
    p.on_return = [](const agent::result& r) { EXPECT_EQ(r.value, 0); };
    ASSERT_TRUE(m_->io().lend(p));
    std::string text;
    ctl_->session_error(id, text);
    EXPECT_EQ(text, "FILE ERROR");
    writeDevice(5 * kChunk, pattern(4096, 42));
    std::vector<unsigned char> back = readDevice(part_node_, 5 * kChunk, 4096, otherProcess("checker"));
    EXPECT_EQ(back, pattern(4096, 42));
}

}  // namespace
}  // namespace vsm::e2e
