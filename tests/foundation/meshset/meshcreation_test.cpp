// Meshes made from the masks and intensities of a real project: the blocks of
// one level through the GPU mask pass and the cell walk, one mesh per label or
// component, the temporary meshes in the set, saving them, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "meshprojectfixture.h"
#include "projectfileio/storetestsupport.h"
#include "projectfileio/testbackend.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/sanitizer.h"
#include "taskmanager/taskmanager.h"

// Memory running out, as a creation meets it on a volume too large for the
// machine: while armed, every allocation of kFailFrom bytes or more made by
// another thread than the arming one fails (the blocks' padded copies, not
// the pool's small task records). Not in sanitizer builds, whose allocator
// this would bypass.
namespace {
std::atomic<bool> g_failArmed{false};
std::atomic<std::thread::id> g_armedBy{};
constexpr size_t kFailFrom = 5000;
}  // namespace

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* operator new(size_t n) {
  if (g_failArmed.load(std::memory_order_relaxed) && n >= kFailFrom &&
      std::this_thread::get_id() != g_armedBy.load())
    throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the free of a pointer from operator new for a mismatch, even
// here, where both operators are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 32;

// Arms the failures at once, or only when the merge starts (its log line):
// the blocks are then read and walked, and the merge runs out.
struct FailingAllocations {
  explicit FailingAllocations(bool fromTheMerge) {
    g_armedBy = std::this_thread::get_id();
    if (!fromTheMerge) {
      g_failArmed = true;
      return;
    }
    m_previous = LoggingFunc;
    s_forward = m_previous;
    LoggingFunc = &ArmAtTheMerge;
  }
  ~FailingAllocations() {
    g_failArmed = false;
    if (m_previous) LoggingFunc = m_previous;
  }
  static void ArmAtTheMerge(const char* format, va_list args) {
    if (std::strstr(format, "merging per raster results")) g_failArmed = true;
    if (s_forward) s_forward(format, args);
  }
  LoggingFuncType m_previous = nullptr;
  static inline LoggingFuncType s_forward = nullptr;
};

// The label volume: 3 a ball, 7 a box, both across the middle planes.
uint8_t LabelAt(int x, int y, int z) {
  const glm::vec3 d = glm::vec3(x, y, z) - glm::vec3(15.3f, 16.6f, 14.2f);
  if (glm::dot(d, d) < 7.5f * 7.5f) return 3;
  if (x >= 24 && x < 31 && y >= 5 && y < 27 && z >= 10 && z < 22) return 7;
  return 0;
}

class MeshCreationTest : public vxtest::MeshProjectTest {
 protected:
  void SetUp() override {
    MeshProjectTest::SetUp();
    if (IsSkipped()) return;
    m_labels = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize));
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) m_labels.GetScanLinePtr(y, z)[x] = LabelAt(x, y, z);
    ConfigManager::SetVariable("positiveMask", true);
    ConfigManager::SetVariable("mcConnectedComponents", false);
    ConfigManager::SetVariable("watertight", true);
  }
  void TearDown() override {
    MeshManager::SetBlockWaitMs(30000);
    MeshProjectTest::TearDown();
  }

  // The label volume as a project of two levels (the root halved by the most
  // frequent value, then eight blocks of 16^3), voxel size (1, 1, 2); the
  // record of block `damaged` is broken when it is not -1.
  void WriteLabelProject(int damaged = -1) {
    const fs::path root = fs::path(Home()) / "projects";
    const glm::ivec3 block(kSize / 2);
    {
      ProjectIO::Project p = ProjectIO::CreateProject(root, "Labels");
      p.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, block, 1, 1);
      m_root = m_labels.DownSample2X(glm::ivec3(0), true);
      EXPECT_TRUE(p.AddBlock(m_root, 0, 0, MemoryReservation(), false));
      for (int child = 0; child < 8; ++child) {
        const glm::ivec3 at((child & 1) * block.x, (child >> 1 & 1) * block.y, (child >> 2 & 1) * block.z);
        EXPECT_TRUE(p.AddBlock(m_labels.Crop(at, block), 0, child + 1, MemoryReservation(), false));
      }
      p.FinilizeConversion();
      p.Close();
    }
    m_path = (root / "Labels").string();
    m_archive.clear();
    for (const auto& entry : fs::recursive_directory_iterator(root / "Labels")) {
      if (entry.path().extension() == ".vxm") m_archive = entry.path().string();
    }
    WithClosedDB([](ProjectIO::DBAccessor& db) { db.PutVec3("voxelSize", glm::vec3(1, 1, 2)); });
    if (damaged >= 0) {
      ASSERT_TRUE(vxtest::DamageBlockRecord((root / "Labels" / "Labels.vxg").string(), 0, damaged));
    }
  }

  // The renderer's dense mask holds these labels.
  static void PaintMask(VoxelProject* project, const Raster& labels) {
    std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock();
    dvr->SetMaskDimensions(labels.GetSize());
    dvr->RefreshMaskTexture(false);
    Raster& mask = *dvr->GetMaskRaster();
    ASSERT_EQ(mask.GetSize(), labels.GetSize());
    const glm::ivec3 size = labels.GetSize();
    for (int z = 0; z < size.z; ++z)
      for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
          reinterpret_cast<uint16_t*>(mask.GetScanLinePtr(y, z))[x] = labels.GetScanLinePtr(y, z)[x];
    dvr->RefreshMaskTexture(true);
  }

  // Meshing by intensity shows the values from `low` up.
  static void ShowFrom(VoxelProject* project, float low) {
    QX::Shader& program = *project->GetDVR().lock()->GetMaskProgram();
    program.Use();
    QX::OptionalUniform::SetInt(program, "u_useColorMap", 0);
    QX::OptionalUniform::SetVec2(program, "u_nativeThreshold", glm::vec2(low, 1.0f));
  }

  static void Create(VoxelProject* project, std::vector<uint16_t> labels, int level,
                     const glm::vec3& roiMin = glm::vec3(0.0f), const glm::vec3& roiMax = glm::vec3(1.0f)) {
    MeshManager* manager = project->GetMeshManager();
    manager->SetDepthLevel(level);
    manager->SetMarchingCubesRoi(roiMin, roiMax);
    manager->CreateMeshes(project->GetMeshSetPtr().get(), &project->GetProject(),
                          project->GetDVR().lock()->GetMaskProgram(), std::move(labels), 0, false);
  }

  // Runs frames until no mesh work is pending; false after 60 s.
  static bool Finish(VoxelProject* project) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (project->GetMeshManager()->HasPendingTasks()) {
      if (std::chrono::steady_clock::now() > end) return false;
      project->Update(0.016f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Name suffixes ("_3.obj") of the set's meshes made by the last creation.
  static std::vector<std::string> NewSuffixes(VoxelProject* project) {
    std::vector<std::string> suffixes;
    const std::string base = project->GetProject().GetProjectName() + "_";
    for (const std::shared_ptr<SurfaceMesh>& mesh : project->GetMeshSetPtr()->GetMeshes()) {
      const std::string name = mesh->GetName();
      EXPECT_EQ(name.rfind(base, 0), 0u) << name;
      suffixes.push_back(name.substr(name.rfind('_')));
    }
    return suffixes;
  }

  // The oracle's area, volume and open edges of the mesh against skimage's
  // surface of `label` in `labels` with the voxel size.
  std::map<std::string, std::string> Measure(const SurfaceMesh& mesh, const Raster& labels, int label,
                                             const glm::vec3& voxelSize) {
    const std::string dir = Home() + "/measure";
    fs::create_directories(dir);
    const glm::ivec3 size = labels.GetSize();
    {
      std::ofstream out(dir + "/labels.raw", std::ios::binary);
      for (int z = 0; z < size.z; ++z)
        for (int y = 0; y < size.y; ++y) out.write(reinterpret_cast<const char*>(labels.GetScanLinePtr(y, z)), size.x);
      std::ofstream positions(dir + "/positions.raw", std::ios::binary);
      const std::vector<float>& v = mesh.GetVertices();
      for (size_t i = 0; i + 3 < v.size(); i += 4) positions.write(reinterpret_cast<const char*>(&v[i]), 12);
      std::ofstream indices(dir + "/indices.raw", std::ios::binary);
      std::vector<int64_t> wide(mesh.GetIndices16().begin(), mesh.GetIndices16().end());
      wide.insert(wide.end(), mesh.GetIndices32().begin(), mesh.GetIndices32().end());
      indices.write(reinterpret_cast<const char*>(wide.data()), std::streamsize(wide.size() * 8));
    }
    const vxtest::ProcessResult result = vxtest::RunOracle(
        "meshcreation.py",
        {"measure", dir + "/labels.raw", std::to_string(size.x), std::to_string(size.y), std::to_string(size.z),
         std::to_string(label), std::to_string(voxelSize.x), std::to_string(voxelSize.y),
         std::to_string(voxelSize.z), dir + "/positions.raw", dir + "/indices.raw"});
    EXPECT_ORACLE_OK(result);
    return vxtest::KeyValueLines(result.output);
  }

  Raster m_labels;
  Raster m_root;
};

TEST_F(MeshCreationTest, LabelsBecomeTemporaryMeshesMatchingSkimageAtBothLevels) {
  WriteLabelProject();
  struct Level {
    int level;
    const Raster* labels;
    glm::vec3 voxelSize;  // of the level
  };
  for (const Level& c : {Level{0, &m_root, glm::vec3(2, 2, 4)}, Level{1, &m_labels, glm::vec3(1, 1, 2)}}) {
    SCOPED_TRACE(c.level);
    VoxelProject* project = Open();
    PaintMask(project, *c.labels);
    vxtest::LogCapture log;
    Create(project, {3, 7}, c.level);
    EXPECT_EQ(log.Count("has been pushed to queue."), c.level == 0 ? 1 : 8);
    ASSERT_TRUE(Finish(project));
    EXPECT_EQ(NewSuffixes(project), (std::vector<std::string>{"_3.obj", "_7.obj"}));
    EXPECT_TRUE(log.Contains("All new meshes loaded."));
    EXPECT_EQ(project->GetMeshSetPtr()->GetTemporaryCount(), 2);
    for (const std::shared_ptr<SurfaceMesh>& mesh : project->GetMeshSetPtr()->GetMeshes()) {
      const int label = mesh->GetName().find("_3.obj") != std::string::npos ? 3 : 7;
      EXPECT_TRUE(mesh->IsTemporary());
      EXPECT_EQ(mesh->GetColor(), GetPaletteColor(label) / 255.0f);
      std::map<std::string, std::string> m = Measure(*mesh, *c.labels, label, c.voxelSize);
      EXPECT_NEAR(std::stod(m["area"]), std::stod(m["ref_area"]), 0.02 * std::stod(m["ref_area"])) << label;
      EXPECT_NEAR(std::stod(m["volume"]), std::stod(m["ref_volume"]), 0.02 * std::stod(m["ref_volume"])) << label;
      EXPECT_EQ(m["open_edges"], "0") << "label " << label << ": a seam or a hole";
    }
    Close();
  }
}

TEST_F(MeshCreationTest, ModesNamesAndRegions) {
  WriteLabelProject();
  Raster only3 = m_labels.Crop(glm::ivec3(0), glm::ivec3(kSize));
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        uint8_t& v = only3.GetScanLinePtr(y, z)[x];
        if (v == 7) v = 0;
      }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    bool positiveMask;
    bool components;
    const Raster* mask;
    std::vector<uint16_t> labels;
    glm::vec3 roiMin, roiMax;
    std::vector<std::string> suffixes;
    const char* logged;
    int pushed = 8;          // blocks queued
    bool maskType = false;   // masks per block, at the renderer's fixed level
  };
  const Case cases[] = {
      {"components", false, true, nullptr, {}, glm::vec3(0), glm::vec3(1), {"_0.obj", "_1.obj"}, "All new meshes"},
      {"single", false, false, nullptr, {}, glm::vec3(0), glm::vec3(1), {"_1.obj"}, "All new meshes"},
      {"empty label", true, false, &only3, {3, 7}, glm::vec3(0), glm::vec3(1), {"_3.obj"}, "All new meshes"},
      {"no block", true, false, &m_labels, {3}, glm::vec3(1.5f), glm::vec3(2), {}, "No mesh was found.", 0},
      {"nan region", true, false, &m_labels, {3}, glm::vec3(nan), glm::vec3(1), {}, "No mesh was found.", 0},
      {"nothing painted", true, false, nullptr, {}, glm::vec3(0), glm::vec3(1), {}, nullptr, 0},
      // Level 0 asked; the mask blocks (none painted) are read at level 1.
      {"mask type", true, false, nullptr, {3}, glm::vec3(0), glm::vec3(1), {}, "No mesh was found.", 8, true},
  };
  VoxelProject* project = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project->GetMeshSetPtr()->RemoveTemporaryMeshes();
    ConfigManager::SetVariable("positiveMask", c.positiveMask);
    ConfigManager::SetVariable("mcConnectedComponents", c.components);
    if (c.mask) PaintMask(project, *c.mask);
    ShowFrom(project, 2.0f / 255.0f);
    project->GetDVR().lock()->SetMaskType(c.maskType);
    project->GetOctree()->SetResolutionMode(c.maskType ? 1 : 0);
    vxtest::LogCapture log;
    Create(project, c.labels, c.maskType ? 0 : 1, c.roiMin, c.roiMax);
    ASSERT_TRUE(Finish(project));
    EXPECT_EQ(log.Count("has been pushed to queue."), c.pushed);
    EXPECT_EQ(NewSuffixes(project), c.suffixes);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
    if (c.components) {
      // Part j of one creation takes palette colour j.
      for (const std::shared_ptr<SurfaceMesh>& mesh : project->GetMeshSetPtr()->GetMeshes()) {
        const std::string& name = mesh->GetName();
        const int j = std::stoi(name.substr(name.rfind('_') + 1));
        EXPECT_EQ(mesh->GetColor(), GetPaletteColor(j) / 255.0f) << name;
      }
    }
  }
}

