// The frame: vxApplication::Update and DrawAll on a started application.
// FrameUpdate runs headless (no DrawAll); the Window* suites draw into a real
// window on the virtual X server, the host owning the window.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include "audio/audiodeviceselector.h"
#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "configsettings/configmanager.h"
#include "aws/s3handler.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "materialmanager/materialfactory.h"
#include "multiplayer/multiplayerserver.h"
#include "narration/narrationplayer.h"
#include "online/userauthenticator.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "support/pyserver.h"
#include "presentations/exercises.h"
#include "presentations/learningmodulestate.h"
#include "projectfileio/storetestsupport.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "platform/window.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxbasicevents.h"
#include "qxframework/qxcameracontroller.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "support/display.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "vrscene/dronecamera.h"
#include "vrscene/flipmenu.h"
#include "vrscene/monitorlaser.h"
#include "vrscene/podium.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrselector.h"
#include "vxapplication/vxapplication.h"
#include "toolchain/toolchain.h"
#include "usagereporter/usagereporter.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

namespace fs = std::filesystem;
using StateSync::WorldState;

// Compares unequal to everything, itself included, so results are tested with isfinite and not by
// comparison.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A headset back end played by the test: as many eyes as it is told, its own
// render target, and a log of the calls the frame makes.
class ScriptedVR : public QX::VR {
 public:
  // The overrides read these fields on each call, so a test can change the headset's answers
  // between two frames.
  int eyes = 2;
  int trackingSpace = Seated;
  glm::vec3 head{0.0f};
  glm::vec3 eyePosition{0.0f};
  int width = 128;
  int height = 96;
  // Only steps of the frame are logged, not queries such as GetEyeCount. Comparing the whole list
  // therefore checks the order of the steps without fixing how often the frame asks for a value.
  std::vector<std::string> calls;
  // Runs inside EndEye, when the eye's picture is finished but the frame has not yet cleared its
  // queues. That makes it the place to copy pixels, queue sizes and camera matrices.
  std::function<void(int eye)> onEndEye;

  bool Init(int, int) override { return true; }
  bool IsHeadsetPresent() override { return true; }
  void CreateRenderTargets() override {
    EXPECT_EQ(m_target.Init(width, height, true, false, true, false), 0);
    m_created = true;
  }
  void BeginEye(int eye, EyeInfo& info) override {
    calls.push_back("BeginEye " + std::to_string(eye));
    // The target is made on the first eye if nobody has asked for it before. This needs a current
    // GL context, which is why it does not happen in the constructor.
    if (!m_created) CreateRenderTargets();
    info.width = width;
    info.height = height;
    info.eyePosition = eyePosition;
    // Tangents of 1 on all four sides give 45 degrees each way, the same symmetric frustum for
    // each eye.
    info.tanLeft = info.tanRight = info.tanUp = info.tanDown = 1.0f;
    m_target.Bind();
  }
  void EndEye(int eye) override {
    calls.push_back("EndEye " + std::to_string(eye));
    if (onEndEye) onEndEye(eye);
  }
  // The eye number is ignored because all eyes share one target. The next eye draws over the
  // picture of the one before, so a test that wants both has to copy each in onEndEye.
  uint32_t GetEyeDepthTexture(int) override { return m_target.GetDepthTextureName(); }
  void SetWindowSize(const QX::ScreenBufferSizes&) override { calls.push_back("SetWindowSize"); }
  int GetEyeCount() override { return eyes; }
  glm::vec3 GetHeadPosition() override { return head; }
  void Update(float) override { calls.push_back("Update"); }
  void Present(const QX::ScreenBufferSizes&) override { calls.push_back("Present"); }
  void ProcessEvents(IControllerListener&) override {}
  DeviceList& GetDevices() override { return m_devices; }
  int GetTrackingSpace() override { return trackingSpace; }
  void BindRenderTarget() override { m_target.Bind(); }
  HardwareType GetHardwareType() override { return Unknown; }

  // The eye image as RGBA rows, bottom row first.
  std::vector<unsigned char> ReadEye() const {
    // Reads whatever framebuffer is bound, so it has to be called while the eye's target still is.
    // Four bytes a pixel keep the rows at a multiple of four, which matches OpenGL's default
    // packing.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

 private:
  QX::FBO m_target;
  bool m_created = false;
  DeviceList m_devices;
};

// A started application in <home>/session with the data archive the build
// packs (less the render schemes, whose programs take seconds to compile).
class FrameTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    m_working = vxtest::EnterSessionFolder(Home(), VOXENTA_DATA_ARCHIVE);
    // A fatal assertion only returns from this function. Derived fixtures therefore ask
    // HasFatalFailure before they go on.
    ASSERT_NE(m_working, nullptr);
  }
  void TearDown() override {
    // The pointer is null when Start never ran or a derived fixture has already freed the
    // application. Freeing comes before the working folder and the process-wide settings go.
    if (m_app) m_app->Free();
    m_app.reset();
    m_working.reset();
    ConfigManager::Init();
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }
  // Starts the application on the GL context current now.
  void Start() {
    m_app = std::make_unique<vxApplication>();
    // The archive has to be open before Init, which reads fonts, materials and models from it.
    m_app->SetupFileSystem();
    m_app->SetDPI(96, 96);
    m_app->SetHasGlfw(true);
    ASSERT_EQ(m_app->Init(), 0);
    // Pictures here are read against a plain background; the tests of the
    // sky choose their own number.
    ConfigManager::SetVariable("skyboxID", -1);
  }
  // Makes a scripted back end live.
  std::shared_ptr<ScriptedVR> Script() {
    auto vr = std::make_shared<ScriptedVR>();
    // Replaces the back end in the running application, so Start has to come first. The returned
    // pointer refers to the same object the frame uses, which lets a test read its call log
    // afterwards.
    Core().GetVRSelector()->SetVR(vr);
    return vr;
  }
  ::Core& Core() { return m_app->GetCore(); }
  // These references point into the running Core and end with the application.
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  WorldState& Shared() { return *Core().GetWorldState(); }

  std::unique_ptr<vxtest::WorkingDirectory> m_working;
  std::unique_ptr<vxApplication> m_app;
};

class FrameUpdate : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // The base SetUp may have failed with a fatal assertion that returned only from itself;
    // without this check the start would go on in the wrong folder.
    if (HasFatalFailure()) return;
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    Start();
  }
};

TEST(FrameText, ColoursBecomeRedGreenBlueAlphaDigits) {
  // The input is ordered alpha, red, green, blue and the text red, green, blue, alpha: 0x80ABCDEF
  // becomes "abcdef80". Leading zeros stay, so 0x0000000F gives "00000f00" and not "f00".
  const struct {
    uint32_t argb;
    const char* text;
  } cases[] = {
      {0xFF112233u, "112233ff"}, {0x00000000u, "00000000"}, {0x80ABCDEFu, "abcdef80"}, {0x0000000Fu, "00000f00"}};
  for (const auto& c : cases) EXPECT_EQ(vxApplication::ColorToHexString(c.argb), c.text) << std::hex << c.argb;
}

