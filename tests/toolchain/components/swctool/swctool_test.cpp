// The tracing tool on a converted project, driven by a scripted controller:
// placing and joining nodes at the dial's radius (the exported trace read by
// the SWC oracle), hovering a node's surface, ending a segment into moving a
// node, the grip's sweeping delete, retyping, the radius lock, Sholl steps
// and their file, the radius dial and its screen, the controller's cut plane
// against numpy, and bad settings.
#include "toolchain/components/swctool/swctoollogic.h"
#include "toolchain/components/swctool/swctoolscene.h"

#include <fenv.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <pugixml.hpp>

#include "configsettings/configmanager.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "keyframemanager/keyframemanager.h"
#include "vrscene/hud.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "foundation/swcmanager/swcmanager.h"
#include "projectfileio/coordinateframe.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "support/slabproject.h"
#include "support/volumetool.h"
#include "toolchain/components/swctool/swcmanageraccess.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

class SWCToolLogicTestAccess {
 public:
  static std::mutex& ModeMutex(SWCToolLogic& logic) { return logic.m_mutex; }
  static uint64_t PreviewsStarted(SWCToolLogic& logic) { return logic.m_previewGeneration->load(); }
};

namespace {

using Mode = SWCToolLogic::TracingMode;
using Access = SWCManagerTracingTestAccess;
constexpr int kTrigger = QX::VR::IController::Trigger;
constexpr int kGrip = QX::VR::IController::Grip;
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
constexpr int kTouched = QX::VR::IController::kTouched;
constexpr float kProjectScale = 0.05f;
const char kTypes[] = "0:undefined;1:soma;3:dendrite";

std::string Numbers(const float* v, int n) {
  std::string text;
  char one[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(one, sizeof one, "%s%.9g", i ? " " : "", double(v[i]));
    text += one;
  }
  return text;
}

class SWCTool : public vxtest::VolumeToolTest {
 protected:
  void SetUp() override {
    VolumeToolTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("swcTypes", kTypes);
    controller = std::make_shared<vxtest::ScriptedController>("right", 1, true);
    tool = std::make_unique<Tool>(m_core.get(), "SWCTool");
    tool->SetIsRight(true);
    tool->SetController(controller);
    tool->AddComponent<DefaultToolDevices>()->SetControllers({}, nullptr, controller);
    radial = tool->AddComponent<RadialMenuComponent>();
    scene = tool->AddComponent<SWCToolScene>();
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<SWCToolLogic>();
    logic->Initialise(pugi::xml_node());
  }
  void TearDown() override {
    tool.reset();
    for (const char* name :
         {"swcTypes", "lockRadiusR", "swcCutR", "shollRadiusInterval", "loopControl"})
      ConfigManager::ResetVariable(name);
    VolumeToolTest::TearDown();
  }

  VoxelProject* Open(const std::string& unit = "um") {
    project = OpenVolume("Trace", unit);
    ITransformation& placement = *project->GetTransformation();
    placement.SetPosition({0.1f, 1.0f, -0.3f});
    placement.SetRotation(glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 0, 1)));
    placement.SetScale(kProjectScale);
    placement.SetAxisCorrection(glm::vec3(1.0f));
    project->GetSWCManager()->SetTransform(glm::mat4(1.0f));
    return project;
  }
  SWCManager& Trace() { return *project->GetSWCManager(); }

  // The controller, unturned, with its tip at a project-local point.
  void TipAt(const glm::vec3& local) {
    const glm::vec3 world = project->GetTransformation()->LocalToWorld(local);
    controller->SetOrientation(glm::mat4(1.0f));
    controller->SetPosition(m_core->GetVRWorldTransform()->ToLocal(world) + glm::vec3(0.0f, 0.0f, 0.07f));
    ASSERT_LT(glm::distance(logic->GetControllerTipPositionInProject(controller), local), 1e-3f);
  }
  void Frame(float dt = 0.02f) {
    logic->Update(dt);
    scene->Update(dt);
  }
  bool Press(int button) {
    controller->SetButton(button, kPressed);
    return logic->OnPress(controller, nullptr, button);
  }
  bool Release(int button) {
    controller->SetButton(button, 0);
    return logic->OnRelease(controller, nullptr, button);
  }
  // A trigger click at a point, with a frame before it.
  void ClickAt(const glm::vec3& local) {
    TipAt(local);
    Frame();
    Press(kTrigger);
    Release(kTrigger);
    Frame();
  }
  void Touch() {
    controller->SetButton(kTouchpad, kTouched);
    scene->OnTouch(controller, nullptr, kTouchpad);
    logic->OnTouch(controller, nullptr, kTouchpad);
  }
  void Untouch() {
    controller->SetButton(kTouchpad, 0);
    scene->OnUntouch(controller, nullptr, kTouchpad);
    logic->OnUntouch(controller, nullptr, kTouchpad);
  }

  std::shared_ptr<vxtest::ScriptedController> controller;
  std::unique_ptr<Tool> tool;
  RadialMenuComponent* radial = nullptr;
  SWCToolScene* scene = nullptr;
  SWCToolLogic* logic = nullptr;
  VoxelProject* project = nullptr;  // owned by the core
};

