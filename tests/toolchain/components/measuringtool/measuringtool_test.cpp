// The measuring tool as the factory builds it from the shipped tool list,
// on a converted project opened by the session: distances, angles, editing
// and deleting stored points, the scale bar, the readout picture and the
// panel of both hands.
#include "toolchain/components/measuringtool/measuringtoollogic.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/glcontext.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "toolchain/components/measuringtool/measuringtoolmenuhandler.h"
#include "toolchain/components/measuringtool/measuringtoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

namespace fs = std::filesystem;
using Controller = std::shared_ptr<vxtest::ScriptedController>;

// Button numbers as the tool's OnPress and OnRelease receive them. The same grip number also
// indexes the controller's held-button state in GripClick.
constexpr int kGrip = 2;
constexpr int kTrigger = 4;
constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
const glm::ivec4 kToolColour(0, 240, 15, 255);

// Fixture with one tool and one scripted controller per hand. In both arrays index 0 is the left
// hand and index 1 the right, and helpers that take a hand default to the right. The core owns the
// open project, so helpers that go through Manager() need one to be open.
class MeasuringTool : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so this one has to stop by
    // itself before it touches anything the base did not prepare.
    if (IsSkipped()) return;
    // The application gives the text engine its program; the fonts come
    // from Debian's DejaVu package (the build packs them).
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    // The link puts the fonts under the test's home directory, which the next line adds to the
    // resource search path, so a relative "fonts" path can be found there.
    fs::create_directory_symlink("/usr/share/fonts/truetype/dejavu", Home() + "/fonts");
    QX::FileSystem::AddResourcesSearchPath(QX::FileSystem::Path(Home()));
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    // The path is kept because tests close the project, then read its archive or open it again to
    // see what was really stored.
    projectPath = vxtest::MakeSmallProject(root, "Cell");
    OpenProject();
    // The factory gets a bare pointer to the core, so the core has to outlive it; TearDown keeps
    // that order.
    factory = std::make_unique<ToolFactory>(core.get());
    factory->LoadTools({});
    tools[1] = factory->GetRightTool("MeasuringTool");
    tools[0] = factory->GetLeftTool("MeasuringTool");
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference both
    // tools without checking them again.
    ASSERT_TRUE(tools[0] && tools[1]);
    for (int hand = 0; hand < 2; ++hand) {
      controllers[hand] = std::make_shared<vxtest::ScriptedController>("hand", hand + 1, hand == 1);
      controllers[hand]->m_isRight = hand == 1;
      tools[hand]->SetController(controllers[hand]);
    }
  }
  // Releases in the reverse order of creation: tools, their factory, then the core they point to.
  // It also runs after a skipped SetUp, where resetting the empty pointers does nothing. The text
  // engine is a singleton that outlives the test, so the program given to it in SetUp is taken
  // back before the base fixture shuts down.
  void TearDown() override {
    tools[0].reset();
    tools[1].reset();
    factory.reset();
    core.reset();
    TextEngine::GetInstance().SetShader(nullptr);
    TextEngine::GetInstance().Free();
    vxtest::ShippedSessionTest::TearDown();
  }

  // Used by SetUp and again by tests that reopen the file. The project stays in a unique_ptr until
  // it has opened, so a failed assertion destroys it and leaves the core as it was.
  void OpenProject() {
    auto project = std::make_unique<VoxelProject>(core.get(), false);
    project->Init();
    ASSERT_TRUE(project->OpenProjectFile(projectPath.c_str(), false));
    // Object and world coordinates agree, so world distances are object ones.
    project->GetTransformation()->SetTransform(glm::mat4(1.0f));
    // From here the core holds the project, and Project() and Manager() read it back from there.
    core->SetProject(project.release());
  }
  // Ends the life of the manager as well: references obtained from Manager() before this call must
  // not be used after it.
  void CloseProject() { core->SetProject(nullptr); }

  VoxelProject* Project() const { return core->GetCurrentProject(); }
  MeasuringToolManager& Manager() const { return *Project()->GetMeasuringToolManager(); }
  MeasuringToolLogic& Logic(int hand = 1) const { return *tools[hand]->GetComponent<MeasuringToolLogic>(); }
  // The casts here and in Menu() are dereferenced unchecked; AssembledFromTheShippedList is the
  // test that reports a wrong scene or handler type.
  MeasuringToolScene& Scene(int hand = 1) const { return *dynamic_cast<MeasuringToolScene*>(tools[hand]->GetScene()); }
  MeasuringToolMenuHandler& Menu(int hand = 1) const {
    return *dynamic_cast<MeasuringToolMenuHandler*>(tools[hand]->GetMenuHandler());
  }

  // Puts the hand's tip at a point of the project and runs a frame.
  void TipAt(const glm::vec3& p, int hand = 1) {
    // With no project open there is no transformation to apply, so the point is taken as a world
    // position.
    const glm::vec3 world = Project() ? Project()->GetTransformation()->LocalToWorld(p) : p;
    // Moves the controller back by the tip's offset so that the tip itself lands on the point: for
    // (3, 4, 20) the controller stands at (3, 4, 20.07).
    controllers[hand]->SetPosition(world + glm::vec3(0.0f, 0.0f, kTip));
    // Hovering, dragging and the live readout are worked out in the frame update, so moving the
    // controller without this call would leave them at the previous position.
    Logic(hand).Update(0.016f);
  }
  // Sends the press through the tool's components and returns whether it was handled. It does not
  // change the controller's own button state, which is why GripClick sets that separately.
  bool Press(int button, int hand = 1) {
    return tools[hand]->Dispatch(
        [&](const std::shared_ptr<ToolComponent>& c) { return c->OnPress(controllers[hand], nullptr, button); });
  }
  bool Release(int button, int hand = 1) {
    return tools[hand]->Dispatch(
        [&](const std::shared_ptr<ToolComponent>& c) { return c->OnRelease(controllers[hand], nullptr, button); });
  }
  // The frame at the new position comes before the press, so the press acts on what lies under the
  // tip there and not on what was hovered before.
  void Click(const glm::vec3& p, int hand = 1) {
    TipAt(p, hand);
    Press(kTrigger, hand);
    Release(kTrigger, hand);
  }
  // The grip is a held state that the tool reads while the trigger event arrives, so it is set
  // before the trigger press and cleared after the trigger release. The grip's own release event
  // follows last, as it would when a user lets go.
  void GripClick(const glm::vec3& p, int hand = 1) {
    TipAt(p, hand);
    controllers[hand]->SetButton(kGrip, QX::VR::IController::kPressed);
    Press(kTrigger, hand);
    Release(kTrigger, hand);
    controllers[hand]->SetButton(kGrip, 0);
    Release(kGrip, hand);
  }
  // Counts the pulses since the controller was made in SetUp, so tests that look at a single click
  // compare with a count taken just before it.
  size_t Pulses(int hand = 1) const { return controllers[hand]->GetHaptics().size(); }
  // One value per point, not per gap: the first point has length 0, and each later one holds the
  // distance from the point before it.
  static std::vector<float> Segments(const MeasuringToolManager::Measurement& m) {
    std::vector<float> out;
    for (const auto& a : m) out.push_back(a.segmentLength);
    return out;
  }
  // Whether the core's renderer holds a glow point of the tool's colour at w.
  bool TipPointDrawnAt(const glm::vec3& w) const {
    // Looks at whatever vertices the renderer has gathered so far, so a caller clears the renderer
    // first; otherwise a point from an earlier frame would count too. Alpha is not compared.
    for (const GeometryRenderer::Vertex& v : core->GetGeometryRenderer()->GetVertices()) {
      if (glm::distance(v.position, w) < 1e-4f && v.color[0] == 0 && v.color[1] == 240 && v.color[2] == 15)
        return true;
    }
    return false;
  }

  std::unique_ptr<Core> core;
  std::string projectPath;
  std::unique_ptr<ToolFactory> factory;
  std::shared_ptr<Tool> tools[2];
  Controller controllers[2];
};

