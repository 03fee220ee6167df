// The stack a writing task uses below generic_make_request while a snapshot session runs: first
// writes to chunks (the chunk copy and its wait), rewrites of preserved chunks, writes crossing
// chunk boundaries and reads of the snapshot device, on a disk that completes in the submitter's
// context (the ramdisk: completions run on the submitting stack too) and on one that completes
// from other threads (the image file).
//
// The target's kernel stacks are 8 KiB, shared by the task's system call (some 3 KiB above the
// block layer for a direct write through the VFS), the driver, the disk's driver below it and
// interrupts taken meanwhile, so the part below generic_make_request must stay within about
// 3 KiB of kernel frames. The host's frames are bigger than a 32-bit kernel's: 8-byte words and
// return addresses, C++ guards and the C library's locking below each host call; at -O1 they
// are measured at about twice the size. The bound is therefore 6 KiB in the plain build; the
// sanitizers widen every frame (ASan's red zones around each local, TSan's instrumentation), so
// their builds allow 3 and 2 times that. A path that recursed (a bio submitted from a
// make_request_fn served at once instead of deferred) or a large array on the stack passes it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e_fixture.h"
#include "host/testing.h"

namespace vsm::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBound = 3 * 6144;
#elif defined(__SANITIZE_THREAD__)
constexpr std::size_t kBound = 2 * 6144;
#else
constexpr std::size_t kBound = 6144;
#endif

TEST(SubmitStack, DeepestWritePathWithASessionStaysWithinTheBound) {
    for (rig::disk_kind kind : {rig::disk_kind::ramdisk, rig::disk_kind::image}) {
        const char* name = kind == rig::disk_kind::ramdisk ? "ramdisk" : "image file";
        SCOPED_TRACE(name);
        rig::machine_spec spec;
        spec.scratch = "vsm-stack";
        spec.disk.kind = kind;
        spec.disk.parts = {{kPartStart, kPartSectors}};
        spec.disk.sectors = kDiskSectors;
        std::unique_ptr<rig::machine> m = bootMachine(spec);
        ASSERT_NE(m, nullptr);
        agent::start_params p = m->dev().session_params((m->dir() / "cow").string());
        snap_shot_request reply{};
        ASSERT_TRUE(m->control().start(p, reply).ok());
        agent::lend_params lp;
        lp.session = reply.id;
        lp.cow_path = (m->dir() / "io").string();
        std::string err;
        ASSERT_TRUE(m->io().lend(lp, &err)) << err;

        submit_stack_reset();
        process* writer = m->add_process("writer");
        process* reader = m->add_process("jzr_reader");
        const std::string& node = m->dev().node;
        const std::vector<unsigned char> big(65536, 0x5a), small(4096, 0xa5);
        for (u64 chunk = 0; chunk < 8; ++chunk) {
            EXPECT_EQ(testutil::write_node(writer, node, chunk * 65536, big), 65536);   // first write
            EXPECT_EQ(testutil::write_node(writer, node, chunk * 65536 + 8192, small), 4096);  // rewrite
            EXPECT_EQ(testutil::write_node(writer, node, chunk * 65536 + 63488, small), 4096);  // crossing
        }
        std::vector<unsigned char> snap(8 * 65536 + 1536);
        EXPECT_EQ(testutil::read_node(reader, "/dev/vsm" + std::to_string(reply.id), 512, snap),
                  ssize_t(snap.size()));
        const submit_stack_use use = submit_stack_deepest();
        std::printf("submit stack on the %s: %zu bytes, deepest at %s (bound %zu)\n", name,
                    use.bytes, use.site.c_str(), kBound);
        RecordProperty(std::string("submit_stack_") + (kind == rig::disk_kind::ramdisk ? "ramdisk" : "image"),
                       int(use.bytes));
        EXPECT_GT(use.bytes, 0u) << "the probes saw no submission";
        EXPECT_LE(use.bytes, kBound) << "deepest at " << use.site;

        ASSERT_TRUE(m->control().stop(reply.id, reply).ok());
        m->io().join();
        EXPECT_EQ(m->teardown(), 0);
    }
}

}  // namespace
}  // namespace vsm::e2e
