// The snapshot device end to end: it reads back the partition as it was at the snapshot while
// writes race with the reads; replica writes, splits, and the page cache of a failed session.

#include <algorithm>
#include <chrono>
#include <random>

#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "e2e_fixture.h"
#include "host/testing.h"
#include "tests/common/eventually.h"
#include "tests/common/lock_holder.h"
#include "tests/common/waiters.h"

namespace host {
// How a disk completes its bios, in a test's name.
inline void PrintTo(const disk_completion& c, std::ostream* os) {
    *os << (c.request_style ? "request-style, parts of " + std::to_string(c.part_bytes) : std::string("whole"));
}
}  // namespace host

namespace vsm::e2e {
namespace {

constexpr u64 kChunk = 65536;
constexpr u64 kPartBytes = kPartSectors * 512;

std::vector<unsigned char> original(u64 off, std::size_t len) {
    std::vector<unsigned char> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = original_byte(off + i);
    return v;
}

using testutil::lock_holder;
using testutil::read_node;

class SnapshotTest : public SystemTest {
protected:
    // A running session with two I/O threads.
    int startWithThreads(int threads = 2) {
        int id = startSession();
        for (int t = 0; t < threads; ++t) {
            runIoThread(id, t);
            EXPECT_TRUE(ctl_->thread_wait(id).ok());
        }
        return id;
    }
    std::vector<unsigned char> readSnapshot(int id, u64 off, std::size_t len, process* p) {
        std::vector<unsigned char> out(len);
        EXPECT_EQ(read_node(p, "/dev/vsm" + std::to_string(id), off, out), ssize_t(len));
        return out;
    }
    // Six agent readers of the snapshot device around the writers' front while writers are at
    // work: `next` counts the writes begun, `per_chunk` to a chunk from chunk `first` on, of
    // `chunks`; each read (up to `max_pages` pages) of the front chunk or the one after it must
    // answer `want`, else `differs` is raised and the readers stop.
    std::vector<std::thread> frontReaders(int id, const std::vector<unsigned char>& want,
                                          const std::atomic<u64>& next, const std::atomic<int>& writing,
                                          std::atomic<bool>& differs, u64 first, u64 chunks,
                                          u64 per_chunk, u64 max_pages) {
        std::vector<std::thread> readers;
        for (int r = 0; r < 6; ++r) {
            process* p = otherProcess("jzr_reader");
            readers.emplace_back([&, p, r, id, first, chunks, per_chunk, max_pages] {
                const std::string node = "/dev/vsm" + std::to_string(id);
                std::mt19937_64 rng(r * 17 + 3);
                while (writing.load() > 0 && !differs.load()) {
                    const u64 front = first + std::min(next.load() / per_chunk, chunks - 1);
                    const u64 at = (front + rng() % 2) * kChunk + (rng() % (kChunk / 4096)) * 4096;
                    const std::size_t len = 4096 * (1 + rng() % max_pages);
                    std::vector<unsigned char> got(len);
                    EXPECT_EQ(read_node(p, node, at, got), ssize_t(len));
                    if (!std::equal(got.begin(), got.end(), want.begin() + long(at))) differs = true;
                }
            });
        }
        return readers;
    }
    // No read answered other data than `want`, and the whole snapshot device still does.
    void expectTheSnapshot(int id, const std::vector<unsigned char>& want, const std::atomic<bool>& differs) {
        EXPECT_FALSE(differs.load()) << "a snapshot read returned data written after the snapshot";
        std::vector<unsigned char> after(kPartBytes);
        EXPECT_EQ(read_node(otherProcess("jzr_check"), "/dev/vsm" + std::to_string(id), 0, after),
                  ssize_t(kPartBytes));
        EXPECT_TRUE(after == want);
    }
    // Fails the session: a thread whose descriptor names no file.
    void failWithFileError(int id) {
        agent::lend_params p;
        p.session = id;
        p.fd = 999;
        ASSERT_TRUE(m_->io().lend(p));
        std::string text;
        ctl_->session_error(id, text);
        ASSERT_EQ(text, "FILE ERROR");
    }
    // Lends an I/O thread to session `id` and answers its COW file (a counted reference, for
    // fault injection; the caller puts it). With `failing_writes` every write to it fails.
    file* runIoThreadWithFile(int id, int thread_no, bool failing_writes = false) {
        file* f = nullptr;
        agent::lend_params p = lendParams(id, thread_no);
        p.on_open = [this, &f, failing_writes](int fd) {
            f = fget_process(agent_, fd);
            if (failing_writes) file_inject_fault(f, 1, -ENOSPC, -1);
        };
        std::string err;
        EXPECT_TRUE(m_->io().lend(p, &err)) << err;
        return f;
    }
    std::string sessionError(int id) {
        std::string text;
        ctl_->session_error(id, text);
        return text;
    }
};

using testutil::eventually;

// The oracle: several writers overwrite random places of the partition while an agent process
// reads the whole snapshot device; the snapshot is the partition as it was at the start, then
// and again after the writers stopped.
TEST_F(SnapshotTest, SnapshotReadsBackThePartitionAsItWasWhileWritesRace) {
    int id = startWithThreads(2);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        process* p = otherProcess("writer");
        writers.emplace_back([this, p, w, &stop] {
            process_enter(p);
            int fd = sys_open(part_node_.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(p, 65536);
            std::mt19937_64 rng(w * 7919 + 1);
            for (int i = 0; i < 150 && !stop; ++i) {
                std::size_t len = 512 * (1 + rng() % 32);
                u64 off = (rng() % (kPartSectors - len / 512)) * 512;
                auto* mem = static_cast<unsigned char*>(user_ptr(p, buf, len));
                for (std::size_t k = 0; k < len; ++k) mem[k] = static_cast<unsigned char>(rng());
                EXPECT_EQ(sys_pwrite(fd, buf, len, loff_t(off)), ssize_t(len));
            }
            sys_close(fd);
            process_enter(nullptr);
        });
    }
    process* reader = otherProcess("jzr_reader");
    std::vector<unsigned char> during(kPartBytes);
    std::thread snapshot_reader([&] { EXPECT_EQ(read_node(reader, "/dev/vsm1", 0, during), ssize_t(kPartBytes)); });
    snapshot_reader.join();
    stop = true;
    for (auto& t : writers) t.join();
    std::vector<unsigned char> want = original(0, kPartBytes);
    EXPECT_TRUE(during == want) << "snapshot read during the writes differs";
    std::vector<unsigned char> after(kPartBytes);
    EXPECT_EQ(read_node(reader, "/dev/vsm1", 0, after), ssize_t(kPartBytes));
    EXPECT_TRUE(after == want) << "snapshot read after the writes differs";
    // The partition itself has changed.
    std::vector<unsigned char> now(kPartBytes);
    EXPECT_EQ(read_node(reader, part_node_, 0, now), ssize_t(kPartBytes));
    EXPECT_FALSE(now == want);
    std::vector<session_list> list;
    ctl_->sessions(list);
    EXPECT_GT(list[0].changed_blocks, 0u);
    EXPECT_EQ(list[0].error, 0);
    (void)id;
}

// Writers move through the partition a few writes per chunk: the first write of a chunk copies
// it, the ones after it rewrite a preserved chunk (the way that takes no lock while no snapshot
// read is registered). Agent readers keep reading the chunks around the writers' front from the
// snapshot device, across chunk boundaries too: now from the COW file, now from the partition
// with the chunk held against writes while a write of it waits or has just preserved it. Every
// read answers the chunks as they were at the snapshot. The disk gathers its bios and serves the
// newest first, so that a write let through too early overtakes the read it should wait for.
TEST_F(SnapshotTest, RewritesOfChunksJustPreservedRacingSnapshotReadsOfThemReadTheSnapshot) {
    const int id = startWithThreads(2);
    disk_set_completion(disk_, {.reorder = 4, .reorder_wait_us = 1000});
    constexpr u64 kFirst = 8, kChunks = 100, kWritesPerChunk = 6;
    const std::vector<unsigned char> want = original(0, kPartBytes);
    std::atomic<u64> next{0};
    std::atomic<int> writing{3};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        process* p = otherProcess("writer");
        writers.emplace_back([&, p, w] {
            process_enter(p);
            int fd = sys_open(part_node_.c_str(), O_RDWR);
            EXPECT_GE(fd, 0);
            uaddr_t buf = user_map(p, 8192);
            std::mt19937_64 rng(w * 31 + 5);
            for (u64 k; fd >= 0 && (k = next.fetch_add(1)) < kChunks * kWritesPerChunk;) {
                const std::size_t len = 512 * (1 + rng() % 16);
                const u64 off = (kFirst + k / kWritesPerChunk) * kChunk + (rng() % (kChunk / 512 - len / 512 + 1)) * 512;
                auto* mem = static_cast<unsigned char*>(user_ptr(p, buf, len));
                for (std::size_t b = 0; b < len; ++b) mem[b] = static_cast<unsigned char>(rng() | 1);
                EXPECT_EQ(sys_pwrite(fd, buf, len, loff_t(off)), ssize_t(len));
            }
            if (fd >= 0) sys_close(fd);
            process_enter(nullptr);
            writing--;
        });
    }
    std::atomic<bool> differs{false};
    std::vector<std::thread> readers =
        frontReaders(id, want, next, writing, differs, kFirst, kChunks, kWritesPerChunk, 16);
    for (auto& t : writers) t.join();
    for (auto& t : readers) t.join();
    EXPECT_FALSE(differs.load()) << "a snapshot read returned data written after the snapshot";
    std::vector<unsigned char> after(kPartBytes);
    EXPECT_EQ(read_node(otherProcess("jzr_check"), "/dev/vsm" + std::to_string(id), 0, after),
              ssize_t(kPartBytes));
    EXPECT_TRUE(after == want);
    EXPECT_EQ(sessionError(id), "");
}

// As above, with the disk keeping a read now and then for a few milliseconds while it serves
// the bios that come after it: a snapshot read of a chunk not yet preserved stays on the disk
// while a write of the chunk copies it (its own read not kept) and publishes the copy, and the
// rewrites after it must still wait for the kept read. Each writer also rewrites chunks of its
// own preserved before the readers began, on the path that takes no lock; their last bytes are
// on the partition at the end.
TEST_F(SnapshotTest, SnapshotReadsKeptOnTheDiskHoldBackTheRewritesOfTheirChunks) {
    const int id = startWithThreads(2);
    constexpr u64 kFirst = 40, kChunks = 60, kWritesPerChunk = 4, kWriters = 3;
    // Chunks below kFirst, preserved before the race, rewritten throughout (their preparation
    // stripes are none of the front's: a partition this small puts no two chunks in one).
    const std::vector<u64> rewritten = {2, 5, 9, 14, 20, 27};
    process* prep = otherProcess("writer");
    for (u64 c : rewritten) writeDevice(c * kChunk, pattern(4096, static_cast<unsigned char>(c)), prep);

    const std::vector<unsigned char> want = original(0, kPartBytes);
    std::vector<unsigned char> last(kPartBytes);  // the partition's bytes of the rewritten chunks
    std::atomic<u64> next{0};
    std::atomic<int> writing{int(kWriters)};
    std::vector<std::thread> writers;
    for (u64 w = 0; w < kWriters; ++w) {
        process* p = otherProcess("writer");
        writers.emplace_back([&, p, w] {
            process_enter(p);
            int fd = sys_open(part_node_.c_str(), O_RDWR);
            EXPECT_GE(fd, 0);
            uaddr_t buf = user_map(p, 8192);
            std::mt19937_64 rng(w * 131 + 7);
            auto put = [&](u64 off, std::size_t len) {
                auto* mem = static_cast<unsigned char*>(user_ptr(p, buf, len));
                for (std::size_t b = 0; b < len; ++b) mem[b] = static_cast<unsigned char>(rng() | 1);
                EXPECT_EQ(sys_pwrite(fd, buf, len, loff_t(off)), ssize_t(len));
                return mem;
            };
            for (u64 k; fd >= 0 && (k = next.fetch_add(1)) < kChunks * kWritesPerChunk;) {
                const std::size_t len = 512 * (1 + rng() % 16);
                put((kFirst + k / kWritesPerChunk) * kChunk + (rng() % (kChunk / 512 - len / 512 + 1)) * 512, len);
                // A rewrite of a preserved chunk of this writer's own (no other writer's).
                const std::size_t i = w + kWriters * (rng() % (rewritten.size() / kWriters));
                const u64 off = rewritten[i] * kChunk + (rng() % 16) * 4096;
                unsigned char* mem = put(off, 4096);
                std::copy(mem, mem + 4096, last.begin() + long(off));
            }
            if (fd >= 0) sys_close(fd);
            process_enter(nullptr);
            writing--;
        });
    }
    // The disk keeps the first read that comes while the hold is on, and serves it a little
    // later; the bios after it are served meanwhile.
    std::thread slow_disk([&] {
        std::mt19937 rng(11);
        while (writing.load() > 0) {
            disk_hold(disk_, DISK_HOLD_READS);
            const bool kept = disk_wait_held(disk_, 1, 5);
            disk_hold(disk_, 0);
            if (kept) std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2500));
            disk_release_held(disk_);
        }
    });
    std::atomic<bool> differs{false};
    std::vector<std::thread> readers =
        frontReaders(id, want, next, writing, differs, kFirst, kChunks, kWritesPerChunk, 4);
    for (auto& t : writers) t.join();
    slow_disk.join();
    for (auto& t : readers) t.join();
    disk_hold(disk_, 0);
    disk_release_held(disk_);
    expectTheSnapshot(id, want, differs);
    std::vector<unsigned char> now(kPartBytes);
    EXPECT_EQ(read_node(otherProcess("reader"), part_node_, 0, now), ssize_t(kPartBytes));
    for (u64 c : rewritten)
        for (u64 page = 0; page < 16; ++page) {
            const long off = long(c * kChunk + page * 4096);
            if (std::all_of(last.begin() + off, last.begin() + off + 4096, [](unsigned char b) { return b == 0; }))
                continue;  // never rewritten in the race
            EXPECT_TRUE(std::equal(last.begin() + off, last.begin() + off + 4096, now.begin() + off))
                << "chunk " << c << " page " << page << " lost its last rewrite";
        }
    EXPECT_EQ(sessionError(id), "");
}