TEST(FrameText, CaptureSmoothingNeverDividesByZeroOrLeavesZeroToOne) {
  // Smoothing 2 at 30 frames gives (30 - 0.25 * 29) / 30 = 22.75 / 30, about 0.758. A frame rate
  // of zero or less, or a smoothing that is not a number, gives the neutral factor 1.
  const struct {
    float smoothing;
    int frameRate;
    float factor;
  } cases[] = {
      {1.0f, 30, 1.0f},
      {2.0f, 30, (30.0f - 0.25f * 29.0f) / 30.0f},
      {2.0f, 0, 1.0f},
      {2.0f, -5, 1.0f},
      {kNaN, 30, 1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(vxApplication::CaptureSmoothingFactor(c.smoothing, c.frameRate), c.factor)
        << c.smoothing << " at " << c.frameRate;
  }
}

TEST_F(FrameUpdate, TheSessionLoadsTheShippedMaterialsAndSetsTheirLighting) {
  // The cast gives null for a factory of another type, which the assertion catches before the
  // materials are read.
  auto* factory = dynamic_cast<MaterialFactory*>(Core().GetMaterialFactory());
  ASSERT_NE(factory, nullptr);
  for (const char* name : {"GlassDisplay", "UnlitTexture", "LitTextureLightmap", "LitTexture", "LitColor"}) {
    // Asserted first because at() below throws for a name that is absent.
    ASSERT_TRUE(factory->GetMaterials().count(name)) << name;
    EXPECT_TRUE(factory->GetMaterials().at(name)->GetShader()->IsLinked()) << name;
  }
  QX::MaterialLibrary& library = QX::MaterialLibrary::GetInstance();
  const QX::Parameter* sky = library.FindGlobal("u_skyLuminance");
  ASSERT_NE(sky, nullptr);
  const std::vector<float>& values = library.GetGlobalValues();
  // The offset counts floats in the shared value array, and the three values read next have to lie
  // inside it before iterators are built from it.
  ASSERT_LE(sky->GetOffset() + 3, values.size());
  EXPECT_EQ(std::vector<float>(values.begin() + sky->GetOffset(), values.begin() + sky->GetOffset() + 3),
            std::vector<float>({0.5f, 0.5f, 0.5f}));
}

TEST_F(FrameUpdate, WithoutAProjectTheWelcomeLinesShowEveryFrame) {
  const std::vector<std::string> welcome = {
      "<b>Welcome to Voxenta!</b>", "<n>",
      "Press the menu button to open the Project Menu.<n>In 2D mode, the keyboard menu button is the <b>CTRL</b> "
      "button.",
      "Launch VR mode at the bottom-right corner of this screen,<n>or move around with the <b>WASD</b> or "
      "<b>Arrow</b> keys and mouse. "};
  std::vector<std::string> demo = welcome;
  // Inserted after the first welcome line, so the demo block stands between the greeting and the
  // line break that follows it.
  demo.insert(demo.begin() + 1, {"<n>", "<b><c#FF3333FF>Demo Mode</c></b>", "<c#FF4444FF>No annotations will save.</c>",
                                 "<c#FF4444FF>Press the <b>O</b> key on your keyboard to exit demo mode.</c>"});
  for (const bool demoMode : {false, true}) {
    ConfigManager::SetVariable("demoMode", demoMode);
    // Several frames in a row show that the lines are built anew each time: if they were appended,
    // the second frame would show them twice.
    for (int frame = 0; frame < 3; ++frame) {
      m_app->Update(0.016f);
      EXPECT_EQ(Core().GetRoom()->GetDisplayedLines(), demoMode ? demo : welcome) << "frame " << frame;
      EXPECT_EQ(Core().GetRoom()->GetPendingLineCount(), 0u);
    }
  }
}

TEST_F(FrameUpdate, TheRunningLocalServerShowsItsNameAndUsers) {
  const std::vector<std::string> welcome = {
      "<b>Welcome to Voxenta!</b>", "<n>",
      "Press the menu button to open the Project Menu.<n>In 2D mode, the keyboard menu button is the <b>CTRL</b> "
      "button.",
      "Launch VR mode at the bottom-right corner of this screen,<n>or move around with the <b>WASD</b> or "
      "<b>Arrow</b> keys and mouse. "};
  // Port 0 lets the system pick a free port, so parallel test runs do not collide.
  ConfigManager::SetVariable("multiplayerServerPort", 0);
  ConfigManager::SetVariable("multiplayerTCPBasePort", 0);
  ConfigManager::SetVariable("multiplayerBindAddress", "127.0.0.1");
  MultiplayerServer& server = *Core().GetLocalServer();
  // The server does not tick by itself now, so the user list changes only through the packet
  // handed in below.
  server.SetManualTicks(true);
  ASSERT_TRUE(server.Run("the host"));
  // A keep-alive from 127.0.0.1:5001 acknowledging 16 of 32: loss 50 %.
  std::string hello = "vx01";
  hello.append(8, '\0');
  // The length is given because the text holds null bytes, at the first of which a plain C string
  // would end. Two bytes of ones and two of zeros are the 16 acknowledged packets of 32.
  hello.append("\xff\xff\x00\x00", 4);
  hello.push_back(char(100));
  hello.append(17, '\0');
  Network::Packet packet(hello.data(), uint16_t(hello.size()));
  // 0x7F000001 is 127.0.0.1. The packet goes straight to HandlePacket, so no socket traffic is
  // needed to make the sender a user.
  packet.SetDestination(5001, 0x7F000001u);
  server.HandlePacket(packet);
  m_app->Update(0.016f);
  std::vector<std::string> lines = welcome;
  lines.insert(lines.end(), {"<b>Running server: the host</b>", "Users:", "127.0.0.1:5001 \t loss: 50% \t "});
  EXPECT_EQ(Core().GetRoom()->GetDisplayedLines(), lines);
  server.Stop();
  // Nothing of the server's lines may remain in the first frame after the stop.
  m_app->Update(0.016f);
  EXPECT_EQ(Core().GetRoom()->GetDisplayedLines(), welcome);
}

TEST_F(FrameUpdate, TheScreenSaverWatchesTheHeadsetOnlyInExhibitMode) {
  // Plays the headset runtime, so that the switch to the headset state below can succeed on a
  // machine without one.
  vxtest::FakeOpenVR runtime;
  ASSERT_TRUE(Core().GetVRSelector()->TrySetState(VRSelector::Vive));
  // Comes after the switch, replacing the back end the selector has just created. The scripted
  // head does not move, which is what the saver waits for.
  Script();
  ScreenSaver& saver = *Core().GetScreenSaver();
  for (const bool exhibit : {false, true}) {
    saver.SetIsExhibitMode(exhibit);
    // 40 frames of 0.5 s make 20 seconds without head movement. The round without exhibit mode
    // comes first and has to leave the saver off.
    for (int frame = 0; frame < 40; ++frame) m_app->Update(0.5f);
    EXPECT_EQ(saver.GetIsScreenSaverOn(), exhibit) << "exhibit mode " << exhibit;
  }
}

TEST_F(FrameUpdate, GeometryOfFramesThatAreNotDrawnDoesNotPileUp) {
  // A window in the background runs Update without DrawAll.
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  for (int frame = 0; frame < 3; ++frame) {
    m_app->Update(0.016f);
    renderer.AddVertex(glm::vec3(0.0f), 0.05f, glm::ivec4(255));
    renderer.AddVertex(glm::vec3(1.0f), 0.05f, glm::ivec4(255));
    renderer.CommitLineStrip();
    // Two vertices are from this frame alone. If Update did not drop what the undrawn frame before
    // it left, the second round would count four.
    EXPECT_EQ(renderer.GetVertices().size(), 2u) << "frame " << frame;
  }
}

// Counts the GUI actions that reach a receiver subscribed with a mask.
struct ActionCounter : QX::EventReceiver<QX::BasicEvents::GUIAction> {
  // Each event is kept as "action argument", so one comparison checks both parts and their order
  // of arrival.
  std::vector<std::string> actions;
  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) override {
    actions.push_back(event.action + " " + event.argument);
  }
};

TEST_F(FrameUpdate, TogglingTheRoomSharesItAndRefreshesTheOctreeTab) {
  ActionCounter panel, wrist;
  // Masks 1 and 32 are different bits. The refresh is meant for receivers with the first, so the
  // second subscriber shows that it does not go to everybody.
  Core().GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(&panel, 1);
  Core().GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(&wrist, 32);
  RoomManager& room = *Core().GetRoom();
  ASSERT_EQ(room.GetRoomVisibleState(), 1);
  // The room starts visible, so two toggles pass through 0 and come back to 1, and each is
  // expected to write the shared byte and send one refresh.
  for (const int expected : {0, 1}) {
    m_app->ToggleVisibleRoom();
    EXPECT_EQ(room.GetRoomVisibleState(), expected);
    EXPECT_EQ(Shared().Read<uint8_t>(WorldState::IS_ROOM_ON), expected);
  }
  EXPECT_EQ(panel.actions, std::vector<std::string>(2, "button_octreeTab refresh"));
  EXPECT_TRUE(wrist.actions.empty());
}

TEST_F(FrameUpdate, TheChangedFlagLastsOneFrame) {
  // The mark tells the frame that the shared state has news. The frame that handles it takes the
  // mark away.
  Shared().SetDirty(true);
  m_app->Update(0.016f);
  EXPECT_FALSE(Shared().IsDirty());
}

// The shipped tools that are built fill the tool bar; in a session each
// frame mirrors the presenter's menu, and leaving the session closes the mirror.
TEST_F(FrameUpdate, TheSessionMirrorsThePresentersMenuEachFrame) {
  MenuStateMachine& menus = *Core().GetMenuStateMachine();
  ASSERT_NE(menus.GetToolList(), nullptr);
  // The expected number comes from the factory, so a new tool does not break the comparison with
  // the tool bar; the lower bound only guards against an empty or shortened list.
  const size_t shipped = m_app->GetToolchain()->GetToolFactory().GetOfferedToolNames().size();
  EXPECT_GE(shipped, 13u);
  EXPECT_EQ(menus.GetToolList()->GetChildren().size(), shipped) << "the offered shipped tools";
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  // The session is made by setting the client's fields, without a network. This user has id 1 and
  // the bits 0b11 mark slots 0 and 1 as taken, so the user is neither alone nor in slot 0.
  client.SetUserId(1);
  client.SetClientSlots(0b11);
  client.SetState(MultiplayerClient::Connected);
  // The value packs two bytes, 0 in the high one and 6 in the low one. The low byte comes back as
  // the id of the mirrored state.
  Shared().Write<uint16_t>(WorldState::NARRATION_MENU_STATE, 0 * 256 + 6);
  m_app->Update(0.016f);
  ASSERT_NE(menus.GetPresenterState(), nullptr);
  EXPECT_EQ(menus.GetPresenterState()->GetId(), 6);
  client.SetState(MultiplayerClient::Disconnected);
  // The frame after the disconnect closes the mirror and also resets the shared value, so a later
  // session does not start with the old menu.
  m_app->Update(0.016f);
  EXPECT_EQ(menus.GetPresenterState(), nullptr);
  EXPECT_EQ(Shared().Read<uint16_t>(WorldState::NARRATION_MENU_STATE), 0);
}

TEST_F(FrameUpdate, MirrorModeBringsTheEyeToTheRoomsFocusPoint) {
  auto vr = Script();
  Shared().Write<uint8_t>(WorldState::IS_MIRROR_MODE_ENABLED, 1);
  // Turned and moved away first, so that the frame has something to undo.
  World().SetRotation(1.0f);
  World().SetPosition(glm::vec3(5.0f, 5.0f, 5.0f));
  World().SetEyePoint(glm::vec3(0.1f, 0.2f, 0.3f));  // as the last drawn eye left it
  m_app->Update(0.016f);
  EXPECT_FLOAT_EQ(World().GetRotation(), 0.0f);
  // The check goes through the eye point, not the world position: the world has to be placed so
  // that this point, wherever the headset holds it, lands on the focus point.
  const glm::vec3 eye = World().ToWorld(World().GetEyePoint());
  EXPECT_NEAR(eye.x, 0.0f, 1e-6f);
  EXPECT_NEAR(eye.y, -0.9f, 1e-6f);
  EXPECT_NEAR(eye.z, 1.3f, 1e-6f);
}

