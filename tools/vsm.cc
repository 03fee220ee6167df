// vsm: the command-line program. It boots the emulated host, loads the driver and talks to it
// through the control device, as a backup agent does.

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "backupdriver/cow.h"
#include "host/syscalls.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vsm <command> [options]\n"
                 "commands:\n"
                 "  version [--log]   load the driver, ask it for its version through the control\n"
                 "                    device, unload it; --log prints the driver's kernel log\n");
}

void print_log() {
    for (const host::log_line& l : host::klog_read()) std::fputs(l.text.c_str(), stdout);
}

int cmd_version(int argc, char** argv) {
    bool show_log = false;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log")) {
            show_log = true;
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: vsm version [--log]\n"
                        "Loads the driver on the emulated host, reads its version through the\n"
                        "control device and unloads it.\n");
            return 0;
        } else {
            std::fprintf(stderr, "vsm version: unknown option '%s'\n", argv[i]);
            return 2;
        }
    }
    int r = host::load_module(&vsm::vsm_module);
    if (r) {
        std::fprintf(stderr, "vsm: the driver did not load (%d)\n", r);
        if (show_log) print_log();
        return 1;
    }
    host::process* agent = host::process_create("jzr_vsm");
    host::process_enter(agent);
    int status = 1;
    host::sys_mknod("/dev/vsmdriver", S_IFCHR | 0600, host::MKDEV(vsm::VSM_CHAR_MAJOR, 0));
    int fd = host::sys_open("/dev/vsmdriver", O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "vsm: cannot open the control device: %s\n", std::strerror(errno));
    } else {
        host::uaddr_t buf = host::user_map(agent, sizeof(vsm::version_info));
        if (host::sys_ioctl(fd, vsm::IOCTL_GET_VERSION, buf) == 0) {
            vsm::version_info vi;
            std::memcpy(&vi, host::user_ptr(agent, buf, sizeof(vi)), sizeof(vi));
            std::printf("vsmdriver %llu.%llu.%llu build %llu (module built for %s)\n",
                        (unsigned long long)vi.major, (unsigned long long)vi.minor,
                        (unsigned long long)vi.maint, (unsigned long long)vi.build,
                        vsm::vsm_module.vermagic);
            status = 0;
        } else {
            std::fprintf(stderr, "vsm: version command failed: %s\n", std::strerror(errno));
        }
        host::sys_close(fd);
    }
    host::process_enter(nullptr);
    host::process_destroy(agent);
    if (host::unload_module(&vsm::vsm_module) != 0) status = 1;
    if (show_log) print_log();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "version") return cmd_version(argc - 2, argv + 2);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "vsm: unknown command '%s'\n", cmd.c_str());
    usage(stderr);
    return 2;
}
