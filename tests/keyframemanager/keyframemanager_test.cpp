// The key-frame manager: its times, moves and jumps, the frames of 4-D
// volumes, the rotation pivot, the capture quality overrides, the view reset,
// and edits recording the key frame at the time again.
#include "keyframemanager/keyframemanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "foundation/labelmanager/labelmanager.h"
#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/worldstatetrack.h"
#include "menustates/menustate.h"
#include "menustates/menustatemachine.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/usercoordinateframetransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrsession.h"

namespace {

class ResetCameraTransformation : public vxtest::VRSession {
 protected:
  void TearDown() override {
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }
  KeyFrameManager& KeyFrames() { return *Core().GetKeyFrameManager(); }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
};

TEST_F(ResetCameraTransformation, DesktopGoesBackToTheDefaultView) {
  World().SetRotation(1.0f);
  World().SetPosition(glm::vec3(3.0f, 4.0f, 5.0f));
  Core().GetCamera()->SetDirection(glm::vec3(1.0f, 0.0f, 0.0f));
  KeyFrames().SetPlayIntroSequence(true);
  KeyFrames().ResetCameraTransformation();
  EXPECT_FALSE(KeyFrames().GetPlayIntroSequence());
  EXPECT_EQ(World().GetRotation(), 0.0f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(0.0f, -1.5f, 1.5f));
  EXPECT_EQ(Core().GetCamera()->GetDirection(), glm::vec3(0.0f, 1.0f, 0.0f));
}

// With a headset the world turns so that the look direction points along
// +y and the head stands half a unit before the data; not while the studio
// camera films or key frames are captured.
TEST_F(ResetCameraTransformation, HeadsetFacesTheDataUnlessFilmingOrCapturing) {
  m_openvr = std::make_unique<vxtest::FakeOpenVR>();
  m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  World().SetTrackedPoint(glm::vec3(0.3f, 0.2f, 1.6f));
  for (const glm::vec3& direction : {glm::vec3(1, 0, 0), glm::vec3(0, -1, 0), glm::vec3(-1, 0, 0.2f), glm::vec3(0.6f, 0.8f, 0)}) {
    SCOPED_TRACE(testing::Message() << direction.x << " " << direction.y);
    World().SetRotation(0.4f);
    Core().GetCamera()->SetDirection(direction);
    KeyFrames().ResetCameraTransformation();
    const float turn = World().GetRotation() - 0.4f;
    const glm::vec2 d = glm::normalize(glm::vec2(direction));
    EXPECT_NEAR(d.x * std::cos(turn) - d.y * std::sin(turn), 0.0f, 1e-4f);
    EXPECT_NEAR(d.x * std::sin(turn) + d.y * std::cos(turn), 1.0f, 1e-4f);
    EXPECT_NEAR(World().GetWorldTrackedPoint().x, 0.0f, 1e-5f);
    EXPECT_NEAR(World().GetWorldTrackedPoint().y, -0.5f, 1e-5f);
  }

  const auto keep = [&] {
    World().SetRotation(0.4f);
    World().SetPosition(glm::vec3(1.0f, 2.0f, 0.0f));
    KeyFrames().ResetCameraTransformation();
    EXPECT_EQ(World().GetRotation(), 0.4f);
    EXPECT_EQ(World().GetPosition(), glm::vec3(1.0f, 2.0f, 0.0f));
  };
  Core().GetDroneCamera()->SetDroneEnabled(true);
  keep();
  Core().GetDroneCamera()->SetDroneEnabled(false);
  // A best-quality capture would switch the headset off.
  ConfigManager::SetVariable("useHighDataQuality", false);
  KeyFrames().SetIsCapturing(true);
  keep();
  KeyFrames().SetIsCapturing(false);
}

}  // namespace

namespace {

using W = StateSync::WorldState;
namespace fs = std::filesystem;

// A session with the shipped settings: the two tracks, Core's world state
// and volume projects from small converted stores.
class KeyFrameTimeline : public vxtest::VRSession {
 protected:
  void TearDown() override {
    if (m_core) Core().SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    VRSession::TearDown();
  }
  KeyFrameManager& Manager() { return *Core().GetKeyFrameManager(); }
  ITrack& Track(int i) { return *Manager().GetKeyFrameTrack(i); }
  W& World() { return *Core().GetWorldState(); }

