// The mesh review tool on a project with three stored cubes under the tags
// "a", "b" and "c", driven by a scripted controller: starting a review from
// the panel, grading, strokes at the tip and by laser (the laser's hit
// checked by a numpy oracle), the eraser, undo, the stored review (read back
// by the plyvel and json oracle), the tablet screen read back from its
// framebuffer, and the tool without review mode.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/meshset/meshprojectfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/meshreviewmenustate.h"
#include "projects/itransformation.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "toolchain/components/meshreviewtool/meshreviewtoollogic.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolmenuhandler.h"
#include "toolchain/components/meshreviewtool/meshreviewtoolscene.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "vrscene/vrselector.h"

namespace {

using Marker = MeshReviewPointManager::PointMarker;
using Logic = MeshReviewToolLogic;
constexpr int kTrigger = QX::VR::IController::Trigger;
// A held trigger reports both bits. The headset test later leaves only the touched bit set, which
// counts as a finger resting on a trigger that is up.
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;
// Cube "c" (cell:2) in review space.
const glm::vec3 kCubeC(6.0f, 0.0f, 0.0f);

// The fourth component is 1 so that the matrix's translation applies. The result is not divided by
// w, so this suits affine matrices only.
glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

// The tool is put together by hand, component by component, so that a test can reach the logic,
// scene and menu directly. Frames are driven by calling the components' Update, and button and
// panel events are handed straight to the component that takes them.
class MeshReviewTool : public vxtest::MeshProjectTest {
 protected:
  void SetUp() override {
    MeshProjectTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's SetUp, so it has to be asked for
    // here. Going on would use a core or an archive that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", m_archive, "3"}));
    // The tags are written while no project holds the database. Each cube gets one tag of its own,
    // cell:0 "a", cell:1 "b" and cell:2 "c", so grading or marking a tag concerns exactly one
    // cube.
    WithClosedDB([](ProjectIO::DBAccessor& db) {
      db.PutStringList(Key("meshTags"), {"a", "b", "c"});
      const char* tags[] = {"a", "b", "c"};
      for (int i = 0; i < 3; ++i) db.PutStringList(Key("meshSpecificTags::cell:" + std::to_string(i)), {tags[i]});
    });
    OpenProject();
    vxtest::UseSystemFonts(*m_core, Home());
    // The text engine is one shared instance, so the shader given to it here has to be taken back
    // in TearDown before the next test starts.
    TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));

