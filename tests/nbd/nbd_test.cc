// `vsm serve` with the real NBD clients: each test serves a disk image of its own on a socket
// in a temporary folder and drives it with fio, nbdcopy, nbdinfo and qemu-io as a user would,
// and with `vsm ctl`. A test skips (saying which package to install) only when a client
// program is missing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/protocol.h"
#include "tests/cli/vsm_process.h"
#include "tests/common/eventually.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using bytes = std::vector<unsigned char>;
using vsm::cli::run_vsm;
using vsm::cli::vsm_process;
using vsm::cli::vsm_result;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPart1 = 1 * kMiB;   // sda1: 32 MiB from 1 MiB
constexpr std::uint64_t kPart1Size = 32 * kMiB;
constexpr std::uint64_t kPart2 = 33 * kMiB;  // sda2: 16 MiB after it
constexpr std::uint64_t kImageSize = 64 * kMiB;

std::string program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bytes read_file(const fs::path& p, std::uint64_t offset = 0, std::uint64_t len = ~0ull) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(std::streamoff(offset));
    bytes out;
    std::vector<char> buf(1 << 16);
    while (len && f.read(buf.data(), std::streamsize(std::min<std::uint64_t>(buf.size(), len)))
                      .gcount()) {
        out.insert(out.end(), buf.data(), buf.data() + f.gcount());
        len -= std::uint64_t(f.gcount());
    }
    return out;
}

void write_file(const fs::path& p, const bytes& data, std::uint64_t offset = 0) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) f.open(p, std::ios::binary | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&b[i], &v, std::min<std::size_t>(8, n - i));
    }
    return b;
}

// The first runs of differing sectors (ascending byte offsets) as "offset+length", marked when
// the copy holds zeros there: their sizes and places tell faults apart (a 4 KiB run is one
// client write that reached the snapshot, a 64 KiB run a chunk copied or placed wrongly, zeros
// preserved data read back from where nothing was written).
std::string differing_runs(const bytes& copy, const std::vector<std::uint64_t>& sectors) {
    std::string out;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i + 1;
        while (j < sectors.size() && sectors[j] == sectors[j - 1] + 512) ++j;
        const std::uint64_t start = sectors[i], len = (j - i) * 512;
        if (++runs <= 8) {
            const bool zeros = std::all_of(copy.begin() + long(start),
                                           copy.begin() + long(start + len),
                                           [](unsigned char c) { return c == 0; });
            out += (out.empty() ? "" : ", ") + std::to_string(start) + "+" + std::to_string(len) +
                   (zeros ? " zeros" : "");
        }
        i = j;
    }
    return std::to_string(runs) + " runs: " + out + (runs > 8 ? ", ..." : "");
}

// The environment nbdkit needs to load a plugin built with a sanitizer: its runtime first.
std::vector<std::string> server_env() {
#if defined(VSM_SANITIZER_RUNTIME)
    return {std::string("LD_PRELOAD=") + VSM_SANITIZER_RUNTIME};
#else
    return {};
#endif
}

class NbdTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [tool, pkg] : {std::pair{"nbdkit", "nbdkit"}, {"sfdisk", "fdisk"}})
            if (program(tool).empty()) GTEST_SKIP() << tool << " is not installed (Debian package " << pkg << ")";
        dir_ = fs::temp_directory_path() /
               ("vsm-nbd-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        image_ = dir_ / "disk.img";
        sock_ = (dir_ / "nbd.sock").string();
    }
    void TearDown() override {
        // A server still running stops as Ctrl-C stops it, and must end well (a sanitizer's
        // report fails it).
        if (server_ && server_->started()) {
            server_->signal(SIGINT);
            EXPECT_EQ(server_->wait(), 0) << server_->err();
        }
        server_.reset();
        // A daemon that a failed test left behind.
        if (daemon_ > 0 && fs::exists(dir_ / "server.pid")) ::kill(daemon_, SIGKILL);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void need(const char* tool, const char* pkg) {
        if (program(tool).empty()) GTEST_SKIP() << tool << " is not installed (Debian package " << pkg << ")";
    }

    // A 64 MiB image with a DOS table: sda1 32 MiB (holding `fill`, or zeros), sda2 16 MiB.
    void make_image(const bytes& fill = {}) {
        { std::ofstream(image_, std::ios::binary); }
        fs::resize_file(image_, kImageSize);
        vsm_result r = sh("printf 'label: dos\\nstart=2048, size=65536\\nstart=67584, size=32768\\n'"
                          " | sfdisk -q " + image_.string());
        ASSERT_EQ(r.status, 0) << r.err;
        if (!fill.empty()) write_file(image_, fill, kPart1);
    }

    // Starts `vsm serve` on the image and waits until its control socket answers.
    void serve(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"serve", image_.string(), "--socket", sock_};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<vsm_process>(args, dir_, server_env());
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(wait_ready()) << server_->err();
    }

    bool wait_ready() {
        return testutil::eventually([&] {
            std::string e;
            int fd = serve::connect_unix(serve::control_path_for(sock_), &e);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
    }

    vsm_result sh(const std::string& cmd) { return run_vsm({"-c", cmd}, dir_, {}, "/bin/sh"); }
    vsm_result run(const std::string& prog, const std::vector<std::string>& args) {
        return run_vsm(args, dir_, {}, program(prog.c_str()));
    }

    // `vsm ctl --socket S args...`: its answer, the one JSON line on standard output.
    json ctl(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> a = {"ctl", "--socket", sock_};
        a.insert(a.end(), args.begin(), args.end());
        vsm_result r = run_vsm(a, dir_);
        if (status) *status = r.status;
        json j = json::parse(r.out, nullptr, false);
        if (j.is_discarded()) ADD_FAILURE() << "no JSON answer to ctl: " << r.out << r.err;
        return j;
    }

    std::string uri(const std::string& exp) const {
        return "nbd+unix:///" + exp + "?socket=" + sock_;
    }

    std::set<std::string> exports() {
        vsm_result r = run("nbdinfo", {"--list", "--json", uri("")});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> names;
        json j = json::parse(r.out, nullptr, false);
        for (const json& e : j.value("exports", json::array())) names.insert(e.value("export-name", ""));
        return names;
    }

    bytes copy_export(const std::string& exp, const std::string& file) {
        vsm_result r = run("nbdcopy", {uri(exp), (dir_ / file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir_ / file);
    }

    static inline int counter_ = 0;
    fs::path dir_, image_;
    std::string sock_;
    std::unique_ptr<vsm_process> server_;
    pid_t daemon_ = -1;
};

// The main use: fio writes random data to sda1 while a snapshot starts; nbdcopy copies the
// snapshot device byte-exact as the partition was at the start (the reference captured with
// the disk's writes held), and the change records name every sector fio changed after it.
TEST_F(NbdTest, SnapshotOfPartitionUnderFio) {
    need("fio", "fio");
    need("nbdcopy", "libnbd-bin");
    make_image(random_bytes(kPart1Size, 1));
    serve();
    constexpr std::uint64_t kFioRegion = 8 * kMiB;
    vsm_process fio({"--name=w", "--ioengine=nbd", "--uri=" + uri("sda1"), "--rw=randwrite",
                     "--bs=4k", "--iodepth=8", "--size=" + std::to_string(kFioRegion),
                     "--time_based", "--runtime=6", "--refill_buffers", "--norandommap"},
                    dir_, {}, program("fio"));
    ASSERT_TRUE(testutil::eventually([&] {
        return (fio.out() + fio.err()).find("connected to NBD server") != std::string::npos;
    })) << fio.out() << fio.err();

    int st = -1;
    json snap = ctl({"snapshot", "sda1", "--tracking", "--reference", "ref.img"}, &st);
    ASSERT_EQ(st, 0) << snap.dump();
    EXPECT_EQ(snap["export"], "vsm1");
    EXPECT_EQ(snap["device"], "sda1");
    EXPECT_TRUE(snap.contains("freeze_ms"));

    // Copied while fio goes on writing the partition.
    const bytes copy = copy_export("vsm1", "copy.img");
    const bytes ref = read_file(dir_ / "ref.img");
    ASSERT_EQ(ref.size(), kPart1Size);
    ASSERT_EQ(copy.size(), ref.size());
    std::vector<std::uint64_t> differ;
    for (std::uint64_t s = 0; s < kPart1Size; s += 512)
        if (std::memcmp(&copy[s], &ref[s], 512) != 0) differ.push_back(s);
    EXPECT_TRUE(differ.empty()) << differ.size() << " sectors of the snapshot copy differ from "
                                << "the partition at the start (" << differing_runs(copy, differ)
                                << "); sessions " << ctl({"list"}).dump() << "; log "
                                << ctl({"log"}).dump() << "; server " << server_->err();
    EXPECT_EQ(fio.wait(), 0) << fio.err();

    json ch = ctl({"changes", "sda1"}, &st);
    ASSERT_EQ(st, 0) << ch.dump();
    EXPECT_TRUE(ch["tracking_complete"]);
    EXPECT_EQ(ch["session"], 1);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ext;
    for (const json& e : ch["extents"]) {
        ext.emplace_back(e["offset"], e["length"]);
        EXPECT_LE(ext.back().first + ext.back().second, kFioRegion) << "a change fio never made";
    }
    const bytes now = copy_export("sda1", "now.img");
    ASSERT_EQ(now.size(), kPart1Size);
    std::uint64_t changed = 0, missed = 0;
    for (std::uint64_t s = 0; s < kPart1Size; s += 512) {
        if (std::memcmp(&now[s], &ref[s], 512) == 0) continue;
        ++changed;
        bool named = false;
        for (auto [off, len] : ext) named = named || (s >= off && s + 512 <= off + len);
        if (!named) ++missed;
    }
    EXPECT_GT(changed, 0u) << "fio wrote nothing after the start";
    EXPECT_EQ(missed, 0u) << "sectors changed after the start that no change extent names";
    EXPECT_EQ(ctl({"stop", "1"}, &st)["ok"], true);
}

// A client holding the snapshot device open makes its stop answer busy with the driver's text;
// once the client is gone the stop succeeds and the export goes. The exports are the devices as
// they appear, and the snapshot device while its session runs.
TEST_F(NbdTest, StopIsBusyWhileAClientReadsTheSnapshot) {
    need("nbdcopy", "libnbd-bin");
    need("nbdinfo", "libnbd-bin");
    make_image(random_bytes(kPart1Size, 2));
    serve();
    EXPECT_EQ(exports(), (std::set<std::string>{"sda", "sda1", "sda2"}));
    int st = -1;
    ASSERT_EQ(ctl({"snapshot", "sda1"}, &st)["export"], "vsm1");
    EXPECT_EQ(exports(), (std::set<std::string>{"sda", "sda1", "sda2", "vsm1"}));

    // nbdcopy blocks on a pipe nobody reads until the reader is told to go on. Its opens of
    // vsm1 show in the driver's log (nbdinfo's listing above opened it too).
    auto opens = [&] {
        const std::string log = ctl({"log"})["lines"].dump();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("inc_device_user: 1,", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::size_t opened = opens();
    const fs::path go = dir_ / "go";
    vsm_process reader({"-c", "nbdcopy '" + uri("vsm1") + "' - | { while [ ! -e " + go.string() +
                                  " ]; do sleep 0.05; done; cat > /dev/null; }"},
                       dir_, {}, "/bin/sh");
    ASSERT_TRUE(testutil::eventually([&] { return opens() > opened; })) << "nbdcopy never opened vsm1";
    json busy = ctl({"stop", "1"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(busy["ok"], false);
    EXPECT_EQ(busy.value("driver", ""),
              "vsm: ERROR: Can not stop mounted vsm session vsm1, please unmount and try again.");
    EXPECT_EQ(ctl({"list"})["sessions"].size(), 1u);

    { std::ofstream(go.string()); }
    EXPECT_EQ(reader.wait(), 0) << reader.err();
    json stopped = ctl({"stop", "1"}, &st);
    EXPECT_EQ(st, 0) << stopped.dump();
    EXPECT_EQ(exports(), (std::set<std::string>{"sda", "sda1", "sda2"}));
    EXPECT_TRUE(ctl({"list"})["sessions"].empty());
}

// Zero writes and trims to the origin go through the driver like any write: the snapshot keeps
// what the chunk held, the change records name the range, and partial-sector writes keep the
// rest of their sectors.
TEST_F(NbdTest, ZeroesTrimsAndPartialWritesPassTheWritePath) {
    need("qemu-io", "qemu-utils");
    need("nbdcopy", "libnbd-bin");
    const bytes before = random_bytes(kPart1Size, 3);
    make_image(before);
    serve();
    int st = -1;
    ASSERT_EQ(ctl({"snapshot", "sda1", "--tracking"}, &st)["ok"], true);
    vsm_result q = run("qemu-io", {"-f", "raw", uri("sda1"), "-c", "write -z 65536 131072", "-c",
                                   "discard 1048576 65536", "-c", "write -P 0xab 1000 100"});
    ASSERT_EQ(q.status, 0) << q.out << q.err;

    EXPECT_TRUE(copy_export("vsm1", "snap.img") == before);
    bytes expect = before;
    std::fill(expect.begin() + 65536, expect.begin() + 65536 + 131072, 0);
    std::fill(expect.begin() + kMiB, expect.begin() + kMiB + 65536, 0);
    std::fill(expect.begin() + 1000, expect.begin() + 1100, 0xab);
    EXPECT_TRUE(copy_export("sda1", "now.img") == expect);

    json ch = ctl({"changes", "sda1"}, &st);
    json want = json::array({{{"offset", 512}, {"length", 1024}},
                             {{"offset", 65536}, {"length", 131072}},
                             {{"offset", kMiB}, {"length", 65536}}});
    EXPECT_EQ(ch["extents"], want);
}

// Full and incremental backups by the service: each equals the partition at its start; the
// incremental reads only what changed, and only builds on the latest backup.
TEST_F(NbdTest, FullAndIncrementalBackups) {
    need("nbdcopy", "libnbd-bin");
    const bytes first = random_bytes(kPart1Size, 4);
    make_image(first);
    serve();
    int st = -1;
    json full = ctl({"backup", "sda1", "-o", "full.img"}, &st);
    ASSERT_EQ(st, 0) << full.dump();
    EXPECT_EQ(full["incremental"], false);
    EXPECT_TRUE(read_file(dir_ / "full.img") == first);

    // Three chunks written anew at the partition's start.
    const bytes patch = random_bytes(3 * 65536, 5);
    bytes second = first;
    std::copy(patch.begin(), patch.end(), second.begin());
    write_file(dir_ / "patch.bin", patch);
    ASSERT_EQ(run("nbdcopy", {(dir_ / "patch.bin").string(), uri("sda1")}).status, 0);
    json inc = ctl({"backup", "sda1", "-o", "inc.img", "--incremental", "full.img"}, &st);
    ASSERT_EQ(st, 0) << inc.dump();
    EXPECT_EQ(inc["incremental"], true);
    EXPECT_LT(inc["bytes_read"].get<std::uint64_t>(), kPart1Size / 8);
    EXPECT_TRUE(read_file(dir_ / "inc.img") == second);

    ASSERT_EQ(::link((dir_ / "inc.img").c_str(), (dir_ / "inc-link.img").c_str()), 0);
    fs::create_directory(dir_ / "a-folder");
    struct refusal {
        std::vector<std::string> args;
        std::string text;
    };
    for (const refusal& r : std::vector<refusal>{
             {{"backup", "sda1", "-o", "again.img", "--incremental", "full.img"},
              "the changes since"},
             {{"backup", "sda1", "-o", "inc.img"}, "exists; --force overwrites it"},
             {{"backup", "sda1", "-o", "a-folder", "--force"},
              "a-folder is a directory, not a file; the output is an image file"},
             {{"backup", "sda1", "-o", "inc-link.img", "--incremental", "inc.img", "--force"},
              "the output must not be the base"},
             {{"backup", "sdb", "-o", "x.img"}, "no device sdb"}}) {
        json j = ctl(r.args, &st);
        EXPECT_EQ(st, 1) << j.dump();
        EXPECT_NE(j.value("error", "").find(r.text), std::string::npos) << j.dump();
    }
    EXPECT_TRUE(read_file(dir_ / "inc.img") == second);
    EXPECT_TRUE(fs::is_directory(dir_ / "a-folder"));
    EXPECT_TRUE(ctl({"list"})["sessions"].empty());
}

// Ctrl-C on `vsm ctl backup` abandons the backup: ctl says so and answers 130 at once, the
// service sees its client gone, stops the backup before its next read and removes the partial
// file; the next backup runs. (The partition is 8 GiB of holes, read for seconds, so that the
// interrupt comes while the backup reads.)
TEST_F(NbdTest, InterruptedCtlBackupIsStoppedByTheService) {
    { std::ofstream(image_, std::ios::binary); }
    fs::resize_file(image_, 8ull << 30);
    ASSERT_EQ(sh("printf 'label: dos\\nstart=2048\\n' | sfdisk -q " + image_.string()).status, 0);
    serve();
    const fs::path out = dir_ / "abandoned.img";
    vsm_process ctl_run({"ctl", "--socket", sock_, "--progress", "backup", "sda1", "-o", out.string()},
                        dir_);
    ASSERT_TRUE(ctl_run.wait_for_err(" of 8.0 GiB")) << ctl_run.err();
    ctl_run.signal(SIGINT);
    EXPECT_EQ(ctl_run.wait(), 130) << ctl_run.out();
    EXPECT_NE(ctl_run.err().find("vsm: error: interrupted by SIGINT: the backup was abandoned; "
                                 "the service stops it and removes " + out.string()),
              std::string::npos)
        << ctl_run.err();
    EXPECT_TRUE(ctl_run.out().empty()) << ctl_run.out();
    EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(out); }));
    EXPECT_TRUE(testutil::eventually([&] { return ctl({"list"})["sessions"].empty(); }));
    int st = -1;
    json again = ctl({"snapshot", "sda1"}, &st);
    EXPECT_EQ(st, 0) << again.dump();
}

// A service that cannot start (its image is locked by one that serves it, or is a FIFO) says why
// and leaves nothing behind, in the foreground and as a daemon: no socket, control socket or pid
// file naming a process that is gone.
TEST_F(NbdTest, AServiceThatCannotStartLeavesNoSocketOrPidFile) {
    make_image();
    serve();
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "foreground");
        const std::string sock = (dir_ / "second.sock").string();
        std::vector<std::string> args = {"serve", image_.string(), "--socket", sock};
        if (daemon) args.insert(args.end(), {"--daemon", "--pid-file", "second.pid"});
        vsm_result r = run_vsm(args, dir_, server_env());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(image_.string() + " is in use by another vsm run"), std::string::npos)
            << r.err;
        for (const std::string& left : {sock, serve::control_path_for(sock),
                                        (dir_ / "second.pid").string()})
            EXPECT_FALSE(fs::exists(left)) << left << " was left behind";
    }
    EXPECT_EQ(ctl({"version"})["ok"], true) << "the first service goes on";

    // A FIFO is refused before anything opens it (an open would wait for a writer).
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    vsm_result r = run_vsm({"serve", fifo.string(), "--socket", (dir_ / "f.sock").string()}, dir_,
                           server_env());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vsm: error: cannot attach " + fifo.string() +
                         " as a disk: it is a FIFO, not a regular file"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "f.sock"));
}

