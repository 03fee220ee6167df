// Change-tracking sessions on a real partitioned ramdisk: the attach and start steps, re-use by
// later sessions, a stale hook record, the release of one that never started, the tracking
// lookup of a bio, ErrorCTS, the last close and unload.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/control.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/fs/testfs.h"
#include "host/testing.h"
#include "tests/driver/session_record.h"
#include "tests/host/blk_test_util.h"

namespace vsm::test {
namespace {

// Builds snapshot sessions by hand on two ramdisk partitions and runs the change-tracking steps
// one at a time, so the state between steps can be checked. create attaches a tracking session,
// start hooks the disk and lists it, and stop gives up the snapshot session's share while the
// tracking keeps its own mapping of the hook record. Those steps run under workLock. Most writes
// are bios made up in memory and handed to the lookup and to record_change, so the hook installed
// by start can be an empty function whose address is compared. The failed-start test goes through
// the agent's control interface instead.
int hook(request_queue*, bio*) { return 0; }

// A ramdisk with partitions 1 (sectors 2048+8192) and 2 (10240+8192), both open, and snapshot
// sessions built on them as creation and start build them (up to the change tracking).
class CtsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_GE(openControl(), 0);
        disks_ = std::make_unique<two_partition_ramdisk>();
        disk_ = disks_->disk();
        for (int i = 0; i < 2; ++i) part_[i] = disks_->part(i);
        whole_.bd_disk = disk_;
        // Saved before a session hooks the queue; comparing against it later shows whether the
        // disk has been unhooked.
        orig_ = disk_->queue->make_request_fn;
        // Drops what setup logged, so that the log checks see messages of the test body alone.
        klog_clear();
    }
    // The order matters: sessions go first, then the driver is unloaded while the disk still
    // exists, because unload has to put the queue's own function back. The ramdisk is freed last.
    // The loop ends because stop() takes its session out of live_.
    void TearDown() override {
        while (!live_.empty()) stop(live_.back());
        DriverTest::TearDown();  // the last close, then unload ends the tracking
        EXPECT_EQ(disk_->queue->make_request_fn, orig_) << "unload unhooked the disk";
        disks_.reset();
    }

    // Creation up to its last step, the tracking attach step.
    cow_session* create(int part, int mode = CHANGE_TRACKING, int* result = nullptr,
                        bool no_memory = false) {
        cow_session* cs = new_session_record();
        bind_session_device(cs, part_[part]);
        cs->mode = mode;
        // Takes a reference on the disk's hook record, which stop() gives back. A tracking session
        // made by the attach step holds a second reference of its own.
        cs->smrf = get_smrf(cs->bdev);
        lock_debug_down(&workLock);
        // Armed after the session record and the hook record exist, so the failing allocation
        // falls in the attach step. The faults are reset before the lock is released, so later
        // steps allocate normally.
        if (no_memory) fault_fail_next(fault_kind::kmalloc, 1);
        int r = cts_attach_session(cs);
        fault_reset_all();
        up(&workLock);
        if (result) *result = r;
        // Entered even when the attach step failed: the session still holds its record and a hook
        // reference, and TearDown or an explicit stop() has to release them.
        live_.push_back(cs);
        return cs;
    }
    // Start: the new baseline, hook, registry, then the tracking start step.
    void start(cow_session* cs) {
        lock_debug_down(&workLock);
        // The baseline step comes before the hook goes in and cts_start_session after the session
        // is linked. The tests rely on the pair to clear missed_write and, for a tracking session
        // not yet mapped, to list it and map the hook record.
        cts_begin_baseline(cs);
        ASSERT_EQ(set_mrf(cs->smrf, cs->bdev, hook), 0);
        // stop() reads this flag to choose between unlinking and unhooking a started session and
        // releasing the tracking session of one that never started.
        cs->set_mrf = 1;
        link_session(cs);
        cts_start_session(cs);
        up(&workLock);
    }
    // Stop and release; a session that never started releases its unstarted tracking session.
    void stop(cow_session* cs) {
        // The mapping is given up before the reference, so the hook record is still held while
        // unset_mrf works on it. The session is freed at the end, so a test that needs its cts or
        // smrf afterwards copies the pointer first.
        lock_debug_down(&workLock);
        if (cs->set_mrf) {
            unlink_session(cs);
            unset_mrf(cs->smrf);
        } else {
            cts_release_unstarted(cs);
        }
        put_smrf(cs->smrf);
        cs->smrf = nullptr;
        up(&workLock);
        std::erase(live_, cs);
        free_session_record(cs);
    }
    // The tracking steps of another start of the running session's region.
    void restart(cow_session* cs) {
        // Leaves the hook and the session list alone, since the session is already running; what
        // changes is the region's missed-writes state.
        lock_debug_down(&workLock);
        cts_begin_baseline(cs);
        cts_start_session(cs);
        up(&workLock);
    }

