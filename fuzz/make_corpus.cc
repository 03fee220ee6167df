// Writes the seed corpus: a few programs per command family, each a meaningful sequence of the
// agent's kind (start, COW file, I/O thread, writes, fetches, queries, stop) or a hostile variant
// of one. `vsm_fuzz_corpus DIR` makes DIR/<family>/<name> (the tree's copy is fuzz/corpus).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/control_program.h"

namespace {

using vsm::fuzz::program_builder;
namespace fs = std::filesystem;

// Command indices in the table order of the control device.
enum : int {
    // Each name's implicit value is the index that program_builder::command takes, so the order
    // here has to follow the device's command table. StartVS is 0 and GetChangedRecordsV2 is 20,
    // just below op_unknown_command at 21. An entry inserted in the middle would shift each later
    // one to a different command.
    StartVS, StopVS, GetVSList, GetVSDev, GetDevPath, GetBackingFile, GetSessionError,
    GetChangedRecords, Unblock, ListLocks, GetVersion, GetVSList2, GetVSListCount, Unload,
    ErrorCTS, SetCowFile, StartVS2, RunIOThread, ThreadWaitTimeout, NoThreadShutdown,
    GetChangedRecordsV2,
};
// Address kinds of the decoder.
enum : std::uint8_t { mapped, partly, straddling, low, unmapped, above, raw };
// Single bits, to be joined with | into the flags byte of command(). For example, kTracking |
// kQuota is 1 | 8 = 9.
constexpr std::uint8_t kTracking = 1, kUnterminated = 4, kQuota = 8, kOutputsSet = 0x20,
                       kWholeDisk = 0x40, kCloneMajor = 0x80;

// A tracked session with its COW file attached and one I/O thread serving it.
program_builder& started(program_builder& p, std::uint8_t start_flags = kTracking) {
    // The builder hands itself back from each call, so the steps land in the caller's p and the
    // caller can go on chaining. The thread is started only after the COW file is set.
    return p.command(StartVS2, start_flags).command(SetCowFile).command(RunIOThread)
        .command(ThreadWaitTimeout);
}

// The family becomes a folder and so a test of its own in the replay. That test expects more than
// one command per file, the harness's own included, so a program needs at least one command. A
// renamed seed leaves its old file behind, and the replay keeps reading it.
void save(const fs::path& root, const std::string& family, const std::string& name,
          const program_builder& p) {
    // An output stream does not create missing folders, so this comes first; a folder that already
    // exists is no error.
    fs::create_directories(root / family);
    // Binary mode keeps the bytes exactly as the decoder reads them, and trunc drops the tail of a
    // longer earlier seed.
    std::ofstream out(root / family / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(p.bytes().data()), std::streamsize(p.bytes().size()));
}

}  // namespace

