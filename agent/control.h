// The reference backup agent's handle on the driver: a typed call for every command of the
// control device. The agent runs as a host process whose name begins with "jzr"; each call
// builds its record in the process's own user memory, issues the ioctl as the calling thread
// and reads the reply back, exactly as a real agent does through a real kernel.
// Concurrency: one control may be used by many threads of its process at once (I/O threads
// block inside run_io_thread); every call uses scratch memory of its own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backupdriver/vsmdriver.h"
#include "host/sched.h"

namespace agent {

using vsm::change_record_usr;
using vsm::change_record_usr_v2;
using vsm::session_list;
using vsm::snap_shot_request;
using vsm::version_info;

// What an ioctl answered: its result, and the error number when it failed (result -1).
struct result {
    long value = 0;
    int err = 0;
    bool ok() const { return value >= 0 && err == 0; }
};

struct start_params {
    int major = 0;
    int minor = 0;
    int mode = vsm::CHANGE_TRACKING | vsm::USER_SPACE_FILE;
    std::string device_name;
    std::string device_path;
    std::string backing_file;  // base path of the COW file
    std::string backing_dev;
    unsigned long long bfree = 0;
};

struct change_batch {
    std::vector<change_record_usr_v2> records;
    bool tracking = false;  // true: no write may have been missed
    int inqueue = 0;
};

class control {
public:
    explicit control(host::process* proc, std::string node = "/dev/vsmdriver");
    ~control();
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    // Creates the device node when missing and opens it; false with errno set on failure.
    bool open();
    void close();
    bool is_open() const { return fd_ >= 0; }
    host::process* process() const { return proc_; }

    result version(version_info& out);
    result start(const start_params& p, snap_shot_request& reply);
    result stop(int id, snap_shot_request& reply);
    result set_cow_file(int id, int fd, const std::string& path);
    // Blocks the calling thread (a thread of the agent's process) for its whole service.
    result run_io_thread(int thread_no, int session_id, int file_fd, vsm::uptr32 buffer, int size);
    result thread_wait(int id);
    result no_thread_shutdown(int id);
    result session_count(int& count);
    result sessions(std::vector<session_list>& out);            // the fixed list of 16
    result sessions_sized(int size, std::vector<session_list>& out);
    result session_of_device(int major, int minor, int& id);
    result device_path(int id, std::string& out);
    result backing_file(int id, std::string& out);
    result session_error(int id, std::string& out);
    result changed_records_v1(int size, std::vector<change_record_usr>& out, int& tracking, int& inqueue);
    result changed_records(int size, change_batch& out);        // version 2
    result unblock_records();
    result list_locks();
    result error_cts();
    result unload();

    // Issues a raw command with a user address, for callers that build their own records.
    result ioctl(unsigned cmd, vsm::uptr32 arg);
    // Scratch user memory of the calling thread in this process, at least `size` bytes, of which
    // the first `zeroed` are zeroed (all of them by default): a caller whose command fills the
    // rest asks for its request alone.
    vsm::uptr32 scratch(std::size_t size, std::size_t zeroed = SIZE_MAX);
    void* user(vsm::uptr32 addr, std::size_t size);

private:
    result string_query(unsigned cmd, int id, std::string& out);

    host::process* proc_;
    std::string node_;
    int fd_ = -1;
};

}  // namespace agent
