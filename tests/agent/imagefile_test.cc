// Image files on the machine's filesystem: sparse copies of previous images, and restoring
// from chains of deltas, including the chains a restore must refuse.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/delta.h"
#include "agent/imagefile.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Builds small sparse image files in a temporary folder of each test's own, then runs clone_image
// and restore_image on them and checks bytes, statistics and error texts. The fixture's
// sparse_file lays out the data and holes, and map writes the delta map that names a delta's base
// and its changed extents; a restore follows those maps back to a full image. Results are compared
// with bytes computed by hand, and expected write counts depend on whether the filesystem could
// reflink.
constexpr u64 kSize = 1 << 20;

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the counter keeps
        // tests within one process apart.
        dir_ = fs::temp_directory_path() / ("vsm-imagefile-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter_++));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A file of `size` bytes that is a hole except for the given pieces.
    std::string sparse_file(const std::string& name, const std::vector<std::pair<u64, bytes>>& at,
                            u64 size = kSize) {
        const std::string p = path(name);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        for (const auto& [off, data] : at)
            EXPECT_EQ(::pwrite(fd, data.data(), data.size(), off_t(off)), ssize_t(data.size()));
        // Extends the file to its full length after the writes, leaving a hole behind the last
        // piece. A piece reaching past `size` would be cut off here.
        EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
        ::close(fd);
        return p;
    }
    // Holes read back as zeros, so comparing two results checks contents, not allocation. A file
    // that cannot be opened gives an empty vector.
    static bytes read_file(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    static bytes fill(std::size_t n, unsigned char v) { return bytes(n, v); }
    void map(const std::string& delta, const std::string& base, std::vector<byte_extent> ext,
             u64 size = kSize) {
        delta_map m{"sda1", size, 2, base, std::move(ext)};
        std::string err;
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(write_delta_map(delta, m, &err)) << err;
    }

    // Static because the framework builds a new fixture object for each test; a plain member would
    // start at 0 every time.
    static inline int counter_ = 0;
    fs::path dir_;
};

// Data regions are copied without their all-zero blocks; holes stay holes.
TEST_F(ImageFileTest, SparseCopyWritesOnlyTheDataThatIsNotZero) {
    // The 16384 zero bytes at 65536 are really written, so skipping holes alone would still copy
    // them; only a look at the contents leaves them out.
    const std::string from = sparse_file(
        "from.img", {{0, fill(8192, 7)}, {65536, fill(16384, 0)}, {65536 + 16384, fill(4096, 9)},
                     {kSize - 512, fill(512, 3)}});
    clone_stats st;
    const std::string to = path("to.img");
    ASSERT_TRUE(clone_image(from, to, kSize, st)) << st.error;
    EXPECT_EQ(read_file(to), read_file(from));
    // A reflink shares the source's storage, so these counts apply only to a copy made block by
    // block. The 512 bytes at the end count as 4096, giving 16384 in all.
    if (!st.reflinked) {
        EXPECT_EQ(st.written, 8192u + 4096u + 4096u) << "the last block is written whole";
        EXPECT_LE(allocated_bytes(to), 8192 + 4096 + 4096 + 8192);
    }
    EXPECT_FALSE(clone_image(from, path("other.img"), kSize + 512, st)) << "wrong size";
    EXPECT_NE(st.error.find("does not hold"), std::string::npos) << st.error;
}

// A delta over a delta over a full image; --base replaces the first base only.
TEST_F(ImageFileTest, RestoreAppliesTheChainInOrder) {
    const std::string full = sparse_file("f.img", {{0, fill(kSize, 1)}});
    const std::string d2 = sparse_file("f-2.delta", {{4096, fill(8192, 2)}});
    // The delta holds no data at 65536, so that extent reads as zeros and must still replace the
    // ones of the full image.
    map(d2, "f.img", {{4096, 8192}, {65536, 4096}});  // the second extent changed to zeros
    const std::string d3 = sparse_file("f-3.delta", {{8192, fill(4096, 3)}});
    map(d3, "f-2.delta", {{8192, 4096}});

    restore_stats st;
    std::string err;
    const std::string out = path("out.img");
    ASSERT_TRUE(restore_image(d3, "", out, &st, &err)) << err;
    EXPECT_EQ(st.chain, (std::vector<std::string>{full, d2, d3}));
    bytes want = fill(kSize, 1);
    std::fill(want.begin() + 4096, want.begin() + 12288, 2);
    // Both deltas cover 8192 to 12288, which makes the order visible: 3 must win there, while 4096
    // to 8192 stays 2.
    std::fill(want.begin() + 8192, want.begin() + 12288, 3);
    std::fill(want.begin() + 65536, want.begin() + 65536 + 4096, 0);
    EXPECT_EQ(read_file(out), want);

    // The same from an already restored round 2 named as the base.
    const std::string r2 = path("r2.img");
    ASSERT_TRUE(restore_image(d2, "", r2, &st, &err)) << err;
    const std::string again = path("again.img");
    ASSERT_TRUE(restore_image(d3, r2, again, &st, &err)) << err;
    // Naming r2 ends the chain at it, so neither f-2.delta nor f.img is listed.
    EXPECT_EQ(st.chain, (std::vector<std::string>{r2, d3}));
    EXPECT_EQ(read_file(again), want);
}

// One progress over the copy of the full image and the deltas' extents, ending at its total;
// a set cancel flag stops the restore and removes what it wrote.
TEST_F(ImageFileTest, RestoreReportsProgressAndStopsWhenCancelled) {
    sparse_file("f.img", {{0, fill(3 << 20, 1)}}, 4 << 20);
    const std::string d2 = sparse_file("f-2.delta", {{4096, fill(1 << 20, 2)}}, 4 << 20);
    map(d2, "f.img", {{4096, 1 << 20}, {3 << 20, 8192}}, 4 << 20);

    std::vector<std::pair<u64, u64>> seen;
    std::atomic<bool> cancel{false};
    read_watch watch{[&](u64 done, u64 total) { seen.emplace_back(done, total); }, &cancel};
    restore_stats st;
    std::string err;
    const std::string out = path("out.img");
    ASSERT_TRUE(restore_image(d2, "", out, &st, &err, watch)) << err;
    ASSERT_FALSE(seen.empty());
    const u64 total = (st.reflinked ? 0 : u64(3) << 20) + (1 << 20) + 8192;
    EXPECT_EQ(seen.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].first, seen[i - 1].first) << "progress never goes back";

    cancel = true;
    const std::string stopped = path("stopped.img");
    EXPECT_FALSE(restore_image(d2, "", stopped, &st, &err, watch));
    EXPECT_TRUE(st.interrupted);
    EXPECT_FALSE(fs::exists(stopped));
    // An output that exists is replaced only by a whole restore: a stopped one leaves it be.
    const std::string kept = sparse_file("kept.img", {{0, fill(4096, 5)}}, 8192);
    EXPECT_FALSE(restore_image(d2, "", kept, &st, &err, watch));
    EXPECT_EQ(read_file(kept), [&] {
        bytes b = fill(8192, 0);
        std::fill(b.begin(), b.begin() + 4096, 5);
        return b;
    }());
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos)
            << "left behind: " << e.path();
    clone_stats cs;
    const bool cloned = clone_image(path("f.img"), stopped, 4 << 20, cs, watch);
    if (!cs.reflinked) {  // a reflink takes no time: only a sparse copy has a flag to see
        EXPECT_FALSE(cloned);
        EXPECT_TRUE(cs.interrupted);
    }
}

