// Surface meshes on the GPU (headless EGL, llvmpipe): drawing, read-back,
// material textures, painting and removal of painted vertices; ray and box
// queries on the CPU.
#include "foundation/meshset/surfacemesh.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Packed words are compared as bits, because comparing them as floats would call two equal NaN
// patterns different and +0 and -0 the same.
uint32_t WordOf(float value) { return std::bit_cast<uint32_t>(value); }

// Passes a_color.rg / 255 and a_uv on as the colour.
const char* const kLayoutVertexGlsl =
    "#version 330 compatibility\n"
    "in vec3 a_pos;\n"
    "in vec4 a_normal;\n"
    "in vec3 a_color;\n"
    "in vec2 a_uv;\n"
    "uniform mat4 u_WVP;\n"
    "flat out vec4 v_color;\n"
    "void main() {\n"
    "  v_color = vec4(a_color.rg / 255.0, a_uv);\n"
    "  gl_Position = u_WVP * vec4(a_pos, 1.0);\n"
    "}\n";

// SetUp points the shader and texture managers at the data directory before each test.
// LayoutProgram gives a program that turns the vertex attributes into visible colours, and
// PaintProgram gives the compute shader that marks vertices.
class SurfaceMeshGLTest : public vxtest::GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    // A skip in the base class only returns from the base's SetUp, so this one has to stop by
    // itself before it touches the managers.
    if (IsSkipped()) return;
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
  }

  // The program is left in use when this returns: glUniformMatrix4fv writes to the current
  // program, so Use has to come before it. The matrix goes in without transposing because glm
  // stores columns first, as GL expects.
  std::unique_ptr<QX::Shader> LayoutProgram(const glm::mat4& wvp) {
    auto program = vxtest::BuildProgram(kLayoutVertexGlsl, vxtest::kFlatColourFragmentGlsl, "layout");
    EXPECT_TRUE(program->IsLinked());
    program->Use();
    glUniformMatrix4fv(glGetUniformLocation(program->GetProgram(), "u_WVP"), 1, GL_FALSE, glm::value_ptr(wvp));
    return program;
  }

  QX::Shader& PaintProgram() {
    QX::Shader* program = QX::ShaderManager::GetInstance().GetComputeShader("EditMesh.cs");
    EXPECT_TRUE(program && program->IsLinked());
    return *program;
  }
};

// A marching-cubes mesh filled with its arrays copied on four threads is the
// one filled on one: drawn arrays, bounds and collision answers, for both
// index widths.
TEST(SurfaceMeshFill, ParallelFillFromMarchingCubesMatchesOneThread) {
  // Runs each piece on a thread of its own and joins them all before returning, so the caller may
  // use the whole result as soon as the call is back.
  const auto parallel = [](size_t count, const std::function<void(size_t)>& job) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) threads.emplace_back(job, i);
    for (std::thread& thread : threads) thread.join();
  };
  // 20 columns make 4000 vertices, which 16-bit indices can address. 400 columns make 80000, which
  // need 32-bit ones.
  for (const int columns : {20, 400}) {
    SCOPED_TRACE(columns);
    // A wavy sheet of columns x 200 vertices in the plane z ~ 0.
    auto made = std::make_shared<MCMesh>();
    MCMesh& grid = *made;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < columns; ++x) {
        MCVertex vertex;
        vertex.position = glm::vec3(x, y, std::sin(0.1f * static_cast<float>(x + y)));
        vertex.normal[2] = 127;
        grid.vertices.push_back(vertex);
        grid.GrowBox(vertex.position);
      }
    for (int y = 0; y + 1 < 200; ++y)
      for (int x = 0; x + 1 < columns; ++x) {
        // Vertices are numbered row by row, and each cell is split along the diagonal from v + 1
        // to v + columns. With 20 columns, the cell at x = 3, y = 2 has v = 43 and gives the
        // triangles 43, 44, 63 and 44, 64, 63.
        const uint64_t v = static_cast<uint64_t>(y * columns + x);
        grid.indices.insert(grid.indices.end(), {v, v + 1, v + columns, v + 1, v + columns + 1, v + columns});
      }
    const bool stop = false;
    SurfaceMesh one("one"), split("split");
    one.FillFromMarchingCubes(made, stop);
    split.FillFromMarchingCubes(made, stop, parallel);
    // The arrays have to agree element by element and not just as sets of triangles, so each piece
    // must write to the place the single-threaded fill would use.
    EXPECT_EQ(split.GetVertices(), one.GetVertices());
    EXPECT_EQ(split.GetIndices16(), one.GetIndices16());
    EXPECT_EQ(split.GetIndices32(), one.GetIndices32());
    EXPECT_EQ(one.GetIndices32().empty(), columns == 20);
    EXPECT_EQ(split.GetBounds(), one.GetBounds());
    // One ray starts above the sheet and one below, both inside the narrower sheet's x range of 0
    // to 19. The wave stays between -1 and 1, so a hit is 2 to 4 away from z = 3 and 3 to 5 away
    // from z = -4. A miss would give the largest float and fail the limit of 5.
    for (const glm::vec3 origin : {glm::vec3(5.5f, 7.25f, 3.0f), glm::vec3(15.1f, 150.6f, -4.0f)}) {
      const float distance = one.RayDistance(origin, glm::vec3(0.0f, 0.0f, origin.z > 0 ? -1.0f : 1.0f));
      EXPECT_LT(distance, 5.0f);
      EXPECT_EQ(split.RayDistance(origin, glm::vec3(0.0f, 0.0f, origin.z > 0 ? -1.0f : 1.0f)), distance);
    }
  }
}

