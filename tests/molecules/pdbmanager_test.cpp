// The molecules of a volume project: loading them from the project or the
// cache, drawing atoms and bonds into a renderer read back vertex by vertex,
// pointing at atoms through the object scene, and the damaged inputs that
// must leave the project openable.
#include "molecules/pdbmanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/objectscene.h"
#include "molecules/moleculerecord.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "support/glcontext.h"
#include "support/glscene.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

Atom MakeAtom(const char* name, int64_t serial, const char* residue, int64_t sequence, glm::vec3 position,
              const char* chain, const char* symbol, glm::uvec3 color, float radius) {
  Atom atom;
  std::copy_n(name, 4, atom.name.begin());
  std::copy_n(residue, 4, atom.residueName.begin());
  atom.serial = serial;
  atom.residueSequence = sequence;
  atom.position = position;
  std::copy_n(chain, 2, atom.chainId.begin());
  std::copy_n(symbol, 2, atom.element.symbol.begin());
  atom.element.red = color.r;
  atom.element.green = color.g;
  atom.element.blue = color.b;
  atom.element.radius = radius;
  return atom;
}

const glm::uvec3 kNitrogen(48, 80, 248);
const glm::uvec3 kCarbon(144, 144, 144);
const glm::uvec3 kOxygen(255, 13, 13);

// Chain A: residue ALA 1 (N, CA, bonded); chain B: residue GLY 2 (O); and a
// bond between CA and O stated by the file.
Molecule SmallMolecule() {
  Molecule molecule;
  molecule.name = "1ABC";
  const Atom n = MakeAtom(" N  ", 1, "ALA ", 1, {0, 0, 0}, "A ", "N ", kNitrogen, 1.5f);
  const Atom ca = MakeAtom(" CA ", 2, "ALA ", 1, {2, 0, 0}, "A ", "C ", kCarbon, 1.7f);
  const Atom o = MakeAtom(" O  ", 3, "GLY ", 2, {0, 3, 0}, "B ", "O ", kOxygen, 1.4f);
  Chain a;
  a.id = {'A', ' '};
  a.atoms = {n, ca};
  Residue ala;
  ala.name = {'A', 'L', 'A', 0};
  ala.sequence = 1;
  ala.atoms = {n, ca};
  ala.bonds = {Bond(n, ca)};
  a.residues = {ala};
  Chain b;
  b.id = {'B', ' '};
  b.atoms = {o};
  Residue gly;
  gly.name = {'G', 'L', 'Y', 0};
  gly.sequence = 2;
  gly.atoms = {o};
  b.residues = {gly};
  molecule.chains = {a, b};
  molecule.bonds = {Bond(ca, o)};
  return molecule;
}

std::string RecordBytes(const Molecule& molecule) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialise(file, molecule);
  return std::string(file.GetPointerConst(), file.GetSize());
}

glm::ivec3 ColorOf(const GeometryRenderer::Vertex& v) { return glm::ivec3(v.color[0], v.color[1], v.color[2]); }

class PDBManagerTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("enablePDBInteraction", true);
    ConfigManager::SetVariable("pdbChainColoring", false);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  void TearDown() override {
    m_projects.clear();
    vxtest::EndCoreSession(m_core);
    vxtest::SettingsHomeTest::TearDown();
  }

  fs::path Cache() const { return QX::Location::GetFolder(QX::Location::ProgramData); }

  // An 8^3 store; each molecule is listed under "pdb::" with its record in
  // the cache, and embedded when asked (the cache file is removed then).
  std::string MakeProject(const std::string& name, const std::vector<std::pair<std::string, Molecule>>& molecules,
                          bool embed) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), 1, 0);
    EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
    for (const auto& [id, molecule] : molecules) {
      EXPECT_TRUE(WriteCachedMolecule(id, molecule));
      EXPECT_TRUE(p.SetPDB(p.GetCurrentExperiment(), id, glm::mat4(1.0f)));
    }
    if (embed) {
      p.EmbedPDBs(p.GetCurrentExperiment());
      for (const auto& entry : molecules) fs::remove(Cache() / (NormalisedMoleculeId(entry.first) + ".bin"));
    }
    return (root / name).string();
  }

  VoxelProject* Open(const std::string& path) {
    m_projects.push_back(std::make_unique<VoxelProject>(m_core.get(), false));
    VoxelProject* project = m_projects.back().get();
    project->Init();
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), false, false));
    return project;
  }

  // A fresh renderer holding one rebuild of the project's molecules.
  std::unique_ptr<GeometryRenderer> Draw(VoxelProject* project) {
    auto renderer = std::make_unique<GeometryRenderer>(10);
    project->GetPDBManager()->Update(renderer.get(), project);
    return renderer;
  }

  // The handle the object scene finds at an atom's drawn place.
  InteractiveObjectPtr HandleAt(VoxelProject* project, glm::vec3 position) {
    const glm::mat4 m = project->GetTransformation()->GetTransform() * project->GetMeshSetPtr()->GetTransform();
    return m_core->GetObjectScene()->FindClosestObject(glm::vec3(m * glm::vec4(position, 1.0f)), 0.0f);
  }

  std::unique_ptr<Core> m_core;
  std::vector<std::unique_ptr<VoxelProject>> m_projects;
};

TEST_F(PDBManagerTest, EmbeddedMoleculeLoadsFromTheProjectAloneAndAProjectWithoutMoleculesDrawsNothing) {
  const std::string path = MakeProject("Embedded", {{"1abc", SmallMolecule()}}, true);
  EXPECT_FALSE(fs::exists(Cache() / "1ABC.bin"));
  {
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    const std::string exp = db.GetCurrentExperiment();
    std::string matrix;
    ASSERT_TRUE(db.Get((exp + "::pdb::1abc").c_str(), matrix));
    EXPECT_EQ(matrix.size(), 64u);
    std::string record;
    ASSERT_TRUE(db.Get((exp + "::embeddedPDBs::1abc").c_str(), record));
    EXPECT_EQ(record, RecordBytes(SmallMolecule()));
  }
  VoxelProject* project = Open(path);
  PDBManager* molecules = project->GetPDBManager();
  ASSERT_NE(molecules, nullptr);
  EXPECT_TRUE(molecules->HasPDBs());
  EXPECT_EQ(molecules->GetMoleculeCount(), 1u);
  EXPECT_EQ(Draw(project)->GetSWCSpheres().size(), 3u + 2u * 2u);

  // Re-reading the records appends the molecules once more.
  project->ReinjectDB();
  EXPECT_EQ(molecules->GetMoleculeCount(), 2u);

  VoxelProject* plain = Open(MakeProject("Plain", {}, false));
  EXPECT_FALSE(plain->GetPDBManager()->HasPDBs());
  const auto renderer = Draw(plain);
  EXPECT_TRUE(renderer->GetVertices().empty());
  EXPECT_TRUE(renderer->GetSWCCylinders().empty());
}

