// The capture manager on a started application with an off-screen GL
// context: stills, the studio camera's receiver, stereo films, narration
// films and the film's timeline steps.
#include "capture/capturemanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <string>
#include <vector>

#include "capture/dronecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxtextengine/textengine.h"
#include "statesync/worldstate.h"
#include "support/glcontext.h"
#include "support/resources.h"
#include "vrscene/dronecamera.h"
#include "vrscene/roommanager.h"
#include "vxapplication/vxapplication.h"

namespace {

using StateSync::WorldState;

// A receiver played by the test: frames as a film would want them (from
// film time `first` / fps on, `count` of them), none while it is not ready
// (loading); it keeps what it is given.
class FilmReceiver : public CaptureReciever {
 public:
  FilmReceiver(glm::ivec2 size, int fps, int first, int count)
      : size(size), fps(fps), next(first), last(first + count) {}
  void Update(float) override { ++updates; }
  void PushFrame(Raster frame) override {
    frames.push_back(frame);
    ++next;
  }
  bool IsFrameNeeded() override { return ready; }
  bool IsDone() override { return done || next >= last; }
  bool IsOffscreen() override { return offscreen; }
  glm::ivec2 GetSize() override { return size; }
  bool IsAlphaNeeded() override { return false; }
  float GetNextFrameTime() override { return static_cast<float>(next) / static_cast<float>(fps); }

  glm::ivec2 size;
  int fps, next, last;
  bool ready = true;
  bool offscreen = true;
  bool done = false;
  int updates = 0;
  std::vector<Raster> frames;
};

class CountingCallback : public CSharpCallback {
 public:
  void PerformVoidCallback() override { ++closed; }
  void PerformVoidCallbackStringArg(std::string) override { ++opened; }
  void PerformVoidCallbackFloatArg(float) override {}
  int opened = 0, closed = 0;
};

bool SameBytes(const Raster& a, const Raster& b) {
  return a.GetSize() == b.GetSize() && a.GetDataType() == b.GetDataType() &&
         a.GetDataSize() == b.GetDataSize() &&
         std::memcmp(a.GetScanLinePtr(0, 0), b.GetScanLinePtr(0, 0), a.GetDataSize()) == 0;
}

class CaptureFrames : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    ASSERT_NE(m_working, nullptr);
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    m_app = std::make_unique<vxApplication>();
    m_app->SetupFileSystem();
    m_app->SetDPI(96, 96);
    m_app->SetHasGlfw(true);
    ASSERT_EQ(m_app->Init(), 0);
    ConfigManager::SetVariable("skyboxID", -1);
    ConfigManager::SetVariable("useMSAA", false);
  }
  void TearDown() override {
    if (m_app) {
      KeyFrames().SetIsCapturing(false);
      Capture().SetReciever(nullptr);
      m_app->Free();
    }
    m_app.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  ::Core& Core() { return m_app->GetCore(); }
  CaptureManager& Capture() { return *Core().GetCaptureManager(); }
  KeyFrameManager& KeyFrames() { return *Core().GetKeyFrameManager(); }

  // A wall above the horizon ahead: the picture's top half is lit.
  void LightTheTopHalf() {
    QX::Camera& camera = *Core().GetCamera();
    camera.SetPosition(glm::vec3(0.0f));
    camera.SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    camera.UpdateView();
    GeometryRenderer& renderer = *Core().GetGeometryRenderer();
    renderer.AddOpaqueBox(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 3.0f, 25.0f)),
                                     glm::vec3(100.0f, 1.0f, 50.0f)),
                          glm::ivec3(255));
    renderer.CommitBoxes();
  }
  // One capture step of the frame draw, the scene set up afresh.
  void Draw() {
    LightTheTopHalf();
    Capture().DoOffScreenRender(m_app.get());
    Core().GetGeometryRenderer()->Clear(false);
  }

  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
};

// A still through the callback receiver is the application's own off-screen
// picture of the scene, byte for byte, bottom line first in memory; it is the
// last raster, and the receiver is gone after the next Update.
TEST_F(CaptureFrames, AStillIsTheOffScreenPictureBottomRowFirst) {
  std::vector<Raster> stills;
  Capture().SetReciever(std::make_shared<CallbackCaptureReceiver>(
      glm::ivec2(320, 180), false, [&](Raster picture) { stills.push_back(std::move(picture)); }));
  Draw();
  ASSERT_EQ(stills.size(), 1u);
  LightTheTopHalf();
  const Raster direct = m_app->OffScreenRender(glm::ivec2(320, 180), false, 60.0f);
  Core().GetGeometryRenderer()->Clear(false);
  const Raster& still = stills[0];
  ASSERT_EQ(still.GetSize(), glm::ivec3(320, 180, 1));
  ASSERT_EQ(still.GetDataType(), Raster::RGB8);
  EXPECT_TRUE(SameBytes(still, direct));
  EXPECT_TRUE(SameBytes(Capture().GetLastRaster(), still));
  const size_t middle = 160 * 3;
  EXPECT_EQ(still.GetScanLinePtr(2, 0)[middle], 0);
  EXPECT_GT(still.GetScanLinePtr(177, 0)[middle], 40);

  Draw();  // done: no second picture
  EXPECT_EQ(stills.size(), 1u);
  Capture().Update(0.016f);
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);
}

