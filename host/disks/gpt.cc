// GUID partition tables. The header (little-endian): "EFI PART", revision, header size, header
// CRC (computed with the field zeroed), reserved, this header's LBA, the other header's LBA, first
// and last usable LBA, disk GUID, the entry array's LBA, number of entries, entry size, entry
// array CRC. An entry: type GUID (all zero: unused), unique GUID, first LBA, last LBA (inclusive),
// attributes, name. Sectors are 512 bytes here. Pure functions over a sector reader.
#include "host/disks/gpt.h"

#include <cstring>
#include <vector>

#include "host/disks/parttable.h"

namespace host {
namespace {

inline constexpr std::uint64_t GPT_PRIMARY_LBA = 1;
inline constexpr std::uint8_t PMBR_TYPE = 0xEE;
// The largest entry array read (the usual one is 128 entries of 128 bytes: 16 KiB).
inline constexpr std::uint64_t GPT_MAX_ARRAY_BYTES = 1u << 20;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

struct gpt_header {
    std::uint64_t alternate_lba;
    std::uint64_t entries_lba;
    std::uint32_t entries;
    std::uint32_t entry_size;
};

// A protective MBR: the signature and an entry of type 0xEE that starts at sector 1.
bool pmbr_valid(const unsigned char* s) {
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = s + 446 + 16 * i;
        if (e[4] == PMBR_TYPE && le32(e + 8) == 1) return true;
    }
    return false;
}

// Reads and checks the header at `lba` and its entry array: the signature, the header CRC, that
// the header sits where it says, that its usable range and its array lie on the disk, and the
// array CRC. False when any of it fails.
bool gpt_read_valid(const sector_read_fn& read, std::uint64_t lba, std::uint64_t last_lba,
                    gpt_header* h, std::vector<unsigned char>* array) {
    unsigned char s[512];
    if (lba > last_lba || read(lba, s)) return false;
    if (std::memcmp(s, "EFI PART", 8) != 0) return false;
    std::uint32_t size = le32(s + 12);
    if (size < GPT_HEADER_SIZE || size > sizeof s) return false;
    std::uint32_t crc = le32(s + 16);
    std::memset(s + 16, 0, 4);
    if (efi_crc32(s, size) != crc) return false;
    if (le64(s + 24) != lba) return false;
    if (le64(s + 40) > last_lba || le64(s + 48) > last_lba) return false;
    h->alternate_lba = le64(s + 32);
    h->entries_lba = le64(s + 72);
    h->entries = le32(s + 80);
    h->entry_size = le32(s + 84);
    if (h->entry_size < GPT_ENTRY_SIZE || h->entry_size % 8) return false;
    const std::uint64_t bytes = std::uint64_t(h->entries) * h->entry_size;
    if (bytes > GPT_MAX_ARRAY_BYTES) return false;
    const std::uint64_t sectors = (bytes + 511) / 512;
    if (h->entries_lba > last_lba || sectors > last_lba - h->entries_lba + 1) return false;
    array->assign(sectors * 512, 0);
    for (std::uint64_t i = 0; i < sectors; ++i)
        if (read(h->entries_lba + i, array->data() + i * 512)) return false;
    return efi_crc32(array->data(), bytes) == le32(s + 88);
}

bool guid_is_zero(const unsigned char* g) {
    for (int i = 0; i < 16; ++i)
        if (g[i]) return false;
    return true;
}

}  // namespace

std::uint32_t efi_crc32(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Only the primary header is trusted as the way in; a bad copy at the end is a warning. An
// entry counts when its type GUID is set and it lies on the disk, first sector before last.
int gpt_scan(const sector_read_fn& read, std::uint64_t capacity, int limit, part_table* table) {
    if (capacity < 3) return 0;
    const std::uint64_t last_lba = capacity - 1;
    unsigned char s[512];
    if (int err = read(0, s)) return err;
    if (!pmbr_valid(s)) return 0;
    gpt_header h{}, alt{};
    std::vector<unsigned char> array, alt_array;
    if (!gpt_read_valid(read, GPT_PRIMARY_LBA, last_lba, &h, &array)) return 0;
    if (!gpt_read_valid(read, h.alternate_lba, last_lba, &alt, &alt_array))
        table->warnings.push_back("Alternate GPT is invalid, using primary GPT.");
    table->label = "gpt";
    for (std::uint32_t i = 0; i < h.entries && int(i) + 1 < limit; ++i) {
        const unsigned char* e = array.data() + std::size_t(i) * h.entry_size;
        std::uint64_t first = le64(e + 32), last = le64(e + 40);
        if (guid_is_zero(e) || first > last_lba || last > last_lba || last < first) continue;
        table->parts.push_back(part_found{int(i) + 1, first, last - first + 1, part_kind::gpt, 0});
    }
    return 1;
}

}  // namespace host
