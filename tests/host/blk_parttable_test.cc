// Partition tables as the kernel finds them: DOS tables with chains of logical partitions, and
// GUID tables behind a protective MBR, parsed from disks built in memory and found on real
// ramdisks and image-file disks.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/filedisk.h"
#include "host/disks/gpt.h"
#include "host/disks/mbr.h"
#include "host/disks/parttable.h"
#include "host/disks/ramdisk.h"
#include "host/printk.h"
#include "host/testing.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testing::disk_dev;
using testing::temp_image;

// A disk in memory and the scan of it.
struct mem_disk {
    // Starts zero-filled, so a sector that no builder has written holds no signature, and an
    // unused table entry reads as empty.
    std::vector<unsigned char> data;
    explicit mem_disk(std::uint64_t sectors) : data(sectors * 512) {}
    std::uint64_t sectors() const { return data.size() / 512; }
    unsigned char* sector(std::uint64_t s) { return data.data() + s * 512; }
    // `limit` plays the part of a disk's minor count: partition numbers stay below it, so 16
    // allows up to 15 and 7 drops logical partition 7.
    part_table scan(int limit = 16) {
        part_table t;
        auto read = [this](std::uint64_t s, unsigned char* buf) {
            // Makes a read past the end fail like a real disk's would, instead of copying from
            // beyond the vector.
            if (s >= sectors()) return -EIO;
            std::memcpy(buf, sector(s), 512);
            return 0;
        };
        // Finding no usable table is not a scan error: the result is still 0, and the tests tell
        // the cases apart by the label and the partitions.
        EXPECT_EQ(scan_partition_table(read, sectors(), limit, &t), 0);
        return t;
    }
};

// Keeps the order in which the scan found the partitions instead of sorting, so comparisons also
// check that logical partitions come between their container and primary 3.
std::vector<int> numbers(const part_table& t) {
    std::vector<int> out;
    for (const part_found& p : t.parts) out.push_back(p.partno);
    return out;
}

// The result points into `t` and is valid only while that table lives unchanged; null means no
// partition has that number.
const part_found* find(const part_table& t, int n) {
    for (const part_found& p : t.parts)
        if (p.partno == n) return &p;
    return nullptr;
}

// ---- DOS tables ----

// Primary 1, an extended container 2 holding three logical partitions (one at sector 63 of its
// EBR, one of another type), and primary 3 after it.
mem_disk dos_disk(std::uint8_t extended_type = 0x05) {
    mem_disk d(20000);
    // The container spans sectors 4096 to 16383, so primary 3 begins right behind it.
    mbr_part primary[3] = {{2048, 2048, 0x83}, {4096, 12288, extended_type}, {16384, 1024, 0x83}};
    mbr_build(d.sector(0), primary, 3);
    // Links count from the start of the container, not from the EBR that holds them: link2 leads
    // to 4096 + 8192 = 12288.
    const mbr_part link1{4096, 4096, 0x05}, link2{8192, 4096, 0x05};  // relative to 4096
    // A logical partition's start, unlike a link, counts from its own EBR: 2048 here gives 4096 +
    // 2048 = 6144, and 63 in the last EBR gives 12288 + 63 = 12351.
    mbr_build_ebr(d.sector(4096), {2048, 2048, 0x83}, &link1);
    mbr_build_ebr(d.sector(8192), {2048, 1024, 0x07}, &link2);
    // With no link, this EBR ends the chain.
    mbr_build_ebr(d.sector(12288), {63, 1000, 0x83}, nullptr);
    return d;
}

TEST(DosTable, LogicalPartitionsAreNumberedFromFiveInChainOrder) {
    // Only the container's type in the MBR varies; the links inside the chain keep type 0x05.
    for (std::uint8_t type : {0x05, 0x0F, 0x85}) {
        mem_disk d = dos_disk(type);
        part_table t = d.scan();
        ASSERT_STREQ(t.label, "dos");
        EXPECT_EQ(numbers(t), (std::vector<int>{1, 2, 5, 6, 7, 3})) << int(type);
        struct want {
            int n;
            std::uint64_t start, count;
            part_kind kind;
            std::uint8_t type;
        };
        // The container is expected with 2 sectors, not the 12288 of its table entry, while the
        // others keep their full length.
        for (const want& w : {want{1, 2048, 2048, part_kind::primary, 0x83},
                              want{2, 4096, 2, part_kind::extended, type},
                              want{5, 6144, 2048, part_kind::logical, 0x83},
                              want{6, 10240, 1024, part_kind::logical, 0x07},
                              want{7, 12351, 1000, part_kind::logical, 0x83},
                              want{3, 16384, 1024, part_kind::primary, 0x83}}) {
            const part_found* p = find(t, w.n);
            ASSERT_NE(p, nullptr) << w.n;
            EXPECT_EQ(p->start, w.start) << w.n;
            EXPECT_EQ(p->count, w.count) << w.n;
            EXPECT_EQ(p->kind, w.kind) << w.n;
            EXPECT_EQ(p->type, w.type) << w.n;
        }
        // The angle brackets enclose the logical partitions right after their container, which is
        // why the scan has to report them before primary 3.
        EXPECT_EQ(part_table_line("sda", t), " sda: sda1 sda2 < sda5 sda6 sda7 > sda3");
    }
}

