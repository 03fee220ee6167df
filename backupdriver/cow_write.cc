// The write path of a hooked disk: before a write reaches a chunk that a session has not yet
// preserved, the chunk is copied (or the copy under way is waited for), the write is recorded
// for change tracking, and writes wait for snapshot-device reads still reading their chunks
// from the disk. Also the per-chunk read/write lock nodes shared with the snapshot device.
// Lock order of one bio: session_list_lock (read side), then (released) the preparation lock of
// each chunk in turn (the session's session_work_lock stripe of that chunk), then no driver-wide
// lock for the copies and waits; spin locks are taken one at a time.

#include "backupdriver/cow_write.h"

#include "backupdriver/chunk.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

namespace vsm {

// ---- records ----

chunk_list* alloc_chunk_list() {
    return alloc_common_obj<chunk_list>(cl_cache);
}

void put_chunk_list(chunk_list* cl) { free_common(cl_cache, cl); }

rb_wl* alloc_rb_wl() {
    auto* wl = kmalloc_obj<rb_wl>(GFP_NOIO);
    if (!wl) wl = kmalloc_obj<rb_wl>(GFP_NOIO);
    return wl;
}

void put_rbwl(rb_wl* wl) { kfree(wl); }

void put_spare_rbwl(cow_session* cs) {
    rb_wl* wl;
    {
        spin_irqsave_guard g(&cs->write_list_lock);
        wl = cs->spare_wl;
        cs->spare_wl = nullptr;
    }
    if (wl) put_rbwl(wl);
}

// A node for chunk n with one read, not in a tree.
static void init_read_node(rb_wl* wl, sector_t n) {
    wl->n = n;
    wl->reads = 1;
    wl->writes = 0;
    atomic_set(&wl->done, 0);
    init_waitqueue_head(&wl->wait);
}

// ---- lock node trees (the session's write_list_lock held) ----

rb_wl* rb_serach_wl(rb_root* root, sector_t chunk) { return sector_tree_search<rb_wl>(root, chunk); }

void rb_instert_wl(rb_root* root, rb_wl* wl) { sector_tree_insert(root, wl); }

void wait_for_read(rb_wl* wl) { wait_event(wl->wait, atomic_read(&wl->done) != 0); }

void finish_read(rb_wl* wl) {
    atomic_inc(&wl->done);
    wake_up_all(&wl->wait);
}

int is_cow_file_for_any_session(list_head* /*sessions*/, bio* /*b*/) { return is_cow_thread(); }

// ---- preparation (the chunk's preparation lock held) ----

// The in-flight record is looked up before the preserved one: a copier publishes its preserved
// record before it drops the in-flight one, so a chunk seen in neither table has really never
// been copied, and is not copied a second time from data already overwritten.
static void lookup_chunk_state(cow_session* cs, sector_t chunk, cow_chunk** cc, if_chunk** ic) {
    *ic = get_and_inc_if(cs, chunk);
    *cc = find_cow_chunk(cs, chunk);
}

// For a write: the lock node of a snapshot read now reading the chunk from the device, held
// (its writes raised) so that the write waits for that read; null when none is registered.
// Nodes are registered only under the chunk's preparation lock, which the caller holds: with no
// node registered in the chunk's stripe, none can be this chunk's, and the write skips the
// session-wide lock.
static rb_wl* hold_write_lock(cow_session* cs, sector_t chunk) {
    if (atomic_read(reads_registered_of(cs, chunk)) == 0) return nullptr;
    spin_irqsave_guard g(&cs->write_list_lock);
    rb_wl* wl = rb_serach_wl(&cs->write_locks, chunk);
    if (wl) wl->writes += 1;
    return wl;
}

// Gives a held lock node back; the last user of a node whose reads have ended frees it.
static void drop_write_lock(cow_session* cs, rb_wl* wl) {
    bool last;
    {
        spin_irqsave_guard g(&cs->write_list_lock);
        wl->writes -= 1;
        last = wl->reads == 0 && wl->writes == 0;
        if (last) rb_erase(&wl->node, &cs->write_locked);
    }
    if (last) put_rbwl(wl);
}

// A new in-flight record for a chunk this request copies (both semaphores held, one reference).
static if_chunk* new_in_flight(cow_session* cs, sector_t chunk) {
    if_chunk* ic = alloc_if_chunk(chunk);
    if (!ic) return nullptr;
    ic->created = 1;
    add_and_inc_if(cs, ic);
    return ic;
}

// The entry of one chunk of a request of the real device, appended to the list. A write needs
// one to copy a chunk not yet preserved, to wait for a copy in flight, and to wait for a snapshot
// read reading the chunk from the device, whatever the chunk's state; a read only to wait for a
// copy in flight. 1 appended, 0 none needed, -1 out of memory (nothing held).
static int prepare_entry(cow_session* cs, sector_t chunk, int rw, list_head* list) {
    cow_chunk* cc;
    if_chunk* ic;
    lookup_chunk_state(cs, chunk, &cc, &ic);
    rb_wl* wl = rw == 1 ? hold_write_lock(cs, chunk) : nullptr;
    const bool copy = rw == 1 && !cc && !ic;
    if (!copy && !ic && !wl) return 0;
    chunk_list* cl = alloc_chunk_list();
    if (cl && copy && !(ic = new_in_flight(cs, chunk))) {
        put_chunk_list(cl);
        cl = nullptr;
    }
    if (!cl) {
        if (ic) put_and_dec_if(cs, ic);
        if (wl) drop_write_lock(cs, wl);
        return -1;
    }
    cl->chunk = chunk;
    cl->cs = cs;
    cl->cc = cc;
    cl->ic = ic;
    cl->new_ic = copy ? 1 : 0;
    cl->rbwl = wl;
    cl->bio = nullptr;
    list_add_tail(&cl->list, list);
    return 1;
}

// The entry of one chunk, prepared as one step under that chunk's preparation lock.
//
// Entries are prepared chunk by chunk rather than a whole request at once: the waits that follow
// cannot form a cycle all the same. Every request lists its entries in one order (sessions in
// registry order, chunks ascending) and goes through them in that order, copying the chunks it
// created and letting their waiters through before it waits for the next entry; so a request
// waiting for a chunk was created by one that is itself past every lower entry, and a chain of
// waits only ever goes down that order.
//
// A write to a chunk already preserved, while no snapshot read of a chunk of its stripe reads
// from the device, needs no entry, and takes no lock: the chunk's old contents are in memory or
// in the COW file once its record is published, and a snapshot read begun before that
// registered (counted in the chunk's stripe) under the chunk's preparation lock before the
// copier took it, so that the registration is seen by whoever sees the record (the record is
// looked at first).
static bool write_needs_no_entry(cow_session* cs, sector_t chunk) {
    return find_cow_chunk(cs, chunk) && atomic_read(reads_registered_of(cs, chunk)) == 0;
}

static int add_entry(cow_session* cs, sector_t chunk, int rw, list_head* list) {
    if (rw == 1 && write_needs_no_entry(cs, chunk)) return 0;
    semaphore* work = chunk_work_lock(cs, chunk);
    lock_debug_down(work);
    int r = prepare_entry(cs, chunk, rw, list);
    up(work);
    return r;
}

// The chunks of bio b within the session's own partition (a request of the whole disk may
// begin before it or run past its end); false when there are none.
static bool affected_range(cow_session* cs, bio* b, sector_t* first_chunk, sector_t* last_chunk) {
    if (b->bi_size == 0) return false;
    sector_t first, end;
    if (!bio_region_overlap(b, cs->part.start_sect, cs->part.nr_sects, &first, &end) || first == end)
        return false;
    first -= cs->part.start_sect;
    sector_t last = end - 1 - cs->part.start_sect;
    *first_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, first);
    *last_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, last);
    return true;
}

