// libFuzzer's entry: each input is one control program on a fresh machine (control_program.h).
// A breach of the oracle prints the program's trace and aborts, which libFuzzer reports as a
// crash and saves the input.

#include <cstdio>
#include <cstdlib>

#include "fuzz/control_program.h"
#include "host/testing.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host::klog_set_echo(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vsm::fuzz::outcome out = vsm::fuzz::run_program(data, size);
    if (!out.ok) {
        std::fprintf(stderr, "vsm fuzz: %s\nthe program:\n", out.failure.c_str());
        for (const std::string& line : out.trace) std::fprintf(stderr, "  %s\n", line.c_str());
        std::abort();
    }
    return 0;
}