TEST_F(SurfaceMeshGLTest, CubeCoversThePixelsNumpyProjects) {
  SurfaceMesh cube("cube");
  std::vector<float> vertices;
  // The three low bits of i choose the sign of x, y and z, so corner 5 is (0.5, -0.5, 0.5). The
  // fourth word is the normal, which this drawing does not use.
  for (int i = 0; i < 8; ++i)
    vertices.insert(vertices.end(), {i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f, 0.0f});
  cube.SetVertices(vertices, 4);
  // Two triangles for each face, in the order z = -0.5, z = 0.5, y = -0.5, y = 0.5, x = -0.5, x =
  // 0.5.
  cube.SetIndices16({0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1,
                     2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3});
  cube.UploadToGpu(true);
  EXPECT_TRUE(cube.GetVertices().empty());

  constexpr int kSize = 64;
  glm::mat4 wvp = glm::ortho(-1.0f, 1.0f, -1.0f, 1.0f, -5.0f, 5.0f);
  // The turn about a slanted axis and the uneven scale make the outline depend on the whole
  // matrix, so a transposed or partly applied one would show. The scaled corners lie about 0.9
  // from the origin, so no rotation can push the cube out of the -1 to 1 view.
  wvp = glm::rotate(wvp, 0.6f, glm::normalize(glm::vec3(1.0f, 1.0f, 0.3f)));
  wvp = glm::scale(wvp, glm::vec3(1.2f, 0.9f, 1.0f));
  auto program = LayoutProgram(wvp);
  vxtest::OffscreenTarget target(kSize, kSize);
  ASSERT_TRUE(target.IsComplete());
  // The mesh has no colour words, so the shader reads this constant value for every vertex. 255
  // divided by 255 in the shader gives full red, which is what the mask below looks for.
  glVertexAttrib3f(program->GetAttribute(QX::Shader::A_COLOR).location, 255.0f, 255.0f, 0.0f);
  cube.Draw(*program);
  const std::vector<unsigned char> pixels = target.Read();
  vxtest::WritePng(vxtest::TestPicturePath("surfacemesh_cube.png"), kSize, kSize, pixels.data());

  std::string mask;
  // The pixels are four bytes each, so the step of 4 looks at red alone and yields one character
  // per pixel.
  for (size_t i = 0; i < pixels.size(); i += 4) mask.push_back(pixels[i] > 127 ? '1' : '0');
  std::vector<std::string> args{mask};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      // Nine significant digits are enough to bring a float back exactly. The numbers are sent
      // column by column, which is why the script transposes the matrix after reshaping it.
      std::ostringstream number;
      number.precision(9);
      number << wvp[c][r];
      args.push_back(number.str());
    }
  // Pixel centres inside the convex hull of the projected corners.
  const auto result = vxtest::RunPython(R"(
import sys, numpy as np
size = 64
got = np.array([c == "1" for c in sys.argv[1]]).reshape(size, size)
m = np.array([float(x) for x in sys.argv[2:18]]).reshape(4, 4).T
corners = np.array([[x, y, z, 1] for x in (-.5, .5) for y in (-.5, .5) for z in (-.5, .5)])
xy = (m @ corners.T).T[:, :2]
px = (xy + 1) / 2 * size
pts = sorted(map(tuple, px))
def half(points):
    h = []
    for p in points:
        while len(h) >= 2 and (h[-1][0]-h[-2][0])*(p[1]-h[-2][1]) - (h[-1][1]-h[-2][1])*(p[0]-h[-2][0]) <= 0:
            h.pop()
        h.append(p)
    return h
hull = half(pts)[:-1] + half(pts[::-1])[:-1]
yy, xx = np.mgrid[0:size, 0:size] + 0.5
inside = np.ones((size, size), bool)
for a, b in zip(hull, hull[1:] + hull[:1]):
    inside &= (b[0]-a[0])*(yy-a[1]) - (b[1]-a[1])*(xx-a[0]) >= 0
wrong = int((inside != got).sum())
print("covered", int(inside.sum()), "wrong", wrong)
sys.exit(0 if inside.sum() > 1000 and wrong <= 10 else 1)
)",
                                        args);
  // Up to 10 pixels may differ, since a centre almost on the outline can fall either way. The hull
  // must also cover more than 1000 of the 4096 pixels, so a collapsed projection matched by an
  // empty picture does not pass.
  EXPECT_ORACLE_OK(result);
}

