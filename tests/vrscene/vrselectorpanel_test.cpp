// The VR selector's desktop panel in a full session: its widgets per state,
// the mouse it forwards, the actions it blocks, the title's fading and the
// catalogue pictures it writes.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/vrselector.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// A state whose panel is open.
class OpenMenu : public MenuState {
 public:
  using MenuState::MenuState;
  bool IsMenuOpen() const override { return true; }
};

// Raises the colour channels to the power 2.2 and leaves alpha alone, because the widgets'
// materials hold linear colours while the tests name them in sRGB. A grey of 0.3 becomes about
// 0.071; 0 and 1 stay what they are.
glm::vec4 Linear(const glm::vec4& c) {
  return {std::pow(c.r, 2.2f), std::pow(c.g, 2.2f), std::pow(c.b, 2.2f), c.a};
}

class VRSelectorPanel : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip in the base set-up returns only from that function, so without this check the lines
    // below would run on a session that was never built.
    if (IsSkipped()) return;
    ASSERT_NE(Selector().GetPanel(), nullptr);
    // Both pairs of sizes are equal, so a pixel computed by ToWindow serves for mouse events and
    // for reading back the framebuffer alike.
    m_sizes = QX::ScreenBufferSizes{1600, 900, 1600, 900};
    // A frame of zero seconds hands the sizes over without advancing any timer, so each test
    // starts its own timing from zero.
    Selector().Update(m_sizes, glm::vec2(0.0f), 0.0f);
  }
  // Leaving the headset comes first, while the scripted runtimes are still alive: they are members
  // of this fixture and go only after TearDown has returned. After a skipped set-up there may be
  // no core, hence the test of m_core.
  void TearDown() override {
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }
  // Gives null if the widget found is no InputWidget. Most callers dereference the result at once,
  // so they may only name widgets that the loaded layout contains.
  InputWidget* Input(const char* name) { return dynamic_cast<InputWidget*>(Selector().GetPanel()->FindByName(name)); }
  // Sends the action a widget would send, without going through the mouse or the widget's enabled
  // state. Callers read the outcome on the next line, so they rely on the event being handled
  // before SendEvent returns.
  void Act(const std::string& name, int value = 0) {
    QX::BasicEvents::GUIAction action;
    action.action = name;
    action.value = value;
    Core().GetEventManager()->SendEvent(action, 1);
  }
  void ExpectColour(const char* name, const glm::vec4& srgb) {
    const glm::vec4 actual = Input(name)->GetProxy().GetColor();
    const glm::vec4 expected = Linear(srgb);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4f) << name << " component " << i;
  }
  // A point of the panel's GUI units in window pixels, top-down.
  static glm::vec2 ToWindow(const glm::vec2& gui) {
    // One GUI unit is half the window's height, 450 pixels; x runs from -1.7778 to 1.7778 and y
    // from -1 to 1, upwards. The centre (0, 0) gives (800, 450) and the corner (-1.7778, 1) gives
    // (0, 0). The sizes repeat those of m_sizes, which a static function cannot read, so change
    // both together.
    const float h = 900.0f, aspect = 1600.0f / 900.0f;
    return {(gui.x + aspect) * h / 2.0f, (1.0f - gui.y) * h / 2.0f};
  }
  // The pixel of the window at the widget's centre.
  glm::vec2 PixelOf(const char* name) { return ToWindow(Input(name)->GetCentre()); }
  // The widget's rectangle in window pixels, top-down: left, top, right, bottom.
  glm::ivec4 RectOf(const char* name) {
    const Widget* widget = Selector().GetPanel()->FindByName(name);
    const glm::vec2 c = widget->GetCentre(), half = widget->GetHalfSize();
    // GUI y points up and window y down, so the top edge is the centre plus the half height.
    const glm::vec2 topLeft = ToWindow({c.x - half.x, c.y + half.y});
    const glm::vec2 bottomRight = ToWindow({c.x + half.x, c.y - half.y});
    // Rounded outwards, so that a pixel the widget covers only in part counts as inside. Right and
    // bottom are one past the last pixel, and the loops over this rectangle compare with < there.
    return glm::ivec4(glm::floor(topLeft), glm::ceil(bottomRight));
  }
  // Move, press and release, with a frame after the first two so that the panel sees the pointer
  // in place before the button goes down and sees it held before it comes up. No frame follows the
  // release: callers expect its effect straight away.
  void Click(const glm::vec2& pixel, int button = 0) {
    QX::EventManager& events = *Core().GetEventManager();
    QX::BasicEvents::OnMouseMoveEvent move;
    move.x = pixel.x;
    move.y = pixel.y;
    move.width = 1600;
    move.height = 900;
    events.SendEvent(move);
    Selector().Update(m_sizes, glm::vec2(0.0f), 0.016f);
    QX::BasicEvents::OnMouseButtonEvent press;
    press.button = button;
    press.action = 1;
    events.SendEvent(press);
    Selector().Update(m_sizes, glm::vec2(0.0f), 0.016f);
    press.action = 0;
    events.SendEvent(press);
  }

  QX::ScreenBufferSizes m_sizes;
  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
  std::unique_ptr<vxtest::FakeOculus> m_oculus;
};

