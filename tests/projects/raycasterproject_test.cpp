// The ray caster on a real volume: a numpy-made slab with holes, converted
// into a project, measured through cast-ray profiles, saved, reported,
// exported and followed in a shared session (headless GL session).
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxfilesystem/location.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/slabproject.h"
#include "support/temphome.h"
#include "support/jsontext.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/hud.h"

namespace fs = std::filesystem;

namespace {

// The sums the measurement must find, from the geometry alone: the points of
// the voxels (index - 32, voxel size 1) inside the sample's closed surface
// (x and z within the outer sites, y between the surfaces), its inner band
// (an eighth of the thickness away from both surfaces), and inside the box.
const char* const kSumsScript =
    "import sys, json, numpy as np\n"
    "v = np.load(sys.argv[1]).astype(np.float64)\n"
    "half, cy, top, bottom, outer = [float(a) for a in sys.argv[2:7]]\n"
    "z, y, x = np.meshgrid(*[np.arange(64) - 32.0] * 3, indexing='ij')\n"
    "box = (abs(x) < half) & (abs(z) < half) & (y > cy - 32) & (y < cy + 32)\n"
    "sample = (abs(x) < outer) & (abs(z) < outer) & (y > bottom) & (y < top)\n"
    "t = top - bottom\n"
    "d = y - bottom\n"
    "band = sample & (d >= 0.125 * t) & (d <= 0.875 * t)\n"
    "print(json.dumps({'site': float(v[box].sum()), 'band': float(v[band & (v > 0)].sum()),\n"
    "                  'zeros': int((band & (v == 0)).sum()), 'nonzero': int((band & (v > 0)).sum())}))\n";

constexpr int kGrid = 16;
constexpr int kSamples = 64;
constexpr float kHalf = 20.5f;
constexpr float kCentreY = 0.25f;

// The box around the slab: 41 x 64 x 41 voxels, sample s of a ray covering
// voxel row 63 - s.
glm::mat4 SlabBox() {
  return glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, kCentreY, 0.0f)),
                    glm::vec3(kHalf, 32.0f, kHalf));
}

// Profiles of a flat slab: positive from sample top to bottom on every ray.
std::vector<std::vector<float>> SlabProfiles(int rays, const std::vector<int>& tops, int bottom) {
  std::vector<std::vector<float>> values(static_cast<size_t>(rays), std::vector<float>(kSamples, 0.0f));
  for (int i = 0; i < rays; ++i)
    for (int k = tops[size_t(i)]; k <= bottom; ++k) values[size_t(i)][size_t(k)] = 200.0f;
  return values;
}

std::vector<std::vector<float>> Ones(int rays) {
  return std::vector<std::vector<float>>(static_cast<size_t>(rays), std::vector<float>(kSamples, 1.0f));
}

using vxtest::ParseJson;

class RayCasterProjectTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    // The shared box is measured by drawing during Update, into whatever is
    // bound: here no default framebuffer exists, so an offscreen one stands
    // in for the window (else the draws leave an error for later tests).
    m_target.Init(72, 72, true, false, true, false);
    m_target.Bind();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      QX::FBO::BindDefault();
    }
    vxtest::EndCoreSession(m_core);
    RayCaster::SetSharedMeasureLimitMs(5000);
    vxtest::SettingsHomeTest::TearDown();
  }

  // The slab of that numpy type as a project with the unit and the median
  // filter size; returns its folder.
  std::string MakeSlab(const std::string& dtype, const std::string& unit = "\xCE\xBCm", uint16_t median = 1) {
    const vxtest::SlabProject slab =
        vxtest::MakeSlabProject((fs::path(Home()) / "projects").string(), "Slab" + dtype, dtype, unit, median);
    m_npy = slab.npy;
    return slab.path;
  }

  VoxelProject* Open(const std::string& path) {
    auto* project = new VoxelProject(m_core.get());
    project->Init();
    m_core->SetProject(project);
    EXPECT_TRUE(project->OpenProjectFile(path.c_str(), false));
    // Opening binds the window's framebuffer, which this context lacks.
    m_target.Bind();
    return project;
  }

  // Casts the flat slab's rays (surfaces at samples 24 and 39) and measures.
  static void MeasureSlab(RayCaster& caster) {
    caster.SetTransform(SlabBox());
    caster.SetHasMeasurement(true);
    caster.SetRayResults(SlabProfiles(kGrid * kGrid, std::vector<int>(kGrid * kGrid, 24), 39), {},
                         Ones(kGrid * kGrid));
    caster.FindSurfaces();
  }

  std::unique_ptr<Core> m_core;
  QX::FBO m_target;
  std::string m_npy;
};

