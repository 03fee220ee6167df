// MBR partition tables: the four primary entries at offset 446, 16 bytes each (status, CHS
// start, type, CHS end, first sector and sector count little-endian), signature 0x55 0xAA at 510.
// Pure functions on a caller's buffer.
#include "host/disks/mbr.h"

#include <cstring>

namespace host {
namespace {

inline constexpr int MBR_TABLE = 446;
inline constexpr int MBR_ENTRY = 16;
inline constexpr int MBR_TYPE = 4;
inline constexpr int MBR_START = 8;
inline constexpr int MBR_COUNT = 12;
inline constexpr int MBR_SIGNATURE = 510;

void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void mbr_build(unsigned char sector0[512], const mbr_part* parts, int n) {
    std::memset(sector0 + MBR_TABLE, 0, 512 - MBR_TABLE);
    for (int i = 0; i < n && i < 4; ++i) {
        unsigned char* e = sector0 + MBR_TABLE + i * MBR_ENTRY;
        e[MBR_TYPE] = parts[i].type;
        put_le32(e + MBR_START, parts[i].start);
        put_le32(e + MBR_COUNT, parts[i].count);
    }
    sector0[MBR_SIGNATURE] = 0x55;
    sector0[MBR_SIGNATURE + 1] = 0xAA;
}

// An entry is in use when it has a type and at least one sector.
int mbr_parse(const unsigned char sector0[512], mbr_part out[4]) {
    if (sector0[MBR_SIGNATURE] != 0x55 || sector0[MBR_SIGNATURE + 1] != 0xAA) return -1;
    int used = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = sector0 + MBR_TABLE + i * MBR_ENTRY;
        out[i] = mbr_part{get_le32(e + MBR_START), get_le32(e + MBR_COUNT), e[MBR_TYPE]};
        if (!out[i].type || !out[i].count) {
            out[i] = mbr_part{0, 0, 0};
            continue;
        }
        used++;
    }
    return used;
}

}  // namespace host
