// The session queries of the control device: the number of sessions, the two session lists, the
// session of a device and the three texts of a session. Every worker walks the registry holding
// session_list_lock (read side) and fills a kernel copy; the handlers copy to user space after the walk.

#include "backupdriver/cow_ioctl.h"

#include "backupdriver/session.h"

namespace vsm {

inline constexpr int FIXED_SESSION_LIST_SIZE = 16;

// ---- workers ----

static void fill_session_list(session_list* e, cow_session* cs) {
    e->id = cs->clone_id;
    {
        spin_irqsave_guard g(&cs->pos_lock);
        e->changed_blocks = cs->pos;
    }
    e->block_size = static_cast<ulong32>(cs->chunk_size);
    if (const struct snap_info* si = cs->snap_info) {
        e->time = static_cast<ulong32>(si->snap_time);
        e->sec_get_freez = static_cast<ulong32>(si->sec_get_freez);
        e->nsec_get_freez = static_cast<ulong32>(si->nsec_get_freez);
        e->sec_froze = static_cast<ulong32>(si->sec_froze);
        e->nsec_froze = static_cast<ulong32>(si->nsec_froze);
    }
    e->mode = cs->mode;
    e->error = atomic_read(&cs->error);
}

// A start links its session before the session has its snapshot device and with it its id:
// until then clone_id is 0, which names no session, and the lookups pass the session by.
static bool has_id(const cow_session* cs) { return cs->clone_id > 0; }

int ioctl_get_session_list_count() {
    int n = 0;
    list_head* pos;
    down_read(&session_list_lock);
    list_for_each(pos, session_registry()) n++;
    up_read(&session_list_lock);
    return n;
}

int ioctl_get_session_list(session_list* sl, int size) {
    int n = 0;
    cow_session* cs;
    down_read(&session_list_lock);
    list_for_each_entry(cs, session_registry(), list) {
        if (n >= size) break;
        fill_session_list(&sl[n++], cs);
    }
    up_read(&session_list_lock);
    return 0;
}

int ioctl_get_vsm_device(snap_shot_request* ssr) {
    int ret = 255;
    cow_session* cs;
    down_read(&session_list_lock);
    list_for_each_entry(cs, session_registry(), list) {
        if (has_id(cs) && MAJOR(cs->dev) == static_cast<unsigned>(ssr->major) &&
            MINOR(cs->dev) == static_cast<unsigned>(ssr->minor)) {
            ssr->id = cs->clone_id;
            ret = 0;
            break;
        }
    }
    up_read(&session_list_lock);
    return ret;
}

// Copies a path with its NUL; a path that fills its whole buffer is copied whole.
static void copy_path(char* to, const char* from) {
    std::size_t n = strnlen(from, sizeof(get_string::string));
    if (n < sizeof(get_string::string)) n++;
    std::memcpy(to, from, n);
}

using text_of = const char* (*)(const cow_session* cs);

// Fills gs->string with the text of session gs->id: 0, or 255 when no session has the id.
static int get_session_text(get_string* gs, text_of text) {
    int ret = 255;
    cow_session* cs;
    down_read(&session_list_lock);
    list_for_each_entry(cs, session_registry(), list) {
        if (!has_id(cs) || cs->clone_id != gs->id) continue;
        if (cs->other_info) {
            copy_path(gs->string, text(cs));
            ret = 0;
        }
        break;
    }
    up_read(&session_list_lock);
    return ret;
}

int ioctl_get_real_device_path(get_string* gs) {
    return get_session_text(gs, [](const cow_session* cs) -> const char* {
        return cs->other_info->device_path;
    });
}

int ioctl_get_backing_file(get_string* gs) {
    return get_session_text(gs, [](const cow_session* cs) -> const char* {
        return cs->other_info->backing_file;
    });
}

int ioctl_get_session_error(get_string* gs) {
    bool found = false;
    cow_session* cs;
    down_read(&session_list_lock);
    list_for_each_entry(cs, session_registry(), list) {
        if (!has_id(cs) || cs->clone_id != gs->id) continue;
        read_error_msg(cs, gs->string);
        found = true;
        break;
    }
    up_read(&session_list_lock);
    if (!found) {
        std::memset(gs->string, 0, sizeof(gs->string));
        std::strcpy(gs->string, ERR_NONE);
    }
    return 0;
}

// ---- handlers ----

int handle_ioctlGetVSListCount(unsigned long arg) {
    int count = ioctl_get_session_list_count();
    if (copy_to_user(uaddr_t(arg), &count, sizeof(count))) return -1;
    return 0;
}

int handle_ioctlGetVSList(unsigned long arg) {
    constexpr std::size_t bytes = FIXED_SESSION_LIST_SIZE * sizeof(session_list);
    auto* sl = kzalloc_objs<session_list>(FIXED_SESSION_LIST_SIZE, GFP_KERNEL);
    if (!sl) {
        printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
        return -1;
    }
    int ret = 0;
    if (copy_from_user(sl, uaddr_t(arg), bytes)) {
        ret = -1;
    } else {
        ioctl_get_session_list(sl, FIXED_SESSION_LIST_SIZE);
        if (copy_to_user(uaddr_t(arg), sl, bytes)) {
            printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n", DRIVER_NAME);
            ret = -1;
        }
    }
    kfree(sl);
    return ret;
}

// A negative size or one beyond the largest allocation is an allocation failure; size 0 asks
// for nothing and gets nothing.
int handle_ioctlGetVSList2(unsigned long arg) {
    session_list_request req{};
    if (copy_from_user(&req, uaddr_t(arg), sizeof(req))) {
        printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n",
               DRIVER_NAME);
        return -1;
    }
    if (req.size == 0) return 0;
    std::size_t bytes = req.size > 0 ? std::size_t(req.size) * sizeof(session_list) : 0;
    session_list* sl = nullptr;
    if (req.size > 0 && bytes <= KMALLOC_MAX_SIZE)
        sl = kzalloc_objs<session_list>(std::size_t(req.size), GFP_KERNEL);
    if (!sl) {
        printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", DRIVER_NAME);
        return -1;
    }
    ioctl_get_session_list(sl, req.size);
    int ret = copy_to_user(uaddr_t(req.sl), sl, bytes) ? -1 : 0;
    kfree(sl);
    return ret;
}

