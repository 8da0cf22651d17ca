// The transformation tool in a session with two scripted hands on converted
// projects (a main one and, where a test needs it, an attached one) and a
// closed cube as a surface of the main project: the one-hand grab along a
// pose path and its haptic ticks, the two-hand scale and turn (numpy as the
// oracle), one hand on each project, the choice of targets, letting go of a
// two-hand grab, the held display, the thumbstick, the gizmo (also drawn for
// a remote hand) and input that must never write a broken matrix.
#include "toolchain/components/transformationtool/transformationtool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/screensaver.h"
#include "foundation/meshset/meshprojectfixture.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/defaulttoolobjectmover.h"
#include "toolchain/components/transformationtool/transformationsession.h"
#include "toolchain/handsession.h"
#include "toolchain/toolscene.h"
#include "vrscene/vrselector.h"

namespace {

constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='LinePointerComponent' inputmode='always'/>
    <component class='TransformationTool' inputmode='queue' priority='5'/>
    <component class='DefaultToolObjectMover' inputmode='queue' priority='15'/>
  </tool>
</tools>
)";

std::string Numbers(const glm::mat4& m) {
  std::ostringstream out;
  out.precision(9);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out << m[c][r] << ' ';
  return out.str();
}

std::string Numbers(const glm::vec3& v) {
  std::ostringstream out;
  out.precision(9);
  out << v.x << ' ' << v.y << ' ' << v.z << ' ';
  return out.str();
}

float LargestChange(const glm::mat4& a, const glm::mat4& b) {
  float largest = 0.0f;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) largest = std::fmax(largest, std::fabs(a[c][r] - b[c][r]));
  return largest;
}

bool IsFiniteMatrix(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

class TransformationToolTest : public vxtest::TransformationSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    StartSession(kToolList);
  }

  void PressWith(bool right, int button) {
    Hand(right)->SetButton(button, kPressed);
    m_toolchain->OnPress(Hand(right), Hand(!right), button);
  }
  // A surface: the closed cube, a unit across in the set's coordinates.
  std::shared_ptr<SurfaceMesh> AddCube(VoxelProject* project) {
    auto cube = vxtest::Cube("cube", glm::vec3(4.0f), 0.5f);
    project->GetMeshSetPtr()->AddMesh(cube);
    RefreshSets();
    return cube;
  }
  void RefreshSets() {
    for (VoxelProject* p : {main, attachedProject})
      if (p) p->GetMeshSetPtr()->Update(*m_core->GetGeometryRenderer(), glm::vec3(0.0f), 0.0f);
  }

  VoxelProject* attachedProject = nullptr;
};

