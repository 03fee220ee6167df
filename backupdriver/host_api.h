// The host kernel's facilities that the driver uses, named in namespace vsm as a kernel driver
// names them: one using-declaration per facility, grouped by the host header that holds it, so
// that a new dependency of the driver on the host shows up here. Declarations only; no state.
#pragma once

#include "host/kernel.h"

namespace vsm {

// Names that the C library also declares: the driver means the host kernel's.
using host::dev_t, host::loff_t, host::pid_t;

// host/types.h
using host::sector_t, host::u32, host::u64, host::uaddr_t, host::fmode_t, host::alloc_site;
using host::MAJOR, host::MINOR, host::MINORBITS, host::MINORMASK, host::MKDEV, host::NR_CPUS;
using host::PAGE_SHIFT, host::PAGE_SIZE, host::SECTOR_SHIFT, host::SECTOR_SIZE;
using host::IS_ERR, host::clear_bit, host::set_bit, host::hash_32;

// host/list.h
using host::list_head, host::INIT_LIST_HEAD, host::list_empty;
using host::list_add, host::list_add_tail, host::list_del, host::list_del_init, host::list_move;
using host::list_splice_init, host::list_splice_tail_init;

// host/rbtree.h
using host::rb_node, host::rb_root, host::rb_link_node, host::rb_insert_color, host::rb_erase;
using host::rb_first;

// host/printk.h
using host::printk;

// host/bug.h: BUG(), BUG_ON() and WARN_ON() are macros and need no declaration here.

// host/mm.h
using host::GFP_ATOMIC, host::GFP_KERNEL, host::GFP_NOFS, host::GFP_NOIO, host::gfp_t;
using host::__GFP_HIGH, host::__GFP_NOWARN, host::__GFP_REPEAT, host::KMALLOC_MAX_SIZE;
using host::kmalloc, host::kzalloc, host::kfree, host::vmalloc, host::vfree;
using host::SLAB_HWCACHE_ALIGN, host::kmem_cache, host::kmem_cache_create, host::kmem_cache_alloc;
using host::kmem_cache_free, host::kmem_cache_destroy;
using host::page, host::alloc_page, host::__free_page, host::page_address, host::page_private;
using host::set_page_private, host::kmap, host::kunmap, host::kmap_atomic, host::kunmap_atomic;
using host::KM_USER0, host::KM_USER1;
using host::NR_FILE_DIRTY, host::inc_zone_page_state, host::dec_zone_page_state;

// host/sync.h, host/percpu_counter.h
using host::atomic_t, host::atomic_read, host::atomic_set, host::atomic_inc, host::atomic_dec;
using host::atomic_add_return, host::atomic_inc_return, host::atomic_dec_return;
using host::smp_mb;
using host::percpu_counter, host::percpu_counter_init, host::percpu_counter_add;
using host::percpu_counter_inc, host::percpu_counter_sum, host::percpu_counters_outstanding;
using host::atomic_dec_and_test;
using host::spinlock_t, host::spin_lock_init, host::spin_unlock_irqrestore;
using host::spin_irqsave_guard;
using host::rwlock_t, host::rwlock_init, host::read_irqsave_guard, host::write_irqsave_guard;
using host::semaphore, host::sema_init, host::down, host::down_interruptible, host::down_trylock;
using host::up;
using host::rw_semaphore, host::down_read, host::up_read, host::down_write, host::up_write;
using host::mutex, host::mutex_init, host::mutex_lock, host::mutex_lock_interruptible;
using host::mutex_unlock;
using host::wait_queue_head_t, host::init_waitqueue_head;
using host::completion, host::init_completion, host::INIT_COMPLETION, host::complete;
using host::wait_for_completion, host::wait_for_completion_timeout;
using host::TASK_INTERRUPTIBLE, host::set_current_state, host::schedule_timeout;
using host::signal_pending;

// host/sched.h
using host::task_struct, host::current, host::TASK_COMM_LEN, host::set_task_comm;
using host::PF_LESS_THROTTLE, host::PF_NOFREEZE, host::set_user_nice, host::yield;
using host::HOST_NSIG, host::disallow_signal, host::flush_signals;
using host::fatal_signal_pending;
using host::kthread_create, host::kthread_should_stop, host::kthread_stop, host::wake_up_process;
using host::msleep;
using host::mm_segment_t, host::USER_DS;

// host/time.h
using host::msecs_to_jiffies, host::get_seconds, host::getnstimeofday;

// host/uaccess.h
using host::access_ok, host::clear_user, host::copy_from_user, host::copy_to_user;
using host::get_fs, host::set_fs;

// host/fs.h
using host::file, host::inode, host::dentry, host::file_operations, host::fget, host::fput;
using host::poll_table_struct, host::vm_area_struct;
using host::__register_chrdev, host::__unregister_chrdev;
using host::super_block, host::get_super, host::drop_super, host::freeze_bdev, host::thaw_bdev;
using host::fsync_bdev, host::sync_blockdev, host::kstatfs, host::vfs_statfs;

// host/blkdev.h
using host::bio, host::bio_vec, host::bio_end_io_t, host::bio_alloc, host::bio_put;
using host::bio_add_page, host::bio_endio, host::bio_flagged, host::bio_split, host::bio_pair;
using host::bio_pair_release, host::READA, host::WRITE, host::BIO_EOF, host::BIO_UPTODATE;
using host::block_device, host::block_device_operations, host::bdget, host::bdgrab, host::bdput;
using host::blk_get_queue, host::blk_put_queue;
using host::blkdev_get, host::blkdev_put, host::FMODE_READ;
using host::gendisk, host::hd_struct, host::DISK_NAME_LEN, host::alloc_disk, host::add_disk;
using host::del_gendisk, host::put_disk, host::set_capacity;
using host::register_blkdev, host::unregister_blkdev;
using host::request_queue, host::queue_limits, host::make_request_fn, host::blk_alloc_queue;
using host::blk_cleanup_queue, host::blk_queue_make_request, host::blk_set_default_limits;
using host::blkdev_issue_flush;
using host::queue_physical_block_size, host::generic_make_request, host::generic_unplug_device;

// host/module.h
using host::module, host::MODULE_STATE_UNLOADED;

}  // namespace vsm
