// The chunk copy: a chunk's old contents are read from the device into fresh pages and queued
// to an I/O thread of the session; the page tree through which one device read serves the
// copies of every session of a request; the overlap copies between a bio and the pages of an
// in-flight chunk; page and bio allocation for the copy path.

#include "backupdriver/cow_write.h"

#include "backupdriver/chunk.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"

namespace vsm {

inline constexpr int PAGE_RETRIES = 1000;       // failed attempts allowed after the first
inline constexpr long PAGE_RETRY_SLEEP = 100;   // jiffies between attempts
inline constexpr int COPY_BIO_SLOTS = 16;
inline constexpr sector_t SECTORS_PER_PAGE = PAGE_SIZE >> SECTOR_SHIFT;

// ---- allocation ----

page* alloc_one_page(alloc_site site) {
    page* p = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT, site);
    if (!p) p = alloc_page(GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT | __GFP_HIGH, site);
    return p;
}

bio* alloc_bio(int slots) {
    bio* b = bio_alloc(GFP_NOIO, slots);
    if (!b) b = bio_alloc(GFP_NOIO, slots);
    return b;
}

void bio_endIO(bio* b, int error) { bio_endio(b, error); }

// A failed read leaves BIO_UPTODATE cleared, so that the copy never preserves what it did not
// read (bio_endio clears it already; a direct call of the end function must too).
void cow_bio_endIO(bio* b, int error) {
    auto* fc = static_cast<file_copy*>(b->bi_private);
    if (error) clear_bit(BIO_UPTODATE, &b->bi_flags);
    complete(&fc->event);
}

struct rb_cache* alloc_rb_cache() {
    return alloc_common_obj<struct rb_cache>(rb_cache);
}

void put_rb_cache(struct rb_cache* rc) { free_common(rb_cache, rc); }

// ---- the page tree ----

page* rb_search(rb_root* rb, sector_t sector) {
    struct rb_cache* rc = sector_tree_search<struct rb_cache>(rb, sector);
    return rc ? rc->p : nullptr;
}

void rb_insert(rb_root* rb, struct rb_cache* rc) { sector_tree_insert(rb, rc); }

static void rb_free_all(rb_root* rb, bool with_pages) {
    rb_node* n;
    while ((n = rb_first(rb)) != nullptr) {
        struct rb_cache* rc = rb_entry(n, struct rb_cache, node);
        rb_erase(n, rb);
        if (with_pages && rc->p) __free_page(rc->p);
        put_rb_cache(rc);
    }
}

void rb_free_node_and_page(rb_root* rb) { rb_free_all(rb, true); }
void rb_free_node(rb_root* rb) { rb_free_all(rb, false); }

void copy_page_bytes(page* to, unsigned to_off, page* from, unsigned from_off, unsigned len) {
    char* dst = static_cast<char*>(kmap_atomic(to, KM_USER0));
    char* src = static_cast<char*>(kmap_atomic(from, KM_USER1));
    std::memmove(dst + to_off, src + from_off, len);
    kunmap_atomic(src, KM_USER1);
    kunmap_atomic(dst, KM_USER0);
}

// Caches the whole pages among the first `bytes` bytes of b, the first one at `sector`: only
// what was really read from the device may serve another copy, so a page cut short (at a
// partition end) and everything after it stay out.
static void cache_read_pages(rb_root* rb, bio* b, sector_t sector, u64 bytes) {
    if (!rb) return;
    u64 at = 0;
    for (unsigned i = 0; i < b->bi_vcnt; ++i, sector += SECTORS_PER_PAGE, at += PAGE_SIZE) {
        bio_vec* v = &b->bi_io_vec[i];
        if (v->bv_offset != 0 || v->bv_len != PAGE_SIZE || at + PAGE_SIZE > bytes) return;
        if (rb_search(rb, sector)) continue;
        struct rb_cache* rc = alloc_rb_cache();
        if (!rc) {
            printk(KERN_ERR "%s: ERROR: Could not allocate rb page cache for chunk cache.\n", DRIVER_NAME);
            return;
        }
        page* p = alloc_one_page();
        if (!p) {
            put_rb_cache(rc);
            printk(KERN_ERR "%s: ERROR: Could not allocate rb page for chunk cache.\n", DRIVER_NAME);
            return;
        }
        copy_page_bytes(p, 0, v->bv_page, 0, PAGE_SIZE);
        rc->n = sector;
        rc->p = p;
        rb_insert(rb, rc);
    }
}

void cache_pages(rb_root* rb, bio* b) { cache_read_pages(rb, b, b->bi_sector, b->bi_size); }

