// Assertions of the kernel's kind, for invariants whose breach leaves nothing sound to go on
// with. BUG() logs "kernel BUG at FILE:LINE!", writes it to standard error whether or not the
// log is echoed, with the call trace, and aborts the process. WARN_ON(cond) logs a warning with
// the place and function when cond holds and answers cond, so that the caller can take a path
// that copes. Both are safe from any context (they never sleep).
#pragma once

namespace host {

[[noreturn]] void bug_at(const char* file, int line);
void warn_at(const char* file, int line, const char* func);

}  // namespace host

#define BUG() ::host::bug_at(__FILE__, __LINE__)
#define BUG_ON(condition)                                   \
    do {                                                    \
        if (__builtin_expect(!!(condition), 0)) BUG();      \
    } while (0)
#define WARN_ON(condition)                                              \
    ({                                                                  \
        bool __ret_warn_on = !!(condition);                             \
        if (__builtin_expect(__ret_warn_on, 0))                         \
            ::host::warn_at(__FILE__, __LINE__, __func__);              \
        __ret_warn_on;                                                  \
    })
