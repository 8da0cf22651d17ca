// Instanced spheres on the headless context, with a session core over the
// shipped data: the picture and the instance buffers checked by an
// independent oracle, an empty frame, refused input and unusable models.
#include "geometryrenderer/primativemeshrenderer.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/core.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 256;
// A NaN passes neither a "below 0" nor an "above 1" comparison, so the tests using it need the
// renderer to look for NaN explicitly.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One input to AddInstance, with the colour as the caller gives it; the renderer makes it linear
// only when it stores it.
struct Sphere {
  glm::mat4 transform;
  glm::vec4 color;
};

// The product is translate * rotate * scale, so scaling and turning happen around the model's own
// origin and leave the position alone: Place({1.1, 0.9, 0.5}, 6, 40) still puts that origin at
// exactly (1.1, 0.9, 0.5).
glm::mat4 Place(const glm::vec3& at, float scale, float degrees = 0.0f) {
  return glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), at), glm::radians(degrees), glm::vec3(0.3f, 1.0f, 0.2f)),
                    glm::vec3(scale));
}

// Draw calls since the last close of the frame counters.
int DrawCallsOf(const std::function<void()>& draw) {
  // Closing the counters first discards whatever was drawn before, so the second close covers
  // draw() alone.
  QX::FrameStatistics::Get().EndFrame(0.0f);
  draw();
  QX::FrameStatistics::Get().EndFrame(0.0f);
  return QX::FrameStatistics::Get().GetLastDrawCalls();
}

// The float contents of the buffer range behind a buffer texture.
std::vector<float> ReadTextureBuffer(GLuint texture) {
  // The texture stays bound to GL_TEXTURE_BUFFER on return; callers set the binding back to 0 once
  // they have read what they need.
  glBindTexture(GL_TEXTURE_BUFFER, texture);
  GLint buffer = 0, offset = 0, size = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING, &buffer);
  // Offset and size limit the read to the range the texture sees, so a buffer that is split into
  // parts yields only the part attached now.
  glGetTexLevelParameteriv(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_OFFSET, &offset);
  glGetTexLevelParameteriv(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_SIZE, &size);
  // The size is in bytes: one 64-byte matrix gives 16 floats. With no buffer attached or a size of
  // 0 the read below is skipped.
  std::vector<float> values(static_cast<size_t>(size) / sizeof(float));
  if (buffer != 0 && size > 0) glGetNamedBufferSubData(static_cast<GLuint>(buffer), offset, size, values.data());
  return values;
}

