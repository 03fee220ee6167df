// The fault sweep's workload and oracle (see workload.h).

#include "tests/sweep/workload.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "agent/changes.h"
#include "agent/control.h"
#include "backupdriver/vsmdriver.h"
#include "host/syscalls.h"
#include "host/uaccess.h"
#include "rig/machine.h"

namespace vsm::sweep {

using namespace host;

namespace {

// Boots a machine with one partition, lets two writers change it around two snapshot sessions, and
// compares the snapshots, the change records and at last the partition with a model in memory. A
// block's bytes follow from its number and the number of its last write, so the model holds one
// number per block. `run` arms the fault of the case, goes through the scenario in fixed steps and
// gathers what went wrong, which outcome_of() ranks into one line. Leaks are found by comparing
// counters from before the boot with those after the machine is gone. A case also converts to one
// line of text and back, which carries it between processes.
constexpr sector_t kPartStart = 2048;
constexpr sector_t kPartSectors = 8192;  // 64 chunks of 64 KiB
constexpr u64 kBlock = 4096;
// 8192 * 512 / 4096 = 1024 blocks, so writer 0 has blocks 0 to 511 and writer 1 has 512 to 1023.
constexpr u64 kBlocks = kPartSectors * 512 / kBlock;
constexpr int kWriters = 2;  // each on its own half of the partition's blocks
constexpr u64 kBlocksPerWriter = kBlocks / kWriters;
constexpr unsigned kUnknown = ~0u;  // a block whose last write failed: its contents are unknown
// One chunk per read, so 64 reads cover the partition and a failed one leaves a single chunk
// uncompared.
constexpr std::size_t kReadBytes = 65536;
constexpr int kIoThreads = 2;
// The driver's fixed waits run 25 times faster: an idle I/O thread looks for work every 200 ms.
constexpr double kClockSpeed = 25;
constexpr auto kCopiesWrittenWait = std::chrono::seconds(5);  // real time

// The partition's bytes before any writer wrote (offsets from the partition's start).
unsigned char original_byte(u64 off) {
    // The sector number gives eight mixed bytes, off % 8 picks one, and the last term shifts each
    // group of eight within the sector. For off 513 that is sector 1, the second lowest byte of x,
    // plus 0. Data from the wrong sector or the wrong place in a sector therefore shows up.
    const u64 x = (off / 512 + 7) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned char>((x >> ((off % 8) * 8)) + (off % 512) / 8);
}

// Block b after a write numbered n of its writer.
unsigned char written_byte(u64 b, unsigned n, u64 i) {
    // The sum wraps at 256, and 13 is odd, so two writes of one block look alike only if their
    // numbers differ by a multiple of 256. The scenario's bursts add up to 40 + 80 + 40 + 40 = 200
    // writes per writer, below that limit; longer bursts could hide a stale block.
    return static_cast<unsigned char>(b * 29 + n * 13 + i * 7 + (i >> 8) + 1);
}

// Callers must leave out blocks marked kUnknown first, since that mark would be taken here for a
// write number.
unsigned char expected_byte(u64 b, unsigned version, u64 i) {
    return version == 0 ? original_byte(b * kBlock + i) : written_byte(b, version, i);
}

std::string errno_name(int e) { return std::string(std::strerror(e)) + " (" + std::to_string(e) + ")"; }

// Two ordinary processes writing 4 KiB blocks of their halves at random with direct I/O, in
// bursts of a given number of writes, each write numbered. versions[] is the model: the last
// write of each block (0: none, kUnknown: it failed). Written only by the block's writer during
// a burst; read by the workload between bursts.
class writers {
public:
    explicit writers(rig::machine& m) : m_(m) {
        // The model is sized before the threads start. They find a quota of 0 and wait for the
        // first burst.
        versions_.assign(kBlocks, 0);
        dirty_.assign(kBlocks, false);
        for (int w = 0; w < kWriters; ++w) {
            process* p = m.add_process("writer" + std::to_string(w));
            threads_.push_back(process_spawn(p, [this, w, p] { loop(w, p); }));
        }
    }
    ~writers() { stop(); }