  // A store of frames 8^3 volumes; the path to open.
  std::string MakeProject(const std::string& name, int frames) {
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    ProjectIO::Project p = ProjectIO::CreateProject(root, name);
    p.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(8), frames, 0);
    for (int frame = 0; frame < frames; ++frame) {
      EXPECT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2 + frame, glm::ivec3(8)), frame, 0, MemoryReservation(), false));
    }
    p.FinilizeConversion();
    return (root / name).string();
  }
  // A volume project of the session, from a store or (empty path) without one.
  VoxelProject* Open(const std::string& path, bool attached = false) {
    auto* project = new VoxelProject(&Core(), attached);
    project->Init();
    attached ? Core().SetAttachedProject(project) : Core().SetProject(project);
    if (!path.empty()) { EXPECT_TRUE(project->OpenProjectFile(path.c_str(), attached)); }
    return project;
  }
  // User key frames (start, hold) of the present world state.
  void Record(const std::map<int, int>& frames) {
    for (const auto& [start, hold] : frames) Track(1).AddKeyFrame(start, hold, true);
    ASSERT_EQ(Track(1).GetKeyFrames(), frames);
  }

  int m_reads = 0;
};

class OpenMenu : public MenuState {
 public:
  using MenuState::MenuState;
  bool IsMenuOpen() const override { return true; }
};

// The timeline's times: its length with a 5 % margin, the snapping of the
// stop rules, playback stepping whole milliseconds and looping after the end.
TEST_F(KeyFrameTimeline, TimesFollowTheirRules) {
  EXPECT_EQ(Manager().GetTotalTime(), 10000);
  EXPECT_EQ(Manager().GetTime(), 0);
  EXPECT_EQ(Manager().GetEndTime(), 0);

  Record({{0, 0}, {15000, 5000}});
  Manager().SetTime(0, false);
  EXPECT_EQ(Manager().GetEndTime(), 20000);
  EXPECT_EQ(Manager().GetTotalTime(), 20500);

  Manager().SetTime(1234, false);
  Manager().SetPlayKeyFrameSequence(false);
  EXPECT_EQ(Manager().GetTime(), 1200);
  Manager().SetTime(1299, false);
  // (A best-quality capture's end goes back to the desktop view, at 0.)
  ConfigManager::SetVariable("useHighDataQuality", false);
  Manager().SetIsCapturing(false);
  EXPECT_EQ(Manager().GetTime(), 1200);
  Manager().SetTime(-5, true);
  EXPECT_EQ(Manager().GetTime(), 1200);
  EXPECT_EQ(Manager().GetLastTime(), 1200);

  // Nothing moves while key frames are not active.
  Manager().SetPlayKeyFrameSequence(true);
  Manager().Update(0.5f);
  EXPECT_EQ(Manager().GetTime(), 1200);

  Manager().SetAreKeyFramesActive(true);
  for (int i = 0; i < 90; ++i) Manager().Update(1.0f / 90.0f);
  EXPECT_NEAR(Manager().GetTime(), 2200, 1);

  Manager().SetTime(19990, false);
  Manager().Update(0.010f);
  EXPECT_EQ(Manager().GetTime(), 20000);
  Manager().Update(0.001f);
  EXPECT_EQ(Manager().GetTime(), 0);

  // The intro loops after the end of its own track, the user's key frames
  // aside; stopping it puts the time back to 0.
  Track(0).AddKeyFrame(0, 0, glm::mat4(1.0f));
  Track(0).AddKeyFrame(3000, 0, glm::mat4(1.0f));
  Manager().SetPlayKeyFrameSequence(false);
  Manager().SetPlayIntroSequence(true);
  EXPECT_EQ(Manager().GetEndTime(), 20000);
  Manager().SetTime(2995, false);
  Manager().Update(0.005f);
  EXPECT_EQ(Manager().GetTime(), 3000);
  Manager().Update(0.005f);
  EXPECT_EQ(Manager().GetTime(), 0);
  Manager().SetTime(700, false);
  Manager().SetPlayIntroSequence(false);
  EXPECT_EQ(Manager().GetTime(), 0);
}