// --force overwrites an old backup, never a file in use: the served image (by its name or
// another link to it), a COW file of a session that runs, or an image another vsm run holds.
// Each stays as it was and the service goes on.
TEST_F(NbdTest, ABackupNeverOverwritesAFileInUse) {
    need("nbdcopy", "libnbd-bin");
    const bytes data = random_bytes(kPart1Size, 9);
    make_image(data);
    serve();
    const bytes disk = read_file(image_);
    ASSERT_EQ(::link(image_.c_str(), (dir_ / "alias.img").c_str()), 0);
    int st = -1;
    json snap = ctl({"snapshot", "sda2"}, &st);
    ASSERT_EQ(st, 0) << snap.dump();
    const std::string cow = snap["cow_files"][0];
    const bytes cow_before = read_file(cow);
    // An image another vsm run holds: its lock, as a run takes it.
    const fs::path other = dir_ / "other.img";
    write_file(other, random_bytes(4096, 10));
    const int other_fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other_fd, LOCK_EX | LOCK_NB), 0);
    for (const auto& [out, why] : std::vector<std::pair<std::string, std::string>>{
             {image_.string(), "the service serves it"},
             {(dir_ / "alias.img").string(), "the service serves it"},
             {cow, "it is a COW file of session 1"},
             {other.string(), "another vsm run holds its lock"}}) {
        json j = ctl({"backup", "sda1", "-o", out, "--force"}, &st);
        EXPECT_EQ(st, 1) << out << ": " << j.dump();
        EXPECT_EQ(j.value("error", ""), out + " is in use (" + why + "): a backup never overwrites it")
            << j.dump();
    }
    ::close(other_fd);
    EXPECT_TRUE(read_file(image_) == disk);
    EXPECT_TRUE(read_file(cow) == cow_before);
    EXPECT_TRUE(read_file(other) == random_bytes(4096, 10));
    EXPECT_TRUE(copy_export("vsm1", "snap.img") == read_file(image_, kPart2, 16 * kMiB));
    EXPECT_EQ(ctl({"backup", "sda1", "-o", "full.img", "--force"}, &st)["ok"], true);
    EXPECT_TRUE(read_file(dir_ / "full.img") == data);
}

