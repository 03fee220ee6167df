// The decoder of control programs, the machine each one runs on and the oracle it is held to.
//
// A program is a sequence of ops, each an op byte and the bytes its op reads; bytes past the
// end of the input read as zero, and at most kMaxOps ops run. A command op reads:
//   flags, value        template choices of its record (session id, fd, sizes, texts, device)
//   kind, param(u16)    where the record lies: mapped, partly mapped, straddling the 3 GiB
//                       limit, a low address, an unmapped gap, above the limit, a raw address
//   kind2, param2(u16)  the same for the array or buffer the record points at (fetches, the
//                       sized list, an I/O thread's staging buffer); read by every command so
//                       that a change of op keeps the bytes after it in step
//   n, n patches        (offset u16, length 1..8, bytes) written over the record
// An unknown command reads its value (u32); a write to the partition its first sector (u16)
// and its length (1..16 sectors); a reopen of the control device nothing.
// Each command runs on a thread of its own in the agent process; the program goes on once the
// command has answered or sleeps in the driver (a fetch that waits is released with the unblock
// command, as an agent does; an I/O thread serves until its session ends). The end of a program
// issues the unload command, releases the fetchers, joins every thread, closes the handles and
// unloads the module.

#include "fuzz/control_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "backupdriver/cow.h"
#include "backupdriver/vsmdriver.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/fs/testfs.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "host/uaccess.h"
#include "tests/common/watched_thread.h"

