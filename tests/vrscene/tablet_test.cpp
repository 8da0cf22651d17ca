// The hand-held tablet in a full session on the shared GL context: its rays,
// its tabs on volume projects of one and two channels, its readouts and the
// whiteboard drawn by the compute program, alone and shared.
#include "vrscene/tablet.h"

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
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "interactiveobject/interactiveobject.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "statesync/worldstate.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// The tests drive the tablet through the core of the session, just as a user would: GUI actions go
// in through the event manager, cursor hits go in through the tablet's own calls, and results are
// read back from widgets, queued client records or board pixels. The helpers below open projects,
// send actions and count colours.
class TabletTest : public vxtest::VRSession {
 protected:
  Tablet& Pad() { return *Core().GetTablet(); }
  RoomManager& Room() { return *Core().GetRoom(); }
  MultiplayerClient& Client() { return *Core().GetMultiplayerClient(); }

  // A volume project of that many channels, held by the core as its main project.
  VoxelProject* OpenProject(int channels) {
    vxtest::UseShippedRenderSchemes();
    const fs::path root = fs::path(Home()) / "projects";
    fs::create_directories(root);
    // The channel count is part of the name, so a test that opens first one and then two channels
    // gets two separate folders, "P1" and "P2".
    const std::string name = "P" + std::to_string(channels);
    {
      ProjectIO::Project p = ProjectIO::CreateProject(root, name);  // closed at the end of the scope
      const auto layout = static_cast<ProjectIO::Channels>(channels);
      // The block has the same 8 x 8 x 8 size and channel layout as the volume given to Init, so a
      // single AddBlock supplies the data.
      const Raster block = Raster::ConstructEmpty(
          ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT8, layout), glm::ivec3(8));
      p.Init(ProjectIO::UINT8, layout, glm::ivec3(8), 1, 0);
      EXPECT_TRUE(p.AddBlock(block, 0, 0, MemoryReservation(), false));
      p.FinilizeConversion();
    }
    auto* project = new VoxelProject(&Core(), false);
    project->Init();
    // The log is captured only around the opening, so a failed expectation prints the reason for
    // the refusal with it.
    vxtest::LogCapture log;
    EXPECT_TRUE(project->OpenProjectFile((root / name).string().c_str(), false, false)) << log.Text();
    // Callers get the plain pointer to reach the project's parts; nothing in this fixture deletes
    // it.
    Core().SetProject(project);
    return project;
  }

  // Sends a GUI action by name with an optional argument. The tests look at the result straight
  // after the call, so they rely on the event being handled before SendEvent returns.
  void Send(const std::string& action, const std::string& argument = {}) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.argument = argument;
    Core().GetEventManager()->SendEvent(event, 255);
  }

  // The board's pixels, RGBA rows from row 0 (the top).
  std::vector<uint8_t> Board() {
    std::vector<uint8_t> pixels(static_cast<size_t>(Tablet::kBoardWidth) * Tablet::kBoardHeight * 4);
    // Reads the texture by name without binding it, so the binding state of the shared context
    // stays as it was. RGBA rows are a multiple of four bytes long, so the default pack alignment
    // adds no padding and the pixels lie tightly packed.
    glGetTextureImage(Pad().GetWhiteboardTexture()->GetName(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(pixels.size()), pixels.data());
    return pixels;
  }
  // Counts only exact matches in all four channels, so a blended or slightly rounded pixel does
  // not count. Ink colours must therefore be given as the whole numbers the board stores.
  static int CountColour(const std::vector<uint8_t>& board, const glm::ivec4& c) {
    int n = 0;
    for (size_t i = 0; i < board.size(); i += 4)
      n += board[i] == c.r && board[i + 1] == c.g && board[i + 2] == c.b && board[i + 3] == c.a;
    return n;
  }
  // Counts the direct children that are visible; hidden choices stay in the radio button, which is
  // why GetCount cannot be used for this.
  static int VisibleItems(RadioButton* radio) {
    int n = 0;
    for (Widget* item : radio->GetChildren()) n += item->IsVisible();
    return n;
  }
};

