// The I/O service threads: agent threads lent to a session through the run-I/O-thread command,
// serving their slot into their own COW file; their batching and quota rules, their settings,
// the thread-wait and no-thread commands, and the end of queued transfers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "tests/common/watched_thread.h"
#include "tests/driver/session_builder.h"

namespace vsm::test {
namespace {

constexpr u64 kChunk = 65536;
constexpr int kPagesPerChunk = 16;

unsigned char pattern(sector_t chunk, int page) {
    return static_cast<unsigned char>(chunk * 7 + page * 13 + 1);
}

// The order in which transfers ended ('C' a chunk copy, 'A' a snapshot-device transfer), their
// results, and the watched session's error text at each end.
struct end_log {
    std::mutex m;
    std::string order;
    std::vector<int> errs;
    std::vector<std::string> texts;
    std::atomic<cow_session*> watched{nullptr};
};
end_log g_log;

void log_end(char kind, int err) {
    std::string text;
    if (cow_session* cs = g_log.watched.load()) {
        char msg[ERROR_MSG_SIZE];
        read_error_msg(cs, msg);
        text = msg;
    }
    std::lock_guard<std::mutex> g(g_log.m);
    g_log.order += kind;
    g_log.errs.push_back(err);
    g_log.texts.push_back(text);
}

void copy_end(file_copy* fc, int err) {
    log_end('C', err);
    fc_copy_end_io(fc, err);
}

void transfer_end(file_copy* fc, int err) {
    log_end('A', err);
    virt_fc_end_io(fc, err);
}

// A snapshot-device transfer: its bio's pages stay with the test.
struct transfer {
    bio* b = nullptr;
    std::vector<page*> pages;
    std::atomic<bool> ended{false};
    int err = 1;
};

void transfer_bio_done(bio* b, int err) {
    auto* t = static_cast<transfer*>(b->bi_private);
    t->err = err;
    t->ended.store(true);
}

// An agent thread inside a command (the run-I/O-thread command, a thread wait) and the
// command's answer.
struct io_runner {
    int result = -100;
    testutil::watched_thread thread;  // last: it sets result
    io_runner(std::function<int()> command, process* p)
        : thread([this, command] { result = command(); }, p) {}
};

// A temporary COW file, open in the agent's process.
struct cow_file {
    std::string path;
    int fd = -1;
};

class IoThreadTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        resetLog();
    }
    void TearDown() override {
        for (cow_session* cs : sessions_) stopThreads(cs);
        bool stuck = false;
        for (auto& r : runners_) {
            if (eventually([&] { return r->thread.done(); })) {
                r->thread.join();
            } else {
                ADD_FAILURE() << "a stopped I/O thread did not return";
                r->thread.detach();
                (void)r.release();  // left to the thread, with its session
                stuck = true;
            }
        }
        for (cow_session* cs : sessions_) stuck ? unregister_session(cs) : freeSession(cs);
        for (auto& t : transfers_) {
            for (page* p : t->pages) __free_page(p);
            if (t->b) bio_put(t->b);
        }
        for (const cow_file& f : files_) {
            sys_close(f.fd);
            ::unlink(f.path.c_str());
        }
        g_log.watched = nullptr;
        clock_set_speed(1);
        EXPECT_EQ(atomic_read(&total_cow_pages), 0) << "every chunk copy's pages were freed";
        DriverTest::TearDown();
    }

    static void resetLog() {
        std::lock_guard<std::mutex> g(g_log.m);
        g_log.order.clear();
        g_log.errs.clear();
        g_log.texts.clear();
    }
    static std::string endOrder() {
        std::lock_guard<std::mutex> g(g_log.m);
        return g_log.order;
    }
    static std::vector<int> endErrors() {
        std::lock_guard<std::mutex> g(g_log.m);
        return g_log.errs;
    }

    // A session as creation leaves it (geometry, chunk tables, 64 slots), registered.
    cow_session* newSession(int id, u64 bfree = 0) {
        cow_session* cs = new_session_record(id);
        EXPECT_EQ(cs->chunk_size, kChunk) << "the tests' chunk arithmetic assumes it";
        cs->mode = USER_SPACE_FILE;
        cs->bfree = bfree;
        register_session(cs);
        sessions_.push_back(cs);
        return cs;
    }
    void forgetSession(cow_session* cs) { std::erase(sessions_, cs); }
    void freeSession(cow_session* cs) {
        unregister_session(cs);
        runIOCleanup(cs);
        EXPECT_EQ(get_users(cs), 0u);
        EXPECT_EQ(atomic_read(&cs->fc_count), 0) << "no file copy outlives its session";
        free_session_record(cs);
    }
    static bool registered(int id) {
        lock_debug_down(&workLock);
        bool found = get_cow_session_by_id(id) != nullptr;
        up(&workLock);
        return found;
    }
    static io_thread* slot(cow_session* cs, int n) { return cs->thread_info->io_threads[n]; }
    static int pending(cow_session* cs, int n) { return atomic_read(&slot(cs, n)->pending_io); }
    static int pendingAnon(cow_session* cs, int n) {
        return atomic_read(&slot(cs, n)->pending_anon_io);
    }
    // Stop's request to the I/O threads: raise the flag, wake every started slot.
    static void stopThreads(cow_session* cs) {
        atomic_inc(&cs->thread_info->io_threads_stop);
        for (io_thread* t : cs->thread_info->io_threads)
            if (atomic_read(&t->started) > 0) wake_up(&t->io_wait);
    }

