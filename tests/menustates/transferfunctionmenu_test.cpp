/*
 * Drives the transfer function menu through a real session: a test sets up points or a presets
 * file, pushes the menu, feeds it GUI actions and pointer events through the event manager, and
 * then reads the project's transfer function, the widgets or the file on disk. The transfer
 * function and the presets file outlive a pushed menu, so set-up comes before Open, and tests that
 * loop over cases pop the menu and step once before the next case. Two results are checked against
 * Python instead of expected literals: the picked colours with colorsys, and the saved presets
 * with its json module.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/transferfunction.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/transferfunctionmenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/guievents.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxshader/qxshader.h"
#include "support/logcapture.h"
#include "menustates/menuvolume.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

namespace fs = std::filesystem;
using QX::BasicEvents::GUIAction;
using ColorPoints = std::vector<TransferFunction::ColorPoint>;
using OpacityPoints = std::vector<TransferFunction::OpacityPoint>;

// Reads in binary so that two files can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder is made first because an ofstream does not create missing directories. Existing
// content is replaced, and the temporary stream closes at the end of its statement, so the text is
// on disk before a menu is opened.
void WriteAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TransferFunctionMenuTest : public vxtest::VolumeMenuSessionTest {
 protected:
  void SetUp() override {
    vxtest::VolumeMenuSessionTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one must check for it;
    // otherwise a volume would be opened without a session.
    if (IsSkipped()) return;
    OpenVolume(1);
  }

  // Looked up anew on each call through the current project, so it may be called only while a
  // project is set. Tests that remove the project ask the menu state instead.
  TransferFunction& TF() { return *m_core->GetCurrentProject()->GetRenderSchemes()->GetTransferFunction(); }
  fs::path PresetsFile() const {
    return QX::FileSystem::GetAbsolutePath(TransferFunctionMenuState::kPresetsFile, QX::Location::ProgramData);
  }

  // Points and presets must be in place before this call, because the menu shows them as soon as
  // it is built. The state belongs to the menu stack: after PopState the next update destroys it,
  // so the pointer must not be used beyond that. Without a project a state still comes back, but
  // its root is null.
  TransferFunctionMenuState* Open() {
    auto* state = Menus().PushState<TransferFunctionMenuState>();
    Driver().Layout();
    Driver().Step();
    return state;
  }
  // Needs a state with a root, so it cannot be used when the menu was opened without a project. An
  // unknown name gives null, which some tests rely on.
  Widget* W(TransferFunctionMenuState* state, const std::string& name) { return state->GetRoot()->FindByName(name); }

  // Handlers run before this returns, which is why many tests check the outcome on the next line
  // without a Step. A slider's number travels in x, as in the "slide_hue" calls.
  void Send(const std::string& name, const std::string& argument = {}, float x = 0.0f, float y = 0.0f,
            bool flag = false) {
    vxtest::SendGUIAction(*m_core->GetEventManager(), name, argument, x, y, flag);
  }

  // GUI units of a point given in the widget's own [0, 1] square.
  static glm::vec2 At(Widget* widget, glm::vec2 p) {
    // (0, 0) is the corner with the smallest coordinates and (1, 1) the one with the largest. With
    // centre (100, 50), half size (40, 20) and p = (0.5, 0.25), the result is (100 - 40 + 40, 50 -
    // 20 + 10) = (100, 40).
    return widget->GetCentre() - widget->GetHalfSize() + 2.0f * widget->GetHalfSize() * p;
  }
  void Move(glm::vec2 at) {
    QX::GUIPointerMoveEvent move;
    move.x = at.x;
    move.y = at.y;
    m_core->GetEventManager()->SendEvent(move, 1);
  }
  // Sets no position on the event, so the pointer has to be moved to the right place beforehand.
  void Button(bool pressed) {
    QX::GUIPointerButtonEvent event;
    event.pressed = pressed;
    m_core->GetEventManager()->SendEvent(event, 1);
  }
  // A pointer drag on the histogram from one point to another (histogram
  // fractions, y up), released at the end unless hold is set.
  void DragHistogram(TransferFunctionMenuState* state, glm::vec2 from, glm::vec2 to, bool hold = false) {
    // The pointer is placed before the press, and moved to the same place again after it, so the
    // drag has a sample at its start before it reaches the target. Which point is grabbed depends
    // on the start, not on the end. While hold leaves the button down, the transfer function stays
    // locked until the caller sends Button(false).
    Widget* histogram = W(state, "TransferFunctionHistogram");
    Move(At(histogram, from));
    Button(true);
    Move(At(histogram, from));
    Move(At(histogram, to));
    if (!hold) Button(false);
  }

  vxtest::MenuDriver Driver() { return vxtest::MenuDriver(*m_core); }
};

// Compares by position in the list, so the order of the points matters. A size mismatch leaves
// this function before anything is indexed, though the calling test goes on. The tolerance absorbs
// rounding on the way from fractions to GUI units and back.
void ExpectPoints(const OpacityPoints& actual, const OpacityPoints& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].first, expected[i].first, 1e-3f) << what << " point " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-3f) << what << " point " << i;
  }
}

TEST_F(TransferFunctionMenuTest, OpacityPointsAreAddedMovedAndRemovedOnTheHistogram) {
  struct Case {
    const char* what;
    OpacityPoints start;
    bool removeMode;
    glm::vec2 from, to;
    OpacityPoints expected;
    bool removeModeAfter;
  };
  // The distance from the start of the drag to the nearest point decides each case: (0.5, 0.3) is
  // about 0.32 from (0.2, 0.2) and counts as far, while (0.23, 0.2) is 0.03 away and counts as
  // near. A grabbed point jumps to the pointer and keeps no offset: it ends at x = 0.3, not at 0.2
  // + 0.07 = 0.27. An added point goes to the end of the list and is not sorted in by x.
  const Case cases[] = {
      {"far from every point adds one", {{0.2f, 0.2f}, {0.8f, 0.8f}}, false, {0.5f, 0.3f}, {0.5f, 0.3f},
       {{0.2f, 0.2f}, {0.8f, 0.8f}, {0.5f, 0.3f}}, false},
      {"near a point moves it", {{0.2f, 0.2f}, {0.8f, 0.8f}}, false, {0.23f, 0.2f}, {0.3f, 0.4f},
       {{0.3f, 0.4f}, {0.8f, 0.8f}}, false},
      {"equally near: the first moves", {{0.5f, 0.5f}, {0.5f, 0.5f}}, false, {0.52f, 0.5f}, {0.6f, 0.6f},
       {{0.6f, 0.6f}, {0.5f, 0.5f}}, false},
      {"remove mode, far: nothing", {{0.2f, 0.2f}, {0.8f, 0.8f}}, true, {0.5f, 0.5f}, {0.55f, 0.5f},
       {{0.2f, 0.2f}, {0.8f, 0.8f}}, true},
      {"remove mode, near: removed", {{0.2f, 0.2f}, {0.8f, 0.8f}}, true, {0.78f, 0.8f}, {0.8f, 0.78f},
       {{0.2f, 0.2f}}, false},
  };
  for (const Case& c : cases) {
    TF().SetControlPoints({}, c.start);
    auto* state = Open();
    // Remove mode belongs to the menu state, so a freshly opened menu starts with it off and it
    // has to be switched on for each case that needs it.
    if (c.removeMode) Driver().Click(state->GetRoot(), "RemoveOpacityButton");
    ASSERT_EQ(state->IsRemoveAnchorMode(), c.removeMode) << c.what;
    DragHistogram(state, c.from, c.to);
    ExpectPoints(TF().GetOpacityPoints(), c.expected, c.what);
    // A successful removal ends remove mode, while a miss leaves it on for another try. The label
    // has to follow the mode in both cases.
    EXPECT_EQ(state->IsRemoveAnchorMode(), c.removeModeAfter) << c.what;
    EXPECT_EQ(W(state, "RemoveOpacityAnchorLabel")->IsVisible(), c.removeModeAfter) << c.what;
    EXPECT_FALSE(TF().IsLocked()) << c.what;
    Menus().PopState();
    Driver().Step();
  }
}

TEST_F(TransferFunctionMenuTest, SetControlPointsIsIgnoredWhileAHistogramDragIsHeld) {
  TF().SetControlPoints({}, {{0.2f, 0.2f}});
  auto* state = Open();
  // Starts 0.01 from the point, so the drag takes hold of it and does not add a second one. The
  // button stays down, which keeps the lock for the checks below.
  DragHistogram(state, {0.21f, 0.2f}, {0.4f, 0.5f}, /*hold=*/true);
  EXPECT_TRUE(TF().IsLocked());
  // While held, histogram focus leaves only the histogram and the slider.
  EXPECT_FALSE(W(state, "AddColorButton")->IsVisible());
  EXPECT_FALSE(m_core->GetVirtualDisplay()->IsViewVisible(1));
  TF().SetControlPoints({}, {});  // a session update or a preset
  // The dragged point is still there, at the position of the pointer, so the empty lists passed
  // above were dropped and not merely delayed.
  ExpectPoints(TF().GetOpacityPoints(), {{0.4f, 0.5f}}, "held");
  Button(false);
  EXPECT_FALSE(TF().IsLocked());
  EXPECT_TRUE(W(state, "AddColorButton")->IsVisible());
  // The same call as during the drag now empties the lists, which shows that the lock alone had
  // stopped it.
  TF().SetControlPoints({}, {});
  EXPECT_TRUE(TF().GetOpacityPoints().empty());
}

