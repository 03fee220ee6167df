// Chunk geometry and the two chunk tables of a session: preserved chunks (cow_chunk, with the
// place of their copy) and chunks whose copy is in flight (if_chunk, with the copy's pages, two
// semaphores and a reference count).
// Concurrency: chunk_lock guards a session's chunk table (callers take it); the in-flight table
// is reached only through add_and_inc_if / get_and_inc_if / put_and_dec_if, which take if_lock,
// so a lookup and its increment, and a decrement and the removal it triggers, are one step.
// All three spin locks are taken with interrupts saved, none while another is held.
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
struct if_chunk {
    list_head list;          // link in its in-flight bucket (unlinked for anonymous records)
    sector_t chunk;
    atomic_t count;          // references; zero tests only under the session's if_lock
    cow_chunk* cc;           // the preserved record once the copy has begun
    semaphore real_lock;     // held until the old contents are in memory (device writers wait)
    semaphore virt_lock;     // same; then guards the pages between snapshot I/O and the file write
    list_head fc_list_head;  // file copies whose bios carry the chunk's pages
    list_head submit_list;   // link in an I/O thread's queue (guarded by io_threads_lock)
    atomic_t processed;      // raised each time the I/O thread has written the pages
    int anon;                // 1: anonymous, never in a table
    int created;             // -1 allocated, 1 by a device write, 2 by a snapshot write
    int real_free;           // 1 once the write path released it
    int real_thread_free;
};

struct chunk_table {
    u32 hash_mask;     // buckets - 1, a power of two minus one
    list_head* table;  // the buckets; null when not allocated
};

inline constexpr unsigned CHUNK_TABLE_BUCKETS = 262144;

unsigned down_to_power_of_2(unsigned n);
sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift, sector_t sector);
unsigned long chunk_hash(const chunk_table* table, sector_t chunk);
void* alloc_table(unsigned long n, unsigned long size);
int init_chunk_table(chunk_table* table, unsigned size);
cow_chunk* get_cow_chunk(const chunk_table* table, sector_t chunk);
if_chunk* get_if_chunk(const chunk_table* table, sector_t chunk);
void add_cow_chunk(chunk_table* table, cow_chunk* cc);
void add_if_chunk(chunk_table* table, if_chunk* ic);
cow_chunk* alloc_cow_chunk();
void free_cow_chunk(cow_chunk* cc);
if_chunk* alloc_if_chunk(sector_t chunk);
void free_if_chunk(if_chunk* ic);
if_chunk* alloc_anon_if_chunk(cow_chunk* cc);
void put_cow_chunk_table(chunk_table* table);
void put_cow_if_table(chunk_table* table);
void set_chunk_pos(cow_session* cs, cow_chunk* cc, sector_t chunk);
void add_and_inc_if(cow_session* cs, if_chunk* ic);
if_chunk* get_and_inc_if(cow_session* cs, sector_t chunk);
void put_and_dec_if(cow_session* cs, if_chunk* ic);
unsigned long mod(u64 x, u64 y);

}  // namespace vsm