    tool = std::make_unique<Tool>(m_core.get(), "MeshReviewTool");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    tool->SetController(controller);
    tool->AddComponent<DefaultToolDevices>();
    radial = tool->AddComponent<RadialMenuComponent>();
    tool->AddComponent<LinePointerComponent>();
    scene = tool->AddComponent<MeshReviewToolScene>();
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<Logic>();
    logic->Initialise(pugi::xml_node());
    menu = tool->AddComponent<MeshReviewToolMenuHandler>();
  }
  void TearDown() override {
    // The tool was built on the core's pointer and its components reach into the project, so it
    // goes first, while both still exist.
    tool.reset();
    // A test may have installed a callback that captures its own local counter by reference. Left
    // in place, it would be called with that counter gone.
    ConfigManager::SetVariableChangedCallback(nullptr);
    // The core is null when SetUp ended early, and TearDown runs even then.
    if (m_core) Close();
    TextEngine::GetInstance().SetShader(nullptr);
    TextEngine::GetInstance().Free();
    MeshProjectTest::TearDown();
  }

  void OpenProject() {
    // Also called in mid-test after Close(), when it replaces the project pointer. Tag and mesh
    // pointers fetched before that belong to the closed project and must be fetched again.
    m_project = Open();
    ASSERT_TRUE(LoadAll(m_project));
    ASSERT_EQ(Set().GetMeshes().size(), 3u);
  }
  MeshSet& Set() { return *m_project->GetMeshSetPtr(); }
  MeshReviewPointManager& Review() { return *m_project->GetMeshReviewPointManager(); }
  std::shared_ptr<MeshTag> Tag(const std::string& name) { return m_project->GetMeshManager()->GetTags()[name]; }
  MenuStateMachine& Menus() { return *m_core->GetMenuStateMachine(); }
  GeometryRenderer& Geometry() { return *m_core->GetGeometryRenderer(); }
  // From review space, in which the cubes lie three units apart, to the world. It is asked for
  // afresh at each use because tests change the project's scale on the way.
  glm::mat4 W() { return Set().GetWorldTransform(); }
  // Review mode on with the tag current, as the menu's row buttons do.
  void Reviewing(const std::string& name) {
    Set().SetReviewMode(true);
    Set().SetCurrentTag(Tag(name));
  }

  // One frame: the project's managers, then the tool.
  void Frame(float dt = 0.016f) {
    // Emptying the renderer first means that the vertices, billboards and glow points counted
    // after a frame come from that frame alone.
    Geometry().Clear(true);
    // The managers run before the logic, so a marker placed by the logic in one frame is first
    // seen by them in the next.
    m_project->Update(dt);
    logic->Update(dt);
    scene->Update(dt);
  }
  // The controller, unturned, with its tip at a world point.
  void TipAt(const glm::vec3& world) {
    controller->SetOrientation(glm::mat4(1.0f));
    // With no rotation the tip lies 0.07 along -z from the controller's position, so the position
    // is set back by 0.07 along +z. The offset is added after the conversion to local space
    // because it is a length on the controller, not in the world.
    controller->SetPosition(m_core->GetVRWorldTransform()->ToLocal(world) + glm::vec3(0.0f, 0.0f, 0.07f));
    // The logic's own tip calculation is the judge. If the tool's tip offset changes, the tests
    // stop here instead of failing later on marker positions.
    ASSERT_LT(glm::distance(logic->GetControllerTipPosition(controller), world), 1e-4f);
  }
  // The laser from a world point along a world direction.
  void LaserFrom(const glm::vec3& origin, const glm::vec3& direction) {
    const QX::VRWorldTransform& vr = *m_core->GetVRWorldTransform();
    controller->SetTip(vr.ToLocal(origin));
    controller->PointAlong(direction);
  }
  glm::vec3 LaserDirection() {
    // The laser leaves along the controller's -z axis, and column 2 of the rotation is its +z axis
    // in the world. Tests feed this to the oracle rather than the direction they asked for, so
    // that both sides work on the same ray.
    return -glm::vec3(m_core->GetVRWorldTransform()->RotateMatrix(controller->GetTransform())[2]);
  }
  bool Press() {
    // The button state is set as well as the event sent, because on a headset the logic's frame
    // reads the state and would end a stroke whose trigger looks up.
    controller->SetButton(kTrigger, kPressed);
    // The result tells whether the tool took the press; without review mode it is false.
    return logic->OnPress(controller, nullptr, kTrigger);
  }
  bool Release() {
    controller->SetButton(kTrigger, 0);
    return logic->OnRelease(controller, nullptr, kTrigger);
  }
  void Send(const std::string& action, const std::string& argument = {}, int value = 0) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.argument = argument;
    event.value = value;
    menu->EventReceiver_OnEvent(event);
  }
  // A tip stroke in review space from start along +x, one step a frame; the
  // step in units of the marker spacing.
  void Stroke(const glm::vec3& start, float step, int steps) {
    // The spacing is divided by the scale because the stroke is given in review space. With a step
    // of 0.6 and a scale of 2, one frame moves the tip 0.3 spacings in review units.
    step *= Logic::kMarkerSpacing / m_project->GetTransformation()->GetScale();
    TipAt(Apply(W(), start));
    ASSERT_TRUE(Press());
    // The loop includes both ends, so 10 steps make 11 frames, the first of them at the start
    // point itself.
    for (int i = 0; i <= steps; ++i) {
      TipAt(Apply(W(), start + glm::vec3(step * float(i), 0.0f, 0.0f)));
      Frame();
    }
    EXPECT_TRUE(Release());
  }
  // The far end of the laser drawn this frame.
  glm::vec3 LaserEnd() {
    glm::vec3 end(0.0f);
    for (const GeometryRenderer::Vertex& v : Geometry().GetVertices())
      if (v.size == 0.002f) end = v.position;
    return end;
  }
  // Red cross lines (two vertices each) in the core's renderer.
  size_t RedCrossLines() {
    size_t n = 0;
    for (const GeometryRenderer::Vertex& v : Geometry().GetVertices())
      n += v.color[0] == 255 && v.color[1] == 0 && v.color[2] == 0 && v.color[3] == 255 && v.size == 0.001f;
    return n / 2;
  }
  // The oracle's hit of the laser with cube "c", in review space.
  glm::vec3 OracleHit(const glm::vec3& origin, const glm::vec3& direction) {
    std::vector<std::string> args;
    const glm::mat4 w = W();
    char text[32];
    auto add = [&](float v) {
      // Nine significant digits are enough to bring a float back unchanged, so the oracle computes
      // with the very numbers used here.
      std::snprintf(text, sizeof text, "%.9g", double(v));
      args.push_back(text);
    };
    // The matrix goes out column by column, as glm stores it, then come the origin, the direction
    // and the cube's centre: 16 + 9 = 25 arguments, in the order the script reads them.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) add(w[c][r]);
    for (const glm::vec3& v : {origin, direction, kCubeC})
      for (int i = 0; i < 3; ++i) add(v[i]);
    const vxtest::ProcessResult result = vxtest::RunOracle("mesh_review_ray.py", args);
    EXPECT_ORACLE_OK(result);
    glm::vec3 hit(0.0f);
    std::istringstream(result.output) >> hit.x >> hit.y >> hit.z;
    return hit;
  }

  VoxelProject* m_project = nullptr;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  // These four point at components of the tool and are not deleted here. They are invalid once the
  // tool has been reset.
  RadialMenuComponent* radial = nullptr;
  MeshReviewToolScene* scene = nullptr;
  Logic* logic = nullptr;
  MeshReviewToolMenuHandler* menu = nullptr;
};

