// User-buffer file I/O: the staging buffer as a write-back cache of one file range, the raw file
// calls, their failures, and the refusal of unusable buffers and files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backupdriver/kfc.h"
#include "host/testing.h"
#include "tests/driver/driver_fixture.h"

namespace vsm::test {
namespace {

// One call of the file's read or write operation.
struct file_call {
    int rw;
    loff_t pos;
    size_t count;
    bool user_ds;  // the call ran with the user's address limit
};

// The test body's single thread is the only caller of the file.
std::vector<file_call> g_calls;
const file_operations* g_real_ops;

ssize_t counting_read(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    g_calls.push_back({0, *pos, count, get_fs().seg == USER_DS.seg});
    return g_real_ops->read(f, buf, count, pos);
}

ssize_t counting_write(file* f, uaddr_t buf, size_t count, loff_t* pos) {
    g_calls.push_back({1, *pos, count, get_fs().seg == USER_DS.seg});
    return g_real_ops->write(f, buf, count, pos);
}

// A real temporary COW file opened by the agent, whose operations count their calls, a staging
// buffer in the agent's memory, and pages to move.
class KfcTest : public DriverTest {
protected:
    static constexpr int kBuf = 65536;

    void SetUp() override {
        DriverTest::SetUp();
        path_ = ::testing::TempDir() + "kfc_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        cow_fd_ = sys_open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(cow_fd_, 0);
        f_ = fget_process(agent_, cow_fd_);
        ASSERT_NE(f_, nullptr);
        g_calls.clear();
        g_real_ops = f_->f_op;
        counting_ = *f_->f_op;
        counting_.read = counting_read;
        counting_.write = counting_write;
        f_->f_op = &counting_;
        ub_ = makeBuffer(kBuf);
        for (int i = 0; i < 2; i++) pages_[i] = alloc_page(GFP_KERNEL);
    }
    void TearDown() override {
        for (page* p : pages_) __free_page(p);
        f_->f_op = g_real_ops;
        fput(f_);
        sys_close(cow_fd_);
        ::unlink(path_.c_str());
        DriverTest::TearDown();
    }
    user_buffer makeBuffer(int size) {
        user_buffer ub{};
        ub.addr = userBuffer(size);
        ub.size = size;
        return ub;
    }
    // Fills page n with bytes derived from `seed` and answers an entry of it.
    bio_vec entry(int n, unsigned char seed, unsigned len = 4096, unsigned offset = 0) {
        auto* mem = static_cast<unsigned char*>(page_address(pages_[n]));
        for (int i = 0; i < 4096; i++) mem[i] = static_cast<unsigned char>(seed + i * 7);
        return bio_vec{pages_[n], len, offset};
    }
    std::string bytesOf(const bio_vec& bv) {
        return std::string(static_cast<char*>(page_address(bv.bv_page)) + bv.bv_offset, bv.bv_len);
    }
    // The file's bytes, read behind the driver's back.
    std::string fileBytes(loff_t pos, size_t len) {
        std::string out(len, '\0');
        int fd = ::open(path_.c_str(), O_RDONLY);
        ssize_t n = ::pread(fd, out.data(), len, pos);
        ::close(fd);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
    void putFile(loff_t pos, const std::string& bytes) {
        int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), pos), ssize_t(bytes.size()));
        ::close(fd);
    }
    int write(loff_t pos, bio_vec bv) { return bvec_to_file_f_op(1, f_, &ub_, &bv, pos); }
    int read(loff_t pos, bio_vec bv) { return bvec_to_file_f_op(0, f_, &ub_, &bv, pos); }
    void expectCalls(const std::vector<file_call>& expect) {
        ASSERT_EQ(g_calls.size(), expect.size());
        for (size_t i = 0; i < expect.size(); i++) {
            EXPECT_EQ(g_calls[i].rw, expect[i].rw) << "call " << i;
            EXPECT_EQ(g_calls[i].pos, expect[i].pos) << "call " << i;
            EXPECT_EQ(g_calls[i].count, expect[i].count) << "call " << i;
            EXPECT_TRUE(g_calls[i].user_ds) << "call " << i;
        }
    }

    std::string path_;
    int cow_fd_ = -1;
    file* f_ = nullptr;
    file_operations counting_{};
    user_buffer ub_{};
    page* pages_[2] = {};
};

