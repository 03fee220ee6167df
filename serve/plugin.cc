// The nbdkit plugin of `vsm serve`: it owns the service (the emulated machine, the module, the
// agent) and its control socket, and serves each NBD connection on one block device of the
// machine. nbdkit runs it in the foreground; the service boots after nbdkit's fork point
// (after_fork), since the host runs threads of its own, and goes down in cleanup, once every
// connection is closed.
//
// Keys: image=PATH control=PATH [cow-dir=DIR] [session-threads=N] [writable-snapshots=true]
// [read-only=true] [check-peer=true] [nbd-socket=PATH] [pid-file=PATH] [ready-fd=N].

#define NBDKIT_API_VERSION 2
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "serve/control_server.h"
#include "serve/service.h"

namespace {

serve::service_config g_cfg;
std::string g_control;
bool g_check_peer = false;
int g_ready_fd = -1;
std::string g_pid_file;
std::string g_nbd_socket;
std::unique_ptr<serve::service> g_service;
std::unique_ptr<serve::control_server> g_control_server;

int config(const char* key, const char* value) {
    const std::string k = key;
    auto flag = [&](bool& out) {
        int b = nbdkit_parse_bool(value);
        if (b < 0) return -1;
        out = b != 0;
        return 0;
    };
    if (k == "image") {
        g_cfg.image = value;
    } else if (k == "control") {
        g_control = value;
    } else if (k == "cow-dir") {
        g_cfg.cow_dir = value;
    } else if (k == "session-threads") {
        if (nbdkit_parse_int("session-threads", value, &g_cfg.session_threads) == -1) return -1;
        if (g_cfg.session_threads < 1 || g_cfg.session_threads > 64) {
            nbdkit_error("session-threads must be 1 to 64");
            return -1;
        }
    } else if (k == "writable-snapshots") {
        return flag(g_cfg.writable_snapshots);
    } else if (k == "read-only") {
        return flag(g_cfg.read_only);
    } else if (k == "check-peer") {
        return flag(g_check_peer);
    } else if (k == "nbd-socket") {
        g_nbd_socket = value;
    } else if (k == "pid-file") {
        g_pid_file = value;
    } else if (k == "ready-fd") {
        return nbdkit_parse_int("ready-fd", value, &g_ready_fd);
    } else {
        nbdkit_error("unknown key %s", key);
        return -1;
    }
    return 0;
}

int config_complete() {
    if (g_cfg.image.empty() || g_control.empty()) {
        nbdkit_error("image= and control= are required");
        return -1;
    }
    if (::access(g_cfg.image.c_str(), g_cfg.read_only ? R_OK : R_OK | W_OK) != 0) {
        nbdkit_error("cannot use %s: %s", g_cfg.image.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

void tell_ready(const std::string& line) {
    if (g_ready_fd < 0) return;
    std::string out = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(g_ready_fd, out.data(), out.size());
    ::close(g_ready_fd);
    g_ready_fd = -1;
    // A daemon's standard error goes nowhere once it serves: the terminal it came from may be
    // gone.
    if (line == "ready") {
        int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (nul >= 0) ::dup2(nul, STDERR_FILENO);
        if (nul > STDERR_FILENO) ::close(nul);
    }
}

int after_fork() {
    // nbdkit asks for SIGTERM when its parent ends; a daemon outlives `vsm serve`, which ends
    // once it has heard "ready".
    if (g_ready_fd >= 0) ::prctl(PR_SET_PDEATHSIG, 0);
    std::string error;
    try {
        g_service = serve::service::start(g_cfg, &error);
        if (g_service) {
            serve::service* svc = g_service.get();
            g_control_server = serve::control_server::start(
                g_control, *svc, [svc] { svc->enter(); }, &error);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!g_service || !g_control_server) {
        nbdkit_error("%s", error.c_str());
        tell_ready("error: " + error);
        g_control_server.reset();
        if (g_service) g_service->stop(&error);
        g_service.reset();
        // nbdkit made the socket and the pid file before this point and leaves them behind
        // when it exits here; they name a service that never came up.
        if (!g_nbd_socket.empty()) ::unlink(g_nbd_socket.c_str());
        if (!g_pid_file.empty()) ::unlink(g_pid_file.c_str());
        return -1;
    }
    tell_ready("ready");
    return 0;
}

void cleanup() {
    // Commands still running (a backup) end first, so that their connections can close.
    if (g_service) g_service->begin_stop();
    if (g_control_server) g_control_server->stop();
    g_control_server.reset();
    std::string error;
    if (g_service && !g_service->stop(&error)) nbdkit_error("%s", error.c_str());
    g_service.reset();
    // nbdkit leaves its socket and pid file behind; a clean end takes them away.
    if (!g_nbd_socket.empty()) ::unlink(g_nbd_socket.c_str());
    if (!g_pid_file.empty()) ::unlink(g_pid_file.c_str());
}

// Connections over the Unix socket come from the service's own user or root only.
int preconnect(int) {
    if (!g_check_peer) return 0;
    int64_t uid = nbdkit_peer_uid();
    if (uid < 0) return -1;
    if (uid == 0 || uid == int64_t(::getuid())) return 0;
    nbdkit_error("permission denied: uid %lld is neither the service's user nor root",
                 (long long)uid);
    return -1;
}

int list_exports(int, int, struct nbdkit_exports* exports) {
    if (!g_service) return 0;
    for (const std::string& name : g_service->exports())
        if (nbdkit_add_export(exports, name.c_str(), nullptr) == -1) return -1;
    return 0;
}

// The empty name is no export: a client names the device it means.
const char* default_export(int, int) { return nullptr; }

void* open(int readonly) {
    const char* name = nbdkit_export_name();
    if (!g_service || !name) {
        nbdkit_error("the service is not running");
        return nullptr;
    }
    try {
        std::string error;
        int err = 0;
        std::unique_ptr<serve::export_handle> h =
            g_service->open_export(name, !readonly, &error, &err);
        if (!h) {
            nbdkit_error("%s", error.c_str());
            nbdkit_set_error(err);
            return nullptr;
        }
        return h.release();
    } catch (const std::exception& e) {
        nbdkit_error("%s", e.what());
        return nullptr;
    }
}

serve::export_handle* H(void* h) { return static_cast<serve::export_handle*>(h); }

void close(void* h) { delete H(h); }

int64_t get_size(void* h) { return int64_t(H(h)->target().bytes); }
int can_write(void* h) { return H(h)->target().writable; }
int can_flush(void*) { return 1; }
int can_trim(void* h) { return H(h)->target().writable; }
int can_zero(void* h) { return H(h)->target().writable; }
int can_fast_zero(void*) { return 0; }
int can_fua(void* h) { return H(h)->target().writable ? NBDKIT_FUA_NATIVE : NBDKIT_FUA_NONE; }
// Every write reaches the image before it is answered, and a flush syncs the whole image, so a
// flush on one connection covers the writes of all of them.
int can_multi_conn(void*) { return 1; }
int can_cache(void*) { return NBDKIT_CACHE_NONE; }
int is_rotational(void*) { return 0; }

int answer(int r) {
    if (r == 0) return 0;
    nbdkit_set_error(-r);
    return -1;
}

int pread(void* h, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    return answer(H(h)->pread(buf, count, offset));
}

int pwrite(void* h, const void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
    return answer(H(h)->pwrite(buf, count, offset, flags & NBDKIT_FLAG_FUA));
}

int flush(void* h, uint32_t) { return answer(H(h)->flush()); }

// A trim writes zeros, so that it goes the way of every write: through the snapshot's
// copy-on-write and into the change records.
int trim(void* h, uint32_t count, uint64_t offset, uint32_t flags) {
    return answer(H(h)->zero(count, offset, flags & NBDKIT_FLAG_FUA));
}

int zero(void* h, uint32_t count, uint64_t offset, uint32_t flags) {
    if (flags & NBDKIT_FLAG_FAST_ZERO) {
        nbdkit_set_error(ENOTSUP);
        return -1;
    }
    return answer(H(h)->zero(count, offset, flags & NBDKIT_FLAG_FUA));
}

struct nbdkit_plugin plugin = [] {
    struct nbdkit_plugin p = {};
    p.name = "vsm";
    p.longname = "vsm: the block devices of the emulated machine";
    p.version = VSM_VERSION;
    p.description = "exports the disk, its partitions and the snapshot devices of vsmdriver";
    p.config = config;
    p.config_complete = config_complete;
    p.config_help =
        "image=PATH            the disk image (required)\n"
        "control=PATH          the control socket (required)\n"
        "cow-dir=DIR           folder for COW files\n"
        "session-threads=N     I/O threads of a session\n"
        "writable-snapshots=B  export snapshot devices for writing\n"
        "read-only=B           attach the image read-only\n"
        "check-peer=B          Unix socket peers of this user or root only\n"
        "nbd-socket=PATH       removed at a clean end\n"
        "pid-file=PATH         removed at a clean end (nbdkit -P writes it)\n"
        "ready-fd=N            write \"ready\" (or \"error: ...\") there once serving";
    p.after_fork = after_fork;
    p.cleanup = cleanup;
    p.preconnect = preconnect;
    p.list_exports = list_exports;
    p.default_export = default_export;
    p.open = open;
    p.close = close;
    p.get_size = get_size;
    p.can_write = can_write;
    p.can_flush = can_flush;
    p.can_trim = can_trim;
    p.can_zero = can_zero;
    p.can_fast_zero = can_fast_zero;
    p.can_fua = can_fua;
    p.can_multi_conn = can_multi_conn;
    p.can_cache = can_cache;
    p.is_rotational = is_rotational;
    p.pread = pread;
    p.pwrite = pwrite;
    p.flush = flush;
    p.trim = trim;
    p.zero = zero;
    p.errno_is_preserved = 0;
    return p;
}();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