// An existing output is replaced keeping what makes it the user's file: its mode, also while the
// image is being written (a 0600 image must never be readable by others, not even partly), and
// its other names (hard links), which must all show the restored image.
TEST_F(ImageFileTest, RestoreOverAnExistingOutputKeepsItsModeAndItsNames) {
    sparse_file("f.img", {{0, fill(3 << 20, 1)}}, 4 << 20);
    const std::string d2 = sparse_file("f-2.delta", {{4096, fill(1 << 20, 2)}}, 4 << 20);
    map(d2, "f.img", {{4096, 1 << 20}}, 4 << 20);
    const std::string out = sparse_file("out.img", {{0, fill(4096, 5)}}, 8192);
    ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
    const std::string other = path("other-name.img");
    ASSERT_EQ(::link(out.c_str(), other.c_str()), 0);

    std::vector<std::string> too_open;
    read_watch watch{[&](u64, u64) {
        for (const auto& e : fs::directory_iterator(dir_)) {
            struct stat s;
            if (e.path().filename().string().find(".partial-") != std::string::npos &&
                ::stat(e.path().c_str(), &s) == 0 && (s.st_mode & 077) != 0)
                too_open.push_back(e.path().string());
        }
    }};
    restore_stats st;
    std::string err;
    ASSERT_TRUE(restore_image(d2, "", out, &st, &err, watch)) << err;
    EXPECT_TRUE(too_open.empty()) << "readable by others while written: " << too_open.front();
    struct stat s;
    ASSERT_EQ(::stat(out.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    EXPECT_EQ(s.st_nlink, 2u) << "the other name was split off";
    bytes want = fill(4 << 20, 0);
    std::fill(want.begin(), want.begin() + (3 << 20), 1);
    std::fill(want.begin() + 4096, want.begin() + 4096 + (1 << 20), 2);
    EXPECT_EQ(read_file(out), want);
    EXPECT_EQ(read_file(other), want) << "the other name keeps the old image";
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos)
            << "left behind: " << e.path();
}

// Through a symbolic link the file it names is replaced, and the file written meanwhile lies
// beside that one: the names restore_partial_pattern gives (told to the user whom a second
// signal stops at once) are where it really is, for a link in another folder too.
TEST_F(ImageFileTest, RestoreThroughALinkWritesBesideTheFileItNames) {
    sparse_file("f.img", {{0, fill(3 << 20, 1)}}, 4 << 20);
    const std::string d2 = sparse_file("f-2.delta", {{4096, fill(1 << 20, 2)}}, 4 << 20);
    map(d2, "f.img", {{4096, 1 << 20}}, 4 << 20);
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "links");
    const std::string named = sparse_file("real/disk.img", {{0, fill(4096, 5)}}, 8192);
    const std::string link = path("links/disk.img");
    fs::create_symlink("../real/disk.img", link);

    const std::string pattern = restore_partial_pattern(link);
    ASSERT_EQ(pattern.substr(pattern.size() - 1), "*");
    const std::string prefix = pattern.substr(0, pattern.size() - 1);
    std::vector<std::string> partials;
    read_watch watch{[&](u64, u64) {
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.path().filename().string().find(".partial-") != std::string::npos &&
                std::find(partials.begin(), partials.end(), e.path().string()) == partials.end())
                partials.push_back(e.path().string());
    }};
    restore_stats st;
    std::string err;
    ASSERT_TRUE(restore_image(d2, "", link, &st, &err, watch)) << err;
    ASSERT_EQ(partials.size(), 1u);
    const fs::path written = partials[0], told = prefix;
    EXPECT_TRUE(fs::equivalent(written.parent_path(), told.parent_path()) &&
                written.filename().string().rfind(told.filename().string(), 0) == 0)
        << partials[0] << " is not " << pattern;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link itself was replaced";
    EXPECT_EQ(fs::file_size(named), u64(4) << 20);

    // A link to a file yet to be made makes it; a loop of links is refused, and stays.
    fs::create_symlink("../real/new.img", path("links/new.img"));
    ASSERT_TRUE(restore_image(d2, "", path("links/new.img"), &st, &err)) << err;
    EXPECT_TRUE(fs::is_symlink(path("links/new.img"))) << "the link itself was replaced";
    EXPECT_TRUE(fs::is_regular_file(path("real/new.img")));
    fs::create_symlink("loop-b", path("links/loop-a"));
    fs::create_symlink("loop-a", path("links/loop-b"));
    EXPECT_FALSE(restore_image(d2, "", path("links/loop-a"), &st, &err));
    EXPECT_TRUE(fs::is_symlink(path("links/loop-a"))) << "the loop was replaced";
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos)
            << "left behind: " << e.path();
}

