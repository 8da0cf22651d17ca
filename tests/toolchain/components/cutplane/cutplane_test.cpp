// The cut-plane tool's logic: the geometry steps on their own, then the
// planes and slabs a held trigger places (against numpy), the patch centre
// beside the blade, the outlines and the blades of other users' hands.
#include "toolchain/components/cutplane/cutplane.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "keyframemanager/worldstatetrack.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/cutplane/cutplanetoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

namespace {

using Button = QX::VR::IController::Button;
using Box = ITransformation::Box;

void ExpectNear(const glm::vec3& got, const glm::vec3& want, const std::string& what, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

void ExpectNear(const glm::vec4& got, const glm::vec4& want, const std::string& what, float tolerance = 1e-4f) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " [" << i << "]";
}

std::string Numbers(const float* values, int count) {
  std::ostringstream text;
  text.precision(9);
  for (int i = 0; i < count; ++i) text << (i ? " " : "") << values[i];
  return text.str();
}

glm::vec4 ParseVec4(const std::string& text) {
  glm::vec4 v(NAN);
  std::istringstream(text) >> v.x >> v.y >> v.z >> v.w;
  return v;
}

const Box kUnitBox{glm::vec3(-1.0f), glm::vec3(1.0f)};

TEST(CutPlaneGeometry, SnapToAxisTakesTheLargestComponent) {
  struct Case {
    glm::vec3 n, want;
  };
  for (const Case& c : {Case{{0.6f, 0.8f, 0.0f}, {0, 1, 0}}, Case{{-0.5f, 0.5f, 0.0f}, {-1, 0, 0}},
                        Case{{0.0f, 0.0f, 0.0f}, {-1, 0, 0}}, Case{{0.1f, -0.3f, -0.9f}, {0, 0, -1}},
                        Case{{0.2f, 0.7f, 0.7f}, {0, 1, 0}}})
    EXPECT_EQ(CutPlane::SnapToAxis(c.n), c.want) << c.n.x << " " << c.n.y << " " << c.n.z;
}

TEST(CutPlaneGeometry, DialDetentsStepTheSlabWidthWithinItsBounds) {
  struct Step {
    int previous, current, want;
  };
  for (const Step& s : {Step{3, 4, 1}, Step{4, 3, -1}, Step{24, 0, 1}, Step{0, 24, -1}, Step{24, 1, -1},
                        Step{7, 7, 0}, Step{0, 2, 1}})
    EXPECT_EQ(CutPlane::DetentStep(s.previous, s.current, CutPlaneToolScene::kDetentCount), s.want)
        << s.previous << " -> " << s.current;

  struct Width {
    float width;
    int step;
    float want;
  };
  for (const Width& w : {Width{0.1f, 1, 0.099f}, Width{0.1f, -1, 0.101f}, Width{0.0015f, 1, 0.0005f},
                         Width{0.0005f, 1, 0.0005f}, Width{0.001f, 1, 0.001f}, Width{0.5f, -1, 0.5f},
                         Width{0.7f, -1, 0.7f}, Width{0.7f, 1, 0.699f}})
    EXPECT_NEAR(CutPlane::SteppedSlabWidth(w.width, w.step), w.want, 1e-7f) << w.width << " step " << w.step;
}

TEST(CutPlaneGeometry, BoxEdgesAreCutAfterTheirStartUpToTheirEnd) {
  // x = -1 passes through the min ends of the four x edges (t = 0): no point;
  // x = 1 through their max ends (t = 1): four points.
  EXPECT_TRUE(CutPlane::IntersectPlaneWithBox({1, 0, 0, 1}, kUnitBox).empty());
  const std::vector<glm::vec3> far = CutPlane::IntersectPlaneWithBox({1, 0, 0, -1}, kUnitBox);
  ASSERT_EQ(far.size(), 4u);
  for (const glm::vec3& p : far) EXPECT_EQ(p.x, 1.0f);
  // A plane through the box: z = 0.5 crosses the four z edges only.
  const std::vector<glm::vec3> across = CutPlane::IntersectPlaneWithBox({0, 0, 2, -1}, kUnitBox);
  ASSERT_EQ(across.size(), 4u);
  for (const glm::vec3& p : across) EXPECT_FLOAT_EQ(p.z, 0.5f);
}

TEST(CutPlaneGeometry, OutlineIsAConvexLoopOrTheNearestFaceWhenSnapping) {
  // A slanted plane through the centre: a hexagon, each point on the plane
  // and the loop turning one way about the normal.
  const glm::vec4 plane(glm::normalize(glm::vec3(1, 1, 1)), 0.0f);
  const std::vector<glm::vec3> loop = CutPlane::OutlinePolygon(plane, kUnitBox, false);
  ASSERT_EQ(loop.size(), 6u);
  for (size_t k = 0; k < loop.size(); ++k) {
    EXPECT_NEAR(glm::dot(glm::vec3(plane), loop[k]) + plane.w, 0.0f, 1e-5f);
    const glm::vec3 a = loop[k], b = loop[(k + 1) % 6], c = loop[(k + 2) % 6];
    EXPECT_LT(glm::dot(glm::cross(b - a, c - b), glm::vec3(plane)), 0.0f) << "corner " << k;
  }
  // A plane beyond the box: nothing, or with snapping the nearest face.
  const glm::vec4 outside(0.1f, 1.0f, 0.0f, -3.0f);
  EXPECT_TRUE(CutPlane::OutlinePolygon(outside, kUnitBox, false).empty());
  const std::vector<glm::vec3> face = CutPlane::OutlinePolygon(outside, kUnitBox, true);
  ASSERT_EQ(face.size(), 4u);
  for (const glm::vec3& p : face) EXPECT_EQ(p.y, 1.0f);
  EXPECT_TRUE(CutPlane::OutlinePolygon(glm::vec4(0.0f), kUnitBox, true).empty());
}

// A right-hand cut-plane tool in a session with an empty volume project.
class CutPlaneSession : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedDataFolder();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    tool = std::make_unique<Tool>(core.get(), "CutplaneTool");
    tool->SetIsRight(true);
    tool->SetController(controller);
    tool->AddComponent<CutPlaneToolScene>()->Initialise(pugi::xml_node());
    cut = tool->AddComponent<CutPlane>();
    cut->Initialise(pugi::xml_node());
  }
  void TearDown() override {
    for (const char* key : {"useSlabClippingR", "useSlabClippingL", "showPatchR", "showPatchL", "snapToAxis"})
      ConfigManager::SetVariable(key, false);
    ConfigManager::SetVariable("cutplaneAngleOffset", 0.0f);
    tool.reset();
    core.reset();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  // One frame with the trigger held.
  void CutOnce() {
    cut->OnPress(controller, nullptr, Button::Trigger);
    cut->Update(1.0f / 90.0f);
    cut->OnRelease(controller, nullptr, Button::Trigger);
  }

  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;  // owned by the core
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller = std::make_shared<vxtest::ScriptedController>();
  CutPlane* cut = nullptr;
};

