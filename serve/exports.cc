// Client connections on the machine's block devices.

#include "serve/exports.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/syscalls.h"
#include "host/uaccess.h"

namespace serve {
namespace {

// Lets a client connection read, write, zero and flush any byte range of a block device, though
// the device itself is read and written here in whole sectors. An export_handle owns a host
// process and the device opened in it; its calls make the calling thread a task of that process,
// move data through a mapped buffer from a free list and answer 0 or a negative errno. Writes also
// pass the target's write_gate, if it has one, which can hold off new writes and wait out those
// under way.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kPiece = 1 << 20;  // bytes of one transfer through a user buffer

// A failure with errno at 0 must still answer an error, since 0 means success to the callers.
int neg_errno() { return errno ? -errno : -EIO; }

}  // namespace

void write_gate::enter() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return !closed_; });
    // Counted under the same lock as the test of closed_, so close() cannot miss a writer on its
    // way in. Each enter() needs its leave(), or close() waits forever.
    ++inside_;
}

void write_gate::leave() {
    std::lock_guard g(mu_);
    if (--inside_ == 0) cv_.notify_all();
}

void write_gate::close() {
    std::unique_lock g(mu_);
    // Set before the wait, so that the count can only fall. The gate stays shut on return, until
    // open().
    closed_ = true;
    cv_.wait(g, [&] { return inside_ == 0; });
}

void write_gate::open() {
    std::lock_guard g(mu_);
    closed_ = false;
    cv_.notify_all();
}

std::unique_ptr<export_handle> export_handle::open(const export_target& t, const std::string& comm,
                                                   std::string* error, int* err) {
    std::unique_ptr<export_handle> h(new export_handle);
    h->t_ = t;
    h->proc_ = host::process_create(comm.c_str());
    h->enter();
    h->fd_ = host::sys_open(t.node.c_str(), t.writable ? O_RDWR : O_RDONLY);
    if (h->fd_ < 0) {
        *err = errno;
        *error = "cannot open " + t.node + ": " + std::strerror(errno);
        return nullptr;
    }
    return h;
}

export_handle::~export_handle() {
    enter();
    if (fd_ >= 0) host::sys_close(fd_);
    // The process goes with its memory; no thread stays its task.
    host::process_enter(nullptr);
    host::process_destroy(proc_);
}

void export_handle::enter() {
    if (host::current->proc != proc_) host::process_enter(proc_);
}

export_handle::buffer export_handle::take_buffer() {
    {
        std::lock_guard g(mu_);
        if (!free_.empty()) {
            buffer b = free_.back();
            free_.pop_back();
            return b;
        }
    }
    buffer b;
    // No free buffer was left, so a new one is mapped; it is kept for reuse and goes with the
    // process.
    b.addr = host::user_map(proc_, kPiece);
    if (b.addr) b.mem = static_cast<unsigned char*>(host::user_ptr(proc_, b.addr, kPiece));
    return b;
}

void export_handle::give_buffer(buffer b) {
    if (!b.mem) return;
    std::lock_guard g(mu_);
    free_.push_back(b);
}

int export_handle::pread(void* buf, std::uint32_t count, std::uint64_t offset) {
    enter();
    buffer b = take_buffer();
    if (!b.mem) return -ENOMEM;
    auto* out = static_cast<unsigned char*>(buf);
    int r = 0;
    std::uint64_t pos = offset, end = offset + count;
    while (pos < end && !r) {
        // The sectors that hold [pos, pos + piece), read whole.
        const std::uint64_t first = pos / kSector * kSector;
        // For 100 bytes at 1000, first is 512, last 1100 and span 1024, and the copy starts 488
        // bytes into the buffer. kPiece is whole sectors, so the rounded span still fits.
        const std::uint64_t last = std::min(end, first + kPiece);
        const std::uint64_t span = (last - first + kSector - 1) / kSector * kSector;
        ssize_t n = host::sys_pread(fd_, b.addr, span, loff_t(first));
        if (n != ssize_t(span)) {
            r = n < 0 ? neg_errno() : -EIO;
            break;
        }
        std::memcpy(out + (pos - offset), b.mem + (pos - first), last - pos);
        pos = last;
    }
    give_buffer(b);
    return r;
}

int export_handle::pwrite(const void* buf, std::uint32_t count, std::uint64_t offset, bool fua) {
    return write_range(static_cast<const unsigned char*>(buf), count, offset, fua);
}

int export_handle::zero(std::uint32_t count, std::uint64_t offset, bool fua) {
    return write_range(nullptr, count, offset, fua);
}

int export_handle::write_range(const unsigned char* src, std::uint64_t count,
                               std::uint64_t offset, bool fua) {
    if (!t_.writable) return -EROFS;
    enter();
    buffer b = take_buffer();
    if (!b.mem) return -ENOMEM;
    // Entered only after the last early return, and the loop reports errors through r, so leave()
    // below is reached on failure too.
    if (t_.gate) t_.gate->enter();
    int r = 0;
    std::uint64_t done = 0;
    while (done < count && !r) {
        // Pieces end on sector boundaries, so that only the first and the last can be partial.
        const std::uint64_t pos = offset + done;
        std::uint64_t len = std::min(count - done, kPiece - pos % kSector);
        // An aligned piece gives up its ragged tail: 3000 bytes at 512 go as 2560 straight and
        // then 440 as a partial piece.
        if (pos % kSector == 0 && len > kSector) len = len / kSector * kSector;
        r = write_piece(b, src ? src + done : nullptr, len, pos);
        done += len;
    }
    if (t_.gate) t_.gate->leave();
    give_buffer(b);
    // Flushed once, after all the pieces and outside the gate, so that a waiting close() is not
    // held up by it.
    if (!r && fua) r = flush();
    return r;
}

// One piece within kPiece bytes of whole sectors: written straight when it covers them all,
// else read, patched and written back with the other partial writes held off.
int export_handle::write_piece(buffer& b, const unsigned char* src, std::uint64_t count,
                               std::uint64_t offset) {
    const std::uint64_t first = offset / kSector * kSector;
    const std::uint64_t span = (offset + count - first + kSector - 1) / kSector * kSector;
    const bool partial = first != offset || span != count;
    std::unique_lock<std::mutex> g;
    if (partial) {
        // Held until the write-back is done: two writers patching different bytes of one sector
        // would otherwise each put back the other's old bytes.
        if (t_.partial) g = std::unique_lock(*t_.partial);
        ssize_t n = host::sys_pread(fd_, b.addr, span, loff_t(first));
        if (n != ssize_t(span)) return n < 0 ? neg_errno() : -EIO;
    }
    if (src)
        std::memcpy(b.mem + (offset - first), src, count);
    else
        std::memset(b.mem + (offset - first), 0, count);
    ssize_t n = host::sys_pwrite(fd_, b.addr, span, loff_t(first));
    if (n != ssize_t(span)) return n < 0 ? neg_errno() : -EIO;
    return 0;
}

int export_handle::flush() {
    enter();
    if (host::sys_fsync(fd_) != 0) return neg_errno();
    if (t_.sync) return t_.sync();
    return 0;
}

}  // namespace serve