TEST_F(PDBManagerTest, AtomsAreSpheresInElementOrChainColourAndBondsAreTubes) {
  VoxelProject* project = Open(MakeProject("Draw", {{"1ABC", SmallMolecule()}}, false));
  const glm::mat4 p = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
  project->GetMeshSetPtr()->SetTransform(p);
  const float f = project->GetTransformation()->GetScale();
  const Molecule molecule = SmallMolecule();

  for (const bool byChain : {false, true}) {
    SCOPED_TRACE(byChain ? "chain colouring" : "element colouring");
    ConfigManager::SetVariable("pdbChainColoring", byChain);
    const auto renderer = Draw(project);
    const auto& vertices = renderer->GetVertices();
    // Bond N-CA, then the spheres of chain A, then of chain B, then bond CA-O.
    ASSERT_EQ(vertices.size(), 2u + 2u + 1u + 2u);
    EXPECT_EQ(renderer->GetSWCSpheres().size(), vertices.size());
    EXPECT_EQ(renderer->GetSWCCylinders().size(), 4u);
    const std::vector<std::pair<size_t, const Atom*>> spheres = {
        {2, &molecule.chains[0].atoms[0]}, {3, &molecule.chains[0].atoms[1]}, {4, &molecule.chains[1].atoms[0]}};
    for (const auto& [index, atom] : spheres) {
      const GeometryRenderer::Vertex& v = vertices[index];
      const glm::vec3 expected(p * glm::vec4(atom->position, 1.0f));
      EXPECT_NEAR(glm::distance(v.position, expected), 0.0f, 1e-5f);
      EXPECT_NEAR(v.size, f * atom->element.radius * 0.3f, 1e-6f);
      const glm::ivec3 chainColor = atom->chainId[0] == 'A' ? glm::ivec3(220, 2, 213) : glm::ivec3(9, 183, 132);
      EXPECT_EQ(ColorOf(v), byChain ? chainColor : glm::ivec3(atom->element.red, atom->element.green,
                                                              atom->element.blue));
    }
    // A tube goes from the second atom to the first, in their colours.
    EXPECT_EQ(vertices[5].position, glm::vec3(p * glm::vec4(0, 3, 0, 1)));
    EXPECT_EQ(vertices[6].position, glm::vec3(p * glm::vec4(2, 0, 0, 1)));
    EXPECT_EQ(ColorOf(vertices[0]), ColorOf(vertices[3]));
    EXPECT_EQ(ColorOf(vertices[1]), ColorOf(vertices[2]));
  }
}

TEST_F(PDBManagerTest, PointingHighlightsTheResidueAPinHoldsItAndTheLabelFollowsTheSetting) {
  VoxelProject* project = Open(MakeProject("Point", {{"1ABC", SmallMolecule()}}, false));
  PDBManager* molecules = project->GetPDBManager();
  const float f = project->GetTransformation()->GetScale();
  Draw(project);  // places the handles
  const InteractiveObjectPtr n = HandleAt(project, {0, 0, 0});
  const InteractiveObjectPtr o = HandleAt(project, {0, 3, 0});
  ASSERT_TRUE(n && o && n != o);
  ASSERT_TRUE(n->onHoverBegin && n->onHoverEnd && n->onRelease && n->onDeselect);

  const auto focusView = [&] {
    const auto renderer = Draw(project);
    const auto& v = renderer->GetVertices();
    // The residue's bond, its two atoms 1.5 times larger, every atom small and grey.
    if (v.size() != 2u + 2u + 3u || renderer->GetSWCCylinders().size() != 2u) return false;
    EXPECT_NEAR(v[2].size, f * 1.5f * 0.3f * 1.5f, 1e-6f);
    EXPECT_EQ(ColorOf(v[2]), glm::ivec3(kNitrogen));
    EXPECT_NEAR(v[6].size, f * 1.4f * 0.3f * 0.25f, 1e-6f);
    EXPECT_EQ(ColorOf(v[6]), glm::ivec3(100, 100, 100));
    return true;
  };
  const auto labels = [&] {
    GeometryRenderer renderer(10);
    molecules->UpdateSynchronous(&renderer, project);
    return renderer.GetBillboards().size();
  };

  EXPECT_FALSE(focusView());
  EXPECT_EQ(labels(), 0u);
  n->onHoverBegin(true);
  EXPECT_TRUE(focusView());
  EXPECT_EQ(labels(), 1u);
  n->onHoverEnd(true);
  EXPECT_FALSE(focusView());
  EXPECT_EQ(labels(), 0u);

  // A click pins N's residue: hovering O of the other chain changes nothing.
  n->onRelease();
  o->onHoverBegin(true);
  o->onHoverEnd(true);
  EXPECT_TRUE(focusView());
  GeometryRenderer pinned(10);
  molecules->UpdateSynchronous(&pinned, project);
  ASSERT_EQ(pinned.GetBillboards().size(), 1u);
  EXPECT_EQ(pinned.GetVertices()[0].size, 0.0005f);
  EXPECT_EQ(pinned.GetVertices()[0].position.x, 0.0f);  // above N, not O
  EXPECT_EQ(pinned.GetVertices()[0].position.y, 0.0f);

  // With interaction off nothing is highlighted and no label is drawn.
  ConfigManager::SetVariable("enablePDBInteraction", false);
  EXPECT_FALSE(focusView());
  EXPECT_EQ(labels(), 0u);
  ConfigManager::SetVariable("enablePDBInteraction", true);
  Draw(project);  // switching on adds the handles again and clears the pin
  EXPECT_EQ(HandleAt(project, {0, 0, 0}), n);
  EXPECT_FALSE(focusView());

  n->onRelease();
  EXPECT_TRUE(focusView());
  n->onDeselect();
  EXPECT_FALSE(focusView());
}

