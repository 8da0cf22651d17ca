/*
 * Checks the loader that turns a .bdae file into a tree of scene nodes with meshes and materials.
 * A Python script writes the model files before each test and also reads them on its own, so the
 * loader's tree is compared with a second reading and not with itself. Further tests move nodes
 * between trees, parse number text, and load damaged, cut and missing files. The last one draws a
 * model and lets the script judge the picture.
 */
#include "qxframework/qxscene/qxsceneloader.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "materialmanager/materialfactory.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/glscene.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

// Keeps what the loader hands over and answers with an instance named after
// the record's file value, so a test can tell which record a part got.
class RecordingFactory : public QX::IMaterialFactory {
 public:
  // Both lists grow together, so one index means the same call in each. The shared material is
  // made on the first call, with no shader because these instances are never drawn. A record with
  // file value 7 yields an instance named "file7".
  std::shared_ptr<QX::MaterialInstance> CreateMaterial(const QX::SceneMaterial& material,
                                                       std::string symbol) override {
    records.push_back(material);
    symbols.push_back(symbol);
    if (!m_material) m_material = QX::MaterialLibrary::GetInstance().NewMaterial("recorded", nullptr);
    return m_material->NewInstance("file" + std::to_string(material.fileValue));
  }

  std::vector<QX::SceneMaterial> records;
  std::vector<std::string> symbols;

 private:
  std::shared_ptr<QX::Material> m_material;
};

// Lets a test that returns early through a failed ASSERT still release its tree: the root is
// cleared first, then deleted.
struct Deleter {
  void operator()(QX::SceneNode* node) const {
    if (!node) return;
    node->Clear();
    delete node;
  }
};
using Tree = std::unique_ptr<QX::SceneNode, Deleter>;

// The fixtures of tests/oracles/bdae.py under "models/" of the test's resources.
class SceneLoaderTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_models = Resources() + "/models";
    // The files are written anew for each test, into that test's own resources. When the script
    // fails, the assertion leaves SetUp and the test body does not run.
    ASSERT_ORACLE_OK(vxtest::RunOracle("bdae.py", {"write", m_models}));
  }

  // Gives the full path, which the script needs. The loader is given paths relative to the
  // resources, such as "models/tree.bdae".
  std::string Model(const std::string& name) const { return m_models + "/" + name + ".bdae"; }

  std::string m_models;
};

// The nodes of a tree in depth-first order.
void Flatten(QX::SceneNode* node, std::vector<QX::SceneNode*>& out) {
  // A node comes before its children, the order in which the script lists them, so positions in
  // both can be matched. The result is appended; the vector is not emptied first.
  out.push_back(node);
  for (int i = 0; i < node->GetChildCount(); ++i) Flatten(node->GetChild(i), out);
}