TEST_F(VRSelectorPanel, WidgetsFollowTheState) {
  m_openvr = std::make_unique<vxtest::FakeOpenVR>();
  m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  m_oculus = std::make_unique<vxtest::FakeOculus>();
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("AccentBrightSolid");
  const glm::vec4 idle(1, 1, 1, 0.39f), disabled(0.3f, 0.3f, 0.3f, 0.1f);
  auto& textures = QX::TextureManager::GetInstance();
  // The device buttons can be pressed only in state 1. In states 2 and 3 the active headset's
  // button is lit in the accent colour yet disabled like the other one, so colour and enabled
  // state are checked separately.
  const struct {
    int state;
    bool choose;
    glm::vec4 enable;
    const char* icon;
    glm::vec4 oculus, vive, catalogue;
    bool splitEye;
  } cases[] = {
      {0, false, idle, "vr_icon_off.pvr", disabled, disabled, idle, false},
      {1, true, accent, "vr_icon_notselected.pvr", idle, idle, idle, false},
      {2, false, accent, "vr_icon_on.pvr", accent, disabled, disabled, true},
      {3, false, accent, "vr_icon_on.pvr", disabled, accent, disabled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The states run from 0 to 3 in order, so the last step goes straight from one scripted
    // headset to the other.
    ASSERT_TRUE(Selector().TrySetState(c.state));
    Selector().RefreshPanel();
    EXPECT_EQ(Input("vr_oculus")->IsEnabled(), c.choose);
    EXPECT_EQ(Input("vr_vive")->IsEnabled(), c.choose);
    ExpectColour("vr_enable", c.enable);
    EXPECT_EQ(Input("vr_enable")->GetProxy().GetMaterial()->GetTextures()[0], textures.GetTexture(c.icon, true));
    ExpectColour("vr_oculus", c.oculus);
    ExpectColour("vr_vive", c.vive);
    ExpectColour("catalogue", c.catalogue);
    auto* split = dynamic_cast<CheckBox*>(Input("split_eye"));
    EXPECT_EQ(split->IsEnabled(), c.splitEye);
    // Outside a headset the box is unchecked whatever the setting says; inside one it mirrors the
    // setting, whose default this test therefore need not know.
    EXPECT_EQ(split->IsChecked(), c.splitEye && ConfigManager::GetVariable<bool>("splitEyeDisplay"));
  }
  // The label carries the message.
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  Act("vr_tutorial");
  EXPECT_EQ(dynamic_cast<Label*>(Selector().GetPanel()->FindByName("Promt"))->GetText(), "No tutorial available");
}

// State changes the panel did not ask for (the host, the off timer, the
// automatic binding) show on it at once, without RefreshPanel; so do the
// microphone's mute and the window's full screen, each frame. The binding's
// retry leaves the user's open menu alone.
TEST_F(VRSelectorPanel, ThePanelShowsStateChangesItDidNotAskFor) {
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("AccentBrightSolid");
  const glm::vec4 idle(1, 1, 1, 0.39f), disabled(0.3f, 0.3f, 0.3f, 0.1f);
  auto& textures = QX::TextureManager::GetInstance();
  auto* split = dynamic_cast<CheckBox*>(Input("split_eye"));
  // A failed ASSERT in here leaves only the lambda: the remaining checks of that state are
  // dropped, but the test itself goes on.
  const auto expectLook = [&](int state) {
    SCOPED_TRACE(testing::Message() << "state " << state);
    ASSERT_EQ(Selector().GetCurrentState(), state);
    const char* icon = state == 0 ? "vr_icon_off.pvr" : state == 1 ? "vr_icon_notselected.pvr" : "vr_icon_on.pvr";
    EXPECT_EQ(Input("vr_enable")->GetProxy().GetMaterial()->GetTextures()[0], textures.GetTexture(icon, true));
    ExpectColour("vr_enable", state == 0 ? idle : accent);
    ExpectColour("vr_vive", state == 3 ? accent : state == 1 ? idle : disabled);
    EXPECT_EQ(Input("vr_vive")->IsEnabled(), state == 1);
    const bool headset = state >= 2;
    EXPECT_EQ(split->IsEnabled(), headset);
    EXPECT_EQ(split->IsChecked(), headset && ConfigManager::GetVariable<bool>("splitEyeDisplay"));
  };
  auto* menu = Core().GetMenuStateMachine()->PushState<OpenMenu>();
  ASSERT_TRUE(Core().GetMenuStateMachine()->IsTopMenuOpen());

  // The binding's retry without a runtime: the device choice, menu still open.
  Selector().SetAutoBindSteamVR(true);
  // 21 frames of one second pass the 20 s retry interval once and stay short of a second retry at
  // 40 s. No scripted runtime exists yet, so the attempt fails and ends at the device choice.
  for (int i = 0; i < 21; ++i) Selector().Update(m_sizes, glm::vec2(0.0f), 1.0f);
  expectLook(VRSelector::SelectDevice);
  // Compared now because leaving a headset closes an open menu: the return from Vive to the
  // desktop further down would pop this state.
  EXPECT_EQ(Core().GetMenuStateMachine()->GetTopState(), menu);
  // Switched off before the scripted runtime appears, so that the states below come from the calls
  // made here and not from another retry.
  Selector().SetAutoBindSteamVR(false);

  // The host.
  m_openvr = std::make_unique<vxtest::FakeOpenVR>();
  m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  expectLook(VRSelector::Vive);
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  expectLook(VRSelector::Desktop);

  // The off timer.
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  Selector().SetVrOffTimer(0.5f);
  Selector().Update(m_sizes, glm::vec2(0.0f), 1.0f);
  expectLook(VRSelector::Desktop);

  // Mute and full screen follow what they show, set from elsewhere.
  auto* mute = dynamic_cast<CheckBox*>(Input("muteButton2D"));
  auto* fullscreen = dynamic_cast<CheckBox*>(Input("fullscreen"));
  for (const bool muted : {true, false}) {
    Core().GetMultiplayerClient()->SetIsMuted(muted);
    // Set to the opposite of the window's real state, so the check below passes only if Update
    // corrects the box.
    fullscreen->SetChecked(!Selector().GetFullscreen());
    Selector().Update(m_sizes, glm::vec2(0.0f), 0.016f);
    EXPECT_EQ(mute->IsChecked(), muted);
    ExpectColour("muteButton2D", muted ? glm::vec4(0.8f, 0.2f, 0.2f, 0.5f) : glm::vec4(1.0f));
    EXPECT_EQ(fullscreen->IsChecked(), Selector().GetFullscreen());
  }
}

TEST_F(VRSelectorPanel, SwitchesAreBlockedDuringAHighQualityCapture) {
  Core().GetKeyFrameManager()->SetIsCapturing(true);
  ConfigManager::SetVariable("useHighDataQuality", true);
  Act("vr_enable");
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  // A capture alone does not block: with the quality setting off, the same action goes through
  // although the capturing flag is still set.
  ConfigManager::SetVariable("useHighDataQuality", false);
  Act("vr_enable");
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
  ConfigManager::SetVariable("useHighDataQuality", true);
  Act("vr_vive");
  Act("vr_oculus");
  Act("vr_enable");
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
  Core().GetKeyFrameManager()->SetIsCapturing(false);
}

TEST_F(VRSelectorPanel, TheMouseReachesTheWidgets) {
  // Worked for (400, 900): x is (400 - 800) / 450 = -0.888889 and y is 1 - 900 / 450 = -1. Half
  // the height is the unit on both axes, so x reaches 1600 / 900 = 1.777778 at the right edge.
  const struct {
    float x, y;
    glm::vec2 panel;
  } cases[] = {{800, 450, {0, 0}}, {0, 450, {-1.777778f, 0}}, {1600, 0, {1.777778f, 1}}, {400, 900, {-0.888889f, -1}}};
  for (const auto& c : cases) {
    const glm::vec2 p = VRSelector::MouseToPanel(c.x, c.y, m_sizes);
    EXPECT_NEAR(p.x, c.panel.x, 1e-5f) << c.x;
    EXPECT_NEAR(p.y, c.panel.y, 1e-5f) << c.y;
  }
  // A right click on the switch does nothing, a left click switches.
  Click(PixelOf("vr_enable"), 1);
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  Click(PixelOf("vr_enable"));
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
  Click(PixelOf("vr_enable") + glm::vec2(0.0f, -300.0f));  // beside the panel
  EXPECT_EQ(Selector().GetCurrentState(), VRSelector::SelectDevice);
}

TEST_F(VRSelectorPanel, TheTitleFadesOut) {
  KeyFrameManager& keyFrames = *Core().GetKeyFrameManager();
  keyFrames.SetPlayIntroSequence(true);
  // Five seconds are far more than the whole fade takes below, so an alpha still at 200 shows that
  // the intro stops the timer.
  Selector().Update(m_sizes, glm::vec2(0.0f), 5.0f);
  EXPECT_EQ(Selector().GetTitleAlpha(), 200);  // held while the intro plays
  keyFrames.SetPlayIntroSequence(false);
  // The checks fall 1.0, 1.7, 1.77 and 11.77 seconds after the intro ends. The last, overlong
  // frame makes sure that the alpha stays at 0 instead of running on below it.
  const struct {
    float dt;
    int alpha;
  } steps[] = {{1.0f, 50}, {0.7f, 4}, {0.07f, 0}, {10.0f, 0}};
  for (const auto& s : steps) {
    Selector().Update(m_sizes, glm::vec2(0.0f), s.dt);
    EXPECT_EQ(Selector().GetTitleAlpha(), s.alpha) << Selector().GetTitleTimer();
  }
  EXPECT_EQ(Selector().GetTitleText(), "");  // no project
}

// The panel's labels are drawn in its own pass, on their buttons: none lands
// outside the panel (at the window's centre, or shifted by the monitor's
// text dpi), and none is left queued for the next target that draws text.
TEST_F(VRSelectorPanel, LabelsAreDrawnOnTheirButtonsAndOnlyThere) {
  // The shipped font files come with the packed data; the system's are the same.
  vxtest::TempDir fonts;
  fs::create_directory_symlink("/usr/share/fonts/truetype/dejavu", fonts.File("fonts"));
  // The order matters: the search path must exist before the font styles load, and the selector is
  // initialised again afterwards so that its labels are built with those fonts.
  QX::FileSystem::AddResourcesSearchPath(fonts.Path());
  Core().LoadFontStyles();
  Selector().Init(Core().GetEventManager(), Core().GetMenuStateMachine(), m_toolchain);
  Selector().Update(m_sizes, glm::vec2(0.0f), 0.0f);
  const int w = m_sizes.m_framebufferWidth, h = m_sizes.m_framebufferHeight;
  auto target = [&](QX::FBO& fbo) {
    ASSERT_EQ(fbo.Init(w, h, false, false, true, false), 0);
    fbo.Bind();
    glViewport(0, 0, w, h);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  };
  // As the monitor pass sets them.
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  TextEngine& text = TextEngine::GetInstance();
  text.SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  text.SetViewportSize(glm::ivec2(w, h));
  text.SetDPI(VRSelector::kMonitorDPI, VRSelector::kMonitorDPI);
  QX::FBO window;
  target(window);
  Selector().Draw();
  int width = 0, height = 0;
  // Read with the top row first, which matches the top-down rectangles of RectOf.
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(window, width, height);
  ASSERT_EQ(width, w);
  const glm::ivec4 panel = RectOf("Panel"), button = RectOf("catalogue");
  int outside = 0, bright = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const glm::u8vec4 p = pixels[size_t(y) * size_t(w) + size_t(x)];
      const bool inPanel = x >= panel.x && x < panel.z && y >= panel.y && y < panel.w;
      // The comparison yields 0 or 1, so this counts pixels that are not black, however many of
      // their channels are lit.
      if (!inPanel) outside += p.r != 0 || p.g != 0 || p.b != 0;
      // The button is a flat grey; its label is white.
      const bool inButton = x >= button.x && x < button.z && y >= button.y && y < button.w;
      if (inButton) bright += p.r > 240 && p.g > 240 && p.b > 240;
    }
  }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(bright, 10);  // "Picture"
  QX::FBO next;
  target(next);
  // The target is fresh and black, so whatever this draws must be text that the panel's own pass
  // left in the queue.
  text.Render();
  const std::vector<glm::u8vec4> after = vxtest::ReadFramebufferTopDown(next, width, height);
  QX::FBO::BindDefault();
  glDisable(GL_BLEND);
  glDisable(GL_FRAMEBUFFER_SRGB);
  int leftOver = 0;
  for (const glm::u8vec4& p : after) leftOver += p.r != 0 || p.g != 0 || p.b != 0;
  EXPECT_EQ(leftOver, 0);
}