TEST_F(SurfaceMeshGLTest, AttributeOffsetsFollowTheWordsPerVertex) {
  struct Case {
    int words;
    bool colors;
    bool texCoords;
    unsigned char expected[4];
  };
  // Position and normal take four words, a colour adds one and texture coordinates add two. The
  // coordinates therefore start at word 4 without a colour and at word 5 with one; a fixed offset
  // would fail one of the last two cases.
  const Case cases[] = {{4, false, false, {0, 0, 0, 0}},
                        {5, true, false, {51, 102, 0, 0}},
                        {6, false, true, {0, 0, 64, 191}},
                        {7, true, true, {51, 102, 64, 191}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // One triangle over the whole target, every vertex alike.
    MeshRecord record;
    std::vector<float> vertices;
    // The long side runs along x + y = 2 and so passes through the corner (1, 1), which lets this
    // single triangle cover the whole view.
    for (glm::vec2 p : {glm::vec2(-1, -1), glm::vec2(3, -1), glm::vec2(-1, 3)}) {
      vertices.insert(vertices.end(), {p.x, p.y, 0.0f, std::bit_cast<float>(0x05007F00u)});
      // The low byte is 0x33 = 51 and the next one 0x66 = 102, the red and green expected above.
      // The coordinates 0.25 and 0.75 come out as 63.75 and 191.25 of 255, so 64 and 191 in blue
      // and alpha.
      if (c.colors) vertices.push_back(std::bit_cast<float>(0x05FF6633u));
      if (c.texCoords) vertices.insert(vertices.end(), {0.25f, 0.75f});
    }
    std::vector<uint16_t> indices{0, 1, 2};
    record.m_floatsPerVertex = c.words;
    // The sizes in the record are those of the unpacked data: 3 vertices of 7 words are 84 bytes,
    // and three 16-bit indices are the 6 bytes below.
    record.m_vertexDataSize = static_cast<int32_t>(vertices.size() * 4);
    record.m_vertexData = MeshRecords::CompressHC(vertices.data(), vertices.size() * 4);
    record.m_indexSize = 2;
    record.m_indexDataSize = 6;
    record.m_indexData = MeshRecords::CompressHC(indices.data(), 6);
    const bool stop = false;
    SurfaceMesh mesh(record, "layout", stop);
    EXPECT_EQ(mesh.HasColors(), c.colors);
    EXPECT_EQ(mesh.HasTexCoords(), c.texCoords);
    mesh.UploadToGpu(true);
    EXPECT_EQ(mesh.GetMeshBuffer().GetVertexStride(), c.words * 4);

    auto program = LayoutProgram(glm::mat4(1.0f));
    // Attributes the mesh lacks are read from the context's current values, which outlast a draw.
    // Setting them to zero is what makes the zeros in the expected colours hold.
    for (GLuint a = 0; a < 8; ++a) glVertexAttrib4f(a, 0.0f, 0.0f, 0.0f, 1.0f);
    vxtest::OffscreenTarget target(8, 8);
    mesh.Draw(*program);
    const std::vector<unsigned char> pixels = target.Read();
    // Pixel 27 is row 3, column 3 of the 8 x 8 target. The colour is the same everywhere, and the
    // tolerance of 1 allows for rounding to a byte.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(pixels[4 * 27 + k], c.expected[k], 1) << "channel " << k;
  }
}

TEST_F(SurfaceMeshGLTest, DownloadGivesBackTheUploadOrItsPositions) {
  SurfaceMesh mesh("seven");
  std::vector<float> vertices;
  // Every word is different, as vertex 3 holds 30 to 36 and vertex 4 starts at 40, so a wrong
  // stride or offset cannot give matching values by chance.
  for (int i = 0; i < 40; ++i)
    for (int w = 0; w < 7; ++w) vertices.push_back(static_cast<float>(i * 10 + w));
  std::vector<uint16_t> indices;
  for (uint16_t i = 0; i < 39; ++i) indices.insert(indices.end(), {i, uint16_t(i + 1), 0});
  mesh.SetVertices(vertices, 7);
  mesh.SetIndices16(indices);
  mesh.UploadToGpu(true);
  ASSERT_TRUE(mesh.UsesShortIndices());

  // With true only the first four words of each vertex come back. The CPU copy is then four words
  // wide while the mesh still reports the seven it has on the GPU, so code walking the copy must
  // not use GetFloatsPerVertex as its stride.
  mesh.DownloadFromGpu(true);
  EXPECT_EQ(mesh.GetFloatsPerVertex(), 7);
  ASSERT_EQ(mesh.GetVertices().size(), 40u * 4);
  for (int i = 0; i < 40; ++i)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(mesh.GetVertices()[i * 4 + w], vertices[i * 7 + w]);
  EXPECT_TRUE(mesh.GetIndices16() == indices);

  // The narrow copy is dropped first, so the comparison sees the full seven-word data read from
  // the buffers.
  mesh.FreeCpuCopy();
  mesh.DownloadFromGpu(false);
  EXPECT_TRUE(mesh.GetVertices() == vertices);

  // Nothing to upload: the CPU copy still goes.
  SurfaceMesh empty("empty");
  // The mesh has vertices but no indices, which is enough for the upload to make no buffers.
  empty.SetVertices(vertices, 7);
  empty.UploadToGpu(true);
  EXPECT_EQ(empty.GetMeshBuffer().GetVertexBuffer(), 0u);
  EXPECT_TRUE(empty.GetVertices().empty());
}

TEST_F(SurfaceMeshGLTest, UploadCopiedOnAnotherThreadDrawsAndReadsBackAsTheDirectOne) {
  // A fan of triangles over the target, 5 words per vertex (the colour word
  // varies), with 16- and with 32-bit indices.
  std::vector<float> vertices;
  // The last angle is 23 * 0.27 = 6.21, just short of a full turn, and the radius of 0.9 keeps the
  // fan inside the view. The colour's low byte reaches 230 at most, so it never carries into the
  // next byte.
  for (int i = 0; i < 24; ++i) {
    const float angle = static_cast<float>(i) * 0.27f;
    vertices.insert(vertices.end(), {0.9f * std::cos(angle), 0.9f * std::sin(angle), 0.0f,
                                     std::bit_cast<float>(0x05007F00u),
                                     std::bit_cast<float>(0x05000000u | static_cast<uint32_t>(i * 10))});
  }
  std::vector<uint16_t> short16;
  // Each triangle joins vertex 0 to two neighbours on the rim, which makes 22 triangles and 66
  // indices.
  for (uint16_t i = 1; i + 1 < 24; ++i) short16.insert(short16.end(), {0, i, uint16_t(i + 1)});
  const std::vector<uint32_t> wide(short16.begin(), short16.end());
  auto fill = [&](SurfaceMesh& mesh, bool shortIndices) {
    mesh.SetVertices(vertices, 5);
    if (shortIndices)
      mesh.SetIndices16(short16);
    else
      mesh.SetIndices32(wide);
  };
  // Draws into a fresh target with the unused attributes reset, so two pictures can differ only
  // through the mesh's own buffers.
  auto picture = [&](SurfaceMesh& mesh) {
    auto program = LayoutProgram(glm::mat4(1.0f));
    for (GLuint a = 0; a < 8; ++a) glVertexAttrib4f(a, 0.0f, 0.0f, 0.0f, 1.0f);
    vxtest::OffscreenTarget target(32, 32);
    mesh.Draw(*program);
    return target.Read();
  };
  for (const bool shortIndices : {true, false}) {
    SCOPED_TRACE(shortIndices ? "16-bit" : "32-bit");
    SurfaceMesh direct("direct"), staged("staged");
    fill(direct, shortIndices);
    direct.UploadToGpu(true);
    fill(staged, shortIndices);
    // A staged upload has three steps. Mapping and finishing need the GL context and stay on this
    // thread; the copying between them makes no use of the context and may run on any thread.
    ASSERT_TRUE(staged.MapForUpload());
    bool written = false;
    // The join both ends the write before FinishUpload and makes it safe to read the flag the
    // worker has set.
    std::thread([&] { written = staged.WriteMapped(); }).join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(staged.GetVertices().empty()) << "the worker frees the CPU copy";
    EXPECT_TRUE(staged.FinishUpload(written));
    EXPECT_EQ(staged.UsesShortIndices(), shortIndices);
    // Written in pieces on several threads, keeping the CPU copy.
    SurfaceMesh kept("kept");
    fill(kept, shortIndices);
    ASSERT_TRUE(kept.MapForUpload());
    const auto threads = [](size_t count, const std::function<void(size_t)>& job) {
      std::vector<std::thread> workers;
      for (size_t i = 0; i < count; ++i) workers.emplace_back(job, i);
      for (std::thread& worker : workers) worker.join();
    };
    // The first argument keeps the CPU copy, which the plain call above gave up. The second runs
    // the copying in pieces.
    EXPECT_TRUE(kept.WriteMapped(true, threads));
    EXPECT_EQ(kept.GetVertices(), vertices);
    EXPECT_TRUE(kept.FinishUpload(true));

    const std::vector<unsigned char> expected = picture(direct);
    // Three blank pictures would be equal as well, so the reference has to contain something
    // first.
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](unsigned char c) { return c != 0; }), 100);
    EXPECT_EQ(picture(staged), expected);
    EXPECT_EQ(picture(kept), expected);
    // The worker has freed the CPU copy, so these arrays can only come from the GPU.
    staged.DownloadFromGpu(false);
    EXPECT_EQ(staged.GetVertices(), vertices);
    if (shortIndices)
      EXPECT_EQ(staged.GetIndices16(), short16);
    else
      EXPECT_EQ(staged.GetIndices32(), wide);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // An index past the vertices: refused on the worker, no buffers after.
  vxtest::LogCapture log;
  SurfaceMesh bad("bad");
  fill(bad, true);
  // The 24 vertices are numbered 0 to 23, so 24 is the first index out of range.
  bad.GetIndices16()[4] = 24;
  // Mapping still succeeds, as the array sizes are right. The index values are first checked while
  // they are being copied.
  ASSERT_TRUE(bad.MapForUpload());
  const bool written = bad.WriteMapped();
  EXPECT_FALSE(written);
  // FinishUpload is called after a refused write too; it takes the failure and leaves the mesh
  // without buffers.
  EXPECT_FALSE(bad.FinishUpload(written));
  EXPECT_EQ(bad.GetMeshBuffer().GetVertexBuffer(), 0u);
  EXPECT_TRUE(log.Contains("mesh bad not uploaded"));
  // Nothing to upload: nothing is mapped.
  SurfaceMesh empty("empty");
  empty.SetVertices(vertices, 5);
  EXPECT_FALSE(empty.MapForUpload());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SurfaceMeshGLTest, MappedBeforeTheFillTakesOnlyArraysOfTheMappedSizes) {
  // Wavy sheets of columns x 200 vertices: 16-bit indices, then 32-bit.
  auto sheet = [](int columns) {
    auto made = std::make_shared<MCMesh>();
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < columns; ++x) {
        MCVertex vertex;
        vertex.position = glm::vec3(x, y, std::sin(0.1f * static_cast<float>(x + y)));
        // The remainder keeps the value within a signed byte even with 400 columns, and it makes
        // the normal words differ along a row.
        vertex.normal[1] = static_cast<int8_t>(x % 100);
        made->vertices.push_back(vertex);
        made->GrowBox(vertex.position);
      }
    for (int y = 0; y + 1 < 200; ++y)
      for (int x = 0; x + 1 < columns; ++x) {
        const uint64_t v = static_cast<uint64_t>(y * columns + x);
        made->indices.insert(made->indices.end(),
                             {v, v + 1, v + columns, v + 1, v + columns + 1, v + columns});
      }
    return made;
  };
  const bool stop = false;
  const std::shared_ptr<MCMesh> small = sheet(20), large = sheet(400);
  const auto threads = [](size_t count, const std::function<void(size_t)>& job) {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < count; ++i) workers.emplace_back(job, i);
    for (std::thread& worker : workers) worker.join();
  };
  for (const auto& made : {small, large}) {
    SCOPED_TRACE(made->vertices.size());
    // Mapped first, filled and written on another thread, as a new mesh is.
    SurfaceMesh early("early"), late("late");
    // The buffers are sized from the merged mesh's counts while the mesh's own arrays are still
    // empty. The slow fill can then run on the worker together with the write.
    ASSERT_TRUE(early.MapForMarchingCubes(*made));
    bool written = false;
    std::thread([&] {
      early.FillFromMarchingCubes(made, stop);
      written = early.WriteMapped(true);
    }).join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(early.FinishUpload(written));
    late.FillFromMarchingCubes(made, stop);
    ASSERT_TRUE(late.MapForUpload());
    EXPECT_TRUE(late.FinishUpload(late.WriteMapped(true)));
    // This compares pointers: only the small sheet, with 4000 vertices, gets 16-bit indices.
    EXPECT_EQ(early.UsesShortIndices(), made == small);
    // Or written from the merged mesh, in pieces, while another thread fills.
    SurfaceMesh beside("beside");
    ASSERT_TRUE(beside.MapForMarchingCubes(*made));
    bool fromSource = false;
    // The writer copies from the merged mesh and not from the arrays being filled, so neither
    // thread has to wait for the other.
    std::thread filler([&] { beside.FillFromMarchingCubes(made, stop); });
    std::thread writer([&] { fromSource = beside.WriteMappedFrom(*made, threads); });
    // Both threads must be done before the upload is finished and the arrays are read.
    filler.join();
    writer.join();
    EXPECT_TRUE(fromSource);
    EXPECT_TRUE(beside.FinishUpload(fromSource));
    const std::vector<float> filled = beside.GetVertices();
    EXPECT_EQ(filled, late.GetVertices());
    // All three meshes lose their CPU copies and are read back, so the comparisons below are
    // between buffer contents and not between the fills.
    for (SurfaceMesh* mesh : {&early, &late, &beside}) {
      mesh->FreeCpuCopy();
      mesh->DownloadFromGpu(false);
    }
    for (SurfaceMesh* mesh : {&early, &beside}) {
      EXPECT_EQ(mesh->GetVertices(), late.GetVertices()) << mesh->GetName();
      EXPECT_EQ(mesh->GetIndices16(), late.GetIndices16()) << mesh->GetName();
      EXPECT_EQ(mesh->GetIndices32(), late.GetIndices32()) << mesh->GetName();
    }
  }

  // Buffers mapped for one mesh do not take another's arrays.
  vxtest::LogCapture log;
  SurfaceMesh other("other");
  ASSERT_TRUE(other.MapForMarchingCubes(*small));
  other.FillFromMarchingCubes(large, stop);
  const bool written = other.WriteMapped(true);
  // The buffers hold 4000 vertices and the arrays 80000. The write compares the counts and
  // refuses, where copying would run past the end of the mapping.
  EXPECT_FALSE(written);
  EXPECT_FALSE(other.FinishUpload(written));
  EXPECT_EQ(other.GetMeshBuffer().GetVertexBuffer(), 0u);
  EXPECT_TRUE(log.Contains("mesh other not uploaded: its arrays do not match its counts")) << log.Text();
  SurfaceMesh another("another");
  ASSERT_TRUE(another.MapForMarchingCubes(*small));
  // The direct write checks the counts in the same way, here against a source mesh that was not
  // the one mapped for.
  EXPECT_FALSE(another.WriteMappedFrom(*large));
  EXPECT_FALSE(another.FinishUpload(false));
  // A merged mesh's index past its vertices is refused.
  MCMesh broken = *small;
  // One past the last vertex, put into a copy so that the small sheet stays intact for the checks
  // below. The counts are unchanged, so mapping succeeds and the write has to find the index.
  broken.indices[7] = broken.vertices.size();
  SurfaceMesh bad("bad");
  ASSERT_TRUE(bad.MapForMarchingCubes(broken));
  EXPECT_FALSE(bad.WriteMappedFrom(broken, threads));
  EXPECT_FALSE(bad.FinishUpload(false));
  EXPECT_EQ(bad.GetMeshBuffer().GetVertexBuffer(), 0u);
  EXPECT_TRUE(log.Contains("mesh bad not uploaded: its arrays do not match its counts")) << log.Text();
  EXPECT_FALSE(SurfaceMesh("unmapped").WriteMappedFrom(*small));
  EXPECT_TRUE(log.Contains("mesh unmapped not uploaded: its buffers were not mapped")) << log.Text();
  EXPECT_FALSE(SurfaceMesh("empty").MapForMarchingCubes(MCMesh()));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SurfaceMeshGLTest, MaterialTexturesByImageType) {
  auto texturedMesh = [] {
    auto mesh = std::make_unique<SurfaceMesh>("textured");
    mesh->SetHasTexCoords(true);
    return mesh;
  };
  // Builds a payload with two 32-bit integers in front, -1 and the raw size, followed by the image
  // bytes just as they are given.
  auto rawRecord = [](Raster::DataType type, glm::ivec3 size, const std::vector<uint8_t>& bytes, int32_t raw) {
    MeshMaterialRecord record;
    record.m_rasterType = type;
    for (int i = 0; i < 3; ++i) record.m_imageSize[i] = size[i];
    const int32_t header[2] = {-1, raw};
    record.m_payload.resize(8 + bytes.size());
    std::memcpy(record.m_payload.data(), header, 8);
    std::copy(bytes.begin(), bytes.end(), record.m_payload.begin() + 8);
    return record;
  };

  // RGB16, three images.
  std::vector<uint8_t> stack(4 * 4 * 3 * 6);
  // Four by four pixels, three images and 6 bytes per pixel make 288 bytes. Multiples of 7 repeat
  // only after 256 bytes, so the images differ and a swapped or shifted one would show.
  for (size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<uint8_t>(i * 7);
  auto mesh = texturedMesh();
  mesh->CreateMaterialTexture(rawRecord(Raster::RGB16, {4, 4, 3}, stack, static_cast<int32_t>(stack.size())));
  // The count is the number of images in the stack, handed out as a float.
  EXPECT_EQ(mesh->GetMaterialCount(), 3.0f);
  ASSERT_TRUE(mesh->GetMaterialTexture());
  glBindTexture(GL_TEXTURE_3D, mesh->GetMaterialTexture()->GetName());
  GLint depth = 0, format = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH, &depth);
  glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  std::vector<uint8_t> back(stack.size());
  // A row is 4 * 6 = 24 bytes, a multiple of 4, so no padding is added and the read-back fits the
  // 288 bytes exactly.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RGB, GL_UNSIGNED_SHORT, back.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(format, GL_RGB16);
  EXPECT_TRUE(back == stack);

  // A type without a GL format: the noise texture.
  mesh = texturedMesh();
  mesh->CreateMaterialTexture(rawRecord(Raster::R8, {4, 4, 1}, std::vector<uint8_t>(16), 16));
  EXPECT_EQ(mesh->GetMaterialCount(), 1.0f);
  EXPECT_EQ(mesh->GetMaterialTexture(), QX::TextureManager::GetInstance().GetTexture("noise.pvr", false));
  EXPECT_GT(mesh->GetMaterialTexture()->GetWidth(), 0);

  // A stack shorter than its size says, and no payload at all: drawn untextured.
  vxtest::LogCapture log;
  mesh = texturedMesh();
  // The size asks for 288 bytes and only 100 are there. Besides leaving out the texture, the mesh
  // must stop reporting texture coordinates, which is how it comes to be drawn without a material.
  mesh->CreateMaterialTexture(rawRecord(Raster::RGB16, {4, 4, 3}, std::vector<uint8_t>(100), 100));
  EXPECT_FALSE(mesh->GetMaterialTexture());
  EXPECT_FALSE(mesh->HasTexCoords());
  EXPECT_TRUE(log.Contains("material of mesh textured refused"));
  mesh = texturedMesh();
  mesh->CreateMaterialTexture(MeshMaterialRecord());
  EXPECT_FALSE(mesh->HasTexCoords());
  EXPECT_TRUE(log.Contains("texture image not found, rendering without material"));
}

