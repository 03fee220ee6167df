// The control device: its file operations, the handle count and the command dispatcher, which
// compares full command values (type, number, size and direction) against the command table.

#include <array>

#include "backupdriver/cow_ioctl.h"

#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/session.h"

namespace vsm {

// Connects the control device's callbacks to the driver. Open and release share one counter,
// users, and the release that brings it to zero ends change tracking for the running sessions. An
// ioctl goes through cow_ioctl_unlocked to cow_ioctl, which looks the command up in ioctl_table
// and hands back the handler's result unchanged. Handlers receive the raw user argument and do
// their own copying.
file_operations cow_file_opts = {
    .owner = nullptr,  // set to this module at load
    .llseek = nullptr,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .ioctl = nullptr,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .compat_ioctl = nullptr,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
    .fsync = nullptr,
};

int cow_open(inode* /*inode*/, file* /*filp*/) {
    // Counts open files, not descriptors: duplicated or inherited descriptors share one open file,
    // which is released once.
    atomic_inc(&users);
    return 0;
}

// The last close ends the agent's view of change tracking: every running session's tracking is
// marked as having missed writes, and the queued records are dropped.
int cow_release(inode* /*inode*/, file* /*filp*/) {
    // With two handles open, the first close takes users from 2 to 1 and skips this; the second
    // reaches 0 and runs it.
    if (atomic_dec_and_test(&users)) {
        // Marked before the flush, so that records are not already gone while tracking still looks
        // complete.
        clear_all_cts();
        safe_flush_changed_records();
    }
    return 0;
}

ssize_t cow_read(file*, uaddr_t, size_t, loff_t*) { return 0; }
ssize_t cow_write(file*, uaddr_t, size_t, loff_t*) { return 0; }
unsigned int cow_poll(file*, poll_table_struct*) { return 0; }
int cow_mmap(file*, vm_area_struct*) { return 0; }

long cow_ioctl_unlocked(file* filp, unsigned int cmd, unsigned long arg) {
    // The null inode is fine because cow_ioctl ignores it. The int result widens with its sign, so
    // a handler's -1 stays negative.
    return cow_ioctl(nullptr, filp, cmd, arg);
}

int handle_ioctlStartVS(unsigned long /*arg*/) {
    printk(KERN_ERR "%s: ERROR: The vesmer or jzr-agent making this snapshot request is out of date. Please update to the latest version.\n",
           DRIVER_NAME);
    // A negative return reaches the caller as a failed ioctl with errno 255.
    return -255;
}

int ioctl_get_version(version_info* vi) {
    vi->major = VSM_VERSION_MAJOR;
    vi->minor = VSM_VERSION_MINOR;
    vi->maint = VSM_VERSION_MAINT;
    vi->build = VSM_VERSION_BUILD;
    return 0;
}

int handle_ioctlGetVersion(unsigned long arg) {
    version_info vi{};
    ioctl_get_version(&vi);
    // copy_to_user returns the number of bytes left uncopied, so a partial copy fails too.
    if (copy_to_user(uaddr_t(arg), &vi, sizeof(vi))) {
        printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n", DRIVER_NAME);
        return -1;
    }
    return 0;
}

namespace {

struct ioctl_entry {
    unsigned int cmd;
    int (*handler)(unsigned long arg);
};

// The array size is deduced, so a new command needs only its entry here. If two entries shared a
// value, the earlier would win.
constexpr std::array ioctl_table = {
    ioctl_entry{IOCTL_START_VS, handle_ioctlStartVS},
    ioctl_entry{IOCTL_STOP_VS, handle_ioctlStopVS},
    ioctl_entry{IOCTL_GET_VS_LIST, handle_ioctlGetVSList},
    ioctl_entry{IOCTL_GET_VS_DEV, handle_ioctlGetVSDev},
    ioctl_entry{IOCTL_GET_DEV_PATH, handle_ioctlGetDevPath},
    ioctl_entry{IOCTL_GET_BACKING_FILE, handle_ioctlGetBackingFile},
    ioctl_entry{IOCTL_GET_SESSION_ERROR, handle_ioctlGetSessionError},
    ioctl_entry{IOCTL_GET_CHANGED_RECORDS, handle_ioctlGetChangedRecords},
    ioctl_entry{IOCTL_UNBLOCK_CHANGE_RECORDS, handle_ioctlUnblockChangeRecords},
    ioctl_entry{IOCTL_LIST_LOCKS, handle_ioctlListLokcs},
    ioctl_entry{IOCTL_GET_VERSION, handle_ioctlGetVersion},
    ioctl_entry{IOCTL_GET_VS_LIST2, handle_ioctlGetVSList2},
    ioctl_entry{IOCTL_GET_VS_LIST_COUNT, handle_ioctlGetVSListCount},
    ioctl_entry{IOCTL_UNLOAD, handle_ioctlUnload},
    ioctl_entry{IOCTL_ERROR_CTS, handle_ioctlErrorCTS},
    ioctl_entry{IOCTL_SET_COW_FILE, handle_SetCowFile},
    ioctl_entry{IOCTL_START_VS2, handle_ioctlStartVS2},
    ioctl_entry{IOCTL_RUN_IO_THREAD, handel_RunIOThread},
    ioctl_entry{IOCTL_THREAD_WAIT_TIMEOUT, handle_ioctlThreadWaitTimeout},
    ioctl_entry{IOCTL_NO_THREAD_SHUTDOWN, handle_ioctlNoThreadShutdown},
    ioctl_entry{IOCTL_GET_CHANGED_RECORDS_V2, handle_ioctlGetChangedRecordsV2},
};

}  // namespace

int cow_ioctl(inode* /*inode*/, file* /*filp*/, unsigned int cmd, unsigned long arg) {
    for (const ioctl_entry& e : ioctl_table)
        if (e.cmd == cmd) return e.handler(arg);
    printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", DRIVER_NAME);
    return -1;
}

}  // namespace vsm