// Top at y = 0.25 + 32 (1 - 49/64) = 7.75, bottom 15 below; the outer sites
// lie at 20.5 (1 - 1/16).
TEST_F(RayCasterProjectTest, SlabThicknessPorosityAndGraySumsMatchNumpy) {
  for (const std::string dtype : {"uint8", "uint16"}) {
    SCOPED_TRACE(dtype);
    VoxelProject* project = Open(MakeSlab(dtype));
    RayCaster& caster = *project->GetRayCaster();
    MeasureSlab(caster);
    ASSERT_TRUE(caster.HasMeasurement());
    EXPECT_NEAR(caster.GetAverageThickness(), 15.0f, 1e-4f);
    EXPECT_NEAR(caster.GetAverageNormal().y, -1.0f, 1e-6f);
    EXPECT_EQ(caster.GetMeasuredLevel(), 0);
    // Inner rays all hit the flat bottom; rays along the border may graze its edge.
    for (int row = 1; row < kGrid - 1; ++row)
      for (int column = 1; column < kGrid - 1; ++column)
        EXPECT_FLOAT_EQ(caster.GetSites()[size_t(row * kGrid + column)].z, 1.0f) << row << " " << column;

    const vxtest::ProcessResult oracle =
        vxtest::RunPython(kSumsScript, {m_npy, std::to_string(kHalf), std::to_string(kCentreY), "7.75", "-7.25",
                                        std::to_string(kHalf * (1.0f - 1.0f / kGrid))});
    ASSERT_ORACLE_OK(oracle);
    const Json::Value want = ParseJson(oracle.output);
    EXPECT_EQ(caster.GetSiteGraySum(), want["site"].asDouble());
    EXPECT_EQ(caster.GetBandGraySum(), want["band"].asDouble());
    const double count = want["zeros"].asDouble() + want["nonzero"].asDouble();
    EXPECT_EQ(caster.GetBandVoxelCount(), count);
    EXPECT_FLOAT_EQ(caster.GetPorosity(), float(want["zeros"].asDouble() / count));
    EXPECT_GT(caster.GetPorosity(), 0.1f);
    // 41 x 41 voxels of micrometres.
    EXPECT_NEAR(caster.GetSiteArea(), 41.0f * 41.0f * 1e-12f, 1e-15f);
    m_core->SetProject(nullptr);
  }
}

// A box of 101 x 100 x 100 voxels (beyond a 64^3 volume of ones in a
// two-level pyramid) is over the megabyte: it is read one level coarser, each
// voxel standing for eight, so the sum is still the volume's voxel count.
TEST_F(RayCasterProjectTest, ABoxOverAMegabyteIsReadAtHalfResolution) {
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  {
    ProjectIO::Project store = ProjectIO::CreateProject(root, "Ones");
    store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(32), 1, 1);
    for (int id = 0; id < 9; ++id) {
      Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(32));
      for (int z = 0; z < 32; ++z)
        for (int y = 0; y < 32; ++y) std::memset(block.GetScanLinePtr(y, z), 1, 32);
      ASSERT_TRUE(store.AddBlock(block, 0, id, MemoryReservation(), false));
    }
    store.FinilizeConversion();
    store.SetVoxelSize(glm::vec3(1.0f));
    store.SetVoxelUnit("mm");
  }
  VoxelProject* project = Open((root / "Ones").string());
  ASSERT_EQ(project->GetStackSize(), glm::vec3(64.0f));
  RayCaster& caster = *project->GetRayCaster();
  caster.SetTransform(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f)),
                                 glm::vec3(50.5f, 50.0f, 50.0f)));
  caster.SetHasMeasurement(true);
  caster.SetRayResults(SlabProfiles(kGrid * kGrid, std::vector<int>(kGrid * kGrid, 24), 39), {}, Ones(kGrid * kGrid));
  caster.FindSurfaces();
  EXPECT_EQ(caster.GetMeasuredLevel(), 1);
  EXPECT_EQ(caster.GetSiteGraySum(), 64.0 * 64.0 * 64.0);
  // 101 x 100 mm of cross-section in square metres.
  EXPECT_NEAR(caster.GetSiteArea(), 101.0f * 100.0f * 1e-6f, 1e-6f);
}

