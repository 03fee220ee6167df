// The host's disks serving bios: a ramdisk completes in the submitter's context, a filedisk
// from its completion threads in interrupt context with many bios in flight; on both, injected
// failures (by count or by sector range) move no data, held bios wait, in order, until the test
// releases them, and completions can be made request-style (in parts) or out of order.
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/disks/filedisk.h"
#include "host/disks/ramdisk.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/host/blk_test_util.h"

namespace host {
namespace {

using testing::disk_dev;
using testing::temp_image;
using testing::test_bio;
using testutil::eventually;

constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;
constexpr sector_t kSectors = 4096;
constexpr unsigned kWaitMs = 30000;

// The image-file disk twice: through its io_uring rings, and through pread/pwrite as it serves
// where the kernel allows no ring.
enum class kind { ram, file, file_sync };
const char* kind_name(kind k) {
    return k == kind::ram ? "ramdisk" : k == kind::file ? "filedisk" : "filedisk_sync";
}
void PrintTo(kind k, std::ostream* os) { *os << kind_name(k); }

// A disk of kSectors without partitions, open as a whole.
class DiskIoTest : public ::testing::TestWithParam<kind> {
protected:
    void SetUp() override {
        if (GetParam() == kind::ram) {
            disk = ramdisk_create(kSectors, 1);
        } else {
            image = std::make_unique<temp_image>(kSectors * 512);
            filedisk_use_uring(GetParam() == kind::file);
            disk = filedisk_create(image->path(), 1, 4);
            filedisk_use_uring(true);
            ASSERT_NE(disk, nullptr);
            if (GetParam() == kind::file_sync) {
                EXPECT_FALSE(filedisk_uring_active(disk));
            }
        }
        ASSERT_NE(disk, nullptr);
        bdev = open_by_devnum(disk_dev(disk), RW);
        ASSERT_FALSE(IS_ERR(bdev));
    }
    void TearDown() override {
        if (!disk) return;  // the test took the disk away itself
        blkdev_put(bdev, RW);
        bdput(bdev);
        if (GetParam() == kind::ram)
            ramdisk_destroy(disk);
        else
            filedisk_destroy(disk);
    }
    int write(sector_t sector, std::size_t bytes, unsigned seed) {
        test_bio w(bdev, WRITE, sector, bytes);
        w.fill(seed);
        return w.run();
    }
    bool reads_back(sector_t sector, std::size_t bytes, unsigned seed) {
        test_bio r(bdev, READ, sector, bytes);
        return r.run() == 0 && r.holds(seed);
    }
    // The disk's usual completion context.
    void expect_usual_context(test_bio& t) {
        if (GetParam() == kind::ram) {
            EXPECT_FALSE(t.ended_in_interrupt());
            EXPECT_EQ(t.ended_on(), std::this_thread::get_id());
        } else {
            EXPECT_TRUE(t.ended_in_interrupt());
            EXPECT_NE(t.ended_on(), std::this_thread::get_id());
        }
    }

