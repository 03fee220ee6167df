// The agent's typed calls of the control device.

#include "agent/control.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "host/fs.h"
#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {
namespace {

using vsm::uptr32;

// Per thread and process: one growing scratch region of user memory.
struct scratch_region {
    // User address of the region, 0 while none is mapped.
    uptr32 addr = 0;
    // Mapped length in whole pages, kept at 0 after a failed mapping so that the next call tries
    // again.
    std::size_t size = 0;
};
// Keyed by process id, which the host never reuses: a process made after another was destroyed
// may sit at the same address but has none of its mappings.
thread_local std::map<pid_t, scratch_region> t_scratch;

// Cuts a string that does not fit and always terminates it: with a capacity of 4, "sda1" is stored
// as "sda".
void copy_string(char* dst, std::size_t cap, const std::string& s) {
    std::snprintf(dst, cap, "%s", s.c_str());
}

}  // namespace

control::control(host::process* proc, std::string node) : proc_(proc), node_(std::move(node)) {}

control::~control() { close(); }

bool control::open() {
    if (fd_ >= 0) return true;
    // The result of mknod is not examined, because the open that follows fails with its own errno
    // if there is still no usable node.
    if (!host::dev_node_lookup(node_.c_str(), nullptr, nullptr))
        host::sys_mknod(node_.c_str(), S_IFCHR | 0600, host::MKDEV(vsm::VSM_CHAR_MAJOR, 0));
    fd_ = host::sys_open(node_.c_str(), O_RDWR);
    return fd_ >= 0;
}

void control::close() {
    if (fd_ >= 0) host::sys_close(fd_);
    // Reset even when nothing was open, so that close may be repeated and open can be called again
    // afterwards.
    fd_ = -1;
}

// Each call hands out the same region from its start, so a thread has one live record at a time.
// The next call may clear it, or unmap it in order to grow, and addresses from an earlier call
// must not be used after that.
uptr32 control::scratch(std::size_t size, std::size_t zeroed) {
    scratch_region& r = t_scratch[host::process_pid(proc_)];
    if (r.size < size) {
        if (r.addr) host::user_unmap(proc_, r.addr);
        // Rounded up to whole 4096-byte pages: a request for 5000 bytes maps 8192, and later
        // requests up to that size reuse the mapping.
        r.size = (size + 4095) & ~std::size_t(4095);
        r.addr = host::user_map(proc_, r.size);
        if (!r.addr) r.size = 0;
    }
    // Brings the default of SIZE_MAX down to the requested size, so that clearing stays inside the
    // region.
    zeroed = std::min(zeroed, size);
    // The region still holds the thread's previous record, whose fields would otherwise reach the
    // driver as part of this one.
    if (r.addr && zeroed) std::memset(host::user_ptr(proc_, r.addr, zeroed), 0, zeroed);
    return r.addr;
}

void* control::user(uptr32 addr, std::size_t size) { return host::user_ptr(proc_, addr, size); }

result control::ioctl(unsigned cmd, uptr32 arg) {
    // Cleared first and read only after a negative result, so a successful call never reports an
    // error number left by something else.
    errno = 0;
    long v = host::sys_ioctl(fd_, cmd, arg);
    return {v, v < 0 ? errno : 0};
}

result control::version(version_info& out) {
    uptr32 a = scratch(sizeof out);
    result r = ioctl(vsm::IOCTL_GET_VERSION, a);
    // On failure `out` keeps what the caller had in it.
    if (r.ok()) std::memcpy(&out, user(a, sizeof out), sizeof out);
    return r;
}

result control::start(const start_params& p, snap_shot_request& reply) {
    uptr32 a = scratch(sizeof(snap_shot_request));
    auto* ssr = static_cast<snap_shot_request*>(user(a, sizeof(snap_shot_request)));
    ssr->major = p.major;
    ssr->minor = p.minor;
    ssr->mode = p.mode;
    copy_string(ssr->device_name, sizeof ssr->device_name, p.device_name);
    copy_string(ssr->device_path, sizeof ssr->device_path, p.device_path);
    copy_string(ssr->backing_file, sizeof ssr->backing_file, p.backing_file);
    copy_string(ssr->backing_dev, sizeof ssr->backing_dev, p.backing_dev);
    ssr->bfree = p.bfree;
    result r = ioctl(vsm::IOCTL_START_VS2, a);
    // Copied back on failure too, so the caller sees whatever the driver left in the record. `ssr`
    // is still valid here because ioctl does not touch the scratch region.
    std::memcpy(&reply, ssr, sizeof reply);
    return r;
}

