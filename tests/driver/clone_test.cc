// The replica block devices: creation into the table with its block major, the one-page queue,
// opens and releases by real processes with the per-opener accounting, the shutdown that only
// agent handles may survive, and destruction.

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/disks/ramdisk.h"
#include "host/testing.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

// Drives the replica devices over a ramdisk: a test creates replicas with clone(), opens them from
// threads of several processes, then compares the replica record, its disk, the global list of
// openers and the kernel log. replica_mrf takes the place of a real request function and only
// measures and completes bios, so no data moves. A test may leave replicas behind, since TearDown
// unclones them, but it has to close its handles first. Log checks take klog_last_seq() before the
// action, so that they see only the lines that follow it.
constexpr sector_t kSectors = 4096;

// What the replica queue's make-request function saw.
std::atomic<int> g_bios{0};
std::atomic<unsigned> g_max_bio_bytes{0};
std::atomic<unsigned> g_max_vecs{0};

// Completes the bio at once without error, so the reader never waits and its pages stay untouched.
// The maxima are a load followed by a store, which is enough because the test that reads them
// issues one request from one thread.
int replica_mrf(request_queue*, bio* b) {
    g_bios++;
    if (b->bi_size > g_max_bio_bytes) g_max_bio_bytes = b->bi_size;
    if (b->bi_vcnt > g_max_vecs) g_max_vecs = b->bi_vcnt;
    bio_endio(b, 0);
    return 0;
}

std::string vsmPath(int i) { return "/dev/vsm" + std::to_string(i); }

// A snapshotted ramdisk held open (as its mounted filesystem would hold it), a session record
// that only lends its size, and ordinary processes that open replicas from their own threads.
class CloneTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ram_ = ramdisk_create(kSectors, 1);
        ASSERT_NE(ram_, nullptr);
        dev_ = MKDEV(unsigned(ram_->major), unsigned(ram_->first_minor));
        // The open is needed and not just realistic: blkdev_clone refuses a device that nobody has
        // open, because there is no disk behind it then.
        held_ = open_by_devnum(dev_, FMODE_READ);
        ASSERT_FALSE(IS_ERR(held_));
        cs_ = new_session_record();
        ASSERT_NE(cs_, nullptr);
        cs_->part.nr_sects = kSectors;
    }
    void TearDown() override {
        // Replicas go first, as each holds a reference on the snapshotted device that is closed
        // and destroyed below. Index 0 is never handed out, so the loop starts at 1.
        for (int i = 1; i < MAX_REPLICAS; ++i)
            if (get_blkdev_replica(i)) blkdev_unclone(i);
        EXPECT_EQ(atomic_read(&clone_count), 0);
        EXPECT_FALSE(blkdev_major_registered(CLONE_MAJOR));
        for (process* p : procs_) process_destroy(p);
        blkdev_put(held_, FMODE_READ);
        bdput(held_);
        ramdisk_destroy(ram_);
        free_session_record(cs_);
        DriverTest::TearDown();  // unloads: no open replica may still hold the module
    }
    // Gives the index of the new replica, counted from 1, or a negative error.
    int clone() { return blkdev_clone(dev_, cs_, replica_mrf); }
    process* newProcess(const char* comm) {
        procs_.push_back(process_create(comm));
        return procs_.back();
    }
    // Runs fn on a new thread of p and waits for it.
    template <typename Fn>
    void in(process* p, Fn fn) {
        // The join comes before the return, so fn may write to the caller's locals by reference.
        process_spawn(p, fn).join();
    }
    // The descriptor belongs to p and not to the calling thread, so it has to be closed through
    // closeIn with the same process. A failed open gives a negative value.
    int openIn(process* p, int i) {
        int fd = -1;
        in(p, [&] { fd = sys_open(vsmPath(i).c_str(), O_RDWR); });
        return fd;
    }
    void closeIn(process* p, int fd) {
        in(p, [&] { EXPECT_EQ(sys_close(fd), 0); });
    }
    // Keeps log order, which lets a caller compare the result with an ordered list of expected
    // lines.
    static std::vector<std::string> linesWith(const char* text, std::uint64_t after) {
        std::vector<std::string> out;
        for (const log_line& l : klog_read(after))
            if (l.text.find(text) != std::string::npos) out.push_back(l.text);
        return out;
    }
    // A format must take its values in this order and with these types: two ints, a string, an
    // unsigned long long. It may stop early, because snprintf ignores arguments left over.
    std::string line(const char* fmt, int a = 0, int b = 0, const char* s = "", unsigned long long c = 0) {
        char buf[256];
        std::snprintf(buf, sizeof(buf), fmt, a, b, s, c);
        return buf;
    }

    gendisk* ram_ = nullptr;
    dev_t dev_ = 0;
    block_device* held_ = nullptr;
    cow_session* cs_ = nullptr;
    std::vector<process*> procs_;
};

