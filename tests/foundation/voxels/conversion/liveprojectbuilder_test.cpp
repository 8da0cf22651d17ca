// Live building against a real folder: TIFFs written by tifffile while the
// builder polls, dummy time points, pushed frames, and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/voxels/conversion/liveprojectbuilder.h"
#include "projectfileio/projectio.h"
#include "taskmanager/taskmanager.h"
#include "conversiontesting.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Writes 16x16x8 8-bit stacks: file "<stem>.tif" holds (x + 2y + 3z + seed) % 256.
const char* kWriteStacks = R"(
import sys, numpy, tifffile
folder = sys.argv[1]
for arg in sys.argv[2:]:
    stem, seed = arg.split(':')
    z, y, x = numpy.mgrid[0:8, 0:16, 0:16]
    tifffile.imwrite(folder + '/' + stem, ((x + 2 * y + 3 * z + int(seed)) % 256).astype(numpy.uint8))
)";

uint8_t Expected(int x, int y, int z, int seed) { return uint8_t((x + 2 * y + 3 * z + seed) % 256); }

class LiveProjectBuilderTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    live = dir.Path() + "/live";
    std::filesystem::create_directories(live);
  }

  ProjectIO::Project NewLiveProject(int filesPerImage) {
    ProjectIO::Project p = ProjectIO::CreateProject(dir.Path(), "Live");
    p.SetLiveAcquisitionDirectory(live);
    p.SetLiveFilesPerImage(filesPerImage);
    return p;
  }

  void Write(const std::vector<std::string>& stemsAndSeeds) {
    std::vector<std::string> args{live};
    args.insert(args.end(), stemsAndSeeds.begin(), stemsAndSeeds.end());
    const vxtest::ProcessResult r = vxtest::RunPython(kWriteStacks, args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // Polls like a displayed frame would, until done() or the timeout.
  bool Poll(LiveProjectBuilder& builder, const std::function<bool()>& done, int timeoutMs = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      builder.Update();
      TaskManager::GetInstance()->Update();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  vxtest::TempDir dir;
  std::string live;
};

TEST_F(LiveProjectBuilderTest, FolderGrowsByTimepointsWithDummiesAndInterleavedChannels) {
  ProjectIO::Project project = NewLiveProject(2);
  int cleared = 0;
  LiveProjectBuilder builder(project, [&cleared] { ++cleared; });
  EXPECT_EQ(builder.GetLastFrameSeconds(), -1.0f);

  // Other names do not count; the first time point is two channels.
  vxtest::WriteFile(live + "/notes.txt", "x");
  Write({"a00.tif:0", "a01.TIFF:100"});
  vxtest::WriteFile(live + "/a02.tif.part", "partial");
  ASSERT_TRUE(Poll(builder, [&] { return project.GetFrameCount() == 1; }));
  EXPECT_EQ(project.GetBlockSize(), glm::ivec3(16, 16, 8));
  EXPECT_EQ(project.GetChannelCount(), ProjectIO::Channels(2));
  ASSERT_TRUE(Poll(builder, [&] { return builder.GetLastFrameSeconds() >= 0.0f; }));

  // The acquisition runs ahead: three complete groups and a lone file. The
  // first two become dummies, the newest is converted, the lone file waits.
  Write({"b00.tif:10", "b01.tif:110", "b02.tif:20", "b03.tif:120", "b04.tif:30", "b05.tif:130", "b06.tif:40"});
  ASSERT_TRUE(Poll(builder, [&] { return project.GetFrameCount() == 4; }));
  EXPECT_EQ(builder.GetDroppedFramesCount(), 2);
  for (int i = 0; i < 20; ++i) Poll(builder, [] { return true; });
  EXPECT_EQ(project.GetFrameCount(), 4);

  Raster f0 = project.GetBlockSynchronous(0, 0, MemoryReservation(), false);
  Raster f1 = project.GetBlockSynchronous(1, 0, MemoryReservation(), false);
  Raster f3 = project.GetBlockSynchronous(3, 0, MemoryReservation(), false);
  ASSERT_TRUE(f0.Valid() && f1.Valid() && f3.Valid());
  int wrong = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t* v0 = f0.GetScanLinePtr(y, z) + 2 * x;
        const uint8_t* v1 = f1.GetScanLinePtr(y, z) + 2 * x;
        const uint8_t* v3 = f3.GetScanLinePtr(y, z) + 2 * x;
        wrong += v0[0] != Expected(x, y, z, 0) || v0[1] != Expected(x, y, z, 100);
        wrong += v1[0] != v0[0] || v1[1] != v0[1];  // the dummy shows the time point before it
        wrong += v3[0] != Expected(x, y, z, 30) || v3[1] != Expected(x, y, z, 130);
      }
  EXPECT_EQ(wrong, 0);

  // A pushed frame naming only project channel 1: channel 0 becomes 0.
  std::vector<uint8_t> pushed(16 * 16 * 8);
  for (size_t i = 0; i < pushed.size(); ++i) pushed[i] = uint8_t(i * 7);
  LiveProjectBuilder::DataFrame frame;
  frame.data = pushed.data();
  frame.dataSize = {16, 16, 8};
  frame.timepointIndex = 3;
  frame.channels = {1};
  bool done = false;
  builder.AddDataFrame(frame, &done);
  ASSERT_TRUE(Poll(builder, [&] { return cleared == 1; }));
  EXPECT_TRUE(done);
  Raster pushedBlock = project.GetBlockSynchronous(3, 0, MemoryReservation(), false);
  ASSERT_TRUE(pushedBlock.Valid());
  wrong = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const uint8_t* v = pushedBlock.GetScanLinePtr(y, z) + 2 * x;
        wrong += v[0] != 0 || v[1] != pushed[size_t((z * 16 + y) * 16 + x)];
      }
  EXPECT_EQ(wrong, 0);

  // The closed file is whole for the independent reader: four frames, the
  // dummies sharing the records of the frames before them.
  const std::string vxg = project.GetPathToVxgFile().string();
  project.Close();
  project = ProjectIO::Project();
  builder = LiveProjectBuilder(ProjectIO::Project(), nullptr);
  const vxtest::ProcessResult r = vxtest::RunOracle("blockfile.py", {"read", vxg});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"frameCount\": 4"), std::string::npos) << r.output;
  ProjectIO::Project reopened = ProjectIO::OpenProject(vxg);
  EXPECT_EQ(reopened.GetStatus(), ProjectIO::PS_VALID);
  EXPECT_EQ(reopened.GetFrameCount(), 4);
}

