// Allocation fault injection. Each kind counts attempts with a per-CPU counter; only an armed kind
// takes its small lock (and numbers the attempts made since it was armed under it), so
// allocations stay lock-free and share no cache line while no test injects faults. Rules by call site
// and the record of the sites reached share one lock, taken only while a rule is set or the
// record is on.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/core.h"
#include "host/mm.h"
#include "host/percpu.h"
#include "host/sched.h"
#include "host/testing.h"

namespace host {
namespace {

struct fault_state {
    core::percpu_counter attempts;
    std::atomic<long> injected{0};
    std::atomic<bool> armed{false};
    std::mutex lock;     // guards seen, fail_from and fail_until
    long seen = 0;       // attempts since the kind was armed
    long fail_from = 0;  // those numbered [fail_from, fail_until) fail
    long fail_until = 0;
};

fault_state states[static_cast<int>(fault_kind::count_)];

fault_state& state(fault_kind kind) { return states[static_cast<int>(kind)]; }

// ---- sites ----

// The file as the build names it, relative to the project; an absolute path (a build without
// the prefix map) from its first top directory on, e.g. "backupdriver/cow_copy.cc".
std::string site_file(const char* file) {
    std::string f = file ? file : "?";
    if (f.empty() || f[0] != '/') return f;
    std::size_t best = std::string::npos;
    for (const char* top : {"/backupdriver/", "/host/", "/agent/", "/rig/", "/tools/", "/tests/"}) {
        std::size_t at = f.find(top);
        if (at < best) best = at;
    }
    return best == std::string::npos ? f : f.substr(best + 1);
}

std::string site_name_of(const alloc_site& site) {
    return site_file(site.file) + ":" + (site.function ? site.function : "?") + ":" +
           std::to_string(site.line);
}

struct rule_state {
    int id;
    fault_rule rule;
    long seen = 0;        // matching attempts so far
    long injected = 0;    // attempts this rule failed or delayed
    task_struct* run_task = nullptr;  // the task whose run of failures goes on
    long run_left = 0;    // later attempts of that run still to fail or delay
};

struct site_key {
    const char* file;
    const char* function;
    unsigned line;
    int kind;
    bool operator<(const site_key& o) const {
        return std::tie(file, function, line, kind) < std::tie(o.file, o.function, o.line, o.kind);
    }
};

struct site_table {
    std::mutex lock;  // guards everything below
    std::vector<rule_state> rules;
    int next_id = 1;
    bool recording = false;
    std::map<site_key, std::string> names;     // interned names of the sites met
    std::map<std::pair<std::string, int>, fault_site> reached;  // by name and kind
};

site_table& sites() {
    static auto* t = new site_table;  // never destroyed: allocations go on until exit
    return *t;
}

// Set while a rule is listed or the record is on: only then is an attempt looked at by site.
std::atomic<bool> by_site{false};

void update_by_site(site_table& t) { by_site.store(t.recording || !t.rules.empty()); }

const std::string& interned_name(site_table& t, fault_kind kind, const alloc_site& site) {
    site_key k{site.file, site.function, site.line, static_cast<int>(kind)};
    auto it = t.names.find(k);
    if (it == t.names.end()) it = t.names.emplace(k, site_name_of(site)).first;
    return it->second;
}

// The order of an allocation of `bytes`: log2 of the pages it takes, rounded up.
unsigned order_of(std::size_t bytes) {
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes) ++order;
    return order;
}

bool gfp_may_block(gfp_t gfp, unsigned order) {
    return (gfp & __GFP_WAIT) && order <= FAULT_BLOCK_MAX_ORDER;
}

bool rule_takes(const fault_rule& r, fault_kind kind, gfp_t gfp, unsigned order,
                const std::string& name, const std::string& pattern) {
    if (r.kind != kind || !fault_site_matches(pattern, name)) return false;
    if ((gfp & r.gfp_mask) != r.gfp_value) return false;
    return r.action != fault_action::block || gfp_may_block(gfp, order);
}

// The rules' verdict on one attempt, under the table's lock: 1 fail, 2 block, 0 neither.
int apply_rules(site_table& t, fault_kind kind, gfp_t gfp, unsigned order, const std::string& name,
                unsigned* block_ms) {
    int verdict = 0;
    task_struct* self = current;
    for (rule_state& rs : t.rules) {
        const fault_rule& r = rs.rule;
        bool hit = false;
        if (rs.run_left != 0 && rs.run_task == self &&
            rule_takes(r, kind, gfp, order, name, r.run_site.empty() ? r.site : r.run_site)) {
            hit = true;
            if (rs.run_left > 0) rs.run_left--;
        } else if (rule_takes(r, kind, gfp, order, name, r.site)) {
            long n = ++rs.seen;
            if (r.times < 0 && n >= r.nth) {
                hit = true;
            } else if (n == r.nth && r.times != 0) {
                hit = true;
                rs.run_task = self;
                rs.run_left = r.times - 1;
            }
        }
        if (!hit) continue;
        rs.injected++;
        if (r.action == fault_action::fail) {
            verdict = 1;
        } else if (verdict == 0) {
            verdict = 2;
            *block_ms = r.block_ms;
        }
    }
    return verdict;
}

void record_site(site_table& t, fault_kind kind, gfp_t gfp, unsigned order, const std::string& name,
                 int verdict) {
    fault_site& s = t.reached[{name, static_cast<int>(kind)}];
    if (s.attempts == 0) {
        s.site = name;
        s.kind = kind;
    }
    s.attempts++;
    if (gfp & __GFP_WAIT)
        s.sleeping++;
    else
        s.atomic++;
    if (gfp_may_block(gfp, order)) s.may_block++;
    if (verdict == 1) s.failed++;
    if (verdict == 2) s.blocked++;
}

bool nth_fails(fault_state& s) {
    if (!s.armed.load()) return false;
    std::lock_guard<std::mutex> g(s.lock);
    long attempt = ++s.seen;
    if (attempt < s.fail_from || attempt >= s.fail_until) return false;
    s.injected.fetch_add(1);
    return true;
}

}  // namespace

