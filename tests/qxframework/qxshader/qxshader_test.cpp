/*
 * Builds shader programs from text in memory and compares what the class reports with what GL
 * holds. Loading puts the defines into each stage's text, compiles and links, and returns 0 on
 * success or 1 on failure; afterwards the uniforms, slots and attributes can be queried. The
 * program last made current is recorded in a static member shared by all shaders. Tests that
 * switch programs must therefore reset both that record and GL's own state, or a later Use could
 * be skipped wrongly.
 */
#include "qxframework/qxshader/qxshader.h"

#include <epoxy/gl.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/glcontext.h"
#include "support/logcapture.h"

namespace {

// A handle over text held in memory (the shader reads it whole).
QX::FileHandle TextFile(const std::string& text, const std::string& path = "mem") {
  // A literal passed as text becomes a temporary string that lives until the end of the full
  // expression, so callers build the handle inside the Load call that reads it.
  return QX::FileHandle(new QX::MemoryFile(text.data(), text.size()), path);
}

// Reads no inputs, so it links with a vertex stage that writes nothing but gl_Position.
const char* const kFragment =
    "#version 330 compatibility\n"
    "out vec4 o_color;\n"
    "void main() { o_color = vec4(1.0); }\n";

// The text GL holds for the program's stage of that type.
std::string StageSource(GLuint program, GLenum type) {
  // Looks through at most four attached stages for the wanted type. The length GL reports includes
  // the terminating zero while the written count does not: ten characters give 11 and 10. The
  // final resize drops that zero, so the result compares equal to the source string.
  GLuint shaders[4] = {};
  GLsizei count = 0;
  glGetAttachedShaders(program, 4, &count, shaders);
  for (GLsizei i = 0; i < count; ++i) {
    GLint stageType = 0;
    glGetShaderiv(shaders[i], GL_SHADER_TYPE, &stageType);
    if (static_cast<GLenum>(stageType) != type) continue;
    GLint length = 0;
    glGetShaderiv(shaders[i], GL_SHADER_SOURCE_LENGTH, &length);
    std::string text(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetShaderSource(shaders[i], length, &written, text.data());
    text.resize(static_cast<size_t>(written));
    return text;
  }
  // Matches no expected source, so a missing stage shows up readably in the failed comparison.
  return "<no stage>";
}

class ShaderTest : public vxtest::GLTest {};

TEST_F(ShaderTest, ContextIsGL45CompatibilityWithComputeClearAndRead) {
  const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  EXPECT_NE(version.find("4.5 (Compatibility Profile)"), std::string::npos) << version;
  EXPECT_GE(epoxy_gl_version(), 45);
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_TRUE(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT);

  // Compute dispatch into an image, cleared first with glClearTexImage and read
  // back with glGetTextureImage.
  const char* compute =
      "#version 450\n"
      "layout(local_size_x = 4, local_size_y = 4) in;\n"
      "layout(r32f, binding = 0) uniform image2D u_out;\n"
      "uniform float u_scale;\n"
      "void main() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  if (p.x < 4) imageStore(u_out, p, vec4(float(p.x + 8 * p.y) * u_scale));\n"
      "}\n";
  QX::Shader shader;
  ASSERT_EQ(shader.LoadCompute("", "Carve", TextFile(compute)), 0);
  GLuint texture = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &texture);
  glTextureStorage2D(texture, 1, GL_R32F, 8, 8);
  // The shader writes only values of zero or more, so -1 marks the texels it never touched.
  const float fill = -1.0f;
  glClearTexImage(texture, 0, GL_RED, GL_FLOAT, &fill);
  // Image unit 0 matches the binding in the shader's layout, and the format matches its r32f.
  glBindImageTexture(0, texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
  // glUniform1f acts on the current program, so Use has to come first.
  shader.Use();
  glUniform1f(shader.GetUniform("u_scale").location, 0.5f);
  // Two by two groups of 4 x 4 invocations cover the 8 x 8 texture exactly.
  glDispatchCompute(2, 2, 1);
  // Image writes are not ordered against later texture reads by themselves; without this barrier
  // the read-back could miss them.
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  std::vector<float> pixels(64);
  glGetTextureImage(texture, 0, GL_RED, GL_FLOAT, static_cast<GLsizei>(pixels.size() * sizeof(float)),
                    pixels.data());
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Texel (3, 2) should hold (3 + 8 * 2) * 0.5 = 9.5, while (4, 2) lies in the half the shader
      // leaves alone and keeps -1.
      EXPECT_EQ(pixels[y * 8 + x], x < 4 ? (x + 8 * y) * 0.5f : -1.0f) << x << "," << y;
    }
  }
  // GL and the class's record are reset together, because Use compares against the record and not
  // against GL.
  glUseProgram(0);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  glDeleteTextures(1, &texture);
}

