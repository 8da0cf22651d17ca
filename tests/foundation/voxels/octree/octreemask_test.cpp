// The driver's mask octree on a real project and its ".vxk" file: painting
// per block, appends checked by an independent parser, the rebuild of coarser
// levels against a numpy reduction, reopening, frames, demo mode and damaged
// files.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "projects/usercoordinateframetransformation.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBlock = 64;  // a 128^3 volume of height 1: the root and eight leaves

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// numpy's reduction of the children into the parent: the most frequent
// non-zero value of each 2 x 2 x 2 group, the smaller on a tie; the parent's
// voxels over children not given keep their value.
const char* const kReduction = R"(
import sys
import numpy as np
d = int(sys.argv[1])
h = d // 2
got = np.fromfile(sys.argv[2], "<u2").reshape(d, d, d)
expected = np.fromfile(sys.argv[3], "<u2").reshape(d, d, d).copy()
for arg in sys.argv[4:]:
    i, path = arg.split("=")
    i = int(i)
    c = np.fromfile(path, "<u2").reshape(h, 2, h, 2, h, 2)
    groups = c.transpose(0, 2, 4, 1, 3, 5).reshape(h, h, h, 8).astype(np.int64)
    counts = np.stack([(groups == groups[..., j:j + 1]).sum(-1) for j in range(8)], -1)
    counts[groups == 0] = 0
    key = counts * 65536 + (65535 - groups)
    best = np.take_along_axis(groups, key.argmax(-1)[..., None], -1)[..., 0]
    best[counts.max(-1) == 0] = 0
    x, y, z = i & 1, (i >> 1) & 1, (i >> 2) & 1
    expected[z * h:(z + 1) * h, y * h:(y + 1) * h, x * h:(x + 1) * h] = best
bad = int((got != expected).sum())
print("mismatches=%d" % bad)
sys.exit(1 if bad else 0)
)";

class MaskOctreeTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    if (IsSkipped()) return;
    // Paint also where the (all-zero) data is not shown.
    ConfigManager::SetVariable("maskBlank", true);
    ConfigManager::SetVariable("demoMode", false);
    m_renderer.Init(16, 16);
    m_vxg = vxtest::WriteOctreeProject(Folder(), "masks", ProjectIO::UINT16, 1, glm::ivec3(kBlock), 1, nullptr);
    m_vxk = fs::path(m_vxg).replace_extension(".vxk");
    m_transformation.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
    StartDriver(0);
  }

  void TearDown() override {
    m_driver.reset();
    glBindImageTexture(0, 0, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R16UI);
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glActiveTexture(GL_TEXTURE0);
    VolumeRenderTest::TearDown();
  }

  fs::path Folder() const { return fs::path(Home()) / "projects"; }

  void StartDriver(int frame) {
    m_driver.reset();
    m_driver = std::make_unique<OctreeDriver>();
    m_driver->Init(ProjectIO::OpenProject(m_vxg), &m_transformation, nullptr, &m_renderer, nullptr, false);
    m_driver->SetFrame(frame);
    m_renderer.SetMaskType(true);
    m_renderer.SetVolumeExtent(glm::vec3(1.0f));
  }

  static DrawListEntry Leaf(int node) {
    const OctreeDriver::Box box = OctreeDriver::GetChildBox({glm::vec3(-0.5f), glm::vec3(0.5f)}, node - 1, 8);
    return {box.min, box.max, node};
  }

  // One ball stroke offered to every leaf, as a frame's draw list does.
  void Stroke(glm::vec3 at, float radius, uint32_t id) {
    m_renderer.SetMaskID(id);
    m_renderer.Paint(at, radius, false, 1);
    m_driver->ResetMaskRasterUpdated(false);
    for (int node = 1; node <= 8; ++node)
      m_driver->PaintMaskBlock(node, Leaf(node), glm::vec3(-0.5f), glm::vec3(0.5f), glm::vec3(-0.5f),
                               glm::vec3(0.5f), false);
  }

  std::string Mask(int node) {
    const Raster raster = m_driver->ReadMaskBlockBack(node);
    if (!raster.Valid()) return {};
    return std::string(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)), raster.GetDataSize());
  }

  static size_t CountOf(const std::string& mask, uint16_t value) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < mask.size(); i += 2) {
      uint16_t v = 0;
      std::memcpy(&v, &mask[i], 2);
      n += v == value;
    }
    return n;
  }

  // The independent parse of the mask file; payloads land in `out`.
  std::map<std::string, std::string> Parse(const fs::path& out) {
    fs::create_directories(out);
    const vxtest::ProcessResult result = vxtest::RunOracle("maskoctree.py", {"read", m_vxk.string(), out.string()});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }

  DenseVoxelRenderer m_renderer;
  UserCoordinateFrameTransformation m_transformation;
  std::unique_ptr<OctreeDriver> m_driver;
  fs::path m_vxg;
  fs::path m_vxk;
};

