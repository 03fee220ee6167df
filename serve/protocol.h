// The control protocol of the NBD service: a Unix stream socket beside the NBD socket, one JSON
// object per line both ways. A request names its command ({"command": "list"}); the answer is
// one object with "ok" (true, with the command's fields; false, with "error" and, when the
// driver logged one, "driver": its text). A long command (backup) sends progress objects
// ({"progress": {...}}) before its answer. Used by the service and by `vsm ctl`.
// Concurrency: a line_channel belongs to one thread at a time.
#pragma once

#include <atomic>
#include <string>

namespace serve {

// The control socket of the service whose NBD socket is `nbd_socket`.
std::string control_path_for(const std::string& nbd_socket);

// The longest path a Unix socket address holds.
std::size_t max_socket_path();

// Connects to the Unix stream socket at `path`; -1 with *error on failure.
int connect_unix(const std::string& path, std::string* error);

// Lines over a connected stream socket (the channel owns the descriptor).
class line_channel {
public:
    explicit line_channel(int fd) : fd_(fd) {}
    ~line_channel();
    line_channel(const line_channel&) = delete;
    line_channel& operator=(const line_channel&) = delete;

    // The next line without its end; false at the end of the stream, on an error, when a line
    // grows past `limit` bytes (the peer is then not speaking the protocol), or once `cancel`
    // (looked at every 100 ms while no line is there) is set.
    bool read_line(std::string& line, std::size_t limit = 1 << 20,
                   const std::atomic<bool>* cancel = nullptr);
    // Writes the line and its end; false when the peer is gone.
    bool write_line(const std::string& line);
    int fd() const { return fd_; }

private:
    int fd_;
    std::string buf_;
};

}  // namespace serve