// The screen's hits against numpy, for a tablet moved, turned and scaled.
TEST_F(TabletTest, RaysHitTheScreenAsNumpyDoes) {
  // The arguments are sixteen matrix values column by column (hence the transpose), the scale, the
  // origin and the direction. The screen lies in the box's x-z plane and is hit only by rays
  // running along +y; its corner sits at (0.0225, 0.01) and it measures 0.415 by 0.30, all times
  // the scale. A margin of 0.01125 to the left and right still counts as a hit, so the normalised
  // x may fall a little outside -1 to 1. The distance is measured along the normalised direction.
  const char* const oracle = R"(
import sys
import numpy as np
v = [float(x) for x in sys.argv[1:]]
B = np.array(v[:16]).reshape(4, 4).T
s, o, d = v[16], np.array(v[17:20]), np.array(v[20:23])
d = d / np.linalg.norm(d)
X, Y, Z = (B[:3, i] / np.linalg.norm(B[:3, i]) for i in range(3))
C = B[:3, 3] + s * (0.0225 * X + 0.01 * Z)
den = d @ Y
if den <= 1e-5:
    print("miss"); sys.exit()
t = ((C - o) @ Y) / den
if t < 0:
    print("miss"); sys.exit()
q = o + t * d - C
u, w = q @ X, q @ Z
W, H = s * 0.415, s * 0.30
if -0.01125 < u < 0.01125 + W and 0 < w < H:
    print("hit %.7f %.7f %.7f" % (t, 2 * u / W - 1, 2 * w / H - 1))
else:
    print("miss")
)";
  struct Case {
    const char* name;
    glm::mat4 box;
    glm::vec3 origin;
    glm::vec3 direction;
    // The verdict is stated by hand and compared with the oracle's, so a wrong oracle fails the
    // test as well.
    bool hit;
  };
  // Turned about a slanted axis, so that no box axis lines up with a world axis and swapped rows
  // and columns would show.
  const glm::mat4 turned = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.5f, 1.1f)),
                                       glm::radians(35.0f), glm::normalize(glm::vec3(0.2f, 0.1f, 1.0f)));
  // The scale is applied first, so the position stays and only the box axes grow to length 2. A
  // start point 0.2 box units back is then 0.4 away in the world.
  const glm::mat4 scaled = glm::scale(turned, glm::vec3(2.0f));
  // The screen's centre on the box's x-z plane, in box units.
  auto at = [](const glm::mat4& m, float u, float v, float back) {
    // u and v count from the screen's corner in box units, and back moves the point to negative y,
    // the side the screen is hit from. With the identity matrix, (-0.005, 0.1, 0.4) gives the
    // point (0.0175, -0.4, 0.11).
    return glm::vec3(m * glm::vec4(0.0225f + u, -back, 0.01f + v, 1.0f));
  };
  // Column 1 is the box's y axis; normalising removes the scale.
  auto axis = [](const glm::mat4& m) { return glm::normalize(glm::vec3(m[1])); };
  // In the first case the ray meets the plane y = 0 after 0.5, at u = 0.2 - 0.0225 = 0.1775, so x
  // is 2 * 0.1775 / 0.415 - 1, about -0.145. The two edge cases lie on either side of the 0.01125
  // margin. The oblique direction is not of unit length, so the tablet has to normalise it to
  // agree with the oracle's distance.
  const Case cases[] = {
      {"straight on", glm::mat4(1.0f), glm::vec3(0.2f, -0.5f, 0.15f), glm::vec3(0, 1, 0), true},
      {"from the back", glm::mat4(1.0f), glm::vec3(0.2f, 0.5f, 0.15f), glm::vec3(0, -1, 0), false},
      {"0.005 left of the edge", glm::mat4(1.0f), at(glm::mat4(1.0f), -0.005f, 0.1f, 0.4f),
       glm::vec3(0, 1, 0), true},
      {"0.02 left of the edge", glm::mat4(1.0f), at(glm::mat4(1.0f), -0.02f, 0.1f, 0.4f), glm::vec3(0, 1, 0),
       false},
      {"behind the ray", glm::mat4(1.0f), glm::vec3(0.2f, 0.5f, 0.15f), glm::vec3(0, 1, 0), false},
      {"turned, oblique", turned, at(turned, 0.3f, 0.2f, 0.3f), axis(turned) + glm::vec3(0.05f, 0.0f, -0.1f),
       true},
      {"scaled 2", scaled, at(scaled, 0.35f, 0.25f, 0.2f), axis(scaled), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pad().SetTransform(c.box);
    std::vector<std::string> args;
    // glm stores matrices by column: k / 4 picks the column and k % 4 the row, the order the
    // oracle expects.
    for (int k = 0; k < 16; ++k) args.push_back(std::to_string(c.box[k / 4][k % 4]));
    // The scale is read back from the box after SetTransform, so the case with scale 2 also
    // depends on the box working out its scale from the matrix.
    args.push_back(std::to_string(Pad().GetBox()->GetScale()));
    for (int k = 0; k < 3; ++k) args.push_back(std::to_string(c.origin[k]));
    for (int k = 0; k < 3; ++k) args.push_back(std::to_string(c.direction[k]));
    const vxtest::ProcessResult result = vxtest::RunPython(oracle, args);
    ASSERT_ORACLE_OK(result);
    const MenuViewIntersection hit = Pad().GetIntersection(c.origin, c.direction, 1);
    // View and id are filled in for a miss too; only the distance tells a hit from a miss.
    EXPECT_EQ(hit.view, Tablet::kView);
    EXPECT_EQ(hit.id, 1);
    std::istringstream in(result.output);
    std::string word;
    in >> word;
    // This must stop the test on a mismatch, because the numbers read further down exist only
    // after "hit".
    ASSERT_EQ(word, c.hit ? "hit" : "miss");
    if (!c.hit) {
      EXPECT_EQ(hit.distance, 0.0f);
      continue;
    }
    float t = 0, nx = 0, ny = 0;
    in >> t >> nx >> ny;
    // The tolerance covers single precision in the tablet and the six decimals that std::to_string
    // passes to the oracle.
    EXPECT_NEAR(hit.distance, t, 2e-4f);
    EXPECT_NEAR(hit.normalizedPosition.x, nx, 2e-4f);
    EXPECT_NEAR(hit.normalizedPosition.y, ny, 2e-4f);
  }
  // The edge case lands just left of -1.
  Pad().SetTransform(glm::mat4(1.0f));
  // 2 * -0.005 / 0.415 - 1 is about -1.024: a hit in the margin is reported as it is, not clamped
  // to the edge.
  EXPECT_LT(Pad()
                .GetIntersection(at(glm::mat4(1.0f), -0.005f, 0.1f, 0.4f), glm::vec3(0, 1, 0), 0)
                .normalizedPosition.x,
            -1.0f);
}