TEST_F(TransferFunctionMenuTest, RemovingAColourAnchorRenamesTheLaterOnes) {
  // Four distinct colours make a shift visible. Removing index 1, the green one, has to turn the
  // old 2 into 1 and the old 3 into 2, while 0 stays.
  const ColorPoints colours = {{0.0f, {1, 0, 0}}, {0.3f, {0, 1, 0}}, {0.6f, {0, 0, 1}}, {1.0f, {1, 1, 0}}};
  TF().SetControlPoints(colours, {});
  auto* state = Open();
  ASSERT_EQ(state->GetAnchorCount(), 4);
  auto* slider = dynamic_cast<MultiSlider*>(W(state, "ColorSlider"));
  ASSERT_NE(slider, nullptr);
  // Anchor widgets are named after their index, so "3" is the fourth. The page opened this way
  // edits an existing anchor, hence the edit buttons in place of the add button.
  Driver().Click(W(state, "3"), "SliderButton");  // the last anchor opens its colour page
  EXPECT_TRUE(W(state, "TransferFunctionColorMenu")->IsVisible());
  EXPECT_TRUE(W(state, "EditSliderButtons")->IsVisible());
  EXPECT_FALSE(W(state, "AddButton")->IsVisible());
  Send("closeMenu");
  // The argument selects the anchor that "removeColor" then acts on, so the two actions must come
  // in this order.
  Send("openEditColorMenu", "1");
  Send("removeColor");
  // Removed widgets go at an update, so the lookups below need this step first.
  Driver().Step();

  EXPECT_EQ(state->GetAnchorCount(), 3);
  EXPECT_EQ(slider->GetAnchorCount(), 3);
  ASSERT_EQ(TF().GetColorPoints().size(), 3u);
  const glm::vec3 expected[] = {{1, 0, 0}, {0, 0, 1}, {1, 1, 0}};
  for (int i = 0; i < 3; ++i) {
    Widget* anchor = slider->FindByName(std::to_string(i));
    ASSERT_NE(anchor, nullptr) << i;
    auto* button = dynamic_cast<InputWidget*>(anchor->FindByName("SliderButton"));
    // A click sends this argument as the anchor's index. If only the widget's name were changed,
    // clicking "1" would still address the old number 2.
    EXPECT_EQ(button->GetArgument(), std::to_string(i));
    EXPECT_EQ(glm::vec3(anchor->FindByName("SliderButtonBackground")->GetProxy().GetColor()), expected[i]) << i;
  }
  EXPECT_EQ(slider->FindByName("3"), nullptr);
  // A later edit addresses the renamed anchor.
  Driver().Click(W(state, "1"), "SliderButton");
  Send("editColor");
  // The anchor was blue before. No colour has been picked in this test, so the edit writes the
  // picker's starting red, whose ones and zeros stay the same when raised to 2.2.
  EXPECT_EQ(TF().GetColorPoints()[1].second, glm::vec3(1, 0, 0));
}

