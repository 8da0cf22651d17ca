// The heads-up display in a full session on the shared GL context, with a
// clock the test moves: what it queues into the geometry renderer and what
// its panel shows.
#include "vrscene/hud.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "vrscene/vrsession.h"

namespace {

using Vertex = GeometryRenderer::Vertex;

// Tests the heads-up display through the geometry it queues and the pixels of its own panel. The
// fixture replaces the display's clock with `m_now`, so messages and warnings expire only when a
// test advances it. A draw appends three corners per rectangle to a renderer that keeps earlier
// draws, which is why most checks look at the vertices of one draw: three for the panel alone, six
// with a message plate, nine with a warning icon as well. The panel's contents are rendered
// separately by PreDrawGUI and read back from its framebuffer.
class HUDTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    if (IsSkipped()) return;
    Hud().SetClock([this] { return m_now; });
    Renderer().Clear(false);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed set-up, hence the check on `m_core`. Leaving
    // the headset comes first, while the fake runtime, a member of this fixture, still exists.
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }

  HUD& Hud() { return *Core().GetHUD(); }
  GeometryRenderer& Renderer() { return *Core().GetGeometryRenderer(); }

  // Draws once and returns the vertices it queued.
  std::vector<Vertex> DrawnVertices() {
    // The renderer accumulates, so the old size marks where this draw's vertices begin. The result
    // is a copy and stays valid across later draws.
    const size_t first = Renderer().GetVertices().size();
    Hud().Draw();
    const std::vector<Vertex>& all = Renderer().GetVertices();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }

  void EnterHeadset() {
    // The fake runtime and its headset device must be in place before the selector is asked to
    // switch to it.
    m_openvr = std::make_unique<vxtest::FakeOpenVR>();
    m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  }

  // RGBA pixels of the panel, bottom row first.
  std::vector<uint8_t> PanelPixels(int& w, int& h) {
    Hud().GetFramebuffer()->GetSize(w, h);
    // The cast comes before the products, so the byte count is computed in size_t and not in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    Hud().GetFramebuffer()->Bind();
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    QX::FBO::BindDefault();
    return pixels;
  }

  int64_t m_now = 1000000;
  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
};

TEST_F(HUDTest, NothingShownQueuesNothingAndLeavesThePanel) {
  QX::FBO* panel = Hud().GetFramebuffer();
  ASSERT_TRUE(panel->IsComplete());
  panel->Bind();
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The clear colour is context state. Left red, it would hide a stray clear of the panel that
  // used the current colour, and it would carry over to later clears.
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  QX::FBO::BindDefault();

  Hud().ShowMessage("gone", 100);
  // Exactly the message's duration has passed, which already counts as over: a message started at
  // t for 100 is gone at t + 100.
  m_now += 100;
  Hud().PreDrawGUI();
  EXPECT_TRUE(DrawnVertices().empty());
  int w = 0, h = 0;
  const std::vector<uint8_t> pixels = PanelPixels(w, h);
  EXPECT_EQ(pixels[0], 255);
  // Half the byte count falls on the start of a pixel when the panel has an even number of pixels;
  // +1 is then its green and +3 its alpha. Opaque with no green means the red paint is still
  // there.
  EXPECT_EQ(pixels[pixels.size() / 2 + 1], 0);
  EXPECT_EQ(pixels[pixels.size() / 2 + 3], 255);
}

