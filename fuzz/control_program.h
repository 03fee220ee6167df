// The control-device fuzzer's entry point: one input is decoded as a small program of control
// commands (records, sizes and user addresses chosen by the input) and run against a fresh
// machine: a small ramdisk with one partition, the module loaded, an agent with the control
// device open. The same entry point serves libFuzzer (fuzz_target.cc), the replay of the corpus
// in the test suite (replay_test.cc) and the seed writer (make_corpus.cc).
// Concurrency: one program runs at a time in a process (the host has one module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vsm::fuzz {

// What one program did, and the first breach of the oracle, if any.
struct outcome {
    bool ok = true;
    std::string failure;        // empty when ok: what broke (a result outside the command's
                                // codes, a hang, a refused unload, a leak)
    int commands = 0;           // control commands issued (the harness's own included)
    std::vector<std::string> trace;  // one line per step, for reports
};

// Runs the program of `data` on a fresh machine and takes the machine down again. The oracle:
// every command answers one of its defined codes, no step outlasts its bound, the unload command
// and the module unload succeed, and the host's counters of kmalloc allocations, bios and pages
// are back where they were. A crash or sanitizer report ends the process instead. A hang past
// the bound ends the process too (the machine cannot be taken down under a stuck thread), after
// printing the trace. May sleep.
outcome run_program(const std::uint8_t* data, std::size_t size);

// The op codes of a program (see control_program.cc for the bytes that follow each).
enum op : std::uint8_t {
    op_first_command = 0,  // 0..20: the commands of the control device in table order
    op_unknown_command = 21,
    op_write_partition = 22,
    op_reopen_control = 23,
    op_count = 24,
};

// Builds programs for seeds and regression cases, byte for byte as the decoder reads them.
class program_builder {
public:
    // A command op: index 0..20 into the command table, its template flags and value byte, the
    // record's address choice, the second address (records that point at an array or buffer)
    // and patches of the record's bytes.
    struct patch {
        std::uint16_t offset;
        std::vector<std::uint8_t> bytes;  // at most 8
    };
    program_builder& command(int index, std::uint8_t flags = 0, std::uint8_t value = 0,
                             std::uint8_t addr_kind = 0, std::uint16_t addr_param = 0,
                             std::uint8_t addr2_kind = 0, std::uint16_t addr2_param = 0,
                             const std::vector<patch>& patches = {});
    program_builder& unknown(std::uint32_t cmd);
    program_builder& write(std::uint16_t sector, std::uint8_t sectors);
    program_builder& reopen();
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    std::vector<std::uint8_t> bytes_;
};

// Index into the command table of a command value; -1 for none.
int command_index(unsigned cmd);

}  // namespace vsm::fuzz