    std::unique_ptr<temp_image> image;
    gendisk* disk = nullptr;
    block_device* bdev = nullptr;
};

TEST_P(DiskIoTest, DataRoundTripsInTheDisksCompletionContext) {
    test_bio w(bdev, WRITE, 16, 8192);
    w.fill(5);
    w.submit();
    if (GetParam() == kind::ram) {
        EXPECT_TRUE(w.completed());  // served inside the submit
    }
    ASSERT_EQ(w.wait(), 0);
    expect_usual_context(w);
    test_bio r(bdev, READ, 16, 8192);
    ASSERT_EQ(r.run(), 0);
    EXPECT_TRUE(r.holds(5));
    expect_usual_context(r);
    EXPECT_EQ(disk_bios_seen(disk, 1), 1u);
    EXPECT_EQ(disk_bios_seen(disk, 0), 1u);
    EXPECT_EQ(disk_sectors_seen(disk, 1), 16u);
    EXPECT_EQ(disk_sectors_seen(disk, 0), 16u);
}

TEST_P(DiskIoTest, InjectedFailuresMoveNoData) {
    ASSERT_EQ(write(0, 4096, 1), 0);
    disk_fail(disk, 1, 2, -ENOSPC);
    EXPECT_EQ(write(0, 4096, 2), -ENOSPC);
    EXPECT_EQ(write(0, 4096, 2), -ENOSPC);
    EXPECT_TRUE(reads_back(0, 4096, 1));
    EXPECT_EQ(write(0, 4096, 3), 0);
    EXPECT_TRUE(reads_back(0, 4096, 3));
    EXPECT_EQ(disk_bios_seen(disk, 1), 4u);
    EXPECT_EQ(disk_sectors_seen(disk, 1), 16u);  // the failed ones moved nothing

    disk_fail(disk, 0, -1);
    for (int i = 0; i < 3; ++i) {
        test_bio r(bdev, READ, 0, 4096);
        EXPECT_EQ(r.run(), -EIO);
        EXPECT_FALSE(bio_flagged(r.get(), BIO_UPTODATE));
    }
    disk_fail(disk, 0, 0);
    EXPECT_TRUE(reads_back(0, 4096, 3));
}

TEST_P(DiskIoTest, HeldReadsWaitInOrderWhileAWritePasses) {
    ASSERT_EQ(write(0, 4096, 1), 0);
    disk_hold(disk, DISK_HOLD_READS);
    test_bio r1(bdev, READ, 0, 4096), r2(bdev, READ, 8, 4096);
    r1.submit();
    r2.submit();
    ASSERT_TRUE(disk_wait_held(disk, 2, kWaitMs));
    EXPECT_EQ(disk_held_count(disk), 2u);
    EXPECT_EQ(write(0, 4096, 2), 0);  // the write arrives while the read is out
    EXPECT_FALSE(r1.completed());
    EXPECT_FALSE(r2.completed());

    EXPECT_EQ(disk_release_held(disk, 1), 1u);
    ASSERT_EQ(r1.wait(), 0);
    EXPECT_TRUE(r1.holds(2));
    expect_usual_context(r1);
    EXPECT_FALSE(r2.completed());
    EXPECT_EQ(disk_held_count(disk), 1u);

    disk_hold(disk, 0);
    EXPECT_TRUE(reads_back(0, 4096, 2));  // new reads pass again
    EXPECT_FALSE(r2.completed());
    EXPECT_EQ(disk_release_held(disk), 1u);
    EXPECT_EQ(r2.wait(), 0);
    EXPECT_EQ(disk_release_held(disk), 0u);
    EXPECT_FALSE(disk_wait_held(disk, 1, 20));
}

TEST_P(DiskIoTest, ManyHeldWritesAreInFlightAtOnce) {
    constexpr int n = 64;
    disk_hold(disk, DISK_HOLD_WRITES);
    std::vector<std::unique_ptr<test_bio>> bios;
    for (int i = 0; i < n; ++i) {
        bios.push_back(std::make_unique<test_bio>(bdev, WRITE, i * 8, 4096));
        bios.back()->fill(i);
        bios.back()->submit();
    }
    ASSERT_TRUE(disk_wait_held(disk, n, kWaitMs));
    for (auto& b : bios) EXPECT_FALSE(b->completed());
    disk_hold(disk, 0);
    EXPECT_EQ(disk_release_held(disk), static_cast<std::size_t>(n));
    for (auto& b : bios) EXPECT_EQ(b->wait(), 0);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(reads_back(i * 8, 4096, i)) << i;
}

// A flush ends once the bios the disk accepted before it have ended, held ones included, and
// does not wait for those that came after it.
TEST_P(DiskIoTest, AFlushWaitsForTheBiosBeforeItAndNoneAfter) {
    disk_hold(disk, DISK_HOLD_WRITES);
    test_bio before(bdev, WRITE, 0, 4096);
    before.fill(1);
    before.submit();
    ASSERT_TRUE(disk_wait_held(disk, 1, kWaitMs));
    std::atomic<int> flushed{1};
    std::thread flush([&] { flushed = blkdev_issue_flush(bdev, nullptr); });
    ASSERT_TRUE(eventually([&] { return disk_barriers_waiting(disk) == 1; }));
    test_bio after(bdev, WRITE, 8, 4096);
    after.fill(2);
    after.submit();
    ASSERT_TRUE(disk_wait_held(disk, 2, kWaitMs));
    EXPECT_EQ(flushed.load(), 1) << "the flush ended before the write it follows";
    EXPECT_EQ(disk_release_held(disk, 1), 1u);
    const bool ended = eventually([&] { return flushed.load() != 1; }, std::chrono::seconds(5));
    const std::size_t still_held = disk_held_count(disk);
    disk_hold(disk, 0);
    EXPECT_EQ(disk_release_held(disk), 1u);
    flush.join();
    EXPECT_TRUE(ended && still_held == 1) << "the flush waited for the write that came after it";
    EXPECT_EQ(flushed.load(), 0);
    EXPECT_EQ(before.wait(), 0);
    EXPECT_EQ(after.wait(), 0);
    EXPECT_TRUE(reads_back(0, 4096, 1));
}

// A flush waits for the disk's bios, not for the clock, which tests stop. Rounds of a flush
// issued while writers' bios are on their way in and out, on a stopped clock: each flush is
// woken by the end of the last bio it waits for, whichever thread ends it and however that end
// races the flush's change of epoch. Nothing ends after a round's bios, so a flush whose
// wake-up was lost would wait for good.
TEST_P(DiskIoTest, FlushesRacingTheEndsOfTheirLastBiosAllEndOnAStoppedClock) {
    constexpr int writers = 3, rounds = 400;
    clock_freeze();
    std::barrier sync(writers + 1);
    std::atomic<int> rounds_done{0}, flush_errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();
                test_bio w(bdev, WRITE, static_cast<sector_t>(t * 8), 4096);
                w.fill(static_cast<unsigned>(r));
                EXPECT_EQ(w.run(), 0);
                sync.arrive_and_wait();
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
            sync.arrive_and_wait();
            if (blkdev_issue_flush(bdev, nullptr) != 0) flush_errors++;
            rounds_done++;
            sync.arrive_and_wait();
        }
    });
    const bool all = eventually([&] { return rounds_done.load() == rounds; },
                                std::chrono::seconds(60));
    const int done = rounds_done.load();
    clock_set_speed(-1);
    // A bio that ends wakes a stuck flush, so that a failing test ends too.
    while (rounds_done.load() < rounds) EXPECT_EQ(write(512, 4096, 0), 0);
    for (auto& th : threads) th.join();
    EXPECT_TRUE(all) << "a flush waits after the bios it waited for ended: " << done << " of "
                     << rounds << " rounds ended";
    EXPECT_EQ(flush_errors.load(), 0);
}

