// The control device "/dev/vsmdriver" and its commands: the file operations and the dispatcher
// (cow_ioctl.cc), the session commands start, stop and COW file (cow_session_cmds.cc) and the
// session queries (cow_query.cc). The handlers of the other subsystems' commands are declared
// with their subsystem (cow_records.h, cow_iothread.h, cow_watchdog.h, session.h, cow.h).
// Concurrency: the ioctl entry takes no lock; a handler copies its record in, calls its worker
// and copies the record out, never touching user memory with a lock held. Start, stop and COW
// file hold workLock while they act; the queries hold session_list_lock while they read.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;

// ---- the control device (cow_ioctl.cc) ----
extern file_operations cow_file_opts;  // owner set at load
extern atomic_t users;                 // open handles of the control device

// Counts an open handle. 0; does not sleep.
int cow_open(inode* inode, file* filp);
// Counts a handle out; the last one marks every running session's tracking as having missed
// writes and drops the queued change records. 0. May sleep (the tracking read side).
int cow_release(inode* inode, file* filp);
// The device's data operations do nothing: 0. They do not sleep.
ssize_t cow_read(file* filp, uaddr_t buf, size_t count, loff_t* pos);
ssize_t cow_write(file* filp, uaddr_t buf, size_t count, loff_t* pos);
unsigned int cow_poll(file* filp, poll_table_struct* wait);
int cow_mmap(file* filp, vm_area_struct* vma);
// The dispatcher: runs the handler whose full command value is `cmd` and answers its result;
// -1 after logging for an unknown command. May sleep (as the handler does).
long cow_ioctl_unlocked(file* filp, unsigned int cmd, unsigned long arg);
int cow_ioctl(inode* inode, file* filp, unsigned int cmd, unsigned long arg);

// The old start command: always refused, -255 after logging. Does not sleep.
int handle_ioctlStartVS(unsigned long arg);
// Fills vi with the driver's version; 0. Does not sleep.
int ioctl_get_version(version_info* vi);
// The version command: 0, or -1 when the record cannot be copied out. May sleep.
int handle_ioctlGetVersion(unsigned long arg);

// ---- session commands (cow_session_cmds.cc) ----
// Record exchange of a snap_shot_request: a zeroed kernel copy of the user's record, owned by the
// caller (kfree), or null after logging; ssr_copy_out answers 0 or -1 and logs nothing. Both may
// sleep.
snap_shot_request* ssr_copy_in(unsigned long arg);
int ssr_copy_out(unsigned long arg, const snap_shot_request* ssr);
// The start command: takes workLock interruptibly and holds it until the reply is out; 0 started,
// -1 refused or failed (a start whose reply cannot be copied out is stopped again). May sleep.
int handle_ioctlStartVS2(unsigned long arg);
// Checks the request and creates and starts its session, filling the reply fields: the
// session (owned by the registry), or null after logging. workLock held by the caller (the
// start's handler holds it until the reply is out). May sleep.
cow_session* ioctl_start_vsm_session(snap_shot_request* ssr) REQUIRES(workLock);
// The stop command: 0 stopped (or no such session), -1 otherwise. May sleep.
int handle_ioctlStopVS(unsigned long arg);
// Takes workLock interruptibly and stops session ssr->id; fills the reply's COW file path and
// active_sessions. 0 (stopped, or no such session), or 1 (interrupted, device in use). May sleep.
int ioctl_stop_vsm_session(snap_shot_request* ssr);
// The stop of session ssr->id with workLock held by the caller: flushes and removes its snapshot
// device (retrying while it is open; 1 when it stays open, and the session keeps running), then
// unlinks it under session_list_lock, stops and releases it and puts its COW file path into
// ssr->backing_file; 0 also when no session has the id. May sleep.
int stop_vsm_session_locked(snap_shot_request* ssr) REQUIRES(workLock);
// Stops and releases every registered session, workLock held by the caller: 0, or 1 when one
// snapshot device stays open (it and the sessions after it keep running). May sleep.
int stop_all_vsm_sessions() REQUIRES(workLock);
// Flushes device (major, minor) and removes snapshot device `minor`, up to five attempts a
// second apart: 0 removed (or none), 1 still open. May sleep.
int bdev_stop_wait_flush(int major, int minor);
// The COW-file command: 0 attached (or no such session), 1 refused or failed. May sleep.
int handle_SetCowFile(unsigned long arg);
// Takes workLock and attaches file scf->fd as session scf->id's COW file, with its path: 0 (also
// for an unknown id), 1 already attached or no such file. May sleep.
int ioctl_set_session_file(set_cow_file* scf);

// ---- session queries (cow_query.cc) ----
// The workers take session_list_lock (read side) while they read the registry and may sleep in
// it; the handlers copy to user space after the walk. Workers answer 0 found, 255 not found
// (the error query: always 0); handlers 0, or -1 (not found or a failed copy).
int ioctl_get_session_list_count();                      // the number of registered sessions
int ioctl_get_session_list(session_list* sl, int size);  // at most `size` entries; 0
int ioctl_get_vsm_device(snap_shot_request* ssr);        // sets ssr->id
int ioctl_get_real_device_path(get_string* gs);
int ioctl_get_backing_file(get_string* gs);
int ioctl_get_session_error(get_string* gs);             // "NO ERROR" for an unknown id
int handle_ioctlGetVSListCount(unsigned long arg);
int handle_ioctlGetVSList(unsigned long arg);
int handle_ioctlGetVSList2(unsigned long arg);
int handle_ioctlGetVSDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);

}  // namespace vsm