// numpy's planes: the controller's tip P and pointing matrix O (column-major)
// moved 7 cm back along O's z, tilted about its x by the angle, carried into
// the world (turned about z, then moved); the plane through that point with
// the controller's down axis as normal, in the object space of each project
// placement (translation, rotation about an axis, scale, axis scale). The
// slab's second plane lies the width further along the normal, facing back.
const char* const kPlaneOracle = R"(
import sys
import numpy as np
f = lambda k: np.array([float(v) for v in sys.argv[k].split()])
P, O, a, turn, T, w = f(1), f(2).reshape(4, 4).T[:3, :3], np.radians(f(3)[0]), f(4)[0], f(5), f(6)[0]
def rot(axis, angle):
    axis = axis / np.linalg.norm(axis)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
Rx = rot(np.array([1.0, 0, 0]), a)
Rw = rot(np.array([0, 0, 1.0]), turn)
p = Rw @ (P - 0.07 * O[:, 2]) + T
d = Rw @ (O @ Rx) @ np.array([0, -1.0, 0])
for k, name in ((7, "main"), (8, "attached")):
    pos, axis, angle, scale, axes = f(k)[0:3], f(k)[3:6], f(k)[6], f(k)[7], f(k)[8:11]
    L = rot(axis, angle) * scale @ np.diag(axes)
    m = L.T @ d
    n = m / np.linalg.norm(m)
    to_object = lambda x: np.linalg.solve(L, x - pos)
    a_plane = np.append(n, -n @ to_object(p))
    b_plane = np.append(-n, n @ to_object(p + w * d))
    print("%s_a=%s" % (name, " ".join("%.9g" % v for v in a_plane)))
    print("%s_b=%s" % (name, " ".join("%.9g" % v for v in b_plane)))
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