// The 256 vec4 entries of "u_colors" as the shader of that widget holds them.
std::vector<glm::vec4> ReadColors(Widget* widget) {
  // Asks the GL program itself, so the check covers what was really uploaded and not a copy on the
  // CPU. The GL context has to be current. Array elements are looked up one by one by name, and
  // each call writes the four floats of one vec4, beginning at x.
  const QX::Shader* shader = widget->GetProxy().GetMaterial()->GetShader();
  std::vector<glm::vec4> entries(256);
  for (int k = 0; k < 256; ++k) {
    const std::string name = "u_colors[" + std::to_string(k) + "]";
    const GLint location = glGetUniformLocation(shader->GetProgram(), name.c_str());
    EXPECT_NE(location, -1) << name;
    glGetUniformfv(shader->GetProgram(), location, &entries[static_cast<size_t>(k)].x);
  }
  return entries;
}

TEST_F(TransferFunctionMenuTest, ShadersGetTheTransferFunctionTable) {
  struct Case {
    const char* what;
    ColorPoints colours;
    OpacityPoints opacities;
  };
  const Case cases[] = {
      {"no colour points: white", {}, {{0.0f, 0.0f}, {1.0f, 1.0f}}},
      {"two colours", {{0.0f, {0.2f, 0.4f, 0.0f}}, {1.0f, {1.0f, 0.0f, 0.5f}}}, {{0.5f, 0.25f}}},
  };
  for (const Case& c : cases) {
    TF().SetControlPoints(c.colours, c.opacities);
    auto* state = Open();
    // Taken after the menu is open, so the table and the uniforms describe the same points.
    const Raster table = TF().GetRaster();
    for (const char* widget : {"TransferFunctionHistogram", "ColorSlider"}) {
      const std::vector<glm::vec4> read = ReadColors(W(state, widget));
      for (int k = 0; k < 256; ++k) {
        // The table runs from the highest value down, the uniform from the lowest up. Entry 0
        // comes from row 254 and entry 254 from row 0; entry 255 would give row -1, so it is
        // clamped and repeats row 0.
        const uint8_t* row = table.GetScanLinePtr(254 - std::min(k, 254), 0);
        glm::vec4 expected = glm::vec4(row[0], row[1], row[2], row[3]) / 255.0f;
        // Without colour points the shaders get white, but the opacity still comes from the table.
        if (c.colours.empty()) expected = glm::vec4(1.0f, 1.0f, 1.0f, expected.a);
        EXPECT_EQ(read[static_cast<size_t>(k)], expected) << c.what << " " << widget << " entry " << k;
        // Stops at the first mismatch, because one wrong table would otherwise print a message for
        // hundreds of entries.
        if (HasFailure()) return;
      }
    }
    Menus().PopState();
    Driver().Step();
  }
}