// A sector an agent wrote to the snapshot device: its number and the generation of the write in
// the first bytes, the rest made from both.
void fill_snapshot_sector(unsigned char* s, u64 sector, u32 gen) {
    std::memcpy(s, &gen, 4);
    std::memcpy(s + 4, &sector, 8);
    for (unsigned i = 12; i < 512; ++i) s[i] = static_cast<unsigned char>(sector * 7 + gen * 13 + i);
}
// The generation of an agent's write that `s` holds, 0 for the snapshot's own bytes (`base`,
// the partition at the snapshot), -1 for anything else.
long snapshot_sector_gen(const unsigned char* s, u64 sector, const std::vector<unsigned char>& base) {
    if (std::memcmp(s, base.data() + sector * 512, 512) == 0) return 0;
    u32 gen;
    std::memcpy(&gen, s, 4);
    unsigned char want[512];
    fill_snapshot_sector(want, sector, gen);
    return gen > 0 && std::memcmp(s, want, 512) == 0 ? long(gen) : -1;
}

// The snapshot device written by agents, from the first write of each chunk on: two agents write
// 512 to 4096 bytes of the snapshot at the front of a moving range, one around the boundary
// between the front chunk and the next (its writes often cut in two there), one in the middle of
// the chunk, while ordinary writers overwrite the same chunks of the partition and agent readers
// read them from the snapshot. A chunk's first write of either kind preserves it (a snapshot
// write merging its bytes into the copy), the others find the copy in flight, in memory or in
// the COW file. Every read answers, for each sector, the snapshot's bytes or a snapshot write of
// it no older than the last one completed before the read began; every snapshot write reads
// back; at the end the snapshot is the partition at its start with the last snapshot writes in.
// The disk serves its bios as they come, out of order, or in parts, round by round.
TEST_F(SnapshotTest, SnapshotWritesRacingPartitionWritesAndSnapshotReadsOfTheirChunksHoldTogether) {
    constexpr u64 kFirst = 4, kChunks = 100, kOpsPerChunk = 8;
    constexpr u64 kSectors = kPartSectors;
    constexpr u64 kPerChunk = kChunk / 512;
    // The zones of the two snapshot writers in chunk c, in sectors: around its end, and inside it.
    auto zone = [](int w, u64 c) -> std::pair<u64, u64> {
        return w == 0 ? std::pair<u64, u64>{(c + 1) * kPerChunk - 6, (c + 1) * kPerChunk + 6}
                      : std::pair<u64, u64>{c * kPerChunk + 40, c * kPerChunk + 52};
    };
    for (int round = 0; round < 9; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const disk_completion ways[] = {disk_completion{}, disk_completion{.reorder = 4, .reorder_wait_us = 300},
                                        disk_completion{.request_style = true, .part_bytes = 1536}};
        disk_set_completion(disk_, ways[round % 3]);
        // The partition as the snapshot will hold it: the writes of the rounds before are in.
        const std::vector<unsigned char> base = readDevice(part_node_, 0, kPartBytes, otherProcess("checker"));
        const int id = startSession("cow" + std::to_string(round));
        ASSERT_GT(id, 0);
        for (int t = 0; t < 2; ++t) {
            agent::lend_params p = lendParams(id, t);
            p.cow_path += "." + std::to_string(round);
            p.wait = false;
            ASSERT_TRUE(m_->io().lend(p));
            ASSERT_TRUE(ctl_->thread_wait(id).ok());
        }
        const std::string node = "/dev/vsm" + std::to_string(id);
        // Per sector: the last generation written, and the last one whose write has completed.
        std::vector<std::atomic<u32>> written(kSectors), completed(kSectors);
        std::atomic<u64> ops{0};
        std::atomic<int> active{4};
        std::atomic<long> wrong_reads{0}, wrong_backs{0}, reads{0};
        auto front = [&] { return kFirst + std::min<u64>(ops.load() / kOpsPerChunk, kChunks - 1); };
        // Up to 16 sectors within the front chunk and the next: the first sector and the count.
        auto at_front = [&](std::mt19937_64& rng) {
            const u64 n = 1 + rng() % 16;
            return std::pair<u64, u64>{front() * kPerChunk + rng() % (2 * kPerChunk - n), n};
        };
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            process* p = otherProcess("jzr_writer");
            threads.push_back(process_spawn(p, [&, p, w] {
                int fd = sys_open(node.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(p, 4096), back = user_map(p, 4096);
                std::mt19937_64 rng(round * 100 + w);
                for (u32 gen = 1; ops.fetch_add(1) < kChunks * kOpsPerChunk; ++gen) {
                    auto [lo, hi] = zone(w, front());
                    const u64 first = lo + rng() % (hi - lo);
                    const u64 n = 1 + rng() % std::min<u64>(8, hi - first);
                    auto* mem = static_cast<unsigned char*>(user_ptr(p, buf, n * 512));
                    for (u64 s = 0; s < n; ++s) {
                        fill_snapshot_sector(mem + s * 512, first + s, gen);
                        written[first + s] = gen;
                    }
                    ASSERT_EQ(sys_pwrite(fd, buf, n * 512, loff_t(first * 512)), ssize_t(n * 512));
                    for (u64 s = 0; s < n; ++s) completed[first + s] = gen;
                    ASSERT_EQ(sys_pread(fd, back, n * 512, loff_t(first * 512)), ssize_t(n * 512));
                    if (std::memcmp(user_ptr(p, back, n * 512), mem, n * 512)) wrong_backs++;
                }
                sys_close(fd);
                active--;
            }));
        }
        for (int w = 0; w < 2; ++w) {
            process* p = otherProcess("writer");
            threads.push_back(process_spawn(p, [&, p, w] {
                int fd = sys_open(part_node_.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(p, 8192);
                std::mt19937_64 rng(round * 100 + 10 + w);
                while (ops.fetch_add(1) < kChunks * kOpsPerChunk) {
                    const auto [first, n] = at_front(rng);
                    std::memset(user_ptr(p, buf, n * 512), int(0x80 | (rng() & 0x7f)), n * 512);
                    ASSERT_EQ(sys_pwrite(fd, buf, n * 512, loff_t(first * 512)), ssize_t(n * 512));
                }
                sys_close(fd);
                active--;
            }));
        }
        for (int r = 0; r < 4; ++r) {
            process* p = otherProcess("jzr_reader");
            threads.push_back(process_spawn(p, [&, p, r] {
                int fd = sys_open(node.c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(p, 8192);
                std::mt19937_64 rng(round * 100 + 20 + r);
                std::vector<u32> before(16);
                while (active.load() > 0) {
                    const auto [first, n] = at_front(rng);
                    for (u64 s = 0; s < n; ++s) before[s] = completed[first + s];
                    ASSERT_EQ(sys_pread(fd, buf, n * 512, loff_t(first * 512)), ssize_t(n * 512));
                    auto* mem = static_cast<unsigned char*>(user_ptr(p, buf, n * 512));
                    for (u64 s = 0; s < n; ++s) {
                        const long gen = snapshot_sector_gen(mem + s * 512, first + s, base);
                        if (gen < 0 || (gen == 0 && before[s] > 0) || (gen > 0 && u32(gen) < before[s]))
                            wrong_reads++;
                    }
                    reads++;
                }
                sys_close(fd);
            }));
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong_reads.load(), 0) << "of " << reads.load() << " snapshot reads";
        EXPECT_EQ(wrong_backs.load(), 0) << "snapshot writes that did not read back";
        std::vector<unsigned char> snap = readDevice(node, 0, kPartBytes, otherProcess("jzr_check"));
        long wrong_sectors = 0;
        for (u64 s = 0; s < kSectors; ++s)
            if (snapshot_sector_gen(snap.data() + s * 512, s, base) != long(written[s].load())) wrong_sectors++;
        EXPECT_EQ(wrong_sectors, 0) << "sectors of the snapshot that are not the last written to them";
        EXPECT_EQ(sessionError(id), "");
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->stop(id, reply).ok());
        stopThreads();
        if (HasFailure()) break;
    }
}

std::atomic<int> g_done{0};
std::atomic<bio*> g_seen{nullptr};
void record_end(bio* b, int error) {
    g_seen = b;
    g_done = error == 0 ? 1 : error;
}

// One single-page bio on an opened snapshot device, given back with its page and the open.
struct replica_bio {
    block_device* replica = nullptr;
    bio* b = nullptr;
    page* pg = nullptr;
    fmode_t mode;
    replica_bio(int id, sector_t sector, fmode_t m) : mode(m) {
        block_device* r = open_by_devnum(MKDEV(121, id), m);
        if (IS_ERR(r)) return;
        replica = r;
        b = bio_alloc(GFP_KERNEL, 1);
        pg = alloc_page(GFP_KERNEL);
        b->bi_bdev = replica;
        b->bi_sector = sector;
        bio_add_page(b, pg, 4096, 0);
    }
    ~replica_bio() {
        if (b) bio_put(b);
        if (pg) __free_page(pg);
        if (replica) {
            blkdev_put(replica, mode);
            bdput(replica);
        }
    }
    replica_bio(const replica_bio&) = delete;
    replica_bio& operator=(const replica_bio&) = delete;
};

// Nothing is queued for the session's I/O threads and no file copy of it is left.
bool session_drained(cow_session* cs) {
    for (io_thread* t : cs->thread_info->io_threads)
        if (atomic_read(&t->pending_io) || atomic_read(&t->pending_anon_io)) return false;
    return atomic_read(&cs->fc_count) == 0;
}

// Waits for the end function to run.
bool wait_done() {
    return eventually([] { return g_done.load() != 0; });
}

// A read of an untouched chunk travels to the partition and comes back with every field of the
// bio as it was submitted.
TEST_F(SnapshotTest, UntouchedChunkReadReturnsTheBioAsSubmitted) {
    startWithThreads(1);
    replica_bio rb(1, 3 * 128 + 8, FMODE_READ);
    ASSERT_NE(rb.replica, nullptr);
    bio* b = rb.b;
    ASSERT_EQ(b->bi_size, 4096u);
    int cookie = 0;
    b->bi_private = &cookie;
    b->bi_end_io = record_end;
    g_done = 0;
    submit_bio(READ, b);
    wait_done();
    ASSERT_EQ(g_done.load(), 1);
    EXPECT_EQ(g_seen.load(), b);
    EXPECT_EQ(b->bi_sector, sector_t(3 * 128 + 8));
    EXPECT_EQ(b->bi_size, 4096u);
    EXPECT_EQ(b->bi_idx, 0);
    EXPECT_EQ(b->bi_bdev, rb.replica);
    EXPECT_EQ(b->bi_private, &cookie);
    EXPECT_EQ(b->bi_end_io, &record_end);
    EXPECT_EQ(std::memcmp(page_address(rb.pg), original((3 * 128 + 8) * 512, 4096).data(), 4096), 0);
}

// A replica write to a chunk never preserved is merged into its preserved copy: it reads back,
// the rest of the chunk keeps the snapshot's data, and the origin's next write copies nothing.
TEST_F(SnapshotTest, ReplicaWriteIsMergedIntoThePreservedCopy) {
    int id = startWithThreads(1);
    process* agent_writer = otherProcess("jzr_writer");
    std::vector<unsigned char> data = pattern(4096, 77);
    writeDevice(9 * kChunk + 8192, data, agent_writer, "/dev/vsm1");
    std::vector<session_list> list;
    ctl_->sessions(list);
    EXPECT_EQ(list[0].changed_blocks, 1u) << "the chunk was preserved";
    std::vector<unsigned char> back = readSnapshot(id, 9 * kChunk, kChunk, agent_writer);
    std::vector<unsigned char> want = original(9 * kChunk, kChunk);
    std::memcpy(want.data() + 8192, data.data(), 4096);
    EXPECT_TRUE(back == want);
    // The partition itself is untouched by the replica write...
    std::vector<unsigned char> part(kChunk);
    read_node(agent_writer, part_node_, 9 * kChunk, part);
    EXPECT_TRUE(part == original(9 * kChunk, kChunk));
    // ...and its next write to the chunk does not copy it again.
    writeDevice(9 * kChunk, pattern(4096, 5));
    ctl_->sessions(list);
    EXPECT_EQ(list[0].changed_blocks, 1u);
    EXPECT_TRUE(readSnapshot(id, 9 * kChunk, kChunk, agent_writer) == want);
}

// A one-page replica write four sectors before a chunk boundary is split and completes once.
TEST_F(SnapshotTest, WriteAcrossAChunkBoundaryIsSplitAndCompletesOnce) {
    int id = startWithThreads(1);
    replica_bio rb(1, 2 * 128 - 4, FMODE_READ | FMODE_WRITE);
    ASSERT_NE(rb.replica, nullptr);
    bio* b = rb.b;
    g_done = 0;
    std::atomic<int> completions{0};
    std::memset(page_address(rb.pg), 0x5a, 4096);
    b->bi_private = &completions;
    b->bi_end_io = [](bio* bb, int error) {
        static_cast<std::atomic<int>*>(bb->bi_private)->fetch_add(1);
        g_done = error == 0 ? 1 : error;
    };
    process_enter(otherProcess("jzr_splitter"));
    submit_bio(WRITE, b);
    wait_done();
    process_enter(agent_);
    EXPECT_EQ(g_done.load(), 1);
    // Whatever else the write set going ends once the I/O thread has written both chunks' copies
    // (the sped-up clock ends its gathering period) and no file copy of the session is left.
    cow_session* cs = sessionById(id);
    ASSERT_NE(cs, nullptr);
    clock_set_speed(1000);
    EXPECT_TRUE(eventually([cs] { return session_drained(cs); }));
    clock_set_speed(1);
    EXPECT_EQ(completions.load(), 1);
    std::vector<session_list> list;
    ctl_->sessions(list);
    EXPECT_EQ(list[0].changed_blocks, 2u) << "both chunks were preserved with the write merged";
    std::vector<unsigned char> back = readSnapshot(id, (2 * 128 - 8) * 512, 8192, agent_);
    std::vector<unsigned char> want = original((2 * 128 - 8) * 512, 8192);
    std::memset(want.data() + 2048, 0x5a, 4096);
    EXPECT_TRUE(back == want);
}

// After the session failed, an ordinary process reads back its own writes from the page cache,
// while an agent process gets -EIO.
TEST_F(SnapshotTest, FailedSessionServesOrdinaryWritesFromItsPageCache) {
    int id = startSession();
    EXPECT_EQ(ctl_->no_thread_shutdown(id + 1).value, 0);  // no such session: nothing happens
    ASSERT_NO_FATAL_FAILURE(failWithFileError(id));
    std::string text;
    ctl_->session_error(id, text);
    ASSERT_EQ(text, "FILE ERROR");

    process* user = otherProcess("editor");
    std::vector<unsigned char> mine = pattern(4096, 9);
    std::thread([&] {
        process_enter(user);
        int fd = sys_open("/dev/vsm1", O_RDWR);
        ASSERT_GE(fd, 0);
        uaddr_t ub = user_map(user, 8192);
        std::memcpy(user_ptr(user, ub, 4096), mine.data(), 4096);
        EXPECT_EQ(sys_pwrite(fd, ub, 4096, 40 * 512), 4096);
        std::memset(user_ptr(user, ub, 4096), 0, 4096);
        EXPECT_EQ(sys_pread(fd, ub, 4096, 40 * 512), 4096);
        EXPECT_EQ(std::memcmp(user_ptr(user, ub, 4096), mine.data(), 4096), 0) << "own write read back";
        sys_close(fd);
        process_enter(nullptr);
    }).join();
    process* agent_reader = otherProcess("jzr_reader");
    std::vector<unsigned char> out(4096);
    EXPECT_EQ(read_node(agent_reader, "/dev/vsm1", 40 * 512, out), -EIO);
}

// Once an ordinary process's write is in a failed session's page cache, every later read of it
// answers that write, however many processes read the page at once and while the same bytes are
// written again: a read or write that is copying to or from a cached page does not make the page
// look absent to the others, whose reads would then answer the partition's bytes.
TEST_F(SnapshotTest, CachedWriteIsReadBackWhileOthersReadAndRewriteIt) {
    int id = startSession();
    failWithFileError(id);
    const std::string node = "/dev/vsm" + std::to_string(id);
    constexpr u64 kAt = 5 * kChunk + 40 * 512;
    const std::vector<unsigned char> mine = pattern(4096, 33);
    writeDevice(kAt, mine, otherProcess("editor"), node);
    ASSERT_TRUE(readDevice(node, kAt, 4096, otherProcess("editor")) == mine);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, wrong{0};
    std::vector<std::thread> threads;
    process* users = otherProcess("editor");
    for (int r = 0; r < 3; ++r) {
        threads.push_back(process_spawn(users, [&] {
            int fd = sys_open(node.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            uaddr_t buf = user_map(users, 4096);
            while (!done) {
                std::memset(user_ptr(users, buf, 4096), 0, 4096);
                ASSERT_EQ(sys_pread(fd, buf, 4096, loff_t(kAt)), 4096);
                if (std::memcmp(user_ptr(users, buf, 4096), mine.data(), 4096)) wrong++;
                reads++;
            }
            sys_close(fd);
        }));
    }
    threads.push_back(process_spawn(users, [&] {
        int fd = sys_open(node.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uaddr_t buf = user_map(users, 4096);
        std::memcpy(user_ptr(users, buf, 4096), mine.data(), 4096);
        while (!done) ASSERT_EQ(sys_pwrite(fd, buf, 4096, loff_t(kAt)), 4096);
        sys_close(fd);
    }));
    EXPECT_TRUE(eventually([&] { return reads.load() >= 30000 || wrong.load() > 0; }));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads answered other bytes than the cached write";
}

// A full cache (2560 pages) takes a write of a new sector into its least recently used page: that
// sector is then read from the partition, while one read since and the new one come from the cache.
TEST_F(SnapshotTest, FullCacheReusesItsLeastRecentlyUsedPage) {
    int id = startSession();
    failWithFileError(id);
    process* user = otherProcess("editor");
    std::thread([&] {
        process_enter(user);
        int fd = sys_open(("/dev/vsm" + std::to_string(id)).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uaddr_t buf = user_map(user, 512);
        auto* data = static_cast<unsigned char*>(user_ptr(user, buf, 512));
        auto write_sector = [&](u64 s) {
            std::memset(data, int(0x80 | (s & 0x7f)), 512);
            ASSERT_EQ(sys_pwrite(fd, buf, 512, loff_t(s * 512)), 512);
        };
        auto reads_back_own = [&](u64 s) {
            EXPECT_EQ(sys_pread(fd, buf, 512, loff_t(s * 512)), 512);
            return data[0] == (0x80 | (s & 0x7f)) && data[511] == data[0];
        };
        for (u64 s = 0; s < 2560; ++s) write_sector(s);
        EXPECT_TRUE(reads_back_own(0));  // sector 1 is now the least recently used
        write_sector(2560);
        EXPECT_TRUE(reads_back_own(2560));
        EXPECT_TRUE(reads_back_own(0));
        EXPECT_TRUE(reads_back_own(2));
        EXPECT_EQ(sys_pread(fd, buf, 512, 512), 512);
        EXPECT_EQ(std::memcmp(data, original(512, 512).data(), 512), 0) << "sector 1 comes from the partition";
        sys_close(fd);
        process_enter(nullptr);
    }).join();
}

// Without I/O threads a copy stays in memory; a snapshot read of that chunk is served from the
// copy's pages (a read that went to the COW file would never complete).
TEST_F(SnapshotTest, ChunkWhoseCopyIsOnlyInMemoryIsReadFromItsPages) {
    int id = startSession();
    writeDevice(6 * kChunk + 4096, pattern(8192, 21));
    process* reader = otherProcess("jzr_reader");
    std::vector<unsigned char> back = readSnapshot(id, 6 * kChunk, kChunk, reader);
    EXPECT_TRUE(back == original(6 * kChunk, kChunk));
    std::vector<session_list> list;
    ctl_->sessions(list);
    EXPECT_EQ(list[0].changed_blocks, 1u);
}

// A disk that completes the copy's read in parts moves the copy bio's position and cuts its
// vectors at their front as it goes; the copy's pages still hold the chunk from their first byte,
// for a read served from memory and for the I/O thread that writes them to the COW file.
TEST_F(SnapshotTest, ChunkCopiedFromADiskThatCompletesInPartsReadsBackWhole) {
    disk_set_completion(disk_, {.request_style = true, .part_bytes = 1536});
    int id = startSession();
    writeDevice(6 * kChunk + 4096, pattern(8192, 21));
    process* reader = otherProcess("jzr_reader");
    EXPECT_TRUE(readSnapshot(id, 6 * kChunk, kChunk, reader) == original(6 * kChunk, kChunk))
        << "from the copy's pages";
    runIoThread(id, 0);
    ASSERT_TRUE(ctl_->thread_wait(id).ok());
    EXPECT_TRUE(readSnapshot(id, 6 * kChunk, kChunk, reader) == original(6 * kChunk, kChunk))
        << "from the COW file";
    EXPECT_EQ(sessionError(id), "");
}

// A read of an untouched chunk whose reader registration cannot be allocated is not served from
// the device unprotected (a write could overwrite the chunk under it): it fails, and so does the
// session.
TEST_F(SnapshotTest, ReadThatCannotBeRegisteredFails) {
    startWithThreads(1);
    process_enter(otherProcess("jzr_probe"));
    {
        replica_bio rb(1, 11 * 128, FMODE_READ);
        ASSERT_NE(rb.replica, nullptr);
        g_done = 0;
        rb.b->bi_end_io = record_end;
        fault_fail_next(fault_kind::kmalloc, 2);  // the registration and its retry
        submit_bio(READ, rb.b);
        fault_reset_all();
        wait_done();
        EXPECT_EQ(g_done.load(), -EIO);
        EXPECT_TRUE(bio_flagged(rb.b, BIO_EOF)) << "an agent learns of the end of the snapshot";
        EXPECT_TRUE(klog_contains("<3>vsm: ERROR: could not allocate new rbl for chunk: 11.\n"));
    }
    process_enter(agent_);
    std::string text;
    ctl_->session_error(1, text);
    EXPECT_EQ(text, "OUT OF MEMORY");
}

// A write through a failed session's page cache shorter than the page read back later: the
// bytes it wrote come from the cache, the rest of the page from the partition as it is now, and
// nothing from memory that no write filled. Also when the disk completes the read in parts, as
// request-based drivers do, moving the position of the read's one vector as it goes.
class CachedShortWriteTest : public SnapshotTest, public ::testing::WithParamInterface<disk_completion> {};

TEST_P(CachedShortWriteTest, ReadBackAsAPageShowsThePartitionAroundIt) {
    disk_set_completion(disk_, GetParam());
    int id = startSession();
    failWithFileError(id);
    const u64 at = (3 * 128 + 16) * 512;
    std::vector<unsigned char> around = pattern(3584, 61);
    writeDevice(at + 512, around);  // the failed session lets it through to the partition
    std::vector<unsigned char> mine = pattern(512, 9);
    process* user = otherProcess("editor");
    std::vector<unsigned char> back(4096);
    std::thread([&] {
        process_enter(user);
        int fd = sys_open(("/dev/vsm" + std::to_string(id)).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uaddr_t ub = user_map(user, 4096);
        std::memcpy(user_ptr(user, ub, 512), mine.data(), 512);
        EXPECT_EQ(sys_pwrite(fd, ub, 512, loff_t(at)), 512);
        std::memset(user_ptr(user, ub, 4096), 0xee, 4096);
        EXPECT_EQ(sys_pread(fd, ub, 4096, loff_t(at)), 4096);
        std::memcpy(back.data(), user_ptr(user, ub, 4096), 4096);
        sys_close(fd);
        process_enter(nullptr);
    }).join();
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), back.begin())) << "own write read back";
    EXPECT_TRUE(std::equal(around.begin(), around.end(), back.begin() + 512))
        << "the bytes no write covered are the partition's";
}

INSTANTIATE_TEST_SUITE_P(Completions, CachedShortWriteTest,
                         ::testing::Values(disk_completion{},
                                           disk_completion{.request_style = true, .part_bytes = 1536}),
                         [](const auto& info) { return info.param.request_style ? "in_parts" : "whole"; });

// An agent's read that went to the partition is held at the disk while its session ends (it
// fails, or a stop begins) and the chunk is overwritten: the write is no longer held back for
// the read, so the read must fail rather than answer the partition's new data. An ordinary
// process's read of a failed session still succeeds.
TEST_F(SnapshotTest, AgentReadOutOnThePartitionFailsWhenItsSessionEndsMeanwhile) {
    constexpr u64 kRead = 7 * kChunk + 8192;
    // Answers the read's result (bytes, or -errno).
    auto read_in_background = [](process* p, ssize_t* out) {
        return std::thread([p, out] {
            std::vector<unsigned char> buf(4096);
            *out = read_node(p, "/dev/vsm1", kRead, buf);
        });
    };
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a stop begins" : "the session fails");
        int id = startSession();
        file* cow = nullptr;
        if (stop) {
            runIoThread(id, 0);
            ASSERT_TRUE(ctl_->thread_wait(id).ok());
        } else {
            writeDevice(2 * kChunk, pattern(4096, 1));  // a copy that waits for a thread
        }
        cow_session* cs = sessionById(id);
        ASSERT_NE(cs, nullptr);
        disk_hold(disk_, DISK_HOLD_READS);
        ssize_t agent_read = 0, user_read = 0;
        std::thread agent_reader = read_in_background(otherProcess("jzr_reader"), &agent_read);
        std::thread user_reader;
        if (!stop) user_reader = read_in_background(otherProcess("reader"), &user_read);
        ASSERT_TRUE(disk_wait_held(disk_, stop ? 1 : 2, 10000));

        std::thread stopper;
        if (stop) {
            stopper = process_spawn(agent_, [this, id] {
                snap_shot_request reply{};
                EXPECT_TRUE(ctl_->stop(id, reply).ok());
            });
            // The stop has raised its flag and given the hook back; it now waits for the read.
            ASSERT_TRUE(eventually([&] { return atomic_read(&cs->thread_info->io_threads_stop) != 0; }));
        } else {
            // The thread takes the queued copy and cannot write it (it looks for queued work
            // only after its first wait, which the faster clock shortens).
            clock_set_speed(1000);
            cow = runIoThreadWithFile(id, 0, true);
            ASSERT_TRUE(eventually([&] { return sessionError(id) == "FILE IO ERROR"; }));
            clock_set_speed(1);
        }
        writeDevice(kRead, pattern(4096, 99));
        disk_hold(disk_, 0);
        disk_release_held(disk_);
        agent_reader.join();
        EXPECT_EQ(agent_read, -EIO) << "the agent was answered the partition's new data";
        if (stop) {
            stopper.join();
        } else {
            user_reader.join();
            EXPECT_EQ(user_read, 4096);
            snap_shot_request reply{};
            EXPECT_TRUE(ctl_->stop(id, reply).ok());
            fput(cow);
        }
        stopThreads();
    }
}

// The same race, hoped for instead of set up: in each round 16 agent threads read the snapshot
// while two writers overwrite it with 4 KiB writes at random places (several to a chunk, so that
// a chunk is written again after its copy), with two to four I/O threads, and the session then
// fails (its COW files stop working) or is stopped. Whatever the timing, a read that succeeds
// holds the snapshot's bytes.
TEST_F(SnapshotTest, AgentReadsRacingTheEndOfTheirSessionAnswerOnlyTheSnapshot) {
    constexpr int kRounds = 12;
    constexpr int kReaders = 16;
    constexpr int kChunks = 64;
    constexpr u64 kPages = kChunks * kChunk / 4096;
    constexpr int kWritesPerWriter = 400;
    constexpr int kReadsPerWrite = 2;
    constexpr int kReadsBeforeEnd = 120;
    clock_set_speed(100);  // the I/O threads write their copies out every 50 ms, not every 5 s
    int wrong = 0;
    for (int round = 0; round < kRounds && !wrong; ++round) {
        const bool stop = round % 2 == 1;
        const int io_threads = 2 + round % 3;
        int id = startSession();
        std::vector<file*> cows;
        for (int t = 0; t < io_threads; ++t) cows.push_back(runIoThreadWithFile(id, t));
        const std::vector<unsigned char> snapshot = readDevice(part_node_, 0, kPages * 4096, otherProcess("checker"));
        const std::string node = "/dev/vsm" + std::to_string(id);

        std::atomic<bool> done{false}, ended{false};
        std::atomic<int> reads{0}, mismatches{0}, opened{0};
        process* readers = otherProcess("jzr_reader");
        std::vector<std::thread> threads;
        for (int r = 0; r < kReaders; ++r) {
            threads.push_back(process_spawn(readers, [&, r] {
                int fd = sys_open(node.c_str(), O_RDONLY);
                opened++;
                if (fd < 0) return;
                uaddr_t buf = user_map(readers, 4096);
                std::mt19937_64 rng(round * 1000 + r);
                while (!done) {
                    const u64 off = (rng() % kPages) * 4096;
                    if (sys_pread(fd, buf, 4096, loff_t(off)) != 4096) break;  // the session ended
                    if (std::memcmp(user_ptr(readers, buf, 4096), snapshot.data() + off, 4096)) mismatches++;
                    reads++;
                }
                user_unmap(readers, buf);
                sys_close(fd);
            }));
        }
        process* writer = otherProcess("writer");
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.push_back(process_spawn(writer, [&, w] {
                int fd = sys_open(part_node_.c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                uaddr_t buf = user_map(writer, 4096);
                std::mt19937_64 rng(round * 1000 + 500 + w);
                for (int i = 0; i < kWritesPerWriter && !done; ++i) {
                    while (!ended && !done && reads < i * kReadsPerWrite) std::this_thread::yield();
                    const u64 off = (rng() % kPages) * 4096;
                    std::memset(user_ptr(writer, buf, 4096), 0x80 | (i & 0x7f), 4096);
                    EXPECT_EQ(sys_pwrite(fd, buf, 4096, loff_t(off)), 4096);
                }
                user_unmap(writer, buf);
                sys_close(fd);
            }));
        }
        ASSERT_TRUE(eventually([&] { return opened == kReaders && reads >= kReadsBeforeEnd; }));
        ended = true;
        if (!stop) {
            for (file* cow : cows) {
                file_inject_fault(cow, 0, -EIO, -1);
                file_inject_fault(cow, 1, -EIO, -1);
            }
            EXPECT_TRUE(eventually([&] { return sessionError(id) == "FILE IO ERROR"; }));
        }
        // The agent stops a failed session too; every reader leaves at its first failed read.
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->stop(id, reply).ok());
        for (auto& t : threads) t.join();
        done = true;
        for (auto& t : writers) t.join();
        for (file* cow : cows) fput(cow);
        stopThreads();
        wrong += mismatches;
        EXPECT_EQ(mismatches.load(), 0) << "round " << round << (stop ? " (stop)" : " (failure)") << ", "
                                        << io_threads << " I/O threads: of " << reads.load() << " reads";
    }
}

