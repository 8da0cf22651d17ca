// The octree driver's measurements on the GPU: numpy-made volumes written
// into real projects, opened as the session's volume project, drawn at full
// resolution and measured; the results against numpy over the same voxels.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <leveldb/options.h>

#include <glm/gtc/matrix_transform.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/octree/octreeprojects.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/jsontext.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

constexpr int kVolume = 64;
constexpr int kBlock = 32;

using vxtest::ParseJson;

// The histogram rule of Histogram.cs in numpy, for a render with the
// neutral look (thresholds and window 0 to 1, contrast and intensity 1):
// bin = round(v / 65535 * 255) per channel, every voxel weighted alike
// (all drawn blocks are leaves); the log scale, the averages and the
// porosity as the driver reports them.
const char* const kHistogramScript = R"(
import sys, json, numpy as np
c = int(sys.argv[2])
v = np.fromfile(sys.argv[1], '<u2').reshape(64, 64, 64, c)
w = float(sys.argv[3])
out = {'bins': [], 'averages': [-1.0] * 4}
for ch in range(c):
    b = np.round(v[..., ch].astype(np.float64) / 65535.0 * 255.0).astype(np.int64)
    h, _ = np.histogram(b, bins=256, range=(0, 256), weights=np.full(b.shape, w))
    p = h / h.sum()
    out['averages'][ch] = float((np.arange(256)[1:] * p[1:]).sum())
    out['bins'].append((np.log2(p * 100 + 1) / np.log2(101)).tolist())
    if ch == 0:
        out['porosity'] = float((v[..., 0] == 0).sum() / v[..., 0].size)
print(json.dumps(out))
)";

// numpy's automatic window over the raw data of one channel (saturated
// fractions a, b), as slider fractions low / 255 and high / 255.
const char* const kWindowScript = R"(
import sys, json, numpy as np
v = np.fromfile(sys.argv[1], '<u2').astype(np.float64)
a, b = float(sys.argv[2]), float(sys.argv[3])
h = np.bincount(np.round(v / 65535.0 * 255.0).astype(np.int64), minlength=256)[:256] / v.size
low, high = 0, 255
if h[0] != 1.0:
    s = 0.0
    for i in range(1, 256):
        s += h[i] / (1 - h[0])
        if h[i] > 0 and s > a:
            low = i - 1
            break
    s = 0.0
    for i in range(255, low, -1):
        s += h[i] / (1 - h[0])
        if h[i] > 0 and s > b:
            high = i
            break
print(json.dumps({'low': low / 255.0, 'high': high / 255.0}))
)";

class OctreeMeasureTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    ConfigManager::SetVariable("interpolateVoxels", false);
    ConfigManager::SetVariable("maxLevel", 0);
    ConfigManager::SetVariable("demoMode", false);
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    m_target.Init(96, 96, true, false, true, false);
    glGenTextures(1, &m_depth);
    glBindTexture(GL_TEXTURE_2D, m_depth);
    const std::vector<float> far(96 * 96, 1.0f);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 96, 96, 0, GL_RED, GL_FLOAT, far.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  void TearDown() override {
    if (m_core) m_core->SetAttachedProject(nullptr);
    if (m_core) m_core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    m_core.reset();
    if (m_depth != 0) glDeleteTextures(1, &m_depth);
    QX::FBO::BindDefault();
    glUseProgram(0);
    QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
    glActiveTexture(GL_TEXTURE0);
    TextEngine::GetInstance().Free();
    vxtest::SettingsHomeTest::TearDown();
  }

  fs::path Folder() const { return fs::path(Home()) / "projects"; }

  // numpy's volume of `channels` 16-bit channels (z, y, x, c) from the
  // expression `v` over the generator `rng`, written into a project of
  // 32^3 blocks (height 1); the voxels are kept for the oracles.
  fs::path MakeProject(const std::string& name, int channels, const std::string& expression) {
    m_raw = (fs::path(Home()) / (name + ".raw")).string();
    const vxtest::ProcessResult made = vxtest::RunPython(
        "import sys, numpy as np\nrng = np.random.default_rng(11)\nshape = (64, 64, 64, int(sys.argv[2]))\n"
        "v = " + expression + "\nv.astype('<u2').tofile(sys.argv[1])\n",
        {m_raw, std::to_string(channels)});
    EXPECT_ORACLE_OK(made);
    std::ifstream in(m_raw, std::ios::binary);
    m_voxels.assign(size_t(kVolume) * kVolume * kVolume * size_t(channels), 0);
    in.read(reinterpret_cast<char*>(m_voxels.data()), std::streamsize(m_voxels.size() * 2));
    EXPECT_TRUE(in.good());
    fs::create_directories(Folder());
    return vxtest::WriteOctreeProject(Folder(), name, ProjectIO::UINT16, channels, glm::ivec3(kBlock), 1,
                                      [&, channels](glm::ivec3 p, int c) {
                                        return double(m_voxels[((size_t(p.z) * kVolume + size_t(p.y)) * kVolume +
                                                                size_t(p.x)) * size_t(channels) + size_t(c)]);
                                      });
  }

  VoxelProject* Open(const fs::path& vxg, bool attached = false) {
    auto* project = new VoxelProject(m_core.get(), attached);
    project->Init();
    if (attached) {
      m_core->SetAttachedProject(project);
    } else {
      m_core->SetProject(project);
    }
    EXPECT_TRUE(project->OpenProjectFile(vxg.parent_path().string().c_str(), false));
    m_project = project;
    m_driver = project->GetOctree();
    // The neutral look: what numpy bins is the data itself.
    RenderSchemes::Render& render = Render();
    render.FindVect2Parameter("Threshold")->value = glm::vec2(0.0f, 1.0f);
    render.FindVect2Parameter("Window")->value = glm::vec2(0.0f, 1.0f);
    render.FindFloatParameter("Contrast")->value = 1.0f;
    render.FindFloatParameter("Brightness")->value = 0.0f;  // exp(0)
    // A camera that sees the whole volume from twice its size away.
    const ITransformation& t = *project->GetTransformation();
    const glm::mat4 world = t.GetCorrectedTransform();
    const glm::vec3 low(world * glm::vec4(t.GetBoundingBox().min, 1.0f));
    const glm::vec3 high(world * glm::vec4(t.GetBoundingBox().max, 1.0f));
    const glm::vec3 centre = 0.5f * (low + high);
    const float size = glm::length(high - low);
    const glm::vec3 eye = centre + glm::vec3(0.2f, 0.3f, 1.0f) * size;
    m_camera.SetPerspective(50.0f, 1.0f);
    m_camera.SetClipPlanes(0.05f * size, 10.0f * size);
    m_camera.SetPosition(eye);
    m_camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    m_camera.LookAt(centre);
    m_camera.UpdateProjection();
    m_camera.UpdateView();
    m_driver->SetUseFakeHeadPosition(true);
    m_driver->SetFakeHeadPosition(eye);
      return project;
  }

  RenderSchemes::Render& Render() { return *m_project->GetRenderSchemes()->GetCurrentRender(); }
  std::shared_ptr<DenseVoxelRenderer> Renderer() { return m_project->GetDVR().lock(); }

  void Frame() {
    m_driver->Update();
    m_target.Bind();
    glViewport(0, 0, 96, 96);
    m_driver->Draw(static_cast<int>(m_depth), false, &m_camera);
  }

  // Frames until the draw list holds the eight leaves, all resident.
  bool RefineToLeaves() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      Frame();
      const std::vector<DrawListEntry>& list = m_driver->GetDrawList();
      bool leaves = list.size() == 8;
      for (const DrawListEntry& entry : list)
        leaves = leaves && entry.id >= 1 && entry.id <= 8 && m_driver->GetNodeByID(entry.id).IsAllocated();
      if (leaves) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The volume of one full-resolution voxel in the volume's local units.
  float LeafVoxelVolume() {
    const glm::vec3 e =
        (m_project->GetTransformation()->GetBoundingBox().max - m_project->GetTransformation()->GetBoundingBox().min) /
        float(kVolume);
    return e.x * e.y * e.z;
  }

  std::unique_ptr<Core> m_core;
  VoxelProject* m_project = nullptr;
  OctreeDriver* m_driver = nullptr;
  QX::FBO m_target;
  GLuint m_depth = 0;
  QX::Camera m_camera;
  std::string m_raw;
  std::vector<uint16_t> m_voxels;
};