// A receiver of the finished on-screen image gets the grab of it after the
// views (the texture bound then), none before them; an off-screen one gets
// nothing after the views.
TEST_F(CaptureFrames, OnScreenReceiversGetTheFinishedImageAfterTheViews) {
  auto onScreen = std::make_shared<FilmReceiver>(glm::ivec2(8, 4), 30, 0, 100);
  onScreen->offscreen = false;
  Capture().SetReciever(onScreen);
  Draw();
  EXPECT_TRUE(onScreen->frames.empty());

  std::vector<unsigned char> texels(8 * 4 * 4);
  for (size_t i = 0; i < texels.size(); ++i)
    texels[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : 5 * (i / 4));
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  Capture().OnScreenRenderDone(m_app.get());
  ASSERT_EQ(onScreen->frames.size(), 1u);
  const Raster& grabbed = onScreen->frames[0];
  ASSERT_EQ(grabbed.GetSize(), glm::ivec3(8, 4, 1));
  EXPECT_EQ(grabbed.GetScanLinePtr(3, 0)[3 * 5], 5 * (3 * 8 + 5));
  EXPECT_TRUE(SameBytes(Capture().GetLastRaster(), grabbed));

  auto offScreen = std::make_shared<FilmReceiver>(glm::ivec2(8, 4), 30, 0, 100);
  Capture().SetReciever(offScreen);
  Capture().OnScreenRenderDone(m_app.get());
  EXPECT_TRUE(offScreen->frames.empty());
  glDeleteTextures(1, &texture);
}

// A done receiver leaves in the next Update, and the studio camera's comes
// back in that Update while the camera is on. One done from the start gets
// no frame and is never updated.
TEST_F(CaptureFrames, DoneReceiversLeaveAndTheStudioCamerasComesBack) {
  auto doneAtOnce = std::make_shared<FilmReceiver>(glm::ivec2(32, 16), 30, 0, 10);
  doneAtOnce->done = true;
  Capture().SetReciever(doneAtOnce);
  Draw();
  Capture().Update(0.016f);
  EXPECT_TRUE(doneAtOnce->frames.empty());
  EXPECT_EQ(doneAtOnce->updates, 0);
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);

  DroneCamera& drone = *Core().GetDroneCamera();
  drone.SetDroneEnabled(true);
  ASSERT_TRUE(drone.GetIsDroneEnabled());
  const std::shared_ptr<DroneCaptureReceiver> studio = drone.GetCaptureReceiver();
  ASSERT_NE(studio, nullptr);
  EXPECT_EQ(studio->GetFOV(), 75.0f);
  EXPECT_EQ(Capture().GetCaptureReceiver(), studio);

  int stills = 0;
  Capture().SetReciever(
      std::make_shared<CallbackCaptureReceiver>(glm::ivec2(64, 36), true, [&](Raster) { ++stills; }));
  Draw();
  EXPECT_EQ(stills, 1);
  Capture().Update(0.016f);
  EXPECT_EQ(Capture().GetCaptureReceiver(), studio);

  // The studio camera's frames reach its mirror through the last raster, at
  // the size the receiver is told.
  studio->SetCaptureSize(glm::ivec2(48, 20));
  Draw();
  EXPECT_EQ(Capture().GetLastRaster().GetSize(), glm::ivec3(48, 20, 1));
  EXPECT_FALSE(studio->IsDone());
  studio->SetDone();
  EXPECT_TRUE(studio->IsDone());
  studio->ClearDone();
  EXPECT_FALSE(studio->IsDone());
  drone.SetDroneEnabled(false);
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);
}

