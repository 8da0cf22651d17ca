/*
 * Checks how a render proxy stores colours and world matrices, and what reaches the GPU when a
 * render queue draws proxies. The first tests need no GL: they feed colours in and compare the
 * stored linear values with powf. The fixture tests build a small program, hang a proxy with a
 * triangle on a scene node, let the queue collect and draw it into an offscreen target, then read
 * back uniforms, pixels and draw counts. Draw and triangle counts come from the global
 * FrameStatistics, so a test must end the running frame before it starts to measure.
 */
#include "qxframework/qxscene/qxrenderproxy.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "qxframework/qxcamera.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/logcapture.h"

namespace {

// Every per-draw uniform takes part (behind a branch no draw takes), so all
// stay active; the colour comes from the instance colour buffer.
const char* const kProxyVertex =
    "#version 330 compatibility\n"
    "in vec3 a_pos;\n"
    "uniform mat4 u_WVP;\n"
    "uniform mat4 u_IWVP;\n"
    "uniform mat4 u_VP;\n"
    "uniform mat4 u_W;\n"
    "uniform vec3 u_eyePosition;\n"
    "uniform float u_time;\n"
    "uniform vec4 u_color[4];\n"
    "uniform float u_rimlight;\n"
    "uniform vec2 u_uv0;\n"
    "uniform vec2 u_uvt;\n"
    "uniform float u_fullyLit;\n"
    "uniform float u_rand;\n"
    "uniform vec3 u_sunDirection;\n"
    "uniform vec3 u_sunLuminance;\n"
    "uniform vec3 u_skyLuminance;\n"
    "uniform samplerBuffer u_color_tbo;\n"
    "uniform samplerBuffer u_model_matrix_tbo;\n"
    "flat out vec4 v_color;\n"
    "void main() {\n"
    "  v_color = texelFetch(u_color_tbo, gl_InstanceID);\n"
    "  if (u_time < -1000.0) {\n"
    "    v_color = u_IWVP[0] + u_VP[1] + u_W[2] + vec4(u_eyePosition, 0.0) + u_color[0] + u_color[1] +\n"
    "              u_color[2] + u_color[3] + vec4(u_uv0, u_uvt) + vec4(u_rimlight, u_fullyLit, u_rand, 0.0) +\n"
    "              vec4(u_sunDirection + u_sunLuminance + u_skyLuminance, 0.0) +\n"
    "              texelFetch(u_model_matrix_tbo, gl_InstanceID * 4);\n"
    "  }\n"
    "  gl_Position = u_WVP * vec4(a_pos, 1.0);\n"
    "}\n";
// Instance matrices from the buffer texture, and a plain (not array) u_color.
const std::string kInstancedVertex = std::string(
    "#version 330 compatibility\n"
    "in vec3 a_pos;\n"
    "uniform mat4 u_VP;\n"
    "uniform vec4 u_color;\n"
    "uniform samplerBuffer u_color_tbo;\n"
    "flat out vec4 v_color;\n") + vxtest::kInstanceMatrixGlsl +
    "void main() {\n"
    "  v_color = texelFetch(u_color_tbo, gl_InstanceID) * u_color;\n"
    "  gl_Position = u_VP * InstanceModelMatrix() * vec4(a_pos, 1.0);\n"
    "}\n";
const char* const kFlatFragment = vxtest::kFlatColourFragmentGlsl;

// Asks GL itself for the uniform, so the test sees what the program really holds. The count must
// cover the uniform's components (16 for a mat4), because GL writes that many floats whatever the
// size of the vector. An inactive name has location -1, GL then writes nothing, and the -99 left
// in place makes the comparison fail.
std::vector<float> Floats(const QX::Shader& shader, const char* name, int count) {
  std::vector<float> values(static_cast<size_t>(count), -99.0f);
  glGetUniformfv(shader.GetProgram(), glGetUniformLocation(shader.GetProgram(), name), values.data());
  return values;
}

// Integer counterpart of Floats, used for samplers, whose value is the texture unit they read
// from. The -99 is no valid unit, so an inactive sampler shows up as a mismatch.
int Int(const QX::Shader& shader, const char* name) {
  GLint value = -99;
  glGetUniformiv(shader.GetProgram(), glGetUniformLocation(shader.GetProgram(), name), &value);
  return value;
}

// glm keeps matrices column by column, the order in which glGetUniformfv returns them, so the two
// vectors compare element by element.
std::vector<float> Flat(const glm::mat4& m) {
  return std::vector<float>(glm::value_ptr(m), glm::value_ptr(m) + 16);
}

// Ending the frame is what makes the count readable, and it also starts a new one: each call
// reports the draws since the previous EndFrame. A test calls it once and drops the result to get
// rid of draws made earlier.
int CountDrawCalls() {
  QX::FrameStatistics::Get().EndFrame(0.0f);
  return QX::FrameStatistics::Get().GetLastDrawCalls();
}

// How many pixels have this colour (within 1 per channel).
int CountColour(const std::vector<unsigned char>& pixels, int r, int g, int b) {
  int count = 0;
  // Four bytes per pixel; the fourth, alpha, takes no part in the comparison.
  for (size_t i = 0; i < pixels.size(); i += 4) {
    if (std::abs(pixels[i] - r) <= 1 && std::abs(pixels[i + 1] - g) <= 1 && std::abs(pixels[i + 2] - b) <= 1) ++count;
  }
  return count;
}

// Every channel against powf over a fine sweep of 0..1, each value in each
// lane; values outside 0..1 take powf itself and alpha passes through.
TEST(RenderProxy, InstanceColoursFollowPowfInEveryChannel) {
  QX::RenderProxy proxy;
  // A new proxy starts with one white colour. Without this call each stored colour would sit one
  // place behind its entry in the added list.
  proxy.ClearInstances();
  std::vector<glm::vec4> added;
  constexpr int kSteps = 20000;
  for (int i = 0; i <= kSteps; ++i) {
    const float c = static_cast<float>(i) / kSteps;
    // The lanes get different values so that a mix-up between channels shows: d runs backwards and
    // e sweeps the range seven times. Step 2000 gives c = 0.1, d = 0.9 and e = 0.7.
    const float d = 1.0f - c, e = std::fmod(c * 7.0f, 1.0f);
    added.push_back({c, d, e, d});
  }
  // Components outside 0..1, also in alpha. A negative base with the exponent 2.2 makes powf
  // return NaN, which the loop below has to accept.
  added.push_back({1.5f, 0.5f, -0.25f, 2.0f});
  added.push_back({0.5f, 2.0f, 0.0f, -1.0f});
  added.push_back({1.0f, 1.0f, 1.0f, 1.0f});
  for (const glm::vec4& colour : added) proxy.AddInstanceColor(colour);
  ASSERT_EQ(proxy.GetColors().size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    const glm::vec4& linear = proxy.GetColors()[i];
    for (int k = 0; k < 3; ++k) {
      const float expected = std::pow(added[i][k], 2.2f);
      const bool inside = added[i][k] >= 0.0f && added[i][k] <= 1.0f;
      if (inside) {
        ASSERT_NEAR(linear[k], expected, 2e-7f) << "colour " << i << " channel " << k;
      } else {
        // NaN is not equal to itself, so a NaN result needs its own test beside the plain
        // comparison.
        ASSERT_TRUE(linear[k] == expected || (std::isnan(linear[k]) && std::isnan(expected))) << "colour " << i;
      }
    }
    ASSERT_EQ(linear.a, added[i].a) << "colour " << i;
  }
}

// The conversion's table holds powf's own values: at its points (k / 4096)
// the stored colour is powf's bit for bit, in every lane. Components the
// table does not cover (-0, NaN of either sign, infinities, just past 1,
// below 0) take powf itself; alpha passes through bit for bit, -0 included.
TEST(RenderProxy, InstanceColoursArePowfAtTheTablePointsAndOddValuesTakePowf) {
  // Compares bit patterns, because == would take -0 and 0 for the same value. NaNs may differ in
  // their bits, so the checks below let them through with isnan.
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; };
  QX::RenderProxy proxy;
  proxy.ClearInstances();
  std::vector<glm::vec4> added;
  // Division by 4096, a power of two, is exact in a float, so these inputs hit the table points
  // without rounding. c rises while d falls through the same points, and the two pushes swap them,
  // which takes every lane over the full set.
  for (int k = 0; k <= 4096; ++k) {
    const float c = static_cast<float>(k) / 4096.0f;
    const float d = static_cast<float>(4096 - k) / 4096.0f;
    added.push_back({c, d, c, d});
    added.push_back({d, c, d, c});
  }
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // -0 >= 0 holds, so -0 and the tiny 1e-40 count as inside 0..1 in the loop below and are
  // compared with a tolerance. The other values fall outside the range and must match powf's bits,
  // or be NaN where powf is.
  const float odd[] = {-0.0f, nan, -nan, inf, -inf, std::nextafter(1.0f, 2.0f), -1e-30f, 1e-40f, -0.5f};
  for (float v : odd) {
    added.push_back({v, 0.5f, 0.5f, v});
    added.push_back({0.5f, v, 0.5f, 0.25f});
    added.push_back({0.5f, 0.5f, v, 1.0f});
  }
  for (const glm::vec4& colour : added) proxy.AddInstanceColor(colour);
  ASSERT_EQ(proxy.GetColors().size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    const glm::vec4& linear = proxy.GetColors()[i];
    for (int k = 0; k < 3; ++k) {
      const float expected = std::pow(added[i][k], 2.2f);
      // The loop above pushed two colours for each of 4097 points, so indices 0 to 8193 are table
      // points and the odd values follow.
      const bool point = i < 2 * 4097;
      // The range test is written as a negation so that NaN, which fails both comparisons, ends up
      // in the strict branch.
      if (point || !(added[i][k] >= 0.0f && added[i][k] <= 1.0f)) {
        ASSERT_TRUE(same(linear[k], expected) || (std::isnan(linear[k]) && std::isnan(expected)))
            << "colour " << i << " channel " << k << ": " << linear[k] << " against " << expected;
      } else {
        ASSERT_NEAR(linear[k], expected, 2e-7f) << "colour " << i << " channel " << k;
      }
    }
    ASSERT_TRUE(same(linear.a, added[i].a) || (std::isnan(linear.a) && std::isnan(added[i].a))) << "colour " << i;
  }
}

