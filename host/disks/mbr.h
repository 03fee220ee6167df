// MBR partition tables: building one for test images and reading one when a disk is added.
#pragma once

#include <cstdint>

namespace host {

struct mbr_part {
    std::uint32_t start;  // first sector
    std::uint32_t count;  // sectors
    std::uint8_t type;    // 0x83 Linux; 0 marks an empty entry
};

// Writes the 4 primary entries (n <= 4) and the 0x55AA signature into a 512-byte sector 0,
// keeping its first 446 bytes.
void mbr_build(unsigned char sector0[512], const mbr_part* parts, int n);
// Reads the primary entries of a sector 0: answers how many are in use (their slots keep their
// numbers: out[i] is partition i+1, type 0 when empty), or -1 without a valid signature.
int mbr_parse(const unsigned char sector0[512], mbr_part out[4]);

}  // namespace host