TEST_F(TabletTest, TabsFollowTheActionsOnlyWithAProject) {
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::HistogramTab);
  Send("whiteboardTab");  // no project: ignored
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::HistogramTab);

  // The cast gives null both for a missing widget and for one of another type, so the two
  // assertions below cover both.
  auto* first = dynamic_cast<RadioButton*>(Pad().GetWidgets()->FindByName("coloc_1_radio_button"));
  auto* second = dynamic_cast<RadioButton*>(Pad().GetWidgets()->FindByName("coloc_2_radio_button"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The choices exist for four channels from the start; a project only changes how many are
  // visible.
  EXPECT_EQ(first->GetCount(), 4);

  // One channel: no colocalisation tab, but the room screen goes back to text.
  OpenProject(1);
  // Puts a picture on the room screen first, so that the return to text checked below is a real
  // change.
  Room().DisplayRaster(Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(4, 4, 1)), false);
  Send("colocalizationTab");
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::HistogramTab);
  EXPECT_EQ(Room().GetDisplayState(), RoomManager::TextDisplay);
  Send("whiteboardTab");
  EXPECT_EQ(Pad().GetActiveTabName(), "Whiteboard");
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::WhiteboardTab);
  EXPECT_TRUE(Pad().GetWidgets()->FindByName("WhiteboardContent")->IsVisible());
  EXPECT_FALSE(Pad().GetWidgets()->FindByName("HistogramContent")->IsVisible());
  auto* label = dynamic_cast<Label*>(Pad().GetWidgets()->FindByName("WhiteboardTabLabel"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->GetText(), "<b><c#e89c38ff>Whiteboard</c></b>");

  // Two channels: the choices show "#1" and "#2" only.
  VoxelProject* project = OpenProject(2);
  Send("colocalizationTab");
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::ColocalizationTab);
  EXPECT_EQ(VisibleItems(first), 2);
  EXPECT_EQ(VisibleItems(second), 2);
  // The argument is a channel index counted from 0, and the second choice is stored in y.
  Send("select_coloc_2", "0");
  EXPECT_EQ(project->GetROIManager()->GetColocChannels().y, 0);
  vxtest::LogCapture log;
  // Not a number, past the last channel, negative and empty: each is refused with one log line,
  // and the earlier choice stays.
  for (const char* bad : {"x", "7", "-1", ""}) Send("select_coloc_1", bad);
  EXPECT_EQ(log.Count("channel"), 4);
  EXPECT_EQ(project->GetROIManager()->GetColocChannels().x, 0);
  Send("histogramTab");
  EXPECT_EQ(Pad().GetActiveTab(), Tablet::HistogramTab);

  // Only the shown page takes the pointer: the whiteboard's "Clear" lies
  // over the other pages.
  auto* clear = dynamic_cast<InputWidget*>(Pad().GetWidgets()->FindByName("ClearWhiteboard"));
  ASSERT_NE(clear, nullptr);
  // Whether the button takes input is checked on the widget itself, since its page being hidden
  // would not show that.
  EXPECT_FALSE(clear->IsEnabled());
  Send("whiteboardTab");
  EXPECT_TRUE(clear->IsEnabled());
}

