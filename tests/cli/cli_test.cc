// The vsm program as a user runs it: the binary in a child process, on disk images the tests
// make with the project's own tools (agent::make_disk, which runs mke2fs), its streams read while
// it runs, signals sent to it, and what it leaves on disk looked at afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/e2fs.h"
#include "tests/cli/vsm_process.h"
#include "tests/common/eventually.h"

namespace vsm::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kPartStart = 2048;  // sectors: the partition begins 1 MiB in

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("vsm-cli-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A disk image in the test's folder: an MBR with partition 1 of `mib` MiB at sector 2048,
    // holding a fresh ext4 filesystem unless `ext` is false.
    std::string makeDisk(const std::string& name, unsigned mib, bool ext = true) {
        agent::disk_layout layout;
        layout.parts.push_back({kPartStart, std::uint64_t(mib) << 11});
        std::string err;
        const std::string path = (dir_ / name).string();
        if (!agent::make_disk(path, layout, ext, &err)) ADD_FAILURE() << err;
        return path;
    }
    bool haveMke2fs() const { return !agent::e2fs_program("mke2fs").empty(); }

    // e2fsck -fn of the ext filesystem on partition 1 of a disk image: its exit status.
    int fsckSource(const std::string& image) {
        agent::fsck_result f =
            agent::fsck_image(image + "?offset=" + std::to_string(kPartStart * 512));
        EXPECT_TRUE(f.ran);
        EXPECT_EQ(f.status, 0) << f.output;
        return f.status;
    }

    // Every file under the test's folder whose name marks it a COW file.
    std::vector<std::string> cowFiles() const {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.path().filename().string().find(".cow_vsm") != std::string::npos)
                found.push_back(e.path().string());
        return found;
    }
    // The names in a folder; empty when it does not exist.
    std::set<std::string> namesIn(const fs::path& dir) const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
        return names;
    }
    static std::string fileText(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

    fs::path dir_;
};