// The region tool's simplify option (the setting "mcSimpl") chosen after the
// project opened thins the mesh to a third of its triangles, also when a mesh
// file job of another project started in between; opening switches it off.
TEST_F(MeshCreationTest, SimplifyChosenAfterOpeningThinsTheMeshToAThird) {
  WriteLabelProject();
  ConfigManager::SetVariable("mcSimpl", true);
  VoxelProject* project = Open();
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("mcSimpl")) << "an opening starts from the off state";
  PaintMask(project, m_labels);
  auto triangles = [&] {
    project->GetMeshSetPtr()->RemoveTemporaryMeshes();
    Create(project, {3}, 1);
    EXPECT_TRUE(Finish(project));
    const std::vector<std::shared_ptr<SurfaceMesh>> meshes = project->GetMeshSetPtr()->GetMeshes();
    EXPECT_EQ(meshes.size(), 1u);
    return meshes.empty() ? 0 : meshes[0]->GetIndexCount() / 3;
  };
  const int full = triangles();
  ASSERT_GT(full, 300);

  ConfigManager::SetVariable("mcSimpl", true);
  {
    const fs::path folder = fs::path(Home()) / "other";
    fs::create_directories(folder);
    vxtest::WriteFile((folder / "square.obj").string(), "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n");
    vxtest::TestBackend other(folder, "Other");
    ASSERT_TRUE(other.CreateDB());
    other.AddExperiment("default");
    ASSERT_TRUE(other.ImportMeshOBJsSync("default", {folder / "square.obj"}));
  }
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("mcSimpl")) << "a mesh file job switched the option off";
  // The collapses stop once a third is reached; each removes two triangles.
  const int simplified = triangles();
  EXPECT_LE(simplified, full / 3) << full;
  EXPECT_GE(simplified, full / 3 - 2) << full;
  Close();
}