TEST(DosTable, BrokenChainsEndAndStayWithinTheLimit) {
    struct scenario {
        const char* what;
        std::function<void(mem_disk&)> change;
        int limit;
        std::vector<int> found;
    };
    // Each change is made to a fresh `dos_disk`, and `found` lists the surviving numbers in scan
    // order. Primary 3 stays in the list when only the chain is broken, since the MBR scan goes on
    // after the container.
    const std::vector<scenario> cases = {
        {"an EBR without its signature ends the chain",
         [](mem_disk& d) { d.sector(8192)[510] = 0; }, 16, {1, 2, 5, 3}},
        {"a link back to the first EBR repeats until the numbers run out",
         [](mem_disk& d) {
             // Start 0 relative to the container is sector 4096, the first EBR. Each round adds
             // three more partitions, so under limit 16 the loop ends with number 15.
             const mbr_part back{0, 4096, 0x05};
             mbr_build_ebr(d.sector(12288), {63, 1000, 0x83}, &back);
         },
         16, {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3}},
        {"an EBR linking to itself with no partition ends",
         [](mem_disk& d) {
             // With no partition in the EBR, no number is used up per round, so the limit alone
             // could not end this loop.
             const mbr_part self{0, 4096, 0x05};
             mbr_build_ebr(d.sector(4096), {0, 0, 0}, &self);
         },
         16, {1, 2, 3}},
        {"slots 3 and 4 of an EBR outside the container are ignored",
         [](mem_disk& d) {
             // The first two slots repeat the original EBR, so the chain goes on as before. The
             // third would start at 4096 + 30000 = 34096, past the container's end at 16384.
             mbr_part p[3] = {{2048, 2048, 0x83}, {4096, 4096, 0x05}, {30000, 100, 0x83}};
             mbr_build(d.sector(4096), p, 3);
         },
         16, {1, 2, 5, 6, 7, 3}},
        {"logical partitions past the disk's minors are dropped", [](mem_disk&) {}, 7,
         {1, 2, 5, 6, 3}},
        {"a status byte other than 0 and 0x80 means no DOS table",
         [](mem_disk& d) { d.sector(0)[446 + 16] = 0x01; }, 16, {}},
    };
    for (const scenario& c : cases) {
        mem_disk d = dos_disk();
        c.change(d);
        part_table t = d.scan(c.limit);
        EXPECT_EQ(numbers(t), c.found) << c.what;
    }
}

// ---- GUID tables ----

void put_le32(unsigned char* p, std::uint32_t v) {
    // Writes the low byte first whatever the host's byte order: 0x00010000 becomes 00 00 01 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_le64(unsigned char* p, std::uint64_t v) {
    put_le32(p, std::uint32_t(v));
    put_le32(p + 4, std::uint32_t(v >> 32));
}

struct gpt_entry_def {
    std::uint32_t index;  // entry index: partition index + 1
    std::uint64_t first, last;
};

constexpr std::uint32_t kEntries = 128;
// With the standard 128-byte entries the array takes 32 sectors, here 2 to 33 for the primary
// table.
constexpr std::uint64_t kArraySectors = kEntries * GPT_ENTRY_SIZE / 512;

