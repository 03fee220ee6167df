// The snapshot device: routing of every bio addressed to a replica (page cache of an invalid
// session, change record of a write, split at a chunk boundary, preparation of the pieces) and
// the chunk read and write handlers, which serve a piece from the snapshotted device, from the
// pages of a copy in flight, or from the COW file through the session's I/O threads.

#include "backupdriver/cow_virt.h"

#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

namespace vsm {

inline constexpr int SPC_MAX_ENTRIES = 2560;

saved_info* alloc_saved_info(alloc_site site) {
    return alloc_common_obj<saved_info>(saved_cache, site);
}

void put_saved_info(saved_info* si) { free_common(saved_cache, si); }

void save_info(bio* b, saved_info* si) {
    si->bi_size = b->bi_size;
    si->bi_sector = b->bi_sector;
    si->bi_private = b->bi_private;
    si->bi_end_io = b->bi_end_io;
    si->bi_bdev = b->bi_bdev;
    si->bi_idx = b->bi_idx;
}

void restore_info(saved_info* si, bio* b) {
    b->bi_size = si->bi_size;
    b->bi_sector = si->bi_sector;
    b->bi_private = si->bi_private;
    b->bi_end_io = si->bi_end_io;
    b->bi_bdev = si->bi_bdev;
    b->bi_idx = si->bi_idx;
}

// Ends one snapshot read of a chunk served from the snapshotted device: the last one lets the
// writers waiting for the chunk go on. Takes write_list_lock; callable from completion context.
static void release_reader(cow_session* cs, rb_wl* wl) {
    bool free_node = false;
    {
        spin_irqsave_guard g(&cs->write_list_lock);
        if (--wl->reads == 0) {
            rb_erase(&wl->node, &cs->write_locks);
            atomic_dec(reads_registered_of(cs, wl->n));
            // Only a write counted in `writes` waits on the node; with none, nobody is woken.
            if (wl->writes) {
                finish_read(wl);
                rb_instert_wl(&cs->write_locked, wl);
            } else if (!cs->spare_wl) {
                cs->spare_wl = wl;  // the session's next read registration takes it
            } else {
                free_node = true;
            }
        }
    }
    if (free_node) put_rbwl(wl);
}

// Marks a bio that an agent is refused, and the bio it was cut from.
static void mark_end_of_snapshot(bio* b, bio* whole) {
    set_bit(BIO_EOF, &b->bi_flags);
    if (whole && whole != b) set_bit(BIO_EOF, &whole->bi_flags);
}

void vrt_bio_endIO(bio* b, int /*error*/) {
    auto* si = static_cast<saved_info*>(b->bi_private);
    cow_session* cs = si->cs;
    // Once the session has failed or begun to stop, writes to the partition no longer wait for
    // this read, so what it read may already be their data. The flag that let such a write
    // through was raised before the write reached the disk, hence before this read's data came
    // back: testing it now leaves no window. An agent must not take that data for the
    // snapshot's; an ordinary process gets what the partition holds.
    const bool refused = si->agent && !is_valid_session(cs);
    if (si->rbwl) release_reader(cs, si->rbwl);
    restore_info(si, b);
    if (refused) {
        mark_end_of_snapshot(b, si->whole);
        bio_endIO(b, -EIO);
    } else {
        bio_endIO(b, 0);
    }
    put_saved_info(si);
    put_session_ref(cs);
}

// Hands the piece's bio to the I/O threads as a transfer to or from the chunk's COW file slot.
static int cow_file_transfer(handle_io* hio, int rw) {
    cow_session* cs = hio->cs;
    if_chunk* anon = alloc_anon_if_chunk(hio->cl->cc);
    file_copy* fc = anon ? alloc_file_copy(cs) : nullptr;
    if (!anon || !fc) {
        if (anon) free_if_chunk(anon);
        invalidate_session(cs, ERR_OUT_OF_MEMORY);
        return -1;
    }
    init_fc(fc, hio->cl->cc, hio->bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io, rw);
    list_add_tail(&fc->fc_list, &anon->fc_list_head);
    submit_ic_file_io(anon, cs);
    return 0;
}

// Waits until the copy of an in-flight chunk has been published.
static void wait_for_copy(if_chunk* ic) {
    lock_debug_down(&ic->virt_lock);
    up(&ic->virt_lock);
}

// Reads the piece from the snapshotted device; the reader registration (if any) holds back
// writes to the chunk until the read completes. The completion holds a session reference: the
// router's own when it hands it over (hio->give_ref, the bio's last piece), else a new one.
static int read_from_device(handle_io* hio) {
    cow_session* cs = hio->cs;
    chunk_list* cl = hio->cl;
    bio* b = hio->bio;
    request_queue* q = hio->bdev && hio->bdev->bd_disk ? hio->bdev->bd_disk->queue : nullptr;
    if (!q) {
        printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", DRIVER_NAME);
        invalidate_session(cs, ERR_GET_QUEUE);
        return -1;
    }
    saved_info* si = alloc_saved_info();
    if (!si) {
        invalidate_session(cs, ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::memset(si, 0, sizeof(*si));
    save_info(b, si);
    if (hio->give_ref)
        hio->give_ref = 0;
    else
        get_session_ref(cs);
    si->cs = cs;
    si->rbwl = cl->rbwl;
    si->whole = hio->whole;
    si->agent = hio->agent;
    cl->rbwl = nullptr;  // the completion releases the registration now
    b->bi_end_io = vrt_bio_endIO;
    b->bi_private = si;
    b->bi_bdev = hio->bdev;
    b->bi_sector += cs->part.start_sect;
    doMRF(q, hio->mrf, b);
    return 0;
}

// Finds the preserved record of a piece whose copy was in flight; -1 (session failed) when the
// copy ended without one.
static int settle_in_flight(handle_io* hio) {
    chunk_list* cl = hio->cl;
    if (cl->cc) return 0;
    wait_for_copy(cl->ic);
    cl->cc = find_cow_chunk(hio->cs, cl->chunk);
    if (cl->cc) return 0;
    invalidate_session(hio->cs, ERR_NO_CHUNK);
    put_and_dec_if(hio->cs, cl->ic);
    cl->ic = nullptr;
    return -1;
}

// Serves the piece from the pages of its in-flight copy while they are not yet in the COW file
// (true: the bio is ended, `copied` grown), and gives the in-flight reference back either way.
static bool in_flight_transfer(handle_io* hio, int rw, unsigned* copied) {
    cow_session* cs = hio->cs;
    chunk_list* cl = hio->cl;
    if_chunk* ic = cl->ic;
    lock_debug_down(&ic->virt_lock);
    const bool in_memory = atomic_read(&ic->processed) <= 0;
    if (in_memory) *copied += io_on_if_chunk(cs, ic, cl->cc, hio->bio, rw);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
    cl->ic = nullptr;
    if (in_memory) bio_endIO(hio->bio, 0);
    return in_memory;
}

int handle_virt_read(handle_io* hio) {
    cow_session* cs = hio->cs;
    chunk_list* cl = hio->cl;
    if (cl->rbwl || !is_valid_session(cs)) {
        // The partition holds the snapshot's data only while writes wait for reads, that is
        // while the session is valid: an agent is not served from it once it is not.
        if (hio->agent && !is_valid_session(cs)) return -1;
        // A copy in flight is not read here: its reference goes back at once.
        if (cl->ic) {
            put_and_dec_if(cs, cl->ic);
            cl->ic = nullptr;
        }
        return read_from_device(hio);
    }
    if (cl->ic) {
        if (settle_in_flight(hio)) return -1;
        unsigned copied = 0;
        if (in_flight_transfer(hio, 0, &copied)) return int(copied);
    }
    if (!cl->cc) {
        // Neither preserved, nor in flight, nor registered: the registration could not be
        // allocated. Reading the device unprotected could return data written after the
        // snapshot, so the piece fails instead.
        invalidate_session(cs, ERR_OUT_OF_MEMORY);
        return -1;
    }
    return cow_file_transfer(hio, 0);
}

int handle_virt_write(handle_io* hio) {
    cow_session* cs = hio->cs;
    chunk_list* cl = hio->cl;
    unsigned copied = 0;
    if (!cl->ic) {
        if (!cl->cc) {  // the in-flight record could not be allocated at preparation
            invalidate_session(cs, ERR_OUT_OF_MEMORY);
            return -1;
        }
        return cow_file_transfer(hio, 1) < 0 ? -1 : 0;
    }
    if_chunk* ic = cl->ic;
    if (cl->new_ic) {
        if_chunk_held_by_creator(ic);
        cl->cc = copy_chunk(cs, ic, hio->bdev, hio->mrf, nullptr, hio->bio, &copied);
        int result = 0;
        if (cl->cc) {
            publish_cow_chunk(cs, cl->cc);
        } else {
            invalidate_session(cs, ERR_NO_COPY);
            result = -EIO;
        }
        up(&ic->real_lock);
        up(&ic->virt_lock);
        put_and_dec_if(cs, ic);
        cl->ic = nullptr;
        bio_endIO(hio->bio, result);
        return int(copied);
    }
    if (settle_in_flight(hio)) return -1;
    if (in_flight_transfer(hio, 1, &copied)) return int(copied);
    return cow_file_transfer(hio, 1) < 0 ? -1 : int(copied);
}

// ---- the page cache of an invalid session ----

static simple_cached_page* alloc_cached_page(sector_t sector) {
    auto* e = kzalloc_obj<simple_cached_page>(GFP_NOIO);
    if (!e) e = kzalloc_obj<simple_cached_page>(GFP_NOIO);
    if (!e) return nullptr;
    e->sector = sector;
    e->page = alloc_one_page();
    if (!e->page) {
        kfree(e);
        return nullptr;
    }
    // Cleared, so that nothing a write did not put there can ever reach a reader.
    std::memset(page_address(e->page), 0, PAGE_SIZE);
    e->valid = 0;
    spin_lock_init(&e->page_lock);
    INIT_LIST_HEAD(&e->list);
    return e;
}

// The most recently used entry for `sector`, counted as a user and made the most recently used,
// with the bytes cached writes filled in it; or null. The entry stays listed: a read or write of
// the same sector meanwhile finds it too. Takes the cache's lock; any context.
static simple_cached_page* get_cached_page(simple_page_cache* spc, sector_t sector, unsigned* valid) {
    spin_irqsave_guard g(&spc->lock);
    simple_cached_page* e;
    list_for_each_entry(e, &spc->list, list) {
        if (e->sector != sector) continue;
        e->users++;
        list_move(&e->list, &spc->list);
        *valid = e->valid;
        return e;
    }
    return nullptr;
}

// Ends a use of a listed entry; a write's `filled` bytes from the page's start now hold data.
static void put_cached_page(simple_page_cache* spc, simple_cached_page* e, unsigned filled) {
    spin_irqsave_guard g(&spc->lock);
    if (filled > e->valid) e->valid = filled;
    e->users--;
}

// Lists an entry that a write had to itself, as the most recently used.
static void list_cached_page(simple_page_cache* spc, simple_cached_page* e, bool is_new) {
    spin_irqsave_guard g(&spc->lock);
    list_add(&e->list, &spc->list);
    if (is_new) spc->size++;
}

// For a write of a sector the cache lacks: the least recently used entry that nobody is
// copying, taken off the list for `sector` (its old contents are lost), when the cache is full;
// null otherwise, *full telling which. Takes the cache's lock.
static simple_cached_page* reuse_cached_page(simple_page_cache* spc, sector_t sector, bool* full) {
    spin_irqsave_guard g(&spc->lock);
    *full = spc->size >= SPC_MAX_ENTRIES;
    if (!*full) return nullptr;
    simple_cached_page* e;
    list_for_each_entry_reverse(e, &spc->list, list) {
        if (e->users) continue;
        list_del_init(&e->list);
        e->sector = sector;
        e->valid = 0;
        return e;
    }
    return nullptr;
}

static unsigned first_vec_bytes(const bio* b) {
    unsigned len = b->bi_io_vec[0].bv_len;
    return len < PAGE_SIZE ? len : unsigned(PAGE_SIZE);
}

// Completion of a read that the cache holds only in part: the device has filled the page, and
// the bytes that writes put into the cache since are laid over it, so that a process reads back
// what it wrote over the device's own bytes.
static void cached_read_endIO(bio* b, int error) {
    auto* si = static_cast<saved_info*>(b->bi_private);
    cow_session* cs = si->cs;
    restore_info(si, b);
    b->bi_io_vec[0].bv_offset = si->bv_offset;
    b->bi_io_vec[0].bv_len = si->bv_len;
    put_saved_info(si);
    unsigned valid = 0;
    simple_cached_page* e = get_cached_page(cs->spc, b->bi_sector, &valid);
    if (e) {  // else reused for another sector meanwhile: that write is lost, as on any reuse
        unsigned len = first_vec_bytes(b);
        if (len > valid) len = valid;
        bio_vec* v = &b->bi_io_vec[0];
        {
            spin_irqsave_guard g(&e->page_lock);
            copy_page_bytes(v->bv_page, v->bv_offset, e->page, 0, len);
        }
        put_cached_page(cs->spc, e, 0);
    }
    bio_endIO(b, error);
    put_session_ref(cs);
}

// Sends the read on its usual way with cached_read_endIO as its completion; the session is held
// until then. Without memory for that the read is served by the device alone.
static void overlay_at_completion(cow_session* cs, bio* b) {
    saved_info* si = alloc_saved_info();
    if (!si) return;
    std::memset(si, 0, sizeof(*si));
    save_info(b, si);
    si->bv_offset = b->bi_io_vec[0].bv_offset;
    si->bv_len = b->bi_io_vec[0].bv_len;
    si->cs = cs;
    get_session_ref(cs);
    b->bi_end_io = cached_read_endIO;
    b->bi_private = si;
}

int cached_io(cow_session* cs, bio* b, int rw) {
    if (b->bi_size > PAGE_SIZE || b->bi_vcnt != 1 || !b->bi_io_vec || !b->bi_io_vec[0].bv_page)
        return 0;
    simple_page_cache* spc = cs->spc;
    bio_vec* v = &b->bi_io_vec[0];
    const unsigned len = first_vec_bytes(b);
    unsigned valid = 0;
    if (simple_cached_page* e = get_cached_page(spc, b->bi_sector, &valid)) {
        int served = 1;
        if (rw == 1) {
            spin_irqsave_guard g(&e->page_lock);
            copy_page_bytes(e->page, 0, v->bv_page, v->bv_offset, len);
        } else if (len <= valid) {
            spin_irqsave_guard g(&e->page_lock);
            copy_page_bytes(v->bv_page, v->bv_offset, e->page, 0, len);
        } else {
            served = 0;  // the rest of the read comes from the device
        }
        put_cached_page(spc, e, rw == 1 ? len : 0);
        if (!served) overlay_at_completion(cs, b);
        return served;
    }
    if (rw != 1) return 0;
    bool full;
    simple_cached_page* e = reuse_cached_page(spc, b->bi_sector, &full);
    const bool is_new = !full;
    if (is_new) e = alloc_cached_page(b->bi_sector);
    if (!e) return 0;
    // The entry is off the list: nobody else reads or changes it until it is listed.
    copy_page_bytes(e->page, 0, v->bv_page, v->bv_offset, len);
    e->valid = len;
    list_cached_page(spc, e, is_new);
    return 1;
}

// ---- routing ----

// Ends a bio that is not served: agent processes learn it (end of file, -EIO), others get a
// success without effect.
static void end_unserved(bio* b) {
    if (is_jzr_process()) {
        set_bit(BIO_EOF, &b->bi_flags);
        bio_endIO(b, -EIO);
    } else {
        bio_endIO(b, 0);
    }
}

// Gives back what the preparation took for a piece that is not handed to a handler.
static void release_piece(cow_session* cs, chunk_list* cl) {
    if (cl->ic) {
        if (cl->new_ic) {
            if_chunk_held_by_creator(cl->ic);
            up(&cl->ic->real_lock);
            up(&cl->ic->virt_lock);
        }
        put_and_dec_if(cs, cl->ic);
        cl->ic = nullptr;
    }
    if (cl->rbwl) {
        release_reader(cs, cl->rbwl);
        cl->rbwl = nullptr;
    }
}

// Joins a snapshot read to a registration that other reads of the chunk hold from the device
// (true), so that the reads of one large request take their chunk's session_work_lock stripe
// once per chunk rather than once per page. The device still holds the snapshot's data while the node is
// registered: a node exists only while its reads last, no device write to the chunk goes down
// before they end (it counts itself in `writes` and waits for them), and the reads that made the
// node found the chunk untouched. A chunk preserved since (a write to the snapshot device) or a
// node that a device write waits on goes the usual way, so that no write is kept waiting longer
// by a stream of new reads. Takes chunk_lock and write_list_lock; does not sleep.
static bool join_registered_read(cow_session* cs, chunk_list* cl) {
    if (is_error(cs)) return false;
    // With no node registered in the chunk's stripe there is nothing to join, and the lock is
    // not taken. The count is only a hint: a node it misses is found by the preparation, which
    // searches under the lock.
    if (!atomic_read(reads_registered_of(cs, cl->chunk))) return false;
    rb_wl* wl;
    {
        spin_irqsave_guard g(&cs->write_list_lock);
        wl = rb_serach_wl(&cs->write_locks, cl->chunk);
        if (!wl || wl->writes) return false;
        wl->reads += 1;
    }
    // Tested once joined, and before the device is read: a write to the snapshot device that
    // ended before this read began has published its chunk by then.
    if (find_cow_chunk(cs, cl->chunk)) {
        release_reader(cs, wl);
        return false;
    }
    cl->rbwl = wl;
    return true;
}

// Serves one bio of a session the caller holds a reference on. The replica's record is not
// used: a stop may destroy it meanwhile. The session's own reference on the snapshotted device
// lives as long as the session. True when the caller's reference went to the completion of the
// bio's last piece (read from the device: nothing of the session is used after that).
static bool route_bio(cow_session* cs, bio* b) {
    const int rw = bio_is_write(b) ? 1 : 0;
    const bool valid = is_valid_session(cs);
    const bool agent = is_jzr_process();
    if (!valid && !agent && cached_io(cs, b, rw)) {
        bio_endIO(b, 0);
        return false;
    }
    if (!valid && (rw == 1 || agent)) {
        end_unserved(b);
        return false;
    }
    if (rw == 1) {
        ct_list_read_lock();
        record_change(cs->cts, b, 1);
        ct_list_read_unlock();
    }
    block_device* target = cs->bdev;
    if (target && target->bd_contains && target->bd_contains != target) target = target->bd_contains;
    make_request_fn* mrf = target ? get_mrf_fn(target) : nullptr;
    if (!mrf) {
        end_unserved(b);
        return false;
    }
    if (b->bi_size > PAGE_SIZE)
        printk(KERN_ERR "%s: ERROR: bio larger than page, this is bad.\n", DRIVER_NAME);

    chunk_list pieces[2] = {};
    int npieces = 1;
    const sector_t chunk_a = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, b->bi_sector);
    pieces[0].chunk = chunk_a;
    pieces[0].bio = b;
    const u64 start_byte = b->bi_sector << cs->sector_shift;
    const u64 boundary = (chunk_a + 1) * cs->chunk_size;
    if (start_byte + b->bi_size > boundary) {
        bio_pair* bp = bio_split(b, int((boundary - start_byte) >> cs->sector_shift));
        if (!bp) {
            end_unserved(b);
            return false;
        }
        pieces[0].bio = &bp->bio1;
        pieces[1].chunk = chunk_a + 1;
        pieces[1].bio = &bp->bio2;
        npieces = 2;
        bio_pair_release(bp);  // the whole bio completes once both halves have
    }
    // A read of a chunk whose registered reads are still out joins them without the chunk's
    // preparation lock; the others prepare under their chunk's stripe.
    for (int i = 0; i < npieces; ++i)
        if (rw == 1 || !join_registered_read(cs, &pieces[i])) prep_chunk_list(cs, &pieces[i], rw);

    LIST_HEAD(lf);
    handle_io hio{};
    hio.submitted = 0;
    hio.cs = cs;
    hio.bdev = target;
    hio.mrf = mrf;
    hio.clone = nullptr;
    hio.lf = &lf;
    hio.whole = b;
    hio.agent = agent;
    for (int i = 0; i < npieces; ++i) {
        hio.cl = &pieces[i];
        hio.bio = pieces[i].bio;
        hio.give_ref = i == npieces - 1 ? 1 : 0;
        int r = rw == 1 ? handle_virt_write(&hio) : handle_virt_read(&hio);
        if (r < 0) {
            // This piece and the ones after it are not served; a piece already handed over
            // completes on its own (a split bio completes once every half has).
            if (agent) set_bit(BIO_EOF, &b->bi_flags);
            for (int j = i; j < npieces; ++j) {
                release_piece(cs, &pieces[j]);
                end_unserved(pieces[j].bio);
            }
            return false;  // a failed piece kept the reference, and no later piece took it
        }
    }
    return !hio.give_ref;
}

int __virt_request(request_queue* /*q*/, bio* b) {
    // The replica's session is referenced under the table lock, so that a stop (which destroys
    // the replica under the same lock, then waits for every reference) cannot release it while
    // this bio is being routed.
    blkdev_replica* replica = nullptr;
    cow_session* cs = nullptr;
    down_read(&rw_mutex);
    replica = get_blkdev_replica(b->bi_bdev ? int(MINOR(b->bi_bdev->bd_dev)) : 0);
    if (replica && replica->cs) {
        cs = replica->cs;
        get_session_ref(cs);
    }
    up_read(&rw_mutex);
    if (!replica || !cs) {
        printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", DRIVER_NAME);
        end_unserved(b);
        return 0;
    }
    if (!route_bio(cs, b)) put_session_ref(cs);
    return 0;
}

int virt_request(request_queue* q, bio* b) { return generic_request(__virt_request, q, b); }

}  // namespace vsm
