// Gendisks, partitions and block-device records: block majors, the device-number registry and
// nodes of added and deleted disks, bdget records for any number, opens of disks and partitions
// through the driver's operations and owner, and MBR tables read when a filedisk is added and
// when a ramdisk is rescanned.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/testing.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testing::disk_dev;
using testing::temp_image;
using testing::test_bio;

// Each blkdev_put in these tests passes the mode that its open was given.
constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;

// True only for a block node with exactly this number. S_IFMT masks the permission bits away, so
// only the file type is compared.
bool node_is(const std::string& path, dev_t expected) {
    umode_t mode = 0;
    dev_t dev = 0;
    return dev_node_lookup(path.c_str(), &mode, &dev) && (mode & S_IFMT) == S_IFBLK &&
           dev == expected;
}

// Asks only whether the path has a node; mode and dev are required by the lookup and are not read.
bool node_exists(const std::string& path) {
    umode_t mode;
    dev_t dev;
    return dev_node_lookup(path.c_str(), &mode, &dev);
}

TEST(Blkdev, MajorsRegisterOnceAndDynamicOnesComeFromTheTop) {
    // A fixed major answers 0 on success, while a request for major 0 answers the number it
    // picked, as m1 and m2 show below.
    EXPECT_EQ(register_blkdev(200, "first"), 0);
    EXPECT_EQ(register_blkdev(200, "second"), -EBUSY);
    EXPECT_TRUE(blkdev_major_registered(200));
    unregister_blkdev(200, "second");  // another name: refused
    EXPECT_TRUE(blkdev_major_registered(200));
    unregister_blkdev(200, "first");
    EXPECT_FALSE(blkdev_major_registered(200));

    // Exactly 254 and 253 are expected, so no other dynamic major may be held at this point; a
    // test that takes one must give it back.
    int m1 = register_blkdev(0, "dyn1");
    int m2 = register_blkdev(0, "dyn2");
    EXPECT_EQ(m1, 254);
    EXPECT_EQ(m2, 253);
    unregister_blkdev(254, "dyn1");
    // 253 is still taken, yet 254 comes back: the highest free number is chosen, not the next one
    // below the last.
    EXPECT_EQ(register_blkdev(0, "dyn3"), 254);
    unregister_blkdev(254, "dyn3");
    unregister_blkdev(253, "dyn2");
}

TEST(Mbr, BuildAndParseTheFourPrimaryEntries) {
    unsigned char s0[512];
    // The filler makes visible which bytes mbr_build writes: byte 445, just before the table,
    // keeps it, while the unused fourth entry must not.
    std::memset(s0, 0xEE, sizeof(s0));
    mbr_part parts[3] = {{2048, 0x01020304, 0x83}, {0, 0, 0}, {0x10000000, 16, 0x07}};
    mbr_build(s0, parts, 3);
    EXPECT_EQ(s0[445], 0xEE);  // the boot code stays
    // The table starts at byte 446 with 16 bytes per entry: type at 4, start at 8, count at 12,
    // both little-endian, so 2048 (0x800) is stored as 00 08 00 00. memcmp gets the length 4
    // because the literals contain zero bytes.
    const unsigned char* e0 = s0 + 446;
    EXPECT_EQ(e0[4], 0x83);
    EXPECT_EQ(0, std::memcmp(e0 + 8, "\x00\x08\x00\x00", 4));
    EXPECT_EQ(0, std::memcmp(e0 + 12, "\x04\x03\x02\x01", 4));
    EXPECT_EQ(s0[446 + 32 + 4], 0x07);
    EXPECT_EQ(s0[446 + 48 + 4], 0);  // the fourth entry is cleared
    EXPECT_EQ(s0[510], 0x55);
    EXPECT_EQ(s0[511], 0xAA);

    mbr_part out[4];
    // The result counts used entries, not the last used slot: slots 0 and 2 give 2, and the empty
    // slot 1 stays in its place in out.
    ASSERT_EQ(mbr_parse(s0, out), 2);
    EXPECT_EQ(out[0].start, 2048u);
    EXPECT_EQ(out[0].count, 0x01020304u);
    EXPECT_EQ(out[0].type, 0x83);
    EXPECT_EQ(out[1].type, 0);
    EXPECT_EQ(out[2].start, 0x10000000u);
    EXPECT_EQ(out[3].type, 0);
    // Half of the closing signature is enough to lose: the answer is then -1, which differs from a
    // valid table without partitions.
    s0[511] = 0;
    EXPECT_EQ(mbr_parse(s0, out), -1);
}