TEST_F(TransformationToolTest, OneHandFollowsAPosePathRigidlyWithATickEveryFiveCentimetres) {
  // Idle moves give no tick.
  for (int i = 0; i < 10; ++i) {
    Hand(true)->SetPose(glm::vec3(0.03f * float(i), 0.0f, 0.0f), glm::mat4(1.0f));
    Frame();
  }
  EXPECT_TRUE(Hand(true)->GetHaptics().empty());

  const glm::mat4 start = Model(main);
  Hand(true)->SetPose(glm::vec3(0.0f), glm::mat4(1.0f));
  Press(true);
  ASSERT_EQ(Logic(true).GetGrabMode(), TransformationTool::MainTarget);
  const glm::vec3 direction = glm::normalize(glm::vec3(0.7f, 0.3f, -0.2f));
  std::string poses, models;
  for (int i = 1; i <= 40; ++i) {
    const glm::vec3 p = 0.007f * float(i) * direction;
    const glm::mat4 r = glm::rotate(glm::mat4(1.0f), 0.02f * float(i), glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f)));
    Hand(true)->SetPose(p, r);
    Frame();
    poses += Numbers(glm::translate(glm::mat4(1.0f), p) * r);
    models += Numbers(Model(main));
  }
  // C x G^-1 x S, with G the pose at the press (the identity at the origin).
  const auto oracle = vxtest::RunPython(R"(
import sys, numpy as np
s = np.array(sys.argv[1].split(), dtype=np.float64).reshape(4, 4).T
poses = np.array(sys.argv[2].split(), dtype=np.float64).reshape(-1, 4, 4).transpose(0, 2, 1)
models = np.array(sys.argv[3].split(), dtype=np.float64).reshape(-1, 4, 4).transpose(0, 2, 1)
g = np.eye(4)
err = max(np.abs(c @ np.linalg.inv(g) @ s - m).max() for c, m in zip(poses, models))
assert err < 1e-5, err
print("ok", end="")
)",
                                        {Numbers(start), poses, models});
  EXPECT_ORACLE_OK(oracle);
  // 40 steps of 0.007: a tick after every eighth step (0.056 > 0.05).
  ASSERT_EQ(Hand(true)->GetHaptics().size(), 5u);
  for (const auto& h : Hand(true)->GetHaptics()) {
    EXPECT_FLOAT_EQ(h.value, 0.5f);
    EXPECT_EQ(h.axis, 0);
  }
  Release(true);
  EXPECT_EQ(Logic(true).GetGrabMode(), TransformationTool::Idle);
  const glm::mat4 after = Model(main);
  Hand(true)->SetPose(glm::vec3(1.0f, 0.0f, 0.0f), glm::mat4(1.0f));
  Frame();
  EXPECT_EQ(Model(main), after);
  EXPECT_EQ(Hand(true)->GetHaptics().size(), 5u);
}

TEST_F(TransformationToolTest, TwoHandsScaleAndTurnAboutTheirMidpointAndOneLettingGoMakesNoJump) {
  TipAt(true, glm::vec3(0.1f, 0.0f, -0.3f));
  TipAt(false, glm::vec3(-0.1f, 0.0f, -0.3f));
  Press(true);
  Press(false);
  Frame();
  const glm::mat4 start = Model(main);
  const float startScale = main->GetTransformation()->GetScale();

  // Apart by two: twice the scale, the point under the midpoint stays.
  TipAt(true, glm::vec3(0.2f, 0.0f, -0.3f));
  TipAt(false, glm::vec3(-0.2f, 0.0f, -0.3f));
  Frame();
  EXPECT_NEAR(main->GetTransformation()->GetScale(), 2.0f * startScale, 1e-5f);
  const glm::vec3 mid(0.0f, 0.0f, -0.3f);
  const glm::vec3 moved(Model(main) * glm::inverse(start) * glm::vec4(mid, 1.0f));
  EXPECT_NEAR(glm::distance(moved, mid), 0.0f, 1e-5f);

  // The pair turns 60 degrees about the vertical through the midpoint.
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(60.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::vec3 right = mid + glm::vec3(turn * glm::vec4(0.2f, 0.0f, 0.0f, 0.0f));
  const glm::vec3 left = mid - glm::vec3(turn * glm::vec4(0.2f, 0.0f, 0.0f, 0.0f));
  TipAt(true, right);
  TipAt(false, left);
  Frame();
  const auto oracle = vxtest::RunPython(R"(
import sys, numpy as np
v = lambda i, n: np.array(sys.argv[i].split(), dtype=np.float64)[:n]
s = v(1, 16).reshape(4, 4).T
p1s, p2s, p1, p2 = v(2, 3), v(3, 3), v(4, 3), v(5, 3)
actual = v(6, 16).reshape(4, 4).T
si = np.linalg.inv(s)
u0 = si[:3, :3] @ (p1s - p2s); m0 = (si @ np.append((p1s + p2s) / 2, 1))[:3]
u = si[:3, :3] @ (p1 - p2); m = (si @ np.append((p1 + p2) / 2, 1))[:3]
q = np.append(1 + u0 @ u, np.cross(u0, u)); q /= np.linalg.norm(q)      # w, x, y, z
theta = np.arccos(np.clip(q[0], -1, 1))                                   # slerp(q, 1, 0.5)
h = (q + np.array([1, 0, 0, 0])) * np.sin(theta / 2) / np.sin(theta)
w, x, y, z = h / np.linalg.norm(h)
r = np.eye(4); r[:3, :3] = [[1-2*(y*y+z*z), 2*(x*y-w*z), 2*(x*z+w*y)],
                            [2*(x*y+w*z), 1-2*(x*x+z*z), 2*(y*z-w*x)],
                            [2*(x*z-w*y), 2*(y*z+w*x), 1-2*(x*x+y*y)]]
t = lambda d: np.block([[np.eye(3), np.reshape(d, (3, 1))], [np.zeros((1, 3)), 1]])
k = np.linalg.norm(p1 - p2) / np.linalg.norm(p1s - p2s)
expected = s @ t(m) @ r @ np.diag([k, k, k, 1]) @ t(-m0)
err = np.abs(expected - actual).max()
assert err < 1e-5, (err, expected, actual)
print("ok", end="")
)",
                                        {Numbers(start), Numbers(glm::vec3(0.1f, 0.0f, -0.3f)),
                                         Numbers(glm::vec3(-0.1f, 0.0f, -0.3f)), Numbers(right), Numbers(left),
                                         Numbers(Model(main))});
  EXPECT_ORACLE_OK(oracle);

  // Letting go with the left hand: the right one holds on without a jump.
  const glm::mat4 held = Model(main);
  Release(false);
  Frame();
  EXPECT_LT(LargestChange(Model(main), held), 1e-6f);
  EXPECT_EQ(Logic(true).GetGrabMode(), TransformationTool::MainTarget);
  TipAt(true, right + glm::vec3(0.0f, 0.1f, 0.0f));
  Frame();
  EXPECT_NEAR(Model(main)[3][1] - held[3][1], 0.1f, 1e-5f);
}