TEST_F(KfcTest, ConsecutiveEntriesGoToTheFileInOneWritePerBuffer) {
    const loff_t base = 3 * 65536;
    std::string expect;
    mm_segment_t fs = get_fs();
    for (int slot = 0; slot < 2; slot++) {
        for (int i = 0; i < 16; i++) {
            bio_vec bv = entry(0, static_cast<unsigned char>(slot * 16 + i));
            expect += bytesOf(bv);
            ASSERT_EQ(write(base + slot * 65536 + i * 4096, bv), 4096);
            if (i < 15) {
                EXPECT_EQ(g_calls.size(), size_t(slot)) << "entry " << i << " of slot " << slot;
            }
        }
        // Full: written without reset, the range stays as clean data.
        EXPECT_EQ(ub_.dirty, 0);
        EXPECT_EQ(ub_.pos, kBuf);
        EXPECT_EQ(ub_.file_pos, base + (slot + 1) * 65536);
    }
    expectCalls({{1, base, 65536, true}, {1, base + 65536, 65536, true}});
    EXPECT_EQ(get_fs().seg, fs.seg) << "the address limit is restored";
    EXPECT_EQ(f_->f_pos, 0) << "the file's own position is not used";
    EXPECT_EQ(fileBytes(base, 2 * 65536), expect);
    // The clean range serves reads without a file call.
    bio_vec back = entry(1, 0);
    ASSERT_EQ(read(base + 65536 + 4096, back), 4096);
    EXPECT_EQ(bytesOf(back), expect.substr(65536 + 4096, 4096));
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(KfcTest, AppendsAndOverwritesStayInTheBufferUntilTheFlush) {
    std::string expect = bytesOf(entry(0, 1));
    ASSERT_EQ(write(8192, entry(0, 1)), 4096);
    expect += bytesOf(entry(0, 2));
    ASSERT_EQ(write(8192 + 4096, entry(0, 2)), 4096);  // exactly at file_pos
    // Inside the range: overwrites, the range keeps its length.
    bio_vec over = entry(1, 3, 1000, 96);
    ASSERT_EQ(write(8192 + 2000, over), 1000);
    expect.replace(2000, 1000, bytesOf(over));
    EXPECT_EQ(ub_.pos, 8192);
    // Straddling the end: overwrites and grows the range.
    bio_vec tail = entry(1, 4, 3000, 1096);
    ASSERT_EQ(write(8192 + 7000, tail), 3000);
    expect.replace(7000, std::string::npos, bytesOf(tail));
    EXPECT_EQ(ub_.pos, 10000);
    EXPECT_EQ(ub_.file_pos, 8192 + 10000);
    EXPECT_EQ(ub_.dirty, 1);
    EXPECT_EQ(ub_.used, 1);
    EXPECT_TRUE(g_calls.empty());

    EXPECT_EQ(flush_ub(f_, &ub_, 1), 10000);
    expectCalls({{1, 8192, 10000, true}});
    EXPECT_EQ(fileBytes(8192, 10000), expect);
    EXPECT_EQ(ub_.pos + ub_.used + ub_.dirty, 0);
    EXPECT_EQ(ub_.file_pos, 0);
    EXPECT_EQ(flush_ub(f_, &ub_, 1), 0) << "nothing left to write";
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(KfcTest, AWriteThatDoesNotFitReusesTheBuffer) {
    const loff_t start = 65536;
    const int size = 10240;  // room for 8192 bytes of range and half an entry more
    struct Case {
        const char* what;
        loff_t pos;
    } cases[] = {
        {"a gap after the range", start + 8192 + 1},
        {"before the range", start - 4096},
        {"at the end but past the capacity", start + 8192},
    };
    for (const Case& c : cases) {
        for (bool dirty : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (dirty ? ", dirty" : ", clean"));
            ub_ = makeBuffer(size);
            ASSERT_EQ(write(start, entry(0, 5)), 4096);
            ASSERT_EQ(write(start + 4096, entry(0, 6)), 4096);
            if (!dirty) {
                ASSERT_EQ(flush_ub(f_, &ub_, 0), 8192);
            }
            g_calls.clear();
            bio_vec bv = entry(1, 7);
            ASSERT_EQ(write(c.pos, bv), 4096);
            if (dirty)
                expectCalls({{1, start, 8192, true}});
            else
                expectCalls({});
            EXPECT_EQ(ub_.pos, 4096);
            EXPECT_EQ(ub_.file_pos, c.pos + 4096);
            EXPECT_EQ(ub_.dirty, 1);
            std::string held(4096, '\0');
            std::memcpy(held.data(), user_ptr(agent_, ub_.addr, 4096), 4096);
            EXPECT_EQ(held, bytesOf(bv)) << "the new entry starts the buffer";
        }
    }
}

TEST_F(KfcTest, ReadsSeeBufferedBytesAndFillOnAMiss) {
    std::string old_file(3 * 65536, '\0');
    for (size_t i = 0; i < old_file.size(); i++) old_file[i] = static_cast<char>(i * 13 + 1);
    putFile(0, old_file);

    // Bytes only in the buffer so far come back without a file call.
    bio_vec w = entry(0, 9);
    ASSERT_EQ(write(65536, w), 4096);
    bio_vec r = entry(1, 0, 1024, 512);
    ASSERT_EQ(read(65536 + 1024, r), 1024);
    EXPECT_EQ(bytesOf(r), bytesOf(w).substr(1024, 1024));
    EXPECT_TRUE(g_calls.empty());

    // A miss writes the dirty range out first, then fills a whole buffer from the read offset.
    r = entry(1, 0);
    ASSERT_EQ(read(4096, r), 4096);
    expectCalls({{1, 65536, 4096, true}, {0, 4096, size_t(kBuf), true}});
    EXPECT_EQ(bytesOf(r), old_file.substr(4096, 4096));
    EXPECT_EQ(ub_.pos, kBuf);
    EXPECT_EQ(ub_.file_pos, 4096 + kBuf);
    EXPECT_EQ(ub_.dirty, 0);
    // The newest bytes, read through the fill.
    r = entry(1, 0);
    ASSERT_EQ(read(65536, r), 4096);
    EXPECT_EQ(bytesOf(r), bytesOf(w));
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(KfcTest, ReadsNearTheEndOfTheFile) {
    std::string data(10000, 'x');
    putFile(0, data);
    // A short read that still covers the entry is fine.
    bio_vec r = entry(0, 0);
    ASSERT_EQ(read(4096, r), 4096);
    EXPECT_EQ(ub_.pos, 10000 - 4096);
    EXPECT_EQ(ub_.file_pos, 10000);
    EXPECT_EQ(bytesOf(r), std::string(4096, 'x'));
    // One that does not is a failed transfer, and the range is left as it was.
    g_calls.clear();
    EXPECT_EQ(read(8192, entry(0, 0)), 0);
    expectCalls({{0, 8192, size_t(kBuf), true}});
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: An error occurred while reading from file: offset 8192, "
                              "length 65536, got 1808, needed 4096\n"));
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: An error occurred while reading from backing buffer!\n"));
    EXPECT_EQ(ub_.pos, 10000 - 4096);
    EXPECT_EQ(ub_.file_pos, 10000);
}