TEST_F(FrameUpdate, InDemoModeEachDroneTransformMovesTheViewerOnce) {
  ConfigManager::SetVariable("demoMode", true);
  auto vr = Script();
  vr->head = glm::vec3(0.2f, 0.1f, 1.1f);
  // The drone at (1, 2, 1.6), turned 30 degrees about Z.
  const glm::mat4 drone = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 1.6f)),
                                      glm::radians(30.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  Shared().Write(WorldState::DRONE_CAMERA_TRANSFORM, drone);
  m_app->Update(0.016f);
  const glm::vec3 tracked = World().GetWorldTrackedPoint();
  // It is the tracked head that lands on the drone's position, which is the matrix's fourth
  // column; the world is shifted by whatever the head's own offset requires.
  EXPECT_NEAR(glm::distance(tracked, glm::vec3(drone[3])), 0.0f, 1e-5f);
  // The viewer's -Z looks along the drone's +Z, turned into the horizontal.
  const glm::vec3 looking = glm::vec3(World().GetWorldPoseMatrix() * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
  const glm::vec3 along = glm::vec3(drone * glm::vec4(0.0f, 0.0f, 1.0f, 0.0f));
  // A direction with almost no horizontal part has no heading, and normalising it would divide by
  // nearly zero.
  if (glm::length(glm::vec2(along)) > 1e-3f && glm::length(glm::vec2(looking)) > 1e-3f) {
    EXPECT_NEAR(glm::dot(glm::normalize(glm::vec2(looking)), glm::normalize(glm::vec2(along))), 1.0f, 1e-4f);
  }

  // The same transform again: the viewer stays where the user went.
  World().SetPosition(glm::vec3(-3.0f, 0.0f, 0.0f));
  m_app->Update(0.016f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(-3.0f, 0.0f, 0.0f));
}

TEST_F(FrameUpdate, DroneTransformsFromPeersNeverPutNaNIntoTheView) {
  ConfigManager::SetVariable("demoMode", true);
  auto vr = Script();
  glm::mat4 nan(1.0f);
  nan[3][0] = kNaN;
  glm::mat4 infinite(1.0f);
  infinite[1][1] = std::numeric_limits<float>::infinity();
  // Looking straight down: no horizontal direction to turn to.
  glm::mat4 vertical(1.0f);
  vertical[3] = glm::vec4(0.5f, 0.5f, 3.0f, 1.0f);
  // The viewer looking straight up: the same from the other side.
  const struct {
    const char* name;
    glm::mat4 drone;
    glm::mat4 pose;
    bool moves;
  } cases[] = {
      {"NaN", nan, glm::mat4(1.0f), false},
      {"infinite", infinite, glm::mat4(1.0f), false},
      {"vertical drone", vertical, glm::mat4(1.0f), true},
      {"vertical viewer", glm::translate(glm::mat4(1.0f), glm::vec3(2.0f, 0.0f, 1.0f)),
       glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f)), true},
  };
  for (const auto& c : cases) {
    // A known rotation and position at the start of each round tell afterwards whether the viewer
    // was moved or turned. Each round also writes a matrix that differs from the one before, so
    // the apply-once rule does not skip it.
    World().SetRotation(0.25f);
    World().SetPosition(glm::vec3(0.0f));
    World().SetPoseMatrix(c.pose);
    Shared().Write(WorldState::DRONE_CAMERA_TRANSFORM, c.drone);
    m_app->Update(0.016f);
    EXPECT_TRUE(std::isfinite(World().GetRotation())) << c.name;
    EXPECT_TRUE(IsFinite(World().GetPosition())) << c.name;
    EXPECT_TRUE(IsFinite(Core().GetCamera()->GetPosition())) << c.name;
    EXPECT_TRUE(IsFinite(Core().GetCamera()->GetDirection())) << c.name;
    if (c.moves) {
      EXPECT_FLOAT_EQ(World().GetRotation(), 0.25f) << c.name << ": no heading to turn to";
      EXPECT_NEAR(glm::distance(World().GetWorldTrackedPoint(), glm::vec3(c.drone[3])), 0.0f, 1e-5f) << c.name;
    } else {
      EXPECT_EQ(World().GetPosition(), glm::vec3(0.0f)) << c.name;
    }
  }
}

TEST_F(FrameUpdate, StandingUpTurnsKeyboardMovementOffAndAppliesThePoseOnce) {
  auto vr = Script();
  QX::CameraFreeFlightController& controller = *m_app->GetCameraController();
  m_app->Update(0.016f);  // seated, as the process may have seen last
  EXPECT_FALSE(controller.GetMovementLocked());

  // Rightmost first: a tilt of 80 degrees about X, then a turn of 40 about Z, so both pitch and
  // heading have to reach the camera.
  const glm::mat4 pose = glm::rotate(glm::mat4(1.0f), glm::radians(40.0f), glm::vec3(0.0f, 0.0f, 1.0f)) *
                         glm::rotate(glm::mat4(1.0f), glm::radians(80.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  World().SetPoseMatrix(pose);
  // The change from seated to standing is what triggers the pose and the lock, which is why a
  // seated frame ran before it.
  vr->trackingSpace = QX::VR::Standing;
  m_app->Update(0.016f);
  EXPECT_TRUE(controller.GetMovementLocked());
  // The viewing direction of a pose is its negated third column.
  const glm::vec3 applied = -glm::vec3(World().GetWorldPoseMatrix()[2]);
  EXPECT_NEAR(glm::distance(Core().GetCamera()->GetDirection(), glm::normalize(applied)), 0.0f, 1e-5f);

  // Still standing: a new pose is not applied again.
  World().SetPoseMatrix(glm::mat4(1.0f));
  m_app->Update(0.016f);
  EXPECT_NEAR(glm::distance(Core().GetCamera()->GetDirection(), glm::normalize(applied)), 0.0f, 1e-5f);

  vr->trackingSpace = QX::VR::Seated;
  m_app->Update(0.016f);
  EXPECT_FALSE(controller.GetMovementLocked());
}

TEST_F(FrameUpdate, TheBackEndIsUpdatedAndItsHeadTracked) {
  auto vr = Script();
  vr->head = glm::vec3(0.3f, -0.2f, 1.7f);
  m_app->Update(0.016f);
  EXPECT_EQ(std::count(vr->calls.begin(), vr->calls.end(), "Update"), 1);
  // Exact equality holds because both sides send the same head position through the same world
  // transform.
  EXPECT_EQ(World().GetWorldTrackedPoint(), World().ToWorld(vr->head));
}

// The version checker and the usage reporter live from Init; every frame
// adds its time to the usage log's session.
// The storage handler's step starts a queued transfer once a user is logged in.
TEST_F(FrameUpdate, AQueuedCloudTransferStartsInTheFrame) {
  // Both helper servers are local scripts, so the login and the transfer need no outside service.
  vxtest::PyServer cloud("cloud_server.py", {"--cred", "AKID-1:cloudsecret-1:session-1"});
  vxtest::PyServer login("login_server.py", {"--role", "arn:aws:iam::7:viewer"});
  ASSERT_TRUE(cloud.Running() && login.Running());
  // The addresses are set before the login below, which has to reach the local server.
  ConfigManager::SetVariable("s3Endpoint", cloud.Url(""));
  ConfigManager::SetVariable("loginServerAddress", login.Url(""));
  ASSERT_EQ(Core().GetUserAuthenticator()->LogIn({"ada@lab.org", "pw", false}), UserAuthenticator::kLoggedIn);
  S3Handler* storage = Core().GetS3Handler();
  ASSERT_NE(storage, nullptr);
  // Comes after the login, whose result supplies what the storage handler needs.
  storage->SetCredentials();
  struct Started : CSharpCallback {
    int count = 0;
    void PerformVoidCallback() override { ++count; }
  } started;
  // Only queues the transfer: nothing is in progress until the frame's Update takes it up and
  // makes the one callback.
  storage->AddDownloadTask("absent.bin", Home() + "/frame-s3.bin", &started);
  EXPECT_FALSE(storage->GetIsInProgress());
  m_app->Update(0.016f);
  EXPECT_EQ(started.count, 1);
  // The task is found by the same key and path it was queued with. The callback object is a local,
  // so the transfer is cancelled before it goes out of scope.
  EXPECT_TRUE(storage->CancelTransfer("absent.bin", Home() + "/frame-s3.bin"));
  storage->ClearCredentials();
}

TEST_F(FrameUpdate, EveryFrameCountsTowardsTheUsageLog) {
  ASSERT_NE(m_app->GetVersionChecker(), nullptr);
  UsageReporter* usage = m_app->GetUsageReporter();
  ASSERT_NE(usage, nullptr);
  // The reporter lives since Init and may already hold some time, so only the difference is
  // compared. 0.25 + 0.25 is exact in binary.
  const float before = usage->GetRunTime();
  m_app->Update(0.25f);
  m_app->Update(0.25f);
  EXPECT_FLOAT_EQ(usage->GetRunTime() - before, 0.5f);
}

TEST_F(FrameUpdate, ThePodiumTheFlipMenuAndTheRecordingCountdownRunEachFrame) {
  vxtest::FakeOpenVR runtime;
  ASSERT_TRUE(Core().GetVRSelector()->TrySetState(VRSelector::Vive));
  Script();
  Podium& podium = *Core().GetPodium();
  podium.SetIsShown(true);
  NarrationPlayer& player = *Core().GetNarrationPlayer();
  // The player stays Idle while it counts down and changes to Recording in a later frame.
  player.RecordWithCountdown("Take");
  // The palm turned to the face: its normal (minus the wrist's x) along the head's back axis.
  Core().GetFlipMenu()->SetWristTransform(glm::rotate(glm::mat4(1.0f), glm::radians(80.0f), glm::vec3(0, 1, 0)));
  m_app->Update(0.016f);
  // The direction only needs to have been set, which shows that the podium's update ran in this
  // frame.
  EXPECT_NE(podium.GetForward(), glm::vec3(0.0f));
  EXPECT_TRUE(Core().GetFlipMenu()->GetIsFlipped());
  EXPECT_EQ(player.GetState(), NarrationPlayer::Idle);
  // Runs until the countdown ends, at most 200 frames of 0.016 s or 3.2 seconds of session time,
  // so a countdown that hangs fails the check below and does not block the run.
  for (int frame = 0; frame < 200 && player.GetState() == NarrationPlayer::Idle; ++frame) m_app->Update(0.016f);
  EXPECT_EQ(player.GetState(), NarrationPlayer::Recording);
}

// A window of the host's own on the virtual X server, its context current,
// and the application started in it.
class WindowFrame : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    if (HasFatalFailure()) return;
    VX_REQUIRE_DISPLAY();
    // The shared context is given up before the window's own becomes current.
    vxtest::ReleaseSharedGLContext();
    ASSERT_TRUE(glfwInit());
    // GLFW keeps hints from one window to the next, so they are put back to their defaults first.
    glfwDefaultWindowHints();
    // Gives the back buffer an sRGB format, without which sRGB writes would have no effect on the
    // window's picture.
    glfwWindowHint(GLFW_SRGB_CAPABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DOUBLEBUFFER, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    m_window = glfwCreateWindow(320, 240, "Voxenta frame", nullptr, nullptr);
    ASSERT_NE(m_window, nullptr);
    // The context has to be current before Start, because Init creates its GL objects in it.
    glfwMakeContextCurrent(m_window);
    Start();
    m_app->InjectHWND(Platform::GetNativeWindowHandle(m_window));
    // The selector's desktop panel is not part of these pictures.
    Core().GetVRSelector()->SetIsHidden(true);
  }
  void TearDown() override {
    // The application goes first, while the window's context is still current, because its GL
    // objects have to be deleted in that context. The base TearDown then finds the pointer empty
    // and does not free it again.
    if (m_app) m_app->Free();
    m_app.reset();
    // Null when SetUp ended before the window was made.
    if (m_window) glfwDestroyWindow(m_window);
    glfwTerminate();
    FrameTest::TearDown();
  }
  // The host's frame, up to the swap.
  void Frame() {
    // Events come first so that a resize is known before the sizes are read, and the sizes are set
    // before DrawAll draws with them. The swap is left to the caller, because the back buffer's
    // content is undefined after it.
    glfwPollEvents();
    m_app->Update(0.016f);
    QX::ScreenBufferSizes sizes;
    glfwGetFramebufferSize(m_window, &sizes.m_framebufferWidth, &sizes.m_framebufferHeight);
    glfwGetWindowSize(m_window, &sizes.m_windowWidth, &sizes.m_windowHeight);
    m_app->SetScreenViewportSize(sizes);
    m_app->DrawAll();
  }
  // The window's back buffer as a PNG, top row first.
  std::string ReadWindow(const std::string& name) {
    const QX::ScreenBufferSizes& sizes = m_app->GetScreenViewportSize();
    const int w = sizes.m_framebufferWidth, h = sizes.m_framebufferHeight;
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4), flipped(pixels.size());
    // Framebuffer 0 is the window itself. DrawAll may leave another one bound for reading.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    const size_t row = static_cast<size_t>(w) * 4;
    // OpenGL delivers the bottom row first and PNG wants the top one: at a height of 240, output
    // row 0 comes from row 239.
    for (int y = 0; y < h; ++y) std::copy_n(&pixels[(h - 1 - y) * row], row, &flipped[y * row]);
    const std::string path = vxtest::TestPicturePath(name);
    EXPECT_TRUE(vxtest::WritePng(path, w, h, flipped.data()));
    return path;
  }
  static std::string Number(float v) { return std::to_string(v); }
  std::vector<std::string> OracleArguments(const std::string& png, const glm::vec3& p0, const glm::vec3& p1) {
    const QX::Camera& camera = *Core().GetCamera();
    // The script reads its arguments by position: the picture, nine camera numbers, the fixed "60"
    // and six numbers for the two end points, 17 in all.
    std::vector<std::string> args = {png};
    for (const glm::vec3& v : {camera.GetPosition(), camera.GetDirection(), camera.GetUpVector()})
      for (int i = 0; i < 3; ++i) args.push_back(Number(v[i]));
    args.push_back("60");
    for (const glm::vec3& v : {p0, p1})
      for (int i = 0; i < 3; ++i) args.push_back(Number(v[i]));
    return args;
  }
  // Runs frames until the window's framebuffer has the size (about 2 s at most).
  bool FramesUntilSize(int width, int height) {
    // The X server handles a new size on its own time, so frames are run until it shows. On
    // success the frame is not swapped yet, so the caller can still read it and has to swap it.
    for (int frame = 0; frame < 200; ++frame) {
      Frame();
      const QX::ScreenBufferSizes& sizes = m_app->GetScreenViewportSize();
      if (sizes.m_framebufferWidth == width && sizes.m_framebufferHeight == height) return true;
      glfwSwapBuffers(m_window);
    }
    return false;
  }

  GLFWwindow* m_window = nullptr;
};