TEST(AtomInfoText, FiveLinesOfTheStoredFields) {
  const Atom atom = MakeAtom("FE  ", 1099511627776, "HEM ", -7, {}, "A ", "FE", {}, 0.9f);
  EXPECT_EQ(AtomInfoText(atom), "Atom: FE  \nSerial: 1099511627776\nResidue: HEM \nSequence: -7\nChain: A ");
}

// Bad inputs each skip their own molecule; the good one still loads.
TEST_F(PDBManagerTest, DamagedRecordsAndForeignIdsSkipOnlyTheirMolecule) {
  const std::string record = RecordBytes(SmallMolecule());
  std::string pastBytes = record;
  // The name's length is the second field: claim far more than is there.
  pastBytes[4] = char(0x7f);
  pastBytes[5] = char(0x7f);
  const std::string path = MakeProject("Damaged", {{"GOOD", SmallMolecule()}}, false);
  {
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    ProjectIO::DBAccessor db = store.GetDBAccessor();
    const std::string exp = db.GetCurrentExperiment();
    const auto list = [&](const std::string& id) { EXPECT_TRUE(store.SetPDB(exp, id, glm::mat4(1.0f))); };
    list("CUT");
    EXPECT_TRUE(db.Put((exp + "::embeddedPDBs::CUT").c_str(), record.substr(0, record.size() / 2)));
    list("PAST");
    EXPECT_TRUE(db.Put((exp + "::embeddedPDBs::PAST").c_str(), pastBytes));
    list("CACHECUT");
    vxtest::WriteFile((Cache() / "CACHECUT.bin").string(), record.substr(0, 40));
    // An ID that is not one plain name: the record beside the cache folder
    // must never be read.
    list("../OUTSIDE");
    vxtest::WriteFile((Cache().parent_path() / "OUTSIDE.bin").string(), record);
  }
  VoxelProject* project = Open(path);
  EXPECT_EQ(project->GetPDBManager()->GetMoleculeCount(), 1u);
  EXPECT_EQ(Draw(project)->GetSWCSpheres().size(), 3u + 2u * 2u);
}

// Over a million atoms: interaction is switched off and saved, the next
// rebuild takes the handles out of the scene, and far bonds are culled.
TEST_F(PDBManagerTest, LargeMoleculesSwitchInteractionOffAndCullFarBonds) {
  Molecule big = SmallMolecule();
  big.chains[1].atoms.resize(PDBManager::kLargeAtomCount - 3, big.chains[1].atoms[0]);
  Molecule far = SmallMolecule();
  far.bonds[0].first.position = glm::vec3(1e7f);
  const std::string path = MakeProject("Large", {{"BIG", big}, {"FAR", far}}, false);

  VoxelProject* project = Open(path);
  PDBManager* molecules = project->GetPDBManager();
  EXPECT_TRUE(molecules->HasLargeMolecules());
  EXPECT_EQ(vxtest::SavedSettings()["enablePDBInteraction"], "False");
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("enablePDBInteraction"));
  // The handles stay in the scene (not yet placed: at the origin) until the
  // next rebuild.
  const InteractiveObjectPtr handle = m_core->GetObjectScene()->FindClosestObject(glm::vec3(0.0f), 0.0f);
  ASSERT_TRUE(std::dynamic_pointer_cast<InteractivePoint>(handle));

  const auto renderer = Draw(project);
  EXPECT_NE(m_core->GetObjectScene()->FindClosestObject(glm::vec3(0.0f), 0.0f), handle);
  // Both molecules' spheres; the near bonds of both, but not FAR's far bond.
  EXPECT_EQ(renderer->GetSWCCylinders().size(), 2u * 3u);
}

