// The painted mask of the volume renderer: strokes, queue, probes, id pairs,
// per-block painting, dilation and voxel counts on Mesa, read back with
// glGetTextureImage and checked by tests/oracles/maskpaint.py (numpy, scipy).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/volumefixture.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// ---- State and arithmetic (the settings of a temporary home) ----

class MaskStateTest : public vxtest::VolumeRenderTest {};

// Walks through what needs no paint pass: how an id becomes a mask value, how mask sizes are
// rounded or refused, and which calls leave a pass waiting.
TEST_F(MaskStateTest, ValuesDimensionsAndPlainStores) {
  struct ValueCase {
    uint32_t id;
    bool overlapping;
    uint16_t value;
  };
  // Overlapping ids 1 to 16 each own a bit, value 1 << (id - 1): 3 gives 4 and 16 gives 0x8000,
  // while 0 and 17 have no bit and give 0. Plain ids keep their low 16 bits, so 70000 becomes
  // 4464.
  for (const ValueCase& c : {ValueCase{3, true, 4}, ValueCase{1, true, 1}, ValueCase{16, true, 0x8000},
                             ValueCase{17, true, 0}, ValueCase{0, true, 0}, ValueCase{0xFFFFFFFFu, true, 0},
                             ValueCase{300, false, 300}, ValueCase{70000, false, 70000 & 0xFFFF},
                             ValueCase{0, false, 0}}) {
    EXPECT_EQ(DenseVoxelRenderer::MaskValueOf(c.id, c.overlapping), c.value) << c.id << " " << c.overlapping;
  }
  DenseVoxelRenderer renderer;
  EXPECT_EQ(renderer.GetPaintValue(), 1);
  EXPECT_EQ(renderer.GetFillCarved(), 1);
  renderer.SetOverlapMasks(true);
  renderer.SetMaskID(3);
  EXPECT_EQ(renderer.GetPaintValue(), 4);
  renderer.SetMaskID(17);
  EXPECT_EQ(renderer.GetPaintValue(), 0);
  renderer.SetOverlapMasks(false);
  renderer.SetMaskID(300);
  EXPECT_EQ(renderer.GetPaintValue(), 300);

  // Each axis is rounded up to a multiple of 4: 10 becomes 12, 17 becomes 20 and 4 stays.
  renderer.SetMaskDimensions(glm::ivec3(10, 17, 4));
  EXPECT_EQ(renderer.GetMaskDimensions(), glm::ivec3(12, 20, 4));
  // Damaged sizes keep the dimensions held before.
  GLint largest = 0;
  // The limit is asked of the driver, so largest + 1 is just over it on whatever machine runs the
  // test.
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
  // A budget of 1024 KiB refuses the last size below: 128 x 128 x 36 voxels of 2 bytes are 1152
  // KiB, though each axis on its own is acceptable.
  ConfigManager::SetVariable("freeVideoMemoryKiB", 1024);
  struct Bad {
    glm::ivec3 size;
    const char* why;
  };
  for (const Bad& bad : {Bad{{0, 8, 8}, "not positive"}, Bad{{8, -4, 8}, "not positive"},
                         Bad{{8, 8, INT32_MIN}, "not positive"}, Bad{{largest + 1, 4, 4}, "largest 3-D texture"},
                         Bad{{INT32_MAX, 4, 4}, "largest 3-D texture"}, Bad{{128, 128, 36}, "freeVideoMemoryKiB"}}) {
    // Built anew for each size, so a message counts only for the size that caused it.
    vxtest::LogCapture log;
    renderer.SetMaskDimensions(bad.size);
    EXPECT_EQ(renderer.GetMaskDimensions(), glm::ivec3(12, 20, 4)) << bad.why;
    EXPECT_TRUE(log.Contains("Mask dimensions refused")) << log.Text();
    EXPECT_TRUE(log.Contains(bad.why)) << log.Text();
  }

  EXPECT_FALSE(renderer.HasPendingPaintPass());
  renderer.SetRelabelPair(0, 5);
  EXPECT_FALSE(renderer.HasPendingPaintPass());
  renderer.Probe(glm::vec3(0.0f), 0.1f, 0);
  EXPECT_FALSE(renderer.HasPendingPaintPass()) << "a probe is not a paint pass";
  renderer.SetRelabelPair(2, 5);
  EXPECT_FALSE(renderer.HasPendingPaintPass());

  // A second renderer, because the check needs one whose mask has not been touched. Paint marks
  // the mask as holding data at once, before any pass has run.
  DenseVoxelRenderer painting;
  EXPECT_FALSE(painting.HasMaskData());
  painting.Paint(glm::vec3(0.1f), 0.2f, false, 2);
  EXPECT_TRUE(painting.HasPendingPaintPass());
  EXPECT_TRUE(painting.HasMaskData());
  // The brush shape, 2 here, travels in the last element of the rotation matrix.
  EXPECT_EQ(painting.GetBrushRotation()[3][3], 2.0f);

  // A count limit asked before anything was counted stays off.
  vxtest::LogCapture log;
  painting.SetCountLimitFromMask(7);
  EXPECT_FALSE(painting.HasCountLimit());
  EXPECT_TRUE(painting.GetMaskVoxelCounts().empty());
  EXPECT_TRUE(log.Contains("not been counted")) << log.Text();
  // Value 0 stands for unpainted voxels and turns the limit off instead of taking a count.
  painting.SetCountLimitFromMask(0);
  EXPECT_FALSE(painting.HasCountLimit());
}