TEST_F(TransformationToolTest, OneHandOnEachProjectMovesEachWithItsOwnHand) {
  attachedProject = OpenProject("Other", true);
  ASSERT_EQ(m_core->GetAttachedProject(), attachedProject);
  Place(main, glm::vec3(-0.3f, 0.0f, -0.3f));
  Place(attachedProject, glm::vec3(0.3f, 0.0f, -0.3f));
  TipAt(true, Centre(main));
  TipAt(false, Centre(attachedProject));
  Press(true);
  Press(false);
  EXPECT_EQ(Logic(true).GetGrabMode(), TransformationTool::MainTarget);
  EXPECT_EQ(Logic(false).GetGrabMode(), TransformationTool::AttachedTarget);
  const glm::mat4 mainStart = Model(main);
  const glm::mat4 attachedStart = Model(attachedProject);
  TipAt(true, Centre(main) + glm::vec3(0.05f, 0.0f, 0.0f));
  TipAt(false, Centre(attachedProject) + glm::vec3(0.0f, 0.05f, 0.0f));
  Frame();
  Frame();
  EXPECT_LT(LargestChange(Model(main), glm::translate(glm::mat4(1.0f), {0.05f, 0.0f, 0.0f}) * mainStart), 1e-6f);
  EXPECT_LT(LargestChange(Model(attachedProject), glm::translate(glm::mat4(1.0f), {0.0f, 0.05f, 0.0f}) * attachedStart),
            1e-6f);
}

