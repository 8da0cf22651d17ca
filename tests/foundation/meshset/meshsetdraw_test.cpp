// Drawing of the mesh set: the drawing order, the highlight and main passes
// (GL state and uniforms seen by each draw), review colours, culling, and
// pictures of blended and cut meshes.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "meshprojectfixture.h"
#include "platform/workerglcontext.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/glcontext.h"
#include "support/python.h"

namespace {

using vxtest::MeshProjectTest;

// What one draw call of a mesh saw.
struct DrawRecord {
  std::string name;
  bool blend = false;
  bool depthWrites = false;
  bool cullFace = false;
  // Stays at -1 when the program in use has no such uniform, which keeps a missing uniform apart
  // from a mode of 0. The colour below works the same way.
  float mode = -1.0f;
  glm::vec4 color{-1.0f};
};

// A real mesh that notes the GL state of each of its draws.
class RecordingMesh : public SurfaceMesh {
 public:
  // The log is borrowed, not owned, and has to outlive the draws of the mesh. Null is allowed and
  // turns the recording off.
  RecordingMesh(const std::string& name, std::vector<DrawRecord>* log) : SurfaceMesh(name), m_log(log) {}
  // Takes the state before handing over to the real draw. One entry therefore stands for one call
  // by the mesh set, in call order, whatever the base class then does.
  void Draw(QX::Shader& program) override {
    DrawRecord record;
    record.name = GetName();
    record.blend = glIsEnabled(GL_BLEND);
    GLboolean mask = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    record.depthWrites = mask == GL_TRUE;
    record.cullFace = glIsEnabled(GL_CULL_FACE);
    // The values are read back from the GL program and not from the caller, so they are what the
    // shader would use for this draw.
    if (const int32_t mode = program.GetUniform("u_mode").location; mode != -1) {
      glGetUniformfv(program.GetProgram(), mode, &record.mode);
    }
    if (const int32_t color = program.GetUniform("u_color").location; color != -1) {
      glGetUniformfv(program.GetProgram(), color, &record.color[0]);
    }
    if (m_log) m_log->push_back(record);
    SurfaceMesh::Draw(program);
  }

 private:
  std::vector<DrawRecord>* m_log;
};

// Stores each component as a signed byte scaled by 127 with a zero fourth byte: (0, 0, -1) becomes
// the bytes 0, 0, -127, 0. Components must lie within -1 to 1 to fit.
uint32_t PackNormal(const glm::vec3& n) {
  const int8_t bytes[4] = {static_cast<int8_t>(std::lround(n.x * 127.0f)),
                           static_cast<int8_t>(std::lround(n.y * 127.0f)),
                           static_cast<int8_t>(std::lround(n.z * 127.0f)), 0};
  uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  return word;
}

// Builds the interleaved vertices, the indices and the bounds, then uploads them, so a GL context
// must be current. There must be a normal for each position, and the 16-bit indices limit a mesh
// to 65536 vertices.
std::shared_ptr<RecordingMesh> MakeMesh(const std::string& name, const std::vector<glm::vec3>& positions,
                                        const std::vector<glm::vec3>& normals, const std::vector<uint16_t>& indices,
                                        std::vector<DrawRecord>* log) {
  auto mesh = std::make_shared<RecordingMesh>(name, log);
  std::vector<float> vertices;
  // Starts from an inverted box so that the first vertex sets both corners; without vertices it
  // would stay inverted.
  glm::vec3 low(std::numeric_limits<float>::max()), high(-std::numeric_limits<float>::max());
  for (size_t i = 0; i < positions.size(); ++i) {
    const uint32_t word = PackNormal(normals[i]);
    float packed = 0.0f;
    // Copies the bits of the packed normal into the float slot. A numeric conversion would change
    // the bytes the vertex layout has to deliver.
    std::memcpy(&packed, &word, 4);
    vertices.insert(vertices.end(), {positions[i].x, positions[i].y, positions[i].z, packed});
    low = glm::min(low, positions[i]);
    high = glm::max(high, positions[i]);
  }
  // Four floats per vertex: three for the position and one carrying the packed normal.
  mesh->SetVertices(vertices, 4);
  mesh->SetIndices16(indices);
  mesh->SetBounds(low, high);
  mesh->UploadToGpu(false);
  return mesh;
}

// A cube with one set of vertices per face (flat normals), outward winding.
std::shared_ptr<RecordingMesh> CubeMesh(const std::string& name, const glm::vec3& centre, float half,
                                        std::vector<DrawRecord>* log) {
  std::vector<glm::vec3> positions, normals;
  std::vector<uint16_t> indices;
  // Three axes with two sides each give six faces of four vertices, so 24 vertices and 36 indices
  // in total.
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = -1; side <= 1; side += 2) {
      glm::vec3 n(0.0f);
      n[axis] = static_cast<float>(side);
      glm::vec3 u(0.0f), v(0.0f);
      u[(axis + 1) % 3] = 1.0f;
      v[(axis + 2) % 3] = 1.0f;
      // With u and v on the next two axes in cyclic order, u cross v points along the positive
      // axis. Swapping them on the negative side makes the product follow n there too, so the same
      // index pattern winds outward on both sides.
      if (side < 0) std::swap(u, v);
      const auto base = static_cast<uint16_t>(positions.size());
      for (int k = 0; k < 4; ++k) {
        // The two low bits of k choose the corner: 0 is (-,-), 1 is (+,-), 2 is (-,+) and 3 is
        // (+,+) along u and v.
        const float a = (k & 1) ? 1.0f : -1.0f, b = (k & 2) ? 1.0f : -1.0f;
        positions.push_back(centre + half * (n + a * u + b * v));
        normals.push_back(n);
      }
      // Triangles 0-1-3 and 0-3-2 run counter-clockwise as seen from outside. The culling checks
      // depend on this winding.
      indices.insert(indices.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 3), base,
                                     static_cast<uint16_t>(base + 3), static_cast<uint16_t>(base + 2)});
    }
  }
  return MakeMesh(name, positions, normals, indices, log);
}