TEST_F(MeshCreationTest, AFlatImarisProjectIsMeshedWholeAtLevelZero) {
  // Three slices of random bytes, voxel size (1, 1, 2): an Imaris file whose
  // tree halves only x and y.
  const fs::path file = fs::path(Home()) / "flat" / "flat.ims";
  fs::create_directories(file.parent_path());
  ASSERT_ORACLE_OK(vxtest::RunOracle("imaris_fixture.py", {"flat", file.string()}));
  m_path = file.string();
  VoxelProject* project = Open();
  ASSERT_EQ(project->GetProject().GetTreeK(), 4);
  ConfigManager::SetVariable("positiveMask", false);
  ShowFrom(project, 128.0f / 255.0f);
  vxtest::LogCapture log;
  Create(project, {}, 1);
  ASSERT_TRUE(Finish(project));
  EXPECT_EQ(log.Count("has been pushed to queue."), 1) << "the whole volume is one block";
  const std::vector<std::shared_ptr<SurfaceMesh>> meshes = project->GetMeshSetPtr()->GetMeshes();
  ASSERT_EQ(meshes.size(), 1u) << log.Text();
  // Vertices on cut edges, half a voxel from the grid points, the surface
  // closed at the volume's far faces; z in voxels of 2, not scaled by a level.
  const auto [low, high] = meshes[0]->GetBounds();
  EXPECT_EQ(low, glm::vec3(1, 1, 2));
  EXPECT_EQ(high, glm::vec3(64, 48, 6));
}