// Moving the key frame under the time carries the later ones by the same
// amount, nearest the move last, so none runs into a neighbour; a refused
// move changes nothing. Jumps go to the neighbouring key frame.
TEST_F(KeyFrameTimeline, MovesRippleAndJumpsStepBetweenKeyFrames) {
  const struct {
    int to;
    std::map<int, int> keys;
    int time;
  } moves[] = {
      {6000, {{6000, 0}, {9000, 0}, {10000, 0}}, 6000},
      {4000, {{4000, 0}, {7000, 0}, {8000, 0}}, 4000},
      {8000, {{5000, 0}, {8000, 0}, {9000, 0}}, 5000},  // onto its neighbour: refused
      {5000, {{5000, 0}, {8000, 0}, {9000, 0}}, 5000},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.to);
    Track(1).DeleteAllKeyFrames();
    Record({{5000, 0}, {8000, 0}, {9000, 0}});
    Manager().SetTime(5000, false);
    Manager().SetTimeAndMoveKeyFrame(1, move.to);
    EXPECT_EQ(Track(1).GetKeyFrames(), move.keys);
    EXPECT_EQ(Manager().GetTime(), move.time);
  }

  // From inside a hold: the key frame and the later ones move once each.
  Track(1).DeleteAllKeyFrames();
  Record({{5000, 1000}, {8000, 0}, {9000, 0}});
  Manager().SetTime(5500, false);
  Manager().SetTimeAndMoveKeyFrame(1, 6500);
  EXPECT_EQ(Track(1).GetKeyFrames(), (std::map<int, int>{{6000, 1000}, {9000, 0}, {10000, 0}}));

  Track(1).DeleteAllKeyFrames();
  Record({{0, 0}, {3000, 0}, {6000, 0}});
  const struct {
    int from;
    bool forward;
    int to;
  } jumps[] = {{3000, true, 6000}, {3000, false, 0}, {6000, true, 6000}, {0, false, 0}, {4500, false, 3000}};
  for (const auto& jump : jumps) {
    SCOPED_TRACE(testing::Message() << jump.from << (jump.forward ? " forward" : " back"));
    Manager().SetTime(jump.from, false);
    Manager().JumpTimeToKeyFrame(1, jump.forward);
    EXPECT_EQ(Manager().GetTime(), jump.to);
  }

  // Track indices other than 0 and 1 reach no track.
  for (const int bad : {-1, 2, 1 << 30}) {
    EXPECT_EQ(Manager().GetKeyFrameTrack(bad), nullptr);
    EXPECT_EQ(Manager().GetKeyFrameTime(bad), std::make_pair(-1, -1));
    Manager().SetTimeAndMoveKeyFrame(bad, 100);
    Manager().JumpTimeToKeyFrame(bad, true);
    Manager().DeleteCurrentKeyFrame(bad);
  }
  Manager().SetTime(3000, false);
  EXPECT_EQ(Manager().GetKeyFrameTime(1), std::make_pair(3000, 0));
  Manager().DeleteCurrentKeyFrame(1);
  EXPECT_EQ(Track(1).GetKeyFrames(), (std::map<int, int>{{0, 0}, {6000, 0}}));
  Manager().DeleteAllKeyFrames();
  EXPECT_TRUE(Track(1).GetKeyFrames().empty());
  EXPECT_EQ(Manager().GetTime(), 0);
}