    // Lets every writer make n more writes; burst_wait waits until they have.
    void burst(long n) {
        // Sets the quota rather than adding to it, so a burst must have been waited for before the
        // next one starts, or writes still owed are lost from the count.
        std::lock_guard g(m_lock_);
        for (long& q : quota_) q = n;
        cv_.notify_all();
    }
    void burst_wait() {
        std::unique_lock l(m_lock_);
        // A writer updates the model before it lowers its quota under this lock, so once all
        // quotas read 0 here the caller sees every entry of the burst.
        cv_.wait(l, [&] { return std::all_of(quota_, quota_ + kWriters, [](long q) { return q == 0; }); });
    }
    void stop() {
        {
            // Can be called again, as the destructor does after an explicit stop: threads already
            // joined are passed over.
            std::lock_guard g(m_lock_);
            quit_ = true;
            cv_.notify_all();
        }
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // Between bursts only.
    std::vector<unsigned> model() const { return versions_; }
    // Blocks written successfully since the last call.
    std::vector<bool> take_dirty() {
        // Hands over the marks and leaves all blocks clean. Like model(), it takes no lock and
        // must be called between bursts.
        std::vector<bool> d(kBlocks, false);
        d.swap(dirty_);
        return d;
    }
    long failed() const { return failed_.load(); }
    int last_errno() const { return last_errno_.load(); }

private:
    void loop(int w, process* p) {
        int fd = sys_open(m_.dev(0).node.c_str(), O_RDWR);
        uaddr_t buf = user_map(p, kBlock);
        auto* data = static_cast<unsigned char*>(user_ptr(p, buf, kBlock));
        // Fixed seeds, 1 for writer 0 and 8 for writer 1, so each run picks the same blocks in the
        // same order; only the timing differs.
        std::minstd_rand rng(unsigned(w) * 7 + 1);
        // Starts at 1, because 0 in the model means that the block still has its original bytes.
        unsigned next = 1;
        for (;;) {
            {
                std::unique_lock l(m_lock_);
                cv_.wait(l, [&] { return quit_ || quota_[w] > 0; });
                // Tested before any work, so a stop drops what is left of the quota.
                if (quit_) break;
            }
            // For writer 1 and a remainder of 5 this is block 512 + 5 = 517. The halves do not
            // overlap, which is why the model needs no lock during a burst.
            const u64 b = u64(w) * kBlocksPerWriter + rng() % kBlocksPerWriter;
            // Used up even if the write fails, so a number stands for one attempt only.
            const unsigned n = next++;
            for (u64 i = 0; i < kBlock; ++i) data[i] = written_byte(b, n, i);
            // Without an open device each write counts as failed, but the loop goes on: the quota
            // must still reach 0, or burst_wait() would never return.
            ssize_t got = fd < 0 ? -1 : sys_pwrite(fd, buf, kBlock, loff_t(b * kBlock));
            if (got == ssize_t(kBlock)) {
                versions_[b] = n;
                // vector<bool> packs its bits into words. The halves meet at bit 512, a multiple
                // of the usual word sizes, so the two threads do not change the same word; another
                // split of the blocks has to keep this.
                dirty_[b] = true;
            } else {
                // Some of the bytes may have reached the disk, so neither the old nor the new
                // contents can be demanded until a later write of the block succeeds.
                versions_[b] = kUnknown;
                failed_++;
                last_errno_ = errno;
            }
            std::lock_guard g(m_lock_);
            // The waiting workload and the idle writers share one condition variable, so all are
            // woken and each tests its own condition.
            if (--quota_[w] == 0) cv_.notify_all();
        }
        if (buf) user_unmap(p, buf);
        if (fd >= 0) sys_close(fd);
    }

    rig::machine& m_;
    std::mutex m_lock_;  // guards quota_ and quit_
    std::condition_variable cv_;
    long quota_[kWriters] = {};
    bool quit_ = false;
    std::vector<unsigned> versions_;
    std::vector<bool> dirty_;
    std::atomic<long> failed_{0};
    std::atomic<int> last_errno_{0};
    std::vector<std::thread> threads_;
};

// wrong_bytes covers only what was read in full and whose contents are known, so it has to be
// judged together with failed_reads.
struct read_result {
    u64 wrong_bytes = 0;
    u64 bytes_read = 0;
    long failed_reads = 0;
    int first_errno = 0;
    bool opened = true;
};

// Reads the whole of `node` as the calling task (an agent's, for a snapshot device) and
// compares each block with the model.
read_result read_and_compare(process* p, const std::string& node, const std::vector<unsigned>& model) {
    read_result r;
    int fd = sys_open(node.c_str(), O_RDONLY);
    if (fd < 0) {
        r.opened = false;
        r.first_errno = errno;
        return r;
    }
    uaddr_t buf = user_map(p, kReadBytes);
    auto* data = static_cast<unsigned char*>(user_ptr(p, buf, kReadBytes));
    for (u64 off = 0; off < kPartSectors * 512; off += kReadBytes) {
        ssize_t got = sys_pread(fd, buf, kReadBytes, loff_t(off));
        if (got != ssize_t(kReadBytes)) {
            r.failed_reads++;
            // A short read sets no errno, so it is recorded as EIO. Reading goes on after a
            // failure, so that the rest of the device is still compared.
            if (!r.first_errno) r.first_errno = got < 0 ? errno : EIO;
            continue;
        }
        r.bytes_read += kReadBytes;
        // Each read holds 16 blocks, and each is compared with its own version.
        for (u64 at = 0; at < kReadBytes; at += kBlock) {
            const u64 b = (off + at) / kBlock;
            if (model[b] == kUnknown) continue;
            for (u64 i = 0; i < kBlock; ++i)
                if (data[at + i] != expected_byte(b, model[b], i)) r.wrong_bytes++;
        }
    }
    user_unmap(p, buf);
    sys_close(fd);
    return r;
}

// One session as the workload runs it.
struct session_run {
    // Stays -1 when the start was refused; the scenario then passes over the reads, and stop()
    // returns at once.
    int id = -1;
    std::string error;  // its error text before the stop
};

// Made for one call of go(). It keeps a reference to the case, which must outlive it, and the
// methods add their findings to one report.
class run {
public:
    run(const sweep_case& c, bool record, void (*step)(const char*))
        : c_(c), record_(record), step_(step) {}