TEST_F(MaskStateTest, MostCountedValueAndStrokeBox) {
  // One counter for each 16-bit value. With nothing counted the answer is 0, which also means no
  // id.
  std::vector<uint32_t> counts(65536, 0);
  EXPECT_EQ(DenseVoxelRenderer::MostCountedValue(counts.data()), 0);
  counts[0] = 1000;  // unpainted voxels never win
  counts[3] = 10;
  // A tie goes to the lowest value, so 3 wins over 7.
  counts[7] = 10;
  EXPECT_EQ(DenseVoxelRenderer::MostCountedValue(counts.data()), 3);
  // The last counter must take part too: 11 voxels of 65535 beat the two tens.
  counts[65535] = 11;
  EXPECT_EQ(DenseVoxelRenderer::MostCountedValue(counts.data()), 65535);

  DenseVoxelRenderer renderer;
  // Reach: radius x sqrt(2) = 1 around the origin.
  renderer.Paint(glm::vec3(0.0f), static_cast<float>(1.0 / std::sqrt(2.0)), false, 1);
  struct Case {
    // The lowest corner comes first, then the highest, each as x, y, z. A block that only touches
    // the stroke's box counts as outside: a maximum x of -1.0 is outside and -0.999 is not.
    std::array<float, 6> block;
    bool outside;
  };
  const Case cases[] = {
      {{-3.0f, -0.5f, -0.5f, -1.0f, 0.5f, 0.5f}, true},     // maximum x at the box minimum
      {{-3.0f, -0.5f, -0.5f, -0.999f, 0.5f, 0.5f}, false},  // just inside
      {{1.0f, -0.5f, -0.5f, 2.0f, 0.5f, 0.5f}, true},       // minimum x at the box maximum
      {{-0.5f, -0.5f, 0.999f, 0.5f, 0.5f, 2.0f}, false},
      {{-0.5f, -2.0f, -0.5f, 0.5f, -1.0f, 0.5f}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(renderer.IsBlockOutsideStroke(c.block), c.outside) << c.block[0];
  renderer.SetAllBlocksPass(true);
  EXPECT_FALSE(renderer.IsBlockOutsideStroke(cases[0].block)) << "every block during an all-blocks pass";
  // The all-blocks pass is still on here, so this also shows that a request outranks it.
  renderer.SetAllBlocksPassRequested(true);
  EXPECT_TRUE(renderer.IsBlockOutsideStroke(cases[1].block)) << "no block once a pass is requested";
}

// ---- On the GPU ----

std::string Number(float value) {
  // A stream's spelling of NaN depends on the platform; Python's json module reads exactly this
  // one.
  if (std::isnan(value)) return "NaN";
  std::ostringstream out;
  // Nine significant digits bring any finite float back unchanged, so the oracle works with the
  // same numbers as the shader.
  out.precision(9);
  out << value;
  return out.str();
}

std::string Vec(const float* values, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? ", " : "") + Number(values[i]);
  return text + "]";
}

// What a test did to the mask, for the oracle.
struct MaskOp {
  // The kind decides which of the fields below reach the oracle: a clear sends the id and overlap
  // mode, a pair sends two values and the mode, and a stroke sends all but the second value.
  enum Kind { kPaint, kClear, kPair } kind = kPaint;
  glm::vec3 position{0.0f};
  float radius = 0.0f;
  int shape = 1;
  glm::mat4 rotation{1.0f};
  uint32_t id = 1;  // for pairs: the first value
  uint32_t second = 0;
  bool overlap = false;
  bool erase = false;
  bool eraseCurrent = false;
  // The renderer is told only whether this is nonzero; the oracle gets the number itself.
  float flat = 0.0f;

  // Hand-written JSON, one object per operation. Booleans are spelled out because a stream or
  // to_string would print 1 and 0.
  std::string Json() const {
    const std::string common = ", \"overlap\": " + std::string(overlap ? "true" : "false");
    if (kind == kClear) return "{\"op\": \"clear\", \"id\": " + std::to_string(id) + common + "}";
    if (kind == kPair) {
      return "{\"op\": \"pair\", \"first\": " + std::to_string(id) + ", \"second\": " + std::to_string(second) +
             common + "}";
    }
    return "{\"op\": \"paint\", \"position\": " + Vec(glm::value_ptr(position), 3) + ", \"radius\": " +
           Number(radius) + ", \"shape\": " + std::to_string(shape) + ", \"rotation\": " +
           Vec(glm::value_ptr(rotation), 16) + ", \"id\": " + std::to_string(id) + ", \"erase\": " +
           (erase ? "true" : "false") + ", \"eraseCurrent\": " + (eraseCurrent ? "true" : "false") +
           ", \"flat\": " + Number(flat) + common + "}";
  }
};

MaskOp ClearOp(uint32_t id, bool overlap = false) {
  MaskOp op;
  op.kind = MaskOp::kClear;
  op.id = id;
  op.overlap = overlap;
  return op;
}

MaskOp PairOp(uint32_t first, uint32_t second) {
  MaskOp op;
  op.kind = MaskOp::kPair;
  op.id = first;
  op.second = second;
  return op;
}

glm::mat4 Rotation(float degrees, const glm::vec3& axis) {
  return glm::rotate(glm::mat4(1.0f), glm::radians(degrees), axis);
}

// Fixture for tests that run the mask programs. Apply performs an operation on the renderer and
// notes it in m_ops, AddCase writes those notes and the resulting mask to files, and CheckCases
// hands all kept files to the oracle, which replays the notes and compares.
class MaskTest : public vxtest::VolumeRenderTest {
 protected:
  void SetUp() override {
    VolumeRenderTest::SetUp();
    // The base class may have skipped the test, and its return does not end this function. Without
    // the check the renderer would be built regardless.
    if (IsSkipped()) return;
    ConfigManager::SetVariable("interpolateVoxels", false);
    m_renderer = std::make_unique<DenseVoxelRenderer>();
    m_renderer->Init(100, 100);
    m_renderer->SetVolumeExtent(glm::vec3(1.0f));
    m_renderer->SetMaskDimensions(glm::ivec3(64));
  }

  void TearDown() override {
    // Freed before the base TearDown, while the context that owns its textures and programs is
    // still in use by this fixture.
    m_renderer.reset();
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glActiveTexture(GL_TEXTURE0);
    VolumeRenderTest::TearDown();
  }

  // Returns the voxels with x running fastest, then y, then z, the order the oracle files use.
  // Mask widths are multiples of 4, so rows of 2-byte voxels need no padding under OpenGL's
  // default pack alignment of 4.
  static std::vector<uint16_t> ReadMask(const VoxelBlockTexture& texture) {
    const glm::ivec3 size = texture.GetSize();
    std::vector<uint16_t> voxels(static_cast<size_t>(size.x) * size.y * size.z);
    glGetTextureImage(texture.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT,
                      static_cast<GLsizei>(voxels.size() * 2), voxels.data());
    return voxels;
  }

  std::string Write(const std::string& name, const void* data, size_t bytes) {
    const std::string path = m_folder.File(name);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before an oracle opens it.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    return path;
  }
  template <typename T>
  std::string Write(const std::string& name, const std::vector<T>& values) {
    return Write(name, values.data(), values.size() * sizeof(T));
  }

  // Applies one operation to the renderer's dense mask and records it.
  void Apply(const MaskOp& op) {
    // Set first because the mode decides which value an id stands for: 3 paints 4 when overlapping
    // and 3 when plain.
    m_renderer->SetOverlapMasks(op.overlap);
    if (op.kind == MaskOp::kClear) {
      m_renderer->ClearMask(op.id);
    } else if (op.kind == MaskOp::kPair) {
      m_renderer->SetRelabelPair(op.id, op.second);
    } else {
      // Each change of a setting saves the settings file.
      if (ConfigManager::GetVariable<bool>("eraseCurrentMask") != op.eraseCurrent)
        ConfigManager::SetVariable("eraseCurrentMask", op.eraseCurrent);
      m_renderer->SetMaskID(op.id);
      m_renderer->SetFlatStroke(op.flat != 0.0f);
      // The rotation goes in before Paint, which stores the shape in the last element of that
      // matrix.
      m_renderer->SetBrushRotation(op.rotation);
      m_renderer->Paint(op.position, op.radius, op.erase, op.shape);
    }
    // One pass per operation, so the operations act on the mask in the order in which they are
    // noted.
    m_renderer->UpdateMask(false);
    m_ops.push_back(op);
  }

  // Keeps the recorded operations and `mask` as one case for the oracle.
  void AddCase(const std::string& name, const std::vector<uint16_t>& mask, const glm::ivec3& dims,
               const std::string& place = "", glm::vec3 extent = glm::vec3(1.0f)) {
    // `place` is JSON text starting with a comma and is pasted in as it stands. The name is not
    // escaped, so it must hold no quotes or backslashes. The notes are kept: whoever starts
    // another case has to clear them, as FreshMask does.
    std::string json = "{\"name\": \"" + name + "\", \"dims\": [" + std::to_string(dims.x) + ", " +
                       std::to_string(dims.y) + ", " + std::to_string(dims.z) +
                       "], \"extent\": " + Vec(glm::value_ptr(extent), 3) + place + ", \"ops\": [";
    for (size_t i = 0; i < m_ops.size(); ++i) json += (i ? ",\n" : "") + m_ops[i].Json();
    json += "]}";
    // Every case adds two paths, so half the size is the number of the next case: with 4 paths
    // kept, the files are ops2.json and mask2.raw.
    const std::string index = std::to_string(m_cases.size() / 2);
    m_cases.push_back(Write("ops" + index + ".json", json.data(), json.size()));
    m_cases.push_back(Write("mask" + index + ".raw", mask));
  }

  // The oracle's replay of every case kept (one interpreter start).
  void CheckCases() {
    std::vector<std::string> args = {"strokes"};
    args.insert(args.end(), m_cases.begin(), m_cases.end());
    // Numbering starts again at 0 after this. Later cases overwrite the old files, which the
    // oracle has finished with once RunOracle returns.
    m_cases.clear();
    const vxtest::ProcessResult result = vxtest::RunOracle("maskpaint.py", args);
    EXPECT_ORACLE_OK(result);
    std::cout << result.output;
  }

  // A fresh zero mask of the current dimensions.
  void FreshMask() {
    // With false the mask comes back zeroed; FillMask passes true to upload what it has written
    // into the raster.
    m_renderer->RefreshMaskTexture(false);
    m_renderer->SetHasMaskData(true);
    // The oracle replays from an empty mask, so the notes must start empty whenever the mask does.
    m_ops.clear();
  }

  // Writes `fill(x, y, z)` into the renderer's mask raster and uploads it.
  void FillMask(const std::function<uint16_t(int, int, int)>& fill) {
    // Done before the raster is fetched, because a change of dimensions replaces the raster
    // object.
    FreshMask();
    Raster& raster = *m_renderer->GetMaskRaster();
    const glm::ivec3 size = raster.GetSize();
    // x runs fastest and z slowest. Callbacks that keep a counter or a random state rely on this
    // order to give the same mask every time.
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          reinterpret_cast<uint16_t*>(raster.GetScanLinePtr(y, z))[x] = fill(x, y, z);
    m_renderer->RefreshMaskTexture(true);
  }

  // World position of the centre of voxel v of a mask covering the volume.
  glm::vec3 VoxelCentre(const glm::ivec3& v) const {
    // The volume spans -0.5 to 0.5 on each axis, and adding 0.5 moves from a voxel's corner to its
    // centre. Voxel 20 of 64 lies at 20.5 / 64 - 0.5 = -0.1796875.
    return (glm::vec3(v) + 0.5f) / glm::vec3(m_renderer->GetMaskDimensions()) - 0.5f;
  }

  vxtest::TempDir m_folder;
  std::unique_ptr<DenseVoxelRenderer> m_renderer;
  std::vector<MaskOp> m_ops;
  std::vector<std::string> m_cases;
};

// Each case paints into a fresh 64^3 mask; the oracle replays it with numpy.
TEST_F(MaskTest, StrokesMatchNumpy) {
  MaskOp ball;
  ball.position = glm::vec3(0.1f, -0.05f, 0.02f);
  ball.radius = 0.3f;
  ball.id = 3;
  struct Case {
    const char* name;
    // Takes the base stroke by value, so what one case changes does not reach the next.
    std::function<void(MaskOp base)> run;
    glm::vec3 roiMin{0.0f}, roiMax{1.0f};
    glm::vec3 extent{1.0f};
  };
  const auto at = [](MaskOp op, glm::vec3 position, float radius, uint32_t id) {
    op.position = position;
    op.radius = radius;
    op.id = id;
    return op;
  };
  std::vector<Case> cases = {
      {"ball", [&](MaskOp op) { Apply(op); }},
      {"ball in a region box of an anisotropic volume",
       [&](MaskOp op) { Apply(at(op, glm::vec3(-0.2f, 0.3f, 0.0f), 0.35f, 9)); }, glm::vec3(0.2f, 0.3f, 0.25f),
       glm::vec3(0.8f, 0.7f, 0.9f), glm::vec3(1.0f, 1.5f, 0.75f)},
      {"rotated cylinder",
       [&](MaskOp op) {
         op.shape = 2;
         op.rotation = Rotation(30.0f, glm::vec3(1.0f, 0.0f, 0.0f)) * Rotation(20.0f, glm::vec3(0.0f, 1.0f, 0.0f));
         op.radius = 0.2f;
         Apply(op);
       }},
      {"flat stroke",
       [&](MaskOp op) {
         // Placed on the centre of a voxel, not on a border between two, with a flat value of
         // 1/64, the width of one voxel in this mask.
         op.position = VoxelCentre(glm::ivec3(30, 33, 40));
         op.flat = 1.0f / 64.0f;
         Apply(op);
       }},
      {"erase and erase-current",
       [&](MaskOp op) {
         Apply(at(op, glm::vec3(-0.1f, 0.0f, 0.0f), 0.25f, 3));
         Apply(at(op, glm::vec3(0.15f, 0.0f, 0.0f), 0.25f, 5));
         // Both erasers reach into the balls of id 3 and id 5. This one runs with eraseCurrent set
         // and the next without, so both forms of erasing meet both ids.
         MaskOp current = at(op, glm::vec3(0.0f, 0.1f, 0.0f), 0.2f, 3);
         current.erase = current.eraseCurrent = true;
         Apply(current);
         MaskOp all = at(op, glm::vec3(0.05f, -0.2f, 0.0f), 0.15f, 3);
         all.erase = true;
         Apply(all);
       }},
      {"clearing an id",
       [&](MaskOp op) {
         Apply(at(op, glm::vec3(-0.1f, 0.0f, 0.0f), 0.25f, 5));
         Apply(at(op, glm::vec3(0.15f, 0.0f, 0.0f), 0.25f, 7));
         Apply(ClearOp(5));
       }},
      {"overlapping ids",
       [&](MaskOp op) {
         op.overlap = true;
         // Ids 1 and 2 overlap and have bits 1 and 2, so the voxels they share hold 3. Clearing id
         // 2 at the end must take away its bit and leave the 1.
         Apply(at(op, glm::vec3(-0.1f, 0.0f, 0.0f), 0.25f, 1));
         Apply(at(op, glm::vec3(0.1f, 0.0f, 0.0f), 0.25f, 2));
         Apply(at(op, glm::vec3(0.0f, 0.25f, 0.0f), 0.2f, 16));
         Apply(at(op, glm::vec3(0.0f, -0.25f, 0.0f), 0.2f, 17));  // no bit: paints nothing
         Apply(at(op, glm::vec3(0.0f, 0.0f, 0.25f), 0.2f, 0));   // likewise
         MaskOp current = at(op, glm::vec3(0.0f, 0.0f, -0.1f), 0.15f, 1);
         current.erase = current.eraseCurrent = true;
         Apply(current);
         Apply(ClearOp(2, true));
       }},
      {"id pair",
       [&](MaskOp op) {
         Apply(at(op, glm::vec3(-0.1f, 0.0f, 0.0f), 0.25f, 5));
         Apply(at(op, glm::vec3(0.15f, 0.0f, 0.0f), 0.25f, 7));
         // Nothing was painted with 9 here, so the pair joins an id that has voxels with one that
         // has none.
         Apply(PairOp(9, 5));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is true only when the box is the whole volume, from 0 to 1 on each axis.
    m_renderer->SetRoi(c.roiMin, c.roiMax, c.roiMin == glm::vec3(0.0f) && c.roiMax == glm::vec3(1.0f));
    m_renderer->SetVolumeExtent(c.extent);
    FreshMask();
    c.run(ball);
    const std::string roi =
        ", \"roi\": [" + Vec(glm::value_ptr(c.roiMin), 3) + ", " + Vec(glm::value_ptr(c.roiMax), 3) + "]";
    AddCase(c.name, ReadMask(m_renderer->GetMaskTexture()), glm::ivec3(64), roi, c.extent);
  }
  // The setting belongs to the configuration and not to the renderer, so it would outlast this
  // test.
  ConfigManager::SetVariable("eraseCurrentMask", false);
  CheckCases();
}

// A changed size discards the mask; the pass that finds the change still
// paints into the new one.
TEST_F(MaskTest, NewDimensionsDiscardTheMask) {
  FreshMask();
  MaskOp op;
  op.radius = 0.3f;
  Apply(op);
  // Holding the old raster keeps its memory in use, so the new one cannot land at the same address
  // and make the inequality check below meaningless.
  const std::shared_ptr<Raster> before = m_renderer->GetMaskRaster();
  m_renderer->SetMaskDimensions(glm::ivec3(30, 32, 33));
  m_renderer->UpdateMask(false);
  // Rounded up to multiples of 4: 30 becomes 32 and 33 becomes 36.
  EXPECT_EQ(m_renderer->GetMaskTexture().GetSize(), glm::ivec3(32, 32, 36));
  EXPECT_NE(m_renderer->GetMaskRaster(), before);
  EXPECT_EQ(m_renderer->GetMaskRaster()->GetSize(), glm::ivec3(32, 32, 36));
  for (uint16_t v : ReadMask(m_renderer->GetMaskTexture())) ASSERT_EQ(v, 0);

  op.position = glm::vec3(0.2f);
  op.radius = 0.1f;
  // The first stroke went with the old mask, so the oracle must not replay it.
  m_ops.clear();
  // No update between the new size and the stroke: the single pass inside Apply has to do both.
  m_renderer->SetMaskDimensions(glm::ivec3(64));
  Apply(op);
  AddCase("stroke after two changes of size", ReadMask(m_renderer->GetMaskTexture()), glm::ivec3(64));
  CheckCases();

}

// The flags carry the id in their low bits. The callers add bit 10 to clear that id, or kHidden to
// paint without looking at the data. The brush rotation keeps its default.
StrokeRecord Record(const glm::vec3& position, float radius, int32_t flags) {
  StrokeRecord record;
  record.position = position;
  record.radius = radius;
  record.flags = flags;
  return record;
}

// The queue as the region-of-interest manager and peers fill it.
TEST_F(MaskTest, QueuedStrokes) {
  const glm::vec3 a(-0.1f, 0.0f, 0.05f), b(0.12f, 0.02f, 0.0f);
  for (bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlapping" : "plain");
    // First on a renderer that never had a mask: the first record is not lost.
    if (overlap) FreshMask();
    m_renderer->SetOverlapMasks(overlap);
    m_renderer->SetMaskID(2);
    // The queue brings ids of its own, 6 and 5. What the user had selected, id 2, must come out
    // unchanged.
    const uint16_t paintValue = m_renderer->GetPaintValue();
    m_renderer->QueueStroke(Record(a, 0.25f, 6 | StrokeRecord::kHidden));
    // Overlaps the ball of id 6, so in plain mode it replaces some of those voxels, while in
    // overlapping mode the shared ones keep both bits.
    m_renderer->QueueStroke(Record(b, 0.2f, 5 | StrokeRecord::kHidden));
    // Clears id 5 (the bit of 16 when overlapping) wherever the brush is.
    m_renderer->QueueStroke(Record(glm::vec3(0.4f), 0.05f, 5 + (1 << 10)));
    EXPECT_TRUE(m_renderer->HasQueuedStrokes());
    m_renderer->ProcessQueuedStrokes();
    EXPECT_FALSE(m_renderer->HasQueuedStrokes());
    EXPECT_EQ(m_renderer->GetPaintValue(), paintValue) << "the paint value is put back";
    EXPECT_FALSE(m_renderer->HasPendingPaintPass());
    // Queued strokes do not go through Apply, so they are noted by hand, in queue order because
    // the later one paints over the earlier.
    for (const auto& [position, radius, id] : {std::tuple{a, 0.25f, 6u}, std::tuple{b, 0.2f, 5u}}) {
      MaskOp op;
      op.position = position;
      op.radius = radius;
      op.id = id;
      op.overlap = overlap;
      m_ops.push_back(op);
    }
    m_ops.push_back(ClearOp(5, overlap));
    AddCase(overlap ? "queue, overlapping" : "queue", ReadMask(m_renderer->GetMaskTexture()), glm::ivec3(64));
  }
  m_renderer->SetOverlapMasks(false);
  CheckCases();
}

// Bit 12 paints also where the data is not shown; without it only shown
// voxels are painted.
TEST_F(MaskTest, HiddenStrokesIgnoreTheData) {
  FreshMask();
  VoxelBlockTexture data;
  data.Create();
  data.Upload(Raster::ConstructEmpty(Raster::R16, glm::ivec3(8)));  // all 0: below the thresholds
  data.Bind(0);
  QX::Shader* carve = m_renderer->GetCarveProgram();
  ASSERT_TRUE(carve->IsLinked());
  // glUniform4f writes to the program in use, so Use has to come before the thresholds are set.
  carve->Use();
  // The data is 0 everywhere and the lower threshold is 0.2, so no voxel counts as shown and a
  // stroke that respects the data has nothing to paint.
  glUniform4f(carve->GetUniform("u_nativeThresholdLow").location, 0.2f, 0.2f, 0.2f, 0.2f);
  glUniform4f(carve->GetUniform("u_nativeThresholdHigh").location, 1.0f, 1.0f, 1.0f, 1.0f);
  GLint visible = -1;
  // Without kHidden the stroke is tied to the data: u_paintVisible becomes 1 and the mask must
  // stay empty.
  m_renderer->QueueStroke(Record(glm::vec3(0.0f), 0.3f, 4));
  m_renderer->ProcessQueuedStrokes();
  glGetUniformiv(carve->GetProgram(), carve->GetUniform("u_paintVisible").location, &visible);
  EXPECT_EQ(visible, 1);
  for (uint16_t v : ReadMask(m_renderer->GetMaskTexture())) ASSERT_EQ(v, 0) << "nothing is shown there";

  m_renderer->QueueStroke(Record(glm::vec3(0.0f), 0.3f, 4 | StrokeRecord::kHidden));
  m_renderer->ProcessQueuedStrokes();
  glGetUniformiv(carve->GetProgram(), carve->GetUniform("u_paintVisible").location, &visible);
  EXPECT_EQ(visible, 0);
  // The position is left at its default, the origin, which is where the record was placed.
  MaskOp op;
  op.radius = 0.3f;
  op.id = 4;
  m_ops.push_back(op);
  AddCase("hidden stroke", ReadMask(m_renderer->GetMaskTexture()), glm::ivec3(64));
  CheckCases();
  data.Unbind();
}

// Records from a peer with unknown flag bits, ids without a bit, NaN or
// negative radii and NaN positions paint nothing outside the brush.
TEST_F(MaskTest, HostileStrokeRecordsPaintNothingOutsideTheBrush) {
  struct Case {
    const char* name;
    StrokeRecord record;
    bool overlap;
    // When false, the oracle is told of nothing but the earlier ball, so the record must leave the
    // mask as it was.
    bool paints;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sets bits 8, 11, 13 and 16 to 30 together. The id in the low bits must still be read as 3.
  const int32_t unknown = static_cast<int32_t>(0x7FFF0000u) | (1 << 8) | (1 << 11) | (1 << 13);
  StrokeRecord nanRotation = Record(glm::vec3(0.0f), 0.2f, 3 | StrokeRecord::kHidden);
  // One bad element is enough: the rotation alone must stop the stroke, as its position and radius
  // are ordinary.
  nanRotation.rotation[1][1] = nan;
  const Case cases[] = {
      {"unknown flag bits", Record(glm::vec3(0.1f), 0.2f, unknown | 3 | StrokeRecord::kHidden), false, true},
      {"id over 16, overlapping", Record(glm::vec3(0.0f), 0.3f, 20 | StrokeRecord::kHidden), true, false},
      {"clear of id 0", Record(glm::vec3(0.0f), 0.3f, (1 << 10) | StrokeRecord::kHidden), false, false},
      {"NaN radius", Record(glm::vec3(0.0f), nan, 3 | StrokeRecord::kHidden), false, false},
      {"negative radius", Record(glm::vec3(0.0f), -0.3f, 3 | StrokeRecord::kHidden), false, false},
      {"NaN position", Record(glm::vec3(nan, 0.0f, 0.0f), 0.3f, 3 | StrokeRecord::kHidden), false, false},
      {"NaN rotation", nanRotation, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMask();
    // Something painted before, which a clear of nothing must keep.
    MaskOp before;
    before.position = glm::vec3(-0.3f);
    before.radius = 0.1f;
    before.id = 2;
    Apply(before);
    m_renderer->SetOverlapMasks(c.overlap);
    // Id 1 has the value 1 in both modes, so the check after the queue needs no case for
    // overlapping.
    m_renderer->SetMaskID(1);
    m_renderer->QueueStroke(c.record);
    m_renderer->ProcessQueuedStrokes();
    EXPECT_EQ(m_renderer->GetPaintValue(), 1);
    if (c.paints) {
      MaskOp op;
      op.position = c.record.position;
      op.radius = c.record.radius;
      // Id 3 is fixed here because the one case that paints uses it; another painting case would
      // need its own id.
      op.id = 3;
      m_ops.push_back(op);
    }
    AddCase(c.name, ReadMask(m_renderer->GetMaskTexture()), glm::ivec3(64));
  }
  m_renderer->SetOverlapMasks(false);
  CheckCases();
}

// Probes: the most counted id under the brush (lowest on ties), the partner
// of mode 1 joined in the next pass, and the clear of mode 2.
TEST_F(MaskTest, ProbesFindIdsAndApplyPairs) {
  const glm::ivec3 centre(20, 32, 32);
  // Under a brush of radius 3 voxels at `centre`: 10 voxels each of ids 3
  // and 7; elsewhere a blob of 9 (under a second brush) and one of 4.
  int threes = 0, sevens = 0;
  FillMask([&](int x, int y, int z) -> uint16_t {
    const glm::ivec3 d = glm::ivec3(x, y, z) - centre;
    if (d.x == 0 && d.y == 0 && std::abs(d.z) <= 1) return 0;
    // Squared distance 4 takes in 9 voxels at d.x = -1 and 1 at d.x = -2, so each side gets
    // exactly 10. The middle plane, d.x = 0, stays unpainted and lies under the brush without
    // winning.
    if (glm::dot(glm::vec3(d), glm::vec3(d)) <= 4.0f) {
      if (d.x < 0 && threes < 10) return ++threes, 3;
      if (d.x > 0 && sevens < 10) return ++sevens, 7;
    }
    if (x >= 40 && x < 44 && y >= 30 && y < 34 && z >= 30 && z < 34) return 9;
    if (x >= 10 && x < 12 && y >= 10 && y < 12 && z >= 10 && z < 12) return 4;
    return 0;
  });
  ASSERT_EQ(threes, 10);
  ASSERT_EQ(sevens, 10);
  const float voxel = 1.0f / 64.0f;
  const glm::vec3 first = VoxelCentre(centre);
  // A radius of 2.5 voxels covers both groups of ten. The tie must give 3, the lower id. Probe
  // only sets the request; UpdateMask does the counting.
  m_renderer->Probe(first, 2.5f * voxel, 0);
  EXPECT_FALSE(m_renderer->HasPendingPaintPass());
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetProbedMaskID(), 3);

  // Mode 1 under the 9s: the partner is found, then the pair (3, 9) joins them.
  const std::vector<uint16_t> unchanged = ReadMask(m_renderer->GetMaskTexture());
  m_renderer->Probe(VoxelCentre(glm::ivec3(42, 32, 32)), 2.0f * voxel, 1);
  m_renderer->UpdateMask(false);
  // The id just found comes first and the one from the earlier plain probe second.
  EXPECT_EQ(m_renderer->GetProbedMaskPair(), (std::pair<uint16_t, uint16_t>(9, 3)));
  EXPECT_EQ(ReadMask(m_renderer->GetMaskTexture()), unchanged) << "the pair waits for the next pass";
  m_renderer->UpdateMask(false);
  std::vector<uint16_t> mask = ReadMask(m_renderer->GetMaskTexture());
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 9), 0);
  // The block of 9s is 4 voxels a side, so its 64 voxels join the 10 that were already 3.
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 3), 10 + 64);
  m_renderer->UpdateMask(false);  // nothing more is due
  EXPECT_EQ(ReadMask(m_renderer->GetMaskTexture()), mask);

  // Mode 2 over the 4s: found, then cleared everywhere in the next pass.
  m_renderer->Probe(VoxelCentre(glm::ivec3(11, 11, 11)), 2.0f * voxel, 2);
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetProbedMaskPair().first, 4);
  // `mask` was read before this probe, so it still shows the 2 x 2 x 2 voxels that are about to
  // go.
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 4), 8);
  EXPECT_TRUE(m_renderer->HasPendingPaintPass());
  m_renderer->UpdateMask(false);
  mask = ReadMask(m_renderer->GetMaskTexture());
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 4), 0);
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 7), 10);

  // A probe over nothing leaves the plain probe's id at 0.
  m_renderer->Probe(VoxelCentre(glm::ivec3(55, 55, 55)), 2.0f * voxel, 0);
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetProbedMaskID(), 0);

  // Overlapping: mode 2 over id 5 (bit 16) clears that bit, not id 16's.
  m_renderer->SetOverlapMasks(true);
  FillMask([](int x, int y, int z) -> uint16_t {
    const bool first = x >= 10 && x < 14 && y >= 10 && y < 14 && z >= 10 && z < 14;
    // Half of the 64 voxels hold only bit 16 and half hold 16 | 2 = 18. After the clear the first
    // half is 0 and the second half holds 2, hence the 32 expected below.
    if (first) return x < 12 ? 16 : 16 | 2;
    if (x >= 40 && x < 44 && y >= 40 && y < 44 && z >= 40 && z < 44) return 0x8000;
    return 0;
  });
  // The brush is centred on x = 10 with a radius of 1.5 voxels. It reaches x = 11 but not 12, so
  // it meets only the plain 16s and the probe gives a single bit.
  m_renderer->Probe(VoxelCentre(glm::ivec3(10, 12, 12)), 1.5f * voxel, 2);
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetProbedMaskPair().first, 16);
  m_renderer->UpdateMask(false);
  mask = ReadMask(m_renderer->GetMaskTexture());
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 0x8000), 64) << "id 16 kept";
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 2), 32) << "id 2 kept where it shared voxels with id 5";
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 16), 0);
  m_renderer->SetOverlapMasks(false);
}

