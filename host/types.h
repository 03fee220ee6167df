// Basic kernel types, device numbers, error pointers and error codes of the host kernel.
// Everything here is plain data and constexpr helpers: no locking, safe from any context.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Error numbers are the C library's (EIO 5, ENOMEM 12, EBUSY 16, ENODEV 19, ENOSPC 28, EFAULT 14,
// EINTR 4, ...); the kernel-only restart code is added here.
#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#endif

namespace host {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

using sector_t = std::uint64_t;  // 512-byte sector number
using loff_t = std::int64_t;     // byte offset in a file or device
using pid_t = int;
using fmode_t = unsigned int;
using umode_t = unsigned short;
using gfp_t = unsigned int;
using uaddr_t = std::uint32_t;   // an address in a process's 32-bit user address space

// The kernel's device number encoding: 12 bits of major, 20 bits of minor.
using dev_t = std::uint32_t;
inline constexpr unsigned MINORBITS = 20;
inline constexpr dev_t MINORMASK = (1u << MINORBITS) - 1;
constexpr dev_t MKDEV(unsigned ma, unsigned mi) { return (ma << MINORBITS) | mi; }
constexpr unsigned MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned MINOR(dev_t dev) { return dev & MINORMASK; }

inline constexpr unsigned PAGE_SHIFT = 12;
inline constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
inline constexpr unsigned SECTOR_SHIFT = 9;
inline constexpr unsigned SECTOR_SIZE = 512;

// Error pointers: a pointer whose value is a small negative error code.
inline constexpr long MAX_ERRNO = 4095;
template <typename T = void>
inline T* ERR_PTR(long error) { return reinterpret_cast<T*>(static_cast<std::intptr_t>(error)); }
inline long PTR_ERR(const void* ptr) { return static_cast<long>(reinterpret_cast<std::intptr_t>(ptr)); }
inline bool IS_ERR(const void* ptr) {
    return reinterpret_cast<std::uintptr_t>(ptr) >= static_cast<std::uintptr_t>(-MAX_ERRNO);
}
inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }

// Atomic bit operations on an unsigned long flag word, as the kernel's: the halves of a split
// bio may end on two completion threads and mark the whole bio at once.
inline bool test_bit(unsigned nr, const unsigned long* addr) {
    return (__atomic_load_n(addr, __ATOMIC_SEQ_CST) >> nr) & 1ul;
}
inline void set_bit(unsigned nr, unsigned long* addr) {
    __atomic_fetch_or(addr, 1ul << nr, __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned nr, unsigned long* addr) {
    __atomic_fetch_and(addr, ~(1ul << nr), __ATOMIC_SEQ_CST);
}

// The kernel's multiplicative hash of a 32-bit value into `bits` bits.
inline constexpr u32 GOLDEN_RATIO_PRIME_32 = 0x9e370001u;
constexpr u32 hash_32(u32 val, unsigned bits) { return (val * GOLDEN_RATIO_PRIME_32) >> (32 - bits); }

inline constexpr int NR_CPUS = 32;  // the target kernels' configured processor maximum

// Where an allocation is asked for: the calling file, function and line. Every allocator takes
// one as its last argument, filled in at the call by default, so that fault injection can aim
// at one call site of one caller (host/testing.h); a wrapper that allocates for its caller takes
// one too and passes it on.
struct alloc_site {
    const char* file;
    const char* function;
    unsigned line;
    static constexpr alloc_site here(const char* file = __builtin_FILE(),
                                     const char* function = __builtin_FUNCTION(),
                                     unsigned line = __builtin_LINE()) {
        return {file, function, line};
    }
};

}  // namespace host

// container_of: the record that holds `ptr` as its `member`.
#define container_of(ptr, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