TEST_F(WindowFrame, AGlowLineShowsWhereProjectedAndGoesWhenNoLongerAdded) {
  // Only the line in the picture: the meeting room is hidden.
  Core().GetRoom()->SetRoomVisibleState(0);
  ASSERT_TRUE(FramesUntilSize(320, 240));
  glfwSwapBuffers(m_window);
  // In front of the default view: the camera at (0, -1.5, 1.5) looks along +Y.
  const glm::vec3 p0(-0.4f, 0.5f, 1.3f), p1(0.5f, 0.6f, 1.7f);
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  // DrawAll empties the queue at the end of a frame, so the line has to be added again for each
  // frame that should show it.
  auto addLine = [&] {
    renderer.AddVertex(p0, 0.02f, glm::ivec4(255, 255, 255, 255));
    renderer.AddVertex(p1, 0.02f, glm::ivec4(255, 255, 255, 255));
    renderer.CommitLineStrip();
  };
  // The second round shows that drawing works again after the queue has been cleared once.
  for (int frame = 0; frame < 2; ++frame) {
    addLine();
    Frame();
    const std::string png = ReadWindow("frame_glowline_" + std::to_string(frame));
    EXPECT_ORACLE_OK(vxtest::RunOracle("frameprojection.py", OracleArguments(png, p0, p1))) << "frame " << frame;
    EXPECT_TRUE(renderer.GetVertices().empty());
    glfwSwapBuffers(m_window);
  }

  // Not added this frame: gone.
  Frame();
  std::vector<unsigned char> pixels(320 * 240 * 4);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // The largest byte of the picture is 0, so not one pixel is lit, and the background's alpha is 0
  // as well.
  EXPECT_EQ(*std::max_element(pixels.begin(), pixels.end()), 0) << "the line of the frame before still shows";
  glfwSwapBuffers(m_window);

  // The window made larger from outside: the next frame draws at the new size.
  const unsigned long id = reinterpret_cast<unsigned long>(Platform::GetNativeWindowHandle(m_window));
  ASSERT_ORACLE_OK(vxtest::RunProcess({"xdotool", "windowsize", std::to_string(id), "400", "300"}));
  addLine();
  ASSERT_TRUE(FramesUntilSize(400, 300));
  // The first frame at the new size may have consumed the line: add it again.
  glfwSwapBuffers(m_window);
  addLine();
  Frame();
  const std::string png = ReadWindow("frame_glowline_resized");
  EXPECT_ORACLE_OK(vxtest::RunOracle("frameprojection.py", OracleArguments(png, p0, p1)));
}