void ExpectFloats(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
  // The size check must be fatal, since the loop indexes the actual values by the expected count.
  // It ends this helper, not the calling test.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4f) << what << " " << i;
}

TEST_F(MeasuringTool, AssembledFromTheShippedList) {
  for (int hand = 0; hand < 2; ++hand) {
    EXPECT_NE(tools[hand]->GetComponent<MeasuringToolLogic>(), nullptr);
    EXPECT_NE(dynamic_cast<MeasuringToolScene*>(tools[hand]->GetScene()), nullptr);
    EXPECT_NE(dynamic_cast<MeasuringToolMenuHandler*>(tools[hand]->GetMenuHandler()), nullptr);
    RadialMenuComponent* radial = tools[hand]->GetRadialMenu();
    ASSERT_NE(radial, nullptr);
    EXPECT_EQ(radial->GetButtonLabel(0), "Hide Measurements");
    EXPECT_EQ(radial->GetButtonLabel(2), "Angle Mode");
    EXPECT_EQ(radial->GetButtonLabel(3), "Finish Measurement");
    EXPECT_EQ(radial->GetButtonLabel(4), "Cancel");
  }
}

TEST_F(MeasuringTool, DistancesAreStoredWithTheirLengthsAndLabel) {
  // The points are chosen for whole lengths: (0,0,0) to (3,4,0) is 5, and on to (3,4,12) is 12,
  // which gives 17 in total.
  for (const glm::vec3& p : {glm::vec3(0, 0, 0), glm::vec3(3, 4, 0), glm::vec3(3, 4, 12)}) Click(p);
  EXPECT_EQ(Pulses(), 3u);
  EXPECT_NEAR(Logic().GetTotalLength(), 17.0f, 1e-4f);
  // A move without a click: the readout adds the open stretch from the last point to the tip, 8,
  // to the 17 already placed, while nothing new is stored.
  TipAt({3, 4, 20});
  EXPECT_NEAR(Scene().GetLocalLength(), 8.0f, 1e-4f);
  EXPECT_NEAR(Scene().GetTotalLength(), 25.0f, 1e-4f);

  Logic().FinishMeasurement();
  EXPECT_EQ(Logic().GetPointCount(), 0);
  ASSERT_EQ(Manager().GetMeasurements().size(), 1u);
  const MeasuringToolManager::Measurement& m = Manager().GetMeasurements()[0];
  ExpectFloats(Segments(m), {0, 5, 12}, "segments");
  std::vector<float> sums;
  for (const auto& a : m) sums.push_back(a.cumulativeLength);
  ExpectFloats(sums, {0, 5, 17}, "sums");
  ASSERT_EQ(Manager().GetLabelHandles().size(), 1u);
  const glm::vec3 label = Manager().GetLabelHandles()[0]->GetSecondPosition();
  // (3, 4, 6) is the middle of the last segment, from (3,4,0) to (3,4,12). The label's second
  // position is a fixed distance from it, and the direction is left open here.
  EXPECT_NEAR(glm::distance(label, glm::vec3(3, 4, 6)), MeasuringToolManager::kLabelOffset, 1e-4f);

  // One point finishes to nothing.
  Click({9, 9, 9});
  Logic().FinishMeasurement();
  EXPECT_EQ(Manager().GetMeasurements().size(), 1u);

  // The archive is read by a separate process, so the project is closed first. The reference m is
  // dead from this point on.
  CloseProject();
  // The closed project's metadata archive beside its block file.
  const std::string db = fs::path(projectPath).replace_extension(".vxm").string();
  const vxtest::ProcessResult dump = vxtest::RunOracle("measurement_records.py", {"dump", db, "default"});
  ASSERT_ORACLE_OK(dump);
  const Json::Value records = vxtest::ParseJson(dump.output);
  ASSERT_EQ(records["distances"].size(), 3u) << dump.output;
  // Each row is x, y, z, segment length, cumulative length. The last point, for example, is 12
  // away from its predecessor and 17 along the polyline.
  const float expected[3][5] = {{0, 0, 0, 0, 0}, {3, 4, 0, 5, 5}, {3, 4, 12, 12, 17}};
  for (int i = 0; i < 3; ++i) {
    // Record keys join the measurement's number and the point's number, both counted from 1, so
    // the first point is "1::1".
    const Json::Value& anchor = records["distances"]["1::" + std::to_string(i + 1)];
    for (int f = 0; f < 5; ++f) EXPECT_NEAR(anchor[f].asFloat(), expected[i][f], 1e-4f) << i << "," << f;
  }
  EXPECT_EQ(records["labels"].size(), 1u);
}