// Saves still queued when the project closes are stored, not dropped.
TEST_F(MeshCreationTest, SavesQueuedAtCloseAreStored) {
  WriteLabelProject();
  VoxelProject* project = Open();
  PaintMask(project, m_labels);
  Create(project, {3, 7}, 1);
  ASSERT_TRUE(Finish(project));
  std::vector<std::string> names;
  for (const std::shared_ptr<SurfaceMesh>& mesh : project->GetMeshSetPtr()->GetMeshes())
    names.push_back(mesh->GetName());
  ASSERT_EQ(names.size(), 2u);
  // One worker, busy: the saves wait in the queue when the close comes.
  TaskManager& runner = project->GetMeshManager()->GetTaskRunner();
  runner.SetWorkerCount(1);
  std::atomic<bool> started{false};
  runner.AddTask(new TaskManager::Task([&started](std::function<void()>&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }));
  while (!started) std::this_thread::yield();
  project->GetMeshManager()->SaveNewMeshes(project->GetMeshSetPtr());
  Close();

  std::vector<std::string> args{"records", m_archive};
  args.insert(args.end(), names.begin(), names.end());
  const vxtest::ProcessResult result = vxtest::RunOracle("meshcreation.py", args);
  ASSERT_ORACLE_OK(result);
  std::map<std::string, std::string> records = vxtest::KeyValueLines(result.output);
  for (const std::string& name : names) {
    EXPECT_FALSE(records[name].empty()) << name << "\n" << result.output;
    EXPECT_NE(records[name], "none") << name;
  }
}