// Walks one proxy through its whole life, each step relying on the lists left by the one before:
// defaults, replacing and appending colours, placing matrices by index, then clearing.
TEST(RenderProxy, ColoursAreStoredLinearAndMatricesAppendPastTheEnd) {
  QX::RenderProxy proxy;
  EXPECT_EQ(proxy.GetColors(), std::vector<glm::vec4>({glm::vec4(1.0f)}));
  EXPECT_EQ(proxy.GetWorldMatrices(), std::vector<glm::mat4>({glm::mat4(1.0f)}));

  proxy.SetColor(glm::vec4(1.0f, 0.5f, 0.0f, 0.25f));
  ASSERT_EQ(proxy.GetColors().size(), 1u);
  EXPECT_EQ(proxy.GetColor().r, 1.0f);
  // 0.5 to the power 2.2 is about 0.21764, and 0.25 gives about 0.047366 below. 0 and 1 map to
  // themselves, and alpha is not converted.
  EXPECT_NEAR(proxy.GetColor().g, 0.21764f, 1e-5f);
  EXPECT_EQ(proxy.GetColor().b, 0.0f);
  EXPECT_EQ(proxy.GetColor().a, 0.25f);
  proxy.AddInstanceColor(glm::vec4(0.5f, 1.0f, 0.25f, 0.5f));
  ASSERT_EQ(proxy.GetColors().size(), 2u);
  EXPECT_NEAR(proxy.GetColors()[1].r, 0.21764f, 1e-5f);
  EXPECT_NEAR(proxy.GetColors()[1].b, 0.047366f, 1e-5f);
  EXPECT_EQ(proxy.GetColors()[1].a, 0.5f);
  // SetColor replaces the whole list, so the instance colour added above is gone again.
  proxy.SetColor(glm::vec4(1.0f));
  EXPECT_EQ(proxy.GetColors().size(), 1u);

  const glm::mat4 a = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  const glm::mat4 b = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
  // The list holds one matrix, so index 5 lies past its end. The matrix is appended at index 1 and
  // the gap is not filled with further entries.
  proxy.SetWorldMatrix(a, 5);
  EXPECT_EQ(proxy.GetWorldMatrices(), std::vector<glm::mat4>({glm::mat4(1.0f), a}));
  proxy.SetWorldMatrix(b, 0);
  EXPECT_EQ(proxy.GetWorldMatrices(), std::vector<glm::mat4>({b, a}));
  // Without an index the call drops the other matrices and leaves just this one.
  proxy.SetWorldMatrix(b);
  EXPECT_EQ(proxy.GetWorldMatrices(), std::vector<glm::mat4>({b}));

  proxy.ClearInstances();
  EXPECT_TRUE(proxy.GetColors().empty());
  // Clearing empties the colour list but keeps one matrix. GetColor then has no entry to return
  // and answers white, which the draw test after ClearInstances relies on.
  EXPECT_EQ(proxy.GetWorldMatrices().size(), 1u);
  EXPECT_EQ(proxy.GetColor(), glm::vec4(1.0f));
}