// An output whose name is as long as a file name may be is restored: the file written
// meanwhile takes a shorter name, which restore_partial_pattern gives.
TEST_F(ImageFileTest, RestoreToTheLongestFileNameWorks) {
    sparse_file("f.img", {{0, fill(4096, 1)}});
    const std::string d2 = sparse_file("f-2.delta", {{4096, fill(4096, 2)}});
    map(d2, "f.img", {{4096, 4096}});
    for (const bool exists : {false, true}) {
        const std::string out = path(std::string(NAME_MAX - 4 - (exists ? 0 : 5), 'a') + ".img");
        if (exists) sparse_file(fs::path(out).filename().string(), {});
        const std::string pattern = restore_partial_pattern(out);
        std::string partial;
        read_watch watch{[&](u64, u64) {
            for (const auto& e : fs::directory_iterator(dir_))
                if (e.path().filename().string().find(".partial-") != std::string::npos)
                    partial = e.path().string();
        }};
        restore_stats st;
        std::string err;
        EXPECT_TRUE(restore_image(d2, "", out, &st, &err, watch)) << err;
        std::error_code ec;
        EXPECT_EQ(fs::file_size(out, ec), kSize);
        EXPECT_EQ(partial.rfind(pattern.substr(0, pattern.size() - 1), 0), 0u)
            << partial << " is not " << pattern;
        fs::remove(out, ec);
    }
}

