// `vsm backup` against a plain copy. The image holds an MBR with one partition from sector 2048
// to its end, filled with non-zero data so that the backup, which leaves holes for zero blocks,
// writes every byte the copy writes. Both read the image through the page cache (it was just
// written) and write their output beside it; the outputs are removed after each run.

#include "bench/backup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vsm::bench {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t kStart = 2048 * 512;  // the partition's first byte
constexpr std::size_t kBlock = 1 << 20;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

bool write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// The image: its table, then the partition's data.
bool make_image(const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<unsigned char> buf(kBlock, 0);
    unsigned char* e = buf.data() + 446;  // the first entry: type 0x83, LBA start and count
    const std::uint32_t first = kStart / 512, count = std::uint32_t((bytes - kStart) / 512);
    e[4] = 0x83;
    std::memcpy(e + 8, &first, 4);
    std::memcpy(e + 12, &count, 4);
    buf[510] = 0x55;
    buf[511] = 0xAA;
    bool ok = write_all(fd, buf.data(), kBlock);
    for (std::uint64_t off = kStart; ok && off < bytes; off += kBlock) {
        for (std::size_t i = 0; i < kBlock; i += 8) {
            std::uint64_t v = ((off + i) / 8 + 1) * 0x9E3779B97F4A7C15ull;
            std::memcpy(buf.data() + i, &v, 8);
        }
        ok = write_all(fd, buf.data(), kBlock);
    }
    return ::close(fd) == 0 && ok;
}

// The partition of the image copied to `out` in blocks of 1 MiB, then synced.
bool plain_copy(const std::string& image, const std::string& out, std::uint64_t bytes) {
    const int in = ::open(image.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<unsigned char> buf(kBlock);
    bool ok = in >= 0 && o >= 0;
    for (std::uint64_t off = kStart; ok && off < bytes; off += kBlock)
        ok = ::pread(in, buf.data(), kBlock, off_t(off)) == ssize_t(kBlock) && write_all(o, buf.data(), kBlock);
    ok = ok && ::fsync(o) == 0;
    if (in >= 0) ::close(in);
    if (o >= 0) ::close(o);
    return ok;
}

// Runs the program with its output in `log`; its exit status, or -1.
int run(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void print_file(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) std::fputs(line, stderr);
        std::fclose(f);
    }
}

}  // namespace

void backup_row(const settings& cfg, const backup_settings& bk, row_report* row) {
    row->figure = "vsm backup of a " + std::to_string(bk.mib) + " MiB image";
    row->baseline = "dd bs=1M";
    row->u = unit::bytes;
    row->g = {0.8, false, ">= 0.8"};
#ifdef VSM_BINARY
    const std::string vsm = bk.vsm.empty() ? std::string(VSM_BINARY) : bk.vsm;
#else
    const std::string vsm = bk.vsm;
#endif
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("vsm-bench-backup-" + std::to_string(::getpid()));
    const fs::path out = dir / "out";
    const std::string image = (dir / "disk.img").string(), log = (dir / "vsm.log").string();
    const std::uint64_t bytes = bk.mib << 20;
    fs::create_directories(dir, ec);
    if (vsm.empty() || ::access(vsm.c_str(), X_OK) != 0) {
        row->error = "no vsm program to run (--vsm names one)";
    } else if (ec || !make_image(image, bytes)) {
        row->error = "cannot make the image in " + dir.string();
    } else {
        // Each run writes into a fresh output folder, removed afterwards.
        auto timed = [&](const std::function<bool()>& fn, sample* s) {
            fs::remove_all(out, ec);
            fs::create_directories(out, ec);
            const clock_type::time_point start = clock_type::now();
            bool ok = fn();
            s->seconds += seconds_since(start);
            s->work += double(bytes - kStart);
            fs::remove_all(out, ec);
            return ok;
        };
        auto copy = [&](sample* s) {
            return timed([&] { return plain_copy(image, (out / "copy.img").string(), bytes); }, s);
        };
        auto backup = [&](sample* s) {
            return timed(
                [&] {
                    int st = run({vsm, "backup", image, "-o", out.string(), "--partition", "1", "--rounds", "1",
                                  "--writer", "none", "--quiet"},
                                 log);
                    if (st != 0) {
                        std::fprintf(stderr, "bench: %s backup answered %d:\n", vsm.c_str(), st);
                        print_file(log);
                    }
                    return st == 0;
                },
                s);
        };
        settings once = cfg;
        once.min_time = 0;  // each run copies the whole image
        measure_pair(row, once, copy, backup);
    }
    fs::remove_all(dir, ec);
}

}  // namespace vsm::bench