    cow_file newCowFile(off_t size = 0) {
        char name[] = "/tmp/vsm_iothread_XXXXXX";
        int hfd = ::mkstemp(name);
        EXPECT_GE(hfd, 0);
        if (size) {
            EXPECT_EQ(::ftruncate(hfd, size), 0);
        }
        ::close(hfd);
        cow_file f{name, sys_open(name, O_RDWR)};
        EXPECT_GE(f.fd, 0);
        files_.push_back(f);
        return f;
    }
    // References on the COW file besides the agent's descriptor (a thread that kept one has not
    // released its file).
    int extraRefs(const cow_file& f) {
        file* cow = fget_process(agent_, f.fd);
        int n = file_count(cow) - 2;  // the descriptor's and this look's own
        fput(cow);
        return n;
    }
    static std::vector<unsigned char> fileBytes(const cow_file& f, u64 pos, std::size_t len) {
        std::vector<unsigned char> out(len);
        int hfd = ::open(f.path.c_str(), O_RDONLY);
        ssize_t got = ::pread(hfd, out.data(), len, static_cast<off_t>(pos));
        ::close(hfd);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    // The COW file holds chunk `chunk`'s copy (pages of its pattern) at `slot`.
    static void expectSlot(const cow_file& f, u64 slot_no, sector_t chunk, int pages) {
        std::vector<unsigned char> got = fileBytes(f, slot_no * kChunk, pages * PAGE_SIZE);
        ASSERT_EQ(got.size(), pages * PAGE_SIZE) << "slot " << slot_no;
        for (int i = 0; i < pages; i++) {
            std::vector<unsigned char> want(PAGE_SIZE, pattern(chunk, i));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + i * PAGE_SIZE))
                << "slot " << slot_no << " page " << i << " holds chunk " << chunk;
        }
    }

    // The run-I/O-thread record in the agent's memory, with a staging buffer of `buffer_size`
    // (mapped at `buffer_at` when given).
    uaddr_t threadRecord(int session_id, int fd, int buffer_size, int agent_id = 7,
                         uaddr_t buffer_at = 0) {
        uaddr_t rec = userBuffer(sizeof(zq_thread_info));
        zq_thread_info* ti = userPtr<zq_thread_info>(rec);
        ti->id = agent_id;
        ti->session_id = session_id;
        ti->file_fd = fd;
        ti->buffer_size = buffer_size;
        const auto size = static_cast<std::size_t>(buffer_size);
        ti->user_addr = buffer_at ? user_map_at(agent_, buffer_at, size) : userBuffer(size);
        EXPECT_NE(ti->user_addr, 0u);
        return rec;
    }
    static uaddr_t bufferOf(uaddr_t rec) {
        return static_cast<zq_thread_info*>(user_ptr(current->proc, rec, sizeof(zq_thread_info)))
            ->user_addr;
    }
    // An agent thread issuing a command, whose answer becomes the runner's result.
    io_runner* runCommand(std::function<int()> command) {
        runners_.push_back(std::make_unique<io_runner>(std::move(command), agent_));
        return runners_.back().get();
    }
    // An agent thread issuing the run-I/O-thread command.
    io_runner* runThread(uaddr_t rec) {
        return runCommand([rec] { return handel_RunIOThread(rec); });
    }
    uaddr_t sessionRequest(int id) {
        uaddr_t rec = userBuffer(sizeof(snap_shot_request));
        userPtr<snap_shot_request>(rec)->id = id;
        return rec;
    }
    // One thread-wait command; answers its result.
    int threadWait(int id) { return handle_ioctlThreadWaitTimeout(sessionRequest(id)); }

    // A chunk copy of `chunk` with `pages` pages of its pattern, queued as the copy path queues
    // it: in flight in the table, published in the chunk table, one reference for the queue.
    cow_chunk* queueCopy(cow_session* cs, sector_t chunk, int pages = kPagesPerChunk) {
        if_chunk* ic = alloc_if_chunk(chunk);
        ic->created = 1;
        add_and_inc_if(cs, ic);
        cow_chunk* cc = alloc_cow_chunk();
        set_chunk_pos(cs, cc, chunk);
        ic->cc = cc;
        bio* b = bio_alloc(GFP_NOIO, pages);
        b->bi_sector = cs->part.start_sect + chunk * (kChunk >> SECTOR_SHIFT);
        for (int i = 0; i < pages; i++) {
            page* p = alloc_page(GFP_KERNEL);
            std::memset(page_address(p), pattern(chunk, i), PAGE_SIZE);
            atomic_inc(&total_cow_pages);
            EXPECT_EQ(bio_add_page(b, p, PAGE_SIZE, 0), int(PAGE_SIZE));
        }
        file_copy* fc = alloc_file_copy(cs);
        init_fc(fc, cc, b, cs->chunk_size, cs->part.start_sect, cs->sector_shift, copy_end, 1);
        list_add_tail(&fc->fc_list, &ic->fc_list_head);
        EXPECT_EQ(get_and_inc_if(cs, chunk), ic);
        submit_ic_file_io(ic, cs);
        {
            spin_irqsave_guard g(&cs->chunk_lock);
            add_cow_chunk(&cs->chunk_table, cc);
        }
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs, ic);
        return cc;
    }
    // A snapshot-device transfer (rw 0 reads the COW file, 1 writes it) of a preserved chunk.
    transfer* queueTransfer(cow_session* cs, cow_chunk* cc, int rw, int pages = kPagesPerChunk) {
        transfers_.push_back(std::make_unique<transfer>());
        transfer* t = transfers_.back().get();
        t->b = bio_alloc(GFP_NOIO, pages);
        t->b->bi_sector = cc->old_chunk * (kChunk >> SECTOR_SHIFT);
        t->b->bi_end_io = transfer_bio_done;
        t->b->bi_private = t;
        for (int i = 0; i < pages; i++) {
            page* p = alloc_page(GFP_KERNEL);
            std::memset(page_address(p), 0xEE, PAGE_SIZE);
            t->pages.push_back(p);
            bio_add_page(t->b, p, PAGE_SIZE, 0);
        }
        if_chunk* ic = alloc_anon_if_chunk(cc);
        file_copy* fc = alloc_file_copy(cs);
        init_fc(fc, cc, t->b, cs->chunk_size, 0, cs->sector_shift, transfer_end,
                static_cast<unsigned long>(rw));
        list_add_tail(&fc->fc_list, &ic->fc_list_head);
        submit_ic_file_io(ic, cs);
        return t;
    }
    static bool inFlight(cow_session* cs, sector_t chunk) {
        if_chunk* ic = get_and_inc_if(cs, chunk);
        if (ic) put_and_dec_if(cs, ic);
        return ic != nullptr;
    }
    static bool anyRegistration() {
        read_irqsave_guard g(&cow_thread_lock);
        return !list_empty(&cow_pids_list);
    }

    std::vector<cow_session*> sessions_;
    std::vector<std::unique_ptr<io_runner>> runners_;
    std::vector<std::unique_ptr<transfer>> transfers_;
    std::vector<cow_file> files_;
};