// A vector shorter than a page (a copy bio cut at a partition end) takes the head of its page.
int read_from_page_cache(rb_root* rb, bio* b) {
    if (!rb) return 0;
    sector_t sector = b->bi_sector;
    for (unsigned i = 0; i < b->bi_vcnt; ++i, sector += SECTORS_PER_PAGE) {
        page* p = rb_search(rb, sector);
        if (!p) return 0;
        bio_vec* v = &b->bi_io_vec[i];
        copy_page_bytes(v->bv_page, v->bv_offset, p, 0, v->bv_len);
    }
    bio_endIO(b, 0);
    return 1;
}

// ---- overlap copies between a bio and an in-flight chunk ----

unsigned bvec_to_if_bvec(bio_vec* bio_bvec, loff_t bio_bvec_disk_pos, bio_vec* if_bvec,
                         loff_t if_bvec_disk_pos, int rw) {
    loff_t bio_off = if_bvec_disk_pos > bio_bvec_disk_pos ? if_bvec_disk_pos - bio_bvec_disk_pos : 0;
    loff_t if_off = bio_bvec_disk_pos > if_bvec_disk_pos ? bio_bvec_disk_pos - if_bvec_disk_pos : 0;
    loff_t if_left = static_cast<loff_t>(if_bvec->bv_len) - if_off;
    loff_t bio_left = static_cast<loff_t>(bio_bvec->bv_len) - bio_off;
    loff_t to_copy = if_left < bio_left ? if_left : bio_left;
    if (to_copy <= 0) return 0;
    const unsigned bio_at = bio_bvec->bv_offset + unsigned(bio_off);
    const unsigned if_at = if_bvec->bv_offset + unsigned(if_off);
    if (rw == 1)
        copy_page_bytes(if_bvec->bv_page, if_at, bio_bvec->bv_page, bio_at, unsigned(to_copy));
    else
        copy_page_bytes(bio_bvec->bv_page, bio_at, if_bvec->bv_page, if_at, unsigned(to_copy));
    return static_cast<unsigned>(to_copy);
}

unsigned bvec_to_if_chunk(cow_session* /*cs*/, if_chunk* ic, bio_vec* vec, loff_t pos, int rw) {
    unsigned copied = 0;
    loff_t end = pos + vec->bv_len;
    file_copy* fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
        bio* fb = fc->bio;
        if (!fb) continue;
        loff_t fpos = fc->disk_start;
        for (unsigned i = 0; i < fb->bi_vcnt; ++i) {
            bio_vec* fv = &fb->bi_io_vec[i];
            if (pos < fpos + fv->bv_len && fpos < end)
                copied += bvec_to_if_bvec(vec, pos, fv, fpos, rw);
            fpos += fv->bv_len;
        }
    }
    return copied;
}

unsigned io_on_if_chunk(cow_session* cs, if_chunk* ic, cow_chunk* /*cc*/, bio* b, int rw) {
    unsigned copied = 0;
    loff_t pos = static_cast<loff_t>(b->bi_sector << cs->sector_shift);
    for (unsigned i = 0; i < b->bi_vcnt; ++i) {
        bio_vec* v = &b->bi_io_vec[i];
        copied += bvec_to_if_chunk(cs, ic, v, pos, rw);
        pos += v->bv_len;
    }
    return copied;
}

// ---- the chunk copy ----

// Marks a page as a chunk copy's: its private word is its own address (the mark the page's
// release tests), it counts in total_cow_pages and three times as a dirty file page.
static void mark_copy_page(page* p) {
    atomic_inc(&total_cow_pages);
    set_page_private(p, reinterpret_cast<unsigned long>(p));
    for (int i = 0; i < 3; ++i) inc_zone_page_state(p, NR_FILE_DIRTY);
}

// Frees a marked page that never reached a copy bio.
static void free_copy_page(page* p) {
    for (int i = 0; i < 3; ++i) dec_zone_page_state(p, NR_FILE_DIRTY);
    set_page_private(p, 0);
    __free_page(p);
    atomic_dec(&total_cow_pages);
}

// One page for a copy: at most 1001 attempts, each failed one followed by a sleep.
static page* alloc_copy_page() {
    for (int failed = 0;;) {
        page* p = alloc_one_page();
        if (p) return p;
        set_current_state(TASK_INTERRUPTIBLE);
        schedule_timeout(PAGE_RETRY_SLEEP);
        if (++failed > PAGE_RETRIES) {
            printk(KERN_ERR "%s: ERROR: failed to allocate page after %d tries.  currently have %d pages allocated.\n",
                   DRIVER_NAME, PAGE_RETRIES, atomic_read(&total_cow_pages));
            return nullptr;
        }
    }
}