// Which targets a press grabs, seen by what a move of the hand moves.
TEST_F(TransformationToolTest, ThePressGrabsTheTargetsOfTheTipAndTheLock) {
  attachedProject = OpenProject("Other", true);
  AddCube(main);
  AddCube(attachedProject);
  struct Case {
    const char* name;
    bool surfaces;
    bool lock;
    glm::vec3 tipInSet;  // the tip, in the main set's coordinates (surfaces) or the main box's fraction (volumes)
    bool mainMoves;
    bool attachedMoves;
  };
  const Case cases[] = {
      {"tip inside both boxes", false, false, glm::vec3(0.5f), true, false},
      {"tip inside both boxes, lock on", false, true, glm::vec3(0.5f), true, true},
      {"tip outside both boxes", false, false, glm::vec3(3.0f), true, true},
      {"tip inside the cube (odd crossings)", true, false, glm::vec3(4.1f, 3.9f, 4.2f), true, false},
      {"tip within reach of a face", true, false, glm::vec3(4.53f, 4.1f, 4.2f), true, false},
      {"tip far from the cube", true, false, glm::vec3(5.5f, 4.1f, 4.2f), true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place(main, glm::vec3(0.0f, 0.0f, -0.3f));
    Place(attachedProject, glm::vec3(0.0f, 0.0f, -0.3f));  // over the main one
    // Each row starts its sets somewhere else: a start matrix left over from
    // the row before would show as a jump.
    const glm::mat4 setStart = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f * float(++index), 0.0f, 0.0f));
    for (VoxelProject* p : {main, attachedProject}) {
      p->SetMoveMeshOnly(c.surfaces);
      p->GetMeshSetPtr()->SetTransform(setStart);
    }
    RefreshSets();
    TransformationTool::SetLockBoth(c.lock);
    glm::vec3 tip;
    if (c.surfaces) {
      tip = glm::vec3(main->GetMeshSetPtr()->GetWorldTransform() * glm::vec4(c.tipInSet, 1.0f));
    } else {
      const ITransformation::Box box = main->GetTransformation()->GetBoundingBox();
      tip = main->GetTransformation()->LocalToWorld(box.min + c.tipInSet * (box.max - box.min));
    }
    TipAt(true, tip);
    Press(true);
    const auto state = [&](VoxelProject* p) {
      return c.surfaces ? p->GetMeshSetPtr()->GetTransform() : Model(p);
    };
    const glm::mat4 mainBefore = state(main), attachedBefore = state(attachedProject);
    const glm::vec3 step(0.0f, 0.02f, 0.0f);
    TipAt(true, tip + step);
    Frame();
    // A moved target moved with the hand: by the step, in its own frame.
    const ITransformation& placement = *main->GetTransformation();
    const glm::vec3 shift = c.surfaces ? placement.WorldToLocal(tip + step) - placement.WorldToLocal(tip) : step;
    const glm::mat4 follow = glm::translate(glm::mat4(1.0f), shift);
    EXPECT_LT(LargestChange(state(main), c.mainMoves ? follow * mainBefore : mainBefore), 1e-4f);
    EXPECT_LT(LargestChange(state(attachedProject), c.attachedMoves ? follow * attachedBefore : attachedBefore), 1e-4f);
    Release(true);
  }
  TransformationTool::SetLockBoth(false);
}