// The message plate's corners for a known head and view, against numpy.
TEST_F(HUDTest, MessagePlateSitsHalfAMetreInFrontOfTheHead) {
  const glm::vec3 eye(0.3f, -1.2f, 1.6f), target(1.0f, 0.5f, 1.1f), up(0.0f, 0.0f, 1.0f);
  Core().GetCamera()->SetMatrices(glm::lookAt(eye, target, up), glm::mat4(1.0f));
  // With the world's origin at zero, the tracked point is also the head's position in the world,
  // as the script assumes.
  Core().GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
  Core().GetVRWorldTransform()->SetTrackedPoint(glm::vec3(0.5f, 0.25f, 1.5f));
  Hud().ShowMessageAt("Saved", 2000, 0.0003f, glm::vec3(0.1f, -0.05f, 0.02f));
  const std::vector<Vertex> v = DrawnVertices();
  ASSERT_EQ(v.size(), 6u);  // the plate, then the panel
  ASSERT_EQ(Renderer().GetAlphaPlanes().size(), 6u);
  EXPECT_EQ(Renderer().GetAlphaPlanes()[0].flag, 1);  // drawn over everything

  // The text's pixel size depends on how it was rendered, so it is handed to the script. Size
  // times scale is half an extent: 100 pixels at 0.0003 give 0.03 to each side, a plate 0.06 wide.
  const glm::ivec2 size = Hud().GetMessageSize();
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys
import numpy as np
eye, target, up = (np.array([float(x) for x in a.split(",")]) for a in sys.argv[1:4])
head = np.array([0.5, 0.25, 1.5]); offset = np.array([0.1, -0.05, 0.02])
w, h = int(sys.argv[4]), int(sys.argv[5]); scale = 0.0003
back = eye - target; back /= np.linalg.norm(back)
right = np.cross(up, back); right /= np.linalg.norm(right)
upv = np.cross(back, right)
anchor = head + offset[0] * right + offset[1] * upv + offset[2] * back
c = anchor - 0.5 * back
i, j = w * scale, h * scale
for p in (c - i * right - j * upv, c + i * right - j * upv, c - i * right + j * upv):
    print(" ".join("%.6f" % x for x in p))
)",
                                                        {"0.3,-1.2,1.6", "1.0,0.5,1.1", "0,0,1",
                                                         std::to_string(size.x), std::to_string(size.y)});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  std::istringstream lines(oracle.output);
  // The script prints bottom left, bottom right and top left, the order in which the plate's
  // corners are queued.
  for (int corner = 0; corner < 3; ++corner) {
    for (int axis = 0; axis < 3; ++axis) {
      float expected = 0.0f;
      lines >> expected;
      EXPECT_NEAR(v[static_cast<size_t>(corner)].position[axis], expected, 1e-5f) << corner << "/" << axis;
    }
    EXPECT_EQ(v[static_cast<size_t>(corner)].color[0], 60);
    EXPECT_EQ(v[static_cast<size_t>(corner)].color[3], 100);
  }
}

TEST_F(HUDTest, AWarningDuringAMessageSwapsTheTextAndAddsTheIcon) {
  Hud().ShowMessageAt("Hello", 3000, 0.0005f, glm::vec3(0.0f, 0.2f, 0.0f));
  const auto message = Hud().GetMessageTexture();
  m_now += 500;
  // Taking the message's start as 0, it lasts until 3000 and this warning from 500 to 1500. The
  // warning replaces the text but keeps the message's offset.
  Hud().ShowWarning("Careful", 1000);
  EXPECT_NE(Hud().GetMessageTexture(), message);
  EXPECT_EQ(Hud().GetMessageOffset(), glm::vec3(0.0f, 0.2f, 0.0f));

  std::vector<Vertex> v = DrawnVertices();
  ASSERT_EQ(v.size(), 9u);  // plate, icon, panel
  // The icon is a square of side 2J left of the plate, top-left corner first.
  const float J = static_cast<float>(Hud().GetMessageSize().y) * 0.0005f;
  EXPECT_NEAR(glm::distance(v[3].position, v[4].position), 2.0f * J, 1e-5f);
  EXPECT_NEAR(glm::distance(v[3].position, v[5].position), 2.0f * J, 1e-5f);
  EXPECT_NEAR(glm::distance(v[4].position, v[2].position), 0.0f, 1e-5f);

  // The warning over, the still-timed message shows the warning's text without the icon.
  m_now += 1000;
  EXPECT_FALSE(Hud().IsWarningShown());
  v = DrawnVertices();
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(Renderer().GetAlphaPlanes().back().texture, Hud().GetFramebuffer()->GetColorTexture());
  // There is one entry per vertex, and the two draws queued 9 + 6 = 15. Index 15 - 6 = 9 is
  // therefore the first corner of the second draw's plate, and the last entry belongs to the
  // panel.
  EXPECT_EQ(Renderer().GetAlphaPlanes()[Renderer().GetAlphaPlanes().size() - 6].texture, Hud().GetMessageTexture());
  // The time is now 3000, the end of the original message; the warning did not extend it.
  m_now += 1500;
  EXPECT_TRUE(DrawnVertices().empty());
}