int get_affected_chunks(cow_session* cs, bio* b, list_head* list) {
    if (is_error(cs)) return 0;
    sector_t first_chunk, last_chunk;
    if (!affected_range(cs, b, &first_chunk, &last_chunk)) return 0;
    int rw = bio_is_write(b) ? 1 : 0;
    int count = 0;
    for (sector_t chunk = first_chunk; chunk <= last_chunk; ++chunk) {
        int r = add_entry(cs, chunk, rw, list);
        if (r < 0) {
            printk(KERN_ERR "%s: ERROR: could not create affected chunks list for sector %llu + %d.",
                   DRIVER_NAME, static_cast<unsigned long long>(b->bi_sector), static_cast<int>(b->bi_size));
            invalidate_session(cs, ERR_OUT_OF_MEMORY);
            return 0;
        }
        count += r;
    }
    return count;
}

// Registers a snapshot-device read of an unpreserved chunk: writes of the chunk then wait for it.
// A new node is the session's spare when it has one, taken in the same pass as the search.
static void register_read(cow_session* cs, chunk_list* cl) {
    {
        spin_irqsave_guard g(&cs->write_list_lock);
        cl->rbwl = rb_serach_wl(&cs->write_locks, cl->chunk);
        if (cl->rbwl) {
            cl->rbwl->reads += 1;
            return;
        }
        if (rb_wl* spare = cs->spare_wl) {
            cs->spare_wl = nullptr;
            init_read_node(spare, cl->chunk);
            rb_instert_wl(&cs->write_locks, spare);
            atomic_inc(reads_registered_of(cs, cl->chunk));
            cl->rbwl = spare;
            return;
        }
    }
    // Nodes are inserted only under the chunk's preparation lock, which the caller holds: nobody
    // else can insert one for this chunk meanwhile.
    rb_wl* wl = alloc_rb_wl();
    if (!wl) {
        printk(KERN_ERR "%s: ERROR: could not allocate new rbl for chunk: %llu.\n", DRIVER_NAME,
               static_cast<unsigned long long>(cl->chunk));
        return;
    }
    init_read_node(wl, cl->chunk);
    spin_irqsave_guard g(&cs->write_list_lock);
    rb_instert_wl(&cs->write_locks, wl);
    atomic_inc(reads_registered_of(cs, cl->chunk));
    cl->rbwl = wl;
}

