// The lock watchdog: a kernel thread that notices when the driver's lock traffic stops. Each
// acquisition of the main semaphores notifies it (lock_debug_down: a counter raised, no
// wake-up); it sleeps 60 s periods until one passes without a notification (60 to 120 s after
// the last), a listing is requested or the module exits, and then probes every lock it knows,
// reporting those it cannot get within about 6 s.
// Concurrency: the notification counters are atomics, read and changed without a lock; the
// inspection holds a reference on each session and in-flight chunk it looks at, and each lock
// only for a moment. It gives a session back once done with it, or once its stop has begun, so
// that a stop waits at most for the probe under way.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

extern task_struct* lock_debug_thread_task;  // the watchdog thread, or null
extern wait_queue_head_t lock_wait;   // the watchdog sleeps here; listings and exit wake it
extern percpu_counter lock_wait_count;  // watchdog notifications since its period began
extern atomic_t lock_print_count;     // listing requests not yet served
extern completion lock_wait_done;     // completed once the watchdog has started

// Takes `sem` with an uninterruptible down, then notifies the watchdog (raises lock_wait_count;
// never wakes it). May sleep.
void lock_debug_down(semaphore* sem) ACQUIRE(sem);
// The same for either side of a reader-writer semaphore. May sleep.
void lock_debug_down_read(rw_semaphore* sem) ACQUIRE_SHARED(sem);
void lock_debug_down_write(rw_semaphore* sem) ACQUIRE(sem);
// The watchdog thread's function: runs until kthread_stop; 0. Sleeps.
int lock_debug_thread(void* data);
// Lock probes: up to 600 non-blocking attempts, 10 ms of sleep after each failure (about 6 s).
// 0 with the lock held (the caller releases it), 1 when every attempt failed. Sleep between
// attempts, so neither is called with a spin lock held.
int lock_debug_sem_lock(semaphore* sem) TRY_ACQUIRE(0, sem);
// The same for the read side of a reader-writer semaphore (the caller gives it back with up_read).
int lock_debug_rwsem_read_lock(rw_semaphore* sem) TRY_ACQUIRE_SHARED(0, sem);
// On success the spin lock is held with local interrupts disabled and *flags holds the state
// to give back: the caller releases it with spin_unlock_irqrestore(lock, *flags).
int lock_debug_lock(spinlock_t* lock, unsigned long* flags) TRY_ACQUIRE(0, lock);
// Asks the watchdog for one listing (served by its next inspection); 0, never blocks.
int ioctl_list_locks();
// The listing command: ioctl_list_locks. 0; does not sleep.
int handle_ioctlListLokcs(unsigned long arg);

}  // namespace vsm