// Gives each test a GL context and a camera at (0, -6, 1) that looks at the origin with z up. The
// triangle lies in the plane y = 0 and so faces it. The fixture holds the material, while each
// test owns its shader.
class RenderQueueTest : public vxtest::GLTest {
 protected:
  void SetUp() override {
    vxtest::GLTest::SetUp();
    // A skip in the base SetUp leaves that function alone, so this one has to check before it goes
    // on.
    if (IsSkipped()) return;
    m_camera.SetPerspective(60.0f, 1.0f);
    m_camera.SetClipPlanes(0.1f, 100.0f);
    m_camera.SetPosition(glm::vec3(0.0f, -6.0f, 1.0f));
    m_camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    m_camera.LookAt(glm::vec3(0.0f));
    m_camera.UpdateProjection();
  }
  void TearDown() override {
    glUseProgram(0);
    // glUseProgram(0) goes past the Shader class, so its record of the bound program has to be
    // reset by hand. Otherwise it would still name the program of the finished test.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    vxtest::GLTest::TearDown();
  }

  // One triangle facing the camera, about two units wide, uploaded.
  static std::shared_ptr<QX::Mesh> Triangle() {
    auto mesh = std::make_shared<QX::Mesh>();
    const float positions[9] = {-1.0f, 0.0f, -1.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f};
    mesh->m_vertices.reset(new uint8_t[sizeof(positions)]);
    std::memcpy(mesh->m_vertices.get(), positions, sizeof(positions));
    mesh->m_verticesCount = 3;
    // Three tightly packed floats of four bytes each. The positions are copied into the byte array
    // the mesh owns, so the local array may go out of scope.
    mesh->m_vertexStride = 12;
    mesh->m_positionOffset = 0;
    mesh->m_indexCount = 3;
    mesh->m_rawIntIndices.reset(new int32_t[3]{0, 1, 2});
    // The uploading needs a current context, so this is called from test bodies after SetUp.
    // EXPECT is used because ASSERT works only in functions that return void.
    EXPECT_TRUE(mesh->Upload(true, false));
    return mesh;
  }