// Per-block painting into a block mask at image unit 0, confined to the
// region box; probes raise the all-blocks pass that the octree driver runs in
// the next frame (requested -> pass -> off, as its OnDrawFinish does).
TEST_F(MaskTest, PaintMaskBlockConfinedToTheRegionAndAllBlocksPasses) {
  m_renderer->SetMaskType(true);
  m_renderer->SetMaskDimensions(glm::ivec3(32));
  VoxelBlockTexture block;
  block.Create();
  block.Upload(Raster::ConstructEmpty(Raster::R16, glm::ivec3(32)));
  // PaintMaskBlock works on whatever image is at unit 0, so the block is bound again before each
  // call.
  const auto bindBlock = [&] {
    glBindImageTexture(0, block.GetTextureID(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_R16UI);
  };
  // The block is the octant at the volume's lowest corner.
  const std::array<float, 6> box = {-0.5f, -0.5f, -0.5f, 0.0f, 0.0f, 0.0f};
  const std::array<float, 6> volume = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  // In world coordinates. The region ends at z = 0.3, beyond the block's top at 0, so on that side
  // it is the block that sets the limit.
  const std::array<float, 6> region = {-0.33f, -0.41f, -0.47f, -0.07f, -0.12f, 0.3f};
  m_renderer->SetMaskID(6);
  m_renderer->Paint(glm::vec3(-0.22f, -0.2f, -0.25f), 0.15f, false, 1);
  ASSERT_FALSE(m_renderer->IsBlockOutsideStroke(box));
  bindBlock();
  // False after a stroke; the probes further down return true.
  EXPECT_FALSE(m_renderer->PaintMaskBlock(box, volume, region));
  MaskOp op;
  op.position = glm::vec3(-0.22f, -0.2f, -0.25f);
  op.radius = 0.15f;
  op.id = 6;
  m_ops.push_back(op);
  // The same block and region for the oracle, measured from 0 to 1: 0.5 is added to each
  // coordinate, so -0.33 becomes 0.17 and 0.3 becomes 0.8.
  const std::string place =
      ", \"block\": [[0, 0, 0], [0.5, 0.5, 0.5]], \"region\": [[0.17, 0.09, 0.03], [0.43, 0.38, 0.8]]";
  AddCase("block", ReadMask(block), glm::ivec3(32), place);
  CheckCases();

  // A second id beside the first.
  m_renderer->SetMaskID(4);
  m_renderer->Paint(glm::vec3(-0.3f, -0.3f, -0.4f), 0.05f, false, 1);
  bindBlock();
  m_renderer->PaintMaskBlock(box, volume, region);
  const auto count = [&](uint16_t value) {
    const std::vector<uint16_t> mask = ReadMask(block);
    return std::count(mask.begin(), mask.end(), value);
  };
  // Counted after both strokes, since the second may have taken voxels from the first. The minimum
  // sizes below keep the later comparisons from passing on an almost empty mask.
  const auto sixes = count(6);
  const auto fours = count(4);
  ASSERT_GT(sixes, 100);
  ASSERT_GT(fours, 10);

  // Plain probe over the 4s, then mode 1 over the 6s: the pair (4, 6) is
  // applied to every block in the next frame.
  m_renderer->Probe(glm::vec3(-0.3f, -0.3f, -0.4f), 0.04f, 0);
  bindBlock();
  EXPECT_TRUE(m_renderer->PaintMaskBlock(box, volume, region));
  EXPECT_EQ(m_renderer->GetProbedMaskID(), 4);
  // A plain probe only remembers its id. Mode 1 or 2 is needed to request the all-blocks pass.
  EXPECT_FALSE(m_renderer->GetAllBlocksPassRequested());
  m_renderer->Probe(glm::vec3(-0.22f, -0.2f, -0.25f), 0.05f, 1);
  bindBlock();
  EXPECT_TRUE(m_renderer->PaintMaskBlock(box, volume, region));
  EXPECT_TRUE(m_renderer->GetAllBlocksPassRequested());
  EXPECT_TRUE(m_renderer->IsBlockOutsideStroke(box)) << "no more blocks this frame";
  // Finding the pair changes no voxel; the joining is left to the all-blocks pass.
  EXPECT_EQ(count(6), sixes);
  // Stands in for the driver's frame change: the request is dropped and the pass switched on.
  m_renderer->SetAllBlocksPassRequested(false);  // end of frame
  m_renderer->SetAllBlocksPass(true);
  bindBlock();
  EXPECT_FALSE(m_renderer->PaintMaskBlock(box, volume, region));
  EXPECT_EQ(count(6), 0);
  // The 6s turn into 4s, so no voxel may be lost: the new count is the sum of the two old ones.
  EXPECT_EQ(count(4), fours + sixes);
  m_renderer->SetAllBlocksPass(false);

  // Mode 2 over the 4s: cleared in every block of the next frame; the end
  // of that pass drops the clear, so later strokes paint again.
  m_renderer->Probe(glm::vec3(-0.3f, -0.3f, -0.4f), 0.04f, 2);
  bindBlock();
  EXPECT_TRUE(m_renderer->PaintMaskBlock(box, volume, region));
  EXPECT_TRUE(m_renderer->GetAllBlocksPassRequested());
  m_renderer->SetAllBlocksPassRequested(false);
  m_renderer->SetAllBlocksPass(true);
  bindBlock();
  m_renderer->PaintMaskBlock(box, volume, region);
  EXPECT_EQ(count(4), 0);
  m_renderer->SetAllBlocksPass(false);
  m_renderer->SetMaskID(5);
  // Painting with a new id after the pass proves that neither the pair nor the clear is still in
  // force.
  m_renderer->Paint(glm::vec3(-0.22f, -0.2f, -0.25f), 0.05f, false, 1);
  bindBlock();
  m_renderer->PaintMaskBlock(box, volume, region);
  EXPECT_GT(count(5), 10);
  m_renderer->SetMaskType(false);
}

// ---- Dilation and counts ----

class DilationTest : public MaskTest {
 protected:
  static constexpr int kSize = 32;

  void SetUp() override {
    MaskTest::SetUp();
    if (IsSkipped()) return;
    m_renderer->SetMaskDimensions(glm::ivec3(kSize));
    // The data: a band of values that lets growth through most voxels and
    // stops it at a slab and in scattered voxels.
    m_data = std::vector<uint16_t>(kSize * kSize * kSize);
    // A fixed seed gives the same data on every run, so a difference found by the oracle can be
    // reproduced.
    uint32_t state = 12345;
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
          state = state * 1664525u + 1013904223u;
          // Blocks the slab at x = 20 and 21 and, by chance, about 40 in 256 of the other voxels.
          // The test uses the upper bits of the state because the low bits of such a generator
          // repeat quickly.
          const bool blocked = (x >= 20 && x < 22) || (state >> 24) < 40;
          // Blocked voxels get 60000, above the band's upper end of 30000. In the others the shift
          // leaves 12 bits, at most 4095, so they hold 10000 to 14095 and lie within the band.
          m_data[(z * kSize + y) * kSize + x] = blocked ? 60000 : static_cast<uint16_t>(10000 + (state >> 20) % 20000);
        }
    Raster raster = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kSize));
    // Copies everything from the first row in one go, which relies on the raster's rows and planes
    // following each other without gaps.
    std::memcpy(raster.GetScanLinePtr(0, 0), m_data.data(), m_data.size() * 2);
    m_blockTexture.Create();
    m_blockTexture.Upload(raster);
    // A single block from 0 to 1 on each axis, so the one data texture covers the whole mask.
    m_renderer->SetDilationBlocks({{glm::vec3(0.0f), glm::vec3(1.0f), m_blockTexture.GetTextureID()}});
  }

  // Id 1 a 3^3 cube, id 2 a 2^3 cube, far apart.
  void TwoBlobs() {
    FillMask([](int x, int y, int z) -> uint16_t {
      if (x >= 5 && x < 8 && y >= 5 && y < 8 && z >= 5 && z < 8) return 1;
      if (x >= 14 && x < 16 && y >= 20 && y < 22 && z >= 20 && z < 22) return 2;
      return 0;
    });
  }

  // One cycle: copy, grow, copy back with a recount.
  void Cycle() {
    // Each UpdateMask carries out one state and moves to the next. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    for (int state : {1, 2, 3}) {
      ASSERT_EQ(m_renderer->GetDilationState(), state);
      m_renderer->UpdateMask(false);
    }
  }

  static std::vector<uint32_t> Bincount(const std::vector<uint16_t>& mask) {
    std::vector<uint32_t> counts(65536, 0);
    for (uint16_t v : mask) ++counts[v];
    return counts;
  }

  std::vector<uint16_t> m_data;
  VoxelBlockTexture m_blockTexture;
  // Divided by 65535 because the 16-bit data is compared as a fraction of its full range: 10000
  // becomes about 0.153 and 30000 about 0.458.
  const glm::vec2 m_band{10000.0f / 65535.0f, 30000.0f / 65535.0f};
};