TEST_F(IoThreadTest, CommandsWithoutReadableRecordOrSessionReturnAtOnce) {
    EXPECT_EQ(handel_RunIOThread(0), 1);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: Could not get session ID from user space.\n"));

    cow_file f = newCowFile();
    EXPECT_EQ(handel_RunIOThread(threadRecord(99, f.fd, 65536)), 0);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: started new thread without a session, thread exiting.\n"));
    EXPECT_FALSE(anyRegistration()) << "the thread left no registration behind";
    EXPECT_EQ(is_cow_thread(), 0);

    std::uint64_t seq = klog_last_seq();
    EXPECT_EQ(threadWait(99), -1);
    EXPECT_EQ(handle_ioctlNoThreadShutdown(sessionRequest(99)), 0);
    EXPECT_EQ(klog_last_seq(), seq) << "an unknown session is answered without a message";
    EXPECT_EQ(handle_ioctlThreadWaitTimeout(0), -1);
    EXPECT_EQ(handle_ioctlNoThreadShutdown(0), -1);
    EXPECT_EQ(klog_count("<3>vsm: ERROR: Could not copy snapshot request from user space.\n", seq),
              2u);
}

TEST_F(IoThreadTest, SixtyFifthThreadReturnsAtOnceAndSignalsOneStart) {
    cow_session* cs = newSession(2);
    atomic_set(&cs->thread_info->io_threads_started, MAX_IO_THREADS);
    cow_file f = newCowFile();
    EXPECT_EQ(handel_RunIOThread(threadRecord(2, f.fd, 65536)), 0);
    EXPECT_TRUE(try_wait_for_completion(&cs->thread_info->io_thread_done));
    EXPECT_FALSE(try_wait_for_completion(&cs->thread_info->io_thread_done)) << "exactly once";
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), MAX_IO_THREADS);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_FALSE(anyRegistration());
    EXPECT_EQ(extraRefs(f), 0) << "the thread kept no reference on its file";
}