namespace vsm::fuzz {

namespace {

using namespace host;

constexpr int kMaxOps = 24;
constexpr const char* kControlNode = "/dev/vsmdriver";
constexpr const char* kPartitionNode = "/dev/fzd1";
// Disk: 4096 sectors, partition 1 at 2048 for 2048 sectors (16 chunks of 64 KiB).
constexpr sector_t kDiskSectors = 4096;
constexpr std::uint32_t kPartStart = 2048, kPartSectors = 2048;
constexpr std::size_t kMaxMap = 256u << 10;  // larger buffers are mapped only this far
constexpr std::size_t kStraddleSpan = 4 * PAGE_SIZE;
// A command that neither answers nor sleeps in this time counts as hung; so does a thread that
// does not return once its session is stopped (the clock runs sped up, so the driver's own
// waits of 30 s take 30 ms).
constexpr auto kBound = std::chrono::seconds(30);
constexpr double kClockSpeed = 1000;
constexpr int kThreadWaitMs = 30000;  // the thread-wait command's limit

// ---- the command table ----

enum class rec { ssr, list16, string, fetch1, fetch2, version, list2, count_int, setcow, zq };

struct command_info {
    unsigned cmd;
    const char* name;
    rec record;
    std::size_t size;  // bytes of the record (what is mapped and written at the address)
};

constexpr std::array<command_info, 21> kCommands = {{
    {IOCTL_START_VS, "StartVS", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_STOP_VS, "StopVS", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_GET_VS_LIST, "GetVSList", rec::list16, 16 * sizeof(session_list)},
    {IOCTL_GET_VS_DEV, "GetVSDev", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_GET_DEV_PATH, "GetDevPath", rec::string, sizeof(get_string)},
    {IOCTL_GET_BACKING_FILE, "GetBackingFile", rec::string, sizeof(get_string)},
    {IOCTL_GET_SESSION_ERROR, "GetSessionError", rec::string, sizeof(get_string)},
    {IOCTL_GET_CHANGED_RECORDS, "GetChangedRecords", rec::fetch1, sizeof(change_recrod_request)},
    {IOCTL_UNBLOCK_CHANGE_RECORDS, "UnblockChangeRecords", rec::count_int, sizeof(int)},
    {IOCTL_LIST_LOCKS, "ListLocks", rec::count_int, sizeof(int)},
    {IOCTL_GET_VERSION, "GetVersion", rec::version, sizeof(version_info)},
    {IOCTL_GET_VS_LIST2, "GetVSList2", rec::list2, sizeof(session_list_request)},
    {IOCTL_GET_VS_LIST_COUNT, "GetVSListCount", rec::count_int, sizeof(int)},
    {IOCTL_UNLOAD, "Unload", rec::count_int, sizeof(int)},
    {IOCTL_ERROR_CTS, "ErrorCTS", rec::count_int, sizeof(int)},
    {IOCTL_SET_COW_FILE, "SetCowFile", rec::setcow, sizeof(set_cow_file)},
    {IOCTL_START_VS2, "StartVS2", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_RUN_IO_THREAD, "RunIOThread", rec::zq, sizeof(zq_thread_info)},
    {IOCTL_THREAD_WAIT_TIMEOUT, "ThreadWaitTimeout", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_NO_THREAD_SHUTDOWN, "NoThreadShutdown", rec::ssr, sizeof(snap_shot_request)},
    {IOCTL_GET_CHANGED_RECORDS_V2, "GetChangedRecordsV2", rec::fetch2,
     sizeof(change_recrod_request_v2)},
}};

// Whether `r` is one of the codes the command answers; `size` is a fetch's requested count.
bool defined_result(unsigned cmd, long r, int size) {
    switch (cmd) {
    case IOCTL_START_VS: return r == -255;
    case IOCTL_UNBLOCK_CHANGE_RECORDS:
    case IOCTL_LIST_LOCKS:
    case IOCTL_ERROR_CTS: return r == 0;
    case IOCTL_SET_COW_FILE:
    case IOCTL_RUN_IO_THREAD: return r == 0 || r == 1;
    case IOCTL_GET_CHANGED_RECORDS:
    case IOCTL_GET_CHANGED_RECORDS_V2: return r == -1 || (r >= 0 && r <= std::max(size, 0));
    default: return command_index(cmd) >= 0 ? (r == 0 || r == -1) : r == -1;
    }
}

// ---- the input ----

class reader {
public:
    reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return i_ >= n_; }
    std::uint8_t u8() { return i_ < n_ ? d_[i_++] : (i_++, 0); }
    std::uint16_t u16() {
        std::uint16_t lo = u8();
        return std::uint16_t(lo | (u8() << 8));
    }
    std::uint32_t u32() {
        std::uint32_t lo = u16();
        return lo | (std::uint32_t(u16()) << 16);
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t i_ = 0;
};

struct address_choice {
    std::uint8_t kind = 0;
    std::uint16_t param = 0;
};

const char* address_kind_name(std::uint8_t kind) {
    static constexpr const char* names[] = {"mapped", "partly-mapped", "straddling-3GiB",
                                            "low",    "unmapped",      "above-limit",
                                            "raw"};
    return names[kind % 7];
}

// One command running on a thread of its own, and its answer. The thread keeps its task until
// joined, so that the task can be watched asleep all along.
struct running {
    std::string what;
    unsigned cmd = 0;
    int fetch_size = 0;
    bool is_write = false;
    long expect_bytes = 0;  // a write: the bytes it must report
    long result = 0;
    int err = 0;
    std::unique_ptr<testutil::watched_thread> thread;  // last: it sets result and err
    bool done() const { return thread->done(); }
};

// ---- the machine of one program ----

class machine {
public:
    explicit machine(outcome& out) : out_(out) {}
    bool boot();
    void run(reader& in);
    void shut_down();

private:
    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void fail(const std::string& why) {
        if (out_.ok) {
            out_.ok = false;
            out_.failure = why;
        }
    }
    [[noreturn]] void hang(const std::string& step);

    uaddr_t place(std::size_t size, const address_choice& a);
    void put(uaddr_t addr, const void* src, std::size_t len);
    void get(uaddr_t addr, void* dst, std::size_t len);
    uaddr_t fresh_region(std::size_t size);

    int session_id(std::uint8_t v) const;
    int fd_choice(std::uint8_t v) const;
    static int count_choice(std::uint8_t v);
    static int buffer_size_choice(std::uint8_t v);
    void fill_ssr(snap_shot_request& r, std::uint8_t flags, std::uint8_t value) const;

