// The GPU mask pass of surface extraction on Mesa: byte and label modes
// against numpy (tests/oracles/marchingcubes.py maskpass), refused input,
// and blocks run through the pass and the cell walk as the mesh manager
// runs them, welded and closed at the region's faces.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/voxels/marchingcubes/mctesting.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"

namespace {

using namespace MarchingCubes;
using namespace QX::OptionalUniform;

// Repeatable noise from a voxel's coordinates, so a failing case fails the same way on each run.
// Unsigned arithmetic wraps by definition, so large products are no concern.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t h = x * 73856093u ^ y * 19349663u ^ z * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  // Multiplication carries bits upwards only, so the high bits are folded down here; callers take
  // the result modulo small numbers or test its lowest bit.
  return h ^ (h >> 15);
}

// IEEE half of a float that has one (normal numbers in range).
uint16_t Half(float value) {
  // Copies the bit pattern, then rebiases the exponent from 127 to 15 and cuts the mantissa from
  // 23 bits to 10 without rounding. 1.5f is 0x3FC00000: exponent 15, mantissa 0x200, so 0x3E00.
  // Zero would give exponent -112 and a wrong pattern, so callers must write zero themselves.
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | ((bits >> 13) & 0x3FFu));
}

// std::to_string keeps six decimals, so the oracle sees slightly rounded numbers. Thresholds set
// halfway between two values survive this: for 1000.5 / 65535 the error is at most about 0.03 of a
// 16-bit step, which leaves 1000 below and 1001 above.
std::string Json(const glm::vec3& v) {
  return "[" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + "]";
}
std::string Json(const glm::ivec3& v) {
  return "[" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + "]";
}
std::string Json(bool b) { return b ? "true" : "false"; }

// Holds the renderer whose mask program the tests run, and puts back the GL state of the shared
// context afterwards, since bindings there would outlast a test.
class MaskPassTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    // A skip in the base class returns from its own SetUp only, so without this check the renderer
    // would still be built.
    if (IsSkipped()) return;
    m_renderer = std::make_unique<DenseVoxelRenderer>();
    m_program = m_renderer->GetMaskProgram();
    ASSERT_TRUE(m_program && m_program->IsLinked()) << "shaders/Mask.cs";
  }

  // Runs after a skipped or failed SetUp too, when m_renderer may be empty; resetting it is then
  // harmless. The base class comes last, after the renderer is gone.
  void TearDown() override {
    m_renderer.reset();
    if (vxtest::MakeSharedGLContextCurrent()) {
      glBindImageTexture(1, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R8);
      glBindImageTexture(2, 0, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_R16);
      glUseProgram(0);
      // The call above goes straight to GL, so the shader class's own record of the current
      // program has to be changed with it or the two would disagree.
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
      glActiveTexture(GL_TEXTURE0);
    }
    VolumeRenderTest::TearDown();
  }

  // The caller's uniforms of an intensity surface.
  void SetThresholds(float low, float high) {
    // Uniform values stay with the program object until set again, so one call serves all later
    // passes with the same thresholds.
    m_program->Use();
    SetInt(*m_program, "u_useColorMap", 0);
    SetVec2(*m_program, "u_nativeThreshold", glm::vec2(low, high));
  }

  std::string File(const std::string& name) const { return Home() + "/" + name; }
  // Dumps the raster's buffer in one piece from its first row, row padding included. The temporary
  // stream closes at the end of the statement, so the file is complete before its path is handed
  // on.
  std::string Write(const std::string& name, const Raster& raster) const {
    const std::string path = File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)),
               static_cast<std::streamsize>(raster.GetDataSize()));
    return path;
  }

  std::unique_ptr<DenseVoxelRenderer> m_renderer;
  // Obtained from m_renderer and not deleted here; use it only while the renderer lives.
  QX::Shader* m_program = nullptr;
};

