// The lock watchdog: its lock probes, the listing command, the inspection after a quiet period
// (test clock sped up, or stopped and stepped) and the notifications that postpone it, on
// session records with small chunk tables.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "driver_fixture.h"
#include "host/testing.h"
#include "tests/common/lock_holder.h"
#include "tests/driver/session_record.h"

namespace vsm::test {
namespace {

constexpr const char* kHeader = "<3>vsm: ERROR: -- listing vsm debug info --\n";
constexpr double kFast = 2000;  // a 60 s quiet period in 30 ms, a 6 s probe in a few ms

using testutil::lock_holder;

class WatchdogTest : public DriverTest {
protected:
    // The sessions leave the registry and the watchdog gives back its references while the
    // clock still runs fast: a probe under way then ends quickly.
    void TearDown() override {
        for (cow_session* c : built_) unregister_session(c);
        for (cow_session* c : built_)
            EXPECT_TRUE(eventually([c] { return get_users(c) == 0; })) << get_users(c) << " users";
        clock_set_speed(1);
        for (cow_session* c : built_) freeSession(c);
        DriverTest::TearDown();
    }

    // A registered session whose chunk tables have `buckets` buckets: the chunk scan covers one
    // table's worth of chunks.
    cow_session* addSession(int id, unsigned buckets = 1024) {
        cow_session* cs = new_session_record(id);
        put_cow_chunk_table(&cs->chunk_table);
        put_cow_if_table(&cs->if_table);
        EXPECT_EQ(init_chunk_table(&cs->chunk_table, buckets), 0);
        EXPECT_EQ(init_chunk_table(&cs->if_table, buckets), 0);
        built_.push_back(cs);
        register_session(cs);
        return cs;
    }
    // Frees the lock nodes the test left, then the record.
    static void freeSession(cow_session* cs) {
        for (rb_root* root : {&cs->write_locks, &cs->write_locked}) {
            while (rb_node* n = rb_first(root)) {
                rb_erase(n, root);
                put_rbwl(rb_entry(n, rb_wl, node));
            }
        }
        free_session_record(cs);
    }
    static void addLockNode(cow_session* cs, rb_root* root, sector_t chunk, sector_t writes,
                            sector_t reads) {
        rb_wl* wl = static_cast<rb_wl*>(kzalloc(sizeof(rb_wl), GFP_KERNEL));
        wl->n = chunk;
        wl->writes = writes;
        wl->reads = reads;
        init_waitqueue_head(&wl->wait);
        spin_irqsave_guard g(&cs->write_list_lock);
        rb_instert_wl(root, wl);
    }
    // An in-flight chunk in the table whose two semaphores are as given (both start held).
    static if_chunk* addInFlight(cow_session* cs, sector_t chunk, bool real_held, bool virt_held) {
        if_chunk* ic = alloc_if_chunk(chunk);
        if (!real_held) up(&ic->real_lock);
        if (!virt_held) up(&ic->virt_lock);
        add_and_inc_if(cs, ic);
        return ic;
    }

    // The sequence number of the first line with `text` after `after`; 0 when none comes.
    static std::uint64_t waitFor(const std::string& text, std::uint64_t after) {
        std::uint64_t seq = 0;
        auto logged = [&] {
            for (const log_line& l : klog_read(after))
                if (l.text.find(text) != std::string::npos) {
                    seq = l.seq;
                    return true;
                }
            return false;
        };
        if (!eventually(logged)) ADD_FAILURE() << "no line with " << text;
        return seq;
    }
    // The lines that one listing printed after its header. A second request, made once the
    // first listing has begun, marks the end: the watchdog serves it with the next inspection,
    // whose header follows the first one's output.
    std::vector<std::string> listing() {
        EXPECT_EQ(handle_ioctlListLokcs(0), 0);
        std::uint64_t first = waitFor(kHeader, fence_);
        EXPECT_EQ(ioctl_list_locks(), 0);
        fence_ = waitFor(kHeader, first);
        std::vector<std::string> lines;
        for (const log_line& l : klog_read(first))
            if (l.seq < fence_) lines.push_back(l.text);
        return lines;
    }
    // Every report of a lock or a lock node logged after `after`.
    static std::set<std::string> reports(std::uint64_t after) {
        std::set<std::string> out;
        for (const log_line& l : klog_read(after))
            if (l.text.find("vsm_watchdog[") != std::string::npos ||
                l.text.find("could not get") != std::string::npos ||
                l.text.find("found rbwl") != std::string::npos)
                out.insert(l.text);
        return out;
    }

