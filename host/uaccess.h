// User space memory: each process maps regions at 32-bit user addresses; the kernel copies to
// and from them, checking the calling task's address limit and the mapping. This is how 32-bit
// records with 32-bit pointers stay exact on a 64-bit host, and how bad addresses are tested.
// Thread-safe; the copies may sleep (might_sleep()).
#pragma once

#include <cstddef>
#include <memory>

#include "host/sched.h"
#include "host/types.h"

namespace host {

// Maps `size` bytes of zeroed memory in `p` (page-rounded, below USER_DS, with an unmapped gap
// after every region) and answers its user address, 0 when no room is left.
uaddr_t user_map(process* p, std::size_t size);
// Maps at a fixed, page-aligned address (any 32-bit address, also above USER_DS); 0 on overlap.
uaddr_t user_map_at(process* p, uaddr_t addr, std::size_t size);
void user_unmap(process* p, uaddr_t addr);  // the region that starts at addr
// The host memory behind [addr, addr+len) of `p` when all of it is mapped, else null. For tests
// and for the host's own files and devices; the driver uses the copies below.
void* user_ptr(process* p, uaddr_t addr, std::size_t len);
// The same memory, pinned: the answer keeps it alive however the region is unmapped meanwhile,
// as the kernel's direct I/O pins the user pages it moves bytes to and from. Null when not all of
// [addr, addr+len) is mapped.
std::shared_ptr<unsigned char> user_pin(process* p, uaddr_t addr, std::size_t len);

// The calling task's address limit.
mm_segment_t get_fs();
void set_fs(mm_segment_t fs);
inline mm_segment_t get_ds() { return KERNEL_DS; }
// addr + size within the address limit (no check of the mapping).
bool access_ok(uaddr_t addr, unsigned long size);

// Copies within the calling task's process; they answer the number of bytes NOT copied
// (0 = all). A range outside the limit copies nothing; a partly mapped range copies the mapped
// leading part. A task without a process copies nothing.
unsigned long copy_to_user(uaddr_t to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, uaddr_t from, unsigned long n);
unsigned long clear_user(uaddr_t to, unsigned long n);

}  // namespace host