// The frame of a four-dimensional volume follows the time at the project's
// own rate; an attached project takes the frame modulo its own count.
TEST_F(KeyFrameTimeline, VolumesStepTheirOwnFramesWithTheTime) {
  VoxelProject* main = Open(MakeProject("Ten", 10));
  ASSERT_EQ(main->GetFrameCount(), 10);
  const struct {
    int rateIndex;  // of VoxelProject::kFrameRates
    int time;
    int frame;
  } rows[] = {
      {1, 1500, 1},  // 1 per second
      {2, 1500, 4},  // 3 per second
      {4, 1500, 5},  // 10 per second
      {4, 5000, 0},  // frame 50 of 10
      {2, 5000, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << VoxelProject::kFrameRates[row.rateIndex] << " Hz at " << row.time);
    main->SetFrameHzIndex(row.rateIndex, false);
    Manager().SetTime(row.time, true);
    EXPECT_EQ(main->GetCurrentFrameId(), row.frame);
  }
  // Without apply the volume's own frame step set the time: it keeps its frame.
  Manager().SetTime(1500, false);
  EXPECT_EQ(main->GetCurrentFrameId(), 5);

  VoxelProject* attached = Open(MakeProject("Four", 4), true);
  ASSERT_EQ(attached->GetFrameCount(), 4);
  main->SetFrameHzIndex(2, false);
  attached->SetFrameHzIndex(2, false);
  Manager().SetTime(3000, true);
  EXPECT_EQ(main->GetCurrentFrameId(), 9);
  EXPECT_EQ(attached->GetCurrentFrameId(), 1);

  // Playback steps the frames too.
  Manager().SetAreKeyFramesActive(true);
  Manager().SetPlayKeyFrameSequence(true);
  Record({{0, 0}, {9000, 0}});
  Manager().SetTime(1000, false);
  Manager().Update(0.34f);
  EXPECT_EQ(main->GetCurrentFrameId(), 4);
  EXPECT_EQ(attached->GetCurrentFrameId(), 0);
}

// A project that is no volume.
class PlainProject : public BaseProject {
 public:
  explicit PlainProject(::Core* core) : BaseProject(core, false) { SetTransformation(&m_placement); }
  ~PlainProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  UserCoordinateFrameTransformation m_placement;
};

// No project, a project that is no volume, a volume without a store (no
// frames: no division by a zero count): nothing to step, save or draw.
TEST_F(KeyFrameTimeline, ProjectsWithoutFramesOrWithoutAProjectAreLeftAlone) {
  for (const bool plain : {false, true}) {
    if (plain) Core().SetProject(new PlainProject(&Core()));
    Manager().SetTime(1500, true);
    Manager().SetIsCapturing(true);
    Manager().SetIsCapturing(false);
    Manager().SetShowRotationHandle(true);
    Manager().SetAreKeyFramesActive(true);
    Manager().Update(0.1f);
    EXPECT_EQ(Manager().GetRotationDirection(), glm::vec3(0.0f));
    Manager().SetShowRotationHandle(false);
    Manager().SetAreKeyFramesActive(false);
  }
  Core().SetProject(nullptr);
  VoxelProject* empty = Open("");
  ASSERT_EQ(empty->GetFrameCount(), 0);
  Manager().SetTime(2500, true);
  Manager().SetAreKeyFramesActive(true);
  Manager().SetPlayKeyFrameSequence(true);
  Manager().Update(0.1f);
  EXPECT_EQ(Manager().GetTime(), 0);  // no key frames: the end is 0
}

glm::mat4 Placement() {
  return glm::scale(glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, -0.2f, 1.1f)), 0.7f,
                                glm::normalize(glm::vec3(1, 2, 3))),
                    glm::vec3(2.5f));
}

void ExpectNear(const glm::vec3& a, const glm::vec3& b, const char* what) {
  EXPECT_NEAR(glm::distance(a, b), 0.0f, 1e-5f) << what << ": (" << a.x << " " << a.y << " " << a.z << ") vs ("
                                                << b.x << " " << b.y << " " << b.z << ")";
}

