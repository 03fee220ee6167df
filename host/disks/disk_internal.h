// Host-private interface between the host's disks and their common parts in disk.cc: the test
// controls of disk.h (kept in a record at gendisk->host_private) and the allocation of disk
// indexes and minors under a block major. Thread-safe.
#pragma once

#include "host/blkdev.h"

namespace host {

// Serves one bio that a test released from the hold queue, the disk's usual way.
using disk_serve_fn = void(gendisk* disk, bio* b);

// Attaches the controls to the disk (before add_disk); false when memory is short.
bool disk_ctl_attach(gendisk* disk, disk_serve_fn* serve);
// Stops holding and gathering bios: those gathered for out-of-order service are served, those
// still held complete with -EIO in the calling thread, and no bio is held after. The controls
// stay, for the bios still being served.
void disk_ctl_quiesce(gendisk* disk);
// Quiesces the controls, then detaches and frees them once no barrier is draining the disk
// (barriers end once the bios being served have) and no release of held bios is serving them.
// No other bio of the disk may be inside a disk_ctl_ call meanwhile, nor enter one after: a disk
// with bios of its own in service quiesces, waits for them, and detaches then.
void disk_ctl_detach(gendisk* disk);
// Called by the make_request_fn for every bio, first: counts it in as accepted by the disk until
// disk_ctl_end (or the detach) ends it. An empty barrier (BIO_RW_BARRIER) is served here: it
// ends once every bio accepted before it has ended; a barrier with data fails with -EOPNOTSUPP.
// True when the bio was such a barrier and has ended. Sleeps for a barrier only.
bool disk_ctl_enter(gendisk* disk, bio* b);
// Called by the make_request_fn for every bio: true when the bio is now held by a test, or
// gathered to be served out of order (from the disk's reorder thread, in interrupt context).
bool disk_ctl_hold_bio(gendisk* disk, bio* b);
// Called when a bio is about to be served: counts it and answers the error it must complete
// with without moving data (an injected failure), or 0 to serve it.
int disk_ctl_start(gendisk* disk, bio* b);
// Called after a bio's data moved: counts its sectors.
void disk_ctl_served(gendisk* disk, bio* b);
// Ends a served (or failed) bio the way the test controls ask (disk_set_completion): its fields
// advanced as a request-based driver leaves them, or untouched; then bio_endio, and only after
// the end function has run is the bio counted out for the barriers. The caller is in the disk's
// completion context.
void disk_ctl_end(gendisk* disk, bio* b, int err);

// The lowest index whose minors [index * minors, (index + 1) * minors) are free under `major`,
// registering the major (as `name`) with its first disk; -1 when none of max_index is free.
int disk_index_claim(unsigned major, const char* name, int minors, int max_index);
// Gives the index back; the major is unregistered with its last disk.
void disk_index_release(unsigned major, const char* name, int index);

}  // namespace host