TEST_F(WindowFrame, FxaaSoftensTheFramesEdgesOnlyWhenSwitchedOn) {
  ASSERT_TRUE(FramesUntilSize(320, 240));
  glfwSwapBuffers(m_window);
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  // Both settings draw the same line with the same view, so the pictures can be compared byte for
  // byte.
  auto frameWithLine = [&](bool fxaa) {
    ConfigManager::SetVariable("FXAA", fxaa);
    renderer.AddVertex(glm::vec3(-0.4f, 0.5f, 1.3f), 0.02f, glm::ivec4(255, 255, 255, 255));
    renderer.AddVertex(glm::vec3(0.5f, 0.6f, 1.7f), 0.02f, glm::ivec4(255, 255, 255, 255));
    renderer.CommitLineStrip();
    Frame();
    std::vector<unsigned char> pixels(320 * 240 * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glfwSwapBuffers(m_window);
    return pixels;
  };
  const std::vector<unsigned char> off = frameWithLine(false);
  // Two frames without the pass have to be identical first. Otherwise a difference between off and
  // on could be plain variation from frame to frame.
  EXPECT_EQ(off, frameWithLine(false)) << "frames without FXAA differ";
  const std::vector<unsigned char> on = frameWithLine(true);
  EXPECT_NE(off, on) << "FXAA changed nothing";
  // The pass touches the line's surroundings, never the empty rest.
  size_t changed = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const size_t i = (static_cast<size_t>(y) * 320 + x) * 4;
      // Compares red, green and blue only; a change in alpha alone does not count.
      if (std::equal(&off[i], &off[i] + 3, &on[i])) continue;
      ++changed;
      bool nearLine = false;
      // Searches the 9 by 9 pixels around the changed one in the picture without FXAA and stops at
      // the first lit one.
      for (int dy = -4; dy <= 4 && !nearLine; ++dy)
        for (int dx = -4; dx <= 4 && !nearLine; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= 320 || yy >= 240) continue;
          const size_t j = (static_cast<size_t>(yy) * 320 + xx) * 4;
          nearLine = off[j] != 0 || off[j + 1] != 0 || off[j + 2] != 0;
        }
      EXPECT_TRUE(nearLine) << "pixel (" << x << ", " << y << ") changed far from the line";
      // Stops at the first stray pixel, since a wrong pass could otherwise print a message for
      // each of the 76,800.
      if (!nearLine) return;
    }
  EXPECT_GT(changed, 0u);
  int w = 0, h = 0;
  // At start-up this target had the capture size; after a frame with FXAA it has to match the
  // window.
  m_app->GetPostProcessFBO().GetSize(w, h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(WindowFrame, TheSkyboxNumberChoosesTheBackgroundEachFrame) {
  ASSERT_TRUE(FramesUntilSize(320, 240));
  glfwSwapBuffers(m_window);
  ASSERT_NE(m_app->GetRenderQueue(), nullptr);
  // Reads the middle pixel of the 320 x 240 window before the swap. Only the three colour values
  // are returned, so alpha plays no part.
  auto centre = [&] {
    Frame();
    unsigned char pixel[4] = {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(160, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    glfwSwapBuffers(m_window);
    return std::vector<int>(pixel, pixel + 3);
  };
  ConfigManager::SetVariable("skyboxID", -2);
  // 0 and 255 are the same before and after sRGB encoding, so the colours can be compared exactly.
  EXPECT_EQ(centre(), (std::vector<int>{0, 255, 0})) << "the green screen";
  EXPECT_EQ(m_app->GetRenderQueue()->GetSkyboxId(), -2);
  ConfigManager::SetVariable("skyboxID", -1);
  EXPECT_EQ(centre(), (std::vector<int>{0, 0, 0})) << "no background";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(WindowFrame, EveryEyeDrawsTheSamePrimitivesWhichAreClearedOnceAfterThem) {
  auto vr = Script();
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  std::vector<std::vector<unsigned char>> images;
  std::vector<size_t> queued;
  // The callback is stored in the object that vr points to. Capturing vr by reference keeps that
  // object from owning itself and never being released.
  vr->onEndEye = [&](int) {
    images.push_back(vr->ReadEye());
    queued.push_back(renderer.GetVertices().size());
  };
  m_app->Update(0.016f);
  // Added after Update, which would drop anything queued earlier as left over from an undrawn
  // frame.
  renderer.AddVertex(glm::vec3(-0.3f, 0.5f, 1.4f), 0.05f, glm::ivec4(255, 255, 255, 255));
  renderer.AddVertex(glm::vec3(0.3f, 0.5f, 1.4f), 0.05f, glm::ivec4(255, 255, 255, 255));
  renderer.CommitLineStrip();
  m_app->SetScreenViewportSize(QX::ScreenBufferSizes{320, 240, 320, 240});
  m_app->DrawAll();

  EXPECT_EQ(vr->calls, (std::vector<std::string>{"Update", "SetWindowSize", "BeginEye 0", "EndEye 0", "BeginEye 1",
                                                 "EndEye 1", "Present"}));
  ASSERT_EQ(images.size(), 2u);
  // Both eyes see the line's two vertices still queued. Clearing after the first eye would give 2
  // and 0.
  EXPECT_EQ(queued, (std::vector<size_t>{2, 2}));
  EXPECT_TRUE(images[0] == images[1]) << "the eyes drew different pictures";
  EXPECT_GT(*std::max_element(images[0].begin(), images[0].end()), 80) << "the line is not in the eye";
  EXPECT_TRUE(renderer.GetVertices().empty());
  // Every eye's frustum: pixels per radian from its height, before the pass.
  EXPECT_EQ(m_app->GetVRViewportSize().m_framebufferHeight, vr->height);
}

TEST_F(WindowFrame, SpheresShowInEveryEyeOfTheirFrameAndAreGoneInTheNext) {
  auto vr = Script();
  PrimativeMeshRenderer* spheres = Core().GetInstancedMeshRenderer();
  ASSERT_NE(spheres, nullptr);
  ASSERT_TRUE(spheres->IsLoaded()) << "the archive's sphere model did not load";
  std::vector<size_t> redPixels;
  vr->onEndEye = [&](int) {
    const std::vector<unsigned char> image = vr->ReadEye();
    size_t red = 0;
    // Each comparison adds 0 or 1, so the sum counts the pixels in which red clearly outweighs
    // green and blue.
    for (size_t i = 0; i < image.size(); i += 4) red += image[i] > 150 && image[i + 1] < 90 && image[i + 2] < 90;
    redPixels.push_back(red);
  };
  auto frame = [&](bool add) {
    m_app->Update(0.016f);
    // In front of the default view: the camera at (0, -1.5, 1.5) looks along +Y.
    if (add) {
      // Added after Update, like the line in the test before, so that the instance belongs to the
      // frame about to be drawn.
      spheres->AddInstance(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.5f, 1.4f)), glm::vec3(8.0f)),
                           glm::vec4(1.0f, 0.15f, 0.1f, 1.0f));
    }
    m_app->SetScreenViewportSize(QX::ScreenBufferSizes{320, 240, 320, 240});
    m_app->DrawAll();
  };
  frame(true);
  ASSERT_EQ(redPixels.size(), 2u);
  EXPECT_GT(redPixels[0], 100u) << "the sphere is not in the first eye";
  // The scripted eyes share position and frustum, so even the pixel counts have to agree.
  EXPECT_EQ(redPixels[1], redPixels[0]) << "the eyes show different spheres";
  EXPECT_EQ(spheres->GetInstanceCount(), 0u) << "the frame's end did not clear the spheres";

  // The callback appends, so the counts of the first frame are removed before the second.
  redPixels.clear();
  frame(false);
  EXPECT_EQ(redPixels, (std::vector<size_t>{0, 0})) << "the sphere of the frame before still shows";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The orthogonal patches of the main and the attached volume:
// rendered once before the eyes, committed to each project's slice
// renderer as three slices, shown where they project in the eye, and cleared
// after the frame.
// While they are on they stand in the volume's place: the octree's Draw
// returns at once, so only the slices show.
TEST_F(WindowFrame, OrthogonalPatchesShowWhereTheyProjectAndGoAfterTheFrame) {
  // The slice render of the shipped scheme file renders the patch images.
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  vxtest::UseShippedRenderSchemes();
  Core().GetRoom()->SetRoomVisibleState(0);
  auto vr = Script();
  // One eye is enough here, and it leaves a single picture and matrix to compare.
  vr->eyes = 1;

  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  {
    // The inner scope closes the store before the project opens the same folder below.
    ProjectIO::Project store = ProjectIO::CreateProject(root, "Noise");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(16), 1, 0);
    ASSERT_TRUE(store.AddBlock(vxtest::MakeStoreBlock(1, glm::ivec3(16)), 0, 0, MemoryReservation(), false));
    store.FinilizeConversion();
  }
  auto* project = new VoxelProject(&Core(), false);
  project->Init();
  // Handed to Core, and the test does not delete it.
  Core().SetProject(project);
  ASSERT_TRUE(project->OpenProjectFile((root / "Noise").string().c_str(), false));
  project->LoadFirstFrame();
  // The box's lines would count as lit pixels away from the patches.
  project->SetBoundingBoxEnabled(false);
  auto frame = [&] {
    m_app->Update(0.016f);
    m_app->SetScreenViewportSize(QX::ScreenBufferSizes{320, 240, 320, 240});
    m_app->DrawAll();
  };
  // Blocks are loaded on other threads while frames take them in. The deadline turns a load that
  // never finishes into a failed assertion.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (project->IsBusy() && std::chrono::steady_clock::now() < deadline) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(project->IsBusy());

  OctreeDriver* octree = project->GetOctree();
  octree->EnableOrthogonalPatches(true);
  // Three planes through the volume's origin, along its own axes because the matrix is the
  // identity.
  octree->SetOrthogonalPatches(glm::vec3(0.0f), glm::mat4(1.0f), 20.0f);
  DataSliceRenderer* slices = project->GetDataSliceRenderer();
  std::vector<DataSliceRenderer::Slice> committed;
  std::vector<DataSliceRenderer::SliceVertex> corners;
  std::vector<unsigned char> image;
  glm::mat4 viewProjection(1.0f);
  vr->onEndEye = [&](int) {
    // Copied inside EndEye because the frame's end clears both lists, as the checks after the
    // frame show.
    committed = slices->GetSlices();
    corners = slices->GetVertices();
    image = vr->ReadEye();
    const QX::Camera& camera = *Core().GetCamera();
    // Taken while the eye's camera is still set, so the corners below are projected exactly as the
    // picture was drawn.
    viewProjection = camera.GetProjectionMatrix() * camera.GetViewMatrix();
  };
  frame();
  ASSERT_EQ(committed.size(), 9u) << "three slices of three corners each";
  ASSERT_EQ(corners.size(), 9u);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(committed[size_t(3 * i + k)].texture, octree->GetPatchFramebuffer(i)->GetColorTexture()) << i;
  EXPECT_TRUE(slices->GetSlices().empty()) << "the frame's end did not clear the slices";
  EXPECT_TRUE(slices->GetVertices().empty());

  // Each slice is the parallelogram of its three corners; a pixel centre
  // inside one of them (in the eye's pixels, bottom row first) is covered.
  const int w = vr->width, h = vr->height;
  auto toPixel = [&](const glm::vec3& p) {
    const glm::vec4 clip = viewProjection * glm::vec4(p, 1.0f);
    // Dividing by w gives -1 to 1, which is then scaled to pixels: an x of 0 lands at 64 in the
    // 128-pixel-wide eye.
    return glm::vec2((clip.x / clip.w * 0.5f + 0.5f) * w, (clip.y / clip.w * 0.5f + 0.5f) * h);
  };
  std::vector<std::array<glm::vec2, 4>> quads;
  for (int i = 0; i < 3; ++i) {
    const glm::vec3 a = corners[size_t(3 * i)].position, b = corners[size_t(3 * i + 1)].position,
                    c = corners[size_t(3 * i + 2)].position;
    // Only three corners are stored and the fourth is b + c - a. It goes between b and c so that
    // the list runs round the outline, which the side test below relies on.
    quads.push_back({toPixel(a), toPixel(b), toPixel(b + c - a), toPixel(c)});
  }
  // Measures the signed distance in pixels to each edge. A margin of 1.5 accepts points at least
  // that far inside, and -1.5 also takes points up to that far outside.
  auto inside = [](const std::array<glm::vec2, 4>& q, glm::vec2 p, float margin) {
    float sign = 0.0f;
    for (int e = 0; e < 4; ++e) {
      const glm::vec2 from = q[size_t(e)], to = q[size_t((e + 1) % 4)];
      const glm::vec2 edge = to - from;
      const float length = glm::length(edge);
      // An edge that has shrunk to a point has no side, and dividing by its length would fail.
      if (length < 1e-3f) return false;
      const float cross = (edge.x * (p.y - from.y) - edge.y * (p.x - from.x)) / length;
      // The first edge decides which sign means inside, so slices seen from behind, with the
      // opposite winding, work too.
      if (sign == 0.0f) sign = cross >= 0.0f ? 1.0f : -1.0f;
      if (cross * sign < margin) return false;
    }
    return true;
  };
  size_t in = 0, litIn = 0, out = 0, litOut = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const glm::vec2 p(x + 0.5f, y + 0.5f);
      const unsigned char* rgb = &image[(static_cast<size_t>(y) * w + x) * 4];
      const bool lit = rgb[0] + rgb[1] + rgb[2] > 0;
      bool covered = false, near = false;
      for (const auto& q : quads) {
        covered = covered || inside(q, p, 1.5f);
        near = near || inside(q, p, -1.5f);
      }
      // Pixels within 1.5 of an outline are neither covered nor clearly away. They are counted in
      // neither group, because rasterising may light them or not.
      if (covered) {
        ++in;
        litIn += lit;
      } else if (!near) {
        ++out;
        litOut += lit;
      }
    }
  // The eye has 128 * 96 = 12288 pixels, so more than 614 have to be covered for the shares below
  // to mean something.
  EXPECT_GT(in, static_cast<size_t>(w * h / 20)) << "the patches cover too little of the eye to tell";
  EXPECT_GT(litIn, in / 4) << litIn << " of " << in << " covered pixels are lit";
  EXPECT_EQ(litOut, 0u) << "of " << out << " pixels away from the patches (the volume is not drawn beside them)";
  std::vector<unsigned char> flipped(image.size());
  const size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) std::copy_n(&image[(h - 1 - y) * row], row, &flipped[y * row]);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("frame_orthogonal_patches"), w, h, flipped.data()));

  // Switched off: nothing is committed and the volume draws again.
  octree->EnableOrthogonalPatches(false);
  // The callback is still in place, so this frame refreshes both the slice list and the picture.
  frame();
  EXPECT_TRUE(committed.empty());
  EXPECT_GT(*std::max_element(image.begin(), image.end()), 0) << "the volume did not draw";

  // The attached project's octree puts its patches into its own renderer.
  auto* attached = new VoxelProject(&Core(), true);
  attached->Init();
  Core().SetAttachedProject(attached);
  ASSERT_TRUE(attached->OpenProjectFile((root / "Noise").string().c_str(), true));
  attached->LoadFirstFrame();
  attached->GetOctree()->EnableOrthogonalPatches(true);
  attached->GetOctree()->SetOrthogonalPatches(glm::vec3(0.0f), glm::mat4(1.0f), 10.0f);
  size_t attachedCommitted = 0;
  // Replaces the first callback and watches both renderers, to show that patches of one project do
  // not end up in the other's.
  vr->onEndEye = [&](int) {
    committed = slices->GetSlices();
    attachedCommitted = attached->GetDataSliceRenderer()->GetSlices().size();
  };
  frame();
  EXPECT_TRUE(committed.empty()) << "the main project's patches are off";
  EXPECT_EQ(attachedCommitted, 9u);
  EXPECT_TRUE(attached->GetDataSliceRenderer()->GetSlices().empty());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(WindowFrame, TheDesktopViewCarriesOnlyTheCameraPitch) {
  const glm::vec3 directions[] = {{0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f},   {0.6f, -0.8f, 0.0f},
                                  {0.3f, 0.4f, 0.866f}, {-0.5f, 0.2f, -0.7f}, {0.01f, 0.0f, -0.9999f}};
  std::vector<std::string> args;
  for (const glm::vec3& direction : directions) {
    // The directions include two that look steeply up or down. In the last one the heading rests
    // on an x of 0.01.
    Core().GetCamera()->SetDirection(direction);
    m_app->SetScreenViewportSize(QX::ScreenBufferSizes{320, 240, 320, 240});
    m_app->DrawAll();
    // Read back from the camera, since the table's vectors are not all of exact unit length and
    // the script should start from what the camera holds.
    const glm::vec3 d = Core().GetCamera()->GetDirection();
    for (int i = 0; i < 3; ++i) args.push_back(std::to_string(d[i]));
    const glm::mat4& pose = World().GetPoseMatrix();
    // glm stores matrices by column, so the 16 numbers go out column by column. Each direction
    // gives the script 3 + 16 = 19 arguments.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) args.push_back(std::to_string(pose[c][r]));
  }
  EXPECT_ORACLE_OK(vxtest::RunOracle("desktoppose.py", args));
}

