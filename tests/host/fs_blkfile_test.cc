// Block-device nodes as files: direct I/O by many bios in flight within the queue limits,
// alignment and device-end rules, partition offsets, the device held open by the file, and
// ioctls answered generically or by the disk.
#include <fcntl.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/fs.h"
#include "host/sched.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "host/uaccess.h"

namespace host {
namespace {

// Drives device nodes through the sys_ calls from a thread that has entered a test process, so
// buffers are user addresses in that process. Data written through a node is checked against the
// ramdisk's own memory where there is one, which keeps a write check independent of the read path.
// The fixture supplies the disk, its node name and the process, and held_transfer adds a second
// task when bios must be caught in flight. Sizes and offsets are derived from 512-byte sectors.
constexpr sector_t kSectors = 8192;  // 4 MiB
constexpr loff_t kBytes = static_cast<loff_t>(kSectors) * SECTOR_SIZE;
constexpr unsigned BLKGETSIZE = 0x1260;
constexpr unsigned BLKGETSIZE64 = 0x80041272;

class BlkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = ramdisk_create(kSectors, 16);
        ASSERT_NE(disk_, nullptr);
        node_ = std::string("/dev/") + disk_->disk_name;
        // The test thread must enter the process before it makes system calls; TearDown leaves it
        // before destroying it, and removes the disk last.
        proc_ = process_create("jzrtest");
        process_enter(proc_);
    }
    void TearDown() override {
        process_enter(nullptr);
        process_destroy(proc_);
        ramdisk_destroy(disk_);
    }
    unsigned char* mem(uaddr_t addr, std::size_t len) {
        return static_cast<unsigned char*>(user_ptr(proc_, addr, len));
    }
    // The i / 4096 term makes neighbouring pages differ. Without it the bytes repeat every 256, so
    // every page would look alike; with it byte 0 is seed and byte 4096 is seed + 1, and data
    // landing on the wrong page shows up in a memcmp.
    uaddr_t pattern_buffer(std::size_t len, unsigned seed) {
        uaddr_t buf = user_map(proc_, len);
        unsigned char* p = mem(buf, len);
        for (std::size_t i = 0; i < len; ++i)
            p[i] = static_cast<unsigned char>(i * 31 + seed + i / 4096);
        return buf;
    }
    // Runs one transfer on another task of the process while the disk holds that direction's
    // bios; answers how many bios were held at once before any was served.
    std::size_t held_transfer(int fd, int rw, uaddr_t buf, std::size_t len, loff_t pos,
                              ssize_t* result) {
        // The hold is set before the task starts, so no bio can be served before it is counted.
        // The expected count is len / 8192, so callers need a queue limit of 8 KiB or less per
        // bio.
        disk_hold(disk_, rw ? DISK_HOLD_WRITES : DISK_HOLD_READS);
        std::thread t = process_spawn(proc_, [&] {
            *result = rw ? sys_pwrite(fd, buf, len, pos) : sys_pread(fd, buf, len, pos);
        });
        // Every bio of the request is submitted before the first is waited for.
        EXPECT_TRUE(disk_wait_held(disk_, len / 8192, 60000));
        std::size_t held = disk_held_count(disk_);
        // Holding ends before the release, so bios submitted afterwards are not caught again. The
        // join must come before the return, because the task writes *result and uses this frame's
        // variables by reference.
        disk_hold(disk_, 0);
        disk_release_held(disk_);
        t.join();
        return held;
    }

    gendisk* disk_ = nullptr;
    std::string node_;
    process* proc_ = nullptr;
};