  // The fixture keeps the material as well as handing out the instance; a second call in the same
  // test replaces it. The shader stays the caller's and must live as long as anything draws with
  // the instance.
  std::shared_ptr<QX::MaterialInstance> Instance(const QX::Shader* shader) {
    m_material = QX::MaterialLibrary::GetInstance().NewMaterial("proxy", const_cast<QX::Shader*>(shader));
    return m_material->NewInstance("proxy");
  }

  QX::Camera m_camera;
  std::shared_ptr<QX::Material> m_material;
};

TEST_F(RenderQueueTest, PerDrawUniformsReachTheProgram) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kProxyVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  std::shared_ptr<QX::MaterialInstance> material = Instance(shader.get());
  // The material's own lighting value is overridden for proxies.
  material->SetParameter("u_sunDirection", glm::vec3(1.0f));

  QX::RenderProxy proxy;
  proxy.SetMesh(Triangle());
  proxy.SetMaterial(material);
  proxy.SetColor(glm::vec4(1.0f, 0.5f, 0.0f, 1.0f));
  // With the colour from SetColor the list now holds three entries, one fewer than the u_color
  // array, so the test can see where the upload stops.
  proxy.AddInstanceColor(glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
  proxy.AddInstanceColor(glm::vec4(0.0f, 1.0f, 0.0f, 0.5f));
  proxy.SetUV0(glm::vec2(0.25f, 0.5f));
  proxy.SetUVT(glm::vec2(2.0f, 3.0f));
  proxy.SetFullyLit(true);

  QX::SceneNode root("root", false);
  root.m_localMatrices[0] = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f));
  auto* node = new QX::SceneNode("node", &root);
  root.AddChild(node);
  node->m_localMatrices[0] = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0));
  // The node gets a copy of the proxy, so all of its settings have to be made before this line.
  node->m_proxies.push_back(proxy);
  // The parent's matrix stands on the left: the node's rotation applies first, the root's shift
  // after it. It is worked out here by hand, not taken from the node.
  const glm::mat4 world = root.m_localMatrices[0] * node->m_localMatrices[0];

  QX::RenderQueue queue;
  queue.UpdateTime();
  queue.AddNode(root);
  ASSERT_EQ(queue.GetProxies().size(), 1u);
  vxtest::OffscreenTarget target(64, 64);
  ASSERT_TRUE(target.IsComplete());
  // Drawing uses the proxies up, so the queue is empty afterwards and has to be filled again for
  // another frame.
  queue.Draw(m_camera);
  EXPECT_TRUE(queue.GetProxies().empty());

  const glm::mat4 viewProjection = m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix();
  const std::vector<float> wvp = Floats(*shader, "u_WVP", 16);
  const std::vector<float> expected = Flat(viewProjection * world);
  // A product of three matrices may round differently depending on how it is grouped, hence the
  // tolerance. u_VP and u_W below are compared exactly.
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(wvp[i], expected[i], 1e-5f) << i;
  EXPECT_EQ(Floats(*shader, "u_VP", 16), Flat(viewProjection));
  EXPECT_EQ(Floats(*shader, "u_W", 16), Flat(world));
  const std::vector<float> eye = Floats(*shader, "u_eyePosition", 3);
  EXPECT_NEAR(eye[0], 0.0f, 1e-5f);
  EXPECT_NEAR(eye[1], -6.0f, 1e-5f);
  EXPECT_NEAR(eye[2], 1.0f, 1e-5f);
  EXPECT_EQ(Floats(*shader, "u_time", 1)[0], queue.GetElapsed());
  // The whole colour list, and no more.
  std::vector<float> colours;
  for (const char* element : {"u_color[0]", "u_color[1]", "u_color[2]", "u_color[3]"}) {
    const std::vector<float> one = Floats(*shader, element, 4);
    colours.insert(colours.end(), one.begin(), one.end());
  }
  // Three colours of four floats, followed by four zeros: a uniform that was never set is zero
  // after linking, so the last element shows that nothing was written past the list.
  EXPECT_EQ(colours, std::vector<float>({1.0f, std::pow(0.5f, 2.2f), 0, 1, 0, 0, 1, 1, 0, 1, 0, 0.5f, 0, 0, 0, 0}));
  EXPECT_EQ(Floats(*shader, "u_uv0", 2), std::vector<float>({0.25f, 0.5f}));
  EXPECT_EQ(Floats(*shader, "u_uvt", 2), std::vector<float>({2.0f, 3.0f}));
  EXPECT_EQ(Floats(*shader, "u_fullyLit", 1)[0], 1.0f);
  EXPECT_EQ(Floats(*shader, "u_rimlight", 1)[0], 0.0f);
  const float rand = Floats(*shader, "u_rand", 1)[0];
  EXPECT_GE(rand, 0.0f);
  EXPECT_LT(rand, 1.0f);
  // The material asked for (1, 1, 1); finding (1, 0, 1) shows that the proxy's value was set after
  // the material's.
  EXPECT_EQ(Floats(*shader, "u_sunDirection", 3), std::vector<float>({1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(Floats(*shader, "u_sunLuminance", 3), std::vector<float>({0.8f, 0.8f, 0.8f}));
  EXPECT_EQ(Floats(*shader, "u_skyLuminance", 3), std::vector<float>({0.3f, 0.3f, 0.3f}));
  // The two buffer textures need different units: colours on 0, matrices on 1.
  EXPECT_EQ(Int(*shader, "u_color_tbo"), 0);
  EXPECT_EQ(Int(*shader, "u_model_matrix_tbo"), 1);

  GLint attributes = 0;
  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &attributes);
  // An attribute array left enabled would make a later draw with another mesh read from this
  // triangle's buffer, so the draw must switch off each one it used.
  for (GLint i = 0; i < attributes; ++i) {
    GLint enabled = 0;
    glGetVertexAttribiv(static_cast<GLuint>(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0) << "attribute " << i;
  }
  // The triangle shows the proxy colour, linear: (1, 0.2176, 0).
  EXPECT_GT(CountColour(target.Read(), 255, 55, 0), 20);
}

TEST_F(RenderQueueTest, DrawWithShaderKeepsTheQueueForALaterDraw) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kProxyVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  QX::RenderProxy proxy;
  proxy.SetMesh(Triangle());
  proxy.SetMaterial(Instance(shader.get()));

  QX::SceneNode root("root", false);
  root.m_proxies.push_back(proxy);
  auto* shown = new QX::SceneNode("shown", &root);
  auto* hidden = new QX::SceneNode("hidden", &root);
  auto* below = new QX::SceneNode("below hidden", &root);
  root.AddChild(shown);
  root.AddChild(hidden);
  hidden->AddChild(below);
  shown->m_proxies.push_back(proxy);
  hidden->m_proxies.push_back(proxy);
  below->m_proxies.push_back(proxy);
  // Hiding this node also removes its child, although the child itself stays visible. Of the four
  // nodes with a proxy, root and "shown" remain.
  hidden->m_visible = false;

  QX::RenderQueue queue;
  vxtest::OffscreenTarget target(32, 32);
  // An empty queue draws nothing and stays empty.
  CountDrawCalls();
  queue.Draw(m_camera);
  EXPECT_EQ(CountDrawCalls(), 0);

  queue.AddNode(root);
  ASSERT_EQ(queue.GetProxies().size(), 2u);
  // The caller binds the program before handing it over.
  shader->Use();
  // The last argument decides whether the queue is emptied. With false the two proxies stay, and
  // the Draw below can draw them a second time.
  queue.DrawWithShader(m_camera, *shader, false);
  EXPECT_EQ(CountDrawCalls(), 2);
  EXPECT_EQ(queue.GetProxies().size(), 2u);
  queue.Draw(m_camera);
  EXPECT_EQ(CountDrawCalls(), 2);
  EXPECT_TRUE(queue.GetProxies().empty());
  queue.AddNode(root);
  queue.DrawWithShader(m_camera, *shader, true);
  EXPECT_TRUE(queue.GetProxies().empty());
  // Ends the frame, so the draws above are not counted by whoever measures next.
  CountDrawCalls();
}

TEST_F(RenderQueueTest, DrawAfterClearInstancesUploadsWhite) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kProxyVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  QX::RenderProxy proxy;
  proxy.SetMesh(Triangle());
  proxy.SetMaterial(Instance(shader.get()));
  proxy.SetColor(glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
  // Takes the red away again and leaves no colour at all. The draw still needs one for instance 0
  // and must fall back to white, not to red left from before.
  proxy.ClearInstances();
  vxtest::OffscreenTarget target(32, 32);
  // Draws the proxy directly, without a queue, so the caller supplies the view-projection matrix
  // and the eye position.
  proxy.Draw(m_camera.GetProjectionMatrix() * m_camera.GetViewMatrix(), m_camera.GetPosition());
  const std::vector<unsigned char> pixels = target.Read();
  EXPECT_GT(CountColour(pixels, 255, 255, 255), 20);
  EXPECT_EQ(CountColour(pixels, 255, 0, 0), 0);
}

// With more than one world matrix the proxy draws instanced, using the buffers that the mesh's
// owner has filled. Its own colours and matrices must not overwrite them.
TEST_F(RenderQueueTest, SeveralWorldMatricesKeepTheOwnersInstanceData) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kInstancedVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  std::shared_ptr<QX::Mesh> mesh = Triangle();
  // The owner fills and uploads three instances itself.
  const std::vector<glm::mat4> matrices = {glm::translate(glm::mat4(1.0f), glm::vec3(-2.5f, 0.0f, 0.0f)),
                                           glm::mat4(1.0f),
                                           glm::translate(glm::mat4(1.0f), glm::vec3(2.5f, 0.0f, 0.0f))};
  const std::vector<glm::vec4> colors = {glm::vec4(1, 0, 0, 1), glm::vec4(0, 1, 0, 1), glm::vec4(0, 0, 1, 1)};
  // The setters below take bare pointers without a length, so the count comes first and both
  // arrays hold that many entries.
  mesh->SetInstanceCount(3);
  mesh->SetInstanceMatrices(matrices.data());
  mesh->SetInstanceColors(colors.data());
  mesh->UploadInstanceColors();
  mesh->UploadInstanceMatrices();

  QX::RenderProxy proxy;
  proxy.SetMesh(mesh);
  proxy.SetMaterial(Instance(shader.get()));
  // A list of colours on a plain vec4 u_color: the proxy colour only.
  proxy.SetColor(glm::vec4(1.0f));
  // The second colour differs from the first, so u_color shows which one was used, and writing
  // this list into the instance buffer would spoil the red, green and blue.
  proxy.AddInstanceColor(glm::vec4(0.0f));
  QX::SceneNode root("root", false);
  // Three identity matrices set the number of instances. If they replaced the mesh's own matrices,
  // the triangles would lie on top of each other at the origin instead of side by side.
  root.m_localMatrices.resize(3, glm::mat4(1.0f));
  root.m_proxies.push_back(proxy);
  QX::RenderQueue queue;
  queue.AddNode(root);
  ASSERT_EQ(queue.GetProxies()[0].GetWorldMatrices().size(), 3u);

  // At the origin the camera sees about 3.5 units to each side, sqrt(37) * tan(30 degrees), so the
  // outer triangles, centred 2.5 away with a half width of 1, just fit.
  vxtest::OffscreenTarget target(96, 32);
  QX::FrameStatistics::Get().EndFrame(0.0f);
  queue.Draw(m_camera);
  QX::FrameStatistics::Get().EndFrame(0.0f);
  // One triangle times three instances; the EndFrame calls on both sides of Draw keep other work
  // out of the number.
  EXPECT_EQ(QX::FrameStatistics::Get().GetLastTriangles(), 3);
  EXPECT_EQ(Floats(*shader, "u_color", 4), std::vector<float>({1, 1, 1, 1}));
  const std::vector<unsigned char> pixels = target.Read();
  EXPECT_GT(CountColour(pixels, 255, 0, 0), 5);
  EXPECT_GT(CountColour(pixels, 0, 255, 0), 5);
  EXPECT_GT(CountColour(pixels, 0, 0, 255), 5);
}

