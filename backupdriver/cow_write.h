// The write path of a hooked disk and the chunk copy: the request function that preserves a
// chunk before a write reaches it (cow_write.cc), the per-chunk read/write lock nodes shared with
// the snapshot device, and the copy of a chunk's old contents into fresh pages queued to an I/O
// thread, with the page tree through which one device read serves every session (cow_copy.cc).
// Concurrency: the preparation of each chunk's entry is one step under that chunk's preparation
// lock (the session's session_work_lock stripe, session.h); the copies and waits that follow
// hold no driver-wide lock. A session's write_list_lock (spin
// lock, irqsave) guards its two lock-node trees and every node's reads and writes; chunk_lock
// and the if_locks stripes guard the chunk tables (chunk.h). A page tree belongs to one request and has no
// lock.
#pragma once

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;
struct cow_chunk;
struct if_chunk;

// A request is a write exactly when its direction bit is set and its read-ahead bit is not;
// the write path and the snapshot device both route on this. Does not sleep.
inline bool bio_is_write(const bio* b) { return (b->bi_rw & (WRITE | READA)) == WRITE; }

// ---- records ----

// One affected chunk of one request for one session. Owned by the request that made it: on the
// write path's private list (from cl_cache), or on the snapshot device's stack.
struct chunk_list {
    sector_t chunk;
    cow_session* cs;
    cow_chunk* cc;     // preserved record found at preparation, or null
    if_chunk* ic;      // in-flight record this entry holds a reference on, or null
    struct rb_wl* rbwl;
    struct bio* bio;   // the piece of a snapshot-device request
    int new_ic;        // 1 when this entry created ic
    list_head list;
};

// The read/write lock node of one chunk of one session; in write_locks while snapshot reads of
// the chunk are served from the real device, then in write_locked while writes still hold it.
// reads and writes change only under the session's write_list_lock; the last of them to drop
// to zero frees the node, or keeps it as the session's spare for the next read registration.
struct rb_wl {
    rb_node node;
    sector_t n;        // chunk index, the key
    sector_t reads;    // snapshot reads served from the real device now
    sector_t writes;   // writes of the real device holding the node
    atomic_t done;     // raised when reads drops to 0
    wait_queue_head_t wait;
};

// A cached page of a chunk read, keyed by absolute disk sector; from rb_cache, in one request's
// page tree.
struct rb_cache {
    rb_node node;
    sector_t n;
    page* p;
};

// ---- keyed trees ----
// A red-black tree of records T keyed by a sector: T has an `rb_node node` and a `sector_t n`.
// Equal keys go right on insertion; the search finds one of them. No lock of their own: the
// caller holds the tree's lock. Neither sleeps.
template <typename T>
T* sector_tree_search(const rb_root* root, sector_t key) {
    rb_node* n = root->rb_node;
    while (n) {
        T* rec = rb_entry(n, T, node);
        if (key < rec->n)
            n = n->rb_left;
        else if (key > rec->n)
            n = n->rb_right;
        else
            return rec;
    }
    return nullptr;
}

template <typename T>
void sector_tree_insert(rb_root* root, T* rec) {
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        if (rec->n < rb_entry(parent, T, node)->n)
            link = &parent->rb_left;
        else
            link = &parent->rb_right;
    }
    rb_link_node(&rec->node, parent, link);
    rb_insert_color(&rec->node, root);
}

// ---- the write path (cow_write.cc) ----

// The hook installed on a snapshotted disk's queue: runs __cow_request through generic_request.
// A write is counted as inside the hook of its disk from before it looks for the disk's sessions
// until the disk's own function has taken it (wait_for_hook_writes). 0. May sleep (chunk
// copies, waits).
int cow_request(request_queue* q, bio* b);
// Waits until every write that entered the hook of bdev's disk before the call has been taken by
// the disk's own function: one that looked for the disk's sessions before a session was listed
// may have missed it, and such a write must be on the disk before that session's snapshot is
// taken. Writes that enter after the call are not waited for. Under workLock (one caller at a
// time). Sleeps.
void wait_for_hook_writes(block_device* bdev) REQUIRES(workLock);
// One bio of a hooked disk: finds the sessions that claim it, copies the chunks it is the first
// to write, waits for copies and snapshot reads in flight, records the write for change
// tracking, then passes it to the disk's saved function and answers that function's result (a
// bio without one is ended with -5: 0). May sleep; takes session_list_lock (read side), the
// preparation lock of each chunk, the tracking read side, each released before the next.
int __cow_request(request_queue* q, bio* b);
// Appends to `list` one entry per chunk of b inside cs's partition that the request must copy
// or wait for (see cow_write.cc); each entry holds what it found (an in-flight reference, a
// lock node). The number appended; 0 and the session failed when an entry cannot be allocated
// (nothing of that chunk held). Takes each chunk's preparation lock in turn, and under it
// an if_locks stripe, chunk_lock and write_list_lock one at a time; may sleep (the locks, a GFP_NOIO
// allocation).
int get_affected_chunks(cow_session* cs, bio* b, list_head* list);
// Prepares a snapshot-device piece `cl` (chunk set) for direction rw (0 read, 1 write): looks up
// its preserved and in-flight records (an in-flight one is referenced); a read of a chunk in
// neither, or of a failed session, registers a reader lock node; a write of a chunk in neither
// creates its in-flight record (both semaphores held, cl->new_ic = 1). Always 0; a node or record
// that cannot be allocated is logged and left null. Takes the chunk's preparation lock (with
// the watchdog notification); may sleep (the lock, a GFP_NOIO allocation).
int prep_chunk_list(cow_session* cs, chunk_list* cl, int rw);
// 1 when the caller is one of the driver's I/O threads (whose COW-file writes are not
// intercepted), else 0. `sessions` and `b` are not used. Takes cow_thread_lock; does not sleep.
int is_cow_file_for_any_session(list_head* sessions, bio* b);
// An entry from cl_cache (not zeroed), or null; alloc_common's rules. Does not sleep.
chunk_list* alloc_chunk_list();
void put_chunk_list(chunk_list* cl);
// A lock node (not initialised), or null; one retry. May sleep (GFP_NOIO). Freed by put_rbwl.
rb_wl* alloc_rb_wl();
void put_rbwl(rb_wl* wl);
// Frees the spare node of a session that is being released. Takes write_list_lock; does not sleep.
void put_spare_rbwl(cow_session* cs);
// The lock node of `chunk` in `root`, or null; rb_instert_wl adds wl by wl->n. Caller holds the
// session's write_list_lock. Neither sleeps.
rb_wl* rb_serach_wl(rb_root* root, sector_t chunk);
void rb_instert_wl(rb_root* root, rb_wl* wl);
// A writer waits until wl's snapshot reads have ended (finish_read). May sleep; no lock held.
void wait_for_read(rb_wl* wl);
// Marks wl's reads ended and wakes its writers. Does not sleep; callable under write_list_lock.
void finish_read(rb_wl* wl);