TEST_F(IoThreadTest, SettingsNameFlagsNiceAndIgnoredSignals) {
    struct Case {
        int session, thread;
        const char* comm;
    } cases[] = {{3, 0, "vsm_io/3/0"}, {254, 63, "vsm_io/254/63"}, {1234567, 42, "vsm_io/1234567/"}};
    for (const Case& c : cases) {
        char comm[TASK_COMM_LEN] = {};
        unsigned flags = 0;
        int nice = -1;
        bool pending_after = true;
        std::thread th = process_spawn(agent_, [&] {
            set_user_nice(current, 10);
            send_sig(SIGUSR2, current, 0);  // pending before the settings: flushed
            adjust_thread_properites(c.session, c.thread);
            get_task_comm(comm, current);
            flags = current->flags;
            nice = task_nice(current);
            pending_after = signal_pending(current);
        });
        th.join();
        SCOPED_TRACE(c.comm);
        EXPECT_STREQ(comm, c.comm);
        EXPECT_EQ(flags & (PF_NOFREEZE | PF_LESS_THROTTLE), PF_NOFREEZE | PF_LESS_THROTTLE);
        EXPECT_EQ(nice, 0);
        EXPECT_FALSE(pending_after);
    }
    // The handlers are the process's: every thread of the agent now ignores every signal but
    // SIGKILL, this test's own thread included.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGPIPE, 64})
        EXPECT_TRUE(process_ignores_signal(agent_, sig)) << sig;
    EXPECT_FALSE(process_ignores_signal(agent_, SIGKILL));
    send_sig(SIGTERM, current, 0);
    EXPECT_FALSE(signal_pending(current));
    flush_signals(current);
}

TEST_F(IoThreadTest, ThreadGathersChunkCopiesAndWritesThemToTheirSlots) {
    cow_session* cs = newSession(3);
    cow_file f = newCowFile();
    io_runner* r = runThread(threadRecord(3, f.fd, 65536));
    ASSERT_EQ(threadWait(3), 0);
    char comm[TASK_COMM_LEN];
    EXPECT_STREQ(get_task_comm(comm, r->thread.task()), "vsm_io/3/0");
    EXPECT_EQ(get_users(cs), 1u) << "the thread holds a reference for its service";
    // The start is signalled before the thread logs its line.
    EXPECT_TRUE(eventually([] { return klog_contains("<6>vsm: INFO: vsm_io: Thread(0) with user space address "); }));
    EXPECT_EQ(atomic_read(&slot(cs, 0)->started), 1);

    // With one thread its share is 160: 80 copies stay queued, the 81st wakes it for all. The
    // clock stands still so that the 5-second timeout plays no part; back asleep after each
    // submission's wake-up, the thread has done what it is going to do with them.
    clock_freeze();
    std::vector<cow_chunk*> ccs;
    for (sector_t c = 0; c < 80; c++) ccs.push_back(queueCopy(cs, c));
    ASSERT_TRUE(eventually([&] { return r->thread.asleep_or_done(); }));
    EXPECT_EQ(pending(cs, 0), 80) << "copies are gathered until more than half the share";
    EXPECT_EQ(endOrder(), "");
    ccs.push_back(queueCopy(cs, 80));
    ASSERT_TRUE(eventually([&] { return pending(cs, 0) == 0; }));
    EXPECT_EQ(endOrder(), std::string(81, 'C'));
    for (int e : endErrors()) EXPECT_EQ(e, 0);
    for (sector_t c = 0; c <= 80; c++) {
        EXPECT_EQ(ccs[c]->thread, 0);
        EXPECT_EQ(ccs[c]->new_chunk, c);
        EXPECT_FALSE(inFlight(cs, c)) << "the queue's reference was the last one";
    }
    expectSlot(f, 0, 0, kPagesPerChunk);
    expectSlot(f, 41, 41, kPagesPerChunk);
    expectSlot(f, 80, 80, kPagesPerChunk);
    EXPECT_EQ(atomic_read(&cs->fc_count), 0);

    // A lone copy waits for the 5-second timeout, which the clock's steps then bring.
    cow_chunk* late = queueCopy(cs, 500);
    ASSERT_TRUE(eventually([&] { return r->thread.asleep_or_done(); }));
    EXPECT_EQ(pending(cs, 0), 1);
    clock_advance_ms(4999);
    EXPECT_TRUE(r->thread.asleep_or_done() && !r->thread.done()) << "woken before its timeout";
    EXPECT_EQ(pending(cs, 0), 1);
    clock_advance_ms(1);
    ASSERT_TRUE(eventually([&] { return pending(cs, 0) == 0; }));
    clock_set_speed(1);
    EXPECT_EQ(late->new_chunk, 81u);
    expectSlot(f, 81, 500, kPagesPerChunk);

    // A snapshot-device read is served at once, from the COW file.
    transfer* rd = queueTransfer(cs, ccs[5], 0);
    ASSERT_TRUE(eventually([&] { return rd->ended.load(); }));
    EXPECT_EQ(rd->err, 0);
    for (int i = 0; i < kPagesPerChunk; i++)
        EXPECT_EQ(static_cast<unsigned char*>(page_address(rd->pages[i]))[100], pattern(5, i));

    // A session with a running thread is not shut down by the no-thread command.
    EXPECT_EQ(handle_ioctlNoThreadShutdown(sessionRequest(3)), 0);
    EXPECT_EQ(is_error(cs), 0);

    stopThreads(cs);
    ASSERT_TRUE(eventually([&] { return r->thread.done(); }));
    r->thread.join();
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_FALSE(anyRegistration());
    EXPECT_EQ(extraRefs(f), 0) << "the thread released its file";
}