    // Without a bdev the bio is on the whole disk, so the sector counts from the start of the
    // disk: 2056 is sector 8 of partition 1. The pointer is used after the read lock is dropped,
    // which holds here because the tests do not remove list entries while using it.
    ct_session* lookup(sector_t sector, block_device* bdev = nullptr) {
        bio b{};
        b.bi_bdev = bdev ? bdev : &whole_;
        b.bi_sector = sector;
        b.bi_rw = WRITE;
        ct_list_read_lock();
        ct_session* cts = get_cts_session_bio(&b);
        ct_list_read_unlock();
        return cts;
    }
    // Calls the recording step directly; nothing reaches the ramdisk. A null cts is not handled
    // here, so the callers look up sectors of a region that is listed and not in error.
    void write(ct_session* cts, sector_t sector) {
        bio b{};
        b.bi_bdev = &whole_;
        b.bi_sector = sector;
        b.bi_size = 4096;
        b.bi_rw = WRITE;
        record_change(cts, &b, 0);
    }
    static std::vector<ct_session*> listed() {
        std::vector<ct_session*> v;
        ct_session* cts;
        list_for_each_entry(cts, &ct_list_head, list) v.push_back(cts);
        return v;
    }
    // The `tracking` answer of a fetch that does not wait, and the records it took.
    int tracking(long* taken = nullptr) {
        // The unblock comes first so that the fetch returns even when no record is queued. The
        // answer is read back from the same request in user memory, which the ioctl fills in.
        EXPECT_EQ(ioctl(IOCTL_UNBLOCK_CHANGE_RECORDS, 0), 0);
        uaddr_t req = userBuffer(sizeof(change_recrod_request_v2));
        *userPtr<change_recrod_request_v2>(req) = {8, -1, -1, userBuffer(8 * 32)};
        long n = ioctl(IOCTL_GET_CHANGED_RECORDS_V2, req);
        EXPECT_GE(n, 0);
        if (taken) *taken = n;
        return userPtr<change_recrod_request_v2>(req)->tracking;
    }
    std::string fmt(const char* f, long long a = 0, long long b = 0) const {
        char buf[256];
        std::snprintf(buf, sizeof buf, f, a, b);
        return buf;
    }
    // The log line expected when a region is disabled. Index 0 is partition 1 and index 1 is
    // partition 2, and the numbers in front are those of the whole disk.
    std::string disabled(int part) const {
        return fmt("<6>vsm: INFO: CTS has been disabled %lld.%lld", disk_->major, disk_->first_minor) +
               (part == 0 ? "[2048+8192]\n" : "[10240+8192]\n");
    }

    std::unique_ptr<two_partition_ramdisk> disks_;
    gendisk* disk_ = nullptr;
    block_device* part_[2] = {};
    block_device whole_{};  // how the hook sees a bio: on the whole disk, absolute sector
    make_request_fn* orig_ = nullptr;
    std::vector<cow_session*> live_;
};