TEST_F(TransferFunctionMenuTest, PickedColourMatchesHsvToRgb) {
  auto* state = Open();
  Send("openColorMenu");
  // The colour page was hidden when Open laid the menu out, so a second layout is done before the
  // picker's position is used.
  Driver().Layout();
  Widget* picker = W(state, "ColorPicker");
  struct Case {
    float hue;
    // The x fraction is the saturation and the y fraction the value, in the order in which the
    // script hands them to colorsys. Hue 60 at (0.5, 0.5) therefore gives red and green 0.5 and
    // blue 0.5 * (1 - 0.5) = 0.25.
    glm::vec2 at;  // fractions of the picker, y up
  };
  const Case cases[] = {{0.0f, {0.8f, 0.9f}}, {60.0f, {0.5f, 0.5f}}, {200.0f, {0.3f, 0.7f}}, {330.0f, {0.9f, 0.2f}}};
  // One pixel of the square changes saturation or value by about this much.
  const float tolerance = 0.02f;
  for (const Case& c : cases) {
    Send("slide_hue", {}, c.hue);
    Driver().Step();  // draws the square with the new hue
    const glm::vec2 p = At(picker, c.at);
    Send("dragColor", {}, p.x, p.y, true);
    const glm::vec3 picked = state->GetPickedColor();
    const vxtest::ProcessResult oracle = vxtest::RunPython(
        "import colorsys, sys\n"
        "r, g, b = colorsys.hsv_to_rgb(float(sys.argv[1]) / 360.0, float(sys.argv[2]), float(sys.argv[3]))\n"
        "print('rgb=%r %r %r' % (r, g, b))\n",
        {std::to_string(c.hue), std::to_string(c.at.x), std::to_string(c.at.y)});
    EXPECT_ORACLE_OK(oracle);
    std::istringstream rgb(vxtest::KeyValueLines(oracle.output)["rgb"]);
    glm::vec3 expected;
    rgb >> expected.r >> expected.g >> expected.b;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(picked[i], expected[i], tolerance) << "hue " << c.hue << " channel " << i;
    // Picked again with the cursor drawn there, as the application draws
    // the menus: its centre shows the square.
    {
      const vxtest::GUIDrawState drawState;
      Driver().Step();
    }
    // Sending the same hue again makes the menu pick once more at the position of the last drag,
    // now with the cursor drawn over that spot.
    Send("slide_hue", {}, c.hue);
    const glm::vec3 again = state->GetPickedColor();
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(again[i], expected[i], tolerance) << "hue " << c.hue << " channel " << i;
  }
  // Adding stores the picked colour raised to 2.2.
  Send("addColor");
  ASSERT_EQ(TF().GetColorPoints().size(), 1u);
  // The last case leaves hue 330 with value 0.2, where red is the largest channel, so about 0.2
  // goes in and 0.2 to the power of 2.2, about 0.029, is stored.
  EXPECT_NEAR(TF().GetColorPoints()[0].second.r, std::pow(state->GetPickedColor().r, 2.2f), 1e-5f);
  EXPECT_EQ(state->GetAnchorCount(), 1);
}