TEST_F(BlkFileTest, DirectIoRoundTripWithManyBiosInFlight) {
    // 16 sectors of 512 bytes are 8192 bytes, so the 1 MiB transfer needs at least 128 bios.
    blk_queue_max_sectors(disk_->queue, 16);  // bios of at most 8 KiB
    int fd = sys_open(node_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::size_t len = 1 << 20;
    const loff_t pos = 65536;
    uaddr_t in = pattern_buffer(len, 3);
    // The counter runs over the disk's lifetime, so the test compares a difference.
    std::uint64_t writes_before = disk_bios_seen(disk_, 1);

    ssize_t wr = 0;
    EXPECT_GE(held_transfer(fd, 1, in, len, pos, &wr), len / 8192);
    EXPECT_EQ(wr, static_cast<ssize_t>(len));
    EXPECT_GE(disk_bios_seen(disk_, 1) - writes_before, len / 8192);
    EXPECT_EQ(std::memcmp(ramdisk_data(disk_) + pos, mem(in, len), len), 0);

    uaddr_t out = user_map(proc_, len);
    ssize_t rd = 0;
    EXPECT_GE(held_transfer(fd, 0, out, len, pos, &rd), len / 8192);
    EXPECT_EQ(rd, static_cast<ssize_t>(len));
    EXPECT_EQ(std::memcmp(mem(out, len), mem(in, len), len), 0);
    EXPECT_EQ(sys_close(fd), 0);
}

// The buffer of a transfer under way stays pinned: another task unmapping it meanwhile frees
// nothing under the bios, which go on moving their bytes (an address sanitizer build sees it).
TEST_F(BlkFileTest, UnmapDuringDirectIoFreesNothingUnderTheBios) {
    int fd = sys_open(node_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::size_t len = 256 << 10;
    for (int rw : {0, 1}) {
        SCOPED_TRACE(rw ? "write" : "read");
        uaddr_t buf = pattern_buffer(len, 5);
        disk_hold(disk_, rw ? DISK_HOLD_WRITES : DISK_HOLD_READS);
        ssize_t result = 0;
        std::thread t = process_spawn(proc_, [&] {
            result = rw ? sys_pwrite(fd, buf, len, 0) : sys_pread(fd, buf, len, 0);
        });
        EXPECT_TRUE(disk_wait_held(disk_, 1, 60000));
        user_unmap(proc_, buf);
        disk_hold(disk_, 0);
        disk_release_held(disk_);
        t.join();
        EXPECT_EQ(result, static_cast<ssize_t>(len));
        EXPECT_EQ(mem(buf, len), nullptr);
    }
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(BlkFileTest, AlignmentBufferAndDeviceEndRules) {
    int fd = sys_open(node_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uaddr_t buf = pattern_buffer(8192, 9);
    // The rows share one descriptor and one buffer and run in order. A transfer crossing the end
    // is cut short: 8192 bytes at kBytes - 4096 return 4096. Starting exactly at the end, a read
    // returns 0 while a write fails with ENOSPC.
    struct Case {
        const char* what;
        int rw;
        uaddr_t addr;
        size_t len;
        loff_t pos;
        ssize_t rc;
        int err;  // when rc is -1
    } cases[] = {
        {"unaligned position", 0, buf, 512, 100, -1, EINVAL},
        {"unaligned length", 1, buf, 100, 0, -1, EINVAL},
        {"unmapped buffer", 0, 0x1000u, 512, 0, -1, EFAULT},
        {"read at the end", 0, buf, 512, kBytes, 0, 0},
        {"read across the end", 0, buf, 8192, kBytes - 4096, 4096, 0},
        {"write at the end", 1, buf, 512, kBytes, -1, ENOSPC},
        {"write across the end", 1, buf, 4096, kBytes - 512, 512, 0},
        {"empty transfer", 0, buf, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by an earlier row cannot satisfy this one.
        errno = 0;
        ssize_t r = c.rw ? sys_pwrite(fd, c.addr, c.len, c.pos)
                         : sys_pread(fd, c.addr, c.len, c.pos);
        EXPECT_EQ(r, c.rc) << c.what;
        if (c.rc == -1) {
            EXPECT_EQ(errno, c.err) << c.what;
        }
    }
    // Only 512 of the 4096 bytes fitted, so the last sector must equal the start of the buffer.
    EXPECT_EQ(std::memcmp(ramdisk_data(disk_) + kBytes - 512, mem(buf, 512), 512), 0);

    // A failing disk read arrives as EIO; the next read succeeds.
    disk_fail(disk_, 0, 1);
    errno = 0;
    EXPECT_EQ(sys_pread(fd, buf, 4096, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sys_pread(fd, buf, 4096, 0), 4096);

    // sys_read and sys_write move the file position.
    EXPECT_EQ(sys_write(fd, buf, 1024), 1024);
    // The positioned calls above left the file position at 0. The write covers bytes 0 to 1023, so
    // this read starts at 1024.
    EXPECT_EQ(sys_read(fd, buf + 4096, 1024), 1024);
    EXPECT_EQ(std::memcmp(ramdisk_data(disk_) + 1024, mem(buf + 4096, 1024), 1024), 0);
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(BlkFileTest, FileHoldsTheDeviceOpenUntilItsLastReference) {
    int fd = sys_open(node_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A second reference to the open file, which outlives the descriptor closed below.
    file* f = fget(fd);
    ASSERT_NE(f, nullptr);
    // Its own reference keeps bdev valid for the bd_openers check after the last fput.
    block_device* bdev = bdgrab(f->f_dentry->d_inode->i_bdev);
    EXPECT_EQ(bdev->bd_disk, disk_);
    EXPECT_EQ(bdev->bd_openers, 1);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(bdev->bd_openers, 1);
    fput(f);
    EXPECT_EQ(bdev->bd_openers, 0);
    bdput(bdev);
}

TEST_F(BlkFileTest, PartitionNodeAppliesItsOffset) {
    mbr_part parts[] = {{2048, 4096, 0x83}};
    // The table is written straight into the disk's memory, so the partitions must be rescanned
    // before the p1 node can be opened.
    mbr_build(ramdisk_data(disk_), parts, 1);
    ASSERT_EQ(rescan_partitions(disk_), 0);
    std::string part = node_ + "p1";
    int pfd = sys_open(part.c_str(), O_RDWR);
    ASSERT_GE(pfd, 0) << part;
    int dfd = sys_open(node_.c_str(), O_RDONLY);
    ASSERT_GE(dfd, 0);

    uaddr_t in = pattern_buffer(8192, 5);
    EXPECT_EQ(sys_pwrite(pfd, in, 8192, 4096), 8192);
    // Partition offset 4096 is disk offset 2048 * 512 + 4096 = 1052672.
    EXPECT_EQ(std::memcmp(ramdisk_data(disk_) + 2048 * 512 + 4096, mem(in, 8192), 8192), 0);
    uaddr_t out = user_map(proc_, 8192);
    EXPECT_EQ(sys_pread(dfd, out, 8192, 2048 * 512 + 4096), 8192);
    EXPECT_EQ(std::memcmp(mem(out, 8192), mem(in, 8192), 8192), 0);

    EXPECT_EQ(sys_pread(pfd, out, 512, 4096 * 512), 0);  // the partition's end, not the disk's
    uaddr_t size = user_map(proc_, 8);
    EXPECT_EQ(sys_ioctl(pfd, BLKGETSIZE64, size), 0);
    u64 bytes;
    std::memcpy(&bytes, mem(size, 8), 8);
    EXPECT_EQ(bytes, 4096u * 512);
    // The same buffer is reused: this call answers in 512-byte sectors as 32 bits, the one above
    // in bytes as 64 bits.
    EXPECT_EQ(sys_ioctl(dfd, BLKGETSIZE, size), 0);
    u32 sectors;
    std::memcpy(&sectors, mem(size, 4), 4);
    EXPECT_EQ(sectors, kSectors);
    EXPECT_EQ(sys_close(pfd), 0);
    EXPECT_EQ(sys_close(dfd), 0);
}

// Completions that arrive from the disk's own threads (interrupt context), many at once.
TEST_F(BlkFileTest, DirectIoOnADiskCompletingFromItsInterruptThreads) {
    // A writable array, since mkstemp replaces the X characters in place.
    char tmpl[] = "/tmp/fs_blkfile_test.XXXXXX";
    int ifd = mkstemp(tmpl);
    ASSERT_GE(ifd, 0);
    ASSERT_EQ(ftruncate(ifd, 4 << 20), 0);
    ::close(ifd);
    gendisk* fdisk = filedisk_create(tmpl, 1, 4);
    ASSERT_NE(fdisk, nullptr);
    // 8 sectors limit a bio to 4096 bytes, so four rounds of 512 KiB need at least 512 write bios.
    blk_queue_max_sectors(fdisk->queue, 8);
    std::string node = std::string("/dev/") + fdisk->disk_name;
    int fd = sys_open(node.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::size_t len = 512 << 10;
    uaddr_t in = pattern_buffer(len, 11), out = user_map(proc_, len);
    for (int round = 0; round < 4; ++round) {
        // The extra 512 keeps the position sector-aligned but off any 4 KiB boundary. The last
        // round ends at 2097664, well inside the 4 MiB image.
        loff_t pos = static_cast<loff_t>(round) * len + 512;
        ASSERT_EQ(sys_pwrite(fd, in, len, pos), static_cast<ssize_t>(len));
        // Every round writes the same pattern, so stale bytes from the previous round would
        // otherwise pass the comparison.
        std::memset(mem(out, len), 0, len);
        ASSERT_EQ(sys_pread(fd, out, len, pos), static_cast<ssize_t>(len));
        EXPECT_EQ(std::memcmp(mem(out, len), mem(in, len), len), 0) << "round " << round;
    }
    EXPECT_GE(disk_bios_seen(fdisk, 1), 4 * len / 4096);
    EXPECT_EQ(sys_close(fd), 0);
    filedisk_destroy(fdisk);
    std::filesystem::remove(tmpl);
}

dev_t g_ioctl_dev;
// Returning arg for one command shows that command and argument arrive unchanged; g_ioctl_dev
// records which device was passed.
int disk_ioctl(block_device* bdev, fmode_t, unsigned cmd, unsigned long arg) {
    g_ioctl_dev = bdev->bd_dev;
    return cmd == 0x4242 ? static_cast<int>(arg) : -ENOTTY;
}

TEST_F(BlkFileTest, OtherIoctlsGoToTheDisk) {
    int fd = sys_open(node_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(sys_ioctl(fd, 0x4242, 5), -1);  // the ramdisk has no ioctl of its own
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sys_close(fd), 0);

    const block_device_operations* saved = disk_->fops;
    // A copy of the disk's table with one entry replaced, so the other operations keep working.
    block_device_operations ops = *saved;
    ops.ioctl = disk_ioctl;
    disk_->fops = &ops;
    fd = sys_open(node_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_ioctl(fd, 0x4242, 5), 5);
    EXPECT_EQ(g_ioctl_dev, MKDEV(disk_->major, disk_->first_minor));
    errno = 0;
    EXPECT_EQ(sys_ioctl(fd, 0x4243, 5), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sys_close(fd), 0);
    // ops is local to this test while the disk lives until TearDown, so the original table goes
    // back first.
    disk_->fops = saved;
}

}  // namespace
}  // namespace host