// A full session core over the shipped data folder, with its camera at
// (0, 0, 5) looking at the origin, and a 256 x 256 sRGB target.
class InstancedSpheresTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // A skip returns from SetUp here and the test body does not run, but TearDown still does, with
    // m_core null.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    // The data folder has to be in place before the Core is built, because the tests expect the
    // sphere model to be loaded as soon as the Core exists.
    vxtest::UseShippedDataFolder();
    // GL errors stay recorded until they are read, and the context is shared. Draining them here
    // makes the later glGetError checks speak for this test only.
    while (glGetError() != GL_NO_ERROR) {
    }
    m_core = std::make_unique<Core>(glm::ivec2(96, 96));
    QX::Camera& camera = *m_core->GetCamera();
    vxtest::LookAtOrigin(camera);
    // Init reports success as 0.
    ASSERT_EQ(m_target.Init(kSize, kSize, true, false, true, true), 0);
  }
  void TearDown() override {
    // The Core goes before the text engine singleton and the base fixture it was built on top of.
    // The queue and the target are members and live until the fixture itself is destroyed.
    m_core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  PrimativeMeshRenderer& Spheres() { return *m_core->GetInstancedMeshRenderer(); }
  QX::Mesh& SphereMesh() {
    // The cast to a reference throws std::bad_cast on another mesh type. Indexing the first proxy
    // needs a loaded model, which is why the tests assert IsLoaded() before they come here.
    return dynamic_cast<QX::Mesh&>(*Spheres().GetSphereNode()->m_proxies[0].GetMesh());
  }
  // The scene pass's state around the spheres: a cleared sRGB view, back
  // faces culled, no depth test.
  void BeginView(const glm::vec4& background) {
    m_target.Bind();
    glViewport(0, 0, kSize, kSize);
    // With sRGB conversion off the clear stores the background as given, so 0.15 becomes about 38
    // of 255. Turned on again below, it makes the spheres' linear colours get encoded on write and
    // blended in linear light.
    glDisable(GL_FRAMEBUFFER_SRGB);
    glClearColor(background.r, background.g, background.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    // Without a depth test the later instance covers the earlier one, so the order of the instance
    // list is visible in the picture.
    glDisable(GL_DEPTH_TEST);
  }
  // Reads whichever framebuffer is bound, so it must run after BeginView and the draw, before
  // anything else is bound or drawn.
  std::string WritePicture(const std::string& name) {
    std::vector<unsigned char> pixels(static_cast<size_t>(kSize) * kSize * 4), flipped(pixels.size());
    // Alignment 1 packs the rows tightly, matching the row size computed below.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    const size_t row = static_cast<size_t>(kSize) * 4;
    // glReadPixels delivers the bottom row first and the picture is written top row first, so
    // output row 0 comes from row 255.
    for (int y = 0; y < kSize; ++y) std::memcpy(&flipped[y * row], &pixels[(kSize - 1 - y) * row], row);
    const std::string path = vxtest::TestPicturePath(name);
    EXPECT_TRUE(vxtest::WritePng(path, kSize, kSize, flipped.data()));
    return path;
  }
  std::string WriteNumbers(const std::string& name, const std::vector<std::vector<float>>& rows) {
    const std::string path = Home() + "/" + name;
    std::ofstream out(path);
    // Nine significant digits are enough for a float to survive the way to decimal text and back
    // unchanged.
    out.precision(9);
    for (const std::vector<float>& row : rows) {
      for (float v : row) out << v << ' ';
      out << '\n';
    }
    return path;
  }
  std::string WriteFloats(const std::string& name, const std::vector<float>& values) {
    const std::string path = Home() + "/" + name;
    // Raw bytes avoid any rounding by text. The temporary stream closes at the end of the
    // statement, so the file is complete before an oracle opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    return path;
  }
  // glm stores matrices column by column, so the translation ends up in elements 12 to 14.
  static std::vector<float> Flat(const glm::mat4& m) { return {glm::value_ptr(m), glm::value_ptr(m) + 16}; }

  // Null until SetUp has a current context, and null again after TearDown.
  std::unique_ptr<Core> m_core;
  QX::RenderQueue m_queue;
  QX::FBO m_target;
};

TEST_F(InstancedSpheresTest, SpheresLandAtTheirCentresInTheirColoursAndTheBuffersHoldThemInOrder) {
  ASSERT_TRUE(Spheres().IsLoaded());
  const std::vector<Sphere> spheres = {
      {Place({-1.2f, 0.7f, 0.0f}, 8.0f), {0.9f, 0.2f, 0.1f, 1.0f}},
      {Place({1.1f, 0.9f, 0.5f}, 6.0f, 40.0f), {0.1f, 0.8f, 0.3f, 1.0f}},
      {Place({1.0f, -1.0f, -1.0f}, 10.0f, -75.0f), {0.25f, 0.3f, 0.95f, 1.0f}},
      // Half transparent over the background.
      {Place({-1.0f, -0.9f, 0.0f}, 8.0f), {1.0f, 0.9f, 0.1f, 0.5f}},
  };
  // Each row has 20 numbers: the 16 of the matrix, then the colour as it was passed in, not yet
  // linear. Making it linear is left to the oracle, independently of the renderer.
  std::vector<std::vector<float>> rows;
  for (const Sphere& s : spheres) {
    Spheres().AddInstance(s.transform, s.color);
    std::vector<float> row = Flat(s.transform);
    row.insert(row.end(), {s.color.r, s.color.g, s.color.b, s.color.a});
    rows.push_back(row);
  }
  BeginView(glm::vec4(0.15f, 0.2f, 0.45f, 1.0f));
  // The draw leaves the instance list as it is, which the second draw at the end of this test
  // relies on.
  EXPECT_EQ(DrawCallsOf([&] { Spheres().NonGUIDraw(m_queue); }), 1) << "all spheres go in one draw";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  const QX::Camera& camera = *m_core->GetCamera();
  std::vector<float> view = Flat(camera.GetProjectionMatrix());
  const std::vector<float> viewMatrix = Flat(camera.GetViewMatrix());
  // The view file is a single row of 32 numbers, projection first and view matrix second.
  view.insert(view.end(), viewMatrix.begin(), viewMatrix.end());
  const std::string instances = WriteNumbers("instances.txt", rows);
  const std::string model = std::string(VOXENTA_DATA_DIR) + "/" + PrimativeMeshRenderer::kModelPath;
  // The picture is read while this argument list is evaluated, so m_target must still be bound and
  // hold only the draw above.
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "instancedspheres.py",
      {"picture", model, instances, WriteNumbers("view.txt", {view}), WritePicture("instanced_spheres")}));

  // After the draw the two buffer textures still refer to the range that was uploaded for it, so
  // reading through them shows what the shader was given.
  QX::MeshBuffer& buffers = SphereMesh().GetBuffers();
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "instancedspheres.py", {"buffers", model, instances,
                              WriteFloats("matrices.bin", ReadTextureBuffer(buffers.GetMatrixTexture())),
                              WriteFloats("colors.bin", ReadTextureBuffer(buffers.GetColorTexture()))}));
  glBindTexture(GL_TEXTURE_BUFFER, 0);

  // A second view of the frame draws them again; the clear ends the frame.
  EXPECT_EQ(DrawCallsOf([&] { Spheres().NonGUIDraw(m_queue); }), 1);
  Spheres().ClearInstances();
  EXPECT_EQ(Spheres().GetInstanceCount(), 0u);
  // The clear has to empty the colour list along with the matrices, or the next frame's colours
  // would no longer line up with its transforms.
  EXPECT_TRUE(Spheres().GetSphereNode()->m_proxies[0].GetColors().empty());
}