TEST(TransferFunctionMenuHue, SectorsSwitchAfterTheirUpperBound) {
  struct Case {
    float hue;
    glm::vec3 colour;
  };
  // A bound gives the same colour from either side, so 60.5 is the case that shows the switch: red
  // has begun to fall and is 1 - 0.5 / 60 = 0.991667. At 330, halfway from magenta back to red,
  // blue is 0.5.
  const Case cases[] = {{0.0f, {1, 0, 0}},       {60.0f, {1, 1, 0}},    {60.5f, {0.991667f, 1, 0}},
                        {180.0f, {0, 1, 1}},     {240.0f, {0, 0, 1}},   {300.0f, {1, 0, 1}},
                        {330.0f, {1, 0, 0.5f}}};
  for (const Case& c : cases) {
    const glm::vec3 colour = TransferFunctionMenuState::HueColor(c.hue);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(colour[i], c.colour[i], 1e-5f) << c.hue;
  }
}

TEST_F(TransferFunctionMenuTest, ExitClosesFromTheMainPageOnly) {
  auto* state = Open();
  Send("openPresetMenu");
  EXPECT_TRUE(W(state, "TransferFunctionPresetMenu")->IsVisible());
  EXPECT_FALSE(W(state, "TransferFunctionMenu")->IsVisible());
  // From a sub-page the exit action goes back to the main page and keeps the menu open; the same
  // action sent from there closes it.
  Send("transferFunction_exit");
  EXPECT_EQ(Menus().GetTopState(), state);
  EXPECT_TRUE(W(state, "TransferFunctionMenu")->IsVisible());
  Send("transferFunction_exit");
  Driver().Step();
  EXPECT_NE(Menus().GetTopState(), state);
}