TEST_F(MeshReviewTool, BeginReviewOpensTheMenuAndGradesMoveOn) {
  // The volume action menu at depth 4 under one more menu.
  Menus().PushState<IdleMenuState>();
  Menus().PushState<IdleMenuState>();
  Menus().PushState<IdleMenuState>();
  Menus().PushState<DenseVoxelActionMenuState>();
  Menus().PushState<HelpMenuState>();
  vxtest::ActionRecorder recorder(*m_core->GetEventManager(), 2);

  Send("begin_mesh_review");
  EXPECT_TRUE(Set().GetReviewMode());
  EXPECT_EQ(Set().GetCurrentTag(), Tag("c"));
  // The stack held five states before the action too: the help menu was closed and the review menu
  // opened. The count alone would not show this, so the top and the state at index 3 are checked
  // as well.
  EXPECT_EQ(Menus().GetStateCount(), 5u);
  EXPECT_NE(dynamic_cast<MeshReviewMenuState*>(Menus().GetTopState()), nullptr);
  EXPECT_EQ(Menus().GetState(3)->GetId(), DenseVoxelActionMenuState::kId);

  EXPECT_EQ(radial->GetButtonLabel(3), "Good");
  EXPECT_EQ(radial->GetButtonLabel(2), "Bad");
  EXPECT_EQ(radial->GetButtonLabel(0), "Skip");
  EXPECT_EQ(radial->GetButtonLabel(1), "Undo");
  EXPECT_EQ(radial->GetButtonLabel(4), "Cancel");
  // The plus turns the lambda, which captures nothing, into a plain function pointer, the type of
  // the table's run field.
  auto good = +[](Logic* l) { l->Grade(1); };
  auto bad = +[](Logic* l) { l->Grade(2); };
  // The rows build on one another. Skipping "a" leaves it ungraded, so after "b" is graded the
  // tool comes back to it. Once "a" is graded too, no ungraded tag is left and it stays current.
  const struct {
    const char* what;
    void (*run)(Logic*);
    std::vector<int> grades;  // a, b, c after the step
    const char* current;
  } steps[] = {
      {"good on c", good, {0, 0, 1}, "a"},
      {"skip a", [](Logic* l) { l->Skip(); }, {0, 0, 1}, "b"},
      {"bad on b", bad, {0, 2, 1}, "a"},
      {"good on a, the last", good, {1, 2, 1}, "a"},
  };
  for (const auto& s : steps) {
    // The flag is cleared before each step, so finding it set afterwards proves that this step set
    // it. Skipping counts as a change as well, although no grade moves.
    Review().SetDirty(false);
    // Updates from earlier steps stay in the recorder, so the test compares with the count before
    // the step and demands exactly one more.
    const size_t sent = recorder.Named("meshReview_update").size();
    s.run(logic);
    EXPECT_EQ((std::vector<int>{Tag("a")->m_reviewState, Tag("b")->m_reviewState, Tag("c")->m_reviewState}),
              s.grades)
        << s.what;
    EXPECT_EQ(Set().GetCurrentTag(), Tag(s.current)) << s.what;
    EXPECT_TRUE(Review().GetDirty()) << s.what;
    ASSERT_EQ(recorder.Named("meshReview_update").size(), sent + 1) << s.what;
    EXPECT_TRUE(recorder.Named("meshReview_update").back().flag);
  }
}

TEST_F(MeshReviewTool, BeginReviewOnAStackWithoutTheVolumeMenuStops) {
  Menus().PushState<IdleMenuState>();
  // The volume menu is on the stack, but at depth 2. Closing menus from here can therefore never
  // reach it at depth 4, and the loop has to end by itself when the stack runs out.
  Menus().PushState<DenseVoxelActionMenuState>();
  vxtest::LogCapture log;
  Send("begin_mesh_review");
  EXPECT_EQ(log.Count("never came to depth 4"), 1) << log.Text();
  // Everything below was closed; the review menu opens all the same.
  ASSERT_EQ(Menus().GetStateCount(), 1u);
  EXPECT_NE(dynamic_cast<MeshReviewMenuState*>(Menus().GetTopState()), nullptr);
  EXPECT_TRUE(Set().GetReviewMode());
}

TEST_F(MeshReviewTool, BeginReviewWhileMeshesLoadOnlyClosesMenus) {
  for (int i = 0; i < 3; ++i) Menus().PushState<IdleMenuState>();
  Menus().PushState<DenseVoxelActionMenuState>();
  Menus().PushState<HelpMenuState>();
  // No mesh of this name ever arrives, so the set counts as loading throughout the action.
  Set().PushLoadQueue("still loading");
  Send("begin_mesh_review");
  EXPECT_FALSE(Set().GetReviewMode());
  // Of the five states only the help menu was closed, which leaves the volume menu on top as the
  // fourth. No review menu was opened.
  EXPECT_EQ(Menus().GetStateCount(), 4u);
  EXPECT_TRUE(Menus().IsVolumeActionMenuAtDepth4());
}