TEST_F(ShaderTest, DefinesAreInjectedAfterTheVersionLine) {
  const std::string body = "void main() { gl_Position = vec4(0.0); }\n";
  const std::string v330 = "#version 330 compatibility\n";
  const std::string comment = "/* licence\n   text */\n// note\n";
  struct Case {
    const char* defines;
    std::string source;
    std::string expected;
  };
  // Entries are NAME or NAME=value, split by semicolons. Names stop at a digit and values at a dot
  // or a space, and whatever follows such a stop is dropped: "USE2;X" gives only USE, and "A=1 ;B"
  // gives only A. An empty entry in the middle leaves the source unchanged, while a trailing
  // semicolon does no harm. The number after #line is the count of defines written, and a version
  // line without a newline gets one.
  const Case cases[] = {
      {"A", body, "#define A\n#line 1\n" + body},
      {"A", comment + v330 + body, comment + v330 + "#define A\n#line 1\n" + body},
      {"A;B=1", v330 + body, v330 + "#define A\n#define B 1\n#line 2\n" + body},
      {"USE2;X", v330 + body, v330 + "#define USE\n#line 1\n" + body},
      {"X=1.5", v330 + body, v330 + "#define X 1\n#line 1\n" + body},
      {"A;;B", v330 + body, v330 + body},
      {"A;", v330 + body, v330 + "#define A\n#line 1\n" + body},
      {"A=1 ;B", v330 + body, v330 + "#define A 1\n#line 1\n" + body},
      {"", v330 + body, v330 + body},
      {" \t ", v330 + body, v330 + body},
      {" A ; B = x_1 ;C", v330 + body, v330 + "#define A\n#define B x_1\n#line 2\n" + body},
      {"1A", v330 + body, v330 + body},
      {"A", "\r\n  #  version 330\r\n" + body, "\r\n  #  version 330\r\n#define A\n#line 1\n" + body},
      {"A", "#version 330 compatibility", "#version 330 compatibility\n#define A\n#line 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("defines '") + c.defines + "' source:\n" + c.source);
    EXPECT_EQ(QX::Shader::InjectDefines(c.defines, c.source), c.expected);
    // The last case has no main function and could not link, so only its injected text is
    // compared.
    if (c.source.find("void main") == std::string::npos) continue;
    QX::Shader shader;
    ASSERT_EQ(shader.Load(c.defines, "inject", TextFile(c.source), TextFile(kFragment), QX::FileHandle()), 0);
    // What reached GL must be the same text that InjectDefines returns, for both stages.
    EXPECT_EQ(StageSource(shader.GetProgram(), GL_VERTEX_SHADER), c.expected);
    EXPECT_EQ(StageSource(shader.GetProgram(), GL_FRAGMENT_SHADER),
              QX::Shader::InjectDefines(c.defines, kFragment));
  }
}

TEST_F(ShaderTest, FailedCompilePrintsNumberedListingAndLeavesNoUsableProgram) {
  const std::string broken =
      "#version 330\n"
      "void main() {\n"
      "  gl_Position = undefined_thing;\n"
      "}\n";
  vxtest::LogCapture log;
  QX::Shader shader;
  // The listing goes to standard output and the link message to the log, so both are captured
  // before the load.
  testing::internal::CaptureStdout();
  const int result = shader.Load("A;B=2", "broken", TextFile(broken), TextFile(kFragment), QX::FileHandle());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(shader.IsLinked());
  // The numbers undo the injection. Two defines and the #line directive add three lines after the
  // version line, so counting starts at -3 and "void main" on the fifth line gets number 1.
  const std::string listing =
      "\n  <----------------- ERROR ! ----------------->\n"
      " -3:\t#version 330\n"
      " -2:\t#define A\n"
      " -1:\t#define B 2\n"
      "  0:\t#line 2\n"
      "  1:\tvoid main() {\n"
      "  2:\t  gl_Position = undefined_thing;\n"
      "  3:\t}\n"
      "Compilation log:\n";
  // Only the beginning and the end are compared exactly, since the compiler's messages between
  // them depend on the driver.
  EXPECT_EQ(out.substr(0, listing.size()), listing) << out;
  // The first and last positions differ only if the symbol occurs again after the listing, in the
  // compilation log.
  EXPECT_NE(out.find("undefined_thing"), out.rfind("undefined_thing")) << "log names the symbol";
  const std::string end = "\n  <------------------------------------------->\n";
  // Without this check the unsigned subtraction below would wrap around on short output.
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
  EXPECT_TRUE(log.Contains("Program 'broken' is not linked")) << log.Text();

  // Its inputs read as absent and making it current raises no GL error.
  EXPECT_EQ(shader.GetSlot(QX::Shader::U_COLOR).location, -1);
  EXPECT_EQ(shader.GetAttribute(QX::Shader::A_POS).location, -1);
  // Clearing the record ensures that Use does not return early. GL rejects an unlinked program
  // with an error, so the expected result is program 0 as current.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  shader.Use();
  GLint current = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);
}