// Three clicks in Idle, none on a node: a chain of three nodes of the first
// type at the dial's radius, stored as r / s_p / s_t, for trace scales 1 and
// 2. The exported SWC file, read by the oracle, holds the same chain.
TEST_F(SWCTool, ThreeClicksPlaceAChainAtTheDialRadius) {
  Open();
  const std::vector<glm::vec3> at = {{2.0f, 3.0f, 4.0f}, {6.0f, 3.0f, 4.0f}, {6.0f, 8.0f, 4.0f}};
  scene->SetRadiusStep(7);  // 0.021 world units
  for (const float traceScale : {1.0f, 2.0f}) {
    SCOPED_TRACE(testing::Message() << "trace scale " << traceScale);
    Access access(Trace());
    std::vector<int64_t> old;
    for (const SWCP::Vertex& v : access.Vertices()) old.push_back(v.id);
    for (const int64_t id : old) Trace().DeletePoint(id);
    Trace().SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(traceScale)));
    logic->FinishCurrentSegment();
    logic->SetMode(Mode::Idle);

    for (const glm::vec3& p : at) ClickAt(p);
    EXPECT_FLOAT_EQ(logic->GetRadius(), 0.021f);
    ASSERT_EQ(access.Vertices().size(), 3u);
    EXPECT_EQ(access.Edges().size(), 2u);
    const float stored = 0.021f / kProjectScale / traceScale;
    std::vector<int64_t> ids;
    for (const SWCP::Vertex& v : access.Vertices()) {
      ids.push_back(v.id);
      EXPECT_EQ(v.type, 0);
      EXPECT_FLOAT_EQ(v.radius, stored);
    }
    for (size_t i = 0; i < 3; ++i) {
      const glm::vec4 v = Trace().GetVertex(ids[i]);
      EXPECT_LT(glm::distance(glm::vec3(v.y, v.z, v.w), at[i]), 1e-3f) << i;
    }
    EXPECT_EQ(logic->GetMode(), Mode::Draw);
    EXPECT_EQ(logic->GetCurrentNode(), ids[2]);

    const std::string folder = Home() + "/export" + std::to_string(int(traceScale));
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(Trace().DumpSWC(folder + "/trace.swc", ProjectIO::CoordinateFrame(), "Trace"));
    // Trace space is project space divided by the trace scale.
    const float ab = glm::distance(at[0], at[1]) / traceScale;
    const float bc = glm::distance(at[1], at[2]) / traceScale;
    const vxtest::ProcessResult read = vxtest::RunPython(
        "import sys, json, math\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import swc\n"
        "_, pts = swc.read(sys.argv[2])\n"
        "by = {p[0]: p for p in pts}\n"
        "roots = [p for p in pts if p[6] == -1]\n"
        "d = lambda a, b: math.dist(a[2:5], b[2:5])\n"
        "lengths = sorted(d(p, by[p[6]]) for p in pts if p[6] != -1)\n"
        "print(json.dumps({'n': len(pts), 'roots': len(roots), 'types': sorted({p[1] for p in pts}),\n"
        "                  'radii': [p[5] for p in pts], 'lengths': lengths,\n"
        "                  'chain': max(sum(1 for q in pts if q[6] == p[0]) for p in pts)}))\n",
        {VOXENTA_ORACLES_DIR, folder + "/trace00000.swc"});
    ASSERT_ORACLE_OK(read);
    const Json::Value file = vxtest::ParseJson(read.output);
    EXPECT_EQ(file["n"].asInt(), 3) << read.output;
    EXPECT_EQ(file["roots"].asInt(), 1) << read.output;
    EXPECT_EQ(file["chain"].asInt(), 1) << "no point has two children: " << read.output;
    EXPECT_EQ(file["types"], vxtest::ParseJson("[0]")) << read.output;
    for (const Json::Value& r : file["radii"]) EXPECT_NEAR(r.asDouble(), stored, 1e-5) << read.output;
    const std::vector<float> lengths = {std::min(ab, bc), std::max(ab, bc)};
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(file["lengths"][i].asDouble(), lengths[i], 1e-4) << read.output;
  }
}

