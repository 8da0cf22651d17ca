#include "qxframework/qxmaterials/qxmaterial.h"

#include <epoxy/gl.h>
#include <pugixml.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

float IntSlot(int32_t value) {
  float slot;
  std::memcpy(&slot, &value, sizeof(slot));
  return slot;
}

// Slots compared as bit patterns: an integer's bits may read as a NaN float.
std::vector<uint32_t> Bits(const std::vector<float>& slots) {
  std::vector<uint32_t> bits(slots.size());
  std::memcpy(bits.data(), slots.data(), slots.size() * sizeof(float));
  return bits;
}

pugi::xml_node Parse(pugi::xml_document& document, const char* text) {
  EXPECT_TRUE(document.load_string(text)) << text;
  return document.first_child();
}

const char* const kQuadVertex = vxtest::kQuadVertexGlsl;

// Every uniform takes part in the colour, so all stay active.
const char* const kLitFragment =
    "#version 330 compatibility\n"
    "uniform vec3 u_tint;\n"
    "uniform float u_gain;\n"
    "uniform sampler2D u_sampler;\n"
    "uniform vec3 u_sunDirection;\n"
    "in vec2 v_uv;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  o_color = texture(u_sampler, v_uv) * vec4(u_tint * u_gain, 1.0);\n"
    "  if (u_gain > 100.0) o_color.rgb = u_sunDirection;\n"
    "}\n";

const char* const kOtherFragment =
    "#version 330 compatibility\n"
    "uniform vec3 u_sunDirection;\n"
    "out vec4 o_color;\n"
    "void main() { o_color = vec4(u_sunDirection, 1.0); }\n";