TEST_F(ShaderTest, LinkFailureIsLoggedAsWarning) {
  // Both stages compile; the fragment stage reads an input nobody writes.
  const std::string fragment =
      "#version 330\nin vec4 v_missing;\nout vec4 o;\nvoid main() { o = v_missing; }\n";
  // Each stage is valid alone, but the output is a flat int and the input a vec4, a conflict that
  // only linking can find.
  const std::string vertexWithOut =
      "#version 330\nflat out int v_missing;\nvoid main() { v_missing = 1; gl_Position = vec4(0.0); }\n";
  vxtest::LogCapture log;
  QX::Shader shader;
  testing::internal::CaptureStdout();
  const int result = shader.Load("", "mismatch", TextFile(vertexWithOut), TextFile(fragment), QX::FileHandle());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1);
  // The program object exists even though linking failed, so its handle alone does not tell
  // whether the shader is usable; IsLinked does.
  EXPECT_NE(shader.GetProgram(), QX::Shader::kNoProgram);
  EXPECT_TRUE(log.Contains("W: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Error linking program:\n")) << log.Text();
  EXPECT_TRUE(log.Contains("File:")) << log.Text();
}

TEST_F(ShaderTest, UniformTableWalkSlotsAndAttributes) {
  const std::string vertex =
      "#version 330 compatibility\n"
      "in vec3 a_pos;\n"
      "in vec2 a_uv;\n"
      "uniform mat4 u_WVP;\n"
      "out vec2 v_uv;\n"
      "void main() { v_uv = a_uv; gl_Position = u_WVP * vec4(a_pos, 1.0); }\n";
  // Each uniform contributes to the output, because the linker may drop unused ones from the
  // active list. Reading u_weights[3] keeps the array's active size at 4.
  const std::string fragment =
      "#version 330 compatibility\n"
      "uniform float u_weights[4];\n"
      "uniform vec4 u_color;\n"
      "uniform sampler2D u_texture;\n"
      "uniform float a_first;\n"
      "in vec2 v_uv;\n"
      "out vec4 o;\n"
      "void main() {\n"
      "  o = u_color * texture(u_texture, v_uv) * (u_weights[0] + u_weights[3] + a_first);\n"
      "}\n";
  QX::Shader shader;
  ASSERT_EQ(shader.Load("", "table", TextFile(vertex), TextFile(fragment), QX::FileHandle()), 0);
  EXPECT_TRUE(shader.IsLinked());
  EXPECT_EQ(shader.GetLabel(), "table");

  // Arrays are listed under their first element's name only.
  const QX::Shader::UniformInfo weights = shader.GetUniform("u_weights[0]");
  EXPECT_GE(weights.location, 0);
  EXPECT_EQ(weights.type, static_cast<uint32_t>(QX::Shader::QX_FLOAT));
  EXPECT_EQ(weights.size, 4);
  // An unknown name yields location -1 with type and size 0. GL itself would accept the bare array
  // name, but this table does not.
  const QX::Shader::UniformInfo bare = shader.GetUniform("u_weights");
  EXPECT_EQ(bare.location, -1);
  EXPECT_EQ(bare.type, 0u);
  EXPECT_EQ(bare.size, 0);

  // The walk is in name order and stays over until reset.
  std::vector<std::string> names;
  shader.ResetUniformIterator();
  const char* name = nullptr;
  // NextUniform hands back the entry and sets name to its key; a null result ends the loop.
  while (const QX::Shader::UniformInfo* info = shader.NextUniform(name)) {
    names.push_back(name);
    EXPECT_EQ(info->location, shader.GetUniform(name).location);
  }
  // The order is by byte value, so the capital W puts u_WVP before u_color.
  EXPECT_EQ(names, (std::vector<std::string>{"a_first", "u_WVP", "u_color", "u_texture", "u_weights[0]"}));
  EXPECT_EQ(shader.GetUniformCount(), 5u);
  // Asked twice, to show that the finished walk does not start over by itself.
  EXPECT_EQ(shader.NextUniform(name), nullptr);
  EXPECT_EQ(shader.NextUniform(name), nullptr);
  shader.ResetUniformIterator();
  ASSERT_NE(shader.NextUniform(name), nullptr);
  EXPECT_STREQ(name, "a_first");

  // A copy walks on its own cursor and names the same program.
  QX::Shader copy = shader;
  EXPECT_EQ(copy.GetProgram(), shader.GetProgram());
  ASSERT_NE(copy.NextUniform(name), nullptr);
  EXPECT_STREQ(name, "u_WVP");
  copy.ResetUniformIterator();
  ASSERT_NE(shader.NextUniform(name), nullptr);
  EXPECT_STREQ(name, "u_WVP");

  EXPECT_EQ(shader.GetSlot(QX::Shader::U_WVP).type, static_cast<uint32_t>(QX::Shader::QX_FLOAT_MAT4));
  EXPECT_EQ(shader.GetSlot(QX::Shader::U_COLOR).location, shader.GetUniform("u_color").location);
  EXPECT_EQ(shader.GetSlot(QX::Shader::U_TEXTURE).type, static_cast<uint32_t>(QX::Shader::QX_SAMPLER_2D));
  // Neither stage declares this uniform, so its slot reads as absent, just like the normal
  // attribute below.
  EXPECT_EQ(shader.GetSlot(QX::Shader::U_W).location, -1);
  EXPECT_EQ(shader.GetAttribute(QX::Shader::A_POS).location, glGetAttribLocation(shader.GetProgram(), "a_pos"));
  EXPECT_GE(shader.GetAttribute(QX::Shader::A_UV).location, 0);
  EXPECT_EQ(shader.GetAttribute(QX::Shader::A_NORMAL).location, -1);
}