// The hover reaches 0.01 world units beyond a node's sphere: 0.009 outside
// hovers, 0.011 does not; nothing hovers without nodes or while a finger
// rests on the touchpad.
TEST_F(SWCTool, HoverReachesJustBeyondANodesSurface) {
  Open();
  const glm::vec3 centre(5.0f, 5.0f, 5.0f);
  TipAt(centre);
  Frame();
  EXPECT_EQ(logic->GetHoveredNode(), -1) << "an empty trace hovers nothing";
  const float stored = 0.3f;
  const int64_t id = Trace().InsertPoint(centre, stored, 1);
  struct Case {
    float worldGap;  // beyond the sphere, in world units
    bool touched;
    int64_t hovered;
  };
  const std::vector<Case> cases = {{0.009f, false, id}, {0.011f, false, -1}, {-0.005f, false, id},
                                   {0.009f, true, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gap " << c.worldGap << " touched " << c.touched);
    if (c.touched) Touch();
    TipAt(centre + glm::vec3(stored + c.worldGap / kProjectScale, 0.0f, 0.0f));
    Frame();
    EXPECT_EQ(logic->GetHoveredNode(), c.hovered);
    EXPECT_EQ(logic->GetMode(), c.hovered == -1 ? Mode::Idle : Mode::Hover);
    if (c.touched) Untouch();
  }
}

// Holding the trigger 1 s in Draw ends the segment (Hover), still held the
// hovered node follows the cursor (Move), and the release gives Idle.
TEST_F(SWCTool, AHoldEndsTheSegmentAndThenMovesTheNodeUntilRelease) {
  Open();
  const glm::vec3 a(4.0f, 4.0f, 4.0f);
  TipAt(a);
  Frame();
  Press(kTrigger);
  EXPECT_EQ(logic->GetMode(), Mode::Draw);
  const int64_t node = logic->GetCurrentNode();
  std::vector<int> modes;
  for (int i = 0; i < 6; ++i) {
    Frame(0.25f);
    modes.push_back(logic->GetMode());
  }
  EXPECT_EQ(modes, (std::vector<int>{Mode::Draw, Mode::Draw, Mode::Draw, Mode::Hover, Mode::Move, Mode::Move}));
  EXPECT_EQ(logic->GetCurrentNode(), -1);
  // Small steps, each within reach of the node where the last one left it.
  glm::vec3 tip = a;
  for (int i = 0; i < 10; ++i) {
    tip += glm::vec3(0.05f, 0.02f, 0.0f);
    TipAt(tip);
    Frame();
  }
  const glm::vec4 moved = Trace().GetVertex(node);
  EXPECT_LT(glm::distance(glm::vec3(moved.y, moved.z, moved.w), tip), 1e-3f);
  EXPECT_TRUE(Release(kTrigger));
  EXPECT_EQ(logic->GetMode(), Mode::Idle);
  EXPECT_EQ(Access(Trace()).Vertices().size(), 1u);
}

// The node just placed stays under the cursor: a second click there joins
// it to nothing, even with loop control off.
TEST_F(SWCTool, ASecondClickOnTheNodeJustPlacedStoresNoEdge) {
  ConfigManager::SetVariable("loopControl", false);
  Open();
  ClickAt({3.0f, 3.0f, 3.0f});
  ClickAt({3.0f, 3.0f, 3.0f});
  Access access(Trace());
  EXPECT_EQ(access.Vertices().size(), 1u);
  EXPECT_TRUE(access.Edges().empty());
  EXPECT_EQ(logic->GetMode(), Mode::Draw);
}

// The grip switches to Delete from any mode (blanking radial buttons 0, 2
// and 3); with the trigger held every node swept over goes; letting go of
// the grip gives back the mode before.
TEST_F(SWCTool, TheGripSweepsNodesAwayAndGivesTheModeBack) {
  Open();
  const std::vector<glm::vec3> at = {{2.0f, 2.0f, 2.0f}, {4.0f, 2.0f, 2.0f}, {6.0f, 2.0f, 2.0f}, {9.0f, 9.0f, 9.0f}};
  for (const glm::vec3& p : at) ClickAt(p);
  ASSERT_EQ(Access(Trace()).Vertices().size(), 4u);
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide SWCs");
  EXPECT_EQ(radial->GetButtonLabel(3), "Finish Current Segment");
  TipAt({1.0f, 1.0f, 1.0f});
  controller->SetButton(kGrip, kPressed);
  Frame();
  ASSERT_EQ(logic->GetMode(), Mode::Delete);
  for (const int button : {0, 2, 3}) EXPECT_EQ(radial->GetButtonLabel(button), "") << button;
  EXPECT_EQ(logic->GetCurrentNode(), -1) << "the segment ends";

  Press(kTrigger);
  for (glm::vec3 p = at[0]; p.x <= at[2].x + 0.01f; p.x += 0.25f) {
    TipAt(p);
    Frame();
  }
  Release(kTrigger);
  Access access(Trace());
  ASSERT_EQ(access.Vertices().size(), 1u);
  const glm::vec4 left = Trace().GetVertex(access.Vertices()[0].id);
  EXPECT_EQ(glm::vec3(left.y, left.z, left.w), at[3]);

  // Over the node left, so that Hover (the mode the segment's end gave) holds.
  TipAt(at[3]);
  Frame();
  EXPECT_EQ(logic->GetMode(), Mode::Delete);
  controller->SetButton(kGrip, 0);
  Frame();
  EXPECT_EQ(logic->GetMode(), Mode::Hover);
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide SWCs");
}

// EditType gives held-over nodes the tool's type; continuing from a node
// turns the dial to that node's radius unless the hand's radius is locked.
TEST_F(SWCTool, RetypingAndContinuingWithOrWithoutTheRadiusLock) {
  Open();
  const glm::vec3 a(5.0f, 5.0f, 5.0f);
  const int64_t id = Trace().InsertPoint(a, 0.25f, 0);  // 0.0125 world: dial step 4
  logic->SetNodeType(3);
  logic->SetMode(Mode::EditType);
  TipAt(a);
  Press(kTrigger);
  Frame();
  Release(kTrigger);
  EXPECT_EQ(Access(Trace()).Find(id)->type, 3);

  for (const bool locked : {false, true}) {
    SCOPED_TRACE(testing::Message() << "locked " << locked);
    ConfigManager::SetVariable("lockRadiusR", locked);
    scene->SetRadiusStep(10);
    logic->SetMode(Mode::Idle);
    Frame();
    ASSERT_EQ(logic->GetMode(), Mode::Hover);
    Press(kTrigger);
    Release(kTrigger);
    EXPECT_EQ(logic->GetMode(), Mode::Draw);
    EXPECT_EQ(logic->GetCurrentNode(), id);
    Frame();
    EXPECT_EQ(scene->GetRadiusStep(), locked ? 10 : 4);
    EXPECT_NEAR(logic->GetRadius(), locked ? 0.03f : 0.012f, 1e-6f);
  }
}

// Sholl: a press on a node makes it the centre; while held, the step is the
// distance rounded to whole intervals (none for a step of 0 or below, and
// no division by it: floating-point traps are on); the release writes the
// analysis, which Python's csv reads.
TEST_F(SWCTool, ShollStepsAreWholeIntervalsAndTheReleaseWritesTheTable) {
  UseTextEngine();
  Open();
  const glm::vec3 centre(0.0f, 0.0f, 0.0f);
  const int64_t id = Trace().InsertPoint(centre, 0.3f, 1);
  const int64_t far = Trace().InsertPoint({30.0f, 0.0f, 0.0f}, 0.3f, 1);
  Trace().InsertEdge(far, id);
  logic->SetMode(Mode::Sholl);
  TipAt(centre);
  Frame();
  Press(kTrigger);
  ASSERT_EQ(Trace().GetShollOrigin().id, id);
  struct Case {
    int interval;
    float distance;
    float radius;  // 0: none set
  };
  const std::vector<Case> cases = {{10, 24.0f, 20.0f}, {10, 26.0f, 30.0f}, {10, 4.0f, 0.0f},
                                   {0, 24.0f, 0.0f},   {-5, 24.0f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << c.interval << " distance " << c.distance);
    Trace().SetShollRadius(0.0f);
    ConfigManager::SetVariable("shollRadiusInterval", c.interval);
    TipAt(centre + glm::vec3(0.0f, c.distance, 0.0f));
    feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_DIVBYZERO | FE_INVALID);
    logic->Update(0.02f);
    fedisableexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(Trace().GetShollRadius(), c.radius);
  }
  ConfigManager::SetVariable("shollRadiusInterval", 10);
  TipAt(centre + glm::vec3(0.0f, 12.0f, 0.0f));
  const size_t labels = project->GetGrFront()->GetBillboards().size();
  Frame();
  ASSERT_EQ(Trace().GetShollRadius(), 10.0f);
  EXPECT_EQ(project->GetGrFront()->GetBillboards().size(), labels + 1) << "the step's label at the tip";
  EXPECT_TRUE(Release(kTrigger));
  const vxtest::ProcessResult table = vxtest::RunPython(
      "import sys, csv, glob, json\n"
      "files = glob.glob(sys.argv[1] + '/**/sholl_*.csv', recursive=True)\n"
      "assert len(files) == 1, files\n"
      "rows = list(csv.reader(open(files[0], newline='')))\n"
      "print(json.dumps({'rows': len(rows), 'cells': sum(len(r) for r in rows)}))\n",
      {Home()});
  ASSERT_ORACLE_OK(table);
  const Json::Value rows = vxtest::ParseJson(table.output);
  EXPECT_GE(rows["rows"].asInt(), 2) << table.output;
}

// The dial: SetRadiusStep(10) turns it to detent 9, a touch keeps it there
// (0.03); the top detent 49 gives 0.15 and turning on does not wrap to 0; a
// touch under 0.3 s never arms the dial.
TEST_F(SWCTool, TheRadiusDialStepsClampsAndArmsAfterAThirdOfASecond) {
  Open();
  EXPECT_EQ(scene->GetRadiusStep(), 1) << "before the first update";
  scene->SetRadiusStep(10);
  Touch();
  for (int i = 0; i < 5; ++i) Frame(0.05f);
  EXPECT_FALSE(scene->IsDialArmed()) << "0.25 s";
  Untouch();
  Frame();
  EXPECT_FALSE(scene->IsDialArmed());
  EXPECT_EQ(scene->GetRadiusStep(), 10);
  EXPECT_FLOAT_EQ(logic->GetRadius(), 0.03f);

  // Long enough for the dial to flip to channel 1 and arm.
  Touch();
  for (int i = 0; i < 20; ++i) Frame(0.05f);
  ASSERT_TRUE(scene->IsDialArmed());
  ASSERT_EQ(scene->GetDial().m_activeChannel, 1);
  scene->SetRadiusStep(50);
  Frame();
  EXPECT_EQ(scene->GetRadiusStep(), 50);
  EXPECT_FLOAT_EQ(logic->GetRadius(), 0.15f);
  // The finger circles on, counter-clockwise (the angle grows), past a turn.
  for (int i = 0; i <= 80; ++i) {
    const float a = 0.1f * float(i);
    controller->SetAxis(0, 0.9f * glm::vec2(std::cos(a), std::sin(a)));
    Frame(0.02f);
    ASSERT_EQ(scene->GetDial().m_detent[1], 49) << "step " << i;
  }
  EXPECT_FLOAT_EQ(logic->GetRadius(), 0.15f);
  // Clockwise the dial comes down.
  for (int i = 80; i >= 40; --i) {
    const float a = 0.1f * float(i);
    controller->SetAxis(0, 0.9f * glm::vec2(std::cos(a), std::sin(a)));
    Frame(0.02f);
  }
  EXPECT_LT(scene->GetDial().m_detent[1], 49);
  Untouch();
}

