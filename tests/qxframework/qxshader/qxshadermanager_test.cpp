/*
 * Checks that the shader manager hands out one program per combination of stage file names and
 * defines, and that it remembers failed builds as well as good ones. The fixture writes small GLSL
 * files to a folder and points the shared manager at it; the tests ask for programs by name and
 * compare the returned pointers to tell a cache hit from a new build. The last test also draws
 * with a cached program, reads the pixels back and has a Python script judge them.
 */
#include "qxframework/qxshader/qxshadermanager.h"

#include <epoxy/gl.h>

#include <string>
#include <vector>

#include "qxframework/qxfbo.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

const char* const kVertex =
    "#version 330 compatibility\n"
    "in vec2 a_pos;\n"
    "void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }\n";
// HALF changes the output colour, so a program built with that define differs in substance from
// the plain one and not just in its key.
const char* const kFragment =
    "#version 330 compatibility\n"
    "uniform vec4 u_color;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "#ifdef HALF\n"
    "  o_color = u_color * 0.5;\n"
    "#else\n"
    "  o_color = u_color;\n"
    "#endif\n"
    "}\n";
// Passes the triangle through unchanged; it is there to give a program a third stage.
const char* const kGeometry =
    "#version 330 compatibility\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";
const char* const kCompute =
    "#version 430\n"
    "layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;\n"
    "layout(std430, binding = 0) buffer Out { float values[]; };\n"
    "void main() { values[gl_LocalInvocationIndex] = 1.0; }\n";

class ShaderManagerTest : public vxtest::GLTest {
 protected:
  void SetUp() override {
    vxtest::GLTest::SetUp();
    // A skip raised in the base SetUp ends that function alone, so it has to be tested here before
    // going on.
    if (IsSkipped()) return;
    vxtest::WriteFile(m_dir.File("plain.vs"), kVertex);
    vxtest::WriteFile(m_dir.File("plain.fs"), kFragment);
    vxtest::WriteFile(m_dir.File("pass.gs"), kGeometry);
    vxtest::WriteFile(m_dir.File("Count.cs"), kCompute);
    vxtest::WriteFile(m_dir.File("same.name"), kCompute);
    // Each test gets its own folder, so keys of earlier tests never match.
    QX::ShaderManager::GetInstance().SetDirectory(m_dir.Path());
  }

  // Belongs to the fixture object, which GoogleTest builds anew for each test, whereas the manager
  // is one shared instance.
  vxtest::TempDir m_dir;
};

TEST_F(ShaderManagerTest, KeysFollowStageNamesAndDefines) {
  // The arguments run defines, fragment, vertex, geometry, while the key puts the defines last. An
  // empty geometry name still leaves its "GS:;" field in place.
  EXPECT_EQ(QX::ShaderManager::GraphicsKey("", "a.fs", "a.vs", ""), "FS:a.fs;VS:a.vs;GS:;D:");
  EXPECT_EQ(QX::ShaderManager::ComputeKey("X=1", "a.cs"), "CS:a.cs;D:X=1");
}

TEST_F(ShaderManagerTest, OneProgramPerKey) {
  QX::ShaderManager& manager = QX::ShaderManager::GetInstance();
  QX::Shader* plain = manager.GetShader("plain.fs", "plain.vs", "");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->IsLinked());
  EXPECT_EQ(plain->GetLabel(), "FS:plain.fs;VS:plain.vs;GS:;D:");
  // Leaving out the geometry name, or passing empty defines, must lead to the same key as
  // line-for-line equal arguments, hence the same pointer.
  EXPECT_EQ(manager.GetShader("plain.fs", "plain.vs"), plain);
  EXPECT_EQ(manager.GetShaderWithDefines("", "plain.fs", "plain.vs", ""), plain);

  QX::Shader* withGeometry = manager.GetShader("plain.fs", "plain.vs", "pass.gs");
  QX::Shader* half = manager.GetShaderWithDefines("HALF", "plain.fs", "plain.vs", "");
  EXPECT_NE(withGeometry, plain);
  EXPECT_NE(half, plain);
  EXPECT_NE(half, withGeometry);
  EXPECT_TRUE(withGeometry->IsLinked());
  EXPECT_TRUE(half->IsLinked());
  EXPECT_EQ(half->GetLabel(), "FS:plain.fs;VS:plain.vs;GS:;D:HALF");
  GLint stages = 0;
  // Counts the stages attached to the program: vertex, fragment and geometry make 3. This tells a
  // program with the geometry stage from one that linked without it.
  glGetProgramiv(withGeometry->GetProgram(), GL_ATTACHED_SHADERS, &stages);
  EXPECT_EQ(stages, 3);
  EXPECT_EQ(manager.GetShaderWithDefines("HALF", "plain.fs", "plain.vs", ""), half);
}

