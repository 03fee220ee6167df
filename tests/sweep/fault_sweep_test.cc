// The fault sweep: the scripted workload (workload.h) run once without faults to find the
// module's allocation sites it reaches, then once per injection point, each run in a process of
// its own: every site failed once, failed twice in a row (the retry of a caller that retries
// meets the second failure), and for sleeping requests blocked instead; the origin's reads and
// writes failed; request-style and out-of-order completions; COW-file errors, short writes and a
// cut file. Each run is held to the oracle; the table of sites, kinds and outcomes is printed.
// VSM_SWEEP_JOBS runs that many at once (default 2), VSM_SWEEP_SECONDS is the time a run may
// take before it counts as hung (default 60, three times that in a sanitizer build),
// VSM_SWEEP_FILTER keeps the cases whose site or kind holds it, VSM_SWEEP_TABLE also writes the
// table to that file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sweep/workload.h"

// One test binary plays both sides: the sweep starts its own executable again for each case and
// passes the case in environment variables, and that child runs the workload and writes a report
// of keyed lines. sweep_runner keeps a bounded number of children alive and turns each one's
// report, log and wait status into a case_result. The discovery run has to come first, since the
// allocation cases are built from the sites it reports. The sweep then prints the table and raises
// a test failure for each bad result.
extern char** environ;

namespace vsm::sweep {
namespace {

using namespace host;
namespace fs = std::filesystem;

// ---- the child side ----

FILE* g_out = nullptr;  // the report of a run under the sweep

// Flushed at once, so that a child that crashes or is killed still leaves the step it was in;
// judge() names the last one it finds. Without a report file, as when the workload test runs
// alone, it does nothing.
void write_step(const char* name) {
    if (!g_out) return;
    std::fprintf(g_out, "step %s\n", name);
    std::fflush(g_out);
}

// Writes the format judge() reads back: a key, one space, then the rest of the line. The outcome
// line also proves that the report was finished, as judge() takes a report without it for a crash.
void write_report(const sweep_report& r) {
    for (const fault_site& s : r.sites)
        std::fprintf(g_out, "site %d %ld %ld %s\n", int(s.kind), s.may_block, s.attempts, s.site.c_str());
    for (const std::string& f : r.failures) std::fprintf(g_out, "failure %s\n", f.c_str());
    for (const std::string& n : r.notes) std::fprintf(g_out, "note %s\n", n.c_str());
    std::fprintf(g_out, "injected %ld\n", r.injected);
    std::fprintf(g_out, "outcome %s\n", outcome_of(r).c_str());
    std::fflush(g_out);
}

// Under the sweep (VSM_SWEEP_CASE and VSM_SWEEP_OUT set) one case, reported to the sweep, which
// judges it. Alone: the workload without faults, which must be absorbed.
TEST(FaultSweep, Workload) {
    const char* text = std::getenv("VSM_SWEEP_CASE");
    const char* out = std::getenv("VSM_SWEEP_OUT");
    if (text && out) {
        sweep_case c;
        // A text that does not decode, or a report that cannot be opened, fails this test, so the
        // child exits with a nonzero status and the sweep shows it as a crash.
        ASSERT_TRUE(sweep_case::decode(text, &c)) << text;
        g_out = std::fopen(out, "w");
        ASSERT_NE(g_out, nullptr);
        // The mere presence of VSM_SWEEP_RECORD turns recording on, whatever its value.
        sweep_report r = run_workload(c, std::getenv("VSM_SWEEP_RECORD") != nullptr, write_step);
        write_report(r);
        std::fclose(g_out);
        g_out = nullptr;
        // Failures of the workload are not raised here: the child still exits with 0, and the
        // sweep finds them in the report.
        return;
    }
    sweep_report r = run_workload(sweep_case{}, true, write_step);
    for (const std::string& f : r.failures) ADD_FAILURE() << f;
    // An exact comparison: one note would give "absorbed; ..." and fail here too.
    EXPECT_EQ(outcome_of(r), "absorbed");
    EXPECT_TRUE(r.refusals.empty());
    EXPECT_FALSE(r.sites.empty()) << "the module's allocations are recorded by site";
}

// ---- the sweep ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Filled by judge() from the report, with the outcome replaced when the process itself ended
// badly; run_all() adds the seconds. For a child that could not be started, only outcome and bad
// are set.
struct case_result {
    std::string outcome;
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    std::vector<fault_site> sites;
    std::string last_step;
    bool bad = false;  // wrong data, crash, hang, leak, no unload
    double seconds = 0;
    std::string log;
};

// Zero, negative numbers and text that starts with no number all give the fallback, so the number
// of jobs is at least 1 and run_all() can make progress.
long env_long(const char* name, long fallback) {
    const char* v = std::getenv(name);
    long n = v ? std::atol(v) : 0;
    return n > 0 ? n : fallback;
}

// A file that cannot be opened reads as empty, so a child that died before it made its report is
// judged like one with no outcome.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last lines of a run's output, for a failure's message.
std::string tail_of(const std::string& text, std::size_t lines) {
    // Steps back over one newline more than the lines asked for, because the text normally ends
    // with one. For "a\nb\nc\n" and 1 line it stops at the newline before c and answers "\nc\n",
    // so the result starts on a new line in the message. A text with too few newlines comes back
    // whole.
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= lines && at > 0; ++n) {
        std::size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
    }
    return text.substr(at);
}

// The folder must exist before the first spawn, since each child's log is opened in it. Files are
// named by the case's index, so a second run_all() writes over those of the first; what must last
// is held in the results.
class sweep_runner {
public:
    explicit sweep_runner(fs::path dir) : dir_(std::move(dir)) {}

