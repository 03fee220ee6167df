// vsm serve: the emulated machine as a service, its block devices exported over NBD by nbdkit
// with the plugin that lies beside this program; and vsm ctl, which sends the service one
// control request and shows the answer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serve/protocol.h"
#include "tools/commands.h"
#include "tools/console.h"
#include "tools/images.h"
#include "tools/interrupt.h"
#include "tools/run.h"

namespace vsmtool {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- vsm serve ----

struct serve_args {
    // An empty string means the option was not given. cmd_serve fills in the socket and control
    // paths where it can derive them, and leaves out of nbdkit's command line what stays empty.
    std::string image, socket, tcp, control, cow_dir, pid_file;
    int threads = 16;
    int session_threads = 2;
    bool writable_snapshots = false;
    bool read_only = false;
    bool daemon = false;
    bool verbose = false;
    // While this is "off", cmd_serve passes none of the TLS options on, even if certificates or a
    // PSK file are named.
    std::string tls = "off", tls_certificates, tls_psk;
    bool tls_verify_peer = false;
};

// Works on the text of the path: the file need not exist, and symbolic links are not resolved. Run
// in /work, "./a/../disk.img" becomes "/work/disk.img". If the working directory cannot be read,
// the path comes back as it was given.
std::string absolute(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
}

// A program found on PATH (or the path given in the environment variable `env`).
std::string find_program(const char* name, const char* env) {
    // The variable's value is taken without a check that it can be run; a wrong one shows up
    // later, when execv fails in cmd_serve.
    if (const char* e = std::getenv(env); e && *e) return e;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is <= and i moves past the separator, so the last folder is tried and the loop
    // then ends. With "/a::/b", i goes 0, 3, 4 and then 7, which is beyond the size of 6.
    for (std::size_t i = 0; i <= dirs.size();) {
        std::size_t j = dirs.find(':', i);
        if (j == std::string::npos) j = dirs.size();
        std::string cand = dirs.substr(i, j - i) + "/" + name;
        // An empty entry (j == i) is skipped, so a stray colon in PATH never makes this look for
        // the program in the root folder.
        if (j > i && ::access(cand.c_str(), X_OK) == 0) return cand;
        i = j + 1;
    }
    return {};
}

// The plugin beside this program (or the one named by VSM_NBDKIT_PLUGIN).
std::string plugin_path() {
    // The override is returned as it stands; cmd_serve checks that the file can be read, whichever
    // way the name was found.
    if (const char* e = std::getenv("VSM_NBDKIT_PLUGIN"); e && *e) return e;
    std::error_code ec;
    // The link gives the running program's real place, so the plugin is found even when vsm was
    // started through PATH or a symbolic link. An empty answer means the link could not be read.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / "vsm-nbdkit-plugin.so").string();
}

// The NBD socket's place: free, or a socket a service that is gone left behind.
bool socket_place_free(const std::string& path, std::string* error) {
    // A Unix socket address holds its path in a small fixed array, so a long path would fail at
    // bind. Checking here gives a message that names the limit.
    if (path.size() > serve::max_socket_path()) {
        *error = "the socket path " + path + " is too long for a Unix socket (" +
                 std::to_string(serve::max_socket_path()) + " bytes at most)";
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this place counts as something that is
    // no socket and is left alone.
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is no socket";
        return false;
    }
    std::string ignored;
    // The file alone does not tell a live server from a leftover, so a connection is tried. If one
    // is made, the path is taken; otherwise the old socket file is removed, because bind refuses a
    // path that exists. A true answer can therefore mean that this function deleted something.
    int fd = serve::connect_unix(path, &ignored);
    if (fd >= 0) {
        ::close(fd);
        *error = "a server listens on " + path + " already";
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

// "PORT", ":PORT", "ADDR:PORT" or "[ADDR6]:PORT" into nbdkit's address and port; a bare port
// listens on the loopback address only.
bool parse_tcp(const std::string& s, std::string* addr, std::string* port, std::string* error) {
    // The last colon splits address from port, so the colons inside an IPv6 address stay in the
    // address: "[::1]:10809" gives "[::1]" and "10809", and the brackets come off below. With no
    // colon the whole text is the port.
    std::size_t colon = s.rfind(':');
    std::string a = colon == std::string::npos ? "" : s.substr(0, colon);
    std::string p = colon == std::string::npos ? s : s.substr(colon + 1);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    char* end = nullptr;
    long n = std::strtol(p.c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so *end catches "80x", and the empty
    // check catches "ADDR:". The port handed on is printed from the number, so "0080" becomes
    // "80".
    if (p.empty() || *end || n < 1 || n > 65535) {
        *error = "--tcp takes [ADDR:]PORT with a port of 1 to 65535, not " + s;
        return false;
    }
    *addr = a.empty() ? "127.0.0.1" : a;
    *port = std::to_string(n);
    return true;
}

// Called just before the exec, on the thread that makes it: a blocked signal mask survives execv,
// and nbdkit would otherwise never see Ctrl-C or SIGTERM.
void restore_signals() {
    // The --daemon start's interrupt thread keeps SIGINT and SIGTERM blocked, and a shell may
    // have left SIGINT ignored: nbdkit has them with their default actions until it takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

// Returns only when execv failed, with the cause in errno. args[0] must be a path, since execv
// does not search PATH.
void exec_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow the strings' own buffers, so args must stay unchanged until the call;
    // the list ends with the null pointer that execv requires.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
}

int cmd_serve(serve_args a) {
    std::string err;
    a.image = absolute(a.image);
    if (!regular_image(a.image, &err)) {
        print_error(err);
        return exit_failed;
    }
    if (const std::string partial = partial_sector_words(a.image); !partial.empty())
        print_warning(partial + ", and they are not served");
    std::vector<std::string> net;
    const bool tcp = !a.tcp.empty();
    if (tcp) {
        std::string addr, port;
        if (!parse_tcp(a.tcp, &addr, &port, &err)) {
            print_error(err);
            return exit_usage;
        }
        if (a.control.empty()) {
            print_error("--tcp needs --control PATH, the control socket's place");
            return exit_usage;
        }
        net = {"-i", addr, "-p", port};
    } else {
        a.socket = absolute(a.socket.empty() ? a.image + ".sock" : a.socket);
        if (!socket_place_free(a.socket, &err)) {
            print_error(err);
            return exit_failed;
        }
        net = {"-U", a.socket};
        if (a.control.empty()) a.control = serve::control_path_for(a.socket);
    }
    a.control = absolute(a.control);
    if (!a.cow_dir.empty()) {
        a.cow_dir = absolute(a.cow_dir);
        std::error_code ec;
        fs::create_directories(a.cow_dir, ec);
        if (!fs::is_directory(a.cow_dir, ec)) {
            print_error("cannot make the COW folder " + a.cow_dir);
            return exit_failed;
        }
    }
    if (a.daemon && a.pid_file.empty()) {
        print_error("--daemon needs --pid-file FILE");
        return exit_usage;
    }
    const std::string nbdkit = find_program("nbdkit", "VSM_NBDKIT");
    if (nbdkit.empty()) {
        print_error("nbdkit is not installed; install it with\n  apt-get install nbdkit");
        return exit_failed;
    }
    const std::string plugin = plugin_path();
    if (plugin.empty() || ::access(plugin.c_str(), R_OK) != 0) {
        print_error("the nbdkit plugin " + plugin + " is missing (it is built beside vsm)");
        return exit_failed;
    }

    std::vector<std::string> args = {nbdkit, "--foreground", "--threads",
                                     std::to_string(a.threads)};
    args.insert(args.end(), net.begin(), net.end());
    if (a.verbose) args.push_back("--verbose");
    if (!a.pid_file.empty()) args.insert(args.end(), {"-P", absolute(a.pid_file)});
    if (a.tls != "off") {
        args.push_back("--tls=" + a.tls);
        if (!a.tls_certificates.empty())
            args.push_back("--tls-certificates=" + absolute(a.tls_certificates));
        if (!a.tls_psk.empty()) args.push_back("--tls-psk=" + absolute(a.tls_psk));
        if (a.tls_verify_peer) args.push_back("--tls-verify-peer");
    }
    args.push_back(plugin);
    args.push_back("image=" + a.image);
    args.push_back("control=" + a.control);
    if (!a.cow_dir.empty()) args.push_back("cow-dir=" + a.cow_dir);
    args.push_back("session-threads=" + std::to_string(a.session_threads));
    if (a.writable_snapshots) args.push_back("writable-snapshots=true");
    if (a.read_only) args.push_back("read-only=true");
    if (!tcp) args.insert(args.end(), {"check-peer=true", "nbd-socket=" + a.socket});
    if (!a.pid_file.empty()) args.push_back("pid-file=" + absolute(a.pid_file));

    const std::string where = tcp ? "tcp " + a.tcp : a.socket;
    if (!a.daemon) {
        std::fprintf(stderr, "vsm serve: %s on %s, control %s (Ctrl-C stops)\n",
                     a.image.c_str(), where.c_str(), a.control.c_str());
        // No interrupt thread runs here (see main): a signal until nbdkit takes over ends the
        // process, nothing made yet.
        restore_signals();
        exec_argv(args);
        print_error("cannot run " + nbdkit + ": " + std::strerror(errno));
        return exit_failed;
    }

    // The daemon: a session of its own, detached from the terminal once it serves. The plugin
    // says on the pipe whether it came up; until then its errors reach this terminal, and a
    // signal to this process stops it (the child unblocks the signals for nbdkit).
    interrupt_setup();
    int ready[2];
    if (::pipe(ready) != 0) {
        print_error(std::string("pipe: ") + std::strerror(errno));
        return exit_failed;
    }
    args.push_back("ready-fd=" + std::to_string(ready[1]));
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        print_error(std::string("fork: ") + std::strerror(errno));
        return exit_failed;
    }
    if (pid == 0) {
        ::close(ready[0]);
        ::setsid();
        int nul = ::open("/dev/null", O_RDWR);
        ::dup2(nul, 0);
        ::dup2(nul, 1);
        restore_signals();
        exec_argv(args);
        std::fprintf(stderr, "vsm: error: cannot run %s: %s\n", nbdkit.c_str(), std::strerror(errno));
        ::_exit(exit_failed);
    }
    // A second signal exits at once, the server stopped all the same.
    interrupt_set_child(pid);
    ::close(ready[1]);
    std::string said;
    char buf[512];
    bool stopped = false;  // interrupted before the server said whether it came up
    for (;;) {
        if (interrupted() && !stopped) {
            // The server stops as SIGTERM stops it, its sockets and pid file removed: the
            // user's Ctrl-C during the start leaves no service behind.
            ::kill(pid, SIGTERM);
            stopped = true;
        }
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, stopped ? -1 : 100) == 0) continue;
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        said.append(buf, std::size_t(n));
    }
    ::close(ready[0]);
    if (interrupted() && !stopped) {
        ::kill(pid, SIGTERM);
        stopped = true;
    }
    if (stopped) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        interrupt_set_child(0);
        print_error("interrupted by " + signal_name(interrupt_signal()) +
                    ": the service was stopped" +
                    (said.rfind("ready", 0) == 0 ? "" : " before it was ready"));
        return interrupt_status();
    }
    if (said.rfind("ready", 0) == 0) {
        interrupt_set_child(0);
        std::printf("vsm serve: %s on %s, control %s, pid %d\n", a.image.c_str(), where.c_str(),
                    a.control.c_str(), int(pid));
        return exit_ok;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    interrupt_set_child(0);
    if (said.rfind("error: ", 0) != 0)
        print_error("the server ended before it was ready" +
                    (WIFEXITED(st) ? " (exit status " + std::to_string(WEXITSTATUS(st)) + ")"
                                   : std::string()));
    return exit_failed;
}

// ---- vsm ctl ----

struct ctl_args {
    // Only one of the two is set, as the parser makes them exclude each other; the control path is
    // used directly, the other one is turned into a control path.
    std::string socket, control;
    report_args report;
    json request;
};

int cmd_ctl(const ctl_args& a) {
    // The protocol is JSON, which holds UTF-8 text only: a path of other bytes cannot be sent
    // (and one with U+FFFD in its place would name another file).
    std::string request;
    try {
        request = a.request.dump();
    } catch (const json::exception&) {
        print_error("a path of the request is no UTF-8 text, which the control protocol (JSON) "
                    "cannot carry: rename it");
        return exit_usage;
    }
    const std::string path = !a.control.empty() ? a.control : serve::control_path_for(a.socket);
    std::string err;
    int fd = serve::connect_unix(path, &err);
    if (fd < 0) {
        print_error(err + " (is vsm serve running with that socket?)");
        return exit_failed;
    }
    serve::line_channel ch(fd);
    if (!ch.write_line(request)) {
        print_error("the service closed the control connection");
        return exit_failed;
    }
    progress bar;
    bar.enable(a.report.show_progress());
    std::string line;
    while (ch.read_line(line, 1 << 20, &interrupt_flag())) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            print_error("the service answered no JSON object: " + line);
            return exit_failed;
        }
        if (j.contains("progress")) {
            const json& p = j["progress"];
            bar.update(p.value("phase", std::string("work")), p.value("done", 0ull),
                       p.value("total", 0ull));
            continue;
        }
        bar.end();
        std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        if (j.value("ok", false)) return exit_ok;
        print_error(j.value("error", std::string("the command failed")));
        return exit_failed;
    }
    bar.end();
    if (interrupted()) {
        // The connection closes with the return: a backup sees its client gone and stops.
        const std::string what = signal_name(interrupt_signal());
        if (a.request.value("command", "") == "backup")
            print_error("interrupted by " + what + ": the backup was abandoned; the service "
                        "stops it and removes " + a.request.value("output", std::string()));
        else
            print_error("interrupted by " + what + " before the service answered: the command "
                        "may still take effect there (vsm ctl list shows its sessions)");
        return interrupt_status();
    }
    print_error("the service closed the control connection without an answer");
    return exit_failed;
}