TEST_F(MeshCreationTest, SavedMeshesAreStoredAndComeBackWithTheirColours) {
  WriteLabelProject();
  VoxelProject* project = Open();
  PaintMask(project, m_labels);
  Create(project, {3, 7}, 1);
  ASSERT_TRUE(Finish(project));
  std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  std::map<std::string, int> vertices;
  for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) vertices[mesh->GetName()] = mesh->GetVertexCount();
  ASSERT_EQ(vertices.size(), 2u);

  vxtest::LogCapture log;
  project->GetMeshManager()->SaveNewMeshes(set);
  ASSERT_TRUE(Finish(project));
  EXPECT_TRUE(log.Contains("New meshes have been saved."));
  EXPECT_EQ(set->GetTemporaryCount(), 0);
  for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) {
    EXPECT_FALSE(mesh->IsTemporary());
    EXPECT_TRUE(mesh->GetVertices().empty()) << "only the GPU copy stays";
  }
  // A batch without temporary meshes only adds and removes its own unit.
  project->GetMeshManager()->SaveNewMeshes(set);
  EXPECT_FALSE(project->GetMeshManager()->HasPendingTasks());
  Close();

  std::vector<std::string> args{"records", m_archive};
  for (const auto& [name, count] : vertices) args.push_back(name);
  const vxtest::ProcessResult result = vxtest::RunOracle("meshcreation.py", args);
  ASSERT_ORACLE_OK(result);
  std::map<std::string, std::string> records = vxtest::KeyValueLines(result.output);
  for (const auto& [name, count] : vertices) {
    const int label = name.find("_3.obj") != std::string::npos ? 3 : 7;
    const glm::ivec3 c = GetPaletteColorInt(label);
    EXPECT_EQ(records[name].substr(0, records[name].find(',')), std::to_string(count)) << name;
    EXPECT_NE(records[name].find("," + std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z)),
              std::string::npos)
        << records[name];
  }

  project = Open();
  ASSERT_TRUE(LoadAll(project));
  ASSERT_EQ(project->GetMeshSetPtr()->GetMeshes().size(), 2u);
  for (const std::shared_ptr<SurfaceMesh>& mesh : project->GetMeshSetPtr()->GetMeshes()) {
    const int label = mesh->GetName().find("_3.obj") != std::string::npos ? 3 : 7;
    EXPECT_EQ(mesh->GetVertexCount(), vertices[mesh->GetName()]);
    EXPECT_EQ(mesh->GetColor(), GetPaletteColor(label) / 255.0f);
  }
}