    // Runs every case, `jobs` at a time; answers their results in the cases' order.
    std::vector<case_result> run_all(const std::vector<sweep_case>& cases, bool record, int jobs,
                                     long seconds) {
        // Sized in advance, so that each child's result goes to its case's place in whatever order
        // the children end.
        std::vector<case_result> results(cases.size());
        struct running {
            pid_t pid;
            std::size_t index;
            std::chrono::steady_clock::time_point began;
        };
        std::vector<running> live;
        std::size_t next = 0;
        while (next < cases.size() || !live.empty()) {
            while (next < cases.size() && int(live.size()) < jobs) {
                pid_t pid = spawn(cases[next], next, record);
                // A failed start is a result of its own. The index moves on in both branches, so
                // the same case is not tried again without end.
                if (pid < 0) {
                    results[next].outcome = "crash: the run could not be started";
                    results[next].bad = true;
                } else {
                    live.push_back({pid, next, std::chrono::steady_clock::now()});
                }
                ++next;
            }
            // Children are polled without blocking, because one thread must watch several of them
            // and their time limits as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The iterator moves on in one of two ways: by ++ past a child that still runs, or by
            // what erase() answers for one that ended.
            for (auto it = live.begin(); it != live.end();) {
                int status = 0;
                pid_t done = ::waitpid(it->pid, &status, WNOHANG);
                const double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->began).count();
                bool hung = false;
                // SIGKILL cannot be caught, so the blocking wait after it returns once the child
                // is gone, and leaves no zombie. With a limit of 60 s, a child still running at
                // 60.02 s is ended here.
                if (done == 0 && age > double(seconds)) {
                    ::kill(it->pid, SIGKILL);
                    ::waitpid(it->pid, &status, 0);
                    hung = true;
                } else if (done == 0) {
                    ++it;
                    continue;
                }
                // Only after the child has been reaped, so nothing more is written by it to the
                // report and log that judge() reads.
                results[it->index] = judge(it->index, status, hung);
                results[it->index].seconds = age;
                it = live.erase(it);
            }
        }
        return results;
    }

private:
    fs::path out_path(std::size_t i) const { return dir_ / ("case" + std::to_string(i) + ".out"); }
    fs::path log_path(std::size_t i) const { return dir_ / ("case" + std::to_string(i) + ".log"); }