TEST_F(WindowFrame, PixelsPerRadianFollowTheFrustumHeight) {
  m_app->SetVRViewportSize(QX::ScreenBufferSizes{640, 480, 640, 480});
  const struct {
    float up, down;
  } cases[] = {{0.83849674f, 0.83849674f}, {1.0f, 0.5f}, {0.2f, 2.0f}};
  for (const auto& c : cases) {
    // SetFOV takes tangents, and their angles are what has to be added. For 1 and 0.5 that is
    // 0.785 + 0.464 = 1.249 radians, so 480 rows give about 384 pixels a radian.
    m_app->SetFOV(1.0f, 1.0f, c.up, c.down);
    EXPECT_NEAR(Core().GetCamera()->GetPixelsPerRadian(), 480.0f / (std::atan(c.up) + std::atan(c.down)), 1e-3f)
        << c.up << ", " << c.down;
  }
}

TEST_F(WindowFrame, AMinimisedWindowIsClearedAndPreparedButNoEyeIsDrawn) {
  auto vr = Script();
  m_app->SetIconified(true);
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  for (int frame = 0; frame < 3; ++frame) {
    m_app->Update(0.016f);
    renderer.AddVertex(glm::vec3(0.0f, 0.5f, 1.5f), 0.05f, glm::ivec4(255));
    renderer.CommitPoints();
    m_app->SetScreenViewportSize(QX::ScreenBufferSizes{320, 240, 320, 240});
    m_app->DrawAll();
    // What each frame queued does not pile up while nothing is drawn.
    EXPECT_EQ(renderer.GetVertices().size(), 1u) << "frame " << frame;
  }
  // Only Update reaches the headset; no eye is begun and nothing is presented while the window is
  // minimised.
  EXPECT_EQ(vr->calls, std::vector<std::string>(3, "Update"));
}

TEST_F(WindowFrame, AFrameLeavesNoProgramBoundSRGBWritesOnAndNoGLError) {
  // Settings out of their range do not disturb the frame.
  ConfigManager::SetVariable("skyboxID", 1000);
  ConfigManager::SetVariable("captureFrameRate", 0);
  // Starts after the application is up, so only messages of the two frames below are searched.
  vxtest::LogCapture log;
  Frame();
  EXPECT_EQ(QX::Shader::s_currentProgram, QX::Shader::kNoProgram);
  EXPECT_TRUE(glIsEnabled(GL_FRAMEBUFFER_SRGB));
  ConfigManager::SetVariable("skyboxID", -7);
  Frame();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  // The frame itself raised no GL error (it drains and logs them).
  EXPECT_FALSE(log.Contains("GL: ")) << log.Text();
  EXPECT_TRUE(IsFinite(Core().GetCamera()->GetPosition()));
}

// Off-screen pictures of a scene lit in its top half: the rows come bottom
// first, RGB or RGBA, with or without multisampling, and bad sizes give an
// empty picture with a report.
TEST_F(FrameTest, StartUpLoadsTheOwnCachedAvatar) {
  // This test uses the plain fixture and starts the application itself, because the avatar file
  // has to be on disk before the start-up looks for it.
  std::string why;
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
  const std::string file =
      QX::FileSystem::GetAbsolutePath("avatars/avatar.glb", QX::Location::LocalAppData).string();
  fs::create_directories(fs::path(file).parent_path());
  ASSERT_ORACLE_OK(vxtest::RunOracle("avatar_glb.py", {file, "good"}));
  Start();
  // Two rounds on the avatar pool: a loaded machine may need many frames.
  for (int frame = 0; frame < 6000 && !Core().GetAvatarManager()->HasUserAvatar(-1); ++frame) {
    m_app->Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Core().GetAvatarManager()->HasUserAvatar(-1));
}

TEST_F(FrameUpdate, PeersOfASessionAreDrawnAsHeadsInFrontOfTheViewer) {
  QX::Camera& camera = *Core().GetCamera();
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  glm::mat4 head(1.0f);
  head[3] = glm::vec4(0.0f, 2.0f, 0.0f, 1.0f);
  // Head matrices lie one after another by slot. One is 16 floats or 64 bytes, so this offset is
  // slot 1.
  Shared().Write(WorldState::HEAD_TRANSFORM + 64, head);
  auto centre = [&] {
    // The view is set afresh for each picture, so that two pictures differ only in who is drawn.
    camera.SetPosition(glm::vec3(0.0f));
    camera.SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    camera.UpdateView();
    const Raster picture = m_app->OffScreenRender(glm::ivec2(160, 100), false, 60.0f);
    // An off-screen picture leaves the queued geometry in place, so it is cleared here or the
    // heads would show in the next picture as well.
    Core().GetGeometryRenderer()->Clear(false);
    // Copies rows 30 to 69 of 100, the band around the horizon; the pointer to row 70 is the end
    // and is not read.
    return std::vector<unsigned char>(picture.GetScanLinePtr(30, 0), picture.GetScanLinePtr(70, 0));
  };
  // Alone nobody else is drawn; in a session slot 1's head is, until it leaves.
  const std::vector<unsigned char> alone = centre();
  client.SetUserId(0);
  client.SetClientSlots(0b11);
  client.SetState(MultiplayerClient::Connected);
  EXPECT_NE(centre(), alone);
  // Only the user's own slot is left, and nobody sees their own head.
  client.SetClientSlots(0b01);
  EXPECT_EQ(centre(), alone);
}

// The scene pass opens a peer's mouth by the peer's voice level, and draws
// the user's own avatar model where the studio camera asks for it.
// Each frame the listener stands where the viewer is and looks where it
// looks; without spatial sound it has no orientation.
TEST_F(FrameUpdate, TheListenerFollowsTheViewer) {
  // A loopback output: the listener needs a context, whatever the machine has.
  auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
  ASSERT_NE(open, nullptr);
  ALCdevice* device = open(nullptr);
  ASSERT_NE(device, nullptr);
  // Pairs of key and value, closed by a single 0.
  const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
                               ALC_FREQUENCY, 48000, 0};
  // The selector takes the device over together with its context, so the test closes neither.
  ASSERT_TRUE(Core().GetAudioScene()->GetDeviceSelector()->AdoptOutputDevice(device, alcCreateContext(device, attributes)));
  World().SetPosition(glm::vec3(1.0f, 2.0f, 3.0f));
  // Turned and shifted, so that position, viewing direction and up axis all differ from a
  // listener's defaults.
  glm::mat4 pose = glm::rotate(glm::mat4(1.0f), glm::half_pi<float>(), glm::vec3(0.0f, 0.0f, 1.0f));
  pose[3] = glm::vec4(0.5f, 0.0f, 1.5f, 1.0f);
  World().SetPoseMatrix(pose);
  // Spatial sound comes first, so the second round has to clear an orientation that was really
  // set.
  for (const bool spatial : {true, false}) {
    SCOPED_TRACE(spatial);
    ConfigManager::SetVariable("useSpatialAudio", spatial);
    m_app->Update(0.016f);
    const glm::mat4 viewer = World().GetWorldPoseMatrix();
    glm::vec3 position(0.0f);
    alGetListener3f(AL_POSITION, &position.x, &position.y, &position.z);
    EXPECT_LT(glm::distance(position, glm::vec3(viewer[3])), 1e-5f);
    // Filled with nines, so that a query which wrote nothing could not pass for the expected
    // zeros.
    float orientation[6] = {9, 9, 9, 9, 9, 9};
    alGetListenerfv(AL_ORIENTATION, orientation);
    // OpenAL wants the viewing direction first and the up vector second: the pose's negated third
    // column and its second.
    const glm::vec3 at = spatial ? -glm::vec3(viewer[2]) : glm::vec3(0.0f);
    const glm::vec3 up = spatial ? glm::vec3(viewer[1]) : glm::vec3(0.0f);
    EXPECT_LT(glm::distance(glm::vec3(orientation[0], orientation[1], orientation[2]), at), 1e-5f);
    EXPECT_LT(glm::distance(glm::vec3(orientation[3], orientation[4], orientation[5]), up), 1e-5f);
  }
}