// One pass: its inputs and what the oracle needs to redo it.
struct PassCase {
  const char* name;
  Raster::DataType type;
  glm::ivec3 size;
  int channel;
  int bytesPerChannel;
  bool split = false;
  bool cullOnly = false;
  // Not an argument of RunMaskPass: it reaches the pass through ConfigManager, so it must be set
  // before each run.
  bool positiveMask = false;
  // True where the mask texture is the block's own mask block, false where it covers the region.
  bool maskType = false;
  MCBox region{};
  // Where the raster lies in the volume, border voxels included; the default is the whole unit
  // volume.
  MCBox rasterBox{};
  // Voxel limits of the pass for each axis; -1 sets no limit on that side.
  glm::ivec3 rangeMin{-1};
  glm::ivec3 rangeMax{-1};
  glm::vec2 threshold{0.0f, 1.0f};
  // A zero x means no mask is uploaded, and the pass gets a texture that was created but left
  // without data.
  glm::ivec3 maskSize{0};
};

// Each case fills a raster with noise, keeps a copy, runs the pass in place and hands both
// buffers, with the arguments as JSON, to the script that redoes the pass and compares.
TEST_F(MaskPassTest, OutputsAsNumpySays) {
  // Boxes must match the raster's voxel size. In the mask block case 8 voxels span 0.5, or 0.0625
  // each, so the 9 voxels with the border span 0.5625, from 0.5 to 1.0625 on y and z.
  const PassCase cases[] = {
      // Byte mode: the meshed channel's bytes only, other bytes and row
      // padding kept; the byte view of 16-bit data is two or four times as
      // wide as the raster.
      {"two channels of 16 bits", Raster::RG16, {7, 6, 5}, 1, 2, false, false, false, false,
       MCBox{{0.13f, 0.05f, 0.21f}, {0.9f, 0.77f, 1.0f}}, MCBox{}, {1, -1, 0}, {5, -1, -1},
       {1000.5f / 65535.0f, 40000.5f / 65535.0f}},
      {"one channel of 16 bits", Raster::R16, {9, 5, 4}, 0, 2, false, false, false, false, MCBox{},
       MCBox{{0.5f, 0.0f, 0.25f}, {1.0f, 0.5f, 0.75f}}, {-1, 0, -1}, {-1, 4, 2}, {0.2f, 0.7f}},
      {"three channels of 8 bits, padded rows", Raster::RGB8, {5, 4, 3}, 2, 1, false, false, false, false,
       MCBox{}, MCBox{}, glm::ivec3(-1), glm::ivec3(-1), {100.5f / 255.0f, 1.0f}},
      {"a 65^3 block to its last layer", Raster::R8, {65, 65, 65}, 0, 1, false, false, false, false, MCBox{},
       MCBox{}, glm::ivec3(-1), glm::ivec3(-1), {127.5f / 255.0f, 1.0f}},
      // Split by id: the painted mask's labels, the dense mask covering the
      // region, or the block's own mask block.
      {"mask labels over the region", Raster::R16, {12, 10, 8}, 0, 2, true, false, true, false,
       MCBox{{0.1f, 0.2f, 0.05f}, {0.85f, 0.9f, 0.8f}}, MCBox{}, glm::ivec3(-1), glm::ivec3(-1), {0.0f, 1.0f}, {10, 8, 6}},
      {"mask labels of the block's mask block", Raster::R16, {9, 9, 9}, 0, 2, true, false, true, true, MCBox{},
       MCBox{{0.0f, 0.5f, 0.5f}, {0.5625f, 1.0625f, 1.0625f}}, glm::ivec3(-1), glm::ivec3(-1), {0.0f, 1.0f}, {8, 8, 8}},
      // Cull only: the data are the labels, here only where painted.
      {"data labels where painted", Raster::R16, {8, 7, 6}, 0, 2, true, true, true, false, MCBox{}, MCBox{},
       glm::ivec3(-1), {2, -1, -1}, {0.0f, 1.0f}, {8, 7, 6}},
      {"half-float data labels", Raster::RHF, {6, 5, 4}, 0, 2, true, true, false, false,
       MCBox{{0.0f, 0.0f, 0.2f}, {1.0f, 1.0f, 1.0f}}, MCBox{}, glm::ivec3(-1), glm::ivec3(-1), {0.0f, 1.0f}},
  };
  std::vector<PassCase> all(std::begin(cases), std::end(cases));
  // Views wider than the driver's largest 3-D texture go in slabs along x:
  // the answer is the same, across the slabs' seams too.
  GLint largest = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
  // A failed query would leave 0, and the cases below would then be too narrow to need slabs.
  ASSERT_GT(largest, 0);
  // With a limit of 2048 the row has 1029 voxels, or 2058 bytes, ten too many for one texture. The
  // upper range limit, voxel 1025, starts at byte 2050 and so lies beyond the first 2048 columns.
  all.push_back({"16-bit rows wider than a texture's byte view",
                 Raster::R16,
                 {largest / 2 + 5, 3, 2},
                 0,
                 2,
                 false,
                 false,
                 false,
                 false,
                 MCBox{{0.1f, 0.0f, 0.0f}, {0.95f, 1.0f, 1.0f}},
                 MCBox{{0.25f, 0.0f, 0.5f}, {0.75f, 0.5f, 1.0f}},
                 {2, -1, -1},
                 {largest / 2 + 1, -1, -1},
                 {0.2f, 0.7f}});
  // With a limit of 2048 this is 689 voxels or 2067 bytes. Three does not divide 2048, so a slab
  // of the full width would end inside a voxel.
  all.push_back({"three 8-bit channels wider than a texture's byte view",
                 Raster::RGB8,
                 {largest / 3 + 7, 2, 3},
                 1,
                 1,
                 false,
                 false,
                 false,
                 false,
                 MCBox{},
                 MCBox{},
                 glm::ivec3(-1),
                 glm::ivec3(-1),
                 {100.5f / 255.0f, 1.0f}});
  // Two-byte labels are not split into bytes, so the voxel count itself has to exceed the limit.
  all.push_back({"half-float labels wider than a texture",
                 Raster::RHF,
                 {largest + 6, 2, 2},
                 0,
                 2,
                 true,
                 true,
                 false,
                 false,
                 MCBox{{0.3f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
                 MCBox{},
                 glm::ivec3(-1),
                 glm::ivec3(-1),
                 {0.0f, 1.0f}});
  for (const PassCase& c : all) {
    SCOPED_TRACE(c.name);
    const bool half = c.type == Raster::RHF;
    Raster raster = Raster::ConstructEmpty(c.type, c.size);
    const size_t bpv = raster.GetBytesPerVoxel();
    for (int z = 0; z < c.size.z; ++z) {
      for (int y = 0; y < c.size.y; ++y) {
        unsigned char* row = raster.GetScanLinePtr(y, z);
        for (size_t b = 0; b < static_cast<size_t>(c.size.x) * bpv; ++b)
          row[b] = static_cast<unsigned char>(Hash(static_cast<uint32_t>(b), y, z));
        // Random bytes read as half floats could be NaN, infinite or denormal, so label data is
        // rewritten with chosen values. These cases all have two bytes per voxel.
        if (half || c.cullOnly) {
          // Labels: a few values, some zero; half floats as normal numbers.
          for (int x = 0; x < c.size.x; ++x) {
            const uint32_t pick = Hash(x, y, z) % 5;
            // Gives 0, 1.5, 3, 4.5 or 6 as half floats, or 0 to 4000 in steps of 1000 as integers.
            // Zero bypasses Half, which cannot encode it.
            const uint16_t value = half ? (pick ? Half(static_cast<float>(pick) * 1.5f) : 0) : pick * 1000;
            std::memcpy(row + x * bpv, &value, 2);
          }
        }
      }
    }
    // The pass overwrites the raster, so the oracle's input has to be set aside first.
    const Raster before = raster.Crop(glm::ivec3(0), c.size);

    VoxelBlockTexture mask;
    mask.Create();
    Raster maskRaster;
    if (c.maskSize.x > 0) {
      maskRaster = Raster::ConstructEmpty(Raster::R16, c.maskSize);
      for (int z = 0; z < c.maskSize.z; ++z) {
        for (int y = 0; y < c.maskSize.y; ++y) {
          auto* row = reinterpret_cast<uint16_t*>(maskRaster.GetScanLinePtr(y, z));
          for (int x = 0; x < c.maskSize.x; ++x) {
            // The shift by 7 and the other modulus keep the mask's labels from following the
            // data's. The values are 0, 300, 600 and 65535, the largest that fits.
            const uint32_t pick = Hash(x + 7, y, z) % 4;
            row[x] = static_cast<uint16_t>(pick == 3 ? 65535 : pick * 300);
          }
        }
      }
      // Set before the upload, because labels must not be blended: halfway between 300 and 600
      // lies 450, a label neither voxel has.
      ConfigManager::SetVariable("interpolateVoxels", false);
      mask.Upload(maskRaster);
    }
    ConfigManager::SetVariable("positiveMask", c.positiveMask);
    SetThresholds(c.threshold.x, c.threshold.y);
    ASSERT_TRUE(RunMaskPass(raster, *m_program, mask, c.rangeMin, c.rangeMax, c.region, c.rasterBox, c.channel,
                            c.bytesPerChannel, c.split, c.cullOnly, c.maskType));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(raster.GetDataType(), half ? Raster::R16 : c.type) << "a half-float block comes back 16-bit";

    // Repeats the arguments of the call above, plus the positiveMask setting. The bytes per voxel
    // were read before the pass and still hold, as half floats and 16-bit integers both take two.
    const std::string spec =
        std::string("{\"size\": ") + Json(c.size) + ", \"bpv\": " + std::to_string(bpv) +
        ", \"bpc\": " + std::to_string(c.bytesPerChannel) + ", \"channel\": " + std::to_string(c.channel) +
        ", \"halfFloat\": " + Json(half) + ", \"split\": " + Json(c.split) + ", \"cullOnly\": " +
        Json(c.cullOnly) + ", \"positiveMask\": " + Json(c.positiveMask) + ", \"maskType\": " + Json(c.maskType) +
        ", \"region\": [" + Json(c.region.min) + ", " + Json(c.region.max) + "], \"rasterBox\": [" +
        Json(c.rasterBox.min) + ", " + Json(c.rasterBox.max) + "], \"rangeMin\": " + Json(c.rangeMin) +
        ", \"rangeMax\": " + Json(c.rangeMax) + ", \"nativeThreshold\": [" + std::to_string(c.threshold.x) +
        ", " + std::to_string(c.threshold.y) + "], \"maskSize\": " + Json(c.maskSize) + "}";
    vxtest::WriteFile(File("spec.json"), spec);
    std::vector<std::string> args = {"maskpass", File("spec.json"), Write("in.raw", before), Write("out.raw", raster)};
    if (c.maskSize.x > 0) args.push_back(Write("mask.raw", maskRaster));
    EXPECT_ORACLE_OK(vxtest::RunOracle("marchingcubes.py", args));
  }
}

TEST_F(MaskPassTest, RefusedInputLeavesTheBlock) {
  VoxelBlockTexture mask;
  mask.Create();
  QX::Shader unlinked;
  struct Case {
    const char* why;
    Raster::DataType type;
    int channel, bytesPerChannel;
    bool split;
    const QX::Shader* program;
    const char* logged;
  };
  // Each row breaks one rule. RG16 has 4 bytes per voxel where labels need 2, and its channels are
  // 0 and 1; RGB8's 3 bytes leave a remainder when split into channels of 2.
  const Case cases[] = {
      {"labels of two channels", Raster::RG16, 0, 2, true, m_program, "labels need 2 bytes per voxel"},
      {"a channel past the voxel", Raster::RG16, 2, 2, false, m_program, "channel 2 is not in the raster"},
      {"channels of three bytes", Raster::RGB8, 0, 3, false, m_program, "3 bytes per channel"},
      {"channels that do not divide the voxel", Raster::RGB8, 0, 2, false, m_program, "do not split"},
      {"no program", Raster::R8, 0, 1, false, &unlinked, "not linked"},
  };
  for (const Case& c : cases) {
    Raster raster = Raster::ConstructEmpty(c.type, glm::ivec3(4, 3, 2));
    std::memset(raster.GetScanLinePtr(0, 0), 0x5A, raster.GetDataSize());
    // Made anew for each case, so a message from an earlier refusal cannot satisfy the checks.
    vxtest::LogCapture log;
    EXPECT_FALSE(RunMaskPass(raster, *c.program, mask, glm::ivec3(-1), glm::ivec3(-1), MCBox{}, MCBox{}, c.channel,
                             c.bytesPerChannel, c.split, false, false))
        << c.why;
    EXPECT_TRUE(log.Contains("Mask pass refused")) << c.why << ": " << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << c.why << ": " << log.Text();
    EXPECT_EQ(raster.GetDataType(), c.type);
    EXPECT_EQ(raster.GetScanLinePtr(1, 1)[3], 0x5A) << c.why;
  }
}

// Edges used by other than two triangles; zero for a closed surface.
size_t OpenEdges(const MCMesh& mesh) {
  // Keys are sorted index pairs, because neighbouring triangles run along a shared edge in
  // opposite directions. Triangles 0 1 2 and 2 1 3 share edge 1-2 and leave four edges used once,
  // so the result is 4. Vertices must be welded, or edges along a seam count as open.
  std::map<std::pair<uint64_t, uint64_t>, int> uses;
  // Written as t + 2 < size so that an empty index list does not wrap below zero.
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const uint64_t a = mesh.indices[t + k], b = mesh.indices[t + (k + 1) % 3];
      ++uses[{std::min(a, b), std::max(a, b)}];
    }
  }
  size_t open = 0;
  for (const auto& entry : uses) open += entry.second != 2;
  return open;
}