// A stroke marks each block it touches once; saving appends one record per
// block, each followed by a new index, with the GPU's data as payload.
TEST_F(MaskOctreeTest, StrokeMarksTouchedBlocksAndSavingAppendsRecords) {
  Stroke(glm::vec3(0.02f, -0.25f, -0.25f), 0.05f, 5);  // across the x midplane of the lowest leaves
  const std::unordered_set<int> updated = m_driver->GetUpdatedMaskIDs();
  EXPECT_EQ(std::set<int>(updated.begin(), updated.end()), (std::set<int>{1, 2}));
  for (int node = 1; node <= 8; ++node) EXPECT_TRUE(m_driver->IsMaskBlockUpdated(node)) << node;
  const std::string first = Mask(1);
  const std::string second = Mask(2);
  ASSERT_GT(CountOf(first, 5), 100u);
  ASSERT_GT(CountOf(second, 5), 100u);
  EXPECT_TRUE(Mask(3).empty()) << "an untouched block gets no mask";

  // The flags stay set until re-armed: a second stroke paints nothing.
  m_renderer.SetMaskID(7);
  m_driver->PaintMaskBlock(1, Leaf(1), glm::vec3(-0.5f), glm::vec3(0.5f), glm::vec3(-0.5f), glm::vec3(0.5f), false);
  EXPECT_EQ(Mask(1), first);

  ASSERT_FALSE(fs::exists(m_vxk)) << "painting alone writes nothing";
  ASSERT_TRUE(m_driver->SaveMaskBlock(1));
  ASSERT_TRUE(m_driver->SaveMaskBlock(2));
  const uint64_t size = fs::file_size(m_vxk);
  EXPECT_TRUE(m_driver->AppendMaskBlock(1));
  EXPECT_EQ(fs::file_size(m_vxk), size) << "a block with a record appends nothing";

  const fs::path out = fs::path(Home()) / "parsed";
  std::map<std::string, std::string> parsed = Parse(out);
  const int payload = kBlock * kBlock * kBlock * 2;
  EXPECT_EQ(parsed["header"], "64,64,64,1,1,1,1");
  EXPECT_EQ(parsed["records"], "2");
  EXPECT_EQ(parsed["record.0"], "36,0,1," + std::to_string(payload));
  // The second record follows the first index table, and a new table follows it.
  const uint64_t firstTable = 36 + 24 + uint64_t(payload);
  const uint64_t table = 24 + 8 * 16;  // nine nodes: 16 slots
  EXPECT_EQ(parsed["record.1"], std::to_string(firstTable + table) + ",0,2," + std::to_string(payload));
  EXPECT_EQ(parsed["tables"], std::to_string(firstTable) + "," + std::to_string(firstTable + table + 24 + payload));
  EXPECT_EQ(parsed["index"], "1:36,2:" + std::to_string(firstTable + table));
  EXPECT_EQ(ReadAll(out / "0_1.raw"), first);
  EXPECT_EQ(ReadAll(out / "0_2.raw"), second);
  EXPECT_EQ(ReadAll(m_vxk).substr(size - 4), "INDX");
}