TEST_F(SceneLoaderTest, TreeNamesMatricesAndPartsMatchTheIndependentReading) {
  RecordingFactory factory;
  QX::SceneLoader loader;
  // Set before Load, because parts get their materials while the file is being loaded. The loader
  // receives a plain pointer, and the factory, declared first, outlives it.
  loader.SetMaterialFactory(&factory);
  Tree root(loader.Load("models/tree.bdae", true));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), "root");
  EXPECT_EQ(root->FindNode("root"), root.get());
  EXPECT_EQ(root->FindNode("not-built"), nullptr);  // a visual scene the document does not select

  const vxtest::ProcessResult reading = vxtest::RunOracle("bdae.py", {"tree", Model("tree")});
  ASSERT_ORACLE_OK(reading);
  std::vector<QX::SceneNode*> nodes;
  Flatten(root.get(), nodes);
  // The bound material's record: the later "matA" (file value 7), or the
  // default record for a name the table lacks.
  const std::map<std::string, std::string> instanceOf = {{"matA", "file7"}, {"gone", "file0"}, {"-", ""}};

  std::istringstream lines(reading.output);
  std::string kind;
  size_t index = 0;  // nodes[0] is the root, which the reading does not list
  QX::SceneNode* node = nullptr;
  size_t partIndex = 0;
  // Each record starts with its kind. A "node" carries name, parent, 16 matrix values and a part
  // count; the "part" records after it belong to that node until the next one comes.
  while (lines >> kind) {
    if (kind == "node") {
      std::string name, parent;
      float world[16];
      size_t parts = 0;
      lines >> name >> parent;
      for (float& v : world) lines >> v;
      lines >> parts;
      // The index moves on before it is used, so the first node read is matched with nodes[1], the
      // one after the root.
      ASSERT_LT(++index, nodes.size()) << "the loader built fewer nodes than " << name;
      node = nodes[index];
      SCOPED_TRACE(name);
      EXPECT_EQ(node->GetName(), name);
      ASSERT_NE(node->GetParent(), nullptr);
      EXPECT_EQ(node->GetParent()->GetName(), parent);
      EXPECT_EQ(node->GetRoot(), root.get());
      EXPECT_TRUE(node->GetUploadFlag());
      EXPECT_EQ(root->FindNode(name), node);
      const glm::mat4& got = node->GetWorldMatrix();
      // The values come column by column: number 6 is column 1, row 2. The tolerance grows with
      // the value, so an entry of 100 may be off by about 0.01 and an entry of 0 by 0.0001.
      for (int i = 0; i < 16; ++i) EXPECT_NEAR(got[i / 4][i % 4], world[i], 1e-4f * (1.0f + std::fabs(world[i]))) << i;
      EXPECT_EQ(node->m_proxies.size(), parts);
      partIndex = 0;
    } else {
      ASSERT_EQ(kind, "part");
      ASSERT_NE(node, nullptr);
      int indexCount = 0, width = 0, vertexCount = 0, first = 0, last = 0;
      std::string symbol, material;
      lines >> indexCount >> width >> vertexCount >> first >> last >> symbol >> material;
      SCOPED_TRACE(node->GetName() + " part " + std::to_string(partIndex));
      ASSERT_LT(partIndex, node->m_proxies.size());
      const QX::RenderProxy& proxy = node->m_proxies[partIndex++];
      // GetMesh returns a more general type; the raw arrays checked below belong to QX::Mesh.
      auto* mesh = dynamic_cast<QX::Mesh*>(proxy.GetMesh().get());
      ASSERT_NE(mesh, nullptr);
      EXPECT_EQ(mesh->m_indexCount, indexCount);
      EXPECT_EQ(mesh->m_verticesCount, vertexCount);
      // Indices stay in the width the file uses, 4 or 2 bytes, so exactly one of the two arrays
      // may be set.
      ASSERT_EQ(mesh->m_rawIntIndices != nullptr, width == 4);
      ASSERT_EQ(mesh->m_rawShortIndices != nullptr, width == 2);
      if (width == 4) {
        EXPECT_EQ(mesh->m_rawIntIndices[0], first);
        EXPECT_EQ(mesh->m_rawIntIndices[indexCount - 1], last);
      } else {
        EXPECT_EQ(mesh->m_rawShortIndices[0], first);
        EXPECT_EQ(mesh->m_rawShortIndices[indexCount - 1], last);
      }
      ASSERT_TRUE(instanceOf.count(material)) << material;
      const std::string expected = instanceOf.at(material);
      // A part without a material reads as an empty name, which is what "-" in the reading maps
      // to.
      EXPECT_EQ(proxy.GetMaterial() ? proxy.GetMaterial()->GetName() : "", expected);
    }
  }
  // The assertion in the loop catches a tree that is too small. This one catches extra nodes: the
  // index now stands on the last node that was read.
  EXPECT_EQ(index + 1, nodes.size()) << "the loader built more nodes than the reading";

  // The position-only part and the one with normals and uvs keep their layout.
  const auto& box = loader.GetGeometries().at("box");
  ASSERT_EQ(box.size(), 2u);
  // The position takes bytes 0 to 11, the normal the four bytes from 12, and the uv the eight from
  // 16, which makes 24.
  EXPECT_EQ(box[0].mesh->m_vertexStride, 24);
  EXPECT_EQ(box[0].mesh->m_normalOffset, 12);
  EXPECT_EQ(box[0].mesh->m_uvOffset, 16);
  EXPECT_EQ(box[1].mesh->m_vertexStride, 12);
  EXPECT_EQ(box[1].mesh->m_positionOffset, 0);
  for (int32_t offset : {box[1].mesh->m_alphaOffset, box[1].mesh->m_colorOffset, box[1].mesh->m_normalOffset,
                         box[1].mesh->m_uvOffset, box[1].mesh->m_uv2Offset}) {
    // An offset of -1 marks an attribute the vertices do not have.
    EXPECT_EQ(offset, -1);
  }
  float positions[9];
  // With a stride of 12 and the position at 0 the vertices are nothing but positions, so nine
  // floats in a row are the first three of them.
  std::memcpy(positions, box[1].mesh->m_vertices.get(), sizeof(positions));
  EXPECT_EQ(std::vector<float>(positions, positions + 9), std::vector<float>({-1, -1, 0, 1, -1, 0, 0, 1, 0}));
  // One geometry instanced by two nodes shares its meshes.
  EXPECT_EQ(root->FindNode("table")->m_proxies[0].GetMesh(), root->FindNode("lamp")->m_proxies[0].GetMesh());
  EXPECT_EQ(loader.GetStrings().at("unit"), "centimetre");

  // Channels come back in their own places whatever the stored order; the
  // node's upload flag travels with the record.
  ASSERT_FALSE(factory.records.empty());
  const QX::SceneMaterial& matA = factory.records.front();
  EXPECT_EQ(factory.symbols.front(), "matA");
  EXPECT_EQ(matA.fileValue, 7);
  // Comes from the true passed to Load, as do the upload flags checked on the nodes above.
  EXPECT_EQ(matA.nodeFlag, 1);
  for (int c = 0; c < QX::SceneMaterial::kChannelCount; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(matA.channels[c].kind, c);
    EXPECT_EQ(matA.channels[c].texture, "t" + std::to_string(c) + ".png");
    // Each value encodes its place, so a swapped channel or slot shows: channel 2, slot 3 holds
    // 2.3.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(matA.channels[c].values[k], c + 0.1f * k, 1e-6f);
  }
}

