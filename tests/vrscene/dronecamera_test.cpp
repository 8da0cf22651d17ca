// The studio camera's switch and its capture receiver.
#include "vrscene/dronecamera.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <vector>

#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "capture/dronecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "vrscene/imagerender.h"
#include "vrscene/vrsession.h"

namespace {

class DroneCameraTest : public vxtest::VRSession {
 protected:
  DroneCamera& Drone() { return *Core().GetDroneCamera(); }
  // The receiver slot is shared with the key frame captures, so the tests look at what is
  // installed there as well as at the camera's own flag. It is null while nobody holds it.
  std::shared_ptr<CaptureReciever> Installed() { return Core().GetCaptureManager()->GetCaptureReceiver(); }
  void Capturing(bool on) { Core().GetKeyFrameManager()->SetIsCapturing(on); }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  // Works only while no key frame capture runs, because the switch refuses then. The assertion
  // shows such a refusal here and not in some later check.
  void Enable() {
    Drone().SetDroneEnabled(true);
    ASSERT_TRUE(Drone().GetIsDroneEnabled());
  }
};

// The trailing space lets several points be joined into one argument, which the script splits at
// white space.
std::string Text(const glm::vec3& v) {
  std::ostringstream text;
  text << v.x << ' ' << v.y << ' ' << v.z << ' ';
  return text.str();
}

TEST_F(DroneCameraTest, KeyFrameCapturesKeepTheReceiverSlot) {
  Capturing(true);
  // Refused as a whole: neither the flag nor the receiver slot changes while a capture runs.
  Drone().SetDroneEnabled(true);
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  EXPECT_EQ(Installed(), nullptr);

  Capturing(false);
  Drone().SetCaptureSize(QX::ScreenBufferSizes{640, 360, 640, 360});
  Drone().SetDroneEnabled(true);
  ASSERT_TRUE(Drone().GetIsDroneEnabled());
  EXPECT_EQ(Installed(), Drone().GetCaptureReceiver());
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(640, 360));

  // Disabled during a capture: the flag goes, the receiver stays.
  Capturing(true);
  Drone().SetDroneEnabled(false);
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  EXPECT_NE(Installed(), nullptr);

  Capturing(false);
  // Outside a capture a full turn on and off empties the slot, including the receiver that the
  // disabling above left there.
  Drone().SetDroneEnabled(true);
  Drone().SetDroneEnabled(false);
  EXPECT_EQ(Installed(), nullptr);
}

// A request acts at the next update, which does nothing else; a monitor
// size with a zero side becomes 870 x 546.
TEST_F(DroneCameraTest, ARequestActsAtTheNextUpdateAlone) {
  Drone().SetShouldEnableDrone();
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  Drone().SetCaptureSize(QX::ScreenBufferSizes{0, 720, 0, 720});
  Drone().Update(0.016f);
  ASSERT_TRUE(Drone().GetIsDroneEnabled());
  // The unusable size is still in place, which shows that the enabling update stopped before its
  // size check. Only the next update replaces it.
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(0, 720));
  Drone().Update(0.016f);
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(870, 546));

  // One zero side replaces both: 1280 x 0 becomes 870 x 546, not 1280 x 546. A size without a zero
  // is taken as it is.
  const QX::ScreenBufferSizes sizes[] = {{1280, 0, 1280, 0}, {1920, 1080, 1920, 1080}};
  const glm::ivec2 expected[] = {{870, 546}, {1920, 1080}};
  for (size_t i = 0; i < 2; ++i) {
    Drone().SetCaptureSize(sizes[i]);
    Drone().Update(0.016f);
    EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), expected[i]);
  }
}