TEST_F(MeasuringTool, SingleSegmentsStoreAtTheSecondClick) {
  ConfigManager::SetVariable("measureLineSegments", true);
  Click({0, 0, 0});
  Click({0, 3, 0});
  // No FinishMeasurement here: with this setting the second click stores the pair and empties the
  // progress, so the third click below begins a new segment instead of extending the old one.
  ASSERT_EQ(Manager().GetMeasurements().size(), 1u);
  ExpectFloats(Segments(Manager().GetMeasurements()[0]), {0, 3}, "one segment");
  EXPECT_EQ(Logic().GetPointCount(), 0);
  Click({5, 0, 0});
  EXPECT_EQ(Logic().GetPointCount(), 1);
  EXPECT_EQ(Manager().GetMeasurements().size(), 1u);
}

TEST_F(MeasuringTool, CutPlanesRefuseCutAwayPoints) {
  ConfigManager::SetVariable("measureWithinCutplanes", true);
  // Only zero planes: nothing is cut away.
  Click({0, 0, -5});
  EXPECT_EQ(Logic().GetPointCount(), 1);
  // A point is kept when the plane's normal times the point, plus the last component, is not
  // negative. For z = 0.5 that is 0.5 - 1 = -0.5, refused; z = 1 gives exactly 0 and is still
  // kept.
  Project()->GetOctree()->SetCutPlaneObject(glm::vec4(0, 0, 1, -1), false);  // keeps z >= 1
  const struct {
    glm::vec3 p;
    bool kept;
  } cases[] = {{{1, 1, 0.5f}, false}, {{2, 2, 1}, true}, {{3, 3, 4}, true}, {{4, 4, -3}, false}};
  for (const auto& c : cases) {
    const int before = Logic().GetPointCount();
    const size_t pulses = Pulses();
    Click(c.p);
    EXPECT_EQ(Logic().GetPointCount(), before + (c.kept ? 1 : 0)) << c.p.z;
    // One pulse comes either way, so a refused click is felt too and the pulse count cannot tell a
    // kept point from a refused one.
    EXPECT_EQ(Pulses(), pulses + 1) << c.p.z;
  }
  ConfigManager::SetVariable("measureWithinCutplanes", false);
  Click({5, 5, -3});
  // The first click, the two kept cases and this one make 4. The first point at z = -5 stays
  // although the plane set later would cut it away, so the test applies at the click and not to
  // points already placed.
  EXPECT_EQ(Logic().GetPointCount(), 4);
}

