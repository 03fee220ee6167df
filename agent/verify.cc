// Capturing a device at the snapshot instant and comparing backup images with it.

#include "agent/verify.h"

#include <xxhash.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/reader.h"
#include "host/blkdev.h"
#include "host/fs.h"
#include "host/syscalls.h"
#include "host/uaccess.h"

namespace agent {
namespace {

using host::uaddr_t;

// Records a device's content while its filesystem is frozen and later checks an image against that
// record. Both sides go through read_all(), which reads in fixed pieces through one user buffer
// and passes them in order to a callback. The record holds a digest per chunk and optionally the
// bytes, which compare_image() prefers when present. A piece must be a whole number of chunks,
// here 64, because digests are cut from the start of each piece and would otherwise not line up
// with the device.
constexpr std::size_t kRead = 4 << 20;  // one request: a whole number of digest chunks

// Reads [0, bytes) of an open file in kRead pieces and hands each piece to fn(offset, data, len).
// A set cancel flag stops it with "interrupted" in *error.
template <typename Fn>
bool read_all(host::process* proc, int fd, u64 bytes, Fn&& fn, std::string* error,
              const read_watch& watch) {
    uaddr_t buf = host::user_map(proc, kRead);
    if (!buf) {
        if (error) *error = "no user memory for a read buffer";
        return false;
    }
    bool ok = true;
    if (watch.progress) watch.progress(0, bytes);
    for (u64 off = 0; off < bytes && ok; off += kRead) {
        if (watch.cancel && *watch.cancel) {
            if (error) *error = "interrupted";
            ok = false;
            break;
        }
        std::size_t len = std::size_t(std::min<u64>(kRead, bytes - off));
        // Cleared so that a short read, as at the end of a short image, is reported as EIO and not
        // with a stale errno.
        errno = 0;
        ssize_t got = host::sys_pread(fd, buf, len, loff_t(off));
        if (got != ssize_t(len)) {
            if (error)
                *error = "read failed at byte " + std::to_string(off) + ": " +
                         std::strerror(errno ? errno : EIO);
            ok = false;
            break;
        }
        // A callback that answers false ends the read without setting *error, so the caller must
        // remember why it stopped.
        ok = fn(off, static_cast<const unsigned char*>(host::user_ptr(proc, buf, len)), len);
        if (watch.progress) watch.progress(off + len, bytes);
    }
    host::user_unmap(proc, buf);
    return ok;
}

// A piece of 150000 bytes gives digests of 65536, 65536 and 18928 bytes; only the last piece of a
// device can end in such a short chunk.
void add_digests(std::vector<digest>& out, const unsigned char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; i += kDigestChunk)
        out.push_back(digest_of(data + i, std::min<std::size_t>(kDigestChunk, len - i)));
}

}  // namespace

digest digest_of(const void* data, std::size_t len) {
    const XXH128_hash_t h = XXH3_128bits(data, len);
    return {h.low64, h.high64};
}

bool capture_device(host::process* proc, const std::string& node, bool keep_copy,
                    device_state& st, std::string* error, const read_watch& watch) {
    // Drops whatever an earlier capture left, frozen_ms included. After a failure st may hold only
    // part of the device and must not be used for comparing.
    st = device_state{};
    long long size = device_bytes(proc, node);
    if (size < 0) {
        if (error) *error = "cannot size " + node + ": " + std::strerror(errno);
        return false;
    }
    int fd = host::sys_open(node.c_str(), O_RDONLY);
    if (fd < 0) {
        if (error) *error = "cannot open " + node + ": " + std::strerror(errno);
        return false;
    }
    st.bytes = u64(size);
    st.has_copy = keep_copy;
    if (keep_copy) st.copy.resize(st.bytes);
    bool ok = read_all(proc, fd, st.bytes, [&](u64 off, const unsigned char* d, std::size_t len) {
        add_digests(st.chunks, d, len);
        if (keep_copy) std::memcpy(st.copy.data() + off, d, len);
        return true;
    }, error, watch);
    host::sys_close(fd);
    return ok;
}