int handle_ioctlGetVSDev(unsigned long arg) {
    snap_shot_request* ssr = ssr_copy_in(arg);
    if (!ssr) return -1;
    int ret = -1;
    if (ioctl_get_vsm_device(ssr) == 0) {
        if (copy_to_user(uaddr_t(arg), ssr, sizeof(*ssr)))
            printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n", DRIVER_NAME);
        else
            ret = 0;
    }
    kfree(ssr);
    return ret;
}

// The record exchange of a get_string around `worker`; the record is copied back also when
// no session has the id. The worker's 255 (no such session) gives -1.
static int get_string_exchange(unsigned long arg, int (*worker)(get_string* gs)) {
    auto* gs = kzalloc_obj<get_string>(GFP_KERNEL);
    if (!gs) {
        printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", DRIVER_NAME);
        return -1;
    }
    int ret = -1;
    if (copy_from_user(gs, uaddr_t(arg), sizeof(*gs))) {
        printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n", DRIVER_NAME);
    } else {
        int found = worker(gs);
        if (copy_to_user(uaddr_t(arg), gs, sizeof(*gs)))
            printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n", DRIVER_NAME);
        else
            ret = found == 0 ? 0 : -1;
    }
    kfree(gs);
    return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) {
    return get_string_exchange(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg) {
    return get_string_exchange(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg) {
    return get_string_exchange(arg, ioctl_get_session_error);
}

}  // namespace vsm