TEST(Bdget, AnyNumberYieldsOneCountedUnopenedRecord) {
    dev_t dev = MKDEV(201, 77);  // no disk serves it
    block_device* bdev = bdget(dev);
    ASSERT_NE(bdev, nullptr);
    EXPECT_EQ(bdev->bd_dev, dev);
    EXPECT_EQ(bdev->bd_disk, nullptr);
    EXPECT_EQ(bdev->bd_contains, nullptr);
    EXPECT_EQ(bdev->bd_part, nullptr);
    EXPECT_EQ(bdev->bd_openers, 0);
    // A second bdget returns the same record and adds a reference, and bdgrab adds another, which
    // makes the three that the bdput calls at the end give back.
    EXPECT_EQ(bdget(dev), bdev);
    EXPECT_EQ(atomic_read(&bdev->bd_count), 2);
    EXPECT_EQ(bdgrab(bdev), bdev);
    EXPECT_EQ(atomic_read(&bdev->bd_count), 3);
    // A failed open must leave no trace: the record stays unbound and its count stays 3.
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ), -ENXIO);
    EXPECT_EQ(bdev->bd_disk, nullptr);
    EXPECT_EQ(atomic_read(&bdev->bd_count), 3);
    EXPECT_EQ(mutex_trylock(&bdev->bd_fsfreeze_mutex), 1);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    // open_by_devnum reports failure as an error pointer, so its result has to be tested with
    // IS_ERR and not against null.
    EXPECT_TRUE(IS_ERR(open_by_devnum(dev, FMODE_READ)));
    bdput(bdev);
    bdput(bdev);
    bdput(bdev);
}

// A disk of our own: its open and release count calls, its open may be made to fail, and its
// queue ends every bio at once.
std::atomic<int> g_opens{0}, g_releases{0}, g_open_result{0}, g_bios{0};
// Counts refused opens too, so g_opens says how often the driver was asked and not how many opens
// succeeded.
int counting_open(block_device*, fmode_t) {
    g_opens++;
    return g_open_result.load();
}
int counting_release(gendisk*, fmode_t) {
    g_releases++;
    return 0;
}
// Ends the bio on the spot with success and moves no data, so a read leaves its pages as they
// were.
int ending_fn(request_queue*, bio* b) {
    g_bios++;
    bio_endio(b, 0);
    return 0;
}
// g_fops names this module as owner, so its reference count shows whether an open holds the
// driver.
module g_owner = {"blktestmod", "1", "test", "GPL", nullptr, nullptr, nullptr, {0}, 0};
const block_device_operations g_fops = {counting_open, counting_release, nullptr, nullptr,
                                        &g_owner};

// Builds a disk but leaves add_disk to each test, so that a test can look at the state before it.
// A test that deletes the disk or cleans up the queue itself must set the pointer to null, or
// TearDown would do it again.
class OwnDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are globals shared by all tests of the fixture, so each test starts them
        // from zero.
        g_opens = g_releases = g_open_result = g_bios = 0;
        g_owner.vermagic = kernel_release();
        ASSERT_EQ(load_module(&g_owner), 0);
        major_ = register_blkdev(0, "owntest");
        ASSERT_GT(major_, 0);
        q = blk_alloc_queue(GFP_KERNEL);
        blk_queue_make_request(q, ending_fn);
        // Four minors from 8 on: 8 is the whole disk, 9 to 11 are partitions 1 to 3.
        disk = alloc_disk(4);
        disk->major = major_;
        disk->first_minor = 8;
        disk->fops = &g_fops;
        disk->queue = q;
        std::strcpy(disk->disk_name, "own");
        set_capacity(disk, 64);
    }
    void TearDown() override {
        if (disk) {
            del_gendisk(disk);
            put_disk(disk);
        }
        blk_cleanup_queue(q);
        unregister_blkdev(major_, "owntest");
        // Comes last and must answer 0: a forgotten open would still hold the module and turn this
        // into -EBUSY.
        EXPECT_EQ(unload_module(&g_owner), 0);
    }
    int major_ = 0;
    request_queue* q = nullptr;
    gendisk* disk = nullptr;
};