// Each block has its own builder, so no bytes carry over from one seed to the next.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    {
        program_builder p;
        started(p).write(10, 8).command(StopVS);
        save(root, "start_stop", "start-write-stop", p);
    }
    {
        program_builder p;
        p.command(StartVS2, kTracking | kUnterminated).command(StartVS2, kUnterminated)
            .command(StopVS).command(StopVS, 0, 1);
        save(root, "start_stop", "unterminated-texts", p);
    }
    {
        // No zero byte from the first text to the end of the record.
        program_builder p;
        // The 0x10 of the second StartVS2 is its value byte, not a flag.
        p.command(StartVS2, kTracking | kUnterminated | kQuota | kOutputsSet)
            .command(GetDevPath).command(GetVSDev, kUnterminated | kOutputsSet)
            .command(StartVS2, kUnterminated | kOutputsSet, 0x10).command(StopVS);
        save(root, "start_stop", "hostile-record", p);
    }
    {
        program_builder p;
        p.command(StartVS2).command(StartVS2).command(StartVS2, kCloneMajor)
            .command(StartVS2, 2).command(StartVS2, kWholeDisk, 0x10).command(StartVS)
            .command(StopVS, 0, 3);
        save(root, "start_stop", "refusals", p);
    }
    {
        program_builder p;
        // The address choice here moves the record itself; the hostile-lists seed mostly moves the
        // array the record points at.
        p.command(StartVS2, 0, 0, partly, 100).command(StartVS2, 0, 0, straddling, 12)
            .command(StartVS2, 0, 0, low, 0).command(StopVS, 0, 0, partly, 5);
        save(root, "start_stop", "short-records", p);
    }
    {
        program_builder p;
        // The value is one byte: 8 * 2 gives 16, and a factor of 32 would wrap to 0.
        started(p).command(GetVSList).command(GetVSList2, 0, 8 * 2).command(GetVSListCount)
            .command(GetVSDev).command(GetDevPath).command(GetBackingFile)
            .command(GetSessionError).command(GetSessionError, 0, 3);
        save(root, "queries", "every-query", p);
    }
    {
        program_builder p;
        p.command(StartVS2).command(GetVSList2, 0, 3, mapped, 0, partly, 30)
            .command(GetVSList2, 0, 2).command(GetVSList2, 0, 4, mapped, 0, straddling, 44)
            .command(GetVSList, 0, 0, straddling, 300).command(GetDevPath, 0, 0, above, 0);
        save(root, "queries", "hostile-lists", p);
    }
    {
        program_builder p;
        // The second fetch follows a further write, so the two commands do not see the same state.
        started(p).write(0, 3).write(700, 15).command(GetChangedRecords, 0, 8 * 3)
            .write(1500, 1).command(GetChangedRecordsV2, 0, 8 * 15).command(StopVS);
        save(root, "fetch", "records-v1-v2", p);
    }
    {
        program_builder p;
        // No StopVS here: whatever still runs is left to the takedown in run_program, whose unload
        // must succeed.
        started(p).write(5, 2).command(GetChangedRecords, 0, 3)
            .command(GetChangedRecords, 0, 4, mapped, 0, partly, 7)
            .command(GetChangedRecordsV2, 0, 1).command(GetChangedRecordsV2, 0, 6)
            .command(GetChangedRecords, 0, 8, mapped, 0, straddling, 3).command(Unblock);
        save(root, "fetch", "hostile-sizes", p);
    }
    {
        program_builder p;
        // Spelled out because started() issues RunIOThread with its default addresses, and this
        // seed needs a partly mapped second one.
        p.command(StartVS2, kTracking).command(SetCowFile)
            .command(RunIOThread, 0, 0, mapped, 0, partly, 1000).write(40, 15).write(300, 15)
            .command(NoThreadShutdown).command(StopVS);
        save(root, "iothread", "partly-mapped-staging", p);
    }
    {
        program_builder p;
        p.command(StartVS2).command(SetCowFile)
            .command(RunIOThread, 0, 0, mapped, 0, straddling, 2000).write(1, 4)
            .command(RunIOThread, 0x12, 4 << 2, mapped, 0, unmapped, 0).write(600, 4)
            .command(StopVS);
        save(root, "iothread", "straddling-staging", p);
    }
    {
        program_builder p;
        p.command(StartVS2).command(NoThreadShutdown).command(StartVS2, 0, 0x10)
            .command(SetCowFile, 2).command(SetCowFile, 3).command(SetCowFile, 4)
            .command(SetCowFile).command(SetCowFile).command(RunIOThread, 1, 3 << 2)
            .command(ThreadWaitTimeout, 0, 2).command(StopVS);
        save(root, "iothread", "cow-file-descriptors", p);
    }
    {
        program_builder p;
        // Passing flags replaces the default, so kTracking has to be repeated.
        started(p, kTracking | kQuota).write(20, 7).command(GetSessionError).command(StopVS);
        save(root, "iothread", "quota", p);
    }
    {
        program_builder p;
        // The XOR flips one bit: 0x71302A26 becomes 0x71312A26.
        p.command(GetVersion).command(GetVersion, 0, 0, partly, 9).command(ListLocks)
            .command(ErrorCTS).command(Unblock).unknown(0x40042A18).unknown(0x71302A26 ^ 0x10000)
            .unknown(0).command(Unload);
        save(root, "misc", "version-locks-unknown", p);
    }
    {
        program_builder p;
        // Commands after reopen() go through the new descriptor while the session was started
        // through the old one. StartVS2 comes last to try a start after Unload.
        started(p).write(8, 8).reopen().command(GetChangedRecords, 0, 8).command(ErrorCTS)
            .write(9, 1).command(GetChangedRecordsV2, 0, 0).command(Unload)
            .command(StartVS2, 0, 0x20);
        save(root, "misc", "reopen-errorcts-unload", p);
    }
    {
        program_builder p;
        using patch = program_builder::patch;
        // Patches are the last parameter, so the defaults before them are written out. The four
        // bytes at 0x0c read as 0x7fffffff in little-endian order, the largest signed 32-bit
        // value. The later patch puts a terminated "/" at offset 8.
        p.command(StartVS2, 0, 0, mapped, 0, mapped, 0, {{0x0c, {0xff, 0xff, 0xff, 0x7f}}})
            .command(GetVersion, 0, 0, raw, 0xbfff).command(GetVSListCount, 0, 0, above, 4)
            .command(GetVSListCount, 0, 0, unmapped, 2)
            .command(SetCowFile, 0, 0, mapped, 0, mapped, 0, {patch{8, {'/', 0}}})
            .command(RunIOThread, 0, 0, straddling, 7);
        save(root, "addresses", "every-kind", p);
    }
    return 0;
}
