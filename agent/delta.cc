// Delta maps (nlohmann-json), chains of bases, and restoring a full image from them.
//
// A map:
//   {"kind": "vsm-delta", "version": 1, "device": "sda1", "device_bytes": 209715200,
//    "round": 2, "base": "disk-sda1-1.img", "extents": [[offset, length], ...]}
// with offsets and lengths in bytes.

#include "agent/delta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kKind = "vsm-delta";
constexpr int kVersion = 1;
constexpr std::size_t kMaxChain = 100000;  // longer than any real series of rounds

// "a FIFO" and the like, for a file that is not a regular one.
std::string kind_of(mode_t mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISSOCK(mode) ? "a socket"
                            : "a special file";
}

// The size of the regular file `path`; false with why it cannot be one ("is missing", "is a
// FIFO, not a regular file", ...) in *why. A look without opening: opening a FIFO would wait.
bool regular_size(const std::string& path, u64* size, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = errno == ENOENT ? "is missing" : std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "is " + kind_of(st.st_mode) + ", not a regular file";
        return false;
    }
    *size = u64(st.st_size);
    return true;
}

// The same file, by device and inode (names may differ).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // Answers false when either file cannot be examined, so an output that does not exist yet
    // matches nothing.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A JSON value for an error text, cut short when long. Lists and objects are shown to a few
// levels only: a value nested a million deep must not take the stack a full dump would.
void show(const json& v, int depth, std::string* out) {
    if (out->size() > 60) return;
    if (!v.is_structured()) {
        *out += v.dump();
        return;
    }
    const bool array = v.is_array();
    *out += array ? "[" : "{";
    if (depth >= 3 && !v.empty()) {
        *out += "...";
    } else {
        bool first = true;
        for (auto it = v.begin(); it != v.end() && out->size() <= 60; ++it) {
            if (!first) *out += ",";
            first = false;
            if (!array) *out += json(it.key()).dump() + ":";
            show(it.value(), depth + 1, out);
        }
    }
    *out += array ? "]" : "}";
}

std::string shown(const json& v) {
    std::string s;
    show(v, 0, &s);
    return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}

// A whole number of at least zero (a JSON integer written without a sign or fraction).
bool whole(const json& v) { return v.is_number_unsigned(); }

// The map's text: it must be a regular file (a FIFO would make the read wait for a writer).
// False with *error, empty when the map does not exist.
bool read_map_text(const std::string& path, std::string* text, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = path + " is " + kind_of(st.st_mode) + ", not a regular file";
        ok = false;
    }
    char buf[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        text->append(buf, std::size_t(n));
    }
    ::close(fd);
    return ok;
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

