// Booting the emulated machine for the vsm program, and the writers that keep it busy.

#include "tools/system.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disks/filedisk.h"
#include "host/fs/extfs.h"
#include "host/fs/testfs.h"
#include "host/fs/workload.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/sched.h"
#include "host/testing.h"

namespace vsmtool {

// Random blocks through the test filesystem, from a process "writer" of its own. Each write
// waits while the filesystem is frozen; a sync every few writes puts them on the device.
struct random_writer {
    // Borrowed from the machine, which unmounts it after the writer has been stopped.
    host::super_block* sb = nullptr;
    // Made by writer_start and destroyed by writer_stop, after the thread that runs in it has been
    // joined.
    host::process* proc = nullptr;
    std::uint64_t bytes = 0;  // the device's size
    std::uint64_t seed = 1;
    std::thread thread;
    // Looked at once per write, so a stop takes effect after the operation in progress.
    std::atomic<bool> stop{false};
    // Counts writes that succeeded; writer_wait polls it from another thread.
    std::atomic<std::uint64_t> ops{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<int> error{0};  // the writer's first error
};

namespace {

constexpr std::uint64_t kSyncEvery = 16;

// The seed fixes the sequence of places, lengths and contents; how far the sequence gets depends
// on when stop is set.
void random_writer_run(random_writer* w) {
    std::mt19937_64 rng(w->seed);
    std::vector<unsigned char> buf(64 << 10);
    const std::uint64_t blocks = w->bytes / 4096;
    // A device smaller than one 4096-byte block gives blocks == 0; the loop is then skipped, which
    // also keeps the modulo below from dividing by zero.
    while (!w->stop && blocks) {
        // Between 1 and 16 blocks, so at most 65536 bytes, exactly the size of buf. Raising the 16
        // means enlarging the buffer too.
        std::size_t len = 4096 * (1 + rng() % 16);
        std::uint64_t off = (rng() % blocks) * 4096;
        // Cuts a write that would run past the end. On a 1 MiB device the last block starts at
        // 1044480, so any length drawn there becomes 4096.
        if (off + len > w->bytes) len = std::size_t(w->bytes - off);
        for (std::size_t i = 0; i < len; i += 8) {
            std::uint64_t x = rng();
            std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, len - i));
        }
        if (int err = host::testfs_write(w->sb, off, buf.data(), len)) {
            w->error = err;
            break;
        }
        w->written += len;
        // The count goes up first, so the syncs come after writes 16, 32, 48 and so on.
        if (++w->ops % kSyncEvery == 0) host::fsync_bdev(w->sb->s_bdev);
    }
}

// A file-name prefix that no name of the root directory begins with, so that the writer's
// files never meet files that are there already.
std::string fresh_prefix(host::super_block* sb) {
    // Tries vsmw0_, vsmw1_ and so on; the list is finite, so a free one turns up. The closing
    // underscore keeps "vsmw1_" from matching names that begin with "vsmw10_".
    std::vector<std::string> names;
    host::extfs_list(sb, &names);
    for (unsigned n = 0;; ++n) {
        std::string prefix = "vsmw" + std::to_string(n) + "_";
        bool used = false;
        for (const std::string& name : names) used = used || name.rfind(prefix, 0) == 0;
        if (!used) return prefix;
    }
}

// Returns false so that a caller can set the message and leave in one statement; error may be
// null.
bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Fills in the device number, name, start and size. The start stays in 512-byte sectors while the
// size is in bytes: a partition of 204800 sectors gets bytes = 104857600.
bool pick_device(machine& m, int partition, std::string* error) {
    m.partition = partition;
    if (partition == 0) {
        m.dev = host::MKDEV(unsigned(m.disk->major), unsigned(m.disk->first_minor));
        m.name = m.disk->disk_name;
        m.start = 0;
        m.bytes = host::get_capacity(m.disk) * 512;
    } else {
        // The bounds are tested before the table is indexed, so a partition number that is too
        // large never reads beyond it.
        if (partition >= m.disk->minors || partition >= host::DISK_MAX_PARTS ||
            !m.disk->part[partition])
            return fail(error, "the image has no partition " + std::to_string(partition));
        m.dev = host::MKDEV(unsigned(m.disk->major), unsigned(m.disk->first_minor + partition));
        m.name = std::string(m.disk->disk_name) + std::to_string(partition);
        m.start = m.disk->part[partition]->start_sect;
        m.bytes = m.disk->part[partition]->nr_sects * 512;
    }
    m.node = "/dev/" + m.name;
    return true;
}

// The file writer needs an ext filesystem and fails without one, the random writer goes straight
// to the test filesystem, and with no writer ext is tried first and the test filesystem second.
bool mount(machine& m, writer_kind writer, std::string* error) {
    const unsigned long flags = m.read_only ? host::MS_RDONLY : 0;
    if (writer != writer_kind::random) {
        host::super_block* sb = host::extfs_mount(m.dev, flags);
        if (!host::IS_ERR_OR_NULL(sb)) {
            m.sb = sb;
            // machine_shutdown picks the matching unmount call by this flag.
            m.ext = true;
            return true;
        }
        if (writer == writer_kind::files)
            return fail(error, m.node + " holds no ext filesystem that can be mounted (" +
                                   std::strerror(int(-host::PTR_ERR(sb))) + ")");
    }
    host::super_block* sb = host::testfs_mount(m.dev, flags);
    if (host::IS_ERR_OR_NULL(sb))
        return fail(error, "cannot mount " + m.node +
                               (sb ? std::string(" (") + std::strerror(int(-host::PTR_ERR(sb))) + ")"
                                   : std::string()));
    m.sb = sb;
    return true;
}

}  // namespace

