/*
 * Checks how QX::Mesh and QX::QuadMesh move vertices, indices and instance data to OpenGL and draw
 * them, in a real context with offscreen targets. Mesh tests fill the CPU fields by hand, call
 * Upload, and then look at the GPU buffers, the remaining CPU copies, the log or the drawn pixels.
 * Draw calls and triangles are taken from the frame statistics, which have to be closed once
 * before a draw and once after it. The quad tests use Rebuild instead of Upload and expect the
 * instancing calls to have no effect.
 */
#include "qxframework/qxscene/qxmesh.h"

#include <epoxy/gl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "qxframework/qxframestatistics.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// The condition as it appears in the log for an index that is out of range. The same text is
// expected for 16-bit and 32-bit indices, although it names the 32-bit array.
const char* const kIndexText = "m_rawIntIndices[i] < 0 || m_rawIntIndices[i] >= m_verticesCount";

// Instances read their model matrix and colour from the buffer textures;
// a_normal is left to its constant value (the cube has no normals).
const std::string kInstancedVertex = std::string(
    "#version 330 compatibility\n"
    "in vec3 a_pos;\n"
    "in vec3 a_normal;\n"
    "uniform mat4 u_VP;\n"
    "uniform samplerBuffer u_color_tbo;\n"
    "flat out vec4 v_color;\n") + vxtest::kInstanceMatrixGlsl +
    "void main() {\n"
    "  v_color = texelFetch(u_color_tbo, gl_InstanceID) * vec4(a_normal, 1.0);\n"
    "  gl_Position = u_VP * InstanceModelMatrix() * vec4(a_pos, 1.0);\n"
    "}\n";
const char* const kFlatFragment = vxtest::kFlatColourFragmentGlsl;
const char* const kQuadVertex = vxtest::kQuadVertexGlsl;

// Asks the context about every attribute slot it offers. Draws are expected to switch off the
// arrays they enabled, because a leftover one would be read by the next draw from whatever buffer
// it was last pointed at.
bool NoAttributeArrayEnabled() {
  GLint count = 0;
  glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &count);
  for (GLint i = 0; i < count; ++i) {
    GLint enabled = 0;
    glGetVertexAttribiv(static_cast<GLuint>(i), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    if (enabled) return false;
  }
  return true;
}

// Draw calls and triangles counted between two calls.
struct Counted {
  int drawCalls;
  int triangles;
};
// Closes the current statistics frame and returns its totals. A first call before a draw throws
// away what was counted earlier, and a second one after the draw returns that draw alone.
Counted EndCounting() {
  QX::FrameStatistics::Get().EndFrame(0.0f);
  return {QX::FrameStatistics::Get().GetLastDrawCalls(), QX::FrameStatistics::Get().GetLastTriangles()};
}

class MeshTest : public vxtest::GLTest {
 protected:
  void TearDown() override {
    glUseProgram(0);
    // The shader class keeps its own record of the current program, so it is reset together with
    // the GL state. Otherwise the next test would start with a record that does not match the
    // context.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    vxtest::GLTest::TearDown();
  }

  // A mesh of positions (3 floats) and a uv2 pair per vertex, with 16- or 32-bit indices.
  static std::shared_ptr<QX::Mesh> MakeMesh(const std::vector<float>& positions, const std::vector<int32_t>& indices,
                                            int indexSize) {
    auto mesh = std::make_shared<QX::Mesh>();
    const int count = static_cast<int>(positions.size() / 3);
    mesh->m_verticesCount = count;
    // A record is 3 position floats and 2 uv2 floats: 5 x 4 = 20 bytes, with uv2 starting at byte
    // 12. The offsets, the stride and the record array below must agree.
    mesh->m_vertexStride = 20;
    mesh->m_positionOffset = 0;
    mesh->m_uv2Offset = 12;
    mesh->m_vertices.reset(new uint8_t[static_cast<size_t>(count) * 20]);
    for (int v = 0; v < count; ++v) {
      const float record[5] = {positions[v * 3], positions[v * 3 + 1], positions[v * 3 + 2], 0.5f, 0.25f};
      std::memcpy(mesh->m_vertices.get() + v * 20, record, sizeof(record));
    }
    mesh->m_indexCount = static_cast<int32_t>(indices.size());
    // Only one of the two index arrays is filled, and which one it is sets the index size after
    // the upload. 16-bit values are cut to their low bits, so that case needs indices from 0 to
    // 65535.
    if (indexSize == 4) {
      mesh->m_rawIntIndices.reset(new int32_t[indices.size()]);
      std::copy(indices.begin(), indices.end(), mesh->m_rawIntIndices.get());
    } else {
      mesh->m_rawShortIndices.reset(new uint16_t[indices.size()]);
      for (size_t i = 0; i < indices.size(); ++i) mesh->m_rawShortIndices[i] = static_cast<uint16_t>(indices[i]);
    }
    return mesh;
  }