TEST_F(MaskPassTest, BlocksThroughThePassWeldAndCloseAtTheRegion) {
  // A 16-bit level of 32^3 thresholded at 0.5: a ball crossing the block
  // faces and the region's, speckled near the middle.
  const glm::ivec3 levelSize(32);
  Raster level = Raster::ConstructEmpty(Raster::R16, levelSize);
  auto inside = [](int x, int y, int z) {
    const glm::vec3 d = glm::vec3(x, y, z) - glm::vec3(15.2f, 16.7f, 14.1f);
    // Speckle in a small box around the middle, which spans the faces where the eight blocks meet
    // at 16, so the seams get irregular surface to join.
    if (x > 12 && x < 20 && y > 12 && y < 19 && z > 12 && z < 18) return (Hash(x, y, z) & 1) != 0;
    return glm::dot(d, d) < 12.5f * 12.5f;
  };
  for (int z = 0; z < levelSize.z; ++z) {
    for (int y = 0; y < levelSize.y; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(level.GetScanLinePtr(y, z));
      for (int x = 0; x < levelSize.x; ++x)
        row[x] = static_cast<uint16_t>(inside(x, y, z) ? 40000 + Hash(x, y, z) % 20000 : Hash(x, y, z) % 30000);
    }
  }
  // In voxels this is 3.2 to 25.6, 6.4 to 28.8 and 9.6 to 22.4, which cuts the ball on all six
  // sides.
  const MCBox region{glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(0.8f, 0.9f, 0.7f)};
  // GetNormalizedRegion leaves all face flags false when this is off, and the cut faces would then
  // get no range limits.
  ConfigManager::SetVariable("watertight", true);
  ConfigManager::SetVariable("positiveMask", false);
  SetThresholds(0.5f, 1.0f);
  VoxelBlockTexture noMask;
  noMask.Create();

  // The mesh manager's steps for the eight blocks of level 1: border from
  // the neighbours, the mask pass on this thread, the walk on the pool.
  MCResultStore store;
  store.Reset(false);
  // Declared after the store its tasks write to, so it is destroyed first if an assertion leaves
  // the test early.
  TaskManager pool(5);
  const glm::ivec3 blockSize(16);
  for (int id = 1; id <= 8; ++id) {
    const MCBox box = GetOctantBox(MCBox{}, id - 1);
    std::array<bool, 6> faces;
    const MCBox part = GetNormalizedRegion(region, box, 0.5f, faces);
    glm::ivec3 low, high, rangeMin, rangeMax;
    for (int a = 0; a < 3; ++a) {
      // The lower end rounds up and the upper end down, so the walk stays inside the region. On x,
      // block 1 has part 0.2 to 1, so 3.2 becomes 4 and the end is 16; block 2 ends at 0.6, so 9.6
      // becomes 9, voxel 25 of the level.
      const float lowValue = 16.0f * part.min[a];
      low[a] = static_cast<int>(lowValue) + (static_cast<float>(static_cast<int>(lowValue)) < lowValue ? 1 : 0);
      high[a] = static_cast<int>(16.0f * part.max[a]);
      // Limits are set only where the region's own face lies in this block. Elsewhere the surface
      // continues in the neighbour and must stay open, or walls would appear between blocks.
      rangeMin[a] = faces[a] ? low[a] : -1;
      rangeMax[a] = faces[3 + a] ? high[a] : -1;
    }
    const glm::ivec3 origin(glm::vec3(levelSize) * box.min);
    // One layer more than the block on the upper sides: the cells between voxel 15 and the
    // neighbour's first voxel need both.
    Raster padded = Raster::ConstructEmpty(Raster::R16, blockSize + 1);
    padded.Place(level.Crop(origin, blockSize), glm::ivec3(0));
    // Bits 1, 2 and 4 stand for x, y and z: kinds 0 to 2 are faces, 3 to 5 edges and 6 the corner.
    static constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
    for (int kind = 0; kind < 7; ++kind) {
      bool needed = true;
      for (int a = 0; a < 3; ++a) {
        // A border is needed only if the region reaches the block's upper end in every direction
        // of the kind.
        if ((kDirections[kind] >> a) & 1) needed = needed && high[a] == blockSize[a];
      }
      const int neighbour = needed ? GetNeighbourNode(id, kind) : -1;
      if (neighbour < 0) continue;
      const NeighbourRegion slab = GetNeighbourRegion(blockSize, kind);
      // The neighbour's lowest corner in the level. For block 1 and kind 0 that is node 2 at (16,
      // 0, 0), whose first x layer goes to x = 16 of the padded block.
      const glm::ivec3 from(glm::vec3(levelSize) * GetOctantBox(MCBox{}, neighbour - 1).min);
      padded.Place(level.Crop(from, slab.size), slab.destination);
    }
    MCBox rasterBox = box;
    // Widens the box by one voxel, 0.5 / 16 = 0.03125, to match the 17 voxels; otherwise they
    // would be squeezed into 0.5 and meet the region at the wrong places.
    rasterBox.max += (box.max - box.min) / glm::vec3(blockSize);
    ASSERT_TRUE(RunMaskPass(padded, *m_program, noMask, rangeMin, rangeMax, region, rasterBox, 0, 2, false, false,
                            false));
    // The raster is captured by value because this iteration's variable is gone before the task
    // need run; the store is captured by reference and shared by all tasks.
    pool.AddTask(new TaskManager::Task([padded, low, high, origin, levelSize, &store](std::function<void()>&) {
      EXPECT_TRUE(ExtractBinary(padded, {low.x, low.y, low.z, high.x, high.y, high.z}, origin, levelSize, store, 0));
    }));
  }
  // Merging has to wait until the last task has added its result.
  pool.WaitUntilIdle();
  const std::shared_ptr<MCMesh> blocks = MergeBlockResults(store, false, 1);

  // The same on the CPU as one block: the threshold, and outside on the
  // first and last voxel layers the walk reaches.
  glm::ivec3 low, high;
  for (int a = 0; a < 3; ++a) {
    low[a] = static_cast<int>(std::ceil(32.0f * region.min[a]));
    high[a] = static_cast<int>(32.0f * region.max[a]);
  }
  const Raster reference = vxtest::MaskRaster(levelSize + 1, [&](int x, int y, int z) {
    const glm::ivec3 v(x, y, z);
    // Also guards the read below: the raster has 33 voxels per axis and the level 32, but high is
    // at most 28, so the extra layer returns here.
    if (glm::any(glm::lessThanEqual(v, low)) || glm::any(glm::greaterThanEqual(v, high))) return false;
    // 0.5 of 65535 is 32767.5, so 32768 is the first value that passes.
    return reinterpret_cast<const uint16_t*>(level.GetScanLinePtr(y, z))[x] >= 32768;
  });
  MCResultStore one;
  ASSERT_TRUE(ExtractBinary(reference, {low.x, low.y, low.z, high.x, high.y, high.z}, glm::ivec3(0), levelSize, one, 0));
  const std::shared_ptr<MCMesh> expected = MergeBlockResults(one, false, 1);

  // Two empty meshes would agree as well, so the reference must have a real surface.
  ASSERT_GT(expected->GetTriangleCount(), 1000u);
  EXPECT_TRUE(vxtest::SamePositions(*blocks, *expected))
      << blocks->GetVertexCount() << " vertices, expected " << expected->GetVertexCount();
  EXPECT_EQ(vxtest::TriangleSet(*blocks), vxtest::TriangleSet(*expected));
  // Edges are compared by index, so vertices left double along a block seam would show up here.
  EXPECT_EQ(OpenEdges(*blocks), 0u) << "closed where the region cuts the ball";
}

}  // namespace