// Flushes among writers that submit under plugs: every bio whose submission returned before a
// flush began has ended by the time the flush returns, whether it was on the disk, in its
// queue, or still in its writer's plug.
TEST_P(DiskIoTest, AFlushOutlastsEveryBioSubmittedBeforeIt) {
    constexpr int writers = 3, rounds = 60, per = 4, flushes = 200;
    std::vector<std::vector<std::unique_ptr<test_bio>>> bios(writers);
    std::vector<std::atomic<int>> submitted(writers);
    for (int t = 0; t < writers; ++t) {
        for (int i = 0; i < rounds * per; ++i) {
            bios[t].push_back(std::make_unique<test_bio>(
                bdev, WRITE, static_cast<sector_t>((t * per + i % per) * 8), 4096));
            bios[t].back()->fill(static_cast<unsigned>(i));
        }
        submitted[t] = 0;
    }
    std::atomic<bool> writing{true};
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                blk_start_plug();
                for (int k = 0; k < per; ++k) {
                    bios[t][r * per + k]->submit();
                    submitted[t].fetch_add(1);
                }
                blk_finish_plug();
                for (int k = 0; k < per; ++k) EXPECT_EQ(bios[t][r * per + k]->wait(), 0);
            }
        });
    }
    threads.emplace_back([&] {
        for (int f = 0; f < flushes || writing.load(); ++f) {
            int before[writers];
            for (int t = 0; t < writers; ++t) before[t] = submitted[t].load();
            EXPECT_EQ(blkdev_issue_flush(bdev, nullptr), 0);
            for (int t = 0; t < writers; ++t)
                for (int i = 0; i < before[t]; ++i)
                    if (!bios[t][i]->completed()) early++;
        }
    });
    for (int t = 0; t < writers; ++t) threads[t].join();
    writing = false;
    threads.back().join();
    EXPECT_EQ(early.load(), 0) << "flushes ended before bios submitted ahead of them";
}

// A disk that goes away while a flush waits for a bio it holds fails that bio, and the flush
// ends with it; the disk's records are freed only after the flush has left them.
TEST_P(DiskIoTest, AFlushWaitingWhenItsDiskGoesAwayEnds) {
    disk_hold(disk, DISK_HOLD_WRITES);
    test_bio held(bdev, WRITE, 0, 4096);
    held.submit();
    ASSERT_TRUE(disk_wait_held(disk, 1, kWaitMs));
    std::atomic<int> flushed{1};
    std::thread flush([&] { flushed = blkdev_issue_flush(bdev, nullptr); });
    ASSERT_TRUE(eventually([&] { return disk_barriers_waiting(disk) == 1; }));
    blkdev_put(bdev, RW);
    bdput(bdev);
    bdev = nullptr;
    if (GetParam() == kind::ram)
        ramdisk_destroy(disk);
    else
        filedisk_destroy(disk);
    disk = nullptr;
    EXPECT_TRUE(eventually([&] { return flushed.load() != 1; }, std::chrono::seconds(10)))
        << "the flush still waits for the failed bio";
    flush.join();
    EXPECT_EQ(held.wait(), -EIO);
}

// A flush waiting on one disk holds up no other disk's going away.
TEST_P(DiskIoTest, AnotherDiskGoesAwayWhileAFlushWaitsOnThisOne) {
    disk_hold(disk, DISK_HOLD_WRITES);
    test_bio held(bdev, WRITE, 0, 4096);
    held.submit();
    ASSERT_TRUE(disk_wait_held(disk, 1, kWaitMs));
    std::atomic<int> flushed{1};
    std::thread flush([&] { flushed = blkdev_issue_flush(bdev, nullptr); });
    ASSERT_TRUE(eventually([&] { return disk_barriers_waiting(disk) == 1; }));
    std::unique_ptr<temp_image> other_image;
    gendisk* other;
    if (GetParam() == kind::ram) {
        other = ramdisk_create(64, 1);
    } else {
        other_image = std::make_unique<temp_image>(64 * 512);
        other = filedisk_create(other_image->path(), 1, 1);
    }
    ASSERT_NE(other, nullptr);
    std::atomic<bool> gone{false};
    std::thread destroy([&] {
        if (GetParam() == kind::ram)
            ramdisk_destroy(other);
        else
            filedisk_destroy(other);
        gone = true;
    });
    const bool in_time = eventually([&] { return gone.load(); }, std::chrono::seconds(10));
    EXPECT_EQ(flushed.load(), 1);
    disk_hold(disk, 0);
    EXPECT_EQ(disk_release_held(disk), 1u);
    destroy.join();
    flush.join();
    EXPECT_TRUE(in_time) << "the other disk's destroy waited for this disk's flush";
    EXPECT_EQ(flushed.load(), 0);
    EXPECT_EQ(held.wait(), 0);
}