TEST_F(HUDTest, APendingTextShowsForExactlyOneDrawnFrame) {
  Hud().SetMessageText("Which color looks better?");
  EXPECT_TRUE(Hud().IsMessageShown());
  m_now += 60000;  // time does not end it: the drawing does
  EXPECT_EQ(DrawnVertices().size(), 6u);
  EXPECT_TRUE(DrawnVertices().empty());
  // Setting the text anew before each draw keeps it on screen without a gap, which is how a caller
  // holds a prompt.
  for (int frame = 0; frame < 3; ++frame) {
    Hud().SetMessageText("Which color looks better?");
    EXPECT_EQ(DrawnVertices().size(), 6u) << frame;
  }
}

// The panel's size and distance: small on the monitor, large in the headset
// with the progress bar or the mute icon.
TEST_F(HUDTest, PanelGrowsInTheHeadsetForProgressAndMute) {
  Core().GetCamera()->SetMatrices(glm::mat4(1.0f), glm::mat4(1.0f));  // right x, up y, back z
  const struct {
    bool headset, progress, muted;
    float distance, halfWidth, halfHeight;
  } cases[] = {
      {false, true, false, 0.1f, 0.065f, 0.05f},
      {true, true, false, 0.7f, 0.325f, 0.25f},
      {true, false, true, 0.7f, 0.325f, 0.25f},
  };
  for (const auto& c : cases) {
    // Only the first headset case enters; entering again would replace the fake runtime while the
    // session is using it.
    if (c.headset && Selector().GetCurrentState() != VRSelector::Vive) EnterHeadset();
    c.progress ? Hud().ShowProgressBar() : Hud().HideProgressBar();
    Core().GetMultiplayerClient()->SetIsMuted(c.muted);
    // Read afresh for every case, because entering the headset may change the tracked point.
    const glm::vec3 head = Core().GetVRWorldTransform()->GetWorldTrackedPoint();
    const std::vector<Vertex> v = DrawnVertices();
    ASSERT_EQ(v.size(), 3u);
    // Back is +z, so a panel in front of the head lies at a smaller z. Corners 0 and 1 span the
    // full width, for example 2 * 0.325 = 0.65 in the headset.
    EXPECT_NEAR(v[0].position.z, head.z - c.distance, 1e-5f);
    EXPECT_NEAR(v[1].position.x - v[0].position.x, 2.0f * c.halfWidth, 1e-5f);
    EXPECT_NEAR(v[2].position.y - v[0].position.y, 2.0f * c.halfHeight, 1e-5f);
  }
  // On the monitor being muted shows nothing.
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Desktop));
  // The last case left the client muted, so with the bar hidden the mute state is all that could
  // still bring up the panel.
  Hud().HideProgressBar();
  EXPECT_TRUE(DrawnVertices().empty());
}

// The bar's value, read back column by column from the rendered panel.
TEST_F(HUDTest, TheRenderedBarFollowsTheProgress) {
  Hud().SetProgress(0.9f);  // hidden: ignored
  Hud().ShowProgressBar();
  Widget* bar = Hud().GetRoot()->FindByName("ProgressBar");
  ASSERT_NE(bar, nullptr);
  for (float progress : {0.25f, 0.75f}) {
    Hud().SetProgress(progress);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    Hud().PreDrawGUI();
    int w = 0, h = 0;
    const std::vector<uint8_t> pixels = PanelPixels(w, h);
    // The bar's row through its middle, in pixels from the bottom.
    const float units = static_cast<float>(h) / 2.0f;
    const int row = static_cast<int>((1.0f + bar->GetCentre().y) * units);
    const int left = static_cast<int>((bar->GetCentre().x - bar->GetHalfSize().x) * units + w / 2.0f);
    const int width = static_cast<int>(2.0f * bar->GetHalfSize().x * units);
    int lit = 0;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &pixels[(static_cast<size_t>(row) * w + x) * 4];
      lit += p[2] > 150 && p[0] < 150;  // the value's blue
    }
    // For a bar 160 pixels wide, 0.25 should light 40 columns. The slack of 3 absorbs the
    // truncation to whole pixels and the edges of the fill.
    EXPECT_NEAR(lit, progress * width, 3.0f) << progress;
    // Two pixels inside the right end lies beyond the fill at both values, so any opacity there
    // comes from the bar's background.
    EXPECT_GT(pixels[(static_cast<size_t>(row) * w + left + width - 2) * 4 + 3], 0);  // the bar itself
  }
  Hud().HideProgressBar();
  EXPECT_FALSE(Hud().GetRoot()->FindByName("ProgressBar")->IsVisible());
}