result control::stop(int id, snap_shot_request& reply) {
    uptr32 a = scratch(sizeof(snap_shot_request));
    auto* ssr = static_cast<snap_shot_request*>(user(a, sizeof(snap_shot_request)));
    ssr->id = id;
    result r = ioctl(vsm::IOCTL_STOP_VS, a);
    std::memcpy(&reply, ssr, sizeof reply);
    return r;
}

result control::set_cow_file(int id, int fd, const std::string& path) {
    uptr32 a = scratch(sizeof(vsm::set_cow_file));
    auto* scf = static_cast<vsm::set_cow_file*>(user(a, sizeof(vsm::set_cow_file)));
    scf->id = id;
    scf->fd = fd;
    copy_string(scf->backing_file, sizeof scf->backing_file, path);
    return ioctl(vsm::IOCTL_SET_COW_FILE, a);
}

// The record stays in this thread's scratch memory for as long as the ioctl blocks. Other threads
// can keep issuing commands meanwhile because their regions are separate. `buffer` is a user
// address in the same process, supplied by the caller.
result control::run_io_thread(int thread_no, int session_id, int file_fd, uptr32 buffer, int size) {
    uptr32 a = scratch(sizeof(vsm::zq_thread_info));
    auto* ti = static_cast<vsm::zq_thread_info*>(user(a, sizeof(vsm::zq_thread_info)));
    ti->id = thread_no;
    ti->session_id = session_id;
    ti->file_fd = file_fd;
    ti->buffer_size = size;
    ti->user_addr = buffer;
    return ioctl(vsm::IOCTL_RUN_IO_THREAD, a);
}

result control::thread_wait(int id) {
    uptr32 a = scratch(sizeof(snap_shot_request));
    // Only the id is filled in; the other fields are zero from scratch.
    static_cast<snap_shot_request*>(user(a, sizeof(snap_shot_request)))->id = id;
    return ioctl(vsm::IOCTL_THREAD_WAIT_TIMEOUT, a);
}

result control::no_thread_shutdown(int id) {
    uptr32 a = scratch(sizeof(snap_shot_request));
    static_cast<snap_shot_request*>(user(a, sizeof(snap_shot_request)))->id = id;
    return ioctl(vsm::IOCTL_NO_THREAD_SHUTDOWN, a);
}

result control::session_count(int& count) {
    uptr32 a = scratch(sizeof(int));
    result r = ioctl(vsm::IOCTL_GET_VS_LIST_COUNT, a);
    if (r.ok()) std::memcpy(&count, user(a, sizeof count), sizeof count);
    return r;
}

// This command carries no size, so there must be room for 16 entries before the call. The list has
// 16 entries after a failure too, and those the driver did not write are zeros, so callers have to
// check the result.
result control::sessions(std::vector<session_list>& out) {
    const std::size_t bytes = 16 * sizeof(session_list);
    uptr32 a = scratch(bytes);
    result r = ioctl(vsm::IOCTL_GET_VS_LIST, a);
    out.resize(16);
    std::memcpy(out.data(), user(a, bytes), bytes);
    return r;
}

result control::sessions_sized(int size, std::vector<session_list>& out) {
    // A zero or negative size reserves no array, yet the value itself is still passed to the
    // driver unchanged.
    const std::size_t n = size > 0 ? std::size_t(size) : 0;
    uptr32 a = scratch(sizeof(vsm::session_list_request) + n * sizeof(session_list));
    auto* req = static_cast<vsm::session_list_request*>(user(a, sizeof(vsm::session_list_request)));
    req->size = size;
    // The array follows the request in the same region, and the driver is given its user address,
    // not a host pointer.
    req->sl = a + sizeof(vsm::session_list_request);
    result r = ioctl(vsm::IOCTL_GET_VS_LIST2, a);
    out.resize(n);
    if (n) std::memcpy(out.data(), user(req->sl, n * sizeof(session_list)), n * sizeof(session_list));
    return r;
}