// While touched the screen shows the radius in stored units: the grey bold
// caption on the first row, the number and the unit on the second (the
// picture's rows read by PIL). A locked hand shows nothing.
TEST_F(SWCTool, TheScreenShowsTheRadiusInStoredUnits) {
  UseTextEngine();
  Open("um");
  scene->SetRadiusStep(7);  // 0.021 / 0.05 = 0.42
  Touch();
  Frame();
  ASSERT_TRUE(scene->IsReadoutShown());
  std::vector<std::string> lines;
  for (const ControllerReadout::Line& line : scene->GetReadout().GetLines()) lines.push_back(line.first);
  EXPECT_EQ(lines, (std::vector<std::string>{"<c#555555ff><b>Radius:</b></c>", "0.42 <b>um</b>"}));
  EXPECT_EQ(SWCToolScene::ReadoutRows(1.5f, "a<b>c")[1], "1.50 <b>a\xE2\x80\xB9" "b>c</b>");

  int width = 0, height = 0;
  std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(scene->GetReadout().GetFramebuffer(), width, height);
  ASSERT_EQ(width, 150);
  ASSERT_EQ(height, 75);
  const std::string path = vxtest::TestPicturePath("swc_radius_readout");
  ASSERT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
  m_target.Bind();
  const vxtest::ProcessResult bands = vxtest::RunPython(
      "import sys, json\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGB')\n"
      "w, h = im.size\n"
      "px = im.load()\n"
      "grey = lambda a, b: sum(1 for y in range(a, b) for x in range(w) if 40 < max(px[x, y]) < 120)\n"
      "white = lambda a, b: sum(1 for y in range(a, b) for x in range(w) if min(px[x, y]) > 160)\n"
      "print(json.dumps({'caption': grey(0, 37), 'captionWhite': white(0, 37), 'value': white(37, h)}))\n",
      {path});
  ASSERT_ORACLE_OK(bands);
  const Json::Value rows = vxtest::ParseJson(bands.output);
  EXPECT_GT(rows["caption"].asInt(), 30) << rows;
  EXPECT_EQ(rows["captionWhite"].asInt(), 0) << rows;
  EXPECT_GT(rows["value"].asInt(), 30) << rows;
  Untouch();

  ConfigManager::SetVariable("lockRadiusR", true);
  Touch();
  Frame();
  EXPECT_FALSE(scene->IsReadoutShown());
  Untouch();
}

// numpy's plane: the controller's position carried into the world, the
// negated second column of its world rotation as normal, both taken into
// the object space of each project placement.
const char* const kPlaneOracle = R"(
import sys
import numpy as np
f = lambda k: np.array([float(v) for v in sys.argv[k].split()])
P, O, turn, T = f(1), f(2).reshape(4, 4).T[:3, :3], f(3)[0], f(4)
def rot(axis, angle):
    axis = axis / np.linalg.norm(axis)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
Rw = rot(np.array([0, 0, 1.0]), turn)
p = Rw @ P + T
n = -(Rw @ O)[:, 1]
for k, name in ((5, "main"), (6, "bound")):
    pos, axis, angle, scale, axes = f(k)[0:3], f(k)[3:6], f(k)[6], f(k)[7], f(k)[8:11]
    L = rot(axis, angle) * scale @ np.diag(axes)
    m = L.T @ n
    m = m / np.linalg.norm(m)
    q = np.linalg.solve(L, p - pos)
    print("%s=%s" % (name, " ".join("%.9g" % v for v in np.append(m, -m @ q))))
)";

struct Placement {
  glm::vec3 position;
  glm::vec3 axis;
  float angle;
  float scale;
  glm::vec3 axes;

  void Apply(ITransformation& t) const {
    t.SetPosition(position);
    t.SetRotation(glm::rotate(glm::mat4(1.0f), angle, glm::normalize(axis)));
    t.SetScale(scale);
    t.SetAxisCorrection(axes);
  }
  std::string Text() const {
    const float v[11] = {position.x, position.y, position.z, axis.x, axis.y, axis.z, angle, scale, axes.x, axes.y, axes.z};
    return Numbers(v, 11);
  }
};

glm::vec4 ParseVec4(const std::string& text) {
  glm::vec4 v(0.0f);
  std::sscanf(text.c_str(), "%f %f %f %f", &v.x, &v.y, &v.z, &v.w);
  return v;
}

