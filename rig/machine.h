// The emulated machine, put together in one place for the vsm program, the benchmarks and the
// tests: a disk (rig/disk.h) with filesystems mounted on the block devices it offers, the
// module loaded, an agent process with the control device open and the I/O threads it lends,
// and writers that keep the filesystems busy (rig/writers.h).
// Teardown undoes the set-up in reverse: writers stopped, sessions stopped (the unload command),
// lent threads joined, processes destroyed, module unloaded, filesystems unmounted, disk
// detached, scratch folder removed.
// Concurrency: one owner boots and tears down a machine. In between, the accessors answer what
// never changes, and any thread may use the devices, the control (as a task of the agent, see
// enter_agent), the lender, add_process and the writers' waits. The host has one module, so one
// machine with the module loaded lives at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/control.h"
#include "agent/iothreads.h"
#include "host/blkdev.h"
#include "host/fs.h"
#include "rig/disk.h"
#include "rig/writers.h"

namespace rig {

enum class fs_kind {
    none,
    test,         // the test filesystem
    ext,          // the ext filesystem through libext2fs, or the boot fails
    ext_or_test,  // ext when the device holds one that mounts, else the test filesystem
};

struct machine_spec {
    disk_spec disk;                  // disk.image empty: disk.img in the scratch folder
    std::vector<int> devices;        // offered, by partition number (0: the whole disk);
                                     // empty: every partition of disk.parts
    bool every_device = false;       // devices empty: the whole disk and every partition the
                                     // host found on it (an attached image's own table)
    fs_kind fs = fs_kind::test;      // mounted on each device (read-only on a read-only disk)
    bool mount_read_only = false;    // the filesystems mounted read-only on a writable disk:
                                     // the host writes nothing through them, others write the
                                     // devices directly
    std::string scratch;             // non-empty: a fresh folder <temp>/<scratch>-<pid>-<n> for
                                     // the image and COW files, removed at teardown
    bool clear_log = false;          // the kernel log cleared just before the module loads
    bool load_module = true;
    std::string agent = "jzr_agent"; // the agent process; empty: none, and no control
    bool enter_agent = true;         // the booting thread stays a task of the agent
};

// A block device of the machine.
struct device {
    int partition = 0;               // 0: the whole disk
    host::dev_t dev = 0;
    std::string name;                // "sda1"
    std::string node;                // "/dev/sda1"
    std::uint64_t start = 0;         // first sector on the disk
    std::uint64_t sectors = 0;
    host::super_block* sb = nullptr; // the filesystem mounted on it; null: none
    bool ext = false;                // that filesystem is the ext one
    std::uint64_t bytes() const { return sectors * 512; }
    // A start command for a session on the device with its COW file at `backing_file`.
    agent::start_params session_params(const std::string& backing_file) const;
};

class machine {
public:
    // Builds the machine as its description says. May sleep. Null with *error naming the step that
    // failed, with the first error the kernel logged on the way; what was built is taken down.
    static std::unique_ptr<machine> boot(const machine_spec& spec, std::string* error);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Takes the machine down (see the top of this file); later calls do nothing. May sleep.
    // Answers 0, or the error of unloading the module (a device of it still held).
    int teardown();

    host::gendisk* disk() const { return disk_; }
    const std::vector<device>& devices() const { return devices_; }
    const device& dev(std::size_t i = 0) const { return devices_.at(i); }
    bool read_only() const { return spec_.disk.read_only; }
    const std::filesystem::path& dir() const { return dir_; }  // empty without a scratch folder
    const std::string& image() const { return spec_.disk.image; }
    host::process* agent() const { return agent_; }
    agent::control& control() const { return *ctl_; }
    // The agent's lender of I/O threads; joined at teardown after the sessions are stopped.
    agent::io_lender& io() const { return *io_; }
    // Makes the calling thread a task of the agent.
    void enter_agent() const;

    // A new process, destroyed at teardown.
    host::process* add_process(const std::string& name);
    // Starts a writer on the filesystem of device i (the file writer needs the ext filesystem
    // there, the random writer the test one). May sleep. Null with *error; the machine owns the
    // writer and stops it first at teardown.
    writer* start_writer(std::size_t i, const writer_spec& spec, std::string* error);

private:
    machine() = default;
    bool make_dir(std::string* error);
    bool find_devices(std::string* error);
    bool mount(device& d, std::string* error);
    bool start_agent(std::string* error);
    // Runs fn as a task of the agent: on the calling thread when it is one, else on a new one.
    void as_agent(const std::function<void()>& fn) const;

    machine_spec spec_;
    std::filesystem::path dir_;
    host::gendisk* disk_ = nullptr;
    std::vector<device> devices_;
    bool loaded_ = false;
    host::process* agent_ = nullptr;
    std::unique_ptr<agent::control> ctl_;
    std::unique_ptr<agent::io_lender> io_;
    bool down_ = false;
    std::mutex lock_;  // guards processes_ and writers_
    std::vector<host::process*> processes_;
    std::vector<std::unique_ptr<writer>> writers_;
};

// The first error line ("<3>" level) the kernel logged after the line numbered after_seq,
// without its level marker and newline; empty when there is none. Failures show it: it names
// what the host or the driver met (a full COW folder, an image that holds no sector).
std::string kernel_reason(std::uint64_t after_seq);
// "<what>: <the kernel's reason>" when the kernel logged one since after_seq, else `what`.
std::string with_kernel_reason(const std::string& what, std::uint64_t after_seq);

}  // namespace rig
