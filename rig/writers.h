// Writers that keep a mounted filesystem busy while sessions run: the file writer (a seeded mix
// of file operations on an ext filesystem, each file checked against its model afterwards) and
// the random writer (random blocks through the test filesystem, synced every few writes). Each
// runs in a host process of its own and waits while its filesystem is frozen.
// Concurrency: ops() and wait() may be called from any thread; start, stop and check from the
// owner only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/fs.h"
#include "host/fs/workload.h"

namespace rig {

enum class writer_kind { files, random };

struct random_writer;  // the random writer's thread and counters

struct writer_spec {
    writer_kind kind = writer_kind::files;
    std::uint64_t seed = 1;
    host::workload_config files;  // the file writer's settings (its seed is `seed`)
    bool fresh_prefix = false;    // the file writer names its files with a prefix that no name
                                  // of the root directory begins with (files.prefix is ignored)
};

class writer {
public:
    // Starts a writer on sb, the filesystem of a device of `bytes`. May sleep. Null with *error
    // when it could not start; the caller owns the answer (its destruction stops it).
    static std::unique_ptr<writer> start(host::super_block* sb, std::uint64_t bytes,
                                         const writer_spec& spec, std::string* error);
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    writer_kind kind() const { return spec_.kind; }
    // Operations done so far.
    std::uint64_t ops() const;
    // Waits until the writer has done `more` operations past those done so far. May sleep.
    // False when it ended first (at an error), when timeout_ms of real time passed, or when
    // *stop was set (the wait then ends within 50 ms).
    bool wait(std::uint64_t more, unsigned timeout_ms, const std::atomic<bool>* stop = nullptr);
    // Stops it after its current operation (waiting for a thaw first) and answers the first
    // error it met, 0 when none. May sleep; a second call answers the same.
    int stop();
    // The file writer, stopped: every file against its model; 0 when all match (else -EIO or the
    // error of a file call). The random writer answers 0.
    int check();
    // One line on what it did: its operations, the bytes written, and how it ended.
    std::string summary() const;
    // The file writer's file-name prefix; empty for the random writer.
    const std::string& prefix() const { return prefix_; }

private:
    writer() = default;
    bool start_files(std::string* error);
    void start_random(std::uint64_t bytes);

    writer_spec spec_;
    host::super_block* sb_ = nullptr;
    std::string prefix_;
    host::workload* files_ = nullptr;
    std::unique_ptr<random_writer> random_;
    bool stopped_ = false;
    int stop_error_ = 0;
    bool checked_ = false;
    int check_error_ = 0;
};

}  // namespace rig