// --- presets ---

std::string PresetsWithNames(int count) {
  // Names are padded to two digits so that alphabetical and numerical order agree: "p02" comes
  // before "p10". This holds for up to 100 presets. Apart from their names the presets are all
  // equal, and a count of 0 gives an empty object.
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", i);
    text += std::string(i ? "," : "") + "\"" + name +
            "\": {\"colors\": [{\"step\": 0.5, \"color\": [1, 0, 0]}], \"opacity\": [{\"step\": 0.5, \"value\": 1}]}";
  }
  return text + "}";
}

// Gives the buttons of the current page, not the names of all presets. The step has to come first,
// because buttons of the previous page stay among the children until an update.
std::vector<std::string> PresetButtons(TransferFunctionMenuState* state, vxtest::MenuDriver driver) {
  driver.Step();  // retired buttons go
  std::vector<std::string> names;
  for (Widget* child : state->GetRoot()->FindByName("PresetWindow")->GetChildren()) names.push_back(child->GetName());
  return names;
}

TEST_F(TransferFunctionMenuTest, FirstBuildCopiesTheShippedPresets) {
  // The copy is made only when there is no presets file yet, so the test depends on starting
  // without one.
  ASSERT_FALSE(fs::exists(PresetsFile()));
  auto* state = Open();
  const std::string shipped = ReadAll(fs::path(VOXENTA_DATA_DIR) / TransferFunctionMenuState::kDefaultPresetsFile);
  EXPECT_EQ(ReadAll(PresetsFile()), shipped);
  EXPECT_EQ(PresetButtons(state, Driver()),
            (std::vector<std::string>{"Cool", "Grayscale", "Highlight bright", "Hot", "Soft tissue"}));
}

TEST_F(TransferFunctionMenuTest, ThirteenPresetsMakePagesOfSixSixAndOne) {
  WriteAll(PresetsFile(), PresetsWithNames(13));
  auto* state = Open();
  Send("openPresetMenu");
  struct Step {
    const char* action;
    int page;
    size_t buttons;
    const char* first;
  };
  // Page n starts with preset 6 * n, so page 2 begins with "p12" and holds one button. Going on
  // from the last page or back from the first changes nothing. The first step has no action and
  // checks the page shown at the start.
  const Step steps[] = {{nullptr, 0, 6, "p00"},          {"nextPresetPage", 1, 6, "p06"},
                        {"nextPresetPage", 2, 1, "p12"}, {"nextPresetPage", 2, 1, "p12"},
                        {"previousPresetPage", 1, 6, "p06"}, {"previousPresetPage", 0, 6, "p00"},
                        {"previousPresetPage", 0, 6, "p00"}};
  for (const Step& s : steps) {
    // One side is made a std::string because == on two char pointers would compare addresses, not
    // text.
    if (s.action) Driver().Click(state->GetRoot(), s.action == std::string("nextPresetPage") ? "NextPresetPage"
                                                                                             : "PreviousPresetPage");
    const std::vector<std::string> names = PresetButtons(state, Driver());
    EXPECT_EQ(state->GetPresetPage(), s.page) << (s.action ? s.action : "start");
    ASSERT_EQ(names.size(), s.buttons) << s.page;
    EXPECT_EQ(names[0], s.first);
  }
}

