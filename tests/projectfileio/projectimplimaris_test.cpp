// Imaris files as read-only projects: the tree laid over the file's pyramid,
// blocks cut on demand (compared with h5py's hyperslabs), the block cache and
// its budget, the metadata, and files that cannot be read. Fixtures are
// written by tests/oracles/imaris_fixture.py (python3-h5py).
#include "projectfileio/projectimplimaris.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

class ImarisTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "data";
    fs::create_directories(folder);
  }

  // folder/<name>.ims written by the fixture script.
  fs::path Fixture(const std::string& name, std::vector<std::string> args) {
    const fs::path file = folder / (name + ".ims");
    args.insert(args.begin() + 1, file.string());
    const vxtest::ProcessResult written = vxtest::RunOracle("imaris_fixture.py", args);
    EXPECT_ORACLE_OK(written);
    return file;
  }

  // A back end on the file with blocks grown to at least minimumBytes (no database).
  static std::shared_ptr<ProjectImplImaris> OpenBackEnd(const fs::path& file, uint64_t minimumBytes) {
    Project handle = Project::CreateImaris();
    auto impl = std::static_pointer_cast<ProjectImplImaris>(handle.GetImpl()->Lock());
    impl->Open(file.parent_path(), file.stem().string());
    impl->SetMinimumBlockBytes(minimumBytes);
    impl->CreateIndex();
    return impl;
  }

  // Queues the block, waits for the read and answers the cached block.
  static Raster Load(ProjectImplImaris& impl, int frame, int id) {
    impl.GetBlock(frame, id, true);
    impl.Wait();
    return impl.GetBlock(frame, id, false);
  }

  fs::path folder;
};

// The regions h5py reads for every channel of every block, compared voxel for voxel.
void ExpectBlocksEqualHyperslabs(ProjectImplImaris& impl, const fs::path& file, int frames, int channels,
                                 const fs::path& scratch) {
  const glm::ivec3 size = impl.GetBlockSize();
  const int nodes = GetNodesPerFrame(impl.GetTreeK(), impl.GetPyramidHeight());
  {
    std::ofstream list(scratch / "slabs.txt");
    for (int frame = 0; frame < frames; ++frame)
      for (int id = 0; id < nodes; ++id) {
        glm::ivec3 offset;
        int level = -1;
        ASSERT_TRUE(impl.GetBlockRegion(id, offset, level)) << id;
        for (int c = 0; c < channels; ++c)
          list << level << ' ' << frame << ' ' << c << ' ' << offset.x << ' ' << offset.y << ' ' << offset.z << ' '
               << size.x << ' ' << size.y << ' ' << size.z << '\n';
      }
  }
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"slabs", file.string(), (scratch / "slabs.txt").string(),
                                                            (scratch / "slabs.raw").string()}));
  std::ifstream in(scratch / "slabs.raw", std::ios::binary);
  const std::vector<char> slabs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  for (int frame = 0; frame < frames; ++frame)
    for (int id = 0; id < nodes; ++id) {
      const Raster block = [&] {
        impl.GetBlock(frame, id, true);
        impl.Wait();
        return impl.GetBlock(frame, id, false);
      }();
      ASSERT_TRUE(block.Valid()) << "frame " << frame << " block " << id;
      ASSERT_EQ(block.GetSize(), size);
      const size_t voxelBytes = block.GetBytesPerVoxel(), componentBytes = voxelBytes / size_t(channels);
      for (int c = 0; c < channels; ++c)
        for (int z = 0; z < size.z; ++z)
          for (int y = 0; y < size.y; ++y) {
            const unsigned char* row = block.GetScanLinePtr(y, z);
            for (int x = 0; x < size.x; ++x, at += componentBytes) {
              ASSERT_LE(at + componentBytes, slabs.size());
              ASSERT_EQ(std::memcmp(row + size_t(x) * voxelBytes + size_t(c) * componentBytes, &slabs[at],
                                    componentBytes),
                        0)
                  << "frame " << frame << " block " << id << " channel " << c << " voxel " << x << "," << y << ","
                  << z;
            }
          }
    }
  EXPECT_EQ(at, slabs.size());
}

