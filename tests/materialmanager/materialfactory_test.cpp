/*
 * Checks which material and textures a MaterialFactory picks for a scene material description, and
 * how it treats texture names and faulty material lists. A test first puts a Materials.xml where
 * the resource search finds it, then calls LoadMaterials, and only then asks CreateMaterial for an
 * instance. The fixture supplies the search paths, the shader and texture folders and a current
 * OpenGL context. Shaders and textures come from singleton managers, so the tests can compare
 * pointers instead of contents.
 */
#include "materialmanager/materialfactory.h"

#include <epoxy/gl.h>

#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/resources.h"

namespace {

const char* const kNames[] = {"GlassDisplay", "UnlitTexture", "LitTextureLightmap", "LitTexture", "LitColor"};

// A material list of the test's own in front of the shipped data folder
// (whose shaders and textures it uses), with the shared context current.
class MaterialFactoryTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
  }
  void TearDown() override {
    glUseProgram(0);
    // This static outlives the test, so it is reset together with the OpenGL binding; otherwise
    // the next test would start with a record that disagrees with the context.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    ResourceTest::TearDown();
  }

  // Every name with the same small program; "extra" elements follow.
  void WriteList(const std::string& extra = "", const std::vector<std::string>& names = {std::begin(kNames),
                                                                                         std::end(kNames)}) {
    // The names go into the XML unescaped, so they must hold no quotes or markup characters. The
    // extra text comes last, which makes a repeated name in it the later one.
    std::string text = "<materials>";
    for (const std::string& name : names) {
      text += "<material name='" + name + "'><shader vs='SceneModel.vs' fs='SceneUnlitTexture.fs'/></material>";
    }
    WriteResource("Materials.xml", text + extra + "</materials>");
  }
};

// Kinds are passed from channel 8 down to channel 0. Channels 2, 1 and 0 get a texture name
// whatever their kind, so a test can tell that the kind, and not the presence of a name, decides
// which textures are used.
QX::SceneMaterial Description(int glassKind, float glassValue, int kind2, int kind1, int kind0) {
  QX::SceneMaterial description;
  description.channels[8].kind = glassKind;
  description.channels[8].values[4] = glassValue;
  description.channels[2] = {kind2, {}, "noise.png"};
  description.channels[1] = {kind1, {}, "vxGuyFace.tga"};
  description.channels[0] = {kind0, {}, "ColorMap_1.jpg"};
  return description;
}

