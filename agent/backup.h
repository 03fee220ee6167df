// Full and incremental backups of one device, round by round: snapshot, read (all of it, or the
// changed extents: over a reflink or sparse copy of the previous image, or into a delta of its
// own), stop. Every image is written sparse: blocks the device reads as zeros are holes.
// Concurrency: one thread (a task of the control's process) drives a job; jobs of other devices
// may share its change_log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/changes.h"
#include "agent/control.h"
#include "agent/reader.h"
#include "agent/session.h"

namespace agent {

// How the start command is issued: `issue` drains, starts and answers whether the session
// started. A wrapper may freeze the filesystem around it to capture the snapshot instant.
using start_wrapper = std::function<bool(const std::function<bool()>& issue)>;

// What an incremental round writes. `full`: a complete image, made from a reflink of the
// previous one where the filesystem can share extents (else a sparse copy of its data) with the
// changed extents written over it. `delta`: only the changed extents, in a sparse file
// (delta_path_for the round's image) with its JSON map; restore_image makes it whole.
enum class incremental_format { full, delta };

struct job_config {
    std::string device_node;  // e.g. "/dev/sda1"
    std::string device_name;  // e.g. "sda1"
    int major = 0, minor = 0;
    session_config session;   // COW files and I/O threads
    copy_options copy;        // snapshot reads; its cancel flag also stops the copy below
    // Progress of copying the previous image under a `full` incremental (nothing to report
    // when it is reflinked).
    progress_fn base_progress;
    unsigned long long bfree = 0;
    start_wrapper around_start;
    // Called at the end of each round that started, while the session still runs and its COW
    // files still exist, just before the stop (e.g. to see how full the COW folder got).
    std::function<void(const snapshot_session&)> before_stop;
    incremental_format format = incremental_format::full;
};

struct round_report {
    int round = 0;
    bool ok = false;
    bool incremental = false;  // only changed extents were read from the snapshot
    bool fell_back = false;    // an incremental was due, but a full backup was taken
    std::string note;          // why the round was full
    std::string error;
    std::string image;         // the round's image: a full one, or a delta
    bool delta = false;        // the image is a delta (its map beside it)
    std::vector<std::string> files;  // every file the round wrote (the image, a delta's map)
    int session_id = 0;
    double freeze_get_ms = 0;  // the driver's time to obtain the freeze
    double freeze_ms = 0;      // from the freeze until after the thaw
    u64 device_bytes = 0;
    u64 bytes_read = 0;        // from the snapshot device
    u64 requests = 0;
    double read_seconds = 0;
    u64 changed_blocks = 0;    // chunks preserved in the COW files
    u64 records = 0;           // change records behind this round's extents
    u64 extents = 0;           // extents read (incremental)
    u64 image_written = 0;     // bytes written to the image (a sparse image skips the zeros)
    bool base_reflinked = false;  // the previous image was reflinked, not copied
    u64 base_copied = 0;       // bytes written copying the previous image
    double base_seconds = 0;   // time spent on that copy
};

class backup_job {
public:
    backup_job(control& ctl, change_log& log, job_config cfg);

    // One round into the image file `image` (an incremental delta round writes
    // delta_path_for(image) and its map instead); false with rep.error on failure, after which
    // the next round is a full one. A round is incremental when a previous one succeeded and no
    // fetch since the previous start said tracking may have missed writes.
    //
    // Which records belong to a round: right before its start the job drains the queue and
    // takes what was gathered for its device; right after the start it drains again. Those
    // taken before the start, with those gathered since the previous round's start, cover every
    // write between the two snapshot instants (writes after the new instant only add work:
    // reading them from the new snapshot yields the snapshot's data). The start clears the
    // tracking session's error flag, so a loss must be seen by a fetch before it: the drain
    // right before the start is that fetch. Sectors written to the previous round's snapshot
    // device are read again too: the previous image may hold those writes.
    bool run_round(const std::string& image, round_report& rep);
    // Makes the next round a full one.
    void forget_baseline() { prev_.clear(); }
    const std::string& last_image() const { return prev_; }
    const job_config& config() const { return cfg_; }

private:
    start_params params() const;
    // Drains, takes this device's changes into `before`, starts the session (through the
    // wrapper) and its I/O threads.
    bool start_round(snapshot_session& s, device_changes& before, round_report& rep);
    // Reads the snapshot into `image`: all of it, or the changes since `prev` when one is given.
    bool read_round(snapshot_session& s, const device_changes& changes, const std::string& prev,
                    const std::string& image, round_report& rep);
    bool read_incremental(snapshot_session& s, const std::vector<extent>& ext,
                          const std::string& prev, const std::string& image, round_report& rep,
                          copy_stats& st);

    control& ctl_;
    change_log& log_;
    job_config cfg_;
    std::string prev_;   // the previous round's image: the baseline of an incremental
    u64 loss_mark_ = 0;  // the log's loss count right after the previous round's start
    // What was written to the previous round's snapshot device, in partition sectors: the
    // previous image may hold it, the partition does not.
    device_changes written_to_prev_;
    int rounds_ = 0;
};

}  // namespace agent
