// Copying device nodes into image files with many requests in flight.

#include "agent/reader.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/sched.h"
#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {
namespace {

using host::uaddr_t;

constexpr u64 kSector = 512;
// BLKGETSIZE64 as a 32-bit user space encodes it: the device size as a u64.
constexpr unsigned kBlkGetSize64 = 0x80041272;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct piece {
    u64 offset;
    u64 len;
};

// The work shared by the reader threads of one copy.
struct copy_work {
    int in = -1, out = -1;
    std::vector<piece> pieces;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;  // guards the fields below and serialises the progress callback
    u64 done = 0, total = 0, requests = 0;
    int err = 0;
    std::string error;
    const progress_fn* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

void fail(copy_work& w, const char* what, u64 offset, int err) {
    std::lock_guard<std::mutex> g(w.mu);
    if (w.failed.exchange(true)) return;
    w.err = err ? err : EIO;
    w.error = std::string(what) + " at byte " + std::to_string(offset) + ": " + std::strerror(w.err);
}

void reader_thread(host::process* proc, copy_work& w, std::size_t request) {
    uaddr_t buf = host::user_map(proc, request);
    if (!buf) {
        fail(w, "no user memory for a read buffer", 0, ENOMEM);
        return;
    }
    for (;;) {
        std::size_t i = w.next.fetch_add(1);
        if (i >= w.pieces.size() || w.failed) break;
        const piece& p = w.pieces[i];
        if (w.cancel && *w.cancel) {
            fail(w, "the copy was interrupted", p.offset, ECANCELED);
            break;
        }
        errno = 0;
        ssize_t got = host::sys_pread(w.in, buf, p.len, loff_t(p.offset));
        if (got != ssize_t(p.len)) {
            fail(w, got < 0 ? "reading the device failed" : "short read of the device", p.offset,
                 got < 0 ? errno : EIO);
            break;
        }
        if (host::sys_pwrite(w.out, buf, p.len, loff_t(p.offset)) != ssize_t(p.len)) {
            fail(w, "writing the image failed", p.offset, errno);
            break;
        }
        std::lock_guard<std::mutex> g(w.mu);
        w.done += p.len;
        ++w.requests;
        if (*w.progress) (*w.progress)(w.done, w.total);
    }
    host::user_unmap(proc, buf);
}

std::vector<piece> cut(const std::vector<extent>& extents, std::size_t request) {
    std::vector<piece> out;
    for (const extent& e : extents) {
        u64 off = e.start * kSector, end = (e.start + e.count) * kSector;
        for (; off < end; off += request) out.push_back({off, std::min<u64>(request, end - off)});
    }
    return out;
}

}  // namespace

long long device_bytes(host::process* proc, const std::string& node) {
    int fd = host::sys_open(node.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    uaddr_t a = host::user_map(proc, sizeof(u64));
    long long size = -1;
    if (a && host::sys_ioctl(fd, kBlkGetSize64, a) == 0)
        std::memcpy(&size, host::user_ptr(proc, a, sizeof(u64)), sizeof(u64));
    int saved = errno;
    if (a) host::user_unmap(proc, a);
    host::sys_close(fd);
    errno = saved;
    return size;
}

bool copy_extents(host::process* proc, const std::string& node, const std::vector<extent>& extents,
                  const std::string& image, bool truncate, const copy_options& opt,
                  copy_stats& st) {
    const auto t0 = clock_type::now();
    const std::size_t request = std::max<std::size_t>(opt.request / kSector * kSector, kSector);
    copy_work w;
    w.pieces = cut(extents, request);
    for (const piece& p : w.pieces) w.total += p.len;
    w.progress = &opt.progress;
    w.cancel = opt.cancel;
    w.in = host::sys_open(node.c_str(), O_RDONLY);
    if (w.in < 0) {
        st.err = errno;
        st.error = "cannot open " + node + ": " + std::strerror(errno);
        return false;
    }
    w.out = host::sys_open(image.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0644);
    if (w.out < 0) {
        st.err = errno;
        st.error = "cannot open " + image + ": " + std::strerror(errno);
        host::sys_close(w.in);
        return false;
    }
    const int n = std::max(1, std::min<int>(opt.readers, int(w.pieces.size())));
    std::vector<std::thread> readers;
    for (int i = 0; i < n && !w.pieces.empty(); ++i)
        readers.push_back(host::process_spawn(proc, [proc, &w, request] {
            reader_thread(proc, w, request);
        }));
    for (std::thread& t : readers) t.join();
    if (!w.failed && host::sys_fsync(w.out) != 0) fail(w, "syncing the image failed", 0, errno);
    host::sys_close(w.out);
    host::sys_close(w.in);
    st.bytes += w.done;
    st.requests += w.requests;
    st.seconds += seconds_since(t0);
    if (w.failed) {
        st.err = w.err;
        st.error = w.error;
    }
    return !w.failed;
}

bool read_device(host::process* proc, const std::string& node, const std::string& image,
                 const copy_options& opt, copy_stats& st) {
    long long size = device_bytes(proc, node);
    if (size < 0) {
        st.err = errno;
        st.error = "cannot size " + node + ": " + std::strerror(errno);
        return false;
    }
    std::vector<extent> all;
    if (size > 0) all.push_back({0, u64(size) / kSector});
    return copy_extents(proc, node, all, image, true, opt, st);
}

bool copy_file(host::process* proc, const std::string& from, const std::string& to, u64 bytes,
               std::size_t request, copy_stats& st) {
    const auto t0 = clock_type::now();
    int in = host::sys_open(from.c_str(), O_RDONLY);
    int out = in < 0 ? -1 : host::sys_open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uaddr_t buf = out < 0 ? 0 : host::user_map(proc, request);
    bool ok = buf != 0;
    if (!ok) {
        st.err = errno ? errno : ENOMEM;
        st.error = "cannot copy " + from + " to " + to + ": " + std::strerror(st.err);
    }
    u64 off = 0;
    while (ok && off < bytes) {
        std::size_t len = std::size_t(std::min<u64>(request, bytes - off));
        errno = 0;
        ssize_t got = host::sys_pread(in, buf, len, loff_t(off));
        if (got != ssize_t(len) || host::sys_pwrite(out, buf, len, loff_t(off)) != ssize_t(len)) {
            st.err = errno ? errno : EIO;
            st.error = "copying " + from + " failed at byte " + std::to_string(off);
            ok = false;
            break;
        }
        off += len;
    }
    if (buf) host::user_unmap(proc, buf);
    if (out >= 0) host::sys_close(out);
    if (in >= 0) host::sys_close(in);
    st.seconds += seconds_since(t0);
    return ok;
}

}  // namespace agent