// Needs a CPU copy, so call it after DownloadFromGpu. The mark sits in word 3, the normal word,
// and the stride is that of the CPU copy, which can be narrower than the one on the GPU.
std::set<int> MarkedVertices(const SurfaceMesh& mesh) {
  std::set<int> marked;
  const int words = mesh.GetCpuFloatsPerVertex();
  for (int v = 0; v < mesh.GetVertexCount(); ++v)
    if (WordOf(mesh.GetVertices()[v * words + 3]) & SurfaceMesh::kPaintMark) marked.insert(v);
  return marked;
}

TEST_F(SurfaceMeshGLTest, StrokeMarksExactlyTheVerticesInsideItsSphere) {
  constexpr int kCount = 3000;
  constexpr int kWords = 5;
  // The fixed seed gives the same points on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<float> vertices;
  std::string positions;
  for (int i = 0; i < kCount; ++i) {
    const float p[3] = {coordinate(random), coordinate(random), coordinate(random)};
    // Adding at most 99 to 0x7F gives 0xE2, so only the low byte varies and nothing carries into
    // the bits above. The mark starts out clear, which the later comparisons with the original
    // words rely on.
    vertices.insert(vertices.end(), {p[0], p[1], p[2], std::bit_cast<float>(0x3A00107Fu + (i % 100)),
                                     std::bit_cast<float>(0x11223344u)});
    // The positions go to a file as raw floats, 12 bytes per vertex, so numpy works with exactly
    // the values the shader sees.
    positions.append(reinterpret_cast<const char*>(p), 12);
  }
  std::vector<uint16_t> indices;
  for (int i = 0; i + 2 < kCount; i += 3) indices.insert(indices.end(), {uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)});
  SurfaceMesh mesh("painted");
  mesh.SetVertices(vertices, kWords);
  mesh.SetIndices16(indices);
  mesh.UploadToGpu(true);

  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("positions"), positions);
  // numpy's vertices within each stroke (float32 distances), and those too
  // close to a sphere's surface to call.
  auto inside = [&](const std::vector<glm::vec4>& strokes, std::set<int>& sure, std::set<int>& unsure) {
    std::vector<std::string> args{dir.File("positions")};
    for (const glm::vec4& s : strokes)
      for (int k = 0; k < 4; ++k) args.push_back(std::to_string(s[k]));
    const auto result = vxtest::RunPython(R"(
import sys, numpy as np
p = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 3)
s = np.array([float(x) for x in sys.argv[2:]], dtype=np.float32).reshape(-1, 4)
sure = np.zeros(len(p), bool); unsure = np.zeros(len(p), bool)
for c in s:
    d = np.sqrt(((p - c[:3]) ** 2).sum(axis=1))
    sure |= d < c[3] - 1e-4
    unsure |= np.abs(d - c[3]) <= 1e-4
print("sure", *np.nonzero(sure & ~unsure)[0])
print("unsure", *np.nonzero(unsure)[0])
)",
                                          args);
    ASSERT_ORACLE_OK(result);
    std::istringstream lines(result.output);
    std::string word;
    std::set<int>* into = nullptr;
    // Each label chooses the set that receives the numbers after it. The output begins with a
    // label, so the pointer is set before the first number arrives.
    while (lines >> word) {
      if (word == "sure") into = &sure;
      else if (word == "unsure") into = &unsure;
      else into->insert(std::stoi(word));
    }
  };

  GLuint counter = 0;
  glGenBuffers(1, &counter);
  QX::Shader& program = PaintProgram();
  const std::vector<glm::vec4> strokes{{0.2f, -0.1f, 0.3f, 0.6f}, {-0.7f, 0.6f, -0.5f, 0.4f}};
  // Marks add up from stroke to stroke, so after stroke n the expected set is the union of the
  // first n spheres.
  for (size_t n = 1; n <= strokes.size(); ++n) {
    SCOPED_TRACE(n);
    mesh.SetStrokePending(true);
    mesh.PaintVertices(program, strokes[n - 1], counter, false);
    EXPECT_FALSE(mesh.IsStrokePending());
    std::set<int> sure, unsure;
    inside(std::vector<glm::vec4>(strokes.begin(), strokes.begin() + static_cast<long>(n)), sure, unsure);
    // A stroke that reaches almost nothing would make the comparison meaningless.
    ASSERT_GT(sure.size(), 50u);
    mesh.DownloadFromGpu(false);
    std::set<int> marked = MarkedVertices(mesh);
    // Both numbers come from the mesh, so they are compared before the doubtful vertices are taken
    // out for numpy's sake.
    EXPECT_EQ(mesh.GetPaintedVertexCount(), marked.size());
    // The script has already left these out of the sure set, so removing them here makes the two
    // sets comparable.
    for (int v : unsure) marked.erase(v);
    EXPECT_TRUE(marked == sure) << marked.size() << " marked, numpy " << sure.size();
    // Only the mark bit changed.
    for (size_t i = 0; i < vertices.size(); ++i)
      EXPECT_EQ(WordOf(mesh.GetVertices()[i]) & ~(i % kWords == 3 ? SurfaceMesh::kPaintMark : 0u),
                WordOf(vertices[i]))
          << "word " << i;
    mesh.FreeCpuCopy();
  }

  // The last argument clears every mark whatever the sphere is; its radius here is zero.
  mesh.PaintVertices(program, glm::vec4(0.0f), counter, true);
  EXPECT_EQ(mesh.GetPaintedVertexCount(), 0u);
  mesh.DownloadFromGpu(false);
  EXPECT_TRUE(MarkedVertices(mesh).empty());
  EXPECT_TRUE(mesh.GetVertices() == vertices);
  glDeleteBuffers(1, &counter);
}