    void command(const command_info& c, reader& in);
    // Runs call on a new thread of p; true when it answered, false when it was left sleeping in
    // the driver (and joins at the end of the program).
    bool start(std::unique_ptr<running> r, process* p, std::function<long()> call);
    // Waits until r has answered (true) or sleeps in the driver (false).
    bool settle(running& r);
    // Waits, within the bound, for r to answer, and checks the answer.
    void await(running& r, const std::string& step);
    void check(running& r);
    void write_partition(std::uint16_t sector, std::uint8_t sectors);
    void reopen_control();
    long control(unsigned cmd, unsigned long arg);

    outcome& out_;
    long kmalloc0_ = 0, bios0_ = 0, pages0_ = 0;
    gendisk* disk_ = nullptr;
    dev_t part_dev_ = 0;
    super_block* sb_ = nullptr;
    bool loaded_ = false;
    process* agent_ = nullptr;
    process* writer_ = nullptr;
    int control_fd_ = -1;
    std::array<int, 2> cow_fds_{-1, -1};
    std::array<std::string, 4> cow_paths_;
    int closed_fd_ = -1;  // a descriptor number that was open once
    int writer_fd_ = -1;
    uaddr_t writer_buf_ = 0;
    uaddr_t straddle_ = 0, above_ = 0;
    std::vector<int> started_;  // ids answered by successful starts
    std::vector<std::unique_ptr<running>> running_;
};

std::string& scratch_dir() {
    static std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsm-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) {
            std::perror("vsm fuzz: mkdtemp");
            std::abort();
        }
        return templ;
    }();
    return dir;
}