TEST_F(RenderQueueTest, ProxyWithoutMaterialOrMeshIsSkipped) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kProxyVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  QX::RenderProxy noMaterial;
  noMaterial.SetMesh(Triangle());
  QX::RenderProxy noMesh;
  noMesh.SetMaterial(Instance(shader.get()));
  QX::RenderProxy nothing;
  nothing.SetMaterial(nullptr);

  QX::SceneNode root("root", false);
  // The proxy that has a mesh but no material appears twice, at both ends, so a skipped entry in
  // between must not stop the loop over the queue.
  root.m_proxies = {noMaterial, noMesh, nothing, noMaterial};
  QX::RenderQueue queue;
  vxtest::OffscreenTarget target(16, 16);
  vxtest::LogCapture log;
  CountDrawCalls();
  // Neither frame can draw anything: each of the four proxies lacks a material, a mesh or both.
  // That makes eight skips, for which the log may hold one message at most.
  for (int frame = 0; frame < 2; ++frame) {
    queue.AddNode(root);
    queue.Draw(m_camera);
  }
  queue.AddNode(root);
  shader->Use();
  // The given shader stands in for the missing material, so both copies of the proxy with a mesh
  // draw now. They make up the whole count of two.
  queue.DrawWithShader(m_camera, *shader, true);
  // Only the proxy with a mesh draws, and only with a given shader.
  EXPECT_EQ(CountDrawCalls(), 2);
  EXPECT_LE(log.Count("Render proxy skipped"), 1) << log.Text();
}

}  // namespace
