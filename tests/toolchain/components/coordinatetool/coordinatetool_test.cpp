// The coordinate tool on a converted project: the readout lines against
// numpy's tip, the switch between world and project coordinates, the screen
// picture, the crosshair, the tip point, and units that are not plain text.
#include "toolchain/components/coordinatetool/coordinatereaderscene.h"
#include "toolchain/components/coordinatetool/coordinatetoolmenuhandler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/crosshair.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "support/volumetool.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

// Puts a scripted controller, the user's placement and a project's placement at fixed, skewed
// poses, then compares what the coordinate tool shows and does with figures worked out separately
// in Python. The fixture builds the tool without a project, so a test opens one through Open with
// the unit it needs. Input goes in as button releases, and the readout is compared after an
// Update. Tests that look at glyphs or text widths set up the text engine first.
constexpr int kTouchpad = QX::VR::IController::Touchpad;
constexpr int kTrigger = QX::VR::IController::Trigger;

// The user's placement, the project's and the controller's pose: nothing
// axis-aligned, so a wrong order or sign shows.
const glm::vec3 kWorldPosition(0.5f, -0.25f, 0.1f);
// Angles are in radians. The user's and the project's turns are about z, the controller's tilt is
// about x, matching rz and rx in the script.
const float kWorldTurn = 0.3f;
const glm::vec3 kProjectPosition(0.1f, 0.2f, 1.0f);
const float kProjectTurn = 0.5f;
const float kProjectScale = 0.05f;
const glm::vec3 kControllerPosition(0.31f, 1.12f, -0.43f);
const float kControllerTilt = 0.7f;

// The world and object tips as numpy computes them, each formatted as the
// readout's second line.
const char* const kTipScript =
    "import sys, math, json, numpy as np\n"
    "def rz(a):\n"
    "    c, s = math.cos(a), math.sin(a)\n"
    "    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])\n"
    "def rx(a):\n"
    "    c, s = math.cos(a), math.sin(a)\n"
    "    return np.array([[1.0, 0, 0], [0, c, -s], [0, s, c]])\n"
    "wp, wt, pp, pt, ps, cp, ct = json.loads(sys.argv[1])\n"
    "tip = np.array(cp) + rx(ct) @ np.array([0, 0, -0.07])\n"
    "world = rz(wt) @ tip + np.array(wp)\n"
    "obj = rz(pt).T @ (world - np.array(pp)) / ps\n"
    "line = lambda v: '<n>'.join('<c#a0a010ff>%.2f</c>' % x for x in v)\n"
    "print(json.dumps({'world': line(world), 'object': line(obj), 'tip': list(obj)}))\n";

class CoordinateTool : public vxtest::VolumeToolTest {
 protected:
  void SetUp() override {
    VolumeToolTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked again
    // before the core is used.
    if (IsSkipped()) return;
    m_controller = std::make_shared<vxtest::ScriptedController>("right", 1, true);
    m_tool = std::make_unique<Tool>(m_core.get(), "CoordinateTool");
    m_tool->SetIsRight(true);
    m_tool->SetController(m_controller);
    m_tool->AddComponent<DefaultToolDevices>()->SetControllers({}, nullptr, m_controller);
    m_scene = m_tool->AddComponent<CoordinateReaderScene>();
    m_scene->Initialise(pugi::xml_node());
    m_menu = m_tool->AddComponent<CoordinateToolMenuHandler>();

    QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
    world.SetPosition(kWorldPosition);
    world.SetRotation(kWorldTurn);
    m_controller->SetPose(kControllerPosition, glm::rotate(glm::mat4(1.0f), kControllerTilt, glm::vec3(1, 0, 0)));
  }
  // The tool was given the core's plain pointer, so it goes before the base takes its own state
  // down. gtest calls this after a skip too, where resetting the empty pointer does nothing.
  void TearDown() override {
    m_tool.reset();
    VolumeToolTest::TearDown();
  }

  VoxelProject* Open(const std::string& unit) {
    VoxelProject* project = OpenVolume("Coordinates", unit);
    ITransformation& placement = *project->GetTransformation();
    placement.SetPosition(kProjectPosition);
    placement.SetRotation(glm::rotate(glm::mat4(1.0f), kProjectTurn, glm::vec3(0, 0, 1)));
    placement.SetScale(kProjectScale);
    // The script has no term for an axis correction, so it is set to one on all three axes.
    placement.SetAxisCorrection(glm::vec3(1.0f));
    return project;
  }