  static std::shared_ptr<QX::Mesh> MakeCube(int indexSize) {
    std::vector<float> positions;
    for (int i = 0; i < 8; ++i) {
      // Bits 0, 1 and 2 of i choose the sign of x, y and z, so corner 5 is (0.5, -0.5, 0.5). The
      // cube has edge length 1 around the origin, which puts its centre exactly at an instance's
      // translation.
      positions.insert(positions.end(), {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f});
    }
    const std::vector<int32_t> indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                          2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return MakeMesh(positions, indices, indexSize);
  }
};

TEST_F(MeshTest, UploadThenReadBackEqualsTheCpuArrays) {
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5f, 0.5f, 2};
  const std::vector<int32_t> indices = {0, 1, 2, 2, 3, 4, 4, 0, 1};
  for (const int indexSize : {2, 4}) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE("index size " + std::to_string(indexSize) + (release ? ", releasing" : ", keeping"));
      std::shared_ptr<QX::Mesh> mesh = MakeMesh(positions, indices, indexSize);
      EXPECT_EQ(mesh->GetBuffers().GetIndexSize(), 0);
      // Copied before the upload, because the releasing case frees the CPU array that the
      // read-back is compared with.
      const std::vector<uint8_t> vertexBytes(mesh->m_vertices.get(), mesh->m_vertices.get() + 5 * 20);
      EXPECT_TRUE(mesh->Upload(release, false));
      QX::MeshBuffer& buffers = mesh->GetBuffers();
      // The index size changes from 0 to 2 or 4 only through the upload, so it also tells whether
      // there is anything on the GPU.
      EXPECT_EQ(buffers.GetIndexSize(), indexSize);
      EXPECT_EQ(buffers.GetIndexCount(), 9);
      EXPECT_EQ(buffers.GetVertexCount(), 5);
      EXPECT_EQ(buffers.GetVertexStride(), 20);
      std::vector<uint8_t> readVertices(5 * 20);
      buffers.ReadVertices(readVertices.data(), 5, 5);
      EXPECT_EQ(readVertices, vertexBytes);
      if (indexSize == 4) {
        std::vector<int32_t> read(9);
        buffers.ReadIndices(read.data(), 9);
        EXPECT_EQ(read, indices);
      } else {
        std::vector<uint16_t> read(9);
        buffers.ReadIndices(read.data(), 9);
        EXPECT_EQ(read, std::vector<uint16_t>(indices.begin(), indices.end()));
      }
      EXPECT_EQ(mesh->m_vertices == nullptr, release);
      // The array of the other index size was never allocated, so it is null whether or not the
      // upload releases; the array in use goes only on release.
      EXPECT_EQ(mesh->m_rawIntIndices == nullptr, release || indexSize == 2);
      EXPECT_EQ(mesh->m_rawShortIndices == nullptr, release || indexSize == 4);
    }
  }
}