// Moving the camera carries the teleprompter so that it keeps its distance
// and its side of the view (numpy), and a vertical view is no number trap.
TEST_F(DroneCameraTest, TheTeleprompterMovesAlongWithTheCamera) {
  const glm::vec3 moves[][3] = {
      // camera from, camera to, teleprompter
      {{0.0f, -1.0f, 1.5f}, {1.0f, -1.0f, 1.5f}, {0.4f, -0.8f, 1.6f}},
      {{0.0f, -1.0f, 1.5f}, {-2.0f, 0.5f, 1.0f}, {-0.3f, -1.2f, 1.4f}},
      {{0.0f, 0.0f, 0.0f}, {0.5f, -1.0f, 1.0f}, {0.2f, 0.1f, 0.0f}},  // from a vertical view
  };
  std::string arguments;
  std::vector<glm::vec3> ours;
  for (const auto& move : moves) {
    // The focus has to be the same point as in the script, since both build their view axes from
    // it.
    Drone().SetFocusPoint(glm::vec3(0.0f, 0.0f, 2.0f));
    Core().GetTeleprompter()->SetPosition(move[2]);
    Drone().SetDronePosition(move[0]);
    // Putting the camera at its start has already carried the teleprompter along, so it is placed
    // again before the move under test.
    Core().GetTeleprompter()->SetPosition(move[2]);
    Drone().SetDronePosition(move[1]);
    EXPECT_EQ(Drone().GetDronePosition(), move[1]);
    ours.push_back(Core().GetTeleprompter()->GetPosition());
    arguments += Text(move[0]) + Text(move[1]) + Text(move[2]);
  }
  // The script works out the same move on its own. It builds three axes from the view direction at
  // the old and the new place, expresses the teleprompter's offset in the old axes, rebuilds it in
  // the new ones and scales it to the old distance. In the third move the old view is vertical, so
  // the old axes are the identity; the offset (0.2, 0.1, 0) keeps its length of about 0.224 and
  // ends near (0.646, -0.844, 1.067).
  const auto result = vxtest::RunPython(R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.argv[1].split()]).reshape(-1, 3, 3)
focus = np.array([0.0, 0.0, 2.0])
def basis(p):
    d = focus - p; d = d / np.linalg.norm(d)
    r = np.array([d[1], -d[0], 0.0])
    if np.linalg.norm(r) == 0:
        return np.eye(3)
    r = r / np.linalg.norm(r)
    u = np.cross(d, r); u = u / np.linalg.norm(u)
    return np.column_stack([r, d, u])
for p, q, t in v:
    rel = t - p
    w = basis(q) @ np.linalg.solve(basis(p), rel)
    print(" ".join("%.6f" % x for x in q + np.linalg.norm(rel) * w / np.linalg.norm(w)))
)",
                                        {arguments});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::istringstream expected(result.output);
  // The script prints one line per move in the order they were passed, so line i belongs to move
  // i.
  for (size_t i = 0; i < ours.size(); ++i) {
    glm::vec3 e;
    expected >> e.x >> e.y >> e.z;
    EXPECT_NEAR(glm::distance(ours[i], e), 0.0f, 1e-4f) << i;
    // Holds without the script too: the distance to the camera after the move equals the one
    // before it.
    EXPECT_NEAR(glm::distance(ours[i], moves[i][1]), glm::distance(moves[i][2], moves[i][0]), 1e-4f) << i;
  }

  // Straight up the frame is the identity's axes, without NaN.
  Drone().SetFocusPoint(glm::vec3(0.0f, 0.0f, 2.0f));
  // The direction (0, 0, 1) has no horizontal part from which a level side axis could be made.
  Drone().SetDronePosition(glm::vec3(0.0f, 0.0f, 0.0f));
  const glm::mat4 frame = Drone().GetTransform();
  EXPECT_EQ(glm::mat3(frame), glm::mat3(1.0f));
  EXPECT_EQ(glm::vec3(frame[3]), glm::vec3(0.0f));
  // A teleprompter at the camera itself goes with it.
  Core().GetTeleprompter()->SetPosition(glm::vec3(0.0f));
  // The offset is zero here and has no direction, so scaling it to a distance would divide by
  // zero.
  Drone().SetDronePosition(glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(Core().GetTeleprompter()->GetPosition(), glm::vec3(1.0f, 0.0f, 0.0f));
}