// With "swcCutR" the controller cuts the current project and a bound one,
// each in its own object space, as numpy computes the plane; without it
// nothing is cut.
TEST_F(SWCTool, TheControllerCutsTheProjectAndTheBoundOneAsNumpySays) {
  Open();
  const Placement mainPlace{{0.3f, -0.2f, 1.1f}, {1, 2, 3}, 0.7f, 2.5f, {1.0f, 1.0f, 0.5f}};
  const Placement boundPlace{{-1.0f, 0.5f, 0.2f}, {0, 1, 0}, -1.1f, 0.8f, {1.0f, 2.0f, 1.0f}};
  mainPlace.Apply(*project->GetTransformation());
  auto* bound = new VoxelProject(m_core.get());
  bound->Init();
  m_core->SetAttachedProject(bound);
  bound->SetIsBound(true);
  bound->SetIsCurrent(false);
  ASSERT_TRUE(m_core->HasBoundProject());
  ASSERT_EQ(m_core->GetCurrentProject(), project);
  boundPlace.Apply(*bound->GetTransformation());

  const float turn = 0.6f;
  const glm::vec3 worldPosition(0.4f, -1.0f, 0.25f);
  m_core->GetVRWorldTransform()->SetRotation(turn);
  m_core->GetVRWorldTransform()->SetPosition(worldPosition);
  const glm::vec3 position(0.2f, 1.1f, 1.3f);
  const glm::mat4 orientation = glm::rotate(glm::mat4(1.0f), 0.9f, glm::normalize(glm::vec3(0.3f, -1.0f, 0.4f)));
  controller->SetPose(position, orientation);

  const std::vector<glm::vec4> before = project->GetPlaneList();
  Frame();
  EXPECT_EQ(project->GetPlaneList(), before) << "no cut without the setting";

  ConfigManager::SetVariable("swcCutR", true);
  Frame();
  const vxtest::ProcessResult result = vxtest::RunPython(
      kPlaneOracle, {Numbers(glm::value_ptr(position), 3), Numbers(glm::value_ptr(orientation), 16),
                     Numbers(&turn, 1), Numbers(glm::value_ptr(worldPosition), 3), mainPlace.Text(),
                     boundPlace.Text()});
  ASSERT_ORACLE_OK(result);
  const auto want = vxtest::KeyValueLines(result.output);
  const int mainIndex = project->GetOctree()->GetCutplaneIndex();
  const glm::vec4 got = project->GetPlaneList()[size_t(mainIndex)];
  const glm::vec4 gotBound = bound->GetPlaneList()[size_t(bound->GetOctree()->GetCutplaneIndex())];
  const glm::vec4 expected = ParseVec4(want.at("main"));
  const glm::vec4 expectedBound = ParseVec4(want.at("bound"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i], expected[i], 1e-4f) << "main " << i;
    EXPECT_NEAR(gotBound[i], expectedBound[i], 1e-4f) << "bound " << i;
  }
}

// "swcTypes" that yield no number: the tool is built, new nodes get type 0
// and the log says why; a bad entry before a good one is skipped.
TEST_F(SWCTool, BadTypeSettingsFallBackToTypeZeroWithALogLine) {
  struct Case {
    std::string setting;
    int type;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"", 0, "no <number>:<name> entry"},
      {"x:soma", 0, "\"x:soma\""},
      {"3", 0, "\"3\""},
      {"99999999999:a", 0, "\"99999999999:a\""},
      {"soma;dendrite", 0, "\"soma\""},
      {"x:soma;3:dendrite", 3, "\"x:soma\""},
      {"3:dendrite", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ConfigManager::SetVariable("swcTypes", c.setting);
    vxtest::LogCapture log;
    std::unique_ptr<SWCToolLogic> built;
    EXPECT_NO_THROW(built = std::make_unique<SWCToolLogic>(tool.get()));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->GetNodeType(), c.type);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    } else {
      EXPECT_EQ(log.Count("W: "), 0) << log.Text();
    }
  }
}

// A mode change asked while the helper graph holds the lock is dropped; the
// tool keeps working without a project (closed while tracing).
TEST_F(SWCTool, HeldLockDropsModeChangesAndAClosedProjectStopsNothing) {
  Open();
  ClickAt({3.0f, 3.0f, 3.0f});
  ASSERT_EQ(logic->GetMode(), Mode::Draw);
  {
    std::lock_guard<std::mutex> busy(SWCToolLogicTestAccess::ModeMutex(*logic));
    logic->SetMode(Mode::Sholl);
    EXPECT_EQ(logic->GetMode(), Mode::Draw);
    controller->SetButton(kGrip, kPressed);
    Frame();
    EXPECT_EQ(logic->GetMode(), Mode::Draw) << "the grip's Delete is dropped too";
    controller->SetButton(kGrip, 0);
  }
  logic->SetMode(Mode::Sholl);
  EXPECT_EQ(logic->GetMode(), Mode::Sholl);

  logic->SetMode(Mode::Draw);
  CloseProject();
  project = nullptr;
  EXPECT_TRUE(logic->OnPress(controller, nullptr, kTrigger));
  EXPECT_FALSE(logic->OnRelease(controller, nullptr, kTrigger));
  Touch();
  for (int i = 0; i < 20; ++i) Frame(0.05f);
  EXPECT_FALSE(scene->IsReadoutShown());
  Untouch();
  controller->SetButton(kGrip, kPressed);
  Frame();
  EXPECT_EQ(logic->GetMode(), Mode::Delete) << "the grip works without a project";
}

// "Hide SWCs" hides the traces (radial button 0 becomes "Show SWCs", the
// others blank); a press then shows them again instead of placing a node.
// "Finish Current Segment" ends the segment in Hover.
TEST_F(SWCTool, HidingTracesAndFinishingASegmentFromTheRadialMenu) {
  Open();
  ClickAt({3.0f, 3.0f, 3.0f});
  ClickAt({6.0f, 3.0f, 3.0f});
  ASSERT_EQ(logic->GetMode(), Mode::Draw);
  logic->FinishCurrentSegment();
  EXPECT_EQ(logic->GetMode(), Mode::Hover);
  EXPECT_EQ(logic->GetCurrentNode(), -1);

  logic->ToggleShowSWCs();
  EXPECT_FALSE(Trace().GetShowSWC());
  EXPECT_EQ(logic->GetMode(), Mode::Hidden);
  EXPECT_EQ(radial->GetButtonLabel(0), "Show SWCs");
  for (const int button : {1, 2, 3}) EXPECT_EQ(radial->GetButtonLabel(button), "") << button;
  TipAt({9.0f, 9.0f, 9.0f});
  Frame();
  Press(kTrigger);
  Release(kTrigger);
  EXPECT_TRUE(Trace().GetShowSWC());
  EXPECT_EQ(logic->GetMode(), Mode::Idle);
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide SWCs");
  EXPECT_EQ(Access(Trace()).Vertices().size(), 2u) << "the press only showed the traces";

  logic->ToggleShowSWCs();
  logic->ToggleShowSWCs();
  EXPECT_TRUE(Trace().GetShowSWC());
  EXPECT_EQ(logic->GetMode(), Mode::Idle);
}

// ---- Linking, path tracing and the aids ----

class SWCLinking : public SWCTool {
 protected:
  void TearDown() override {
    for (const char* name : {"cylinderPreviewSWC", "assistedTracingCh.R", "patchSizeR"})
      ConfigManager::ResetVariable(name);
    SWCTool::TearDown();
  }
  // Counting points on a grid of 6 x 5, 4 units apart, in the plane z = 5.
  std::vector<glm::vec3> Grid() {
    std::vector<glm::vec3> points;
    for (int i = 0; i < 30; ++i) points.push_back({2.0f + 4.0f * float(i % 6), 2.0f + 4.0f * float(i / 6), 5.0f});
    return points;
  }
  void Count(const std::vector<glm::vec3>& points) {
    for (const glm::vec3& p : points) project->GetCountingPointManager()->InsertPoint(p, 1);
  }
  // Link with the helper graph computed and reported.
  void EnterLink() {
    logic->SetMode(Mode::Link);
    logic->WaitForHelperGraph();
    Frame();
  }
  void ClickOn(const glm::vec3& local) {
    TipAt(local);
    Frame();
    Press(kTrigger);
    Release(kTrigger);
  }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  // The vertices the renderer committed to a list, by their colour.
  static std::vector<GeometryRenderer::Vertex> Committed(const GeometryRenderer& r, const std::vector<uint32_t>& list,
                                                         glm::ivec4 color) {
    std::vector<GeometryRenderer::Vertex> out;
    for (const uint32_t i : list) {
      const GeometryRenderer::Vertex& v = r.GetVertices()[i];
      if (glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]) == color) out.push_back(v);
    }
    return out;
  }
};