    // Answers the child's pid, which the caller must wait for, or -1 if it could not be started.
    pid_t spawn(const sweep_case& c, std::size_t i, bool record) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // The sweep's own settings must not reach the child: an inherited case or record flag
            // would compete with the ones added below, and GTEST_ variables such as a filter,
            // sharding or an output file would change what the child runs or writes.
            if (v.rfind("VSM_SWEEP_", 0) == 0 || v.rfind("GTEST_", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("VSM_SWEEP_CASE=" + c.encode());
        env.push_back("VSM_SWEEP_OUT=" + out_path(i).string());
        if (record) env.push_back("VSM_SWEEP_RECORD=1");
        // These pointers lead into the strings of env, so env must not grow or change from here
        // until posix_spawn has returned.
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        // /proc/self/exe is the running binary, whatever the working directory. The filter
        // matters: without it the child would run the sweep too, and start children of its own.
        std::string exe = "/proc/self/exe", filter = "--gtest_filter=FaultSweep.Workload";
        char* argv[] = {exe.data(), filter.data(), nullptr};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = log_path(i).string();
        // The order counts: stdout is opened on the log first, then stderr is made a copy of it.
        // The other way round, stderr would go to the sweep's own output.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        // posix_spawn returns the error number itself, with 0 for success.
        int r = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return r == 0 ? pid : -1;
    }

    // The gravest finding wins: a hang, then a leak, then a crash, and only then the outcome the
    // child reported for itself.
    case_result judge(std::size_t i, int status, bool hung) {
        case_result r;
        r.log = read_file(log_path(i));
        std::istringstream in(read_file(out_path(i)));
        std::string line;
        bool reported = false;
        while (std::getline(in, line)) {
            std::size_t sp = line.find(' ');
            // Splits at the first space only: "failure unload: refused" gives the key "failure"
            // and the rest "unload: refused".
            const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "step") r.last_step = rest;
            else if (key == "failure") r.failures.push_back(rest);
            else if (key == "note") r.notes.push_back(rest);
            else if (key == "outcome") {
                r.outcome = rest;
                reported = true;
            } else if (key == "site") {
                std::istringstream f(rest);
                fault_site s;
                int kind = 0;
                // std::ws takes the space before the name, so "0 3 12 f<a, b>" gives kind 0,
                // may_block 3, attempts 12 and the site "f<a, b>".
                f >> kind >> s.may_block >> s.attempts >> std::ws;
                std::getline(f, s.site);  // a template's name may hold spaces
                s.kind = fault_kind(kind);
                r.sites.push_back(s);
            }
        }
        // A sanitizer's text in the log counts against the run even if the child exited with 0.
        const bool sanitizer = r.log.find("Sanitizer") != std::string::npos;
        if (hung) {
            r.outcome = "hang (in \"" + r.last_step + "\")";
        } else if (r.log.find("LeakSanitizer") != std::string::npos) {
            // Tested before the crash branch, because "LeakSanitizer" also contains "Sanitizer"
            // and a leak would otherwise be shown as a crash.
            r.outcome = "leak (LeakSanitizer)";
        } else if (!reported || sanitizer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // A child that left with status 0 but wrote no outcome shows as "exit 0" here.
            std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "exit " + std::to_string(WEXITSTATUS(status));
            r.outcome = "crash (" + how + (sanitizer ? ", sanitizer report" : "") + ", in \"" + r.last_step + "\")";
        }
        // Failures in the report make a run bad although its process ended well. A refusal, a
        // failed session or a fault that was not reached is an accepted outcome.
        r.bad = hung || !r.failures.empty() || r.outcome.rfind("crash", 0) == 0 ||
                r.outcome.rfind("leak", 0) == 0 || r.outcome.rfind("hang", 0) == 0;
        return r;
    }