// The plane cut for angle offsets 0 and 90, and the slab; a bound attached
// project placed elsewhere gets both in its own space.
TEST_F(CutPlaneSession, PlanesAndSlabsMatchNumpyInEachProjectsOwnSpace) {
  const Placement mainPlace{{0.3f, -0.2f, 1.1f}, {1, 2, 3}, 0.7f, 2.5f, {1.0f, 1.0f, 0.5f}};
  const Placement attachedPlace{{-1.0f, 0.5f, 0.2f}, {0, 1, 0}, -1.1f, 0.8f, {1.0f, 2.0f, 1.0f}};
  mainPlace.Apply(*project->GetTransformation());
  auto* attached = new VoxelProject(core.get());
  attached->Init();
  core->SetAttachedProject(attached);
  attached->SetIsBound(true);
  attached->SetIsCurrent(false);
  ASSERT_TRUE(core->HasBoundProject());
  ASSERT_EQ(core->GetCurrentProject(), project);
  attachedPlace.Apply(*attached->GetTransformation());

  const float turn = 0.6f;
  const glm::vec3 worldPosition(0.4f, -1.0f, 0.25f);
  core->GetVRWorldTransform()->SetRotation(turn);
  core->GetVRWorldTransform()->SetPosition(worldPosition);
  const glm::vec3 tip(0.2f, 1.1f, 1.3f);
  controller->SetTip(tip);
  controller->PointAlong(glm::normalize(glm::vec3(0.3f, -1.0f, -0.4f)));
  const glm::mat4 o = controller->GetTransform();
  const float width = 0.05f;
  ConfigManager::SetVariable("slabWidthR", width);

  for (const float angle : {0.0f, 90.0f}) {
    ConfigManager::SetVariable("cutplaneAngleOffset", angle);
    const vxtest::ProcessResult result = vxtest::RunPython(
        kPlaneOracle, {Numbers(glm::value_ptr(tip), 3), Numbers(glm::value_ptr(o), 16), Numbers(&angle, 1),
                       Numbers(&turn, 1), Numbers(glm::value_ptr(worldPosition), 3), Numbers(&width, 1),
                       mainPlace.Text(), attachedPlace.Text()});
    ASSERT_ORACLE_OK(result);
    const auto want = vxtest::KeyValueLines(result.output);
    const std::string what = "angle " + std::to_string(angle);

    ConfigManager::SetVariable("useSlabClippingR", false);
    project->ResetCutPlaneObject();
    attached->ResetCutPlaneObject();
    CutOnce();
    ExpectNear(project->GetPlaneList()[0], ParseVec4(want.at("main_a")), what + " main plane");
    ExpectNear(attached->GetPlaneList()[0], ParseVec4(want.at("attached_a")), what + " attached plane");

    ConfigManager::SetVariable("useSlabClippingR", true);
    CutOnce();
    ExpectNear(project->GetPlaneList()[0], ParseVec4(want.at("main_a")), what + " main slab A");
    ExpectNear(project->GetPlaneList()[1], ParseVec4(want.at("main_b")), what + " main slab B");
    ExpectNear(attached->GetPlaneList()[0], ParseVec4(want.at("attached_a")), what + " attached slab A");
    ExpectNear(attached->GetPlaneList()[1], ParseVec4(want.at("attached_b")), what + " attached slab B");
  }
}

