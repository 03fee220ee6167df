// Kernel memory on the C library's allocator: kmalloc and vmalloc are malloc plus the fault
// check. Pages carry their own record and are kept for reuse in a pool: a small stack per
// thread and order, backed by a shared depot under depot_lock, both bounded. Each cache keeps
// its freed objects in per-CPU stacks and a depot of its own. Counters are atomics and count what
// callers hold, pooled memory aside. Under AddressSanitizer both pools are bypassed, so that a
// use after free is still reported.
#include "host/mm.h"

#include <sched.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/core.h"
#include "host/percpu.h"
#include "host/printk.h"
#include "host/sync.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_MM_POOLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_MM_POOLS 0
#endif
#endif
#ifndef HOST_MM_POOLS
#define HOST_MM_POOLS 1
#endif

namespace host {

// ---- kmalloc / vmalloc ----

namespace {

core::percpu_counter kmalloc_count;  // kmalloc and vmalloc allocations not yet freed

}  // namespace

void* kmalloc(std::size_t size, gfp_t flags, alloc_site site) {
    if (flags & __GFP_WAIT) might_sleep();
    if (core::fault_should_fail(fault_kind::kmalloc, flags, size, site)) return nullptr;
    if (size == 0) size = 1;
    void* p = (flags & __GFP_ZERO) ? std::calloc(1, size) : std::malloc(size);
    if (p) kmalloc_count.inc();
    return p;
}

void* kzalloc(std::size_t size, gfp_t flags, alloc_site site) {
    return kmalloc(size, flags | __GFP_ZERO, site);
}

void kfree(const void* p) {
    if (!p) return;
    kmalloc_count.dec();
    std::free(const_cast<void*>(p));
}

// Made of single pages on the target kernels: each of them a small request.
void* vmalloc(unsigned long size, alloc_site site) {
    might_sleep();
    if (core::fault_should_fail(fault_kind::vmalloc, GFP_KERNEL, 0, site)) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) kmalloc_count.inc();
    return p;
}

void vfree(const void* p) { kfree(p); }

long kmalloc_live() { return kmalloc_count.sum(); }

// ---- object caches ----

// Freed objects are kept for reuse as a slab keeps them: a small stack per CPU slot, backed by
// a depot, so that a burst of frees (a queue of records fetched at once) costs no trip through
// the C library and the next burst of allocations finds its memory ready. The depot keeps up to
// cache_depot_bytes of objects and gives the rest back, as the kernel shrinks its caches: a
// burst leaves no lasting peak behind.
inline constexpr std::size_t cache_stack_size = HOST_MM_POOLS ? 32 : 0;
inline constexpr std::size_t cache_depot_bytes = 16 << 20;

// The lock of one slot's stack: a flag taken by an exchange and dropped by a store, since it is
// held for a few loads and stores by the threads of one slot only, nearly always one thread. A
// waiter yields the CPU: the holder may have been preempted.
class slot_lock {
public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) sched_yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

struct alignas(64) cache_cpu {
    slot_lock lock;  // guards count and objs; taken by the threads of one slot only
    std::size_t count = 0;
    void* objs[cache_stack_size ? cache_stack_size : 1];
};

struct kmem_cache {
    std::string name;
    std::size_t size;    // as asked for
    std::size_t align;   // power of two
    std::size_t stride;  // size rounded up to align
    kmem_ctor_t ctor;
    core::percpu_counter live;  // objects allocated and not yet freed
    cache_cpu cpus[core::NR_CPUS];
    std::mutex depot_lock;     // guards depot
    std::vector<void*> depot;  // freed objects beyond the stacks', kept for reuse
};

namespace {

// An object from the calling slot's stack (refilled with half a stack from the depot), or null.
void* cache_take_free(kmem_cache* cache) {
    if constexpr (cache_stack_size == 0) return nullptr;
    cache_cpu& c = cache->cpus[core::this_cpu()];
    std::lock_guard<slot_lock> g(c.lock);
    if (c.count == 0) {
        std::lock_guard<std::mutex> d(cache->depot_lock);
        while (!cache->depot.empty() && c.count < cache_stack_size / 2) {
            c.objs[c.count++] = cache->depot.back();
            cache->depot.pop_back();
        }
        if (c.count == 0) return nullptr;
    }
    return c.objs[--c.count];
}

// Keeps a freed object for reuse on the calling slot's stack, a full stack handing half of
// itself to the depot first, or to the C library when the depot is full; false only when the
// pools are off.
bool cache_keep_free(kmem_cache* cache, void* obj) {
    if constexpr (cache_stack_size == 0) return false;
    void* spill[cache_stack_size ? cache_stack_size / 2 : 1];
    std::size_t unkept = 0;
    {
        cache_cpu& c = cache->cpus[core::this_cpu()];
        std::lock_guard<slot_lock> g(c.lock);
        if (c.count == cache_stack_size) {
            std::lock_guard<std::mutex> d(cache->depot_lock);
            void** half = c.objs + cache_stack_size / 2;
            if ((cache->depot.size() + cache_stack_size / 2) * cache->stride <= cache_depot_bytes) {
                cache->depot.insert(cache->depot.end(), half, c.objs + c.count);
            } else {
                unkept = cache_stack_size / 2;
                std::memcpy(spill, half, unkept * sizeof(void*));
            }
            c.count = cache_stack_size / 2;
        }
        c.objs[c.count++] = obj;
    }
    for (std::size_t i = 0; i < unkept; ++i) std::free(spill[i]);
    return true;
}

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
    void* obj = cache_take_free(cache);
    if (!obj) obj = std::aligned_alloc(cache->align, cache->stride);
    if (!obj) return nullptr;
    if (flags & __GFP_ZERO) std::memset(obj, 0, cache->stride);
    if (cache->ctor) cache->ctor(obj);
    cache->live.inc();
    return obj;
}