// A 1 x 1 RGBA8 texture of one colour.
std::shared_ptr<QX::Texture> SolidTexture(unsigned char r, unsigned char g, unsigned char b) {
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  const unsigned char pixel[4] = {r, g, b, 255};
  texture->Bind(0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  texture->Unbind();
  return texture;
}

std::vector<float> UniformFloats(const QX::Shader& shader, const char* name, int count) {
  std::vector<float> values(static_cast<size_t>(count), -99.0f);
  glGetUniformfv(shader.GetProgram(), shader.GetUniform(name).location, values.data());
  return values;
}

TEST(Parameter, ReadValueParsesByTypeTextWithinItsOwnSlots) {
  using QX::Shader;
  struct Case {
    uint32_t parameterType;
    const char* element;
    std::vector<float> expected;  // the parameter's slots, then one guard slot
  };
  const float guard = -7.0f;
  const Case cases[] = {
      {Shader::QX_FLOAT_VEC3, R"(<parameter type="vec3" value="1 2.5 -3"/>)", {1.0f, 2.5f, -3.0f, guard}},
      {Shader::QX_FLOAT, R"(<parameter type="float" value="1 2 3"/>)", {1.0f, guard}},
      {Shader::QX_FLOAT_VEC3, R"(<parameter type="float" value="4 5 6"/>)", {4.0f, guard, guard, guard}},
      {Shader::QX_FLOAT, R"(<parameter type="vec4" value="1 2 3 4"/>)", {1.0f, guard}},
      {Shader::QX_FLOAT_VEC2, R"(<parameter type="mat4" value="1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"/>)",
       {1.0f, 2.0f, guard}},
      {Shader::QX_SAMPLER_2D, R"(<parameter type="sampler2D" value="3"/>)", {IntSlot(3), guard}},
      {Shader::QX_INT, R"(<parameter type="int" value="-12"/>)", {IntSlot(-12), guard}},
      {Shader::QX_FLOAT_MAT3, R"(<parameter type="mat3" value="1 2 3 4 5 6 7 8 9"/>)",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, guard}},
      {Shader::QX_FLOAT_VEC4, R"(<parameter type="colour" value="1 1 1 1"/>)", {guard, guard, guard, guard, guard}},
      {Shader::QX_FLOAT_VEC4, R"(<parameter value="1 1 1 1"/>)", {guard, guard, guard, guard, guard}},
      {GL_SAMPLER_CUBE, R"(<parameter type="samplerCube" value="2"/>)", {guard}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    pugi::xml_document document;
    const pugi::xml_node element = Parse(document, c.element);
    // One guard slot before and after the parameter's range.
    const QX::Parameter parameter(0, c.parameterType, 1, 1);
    std::vector<float> block(c.expected.size() + 1, guard);
    parameter.ReadValue(element, block);
    EXPECT_EQ(block[0], guard);
    EXPECT_EQ(Bits(std::vector<float>(block.begin() + 1, block.end())), Bits(c.expected));
  }
}

TEST(Parameter, TypedSetterOnAnotherTypeWritesNothingAndReports) {
  using QX::Shader;
  using Setter = std::function<void(const QX::Parameter&, std::vector<float>&)>;
  struct Case {
    const char* name;
    Setter set;
    uint32_t acceptedType;
    std::vector<float> written;
    const char* expression;
  };
  const glm::mat4 m4(glm::vec4(1, 2, 3, 4), glm::vec4(5, 6, 7, 8), glm::vec4(9, 10, 11, 12), glm::vec4(13, 14, 15, 16));
  const glm::mat3 m3(glm::vec3(1, 2, 3), glm::vec3(4, 5, 6), glm::vec3(7, 8, 9));
  const Case cases[] = {
      {"SetInt", [](auto& p, auto& b) { p.SetInt(b, 5); }, Shader::QX_SAMPLER_3D, {IntSlot(5)},
       "GetType() == Shader::QX_INT || GetType() == Shader::QX_SAMPLER_2D || GetType() == Shader::QX_SAMPLER_3D"},
      {"SetFloat", [](auto& p, auto& b) { p.SetFloat(b, 0.5f); }, Shader::QX_FLOAT, {0.5f},
       "GetType() == Shader::QX_FLOAT"},
      {"SetVec2", [](auto& p, auto& b) { p.SetVec2(b, {1, 2}); }, Shader::QX_FLOAT_VEC2, {1, 2},
       "GetType() == Shader::QX_FLOAT_VEC2"},
      {"SetVec3", [](auto& p, auto& b) { p.SetVec3(b, {1, 2, 3}); }, Shader::QX_FLOAT_VEC3, {1, 2, 3},
       "GetType() == Shader::QX_FLOAT_VEC3"},
      {"SetVec4", [](auto& p, auto& b) { p.SetVec4(b, {1, 2, 3, 4}); }, Shader::QX_FLOAT_VEC4, {1, 2, 3, 4},
       "GetType() == Shader::QX_FLOAT_VEC4"},
      {"SetMat3", [&](auto& p, auto& b) { p.SetMat3(b, m3); }, Shader::QX_FLOAT_MAT3, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       "GetType() == Shader::QX_FLOAT_MAT3"},
      {"SetMat4", [&](auto& p, auto& b) { p.SetMat4(b, m4); }, Shader::QX_FLOAT_MAT4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "GetType() == Shader::QX_FLOAT_MAT4"},
  };
  const uint32_t types[] = {Shader::QX_INT,        Shader::QX_FLOAT,       Shader::QX_FLOAT_VEC2,
                            Shader::QX_FLOAT_VEC3, Shader::QX_FLOAT_VEC4,  Shader::QX_FLOAT_MAT3,
                            Shader::QX_FLOAT_MAT4, Shader::QX_SAMPLER_2D, GL_SAMPLER_CUBE};
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    for (const uint32_t type : types) {
      SCOPED_TRACE(std::string(c.name) + " on type " + std::to_string(type));
      const bool accepted = type == c.acceptedType || (c.acceptedType == Shader::QX_SAMPLER_3D &&
                                                      (type == Shader::QX_INT || type == Shader::QX_SAMPLER_2D));
      const QX::Parameter parameter(0, type, 1, 1);
      std::vector<float> block(18, -7.0f);
      vxtest::LogCapture log;
      c.set(parameter, block);
      std::vector<float> expected(18, -7.0f);
      if (accepted) std::copy(c.written.begin(), c.written.end(), expected.begin() + 1);
      EXPECT_EQ(Bits(block), Bits(expected));
      EXPECT_EQ(log.Contains(c.expression), !accepted) << log.Text();
    }
  }
  // A value that would run past its block is refused too.
  const QX::Parameter last(0, Shader::QX_FLOAT_VEC4, 1, 2);
  std::vector<float> block(4, 0.0f);
  vxtest::LogCapture log;
  last.SetVec4(block, glm::vec4(1.0f));
  EXPECT_EQ(block, std::vector<float>(4, 0.0f));
  EXPECT_TRUE(log.Contains("outside its block")) << log.Text();
  testing::internal::GetCapturedStdout();
}