// The arithmetic of the finishing steps on counters given by hand.
TEST(OctreeMeasureArithmetic, SumsWeightsAndAutomaticSliders) {
  // Two blocks of 2 channels x 4 bins, then their extra counters.
  const std::vector<uint32_t> values = {1, 0, 2, 0, 0, 0, 0, 4,   // block 0
                                        3, 1, 0, 0, 0, 5, 0, 0,   // block 1
                                        7, 9};
  const OctreeDriver::HistogramSums sums = OctreeDriver::SumHistogram(values, {0.5f, 2.0f}, 2, 4);
  ASSERT_EQ(sums.bins.size(), 4u);
  EXPECT_EQ(sums.bins[0], glm::vec4(6.5f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(sums.bins[1], glm::vec4(2.0f, 10.0f, 0.0f, 0.0f));
  EXPECT_EQ(sums.bins[2], glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(sums.bins[3], glm::vec4(0.0f, 2.0f, 0.0f, 0.0f));
  EXPECT_EQ(sums.totals, glm::vec4(9.5f, 12.0f, 0.0f, 0.0f));
  EXPECT_FLOAT_EQ(sums.extra, 7 * 0.5f + 9 * 2.0f);
  // Too few counters for the blocks: nothing is summed.
  EXPECT_EQ(OctreeDriver::SumHistogram({1, 2, 3}, {1.0f}, 2, 4).totals, glm::vec4(0.0f));

  // Everything in bin 0: window (-4, 0) and threshold -4 in every lane.
  std::vector<glm::vec4> empty(256, glm::vec4(0.0f));
  empty[0] = glm::vec4(1.0f);
  const auto [low, high] = OctreeDriver::AutoWindowValues(empty, 2, glm::vec2(0.3f, 0.0f));
  EXPECT_EQ(low, glm::vec4(-4.0f));
  EXPECT_EQ(high, glm::vec4(0.0f));
  EXPECT_EQ(OctreeDriver::AutoThresholdValues(empty, 1), glm::vec4(-4.0f));

  // Channel 0: half in bin 0, then 0.1 in bins 10 and 20 and 0.3 in 200.
  // Saturating 30 % at the low end passes bins 10 and 20 (0.4 of the rest);
  // the high end stops at the first filled bin.
  std::vector<glm::vec4> h(256, glm::vec4(0.0f));
  h[0][0] = 0.5f;
  h[10][0] = 0.1f;
  h[20][0] = 0.1f;
  h[200][0] = 0.3f;
  const auto ln = [](int bin) { return std::log((1.0f - bin / 255.0f) * std::exp(-4.0f) + bin / 255.0f); };
  const auto [l1, h1] = OctreeDriver::AutoWindowValues(h, 1, glm::vec2(0.3f, 0.0f));
  EXPECT_NEAR(l1[0], ln(19), 1e-5f);
  EXPECT_NEAR(h1[0], ln(200), 1e-5f);
  EXPECT_EQ(l1[1], -4.0f);
  EXPECT_EQ(h1[3], 0.0f);
  const glm::vec4 t = OctreeDriver::AutoThresholdValues(h, 1);
  EXPECT_GT(t[0], -4.0f);
  EXPECT_EQ(t[1], -4.0f);

  // A block's voxel volume: its box over the block size.
  EXPECT_FLOAT_EQ(OctreeDriver::BlockWeight({glm::vec3(0.0f), glm::vec3(2.0f, 4.0f, 8.0f), 0}, glm::ivec3(2, 2, 2)),
                  1.0f * 2.0f * 4.0f);
}

// A two-channel volume at full resolution: bins, normalisation, log scale,
// averages and porosity equal numpy's weighted histogram; a render without
// its "Window" slider reads the default record (every shown voxel saturates).
TEST_F(OctreeMeasureTest, PlainHistogramMatchesNumpy) {
  Open(MakeProject("two", 2,
                   "np.where(rng.random(shape) < 0.2, 0, rng.integers(0, 65536, shape))"));
  Render().EnableOption("COLORRGB", true, true);
  ASSERT_TRUE(RefineToLeaves());
  m_driver->SetCreateHistogram(true, 0, false);
  Frame();
  ASSERT_TRUE(m_driver->GetIsHistogramReady());
  EXPECT_FALSE(m_driver->GetIsHistogramPending());

  const vxtest::ProcessResult oracle =
      vxtest::RunPython(kHistogramScript, {m_raw, "2", std::to_string(LeafVoxelVolume())});
  ASSERT_ORACLE_OK(oracle);
  const Json::Value want = ParseJson(oracle.output);
  const std::vector<glm::vec4> got = m_driver->GetHistogram();
  ASSERT_EQ(got.size(), 256u);
  for (int c = 0; c < 2; ++c)
    for (int v = 0; v < 256; ++v) EXPECT_NEAR(got[size_t(v)][c], want["bins"][c][v].asFloat(), 1e-5f) << c << " " << v;
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(m_driver->GetAverageIntensities()[c], want["averages"][c].asFloat(), 1e-3f) << c;
  EXPECT_NEAR(m_driver->GetPorosity(), want["porosity"].asFloat(), 1e-5f);

  // Without "Window": window (0, 0), so every voxel above 0 lands in bin 255.
  RenderSchemes::Render::Vect2Parameter* window = Render().FindVect2Parameter("Window");
  window->name = "Gone";
  m_driver->SetCreateHistogram(true, 0, false);
  Frame();
  window->name = "Window";
  ASSERT_TRUE(m_driver->GetIsHistogramReady());
  size_t nonzero = 0;
  for (size_t i = 0; i < m_voxels.size(); i += 2) nonzero += m_voxels[i] != 0;
  const float p = float(nonzero) / float(m_voxels.size() / 2);
  EXPECT_NEAR(m_driver->GetHistogram()[255][0], std::log2(p * 100 + 1) / std::log2(101.0f), 1e-5f);
}

// Mode 3 on 16-bit data lists exactly the values present above 0 and asks
// the project for meshes of them.
TEST_F(OctreeMeasureTest, IntensityListHoldsTheValuesPresent) {
  Open(MakeProject("labels", 1, "rng.choice(np.array([0, 7, 300, 65535]), shape, p=[0.7, 0.1, 0.1, 0.1])"));
  ASSERT_TRUE(RefineToLeaves());
  m_driver->SetCreateHistogram(true, 3, false);
  Frame();
  EXPECT_EQ(m_driver->GetIntensityList(), (std::vector<float>{7.0f, 300.0f, 65535.0f}));
  EXPECT_FALSE(m_driver->GetIsHistogramPending());
  EXPECT_EQ(m_driver->GetHistogramMode(), 0);
  // The project took the list for its meshes (the ready flag is its to clear).
  EXPECT_FALSE(m_driver->GetIsIntensityListReady());
}

// The automatic window on a drawn volume sets the slider numpy finds; the
// volume menu on top is rebuilt and the session gets the render's sliders
// once; the plain histogram follows in the next frame. The automatic
// threshold while a narration plays changes the slider but shares nothing.
TEST_F(OctreeMeasureTest, AutomaticWindowAndThresholdShareTheRender) {
  Open(MakeProject("one", 1, "np.clip(rng.normal(20000, 6000, shape), 0, 65535)"));
  ASSERT_TRUE(RefineToLeaves());
  auto* menu = m_core->GetMenuStateMachine()->PushState<DenseVoxelActionMenuState>();
  const int rebuilds = menu->GetRebuildCount();
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();

  m_project->AutoWindow();  // saturates 30 % at the low end
  Frame();
  EXPECT_TRUE(m_driver->GetIsHistogramPending());
  EXPECT_FALSE(m_driver->GetIsHistogramReady());
  const vxtest::ProcessResult oracle = vxtest::RunPython(kWindowScript, {m_raw, "0.3", "0"});
  ASSERT_ORACLE_OK(oracle);
  const Json::Value want = ParseJson(oracle.output);
  // The shipped "Window" is a linear slider: it holds the fractions.
  const glm::vec2 window = Render().FindVect2Parameter("Window")->value;
  EXPECT_NEAR(window.x, want["low"].asFloat(), 1e-5f);
  EXPECT_NEAR(window.y, want["high"].asFloat(), 1e-5f);
  EXPECT_GT(window.x, 0.0f);
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 1);
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  const std::string& record = client.GetQueuedRecords()[0];
  uint32_t type = 0;
  std::memcpy(&type, record.data(), 4);
  EXPECT_EQ(type, uint32_t(IStateProcessor::ShaderUniforms));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  EXPECT_NE(record.find(Json::writeString(writer, Render().Serialize())), std::string::npos);

  Frame();  // the plain histogram of the same request
  EXPECT_TRUE(m_driver->GetIsHistogramReady());
  EXPECT_FALSE(m_driver->GetIsHistogramPending());

  client.ClearQueuedRecords();
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  m_project->AutoThreshold();
  Frame();
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  EXPECT_GT(Render().FindVect2Parameter("Threshold")->value.x, 0.0f);
  EXPECT_FLOAT_EQ(Render().FindVect2Parameter("Threshold")->value.y, 1.0f);  // ln 1: the top
  EXPECT_EQ(menu->GetRebuildCount(), rebuilds + 2);
  EXPECT_TRUE(client.GetQueuedRecords().empty());
  client.SetState(MultiplayerClient::Disconnected);
}

// The attached project's automatic window goes to the session as the
// attached project's sliders.
TEST_F(OctreeMeasureTest, AttachedProjectSharesItsOwnSliders) {
  Open(MakeProject("attached", 1, "np.clip(rng.normal(20000, 6000, shape), 0, 65535)"), true);
  ASSERT_TRUE(RefineToLeaves());
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();
  m_project->AutoWindow();
  Frame();
  ASSERT_EQ(client.GetQueuedRecords().size(), 1u);
  uint32_t type = 0;
  std::memcpy(&type, client.GetQueuedRecords()[0].data(), 4);
  EXPECT_EQ(type, uint32_t(IStateProcessor::AttachedShaderUniforms));
  client.SetState(MultiplayerClient::Disconnected);
}

// Colocalisation equals numpy's count of voxels where both, the first and
// the second channel are present; a channel the volume lacks gives 0, not a
// division by zero.
TEST_F(OctreeMeasureTest, ColocalisationMatchesNumpy) {
  Open(MakeProject("coloc", 2, "np.where(rng.random(shape) < 0.5, 0, rng.integers(1, 65536, shape))"));
  Render().EnableOption("COLORRGB", true, true);
  ASSERT_TRUE(RefineToLeaves());
  ROIManager& roi = *m_project->GetROIManager();
  size_t both = 0, first = 0, second = 0;
  for (size_t i = 0; i < m_voxels.size(); i += 2) {
    first += m_voxels[i] != 0;
    second += m_voxels[i + 1] != 0;
    both += m_voxels[i] != 0 && m_voxels[i + 1] != 0;
  }
  struct Case {
    int chn2;
    glm::vec2 coefficients;
  };
  for (const Case& c : {Case{1, glm::vec2(float(both) / float(first), float(both) / float(second))},
                        Case{3, glm::vec2(0.0f, 0.0f)}}) {
    SCOPED_TRACE(c.chn2);
    roi.SetColocChannels(0, 0);
    roi.SetColocChannels(1, c.chn2);
    m_driver->SetIsColocReady(false);
    m_driver->SetCalculateColoc(true);
    Frame();
    ASSERT_TRUE(m_driver->GetIsColocReady());
    EXPECT_FALSE(m_driver->GetCalculateColoc());
    EXPECT_NEAR(m_driver->GetColocCoeff().x, c.coefficients.x, 1e-6f);
    EXPECT_NEAR(m_driver->GetColocCoeff().y, c.coefficients.y, 1e-6f);
  }
}

// Mask blocks written by the independent writer, counted over the leaves
// and over the root alone: numpy's bincount per id times the block's voxel
// volume, and in both cases the ids fill the whole volume box.
TEST_F(OctreeMeasureTest, CountVolumeMatchesBincountAtEitherLevel) {
  const fs::path vxg = MakeProject("masks", 1, "rng.integers(0, 100, shape)");
  const fs::path vxk = fs::path(vxg).replace_extension(".vxk");
  const std::string layout = (fs::path(Home()) / "blocks.json").string();
  const vxtest::ProcessResult written = vxtest::RunPython(
      "import sys, json, numpy as np\n"
      "rng = np.random.default_rng(3)\n"
      "blocks, counts = [], {}\n"
      "for node in range(9):\n"
      "    ids = np.array([0, 1, 2, 700, 65535], np.uint16)\n"
      "    m = rng.choice(ids, (32, 32, 32), p=[0.4, 0.3, 0.1, 0.1, 0.1]).astype('<u2')\n"
      "    path = '%s/mask%d.raw' % (sys.argv[1], node)\n"
      "    m.tofile(path)\n"
      "    blocks.append({'frame': 0, 'node': node, 'data': path})\n"
      "    level = 'root' if node == 0 else 'leaves'\n"
      "    c = np.bincount(m.ravel(), minlength=65536)\n"
      "    counts[level] = (counts.get(level, 0) + c)\n"
      "json.dump({'blockSize': [32, 32, 32], 'frameCount': 1, 'pyramidHeight': 1, 'blocks': blocks},\n"
      "          open(sys.argv[2], 'w'))\n"
      "print(json.dumps({k: {str(i): int(n) for i, n in enumerate(v) if n} for k, v in counts.items()}))\n",
      {Home(), layout});
  ASSERT_ORACLE_OK(written);
  const Json::Value counts = ParseJson(written.output);
  ASSERT_ORACLE_OK(vxtest::RunOracle("maskoctree.py", {"write", vxk.string(), layout}));
  Open(vxg);
  Renderer()->SetMaskType(true);
  ASSERT_TRUE(RefineToLeaves());
  const glm::vec3 box =
      m_project->GetTransformation()->GetBoundingBox().max - m_project->GetTransformation()->GetBoundingBox().min;

  struct Case {
    const char* level;
    int maxLevel;
    float weight;
  };
  for (const Case& c : {Case{"leaves", 0, LeafVoxelVolume()}, Case{"root", 1, 8.0f * LeafVoxelVolume()}}) {
    SCOPED_TRACE(c.level);
    ConfigManager::SetVariable("maxLevel", c.maxLevel);
    Frame();
    Frame();
    ASSERT_EQ(m_driver->GetDrawList().size(), c.maxLevel == 1 ? 1u : 8u);
    m_driver->SetCountVolume(true);
    Frame();
    EXPECT_FALSE(m_driver->GetCountVolume());
    double total = 0.0;
    for (const std::string& id : counts[c.level].getMemberNames()) {
      const double want = counts[c.level][id].asDouble() * c.weight;
      EXPECT_NEAR(m_driver->GetMaskedVolumeByID(std::stoi(id)), want, want * 1e-6) << id;
      total += m_driver->GetMaskedVolumeByID(std::stoi(id));
    }
    EXPECT_NEAR(total, box.x * box.y * box.z, 1e-4 * box.x * box.y * box.z);
    EXPECT_EQ(m_driver->GetMaskedVolumeByID(3), 0.0f);
    EXPECT_EQ(m_driver->GetMaskedTags(), (std::vector<uint16_t>{1, 2, 700, 65535}));
  }
}

// The cull mask turns the voxels within the render's thresholds into the
// mask id (in overlapping mode its bit, beside the bits already there) and
// hands the painted blocks to saving and down-sampling, except in demo mode.
// Voxels outside the thresholds keep their value (0).
TEST_F(OctreeMeasureTest, CullMaskPaintsThresholdedVoxels) {
  Open(MakeProject("cull", 1, "rng.integers(0, 65536, shape)"));
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  renderer->SetMaskType(true);
  Render().FindVect2Parameter("Threshold")->value = glm::vec2(0.3f, 0.7f);
  ASSERT_TRUE(RefineToLeaves());
  const glm::vec2 native = glm::clamp(Render().GetNativeThreshold(0, false), 0.0f, 1.0f);
  ASSERT_GT(native.x, 0.01f);
  ASSERT_LT(native.y, 0.99f);

  struct Case {
    bool overlap;
    int id;
    bool demo;
    uint16_t inside;  // the value a voxel within the thresholds ends with
  };
  // Demo mode first: blocks handed to saving may be rebuilt from the file.
  // The first pass creates the mask blocks it paints.
  for (const Case& c : {Case{true, 1, true, 1}, Case{true, 2, true, 1 | 2}, Case{false, 5, false, 5}}) {
    SCOPED_TRACE(c.id);
    ConfigManager::SetVariable("demoMode", c.demo);
    // The session's state decides the overlapping mode each frame.
    m_core->GetWorldState()->Write<uint8_t>(StateSync::WorldState::ROI_LOCKED, c.overlap ? 1 : 0);
    m_core->GetWorldState()->Write<uint8_t>(StateSync::WorldState::OVERLAP_MASKS, c.overlap ? 1 : 0);
    renderer->SetOverlapMasks(c.overlap);
    m_driver->ClearBlockIDsForDownSample();
    m_driver->SetMaskID(c.id);
    m_driver->SetCullMask(true);
    Frame();
    EXPECT_FALSE(m_driver->GetCullMask());
    EXPECT_TRUE(m_driver->GetUpdatedMaskIDs().empty());
    EXPECT_EQ(m_driver->GetBlockIDsForDownSample().size(), c.demo ? 0u : 8u);
    for (int node = 1; node <= 8; ++node) {
      const Raster mask = m_driver->ReadMaskBlockBack(node);
      ASSERT_TRUE(mask.Valid());
      const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, node) * kBlock;
      size_t wrong = 0;
      for (int z = 0; z < kBlock; ++z)
        for (int y = 0; y < kBlock; ++y)
          for (int x = 0; x < kBlock; ++x) {
            const glm::ivec3 p = origin + glm::ivec3(x, y, z);
            const float v =
                float(m_voxels[(size_t(p.z) * kVolume + size_t(p.y)) * kVolume + size_t(p.x)]) / 65535.0f;
            uint16_t got = 0;
            std::memcpy(&got, mask.GetScanLinePtr(y, z) + size_t(x) * 2, 2);
            const bool inside = v >= native.x && v <= native.y;
            // Voxels within a float step of a threshold may go either way.
            if (std::abs(v - native.x) < 1e-5f || std::abs(v - native.y) < 1e-5f) continue;
            wrong += got != (inside ? c.inside : 0);
          }
      EXPECT_EQ(wrong, 0u) << "node " << node;
    }
    EXPECT_EQ(renderer->GetOverlapMasks(), c.overlap);
  }
}

// Without mask blocks the pass paints the dense mask over the selected
// region, which is then stored with the region: the stored mask is numpy's
// thresholding of the region's voxels. In demo mode the mask is painted but
// nothing is stored.
TEST_F(OctreeMeasureTest, CullMaskWithoutMaskBlocksStoresTheRegionMask) {
  // Sixteen levels k / 15: none lies near a threshold.
  Open(MakeProject("dense", 1, "rng.choice(np.arange(16) * 4369, shape)"));
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  renderer->SetMaskType(false);
  ROIManager& roi = *m_project->GetROIManager();
  // The middle 32^3 voxels: one region voxel per voxel of the 32^3 dense mask.
  const ITransformation::Box box = m_project->GetTransformation()->GetBoundingBox();
  roi.SetRoiBB(box.min + 0.25f * (box.max - box.min), box.min + 0.75f * (box.max - box.min), true);
  roi.SaveRoiMeta();
  roi.SelectRoiByID(1);
  ASSERT_EQ(renderer->GetMaskDimensions(), glm::ivec3(kBlock));
  Render().FindVect2Parameter("Threshold")->value = glm::vec2(0.3f, 0.7f);
  ASSERT_TRUE(RefineToLeaves());
  const glm::vec2 native = glm::clamp(Render().GetNativeThreshold(0, false), 0.0f, 1.0f);
  for (int k = 0; k < 16; ++k) {
    ASSERT_GT(std::abs(float(k) / 15.0f - native.x), 1e-4f) << k;
    ASSERT_GT(std::abs(float(k) / 15.0f - native.y), 1e-4f) << k;
  }
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys, numpy as np\n"
      "v = np.fromfile(sys.argv[1], '<u2').reshape(64, 64, 64)[16:48, 16:48, 16:48] / 65535.0\n"
      "print(((v >= float(sys.argv[2])) & (v <= float(sys.argv[3]))).astype(np.uint8).tobytes().hex())\n",
      {m_raw, std::to_string(native.x), std::to_string(native.y)});
  ASSERT_ORACLE_OK(oracle);
  const std::string inside = oracle.output.substr(0, oracle.output.find_last_not_of("\n") + 1);
  ASSERT_EQ(inside.size(), size_t(2 * kBlock * kBlock * kBlock));
  const auto expected = [&](uint16_t id) {
    std::string bytes;
    for (size_t i = 0; i < inside.size(); i += 2) {
      const uint16_t v = inside[i + 1] == '1' ? id : 0;
      bytes.append(reinterpret_cast<const char*>(&v), 2);
    }
    return vxtest::Hex(bytes);
  };
  ProjectIO::DBAccessor db = m_project->GetProject().GetDBAccessor();
  const auto stored = [&] {
    roi.GetTaskPool().WaitUntilIdle();
    roi.Update(nullptr, m_project);
    TaskManager::GetInstance()->WaitUntilIdle();
    db.CloseDB();
    const vxtest::ProcessResult masks = vxtest::RunOracle("roimask.py", {"masks", db.GetPath().string(), "default"});
    EXPECT_ORACLE_OK(masks);
    EXPECT_TRUE(db.Open(leveldb::Options()));
    return ParseJson(masks.output);
  };

  struct Case {
    bool demo;
    uint16_t id;
  };
  for (const Case& c : {Case{true, 4}, Case{false, 3}}) {
    SCOPED_TRACE(c.demo);
    ConfigManager::SetVariable("demoMode", c.demo);
    m_driver->SetMaskID(c.id);
    m_driver->SetCullMask(true);
    Frame();
    EXPECT_FALSE(m_driver->GetCullMask());
    std::string painted(size_t(2 * kBlock * kBlock * kBlock), '\0');
    glGetTextureImage(renderer->GetMaskTexture().GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, GLsizei(painted.size()),
                      painted.data());
    EXPECT_TRUE(vxtest::Hex(painted) == expected(c.id));
    const Json::Value masks = stored();
    if (c.demo) {
      EXPECT_FALSE(masks.isMember("1"));
    } else {
      EXPECT_EQ(masks["1"]["type"].asInt(), 1);
      EXPECT_TRUE(masks["1"]["hex"].asString() == expected(c.id)) << masks["1"]["hex"].asString().size();
    }
  }
  ConfigManager::SetVariable("demoMode", false);
}