    sweep_report go() {
        // The order of go() carries the leak check: counters are read before anything is built,
        // and finish() compares them after the machine has been destroyed.
        baseline();
        // Before the boot, so that allocations made while the module loads are recorded and can be
        // made to fail as well.
        arm_at_boot();
        step_("boot");
        rig::machine_spec spec;
        spec.scratch = "vsm-sweep";
        // The test filesystem is mounted (a start needs one) but written by nobody: the writers
        // write the partition itself.
        spec.disk.parts = {{kPartStart, kPartSectors}};
        spec.disk.fill = [](u64 off, unsigned char* buf, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) {
                // b is the absolute byte on the disk, while original_byte() counts from the
                // partition's start at 2048 * 512 = 1048576. So byte 1048576 gets
                // original_byte(0), and everything before it is 0.
                const u64 b = off + i;
                buf[i] = b >= kPartStart * 512 ? original_byte(b - kPartStart * 512) : 0;
            }
        };
        std::string err;
        m_ = rig::machine::boot(spec, &err);
        // Needs the machine's disk, so the boot itself still runs with the usual completions.
        if (m_ && c_.what == sweep_case::type::completion) disk_set_completion(m_->disk(), c_.completion);
        // A failed boot is a refusal, which an injected fault may rightly cause. finish() still
        // runs and checks that the attempt left nothing behind.
        if (!m_) {
            r_.refusals.push_back("boot: " + err);
        } else {
            // Set after the boot and put back to 1 once the machine is gone, since the speed is
            // not a part of the machine.
            clock_set_speed(kClockSpeed);
            scenario();
            step_("teardown");
            if (int u = m_->teardown()) r_.failures.push_back("unload: the module stays loaded (" + std::to_string(u) + ")");
            m_.reset();
            clock_set_speed(1);
        }
        finish();
        return r_;
    }

private:
    // The file count is a running total of injected faults, from which finish() takes the
    // difference, and the log number keeps messages from before this run out of its search.
    void baseline() {
        bios0_ = bios_allocated();
        pages0_ = nr_pages_allocated();
        kmalloc0_ = kmalloc_live();
        files0_ = file_faults_injected();
        log0_ = klog_last_seq();
    }