// Where the session camera stands and looks in each focus mode, and the
// camera model's frame.
TEST_F(DroneCameraTest, TheViewFollowsTheFocusMode) {
  Enable();
  World().SetTrackedPoint(glm::vec3(0.5f, 1.0f, 1.6f));
  World().SetPosePosition(glm::vec3(0.2f, 0.3f, 1.7f));
  // Taken in world space, the space in which the camera's position and focus are compared below.
  const glm::vec3 head = World().GetWorldTrackedPoint();
  const glm::vec3 position(2.0f, -1.0f, 1.5f);
  Drone().SetDronePosition(position);

  struct Case {
    int mode;
    bool playing;
    glm::vec3 focus;
  };
  StateSync::WorldState& state = *Core().GetWorldState();
  glm::mat4 recorded(1.0f);
  recorded[3] = glm::vec4(-1.0f, 2.0f, 1.2f, 1.0f);
  state.Write(StateSync::WorldState::HEAD_TRANSFORM, recorded);
  // The order matters: mode 1 has no project to look at and keeps the focus it finds, so the third
  // case expects the point that the second one left.
  const Case cases[] = {
      {0, false, head},                 // the user's head
      {0, true, {-1.0f, 2.0f, 1.2f}},   // the recorded narrator's head
      {1, false, {-1.0f, 2.0f, 1.2f}},  // no project: the focus stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the update, because the player's state decides there whether mode 0 follows the
    // live head or the recorded one.
    Core().GetNarrationPlayer()->SetState(c.playing ? NarrationPlayer::Playing : NarrationPlayer::Idle);
    Drone().SetFocusMode(c.mode);
    Drone().Update(0.016f);
    EXPECT_NEAR(glm::distance(Drone().GetFocusPoint(), c.focus), 0.0f, 1e-6f);
    const QX::Camera& camera = *Core().GetCamera();
    EXPECT_EQ(camera.GetPosition(), position);
    EXPECT_NEAR(glm::distance(camera.GetDirection(), glm::normalize(c.focus - position)), 0.0f, 1e-5f);
    // The node can be null when there is no camera model; the view is checked either way.
    if (QX::SceneNode* model = Drone().GetNode()) { EXPECT_EQ(model->m_localMatrices[0], Drone().GetTransform()); }
    const glm::mat4 frame = Drone().GetTransform();
    // The frame's first and third axes stay perpendicular, whatever the direction of the view.
    EXPECT_NEAR(glm::dot(glm::vec3(frame[0]), glm::vec3(frame[2])), 0.0f, 1e-5f);
    EXPECT_NEAR(frame[0].z, 0.0f, 1e-6f);  // left stays level
  }
  // A camera on its focus point keeps a usable view.
  Core().GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  Drone().SetFocusMode(0);
  // Focus minus position is now zero, which cannot be normalised. Just a direction without NaN is
  // asked for, not a particular one.
  Drone().SetDronePosition(head);
  Drone().Update(0.016f);
  const glm::vec3 direction = Core().GetCamera()->GetDirection();
  EXPECT_FALSE(std::isnan(direction.x) || std::isnan(direction.y) || std::isnan(direction.z));
  // Any other mode takes the user's pose position at once.
  Drone().SetFocusMode(0);
  // No update ran in between, so the value comes from SetFocusMode itself. The pose position and
  // the tracked point were set to different places above, so the check can tell them apart.
  EXPECT_EQ(Drone().GetFocusPoint(), World().GetWorldPosePosition());
  Core().GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
}

TEST_F(DroneCameraTest, NearTheHeadTheModelAndMirrorHideAndARecordingHoldsThePlace) {
  Enable();
  World().SetTrackedPoint(glm::vec3(0.0f, 0.0f, 1.6f));
  const glm::vec3 head = World().GetWorldTrackedPoint();
  const std::shared_ptr<ImageRenderItem> mirror = Drone().GetMirror();
  // Enabling has put the mirror on the image renderer's list; at() throws if the list is empty.
  ASSERT_EQ(Core().GetImageRender()->GetImages(ImageRenderItem::Mirror).at(0).second, mirror);
  // One distance on each side of the 0.4 limit. The larger one comes last, so the recording part
  // below starts with the model and the mirror shown.
  for (const float distance : {0.39f, 0.41f}) {
    SCOPED_TRACE(distance);
    Drone().SetDronePosition(head + glm::vec3(distance, 0.0f, 0.0f));
    Drone().Update(0.016f);
    Drone().Update(0.016f);
    EXPECT_EQ(Drone().GetIsNearHead(), distance < 0.4f);
    EXPECT_EQ(mirror->GetVisible(), distance >= 0.4f);
    if (QX::SceneNode* model = Drone().GetNode()) { EXPECT_EQ(model->m_visible, distance >= 0.4f); }
  }
  const glm::vec3 mirrorPlace = mirror->GetPosition();

  // Recording: a move is undone by the next update, the view stays.
  const glm::vec3 before = Drone().GetDronePosition();
  const glm::vec3 view = Core().GetCamera()->GetDirection();
  Core().GetNarrationPlayer()->SetState(NarrationPlayer::Recording);
  Drone().SetDronePosition(glm::vec3(3.0f, 3.0f, 3.0f));
  // The head moves as well, so a view that still followed it would turn away from the saved
  // direction.
  World().SetTrackedPoint(glm::vec3(1.0f, 1.0f, 1.0f));
  Drone().Update(0.016f);
  EXPECT_EQ(Drone().GetDronePosition(), before);
  EXPECT_EQ(Core().GetCamera()->GetPosition(), before);
  EXPECT_NEAR(glm::distance(Core().GetCamera()->GetDirection(), view), 0.0f, 1e-6f);
  EXPECT_EQ(mirror->GetPosition(), mirrorPlace);
  Core().GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
}

