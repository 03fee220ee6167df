// Files, character devices, device nodes and the syscall surface: reference counting and
// release, module references of opened devices, ioctl result mapping, regular host files through
// user buffers and the address limit, injected faults and filesystem statistics.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/fs.h"
#include "host/module.h"
#include "host/sched.h"
#include "host/syscalls.h"
#include "host/testing.h"
#include "host/uaccess.h"

namespace host {
namespace {

// Three majors are in play. This one has a driver for minors 0 and 1, kMajor + 1 is left without a
// driver so that opening it fails, and kMajor + 2 carries the legacy driver of the ioctl test.
constexpr unsigned kMajor = 240;

// The driver callbacks are plain functions with no test object to reach, so they report through
// globals. SetUp zeroes them, which lets a test compare absolute counts.
std::atomic<int> g_opens{0}, g_releases{0};
// What the next opens answer: 0 lets them succeed, a negative errno makes them fail. The open is
// counted before this is read, so a refused open still shows in g_opens.
std::atomic<int> g_open_result{0};

int counting_open(inode*, file*) {
    g_opens++;
    return g_open_result.load();
}
int counting_release(inode*, file*) {
    g_releases++;
    return 0;
}
// Answers the command as its own result, so a test picks the result it wants mapped.
long echo_unlocked_ioctl(file*, unsigned int cmd, unsigned long) { return static_cast<int>(cmd); }
// Checks that the inode passed in is the legacy device's, and adds arg to the command so that one
// result shows both arrived: 40 and 2 give 42.
int echo_locked_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg) {
    if (!i || i->i_rdev != MKDEV(kMajor + 2, 0)) return -EIO;
    return static_cast<int>(cmd) + static_cast<int>(arg);
}

module g_mod = {"fs_test_mod", "1.0", "test module", "GPL", nullptr, nullptr, nullptr, {}, 0};

// The owner is what ties an open device to g_mod's reference count. With no .ioctl entry here,
// commands reach echo_unlocked_ioctl; the ioctl test swaps the two in a copy.
file_operations g_fops = {
    .owner = &g_mod,
    .unlocked_ioctl = echo_unlocked_ioctl,
    .open = counting_open,
    .release = counting_release,
};

// Gives each test a loaded module, a driver with its /dev node, a current process whose table
// receives the descriptors, and a scratch directory for regular files.
class FsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_opens = g_releases = 0;
        g_open_result = 0;
        // Filled in before load_module, so the module is loaded carrying the running release's
        // string.
        g_mod.vermagic = kernel_release();
        ASSERT_EQ(load_module(&g_mod), 0);
        // First minor 0, count 2: minors 0 and 1 are covered and minor 2 is the first one outside.
        ASSERT_EQ(__register_chrdev(kMajor, 0, 2, "fstest", &g_fops), 0);
        // The node only ties a path to a device number. It is separate from the driver's
        // registration, which is why a node can exist with no driver behind it.
        ASSERT_EQ(vfs_mknod("/dev/fstest", S_IFCHR, MKDEV(kMajor, 0)), 0);
        proc_ = process_create("jzrtest");
        process_enter(proc_);
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/fs_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Undoes SetUp from the process down. Destroying the process closes descriptors a test left
    // open, which drops their module references; this has to come before unload_module, which
    // answers -EBUSY while any are held.
    void TearDown() override {
        process_enter(nullptr);
        process_destroy(proc_);
        vfs_unlink_node("/dev/fstest");
        __unregister_chrdev(kMajor, 0, 2, "fstest");
        unload_module(&g_mod);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // A host pointer to the test process's memory at a user address, for filling buffers and
    // checking them without going through the calls under test.
    unsigned char* mem(uaddr_t addr, std::size_t len) {
        return static_cast<unsigned char*>(user_ptr(proc_, addr, len));
    }

    process* proc_ = nullptr;
    std::string dir_;
};

TEST_F(FsFileTest, CharDeviceOpenCountsModuleAndReleasesOnLastReference) {
    int fd = sys_open("/dev/fstest", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(module_refcount(&g_mod), 1);
    // The open descriptor's module reference is what blocks the unload, so the module stays loaded
    // for the rest of the test.
    EXPECT_EQ(unload_module(&g_mod), -EBUSY);

    file* f = fget(fd);
    ASSERT_NE(f, nullptr);
    // One reference belongs to the descriptor table, the other to the fget above.
    EXPECT_EQ(file_count(f), 2);
    EXPECT_EQ(f->f_dentry->d_inode->i_rdev, MKDEV(kMajor, 0));
    get_file(f);
    EXPECT_EQ(file_count(f), 3);
    // These two give back the get_file and fget references, leaving the table's, so the driver's
    // release must not have run yet.
    fput(f);
    fput(f);
    EXPECT_EQ(file_count(f), 1);
    EXPECT_EQ(g_releases, 0);

    // The descriptor's reference is the last one: close releases once and puts the module.
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(module_refcount(&g_mod), 0);
    EXPECT_EQ(fget(fd), nullptr);
    // The sys_ calls answer -1 and put the error in errno, while the vfs_ and f_op calls return
    // the negative errno itself. Clearing errno first keeps an older value from passing the check.
    errno = 0;
    EXPECT_EQ(sys_close(fd), -1);
    EXPECT_EQ(errno, EBADF);

    // A reference outliving the descriptor delays the release until its fput.
    fd = sys_open("/dev/fstest", O_RDONLY);
    f = fget(fd);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(g_releases, 1);
    fput(f);
    EXPECT_EQ(g_releases, 2);
    EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(FsFileTest, FailedOpenGivesBackTheModuleAndSkipsRelease) {
    g_open_result = -EBUSY;
    errno = 0;
    EXPECT_EQ(sys_open("/dev/fstest", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    // The driver's open did run, so the module reference taken for it has to be dropped again on
    // the error path; release is not called for a file that never opened.
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_releases, 0);
    EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(FsFileTest, OpenOfMissingDeviceOrPath) {
    // Nothing is registered for kMajor + 1, and minor 2 is one past the fixture's range of 0 to 1.
    // Both nodes can still be created, since the driver is looked for at open.
    ASSERT_EQ(vfs_mknod("/dev/nomajor", S_IFCHR, MKDEV(kMajor + 1, 0)), 0);
    ASSERT_EQ(vfs_mknod("/dev/nominor", S_IFCHR, MKDEV(kMajor, 2)), 0);
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {"/dev/nomajor", ENXIO},   // no driver for the major
        {"/dev/nominor", ENXIO},   // the major's range does not cover the minor
        {"/dev/nonode", ENOENT},   // /dev holds only the node table's entries
        {path("absent"), ENOENT},  // a regular path that does not exist
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(sys_open(c.path.c_str(), O_RDONLY), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        // The same failure from the kernel side: filp_open encodes the negative errno in the
        // returned pointer, so IS_ERR is the test to use, not a null check.
        file* f = filp_open(c.path.c_str(), O_RDONLY, 0);
        ASSERT_TRUE(IS_ERR(f)) << c.path;
        EXPECT_EQ(PTR_ERR(f), -c.err) << c.path;
    }
    EXPECT_EQ(module_refcount(&g_mod), 0);
    vfs_unlink_node("/dev/nomajor");
    vfs_unlink_node("/dev/nominor");
}

TEST_F(FsFileTest, ChrdevRegistryAndNodeTable) {
    // Minors 1 to 4 share minor 1 with the fixture's range. The next call takes 2 to 5, which
    // starts right after it and is accepted, so one major can serve several drivers.
    EXPECT_EQ(__register_chrdev(kMajor, 1, 4, "overlap", &g_fops), -EBUSY);
    EXPECT_EQ(__register_chrdev(kMajor, 2, 4, "beside", &g_fops), 0);
    EXPECT_TRUE(chrdev_registered(kMajor, 5));
    EXPECT_FALSE(chrdev_registered(kMajor, 6));
    __unregister_chrdev(kMajor, 2, 4, "beside");
    // Only the range 2 to 5 is gone; the fixture's minors on the same major stay registered.
    EXPECT_FALSE(chrdev_registered(kMajor, 2));
    EXPECT_TRUE(chrdev_registered(kMajor, 1));

    // Major 0 asks for a free major, which comes back as a positive result. The range then reaches
    // minor 255.
    int a = register_chrdev(0, "dyn_a", &g_fops);
    int b = register_chrdev(0, "dyn_b", &g_fops);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_TRUE(chrdev_registered(a, 255));
    unregister_chrdev(a, "dyn_a");
    unregister_chrdev(b, "dyn_b");
    EXPECT_FALSE(chrdev_registered(a, 0));

    umode_t mode = 0;
    dev_t dev = 0;
    EXPECT_EQ(vfs_mknod("/dev/fstest", S_IFCHR, MKDEV(1, 1)), -EEXIST);
    EXPECT_EQ(vfs_mknod("/dev/notadev", S_IFREG, 0), -EINVAL);
    EXPECT_EQ(sys_mknod("/dev/blk", S_IFBLK | 0600, MKDEV(7, 3)), 0);
    ASSERT_TRUE(dev_node_lookup("/dev/blk", &mode, &dev));
    // The table keeps only the type bits: the 0600 passed to sys_mknod is not in the mode read
    // back.
    EXPECT_EQ(mode, S_IFBLK);
    EXPECT_EQ(dev, MKDEV(7, 3));
    errno = 0;
    EXPECT_EQ(sys_mknod("/dev/blk", S_IFBLK, MKDEV(7, 3)), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(vfs_unlink_node("/dev/blk"), 0);
    EXPECT_EQ(vfs_unlink_node("/dev/blk"), -ENOENT);
    EXPECT_FALSE(dev_node_lookup("/dev/blk", nullptr, nullptr));
}

TEST_F(FsFileTest, IoctlResultsMapToErrno) {
    int fd = sys_open("/dev/fstest", O_RDWR);
    ASSERT_GE(fd, 0);
    // Each result travels as the command: -255 becomes 4294967041 as unsigned and the driver casts
    // it back to -255. Negative results down to -255 turn into -1 with errno set; zero and
    // positive ones are returned as they are.
    struct Case {
        int driver_result;
        long rc;
        int err;  // when rc is -1
    } cases[] = {{-255, -1, 255}, {-1, -1, 1}, {-EFAULT, -1, EFAULT}, {0, 0, 0}, {7, 7, 0}};
    for (const Case& c : cases) {
        errno = 0;
        long rc = sys_ioctl(fd, static_cast<unsigned>(c.driver_result), 0);
        EXPECT_EQ(rc, c.rc) << c.driver_result;
        if (c.rc == -1) {
            EXPECT_EQ(errno, c.err) << c.driver_result;
        }
    }
    errno = 0;
    EXPECT_EQ(sys_ioctl(fd + 100, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(sys_close(fd), 0);

    // Without unlocked_ioctl the inode-taking ioctl is called.
    file_operations legacy = g_fops;
    // The copy keeps the owner, open and release of g_fops. It is a local object, so the driver
    // must be unregistered before the test returns.
    legacy.unlocked_ioctl = nullptr;
    legacy.ioctl = echo_locked_ioctl;
    ASSERT_EQ(__register_chrdev(kMajor + 2, 0, 1, "legacy", &legacy), 0);
    ASSERT_EQ(vfs_mknod("/dev/legacy", S_IFCHR, MKDEV(kMajor + 2, 0)), 0);
    fd = sys_open("/dev/legacy", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_ioctl(fd, 40, 2), 42);
    EXPECT_EQ(sys_close(fd), 0);
    vfs_unlink_node("/dev/legacy");
    __unregister_chrdev(kMajor + 2, 0, 1, "legacy");

    // A task outside any process has no descriptors.
    process_enter(nullptr);
    errno = 0;
    EXPECT_EQ(sys_ioctl(0, 0, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    process_enter(proc_);
}

TEST_F(FsFileTest, DescriptorTablesArePerProcessAndClosedWithIt) {
    process* other = process_create("other");
    int fd = -1;
    // The lambda runs on a thread inside the other process, so the descriptor lands in that table.
    // The join comes before fd is read, which makes the plain int safe to share.
    process_spawn(other, [&] { fd = sys_open("/dev/fstest", O_RDWR); }).join();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fget(fd), nullptr);  // not in this process's table
    file* f = fget_process(other, fd);
    ASSERT_NE(f, nullptr);
    // Given back at once so that the table's reference is the last one, and destroying the process
    // is what triggers the release.
    fput(f);
    EXPECT_EQ(g_releases, 0);
    process_destroy(other);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(module_refcount(&g_mod), 0);
}

TEST_F(FsFileTest, RegularFileThroughUserBuffers) {
    std::string p = path("data");
    int fd = sys_open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    uaddr_t buf = user_map(proc_, 8192);
    ASSERT_NE(buf, 0u);
    // Since 7 is odd, the bytes repeat only every 256, so a copy from a wrong offset shows: byte
    // 3000 holds 21000 mod 256 = 8, while byte 0 holds 0.
    for (int i = 0; i < 8192; ++i) mem(buf, 8192)[i] = static_cast<unsigned char>(i * 7);

    EXPECT_EQ(sys_write(fd, buf, 5000), 5000);
    EXPECT_EQ(sys_write(fd, buf + 5000, 1000), 1000);  // continues at the file position
    EXPECT_EQ(sys_read(fd, buf, 100), 0);               // the position is at the end
    std::ifstream in(p, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(contents.size(), 6000u);
    EXPECT_EQ(std::memcmp(contents.data(), mem(buf, 6000), 6000), 0);

    uaddr_t out = user_map(proc_, 4096);
    // The file has 6000 bytes, so from offset 3000 only 3000 of the 4096 asked for exist.
    EXPECT_EQ(sys_pread(fd, out, 4096, 3000), 3000);  // short at the end of the file
    EXPECT_EQ(std::memcmp(mem(out, 3000), mem(buf, 8192) + 3000, 3000), 0);
    EXPECT_EQ(sys_pwrite(fd, buf, 10, 6000), 10);
    // The position is still 6000 after the two writes, and pwrite grew the file to 6010, so
    // exactly its 10 bytes are left to read.
    EXPECT_EQ(sys_read(fd, out, 4096), 10);  // pwrite left the position where it was
    EXPECT_EQ(sys_fsync(fd), 0);

    // The second case starts inside the 8192 mapped bytes but ends at 9000. The file holds 6010
    // bytes, so each pread has data to copy out and fails on the address, not at end of file.
    struct Case {
        const char* what;
        uaddr_t addr;
        size_t len;
    } faults[] = {
        {"unmapped", 0x1000u, 16},
        {"runs past the mapping", buf + 8000, 1000},
        {"above the user limit", 0xD0000000u, 16},
    };
    for (const Case& c : faults) {
        errno = 0;
        EXPECT_EQ(sys_pread(fd, c.addr, c.len, 0), -1) << c.what;
        EXPECT_EQ(errno, EFAULT) << c.what;
        errno = 0;
        EXPECT_EQ(sys_pwrite(fd, c.addr, c.len, 0), -1) << c.what;
        EXPECT_EQ(errno, EFAULT) << c.what;
    }
    EXPECT_EQ(sys_close(fd), 0);
}

TEST_F(FsFileTest, KernelLimitAcceptsHighUserAddressesInFileOperations) {
    std::string p = path("high");
    file* f = filp_open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(f));
    const uaddr_t high = 0xD0000000u;
    // Mapped at the very address asked for, so the memory exists and only the address limit can
    // make the calls below fail.
    ASSERT_EQ(user_map_at(proc_, high, 4096), high);
    std::memcpy(mem(high, 6), "kernel", 6);

    loff_t pos = 0;
    EXPECT_EQ(f->f_op->write(f, high, 6, &pos), -EFAULT);
    EXPECT_EQ(pos, 0);
    // The limit is saved and put back after the read, since it would otherwise stay raised for
    // later calls; the last read checks that the refusal is back.
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    EXPECT_EQ(f->f_op->write(f, high, 6, &pos), 6);
    EXPECT_EQ(pos, 6);
    pos = 0;
    // Wiped so that the comparison further down can only succeed if the read really brought the
    // bytes back from the file.
    std::memset(mem(high, 6), 0, 6);
    EXPECT_EQ(f->f_op->read(f, high, 6, &pos), 6);
    set_fs(old);
    EXPECT_EQ(std::memcmp(mem(high, 6), "kernel", 6), 0);
    pos = 0;
    EXPECT_EQ(f->f_op->read(f, high, 6, &pos), -EFAULT);
    EXPECT_EQ(filp_close(f, nullptr), 0);
}

TEST_F(FsFileTest, InjectedFaultsFailTheNextCallsWithoutIo) {
    std::string p = path("faults");
    file* f = filp_open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(f));
    uaddr_t buf = user_map(proc_, 4096);
    loff_t pos = 0;

    // The second argument picks the direction, 1 for writes and 0 for reads; the last is how many
    // calls fail. One failure is used up through f_op and the other through vfs_write, so both
    // paths draw on the same count.
    file_inject_fault(f, 1, ENOSPC, 2);
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), -ENOSPC);
    EXPECT_EQ(vfs_write(f, buf, 4096, &pos), -ENOSPC);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    EXPECT_EQ(f->f_op->read(f, buf, 4096, &pos), 0);  // reads are not affected
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), 4096);

    file_inject_fault(f, 0, EIO, -1);  // every read until cleared
    for (int i = 0; i < 3; ++i) {
        pos = 0;
        EXPECT_EQ(f->f_op->read(f, buf, 512, &pos), -EIO);
    }
    // A count of 0 clears the fault. The position is still 0 after the failed reads, so the next
    // one gets 512 of the 4096 bytes written.
    file_inject_fault(f, 0, EIO, 0);
    EXPECT_EQ(f->f_op->read(f, buf, 512, &pos), 512);
    fput(f);
}

TEST_F(FsFileTest, ChosenCallsFailOrComeBackShortAndTheFileCanBeCutUnderItsUsers) {
    std::string p = path("chosen");
    file* f = filp_open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(f));
    uaddr_t buf = user_map(proc_, 8192);
    std::memset(mem(buf, 8192), 'a', 8192);
    loff_t pos = 0;

    // The third write from now moves and answers 1000 bytes, the fourth fails with EIO.
    file_set_fault(f, {.rw = 1, .err = 0, .short_to = 1000, .nth = 3});
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), 4096);
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), 4096);
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), 1000);
    // 4096 + 4096 + 1000: the position moves by what was really written, not by what was asked
    // for.
    EXPECT_EQ(pos, 9192);
    EXPECT_EQ(std::filesystem::file_size(p), 9192u);
    EXPECT_EQ(f->f_op->write(f, buf, 4096, &pos), 4096) << "one call only";
    // With count -1 the fault stays on from its nth call: the first write passes, the second and
    // every later one fail until a fault with count 0 clears it.
    file_set_fault(f, {.rw = 1, .err = -ENOSPC, .nth = 2, .count = -1});
    EXPECT_EQ(f->f_op->write(f, buf, 512, &pos), 512);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->f_op->write(f, buf, 512, &pos), -ENOSPC);
    file_set_fault(f, {.rw = 1, .count = 0});
    EXPECT_EQ(f->f_op->write(f, buf, 512, &pos), 512);

    // With nth and count left at their defaults, just the next read fails.
    file_set_fault(f, {.rw = 0, .err = -EIO});
    pos = 0;
    EXPECT_EQ(f->f_op->read(f, buf, 4096, &pos), -EIO);
    EXPECT_EQ(f->f_op->read(f, buf, 4096, &pos), 4096);

    // Cut under the file's users: reads past the new end come back short, then empty.
    EXPECT_EQ(file_truncate(f, 6000), 0);
    // The file is now 6000 bytes long, so a read from 4096 gets 1904 and leaves the position at
    // the end, where the next one gets 0.
    pos = 4096;
    EXPECT_EQ(f->f_op->read(f, buf, 4096, &pos), 6000 - 4096);
    EXPECT_EQ(f->f_op->read(f, buf, 4096, &pos), 0);
    fput(f);

    file* ro = filp_open(p.c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(ro));
    EXPECT_EQ(file_truncate(ro, 0), 0) << "whatever the file's own mode";
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    fput(ro);
}

