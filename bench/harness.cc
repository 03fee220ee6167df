// Timing, medians and the table.

#include "bench/harness.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vsm::bench {

// A failed row, or one without a goal, is never met. Since ratio() gives 0 when the base rate is
// 0, a relative goal then fails too.
bool row_report::met() const {
    if (!error.empty() || !has_goal()) return false;
    return (g.absolute ? meas : ratio()) >= g.at_least;
}

// Divides total work by total time, so longer runs weigh more than in a mean of rates. With
// min_time 0.3, runs of 100 units in 0.1 s and 100 in 0.3 s give 200 / 0.4 = 500, not the mean
// 667.
double rate_of(const workload& w, double min_time) {
    sample s;
    do {
        // A new sample for each run lets the check below see that run alone, not the totals so
        // far.
        sample one;
        if (!w(&one)) return -1;
        // A run that did nothing would loop for ever.
        if (one.seconds <= 0 || one.work <= 0) return -1;
        s.work += one.work;
        s.seconds += one.seconds;
    } while (s.seconds < min_time);
    return s.work / s.seconds;
}

// Taken by value because sorting reorders it. An even count averages the middle two: {4, 1, 3, 2}
// gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static void measure(row_report* row, const settings& cfg, const workload* base, const workload& meas,
                    const std::function<bool()>& before) {
    std::vector<double> b, m;
    for (int i = 0; i < cfg.reps; ++i) {
        if (before && !before()) {
            row->error = "the system could not be set up";
            return;
        }
        // 0 stands for no baseline. It can't be mistaken for a failure, which rate_of reports as
        // -1.
        double rb = base ? rate_of(*base, cfg.min_time) : 0;
        if (rb < 0) {
            row->error = "the baseline failed";
            return;
        }
        double rm = rate_of(meas, cfg.min_time);
        if (rm < 0) {
            row->error = "the measured workload failed";
            return;
        }
        b.push_back(rb);
        m.push_back(rm);
    }
    // Reached only when every repetition succeeded; an early return leaves both rates as the
    // caller had them.
    row->base = median(b);
    row->meas = median(m);
}

void measure_pair(row_report* row, const settings& cfg, const workload& base, const workload& meas,
                  const std::function<bool()>& before) {
    measure(row, cfg, &base, meas, before);
}

void measure_one(row_report* row, const settings& cfg, const workload& meas,
                 const std::function<bool()>& before) {
    measure(row, cfg, nullptr, meas, before);
}

int online_cores() { return int(::sysconf(_SC_NPROCESSORS_ONLN)); }

std::string load_average() {
    double l[3];
    // getloadavg may fill fewer entries than asked, or return -1, leaving some of l unset.
    if (::getloadavg(l, 3) != 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

void print_machine(const char* when) {
    std::printf("%s: %d cores online, load average %s\n", when, online_cores(), load_average().c_str());
    std::fflush(stdout);
}

// A rate in the row's unit, scaled: "412 k/s", "1.23 GB/s".
static std::string rate_text(double v, unit u) {
    char buf[32];
    if (u == unit::ratio) {
        std::snprintf(buf, sizeof buf, "%.2f", v);
        return buf;
    }
    if (u == unit::bytes) {
        if (v >= 1e9)
            std::snprintf(buf, sizeof buf, "%.2f GB/s", v / 1e9);
        else
            std::snprintf(buf, sizeof buf, "%.0f MB/s", v / 1e6);
        return buf;
    }
    // The unit follows the scale letter directly, hence the leading space: 2.5e6 gives "2.50 M
    // rec/s" for records and "2.50 M/s" for writes.
    const char* what = u == unit::records ? " rec/s" : "/s";
    if (v >= 1e6)
        std::snprintf(buf, sizeof buf, "%.2f M%s", v / 1e6, what);
    else
        std::snprintf(buf, sizeof buf, "%.1f k%s", v / 1e3, what);
    return buf;
}

void print_header() {
    // These column widths must match the formats in print_row.
    std::printf("\n%-18s %-44s %-14s %13s %13s %6s %-9s %s\n", "row", "figure", "baseline", "baseline",
                "measured", "ratio", "goal", "met");
    std::fflush(stdout);
}

void print_row(const row_report& r) {
    if (!r.error.empty()) {
        std::printf("%-18s %-44s FAILED: %s\n", r.id.c_str(), r.figure.c_str(), r.error.c_str());
    } else {
        // The baseline's text decides this, not its rate: a measured pair with no text prints "-"
        // for both rate and ratio.
        const bool base = !r.baseline.empty();
        const std::string ratio = base ? rate_text(r.ratio(), unit::ratio) : "-";
        // The temporary strings behind these c_str() calls live until printf returns; pointers
        // saved beforehand would dangle.
        std::printf("%-18s %-44s %-14s %13s %13s %6s %-9s %s%s%s\n", r.id.c_str(), r.figure.c_str(),
                    base ? r.baseline.c_str() : "-", base ? rate_text(r.base, r.u).c_str() : "-",
                    rate_text(r.meas, r.u).c_str(), ratio.c_str(), r.has_goal() ? r.g.text.c_str() : "-",
                    r.has_goal() ? (r.met() ? "yes" : "no") : "-", r.note.empty() ? "" : "  ",
                    r.note.c_str());
    }
    std::fflush(stdout);
}

}  // namespace vsm::bench
