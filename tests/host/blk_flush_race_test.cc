// The host's disks where bio ends race what follows them: a disk that goes away once the end of
// a bio a test released on another thread has been seen, and flushes (two at a time) among bios
// whose end functions submit them again, on a stopped clock, after which no count is left over.
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <ostream>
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
using testutil::eventually;

constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;
constexpr sector_t kSectors = 2048;

enum class kind { ram, file };
void PrintTo(kind k, std::ostream* os) { *os << (k == kind::ram ? "ramdisk" : "filedisk"); }

// A write of one page whose end function runs `ends` times: each end but the last submits the
// bio again, as a driver retrying it would. The last end completes `done`, then lingers (as a
// preempted end function would) before it returns to the disk.
struct retried_bio {
    bio* b = nullptr;
    page* pg = nullptr;
    int ends = 1;
    std::atomic<int> seen{0};
    int error = 1;
    unsigned linger_ms = 0;
    completion done;

    retried_bio(block_device* bdev, sector_t sector, int ends_, unsigned linger = 0)
        : ends(ends_), linger_ms(linger) {
        init_completion(&done);
        pg = alloc_page(GFP_KERNEL);
        b = bio_alloc(GFP_NOIO, 1);
        b->bi_bdev = bdev;
        b->bi_sector = sector;
        b->bi_rw = WRITE;
        b->bi_private = this;
        b->bi_end_io = end_io;
        b->bi_io_vec[b->bi_vcnt++] = bio_vec{pg, PAGE_SIZE, 0};
        b->bi_size = PAGE_SIZE;
    }
    ~retried_bio() {
        bio_put(b);
        __free_page(pg);
    }
    static void end_io(bio* b, int err) {
        auto* r = static_cast<retried_bio*>(b->bi_private);
        if (++r->seen < r->ends && !err) {
            generic_make_request(b);
            return;
        }
        r->error = err;
        const unsigned linger = r->linger_ms;  // r may be gone once its waiter is woken
        complete(&r->done);
        if (linger) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    }
    int wait() {
        wait_for_completion(&done);
        return error;
    }
};

class FlushRaceTest : public ::testing::TestWithParam<kind> {
protected:
    gendisk* make_disk() {
        if (GetParam() == kind::ram) return ramdisk_create(kSectors, 1);
        if (!image) image = std::make_unique<temp_image>(kSectors * 512);
        return filedisk_create(image->path(), 1, 2);
    }
    void destroy(gendisk* d) {
        if (GetParam() == kind::ram)
            ramdisk_destroy(d);
        else
            filedisk_destroy(d);
    }
    std::unique_ptr<temp_image> image;
};

// The end of a held bio that a test releases on another thread tells its waiter the bio is
// over: the waiter may take the disk away then, while the releasing thread is still returning
// from the end function. The disk's records outlast the release.
TEST_P(FlushRaceTest, ADiskGoesAwayOnceTheEndOfABioReleasedElsewhereIsSeen) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        gendisk* disk = make_disk();
        ASSERT_NE(disk, nullptr);
        block_device* bdev = open_by_devnum(disk_dev(disk), RW);
        ASSERT_FALSE(IS_ERR(bdev));
        disk_hold(disk, DISK_HOLD_WRITES);
        retried_bio w(bdev, 8, 1, 20);
        generic_make_request(w.b);
        ASSERT_TRUE(disk_wait_held(disk, 1, 30000));
        std::thread release([&] { EXPECT_EQ(disk_release_held(disk, 1), 1u); });
        EXPECT_EQ(w.wait(), 0);
        blkdev_put(bdev, RW);
        bdput(bdev);
        destroy(disk);
        release.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, FlushRaceTest, ::testing::Values(kind::ram, kind::file),
                         [](const auto& info) {
                             return info.param == kind::ram ? "ramdisk" : "filedisk";
                         });

// Rounds of writers whose held bios a releasing thread serves and whose end functions submit
// them again right there (each new submission goes in, and ends, inside the end of the one
// before), two flushers at a time, on a stopped clock: every flush is woken by the last end it
// waits for, and once all is over no bio is left counted, so that a flush on the idle disk ends
// at once on the stopped clock (a count never taken back would hold it for good).
TEST(FlushRace, FlushesAmongBiosSubmittedAgainInsideTheirEndsLeaveNoCountBehind) {
    constexpr int writers = 3, flushers = 2, rounds = 150, retries = 3;
    gendisk* disk = ramdisk_create(kSectors, 1);
    ASSERT_NE(disk, nullptr);
    block_device* bdev = open_by_devnum(disk_dev(disk), RW);
    ASSERT_FALSE(IS_ERR(bdev));
    disk_hold(disk, DISK_HOLD_WRITES);
    clock_freeze();
    std::barrier sync(writers + flushers);
    std::atomic<int> flushes_done{0}, errors{0};
    std::atomic<bool> releasing{true};
    std::thread releaser([&] {
        while (releasing.load())
            if (!disk_release_held(disk)) std::this_thread::yield();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();
                retried_bio w(bdev, static_cast<sector_t>(t * 8), retries);
                generic_make_request(w.b);
                if (w.wait() != 0 || w.seen.load() != retries) errors++;
                sync.arrive_and_wait();
            }
        });
    }
    for (int f = 0; f < flushers; ++f) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();
                if (blkdev_issue_flush(bdev, nullptr) != 0) errors++;
                flushes_done++;
                sync.arrive_and_wait();
            }
        });
    }
    const bool all = eventually([&] { return flushes_done.load() == flushers * rounds; },
                                std::chrono::seconds(60));
    std::atomic<bool> idle_flushed{false};
    std::thread idle([&] {
        EXPECT_EQ(blkdev_issue_flush(bdev, nullptr), 0);
        idle_flushed = true;
    });
    const bool idle_in_time =
        all && eventually([&] { return idle_flushed.load(); }, std::chrono::seconds(10));
    clock_set_speed(-1);
    if (!all || !idle_in_time) {
        // A count left behind holds these flushes for good: leave them, and the disk, be.
        ADD_FAILURE() << (all ? "a flush on the idle disk waits for a bio that ended"
                              : "a flush waits after the bios it waited for ended")
                      << ": " << flushes_done.load() << " of " << flushers * rounds
                      << " flushes ended";
        for (auto& th : threads) th.detach();
        idle.detach();
        releaser.detach();
        return;
    }
    for (auto& th : threads) th.join();
    idle.join();
    releasing = false;
    releaser.join();
    EXPECT_EQ(errors.load(), 0);
    blkdev_put(bdev, RW);
    bdput(bdev);
    ramdisk_destroy(disk);
}

}  // namespace
}  // namespace host