// A view's draw may still be running when later views (of later frames) write
// their spheres: each half of the target equals its spheres drawn alone.
TEST_F(InstancedSpheresTest, LaterViewsDoNotOverwriteSpheresAnEarlierDrawStillReads) {
  ASSERT_TRUE(Spheres().IsLoaded());
  const std::vector<Sphere> first = {
      {Place({-1.0f, 0.8f, 0.0f}, 10.0f), {0.9f, 0.2f, 0.1f, 1.0f}},
      {Place({0.6f, -0.4f, 0.5f}, 8.0f, 30.0f), {0.2f, 0.3f, 0.95f, 0.5f}},
      {Place({0.0f, 0.0f, -1.0f}, 12.0f), {0.1f, 0.8f, 0.3f, 1.0f}},
  };
  // Many faint layers over the whole view keep the rasteriser busy, so the
  // next view's upload finds this draw still running.
  const auto addFirst = [&] {
    // At alpha 0.02 a layer leaves 98 percent of what lies below, and 200 of them leave 0.98^200,
    // about 2 percent. The three spheres are added after the layers and so stay visible on top of
    // the white.
    for (int layer = 0; layer < 200; ++layer)
      Spheres().AddInstance(Place({0.0f, 0.0f, 0.0f}, 60.0f), {1.0f, 1.0f, 1.0f, 0.02f});
    for (const Sphere& s : first) Spheres().AddInstance(s.transform, s.color);
  };
  // The spheres step diagonally through the view, so a wrong or missing matrix moves pixels: with
  // 40 of them x runs from -1.5 to 1.62.
  const auto addOthers = [&](int count) {
    for (int i = 0; i < count; ++i)
      Spheres().AddInstance(Place({-1.5f + 0.08f * i, 1.0f - 0.05f * i, 0.2f}, 9.0f), {0.1f, 0.9f, 0.9f, 1.0f});
  };
  const int half = kSize / 2;
  const auto readHalf = [&](int x) {
    std::vector<unsigned char> pixels(static_cast<size_t>(half) * kSize * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, 0, half, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  };
  const glm::vec4 background(0.15f, 0.2f, 0.45f, 1.0f);
  // One view's spheres alone in one half of the target, finished.
  const auto alone = [&](const std::function<void()>& add, int x) {
    // BeginView clears the whole target and sets the full viewport, so the half's viewport must be
    // set after it.
    BeginView(background);
    glViewport(x, 0, half, kSize);
    add();
    Spheres().NonGUIDraw(m_queue);
    Spheres().ClearInstances();
    // Waiting here keeps the reference picture free of overlap: no draw is still reading the
    // instance buffer when the next upload comes.
    glFinish();
    return readHalf(x);
  };
  // The first view is the same in all cases and is rendered once; the later views' reference
  // depends on their count and is made per case.
  const std::vector<unsigned char> firstAlone = alone(addFirst, 0);

  const struct {
    const char* name;
    int laterViews;
    int laterCount;
  } cases[] = {
      {"one later view", 1, 3},
      {"more later views than the buffer has parts", 5, 3},
      {"a later view needing more room", 1, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> othersAlone = alone([&] { addOthers(c.laterCount); }, half);
    BeginView(background);
    glViewport(0, 0, half, kSize);
    addFirst();
    Spheres().NonGUIDraw(m_queue);
    // Clearing empties the lists while the draw may still be running. There is deliberately no
    // glFinish between here and the later uploads, since waiting would hide an overwrite.
    Spheres().ClearInstances();
    glViewport(half, 0, half, kSize);
    // The later views repeat the same opaque spheres at the same place, so five passes must leave
    // the same pixels as the single pass in othersAlone.
    for (int view = 0; view < c.laterViews; ++view) {
      addOthers(c.laterCount);
      Spheres().NonGUIDraw(m_queue);
      Spheres().ClearInstances();
    }
    // The comparison is exact to the byte, without tolerance. A matrix or colour overwritten
    // during the first draw would shift or recolour its half.
    EXPECT_TRUE(readHalf(0) == firstAlone);
    EXPECT_TRUE(readHalf(half) == othersAlone);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

TEST_F(InstancedSpheresTest, WithoutSpheresNothingIsDrawnAndNoStateChanges) {
  ASSERT_TRUE(Spheres().IsLoaded());
  EXPECT_EQ(Spheres().GetInstanceCount(), 0u) << "a fresh renderer holds no sphere of its own";
  struct Probe {
    GLenum name;
    GLint value;
  };
  // glGetIntegerv reports an enabled capability as 0 or 1, so switches, bindings and blend factors
  // can share one list.
  std::vector<Probe> probes = {{GL_BLEND, 0},
                               {GL_DEPTH_TEST, 0},
                               {GL_CULL_FACE, 0},
                               {GL_CURRENT_PROGRAM, 0},
                               {GL_ACTIVE_TEXTURE, 0},
                               {GL_TEXTURE_BINDING_BUFFER, 0},
                               {GL_ARRAY_BUFFER_BINDING, 0},
                               {GL_BLEND_SRC_RGB, 0},
                               {GL_BLEND_DST_RGB, 0},
                               {GL_BLEND_EQUATION_RGB, 0}};
  auto read = [](std::vector<Probe>& list) {
    for (Probe& p : list) glGetIntegerv(p.name, &p.value);
  };
  BeginView(glm::vec4(0.0f));
  // Texture unit 3 and ONE, ONE are not the defaults, so code that sets state and then puts the
  // defaults back is noticed as well.
  glActiveTexture(GL_TEXTURE3);
  glBlendFunc(GL_ONE, GL_ONE);
  read(probes);
  // The copy takes over the names; its values are overwritten by each read.
  std::vector<Probe> after = probes;
  // The first round sees a list that was never filled, the second one that was filled and then
  // cleared.
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(DrawCallsOf([&] { Spheres().NonGUIDraw(m_queue); }), 0);
    read(after);
    for (size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(after[i].value, probes[i].value) << "GL state 0x" << std::hex << probes[i].name << " changed";
    // A frame whose spheres were all cleared is empty again.
    Spheres().AddInstance(Place({0.0f, 0.0f, 0.0f}, 4.0f), glm::vec4(1.0f));
    Spheres().ClearInstances();
  }
  // The context outlives this test, so the changed texture unit and blend factors are set back for
  // whatever runs next.
  glActiveTexture(GL_TEXTURE0);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// A long frame of spheres with refused and clamped ones among them: the
// model's matrix list holds the kept transforms bit for bit and in order,
// the sphere's colour list their clamped colours made linear (powf's own
// values at the table's points k / 4096, alpha as clamped, -0 as +0), and
// the same again in the next frame, whose lists start with room to spare.
TEST_F(InstancedSpheresTest, TheListsHoldEveryKeptSphereInOrder) {
  ASSERT_TRUE(Spheres().IsLoaded());
  vxtest::LogCapture log;
  // Comparing the bits tells -0 from +0, which == treats as equal.
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; };
  const float inf = std::numeric_limits<float>::infinity();
  struct Kind {
    const char* what;
    bool keep;
  };
  // Indexed by i % 8. Of the 3000 spheres each kind gets 375, and the three refused kinds leave
  // 1875 kept per frame.
  const Kind kinds[] = {{"plain", true},          {"at a table point", true}, {"NaN in the transform", false},
                        {"infinity in it", false}, {"NaN in the colour", false}, {"outside 0..1", true},
                        {"with -0", true},         {"plain again", true}};
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    std::vector<glm::mat4> transforms;
    std::vector<glm::vec4> clamped;
    // Runs parallel to the two lists above and marks the spheres whose colours must match bit for
    // bit.
    std::vector<bool> points;
    for (int i = 0; i < 3000; ++i) {
      const int kind = i % 8;
      const float f = static_cast<float>(i);
      // Every i gives another position, scale and angle, so a swapped or missing sphere shows at
      // its index.
      glm::mat4 transform = Place({0.001f * f, -0.002f * f, 0.5f}, 0.5f + 1e-4f * f, 0.37f * f);
      glm::vec4 colour(std::fmod(f * 0.618f, 1.0f), std::fmod(f * 0.377f, 1.0f), 0.25f, std::fmod(f * 0.01f, 1.0f));
      // The red channel walks through table points, such as 9 / 4096 at i = 9, while green at 1
      // and blue at 0 hit both ends of the table.
      if (kind == 1) colour = glm::vec4(static_cast<float>(i % 4097) / 4096.0f, 1.0f, 0.0f, 0.5f);
      // glm indexes by column, then row: this element belongs to the rotated and scaled part,
      // while [3][0] below is the x of the translation. Both parts must be checked.
      if (kind == 2) transform[1][2] = kNaN;
      if (kind == 3) transform[3][0] = -inf;
      if (kind == 4) colour.g = kNaN;
      if (kind == 5) colour = glm::vec4(1.5f, -0.25f, 0.5f, 2.0f);
      if (kind == 6) colour = glm::vec4(-0.0f, 0.5f, -0.0f, -0.0f);
      Spheres().AddInstance(transform, colour);
      if (!kinds[kind].keep) continue;
      transforms.push_back(transform);
      // Adding +0 turns -0 into +0 and changes no other value. The colour (1.5, -0.25, 0.5, 2) is
      // expected as (1, 0, 0.5, 1).
      clamped.push_back(glm::clamp(colour, glm::vec4(0.0f), glm::vec4(1.0f)) + glm::vec4(0.0f));
      points.push_back(kind == 1);
    }
    const std::vector<glm::mat4>& matrices = Spheres().GetModel()->m_localMatrices;
    const std::vector<glm::vec4>& colours = Spheres().GetSphereNode()->m_proxies[0].GetColors();
    // The sizes are asserted first because the loop below indexes both lists by the kept spheres.
    ASSERT_EQ(Spheres().GetInstanceCount(), transforms.size());
    ASSERT_EQ(matrices.size(), transforms.size());
    ASSERT_EQ(colours.size(), transforms.size());
    for (size_t i = 0; i < transforms.size(); ++i) {
      ASSERT_EQ(std::memcmp(&matrices[i], &transforms[i], sizeof(glm::mat4)), 0) << "sphere " << i;
      for (int k = 0; k < 3; ++k) {
        const float expected = std::pow(clamped[i][k], 2.2f);
        if (points[i]) {
          ASSERT_TRUE(same(colours[i][k], expected)) << "sphere " << i << " channel " << k;
        } else {
          // Between table points a small error is allowed: 2e-7 is about three steps of a float
          // just below 1.
          ASSERT_NEAR(colours[i][k], expected, 2e-7f) << "sphere " << i << " channel " << k;
        }
      }
      ASSERT_TRUE(same(colours[i].a, clamped[i].a)) << "sphere " << i << ": alpha " << colours[i].a;
    }
    // The upload alone returns the number of instances it took, so the long list is exercised
    // without the cost of drawing it.
    EXPECT_EQ(Spheres().UploadInstances(), static_cast<int>(transforms.size()));
    Spheres().ClearInstances();
  }
  // Two kinds have a bad transform, which makes 1500 refusals over both frames but a single
  // message. Clearing the frame does not make the renderer log again.
  EXPECT_EQ(log.Count("not finite"), 1) << log.Text();
  EXPECT_EQ(log.Count("NaN"), 1) << log.Text();
  EXPECT_EQ(log.Count("clamped"), 1) << log.Text();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(InstancedSpheresTest, BadInstancesAreDroppedOrClampedAndABurstIsCappedAndReturned) {
  ASSERT_TRUE(Spheres().IsLoaded());
  vxtest::LogCapture log;
  glm::mat4 nanTransform = Place({0.0f, 0.0f, 0.0f}, 4.0f);
  nanTransform[3][1] = kNaN;
  glm::mat4 infiniteTransform(1.0f);
  infiniteTransform[0][0] = std::numeric_limits<float>::infinity();
  // The last member is the expected stored colour: clamped first, then raised to 2.2, so 2.0 gives
  // 1 and 0.5 gives about 0.218. Alpha is clamped only, so 0.5 stays 0.5.
  const struct {
    glm::mat4 transform;
    glm::vec4 color;
    bool kept;
    glm::vec4 linear;
  } cases[] = {
      {nanTransform, glm::vec4(1.0f), false, {}},
      {infiniteTransform, glm::vec4(1.0f), false, {}},
      {glm::mat4(1.0f), {0.5f, kNaN, 0.5f, 1.0f}, false, {}},
      {glm::mat4(1.0f), {2.0f, -1.0f, 0.5f, 1.5f}, true, {1.0f, 0.0f, std::pow(0.5f, 2.2f), 1.0f}},
      {glm::mat4(1.0f), {0.2f, 0.4f, 0.6f, 0.5f}, true, {std::pow(0.2f, 2.2f), std::pow(0.4f, 2.2f), std::pow(0.6f, 2.2f), 0.5f}},
  };
  std::vector<glm::vec4> expected;
  for (const auto& c : cases) {
    Spheres().AddInstance(c.transform, c.color);
    // A refused instance leaves no gap: the two kept cases must sit at indices 0 and 1.
    if (c.kept) expected.push_back(c.linear);
  }
  const std::vector<glm::vec4>& colors = Spheres().GetSphereNode()->m_proxies[0].GetColors();
  ASSERT_EQ(colors.size(), expected.size());
  ASSERT_EQ(Spheres().GetInstanceCount(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(colors[i][k], expected[i][k], 1e-6f) << "colour " << i;
  EXPECT_EQ(log.Count("not finite"), 1) << log.Text();
  EXPECT_EQ(log.Count("NaN"), 1) << log.Text();
  EXPECT_EQ(log.Count("clamped"), 1) << log.Text();
  // Emptying the lists here lets the cap be counted from zero.
  Spheres().ClearInstances();

  // A million in one frame: the cap holds, the upload takes what is kept (drawing
  // them all would only time the software rasteriser), the clear gives the memory back.
  const glm::mat4 tiny = Place({0.0f, 0.0f, 0.0f}, 0.01f);
  for (int i = 0; i < 1000000; ++i) Spheres().AddInstance(tiny, glm::vec4(0.5f));
  // Past the cap further spheres are refused, while those already held stay.
  EXPECT_EQ(Spheres().GetInstanceCount(), PrimativeMeshRenderer::kMaxInstances);
  // The capture still holds the refusals logged above, so this total includes them. The spheres
  // refused past the cap do not log one line each.
  EXPECT_EQ(log.Count("dropped"), 3) << log.Text();
  EXPECT_EQ(Spheres().UploadInstances(), static_cast<int>(PrimativeMeshRenderer::kMaxInstances));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  Spheres().ClearInstances();
  // The capacity is checked, not the size, because clearing a vector normally keeps its memory.
  // 16384 matrices of 64 bytes are 1 MiB.
  EXPECT_LE(Spheres().GetModel()->m_localMatrices.capacity(), 16384u);
  EXPECT_LE(Spheres().GetSphereNode()->m_proxies[0].GetColors().capacity(), 16384u);
  // Nor do the instance textures hold on to the burst's buffer.
  for (GLuint texture : {SphereMesh().GetBuffers().GetMatrixTexture(), SphereMesh().GetBuffers().GetColorTexture()})
    EXPECT_LE(ReadTextureBuffer(texture).size() * sizeof(float), 16384u * 64u);
  glBindTexture(GL_TEXTURE_BUFFER, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Models that cannot serve: each leaves the renderer inert, logged, and the
// session goes on without a crash or a draw.
class UnusableSphereModelTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // No Core is built here; each case below makes its own after it has set up its resource
    // folder.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  }
  void TearDown() override {
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
};

TEST_F(UnusableSphereModelTest, LeavesTheRendererInert) {
  std::ifstream in(std::string(VOXENTA_DATA_DIR) + "/" + PrimativeMeshRenderer::kModelPath, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file would give an empty string and turn the "cut short" case into a second
  // "empty" one.
  ASSERT_GT(shipped.size(), 1000u);
  ASSERT_ORACLE_OK(vxtest::RunOracle("bdae.py", {"write", Home() + "/models"}));
  std::ifstream other(Home() + "/models/picture.bdae", std::ios::binary);
  const std::string withoutSphere((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
  // A missing file and an empty file both have no bytes, so a separate flag tells them apart.
  const struct {
    const char* name;
    bool present;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"missing", false, "", "No scene model"},
      {"empty", true, "", "Damaged scene model"},
      {"cut short", true, shipped.substr(0, shipped.size() / 2), "Damaged scene model"},
      {"no Sphere node", true, withoutSphere, "has no node \"Sphere\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from reset resources keeps a case from finding the model through a folder added
    // earlier.
    QX::FileSystem::ResetResources();
    // The loop variable is a reference into the array, so the pointer difference is the case's
    // index and the folders end in 0 to 3.
    const std::string folder = Home() + "/resources-" + std::to_string(&c - cases);
    // The directory is made for the missing model too, so the file alone is absent. An ofstream
    // would not create it.
    fs::create_directories(folder + "/models/FlipMenu");
    if (c.present) std::ofstream(folder + "/" + PrimativeMeshRenderer::kModelPath, std::ios::binary) << c.bytes;
    QX::FileSystem::AddResourcesSearchPath(folder);
    // The capture starts before the Core, because the model is loaded and the complaint logged
    // while the Core is being built.
    vxtest::LogCapture log;
    Core core(glm::ivec2(96, 96));
    PrimativeMeshRenderer& spheres = *core.GetInstancedMeshRenderer();
    EXPECT_FALSE(spheres.IsLoaded());
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    QX::RenderQueue queue;
    // Adding to an inert renderer must be ignored, otherwise the list would grow without a mesh to
    // draw it.
    spheres.AddInstance(glm::mat4(1.0f), glm::vec4(1.0f));
    EXPECT_EQ(spheres.GetInstanceCount(), 0u);
    EXPECT_EQ(DrawCallsOf([&] { spheres.NonGUIDraw(queue); }), 0);
    spheres.ClearInstances();
    // The draw has to give up before it touches the blend state, not merely skip the draw call.
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
  }
}

}  // namespace