TEST_F(MeshReviewTool, ADamagedStoredReviewStillStartsWithoutMarkers) {
  Review().AddMarker(glm::vec3(6, 0, 1), 2, Tag("c"));
  Close();
  // The record is overwritten between Close() and OpenProject(), while no project has the archive
  // open. The text breaks off inside an object, so no JSON parser can accept it.
  ASSERT_ORACLE_OK(vxtest::RunOracle("mesh_review_record.py", {"put", m_archive, "{not json"}));
  OpenProject();
  // The capture covers both the direct load and the start from the panel; the message may come
  // from either.
  vxtest::LogCapture log;
  EXPECT_FALSE(Review().LoadFromDB(m_project));
  Send("begin_mesh_review");
  EXPECT_TRUE(log.Contains("damaged")) << log.Text();
  EXPECT_TRUE(Set().GetReviewMode());
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(Review().GetMarkers(Tag(name)).empty()) << name;
}

TEST_F(MeshReviewTool, TipStrokesAreSpacedByTheScaleAndARestingTipAddsNone) {
  Reviewing("c");
  for (const float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    m_project->GetTransformation()->SetScale(scale);
    // A frame runs under the new scale before W() is read, so that the stroke is laid out with the
    // transform the tool will use.
    Frame();
    // The second round paints on the same tag, so its stroke is told from the first by the number
    // of markers and labels there were before it.
    const size_t before = Review().GetMarkers(Tag("c")).size();
    const int counted = Review().GetLabelCount(3);
    controller->ClearHaptics();
    scene->SetColorIndex(3);
    // Steps of 0.01 / scale in review space: a marker every third step.
    const glm::vec3 start = kCubeC + glm::vec3(-0.5f, 0.0f, 1.5f + scale);
    TipAt(Apply(W(), start));
    ASSERT_TRUE(Press());
    // The 31 positions run from 0 to 0.3 / scale. A marker on every third one would give 11, and
    // the test asks for at least 10, which leaves room for rounding at the end of the stroke.
    for (int i = 0; i <= 30; ++i) {
      TipAt(Apply(W(), start + glm::vec3(0.01f / scale * float(i), 0.0f, 0.0f)));
      Frame();
    }
    const size_t moved = Review().GetMarkers(Tag("c")).size();
    // The trigger is still held here. Ten frames without movement would add markers if the spacing
    // were counted in time or frames instead of distance.
    for (int i = 0; i < 10; ++i) Frame();
    EXPECT_EQ(Review().GetMarkers(Tag("c")).size(), moved) << "the tip rested";
    EXPECT_TRUE(Release());
    EXPECT_FALSE(logic->IsPainting());

    const std::vector<Marker> all = Review().GetMarkers(Tag("c"));
    // Markers are kept in the order they were placed, so those of this round are the tail after
    // the earlier ones.
    const std::vector<Marker> stroke(all.begin() + long(before), all.end());
    ASSERT_GE(stroke.size(), 10u);
    // Neighbours lie 0.03 apart at scale 1 and 0.015 at scale 2 in review space, so the distance
    // in the world is the same for both.
    for (size_t i = 1; i < stroke.size(); ++i)
      EXPECT_NEAR(glm::distance(stroke[i].position, stroke[i - 1].position), 0.03f / scale, 1e-4f) << i;
    for (const Marker& m : stroke) {
      EXPECT_EQ(m.color, 3);
      EXPECT_EQ(m.direction, glm::vec3(0.0f)) << "no ray without the laser";
    }
    EXPECT_EQ(Review().GetLabelCount(3) - counted, int(stroke.size()));
    // One pulse is given for each marker placed, and the resting frames gave none.
    ASSERT_EQ(controller->GetHaptics().size(), stroke.size());
    EXPECT_EQ(controller->GetHaptics()[0].value, 1.0f);
  }
}

