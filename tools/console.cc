// Output of the vsm program: results, messages and progress lines.

#include "tools/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vsmtool {

// The buffering mode has to be set before the first operation on the stream, so nothing may print
// earlier. The null buffer lets the C library allocate its own.
void console_setup() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void print_error(const std::string& text) {
    // Flushing the results first keeps them ahead of the message when both streams end up in the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "vsm: error: %s\n", text.c_str());
}

void print_warning(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "vsm: warning: %s\n", text.c_str());
}

std::string human_bytes(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // The division stops at the last unit, so 2048 TiB prints as "2048.0 TiB" and the index stays
    // inside the table. 1536 becomes 1.5 with u = 1, "1.5 KiB"; plain bytes get no decimals.
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char b[32];
    std::snprintf(b, sizeof b, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return b;
}

void progress::enable(bool on) {
    // Both flags are written without mu_, and update and end read on_ before they lock, so call
    // this before any thread reports.
    on_ = on;
    tty_ = ::isatty(STDERR_FILENO);
}

void progress::update(const std::string& label, std::uint64_t done, std::uint64_t total) {
    if (!on_) return;
    std::lock_guard<std::mutex> g(mu_);
    const clock::time_point now = clock::now();
    // label_ is empty at first and after end, so a phase that reuses the previous label after end
    // still starts with a new clock.
    bool fresh = label != label_;
    if (fresh) {
        if (drawn_ && tty_) std::fputs("\r\033[K", stderr);
        label_ = label;
        start_ = now;
        drawn_ = false;
    }
    const auto gap = tty_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    // A total of 0 means the size is unknown: no call is then final, and draw leaves out the
    // percentage and the time left.
    const bool final = total && done >= total;
    if (!fresh && !final && now - last_ < gap) return;
    if (final && !tty_ && !fresh) return;  // a pipe has seen the phase begin; the result follows
    last_ = now;
    draw(done, total, final);
}

void progress::draw(std::uint64_t done, std::uint64_t total, bool final) {
    const double secs = std::chrono::duration<double>(clock::now() - start_).count();
    std::string line = "  " + label_;
    char b[96];
    if (total) {
        std::snprintf(b, sizeof b, " %3d%%", int(done * 100 / total));
        line += b;
    }
    line += "  " + human_bytes(double(done));
    if (total) line += " of " + human_bytes(double(total));
    // The first 0.2 s give no useful rate. With done nonzero as well, rate is above zero and the
    // division below is defined.
    if (secs >= 0.2 && done) {
        const double rate = double(done) / secs;
        line += ", " + human_bytes(rate) + "/s";
        if (total && !final) {
            // Not being final means done < total, so the unsigned subtraction cannot wrap. 750 MiB
            // left at 10 MiB/s gives 75 seconds, shown as "1:15".
            const unsigned left = unsigned(double(total - done) / rate + 0.5);
            std::snprintf(b, sizeof b, ", ETA %u:%02u", left / 60, left % 60);
            line += b;
        }
    }
    if (tty_) {
        // A line longer than the terminal would wrap, and could not be redrawn in place.
        winsize ws{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
            line.size() >= ws.ws_col)
            line.resize(ws.ws_col - 1);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
    drawn_ = true;
}

void progress::end() {
    if (!on_) return;
    std::lock_guard<std::mutex> g(mu_);
    if (drawn_ && tty_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
    // Forgetting the label makes the next update count as a new phase.
    label_.clear();
}

// The callback holds a plain pointer to this object, which must outlive it; the label is its own
// copy.
agent::progress_fn progress::reporter(std::string label) {
    return [this, label = std::move(label)](agent::u64 done, agent::u64 total) {
        update(label, done, total);
    };
}

std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("_./-+=:,@%", c));
    });
    if (plain) return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace vsmtool