// Intensity versus distance waits while the root is not on the GPU; the box
// grows by 12 plane pixels a side; eight samples a voxel along the box's
// second axis, at most 512.
TEST_F(OctreeMeasureTest, IntensityVsDistanceWaitsForTheRootAndCapsItsIntervals) {
  Open(MakeProject("rays", 1, "rng.integers(0, 65536, shape)"));
  ASSERT_TRUE(RefineToLeaves());
  RayCaster& caster = *m_project->GetRayCaster();
  const glm::vec3 voxel = m_project->GetProject().GetVoxelSize();

  caster.SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(10.0f, 20.0f, 10.0f) * voxel));
  m_driver->ClearCache();
  m_driver->SetGetIntenVsDis(true);
  m_target.Bind();
  m_driver->Draw(static_cast<int>(m_depth), false, &m_camera);
  EXPECT_TRUE(m_driver->GetGetIntenVsDis());  // waits for the root
  ASSERT_TRUE(RefineToLeaves());

  struct Case {
    float halfLength;  // the second axis, in voxels
    int intervals;
  };
  for (const Case& c : {Case{20.0f, 160}, Case{100.0f, 512}}) {
    SCOPED_TRACE(c.halfLength);
    const glm::mat4 box = glm::scale(glm::mat4(1.0f), glm::vec3(10.0f, c.halfLength, 10.0f) * voxel);
    caster.SetTransform(box);
    caster.SetPendingTransform(false, glm::mat4(1.0f));
    m_driver->SetGetIntenVsDis(true);
    Frame();
    EXPECT_FALSE(m_driver->GetGetIntenVsDis());
    EXPECT_EQ(m_driver->GetDisIntervalCount(), c.intervals);
    // 0.8 x 20 voxels across: 16 rays, grown by 24.
    EXPECT_EQ(caster.GetGridSize(), glm::vec2(40.0f));
    EXPECT_EQ(m_driver->GetMeasureBuffer(), 0u);
  }
}