TEST_F(MeshTest, IndicesPastTheVerticesAreRefusedAndKept) {
  struct Case {
    const char* name;
    int indexSize;
    std::vector<int32_t> indices;
    // Counts log entries for single indices, not triangles: {0, 1, 65535, 3, 3, 3} has one bad
    // triangle corner and then three more, which makes 4, as only 0 to 2 exist.
    int offending;
    // The prefix of the log entry differs by index size: "E: " for 16-bit and "W: " for 32-bit
    // indices. Both refuse the mesh all the same.
    const char* level;
  };
  const Case cases[] = {
      {"16-bit index equal to the vertex count", 2, {0, 1, 3, 0, 2, 1}, 1, "E: "},
      {"16-bit index far past", 2, {0, 1, 65535, 3, 3, 3}, 4, "E: "},
      {"32-bit negative index", 4, {0, 1, -1, 0, 1, 2}, 1, "W: "},
      {"32-bit index past", 4, {0, 1, 2, 0, 2, 8}, 1, "W: "},
  };
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kInstancedVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QX::Mesh> mesh = MakeMesh(positions, c.indices, c.indexSize);
    vxtest::LogCapture log;
    // Release is asked for, yet a refused upload must not free anything, as the checks on the CPU
    // arrays below show.
    EXPECT_FALSE(mesh->Upload(true, false));
    EXPECT_EQ(log.Count(kIndexText), c.offending) << log.Text();
    EXPECT_TRUE(log.Contains(std::string(c.level) + kIndexText)) << log.Text();
    EXPECT_TRUE(log.Contains("Mesh upload refused")) << log.Text();
    // Nothing reached the GPU; the CPU copy stays for a corrected upload.
    EXPECT_EQ(mesh->GetBuffers().GetVertexBuffer(), 0u);
    EXPECT_EQ(mesh->GetBuffers().GetIndexSize(), 0);
    EXPECT_NE(mesh->m_vertices, nullptr);
    EXPECT_TRUE(mesh->m_rawIntIndices != nullptr || mesh->m_rawShortIndices != nullptr);
    // Drawing the refused mesh draws nothing and raises no GL error.
    shader->Use();
    mesh->Draw(*shader);
    // Also reports any GL error left over from the upload attempt, since nothing has read the
    // error flag before this in the loop.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

TEST_F(MeshTest, MeshWithoutIndicesUploadsNothingButFreesItsVertices) {
  std::shared_ptr<QX::Mesh> mesh = MakeMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, 2);
  // Even an empty index list gets an array of length zero, whose pointer is not null. Resetting it
  // makes the mesh one that truly has no index array.
  mesh->m_rawShortIndices.reset();
  EXPECT_FALSE(mesh->Upload(true, false));
  // Unlike a mesh refused for bad indices, one with no index array does release its vertices,
  // although Upload returns false in both cases.
  EXPECT_EQ(mesh->m_vertices, nullptr);
  EXPECT_EQ(mesh->GetBuffers().GetIndexSize(), 0);
  // A vertex count of -1 marks buffers that were never filled.
  EXPECT_EQ(mesh->GetBuffers().GetVertexCount(), -1);
}

