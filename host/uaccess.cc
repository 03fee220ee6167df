// Process user memory: regions in a per-process map guarded by the process's mm_lock (a per-CPU
// reader lock). A copy looks its region up under the lock taken for reading, takes a reference to the region's
// memory and moves the bytes with no lock held, so that the threads of one process copy in
// parallel. New regions are handed out by a bump allocator that leaves one unmapped page after
// each region, so a run past its end faults, and that starts again from the bottom once it
// reaches the top.
#include "host/uaccess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "host/process_internal.h"

namespace host {
namespace {

constexpr std::uint64_t user_space_end = USER_DS.seg;
constexpr std::uint64_t address_space_end = 1ull << 32;

std::uint64_t page_round(std::uint64_t size) {
    if (size == 0) size = 1;
    return (size + PAGE_SIZE - 1) & ~static_cast<std::uint64_t>(PAGE_SIZE - 1);
}

// The region that holds `addr`, or null; p->mm_lock held.
user_region* find_region(process* p, std::uint64_t addr) {
    auto it = p->regions.upper_bound(static_cast<uaddr_t>(std::min(addr, address_space_end - 1)));
    if (it == p->regions.begin()) return nullptr;
    --it;
    user_region& r = it->second;
    if (addr >= static_cast<std::uint64_t>(r.start) + r.size) return nullptr;
    return &r;
}

// The first region that overlaps [start, end), or null; p->mm_lock held.
user_region* find_overlap(process* p, std::uint64_t start, std::uint64_t end) {
    if (user_region* r = find_region(p, start)) return r;
    auto it = p->regions.lower_bound(static_cast<uaddr_t>(start));
    if (it != p->regions.end() && it->first < end) return &it->second;
    return nullptr;
}

// An allocator of zeroed memory from calloc, which takes fresh pages from the system for a
// large block and touches none of them.
template <typename T>
struct zeroed_allocator {
    using value_type = T;
    zeroed_allocator() = default;
    template <typename U>
    zeroed_allocator(const zeroed_allocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    bool operator==(const zeroed_allocator<U>&) const { return true; }
};

// False when the memory cannot be had. A region costs what the process uses of it, as mapped
// memory does: its bytes are calloc's zeroes, left as they are. Its reference count is in the
// same block, ahead of the bytes, so that the counts of regions of different threads (taken on
// every copy) never share a line.
bool add_region(process* p, std::uint64_t start, std::uint64_t size) {
    std::shared_ptr<unsigned char[]> mem;
    try {
        mem = std::allocate_shared_for_overwrite<unsigned char[]>(zeroed_allocator<unsigned char>{},
                                                                  size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    user_region r;
    r.start = static_cast<uaddr_t>(start);
    r.size = size;
    r.mem = std::move(mem);
    p->regions.emplace(r.start, std::move(r));
    return true;
}

// Copies between host memory and the mapped leading part of [addr, addr+n) of the calling
// task's process; answers the bytes not copied.
template <typename Copy>
unsigned long user_copy(uaddr_t addr, unsigned long n, Copy copy) {
    might_sleep();
    if (n == 0) return 0;
    process* p = get_current()->proc;
    if (!p || !access_ok(addr, n)) return n;
    std::uint64_t pos = addr;
    unsigned long done = 0;
    while (done < n) {
        std::shared_ptr<unsigned char[]> mem;
        std::uint64_t off;
        unsigned long chunk;
        {
            core::br_read_guard g(p->mm_lock);
            user_region* r = find_region(p, pos);
            if (!r) break;
            off = pos - r->start;
            chunk = static_cast<unsigned long>(std::min<std::uint64_t>(n - done, r->size - off));
            mem = r->mem;
        }
        copy(mem.get() + off, done, chunk);
        done += chunk;
        pos += chunk;
    }
    return n - done;
}

}  // namespace

// Addresses never handed out come first, so that a stale address of an unmapped region faults
// for as long as possible; once they run out the search starts again at the bottom and takes the
// first hole that unmapped regions left, so that a process that maps and unmaps for ever never
// runs out of room.
uaddr_t user_map(process* p, std::size_t size) {
    std::uint64_t len = page_round(size);
    std::lock_guard<core::brlock> g(p->mm_lock);
    for (std::uint64_t from : {std::uint64_t{p->next_map}, std::uint64_t{USER_MAP_BASE}}) {
        std::uint64_t start = from;
        while (user_region* r = find_overlap(p, start, start + len + PAGE_SIZE))
            start = static_cast<std::uint64_t>(r->start) + r->size + PAGE_SIZE;
        if (start + len + PAGE_SIZE > user_space_end) continue;
        if (!add_region(p, start, len)) return 0;
        p->next_map = static_cast<uaddr_t>(start + len + PAGE_SIZE);
        return static_cast<uaddr_t>(start);
    }
    return 0;
}

uaddr_t user_map_at(process* p, uaddr_t addr, std::size_t size) {
    std::uint64_t len = page_round(size);
    if (addr == 0 || (addr & (PAGE_SIZE - 1)) || addr + len > address_space_end) return 0;
    std::lock_guard<core::brlock> g(p->mm_lock);
    if (find_overlap(p, addr, addr + len) || !add_region(p, addr, len)) return 0;
    return addr;
}

void user_unmap(process* p, uaddr_t addr) {
    std::lock_guard<core::brlock> g(p->mm_lock);
    p->regions.erase(addr);
}

std::shared_ptr<unsigned char> user_pin(process* p, uaddr_t addr, std::size_t len) {
    if (!p) return nullptr;
    core::br_read_guard g(p->mm_lock);
    user_region* r = find_region(p, addr);
    if (!r) return nullptr;
    std::uint64_t off = addr - r->start;
    if (off + len > r->size) return nullptr;
    // Shares the region's ownership, points at the address.
    return std::shared_ptr<unsigned char>(r->mem, r->mem.get() + off);
}

void* user_ptr(process* p, uaddr_t addr, std::size_t len) { return user_pin(p, addr, len).get(); }

mm_segment_t get_fs() { return get_current()->addr_limit; }
void set_fs(mm_segment_t fs) { get_current()->addr_limit = fs; }

bool access_ok(uaddr_t addr, unsigned long size) {
    return static_cast<std::uint64_t>(addr) + size <= get_current()->addr_limit.seg;
}

unsigned long copy_to_user(uaddr_t to, const void* from, unsigned long n) {
    auto* src = static_cast<const unsigned char*>(from);
    return user_copy(to, n, [src](unsigned char* user, unsigned long done, unsigned long len) {
        std::memcpy(user, src + done, len);
    });
}

// As the kernel's, it zeroes the part of the destination that could not be read, so that no
// stale kernel memory is taken for user data.
unsigned long copy_from_user(void* to, uaddr_t from, unsigned long n) {
    auto* dst = static_cast<unsigned char*>(to);
    unsigned long left =
        user_copy(from, n, [dst](unsigned char* user, unsigned long done, unsigned long len) {
            std::memcpy(dst + done, user, len);
        });
    if (left) std::memset(dst + (n - left), 0, left);
    return left;
}

unsigned long clear_user(uaddr_t to, unsigned long n) {
    return user_copy(to, n, [](unsigned char* user, unsigned long, unsigned long len) {
        std::memset(user, 0, len);
    });
}

}  // namespace host