TEST_F(TransformationToolTest, ASelectedSurfaceMovesAloneIsStoredAsItsOwnTransformAndIsShared) {
  auto cube = AddCube(main);
  main->SetMoveMeshOnly(true);
  // The set itself stands turned and shifted: the mesh keeps its own transform.
  const glm::mat4 setTransform =
      glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0.0f, 0.0f)) *
      glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0.0f, 0.0f, 1.0f));
  main->GetMeshSetPtr()->SetTransform(setTransform);
  cube->SetSelected(true);
  main->GetMeshManager()->SetSelectedMesh(cube);
  RefreshSets();
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  client.ClearQueuedRecords();

  TipAt(true, glm::vec3(0.0f, 0.0f, -0.3f));
  Press(true);
  TipAt(true, glm::vec3(0.0f, 0.05f, -0.3f));
  Frame();
  client.SetState(MultiplayerClient::Disconnected);
  EXPECT_EQ(main->GetMeshSetPtr()->GetTransform(), setTransform);
  EXPECT_NE(cube->GetTransform(), glm::mat4(1.0f));
  EXPECT_TRUE(main->GetMeshSetPtr()->GetTransformChanged());
  // What is stored is the mesh's own transform: a reload puts it under the
  // set's transform again, so the set's must not be in it twice.
  ProjectIO::DBAccessor& db = main->GetMeshManager()->GetDB();
  EXPECT_LT(LargestChange(db.GetMat4(db.ExperimentKey("meshTransform::cube"), glm::mat4(0.0f)), cube->GetTransform()),
            1e-6f);
  std::vector<std::string> meshRecords;
  for (const std::string& record : client.GetQueuedRecords())
    if (record.size() >= 4 && static_cast<uint8_t>(record[0]) == (519 & 0xFF) && static_cast<uint8_t>(record[1]) == 519 >> 8)
      meshRecords.push_back(record);
  ASSERT_EQ(meshRecords.size(), 1u);
  const auto decoded = vxtest::RunPython(R"(
import struct, sys
b = bytes.fromhex(sys.argv[1])
kind, n = struct.unpack_from("<Ii", b, 0)
name = b[8:8 + n].decode()
m = struct.unpack_from("<16f", b, 8 + n)
expected = [float(x) for x in sys.argv[2].split()]
assert len(b) == 8 + n + 64
assert max(abs(a - e) for a, e in zip(m, expected)) < 1e-6, (m, expected)
print(kind, name, end="")
)",
                                         {vxtest::Hex(meshRecords[0]), Numbers(cube->GetTransform())});
  EXPECT_ORACLE_OK(decoded);
  EXPECT_EQ(decoded.output, "519 cube");
  Release(true);
}

// A narration that plays owns the placement: a grab moves the volume but
// marks nothing for the session, and the trigger pauses the narration.
TEST_F(TransformationToolTest, WhileANarrationPlaysNothingIsMarkedAndTheTriggerPausesIt) {
  NarrationPlayer& narration = *m_core->GetNarrationPlayer();
  narration.SetState(NarrationPlayer::Playing);
  main->SetIsTransformationDirty(false);
  TipAt(true, Centre(main));
  PressWith(true, QX::VR::IController::Grip);
  EXPECT_EQ(narration.GetState(), NarrationPlayer::Playing);
  const glm::mat4 before = Model(main);
  TipAt(true, Centre(main) + glm::vec3(0.05f, 0.0f, 0.0f));
  Frame();
  EXPECT_NE(Model(main), before);
  EXPECT_FALSE(main->GetIsTransformationDirty());
  narration.SetState(NarrationPlayer::Idle);
  TipAt(true, Centre(main) + glm::vec3(0.05f, 0.0f, 0.0f));
  Frame();
  EXPECT_TRUE(main->GetIsTransformationDirty());

  narration.SetState(NarrationPlayer::Playing);
  Press(true);
  EXPECT_EQ(narration.GetState(), NarrationPlayer::Paused);
  narration.SetState(NarrationPlayer::Idle);
}

TEST_F(TransformationToolTest, HeldBoxesAreColouredOrTheHeldFlagsFollowTheTrigger) {
  TipAt(true, Centre(main));
  ConfigManager::SetVariable("showBoundingBox", true);
  Press(true);
  Frame();
  EXPECT_TRUE(main->GetIsBoundingBoxEnabled());
  // Without an attached project the press holds the main project outright:
  // the held colour needs the box test, so attach one elsewhere.
  Release(true);
  attachedProject = OpenProject("Other", true);
  Place(attachedProject, glm::vec3(1.0f, 0.0f, -0.3f));
  Press(true);
  Frame();
  EXPECT_EQ(main->GetBoundingBoxColor(), TransformationTool::kHeldBoxColor);
  EXPECT_EQ(main->GetBoundingBoxColor(), glm::ivec4(222, 180, 87, 255));
  EXPECT_EQ(attachedProject->GetBoundingBoxColor(), TransformationTool::kFreeBoxColor);
  Release(true);
  EXPECT_EQ(main->GetBoundingBoxColor(), glm::ivec4(76, 157, 189, 100));

  ConfigManager::SetVariable("showBoundingBox", false);
  ToolScene& scene = *ToolOf(true)->GetScene();
  DefaultToolObjectMover& mover = *ToolOf(true)->GetObjectMover();
  Press(true);
  Frame();
  EXPECT_TRUE(scene.IsHeld());
  EXPECT_TRUE(mover.IsHeld());
  Release(true);
  Frame();
  EXPECT_FALSE(scene.IsHeld());
  EXPECT_FALSE(mover.IsHeld());
}

