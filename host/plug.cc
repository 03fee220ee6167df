// The tasks' plugs: a bio that a request-based disk is given while its submitting task is
// plugged waits on that task (a thread-local list, so no lock) and reaches the disk's queue with
// the task's other plugged bios when the plug ends, when it has gathered a full batch, or when
// the task is about to sleep, so that the disk's elevator sees them together.
#include <cstddef>
#include <vector>

#include "host/blkdev_internal.h"

namespace host {
namespace {

inline constexpr std::size_t PLUG_MAX_BIOS = 512;

struct plugged {
    gendisk* disk;
    plug_dispatch_fn* dispatch;
    bio* b;
};

struct task_plug {
    int depth = 0;
    std::vector<plugged> bios;  // submission order
};

thread_local task_plug plug;

}  // namespace

void blk_start_plug() { plug.depth++; }

void blk_finish_plug() {
    if (plug.depth > 0 && --plug.depth == 0) blk_flush_plug();
}

bool blk_plug_bio(gendisk* disk, bio* b, plug_dispatch_fn* dispatch) {
    if (plug.depth == 0) return false;
    plug.bios.push_back({disk, dispatch, b});
    if (plug.bios.size() >= PLUG_MAX_BIOS) blk_flush_plug();
    return true;
}

void blk_flush_plug() {
    if (plug.bios.empty()) return;
    std::vector<plugged> all;
    all.swap(plug.bios);
    // One hand-over per disk, each with its bios in submission order.
    std::vector<bio*> run;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].disk) continue;
        gendisk* disk = all[i].disk;
        run.clear();
        for (std::size_t j = i; j < all.size(); ++j) {
            if (all[j].disk != disk) continue;
            run.push_back(all[j].b);
            all[j].disk = nullptr;
        }
        all[i].dispatch(disk, run.data(), run.size());
    }
}

}  // namespace host
