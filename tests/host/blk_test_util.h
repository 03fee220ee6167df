// Helpers for the block-layer tests: a bio over freshly allocated pages that a test fills,
// submits and waits for (recording the completion's error, thread and context), temporary
// image files, and an MBR writer for ramdisks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/disks/mbr.h"
#include "host/sched.h"

namespace host::testing {

// One bio of `bytes` (a multiple of 512) over whole pages, with its completion recorded.
class test_bio {
public:
    test_bio(block_device* bdev, unsigned long rw, sector_t sector, std::size_t bytes)
        : bytes_(bytes) {
        init_completion(&done_);
        int npages = static_cast<int>((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
        b_ = bio_alloc(GFP_NOIO, npages);
        b_->bi_bdev = bdev;
        b_->bi_sector = sector;
        b_->bi_rw = rw;
        b_->bi_private = this;
        b_->bi_end_io = end_io;
        for (std::size_t off = 0; off < bytes; off += PAGE_SIZE) {
            page* p = alloc_page(GFP_KERNEL);
            std::memset(page_address(p), 0, PAGE_SIZE);
            pages_.push_back(p);
            unsigned len = static_cast<unsigned>(std::min<std::size_t>(PAGE_SIZE, bytes - off));
            b_->bi_io_vec[b_->bi_vcnt++] = bio_vec{p, len, 0};
            b_->bi_size += len;
        }
    }
    ~test_bio() {
        bio_put(b_);
        for (page* p : pages_) __free_page(p);
    }
    test_bio(const test_bio&) = delete;
    test_bio& operator=(const test_bio&) = delete;

    bio* get() { return b_; }
    // Byte i of the data, across the pages.
    unsigned char& at(std::size_t i) {
        return static_cast<unsigned char*>(page_address(pages_[i / PAGE_SIZE]))[i % PAGE_SIZE];
    }
    void fill(unsigned seed) {
        for (std::size_t i = 0; i < bytes_; ++i) at(i) = pattern(seed, i);
    }
    bool holds(unsigned seed) {
        for (std::size_t i = 0; i < bytes_; ++i)
            if (at(i) != pattern(seed, i)) return false;
        return true;
    }
    static unsigned char pattern(unsigned seed, std::size_t i) {
        return static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    }

    void submit() { generic_make_request(b_); }
    int wait() {
        wait_for_completion(&done_);
        return error_;
    }
    int run() {
        submit();
        return wait();
    }
    // The end function ran, whether or not a wait has consumed the completion since.
    bool completed() const { return ends_.load() > 0; }
    int ends() const { return ends_.load(); }
    bool ended_in_interrupt() const { return in_irq_; }
    // The place of this completion among those of every test_bio of the program (1, 2, ...).
    int end_seq() const { return end_seq_; }
    std::thread::id ended_on() const { return thread_; }

private:
    static void end_io(bio* b, int error) {
        auto* t = static_cast<test_bio*>(b->bi_private);
        t->error_ = error;
        t->in_irq_ = in_interrupt();
        t->thread_ = std::this_thread::get_id();
        t->end_seq_ = ++end_counter;
        t->ends_++;
        complete(&t->done_);
    }

    std::size_t bytes_;
    bio* b_;
    std::vector<page*> pages_;
    completion done_;
    int error_ = 1;  // written by the end function before complete(), read after the wait
    bool in_irq_ = false;
    int end_seq_ = 0;
    static inline std::atomic<int> end_counter{0};
    std::thread::id thread_;
    std::atomic<int> ends_{0};
};

// A temporary image file of `bytes` zero bytes, removed with the object.
class temp_image {
public:
    explicit temp_image(std::size_t bytes) {
        char name[] = "/tmp/blk_test_XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
        path_ = name;
    }
    ~temp_image() { ::unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }
    void write(off_t pos, const void* data, std::size_t len) {
        int fd = ::open(path_.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, data, len, pos), static_cast<ssize_t>(len));
        ::close(fd);
    }
    std::vector<unsigned char> read(off_t pos, std::size_t len) {
        std::vector<unsigned char> out(len);
        int fd = ::open(path_.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, out.data(), len, pos), static_cast<ssize_t>(len));
        ::close(fd);
        return out;
    }

private:
    std::string path_;
};

inline dev_t disk_dev(const gendisk* disk, int partno = 0) {
    return MKDEV(static_cast<unsigned>(disk->major),
                 static_cast<unsigned>(disk->first_minor + partno));
}

}  // namespace host::testing