TEST_F(OwnDiskTest, AddedDiskIsFoundByEachOfItsNumbersAndHasANode) {
    // The major and minors are already filled in, but the number is found only once add_disk has
    // registered it.
    EXPECT_EQ(get_gendisk(disk_dev(disk), nullptr), nullptr);
    add_disk(disk);
    // The table is read through an open of the disk and its queue (which finds none).
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(g_bios, 1);
    EXPECT_EQ(module_refcount(&g_owner), 0);
    // The partition number is the distance from first_minor, so 11 gives 3, and the disk is found
    // even where no such partition exists. partno starts at -1 to show that it is written.
    for (int n = 0; n < 4; ++n) {
        int partno = -1;
        EXPECT_EQ(get_gendisk(disk_dev(disk, n), &partno), disk);
        EXPECT_EQ(partno, n);
    }
    // Minors 12 and 7 lie just outside the range, one on each side.
    EXPECT_EQ(get_gendisk(disk_dev(disk, 4), nullptr), nullptr);
    EXPECT_EQ(get_gendisk(MKDEV(major_, 7), nullptr), nullptr);
    EXPECT_TRUE(node_is("/dev/own", disk_dev(disk)));
    EXPECT_EQ(get_capacity(disk), 64u);
}

TEST_F(OwnDiskTest, EveryOpenAndCloseReachesTheDriverAndTheOwnerIsHeldOnce) {
    add_disk(disk);
    // add_disk has already opened and released the disk once to read its table, so the counters
    // start again here.
    g_opens = g_releases = 0;
    block_device* bdev = bdget(disk_dev(disk));
    // When the driver refuses, its error reaches the caller and everything is undone: no disk
    // bound, no opener, no module reference.
    g_open_result = -EACCES;
    EXPECT_EQ(blkdev_get(bdev, RW), -EACCES);
    EXPECT_EQ(bdev->bd_disk, nullptr);
    EXPECT_EQ(bdev->bd_openers, 0);
    EXPECT_EQ(module_refcount(&g_owner), 0);

    g_open_result = 0;
    ASSERT_EQ(blkdev_get(bdev, RW), 0);
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ), 0);
    // One refused open and two successful ones. The driver hears of each, but the two successes
    // take only one reference on the module.
    EXPECT_EQ(g_opens, 3);
    EXPECT_EQ(bdev->bd_openers, 2);
    EXPECT_EQ(bdev->bd_disk, disk);
    EXPECT_EQ(bdev->bd_contains, bdev);
    EXPECT_EQ(bdev->bd_part, &disk->part0);
    EXPECT_EQ(bdev->bd_inode->i_size, 64 * 512);
    EXPECT_EQ(module_refcount(&g_owner), 1);
    EXPECT_EQ(unload_module(&g_owner), -EBUSY);

    // The first put reaches the driver but leaves the device bound; the last one unbinds it and
    // lets the module go. The record itself lives on until bdput.
    EXPECT_EQ(blkdev_put(bdev, FMODE_READ), 0);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(bdev->bd_disk, disk);
    EXPECT_EQ(blkdev_put(bdev, RW), 0);
    EXPECT_EQ(g_releases, 2);
    EXPECT_EQ(bdev->bd_disk, nullptr);
    EXPECT_EQ(bdev->bd_contains, nullptr);
    EXPECT_EQ(bdev->bd_part, nullptr);
    EXPECT_EQ(module_refcount(&g_owner), 0);
    bdput(bdev);
}

TEST_F(OwnDiskTest, DeletedDiskKeepsItsOpenDevicesWorking) {
    add_disk(disk);
    block_device* bdev = open_by_devnum(disk_dev(disk), RW);
    ASSERT_FALSE(IS_ERR(bdev));
    del_gendisk(disk);
    put_disk(disk);  // the owner is done; the open still holds the disk
    // gone keeps the address for the checks below, while disk becomes null so that TearDown
    // doesn't delete the disk a second time.
    gendisk* gone = disk;
    disk = nullptr;
    EXPECT_EQ(get_gendisk(disk_dev(gone), nullptr), nullptr);
    EXPECT_FALSE(node_exists("/dev/own"));
    // Another number of the same disk, never opened: after the deletion it can't be opened either.
    block_device* other = bdget(disk_dev(gone, 1));
    EXPECT_EQ(blkdev_get(other, RW), -ENXIO);
    bdput(other);
    EXPECT_EQ(blkdev_get(bdev, RW), -ENXIO);  // no new opens, even of an open device

    int bios = g_bios;
    // Deleting the disk doesn't stop its queue, so a bio through the device that is still open
    // reaches ending_fn and ends with 0.
    test_bio t(bdev, READ, 0, 512);
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(g_bios, bios + 1);
    EXPECT_EQ(bdev->bd_disk, gone);
    // Reads the deleted disk's memory, which only the open keeps alive, so it must come before
    // blkdev_put.
    EXPECT_STREQ(bdev->bd_disk->disk_name, "own");
    blkdev_put(bdev, RW);
    bdput(bdev);
}