TEST_F(CloneTest, CreationPublishesADiskWhoseBiosCarryOnePage) {
    EXPECT_FALSE(blkdev_major_registered(CLONE_MAJOR));
    ASSERT_EQ(clone(), 1);
    EXPECT_TRUE(blkdev_major_registered(CLONE_MAJOR));
    blkdev_replica* r = get_blkdev_replica(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cs, cs_);
    EXPECT_EQ(r->dev, dev_);
    EXPECT_EQ(r->nr_sects, kSectors);
    EXPECT_EQ(r->bdev, held_) << "a counted reference on the snapshotted device";

    // The replica's index is also its minor number, so replica 1 is found under minor 1 and named
    // vsm1.
    gendisk* d = get_gendisk(MKDEV(CLONE_MAJOR, 1), nullptr);
    ASSERT_EQ(d, r->disk);
    EXPECT_STREQ(d->disk_name, "vsm1");
    EXPECT_EQ(d->minors, 1);
    EXPECT_EQ(d->fops, &clone_bd_op);
    EXPECT_EQ(d->private_data, r);
    EXPECT_EQ(get_capacity(d), kSectors);
    dev_t node = 0;
    ASSERT_TRUE(dev_node_lookup("/dev/vsm1", nullptr, &node));
    EXPECT_EQ(node, MKDEV(CLONE_MAJOR, 1));
    EXPECT_EQ(r->q->make_request_fn, replica_mrf);
    EXPECT_EQ(r->q->queuedata, r);
    EXPECT_NE(r->q->queue_lock, nullptr);
    // Together the limits hold a bio to one page: 8 sectors of 512 bytes are 4096 bytes, and they
    // must fit in a single segment.
    EXPECT_EQ(r->q->limits.max_sectors, 8u);
    EXPECT_EQ(r->q->limits.max_hw_sectors, 8u);
    EXPECT_EQ(r->q->limits.max_segment_size, 4096u);
    EXPECT_EQ(r->q->limits.max_segments, 1u);

    // A 16 KiB read by an ordinary process reaches the replica as four one-page bios, and the
    // open holds the module.
    process* dd = newProcess("dd");
    // The counters are shared by the whole program and may hold values from earlier bios.
    g_bios = 0;
    g_max_bio_bytes = 0;
    g_max_vecs = 0;
    int refs = module_refcount(&vsm_module);
    int fd = openIn(dd, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(module_refcount(&vsm_module), refs + 1);
    // Both the buffer and the descriptor are dd's, so the read has to run on one of dd's threads.
    uaddr_t buf = user_map(dd, 16384);
    ssize_t got = -1;
    in(dd, [&] { got = sys_pread(fd, buf, 16384, 0); });
    EXPECT_EQ(got, 16384);
    EXPECT_EQ(g_bios.load(), 4);
    EXPECT_EQ(g_max_bio_bytes.load(), 4096u);
    EXPECT_EQ(g_max_vecs.load(), 1u);
    closeIn(dd, fd);
    EXPECT_EQ(module_refcount(&vsm_module), refs);
}

TEST_F(CloneTest, TableOf254AndTheMajorFollowTheReplicas) {
    EXPECT_EQ(next_replica(), 1);
    EXPECT_EQ(next_replica(), 1) << "asking reserves nothing";
    for (int i = 1; i <= 254; ++i) ASSERT_EQ(clone(), i);
    EXPECT_EQ(atomic_read(&clone_count), 254);
    // A full table is reported as 255, one past the last usable index, and not as a negative
    // value; the creation below turns it into -ENOMEM.
    EXPECT_EQ(next_replica(), 255);

    std::uint64_t seq = klog_last_seq();
    EXPECT_EQ(clone(), -ENOMEM);
    EXPECT_EQ(linesWith("could not create new replica", seq),
              std::vector<std::string>{line("<3>vsm: ERROR: could not create new replica for device (%d,%d).\n",
                                            int(MAJOR(dev_)), int(MINOR(dev_)))});
    // The refused creation leaves no trace in the count.
    EXPECT_EQ(atomic_read(&clone_count), 254);

    // A freed index is the next one handed out.
    EXPECT_EQ(blkdev_unclone(7), 0);
    EXPECT_FALSE(dev_node_lookup("/dev/vsm7", nullptr, nullptr));
    EXPECT_EQ(next_replica(), 7);
    EXPECT_EQ(clone(), 7);

    // Index 7 was filled again above, so every index in this loop exists. Counting down to 2
    // leaves a single replica to keep the major registered.
    for (int i = 254; i >= 2; --i) EXPECT_EQ(blkdev_unclone(i), 0);
    EXPECT_TRUE(blkdev_major_registered(CLONE_MAJOR)) << "replica 1 still exists";
    EXPECT_EQ(blkdev_unclone(1), 0);
    EXPECT_FALSE(blkdev_major_registered(CLONE_MAJOR));
    EXPECT_EQ(atomic_read(&clone_count), 0);

    EXPECT_EQ(clone(), 1) << "the major and an empty table come back with the next creation";
    EXPECT_TRUE(blkdev_major_registered(CLONE_MAJOR));
}

TEST_F(CloneTest, FailedCreationLeavesNoReplicaAndNoMajor) {
    // The snapshotted device is open by nobody: no disk behind its block device.
    gendisk* closed = ramdisk_create(kSectors, 1);
    ASSERT_NE(closed, nullptr);
    dev_t closed_dev = MKDEV(unsigned(closed->major), unsigned(closed->first_minor));
    std::uint64_t seq = klog_last_seq();
    // A missing disk is answered with a bare -1 and not with an errno of its own; the log line
    // tells the cause.
    EXPECT_EQ(blkdev_clone(closed_dev, cs_, replica_mrf), -1);
    EXPECT_TRUE(klog_contains(line("<3>vsm: ERROR: disk was NULL, device (%d,%d) not mounted.\n",
                                   int(MAJOR(closed_dev)), int(MINOR(closed_dev))),
                              seq));
    EXPECT_FALSE(blkdev_major_registered(CLONE_MAJOR));
    ramdisk_destroy(closed);

    // Major 121 taken by someone else.
    ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
    seq = klog_last_seq();
    EXPECT_EQ(clone(), -1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not init clone devices driver.\n", seq));
    EXPECT_TRUE(blkdev_major_registered(CLONE_MAJOR)) << "the other owner keeps it";
    unregister_blkdev(CLONE_MAJOR, "other");

    // Every allocation of the creation failing in turn unwinds completely.
    int r = 0;
    // Each round lets a later kmalloc of the creation fail. The first round that returns 1 no
    // longer reached the failing allocation, so all the earlier ones have been tried; if 49 rounds
    // are too few, the check after the loop fails.
    for (long n = 1; n < 50 && r != 1; ++n) {
        fault_fail_nth(fault_kind::kmalloc, n);
        r = clone();
        // Disarmed before the checks, so that a failure not yet used up cannot strike an
        // allocation outside the creation.
        fault_reset(fault_kind::kmalloc);
        if (r == 1) break;
        EXPECT_EQ(r, -ENOMEM) << "allocation " << n;
        // These checks also guarantee that the next round starts from the same empty state as the
        // first.
        EXPECT_EQ(atomic_read(&clone_count), 0);
        EXPECT_EQ(get_blkdev_replica(1), nullptr);
        EXPECT_FALSE(blkdev_major_registered(CLONE_MAJOR));
        EXPECT_FALSE(dev_node_lookup("/dev/vsm1", nullptr, nullptr));
    }
    EXPECT_EQ(r, 1);
}

TEST_F(CloneTest, OneProcessOpeningTwiceHasOneNodeWithCountTwo) {
    ASSERT_EQ(clone(), 1);
    blkdev_replica* r = get_blkdev_replica(1);
    process* dd = newProcess("dd");
    std::uint64_t seq = klog_last_seq();
    int fd1 = openIn(dd, 1);
    int fd2 = openIn(dd, 1);  // another thread of the same process
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    // The number logged first is the minor of the snapshotted device, not of the replica. Both
    // opens come from one process, so the same line appears twice.
    EXPECT_EQ(klog_count(line("<6>vsm: INFO: inc_device_user: %d,%d,%s\n", int(MINOR(dev_)),
                              process_pid(dd), "dd"),
                         seq),
              2u);
    ASSERT_NE(device_users_head, nullptr);
    EXPECT_EQ(device_users_head->next, nullptr);
    EXPECT_EQ(device_users_head->dev, dev_);
    EXPECT_EQ(device_users_head->pid, process_pid(dd));
    EXPECT_STREQ(device_users_head->comm, "dd");
    EXPECT_EQ(device_users_head->count, 2u);
    // device_users_count counts opens and not list nodes: it is 2 while the list holds one node. A
    // replica splits its opens between `users` and `users_jzr`, and dd falls under the first.
    EXPECT_EQ(atomic_read(&device_users_count), 2);
    EXPECT_EQ(atomic_read(&r->users), 2);
    EXPECT_EQ(atomic_read(&r->users_jzr), 0);

    closeIn(dd, fd1);
    ASSERT_NE(device_users_head, nullptr);
    // The first close only lowers the node's count; the second brings it to 0 and takes the node
    // off the list.
    EXPECT_EQ(device_users_head->count, 1u);
    closeIn(dd, fd2);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(klog_count("<6>vsm: INFO: dec_device_user: ", seq), 2u);
}

TEST_F(CloneTest, ShutdownDeletesTheDiskUnderAgentHandles) {
    ASSERT_EQ(clone(), 1);
    blkdev_replica* r = get_blkdev_replica(1);
    process* io = newProcess("jzr_io");
    int fd_agent = sys_open("/dev/vsm1", O_RDWR);  // the test thread is the agent
    int fd_io = openIn(io, 1);
    ASSERT_GE(fd_agent, 0);
    ASSERT_GE(fd_io, 0);
    // jzr_io is created just as dd is in the other tests, with nothing but a name, so the name is
    // what books it under users_jzr beside the agent. With `users` at 0, the shutdown below is
    // allowed.
    EXPECT_EQ(atomic_read(&r->users_jzr), 2);
    EXPECT_EQ(atomic_read(&r->users), 0);

    EXPECT_EQ(blkdev_shutdown(1), 0);
    EXPECT_EQ(r->disk, nullptr);
    EXPECT_EQ(get_gendisk(MKDEV(CLONE_MAJOR, 1), nullptr), nullptr);
    EXPECT_FALSE(dev_node_lookup("/dev/vsm1", nullptr, nullptr));
    EXPECT_EQ(get_blkdev_replica(1), r) << "the record stays until the unclone";
    block_device* late = open_by_devnum(MKDEV(CLONE_MAJOR, 1), FMODE_READ);
    EXPECT_EQ(PTR_ERR(late), -ENXIO) << "nobody opens a deleted disk";

    // The handles still count themselves out of the record.
    EXPECT_EQ(sys_close(fd_agent), 0);
    closeIn(io, fd_io);
    EXPECT_EQ(atomic_read(&r->users_jzr), 0);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(blkdev_unclone(1), 0);
}

// An agent handle closed after its replica was destroyed finds no record to count itself out
// of; the node it left is freed when the module exits, so that no later load lists it.
TEST_F(CloneTest, HandleClosedAfterTheReplicaWentLeavesNothingPastTheModuleExit) {
    ASSERT_EQ(clone(), 1);
    int fd_agent = sys_open("/dev/vsm1", O_RDWR);
    ASSERT_GE(fd_agent, 0);
    EXPECT_EQ(blkdev_shutdown(1), 0);
    EXPECT_EQ(blkdev_unclone(1), 0);
    const std::uint64_t seq = klog_last_seq();
    EXPECT_EQ(sys_close(fd_agent), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Close without clone!\n", seq));
    EXPECT_NE(device_users_head, nullptr);
    ASSERT_EQ(unload_module(&vsm_module), 0);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(CloneTest, ShutdownIsRefusedWhileAnOrdinaryProcessHoldsTheReplica) {
    ASSERT_EQ(clone(), 1);
    ASSERT_EQ(clone(), 2);
    blkdev_replica* r = get_blkdev_replica(1);
    process* cat = newProcess("cat");
    process* dd = newProcess("dd");
    // The order of these opens matters: the expected list below is sorted by each process's first
    // open.
    int fd_cat = openIn(cat, 2);  // oldest opener, of another replica
    int fd_dd1 = openIn(dd, 1);
    int fd_dd2 = openIn(dd, 1);
    int fd_agent = sys_open("/dev/vsm1", O_RDWR);
    ASSERT_GE(fd_cat, 0);
    ASSERT_GE(fd_dd1, 0);
    ASSERT_GE(fd_dd2, 0);
    ASSERT_GE(fd_agent, 0);

    // The report covers all openers and not just those of the replica being shut down: cat holds
    // only vsm2 and is listed too. dd's two opens make one line with count 2. The minor is that of
    // the snapshotted device, which both replicas share.
    const std::vector<std::string> users = {
        line("<6>vsm: INFO: DEVICE USER: %d,%d,%s : %llu\n", int(MINOR(dev_)), process_pid(cat), "cat", 1),
        line("<6>vsm: INFO: DEVICE USER: %d,%d,%s : %llu\n", int(MINOR(dev_)), process_pid(dd), "dd", 2),
        line("<6>vsm: INFO: DEVICE USER: %d,%d,%s : %llu\n", int(MINOR(dev_)), process_pid(agent_),
             "jzr_agent", 1),
    };
    // The second round shows that a refusal can be repeated with the same result, except that the
    // request number in the log goes up.
    for (int request = 1; request <= 2; ++request) {
        std::uint64_t seq = klog_last_seq();
        EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
        char want[128];
        std::snprintf(want, sizeof(want),
                      "<6>vsm: INFO: Shutdown request %d on vsm1 with 2 users and 1 jzr users.\n",
                      request);
        std::vector<log_line> lines = klog_read(seq);
        // The request line comes first, followed by the three openers, so at least four lines are
        // needed before lines[0] may be read.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0].text, want);
        EXPECT_EQ(linesWith("DEVICE USER:", seq), users);
        EXPECT_TRUE(dev_node_lookup("/dev/vsm1", nullptr, nullptr)) << "a refusal changes nothing";
        EXPECT_EQ(r->disk, get_gendisk(MKDEV(CLONE_MAJOR, 1), nullptr));
    }

    closeIn(dd, fd_dd1);
    // One ordinary handle is enough for a refusal, even though dd has closed its other one.
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    closeIn(dd, fd_dd2);
    EXPECT_EQ(blkdev_shutdown(1), 0) << "the agent's handle does not block it";
    // Refused requests are counted too: two in the loop, one with dd's second handle still open,
    // and the one that succeeded make 4.
    EXPECT_EQ(atomic_read(&r->sd), 4);
    EXPECT_EQ(sys_close(fd_agent), 0);
    closeIn(cat, fd_cat);
}

TEST_F(CloneTest, ShutdownOfAnIndexWithoutReplicaAnswersZero) {
    ASSERT_EQ(clone(), 1);
    // 0 lies below the first index, 2 and 254 are free slots, 255 and -1 fall outside the table.
    // Shutting down what does not exist counts as done and not as an error.
    for (int i : {0, 2, 254, 255, -1}) {
        EXPECT_EQ(get_blkdev_replica(i), nullptr) << i;
        EXPECT_EQ(blkdev_shutdown(i), 0) << i;
    }
    EXPECT_TRUE(dev_node_lookup("/dev/vsm1", nullptr, nullptr));
}

// A disk on the replica major with the replica operations that the table does not show.
gendisk* strayDisk(int minor) {
    gendisk* d = alloc_disk(1);
    d->major = CLONE_MAJOR;
    d->first_minor = minor;
    // With these operations an open of the stray disk runs the replica open code, although no
    // creation made a record for it.
    d->fops = &clone_bd_op;
    std::snprintf(d->disk_name, DISK_NAME_LEN, "stray%d", minor);
    add_disk(d);
    return d;
}

void removeStray(gendisk* d) {
    // The disk is unpublished before its reference is dropped, so nothing can look it up while it
    // is being freed.
    del_gendisk(d);
    put_disk(d);
}

TEST_F(CloneTest, OpensThatNoRecordMatchesAreRefused) {
    int refs = module_refcount(&vsm_module);
    // Opens by device number, so no device node is needed. Exactly one matching log line is
    // expected, and neither the list of openers nor the module count may keep anything of the
    // refused open.
    auto expectRefused = [&](dev_t dev, long err, const char* text) {
        std::uint64_t seq = klog_last_seq();
        block_device* b = open_by_devnum(dev, FMODE_READ);
        EXPECT_EQ(PTR_ERR(b), err) << text;
        EXPECT_EQ(klog_count(text, seq), 1u) << text;
        EXPECT_EQ(atomic_read(&device_users_count), 0);
        EXPECT_EQ(module_refcount(&vsm_module), refs) << "a refused open releases the module";
    };
    // No replica at all yet: the table's lock works before any replica was made.
    gendisk* stray = strayDisk(9);
    expectRefused(MKDEV(CLONE_MAJOR, 9), -ENODEV, "<6>vsm: INFO: Open without clone!\n");
    removeStray(stray);

    ASSERT_EQ(clone(), 1);
    blkdev_replica* r = get_blkdev_replica(1);
    // The record is still in the table under index 1, but the disk no longer points back to it,
    // and the open insists that the two agree. The pointer is restored afterwards so that the
    // shutdown finds a matching pair again.
    r->disk->private_data = nullptr;
    expectRefused(MKDEV(CLONE_MAJOR, 1), -1, "<3>vsm: ERROR: Open where clone does not match!\n");
    r->disk->private_data = r;

    // After the shutdown, a disk that takes the replica's numbers is not the replica's.
    ASSERT_EQ(blkdev_shutdown(1), 0);
    // The stray takes the major and minor of replica 1, whose record is still in the table but has
    // no disk any more.
    stray = strayDisk(1);
    expectRefused(MKDEV(CLONE_MAJOR, 1), -ERESTARTSYS, "<6>vsm: INFO: Open where disk do not match!\n");
    removeStray(stray);
    EXPECT_EQ(atomic_read(&r->users) + atomic_read(&r->users_jzr), 0);
}

TEST_F(CloneTest, UnplugReachesOnlyARequestBasedSnapshottedDevice) {
    ASSERT_EQ(clone(), 1);
    request_queue* rq = get_blkdev_replica(1)->q;
    request_queue* real = ram_->queue;
    ASSERT_EQ(rq->unplug_fn, clone_unplug);
    rq->unplug_fn(rq);
    EXPECT_EQ(atomic_read(&real->unplug_calls), 0) << "the ramdisk is bio-based";

    // A queue lock and the flag make the ramdisk's queue pass for a request-based one, and the
    // same unplug call now goes through once. Both fields are put back before TearDown destroys
    // the device.
    real->queue_lock = &real->__queue_lock;
    real->request_based = 1;
    rq->unplug_fn(rq);
    EXPECT_EQ(atomic_read(&real->unplug_calls), 1);
    real->request_based = 0;
    real->queue_lock = nullptr;
    // An arbitrary command is answered with 0 even when the device is null.
    EXPECT_EQ(clone_ioctl(nullptr, 0, 0x1234, 0), 0);
}

// An open that passed its first look at the record while a shutdown was queued ahead of it on
// open_mutex must not count itself into a replica whose disk is gone.
TEST_F(CloneTest, AnOpenOvertakenByTheShutdownIsRefused) {
    ASSERT_EQ(clone(), 1);
    blkdev_replica* r = get_blkdev_replica(1);
    process* dd = newProcess("dd");
    // While the test holds the mutex, the shutdown and the open both have to queue, which lets the
    // test fix their order.
    mutex_lock(&r->open_mutex);
    // 1 is not an answer expected of the shutdown, and fd below starts at 0, which is no failure;
    // a thread that did not store its result therefore fails the checks.
    int shut = 1;
    std::thread stop = process_spawn(agent_, [&] { shut = blkdev_shutdown(1); });
    // The shutdown must be seen waiting before the opener starts. If the open were first in the
    // queue, it would succeed and the shutdown would be refused as busy.
    ASSERT_TRUE(eventually([&] { return waiters(&r->open_mutex) >= 1; }));
    int fd = 0;
    std::thread opener = process_spawn(dd, [&] { fd = sys_open("/dev/vsm1", O_RDWR); });
    // The second waiter is the open, so it has already looked at the record while the disk was
    // still there. Only a second look under the mutex can tell it otherwise.
    ASSERT_TRUE(eventually([&] { return waiters(&r->open_mutex) >= 2; }));
    std::uint64_t seq = klog_last_seq();
    mutex_unlock(&r->open_mutex);  // handed to the shutdown first, then to the open
    stop.join();
    opener.join();
    EXPECT_EQ(shut, 0);
    EXPECT_LT(fd, 0);
    EXPECT_TRUE(klog_contains("<6>vsm: INFO: Open where disk do not match!\n", seq));
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

// Ordinary processes keep opening and closing while the stop retries the shutdown: an open that
// succeeds always holds a live disk (the shutdown cannot delete it under an ordinary handle),
// and every handle is counted out again.
TEST_F(CloneTest, NoOrdinaryHandleOutlivesTheDisk) {
    ASSERT_EQ(clone(), 1);
    blkdev_replica* r = get_blkdev_replica(1);
    std::atomic<int> opens{0}, on_deleted_disk{0};
    std::vector<std::thread> openers;
    // Each opener is a process of its own, so the list of openers gains and loses whole nodes all
    // the time, not just counts.
    for (int t = 0; t < 4; ++t) {
        process* p = newProcess("reader");
        openers.push_back(process_spawn(p, [&] {
            for (;;) {
                int fd = sys_open("/dev/vsm1", O_RDONLY);
                if (fd < 0) return;  // the disk is gone
                opens++;
                // Keeps the handle open for a while, so that shutdown attempts fall into the time
                // when deleting the disk is forbidden.
                msleep(1);
                // r->disk is a plain pointer that the shutdown clears on another thread, hence the
                // atomic load. It is read before the close, while this handle must still keep the
                // disk alive.
                if (!__atomic_load_n(&r->disk, __ATOMIC_ACQUIRE)) on_deleted_disk++;
                sys_close(fd);
                msleep(3);  // idle most of the time, so that the shutdown gets its chances
            }
        }));
    }
    // Waits until opens are really going on; otherwise the shutdown could win before there was any
    // race.
    EXPECT_TRUE(eventually([&] { return opens.load() >= 8; }));
    // -EBUSY is the one answer that leads to another try, about a millisecond later; any other
    // answer ends the wait.
    EXPECT_TRUE(eventually([] { return blkdev_shutdown(1) != -EBUSY; }))
        << "the shutdown finds a moment without an open";
    // The openers stop only when an open fails, which happens once the disk is deleted, so the
    // join has to follow the shutdown.
    for (std::thread& t : openers) t.join();
    EXPECT_EQ(on_deleted_disk.load(), 0);
    // r may still be read here: the shutdown removes the disk and leaves the record, which goes
    // with the unclone in TearDown.
    EXPECT_EQ(r->disk, nullptr);
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

}  // namespace
}  // namespace vsm::test
