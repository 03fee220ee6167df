// Read-only disks: an image-file disk on an image opened read-only refuses opens for write and
// write bios, its partitions are read-only too, and a filesystem mounts on it only read-only; a
// disk merely flagged read-only refuses read-write mounts.

#include <fcntl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/fs/testfs.h"
#include "host/sched.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "host/uaccess.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testing::disk_dev;
using testing::temp_image;
using testing::test_bio;

// Each test puts one partition on a disk, makes the disk read-only by a different route and checks
// what a writer then meets. The image test goes from the outside in: opens by a process, a bio
// handed straight to the block layer, a mount, and last the bytes of the image itself. The ramdisk
// test sets and later clears the flag on a live disk. In both, the partition table must be in
// place before the disk is scanned, and opens and mounts are released before the disk is
// destroyed.
TEST(ReadOnlyDisk, ImageDiskRefusesEveryWayOfWriting) {
    temp_image img(4 << 20);
    unsigned char s0[512] = {};
    mbr_part p{2048, 4096, 0x83};
    mbr_build(s0, &p, 1);
    img.write(0, s0, sizeof s0);
    const std::vector<unsigned char> data(4096, 0x3C);
    // Sector 2048 is byte 1048576, and the partition's 4096 sectors end at 3 MiB, inside the 4 MiB
    // image. The block is written through the file before the disk exists.
    img.write(2048 * 512, data.data(), data.size());

    gendisk* disk = filedisk_create(img.path(), 16, 2, true);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(get_disk_ro(disk), 1);
    ASSERT_NE(disk->part[1], nullptr);
    EXPECT_EQ(disk->part[1]->policy, 1);

    process* proc = process_create("jzrtest");
    process_enter(proc);
    const std::string node = std::string("/dev/") + disk->disk_name;
    for (const std::string& n : {node, node + "1"}) {
        errno = 0;
        EXPECT_EQ(sys_open(n.c_str(), O_RDWR), -1) << n;
        EXPECT_EQ(errno, EROFS) << n;
        EXPECT_EQ(sys_open(n.c_str(), O_WRONLY), -1) << n;
    }
    int fd = sys_open((node + "1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uaddr_t buf = user_map(proc, 4096);
    ASSERT_EQ(sys_pread(fd, buf, 4096, 0), 4096);
    EXPECT_EQ(std::memcmp(user_ptr(proc, buf, 4096), data.data(), 4096), 0);
    sys_close(fd);
    process_enter(nullptr);
    process_destroy(proc);

    // The kernel's own write (through an open for reading) fails at the disk.
    block_device* bdev = open_by_devnum(disk_dev(disk, 1), FMODE_READ);
    ASSERT_FALSE(IS_ERR(bdev));
    EXPECT_TRUE(bdev_read_only(bdev));
    // test_bio calls generic_make_request itself, so no file's open mode stands in the way and the
    // refusal arrives as the bio's completion error.
    test_bio w(bdev, WRITE, 0, 4096);
    w.fill(1);
    EXPECT_EQ(w.run(), -EROFS);
    blkdev_put(bdev, FMODE_READ);
    bdput(bdev);

    super_block* sb = testfs_mount(disk_dev(disk, 1));
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EROFS);
    sb = testfs_mount(disk_dev(disk, 1), MS_RDONLY);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(testfs_write(sb, 0, data.data(), 10), -EROFS);
    EXPECT_EQ(testfs_umount(sb), 0);
    EXPECT_EQ(disk_bios_seen(disk, 1), 1u) << "only the kernel's own write reached the disk";
    filedisk_destroy(disk);
    // The refused bio carried a different pattern at this same place, so equality shows that none
    // of it landed.
    EXPECT_EQ(img.read(2048 * 512, 4096), data);
}

TEST(ReadOnlyDisk, FlaggedDiskRefusesReadWriteMountsAndNewPartitionsTakeTheFlag) {
    gendisk* disk = ramdisk_create(8192, 16);
    ASSERT_NE(disk, nullptr);
    // Partition 1 does not exist yet, so it can get its policy only when the rescan creates it.
    set_disk_ro(disk, 1);
    mbr_part p{2048, 4096, 0x83};
    mbr_build(ramdisk_data(disk), &p, 1);
    ASSERT_EQ(rescan_partitions(disk), 0);
    ASSERT_NE(disk->part[1], nullptr);
    EXPECT_EQ(disk->part[1]->policy, 1);
    super_block* sb = testfs_mount(disk_dev(disk, 1));
    ASSERT_TRUE(IS_ERR(sb));
    EXPECT_EQ(PTR_ERR(sb), -EACCES);
    sb = testfs_mount(disk_dev(disk, 1), MS_RDONLY);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(testfs_umount(sb), 0);
    // No rescan follows: clearing the flag has to reach the partition that already exists.
    set_disk_ro(disk, 0);
    EXPECT_EQ(disk->part[1]->policy, 0);
    sb = testfs_mount(disk_dev(disk, 1));
    ASSERT_FALSE(IS_ERR_OR_NULL(sb));
    EXPECT_EQ(testfs_umount(sb), 0);
    ramdisk_destroy(disk);
}

}  // namespace
}  // namespace host