// A first write's copy of a chunk is held at the disk while an agent's read of that chunk waits
// for it; the session then ends (it fails, or a stop begins), so that a second write of the
// chunk no longer waits for the copy and reaches the disk before the copy's read does. The copy
// then holds the new data, and the agent must be refused rather than served from it.
TEST_F(SnapshotTest, AgentIsNotServedACopyReadAfterItsSessionEnded) {
    constexpr u64 kAt = 5 * kChunk;
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a stop begins" : "the session fails");
        int id = startSession();  // no I/O thread: the copy stays in memory
        cow_session* cs = sessionById(id);
        ASSERT_NE(cs, nullptr);
        const std::vector<unsigned char> snapshot = readDevice(part_node_, kAt, 4096, otherProcess("checker"));
        auto references = [cs] {
            if_chunk* ic = get_and_inc_if(cs, 5);
            int n = ic ? atomic_read(&ic->count) : -1;
            if (ic) put_and_dec_if(cs, ic);
            return n;
        };
        process* writer = otherProcess("writer");
        process* reader = otherProcess("jzr_reader");
        disk_hold(disk_, DISK_HOLD_READS);
        std::thread first = process_spawn(writer, [&] { writeDevice(kAt, pattern(4096, 1), writer); });
        ASSERT_TRUE(disk_wait_held(disk_, 1, 10000));  // the copy's read
        const int before = references();
        ASSERT_GT(before, 0);
        ssize_t agent_read = 0;
        std::vector<unsigned char> got(4096);
        std::thread agent_reader = process_spawn(reader, [&] {
            agent_read = read_node(reader, "/dev/vsm" + std::to_string(id), kAt, got);
        });
        ASSERT_TRUE(eventually([&] { return references() > before; }));  // the read waits for the copy

        std::thread stopper;
        if (stop) {
            stopper = process_spawn(agent_, [this, id] {
                snap_shot_request reply{};
                EXPECT_TRUE(ctl_->stop(id, reply).ok());
            });
            ASSERT_TRUE(eventually([&] { return atomic_read(&cs->thread_info->io_threads_stop) != 0; }));
        } else {
            invalidate_session(cs, ERR_NO_THREADS);
        }
        writeDevice(kAt, pattern(4096, 99), writer);  // not held back by the copy any more
        disk_hold(disk_, 0);
        disk_release_held(disk_);
        first.join();
        agent_reader.join();
        if (agent_read == 4096)
            EXPECT_EQ(got, snapshot) << "the agent was served the partition's new data";
        else
            EXPECT_EQ(agent_read, -EIO);
        if (stop) {
            stopper.join();
        } else {
            snap_shot_request reply{};
            EXPECT_TRUE(ctl_->stop(id, reply).ok());
        }
        stopThreads();
    }
}