TEST_F(TabletTest, ReadoutsKeepTheirDigits) {
  const glm::vec4 red(1, 0, 0, 1);
  struct Case {
    float value;
    const char* text;
  };
  // Five significant digits are shown (12.500, 0.0000), but a longer whole part is not cut, as
  // 1234567 shows. NaN and negative values mean that there is no reading and give an empty text
  // without the colour mark.
  for (const Case& c : {Case{12.5f, "<c#ff0000ff>\xE2\x96\xA0</c>12.500"},
                        Case{1234567.0f, "<c#ff0000ff>\xE2\x96\xA0</c>1234567"},
                        Case{0.0f, "<c#ff0000ff>\xE2\x96\xA0</c>0.0000"},
                        Case{std::numeric_limits<float>::quiet_NaN(), ""}, Case{-1.0f, ""}})
    EXPECT_EQ(Tablet::AverageIntensityText(c.value, red), c.text) << c.value;
  // Colour parts are clamped and then cut down to a byte: 0.5 * 255 = 127.5 becomes 7f, and the
  // alpha of 2 becomes ff.
  EXPECT_EQ(Tablet::AverageIntensityText(3.0f, glm::vec4(0.5f, 1.0f, 0.0f, 2.0f)),
            "<c#7fff00ff>\xE2\x96\xA0</c>3.0000");
  // The value is a fraction, shown in percent with two decimals. For NaN the heading stays and
  // only the number is left out.
  EXPECT_EQ(Tablet::PorosityText(0.1234f), "<b><c#3C3C3C46>POROSITY </c></b> 12.34%");
  EXPECT_EQ(Tablet::PorosityText(std::numeric_limits<float>::quiet_NaN()),
            "<b><c#3C3C3C46>POROSITY </c></b> ");

  // The second value is negative, so its label must come out empty while its neighbour keeps its
  // number.
  Pad().SetAverageIntensities({12.5f, -1.0f, 0.0f, 0.0f}, {red, red, red, red});
  Pad().SetColocResult(glm::vec2(0.25f, 0.5f));
  auto text = [this](const char* name) {
    return dynamic_cast<Label*>(Pad().GetWidgets()->FindByName(name))->GetText();
  };
  EXPECT_EQ(text("AverageIntenText_0"), "<c#ff0000ff>\xE2\x96\xA0</c>12.500");
  EXPECT_EQ(text("AverageIntenText_1"), "");
  EXPECT_EQ(text("coloc_result_1"), "<b><c#e89c38ff>25.00%</c></b> of the 1st channel's volume");
  EXPECT_EQ(text("coloc_result_2"), "<b><c#e89c38ff>50.00%</c></b> of the 2nd channel's volume");
}