  // Hands the constants to the script as one JSON argument. The tip lies 0.07 along the
  // controller's -z; tilted by 0.7 it is at (0.31, 1.165, -0.484), which the user's placement
  // takes to (0.45, 0.95, -0.38) in world metres. Undoing the project's position, turn and scale
  // of 0.05 gives (13.41, 9.87, -27.67) in object units.
  Json::Value Numpy() {
    char pose[512];
    // Nine significant digits bring a float back unchanged, so Python starts from the same values
    // the fixture sets.
    std::snprintf(pose, sizeof pose, "[[%.9g,%.9g,%.9g],%.9g,[%.9g,%.9g,%.9g],%.9g,%.9g,[%.9g,%.9g,%.9g],%.9g]",
                  kWorldPosition.x, kWorldPosition.y, kWorldPosition.z, kWorldTurn, kProjectPosition.x,
                  kProjectPosition.y, kProjectPosition.z, kProjectTurn, kProjectScale, kControllerPosition.x,
                  kControllerPosition.y, kControllerPosition.z, kControllerTilt);
    const vxtest::ProcessResult result = vxtest::RunPython(kTipScript, {pose});
    EXPECT_ORACLE_OK(result);
    return vxtest::ParseJson(result.output);
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const ControllerReadout::Line& line : m_scene->GetTablet().GetLines()) lines.push_back(line.first);
    return lines;
  }
  bool Release(int button) { return m_scene->OnRelease(m_controller, nullptr, button); }

  std::shared_ptr<vxtest::ScriptedController> m_controller;
  std::unique_ptr<Tool> m_tool;
  CoordinateReaderScene* m_scene = nullptr;
  CoordinateToolMenuHandler* m_menu = nullptr;
};

TEST_F(CoordinateTool, ReadsTheTipInWorldMetresOrInTheProjectsUnit) {
  Open("um");
  const Json::Value expected = Numpy();
  struct Step {
    int releases;  // touchpad releases before the update
    std::string first;
    std::string second;
  };
  // The steps build on one another: the releases toggle world, object and world again on the same
  // scene, so their order matters.
  const std::vector<Step> steps = {
      {0, "CoordSys: <c#a0a010ff>World / m</c>", expected["world"].asString()},
      {1, "CoordSys: <c#a0a010ff>Object / um</c>", expected["object"].asString()},
      {1, "CoordSys: <c#a0a010ff>World / m</c>", expected["world"].asString()},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.releases; ++i) EXPECT_TRUE(Release(kTouchpad));
    m_scene->Update(0.01f);
    // Both sides are rounded to two decimals, so the strings are compared whole, colour markup and
    // line breaks included.
    EXPECT_EQ(Lines(), (std::vector<std::string>{step.first, step.second})) << step.first;
  }
  EXPECT_EQ(m_scene->GetTablet().GetStyle(), "Small");
}

TEST_F(CoordinateTool, TheScreenShowsTheTwoLinesInTheirRows) {
  UseTextEngine();
  Open("um");
  m_scene->Update(0.01f);
  int width = 0, height = 0;
  std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(m_scene->GetTablet().GetFramebuffer(), width, height);
  // The row bands in the script assume this size, and the size checks also make sure that
  // pixels[0] exists.
  ASSERT_EQ(width, 150);
  ASSERT_EQ(height, 75);
  const std::string path = vxtest::TestPicturePath("coordinate_readout_world");
  ASSERT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
  // Goes back to the fixture's target after the tablet's framebuffer was read.
  m_target.Bind();
  // The first line stands on row 20, the three numbers from row 40 down.
  const vxtest::ProcessResult bands = vxtest::RunPython(
      "import sys, json\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert('RGB')\n"
      "w, h = im.size\n"
      "px = im.load()\n"
      "lit = lambda a, b: sum(1 for y in range(a, b) for x in range(w) if max(px[x, y]) > 80)\n"
      "yellow = sum(1 for y in range(28, h) for x in range(w) if px[x, y][0] > 80 and px[x, y][2] < px[x, y][0] / 2)\n"
      "print(json.dumps({'first': lit(10, 23), 'numbers': lit(30, h), 'above': lit(0, 8), 'yellow': yellow}))\n",
      {path});
  ASSERT_ORACLE_OK(bands);
  const Json::Value rows = vxtest::ParseJson(bands.output);
  EXPECT_GT(rows["first"].asInt(), 30) << rows;
  EXPECT_GT(rows["numbers"].asInt(), 60) << rows;
  // The label colour a0a010 is (160, 160, 16): red is over 80 and blue under half of it, so it
  // counts as yellow, while white text does not.
  EXPECT_GT(rows["yellow"].asInt(), 30) << rows;
  EXPECT_EQ(rows["above"].asInt(), 0) << rows;
}