// The control socket: mode 0600, one JSON object per line both ways on one connection, every
// failure an error object and a failing exit status.
TEST_F(NbdTest, ControlSocketAndErrors) {
    make_image();
    serve();
    const std::string ctl_path = serve::control_path_for(sock_);
    struct stat sb;
    ASSERT_EQ(::stat(ctl_path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    std::string e;
    serve::line_channel ch(serve::connect_unix(ctl_path, &e));
    ASSERT_GE(ch.fd(), 0) << e;
    std::string line;
    ASSERT_TRUE(ch.write_line(R"({"command":"version"})") && ch.read_line(line));
    EXPECT_EQ(json::parse(line)["driver"], "4.6.0 build 27");
    ASSERT_TRUE(ch.write_line("not json") && ch.read_line(line));
    EXPECT_EQ(json::parse(line)["ok"], false);
    ASSERT_TRUE(ch.write_line(R"({"command":"list"})") && ch.read_line(line));
    EXPECT_TRUE(json::parse(line)["sessions"].empty());

    struct refusal {
        std::vector<std::string> args;
        std::string text;
    };
    for (const refusal& r : std::vector<refusal>{
             {{"snapshot", "sdz"}, "no device sdz (the machine has sda, sda1, sda2)"},
             {{"stop", "7"}, "no session 7 runs"},
             {{"changes", "sda2"}, "no change tracking on sda2"}}) {
        int st = -1;
        json j = ctl(r.args, &st);
        EXPECT_EQ(st, 1) << j.dump();
        EXPECT_EQ(j["ok"], false);
        EXPECT_NE(j.value("error", "").find(r.text), std::string::npos) << j.dump();
    }
    vsm_result none = run_vsm({"ctl", "--socket", (dir_ / "nothing.sock").string(), "list"}, dir_);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("cannot connect"), std::string::npos) << none.err;
}

// Paths that are no UTF-8 text (byte 0xfe), which the JSON of the control protocol cannot hold:
// a COW folder of the service shows in the answers with U+FFFD in its place, and the service
// goes on (an answer it could not write ended it, its sockets and COW files left behind); a
// path of a request is refused by vsm ctl before it connects (exit 2), not sent mangled.
TEST_F(NbdTest, PathsOfNoUtf8TextNeitherEndTheServiceNorGoAstray) {
    make_image();
    const fs::path cow = dir_ / "cow\xfe";
    fs::create_directories(cow);
    serve({"--cow-dir", cow.string()});
    int st = -1;
    json snap = ctl({"snapshot", "sda1"}, &st);
    ASSERT_EQ(st, 0) << snap.dump();
    EXPECT_EQ(snap["cow_files"][0].get<std::string>().rfind((dir_ / "cow\uFFFD/").string(), 0), 0u)
        << snap.dump();
    json list = ctl({"list"}, &st);
    EXPECT_EQ(st, 0) << list.dump();
    EXPECT_EQ(list["sessions"].size(), 1u) << list.dump();

    const fs::path ref = dir_ / "ref\xff.img";
    vsm_result r = run_vsm({"ctl", "--socket", sock_, "snapshot", "sda2", "--reference", ref.string()},
                           dir_);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("no UTF-8 text, which the control protocol (JSON) cannot carry"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(ref));
    EXPECT_EQ(ctl({"list"})["sessions"].size(), 1u);
    EXPECT_EQ(ctl({"stop", "1"}, &st)["ok"], true);
}

// Backups and snapshot references asked for at once, on connections of their own, all naming
// one new file: one makes it, and every other is refused as the file exists (none waited for
// the one before and wrote the file over, without --force, once it was made).
TEST_F(NbdTest, RequestsAtOnceForOneNewFileMakeItOnce) {
    make_image(random_bytes(kPart1Size, 11));
    serve();
    constexpr int kAtOnce = 4;
    for (const char* command : {"backup", "snapshot"}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(command) + " round " + std::to_string(round));
            const std::string file =
                (dir_ / (std::string(command) + std::to_string(round) + ".img")).string();
            const json req = std::string(command) == "backup"
                                 ? json{{"command", "backup"}, {"device", "sda1"}, {"output", file}}
                                 : json{{"command", "snapshot"}, {"device", "sda1"},
                                        {"reference", file}};
            std::vector<std::unique_ptr<serve::line_channel>> chs;
            for (int i = 0; i < kAtOnce; ++i) {
                std::string e;
                chs.push_back(std::make_unique<serve::line_channel>(
                    serve::connect_unix(serve::control_path_for(sock_), &e)));
                ASSERT_GE(chs.back()->fd(), 0) << e;
            }
            for (auto& ch : chs) ASSERT_TRUE(ch->write_line(req.dump()));
            int made = 0;
            for (auto& ch : chs) {
                std::string line;
                json a;
                do {
                    ASSERT_TRUE(ch->read_line(line));
                    a = json::parse(line, nullptr, false);
                } while (a.contains("progress"));
                if (a.value("ok", false)) {
                    ++made;
                    if (a.contains("id")) {
                        EXPECT_EQ(ctl({"stop", std::to_string(int(a["id"]))})["ok"], true);
                    }
                } else {
                    EXPECT_EQ(a.value("error", ""), file + (std::string(command) == "backup"
                                                                ? " exists; --force overwrites it"
                                                                : " exists; the reference is made anew"))
                        << a.dump();
                }
            }
            EXPECT_EQ(made, 1);
        }
    }
}

