// The subcommands of vsm. Each one registers itself and its options on the program's parser and
// answers how to run it; main runs the one the command line chose. A new subcommand is a function
// like these and one line in main's list.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace vsmtool {

struct command {
    CLI::App* app = nullptr;  // the subcommand's parser
    std::function<int()> run; // runs it after parsing; answers the exit status
};

command add_demo_command(CLI::App& app);
command add_backup_command(CLI::App& app);
command add_restore_command(CLI::App& app);
command add_version_command(CLI::App& app);
command add_serve_command(CLI::App& app);
command add_ctl_command(CLI::App& app);

// The options of every command that reports a run: --json, --progress, --quiet, and --log when
// the command runs the driver.
struct report_args {
    bool json = false;
    bool progress = false;
    bool quiet = false;
    bool log = false;
    // Progress lines: when forced on, or by default when standard error is a terminal.
    bool show_progress() const;
};
void add_report_options(CLI::App* cmd, report_args& r, bool driver_log = true);

}  // namespace vsmtool