TEST_F(FrameUpdate, VoiceLevelsOpenMouthsAndTheStudioCameraFilmsTheOwnAvatar) {
  QX::Camera& camera = *Core().GetCamera();
  auto view = [&] {
    camera.SetPosition(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    camera.UpdateView();
    const Raster picture = m_app->OffScreenRender(glm::ivec2(160, 160), false, 30.0f);
    Core().GetGeometryRenderer()->Clear(false);
    return std::vector<unsigned char>(picture.GetScanLinePtr(0, 0), picture.GetScanLinePtr(159, 0));
  };
  // A peer in slot 1 facing the viewer, 1 ahead.
  glm::mat4 head = glm::rotate(glm::mat4(1.0f), -glm::half_pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f));
  head[3] = glm::vec4(0.0f, 2.0f, 0.0f, 1.0f);
  Shared().Write(WorldState::HEAD_TRANSFORM + 64, head);
  MultiplayerClient& client = *Core().GetMultiplayerClient();
  client.SetUserId(0);
  client.SetClientSlots(0b11);
  client.SetState(MultiplayerClient::Connected);
  // Run once before the first picture, so that "silent" shows the mouth with the initial level
  // already taken in.
  Core().GetAudioScene()->Update(0.0f);
  const std::vector<unsigned char> silent = view();
  // The means are 32-bit numbers by slot, so 4 bytes further is slot 1.
  Shared().Write(WorldState::USER_AUDIO_BUFFER_MEANS + 4, int32_t(16384));
  // The level comes with the peer's next voice block.
  const double stamp = 1.0;
  // A new time stamp in slot 1's voice record marks a new block. It is copied as bytes because the
  // position in the block need not be aligned for a double.
  std::memcpy(Shared().GetAudioBlock() + WorldState::kVoiceRecordSize + WorldState::kVoiceTimeOffset, &stamp, 8);
  Core().GetAudioScene()->Update(0.0f);
  EXPECT_EQ(Core().GetAudioScene()->GetUserAmplitude(1), 16384);
  EXPECT_NE(view(), silent);
  // Leaves the session, so that no peer's head is part of the draw counts below.
  client.SetState(MultiplayerClient::Disconnected);
  client.SetClientSlots(0b01);

  const std::string file = QX::FileSystem::GetAbsolutePath("avatars/avatar.glb", QX::Location::LocalAppData).string();
  fs::create_directories(fs::path(file).parent_path());
  ASSERT_ORACLE_OK(vxtest::RunOracle("avatar_glb.py", {file, "good"}));
  AvatarManager& avatars = *Core().GetAvatarManager();
  avatars.AddModel(-1, "");
  for (int frame = 0; frame < 6000 && !avatars.HasUserAvatar(-1); ++frame) {
    m_app->Update(0.016f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(avatars.HasUserAvatar(-1));
  // Puts the user's own head where the peer's stood, which is where the view looks.
  Core().GetVRWorldTransform()->SetTrackedPoint(glm::vec3(0.0f, 2.0f, 0.0f));
  Core().GetVRWorldTransform()->SetPoseMatrix(head);
  DroneCamera& drone = *Core().GetDroneCamera();
  // The model's draw calls come on top of the picture's own.
  auto drawCalls = [&] {
    // The first EndFrame closes the count of whatever was drawn before, so the second one holds
    // this picture alone.
    QX::FrameStatistics::Get().EndFrame(0.0f);
    view();
    QX::FrameStatistics::Get().EndFrame(0.0f);
    return QX::FrameStatistics::Get().GetLastDrawCalls();
  };
  drone.Update(0.0f);
  // The count without the studio camera is the base line for the two comparisons below.
  const int nobody = drawCalls();
  drone.SetDroneEnabled(true);
  // One unit in front of the head, on the side it faces, so the camera films the user from
  // outside.
  drone.SetDronePosition(Core().GetVRWorldTransform()->GetWorldTrackedPoint() + glm::vec3(0.0f, -1.0f, 0.0f));
  drone.Update(0.0f);
  ASSERT_TRUE(drone.GetShouldDrawAvatarMesh());
  EXPECT_GT(drawCalls(), nobody);
  drone.SetDroneEnabled(false);
  drone.Update(0.0f);
  EXPECT_EQ(drawCalls(), nobody);
}

TEST_F(FrameUpdate, OffScreenRenderReturnsTheViewBottomRowFirst) {
  QX::Camera& camera = *Core().GetCamera();
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  auto lightTheTopHalf = [&] {
    // The view and the wall are set up for each picture, because the queue is cleared after every
    // render.
    camera.SetPosition(glm::vec3(0.0f));
    camera.SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
    camera.UpdateView();
    // A wall 3 ahead, from the horizon up.
    renderer.AddOpaqueBox(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 3.0f, 25.0f)),
                                     glm::vec3(100.0f, 1.0f, 50.0f)),
                          glm::ivec3(255));
    renderer.CommitBoxes();
  };
  struct Case {
    glm::ivec2 size;
    bool alpha, msaa;
  };
  for (const Case& c : {Case{{1920, 1080}, false, false}, Case{{320, 200}, true, false},
                        Case{{320, 200}, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.size.x << " alpha " << c.alpha << " msaa " << c.msaa);
    ConfigManager::SetVariable("useMSAA", c.msaa);
    lightTheTopHalf();
    const Raster picture = m_app->OffScreenRender(c.size, c.alpha, 60.0f);
    renderer.Clear(false);
    ASSERT_EQ(picture.GetSize(), glm::ivec3(c.size.x, c.size.y, 1));
    ASSERT_EQ(picture.GetDataType(), c.alpha ? Raster::RGBA8 : Raster::RGB8);
    const size_t channels = c.alpha ? 4 : 3;
    // A few rows in from the edges. The lower one looks below the horizon and has to be black; the
    // upper one shows the wall.
    const unsigned char* bottom = picture.GetScanLinePtr(2, 0);
    const unsigned char* top = picture.GetScanLinePtr(c.size.y - 3, 0);
    // The byte offset of the middle pixel: 320 / 2 * 4 = 640 in an RGBA row.
    const size_t middle = static_cast<size_t>(c.size.x / 2) * channels;
    EXPECT_EQ(bottom[middle], 0);
    EXPECT_GT(top[middle], 40);
    if (c.alpha) {
      EXPECT_EQ(top[middle + 3], 255);
    }
  }

  // Stereo panoramas: the sizes of both layouts, always RGB8; the lit half is
  // above the horizon in both eyes (eye 0 in the lower half of the image).
  for (const std::string mode : {"Stereo for PC", "Stereo for Phone"}) {
    SCOPED_TRACE(mode);
    ConfigManager::SetVariable("videoCaptureMode", mode);
    ConfigManager::SetVariable("useMSAA", false);
    lightTheTopHalf();
    const int edge = mode == "Stereo for PC" ? 64 : 32;
    // The height of 7 and the wish for alpha have no effect: the image comes out square with the
    // width's edge length, and without an alpha channel.
    const Raster pair = m_app->OffScreenRenderStereoVR(glm::ivec2(edge, 7), true);
    renderer.Clear(false);
    ASSERT_EQ(pair.GetSize(), glm::ivec3(edge, edge, 1));
    ASSERT_EQ(pair.GetDataType(), Raster::RGB8);
    const int eye = edge / 2;
    const size_t ahead = static_cast<size_t>(pair.GetSize().x / 2) * 3;
    for (int offset : {0, eye}) {
      // Each eye fills half the rows with the horizon in its middle. With an edge of 64 an eye has
      // 32 rows, so rows 12 and 20 are tested for eye 0, and rows 44 and 52 for the other.
      EXPECT_EQ(pair.GetScanLinePtr(offset + eye / 2 - eye / 8, 0)[ahead], 0) << offset;
      EXPECT_GT(pair.GetScanLinePtr(offset + eye / 2 + eye / 8, 0)[ahead], 40) << offset;
    }
  }

  // The level of detail follows the render's own field of view, not the monitor's.
  for (const float fov : {30.0f, 60.0f, 90.0f}) {
    ASSERT_TRUE(m_app->OffScreenRender(glm::ivec2(64, 48), false, fov).Valid());
    // 48 rows over 60 degrees, or 1.047 radians, give about 45.8 pixels a radian.
    EXPECT_NEAR(camera.GetPixelsPerRadian(), 48.0f / glm::radians(fov), 1e-3f) << fov;
  }

  vxtest::LogCapture log;
  // A side of zero and one of 1,048,576 pixels are both refused with an invalid Raster instead of
  // a failing GL call.
  EXPECT_FALSE(m_app->OffScreenRender(glm::ivec2(0, 100)).Valid());
  EXPECT_FALSE(m_app->OffScreenRender(glm::ivec2(1 << 20, 16)).Valid());
  EXPECT_TRUE(log.Contains("off-screen picture")) << log.Text();
}

// Six cube faces from (0, 0, 1.5) as 512 x 512 uncompressed 24-bit TGA files
// (read by ImageMagick and by their header): a red wall ahead along +x shows
// in the middle of "xp.tga" only, in blue-green-red order. A face whose file
// cannot be replaced (a folder holds its name) is reported; the others are
// still written.
TEST_F(FrameUpdate, CubeMapFacesAreWrittenAsTarga) {
  ConfigManager::SetVariable("skyboxID", -1);
  // Only the wall in the picture: the meeting room is hidden.
  Core().GetRoom()->SetRoomVisibleState(0);
  GeometryRenderer& renderer = *Core().GetGeometryRenderer();
  renderer.AddOpaqueBox(glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(3.0f, 0.0f, 1.5f)),
                                   glm::vec3(1.0f, 100.0f, 100.0f)),
                        glm::ivec3(255, 0, 0));
  renderer.CommitBoxes();
  // A folder cannot be replaced by a file, so writing this one face has to fail.
  fs::create_directory("yn.tga");
  vxtest::LogCapture log;
  m_app->GenerateCubeMap();
  renderer.Clear(false);
  EXPECT_TRUE(log.Contains("yn.tga could not be written")) << log.Text();
  EXPECT_TRUE(fs::is_directory("yn.tga"));

#pragma pack(push, 1)
  // Without the packing the compiler would put a padding byte before the first 16-bit field, and
  // the header would no longer lie over the file's 18 bytes.
  struct TgaHeader {
    uint8_t idLength, colorMapType, imageType;
    uint16_t colorMapStart, colorMapLength;
    uint8_t colorMapBits;
    uint16_t x, y, width, height;
    uint8_t bitsPerPixel, descriptor;
  };
