// Snapshots of a read-only disk: the image opened read-only, its test filesystem mounted
// read-only, and a full and an incremental backup taken through the driver. Starting, freezing,
// reading and stopping must not write to the disk.

#include "agent/backup.h"
#include "agent/verify.h"
#include "e2e_fixture.h"
#include "host/testing.h"

namespace vsm::e2e {
namespace {

class ReadOnlySystemTest : public SystemTest {
protected:
    ReadOnlySystemTest() { read_only_ = true; }
};

TEST_F(ReadOnlySystemTest, BackupsOfAReadOnlyDiskWriteNothingToIt) {
    agent::change_log log(*ctl_);
    agent::device_state state;
    std::string capture_error;
    agent::backup_job job(*ctl_, log, jobConfig(&state, &capture_error));
    for (int round = 1; round <= 2; ++round) {
        agent::round_report rep;
        const std::string image = (dir_ / ("b" + std::to_string(round) + ".img")).string();
        ASSERT_TRUE(job.run_round(image, rep)) << rep.error << " " << capture_error;
        EXPECT_EQ(rep.incremental, round == 2);
        EXPECT_EQ(rep.changed_blocks, 0u);
        agent::compare_result c = agent::compare_image(agent_, image, state);
        EXPECT_TRUE(c.equal) << c.text;
        for (u64 i = 0; i < state.bytes; ++i)
            ASSERT_EQ(state.copy[i], original_byte(i)) << "byte " << i;
    }
    EXPECT_EQ(disk_bios_seen(disk_, 1), 0u);
    EXPECT_FALSE(klog_contains("ERROR"));
}

}  // namespace
}  // namespace vsm::e2e