// Everything is queued before the thread starts, so its first iteration sees it all: the first
// pass writes `copies_first` chunk copies, the second serves `transfers_next` transfers.
TEST_F(IoThreadTest, FirstIterationSharesBetweenChunkCopiesAndSnapshotTransfers) {
    struct Case {
        int copies, transfers;
        int copies_first, transfers_next;
    } cases[] = {
        {120, 3, 1, 3},     // backlog below the share: one copy, then every transfer
        {170, 3, 11, 3},    // copies first until the backlog is below the share
        {200, 101, 16, 2},  // many transfers: a tenth of the share; above the share, 2
        {100, 20, 1, 16},   // backlog above half the share: 16 transfers
        {50, 20, 1, 20},    // at most half the share: all of them
    };
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.copies) + " copies, " + std::to_string(c.transfers) +
                     " transfers");
        resetLog();
        cow_session* cs = newSession(id);
        cow_file f = newCowFile();
        cow_chunk* first = nullptr;
        for (int i = 0; i < c.copies; i++) {
            cow_chunk* cc = queueCopy(cs, static_cast<sector_t>(i), 1);
            if (!first) first = cc;
        }
        for (int i = 0; i < c.transfers; i++) queueTransfer(cs, first, 1, 1);
        io_runner* r = runThread(threadRecord(id, f.fd, 65536));
        // Copies remain after the first pass, so a cut second pass is followed by one.
        std::string want = std::string(c.copies_first, 'C') + std::string(c.transfers_next, 'A');
        if (c.transfers_next < c.transfers) want += 'C';
        ASSERT_TRUE(eventually([&] { return endOrder().size() >= want.size(); }));
        std::string order = endOrder();
        EXPECT_EQ(order.substr(0, want.size()), want) << order.substr(0, 80);
        EXPECT_EQ(is_error(cs), 0);
        stopThreads(cs);
        ASSERT_TRUE(eventually([&] { return r->thread.done(); }));
        id++;
    }
}

