// MouseLight trees as read-only projects: the description and its checks,
// blocks loaded from their folders (trees written by
// tests/oracles/mouselight_fixture.py with python3-lz4), missing blocks, the
// trace transform and the metadata archive.
#include "projectfileio/projectimplmouselight.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <glm/mat3x3.hpp>

#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

// Each test gets its own home with two sibling folders: root holds the tree being opened, expected
// holds the raw voxel arrays the fixture script writes next to it. A test usually calls WriteTree,
// opens root/tree.json, then passes the result of Load to ExpectBlockEqualsArray, which finds the
// array by block id.
class MouselightTest : public vxtest::TempHomeTest {
 protected:
  // Only the paths are set, after the base class has prepared the home. Neither folder is created
  // here, so a test that does without WriteTree has to create root before it puts anything there.
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    root = fs::path(Home()) / "tree";
    expected = fs::path(Home()) / "expected";
  }

  // A tree of 5 x 4 x 3 two-channel uint16 blocks over `levels` levels, without the listed blocks.
  void WriteTree(int levels, const std::string& skip = "") {
    ASSERT_ORACLE_OK(vxtest::RunOracle(
        "mouselight_fixture.py", {"tree", root.string(), "tree", std::to_string(levels), "5", "4", "3", "uint16",
                                  "2", expected.string(), skip}));
  }

  // The cast is unchecked: the project must have a MouseLight back end, and the reference must not
  // be used once the project's handles are gone.
  static ProjectImplMouselight& Impl(Project& project) {
    return *static_cast<ProjectImplMouselight*>(project.GetImpl());
  }

  // Queues the block, waits for the load and answers the cached block.
  static Raster Load(Project& project, int id) {
    // The first answer is ignored because the block is normally still being read. The last call
    // passes false, so it queues nothing and an invalid raster means that the load left no block
    // behind.
    project.GetBlock(0, id, true);
    project.Wait();
    return project.GetBlock(0, id, false);
  }

  // The block's voxels equal the fixture's array (z, y, x, channel; no padding).
  void ExpectBlockEqualsArray(const Raster& block, int id) {
    // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
    // next statement.
    ASSERT_TRUE(block.Valid()) << id;
    std::ifstream in(expected / (std::to_string(id) + ".raw"), std::ios::binary);
    const std::vector<char> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const glm::ivec3 size = block.GetSize();
    // Rows are compared one at a time through GetScanLinePtr, so padding between rows in memory
    // would not matter. With 5 two-channel uint16 voxels a row is 20 bytes and the file 20 * 4 * 3
    // = 240; row y 1 of slice z 2 starts at (2 * 4 + 1) * 20 = 180.
    const size_t row = block.GetScanLineSize();
    ASSERT_EQ(want.size(), row * size_t(size.y) * size_t(size.z)) << id;
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        ASSERT_EQ(std::memcmp(block.GetScanLinePtr(y, z), &want[(size_t(z) * size_t(size.y) + size_t(y)) * row], row),
                  0)
            << "block " << id << " row " << y << " slice " << z;
  }

  fs::path root, expected;
};

