// Setting up and taking down the measured system, sessions with their I/O threads, and the
// device transfers of the benchmarks, all through the syscall surface and the control device.

#include "bench/rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "host/disks/filedisk.h"
#include "host/disks/mbr.h"
#include "host/disks/ramdisk.h"
#include "host/fs/testfs.h"
#include "host/syscalls.h"

namespace vsm::bench {

namespace fs = std::filesystem;

static rig* g_rig;            // the rig in use; benchmark thread only
static int g_rig_counter;     // names the rigs' directories
static unsigned g_io_opened;  // transfers opened so far; benchmark thread only

const char* disk_kind_name(disk_kind kind) { return kind == disk_kind::ram ? "ramdisk" : "filedisk"; }

// Non-zero contents, so that an image file has no holes and every read moves real data.
static void fill(unsigned char* p, u64 len) {
    for (u64 i = 0; i + 8 <= len; i += 8) {
        u64 v = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
        std::memcpy(p + i, &v, 8);
    }
}

static gendisk* make_ramdisk() {
    gendisk* d = ramdisk_create(kDiskSectors, 16);
    if (!d) return nullptr;
    unsigned char* data = ramdisk_data(d);
    fill(data + kPartStart * 512, kPartBytes);
    mbr_part p{std::uint32_t(kPartStart), std::uint32_t(kPartSectors), 0x83};
    mbr_build(data, &p, 1);
    if (rescan_partitions(d) != 0) {
        ramdisk_destroy(d);
        return nullptr;
    }
    return d;
}

static gendisk* make_filedisk(const fs::path& dir) {
    std::string image = (dir / "disk.img").string();
    FILE* f = std::fopen(image.c_str(), "wb");
    if (!f) return nullptr;
    std::vector<unsigned char> block(1 << 20);
    fill(block.data(), block.size());
    mbr_part p{std::uint32_t(kPartStart), std::uint32_t(kPartSectors), 0x83};
    std::vector<unsigned char> first = block;
    mbr_build(first.data(), &p, 1);
    bool ok = true;
    for (u64 done = 0; ok && done < kDiskSectors * 512; done += block.size()) {
        std::size_t n = std::min<u64>(block.size(), kDiskSectors * 512 - done);
        ok = std::fwrite(done == 0 ? first.data() : block.data(), 1, n, f) == n;
    }
    ok = std::fclose(f) == 0 && ok;
    return ok ? filedisk_create(image.c_str(), 16, 4) : nullptr;
}

static void rig_put(rig* r) {
    if (r->ctl && r->ctl->is_open()) r->ctl->unload();
    r->ctl.reset();
    process_enter(nullptr);
    if (r->writer) process_destroy(r->writer);
    if (r->agent) process_destroy(r->agent);
    if (vsm_module.state == MODULE_STATE_LIVE) unload_module(&vsm_module);
    if (!IS_ERR_OR_NULL(r->sb)) testfs_umount(r->sb);
    if (r->disk) {
        if (r->kind == disk_kind::ram)
            ramdisk_destroy(r->disk);
        else
            filedisk_destroy(r->disk);
    }
    vfs_unlink_node("/dev/vsmdriver");
    std::error_code ec;
    fs::remove_all(r->dir, ec);
    delete r;
}

static rig* rig_fail(rig* r, const char* step) {
    std::fprintf(stderr, "bench: %s rig: %s failed\n", disk_kind_name(r->kind), step);
    rig_put(r);
    return nullptr;
}

static rig* rig_create(disk_kind kind) {
    rig* r = new rig{};
    r->kind = kind;
    r->dir = fs::temp_directory_path() /
             ("vsm-bench-" + std::to_string(::getpid()) + "-" + std::to_string(g_rig_counter++));
    std::error_code ec;
    fs::create_directories(r->dir, ec);
    if (ec) return rig_fail(r, "temporary directory");
    r->disk = kind == disk_kind::ram ? make_ramdisk() : make_filedisk(r->dir);
    if (!r->disk) return rig_fail(r, "disk");
    r->part_dev = MKDEV(r->disk->major, r->disk->first_minor + 1);
    std::string name = r->disk->disk_name;
    name += std::isdigit(static_cast<unsigned char>(name.back())) ? "p1" : "1";
    r->part_node = "/dev/" + name;
    if (!dev_node_lookup(r->part_node.c_str(), nullptr, nullptr)) return rig_fail(r, "partition node");
    r->sb = testfs_mount(r->part_dev);
    if (IS_ERR_OR_NULL(r->sb)) return rig_fail(r, "testfs mount");
    if (load_module(&vsm_module) != 0) return rig_fail(r, "module load");
    r->agent = process_create("jzr_agent");
    r->writer = process_create("writer");
    process_enter(r->agent);
    r->ctl = std::make_unique<agent::control>(r->agent);
    if (!r->ctl->open()) return rig_fail(r, "control device open");
    return r;
}

rig* rig_get(disk_kind kind) {
    if (g_rig && g_rig->kind == kind) return g_rig;
    rig_put_all();
    g_rig = rig_create(kind);
    return g_rig;
}

void rig_put_all() {
    if (g_rig) rig_put(g_rig);
    g_rig = nullptr;
}

// ---- sessions ----

static bool lend_io_thread(rig* r, session* s, int thread_no) {
    std::string path = (r->dir / ("cow." + std::to_string(s->id) + "." + std::to_string(thread_no))).string();
    int fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    s->cow_paths.push_back(path);
    constexpr int kBuffer = 65536;
    uaddr_t buf = user_map(r->agent, kBuffer);
    agent::control* ctl = r->ctl.get();
    const int id = s->id;
    s->threads.push_back(process_spawn(r->agent, [ctl, id, thread_no, fd, buf] {
        agent::result res = ctl->run_io_thread(thread_no, id, fd, buf, kBuffer);
        if (res.value != 0) std::fprintf(stderr, "bench: I/O thread %d ended with %ld\n", thread_no, res.value);
        sys_close(fd);
    }));
    return r->ctl->thread_wait(id).ok();
}

bool session_start(rig* r, session* s) {
    agent::start_params p;
    p.major = int(MAJOR(r->part_dev));
    p.minor = int(MINOR(r->part_dev));
    p.device_name = r->part_node.substr(5);
    p.device_path = r->part_node;
    p.backing_file = (r->dir / "cow").string();
    p.backing_dev = "/dev/host";
    snap_shot_request reply{};
    agent::result res = r->ctl->start(p, reply);
    if (!res.ok()) {
        std::fprintf(stderr, "bench: session start failed, errno %d\n", res.err);
        return false;
    }
    s->id = reply.id;
    s->node = "/dev/vsm" + std::to_string(s->id);
    // Only this thread starts and stops sessions, so the record stays until session_stop.
    down(&workLock);
    s->cs = get_cow_session_by_id(s->id);
    up(&workLock);
    bool ok = s->cs != nullptr;
    for (int t = 0; ok && t < kIoThreads; ++t) ok = lend_io_thread(r, s, t);
    if (!ok) {
        std::fprintf(stderr, "bench: I/O threads of session %d did not start\n", s->id);
        session_stop(r, s);
    }
    return ok;
}

void session_stop(rig* r, session* s) {
    snap_shot_request reply{};
    if (s->id) r->ctl->stop(s->id, reply);
    for (std::thread& t : s->threads) t.join();
    for (const std::string& path : s->cow_paths) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    *s = session{};
}

// True when the chunk has its preserved record and no copy of it is in flight any more.
static bool chunk_settled(cow_session* cs, sector_t chunk) {
    {
        spin_irqsave_guard g(&cs->if_lock);
        if (get_if_chunk(&cs->if_table, chunk)) return false;
    }
    spin_irqsave_guard g(&cs->chunk_lock);
    return get_cow_chunk(&cs->chunk_table, chunk) != nullptr;
}

bool session_settled(session* s, u64 first, u64 n) {
    for (u64 c = first; c < first + n; ++c)
        if (!chunk_settled(s->cs, c)) return false;
    return true;
}

// ---- transfers ----

bool io_open(dev_io* io, process* p, const std::string& node, int flags, std::size_t len) {
    process_enter(p);
    io->p = p;
    io->len = len;
    io->fd = sys_open(node.c_str(), flags);
    io->buf = io->fd >= 0 ? user_map(p, len) : 0;
    // A byte of its own for each opening, so that every round of writes changes the data.
    if (io->buf) std::memset(user_ptr(p, io->buf, len), 0x40 + g_io_opened++ % 0x80, len);
    return io->fd >= 0 && io->buf != 0;
}

void io_close(dev_io* io, rig* r) {
    if (io->buf) user_unmap(io->p, io->buf);
    if (io->fd >= 0) sys_close(io->fd);
    *io = dev_io{};
    process_enter(r->agent);
}

bool io_write(dev_io* io, u64 off) {
    return sys_pwrite(io->fd, io->buf, io->len, loff_t(off)) == ssize_t(io->len);
}

bool io_read(dev_io* io, u64 off) {
    return sys_pread(io->fd, io->buf, io->len, loff_t(off)) == ssize_t(io->len);
}

std::vector<unsigned char> io_data(const dev_io* io) {
    const auto* at = static_cast<const unsigned char*>(user_ptr(io->p, io->buf, io->len));
    return std::vector<unsigned char>(at, at + io->len);
}

}  // namespace vsm::bench
