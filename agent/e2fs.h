// e2fsprogs around backups: disk images with MBR partitions holding fresh ext4 (mke2fs), and
// backup images judged by e2fsck -fn. They work on host files outside the emulated host (before
// a disk is attached, on finished images). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent {

// The path of an e2fsprogs program in /sbin or /usr/sbin, empty when it is not installed.
std::string e2fs_program(const char* name);

// Runs a shell command: its exit status (-1 when it did not run or was killed), with its output
// (stdout and stderr) appended to *out when given.
int run_program(const std::string& cmd, std::string* out);

struct part_layout {
    std::uint64_t start;    // first sector
    std::uint64_t sectors;
};

struct disk_layout {
    std::vector<part_layout> parts;     // partitions 1, 2, ... (at most 4), in ascending order
    std::uint64_t tail_sectors = 2048;  // unpartitioned sectors after the last one
    unsigned block_size = 4096;         // ext4 block size
    std::uint64_t sectors() const;      // of the whole disk
};

// Writes a fresh disk image: an MBR with the partitions as laid out and, when `ext4` is set,
// an ext4 filesystem across each of them. Answers false with the reason in *error (mke2fs
// missing or failing, the file not writable).
bool make_disk(const std::string& image, const disk_layout& layout, bool ext4, std::string* error);
// Makes an ext4 filesystem of `block_size` across the partition of an image file (mke2fs at
// the partition's offset). Answers false with the reason in *error.
bool make_ext4(const std::string& image, const part_layout& part, unsigned block_size,
               std::string* error);

// True when the bytes of the file at `offset` begin an ext2/3/4 filesystem (superblock magic).
bool holds_ext(const std::string& image, std::uint64_t offset = 0);

struct fsck_result {
    bool ran = false;    // e2fsck is installed and ran
    int status = -1;     // its exit status: 0 clean
    std::string output;
};
// e2fsck -fn on an image that holds a filesystem from its first byte.
fsck_result fsck_image(const std::string& image);

}  // namespace agent