// Two runs at once on two images, sharing one output folder (and so one COW folder) that also
// holds a user's file with the name both runs' COW files once had: each run's backups verify,
// and the user's file is left as it was.
TEST_F(CliTest, TwoRunsSharingAnOutputFolderBothVerify) {
    if (!haveMke2fs()) GTEST_SKIP() << "mke2fs is not installed";
    const std::string a = makeDisk("a.img", 32), b = makeDisk("b.img", 32);
    fs::create_directory(dir_ / "out");
    std::ofstream(dir_ / "out" / "sda1.cow_vsm1.0") << "a user's file";
    auto args = [](const std::string& image) {
        return std::vector<std::string>{"backup", image, "-o", "out", "--writer", "files",
                                        "--ops", "100", "--rounds", "2", "--verify", "--json",
                                        "--quiet"};
    };
    vsm_process pa(args(a), dir_), pb(args(b), dir_);
    const int sa = pa.wait(), sb = pb.wait();
    for (auto [status, p] : {std::pair{sa, &pa}, std::pair{sb, &pb}}) {
        EXPECT_EQ(status, 0) << p->err();
        json j = json::parse(p->out(), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << p->out();
        EXPECT_EQ(j["result"], "verified") << p->err();
        ASSERT_EQ(j["rounds"].size(), 2u);
        for (const json& r : j["rounds"]) EXPECT_EQ(r["verified"], true) << r.dump();
    }
    EXPECT_EQ(namesIn(dir_ / "out"),
              (std::set<std::string>{"a-sda1-1.img", "a-sda1-2.img", "b-sda1-1.img",
                                     "b-sda1-2.img", "sda1.cow_vsm1.0"}));
    EXPECT_EQ(fileText(dir_ / "out" / "sda1.cow_vsm1.0"), "a user's file");
}

// A run in a folder where another run is making a delta goes on: that round's map is empty
// until it ends, but the other run holds the locks of its files (and of the base they build
// on), so nothing this run claims can be that base. The files of such a round are made and
// held here as a run holds them. Once nothing holds them, a map that cannot be read refuses
// the run as before (its base cannot be told).
TEST_F(CliTest, ARunGoesOnBesideTheDeltaInProgressOfAnother) {
    const std::string b = makeDisk("b.img", 8, false);
    fs::create_directory(dir_ / "out");
    std::vector<int> held;
    for (const char* name : {"a-sda1-1.img", "a-sda1-2.img", "a-sda1-2.delta", "a-sda1-2.delta.json"}) {
        const fs::path f = dir_ / "out" / name;
        std::ofstream(f).close();
        held.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    const std::vector<std::string> args = {"backup", b, "-o", "out", "--rounds", "2",
                                           "--incremental-format", "delta", "--force"};
    vsm_result r = run_vsm(args, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int fd : held) ::close(fd);
    r = run_vsm(args, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("out/a-sda1-2.delta.json is not a valid delta map"), std::string::npos)
        << r.err;
}

// A run holds the lock of every file of its rounds to its end: a run of many rounds under a
// low soft limit of open files still makes them all (it raises the limit to the hard one).
TEST_F(CliTest, ManyRoundsFitUnderALowSoftLimitOfOpenFiles) {
    const std::string image = makeDisk("disk.img", 2, false);
    vsm_result r = run_vsm({"-c", "ulimit -Sn 64 && exec \"$0\" backup disk.img -o out --rounds 60 "
                                  "--incremental-format delta --quiet",
                            VSM_BINARY},
                           dir_, {}, "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(namesIn(dir_ / "out").size(), 1u + 59 * 2) << r.err;
}

// Under a hard limit of open files too low for the locks a run would hold, the run is refused
// before it writes anything, with the reason; a run failed half-way instead, its round's error
// an open that ran out of descriptors, after a note that the previous image did not match the
// device. A run that fits goes on as ever.
TEST_F(CliTest, ARunWhoseLocksCannotFitIsRefusedBeforeItBegins) {
    const std::string image = makeDisk("disk.img", 2, false);
    auto run = [&](int rounds) {
        return run_vsm({"-c", "ulimit -n 100 && exec \"$0\" backup disk.img -o out" +
                                  std::to_string(rounds) + " --rounds " + std::to_string(rounds) +
                                  " --incremental-format delta --quiet",
                        VSM_BINARY},
                       dir_, {}, "/bin/sh");
    };
    vsm_result r = run(60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the limit of open files is 100"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out60")) << r.out << r.err;
    r = run(10);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(namesIn(dir_ / "out10").size(), 1u + 9 * 2) << r.err;
}

// While one run works on an image, a second run on it is refused at once, before it attaches
// the image, and a run whose backup file would be that image does not overwrite it even with
// --force; the first one goes on undisturbed (here until SIGTERM ends it, cleanly). Its device
// line arriving while it runs also shows that standard output is not held back in a pipe.
TEST_F(CliTest, ASecondRunOnTheSameImageIsRefused) {
    if (!haveMke2fs()) GTEST_SKIP() << "mke2fs is not installed";
    fs::create_directory(dir_ / "held");
    const std::string a = makeDisk("held/b-sda1-1.img", 32);  // the name of b.img's first backup
    const std::string b = makeDisk("b.img", 8, false);
    vsm_process first({"backup", a, "-o", "one", "--writer", "files", "--ops", "100000000",
                       "--rounds", "1", "--quiet"},
                      dir_);
    ASSERT_TRUE(first.wait_for_out("device  /dev/sda1")) << first.out() << first.err();

    vsm_result second = run_vsm({"backup", a, "-o", "two", "--quiet"}, dir_);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("vsm: error: " + a + " is in use by another vsm run"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("device"), std::string::npos) << second.out;
    EXPECT_FALSE(fs::exists(dir_ / "two")) << "the refused run leaves no folder behind";
    vsm_result over = run_vsm({"backup", b, "-o", "held", "--rounds", "1", "--force"}, dir_);
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("vsm: error: held/b-sda1-1.img is in use by another vsm run (it "
                            "holds the image's lock): nothing was overwritten"),
              std::string::npos)
        << over.err;

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 143) << first.err();
    fsckSource(a);
    EXPECT_EQ(cowFiles(), std::vector<std::string>{});
}

// An interrupted run stops cleanly: exit 128 + the signal, no COW file, no image of the round
// in progress (a delta, its map, the scratch image its check restores), the finished rounds
// kept and named, and a source filesystem that e2fsck calls clean although the file writer was
// busy on it. An interrupted demo removes its folder.
struct interrupt_case {
    const char* name;
    bool demo;
    const char* wait_for;  // the progress line on standard error after which the signal goes
    int signal;
    std::vector<std::string> kept;  // backup images that stay
    std::vector<std::string> extra = {};  // more options of the backup
};

