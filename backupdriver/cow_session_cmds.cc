// The session commands: start (38), stop (22) and COW-file attachment (37), the stop of every
// session at unload, and the flush-and-retry removal of a snapshot device. All of them hold
// workLock while they act, so starts, stops and unloads happen one at a time.

#include <cstdio>

#include "backupdriver/clone.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"

namespace vsm {

inline constexpr int STOP_ATTEMPTS = 5;
inline constexpr unsigned STOP_RETRY_MS = 1000;
inline constexpr int MAX_SESSIONS = 16;

snap_shot_request* ssr_copy_in(unsigned long arg) {
    auto* ssr = kzalloc_obj<snap_shot_request>(GFP_KERNEL);
    if (!ssr) {
        printk(KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n", DRIVER_NAME);
        return nullptr;
    }
    if (copy_from_user(ssr, uaddr_t(arg), sizeof(*ssr))) {
        printk(KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n", DRIVER_NAME);
        kfree(ssr);
        return nullptr;
    }
    return ssr;
}

int ssr_copy_out(unsigned long arg, const snap_shot_request* ssr) {
    return copy_to_user(uaddr_t(arg), ssr, sizeof(*ssr)) ? -1 : 0;
}

// A stored path always ends within its array; a requested one that fills its array is taken
// cut, as a stored copy of it would be.
static bool backing_file_in_use(const snap_shot_request* ssr) REQUIRES(workLock) {
    registry_held_by_worklock();
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list)
        if (!std::strncmp(ssr->backing_file, cs->other_info->backing_file,
                          sizeof ssr->backing_file - 1))
            return true;
    return false;
}

// The started sessions for the reply of a command whose wait for workLock was interrupted:
// without workLock the count is not stable, so the registry is counted instead.
static int registered_sessions() { return ioctl_get_session_list_count(); }

cow_session* ioctl_start_vsm_session(snap_shot_request* ssr) {
    if (session_count > MAX_SESSIONS - 1) {
        printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n",
               DRIVER_NAME);
        return nullptr;
    }
    if (ssr->major == VSM_CLONE_MAJOR) {
        printk(KERN_ERR "%s: ERROR: Can not take snapshot of Vesmer Device!\n", DRIVER_NAME);
        return nullptr;
    }
    if (atomic_read(&shutdown_requested) == 1) {
        printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Vesmer sessions request.\n",
               DRIVER_NAME);
        return nullptr;
    }
    if (backing_file_in_use(ssr)) {
        ssr->id = -2;
        ssr->backing_file[sizeof ssr->backing_file - 1] = '\0';  // the path is printed
        printk(KERN_ERR "%s: ERROR: Backing file `%s' is already in use by another active session.\n",
               DRIVER_NAME, ssr->backing_file);
        return nullptr;
    }
    cow_session* cs = new_cow_session(ssr);
    if (!cs) {
        printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", DRIVER_NAME,
               ssr->major, ssr->minor);
        return nullptr;
    }
    printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", DRIVER_NAME,
           MAJOR(cs->dev), MINOR(cs->dev));
    if (start_cow_session(cs)) {
        printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", DRIVER_NAME,
               MAJOR(cs->dev), MINOR(cs->dev));
        stop_cow_session(cs);
        // A tracking session made for this session and never started goes with it.
        cts_release_unstarted(cs);
        put_cow_session(cs);
        return nullptr;
    }
    printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: vsm%d\n",
           DRIVER_NAME, MAJOR(cs->dev), MINOR(cs->dev), cs->clone_id);
    ssr->id = cs->clone_id;
    ssr->time = ulong32(cs->snap_info->snap_time);
    ssr->sec_get_freez = ulong32(cs->snap_info->sec_get_freez);
    ssr->nsec_get_freez = ulong32(cs->snap_info->nsec_get_freez);
    ssr->sec_froze = ulong32(cs->snap_info->sec_froze);
    ssr->nsec_froze = ulong32(cs->snap_info->nsec_froze);
    ssr->mode |= SESSION_STARTED;
    return cs;
}

// workLock is held from before the session exists until its reply has been copied out, so no
// other command sees the session before its starter knows whether the agent got the reply: a
// stop of the new id queued meanwhile runs after the start has taken a session with a lost
// reply down, and the count in the reply is the one right after this start.
// Copies the start's reply out: true, or false after logging.
static bool start_reply_out(unsigned long arg, const snap_shot_request* ssr) {
    if (!ssr_copy_out(arg, ssr)) return true;
    printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
    return false;
}

// The start and its reply with workLock held: 0, or -1.
static int start_and_reply(unsigned long arg, snap_shot_request* ssr) REQUIRES(workLock) {
    cow_session* cs = ioctl_start_vsm_session(ssr);
    ssr->active_sessions = session_count;
    if (start_reply_out(arg, ssr)) return cs ? 0 : -1;
    // The agent never learns the id: the session goes as a stop takes it down. workLock was
    // never let go, so the session registered under the new id is this one. Its start is no
    // baseline for the agent either: missed writes stay reported.
    if (cs) {
        cts_undo_baseline(cs);
        stop_vsm_session_locked(ssr);
    }
    return -1;
}

int handle_ioctlStartVS2(unsigned long arg) {
    snap_shot_request* ssr = ssr_copy_in(arg);
    if (!ssr) return -1;
    // The bit is this command's answer: one sent with the request is neither kept with the
    // session nor handed back by a start that started nothing.
    ssr->mode &= ~SESSION_STARTED;
    int r = -1;
    if (down_interruptible(&workLock) == 0) {
        r = start_and_reply(arg, ssr);
        up(&workLock);
    } else {
        // Interrupted before anything was started: the reply carries the registry's count.
        ssr->active_sessions = registered_sessions();
        start_reply_out(arg, ssr);
    }
    kfree(ssr);
    return r;
}