// Keeps an empty path empty, as that stands for an option that was not given.
std::string absolute_or_empty(const std::string& p) { return p.empty() ? p : absolute(p); }

}  // namespace

command add_serve_command(CLI::App& app) {
    // The parser writes into these fields after this function has returned. The callback holds a
    // copy of the shared pointer, which keeps them alive until the command has run.
    auto a = std::make_shared<serve_args>();
    CLI::App* s = app.add_subcommand(
        "serve", "export the disk image's block devices and snapshots over NBD (nbdkit)");
    s->footer(
        "\nAttaches IMAGE as the disk of the emulated machine, loads the driver and serves every\n"
        "block device over NBD with nbdkit: the disk (sda), its partitions (sda1, ...) and the\n"
        "snapshot device of each session started with `vsm ctl snapshot` (vsm1, ...), named as\n"
        "exports (`nbdinfo --list`). Snapshot devices are read-only unless --writable-snapshots.\n"
        "The control socket (mode 0600, beside the NBD socket as PATH.ctl) takes `vsm ctl`.\n"
        "Runs in the foreground: Ctrl-C or SIGTERM stops it cleanly (sessions stopped, module\n"
        "unloaded, image flushed). With --daemon it returns once the service is ready.");
    s->add_option("IMAGE", a->image, "the disk image (its DOS or GPT table is read)")
        ->required()
        ->check(CLI::ExistingFile);
    auto* sock = s->add_option("--socket", a->socket,
                               "the NBD Unix socket (default: IMAGE.sock); the control socket is "
                               "PATH.ctl");
    auto* tcp = s->add_option("--tcp", a->tcp,
                              "serve over TCP instead, on [ADDR:]PORT (a bare port: loopback "
                              "only); needs --control");
    // The two ways of listening exclude each other, so cmd_serve can take a non-empty tcp to mean
    // that no socket path was given.
    sock->excludes(tcp);
    s->add_option("--control", a->control, "the control socket (default: the NBD socket + .ctl)");
    s->add_option("--cow-dir", a->cow_dir,
                  "folder for the COW files (default: a fresh temporary one, removed at the end)");
    s->add_option("--threads", a->threads, "nbdkit threads serving each connection")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    s->add_option("--session-threads", a->session_threads,
                  "I/O threads of a session unless `vsm ctl snapshot --threads` says")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    s->add_flag("--writable-snapshots", a->writable_snapshots,
                "export the snapshot devices for writing too (writes change the snapshot only)");
    s->add_flag("--read-only", a->read_only, "attach the image read-only: no export takes writes");
    auto* daemon = s->add_flag("--daemon", a->daemon,
                               "run in the background; returns once the service is ready");
    auto* pid = s->add_option("--pid-file", a->pid_file,
                              "write the server's pid here once it is ready (removed at a clean "
                              "end)");
    // Declared in this direction only: --pid-file may also be used in the foreground.
    daemon->needs(pid);
    s->add_option("--tls", a->tls, "nbdkit's TLS mode")
        ->capture_default_str()
        ->check(CLI::IsMember({"off", "on", "require"}));
    s->add_option("--tls-certificates", a->tls_certificates, "nbdkit's --tls-certificates DIR");
    s->add_option("--tls-psk", a->tls_psk, "nbdkit's --tls-psk FILE");
    s->add_flag("--tls-verify-peer", a->tls_verify_peer, "nbdkit's --tls-verify-peer");
    s->add_flag("-v,--verbose", a->verbose, "nbdkit's debug messages on standard error");
    return {s, [a] { return cmd_serve(*a); }};
}

