// The vsm program's backup rounds: a full backup, then incremental ones while a writer keeps the
// filesystem busy, each verified against the device at its snapshot instant, then a report.
// Runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/backup.h"
#include "tools/system.h"

namespace vsmtool {

struct run_options {
    std::string title;             // the report's first line
    std::string image;             // the disk image
    int partition = 1;             // 0: the whole disk
    int rounds = 2;                // one full backup, then rounds-1 incremental ones
    int threads = 2;               // I/O threads of each session
    writer_kind writer = writer_kind::none;
    agent::incremental_format format = agent::incremental_format::full;
    std::uint64_t ops = 200;       // writer operations before the first round and between rounds
    std::uint64_t seed = 1;
    std::string out_dir;           // backup images go here
    std::string cow_dir;           // and the COW files here
    bool verify = true;
    bool progress = false;         // progress lines (standard output is a terminal)
    bool show_log = false;         // print the driver's kernel log lines at the end
};

// Runs everything and prints the report. Answers the exit status: 0 when every round made its
// backup and, with verification, every backup matched and passed e2fsck.
int run_backups(const run_options& opt);

// The driver's lines of the kernel log.
void print_driver_log();

}  // namespace vsmtool