TEST_F(OwnDiskTest, BiosToACleanedUpQueueFail) {
    add_disk(disk);
    block_device* bdev = open_by_devnum(disk_dev(disk), RW);
    ASSERT_FALSE(IS_ERR(bdev));
    blk_cleanup_queue(q);  // the added disk still holds the queue's memory
    // Keeps TearDown from cleaning up the same queue again.
    q = nullptr;
    test_bio t(bdev, READ, 0, 512);
    EXPECT_EQ(t.run(), -EIO);
    EXPECT_EQ(g_bios, 1);  // only add_disk's read of the table
    blkdev_put(bdev, RW);
    bdput(bdev);
}

TEST(Partitions, OpenOfAPartitionBindsItsWholeDisk) {
    gendisk* disk = ramdisk_create(4096, 16);
    ASSERT_NE(disk, nullptr);
    // In sectors: the second partition runs from 2048 to 4096, exactly to the end of the disk.
    mbr_part parts[2] = {{64, 1000, 0x83}, {2048, 2048, 0x83}};
    mbr_build(ramdisk_data(disk), parts, 2);
    // The table was written straight into the disk's memory, so nothing knows of it until this
    // rescan.
    ASSERT_EQ(rescan_partitions(disk), 0);

    block_device* part = bdget(disk_dev(disk, 2));
    block_device* whole = bdget(disk_dev(disk));
    // Only the partition is opened here, yet the whole disk gains an opener and a part count of 1,
    // because the partition's open holds it through bd_contains.
    ASSERT_EQ(blkdev_get(part, RW), 0);
    EXPECT_EQ(part->bd_disk, disk);
    EXPECT_EQ(part->bd_contains, whole);
    EXPECT_EQ(part->bd_part, disk->part[2]);
    EXPECT_EQ(part->bd_part->start_sect, 2048u);
    EXPECT_EQ(part->bd_part->nr_sects, 2048u);
    EXPECT_EQ(part->bd_part->partno, 2);
    EXPECT_EQ(part->bd_inode->i_size, 2048 * 512);
    EXPECT_EQ(whole->bd_openers, 1);
    EXPECT_EQ(whole->bd_part_count, 1u);
    EXPECT_EQ(whole->bd_contains, whole);
    EXPECT_EQ(whole->bd_part, &disk->part0);
    // A rescan replaces the partition records, and bd_part of the open device points to one of
    // them, so it is refused until the device is closed.
    EXPECT_EQ(rescan_partitions(disk), -EBUSY);

    // Number 3 is within the disk's 16 minors but has no table entry, so the open fails although
    // the disk itself is found.
    block_device* absent = bdget(disk_dev(disk, 3));
    EXPECT_EQ(blkdev_get(absent, RW), -ENXIO);
    EXPECT_EQ(whole->bd_openers, 1);  // the failed open left the whole disk as it was
    bdput(absent);

    // Closing the partition also undoes the open of the whole disk that came with it.
    blkdev_put(part, RW);
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);
    EXPECT_EQ(part->bd_part, nullptr);
    EXPECT_EQ(whole->bd_openers, 0);
    EXPECT_EQ(whole->bd_part_count, 0u);
    EXPECT_EQ(whole->bd_disk, nullptr);
    bdput(part);
    bdput(whole);
    ramdisk_destroy(disk);
}