TEST_F(TransformationToolTest, TheThumbstickIsKeptFromTeleportWhereTeleportMustNotHappen) {
  struct Case {
    bool teleport;
    bool exhibit;
    bool consumed;
  };
  for (const Case& c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << "teleport " << c.teleport << " exhibit " << c.exhibit);
    ConfigManager::SetVariable("primaryTeleport", c.teleport);
    m_core->GetScreenSaver()->SetIsExhibitMode(c.exhibit);
    EXPECT_EQ(Logic(true).OnPress(Hand(true), Hand(false), QX::VR::IController::Touchpad), c.consumed);
  }
  m_core->GetScreenSaver()->SetIsExhibitMode(false);
}

TEST_F(TransformationToolTest, TheGizmoIsThreeLinesAndSixConesWiderWhileGrabbing) {
  const auto draw = [&] {
    Geometry().Clear(false);
    Logic(true).DrawPointer(-1);
  };
  for (const bool grabbing : {false, true}) {
    SCOPED_TRACE(grabbing ? "grabbing" : "idle");
    if (grabbing) Press(true);
    draw();
    ASSERT_EQ(Geometry().GetGlowLines().size(), 3u * 2u);
    ASSERT_EQ(Geometry().GetGlowCylinders().size(), 6u * 2u);
    const auto& v = Geometry().GetVertices();
    const float width = grabbing ? 0.002f : 0.001f;
    for (uint32_t i : Geometry().GetGlowLines()) EXPECT_FLOAT_EQ(v[i].size, width);
  }
  Release(true);

  // A virtual display that lost the release: the frame ends the grab.
  VRSelector& selector = *m_core->GetVRSelector();
  selector.Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), m_toolchain);
  vxtest::FakeOpenVR headset;
  headset.devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(selector.TrySetState(VRSelector::Vive));
  Press(true);
  Hand(true)->SetButton(QX::VR::IController::Trigger, 0);
  Logic(true).Update(0.016f);
  EXPECT_EQ(Logic(true).GetGrabMode(), TransformationTool::Idle);
  selector.TrySetState(VRSelector::Desktop);
}

TEST_F(TransformationToolTest, ARemoteHandsGizmoTakesItsSlotsColour) {
  StateSync::WorldState& world = *m_core->GetWorldState();
  ASSERT_TRUE(world.HasFixedBlock());
  MultiplayerClient& client = *m_core->GetMultiplayerClient();
  client.SetState(MultiplayerClient::Connected);
  const int slot = 3;
  world.Write(StateSync::WorldState::USER_COLORS + 4 * size_t(slot), uint32_t{0xFF123456u});
  const glm::mat4 hand = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 1.0f, -2.0f));
  world.Write(StateSync::WorldState::RIGHT_HAND_TRANSFORMS + 64 * size_t(slot), hand);
  std::vector<std::string> names(slot + 1);
  names[slot] = "transformTool";
  world.GetLargeRecordStore().Write(StateSync::LargeRecordStore::RIGHT_TOOL_NAMES, names);
  client.SetClientSlots(1u << slot);
  Geometry().Clear(false);
  m_toolchain->Draw(*m_core->GetCamera());
  client.SetState(MultiplayerClient::Disconnected);
  ASSERT_EQ(Geometry().GetGlowLines().size(), 6u);
  for (uint32_t i : Geometry().GetGlowLines()) {
    const auto& vertex = Geometry().GetVertices()[i];
    EXPECT_EQ(glm::ivec3(vertex.color[0], vertex.color[1], vertex.color[2]), glm::ivec3(0x12, 0x34, 0x56));
  }
}