TEST_F(MeasuringTool, HidingStoresADistanceAndDropsAngleClicks) {
  RadialMenuComponent& radial = *tools[1]->GetRadialMenu();
  Click({0, 0, 0});
  // Hiding ends the measurement in progress. What becomes of its points depends on how many there
  // are: a single point is dropped, two are stored further down.
  Logic().ToggleShowMeasurements();
  EXPECT_FALSE(Manager().GetShowMeasurements());
  EXPECT_EQ(radial.GetButtonLabel(0), "Show Measurements");
  EXPECT_TRUE(Manager().GetMeasurements().empty());  // one point is no measurement
  EXPECT_EQ(Logic().GetPointCount(), 0);

  Click({0, 0, 0});  // a press shows them again
  EXPECT_TRUE(Manager().GetShowMeasurements());
  Click({0, 2, 0});
  Logic().ToggleShowMeasurements();
  ASSERT_EQ(Manager().GetMeasurements().size(), 1u);
  ExpectFloats(Segments(Manager().GetMeasurements()[0]), {0, 2}, "stored on hiding");

  Logic().ToggleShowMeasurements();
  EXPECT_EQ(radial.GetButtonLabel(0), "Hide Measurements");
  Logic().ToggleAngleMode();
  Click({1, 5, 0});
  Click({0, 5, 0});
  // An angle needs three clicks, so the two made so far cannot be stored and are dropped, unlike
  // the two distance points above.
  Logic().ToggleShowMeasurements();
  EXPECT_EQ(Logic().GetAngleClickCount(), 0);
  EXPECT_TRUE(Manager().GetAngles().empty());
}

TEST_F(MeasuringTool, AnglesAgreeWithNumpyAndNeverNaN) {
  Logic().ToggleAngleMode();
  EXPECT_EQ(tools[1]->GetRadialMenu()->GetButtonLabel(2), "Distance Mode");
  // Each row is in click order: end of the first arm, vertex, end of the second arm. The expected
  // angles are 90, about 53.3, 0 and 180 degrees. In the collinear rows rounding can push the
  // cosine just past 1 or -1, where an unclamped arccos yields NaN.
  const glm::vec3 cases[][3] = {
      {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}},          {{2, 1, 0}, {0, 0, 0}, {1, 3, 2}},
      {{0.1f, 0.2f, 0.3f}, {0, 0, 0}, {0.3f, 0.6f, 0.9f}},  // collinear, same side
      {{1, 1, 1}, {0, 0, 0}, {-2, -2, -2}},                 // collinear, opposite sides
  };
  // The coordinates go over as one argument that the script splits into 3 by 3 groups. Six
  // decimals from to_string are enough for these values, which have one at most.
  std::string args;
  for (const auto& c : cases)
    for (const glm::vec3& p : c) args += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + " ";
  const vxtest::ProcessResult numpy = vxtest::RunPython(
      "import sys, numpy as np\n"
      "v = np.array(sys.argv[1].split(), dtype=np.float32).reshape(-1, 3, 3)\n"
      "for a, o, b in v:\n"
      "    u, w = (a - o) / np.linalg.norm(a - o), (b - o) / np.linalg.norm(b - o)\n"
      "    print(np.degrees(np.arccos(np.clip(np.dot(u, w), -1, 1))))\n",
      {args});
  ASSERT_ORACLE_OK(numpy);
  std::vector<float> expected;
  // Takes one number per line and relies on the newline that print puts after the last one; text
  // without a closing newline would be left out.
  for (size_t at = 0, end; (end = numpy.output.find('\n', at)) != std::string::npos; at = end + 1)
    expected.push_back(std::stof(numpy.output.substr(at, end - at)));
  ASSERT_EQ(expected.size(), std::size(cases));

  // Collinear points lie within the pick radius of one another: each angle
  // is measured at its own place.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const glm::vec3 shift(10.0f * static_cast<float>(i), 0, 0);
    Click(cases[i][0] + shift);
    Click(cases[i][1] + shift);
    TipAt(cases[i][2] + shift);  // the readout follows the tip before the third click
    // The tolerance is wide because arccos magnifies rounding near 0 and 180 degrees: a cosine one
    // float step below 1, about 6e-8, already gives 0.02 degrees.
    EXPECT_NEAR(Scene().GetAngle(), expected[i], 0.05f) << i;
    Click(cases[i][2] + shift);
    // The third click stores the angle by itself, with no finishing call, and leaves the tool
    // ready for the next row.
    ASSERT_EQ(Manager().GetAngles().size(), i + 1);
    const float stored = Manager().GetAngles()[i].angle;
    EXPECT_FALSE(std::isnan(stored));
    EXPECT_NEAR(stored, expected[i], 0.05f) << i;
  }
}

TEST_F(MeasuringTool, AClickOnTheVertexIsRefused) {
  Logic().ToggleAngleMode();
  Click({1, 0, 0});
  const size_t pulses = Pulses();
  Click({1, 0, 0});  // the vertex on the first point
  // An arm of length zero has no direction, so the click is refused and the count stays at 1. The
  // pulse still comes.
  EXPECT_EQ(Logic().GetAngleClickCount(), 1);
  EXPECT_EQ(Pulses(), pulses + 1);
  Click({0, 0, 0});
  // The tip rests on the vertex before the third click, so the live readout meets the zero-length
  // arm as well and must not divide by its length.
  TipAt({0, 0, 0});
  EXPECT_FALSE(std::isnan(Scene().GetAngle()));
  Click({0, 0, 0});  // the second arm's end on the vertex
  EXPECT_EQ(Logic().GetAngleClickCount(), 2);
  EXPECT_TRUE(Manager().GetAngles().empty());
  // The refused click left both earlier points in place, so one good click completes the angle
  // between +x and +z, 90 degrees.
  Click({0, 0, 1});
  ASSERT_EQ(Manager().GetAngles().size(), 1u);
  EXPECT_NEAR(Manager().GetAngles()[0].angle, 90.0f, 1e-3f);
}