// The handlers (main thread) and the rebuild (worker) share the display
// fields; run under ThreadSanitizer through the sanitize entry.
TEST_F(PDBManagerTest, ConcurrentPointingWhileRebuildsRun) {
  VoxelProject* project = Open(MakeProject("Threads", {{"1ABC", SmallMolecule()}}, false));
  PDBManager* molecules = project->GetPDBManager();
  Draw(project);
  const InteractiveObjectPtr n = HandleAt(project, {0, 0, 0});
  const InteractiveObjectPtr o = HandleAt(project, {0, 3, 0});
  ASSERT_TRUE(n && o);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    GeometryRenderer renderer(10);
    while (!stop.load()) {
      renderer.Clear(false);
      molecules->Update(&renderer, project);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const InteractiveObjectPtr& h = (i & 1) ? n : o;
    h->onHoverBegin(true);
    if (i % 7 == 0) h->onRelease();
    if (i % 11 == 0) h->onDeselect();
    h->onHoverEnd(true);
    GeometryRenderer label(10);
    molecules->UpdateSynchronous(&label, project);
  }
  stop = true;
  worker.join();
}

// A small molecule drawn on the headless context: each atom's colour lies
// where an independent projection puts its centre.
TEST_F(PDBManagerTest, DrawnAtomsShowTheirColoursWhereTheyAreProjected) {
  constexpr int kSize = 256;
  constexpr float kEyeZ = 5.0f, kFov = 60.0f;
  Molecule molecule;
  Chain& chain = molecule.chains.emplace_back();
  chain.atoms = {MakeAtom(" N  ", 1, "ALA ", 1, {-1.2f, 0.6f, 0}, "A ", "N ", {48, 80, 248}, 1.0f),
                 MakeAtom(" O  ", 2, "ALA ", 1, {1.2f, 0.6f, 0}, "A ", "O ", {255, 13, 13}, 1.0f),
                 MakeAtom("CL  ", 3, "CL  ", 2, {0, -0.8f, 0}, "A ", "CL", {31, 240, 31}, 1.0f)};
  const std::string path = MakeProject("Picture", {{"PIC", molecule}}, true);
  ProjectIO::Project store = ProjectIO::OpenProject(path);
  PDBManager manager(nullptr);
  manager.InjectDB(store.GetDBAccessor());

  QX::ShaderManager::GetInstance().SetDirectory("shaders/");
  QX::TextureManager::GetInstance().SetDirectory("Textures/");
  QX::Camera camera;
  vxtest::LookAtOrigin(camera, glm::vec3(0.0f, 0.0f, kEyeZ), kFov, 0.1f, 100.0f);
  QX::FBO fbo;
  vxtest::BindClearedTarget(fbo, kSize);
  GeometryRenderer renderer(10);
  renderer.LoadShaders();
  manager.Update(&renderer, nullptr);  // no placement: radius = element radius x 0.3
  ASSERT_EQ(renderer.GetSWCSpheres().size(), 3u);
  renderer.Draw(&camera);
  std::vector<unsigned char> pixels(size_t(kSize) * kSize * 4), flipped(pixels.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  for (int y = 0; y < kSize; ++y) {
    std::copy_n(&pixels[size_t(kSize - 1 - y) * kSize * 4], kSize * 4, &flipped[size_t(y) * kSize * 4]);
  }
  QX::FBO::BindDefault();
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glUseProgram(0);
  QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  const std::string png = vxtest::TestPicturePath("pdbmanager_atoms");
  ASSERT_TRUE(vxtest::WritePng(png, kSize, kSize, flipped.data()));
  std::vector<std::string> args = {png, std::to_string(kSize), std::to_string(kEyeZ), std::to_string(kFov)};
  for (const Atom& atom : chain.atoms) {
    for (float v : {atom.position.x, atom.position.y, atom.element.radius * 0.3f, float(atom.element.red),
                    float(atom.element.green), float(atom.element.blue)}) {
      args.push_back(std::to_string(v));
    }
  }
  EXPECT_ORACLE_OK(vxtest::RunOracle("moleculepicture.py", args));
}

}  // namespace