std::shared_ptr<RecordingMesh> SphereMesh(const std::string& name, const glm::vec3& centre, float radius,
                                          std::vector<DrawRecord>* log) {
  // 25 rows of 49 vertices make 1225, well within 16-bit indices.
  constexpr int kRings = 24, kSegments = 48;
  std::vector<glm::vec3> positions, normals;
  std::vector<uint16_t> indices;
  for (int r = 0; r <= kRings; ++r) {
    const float theta = glm::pi<float>() * static_cast<float>(r) / kRings;
    // Goes up to and including the last segment, which repeats the positions of the first, so the
    // index loop can use s + 1 without wrapping round.
    for (int s = 0; s <= kSegments; ++s) {
      const float phi = 2.0f * glm::pi<float>() * static_cast<float>(s) / kSegments;
      const glm::vec3 n(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
      positions.push_back(centre + radius * n);
      normals.push_back(n);
    }
  }
  for (int r = 0; r < kRings; ++r) {
    for (int s = 0; s < kSegments; ++s) {
      // a and b are the same segment on neighbouring rings: ring 1, segment 2 gives 1 * 49 + 2 =
      // 51 and 100. Going from a to b and then to a + 1 winds outward; at the poles one triangle
      // of each pair has no area.
      const auto a = static_cast<uint16_t>(r * (kSegments + 1) + s);
      const auto b = static_cast<uint16_t>(a + kSegments + 1);
      indices.insert(indices.end(), {a, b, static_cast<uint16_t>(a + 1), static_cast<uint16_t>(a + 1), b,
                                     static_cast<uint16_t>(b + 1)});
    }
  }
  return MakeMesh(name, positions, normals, indices, log);
}

// Meshes are placed in the set's mesh coordinates; the camera looks at a
// point given in them from a distance along their +z.
class MeshDrawTest : public MeshProjectTest {
 protected:
  void SetUp() override {
    MeshProjectTest::SetUp();
    // A skip in the base fixture does not end this function by itself. Returning here leaves the
    // project null, which TearDown allows for.
    if (IsSkipped()) return;
    m_project = Open();
    ASSERT_TRUE(LoadAll(m_project));
    m_set = m_project->GetMeshSetPtr();
    ASSERT_TRUE(m_set);
    m_set->Update(*m_core->GetGeometryRenderer(), glm::vec3(0.0f), 0.0f);  // the world transform
  }
  void TearDown() override {
    // Lets go of the test's own reference to the set before the project is closed. The project can
    // already be null here, after a skipped set-up or a test that closed it itself.
    m_set.reset();
    if (m_project) Close();
    MeshProjectTest::TearDown();
  }

  // The probe is never added to the set and has no transform of its own, so the result is the
  // placement shared by meshes in plain mesh coordinates.
  glm::mat4 Model() const { return m_set->GetMeshModelMatrix(std::make_shared<SurfaceMesh>("probe")); }

  // Camera at mesh coordinates target + (0, 0, distance), looking at target.
  void Look(const glm::vec3& target, float distance) {
    const glm::mat4 model = Model();
    const glm::vec3 worldTarget(model * glm::vec4(target, 1.0f));
    const glm::vec3 worldEye(model * glm::vec4(target + glm::vec3(0.0f, 0.0f, distance), 1.0f));
    // The fourth component of 0 leaves the translation out, as up is a direction and not a point.
    const glm::vec3 up = glm::normalize(glm::vec3(model * glm::vec4(0.0f, 1.0f, 0.0f, 0.0f)));
    const float worldDistance = glm::distance(worldTarget, worldEye);
    m_camera.SetPerspective(40.0f, 1.0f);
    // The clip planes scale with the viewing distance, so the target stays well between them
    // whatever scale the model matrix has.
    m_camera.SetClipPlanes(worldDistance * 0.05f, worldDistance * 4.0f);
    m_camera.SetPosition(worldEye);
    m_camera.SetUpVector(up);
    m_camera.LookAt(worldTarget);
    m_camera.UpdateProjection();
    m_camera.UpdateView();
    // Kept in mesh coordinates, because that is what DrawFrame hands to Update for sorting. The
    // camera itself was placed in world coordinates above.
    m_eye = target + glm::vec3(0.0f, 0.0f, distance);
  }

  // The opacity is set after the mesh joins the set, so the value given here is the one that
  // stands when the frame is drawn.
  void Add(const std::shared_ptr<SurfaceMesh>& mesh, float opacity = 1.0f) {
    m_set->AddMesh(mesh);
    mesh->SetOpacity(opacity);
  }

  // Update (sorting with the eye), then both passes into the target.
  void DrawFrame() {
    m_set->Update(*m_core->GetGeometryRenderer(), m_eye, 0.0f);
    // Sets the state both passes start from, so a frame does not depend on what was drawn earlier.
    // The passes test checks afterwards that culling and the depth function are back at these
    // values.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_CULL_FACE);
    m_set->DrawHighlighted(&m_camera);
    m_set->Draw(&m_camera);
  }

  VoxelProject* m_project = nullptr;
  std::shared_ptr<MeshSet> m_set;
  QX::Camera m_camera;
  glm::vec3 m_eye{0.0f};
};

// The mesh's pixel where a mesh-coordinate point projects (rows bottom-up).
glm::ivec2 PixelOf(const QX::Camera& camera, const glm::mat4& model, const glm::vec3& point, int size) {
  const glm::vec4 clip = camera.GetProjectionMatrix() * camera.GetViewMatrix() * model * glm::vec4(point, 1.0f);
  const glm::vec2 ndc = glm::vec2(clip) / clip.w;
  // Maps -1..1 to 0..size and truncates, so the centre of a 256 pixel picture is 128. The point
  // must lie in front of the camera and inside the view, as nothing is clamped.
  return glm::ivec2((ndc + 1.0f) * 0.5f * static_cast<float>(size));
}

// An offscreen target that is bound and cleared on construction and unbound on destruction.
// Whatever is drawn during its lifetime lands in it, so it must exist before DrawFrame and be read
// before it goes out of scope.
class Picture {
 public:
  static constexpr int kSize = 256;
  Picture() {
    // Init reports success as 0. The result is kept for the caller to assert on, since a
    // constructor cannot use the fatal assertions.
    m_complete = m_fbo.Init(kSize, kSize, true, false, true, false) == 0;
    m_fbo.Bind();
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClearDepth(1.0);
    // glClear obeys the depth mask, so depth writes have to be enabled when a picture is made or
    // the old depth values would remain.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  ~Picture() { QX::FBO::BindDefault(); }
  bool IsComplete() const { return m_complete; }
  void Read(const std::string& name) {
    m_pixels.assign(static_cast<size_t>(kSize) * kSize * 4, 0);
    m_fbo.BindForReading();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, m_pixels.data());
    std::vector<unsigned char> rows(m_pixels.size());
    const size_t row = kSize * 4;
    // GL delivers the bottom row first and the PNG wants the top row first, so row 0 of the file
    // comes from row 255. The stored pixels stay bottom-up, which is what PixelOf and At agree on.
    for (int y = 0; y < kSize; ++y) std::memcpy(&rows[y * row], &m_pixels[(kSize - 1 - y) * row], row);
    vxtest::WritePng(vxtest::TestPicturePath(name), kSize, kSize, rows.data());
  }
  const std::vector<unsigned char>& Pixels() const { return m_pixels; }
  // Needs a Read beforehand and a pixel within 0 to 255 on both axes. The channels come back as 0
  // to 255, without alpha.
  glm::vec3 At(const glm::ivec2& p) const {
    const size_t i = (static_cast<size_t>(p.y) * kSize + static_cast<size_t>(p.x)) * 4;
    return glm::vec3(m_pixels[i], m_pixels[i + 1], m_pixels[i + 2]);
  }

 private:
  QX::FBO m_fbo;
  std::vector<unsigned char> m_pixels;
  bool m_complete = false;
};

// The target is cleared to black, so a channel sum below 3 leaves room for slight rounding while
// any lit surface counts as drawn.
bool IsBackground(const glm::vec3& c) { return c.r + c.g + c.b < 3.0f; }

TEST(MeshDrawingOrder, SortsOpaqueThenTranslucentThenInvisibleFarToNear) {
  // Opacities include exact 0 and 1 often (the classes the order keys on)
  // and NaN; distances are made by a random eye.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), place(-20.0f, 20.0f);
  std::vector<std::shared_ptr<SurfaceMesh>> meshes;
  for (int i = 0; i < 1000; ++i) {
    auto mesh = std::make_shared<SurfaceMesh>("m" + std::to_string(i));
    const glm::vec3 centre(place(random), place(random), place(random));
    // The box reaches 1 below the centre but between 0.1 and 3.1 above it, so ordering by the
    // distance to its centre and by the distance to the box itself can disagree.
    mesh->SetBounds(centre - glm::vec3(1.0f), centre + glm::vec3(unit(random) * 3.0f + 0.1f));
    // Computes the distances the order reads, so it has to run before any comparison.
    mesh->UpdateViewMetrics(glm::vec3(place(random), 0.0f, 0.0f), glm::mat4(1.0f));
    const int kind = i % 5;
    // Of each five meshes one gets 0, two get exactly 1, one a random value and one 0.5. Every
    // 97th is then overwritten with NaN, which makes 11 of the 1000.
    mesh->SetOpacity(kind == 0 ? 0.0f : kind == 1 ? 1.0f : kind == 2 ? unit(random) : kind == 3 ? 1.0f : 0.5f);
    if (i % 97 == 0) mesh->SetOpacity(std::numeric_limits<float>::quiet_NaN());
    meshes.push_back(mesh);
  }
  const auto before = [](const auto& a, const auto& b) { return MeshSet::CompareForDrawing(a, b); };
  // A strict weak order: irreflexive, asymmetric, and incomparability is
  // transitive (checked on random triples).
  for (size_t i = 0; i < meshes.size(); ++i) {
    ASSERT_FALSE(before(meshes[i], meshes[i]));
    // Checks each mesh against every seventh one, about 143000 pairs, in both directions.
    for (size_t j = 0; j < meshes.size(); j += 7) ASSERT_FALSE(before(meshes[i], meshes[j]) && before(meshes[j], meshes[i]));
  }
  std::uniform_int_distribution<size_t> pick(0, meshes.size() - 1);
  for (int t = 0; t < 20000; ++t) {
    const auto& a = meshes[pick(random)];
    const auto& b = meshes[pick(random)];
    const auto& c = meshes[pick(random)];
    const bool abEqual = !before(a, b) && !before(b, a);
    const bool bcEqual = !before(b, c) && !before(c, b);
    if (abEqual && bcEqual) {
      // This is the property a NaN easily breaks: compared naively it equals everything, so two
      // clearly different opacities would both tie with it.
      ASSERT_TRUE(!before(a, c) && !before(c, a));
    }
    if (before(a, b) && before(b, c)) {
      ASSERT_TRUE(before(a, c));
    }
  }
  // Sorted only after the checks above, because std::sort has undefined behaviour when its
  // comparison is not a strict weak order.
  std::sort(meshes.begin(), meshes.end(), before);
  // A NaN fails both equality tests and falls into the middle class, together with the translucent
  // meshes.
  const auto rank = [](float opacity) { return opacity == 1.0f ? 0 : opacity == 0.0f ? 2 : 1; };
  for (size_t i = 1; i < meshes.size(); ++i) {
    const SurfaceMesh& a = *meshes[i - 1];
    const SurfaceMesh& b = *meshes[i];
    ASSERT_LE(rank(a.GetOpacity()), rank(b.GetOpacity())) << i;
    // Distances only order meshes within a class, so a pair on the boundary between two classes
    // says nothing about them.
    if (rank(a.GetOpacity()) != rank(b.GetOpacity())) continue;
    if (rank(a.GetOpacity()) == 0) {
      ASSERT_GE(a.GetEyeCenterDistanceSq(), b.GetEyeCenterDistanceSq()) << i;
    }
    // Translucent meshes go by the distance to their box, whereas the opaque ones above go by the
    // distance to their centre.
    if (rank(a.GetOpacity()) == 1) {
      ASSERT_GE(a.GetEyeBoxDistanceSq(), b.GetEyeBoxDistanceSq()) << i;
    }
  }
}

TEST_F(MeshDrawTest, PassesOrderBlendAndCullPerMesh) {
  std::vector<DrawRecord> log;
  const glm::vec3 target(4.0f);
  // Along the view: far opaque, middle translucent, near opaque; one mesh
  // behind the camera and one whose transform holds NaN, both selected.
  Add(CubeMesh("far", target + glm::vec3(-1.0f, 0.0f, -3.0f), 0.4f, &log), 1.0f);
  Add(CubeMesh("glass", target + glm::vec3(0.0f, 0.0f, 0.0f), 0.4f, &log), 0.5f);
  Add(CubeMesh("near", target + glm::vec3(1.0f, 0.0f, 3.0f), 0.4f, &log), 1.0f);
  // The camera stands 20 along +z from the target, so a mesh at 30 is 10 units behind it.
  auto behind = CubeMesh("behind", target + glm::vec3(0.0f, 0.0f, 30.0f), 0.4f, &log);
  Add(behind, 1.0f);
  behind->SetSelected(true);
  auto broken = CubeMesh("broken", target, 0.4f, &log);
  Add(broken, 1.0f);
  broken->SetSelected(true);
  // The constructor puts the NaN on the diagonal, so the placed bounds are not finite and the mesh
  // must be left out of both passes.
  broken->SetTransform(glm::mat4(std::numeric_limits<float>::quiet_NaN()));
  // Selected: one fully shown, one whose tag hides it.
  auto chosen = CubeMesh("chosen", target + glm::vec3(-1.5f, 1.5f, 0.0f), 0.3f, &log);
  Add(chosen, 1.0f);
  chosen->SetSelected(true);
  auto ghost = CubeMesh("ghost", target + glm::vec3(1.5f, 1.5f, 0.0f), 0.3f, &log);
  Add(ghost, 0.0f);
  // The mesh is invisible both through its own opacity and through its tag, yet it is selected, so
  // the highlight pass still has to outline it.
  ghost->SetTags({"hidden"});
  m_project->GetMeshManager()->SetTagOpacity("hidden", 0.0f, false);
  ghost->SetSelected(true);
  Look(target, 20.0f);

  Picture picture;
  ASSERT_TRUE(picture.IsComplete());
  ConfigManager::SetVariable("renderMeshBackFaces", false);
  DrawFrame();
  picture.Read("meshset_passes");

  // The highlight pass: outline then the mesh at the far depth for the
  // shown mesh, the outline alone for the one of opacity 0; culling off.
  ASSERT_GE(log.size(), 3u);
  const std::vector<std::pair<std::string, float>> highlight = {{"chosen", 1.0f}, {"chosen", 0.0f}, {"ghost", 1.0f}};
  for (size_t i = 0; i < highlight.size(); ++i) {
    EXPECT_EQ(log[i].name, highlight[i].first) << i;
    EXPECT_EQ(log[i].mode, highlight[i].second) << i;
    EXPECT_FALSE(log[i].cullFace) << i;
    EXPECT_TRUE(log[i].depthWrites) << i;
  }
  // The main pass: opaque far to near, then the translucent mesh, blending
  // and no depth writes from it on; the invisible mesh is not drawn.
  std::vector<std::string> main;
  // What follows the three highlight draws belongs to the main pass, since DrawFrame runs that
  // pass second.
  for (size_t i = highlight.size(); i < log.size(); ++i) main.push_back(log[i].name);
  // Along z, far is at -3, chosen at 0 and near at +3 from the target, which gives the far-to-near
  // order. The glass comes last despite its middle place, and the mesh behind the camera and the
  // broken one are missing altogether.
  ASSERT_EQ(main, (std::vector<std::string>{"far", "chosen", "near", "glass"}));
  for (size_t i = highlight.size(); i < log.size(); ++i) {
    const bool translucent = log[i].name == "glass";
    EXPECT_EQ(log[i].blend, translucent) << log[i].name;
    EXPECT_EQ(log[i].depthWrites, !translucent) << log[i].name;
    EXPECT_TRUE(log[i].cullFace) << log[i].name;
  }
  EXPECT_EQ(log.back().color, glm::vec4(m_set->GetMesh("glass")->GetColor(), 0.5f));
  // Each pass restores what the frame expects.
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  GLint depthFunction = 0;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
  EXPECT_EQ(depthFunction, GL_LEQUAL);

  // Just beyond the selected mesh's silhouette (above its top front edge)
  // the highlight colour shows, and the mesh's own colour inside it; the
  // mesh of opacity 0 leaves its grown silhouette in the highlight colour.
  const glm::mat4 model = Model();
  // In bytes this is about (255, 153, 5); the distance of 12 allowed below absorbs rounding.
  const glm::vec3 orange = glm::vec3(1.0f, 0.6f, 0.02f) * 255.0f;
  const auto isOrange = [&](const glm::ivec2& p) { return glm::distance(picture.At(p), orange) < 12.0f; };
  const glm::vec3 chosenCentre = target + glm::vec3(-1.5f, 1.5f, 0.0f);
  // The cube has a half size of 0.3, so this offset is the middle of its top front edge.
  const glm::ivec2 edge = PixelOf(m_camera, model, chosenCentre + glm::vec3(0.0f, 0.3f, 0.3f), Picture::kSize);
  bool outline = false;
  // Looks one to three pixels above the edge, as the projected edge is truncated to a whole pixel.
  // The background check at eight pixels then keeps the outline narrow.
  for (int dy = 1; dy <= 3; ++dy) outline = outline || isOrange(edge + glm::ivec2(0, dy));
  EXPECT_TRUE(outline) << "no outline above " << edge.x << "," << edge.y;
  EXPECT_TRUE(IsBackground(picture.At(edge + glm::ivec2(0, 8))));
  const glm::ivec2 inside = PixelOf(m_camera, model, chosenCentre, Picture::kSize);
  EXPECT_FALSE(isOrange(inside));
  EXPECT_FALSE(IsBackground(picture.At(inside)));
  EXPECT_TRUE(isOrange(PixelOf(m_camera, model, target + glm::vec3(1.5f, 1.5f, 0.0f), Picture::kSize)));

  // renderMeshBackFaces turns culling off for the main pass only.
  log.clear();
  ConfigManager::SetVariable("renderMeshBackFaces", true);
  DrawFrame();
  ASSERT_FALSE(log.empty());
  for (const DrawRecord& record : log) EXPECT_FALSE(record.cullFace) << record.name;
}

// The highlight pass writes depth while it draws and gives back the
// depth-write state it found.
TEST_F(MeshDrawTest, TheHighlightPassLeavesDepthWritesAsItFoundThem) {
  std::vector<DrawRecord> log;
  const glm::vec3 target(4.0f);
  auto chosen = CubeMesh("chosen", target, 0.4f, &log);
  Add(chosen, 1.0f);
  chosen->SetSelected(true);
  Look(target, 20.0f);
  Picture picture;
  ASSERT_TRUE(picture.IsComplete());
  m_set->Update(*m_core->GetGeometryRenderer(), m_eye, 0.0f);
  glEnable(GL_DEPTH_TEST);
  // Both starting states are needed: a pass that always switched depth writes on, or always off,
  // at its end would satisfy one of them.
  for (const GLboolean found : {GL_FALSE, GL_TRUE}) {
    SCOPED_TRACE(found ? "depth writes on" : "depth writes off");
    log.clear();
    glDepthMask(found);
    m_set->DrawHighlighted(&m_camera);
    ASSERT_FALSE(log.empty()) << "the pass drew nothing";
    for (const DrawRecord& record : log) EXPECT_TRUE(record.depthWrites) << record.name;
    // Starts from the opposite value, so a query that wrote nothing could not pass for a restored
    // state.
    GLboolean after = !found;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &after);
    EXPECT_EQ(after, found);
  }
  // Leaves depth writes on for whatever uses the context next, because clearing the depth buffer
  // depends on them.
  glDepthMask(GL_TRUE);
}