TEST_P(DiskIoTest, FailedRangesFailTheOverlappingBiosOfTheirDirectionOnly) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(write(i * 8, 4096, 1), 0);
    // Reads touching sectors 10..13: the second and third such reads fail.
    disk_fail_range(disk, 0, 10, 4, 2, -EIO, 2);
    struct step {
        sector_t sector;
        int expected;
    } steps[] = {{0, 0}, {8, 0}, {8, -EIO}, {16, 0}, {12, -EIO}, {8, 0}};
    for (const step& st : steps) {
        test_bio r(bdev, READ, st.sector, 4096);
        EXPECT_EQ(r.run(), st.expected) << "read at " << st.sector;
        if (st.expected == 0) {
            EXPECT_TRUE(r.holds(1)) << "read at " << st.sector;
        }
    }
    EXPECT_EQ(write(8, 4096, 2), 0) << "writes are not touched by a read range";

    disk_fail_range(disk, 1, 0, 1, -1, -ENOSPC);  // every write of sector 0 from now on
    EXPECT_EQ(write(0, 4096, 3), -ENOSPC);
    EXPECT_EQ(write(0, 512, 3), -ENOSPC);
    EXPECT_EQ(write(8, 4096, 3), 0);
    EXPECT_TRUE(reads_back(0, 4096, 1)) << "a failed write moves nothing";
    disk_fail_clear(disk);
    EXPECT_EQ(write(0, 4096, 4), 0);
    EXPECT_TRUE(reads_back(0, 4096, 4));
}

// What a request-style completion leaves in a bio of three pages by the time its end function
// runs: the last part sets bi_size to 0 and bi_sector past the end; the vectors are as the
// parts before it left them.
struct request_case {
    unsigned part_bytes;
    unsigned idx;            // bi_idx at the end
    unsigned last_offset;    // bv_offset and bv_len of the vector bi_idx names
    unsigned last_len;
};

TEST_P(DiskIoTest, RequestStyleCompletionMovesTheFieldsAsRequestDriversDo) {
    const request_case cases[] = {
        {0, 0, 0, 4096},        // all at once: the vectors are untouched
        {4096, 2, 0, 4096},     // a page at a time: two vectors passed
        {1536, 2, 2560, 1536},  // seven parts of 1536 end 2560 bytes into the third page
    };
    for (const request_case& c : cases) {
        disk_set_completion(disk, {.request_style = true, .part_bytes = c.part_bytes});
        for (unsigned long rw : {WRITE, READ}) {
            test_bio t(bdev, rw, 40, 3 * 4096);
            if (rw == WRITE) t.fill(c.part_bytes);
            ASSERT_EQ(t.run(), 0);
            if (rw == READ) {
                EXPECT_TRUE(t.holds(c.part_bytes)) << "the data moved whole";
            }
            const bio* b = t.get();
            EXPECT_EQ(b->bi_size, 0u) << c.part_bytes;
            EXPECT_EQ(b->bi_sector, 40u + 24) << c.part_bytes;
            EXPECT_EQ(b->bi_idx, c.idx) << c.part_bytes;
            EXPECT_EQ(b->bi_io_vec[c.idx].bv_offset, c.last_offset) << c.part_bytes;
            EXPECT_EQ(b->bi_io_vec[c.idx].bv_len, c.last_len) << c.part_bytes;
            EXPECT_EQ(b->bi_vcnt, 3u);
        }
    }
    // A failed bio ends in one part, with its error.
    disk_set_completion(disk, {.request_style = true, .part_bytes = 512});
    disk_fail(disk, 0, 1);
    test_bio r(bdev, READ, 40, 4096);
    EXPECT_EQ(r.run(), -EIO);
    EXPECT_EQ(r.get()->bi_size, 0u);
    EXPECT_EQ(r.get()->bi_idx, 0u);
    EXPECT_FALSE(bio_flagged(r.get(), BIO_UPTODATE));
}