TEST_F(MeshTest, HundredInstancedCubesInOneDrawCall) {
  constexpr int kSize = 256;
  constexpr int kCount = 100;
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kInstancedVertex, kFlatFragment);
  ASSERT_TRUE(shader->IsLinked());
  std::shared_ptr<QX::Mesh> mesh = MakeCube(2);
  ASSERT_TRUE(mesh->Upload(true, false));

  std::vector<glm::mat4> matrices;
  std::vector<glm::vec4> colors;
  for (int i = 0; i < kCount; ++i) {
    // A 10 x 10 grid with spacing 1 centred on the origin, at depths 0, 0.3 and 0.6 in turn.
    // Scaled to 0.6, a cube's diagonal in the plane is about 0.85, so turned neighbours do not
    // overlap and each centre shows its own cube.
    const glm::vec3 place(static_cast<float>(i % 10) - 4.5f, static_cast<float>(i / 10) - 4.5f,
                          0.3f * static_cast<float>(i % 3));
    matrices.push_back(glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), place), 0.1f * i, glm::vec3(0, 0, 1)),
                                  glm::vec3(0.6f)));
    // Red follows the column and green the row, so each instance has its own colour. Instance 57
    // sits in column 7 and row 5 and gets (7/9, 5/9, 0.5), which exposes matrices and colours that
    // are out of step.
    colors.emplace_back(static_cast<float>(i % 10) / 9.0f, static_cast<float>(i / 10) / 9.0f, 0.5f, 1.0f);
  }
  const glm::mat4 viewProjection = glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f) *
                                   glm::lookAt(glm::vec3(0.5f, -0.5f, 20.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));

  vxtest::OffscreenTarget target(kSize, kSize);
  ASSERT_TRUE(target.IsComplete());
  shader->Use();
  glUniformMatrix4fv(shader->GetUniform("u_VP").location, 1, GL_FALSE, glm::value_ptr(viewProjection));
  // Texture unit 0 carries the instance colours and unit 1 the matrices; the samplers have to
  // match the units the draw binds them to.
  glUniform1i(shader->GetUniform("u_color_tbo").location, 0);
  glUniform1i(shader->GetUniform("u_model_matrix_tbo").location, 1);
  // The shader multiplies the colour by a_normal. The cube has no normals and OpenGL's default
  // attribute value is (0, 0, 0, 1), so without this line each cube would come out black.
  glVertexAttrib3f(static_cast<GLuint>(shader->GetAttribute(QX::Shader::A_NORMAL).location), 1.0f, 1.0f, 1.0f);
  mesh->SetInstanceCount(kCount);
  // The setters receive bare pointers with no length, so both arrays must hold as many entries as
  // the instance count set just before.
  mesh->SetInstanceMatrices(matrices.data());
  mesh->SetInstanceColors(colors.data());
  mesh->UploadInstanceColors();
  mesh->UploadInstanceMatrices();
  // Drops whatever was counted so far, so the next call reports this draw only.
  EndCounting();
  mesh->Draw(*shader);
  const Counted counted = EndCounting();
  EXPECT_EQ(counted.drawCalls, 1);
  // 12 triangles per cube times 100 instances: the statistics count 1200 triangles for the single
  // call.
  EXPECT_EQ(counted.triangles, 12 * kCount);
  EXPECT_TRUE(NoAttributeArrayEnabled());

  const std::vector<unsigned char> pixels = target.Read();
  std::vector<unsigned char> topDown(pixels.size());
  for (int y = 0; y < kSize; ++y) {
    // glReadPixels order starts with the bottom row while the picture file starts with the top
    // one, so rows are turned round for the PNG. The script below gets the unturned pixels and
    // expects the bottom row first.
    std::memcpy(&topDown[static_cast<size_t>(y) * kSize * 4], &pixels[static_cast<size_t>(kSize - 1 - y) * kSize * 4],
                kSize * 4);
  }
  vxtest::WritePng(vxtest::TestPicturePath("mesh_instanced_cubes"), kSize, kSize, topDown.data());

  // numpy projects every cube's centre and compares the pixel there.
  vxtest::TempDir dir;
  {
    // The block ends the lives of both streams, which flushes and closes the files before the
    // script opens them.
    std::ofstream out(dir.File("inputs.f32"), std::ios::binary);
    // Sizes in bytes: a matrix is 16 floats or 64 bytes, a colour 4 floats or 16 bytes. The script
    // slices the file in this same order: one matrix, then all models, then all colours.
    out.write(reinterpret_cast<const char*>(glm::value_ptr(viewProjection)), 64);
    out.write(reinterpret_cast<const char*>(matrices.data()), 64 * kCount);
    out.write(reinterpret_cast<const char*>(colors.data()), 16 * kCount);
    std::ofstream image(dir.File("pixels.rgba"), std::ios::binary);
    image.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  }
  // A cube passes when each colour channel at its projected centre is within 2 steps of 255 of the
  // expected value, which leaves room for rounding.
  EXPECT_ORACLE_OK(vxtest::RunPython(R"(
import sys
import numpy as np
inputs, pixels_path, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = np.fromfile(inputs, dtype='<f4')
vp = data[:16].reshape(4, 4).T  # stored column by column
models = data[16:16 + 16 * count].reshape(count, 4, 4).transpose(0, 2, 1)
colors = data[16 + 16 * count:].reshape(count, 4)
image = np.fromfile(pixels_path, dtype=np.uint8).reshape(size, size, 4)  # bottom row first
bad = []
for i in range(count):
    clip = vp @ models[i] @ np.array([0.0, 0.0, 0.0, 1.0])
    ndc = clip[:3] / clip[3]
    x = int((ndc[0] + 1) * 0.5 * size)
    y = int((ndc[1] + 1) * 0.5 * size)
    want = np.round(colors[i][:3] * 255)
    got = image[y, x, :3].astype(float)
    if np.abs(got - want).max() > 2:
        bad.append((i, x, y, got.tolist(), want.tolist()))
if bad:
    print('wrong pixels:', bad[:10])
    sys.exit(1)
)",
                                     {dir.File("inputs.f32"), dir.File("pixels.rgba"), std::to_string(kSize),
                                      std::to_string(kCount)}));

  // Zero instances: nothing drawn, yet one draw call of 0 triangles.
  vxtest::OffscreenTarget empty(kSize, kSize);
  mesh->SetInstanceCount(0);
  mesh->Draw(*shader);
  const Counted none = EndCounting();
  EXPECT_EQ(none.drawCalls, 1);
  EXPECT_EQ(none.triangles, 0);
  const std::vector<unsigned char> cleared = empty.Read();
  // Adds up red, green and blue only; the alpha of the cleared target does not matter here.
  for (size_t i = 0; i < cleared.size(); i += 4) {
    ASSERT_EQ(cleared[i] + cleared[i + 1] + cleared[i + 2], 0) << "pixel " << i / 4;
  }
}