// With all five asked for, one pass runs per frame in priority order; a
// frame without resident blocks leaves a histogram pending; a render without "Brightness"
// measures nothing; a hundred passes leave no buffer behind.
TEST_F(OctreeMeasureTest, OnePassPerFrameInPriorityOrder) {
  Open(MakeProject("order", 1, "rng.integers(0, 65536, shape)"));
  // With no block on the GPU (only the root's placeholder in the list)
  // nothing is counted: the requests wait.
  ASSERT_TRUE(RefineToLeaves());
  m_driver->ClearCache();
  m_driver->SetCreateHistogram(true, 0, false);
  m_driver->SetIsHistogramReady(false);
  m_target.Bind();
  m_driver->Draw(static_cast<int>(m_depth), false, &m_camera);
  ASSERT_FALSE(m_driver->GetNodeByID(0).IsAllocated());
  EXPECT_TRUE(m_driver->GetIsHistogramPending());
  EXPECT_FALSE(m_driver->GetIsHistogramReady());
  ASSERT_TRUE(RefineToLeaves());
  EXPECT_FALSE(m_driver->GetIsHistogramPending());

  // No "Brightness": skipped with a log line, the request kept.
  RenderSchemes::FloatParameter* brightness = Render().FindFloatParameter("Brightness");
  brightness->name = "Gone";
  vxtest::LogCapture log;
  m_driver->SetCreateHistogram(true, 0, false);
  m_driver->SetIsHistogramReady(false);
  Frame();
  brightness->name = "Brightness";
  EXPECT_TRUE(log.Contains("has no \"Brightness\" or \"Contrast\"")) << log.Text();
  EXPECT_FALSE(m_driver->GetIsHistogramReady());

  m_driver->SetCalculateColoc(true);
  m_driver->SetCountVolume(true);
  m_driver->SetGetIntenVsDis(true);
  m_driver->SetCullMask(true);
  Frame();
  EXPECT_TRUE(m_driver->GetIsHistogramReady());
  EXPECT_TRUE(m_driver->GetCalculateColoc());
  Frame();
  EXPECT_FALSE(m_driver->GetCalculateColoc());
  EXPECT_TRUE(m_driver->GetCountVolume());
  Frame();
  EXPECT_FALSE(m_driver->GetCountVolume());
  EXPECT_TRUE(m_driver->GetGetIntenVsDis());
  Frame();
  EXPECT_FALSE(m_driver->GetGetIntenVsDis());
  EXPECT_TRUE(m_driver->GetCullMask());
  Frame();
  EXPECT_FALSE(m_driver->GetCullMask());

  GLuint before = 0;
  glGenBuffers(1, &before);
  glDeleteBuffers(1, &before);
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      m_driver->SetCreateHistogram(true, 0, false);
    } else {
      m_driver->SetCountVolume(true);
    }
    Frame();
    ASSERT_EQ(m_driver->GetMeasureBuffer(), 0u) << i;
  }
  GLuint after = 0;
  glGenBuffers(1, &after);
  glDeleteBuffers(1, &after);
  // The names made during the passes: (almost) none of them is alive.
  EXPECT_GE(after, before + 100u);
  int alive = 0;
  for (GLuint name = before + 1; name < after; ++name) alive += glIsBuffer(name) ? 1 : 0;
  EXPECT_LE(alive, 4);
}

}  // namespace