class MaterialTest : public vxtest::GLTest {
 protected:
  static void SetUpTestSuite() {
    s_root = new vxtest::TempDir();
    const std::string shaders = s_root->File("materialshaders");
    std::filesystem::create_directory(shaders);
    vxtest::WriteFile(shaders + "/quad.vs", kQuadVertex);
    vxtest::WriteFile(shaders + "/lit.fs", kLitFragment);
    vxtest::WriteFile(shaders + "/other.fs", kOtherFragment);
    vxtest::WriteFile(shaders + "/broken.fs", "#version 330 compatibility\nvoid main() { nonsense; }\n");
    QX::FileSystem::AddResourcesSearchPath(s_root->Path());
  }
  static void TearDownTestSuite() {
    delete s_root;
    s_root = nullptr;
  }
  void SetUp() override {
    vxtest::GLTest::SetUp();
    if (IsSkipped()) return;
    QX::ShaderManager::GetInstance().SetDirectory("materialshaders/");
  }
  void TearDown() override {
    QX::ShaderManager::GetInstance().SetDirectory("");
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    vxtest::GLTest::TearDown();
  }

  static std::shared_ptr<QX::Material> Load(const char* xml) {
    pugi::xml_document document;
    return QX::MaterialLibrary::GetInstance().LoadMaterial(Parse(document, xml));
  }

  static vxtest::TempDir* s_root;
};

vxtest::TempDir* MaterialTest::s_root = nullptr;

TEST_F(MaterialTest, ParametersArePackedInUniformNameOrder) {
  // The uniform names sort in the order given; each row's offset follows
  // from the slot counts of the rows before it.
  const std::string fragment =
      "#version 330 compatibility\n"
      "uniform vec3 b;\n"
      "uniform float a;\n"
      "uniform mat4 c_m4;\n"
      "uniform samplerCube d_cube;\n"
      "uniform vec2 e_v2;\n"
      "uniform mat3 f_m3;\n"
      "uniform ivec3 g_iv3;\n"
      "uniform bool h_bool;\n"
      "uniform vec4 i_v4;\n"
      "out vec4 o_color;\n"
      "void main() {\n"
      "  vec4 s = texture(d_cube, b) + c_m4[1] + vec4(f_m3[2], 0.0) + vec4(g_iv3, 0.0) + i_v4;\n"
      "  o_color = s * a + vec4(e_v2, 0.0, h_bool ? 1.0 : 0.0);\n"
      "}\n";
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kQuadVertex, fragment);
  ASSERT_TRUE(shader->IsLinked());
  std::shared_ptr<QX::Material> material = QX::MaterialLibrary::GetInstance().NewMaterial("packed", shader.get());
  struct Row {
    const char* name;
    uint32_t offset;
  };
  const Row rows[] = {{"a", 0}, {"b", 1}, {"c_m4", 4}, {"d_cube", 20}, {"e_v2", 20},
                      {"f_m3", 22}, {"g_iv3", 31}, {"h_bool", 34}, {"i_v4", 34}};
  ASSERT_EQ(material->GetParameters().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(material->GetParameterIndex(rows[i].name), static_cast<int>(i));
    EXPECT_EQ(material->FindParameter(rows[i].name)->GetOffset(), rows[i].offset);
    EXPECT_FALSE(material->GetParameter(static_cast<int>(i))->IsGlobal());
  }
  EXPECT_EQ(material->GetDefaults(), std::vector<float>(38, 0.0f));
  EXPECT_EQ(material->FindParameter("z"), nullptr);
  EXPECT_EQ(material->GetParameterIndex("z"), -1);

  // The two-uniform example: a at 0, b at 1, four slots.
  std::unique_ptr<QX::Shader> small = vxtest::BuildProgram(
      kQuadVertex, "#version 330 compatibility\nuniform vec3 b;\nuniform float a;\nout vec4 o_color;\n"
                   "void main() { o_color = vec4(b * a, 1.0); }\n");
  std::shared_ptr<QX::Material> example = QX::MaterialLibrary::GetInstance().NewMaterial("ab", small.get());
  EXPECT_EQ(example->FindParameter("a")->GetOffset(), 0u);
  EXPECT_EQ(example->FindParameter("b")->GetOffset(), 1u);
  EXPECT_EQ(example->GetDefaults().size(), 4u);
}

