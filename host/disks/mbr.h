// MBR partition tables: building one for test images and reading its primary entries. The
// scan of a whole DOS table, logical partitions included, is msdos_scan (parttable.h).
#pragma once

#include <cstdint>

#include "host/disks/parttable.h"

namespace host {

struct mbr_part {
    std::uint32_t start;  // first sector
    std::uint32_t count;  // sectors
    std::uint8_t type;    // 0x83 Linux; 0 marks an empty entry
};

// Writes the 4 primary entries (n <= 4) and the 0x55AA signature into a 512-byte sector 0,
// keeping its first 446 bytes.
void mbr_build(unsigned char sector0[512], const mbr_part* parts, int n);
// Writes a whole extended boot record: the logical partition (its start relative to this EBR)
// and, when given, the link to the next EBR (its start relative to the outermost container,
// type 0x05).
void mbr_build_ebr(unsigned char sector[512], const mbr_part& logical, const mbr_part* link);
// Reads the primary entries of a sector 0: answers how many are in use (their slots keep their
// numbers: out[i] is partition i+1, type 0 when empty), or -1 without a valid signature.
int mbr_parse(const unsigned char sector0[512], mbr_part out[4]);

}  // namespace host
