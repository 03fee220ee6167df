// The control socket: accepting, checking the peer, one line in, one line out.

#include "serve/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serve/protocol.h"

namespace serve {
namespace {

// Answers JSON requests on a Unix socket with one accepting thread and one thread per connection.
// start claims the path, binds, listens and launches accept_loop, which puts each admitted
// connection into conns_ and gives it a thread running serve; that thread checks the peer, runs
// enter_ and hands each parsed request to the service. lock_ covers conns_, stopping_ and the done
// flags, by which accept_loop finds the threads to join. stop ends the accepting thread first, so
// that no connection can be added while it shuts down and joins the others.
constexpr std::size_t kMaxConnections = 64;

std::string errno_text() { return std::strerror(errno); }

// A socket file left by a service that ended without removing it answers no connection.
bool stale_socket(const std::string& path, std::string* error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is no socket";
        return false;
    }
    std::string ignored;
    int fd = connect_unix(path, &ignored);
    if (fd >= 0) {
        ::close(fd);
        *error = "a service listens on " + path + " already";
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        *error = "cannot remove the stale socket " + path + ": " + errno_text();
        return false;
    }
    return true;
}

}  // namespace

// Held by both conns_ and the serving thread's lambda, so it lives until the later of the two lets
// go.
struct control_server::conn {
    std::unique_ptr<line_channel> ch;
    std::mutex write_lock;  // progress lines come from reader threads
    std::thread thread;
    bool done = false;  // the thread has ended, under the server's lock
};

std::unique_ptr<control_server> control_server::start(const std::string& path, service& svc,
                                                      std::function<void()> enter,
                                                      std::string* error) {
    std::unique_ptr<control_server> cs(new control_server(svc));
    cs->enter_ = std::move(enter);
    if (path.size() > max_socket_path()) {
        *error = "the control socket path " + path + " is too long for a Unix socket";
        return nullptr;
    }
    if (!stale_socket(path, error)) return nullptr;
    cs->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // From here on an early return drops cs, whose destructor closes through stop() whatever
    // descriptors were opened.
    if (cs->listen_fd_ < 0 || ::pipe2(cs->wake_, O_CLOEXEC) != 0) {
        *error = std::string("socket: ") + errno_text();
        return nullptr;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Made with no access for others from the first moment; the peer check comes on top.
    const mode_t old = ::umask(077);
    // The result is kept so that the umask, which the whole process shares, is put back before
    // either outcome is handled.
    const int bound = ::bind(cs->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) {
        *error = "cannot bind the control socket " + path + ": " + errno_text();
        return nullptr;
    }
    // Set only once bind has made the file, because stop() unlinks a non-empty path_: the cleanup
    // after an earlier failure must not remove a file that is not ours.
    cs->path_ = path;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(cs->listen_fd_, 16) != 0) {
        *error = "cannot listen on " + path + ": " + errno_text();
        return nullptr;
    }
    cs->acceptor_ = std::thread([s = cs.get()] { s->accept_loop(); });
    return cs;
}

control_server::~control_server() { stop(); }

void control_server::stop() {
    if (acceptor_.joinable()) {
        char b = 1;
        // One byte makes the pipe's read end ready, which wakes the poll that has no timeout.
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
        acceptor_.join();
    }
    std::list<std::shared_ptr<conn>> conns;
    {
        std::lock_guard g(lock_);
        stopping_ = true;
        // Taken out of the shared list so that the joins below run without lock_: an ending thread
        // needs lock_ in finish(), and joining it with the lock held would hang both.
        conns.swap(conns_);
        // A connection waiting for its next request ends at once; one running a command ends
        // when the command does (a backup stops before its next read once the service stops).
        for (auto& c : conns) ::shutdown(c->ch->fd(), SHUT_RDWR);
    }
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void control_server::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so that pending connections cannot delay the end.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_shared<conn>();
        c->ch = std::make_unique<line_channel>(fd);
        std::lock_guard g(lock_);
        // Threads that ended are joined here, so that a long-lived service keeps none.
        for (auto it = conns_.begin(); it != conns_.end();) {
            // Joining under lock_ cannot hang here: done is set inside finish(), the thread's last
            // use of that lock.
            if ((*it)->done) {
                (*it)->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        // Counted after the sweep, so that ended connections free their places: 64 in the list
        // with one ended leave 63, and the new one gets in.
        if (stopping_ || conns_.size() >= kMaxConnections) {
            c->ch->write_line(json{{"ok", false}, {"error", "too many control connections"}}.dump());
            continue;
        }
        conns_.push_back(c);
        c->thread = std::thread([this, c] { serve(c); });
    }
}

void control_server::serve(const std::shared_ptr<conn>& c) {
    auto finish = [&] {
        std::lock_guard g(lock_);
        c->done = true;
    };
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c->ch->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
        c->ch->write_line(json{{"ok", false},
                               {"error", "permission denied: the control socket serves the "
                                         "service's own user and root only"}}
                              .dump());
        finish();
        return;
    }
    enter_();
    auto send = [&](const json& j) {
        std::lock_guard g(c->write_lock);
        // A name of no UTF-8 text (a COW folder's, the image's) shows with U+FFFD in its place:
        // a JSON line holds nothing else.
        return c->ch->write_line(j.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    std::string line;
    while (c->ch->read_line(line)) {
        if (line.empty()) continue;
        json req = json::parse(line, nullptr, false);
        json answer = req.is_discarded() ? json{{"ok", false}, {"error", "the request is no JSON"}}
                                         : svc_.handle(req, send);
        if (!send(answer)) break;
    }
    finish();
}

}  // namespace serve