TEST_F(MeshReviewTool, LaserMarkersLieWhereTheOracleRayMeetsTheMesh) {
  Reviewing("c");
  Send("laser_mode", "", 1);
  ASSERT_TRUE(logic->GetLaserMode());
  Frame();
  // A point on the top face away from its centre, with different x and y, so that swapped or
  // mirrored axes would not go unnoticed.
  const glm::vec3 target = Apply(W(), kCubeC + glm::vec3(0.3f, -0.4f, 1.0f));
  // The ray comes in at a slant, so an error along its length also shows up sideways.
  const glm::vec3 origin = target + glm::vec3(0.05f, 0.02f, 0.3f);
  LaserFrom(origin, glm::normalize(target - origin));
  Frame();
  const glm::vec3 expected = OracleHit(origin, LaserDirection());
  EXPECT_LT(glm::distance(logic->GetLaserTarget(), expected), 1e-3f)
      << expected.x << " " << expected.y << " " << expected.z;
  EXPECT_LT(glm::distance(LaserEnd(), Apply(W(), expected)), 1e-3f) << "the laser ends at the mesh";

  // One press and one frame place exactly one marker, at the laser's target rather than at the
  // controller's tip.
  ASSERT_TRUE(Press());
  Frame();
  EXPECT_TRUE(Release());
  const std::vector<Marker> markers = Review().GetMarkers(Tag("c"));
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_LT(glm::distance(markers[0].position, expected), 1e-3f);
  // A direction has no position, so only the 3x3 part of the inverse takes it to review space. The
  // matrix also scales it, hence the normalising. A dot product near 1 then means that the two
  // unit vectors agree.
  const glm::vec3 reviewRay = glm::normalize(glm::mat3(glm::inverse(W())) * LaserDirection());
  EXPECT_NEAR(glm::dot(markers[0].direction, reviewRay), 1.0f, 1e-5f);

  // A ray that meets no mesh leaves no target and places nothing.
  LaserFrom(origin, glm::vec3(0.0f, 1.0f, 0.0f));
  Frame();
  // The zero vector is the logic's sign for no target, so code that reads the target must not take
  // it for a hit at the origin.
  EXPECT_EQ(logic->GetLaserTarget(), glm::vec3(0.0f));
  // With nothing to stop it, the laser is drawn 100 world units long.
  EXPECT_NEAR(glm::distance(LaserEnd(), origin), 100.0f, 1e-3f);
  ASSERT_TRUE(Press());
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_TRUE(Release());
  EXPECT_EQ(Review().GetMarkers(Tag("c")).size(), 1u);
}

TEST_F(MeshReviewTool, TheEraserTakesOneMarkerWithinReachOnly) {
  Reviewing("c");
  // Index 7 is the eraser. The panel sends the index as text in the argument, not in the value.
  Send("select_review_color", "7");
  const struct {
    float offset;  // world distance of the tip from the marker
    bool erased;
  } cases[] = {{0.0f, true}, {0.019f, true}, {0.021f, false}, {0.05f, false}};
  // The reach is measured in the world and ends between 0.019 and 0.021. The two cases beside the
  // limit pin it, and the outer two check that nothing odd happens far from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const glm::vec3 near = kCubeC + glm::vec3(0.0f, 0.0f, 1.2f);
    const glm::vec3 far = near + glm::vec3(0.0f, 1.0f, 0.0f);
    // The second marker must be well beyond the reach in the world, whatever the project's scale,
    // or the test could not tell which of the two was aimed at.
    ASSERT_GT(glm::distance(Apply(W(), near), Apply(W(), far)), 0.1f);
    Review().AddMarker(near, 2, Tag("c"));
    Review().AddMarker(far, 2, Tag("c"));
    // The near marker is first in the list because it was added first to a tag with no markers.
    // That holds in each round since the round before removes what it left.
    const int nearId = Review().GetMarkers(Tag("c")).front().id;
    TipAt(Apply(W(), near) + glm::vec3(c.offset, 0.0f, 0.0f));
    Frame();
    // The frame before the press already shows what the eraser would take, so the preview and the
    // erasing are tested on the same distance.
    EXPECT_EQ(RedCrossLines(), c.erased ? 6u : 3u) << "the tip's cross, and one on the marker in reach";
    ASSERT_TRUE(Press());
    Frame();
    EXPECT_TRUE(Release());
    const std::vector<Marker> left = Review().GetMarkers(Tag("c"));
    ASSERT_EQ(left.size(), c.erased ? 1u : 2u);
    // If the near marker was erased the far one is now first; otherwise the near one still is. The
    // two sides of the comparison must therefore agree in both cases.
    EXPECT_EQ(left.front().id == nearId, !c.erased);
    // The loop runs over a copy of the list, so removing markers from the manager does not disturb
    // it.
    for (const Marker& m : left) Review().RemoveMarkerFromMesh(m, Tag("c"));
  }

  // A laser that meets nothing aims at no marker, not at the review origin.
  Review().AddMarker(glm::vec3(0.0f), 2, Tag("c"));
  logic->SetLaserMode(true);
  LaserFrom(Apply(W(), glm::vec3(0.0f)), glm::vec3(0.0f, 1.0f, 0.0f));
  Frame();
  ASSERT_EQ(logic->GetLaserTarget(), glm::vec3(0.0f));
  EXPECT_EQ(RedCrossLines(), 3u) << "the tip's cross only";
  ASSERT_TRUE(Press());
  Frame();
  EXPECT_TRUE(Release());
  EXPECT_EQ(Review().GetMarkers(Tag("c")).size(), 1u);
}

TEST_F(MeshReviewTool, UndoRemovesTheNewestStroke) {
  Reviewing("c");
  // Ten steps of 0.6 make a stroke six marker spacings long, enough for several markers, so that
  // undoing a stroke differs from undoing one marker.
  Stroke(kCubeC + glm::vec3(0.0f, 0.0f, 2.0f), 0.6f, 10);
  const std::vector<Marker> first = Review().GetMarkers(Tag("c"));
  ASSERT_GE(first.size(), 3u);
  Stroke(kCubeC + glm::vec3(0.0f, 0.5f, 2.0f), 0.6f, 10);
  ASSERT_GT(Review().GetMarkers(Tag("c")).size(), first.size());
  logic->Undo();
  const std::vector<Marker> after = Review().GetMarkers(Tag("c"));
  ASSERT_EQ(after.size(), first.size());
  // Comparing the ids and not just the count proves that the older stroke was left alone and the
  // newer one removed.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(after[i].id, first[i].id);
  logic->Undo();
  EXPECT_TRUE(Review().GetMarkers(Tag("c")).empty());
}

