// The kernel log ring: one mutex guards the lines and the sequence counter. printk never sleeps
// in the host's sense (no might_sleep), so it is usable under spin locks and in interrupt context.
#include "host/printk.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host/core.h"
#include "host/testing.h"

namespace host {
namespace {

struct klog_ring {
    std::mutex lock;             // guards lines and last_seq
    std::deque<log_line> lines;  // oldest first, at most klog_capacity
    std::uint64_t last_seq = 0;  // seq of the newest line ever logged
};

// Never destroyed: threads may still log while the program exits.
klog_ring& ring() {
    static klog_ring* r = new klog_ring;
    return *r;
}

std::atomic<bool>& echo_flag() {
    static std::atomic<bool> echo{[] {
        const char* env = std::getenv("VSM_KLOG_ECHO");
        return env && std::strcmp(env, "1") == 0;
    }()};
    return echo;
}

// Index in r.lines of the first line with seq > after; r.lock held.
std::size_t first_after(const klog_ring& r, std::uint64_t after) {
    if (r.lines.empty()) return 0;
    std::uint64_t first = r.lines.front().seq;
    if (after < first) return 0;
    std::uint64_t idx = after - first + 1;
    return idx > r.lines.size() ? r.lines.size() : static_cast<std::size_t>(idx);
}

}  // namespace

int printk(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    std::string text;
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, n);
    } else {
        text.resize(n + 1);
        va_start(ap, fmt);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        va_end(ap);
        text.resize(n);
    }
    if (echo_flag().load(std::memory_order_relaxed)) std::fprintf(stderr, "%s", text.c_str());
    klog_ring& r = ring();
    std::lock_guard<std::mutex> g(r.lock);
    r.lines.push_back(log_line{++r.last_seq, std::move(text)});
    if (r.lines.size() > klog_capacity) r.lines.pop_front();
    return n;
}

std::vector<log_line> klog_read(std::uint64_t after_seq) {
    klog_ring& r = ring();
    std::lock_guard<std::mutex> g(r.lock);
    return std::vector<log_line>(r.lines.begin() + first_after(r, after_seq), r.lines.end());
}

std::uint64_t klog_last_seq() {
    klog_ring& r = ring();
    std::lock_guard<std::mutex> g(r.lock);
    return r.last_seq;
}

std::size_t klog_count(std::string_view text, std::uint64_t after_seq) {
    klog_ring& r = ring();
    std::lock_guard<std::mutex> g(r.lock);
    std::size_t count = 0;
    for (auto it = r.lines.begin() + first_after(r, after_seq); it != r.lines.end(); ++it)
        if (it->text.find(text) != std::string::npos) ++count;
    return count;
}

bool klog_contains(std::string_view text, std::uint64_t after_seq) {
    return klog_count(text, after_seq) > 0;
}

// Empties the ring; sequence numbers keep counting so that readers' cursors stay meaningful.
void klog_clear() {
    klog_ring& r = ring();
    std::lock_guard<std::mutex> g(r.lock);
    r.lines.clear();
}

void klog_set_echo(bool on) { echo_flag().store(on); }
bool core::klog_echoing() { return echo_flag().load(std::memory_order_relaxed); }

}  // namespace host