TEST_F(TransferFunctionMenuTest, NoPresetsAndNoShippedFile) {
  // Resources without the shipped presets.
  const fs::path resources = fs::path(Home()) / "resources";
  // Links to everything in the shipped folder except the default presets, so layouts and shaders
  // still load and that one file is what is lacking.
  fs::create_directories(resources);
  for (const auto& entry : fs::directory_iterator(VOXENTA_DATA_DIR))
    if (entry.path().filename() != TransferFunctionMenuState::kDefaultPresetsFile)
      fs::create_directory_symlink(entry.path(), resources / entry.path().filename());
  // The earlier search paths have to go first, or the shipped presets would still be found through
  // them.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(resources);
  auto* state = Open();
  EXPECT_TRUE(PresetButtons(state, Driver()).empty());
  Send("nextPresetPage");
  // With no presets there is no last page to clamp to, and the page number must stay 0 and not
  // become -1.
  EXPECT_EQ(state->GetPresetPage(), 0);
  // The search path is shared by the whole process, so it is put back for the tests that follow.
  vxtest::UseShippedDataFolder();
}

TEST_F(TransferFunctionMenuTest, SavedPresetAppliesBackTheSamePoints) {
  WriteAll(PresetsFile(), PresetsWithNames(2));
  auto* state = Open();
  Send("openPresetMenu");
  Driver().Layout();
  ASSERT_TRUE(Driver().Click(state->GetRoot(), "p01"));
  EXPECT_EQ(state->GetSelectedPreset(), "p01");
  EXPECT_TRUE(W(state, "SavePresetButton")->IsVisible());
  EXPECT_EQ(TF().GetColorPoints(), (ColorPoints{{0.5f, {1, 0, 0}}}));
  EXPECT_EQ(state->GetAnchorCount(), 1);

  // 0.123456 and a third have no exact short decimal form, so the exact comparison below fails if
  // saving writes too few digits to get the same float back.
  const ColorPoints colours = {{0.1f, {0.123456f, 0.5f, 1.0f / 3.0f}}, {0.7f, {0.0f, 0.25f, 0.75f}}};
  const OpacityPoints opacities = {{0.3f, 0.1f}, {0.05f, 0.9f}};  // kept in their order
  TF().SetControlPoints(colours, opacities);
  Send("savePreset");
  EXPECT_FALSE(state->GetSaveFailed());
  // Clears both the points and the selection, so what is compared after "applyPreset" can only
  // have come from the saved preset.
  Send("clearPreset");
  EXPECT_TRUE(TF().GetColorPoints().empty());
  EXPECT_TRUE(state->GetSelectedPreset().empty());
  EXPECT_FALSE(W(state, "SavePresetButton")->IsVisible());
  Send("applyPreset", "p01");
  EXPECT_EQ(TF().GetColorPoints(), colours);
  EXPECT_EQ(TF().GetOpacityPoints(), opacities);

  // The file is JSON with one tab per level, and holds the saved preset.
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import json, sys\n"
      "text = open(sys.argv[1]).read()\n"
      "doc = json.loads(text)\n"
      "p = doc['p01']\n"
      "print('names=' + ','.join(sorted(doc)))\n"
      "print('colors=%d opacity=%d' % (len(p['colors']), len(p['opacity'])))\n"
      "print('tabs=%d' % all(l.startswith('\\t') for l in text.splitlines()[1:-1]))\n"
      "print('spaces=%d' % any(l.startswith(' ') for l in text.splitlines()))\n",
      {PresetsFile().string()});
  EXPECT_ORACLE_OK(oracle);
  auto values = vxtest::KeyValueLines(oracle.output);
  EXPECT_EQ(values["names"], "p00,p01");
  // The script prints both counts on one line, and the line is split at its first "=", so the
  // second count is part of the value.
  EXPECT_EQ(values["colors"], "2 opacity=2");
  EXPECT_EQ(values["tabs"], "1");
  EXPECT_EQ(values["spaces"], "0");

  // Restoring the shipped version of a name the shipped file lacks keeps the points.
  Send("applyDefaultPreset");
  EXPECT_EQ(TF().GetColorPoints(), colours);
}

