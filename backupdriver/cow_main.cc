// Module load and unload: the global state, the five object caches with their fallback to
// general memory, the control device registration and the watchdog's start handshake.

#include <algorithm>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_ioctl.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

#ifndef VSM_KERNEL_RELEASE
#define VSM_KERNEL_RELEASE "2.6.32-042stab104.1"
#endif

namespace vsm {

module vsm_module = {
    "vsmdriver", "4.6.0 build 27", "Linux Vesmer Driver", "Proprietary", VSM_KERNEL_RELEASE,
    vsm_init,    vsm_exit,         {},                    MODULE_STATE_UNLOADED,
};

list_head session_list_head;
int session_count;
list_head ct_list_head;
list_head record_list;
list_head cow_pids_list;
semaphore workLock;
rw_semaphore session_list_lock;
rwlock_t cow_thread_lock;
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t shutdown_requested;
atomic_t users;
task_struct* lock_debug_thread_task;
wait_queue_head_t lock_wait;
percpu_counter lock_wait_count;
atomic_t lock_print_count;
completion lock_wait_done;
atomic_t total_cow_pages;
unsigned long zq_max_chunk_buffer = 160;
kmem_cache_zq* record_cache;
kmem_cache_zq* saved_cache;
kmem_cache_zq* cl_cache;
kmem_cache_zq* fc_cache;
kmem_cache_zq* rb_cache;

kmem_cache_zq* kmem_cache_create_zq(const char* name, std::size_t size, alloc_site site) {
    return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr, site);
}

void* alloc_common(kmem_cache_zq* cache, std::size_t size, alloc_site site) {
    void* record = cache ? kmem_cache_alloc(cache, GFP_ATOMIC, site) : kmalloc(size, GFP_ATOMIC, site);
    if (record) return record;
    return cache ? kmem_cache_alloc(cache, GFP_ATOMIC, site) : kmalloc(size, GFP_ATOMIC, site);
}

void free_common(kmem_cache_zq* cache, void* record) {
    if (cache)
        kmem_cache_free(cache, record);
    else
        kfree(record);
}

// Destroys the caches that exist, in the fixed order of unwinding and exit.
static void destroy_caches() {
    kmem_cache_zq** caches[] = {&record_cache, &saved_cache, &cl_cache, &rb_cache, &fc_cache};
    for (kmem_cache_zq** c : caches) {
        if (*c) kmem_cache_destroy(*c);
        *c = nullptr;
    }
}

// The cache sizes given are the records' sizes on the 32-bit target; on a host where a record is
// larger, its cache is made with the host size so that every object holds a whole record.
static kmem_cache_zq* create_cache(const char* name, std::size_t target_size,
                                   std::size_t host_size, alloc_site site = alloc_site::here()) {
    return kmem_cache_create_zq(name, std::max(target_size, host_size), site);
}

static void create_caches() {
    record_cache = nullptr;
    record_cache = create_cache("jzr_record_cache", RECORD_CACHE_OBJ_SIZE, sizeof(record_block));
    if (!record_cache) printk(KERN_ERR "%s: ERROR: Could not create jzr record cache.\n", DRIVER_NAME);
    saved_cache = nullptr;
    saved_cache = create_cache("jzr_saved_cache", SAVED_CACHE_OBJ_SIZE, sizeof(saved_info));
    if (!saved_cache) printk(KERN_ERR "%s: ERROR: Could not create jzr saved cache.\n", DRIVER_NAME);
    cl_cache = nullptr;
    cl_cache = create_cache("jzr_chunk_list_cache", CL_CACHE_OBJ_SIZE, sizeof(chunk_list));
    if (!cl_cache) printk(KERN_ERR "%s: ERROR: Could not create jzr cunk list cache.\n", DRIVER_NAME);
    fc_cache = nullptr;
    fc_cache = create_cache("jzr_fc_cache", FC_CACHE_OBJ_SIZE, sizeof(file_copy));
    if (!fc_cache) printk(KERN_ERR "%s: ERROR: Could not create jrz fc cache.\n", DRIVER_NAME);
    rb_cache = nullptr;
    rb_cache = create_cache("jzr_rb_cache", RB_CACHE_OBJ_SIZE, sizeof(struct rb_cache));
    if (!rb_cache) printk(KERN_ERR "%s: ERROR: Could not create jzr rb cache.\n", DRIVER_NAME);
}