// Without a project a catalogue picture goes to the pictures folder; two in
// one second are both kept.
TEST_F(VRSelectorPanel, CataloguePicturesWithoutAProject) {
  vxtest::TempDir pictures;
  setenv("XDG_PICTURES_DIR", pictures.Path().c_str(), 1);
  CaptureManager& capture = *Core().GetCaptureManager();
  for (int shot = 0; shot < 2; ++shot) {
    Act("catalogue");
    const std::shared_ptr<CaptureReciever> receiver = capture.GetCaptureReceiver();
    ASSERT_NE(receiver, nullptr);
    const glm::ivec2 size = receiver->GetSize();
    EXPECT_EQ(size, glm::ivec2(2560, 1440));
    Raster frame = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(size, 1));
    // Only one byte is set, so the decoded picture shows both the channel order and the row order:
    // row 0 of the frame must turn up at y = 1439, the last of 1440 rows.
    frame.GetScanLinePtr(0, 0)[0] = 200;
    receiver->PushFrame(frame);
    EXPECT_EQ(Selector().GetMessage(), "Saving image...");
  }
  // The message shows on the panel for two seconds, then goes.
  auto* prompt = dynamic_cast<Label*>(Selector().GetPanel()->FindByName("Promt"));
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->GetText(), "Saving image...");
  Selector().Update(m_sizes, glm::vec2(0.0f), 1.9f);
  EXPECT_EQ(prompt->GetText(), "Saving image...");
  // 1.9 + 0.2 = 2.1 seconds, just past the message's two.
  Selector().Update(m_sizes, glm::vec2(0.0f), 0.2f);
  EXPECT_EQ(Selector().GetMessage(), "");
  EXPECT_EQ(prompt->GetText(), "");
  // The files are written by background tasks; listing the folder earlier could miss one.
  TaskManager::GetInstance()->WaitUntilIdle();
  std::vector<std::string> written;
  const fs::path folder = QX::FileSystem::GetAbsolutePath("", QX::Location::UserPictures);
  ASSERT_EQ(folder.string().rfind(pictures.Path(), 0), 0u) << folder;
  for (const auto& entry : fs::directory_iterator(folder)) written.push_back(entry.path().string());
  ASSERT_EQ(written.size(), 2u) << (written.empty() ? "" : written[0]);
  for (const std::string& file : written) {
    const vxtest::ProcessResult decoded =
        // The frame's first row is the picture's bottom line.
        vxtest::RunPython("import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.size, im.getpixel((0, 1439)))",
                          {file});
    ASSERT_ORACLE_OK(decoded);
    EXPECT_EQ(decoded.output, "(2560, 1440) (200, 0, 0)\n") << file;
  }
  unsetenv("XDG_PICTURES_DIR");

  // In the headset the desktop picture is refused.
  m_openvr = std::make_unique<vxtest::FakeOpenVR>();
  m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  // Drops the receiver left by the second shot, so that a null afterwards proves the action
  // installed none.
  capture.SetReciever(nullptr);
  Act("catalogue");
  EXPECT_EQ(capture.GetCaptureReceiver(), nullptr);
  EXPECT_EQ(Selector().GetMessage(), "Use VR camera tool");
}