// A flat grid of n x n vertices: large enough that its upload outlasts a
// small mesh's.
std::shared_ptr<SurfaceMesh> Grid(const std::string& name, int n) {
  std::vector<float> vertices;
  vertices.reserve(size_t(n) * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) vertices.insert(vertices.end(), {float(x), float(y), 0.0f, 0.0f});
  std::vector<uint32_t> indices;
  indices.reserve(size_t(n - 1) * (n - 1) * 6);
  for (uint32_t y = 0; y + 1 < uint32_t(n); ++y)
    for (uint32_t x = 0; x + 1 < uint32_t(n); ++x) {
      const uint32_t a = y * n + x;
      indices.insert(indices.end(), {a, a + 1, a + n, a + 1, a + n + 1, a + n});
    }
  auto mesh = std::make_shared<SurfaceMesh>(name);
  mesh->SetVertices(std::move(vertices), 4);
  mesh->SetIndices32(std::move(indices));
  mesh->SetBounds(glm::vec3(0.0f), glm::vec3(float(n - 1), float(n - 1), 0.0f));
  mesh->BuildCollisionMesh(false);
  return mesh;
}

// Meshes join the set in the order they were handed over, however long each
// upload takes.
TEST_F(MeshCreationTest, HandedOverMeshesJoinTheSetInOrder) {
  WriteLabelProject();
  VoxelProject* project = Open();
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    set->RemoveTemporaryMeshes();
    manager->AddPendingTasks(3);
    manager->AddCreatedMesh(set, Grid("large.obj", 1200), 0);
    manager->AddCreatedMesh(set, vxtest::Cube("small.obj", glm::vec3(4.0f), 1.0f), 1);
    manager->AddCreatedMesh(set, vxtest::Cube("smaller.obj", glm::vec3(4.0f), 0.5f), 2);
    ASSERT_TRUE(Finish(project));
    std::vector<std::string> names;
    for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) names.push_back(mesh->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"large.obj", "small.obj", "smaller.obj"}));
    EXPECT_EQ(set->GetTemporaryCount(), 3);
    EXPECT_EQ(set->GetMesh("large.obj")->GetIndexCount(), 1199 * 1199 * 6);
  }
  Close();
}

// How soon closing ends a creation: far below the block wait it must not sit
// out, with room for a loaded machine (in a sanitizer build the pool's
// threads also end slowly, each handing its allocator cache back).
constexpr auto kPromptClose = std::chrono::seconds(30);

// A block whose record is damaged never becomes valid: the creation leaves it
// out as soon as the project finds it damaged, without waiting out the
// block wait, and closing during a creation returns at once.
// Memory running out while the blocks are read: the creation ends without a
// mesh, the pending count back at 0, and the next one works. (No log capture
// here: its own record of the lines would be refused memory on the workers.)
TEST_F(MeshCreationTest, RunningOutOfMemoryEndsTheCreation) {
  if (vxtest::kSanitizerBuild) GTEST_SKIP() << "the sanitizer's allocator is not replaced";
  WriteLabelProject();
  VoxelProject* project = Open();
  PaintMask(project, m_labels);
  const struct {
    bool fromTheMerge;
    std::vector<uint16_t> labels;
  } cases[] = {{false, {3, 7}}, {true, {3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromTheMerge ? "from the merge on" : "from the start");
    {
      const FailingAllocations failing(c.fromTheMerge);
      Create(project, c.labels, 1);
      ASSERT_TRUE(Finish(project));
      EXPECT_EQ(g_failArmed.load(), true);
    }
    EXPECT_TRUE(project->GetMeshSetPtr()->GetMeshes().empty());
    Create(project, c.labels, 1);
    ASSERT_TRUE(Finish(project));
    EXPECT_EQ(project->GetMeshSetPtr()->GetMeshes().size(), c.labels.size());
    project->GetMeshSetPtr()->RemoveTemporaryMeshes();
  }
}

TEST_F(MeshCreationTest, DamagedBlocksAndClosingEndTheCreation) {
  WriteLabelProject(4);
  MeshManager::SetBlockWaitMs(600000);
  VoxelProject* project = Open();
  PaintMask(project, m_labels);
  vxtest::LogCapture log;
  Create(project, {3, 7}, 1);
  ASSERT_TRUE(Finish(project));
  EXPECT_TRUE(log.Contains("Raster 4 is not in the project file (damaged or never stored)")) << log.Text();
  EXPECT_FALSE(project->GetMeshSetPtr()->GetMeshes().empty());
  project->GetMeshSetPtr()->RemoveTemporaryMeshes();

  MeshManager::SetBlockWaitMs(600000);
  Create(project, {3, 7}, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptClose);
}

}  // namespace
