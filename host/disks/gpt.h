// GUID partition tables: a header at sector 1 (its copy at the disk's last sector) and an array
// of entries, each guarded by a CRC32. Read through a protective MBR (parttable.h's gpt_scan).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

inline constexpr std::size_t GPT_HEADER_SIZE = 92;
inline constexpr std::size_t GPT_ENTRY_SIZE = 128;

// The CRC32 the table uses (reflected polynomial 0xEDB88320, all bits preset and inverted at
// the end, as zlib's and Ethernet's).
std::uint32_t efi_crc32(const void* data, std::size_t len);

}  // namespace host