TEST_F(LiveProjectBuilderTest, UnreadableOrVanishedFilesAreReportedAndNothingHalfBuiltOpens) {
  vxtest::LogCapture log;
  ProjectIO::Project project = NewLiveProject(1);
  LiveProjectBuilder builder(project, nullptr);
  vxtest::WriteFile(live + "/t0.tif", "this is not a TIFF file at all");
  ASSERT_TRUE(Poll(builder, [&] { return log.Contains("Live time point from"); }));
  // Retried only when the file changes; the builder stays usable.
  for (int i = 0; i < 10; ++i) Poll(builder, [] { return true; });
  EXPECT_EQ(project.GetFrameCount(), 0);

  // The file vanishes and a good one takes its place.
  std::filesystem::remove(live + "/t0.tif");
  Write({"t1.tif:5"});
  ASSERT_TRUE(Poll(builder, [&] { return project.GetFrameCount() == 1; }));

  // A project whose first time point never converted does not open as valid.
  ProjectIO::Project other = ProjectIO::CreateProject(dir.Path(), "Broken");
  other.SetLiveAcquisitionDirectory(dir.Path() + "/empty");
  other.SetLiveFilesPerImage(1);
  const std::string brokenVxg = other.GetPathToVxgFile().string();
  {
    LiveProjectBuilder idle(other, nullptr);
    Poll(idle, [] { return true; }, 100);
  }
  other.Close();
  other = ProjectIO::Project();
  EXPECT_NE(ProjectIO::OpenProject(brokenVxg).GetStatus(), ProjectIO::PS_VALID);
}

TEST_F(LiveProjectBuilderTest, NoLiveFolderOrNoFilesPerImageDoesNothing) {
  for (const auto& [folder, perImage] : std::vector<std::pair<std::string, int>>{{"", 2}, {"live", 0}, {"live", -3}}) {
    vxtest::TempDir own;
    ProjectIO::Project p = ProjectIO::CreateProject(own.Path(), "P");
    p.SetLiveAcquisitionDirectory(folder.empty() ? "" : live);
    p.SetLiveFilesPerImage(perImage);
    Write({"x0.tif:1", "x1.tif:2"});
    LiveProjectBuilder builder(p, nullptr);
    Poll(builder, [] { return false; }, 300);
    EXPECT_EQ(p.GetFrameCount(), 0) << folder << " " << perImage;
  }
}

TEST(LiveProjectBuilderGeometry, FirstBlockSizeHalvesUntilItFitsAndRoundsToFour) {
  struct Case { glm::ivec3 size, block; int height; };
  for (const Case& c : std::vector<Case>{{{2048, 2048, 100}, {1024, 1024, 52}, 1},
                                         {{16, 16, 8}, {16, 16, 8}, 0},
                                         {{5, 3, 1}, {8, 4, 4}, 0},
                                         {{4097, 4096, 16}, {2052, 2048, 8}, 1}}) {
    int h = -1;
    EXPECT_EQ(LiveProjectBuilder::FirstBlockSize(c.size, h), c.block);
    EXPECT_EQ(h, c.height);
  }
}

}  // namespace