TEST_F(TransferFunctionMenuTest, MalformedPresetsAreSkippedWithALogLine) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> buttons;
    const char* log;
  };
  // A file that is not JSON gives no buttons at all. One bad number spoils just its own preset,
  // which keeps its button and is skipped when it is applied. A number written as a string is
  // accepted if the whole string parses: "0.25" does, "x0.5" does not.
  const Case cases[] = {
      {"not JSON", "{\"a\": [", {}, "unreadable"},
      {"a number that does not parse",
       R"({"bad": {"colors": [{"step": "x0.5", "color": [1, 0, 0]}], "opacity": []},
           "good": {"colors": [], "opacity": [{"step": "0.25", "value": 0.5}]}})",
       {"bad", "good"},
       "skipped"},
  };
  for (const Case& c : cases) {
    WriteAll(PresetsFile(), c.file);
    // Capturing starts before the menu opens, because an unreadable file is already reported while
    // the presets are loaded.
    vxtest::LogCapture log;
    TF().SetControlPoints({{0.5f, {1, 1, 1}}}, {});
    auto* state = Open();
    EXPECT_EQ(PresetButtons(state, Driver()), c.buttons) << c.what;
    for (const std::string& name : c.buttons) Send("applyPreset", name);
    EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Text();
    if (!c.buttons.empty()) {
      // The bad preset changed nothing; the good one, a number as a string, applied.
      EXPECT_TRUE(TF().GetColorPoints().empty());
      EXPECT_EQ(TF().GetOpacityPoints(), (OpacityPoints{{0.25f, 0.5f}}));
    }
    Menus().PopState();
    Driver().Step();
  }
}

TEST_F(TransferFunctionMenuTest, AFailedPresetWriteIsReportedAndKeepsTheOldFile) {
  WriteAll(PresetsFile(), PresetsWithNames(1));
  const std::string before = ReadAll(PresetsFile());
  // Sorted because a directory iterator gives its entries in no fixed order, so two listings of
  // the same folder could otherwise differ.
  const auto files = [this] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(PresetsFile().parent_path())) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<fs::path> filesBefore = files();
  auto* state = Open();
  // Selects the preset that "savePreset" will write to, and has to come before the limit is set.
  Send("applyPreset", "p00");
  vxtest::LogCapture log;
  // Writes beyond 16 bytes fail (EFBIG instead of the signal).
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  // Lowers the soft limit alone. A process without privileges could not raise the hard limit again
  // afterwards.
  tiny.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &tiny);
  Send("savePreset");
  // The limit holds for the whole process, so it is lifted straight after the save and before the
  // checks. It goes before the signal handler is restored, so that at no moment can a write raise
  // SIGXFSZ with its default action, which ends the process.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(state->GetSaveFailed());
  EXPECT_TRUE(log.Contains("could not be written"));
  EXPECT_EQ(ReadAll(PresetsFile()), before);
  EXPECT_EQ(files(), filesBefore);  // no temporary file left
}

TEST_F(TransferFunctionMenuTest, HardeningMenuOutlivingItsProject) {
  TF().SetControlPoints({}, {{0.2f, 0.2f}});
  auto* state = Open();
  DragHistogram(state, {0.21f, 0.2f}, {0.3f, 0.3f}, /*hold=*/true);
  // The project goes while the menu is open and a drag holds the lock.
  m_core->SetProject(nullptr);
  // These actions would change the points, the presets or the anchors of a project that is gone;
  // the menu has to take them without touching it.
  for (const char* action : {"clearPreset", "addColor", "savePreset", "removeOpacityAnchor"}) Send(action);
  // Ends the held drag. The lock it would release went away with the project's transfer function.
  Send("dragHistogram", {}, 0.0f, 0.0f, false);
  Driver().Step(2);
  EXPECT_EQ(state->GetTransferFunction(), nullptr);
  Menus().PopState();  // destroyed at the next update
  Driver().Step();
}

TEST_F(TransferFunctionMenuTest, NoProjectNoPanel) {
  m_core->SetProject(nullptr);
  auto* state = Open();
  // The state is still pushed and keeps its id, but it builds no widgets, so callers must expect a
  // null root.
  EXPECT_EQ(state->GetRoot(), nullptr);
  EXPECT_EQ(state->GetId(), 5);
}

}  // namespace