int bdev_stop_wait_flush(int major, int minor) {
    for (int attempt = 0; attempt < STOP_ATTEMPTS; ++attempt) {
        block_device* b = bdget(MKDEV(major, minor));
        if (b) {
            fsync_bdev(b);
            bdput(b);
        }
        if (blkdev_shutdown(minor) == 0) return 0;
        msleep(STOP_RETRY_MS);
    }
    return 1;
}

int stop_vsm_session_locked(snap_shot_request* ssr) {
    if (bdev_stop_wait_flush(VSM_CLONE_MAJOR, ssr->id)) {
        printk(KERN_ERR "%s: ERROR: Can not stop mounted vsm session vsm%d, please unmount and try again.\n",
               DRIVER_NAME, ssr->id);
        return 1;
    }
    lock_debug_down_write(&session_list_lock);
    cow_session* cs = get_cow_session_by_id(ssr->id);
    if (!cs) {
        up_write(&session_list_lock);
        return 0;
    }
    printk(KERN_INFO "%s: INFO: stopping vsm session vsm%d.\n", DRIVER_NAME, ssr->id);
    registry_unlink(cs);
    up_write(&session_list_lock);
    std::memcpy(ssr->backing_file, cs->other_info->backing_file, sizeof ssr->backing_file);
    stop_cow_session(cs);
    put_cow_session(cs);
    printk(KERN_INFO "%s: INFO: vsm session vsm%d stopped.\n", DRIVER_NAME, ssr->id);
    return 0;
}

int ioctl_stop_vsm_session(snap_shot_request* ssr) {
    if (down_interruptible(&workLock)) {
        ssr->active_sessions = registered_sessions();
        return 1;
    }
    int r = stop_vsm_session_locked(ssr);
    ssr->active_sessions = session_count;
    up(&workLock);
    return r;
}

int handle_ioctlStopVS(unsigned long arg) {
    snap_shot_request* ssr = ssr_copy_in(arg);
    if (!ssr) return -1;
    int result = ioctl_stop_vsm_session(ssr) ? -1 : 0;
    if (ssr_copy_out(arg, ssr)) result = -1;
    kfree(ssr);
    return result;
}

// The first registered session, or null. workLock held: the registry cannot change meanwhile.
static cow_session* first_registered_session() REQUIRES(workLock) {
    registry_held_by_worklock();
    list_head* head = session_registry();
    return list_empty(head) ? nullptr : list_first_entry(head, cow_session, list);
}

// Each pass stops the first session and unlinks it (or gives up), so the next pass finds the
// one that followed it.
int stop_all_vsm_sessions() {
    while (cow_session* cs = first_registered_session()) {
        const int id = cs->clone_id;
        if (bdev_stop_wait_flush(VSM_CLONE_MAJOR, id)) {
            printk(KERN_ERR "%s: ERROR: Can not stop mounted vsm session vsm%d, please unmount and try again.\n",
                   DRIVER_NAME, id);
            return 1;
        }
        printk(KERN_INFO "%s: INFO: stopping vsm session vsm%d.\n", DRIVER_NAME, id);
        stop_cow_session(cs);
        lock_debug_down_write(&session_list_lock);
        registry_unlink(cs);
        up_write(&session_list_lock);
        // Until the unlink the session could still be found in the registry: a watchdog
        // inspection may have taken a reference after the stop's wait for its users.
        wait_for_no_users(cs);
        put_cow_session(cs);
        printk(KERN_INFO "%s: INFO: vsm session vsm%d stopped.\n", DRIVER_NAME, id);
    }
    return 0;
}

int ioctl_set_session_file(set_cow_file* scf) {
    down(&workLock);
    int r = 0;
    cow_session* cs = get_cow_session_by_id(scf->id);
    if (!cs) goto out;
    if (cs->cow_file) {
        printk(KERN_ERR "%s: ERROR: cow file already set on vsm session with id: %d.\n", DRIVER_NAME,
               scf->id);
        r = 1;
        goto out;
    }
    cs->cow_file = fget(scf->fd);
    if (!cs->cow_file) {
        printk(KERN_ERR "%s: ERROR: could not get file for fd: %d.\n", DRIVER_NAME, scf->fd);
        r = 1;
        goto out;
    }
    // The path query reads it under session_list_lock.
    down_write(&session_list_lock);
    std::snprintf(cs->other_info->backing_file, sizeof cs->other_info->backing_file, "%.*s",
                  int(strnlen(scf->backing_file, sizeof scf->backing_file)), scf->backing_file);
    up_write(&session_list_lock);
out:
    up(&workLock);
    return r;
}

int handle_SetCowFile(unsigned long arg) {
    auto* scf = kzalloc_obj<set_cow_file>(GFP_KERNEL);
    if (!scf) {
        printk(KERN_ERR "%s: ERROR: Could not allocate set file request.\n", DRIVER_NAME);
        return 1;
    }
    if (copy_from_user(scf, uaddr_t(arg), sizeof(*scf))) {
        printk(KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", DRIVER_NAME);
        kfree(scf);
        return 1;
    }
    int r = ioctl_set_session_file(scf);
    kfree(scf);
    return r;
}

}  // namespace vsm
