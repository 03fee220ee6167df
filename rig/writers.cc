// The file writer and the random block writer.

#include "rig/writers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "host/fs/extfs.h"
#include "host/fs/testfs.h"
#include "host/sched.h"

namespace rig {

// Puts write load on a mounted filesystem in one of two ways behind one writer object: file
// operations by the host's workload code, or random blocks by random_run on a thread spawned here.
// A successful start leaves either files_ or random_ set, and the later calls choose their path by
// that. The random thread reads its plain fields without a lock, so they are filled in before it
// is spawned; afterwards the atomics carry everything between it and the owner. summary() words
// the outcome from what stop() and check() left behind.
struct random_writer {
    host::super_block* sb = nullptr;
    host::process* proc = nullptr;
    std::uint64_t bytes = 0;  // the device's size
    std::uint64_t seed = 1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> ops{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<int> error{0};  // the first error
};

namespace {

constexpr std::uint64_t kSyncEvery = 16;

// Random runs of 4 KiB blocks through the test filesystem until told to stop or at an error.
void random_run(random_writer* w) {
    // Each round draws the length, then the offset, then the data from this one generator, so the
    // seed and the device size fix the whole sequence of writes; another order of draws would give
    // another sequence.
    std::mt19937_64 rng(w->seed);
    std::vector<unsigned char> buf(64 << 10);
    // Rounds down: a device smaller than 4096 bytes has no blocks, and the loop test then keeps
    // the modulo below from dividing by zero.
    const std::uint64_t bytes = w->bytes, blocks = bytes / 4096;
    while (!w->stop && blocks) {
        std::size_t len = 4096 * (1 + rng() % 16);
        std::uint64_t off = (rng() % blocks) * 4096;
        // A run drawn near the end is cut at the device's size: with 40960 bytes, a run of 16384
        // at 32768 becomes 8192. When the size is no multiple of 4096, the cut run is none either.
        if (off + len > bytes) len = std::size_t(bytes - off);
        for (std::size_t i = 0; i < len; i += 8) {
            std::uint64_t x = rng();
            std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, len - i));
        }
        if (int err = host::testfs_write(w->sb, off, buf.data(), len)) {
            w->error = err;
            break;
        }
        w->written += len;
        if (++w->ops % kSyncEvery == 0) host::fsync_bdev(w->sb->s_bdev);
    }
}

// A file-name prefix that no name of the root directory begins with, so that the writer's
// files never meet files that are there already.
std::string fresh_prefix(host::super_block* sb) {
    std::vector<std::string> names;
    host::extfs_list(sb, &names);
    for (unsigned n = 0;; ++n) {
        std::string prefix = "vsmw" + std::to_string(n) + "_";
        bool used = false;
        // The closing underscore keeps vsmw1_ from matching a name that begins with vsmw10_. One
        // name can thus rule out one number at most, so the search ends.
        for (const std::string& name : names) used = used || name.rfind(prefix, 0) == 0;
        if (!used) return prefix;
    }
}

}  // namespace

std::unique_ptr<writer> writer::start(host::super_block* sb, std::uint64_t bytes,
                                      const writer_spec& spec, std::string* error) {
    std::unique_ptr<writer> w(new writer);
    w->spec_ = spec;
    w->sb_ = sb;
    if (spec.kind == writer_kind::random) {
        w->start_random(bytes);
        return w;
    }
    if (!w->start_files(error)) return nullptr;
    return w;
}

bool writer::start_files(std::string* error) {
    host::workload_config cfg = spec_.files;
    cfg.seed = spec_.seed;
    prefix_ = spec_.fresh_prefix ? fresh_prefix(sb_) : std::string(cfg.prefix);
    // Points into the member, not a local string, so the text stays valid for as long as the
    // writer lives.
    cfg.prefix = prefix_.c_str();
    files_ = host::workload_create(sb_, cfg);
    if (files_ && host::workload_start(files_) == 0) return true;
    if (error) *error = "the file writer did not start";
    return false;
}

void writer::start_random(std::uint64_t bytes) {
    random_ = std::make_unique<random_writer>();
    random_writer* r = random_.get();
    r->sb = sb_;
    r->bytes = bytes;
    r->seed = spec_.seed;
    r->proc = host::process_create("writer");
    r->thread = host::process_spawn(r->proc, [r] { random_run(r); });
}

writer::~writer() {
    stop();
    if (files_) host::workload_destroy(files_);
    if (random_) host::process_destroy(random_->proc);
}

std::uint64_t writer::ops() const {
    if (files_) return host::workload_get_counts(files_).ops;
    return random_ ? random_->ops.load() : 0;
}

bool writer::wait(std::uint64_t more, unsigned timeout_ms, const std::atomic<bool>* stop) {
    // Counts from this call: with 100 operations done, more = 50 waits for 150.
    const std::uint64_t target = ops() + more;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto given_up = [&] { return (stop && *stop) || std::chrono::steady_clock::now() > end; };
    if (files_) {  // a writer that ended early (at an error) has fewer
        while (!host::workload_wait_ops(files_, target, 50))
            if (given_up()) return false;
        return ops() >= target;
    }
    while (random_->ops < target) {
        if (random_->error || given_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int writer::stop() {
    if (stopped_) return stop_error_;
    stopped_ = true;
    if (files_) {
        stop_error_ = host::workload_stop(files_);
    } else {
        random_->stop = true;
        // The join comes before the read of error, so that a failure of the last write is not
        // missed.
        random_->thread.join();
        stop_error_ = random_->error;
    }
    return stop_error_;
}

int writer::check() {
    checked_ = true;
    check_error_ = files_ ? host::workload_check(files_, sb_) : 0;
    return check_error_;
}

std::string writer::summary() const {
    char text[256];
    if (random_) {
        std::snprintf(text, sizeof text, "random: %llu writes, %.1f MiB written%s",
                      (unsigned long long)random_->ops.load(), random_->written.load() / 1048576.0,
                      stop_error_ ? "; the writer failed" : "");
        return text;
    }
    const host::workload_counts c = host::workload_get_counts(files_);
    // A failed writer outranks an unchecked one, and that outranks a mismatch, so the result of
    // check() shows only when stop_error_ is 0.
    std::snprintf(text, sizeof text,
                  "files: %llu operations (%llu creates, %llu appends, %llu overwrites, "
                  "%llu truncates, %llu deletes), %.1f MiB written; %s",
                  (unsigned long long)c.ops, (unsigned long long)c.creates,
                  (unsigned long long)c.appends, (unsigned long long)c.overwrites,
                  (unsigned long long)c.truncates, (unsigned long long)c.deletes,
                  c.bytes_written / 1048576.0,
                  stop_error_   ? "the writer failed"
                  : !checked_   ? "its files were not checked"
                  : check_error_ ? "its files do NOT match their model"
                                 : "every file matches its model");
    return text;
}

}  // namespace rig