#pragma pack(pop)
  static_assert(sizeof(TgaHeader) == 18);
  // "yn.tga" is left out because the folder still holds that name.
  for (const char* name : {"xp.tga", "xn.tga", "yp.tga", "zp.tga", "zn.tga"}) {
    SCOPED_TRACE(name);
    const vxtest::ProcessResult identified = vxtest::RunProcess({"identify", "-format", "%m %w %h", name});
    EXPECT_EQ(identified.output, "TGA 512 512");
    std::ifstream in(name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 18 bytes of header and 512 * 512 * 3 = 786,432 bytes of pixels, with nothing after them.
    ASSERT_EQ(bytes.size(), sizeof(TgaHeader) + 512u * 512u * 3u);
    TgaHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.idLength, 0);
    EXPECT_EQ(header.colorMapType, 0);
    // Type 2 is uncompressed true colour.
    EXPECT_EQ(header.imageType, 2);
    EXPECT_EQ(header.width, 512);
    EXPECT_EQ(header.height, 512);
    EXPECT_EQ(header.bitsPerPixel, 24);
    EXPECT_EQ(header.descriptor, 0);
    // The pixel in column 256 of row 256, at three bytes a pixel.
    const auto* middle = reinterpret_cast<const unsigned char*>(bytes.data()) + sizeof header + (256u * 512u + 256u) * 3u;
    if (std::string(name) == "xp.tga") {
      // The bytes are ordered blue, green, red, so index 2 is red and index 0 blue.
      EXPECT_GT(middle[2], 40);
      EXPECT_LT(middle[0], middle[2] / 2);
    } else {
      EXPECT_EQ(middle[2], 0);
    }
  }
}

// With a headset on, the desktop mouse drives the monitor laser: a press
// casts a ray and holds it, moves while held re-aim it, the release lets it
// go; on the desktop and during a key-frame capture a press casts nothing.
TEST_F(FrameUpdate, TheDesktopMouseDrivesTheMonitorLaserInAHeadsetState) {
  setenv("ALSOFT_DRIVERS", "null", 1);  // the switch reapplies the audio devices
  vxtest::FakeOpenVR openvr;
  openvr.devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  MonitorLaser& laser = *Core().GetMonitorLaser();
  // The eyes' projections as a drawn frame leaves them.
  laser.SetLeftEyeProjection(glm::frustum(-0.1f, 0.06f, -0.08f, 0.08f, 0.1f, 50.0f));
  laser.SetRightEyeProjection(glm::frustum(-0.06f, 0.1f, -0.08f, 0.08f, 0.1f, 50.0f));
  m_app->SetScreenViewportSize(QX::ScreenBufferSizes{800, 600, 800, 600});
  const auto move = [&](float x, float y) {
    QX::BasicEvents::OnMouseMoveEvent event;
    event.x = x;
    event.y = y;
    m_app->OnMouseMove(event);
  };
  const auto button = [&](int action) {
    QX::BasicEvents::OnMouseButtonEvent event;
    event.button = 0;
    event.action = action;
    m_app->OnMousePressed(event);
  };
  constexpr int kPress = 1, kRelease = 2;
  // The selector is still on the desktop here, so the press must neither hold the laser nor give
  // it any time.
  move(200.0f, 300.0f);
  button(kPress);
  EXPECT_FALSE(laser.GetHold());
  EXPECT_EQ(laser.GetRemaining(), 0.0f);
  button(kRelease);

  ASSERT_TRUE(Core().GetVRSelector()->TrySetState(VRSelector::Vive));
  // A best-quality capture would leave the headset for the desktop.
  ConfigManager::SetVariable("useHighDataQuality", false);
  // Capturing blocks the press even in the headset state; it is switched off again before the
  // press that should work.
  Core().GetKeyFrameManager()->SetIsCapturing(true);
  button(kPress);
  EXPECT_FALSE(laser.GetHold());
  Core().GetKeyFrameManager()->SetIsCapturing(false);

  button(kPress);
  EXPECT_TRUE(laser.GetHold());
  EXPECT_EQ(laser.GetRemaining(), 0.5f);
  const glm::vec3 first = laser.GetDirection();
  // The laser is still held, so the move has to change its direction; the later move, after the
  // release, must not.
  move(600.0f, 150.0f);
  EXPECT_NE(laser.GetDirection(), first);
  button(kRelease);
  EXPECT_FALSE(laser.GetHold());
  const glm::vec3 second = laser.GetDirection();
  move(300.0f, 500.0f);
  EXPECT_EQ(laser.GetDirection(), second);
  // The fake runtime ends with the test, while the application lives on until TearDown, so the
  // selector goes back to the desktop first.
  Core().GetVRSelector()->TrySetState(VRSelector::Desktop);
}

// A volume project held by Core runs with the frame: it streams its first
// frame to completion through off-screen renders, its placement goes to the
// session, a shared placement comes back, and a shared placement that is not
// finite or has a zero rotation and scale part is repaired (main) or refused
// (attached).
TEST_F(FrameUpdate, ProjectsStreamAndExchangeTheirPlacements) {
  const fs::path root = fs::path(Home()) / "projects";
  fs::create_directories(root);
  {
    ProjectIO::Project store = ProjectIO::CreateProject(root, "Cube");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(16), 1, 0);
    ASSERT_TRUE(store.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(16)), 0, 0, MemoryReservation(), false));
    store.FinilizeConversion();
  }
  const std::string path = (root / "Cube").string();

  // Both projects open the same store, one as the main and one as the attached volume; the flag
  // given here is repeated when the file is opened.
  auto* main = new VoxelProject(&Core(), false);
  main->Init();
  Core().SetProject(main);
  ASSERT_TRUE(main->OpenProjectFile(path.c_str(), false));
  main->LoadFirstFrame();
  auto* attached = new VoxelProject(&Core(), true);
  attached->Init();
  Core().SetAttachedProject(attached);
  ASSERT_TRUE(attached->OpenProjectFile(path.c_str(), true));
  attached->LoadFirstFrame();

  WorldState& world = *Core().GetWorldState();
  // Blocks are read on other threads: frames until they are in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (main->IsBusy() && std::chrono::steady_clock::now() < deadline) {
    m_app->Update(0.016f);
    // Each render goes on with the loading, so the picture is drawn in the loop although nothing
    // looks at it.
    ASSERT_TRUE(m_app->OffScreenRender(glm::ivec2(128, 96)).Valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(main->IsBusy());
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), main->GetTransformation()->GetTransform());
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::ATTACHED_PROJECT_TRANSFORMATION),
            attached->GetTransformation()->GetTransform());
  // The placement has been written to the session, so there is nothing left to send.
  EXPECT_FALSE(main->GetIsTransformationDirty());

  const glm::mat4 shared = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3)), glm::vec3(0.5f));
  world.Write<glm::mat4>(WorldState::PROJECT_TRANSFORMATION, shared);
  // Writing the matrix is not enough: the frame takes shared placements in when the state is
  // marked as changed.
  world.SetDirty(true);
  m_app->Update(0.016f);
  EXPECT_EQ(main->GetTransformation()->GetPosition(), glm::vec3(1, 2, 3));
  EXPECT_FLOAT_EQ(main->GetTransformation()->GetScale(), 0.5f);

  glm::mat4 broken(1.0f);
  broken[3][0] = kNaN;
  // Kept for both checks below, since a refused placement has to leave this matrix exactly as it
  // was.
  const glm::mat4 attachedBefore = attached->GetTransformation()->GetTransform();
  world.Write<glm::mat4>(WorldState::PROJECT_TRANSFORMATION, broken);
  world.Write<glm::mat4>(WorldState::ATTACHED_PROJECT_TRANSFORMATION, broken);
  world.SetDirty(true);
  vxtest::LogCapture log;
  m_app->Update(0.016f);
  // For the main project the bad shared matrix is replaced by the project's own, so the session
  // recovers; the attached project only keeps what it had.
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), main->GetTransformation()->GetTransform());
  EXPECT_EQ(attached->GetTransformation()->GetTransform(), attachedBefore);
  EXPECT_TRUE(log.Contains("not finite")) << log.Text();

  // A peer's placement with a zero rotation and scale part and a sound
  // translation: the same for both projects.
  glm::mat4 flattened(0.0f);
  // All entries are finite, so a test for NaN lets it pass, but with a zero 3 by 3 part it cannot
  // be inverted.
  flattened[3] = glm::vec4(4, 5, 6, 1);
  const glm::mat4 mainBefore = main->GetTransformation()->GetTransform();
  world.Write<glm::mat4>(WorldState::PROJECT_TRANSFORMATION, flattened);
  world.Write<glm::mat4>(WorldState::ATTACHED_PROJECT_TRANSFORMATION, flattened);
  world.SetDirty(true);
  // Emptied so that the search below finds only messages of this frame.
  log.Clear();
  m_app->Update(0.016f);
  EXPECT_EQ(main->GetTransformation()->GetTransform(), mainBefore);
  EXPECT_EQ(world.Read<glm::mat4>(WorldState::PROJECT_TRANSFORMATION), mainBefore);
  EXPECT_EQ(attached->GetTransformation()->GetTransform(), attachedBefore);
  EXPECT_TRUE(log.Contains("singular")) << log.Text();
}

// The frame runs the learning module: a question on the desktop is timed
// while it is open and no longer once it is answered.
TEST_F(FrameUpdate, TheFrameRunsTheLearningModule) {
  // Held by a shared pointer so that the test can still read the results after the module has
  // taken the exercise.
  auto question =
      std::make_shared<MultipleChoiceExercise>(nullptr, "Q", "", 1, std::vector<std::string>{"a", "b"}, "a");
  LearningModule module("quiz");
  module.AddExercise({1, LearningModule::MultipleChoiceExerciseType, question});
  LearningModuleState& state = *Core().GetLearningModuleState();
  state.RunLearningModule(module);
  // Two frames of 0.25 s add up to exactly 0.5, which is also the value expected after the answer,
  // when a third frame must add nothing.
  m_app->Update(0.25f);
  m_app->Update(0.25f);
  EXPECT_FLOAT_EQ(question->GetResults().elapsedTimeSeconds, 0.5f);
  // Answering the module's only question ends it, so the state reports that nothing is running
  // without another frame.
  question->Answer("a");
  EXPECT_FALSE(state.IsRunning());
  m_app->Update(0.25f);
  EXPECT_FLOAT_EQ(question->GetResults().elapsedTimeSeconds, 0.5f);
  EXPECT_EQ(question->GetResults().earnedPoints, 1);
}

}  // namespace
