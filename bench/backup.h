// The backup row: `vsm backup` of an image (one round, nothing writing) against a sequential
// copy of the same partition in 1 MiB reads and writes synced at the end, as `dd bs=1M
// conv=fsync` makes it, taken in turns in the same run.
#pragma once

#include <cstdint>
#include <string>

#include "bench/harness.h"

namespace vsm::bench {

struct backup_settings {
    std::uint64_t mib = 1024;  // size of the image
    std::string vsm;           // the program; empty: the one built with the benchmarks
};

void backup_row(const settings& cfg, const backup_settings& bk, row_report* row);

}  // namespace vsm::bench