TEST_F(ShaderManagerTest, ComputeAndFragmentOfOneNameStayApart) {
  QX::ShaderManager& manager = QX::ShaderManager::GetInstance();
  QX::Shader* compute = manager.GetComputeShader("same.name");
  // The fragment build below is meant to fail and prints its errors to stdout; they are captured
  // and dropped to keep the test output readable.
  testing::internal::CaptureStdout();
  QX::Shader* fragment = manager.GetShader("same.name", "plain.vs");
  testing::internal::GetCapturedStdout();
  ASSERT_NE(compute, nullptr);
  ASSERT_NE(fragment, nullptr);
  EXPECT_NE(compute, fragment);
  EXPECT_TRUE(compute->IsLinked());
  EXPECT_FALSE(fragment->IsLinked());  // compute text is no fragment stage
  EXPECT_EQ(compute->GetLabel(), "CS:same.name;D:");
  EXPECT_EQ(manager.GetComputeShader("same.name"), compute);
  EXPECT_EQ(manager.GetComputeShaderWithDefines("", "same.name"), compute);
  // The define "A" does not occur in the shader text, yet it is part of the key, so a separate
  // program is expected.
  EXPECT_NE(manager.GetComputeShaderWithDefines("A", "same.name"), compute);
}

TEST_F(ShaderManagerTest, BrokenProgramsAreBuiltAndReportedOnce) {
  QX::ShaderManager& manager = QX::ShaderManager::GetInstance();
  vxtest::LogCapture log;
  testing::internal::CaptureStdout();
  // Swapped stage names: each file compiled as the wrong stage.
  QX::Shader* swapped = manager.GetShader("plain.vs", "plain.fs");
  QX::Shader* missing = manager.GetShader("plain.fs", "nothere.vs");
  QX::Shader* missingCompute = manager.GetComputeShader("nothere.cs");
  // Ends the capture, which must happen before another one can start further down. Compile errors
  // arrive on stdout, while unreadable files are reported through the log.
  const std::string firstOutput = testing::internal::GetCapturedStdout();
  EXPECT_NE(swapped, manager.GetShader("plain.fs", "plain.vs"));
  EXPECT_FALSE(swapped->IsLinked());
  EXPECT_FALSE(missing->IsLinked());
  EXPECT_FALSE(missingCompute->IsLinked());
  EXPECT_NE(firstOutput.find("ERROR !"), std::string::npos);
  const std::string path = m_dir.File("nothere.vs");
  EXPECT_TRUE(log.Contains("Can not read the vertex shader '" + path + "'")) << log.Text();
  EXPECT_TRUE(log.Contains("Can not read the compute shader '" + m_dir.File("nothere.cs") + "'")) << log.Text();

  // A named geometry file that is missing is reported; the program builds without it.
  QX::Shader* noGeometry = manager.GetShader("plain.fs", "plain.vs", "nothere.gs");
  EXPECT_TRUE(noGeometry->IsLinked());
  EXPECT_TRUE(log.Contains("Can not read the geometry shader")) << log.Text();

  // Empties the log of the first round's reports, so that an empty log at the end proves the
  // repeated requests reported nothing.
  log.Clear();
  testing::internal::CaptureStdout();
  // A failed program keeps its place in the cache: the same pointer comes back, without another
  // build or message.
  EXPECT_EQ(manager.GetShader("plain.vs", "plain.fs"), swapped);
  EXPECT_EQ(manager.GetShader("plain.fs", "nothere.vs"), missing);
  EXPECT_EQ(manager.GetComputeShader("nothere.cs"), missingCompute);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ShaderManagerTest, DirectoryJoinsWithOneSeparator) {
  QX::ShaderManager& manager = QX::ShaderManager::GetInstance();
  manager.SetDirectory(m_dir.Path() + "/");
  // The SLASH define makes a key not used before in this test, so the files are read through the
  // new directory instead of a cached program being returned.
  QX::Shader* withSlash = manager.GetShaderWithDefines("SLASH", "plain.fs", "plain.vs", "");
  EXPECT_TRUE(withSlash->IsLinked());
}