static void prepare_piece(cow_session* cs, chunk_list* cl, int rw) {
    lookup_chunk_state(cs, cl->chunk, &cl->cc, &cl->ic);
    if (cl->ic) cl->new_ic = 0;
    if (rw == 0) {
        if (is_error(cs)) {
            // A failed session's preserved data is not trusted: the read goes to the device.
            if (cl->ic) put_and_dec_if(cs, cl->ic);
            cl->ic = nullptr;
            cl->cc = nullptr;
        } else if (cl->cc || cl->ic) {
            return;
        }
        register_read(cs, cl);
        return;
    }
    if (!cl->cc && !cl->ic) {
        if_chunk* ic = alloc_if_chunk(cl->chunk);
        if (!ic) {
            printk(KERN_ERR "%s: ERROR: could not allocate new ic for chunk: %llu.\n", DRIVER_NAME,
                   static_cast<unsigned long long>(cl->chunk));
            return;
        }
        ic->created = 2;
        add_and_inc_if(cs, ic);
        cl->ic = ic;
        cl->new_ic = 1;
    }
}

int prep_chunk_list(cow_session* cs, chunk_list* cl, int rw) {
    semaphore* work = chunk_work_lock(cs, cl->chunk);
    lock_debug_down(work);
    prepare_piece(cs, cl, rw);
    up(work);
    return 0;
}

// ---- the write path ----

