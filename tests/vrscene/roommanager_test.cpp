/*
 * Exercises RoomManager's text screen, lighting, chair layouts, room visibility, pictures and
 * progress bar. The plain tests build a RoomManager on the stack or call its static layout
 * function, while the RoomTest ones use the room owned by a VRSession, because they look at loaded
 * nodes, pixels or GL state. A typical test sets inputs, lets Update or a display call apply them,
 * then compares nodes, pixels, callbacks or log text. Geometry and picture bytes are checked
 * against short numpy scripts, so the expected values do not come from the code being tested.
 */
#include "vrscene/roommanager.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <glm/gtc/matrix_transform.hpp>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "vrscene/hud.h"
#include "vrscene/vrsession.h"

namespace {

TEST(RoomManager, LinesShowForTheFrameTheyWerePushedIn) {
  RoomManager room;
  room.PushTextline("<b>%s</b>", "Users:");
  room.PushTextline("%d:%d \t loss: %d%%", 7, 80, 3);
  // Pushing only queues. Update moves the queue to the displayed list, replacing what was there,
  // so a line lasts until the next Update and a frame without pushes ends up blank.
  EXPECT_TRUE(room.GetDisplayedLines().empty());
  room.Update(0.016f);
  EXPECT_EQ(room.GetDisplayedLines(), (std::vector<std::string>{"<b>Users:</b>", "7:80 \t loss: 3%"}));
  // The screen's text: a line break before every line.
  EXPECT_EQ(room.GetDisplayedText(), "\n<b>Users:</b>\n7:80 \t loss: 3%");
  EXPECT_EQ(room.GetPendingLineCount(), 0u);
  room.Update(0.016f);
  EXPECT_TRUE(room.GetDisplayedLines().empty());
  EXPECT_EQ(room.GetDisplayedText(), "");
}

TEST(RoomManager, AnOverlongLineIsCutAtACharacterBoundary) {
  RoomManager room;
  // 1022 ASCII bytes, then a two-byte character that would straddle the limit.
  const std::string text = std::string(1022, 'a') + "\xC2\xB5" + "tail";
  // Goes through "%s" so that the text is data and not a format. The character's two bytes sit at
  // offsets 1022 and 1023. Keeping just the first would leave broken UTF-8, so the whole character
  // is dropped, along with everything after it.
  room.PushTextline("%s", text.c_str());
  room.Update(0.0f);
  ASSERT_EQ(room.GetDisplayedLineCount(), 1u);
  EXPECT_EQ(room.GetDisplayedLine(0), std::string(1022, 'a'));
}

// The dimming, in steps of a quarter second (exact in binary).
TEST(RoomManager, LightingFadesWithTheProjectAndFollowsTheManualValue) {
  // A run of identical StepLighting calls. Brightness and state are compared once, after the last
  // step of the run, so a phase ends wherever a value is worth checking.
  struct Phase {
    int steps;
    bool automatic;
    bool projectOpen;
    float manual;
    float brightness;  // after the phase
    int state;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
  };
  // A full fade covers 0.6 in 3 s, which is 0.05 per step: 4 steps take 1.0 to 0.8 and 8 more
  // reach 0.4. The end state is entered one step after the end value, hence the extra single step
  // before Dim or Bright. Leaving manual mode holds the manual value for one frame, then fades
  // from the far end: 6 steps after manual 0.6 give 1.0 - 0.3 = 0.7, not 0.3. The opening 16 steps
  // last 4 s, longer than a whole fade.
  const Case cases[] = {
      {"opening fades 1.0 to 0.4 in 3 s",
       {{16, true, false, 1.0f, 1.0f, RoomManager::Bright},
        {1, true, true, 1.0f, 1.0f, RoomManager::Dimming},  // the frame the project appears
        {4, true, true, 1.0f, 0.8f, RoomManager::Dimming},
        {8, true, true, 1.0f, 0.4f, RoomManager::Dimming},
        {1, true, true, 1.0f, 0.4f, RoomManager::Dim}}},
      {"closing after 1 s brightens from 0.8 in 1 s",
       {{16, true, false, 1.0f, 1.0f, RoomManager::Bright},
        {1, true, true, 1.0f, 1.0f, RoomManager::Dimming},
        {4, true, true, 1.0f, 0.8f, RoomManager::Dimming},
        {1, true, false, 1.0f, 0.75f, RoomManager::Brightening},  // turns in this frame
        {1, true, false, 1.0f, 0.8f, RoomManager::Brightening},
        {4, true, false, 1.0f, 1.0f, RoomManager::Brightening},
        {1, true, false, 1.0f, 1.0f, RoomManager::Bright}}},
      {"manual, then automatic with a project fades from 1.0",
       {{16, false, true, 0.6f, 0.6f, RoomManager::Manual},
        {1, true, true, 0.6f, 0.6f, RoomManager::Dimming},
        {6, true, true, 0.6f, 0.7f, RoomManager::Dimming},
        {7, true, true, 0.6f, 0.4f, RoomManager::Dim}}},
      {"manual, then automatic without a project fades from 0.4",
       {{16, false, false, 0.3f, 0.3f, RoomManager::Manual},
        {1, true, false, 0.3f, 0.3f, RoomManager::Brightening},
        {6, true, false, 0.3f, 0.7f, RoomManager::Brightening},
        {7, true, false, 0.3f, 1.0f, RoomManager::Bright}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each case, since brightness and state carry over from step to step.
    RoomManager room;
    int index = 0;
    for (const Phase& phase : c.phases) {
      for (int i = 0; i < phase.steps; ++i)
        room.StepLighting(0.25f, phase.automatic, phase.projectOpen, phase.manual);
      // The step times are exact in binary but changes of 0.05 are not, so the sums need a small
      // tolerance.
      EXPECT_NEAR(room.GetBrightness(), phase.brightness, 1e-5f) << "phase " << index;
      EXPECT_EQ(room.GetLightState(), phase.state) << "phase " << index;
      ++index;
    }
  }
}

// The chair places against numpy's rotations.
TEST(RoomManager, ChairLayoutsMatchTheirGeometry) {
  // Rebuilds each layout from rotations about z. Mode 1 puts the odd chair on the y = -1 side, so
  // one chair gives 1 and 0. Mode 2 steps 30 degrees around a circle of radius 1.3, with each
  // chair turned to the centre, so ten chairs leave a gap. The remaining mode ignores the count
  // and returns two facing chairs. Matrices are printed transposed, which gives glm's
  // column-by-column order.
  const char* const oracle = R"(
import sys
import numpy as np

def rot(deg):
    a = np.radians(deg)
    m = np.eye(4)
    m[0, 0], m[0, 1], m[1, 0], m[1, 1] = np.cos(a), -np.sin(a), np.sin(a), np.cos(a)
    return m

def moved(m, t):
    m = m.copy()
    m[:3, 3] = t
    return m

def layout(mode, n):
    if mode == 1:
        side, other = rot(-90), rot(-90) @ rot(180)
        return ([moved(side, (i - 2, -1, 0)) for i in range((n + 1) // 2)] +
                [moved(other, (i - 2, 1, 0)) for i in range(n // 2)])
    if mode == 2:
        chairs = []
        for i in range(n):
            p = rot(30 * i) @ np.array([0, -1.3, 0, 1])
            d = -p[:3] / np.linalg.norm(p[:3])
            basis = np.eye(4)
            basis[:3, 0], basis[:3, 1], basis[:3, 2], basis[:, 3] = (d[1], -d[0], 0), d, (0, 0, 1), p
            chairs.append(basis @ rot(-90))
        return chairs
    first = moved(np.eye(4), (0, -1, 0)) @ rot(-90)
    return [first, moved(first @ rot(180), (0, 1, 0))]

mode, n = int(sys.argv[1]), int(sys.argv[2])
for m in layout(mode, n):
    print(" ".join("%.6f" % v for v in m.T.flatten()))
)";
  struct Case {
    int mode;
    int count;
    // Expected number of places, kept apart from the requested count because mode 3 yields two
    // even when asked for none.
    size_t chairs;
  };
  for (const Case& c : {Case{1, 10, 10}, Case{1, 1, 1}, Case{2, 10, 10}, Case{3, 0, 2}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.count) + " chairs");
    std::vector<glm::mat4> chairs;
    ASSERT_TRUE(RoomManager::ChairLayout(c.mode, c.count, chairs));
    ASSERT_EQ(chairs.size(), c.chairs);
    const vxtest::ProcessResult result =
        vxtest::RunPython(oracle, {std::to_string(c.mode), std::to_string(c.count)});
    ASSERT_ORACLE_OK(result);
    std::istringstream lines(result.output);
    for (const glm::mat4& chair : chairs) {
      for (int k = 0; k < 16; ++k) {
        float expected = 0.0f;
        lines >> expected;
        // Column first, then row: k = 13 is column 3, row 1, the y of the chair's position.
        EXPECT_NEAR(chair[k / 4][k % 4], expected, 1e-5f) << "element " << k;
      }
    }
  }
  // Conference: five a side from x = -2; round: the first at (0, -1.3).
  std::vector<glm::mat4> chairs;
  RoomManager::ChairLayout(1, 10, chairs);
  EXPECT_EQ(glm::vec3(chairs[0][3]), glm::vec3(-2, -1, 0));
  // The first five entries are the y = -1 side, so index 9 is the fifth chair opposite: x = 4 - 2
  // = 2.
  EXPECT_EQ(glm::vec3(chairs[9][3]), glm::vec3(2, 1, 0));
  // Mode 0 and unknown modes keep the layout.
  chairs.assign(3, glm::mat4(2.0f));
  EXPECT_FALSE(RoomManager::ChairLayout(0, 4, chairs));
  EXPECT_FALSE(RoomManager::ChairLayout(7, 4, chairs));
  // Still three entries rather than the four asked for: a refused mode does not apply the count
  // either.
  EXPECT_EQ(chairs.size(), 3u);
}

// A chair count from a peer: a byte up to 255.
TEST(RoomManager, HostileChairCountsAreClamped) {
  // Has to exist before the calls whose messages it is meant to collect.
  vxtest::LogCapture log;
  RoomManager room;
  room.SetChairCount(255);
  EXPECT_EQ(room.GetChairCount(), RoomManager::kMaxChairs);
  room.SetChairCount(-3);
  EXPECT_EQ(room.GetChairCount(), 0);
  EXPECT_TRUE(log.Contains("chair count"));
  std::vector<glm::mat4> chairs;
  // The static layout call bypasses SetChairCount, so it must bound the count on its own.
  RoomManager::ChairLayout(2, 1000, chairs);
  EXPECT_EQ(chairs.size(), static_cast<size_t>(RoomManager::kMaxChairs));
}

// The host's progress callbacks, as the managed front end installs them.
class RecordingCallback : public CSharpCallback {
 public:
  void PerformVoidCallback() override { calls.push_back("void"); }
  void PerformVoidCallbackStringArg(std::string text) override { calls.push_back("string " + text); }
  void PerformVoidCallbackFloatArg(float value) override {
    // std::to_string prints six decimals, so 50 is recorded as "float 50.000000".
    calls.push_back("float " + std::to_string(value));
  }
  // Calls in order of arrival, each tagged with its kind, so one comparison checks the callback
  // used, its argument and the number of calls.
  std::vector<std::string> calls;
};

class RoomTest : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the lines below
    // would run with no session behind them.
    if (IsSkipped()) return;
    // The application gives the text engine its program at start-up; the
    // fonts come from Debian's DejaVu package (the build packs them).
    TextEngine::GetInstance().SetShader(
        QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    // The link and the search path must both be in place before LoadFontStyles looks for the
    // fonts. This overload throws if the link cannot be created, for instance because the name is
    // taken.
    std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/dejavu", Home() + "/fonts");
    QX::FileSystem::AddResourcesSearchPath(QX::FileSystem::Path(Home()));
    Core().LoadFontStyles();
  }
  RoomManager& Room() { return *Core().GetRoom(); }
  // Searches the room model's own tree, so the name must exist there. Chairs and tables are
  // separate trees with their own getters.
  QX::SceneNode& Node(const char* name) {
    QX::SceneNode* node = Room().GetRoomNode()->FindNode(name);
    EXPECT_NE(node, nullptr) << name;
    return *node;
  }
  // The TV framebuffer's pixels, RGB rows from the bottom.
  std::vector<uint8_t> TVPixels(int& w, int& h) {
    Room().GetTVFramebuffer()->GetSize(w, h);
    // Widened before multiplying, so the byte count is not computed in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
    Room().GetTVFramebuffer()->GetColorTexture()->Bind(0);
    // With the default alignment of 4, GL pads each row: a 5-pixel RGB row of 15 bytes would take
    // 16 and run past the tightly sized vector. The default is put back after the read.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return pixels;
  }
};

TEST_F(RoomTest, TheModelsLoadWithTheirNamedNodes) {
  // ASSERT rather than EXPECT, because the checks further down dereference these nodes.
  ASSERT_NE(Room().GetRoomNode(), nullptr);
  ASSERT_NE(Room().GetChair(), nullptr);
  ASSERT_NE(Room().GetTable(), nullptr);
  ASSERT_NE(Room().GetRoundTable(), nullptr);
  ASSERT_EQ(Room().GetTVNodes().size(), 2u);  // "TV" and "TV001"
  EXPECT_EQ(Room().GetMinWalkingArea(), glm::vec3(-4, -4, 0));
  EXPECT_EQ(Room().GetMaxWalkingArea(), glm::vec3(4, 4, 0));
  // Furniture is loaded hidden; it appears once a seating and a chair count have been applied by
  // Update.
  EXPECT_FALSE(Room().GetTable()->m_visible);
  EXPECT_FALSE(Room().GetChair()->m_visible);
}

TEST_F(RoomTest, VisibilityFollowsTheSkyboxTheKeepFlagAndHostileSharedValues) {
  struct Case {
    const char* name;
    // Chooses where the room reads the skybox from: the shared world state while connected, the
    // local setting otherwise.
    bool shared;
    int skybox;  // the setting, or the shared packed value
    int visible;
    bool keep;
    bool drawn;
    bool wallsShown;
  };
  // A packed keep flag adds 8 away from zero: 8 + 1 stands for skybox 1 and -8 - 2 for -2. Skybox
  // -2 hides the room unless floor and TV are kept. The walls depend on KeepFloorAndTV, not on the
  // packed flag, so they stay shown in both packed rows.
  const Case cases[] = {
      {"shown", false, 0, 1, false, true, true},
      {"green screen hides it", false, -2, 1, false, false, true},
      {"hidden", false, 0, 0, false, false, true},
      {"hidden, floor and TV kept", false, 0, 0, true, true, false},
      {"green screen, floor and TV kept", false, -2, 1, true, true, false},
      {"shared skybox 1 with the keep flag packed", true, 8 + 1, 1, false, true, true},
      {"shared -2 packed with the keep flag", true, -8 - 2, 1, false, false, true},
      {"shared skybox out of range counts as 0", true, 5, 1, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::LogCapture log;
    MultiplayerClient& client = *Core().GetMultiplayerClient();
    // Set before the visibility calls, which have to see the right source for the skybox.
    client.SetState(c.shared ? MultiplayerClient::Connected : MultiplayerClient::Disconnected);
    if (c.shared) {
      Core().GetWorldState()->Write<int32_t>(StateSync::WorldState::SKYBOX_ID, c.skybox);
      Core().GetWorldState()->Write<uint8_t>(StateSync::WorldState::IS_ROOM_ON,
                                             static_cast<uint8_t>(c.visible));
    } else {
      ConfigManager::SetVariable("skyboxID", c.skybox);
    }
    // Back to a fully shown room first, so that no case inherits the previous one's hidden walls.
    Room().SetRoomVisibleState(1);
    Room().KeepFloorAndTV(false);
    Room().SetRoomVisibleState(c.visible);
    Room().KeepFloorAndTV(c.keep);
    // Hiding the whole room makes GetNode return null and leaves the nodes' own flags alone. That
    // is why the walls can count as visible in a room that is not drawn.
    EXPECT_EQ(Room().GetNode() != nullptr, c.drawn);
    EXPECT_EQ(Node("wall_back").m_visible, c.wallsShown);
    for (const char* kept : {"Box001", "Box002", "Box003", "Plane014", "Plane007"})
      EXPECT_TRUE(Node(kept).m_visible);
    if (c.skybox == 5) { EXPECT_TRUE(log.Contains("skybox")); }
    // Later cases and their local settings need a disconnected client and skybox 0 to start from.
    client.SetState(MultiplayerClient::Disconnected);
    ConfigManager::SetVariable("skyboxID", 0);
  }
}

TEST_F(RoomTest, BrightnessColoursTheRoomButNotTheScreens) {
  Room().SetBrightness(0.5f);
  // Brightness is a display value and node colours are linear: 0.5 becomes about 0.218.
  const float linear = std::pow(0.5f, 2.2f);
  EXPECT_NEAR(Node("wall_back").m_proxies[0].GetColor().r, linear, 1e-4f);
  EXPECT_NEAR(Node("Object004").m_proxies[0].GetColor().g, linear, 1e-4f);
  // The screens keep full white, so a dimmed room does not darken the text or picture on them.
  for (QX::SceneNode* tv : Room().GetTVNodes()) EXPECT_EQ(tv->m_proxies[0].GetColor(), glm::vec4(1.0f));
  // The furniture is a tree of its own.
  EXPECT_EQ(Room().GetTable()->GetChild(0)->m_proxies[0].GetColor(), glm::vec4(1.0f));
}

TEST_F(RoomTest, PushedTextIsDrawnOnTheScreenForOneFrame) {
  Room().PushTextline("<b>%s</b>", "Welcome");
  Room().PushTextline("%s", "second line");
  Room().Update(0.0f);
  EXPECT_EQ(Room().GetDisplayedText(), "\n<b>Welcome</b>\nsecond line");
  int w = 0, h = 0;
  std::vector<uint8_t> pixels = TVPixels(w, h);
  EXPECT_EQ(w, RoomManager::kTVWidth);
  EXPECT_EQ(h, RoomManager::kTVHeight);
  size_t lit = 0;
  // Counts bytes, not pixels: a white pixel adds three.
  for (uint8_t p : pixels) lit += p > 128;
  EXPECT_GT(lit, 100u);
  // The screen shows the framebuffer.
  EXPECT_EQ(Room().GetTVNodes()[0]->m_proxies[0].GetMaterial()->GetTextures()[0],
            Room().GetTVFramebuffer()->GetColorTexture());
  Room().Update(0.0f);
  EXPECT_EQ(Room().GetDisplayedText(), "");
  pixels = TVPixels(w, h);
  lit = 0;
  for (uint8_t p : pixels) lit += p > 128;
  // Nothing was pushed before the second Update, so the framebuffer must have been cleared as well
  // as the text.
  EXPECT_EQ(lit, 0u);
}

// Pictures of every kind arrive as RGB bytes on the screen (rows from the
// bottom, as GL stores them); the expected bytes come from numpy.
TEST_F(RoomTest, HostileAndPlainPictureTypesShowAsRGB) {
  // Prints the source bytes, then the expected RGB bytes, both as hex. Grey kinds repeat one value
  // in three channels and RGBA loses its alpha. For R16, multiplying by 257 puts the same byte in
  // both halves: 37 becomes 0x2525, and the shift by 8 gives 37 again. Byte order therefore cannot
  // affect the result.
  const char* const oracle = R"(
import sys
import numpy as np
kind, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
v = (np.arange(w * h * 4, dtype=np.uint32) * 37 % 251).astype(np.uint8)
if kind == "R8":
    src = v[:w * h].reshape(h, w)
    rgb = np.stack([src] * 3, axis=-1)
elif kind == "R16":
    src = (v[:w * h].astype(np.uint16) * 257).reshape(h, w)
    rgb = np.stack([(src >> 8).astype(np.uint8)] * 3, axis=-1)
else:  # RGBA8
    src = v.reshape(h, w, 4)
    rgb = src[..., :3]
print(src.tobytes().hex())
print(rgb.astype(np.uint8).tobytes().hex())
)";
  struct Case {
    const char* kind;
    Raster::DataType type;
    size_t bytesPerVoxel;
  };
  for (const Case& c :
       {Case{"R8", Raster::R8, 1}, Case{"R16", Raster::R16, 2}, Case{"RGBA8", Raster::RGBA8, 4}}) {
    SCOPED_TRACE(c.kind);
    // Five pixels make rows of 5 or 10 grey bytes and 15 RGB bytes, none a multiple of 4, so a
    // wrong row stride would shift the picture.
    const int w = 5, h = 3;  // rows padded to 4 bytes
    const vxtest::ProcessResult result =
        vxtest::RunPython(oracle, {c.kind, std::to_string(w), std::to_string(h)});
    ASSERT_ORACLE_OK(result);
    std::istringstream lines(result.output);
    std::string sourceHex, expectedHex;
    lines >> sourceHex >> expectedHex;
    // Turns two hex digits into one byte.
    auto bytes = [](const std::string& hex) {
      std::vector<uint8_t> out;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return out;
    };
    const std::vector<uint8_t> source = bytes(sourceHex), expected = bytes(expectedHex);
    Raster raster = Raster::ConstructEmpty(c.type, glm::ivec3(w, h, 1));
    // Copied row by row through the scan line pointer, since the source is tightly packed and the
    // raster's rows may be padded.
    for (int y = 0; y < h; ++y)
      std::memcpy(raster.GetScanLinePtr(y, 0), &source[static_cast<size_t>(y) * w * c.bytesPerVoxel],
                  w * c.bytesPerVoxel);
    Room().DisplayRaster(raster, true);
    EXPECT_EQ(Room().GetDisplayState(), RoomManager::PictureDisplay);
    int tw = 0, th = 0;
    // Also checks the size: the expected 45 bytes match only if the TV framebuffer has taken on
    // the picture's 5 x 3 pixels.
    EXPECT_EQ(TVPixels(tw, th), expected);
    // Grey pictures are kept already converted to RGB8, while RGBA8 keeps its type.
    EXPECT_EQ(Room().GetSlideRaster().GetDataType(), c.type == Raster::RGBA8 ? Raster::RGBA8 : Raster::RGB8);
  }
  // The kept slide comes back in picture mode only.
  Room().SetDisplayState(RoomManager::TextDisplay);
  Room().DisplaySlideRaster();
  EXPECT_EQ(Room().GetDisplayState(), RoomManager::TextDisplay);
  vxtest::LogCapture log;
  Room().DisplayRaster(Raster(), false);
  EXPECT_TRUE(log.Contains("empty picture"));
}

TEST_F(RoomTest, ProgressGoesToTheHostAndTheHUD) {
  RecordingCallback open, update, close;
  Widget* value = Core().GetHUD()->GetRoot()->FindByName("ProgressValue");
  ASSERT_NE(value, nullptr);
  // Reads the bar's current width constraint. The -1 for a missing constraint cannot be mistaken
  // for a real width.
  auto width = [value] {
    for (const LayoutConstraint& c : value->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::WIDTH) return c.value;
    return -1.0f;
  };
  // Without the host's callbacks nothing opens.
  Room().OpenProgressBar("Loading");
  EXPECT_FALSE(Room().HasProgressBar());
  EXPECT_FALSE(Core().GetHUD()->IsProgressShown());

  Room().SetProgressBarCallback(&open);
  Room().SetUpdateProgressBarCallback(&update);
  Room().SetCloseProgressBarCallback(&close);
  // The first frame of a video opens the bar under its title.
  Room().DisplayOffscreenCapture(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(8, 8, 1)), 0.5f);
  EXPECT_EQ(open.calls, std::vector<std::string>{"string Video Rendering"});
  // Progress comes in as a fraction and goes out as a percentage, to the host and to the HUD's bar
  // width alike: 0.5 becomes 50.
  EXPECT_EQ(update.calls, std::vector<std::string>{"float 50.000000"});
  EXPECT_TRUE(Core().GetHUD()->IsProgressShown());
  EXPECT_FLOAT_EQ(width(), 50.0f);
  EXPECT_EQ(Room().GetDisplayState(), RoomManager::TextDisplay);  // text mode goes on
  // A value of 1 or one that is not finite reaches neither the host nor the HUD, so the count and
  // the width stay as they were.
  for (float dropped :
       {1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    Room().UpdateProgressBar(dropped);
  EXPECT_EQ(update.calls.size(), 1u);
  EXPECT_FLOAT_EQ(width(), 50.0f);
  Room().DisplayOffscreenCapture(Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(8, 8, 1)), 0.75f);
  // The bar is already open, so a later frame only updates it.
  EXPECT_EQ(open.calls.size(), 1u);
  Room().CloseProgressBar();
  EXPECT_EQ(close.calls, std::vector<std::string>{"void"});
  EXPECT_FALSE(Room().HasProgressBar());
  EXPECT_FALSE(Core().GetHUD()->IsProgressShown());
}

// More chairs than the instances prepared at load: the colour lists grow.
TEST_F(RoomTest, ManyChairsDrawWithAColourEach) {
  Room().SetTableSeating(RoomManager::RoundTable);
  Room().SetChairCount(255);
  // Seating and count take effect here: Update rebuilds the transforms and shows the matching
  // table and the chair.
  Room().Update(0.0f);
  ASSERT_EQ(Room().GetChairTransforms().size(), static_cast<size_t>(RoomManager::kMaxChairs));
  EXPECT_TRUE(Room().GetRoundTable()->m_visible);
  EXPECT_TRUE(Room().GetChair()->m_visible);
  QX::FBO target;
  ASSERT_EQ(target.Init(64, 64, true, false, true, false), 0);
  target.Bind();
  // Clears errors left by earlier calls, so the check after drawing reports only what came from
  // here on.
  while (glGetError() != GL_NO_ERROR) {
  }
  QX::RenderQueue queue;
  Room().SetHighlightedChair(true, Room().GetChairTransforms()[0]);
  Room().RenderNodes(queue);
  QX::SceneNode* seat = Room().GetChair()->FindNode("Seat");
  ASSERT_NE(seat, nullptr);
  // At least one colour per chair; the list may be longer than the number drawn.
  EXPECT_GE(seat->m_proxies[0].GetColors().size(), static_cast<size_t>(RoomManager::kMaxChairs));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // The highlight pass writes depth and gives back the state it found
  // (the chairs' own draw leaves it alone).
  for (const GLboolean found : {GL_FALSE, GL_TRUE}) {
    glDepthMask(found);
    Room().RenderNodes(queue);
    // Starts as the opposite value, so a query that writes nothing fails the comparison.
    GLboolean after = !found;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &after);
    EXPECT_EQ(after, found) << (found ? "depth writes on" : "depth writes off");
  }
  // The depth mask belongs to the context and would outlast this test.
  glDepthMask(GL_TRUE);
  QX::FBO::BindDefault();
}

// The project is seated one metre in front of the chosen chair, facing it.
TEST_F(RoomTest, AProjectMovesInFrontOfTheSelectedChair) {
  UserCoordinateFrameTransformation placement;
  placement.SetPosition(glm::vec3(7, 7, 7));
  // With no chair selected the call must leave the placement untouched.
  Room().MoveTransformToFrontOfChair(&placement);  // no chair chosen yet
  EXPECT_EQ(placement.GetPosition(), glm::vec3(7, 7, 7));
  std::vector<glm::mat4> chairs;
  RoomManager::ChairLayout(RoomManager::ConferenceTable, 10, chairs);
  // One chair from each side: index 0 is at (-2, -1, 0) and index 7 at (0, 1, 0), so the expected
  // places are (-2, 0, 0) and (0, 0, 0).
  for (const glm::mat4& chair : {chairs[0], chairs[7]}) {
    Room().SetSelectedChairTransform(chair);
    Room().MoveTransformToFrontOfChair(&placement);
    const glm::vec3 seat(chair[3]);
    // The chairs face the table: y = -1 looks to +y, y = 1 to -y.
    const glm::vec3 expected = seat + glm::vec3(0.0f, seat.y < 0.0f ? 1.0f : -1.0f, 0.0f);
    EXPECT_NEAR(glm::distance(placement.GetPosition(), expected), 0.0f, 1e-5f);
  }
}

}  // namespace
