// Kernel memory: kmalloc/kzalloc/kfree with GFP modes, vmalloc, named object caches, single
// pages with a private word and temporary mappings, and per-zone page counters. All calls are
// thread-safe. Allocations whose mode may sleep (GFP_KERNEL, GFP_NOIO, GFP_NOFS, vmalloc, cache
// creation) call might_sleep(). Tests can make chosen allocations fail (host/testing.h).
#pragma once

#include <atomic>
#include <cstddef>

#include "host/types.h"

namespace host {

// GFP modes. __GFP_WAIT marks the modes that may sleep.
inline constexpr gfp_t __GFP_WAIT = 0x10u;
inline constexpr gfp_t __GFP_HIGH = 0x20u;
inline constexpr gfp_t __GFP_IO = 0x40u;
inline constexpr gfp_t __GFP_FS = 0x80u;
inline constexpr gfp_t __GFP_HIGHMEM = 0x02u;
inline constexpr gfp_t __GFP_NOWARN = 0x200u;
inline constexpr gfp_t __GFP_REPEAT = 0x400u;  // try hard before failing
inline constexpr gfp_t __GFP_ZERO = 0x8000u;
inline constexpr gfp_t GFP_ATOMIC = __GFP_HIGH;
inline constexpr gfp_t GFP_NOIO = __GFP_WAIT;
inline constexpr gfp_t GFP_NOFS = __GFP_WAIT | __GFP_IO;
inline constexpr gfp_t GFP_KERNEL = __GFP_WAIT | __GFP_IO | __GFP_FS;
inline constexpr gfp_t GFP_HIGHUSER = GFP_KERNEL | __GFP_HIGHMEM;

// The largest general allocation the target kernels give (4 MiB); callers that size an
// allocation from user input refuse anything larger.
inline constexpr std::size_t KMALLOC_MAX_SIZE = std::size_t(4) << 20;

// Each allocator takes the caller's site last (types.h); callers leave it to its default.
void* kmalloc(std::size_t size, gfp_t flags, alloc_site site = alloc_site::here());
void* kzalloc(std::size_t size, gfp_t flags, alloc_site site = alloc_site::here());
void kfree(const void* p);  // null is fine
void* vmalloc(unsigned long size, alloc_site site = alloc_site::here());
void vfree(const void* p);  // null is fine

// Named object caches of fixed-size objects.
struct kmem_cache;
inline constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x00002000ul;
using kmem_ctor_t = void (*)(void*);
kmem_cache* kmem_cache_create(const char* name, std::size_t size, std::size_t align,
                              unsigned long flags, kmem_ctor_t ctor,
                              alloc_site site = alloc_site::here());
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags, alloc_site site = alloc_site::here());
void kmem_cache_free(kmem_cache* cache, void* obj);
void kmem_cache_destroy(kmem_cache* cache);  // reports objects still allocated in the log
const char* kmem_cache_name(const kmem_cache* cache);
std::size_t kmem_cache_size(const kmem_cache* cache);

// Zones and their page counters.
enum zone_stat_item { NR_FILE_DIRTY, NR_WRITEBACK, NR_VM_ZONE_STAT_ITEMS };
struct zone {
    std::atomic<long> vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

// A physical page: 4096 bytes of memory with the kernel's private word.
struct page {
    unsigned long private_;  // free for the page's owner
    zone* zone_;
    void* virt;              // the page's memory (always mapped on this host)
    unsigned order;          // log2 of the number of pages in this allocation
};
inline unsigned long page_private(const page* p) { return p->private_; }
inline void set_page_private(page* p, unsigned long v) { p->private_ = v; }

page* alloc_pages(gfp_t flags, unsigned order, alloc_site site = alloc_site::here());
inline page* alloc_page(gfp_t flags, alloc_site site = alloc_site::here()) {
    return alloc_pages(flags, 0, site);
}
void __free_pages(page* p, unsigned order);
inline void __free_page(page* p) { __free_pages(p, 0); }
void* page_address(const page* p);

enum km_type { KM_USER0, KM_USER1, KM_BIO_SRC_IRQ, KM_BIO_DST_IRQ, KM_IRQ0, KM_IRQ1 };
void* kmap_atomic(page* p, km_type type);  // never sleeps
void kunmap_atomic(void* addr, km_type type);
void* kmap(page* p);  // may sleep
void kunmap(page* p);

void inc_zone_page_state(page* p, zone_stat_item item);
void dec_zone_page_state(page* p, zone_stat_item item);
long global_page_state(zone_stat_item item);

}  // namespace host
