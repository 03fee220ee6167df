// vsm: the command-line program. It boots the emulated host, loads the driver and works through
// the control device as a backup agent does: a demo that needs no input, backups of a disk image
// of the user's own, and the driver's version.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/control.h"
#include "agent/e2fs.h"
#include "backupdriver/cow.h"
#include "host/fs.h"
#include "host/module.h"
#include "tools/images.h"
#include "tools/run.h"

namespace {

namespace fs = std::filesystem;

int cmd_version(bool show_log) {
    int r = host::load_module(&vsm::vsm_module);
    if (r) {
        std::fprintf(stderr, "vsm: the driver did not load (%d)\n", r);
        if (show_log) vsmtool::print_driver_log();
        return 1;
    }
    host::process* proc = host::process_create("jzr_vsm");
    host::process_enter(proc);
    int status = 1;
    {
        agent::control ctl(proc);
        vsm::version_info vi{};
        if (!ctl.open()) {
            std::fprintf(stderr, "vsm: cannot open the control device: %s\n", std::strerror(errno));
        } else if (agent::result res = ctl.version(vi); !res.ok()) {
            std::fprintf(stderr, "vsm: version command failed: %s\n", std::strerror(res.err));
        } else {
            std::printf("vsmdriver %llu.%llu.%llu build %llu (module built for %s)\n",
                        (unsigned long long)vi.major, (unsigned long long)vi.minor,
                        (unsigned long long)vi.maint, (unsigned long long)vi.build,
                        vsm::vsm_module.vermagic);
            status = 0;
        }
    }
    host::process_enter(nullptr);
    host::process_destroy(proc);
    host::vfs_unlink_node("/dev/vsmdriver");
    if (host::unload_module(&vsm::vsm_module) != 0) status = 1;
    if (show_log) vsmtool::print_driver_log();
    return status;
}

// A scratch folder for the demo: the given one (kept), or a fresh temporary one (removed).
struct work_dir {
    fs::path path;
    bool keep = false;
    ~work_dir() {
        std::error_code ec;
        if (!keep && !path.empty()) fs::remove_all(path, ec);
    }
};

bool make_work_dir(const std::string& keep, work_dir& wd) {
    std::error_code ec;
    if (!keep.empty()) {
        wd.path = keep;
        wd.keep = true;
        fs::create_directories(wd.path, ec);
        return !ec;
    }
    std::string tmpl = (fs::temp_directory_path(ec) / "vsm-demo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return false;
    wd.path = tmpl;
    return true;
}

struct demo_args {
    std::string keep;
    unsigned size_mib = 64;
    unsigned ops = 300;
    int threads = 2;
    bool log = false;
};

int cmd_demo(const demo_args& a) {
    work_dir wd;
    if (!make_work_dir(a.keep, wd)) {
        std::fprintf(stderr, "vsm demo: cannot make a work folder\n");
        return 1;
    }
    vsmtool::run_options opt;
    opt.image = (wd.path / "disk.img").string();
    agent::disk_layout layout;
    layout.parts.push_back({2048, std::uint64_t(a.size_mib) << 11});
    std::string err;
    opt.writer = vsmtool::writer_kind::files;
    if (!agent::make_disk(opt.image, layout, true, &err)) {
        // Without mke2fs: a plain partition, written by the random writer of the test filesystem.
        std::printf("vsm demo: %s\n  going on with the random writer on the test filesystem\n",
                    err.c_str());
        if (!agent::make_disk(opt.image, layout, false, &err)) {
            std::fprintf(stderr, "vsm demo: %s\n", err.c_str());
            return 1;
        }
        opt.writer = vsmtool::writer_kind::random;
    }
    opt.title = "vsm demo: a full and an incremental backup of a live " +
                std::string(opt.writer == vsmtool::writer_kind::files ? "ext4 filesystem"
                                                                      : "partition") +
                ", verified\n  (work folder " + wd.path.string() +
                (wd.keep ? ", kept)" : ", removed at the end; --keep DIR keeps the files)");
    opt.partition = 1;
    opt.rounds = 2;
    opt.threads = a.threads;
    opt.ops = a.ops;
    opt.out_dir = wd.path.string();
    opt.cow_dir = wd.path.string();
    opt.verify = true;
    opt.progress = ::isatty(STDOUT_FILENO);
    opt.show_log = a.log;
    return vsmtool::run_backups(opt);
}

struct backup_args {
    std::string image, out, cow_dir, writer = "none", format = "full";
    int partition = -1;  // -1: the first partition that holds data, else the whole disk
    bool force = false;
    int rounds = 2;
    int threads = 2;
    unsigned ops = 200;
    bool verify = false;
    bool log = false;
};

int cmd_backup(const backup_args& a) {
    std::string why;
    bool has_table = false;
    const int partition = vsmtool::choose_partition(a.image, a.partition, &has_table, &why);
    if (partition < 0) {
        std::fprintf(stderr, "vsm backup: %s\n", why.c_str());
        return 2;
    }
    if (a.writer == "random" && partition == 0 && !a.force) {
        std::fprintf(stderr,
                     "vsm backup: --writer random on the whole disk (partition 0) writes random "
                     "blocks over all of it%s; add --force to do it anyway\n",
                     has_table ? ", its partition table included" : "");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(a.out, ec);
    if (ec) {
        std::fprintf(stderr, "vsm backup: cannot make %s: %s\n", a.out.c_str(), ec.message().c_str());
        return 1;
    }
    vsmtool::run_options opt;
    opt.image = a.image;
    opt.partition = partition;
    opt.format = a.format == "delta" ? agent::incremental_format::delta
                                     : agent::incremental_format::full;
    opt.rounds = a.rounds;
    opt.threads = a.threads;
    opt.writer = a.writer == "files"    ? vsmtool::writer_kind::files
                 : a.writer == "random" ? vsmtool::writer_kind::random
                                        : vsmtool::writer_kind::none;
    opt.ops = a.ops;
    opt.out_dir = a.out;
    opt.cow_dir = a.cow_dir.empty() ? a.out : a.cow_dir;
    fs::create_directories(opt.cow_dir, ec);
    opt.verify = a.verify;
    opt.progress = ::isatty(STDOUT_FILENO);
    opt.show_log = a.log;
    opt.title = "vsm backup of " + a.image + ": " + std::to_string(a.rounds) + " round" +
                (a.rounds == 1 ? "" : "s") + " into " + a.out;
    return vsmtool::run_backups(opt);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vsm: point-in-time and incremental backups of live block devices, with the "
                 "vsmdriver snapshot driver on an emulated Linux 2.6.32 host"};
    app.require_subcommand(1);

    demo_args d;
    CLI::App* demo = app.add_subcommand(
        "demo", "a full and an incremental backup of a live ext4 filesystem, verified");
    demo->footer(
        "\nMakes a disk image with an MBR and an ext4 filesystem (mke2fs) on partition 1, mounts\n"
        "it, starts a file writer, takes a full backup while it writes, lets it go on, takes an\n"
        "incremental backup from the driver's change records, and verifies both against the\n"
        "device at each snapshot instant and with e2fsck -fn. Exit status 0 when both verified.");
    demo->add_option("--keep", d.keep, "keep the work files (image, backups) in this folder");
    demo->add_option("--size", d.size_mib, "size of the ext4 partition in MiB")
        ->capture_default_str()
        ->check(CLI::Range(8u, 4096u));
    demo->add_option("--ops", d.ops, "writer operations before the first backup and between")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    demo->add_option("--threads", d.threads, "I/O threads of each snapshot session")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    demo->add_flag("--log", d.log, "print the driver's kernel log lines");

    backup_args b;
    CLI::App* backup = app.add_subcommand(
        "backup", "full and incremental backups of a partition of your own disk image");
    backup->footer(
        "\nBacks up a partition (or the whole disk) of a disk image: a full backup, then\n"
        "incremental ones from the change records, each its own image file in the output\n"
        "folder. With a writer, the image itself is written while the backups run; with\n"
        "--writer none it is opened read-only. Images are sparse: what the device reads as\n"
        "zeros is a hole. The extended partition of a DOS table only holds the logical ones\n"
        "and is refused as a target.");
    backup->add_option("IMAGE", b.image,
                       "the disk image (its DOS or GPT partition table is read when present; "
                       "with --writer none it is only read, so read access is enough)")
        ->required()
        ->check(CLI::ExistingFile);
    backup->add_option("-o,--output", b.out, "folder for the backup images")->required();
    backup->add_option("--partition", b.partition,
                       "partition to back up as the kernel numbers it (DOS: 1-4 primary, 5 on "
                       "logical; GPT: the entry's index), 0 for the whole disk (default: the "
                       "first partition that holds data, else 0)")
        ->check(CLI::Range(0, 15));
    backup->add_option("--rounds", b.rounds, "backups to take: one full, then rounds-1 incremental")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    backup->add_option("--threads", b.threads, "I/O threads of each snapshot session")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    backup->add_option("--writer", b.writer,
                       "what writes while the backups run: 'files' (file operations on the "
                       "partition's ext filesystem), 'random' (random blocks through the test "
                       "filesystem: destroys what the partition held), 'none'")
        ->capture_default_str()
        ->check(CLI::IsMember({"files", "random", "none"}));
    backup->add_option("--ops", b.ops, "writer operations before the first backup and between")
        ->capture_default_str()
        ->check(CLI::Range(1u, 100000000u));
    backup->add_option("--incremental-format", b.format,
                       "how incremental rounds are kept: 'full' (a whole image each round, made "
                       "from a reflink of the previous one where the filesystem supports it, "
                       "else a sparse copy, with the changed extents written in) or 'delta' "
                       "(only the changed extents, in a sparse NAME.delta with a NAME.delta.json "
                       "map; 'vsm restore' makes it whole again)")
        ->capture_default_str()
        ->check(CLI::IsMember({"full", "delta"}));
    backup->add_flag("--force", b.force,
                     "allow --writer random on the whole disk (partition 0), which overwrites "
                     "its partition table");
    backup->add_option("--cow-dir", b.cow_dir, "folder for the COW files (default: the output)");
    backup->add_flag("--verify", b.verify,
                     "check every backup against the device at its snapshot instant, and ext "
                     "backups with e2fsck -fn");
    backup->add_flag("--log", b.log, "print the driver's kernel log lines");

    vsmtool::restore_args r;
    CLI::App* restore = vsmtool::add_restore_command(app, r);

    bool version_log = false;
    CLI::App* version = app.add_subcommand(
        "version", "load the driver, read its version through the control device, unload it");
    version->add_flag("--log", version_log, "print the driver's kernel log lines");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // --help answers 0; a usage error 2
    }
    if (*demo) return cmd_demo(d);
    if (*backup) return cmd_backup(b);
    if (*restore) return vsmtool::run_restore(r);
    return cmd_version(version_log);
}