// A snapshot whose start fails leaves no reference behind: a copy that stands for no snapshot
// (here the COW folder is missing, so the start fails once the reference has been copied).
TEST_F(NbdTest, AFailedStartLeavesNoReference) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer's runtime, the first strerror() in the service (the COW file's error)
    // leaves glibc's locale lock with a reader count below zero, and nbdkit then waits forever
    // in its exit (libp11-kit's freelocale): any error the service words with errno does so.
    GTEST_SKIP() << "nbdkit hangs at its exit under the sanitizer once the service used strerror";
#endif
    make_image(random_bytes(kPart1Size, 12));
    serve();
    const fs::path ref = dir_ / "ref.img";
    int st = -1;
    json j = ctl({"snapshot", "sda1", "--reference", ref.string(), "--cow-dir",
                  (dir_ / "missing").string()},
                 &st);
    EXPECT_EQ(st, 1) << j.dump();
    EXPECT_NE(j.value("error", "").find("did not start"), std::string::npos) << j.dump();
    EXPECT_FALSE(fs::exists(ref));
    EXPECT_TRUE(ctl({"list"})["sessions"].empty());
    j = ctl({"snapshot", "sda1", "--reference", ref.string()}, &st);
    EXPECT_EQ(st, 0) << j.dump();
    EXPECT_TRUE(read_file(ref) == random_bytes(kPart1Size, 12));
    EXPECT_EQ(ctl({"stop", "1"})["ok"], true);
}

