// The module's main header: the glossary of the driver's abbreviations, the module record, the
// driver-wide semaphores and flags, the object caches and the typed allocation helpers, and load
// and unload. Each subsystem has its own header (listed below); this one is included by all.
// Concurrency: commands run concurrently (the ioctl entry takes no lock); the locks below say
// what they serialise. Lock order: workLock before session_list_lock; session_list_lock and a
// session's chunk preparation locks (session_work_lock, session.h) are never held together by
// the write path; nothing sleeps, allocates in a sleeping mode or copies to user space while a
// spin lock is held.
//
// Glossary (names of records, fields and locals throughout the driver):
//   cs     a snapshot session (cow_session, session.h); cts a change-tracking session (ct_session)
//   cc     a preserved chunk (cow_chunk, chunk.h): a chunk whose old contents have a COW-file slot
//   ic     an in-flight chunk (if_chunk, chunk.h): a chunk whose copy is under way; "anon" ones
//          carry one snapshot-device transfer and are never in a table
//   cl     one affected chunk of one request for one session (chunk_list, cow_write.h)
//   rbwl   a chunk's read/write lock node (rb_wl, cow_write.h); "wl" as a local
//   fc     a file copy (file_copy, fc.h): one bio's pages moved to or from a COW file
//   ub     an I/O thread's staging buffer in its own process memory (user_buffer, kfc.h)
//   hio    the snapshot-device handlers' argument bundle (handle_io, cow_virt.h)
//   si     the saved fields of a bio lent to another device (saved_info, cow_virt.h)
//   spc    a session's simple page cache, serving a failed session's snapshot device (session.h)
//   mrf    a make_request_fn; smrf the saved one of a hooked disk (saved_mrf, mrf.h); omrf the
//          hook installed in its place
//   sd     "shut down": a session's stop has begun (cow_session.sd), a replica's shutdown count
//   real / virt  the snapshotted device / the snapshot ("virtual") device, as in real_lock
//   ssr, scf, crr, cru  the control records snap_shot_request, set_cow_file and the change-record
//          request and its user array (vsmdriver.h)
//   zq     prefix of the cache type, the I/O-thread start record and the backlog steering value
//   jzr    the prefix of an agent process's name (is_jzr_process)
//
// Headers: session.h (sessions, their registry, change tracking), chunk.h (chunk tables),
// mrf.h (request-function hooks), fc.h (file copies, I/O-thread queues), kfc.h (staging-buffer
// file I/O), clone.h (snapshot block devices), cow_ioctl.h (control device and its commands),
// cow_write.h (write path and chunk copy), cow_virt.h (snapshot-device requests),
// cow_records.h (change-record queue), cow_iothread.h (I/O service threads), cow_watchdog.h
// (lock watchdog); vsmdriver.h is the control ABI shared with the agent.
#pragma once

#include <cstring>

#include "backupdriver/host_api.h"
#include "backupdriver/vsmdriver.h"