// The volume project hands each new result over once.
TEST_F(TabletTest, TheProjectHandsItsResultsOver) {
  VoxelProject* project = OpenProject(2);
  // Four averages are set although the project has two channels, so the test can see that the
  // third is held back.
  project->GetOctree()->SetAverageIntensities(glm::vec4(12.5f, 3.0f, 7.0f, 9.0f));
  // This flag marks the histogram result as ready; the next Update passes it on to the tablet.
  project->GetOctree()->SetIsHistogramReady(true);
  project->Update(0.0f);
  auto text = [this](const char* name) {
    return dynamic_cast<Label*>(Pad().GetWidgets()->FindByName(name))->GetText();
  };
  EXPECT_NE(text("AverageIntenText_0").find("12.500"), std::string::npos);
  EXPECT_NE(text("AverageIntenText_1").find("3.0000"), std::string::npos);
  EXPECT_EQ(text("AverageIntenText_2"), "");  // two channels only
  EXPECT_NE(text("PorosityText").find("POROSITY"), std::string::npos);
  // Not again while the same result stands.
  Pad().SetAverageIntensities({-1.0f, -1.0f, -1.0f, -1.0f}, {});
  // The readouts were just blanked by hand. If Update passed the old result on again, 12.500 would
  // be back.
  project->Update(0.0f);
  EXPECT_EQ(text("AverageIntenText_0"), "");
}

// A dot and segments drawn by the compute program against numpy's capsules.
TEST_F(TabletTest, StrokesPaintNumpyCapsules) {
  // Each group of five numbers is a segment and a radius. A pixel is painted if its distance to
  // the nearest point of the segment is at most the radius; clipping t to 0..1 rounds the ends. A
  // segment of length zero takes t = 0, which avoids the division and leaves a disc: radius 3
  // gives 29 pixels. The output is the number of painted pixels, then their indices as row * W +
  // column.
  const char* const oracle = R"(
import sys
import numpy as np
W, H = int(sys.argv[1]), int(sys.argv[2])
v = [float(x) for x in sys.argv[3:]]
y, x = np.mgrid[0:H, 0:W].astype(np.float64)
mask = np.zeros((H, W), bool)
for i in range(0, len(v), 5):
    ax, ay, bx, by, r = v[i:i + 5]
    dx, dy = bx - ax, by - ay
    l2 = dx * dx + dy * dy
    t = np.clip(((x - ax) * dx + (y - ay) * dy) / l2, 0, 1) if l2 > 0 else 0 * x
    px, py = x - (ax + t * dx), y - (ay + t * dy)
    mask |= px * px + py * py <= r * r
print(int(mask.sum()))
print(" ".join(str(int(i)) for i in np.flatnonzero(mask)))
)";
  struct Segment {
    glm::ivec2 a, b;
    float r;
  };
  // A dot, a diagonal, a segment on the last rows (the groups past H / 4) and one leaving the board.
  const Segment segments[] = {{{10, 10}, {10, 10}, 3.0f},
                              {{100, 50}, {220, 90}, 5.5f},
                              {{500, 682}, {540, 682}, 2.0f},
                              {{1015, 300}, {1100, 310}, 4.0f}};
  const glm::ivec4 ink(255, 0, 0, 255);
  Pad().ClearWhiteboard();
  std::vector<std::string> args{std::to_string(Tablet::kBoardWidth), std::to_string(Tablet::kBoardHeight)};
  for (const Segment& s : segments) {
    Pad().DrawSegment(s.a, s.b, ink, s.r);
    // The order has to match the oracle's unpacking: ax, ay, bx, by, r.
    for (float value : {float(s.a.x), float(s.a.y), float(s.b.x), float(s.b.y), s.r})
      args.push_back(std::to_string(value));
  }
  const vxtest::ProcessResult result = vxtest::RunPython(oracle, args);
  ASSERT_ORACLE_OK(result);
  std::istringstream in(result.output);
  size_t count = 0;
  in >> count;
  std::vector<uint8_t> expected(static_cast<size_t>(Tablet::kBoardWidth) * Tablet::kBoardHeight, 0);
  // The indices run row by row from row 0, as Board() does, so they can be used directly. The loop
  // also ends if the output holds fewer indices than announced.
  for (size_t i = 0, index = 0; i < count && in >> index; ++i) expected[index] = 1;
  const std::vector<uint8_t> board = Board();
  int differ = 0, painted = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const bool red = board[i * 4] == 255 && board[i * 4 + 1] == 0;
    const bool white = board[i * 4] == 255 && board[i * 4 + 1] == 255 && board[i * 4 + 2] == 255;
    // Each pixel is either full ink or untouched white, so strokes have hard edges without
    // blending.
    EXPECT_TRUE(red || white) << i;
    painted += red;
    // Counts pixels that are painted on one side only, which a comparison of totals would miss for
    // a shifted shape.
    differ += red != (expected[i] != 0);
  }
  EXPECT_EQ(static_cast<size_t>(painted), count);
  // As the totals above are equal, differences come in pairs: 2 means one pixel lost and another
  // gained.
  EXPECT_LE(differ, 2);  // float rounding on the diagonal's rim at most
  Pad().ClearWhiteboard();
  EXPECT_EQ(CountColour(Board(), glm::ivec4(255)), Tablet::kBoardWidth * Tablet::kBoardHeight);
}