// ---- by count ----

void fault_fail_nth(fault_kind kind, long n, long times) {
    fault_state& s = state(kind);
    std::lock_guard<std::mutex> g(s.lock);
    if (n < 1) n = 1;
    s.seen = 0;
    s.fail_from = n;
    s.fail_until = times < 0 ? LONG_MAX : s.fail_from + times;
    s.armed.store(times != 0);
}

void fault_reset(fault_kind kind) {
    fault_state& s = state(kind);
    std::lock_guard<std::mutex> g(s.lock);
    s.armed.store(false);
    s.fail_from = s.fail_until = 0;
}

void fault_reset_all() {
    for (int k = 0; k < static_cast<int>(fault_kind::count_); ++k)
        fault_reset(static_cast<fault_kind>(k));
    fault_clear_rules();
}

long fault_attempts(fault_kind kind) { return state(kind).attempts.sum(); }
long fault_injected(fault_kind kind) { return state(kind).injected.load(); }

// ---- by site ----

bool fault_site_matches(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return true;
    if (name.size() < pattern.size() || name.compare(0, pattern.size(), pattern) != 0) return false;
    if (name.size() == pattern.size()) return true;
    char last = pattern.back();
    return last == '/' || last == ':' || name[pattern.size()] == ':';
}

std::string fault_site_function(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(0, colon));
}

int fault_add_rule(const fault_rule& rule) {
    site_table& t = sites();
    std::lock_guard<std::mutex> g(t.lock);
    rule_state rs{t.next_id++, rule};
    if (rs.rule.nth < 1) rs.rule.nth = 1;
    t.rules.push_back(rs);
    update_by_site(t);
    return rs.id;
}

long fault_rule_injected(int id) {
    site_table& t = sites();
    std::lock_guard<std::mutex> g(t.lock);
    for (const rule_state& rs : t.rules)
        if (rs.id == id) return rs.injected;
    return 0;
}

void fault_clear_rules() {
    site_table& t = sites();
    std::lock_guard<std::mutex> g(t.lock);
    t.rules.clear();
    update_by_site(t);
}

void fault_record_sites(bool on) {
    site_table& t = sites();
    std::lock_guard<std::mutex> g(t.lock);
    t.recording = on;
    if (on) t.reached.clear();
    update_by_site(t);
}

std::vector<fault_site> fault_sites_reached() {
    site_table& t = sites();
    std::lock_guard<std::mutex> g(t.lock);
    std::vector<fault_site> out;
    for (const auto& [key, s] : t.reached) out.push_back(s);
    return out;
}

const char* fault_kind_name(fault_kind kind) {
    switch (kind) {
    case fault_kind::kmalloc: return "kmalloc";
    case fault_kind::cache_alloc: return "cache_alloc";
    case fault_kind::cache_create: return "cache_create";
    case fault_kind::page: return "page";
    case fault_kind::bio: return "bio";
    case fault_kind::vmalloc: return "vmalloc";
    case fault_kind::kthread: return "kthread";
    case fault_kind::count_: break;
    }
    return "?";
}

bool core::fault_should_fail(fault_kind kind, gfp_t gfp, std::size_t bytes, const alloc_site& site) {
    fault_state& s = state(kind);
    s.attempts.inc();
    if (nth_fails(s)) return true;
    if (!by_site.load(std::memory_order_relaxed)) return false;
    const unsigned order = order_of(bytes);
    int verdict;
    unsigned block_ms = 0;
    {
        site_table& t = sites();
        std::lock_guard<std::mutex> g(t.lock);
        const std::string& name = interned_name(t, kind, site);
        verdict = apply_rules(t, kind, gfp, order, name, &block_ms);
        if (t.recording) record_site(t, kind, gfp, order, name, verdict);
    }
    if (verdict == 1) {
        s.injected.fetch_add(1);
        return true;
    }
    // A sleeping allocation that the target kernels would retry until it succeeds: the caller
    // sleeps (real time: the host clock may be stopped), then gets its memory.
    if (verdict == 2) std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
    return false;
}

}  // namespace host
