// The disk of a machine: made anew (a ramdisk, or an image file with its contents, partition
// table and ext4 filesystems) or an image file attached as it is, then added to the host, which
// reads its table as the kernel does. Concurrency: one thread makes and destroys a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/blkdev.h"

namespace rig {

enum class disk_kind { none, ramdisk, image };
enum class table_kind { none, mbr, gpt };

struct part_spec {
    std::uint64_t start = 0;    // first sector
    std::uint64_t sectors = 0;
    bool logical = false;       // MBR: a logical partition of the extended container, its boot
                                // record in the sector before it (numbered from 5, in order)
};

// Writes the contents of [offset, offset + len) of a disk made anew, before its table goes in.
using fill_fn = std::function<void(std::uint64_t offset, unsigned char* buf, std::size_t len)>;

struct disk_spec {
    disk_kind kind = disk_kind::image;
    std::string image;            // image: the file (made anew unless `attach`)
    bool attach = false;          // image: attach the file as it is; nothing below is written
    bool read_only = false;       // image: opened read-only, the disk refuses writes (EROFS)
    table_kind table = table_kind::mbr;
    std::vector<part_spec> parts; // primaries first (MBR: at most 4 with the container)
    std::uint64_t sectors = 0;    // 0: the end of the last partition plus tail_sectors
    std::uint64_t tail_sectors = 2048;
    fill_fn fill;                 // null: zeros (an image file stays sparse)
    bool ext4 = false;            // image: mke2fs across every partition
    unsigned ext4_block_size = 4096;
    int minors = 16;
    int completion_threads = 4;   // image: the disk's completion threads
};

// The partition numbers the host gives the layout's partitions, in the layout's order: GPT entries
// 1, 2, ...; MBR primaries 1, 2, ... in their slots (the extended container takes the next
// slot) and logical partitions 5, 6, ...
std::vector<int> partition_numbers(const disk_spec& spec);

// Makes the disk (unless `attach`) and adds it. May sleep. Null with *error (a layout that does
// not fit, an image that cannot be written or attached, mke2fs failing). The caller owns the
// disk and detaches it with disk_destroy.
host::gendisk* disk_create(const disk_spec& spec, std::string* error);
// Detaches the disk (waiting for its bios in flight); it must not be open.
void disk_destroy(host::gendisk* disk, disk_kind kind);

}  // namespace rig