TEST_F(SceneLoaderTest, MovedNodesCarryTheirSubtreeAndFlagsStayWhereSet) {
  QX::SceneLoader loader;
  Tree root(loader.Load("models/tree.bdae", true));
  ASSERT_NE(root, nullptr);
  QX::SceneNode* table = root->FindNode("table");
  QX::SceneNode* leg = root->FindNode("leg");
  ASSERT_TRUE(table && leg);
  const glm::mat4 legLocal = leg->m_localMatrices[0];
  const glm::mat4 before = leg->GetWorldMatrix();

  // A cached world matrix stays until the mover marks the moved node dirty.
  const glm::mat4 moved = glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, 2.0f, 0.5f));
  // Writing the local matrix directly tells the node nothing, so the world matrices computed
  // earlier remain in use.
  table->m_localMatrices[0] = moved;
  EXPECT_EQ(leg->GetWorldMatrix(), before);
  // Marking the table is enough for its child "leg" to be computed again as well.
  table->MarkDirty();
  // The root's matrix is the identity, so the table's matrix times the leg's local one is the
  // complete world matrix.
  EXPECT_EQ(leg->GetWorldMatrix(), moved * legLocal);

  // Upload flags: false touches the node only, true the whole subtree.
  root->SetUploadFlag(false);
  EXPECT_FALSE(root->GetUploadFlag());
  EXPECT_TRUE(table->GetUploadFlag());
  EXPECT_TRUE(leg->GetUploadFlag());
  table->SetUploadFlag(false);
  EXPECT_TRUE(leg->GetUploadFlag());
  // The table's flag was cleared just above, so finding it set again shows that true does spread.
  root->SetUploadFlag(true);
  EXPECT_TRUE(table->GetUploadFlag());

  // Moving a subtree into another tree takes it out of the first.
  Tree other(new QX::SceneNode("other", false));
  const int beforeCount = root->GetChildCount();
  // The subtree must leave its old parent here. Each Tree releases its own nodes, and a table
  // listed in both would be released twice.
  other->AddChild(table);
  EXPECT_EQ(root->GetChildCount(), beforeCount - 1);
  EXPECT_EQ(root->FindNode("leg"), nullptr);
  EXPECT_EQ(other->FindNode("leg"), leg);
  EXPECT_EQ(table->GetParent(), other.get());
  std::vector<QX::SceneNode*> subtree;
  Flatten(table, subtree);
  EXPECT_EQ(subtree.size(), 4u);
  // The root seen by the deeper nodes has to change too, not just that of the table that was
  // moved.
  for (QX::SceneNode* node : subtree) EXPECT_EQ(node->GetRoot(), other.get()) << node->GetName();
  table->MarkDirty();
  EXPECT_EQ(leg->GetWorldMatrix(), moved * legLocal);  // the new root is the identity
}