TEST_F(MaterialTest, InstanceStartsWithXmlDefaultsAndSamplerOneSamplesSecondTexture) {
  std::shared_ptr<QX::Material> material = Load(R"(
    <material name="Lit">
      <shader fs="lit.fs" vs="quad.vs"/>
      <parameter name="u_tint" type="vec3" value="0.5 1 0.25"/>
      <parameter name="u_gain" type="float" value="2 9 9"/>
      <parameter name="u_missing" type="float" value="3"/>
    </material>)");
  ASSERT_TRUE(material->GetShader()->IsLinked());
  EXPECT_EQ(material->GetName(), "Lit");
  std::shared_ptr<QX::MaterialInstance> instance = material->NewInstance("one");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->GetMaterial(), material);
  EXPECT_EQ(instance->GetName(), "one");
  EXPECT_EQ(instance->GetValues(), material->GetDefaults());
  const int tint = instance->GetParameterIndex("u_tint");
  const int gain = instance->GetParameterIndex("u_gain");
  const int sampler = instance->GetParameterIndex("u_sampler");
  ASSERT_GE(tint, 0);
  ASSERT_GE(gain, 0);
  ASSERT_GE(sampler, 0);
  const uint32_t tintOffset = material->GetParameter(tint)->GetOffset();
  EXPECT_EQ(std::vector<float>(instance->GetValues().begin() + tintOffset,
                               instance->GetValues().begin() + tintOffset + 3),
            std::vector<float>({0.5f, 1.0f, 0.25f}));
  EXPECT_EQ(instance->GetValues()[material->GetParameter(gain)->GetOffset()], 2.0f);

  instance->GetTextures().push_back(SolidTexture(255, 0, 0));
  instance->GetTextures().push_back(SolidTexture(0, 0, 255));
  material->GetParameter(sampler)->SetInt(instance->GetValues(), 1);
  material->GetParameter(gain)->SetFloat(instance->GetValues(), 1.0f);
  instance->SetParameter("u_tint", glm::vec3(1.0f, 1.0f, 0.5f));
  instance->SetParameter("u_nothing", glm::vec3(9.0f));

  QX::QuadMesh quad;
  quad.Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  vxtest::OffscreenTarget target(4, 4);
  ASSERT_TRUE(target.IsComplete());
  instance->Apply();
  EXPECT_EQ(QX::Shader::s_currentProgram, material->GetShader()->GetProgram());
  quad.Draw(*material->GetShader());
  GLint bound = 0;
  glActiveTexture(GL_TEXTURE1);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), instance->GetTextures()[1]->GetName());
  instance->UnbindTextures();
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(bound, 0);
  const std::vector<unsigned char> pixels = target.Read();
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[1], 0);
  EXPECT_NEAR(pixels[2], 128, 1);  // blue of the second texture, times 0.5
  EXPECT_EQ(UniformFloats(*material->GetShader(), "u_tint", 3), std::vector<float>({1.0f, 1.0f, 0.5f}));

  // A second instance starts again from the defaults.
  std::shared_ptr<QX::MaterialInstance> two = material->NewInstance("two");
  EXPECT_EQ(two->GetValues(), material->GetDefaults());
}