// Drawn with the ray: alone at once, while connected only when the session
// returns the stroke, while recording at once in the avatar colour.
TEST_F(TabletTest, StrokesAreSharedAndHostileOnesClamped) {
  // A project is needed first, because tab actions are ignored without one.
  OpenProject(1);
  Send("whiteboardTab");
  ASSERT_EQ(Pad().GetActiveTabName(), "Whiteboard");
  // The fields are distance, normalised position, view and the hand's id. A distance above 0 makes
  // it a hit.
  const MenuViewIntersection centre{1.0f, glm::vec2(0.0f, 0.0f), Tablet::kView, 0};
  const MenuViewIntersection right{1.0f, glm::vec2(0.2f, 0.0f), Tablet::kView, 0};
  const glm::vec4 accent = GUILoader::GetInstance().GetColorVariable("AccentSolid") * 255.0f;
  // The conversion cuts off fractions, giving whole values that CountColour can compare exactly.
  const glm::ivec4 pen(accent);

  Pad().ClearWhiteboard();
  Pad().CursorDown(centre);
  Pad().CursorMove(centre);
  EXPECT_GT(CountColour(Board(), pen), 0);  // a dot
  // The normalised 0 is the middle of the board, so x is half its width. The point is kept to
  // check where the shared stroke starts.
  const glm::ivec2 dot = Pad().GetLastStrokePoint();
  EXPECT_EQ(dot.x, Tablet::kBoardWidth / 2);
  Pad().CursorUp(centre);
  // -1 means that no hand is drawing.
  EXPECT_EQ(Pad().GetDrawingHand(), -1);

  // Connected: a change record, nothing drawn yet.
  Pad().ClearWhiteboard();
  Client().SetState(MultiplayerClient::Connected);
  // Empties the queue so that the sizes checked below count only this stroke's records.
  Client().ClearQueuedRecords();
  Pad().CursorDown(centre);
  Pad().CursorMove(centre);
  Pad().CursorMove(right);
  // Two records come from the three cursor calls. The second is the segment to the right, which
  // starts where the dot was.
  ASSERT_EQ(Client().GetQueuedRecords().size(), 2u);
  const std::string& record = Client().GetQueuedRecords()[1];
  // A 4-byte type followed by the stroke: two points of 8 bytes each, a colour of 16 and a radius
  // of 4 make 36. Changing WhiteboardStroke's layout changes what is sent.
  ASSERT_EQ(record.size(), 4u + 36u);
  uint32_t type = 0;
  WhiteboardStroke stroke;
  // Copied rather than cast, since the bytes in a string need not be aligned for a uint32_t.
  std::memcpy(&type, record.data(), 4);
  std::memcpy(static_cast<void*>(&stroke), record.data() + 4, 36);  // the 36 bytes shared in a session
  EXPECT_EQ(type, 512u);
  EXPECT_EQ(stroke.from, dot);
  EXPECT_EQ(stroke.radius, 1.0f);
  // Made unsigned before shifting, so a set top bit is not carried down. The alpha byte is
  // ignored: 0xFF336699 would give (51, 102, 153, 255).
  const uint32_t argb = static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB"));
  const glm::ivec4 avatar((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, 255);
  EXPECT_EQ(stroke.colour, avatar);
  // A frame alone must not draw the stroke; it is still only queued and not yet in the world
  // state.
  Pad().Update(0.0f);
  EXPECT_EQ(CountColour(Board(), avatar), 0);
  // The session returns it.
  Core().GetWorldState()->GetLargeRecordStore().WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES,
                                                            std::vector<WhiteboardStroke>{stroke});
  Pad().Update(0.0f);
  const int drawn = CountColour(Board(), avatar);
  EXPECT_GT(drawn, 0);
  // The board's pixels as read back, and the room screen showing the board
  // upside down (the screen takes pictures with row 0 at the bottom).
  const std::vector<uint8_t> board = Board();
  const Raster& raster = Pad().GetWhiteboardRaster();
  // The sizes must agree before memcmp, which would otherwise read past the shorter buffer.
  ASSERT_EQ(raster.GetDataSize(), board.size());
  EXPECT_EQ(std::memcmp(raster.GetScanLinePtr(0, 0), board.data(), board.size()), 0);
  EXPECT_EQ(Room().GetDisplayState(), RoomManager::PictureDisplay);
  for (QX::SceneNode* tv : Room().GetTVNodes()) {
    const QX::RenderProxy& screen = tv->m_proxies[0];
    EXPECT_EQ(screen.GetMaterial()->GetTextures()[0], Pad().GetWhiteboardTexture());
    // Starting at v = 1 with a scale of -1 maps 0 to 1 and 1 to 0, which turns the picture over
    // without touching its pixels.
    EXPECT_EQ(screen.GetUV0(), glm::vec2(0.0f, 1.0f));
    EXPECT_EQ(screen.GetUVT(), glm::vec2(1.0f, -1.0f));
  }
  // Back on another tab the screen shows text the right way up again.
  Send("histogramTab");
  Room().Update(0.0f);
  EXPECT_EQ(Room().GetTVNodes()[0]->m_proxies[0].GetUVT(), glm::vec2(1.0f));
  EXPECT_EQ(Room().GetTVNodes()[0]->m_proxies[0].GetMaterial()->GetTextures()[0],
            Room().GetTVFramebuffer()->GetColorTexture());
  Send("whiteboardTab");

  // Hostile strokes from the session: clamped or dropped, never out of the board.
  vxtest::LogCapture log;
  // The ends are 4,000,000,000 apart, more than a 32-bit int can hold, and the radius covers any
  // board. This stroke is clamped and still painted, in blue.
  WhiteboardStroke huge{glm::ivec2(-2000000000, 5), glm::ivec2(2000000000, 5), glm::ivec4(0, 0, 255, 255),
                        1e30f};
  // NaN compares false with every limit, so it has no nearest valid radius and the stroke is
  // dropped. Its own green shows whether any of it was painted.
  WhiteboardStroke nan{glm::ivec2(5, 5), glm::ivec2(6, 6), glm::ivec4(0, 255, 0, 255),
                       std::numeric_limits<float>::quiet_NaN()};
  Core().GetWorldState()->GetLargeRecordStore().WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES,
                                                            std::vector<WhiteboardStroke>{huge, nan});
  Pad().Update(0.0f);
  EXPECT_TRUE(log.Contains("clamped"));
  EXPECT_TRUE(log.Contains("dropped"));
  EXPECT_EQ(CountColour(Board(), glm::ivec4(0, 255, 0, 255)), 0);
  EXPECT_GT(CountColour(Board(), glm::ivec4(0, 0, 255, 255)), 0);

  // The shared clear: every tablet clears and lowers the flag.
  Client().ClearQueuedRecords();
  // Written straight into the world state, as if the flag had come from the session; this write
  // itself queues no record.
  Core().GetWorldState()->Write<uint8_t>(StateSync::WorldState::SHOULD_CLEAR_WHITEBOARD, 1);
  Pad().Update(0.0f);
  EXPECT_EQ(CountColour(Board(), glm::ivec4(255)), Tablet::kBoardWidth * Tablet::kBoardHeight);
  ASSERT_EQ(Client().GetQueuedRecords().size(), 1u);
  // The length is given because the record contains zero bytes, at which a plain literal would
  // end. The last byte is the flag's new value, 0 here and 1 for the raised flag below.
  EXPECT_EQ(Client().GetQueuedRecords()[0], std::string("\xDB\0\0\0\0", 5));
  // The lowering was only queued and nothing returns it in this test, so the flag is reset by hand
  // before the next step.
  Core().GetWorldState()->Write<uint8_t>(StateSync::WorldState::SHOULD_CLEAR_WHITEBOARD, 0);
  // "clearWhiteboard" while connected raises the shared flag only.
  Client().ClearQueuedRecords();
  Send("clearWhiteboard");
  ASSERT_EQ(Client().GetQueuedRecords().size(), 1u);
  EXPECT_EQ(Client().GetQueuedRecords()[0], std::string("\xDB\0\0\0\1", 5));

  // Recording: drawn at once in the avatar colour.
  Pad().CursorUp(centre);
  // The stroke held since the connected part was ended just above, so the next CursorDown starts a
  // new one.
  Client().SetState(MultiplayerClient::Recording);
  Pad().CursorDown(centre);
  Pad().CursorMove(right);
  // No Update lies in between, and the board was white after the shared clear, so these pixels
  // come from the cursor calls themselves.
  EXPECT_GT(CountColour(Board(), avatar), 0);
  Client().SetState(MultiplayerClient::Disconnected);
}