// Without a model of the own avatar the camera draws the simple head; with
// one the scene pass draws the model, with the voice level as the mouth.
TEST_F(DroneCameraTest, AnOwnAvatarModelReplacesTheSimpleHead) {
  Enable();
  GeometryRenderer& geometry = *Core().GetGeometryRenderer();
  // Emptied so that the vertices found afterwards can only come from this one update, which has to
  // draw the simple head.
  geometry.Clear(false);
  Drone().Update(0.016f);
  EXPECT_FALSE(Drone().GetShouldDrawAvatarMesh());
  EXPECT_FALSE(geometry.GetVertices().empty());

  const std::string cache = QX::FileSystem::GetAbsolutePath("avatars/avatar.glb", QX::Location::LocalAppData).string();
  std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
  // The script writes a usable model to the cache path, which has to be there before the own
  // avatar, user -1, is asked for.
  EXPECT_ORACLE_OK(vxtest::RunOracle("avatar_glb.py", {cache, "good"}));
  AvatarManager& avatars = *Core().GetAvatarManager();
  avatars.AddModel(-1, "");
  // Loading finishes over several updates, so this polls for up to 2000 steps of 5 ms, about ten
  // seconds, and leaves the verdict to the assertion below.
  for (int i = 0; i < 2000 && !avatars.HasUserAvatar(-1); ++i) {
    avatars.Update(0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(avatars.HasUserAvatar(-1));
  // The first slot's shared voice level opens the mouth.
  Core().GetWorldState()->Write(StateSync::WorldState::USER_AUDIO_BUFFER_MEANS, int32_t(8192));
  // The level comes with the first slot's next voice block.
  const double stamp = 1.0;
  // The block is raw bytes, so the eight bytes of the double are copied in and no alignment is
  // assumed.
  std::memcpy(Core().GetWorldState()->GetAudioBlock() + StateSync::WorldState::kVoiceTimeOffset, &stamp, 8);
  // Has to run before the camera's update, which reads the mouth opening from the level taken over
  // here.
  Core().GetAudioScene()->Update(0.016f);
  geometry.Clear(false);
  Drone().Update(0.016f);
  EXPECT_TRUE(Drone().GetShouldDrawAvatarMesh());
  // The shared level of 8192 written above comes out as a half open mouth.
  EXPECT_FLOAT_EQ(Drone().GetAvatarMouthOpen(), 0.5f);
  EXPECT_TRUE(geometry.GetVertices().empty());
}

// A captured picture becomes the mirror's texture: RGBA as it is, R8 as
// grey, wider types at 8 bits; two channels and empty captures are left out.
TEST_F(DroneCameraTest, CapturesBecomeTheMirrorTexture) {
  Enable();
  const std::shared_ptr<ImageRenderItem> mirror = Drone().GetMirror();
  // Reads the texture back as four bytes per texel whatever its own format, so the expected values
  // can be written as RGBA. Width and height have to be the texture's own, because they alone size
  // the buffer that GL fills.
  auto readBack = [&](int width, int height) {
    std::vector<uint8_t> texels(static_cast<size_t>(width) * height * 4);
    mirror->GetTexture()->Bind(0);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    mirror->GetTexture()->Unbind();
    return texels;
  };
  // Set before the upload, which gives the mirror its scale from this variable.
  ConfigManager::SetVariable("mirrorSize", 3.0f);

  Raster rgba = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(2560, 1440, 1));
  uint8_t* bytes = rgba.GetScanLinePtr(0, 0);
  // The first term repeats every 256 bytes and a row is 10240 bytes, exactly 40 repeats, so alone
  // it would make all rows alike. The second term sets them apart: the first row starts with 0,
  // the next with 2.
  for (size_t i = 0; i < rgba.GetDataSize(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  Drone().UploadMirror(rgba);
  EXPECT_EQ(Drone().GetMirrorUploads(), 1);
  EXPECT_EQ(mirror->GetSize(), glm::vec2(2560.0f, 1440.0f));
  EXPECT_EQ(mirror->GetScale(), 3.0f);
  std::vector<uint8_t> texels = readBack(2560, 1440);
  EXPECT_EQ(std::memcmp(texels.data(), bytes, texels.size()), 0);
  Drone().UploadMirror(rgba);  // the same capture again: not sent twice
  EXPECT_EQ(Drone().GetMirrorUploads(), 1);

  struct Case {
    Raster::DataType type;
    std::vector<uint8_t> voxel;     // one voxel's bytes, every pixel alike
    std::vector<uint8_t> expected;  // the texel read back as RGBA
  };
  // A missing alpha reads back as 255. The 16 bit samples are only 0 and 65535, which become 0 and
  // 255 in either byte order.
  const Case cases[] = {
      {Raster::R8, {90}, {90, 90, 90, 255}},
      {Raster::RGB8, {10, 20, 30}, {10, 20, 30, 255}},
      {Raster::R16, {0xFF, 0xFF}, {255, 255, 255, 255}},
      {Raster::RGBA16, {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}, {0, 255, 0, 255}},
  };
  // Starts at the one upload of the large picture above; each case has to add exactly one.
  int uploads = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Raster raster = Raster::ConstructEmpty(c.type, glm::ivec3(3, 2, 1));
    // Each row is reached through its own pointer, so nothing is assumed about how far apart the
    // rows lie.
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        std::memcpy(raster.GetScanLinePtr(y, 0) + x * c.voxel.size(), c.voxel.data(), c.voxel.size());
    Drone().UploadMirror(raster);
    EXPECT_EQ(Drone().GetMirrorUploads(), ++uploads);
    texels = readBack(3, 2);
    for (size_t i = 0; i < 6; ++i)
      EXPECT_EQ(std::vector<uint8_t>(texels.begin() + i * 4, texels.begin() + i * 4 + 4), c.expected) << i;
  }
}

TEST_F(DroneCameraTest, HostileCapturesLeaveTheMirrorAsItWas) {
  Enable();
  const std::shared_ptr<ImageRenderItem> mirror = Drone().GetMirror();
  // One good picture first, so that there is a texture, a size and a count that the refused ones
  // must leave alone.
  Drone().UploadMirror(Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(4, 4, 1)));
  const auto texture = mirror->GetTexture();
  vxtest::LogCapture log;
  Drone().UploadMirror(Raster());
  Drone().UploadMirror(Raster::ConstructEmpty(Raster::RG8, glm::ivec3(5, 3, 1)));
  // Holds 8 x 8 x 4 = 256 bytes, while the type set next would need 8 x 8 x 6 = 384. The upload
  // has to compare the two and refuse.
  Raster lying = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(8, 8, 1));
  lying.SetDataType(Raster::RGB16);  // a type whose size does not match the bytes
  Drone().UploadMirror(lying);
  EXPECT_EQ(Drone().GetMirrorUploads(), 1);
  EXPECT_EQ(mirror->GetTexture(), texture);
  EXPECT_EQ(mirror->GetSize(), glm::vec2(4.0f, 4.0f));
  EXPECT_TRUE(log.Contains("cannot show a picture"));
}

TEST_F(DroneCameraTest, ThePositionIsStoredWhenTheCameraGoes) {
  Drone().SetDronePosition(glm::vec3(1.25f, -2.5f, 0.75f));
  // Destroying the core destroys the camera, which stores its position then. Core() and Drone()
  // must not be used after this.
  m_core.reset();
  std::ifstream config(QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData));
  ASSERT_TRUE(config.good());
  const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("lastDronePosition"), std::string::npos);
  // The variable is read without a core, through the static config manager, so both the file and
  // the value in memory are covered.
  EXPECT_EQ(ConfigManager::GetVariable<glm::vec3>("lastDronePosition"), glm::vec3(1.25f, -2.5f, 0.75f));
}

}  // namespace
