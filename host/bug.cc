// BUG and WARN reports. A BUG is the process's last word: it goes to standard error directly, as
// nobody may read the log afterwards, followed by the call trace of the failing thread.
#include "host/bug.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "host/core.h"
#include "host/printk.h"

namespace host {

void core::print_call_trace() {
    void* frames[32];
    int n = backtrace(frames, 32);
    std::fprintf(stderr, "Call trace:\n");
    backtrace_symbols_fd(frames, n, 2);
}

void bug_at(const char* file, int line) {
    printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
    if (!core::klog_echoing()) std::fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
    core::print_call_trace();
    std::abort();
}

void warn_at(const char* file, int line, const char* func) {
    printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
}

}  // namespace host
