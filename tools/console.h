// What the vsm program shows: results on standard output (line-buffered, so that a pipe sees
// each line as it is made), errors and warnings on standard error, and progress lines of long
// phases on standard error. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/reader.h"

namespace vsmtool {

// Makes standard output line-buffered whatever it is connected to. Call first in main.
void console_setup();

// "vsm: error: <text>" and "vsm: warning: <text>" on standard error.
void print_error(const std::string& text);
void print_warning(const std::string& text);

// Progress of long phases on standard error: the phase's label, the bytes done of the total, the
// rate and the time left. On a terminal one line is redrawn in place (at most ten times a
// second); elsewhere (forced on into a pipe or a file) a line is written when a phase begins and
// then once a second.
class progress {
public:
    progress() = default;
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    void enable(bool on);
    bool on() const { return on_; }
    // Bytes done of `total` in the phase `label`; a new label begins a new phase. Any thread.
    void update(const std::string& label, std::uint64_t done, std::uint64_t total);
    // Ends the phase shown (a terminal's line is cleared). Any thread.
    void end();
    // A callback for the agent's copies, reporting under `label`.
    agent::progress_fn reporter(std::string label);

private:
    using clock = std::chrono::steady_clock;
    void draw(std::uint64_t done, std::uint64_t total, bool final);

    bool on_ = false;
    bool tty_ = false;
    std::mutex mu_;  // guards the fields below and the line on the terminal
    std::string label_;
    clock::time_point start_{}, last_{};
    bool drawn_ = false;
};

// "1.5 MiB"
std::string human_bytes(double bytes);

// `text` as one word of a shell command: unchanged when it holds only characters no shell
// takes apart, else in single quotes.
std::string shell_word(const std::string& text);

}  // namespace vsmtool
