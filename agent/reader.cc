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

// Copies a block device, or chosen sector extents of it, into an image file. The extents are cut
// into pieces, and reader threads take them by bumping one shared index, so pieces finish in no
// fixed order and each is written at its own device offset. The first failure is recorded once and
// makes the other readers stop before their next piece. The calling thread joins the readers
// before it sizes, syncs and closes the image, and only then reads the shared totals.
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
    bool sparse = false;  // all-zero blocks are not written
    std::vector<piece> pieces;
    // Index of the next unclaimed piece; the pieces themselves do not change once the readers run.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;  // guards the fields below and serialises the progress callback
    u64 done = 0, total = 0, requests = 0, written = 0;
    int err = 0;
    std::string error;
    const progress_fn* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

void fail(copy_work& w, const char* what, u64 offset, int err) {
    std::lock_guard<std::mutex> g(w.mu);
    if (w.failed.exchange(true)) return;
    w.err = err ? err : EIO;
    w.error = std::string(what) + " at byte " + std::to_string(offset);
    // A cancelled copy failed at nothing: the errno text would only repeat "interrupted".
    if (w.err != ECANCELED) w.error += std::string(": ") + std::strerror(w.err);
}

// Writes the piece read into buf: all of it, or for a sparse image each run of blocks that are
// not all zeros. Answers the bytes written, or -1 with errno set.
long long write_piece(host::process* proc, copy_work& w, uaddr_t buf, const piece& p) {
    if (!w.sparse) {
        ssize_t n = host::sys_pwrite(w.out, buf, p.len, loff_t(p.offset));
        if (n != ssize_t(p.len)) return -1;
        return n;
    }
    const auto* mem = static_cast<const unsigned char*>(host::user_ptr(proc, buf, p.len));
    long long written = 0;
    u64 run = 0, run_len = 0;  // the pending run of data, relative to the piece
    // Writes the pending run, if there is one, and empties it; adjacent data blocks thus go out in
    // a single pwrite.
    auto flush = [&] {
        if (!run_len) return true;
        if (host::sys_pwrite(w.out, uaddr_t(buf + run), run_len, loff_t(p.offset + run)) !=
            ssize_t(run_len))
            return false;
        written += run_len;
        run_len = 0;
        return true;
    };
    for (u64 at = 0; at < p.len;) {
        // Blocks are aligned in the image, not in the piece, so a piece may begin or end inside
        // one. A piece at 2048 of 8192 bytes is examined as 2048, 4096 and 2048 bytes.
        const u64 block_end = (p.offset + at) / kSparseBlock * kSparseBlock + kSparseBlock;
        const u64 len = std::min<u64>(block_end - p.offset, p.len) - at;
        if (all_zero(mem + at, len)) {
            if (!flush()) return -1;
        } else {
            if (!run_len) run = at;
            run_len += len;
        }
        at += len;
    }
    return flush() ? written : -1;
}

void reader_thread(host::process* proc, copy_work& w, std::size_t request) {
    uaddr_t buf = host::user_map(proc, request);
    if (!buf) {
        fail(w, "no user memory for a read buffer", 0, ENOMEM);
        return;
    }
    for (;;) {
        // The atomic add gives each index to one reader. A reader that stops here on failure
        // leaves its piece uncopied, which is fine since the whole copy fails.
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
        // Cleared so that a short write, which sets no errno, is not reported with a stale one.
        errno = 0;
        long long written = write_piece(proc, w, buf, p);
        if (written < 0) {
            fail(w, "writing the image failed", p.offset, errno);
            break;
        }
        // Held through the callback too, so the reported counts only grow; a slow callback holds
        // up the other readers as they finish their pieces.
        std::lock_guard<std::mutex> g(w.mu);
        w.done += p.len;
        w.written += u64(written);
        ++w.requests;
        if (*w.progress) (*w.progress)(w.done, w.total);
    }
    host::user_unmap(proc, buf);
}

// With a request of 1024, the extent of 5 sectors at sector 8 covers bytes 4096 to 6656 and gives
// pieces of 1024, 1024 and 512 bytes.
std::vector<piece> cut(const std::vector<extent>& extents, std::size_t request) {
    std::vector<piece> out;
    for (const extent& e : extents) {
        u64 off = e.start * kSector, end = (e.start + e.count) * kSector;
        for (; off < end; off += request) out.push_back({off, std::min<u64>(request, end - off)});
    }
    return out;
}

}  // namespace

// Once the first byte is zero, comparing the range with itself shifted by one byte proves each
// byte equal to the one before it, hence zero. An empty range counts as zero.
bool all_zero(const unsigned char* p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

long long device_bytes(host::process* proc, const std::string& node) {
    int fd = host::sys_open(node.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    uaddr_t a = host::user_map(proc, sizeof(u64));
    long long size = -1;
    if (a && host::sys_ioctl(fd, kBlkGetSize64, a) == 0)
        std::memcpy(&size, host::user_ptr(proc, a, sizeof(u64)), sizeof(u64));
    // The unmap and the close may change errno, and callers build their message from it.
    int saved = errno;
    if (a) host::user_unmap(proc, a);
    host::sys_close(fd);
    errno = saved;
    return size;
}

bool copy_extents(host::process* proc, const std::string& node, const std::vector<extent>& extents,
                  const std::string& image, bool fresh, const copy_options& opt,
                  copy_stats& st) {
    const auto t0 = clock_type::now();
    // Sized before the image is opened, so a device that cannot be sized leaves an existing image
    // untruncated.
    long long size = fresh ? device_bytes(proc, node) : 0;
    if (size < 0) {
        st.err = errno;
        st.error = "cannot size " + node + ": " + std::strerror(errno);
        return false;
    }
    // Rounded down to whole sectors but at least one: 1000 becomes 512, and so does 100.
    const std::size_t request = std::max<std::size_t>(opt.request / kSector * kSector, kSector);
    copy_work w;
    w.pieces = cut(extents, request);
    for (const piece& p : w.pieces) w.total += p.len;
    w.progress = &opt.progress;
    w.cancel = opt.cancel;
    w.sparse = fresh;
    w.in = host::sys_open(node.c_str(), O_RDONLY);
    if (w.in < 0) {
        st.err = errno;
        st.error = "cannot open " + node + ": " + std::strerror(errno);
        return false;
    }
    w.out = host::sys_open(image.c_str(), O_WRONLY | O_CREAT | (fresh ? O_TRUNC : 0), 0644);
    if (w.out < 0) {
        st.err = errno;
        st.error = "cannot open " + image + ": " + std::strerror(errno);
        host::sys_close(w.in);
        return false;
    }
    // No more readers than pieces. With no pieces the loop below starts none, yet a fresh image is
    // still created and sized.
    const int n = std::max(1, std::min<int>(opt.readers, int(w.pieces.size())));
    std::vector<std::thread> readers;
    for (int i = 0; i < n && !w.pieces.empty(); ++i)
        readers.push_back(host::process_spawn(proc, [proc, &w, request] {
            reader_thread(proc, w, request);
        }));
    for (std::thread& t : readers) t.join();
    // Zero blocks at the end were never written, so without this the image would end at its last
    // data block.
    if (!w.failed && fresh && host::sys_ftruncate(w.out, loff_t(size)) != 0)
        fail(w, "sizing the image failed", u64(size), errno);
    if (!w.failed && host::sys_fsync(w.out) != 0) fail(w, "syncing the image failed", 0, errno);
    host::sys_close(w.out);
    host::sys_close(w.in);
    // Added rather than assigned, so one copy_stats can sum several copies.
    st.bytes += w.done;
    st.written += w.written;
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

}  // namespace agent