TEST_F(FsFileTest, StatfsOfARegularFileIsTheRealFilesystems) {
    std::string p = path("stat");
    file* f = filp_open(p.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(f));
    // The driver asks for a super block with operations before calling vfs_statfs.
    ASSERT_NE(f->f_dentry, nullptr);
    ASSERT_NE(f->f_dentry->d_sb, nullptr);
    ASSERT_NE(f->f_dentry->d_sb->s_op, nullptr);

    kstatfs st{};
    ASSERT_EQ(vfs_statfs(f->f_dentry, &st), 0);
    struct statvfs real;
    ASSERT_EQ(::statvfs(p.c_str(), &real), 0);
    // Both size fields are compared with f_frsize, because statvfs counts its blocks in that unit
    // and not in f_bsize.
    EXPECT_EQ(st.f_bsize, static_cast<long>(real.f_frsize));
    EXPECT_EQ(st.f_frsize, static_cast<long>(real.f_frsize));
    EXPECT_EQ(st.f_blocks, real.f_blocks);
    EXPECT_EQ(st.f_files, real.f_files);
    EXPECT_EQ(st.f_namelen, static_cast<long>(real.f_namemax));
    // Free counts move with whatever else runs on the machine: near, not equal.
    auto near = [&](u64 a, u64 b) { return (a > b ? a - b : b - a) <= real.f_blocks / 50 + 64; };
    // The tolerance is a fiftieth of all blocks plus 64, so 20064 on a filesystem of 1000000. The
    // smaller count is taken from the larger, as an unsigned difference would wrap.
    EXPECT_TRUE(near(st.f_bfree, real.f_bfree)) << st.f_bfree << " vs " << real.f_bfree;
    EXPECT_TRUE(near(st.f_bavail, real.f_bavail)) << st.f_bavail << " vs " << real.f_bavail;
    EXPECT_LE(st.f_bavail, st.f_bfree);
    fput(f);
}

}  // namespace
}  // namespace host