TEST_P(DiskIoTest, OutOfOrderCompletionServesEachBatchNewestFirst) {
    constexpr int n = 4;
    // A batch is served once it is whole: the wait for the rest is long enough never to end it.
    disk_set_completion(disk, {.reorder = n, .reorder_wait_us = 10000000});
    std::vector<std::unique_ptr<test_bio>> bios;
    for (int i = 0; i < n; ++i) {
        bios.push_back(std::make_unique<test_bio>(bdev, WRITE, i * 8, 4096));
        bios.back()->fill(i);
        bios.back()->submit();
    }
    for (auto& b : bios) ASSERT_EQ(b->wait(), 0);
    // The ramdisk completes as it serves; the filedisk's threads may reorder the batch again.
    if (GetParam() == kind::ram) {
        for (int i = 1; i < n; ++i)
            EXPECT_GT(bios[i - 1]->end_seq(), bios[i]->end_seq()) << "bio " << i << " ended after " << i - 1;
    }
    for (auto& b : bios) EXPECT_TRUE(b->ended_in_interrupt());
    // A single bio is not kept waiting for company longer than the batch wait.
    disk_set_completion(disk, {.reorder = n, .reorder_wait_us = 1000});
    for (int i = 0; i < n; ++i) EXPECT_TRUE(reads_back(i * 8, 4096, i)) << i;
}

// A bio of pieces of pages at offsets, the first `skip` of them already passed (bi_idx) and
// filled with 0xEE, which no transfer may touch. Byte i of the data (from bi_idx on) is
// pattern(seed, i).
struct piece {
    unsigned len, offset;
};
class shaped_bio {
public:
    shaped_bio(block_device* bdev, unsigned long rw, sector_t sector,
               const std::vector<piece>& pieces, unsigned skip) {
        init_completion(&done_);
        b_ = bio_alloc(GFP_NOIO, static_cast<int>(pieces.size()));
        b_->bi_bdev = bdev;
        b_->bi_sector = sector;
        b_->bi_rw = rw;
        b_->bi_private = this;
        b_->bi_end_io = [](bio* b, int err) {
            auto* self = static_cast<shaped_bio*>(b->bi_private);
            self->err_ = err;
            complete(&self->done_);
        };
        for (const piece& pc : pieces) {
            page* p = alloc_page(GFP_KERNEL);
            std::memset(page_address(p), 0xEE, PAGE_SIZE);
            pages_.push_back(p);
            b_->bi_io_vec[b_->bi_vcnt++] = bio_vec{p, pc.len, pc.offset};
            if (b_->bi_vcnt > skip) b_->bi_size += pc.len;
        }
        b_->bi_idx = static_cast<unsigned short>(skip);
    }
    ~shaped_bio() {
        bio_put(b_);
        for (page* p : pages_) __free_page(p);
    }
    bio* get() { return b_; }
    // Calls f(byte, index in the data) for every data byte, and f(byte, -1) for every other byte
    // of the pages.
    template <typename F>
    void each(F&& f) {
        std::size_t i = 0;
        for (unsigned v = 0; v < b_->bi_vcnt; ++v) {
            auto* mem = static_cast<unsigned char*>(page_address(pages_[v]));
            const bio_vec& bv = b_->bi_io_vec[v];
            for (unsigned k = 0; k < PAGE_SIZE; ++k) {
                const bool data = v >= b_->bi_idx && k >= bv.bv_offset && k < bv.bv_offset + bv.bv_len;
                f(mem[k], data ? static_cast<long>(i++) : -1L);
            }
        }
    }
    void fill(unsigned seed) {
        each([&](unsigned char& c, long i) {
            if (i >= 0) c = test_bio::pattern(seed, static_cast<std::size_t>(i));
        });
    }
    // The data bytes hold the pattern and every other byte is untouched.
    bool holds(unsigned seed) {
        bool ok = true;
        each([&](unsigned char& c, long i) {
            ok = ok && c == (i >= 0 ? test_bio::pattern(seed, static_cast<std::size_t>(i)) : 0xEE);
        });
        return ok;
    }
    void submit() { generic_make_request(b_); }
    int wait() {
        wait_for_completion(&done_);
        return err_;
    }

private:
    bio* b_;
    std::vector<page*> pages_;
    completion done_;
    int err_ = 1;
};

