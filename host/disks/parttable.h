// Partition tables as the kernel finds them when a disk is added: a GUID table behind a
// protective MBR first, else a DOS table with the logical partitions of its extended ones.
// Pure functions over a sector reader, so that user space can read an image file the same way
// the block layer reads a disk. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

enum class part_kind : std::uint8_t {
    primary,   // a DOS primary entry
    extended,  // a DOS extended container: a device of 1 or 2 sectors, the logicals live inside
    logical,   // a DOS logical partition (numbered from 5 in chain order)
    gpt,       // a GUID table entry (numbered by its index, from 1)
};

struct part_found {
    int partno;
    std::uint64_t start;  // first sector
    std::uint64_t count;  // sectors
    part_kind kind;
    std::uint8_t type;    // the DOS type byte; 0 for GUID entries
};

struct part_table {
    const char* label = nullptr;         // "dos" or "gpt"; null when the disk has no table
    std::vector<part_found> parts;       // in the order the scan met them
    std::vector<std::string> warnings;   // what the scan found wrong but went on with
};

// Reads 512-byte sector `sector` of the disk into buf: 0 or a negative error.
using sector_read_fn = std::function<int(std::uint64_t sector, unsigned char* buf)>;

// Scans a disk of `capacity` sectors whose partitions may take numbers 1 .. limit-1. Answers 0
// (table->label null when no table was recognised) or the error of reading sector 0. Entries
// are not cut to the disk's end here: the caller does that.
int scan_partition_table(const sector_read_fn& read, std::uint64_t capacity, int limit,
                         part_table* table);

// The scan's own parts, each answering 1 when it recognised its table, 0 when not, or a
// negative error of reading sector 0.
int gpt_scan(const sector_read_fn& read, std::uint64_t capacity, int limit, part_table* table);
int msdos_scan(const sector_read_fn& read, std::uint64_t capacity, int limit, part_table* table);

// The kernel's line for a scan: " sda: sda1 sda2 < sda5 sda6 >" (names from the disk's).
std::string part_table_line(const char* disk_name, const part_table& table);

// The DOS types of an extended container.
bool mbr_type_is_extended(std::uint8_t type);

}  // namespace host
