// Test support for the copy-on-write path: sessions built and hooked directly on a partition,
// a pattern-filled ramdisk partition, and a stand-in I/O thread writing queued chunks to a file.
// Concurrency: build/teardown on the control thread under workLock; drain() on a task of the
// process that owns its user buffer.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/chunk.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/cow_write.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/session_record.h"

namespace vsm::test {

inline constexpr u64 kChunkSize = 65536;
inline constexpr sector_t kChunkSectors = kChunkSize >> SECTOR_SHIFT;

// The contents a test disk starts with: byte i of the disk (absolute byte offset).
inline unsigned char disk_pattern(u64 i) {
    return static_cast<unsigned char>((i * 131 + (i >> 9) * 7 + (i >> 16) * 13 + 1) & 0xff);
}

// A ramdisk with one MBR partition (number 1) of `count` sectors at `start`, filled with
// disk_pattern and opened for reading and writing.
class ram_partition {
public:
    ram_partition(sector_t disk_sectors, sector_t start, sector_t count) : start_(start), count_(count) {
        disk_ = ramdisk_create(disk_sectors, 16);
        EXPECT_NE(disk_, nullptr);
        refill();
        mbr_part p{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(count), 0x83};
        mbr_build(ramdisk_data(disk_), &p, 1);
        EXPECT_EQ(rescan_partitions(disk_), 0);
        part_ = bdget(MKDEV(disk_->major, disk_->first_minor + 1));
        EXPECT_EQ(blkdev_get(part_, FMODE_READ | FMODE_WRITE), 0);
    }
    ~ram_partition() {
        blkdev_put(part_, FMODE_READ | FMODE_WRITE);
        bdput(part_);
        ramdisk_destroy(disk_);
    }
    ram_partition(const ram_partition&) = delete;
    ram_partition& operator=(const ram_partition&) = delete;

    // Puts the partition's original contents back (no I/O may be in flight).
    void refill() {
        unsigned char* data = ramdisk_data(disk_);
        for (u64 i = start_ << SECTOR_SHIFT; i < (start_ + count_) << SECTOR_SHIFT; ++i)
            data[i] = disk_pattern(i);
    }
    gendisk* disk() const { return disk_; }
    block_device* part() const { return part_; }
    block_device* whole() const { return part_->bd_contains; }
    sector_t start() const { return start_; }
    sector_t sectors() const { return count_; }
    // The partition's current bytes [pos, pos + len) (partition-relative byte offset).
    std::vector<unsigned char> bytes(u64 pos, std::size_t len) const {
        const unsigned char* at = ramdisk_data(disk_) + (start_ << SECTOR_SHIFT) + pos;
        return std::vector<unsigned char>(at, at + len);
    }

private:
    sector_t start_, count_;
    gendisk* disk_ = nullptr;
    block_device* part_ = nullptr;
};

// The original bytes of partition-relative chunk `chunk` of a partition starting at `start`:
// kChunkSize bytes, zero beyond the partition's `sectors`.
inline std::vector<unsigned char> original_chunk(sector_t start, sector_t sectors, sector_t chunk) {
    std::vector<unsigned char> out(kChunkSize, 0);
    u64 base = (start + chunk * kChunkSectors) << SECTOR_SHIFT;
    u64 end = (start + sectors) << SECTOR_SHIFT;
    for (u64 i = 0; i < kChunkSize && base + i < end; ++i) out[i] = disk_pattern(base + i);
    return out;
}

// A session on `bdev` (a partition or a whole disk, opened), hooked and registered; null (with a
// test failure) when a step fails.
inline cow_session* build_session(block_device* bdev, int id) {
    cow_session* cs = new_session_record(id, int(MAJOR(bdev->bd_dev)), int(MINOR(bdev->bd_dev)));
    if (!cs) return nullptr;
    EXPECT_EQ(cs->chunk_size, kChunkSize) << "the tests' chunk arithmetic assumes it";
    bind_session_device(cs, bdev);
    cs->hw_sector_size = SECTOR_SIZE;

    cs->smrf = get_smrf(bdev);
    EXPECT_NE(cs->smrf, nullptr);
    EXPECT_EQ(set_mrf(cs->smrf, bdev, cow_request), 0);
    cs->set_mrf = 1;
    register_session(cs);
    return cs;
}

// Ends every chunk still queued on the session's slots, as a session without I/O threads has
// them ended (their pages freed, the queue's reference dropped).
inline void cancel_queued(cow_session* cs) {
    LIST_HEAD(batch);
    {
        spin_irqsave_guard g(&cs->thread_info->io_threads_lock);
        for (io_thread* t : cs->thread_info->io_threads) list_splice_tail_init(&t->io_list, &batch);
    }
    if_chunk *ic, *n;
    list_for_each_entry_safe(ic, n, &batch, submit_list) {
        list_del_init(&ic->submit_list);
        cleanup_ic(ic, cs);
        put_and_dec_if(cs, ic);
    }
}

// Unregisters and unhooks the session and frees everything it owns.
inline void destroy_session(cow_session* cs) {
    if (!cs) return;
    unregister_session(cs);
    // As a stop does: wait until no reference remains (the watchdog may be inspecting it).
    EXPECT_TRUE(eventually([&] { return get_users(cs) == 0; })) << "a session reference was kept";

    unset_mrf(cs->smrf);
    cancel_queued(cs);
    EXPECT_EQ(atomic_read(&cs->fc_count), 0) << "no file copy outlives its session";
    free_session_record(cs);  // gives the hook record back too
}

inline std::string error_text(cow_session* cs) {
    char msg[ERROR_MSG_SIZE];
    read_error_msg(cs, msg);
    return msg;
}

inline cow_chunk* preserved(cow_session* cs, sector_t chunk) {
    spin_irqsave_guard g(&cs->chunk_lock);
    return get_cow_chunk(&cs->chunk_table, chunk);
}

// Chunk indexes in the session's chunk table, ascending.
inline std::vector<sector_t> preserved_chunks(cow_session* cs, sector_t nchunks) {
    std::vector<sector_t> out;
    for (sector_t c = 0; c < nchunks; ++c)
        if (preserved(cs, c)) out.push_back(c);
    return out;
}

// Stands in for one I/O thread: a real temporary COW file and a user buffer mapped in the
// process `p`. drain() must run on a task of `p`: the buffer is one of its user addresses.
class stand_in_io {
public:
    explicit stand_in_io(process* p, int buffer_size = 65536) : proc_(p) {
        char name[] = "/tmp/vsm_cow_XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        f_ = filp_open(name, O_RDWR, 0);
        EXPECT_FALSE(IS_ERR_OR_NULL(f_));
        ub_.addr = user_map(p, static_cast<std::size_t>(buffer_size));
        ub_.size = buffer_size;
        EXPECT_NE(ub_.addr, 0u);
    }
    ~stand_in_io() {
        if (!IS_ERR_OR_NULL(f_)) filp_close(f_, nullptr);
        user_unmap(proc_, static_cast<uaddr_t>(ub_.addr));
        ::unlink(path_.c_str());
    }
    stand_in_io(const stand_in_io&) = delete;
    stand_in_io& operator=(const stand_in_io&) = delete;

