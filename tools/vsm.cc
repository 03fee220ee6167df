// vsm: the command-line program. It boots the emulated host, loads the driver and works through
// the control device as a backup agent does: a demo that needs no input, backups of a disk image
// of the user's own, the restore of delta backups, and the driver's version.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/control.h"
#include "agent/delta.h"
#include "agent/e2fs.h"
#include "backupdriver/cow.h"
#include "host/fs.h"
#include "host/module.h"
#include "rig/machine.h"
#include "tools/commands.h"
#include "tools/console.h"
#include "tools/images.h"
#include "tools/interrupt.h"
#include "tools/run.h"

namespace vsmtool {
namespace {

namespace fs = std::filesystem;

// Also appended to the footers of the demo and backup commands, so the streams and exit codes are
// worded once. Changing an exit code means changing this text with it.
constexpr const char* kStreamsAndStatus =
    "\nResults go to standard output; errors, warnings and progress to standard error.\n"
    "Exit status: 0 success; 1 a backup failed (or the run could not begin); 2 usage error;\n"
    "3 a backup was made but did not verify; 130 interrupted by SIGINT, 143 by SIGTERM.";

// ---- vsm version ----

int cmd_version(bool show_log) {
    // The version is asked for through the control device alone, so the machine is booted with no
    // disk.
    rig::machine_spec spec;
    spec.disk.kind = rig::disk_kind::none;
    spec.agent = "jzr_vsm";
    std::string err;
    std::unique_ptr<rig::machine> m = rig::machine::boot(spec, &err);
    // Starts as a failure and becomes success only in the branch that prints the version, so
    // neither error branch has to set it.
    int status = exit_failed;
    vsm::version_info vi{};
    if (!m) {
        print_error(err);
    } else if (agent::result res = m->control().version(vi); !res.ok()) {
        print_error(std::string("the version command failed: ") + std::strerror(res.err));
    } else {
        // The casts make each argument match %llu whatever the width of the fields in
        // version_info.
        std::printf("vsmdriver %llu.%llu.%llu build %llu (module built for %s)\n",
                    (unsigned long long)vi.major, (unsigned long long)vi.minor,
                    (unsigned long long)vi.maint, (unsigned long long)vi.build,
                    vsm::vsm_module.vermagic);
        status = exit_ok;
    }
    // Closed first, so that the teardown sends no unload command: the module's exit stops the
    // driver by itself.
    if (m) m->control().close();
    // A failed teardown turns the result into a failure even when the version was printed. When
    // boot gave no machine there is nothing to tear down.
    if (m && m->teardown() != 0) status = exit_failed;
    // Comes after the teardown, so lines logged while the driver stops can be shown too, and is
    // reached on the failed paths as well.
    if (show_log) print_driver_log();
    return status;
}

// ---- vsm demo ----

// A scratch folder for the demo: the given one (kept), or a fresh temporary one (removed, also
// when the run is interrupted).
struct work_dir {
    // Stays empty until a folder has been chosen. When mkdtemp fails it is still empty, and the
    // destructor then removes nothing.
    fs::path path;
    bool keep = false;
    ~work_dir() {
        std::error_code ec;
        // The overload with ec reports a filesystem error through it instead of throwing, which
        // matters in a destructor. The error itself is dropped.
        if (!keep && !path.empty()) fs::remove_all(path, ec);
        // Done after the removal: an interrupt that comes while the tree is being deleted still
        // finds the folder registered.
        if (!keep) interrupt_set_scratch("");
    }
};

// Fills wd and returns false when no folder could be made. A folder named by the user is used in
// place and may exist already, with whatever it holds; otherwise mkdtemp makes a new one with a
// unique name.
bool make_work_dir(const std::string& keep, work_dir& wd) {
    std::error_code ec;
    if (!keep.empty()) {
        wd.path = keep;
        // Set before anything can fail, so the destructor of wd never deletes a folder the user
        // named, not even after a failed creation.
        wd.keep = true;
        fs::create_directories(wd.path, ec);
        // The error code decides, not the return value: create_directories also returns false for
        // a folder that exists already, which is fine here.
        return !ec;
    }
    std::string tmpl = (fs::temp_directory_path(ec) / "vsm-demo-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so tmpl holds the real
    // folder name from here on. Path and registration must therefore follow this call.
    if (!::mkdtemp(tmpl.data())) return false;
    wd.path = tmpl;
    interrupt_set_scratch(tmpl);
    return true;
}

// The options registered in add_demo_command write straight into these fields. The initial values
// are the defaults that --help shows, so they have to stay inside the ranges checked there.
struct demo_args {
    std::string keep;
    unsigned size_mib = 64;
    unsigned ops = 300;
    int threads = 2;
    report_args report;
};

// Makes a disk image in the work folder, describes the run in a run_options and leaves the rest to
// run_backups, whose result is the exit status. Image, backups and COW files all go into that one
// folder.
int cmd_demo(const demo_args& a) {
    // Declared first and so destroyed last: the folder goes away only after run_backups has
    // returned, on the early returns too.
    work_dir wd;
    if (!make_work_dir(a.keep, wd)) {
        print_error("cannot make a work folder");
        return exit_failed;
    }
    run_options opt;
    opt.command = "demo";
    opt.image = (wd.path / "disk.img").string();
    agent::disk_layout layout;
    // One partition starting at sector 2048. The shift turns MiB into 512-byte sectors, 2048 to
    // the MiB: the default 64 gives 131072. The cast widens the value before it is shifted.
    layout.parts.push_back({2048, std::uint64_t(a.size_mib) << 11});
    std::string err;
    opt.writer = writer_kind::files;
    if (!agent::make_disk(opt.image, layout, true, &err)) {
        // Without mke2fs: a plain partition, written by the random writer of the test filesystem.
        print_warning(err + "\n  going on with the random writer on the test filesystem");
        // Second attempt at the same path, now without a filesystem. err was already shown in the
        // warning, so it can be reused for the error of this call.
        if (!agent::make_disk(opt.image, layout, false, &err)) {
            print_error(err);
            return exit_failed;
        }
        opt.writer = writer_kind::random;
    }
    // Built only now because it names the target, which depends on the writer that the attempts
    // above settled on.
    opt.title = "vsm demo: a full and an incremental backup of a live " +
                std::string(opt.writer == writer_kind::files ? "ext4 filesystem" : "partition") +
                ", verified\n  (work folder " + wd.path.string() +
                (wd.keep ? ", kept)" : ", removed at the end; --keep DIR keeps the files)");
    // The layout above has exactly one partition, so there is nothing to choose.
    opt.partition = 1;
    // The first round is the full backup, the second the incremental one taken from the change
    // records.
    opt.rounds = 2;
    opt.threads = a.threads;
    opt.ops = a.ops;
    opt.out_dir = wd.path.string();
    opt.cow_dir = wd.path.string();
    opt.verify = true;
    opt.progress = a.report.show_progress();
    opt.json = a.report.json;
    opt.show_log = a.report.log;
    return run_backups(opt);
}

// ---- vsm backup ----

struct backup_args {
    // writer and format stay the words typed on the command line. The IsMember checks in
    // add_backup_command limit them, and cmd_backup turns them into enum values.
    std::string image, out, cow_dir, writer = "none", format = "full";
    // The option accepts only 0 to 15, so -1 can only mean that --partition was not given.
    int partition = -1;  // -1: the first partition that holds data, else the whole disk
    int rounds = 2;
    int threads = 2;
    unsigned ops = 200;
    bool verify = false;
    bool force = false;
    report_args report;
};

// A folder of the run's own in the current one: vsm-backup-YYYYmmdd-HHMMSS, with -2, -3, ...
// when a run of the same second has it already.
bool make_run_dir(std::string* out, std::string* error) {
    // The stamp takes 26 characters (11 for the prefix, 8 for the date, a dash, 6 for the time)
    // and a terminating zero, 27 bytes in all. A longer format has to fit here too, since strftime
    // leaves the buffer undefined when it does not.
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "vsm-backup-%Y%m%d-%H%M%S", &tm);
    // n = 1 tries the bare stamp, later values add the number: stamp, stamp-2, stamp-3, up to
    // stamp-999.
    for (int n = 1; n < 1000; ++n) {
        std::string dir = n == 1 ? stamp : std::string(stamp) + "-" + std::to_string(n);
        std::error_code ec;
        // Creating is also the test for a free name. The call returns true only when it made the
        // folder itself, so two runs started in the same second cannot both take one name. An
        // existing folder gives false with ec clear, and the loop goes on.
        if (fs::create_directory(dir, ec)) {
            *out = dir;
            return true;
        }
        // A real error, such as a folder without write permission, ends the search, since another
        // number would hardly help.
        if (ec) {
            *error = "cannot make the folder " + dir + ": " + ec.message();
            return false;
        }
    }
    *error = std::string("too many folders named ") + stamp + "-N";
    return false;
}

// Folders the run made: those it leaves empty are removed at the end.
struct made_folders {
    // Holds the folder names as given, in order of creation. Parents that create_directories made
    // on the way are not listed and so stay.
    std::vector<std::string> dirs;
    // Goes backwards so that an inner folder is removed before the outer one is tested. With
    // output "o" and COW folder "o/cow", "o/cow" goes first, and only then can "o" be found empty.
    // A folder that holds a file, or that cannot be read, is left alone.
    ~made_folders() {
        for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
            std::error_code ec;
            if (fs::is_empty(*d, ec) && !ec) fs::remove(*d, ec);
        }
    }
};

// Makes sure dir is a folder, creating parents as needed, and prints the error itself, so callers
// only return. what is the word for the folder in that message.
bool make_folder(const std::string& dir, const char* what, made_folders& made) {
    std::error_code ec;
    // Has to be tested before the creation, afterwards the folder would always seem to be there. A
    // folder that existed before is not listed and is never removed. If the creation fails, the
    // listed name does no harm: is_empty reports an error for it and the destructor skips it.
    if (!fs::exists(dir, ec)) made.dirs.push_back(dir);
    fs::create_directories(dir, ec);
    if (!ec && fs::is_directory(dir, ec)) return true;
    print_error(std::string("cannot make the ") + what + " folder " + dir + ": " +
                (ec ? ec.message() : "a file of that name is in the way"));
    return false;
}

int cmd_backup(const backup_args& a) {
    // The partition table first: a target that cannot work is refused before anything is made.
    std::string why, warning;
    if (!regular_image(a.image, &why)) {
        print_error(why);
        return exit_failed;
    }
    bool has_table = false;
    const int partition = choose_partition(a.image, a.partition, &has_table, &why, &warning);
    if (partition < 0) {
        print_error(why);
        return exit_usage;
    }
    if (!warning.empty()) print_warning(warning);
    if (partition == 0) {
        const std::string partial = partial_sector_words(a.image);
        if (!partial.empty()) print_warning(partial + ", and they are not backed up");
    }
    if (a.writer == "random" && partition == 0 && !a.force) {
        print_error(std::string("--writer random on the whole disk (partition 0) writes random "
                                "blocks over all of it") +
                    (has_table ? ", its partition table included" : "") +
                    "; add --force to do it anyway");
        return exit_usage;
    }
    // A delta's map names its base by file name, in JSON, which holds UTF-8 text only.
    if (a.format == "delta" && a.rounds > 1 &&
        !agent::utf8_text(fs::path(a.image).stem().string())) {
        print_error("the backups of " + a.image + " would be named after it, which is no UTF-8 "
                    "text: a delta's map could not name its base; rename the image, or use "
                    "--incremental-format full");
        return exit_usage;
    }
    run_options opt;
    opt.command = "backup";
    opt.out_dir = a.out;
    std::string err;
    made_folders made;
    if (opt.out_dir.empty()) {
        if (!make_run_dir(&opt.out_dir, &err)) {
            print_error(err);
            return exit_failed;
        }
        made.dirs.push_back(opt.out_dir);
    }
    if (!make_folder(opt.out_dir, "output", made)) return exit_failed;
    opt.cow_dir = a.cow_dir.empty() ? opt.out_dir : a.cow_dir;
    if (!make_folder(opt.cow_dir, "COW", made)) return exit_failed;
    opt.image = a.image;
    opt.partition = partition;
    opt.format = a.format == "delta" ? agent::incremental_format::delta
                                     : agent::incremental_format::full;
    opt.rounds = a.rounds;
    opt.threads = a.threads;
    opt.writer = a.writer == "files"    ? writer_kind::files
                 : a.writer == "random" ? writer_kind::random
                                        : writer_kind::none;
    opt.ops = a.ops;
    opt.verify = a.verify;
    opt.force = a.force;
    opt.progress = a.report.show_progress();
    opt.json = a.report.json;
    opt.show_log = a.report.log;
    opt.title = "vsm backup of " + a.image + ": " + std::to_string(a.rounds) + " round" +
                (a.rounds == 1 ? "" : "s") + " into " + opt.out_dir;
    return run_backups(opt);
}

}  // namespace

