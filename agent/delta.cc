// Delta maps (nlohmann-json), chains of bases, and restoring a full image from them.
//
// A map:
//   {"kind": "vsm-delta", "version": 1, "device": "sda1", "device_bytes": 209715200,
//    "round": 2, "base": "disk-sda1-1.img", "extents": [[offset, length], ...]}
// with offsets and lengths in bytes.

#include "agent/delta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kKind = "vsm-delta";
constexpr int kVersion = 1;
constexpr std::size_t kMaxChain = 100000;  // longer than any real series of rounds

// A missing path and one that is not a regular file both give `*ok` false and size 0, so a size of
// 0 alone does not tell an empty file from an absent one.
u64 file_size(const std::string& path, bool* ok) {
    struct stat st;
    *ok = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return *ok ? u64(st.st_size) : 0;
}

// The same file, by device and inode (names may differ).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Answers false when either file cannot be examined, so an output that does not exist yet
    // matches nothing.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

// "disk-sda1-2.img" becomes "disk-sda1-2.delta", while a name with another extension keeps it:
// "disk.raw" becomes "disk.raw.delta".
std::string delta_path_for(const std::string& image) {
    fs::path p(image);
    if (p.extension() == ".img") p.replace_extension(".delta");
    else p += ".delta";
    return p.string();
}

std::string delta_map_path(const std::string& delta) { return delta + ".json"; }