bool utf8_text(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

bool write_delta_map(const std::string& delta, const delta_map& map, std::string* error) {
    if (!utf8_text(map.base) || !utf8_text(map.device)) {
        *error = "cannot write the map of " + delta + ": the name of its base, " + map.base +
                 ", is no UTF-8 text, which a JSON map cannot hold";
        return false;
    }
    json extents = json::array();
    for (const byte_extent& e : map.extents) extents.push_back({e.offset, e.length});
    const json j = {{"kind", kKind},       {"version", kVersion},
                    {"device", map.device}, {"device_bytes", map.device_bytes},
                    {"round", map.round},   {"base", map.base},
                    {"extents", extents}};
    const std::string path = delta_map_path(delta);
    std::ofstream f(path, std::ios::trunc);
    f << j.dump(1) << "\n";
    f.close();
    if (!f) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool read_delta_map(const std::string& delta, delta_map* map, std::string* error) {
    const std::string path = delta_map_path(delta);
    error->clear();
    std::string text;
    if (!read_map_text(path, &text, error)) return false;
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        *error = path + " is not a valid delta map: " + e.what();
        return false;
    }
    auto bad = [&](const std::string& why) {
        *error = path + " is not a valid delta map: " + why;
        return false;
    };
    if (!j.is_object()) return bad("it holds no JSON object but " + shown(j));
    // Each field by name and of its own type: a value of another one is no guess at what was
    // meant (a null list of extents is not "none", 4096.9 is not 4096).
    const json* field = nullptr;
    auto has = [&](const char* key) {
        const auto it = j.find(key);
        field = it == j.end() ? nullptr : &*it;
        return field != nullptr;
    };
    auto missing = [&](const char* key) { return bad(std::string("\"") + key + "\" is missing"); };
    for (const char* key : {"kind", "version", "device", "device_bytes", "round", "base", "extents"})
        if (!has(key)) return missing(key);
    for (const char* key : {"kind", "device", "base"})
        if (has(key) && !field->is_string())
            return bad(std::string("\"") + key + "\" must be a string, not " + shown(*field));
    for (const char* key : {"version", "device_bytes", "round"})
        if (has(key) && !whole(*field))
            return bad(std::string("\"") + key + "\" must be a whole number, not " + shown(*field));
    if (j["kind"].get<std::string>() != kKind || j["version"].get<u64>() != u64(kVersion)) {
        *error = path + " is not a delta map of this version";
        return false;
    }
    if (j["round"].get<u64>() > u64(std::numeric_limits<int>::max()))
        return bad("\"round\" must be a whole number of at most " +
                   std::to_string(std::numeric_limits<int>::max()) + ", not " + shown(j["round"]));
    delta_map m;
    m.device = j["device"].get<std::string>();
    m.device_bytes = j["device_bytes"].get<u64>();
    m.round = int(j["round"].get<u64>());
    m.base = j["base"].get<std::string>();
    if (m.base.empty() || m.base == "." || m.base == ".." || m.base.find('/') != std::string::npos ||
        m.base.find('\0') != std::string::npos) {
        *error = path + ": the base must be a file name, not " + shown(j["base"]);
        return false;
    }
    const json& extents = j["extents"];
    if (!extents.is_array())
        return bad("\"extents\" must be a list of [offset, length] in bytes, not " +
                   shown(extents));
    u64 end = 0;
    std::size_t n = 0;
    for (const json& e : extents) {
        const std::string which = "extent " + std::to_string(++n);
        if (!e.is_array() || e.size() != 2 || !whole(e[0]) || !whole(e[1]))
            return bad(which + " (" + shown(e) +
                       ") is not [offset, length] in whole bytes of at least zero");
        const byte_extent x{e[0].get<u64>(), e[1].get<u64>()};
        const std::string at = which + " (at byte " + std::to_string(x.offset) + ")";
        if (x.length == 0) return bad(at + " is empty");
        if (x.offset < end)
            return bad(at + " overlaps another or is out of order: extents must be ascending "
                            "and disjoint");
        if (x.length > m.device_bytes || x.offset > m.device_bytes - x.length)
            return bad(at + " of " + std::to_string(x.length) +
                       " bytes runs past the end of the device (" +
                       std::to_string(m.device_bytes) + " bytes)");
        end = x.offset + x.length;
        m.extents.push_back(x);
    }
    *map = std::move(m);
    return true;
}

// The map beside the image decides, not the image's name or content. An error while looking counts
// as no map.
bool is_delta(const std::string& image) {
    std::error_code ec;
    return fs::exists(delta_map_path(image), ec);
}

namespace {

// delta_chain, refusing on the way any file of the chain, or map of one, that is `out` (when
// not empty): the output is then the reason, whatever else that file would be found to be.
bool walk_chain(const std::string& image, const std::string& base, const std::string& out,
                std::vector<std::string>* chain, std::string* error) {
    std::vector<std::string> rev;  // image first
    std::vector<u64> sizes;        // the device size each delta was made for
    std::set<std::string> seen;
    std::string at = image, next_base = base;
    for (;;) {
        u64 size = 0;
        std::string why;
        if (!regular_size(at, &size, &why)) {
            *error = rev.empty() ? at + " " + why : rev.back() + " needs its base " + at + ", which " + why;
            return false;
        }
        if (!out.empty()) {
            const std::string map = delta_map_path(at);
            const bool is_map = same_file(map, out);
            if (is_map || same_file(at, out)) {
                *error = "the output " + out + " is " +
                         (is_map         ? map + ", the map of " + at
                          : rev.empty() ? at + ", the delta restored"
                                        : at + ", the base of " + rev.back()) +
                         ": part of what it is restored from";
                return false;
            }
        }
        std::error_code ec;
        const std::string key = fs::weakly_canonical(at, ec).string();
        if (!seen.insert(key).second || rev.size() >= kMaxChain) {
            *error = "the chain of bases of " + image + " loops at " + at;
            return false;
        }
        rev.push_back(at);
        delta_map m;
        if (!read_delta_map(at, &m, error)) {
            if (!error->empty()) return false;
            // A delta's own name with no map beside it is a delta that lost its map, not a
            // full image: taken as one, the restore would be its sparse extents over zeros.
            if (fs::path(at).extension() == ".delta") {
                *error = (rev.size() == 1 ? at : rev[rev.size() - 2] + " needs its base " + at) +
                         ", a delta whose map, " + delta_map_path(at) +
                         ", is missing: the chain cannot be followed to a full image";
                return false;
            }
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
        at = !next_base.empty() ? next_base : (fs::path(at).parent_path() / m.base).string();
        next_base.clear();
    }
    chain->assign(rev.rbegin(), rev.rend());
    return true;
}

}  // namespace

bool delta_chain(const std::string& image, const std::string& base,
                 std::vector<std::string>* chain, std::string* error) {
    return walk_chain(image, base, "", chain, error);
}

namespace {

constexpr int kPartialTries = 100;

// `target` as the start of the names of the files written beside it: its file name is cut short
// where ".partial-PID-N" would make it longer than a file name may be (a name the user could
// give, the restore must be able to write).
std::string partial_stem(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t room = std::string(".partial-").size() +
                             std::to_string(::getpid()).size() + 1 +
                             std::to_string(kPartialTries - 1).size();
    const std::size_t name = target.size() - start;
    if (name + room <= NAME_MAX) return target;
    return target.substr(0, start + (NAME_MAX > room ? NAME_MAX - room : 0));
}

// A file of our own beside `target` for the restore to write, made anew (O_EXCL) with `mode`:
// `target` itself is replaced only by a whole image. Empty with *error when none can be made.
std::string make_partial(const std::string& target, mode_t mode, std::string* error) {
    for (int i = 0; i < kPartialTries; ++i) {
        const std::string p = partial_stem(target) + ".partial-" + std::to_string(::getpid()) +
                              "-" + std::to_string(i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            return p;
        }
        if (errno != EEXIST) {
            *error = "cannot make " + p + " to restore into: " + std::strerror(errno);
            return {};
        }
    }
    *error = "cannot make a file beside " + target + " to restore into: every name is taken";
    return {};
}

// The file a restore to `out` replaces: through a symbolic link (and links to links), the file
// it names, whether or not that exists yet, as opening `out` to write would reach it; the link
// itself is never replaced. False with *error for a loop of links.
bool replaced_file(const std::string& out, std::string* file, std::string* error) {
    std::string at = out;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hops == 40) {
            *error = "cannot restore into " + out + ": " + std::strerror(ELOOP);
            return false;
        }
        std::error_code ec;
        const fs::path to = fs::read_symlink(at, ec);
        if (ec) {
            *error = "cannot read the link " + at + ": " + ec.message();
            return false;
        }
        // A relative link is relative to the folder holding it.
        at = to.is_absolute() ? to.string() : (fs::path(at).parent_path() / to).string();
    }
    *file = at;
    return true;
}

}  // namespace

