// Kernel memory on the C library's allocator: kmalloc and vmalloc are malloc plus the fault
// check, caches count their live objects atomically, pages carry their own record. No lock is
// taken on any allocation path; counters are atomics.
#include "host/mm.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/core.h"
#include "host/printk.h"
#include "host/sync.h"

namespace host {

// ---- kmalloc / vmalloc ----

namespace {

std::atomic<long> kmalloc_count{0};  // kmalloc and vmalloc allocations not yet freed

}  // namespace

void* kmalloc(std::size_t size, gfp_t flags, alloc_site site) {
    if (flags & __GFP_WAIT) might_sleep();
    if (core::fault_should_fail(fault_kind::kmalloc, flags, size, site)) return nullptr;
    if (size == 0) size = 1;
    void* p = (flags & __GFP_ZERO) ? std::calloc(1, size) : std::malloc(size);
    if (p) kmalloc_count.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* kzalloc(std::size_t size, gfp_t flags, alloc_site site) {
    return kmalloc(size, flags | __GFP_ZERO, site);
}

void kfree(const void* p) {
    if (!p) return;
    kmalloc_count.fetch_sub(1, std::memory_order_relaxed);
    std::free(const_cast<void*>(p));
}

// Made of single pages on the target kernels: each of them a small request.
void* vmalloc(unsigned long size, alloc_site site) {
    might_sleep();
    if (core::fault_should_fail(fault_kind::vmalloc, GFP_KERNEL, 0, site)) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) kmalloc_count.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void vfree(const void* p) { kfree(p); }

long kmalloc_live() { return kmalloc_count.load(std::memory_order_relaxed); }

// ---- object caches ----

struct kmem_cache {
    std::string name;
    std::size_t size;    // as asked for
    std::size_t align;   // power of two
    std::size_t stride;  // size rounded up to align
    kmem_ctor_t ctor;
    std::atomic<long> live{0};
};

namespace {

std::size_t round_pow2(std::size_t v) {
    std::size_t p = alignof(std::max_align_t);
    while (p < v) p <<= 1;
    return p;
}

}  // namespace

kmem_cache* kmem_cache_create(const char* name, std::size_t size, std::size_t align,
                              unsigned long flags, kmem_ctor_t ctor, alloc_site site) {
    might_sleep();
    if (core::fault_should_fail(fault_kind::cache_create, GFP_KERNEL, 0, site)) return nullptr;
    if ((flags & SLAB_HWCACHE_ALIGN) && align < 64) align = 64;
    auto* c = new kmem_cache;
    c->name = name ? name : "";
    c->size = size;
    c->align = round_pow2(align);
    c->stride = (size + c->align - 1) / c->align * c->align;
    if (c->stride == 0) c->stride = c->align;
    c->ctor = ctor;
    return c;
}

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags, alloc_site site) {
    if (flags & __GFP_WAIT) might_sleep();
    if (core::fault_should_fail(fault_kind::cache_alloc, flags, cache->size, site)) return nullptr;
    void* obj = std::aligned_alloc(cache->align, cache->stride);
    if (!obj) return nullptr;
    if (flags & __GFP_ZERO) std::memset(obj, 0, cache->stride);
    if (cache->ctor) cache->ctor(obj);
    cache->live.fetch_add(1);
    return obj;
}

void kmem_cache_free(kmem_cache* cache, void* obj) {
    if (!obj) return;
    cache->live.fetch_sub(1);
    std::free(obj);
}

// A cache that still has objects is reported and kept, as the kernel keeps it: its objects
// stay valid and may still be freed into it.
void kmem_cache_destroy(kmem_cache* cache) {
    if (!cache) return;
    long live = cache->live.load();
    if (live != 0) {
        printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects (%ld)\n",
               cache->name.c_str(), live);
        return;
    }
    delete cache;
}

const char* kmem_cache_name(const kmem_cache* cache) { return cache->name.c_str(); }
std::size_t kmem_cache_size(const kmem_cache* cache) { return cache->size; }
long kmem_cache_live_objects(const kmem_cache* cache) { return cache->live.load(); }

// ---- pages ----

namespace {

zone zone_normal{};
zone zone_highmem{};
std::atomic<long> pages_allocated{0};

}  // namespace

page* alloc_pages(gfp_t flags, unsigned order, alloc_site site) {
    if (flags & __GFP_WAIT) might_sleep();
    if (core::fault_should_fail(fault_kind::page, flags, PAGE_SIZE << order, site)) return nullptr;
    std::size_t bytes = PAGE_SIZE << order;
    void* mem = std::aligned_alloc(PAGE_SIZE, bytes);
    if (!mem) return nullptr;
    if (flags & __GFP_ZERO) std::memset(mem, 0, bytes);
    auto* p = new (std::nothrow)
        page{0, (flags & __GFP_HIGHMEM) ? &zone_highmem : &zone_normal, mem, order};
    if (!p) {
        std::free(mem);
        return nullptr;
    }
    pages_allocated.fetch_add(1l << order);
    return p;
}

void __free_pages(page* p, unsigned order) {
    if (!p) return;
    pages_allocated.fetch_sub(1l << order);
    std::free(p->virt);
    delete p;
}

void* page_address(const page* p) { return p->virt; }
long nr_pages_allocated() { return pages_allocated.load(); }

// An atomic mapping is an atomic section: sleeping before kunmap_atomic is a bug.
void* kmap_atomic(page* p, km_type) {
    core::preempt_disable();
    return p->virt;
}
void kunmap_atomic(void*, km_type) { core::preempt_enable(); }

void* kmap(page* p) {
    might_sleep();
    return p->virt;
}
void kunmap(page*) {}

void inc_zone_page_state(page* p, zone_stat_item item) { p->zone_->vm_stat[item].fetch_add(1); }
void dec_zone_page_state(page* p, zone_stat_item item) { p->zone_->vm_stat[item].fetch_sub(1); }
long global_page_state(zone_stat_item item) {
    long v = zone_normal.vm_stat[item].load() + zone_highmem.vm_stat[item].load();
    return v < 0 ? 0 : v;
}

}  // namespace host