// --quiet wins, then --progress; with neither, progress is shown when standard error, where it is
// printed, is a terminal.
bool report_args::show_progress() const {
    if (quiet) return false;
    return progress || ::isatty(STDERR_FILENO);
}

// The flags keep references to the fields of r, so r must outlive the parse. Without driver_log
// there is no --log option and r.log keeps its value.
void add_report_options(CLI::App* cmd, report_args& r, bool driver_log) {
    cmd->add_flag("--json", r.json,
                  "print the report as one JSON document on standard output (every round's "
                  "figures); messages stay on standard error");
    auto* on = cmd->add_flag("--progress", r.progress,
                             "show progress lines on standard error even when it is not a "
                             "terminal");
    auto* off = cmd->add_flag("--quiet", r.quiet, "show no progress lines");
    // Giving both flags is a parse error, so main returns the usage status.
    on->excludes(off);
    if (driver_log) cmd->add_flag("--log", r.log, "print the driver's kernel log lines at the end");
}

// Registers the subcommand and returns it with the function that runs it. The options refer to *d,
// which must outlive this function: the lambda holds a shared_ptr to it, so it lives as long as
// the returned command.
command add_demo_command(CLI::App& app) {
    auto d = std::make_shared<demo_args>();
    CLI::App* demo = app.add_subcommand(
        "demo", "a full and an incremental backup of a live ext4 filesystem, verified");
    demo->footer(
        "\nMakes a disk image with an MBR and an ext4 filesystem (mke2fs) on partition 1, mounts\n"
        "it, starts a file writer, takes a full backup while it writes, lets it go on, takes an\n"
        "incremental backup from the driver's change records, and verifies both against the\n"
        "device at each snapshot instant and with e2fsck -fn. Exit status 0 when both verified.\n"
        "Its temporary folder is removed at the end, also when interrupted.\n" +
        std::string(kStreamsAndStatus));
    demo->add_option("--keep", d->keep, "keep the work files (image, backups) in this folder");
    demo->add_option("--size", d->size_mib, "size of the ext4 partition in MiB")
        ->capture_default_str()
        ->check(CLI::Range(8u, 4096u));
    demo->add_option("--ops", d->ops, "writer operations before the first backup and between")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    demo->add_option("--threads", d->threads, "I/O threads of each snapshot session")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    add_report_options(demo, d->report);
    return {demo, [d] { return cmd_demo(*d); }};
}