// Writes one header at `lba` whose array is at `array_lba`, with its CRCs.
void gpt_header_at(mem_disk& d, std::uint64_t lba, std::uint64_t alternate,
                   std::uint64_t array_lba) {
    unsigned char* h = d.sector(lba);
    // Also zeroes the CRC field at offset 16, which must be zero while the header's own CRC is
    // computed.
    std::memset(h, 0, 512);
    std::memcpy(h, "EFI PART", 8);
    put_le32(h + 8, 0x00010000);
    put_le32(h + 12, GPT_HEADER_SIZE);
    put_le64(h + 24, lba);
    put_le64(h + 32, alternate);
    // The usable range depends on the disk's size and not on `lba`, so both headers agree on it:
    // sectors 34 to 19966 on a disk of 20000.
    put_le64(h + 40, 2 + kArraySectors);
    put_le64(h + 48, d.sectors() - 2 - kArraySectors);
    std::memset(h + 56, 0x5A, 16);  // disk GUID
    put_le64(h + 72, array_lba);
    put_le32(h + 80, kEntries);
    put_le32(h + 84, GPT_ENTRY_SIZE);
    // Covers the whole array, empty entries included, so the array must be complete before this
    // function is called.
    put_le32(h + 88, efi_crc32(d.sector(array_lba), kEntries * GPT_ENTRY_SIZE));
    // Has to come last: a later change to any other header field would make this CRC wrong.
    put_le32(h + 16, efi_crc32(h, GPT_HEADER_SIZE));
}

// A protective MBR, the primary table at sectors 1.. and the backup at the end.
mem_disk gpt_disk(const std::vector<gpt_entry_def>& parts, std::uint64_t sectors = 20000) {
    mem_disk d(sectors);
    const mbr_part pmbr{1, std::uint32_t(sectors - 1), 0xEE};
    mbr_build(d.sector(0), &pmbr, 1);
    // The backup mirrors the primary, with the array before its header: on 20000 sectors the array
    // starts at 19967 and the header is sector 19999.
    const std::uint64_t last = sectors - 1, backup_array = last - kArraySectors;
    for (const gpt_entry_def& p : parts) {
        // `index` counts from 1 and must not exceed `kEntries`; 0 would wrap around. Index 4 lands
        // 3 entries into the array, and skipped entries stay zero, that is, unused.
        unsigned char* e = d.sector(2) + std::size_t(p.index - 1) * GPT_ENTRY_SIZE;
        std::memset(e, 0xAF, 16);      // type GUID
        std::memset(e + 16, p.index, 16);  // unique GUID
        put_le64(e + 32, p.first);
        // The last sector is inclusive: 2048 to 4095 makes 2048 sectors.
        put_le64(e + 40, p.last);
    }
    // Copies the finished array before the headers are written, as each header takes the CRC of
    // its own copy.
    std::memcpy(d.sector(backup_array), d.sector(2), kArraySectors * 512);
    gpt_header_at(d, 1, last, 2);
    gpt_header_at(d, last, 1, backup_array);
    return d;
}

