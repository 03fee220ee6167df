// Partition tables of image files and the restore subcommand.

#include "tools/images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/delta.h"
#include "host/disks/parttable.h"
#include "tools/commands.h"
#include "tools/console.h"
#include "tools/interrupt.h"
#include "tools/run.h"

namespace vsmtool {
namespace {

namespace fs = std::filesystem;

// The minors of the image disk: partitions 1 to 15.
constexpr int kPartitionLimit = 16;

// "1, 2, 5 and 6" of the partitions that hold data.
std::string data_partitions(const host::part_table& t) {
    std::vector<int> n;
    for (const host::part_found& p : t.parts)
        if (p.kind != host::part_kind::extended) n.push_back(p.partno);
    // Sorting puts the numbers in ascending order whatever order the scan found them in.
    std::sort(n.begin(), n.end());
    std::string out;
    // The separator goes before each number but the first, and the last one gets " and ": 1, 2, 5
    // becomes "1", ", 2", " and 5".
    for (std::size_t i = 0; i < n.size(); ++i)
        out += (i == 0 ? "" : i + 1 == n.size() ? " and " : ", ") + std::to_string(n[i]);
    return out.empty() ? "none" : out;
}

}  // namespace

std::string not_regular_words(unsigned mode) {
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISDIR(mode)  ? "a directory"
                       : S_ISSOCK(mode) ? "a socket"
                                        : nullptr;
    return kind ? std::string(kind) + ", not a regular file" : std::string("not a regular file");
}

bool regular_image(const std::string& image, std::string* error) {
    struct stat st;
    if (::stat(image.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;  // open() tells
    *error = "cannot attach " + image + " as a disk: it is " + not_regular_words(st.st_mode);
    return false;
}

std::string partial_sector_words(const std::string& image) {
    struct stat st;
    if (::stat(image.c_str(), &st) != 0 || st.st_size % 512 == 0) return {};
    const long long left = st.st_size % 512;
    return "the last " + std::to_string(left) + " byte" + (left == 1 ? "" : "s") + " of " + image +
           " are not a whole 512-byte sector: the disk ends before them";
}

int choose_partition(const std::string& image, int requested, bool* has_table,
                     std::string* error, std::string* warning) {
    // An image whose first sector cannot be read shows no table here; the boot then says
    // why it cannot use the image (the kernel's reason), as a failed run rather than a refusal.
    *has_table = false;
    warning->clear();
    const int unseen = requested < 0 ? 0 : requested;
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f) return unseen;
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
    // A protective MBR (an entry of type 0xEE) with no GPT that the scan took.
    bool lost_gpt = false;
    unsigned char mbr[512];
    if (!err && !t.label && read(0, mbr) == 0 && mbr[510] == 0x55 && mbr[511] == 0xAA)
        for (int e = 0; e < 4; ++e) lost_gpt = lost_gpt || mbr[446 + 16 * e + 4] == 0xEE;
    std::fclose(f);
    if (err) return unseen;
    *has_table = t.label != nullptr;
    const std::string lost_text =
        "its protective MBR announces a GPT that the kernel does not accept: the GPT header is "
        "damaged or names sectors past the end of the image, which may have been cut short";
    if (lost_gpt && requested < 0)
        *warning = image + " shows no partition: " + lost_text + "; the whole disk is backed up";
    if (requested == 0) return 0;
    const host::part_found* best = nullptr;
    for (const host::part_found& p : t.parts) {
        if (requested > 0 && p.partno == requested) best = &p;
        if (requested < 0 && p.kind != host::part_kind::extended &&
            (!best || p.partno < best->partno))
            best = &p;
    }
    if (best && best->kind != host::part_kind::extended && best->start < sectors &&
        best->count > sectors - best->start)
        *warning = "partition " + std::to_string(best->partno) + " of " + image +
                   " runs past the end of the image: only " +
                   human_bytes(double((sectors - best->start) * 512)) + " of its " +
                   human_bytes(double(best->count * 512)) +
                   " are there, and only those are backed up (was the image cut short?)";
    if (requested < 0) return best ? best->partno : 0;
    if (!best) {
        *error = image + " has no partition " + std::to_string(requested) + " (" +
                 (t.label    ? "its partitions: " + data_partitions(t)
                  : lost_gpt ? lost_text
                             : "it has no partition table") +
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

// ---- vsm restore ----

namespace {

// Filled by the parser and read by run_restore. An empty base means that the one named by the
// delta's map is used.
struct restore_args {
    std::string image, base, out;
    bool force = false;
    report_args report;
};

constexpr const char* kRestoreStatus =
    "\nExit status: 0 restored; 1 the restore failed; 2 usage error (or the output exists\n"
    "without --force, or is no regular file, or the file is no delta); 130 interrupted by\n"
    "SIGINT, 143 by SIGTERM. The output is replaced only by a whole image: an interrupted or\n"
    "failed restore removes what it wrote and leaves an existing output as it was.";

void print_restore_json(const restore_args& a, const agent::restore_stats& st,
                        const std::string& error, int status) {
    nlohmann::ordered_json j;
    j["command"] = "restore";
    j["version"] = VSM_VERSION;
    j["delta"] = a.image;
    j["base"] = a.base.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(a.base);
    j["output"] = a.out;
    j["chain"] = st.chain;
    j["device_bytes"] = st.device_bytes;
    j["reflinked"] = st.reflinked;
    j["written"] = st.written;
    j["extent_bytes"] = st.extent_bytes;
    j["interrupted"] = interrupted() ? nlohmann::ordered_json(signal_name(interrupt_signal()))
                                     : nlohmann::ordered_json();
    j["error"] = error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
    j["result"] = status == exit_ok       ? "restored"
                  : status == exit_failed ? "failed"
                                          : "interrupted";
    j["exit_status"] = status;
    // Names of files that are no UTF-8 text show with U+FFFD in their place.
    std::printf("%s\n",
                j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

int run_restore(const restore_args& a) {
    if (!agent::is_delta(a.image)) {
        print_error(a.image + " is not a delta (there is no " + agent::delta_map_path(a.image) +
                    " beside it); a full image needs no restore");
        return exit_usage;
    }
    // Only a regular file is ever replaced: a FIFO would make the restore wait for a reader, a
    // device node would be written into and then removed.
    struct stat ost;
    if (::stat(a.out.c_str(), &ost) == 0 && !S_ISREG(ost.st_mode)) {
        print_error(a.out + " is " + not_regular_words(ost.st_mode) +
                    ": a restore writes only a regular file");
        return exit_usage;
    }
    // The output is made anew (O_EXCL), so that no file that appears meanwhile is overwritten.
    bool reserved = false;
    if (!a.force) {
        int fd = ::open(a.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) {
                print_error(a.out + " exists; add --force to overwrite it");
                return exit_usage;
            }
            print_error("cannot make " + a.out + ": " + std::strerror(errno));
            return exit_failed;
        }
        ::close(fd);
        reserved = true;
    }
    // Held to the end: an image another vsm run holds (a backup's source, a served disk) is
    // never written, and no run takes the output while it is being restored.
    const int lock_fd = ::open(a.out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(lock_fd);
        std::error_code ec;
        if (reserved) fs::remove(a.out, ec);
        print_error(e == EWOULDBLOCK ? a.out + " is in use by another vsm run (it holds the "
                                               "image's lock): nothing was overwritten"
                                     : "cannot lock " + a.out + ": " + std::strerror(e));
        return exit_failed;
    }
    struct lock_guard {
        int fd;
        ~lock_guard() {
            if (fd >= 0) ::close(fd);
        }
    } held{lock_fd};
    // A second signal stops at once: what was written so far stays, and so does the empty
    // output made above.
    interrupt_set_leftovers(agent::restore_partial_pattern(a.out) + " (partly written)" +
                            (reserved ? " and " + a.out + " (empty)" : std::string()) +
                            " may remain");
    progress meter;
    meter.enable(a.report.show_progress());
    agent::restore_stats st;
    std::string err;
    const bool ok = agent::restore_image(a.image, a.base, a.out, &st, &err,
                                         {meter.reporter("restoring " + a.out), &interrupt_flag()});
    meter.end();
    interrupt_set_leftovers("");
    std::error_code ec;
    if (!ok && reserved) fs::remove(a.out, ec);  // a refused chain wrote nothing, not even this
    const int status = ok ? exit_ok : interrupted() ? interrupt_status() : exit_failed;
    if (!ok && !interrupted()) print_error(err);
    if (a.report.json) {
        print_restore_json(a, st, ok || interrupted() ? std::string() : err, status);
        return status;
    }
    if (!ok) {
        if (interrupted())
            std::printf(reserved ? "interrupted by %s: %s was removed\n"
                                 : "interrupted by %s: %s was left as it was\n",
                        signal_name(interrupt_signal()).c_str(), a.out.c_str());
        return status;
    }
    std::printf("restored %s (%s) from %s and %zu delta%s\n", a.out.c_str(),
                human_bytes(double(st.device_bytes)).c_str(), st.chain.front().c_str(),
                st.chain.size() - 1, st.chain.size() == 2 ? "" : "s");
    std::printf("  the full image was %s; %s written, %s of changes applied\n",
                st.reflinked ? "reflinked" : "copied sparse",
                human_bytes(double(st.written)).c_str(),
                human_bytes(double(st.extent_bytes)).c_str());
    return exit_ok;
}

}  // namespace

command add_restore_command(CLI::App& app) {
    // The parser stores references to these fields and fills them after this function has
    // returned. The shared pointer captured by the returned callback keeps them alive, so the
    // command must be kept until parsing and running are over.
    auto a = std::make_shared<restore_args>();
    CLI::App* r = app.add_subcommand("restore", "turn a delta backup back into a full image");
    r->footer(
        "\nA delta (made with vsm backup --incremental-format delta) holds only what changed\n"
        "since the round before it; its map DELTA.json names that round's image as its base.\n"
        "The base is looked for beside the delta, and may itself be a delta: the chain is\n"
        "followed back to a full image, which is copied (a reflink where the filesystem\n"
        "allows it, else a sparse copy) and every delta's changes are written in, in order.\n"
        "The output is sparse: what reads as zeros is a hole.\n\n"
        "Example: vsm restore out/disk-sda1-3.delta -o disk-sda1-3.img\n" +
        std::string(kRestoreStatus));
    r->add_option("DELTA", a->image, "the delta to restore")->required()->check(CLI::ExistingFile);
    r->add_option("-o,--output", a->out, "the full image to write")->required();
    r->add_option("--base", a->base,
                  "the image the delta applies to, instead of the one its map names (a full "
                  "image, or a delta with its own chain)")
        ->check(CLI::ExistingFile);
    r->add_flag("--force", a->force, "overwrite the output when it exists");
    // The false leaves out --log, as a restore does not run the driver.
    add_report_options(r, a->report, false);
    return {r, [a] { return run_restore(*a); }};
}

}  // namespace vsmtool