// Step 3: the entries of every session, each chunk's as one step against the snapshot device.
// The driver's I/O threads prepare nothing: their writes are to COW files.
//
// A write that needs no entry from any session (every chunk it touches already preserved, no
// snapshot read registered) is let through before the I/O-thread test, which takes a lock.
//
// A failed session prepares nothing, so it needs no entry either.
static bool session_needs_no_entry(cow_session* cs, bio* b) {
    sector_t first, last;
    if (is_error(cs) || !affected_range(cs, b, &first, &last)) return true;
    for (sector_t chunk = first; chunk <= last; ++chunk)
        if (!write_needs_no_entry(cs, chunk)) return false;
    return true;
}

static bool write_needs_no_entries(bio* b, list_head* sessions) {
    if (!bio_is_write(b)) return false;
    session_node* node;
    list_for_each_entry(node, sessions, list)
        if (!session_needs_no_entry(node->cs, b)) return false;
    return true;
}

// The same test over the registry itself, for a write that may then go down without taking a
// node or a reference of any session: the registry cannot change while its read side is held,
// and a write that no claiming session needs an entry for uses nothing of them after it. A
// claiming session whose change tracking is still being started records the write through its
// node, so such a write takes the usual way.
static bool write_needs_no_nodes(bio* b) REQUIRES_SHARED(session_list_lock) {
    if (!bio_is_write(b) || !b->bi_bdev || !b->bi_bdev->bd_disk || !b->bi_bdev->bd_disk->major)
        return false;
    cow_session* cs;
    list_for_each_entry(cs, session_registry(), list) {
        if (!session_claims(cs, b)) continue;
        if (cs->cts && !atomic_read(&cs->cts->started)) return false;
        if (!session_needs_no_entry(cs, b)) return false;
    }
    return true;
}

static int prepare_entries(bio* b, list_head* sessions, list_head* entries) {
    if (write_needs_no_entries(b, sessions)) return 0;
    if (is_cow_file_for_any_session(sessions, b)) return 0;
    int total = 0;
    session_node* node;
    list_for_each_entry(node, sessions, list) total += get_affected_chunks(node->cs, b, entries);
    return total;
}

// Lets every other user of a chunk through once its old contents are in memory.
static void release_created(cow_session* cs, if_chunk* ic) RELEASE(ic->real_lock, ic->virt_lock) {
    ic->real_free = 1;
    up(&ic->real_lock);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
}

// Step 4: copies the chunks this request created, waits for the copies of others.
static void copy_entries(list_head* entries, bio* b, make_request_fn* savedMRF, rb_root* rb) {
    chunk_list* cl;
    list_for_each_entry(cl, entries, list) {
        if_chunk* ic = cl->ic;
        if (!ic) continue;
        cow_session* cs = cl->cs;
        if (cl->new_ic) {
            if_chunk_held_by_creator(ic);
            cow_chunk* cc = copy_chunk(cs, ic, b->bi_bdev, savedMRF, rb, nullptr, nullptr);
            if (cc)
                publish_cow_chunk(cs, cc);
            else
                invalidate_session(cs, ERR_NO_COPY);
            release_created(cs, ic);
        } else {
            lock_debug_down(&ic->real_lock);
            up(&ic->real_lock);
            put_and_dec_if(cs, ic);
        }
        cl->ic = nullptr;
    }
}

// Waits for the snapshot reads that hold the chunk, then gives the node back.
static void release_write_lock(cow_session* cs, rb_wl* wl) {
    wait_for_read(wl);
    drop_write_lock(cs, wl);
}

// Step 7: every entry is released; one that still holds its in-flight record (a preparation
// that failed part way) gives it back, letting waiters through first when it made it.
static void release_pass(list_head* entries) {
    chunk_list *cl, *n;
    list_for_each_entry_safe(cl, n, entries, list) {
        if (cl->rbwl) release_write_lock(cl->cs, cl->rbwl);
        if (cl->ic) {
            if (cl->new_ic) {
                if_chunk_held_by_creator(cl->ic);
                release_created(cl->cs, cl->ic);
            } else {
                put_and_dec_if(cl->cs, cl->ic);
            }
        }
        list_del(&cl->list);
        put_chunk_list(cl);
    }
}