// A staging buffer reaching above the user limit is refused at the start as a whole: transfers
// through it would write COW-file bytes into kernel memory.
TEST_F(IoThreadTest, UnusableFileOrBufferFailsTheSessionAndTheThreadDrains) {
    struct Case {
        bool valid_fd;
        int buffer_size;
        uaddr_t buffer_at;
        const char* message;
    } cases[] = {
        {false, 65536, 0, "<3>vsm: ERROR: COW Thread (7) could not get file handel.\n"},
        {true, MIN_USER_BUFFER - 1, 0,
         "<3>vsm: ERROR: COW Thread (7) user buffer of 4095 bytes is smaller than one page.\n"},
        {true, 0x20000, 0xBFFF0000u,
         "<3>vsm: ERROR: COW Thread (7) user buffer 0xbfff0000 + 131072 is not in user space.\n"},
        {true, 0x10000, 0xC0100000u,
         "<3>vsm: ERROR: COW Thread (7) user buffer 0xc0100000 + 65536 is not in user space.\n"},
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        resetLog();
        std::uint64_t seq = klog_last_seq();
        cow_session* cs = newSession(id);
        cow_file f = newCowFile(4 * kChunk);
        cow_chunk* cc = queueCopy(cs, 4);
        transfer* rd = queueTransfer(cs, cc, 0);
        file_copy* held = alloc_file_copy(cs);  // a copy still being made elsewhere
        uaddr_t rec = threadRecord(id, c.valid_fd ? f.fd : 999, c.buffer_size, 7, c.buffer_at);
        const auto size = static_cast<std::size_t>(c.buffer_size);
        char* buffer = static_cast<char*>(user_ptr(agent_, bufferOf(rec), size));
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 'k', size);
        io_runner* r = runThread(rec);
        EXPECT_EQ(threadWait(id), 0) << "the start is signalled all the same";
        EXPECT_TRUE(klog_contains(c.message, seq));
        EXPECT_TRUE(klog_contains(
            "<3>vsm: ERROR: Didsabling vsm session (" + std::to_string(id) + ") due to file error.\n",
            seq));
        char msg[ERROR_MSG_SIZE];
        read_error_msg(cs, msg);
        EXPECT_STREQ(msg, ERR_FILE);
        ASSERT_TRUE(eventually([&] { return rd->ended.load() && endOrder().size() == 2; }));
        EXPECT_EQ(rd->err, -EIO);
        EXPECT_EQ(endErrors(), (std::vector<int>{-EIO, -EIO}));
        EXPECT_TRUE(fileBytes(f, 0, 4 * kChunk) == std::vector<unsigned char>(4 * kChunk, 0))
            << "nothing reached the file";
        EXPECT_EQ(std::count(buffer, buffer + size, 'k'), static_cast<long>(size))
            << "nothing reached the staging buffer";
        // The failed session's thread goes round its loop without sleeping, asking each time,
        // after it has had each of the session's preparation locks, whether it may leave. Found
        // twice waiting for the first of them, it has been round once more with the file copy
        // still there, and has stayed.
        for (int round = 0; round < 2; ++round) {
            lock_debug_down(&cs->session_work_lock[0]);
            EXPECT_TRUE(eventually([&] { return r->thread.asleep_or_done(); }));
            up(&cs->session_work_lock[0]);
        }
        EXPECT_FALSE(r->thread.done()) << "a file copy of the session still exists";
        put_file_copy(held, cs);
        ASSERT_TRUE(eventually([&] { return r->thread.done(); }));
        EXPECT_EQ(r->result, 0);
        EXPECT_EQ(get_users(cs), 0u);
        id++;
    }
}

TEST_F(IoThreadTest, QuotaIsCheckedWhileTheBacklogExceedsTheSteeringValue) {
    struct Case {
        int copies;
        u64 bfree;
        bool fails;
    } cases[] = {
        {161, ~0ull, true},  // more blocks required than any filesystem has
        {161, 0, false},
        {160, ~0ull, false},  // backlog not above 160: no check
    };
    int id = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.copies) + " copies, bfree " + std::to_string(c.bfree));
        resetLog();
        std::uint64_t seq = klog_last_seq();
        cow_session* cs = newSession(id, c.bfree);
        cow_file f = newCowFile();
        for (int i = 0; i < c.copies; i++) queueCopy(cs, static_cast<sector_t>(i), 1);
        io_runner* r = runThread(threadRecord(id, f.fd, 65536));
        ASSERT_TRUE(eventually(
            [&] { return endOrder().size() == static_cast<std::size_t>(c.copies); }));
        std::string quota_msg = "<3>vsm: ERROR: user specified quota reached, vesmer session vsm" +
                                std::to_string(id) + " ending.\n";
        EXPECT_EQ(klog_contains(quota_msg, seq), c.fails);
        EXPECT_EQ(is_error(cs), c.fails ? 1 : 0);
        std::vector<int> errs = endErrors();
        EXPECT_EQ(std::count(errs.begin(), errs.end(), c.fails ? -EIO : 0), c.copies);
        if (c.fails) {
            char msg[ERROR_MSG_SIZE];
            read_error_msg(cs, msg);
            EXPECT_STREQ(msg, ERR_USER_QUOTA);
            EXPECT_TRUE(eventually([&] { return r->thread.done(); })) << "a failed session's thread leaves";
        } else {
            stopThreads(cs);
            ASSERT_TRUE(eventually([&] { return r->thread.done(); }));
        }
        id++;
    }
}

