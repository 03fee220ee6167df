// Reflinks, sparse copies and sparse patches of image files, with the C library's file calls.

#include "agent/imagefile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "agent/reader.h"

namespace agent {
namespace {

// Copies whole image files or chosen extents of them while keeping the result sparse. clone_image
// first tries to share the source's extents; failing that, it asks data_regions where the data
// lies and moves it in pieces of kChunk bytes, which patch_image does with the extents it is
// given. Each piece goes through read_exact and then write_sparse, which decides block by block
// what reaches the disk. Cancellation and progress are handled once per piece. Failures travel as
// errno up to the nearest caller of why, which turns them into text.
constexpr std::size_t kChunk = 1 << 20;  // bytes moved per read

// A descriptor closed with its holder.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, the second time perhaps one that has since
    // been reused for another file.
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

std::string why(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Loops because pread may return fewer bytes than asked. The end of the file counts as a failure
// here, and as it leaves errno alone, EIO is set so that the caller's message has a cause to name.
bool read_exact(int fd, unsigned char* buf, std::size_t len, u64 off) {
    while (len) {
        ssize_t n = ::pread(fd, buf, len, off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // shorter than its extents say
            return false;
        }
        buf += n;
        off += u64(n);
        len -= std::size_t(n);
    }
    return true;
}

bool write_exact(int fd, const unsigned char* buf, std::size_t len, u64 off) {
    while (len) {
        ssize_t n = ::pwrite(fd, buf, len, off_t(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        off += u64(n);
        len -= std::size_t(n);
    }
    return true;
}

// The data regions of [0, bytes): from SEEK_DATA/SEEK_HOLE, or the whole range where the
// filesystem cannot tell.
std::vector<byte_extent> data_regions(int fd, u64 bytes) {
    // The end of the file counts as a hole, so data running up to the last byte still gets a
    // region. An error other than ENXIO discards the regions found so far for the whole range;
    // that costs more reading, but write_sparse still leaves out the zero blocks.
    std::vector<byte_extent> out;
    u64 at = 0;
    while (at < bytes) {
        off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            return {{0, bytes}};
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return {{0, bytes}};
        u64 end = std::min<u64>(u64(hole), bytes);
        // Data that begins at or past the limit is not part of the range.
        if (u64(data) >= end) break;
        out.push_back({u64(data), end - u64(data)});
        at = end;
    }
    return out;
}

// Writes len bytes of buf at file offset off: each run of blocks that are not all zeros is
// written; all-zero blocks are punched when `punch` is set (a patch over older data) and left
// alone otherwise (a fresh file reads zeros there already).
bool write_sparse(int fd, const unsigned char* buf, std::size_t len, u64 off, bool punch,
                  u64* written, std::string* error) {
    // Offsets in buf, not in the file. At most one of the two runs is pending at a time, since a
    // block of one kind first flushes the run of the other; neighbouring blocks of a kind thus
    // share one system call.
    std::size_t run = 0, run_len = 0, zero = 0, zero_len = 0;
    auto flush_data = [&] {
        if (!run_len) return true;
        if (!write_exact(fd, buf + run, run_len, off + run)) {
            *error = why("writing at byte " + std::to_string(off + run), errno);
            return false;
        }
        *written += run_len;
        run_len = 0;
        return true;
    };
    auto flush_zero = [&] {
        if (!zero_len) return true;
        std::size_t at = zero, n = zero_len;
        zero_len = 0;
        // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE, so punching never lengthens
        // the file. Punched bytes are not added to *written, while zeros written as the fallback
        // are.
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off + at), off_t(n)) ==
            0)
            return true;
        // No hole punching here: the zeros are written.
        if (!write_exact(fd, buf + at, n, off + at)) {
            *error = why("writing at byte " + std::to_string(off + at), errno);
            return false;
        }
        *written += n;
        return true;
    };
    for (std::size_t at = 0; at < len;) {
        // Blocks are aligned to the file, not to buf, so that a hole can cover whole filesystem
        // blocks. With 4096-byte blocks, off 1000 and len 10000, the pieces are 3096, 4096 and
        // 2808 bytes: the first ends at file byte 4096, the last where buf does.
        const u64 block_end = (off + at) / kSparseBlock * kSparseBlock + kSparseBlock;
        const std::size_t n = std::size_t(std::min<u64>(block_end - off, len) - at);
        if (all_zero(buf + at, n)) {
            if (!flush_data()) return false;
            if (punch) {
                if (!zero_len) zero = at;
                zero_len += n;
            }
        } else {
            if (!flush_zero()) return false;
            if (!run_len) run = at;
            run_len += n;
        }
        at += n;
    }
    return flush_data() && flush_zero();
}

}  // namespace

bool clone_image(const std::string& from, const std::string& to, u64 bytes, clone_stats& st,
                 const read_watch& watch) {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = [&](bool ok) {
        st.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return ok;
    };
    fd_guard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        st.error = why("cannot open " + from, errno);
        return done(false);
    }
    struct stat sst;
    if (::fstat(in.fd, &sst) < 0 || u64(sst.st_size) != bytes) {
        st.error = from + " does not hold " + std::to_string(bytes) + " bytes";
        return done(false);
    }
    // Truncates the target only after the source has been opened and its size checked, so a wrong
    // source leaves an existing target as it was.
    fd_guard out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        st.error = why("cannot create " + to, errno);
        return done(false);
    }
    // A successful reflink returns here with data_bytes and written unchanged and without a call
    // to progress.
    if (::ioctl(out.fd, FICLONE, in.fd) == 0) {
        st.reflinked = true;
        return done(true);
    }
    if (::ftruncate(out.fd, 0) < 0) {  // whatever a failed clone left
        st.error = why("cannot truncate " + to, errno);
        return done(false);
    }
    const std::vector<byte_extent> regions = data_regions(in.fd, bytes);
    u64 total = 0, copied = 0;
    for (const byte_extent& r : regions) total += r.length;
    st.data_bytes += total;
    if (watch.progress) watch.progress(0, total);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (const byte_extent& r : regions) {
        // A region of 2.5 MiB takes three passes of 1, 1 and 0.5 MiB; the last is cut short by the
        // min below.
        for (u64 off = r.offset; off < r.offset + r.length; off += kChunk) {
            if (watch.cancelled()) {
                st.interrupted = true;
                st.error = "interrupted";
                return done(false);
            }
            const std::size_t n = std::size_t(std::min<u64>(kChunk, r.offset + r.length - off));
            if (!read_exact(in.fd, buf.get(), n, off)) {
                st.error = why("reading " + from + " at byte " + std::to_string(off), errno);
                return done(false);
            }
            // Passing false for punch relies on the target having just been emptied: skipped zero
            // blocks read as zeros only because nothing older lies beneath them.
            if (!write_sparse(out.fd, buf.get(), n, off, false, &st.written, &st.error)) {
                st.error = to + ": " + st.error;
                return done(false);
            }
            copied += n;
            if (watch.progress) watch.progress(copied, total);
        }
    }
    // Zero blocks and holes at the end were never written, so the file may still be too short;
    // this gives it its full length before the sync.
    if (::ftruncate(out.fd, off_t(bytes)) < 0 || ::fsync(out.fd) < 0) {
        st.error = why("cannot finish " + to, errno);
        return done(false);
    }
    return done(true);
}