// Bios whose data starts inside pages, spans pieces of unequal length, or begins at bi_idx > 0
// move exactly their data bytes to and from the right sectors, submitted one by one or under
// one plug in reverse order (the image-file disk then merges them into one request); a bio
// whose bytes are not whole sectors, at the end of the disk, fails and writes nothing.
TEST_P(DiskIoTest, BiosOfEveryShapeMoveTheirOwnBytes) {
    struct shape {
        std::vector<piece> pieces;
        unsigned skip;
    };
    const std::vector<shape> shapes = {
        {{{4096, 0}}, 0},
        {{{512, 3584}, {4096, 0}, {3584, 0}}, 0},             // a page's worth off its start
        {{{1536, 512}, {2560, 1024}, {512, 0}}, 0},           // unequal pieces inside pages
        {{{4096, 0}, {1024, 2048}, {3072, 512}}, 1},          // already advanced by a page
        {{{512, 0}, {512, 512}, {2048, 1536}, {1024, 0}}, 2},  // advanced by two pieces
    };
    for (bool plug : {false, true}) {
        SCOPED_TRACE(plug ? "plugged" : "one by one");
        std::vector<std::unique_ptr<shaped_bio>> writes;
        sector_t at = 64;
        std::vector<sector_t> starts;
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            writes.push_back(std::make_unique<shaped_bio>(bdev, WRITE, at, shapes[k].pieces,
                                                          shapes[k].skip));
            writes.back()->fill(static_cast<unsigned>(k + 10 * plug));
            starts.push_back(at);
            at += bio_sectors(writes.back()->get());
        }
        if (plug) blk_start_plug();
        for (std::size_t k = shapes.size(); k-- > 0;) writes[k]->submit();
        if (plug) blk_finish_plug();
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            EXPECT_EQ(writes[k]->wait(), 0) << k;
            EXPECT_TRUE(writes[k]->holds(static_cast<unsigned>(k + 10 * plug))) << k;
        }
        for (std::size_t k = 0; k < shapes.size(); ++k) {
            // Read back plainly, and through a bio of the same shape.
            const std::size_t bytes = writes[k]->get()->bi_size;
            EXPECT_TRUE(reads_back(starts[k], bytes, static_cast<unsigned>(k + 10 * plug)))
                << "shape " << k;
            shaped_bio r(bdev, READ, starts[k], shapes[k].pieces, shapes[k].skip);
            ASSERT_EQ((r.submit(), r.wait()), 0);
            EXPECT_TRUE(r.holds(static_cast<unsigned>(k + 10 * plug))) << "shape " << k;
        }
    }
    // 4096 + 256 bytes: nine sectors' worth to a count of whole sectors, at the disk's end.
    for (unsigned long rw : {WRITE, READ}) {
        shaped_bio odd(bdev, rw, kSectors - 8, {{4096, 0}, {256, 0}}, 0);
        odd.fill(7);
        odd.submit();
        EXPECT_EQ(odd.wait(), -EIO) << (rw == WRITE ? "write" : "read");
    }
    test_bio last(bdev, READ, kSectors - 8, 4096);
    ASSERT_EQ(last.run(), 0);
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(last.at(i), 0) << "the failed write moved byte " << i;
    if (image) {
        struct stat st;
        ASSERT_EQ(::stat(image->path(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(kSectors * 512)) << "written past the image's end";
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskIoTest,
                         ::testing::Values(kind::ram, kind::file, kind::file_sync),
                         [](const auto& info) { return kind_name(info.param); });

// The image-file disk's elevator, with and without rings: bios a task submits under its plug
// reach the disk together, and each run of contiguous bios of one direction becomes one
// request (within the request limits), while every bio still ends once, with its own result,
// in the disk's interrupt context.
class FilediskRequests : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        filedisk_use_uring(GetParam());
        disk = filedisk_create(img.path(), 1, 2);
        filedisk_use_uring(true);
        ASSERT_NE(disk, nullptr);
        if (!GetParam()) {
            EXPECT_FALSE(filedisk_uring_active(disk));
        }
        bdev = open_by_devnum(disk_dev(disk), RW);
        ASSERT_FALSE(IS_ERR(bdev));
    }
    void TearDown() override {
        if (!disk) return;  // the test took the disk away itself
        blkdev_put(bdev, RW);
        bdput(bdev);
        filedisk_destroy(disk);
        disk = nullptr;
    }
    // Submits bios of 4 KiB under one plug, at the given sectors (writes filled with the index
    // as seed), waits for all (their results in `errs`), and answers the requests the disk
    // served for them.
    std::uint64_t plugged(unsigned long rw, const std::vector<sector_t>& sectors,
                          std::vector<std::unique_ptr<test_bio>>& bios, std::vector<int>& errs) {
        const std::uint64_t before = filedisk_requests_served(disk);
        blk_start_plug();
        for (std::size_t i = 0; i < sectors.size(); ++i) {
            bios.push_back(std::make_unique<test_bio>(bdev, rw, sectors[i], 4096));
            if (rw == WRITE) bios.back()->fill(static_cast<unsigned>(i));
            bios.back()->submit();
        }
        for (auto& b : bios) EXPECT_FALSE(b->completed()) << "held by the plug";
        blk_finish_plug();
        for (auto& b : bios) errs.push_back(b->wait());
        filedisk_drain(disk);
        for (auto& b : bios) {
            EXPECT_EQ(b->ends(), 1);
            EXPECT_TRUE(b->ended_in_interrupt());
            EXPECT_NE(b->ended_on(), std::this_thread::get_id());
        }
        return filedisk_requests_served(disk) - before;
    }

    temp_image img{8 << 20};
    gendisk* disk = nullptr;
    block_device* bdev = nullptr;
};

