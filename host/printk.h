// The kernel log: printk formats one line into a ring buffer with sequence numbers, which the
// machine's embedder reads back (host/testing.h). Safe from any context (its lock never sleeps).
#pragma once

#define KERN_EMERG "<0>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

namespace host {

// Formats like printf and appends the text as it stands (level marker included) to the log.
// Returns the number of characters logged.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