// Median filter size 3: the interior tops are scipy's 3 x 3 median of the
// detected tops; an enlarged box is cropped back to the user's box.
TEST_F(RayCasterProjectTest, MedianFilterAndEnlargedBoxCrop) {
  VoxelProject* project = Open(MakeSlab("uint8", "mm", 3));
  RayCaster& caster = *project->GetRayCaster();
  std::vector<int> tops(kGrid * kGrid);
  std::string list;
  for (size_t i = 0; i < tops.size(); ++i) {
    tops[i] = 16 + int((i * 7919) % 13);
    list += (i ? "," : "") + std::to_string(tops[i]);
  }
  caster.SetTransform(SlabBox());
  caster.SetHasMeasurement(true);
  caster.SetRayResults(SlabProfiles(kGrid * kGrid, tops, 39), {}, Ones(kGrid * kGrid));
  caster.FindSurfaces();
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, json, numpy as np\n"
      "from scipy.ndimage import median_filter\n"
      "t = np.array([int(a) for a in sys.argv[1].split(',')], float).reshape(16, 16)\n"
      "h = 1 - 2 * (t + 0.5) / 64\n"
      "print(json.dumps(median_filter(h, size=3).ravel().tolist()))\n",
      {list});
  ASSERT_ORACLE_OK(oracle);
  const Json::Value want = ParseJson(oracle.output);
  ASSERT_EQ(caster.GetSites().size(), size_t(kGrid * kGrid));
  for (int row = 1; row < kGrid - 1; ++row)
    for (int column = 1; column < kGrid - 1; ++column) {
      const int i = row * kGrid + column;
      EXPECT_FLOAT_EQ(caster.GetSites()[size_t(i)].x, want[i].asFloat()) << row << " " << column;
    }
  // Thicker sites are drawn brighter: every ray's colour lies on the line
  // from (63, 0, 0) to (255, 255, 127), the thickest at its end.
  GeometryRenderer& front = *project->GetGrFront();
  const size_t first = front.GetVertices().size();
  caster.DrawRays();
  size_t hits = 0;
  for (const glm::vec3& site : caster.GetSites()) hits += site.z >= 0.0f;
  EXPECT_GT(hits, size_t(kGrid * kGrid / 2));
  ASSERT_EQ(front.GetVertices().size() - first, 2 * hits);
  bool brightest = false;
  for (size_t v = first; v < front.GetVertices().size(); ++v) {
    const uint8_t* c = front.GetVertices()[v].color;
    const float z = float(c[1]) / 255.0f;
    EXPECT_NEAR(c[0], 63 + 192 * z, 2.0) << v;
    EXPECT_NEAR(c[2], 127 * z, 2.0) << v;
    EXPECT_EQ(c[3], 255);
    brightest |= c[0] == 255 && c[1] == 255 && c[2] == 127;
  }
  EXPECT_TRUE(brightest);

  // The sampled box is 1.5 times the user's along x and z; 12 rays a side
  // lose r + 1 = 2 on each border.
  const glm::mat4 user = SlabBox();
  caster.SetPendingTransform(true, user);
  caster.SetTransform(user * glm::scale(glm::mat4(1.0f), glm::vec3(1.5f, 1.0f, 1.5f)));
  caster.SetHasMeasurement(true);
  caster.SetRayResults(SlabProfiles(144, std::vector<int>(144, 24), 39), {}, Ones(144));
  caster.FindSurfaces();
  EXPECT_EQ(caster.GetTransform(), user);
  EXPECT_FALSE(caster.HasPendingTransform());
  ASSERT_EQ(caster.GetSites().size(), 64u);
  EXPECT_NEAR(caster.GetSiteCoords()[0].x, 1.5f * (2.5f / 12.0f * 2.0f - 1.0f), 1e-5f);
  EXPECT_NEAR(caster.GetAverageThickness(), 15.0f, 1e-4f);
}