    void arm_at_boot() {
        if (record_) fault_record_sites(true);
        if (c_.what == sweep_case::type::alloc) rule_id_ = fault_add_rule(c_.rule);
    }

    // Called after the first start, so the boot, the first burst and the start itself meet a
    // working disk. A count used up earlier would leave the snapshot untested.
    void arm_at_session() {
        if (c_.what != sweep_case::type::disk) return;
        // A chunk is 128 sectors, so chunk 8 begins at 2048 + 8 * 128 = 3072 and ends with sector
        // 3199. Otherwise the whole partition is the range.
        const sector_t first = kPartStart + (c_.disk_chunk ? 8 * 128 : 0);
        const sector_t sectors = c_.disk_chunk ? 128 : kPartSectors;
        disk_fail_range(m_->disk(), c_.disk_rw, first, sectors, c_.disk_count, -EIO);
        disk_armed_ = true;
    }

    // Cutting the files is done through kept file references and not by a fault set on them, so it
    // does not count here.
    bool file_case() const { return c_.what == sweep_case::type::file && !c_.file_truncate; }

    void scenario() {
        agent::control& ctl = m_->control();
        agent::change_log changes(ctl);
        writers_ = std::make_unique<writers>(*m_);

        step_("writes before the first snapshot");
        writers_->burst(40);
        writers_->burst_wait();
        changes.drain();
        // Copied after the burst has ended and before the start: the writers are idle in between,
        // so this is what the snapshot must show.
        const std::vector<unsigned> s1 = writers_->model();
        // The answer is dropped on purpose. The call clears the marks, so the next set holds only
        // blocks written after the first start.
        writers_->take_dirty();

        step_("start 1");
        session_run one = start(1);
        arm_at_session();
        step_("snapshot 1 read while writers write");
        // Not waited for before the read: the snapshot has to stay exact while blocks under it are
        // being overwritten.
        writers_->burst(80);
        if (one.id > 0) check_read(one, "snapshot 1 (writers running)", s1);
        writers_->burst_wait();
        step_("copies written to the COW files");
        if (one.id > 0) wait_copies_written(one);
        // The cut comes after the copies have been written, so that there is data in the files to
        // lose before the second read.
        if (one.id > 0 && c_.what == sweep_case::type::file && c_.file_truncate) cut_cow_files();
        step_("snapshot 1 read again");
        if (one.id > 0) check_read(one, "snapshot 1", s1);
        step_("stop 1");
        stop(one);

        step_("writes between the sessions");
        writers_->burst(40);
        writers_->burst_wait();
        const std::vector<unsigned> s2 = writers_->model();
        // Holds the blocks of two bursts, the 80 writes during session 1 and the 40 after it,
        // since the marks were last cleared before the first start.
        const std::vector<bool> dirty = writers_->take_dirty();

        // As an agent does: the records since the first start are fetched just before the
        // second start, which makes a new baseline for what tracking missed.
        step_("change records");
        if (one.id > 0) check_changes(changes, dirty);
        step_("start 2");
        session_run two = start(2);
        step_("snapshot 2 read while writers write");
        writers_->burst(40);
        if (two.id > 0) check_read(two, "snapshot 2 (writers running)", s2);
        writers_->burst_wait();
        step_("stop 2");
        stop(two);

        step_("writers leave");
        const std::vector<unsigned> last = writers_->model();
        // Stopped before the partition is checked and the module unloaded, so the writers'
        // descriptors on the device are closed by then.
        writers_->stop();
        check_writes(last);
        step_("unload");
        if (!ctl.unload().ok()) r_.failures.push_back("unload: the unload command was refused");
    }

