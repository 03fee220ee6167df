// Measuring and reporting. A row compares two workloads on the same system in the same run, the
// baseline and the measured one, taken in turns so that both see the same machine load; it
// prints both rates (the medians of its repetitions), their ratio (measured / baseline: 1.00
// costs nothing) and the goal beside it. A row with an absolute goal has no baseline.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vsm::bench {

// Timed work: `work` units (writes, bytes, records) done in `seconds`.
struct sample {
    double work = 0;
    double seconds = 0;
};

// One timed run of a workload, added to *s; its set-up and clean-up stay outside the timing.
// False (after a line on stderr) when it failed.
using workload = std::function<bool(sample* s)>;

enum class unit { writes, bytes, records, ratio };

struct settings {
    int reps = 5;           // repetitions of each workload; a row keeps the medians
    double min_time = 0.3;  // seconds of timed work a repetition gathers at least
};

struct goal {
    double at_least = 0;    // the ratio the row must reach, or the rate with `absolute`
    bool absolute = false;
    std::string text;       // as printed, e.g. ">= 0.95"
};

struct row_report {
    std::string id;         // what the filter matches, e.g. "rewrite/ramdisk"
    std::string figure;
    std::string baseline;   // what the baseline is; empty: none
    unit u = unit::writes;
    goal g;
    double base = 0;        // median rates
    double meas = 0;
    std::string error;      // non-empty: the row could not be measured
    std::string note;

    double ratio() const { return base > 0 ? meas / base : 0; }
    bool has_goal() const { return g.at_least > 0; }
    bool met() const;
};

// Runs the workload (once at least) until min_time of timed work is gathered: work per second, or a negative
// number when a run failed.
double rate_of(const workload& w, double min_time);

// `reps` times: `before` (when given; a failure ends the row), the baseline, the measured
// workload. Fills the row's medians, or its error.
void measure_pair(row_report* row, const settings& cfg, const workload& base, const workload& meas,
                  const std::function<bool()>& before = {});
// The same for a row with an absolute goal: the measured workload alone.
void measure_one(row_report* row, const settings& cfg, const workload& meas,
                 const std::function<bool()>& before = {});

double median(std::vector<double> v);  // 0 for none

int online_cores();
std::string load_average();
void print_machine(const char* when);
void print_header();
void print_row(const row_report& row);

}  // namespace vsm::bench