TEST_F(ImarisTest, CreateIndexLaysTheTreeOverThePyramid) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int treeK;
    glm::ivec3 blockSize;
    int height;
    glm::vec3 dimensions;  // with voxel size 1
  };
  const Case cases[] = {
      // Chunked files with no chunk written: the layouts of large acquisitions.
      {"cube", {"layout", "2048", "2048", "1024", "5", "uint8"}, 8, {1024, 1024, 512}, 1, {2048, 2048, 1024}},
      {"flat", {"layout", "8192", "8192", "16", "6", "uint8"}, 4, {4096, 4096, 16}, 1, {8192, 8192, 16}},
      // Under 128 MiB: one block, the whole of the finest level.
      {"small", {"imaris"}, 8, {37, 29, 11}, 0, {37, 29, 11}},
      // Fewer slices than the levels halve: the base depth of 0 must not stop the growth.
      {"thin", {"layout", "9", "9", "3", "4", "uint16"}, 8, {9, 9, 3}, 0, {9, 9, 3}},
      {"thinflat", {"layout", "100", "80", "3", "4", "uint8"}, 4, {100, 80, 3}, 0, {100, 80, 3}},
  };
  std::map<std::string, std::shared_ptr<ProjectImplImaris>> opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Fixture(c.name, c.args);
    if (c.args[0] == "layout") {
      EXPECT_LT(fs::file_size(file), 64u * 1024u);  // no chunk written
    }
    auto impl = OpenBackEnd(file, uint64_t(1) << 27);
    EXPECT_EQ(impl->GetStatus(), PS_VALID);
    EXPECT_EQ(impl->GetTreeK(), c.treeK);
    EXPECT_EQ(impl->GetBlockSize(), c.blockSize);
    EXPECT_EQ(impl->GetPyramidHeight(), c.height);
    EXPECT_EQ(impl->GetProjectDimensions(glm::vec3(1.0f)), c.dimensions);
    EXPECT_EQ(impl->GetPathToVxgFile(), file);
    EXPECT_TRUE(impl->DoesBlockExist(0));
    opened[c.name] = impl;
  }
  // The region and the resolution level each block is cut from.
  struct Region {
    const char* file;
    int id;
    glm::ivec3 offset;
    int level;
  };
  const Region regions[] = {
      {"cube", 0, {0, 0, 0}, 1},    {"cube", 1, {0, 0, 0}, 0},     {"cube", 2, {1024, 0, 0}, 0},
      {"cube", 3, {0, 1024, 0}, 0}, {"cube", 5, {0, 0, 512}, 0},   {"cube", 8, {1024, 1024, 512}, 0},
      {"flat", 0, {0, 0, 0}, 1},    {"flat", 2, {4096, 0, 0}, 0},  {"flat", 4, {4096, 4096, 0}, 0},
      {"small", 0, {0, 0, 0}, 0},
  };
  for (const Region& r : regions) {
    glm::ivec3 offset(-1);
    int level = -1;
    ASSERT_TRUE(opened[r.file]->GetBlockRegion(r.id, offset, level)) << r.file << " " << r.id;
    EXPECT_EQ(offset, r.offset) << r.file << " " << r.id;
    EXPECT_EQ(level, r.level) << r.file << " " << r.id;
  }
  glm::ivec3 offset;
  int level = 0;
  EXPECT_FALSE(opened["cube"]->GetBlockRegion(9, offset, level));
  EXPECT_FALSE(opened["flat"]->GetBlockRegion(5, offset, level));
  EXPECT_FALSE(opened["small"]->GetBlockRegion(1, offset, level));
  EXPECT_FALSE(opened["cube"]->GetBlockRegion(-1, offset, level));
  // h5dump confirms what the first file holds: five chunked levels, nothing written.
  const vxtest::ProcessResult dump = vxtest::RunProcess({"h5dump", "-H", "-p", (folder / "cube.ims").string()});
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("( 1024, 2048, 2048 )"), std::string::npos);
  EXPECT_NE(dump.output.find("ResolutionLevel 4"), std::string::npos);
  EXPECT_NE(dump.output.find("CHUNKED"), std::string::npos);
}

