// What vsm reads of the user's own image files before it boots anything: the partition table,
// as the emulated kernel will find it, to choose the device to back up; and the restore
// subcommand, which turns a delta backup back into a full image with its chain of bases.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace vsmtool {

// The partition to back up: `requested` itself (0: the whole disk), or with -1 the lowest
// numbered partition that is not an extended container (0 when the image has none). -1 with a
// message in *error when the image cannot be read, has no such partition, or the partition is
// an extended container. *has_table tells whether the image has a partition table.
int choose_partition(const std::string& image, int requested, bool* has_table,
                     std::string* error);

struct restore_args {
    std::string image, base, out;
    bool force = false;
};
// Adds "restore" to the program; run it with run_restore when it was given.
CLI::App* add_restore_command(CLI::App& app, restore_args& args);
// Answers the exit status: 0 restored, 1 the restore failed, 2 the arguments cannot work.
int run_restore(const restore_args& args);

}  // namespace vsmtool