// Builds from the bottom up: disk, device, filesystem, driver, agent process, control device. A
// failure undoes nothing here; what was made stays recorded in m, and machine_shutdown copes with
// a machine that is partly up.
bool machine_boot(machine& m, const std::string& image, int partition, writer_kind writer,
                  std::string* error) {
    m.writer = writer;
    // Taken before the first step, so that errors logged earlier are not blamed for a failure of
    // this boot.
    const std::uint64_t mark = host::klog_last_seq();
    auto failed = [&] {
        if (error) *error = with_kernel_reason(*error, mark);
        return false;
    };
    m.read_only = writer == writer_kind::none;
    m.disk = host::filedisk_create(image.c_str(), 16, 4, m.read_only);
    if (!m.disk) return fail(error, with_kernel_reason("cannot attach " + image + " as a disk", mark));
    if (!pick_device(m, partition, error) || !mount(m, writer, error)) return failed();
    if (int r = host::load_module(&vsm::vsm_module)) {
        fail(error, std::string("the driver did not load (") + std::strerror(-r) + ")");
        return failed();
    }
    m.loaded = true;
    m.agent = host::process_create("jzr_vsm");
    host::process_enter(m.agent);
    m.ctl = std::make_unique<agent::control>(m.agent);
    if (!m.ctl->open())
        return fail(error, std::string("cannot open the control device: ") + std::strerror(errno));
    return true;
}

bool writer_start(machine& m, std::uint64_t seed, std::string* error) {
    if (m.writer == writer_kind::files) {
        host::workload_config cfg;
        cfg.files = 24;
        // At most 1 MiB, and less on a device under 64 MiB: 32 MiB gives 512 KiB. The 24 files
        // together can thus reach 24/64 of the device, which leaves room.
        cfg.max_file_bytes = std::min<std::uint64_t>(1 << 20, m.bytes / 64);
        cfg.max_io_bytes = 64 << 10;
        cfg.seed = seed;
        // Kept in the machine, not in a local, because the configuration holds just a pointer to
        // its characters.
        m.files_prefix = fresh_prefix(m.sb);
        cfg.prefix = m.files_prefix.c_str();
        m.files = host::workload_create(m.sb, cfg);
        if (!m.files || host::workload_start(m.files) != 0)
            return fail(error, "the file writer did not start");
    } else if (m.writer == writer_kind::random) {
        m.random = new random_writer;
        m.random->sb = m.sb;
        m.random->bytes = m.bytes;
        m.random->seed = seed;
        m.random->proc = host::process_create("writer");
        // The thread gets its own copy of the pointer and so does not depend on the machine's
        // field.
        random_writer* w = m.random;
        m.random->thread = host::process_spawn(w->proc, [w] { random_writer_run(w); });
    }
    return true;
}

std::uint64_t writer_ops(machine& m) {
    if (m.files) return host::workload_get_counts(m.files).ops;
    if (m.random) return m.random->ops;
    return 0;
}