// Threads opening, using and closing two partitions and the whole disk while another rescans
// the table: a rescan happens only while no partition is open, every bio lands at its
// partition's offset, and once all are closed the whole disk is neither open nor counted as
// holding partitions.
TEST(Partitions, ConcurrentOpensClosesAndRescansKeepCountsAndOffsets) {
    gendisk* disk = ramdisk_create(4096, 16);
    ASSERT_NE(disk, nullptr);
    mbr_part parts[2] = {{64, 1000, 0x83}, {2048, 2048, 0x83}};
    mbr_build(ramdisk_data(disk), parts, 2);
    ASSERT_EQ(rescan_partitions(disk), 0);
    constexpr int threads_n = 4, loops = 150;
    const sector_t starts[3] = {0, 64, 2048};  // whole disk, p1, p2
    std::atomic<bool> done{false};
    std::atomic<int> rescans{0}, bad_rescans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < loops; ++i) {
                const int target = (t + i) % 3;
                block_device* bdev = open_by_devnum(disk_dev(disk, target), RW);
                ASSERT_FALSE(IS_ERR(bdev)) << target;
                const sector_t at = 8 * static_cast<sector_t>(t + 1);
                test_bio w(bdev, WRITE, at, 4096);
                w.fill(static_cast<unsigned>(t * 3 + target));
                EXPECT_EQ(w.run(), 0);
                test_bio r(bdev, READ, at, 4096);
                EXPECT_EQ(r.run(), 0);
                EXPECT_TRUE(r.holds(static_cast<unsigned>(t * 3 + target)));
                blkdev_put(bdev, RW);
                bdput(bdev);
            }
        });
    }
    std::thread rescanner([&] {
        while (!done.load()) {
            const int err = rescan_partitions(disk);
            if (err == 0) rescans++;
            else if (err != -EBUSY) bad_rescans++;
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    rescanner.join();
    EXPECT_EQ(bad_rescans.load(), 0);
    for (int t = 0; t < threads_n; ++t) {
        for (int target = 0; target < 3; ++target) {
            const std::size_t base = (starts[target] + 8 * static_cast<sector_t>(t + 1)) * 512;
            for (std::size_t j = 0; j < 4096; ++j)
                ASSERT_EQ(ramdisk_data(disk)[base + j],
                          test_bio::pattern(static_cast<unsigned>(t * 3 + target), j))
                    << "thread " << t << " target " << target << " byte " << j;
        }
    }
    block_device* whole = bdget(disk_dev(disk));
    EXPECT_EQ(whole->bd_openers, 0);
    EXPECT_EQ(whole->bd_part_count, 0u);
    EXPECT_EQ(whole->bd_disk, nullptr);
    bdput(whole);
    EXPECT_FALSE(gendisk_in_use(disk));
    ASSERT_EQ(rescan_partitions(disk), 0);
    ASSERT_NE(disk->part[2], nullptr);
    EXPECT_EQ(disk->part[2]->start_sect, 2048u);
    ramdisk_destroy(disk);
}

TEST(Partitions, RamdiskTableIsFoundOnRescan) {
    gendisk* disk = ramdisk_create(2048, 4);
    ASSERT_NE(disk, nullptr);
    std::string base = std::string("/dev/") + disk->disk_name;
    EXPECT_TRUE(node_is(base, disk_dev(disk)));
    EXPECT_EQ(disk->part[1], nullptr);  // zeroed memory: no table at creation

    // The gap in the second entry must not shift the others: the third entry becomes partition 3,
    // not 2.
    mbr_part parts[4] = {{1, 99, 0x83}, {0, 0, 0}, {100, 50, 0x83}, {200, 10, 0x83}};
    mbr_build(ramdisk_data(disk), parts, 4);
    ASSERT_EQ(rescan_partitions(disk), 0);
    ASSERT_NE(disk->part[1], nullptr);
    EXPECT_EQ(disk->part[1]->start_sect, 1u);
    EXPECT_EQ(disk->part[1]->nr_sects, 99u);
    EXPECT_EQ(disk->part[2], nullptr);
    ASSERT_NE(disk->part[3], nullptr);
    EXPECT_EQ(disk->part[3]->start_sect, 100u);
    EXPECT_EQ(disk->part[4], nullptr);  // 4 minors: partitions 1 to 3 only
    EXPECT_TRUE(node_is(base + "p1", disk_dev(disk, 1)));  // "ram<n>" ends in a digit
    EXPECT_TRUE(node_is(base + "p3", disk_dev(disk, 3)));
    EXPECT_FALSE(node_exists(base + "p2"));

    // Without a signature the rescan still answers 0: a missing table is no error, and the old
    // partitions and their nodes go away.
    std::memset(ramdisk_data(disk), 0, 512);
    ASSERT_EQ(rescan_partitions(disk), 0);
    EXPECT_EQ(disk->part[1], nullptr);
    EXPECT_FALSE(node_exists(base + "p1"));
    ramdisk_destroy(disk);
    EXPECT_FALSE(node_exists(base));
}

TEST(Partitions, FilediskTableIsReadWhenTheDiskIsAdded) {
    temp_image img(8 << 20);  // 16384 sectors
    unsigned char s0[512] = {};
    mbr_part parts[4] = {{2048, 4096, 0x83},
                         {6144, 20000, 0x83},    // runs past the end: cut to it
                         {0, 0, 0},
                         {20000, 100, 0x83}};   // starts behind the end: ignored
    mbr_build(s0, parts, 4);
    img.write(0, s0, sizeof(s0));
    // Taken before the disk is created, so the search below sees only messages logged from here
    // on.
    std::uint64_t seq = klog_last_seq();

    // Adding the disk reads the table, so it must already be in the image; no rescan follows.
    gendisk* disk = filedisk_create(img.path(), 16, 2);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->major, static_cast<int>(FILEDISK_MAJOR));
    EXPECT_EQ(get_capacity(disk), 16384u);
    std::string base = std::string("/dev/") + disk->disk_name;
    ASSERT_NE(disk->part[1], nullptr);
    EXPECT_EQ(disk->part[1]->start_sect, 2048u);
    EXPECT_EQ(disk->part[1]->nr_sects, 4096u);
    ASSERT_NE(disk->part[2], nullptr);
    // 6144 + 20000 would end at 26144, so the partition is cut to the 10240 sectors left.
    EXPECT_EQ(disk->part[2]->nr_sects, 16384u - 6144u);
    EXPECT_EQ(disk->part[4], nullptr);
    EXPECT_TRUE(klog_contains("p4 ignored", seq));
    // This name ends in a letter, so the partition number follows directly, without the p that the
    // ramdisk names need.
    EXPECT_TRUE(node_is(base + "1", disk_dev(disk, 1)));
    EXPECT_TRUE(node_is(base + "2", disk_dev(disk, 2)));
    EXPECT_FALSE(node_exists(base + "4"));

    // Data written through partition 1 lands at its offset in the image.
    block_device* part = open_by_devnum(disk_dev(disk, 1), RW);
    ASSERT_FALSE(IS_ERR(part));
    // Sector 10 counts from the partition's start, so the data belongs at sector 2058 of the disk,
    // byte 1053696 of the image.
    test_bio w(part, WRITE, 10, 4096);
    w.fill(3);
    ASSERT_EQ(w.run(), 0);
    blkdev_put(part, RW);
    bdput(part);
    filedisk_destroy(disk);
    EXPECT_FALSE(node_exists(base + "1"));
    // Read after the disk is destroyed and from the image itself, so the check covers what reached
    // the file.
    auto bytes = img.read((2048 + 10) * 512, 4096);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], test_bio::pattern(3, i)) << i;
}