void PrintTo(const interrupt_case& c, std::ostream* os) { *os << c.name; }

class CliInterruptTest : public CliTest, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(CliInterruptTest, StopsCleanlyAndKeepsTheFinishedRounds) {
    if (!haveMke2fs()) GTEST_SKIP() << "mke2fs is not installed";
    const interrupt_case& c = GetParam();
    const std::string image = c.demo ? "" : makeDisk("disk.img", 128);
    fs::create_directory(dir_ / "tmp");
    std::vector<std::string> args =
        c.demo ? std::vector<std::string>{"demo", "--size", "128", "--ops", "50"}
               : std::vector<std::string>{"backup", image, "-o", "out", "--writer", "files",
                                          "--ops", "50", "--rounds", "2", "--verify"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--progress");
    vsm_process p(args, dir_, {"TMPDIR=" + (dir_ / "tmp").string()});
    ASSERT_TRUE(p.wait_for_err(c.wait_for)) << p.out() << p.err();
    p.signal(c.signal);
    EXPECT_EQ(p.wait(), 128 + c.signal) << p.err();

    EXPECT_EQ(cowFiles(), std::vector<std::string>{});
    EXPECT_NE(p.err().find("stopping at the next safe point"), std::string::npos) << p.err();
    if (c.kept.empty()) {
        EXPECT_NE(p.out().find("kept: nothing"), std::string::npos) << p.out();
    }
    for (const std::string& k : c.kept)
        EXPECT_NE(p.out().find("kept: out/" + k), std::string::npos) << p.out();
    if (c.demo) {
        EXPECT_EQ(namesIn(dir_ / "tmp"), std::set<std::string>{}) << "the demo's folder is gone";
        return;
    }
    EXPECT_EQ(namesIn(dir_ / "out"), std::set<std::string>(c.kept.begin(), c.kept.end()));
    fsckSource(image);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliInterruptTest,
    ::testing::Values(
        interrupt_case{"SigintWhileReadingTheFirstRound", false, "round 1: reading the snapshot",
                       SIGINT, {}},
        interrupt_case{"SigtermWhileTheSecondRoundCaptures", false, "round 2: capturing", SIGTERM,
                       {"disk-sda1-1.img"}},
        interrupt_case{"SigintWhileADeltaIsChecked", false, "round 2: restoring the delta",
                       SIGINT, {"disk-sda1-1.img"}, {"--incremental-format", "delta"}},
        // --force reserves no file ahead: what the round wrote is removed by its list.
        interrupt_case{"SigintWhileADeltaIsCheckedUnderForce", false,
                       "round 2: restoring the delta", SIGINT, {"disk-sda1-1.img"},
                       {"--incremental-format", "delta", "--force"}},
        interrupt_case{"SigintDuringTheDemo", true, "round 1: reading the snapshot", SIGINT, {}}),
    [](const ::testing::TestParamInfo<interrupt_case>& i) { return i.param.name; });

// A signal at the start of `vsm serve` is not lost: in the foreground, one taken before nbdkit
// takes the process over ends it there (a lost one left it serving on, for a second signal to
// stop); with --daemon, one while the starter waits for the server to come up stops the server
// and nothing is left behind. A stand-in for nbdkit that never comes up (it would serve until
// stopped) says whether it was run, and its pid.
TEST_F(CliTest, ServeInterruptedAsItStartsDoesNotServeOn) {
    const std::string image = makeDisk("disk.img", 8, false);
    const fs::path fake = dir_ / "nbdkit", ran = dir_ / "ran";
    std::ofstream(fake) << "#!/bin/sh\necho $$ >" << ran.string() << "\nexec sleep 600\n";
    fs::permissions(fake, fs::perms::owner_all);
    const std::vector<std::string> env = {"VSM_NBDKIT=" + fake.string()};
    auto fake_pid = [&] { return std::atoi(fileText(ran).c_str()); };
    auto exe = [](pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    };

    // Foreground: the program is stopped at some moment before it runs nbdkit (it is still
    // vsm; ever later from one try to the next), signalled, and let go on.
    const std::string vsm_exe = fs::canonical(VSM_BINARY).string();
    int caught = 0;
    for (int attempt = 0; attempt < 400 && caught < 20; ++attempt) {
        fs::remove(ran);
        vsm_process p({"serve", image, "--socket", (dir_ / "nbd.sock").string()}, dir_, env);
        ASSERT_TRUE(p.started());
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(100 * (attempt % 30));
        while (std::chrono::steady_clock::now() < until && exe(p.pid()) != vsm_exe) {
        }
        while (std::chrono::steady_clock::now() < until) {
        }
        p.signal(SIGSTOP);
        if (exe(p.pid()) != vsm_exe) {
            p.signal(SIGKILL);  // nbdkit, by now: exec keeps the pid
            p.wait();
            continue;
        }
        ++caught;
        p.signal(SIGTERM);
        p.signal(SIGCONT);
        // Ended (a zombie has no program), or nbdkit runs.
        testutil::eventually([&] { return fs::exists(ran) || exe(p.pid()).empty(); },
                             std::chrono::seconds(20));
        if (fs::exists(ran)) {
            ADD_FAILURE() << "nbdkit was run after the signal, and serves on: " << p.err();
            p.signal(SIGKILL);
        }
        const int st = p.wait();
        EXPECT_TRUE(st == 128 + SIGTERM || st == kKilledBy + SIGTERM) << st << " " << p.err();
    }
    EXPECT_EQ(caught, 20) << "the program was seldom caught before it ran nbdkit";

    // --daemon: the signal while the starter waits for the server's word.
    fs::remove(ran);
    vsm_process d({"serve", image, "--socket", (dir_ / "nbd.sock").string(), "--daemon",
                   "--pid-file", (dir_ / "serve.pid").string()},
                  dir_, env);
    ASSERT_TRUE(testutil::eventually([&] { return fake_pid() > 0; })) << d.err();
    const pid_t server = fake_pid();
    ASSERT_GT(server, 0);
    d.signal(SIGTERM);
    EXPECT_TRUE(d.wait_for_err("interrupted by SIGTERM: the service was stopped before it was "
                               "ready", 20))
        << d.err();
    if (::kill(server, 0) == 0) {
        ADD_FAILURE() << "the server was left running";
        ::kill(server, SIGKILL);
    }
    EXPECT_EQ(d.wait(), 128 + SIGTERM) << d.err();
    EXPECT_FALSE(fs::exists(dir_ / "nbd.sock"));
    EXPECT_FALSE(fs::exists(dir_ / "serve.pid"));
}

// A second signal to a --daemon start that waits for its server exits at once, and still stops
// the server: with nobody left to hear its word it came up and served on, unknown to the user
// told 130. Both signals come before the starter can act on the first. The stand-in for nbdkit
// never comes up, and says its pid.
TEST_F(CliTest, ASecondSignalToADaemonStartStillStopsItsServer) {
    const std::string image = makeDisk("disk.img", 8, false);
    const fs::path fake = dir_ / "nbdkit", ran = dir_ / "ran";
    std::ofstream(fake) << "#!/bin/sh\necho $$ >" << ran.string() << ".tmp && mv " << ran.string()
                        << ".tmp " << ran.string() << "\nexec sleep 600\n";
    fs::permissions(fake, fs::perms::owner_all);
    // Gone, or a zombie no one has reaped yet.
    // (Read with read(2): a stream throws when the process ends while it reads.)
    auto ended = [](pid_t pid) {
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
        char buf[512];
        const ssize_t n = fd < 0 ? 0 : ::read(fd, buf, sizeof buf);
        if (fd >= 0) ::close(fd);
        const std::string text(buf, n > 0 ? std::size_t(n) : 0);
        const std::size_t paren = text.rfind(')');
        return text.empty() || (paren != std::string::npos && text.size() > paren + 2 &&
                                text[paren + 2] == 'Z');
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove(ran);
        vsm_process d({"serve", image, "--socket", (dir_ / "nbd.sock").string(), "--daemon",
                       "--pid-file", (dir_ / "serve.pid").string()},
                      dir_, {"VSM_NBDKIT=" + fake.string()});
        ASSERT_TRUE(testutil::eventually([&] { return fs::exists(ran); })) << d.err();
        const pid_t server = std::atoi(fileText(ran).c_str());
        ASSERT_GT(server, 0);
        // Two signals of different kinds: one like the first, pending, would be taken with it.
        d.signal(SIGTERM);
        d.signal(SIGINT);
        EXPECT_TRUE(d.wait_for_err("again: exiting at once", 20)) << d.err();
        // Before the wait: a server left running holds the program's standard error open.
        if (!testutil::eventually([&] { return ended(server); }, std::chrono::seconds(20))) {
            ADD_FAILURE() << "the server was left running: " << d.err();
            ::kill(server, SIGKILL);
        }
        const int st = d.wait();
        EXPECT_TRUE(st == 128 + SIGINT || st == 128 + SIGTERM) << st << " " << d.err();
    }
}

// --force lets a run write over old backups, but never over those of a run in progress: that
// run holds the lock of each backup file it begins to its end, as it holds its image's. (Two
// runs of images of one name into one folder wrote the same files, and each verified its own.)
// Once the run has ended, --force writes over them.
TEST_F(CliTest, ForceNeverWritesOverTheBackupsOfARunInProgress) {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    const std::string a = makeDisk("a/disk.img", 8, false), b = makeDisk("b/disk.img", 8, false);
    vsm_process first({"backup", a, "-o", "out", "--writer", "random", "--ops", "20", "--rounds",
                       "1000"},
                      dir_);
    ASSERT_TRUE(first.wait_for_out("round 2: out/disk-sda1-2.img")) << first.out() << first.err();
    ASSERT_TRUE(first.wait_for_out("round 3:")) << first.out() << first.err();
    const std::string before = fileText(dir_ / "out/disk-sda1-1.img");
    vsm_result second = run_vsm({"backup", b, "-o", "out", "--force", "--rounds", "2"}, dir_);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("out/disk-sda1-1.img is in use by another vsm run"),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(fileText(dir_ / "out/disk-sda1-1.img") == before);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 128 + SIGINT) << first.err();
    EXPECT_NE(first.out().find("kept: out/disk-sda1-1.img"), std::string::npos) << first.out();
    EXPECT_TRUE(fileText(dir_ / "out/disk-sda1-1.img") == before);