TEST_F(MeasuringTool, DraggingAStoredPointMovesItAndTheReleaseStoresIt) {
  Manager().AddMeasurement({{0, 0, 0}, {3, 4, 0}, {3, 4, 12}}, {0, 5, 12});
  TipAt({3, 4, 0.004f});  // within the pick radius
  EXPECT_TRUE(Press(kTrigger));
  EXPECT_TRUE(Logic().IsEditing());
  // The readout shows the length up to the grabbed middle point, 5, not the whole polyline's 17.
  EXPECT_NEAR(Scene().GetTotalLength(), 5.0f, 1e-4f);
  TipAt({6, 8, 0});
  const MeasuringToolManager::Measurement& m = Manager().GetMeasurements()[0];
  // Moving a middle point changes the segments on both sides of it: (0,0,0) to (6,8,0) is 10, and
  // (6,8,0) to (3,4,12) is the root of 169, which is 13.
  ExpectFloats(Segments(m), {0, 10, std::sqrt(9.0f + 16.0f + 144.0f)}, "dragged");
  EXPECT_NEAR(Scene().GetLocalLength(), 10.0f, 1e-4f);
  EXPECT_NEAR(Scene().GetTotalLength(), 10.0f, 1e-4f);

  EXPECT_TRUE(Release(kTrigger));
  EXPECT_FALSE(Logic().IsEditing());
  EXPECT_EQ(Logic().GetPointCount(), 0);  // the release that ends an edit adds no point
  Click({20, 0, 0});
  EXPECT_EQ(Logic().GetPointCount(), 1);

  // Reopening reads the project from disk, so the length of 10 below shows that the release wrote
  // the dragged point and not just the copy in memory.
  CloseProject();
  OpenProject();
  ASSERT_EQ(Manager().GetMeasurements().size(), 1u);
  EXPECT_NEAR(Manager().GetMeasurements()[0][1].cumulativeLength, 10.0f, 1e-4f);
}

TEST_F(MeasuringTool, DraggingAnAngleVertexMeasuresItAgain) {
  Manager().AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  TipAt({0, 0, 0});
  Press(kTrigger);
  // The tool is still in distance mode; grabbing a point of an angle is what turns the readout to
  // angles.
  EXPECT_TRUE(Scene().GetIsAngleMode());
  EXPECT_NEAR(Scene().GetAngle(), 90.0f, 1e-3f);
  // From (1,1,0) the arms run to (1,0,0) and (0,1,0), along -y and -x, so the angle is again 90.
  // At (0.5,0.5,0) the vertex lies midway between the two ends and the arms point opposite ways,
  // giving 180.
  TipAt({1, 1, 0});  // now both arms point along the axes from (1, 1)
  EXPECT_NEAR(Manager().GetAngles()[0].angle, 90.0f, 1e-3f);
  TipAt({0.5f, 0.5f, 0});
  EXPECT_NEAR(Manager().GetAngles()[0].angle, 180.0f, 0.05f);
  EXPECT_NEAR(Scene().GetAngle(), 180.0f, 0.05f);
  Release(kTrigger);
  EXPECT_LT(glm::distance(Manager().GetAngles()[0].vertex, glm::vec3(0.5f, 0.5f, 0)), 1e-5f);
}