// Nothing of the copy stays behind, neither published nor queued: its file copies and pages
// are released and its record (cc, when made) freed.
static cow_chunk* drop_copy(cow_session* cs, if_chunk* ic, cow_chunk* cc) {
    cleanup_ic(ic, cs);
    if (cc) {
        ic->cc = nullptr;
        free_cow_chunk(cc);
    }
    return nullptr;
}

// Every failure: the copy is dropped and the session failed. The session's copy counter keeps
// its step: it counts copies begun, and the session is failed anyway.
static cow_chunk* copy_failed(cow_session* cs, if_chunk* ic, cow_chunk* cc) {
    drop_copy(cs, ic, cc);
    printk(KERN_ERR "%s: ERROR: could not copy chunk %llu.\n", DRIVER_NAME,
           static_cast<unsigned long long>(ic->chunk));
    invalidate_session(cs, ERR_OUT_OF_MEMORY);
    return nullptr;
}

// A new copy bio at the next unfilled byte of the chunk, with its file copy linked on the chunk.
static file_copy* new_copy_bio(cow_session* cs, if_chunk* ic, block_device* bdev, u64 placed) {
    bio* b = alloc_bio(COPY_BIO_SLOTS);
    if (!b) {
        printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", DRIVER_NAME);
        return nullptr;
    }
    file_copy* fc = alloc_file_copy(cs);
    if (!fc) {
        printk(KERN_ERR "%s: ERROR: Could not allocate file copy!\n", DRIVER_NAME);
        bio_put(b);
        return nullptr;
    }
    b->bi_bdev = bdev;
    b->bi_rw = 0;
    b->bi_end_io = cow_bio_endIO;
    b->bi_private = fc;
    b->bi_sector = cs->part.start_sect + ((ic->chunk * cs->chunk_size + placed) >> cs->sector_shift);
    init_fc(fc, ic->cc, b, cs->chunk_size, cs->part.start_sect, cs->sector_shift, fc_copy_end_io, 1);
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    return fc;
}

// Step 3: hangs chunk_size bytes of fresh pages on copy bios. 0, or 1 on failure.
static int gather_pages(cow_session* cs, if_chunk* ic, block_device* bdev) {
    u64 placed = 0;
    file_copy* fc = nullptr;
    page* pending = nullptr;
    while (placed < cs->chunk_size) {
        if (!fc && !(fc = new_copy_bio(cs, ic, bdev, placed))) break;
        if (!pending) {
            if (!(pending = alloc_copy_page())) return 1;
            mark_copy_page(pending);
        }
        int len = fc_add_page(fc, pending);
        if (len == 0) {
            if (fc->bio->bi_vcnt == 0) break;  // the queue takes no page at all
            fc = nullptr;
            continue;
        }
        placed += static_cast<u64>(len);
        pending = nullptr;
    }
    if (placed >= cs->chunk_size) return 0;
    if (pending) free_copy_page(pending);
    return 1;
}

// Cuts a copy bio to its first `size` bytes, vectors included, so that no device reads past the
// partition end; the bytes cut off are zeroed rather than left with stale memory.
static void cut_copy_bio(bio* b, unsigned size) {
    unsigned keep = 0, vcnt = 0;
    for (unsigned i = 0; i < b->bi_vcnt; ++i) {
        bio_vec* v = &b->bi_io_vec[i];
        unsigned in = size > keep ? (size - keep < v->bv_len ? size - keep : v->bv_len) : 0;
        char* mem = static_cast<char*>(kmap_atomic(v->bv_page, KM_USER0));
        std::memset(mem + v->bv_offset + in, 0, v->bv_len - in);
        kunmap_atomic(mem, KM_USER0);
        keep += in;
        if (in) {
            v->bv_len = in;
            vcnt = i + 1;
        }
    }
    b->bi_size = size;
    if (size) b->bi_vcnt = static_cast<unsigned short>(vcnt);
}

// Puts a copy bio back as it was built: whole pages from the chunk position of its file copy.
// A disk that completes requests in parts has moved bi_sector, bi_size and bi_idx and cut the
// vectors at their front (bv_offset, bv_len): every one of them goes back.
static void restore_copy_bio(cow_session* cs, file_copy* fc) {
    bio* b = fc->bio;
    b->bi_size = fc->saved_size;
    b->bi_vcnt = static_cast<unsigned short>(fc->saved_size >> PAGE_SHIFT);
    for (unsigned i = 0; i < b->bi_vcnt; ++i) {
        b->bi_io_vec[i].bv_offset = 0;
        b->bi_io_vec[i].bv_len = PAGE_SIZE;
    }
    b->bi_idx = 0;
    b->bi_sector = cs->part.start_sect + (static_cast<sector_t>(fc->disk_start) >> cs->sector_shift);
}