// Strokes received while connected: a frame draws only what changed since
// the last one (the board is cleared locally between steps, so whatever a
// frame draws again shows).
TEST_F(TabletTest, AFrameDrawsOnlyTheStrokesThatChanged) {
  OpenProject(1);
  Send("whiteboardTab");
  Client().SetState(MultiplayerClient::Connected);
  // One colour per stroke, and strokes far apart, so that a colour on the board tells exactly
  // which stroke was drawn.
  const glm::ivec4 red(255, 0, 0, 255), green(0, 255, 0, 255), blue(0, 0, 255, 255);
  const WhiteboardStroke a{glm::ivec2(100, 100), glm::ivec2(120, 100), red, 2.0f};
  const WhiteboardStroke b{glm::ivec2(300, 300), glm::ivec2(320, 300), green, 2.0f};
  const WhiteboardStroke c{glm::ivec2(500, 500), glm::ivec2(520, 500), blue, 2.0f};
  struct Step {
    const char* what;
    std::vector<WhiteboardStroke> list;
    bool redShows, greenShows, blueShows;
  };
  // The new list is compared with the last one. An appended stroke is drawn alone; replacing the
  // first draws the second again too, so green shows beside blue; a shorter list is drawn again
  // from the start. An empty list makes the tablet forget, so the same stroke is drawn afresh
  // afterwards.
  const Step steps[] = {
      {"the first list", {a}, true, false, false},
      {"the same list again", {a}, false, false, false},
      {"one appended", {a, b}, false, true, false},
      {"the first replaced", {c, b}, false, true, true},
      {"the last removed", {c}, false, false, true},
      {"emptied", {}, false, false, false},
      {"after the empty list", {a}, true, false, false},
  };
  StateSync::LargeRecordStore& store = Core().GetWorldState()->GetLargeRecordStore();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Clearing wipes the pixels but not the tablet's memory of the strokes it has drawn, or the
    // second step would show red again.
    Pad().ClearWhiteboard();
    store.WritePacked(StateSync::LargeRecordStore::WHITEBOARD_STROKES, step.list);
    Pad().Update(0.0f);
    const std::vector<uint8_t> board = Board();
    EXPECT_EQ(CountColour(board, red) > 0, step.redShows);
    EXPECT_EQ(CountColour(board, green) > 0, step.greenShows);
    EXPECT_EQ(CountColour(board, blue) > 0, step.blueShows);
  }
  Client().SetState(MultiplayerClient::Disconnected);
}