// With key frames active, a cut records the key frame at the timeline's time
// again with the new planes; without, the key frame keeps its planes.
TEST_F(CutPlaneSession, ACutReRecordsTheKeyFrameAtTheTime) {
  using W = StateSync::WorldState;
  KeyFrameManager& keyFrames = *core->GetKeyFrameManager();
  auto& track = dynamic_cast<WorldStateTrack&>(*keyFrames.GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack));
  track.AddKeyFrame(0, 1000, true);
  keyFrames.SetTime(400, false);
  const glm::vec4 recorded = track.Evaluate(400).Read<glm::vec4>(W::CUTPLANES);
  controller->SetTip(glm::vec3(0.2f, 1.1f, 1.3f));
  controller->PointAlong(glm::normalize(glm::vec3(0.3f, -1.0f, -0.4f)));

  CutOnce();
  const glm::vec4 cut = core->GetWorldState()->Read<glm::vec4>(W::CUTPLANES);
  ASSERT_NE(cut, recorded);
  EXPECT_EQ(track.Evaluate(400).Read<glm::vec4>(W::CUTPLANES), recorded);

  keyFrames.SetAreKeyFramesActive(true);
  controller->PointAlong(glm::normalize(glm::vec3(-0.5f, -1.0f, 0.2f)));
  CutOnce();
  const glm::vec4 again = core->GetWorldState()->Read<glm::vec4>(W::CUTPLANES);
  ASSERT_NE(again, cut);
  EXPECT_EQ(track.GetKeyFrames(), (std::map<int, int>{{0, 1000}}));
  EXPECT_EQ(track.Evaluate(400).Read<glm::vec4>(W::CUTPLANES), again);
  keyFrames.SetAreKeyFramesActive(false);
}

// The cut point moves to the patch centre: u / 2 + 0.02 ahead of the blade
// and as far sideways, away from the hand.
TEST_F(CutPlaneSession, PatchCentreLiesBesideTheBladeAwayFromTheHand) {
  project->GetTransformation()->SetScale(1.5f);
  project->GetOctree()->EnableOrthogonalPatches(true);  // moves the point like the patch, without drawing
  const glm::vec3 tip(0.1f, 1.2f, 0.4f);
  controller->SetTip(tip);
  controller->PointAlong({0.0f, 0.0f, -1.0f});
  struct Case {
    bool right;
    float sideways;  // along x
  };
  for (const Case& c : {Case{true, -1.0f}, Case{false, 1.0f}}) {
    controller->m_isRight = c.right;
    const char* key = c.right ? "slicePatchSizeR" : "slicePatchSizeL";
    ConfigManager::SetVariable(key, 0.2f);
    const float gap = 0.02f + 0.2f * 1.5f * 2.0f / 2.0f;  // the box -1..1 is 2 wide
    CutOnce();
    ExpectNear(cut->GetCutPoint(), tip + glm::vec3(c.sideways * gap, 0.0f, -0.07f - gap),
               c.right ? "right hand" : "left hand");
  }
  project->GetOctree()->EnableOrthogonalPatches(false);
  CutOnce();
  ExpectNear(cut->GetCutPoint(), tip + glm::vec3(0.0f, 0.0f, -0.07f), "no patch");
}

// The active plane's outline: dashes on the plane inside the box in the
// plane's colour; with snapping a plane beyond the box outlines its nearest face.
TEST_F(CutPlaneSession, OutlineDashesLieOnThePlanesPolygonInItsColour) {
  GeometryRenderer& front = *project->GetGrFront();
  const Box box = project->GetTransformation()->GetBoundingBox();
  struct Case {
    const char* what;
    glm::vec4 plane;
    bool snap;
    glm::vec4 onPlane;  // the plane the dashes must lie in
  };
  const glm::vec4 slanted(glm::normalize(glm::vec3(1.0f, 2.0f, -0.5f)), -0.3f);
  for (const Case& c : {Case{"slanted", slanted, false, slanted},
                        Case{"beyond the box, snapped", {0.0f, 0.2f, 1.0f, -4.0f}, true, {0, 0, 1, -box.max.z}}}) {
    ConfigManager::SetVariable("snapToAxis", c.snap);
    cut->SetSnapToAxis(c.snap);
    project->ResetCutPlaneObject();
    project->GetOctree()->SelectCutplaneIndex(3);
    project->SetCutPlaneObject(c.plane, false);
    front.Clear(false);
    cut->Update(0.01f);
    const std::vector<GeometryRenderer::Vertex>& vertices = front.GetVertices();
    ASSERT_GE(vertices.size(), 8u) << c.what;
    const glm::ivec4 colour(project->GetCutPlaneManager()->GetColor(3));
    for (const GeometryRenderer::Vertex& v : vertices) {
      EXPECT_NEAR(glm::dot(glm::vec3(c.onPlane), v.position) + c.onPlane.w, 0.0f, 1e-4f) << c.what;
      EXPECT_TRUE(glm::all(glm::lessThanEqual(v.position, box.max + 1e-4f)) &&
                  glm::all(glm::greaterThanEqual(v.position, box.min - 1e-4f)))
          << c.what;
      EXPECT_EQ(glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]), colour) << c.what;
      EXPECT_FLOAT_EQ(v.size, 0.003f);
    }
  }
}