TEST_F(MeshDrawTest, ReviewDrawsTheCurrentTagInLabelOrNameColours) {
  std::vector<DrawRecord> log;
  const glm::vec3 target(4.0f);
  auto tag = std::make_shared<MeshTag>();
  tag->m_name = "axon";
  auto tagged = CubeMesh("cell_17.obj", target, 0.5f, &log);
  // The name holds two bytes above 0x7f, so hashing it with sign-extended characters would give a
  // different palette index than the script's unsigned bytes.
  auto hiddenTagged = CubeMesh("Zellkern-\xc3\xa4.obj", target + glm::vec3(1.5f, 0.0f, 0.0f), 0.5f, &log);
  auto other = CubeMesh("other.obj", target - glm::vec3(1.5f, 0.0f, 0.0f), 0.5f, &log);
  Add(tagged, 1.0f);
  Add(hiddenTagged, 0.8f);
  Add(other, 1.0f);
  tagged->SetTagRefs({tag});
  hiddenTagged->SetTagRefs({tag});
  hiddenTagged->SetVisible(false);
  m_set->SetReviewMode(true);
  // Set after review mode is entered, since entering it can choose a current tag itself.
  m_set->SetCurrentTag(tag);
  ASSERT_TRUE(m_set->GetReviewMode());
  Look(target, 15.0f);
  Picture picture;

  // The palette index of each name as an independent FNV-1a computes it.
  const auto oracle = vxtest::RunPython(R"(
import sys
for name in sys.argv[1:]:
    h = 0xcbf29ce484222325
    for b in name.encode("utf-8"):
        h = ((h ^ b) * 0x100000001b3) % 2**64
    low = h & 0xffffffff
    signed = low - 2**32 if low >= 2**31 else low
    print(f"{name}={(signed % 2**64) % 231}")
)",
                                        {tagged->GetName(), hiddenTagged->GetName()});
  ASSERT_ORACLE_OK(oracle);
  const auto index = vxtest::KeyValueLines(oracle.output);

  struct Case {
    bool byLabel;
    glm::vec4 tagged, hiddenTagged;
  };
  // By label both meshes share one opaque colour, even the one with opacity 0.8. By name the
  // colour comes from the palette, scaled from 0..255 to 0..1, and the alpha is the mesh's own
  // opacity.
  const Case cases[] = {
      {true, {0.0f, 0.0f, 0.7f, 1.0f}, {0.0f, 0.0f, 0.7f, 1.0f}},
      {false, glm::vec4(GetPaletteColor(std::stoi(index.at(tagged->GetName()))) / 255.0f, 1.0f),
       glm::vec4(GetPaletteColor(std::stoi(index.at(hiddenTagged->GetName()))) / 255.0f, 0.8f)},
  };
  for (const Case& c : cases) {
    log.clear();
    // Changed between frames without rebuilding the meshes, so the setting has to be picked up at
    // draw time.
    ConfigManager::SetVariable("colorMeshesByLabel", c.byLabel);
    DrawFrame();
    ASSERT_EQ(log.size(), 2u) << "only the meshes carrying the tag, the hidden one too";
    for (const DrawRecord& record : log) {
      const glm::vec4 expected = record.name == tagged->GetName() ? c.tagged : c.hiddenTagged;
      EXPECT_NEAR(glm::distance(record.color, expected), 0.0f, 1e-6f) << record.name << " byLabel " << c.byLabel;
    }
  }
  picture.Read("meshset_review");
}