// An ordinary process reading a chunk whose copy is still in memory while the session stops is
// served from the device, and gives its reference on the in-flight record back.
TEST_F(SnapshotTest, ReadOfAnInFlightChunkWhileTheSessionStopsGivesItsReferenceBack) {
    int id = startSession();  // no I/O thread: the copy of chunk 3 stays in flight
    writeDevice(3 * kChunk, pattern(4096, 7));
    cow_session* cs = sessionById(id);
    ASSERT_NE(cs, nullptr);
    auto references = [cs] {
        if_chunk* ic = get_and_inc_if(cs, 3);
        int n = ic ? atomic_read(&ic->count) : -1;
        if (ic) put_and_dec_if(cs, ic);
        return n;
    };
    const int before = references();
    ASSERT_GT(before, 0);
    atomic_set(&cs->sd, 1);  // the stop has begun
    std::vector<unsigned char> out(4096);
    EXPECT_EQ(read_node(otherProcess("reader"), "/dev/vsm" + std::to_string(id), 3 * kChunk, out), 4096);
    atomic_set(&cs->sd, 0);
    EXPECT_EQ(references(), before);
}

// An ordinary write already on its way to the disk when a snapshot starts never meets the hook,
// so its chunk is not preserved: the start waits for it to land before it takes the snapshot,
// which then holds the write and does not change when the chunk is written again.
TEST_F(SnapshotTest, AStartWaitsForTheWritesUnderWayAndItsSnapshotKeepsThem) {
    constexpr u64 kAt = 9 * kChunk;
    const std::vector<unsigned char> under_way = pattern(4096, 9);
    disk_hold(disk_, DISK_HOLD_WRITES);
    std::thread write([&] { writeDevice(kAt, under_way, otherProcess("writer")); });
    ASSERT_TRUE(disk_wait_held(disk_, 1, 10000)) << "the write is under way";
    std::atomic<int> id{0};
    std::thread start = process_spawn(agent_, [&] { id = startSession(); });
    // A start that does not wait returns within milliseconds, with a snapshot that the write
    // changes when it lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(id.load(), 0) << "the start took its snapshot while a write was under way";
    process* agent_reader = otherProcess("jzr_reader");
    std::vector<unsigned char> early;  // what a start that did not wait shows before the write lands
    if (id.load() > 0) early = readSnapshot(id, kAt, 4096, agent_reader);
    disk_hold(disk_, 0);
    disk_release_held(disk_);
    write.join();
    start.join();
    ASSERT_GT(id.load(), 0);
    runIoThread(id, 0);
    ASSERT_TRUE(ctl_->thread_wait(id).ok());
    const std::vector<unsigned char> first = readSnapshot(id, kAt, 4096, agent_reader);
    if (!early.empty()) {
        EXPECT_EQ(first, early) << "the snapshot changed when the write landed";
    }
    EXPECT_EQ(first, under_way);
    writeDevice(kAt, pattern(4096, 10));
    EXPECT_EQ(readSnapshot(id, kAt, 4096, agent_reader), first);
    snap_shot_request reply{};
    EXPECT_TRUE(ctl_->stop(id, reply).ok());
    stopThreads();
}