// 30 counting points and one at NaN: one computation over the 30, one report
// with the manager's connection count and one pulse; entering Link again
// computes nothing, a reset ("calculate_nodes") computes afresh.
TEST_F(SWCLinking, CountingPointsBecomeOneHelperGraphReportedOnce) {
  Open();
  std::vector<glm::vec3> points = Grid();
  Count(points);
  Count({glm::vec3(std::nanf(""), 1.0f, 1.0f)});
  TipAt({60.0f, 60.0f, 60.0f});  // far from every node: no hover pulses
  controller->ClearHaptics();
  logic->SetMode(Mode::Link);
  EXPECT_EQ(radial->GetButtonLabel(2), "Disable Linking Mode");
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide Graph");
  logic->WaitForHelperGraph();
  EXPECT_EQ(Trace().GetHelperNodeCount(), 30);

  // Pairs closer than the helper-graph radius, two entries each.
  int64_t entries = 0;
  const float reach = Trace().GetHelperGraphRadius();
  for (size_t i = 0; i < points.size(); ++i)
    for (size_t j = i + 1; j < points.size(); ++j) entries += glm::distance(points[i], points[j]) < reach ? 2 : 0;
  HUD& hud = *m_core->GetHUD();
  for (int frame = 0; frame < 3; ++frame) Frame();
  EXPECT_EQ(hud.GetMessageText(),
            "Calculation complete. Found " + std::to_string(entries) + " connections between 30 nodes.");
  EXPECT_FALSE(hud.IsProgressShown());
  ASSERT_EQ(controller->GetHaptics().size(), 1u);
  EXPECT_EQ(controller->GetHaptics()[0].value, 1.0f);

  // Entering Link again keeps the graph: three new points change nothing.
  project->GetCountingPointManager()->EraseAllPoints();
  Count({{1.0f, 1.0f, 1.0f}, {4.0f, 1.0f, 1.0f}, {8.0f, 1.0f, 1.0f}});
  logic->SetMode(Mode::Idle);
  EXPECT_EQ(radial->GetButtonLabel(2), "Enable Linking Mode");
  logic->SetMode(Mode::Link);
  logic->WaitForHelperGraph();
  EXPECT_EQ(Trace().GetHelperNodeCount(), 30);
  // A reset and the next Link compute again.
  logic->ResetLinking();
  EXPECT_EQ(logic->GetMode(), Mode::Idle);
  EXPECT_FALSE(Trace().GetVisualizeAllHelperGraphEdges());
  EnterLink();
  EXPECT_EQ(Trace().GetHelperNodeCount(), 3);
  EXPECT_EQ(controller->GetHaptics().size(), 2u);

  // No counting points: no nodes, no report, no bar left behind.
  project->GetCountingPointManager()->EraseAllPoints();
  logic->ResetLinking();
  EnterLink();
  Frame();
  EXPECT_EQ(Trace().GetHelperNodeCount(), 0);
  EXPECT_EQ(controller->GetHaptics().size(), 2u);
  EXPECT_FALSE(hud.IsProgressShown());
}

// Start, A (the path is extended), A again accepts into the trace and goes
// back to Link; an undo after one extension goes back to Link; a release
// over nothing commits; the grip leaves Path through an accept.
TEST_F(SWCLinking, PickingNodesTracesAlongThePath) {
  Open();
  const std::vector<glm::vec3> points = Grid();
  Count(points);
  EnterLink();
  const glm::vec3 start = points[0], a = points[14];  // (2, 2) and (10, 10): a path of several hops
  Access access(Trace());

  ClickOn(start);
  EXPECT_EQ(logic->GetMode(), Mode::Path);
  EXPECT_EQ(radial->GetButtonLabel(2), "Delete Current Trace ");
  EXPECT_EQ(radial->GetButtonLabel(3), "Accept Current Trace");
  EXPECT_EQ(radial->GetButtonLabel(0), "Enable Direct Linking");
  EXPECT_EQ(radial->GetButtonLabel(1), "Undo Trace Step");
  EXPECT_EQ(logic->GetLinkNodes().size(), 1u) << "a release on the only pick does nothing";
  ClickOn(a);
  EXPECT_EQ(logic->GetLinkNodes().size(), 2u);
  EXPECT_FALSE(Trace().IsTempTraceEmpty());
  EXPECT_EQ(logic->GetMode(), Mode::Path);
  ClickOn(a);
  EXPECT_EQ(logic->GetMode(), Mode::Link);
  EXPECT_TRUE(Trace().IsTempTraceEmpty());
  const size_t traced = access.Vertices().size();
  EXPECT_GE(traced, 2u) << "the path's nodes joined the trace";
  EXPECT_EQ(access.Edges().size(), traced - 1);

  // Undo of the only extension.
  ClickOn(start);
  ClickOn(a);
  ASSERT_FALSE(Trace().IsTempTraceEmpty());
  logic->UndoTraceStep();
  EXPECT_EQ(logic->GetMode(), Mode::Link);
  EXPECT_EQ(access.Vertices().size(), traced);

  // A release over nothing commits.
  ClickOn(points[3]);
  ClickOn(points[27]);
  ClickOn({40.0f, 40.0f, 40.0f});
  EXPECT_EQ(logic->GetMode(), Mode::Link);
  const size_t twice = access.Vertices().size();
  EXPECT_GT(twice, traced);

  // The grip in Path accepts, and letting go returns to Link.
  ClickOn(points[6]);
  ClickOn(points[23]);
  controller->SetButton(kGrip, kPressed);
  Frame();
  EXPECT_EQ(logic->GetMode(), Mode::Delete);
  EXPECT_GT(access.Vertices().size(), twice);
  EXPECT_TRUE(Trace().IsTempTraceEmpty());
  controller->SetButton(kGrip, 0);
  Frame();
  EXPECT_EQ(logic->GetMode(), Mode::Link);
}