TEST_P(FilediskRequests, ContiguousPluggedBiosMergeIntoRequests) {
    // 300 contiguous pages (two requests of at most 1 MiB), a gap, one more page; submitted
    // out of order, so that the elevator sorts them.
    std::vector<sector_t> sectors;
    for (int i = 299; i >= 0; --i) sectors.push_back(static_cast<sector_t>(i) * 8);
    sectors.push_back(4000);
    std::vector<std::unique_ptr<test_bio>> writes;
    std::vector<int> errs;
    EXPECT_EQ(plugged(WRITE, sectors, writes, errs), 3u);
    for (int err : errs) EXPECT_EQ(err, 0);
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        auto bytes = img.read(static_cast<off_t>(sectors[i]) * 512, 4096);
        for (std::size_t j = 0; j < bytes.size(); ++j)
            ASSERT_EQ(bytes[j], test_bio::pattern(static_cast<unsigned>(i), j)) << i;
    }
    std::vector<std::unique_ptr<test_bio>> reads;
    errs.clear();
    EXPECT_EQ(plugged(READ, {8, 16, 24, 32}, reads, errs), 1u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(errs[i], 0);
        EXPECT_TRUE(reads[i]->holds(static_cast<unsigned>(298 - i))) << i;
    }
}

TEST_P(FilediskRequests, AFailedBioSplitsItsRunAndFailsAlone) {
    disk_fail_range(disk, 1, 16, 8, 1);  // the write at sector 16, once
    std::vector<std::unique_ptr<test_bio>> writes;
    std::vector<int> errs;
    EXPECT_EQ(plugged(WRITE, {0, 8, 16, 24, 32}, writes, errs), 3u) << "[0,16) [16] [24,40)";
    for (std::size_t i = 0; i < errs.size(); ++i) EXPECT_EQ(errs[i], i == 2 ? -EIO : 0) << i;
    auto failed = img.read(16 * 512, 4096);
    for (unsigned char c : failed) ASSERT_EQ(c, 0) << "the failed write moved nothing";
}

// An image cut short under the disk ends a merged run of reads part way: the bios wholly
// before the new end read their bytes and succeed, those at or past it fail, whatever their
// place in the request.
TEST_P(FilediskRequests, ARequestCutShortFailsOnlyTheBiosItDidNotMove) {
    const off_t size = 8 << 20;
    for (int i = 0; i < 8; ++i) {
        std::vector<unsigned char> data(4096);
        for (std::size_t j = 0; j < data.size(); ++j) data[j] = test_bio::pattern(i, j);
        img.write(size - (8 - i) * 4096, data.data(), data.size());
    }
    struct cut_case {
        off_t keep;        // bytes of the last 32 KiB left in the image
        int first_failed;  // index of the first bio that must fail (8: none)
    } cases[] = {{32768, 8}, {16384, 4}, {16384 + 512, 4}, {4096, 1}, {0, 0}};
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.keep);
        ASSERT_EQ(::truncate(img.path(), size - 32768 + c.keep), 0);
        std::vector<sector_t> sectors;
        for (int i = 7; i >= 0; --i)
            sectors.push_back(static_cast<sector_t>(size / 512) - static_cast<sector_t>(8 - i) * 8);
        sectors.push_back(0);  // a request of its own beside it: the ring path takes both
        std::vector<std::unique_ptr<test_bio>> reads;
        std::vector<int> errs;
        EXPECT_EQ(plugged(READ, sectors, reads, errs), 2u) << "one merged request and another";
        EXPECT_EQ(errs[8], 0);
        for (int k = 0; k < 8; ++k) {
            const int i = 7 - k;  // the bio's place in the request
            if (i < c.first_failed) {
                EXPECT_EQ(errs[k], 0) << "bio " << i;
                EXPECT_TRUE(reads[k]->holds(static_cast<unsigned>(i))) << "bio " << i;
            } else {
                EXPECT_EQ(errs[k], -EIO) << "bio " << i;
            }
        }
        ASSERT_EQ(::truncate(img.path(), size), 0);
        for (int i = 0; i < 8; ++i) {
            std::vector<unsigned char> data(4096);
            for (std::size_t j = 0; j < data.size(); ++j) data[j] = test_bio::pattern(i, j);
            img.write(size - (8 - i) * 4096, data.data(), data.size());
        }
    }
}

// A task that sleeps while plugged hands its plugged bios over first: it may wait for them.
TEST_P(FilediskRequests, APluggedTaskThatSleepsHandsItsBiosOver) {
    blk_start_plug();
    test_bio w(bdev, WRITE, 64, 8192);
    w.fill(9);
    w.submit();
    EXPECT_EQ(w.wait(), 0);
    blk_finish_plug();
    test_bio r(bdev, READ, 64, 8192);
    ASSERT_EQ(r.run(), 0);
    EXPECT_TRUE(r.holds(9));
}

INSTANTIATE_TEST_SUITE_P(Paths, FilediskRequests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "uring" : "sync"; });

