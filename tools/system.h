// The emulated machine of the vsm program: a disk image attached, a filesystem mounted on the
// device to back up, the driver loaded, an agent process "jzr_vsm" (entered by the calling
// thread) with the control device open, and a writer. One thread drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/control.h"
#include "host/blkdev.h"
#include "host/fs.h"

namespace host {
struct workload;
}

namespace vsmtool {

enum class writer_kind { files, random, none };

struct random_writer;

struct machine {
    host::gendisk* disk = nullptr;
    int partition = 0;           // 0: the whole disk
    host::dev_t dev = 0;
    std::string node;            // "/dev/sda1"
    std::string name;            // "sda1"
    std::uint64_t start = 0;     // first sector on the disk
    std::uint64_t bytes = 0;
    host::super_block* sb = nullptr;
    bool ext = false;            // the mounted filesystem is the ext one (else the test fs)
    bool read_only = false;      // the image is open read-only and the filesystem mounted so
    bool loaded = false;         // the driver is loaded
    host::process* agent = nullptr;
    std::unique_ptr<agent::control> ctl;
    writer_kind writer = writer_kind::none;
    host::workload* files = nullptr;
    std::string files_prefix;    // names of the file writer's files begin with it
    random_writer* random = nullptr;
};

// Attaches the image, picks the device (partition N, or the whole disk for 0), mounts the
// filesystem the writer needs (files: ext, or refuse; random: the test filesystem; none: ext
// when the device holds one the library can mount, else the test filesystem), loads the driver
// and opens the control device as the agent. With no writer the image is opened read-only and
// the filesystem mounted read-only: nothing writes to the image. False with *error; shutdown
// cleans up either way.
bool machine_boot(machine& m, const std::string& image, int partition, writer_kind writer,
                  std::string* error);
// Stops the writer, unloads the driver, unmounts and detaches the disk.
void machine_shutdown(machine& m);

// The writer: started once, waited for by operation counts, stopped at the end.
bool writer_start(machine& m, std::uint64_t seed, std::string* error);
// Waits until the writer has done `more` operations past those done so far. False when it ended
// first, when timeout_ms passed, or when *stop was set (the wait then ends within 50 ms).
bool writer_wait(machine& m, std::uint64_t more, unsigned timeout_ms,
                 const std::atomic<bool>* stop = nullptr);
std::uint64_t writer_ops(machine& m);
// Stops it after its current operation; for the file writer, also checks every file against its
// model. 0 when all is well.
int writer_stop(machine& m, std::string* summary);

// The first error line ("<3>" level) the kernel logged after the line numbered after_seq,
// without its level marker and newline; empty when there is none. Failures show it: it names
// what the host or the driver met (a full COW folder, an image that holds no sector).
std::string kernel_reason(std::uint64_t after_seq);
// "<what>: <the kernel's reason>" when the kernel logged one since after_seq, else `what`.
std::string with_kernel_reason(const std::string& what, std::uint64_t after_seq);

}  // namespace vsmtool