// Built like add_demo_command, with the lambda keeping the arguments alive. The checks on the
// options are what cmd_backup relies on when it uses the values without testing them again.
command add_backup_command(CLI::App& app) {
    auto b = std::make_shared<backup_args>();
    CLI::App* backup = app.add_subcommand(
        "backup", "full and incremental backups of a partition of your own disk image");
    backup->footer(
        "\nBacks up a partition (or the whole disk) of a disk image: a full backup, then\n"
        "incremental ones from the change records, each its own image file in the output\n"
        "folder. With a writer, the image itself is written while the backups run; with\n"
        "--writer none it is opened read-only. Images are sparse: what the device reads as\n"
        "zeros is a hole. The extended partition of a DOS table only holds the logical ones\n"
        "and is refused as a target.\n"
        "\n"
        "A run locks the image: a second run on the same image is refused while it lasts. Its\n"
        "COW files have names of the run's own and are removed at the end; backup files that\n"
        "exist already are never overwritten without --force. A failed round ends the run, and\n"
        "its partial files are removed. SIGINT (Ctrl-C) or SIGTERM stops the run cleanly: the\n"
        "writer after its current operation, the filesystem unmounted, the COW files and the\n"
        "files of the round in progress removed, the finished rounds kept; a second one exits\n"
        "at once.\n" +
        std::string(kStreamsAndStatus));
    backup->add_option("IMAGE", b->image,
                       "the disk image (its DOS or GPT partition table is read when present; "
                       "with --writer none it is only read, so read access is enough)")
        ->required()
        ->check(CLI::ExistingFile);
    backup->add_option("-o,--output", b->out,
                       "folder for the backup images (default: a new folder "
                       "vsm-backup-YYYYmmdd-HHMMSS in the current one)");
    // No default is captured here: the help describes it in words instead of showing the internal
    // -1.
    backup->add_option("--partition", b->partition,
                       "partition to back up as the kernel numbers it (DOS: 1-4 primary, 5 on "
                       "logical; GPT: the entry's index), 0 for the whole disk (default: the "
                       "first partition that holds data, else 0)")
        ->check(CLI::Range(0, 15));
    // With 1 only the full backup is made; the default 2 adds one incremental.
    backup->add_option("--rounds", b->rounds,
                       "backups to take: one full, then rounds-1 incremental")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    backup->add_option("--threads", b->threads, "I/O threads of each snapshot session")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    backup->add_option("--writer", b->writer,
                       "what writes while the backups run: 'files' (file operations on the "
                       "partition's ext filesystem), 'random' (random blocks through the test "
                       "filesystem: destroys what the partition held), 'none'")
        ->capture_default_str()
        ->check(CLI::IsMember({"files", "random", "none"}));
    backup->add_option("--ops", b->ops, "writer operations before the first backup and between")
        ->capture_default_str()
        ->check(CLI::Range(1u, 100000000u));
    backup->add_option("--incremental-format", b->format,
                       "how incremental rounds are kept: 'full' (a whole image each round, made "
                       "from a reflink of the previous one where the filesystem supports it, "
                       "else a sparse copy, with the changed extents written in) or 'delta' "
                       "(only the changed extents, in a sparse NAME.delta with a NAME.delta.json "
                       "map; 'vsm restore' makes it whole again)")
        ->capture_default_str()
        ->check(CLI::IsMember({"full", "delta"}));
    backup->add_option("--cow-dir", b->cow_dir, "folder for the COW files (default: the output)");
    backup->add_flag("--verify", b->verify,
                     "check every backup against the device at its snapshot instant, and ext "
                     "backups with e2fsck -fn. It costs: the whole device is read while its "
                     "filesystem is frozen at each snapshot (writers wait meanwhile, seconds on "
                     "a large device), and read again to compare each backup (a delta is first "
                     "restored with its chain into a scratch file)");
    backup->add_flag("--force", b->force,
                     "overwrite backup files that exist already; and allow --writer random on "
                     "the whole disk (partition 0), which overwrites its partition table");
    add_report_options(backup, b->report);
    return {backup, [b] { return cmd_backup(*b); }};
}