// Hands at one point, hands that meet, poses that are no poses, a mesh
// without collision mesh and an attached project closed mid-grab: nothing
// non-finite or singular is ever written.
TEST_F(TransformationToolTest, BrokenInputNeverWritesABrokenMatrix) {
  const auto expectSound = [&](const char* what) {
    SCOPED_TRACE(what);
    const glm::mat4 m = Model(main);
    EXPECT_TRUE(IsFiniteMatrix(m));
    const float s = main->GetTransformation()->GetScale();
    EXPECT_GT(std::fabs(glm::determinant(glm::mat3(m))), 0.5f * s * s * s);
  };
  // Both hands at one point at the start: the two-hand step is skipped.
  TipAt(true, glm::vec3(0.0f, 0.0f, -0.3f));
  TipAt(false, glm::vec3(0.0f, 0.0f, -0.3f));
  Press(true);
  Press(false);
  const glm::mat4 start = Model(main);
  TipAt(true, glm::vec3(0.1f, 0.0f, -0.3f));
  Frame();
  expectSound("one start point");
  EXPECT_EQ(Model(main), start);
  Release(true);
  Release(false);

  // Hands that meet: the scale stops at a hundredth.
  TipAt(true, glm::vec3(0.1f, 0.0f, -0.3f));
  TipAt(false, glm::vec3(-0.1f, 0.0f, -0.3f));
  Press(true);
  Press(false);
  const float scale = main->GetTransformation()->GetScale();
  TipAt(true, glm::vec3(0.0f, 0.0f, -0.3f));
  TipAt(false, glm::vec3(0.0f, 0.0f, -0.3f));
  Frame();
  expectSound("hands met");
  EXPECT_NEAR(main->GetTransformation()->GetScale(), 0.01f * scale, 1e-6f);
  Release(false);

  // A pose that is no pose.
  const glm::mat4 before = Model(main);
  Hand(true)->SetPose(glm::vec3(std::numeric_limits<float>::quiet_NaN()), glm::mat4(1.0f));
  Frame();
  expectSound("NaN pose");
  EXPECT_EQ(Model(main), before);
  Hand(true)->SetPose(glm::vec3(std::numeric_limits<float>::infinity(), 0.0f, 0.0f), glm::mat4(1.0f));
  Release(true);
  Press(true);
  Frame();
  expectSound("infinite pose");
  Release(true);

  // A surface without collision mesh is never hit, and nothing breaks.
  attachedProject = OpenProject("Other", true);
  Place(attachedProject, glm::vec3(0.0f, 0.0f, -0.3f));
  auto bare = std::make_shared<SurfaceMesh>("bare");
  main->GetMeshSetPtr()->AddMesh(bare);
  main->SetMoveMeshOnly(true);
  attachedProject->SetMoveMeshOnly(true);
  RefreshSets();
  TipAt(true, glm::vec3(0.0f, 0.0f, -0.3f));
  Press(true);
  EXPECT_FALSE(TransformationTool::Shared().mainHeld);
  Release(true);
  main->SetMoveMeshOnly(false);
  attachedProject->SetMoveMeshOnly(false);

  // The attached project closes while both are held: the grab ends.
  TipAt(true, glm::vec3(3.0f, 0.0f, 0.0f));  // outside both boxes
  Press(true);
  ASSERT_EQ(Logic(true).GetGrabMode(), TransformationTool::BothTargets);
  m_core->SetAttachedProject(nullptr);
  attachedProject = nullptr;
  const glm::mat4 held = Model(main);
  TipAt(true, glm::vec3(3.0f, 0.1f, 0.0f));
  Frame();
  EXPECT_EQ(Logic(true).GetGrabMode(), TransformationTool::Idle);
  EXPECT_EQ(Model(main), held);
  expectSound("attached closed");
}

}  // namespace