TEST_F(KfcTest, FileWriteFailuresAreReportedAndDropTheRange) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {ENOSPC, "<3>vsm: ERROR: Out of space on file: offset 196608, length 65536\n"},
        {EIO, "<3>vsm: ERROR: An error occurred while writing to file: offset 196608, length 65536, got -5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        klog_clear();
        ub_ = makeBuffer(kBuf);
        file_inject_fault(f_, 1, c.err, 1);
        for (int i = 0; i < 15; i++) ASSERT_EQ(write(3 * 65536 + i * 4096, entry(0, 1)), 4096);
        bio_vec last = entry(0, 1);
        EXPECT_EQ(bvec_buffered_write(f_, &ub_, &last, 3 * 65536 + 15 * 4096), -1);
        EXPECT_TRUE(klog_contains(c.text));
        EXPECT_EQ(ub_.dirty, 0) << "the bytes of a failed flush are dropped";
        // Through the entry point the same failure answers 0.
        ub_ = makeBuffer(kBuf);
        file_inject_fault(f_, 1, c.err, 1);
        for (int i = 0; i < 15; i++) ASSERT_EQ(write(3 * 65536 + i * 4096, entry(0, 1)), 4096);
        EXPECT_EQ(write(3 * 65536 + 15 * 4096, entry(0, 1)), 0);
        EXPECT_TRUE(klog_contains("<3>vsm: ERROR: An error occurred while writing to backing buffer!\n"));
    }
}