TEST_F(ImarisTest, BlocksEqualH5pyHyperslabs) {
  {
    // Three levels, two frames, the first four of five uint16 channels, padded datasets.
    SCOPED_TRACE("octree");
    const fs::path file = Fixture("pyramid", {"imaris"});
    auto impl = OpenBackEnd(file, 1);
    ASSERT_EQ(impl->GetTreeK(), 8);
    ASSERT_EQ(impl->GetPyramidHeight(), 2);
    ASSERT_EQ(impl->GetBlockSize(), glm::ivec3(9, 7, 2));
    EXPECT_EQ(impl->GetFrameCount(), 2);
    EXPECT_EQ(impl->GetChannelCount(), FourChannels);
    EXPECT_EQ(impl->GetDataType(), UINT16);
    glm::ivec3 offset;
    int level = 0;
    ASSERT_TRUE(impl->GetBlockRegion(72, offset, level));
    EXPECT_EQ(offset, glm::ivec3(27, 21, 6));
    EXPECT_EQ(level, 0);
    ExpectBlocksEqualHyperslabs(*impl, file, 2, 4, folder);
  }
  {
    // A flat volume: blocks of all three slices, the tree splits x and y.
    SCOPED_TRACE("flat");
    const fs::path file = Fixture("thin", {"flat"});
    auto impl = OpenBackEnd(file, 1);
    ASSERT_EQ(impl->GetTreeK(), 4);
    ASSERT_EQ(impl->GetBlockSize(), glm::ivec3(16, 12, 3));
    ASSERT_EQ(impl->GetPyramidHeight(), 2);
    EXPECT_EQ(impl->GetProjectDimensions(glm::vec3(1.0f, 1.0f, 2.0f)), glm::vec3(64, 48, 6));
    ExpectBlocksEqualHyperslabs(*impl, file, 1, 1, folder);
  }
}

TEST_F(ImarisTest, BlockCacheQueuesEvictsAndKeepsItsBudget) {
  const fs::path file = Fixture("pyramid", {"imaris"});
  auto impl = OpenBackEnd(file, 1);
  ASSERT_EQ(impl->GetPyramidHeight(), 2);

  // Load false queues nothing.
  EXPECT_FALSE(impl->GetBlock(0, 5, false).Valid());
  EXPECT_FALSE(impl->IsLoadPending(0, 5));

  // Nothing more is queued while a read is pending.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0}, counted{0};
  EXPECT_FALSE(impl->GetBlock(0, 5, true, [&] {
                      ++blocked;
                      released.wait();
                      return true;
                    }).Valid());
  EXPECT_TRUE(impl->IsLoadPending(0, 5));
  EXPECT_FALSE(impl->GetBlock(0, 5, true, [&] {
                      ++counted;
                      return true;
                    }).Valid());
  release.set_value();
  impl->Wait();
  EXPECT_EQ(blocked.load(), 1);
  EXPECT_EQ(counted.load(), 0);
  EXPECT_TRUE(impl->GetBlock(0, 5, false).Valid());

  // A read no longer wanted leaves the block uncached; it can be queued again.
  EXPECT_FALSE(impl->GetBlock(0, 6, true, [] { return false; }).Valid());
  impl->Wait();
  EXPECT_FALSE(impl->IsLoadPending(0, 6));
  EXPECT_FALSE(impl->GetBlock(0, 6, false).Valid());
  EXPECT_TRUE(Load(*impl, 0, 6).Valid());

  // Frames and ids beyond the tree: empty, nothing queued.
  EXPECT_FALSE(impl->GetBlock(2, 0, true).Valid());
  EXPECT_FALSE(impl->GetBlock(0, 73, true).Valid());
  EXPECT_FALSE(impl->GetBlock(-1, 0, true).Valid());
  EXPECT_FALSE(impl->IsLoadPending(2, 0));

  // The minimum wins over a lower maximum.
  impl->SetMaxCacheSize(1000);
  EXPECT_EQ(impl->GetMaxCacheSize(), 1000u);
  EXPECT_EQ(impl->GetCacheSize(), 1000u);
  impl->SetMinCacheSize(5000);
  EXPECT_EQ(impl->GetCacheSize(), 5000u);
  impl->SetMinCacheSize(0);
  impl->SetMaxCacheSize(uint64_t(1) << 40);
  EXPECT_GT(impl->GetCacheSize(), 1000u);
}

TEST_F(ImarisTest, BlockReadFirstIsEvictedFirstHoweverOftenUsed) {
  const fs::path file = Fixture("pyramid", {"imaris"});
  auto impl = OpenBackEnd(file, 1);
  impl->FreeBlock();  // nothing cached: nothing happens
  // A leaf holds 9 x 7 x 2 RGBA16 voxels (1008 bytes, rows of 72); a read
  // reserves twice 1344. Two leaves fit the budget, a third read evicts one.
  impl->SetMaxCacheSize(4000);
  ASSERT_TRUE(Load(*impl, 0, 9).Valid());
  ASSERT_TRUE(Load(*impl, 0, 10).Valid());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(impl->GetBlock(0, 9, false).Valid());
  ASSERT_TRUE(Load(*impl, 0, 11).Valid());
  EXPECT_FALSE(impl->GetBlock(0, 9, false).Valid());
  EXPECT_TRUE(impl->GetBlock(0, 10, false).Valid());
  EXPECT_TRUE(impl->GetBlock(0, 11, false).Valid());
  EXPECT_LE(impl->GetReserver().GetRAMUsed(), 4000u);
  // An evicted block loads again.
  EXPECT_TRUE(Load(*impl, 0, 9).Valid());
  EXPECT_FALSE(impl->GetBlock(0, 10, false).Valid());
}