TEST_F(CoordinateTool, TheTriggerPutsTheCrosshairAtTheTipOfAVolumeOnly) {
  EXPECT_FALSE(Release(kTrigger)) << "no project: nothing to move";
  VoxelProject* project = Open("um");
  const Json::Value expected = Numpy();
  // The release reports false although it moves the crosshair, so the result is checked through
  // the position.
  EXPECT_FALSE(Release(kTrigger));
  const glm::vec3 at = project->GetCrosshair()->GetPosition();
  // Compared with the unrounded object tip, about (13.41, 9.87, -27.67), not with the two decimals
  // of the readout.
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(at[axis], expected["tip"][axis].asFloat(), 1e-4f) << axis;
  EXPECT_FALSE(Release(QX::VR::IController::Grip));
}

TEST_F(CoordinateTool, MarksTheTipExceptDuringACaptureWhileTheScreenFollows) {
  Open("um");
  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  renderer.Clear(false);
  m_scene->Update(0.01f);
  ASSERT_EQ(renderer.GetGlowPoints().size(), 1u);
  // Glow points are indices into the vertex list. The reference is used up before the next Clear
  // empties the renderer.
  const GeometryRenderer::Vertex& point = renderer.GetVertices()[renderer.GetGlowPoints()[0]];
  const glm::vec3 tip = m_scene->GetControllerTipPosition(m_controller);
  EXPECT_EQ(point.position, tip);
  EXPECT_FLOAT_EQ(point.size, CoordinateReaderScene::kTipPointSize);
  EXPECT_EQ(std::vector<int>(point.color, point.color + 4), (std::vector<int>{255, 0, 0, 255}));

  m_core->GetKeyFrameManager()->SetIsCapturing(true);
  renderer.Clear(false);
  const std::string before = Lines().at(1);
  // Half a metre along the controller space's x becomes about 0.48 in x and 0.15 in y after the
  // user's turn of 0.3, enough to change the two-decimal text.
  m_controller->SetPosition(kControllerPosition + glm::vec3(0.5f, 0.0f, 0.0f));
  m_scene->Update(0.01f);
  EXPECT_TRUE(renderer.GetGlowPoints().empty());
  EXPECT_NE(Lines().at(1), before) << "the screen still follows the tip";
  m_core->GetKeyFrameManager()->SetIsCapturing(false);
}

TEST_F(CoordinateTool, HostileUnitsAreShownAsTextCutToTheScreen) {
  UseTextEngine();
  const std::string overlong(200, 'u');
  struct Case {
    std::string unit;
    std::string shown;  // empty: only checked to fit
  };
  // A less-than sign comes back as the three UTF-8 bytes of a single angle quote, so the unit
  // cannot open a markup tag. The literals are split after B9 because a hex escape would swallow a
  // following hex digit such as the b.
  const std::vector<Case> cases = {
      {"%s%n%x", "%s%n%x"},
      {"<n>", "\xE2\x80\xB9" "n>"},
      {"a<b>", "a\xE2\x80\xB9" "b>"},
      {"<c#ff0000ff>um</c>", ""},
      {overlong, ""},
  };
  TextEngine& engine = TextEngine::GetInstance();
  for (const Case& c : cases) {
    const std::string shown = CoordinateReaderScene::ShownUnit("Object", c.unit);
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown) << c.unit;
    }
    EXPECT_EQ(shown.find('<'), std::string::npos) << c.unit;
    const std::string line = "CoordSys: <c#a0a010ff>Object / " + shown + "</c>";
    // Measured with the readout's own style and prefix: 140 pixels of the 150 wide screen.
    EXPECT_LE(engine.MeasureText(line, glm::ivec4(255), engine.GetStyleIndex("Small")).x, 140) << c.unit;
  }
  const std::string cut = CoordinateReaderScene::ShownUnit("Object", overlong);
  // The 200 letters come back as 4 to 39 bytes: cut, but not emptied.
  EXPECT_GT(cut.size(), 3u);
  EXPECT_LT(cut.size(), 40u);

  // Shown through the tool: the unit stays text on the screen's first line.
  Open("%s<b>");
  // One release switches to object coordinates, where the project's unit is shown; the world line
  // has a fixed m.
  EXPECT_TRUE(Release(kTouchpad));
  m_scene->Update(0.01f);
  // The %s comes through as typed, so the unit is not read as a format string.
  EXPECT_EQ(Lines().at(0), "CoordSys: <c#a0a010ff>Object / %s\xE2\x80\xB9" "b></c>");
}

TEST_F(CoordinateTool, ThePanelIsTheShippedLayout) {
  // Fatal on null, because the next line goes through the menu root that loading provides.
  ASSERT_NE(m_menu->LoadMenu(), nullptr);
  EXPECT_EQ(m_menu->GetMenuRoot()->GetName(), "CoordinateToolMenu");
}

}  // namespace