// Circling the touchpad by a little more than one detent narrows the slab by
// 0.001 in slab mode; in plane mode the scene leaves the touchpad alone.
TEST_F(CutPlaneSession, TouchpadTurnNarrowsTheSlabOnlyInSlabMode) {
  auto* scene = tool->GetScene<CutPlaneToolScene>();
  const auto turn = [&](float radians) {
    controller->SetAxis(0, {0.9f, 0.0f});
    scene->OnTouch(controller, nullptr, Button::Touchpad);
    scene->Update(0.01f);
    cut->Update(0.01f);
    controller->SetAxis(0, 0.9f * glm::vec2(std::cos(radians), std::sin(radians)));
    scene->Update(0.01f);
    cut->Update(0.01f);
    scene->OnUntouch(controller, nullptr, Button::Touchpad);
  };
  ConfigManager::SetVariable("slabWidthR", 0.1f);
  ConfigManager::SetVariable("useSlabClippingR", false);
  EXPECT_FALSE(scene->OnTouch(controller, nullptr, Button::Touchpad));
  turn(0.3f);
  EXPECT_EQ(scene->GetCurrentDetent(), 0);
  EXPECT_FLOAT_EQ(ConfigManager::GetVariable<float>("slabWidthR"), 0.1f);

  ConfigManager::SetVariable("useSlabClippingR", true);
  EXPECT_TRUE(scene->OnTouch(controller, nullptr, Button::Touchpad));
  scene->OnUntouch(controller, nullptr, Button::Touchpad);
  turn(0.3f);  // a detent is 2 pi / 25, about 0.25
  EXPECT_EQ(scene->GetCurrentDetent(), 1);
  EXPECT_NEAR(ConfigManager::GetVariable<float>("slabWidthR"), 0.099f, 1e-6f);
  turn(-0.3f);
  EXPECT_NEAR(ConfigManager::GetVariable<float>("slabWidthR"), 0.1f, 1e-6f);

  // A step in the very frame the trigger goes down: no slab from a cut not
  // placed yet (its direction is unset) reaches the other users.
  MultiplayerClient& client = *core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(0);
  controller->SetAxis(0, {0.9f, 0.0f});
  scene->OnTouch(controller, nullptr, Button::Touchpad);
  scene->Update(0.01f);
  controller->SetAxis(0, 0.9f * glm::vec2(std::cos(0.3f), std::sin(0.3f)));
  scene->Update(0.01f);
  cut->OnPress(controller, nullptr, Button::Trigger);
  cut->Update(0.01f);
  EXPECT_NEAR(ConfigManager::GetVariable<float>("slabWidthR"), 0.099f, 1e-6f);
  for (const std::string& record : client.GetQueuedRecords())
    for (size_t at = record.size() % 4; at + 4 <= record.size(); at += 4) {
      float value = 0.0f;
      std::memcpy(&value, record.data() + at, 4);
      ASSERT_FALSE(std::isnan(value)) << "a shared record carries NaN";
    }
  client.SetState(MultiplayerClient::Disconnected);
}