TEST(Disks, NamesMinorsAndMajorsOfTheHostDisks) {
    temp_image img(1 << 20);
    // Expecting ram0 and ram1 requires that no ramdisk is left from an earlier test. The second
    // one's minors start at 4, right after the first one's four.
    gendisk* r0 = ramdisk_create(64, 4);
    gendisk* r1 = ramdisk_create(64, 4);
    gendisk* s0 = filedisk_create(img.path(), 16, 1);
    ASSERT_TRUE(r0 && r1 && s0);
    EXPECT_STREQ(r0->disk_name, "ram0");
    EXPECT_STREQ(r1->disk_name, "ram1");
    EXPECT_EQ(r1->first_minor, 4);
    EXPECT_EQ(r1->minors, 4);
    EXPECT_STREQ(s0->disk_name, "sda");
    EXPECT_EQ(s0->first_minor, 0);
    EXPECT_EQ(r0->queue->queue_lock, &r0->queue->__queue_lock);
    EXPECT_EQ(s0->queue->queue_lock, &s0->queue->__queue_lock);
    EXPECT_TRUE(blkdev_major_registered(RAMDISK_MAJOR));
    EXPECT_TRUE(blkdev_major_registered(FILEDISK_MAJOR));
    ramdisk_destroy(r0);
    gendisk* again = ramdisk_create(64, 4);
    EXPECT_STREQ(again->disk_name, "ram0");  // the lowest free index is reused
    ramdisk_destroy(again);
    // The last ramdisk goes here and the last filedisk next; only then are the majors free again,
    // as they are held while a disk of their kind exists.
    ramdisk_destroy(r1);
    filedisk_destroy(s0);
    EXPECT_FALSE(blkdev_major_registered(RAMDISK_MAJOR));
    EXPECT_FALSE(blkdev_major_registered(FILEDISK_MAJOR));

    std::uint64_t seq = klog_last_seq();
    // An image that can't be opened gives null, and the reason is found only in the kernel log,
    // which names the path.
    EXPECT_EQ(filedisk_create("/nonexistent/image.img"), nullptr);
    EXPECT_TRUE(klog_contains("/nonexistent/image.img", seq));
}

}  // namespace
}  // namespace host