// A write that looked for the disk's sessions before a new one was listed and is still inside
// the hook when that session starts (here it waits to prepare a chunk for a session already
// running on the partition) is not preserved by the new session either: the start waits for it
// to reach the disk and land, so that the new snapshot holds it and does not change afterwards.
TEST_F(SnapshotTest, AStartWaitsForAWriteStillInsideTheHookAndItsSnapshotKeepsIt) {
    constexpr u64 kAt = 11 * kChunk;
    const std::vector<unsigned char> under_way = pattern(4096, 21);
    const int running = startWithThreads(1);
    cow_session* cs = sessionById(running);
    ASSERT_NE(cs, nullptr);
    semaphore* prep = chunk_work_lock(cs, kAt / kChunk);
    std::atomic<int> id{0};
    std::vector<unsigned char> early;  // what a start that did not wait shows before the write lands
    std::thread write, start;
    {
        lock_holder holder(prep);
        ASSERT_TRUE(eventually([&] { return holder.held(); }));
        write = std::thread([&] { writeDevice(kAt, under_way, otherProcess("writer")); });
        ASSERT_TRUE(eventually([&] { return testutil::waiters(prep) == 1; }))
            << "the write waits inside the hook";
        start = process_spawn(agent_, [&] { id = startSession("cow.second"); });
        // A start that does not wait for the write returns within milliseconds, with a snapshot
        // that the write changes when it lands.
        EXPECT_FALSE(eventually([&] { return id.load() != 0; }, std::chrono::milliseconds(500)))
            << "the start took its snapshot while a write was inside the hook";
        if (id.load() > 0) early = readSnapshot(id, kAt, 4096, otherProcess("jzr_reader"));
    }
    write.join();
    start.join();
    ASSERT_GT(id.load(), 0);
    process* agent_reader = otherProcess("jzr_reader");
    const std::vector<unsigned char> first = readSnapshot(id, kAt, 4096, agent_reader);
    if (!early.empty()) {
        EXPECT_EQ(first, early) << "the snapshot changed when the write landed";
    }
    EXPECT_EQ(first, under_way);
    runIoThread(id, 1);
    ASSERT_TRUE(ctl_->thread_wait(id).ok());
    writeDevice(kAt, pattern(4096, 22));
    EXPECT_EQ(readSnapshot(id, kAt, 4096, agent_reader), first);
    EXPECT_EQ(readSnapshot(running, kAt, 4096, agent_reader), original(kAt, 4096));
    snap_shot_request reply{};
    EXPECT_TRUE(ctl_->stop(id, reply).ok());
    EXPECT_TRUE(ctl_->stop(running, reply).ok());
    stopThreads();
}