TEST_F(TabletTest, ACursorShowsOnlyInFramesWithAMove) {
  Pad().SetIsShown(true);
  Pad().CursorMove(MenuViewIntersection{1.0f, glm::vec2(0.5f, 0.5f), Tablet::kView, 1});
  // x is stretched by 1.5 and y is kept, so (0.5, 0.5) becomes (0.75, 0.5).
  EXPECT_EQ(Pad().GetCursorPosition(1), glm::vec2(1.5f * 0.5f, 0.5f));
  Pad().Update(0.0f);
  Pad().PreDrawGUI();
  // After the frame the cursor is parked at (-1, -1), so a hand has to move again in each frame to
  // stay visible.
  EXPECT_EQ(Pad().GetCursorPosition(1), glm::vec2(-1.0f));
  EXPECT_TRUE(Pad().GetBox()->enabled);
  // A miss moves nothing.
  Pad().CursorMove(MenuViewIntersection{0.0f, glm::vec2(0.5f, 0.5f), Tablet::kView, 1});
  // The position was the same as in the first move, but a distance of 0 marks a miss and the
  // cursor stays parked.
  EXPECT_EQ(Pad().GetCursorPosition(1), glm::vec2(-1.0f));
  Pad().SetIsShown(false);
  Pad().Update(0.0f);
  // The box follows the shown flag in Update, so the frame has to run before this check.
  EXPECT_FALSE(Pad().GetBox()->enabled);
}

}  // namespace
