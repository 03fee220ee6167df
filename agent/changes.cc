// Draining the change-record queue into per-device extents.

#include "agent/changes.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace agent {
namespace {

// The sector past the record, 2^64 - 1 when that would pass 2^64 (as extent_set cuts it).
u64 record_end(const change_record_usr_v2& r) {
    const u64 end = r.start_sector + r.num_sectors;
    return end < r.start_sector ? std::numeric_limits<u64>::max() : end;
}

}  // namespace

change_log::change_log(control& ctl, int batch) : ctl_(ctl), batch_(batch > 0 ? batch : 1) {}

bool change_log::drain() {
    std::lock_guard<std::mutex> g(mu_);
    change_batch b;
    for (;;) {
        // The unblock makes the fetch return what is queued instead of waiting for `batch_`
        // records; the fetch itself resets it.
        ctl_.unblock_records();
        result r = ctl_.changed_records(batch_, b);
        ++fetches_;
        if (!r.ok()) {
            ++losses_;
            errno = r.err ? r.err : EIO;
            return false;
        }
        if (!b.tracking) ++losses_;
        records_ += b.records.size();
        file(b.records);
        if (b.inqueue <= 0) return true;
    }
}

// Consecutive records of one device that overlap or touch (a sequential writer's, or rewrites
// of one place) are added to its set as one extent, so that such a run costs one set insertion
// rather than one per record. Empty records add nothing, as in extent_set.
void change_log::file(const std::vector<change_record_usr_v2>& recs) {
    for (std::size_t i = 0; i < recs.size();) {
        const u64 major = recs[i].major, minor = recs[i].minor;
        device_changes& d = devices_[{major, minor}];
        std::size_t j = i;
        for (; j < recs.size() && recs[j].major == major && recs[j].minor == minor; ++j) {
            u64 start = recs[j].start_sector, end = record_end(recs[j]);
            for (; j + 1 < recs.size() && recs[j + 1].major == major && recs[j + 1].minor == minor &&
                   recs[j + 1].start_sector <= end && record_end(recs[j + 1]) >= start;
                 ++j) {
                start = std::min(start, recs[j + 1].start_sector);
                end = std::max(end, record_end(recs[j + 1]));
            }
            d.extents.add(start, end - start);
        }
        d.records += j - i;
        i = j;
    }
}

u64 change_log::losses() const {
    std::lock_guard<std::mutex> g(mu_);
    return losses_;
}

u64 change_log::records_fetched() const {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

u64 change_log::fetches() const {
    std::lock_guard<std::mutex> g(mu_);
    return fetches_;
}

device_changes change_log::take(u64 major, u64 minor) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find({major, minor});
    if (it == devices_.end()) return {};
    device_changes out = std::move(it->second);
    devices_.erase(it);
    return out;
}

device_changes change_log::peek(u64 major, u64 minor) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find({major, minor});
    return it == devices_.end() ? device_changes{} : it->second;
}

}  // namespace agent