TEST_F(ImageFileTest, RestoreRefusesChainsThatCannotBeRight) {
    struct scenario {
        const char* what;
        std::function<void()> setup;  // makes d.delta and whatever it needs
        std::string output;
        std::string says;
    };
    const std::string d = path("d.delta");
    const std::vector<scenario> cases = {
        {"the base is missing",
         [&] {
             sparse_file("d.delta", {});
             map(d, "gone.img", {});
         },
         "out.img", "which is missing"},
        {"the base is of another size",
         [&] {
             sparse_file("small.img", {}, kSize / 2);
             sparse_file("d.delta", {});
             map(d, "small.img", {});
         },
         "out.img", "was made of a device of"},
        {"the delta is not as long as its map says",
         [&] {
             sparse_file("b.img", {});
             sparse_file("d.delta", {}, kSize / 2);
             map(d, "b.img", {});
         },
         "out.img", "but its map says"},
        {"extents overlap",
         [&] {
             sparse_file("b.img", {});
             sparse_file("d.delta", {});
             map(d, "b.img", {{0, 8192}, {4096, 4096}});
         },
         "out.img", "overlaps another"},
        {"the chain loops",
         [&] {
             sparse_file("d.delta", {});
             sparse_file("e.delta", {});
             map(d, "e.delta", {});
             map(path("e.delta"), "d.delta", {});
         },
         "out.img", "loops"},
        {"the output is the base",
         [&] {
             sparse_file("b.img", {});
             sparse_file("d.delta", {});
             map(d, "b.img", {});
         },
         "b.img", "part of what it is restored from"},
        {"a delta of the chain lost its map: it is no full image",
         [&] {
             sparse_file("b.img", {});
             sparse_file("m.delta", {});
             sparse_file("d.delta", {});
             map(d, "m.delta", {});
         },
         "out.img", "m.delta.json, is missing"},
        {"the base is a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(path("b.img").c_str(), 0644), 0);
             sparse_file("d.delta", {});
             map(d, "b.img", {});
         },
         "out.img", "b.img, which is a FIFO, not a regular file"},
        {"the base is a directory",
         [&] {
             fs::create_directory(path("b.img"));
             sparse_file("d.delta", {});
             map(d, "b.img", {});
         },
         "out.img", "b.img, which is a directory, not a regular file"},
        {"the base the map names is the output, of another size",
         [&] {
             std::ofstream(path("o.img")) << "mine";
             sparse_file("d.delta", {});
             map(d, "o.img", {});
         },
         "o.img", "the output " + path("o.img") + " is " + path("o.img") + ", the base of " + d},
        {"the output is the map of a delta of the chain",
         [&] {
             sparse_file("b.img", {});
             sparse_file("d.delta", {});
             map(d, "b.img", {});
         },
         "d.delta.json", "part of what it is restored from"},
        {"the output is a directory",
         [&] {
             sparse_file("b.img", {});
             sparse_file("d.delta", {});
             map(d, "b.img", {});
             fs::create_directory(path("out.img"));
         },
         "out.img", "out.img is a directory, not a regular file"},
        {"the map is not JSON",
         [&] {
             sparse_file("d.delta", {});
             std::ofstream(delta_map_path(d)) << "{ not json";
         },
         "out.img", "is not a valid delta map"},
    };
    for (const scenario& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.setup();
        restore_stats st;
        std::string err;
        EXPECT_FALSE(restore_image(d, "", path(c.output), &st, &err)) << c.what;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
        if (c.output == "out.img") {
            EXPECT_TRUE(!fs::exists(path("out.img")) || fs::is_directory(path("out.img")))
                << c.what;
        }
        if (c.output == "d.delta.json") {
            delta_map m;
            EXPECT_TRUE(read_delta_map(d, &m, &err)) << c.what << ": " << err;
        }
    }
}