// Writers that never pause while sessions start, on a disk that keeps each write for a while
// before it lands, with a second session of the partition running at every other start (so
// that writes are busy preparing chunks for it): whatever a start's snapshot holds, it must
// not change afterwards, neither when the writes under way at the start land nor later.
TEST_F(SnapshotTest, SnapshotsTakenUnderWritersThatNeverPauseDoNotChange) {
    disk_completion slow;
    slow.reorder = 64;
    slow.reorder_wait_us = 5000;
    disk_set_completion(disk_, slow);
    constexpr u64 kPages = kPartSectors * 512 / 4096;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        process* p = otherProcess("writer");
        writers.push_back(process_spawn(p, [&, p, w] {
            const int fd = sys_open(part_node_.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            const uaddr_t buf = user_map(p, 4096);
            std::mt19937_64 rng(w * 977 + 1);
            while (!stop.load()) {
                std::memset(user_ptr(p, buf, 4096), int(rng() % 250 + 1), 4096);
                ASSERT_EQ(sys_pwrite(fd, buf, 4096, loff_t(rng() % kPages * 4096)), 4096);
            }
            user_unmap(p, buf);
            sys_close(fd);
        }));
    }
    process* agent_reader = otherProcess("jzr_reader");
    std::string differs;
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (; differs.empty() && std::chrono::steady_clock::now() < until; ++rounds) {
        const int other = rounds % 2 ? startSession("cow.other") : 0;
        const int id = startWithThreads(1);
        ASSERT_GT(id, 0);
        const std::vector<unsigned char> first = readSnapshot(id, 0, kPages * 4096, agent_reader);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<unsigned char> later = readSnapshot(id, 0, kPages * 4096, agent_reader);
        for (u64 pg = 0; pg < kPages && differs.empty(); ++pg)
            if (std::memcmp(first.data() + pg * 4096, later.data() + pg * 4096, 4096) != 0)
                differs = "round " + std::to_string(rounds) + ": page " + std::to_string(pg);
        snap_shot_request reply{};
        EXPECT_TRUE(ctl_->stop(id, reply).ok());
        if (other) {
            EXPECT_TRUE(ctl_->stop(other, reply).ok());
        }
    }
    stop = true;
    for (auto& t : writers) t.join();
    stopThreads();
    disk_set_completion(disk_, disk_completion{});
    EXPECT_EQ(differs, "") << "a snapshot changed after its start (" << rounds << " rounds)";
}