    // Writes every chunk queued on the slot at its place in the COW file, as an I/O thread
    // does: under the chunk's virt_lock, each file copy positioned, its pages moved through the
    // user buffer, ended and freed; then the queue's reference is dropped. Answers the number
    // of chunks written.
    int drain(cow_session* cs, int slot = 0) {
        io_thread* t = cs->thread_info->io_threads[slot];
        LIST_HEAD(batch);
        {
            spin_irqsave_guard g(&cs->thread_info->io_threads_lock);
            list_splice_tail_init(&t->io_list, &batch);
        }
        int n = 0;
        if_chunk *ic, *next;
        list_for_each_entry_safe(ic, next, &batch, submit_list) {
            list_del_init(&ic->submit_list);
            lock_debug_down(&ic->virt_lock);
            write_chunk(cs, ic);
            atomic_inc(&ic->processed);
            up(&ic->virt_lock);
            atomic_dec(ic->anon ? &t->pending_anon_io : &t->pending_io);
            put_and_dec_if(cs, ic);
            n++;
        }
        EXPECT_GE(flush_ub(f_, &ub_, 1), 0);
        return n;
    }

    // The COW file's bytes [pos, pos + len), read back from the host file.
    std::vector<unsigned char> read(u64 pos, std::size_t len) const {
        std::vector<unsigned char> out(len);
        int fd = ::open(path_.c_str(), O_RDONLY);
        ssize_t got = ::pread(fd, out.data(), len, static_cast<off_t>(pos));
        ::close(fd);
        if (got < 0) got = 0;
        out.resize(static_cast<std::size_t>(got));
        return out;
    }
    std::vector<unsigned char> slot_bytes(const cow_chunk* cc) const {
        return read(cc->new_chunk * kChunkSize, kChunkSize);
    }

private:
    void write_chunk(cow_session* cs, if_chunk* ic) {
        file_copy *fc, *n;
        list_for_each_entry_safe(fc, n, &ic->fc_list_head, fc_list) {
            list_del_init(&fc->fc_list);
            calc_fc_file_start(fc, cs->chunk_size);
            loff_t off = fc->file_start;
            bool ok = true;
            for (unsigned i = 0; i < fc->bio->bi_vcnt && ok; ++i) {
                bio_vec* v = &fc->bio->bi_io_vec[i];
                int moved = bvec_to_file_f_op(static_cast<int>(fc->rw & 1), f_, &ub_, v, off);
                ok = moved == static_cast<int>(v->bv_len);
                off += moved;
            }
            EXPECT_TRUE(ok) << "chunk " << ic->chunk;
            fc_endio(fc, ok ? 0 : -EIO);
            put_file_copy(fc, cs);
        }
    }

    process* proc_;
    std::string path_;
    file* f_ = nullptr;
    user_buffer ub_{};
};

}  // namespace vsm::test