// One growth step equals scipy's binary dilation by the 6-connected cross
// inside the threshold band, for every id, the current id only, or with an
// axis locked; the cycle ends in state 1 with fresh counts.
TEST_F(DilationTest, GrowthMatchesScipy) {
  struct Case {
    const char* name;
    bool currentOnly;
    int dirLock;
  };
  for (const Case& c : {Case{"every id", false, 0}, Case{"current id", true, 0}, Case{"z locked", false, 3},
                        Case{"x locked", false, 1}}) {
    SCOPED_TRACE(c.name);
    ConfigManager::SetVariable("dilateCurrentMask", c.currentOnly);
    ConfigManager::SetVariable("dilateDirLock", c.dirLock);
    TwoBlobs();
    // Id 2 is the one that may grow when only the current id does; in the other cases both blobs
    // may.
    m_renderer->SetMaskID(2);
    // Read before dilation starts, as this is the mask the oracle grows by one step for itself.
    const std::vector<uint16_t> before = ReadMask(m_renderer->GetMaskTexture());
    m_renderer->SetAllowDilation(true);
    m_renderer->StartDilation(0, m_band);
    Cycle();
    EXPECT_EQ(m_renderer->GetDilationState(), 1);
    const std::vector<uint16_t> after = ReadMask(m_renderer->GetMaskTexture());
    // The counts come from the cycle itself, with no call to RecountMaskVoxels, and must match a
    // count made here from the mask read back.
    EXPECT_EQ(m_renderer->GetMaskVoxelCounts(), Bincount(after)) << "counts of the grown mask";
    // Mask id 0 tells the oracle to grow every id; 2 limits it to the current one.
    const std::string spec = "{\"dims\": [32, 32, 32], \"band\": [" + Number(m_band.x) + ", " + Number(m_band.y) +
                             "], \"maskID\": " + (c.currentOnly ? "2" : "0") +
                             ", \"dirLock\": " + std::to_string(c.dirLock) + "}";
    const vxtest::ProcessResult result =
        vxtest::RunOracle("maskpaint.py", {"dilate", Write("spec.json", spec.data(), spec.size()),
                                           Write("before.raw", before), Write("data.raw", m_data),
                                           Write("after.raw", after)});
    EXPECT_ORACLE_OK(result);
    std::cout << c.name << ": " << result.output;
    m_renderer->StopDilation();
  }
  // Both settings are kept in the configuration and would change how later tests dilate.
  ConfigManager::SetVariable("dilateCurrentMask", false);
  ConfigManager::SetVariable("dilateDirLock", 0);
}