// A bio routed while the stop destroys the snapshot device's record: here it waits in the page
// cache of its failed session while the stop removes the device; routing it on must not touch
// the freed record, and it completes.
TEST_F(SnapshotTest, BioRoutedWhileTheStopDestroysTheDeviceCompletes) {
    int id = startSession();
    failWithFileError(id);
    stopThreads();  // the failed thread has left and given its reference back
    cow_session* cs = sessionById(id);
    ASSERT_NE(cs, nullptr);
    process* opener = otherProcess("jzr_opener");  // an agent's open does not hold the stop back
    process_enter(opener);
    {
        replica_bio rb(id, 5 * 128, FMODE_READ);
        ASSERT_NE(rb.replica, nullptr);
        g_done = 0;
        rb.b->bi_end_io = record_end;
        const u64 users = get_users(cs);
        std::atomic<int> step{0};
        std::atomic<bool> stopped{false};
        std::thread submitter = process_spawn(otherProcess("reader"), [&] {
            while (step < 1) std::this_thread::yield();
            submit_bio(READ, rb.b);  // an ordinary process: offered to the page cache first
        });
        std::thread stopper = process_spawn(agent_, [&] {
            while (step < 2) std::this_thread::yield();
            snap_shot_request reply{};
            stopped = ctl_->stop(id, reply).ok();
        });
        unsigned long flags;
        spin_lock_irqsave(&cs->spc->lock, flags);
        step = 1;
        const bool routed = eventually([&] { return get_users(cs) > users; });
        step = 2;
        const bool destroyed = routed && eventually([&] { return get_blkdev_replica(id) == nullptr; });
        spin_unlock_irqrestore(&cs->spc->lock, flags);
        submitter.join();
        stopper.join();
        EXPECT_TRUE(routed);
        EXPECT_TRUE(destroyed);
        EXPECT_TRUE(wait_done());
        EXPECT_EQ(g_done.load(), 1);
        EXPECT_TRUE(stopped);
    }
    process_enter(agent_);
}

}  // namespace
}  // namespace vsm::e2e