TEST_F(IoThreadTest, ThreadWaitConsumesOneStartAndTimesOutWithoutOne) {
    cow_session* cs = newSession(4);
    clock_freeze();  // the wait's 30 seconds pass in the test's steps only
    io_runner* waiter = runCommand([this] { return threadWait(4); });
    ASSERT_TRUE(eventually([&] { return get_users(cs) == 1; })) << "the wait holds a reference";
    ASSERT_TRUE(eventually([&] { return waiter->thread.asleep_or_done(); }));
    clock_advance_ms(29999);
    ASSERT_TRUE(eventually([&] { return waiter->thread.asleep_or_done(); }));
    EXPECT_FALSE(waiter->thread.done()) << "no thread has started yet";
    cow_file f = newCowFile();
    runThread(threadRecord(4, f.fd, 65536));
    ASSERT_TRUE(eventually([&] { return waiter->thread.done(); }));
    EXPECT_EQ(waiter->result, 0);

    clock_set_speed(1000);
    std::uint64_t seq = klog_last_seq();
    EXPECT_EQ(threadWait(4), -1) << "the one start was consumed by the first wait";
    clock_set_speed(1);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: Backing thread for session 4 did not start after 30000 msecs!\n", seq));
    EXPECT_EQ(get_users(cs), 1u) << "only the I/O thread's reference remains";
}

TEST_F(IoThreadTest, StopWakesEveryThreadWhichDrainsItsSlotBeforeLeaving) {
    cow_session* cs = newSession(6);
    cow_file f0 = newCowFile();
    cow_file f1 = newCowFile();
    io_runner* r0 = runThread(threadRecord(6, f0.fd, 65536, 1));
    ASSERT_EQ(threadWait(6), 0);
    io_runner* r1 = runThread(threadRecord(6, f1.fd, 65536, 2));
    ASSERT_EQ(threadWait(6), 0);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
    EXPECT_EQ(get_users(cs), 2u);

    clock_freeze();  // no timeout: only the stop makes them write
    for (sector_t c = 0; c < 6; c++) queueCopy(cs, c);  // chunk mod 2 picks the thread
    ASSERT_TRUE(eventually([&] { return r0->thread.asleep_or_done() && r1->thread.asleep_or_done(); }));
    EXPECT_EQ(pending(cs, 0), 3) << "below half the share: still gathered";
    EXPECT_EQ(pending(cs, 1), 3);
    EXPECT_FALSE(r0->thread.done() || r1->thread.done());

    stopThreads(cs);
    ASSERT_TRUE(eventually([&] { return r0->thread.done() && r1->thread.done(); }));
    EXPECT_EQ(r0->result, 0);
    EXPECT_EQ(r1->result, 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(endOrder(), "CCCCCC") << "the slots were drained before the threads left";
    for (sector_t c = 0; c < 6; c++) expectSlot(c % 2 ? f1 : f0, c / 2, c, kPagesPerChunk);
}

// A stop while a writer that found the session before it is still copying: the writer's copy
// for a slot whose thread has already left is ended at once (its pages freed), and the thread
// still serving leaves as soon as no copy of the session remains.
TEST_F(IoThreadTest, CopyForASlotWhoseThreadLeftIsEndedAndNoThreadWaitsForIt) {
    cow_session* cs = newSession(41);
    cow_file f0 = newCowFile();
    cow_file f1 = newCowFile();
    io_runner* r0 = runThread(threadRecord(41, f0.fd, 65536, 1));
    ASSERT_EQ(threadWait(41), 0);
    io_runner* r1 = runThread(threadRecord(41, f1.fd, 65536, 2));
    ASSERT_EQ(threadWait(41), 0);

    // Slot 0's thread is kept inside its loop, with no file copy outstanding: it waits for the
    // chunk lock of a transfer without pages.
    cow_chunk* parked_cc = alloc_cow_chunk();
    parked_cc->old_chunk = 0;
    if_chunk* parked = alloc_anon_if_chunk(parked_cc);
    down(&parked->virt_lock);
    submit_ic_file_io(parked, cs);
    ASSERT_TRUE(eventually([&] { return waiters(&parked->virt_lock) > 0; }));

    stopThreads(cs);
    ASSERT_TRUE(eventually([&] { return r1->thread.done(); })) << "slot 1 was drained";
    queueCopy(cs, 1);  // chunk 1 mod 2: slot 1, whose thread has gone
    EXPECT_EQ(endOrder(), "C") << "the copy was ended at its submission";
    EXPECT_EQ(endErrors(), (std::vector<int>{-EIO}));
    EXPECT_TRUE(list_empty(&slot(cs, 1)->io_list));
    EXPECT_EQ(pending(cs, 1), 0);
    EXPECT_EQ(atomic_read(&cs->fc_count), 0);
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    EXPECT_FALSE(inFlight(cs, 1)) << "the queue's reference was given back";

    up(&parked->virt_lock);
    EXPECT_TRUE(eventually([&] { return r0->thread.done(); }))
        << "the last thread did not leave: it waits for a copy nobody will write";
    EXPECT_EQ(get_users(cs), 0u);
    free_cow_chunk(parked_cc);
}

// Killing the agent ends its I/O threads: each fails the session (its queued transfers can no
// longer be served), ends what its slot holds and leaves, so that the process can exit. Another
// process's tasks are not reached.
TEST_F(IoThreadTest, KilledAgentThreadsLeaveAndFailTheSession) {
    cow_session* cs = newSession(42);
    cow_file f0 = newCowFile();
    cow_file f1 = newCowFile();
    io_runner* r0 = runThread(threadRecord(42, f0.fd, 65536, 1));
    ASSERT_EQ(threadWait(42), 0);
    io_runner* r1 = runThread(threadRecord(42, f1.fd, 65536, 2));
    ASSERT_EQ(threadWait(42), 0);
    clock_freeze();  // the copies stay gathered on their slots
    for (sector_t c = 0; c < 4; c++) queueCopy(cs, c);
    ASSERT_TRUE(eventually([&] { return r0->thread.asleep_or_done() && r1->thread.asleep_or_done(); }));
    ASSERT_EQ(endOrder(), "");

    std::uint64_t seq = klog_last_seq();
    process* bystander = process_create("jzr_ctl");
    process_enter(bystander);
    ASSERT_EQ(kill_process(agent_, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return r0->thread.done() && r1->thread.done(); }))
        << "killed I/O threads keep the process alive";
    EXPECT_FALSE(signal_pending(current)) << "a task of another process was signalled";
    process_enter(agent_);
    process_destroy(bystander);

    char msg[ERROR_MSG_SIZE];
    read_error_msg(cs, msg);
    EXPECT_STREQ(msg, ERR_NO_THREADS);
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: vsm_io: Thread(0) of vesmer session vsm42 was killed, disabling the session.\n",
        seq));
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: vsm_io: Thread(1) of vesmer session vsm42 was killed, disabling the session.\n",
        seq));
    EXPECT_EQ(endOrder(), "CCCC");
    EXPECT_EQ(endErrors(), (std::vector<int>(4, -EIO)));
    EXPECT_EQ(atomic_read(&cs->fc_count), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_FALSE(anyRegistration());
    for (const cow_file& f : {f0, f1}) {
        EXPECT_EQ(extraRefs(f), 0) << "the thread released its file";
    }
}

