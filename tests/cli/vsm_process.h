// The vsm program run as a user runs it: the binary in a child process of its own, standard
// output and standard error each read from a pipe while it runs, so that a test can wait for a
// line, send a signal, and look at both streams and the exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vsm::cli {

// Exit statuses of a child ended by a signal it did not handle: kKilledBy + the signal.
inline constexpr int kKilledBy = 1000;

class vsm_process {
public:
    // Starts `vsm args...` (or `program args...`) in `cwd`, with standard input from /dev/null
    // and `env` ("NAME=value") added to the test's environment.
    vsm_process(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                const std::vector<std::string>& env = {}, const std::string& program = VSM_BINARY) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
        env_s.insert(env_s.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { read_pipes(o, e); });
    }
    ~vsm_process() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    vsm_process(const vsm_process&) = delete;
    vsm_process& operator=(const vsm_process&) = delete;

    bool started() const { return pid_ > 0; }
    // Only while the child is not reaped (see signal).
    pid_t pid() const { return pid_; }

    // Waits until standard output (or standard error) holds `text`; false when the program
    // ended or the timeout passed first.
    bool wait_for_out(const std::string& text, int timeout_s = 120) {
        return wait_for(out_, text, timeout_s);
    }
    bool wait_for_err(const std::string& text, int timeout_s = 120) {
        return wait_for(err_, text, timeout_s);
    }

    // Only while the child is not reaped: its pid may belong to another process afterwards.
    void signal(int sig) {
        if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
    }

    // The exit status, or kKilledBy + the signal that ended the program; the streams are read
    // to their ends first.
    int wait() {
        if (status_ >= 0) return status_;
        if (pid_ <= 0) return status_ = 127;
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        if (reader_.joinable()) reader_.join();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : kKilledBy + WTERMSIG(st);
        return status_;
    }

    std::string out() {
        std::lock_guard<std::mutex> g(mu_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> g(mu_);
        return err_;
    }

private:
    void read_pipes(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard<std::mutex> g(mu_);
                (i == 0 ? out_ : err_).append(buf, std::size_t(n));
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    bool wait_for(const std::string& stream, const std::string& text, int timeout_s) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(timeout_s), [&] {
            return stream.find(text) != std::string::npos || ended_;
        }) && stream.find(text) != std::string::npos;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;  // guards the fields below
    std::condition_variable cv_;
    std::string out_, err_;
    bool ended_ = false;
};

// Runs vsm to its end.
struct vsm_result {
    int status;
    std::string out, err;
};
inline vsm_result run_vsm(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::vector<std::string>& env = {},
                          const std::string& program = VSM_BINARY) {
    vsm_process p(args, cwd, env, program);
    int st = p.wait();
    return {st, p.out(), p.err()};
}

}  // namespace vsm::cli