// Saved sites: the report's text, the CSV that Python reads as Latin-1, the
// PNG of the one capture and the HUD's message; deleting restarts the
// numbering and tells the session.
TEST_F(RayCasterProjectTest, SavedSitesAreReportedAndExported) {
  VoxelProject* project = Open(MakeSlab("uint8"));
  project->SetProjectName("../x");
  RayCaster& caster = *project->GetRayCaster();
  for (int site = 0; site < 3; ++site) {
    MeasureSlab(caster);
    const glm::mat4 box = caster.GetTransform();
    caster.SaveSite();
    caster.ReportSite(box);
  }
  ASSERT_EQ(caster.GetSavedSites().size(), 3u);
  EXPECT_EQ(caster.GetLastReport().substr(0, caster.GetLastReport().find('\n')),
            "Average Thickness: 15.000000 \xCE\xBCm");
  EXPECT_NE(caster.GetLastReport().find("Basis Weight: "), std::string::npos);
  EXPECT_NE(caster.GetLastReport().find(" g/m\xC2\xB2\n"), std::string::npos);
  EXPECT_EQ(caster.GetSiteNumberLabels().size(), 3u);
  EXPECT_EQ(caster.GetSiteNumberLabels()[2].box, caster.GetSavedSites().rbegin()->second.box);
  // The ratio is computed from the band and stored.
  EXPECT_GT(project->GetProject().GetGrayLevelDensityRatio(), 0.0f);

  caster.RequestExport();
  caster.Update(0.016f);
  caster.Update(0.016f);  // the same request is served once
  const fs::path folder = QX::Location::GetFolder(QX::Location::Documents) / "RayCaster";
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], fs::path(caster.GetLastCsvPath()));
  EXPECT_EQ(files[0].filename().string().rfind("___x", 0), 0u) << files[0];
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(m_core->GetHUD()->GetMessageText(), "Exported CSV");
  EXPECT_TRUE(caster.IsExporting());

  const vxtest::ProcessResult csv = vxtest::RunPython(
      "import sys, csv, json\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "rows = list(csv.reader(open(sys.argv[1], encoding='latin-1', newline='')))\n"
      "print(json.dumps({'b2': b'\\xb2' in raw, 'b5': b'(\\xb5m)' in raw, 'rows': rows}))\n",
      {files[0].string()});
  ASSERT_ORACLE_OK(csv);
  const Json::Value parsed = ParseJson(csv.output);
  EXPECT_TRUE(parsed["b2"].asBool());
  EXPECT_TRUE(parsed["b5"].asBool());
  const Json::Value& rows = parsed["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][3].asString(), " Average Thickness (\xC2\xB5m)");  // Latin-1 B5 read back
  for (Json::ArrayIndex r = 1; r < 4; ++r) {
    ASSERT_EQ(rows[r].size(), 14u);
    EXPECT_EQ(rows[r][0].asString(), "../x");
    EXPECT_EQ(rows[r][1].asString(), " " + std::to_string(r));
    EXPECT_EQ(rows[r][3].asString(), " 15");
    EXPECT_EQ(rows[r][7].asString(), " ");
    EXPECT_EQ(rows[r][13].asString(), " 5000000");
  }

  // The capture arrives (bottom row first); a worker writes the PNG.
  std::shared_ptr<CaptureReciever> receiver = m_core->GetCaptureManager()->GetCaptureReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->GetSize(), glm::ivec2(1024, 1024));
  Raster frame = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(64, 48, 1));
  std::memset(frame.GetScanLinePtr(0, 0), 255, 64 * 3);  // the bottom line white
  receiver->PushFrame(frame);
  TaskManager::GetInstance()->WaitUntilIdle();
  EXPECT_FALSE(caster.IsExporting());
  const vxtest::ProcessResult png = vxtest::RunPython(
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGB')\n"
      "print(im.size[0], im.size[1], im.getpixel((0, 1023))[0], im.getpixel((0, 0))[0])\n",
      {caster.GetLastPngPath()});
  ASSERT_ORACLE_OK(png);
  EXPECT_EQ(png.output, "1024 1024 255 0\n");
  EXPECT_EQ(fs::path(caster.GetLastPngPath()).parent_path(), folder);

  // Deleting: numbering restarts at 1 and the session hears an identity box.
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Connected);
  m_core->GetMultiplayerClient()->ClearQueuedRecords();
  caster.DeleteSavedSites();
  ASSERT_EQ(m_core->GetMultiplayerClient()->GetQueuedRecords().size(), 1u);
  const std::string record = m_core->GetMultiplayerClient()->GetQueuedRecords()[0];
  uint32_t type = 0;
  std::memcpy(&type, record.data(), 4);
  EXPECT_EQ(type, 255u);
  ASSERT_EQ(record.size(), 4u + 64u);
  float sent[16];
  std::memcpy(sent, record.data() + 4, 64);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sent[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
  MeasureSlab(caster);
  const glm::mat4 box = caster.GetTransform();
  caster.SaveSite();
  caster.ReportSite(box);
  EXPECT_EQ(caster.GetSavedSites().begin()->first, 0);
  EXPECT_EQ(caster.GetSiteNumberLabels().size(), 1u);
}

