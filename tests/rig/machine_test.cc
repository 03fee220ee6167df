// The machine builder: the partition tables it writes are found by the host where it says, an
// image is attached as it is (read-only too), a failed boot names its step and leaves nothing
// behind, and the teardown stops sessions with lent threads, from any thread.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/fs/testfs.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/testing.h"
#include "rig/machine.h"
#include "tests/common/device_io.h"

namespace {

namespace fs = std::filesystem;
using rig::disk_kind;
using rig::part_spec;
using rig::table_kind;

// Contents by absolute byte: every sector differs.
void fill(std::uint64_t off, unsigned char* buf, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i)
        buf[i] = static_cast<unsigned char>((off + i) * 7 + ((off + i) >> 9) * 13);
}

std::vector<unsigned char> filled(std::uint64_t off, std::size_t len) {
    std::vector<unsigned char> v(len);
    fill(off, v.data(), len);
    return v;
}

// Makes an image file holding parts (their bytes from fill) by booting a machine of the disk
// alone and taking it down again.
bool make_image(const std::string& image, std::vector<rig::part_spec> parts, std::string* error) {
    rig::machine_spec make;
    make.disk.image = image;
    make.disk.parts = std::move(parts);
    make.disk.fill = fill;
    make.fs = rig::fs_kind::none;
    make.load_module = false;
    make.agent.clear();
    return rig::machine::boot(make, error) != nullptr;
}

