// Helpers for the host core tests: the shared polling wait, and a look at how many sleepers a
// primitive has queued (under the primitive's own lock).
#pragma once

#include "host/list.h"
#include "host/sync.h"
#include "tests/common/eventually.h"

namespace host::testing {

using ::testutil::eventually;

// Entries on `list`, counted under `lock`.
inline int queued(spinlock_t* lock, list_head* list) {
    unsigned long flags = __spin_lock_irqsave(lock);
    int n = 0;
    list_head* pos;
    list_for_each(pos, list)++ n;
    spin_unlock_irqrestore(lock, flags);
    return n;
}

}  // namespace host::testing