    std::vector<cow_session*> built_;
    std::uint64_t fence_ = 0;
};

TEST_F(WatchdogTest, ProbesTakeFreeLocksAndGiveUpOnHeldOnes) {
    clock_set_speed(kFast);
    semaphore sem;
    sema_init(&sem, 1);
    EXPECT_EQ(lock_debug_sem_lock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1) << "the probe keeps what it took";
    unsigned long t0 = jiffies;
    EXPECT_EQ(lock_debug_sem_lock(&sem), 1);
    EXPECT_GE(jiffies - t0, 6000u) << "600 attempts 10 ms apart";
    up(&sem);

    spinlock_t lock;
    spin_lock_init(&lock);
    unsigned long flags = 0;
    ASSERT_EQ(lock_debug_lock(&lock, &flags), 0);
    EXPECT_TRUE(irqs_disabled()) << "held with interrupts off until the caller lets go";
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());
    {
        lock_holder h([&] { spin_lock(&lock); }, [&] { spin_unlock(&lock); });
        ASSERT_TRUE(eventually([&] { return h.held(); }));
        t0 = jiffies;
        EXPECT_EQ(lock_debug_lock(&lock, &flags), 1);
        EXPECT_GE(jiffies - t0, 6000u);
        EXPECT_FALSE(irqs_disabled());
    }
}

TEST_F(WatchdogTest, ListingWithoutSessionsPrintsTheHeaderOnly) {
    atomic_set(&total_cow_pages, 7);
    EXPECT_EQ(listing(), std::vector<std::string>{"<3>vsm: ERROR: vsm_watchdog: total_cow_pages: 7\n"});
    atomic_set(&total_cow_pages, 0);
}

TEST_F(WatchdogTest, ListingRequestWithoutAWatchdogIsKept) {
    ASSERT_EQ(unload_module(&vsm_module), 0);
    fault_fail_next(fault_kind::kthread, 1);
    ASSERT_EQ(load_module(&vsm_module), 0);
    fault_reset_all();
    ASSERT_EQ(lock_debug_thread_task, nullptr);
    EXPECT_EQ(handle_ioctlListLokcs(0), 0);
    EXPECT_EQ(atomic_read(&lock_print_count), 1);
    EXPECT_FALSE(klog_contains(kHeader));
}

TEST_F(WatchdogTest, ListingShowsBacklogsOfSlotZeroAndStartedSlots) {
    cow_session* two = addSession(1);
    io_thread** t = two->thread_info->io_threads;
    int counters[][3] = {{0, 3, 2}, {1, 5, 4}};  // slot, pending_io, pending_anon_io
    for (auto& c : counters) {
        atomic_set(&t[c[0]]->started, 1);
        atomic_set(&t[c[0]]->pending_io, c[1]);
        atomic_set(&t[c[0]]->pending_anon_io, c[2]);
    }
    atomic_set(&t[7]->pending_io, 9);  // a slot whose thread never started
    cow_session* none = addSession(2);
    atomic_set(&none->thread_info->io_threads[0]->pending_io, 6);

    std::vector<std::string> want = {
        "<3>vsm: ERROR: vsm_watchdog: total_cow_pages: 0\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pendign_io: 3\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pending_anon_io: 2\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[1]->pendign_io: 5\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[1]->pending_anon_io: 4\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pendign_io: 6\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pending_anon_io: 0\n",
    };
    EXPECT_EQ(listing(), want);
}

// Requests that come while one is pending or being served are served by the next listing
// together. Served one inspection each, a burst of them (an agent's loop, or many threads at
// once) kept the watchdog inspecting for as long as the burst was long: each inspection holds
// a reference on every session and probes every lock, up to six seconds each, so every stop
// meanwhile waited for one, and the log filled with listings nobody asked for twice.
TEST_F(WatchdogTest, ABurstOfListingRequestsIsServedByOneListing) {
    constexpr int kBurst = 50;
    cow_session* cs = addSession(6, 4);
    std::uint64_t start = klog_last_seq();
    clock_freeze();
    {
        // The first listing stops at its probe of this lock while the burst comes.
        lock_holder busy(chunk_work_lock(cs, 0));
        ASSERT_TRUE(eventually([&] { return busy.held(); }));
        EXPECT_EQ(ioctl_list_locks(), 0);
        waitFor(kHeader, start);
        ASSERT_TRUE(eventually([] { return task_asleep(lock_debug_thread_task); }));
        for (int i = 0; i < kBurst; ++i) EXPECT_EQ(handle_ioctlListLokcs(0), 0);
    }
    clock_set_speed(kFast);
    EXPECT_TRUE(eventually([] {
        return atomic_read(&lock_print_count) == 0 && task_asleep(lock_debug_thread_task);
    }));
    EXPECT_EQ(klog_count(kHeader, start), 2u);
}

// A stop waits for every reference on its session, the inspection's too, and the inspection of
// another session lasts as long as that session's locks stay held: six seconds for each of its
// chunks while its write_list_lock is stuck. An inspection therefore gives a session back as soon
// as it is done with it, and at once when the session's stop has begun (the stop marks the
// session first, then waits), whether that was before the collection (the unload stops each
// session before it leaves the registry) or while another session's probe was under way. A stop
// then waits for no more than the probe under way. The clock stands still and moves a probe's
// attempt at a time.
TEST_F(WatchdogTest, AStopWaitsForNoMoreThanTheProbeUnderWay) {
    struct {
        const char* name;
        bool stuck_first;    // the stuck session comes before the stopped one in the registry
        bool stop_before;    // the stop begins before the listing is asked for
        bool hold_worklock;  // as the unload does, which makes the probe of workLock fail
    } cases[] = {
        {"inspected before the stuck session", false, false, false},
        {"its turn not yet come", true, false, false},
        {"stopping when collected", false, true, true},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cow_session* stuck = nullptr;
        cow_session* stopped = nullptr;
        if (c.stuck_first) stuck = addSession(id++, 256);
        stopped = addSession(id++, 4);
        if (!stuck) stuck = addSession(id++, 256);
        // No inspection after a quiet period may be under way when the clock stops: one that
        // came to the held lock would sleep in its probe for good, and the listing never begin.
        clock_set_speed(1);
        ASSERT_TRUE(eventually([] { return task_asleep(lock_debug_thread_task); }));
        std::uint64_t start = klog_last_seq();
        clock_freeze();
        {
            lock_holder spin([&] { spin_lock(&stuck->write_list_lock); },
                             [&] { spin_unlock(&stuck->write_list_lock); });
            std::unique_ptr<lock_holder> work;
            if (c.hold_worklock) work = std::make_unique<lock_holder>(&workLock);
            ASSERT_TRUE(eventually([&] { return spin.held() && (!work || work->held()); }));
            if (c.stop_before) atomic_set(&stopped->sd, 1);
            EXPECT_EQ(ioctl_list_locks(), 0);
            waitFor(kHeader, start);
            ASSERT_TRUE(eventually([] { return task_asleep(lock_debug_thread_task); }));
            if (!c.stop_before) atomic_set(&stopped->sd, 1);
            // A stop begun before the collection waits for nothing; one begun later, for the
            // probe under way at most (its attempts, and those of the next, in case one ends).
            const int steps = c.stop_before ? 0 : 2 * 600;
            for (int step = 0; step < steps && get_users(stopped) != 0; ++step) {
                clock_advance_ms(10);
                ASSERT_TRUE(eventually([] { return task_asleep(lock_debug_thread_task); }));
            }
            EXPECT_EQ(get_users(stopped), 0u) << "the stop still waits for the inspection";
            EXPECT_GE(get_users(stuck), 1u) << "the stuck session's inspection goes on";
        }
        clock_set_speed(kFast);
        EXPECT_TRUE(eventually([&] { return get_users(stuck) == 0 && task_asleep(lock_debug_thread_task); }));
        unregister_session(stopped);
        unregister_session(stuck);
    }
}

// The chunk scan covers 0 to the hash mask, prints every lock node and tries the semaphores of
// every in-flight chunk, giving back its reference.
TEST_F(WatchdogTest, ChunkScanReportsLockNodesAndHeldChunkSemaphores) {
    clock_set_speed(kFast);
    cow_session* cs = addSession(3, 16);
    addLockNode(cs, &cs->write_locks, 5, 2, 1);
    addLockNode(cs, &cs->write_locked, 9, 1, 0);
    addLockNode(cs, &cs->write_locked, 15, 4, 3);  // the last chunk of the scan
    addLockNode(cs, &cs->write_locks, 16, 1, 1);   // beyond it
    if_chunk* stuck_read = addInFlight(cs, 7, true, false);
    if_chunk* stuck_both = addInFlight(cs, 12, true, true);
    if_chunk* free_ic = addInFlight(cs, 2, false, false);

    std::vector<std::string> want = {
        "<3>vsm: ERROR: vsm_watchdog: total_cow_pages: 0\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pendign_io: 0\n",
        "<3>vsm: ERROR: vsm_watchdog: io_thread[0]->pending_anon_io: 0\n",
        "<3>vsm: ERROR: found rbwl in locks on session 3 for chunk 5: writes(2) reads(1)\n",
        "<3>vsm_watchdog[27]: LOCKED(ic->real_lock) id(3), chunk(7)\n",
        "<3>vsm: ERROR: found rbwl in locked on session 3 for chunk 9: writes(1) reads(0)\n",
        "<3>vsm_watchdog[27]: LOCKED(ic->real_lock) id(3), chunk(12)\n",
        "<3>vsm_watchdog[27]: LOCKED(ic->virt_lock) id(3), chunk(12)\n",
        "<3>vsm: ERROR: found rbwl in locked on session 3 for chunk 15: writes(4) reads(3)\n",
    };
    EXPECT_EQ(listing(), want);
    for (if_chunk* ic : {stuck_read, stuck_both, free_ic})
        EXPECT_GE(atomic_read(&ic->count), 1) << "the table's reference stays";
    EXPECT_EQ(down_trylock(&free_ic->real_lock), 0) << "probes give back what they take";
    up(&free_ic->real_lock);
}

// A lock held by a stuck thread is reported in every inspection after a quiet period, and
// nothing else is.
TEST_F(WatchdogTest, HeldLocksAreReportedAfterAQuietPeriod) {
    cow_session* cs = addSession(4, 4);
    clock_set_speed(kFast);
    auto sem = [](semaphore* s) {
        return std::pair<std::function<void()>, std::function<void()>>([s] { down(s); },
                                                                        [s] { up(s); });
    };
    auto spin = [](spinlock_t* l) {
        return std::pair<std::function<void()>, std::function<void()>>([l] { spin_lock(l); },
                                                                        [l] { spin_unlock(l); });
    };
    struct {
        const char* name;
        std::pair<std::function<void()>, std::function<void()>> lock;
        std::vector<std::string> lines;  // in the order of an inspection
    } cases[] = {
        {"session_work_lock", sem(chunk_work_lock(cs, 37)),
         {"<3>vsm_watchdog[27]: LOCKED(session_work_lock) \n"}},
        {"workLock", sem(&workLock), {"<3>vsm_watchdog[27]: LOCKED(workLock) \n"}},
        {"record_list_lock", spin(&record_list_lock), {"<3>vsm_watchdog[27] LOCKED(record_list_lock) \n"}},
        {"chunk_lock", spin(&cs->chunk_lock), {"<3>vsm_watchdog[27] LOCKED(cs->chunk_lock) id(4)\n"}},
        {"io_threads_lock", spin(&cs->thread_info->io_threads_lock),
         {"<3>vsm_watchdog[27] LOCKED(cs->thread_info->io_threads_lock) id(4)\n"}},
        {"write_list_lock", spin(&cs->write_list_lock),
         {"<3>vsm_watchdog[27] LOCKED(cs->write_list_lock) id(4)\n",
          "<3>vsm: ERROR: could not get write_list_lock for chunk: 0 on session: 4\n",
          "<3>vsm: ERROR: could not get write_list_lock for chunk: 1 on session: 4\n",
          "<3>vsm: ERROR: could not get write_list_lock for chunk: 2 on session: 4\n",
          "<3>vsm: ERROR: could not get write_list_lock for chunk: 3 on session: 4\n"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t start = klog_last_seq();
        {
            lock_holder h(c.lock.first, c.lock.second);
            ASSERT_TRUE(eventually([&] { return h.held(); }));
            // Two inspections, one per quiet period: the first is complete once the second
            // has begun to report.
            std::uint64_t seen = waitFor(c.lines.front(), start);
            waitFor(c.lines.front(), seen);
        }
        EXPECT_EQ(reports(start), std::set<std::string>(c.lines.begin(), c.lines.end()));
        EXPECT_FALSE(klog_contains(kHeader, start)) << "no listing was asked for";
    }
}

// Notifications do not wake the watchdog: it finds them when its period ends and starts another,
// so that it inspects between one and two periods after the last one. The clock stands still,
// so that time passes only in the test's steps.
TEST_F(WatchdogTest, NotificationsPostponeTheInspectionByWholePeriods) {
    cow_session* cs = addSession(5, 16);
    addLockNode(cs, &cs->write_locks, 3, 1, 0);  // every inspection reports it
    const std::string node = "found rbwl in locks on session 5 for chunk 3";
    semaphore sem;
    sema_init(&sem, 1);
    auto notify = [&](int n) {
        for (int i = 0; i < n; ++i) {
            lock_debug_down(&sem);
            up(&sem);
        }
    };
    auto asleep = [] { return eventually([] { return task_asleep(lock_debug_thread_task); }); };
    // After an inspection that began after `after`: its line, the watchdog asleep again with no
    // listing left to serve.
    auto inspected = [&](std::uint64_t after) {
        std::uint64_t seq = waitFor(node, after);
        EXPECT_TRUE(eventually([] {
            return atomic_read(&lock_print_count) == 0 && task_asleep(lock_debug_thread_task);
        }));
        return seq;
    };
    clock_freeze();
    // A listing is served at once and starts a period at a known instant, t = 0.
    std::uint64_t seen = klog_last_seq();
    EXPECT_EQ(ioctl_list_locks(), 0);
    seen = inspected(seen);

    clock_advance_ms(30000);
    const long earlier = percpu_counter_sum(&lock_wait_count);  // the setup's own, if any
    notify(500);
    ASSERT_TRUE(asleep());
    EXPECT_EQ(percpu_counter_sum(&lock_wait_count), earlier + 500)
        << "nothing woke the watchdog to count them";
    clock_advance_ms(30000);  // t = 60: the period saw notifications, another begins
    EXPECT_TRUE(eventually([] {
        return percpu_counter_sum(&lock_wait_count) == 0 && task_asleep(lock_debug_thread_task);
    })) << "every notification is consumed at once";
    clock_advance_ms(59000);  // t = 119
    EXPECT_TRUE(asleep());
    EXPECT_FALSE(klog_contains(node, seen)) << "no inspection within the second period";
    clock_advance_ms(1000);  // t = 120, 90 s after the last notification
    seen = inspected(seen);

    // A notification at the very start of a period: the inspection comes two periods later.
    notify(1);
    clock_advance_ms(60000);
    EXPECT_TRUE(eventually([] {
        return percpu_counter_sum(&lock_wait_count) == 0 && task_asleep(lock_debug_thread_task);
    }));
    clock_advance_ms(59000);
    EXPECT_TRUE(asleep());
    EXPECT_FALSE(klog_contains(node, seen));
    clock_advance_ms(1000);
    inspected(seen);
    clock_set_speed(kFast);
}

// A signal that reaches the watchdog ends its sleep once: it is discarded, the watchdog sleeps
// again, and a listing is still served.
TEST_F(WatchdogTest, ASignalEndsOneSleepOnly) {
    task_struct* t = lock_debug_thread_task;
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(eventually([t] { return task_asleep(t); }));
    ASSERT_EQ(send_sig(SIGKILL, t, 1), 0);
    EXPECT_TRUE(eventually([t] { return !signal_pending(t) && task_asleep(t); }))
        << "the watchdog keeps waking to its pending signal";
    const std::uint64_t before = klog_last_seq();
    EXPECT_EQ(ioctl_list_locks(), 0);
    waitFor(kHeader, before);
}

}  // namespace
}  // namespace vsm::test
