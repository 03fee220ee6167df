// MBR partition tables: the four primary entries at offset 446, 16 bytes each (status, CHS
// start, type, CHS end, first sector and sector count little-endian), signature 0x55 0xAA at 510.
// An extended entry points at a chain of extended boot records (EBRs), each an MBR-shaped sector
// whose first data entry is a logical partition relative to that EBR and whose extended entry
// links to the next EBR relative to the start of the outermost container.
// Pure functions on a caller's buffer or sector reader.
#include "host/disks/mbr.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

inline constexpr int MBR_TABLE = 446;
inline constexpr int MBR_ENTRY = 16;
inline constexpr int MBR_BOOT = 0;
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

bool has_signature(const unsigned char* s) {
    return s[MBR_SIGNATURE] == 0x55 && s[MBR_SIGNATURE + 1] == 0xAA;
}

struct raw_entry {
    std::uint8_t boot, type;
    std::uint64_t start, count;
};

raw_entry entry_at(const unsigned char* s, int i) {
    const unsigned char* e = s + MBR_TABLE + i * MBR_ENTRY;
    return raw_entry{e[MBR_BOOT], e[MBR_TYPE], get_le32(e + MBR_START), get_le32(e + MBR_COUNT)};
}

// A chain of EBRs that yields no logical partition in this many links is a loop.
inline constexpr int EBR_IDLE_LINKS = 100;

struct chain_state {
    const sector_read_fn& read;
    int limit;
    int next;  // the number the next logical partition gets
    part_table* table;
};

void add_part(part_table* t, int limit, int n, std::uint64_t start, std::uint64_t count,
              part_kind kind, std::uint8_t type) {
    if (n < limit) t->parts.push_back(part_found{n, start, count, kind, type});
}

// Walks the EBRs of the container [first, first + size). A logical entry of slots 3 and 4 must
// lie inside both its EBR's span and the container: those slots often hold garbage.
void walk_extended(chain_state& cs, std::uint64_t first, std::uint64_t size) {
    std::uint64_t ebr = first, span = size;
    unsigned char s[512];
    for (int idle = 1; idle <= EBR_IDLE_LINKS && cs.next < cs.limit; ++idle) {
        if (cs.read(ebr, s) || !has_signature(s)) return;
        for (int i = 0; i < 4; ++i) {
            raw_entry e = entry_at(s, i);
            if (!e.count || mbr_type_is_extended(e.type)) continue;
            std::uint64_t begin = ebr + e.start;
            if (i >= 2 && (e.start + e.count > span || begin < first ||
                           begin + e.count > first + size))
                continue;
            add_part(cs.table, cs.limit, cs.next, begin, e.count, part_kind::logical, e.type);
            idle = 0;
            if (++cs.next >= cs.limit) return;
        }
        int link = -1;
        for (int i = 0; i < 4 && link < 0; ++i) {
            raw_entry e = entry_at(s, i);
            if (e.count && mbr_type_is_extended(e.type)) link = i;
        }
        if (link < 0) return;
        raw_entry e = entry_at(s, link);
        ebr = first + e.start;
        span = e.count;
    }
}

}  // namespace

bool mbr_type_is_extended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// A sector 0 whose status bytes are not 0 or 0x80 is not a DOS table (a boot sector of a
// filesystem, say). A protective entry (0xEE) leaves the disk to its GUID table. An entry is a
// partition when it has sectors, whatever its type; an extended container shows as its first
// two sectors (one when it has only one), which leave room for a boot loader but none for data.
int msdos_scan(const sector_read_fn& read, std::uint64_t, int limit, part_table* table) {
    unsigned char s[512];
    if (int err = read(0, s)) return err;
    if (!has_signature(s)) return 0;
    for (int i = 0; i < 4; ++i) {
        raw_entry e = entry_at(s, i);
        if (e.boot != 0 && e.boot != 0x80) return 0;
        if (e.type == 0xEE) return 0;
    }
    table->label = "dos";
    chain_state cs{read, limit, 5, table};
    for (int slot = 1; slot <= 4; ++slot) {
        raw_entry e = entry_at(s, slot - 1);
        if (!e.count) continue;
        if (mbr_type_is_extended(e.type)) {
            add_part(table, limit, slot, e.start, std::min<std::uint64_t>(e.count, 2),
                     part_kind::extended, e.type);
            walk_extended(cs, e.start, e.count);
            continue;
        }
        add_part(table, limit, slot, e.start, e.count, part_kind::primary, e.type);
    }
    return 1;
}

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

void mbr_build_ebr(unsigned char sector[512], const mbr_part& logical, const mbr_part* link) {
    std::memset(sector, 0, 512);
    mbr_part parts[2] = {logical, link ? *link : mbr_part{0, 0, 0}};
    mbr_build(sector, parts, link ? 2 : 1);
}

// An entry is in use when it has a type and at least one sector.
int mbr_parse(const unsigned char sector0[512], mbr_part out[4]) {
    if (!has_signature(sector0)) return -1;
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
