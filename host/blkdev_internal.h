// Host-private links between the block layer's sources: bios and queues (blkdev.cc), gendisks
// and partitions (genhd.cc), block-device records and their opens (bdev.cc). Never included
// above host/. Locks are named where each record is defined.
#pragma once

#include <cstddef>

#include "host/blkdev.h"

namespace host {

// The added disk that serves dev with a reference on it and on its owner module, or null (no
// disk, or its module is going away). gendisk_put_open drops both.
gendisk* gendisk_get_open(dev_t dev, int* partno);
void gendisk_put_open(gendisk* disk);
// Partition partno of the disk (0: part0), or null; read under the disk's partition lock.
hd_struct* gendisk_part(gendisk* disk, int partno);

// True while anything but the owner's own reference holds the disk (an open device).
bool gendisk_in_use(gendisk* disk);
// The name of partition partno of the disk ("sda1", "ram0p1"; the disk's name for 0).
void disk_part_name(const gendisk* disk, int partno, char* buf, std::size_t size);

// A bio that is never refused (no fault injection): the host's own partition reads.
bio* bio_alloc_nofail(int nr_iovecs);

// ---- plugs (host/plug.cc) ----
// While the calling task is plugged, the bios a request-based disk is given gather on the task
// and are handed to the disk together. All calls act on the calling task; none sleeps.
using plug_dispatch_fn = void(gendisk* disk, bio** bios, std::size_t n);
void blk_start_plug();   // plugs the task (plugs nest)
void blk_finish_plug();  // the outermost end hands the gathered bios over
// Called by a request-based disk's make_request_fn: true when the bio now waits on the task's
// plug, to reach `dispatch` with the disk's other plugged bios in submission order; false when
// the task is not plugged.
bool blk_plug_bio(gendisk* disk, bio* b, plug_dispatch_fn* dispatch);
// Hands every plugged bio of the task over; the scheduler calls it before the task sleeps, so
// that a task never waits for a bio of its own plug.
void blk_flush_plug();

}  // namespace host