// Layouts that lack a named widget, or do not parse: a log line, that
// control missing, no crash.
TEST_F(VRSelectorPanel, ABrokenLayoutIsLoggedAndTheRestWorks) {
  vxtest::TempDir dir;
  fs::create_directories(dir.File("Broken"));
  QX::FileSystem::AddResourcesSearchPath(dir.Path());
  GUILoader::GetInstance().SetDirectory("Broken/");
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {R"(<layout><body name="b" class="Static"><element name="vr_enable" class="Button" action="vr_enable"/>
          </body></layout>)",
       "has no widget \"muteButton2D\""},
      {"<layout><body", "No root node in document!"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before Init reads it.
    std::ofstream(dir.File("Broken/VRSelector.xml")) << c.text;
    vxtest::LogCapture log;
    Selector().Init(Core().GetEventManager(), Core().GetMenuStateMachine(), m_toolchain);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    Selector().Update(m_sizes, glm::vec2(0.0f), 0.016f);
    // A fixed pixel, because PixelOf would dereference a widget that these layouts may lack.
    Click(glm::vec2(30.0f, 860.0f));
    // vr_enable is sent twice, to the device choice and back, which is why the desktop is expected
    // below and the next case starts from it.
    for (const char* action : {"vr_enable", "split_eye", "mute_button", "vr_tutorial", "vr_enable"}) Act(action, 1);
    Selector().Draw();
    EXPECT_EQ(Selector().GetCurrentState(), VRSelector::Desktop);
  }
  // The loader is a singleton, so the directory would otherwise carry over into later tests.
  GUILoader::GetInstance().SetDirectory("Menus/");
}

}  // namespace