TEST_F(CtsTest, AttachMakesATrackingSessionThatStartListsAndThatOutlivesItsSession) {
    cow_session* plain = create(0, USER_SPACE_FILE);
    EXPECT_EQ(plain->cts, nullptr) << "no change tracking asked for";

    cow_session* cs = create(0, CHANGE_TRACKING | USER_SPACE_FILE);
    ct_session* cts = cs->cts;
    ASSERT_NE(cts, nullptr);
    EXPECT_EQ(cts->dev, part_[0]->bd_dev);
    EXPECT_EQ(cts->major, disk_->major);
    EXPECT_EQ(cts->first_minor, disk_->first_minor);
    EXPECT_EQ(cts->start_sect, 2048u);
    EXPECT_EQ(cts->nr_sects, 8192u);
    EXPECT_EQ(cts->smrf, cs->smrf);
    EXPECT_EQ(atomic_read(&cs->smrf->count), 2) << "the session's reference and its own";
    EXPECT_EQ(atomic_read(&cts->started), 0);
    // Attaching alone does not list the tracking session, so the lookup on the next line finds
    // nothing until start has run.
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(lookup(2056), nullptr);

    start(cs);
    EXPECT_EQ(listed(), std::vector<ct_session*>{cts});
    EXPECT_EQ(atomic_read(&cts->started), 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    // Kept in a local because stop() clears cs->smrf and frees cs, while the tracking session's
    // reference keeps the record alive for the check of mapped, which falls from 2 to 1.
    saved_mrf* smrf = cs->smrf;
    EXPECT_EQ(atomic_read(&smrf->mapped), 2) << "the session's mapping and the tracking's";

    stop(cs);
    EXPECT_EQ(disk_->queue->make_request_fn, &hook) << "tracking keeps the disk hooked";
    EXPECT_EQ(atomic_read(&smrf->mapped), 1);
    EXPECT_EQ(lookup(2056), cts) << "writes are still recorded";
    write(lookup(2056), 2056);
    EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

TEST_F(CtsTest, LaterSessionsOfTheRegionReuseTheTrackingSession) {
    cow_session* first = create(0);
    start(first);
    ct_session* cts = first->cts;
    saved_mrf* smrf = first->smrf;
    stop(first);
    // Puts the region in error on purpose, so that the 0 expected after the second start proves
    // that the start cleared it.
    cts_set_error(cts);
    klog_clear();

    cow_session* second = create(0);
    EXPECT_EQ(second->cts, cts);
    EXPECT_EQ(second->smrf, smrf) << "the registry's record";
    EXPECT_FALSE(klog_contains("stale smrf"));
    start(second);
    EXPECT_EQ(listed(), std::vector<ct_session*>{cts});
    // The first stop left one mapping, the tracking's. The second start adds the session's own,
    // giving 2; a value of 3 would mean that the tracking had mapped the record again.
    EXPECT_EQ(atomic_read(&smrf->mapped), 2) << "no second mapping for the tracking";
    EXPECT_EQ(atomic_read(&cts->missed_write), 0) << "the new snapshot is the new baseline";

    cow_session* third = create(0);  // at the same time
    start(third);
    EXPECT_EQ(third->cts, cts);
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(CtsTest, StaleHookRecordIsGivenUpForTheSessionsOne) {
    cow_session* first = create(0);
    start(first);
    ct_session* cts = first->cts;
    stop(first);
    // The registry no longer knows the tracking session's record, so the next session gets a
    // new one.
    free_mrf_hash();
    ASSERT_NE(init_mrf_hash(), 0);
    klog_clear();

    cow_session* second = create(0);
    ASSERT_EQ(second->cts, cts);
    EXPECT_EQ(cts->smrf, second->smrf);
    std::vector<std::string> want = {
        "<6>vsm: INFO: Found old chage tracking with stale smrf!\n",
        "<6>vsm: INFO: Attempting to unmapp stale smrf!\n",
        disabled(0),
    };
    std::vector<std::string> got;
    // Keeps the three expected lines and ignores other messages, so the comparison checks their
    // order and that none is repeated.
    for (auto& l : klog_read())
        if (std::find(want.begin(), want.end(), l.text) != want.end()) got.push_back(l.text);
    EXPECT_EQ(got, want);
    // The attach step already gave up the old mapping, and second has not started, so the disk is
    // unhooked at this point. Writes made now would go unrecorded, which is why missed_write is 1
    // until the start below.
    EXPECT_EQ(disk_->queue->make_request_fn, orig_) << "the old record's mapping was given up";
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    // One reference is the second session's and one the tracking session's, which has moved from
    // the old record to this one.
    EXPECT_EQ(atomic_read(&second->smrf->count), 2);

    start(second);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_EQ(atomic_read(&second->smrf->mapped), 2) << "the tracking maps the new record";
    saved_mrf* smrf = second->smrf;
    stop(second);
    EXPECT_EQ(disk_->queue->make_request_fn, &hook);
    EXPECT_EQ(atomic_read(&smrf->count), 1);
}

TEST_F(CtsTest, SessionThatFailsBeforeItsStartReleasesOnlyItsOwnTrackingSession) {
    cow_session* failed = create(0);
    saved_mrf* smrf = failed->smrf;
    ASSERT_NE(failed->cts, nullptr);
    lock_debug_down(&workLock);
    cts_release_unstarted(failed);
    up(&workLock);
    EXPECT_EQ(failed->cts, nullptr);
    EXPECT_EQ(atomic_read(&smrf->count), 1) << "its reference on the hook record went with it";
    // set_mrf is still 0, so stop() calls cts_release_unstarted a second time, now with cts null;
    // the step has to accept that.
    stop(failed);  // a leak of the tracking session shows at exit

    cow_session* running = create(0);
    start(running);
    ct_session* cts = running->cts;
    cow_session* second = create(0);  // finds the listed one
    ASSERT_EQ(second->cts, cts);
    lock_debug_down(&workLock);
    cts_release_unstarted(second);
    up(&workLock);
    EXPECT_EQ(second->cts, cts);
    EXPECT_EQ(listed(), std::vector<ct_session*>{cts});
    // The references are those of running, second and the tracking session. Releasing second's
    // unstarted tracking must leave them alone, because the tracking session it found is listed
    // and belongs to the region.
    EXPECT_EQ(atomic_read(&running->smrf->count), 3);
    stop(second);
    EXPECT_EQ(lookup(2056), cts);

    // No memory for a new one: the creation fails, nothing is held.
    int result = 0;
    // Partition 2 has no tracking session to re-use, so the attach step must allocate one and
    // meets the injected failure.
    cow_session* none = create(1, CHANGE_TRACKING, &result, true);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(none->cts, nullptr);
    EXPECT_TRUE(klog_contains(fmt(
        "<3>vsm: ERROR: could not create new change tracking session for device:(%lld,%lld).\n",
        disk_->major, disk_->first_minor + 2)));
    // second has been stopped, so the three references are those of running, its tracking session
    // and none itself. A reference left behind by the failed attach would make it 4.
    EXPECT_EQ(atomic_read(&none->smrf->count), 3) << "the disk's record: no reference taken";
}

TEST_F(CtsTest, BioLookupTakesTheRegionThatHoldsItsSector) {
    cow_session* p1 = create(0);
    cow_session* p2 = create(1);
    start(p1);
    start(p2);
    ct_session* a = p1->cts;
    ct_session* b = p2->cts;
    // A copy that differs in first_minor alone, so sector 2048 lies in a tracked range by number
    // and the lookup must tell the disks apart.
    gendisk other = *disk_;
    other.first_minor += 16;
    block_device other_bdev{};
    other_bdev.bd_disk = &other;
    // Regions are half open: partition 1 covers 2048 to 10239 and partition 2 covers 10240 to
    // 18431. The last column is the answer once partition 1 is in error: its sectors find nothing
    // while those of partition 2 still find b.
    struct { sector_t sector; ct_session* healthy; ct_session* a_in_error; } cases[] = {
        {2047, nullptr, nullptr},
        {2048, a, nullptr},
        {10239, a, nullptr},
        {10240, b, b},  // one past partition 1 is partition 2's first sector
        {18431, b, b},
        {18432, nullptr, nullptr},
    };
    for (auto& c : cases) EXPECT_EQ(lookup(c.sector), c.healthy) << c.sector;
    EXPECT_EQ(lookup(2048, &other_bdev), nullptr) << "another disk";
    cts_set_error(a);
    for (auto& c : cases) EXPECT_EQ(lookup(c.sector), c.a_in_error) << c.sector;
}

TEST_F(CtsTest, ErrorCtsAndTheLastCloseDisableTrackingUntilTheNextStart) {
    EXPECT_EQ(ioctl(IOCTL_ERROR_CTS, 0), 0);
    EXPECT_FALSE(klog_contains("CTS has been disabled")) << "no tracking session yet";
    EXPECT_EQ(tracking(), 1);

    cow_session* p1 = create(0);
    cow_session* p2 = create(1);
    start(p1);
    start(p2);
    ct_session* a = p1->cts;
    ct_session* b = p2->cts;
    EXPECT_EQ(tracking(), 1);
    // The argument differs from the 0 passed above, and both regions must be disabled all the
    // same.
    EXPECT_EQ(ioctl(IOCTL_ERROR_CTS, 0xdead), 0);
    EXPECT_TRUE(klog_contains(disabled(0)));
    EXPECT_TRUE(klog_contains(disabled(1)));
    EXPECT_EQ(tracking(), 0) << "even with no record queued";
    // The answer is one flag for the whole driver: it returns to 1 only when no listed region is
    // in error, so both partitions need a new baseline.
    restart(p1);
    EXPECT_EQ(tracking(), 0) << "partition 2 is still in error";
    restart(p2);
    EXPECT_EQ(tracking(), 1);

    // Partition 2's session ends; a write to it is queued. A close that leaves a handle open
    // changes nothing; the last close marks both regions and drops the record.
    stop(p2);
    // Sector 10300 is in partition 2, whose tracking session stays listed after p2 is stopped, so
    // the record belongs to a region without a running session.
    write(lookup(10300), 10300);
    int second = sys_open(kControlNode, O_RDWR);
    ASSERT_GE(second, 0);
    sys_close(second);
    EXPECT_EQ(atomic_read(&record_list_lenght), 1);
    EXPECT_EQ(atomic_read(&a->missed_write), 0);
    klog_clear();
    closeControl();
    // The two regions are marked for different reasons: a has a running session but no queued
    // record, and b has a queued record but no running session.
    EXPECT_EQ(atomic_read(&a->missed_write), 1) << "the running session's region";
    EXPECT_EQ(atomic_read(&b->missed_write), 1) << "the region of the dropped record";
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_FALSE(klog_contains("CTS has been disabled")) << "silently";

    ASSERT_GE(openControl(), 0);
    long taken = -1;
    EXPECT_EQ(tracking(&taken), 0);
    EXPECT_EQ(taken, 0);
    // Attaches to b again, and its start clears b's flag. Region a was marked by the last close
    // too, so the answer stays 0 until p1 is restarted.
    cow_session* again = create(1);
    start(again);
    EXPECT_EQ(tracking(), 0) << "partition 1 has had no new start";
    restart(p1);
    EXPECT_EQ(tracking(), 1);
}

// Only a start that succeeds is a new baseline: a start that fails after the tracking steps
// (no user-space file; no snapshot device, its block major taken) leaves the region's
// missed-writes flag as it found it, so a write missed before it is still reported.
TEST_F(CtsTest, FailedStartLeavesMissedWritesReported) {
    super_block* sb = testfs_mount(part_[0]->bd_dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    agent::control ctl(agent_);
    ASSERT_TRUE(ctl.open());
    agent::start_params p;
    p.major = disk_->major;
    p.minor = disk_->first_minor + 1;
    p.device_name = "part1";
    p.device_path = "/dev/part1";
    p.backing_file = "/tmp/vsm-cts-test";
    p.backing_dev = "/dev/host";
    snap_shot_request reply{};
    // This start and stop leave partition 1 tracked with no session running, and error_cts then
    // marks it as having missed writes. That is the state which the failing starts below must
    // preserve.
    ASSERT_TRUE(ctl.start(p, reply).ok());
    ASSERT_TRUE(ctl.stop(reply.id, reply).ok());
    EXPECT_TRUE(ctl.error_cts().ok());
    host::testing::test_bio missed(part_[0], WRITE, 16, 4096);
    EXPECT_EQ(missed.run(), 0);  // not recorded: tracking is in error

    struct { const char* what; int mode; bool major_taken; } cases[] = {
        {"no user-space file", CHANGE_TRACKING, false},
        {"no snapshot device", CHANGE_TRACKING | USER_SPACE_FILE, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.major_taken) {
            // Holding the block major makes the snapshot device's registration fail. It is given
            // back right after the attempt, because the successful start at the end needs it.
            ASSERT_EQ(register_blkdev(VSM_CLONE_MAJOR, "other"), 0);
        }
        p.mode = c.mode;
        EXPECT_FALSE(ctl.start(p, reply).ok());
        if (c.major_taken) unregister_blkdev(VSM_CLONE_MAJOR, "other");
        EXPECT_EQ(tracking(), 0) << "the missed write is no longer reported";
    }

    p.mode = CHANGE_TRACKING | USER_SPACE_FILE;
    ASSERT_TRUE(ctl.start(p, reply).ok());
    EXPECT_EQ(tracking(), 1) << "a start that succeeds is the new baseline";
    ASSERT_TRUE(ctl.stop(reply.id, reply).ok());
    // Not the last close: the fixture's own handle, opened in SetUp, is still open.
    ctl.close();
    EXPECT_EQ(testfs_umount(sb), 0);
}

TEST_F(CtsTest, UnloadEndsTrackingAndReleasesAFetcher) {
    cow_session* p1 = create(0);
    cow_session* p2 = create(1);
    start(p1);
    start(p2);
    // Both sessions are stopped before the unload, so the listed tracking sessions are what keeps
    // the disk hooked, and a stays valid until the unload frees it.
    ct_session* a = p1->cts;
    stop(p1);
    stop(p2);
    write(a, 2056);
    write(a, 2064);
    long fetched = -2;
    // Asks for 10 records when 2 are queued, so the fetcher goes to sleep. The unload is issued
    // once it is seen on the wait queue, so that a sleeping fetcher is what gets released. The
    // starting value -2 fails the check below if the call never stored a result.
    std::thread fetcher = process_spawn(agent_, [&] {
        uaddr_t req = userBuffer(16);
        *userPtr<change_recrod_request>(req) = {10, -1, -1, userBuffer(10 * 20)};
        fetched = sys_ioctl(fd_, IOCTL_GET_CHANGED_RECORDS, req);
    });
    EXPECT_TRUE(eventually([] { return waitqueue_active(&record_list_wait_queue) != 0; }));
    EXPECT_EQ(ioctl(IOCTL_UNLOAD, 0), 0);
    fetcher.join();
    EXPECT_GE(fetched, 0) << "released, with whatever it took before the flush";
    EXPECT_LE(fetched, 2);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    // Counts records still allocated, so one that was unlinked from the queue but not freed shows
    // up here even though the queue length is 0.
    EXPECT_EQ(kmem_cache_live_objects(record_cache), 0);
    EXPECT_EQ(disk_->queue->make_request_fn, orig_);
    EXPECT_TRUE(klog_contains(fmt("<6>vsm: INFO: Stopping mapping (%lld,%lld).\n", disk_->major,
                                  disk_->first_minor)));
}

}  // namespace
}  // namespace vsm::test
