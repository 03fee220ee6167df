// The vsm program run as a user runs it, in a subprocess, on disk images made with the real
// sfdisk and mke2fs: sparse backups, incrementals that cost little, delta backups and their
// restore, GPT and logical partitions backed up exactly, read-only source images, and the
// refusals that protect a partition table.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string program(const char* name) {
    for (const char* dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bytes read_file(const fs::path& p, std::uint64_t offset = 0, std::uint64_t len = ~0ull) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(std::streamoff(offset));
    bytes out;
    char buf[1 << 16];
    while (len && f.read(buf, std::streamsize(std::min<std::uint64_t>(sizeof buf, len))).gcount()) {
        out.insert(out.end(), buf, buf + f.gcount());
        len -= std::uint64_t(f.gcount());
    }
    return out;
}

long long allocated(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (long long)st.st_blocks * 512 : -1;
}

struct run_result {
    int status = -1;
    std::string out, err;
};

class VsmCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sfdisk", "mke2fs"})
            if (program(tool).empty())
                GTEST_SKIP() << tool << " is not installed (Debian packages fdisk, e2fsprogs)";
        dir_ = fs::temp_directory_path() /
               ("vsm-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::all);  // an unprivileged run writes its output here
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Runs a command line; stdout and stderr kept apart.
    run_result sh(const std::string& cmd) {
        const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
        run_result r;
        int st = std::system((cmd + " >" + quote(out) + " 2>" + quote(err)).c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        const bytes o = read_file(out), e = read_file(err);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        return r;
    }
    run_result vsm(const std::vector<std::string>& args, const std::string& prefix = "") {
        std::string cmd = prefix + quote(VSM_BINARY);
        for (const std::string& a : args) cmd += " " + quote(a);
        return sh(cmd);
    }

    // An image of `mib` MiB partitioned by sfdisk with `script`.
    fs::path make_image(const std::string& name, unsigned mib, const std::string& script) {
        const fs::path img = dir_ / name;
        std::ofstream(img, std::ios::binary).close();
        fs::resize_file(img, std::uint64_t(mib) << 20);
        run_result r = sh("printf '%b' " + quote(script) + " | " + program("sfdisk") + " -q " +
                          quote(img));
        EXPECT_EQ(r.status, 0) << r.err;
        return img;
    }
    // disk.img with one 16 MiB partition, backed up into `out` in two rounds, the second as a
    // delta (out/disk-sda1-2.delta over out/disk-sda1-1.img).
    fs::path backupTwoRoundsAsADelta(const fs::path& out) {
        const fs::path img = make_image("disk.img", 24, "label: dos\nstart=2048, size=16M, type=83\n");
        EXPECT_EQ(vsm({"backup", img, "-o", out, "--rounds", "2", "--incremental-format", "delta",
                       "--quiet"}).status,
                  0);
        return img;
    }
    // An ext4 filesystem across [start, start+sectors) holding `data_mib` MiB of random files.
    void make_ext4(const fs::path& img, std::uint64_t start, std::uint64_t sectors,
                   unsigned data_mib) {
        const fs::path root = dir_ / "root";
        fs::create_directories(root);
        std::mt19937_64 rng(start);
        for (unsigned i = 0; i < data_mib; ++i) {
            bytes b(1 << 20);
            for (auto& c : b) c = static_cast<unsigned char>(rng() | 1);
            std::ofstream(root / ("file" + std::to_string(i)), std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
        run_result r = sh(program("mke2fs") + " -q -F -t ext4 -d " + quote(root) +
                          " -E offset=" + std::to_string(start * 512) + ",nodiscard " +
                          quote(img) + " " + std::to_string(sectors / 2) + "k");
        ASSERT_EQ(r.status, 0) << r.err;
        fs::remove_all(root);
    }
    // Random bytes over [start, start+sectors), with every fourth 64 KiB left zero.
    void fill_random(const fs::path& img, std::uint64_t start, std::uint64_t sectors) {
        std::fstream f(img, std::ios::binary | std::ios::in | std::ios::out);
        std::mt19937 rng{static_cast<unsigned>(start)};
        bytes b(65536);
        for (std::uint64_t off = 0, n = 0; off < sectors * 512; off += b.size(), ++n) {
            for (auto& c : b) c = n % 4 == 3 ? 0 : static_cast<unsigned char>(rng());
            f.seekp(std::streamoff(start * 512 + off));
            f.write(reinterpret_cast<const char*>(b.data()),
                    std::streamsize(std::min<std::uint64_t>(b.size(), sectors * 512 - off)));
        }
    }
    // The bytes the vsm backup of partition `part` must hold.
    static bytes partition(const fs::path& img, std::uint64_t start, std::uint64_t sectors) {
        return read_file(img, start * 512, sectors * 512);
    }

    static inline int counter_ = 0;
    fs::path dir_;
};

// "round 2 read 0.0% of the bytes the full backup read"
double read_percent(const std::string& out, int round) {
    const std::string lead = "round " + std::to_string(round) + " read ";
    const std::size_t at = out.find(lead);
    if (at == std::string::npos) return 100.0;
    char* end = nullptr;
    const double pct = std::strtod(out.c_str() + at + lead.size(), &end);
    return end && *end == '%' ? pct : 100.0;
}

constexpr std::uint64_t kStart = 2048, kSectors = 64 << 11;  // a 64 MiB partition

TEST_F(VsmCliTest, SparseBackupOfAHalfEmptyPartitionAllocatesWhatItsDataNeeds) {
    const fs::path img = make_image("disk.img", 72, "label: dos\nstart=2048, size=64M, type=83\n");
    ASSERT_NO_FATAL_FAILURE(make_ext4(img, kStart, kSectors, 28));
    run_result r = vsm({"backup", img, "-o", dir_ / "out", "--rounds", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path backup = dir_ / "out" / "disk-sda1-1.img";
    EXPECT_EQ(fs::file_size(backup), kSectors * 512);
    EXPECT_TRUE(read_file(backup) == partition(img, kStart, kSectors)) << "not exact";
    const long long data = 28ll << 20;
    EXPECT_GE(allocated(backup), data);
    EXPECT_LE(allocated(backup), data + (4ll << 20)) << "the free half is holes";
}

// An unchanged partition: the second round reads next to nothing from the snapshot and, as a
// delta, takes next to no space; as a full image it is the first one again, just as sparse.
TEST_F(VsmCliTest, IncrementalOfAnUnchangedPartitionCostsAFractionOfTheFull) {
    const fs::path img = make_image("disk.img", 72, "label: dos\nstart=2048, size=64M, type=83\n");
    ASSERT_NO_FATAL_FAILURE(make_ext4(img, kStart, kSectors, 28));
    for (const std::string format : {"delta", "full"}) {
        const fs::path out = dir_ / ("out-" + format);
        run_result r = vsm({"backup", img, "-o", out, "--rounds", "2", "--incremental-format",
                            format, "--verify"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_LT(read_percent(r.out, 2), 1.0) << r.out;
        const fs::path full = out / "disk-sda1-1.img";
        if (format == "delta") {
            const fs::path delta = out / "disk-sda1-2.delta";
            EXPECT_EQ(fs::file_size(delta), kSectors * 512);
            EXPECT_LT(allocated(delta) + allocated(delta.string() + ".json"),
                      allocated(full) / 100);
            EXPECT_NE(r.out.find("restored with its chain, equal, byte for byte"),
                      std::string::npos)
                << r.out;
        } else {
            const fs::path second = out / "disk-sda1-2.img";
            EXPECT_TRUE(read_file(second) == read_file(full));
            EXPECT_LE(allocated(second), allocated(full) + (1 << 20));
        }
    }
}

// A run with a writer between the rounds: each delta is verified as the image its chain
// restores to; vsm restore gives the same image through either chain, and refuses to overwrite.
TEST_F(VsmCliTest, DeltasRestoreToTheVerifiedImages) {
    const fs::path img = make_image("disk.img", 40, "label: dos\nstart=2048, size=32M, type=83\n");
    const fs::path out = dir_ / "out";
    run_result r = vsm({"backup", img, "-o", out, "--rounds", "3", "--writer", "random",
                        "--ops", "40", "--incremental-format", "delta", "--verify"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("NOT VERIFIED"), std::string::npos) << r.out;
    const fs::path d2 = out / "disk-sda1-2.delta", d3 = out / "disk-sda1-3.delta";
    ASSERT_TRUE(fs::exists(d3.string() + ".json"));

    const fs::path r2 = dir_ / "r2.img", r3 = dir_ / "r3.img", r3b = dir_ / "r3b.img";
    r = vsm({"restore", d3, "-o", r3});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("and 2 deltas"), std::string::npos) << r.out;
    ASSERT_EQ(vsm({"restore", d2, "-o", r2}).status, 0);
    ASSERT_EQ(vsm({"restore", d3, "--base", r2, "-o", r3b}).status, 0);
    const bytes three = read_file(r3);
    EXPECT_EQ(three.size(), 32u << 20);
    EXPECT_TRUE(three == read_file(r3b));
    EXPECT_FALSE(three == read_file(out / "disk-sda1-1.img")) << "the writer changed nothing";

    r = vsm({"restore", d3, "-o", r3});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("add --force"), std::string::npos) << r.err;
    fs::remove(out / "disk-sda1-1.img");
    r = vsm({"restore", d3, "-o", dir_ / "r4.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("disk-sda1-1.img, which is missing"), std::string::npos) << r.err;
}

// The restore command a delta round prints works when pasted into a shell, also for paths with
// spaces and quotes.
TEST_F(VsmCliTest, TheRestoreHintOfADeltaWorksPastedIntoAShell) {
    const fs::path img = make_image("my disk.img", 24, "label: dos\nstart=2048, size=16M, type=83\n");
    const fs::path out = dir_ / "it's out";
    run_result r = vsm({"backup", img, "-o", out, "--rounds", "2", "--incremental-format",
                        "delta", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string lead = "make it whole with: ";
    const std::size_t at = r.out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string hint = r.out.substr(at + lead.size(), r.out.find('\n', at) - at - lead.size());
    ASSERT_EQ(hint.compare(hint.size() - 9, 9, " -o IMAGE"), 0) << hint;
    hint.replace(0, 3, quote(VSM_BINARY));
    hint.replace(hint.size() - 5, 5, quote((dir_ / "whole.img").string()));
    r = sh("cd " + quote(dir_) + " && " + hint);
    ASSERT_EQ(r.status, 0) << hint << "\n" << r.err;
    EXPECT_TRUE(read_file(dir_ / "whole.img") == partition(img, 2048, 16 << 11));
}

// A restore never overwrites an image another vsm run works on (it holds the image's lock, as
// `vsm backup` and `vsm serve` do), even with --force; once the lock is gone it does.
TEST_F(VsmCliTest, RestoreRefusesAnImageInUseByAnotherRun) {
    const fs::path out = dir_ / "out";
    const fs::path img = backupTwoRoundsAsADelta(out);
    ASSERT_FALSE(HasFailure());
    const fs::path busy = dir_ / "busy.img";
    std::ofstream(busy) << "in use";
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    run_result r = vsm({"restore", out / "disk-sda1-2.delta", "-o", busy, "--force"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("vsm: error: " + busy.string() + " is in use by another vsm run (it "
                         "holds the image's lock): nothing was overwritten"),
              std::string::npos)
        << r.err;
    std::ifstream in(busy);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "in use");
    ::close(fd);
    r = vsm({"restore", out / "disk-sda1-2.delta", "-o", busy, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(busy) == partition(img, 2048, 16 << 11));
}

// A run never writes anew an image that a delta left in its folder builds on (with --force, or
// after the user removed it): the delta would then restore, without a word, to an image that
// never was. Nothing is written; the folder stays as it was.
TEST_F(VsmCliTest, ARunRefusesToRewriteTheBaseOfADeltaItLeaves) {
    const fs::path out = dir_ / "out";
    const fs::path img = backupTwoRoundsAsADelta(out);
    ASSERT_FALSE(HasFailure());
    const fs::path base = out / "disk-sda1-1.img", delta = out / "disk-sda1-2.delta";
    const bytes before = read_file(base);
    const std::string refusal = "vsm: error: " + delta.string() + " builds on " + base.string() +
                                ", which this run would write anew";
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "base removed" : "--force");
        if (removed) fs::remove(base);
        run_result r = vsm({"backup", img, "-o", out, "--rounds", "1", "--force", "--quiet"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(base), !removed);
    }
    EXPECT_TRUE(fs::exists(delta));
    // A map that cannot be read may name any base: the run does not guess that it is not one
    // of its own.
    const std::string map_text = [&] {
        std::ifstream in(delta.string() + ".json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    std::ofstream(delta.string() + ".json") << map_text.substr(0, map_text.size() / 2);
    run_result r = vsm({"backup", img, "-o", out, "--rounds", "1", "--force", "--quiet"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("vsm: error: " + delta.string() + ".json is not a valid delta map"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(base));
    fs::remove(delta);
    fs::remove(delta.string() + ".json");
    EXPECT_EQ(vsm({"backup", img, "-o", out, "--rounds", "1", "--quiet"}).status, 0);
    EXPECT_TRUE(read_file(base) == before);
}

// Files in the way of a restore, or in its chain, that are no regular files or hold what the
// user keeps: each is refused in words (no hang on a FIFO, no device node removed), and a
// restore that fails leaves the file it was to replace as it was.
TEST_F(VsmCliTest, RestoreLeavesWhatIsInItsWayAsItWas) {
    // A 1 MiB full image and a delta of it, made by hand.
    const fs::path full = dir_ / "f.img", delta = dir_ / "f-2.delta", out = dir_ / "out.img";
    const fs::path map = delta.string() + ".json";  // its map
    auto write_chain = [&] {
        std::ofstream(full, std::ios::binary) << std::string(1 << 20, '\1');
        std::ofstream(delta, std::ios::binary).close();
        fs::resize_file(delta, 1 << 20);
        std::ofstream(map)
            << R"({"kind": "vsm-delta", "version": 1, "device": "sda1", "device_bytes": 1048576,)"
               R"( "round": 2, "base": "f.img", "extents": [[4096, 8192]]})";
    };
    struct scenario {
        const char* what;
        fs::path to;  // the output
        std::function<void()> setup;
        std::string prefix;  // of the command line
        int status;
        std::string says;
        std::function<bool()> kept;  // what must still be there afterwards
    };
    const std::string user_text = "the user's own";
    auto user_file = [&] { std::ofstream(out) << user_text; };
    auto user_file_kept = [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {}) == user_text;
    };
    std::vector<scenario> cases = {
        {"the output is a FIFO", out, [&] { ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0); }, "", 2,
         out.string() + " is a FIFO, not a regular file", [&] { return fs::is_fifo(out); }},
        {"the output is a directory", out, [&] { fs::create_directory(out); }, "", 2,
         out.string() + " is a directory, not a regular file",
         [&] { return fs::is_directory(out); }},
        {"the map is a FIFO", out,
         [&] {
             fs::remove(map);
             ASSERT_EQ(::mkfifo(map.c_str(), 0644), 0);
             user_file();
         },
         "", 1, delta.string() + ".json is a FIFO, not a regular file", user_file_kept},
        {"the output is the delta's map", map, [] {}, "", 1, "part of what it is restored from",
         [&] {
             std::ifstream in(map);
             return std::string(std::istreambuf_iterator<char>(in), {}).find("vsm-delta") !=
                    std::string::npos;
         }},
        {"the restore fails writing (a file size limit)", out, user_file,
         "trap '' XFSZ; ulimit -f 16; ", 1, "File too large", user_file_kept},
    };
    if (::geteuid() == 0)
        cases.push_back({"the output is a character device", out,
                         [&] { ASSERT_EQ(::mknod(out.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); },
                         "", 2, out.string() + " is a character device, not a regular file",
                         [&] { return fs::is_character_file(out); }});
    auto names = [&] {  // of the folder, but for the test's own .stdout and .stderr
        std::set<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string()[0] != '.') n.insert(e.path().filename().string());
        return n;
    };
    for (const scenario& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        write_chain();
        c.setup();
        const std::set<std::string> before = names();
        run_result r = vsm({"restore", delta, "-o", c.to, "--force"},
                           c.prefix + "timeout -k 5 60 ");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(c.kept());
        EXPECT_EQ(names(), before) << "no partial file is left";
    }
}

// A backup file's name taken by what is no regular file: the run says so and leaves it, with
// --force as well, rather than wait on a FIFO for a writer or write into a device.
TEST_F(VsmCliTest, ABackupNameTakenByNoRegularFileIsRefused) {
    const fs::path img = dir_ / "disk.img", out = dir_ / "out", in_way = out / "disk-sda-1.img";
    std::ofstream(img, std::ios::binary).close();
    fs::resize_file(img, 8u << 20);
    fs::create_directories(out);
    for (const char* kind : {"FIFO", "directory"}) {
        fs::remove_all(in_way);
        if (kind[0] == 'F') {
            ASSERT_EQ(::mkfifo(in_way.c_str(), 0644), 0);
        } else {
            fs::create_directory(in_way);
        }
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (force ? " with --force" : ""));
            std::vector<std::string> args = {"backup", img, "-o", out, "--rounds", "1", "--quiet"};
            if (force) args.push_back("--force");
            run_result r = vsm(args, "timeout -k 5 60 ");
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("vsm: error: " + in_way.string() + " is a " + kind +
                                 ", not a regular file: nothing was overwritten"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(kind[0] == 'F' ? fs::is_fifo(in_way) : fs::is_directory(in_way));
        }
    }
}

// The JSON reports of a delta run and of its restore: each round's format and files, and the
// output folder holding exactly the files the report keeps (no name reserved for a full image
// of a round that became a delta is left behind).
TEST_F(VsmCliTest, DeltaRunReportsItsFilesAsJson) {
    using json = nlohmann::json;
    const fs::path img = make_image("disk.img", 24, "label: dos\nstart=2048, size=16M, type=83\n");
    const fs::path out = dir_ / "out";
    run_result r = vsm({"backup", img, "-o", out, "--rounds", "2", "--writer", "random", "--ops",
                        "20", "--incremental-format", "delta", "--verify", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["incremental_format"], "delta");
    ASSERT_EQ(j["rounds"].size(), 2u);
    const json& full = j["rounds"][0];
    const json& delta = j["rounds"][1];
    EXPECT_EQ(full["format"], "full");
    EXPECT_EQ(delta["format"], "delta");
    EXPECT_EQ(delta["kind"], "incremental");
    EXPECT_EQ(delta["verified"], true) << delta.dump();
    const std::string d2 = (out / "disk-sda1-2.delta").string();
    EXPECT_EQ(delta["files"], json::array({d2, d2 + ".json"}));
    EXPECT_EQ(delta["bytes_on_disk"], allocated(d2) + allocated(d2 + ".json"));
    std::set<std::string> names, kept;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().string());
    for (const json& k : j["kept"]) kept.insert(k.get<std::string>());
    EXPECT_EQ(names, kept);
    EXPECT_EQ(kept.size(), 3u);

    r = vsm({"restore", d2, "-o", dir_ / "r2.img", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json rj = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(rj.is_discarded()) << r.out;
    EXPECT_EQ(rj["result"], "restored");
    EXPECT_EQ(rj["chain"], json::array({(out / "disk-sda1-1.img").string(), d2}));
    EXPECT_EQ(rj["device_bytes"], 16u << 20);
}

// An image whose name is no UTF-8 text (byte 0xff): a delta's JSON map could not name its
// base, so a delta run is refused before anything is made; whole-image rounds work, and the
// JSON report shows the name with U+FFFD in its place. Neither ends in an abort that leaves
// COW files and a half-written round behind.
TEST_F(VsmCliTest, AnImageNamedInNoUtf8TextIsBackedUpOrRefusedCleanly) {
    using json = nlohmann::json;
    const fs::path img = make_image("odd\xff\"name.img", 24,
                                    "label: dos\nstart=2048, size=16M, type=83\n");
    const fs::path out = dir_ / "out";
    run_result r = vsm({"backup", img, "-o", out, "--rounds", "2", "--writer", "random", "--ops",
                        "20", "--incremental-format", "delta"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("which is no UTF-8 text: a delta's map could not name its base"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out));

    r = vsm({"backup", img, "-o", out, "--rounds", "2", "--writer", "random", "--ops", "20",
             "--verify", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["image"], (dir_ / "odd\uFFFD\"name.img").string());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"odd\xff\"name-sda1-1.img", "odd\xff\"name-sda1-2.img"}));
}

// An image cut short: the kernel limits a partition that runs past the image's end to what is
// there, and the run says so before it backs up only that much; a GPT cut short is named as
// the reason why no partition shows.
TEST_F(VsmCliTest, AnImageCutShortIsNamedAsTheReason) {
    const fs::path img = make_image("cut.img", 40, "label: dos\nstart=2048, size=32M, type=83\n");
    fs::resize_file(img, 24u << 20);
    fill_random(img, kStart, (24u << 11) - kStart);
    for (const std::vector<std::string>& choice :
         {std::vector<std::string>{}, std::vector<std::string>{"--partition", "1"}}) {
        const fs::path out = dir_ / ("out" + std::to_string(choice.size()));
        std::vector<std::string> args = {"backup", img, "-o", out, "--rounds", "1", "--quiet"};
        args.insert(args.end(), choice.begin(), choice.end());
        run_result r = vsm(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("vsm: warning: partition 1 of " + img.string() +
                             " runs past the end of the image: only 23.0 MiB of its 32.0 MiB "
                             "are there, and only those are backed up"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file(out / "cut-sda1-1.img") == partition(img, kStart, (24u << 11) - kStart));
    }

    // A GPT disk cut short loses its table (its header names sectors that are gone): the
    // refusal and the whole-disk default say why rather than that there is no table.
    const fs::path gpt = make_image("gpt.img", 40, "label: gpt\nstart=2048, size=8M\n");
    fs::resize_file(gpt, 24u << 20);
    const std::string why = "its protective MBR announces a GPT that the kernel does not accept";
    run_result r = vsm({"backup", gpt, "-o", dir_ / "g", "--partition", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("vsm: error: " + gpt.string() + " has no partition 1 (" + why),
              std::string::npos)
        << r.err;
    r = vsm({"backup", gpt, "-o", dir_ / "g", "--rounds", "1", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vsm: warning: " + gpt.string() + " shows no partition: " + why),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; the whole disk is backed up"), std::string::npos) << r.err;
}

// The disk of an image ends at its last whole sector: a whole-disk backup says that the bytes
// after it are left out, and holds all the rest.
TEST_F(VsmCliTest, BytesPastTheLastWholeSectorAreNamedAsLeftOut) {
    const fs::path img = dir_ / "odd.img";
    std::ofstream(img, std::ios::binary).close();
    fs::resize_file(img, (8u << 20) + 100);
    fill_random(img, 0, 8u << 11);
    run_result r = vsm({"backup", img, "-o", dir_ / "out", "--rounds", "1", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vsm: warning: the last 100 bytes of " + img.string() +
                         " are not a whole 512-byte sector: the disk ends before them, and they "
                         "are not backed up"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(dir_ / "out" / "odd-sda-1.img") == partition(img, 0, 8u << 11));
}

// A file writer that fills the filesystem ends the run with the reason in words: the full
// filesystem, and the writer's files of earlier runs that stay in it.
TEST_F(VsmCliTest, AWriterOnAFullFilesystemSaysSo) {
    const fs::path img = make_image("full.img", 24, "label: dos\nstart=2048, size=20M, type=83\n");
    make_ext4(img, kStart, 20 << 11, 16);
    run_result r = vsm({"backup", img, "-o", dir_ / "out", "--writer", "files", "--ops", "3000",
                        "--rounds", "1", "--quiet"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("vsm: error: the writer stopped early (No space left on device: the "
                         "filesystem is full; the writer's files of earlier runs, named vsmwN_*, "
                         "stay in it)"),
              std::string::npos)
        << r.err;
}

// Partitions as the kernel numbers them, each backed up byte for byte.
TEST_F(VsmCliTest, GptAndLogicalPartitionsAreBackedUpExactly) {
    struct scenario {
        const char* label;
        std::string script;
        int partition;
        std::uint64_t start, sectors;
    };
    const std::vector<scenario> cases = {
        {"gpt", "label: gpt\nstart=2048, size=8M\nstart=18432, size=12M\n", 2, 18432, 24576},
        {"logical", "label: dos\nstart=2048, size=8M, type=83\nstart=18432, size=24M, type=5\n"
                    "start=20480, size=8M, type=83\nstart=38912, size=10M, type=83\n",
         6, 38912, 20480},
        {"logical", "", 5, 20480, 16384},
    };
    fs::path img;
    for (const scenario& c : cases) {
        if (!c.script.empty()) img = make_image(std::string(c.label) + ".img", 40, c.script);
        fill_random(img, c.start, c.sectors);
        const fs::path out = dir_ / ("out-" + std::string(c.label) + std::to_string(c.partition));
        run_result r = vsm({"backup", img, "-o", out, "--partition",
                            std::to_string(c.partition), "--rounds", "1"});
        ASSERT_EQ(r.status, 0) << c.label << "\n" << r.out << r.err;
        const fs::path backup =
            out / (img.stem().string() + "-sda" + std::to_string(c.partition) + "-1.img");
        EXPECT_TRUE(read_file(backup) == partition(img, c.start, c.sectors))
            << c.label << " partition " << c.partition << " not exact";
        EXPECT_LT(allocated(backup), (long long)(c.sectors * 512 * 7 / 8)) << "sparse";
    }

    // The extended container is no target; the default is the first partition with data.
    run_result r = vsm({"backup", img, "-o", dir_ / "x", "--partition", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the extended partition"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--partition 5"), std::string::npos) << r.err;
    r = vsm({"backup", img, "-o", dir_ / "x", "--partition", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("its partitions: 1, 5 and 6"), std::string::npos) << r.err;
    r = vsm({"backup", dir_ / "gpt.img", "-o", dir_ / "y", "--rounds", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("partition 1 at sector 2048"), std::string::npos) << r.out;
}

// With no writer the image is only read: an image nobody may write is backed up (as an
// unprivileged user when the tests run as root, since root may write any file) and unchanged.
TEST_F(VsmCliTest, ReadOnlyImageIsBackedUpWithNoWriter) {
    const fs::path img = make_image("disk.img", 40, "label: dos\nstart=2048, size=32M, type=83\n");
    ASSERT_NO_FATAL_FAILURE(make_ext4(img, kStart, 32 << 11, 8));
    const bytes before = read_file(img);
    fs::permissions(img, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string as_user;
    if (::geteuid() == 0) {
        const std::string setpriv = program("setpriv");
        if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed (Debian util-linux)";
        as_user = setpriv + " --reuid=65534 --regid=65534 --clear-groups ";
    }
    run_result r =
        vsm({"backup", img, "-o", dir_ / "out", "--rounds", "2", "--verify"}, as_user);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("(read-only)"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir_ / "out" / "disk-sda1-1.img") == partition(img, kStart, 32 << 11));
    EXPECT_TRUE(read_file(img) == before);

    r = vsm({"backup", img, "-o", dir_ / "out2", "--rounds", "1", "--writer", "files"}, as_user);
    EXPECT_NE(r.status, 0) << "a writer needs write access";
}

TEST_F(VsmCliTest, RandomWriterOnTheWholeDiskNeedsForce) {
    const fs::path img = make_image("disk.img", 16, "label: dos\nstart=2048, size=8M, type=83\n");
    const bytes before = read_file(img);
    run_result r = vsm({"backup", img, "-o", dir_ / "out", "--partition", "0", "--writer",
                        "random", "--rounds", "1", "--ops", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("partition table included; add --force"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(img) == before);
    r = vsm({"backup", img, "-o", dir_ / "out", "--partition", "0", "--writer", "random",
             "--rounds", "1", "--ops", "5", "--force"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