// The radial buttons: labels that say what a press switches to, the
// toggles, and the next slot (wrapping, with a pulse, on the bound project too).
TEST_F(CutPlaneSession, RadialButtonsToggleAndStepTheSlot) {
  ConfigManager::SetVariable("showPatchR", true);
  ConfigManager::SetVariable("useSlabClippingR", false);
  auto* radial = tool->AddComponent<RadialMenuComponent>();
  cut->Initialise(pugi::xml_node());
  EXPECT_EQ(radial->GetButtonLabel(0), "Next Cutplane");
  EXPECT_EQ(radial->GetButtonLabel(1), "Hide Raw Data Patch");
  EXPECT_EQ(radial->GetButtonLabel(2), "Reset Cuts");
  EXPECT_EQ(radial->GetButtonLabel(3), "Use Slab Clipping");
  EXPECT_EQ(radial->GetButtonLabel(4), "Cancel");
  cut->ToggleRawDataPatch();
  cut->ToggleSlabClipping();
  EXPECT_FALSE(ConfigManager::GetVariable<bool>("showPatchR"));
  EXPECT_TRUE(ConfigManager::GetVariable<bool>("useSlabClippingR"));
  EXPECT_EQ(radial->GetButtonLabel(1), "Show Raw Data Patch");
  EXPECT_EQ(radial->GetButtonLabel(3), "Use Plane Cuts");

  auto* attached = new VoxelProject(core.get());
  attached->Init();
  core->SetAttachedProject(attached);
  attached->SetIsBound(true);
  attached->SetIsCurrent(false);
  project->GetOctree()->SelectCutplaneIndex(9);
  cut->NextCutPlane();
  EXPECT_EQ(project->GetOctree()->GetCutplaneIndex(), 0);
  EXPECT_EQ(attached->GetOctree()->GetCutplaneIndex(), 1);
  ASSERT_EQ(controller->GetHaptics().size(), 1u);
  EXPECT_EQ(controller->GetHaptics()[0].value, 2.0f);
}

// The raw-data patch on a 32^3 numpy gradient (x + 2y + 3z): numpy places the
// patch from the controller's pose and samples the nearest voxel at every
// pixel; the framebuffer read back must follow it (a least-squares linear
// fit, for the render's brightness and window, with a mean residual of at
// most 6 of 255 and a correlation above 0.98). The picture is kept.
const char* const kGradient = R"(
import sys
import numpy as np
n = 32
z, y, x = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
np.round((x + 2 * y + 3 * z) / (6.0 * (n - 1)) * 65535).astype("<u2").tofile(sys.argv[1])
)";

const char* const kPatchOracle = R"(
import sys
import numpy as np
f = lambda k: np.array([float(v) for v in sys.argv[k].split()])
n = 32
v = np.fromfile(sys.argv[1], "<u2").reshape(n, n, n).astype(np.float64) / 65535.0
got = np.fromfile(sys.argv[2], np.uint8).reshape(512, 512, 4)[..., :3].astype(np.float64).mean(axis=2)
tip, O, a, u, position, scale, lo, hi = f(3), f(4).reshape(4, 4).T[:3, :3], np.radians(f(5)[0]), f(6)[0], f(7), f(8)[0], f(9), f(10)
c, s = np.cos(a), np.sin(a)
Ot = O @ np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
g = 0.02 + u / 2
centre = tip - 0.07 * O[:, 2] - g * Ot[:, 0] - g * Ot[:, 2]  # the right hand
to_object = lambda w: (w - position) / scale
print("centre=%s" % " ".join("%.9g" % x for x in to_object(centre)))
st = (np.arange(512) + 0.5) / 256 - 1
S, T = np.meshgrid(st, st)  # rows bottom first, as read back
world = centre + (u / 2) * (S[..., None] * Ot[:, 0] - T[..., None] * Ot[:, 2])
i = np.floor((to_object(world) - lo) / (hi - lo) * n).astype(int)
assert i.min() >= 0 and i.max() < n, "patch leaves the volume"
plane = v[i[..., 2], i[..., 1], i[..., 0]]
want = np.where(plane < 0.05, 0.0, plane) * 255
A = np.stack([want.ravel(), np.ones(want.size)], axis=1)
(k, b), *_ = np.linalg.lstsq(A, got.ravel(), rcond=None)
residual = np.abs(A @ np.array([k, b]) - got.ravel()).mean()
r = np.corrcoef(want.ravel(), got.ravel())[0, 1]
print("fit=%.4f %.2f residual=%.3f r=%.5f" % (k, b, residual, r))
sys.exit(0 if k > 0.3 and residual <= 6.0 and r > 0.98 else 1)
)";

class PatchTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    vxtest::UseShippedRenderSchemes();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
  }
  void TearDown() override {
    ConfigManager::SetVariable("showPatchR", false);
    ConfigManager::SetVariable("cutplaneAngleOffset", 0.0f);
    tool.reset();
    core.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    TextEngine::GetInstance().Free();
    ShippedSessionTest::TearDown();
  }

  std::unique_ptr<Core> core;
  std::unique_ptr<Tool> tool;
};