TEST_F(MouselightTest, DescriptionsAreCheckedBeforeAnythingIsUsed) {
  fs::create_directories(root / "traces");
  // The link lets a trace path leave the root without ".." or a leading slash, so "escape/x.swc"
  // can be refused only by resolving the link.
  fs::create_symlink("/tmp", root / "escape");
  // Three valid vectors shared by the cases that test other keys. Cases about a faulty or missing
  // vector spell out the whole object instead.
  const std::string vectors =
      R"("voxelsize_used_um": [0.3, 0.3, 1.0], "origin_um": [100, 200, 300], "swc_offset_um": [0, 0, 0])";
  auto with = [&](const std::string& rest) { return "{" + vectors + ", " + rest + "}"; };
  const std::string good = R"("swc": "traces/all.swc", "levels": 3, "block_filename": "default.0.tif")";
  struct Case {
    std::string text;
    bool accepted;
    const char* reason;  // a fragment of the refusal
  };
  // Each refused case has one defect, and its reason names the key or the JSON error expected.
  // Levels are accepted from 0 to 9 and only as integers, so -1, 10, 2.5, "3" and true all fail.
  // 1e300 is a valid JSON number but exceeds a float's range of about 3.4e38. The deeply nested
  // brackets must end in an ordinary error instead of exhausting the stack, even under a key the
  // description does not use.
  const Case cases[] = {
      {with(good), true, ""},
      {"// a comment\n" + with(good) + " /* and another */", true, ""},
      {with(R"("swc": "", "levels": 0, "block_filename": "b")"), true, ""},
      {with(R"("swc": "a.swc", "levels": 9, "block_filename": "b")"), true, ""},
      {"{ \"levels\": 3,", false, "not valid JSON"},
      {"[1, 2, 3]", false, "not a JSON object"},
      {R"({"origin_um": [0, 0, 0], "swc_offset_um": [0, 0, 0], )" + good + "}", false, "voxelsize_used_um"},
      {with(R"("swc": "a.swc", "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": "3", "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": 10, "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": -1, "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": 2.5, "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": true, "block_filename": "b")"), false, "levels"},
      {with(R"("swc": "a.swc", "levels": 3)"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": "../b")"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": "1/b")"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": "a\\b")"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": "..")"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": "")"), false, "block_filename"},
      {with(R"("swc": "a.swc", "levels": 3, "block_filename": 7)"), false, "block_filename"},
      {with(R"("levels": 3, "block_filename": "b")"), false, "swc"},
      {with(R"("swc": "../outside.swc", "levels": 3, "block_filename": "b")"), false, "swc"},
      {with(R"("swc": "traces/../../outside.swc", "levels": 3, "block_filename": "b")"), false, "swc"},
      {with(R"("swc": "/etc/passwd", "levels": 3, "block_filename": "b")"), false, "swc"},
      {with(R"("swc": "escape/x.swc", "levels": 3, "block_filename": "b")"), false, "swc"},
      {with(R"("swc": ["a.swc"], "levels": 3, "block_filename": "b")"), false, "swc"},
      {R"({"voxelsize_used_um": [0.3, 0.3], "origin_um": [0, 0, 0], "swc_offset_um": [0, 0, 0], )" + good + "}",
       false, "voxelsize_used_um"},
      {R"({"voxelsize_used_um": [0.3, 0, 1], "origin_um": [0, 0, 0], "swc_offset_um": [0, 0, 0], )" + good + "}",
       false, "voxelsize_used_um"},
      {R"({"voxelsize_used_um": [1, 1, 1], "origin_um": [0, "0", 0], "swc_offset_um": [0, 0, 0], )" + good + "}",
       false, "origin_um"},
      {R"({"voxelsize_used_um": [1, 1, 1], "origin_um": [0, 0, 0], "swc_offset_um": [0, 0, 1e300], )" + good + "}",
       false, "swc_offset_um"},
      {std::string(100000, '[') + std::string(100000, ']'), false, "not valid JSON"},
      {with(good + R"(, "x": )" + std::string(5000, '[') + std::string(5000, ']')), false, "not valid JSON"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that neither a field nor an error text can carry over from the case
    // before.
    MouselightDescription description;
    std::string error;
    EXPECT_EQ(ParseMouselightDescription(c.text, root, description, error), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << "\n" << error;
    }
  }
  MouselightDescription description;
  std::string error;
  ASSERT_TRUE(ParseMouselightDescription(with(good), root, description, error));
  EXPECT_EQ(description.voxelSizeUm, glm::vec3(0.3f, 0.3f, 1.0f));
  EXPECT_EQ(description.originUm, glm::vec3(100, 200, 300));
  EXPECT_EQ(description.swcPath, root / "traces/all.swc");
  EXPECT_EQ(description.levels, 3);
  EXPECT_EQ(description.blockFilename, "default.0.tif");
}

// Every case starts from a working description and breaks one thing. The first three fail on the
// text itself; "noroot" is well formed but names a root block file that is not in the tree.
TEST_F(MouselightTest, RefusedDescriptionsOpenNothing) {
  WriteTree(1);
  const std::string description = vxtest::ReadFile((root / "tree.json").string());
  struct Case {
    const char* name;
    std::string text;
  };
  std::string escaping = description;
  // The replaced lengths, 14, 11 and 18, are those of the searched strings. If the fixture script
  // changed its wording or spacing, find would answer npos and replace would throw
  // std::out_of_range.
  escaping.replace(escaping.find("traces/all.swc"), 14, "../../all.swc");
  std::string deep = description;
  deep.replace(deep.find("\"levels\": 1"), 11, "\"levels\": 12");
  std::string wrongRoot = description;
  wrongRoot.replace(wrongRoot.find("default.uint16.tif"), 18, "missing.tif");
  const Case cases[] = {
      {"broken", "{ not json"}, {"escaping", escaping}, {"deep", deep}, {"noroot", wrongRoot}};
  for (const Case& c : cases) {
    vxtest::WriteFile((root / (std::string(c.name) + ".json")).string(), c.text);
    // A new capture for each case, so a message logged for an earlier one cannot satisfy the
    // check.
    vxtest::LogCapture log;
    Project project = OpenProject(root / (std::string(c.name) + ".json"));
    EXPECT_EQ(project.GetStatus(), PS_INVALID) << c.name;
    EXPECT_FALSE(project.GetBlock(0, 0, true).Valid()) << c.name;
    EXPECT_TRUE(log.Contains("Nothing is opened") || log.Contains("nothing is opened")) << log.Text();
    // The handle is dropped before the files are checked because the archive is written on
    // closing; checking earlier would miss one written late.
    project = Project();
    EXPECT_FALSE(fs::exists(root / ("." + std::string(c.name) + "_meta"))) << c.name;
    EXPECT_FALSE(fs::exists(root / (std::string(c.name) + ".vxm"))) << c.name;
  }
  // A path that is nothing at all.
  vxtest::LogCapture log;
  Project missing = OpenProject(root / "nothing.json");
  EXPECT_EQ(missing.GetStatus(), PS_INVALID);
  EXPECT_TRUE(log.Contains("Missing file")) << log.Text();
  // While the first handle is held, opening the same path again answers the same back end, even
  // though that opening failed.
  EXPECT_EQ(OpenProject(root / "nothing.json").GetImpl(), missing.GetImpl());
}

TEST_F(MouselightTest, BlocksLoadFromTheirFoldersAndMissingOnesStayAbsent) {
  // Three levels below the root make 1 + 8 + 64 + 512 = 585 blocks, ids 0 to 584. Blocks 20 and
  // 100 are left out.
  WriteTree(3, "20,100");
  Project project = OpenProject(root / "tree.json");
  ASSERT_EQ(project.GetStatus(), PS_VALID);
  EXPECT_EQ(project.GetBlockSize(), glm::ivec3(5, 4, 3));
  EXPECT_EQ(project.GetDataType(), UINT16);
  EXPECT_EQ(project.GetChannelCount(), TwoChannels);
  EXPECT_EQ(project.GetPyramidHeight(), 3);
  EXPECT_EQ(project.GetFrameCount(), 1);
  EXPECT_EQ(project.GetTreeK(), 8);
  EXPECT_EQ(project.GetPathToVxgFile(), fs::path());
  EXPECT_EQ(project.GetProjectName(), "tree");
  EXPECT_EQ(project.GetVoxelSize(), glm::vec3(1.0f));
  // Each level doubles every axis: 5 * 8, 4 * 8 and 3 * 8 voxels at the finest of three levels.
  EXPECT_EQ(project.GetProjectDimensions(), glm::vec3(40, 32, 24));
  EXPECT_EQ(Impl(project).GetDescription().swcPath, root / "traces/all.swc");

  struct Case {
    int id;
    const char* folder;
  };
  // The children of block n are 8n + 1 to 8n + 8, so the last folder is (id - 1) % 8 + 1 and the
  // parent (id - 1) / 8. For 73 that gives folder 1 under 9, which is folder 1 under 1, hence
  // 1/1/1.
  const Case cases[] = {{0, ""}, {1, "1"}, {8, "8"}, {9, "1/1"}, {72, "8/8"}, {73, "1/1/1"}, {584, "8/8/8"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Impl(project).GetBlockPath(c.id), (root / c.folder / "default.uint16.tif").lexically_normal())
        << c.id;
    ExpectBlockEqualsArray(Load(project, c.id), c.id);
  }

  // A missing file: absent once tried, never queued again.
  EXPECT_TRUE(project.DoesBlockExist(0, 20));
  EXPECT_FALSE(Load(project, 20).Valid());
  EXPECT_FALSE(project.DoesBlockExist(0, 20));
  EXPECT_FALSE(Impl(project).IsLoadPending(0, 20));
  // The callback counts how often a load asks whether it is still wanted. The count is read after
  // Wait, when a wrongly queued load would already have asked.
  std::atomic<int> asked{0};
  EXPECT_FALSE(project.GetBlock(0, 20, true, [&] {
                      ++asked;
                      return true;
                    }).Valid());
  project.Wait();
  EXPECT_EQ(asked.load(), 0);
  // Absence is recorded per block: its sibling 21, not tried yet, still counts as present.
  EXPECT_TRUE(project.DoesBlockExist(0, 21));

  // Beyond the tree: empty, nothing queued.
  EXPECT_FALSE(project.GetBlock(1, 0, true).Valid());
  EXPECT_FALSE(project.GetBlock(0, 585, true).Valid());
  EXPECT_FALSE(Impl(project).IsLoadPending(1, 0));
  EXPECT_FALSE(Impl(project).IsLoadPending(0, 585));
}

// Nine levels below the root number 153,391,689 blocks: only those asked for take memory.
TEST_F(MouselightTest, DeepestTreeOpensWithoutSizingEveryBlock) {
  // Only the root block is written; raising the level count in a copied description makes a deep
  // tree whose other files are all missing.
  WriteTree(0);
  std::string description = vxtest::ReadFile((root / "tree.json").string());
  description.replace(description.find("\"levels\": 0"), 11, "\"levels\": 9");
  vxtest::WriteFile((root / "deep.json").string(), description);
  Project project = OpenProject(root / "deep.json");
  ASSERT_EQ(project.GetStatus(), PS_VALID);
  EXPECT_EQ(project.GetPyramidHeight(), 9);
  EXPECT_EQ(project.GetProjectDimensions(), glm::vec3(5 * 512, 4 * 512, 3 * 512));
  // (8^10 - 1) / 7 = 153,391,689 nodes, so the last id is one less. Being the last child at each
  // of nine levels, its path is nine folders named 8.
  const int last = GetNodesPerFrame(8, 9) - 1;
  EXPECT_EQ(last, 153391688);
  EXPECT_EQ(Impl(project).GetBlockPath(last), root / "8/8/8/8/8/8/8/8/8/default.uint16.tif");
  EXPECT_FALSE(Load(project, last).Valid());
  EXPECT_FALSE(project.DoesBlockExist(0, last));
  ExpectBlockEqualsArray(Load(project, 0), 0);
  EXPECT_FALSE(project.GetBlock(0, last + 1, true).Valid());
}

TEST_F(MouselightTest, BlockFilesUnlikeTheRootAreAbsent) {
  WriteTree(1);
  // Block 3 becomes a one-channel block, block 4 a truncated file, block 5 not a raster.
  ASSERT_ORACLE_OK(vxtest::RunOracle("mouselight_fixture.py", {"tree", (root / "other").string(), "x", "0", "5", "4",
                                                               "3", "uint16", "1", (expected / "other").string()}));
  // The copy matches the root in size and data type and differs only in its channel count. Block 3
  // already has a file, so without overwrite_existing the copy would throw.
  fs::copy_file(root / "other" / "default.uint16.tif", root / "3" / "default.uint16.tif",
                fs::copy_options::overwrite_existing);
  fs::resize_file(root / "4" / "default.uint16.tif", 30);
  vxtest::WriteFile((root / "5" / "default.uint16.tif").string(), "not a raster");
  Project project = OpenProject(root / "tree.json");
  ASSERT_EQ(project.GetStatus(), PS_VALID);
  // The project stays valid because the root block is intact; each bad file shows only when its
  // own block is loaded.
  for (int id : {3, 4, 5}) {
    EXPECT_FALSE(Load(project, id).Valid()) << id;
    EXPECT_FALSE(project.DoesBlockExist(0, id)) << id;
  }
  ExpectBlockEqualsArray(Load(project, 6), 6);
}

TEST_F(MouselightTest, GetBlockBeforeCreateIndexIsRefused) {
  Project project = Project::CreateMouselight();
  EXPECT_EQ(project.GetStatus(), PS_INVALID);
  vxtest::LogCapture log;
  EXPECT_FALSE(project.GetBlock(0, 0, true).Valid());
  EXPECT_TRUE(log.Contains("Project is not in correct state for getting block")) << log.Text();
  // These answers do not depend on the index, so they hold even while the project is invalid.
  EXPECT_EQ(project.GetFrameCount(), 1);
  EXPECT_EQ(project.GetTreeK(), 8);
  EXPECT_EQ(project.GetPathToVxgFile(), fs::path());
}

TEST_F(MouselightTest, TraceTransformCentresTheTree) {
  struct Case {
    int levels;
    glm::ivec3 blockSize;
    glm::vec3 voxelSize, origin, offset;
    glm::vec3 translation;
  };
  // The translation is offset - origin - half the finest extent. First case in x: 0 - 100 - 0.3 *
  // 256 * 8 / 2 = -407.2. Second case in z, with no levels to double: 7 - 0 - 3 * 30 / 2 = -38.
  const Case cases[] = {
      {3, {256, 256, 128}, {0.3f, 0.3f, 1.0f}, {100, 200, 300}, {0, 0, 0}, {-407.2f, -507.2f, -812.0f}},
      {0, {10, 20, 30}, {1, 2, 3}, {0, 0, 0}, {5, 6, 7}, {0.0f, -14.0f, -38.0f}},
  };
  for (const Case& c : cases) {
    Project project = Project::CreateMouselight();
    MouselightDescription description;
    description.levels = c.levels;
    description.voxelSizeUm = c.voxelSize;
    description.originUm = c.origin;
    description.swcOffsetUm = c.offset;
    // Setting the description and layout directly stands in for CreateIndex, so no tree is needed
    // on disk.
    Impl(project).SetDescription(description);
    Impl(project).SetBlockLayout(c.blockSize, UINT8, SingleChannel);
    const glm::mat4 transform = project.GetSWCTransform();
    // glm matrices are column-major, so transform[3] is the translation column. The tolerance is
    // there because 0.3 has no exact float value.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(transform[3][axis], c.translation[axis], 1e-3) << axis;
    EXPECT_EQ(transform[3][3], 1.0f);
    EXPECT_EQ(glm::mat3(transform), glm::mat3(1.0f));
  }
}

TEST_F(MouselightTest, MetadataIsPackedDeflatedBesideTheDescription) {
  WriteTree(1);
  const fs::path archive = root / "tree.vxm", backup = root / "tree.bak", db = root / ".tree_meta";
  {
    Project project = OpenProject(root / "tree.json");
    ASSERT_EQ(project.GetStatus(), PS_VALID);
    EXPECT_TRUE(fs::is_directory(db));
    // The opening itself stored this voxel size, as the new database had none.
    EXPECT_EQ(project.GetDBAccessor().GetVec3("voxelSize", glm::vec3(0.0f)), glm::vec3(1.0f));
    project.SetCitation("traced");
  }
  EXPECT_FALSE(fs::exists(db));
  ASSERT_TRUE(fs::exists(archive));
  const vxtest::ProcessResult listing = vxtest::RunProcess({"zipinfo", archive.string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.output;
  EXPECT_NE(listing.output.find("CURRENT"), std::string::npos) << listing.output;
  // zipinfo marks uncompressed entries "stor" and deflated ones "def" plus a letter for the
  // variant, so the second search stops at "def".
  EXPECT_EQ(listing.output.find(" stor "), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(" def"), std::string::npos) << listing.output;
  {
    // While open the archive lives as the backup.
    Project project = OpenProject(root / "tree.json");
    EXPECT_EQ(project.GetCitation(), "traced");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(backup));
  }
  EXPECT_TRUE(fs::exists(archive));
  // A back end whose database folder is gone writes no archive over the backup.
  fs::rename(archive, backup);
  const std::string kept = vxtest::ReadFile(backup.string());
  {
    Project project = Project::CreateMouselight();
    // Setting the paths and calling CreateIndex directly bypasses OpenProject, so the database
    // folder removed by the last close is not created again.
    Impl(project).SetPaths(root, "tree");
    project.GetImpl()->CreateIndex();
    ASSERT_EQ(project.GetStatus(), PS_VALID);
  }
  // With no folder there is nothing to pack. The backup is then the only copy of the metadata and
  // must stay unchanged byte for byte.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(vxtest::ReadFile(backup.string()), kept);
}

}  // namespace