// Rebuilding from the leaves: the root once, equal to numpy's reduction of
// the given children, the children back to the placeholder, the root saved.
// A parent with none of its children given is still run and keeps its data.
TEST_F(MaskOctreeTest, DownSamplingRebuildsTheRootFromTheChildrenGiven) {
  Stroke(glm::vec3(0.0f, -0.2f, -0.2f), 0.12f, 3);
  Stroke(glm::vec3(0.01f, -0.25f, -0.22f), 0.05f, 9);  // a thin stroke of another id inside the first
  Stroke(glm::vec3(0.3f, 0.3f, 0.3f), 0.04f, 4);       // leaf 8: painted but not handed over
  const fs::path dir = fs::path(Home()) / "rebuild";
  fs::create_directories(dir);
  WriteAll(dir / "c0.raw", Mask(1));
  WriteAll(dir / "c1.raw", Mask(2));
  WriteAll(dir / "before.raw", std::string(size_t(kBlock) * kBlock * kBlock * 2, '\0'));
  ASSERT_GT(CountOf(Mask(2), 9), 0u);

  vxtest::LogCapture log;
  m_driver->DownSampleMaskBlocks({1, 2}, false);
  EXPECT_EQ(log.Count("Offset for block 0 set"), 1) << "the root is appended once";
  EXPECT_FALSE(m_driver->GetMaskOctreeVoxelGrid(1).IsAllocated());
  EXPECT_FALSE(m_driver->GetMaskOctreeVoxelGrid(2).IsAllocated());
  EXPECT_TRUE(m_driver->GetMaskOctreeVoxelGrid(8).IsAllocated()) << "a child not given is kept";
  const std::string root = Mask(0);
  WriteAll(dir / "root.raw", root);
  EXPECT_ORACLE_OK(vxtest::RunPython(kReduction, {std::to_string(kBlock), (dir / "root.raw").string(),
                                                  (dir / "before.raw").string(), "0=" + (dir / "c0.raw").string(),
                                                  "1=" + (dir / "c1.raw").string()}));
  EXPECT_GT(CountOf(root, 9), 0u) << "the thin stroke shows at the coarser level";
  EXPECT_EQ(CountOf(root, 4), 0u);
  Raster stored;
  ASSERT_EQ(m_driver->GetMaskOctreeWriter()->Read(0, 0, stored), ProjectIO::MaskOctreeWriter::ReadStatus::Ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.GetScanLinePtr(0, 0)), stored.GetDataSize()), root);

  // Only the root given: it is its own parent, run with no child bit set.
  m_driver->DownSampleMaskBlocks({0}, false);
  EXPECT_EQ(Mask(0), root);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Stored blocks come back after reopening, per frame; a block without a
// record reads as a zeroed 4^3 block.
TEST_F(MaskOctreeTest, ReopenedBlocksLoadPerFrame) {
  Stroke(glm::vec3(-0.25f, -0.25f, -0.25f), 0.1f, 6);
  const std::string frame0 = Mask(1);
  ASSERT_TRUE(m_driver->SaveMaskBlock(1));

  StartDriver(1);
  Stroke(glm::vec3(-0.2f, -0.3f, -0.25f), 0.05f, 11);
  const std::string frame1 = Mask(1);
  ASSERT_GT(CountOf(frame1, 11), 0u);
  ASSERT_EQ(CountOf(frame1, 6), 0u) << "frame 1 starts from its own (empty) block";
  ASSERT_TRUE(m_driver->SaveMaskBlock(1));

  for (int frame : {0, 1}) {
    StartDriver(frame);
    EXPECT_FALSE(m_driver->GetMaskOctreeVoxelGrid(1).IsAllocated());
    m_driver->EnsureMaskBlock(1);
    EXPECT_EQ(Mask(1), frame ? frame1 : frame0) << frame;
    VoxelBlockTexture copy = m_driver->GetMaskBlockFromFile(1);
    ASSERT_TRUE(copy.IsAllocated());
    EXPECT_EQ(copy.GetSize(), glm::ivec3(kBlock));
    copy.Release();
    VoxelBlockTexture none = m_driver->GetMaskBlockFromFile(5);
    EXPECT_EQ(none.GetSize(), glm::ivec3(4));
    std::vector<uint16_t> voxels(64, 1);
    glGetTextureImage(none.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, 128, voxels.data());
    EXPECT_EQ(std::count(voxels.begin(), voxels.end(), 0), 64);
  }
  const std::map<std::string, std::string> parsed = Parse(fs::path(Home()) / "frames");
  const int perFrame = 9;
  EXPECT_NE(parsed.at("index").find(std::to_string(1 + perFrame) + ":"), std::string::npos);
}