// 50 hover changes start 50 previews; however they finish, the on-the-fly
// trace ends as the last hovered node's path.
TEST_F(SWCLinking, PreviewThreadsLeaveTheLastHoveredPath) {
  Open();
  const std::vector<glm::vec3> points = Grid();
  Count(points);
  EnterLink();
  ClickOn(points[0]);
  ASSERT_EQ(logic->GetMode(), Mode::Path);
  const uint64_t before = SWCToolLogicTestAccess::PreviewsStarted(*logic);
  int64_t last = -1;
  for (int i = 0; i < 50; ++i) {
    const size_t node = 1 + size_t(i * 7) % 29;  // never the start, never twice in a row
    TipAt(points[node]);
    Frame();
    last = logic->GetHoveredNode();
    ASSERT_NE(last, -1);
  }
  EXPECT_EQ(SWCToolLogicTestAccess::PreviewsStarted(*logic) - before, 50u);
  logic->WaitForPathPreviews();
  const std::vector<SWCManager::TracePoint> path = Access(Trace()).OnTheFly();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front().helperNodeIndex, 0);
  EXPECT_EQ(path.back().helperNodeIndex, last);
  EXPECT_FALSE(logic->IsPathNotFound());
}

// The helper-graph thread is joined before the tool goes, however far it got.
TEST_F(SWCLinking, HelperThreadEndsBeforeTheToolGoes) {
  Open();
  std::vector<glm::vec3> many;
  for (int i = 0; i < 1200; ++i) many.push_back({float(i % 20), float(i / 20 % 15), float(i / 300)});
  Count(many);
  logic->SetMode(Mode::Link);
  EXPECT_TRUE(logic->IsHelperGraphCalculating() || Trace().GetHelperNodeCount() > 0);
  tool.reset();  // joins; AddressSanitizer and ThreadSanitizer see the rest
  SUCCEED();
}

// Path not found: no link between the picks and no direct linking shows the
// message every frame; with direct linking it does not.
TEST_F(SWCLinking, PathNotFoundWithoutDirectLinking) {
  Open();
  Count({{2.0f, 2.0f, 5.0f}, {6.0f, 2.0f, 5.0f}, {40.0f, 40.0f, 5.0f}});
  Trace().SetHelperGraphRadius(5.0f);
  EnterLink();
  ClickOn({2.0f, 2.0f, 5.0f});
  TipAt({40.0f, 40.0f, 5.0f});
  Frame();
  logic->WaitForPathPreviews();
  HUD& hud = *m_core->GetHUD();
  hud.SetMessageText("");
  Frame();
  EXPECT_TRUE(logic->IsPathNotFound());
  EXPECT_EQ(hud.GetMessageText(), "Path not found");

  logic->ToggleDirectLinking();
  EXPECT_EQ(radial->GetButtonLabel(0), "Disable Direct Linking");
  TipAt({6.0f, 2.0f, 5.0f});
  Frame();
  TipAt({40.0f, 40.0f, 5.0f});
  Frame();
  logic->WaitForPathPreviews();
  EXPECT_FALSE(logic->IsPathNotFound());
  logic->ToggleDirectLinking();
}

// The cursor and crosses read back from the session's renderer, mode by
// mode; nothing at all while a key-frame video is captured.
TEST_F(SWCLinking, AidsByMode) {
  Open();
  Count(Grid());
  scene->SetRadiusStep(5);  // 0.015 world units
  const glm::vec3 at(30.0f, 30.0f, 30.0f);
  const glm::vec3 world = project->GetTransformation()->LocalToWorld(at);
  GeometryRenderer& r = Renderer();
  const auto frameAt = [&] {
    r.Clear(false);
    TipAt(at);
    Frame();
  };
  const glm::ivec4 cursor(0, 0, 255, 200);

  frameAt();
  std::vector<GeometryRenderer::Vertex> spheres = Committed(r, r.GetSWCSpheres(), cursor);
  ASSERT_EQ(spheres.size(), 1u);
  EXPECT_FLOAT_EQ(spheres[0].size, 0.015f);
  EXPECT_LT(glm::distance(spheres[0].position, world), 1e-3f);

  ConfigManager::SetVariable("cylinderPreviewSWC", true);
  frameAt();
  EXPECT_TRUE(Committed(r, r.GetSWCSpheres(), cursor).empty());
  const std::vector<GeometryRenderer::Vertex> stub = Committed(r, r.GetGlowCylinders(), cursor);
  ASSERT_EQ(stub.size(), 2u);
  EXPECT_NEAR(glm::distance(stub[0].position, stub[1].position), 0.01f, 1e-3f);
  ConfigManager::ResetVariable("cylinderPreviewSWC");

  // Crosses: three lines through the cursor in the mode's colour.
  struct Case {
    Mode mode;
    glm::ivec4 color;
  };
  for (const Case& c : {Case{Mode::Link, {0, 0, 255, 127}}, Case{Mode::Path, {0, 255, 0, 127}}}) {
    logic->SetMode(c.mode);
    logic->WaitForHelperGraph();
    frameAt();
    const std::vector<GeometryRenderer::Vertex> lines = Committed(r, r.GetGlowLines(), c.color);
    EXPECT_EQ(lines.size(), 6u) << int(c.mode);
    for (const auto& v : lines) EXPECT_LT(glm::distance(v.position, world), 0.011f);
  }
  controller->SetButton(kGrip, kPressed);
  frameAt();
  EXPECT_EQ(Committed(r, r.GetGlowLines(), {255, 0, 0, 127}).size(), 6u);
  controller->SetButton(kGrip, 0);
  Frame();

  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  logic->SetMode(Mode::Idle);
  frameAt();
  EXPECT_TRUE(r.GetSWCSpheres().empty());
  EXPECT_TRUE(r.GetGlowLines().empty());
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
}