// Layouts that lack a named widget, or do not parse: a log line, no crash.
TEST_F(HUDTest, ABrokenTemplateIsLoggedAndTheHUDStillWorks) {
  vxtest::TempDir dir;
  std::filesystem::create_directories(dir.File("Broken"));
  QX::FileSystem::AddResourcesSearchPath(dir.Path());
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {R"(<layout><body name="HUD" class="Static"><element name="ProgressBar" class="Static"/></body></layout>)",
       "has no widget \"ProgressValue\""},
      {"<layout><body", "No root node in document!"},
  };
  GUILoader::GetInstance().SetDirectory("Broken/");
  for (const auto& c : cases) {
    // The temporary stream truncates the previous case's file and closes at the end of this
    // statement, so the layout is complete on disk before Init reads it.
    std::ofstream(dir.File("Broken/HUDTemplate.xml")) << c.text;
    vxtest::LogCapture log;
    // A separate display is built for each layout, after the capture has started, so that messages
    // from its loading are caught.
    HUD hud(&Core());
    hud.SetClock([this] { return m_now; });
    hud.Init(glm::ivec2(64, 32), glm::ivec2(50, 50));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // These calls go through showing, filling, rendering and hiding with widgets absent; getting
    // through them without a crash is the check.
    hud.ShowProgressBar();
    hud.SetProgress(0.5f);
    hud.ShowMessage("still here", 1000);
    hud.PreDrawGUI();
    hud.Draw();
    hud.HideProgressBar();
  }
  // The loader is a singleton, so the directory would otherwise stay on the broken layouts for
  // whatever loads next.
  GUILoader::GetInstance().SetDirectory("Menus/");
}

TEST_F(HUDTest, TheFadeCurtainCarriesItsOpacity) {
  Core().GetCamera()->SetMatrices(glm::mat4(1.0f), glm::mat4(1.0f));
  Hud().DrawFade(0.5f);
  ASSERT_EQ(Renderer().GetVertices().size(), 3u);
  EXPECT_NEAR(Renderer().GetVertices()[1].position.x - Renderer().GetVertices()[0].position.x, 0.6f, 1e-6f);
  const auto& texture = Renderer().GetAlphaPlanes().back().texture;
  ASSERT_NE(texture, nullptr);
  texture->Bind(0);
  // The buffer holds a single RGBA texel, so the curtain's texture must be 1x1. Starting from ones
  // makes a read that wrote nothing fail both checks.
  uint8_t texel[4] = {1, 1, 1, 1};
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  texture->Unbind();
  EXPECT_EQ(texel[0], 0);
  // 0.5 * 255 = 127.5 is cut to 127, not rounded up.
  EXPECT_EQ(texel[3], 127);
}

TEST_F(HUDTest, ASetCurtainIsDrawnOnce) {
  Core().GetCamera()->SetMatrices(glm::mat4(1.0f), glm::mat4(1.0f));
  Hud().SetFadeOpacity(0.25f);
  Hud().Draw();
  ASSERT_EQ(Renderer().GetVertices().size(), 3u);
  // A reference into the renderer's list; the next draw may grow that list, so it is used only
  // before then.
  const auto& texture = Renderer().GetAlphaPlanes().back().texture;
  ASSERT_NE(texture, nullptr);
  texture->Bind(0);
  uint8_t texel[4] = {1, 1, 1, 1};
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  texture->Unbind();
  EXPECT_EQ(texel[3], 63);
  // Drawing consumes the opacity, so a fade has to set it again before every frame. The second
  // draw adds nothing to the three vertices already queued.
  EXPECT_EQ(Hud().GetFadeOpacity(), 0.0f);
  Hud().Draw();
  EXPECT_EQ(Renderer().GetVertices().size(), 3u) << "a fade that stops setting it leaves no curtain";
}

}  // namespace