// A backup of the service holds its output's lock until it has made it, as a backup run holds
// its files': a `vsm backup --force` run whose backup has that name is refused meanwhile,
// rather than writing into the file under the service's backup, which then answered ok over
// an image that was neither. The backup is held in the middle by a client that does not read
// its progress lines (a backup of 512 MiB sends more than the socket holds).
TEST_F(NbdTest, ABackupInProgressKeepsItsOutputFromOtherRuns) {
    { std::ofstream(image_, std::ios::binary); }
    fs::resize_file(image_, 512 * kMiB);
    ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=65536\\n' | sfdisk -q " + image_.string())
                  .status,
              0);
    write_file(image_, random_bytes(kMiB, 13), 300 * kMiB);
    serve();
    const fs::path other = dir_ / "x.img";
    { std::ofstream(other, std::ios::binary); }
    fs::resize_file(other, 8 * kMiB);
    ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=8192\\n' | sfdisk -q " + other.string())
                  .status,
              0);
    const fs::path out = dir_ / "x-sda1-1.img";

    std::string e;
    serve::line_channel ch(serve::connect_unix(serve::control_path_for(sock_), &e));
    ASSERT_GE(ch.fd(), 0) << e;
    ASSERT_TRUE(ch.write_line(json{{"command", "backup"}, {"device", "sda"}, {"output", out.string()}}
                                  .dump()));
    std::string line;
    ASSERT_TRUE(ch.read_line(line));
    ASSERT_NE(line.find("progress"), std::string::npos) << line;

    vsm_result run = run_vsm({"backup", other.string(), "-o", dir_.string(), "--rounds", "1",
                              "--force"},
                             dir_);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(out.string() + " is in use by another vsm run"), std::string::npos)
        << run.err;

    json answer;
    do {
        ASSERT_TRUE(ch.read_line(line));
        answer = json::parse(line, nullptr, false);
    } while (answer.contains("progress"));
    EXPECT_EQ(answer.value("ok", false), true) << line;
    EXPECT_EQ(sh("cmp " + out.string() + " " + image_.string()).status, 0);
}

