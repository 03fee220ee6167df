// Making a machine's disk: its layout checked, its contents, its partition table (DOS with
// logical partitions, or GUID behind a protective MBR) and its ext4 filesystems written, then
// the disk added to the host.

#include "rig/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "agent/e2fs.h"
#include "host/disks/filedisk.h"
#include "host/disks/gpt.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"

namespace rig {
namespace {

using sector = std::array<unsigned char, 512>;
using sector_map = std::map<std::uint64_t, sector>;  // the table's sectors by number

constexpr std::uint32_t kGptEntries = 128;
constexpr std::uint64_t kGptArraySectors = kGptEntries * host::GPT_ENTRY_SIZE / 512;
constexpr std::uint64_t kGptFirstUsable = 2 + kGptArraySectors;
constexpr std::uint8_t kLinux = 0x83, kExtended = 0x05, kProtective = 0xEE;
// The type GUID of a Linux filesystem, in its on-disk byte order.
constexpr unsigned char kLinuxGuid[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                          0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

host::gendisk* no_disk(std::string* error, const std::string& why) {
    fail(error, why);
    return nullptr;
}

void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_le64(unsigned char* p, std::uint64_t v) {
    put_le32(p, std::uint32_t(v));
    put_le32(p + 4, std::uint32_t(v >> 32));
}

std::uint64_t disk_sectors(const disk_spec& spec) {
    if (spec.sectors) return spec.sectors;
    std::uint64_t end = 1;
    for (const part_spec& p : spec.parts) end = std::max(end, p.start + p.sectors);
    // A GUID table keeps its copy in the last sectors.
    const std::uint64_t backup = spec.table == table_kind::gpt ? kGptArraySectors + 1 : 0;
    return end + std::max(spec.tail_sectors, backup);
}

// The sectors a partition takes, its boot record included.
std::pair<std::uint64_t, std::uint64_t> extent_of(const part_spec& p) {
    return {p.logical ? p.start - 1 : p.start, p.start + p.sectors};
}

// The logical partitions come in ascending order, and the extended container that spans them
// holds no primary partition.
bool logicals_contained(const disk_spec& spec, std::string* error) {
    std::uint64_t base = 0, end = 0;
    for (const part_spec& p : spec.parts) {
        if (!p.logical) continue;
        if (end && p.start - 1 < end) return fail(error, "logical partitions must come in ascending order");
        if (!end) base = p.start - 1;
        end = p.start + p.sectors;
    }
    for (const part_spec& p : spec.parts)
        if (!p.logical && p.start < end && p.start + p.sectors > base)
            return fail(error, "a primary partition lies inside the extended one");
    return true;
}

// Partitions lie on the disk past its table, apart from each other; an MBR has room for them.
bool layout_fits(const disk_spec& spec, std::uint64_t sectors, std::string* error) {
    const bool gpt = spec.table == table_kind::gpt;
    if (gpt && sectors < 2 * kGptFirstUsable) return fail(error, "the disk is too small for a GUID table");
    const std::uint64_t first = gpt ? kGptFirstUsable : 1;
    const std::uint64_t end =
        gpt ? sectors - kGptArraySectors - 1 : std::min<std::uint64_t>(sectors, 1ull << 32);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    int primaries = 0;
    bool logicals = false;
    for (const part_spec& p : spec.parts) {
        if (p.logical && spec.table != table_kind::mbr)
            return fail(error, "logical partitions need a DOS table");
        auto [from, to] = extent_of(p);
        if (!p.sectors || p.start < first + (p.logical ? 1 : 0) || to > end)
            return fail(error,
                        "partition at sector " + std::to_string(p.start) + " does not fit the disk");
        used.push_back({from, to});
        if (p.logical)
            logicals = true;
        else
            ++primaries;
    }
    if (spec.table == table_kind::mbr && primaries + (logicals ? 1 : 0) > 4)
        return fail(error, "an MBR holds 4 primary entries at most");
    std::sort(used.begin(), used.end());
    for (std::size_t i = 1; i < used.size(); ++i)
        if (used[i].first < used[i - 1].second) return fail(error, "partitions overlap");
    return logicals_contained(spec, error);
}

// Sector 0 as the contents left it, for the table to go into its last 66 bytes.
sector first_sector(const disk_spec& spec) {
    sector s{};
    if (spec.fill) spec.fill(0, s.data(), s.size());
    return s;
}

// The DOS table: primaries in their slots, the container after them, and a chain of boot
// records, each in the sector before its logical partition.
void build_mbr(const disk_spec& spec, sector_map& out) {
    std::vector<host::mbr_part> primary;
    std::vector<const part_spec*> logical;
    for (const part_spec& p : spec.parts) {
        if (p.logical)
            logical.push_back(&p);
        else
            primary.push_back({std::uint32_t(p.start), std::uint32_t(p.sectors), kLinux});
    }
    const std::uint64_t base = logical.empty() ? 0 : logical.front()->start - 1;
    if (!logical.empty()) {
        const std::uint64_t end = logical.back()->start + logical.back()->sectors;
        primary.push_back({std::uint32_t(base), std::uint32_t(end - base), kExtended});
    }
    sector s0 = first_sector(spec);
    host::mbr_build(s0.data(), primary.data(), int(primary.size()));
    out[0] = s0;
    for (std::size_t i = 0; i < logical.size(); ++i) {
        const std::uint64_t ebr = logical[i]->start - 1;
        host::mbr_part link{};
        if (i + 1 < logical.size()) {
            const std::uint64_t next = logical[i + 1]->start - 1;
            link = {std::uint32_t(next - base), std::uint32_t(logical[i + 1]->sectors + 1), kExtended};
        }
        sector s{};
        host::mbr_build_ebr(s.data(), {1, std::uint32_t(logical[i]->sectors), kLinux},
                            i + 1 < logical.size() ? &link : nullptr);
        out[ebr] = s;
    }
}

// One GUID table header at `lba`, its entry array at `array_lba`, the other header at `other`.
sector gpt_header(std::uint64_t lba, std::uint64_t other, std::uint64_t array_lba,
                  std::uint64_t last, std::uint32_t array_crc) {
    sector h{};
    std::memcpy(h.data(), "EFI PART", 8);
    put_le32(h.data() + 8, 0x00010000);
    put_le32(h.data() + 12, host::GPT_HEADER_SIZE);
    put_le64(h.data() + 24, lba);
    put_le64(h.data() + 32, other);
    put_le64(h.data() + 40, kGptFirstUsable);
    put_le64(h.data() + 48, last - kGptArraySectors - 1);
    std::memset(h.data() + 56, 0x5A, 16);  // the disk's GUID
    put_le64(h.data() + 72, array_lba);
    put_le32(h.data() + 80, kGptEntries);
    put_le32(h.data() + 84, host::GPT_ENTRY_SIZE);
    put_le32(h.data() + 88, array_crc);
    put_le32(h.data() + 16, host::efi_crc32(h.data(), host::GPT_HEADER_SIZE));
    return h;
}

// The GUID table: a protective MBR, the primary header and array, their copies at the end.
void build_gpt(const disk_spec& spec, std::uint64_t sectors, sector_map& out) {
    sector s0 = first_sector(spec);
    const std::uint64_t covered = std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu);
    const host::mbr_part pmbr{1, std::uint32_t(covered), kProtective};
    host::mbr_build(s0.data(), &pmbr, 1);
    out[0] = s0;
    std::vector<unsigned char> array(kGptArraySectors * 512, 0);
    for (std::size_t i = 0; i < spec.parts.size() && i < kGptEntries; ++i) {
        unsigned char* e = array.data() + i * host::GPT_ENTRY_SIZE;
        std::memcpy(e, kLinuxGuid, 16);
        std::memset(e + 16, int(i + 1), 16);  // the entry's own GUID
        put_le64(e + 32, spec.parts[i].start);
        put_le64(e + 40, spec.parts[i].start + spec.parts[i].sectors - 1);
    }
    const std::uint32_t crc = host::efi_crc32(array.data(), array.size());
    const std::uint64_t last = sectors - 1, backup_array = last - kGptArraySectors;
    out[1] = gpt_header(1, last, 2, last, crc);
    out[last] = gpt_header(last, 1, backup_array, last, crc);
    for (std::uint64_t i = 0; i < kGptArraySectors; ++i) {
        std::memcpy(out[2 + i].data(), array.data() + i * 512, 512);
        std::memcpy(out[backup_array + i].data(), array.data() + i * 512, 512);
    }
}

// Writes bytes of the disk at an offset: answers false when they could not be written.
using write_fn = std::function<bool(std::uint64_t offset, const unsigned char* buf, std::size_t len)>;

// The contents (in blocks of 1 MiB), then the table's sectors over them.
bool write_contents(const disk_spec& spec, std::uint64_t sectors, const write_fn& write) {
    if (spec.fill) {
        std::vector<unsigned char> block(1 << 20);
        for (std::uint64_t off = 0; off < sectors * 512; off += block.size()) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(block.size(), sectors * 512 - off));
            spec.fill(off, block.data(), n);
            if (!write(off, block.data(), n)) return false;
        }
    }
    sector_map table;
    if (spec.table == table_kind::mbr) build_mbr(spec, table);
    if (spec.table == table_kind::gpt) build_gpt(spec, sectors, table);
    for (const auto& [at, s] : table)
        if (!write(at * 512, s.data(), s.size())) return false;
    return true;
}