// Not analysed: it runs at load, before the control device and the watchdog exist, so the
// guarded globals it sets are nobody else's yet.
static void init_globals() NO_THREAD_SAFETY_ANALYSIS {
    atomic_set(&global_shutdown, 1);
    atomic_set(&shutdown_requested, 0);
    sema_init(&workLock, 1);
    init_rwsem(&session_list_lock);
    atomic_set(&users, 0);
    atomic_set(&total_cow_pages, 0);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    rwlock_init(&cow_thread_lock);
    spin_lock_init(&record_list_lock);
    init_waitqueue_head(&record_list_wait_queue);
    INIT_LIST_HEAD(&session_list_head);
    INIT_LIST_HEAD(&ct_list_head);
    INIT_LIST_HEAD(&record_list);
    INIT_LIST_HEAD(&cow_pids_list);
    session_count = 0;
    // The watchdog's state too: a command may come as soon as the control device is registered
    // (the lock listing wakes lock_wait; notifications only count).
    percpu_counter_init(&lock_wait_count, 0);
    atomic_set(&lock_print_count, 0);
    init_waitqueue_head(&lock_wait);
    init_completion(&lock_wait_done);
}

// Starts the watchdog thread and waits until it has logged its start. A failure to create it
// is logged and the module runs without a watchdog.
static void start_watchdog() {
    // The target kernels create it inside the host container; here every kernel thread is.
    task_struct* t = kthread_create(lock_debug_thread, nullptr, "vsm_watchdog");
    if (IS_ERR(t)) {
        lock_debug_thread_task = nullptr;
        printk(KERN_ERR "%s: ERROR: vsm watchdog failed to start!\n", DRIVER_NAME);
        return;
    }
    lock_debug_thread_task = t;
    wake_up_process(t);
    wait_for_completion(&lock_wait_done);
}

static int unwind_load() {
    destroy_caches();
    free_mrf_hash();
    return -1;
}

int vsm_init() {
    init_globals();
    if (!init_mrf_hash()) {
        printk(KERN_ERR "%s: ERROR: Could not init mrf hash!\n", DRIVER_NAME);
        return unwind_load();
    }
    create_caches();
    cow_file_opts.owner = THIS_MODULE;
    if (__register_chrdev(VSM_CHAR_MAJOR, 0, VSM_CHAR_MINORS, VSM_CHAR_NAME, &cow_file_opts) < 0) {
        printk(KERN_ERR "%s: ERROR: Could not register char device.\n", DRIVER_NAME);
        return unwind_load();
    }
    printk(KERN_INFO "%s: INFO: vsm driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", DRIVER_NAME,
           int(VSM_VERSION_MAJOR), int(VSM_VERSION_MINOR), int(VSM_VERSION_MAINT),
           int(VSM_VERSION_BUILD), NR_CPUS);
    atomic_set(&global_shutdown, 0);
    start_watchdog();
    return 0;
}

int vsm_unload() {
    lock_debug_down(&workLock);
    atomic_set(&shutdown_requested, 1);
    if (stop_all_vsm_sessions()) {
        printk(KERN_ERR "%s: ERROR: could not stop all vsm sessions!\n", DRIVER_NAME);
        up(&workLock);
        return 1;
    }
    // Tracking ends before its records go: stop_all_cts detaches the queued records from the
    // sessions it frees, so the flush (and a fetch racing it) never reads a freed session.
    stop_all_cts();
    shutdown_flush_changed_recores();
    free_mrf_hash();
    printk(KERN_INFO "%s: INFO: vsm driver has been shutdown.\n", DRIVER_NAME);
    up(&workLock);
    return 0;
}

int handle_ioctlUnload(unsigned long /*arg*/) { return vsm_unload() == 0 ? 0 : -1; }

void vsm_exit() {
    INIT_COMPLETION(lock_wait_done);
    atomic_set(&global_shutdown, 1);
    if (lock_debug_thread_task) {
        kthread_stop(lock_debug_thread_task);
        lock_debug_thread_task = nullptr;
    }
    vsm_unload();
    free_device_users();
    __unregister_chrdev(VSM_CHAR_MAJOR, 0, VSM_CHAR_MINORS, VSM_CHAR_NAME);
    destroy_caches();
    printk(KERN_INFO "%s: INFO: driver unloaded.\n", DRIVER_NAME);
}

}  // namespace vsm