result control::session_of_device(int major, int minor, int& id) {
    uptr32 a = scratch(sizeof(snap_shot_request));
    auto* ssr = static_cast<snap_shot_request*>(user(a, sizeof(snap_shot_request)));
    ssr->major = major;
    ssr->minor = minor;
    result r = ioctl(vsm::IOCTL_GET_VS_DEV, a);
    // Assigned whatever the result is, so `id` means something only when the call succeeded.
    id = ssr->id;
    return r;
}

// Shared by the three queries below, which differ only in their command number. The copy is
// bounded by the field's size, so a text that fills it without a terminator is not read past its
// end.
result control::string_query(unsigned cmd, int id, std::string& out) {
    uptr32 a = scratch(sizeof(vsm::get_string));
    auto* gs = static_cast<vsm::get_string*>(user(a, sizeof(vsm::get_string)));
    gs->id = id;
    result r = ioctl(cmd, a);
    out.assign(gs->string, strnlen(gs->string, sizeof gs->string));
    return r;
}

result control::device_path(int id, std::string& out) {
    return string_query(vsm::IOCTL_GET_DEV_PATH, id, out);
}
result control::backing_file(int id, std::string& out) {
    return string_query(vsm::IOCTL_GET_BACKING_FILE, id, out);
}
result control::session_error(int id, std::string& out) {
    return string_query(vsm::IOCTL_GET_SESSION_ERROR, id, out);
}

namespace {

// One change-record fetch of either version: the request and its array in scratch memory. Only
// the request is zeroed: the driver writes the whole array, and only the records it took are read.
template <typename Request, typename Record>
result fetch_records(control& c, unsigned cmd, int size, std::vector<Record>& out, int& tracking,
                     int& inqueue) {
    const std::size_t n = size > 0 ? std::size_t(size) : 0;
    // One region holds the request and, right behind it, the array of n records. With the default
    // batch of 4096, zeroing the array on every fetch would be wasted work.
    uptr32 a = c.scratch(sizeof(Request) + n * sizeof(Record), sizeof(Request));
    auto* req = static_cast<Request*>(c.user(a, sizeof(Request)));
    req->size = size;
    req->cru = a + sizeof(Request);
    result r = c.ioctl(cmd, a);
    // The request was zeroed, so when the driver writes no answer this reads 0, which counts as
    // incomplete tracking.
    tracking = req->tracking;
    inqueue = req->inqueue;
    out.clear();
    // A successful result is the number of records returned. With none, or after a failure, `out`
    // stays empty instead of keeping the previous batch.
    if (r.ok() && r.value > 0) {
        const std::size_t got = std::size_t(r.value);
        const auto* recs = static_cast<const Record*>(c.user(req->cru, got * sizeof(Record)));
        out.assign(recs, recs + got);  // copied once, not zeroed first
    }
    return r;
}

}  // namespace

result control::changed_records_v1(int size, std::vector<change_record_usr>& out, int& tracking,
                                   int& inqueue) {
    return fetch_records<vsm::change_recrod_request>(*this, vsm::IOCTL_GET_CHANGED_RECORDS, size, out,
                                                     tracking, inqueue);
}

result control::changed_records(int size, change_batch& out) {
    int tracking = 0;
    result r = fetch_records<vsm::change_recrod_request_v2>(*this, vsm::IOCTL_GET_CHANGED_RECORDS_V2,
                                                            size, out.records, tracking, out.inqueue);
    // Only the value 1 counts as complete tracking; anything else makes change_log::drain count a
    // loss.
    out.tracking = tracking == 1;
    return r;
}

// These commands take no record, so they pass address 0 and leave the scratch region alone.
result control::unblock_records() { return ioctl(vsm::IOCTL_UNBLOCK_CHANGE_RECORDS, 0); }
result control::list_locks() { return ioctl(vsm::IOCTL_LIST_LOCKS, 0); }
result control::error_cts() { return ioctl(vsm::IOCTL_ERROR_CTS, 0); }
result control::unload() { return ioctl(vsm::IOCTL_UNLOAD, 0); }

}  // namespace agent