    fs::path dir_;
};

// Every module site the run reached, failed once and twice in a row; blocked where a sleeping
// request of at most order 3 is made there.
std::vector<sweep_case> alloc_cases(const std::vector<fault_site>& sites) {
    std::vector<sweep_case> out;
    // A site gives two cases, or three if sleeping requests were seen there: 10 sites, 4 of them
    // with such requests, make 24 cases.
    for (const fault_site& s : sites) {
        const std::string kind = fault_kind_name(s.kind);
        sweep_case once;
        once.what = sweep_case::type::alloc;
        once.rule.kind = s.kind;
        once.rule.site = s.site;
        once.label = s.site;
        once.kind = kind + ", fails once";
        out.push_back(once);
        // A copy, so the kind, site and label carry over. In addition run_site gets the function
        // of the site, where the first case leaves it at its default.
        sweep_case twice = once;
        twice.rule.run_site = fault_site_function(s.site);
        twice.rule.times = 2;
        twice.kind = kind + ", fails twice";
        out.push_back(twice);
        if (s.may_block > 0) {
            // Copied from the first case and not from the second, so run_site stays at its
            // default.
            sweep_case blocked = once;
            blocked.rule.action = fault_action::block;
            blocked.rule.times = 3;
            blocked.rule.block_ms = 20;
            blocked.kind = kind + ", blocks 3 x 20 ms";
            out.push_back(blocked);
        }
    }
    return out;
}

// These cases do not depend on the discovery run. The labels are for the table; where the faults
// strike is settled by the workload, which arms them on the running machine.
std::vector<sweep_case> device_cases() {
    std::vector<sweep_case> out;
    auto disk = [&](int rw, long count, bool chunk, const char* label, const char* kind) {
        sweep_case c;
        c.what = sweep_case::type::disk;
        c.disk_rw = rw;
        c.disk_count = count;
        c.disk_chunk = chunk;
        c.label = label;
        c.kind = kind;
        out.push_back(c);
    };
    disk(0, 1, false, "origin disk: the writers' blocks", "read EIO, first read");
    disk(0, -1, true, "origin disk: chunk 8", "read EIO, every read");
    disk(1, 1, false, "origin disk: the writers' blocks", "write EIO, first write");
    auto completion = [&](host::disk_completion how, const char* kind) {
        sweep_case c;
        c.what = sweep_case::type::completion;
        c.completion = how;
        c.label = "origin disk: every bio";
        c.kind = kind;
        out.push_back(c);
    };
    // 1536 bytes are three sectors, which do not divide a 4 KiB block evenly: 1536 + 1536 + 1024.
    completion({.request_style = true, .part_bytes = 1536}, "request-style, parts of 1536 bytes");
    completion({.reorder = 4, .reorder_wait_us = 300}, "out of order, batches of 4");
    completion({.request_style = true, .part_bytes = 512, .reorder = 8, .reorder_wait_us = 300},
               "request-style in sectors, out of order");
    auto file = [&](host::file_fault ff, bool truncate, const char* kind) {
        sweep_case c;
        c.what = sweep_case::type::file;
        c.file = ff;
        c.file_truncate = truncate;
        c.label = "COW files of session 1";
        c.kind = kind;
        out.push_back(c);
    };
    file({.rw = 1, .err = -EIO}, false, "write EIO, first write");
    file({.rw = 1, .err = -ENOSPC, .nth = 3, .count = -1}, false, "write ENOSPC from the third on");
    // No error but a short count, and 1000 bytes end within a sector.
    file({.rw = 1, .err = 0, .short_to = 1000}, false, "short write, first write");
    file({.rw = 0, .err = -EIO}, false, "read EIO, first read");
    // The fault is left empty: for this case the workload cuts the files itself.
    file({}, true, "cut to 0 bytes under the session");
    return out;
}

bool bad_outcome(const case_result& r) { return r.bad; }