// ---- the chunk copy (cow_copy.cc) ----

// Copies chunk ic->chunk of cs: a new cow_chunk at the session's next position, chunk_size bytes
// of fresh pages on copy bios (cut at the partition end), each served from `rb` (may be null)
// or read from `bdev` through `savedMRF`; the bytes of `merge_bio` over the chunk are laid on
// the pages (their count added to *copied when given). Then one reference on ic is taken for
// the I/O thread and ic queued (submit_ic_file_io). Answers the new preserved record, which the
// caller publishes in the chunk table; null on failure, with the session failed, the file copies
// ended and freed and ic->cc cleared; null as well, with the same undone but no error given,
// when the session is no longer valid once the reads are back (their data may be newer). The caller holds ic's real_lock and virt_lock (created by
// it) and a reference, and gives them back. May sleep (page allocation retries, device reads);
// called with no spin lock held.
cow_chunk* copy_chunk(cow_session* cs, if_chunk* ic, block_device* bdev, make_request_fn* savedMRF,
                      rb_root* rb, bio* merge_bio, unsigned* copied)
    REQUIRES(ic->real_lock, ic->virt_lock);
// Copies between bio b (a snapshot-device piece at b->bi_sector of the partition) and the
// pages of ic's file copies where they overlap: rw 1 into the pages, 0 out of them. The bytes
// copied. Caller holds ic->virt_lock (or created ic). Does not sleep.
unsigned io_on_if_chunk(cow_session* cs, if_chunk* ic, cow_chunk* cc, bio* b, int rw)
    REQUIRES(ic->virt_lock);
// The same for one vector of a bio at partition byte `pos`. Does not sleep.
unsigned bvec_to_if_chunk(cow_session* cs, if_chunk* ic, bio_vec* vec, loff_t pos, int rw);
// The same between two vectors at their partition byte offsets. Does not sleep.
unsigned bvec_to_if_bvec(bio_vec* bio_bvec, loff_t bio_bvec_disk_pos, bio_vec* if_bvec,
                         loff_t if_bvec_disk_pos, int rw);
// A page-tree record from rb_cache, or null; alloc_common's rules. Does not sleep.
struct rb_cache* alloc_rb_cache();  // the record type; rb_cache also names its object cache
void put_rb_cache(struct rb_cache* rc);
// Adds copies of b's whole pages to the tree, keyed from b->bi_sector, stopping at the first
// page that is not whole or cannot be allocated. May sleep (page allocation).
void cache_pages(rb_root* rb, bio* b);
// Serves read bio b from the tree when every page of it is there (ends b with 0): 1, else 0.
// rb null: 0. Does not sleep.
int read_from_page_cache(rb_root* rb, bio* b);
// The page cached for `sector`, or null (owned by the tree); rb_insert adds rc by rc->n. The
// tree's owner serialises its use. Neither sleeps.
page* rb_search(rb_root* rb, sector_t sector);
void rb_insert(rb_root* rb, struct rb_cache* rc);
// Empties the tree, freeing its records and (first form) their pages. Does not sleep.
void rb_free_node_and_page(rb_root* rb);
void rb_free_node(rb_root* rb);
// One page, retried once with __GFP_HIGH; null without memory. May sleep (GFP_NOFS).
page* alloc_one_page(alloc_site site = alloc_site::here());
// Copies len bytes between two pages, both mapped atomically (never sleeps; overlap is fine).
void copy_page_bytes(page* to, unsigned to_off, page* from, unsigned from_off, unsigned len);
// A bio with `slots` vectors, retried once; null without memory. May sleep (GFP_NOIO).
bio* alloc_bio(int slots);
// Ends b with `error` (bio_endio). Does not sleep.
void bio_endIO(bio* b, int error);
// The end function of a chunk copy's read bio: clears BIO_UPTODATE on an error and completes
// the file copy's event. Does not sleep; runs in completion context.
void cow_bio_endIO(bio* b, int error);

}  // namespace vsm