// A shared box: measured once with the frame held (bounded), never with the
// settings file changed; a pending box, the last saved box and an attached
// project measure nothing; non-finite boxes are refused; the save event saves;
// the identity deletes.
TEST_F(RayCasterProjectTest, SharedBoxesAreFollowed) {
  VoxelProject* project = Open(MakeSlab("uint8"));
  RayCaster& caster = *project->GetRayCaster();
  StateSync::WorldState& world = *m_core->GetWorldState();
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Connected);
  RayCaster::SetSharedMeasureLimitMs(100);
  const int maxLevel = ConfigManager::GetVariable<int>("maxLevel");
  ConfigManager::SaveConfig();
  const std::string configFile = (QX::Location::GetFolder(QX::Location::LocalAppData) / "config.xml").string();
  const std::string config = vxtest::ReadFile(configFile);
  int changes = 0;
  ConfigManager::SetVariableChangedCallback([&] { ++changes; });

  const glm::mat4 shared = SlabBox();
  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, shared);
  vxtest::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  caster.Update(0.016f);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(caster.GetTransform(), shared);
  EXPECT_EQ(changes, 2);  // lowered and lifted
  EXPECT_EQ(ConfigManager::GetVariable<int>("maxLevel"), maxLevel);
  // Within 100 ms the rays may or may not arrive; without them there is no
  // measurement of old values.
  EXPECT_EQ(caster.HasMeasurement(), caster.HasResults());
  caster.Update(0.016f);
  EXPECT_EQ(changes, 2);  // the same box is measured once

  // A pending enlarged box keeps the box; so does a non-finite one.
  caster.SetPendingTransform(true, shared);
  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, shared * 2.0f);
  caster.Update(0.016f);
  EXPECT_EQ(caster.GetTransform(), shared);
  caster.SetPendingTransform(false, glm::mat4(1.0f));
  glm::mat4 broken = shared;
  broken[3][0] = std::nanf("");
  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, broken);
  caster.Update(0.016f);
  EXPECT_EQ(caster.GetTransform(), shared);
  EXPECT_TRUE(log.Contains("non-finite")) << log.Text();

  // The save event saves the measurement under the shared box.
  MeasureSlab(caster);
  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, shared);
  world.Write<uint8_t>(StateSync::WorldState::IS_RAY_CASTER_SAVED, 1);
  caster.Update(0.016f);
  ASSERT_EQ(caster.GetSavedSites().size(), 1u);
  EXPECT_EQ(caster.GetSavedSites().begin()->second.box, shared);
  // The last saved box does not measure again.
  changes = 0;
  caster.Update(0.016f);
  EXPECT_EQ(changes, 0);

  // With a second project attached the box moves but nothing is measured.
  auto* attached = new VoxelProject(m_core.get(), true);
  attached->Init();
  m_core->SetAttachedProject(attached);
  changes = 0;
  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, shared * 3.0f);
  caster.Update(0.016f);
  EXPECT_EQ(caster.GetTransform(), shared * 3.0f);
  EXPECT_EQ(changes, 0);
  m_core->SetAttachedProject(nullptr);

  world.Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, glm::mat4(1.0f));
  caster.Update(0.016f);
  EXPECT_TRUE(caster.GetSavedSites().empty());
  EXPECT_EQ(caster.GetTransform(), glm::mat4(0.0f));
  ConfigManager::SetVariableChangedCallback(nullptr);
  // The settings file never saw the lowered level.
  EXPECT_EQ(vxtest::ReadFile(configFile), config);
}