TEST_F(ImarisTest, CountsAndFilamentsJoinTheProjectOnce) {
  const fs::path file = Fixture("Brain", {"imaris"});
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    Project project = OpenProject(file);
    ASSERT_EQ(project.GetStatus(), PS_VALID);
    auto& imaris = *static_cast<ProjectImplImaris*>(project.GetImpl());
    const std::string experiment = imaris.GetCurrentExperiment();
    size_t points = 0;
    for (const auto& list : imaris.GetCounts()) points += list.size();
    ASSERT_GT(points, 1u);
    if (open == 0) {
      EXPECT_EQ(imaris.GetNumberOfCounts(experiment), static_cast<int>(points));
      // The user's edits before the next open.
      DBAccessor db = imaris.GetDBAccessor();
      db.Delete("countingPoints::0");
    } else {
      EXPECT_EQ(imaris.GetNumberOfCounts(experiment), static_cast<int>(points) - 1);
    }
    EXPECT_EQ(imaris.GetNumberOfSkeletonNodes(experiment), 5);
  }
}

TEST_F(ImarisTest, OpensByFileAndFolderWithTheFilesVoxelSizeAndUnit) {
  const fs::path file = Fixture("Brain", {"imaris"});
  const fs::path dbFolder = GetMetadataFolderPath(folder, "Brain");
  {
    Project byFolder = OpenProject(folder);
    ASSERT_EQ(byFolder.GetStatus(), PS_VALID);
    EXPECT_EQ(byFolder.GetProjectName(), "Brain");
    EXPECT_EQ(byFolder.GetPathToVxgFile(), file);
    EXPECT_EQ(byFolder.GetFrameCount(), 2);
    EXPECT_TRUE(fs::is_directory(dbFolder));
    // (ExtMax - ExtMin) / size per axis, stored because the database had none.
    EXPECT_EQ(byFolder.GetVoxelSize(), glm::vec3(1.0f, 2.0f, 2.0f));
    EXPECT_EQ(byFolder.GetDBAccessor().GetVec3("voxelSize", glm::vec3(0.0f)), glm::vec3(1.0f, 2.0f, 2.0f));
    EXPECT_EQ(byFolder.GetVoxelUnit(), "\xC2\xB5m");
    // The user frame: origin at the corner, physical units; the centre voxel lies half the volume in.
    EXPECT_EQ(byFolder.GetImpl()->GetCoordinateFrame().ToCustomFrame(glm::vec3(0.0f), CoordinateFrame::Center,
                                                                     CoordinateFrame::Voxels),
              glm::vec3(18.5f, 29.0f, 11.0f));
    // A stored voxel size is kept, and the experiment does not change.
    byFolder.SetVoxelSize(glm::vec3(5.0f));
    byFolder.SetVoxelUnit("nm");
    byFolder.AddExperiment("other");
    const std::string current = byFolder.GetDBAccessor().GetCurrentExperiment();
    byFolder.SetExperiment("other");
    EXPECT_EQ(byFolder.GetDBAccessor().GetCurrentExperiment(), current);
    EXPECT_EQ(byFolder.GetDBAccessor().GetVec3("voxelSize", glm::vec3(0.0f)), glm::vec3(5.0f));
    EXPECT_EQ(byFolder.GetVoxelUnit(), "nm");
    byFolder.SetCitation("kept");
    // What the opening hands to the annotations: the file's counts and filaments.
    auto& imaris = *static_cast<ProjectImplImaris*>(byFolder.GetImpl());
    const auto counts = imaris.GetCounts();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1], (std::vector<glm::vec3>{{14, 5, 1}}));
    EXPECT_EQ(imaris.GetSWCGraph().vertices.size(), 5u);
    // The block comes through the handle.
    byFolder.GetBlock(0, 0, true);
    byFolder.Wait();
    EXPECT_TRUE(byFolder.GetBlock(0, 0, false).Valid());
  }
  // The last handle packed the database beside the file, entries stored.
  EXPECT_FALSE(fs::exists(dbFolder));
  ASSERT_TRUE(fs::exists(folder / "Brain.vxm"));
  const vxtest::ProcessResult listing = vxtest::RunProcess({"zipinfo", (folder / "Brain.vxm").string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listing.output.find(" stor "), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find(" defN "), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("CURRENT"), std::string::npos) << listing.output;
  {
    // Opened by its file, the restored database keeps what was stored.
    Project byFile = OpenProject(file);
    ASSERT_EQ(byFile.GetStatus(), PS_VALID);
    EXPECT_EQ(byFile.GetCitation(), "kept");
    EXPECT_EQ(byFile.GetDBAccessor().GetVec3("voxelSize", glm::vec3(0.0f)), glm::vec3(5.0f));
  }
  // A back end whose database folder does not exist writes no archive.
  fs::remove(folder / "Brain.vxm");
  fs::remove(folder / "Brain.bak");
  { auto impl = OpenBackEnd(file, uint64_t(1) << 27); }
  EXPECT_FALSE(fs::exists(folder / "Brain.vxm"));
  EXPECT_FALSE(fs::exists(dbFolder));
}

