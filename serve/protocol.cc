// Control-socket paths and line I/O.

#include "serve/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace serve {

// Derives the control socket's path from the NBD socket's, connects to it, and moves newline-ended
// lines over a descriptor that a line_channel owns and closes. Bytes received past a line's end
// wait in buf_ for the next read_line.
std::string control_path_for(const std::string& nbd_socket) { return nbd_socket + ".ctl"; }

std::size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

int connect_unix(const std::string& path, std::string* error) {
    // The limit leaves room for the terminating zero that the memcpy below copies along, so
    // sun_path can't overflow.
    if (path.size() > max_socket_path()) {
        if (error) *error = "the socket path " + path + " is too long for a Unix socket";
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = "cannot connect to " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

line_channel::~line_channel() {
    if (fd_ >= 0) ::close(fd_);
}

bool line_channel::read_line(std::string& line, std::size_t limit,
                             const std::atomic<bool>* cancel) {
    for (;;) {
        std::size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        if (buf_.size() > limit) return false;
        if (cancel) {
            pollfd p{fd_, POLLIN, 0};
            for (int r = 0; !*cancel && r <= 0;) {
                r = ::poll(&p, 1, 100);
                if (r < 0 && errno != EINTR) break;
            }
            if (*cancel) return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(chunk, std::size_t(n));
    }
}

bool line_channel::write_line(const std::string& line) {
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        // A stream socket may take only part of the line, hence the loop; MSG_NOSIGNAL turns a
        // vanished peer into an error instead of a SIGPIPE.
        ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace serve