TEST_F(MeasuringTool, GripAndTriggerDeleteUnderTheTipOrDropTheProgress) {
  Manager().AddMeasurement({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {0, 1, 1});
  Manager().AddMeasurement({{0, 5, 0}, {1, 5, 0}}, {0, 1});
  Manager().AddAngle({0, 9, 1}, {0, 9, 0}, {1, 9, 0});

  // Over empty space: the points in progress go, nothing stored does.
  Click({7, 7, 7});
  Click({8, 7, 7});
  GripClick({9, 9, 9});
  EXPECT_EQ(Logic().GetPointCount(), 0);
  EXPECT_EQ(Manager().GetMeasurements().size(), 2u);

  GripClick({1, 0, 0});  // the middle point takes its whole polyline
  ASSERT_EQ(Manager().GetMeasurements().size(), 1u);
  // The first polyline is gone as a whole, so the second one has moved up to index 0.
  EXPECT_EQ(Manager().GetMeasurements()[0][0].position, glm::vec3(0, 5, 0));
  GripClick({1, 9, 0});  // an arm's end takes its angle
  EXPECT_TRUE(Manager().GetAngles().empty());
  EXPECT_FALSE(Logic().IsEditing());
  EXPECT_EQ(Logic().GetPointCount(), 0);
}

TEST_F(MeasuringTool, TheScaleBarIsGrabbedWithinAFifthOfItsLength) {
  Manager().PlaceScaleBar({20, 20, 20});
  // The position is read back instead of assuming that the bar sits exactly where it was asked
  // for.
  const glm::vec3 bar = Manager().GetScaleBarPosition();
  const float length = Manager().GetScaleBarLength();
  ASSERT_GT(length, 0.0f);
  // Puts a stored point right beside the bar, so that both compete for the press below. The bar
  // has to win: the press must start a grab and not an edit.
  Manager().AddMeasurement({bar + glm::vec3(0.005f, 0, 0), bar + glm::vec3(5, 0, 0)}, {0, 5});
  const struct {
    float share;
    bool hovered;
  } cases[] = {{0.0f, true}, {0.19f, true}, {0.21f, false}};
  for (const auto& c : cases) {
    TipAt(bar + glm::vec3(0, c.share * length, 0));
    EXPECT_EQ(Manager().GetIsScaleBarHighlighted(), c.hovered) << c.share;
  }
  TipAt(bar);
  // The first frame at the bar sets the hover and the second is the one examined, so the vertices
  // of the first are cleared away in between.
  core->GetGeometryRenderer()->Clear(false);
  TipAt(bar);  // hovered since the last frame: no tip point, and the press grabs the bar
  EXPECT_FALSE(TipPointDrawnAt(bar));

  Press(kTrigger);
  EXPECT_TRUE(Logic().IsGrabbingScaleBar());
  EXPECT_FALSE(Logic().IsEditing());
  // The jump is about 1.73 long. A drag in progress must not depend on the bar being hovered in
  // that frame, or it would be lost during a fast move.
  TipAt(bar + glm::vec3(1, 1, 1));  // beyond the reach in one frame: the release still ends the drag
  EXPECT_EQ(Manager().GetScaleBarPosition(), bar + glm::vec3(1, 1, 1));
  Release(kTrigger);
  EXPECT_FALSE(Logic().IsGrabbingScaleBar());
  EXPECT_EQ(Logic().GetPointCount(), 0);
}

TEST_F(MeasuringTool, ACaptureHidesTheTipAndStopsTheHover) {
  Manager().AddMeasurement({{0, 0, 0}, {1, 0, 0}}, {0, 1});
  // At the user's quality a capture keeps the view (no switch to the desktop).
  ConfigManager::SetVariable("useHighDataQuality", false);
  for (const bool capturing : {false, true}) {
    core->GetKeyFrameManager()->SetIsCapturing(capturing);
    // The pass without a capture leaves the point selected. Clearing it makes the second pass show
    // that no new hover is found, where an old selection would otherwise still read 1.
    Manager().ClearSelection(1);
    core->GetGeometryRenderer()->Clear(false);
    TipAt({1, 0, 0});
    EXPECT_EQ(TipPointDrawnAt({1, 0, 0}), !capturing);
    // In this check kind 0 means that nothing is selected and 1 a point of a distance measurement.
    EXPECT_EQ(Manager().GetSelection(1).kind, capturing ? 0 : 1);
  }
  core->GetKeyFrameManager()->SetIsCapturing(false);
  ConfigManager::ResetVariable("useHighDataQuality");
}

// The readout picture's text rows, found by colour in the kept PNG.
class MeasuringToolReadout : public MeasuringTool {
 protected:
  // Redraws the readout with the scene's current values, saves it as a PNG and lets the script
  // find the rows of text in each colour. The checks are non-fatal because a fatal one needs a
  // function that returns void.
  Json::Value Rows(const std::string& name) {
    Scene().Update(0.016f);
    int width = 0, height = 0;
    const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(Scene().GetScreen(), width, height);
    EXPECT_EQ(width, 150);
    EXPECT_EQ(height, 75);
    const std::string path = vxtest::TestPicturePath(name);
    EXPECT_TRUE(vxtest::WritePng(path, width, height, &pixels[0].x));
    const vxtest::ProcessResult rows = vxtest::RunOracle("readout_rows.py", {path});
    EXPECT_ORACLE_OK(rows);
    return vxtest::ParseJson(rows.output);
  }
  // One band of the ink whose rows lie within [top, bottom].
  static void ExpectBand(const Json::Value& bands, int index, int top, int bottom, const std::string& what) {
    // A band is top row, bottom row, left column. The index is checked fatally before the entries
    // are read.
    ASSERT_GT(bands.size(), static_cast<Json::ArrayIndex>(index)) << what;
    EXPECT_GE(bands[index][0].asInt(), top) << what;
    EXPECT_LE(bands[index][1].asInt(), bottom) << what;
    EXPECT_GE(bands[index][2].asInt(), 9) << what;  // text starts at x = 10
  }
};

TEST_F(MeasuringToolReadout, DistanceAngleAndNoProject) {
  // The values are put straight into the scene, and Rows() updates the scene alone, so no frame of
  // the logic replaces them with lengths of its own.
  Scene().SetLocalLength(5.0f);
  Scene().SetTotalLength(17.25f);
  const Json::Value distance = Rows("measuring_readout_distance");
  ASSERT_EQ(distance["green"].size(), 1u) << distance;
  ExpectBand(distance["green"], 0, 6, 24, "Distance Mode");
  ASSERT_EQ(distance["white"].size(), 2u) << distance;
  ExpectBand(distance["white"], 0, 30, 50, "Local");
  ExpectBand(distance["white"], 1, 51, 70, "Total");
  // The two numbers are told from their labels by colour. The first must begin over 20 pixels to
  // the right of where its label begins.
  ASSERT_EQ(distance["yellow"].size(), 2u) << distance;
  EXPECT_GT(distance["yellow"][0][2].asInt(), distance["white"][0][2].asInt() + 20);  // the number after the label
  EXPECT_EQ(distance["red"].size(), 0u);

  Scene().SetIsAngleMode(true);
  Scene().SetAngle(90.0f);
  const Json::Value angle = Rows("measuring_readout_angle");
  ASSERT_EQ(angle["green"].size(), 1u) << angle;
  ExpectBand(angle["green"], 0, 6, 24, "Angle Mode");
  ASSERT_EQ(angle["white"].size(), 1u) << angle;
  ExpectBand(angle["white"], 0, 30, 52, "Angle");
  EXPECT_EQ(angle["yellow"].size(), 1u);

  // Without a project the picture holds a single red message. The sum at the end shows that no row
  // of the earlier modes is left over from the previous drawing.
  CloseProject();
  const Json::Value none = Rows("measuring_readout_noproject");
  ASSERT_EQ(none["red"].size(), 1u) << none;
  ExpectBand(none["red"], 0, 14, 36, "Load Project");
  EXPECT_EQ(none["green"].size() + none["white"].size() + none["yellow"].size(), 0u);
}

TEST_F(MeasuringToolReadout, TheDisplayShowsOnlyTheReadout) {
  tools[1]->LoadControllerModelIfNeeded();
  QX::SceneNode* display = Scene().GetDisplayNode();
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(display->m_visible);
  QX::FBO target;  // there is no window framebuffer to draw into
  ASSERT_EQ(target.Init(64, 64, true, false, true, false), 0);
  target.Bind();
  QX::Camera camera;
  QX::RenderQueue queue;
  // Errors raised by earlier GL calls stay queued until they are read, so they are drained here;
  // whatever is found at the end then comes from the calls below.
  while (glGetError() != GL_NO_ERROR) {
  }
  Scene().Render(queue, camera);
  QX::FBO::BindDefault();
  // The display node is hidden both before and after rendering, so drawing the readout must not
  // leave it switched on for others who walk the scene.
  EXPECT_FALSE(display->m_visible);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(MeasuringTool, ThePanelAndTheRadialSwitchAgree) {
  std::unique_ptr<Widget> panels[2];
  for (int hand = 0; hand < 2; ++hand) {
    panels[hand].reset(Menu(hand).LoadMenu());
    ASSERT_NE(panels[hand], nullptr);
  }
  // Looks the box up afresh on each call. The result is null when the name is missing or belongs
  // to another kind of widget.
  const auto box = [this](int hand, const char* name) {
    return dynamic_cast<CheckBox*>(Menu(hand).GetMenuRoot()->GetChildByName(name));
  };
  ASSERT_NE(box(1, "angle_tool_checkbox"), nullptr);

  Logic().ToggleAngleMode();  // the radial switch updates the panel
  EXPECT_TRUE(box(1, "angle_tool_checkbox")->IsChecked());
  EXPECT_TRUE(Scene().GetIsAngleMode());
  QX::BasicEvents::GUIAction action;
  action.action = "angle_tool";  // the panel's switch updates the mode
  Menu().EventReceiver_OnEvent(action);
  EXPECT_FALSE(Manager().GetIsAngleMode());
  EXPECT_FALSE(Scene().GetIsAngleMode());

  // A setting on the right hand refreshes the left hand's box, once.
  action.action = "measure_line_segments";
  action.value = 1;
  // The action changes the shared setting at once, but the left panel's box follows in that
  // panel's own Update; an update of the right panel does not touch it.
  Menu(1).EventReceiver_OnEvent(action);
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("measureLineSegments"));
  EXPECT_FALSE(box(0, "measure_line_segments_checkbox")->IsChecked());
  Menu(1).Update(0.016f);
  EXPECT_FALSE(box(0, "measure_line_segments_checkbox")->IsChecked());
  Menu(0).Update(0.016f);
  EXPECT_TRUE(box(0, "measure_line_segments_checkbox")->IsChecked());
  // The box is set against the setting on purpose. If the panel copied the setting in every frame,
  // the next Update would check it again; staying unchecked shows that the refresh happens once
  // per change.
  box(0, "measure_line_segments_checkbox")->SetChecked(false);
  Menu(0).Update(0.016f);
  EXPECT_FALSE(box(0, "measure_line_segments_checkbox")->IsChecked());

  Manager().AddMeasurement({{0, 0, 0}, {1, 0, 0}}, {0, 1});
  Manager().AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  // Both undo actions go through the left panel although the right hand has been used so far: the
  // stored measurements belong to the project's manager, which the hands share.
  for (const char* name : {"measuring_undo", "angle_undo"}) {
    action.action = name;
    Menu(0).EventReceiver_OnEvent(action);
  }
  EXPECT_TRUE(Manager().GetMeasurements().empty());
  EXPECT_TRUE(Manager().GetAngles().empty());
}

TEST_F(MeasuringTool, ALayoutWithoutAWidgetLeavesItsControlInert) {
  // A layout of the test's own, found before the shipped one.
  std::string layout = vxtest::ReadFile(std::string(VOXENTA_DATA_DIR) + "/Menus/MeasuringToolMenu.xml");
  const std::string name = "measure_line_segments_checkbox";
  // The 6 is the length of name=" in front of the widget's name. The closing quote lies outside
  // the replaced range and is kept. Should the name be absent from the layout, replace throws and
  // the test fails.
  layout.replace(layout.find("name=\"" + name), name.size() + 6, "name=\"renamed_checkbox");
  fs::create_directories(fs::path(Home()) / "TestMenus");
  vxtest::WriteFile(Home() + "/TestMenus/MeasuringToolMenu.xml", layout);
  QX::FileSystem::AddResourcesSearchPath(Home());
  const std::string shipped = GUILoader::GetInstance().GetDirectory();
  GUILoader::GetInstance().SetDirectory("TestMenus/");
  // Capturing starts before the menu is loaded, since the missing widget is reported during
  // loading, and the count below expects exactly one such message.
  vxtest::LogCapture log;
  std::unique_ptr<Widget> root(Menu().LoadMenu());
  // The loader is shared by the whole process, so its directory is put back before the assertion,
  // which could otherwise leave the test's own directory set.
  GUILoader::GetInstance().SetDirectory(shipped);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(log.Count(name), 1);
  QX::BasicEvents::GUIAction action;
  action.action = "measure_line_segments";
  action.value = 1;
  // The change comes from the left hand, so the right panel has a refresh due in its next Update,
  // for a box that it does not have. The update must pass over it and the setting must still hold.
  Menu(0).EventReceiver_OnEvent(action);
  Menu().Update(0.016f);
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("measureLineSegments"));
}