host::gendisk* make_ramdisk(const disk_spec& spec, std::uint64_t sectors, std::string* error) {
    host::gendisk* d = host::ramdisk_create(sectors, spec.minors);
    if (!d) return no_disk(error, "no memory for a ramdisk");
    unsigned char* mem = host::ramdisk_data(d);
    write_contents(spec, sectors, [mem](std::uint64_t off, const unsigned char* buf, std::size_t len) {
        std::memcpy(mem + off, buf, len);
        return true;
    });
    if (host::rescan_partitions(d) != 0) {
        host::ramdisk_destroy(d);
        return no_disk(error, "the ramdisk's partition table could not be read");
    }
    return d;
}

bool write_image(const disk_spec& spec, std::uint64_t sectors, std::string* error) {
    const int fd = ::open(spec.image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fail(error, "cannot write " + spec.image + ": " + std::strerror(errno));
    bool ok = ::ftruncate(fd, off_t(sectors * 512)) == 0 &&
              write_contents(spec, sectors, [fd](std::uint64_t off, const unsigned char* buf, std::size_t len) {
                  return ::pwrite(fd, buf, len, off_t(off)) == ssize_t(len);
              });
    ok = ::close(fd) == 0 && ok;
    if (!ok) return fail(error, "cannot write " + spec.image);
    for (const part_spec& p : spec.parts)
        if (spec.ext4 &&
            !agent::make_ext4(spec.image, {p.start, p.sectors}, spec.ext4_block_size, error))
            return false;
    return true;
}

}  // namespace