TEST_F(PatchTest, PatchShowsTheGradientOnThePatchPlane) {
  const std::filesystem::path folder = std::filesystem::path(Home()) / "projects";
  std::filesystem::create_directories(folder);
  const std::string volumePath = (folder / "gradient.raw").string();
  ASSERT_ORACLE_OK(vxtest::RunPython(kGradient, {volumePath}));
  constexpr int n = 32;
  {
    ProjectIO::Project store = ProjectIO::CreateProject(folder, "Gradient");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(n), 1, 0);
    Raster block = Raster::ConstructEmpty(
        ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT16, ProjectIO::SingleChannel), glm::ivec3(n));
    std::ifstream raw(volumePath, std::ios::binary);
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y) raw.read(reinterpret_cast<char*>(block.GetScanLinePtr(y, z)), n * 2);
    ASSERT_TRUE(raw.good());
    ASSERT_TRUE(store.AddBlock(block, 0, 0, MemoryReservation(), false));
    store.FinilizeConversion();
  }
  auto* project = new VoxelProject(core.get(), false);
  project->Init();
  core->SetProject(project);
  ASSERT_TRUE(project->OpenProjectFile((folder / "Gradient").string().c_str(), false));
  ITransformation& placement = *project->GetTransformation();
  const glm::vec3 position(0.05f, -0.02f, 0.03f);
  const float scale = 1.0f / n;
  placement.SetRotation(glm::mat4(1.0f));
  placement.SetPosition(position);
  placement.SetScale(scale);
  project->LoadFirstFrame();
  // The volume is drawn into a target of our own while its blocks load.
  QX::FBO view;
  view.Init(64, 64, true, false, true, false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int frame = 0; (project->IsBusy() || frame < 30) && std::chrono::steady_clock::now() < end; ++frame) {
    project->Update(0.016f);  // its uploads use framebuffers of their own
    view.Bind();
    glViewport(0, 0, 64, 64);
    project->OnNonUIRender(0, false, core->GetCamera());
    TaskManager::GetInstance()->Update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  QX::FBO::BindDefault();
  ASSERT_FALSE(project->IsBusy());
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  auto controller = std::make_shared<vxtest::ScriptedController>();
  tool = std::make_unique<Tool>(core.get(), "CutplaneTool");
  tool->SetIsRight(true);
  tool->SetController(controller);
  auto* scene = tool->AddComponent<CutPlaneToolScene>();
  scene->Initialise(pugi::xml_node());
  auto* cut = tool->AddComponent<CutPlane>();
  cut->Initialise(pugi::xml_node());
  ConfigManager::SetVariable("showPatchR", true);
  ConfigManager::SetVariable("slicePatchSizeR", 0.5f);  // half the volume's edge
  const float angle = 30.0f;
  ConfigManager::SetVariable("cutplaneAngleOffset", angle);
  const float u = 0.5f;
  // A tilted pose whose patch centre lands near the volume's centre.
  controller->SetPose(glm::vec3(0.0f), glm::rotate(glm::mat4(1.0f), 0.8f, glm::normalize(glm::vec3(1, -2, 0.5f))));
  const glm::mat4 o = controller->GetTransform();
  const glm::mat4 ot = glm::rotate(o, glm::radians(angle), glm::vec3(1, 0, 0));
  const float g = 0.02f + u / 2.0f;
  const glm::vec3 tip = position + 0.07f * glm::vec3(o[2]) + g * glm::vec3(ot[0]) + g * glm::vec3(ot[2]);
  controller->SetTip(tip);

  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  cut->OnPress(controller, nullptr, Button::Trigger);
  cut->Update(1.0f / 90.0f);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  ASSERT_EQ(project->GetDataSliceRenderer()->GetVertices().size(), 3u);

  QX::FBO* patch = scene->GetPatchFramebuffer();
  patch->BindForReading();
  std::vector<unsigned char> pixels(512 * 512 * 4);
  glReadPixels(0, 0, 512, 512, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  QX::FBO::BindDefault();
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < 512; ++y) std::memcpy(&flipped[size_t(y) * 2048], &pixels[size_t(511 - y) * 2048], 2048);
  vxtest::WritePng(vxtest::TestPicturePath("cutplane-patch"), 512, 512, flipped.data());
  const std::string pixelPath = (folder / "patch.raw").string();
  std::ofstream(pixelPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  const ITransformation::Box box = placement.GetBoundingBox();
  const vxtest::ProcessResult result = vxtest::RunPython(
      kPatchOracle, {volumePath, pixelPath, Numbers(glm::value_ptr(tip), 3), Numbers(glm::value_ptr(o), 16),
                     Numbers(&angle, 1), Numbers(&u, 1), Numbers(glm::value_ptr(position), 3), Numbers(&scale, 1),
                     Numbers(glm::value_ptr(box.min), 3), Numbers(glm::value_ptr(box.max), 3)});
  std::cout << result.output;
  EXPECT_ORACLE_OK(result);
  // The active slot holds the plane through the patch centre.
  const glm::vec4 plane = project->GetPlaneList()[size_t(project->GetOctree()->GetCutplaneIndex())];
  const auto values = vxtest::KeyValueLines(result.output);
  std::istringstream centreText(values.count("centre") ? values.at("centre") : "nan nan nan");
  glm::vec3 centre(NAN);
  centreText >> centre.x >> centre.y >> centre.z;
  EXPECT_NEAR(glm::dot(glm::vec3(plane), centre) + plane.w, 0.0f, 1e-3f);
  EXPECT_NEAR(glm::length(glm::vec3(plane)), 1.0f, 1e-5f);
}

// Other users' cut-plane tools in a written world state draw their blades.
class RemoteBladesTest : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    if (IsSkipped()) return;
    const std::filesystem::path fixture = std::filesystem::path(Home()) / "toolfixture";
    std::filesystem::create_directories(fixture);
    std::ofstream(fixture / "Toolchain.xml")
        << "<tools><tool name='CutplaneTool' icon='toolIcon.pvr' displayName='Cut plane' order='1'>"
           "<component class='CutPlane' inputmode='queue'/></tool></tools>";
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(fixture);
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    m_toolchain->Init();
  }
  void TearDown() override {
    m_toolchain.reset();
    MenuSessionTest::TearDown();
  }
  std::shared_ptr<Toolchain> m_toolchain;
};

