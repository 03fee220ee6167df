// Chunk geometry and the two chunk tables of a session: preserved chunks (cow_chunk, with the
// place of their copy) and chunks whose copy is in flight (if_chunk, with the copy's pages, two
// semaphores and a reference count).
// Concurrency: chunk_lock orders the additions to a session's chunk table (callers take it);
// its look-ups take no lock, since a preserved record is never removed while the session lives
// (get_cow_chunk). The in-flight table is reached only through add_and_inc_if / get_and_inc_if /
// put_and_dec_if, which take the if_locks stripe of the record's bucket, so a lookup and its
// increment, and a decrement and the removal it triggers, are one step. The spin locks are
// taken with interrupts saved, none while another is held.
#pragma once

#include "backupdriver/cow.h"

namespace vsm {

struct cow_session;

// A preserved chunk.
struct cow_chunk {
    list_head list;      // link in its chunk-table bucket
    int thread;          // I/O thread whose COW file holds the copy; -1 until assigned
    sector_t old_chunk;  // chunk index on the device (partition-relative)
    sector_t new_chunk;  // ordinal of the copy, then its slot in the thread's COW file
};

// A chunk whose copy is under way.
//
// Life cycle. alloc_if_chunk makes the record with no reference, both semaphores taken (count
// 0, so every down waits) and `created` -1. The request that finds a chunk in neither table
// creates it there, under the chunk's preparation lock: a device write (created 1, cow_write.cc) or a
// snapshot-device write (created 2, prep_chunk_list); add_and_inc_if links it in the session's
// in-flight table with the creator's reference. Every other request that meets the chunk takes
// a reference with get_and_inc_if and waits on a semaphore: device writers on real_lock, snapshot
// I/O on virt_lock (each waiter downs and ups at once). The creator reads the old contents into
// the pages of its file copies (copy_chunk), which on success takes one more reference for the
// I/O thread's queue and queues the chunk; the creator then publishes `cc` in the chunk table
// (before the in-flight record can go, so that a chunk seen in neither table was never copied),
// ups both semaphores (the device write also sets `real_free`, which nothing reads) and drops
// its reference. The I/O thread, holding virt_lock, writes the pages to its COW file, frees them
// with the file copies and raises `processed`; from then on a snapshot read finds the data in
// the COW file, not in the pages. runIOCleanup and a submission to a closed slot end the file
// copies instead, and raise `processed` too. The last reference (put_and_dec_if, under its if_locks stripe)
// unlinks the record and frees it; a session's release frees the records still in its table.
// An anonymous record (alloc_anon_if_chunk) carries one snapshot-device transfer: its
// semaphores are free, it holds the queue's reference only and is never in a table.
struct if_chunk {
    list_head list;          // link in its in-flight bucket (unlinked for anonymous records)
    sector_t chunk;
    atomic_t count;          // references; zero tests only under its bucket's if_locks stripe
    cow_chunk* cc;           // the preserved record once the copy has begun
    semaphore real_lock;     // held until the old contents are in memory (device writers wait)
    semaphore virt_lock;     // same; then guards the pages between snapshot I/O and the file write
    list_head fc_list_head;  // file copies whose bios carry the chunk's pages
    list_head submit_list;   // link in an I/O thread's queue (guarded by io_threads_lock)
    atomic_t processed;      // raised each time the I/O thread has written the pages
    int anon;                // 1: anonymous, never in a table
    int created;             // -1 allocated, 1 by a device write, 2 by a snapshot write
    int real_free;           // 1 once the device write that created it let the others through
    int real_thread_free;    // not used
};

struct chunk_table {
    u32 hash_mask;     // buckets - 1, a power of two minus one
    list_head* table;  // the buckets; null when not allocated
};

inline constexpr unsigned CHUNK_TABLE_BUCKETS = 262144;

// ---- geometry (none of these sleeps) ----
unsigned down_to_power_of_2(unsigned n);  // the largest power of two <= n (0 for 0)
// The chunk holding sector `sector` (partition-relative) for the session's geometry.
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift, sector_t sector);
unsigned long chunk_hash(const chunk_table* table, sector_t chunk);  // the chunk's bucket
unsigned long mod(u64 x, u64 y);  // x modulo the low 32 bits of y; 0 when those are 0

