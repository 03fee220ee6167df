// Partition tables of image files and the restore subcommand.

#include "tools/images.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/delta.h"
#include "host/disks/parttable.h"

namespace vsmtool {
namespace {

namespace fs = std::filesystem;

// The minors of the image disk: partitions 1 to 15.
constexpr int kPartitionLimit = 16;

std::string human(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char b[32];
    std::snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return b;
}

// "1, 2, 5 and 6" of the partitions that hold data.
std::string data_partitions(const host::part_table& t) {
    std::vector<int> n;
    for (const host::part_found& p : t.parts)
        if (p.kind != host::part_kind::extended) n.push_back(p.partno);
    std::sort(n.begin(), n.end());
    std::string out;
    for (std::size_t i = 0; i < n.size(); ++i)
        out += (i == 0 ? "" : i + 1 == n.size() ? " and " : ", ") + std::to_string(n[i]);
    return out.empty() ? "none" : out;
}

}  // namespace

int choose_partition(const std::string& image, int requested, bool* has_table,
                     std::string* error) {
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f) {
        *error = "cannot read " + image + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    const std::uint64_t sectors = ::fstat(fileno(f), &st) == 0 ? std::uint64_t(st.st_size) / 512 : 0;
    auto read = [f, sectors](std::uint64_t s, unsigned char* buf) {
        if (s >= sectors || std::fseek(f, long(s * 512), SEEK_SET) != 0 ||
            std::fread(buf, 1, 512, f) != 512)
            return -EIO;
        return 0;
    };
    host::part_table t;
    int err = sectors ? host::scan_partition_table(read, sectors, kPartitionLimit, &t) : -EIO;
    std::fclose(f);
    if (err) {
        *error = "cannot read the partition table of " + image;
        return -1;
    }
    *has_table = t.label != nullptr;
    if (requested == 0) return 0;
    const host::part_found* best = nullptr;
    for (const host::part_found& p : t.parts) {
        if (requested > 0 && p.partno == requested) best = &p;
        if (requested < 0 && p.kind != host::part_kind::extended &&
            (!best || p.partno < best->partno))
            best = &p;
    }
    if (requested < 0) return best ? best->partno : 0;
    if (!best) {
        *error = image + " has no partition " + std::to_string(requested) + " (" +
                 (t.label ? "its partitions: " + data_partitions(t) : "it has no partition table") +
                 ")";
        return -1;
    }
    if (best->kind == host::part_kind::extended) {
        std::string logical;
        for (const host::part_found& p : t.parts)
            if (p.kind == host::part_kind::logical) {
                logical = std::to_string(p.partno);
                break;
            }
        *error = "partition " + std::to_string(requested) + " of " + image +
                 " is the extended partition that holds the logical ones, not data" +
                 (logical.empty() ? std::string(" (it holds none)")
                                  : ": back up one of those instead (--partition " + logical +
                                        ")");
        return -1;
    }
    return requested;
}

CLI::App* add_restore_command(CLI::App& app, restore_args& a) {
    CLI::App* r = app.add_subcommand("restore", "turn a delta backup back into a full image");
    r->footer(
        "\nA delta (made with vsm backup --incremental-format delta) holds only what changed\n"
        "since the round before it; its map DELTA.json names that round's image as its base.\n"
        "The base is looked for beside the delta, and may itself be a delta: the chain is\n"
        "followed back to a full image, which is copied (a reflink where the filesystem\n"
        "allows it, else a sparse copy) and every delta's changes are written in, in order.\n"
        "The output is sparse: what reads as zeros is a hole.\n\n"
        "Example: vsm restore out/disk-sda1-3.delta -o disk-sda1-3.img\n\n"
        "Exit status: 0 restored, 1 the restore failed, 2 the arguments cannot work.");
    r->add_option("DELTA", a.image, "the delta to restore")->required()->check(CLI::ExistingFile);
    r->add_option("-o,--output", a.out, "the full image to write")->required();
    r->add_option("--base", a.base,
                  "the image the delta applies to, instead of the one its map names (a full "
                  "image, or a delta with its own chain)")
        ->check(CLI::ExistingFile);
    r->add_flag("--force", a.force, "overwrite the output when it exists");
    return r;
}

int run_restore(const restore_args& a) {
    if (!agent::is_delta(a.image)) {
        std::fprintf(stderr,
                     "vsm restore: %s is not a delta (there is no %s beside it); a full image "
                     "needs no restore\n",
                     a.image.c_str(), agent::delta_map_path(a.image).c_str());
        return 2;
    }
    std::error_code ec;
    if (fs::exists(a.out, ec) && !a.force) {
        std::fprintf(stderr, "vsm restore: %s exists; add --force to overwrite it\n",
                     a.out.c_str());
        return 2;
    }
    agent::restore_stats st;
    std::string err;
    if (!agent::restore_image(a.image, a.base, a.out, &st, &err)) {
        std::fprintf(stderr, "vsm restore: %s\n", err.c_str());
        return 1;
    }
    std::printf("restored %s (%s) from %s and %zu delta%s\n", a.out.c_str(),
                human(double(st.device_bytes)).c_str(), st.chain.front().c_str(),
                st.chain.size() - 1, st.chain.size() == 2 ? "" : "s");
    std::printf("  the full image was %s; %s written, %s of changes applied\n",
                st.reflinked ? "reflinked" : "copied sparse", human(double(st.written)).c_str(),
                human(double(st.extent_bytes)).c_str());
    return 0;
}

}  // namespace vsmtool