TEST(SceneNumbers, TransformTextFollowsTheFormatsNumberSyntax) {
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  // Text that cannot start a number, such as "abc" or ".5", ends the reading, and the values from
  // there on are zero. "1e" also gives zero, but the 4 and 5 after it are still read. Missing
  // numbers become zero, while "+3" and "7." are accepted.
  const Case cases[] = {
      {"1.5 -2e2 +3", {1.5f, -200.0f, 3.0f}},
      {"abc 1 2", {0.0f, 0.0f, 0.0f}},
      {" \t\n2.5e-1\r-0.125E+2 7.", {0.25f, -12.5f, 7.0f}},
      {"1e 4 5", {0.0f, 4.0f, 5.0f}},
      {".5 1", {0.0f, 0.0f, 0.0f}},
      {"3", {3.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    // Filled with -9 so that an expected zero must have been written by the parser and cannot be
    // left over.
    float values[3] = {-9.0f, -9.0f, -9.0f};
    QX::SceneLoader::ParseNumbers(c.text, values, 3);
    EXPECT_EQ(std::vector<float>(values, values + 3), c.values) << c.text;
  }
}

TEST_F(SceneLoaderTest, DamagedFilesThrowBeforeTheyAllocate) {
  for (const char* name : {"empty", "huge-strings", "huge-materials", "huge-string", "huge-parts", "huge-indices",
                           "huge-vertices", "negative-count", "negative-vertices", "negative-length"}) {
    SCOPED_TRACE(name);
    try {
      // A new loader for each file, so nothing a failed load leaves behind can affect the next
      // one.
      QX::SceneLoader fresh;
      Tree root(fresh.Load((std::string("models/") + name + ".bdae").c_str(), false));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      // rfind with position 0 looks only at the start of the text, so this tests for a prefix.
      EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
      // An empty file fails at its very first read, which is an integer.
      if (std::string(name) == "empty") {
        EXPECT_NE(std::string(error.what()).find("ReadInt"), std::string::npos);
      }
    }
  }

  // Every cut of a good file throws as well: a sample of cut points through
  // all four tables and the document.
  const std::string whole = vxtest::ReadFile(Model("tree"));
  ASSERT_GT(whole.size(), 1000u);
  for (size_t cut : {size_t{3}, size_t{9}, size_t{60}, size_t{400}, size_t{700}, whole.size() / 3, whole.size() / 2,
                     whole.size() - 1200, whole.size() - 10, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    // The same file is overwritten for each cut, and the smallest cut, 3 bytes, ends inside the
    // first integer.
    WriteResource("models/cut.bdae", whole.substr(0, cut));
    QX::SceneLoader fresh;
    EXPECT_THROW(Tree cutRoot(fresh.Load("models/cut.bdae", false)), std::runtime_error);
  }
}

TEST_F(SceneLoaderTest, MissingFilesAndDocumentsWithoutSceneGiveNothingToDraw) {
  QX::SceneLoader loader;
  {
    vxtest::LogCapture log;
    // A missing file gives a null root, whereas the files below, which exist but describe no
    // scene, give a root without children. Callers must check for null.
    EXPECT_EQ(loader.Load("models/absent.bdae", true), nullptr);
    EXPECT_TRUE(log.Contains("Missing file: models/absent.bdae")) << log.Text();
  }
  for (const char* name : {"models/no-scene.bdae", "models/not-xml.bdae"}) {
    Tree root(loader.Load(name, true));
    ASSERT_NE(root, nullptr) << name;
    EXPECT_EQ(root->GetChildCount(), 0) << name;
  }
}

// The picture fixture drawn with the shipped materials through a render queue.
class SceneModelDrawTest : public SceneLoaderTest {
 protected:
  void SetUp() override {
    SceneLoaderTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns from that function alone, so both are
    // checked before any GL work.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    // Adds the shipped data beside the test's own resources, so shaders and textures are found as
    // well as the models.
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    // GL can hold more than one pending error, hence the loop. Errors left by earlier tests would
    // otherwise be blamed on the draw checked below.
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override {
    glUseProgram(0);
    // Keeps the Shader class's record in step with the glUseProgram(0) above, which it does not
    // see.
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    SceneLoaderTest::TearDown();
  }
};

TEST_F(SceneModelDrawTest, LoadedModelDrawsTheSilhouetteOfItsTriangles) {
  constexpr int kSize = 128;
  constexpr float kEyeZ = 6.0f;
  constexpr float kFov = 60.0f;
  MaterialFactory factory;
  // The materials must be loaded before the factory is asked for one, which happens during Load.
  factory.LoadMaterials();
  QX::SceneLoader loader;
  loader.SetMaterialFactory(&factory);
  Tree root(loader.Load("models/picture.bdae", true));
  ASSERT_NE(root, nullptr);
  // "left" and "right" share their mesh: uploading it twice must not empty it.
  root->UpdateProxies(true);
  for (const char* name : {"left", "right", "below"}) {
    ASSERT_NE(root->FindNode(name), nullptr) << name;
    ASSERT_EQ(root->FindNode(name)->m_proxies.size(), 1u) << name;
    ASSERT_NE(root->FindNode(name)->m_proxies[0].GetMaterial(), nullptr) << name;
    EXPECT_EQ(root->FindNode(name)->m_proxies[0].GetMaterial()->GetName(), "MaterialFactoryLitColor");
  }

  QX::Camera camera;
  // The eye distance, field of view and picture size are handed to the script at the end too, so
  // both sides project the triangles in the same way.
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, kEyeZ), kFov, 0.1f, 100.0f);

  QX::RenderQueue queue;
  // A hidden child takes its subtree out of the queue.
  root->FindNode("right")->m_visible = false;
  queue.AddNode(*root);
  // Hiding "right" brings the three proxies down to one, because "below" hangs under it.
  EXPECT_EQ(queue.GetProxies().size(), 1u);
  // AddNode appends, so without this the proxy collected above would be drawn twice and the count
  // below would be 4.
  queue.Clear();
  root->FindNode("right")->m_visible = true;
  queue.AddNode(*root);
  ASSERT_EQ(queue.GetProxies().size(), 3u);

  vxtest::OffscreenTarget target(kSize, kSize);
  ASSERT_TRUE(target.IsComplete());
  // Without culling and depth test the outline depends neither on the winding of the triangles nor
  // on what the tests before left switched on.
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  queue.Draw(camera);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const std::vector<unsigned char> pixels = target.Read();
  std::vector<unsigned char> topDown(pixels.size());
  for (int y = 0; y < kSize; ++y) {
    // GL delivers the bottom row first, a PNG starts with the top one: row 0 of the picture is row
    // 127 of the pixels read.
    std::memcpy(&topDown[static_cast<size_t>(y) * kSize * 4], &pixels[static_cast<size_t>(kSize - 1 - y) * kSize * 4],
                kSize * 4);
  }
  const std::string png = vxtest::TestPicturePath("scene_model_silhouette");
  ASSERT_TRUE(vxtest::WritePng(png, kSize, kSize, topDown.data()));
  // The script works out the outline from the model's own triangles and compares it with the saved
  // picture.
  EXPECT_ORACLE_OK(vxtest::RunOracle("bdae.py", {"silhouette", Model("picture"), png, std::to_string(kSize),
                                                 std::to_string(kEyeZ), std::to_string(kFov)}));
}

}  // namespace