TEST_F(RemoteBladesTest, ARemoteCutplaneToolDrawsItsBladeAtThatHand) {
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  StateSync::WorldState& world = *m_core->GetWorldState();
  client.SetState(MultiplayerClient::Connected);
  client.SetUserId(0);
  client.SetClientSlots(0b11);
  m_core->GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
  m_core->GetVRWorldTransform()->SetRotation(0.0f);
  // User 1's right hand at (1, 2, 0), unturned, an Oculus controller, the cut tilted 90 degrees.
  world.Write(StateSync::WorldState::RIGHT_HAND_TRANSFORMS + 64, glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 0)));
  world.Write<uint8_t>(StateSync::WorldState::HARDWARE_TYPE + 1, QX::VR::Oculus);
  world.Write<float>(StateSync::WorldState::CUTPLANE_ANGLE_OFFSET + 4, 90.0f);
  StateSync::LargeRecordStore& store = world.GetLargeRecordStore();
  store.Write(StateSync::LargeRecordStore::LEFT_TOOL_NAMES, std::vector<std::string>{"", ""});
  store.Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, std::vector<std::string>{"", "CutplaneTool"});

  GeometryRenderer& renderer = *m_core->GetGeometryRenderer();
  renderer.Clear(false);
  m_toolchain->Draw(*m_core->GetCamera());
  const std::vector<GeometryRenderer::Vertex>& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), 3u);
  // The blade's root 0.15 to the left and 0.07 behind the hand; tilted 90
  // degrees, its edges run up (and up and right).
  const glm::vec3 root(0.85f, 2.0f, -0.07f);
  ExpectNear(vertices[0].position, root + glm::vec3(0.0f, 0.15f, 0.0f), "B");
  ExpectNear(vertices[1].position, root + glm::vec3(0.15f, 0.15f, 0.0f), "C");
  ExpectNear(vertices[2].position, root, "A");
  EXPECT_EQ(renderer.GetAlphaPlanes().size(), 3u);
  client.SetState(MultiplayerClient::Disconnected);
}

}  // namespace
