// mke2fs and e2fsck around disk and backup images.

#include "agent/e2fs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host/disks/mbr.h"

namespace agent {

// Builds disk image files on the host and has e2fsprogs format and check them. make_disk writes
// the MBR, stretches the file to its full length and then lets make_ext4 format each partition in
// place; fsck_image checks a finished image. Both find their program with e2fs_program, where an
// empty path ends the work early, and start it through run_program, which passes the command line
// to a shell.
std::string e2fs_program(const char* name) {
    for (const char* dir : {"/sbin/", "/usr/sbin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

int run_program(const std::string& cmd, std::string* out) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    // Drains the pipe even when out is null: a child blocked on a full pipe would never exit, and
    // pclose waits for it.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::uint64_t disk_layout::sectors() const {
    // Sector 0 holds the MBR, so a disk without partitions comes to 1 + 2048 = 2049 sectors. Only
    // the last partition is looked at, hence the ascending order.
    std::uint64_t end = parts.empty() ? 1 : parts.back().start + parts.back().sectors;
    return end + tail_sectors;
}

bool make_disk(const std::string& image, const disk_layout& layout, bool ext4, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const std::string mke2fs = ext4 ? e2fs_program("mke2fs") : "";
    if (ext4 && mke2fs.empty()) return fail("mke2fs is not installed (Debian package e2fsprogs)");
    if (layout.parts.size() > 4) return fail("an MBR holds 4 primary partitions at most");
    {
        // The inner block closes the stream, and so writes out its buffer, before mke2fs opens the
        // same file.
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        unsigned char s0[512] = {};
        host::mbr_part parts[4] = {};
        for (std::size_t i = 0; i < layout.parts.size(); ++i)
            parts[i] = {std::uint32_t(layout.parts[i].start),
                        std::uint32_t(layout.parts[i].sectors), 0x83};
        host::mbr_build(s0, parts, int(layout.parts.size()));
        f.write(reinterpret_cast<const char*>(s0), sizeof s0);
        f.seekp(std::streamoff(layout.sectors() * 512 - 1));
        f.put(0);
        if (!f) return fail("cannot write " + image);
    }
    for (const part_layout& p : layout.parts)
        if (ext4 && !make_ext4(image, p, layout.block_size, error)) return false;
    return true;
}

bool make_ext4(const std::string& image, const part_layout& part, unsigned block_size,
               std::string* error) {
    const std::string mke2fs = e2fs_program("mke2fs");
    if (mke2fs.empty()) {
        if (error) *error = "mke2fs is not installed (Debian package e2fsprogs)";
        return false;
    }
    std::string out;
    // The offset is in bytes but the size in KiB, two sectors each: start 2048 with 4096 sectors
    // gives offset=1048576 and 2048k. An odd last sector stays unused.
    const std::string cmd = mke2fs + " -q -F -t ext4 -b " + std::to_string(block_size) +
                            " -E offset=" + std::to_string(part.start * 512) + ",nodiscard '" +
                            image + "' " + std::to_string(part.sectors / 2) + "k";
    if (run_program(cmd, &out) == 0) return true;
    if (error) *error = cmd + " failed:\n" + out;
    return false;
}

bool holds_ext(const std::string& image, std::uint64_t offset) {
    std::ifstream f(image, std::ios::binary);
    // The superblock starts 1024 bytes in and has its magic, 0xEF53 stored low byte first, at byte
    // 56. A file too short fails the read and answers false.
    f.seekg(std::streamoff(offset + 1024 + 56));
    unsigned char magic[2] = {};
    f.read(reinterpret_cast<char*>(magic), 2);
    return f && magic[0] == 0x53 && magic[1] == 0xEF;
}

fsck_result fsck_image(const std::string& image) {
    fsck_result r;
    const std::string e2fsck = e2fs_program("e2fsck");
    if (e2fsck.empty()) return r;
    r.ran = true;
    r.status = run_program(e2fsck + " -fn '" + image + "'", &r.output);
    return r;
}

}  // namespace agent