    second = run_vsm({"backup", b, "-o", "out", "--force", "--rounds", "2", "--verify"}, dir_);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
}

// Failures: on standard error with the reason (the kernel's, when the host or the driver logged
// one), nothing of it on standard output, and the documented exit status.
TEST_F(CliTest, FailuresGoToStandardErrorWithTheirReason) {
    if (!haveMke2fs()) GTEST_SKIP() << "mke2fs is not installed";
    std::ofstream(dir_ / "zero.img");  // no sector at all
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);  // an open of it waits for a writer
    makeDisk("one.img", 16);
    makeDisk("plain.img", 16, false);
    fs::create_directory(dir_ / "old");
    std::ofstream(dir_ / "old" / "one-sda1-1.img") << "an earlier backup";
    struct failure {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> reason;  // texts of standard error
    };
    const failure cases[] = {
        {{"backup", "zero.img", "-o", "out"},
         1,
         {"vsm: error: cannot attach zero.img as a disk: ", "holds no whole sector"}},
        {{"backup", "fifo", "-o", "out"},
         1,
         {"vsm: error: cannot attach fifo as a disk: it is a FIFO, not a regular file"}},
        {{"backup", "one.img", "--partition", "3", "-o", "out"},
         2,
         {"vsm: error: one.img has no partition 3 (its partitions: 1)"}},
        {{"backup", "plain.img", "--writer", "files", "-o", "out"},
         1,
         {"vsm: error: /dev/sda1 holds no ext filesystem", "Bad magic number in super-block"}},
        {{"backup", "one.img", "-o", "old", "--rounds", "1"},
         1,
         {"vsm: error: old/one-sda1-1.img exists already", "--force overwrites"}},
        {{"backup", "one.img", "--rounds", "0"}, 2, {"--rounds"}},
        {{"backup", "one.img", "--no-such-option"}, 2, {"--no-such-option"}},
    };
    for (const failure& f : cases) {
        std::string line;
        for (const std::string& a : f.args) line += " " + a;
        SCOPED_TRACE("vsm" + line);
        vsm_result r = run_vsm(f.args, dir_);
        EXPECT_EQ(r.status, f.status) << r.err;
        for (const std::string& why : f.reason) {
            EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(why), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("  writer  \n"), std::string::npos) << "a writer line says nothing\n"
                                                                 << r.out;
    }
    EXPECT_EQ(fileText(dir_ / "old" / "one-sda1-1.img"), "an earlier backup");
    EXPECT_EQ(namesIn(dir_ / "old"), std::set<std::string>{"one-sda1-1.img"});
    EXPECT_FALSE(fs::exists(dir_ / "out")) << "failed runs leave no empty folder";
    EXPECT_EQ(cowFiles(), std::vector<std::string>{});
}