std::string restore_partial_pattern(const std::string& out) {
    std::string file, error;
    return partial_stem(replaced_file(out, &file, &error) ? file : out) + ".partial-*";
}

bool restore_image(const std::string& image, const std::string& base, const std::string& out,
                   restore_stats* st, std::string* error, const read_watch& watch) {
    *st = restore_stats{};
    std::string target;
    if (!replaced_file(out, &target, error)) return false;
    struct stat ost;
    const bool existed = ::stat(target.c_str(), &ost) == 0;
    if (existed && !S_ISREG(ost.st_mode)) {
        *error = out + " is " + kind_of(ost.st_mode) +
                 ", not a regular file: a restore writes only a regular file";
        return false;
    }
    if (!walk_chain(image, base, target, &st->chain, error)) return false;
    // Every map first: a bad one fails the restore before anything is written, and their
    // extents size the progress.
    std::vector<delta_map> maps(st->chain.size() - 1);
    for (std::size_t i = 1; i < st->chain.size(); ++i) {
        if (!read_delta_map(st->chain[i], &maps[i - 1], error)) {
            if (error->empty()) *error = "cannot read the map of " + st->chain[i];
            return false;
        }
        for (const byte_extent& e : maps[i - 1].extents) st->extent_bytes += e.length;
    }
    // Only the restorer may read the image while it is written over a file that exists: that
    // file may be kept from others, and its mode is given to the image once it is whole. A new
    // file is made as it always was.
    const std::string partial = make_partial(target, existed ? 0600 : 0644, error);
    if (partial.empty()) return false;
    auto failed = [&](const std::string& why) {
        *error = why;
        st->interrupted = watch.cancelled();
        ::unlink(partial.c_str());
        return false;
    };
    std::string why;
    if (!regular_size(st->chain.front(), &st->device_bytes, &why))
        return failed(st->chain.front() + " " + why);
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
    if (!clone_image(st->chain.front(), partial, st->device_bytes, cs, step))
        return failed(cs.error);
    st->reflinked = cs.reflinked;
    st->written = cs.written;
    if (cs.reflinked) base_bytes = 0;
    for (std::size_t i = 1; i < st->chain.size(); ++i) {
        u64 this_delta = 0;
        if (watch.progress)
            step.progress = [&](u64 done, u64 total) {
                this_delta = total;
                watch.progress(base_bytes + patched + done, base_bytes + st->extent_bytes);
            };
        if (!patch_image(st->chain[i], partial, maps[i - 1].extents, &st->written, &why, step))
            return failed(why);
        patched += this_delta;
    }
    // A file with other names (hard links) is written into, now that the image is whole, so that
    // every name shows it (a rename would leave the others with the old image); a local copy of
    // a whole file, done without stopping half-way, reflinked where the filesystem can.
    if (existed && ost.st_nlink > 1) {
        clone_stats into;
        if (!clone_image(partial, target, st->device_bytes, into))
            return failed("cannot write the restored image into " + target + " (a file of " +
                          std::to_string(ost.st_nlink) + " names, written in place): " +
                          into.error);
        ::unlink(partial.c_str());
        return true;
    }
    // The replaced file keeps its owner, where allowed, and its mode (set after the owner: a
    // change of owner clears the set-user-ID and set-group-ID bits).
    if (existed) {
        if (::chown(partial.c_str(), ost.st_uid, ost.st_gid) != 0) {
            // Only its owner or root may give a file away: it stays the restorer's.
        }
        ::chmod(partial.c_str(), ost.st_mode & 07777);
    }
    if (::rename(partial.c_str(), target.c_str()) != 0)
        return failed("cannot put the restored image in place as " + target + ": " +
                      std::strerror(errno));
    return true;
}

}  // namespace agent