// Let go, the pivot gives the session its point and axis in the project's
// frame and records them as a key frame at the time; otherwise it follows the
// session's rotation settings.
TEST_F(KeyFrameTimeline, PivotFollowsTheSessionAndRecordsWhenLetGo) {
  VoxelProject* project = Open("");
  ITransformation& t = *project->GetTransformation();
  t.SetTransform(Placement());
  const glm::mat4 toWorld = t.GetTransform();
  InteractivePoint& pivot = *Manager().GetPivot();
  EXPECT_FALSE(pivot.enabled);
  Manager().SetAreKeyFramesActive(true);

  const glm::vec3 framePoint(1.0f, 2.0f, -3.0f);
  const glm::vec3 frameAxis = glm::normalize(glm::vec3(0.2f, -1.0f, 0.5f));
  World().Write(W::ROTATION_POINT, framePoint);
  World().Write(W::ROTATION_DIRECTION, frameAxis * 4.0f);
  Manager().Update(0.0f);
  ExpectNear(pivot.position, glm::vec3(toWorld * glm::vec4(framePoint, 1.0f)), "followed point");
  ExpectNear(glm::vec3(pivot.m_rotation[2]), glm::normalize(glm::vec3(toWorld * glm::vec4(frameAxis, 0.0f))),
             "followed axis");
  ExpectNear(Manager().GetRotationDirection(), frameAxis, "axis in the frame");

  const glm::vec3 grabbedAt(0.5f, 0.1f, 1.4f);
  const glm::vec3 grabbedAxis = glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f));
  pivot.grabbed = true;
  pivot.SetTransform(glm::translate(glm::mat4(1.0f), grabbedAt) * RotationBetweenVectors(grabbedAxis, {0, 0, 1}));
  Manager().SetTime(2500, false);
  Manager().Update(0.0f);
  EXPECT_TRUE(Track(1).GetKeyFrames().empty());
  pivot.grabbed = false;
  Manager().Update(0.0f);
  Manager().Update(0.0f);
  EXPECT_EQ(Track(1).GetKeyFrames(), (std::map<int, int>{{2500, 0}}));
  const glm::mat4 toFrame = glm::inverse(toWorld);
  const glm::vec3 wantPoint(toFrame * glm::vec4(grabbedAt, 1.0f));
  const glm::vec3 wantAxis = glm::normalize(glm::vec3(toFrame * glm::vec4(grabbedAxis, 0.0f)));
  ExpectNear(World().Read<glm::vec3>(W::ROTATION_POINT), wantPoint, "shared point");
  ExpectNear(World().Read<glm::vec3>(W::ROTATION_DIRECTION), wantAxis, "shared axis");
  const auto* track = dynamic_cast<WorldStateTrack*>(&Track(1));
  ASSERT_NE(track, nullptr);
  ExpectNear(track->Evaluate(2500).Read<glm::vec3>(W::ROTATION_POINT), wantPoint, "recorded point");

  // Shown: the point, the axis line and the cone, in the frame the front
  // renderer draws in; a pivot without an axis takes the project's z axis.
  GeometryRenderer& front = *project->GetGrFront();
  for (const bool noAxis : {false, true}) {
    SCOPED_TRACE(noAxis ? "no axis" : "axis");
    if (noAxis) pivot.m_rotation = glm::mat4(0.0f);
    Manager().SetShowRotationHandle(true);
    EXPECT_TRUE(pivot.enabled);
    front.Clear(false);
    Manager().Update(0.0f);
    std::vector<float> sizes;
    for (const GeometryRenderer::Vertex& v : front.GetVertices()) sizes.push_back(v.size);
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(std::vector<float>(sizes.begin(), sizes.begin() + 5),
              (std::vector<float>{0.005f, 0.002f, 0.002f, 0.007f, 0.0001f}));
    const glm::mat4 drawFrame = glm::inverse(t.GetCorrectedTransform());
    const glm::vec3 axis = noAxis ? glm::normalize(glm::vec3(toWorld[2])) : grabbedAxis;
    ExpectNear(front.GetVertices()[2].position, glm::vec3(drawFrame * glm::vec4(grabbedAt + 0.05f * axis, 1.0f)),
               "axis end");
    // Let go without an axis: the session gets the frame's z axis.
    pivot.grabbed = true;
    Manager().Update(0.0f);
    if (noAxis) {
      pivot.m_rotation = glm::mat4(0.0f);
      EXPECT_EQ(Manager().GetRotationDirection(), glm::vec3(0, 0, 1));
    }
    pivot.grabbed = false;
    Manager().Update(0.0f);
    ExpectNear(World().Read<glm::vec3>(W::ROTATION_POINT), wantPoint, "point let go again");
    ExpectNear(World().Read<glm::vec3>(W::ROTATION_DIRECTION), noAxis ? glm::vec3(0, 0, 1) : wantAxis,
               "axis let go again");
  }
  Manager().SetShowRotationHandle(false);
  EXPECT_FALSE(pivot.enabled);
}