    session_run start(int n) {
        session_run s;
        agent::start_params p = m_->dev(0).session_params((m_->dir() / ("cow" + std::to_string(n))).string());
        p.mode = CHANGE_TRACKING | USER_SPACE_FILE;
        snap_shot_request reply{};
        agent::result res = m_->control().start(p, reply);
        if (!res.ok()) {
            // A refused start is an accepted answer to a fault, so it is noted as a refusal and
            // the scenario goes on without this session.
            r_.refusals.push_back("start " + std::to_string(n) + ": " + errno_name(res.err));
            return s;
        }
        s.id = reply.id;
        for (int t = 0; t < kIoThreads; ++t) {
            agent::lend_params lp;
            lp.session = s.id;
            lp.thread_no = t;
            lp.cow_path = cow_path(s.id, t);
            process* agent_proc = m_->agent();
            // Only session 1 gets the fault. It is set from the open callback because the file
            // does not exist earlier, and the descriptor is looked up in the agent, whose process
            // opened it.
            if (file_case() && n == 1) {
                host::file_fault ff = c_.file;
                lp.on_open = [agent_proc, ff](int fd) {
                    file* f = fget_process(agent_proc, fd);
                    if (!f) return;
                    file_set_fault(f, ff);
                    fput(f);
                };
            }
            if (c_.file_truncate && n == 1) {
                // Here the reference is kept and not given back at once: cut_cow_files() needs the
                // file later, and stop() releases it.
                lp.on_open = [this, agent_proc](int fd) {
                    file* f = fget_process(agent_proc, fd);
                    if (f) cow_files_.push_back(f);  // kept until the stop
                };
            }
            std::string err;
            // The session is still returned with its id when a thread could not be lent, so that
            // it is read and stopped like any other.
            if (!m_->io().lend(lp, &err)) r_.refusals.push_back("I/O thread of session " + std::to_string(n) + ": " + err);
        }
        return s;
    }