// ---- tables ----
// n * size bytes of zeroed virtual memory, or null; freed with vfree. May sleep.
void* alloc_table(unsigned long n, unsigned long size, alloc_site site = alloc_site::here());
// Gives `table` `size` empty buckets (size a power of two): 0, or -ENOMEM (table->table null).
// May sleep.
int init_chunk_table(chunk_table* table, unsigned size, alloc_site site = alloc_site::here());
// The record of `chunk` in the table, or null (also for a table without buckets). The in-flight
// table's caller holds the bucket's if_locks stripe; the chunk table's needs no lock. Neither sleeps.
cow_chunk* get_cow_chunk(const chunk_table* table, sector_t chunk);
if_chunk* get_if_chunk(const chunk_table* table, sector_t chunk);
// Links a record into its bucket; the caller holds the table's lock. Neither sleeps.
void add_cow_chunk(chunk_table* table, cow_chunk* cc);
void add_if_chunk(chunk_table* table, if_chunk* ic);
// Frees every record left in the table, then its buckets; null or empty tables are fine. No
// lock: the session is no longer reachable. Neither sleeps.
void put_cow_chunk_table(chunk_table* table);
void put_cow_if_table(chunk_table* table);

// ---- records ----
// A zeroed preserved record without a thread (-1), or null; freed with free_cow_chunk (or with
// its table). May sleep (GFP_NOIO).
cow_chunk* alloc_cow_chunk();
void free_cow_chunk(cow_chunk* cc);
// A new in-flight record of `chunk` as its life cycle begins (see if_chunk), or null; freed by
// its last reference. May sleep (GFP_NOIO).
if_chunk* alloc_if_chunk(sector_t chunk, alloc_site site = alloc_site::here());
void free_if_chunk(if_chunk* ic);
// An anonymous in-flight record for one transfer of preserved chunk cc (one reference, both
// semaphores free), or null. May sleep (GFP_NOIO).
if_chunk* alloc_anon_if_chunk(cow_chunk* cc, alloc_site site = alloc_site::here());
// Says that the caller's request created ic and has not yet let its users through: it holds
// both semaphores, taken since alloc_if_chunk (see if_chunk). The lock analysis cannot follow
// that hold from the function that made the record to the one that copies the chunk and ups
// them; from the call on it takes both as held. Does nothing.
inline void if_chunk_held_by_creator(if_chunk* ic) ASSERT_CAPABILITY(ic->real_lock, ic->virt_lock) {
    (void)ic;
}
// Gives cc the chunk index and the session's next copy ordinal. Takes pos_lock; does not sleep.
void set_chunk_pos(cow_session* cs, cow_chunk* cc, sector_t chunk);
// Publishes cc in the session's chunk table. Takes chunk_lock; does not sleep.
void publish_cow_chunk(cow_session* cs, cow_chunk* cc);
// The session's preserved record of `chunk`, or null. Takes no lock; does not sleep.
cow_chunk* find_cow_chunk(cow_session* cs, sector_t chunk);
// The highest chunk number the session's tables hash apart (their bucket count less one). Fixed
// when the record is set up, so read without a lock. Does not sleep.
u64 chunk_table_last_bucket(const cow_session* cs);

// ---- in-flight references (each takes the record's if_locks stripe; none sleeps) ----
// Takes a reference on ic and links it in the session's in-flight table, as one step.
void add_and_inc_if(cow_session* cs, if_chunk* ic);
// The in-flight record of `chunk` with a reference taken for the caller, or null.
if_chunk* get_and_inc_if(cow_session* cs, sector_t chunk);
// Drops a reference; the last one unlinks ic (unless anonymous) and frees it.
void put_and_dec_if(cow_session* cs, if_chunk* ic);

}  // namespace vsm