// SIGTERM stops the daemon cleanly with a session running: the image holds what the clients
// wrote (an ext4 filesystem, clean for e2fsck), and the sockets, pid file and COW files are gone.
TEST_F(NbdTest, SigtermLeavesTheImageConsistent) {
    need("nbdcopy", "libnbd-bin");
    need("mke2fs", "e2fsprogs");
    need("e2fsck", "e2fsprogs");
    make_image();
    fs::create_directories(dir_ / "tree");
    write_file(dir_ / "tree" / "a.bin", random_bytes(3 * kMiB + 17, 6));
    const fs::path fsimg = dir_ / "fs.img";
    ASSERT_EQ(sh("mke2fs -q -F -t ext4 -d tree fs.img 32M").status, 0);
    const fs::path cow = dir_ / "cow";
    std::vector<std::string> args = {"serve",    image_.string(), "--socket",   sock_,
                                     "--daemon", "--pid-file",   "server.pid", "--cow-dir",
                                     cow.string()};
    vsm_result d = run_vsm(args, dir_, server_env());
    ASSERT_EQ(d.status, 0) << d.err;
    const bytes pidtext = read_file(dir_ / "server.pid");
    const pid_t pid = daemon_ = std::stoi(std::string(pidtext.begin(), pidtext.end()));
    ASSERT_EQ(run("nbdcopy", {fsimg.string(), uri("sda1")}).status, 0);
    int st = -1;
    ASSERT_EQ(ctl({"snapshot", "sda1", "--tracking"}, &st)["ok"], true);
    EXPECT_FALSE(fs::is_empty(cow));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(testutil::eventually([&] { return !fs::exists(dir_ / "server.pid"); }))
        << "the server did not end cleanly";
    EXPECT_TRUE(testutil::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidtext, comm, state;
        return !(stat >> pidtext >> comm >> state) || state == "Z";
    }));
    EXPECT_FALSE(fs::exists(sock_));
    EXPECT_FALSE(fs::exists(serve::control_path_for(sock_)));
    EXPECT_TRUE(fs::is_empty(cow));

    const bytes part = read_file(image_, kPart1, kPart1Size);
    EXPECT_TRUE(part == read_file(fsimg));
    write_file(dir_ / "part.img", part);
    vsm_result fsck = run("e2fsck", {"-fn", (dir_ / "part.img").string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

// TCP only when asked, and on the loopback address unless one is given.
TEST_F(NbdTest, TcpOnLoopback) {
    need("nbdinfo", "libnbd-bin");
    make_image();
    // A free port: bound and released by the kernel's choice.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    ::close(s);
    const std::string control = (dir_ / "tcp.ctl").string();
    server_ = std::make_unique<vsm_process>(
        std::vector<std::string>{"serve", image_.string(), "--tcp", port, "--control", control},
        dir_, server_env());
    ASSERT_TRUE(testutil::eventually([&] { return fs::exists(control); })) << server_->err();
    vsm_result r = run("nbdinfo", {"--size", "nbd://127.0.0.1:" + port + "/sda1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(kPart1Size) + "\n");
    vsm_result tcp = sh("grep -i ':" + [&] {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", unsigned(std::stoi(port)));
        return std::string(hex);
    }() + " 00000000:0000 0A' /proc/net/tcp");
    EXPECT_NE(tcp.out.find("0100007F:"), std::string::npos) << "listens beyond loopback: " << tcp.out;
}

}  // namespace
