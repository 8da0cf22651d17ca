/*
 * Writes a small 8-bit octree project, damages the record of one block and follows how the reader
 * treats it. The file still opens, and the block counts as present until a read of it has failed;
 * after that both kinds of read find it absent and the log keeps a single line about it. The
 * blocks around it must still read.
 */
#include "projectfileio/projectimplstandard.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/voxels/octree/octreeprojects.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

class DamagedBlockFileTest : public vxtest::TempHomeTest {};

size_t Count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

TEST_F(DamagedBlockFileTest, DamagedRecordIsSkippedOnceAndReportedAbsent) {
  const auto vxg = vxtest::WriteOctreeProject(std::filesystem::path(Home()) / "projects", "damaged", ProjectIO::UINT8,
                                              1, glm::ivec3(16), 1, vxtest::Pattern);
  vxtest::DamageBlockRecord(vxg, 0, 3);
  vxtest::LogCapture log;
  ProjectIO::Project project = ProjectIO::OpenProject(vxg);
  ASSERT_EQ(project.GetStatus(), ProjectIO::PS_VALID);

  EXPECT_TRUE(project.DoesBlockExist(0, 3));
  EXPECT_FALSE(project.GetBlock(0, 3, true).Valid());
  // The read runs in the background, so the block turns absent a little later; the repeated
  // requests below need that state.
  ASSERT_TRUE(vxtest::PollUntil([&] { return !project.DoesBlockExist(0, 3); }));

  // Not queued again, however often it is asked for; one log line.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(project.GetBlock(0, 3, true).Valid());
  EXPECT_FALSE(project.GetBlockSynchronous(0, 3, MemoryReservation(), true).Valid());
  project.Wait();
  EXPECT_EQ(Count(log.Text(), "Block 3 of frame 0 is damaged"), 1u) << log.Text();

  // The other blocks read as written.
  for (int id = 0; id < 9; ++id) {
    if (id == 3) continue;
    EXPECT_TRUE(project.DoesBlockExist(0, id));
    Raster block;
    ASSERT_TRUE(vxtest::PollUntil([&] { return (block = project.GetBlock(0, id, true)).Valid(); })) << id;
    if (id > 0) {
      // Blocks are 16 voxels wide, so block coordinates times 16 give the origin; GetScanLinePtr
      // takes y before z.
      const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, id) * 16;
      EXPECT_EQ(block.GetScanLinePtr(5, 7)[9], uint8_t(vxtest::Pattern(origin + glm::ivec3(9, 5, 7), 0))) << id;
    }
  }
}

}  // namespace
