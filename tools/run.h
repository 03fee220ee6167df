// The vsm program's backup rounds: a full backup, then incremental ones while a writer keeps the
// filesystem busy, each verified against the device at its snapshot instant when asked, then a
// report (text, or one JSON document). Runs on the calling thread.
//
// A run holds an exclusive lock on its source image for its whole length, names its COW files
// uniquely and makes them afresh, never overwrites an existing backup file unless forced, and
// removes what it made and did not finish (the COW files, every file of a failed or interrupted
// round: its image, or its delta and map). A failed round ends the run. SIGINT and SIGTERM (see
// interrupt.h) stop it at the next safe point: the writer after its current operation, the
// copy, restore or check in progress before its next request; the session is stopped and the
// filesystem unmounted cleanly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/backup.h"

namespace vsmtool {

// What keeps the filesystem busy while the backups run: the file writer on an ext filesystem,
// random blocks through the test filesystem, or nothing (the image is then attached read-only).
enum class writer_kind { files, random, none };

// The program's exit statuses; an interrupted run answers 128 + the signal (130, 143).
enum exit_status : int {
    exit_ok = 0,
    exit_failed = 1,        // a backup failed, or the run could not begin
    exit_usage = 2,         // the command line is wrong
    exit_not_verified = 3,  // a backup was made but does not match its snapshot instant
};

struct run_options {
    std::string command;           // "backup", "demo": named in the JSON report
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
    bool force = false;            // existing backup files may be overwritten
    bool progress = false;         // progress lines on standard error
    bool json = false;             // the report as one JSON document on standard output
    bool show_log = false;         // print the driver's kernel log lines at the end
};

// Runs everything and reports. Answers the exit status: exit_ok when every round made its backup
// and, with verification, every backup matched and passed e2fsck.
int run_backups(const run_options& opt);

// The file names of the rounds' backup images.
std::string backup_image_name(const run_options& opt, const std::string& device_name, int round);
// Every file round `round` may write: its image; under the delta format, from round 2, also a
// delta and the delta's map (a round that cannot build on the previous one writes the image).
std::vector<std::string> round_files(const run_options& opt, const std::string& device_name,
                                     int round);

// The driver's lines of the kernel log, on standard output (standard error with `to_stderr`).
void print_driver_log(bool to_stderr = false);

}  // namespace vsmtool