command add_ctl_command(CLI::App& app) {
    auto a = std::make_shared<ctl_args>();
    CLI::App* c = app.add_subcommand("ctl", "send a command to a running vsm serve");
    c->footer(
        "\nSends one request to the control socket of `vsm serve` and prints its answer, one JSON\n"
        "object on standard output (\"ok\": true with the command's fields, or false with\n"
        "\"error\" and the driver's text). Exit status 0 when the command succeeded, 1 when it\n"
        "failed or the service could not be reached, 2 usage error, 130/143 interrupted by\n"
        "SIGINT/SIGTERM before the answer: a backup in progress is then stopped by the service\n"
        "and its file removed; another command may still take effect.");
    auto* sock = c->add_option("--socket", a->socket, "the NBD socket given to vsm serve");
    auto* ctl = c->add_option("--control", a->control, "the control socket itself");
    sock->excludes(ctl);
    c->require_subcommand(1);
    auto* on = c->add_flag("--progress", a->report.progress,
                           "show progress lines on standard error even when it is no terminal");
    auto* off = c->add_flag("--quiet", a->report.quiet, "show no progress lines");
    on->excludes(off);

    // Options of the sub-commands, gathered into the request once parsed.
    struct opts {
        std::string device, cow_dir, reference, output, base;
        int threads = 0, id = 0;
        bool tracking = false, force = false;
    };
    auto o = std::make_shared<opts>();
    CLI::App* snap = c->add_subcommand("snapshot", "start a snapshot session on DEVICE");
    snap->add_option("DEVICE", o->device, "the device (sda, sda1, ...)")->required();
    snap->add_flag("--tracking", o->tracking, "track the device's changes from this start on");
    snap->add_option("--threads", o->threads, "I/O threads of the session")
        ->check(CLI::Range(1, 64));
    snap->add_option("--cow-dir", o->cow_dir, "folder for the session's COW files");
    snap->add_option("--reference", o->reference,
                     "also copy DEVICE as it is at the snapshot instant into this file (writes "
                     "to the disk wait meanwhile), to check copies of the snapshot against");
    CLI::App* list = c->add_subcommand("list", "the sessions, as the driver reports them");
    CLI::App* stop = c->add_subcommand("stop", "stop session ID (busy while a client holds it)");
    stop->add_option("ID", o->id, "the session id")->required();
    CLI::App* changes = c->add_subcommand(
        "changes", "the extents of DEVICE written since the latest start of a session on it");
    changes->add_option("DEVICE", o->device, "the device")->required();
    CLI::App* backup = c->add_subcommand(
        "backup", "a full (or incremental) backup of DEVICE into a raw image file");
    backup->add_option("DEVICE", o->device, "the device")->required();
    backup->add_option("-o,--output", o->output, "the image file to write")->required();
    backup->add_option("--incremental", o->base,
                       "only the changes since BASE, the latest backup of DEVICE by this service "
                       "(copied, then patched)");
    backup->add_option("--threads", o->threads, "I/O threads of the session")
        ->check(CLI::Range(1, 64));
    backup->add_flag("--force", o->force, "overwrite the output file");
    CLI::App* log = c->add_subcommand("log", "the driver's kernel log lines");
    CLI::App* version = c->add_subcommand("version", "the driver's version");

    return {c, [a, o, snap, list, stop, changes, backup, log, version, sock, ctl]() -> int {
                if (!*sock && !*ctl) {
                    print_error("vsm ctl needs --socket PATH (or --control PATH)");
                    return exit_usage;
                }
                json r;
                if (*snap) {
                    r = {{"command", "snapshot"}, {"device", o->device}, {"tracking", o->tracking}};
                    if (o->threads) r["threads"] = o->threads;
                    if (!o->cow_dir.empty()) r["cow_dir"] = absolute(o->cow_dir);
                    if (!o->reference.empty()) r["reference"] = absolute(o->reference);
                } else if (*list) {
                    r = {{"command", "list"}};
                } else if (*stop) {
                    r = {{"command", "stop"}, {"id", o->id}};
                } else if (*changes) {
                    r = {{"command", "changes"}, {"device", o->device}};
                } else if (*backup) {
                    r = {{"command", "backup"}, {"device", o->device},
                         {"output", absolute(o->output)}, {"force", o->force}};
                    if (!o->base.empty()) r["incremental"] = absolute_or_empty(o->base);
                    if (o->threads) r["threads"] = o->threads;
                } else if (*log) {
                    r = {{"command", "log"}};
                } else if (*version) {
                    r = {{"command", "version"}};
                }
                a->request = r;
                return cmd_ctl(*a);
            }};
}

}  // namespace vsmtool