// The bytes at the head of a copy bio, as it was built, that lie inside the partition: only
// those are read (and may be cached); the rest of the chunk is zero.
static u64 readable_bytes(cow_session* cs, file_copy* fc) {
    const sector_t first = static_cast<sector_t>(fc->disk_start) >> cs->sector_shift;
    if (first >= cs->part.nr_sects) return 0;
    const u64 inside = (cs->part.nr_sects - first) << cs->sector_shift;
    return inside < fc->saved_size ? inside : fc->saved_size;
}

// Step 4: each bio is trimmed at the partition end, then served from the page tree or read.
static void start_reads(cow_session* cs, if_chunk* ic, request_queue* q, make_request_fn* savedMRF,
                        rb_root* rb) {
    file_copy* fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
        bio* b = fc->bio;
        fc->saved_size = b->bi_size;
        u64 size = readable_bytes(cs, fc);
        if (size < fc->saved_size) cut_copy_bio(b, static_cast<unsigned>(size));
        if (size == 0)
            bio_endIO(b, 0);
        else if (!read_from_page_cache(rb, b))
            doMRF(q, savedMRF, b);
    }
}

// Step 5: waits for every read; answers the number of bios whose read failed.
static int wait_reads(cow_session* cs, if_chunk* ic, rb_root* rb) {
    int failed = 0;
    file_copy* fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
        wait_for_completion(&fc->event);
        bool ok = bio_flagged(fc->bio, BIO_UPTODATE);
        restore_copy_bio(cs, fc);
        if (ok)
            cache_read_pages(rb, fc->bio, fc->bio->bi_sector, readable_bytes(cs, fc));
        else
            failed++;
    }
    return failed;
}

cow_chunk* copy_chunk(cow_session* cs, if_chunk* ic, block_device* bdev, make_request_fn* savedMRF,
                      rb_root* rb, bio* merge_bio, unsigned* copied) {
    if (!bdev) {
        printk(KERN_ERR "%s: ERROR: Can not copy chunk without block device!\n", DRIVER_NAME);
        invalidate_session(cs, ERR_COPY_CHUNK);
        return copy_failed(cs, ic, nullptr);
    }
    request_queue* q = bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
    if (!q) {
        printk(KERN_ERR "%s: ERROR: Can not copy chunk without request queue!\n", DRIVER_NAME);
        invalidate_session(cs, ERR_COPY_CHUNK);
        return copy_failed(cs, ic, nullptr);
    }
    cow_chunk* cc = alloc_cow_chunk();
    if (!cc) {
        printk(KERN_ERR "%s: ERROR: Could not allocate cow chunk!\n", DRIVER_NAME);
        return copy_failed(cs, ic, nullptr);
    }
    set_chunk_pos(cs, cc, ic->chunk);
    ic->cc = cc;

    if (gather_pages(cs, ic, bdev)) return copy_failed(cs, ic, cc);
    start_reads(cs, ic, q, savedMRF, rb);
    if (wait_reads(cs, ic, rb)) {
        printk(KERN_ERR "%s: ERROR: could not read chunk %llu from the device.\n", DRIVER_NAME,
               static_cast<unsigned long long>(ic->chunk));
        invalidate_session(cs, ERR_COPY_CHUNK);
        return copy_failed(cs, ic, cc);
    }
    // Once the session has failed or begun to stop, writes of the chunk no longer wait for this
    // copy, so its reads may have returned their data. The flag that lets such a write through
    // is raised before the write reaches the disk, hence before these reads came back: a copy
    // that still finds the session valid holds the snapshot's bytes, any other is dropped (the
    // session is stopping or failed already, so it gets no new error), so that no snapshot read
    // is ever served from it (a reader that waited for it fails).
    if (!is_valid_session(cs)) return drop_copy(cs, ic, cc);
    if (merge_bio) {
        unsigned merged = io_on_if_chunk(cs, ic, cc, merge_bio, 1);
        if (copied) *copied += merged;
    }

    atomic_inc(&ic->count);  // the I/O thread's reference
    submit_ic_file_io(ic, cs);
    return cc;
}

}  // namespace vsm