TEST_F(ShaderTest, ComputeProgramHasNoAttributeSlots) {
  const char* compute =
      "#version 430\n"
      "layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;\n"
      "layout(std430, binding = 0) buffer Out { float values[]; };\n"
      "uniform float u_time;\n"
      "void main() { values[gl_LocalInvocationIndex] = u_time; }\n";
  QX::Shader shader;
  ASSERT_EQ(shader.LoadCompute("", "compute", TextFile(compute)), 0);
  // A compute program has no vertex inputs, so the attribute slots must read as absent, while
  // uniform slots such as U_TIME are still filled.
  for (int a = 0; a < QX::Shader::ATTRIBUTE_COUNT; ++a) {
    EXPECT_EQ(shader.GetAttribute(static_cast<QX::Shader::Attribute>(a)).location, -1) << a;
  }
  EXPECT_GE(shader.GetSlot(QX::Shader::U_TIME).location, 0);
}

TEST_F(ShaderTest, UseSkipsRedundantSwitches) {
  const std::string vertex = "#version 330\nvoid main() { gl_Position = vec4(0.0); }\n";
  QX::Shader a;
  QX::Shader b;
  ASSERT_EQ(a.Load("", "a", TextFile(vertex), TextFile(kFragment), QX::FileHandle()), 0);
  ASSERT_EQ(b.Load("", "b", TextFile(vertex), TextFile(kFragment), QX::FileHandle()), 0);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  GLint current = 0;
  a.Use();
  EXPECT_EQ(QX::Shader::s_currentProgram, a.GetProgram());
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), a.GetProgram());

  // The record says a is current, so Use does not reach GL.
  glUseProgram(b.GetProgram());
  a.Use();
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), b.GetProgram());

  // After the end-of-frame reset it does.
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  a.Use();
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), a.GetProgram());
  glUseProgram(0);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
}

TEST_F(ShaderTest, UnreadableSourceIsReportedAndFailsCleanly) {
  vxtest::LogCapture log;
  QX::Shader shader;
  // The same empty handle serves both loads, and each must return 1 and log which stage could not
  // be read.
  QX::FileHandle missing;  // holds no file
  testing::internal::CaptureStdout();
  EXPECT_EQ(shader.Load("", "lost", missing, TextFile(kFragment), QX::FileHandle()), 1);
  EXPECT_EQ(shader.LoadCompute("", "lost compute", missing), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("Can not read the vertex shader '' of program 'lost'")) << log.Text();
  EXPECT_TRUE(log.Contains("Can not read the compute shader")) << log.Text();
  EXPECT_FALSE(shader.IsLinked());
}

}  // namespace