// Waits for `more` operations beyond the present count: at 300 done, 200 more means a target of
// 500. False means a timeout, a stop request or a writer that failed or ended early.
bool writer_wait(machine& m, std::uint64_t more, unsigned timeout_ms,
                 const std::atomic<bool>* stop) {
    const std::uint64_t target = writer_ops(m) + more;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto stopped = [&] { return (stop && *stop) || std::chrono::steady_clock::now() > end; };
    if (m.files) {  // a writer that ended early (at an error) has fewer
        // Waits in slices of 50 ms, so a stop request or the deadline is noticed soon.
        while (!host::workload_wait_ops(m.files, target, 50))
            if (stopped()) return false;
        return writer_ops(m) >= target;
    }
    // With no writer there is nothing to wait for, which counts as success.
    if (!m.random) return true;
    while (m.random->ops < target) {
        if (m.random->error || stopped()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Answers 0 or the first error, and frees the writer, so a later call finds none. The files are
// checked after the writer has stopped, since they would change under the check, and not at all
// when the writer failed.
int writer_stop(machine& m, std::string* summary) {
    char text[256];
    int err = 0;
    if (m.files) {
        err = host::workload_stop(m.files);
        host::workload_counts c = host::workload_get_counts(m.files);
        int check = err ? err : host::workload_check(m.files, m.sb);
        std::snprintf(text, sizeof text,
                      "files: %llu operations (%llu creates, %llu appends, %llu overwrites, "
                      "%llu truncates, %llu deletes), %.1f MiB written; %s",
                      (unsigned long long)c.ops, (unsigned long long)c.creates,
                      (unsigned long long)c.appends, (unsigned long long)c.overwrites,
                      (unsigned long long)c.truncates, (unsigned long long)c.deletes,
                      c.bytes_written / 1048576.0,
                      err     ? "the writer failed"
                      : check ? "its files do NOT match their model"
                              : "every file matches its model");
        if (!err) err = check;
        host::workload_destroy(m.files);
        m.files = nullptr;
    } else if (m.random) {
        // The flag must be set before the join. A write held up by a frozen filesystem sees it
        // only after the thaw, so the join lasts until then. The fields are read after it, when
        // the thread can no longer change them.
        m.random->stop = true;
        m.random->thread.join();
        err = m.random->error;
        std::snprintf(text, sizeof text, "random: %llu writes, %.1f MiB written%s",
                      (unsigned long long)m.random->ops.load(),
                      m.random->written.load() / 1048576.0, err ? "; the writer failed" : "");
        host::process_destroy(m.random->proc);
        delete m.random;
        m.random = nullptr;
    } else {
        std::snprintf(text, sizeof text, "none");
    }
    if (summary) *summary = text;
    return err;
}

// Returns the first error-level line logged after the given sequence number, without its
// 3-character level prefix and trailing blanks, or an empty string if there is none.
std::string kernel_reason(std::uint64_t after_seq) {
    for (const host::log_line& l : host::klog_read(after_seq)) {
        if (l.text.compare(0, 3, KERN_ERR) != 0) continue;
        std::string t = l.text.substr(3);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }
    return {};
}

std::string with_kernel_reason(const std::string& what, std::uint64_t after_seq) {
    const std::string why = kernel_reason(after_seq);
    // A reason that the message already contains is not added again, so applying this twice does
    // no harm.
    if (why.empty() || what.find(why) != std::string::npos) return what;
    return what + ": " + why;
}

// Takes things down in the reverse order of the boot: the writer before its filesystem, the driver
// before the unmount, the disk last because the filesystem lies on it. Each step tests whether its
// part exists, and fields are cleared, so a partial boot or a second call is handled.
void machine_shutdown(machine& m) {
    if (m.files || m.random) writer_stop(m, nullptr);
    if (m.ctl && m.ctl->is_open()) m.ctl->unload();
    m.ctl.reset();
    if (m.agent) {
        // The calling thread leaves the agent process before that process is destroyed.
        host::process_enter(nullptr);
        host::process_destroy(m.agent);
        m.agent = nullptr;
    }
    if (m.loaded) host::unload_module(&vsm::vsm_module);
    m.loaded = false;
    host::vfs_unlink_node("/dev/vsmdriver");
    if (!host::IS_ERR_OR_NULL(m.sb)) m.ext ? host::extfs_umount(m.sb) : host::testfs_umount(m.sb);
    m.sb = nullptr;
    if (m.disk) host::filedisk_destroy(m.disk);
    m.disk = nullptr;
}

}  // namespace vsmtool