TEST_F(MeshTest, QuadCornersCarryTheTextureRectangle) {
  struct Case {
    glm::vec2 origin;
    glm::vec2 size;
    std::vector<float> vertices;  // x, y, u, v of the four corners
  };
  const Case cases[] = {
      {{0.0f, 0.0f}, {1.0f, 1.0f}, {-1, -1, 0, 1, -1, 1, 0, 0, 1, 1, 1, 0, 1, -1, 1, 1}},
      {{0.25f, 0.5f}, {0.5f, 0.25f}, {-1, -1, 0.25f, 0.75f, -1, 1, 0.25f, 0.5f, 1, 1, 0.75f, 0.5f, 1, -1, 0.75f, 0.75f}},
  };
  QX::QuadMesh quad;
  // The transform is all zeros until the first Rebuild and (0, 0, 1, 1) afterwards, whatever
  // rectangle was given: the rectangle goes into the corner uvs, not into the transform.
  EXPECT_EQ(quad.GetTextureTransform(), glm::vec4(0.0f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.x);
    quad.Rebuild(c.origin, c.size);
    EXPECT_EQ(quad.GetTextureTransform(), glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
    std::vector<float> vertices(16);
    quad.GetBuffers().ReadVertices(vertices.data(), 4, 4);
    // Corners run bottom left, top left, top right, bottom right, and v grows downwards. For
    // origin (0.25, 0.5) and size (0.5, 0.25) the bottom left gets (0.25, 0.75) and the top right
    // (0.75, 0.5).
    EXPECT_EQ(vertices, c.vertices);
    std::vector<uint16_t> indices(6);
    quad.GetBuffers().ReadIndices(indices.data(), 6);
    // With that corner order both triangles, (0, 2, 1) and (0, 3, 2), run counter-clockwise.
    EXPECT_EQ(indices, std::vector<uint16_t>({0, 2, 1, 0, 3, 2}));
  }
}

TEST_F(MeshTest, QuadDrawsWithOrWithoutTextureTransformAndIgnoresInstancing) {
  std::unique_ptr<QX::Shader> plain = vxtest::BuildProgram(
      kQuadVertex, "#version 330 compatibility\nin vec2 v_uv;\nout vec4 o_color;\n"
                   "void main() { o_color = vec4(v_uv, 1.0, 1.0); }\n");
  std::unique_ptr<QX::Shader> transformed = vxtest::BuildProgram(
      kQuadVertex, "#version 330 compatibility\nuniform vec4 u_textureTransform;\nin vec2 v_uv;\n"
                   "out vec4 o_color;\nvoid main() { o_color = vec4(v_uv * u_textureTransform.zw, 1.0, 1.0); }\n");
  ASSERT_TRUE(plain->IsLinked());
  ASSERT_TRUE(transformed->IsLinked());
  // Makes sure that the first program really lacks the uniform, so that drawing with it covers the
  // case of location -1.
  ASSERT_EQ(plain->GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location, -1);

  QX::QuadMesh quad;
  quad.Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  // The instancing operations of a quad change nothing.
  const glm::mat4 matrices[2] = {glm::mat4(2.0f), glm::mat4(3.0f)};
  const glm::vec4 colors[2] = {glm::vec4(0.5f), glm::vec4(0.25f)};
  // The calls go through the base type, as code that handles any renderable would make them.
  QX::Renderable& renderable = quad;
  renderable.SetInstanceCount(2);
  renderable.SetInstanceMatrices(matrices);
  renderable.SetInstanceColors(colors);
  renderable.UploadInstanceColors();
  renderable.UploadInstanceMatrices();
  EXPECT_FALSE(renderable.Upload(true, true));
  EXPECT_EQ(renderable.GetCollisionMesh(), nullptr);
  EXPECT_EQ(renderable.IsIndexedMesh(), 0);
  // The count stays 1 in spite of SetInstanceCount(2), and no colour texture was made. The
  // vertices below are unchanged as well.
  EXPECT_EQ(quad.GetBuffers().GetInstanceCount(), 1);
  EXPECT_EQ(quad.GetBuffers().GetColorTexture(), 0u);
  std::vector<float> vertices(16);
  quad.GetBuffers().ReadVertices(vertices.data(), 4, 4);
  EXPECT_EQ(vertices, std::vector<float>({-1, -1, 0, 1, -1, 1, 0, 0, 1, 1, 1, 0, 1, -1, 1, 1}));

  for (QX::Shader* shader : {plain.get(), transformed.get()}) {
    SCOPED_TRACE(shader == plain.get() ? "without u_textureTransform" : "with u_textureTransform");
    vxtest::OffscreenTarget target(8, 8);
    shader->Use();
    EndCounting();
    quad.Draw(*shader);
    const Counted counted = EndCounting();
    EXPECT_EQ(counted.drawCalls, 1);
    EXPECT_EQ(counted.triangles, 2);
    EXPECT_TRUE(NoAttributeArrayEnabled());
    const std::vector<unsigned char> pixels = target.Read();
    // Bottom-left pixel: uv near (0, 1); top-right: near (1, 0).
    EXPECT_LT(pixels[0], 32);
    EXPECT_GT(pixels[1], 223);
    const size_t topRight = (7 * 8 + 7) * 4;
    EXPECT_GT(pixels[topRight], 223);
    EXPECT_LT(pixels[topRight + 1], 32);
    EXPECT_EQ(pixels[2], 255);
  }
  float sent[4] = {};
  // Reads the value back from the program itself. An unset uniform would be all zeros, so (0, 0,
  // 1, 1) can only have come from the draw.
  glGetUniformfv(transformed->GetProgram(), transformed->GetSlot(QX::Shader::U_TEXTURE_TRANSFORM).location, sent);
  EXPECT_EQ(glm::make_vec4(sent), glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
}

TEST_F(MeshTest, AttribArrayGuardDisablesOnScopeExit) {
  const uint32_t location = 3;
  glEnableVertexAttribArray(location);
  {
    // A guard without a location has nothing to disable and must get through its scope without
    // harm. The other one receives a pointer, so the location is declared outside the block and
    // outlives it.
    QX::VertexAttribArrayGuard nothing;
    QX::VertexAttribArrayGuard guard(&location);
  }
  // Starts at 1 so that the expected 0 has to come from the GL query.
  GLint enabled = 1;
  glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 0);
}

}  // namespace