start_wrapper capture_around_start(host::process* proc, host::dev_t dev, std::string node,
                                   bool keep_copy, device_state* out, std::string* error,
                                   read_watch watch) {
    // The closure copies node and watch but only the pointers proc, out, error and watch.cancel,
    // so what those point to must outlive the wrapper.
    return [=](const std::function<bool()>& issue) {
        host::block_device* bdev = host::bdget(dev);
        if (!bdev) {
            if (error) *error = "no block device for " + node;
            return false;
        }
        const auto t0 = std::chrono::steady_clock::now();
        host::super_block* sb = host::freeze_bdev(bdev);
        if (host::IS_ERR(sb)) {
            if (error) *error = "the filesystem on " + node + " did not freeze";
            host::bdput(bdev);
            return false;
        }
        // The start is issued only after a full capture, and still under the freeze, so filesystem
        // writes cannot slip in between the two. When issue() itself fails, *error is not set
        // here.
        bool ok = capture_device(proc, node, keep_copy, *out, error, watch) && issue();
        // Reached whether or not the capture and the start succeeded; otherwise the filesystem
        // would stay frozen.
        host::thaw_bdev(bdev, sb);
        // Set last because capture_device() resets *out. The time includes the freeze and the thaw
        // themselves.
        out->frozen_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        host::bdput(bdev);
        return ok;
    };
}

// Expects a state from a successful capture: the digest branch indexes st.chunks for every chunk
// of st.bytes.
compare_result compare_image(host::process* proc, const std::string& image,
                             const device_state& st, const read_watch& watch) {
    compare_result r;
    int fd = host::sys_open(image.c_str(), O_RDONLY);
    if (fd < 0) {
        r.text = "cannot open " + image + ": " + std::strerror(errno);
        return r;
    }
    // The image must be exactly as long as the device: nothing may follow.
    uaddr_t probe = host::user_map(proc, 1);
    // A read at the device's size answers 0 when the image ends there. A shorter image shows up
    // later, as a short read in read_all().
    bool longer = probe && host::sys_pread(fd, probe, 1, loff_t(st.bytes)) != 0;
    if (probe) host::user_unmap(proc, probe);
    // Counts chunks across pieces, so it lives outside the callback: the second chunk of the
    // second piece is number 65.
    std::size_t chunk = 0;
    bool differs = false;
    std::string error;
    bool read = read_all(proc, fd, st.bytes, [&](u64 off, const unsigned char* d, std::size_t len) {
        if (st.has_copy) {
            const unsigned char* want = st.copy.data() + off;
            if (std::memcmp(d, want, len) == 0) return true;
            // Needs no bound, since memcmp has already found a difference within len.
            std::size_t i = 0;
            while (d[i] == want[i]) ++i;
            r.first_difference = off + i;
            differs = true;
            return false;
        }
        for (std::size_t i = 0; i < len; i += kDigestChunk, ++chunk) {
            if (digest_of(d + i, std::min<std::size_t>(kDigestChunk, len - i)) == st.chunks[chunk])
                continue;
            // A digest tells only that the chunk differs, so the offset is the chunk's start.
            r.first_difference = off + i;
            differs = true;
            return false;
        }
        return true;
    }, &error, watch);
    host::sys_close(fd);
    // A difference already found outranks the cancel flag, and a flag set after a complete read
    // does not spoil the result.
    if (!read && !differs && watch.cancel && *watch.cancel) {
        r.interrupted = true;
        r.text = "interrupted";
    } else if (differs) {
        r.text = "differs from the device at byte " + std::to_string(r.first_difference);
    } else if (!read) {
        r.text = "shorter than the device or unreadable (" + error + ")";
    } else if (longer) {
        r.text = "longer than the device";
    } else {
        r.equal = true;
        r.text = st.has_copy ? "equal, byte for byte" : "equal, by 64 KiB digests";
    }
    return r;
}

}  // namespace agent