// In demo mode the rebuild runs on the GPU but the file is left as it was;
// a direct save of a block without a record is reported and writes nothing.
TEST_F(MaskOctreeTest, DemoModeRebuildsOnTheGpuAndWritesNothing) {
  Stroke(glm::vec3(-0.25f, -0.25f, -0.25f), 0.1f, 2);
  ASSERT_TRUE(m_driver->SaveMaskBlock(1));
  const std::string before = ReadAll(m_vxk);
  ConfigManager::SetVariable("demoMode", true);
  Stroke(glm::vec3(-0.25f, -0.25f, -0.25f), 0.15f, 8);
  vxtest::LogCapture log;
  m_driver->DownSampleMaskBlocks({1}, false);
  EXPECT_GT(CountOf(Mask(0), 8), 0u);
  EXPECT_TRUE(log.Contains("Mask block meta data is corrupted."));
  log.Clear();
  EXPECT_FALSE(m_driver->SaveMaskBlock(0));
  EXPECT_TRUE(log.Contains("Mask block meta data is corrupted."));
  EXPECT_EQ(ReadAll(m_vxk), before);
  ConfigManager::SetVariable("demoMode", false);
}

// Damaged files: the block concerned stays as it was, with a report, and the
// others still load; a file whose index cannot be trusted is never written.
TEST_F(MaskOctreeTest, DamagedFilesLeaveBlocksAsTheyWere) {
  Stroke(glm::vec3(0.02f, -0.25f, -0.25f), 0.05f, 5);
  const std::string second = Mask(2);
  ASSERT_TRUE(m_driver->SaveMaskBlock(1));
  ASSERT_TRUE(m_driver->SaveMaskBlock(2));
  m_driver.reset();
  const std::string good = ReadAll(m_vxk);
  const size_t payload = size_t(kBlock) * kBlock * kBlock * 2;

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* report;
    bool secondLoads;
  };
  const std::vector<Case> cases = {
      {"wrong marker", [](std::string& b) { b[36] = 'x'; }, "Failed to read block 1 at 36", true},
      {"wrong size", [](std::string& b) { b[40] = 1; }, "Failed to read block 1 at 36", true},
      {"lost end marker", [&](std::string& b) { b[36 + 20 + payload] = 'x'; }, "Failed to read block 36", true},
      // The newest table was cut off: the one before it still names block 1.
      {"no trailer", [](std::string& b) { b.resize(b.size() - 4); }, "did not end with its index", false},
      {"index past the end",
       [](std::string& b) {
         const uint64_t far = b.size() + 1000;
         std::memcpy(&b[b.size() - 24 - 8 * 16 + 12 + 8 * 2], &far, 8);
       },
       "Vxk file is broken.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    WriteAll(m_vxk, bytes);
    vxtest::LogCapture log;
    StartDriver(0);
    m_driver->EnsureMaskBlock(1);
    m_driver->EnsureMaskBlock(2);
    EXPECT_TRUE(log.Contains(c.report)) << log.Text();
    EXPECT_EQ(m_driver->GetMaskOctreeVoxelGrid(2).IsAllocated(), c.secondLoads);
    const bool recovered = std::string(c.name) == "no trailer";
    if (c.secondLoads) {
      EXPECT_EQ(Mask(2), second);
    }
    if (recovered) {
      EXPECT_TRUE(m_driver->GetMaskOctreeVoxelGrid(1).IsAllocated());
    }
    // A stroke over an unreadable block leaves it alone; nothing is written
    // into a file whose index is broken.
    Stroke(glm::vec3(-0.25f, -0.25f, -0.25f), 0.1f, 12);
    m_driver->SaveMaskBlock(1);
    if (!recovered) {
      EXPECT_EQ(ReadAll(m_vxk), bytes);
    }
    m_driver.reset();
  }
}

}  // namespace
