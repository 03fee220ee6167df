// Draining the change-record queue into per-device extents.

#include "agent/changes.h"

#include <cerrno>

namespace agent {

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
        for (const change_record_usr_v2& rec : b.records) {
            device_changes& d = devices_[{rec.major, rec.minor}];
            d.extents.add(rec.start_sector, rec.num_sectors);
            ++d.records;
        }
        if (b.inqueue <= 0) return true;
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