TEST(RotationBetweenVectors, TurnsTheSecondOntoTheFirst) {
  const struct {
    glm::vec3 a, b;
  } rows[] = {
      {{0, 0, 1}, {0, 0, 1}},
      {{1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}},
      {glm::normalize(glm::vec3(1, 2, 3)), glm::normalize(glm::vec3(-2, 0.5f, 1))},
      {{0, 0, -1}, {0, 0, 1}},  // opposite
      {{-1, 0, 0}, {1, 0, 0}},
      {glm::normalize(glm::vec3(-1, -2, 3)), glm::normalize(glm::vec3(1, 2, -3))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.a.x << " " << row.a.y << " " << row.a.z);
    const glm::mat4 r = RotationBetweenVectors(row.a, row.b);
    ExpectNear(glm::vec3(r * glm::vec4(row.b, 0.0f)), row.a, "turned");
    // A rotation: orthonormal, no mirror, nothing moved.
    EXPECT_NEAR(glm::determinant(glm::mat3(r)), 1.0f, 1e-5f);
    ExpectNear(glm::vec3(r[3]), glm::vec3(0.0f), "translation");
    const glm::mat3 m(r);
    const glm::mat3 identity = glm::transpose(m) * m;
    for (int i = 0; i < 3; ++i) ExpectNear(identity[i], glm::mat3(1.0f)[i], "orthonormal");
  }
  EXPECT_EQ(RotationBetweenVectors({0, 1, 0}, {0, 1, 0}), glm::mat4(1.0f));
}

// Best quality while filming: the open menus close, full resolution, lowest
// "Performance", no foveation, the headset off; the end gives both settings
// back, also when the capture was started again while it ran.
TEST_F(KeyFrameTimeline, CaptureRendersAtBestQualityAndGivesTheSettingsBack) {
  StartOpenVRHeadset();
  vxtest::UseShippedRenderSchemes();
  VoxelProject* project = Open(MakeProject("Film", 1));
  RenderSchemes::Render* render = project->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  RenderSchemes::FloatParameter slider("Performance");
  slider.min = 0.25f;
  slider.max = 4.0f;
  slider.value = 2.0f;
  render->GetFloatVect().push_back(slider);
  const std::shared_ptr<DenseVoxelRenderer> dvr = project->GetDVR().lock();
  ASSERT_NE(dvr, nullptr);
  dvr->SetFoveated(true);
  RenderSchemes::FloatParameter& performance = *render->FindFloatParameter("Performance");
  MenuStateMachine& menus = *Core().GetMenuStateMachine();

  ConfigManager::SetVariable("useHighDataQuality", false);
  Manager().SetIsCapturing(true);
  Manager().SetIsCapturing(false);
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Vive);
  EXPECT_EQ(performance.value, 2.0f);
  EXPECT_TRUE(dvr->GetFoveated());
  EXPECT_FALSE(project->GetOctree()->GetForceHighRes());

  ConfigManager::SetVariable("useHighDataQuality", true);
  menus.PushState<OpenMenu>();
  menus.PushState<OpenMenu>();
  ASSERT_TRUE(menus.IsTopMenuOpen());
  Manager().SetIsCapturing(true);
  EXPECT_FALSE(menus.IsTopMenuOpen());
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  EXPECT_TRUE(project->GetOctree()->GetForceHighRes());
  EXPECT_EQ(performance.value, 0.25f);
  EXPECT_FALSE(dvr->GetFoveated());
  Manager().SetIsCapturing(true);  // the capture manager asks again
  EXPECT_EQ(performance.value, 0.25f);
  Manager().SetIsCapturing(false);
  EXPECT_FALSE(project->GetOctree()->GetForceHighRes());
  EXPECT_EQ(performance.value, 2.0f);
  EXPECT_TRUE(dvr->GetFoveated());

  // A project closed during the capture: the end finds nothing to restore.
  Manager().SetIsCapturing(true);
  Core().SetProject(nullptr);
  Manager().SetIsCapturing(false);
  EXPECT_FALSE(Manager().GetIsCapturing());
}