// A COW folder that fills up fails the round with the driver's error and names the full folder
// as its cause. The small folder is a tmpfs mounted in a mount namespace of the run's own.
TEST_F(CliTest, AFullCowFolderIsNamedAsTheReason) {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace (unshare -m) for a small COW folder";
    makeDisk("disk.img", 128, false);
    fs::create_directory(dir_ / "cow");
    const std::string cmd = "mount -t tmpfs -o size=256k tmpfs cow && exec '" VSM_BINARY
                            "' backup disk.img -o out --cow-dir cow --writer random --ops 2000 "
                            "--rounds 4 --quiet";
    vsm_result r = run_vsm({"-m", "sh", "-c", cmd}, dir_, {}, "/usr/bin/unshare");
    if (r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    // The writer fills the folder during one of the rounds, most often the first.
    const std::string failed = "vsm: error: round ";
    const std::size_t at = r.err.find(failed);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int round = std::atoi(r.err.c_str() + at + failed.size());
    EXPECT_NE(r.err.find(std::to_string(round) + " failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("session error: FILE IO ERROR"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the COW folder cow ran out of space"), std::string::npos) << r.err;
    std::set<std::string> finished;
    for (int n = 1; n < round; ++n) finished.insert("disk-sda1-" + std::to_string(n) + ".img");
    EXPECT_EQ(namesIn(dir_ / "out"), finished) << "the failed round's partial image is removed";
}

// --json: standard output is one JSON document with every round's figures, for a run that
// verified and for one that failed.
TEST_F(CliTest, JsonReportParses) {
    if (!haveMke2fs()) GTEST_SKIP() << "mke2fs is not installed";
    vsm_result ok = run_vsm({"demo", "--size", "16", "--ops", "50", "--json", "--quiet"}, dir_,
                            {"TMPDIR=" + dir_.string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    json j = json::parse(ok.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << ok.out;
    EXPECT_EQ(j["command"], "demo");
    EXPECT_EQ(j["result"], "verified");
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_EQ(j["device"]["bytes"], 16u << 20);
    ASSERT_EQ(j["rounds"].size(), 2u);
    const json& full = j["rounds"][0];
    const json& incr = j["rounds"][1];
    EXPECT_EQ(full["kind"], "full");
    EXPECT_EQ(full["bytes_read"], 16u << 20);
    EXPECT_EQ(incr["kind"], "incremental");
    EXPECT_GT(incr["records"].get<std::uint64_t>(), 0u);
    EXPECT_LT(incr["bytes_read"].get<std::uint64_t>(), full["bytes_read"].get<std::uint64_t>());
    for (const json& r : j["rounds"]) {
        EXPECT_EQ(r["verified"], true) << r.dump();
        EXPECT_EQ(r["kept"], true) << r.dump();
        EXPECT_TRUE(r["read_seconds"].is_number()) << r.dump();
    }

    std::ofstream(dir_ / "zero.img");
    vsm_result bad = run_vsm({"backup", "zero.img", "-o", "out", "--json"}, dir_);
    EXPECT_EQ(bad.status, 1);
    json f = json::parse(bad.out, nullptr, false);
    ASSERT_FALSE(f.is_discarded()) << bad.out;
    EXPECT_EQ(f["result"], "failed");
    EXPECT_EQ(f["exit_status"], 1);
    EXPECT_NE(f["error"].get<std::string>().find("holds no whole sector"), std::string::npos);
    EXPECT_TRUE(f["rounds"].empty());
}

}  // namespace
}  // namespace vsm::cli