TEST_F(MaterialFactoryTest, TheFirstRowThatHoldsChoosesMaterialAndTextures) {
  WriteList();
  MaterialFactory factory;
  factory.LoadMaterials();
  ASSERT_EQ(factory.GetMaterials().size(), 5u);

  struct Case {
    const char* what;
    QX::SceneMaterial description;
    const char* instance;
    std::vector<std::string> textures;
  };
  // Glass needs kind 1 and a value strictly above 0.8. In the third case channels 1 and 0 have
  // kind 2 but channel 2 has kind 1, and the result is still LitColor. With kinds 2, 0, 2 the
  // lightmap material takes the textures of channels 2 and 0, in that order.
  const Case cases[] = {
      {"glass above 0.8", Description(1, 0.81f, 2, 2, 2), "MaterialFactoryGlassDisplay", {}},
      {"0.8 is not glass", Description(1, 0.8f, 0, 0, 0), "MaterialFactoryLitColor", {}},
      {"glass needs kind 1", Description(2, 0.9f, 1, 2, 2), "MaterialFactoryLitColor", {}},
      {"unlit before lightmap", Description(0, 0.0f, 2, 2, 2), "MaterialFactoryUnlitTexture", {"vxGuyFace.pvr"}},
      {"lightmap", Description(0, 0.0f, 2, 0, 2), "MaterialFactoryLitTextureLightmap",
       {"noise.pvr", "ColorMap_1.pvr"}},
      {"lit texture", Description(0, 0.0f, 2, 1, 1), "MaterialFactoryLitTexture", {"noise.pvr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<QX::MaterialInstance> instance = factory.CreateMaterial(c.description, "any");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetName(), c.instance);
    std::vector<std::shared_ptr<QX::Texture>>& textures = instance->GetTextures();
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(textures.size(), c.textures.size());
    // The cache hands out the texture the instance holds.
    for (size_t i = 0; i < textures.size(); ++i) {
      EXPECT_EQ(textures[i], QX::TextureManager::GetInstance().GetTexture(c.textures[i], true)) << c.textures[i];
    }
  }
}

TEST_F(MaterialFactoryTest, TextureNamesAreNormalisedAndKeptInsideTheTextureFolder) {
  struct Case {
    const char* name;
    const char* file;  // "" when refused
  };
  // An accepted name has its last three characters replaced by "pvr"; one shorter than that keeps
  // them all, so "ab" becomes "abpvr". Backslashes turn into slashes, and "." parts and doubled
  // slashes vanish. A ".." part is refused even where the path would stay inside the folder, as in
  // "a\..\x.png".
  const Case cases[] = {
      {"ab", "abpvr"},           {"model.jpg", "model.pvr"},     {"", "pvr"},
      {"sub\\wall.png", "sub/wall.pvr"}, {"./a//./b.tga", "a/b.pvr"},
      {"../x.png", ""},          {"a/../../x.png", ""},           {"a\\..\\x.png", ""},
      {"/etc/x.png", ""},        {"\\\\server\\x.png", ""},       {"C:\\x.png", ""},
      {"c:x.png", ""},
  };
  for (const Case& c : cases) {
    vxtest::LogCapture log;
    EXPECT_EQ(MaterialFactory::TextureFileName(c.name), c.file) << c.name;
    // Checks both directions: a refusal must be logged, and an accepted name must not log one. The
    // empty name counts as accepted, since it gives "pvr".
    EXPECT_EQ(log.Contains("Texture name refused"), std::string(c.file).empty()) << c.name << log.Text();
  }

  // A refused texture leaves its unit empty; the next keeps unit 1.
  WriteList();
  MaterialFactory factory;
  factory.LoadMaterials();
  QX::SceneMaterial description = Description(0, 0.0f, 2, 0, 2);
  // Channel 2 supplies the first texture of the lightmap material, so the refused name belongs to
  // unit 0.
  description.channels[2].texture = "../../secret.png";
  std::shared_ptr<QX::MaterialInstance> instance = factory.CreateMaterial(description, "");
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(instance->GetTextures().size(), 2u);
  EXPECT_EQ(instance->GetTextures()[0], nullptr);
  EXPECT_NE(instance->GetTextures()[1], nullptr);
}

TEST_F(MaterialFactoryTest, TheLaterOfTwoSameNamedMaterialsIsUsed) {
  WriteList("<material name='LitColor'><shader vs='SceneModelInstanced.vs' fs='SceneLitColor.fs'/></material>");
  MaterialFactory factory;
  factory.LoadMaterials();
  // The fragment shader comes first in this call, while the list names the vertex shader first.
  const QX::Shader* expected = QX::ShaderManager::GetInstance().GetShader("SceneLitColor.fs", "SceneModelInstanced.vs", "");
  EXPECT_EQ(factory.GetMaterials().at("LitColor")->GetShader(), expected);
  std::shared_ptr<QX::MaterialInstance> instance = factory.CreateMaterial(QX::SceneMaterial(), "");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->GetShader(), expected);
}

TEST_F(MaterialFactoryTest, MalformedMissingOrIncompleteListsGiveNoInstance) {
  struct Case {
    const char* what;
    const char* list;  // null: no file
    const char* logged;
  };
  // The missing case has to run first, because later cases leave a Materials.xml in the folder.
  // The malformed text holds a complete LitColor before the break, yet no instance may come from
  // it. The empty string is a marker for a well-formed list without LitColor.
  const Case cases[] = {
      {"missing", nullptr, "Missing file: Materials.xml"},
      {"malformed", "<materials><material name='LitColor'><shader vs='a.vs' fs='a.fs'/></material><material", nullptr},
      {"lacking LitColor", "", nullptr},
  };
  // The test's folder only: the shipped list must not stand in for a missing one.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(Resources());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.list && std::string(c.list).empty()) WriteList("", {"GlassDisplay", "LitTexture"});
    else if (c.list) WriteResource("Materials.xml", c.list);
    vxtest::LogCapture log;
    MaterialFactory factory;
    factory.LoadMaterials();
    EXPECT_TRUE(log.Contains("Reading material list: Materials.xml")) << log.Text();
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
      // The log entry carries a source position, so moving the logging statement in the factory
      // means changing the number here.
      EXPECT_TRUE(log.Contains("File:sources/materialmanager/materialfactory\nline:24\n")) << log.Text();
    }
    EXPECT_EQ(factory.CreateMaterial(QX::SceneMaterial(), "s"), nullptr);
    EXPECT_TRUE(log.Contains("The material list has no material LitColor")) << log.Text();
  }
}

TEST_F(MaterialFactoryTest, TheShippedListHasAllFiveAndEveryProgramBuilds) {
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  MaterialFactory factory;
  factory.LoadMaterials();
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // Fatal, because at() below would throw for an absent name.
    ASSERT_TRUE(factory.GetMaterials().count(name));
    const QX::Shader* shader = factory.GetMaterials().at(name)->GetShader();
    ASSERT_NE(shader, nullptr);
    EXPECT_TRUE(shader->IsLinked());
  }
}

}  // namespace