std::vector<int> partition_numbers(const disk_spec& spec) {
    std::vector<int> numbers;
    int primary = 1, logical = 5;
    for (const part_spec& p : spec.parts)
        numbers.push_back(spec.table == table_kind::gpt ? primary++ : p.logical ? logical++ : primary++);
    return numbers;
}

host::gendisk* disk_create(const disk_spec& spec, std::string* error) {
    const std::uint64_t sectors = disk_sectors(spec);
    if (spec.kind == disk_kind::none) return no_disk(error, "no disk to make");
    if (!spec.attach && !layout_fits(spec, sectors, error)) return nullptr;
    if (spec.kind == disk_kind::ramdisk) {
        if (spec.ext4) return no_disk(error, "ext4 is made on image files only");
        return make_ramdisk(spec, sectors, error);
    }
    if (!spec.attach && !write_image(spec, sectors, error)) return nullptr;
    host::gendisk* d =
        host::filedisk_create(spec.image.c_str(), spec.minors, spec.completion_threads, spec.read_only);
    if (!d) fail(error, "cannot attach " + spec.image + " as a disk");
    return d;
}

void disk_destroy(host::gendisk* disk, disk_kind kind) {
    if (!disk) return;
    if (kind == disk_kind::ramdisk)
        host::ramdisk_destroy(disk);
    else
        host::filedisk_destroy(disk);
}

}  // namespace rig