// A map edited by hand or damaged: every field of the wrong shape is refused, by its name,
// rather than read as something else (a null list of extents as none, 4096.9 as 4096).
TEST_F(ImageFileTest, MapsWithFieldsOfTheWrongShapeAreRefusedByName) {
    struct scenario {
        const char* field;
        const char* value;  // JSON text
        const char* says;
    };
    const std::vector<scenario> cases = {
        {"kind", "\"other\"", "is not a delta map of this version"},
        {"version", "\"1\"", "\"version\" must be a whole number"},
        {"device", "5", "\"device\" must be a string"},
        {"device_bytes", "\"1048576\"", "\"device_bytes\" must be a whole number"},
        {"device_bytes", "-1", "\"device_bytes\" must be a whole number"},
        {"round", "1e30", "\"round\" must be a whole number"},
        {"round", "2.5", "\"round\" must be a whole number"},
        {"round", "4294967298", "\"round\" must be a whole number"},
        {"base", "null", "\"base\" must be a string"},
        {"base", "\"..\"", "the base must be a file name"},
        {"extents", "null", "\"extents\" must be a list"},
        {"extents", "{\"a\": [0, 4096]}", "\"extents\" must be a list"},
        {"extents", "[[4096.9, 4096]]", "extent 1 ([4096.9,4096]) is not [offset, length]"},
        {"extents", "[[0, 4096, 1]]", "extent 1 ([0,4096,1]) is not [offset, length]"},
        {"extents", "[[-4096, 8192]]", "extent 1 ([-4096,8192]) is not [offset, length]"},
        {"extents", "[[0, 4096], \"x\"]", "extent 2 (\"x\") is not [offset, length]"},
        {"extents", "[[0, 0]]", "extent 1 (at byte 0) is empty"},
        {"extents", "[[8192, 4096], [0, 4096]]", "extent 2 (at byte 0) overlaps another or is out of order"},
        {"extents", "[[0, 18446744073709551615]]", "runs past the end of the device (1048576"},
        {"extents", "[[18446744073709547520, 8192]]", "runs past the end of the device"},
        {"", "[1, 2]", "holds no JSON object"},
    };
    sparse_file("b.img", {});
    const std::string d = sparse_file("d.delta", {});
    for (const scenario& c : cases) {
        nlohmann::json j = {{"kind", "vsm-delta"}, {"version", 1},  {"device", "sda1"},
                            {"device_bytes", kSize}, {"round", 2}, {"base", "b.img"},
                            {"extents", nlohmann::json::array()}};
        const nlohmann::json v = nlohmann::json::parse(c.value);
        if (*c.field) {
            j[c.field] = v;
        } else {
            j = v;
        }
        std::ofstream(delta_map_path(d)) << j.dump();
        delta_map m;
        std::string err;
        EXPECT_FALSE(read_delta_map(d, &m, &err)) << c.field << " = " << c.value;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.field << " = " << c.value << ": " << err;
        if (*c.field) {
            j.erase(c.field);
            std::ofstream(delta_map_path(d)) << j.dump();
            EXPECT_FALSE(read_delta_map(d, &m, &err)) << "no " << c.field;
            EXPECT_NE(err.find(std::string("\"") + c.field + "\" is missing"), std::string::npos)
                << "no " << c.field << ": " << err;
        }
    }
    // A value nested a million deep is named without a walk down all of it.
    const std::size_t deep = 1000000;
    std::ofstream(delta_map_path(d))
        << R"({"kind": "vsm-delta", "version": 1, "device": "sda1", "device_bytes": 1048576,)"
           R"( "round": 2, "base": "b.img", "extents": [)"
        << std::string(deep, '[') << std::string(deep, ']') << "]}";
    delta_map m;
    std::string err;
    EXPECT_FALSE(read_delta_map(d, &m, &err));
    EXPECT_NE(err.find("extent 1 ([[[[...]]]]) is not [offset, length]"), std::string::npos) << err;
}

}  // namespace
}  // namespace agent
