// The lock watchdog: a kernel thread that notices when the driver's lock traffic stops. Each
// acquisition of the main semaphores notifies it (lock_debug_down); it sleeps until a quiet
// period of 60 s has passed, a listing is requested or the module exits.

#include "backupdriver/cow.h"

namespace vsm {

inline constexpr unsigned LOCK_DEBUG_PERIOD_MS = 60000;

void lock_debug_down(semaphore* sem) {
    down(sem);
    atomic_inc(&lock_wait_count);
    wake_up(&lock_wait);
}

static bool lock_debug_event_pending() {
    return atomic_read(&lock_wait_count) || atomic_read(&lock_print_count) ||
           atomic_read(&global_shutdown);
}

int lock_debug_thread(void* /*data*/) {
    current->flags |= PF_NOFREEZE;
    set_user_nice(current, -20);
    printk(KERN_INFO "%s: INFO: vsm_watchdog: started.\n", DRIVER_NAME);
    complete(&lock_wait_done);

    for (;;) {
        long left = msecs_to_jiffies(LOCK_DEBUG_PERIOD_MS);
        if (!lock_debug_event_pending())
            left = wait_event_interruptible_timeout(lock_wait, lock_debug_event_pending(), left);
        if (kthread_should_stop()) {
            printk(KERN_INFO "%s: INFO: vsm_watchdog: stopped.\n", DRIVER_NAME);
            return 0;
        }
        if (left != 0 && !atomic_read(&lock_print_count)) {
            // Time remained: a notification (or the shutdown flag) ended the sleep. Each
            // notification starts a new quiet period.
            if (atomic_read(&lock_wait_count)) atomic_dec(&lock_wait_count);
            if (atomic_read(&global_shutdown)) msleep(10);
            continue;
        }
        // A quiet period passed or a listing was requested: the inspection of the locks is
        // made here once sessions exist.
        if (atomic_read(&lock_print_count)) atomic_dec(&lock_print_count);
    }
}

}  // namespace vsm
