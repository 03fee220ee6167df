// The change-record fetcher: drains the driver's one global queue (version 2 records) into merged
// extents per device, so that the backup jobs of one agent can share it. Thread-safe (one mutex,
// held across a whole drain); callers must be tasks of the control's process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/control.h"
#include "agent/extents.h"

namespace agent {

struct device_changes {
    extent_set extents;  // partition-relative sectors
    u64 records = 0;     // change records filed here
};

class change_log {
public:
    // `batch`: records asked for by one fetch (the driver answers up to that many).
    explicit change_log(control& ctl, int batch = 4096);

    // Fetches everything queued: an unblock before each fetch, so that none waits for records,
    // repeated while records remain. Answers false when a fetch failed (its records are lost
    // and the failure is counted as a loss); errno is set.
    bool drain();

    // Fetches so far that reported tracking incomplete (tracking 0), or failed. Tracking stayed
    // complete over an interval when this did not change from its start to its last drain.
    u64 losses() const;
    u64 records_fetched() const;
    u64 fetches() const;

    // The changes of one device gathered since the last take, and empties them.
    device_changes take(u64 major, u64 minor);
    // The same without emptying them.
    device_changes peek(u64 major, u64 minor) const;

private:
    // Adds one fetch's records to their devices. Called with mu_ held.
    void file(const std::vector<change_record_usr_v2>& recs);

    control& ctl_;
    int batch_;
    mutable std::mutex mu_;                                       // guards every field below
    std::map<std::pair<u64, u64>, device_changes> devices_;
    u64 losses_ = 0;
    u64 records_ = 0;
    u64 fetches_ = 0;
};

}  // namespace agent