// A disk destroyed with bios still on its service threads waits for them: each ends once, with
// its own result, and the disk's test controls stay until the last of them has ended.
TEST_P(FilediskRequests, DestroyWithBiosInFlightEndsEachOnceAndFreesAfterThem) {
    TearDown();  // this test brings its own disks
    constexpr int rounds = 20, n = 48;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        filedisk_use_uring(GetParam());
        gendisk* d = filedisk_create(img.path(), 1, 4);
        filedisk_use_uring(true);
        ASSERT_NE(d, nullptr);
        block_device* b = open_by_devnum(disk_dev(d), RW);
        ASSERT_FALSE(IS_ERR(b));
        std::vector<std::unique_ptr<test_bio>> bios;
        for (int i = 0; i < n; ++i) {
            // Writes to their own places, and reads between them, all left in flight.
            const bool wr = i % 3 != 2;
            bios.push_back(std::make_unique<test_bio>(b, wr ? WRITE : READ,
                                                      static_cast<sector_t>(i) * 128, 65536));
            if (wr) bios.back()->fill(static_cast<unsigned>(round * n + i));
            bios.back()->submit();
        }
        blkdev_put(b, RW);
        bdput(b);
        filedisk_destroy(d);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(bios[i]->completed()) << "bio " << i << " still out after the destroy";
            EXPECT_EQ(bios[i]->ends(), 1) << i;
            EXPECT_EQ(bios[i]->wait(), 0) << i;
        }
        for (int i = 0; i < n; i += 3) {
            auto bytes = img.read(static_cast<off_t>(i) * 128 * 512, 65536);
            for (std::size_t j = 0; j < bytes.size(); ++j)
                ASSERT_EQ(bytes[j], test_bio::pattern(static_cast<unsigned>(round * n + i), j))
                    << "bio " << i << " byte " << j;
        }
    }
}

TEST(Filedisk, ConcurrentSubmittersCompleteOnTheDisksThreads) {
    constexpr int submitters = 4, per = 32;
    temp_image img(8 << 20);
    gendisk* disk = filedisk_create(img.path(), 1, 4);
    ASSERT_NE(disk, nullptr);
    block_device* bdev = open_by_devnum(disk_dev(disk), RW);
    ASSERT_FALSE(IS_ERR(bdev));

    std::vector<std::unique_ptr<test_bio>> bios(submitters * per);
    std::vector<std::thread::id> submitter_ids(submitters);
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
        threads.emplace_back([&, t] {
            submitter_ids[t] = std::this_thread::get_id();
            for (int i = t * per; i < (t + 1) * per; ++i) {
                bios[i] = std::make_unique<test_bio>(bdev, WRITE, i * 16, 8192);
                bios[i]->fill(i);
                bios[i]->submit();  // no waiting: all of them go out
            }
        });
    }
    for (auto& t : threads) t.join();
    filedisk_drain(disk);
    std::set<std::thread::id> completers;
    for (auto& b : bios) {
        ASSERT_TRUE(b->completed());  // drained: every bio has ended
        EXPECT_EQ(b->wait(), 0);
        EXPECT_TRUE(b->ended_in_interrupt());
        EXPECT_EQ(b->ends(), 1);
        completers.insert(b->ended_on());
    }
    for (auto id : submitter_ids) EXPECT_EQ(completers.count(id), 0u);
    for (int i = 0; i < submitters * per; ++i) {
        auto bytes = img.read(static_cast<off_t>(i) * 16 * 512, 8192);
        for (std::size_t j = 0; j < bytes.size(); ++j)
            ASSERT_EQ(bytes[j], test_bio::pattern(i, j)) << "bio " << i << " byte " << j;
    }
    blkdev_put(bdev, RW);
    bdput(bdev);
    filedisk_destroy(disk);
}

// At a 64 KiB region boundary, and where the regions' lock stripes wrap around (1024 stripes of
// 128 sectors: the bio's second region is on the first stripe again).
TEST(Ramdisk, OverlappingWritersNeverInterleaveWithinABio) {
    for (sector_t at : {sector_t{120}, sector_t{1024 * 128 - 8}}) {
        SCOPED_TRACE(at);
        gendisk* disk = ramdisk_create(1024 * 128 + 128, 1);
        ASSERT_NE(disk, nullptr);
        block_device* bdev = open_by_devnum(disk_dev(disk), RW);
        ASSERT_FALSE(IS_ERR(bdev));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    test_bio w(bdev, WRITE, at, 8192);  // crosses a region boundary
                    w.fill(t);
                    EXPECT_EQ(w.run(), 0);
                    test_bio r(bdev, READ, at, 8192);
                    EXPECT_EQ(r.run(), 0);
                    bool whole = false;
                    for (int s = 0; s < 4; ++s) whole = whole || r.holds(s);
                    EXPECT_TRUE(whole);
                }
            });
        }
        for (auto& t : threads) t.join();
        blkdev_put(bdev, RW);
        bdput(bdev);
        ramdisk_destroy(disk);
    }
}

}  // namespace
}  // namespace host
