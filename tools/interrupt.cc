// Taking SIGINT and SIGTERM on a thread of their own.

#include "tools/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vsmtool {
namespace {

std::atomic<bool> g_flag{false};
std::atomic<int> g_signal{0};
std::mutex g_mu;  // guards the two texts below
std::string g_leftovers;
std::string g_scratch;
std::atomic<pid_t> g_child{0};

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void take_signals() {
    const sigset_t set = interrupt_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        int first = 0;
        if (g_signal.compare_exchange_strong(first, sig)) {
            g_flag = true;
            std::fprintf(stderr,
                         "\nvsm: %s: stopping at the next safe point and cleaning up "
                         "(interrupt again to exit at once)\n",
                         signal_name(sig).c_str());
            continue;
        }
        std::lock_guard<std::mutex> g(g_mu);
        std::fprintf(stderr, "\nvsm: %s again: exiting at once without cleaning up%s%s\n",
                     signal_name(sig).c_str(), g_leftovers.empty() ? "" : "; ",
                     g_leftovers.c_str());
        if (const pid_t child = g_child.load(); child > 0) ::kill(child, SIGTERM);
        if (!g_scratch.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(g_scratch, ec);
        }
        std::fflush(stdout);
        ::_exit(128 + first);
    }
}

}  // namespace

void interrupt_setup() {
    const sigset_t set = interrupt_set();
    // Must precede the thread's start: it inherits this mask, and sigwait needs the signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(take_signals).detach();
}

const std::atomic<bool>& interrupt_flag() { return g_flag; }
bool interrupted() { return g_flag.load(); }
int interrupt_signal() { return g_signal.load(); }
// Plain 128 until a signal has been taken.
int interrupt_status() { return 128 + g_signal.load(); }

std::string signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(sig);
    }
}

void interrupt_set_leftovers(std::string text) {
    std::lock_guard<std::mutex> g(g_mu);
    g_leftovers = std::move(text);
}

void interrupt_set_child(pid_t pid) { g_child = pid; }

void interrupt_set_scratch(std::string folder) {
    std::lock_guard<std::mutex> g(g_mu);
    g_scratch = std::move(folder);
}

}  // namespace vsmtool