// "Stereo for Phone" (and for PC) renders the square stereo picture only
// while a key-frame capture runs; otherwise the receiver's own size, mono.
TEST_F(CaptureFrames, StereoModesRenderStereoOnlyWhileKeyFramesAreCaptured) {
  for (const std::string mode : {"Stereo for Phone", "Stereo for PC"}) {
    SCOPED_TRACE(mode);
    ConfigManager::SetVariable("videoCaptureMode", mode);
    auto film = std::make_shared<FilmReceiver>(glm::ivec2(32, 7), 30, 0, 100);
    Capture().SetReciever(film);
    Draw();
    KeyFrames().SetIsCapturing(true);
    Draw();
    KeyFrames().SetIsCapturing(false);
    ASSERT_EQ(film->frames.size(), 2u);
    EXPECT_EQ(film->frames[0].GetSize(), glm::ivec3(32, 7, 1));
    EXPECT_EQ(film->frames[1].GetSize(), glm::ivec3(32, 32, 1));
  }
}

// While a narration is filmed, frames before the first user's head is in
// the shared state or before the narration placed the viewer reach the film
// empty, and the last raster keeps the picture before them.
TEST_F(CaptureFrames, NarrationFilmFramesBeforeTheViewerIsPlacedAreEmpty) {
  auto film = std::make_shared<FilmReceiver>(glm::ivec2(40, 30), 30, 0, 100);
  Capture().SetReciever(film);
  Draw();
  ASSERT_EQ(film->frames.size(), 1u);
  ASSERT_TRUE(film->frames[0].Valid());
  const Raster before = Capture().GetLastRaster();

  KeyFrames().SetIsCapturing(true);
  NarrationPlayer& player = *Core().GetNarrationPlayer();
  player.SetState(NarrationPlayer::Playing);
  ASSERT_FALSE(player.GetHasAppliedViewerPosition());
  WorldState& world = *Core().GetWorldState();
  world.Write(WorldState::HEAD_TRANSFORM, glm::mat4(0.0f));
  Draw();  // no head yet
  world.Write(WorldState::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.6f, 0.0f)));
  Draw();  // a head, the viewer not yet placed
  player.SetState(NarrationPlayer::Idle);
  ASSERT_EQ(film->frames.size(), 3u);
  EXPECT_FALSE(film->frames[1].Valid());
  EXPECT_FALSE(film->frames[2].Valid());
  EXPECT_EQ(Capture().GetLastRaster().GetScanLinePtr(0, 0), before.GetScanLinePtr(0, 0));

  Draw();  // capture without a narration: pictures again
  ASSERT_EQ(film->frames.size(), 4u);
  EXPECT_TRUE(film->frames[3].Valid());
}

// A film: the asked-for capture starts in the draw (no frame then), and
// while the film loads it stays running; each Update sets the key-frame time
// to the film's next frame time to the millisecond, whatever dt; the done
// film ends the capture, puts the time to 0, closes the room's progress bar
// and leaves.
TEST_F(CaptureFrames, AFilmStepsTheTimelineInExactFrameSteps) {
  CountingCallback bar;
  RoomManager& room = *Core().GetRoom();
  room.SetProgressBarCallback(&bar);
  room.SetCloseProgressBarCallback(&bar);
  room.OpenProgressBar("Film");
  ASSERT_TRUE(room.HasProgressBar());

  // From 32 s at 25 frames a second: 32.12 s is 32119.998 ms in float.
  auto film = std::make_shared<FilmReceiver>(glm::ivec2(16, 16), 25, 800, 6);
  film->ready = false;
  Capture().SetReciever(film);
  KeyFrames().SetShouldStartCapture(true);
  Draw();
  EXPECT_TRUE(KeyFrames().GetIsCapturing());
  EXPECT_FALSE(KeyFrames().GetShouldStartCapture());
  Draw();  // still loading: no frame, the capture runs on
  EXPECT_TRUE(film->frames.empty());
  EXPECT_TRUE(KeyFrames().GetIsCapturing());
  film->ready = true;

  const float dts[] = {0.5f, 0.001f, 0.2f, 0.04f, 3.0f, 0.016f};
  for (int k = 0; k < 6; ++k) {
    Capture().Update(dts[k]);
    EXPECT_EQ(KeyFrames().GetTime(), 40 * (800 + k)) << k;
    Draw();
  }
  EXPECT_EQ(film->frames.size(), 6u);
  EXPECT_EQ(film->updates, 6);

  Capture().Update(0.016f);
  EXPECT_FALSE(KeyFrames().GetIsCapturing());
  EXPECT_EQ(KeyFrames().GetTime(), 0);
  EXPECT_EQ(Capture().GetCaptureReceiver(), nullptr);
  EXPECT_FALSE(room.HasProgressBar());
  EXPECT_EQ(bar.closed, 1);
  room.SetProgressBarCallback(nullptr);
  room.SetCloseProgressBarCallback(nullptr);
}

}  // namespace