// A single shared bool does the work of the argument structs of the other commands.
command add_version_command(CLI::App& app) {
    auto log = std::make_shared<bool>(false);
    CLI::App* version = app.add_subcommand(
        "version", "load the driver, read its version through the control device, unload it");
    version->add_flag("--log", *log, "print the driver's kernel log lines");
    // *log is read when the command runs. Capturing its value here would fix it at false, since
    // nothing has been parsed yet.
    return {version, [log] { return cmd_version(*log); }};
}

}  // namespace vsmtool

int main(int argc, char** argv) {
    vsmtool::console_setup();

    CLI::App app{"vsm: point-in-time and incremental backups of live block devices, with the "
                 "vsmdriver snapshot driver on an emulated Linux 2.6.32 host"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("vsm ") + VSM_VERSION +
                                          " (vsmdriver module built for " +
                                          vsm::vsm_module.vermagic + ")");
    app.footer(vsmtool::kStreamsAndStatus);

    const std::vector<vsmtool::command> commands = {
        vsmtool::add_demo_command(app),
        vsmtool::add_backup_command(app),
        vsmtool::add_restore_command(app),
        vsmtool::add_version_command(app),
        vsmtool::add_serve_command(app),
        vsmtool::add_ctl_command(app),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version answer 0; a usage error 2.
        return app.exit(e) == 0 ? vsmtool::exit_ok : vsmtool::exit_usage;
    }
    for (const vsmtool::command& c : commands) {
        if (!*c.app) continue;
        // Before any thread starts. `vsm serve` hands its process to nbdkit, which takes the
        // signals itself: until then they keep their default action, since one taken by the
        // interrupt thread, which the exec ends, would be lost to nbdkit (its --daemon start
        // sets the thread up for itself).
        if (c.app->get_name() != "serve") vsmtool::interrupt_setup();
        return c.run();
    }
    return vsmtool::exit_usage;
}