namespace vsm {

// The log prefix, passed as the first "%s" of every message.
inline constexpr const char DRIVER_NAME[] = "vsm";

// The module record: metadata "4.6.0 build 27", one build per target kernel release.
extern module vsm_module;
#define THIS_MODULE (&::vsm::vsm_module)

// ---- typed allocation ----
// One object (or `n` of them) of general memory for T, zeroed or not; null without memory. They
// sleep exactly when `gfp` may (GFP_KERNEL, GFP_NOIO, GFP_NOFS); GFP_ATOMIC never sleeps. The
// caller owns the memory and frees it with kfree. T must be a plain record. Each passes its
// caller's site on to the allocator, as every allocation helper of the driver does.
template <typename T>
T* kmalloc_obj(gfp_t gfp, alloc_site site = alloc_site::here()) {
    return static_cast<T*>(kmalloc(sizeof(T), gfp, site));
}
template <typename T>
T* kzalloc_obj(gfp_t gfp, alloc_site site = alloc_site::here()) {
    return static_cast<T*>(kzalloc(sizeof(T), gfp, site));
}
template <typename T>
T* kmalloc_objs(std::size_t n, gfp_t gfp, alloc_site site = alloc_site::here()) {
    return static_cast<T*>(kmalloc(n * sizeof(T), gfp, site));
}
template <typename T>
T* kzalloc_objs(std::size_t n, gfp_t gfp, alloc_site site = alloc_site::here()) {
    return static_cast<T*>(kzalloc(n * sizeof(T), gfp, site));
}

// ---- driver-wide locks and flags (values at load in vsm_init) ----
// workLock: plain semaphore, taken (uninterruptibly or interruptibly) by every command that
// changes the set of sessions or their files: start, stop, COW file, unload, the I/O-thread
// commands. Held across sleeping work (flushes, freezes, waits for references); never taken
// with a spin lock held or by the I/O path.
extern semaphore workLock;
extern atomic_t global_shutdown;      // 1 while loading and exiting
extern atomic_t shutdown_requested;   // 1 from the first unload on: starts are refused

// ---- object caches ----
using kmem_cache_zq = host::kmem_cache;

// Set at load, each null when its creation failed (allocations then use general memory);
// destroyed at exit.
extern kmem_cache_zq* record_cache;  // record_block (change records, a block an object)
extern kmem_cache_zq* saved_cache;   // saved_info
extern kmem_cache_zq* cl_cache;      // chunk_list
extern kmem_cache_zq* fc_cache;      // file_copy
extern kmem_cache_zq* rb_cache;      // struct rb_cache

// Object sizes of the five caches (the records' sizes on the 32-bit target).
inline constexpr std::size_t RECORD_CACHE_OBJ_SIZE = 44;
inline constexpr std::size_t SAVED_CACHE_OBJ_SIZE = 56;
inline constexpr std::size_t CL_CACHE_OBJ_SIZE = 40;
inline constexpr std::size_t FC_CACHE_OBJ_SIZE = 68;
inline constexpr std::size_t RB_CACHE_OBJ_SIZE = 24;

// Every allocation helper of the driver takes its caller's site last, as the allocators do
// (alloc_site, filled in at the call), and passes it on: fault injection then names the place
// that asked for the memory rather than the helper.
// Creates a hardware-cache-aligned cache of `size`-byte objects; the cache or null. May sleep.
kmem_cache_zq* kmem_cache_create_zq(const char* name, std::size_t size,
                                    alloc_site site = alloc_site::here());
// An atomic allocation from `cache`, or of `size` bytes of general memory when the cache is
// missing; retried once. Never sleeps: usable under spin locks and in completion context. The
// object is not zeroed; null without memory; the caller gives it back with free_common.
void* alloc_common(kmem_cache_zq* cache, std::size_t size, alloc_site site = alloc_site::here());
// Gives back an object of alloc_common to the same `cache` (null: general memory). Never sleeps.
void free_common(kmem_cache_zq* cache, void* record);
// alloc_common for a record of type T.
template <typename T>
T* alloc_common_obj(kmem_cache_zq* cache, alloc_site site = alloc_site::here()) {
    return static_cast<T*>(alloc_common(cache, sizeof(T), site));
}

// ---- load and unload (cow_main.cc) ----
// The module's init: sets the globals, the hook registry, the caches and the control device,
// and starts the watchdog. 0, or -1 after logging (nothing left behind). May sleep.
int vsm_init();
// The module's exit: stops the watchdog, unloads (vsm_unload), unregisters the control device
// and destroys the caches. May sleep.
void vsm_exit();
// Takes workLock; refuses new starts from now on, stops every session, ends change tracking and
// drops its records, frees the hook registry. 0, or 1 when a snapshot device stays open (the
// sessions from it on keep running). May sleep.
int vsm_unload();
// The unload command: 0 unloaded, -1 refused (vsm_unload's 1). May sleep.
int handle_ioctlUnload(unsigned long arg);

}  // namespace vsm