int __cow_request(request_queue* q, bio* b) {
    LIST_HEAD(entries);
    LIST_HEAD(sessions);
    rb_root tree = RB_ROOT;
    rb_root* rb = nullptr;

    lock_debug_down_read(&session_list_lock);
    make_request_fn* savedMRF = get_hook_mrf_fn(b->bi_bdev, cow_request);
    if (!savedMRF) {
        up_read(&session_list_lock);
        printk(KERN_ERR "%s: ERROR: could not find MRF.\n", DRIVER_NAME);
        bio_endIO(b, -EIO);
        return 0;
    }
    if (write_needs_no_nodes(b)) {
        up_read(&session_list_lock);
        cts_record_write(b, &sessions);  // no claiming session adds a record of its own
        return savedMRF(q, b);
    }
    u64 n = get_cow_sessions(b, &sessions);
    up_read(&session_list_lock);

    if (n > 0 && !list_empty(&sessions)) {
        if (n > 1) rb = &tree;
        if (prepare_entries(b, &sessions, &entries) > 0) copy_entries(&entries, b, savedMRF, rb);
        if (rb) rb_free_node_and_page(rb);
    }
    // A write is recorded for every tracked region it overlaps, whichever sessions claim it.
    if (bio_is_write(b)) cts_record_write(b, &sessions);
    release_pass(&entries);

    int result = savedMRF(q, b);
    put_cow_sessions(&sessions);
    return result;
}

// ---- writes inside the hook ----

// Writes inside the hook, counted per stripe of disks in the epoch current when they entered: a
// wait opens a new epoch and waits until the old one has no write left. A write that reads the
// epoch just before a wait opens a new one counts itself out and in again under the new one: then
// it looks for the sessions after the wait's caller listed its session, and finds it. Disks that
// share a stripe only wait for each other's writes.
namespace {

inline constexpr unsigned HOOK_STRIPE_BITS = 2;

struct hook_stripe {
    atomic_t epoch;  // 0 or 1; changed only by wait_for_hook_writes
    percpu_counter entered[2];
    percpu_counter left[2];
};

hook_stripe hook_stripes[1u << HOOK_STRIPE_BITS];

hook_stripe* hook_stripe_of(const gendisk* disk) {
    return &hook_stripes[hash_32(MKDEV(disk->major, disk->first_minor), HOOK_STRIPE_BITS)];
}

// The epoch the write was counted in, plus one; 0 for a bio that is not counted.
unsigned hook_enter(hook_stripe* s) {
    for (;;) {
        const int e = atomic_read(&s->epoch);
        percpu_counter_inc(&s->entered[e]);
        if (atomic_read(&s->epoch) == e) return static_cast<unsigned>(e) + 1;
        percpu_counter_inc(&s->left[e]);
    }
}

}  // namespace

void wait_for_hook_writes(block_device* bdev) {
    if (!bdev || !bdev->bd_disk) return;
    hook_stripe* s = hook_stripe_of(bdev->bd_disk);
    const int old = atomic_read(&s->epoch);
    atomic_set(&s->epoch, old ^ 1);
    while (percpu_counters_outstanding(&s->entered[old], &s->left[old]) > 0) msleep(1);
}

// The bio may be gone once it has been passed on: the stripe is found before.
int cow_request(request_queue* q, bio* b) {
    hook_stripe* s = bio_is_write(b) && b->bi_bdev && b->bi_bdev->bd_disk
                         ? hook_stripe_of(b->bi_bdev->bd_disk)
                         : nullptr;
    const unsigned epoch = s ? hook_enter(s) : 0;
    const int r = generic_request(__cow_request, q, b);
    if (epoch) percpu_counter_inc(&s->left[epoch - 1]);
    return r;
}

}  // namespace vsm
