// Session records for tests that call the driver's functions directly: set up in one place, as
// creation sets them up (init_cow_session_record), bound to a test's device, linked into the
// registry as a start links them and unlinked as a stop does, and freed with what they hold.
// Concurrency: the control thread makes and frees records; the registry helpers take the
// registry's locks as the start and stop do.
#pragma once

#include <gtest/gtest.h>

#include "backupdriver/cow.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"

namespace vsm::test {

// A record set up as creation leaves it before it binds a device (error text, satellites, chunk
// geometry, both chunk tables, the I/O-thread slots, every lock and tree), with snapshot-device
// number `id`; null, with a test failure, when that cannot be had. (major, minor) only name the
// device in the messages of a failed setup. Freed by free_session_record.
inline cow_session* new_session_record(int id = 0, int major = 0, int minor = 0) {
    cow_session* cs = alloc_cow_session();
    EXPECT_NE(cs, nullptr);
    if (!cs) return nullptr;
    if (init_cow_session_record(cs, major, minor)) {
        ADD_FAILURE() << "the session record could not be set up";
        put_cow_session(cs);
        return nullptr;
    }
    cs->clone_id = id;
    return cs;
}

// Gives cs the device `bdev` (a partition or a whole disk) as creation does: its number, its
// disk's major and first minor, its region on the disk. The session takes no reference: the
// device stays the test's.
inline void bind_session_device(cow_session* cs, block_device* bdev) {
    cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;
    cs->dev = bdev->bd_dev;
    cs->major = bdev->bd_disk->major;
    cs->first_minor = bdev->bd_disk->first_minor;
    cs->bdev = bdev;
}

// Links cs into the registry (session_list_head, session_count) as a start does. The caller
// holds workLock.
inline void link_session(cow_session* cs) {
    down_write(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    session_count++;
    up_write(&session_list_lock);
}

// Unlinks cs as a stop does; nothing when it is not linked. The caller holds workLock.
inline void unlink_session(cow_session* cs) {
    down_write(&session_list_lock);
    if (!list_empty(&cs->list)) {
        list_del_init(&cs->list);
        session_count--;
    }
    up_write(&session_list_lock);
}

// link_session and unlink_session under workLock.
inline void register_session(cow_session* cs) {
    lock_debug_down(&workLock);
    link_session(cs);
    up(&workLock);
}
inline void unregister_session(cow_session* cs) {
    lock_debug_down(&workLock);
    unlink_session(cs);
    up(&workLock);
}

// Frees an unlinked record and everything it holds but its device, which bind_session_device
// left the test's. Null is fine.
inline void free_session_record(cow_session* cs) {
    if (!cs) return;
    EXPECT_TRUE(list_empty(&cs->list)) << "a registered session is not freed";
    cs->bdev = nullptr;
    put_cow_session(cs);
}

}  // namespace vsm::test