TEST_F(MeshReviewTool, TheStoredReviewListsGradesAndMarkers) {
  Reviewing("c");
  // These markers are placed at the tip and have no direction. The laser marker that follows has
  // one, so the stored record holds both kinds.
  Stroke(kCubeC + glm::vec3(0.0f, 0.0f, 2.0f), 0.6f, 6);
  const size_t tipMarkers = Review().GetMarkers(Tag("c")).size();
  ASSERT_GE(tipMarkers, 1u);
  Send("laser_mode", "", 1);
  const glm::vec3 target = Apply(W(), kCubeC + glm::vec3(0.0f, 0.0f, 1.0f));
  LaserFrom(target + glm::vec3(0.0f, 0.0f, 0.2f), glm::vec3(0.0f, 0.0f, -1.0f));
  Frame();
  ASSERT_TRUE(Press());
  Frame();
  EXPECT_TRUE(Release());
  logic->Grade(1);  // c good, a current
  logic->Grade(2);  // a bad, b current
  Frame();          // the manager stores the review
  EXPECT_FALSE(Review().GetDirty());

  // The project must be closed before the oracle can open the archive and read what was really
  // stored.
  Close();
  const vxtest::ProcessResult result = vxtest::RunOracle("mesh_review_record.py", {"dump", m_archive});
  ASSERT_ORACLE_OK(result);
  const Json::Value document = vxtest::ParseJson(result.output)["document"];
  std::map<std::string, Json::Value> entries;
  // The entries are filed by label, so the test does not depend on the order in which the tags
  // were written.
  for (const Json::Value& entry : document["meshReview"]) entries[entry["label"].asString()] = entry;
  ASSERT_EQ(entries.count("c"), 1u);
  EXPECT_EQ(entries["c"]["grade"].asString(), "Good");
  // The tag current at the write is listed too.
  ASSERT_EQ(entries.count("b"), 1u);
  EXPECT_EQ(entries["b"]["grade"].asString(), "Unreviewed");
  const Json::Value& markers = entries["c"]["pointMarkers"];
  ASSERT_EQ(markers.size(), tipMarkers + 1);
  for (Json::ArrayIndex i = 0; i < markers.size(); ++i) {
    // The laser marker was placed last and the order is kept. Only its entry may have a direction;
    // for tip markers the fields are left out rather than written as zeros.
    const bool laser = i == markers.size() - 1;
    EXPECT_EQ(markers[i].isMember("direction_x"), laser) << i;
  }
  const Json::Value& last = markers[markers.size() - 1];
  // Positions are stored in review space, where the top face lies at z = 1, and not in world
  // units.
  EXPECT_NEAR(last["z"].asDouble(), 1.0, 1e-3) << "on the cube's top face";
  const glm::vec3 direction(last["direction_x"].asFloat(), last["direction_y"].asFloat(),
                            last["direction_z"].asFloat());
  EXPECT_NEAR(glm::length(direction), 1.0f, 1e-5f);
}