    // Waits until the I/O threads have written every chunk copied so far (their COW files hold
    // a slot for each), so that the next snapshot read goes through the files. Bounded: a
    // session whose file writes fail never gets there.
    void wait_copies_written(const session_run& s) {
        const auto until = std::chrono::steady_clock::now() + kCopiesWrittenWait;
        while (std::chrono::steady_clock::now() < until) {
            std::vector<session_list> list;
            if (!m_->control().sessions(list).ok()) return;
            u64 copied = 0;
            bool failed = false;
            for (const session_list& sl : list)
                if (sl.id == s.id) {
                    copied = sl.changed_blocks;
                    failed = sl.error != 0;
                }
            // A failed session will not write the rest, so waiting on would only use up the time.
            if (failed) return;
            std::uintmax_t bytes = 0;
            for (int t = 0; t < kIoThreads; ++t) {
                // The form with an error code does not throw, so a file that is not there yet
                // counts as 0 bytes.
                std::error_code ec;
                auto size = std::filesystem::file_size(cow_path(s.id, t), ec);
                if (!ec) bytes += size;
            }
            // Ten copied chunks need 655360 bytes over both files together. A session missing from
            // the list leaves copied at 0 and ends the wait at once.
            if (bytes >= copied * 65536) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only a note, because a case with failing file writes may get here without the driver
        // being wrong.
        r_.notes.push_back("the copies were not all written to the COW files in time");
    }

    std::string cow_path(int id, int t) const {
        return (m_->dir() / ("io." + std::to_string(id) + "." + std::to_string(t))).string();
    }

    void cut_cow_files() {
        for (file* f : cow_files_) file_truncate(f, 0);
        truncated_ = true;
    }

    // The error text is read while the session still exists. Then the session is stopped, the lent
    // threads are joined, and only after that are the kept files released.
    void stop(session_run& s) {
        if (s.id <= 0) return;
        // If the error cannot even be asked for, the question mark makes the session count as
        // failed.
        if (!m_->control().session_error(s.id, s.error).ok()) s.error = "?";
        if (!s.error.empty()) r_.session_errors.push_back(s.error);
        snap_shot_request reply{};
        agent::result res = m_->control().stop(s.id, reply);
        if (!res.ok()) r_.failures.push_back("stop of session " + std::to_string(s.id) + " refused: " + errno_name(res.err));
        m_->io().join();
        for (file* f : cow_files_) fput(f);
        cow_files_.clear();
    }

    // The snapshot is exact, or its session has failed (with its text): checked once the
    // session's error is known, at its stop. Reads refused by a healthy session are failures
    // too, but for the device's own read errors, which the driver passes on.
    void check_read(const session_run& s, const std::string& what, const std::vector<unsigned>& model) {
        read_result res = read_and_compare(m_->agent(), "/dev/vsm" + std::to_string(s.id), model);
        // Asked for after the read, so that an error which arose during it is known when the bytes
        // are judged.
        std::string err;
        m_->control().session_error(s.id, err);
        const bool healthy = err.empty();
        if (!res.opened) {
            r_.failures.push_back(what + ": the snapshot device does not open: " + errno_name(res.first_errno));
            return;
        }
        // Wrong bytes are held against the driver only while the session claims to be healthy; a
        // session that has reported its failure is excused.
        if (res.wrong_bytes && healthy)
            r_.failures.push_back("wrong data: " + what + ": " + std::to_string(res.wrong_bytes) +
                                  " bytes differ while the session is healthy");
        if (res.failed_reads) {
            std::string note = what + ": " + std::to_string(res.failed_reads) + " reads failed (" +
                               errno_name(res.first_errno) + ")";
            // A snapshot read of a block that was not copied goes to the origin, so where the
            // origin's reads are made to fail a refused read is expected.
            const bool device_error = c_.what == sweep_case::type::disk && c_.disk_rw == 0;
            if (healthy && !device_error)
                r_.failures.push_back("wrong data: " + note + " while the session is healthy");
            else
                r_.notes.push_back(note);
        }
    }

    // While the fetches report tracking complete, every block written between the two starts
    // is covered by a record.
    void check_changes(agent::change_log& changes, const std::vector<bool>& dirty) {
        if (!changes.drain()) r_.notes.push_back("a change-record fetch failed");
        // Records said to be incomplete promise nothing, so the comparison is left out. Missing
        // records are wrong only if tracking claims to have them all.
        if (changes.losses()) {
            r_.notes.push_back("change tracking reported incomplete");
            return;
        }
        const rig::device& d = m_->dev(0);
        agent::device_changes got = changes.take(MAJOR(d.dev), MINOR(d.dev));
        // Kept by sector, as the extents are; the loop below stops at the partition's end even if
        // an extent reaches past it.
        std::vector<bool> covered(kPartSectors, false);
        for (const agent::extent& e : got.extents.items())
            for (u64 s = e.start; s < e.start + e.count && s < kPartSectors; ++s) covered[s] = true;
        long missed = 0;
        for (u64 b = 0; b < kBlocks; ++b) {
            if (!dirty[b]) continue;
            // A block is 8 sectors, so block 3 needs sectors 24 to 31. One uncovered sector is
            // enough, and the break counts the block once.
            for (u64 s = b * 8; s < b * 8 + 8; ++s)
                if (!covered[s]) {
                    missed++;
                    break;
                }
        }
        if (missed)
            r_.failures.push_back("wrong data: change tracking reports complete over " + std::to_string(missed) +
                                  " written blocks it has no record of");
    }

    // No ordinary write failed (but where the disk itself was made to fail writes), and the
    // partition holds the last write of every block.
    void check_writes(const std::vector<unsigned>& last) {
        const bool disk_writes = c_.what == sweep_case::type::disk && c_.disk_rw == 1;
        if (writers_->failed() && !disk_writes)
            r_.failures.push_back("wrong data: " + std::to_string(writers_->failed()) +
                                  " ordinary writes failed (" + errno_name(writers_->last_errno()) + ")");
        else if (writers_->failed())
            r_.notes.push_back(std::to_string(writers_->failed()) + " ordinary writes failed at the disk (" +
                               errno_name(writers_->last_errno()) + ")");
        // The count is taken now, since the disk is gone when finish() runs. The fault is cleared
        // before the check below, which would otherwise meet the injected error itself.
        if (disk_armed_) {
            disk_injected_ = long(disk_faults_injected(m_->disk()));
            disk_fail_clear(m_->disk());
        }
        process* p = m_->add_process("checker");
        read_result res;
        // A thread of its own enters the checker's process, so the process that the calling thread
        // runs in is left as it was.
        std::thread([&] {
            process_enter(p);
            res = read_and_compare(p, m_->dev(0).node, last);
            process_enter(nullptr);
        }).join();
        if (res.failed_reads || res.wrong_bytes)
            r_.failures.push_back("wrong data: the partition lacks writes (" + std::to_string(res.wrong_bytes) +
                                  " bytes differ, " + std::to_string(res.failed_reads) + " reads failed)");
    }

    // Settles the count of injected faults, takes down the process-wide rules and recording, and
    // then looks for leaks.
    void finish() {
        if (rule_id_) r_.injected = fault_rule_injected(rule_id_);
        if (c_.what == sweep_case::type::disk) r_.injected = disk_injected_;
        // The cut is not counted by the file layer, so it is added here as one injection.
        if (c_.what == sweep_case::type::file) r_.injected = file_faults_injected() - files0_ + (truncated_ ? 1 : 0);
        // There is nothing to count in these cases; -1 keeps outcome_of() from calling them "not
        // reached".
        if (c_.what == sweep_case::type::completion || c_.what == sweep_case::type::none) r_.injected = -1;
        fault_clear_rules();
        if (record_) {
            // Recording takes in sites outside the module too; only the module's own are reported.
            for (const fault_site& s : fault_sites_reached())
                if (fault_site_matches(MODULE_SITES, s.site)) r_.sites.push_back(s);
            fault_record_sites(false);
        }
        // Any difference counts, a lower number as well as a higher one.
        auto leak = [&](const char* what, long before, long after) {
            if (after != before)
                r_.failures.push_back(std::string("leak: ") + what + " " + std::to_string(before) + " before, " +
                                      std::to_string(after) + " after");
        };
        leak("bios", bios0_, bios_allocated());
        leak("pages", pages0_, nr_pages_allocated());
        leak("kmalloc allocations", kmalloc0_, kmalloc_live());
        if (klog_contains("Slab cache still has objects", log0_))
            r_.failures.push_back("leak: a cache of the module still had objects at unload");
    }

    const sweep_case& c_;
    bool record_;
    void (*step_)(const char*);
    sweep_report r_;
    std::unique_ptr<rig::machine> m_;
    // Declared after m_ and so destroyed before it, because the writers use the machine. On the
    // usual path scenario() has already stopped them when go() resets m_.
    std::unique_ptr<writers> writers_;
    int rule_id_ = 0;
    bool disk_armed_ = false;
    long disk_injected_ = 0;
    bool truncated_ = false;
    std::vector<file*> cow_files_;
    long bios0_ = 0, pages0_ = 0, kmalloc0_ = 0, files0_ = 0;
    std::uint64_t log0_ = 0;
};

}  // namespace

// step is called without a test, so it must not be null.
sweep_report run_workload(const sweep_case& c, bool record, void (*step)(const char*)) {
    return run(c, record, step).go();
}

// The first match decides: a failure, a fault that was not reached, a failed session, a refusal,
// and last an absorbed one. With one injection, no failure and the refusal "start 1: ...", the
// answer is "refused cleanly (start 1: ...)". Only the first entry of a list is shown.
std::string outcome_of(const sweep_report& r) {
    if (!r.failures.empty()) return r.failures.front();
    if (r.injected == 0) return "not reached";
    if (!r.session_errors.empty()) return "session failed \"" + r.session_errors.front() + "\"";
    if (!r.refusals.empty()) return "refused cleanly (" + r.refusals.front() + ")";
    return r.notes.empty() ? "absorbed" : "absorbed; " + r.notes.front();
}

// ---- encoding of a case (one line, fields separated by '|') ----

std::string sweep_case::encode() const {
    // Enums and flags are written as numbers. The site, label and kind must not contain '|', where
    // decode() splits. A new field has to be added to both functions, since decode() refuses a key
    // it does not know.
    std::ostringstream o;
    o << "what=" << int(what) << "|kind=" << int(rule.kind) << "|site=" << rule.site
      << "|run=" << rule.run_site << "|nth=" << rule.nth << "|times=" << rule.times
      << "|action=" << int(rule.action) << "|block=" << rule.block_ms << "|drw=" << disk_rw
      << "|dcount=" << disk_count << "|dchunk=" << disk_chunk << "|frw=" << file.rw
      << "|ferr=" << file.err << "|fshort=" << file.short_to << "|fnth=" << file.nth
      << "|fcount=" << file.count << "|ftrunc=" << file_truncate
      << "|creq=" << completion.request_style << "|cpart=" << completion.part_bytes
      << "|creorder=" << completion.reorder << "|cwait=" << completion.reorder_wait_us
      << "|label=" << label << "|kindname=" << kind;
    return o.str();
}

// Fields are found by name, so their order is free and a missing one keeps its default; an empty
// text gives the default case. On failure *out is left unchanged.
bool sweep_case::decode(const std::string& text, sweep_case* out) {
    sweep_case c;
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, '|')) {
        std::size_t eq = field.find('=');
        if (eq == std::string::npos) return false;
        // Only the first '=' divides, so a value may contain more of them: "nth=3" gives "nth" and
        // "3".
        const std::string k = field.substr(0, eq), v = field.substr(eq + 1);
        // Called only for keys that hold numbers. std::stol throws if the value is not one, so
        // such a text does not end in a false answer.
        auto num = [&] { return std::stol(v); };
        if (k == "what") c.what = type(num());
        else if (k == "kind") c.rule.kind = fault_kind(num());
        else if (k == "site") c.rule.site = v;
        else if (k == "run") c.rule.run_site = v;
        else if (k == "nth") c.rule.nth = num();
        else if (k == "times") c.rule.times = num();
        else if (k == "action") c.rule.action = fault_action(num());
        else if (k == "block") c.rule.block_ms = unsigned(num());
        else if (k == "drw") c.disk_rw = int(num());
        else if (k == "dcount") c.disk_count = num();
        else if (k == "dchunk") c.disk_chunk = num() != 0;
        else if (k == "frw") c.file.rw = int(num());
        else if (k == "ferr") c.file.err = int(num());
        else if (k == "fshort") c.file.short_to = std::size_t(num());
        else if (k == "fnth") c.file.nth = num();
        else if (k == "fcount") c.file.count = num();
        else if (k == "ftrunc") c.file_truncate = num() != 0;
        else if (k == "creq") c.completion.request_style = num() != 0;
        else if (k == "cpart") c.completion.part_bytes = unsigned(num());
        else if (k == "creorder") c.completion.reorder = unsigned(num());
        else if (k == "cwait") c.completion.reorder_wait_us = unsigned(num());
        else if (k == "label") c.label = v;
        else if (k == "kindname") c.kind = v;
        else return false;
    }
    *out = c;
    return true;
}

}  // namespace vsm::sweep
