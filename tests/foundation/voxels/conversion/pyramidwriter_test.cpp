// The pyramid writer on a real project: parents are compressed run by run
// while their children are filled, and a streamed leaf's record reaches the
// file before the leaf is done.
#include "foundation/voxels/conversion/pyramidwriter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/memorymanagement/largebuffer.h"
#include "projectfileio/projectio.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Height 1, eight leaves of 512 x 256 x 256 16-bit voxels (64 MiB, runs of
// 4 MiB), each leaf one value, so the root's octant i holds leaf i's.
class PyramidWriterTest : public vxtest::TempHomeTest {
 protected:
  const glm::ivec3 kBlock{512, 256, 256};

  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    fs::create_directories(folder);
    project = ProjectIO::CreateProject(folder, "Stack");
    project.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, kBlock, 1, 1);
    ASSERT_EQ(project.GetStatus(), ProjectIO::PS_CONVERTING);
    spill = ProjectIO::SpillStore::Create(folder, uint64_t(512) << 20);
    PyramidWriter::Setup setup;
    setup.project = static_cast<ProjectIO::ProjectImplStandard*>(project.GetImpl());
    setup.spill = spill;
    setup.type = Raster::R16;
    setup.blockSize = kBlock;
    setup.sourceSize = 2 * kBlock;
    setup.height = 1;
    PyramidWriter::Hooks hooks;
    hooks.stopped = [] { return false; };
    hooks.fail = [this](const std::string& why) { failure = why; };
    hooks.progress = [](int) {};
    hooks.margin = [](int, glm::ivec3) {};
    writer = std::make_unique<PyramidWriter>(setup, hooks);
  }

  static uint16_t ValueOf(int id) { return uint16_t(1000 * id + 7); }

  // The finished project, opened again.
  ProjectIO::Project Reopen() {
    writer.reset();
    project.FinilizeConversion();
    EXPECT_EQ(project.GetStatus(), ProjectIO::PS_CONVERSION_DONE);
    project.Close();
    ProjectIO::Project opened = ProjectIO::OpenProject(folder / "Stack");
    EXPECT_EQ(opened.GetStatus(), ProjectIO::PS_VALID);
    return opened;
  }
  // The last voxel of a block.
  static uint16_t Last(ProjectIO::Project& p, int id, glm::ivec3 size) {
    Raster block = p.GetBlockSynchronous(0, id, MemoryReservation(), false);
    EXPECT_TRUE(block.Valid()) << id;
    if (!block.Valid()) return 0;
    return reinterpret_cast<const uint16_t*>(block.GetScanLinePtr(size.y - 1, size.z - 1))[size.x - 1];
  }

  // Leaf `id` (1..8) begun at its octant; runs [first, end) of it handed over.
  std::shared_ptr<PyramidWriter::Block> Begin(int id, bool stream = false) {
    const int i = id - 1;
    const glm::ivec3 at = kBlock * glm::ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    return writer->BeginLeaf(id, at, stream);
  }
  void Runs(const std::shared_ptr<PyramidWriter::Block>& leaf, int id, int first, int end) {
    const PyramidWriter::Runs& runs = writer->GetRuns();
    for (int r = first; r < end; ++r) {
      std::shared_ptr<unsigned char> data = AllocateLargeBuffer(runs.bytes, false);
      ASSERT_TRUE(data);
      auto* v = reinterpret_cast<uint16_t*>(data.get());
      std::fill(v, v + runs.bytes / 2, ValueOf(id));
      writer->AddRun(leaf, r, std::move(data), true);
    }
  }

  fs::path folder;
  ProjectIO::Project project;
  std::shared_ptr<ProjectIO::SpillStore> spill;
  std::unique_ptr<PyramidWriter> writer;
  std::string failure;
};

TEST_F(PyramidWriterTest, ParentsAreCompressedWhileTheirChildrenAreFilled) {
  const PyramidWriter::Runs& runs = writer->GetRuns();
  ASSERT_EQ(runs.count, 16);
  const uint64_t halfBytes = uint64_t(kBlock.x / 2) * 2 * uint64_t(kBlock.y / 2) * uint64_t(kBlock.z / 2);
  // The lower four leaves complete the root's lower runs, which are then
  // compressed: none of their halves is held any more (it was four halves).
  for (int id = 1; id <= 4; ++id) Runs(Begin(id), id, 0, runs.count);
  project.Wait();
  EXPECT_LT(spill->GetHeldBytes(), 2 * halfBytes);
  EXPECT_FALSE(writer->IsComplete());
  for (int id = 5; id <= 8; ++id) Runs(Begin(id), id, 0, runs.count);
  EXPECT_TRUE(writer->IsComplete());
  EXPECT_TRUE(failure.empty()) << failure;
  ProjectIO::Project opened = Reopen();
  Raster root = opened.GetBlockSynchronous(0, 0, MemoryReservation(), false);
  ASSERT_TRUE(root.Valid());
  const glm::ivec3 half = kBlock / 2;
  for (int i = 0; i < 8; ++i) {
    const glm::ivec3 at = half * glm::ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1) + half / 2;
    uint16_t v = 0;
    std::memcpy(&v, root.GetScanLinePtr(at.y, at.z) + size_t(at.x) * 2, 2);
    EXPECT_EQ(v, ValueOf(i + 1)) << i;
  }
  EXPECT_EQ(Last(opened, 6, kBlock), ValueOf(6));
}

TEST_F(PyramidWriterTest, AStreamedLeafReachesTheFileBeforeItIsDone) {
  const PyramidWriter::Runs& runs = writer->GetRuns();
  project.Wait();
  const fs::path file = project.GetPathToVxgFile();
  const uint64_t before = fs::file_size(file);
  auto first = Begin(1, true);
  ASSERT_TRUE(first);
  Runs(first, 1, 0, runs.count - 1);
  // Each run of one value packs into a few KiB: more than a record's head.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(file) < before + 28 + 8192 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(fs::file_size(file), before + 28 + 8192);
  Runs(first, 1, runs.count - 1, runs.count);
  for (int id = 2; id <= 8; ++id) Runs(Begin(id, id % 2 == 0), id, 0, runs.count);
  EXPECT_TRUE(writer->IsComplete());
  EXPECT_TRUE(failure.empty()) << failure;
  ProjectIO::Project opened = Reopen();
  for (int id = 0; id <= 8; ++id) EXPECT_EQ(Last(opened, id, kBlock), id == 0 ? ValueOf(8) : ValueOf(id)) << id;
}

}  // namespace