TEST_F(MeshDrawTest, BlendingAndCutPlanesInPictures) {
  const glm::vec3 target(4.0f);
  const glm::vec3 cubeCentre = target - glm::vec3(0.0f, 0.0f, 1.0f);
  // The sphere reaches from 0.4 to 1.6 in front of the target and the cube's front face lies 0.2
  // behind it, so the two never intersect and the blend order is clear.
  const glm::vec3 sphereCentre = target + glm::vec3(0.6f, 0.0f, 1.0f);
  auto cube = CubeMesh("cube", cubeCentre, 0.8f, nullptr);
  auto sphere = SphereMesh("sphere", sphereCentre, 0.6f, nullptr);
  ConfigManager::SetVariable("renderMeshBackFaces", false);
  ConfigManager::SetVariable("shinySurfaces", false);
  Look(target, 12.0f);
  const glm::mat4 model = Model();
  const glm::ivec2 cubeOnly = PixelOf(m_camera, model, cubeCentre + glm::vec3(-0.5f, 0.0f, 0.8f), Picture::kSize);
  // The sphere's nearest point is 10.4 from the eye and the cube's front face 12.2. The ray
  // through x = 0.6 therefore meets that face at 0.6 * 12.2 / 10.4, about 0.70, still inside the
  // half size of 0.8.
  const glm::ivec2 overlap = PixelOf(m_camera, model, sphereCentre + glm::vec3(0.0f, 0.0f, 0.6f), Picture::kSize);
  const glm::ivec2 outside = PixelOf(m_camera, model, cubeCentre + glm::vec3(-1.2f, 0.0f, 0.8f), Picture::kSize);
  const glm::ivec2 kept = PixelOf(m_camera, model, cubeCentre + glm::vec3(0.4f, -0.4f, 0.8f), Picture::kSize);

  // Each mesh alone, then both: the overlap is the sphere's colour at half
  // weight over the cube (the sphere alone over black gives its share).
  auto render = [&](bool withCube, bool withSphere, const std::string& name) {
    while (!m_set->GetMeshes().empty()) m_set->RemoveMesh(m_set->GetMeshes().front()->GetName());
    // The test holds its own references to both meshes, so emptying the set does not destroy them
    // and they can be added again without a new upload.
    if (withCube) Add(cube, 1.0f);
    if (withSphere) Add(sphere, 0.5f);
    cube->SetColor(glm::vec3(0.2f, 0.9f, 0.3f));
    sphere->SetColor(glm::vec3(0.9f, 0.2f, 0.8f));
    Picture picture;
    EXPECT_TRUE(picture.IsComplete());
    DrawFrame();
    picture.Read(name);
    // Index 0 is the cube alone, 1 the overlap, 2 the empty space beside the cube and 3 the corner
    // that the first cut keeps.
    return std::vector<glm::vec3>{picture.At(cubeOnly), picture.At(overlap), picture.At(outside), picture.At(kept)};
  };
  const auto cubeAlone = render(true, false, "meshset_cube");
  const auto sphereAlone = render(false, true, "meshset_sphere");
  const auto both = render(true, true, "meshset_cube_sphere");
  EXPECT_FALSE(IsBackground(cubeAlone[0]));
  EXPECT_TRUE(IsBackground(cubeAlone[2]));
  EXPECT_EQ(both[0], cubeAlone[0]);
  // Over black the sphere leaves half its colour, and over the cube it adds half of the cube's.
  // With a sphere channel of 200 and a cube channel of 100 that is 100 + 50 = 150.
  const glm::vec3 blended = sphereAlone[1] + 0.5f * cubeAlone[1];
  EXPECT_LT(glm::distance(both[1], blended), 4.0f) << both[1].r << " " << both[1].g << " " << both[1].b;

  // One cut plane keeps x above the cube's centre (in the project's volume
  // space, which the mesh set's transform carries onto mesh coordinates).
  const glm::mat4 local = m_set->GetLocalTransform();
  const glm::vec3 volumeCentre(local * glm::vec4(cubeCentre, 1.0f));
  const glm::vec3 normal = glm::normalize(glm::vec3(local * glm::vec4(1.0f, 0.0f, 0.0f, 0.0f)));
  // Choosing d as minus the dot product puts the cube's centre on the plane, and the side the
  // normal points to is kept. The sample at x = -0.5 therefore vanishes and the one at +0.4 stays.
  m_set->SetCutPlane(glm::vec4(normal, -glm::dot(normal, volumeCentre)), 0);
  m_set->SetPlaneCount(1);
  const auto cut = render(true, false, "meshset_cube_cut");
  EXPECT_TRUE(IsBackground(cut[0])) << "the cut half is empty";
  EXPECT_EQ(cut[3], cubeAlone[3]) << "the kept half is as before";

  // Cut facing the eye: the front face goes; only back faces remain, seen
  // from inside when they are drawn.
  const glm::vec3 toward = glm::normalize(glm::vec3(local * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f)));
  m_set->SetCutPlane(glm::vec4(toward, -glm::dot(toward, volumeCentre)), 0);
  for (const bool backFaces : {false, true}) {
    ConfigManager::SetVariable("renderMeshBackFaces", backFaces);
    const auto open = render(true, false, backFaces ? "meshset_cube_inside" : "meshset_cube_open");
    // With culling on, the open box shows nothing, because its remaining far face points away from
    // the eye. With back faces drawn, the inside of that face fills the same pixel.
    EXPECT_EQ(IsBackground(open[0]), !backFaces) << "back faces " << backFaces;
  }
}