TEST_F(MeasuringTool, WithoutAProjectNothingIsHandled) {
  CloseProject();
  EXPECT_FALSE(Press(kTrigger));
  EXPECT_FALSE(Release(kTrigger));
  // The tools outlive the project, so these calls reach logic that has no manager to work with.
  // They must return without effect, and no pulse may be given.
  Logic().FinishMeasurement();
  Logic().ToggleAngleMode();
  Logic().Update(0.016f);
  EXPECT_EQ(Pulses(), 0u);
}

// One hand drags a point while the other deletes, undoes and clears what it
// names: the drag ends and never writes through what is gone.
class MeasuringToolHardening : public MeasuringTool {};

TEST_F(MeasuringToolHardening, AnEditEndsWhenTheOtherHandRemovesItsPoint) {
  QX::BasicEvents::GUIAction action;
  // Four ways in which the dragged record can go away. The first three remove it, by the left
  // hand's grip click or its panel; the last makes the manager load its contents anew from the
  // project's database, which replaces the records an edit refers to.
  const struct {
    const char* what;
    std::function<void()> remove;
  } cases[] = {
      {"delete", [&] { GripClick({1, 0, 0}, 0); }},
      {"undo", [&] { action.action = "measuring_undo"; Menu(0).EventReceiver_OnEvent(action); }},
      {"clear", [&] { action.action = "measuring_clear"; Menu(0).EventReceiver_OnEvent(action); }},
      {"shared state", [&] { Manager().InjectDB(Project()->GetProject().GetDBAccessor()); }},
  };
  for (const auto& c : cases) {
    Manager().ClearMeasurements();
    // The 40 fillers lie far from the tip and come first, so the dragged measurement has index 40
    // and is the newest, the one undo removes. A stale index would then point past the end of the
    // list.
    for (int i = 0; i < 40; ++i) Manager().AddMeasurement({{50, 0, float(i)}, {51, 0, float(i)}}, {0, 1});
    Manager().AddMeasurement({{0, 0, 0}, {1, 0, 0}}, {0, 1});
    TipAt({0, 0, 0});
    ASSERT_TRUE(Press(kTrigger)) << c.what;
    ASSERT_TRUE(Logic().IsEditing()) << c.what;
    // One frame of real dragging, so that the edit is under way when the point disappears.
    TipAt({0, 0, 0.5f});
    c.remove();
    // The first frame after the removal has to notice that the target is gone. It ends the edit
    // without writing the new position, and the loop below looks for (0, 0, 1) in what remains.
    TipAt({0, 0, 1});
    EXPECT_FALSE(Logic().IsEditing()) << c.what;
    // The trigger is still down from the edit that ended early, so its release must not be taken
    // for a click that places a new point.
    Release(kTrigger);
    EXPECT_EQ(Logic().GetPointCount(), 0) << c.what;
    for (const auto& m : Manager().GetMeasurements())
      for (const auto& a : m) EXPECT_NE(a.position, glm::vec3(0, 0, 1)) << c.what;
  }
}

}  // namespace
