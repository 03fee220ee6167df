// Chunk arithmetic, chunk tables and the reference counting of in-flight chunks.

#include "backupdriver/chunk.h"

#include "backupdriver/session.h"

namespace vsm {

// Maps sectors to chunks and keeps the hash tables that record them: one for copied chunks, one
// for chunks in flight. The plain table helpers take no lock; the functions given a session wrap
// them in its spinlocks. In-flight records are reference counted, with lookup, count changes and
// unlinking done under if_lock so that a record cannot be freed while another thread is finding
// it.
unsigned down_to_power_of_2(unsigned n) {
    while (n & (n - 1)) n &= n - 1;
    // Each pass cleared the lowest set bit, so just the highest remains: 12 gives 8, a power of
    // two stays as it is, and 0 stays 0.
    return n;
}

// With shifts of 9 and 12 and a mask of 4095, sector 100 is byte 51200, which is rounded down to
// 49152 and gives chunk 12.
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift, sector_t sector) {
    return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

unsigned long chunk_hash(const chunk_table* table, sector_t chunk) {
    return static_cast<u32>(chunk & table->hash_mask);
}

void* alloc_table(unsigned long n, unsigned long size, alloc_site site) {
    void* p = vmalloc(n * size, site);
    if (p) std::memset(p, 0, n * size);
    return p;
}

// The size must be a power of two, since size - 1 serves as the bucket mask: with 16 buckets,
// chunk 35 falls into bucket 3.
int init_chunk_table(chunk_table* table, unsigned size, alloc_site site) {
    table->hash_mask = size - 1;
    table->table = static_cast<list_head*>(alloc_table(size, sizeof(list_head), site));
    if (!table->table) return -ENOMEM;
    // Zeroed memory is not an empty list; each head has to point to itself before it is walked or
    // added to.
    for (unsigned i = 0; i < size; ++i) INIT_LIST_HEAD(&table->table[i]);
    return 0;
}

// A preserved record, once published, stays in its bucket, unchanged, until the table is freed;
// records are only ever added at the head of a bucket. So a look-up needs no lock: it reads each
// link with acquire order, and the one link that changes under it (the head's) is written last,
// with release order, when the new record and its own link are complete.
cow_chunk* get_cow_chunk(const chunk_table* table, sector_t chunk) {
    if (!table || !table->table) return nullptr;
    list_head* bucket = &table->table[chunk_hash(table, chunk)];
    for (list_head* p = __atomic_load_n(&bucket->next, __ATOMIC_ACQUIRE); p != bucket;
         p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
        cow_chunk* cc = list_entry(p, cow_chunk, list);
        if (cc->old_chunk == chunk) return cc;
    }
    return nullptr;
}

if_chunk* get_if_chunk(const chunk_table* table, sector_t chunk) {
    if (!table || !table->table) return nullptr;
    list_head* bucket = &table->table[chunk_hash(table, chunk)];
    if_chunk* ic;
    list_for_each_entry(ic, bucket, list)
        if (ic->chunk == chunk) return ic;
    return nullptr;
}

void add_cow_chunk(chunk_table* table, cow_chunk* cc) {
    list_head* bucket = &table->table[chunk_hash(table, cc->old_chunk)];
    list_head* first = bucket->next;
    cc->list.next = first;
    cc->list.prev = bucket;
    first->prev = &cc->list;
    __atomic_store_n(&bucket->next, &cc->list, __ATOMIC_RELEASE);
}

void add_if_chunk(chunk_table* table, if_chunk* ic) {
    list_add(&ic->list, &table->table[chunk_hash(table, ic->chunk)]);
}

cow_chunk* alloc_cow_chunk() {
    auto* cc = kzalloc_obj<cow_chunk>(GFP_NOIO);
    // Zero would name the first thread, as threads are numbered from 0.
    if (cc) cc->thread = -1;
    return cc;
}

void free_cow_chunk(cow_chunk* cc) { kfree(cc); }

if_chunk* alloc_if_chunk(sector_t chunk, alloc_site site) {
    auto* ic = kzalloc_obj<if_chunk>(GFP_NOIO, site);
    if (!ic) return nullptr;
    ic->chunk = chunk;
    atomic_set(&ic->count, 0);
    // Both semaphores start at 0, so a down() on either waits until someone does an up().
    sema_init(&ic->real_lock, 0);
    sema_init(&ic->virt_lock, 0);
    INIT_LIST_HEAD(&ic->list);
    INIT_LIST_HEAD(&ic->fc_list_head);
    INIT_LIST_HEAD(&ic->submit_list);
    atomic_set(&ic->processed, 0);
    ic->created = -1;
    return ic;
}

void free_if_chunk(if_chunk* ic) { kfree(ic); }

// This record never enters if_table. It starts with both semaphores up and one reference, the
// caller's, and put_and_dec_if() frees it without unlinking. The cow_chunk is only pointed to, not
// freed with it.
if_chunk* alloc_anon_if_chunk(cow_chunk* cc, alloc_site site) {
    if_chunk* ic = alloc_if_chunk(cc->old_chunk, site);
    if (!ic) return nullptr;
    if_chunk_held_by_creator(ic);
    up(&ic->real_lock);
    up(&ic->virt_lock);
    ic->cc = cc;
    ic->anon = 1;
    atomic_set(&ic->count, 1);
    return ic;
}

// Frees every record of every bucket (no unlinking one by one), then the bucket array.
template <typename Record>
static void put_table(chunk_table* table) {
    if (!table || !table->table) return;
    for (u64 b = 0; b <= table->hash_mask; ++b) {
        Record *r, *n;
        list_for_each_entry_safe(r, n, &table->table[b], list) kfree(r);
    }
    vfree(table->table);
    // Makes a second call do nothing and later lookups find nothing.
    table->table = nullptr;
}

void put_cow_chunk_table(chunk_table* table) { put_table<cow_chunk>(table); }
// Frees records whatever their count, so nobody may still hold one.
void put_cow_if_table(chunk_table* table) { put_table<if_chunk>(table); }

// Taking the position and advancing it under one lock gives each chunk its own new_chunk. The
// record is not visible to lookups until publish_cow_chunk(), which needs old_chunk to choose the
// bucket.
void set_chunk_pos(cow_session* cs, cow_chunk* cc, sector_t chunk) {
    spin_irqsave_guard g(&cs->pos_lock);
    cc->old_chunk = chunk;
    cc->new_chunk = cs->pos;
    cs->pos += 1;
}

void publish_cow_chunk(cow_session* cs, cow_chunk* cc) {
    spin_irqsave_guard g(&cs->chunk_lock);
    add_cow_chunk(&cs->chunk_table, cc);
}

// Not analysed: the look-up takes no lock (see get_cow_chunk); chunk_lock orders the additions.
cow_chunk* find_cow_chunk(cow_session* cs, sector_t chunk) NO_THREAD_SAFETY_ANALYSIS {
    return get_cow_chunk(&cs->chunk_table, chunk);
}

// Not analysed: the mask is set by init_chunk_table before the session is registered and never
// changes, while the buckets it indexes are what chunk_lock guards.
u64 chunk_table_last_bucket(const cow_session* cs) NO_THREAD_SAFETY_ANALYSIS {
    return cs->chunk_table.hash_mask;
}

// The stripe of the in-flight table's lock that guards the bucket of `chunk`.
static spinlock_t* if_lock_of(cow_session* cs, sector_t chunk) {
    const u32 bucket = static_cast<u32>(chunk_hash(&cs->if_table, chunk));
    return &cs->if_locks[hash_32(bucket, IF_LOCK_BITS)].lock;
}

void add_and_inc_if(cow_session* cs, if_chunk* ic) {
    spin_irqsave_guard g(if_lock_of(cs, ic->chunk));
    atomic_inc(&ic->count);
    add_if_chunk(&cs->if_table, ic);
}

if_chunk* get_and_inc_if(cow_session* cs, sector_t chunk) {
    spin_irqsave_guard g(if_lock_of(cs, chunk));
    if_chunk* ic = get_if_chunk(&cs->if_table, chunk);
    if (ic) atomic_inc(&ic->count);
    return ic;
}

void put_and_dec_if(cow_session* cs, if_chunk* ic) {
    bool release;
    {
        spin_irqsave_guard g(if_lock_of(cs, ic->chunk));
        release = atomic_dec_and_test(&ic->count);
        if (release && !ic->anon) list_del(&ic->list);
    }
    if (release) free_if_chunk(ic);
}

// The divisor is cut to its low 32 bits, and the second test catches a y such as 2^32 whose low
// half is zero. A zero divisor answers 0.
unsigned long mod(u64 x, u64 y) {
    u32 d = static_cast<u32>(y);
    if (y == 0 || d == 0) return 0;
    return static_cast<unsigned long>(x % d);
}

}  // namespace vsm