// Stored meshes whose buffers a worker filled in the worker GL context draw
// the pixels of the same meshes uploaded through the frames.
TEST_F(MeshDrawTest, StoredMeshesDrawTheSameFilledOnAWorkerAsThroughFrames) {
  ASSERT_TRUE(Platform::WorkerGLContext::ForCurrentContext()) << "Mesa's surfaceless EGL shares contexts";
  // The project opened by SetUp is closed before the scripts below work on its archive; each draw
  // then opens it afresh.
  m_set.reset();
  Close();
  m_project = nullptr;
  const glm::vec3 target(4.0f);
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"sphere", m_archive, "near", "4.3", "4", "5", "0.7"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"sphere", m_archive, "far", "3.5", "4.2", "3.6", "1.1"}));
  // The switch is static and would carry over into later tests. A destructor puts it back even
  // when a failed assertion returns early.
  struct Restore {
    ~Restore() { MeshManager::SetUploadInWorkerContext(true); }
  } restore;
  ConfigManager::SetVariable("renderMeshBackFaces", false);
  auto draw = [&](bool onWorker, const std::string& name) {
    // Has to be set before Open and LoadAll, as the buffers are filled while the meshes load.
    MeshManager::SetUploadInWorkerContext(onWorker);
    m_project = Open();
    EXPECT_TRUE(LoadAll(m_project));
    m_set = m_project->GetMeshSetPtr();
    EXPECT_EQ(m_set->GetMeshes().size(), 2u);
    // The newly opened set needs its world transform before Look reads the model matrix from it.
    m_set->Update(*m_core->GetGeometryRenderer(), glm::vec3(0.0f), 0.0f);
    Look(target, 12.0f);
    Picture picture;
    EXPECT_TRUE(picture.IsComplete());
    DrawFrame();
    picture.Read(name);
    // Copied out because the picture ends with this call, while the pixels are compared after both
    // runs.
    std::vector<unsigned char> pixels = picture.Pixels();
    m_set.reset();
    Close();
    // Tells TearDown that the project is already closed, so it is not closed a second time.
    m_project = nullptr;
    return pixels;
  };
  const std::vector<unsigned char> frames = draw(false, "meshset_loaded_frames");
  const std::vector<unsigned char> worker = draw(true, "meshset_loaded_worker");
  ASSERT_EQ(frames.size(), worker.size());
  size_t covered = 0, differing = 0;
  for (size_t i = 0; i < frames.size(); i += 4) {
    // Steps over whole RGBA pixels and counts those that are not background, by the same threshold
    // of 3 as IsBackground. The comparison on the next line includes alpha.
    if (frames[i] + frames[i + 1] + frames[i + 2] >= 3) ++covered;
    if (!std::equal(&frames[i], &frames[i] + 4, &worker[i])) ++differing;
  }
  // Without this check two empty pictures would also count as equal.
  EXPECT_GT(covered, 2000u) << "both spheres in the picture";
  EXPECT_EQ(differing, 0u);
}

}  // namespace
