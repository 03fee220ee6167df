// A client connection's hold on one block device of the emulated machine: a host process of its
// own (an ordinary opener, never an agent), the device node open in it, and the transfers of
// the client's requests through user buffers of that process. Requests of any alignment are
// served: partial sectors are read, patched and written back. Writes to the disk's own devices
// pass the write gate, which a snapshot start closes to fix its instant.
// Concurrency: the requests of one connection may run on many threads at once; each thread
// becomes a task of the connection's process on its first request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/sched.h"
#include "host/types.h"

namespace serve {

// Holds the writes to the disk's devices back while a snapshot starts, so that a write the
// client saw completed before the start is in the snapshot and one that waits here is not.
// Thread-safe; a closed gate lets no new write in until it opens, however many are waiting.
class write_gate {
public:
    void enter();  // waits while the gate is closed. May sleep.
    void leave();
    void close();  // waits until no write passes the gate. May sleep.
    void open();

private:
    std::mutex mu_;  // guards the fields below
    std::condition_variable cv_;
    int inside_ = 0;
    bool closed_ = false;
};

// What one export is.
struct export_target {
    std::string name;       // "sda1", "vsm1"
    std::string node;       // "/dev/sda1"
    std::uint64_t bytes = 0;
    bool writable = false;
    write_gate* gate = nullptr;   // writes pass it (null: none, a snapshot device)
    std::mutex* partial = nullptr;  // serialises read-modify-write of partial sectors
    std::function<int()> sync;    // after the device's own fsync: makes what backs it durable
};

class export_handle {
public:
    // Opens the export in a new process named `comm`; null with *error (and *err, an errno).
    static std::unique_ptr<export_handle> open(const export_target& t, const std::string& comm,
                                               std::string* error, int* err);
    ~export_handle();
    export_handle(const export_handle&) = delete;
    export_handle& operator=(const export_handle&) = delete;

    const export_target& target() const { return t_; }
    // Each answers 0 or a negative errno. `fua`: durable before the answer.
    int pread(void* buf, std::uint32_t count, std::uint64_t offset);
    int pwrite(const void* buf, std::uint32_t count, std::uint64_t offset, bool fua);
    int zero(std::uint32_t count, std::uint64_t offset, bool fua);  // a write of zeros
    int flush();

private:
    export_handle() = default;
    struct buffer {
        host::uaddr_t addr = 0;
        unsigned char* mem = nullptr;
    };
    void enter();
    buffer take_buffer();
    void give_buffer(buffer b);
    // Writes [offset, offset+count) from src (null: zeros) through the gate.
    int write_range(const unsigned char* src, std::uint64_t count, std::uint64_t offset, bool fua);
    int write_piece(buffer& b, const unsigned char* src, std::uint64_t count, std::uint64_t offset);

    export_target t_;
    host::process* proc_ = nullptr;
    int fd_ = -1;
    std::mutex mu_;  // guards free_
    std::vector<buffer> free_;
};

}  // namespace serve