// Assisted placement with settings no patch can come from (no GL patch in
// this session, patch sizes 0, negative, NaN, any channel number): nothing
// is placed, and no NaN reaches a stored node.
TEST_F(SWCLinking, AssistedPlacementWithoutAPatchPlacesNothing) {
  Open();
  Access access(Trace());
  for (const int channel : {1, 9, -3}) {
    for (const float size : {0.0f, -1.0f, std::nanf(""), 0.2f}) {
      SCOPED_TRACE(testing::Message() << "channel " << channel << " size " << size);
      ConfigManager::SetVariable("assistedTracingCh.R", channel);
      ConfigManager::SetVariable("patchSizeR", size);
      logic->SetMode(Mode::Idle);
      const size_t before = access.Vertices().size();
      ClickOn({3.0f, 3.0f, 3.0f});
      for (const SWCP::Vertex& v : access.Vertices()) {
        EXPECT_TRUE(std::isfinite(v.radius) && std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
      }
      if (!(size > 0.0f)) {
        EXPECT_EQ(access.Vertices().size(), before);
      }
    }
  }
}


// The analysis's pixels carried into the scene: for any turn of the
// controller the assisted point lies in the patch in front of the tip, at
// the world distance the pixels say, and the radius is the disc's radius in
// world units (a / 512 per pixel), whatever the project's scale.
TEST_F(SWCLinking, AssistedPointAndRadiusInWorldUnits) {
  Open();
  const glm::vec3 c(4.0f, 5.0f, 6.0f);
  const float a = 0.1f;  // patch side, world units
  for (const float turn : {0.0f, 0.7f, 2.5f}) {
    SCOPED_TRACE(testing::Message() << "turn " << turn);
    TipAt(c);
    controller->SetOrientation(glm::rotate(glm::mat4(1.0f), turn, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
    const glm::mat4 frame = logic->GetControllerFrame(controller);
    const glm::mat4 toWorld = project->GetTransformation()->GetCorrectedTransform();
    glm::vec3 point;
    float radius = 0.0f;
    SWCToolLogic::PlaceAssisted(c, frame, a, toWorld, 300, 100, std::sqrt(40.0f * 39.0f), point, radius);
    EXPECT_NEAR(radius, a * std::sqrt(40.0f * 39.0f) / 512.0f, 1e-5f);
    const glm::vec3 tip = glm::vec3(toWorld * glm::vec4(c, 1.0f));
    const glm::vec3 p = glm::vec3(toWorld * glm::vec4(point, 1.0f));
    // Across the controller by (300 / 512 - 0.5) a, ahead of it by 100 / 512 a.
    const glm::vec3 across = glm::normalize(glm::vec3(toWorld * frame[0]));
    const glm::vec3 ahead = -glm::normalize(glm::vec3(toWorld * frame[2]));
    EXPECT_NEAR(glm::dot(p - tip, across), (300.0f / 512.0f - 0.5f) * a, 1e-5f);
    EXPECT_NEAR(glm::dot(p - tip, ahead), 100.0f / 512.0f * a, 1e-5f);
    glm::vec3 none;
    float nan = 0.0f;
    SWCToolLogic::PlaceAssisted(c, frame, a, toWorld, 256, 256, std::nanf(""), none, nan);
    EXPECT_FALSE(std::isfinite(nan));
  }
}


// Assisted placement in a real session: a converted volume holding a bright
// tube along its z axis, the controller turned so that the patch in front of
// it cuts the tube across. The assisted point lies on the tube's axis (within
// a voxel) and the radius is the tube's (within 20%). One bright voxel far
// from the patch keeps the tube below the slice's full intensity: the ring
// medians leave out fully bright pixels.
TEST_F(SWCLinking, AssistedPointFindsTheTubesAxisAndRadius) {
  constexpr int kSide = 64;
  const glm::vec2 axis(40.0f, 24.0f);  // voxel column and row of the axis
  constexpr float kTubeRadius = 6.0f;  // voxels
  {
    const std::string tiff = Home() + "/tube.tif";
    ASSERT_EQ(vxtest::RunPython("import sys, numpy as np, tifffile\n"
                                "n = 64\n"
                                "z, y, x = np.mgrid[0:n, 0:n, 0:n]\n"
                                "v = np.where((x + 0.5 - 40) ** 2 + (y + 0.5 - 24) ** 2 < 36, 90, 0).astype(np.uint8)\n"
                                "v[0, 0, 0] = 255\n"
                                "tifffile.imwrite(sys.argv[1], v)\n",
                                {tiff})
                  .exitCode,
              0);
    vxtest::ConvertTiffToProject(tiff, Home() + "/projects", "Tube");
  }
  project = OpenVolume("Tube", "um");
  ITransformation& placement = *project->GetTransformation();
  placement.SetPosition({0.0f, 1.0f, -0.5f});
  placement.SetRotation(glm::mat4(1.0f));
  placement.SetScale(kProjectScale);
  placement.SetAxisCorrection(glm::vec3(1.0f));
  Trace().SetTransform(glm::mat4(1.0f));

  // Voxel (column, row, layer) to the project's own space, from its box.
  const ITransformation::Box box = placement.GetBoundingBox();
  const auto voxel = [&](glm::vec3 v) { return box.min + (v / float(kSide)) * (box.max - box.min); };
  const float voxelLength = (box.max.x - box.min.x) / float(kSide);
  ConfigManager::SetVariable("assistedTracingCh.R", 1);
  const float side = 20.0f * voxelLength * kProjectScale;  // the patch: 20 voxels wide, in world units
  ConfigManager::SetVariable("patchSizeR", 2.0f * side);

  // The controller's up axis along the tube: the patch spans the volume's x
  // and y. The tip 12 voxels before the axis and 3 beside it.
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::half_pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
  controller->SetOrientation(turn);
  const glm::vec3 onAxis = voxel({axis.x, axis.y, 32.0f});
  const glm::mat4 frame = logic->GetControllerFrame(controller);
  const glm::vec3 across = glm::normalize(glm::vec3(frame[0]));
  const glm::vec3 ahead = -glm::normalize(glm::vec3(frame[2]));
  const glm::vec3 target = onAxis - voxelLength * (3.0f * across + 12.0f * ahead);
  const QX::VRWorldTransform& vr = *m_core->GetVRWorldTransform();
  controller->SetPosition(vr.ToLocal(placement.LocalToWorld(target)));
  for (int i = 0; i < 3; ++i) {
    const glm::vec3 tip = logic->GetControllerTipPositionInProject(controller);
    controller->SetPosition(controller->m_position + vr.ToLocal(placement.LocalToWorld(target)) -
                            vr.ToLocal(placement.LocalToWorld(tip)));
  }
  ASSERT_LT(glm::distance(logic->GetControllerTipPositionInProject(controller), target), 1e-2f * voxelLength);
  logic->SetMode(Mode::Idle);
  for (int i = 0; i < 30; ++i) {
    Frame();
    project->Update(0.02f);
  }
  const glm::vec3 found = logic->GetAssistedPoint();
  EXPECT_LT(glm::length(glm::vec2(found - onAxis)), voxelLength);
  const float tube = kTubeRadius * voxelLength * kProjectScale;  // world units
  EXPECT_NEAR(logic->GetRadius(), tube, 0.2f * tube);
  // The next press places the node there, with that radius.
  Press(kTrigger);
  Release(kTrigger);
  Access access(Trace());
  ASSERT_EQ(access.Vertices().size(), 1u);
  const SWCP::Vertex& v = access.Vertices()[0];
  EXPECT_LT(glm::length(glm::vec2(float(v.x), float(v.y)) - glm::vec2(onAxis)), voxelLength);
  EXPECT_NEAR(v.radius, tube / kProjectScale, 0.2f * tube / kProjectScale);
}

}  // namespace