// A high-resolution still renders at full resolution and lowest
// "Performance" and gives both back; taken while a capture runs, it leaves the
// capture's overrides alone, and the capture's end still restores the user's.
TEST_F(KeyFrameTimeline, AStillOverridesQualityOnceAndNeverInsideACapture) {
  StartOpenVRHeadset();
  vxtest::UseShippedRenderSchemes();
  VoxelProject* project = Open(MakeProject("Still", 1));
  RenderSchemes::Render* render = project->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  RenderSchemes::FloatParameter slider("Performance");
  slider.min = 0.25f;
  slider.max = 4.0f;
  slider.value = 2.0f;
  render->GetFloatVect().push_back(slider);
  RenderSchemes::FloatParameter& performance = *render->FindFloatParameter("Performance");
  ConfigManager::SetVariable("highResCameraCapture", true);
  ConfigManager::SetVariable("useHighDataQuality", true);
  CallbackCaptureReceiver still(glm::ivec2(16, 16), false, nullptr);

  still.PreRender(&Core());
  EXPECT_TRUE(project->GetOctree()->GetForceHighRes());
  EXPECT_EQ(performance.value, 0.25f);
  still.PostRender(&Core());
  EXPECT_FALSE(project->GetOctree()->GetForceHighRes());
  EXPECT_EQ(performance.value, 2.0f);

  Manager().SetIsCapturing(true);
  still.PreRender(&Core());
  still.PostRender(&Core());
  EXPECT_TRUE(project->GetOctree()->GetForceHighRes());
  EXPECT_EQ(performance.value, 0.25f);
  Manager().SetIsCapturing(false);
  EXPECT_EQ(performance.value, 2.0f);
  EXPECT_FALSE(project->GetOctree()->GetForceHighRes());
}

// Closing the project forgets its key frames without deleting them: opened
// again, they are back.
TEST_F(KeyFrameTimeline, ClosingTheProjectKeepsItsStoredKeyFrames) {
  const std::string path = MakeProject("Keep", 1);
  Open(path);
  Record({{0, 1000}, {4000, 0}});
  Manager().SetTime(4000, false);
  Core().SetProject(nullptr);
  EXPECT_TRUE(Track(1).GetKeyFrames().empty());
  EXPECT_EQ(Manager().GetTime(), 0);
  EXPECT_EQ(Manager().GetAreMenusDirty(), std::make_pair(true, true));
  Open(path);
  EXPECT_EQ(Track(1).GetKeyFrames(), (std::map<int, int>{{0, 1000}, {4000, 0}}));
}

// An edit with key frames active records the key frame at the time again:
// the stored track changes, as python3-plyvel reads it from the closed
// project's metadata.
TEST_F(KeyFrameTimeline, ALabelEditReRecordsTheKeyFrameAtTheTime) {
  const std::string path = MakeProject("Labels", 1);
  const auto stored = [&] {
    Core().SetProject(nullptr);
    std::string archive;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
      if (entry.path().extension() == ".vxm") archive = entry.path().string();
    }
    const std::string unpacked = Home() + "/unpacked" + std::to_string(m_reads++);
    const vxtest::ProcessResult read = vxtest::RunPython(
        "import sys, zipfile, hashlib, plyvel\n"
        "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n"
        "db = plyvel.DB(sys.argv[2], create_if_missing=False)\n"
        "v = db.get(b'default::worldStateTrack')\n"
        "print('track=%s' % (hashlib.sha256(v).hexdigest() if v else 'none'))\n",
        {archive, unpacked});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    return vxtest::KeyValueLines(read.output)["track"];
  };
  VoxelProject* project = Open(path);
  Record({{0, 1000}});
  const std::string recorded = stored();
  ASSERT_NE(recorded, "none");

  // Inactive: the edit stays out of the key frame.
  project = Open(path);
  LabelManager& labels = *project->GetLabelManager();
  labels.AddLabel(labels.OfferText("Nucleus"), glm::vec3(1, 2, 3), 1.0f);
  EXPECT_EQ(stored(), recorded);

  project = Open(path);
  Manager().SetAreKeyFramesActive(true);
  Manager().SetTime(500, false);
  project->GetLabelManager()->AddLabel(project->GetLabelManager()->OfferText("Membrane"), glm::vec3(3, 2, 1), 1.0f);
  EXPECT_NE(stored(), recorded);
  Manager().SetAreKeyFramesActive(false);
}

}  // namespace