// A shared box is cast through the blocks the driver draws: the rays find the
// slab (voxel rows 24 to 39) where it is, on the user's box again after the
// enlarged box was sampled.
TEST_F(RayCasterProjectTest, RaysCastThroughTheDrawnBlocksFindTheSlab) {
  VoxelProject* project = Open(MakeSlab("uint8"));
  RayCaster& caster = *project->GetRayCaster();
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Connected);
  RayCaster::SetSharedMeasureLimitMs(60000);
  vxtest::LogCapture log;
  m_core->GetWorldState()->Write(StateSync::WorldState::RAY_CASTER_TRANSFORM, SlabBox());
  caster.Update(0.016f);
  EXPECT_FALSE(project->GetOctree()->GetGetIntenVsDis()) << log.Text();
  ASSERT_TRUE(caster.HasResults()) << log.Text();
  ASSERT_TRUE(caster.HasMeasurement()) << log.Text();
  EXPECT_EQ(caster.GetTransform(), SlabBox());
  EXPECT_FALSE(caster.HasPendingTransform());
  // One 64^3 block: eight samples per voxel over the box's half height of 32,
  // and 0.8 x 41 rays a side, grown by 12 on each side and cut back by one.
  EXPECT_EQ(project->GetOctree()->GetDisIntervalCount(), 256);
  EXPECT_EQ(caster.GetSamplesPerRay(), 256);
  ASSERT_EQ(caster.GetSites().size(), 55u * 55u);
  // Rays through whole slab voxels at both faces span 16 rows less a quarter
  // voxel of sampling; holes at a face make some rays shorter.
  std::vector<float> thickness;
  for (const glm::vec3& site : caster.GetSites())
    if (site.z > 0.0f) thickness.push_back(site.y);
  ASSERT_GT(thickness.size(), 33u * 33u);
  std::nth_element(thickness.begin(), thickness.begin() + long(thickness.size() / 2), thickness.end());
  EXPECT_NEAR(thickness[thickness.size() / 2], 15.75f, 1e-3f);
  EXPECT_GT(caster.GetAverageThickness(), 12.0f);
  EXPECT_LE(caster.GetAverageThickness(), 15.75f + 1e-3f);
  EXPECT_NEAR(caster.GetAverageNormal().y, -1.0f, 1e-3f);
}

// The launch box: numpy's evaluation of the placement formula from the
// project's own transformation.
TEST_F(RayCasterProjectTest, LaunchBoxFollowsThePlacementFormula) {
  ConfigManager::SetVariable("rayCastOnLaunch", true);
  VoxelProject* project = Open(MakeSlab("uint8"));
  RayCaster& caster = *project->GetRayCaster();
  const ITransformation& t = *project->GetTransformation();
  auto list = [](const glm::mat4& m) {
    std::string text;
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) text += (text.empty() ? "" : ",") + std::to_string(m[c][r]);
    return text;
  };
  const ITransformation::Box box = t.GetBoundingBox();
  const glm::vec3 axis = t.GetAxisCorrection();
  caster.Update(0.016f);
  EXPECT_TRUE(caster.HasMeasurement());
  EXPECT_TRUE(project->GetOctree()->GetGetIntenVsDis());
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, json, numpy as np\n"
      "f = lambda s: np.array([float(a) for a in s.split(',')])\n"
      "M = lambda s: f(s).reshape(4, 4).T\n"
      "lo, hi, a = f(sys.argv[1]), f(sys.argv[2]), f(sys.argv[3])\n"
      "inv, tr, s = M(sys.argv[4]), M(sys.argv[5]), float(sys.argv[6])\n"
      "rx = np.array([[1, 0, 0, 0], [0, 0, -1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], float)\n"
      "A = rx @ inv @ tr\n"
      "A[:, 3] = [(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (hi[2] - lo[2]) / 2, 1]\n"
      "h3 = (hi - lo) * a * 0.5 * s\n"
      "h = min(h3[0], h3[1])\n"
      "S = np.diag([h, h3[2], h, 1.0])\n"
      "T = np.eye(4); T[1, 3] = -1\n"
      "print(json.dumps((A @ S @ T).T.ravel().tolist()))\n",
      {std::to_string(box.min.x) + "," + std::to_string(box.min.y) + "," + std::to_string(box.min.z),
       std::to_string(box.max.x) + "," + std::to_string(box.max.y) + "," + std::to_string(box.max.z),
       std::to_string(axis.x) + "," + std::to_string(axis.y) + "," + std::to_string(axis.z),
       list(t.GetInverseCorrectedTransform()), list(t.GetTransform()), std::to_string(t.GetScale())});
  ASSERT_ORACLE_OK(oracle);
  const Json::Value want = ParseJson(oracle.output);
  const glm::mat4 got = caster.GetTransform();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(got[c][r], want[c * 4 + r].asFloat(), 1e-3f * (1.0f + std::abs(got[c][r]))) << c << r;
  // Once per ray caster: a second update places nothing new.
  caster.SetTransform(glm::mat4(0.0f));
  caster.Update(0.016f);
  EXPECT_EQ(caster.GetTransform(), glm::mat4(0.0f));
}

}  // namespace