// A session's queued transfers are ended by the cleanup; a thread that still joins it
// afterwards finds nothing outstanding and leaves, as the session has failed.
TEST_F(IoThreadTest, CleanupEndsQueuedTransfersAndALateThreadStillLeaves) {
    cow_session* cs = newSession(7);
    cow_chunk* cc = queueCopy(cs, 9);
    queueCopy(cs, 10);
    transfer* rd = queueTransfer(cs, cc, 0);
    invalidate_session(cs, ERR_NO_THREADS);
    runIOCleanup(cs);
    EXPECT_EQ(endOrder(), "CCA");
    EXPECT_EQ(endErrors(), (std::vector<int>{-EIO, -EIO, -EIO}));
    EXPECT_TRUE(rd->ended.load());
    EXPECT_EQ(rd->err, -EIO);
    EXPECT_TRUE(list_empty(&slot(cs, 0)->io_list));
    EXPECT_EQ(atomic_read(&cs->fc_count), 0);
    EXPECT_FALSE(inFlight(cs, 9));
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);

    cow_file f = newCowFile();
    io_runner* r = runThread(threadRecord(7, f.fd, 65536));
    EXPECT_TRUE(eventually([&] { return r->thread.done(); }));
    EXPECT_EQ(get_users(cs), 0u);
}

// Needs the session stop of the control commands: it stops and releases the session.
TEST_F(IoThreadTest, NoThreadCommandFailsEndsTransfersAndStopsTheSession) {
    cow_session* cs = newSession(5);
    g_log.watched = cs;
    cow_chunk* cc = queueCopy(cs, 3);
    transfer* rd = queueTransfer(cs, cc, 0);
    std::uint64_t seq = klog_last_seq();
    forgetSession(cs);  // the command releases it
    EXPECT_EQ(handle_ioctlNoThreadShutdown(sessionRequest(5)), -1);
    g_log.watched = nullptr;
    EXPECT_TRUE(klog_contains(
        "<3>vsm: ERROR: vesmer session vsm5 had no threads running, shutting down!\n", seq));
    EXPECT_EQ(endOrder(), "CA");
    EXPECT_EQ(endErrors(), (std::vector<int>{-EIO, -EIO}));
    EXPECT_EQ(g_log.texts, (std::vector<std::string>{ERR_NO_THREADS, ERR_NO_THREADS}))
        << "the session had failed before its transfers were ended";
    EXPECT_TRUE(rd->ended.load());
    EXPECT_FALSE(registered(5)) << "the session was stopped";
}

}  // namespace
}  // namespace vsm::test