bool patch_image(const std::string& from, const std::string& to,
                 const std::vector<byte_extent>& extents, u64* written, std::string* error,
                 const read_watch& watch) {
    fd_guard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        *error = why("cannot open " + from, errno);
        return false;
    }
    // Neither created nor truncated, because the bytes outside the extents must survive. The
    // target should already reach past the last extent, as punching zeros beyond its end would not
    // extend it. A failure midway leaves the earlier pieces patched in.
    fd_guard out(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.fd < 0) {
        *error = why("cannot open " + to, errno);
        return false;
    }
    u64 total = 0, done = 0;
    for (const byte_extent& e : extents) total += e.length;
    if (watch.progress) watch.progress(0, total);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (const byte_extent& e : extents) {
        for (u64 off = e.offset; off < e.offset + e.length; off += kChunk) {
            if (watch.cancelled()) {
                *error = "interrupted";
                return false;
            }
            const std::size_t n = std::size_t(std::min<u64>(kChunk, e.offset + e.length - off));
            if (!read_exact(in.fd, buf.get(), n, off)) {
                *error = why("reading " + from + " at byte " + std::to_string(off), errno);
                return false;
            }
            // Punching is on because the target holds older data, which would show through if zero
            // blocks were skipped.
            if (!write_sparse(out.fd, buf.get(), n, off, true, written, error)) {
                *error = to + ": " + *error;
                return false;
            }
            done += n;
            if (watch.progress) watch.progress(done, total);
        }
    }
    if (::fsync(out.fd) < 0) {
        *error = why("cannot sync " + to, errno);
        return false;
    }
    return true;
}

long long allocated_bytes(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return -1;
    // st_blocks counts units of 512 bytes whatever the filesystem's block size, so a sparse file
    // can give far less than its length.
    return static_cast<long long>(st.st_blocks) * 512;
}

bool held_by_another_run(const std::string& path) {
    // Without waiting: a FIFO's open would wait for a writer.
    fd_guard f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return false;
    return ::flock(f.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace agent