TEST(SurfaceMeshPaint, GroupsPerDimensionCoverEveryVertex) {
  struct Case {
    int vertices;
    uint32_t groups;
  };
  // A group handles 64 vertices and the same number of groups runs along each of three axes. 65
  // vertices need two groups, so 2 per axis, and those 8 groups last up to 512. 3 per axis reach
  // 64 * 27 = 1728, and one vertex more takes 4.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{64, 1}, Case{65, 2}, Case{512, 2}, Case{513, 3},
                        Case{64 * 27, 3}, Case{64 * 27 + 1, 4}})
    EXPECT_EQ(SurfaceMesh::PaintGroupsPerDimension(c.vertices), c.groups) << c.vertices;
  // Grows by about half each time: 1000, 1507, 2266 and so on. The counter is 64 bits wide because
  // the step past two thousand million would overflow an int.
  for (int64_t count = 1000; count < 2000000000; count = count / 2 * 3 + 7) {
    const uint64_t n = SurfaceMesh::PaintGroupsPerDimension(static_cast<int>(count));
    EXPECT_GE(n * n * n * 64, static_cast<uint64_t>(count)) << count;
  }
}

TEST_F(SurfaceMeshGLTest, RemovingPaintedVerticesKeepsTheRestAndPicksTheIndexWidth) {
  struct Case {
    int painted;
    bool shortIndices;
  };
  // Of 70000 vertices, removing 10 leaves 69990, too many for 16-bit indices. Removing 4465 leaves
  // 65535, which fit, so the second case must change the width.
  for (const Case& c : {Case{10, false}, Case{4465, true}}) {
    SCOPED_TRACE(c.painted);
    constexpr int kCount = 70000;
    std::vector<float> vertices;
    for (int i = 0; i < kCount; ++i) {
      // The painted vertices lie within 0.1 of (100, 100, 100), while the others stay below 10 in
      // x and 13 in y. A sphere of radius 1 therefore catches exactly the first ones in the list.
      const float spread = static_cast<float>(i % 977) * 0.01f;
      const glm::vec3 p = i < c.painted ? glm::vec3(100.0f + spread * 0.01f, 100.0f, 100.0f)
                                        : glm::vec3(spread, static_cast<float>(i % 13), static_cast<float>(i % 7));
      vertices.insert(vertices.end(), {p.x, p.y, p.z, std::bit_cast<float>(0x0200007Fu)});
    }
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i + 2 < kCount; i += 3) indices.insert(indices.end(), {i, i + 1, i + 2});
    // Vertex 69999 is in no other triangle, so dropping this one leaves it unused. It must be kept
    // all the same, because only painted vertices are removed.
    indices.insert(indices.end(), {0, kCount - 2, kCount - 1});  // one painted corner
    SurfaceMesh mesh("cut");
    mesh.SetVertices(vertices, 4);
    mesh.SetIndices32(indices);
    mesh.UploadToGpu(true);
    ASSERT_FALSE(mesh.UsesShortIndices());

    GLuint counter = 0;
    glGenBuffers(1, &counter);
    mesh.PaintVertices(PaintProgram(), glm::vec4(100.0f, 100.0f, 100.0f, 1.0f), counter, false);
    glDeleteBuffers(1, &counter);
    ASSERT_EQ(mesh.GetPaintedVertexCount(), static_cast<uint32_t>(c.painted));
    // The marks were set on the GPU and the upload gave up the CPU copy, so the vertices have to
    // be fetched before removal can look at them.
    mesh.DownloadFromGpu(false);
    mesh.RemovePaintedVertices();

    const int kept = kCount - c.painted;
    EXPECT_EQ(mesh.GetVertexCount(), kept);
    EXPECT_EQ(mesh.GetPaintedVertexCount(), 0u);
    ASSERT_EQ(mesh.GetVertices().size(), static_cast<size_t>(kept) * 4);
    EXPECT_TRUE(MarkedVertices(mesh).empty());
    // The kept vertices in order, the last two (corners of the dropped triangle) too.
    EXPECT_TRUE(std::equal(mesh.GetVertices().begin(), mesh.GetVertices().end(),
                           vertices.begin() + static_cast<long>(c.painted) * 4));
    // A triangle goes as soon as one corner is painted, hence the rounding up: 10 painted vertices
    // touch 4 triples, leaving 23333 - 4 = 23329. The extra triangle is lost in both cases and is
    // not counted in kCount / 3.
    const int triangles = kCount / 3 - (c.painted + 2) / 3;
    EXPECT_EQ(mesh.GetIndexCount(), triangles * 3);
    if (c.shortIndices) {
      EXPECT_EQ(mesh.GetIndices16().size(), static_cast<size_t>(triangles) * 3);
      EXPECT_TRUE(mesh.GetIndices32().empty());
    } else {
      EXPECT_EQ(mesh.GetIndices32().size(), static_cast<size_t>(triangles) * 3);
      EXPECT_TRUE(mesh.GetIndices16().empty());
      // Shifted by the painted count, the last kept triangle is the last full triple.
      const auto& last = mesh.GetIndices32();
      // With 10 painted vertices, the old index 69998 becomes 69988.
      EXPECT_EQ(last[last.size() - 1], static_cast<uint32_t>(kCount - 2 - c.painted));
    }
    // The bounds must shrink to the kept vertices, whose largest x is 976 * 0.01; the painted ones
    // lay at 100 and beyond.
    EXPECT_EQ(mesh.GetBounds().second.x, 9.76f);
  }
}

