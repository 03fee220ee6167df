// The control socket of the NBD service: a Unix stream socket (mode 0600) on which peers of the
// service's own user (or root) send one JSON request per line and get the answers, each one
// line. The peer's credentials are checked on every connection (SO_PEERCRED); others get an
// error line and are disconnected.
// Concurrency: start and stop belong to one thread; each connection is served by a thread of
// its own, which first runs `enter` (the service's commands run as tasks of its agent).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serve/service.h"

namespace serve {

class control_server {
public:
    // Listens on `path`: a stale socket of a service that is gone is replaced; anything else
    // there is refused. Null with *error.
    static std::unique_ptr<control_server> start(const std::string& path, service& svc,
                                                 std::function<void()> enter, std::string* error);
    ~control_server();  // stop()
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;

    // Closes the socket (and removes it), ends every connection and waits for their threads.
    void stop();

private:
    struct conn;
    control_server(service& svc) : svc_(svc) {}
    void accept_loop();
    void serve(const std::shared_ptr<conn>& c);

    service& svc_;
    std::function<void()> enter_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe that ends the accept loop
    std::thread acceptor_;
    std::mutex lock_;  // guards conns_ and stopping_
    std::list<std::shared_ptr<conn>> conns_;
    bool stopping_ = false;
};

}  // namespace serve