bool write_delta_map(const std::string& delta, const delta_map& map, std::string* error) {
    json extents = json::array();
    for (const byte_extent& e : map.extents) extents.push_back({e.offset, e.length});
    const json j = {{"kind", kKind},       {"version", kVersion},
                    {"device", map.device}, {"device_bytes", map.device_bytes},
                    {"round", map.round},   {"base", map.base},
                    {"extents", extents}};
    const std::string path = delta_map_path(delta);
    std::ofstream f(path, std::ios::trunc);
    f << j.dump(1) << "\n";
    // Closed before the check, because buffered data may fail to be written only at this point.
    // The one test then covers a failed open, write or close.
    f.close();
    if (!f) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// False has two meanings that callers tell apart by the error text: empty when the map cannot be
// opened, which delta_chain takes as the mark of a full image, and non-empty when a map exists but
// is unusable. `*map` is assigned only on success.
bool read_delta_map(const std::string& delta, delta_map* map, std::string* error) {
    const std::string path = delta_map_path(delta);
    error->clear();
    std::ifstream f(path);
    if (!f) return false;
    try {
        const json j = json::parse(f);
        if (j.at("kind").get<std::string>() != kKind || j.at("version").get<int>() != kVersion) {
            *error = path + " is not a delta map of this version";
            return false;
        }
        delta_map m;
        m.device = j.at("device").get<std::string>();
        m.device_bytes = j.at("device_bytes").get<u64>();
        m.round = j.at("round").get<int>();
        m.base = j.at("base").get<std::string>();
        u64 end = 0;
        for (const json& e : j.at("extents")) {
            const byte_extent x{e.at(0).get<u64>(), e.at(1).get<u64>()};
            // Extents must ascend without overlap, though they may touch. The length is compared
            // with the device size first so that the subtraction cannot wrap. On a device of 8192
            // bytes, [4096, 8192] passes the length test but fails the last one, as 4096 > 8192 -
            // 8192.
            if (x.offset < end || x.length == 0 || x.length > m.device_bytes ||
                x.offset > m.device_bytes - x.length) {
                *error = path + ": extent at byte " + std::to_string(x.offset) +
                         " overlaps another or lies past the device";
                return false;
            }
            end = x.offset + x.length;
            m.extents.push_back(x);
        }
        // A bare name keeps the lookup within the delta's directory, so a series can be moved as a
        // whole.
        if (m.base.empty() || m.base.find('/') != std::string::npos) {
            *error = path + ": the base must be a file name";
            return false;
        }
        *map = std::move(m);
        return true;
    } catch (const json::exception& e) {
        *error = path + " is not a valid delta map: " + e.what();
        return false;
    }
}

// The map beside the image decides, not the image's name or content. An error while looking counts
// as no map.
bool is_delta(const std::string& image) {
    std::error_code ec;
    return fs::exists(delta_map_path(image), ec);
}

// Walks from the image back to the full image it rests on and returns the path with the full image
// first. A given `base` replaces only the first step; older bases come from the maps. For a full
// image the chain is that image alone.
bool delta_chain(const std::string& image, const std::string& base,
                 std::vector<std::string>* chain, std::string* error) {
    std::vector<std::string> rev;  // image first
    std::vector<u64> sizes;        // the device size each delta was made for
    std::set<std::string> seen;
    std::string at = image, next_base = base;
    for (;;) {
        bool exists = false;
        const u64 size = file_size(at, &exists);
        if (!exists) {
            *error = rev.empty() ? "cannot read " + at
                                 : rev.back() + " needs its base " + at + ", which is missing";
            return false;
        }
        std::error_code ec;
        // The canonical form makes different spellings of one path compare equal, so a loop
        // through them is noticed.
        const std::string key = fs::weakly_canonical(at, ec).string();
        if (!seen.insert(key).second || rev.size() >= kMaxChain) {
            *error = "the chain of bases of " + image + " loops at " + at;
            return false;
        }
        rev.push_back(at);
        delta_map m;
        if (!read_delta_map(at, &m, error)) {
            if (!error->empty()) return false;
            // A full image: the chain ends here, and it fixes the size of every image in it.
            for (std::size_t i = 0; i < sizes.size(); ++i)
                if (sizes[i] != size) {
                    *error = rev[i] + " was made of a device of " + std::to_string(sizes[i]) +
                             " bytes, but " + at + " holds " + std::to_string(size);
                    return false;
                }
            break;
        }
        if (size != m.device_bytes) {
            *error = at + " holds " + std::to_string(size) + " bytes, but its map says " +
                     std::to_string(m.device_bytes);
            return false;
        }
        sizes.push_back(m.device_bytes);
        // The stored name is resolved against the directory of the delta that holds it, which may
        // change along the way if a caller's base lies elsewhere.
        at = !next_base.empty() ? next_base : (fs::path(at).parent_path() / m.base).string();
        next_base.clear();
    }
    // Found as delta 3, delta 2, image 1, and returned as image 1, delta 2, delta 3, the order in
    // which restore_image applies them.
    chain->assign(rev.rbegin(), rev.rend());
    return true;
}

bool restore_image(const std::string& image, const std::string& base, const std::string& out,
                   restore_stats* st, std::string* error, const read_watch& watch) {
    *st = restore_stats{};
    if (!delta_chain(image, base, &st->chain, error)) return false;
    for (const std::string& f : st->chain)
        if (same_file(f, out)) {
            *error = "the output " + out + " is " + f + ", part of what it is restored from";
            return false;
        }
    // Every map first: a bad one fails the restore before anything is written, and their
    // extents size the progress.
    std::vector<delta_map> maps(st->chain.size() - 1);
    // Index 0 is the full image and has no map, so the map of chain[i] is maps[i - 1].
    for (std::size_t i = 1; i < st->chain.size(); ++i) {
        if (!read_delta_map(st->chain[i], &maps[i - 1], error)) {
            // delta_chain read this map moments ago; an empty error here means it can no longer be
            // opened.
            if (error->empty()) *error = "cannot read the map of " + st->chain[i];
            return false;
        }
        for (const byte_extent& e : maps[i - 1].extents) st->extent_bytes += e.length;
    }
    // Used once writing may have begun: it removes the partial output, so that no incomplete image
    // is left under the final name. The earlier checks return without touching the output.
    auto failed = [&](const std::string& why) {
        *error = why;
        st->interrupted = watch.cancelled();
        ::unlink(out.c_str());
        return false;
    };
    bool ok = false;
    st->device_bytes = file_size(st->chain.front(), &ok);
    // One progress over both steps: the full image's data (known once its copy begins), then
    // the deltas' extents.
    u64 base_bytes = 0, patched = 0;
    read_watch step{nullptr, watch.cancel};
    if (watch.progress)
        step.progress = [&](u64 done, u64 total) {
            base_bytes = total;
            watch.progress(done, total + st->extent_bytes);
        };
    clone_stats cs;
    if (!clone_image(st->chain.front(), out, st->device_bytes, cs, step)) return failed(cs.error);
    st->reflinked = cs.reflinked;
    st->written = cs.written;
    if (cs.reflinked) base_bytes = 0;
    // Oldest first, so where two deltas cover the same range the newer data is written last and
    // stays.
    for (std::size_t i = 1; i < st->chain.size(); ++i) {
        u64 this_delta = 0;
        if (watch.progress)
            step.progress = [&](u64 done, u64 total) {
                this_delta = total;
                // With a base of 100 bytes and deltas of 10 and 20, being 5 bytes into the second
                // reports 100 + 10 + 5 = 115 of 130.
                watch.progress(base_bytes + patched + done, base_bytes + st->extent_bytes);
            };
        std::string why;
        if (!patch_image(st->chain[i], out, maps[i - 1].extents, &st->written, &why, step))
            return failed(why);
        patched += this_delta;
    }
    return true;
}

}  // namespace agent