// Removes the scratch folder at exit; it keeps its own copy of the path, since the folder's
// name may be destroyed first.
struct scratch_remover {
    std::string dir = scratch_dir();
    ~scratch_remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void machine::note(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out_.trace.emplace_back(line);
}

void machine::hang(const std::string& step) {
    std::fprintf(stderr, "vsm fuzz: hang in %s; the program so far:\n", step.c_str());
    for (const std::string& l : out_.trace) std::fprintf(stderr, "  %s\n", l.c_str());
    std::fflush(stderr);
    std::abort();  // a stuck thread holds the machine: nothing can be taken down
}

bool machine::boot() {
    static scratch_remover remover;  // the folder goes with the process
    (void)remover;
    klog_clear();
    clock_set_speed(kClockSpeed);
    kmalloc0_ = kmalloc_live();
    bios0_ = bios_allocated();
    pages0_ = nr_pages_allocated();

    disk_ = ramdisk_create(kDiskSectors, 4);
    if (!disk_) return fail("ramdisk_create failed"), false;
    mbr_part part{kPartStart, kPartSectors, 0x83};
    mbr_build(ramdisk_data(disk_), &part, 1);
    if (rescan_partitions(disk_)) return fail("rescan_partitions failed"), false;
    part_dev_ = MKDEV(disk_->major, disk_->first_minor + 1);
    // A start needs a mounted filesystem on its device (it freezes it).
    sb_ = testfs_mount(part_dev_);
    if (IS_ERR_OR_NULL(sb_)) return sb_ = nullptr, fail("cannot mount the partition"), false;

    if (int r = load_module(&vsm_module)) return fail("module load failed: " + std::to_string(r)), false;
    loaded_ = true;
    agent_ = process_create("jzr_fuzz");
    writer_ = process_create("fzwriter");
    process_enter(agent_);
    if (!dev_node_lookup(kControlNode, nullptr, nullptr) &&
        sys_mknod(kControlNode, S_IFCHR | 0600, MKDEV(VSM_CHAR_MAJOR, 0)))
        return fail("cannot make the control node"), false;
    vfs_unlink_node(kPartitionNode);
    if (sys_mknod(kPartitionNode, S_IFBLK | 0600, part_dev_))
        return fail("cannot make the partition's node"), false;
    control_fd_ = sys_open(kControlNode, O_RDWR);
    if (control_fd_ < 0) return fail("cannot open the control device"), false;
    const std::string& dir = scratch_dir();
    for (std::size_t i = 0; i < cow_paths_.size(); ++i) cow_paths_[i] = dir + "/cow" + std::to_string(i);
    for (std::size_t i = 0; i < cow_fds_.size(); ++i) {
        cow_fds_[i] = sys_open(cow_paths_[i].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (cow_fds_[i] < 0) return fail("cannot open a COW file"), false;
    }
    closed_fd_ = sys_open(cow_paths_[2].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    sys_close(closed_fd_);
    return true;
}

uaddr_t machine::fresh_region(std::size_t size) {
    return user_map(agent_, std::max<std::size_t>(1, std::min(size, kMaxMap)));
}

// The address of a record (or buffer) of `size` bytes as the choice says; the mapped part of it
// is the caller's to fill.
uaddr_t machine::place(std::size_t size, const address_choice& a) {
    size = std::max<std::size_t>(size, 1);
    const std::size_t span = std::min(size, kMaxMap);
    switch (a.kind % 7) {
    case 0: return fresh_region(size);
    case 1: {  // the first 1..span bytes mapped, the rest in the gap after the region
        uaddr_t base = fresh_region(span);
        if (!base) return 0;
        const std::size_t mapped_len = (span + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
        return uaddr_t(base + mapped_len - (1 + a.param % span));
    }
    case 2: {  // 1..span bytes below 3 GiB, the rest above the limit
        if (!straddle_) straddle_ = user_map_at(agent_, USER_DS.seg - kStraddleSpan, kStraddleSpan);
        return uaddr_t(USER_DS.seg - (1 + a.param % std::min(span, kStraddleSpan)));
    }
    case 3: return uaddr_t(a.param);  // null and the first 64 KiB
    case 4: {  // the gap after a mapped page
        uaddr_t base = user_map(agent_, PAGE_SIZE);
        return base ? uaddr_t(base + PAGE_SIZE + a.param % PAGE_SIZE) : 0;
    }
    case 5: {  // mapped memory above the limit
        if (!above_) above_ = user_map_at(agent_, USER_DS.seg, PAGE_SIZE);
        return uaddr_t(USER_DS.seg + a.param % PAGE_SIZE);
    }
    default: return uaddr_t(std::uint32_t(a.param) * 65537u);
    }
}

// Copies into whatever of [addr, addr+len) is mapped, page by page.
void machine::put(uaddr_t addr, const void* src, std::size_t len) {
    auto* s = static_cast<const std::uint8_t*>(src);
    std::uint64_t a = addr;
    for (std::size_t done = 0; done < len;) {
        std::size_t piece = std::min<std::size_t>(len - done, PAGE_SIZE - a % PAGE_SIZE);
        if (a + piece > 0x100000000ull) return;
        if (void* p = user_ptr(agent_, uaddr_t(a), piece)) std::memcpy(p, s + done, piece);
        done += piece;
        a += piece;
    }
}

void machine::get(uaddr_t addr, void* dst, std::size_t len) {
    auto* d = static_cast<std::uint8_t*>(dst);
    std::memset(d, 0, len);
    std::uint64_t a = addr;
    for (std::size_t done = 0; done < len;) {
        std::size_t piece = std::min<std::size_t>(len - done, PAGE_SIZE - a % PAGE_SIZE);
        if (a + piece > 0x100000000ull) return;
        if (void* p = user_ptr(agent_, uaddr_t(a), piece)) std::memcpy(d + done, p, piece);
        done += piece;
        a += piece;
    }
}

// Two low bits choose: the newest started id, the oldest, 0, or the byte itself as a signed id.
int machine::session_id(std::uint8_t v) const {
    switch (v & 3) {
    case 0: return started_.empty() ? 1 : started_.back();
    case 1: return started_.empty() ? 1 : started_.front();
    case 2: return 0;
    default: return int(std::int8_t(v));
    }
}

int machine::fd_choice(std::uint8_t v) const {
    switch (v % 6) {
    case 0: return cow_fds_[0];
    case 1: return cow_fds_[1];
    case 2: return control_fd_;
    case 3: return -1;
    case 4: return closed_fd_;
    default: return 1000;
    }
}

int machine::count_choice(std::uint8_t v) {
    switch (v % 8) {
    case 0: return 1 + (v >> 3) % 16;
    case 1: return 0;
    case 2: return -1;
    case 3: return INT_MAX;
    case 4: return 1 << 20;
    case 5: return 4096;
    case 6: return INT_MIN;
    default: return 64;
    }
}

int machine::buffer_size_choice(std::uint8_t v) {
    switch (v % 8) {
    case 0: return 65536;
    case 1: return 4096;
    case 2: return 0;
    case 3: return -1;
    case 4: return INT_MAX;
    case 5: return 1 << 20;
    case 6: return 4 * 65536;
    default: return 100;
    }
}

// A start request on the partition with COW file cow<N>; flags vary it: bit 0 change tracking,
// bit 1 no user-space-file bit, bit 2 every text filling its field without a terminator, bit 3
// a quota no filesystem meets, bit 5 every output field filled with ones (a hostile record
// holds no zero after its texts), bit 6 the whole disk, bit 7 the snapshot devices' major.
void machine::fill_ssr(snap_shot_request& r, std::uint8_t flags, std::uint8_t value) const {
    r.id = session_id(value);
    r.major = int(MAJOR(part_dev_));
    r.minor = int(MINOR(part_dev_));
    if (flags & 0x40) r.minor = disk_->first_minor;
    if (flags & 0x80) r.major = VSM_CLONE_MAJOR, r.minor = 0;
    r.mode = (flags & 2 ? 0 : USER_SPACE_FILE) | (flags & 1 ? CHANGE_TRACKING : 0);
    const std::string& cow = cow_paths_[(value >> 4) % cow_paths_.size()];
    if (flags & 4) {
        std::memset(r.device_name, 'n', sizeof r.device_name);
        std::memset(r.device_path, 'p', sizeof r.device_path);
        std::memset(r.backing_file, 'b', sizeof r.backing_file);
        std::memcpy(r.backing_file, cow.data(), cow.size());
        std::memset(r.backing_dev, 'd', sizeof r.backing_dev);
    } else {
        std::snprintf(r.device_name, sizeof r.device_name, "fzd1");
        std::snprintf(r.device_path, sizeof r.device_path, "%s", kPartitionNode);
        std::snprintf(r.backing_file, sizeof r.backing_file, "%s", cow.c_str());
        std::snprintf(r.backing_dev, sizeof r.backing_dev, "%s", scratch_dir().c_str());
    }
    r.bfree = flags & 8 ? ~u64(0) : 16;
    if (flags & 0x20) {
        r.active_sessions = -1;
        r.time = r.sec_get_freez = r.nsec_get_freez = r.sec_froze = r.nsec_froze = ~ulong32(0);
    }
}

long machine::control(unsigned cmd, unsigned long arg) {
    ++out_.commands;
    errno = 0;
    long r = sys_ioctl(control_fd_, cmd, arg);
    return r < 0 ? -long(errno) : r;
}

bool machine::start(std::unique_ptr<running> r, process* p, std::function<long()> call) {
    running* rp = r.get();
    running_.push_back(std::move(r));
    rp->thread = std::make_unique<testutil::watched_thread>(
        [rp, call = std::move(call)] {
            rp->result = call();
            rp->err = errno;
        },
        p);
    if (settle(*rp)) {
        rp->thread->join();
        check(*rp);
        running_.pop_back();
        return true;
    }
    note("  ... %s sleeps in the driver", rp->what.c_str());
    return false;
}

bool machine::settle(running& r) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int asleep = 0;
    while (!r.done()) {
        asleep = r.thread->asleep_or_done() ? asleep + 1 : 0;
        if (asleep >= 3) return r.done();
        if (std::chrono::steady_clock::now() > deadline) hang(r.what);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void machine::await(running& r, const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!r.done()) {
        if (std::chrono::steady_clock::now() > deadline) hang(r.what + step);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    r.thread->join();
    check(r);
}

void machine::check(running& r) {
    note("  %s -> %ld", r.what.c_str(), r.result);
    if (r.is_write) {
        if (r.result != r.expect_bytes)
            fail(r.what + " answered " + std::to_string(r.result) + " (errno " +
                 std::to_string(r.err) + "): an ordinary write failed");
        return;
    }
    if (!defined_result(r.cmd, r.result, r.fetch_size))
        fail(r.what + " answered " + std::to_string(r.result) + ", not one of its codes");
}

void machine::command(const command_info& c, reader& in) {
    const std::uint8_t flags = in.u8(), value = in.u8();
    address_choice a1{in.u8(), in.u16()}, a2{in.u8(), in.u16()};
    struct patch {
        std::uint16_t off;
        std::uint8_t len;
        std::uint8_t bytes[8];
    };
    std::vector<patch> patches(in.u8() % 4);
    for (patch& p : patches) {
        p.off = in.u16();
        p.len = std::uint8_t(1 + in.u8() % 8);
        for (int i = 0; i < p.len; ++i) p.bytes[i] = in.u8();
    }

    // The record, filled from its template.
    std::vector<std::uint8_t> record(c.size, 0);
    int fetch_size = 0;
    std::size_t second_size = 0;
    std::uint32_t* second_field = nullptr;
    switch (c.record) {
    case rec::ssr: fill_ssr(*reinterpret_cast<snap_shot_request*>(record.data()), flags, value); break;
    case rec::string: reinterpret_cast<get_string*>(record.data())->id = session_id(value); break;
    case rec::setcow: {
        auto* s = reinterpret_cast<set_cow_file*>(record.data());
        s->id = session_id(value);
        s->fd = fd_choice(flags);
        const std::string& path = cow_paths_[(flags >> 3) % 2];
        if (flags & 0x80) std::memset(s->backing_file, 'b', sizeof s->backing_file);
        std::memcpy(s->backing_file, path.data(), std::min(path.size(), sizeof s->backing_file - 1));
        break;
    }
    case rec::zq: {
        auto* z = reinterpret_cast<zq_thread_info*>(record.data());
        z->id = flags >> 4;
        z->session_id = session_id(value);
        z->file_fd = fd_choice(flags & 0xf);
        z->buffer_size = buffer_size_choice(value >> 2);
        second_size = std::size_t(std::max(z->buffer_size, 1));
        second_field = &z->user_addr;
        break;
    }
    case rec::fetch1:
    case rec::fetch2: {
        auto* f = reinterpret_cast<change_recrod_request*>(record.data());
        f->size = count_choice(value);
        f->tracking = flags & 1 ? -1 : 0;
        f->inqueue = flags & 2 ? INT_MAX : 0;
        const std::size_t each = c.record == rec::fetch1 ? sizeof(change_record_usr)
                                                          : sizeof(change_record_usr_v2);
        second_size = std::size_t(std::max(f->size, 1)) * each;
        second_field = &f->cru;
        break;
    }
    case rec::list2: {
        auto* l = reinterpret_cast<session_list_request*>(record.data());
        l->size = count_choice(value);
        second_size = std::size_t(std::max(l->size, 1)) * sizeof(session_list);
        second_field = &l->sl;
        break;
    }
    case rec::count_int: *reinterpret_cast<int*>(record.data()) = int(std::int8_t(value)); break;
    case rec::list16:
    case rec::version: break;
    }
    if (second_field) *second_field = place(second_size, a2);
    for (const patch& p : patches)
        for (int i = 0; i < p.len; ++i) record[(p.off + i) % record.size()] = p.bytes[i];
    // A fetch is checked against the count it finally asked for.
    if (c.record == rec::fetch1 || c.record == rec::fetch2)
        fetch_size = reinterpret_cast<change_recrod_request*>(record.data())->size;

    const uaddr_t addr = place(c.size, a1);
    put(addr, record.data(), record.size());

    auto r = std::make_unique<running>();
    char what[160];
    std::snprintf(what, sizeof what, "%s(flags %#x, value %#x, record %s at %#x, %zu patches)",
                  c.name, flags, value, address_kind_name(a1.kind), addr, patches.size());
    r->what = what;
    r->cmd = c.cmd;
    r->fetch_size = fetch_size;
    running* rp = r.get();
    note("%s", r->what.c_str());
    ++out_.commands;
    const int fd = control_fd_;
    const bool answered = start(std::move(r), agent_, [fd, cmd = c.cmd, addr] {
        errno = 0;
        long res = sys_ioctl(fd, cmd, addr);
        return res < 0 ? -long(errno) : res;
    });
    // A fetch that waits for records is released as an agent releases it.
    if (!answered && (c.record == rec::fetch1 || c.record == rec::fetch2)) {
        long u = control(IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
        if (u != 0) fail("UnblockChangeRecords answered " + std::to_string(u));
        await(*rp, " after an unblock");
        running_.pop_back();
        return;
    }
    // A thread wait that waits for a thread that never starts: its 30 s pass at once.
    if (!answered && c.cmd == IOCTL_THREAD_WAIT_TIMEOUT) {
        clock_advance_ms(kThreadWaitMs + 1000);
        await(*rp, " after its time");
        running_.pop_back();
        return;
    }
    // The reply of an answered start names the new session.
    if (c.cmd == IOCTL_START_VS2 && answered) {
        snap_shot_request reply{};
        get(addr, &reply, sizeof reply);
        if (reply.mode & SESSION_STARTED) started_.push_back(reply.id);
    }
}

void machine::write_partition(std::uint16_t sector, std::uint8_t sectors) {
    const unsigned n = 1 + sectors % 16;
    const loff_t off = loff_t(sector % kPartSectors) * 512;
    const std::size_t len = std::min<std::size_t>(n * 512, kPartSectors * 512 - std::size_t(off));
    if (writer_fd_ < 0) {
        process_enter(writer_);
        writer_fd_ = sys_open(kPartitionNode, O_RDWR);
        writer_buf_ = user_map(writer_, 16 * 512);
        process_enter(agent_);
        if (writer_fd_ < 0) return fail("cannot open the partition");
    }
    auto r = std::make_unique<running>();
    r->what = "write of " + std::to_string(len) + " bytes at " + std::to_string(off);
    r->is_write = true;
    r->expect_bytes = long(len);
    const int fd = writer_fd_;
    const uaddr_t buf = writer_buf_;
    start(std::move(r), writer_, [fd, buf, len, off] { return long(sys_pwrite(fd, buf, len, off)); });
}

void machine::reopen_control() {
    sys_close(control_fd_);
    control_fd_ = sys_open(kControlNode, O_RDWR);
    note("  control device reopened: fd %d", control_fd_);
    if (control_fd_ < 0) fail("the control device did not open again");
}

void machine::run(reader& in) {
    for (int n = 0; n < kMaxOps && !in.empty() && out_.ok && control_fd_ >= 0; ++n) {
        const std::uint8_t op = in.u8() % op_count;
        if (op < kCommands.size()) {
            command(kCommands[op], in);
        } else if (op == op_unknown_command) {
            const std::uint32_t cmd = in.u32();
            auto r = std::make_unique<running>();
            char what[64];
            std::snprintf(what, sizeof what, "command %#x", cmd);
            r->what = what;
            r->cmd = cmd;
            ++out_.commands;
            const int fd = control_fd_;
            const uaddr_t addr = place(PAGE_SIZE, {});
            start(std::move(r), agent_, [fd, cmd, addr] {
                errno = 0;
                long res = sys_ioctl(fd, cmd, addr);
                return res < 0 ? -long(errno) : res;
            });
        } else if (op == op_write_partition) {
            const std::uint16_t sector = in.u16();
            write_partition(sector, in.u8());
        } else {
            reopen_control();
        }
    }
}

// The end of every program: sessions stopped by the unload command, fetchers released, every
// thread joined, handles closed, the module unloaded and the host's counters back.
void machine::shut_down() {
    if (loaded_ && agent_) {
        if (control_fd_ < 0) control_fd_ = sys_open(kControlNode, O_RDWR);
        if (control_fd_ >= 0) {
            long u = control(IOCTL_UNLOAD, 0);
            note("  Unload -> %ld", u);
            if (u != 0) fail("the unload command answered " + std::to_string(u));
            long b = control(IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
            if (b != 0) fail("UnblockChangeRecords answered " + std::to_string(b));
        }
        for (auto& r : running_) await(*r, " after the unload command");
        running_.clear();
        if (control_fd_ >= 0) sys_close(control_fd_);
        control_fd_ = -1;
        for (int& fd : cow_fds_)
            if (fd >= 0) sys_close(fd), fd = -1;
    }
    if (writer_fd_ >= 0) {
        process_enter(writer_);
        sys_close(writer_fd_);
        writer_fd_ = -1;
    }
    process_enter(nullptr);
    if (loaded_) {
        if (int r = unload_module(&vsm_module)) fail("the module did not unload: " + std::to_string(r));
        loaded_ = false;
    }
    if (writer_) process_destroy(writer_);
    if (agent_) process_destroy(agent_);
    writer_ = agent_ = nullptr;
    vfs_unlink_node(kPartitionNode);
    if (sb_) testfs_umount(sb_);
    sb_ = nullptr;
    if (disk_) ramdisk_destroy(disk_);
    disk_ = nullptr;
    for (const std::string& p : cow_paths_)
        if (!p.empty()) ::unlink(p.c_str());
    if (long k = kmalloc_live() - kmalloc0_) fail("leak: " + std::to_string(k) + " kmalloc allocations");
    if (long b = bios_allocated() - bios0_) fail("leak: " + std::to_string(b) + " bios");
    if (long p = nr_pages_allocated() - pages0_) fail("leak: " + std::to_string(p) + " pages");
}

}  // namespace

int command_index(unsigned cmd) {
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (kCommands[i].cmd == cmd) return int(i);
    return -1;
}

outcome run_program(const std::uint8_t* data, std::size_t size) {
    outcome out;
    reader in(data, size);
    machine m(out);
    if (m.boot()) m.run(in);
    m.shut_down();
    return out;
}

program_builder& program_builder::command(int index, std::uint8_t flags, std::uint8_t value,
                                          std::uint8_t addr_kind, std::uint16_t addr_param,
                                          std::uint8_t addr2_kind, std::uint16_t addr2_param,
                                          const std::vector<patch>& patches) {
    u8(std::uint8_t(op_first_command + index));
    u8(flags);
    u8(value);
    u8(addr_kind);
    u16(addr_param);
    u8(addr2_kind);
    u16(addr2_param);
    u8(std::uint8_t(patches.size()));
    for (const patch& p : patches) {
        u16(p.offset);
        u8(std::uint8_t(p.bytes.size() - 1));
        for (std::uint8_t b : p.bytes) u8(b);
    }
    return *this;
}

program_builder& program_builder::unknown(std::uint32_t cmd) {
    u8(op_unknown_command);
    u16(std::uint16_t(cmd));
    u16(std::uint16_t(cmd >> 16));
    return *this;
}

program_builder& program_builder::write(std::uint16_t sector, std::uint8_t sectors) {
    u8(op_write_partition);
    u16(sector);
    u8(sectors);
    return *this;
}

program_builder& program_builder::reopen() {
    u8(op_reopen_control);
    return *this;
}

}  // namespace vsm::fuzz
