// Booting and taking down the emulated machine.

#include "rig/machine.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "backupdriver/cow.h"
#include "host/fs/extfs.h"
#include "host/fs/testfs.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/sched.h"
#include "host/testing.h"

namespace rig {
namespace {

// Boots a machine in a fixed order: scratch folder, disk, devices and their mounts, driver module,
// then the agent's process with its control device. A step that fails skips the later ones, and
// the error text gains the first kernel error logged. Teardown takes everything down again, users
// before what they use: writers, sessions, processes, module, mounts, disk, folder. It serves both
// a failed boot and the destructor, and does its work once. lock_ guards only the lists of writers
// and added processes.
std::atomic<unsigned> g_dirs{0};  // numbers the scratch folders of this process

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Takes either sign, since PTR_ERR gives negative codes and errno positive ones: -16 and 16 give
// the same text.
std::string errno_text(long err) { return std::strerror(int(err < 0 ? -err : err)); }

// The kernel's name of partition n of a disk: "sda1", "ram0p1".
std::string partition_name(const host::gendisk* disk, int n) {
    std::string name = disk->disk_name;
    if (n == 0) return name;
    // Without the "p", partition 2 of "ram1" would read as "ram12", another disk's name.
    const bool digit = !name.empty() && std::isdigit(static_cast<unsigned char>(name.back()));
    return name + (digit ? "p" : "") + std::to_string(n);
}

}  // namespace

// Major and minor are split back out of dev, which find_devices packed with MKDEV.
agent::start_params device::session_params(const std::string& backing_file) const {
    agent::start_params p;
    p.major = int(host::MAJOR(dev));
    p.minor = int(host::MINOR(dev));
    p.device_name = name;
    p.device_path = node;
    p.backing_file = backing_file;
    p.backing_dev = "/dev/host";
    return p;
}

std::unique_ptr<machine> machine::boot(const machine_spec& spec, std::string* error) {
    // Taken before the first step, so that the search for a reason can pass over messages older
    // than this boot.
    const std::uint64_t mark = host::klog_last_seq();
    std::unique_ptr<machine> m(new machine);
    m->spec_ = spec;
    bool ok = m->make_dir(error);
    if (ok && spec.disk.kind != disk_kind::none) {
        // Made from the machine's own copy of the spec, because make_dir may have filled in the
        // image path there.
        m->disk_ = disk_create(m->spec_.disk, error);
        ok = m->disk_ && m->find_devices(error);
        for (device& d : m->devices_) ok = ok && m->mount(d, error);
    }
    if (ok && spec.clear_log) host::klog_clear();
    if (ok && spec.load_module) {
        if (int r = host::load_module(&vsm::vsm_module))
            ok = fail(error, "the driver did not load (" + errno_text(r) + ")");
        // Teardown unloads the module only when this machine loaded it.
        m->loaded_ = ok;
    }
    ok = ok && m->start_agent(error);
    if (ok) return m;
    // The reason is read before teardown runs, so nothing teardown logs can be taken for it.
    if (error) *error = with_kernel_reason(*error, spec.clear_log ? 0 : mark);
    m->teardown();
    return nullptr;
}

// The scratch folder, and the image's default place in it.
bool machine::make_dir(std::string* error) {
    if (spec_.scratch.empty()) return true;
    namespace fs = std::filesystem;
    std::error_code ec;
    // The process id keeps processes apart and the counter keeps machines of one process apart:
    // "t-1234-0", then "t-1234-1".
    dir_ = fs::temp_directory_path(ec) / (spec_.scratch + "-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(g_dirs++));
    fs::create_directories(dir_, ec);
    if (ec) {
        // An empty dir_ tells teardown that there is no folder to remove.
        dir_.clear();
        return fail(error, "cannot make a scratch folder: " + ec.message());
    }
    if (spec_.disk.image.empty()) spec_.disk.image = (dir_ / "disk.img").string();
    return true;
}

// The devices asked for, as the host found them on the disk.
bool machine::find_devices(std::string* error) {
    std::vector<int> wanted = spec_.devices;
    if (wanted.empty() && spec_.every_device) {
        wanted.push_back(0);
        // minors counts the whole disk too, so 16 minors allow partitions 1 to 15. Empty slots are
        // skipped.
        for (int n = 1; n < disk_->minors && n < host::DISK_MAX_PARTS; ++n)
            if (disk_->part[n]) wanted.push_back(n);
    }
    // The layout decides when nothing was asked for: two primaries and one logical partition give
    // 1, 2, 5. An attached image with no parts listed gives no devices, which is no error.
    if (wanted.empty()) wanted = partition_numbers(spec_.disk);
    for (int n : wanted) {
        device d;
        d.partition = n;
        if (n == 0) {
            d.sectors = host::get_capacity(disk_);
        } else {
            if (n < 0 || n >= disk_->minors || n >= host::DISK_MAX_PARTS || !disk_->part[n])
                return fail(error, "the image has no partition " + std::to_string(n));
            d.start = disk_->part[n]->start_sect;
            d.sectors = disk_->part[n]->nr_sects;
        }
        d.dev = host::MKDEV(unsigned(disk_->major), unsigned(disk_->first_minor + n));
        d.name = partition_name(disk_, n);
        d.node = "/dev/" + d.name;
        devices_.push_back(d);
    }
    return true;
}

// Mounts the filesystem its layout names on d (read-only on a read-only disk).
bool machine::mount(device& d, std::string* error) {
    const unsigned long flags =
        spec_.disk.read_only || spec_.mount_read_only ? host::MS_RDONLY : 0;
    if (spec_.fs == fs_kind::none) return true;
    // Any kind but test tries ext first. For fs_kind::ext a failure there is final; otherwise
    // testfs is tried next. d.ext records which one mounted, and both the unmount and the choice
    // of writer depend on it.
    if (spec_.fs != fs_kind::test) {
        host::super_block* sb = host::extfs_mount(d.dev, flags);
        if (!host::IS_ERR_OR_NULL(sb)) {
            d.sb = sb;
            d.ext = true;
            return true;
        }
        if (spec_.fs == fs_kind::ext)
            return fail(error, d.node + " holds no ext filesystem that can be mounted (" +
                                   errno_text(host::PTR_ERR(sb)) + ")");
    }
    host::super_block* sb = host::testfs_mount(d.dev, flags);
    if (host::IS_ERR_OR_NULL(sb))
        return fail(error, "cannot mount " + d.node +
                               (sb ? " (" + errno_text(host::PTR_ERR(sb)) + ")" : std::string()));
    d.sb = sb;
    return true;
}

// The agent's process (the booting thread enters it when asked) and its control device.
bool machine::start_agent(std::string* error) {
    if (spec_.agent.empty()) return true;
    agent_ = host::process_create(spec_.agent.c_str());
    ctl_ = std::make_unique<agent::control>(agent_);
    io_ = std::make_unique<agent::io_lender>(*ctl_);
    if (spec_.enter_agent) host::process_enter(agent_);
    if (!spec_.load_module) return true;
    int err = 0;
    as_agent([&] {
        // errno belongs to a thread and this may run on a spawned one, so it is saved here rather
        // than read after as_agent returns.
        if (!ctl_->open()) err = errno;
    });
    return !err || fail(error, "cannot open the control device: " + errno_text(err));
}

// Returns only after fn has finished, on this thread or a joined one, so fn may capture the
// caller's locals by reference.
void machine::as_agent(const std::function<void()>& fn) const {
    if (host::current->proc == agent_)
        fn();
    else
        host::process_spawn(agent_, fn).join();
}

void machine::enter_agent() const { host::process_enter(agent_); }

// The machine owns the process and destroys it in teardown.
host::process* machine::add_process(const std::string& name) {
    host::process* p = host::process_create(name.c_str());
    std::lock_guard g(lock_);
    processes_.push_back(p);
    return p;
}

writer* machine::start_writer(std::size_t i, const writer_spec& spec, std::string* error) {
    // An index past the devices throws std::out_of_range.
    const device& d = devices_.at(i);
    const bool files = spec.kind == writer_kind::files;
    // The file writer needs d.ext true and the random writer needs it false, so a mismatch is
    // refused.
    if (!d.sb || d.ext != files) {
        fail(error, std::string(files ? "the file writer needs an ext"
                                      : "the random writer needs the test") +
                        " filesystem mounted on " + d.node);
        return nullptr;
    }
    std::unique_ptr<writer> w = writer::start(d.sb, d.bytes(), spec, error);
    if (!w) return nullptr;
    std::lock_guard g(lock_);
    writers_.push_back(std::move(w));
    // The pointer survives growth of the list, which moves the owning pointers and not the
    // writers. It ends with teardown.
    return writers_.back().get();
}

// Answers the module's unload result, or 0 when there was nothing to unload or teardown already
// ran.
int machine::teardown() {
    if (down_) return 0;
    down_ = true;
    std::vector<std::unique_ptr<writer>> writers;
    std::vector<host::process*> processes;
    {
        std::lock_guard g(lock_);
        // Swapped out so that stopping writers and destroying processes happens without lock_
        // held.
        writers.swap(writers_);
        processes.swap(processes_);
    }
    writers.clear();  // each stops first
    // The unload command stops every session, so the lent threads leave.
    if (ctl_)
        as_agent([this] {
            // A boot that failed early may have left the control device unopened.
            if (ctl_->is_open()) ctl_->unload();
            io_->join();
            ctl_->close();
        });
    // io_ was built on *ctl_, so it goes first.
    io_.reset();
    ctl_.reset();
    // The calling thread may have entered the agent's process, and must leave it before that is
    // destroyed.
    host::process_enter(nullptr);
    for (host::process* p : processes) host::process_destroy(p);
    if (agent_) host::process_destroy(agent_);
    agent_ = nullptr;
    int unloaded = 0;
    if (loaded_ && vsm::vsm_module.state == host::MODULE_STATE_LIVE)
        unloaded = host::unload_module(&vsm::vsm_module);
    host::vfs_unlink_node("/dev/vsmdriver");
    // Unmounted before disk_destroy, which needs a disk that is not open.
    for (device& d : devices_)
        if (!host::IS_ERR_OR_NULL(d.sb))
            d.ext ? host::extfs_umount(d.sb) : host::testfs_umount(d.sb);
    devices_.clear();
    disk_destroy(disk_, spec_.disk.kind);
    disk_ = nullptr;
    std::error_code ec;
    // The error_code form does not throw on a filesystem error, which matters because the
    // destructor runs this.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    return unloaded;
}

machine::~machine() { teardown(); }

// Gives the earliest error after after_seq, without its level prefix and trailing blanks, or an
// empty string when there is none.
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
    // Text that already contains the reason is left alone, so it is not repeated.
    if (why.empty() || what.find(why) != std::string::npos) return what;
    return what + ": " + why;
}

}  // namespace rig