// The limit taken from id 1's count: id 1 does not grow, id 2 grows to
// exactly that count over the cycles; a step with dilation not allowed ends
// it.
TEST_F(DilationTest, CountLimitStopsGrowthAndDisallowingEndsIt) {
  TwoBlobs();
  // Needed before the limit can be taken: without counts SetCountLimitFromMask leaves the limit
  // off.
  m_renderer->RecountMaskVoxels();
  m_renderer->SetCountLimitFromMask(1);
  ASSERT_TRUE(m_renderer->HasCountLimit());
  // Id 1 is a cube of 3 voxels a side, so its count is 27.
  EXPECT_EQ(m_renderer->GetCountLimit(), 27u);
  m_renderer->SetAllowDilation(true);
  // The band from 0 to 1 lets growth through all the data, so only the limit can stop it.
  m_renderer->StartDilation(0, glm::vec2(0.0f, 1.0f));
  for (int cycle = 0; cycle < 3; ++cycle) Cycle();
  const std::vector<uint32_t>& counts = m_renderer->GetMaskVoxelCounts();
  EXPECT_EQ(counts[1], 27u);
  // Free growth would take the cube of 8 voxels to 32 in one step, 4 more on each of its 6 faces.
  // Ending at exactly 27 shows that the limit cuts in partway through a step.
  EXPECT_EQ(counts[2], 27u);

  m_renderer->SetCountLimitFromMask(0);
  EXPECT_FALSE(m_renderer->HasCountLimit());
  // The last cycle ended in state 1, so dilation is still running; the next update must end it
  // without touching the mask.
  m_renderer->SetAllowDilation(false);
  const std::vector<uint16_t> before = ReadMask(m_renderer->GetMaskTexture());
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetDilationState(), 0);
  EXPECT_EQ(ReadMask(m_renderer->GetMaskTexture()), before);
  // Starting again does not get round the switch: the first update puts the state back to 0.
  m_renderer->StartDilation(0, glm::vec2(0.0f, 1.0f));
  m_renderer->UpdateMask(false);
  EXPECT_EQ(m_renderer->GetDilationState(), 0);
}