// Every layout the builder writes: each partition is offered under the host's number for it,
// where the layout put it, holding the disk's bytes from its first sector, with its filesystem.
TEST(MachineTest, PartitionTablesAreFoundWhereTheLayoutPutsThem) {
    struct {
        const char* what;
        disk_kind kind;
        table_kind table;
        std::vector<part_spec> parts;
        std::vector<int> numbers;
    } cases[] = {
        {"MBR at sectors 63 and 2048, image", disk_kind::image, table_kind::mbr,
         {{63, 1985}, {2048, 4096}}, {1, 2}},
        {"MBR with logical partitions, ramdisk", disk_kind::ramdisk, table_kind::mbr,
         {{2048, 2048}, {6144, 1000, true}, {8192, 3000, true}}, {1, 5, 6}},
        {"GPT, image", disk_kind::image, table_kind::gpt, {{2048, 4096}, {8192, 1024}}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig::machine_spec spec;
        spec.scratch = "vsm-rig";
        spec.disk.kind = c.kind;
        spec.disk.table = c.table;
        spec.disk.parts = c.parts;
        spec.disk.fill = fill;
        std::string err;
        auto m = rig::machine::boot(spec, &err);
        ASSERT_NE(m, nullptr) << err;
        ASSERT_EQ(m->devices().size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const rig::device& d = m->dev(i);
            EXPECT_EQ(d.partition, c.numbers[i]);
            EXPECT_EQ(d.name, std::string(m->disk()->disk_name) +
                                  (c.kind == disk_kind::ramdisk ? "p" : "") + std::to_string(c.numbers[i]));
            EXPECT_EQ(d.start, c.parts[i].start);
            EXPECT_EQ(d.sectors, c.parts[i].sectors);
            EXPECT_FALSE(host::IS_ERR_OR_NULL(d.sb)) << "the test filesystem is mounted";
            std::vector<unsigned char> got(4096);
            EXPECT_EQ(testutil::read_node(m->agent(), d.node, 0, got), 4096) << d.node;
            EXPECT_EQ(got, filled(d.start * 512, 4096)) << d.node;
        }
        EXPECT_EQ(m->teardown(), 0);
        EXPECT_FALSE(fs::exists(m->dir())) << "the scratch folder is removed";
    }
}

// An image attached as it is: read-only, nothing reaches it, and the filesystem mounts
// read-only (the test one: the partition holds no ext filesystem).
TEST(MachineTest, AttachedReadOnlyImageRefusesWrites) {
    const fs::path dir = fs::temp_directory_path() / ("vsm-rig-ro-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string image = (dir / "kept.img").string();
    std::string err;
    ASSERT_TRUE(make_image(image, {{2048, 4096}}, &err)) << err;

    rig::machine_spec spec;
    spec.disk.image = image;
    spec.disk.attach = true;
    spec.disk.read_only = true;
    spec.devices = {1};
    spec.fs = rig::fs_kind::ext_or_test;
    auto m = rig::machine::boot(spec, &err);
    ASSERT_NE(m, nullptr) << err;
    const rig::device& d = m->dev();
    EXPECT_EQ(d.start, 2048u);
    EXPECT_FALSE(d.ext);
    EXPECT_EQ(host::testfs_write(d.sb, 0, "x", 1), -EROFS);
    const std::vector<unsigned char> data(4096, 0xEE);
    EXPECT_EQ(testutil::write_node(m->add_process("writer"), d.node, 0, data), -EROFS);
    EXPECT_EQ(m->teardown(), 0);
    std::vector<unsigned char> bytes(4096);
    FILE* f = std::fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 2048 * 512, SEEK_SET);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    fs::remove_all(dir);
    EXPECT_EQ(bytes, filled(2048 * 512, 4096)) << "the image is as it was";
}

// An attached image with every device offered: the whole disk and each partition the host
// found on it, each with the filesystem mounted read-only while the devices themselves take
// writes, which reach the image.
TEST(MachineTest, EveryDeviceOfAnAttachedImageWithReadOnlyMounts) {
    const fs::path dir = fs::temp_directory_path() / ("vsm-rig-all-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string image = (dir / "kept.img").string();
    std::string err;
    ASSERT_TRUE(make_image(image, {{2048, 4096}, {8192, 1000, true}}, &err)) << err;

    rig::machine_spec spec;
    spec.disk.image = image;
    spec.disk.attach = true;
    spec.every_device = true;
    spec.mount_read_only = true;
    auto m = rig::machine::boot(spec, &err);
    ASSERT_NE(m, nullptr) << err;
    std::vector<std::string> names;
    for (const rig::device& d : m->devices()) {
        names.push_back(d.name);
        EXPECT_EQ(host::testfs_write(d.sb, 0, "x", 1), -EROFS) << d.name;
    }
    // The extended container (slot 2) shows as the kernel shows it.
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sda1", "sda2", "sda5"}));
    const std::vector<unsigned char> data(4096, 0xEE);
    EXPECT_EQ(testutil::write_node(m->add_process("writer"), m->dev(1).node, 0, data), 4096);
    EXPECT_EQ(m->teardown(), 0);
    std::vector<unsigned char> bytes(4096);
    FILE* f = std::fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 2048 * 512, SEEK_SET);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    fs::remove_all(dir);
    EXPECT_EQ(bytes, data);
}

// A boot that fails names its step, and what it built is taken down: the next boot finds the
// module unloaded and the host's disks free.
TEST(MachineTest, FailedBootNamesItsStepAndLeavesNothingBehind) {
    struct {
        const char* what;
        std::vector<part_spec> parts;
        std::vector<int> devices;
        rig::fs_kind fs;
        const char* error;
    } cases[] = {
        {"overlapping partitions", {{2048, 4096}, {4096, 4096}}, {}, rig::fs_kind::test, "partitions overlap"},
        {"a primary inside the extended partition", {{2048, 1000, true}, {4096, 1000}, {8192, 1000, true}},
         {}, rig::fs_kind::test, "inside the extended one"},
        {"a partition the disk lacks", {{2048, 4096}}, {3}, rig::fs_kind::test, "the image has no partition 3"},
        {"no ext filesystem", {{2048, 4096}}, {}, rig::fs_kind::ext, "/dev/sd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig::machine_spec spec;
        spec.scratch = "vsm-rig";
        spec.disk.parts = c.parts;
        spec.devices = c.devices;
        spec.fs = c.fs;
        std::string err;
        EXPECT_EQ(rig::machine::boot(spec, &err), nullptr);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_NE(vsm::vsm_module.state, host::MODULE_STATE_LIVE);
    }
    rig::machine_spec spec;
    spec.scratch = "vsm-rig";
    spec.disk.parts = {{2048, 4096}};
    std::string err;
    auto m = rig::machine::boot(spec, &err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_STREQ(m->disk()->disk_name, "sda") << "the failed boots gave their disks back";
    EXPECT_EQ(m->teardown(), 0);
}

// A long-lived owner: the machine is booted without entering the agent, a session runs with two
// lent threads and a writer, and another thread tears the machine down: the writer stops, the
// session ends, the threads are joined and the module unloads.
TEST(MachineTest, TeardownFromAnotherThreadStopsWritersSessionsAndThreads) {
    rig::machine_spec spec;
    spec.scratch = "vsm-rig";
    spec.disk.parts = {{2048, 16384}};
    spec.enter_agent = false;
    std::string err;
    auto m = rig::machine::boot(spec, &err);
    ASSERT_NE(m, nullptr) << err;
    rig::writer_spec ws;
    EXPECT_EQ(m->start_writer(0, ws, &err), nullptr) << "no file writer on the test filesystem";
    EXPECT_NE(err.find("needs an ext filesystem"), std::string::npos) << err;
    ws.kind = rig::writer_kind::random;
    rig::writer* w = m->start_writer(0, ws, &err);
    ASSERT_NE(w, nullptr) << err;
    ASSERT_TRUE(w->wait(20, 60000));
    host::process_spawn(m->agent(), [&] {
        agent::snap_shot_request reply{};
        ASSERT_TRUE(m->control().start(m->dev().session_params((m->dir() / "cow").string()), reply).ok());
        for (int t = 0; t < 2; ++t) {
            agent::lend_params p;
            p.session = reply.id;
            p.thread_no = t;
            p.cow_path = (m->dir() / ("cow." + std::to_string(t))).string();
            EXPECT_TRUE(m->io().lend(p, &err)) << err;
        }
    }).join();
    ASSERT_EQ(m->io().lent(), 2u);
    ASSERT_TRUE(w->wait(20, 60000)) << "the writer goes on while the session runs";
    int result = -1;
    std::thread([&] { result = m->teardown(); }).join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(vsm::vsm_module.state, host::MODULE_STATE_LIVE);
    EXPECT_TRUE(host::klog_contains("vsm driver has been shutdown"));
}

}  // namespace