TEST(SurfaceMeshQueries, RaysBoxesSourceKeysAndViewMetrics) {
  SurfaceMesh square("square");
  square.SetVertices({0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0}, 4);
  square.SetIndices16({0, 1, 2, 0, 2, 3});
  square.SetBounds(glm::vec3(0.0f), glm::vec3(1.0f, 1.0f, 0.0f));
  // Without a collision mesh every ray counts as a miss, and a miss is reported as the largest
  // float.
  EXPECT_EQ(square.RayDistance(glm::vec3(0.5f, 0.5f, 2.0f), glm::vec3(0, 0, -1)),
            std::numeric_limits<float>::max());  // no collision mesh yet
  square.BuildCollisionMesh(false);
  EXPECT_FLOAT_EQ(square.RayDistance(glm::vec3(0.5f, 0.5f, 2.0f), glm::vec3(0, 0, -1)), 2.0f);
  EXPECT_EQ(square.RayDistance(glm::vec3(5.0f, 5.0f, 2.0f), glm::vec3(0, 0, -1)), std::numeric_limits<float>::max());
  // The first box spans the square's plane but lies beside it in x and y. The second is smaller
  // than the square and cuts through its inside, holding none of its corners, and still counts as
  // touching.
  EXPECT_TRUE(square.IsOutsideBox(glm::vec3(2, 2, -1), glm::vec3(3, 3, 1)));
  EXPECT_FALSE(square.IsOutsideBox(glm::vec3(0.2f, 0.2f, -0.1f), glm::vec3(0.3f, 0.3f, 0.1f)));

  // The key is built from the third argument in hexadecimal, padded to 16 digits, and the first
  // one, where 16 reads as 10. A mesh made from a name alone uses that name.
  EXPECT_EQ(SurfaceMesh(16, "a.obj", 255).GetSourceKey(), "00000000000000ff-10");
  EXPECT_EQ(square.GetSourceKey(), "square");

  // The eye is inside the bounds, so its distance to the box is zero although it is not at the
  // centre.
  square.UpdateViewMetrics(glm::vec3(0.25f, 0.5f, 0.0f), glm::mat4(1.0f));
  EXPECT_EQ(square.GetEyeBoxDistanceSq(), 0.0f);
  // The eye is 3 above the centre (0.5, 0.5, 0), which is also the nearest point of the flat box,
  // so both squared distances are 9.
  square.UpdateViewMetrics(glm::vec3(0.5f, 0.5f, 3.0f), glm::mat4(1.0f));
  EXPECT_FLOAT_EQ(square.GetEyeCenterDistanceSq(), 9.0f);
  EXPECT_FLOAT_EQ(square.GetEyeBoxDistanceSq(), 9.0f);
  // The scale acts first and makes the square 0 to 2 on both axes. The quarter turn then takes (x,
  // y) to (-y, x), so x runs from -2 to 0 and y from 0 to 2. The cosine of 90 degrees is not quite
  // zero in floats, hence the tolerance below.
  glm::mat4 model = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1));
  model = glm::scale(model, glm::vec3(2.0f));
  square.UpdateViewMetrics(glm::vec3(0.0f), model);
  const auto [low, high] = square.GetWorldBounds();
  EXPECT_NEAR(low.x, -2.0f, 1e-5f);
  EXPECT_NEAR(high.x, 0.0f, 1e-5f);
  EXPECT_NEAR(low.y, 0.0f, 1e-5f);
  EXPECT_NEAR(high.y, 2.0f, 1e-5f);
}

}  // namespace