TEST_F(KfcTest, UnusableBuffersAndFilesAreRefused) {
    // A buffer smaller than one page: nothing is copied into the agent's memory, no file call.
    ub_ = makeBuffer(2048);
    EXPECT_EQ(write(0, entry(0, 1)), 0);
    EXPECT_EQ(read(0, entry(0, 1)), 0);
    EXPECT_EQ(populate_ub(f_, &ub_, 0, 1024), -1);
    EXPECT_EQ(klog_count("<3>vsm: ERROR: User buffer of 2048 bytes refused for a transfer of 4096 bytes!\n"), 2u);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: User buffer of 2048 bytes refused for a transfer of 1024 bytes!\n"));
    EXPECT_EQ(ub_.pos + ub_.dirty, 0);
    const char* held = static_cast<char*>(user_ptr(agent_, ub_.addr, 2048));
    EXPECT_EQ(std::string(held, 2048), std::string(2048, '\0'));
    EXPECT_TRUE(g_calls.empty());

    // A file without the operation needed is not called.
    ub_ = makeBuffer(kBuf);
    counting_.write = nullptr;
    EXPECT_EQ(buf_to_file_f_op(1, f_, ub_.addr, 0, 4096, 4096), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: File has no write operation: I/O refused.\n"));
    counting_.write = counting_write;
    counting_.read = nullptr;
    EXPECT_EQ(read(0, entry(0, 1)), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: File has no read operation: I/O refused.\n"));
    counting_.read = counting_read;
    EXPECT_TRUE(g_calls.empty());

    // No file at all; a direction that is neither.
    EXPECT_EQ(buf_to_file_f_op(0, nullptr, ub_.addr, 0, 4096, 4096), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: An IO error occurred: file no longer exisist."));
    bio_vec bv = entry(0, 1);
    EXPECT_EQ(bvec_to_file_f_op(2, f_, &ub_, &bv, 0), 0);
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: I/O on file was not a READ or a WRITE!\n"));

    // A buffer address the agent has not mapped (the gap after a mapped region).
    ub_.addr += kBuf;
    char text[128];
    std::snprintf(text, sizeof text, "<3>vsm: ERROR: Error copying 4096 bytes to user space at address %p!\n",
                  reinterpret_cast<void*>(ub_.addr));
    EXPECT_EQ(write(0, entry(0, 1)), 0);
    EXPECT_TRUE(klog_contains(text)) << text;
    EXPECT_EQ(ub_.dirty, 0);
    EXPECT_TRUE(g_calls.empty());
}

// The buffer is a user address: whatever limit the caller runs with, a file call on a range that
// reaches above the user limit is refused, so COW-file bytes never land in kernel memory and
// kernel memory never reaches the file.
TEST_F(KfcTest, FileCallsOnARangeBeyondTheUserLimitAreRefused) {
    struct Case {
        const char* what;
        uaddr_t addr;
        long size;
        int rw;
        const char* text;
    } cases[] = {
        {"read, straddling", 0xBFFF0000u, 0x20000, 0,
         "<3>vsm: ERROR: An error occurred while reading from file: offset 0, length 131072, got -14, needed 4096\n"},
        {"read, above", 0xC0000000u, 0x10000, 0,
         "<3>vsm: ERROR: An error occurred while reading from file: offset 0, length 65536, got -14, needed 4096\n"},
        {"write, straddling", 0xBFFF0000u, 0x20000, 1,
         "<3>vsm: ERROR: An error occurred while writing to file: offset 0, length 131072, got -14\n"},
    };
    putFile(0, std::string(0x20000, 'c'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(user_map_at(agent_, c.addr, size_t(c.size)), c.addr);
        std::memset(user_ptr(agent_, c.addr, size_t(c.size)), 'k', size_t(c.size));
        g_calls.clear();
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        EXPECT_EQ(buf_to_file_f_op(c.rw, f_, c.addr, 0, c.size, 4096), 0);
        EXPECT_EQ(get_fs().seg, KERNEL_DS.seg) << "the caller's limit is restored";
        set_fs(old);
        expectCalls({{c.rw, 0, size_t(c.size), true}});
        EXPECT_TRUE(klog_contains(c.text));
        const char* mem = static_cast<char*>(user_ptr(agent_, c.addr, size_t(c.size)));
        EXPECT_EQ(std::count(mem, mem + c.size, 'k'), c.size) << "no file byte reached the buffer";
        std::string file = fileBytes(0, 0x20000);
        EXPECT_EQ(std::count(file.begin(), file.end(), 'c'), 0x20000) << "no buffer byte reached the file";
        user_unmap(agent_, c.addr);
    }
}

TEST_F(KfcTest, CloseDropsTheReferenceOnlyOfAFileWithADentry) {
    get_file(f_);
    long refs = file_count(f_);
    kernel_close_file(f_);
    EXPECT_EQ(file_count(f_), refs - 1);
    dentry* d = f_->f_path.dentry;
    f_->f_path.dentry = nullptr;
    kernel_close_file(f_);
    f_->f_path.dentry = d;
    EXPECT_TRUE(klog_contains("<3>vsm: ERROR: File had no dentry!\n"));
    EXPECT_EQ(file_count(f_), refs - 1);
    kernel_close_file(nullptr);
}

}  // namespace
}  // namespace vsm::test