void kmem_cache_free(kmem_cache* cache, void* obj) {
    if (!obj) return;
    cache->live.dec();
    if (!cache_keep_free(cache, obj)) std::free(obj);
}

// A cache that still has objects is reported and kept, as the kernel keeps it: its objects
// stay valid and may still be freed into it.
void kmem_cache_destroy(kmem_cache* cache) {
    if (!cache) return;
    long live = cache->live.sum();
    if (live != 0) {
        printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects (%ld)\n",
               cache->name.c_str(), live);
        return;
    }
    for (cache_cpu& c : cache->cpus)
        for (std::size_t i = 0; i < c.count; ++i) std::free(c.objs[i]);
    for (void* obj : cache->depot) std::free(obj);
    delete cache;
}

long kmem_cache_kept_objects(kmem_cache* cache) {
    long n = 0;
    for (cache_cpu& c : cache->cpus) {
        std::lock_guard<slot_lock> g(c.lock);
        n += static_cast<long>(c.count);
    }
    std::lock_guard<std::mutex> d(cache->depot_lock);
    return n + static_cast<long>(cache->depot.size());
}

const char* kmem_cache_name(const kmem_cache* cache) { return cache->name.c_str(); }
std::size_t kmem_cache_size(const kmem_cache* cache) { return cache->size; }
long kmem_cache_live_objects(const kmem_cache* cache) { return cache->live.sum(); }

// ---- pages ----

namespace {

zone zone_normal{};
zone zone_highmem{};
core::percpu_counter pages_allocated;

// Allocations of orders below pool_orders are pooled; larger ones go to the C library.
constexpr unsigned pool_orders = HOST_MM_POOLS ? 4 : 0;
constexpr std::size_t magazine_size = 64;               // pages records per thread and order
constexpr std::size_t depot_bytes_max = 64u << 20;      // per order

// Pages (with their records) kept for reuse by every thread.
struct page_depot {
    std::mutex lock;  // depot_lock: guards free
    std::array<std::vector<page*>, 4> free;
};

page_depot& depot() {
    static auto* d = new page_depot;  // outlives the threads' magazines
    return *d;
}

void page_release(page* p) {
    std::free(p->virt);
    delete p;
}

// One thread's stacks of free pages; handed to the depot (or freed) when the thread ends.
struct page_magazine {
    std::array<std::array<page*, magazine_size>, 4> pages{};
    std::array<std::size_t, 4> count{};

    ~page_magazine() {
        page_depot& d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        for (unsigned o = 0; o < pool_orders; ++o) {
            const std::size_t max = depot_bytes_max / (PAGE_SIZE << o);
            for (std::size_t i = 0; i < count[o]; ++i) {
                if (d.free[o].size() < max)
                    d.free[o].push_back(pages[o][i]);
                else
                    page_release(pages[o][i]);
            }
            count[o] = 0;
        }
    }

    // Refills half the stack from the depot; false when the depot had none.
    bool refill(unsigned o) {
        page_depot& d = depot();
        std::lock_guard<std::mutex> g(d.lock);
        std::vector<page*>& f = d.free[o];
        while (!f.empty() && count[o] < magazine_size / 2) {
            pages[o][count[o]++] = f.back();
            f.pop_back();
        }
        return count[o] > 0;
    }

    // Moves half the stack to the depot, freeing what the depot has no room for.
    void spill(unsigned o) {
        page_depot& d = depot();
        const std::size_t max = depot_bytes_max / (PAGE_SIZE << o);
        std::lock_guard<std::mutex> g(d.lock);
        while (count[o] > magazine_size / 2) {
            page* p = pages[o][--count[o]];
            if (d.free[o].size() < max)
                d.free[o].push_back(p);
            else
                page_release(p);
        }
    }

    page* take(unsigned o) {
        if (count[o] == 0 && !refill(o)) return nullptr;
        return pages[o][--count[o]];
    }

    void give(page* p, unsigned o) {
        if (count[o] == magazine_size) spill(o);
        pages[o][count[o]++] = p;
    }
};

thread_local page_magazine magazine;

page* page_from_pool(unsigned order) {
    if (order >= pool_orders) return nullptr;
    return magazine.take(order);
}

bool page_to_pool(page* p, unsigned order) {
    if (order >= pool_orders || p->order != order) return false;
    magazine.give(p, order);
    return true;
}

}  // namespace

page* alloc_pages(gfp_t flags, unsigned order, alloc_site site) {
    if (flags & __GFP_WAIT) might_sleep();
    if (core::fault_should_fail(fault_kind::page, flags, PAGE_SIZE << order, site)) return nullptr;
    std::size_t bytes = PAGE_SIZE << order;
    zone* z = (flags & __GFP_HIGHMEM) ? &zone_highmem : &zone_normal;
    page* p = page_from_pool(order);
    if (p) {
        p->private_ = 0;
        p->zone_ = z;
    } else {
        void* mem = std::aligned_alloc(PAGE_SIZE, bytes);
        if (!mem) return nullptr;
        p = new (std::nothrow) page{0, z, mem, order};
        if (!p) {
            std::free(mem);
            return nullptr;
        }
    }
    if (flags & __GFP_ZERO) std::memset(p->virt, 0, bytes);
    pages_allocated.add(1l << order);
    return p;
}

void __free_pages(page* p, unsigned order) {
    if (!p) return;
    pages_allocated.add(-(1l << order));
    if (!page_to_pool(p, order)) page_release(p);
}

void* page_address(const page* p) { return p->virt; }
long nr_pages_allocated() { return pages_allocated.sum(); }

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
