// The kernel log: printk formats one line into a ring buffer with sequence numbers, which tests
// and the command-line program read back. Safe from any context (its lock never sleeps).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

namespace host {

// Formats like printf and appends the text as it stands (level marker included) to the log.
// Returns the number of characters logged.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct log_line {
    std::uint64_t seq;  // 1 for the first line ever logged, then increasing by 1
    std::string text;   // exactly the formatted text, trailing newline included when given
};

// The ring keeps the most recent klog_capacity lines.
inline constexpr std::size_t klog_capacity = 65536;

std::vector<log_line> klog_read(std::uint64_t after_seq = 0);  // lines with seq > after_seq
std::uint64_t klog_last_seq();                                 // seq of the newest line, 0 if none
bool klog_contains(std::string_view text, std::uint64_t after_seq = 0);  // any line holds text
std::size_t klog_count(std::string_view text, std::uint64_t after_seq = 0);
void klog_clear();
// When on, every line is also written to standard error as it is logged.
void klog_set_echo(bool on);

}  // namespace host