// Draws a coloured triangle with a cached program into a framebuffer, writes
// the PNG and lets Python (PIL + numpy) check it against its own rasterisation.
TEST_F(ShaderManagerTest, DrawsColouredTriangleIntoFramebuffer) {
  constexpr int kSize = 64;
  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("plain.fs", "plain.vs");
  ASSERT_TRUE(shader->IsLinked());
  QX::FBO target;
  ASSERT_EQ(target.Init(kSize, kSize, true, false, true, false), 0);
  target.Bind();
  // The viewport must cover the whole target for the script's arithmetic to hold: x = -0.5 then
  // falls on column 16 and x = 0.5 on column 48 of 64.
  glViewport(0, 0, kSize, kSize);
  glClearColor(0.0f, 0.0f, 0.25f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  const float vertices[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
  GLuint vao = 0, vbo = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
  const GLint pos = shader->GetAttribute(QX::Shader::A_POS).location;
  // A location of -1 means the program has no such active attribute; cast to unsigned it would
  // become a huge index, so stop first.
  ASSERT_GE(pos, 0);
  glEnableVertexAttribArray(static_cast<GLuint>(pos));
  glVertexAttribPointer(static_cast<GLuint>(pos), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  // Forget any program recorded as current, so that a stale record cannot stand in for the binding
  // that Use() has to make.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  shader->Use();
  const QX::Shader::UniformInfo color = shader->GetSlot(QX::Shader::U_COLOR);
  ASSERT_GE(color.location, 0);
  // glUniform4f acts on the program in use, so it has to follow Use(). The green value 0.5 is
  // 127.5 in bytes, which may be stored as 127 or 128; the script therefore allows a difference of
  // 1.
  glUniform4f(color.location, 1.0f, 0.5f, 0.0f, 1.0f);
  glDrawArrays(GL_TRIANGLES, 0, 3);

  std::vector<unsigned char> pixels(kSize * kSize * 4);
  // Must run while the target is still bound. A row is 64 * 4 = 256 bytes, a multiple of the
  // default pack alignment of 4, so the rows have no padding.
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glDeleteBuffers(1, &vbo);
  glDeleteVertexArrays(1, &vao);
  glUseProgram(0);
  // glUseProgram(0) goes past the Shader class, so its record of the current program is reset by
  // hand to match.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  QX::FBO::BindDefault();

  // PNG rows go top-down; GL rows bottom-up.
  std::vector<unsigned char> flipped(pixels.size());
  // Output row 0 takes GL row 63, which starts at byte 63 * 64 * 4 = 16128.
  for (int y = 0; y < kSize; ++y) {
    std::copy_n(&pixels[(kSize - 1 - y) * kSize * 4], kSize * 4, &flipped[y * kSize * 4]);
  }
  const std::string png = m_dir.File("triangle.png");
  ASSERT_TRUE(vxtest::WritePng(png, kSize, kSize, flipped.data()));
  // Recomputes the coverage from pixel centres. The corners run counter-clockwise, so a centre is
  // inside when all three edge values are at least 0. Any colour other than the triangle's or the
  // clear colour fails, and at most 4 pixels may differ from the computed coverage.
  const char* check = R"PY(
import sys
import numpy as np
from PIL import Image
img = np.asarray(Image.open(sys.argv[1]).convert("RGBA")).astype(int)
n = img.shape[0]
assert img.shape == (n, n, 4), img.shape
# Pixel centres in normalised device coordinates, y up.
ys, xs = np.mgrid[0:n, 0:n]
x = (xs + 0.5) / n * 2 - 1
y = 1 - (ys + 0.5) / n * 2
def edge(ax, ay, bx, by):
    return (bx - ax) * (y - ay) - (by - ay) * (x - ax)
inside = (edge(-0.5, -0.5, 0.5, -0.5) >= 0) & (edge(0.5, -0.5, 0.0, 0.5) >= 0) & (edge(0.0, 0.5, -0.5, -0.5) >= 0)
colour = np.array([255, 128, 0, 255])
clear = np.array([0, 0, 64, 255])
is_colour = (np.abs(img - colour) <= 1).all(axis=2)
is_clear = (np.abs(img - clear) <= 1).all(axis=2)
assert (is_colour | is_clear).all(), "pixels of other colours"
wrong = int((is_colour != inside).sum())
assert wrong <= 4, "%d pixels differ from the expected coverage (%d inside)" % (wrong, inside.sum())
print("ok", int(inside.sum()), wrong)
)PY";
  ASSERT_ORACLE_OK(vxtest::RunPython(check, {png}));
}

}  // namespace