TEST(GptTable, Crc32IsTheStandardOne) {
    EXPECT_EQ(efi_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(efi_crc32("", 0), 0u);
}

TEST(GptTable, PartitionsAreNumberedByTheirEntryIndex) {
    // Entries 1 and 3 are left empty, so the numbers have gaps instead of being packed to 1 and 2.
    mem_disk d = gpt_disk({{2, 2048, 4095}, {4, 6000, 9999}, {5, 10000, 30000}});
    part_table t = d.scan();
    ASSERT_STREQ(t.label, "gpt");
    EXPECT_TRUE(t.warnings.empty());
    EXPECT_EQ(numbers(t), (std::vector<int>{2, 4})) << "entry 5 ends past the disk";
    EXPECT_EQ(find(t, 2)->start, 2048u);
    EXPECT_EQ(find(t, 2)->count, 2048u);
    EXPECT_EQ(find(t, 4)->count, 4000u);
    EXPECT_EQ(find(t, 4)->kind, part_kind::gpt);
    EXPECT_EQ(part_table_line("sdb", t), " sdb: sdb2 sdb4");
}

TEST(GptTable, DamagedTablesAreNotRead) {
    struct scenario {
        const char* what;
        std::function<void(mem_disk&)> change;
        const char* label;
        std::vector<int> found;
        bool warned;
    };
    // The backup table stays intact in the first three cases, yet a null label is expected: a bad
    // primary leads neither to the backup nor to reading the protective MBR as a DOS table.
    const std::vector<scenario> cases = {
        {"a header whose CRC does not match", [](mem_disk& d) { d.sector(1)[60] ^= 1; }, nullptr,
         {}, false},
        {"an entry array whose CRC does not match", [](mem_disk& d) { d.sector(3)[200] ^= 1; },
         nullptr, {}, false},
        {"a header that is not where it says",
         [](mem_disk& d) {
             gpt_header_at(d, 1, d.sectors() - 1, 2);
             // Claims sector 7 while the header sits at sector 1. The CRC is then redone, so that
             // the position is the only thing wrong.
             put_le64(d.sector(1) + 24, 7);
             // The old CRC must be cleared first, or it would enter the new sum.
             put_le32(d.sector(1) + 16, 0);
             put_le32(d.sector(1) + 16, efi_crc32(d.sector(1), GPT_HEADER_SIZE));
         },
         nullptr, {}, false},
        {"a missing backup header: the primary is used with a warning",
         [](mem_disk& d) { std::memset(d.sector(d.sectors() - 1), 0, 512); }, "gpt", {1, 3},
         true},
        {"no protective entry: the MBR is read as a DOS table",
         [](mem_disk& d) { d.sector(0)[446 + 4] = 0x83; }, "dos", {1}, false},
    };
    for (const scenario& c : cases) {
        mem_disk d = gpt_disk({{1, 2048, 4095}, {3, 4096, 8191}});
        c.change(d);
        part_table t = d.scan();
        // A null label is mapped to an empty string, because building a std::string from a null
        // pointer is undefined.
        EXPECT_EQ(t.label ? std::string(t.label) : "", c.label ? std::string(c.label) : "")
            << c.what;
        EXPECT_EQ(numbers(t), c.found) << c.what;
        EXPECT_EQ(!t.warnings.empty(), c.warned) << c.what;
    }
}

// ---- disks ----

TEST(Partitions, RescanFindsLogicalPartitionsAndTheContainerIsTwoSectors) {
    mem_disk d = dos_disk();
    gendisk* disk = ramdisk_create(d.sectors(), 16);
    ASSERT_NE(disk, nullptr);
    // The sizes match because the ramdisk was created with `d.sectors()`. The table arrives behind
    // the disk's back, so partitions appear only with the rescan below.
    std::memcpy(ramdisk_data(disk), d.data.data(), d.data.size());
    // Taken before the rescan, so that the search below considers only messages logged after this
    // point.
    std::uint64_t seq = klog_last_seq();
    ASSERT_EQ(rescan_partitions(disk), 0);
    const std::string name = disk->disk_name;
    EXPECT_TRUE(klog_contains(" " + name + ": " + name + "p1 " + name + "p2 < " + name + "p5 " +
                                  name + "p6 " + name + "p7 > " + name + "p3",
                              seq));
    ASSERT_NE(disk->part[6], nullptr);
    EXPECT_EQ(disk->part[6]->start_sect, 10240u);
    EXPECT_EQ(disk->part[6]->nr_sects, 1024u);
    // The fourth MBR slot is empty, and logical partitions do not fill the gap: they start at 5.
    EXPECT_EQ(disk->part[4], nullptr);

    // The container opens as a device of two sectors; a logical one as its own extent.
    for (auto [n, bytes] : {std::pair{2, 1024}, std::pair{7, 1000 * 512}}) {
        block_device* b = open_by_devnum(disk_dev(disk, n), FMODE_READ);
        ASSERT_FALSE(IS_ERR(b)) << n;
        // The size is in bytes: 2 sectors for the container give 1024, and 1000 sectors for
        // partition 7 give 512000.
        EXPECT_EQ(b->bd_inode->i_size, bytes) << n;
        // Closed with the mode it was opened with, then the reference is dropped; both come before
        // the disk is destroyed.
        blkdev_put(b, FMODE_READ);
        bdput(b);
    }
    ramdisk_destroy(disk);
}

TEST(Partitions, FilediskReadsAGuidTableWhenAdded) {
    mem_disk d = gpt_disk({{1, 2048, 4095}, {3, 4096, 8191}});
    temp_image img(d.data.size());
    // The image must hold the table before the disk is created, since this test calls no rescan
    // and relies on the scan made when the disk is added.
    img.write(0, d.data.data(), d.data.size());
    gendisk* disk = filedisk_create(img.path(), 16, 2);
    ASSERT_NE(disk, nullptr);
    EXPECT_NE(disk->part[1], nullptr);
    // Entry 2 is unused, so its slot stays null while partition 3 keeps its number.
    EXPECT_EQ(disk->part[2], nullptr);
    ASSERT_NE(disk->part[3], nullptr);
    EXPECT_EQ(disk->part[3]->start_sect, 4096u);
    EXPECT_EQ(disk->part[3]->nr_sects, 4096u);
    filedisk_destroy(disk);
}

}  // namespace
}  // namespace host