TEST_F(MaterialTest, GlobalDeclaredByTwoMaterialsIsOneValue) {
  std::shared_ptr<QX::Material> lit = Load(R"(
    <material name="LitGlobal">
      <shader fs="lit.fs" vs="quad.vs"/>
      <parameter name="u_tint" type="vec3" value="1 1 1"/>
      <parameter name="u_gain" type="float" value="1"/>
      <parameter name="u_sunDirection" type="vec3" value="0 0 1" global="true"/>
    </material>)");
  std::shared_ptr<QX::Material> other = Load(R"(
    <material name="OtherGlobal">
      <shader fs="other.fs" vs="quad.vs"/>
      <parameter name="u_sunDirection" type="vec3" value="0 1 0" global="yes"/>
    </material>)");
  QX::MaterialLibrary& library = QX::MaterialLibrary::GetInstance();
  QX::Parameter* global = library.FindGlobal("u_sunDirection");
  ASSERT_NE(global, nullptr);
  EXPECT_TRUE(global->IsGlobal());
  const QX::Parameter* first = lit->FindParameter("u_sunDirection");
  const QX::Parameter* second = other->FindParameter("u_sunDirection");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->IsGlobal());
  EXPECT_TRUE(second->IsGlobal());
  EXPECT_EQ(first->GetOffset(), global->GetOffset());
  EXPECT_EQ(second->GetOffset(), global->GetOffset());
  EXPECT_GE(library.GetGlobalValues().size(), global->GetOffset() + 3);
  EXPECT_EQ(library.FindGlobal("u_tint"), nullptr);

  // As the application does at start-up.
  global->SetVec3(library.GetGlobalValues(), glm::vec3(1.0f, 1.0f, 1.0f));
  lit->NewInstance("a")->Apply();
  EXPECT_EQ(UniformFloats(*lit->GetShader(), "u_sunDirection", 3), std::vector<float>({1, 1, 1}));
  other->NewInstance("b")->Apply();
  EXPECT_EQ(UniformFloats(*other->GetShader(), "u_sunDirection", 3), std::vector<float>({1, 1, 1}));

  global->SetVec3(library.GetGlobalValues(), glm::vec3(0.25f, 0.5f, 0.75f));
  lit->NewInstance("c")->Apply();
  EXPECT_EQ(UniformFloats(*lit->GetShader(), "u_sunDirection", 3), std::vector<float>({0.25f, 0.5f, 0.75f}));
  other->NewInstance("d")->Apply();
  EXPECT_EQ(UniformFloats(*other->GetShader(), "u_sunDirection", 3), std::vector<float>({0.25f, 0.5f, 0.75f}));
}

TEST_F(MaterialTest, MaterialWhoseShaderFailsHasNoParametersButBindsTextures) {
  vxtest::LogCapture log;
  testing::internal::CaptureStdout();
  std::shared_ptr<QX::Material> material = Load(R"(
    <material name="Broken">
      <shader fs="broken.fs" vs="quad.vs"/>
      <parameter name="u_tint" type="vec3" value="1 1 1"/>
    </material>)");
  testing::internal::GetCapturedStdout();
  ASSERT_NE(material, nullptr);
  EXPECT_FALSE(material->GetShader()->IsLinked());
  EXPECT_TRUE(material->GetParameters().empty());
  EXPECT_TRUE(material->GetDefaults().empty());
  std::shared_ptr<QX::MaterialInstance> instance = material->NewInstance("broken");
  instance->GetTextures().push_back(vxtest::CheckerTexture());
  instance->GetTextures().push_back(nullptr);
  instance->GetTextures().push_back(SolidTexture(1, 2, 3));
  instance->SetParameter("u_tint", glm::vec3(1.0f));
  instance->Apply();
  for (const int unit : {0, 2}) {
    GLint bound = 0;
    glActiveTexture(GL_TEXTURE0 + unit);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), instance->GetTextures()[static_cast<size_t>(unit)]->GetName()) << unit;
  }
  instance->UnbindTextures();
  glActiveTexture(GL_TEXTURE0);
}

TEST_F(MaterialTest, MaterialNotHeldBySharedPointerGivesNoInstance) {
  std::unique_ptr<QX::Shader> shader = vxtest::BuildProgram(kQuadVertex, kOtherFragment);
  QX::Material loose("loose", shader.get());
  vxtest::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(loose.NewInstance("x"), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log.Contains("not held by a shared pointer")) << log.Text();
}

}  // namespace