TEST_F(ImarisTest, TruncatedFileIsRefusedWithAClearError) {
  const fs::path file = Fixture("cut", {"imaris"});
  fs::resize_file(file, fs::file_size(file) / 2);
  vxtest::LogCapture log;
  Project project = OpenProject(file);
  EXPECT_EQ(project.GetStatus(), PS_INVALID);
  EXPECT_TRUE(log.Contains("could not be opened")) << log.Text();
  EXPECT_FALSE(project.GetBlock(0, 0, true).Valid());
  project.Wait();
  EXPECT_FALSE(project.GetBlock(0, 0, false).Valid());
  EXPECT_EQ(project.GetFrameCount(), 0);
}

TEST_F(ImarisTest, BlocksThatCannotBeReadAreAbsentNeverPending) {
  // Level 1 of frame 0 has no voxel data; the first chunk of level 0 is damaged.
  const fs::path file = Fixture("faulty", {"faulty"});
  auto impl = OpenBackEnd(file, 1);
  ASSERT_EQ(impl->GetTreeK(), 8);
  ASSERT_EQ(impl->GetPyramidHeight(), 2);
  ASSERT_EQ(impl->GetBlockSize(), glm::ivec3(10, 9, 5));
  vxtest::LogCapture log;
  struct Case {
    int frame, id;
    bool present;
  };
  const Case cases[] = {
      {0, 0, true},    // level 2
      {0, 1, false},   // level 1 without data
      {0, 9, false},   // holds the damaged chunk
      {0, 72, true},   // level 0, far from it
      {1, 2, true},    // level 1 of the other frame
  };
  for (const Case& c : cases) {
    const Raster block = Load(*impl, c.frame, c.id);
    EXPECT_EQ(block.Valid(), c.present) << c.frame << " " << c.id;
    EXPECT_EQ(impl->DoesBlockExist(c.id), c.present) << c.id;
    EXPECT_FALSE(impl->IsLoadPending(c.frame, c.id)) << c.id;
  }
  EXPECT_TRUE(log.Contains("could not be read")) << log.Text();
  // An absent block is never queued again.
  std::atomic<int> asked{0};
  EXPECT_FALSE(impl->GetBlock(0, 9, true, [&] {
                      ++asked;
                      return true;
                    }).Valid());
  impl->Wait();
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(impl->IsLoadPending(0, 9));
}

TEST_F(ImarisTest, TerminateDuringConcurrentReadsLeavesNothingPending) {
  const fs::path file = Fixture("pyramid", {"imaris"});
  Project handle = Project::CreateImaris();
  auto impl = std::static_pointer_cast<ProjectImplImaris>(handle.GetImpl()->Lock());
  impl->Open(folder, "pyramid");
  impl->SetMinimumBlockBytes(1);
  impl->CreateIndex();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  impl->GetBlock(0, 1, true, [&] {
    released.wait();
    return true;
  });
  for (int id = 2; id < 9; ++id) impl->GetBlock(0, id, true);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  impl->Terminate();
  releaser.join();
  for (int id = 1; id < 9; ++id) EXPECT_FALSE(impl->IsLoadPending(0, id)) << id;
  // After Terminate nothing is queued any more, and nothing waits.
  EXPECT_FALSE(impl->GetBlock(0, 3, true).Valid());
  EXPECT_FALSE(impl->IsLoadPending(0, 3));
  impl->Wait();
}

}  // namespace