TEST(FaultSweep, EveryReachedSiteFailsOnceTwiceAndBlocks) {
    const auto t0 = std::chrono::steady_clock::now();
    // The pid keeps sweeps that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("vsm-fault-sweep-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    sweep_runner runner(dir);
    const int jobs = int(env_long("VSM_SWEEP_JOBS", 2));
    const long seconds = env_long("VSM_SWEEP_SECONDS", kSanitized ? 180 : 60);

    // The discovery run: no fault, every module site recorded.
    std::vector<case_result> found = runner.run_all({sweep_case{}}, true, 1, seconds);
    // Stops the sweep here, since a disturbed discovery run would give an unreliable list of
    // sites. The folder is left in place.
    ASSERT_EQ(found[0].outcome, "absorbed") << tail_of(found[0].log, 30);
    ASSERT_FALSE(found[0].sites.empty());
    std::vector<fault_site> sites = found[0].sites;
    // Sorted by name alone: kinds that share a site become neighbours, in no fixed order among
    // themselves.
    std::sort(sites.begin(), sites.end(), [](const fault_site& a, const fault_site& b) { return a.site < b.site; });

    std::vector<sweep_case> cases = alloc_cases(sites);
    for (sweep_case& c : device_cases()) cases.push_back(c);
    if (const char* filter = std::getenv("VSM_SWEEP_FILTER")) {
        // A plain substring of label, space and kind: "read EIO" keeps such cases of both the disk
        // and the COW files. The discovery run is made whatever the filter says.
        std::erase_if(cases, [&](const sweep_case& c) {
            return (c.label + " " + c.kind).find(filter) == std::string::npos;
        });
    }
    std::vector<case_result> results = runner.run_all(cases, false, jobs, seconds);

    std::size_t site_width = 4, kind_width = 4;
    for (const sweep_case& c : cases) {
        site_width = std::max(site_width, c.label.size());
        kind_width = std::max(kind_width, c.kind.size());
    }
    std::ostringstream table;
    char line[1024];
    std::snprintf(line, sizeof line, "%-*s  %-*s  %s\n", int(site_width), "site", int(kind_width), "kind", "outcome");
    table << line;
    std::map<std::string, int> tally;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_result& r = results[i];
        std::snprintf(line, sizeof line, "%-*s  %-*s  %s\n", int(site_width), cases[i].label.c_str(),
                      int(kind_width), cases[i].kind.c_str(), r.outcome.c_str());
        table << line;
        // The tally goes by the first word: "crash (signal 11, ..." counts as crash, "absorbed;
        // ..." as absorbed, "session failed ..." as session and "wrong data: ..." as wrong.
        const std::string cls = r.outcome.substr(0, r.outcome.find_first_of(" (:;"));
        tally[cls]++;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The discovery run is not among the counted runs, but the time includes it.
    table << cases.size() << " runs (" << sites.size() << " module sites reached),";
    for (const auto& [cls, n] : tally) table << " " << cls << " " << n << ",";
    std::snprintf(line, sizeof line, " %.0f s with %d at a time\n", secs, jobs);
    table << line;
    std::printf("%s", table.str().c_str());
    if (const char* path = std::getenv("VSM_SWEEP_TABLE")) std::ofstream(path) << table.str();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const case_result& r = results[i];
        if (!bad_outcome(r)) continue;
        std::string all;
        for (const std::string& f : r.failures) all += "\n  " + f;
        // The encoded case is printed so that it can be run alone: set it as VSM_SWEEP_CASE, name
        // a report in VSM_SWEEP_OUT and run the Workload test.
        ADD_FAILURE() << cases[i].label << " (" << cases[i].kind << "): " << r.outcome << all
                      << "\n  case: " << cases[i].encode() << "\n  last output:" << tail_of(r.log, 25);
    }
    // After a failure the folder stays, with the report and log of each run.
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace vsm::sweep
