// The sleepers a host primitive has queued, counted under the primitive's own lock: how a test
// sees that the threads it started have reached a semaphore, a mutex, a wait queue or a
// completion and wait there.
#pragma once

#include "host/list.h"
#include "host/sync.h"

namespace testutil {

// Entries on `list`, counted under `lock`.
inline int queued(host::spinlock_t* lock, host::list_head* list) {
    unsigned long flags = host::__spin_lock_irqsave(lock);
    int n = 0;
    host::list_head* pos;
    list_for_each(pos, list)++ n;
    host::spin_unlock_irqrestore(lock, flags);
    return n;
}

// Tasks asleep in a down of `s` (of either side of `rw`), a lock of `m`, on `q`, or waiting for
// `c`.
inline int waiters(host::semaphore* s) { return queued(&s->lock, &s->wait_list); }
inline int waiters(host::rw_semaphore* rw) { return queued(&rw->lock, &rw->wait_list); }
inline int waiters(host::mutex* m) { return queued(&m->wait_lock, &m->wait_list); }
inline int waiters(host::wait_queue_head_t* q) { return queued(&q->lock, &q->task_list); }
inline int waiters(host::completion* c) { return waiters(&c->wait); }

}  // namespace testutil