// RecountMaskVoxels equals numpy's bincount over every 16-bit value.
TEST_F(MaskTest, RecountEqualsNumpyBincount) {
  m_renderer->SetMaskDimensions(glm::ivec3(64, 48, 36));
  uint32_t state = 99;
  FillMask([&](int x, int y, int z) -> uint16_t {
    // Advanced for every voxel, also those that return a fixed value below, so the pattern depends
    // only on the order in which FillMask visits them.
    state = state * 1664525u + 1013904223u;
    if (x < 20) return 0;
    if (y < 24) return static_cast<uint16_t>(1 + (z % 5));
    // One row of 44 voxels, x from 20 to 63, holds the highest value and so fills the last
    // counter.
    if (z == 35 && y == 47) return 65535;
    return static_cast<uint16_t>(state >> 16);
  });
  m_renderer->RecountMaskVoxels();
  const std::vector<uint32_t>& counts = m_renderer->GetMaskVoxelCounts();
  ASSERT_EQ(counts.size(), 65536u);
  const vxtest::ProcessResult result = vxtest::RunOracle(
      "maskpaint.py", {"counts", Write("mask.raw", ReadMask(m_renderer->GetMaskTexture())), Write("counts.raw", counts)});
  EXPECT_ORACLE_OK(result);
  std::cout << result.output;
  // The last counter also has to work as a limit, which would fail if the table stopped one short.
  m_renderer->SetCountLimitFromMask(65535);
  EXPECT_TRUE(m_renderer->HasCountLimit());
  EXPECT_EQ(m_renderer->GetCountLimit(), counts[65535]);
}

TEST_F(MaskTest, ComputeProgramsLink) {
  EXPECT_TRUE(m_renderer->GetCarveProgram()->IsLinked());
  EXPECT_TRUE(m_renderer->GetCountProgram()->IsLinked());
  EXPECT_TRUE(m_renderer->GetDilateProgram()->IsLinked());
  EXPECT_TRUE(m_renderer->GetMaskOctreeProgram()->IsLinked());
  // Asking twice must give the same object.
  EXPECT_EQ(m_renderer->GetCarveProgram(), m_renderer->GetCarveProgram()) << "built once";
}

}  // namespace
