// The process record behind the opaque `process` of host/sched.h: its user address space
// (host/uaccess.cc), its descriptor table (host/fs.cc) and its signal sets (host/sched.cc).
// Host-private; never included above host/.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "host/fs.h"
#include "host/percpu.h"
#include "host/sched.h"

namespace host {

struct user_region {
    uaddr_t start;
    std::size_t size;  // page-rounded
    // Shared by the map and every copy in progress: a copy takes its reference under mm_lock
    // and moves the bytes outside it, so an unmap during a copy frees nothing under it.
    std::shared_ptr<unsigned char[]> mem;
};

// The lowest address user_map hands out.
inline constexpr uaddr_t USER_MAP_BASE = 0x08000000u;

struct process {
    pid_t pid;
    char comm[TASK_COMM_LEN];
    // Both read on every system call by all the process's threads, changed seldom: per-CPU
    // reader locks, so that readers on different CPUs share no cache line.
    core::brlock mm_lock;                     // guards regions and next_map; copies read
    std::map<uaddr_t, user_region> regions;   // by start address
    uaddr_t next_map;                         // where user_map looks first
    core::brlock files_lock;                  // guards files; never held while calling f_op
    std::vector<file*> files;                 // fd -> file, null when free
    unsigned long long ignored_signals = 0;   // bit (sig-1): the handler table of all its tasks
    unsigned long long shared_pending = 0;    // bit (sig-1): signals sent to the whole process
                                              // (both atomic access)
};

// Defined by the file layer: closes every descriptor of the process (process_destroy).
void process_close_all_files(process* p);
// Installs f (holding one reference) at the lowest free descriptor; answers it.
int process_install_fd(process* p, file* f);

}  // namespace host