TEST_F(MeshReviewTool, TabletShowsActionAndColour) {
  const struct {
    const char* parameter;
    std::string second;
  } cases[] = {
      {"9", "Color: <c#a0a010ff>Orange</c>"},
      {"7", "<c#aa2222ff>ERASER MODE</c>"},
      {"15", "Color: <c#a0a010ff>Eraser</c>"},  // only 7 itself reads as eraser mode
      {"-3", "Color: <c#a0a010ff>Error</c>"},
      {"violet", "Color: <c#a0a010ff>Error</c>"},  // ignored: stays at -3
  };
  // The cases run in order and share the scene's colour index. "violet" changes nothing, so its
  // expected text is the one left by "-3".
  for (const auto& c : cases) {
    vxtest::LogCapture log;
    Send("select_review_color", c.parameter);
    const auto lines = scene->GetTabletLines();
    EXPECT_EQ(lines[0], "Action: <c#a0a010ff>Count</c>") << c.parameter;
    EXPECT_EQ(lines[1], c.second) << c.parameter;
    EXPECT_EQ(log.Contains("no number"), std::string(c.parameter) == "violet") << log.Text();
  }
  EXPECT_EQ(scene->GetColorIndex(), -3);
  EXPECT_EQ(scene->GetTabletLines()[1], "Color: <c#a0a010ff>Error</c>");

  // The screen read back: text in both lines' boxes only, the eraser's red.
  Send("select_review_color", "7");
  scene->RenderTablet();
  QX::FBO& screen = scene->GetTablet().GetFramebuffer();
  ASSERT_TRUE(screen.IsComplete());
  int width = 0, height = 0;
  // The picture is read with the top row first, to match the boxes below, which count rows from
  // the top.
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(screen, width, height);
  ASSERT_EQ(width, ControllerReadout::kWidth);
  ASSERT_EQ(height, ControllerReadout::kHeight);
  struct Box {
    int top, bottom;  // rows from the top
    int lit = 0, red = 0, yellow = 0;
  };
  // The first and third boxes hold the two lines of text, the second is the gap between them and
  // the last the strip below. The bottom row is exclusive, so a row on the border at 44 or 66 is
  // counted once.
  Box boxes[] = {{4, 26}, {27, 44}, {44, 66}, {66, 75}};
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const glm::u8vec4 p = pixels[size_t(row * width + x)];
      for (Box& b : boxes) {
        if (row < b.top || row >= b.bottom) continue;
        b.lit += p.r > 60 || p.g > 60 || p.b > 60;
        // The red tests fit the inline colours. The eraser's aa2222 is (170, 34, 34), and 34 is
        // below 85, so it counts as red. The other lines' a0a010 is (160, 160, 16): its green is
        // too high for red, but it passes the yellow test.
        b.red += p.r > 80 && p.g < p.r / 2 && p.b < p.r / 2;
        b.yellow += p.r > 80 && p.g > 80 && p.b < p.g / 2;
      }
    }
  }
  EXPECT_GT(boxes[0].lit, 40);
  EXPECT_GT(boxes[0].yellow, 5) << "\"Count\" in its inline colour";
  EXPECT_EQ(boxes[1].lit, 0);
  EXPECT_GT(boxes[2].red, 20) << "\"ERASER MODE\"";
  EXPECT_EQ(boxes[3].lit, 0);
}

TEST_F(MeshReviewTool, WithoutReviewModeOnlyTheMessageShows) {
  EXPECT_FALSE(Set().GetReviewMode());
  TipAt(glm::vec3(0.1f, 1.2f, -0.3f));
  Frame();
  ASSERT_EQ(Geometry().GetBillboards().size(), 1u);
  // The message adds a single vertex, placed at the controller's tip. No laser, cross or marker
  // preview is drawn beside it.
  ASSERT_EQ(Geometry().GetVertices().size(), 1u);
  EXPECT_LT(glm::distance(Geometry().GetVertices()[0].position, glm::vec3(0.1f, 1.2f, -0.3f)), 1e-4f);
  EXPECT_TRUE(Geometry().GetGlowPoints().empty());
  EXPECT_FALSE(Press());
  EXPECT_FALSE(logic->IsPainting());
  EXPECT_FALSE(Release());
  // A current tag is set so that the missing review mode is the one thing that keeps the grade
  // from being given.
  Set().SetCurrentTag(Tag("a"));
  logic->Grade(1);
  EXPECT_EQ(Tag("a")->m_reviewState, 0);

  // In review mode the same frame draws the marker preview instead.
  Reviewing("a");
  Frame();
  EXPECT_TRUE(Geometry().GetBillboards().empty());
  EXPECT_EQ(Geometry().GetGlowPoints().size(), 1u);
}

TEST_F(MeshReviewTool, PanelListsEightColoursAndFollowsItsSwitches) {
  // The setting and the colour index are set before the panel is loaded, because loading reads
  // them to put the check box and the radio buttons in place.
  ConfigManager::SetVariable("colorMeshesByLabel", true);
  scene->SetColorIndex(5);
  Widget* root = menu->LoadMenu();
  ASSERT_NE(root, nullptr);
  auto* colours = dynamic_cast<RadioButton*>(root->GetChildByName("mesh_review_color_radio_button"));
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(colours->GetCount(), 8);
  EXPECT_EQ(colours->GetRows(), 4);
  EXPECT_EQ(colours->GetColumns(), 2);
  EXPECT_EQ(colours->GetSelected(), 5);
  auto* byLabel = dynamic_cast<CheckBox*>(root->GetChildByName("color_all_supervoxels"));
  ASSERT_NE(byLabel, nullptr);
  EXPECT_TRUE(byLabel->IsChecked());

  int changed = 0;
  // The counter is captured by reference, which is why TearDown takes the callback away again.
  ConfigManager::SetVariableChangedCallback([&changed] { ++changed; });
  Send("color_all_supervoxels", "", 0);
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("colorMeshesByLabel"));
  EXPECT_EQ(changed, 1);
  Send("laser_mode", "", 1);
  EXPECT_TRUE(logic->GetLaserMode());

  // Without a project every action is ignored.
  Close();
  Send("laser_mode", "", 0);
  Send("color_all_supervoxels", "", 1);
  EXPECT_TRUE(logic->GetLaserMode());
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("colorMeshesByLabel"));
}

