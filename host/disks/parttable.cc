// The partition scan: the GUID table is tried before the DOS one, as a protective MBR is also a
// valid DOS sector 0; the DOS scan leaves a disk with a protective entry alone. Sector 0 is read
// once for both, as the kernel's page cache would serve the second read.
#include "host/disks/parttable.h"

#include <cctype>
#include <cstring>

namespace host {

int scan_partition_table(const sector_read_fn& read, std::uint64_t capacity, int limit,
                         part_table* table) {
    *table = part_table{};
    unsigned char first[512];
    if (int err = read(0, first)) return err;
    const sector_read_fn cached = [&](std::uint64_t sector, unsigned char* buf) {
        if (sector != 0) return read(sector, buf);
        std::memcpy(buf, first, sizeof first);
        return 0;
    };
    int r = gpt_scan(cached, capacity, limit, table);
    if (r == 0) r = msdos_scan(cached, capacity, limit, table);
    return r < 0 ? r : 0;
}

std::string part_table_line(const char* disk_name, const part_table& table) {
    std::string line = " ";
    line += disk_name;
    line += ":";
    std::size_t len = std::strlen(disk_name);
    bool digit = len && std::isdigit(static_cast<unsigned char>(disk_name[len - 1]));
    const std::string prefix = std::string(disk_name) + (digit ? "p" : "");
    bool in_chain = false;
    for (const part_found& p : table.parts) {
        if (in_chain && p.kind != part_kind::logical) {
            line += " >";
            in_chain = false;
        }
        line += " " + prefix + std::to_string(p.partno);
        if (p.kind == part_kind::extended) {
            line += " <";
            in_chain = true;
        }
    }
    if (in_chain) line += " >";
    return line;
}

}  // namespace host