// The tool as the factory builds it from the shipped "Toolchain.xml": its
// radial menu laid out and its controller's display showing the screen only
// while the scene draws it.
TEST_F(MeshReviewTool, TheShippedToolDrawsItsScreenOnTheDisplay) {
  ToolFactory factory(m_core.get());
  factory.LoadTools({});
  const std::shared_ptr<Tool> shipped = factory.GetRightTool("MeshReviewTool");
  ASSERT_NE(shipped, nullptr);
  ASSERT_NE(shipped->GetComponent<Logic>(), nullptr);
  ASSERT_NE(shipped->GetLinePointer(), nullptr);
  EXPECT_NE(dynamic_cast<MeshReviewToolMenuHandler*>(shipped->GetMenuHandler()), nullptr);
  ASSERT_NE(shipped->GetRadialMenu(), nullptr);
  EXPECT_EQ(shipped->GetRadialMenu()->GetButtonLabel(3), "Good");
  auto* shippedScene = dynamic_cast<MeshReviewToolScene*>(shipped->GetScene());
  ASSERT_NE(shippedScene, nullptr);
  shipped->SetController(controller);
  // The display node belongs to the controller's model, so the controller is given first and the
  // model loaded before the node is asked for.
  shipped->LoadControllerModelIfNeeded();
  QX::SceneNode* display = shippedScene->GetDisplayNode();
  ASSERT_NE(display, nullptr);
  EXPECT_FALSE(display->m_visible);
  shippedScene->Update(0.016f);
  QX::FBO target;  // there is no window framebuffer to draw into
  ASSERT_EQ(target.Init(64, 64, true, false, true, false), 0);
  target.Bind();
  QX::Camera camera;
  QX::RenderQueue queue;
  // Errors left by earlier calls are read away, so that the check at the end speaks for the
  // rendering alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  shippedScene->Render(queue, camera);
  QX::FBO::BindDefault();
  // The node is hidden again after drawing, so other passes over the scene do not show the screen.
  EXPECT_FALSE(display->m_visible);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(MeshReviewTool, UnavailableOnlyForAProjectWithoutMeshes) {
  EXPECT_FALSE(logic->IsUnavailable());
  Set().PushLoadQueue("coming");
  for (const auto& mesh : Set().GetMeshes()) Set().RemoveMesh(mesh->GetName());
  ASSERT_TRUE(Set().GetMeshes().empty());
  EXPECT_FALSE(logic->IsUnavailable()) << "a mesh still loads";
  // The load is reported as finished without a mesh having been added. The queue is then empty and
  // so is the set, and these two together make the tool unavailable.
  Set().OnMeshLoaded("coming", false);
  ASSERT_TRUE(Set().IsLoadQueueEmpty());
  EXPECT_TRUE(logic->IsUnavailable());
  Close();
  // Without a project the answer is false again: the tool is barred by a project that has no
  // meshes, not by the lack of a project.
  EXPECT_FALSE(logic->IsUnavailable());
}

// On a headset the trigger's release event may be lost on the way to the
// tool; the frame that finds the trigger up ends the stroke as a release would.
TEST_F(MeshReviewTool, OnAHeadsetAFrameWithTheTriggerUpEndsTheStroke) {
  auto chain = std::make_shared<Toolchain>(m_core.get());
  VRSelector& selector = *m_core->GetVRSelector();
  selector.Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), chain);
  vxtest::FakeOpenVR headset;
  headset.devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
  ASSERT_TRUE(selector.ShouldUseVirtualDisplay());

  Reviewing("c");
  const float step = Logic::kMarkerSpacing / m_project->GetTransformation()->GetScale();
  const glm::vec3 start = kCubeC + glm::vec3(0.0f, 0.0f, 2.0f);
  TipAt(Apply(W(), start));
  ASSERT_TRUE(Press());
  for (int i = 0; i < 4; ++i) {
    // A step of 1.5 spacings is wide enough for a marker in each frame, so four frames are sure to
    // leave at least three.
    TipAt(Apply(W(), start + glm::vec3(step * 1.5f * float(i), 0.0f, 0.0f)));
    Frame();
    EXPECT_TRUE(logic->IsPainting()) << "the trigger is held";
  }
  const size_t placed = Review().GetMarkers(Tag("c")).size();
  ASSERT_GE(placed, 3u);
  // The state alone changes and no release event is sent, so only the logic's own look at the
  // trigger can end the stroke.
  controller->SetButton(kTrigger, QX::VR::IController::kTouched);
  Frame();
  EXPECT_FALSE(logic->IsPainting());
  // The tip moves far beyond the spacing. A stroke still running would place a marker here, so an
  // unchanged count proves that it ended.
  TipAt(Apply(W(), start + glm::vec3(step * 10.0f, 0.0f, 0.0f)));
  Frame();
  EXPECT_EQ(Review().GetMarkers(Tag("c")).size(), placed);
  logic->Undo();  // the stroke was filed: undo takes it whole
  EXPECT_TRUE(Review().GetMarkers(Tag("c")).empty());
  // The selector goes back to the desktop while the local headset still exists, since the core's
  // selector outlives this function.
  selector.TrySetState(VRSelector::Desktop);
}

}  // namespace
