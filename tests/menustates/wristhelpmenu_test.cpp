// The wrist menu's channel toggles on a real volume project, the help menu's
// topics (built, clicked, drawn into the display's view 0), and the layouts
// that the menus load from the data folder.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/type_precision.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/inputmanager.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/channeltogglepanel.h"
#include "menustates/helpmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvr/qxvr.h"
#include "menustates/menuvolume.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/presentationfiles.h"
#include "taskmanager/taskmanager.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

namespace fs = std::filesystem;
using QX::BasicEvents::GUIAction;

// Both suites below are aliases of this class, which gives each its own name in the test output.
// No volume is opened here, so a test that needs one calls OpenVolume itself.
class MenuSessionTest : public vxtest::VolumeMenuSessionTest {
 protected:
  VirtualDisplay& Display() { return *m_core->GetVirtualDisplay(); }
};

using WristMenuTest = MenuSessionTest;

TEST_F(WristMenuTest, BuiltForTwoToFourChannelsOfASingleProject) {
  Display().SetMode(0);
  // View 3, which holds the wrist menu, is shown only in mode 0 with both controllers present;
  // without them the visibility checks below would fail even for a menu that was built.
  Display().SetControllers(std::make_shared<QX::VR::FakeController>(), std::make_shared<QX::VR::FakeController>());
  struct Case {
    int channels;
    bool attached;
    std::vector<std::string> boxes;  // empty: no wrist menu
    int surfaceWidth;
  };
  // The surface width follows the number of channels: four take 175, and two take half of that,
  // 87.5, cut to 87. A single channel leaves nothing to choose between, and an attached project
  // gets no wrist menu whatever its channel count.
  const Case cases[] = {
      {1, false, {}, 0},
      {2, false, {"Checkbox0", "Checkbox1"}, 87},
      {4, false, {"Checkbox0", "Checkbox1", "Checkbox2", "Checkbox3"}, 175},
      {4, true, {}, 0},
  };
  for (const Case& c : cases) {
    // Each call replaces the menu of the case before it, so the last case also shows that an
    // existing menu is taken down and its view hidden.
    Menus().BuildWristMenu(c.channels, c.attached);
    Widget* wrist = Menus().GetWristMenu();
    // The panel keeps its own pointer to the menu, which must follow every rebuild and become null
    // when there is none.
    EXPECT_EQ(Menus().GetChannelTogglePanel()->GetWristMenu(), wrist);
    EXPECT_EQ(Display().IsViewVisible(3), !c.boxes.empty()) << c.channels;
    if (c.boxes.empty()) {
      EXPECT_EQ(wrist, nullptr) << c.channels;
      continue;
    }
    ASSERT_NE(wrist, nullptr);
    EXPECT_EQ(Display().GetSurface(3).width, c.surfaceWidth);
    // The layout file contains this widget, but a built menu drops it even with all four channels.
    EXPECT_EQ(wrist->FindByName("CheckboxList_1"), nullptr);
    for (int n = 0; n < 4; ++n) {
      // The layout comes with four boxes and labels, and building removes those from the channel
      // count upwards: with two channels, 0 and 1 stay and 2 and 3 go.
      const bool kept = n < c.channels;
      EXPECT_EQ(wrist->FindByName("Checkbox" + std::to_string(n)) != nullptr, kept) << c.channels << " " << n;
      EXPECT_EQ(wrist->FindByName("Label" + std::to_string(n)) != nullptr, kept) << c.channels << " " << n;
    }
  }
}

TEST_F(WristMenuTest, ToggleHidesAChannelAndCheckingRestoresIt) {
  VoxelProject* volume = OpenVolume(3);
  ASSERT_EQ(volume->GetChannelCount(), 3);
  RenderSchemes::Render* render = volume->GetRenderSchemes()->GetCurrentRender();
  ASSERT_NE(render, nullptr);
  const RenderSchemes::Render::Vect3Parameter* brightness = render->FindVect3Parameter("Brightness");
  const RenderSchemes::Render::Vect4Parameter* high = render->FindVect4Parameter("RGBA Threshold High");
  ASSERT_NE(brightness, nullptr);
  ASSERT_NE(high, nullptr);
  // Noted before the first click, since unchecking overwrites both values. Component n of these
  // parameters belongs to channel n, so index 1 goes with "Checkbox1".
  const float shown = brightness->value[1];
  const float threshold = high->value[1];

  // The wrist band shows in a headset with both hands.
  Display().SetMode(0);
  Display().SetControllers(std::make_shared<QX::VR::FakeController>(), std::make_shared<QX::VR::FakeController>());
  Menus().BuildWristMenu(3, false);
  Widget* wrist = Menus().GetWristMenu();
  ASSERT_NE(wrist, nullptr);
  vxtest::MenuDriver driver(*m_core);
  driver.Layout();
  auto* box = dynamic_cast<CheckBox*>(wrist->FindByName("Checkbox1"));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->IsChecked());
  // Each box takes its channel's colour, and follows a new one.
  EXPECT_NE(box->GetProxy().GetColor(), dynamic_cast<CheckBox*>(wrist->FindByName("Checkbox0"))->GetProxy().GetColor());
  volume->SetColorIdForChannel(1, VoxelProject::kGreen);
  // Kept as a copy, so it can still be compared after the next colour change has altered the box.
  const glm::vec4 green = box->GetProxy().GetColor();
  volume->SetColorIdForChannel(1, VoxelProject::kRed);
  EXPECT_NE(box->GetProxy().GetColor(), green);
  EXPECT_GT(box->GetProxy().GetColor().r, box->GetProxy().GetColor().g);

  // Created after the set-up so that it counts only the answers to the clicks below. It listens
  // with the same number, 32, with which the report is sent later.
  vxtest::ActionRecorder recorder(*m_core->GetEventManager(), 32);
  // Unchecking saves the value and hides the channel.
  ASSERT_TRUE(driver.Click(wrist, "Checkbox1", 3));
  EXPECT_FALSE(box->IsChecked());
  // The hidden channel gets these fixed values in place of its own. Both parameters have to change
  // here and both have to come back on the next click.
  EXPECT_EQ(brightness->value[1], -19.0f);
  EXPECT_EQ(high->value[1], -4.0f);
  auto answers = recorder.Named("checkbox_channel_select");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].argument, "1");
  EXPECT_EQ(answers[0].value, 0);
  // The answer carries the new brightness in x and the checked state in value, with the channel's
  // index as the argument.
  EXPECT_EQ(answers[0].x, -19.0f);
  EXPECT_EQ(answers[0].y, -999.0f);
  EXPECT_FALSE(answers[0].flag);

  // Checking again restores the saved value and reports it.
  ASSERT_TRUE(driver.Click(wrist, "Checkbox1", 3));
  // Compared exactly, because the saved number is put back and not computed again.
  EXPECT_EQ(brightness->value[1], shown);
  EXPECT_EQ(high->value[1], threshold);
  answers = recorder.Named("checkbox_channel_select");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].value, 1);
  EXPECT_EQ(answers[1].x, shown);

  // The volume action menu's brightness at its minimum hides the channel.
  ChannelTogglePanel& panel = *Menus().GetChannelTogglePanel();
  // The same hiding, started from code and not from a click; the box has to follow in both
  // directions.
  panel.SetChannelHidden(1, true);
  EXPECT_FALSE(box->IsChecked());
  EXPECT_EQ(render->GetSliderValues()[1], 3.0f);
  panel.SetChannelHidden(1, false);
  EXPECT_TRUE(box->IsChecked());
  panel.SetChannelHidden(7, true);  // no such channel: nothing

  // A report (first number -999) only sets the box.
  GUIAction report{"ToggleChn", "1", 0, -999.0f};
  m_core->GetEventManager()->SendEvent(report, 32);
  EXPECT_FALSE(box->IsChecked());
  // The box is now off while the channel is still shown, and the count below stays at two because
  // a report is not answered.
  EXPECT_EQ(brightness->value[1], shown);
  EXPECT_EQ(recorder.Named("checkbox_channel_select").size(), 2u);
}

TEST_F(WristMenuTest, ValuesThatAreNoIndexAreWarnedAbout) {
  OpenVolume(2);
  Menus().BuildWristMenu(2, false);
  vxtest::ActionRecorder recorder(*m_core->GetEventManager(), 32);
  vxtest::LogCapture log;
  // 4 is the first index past the four boxes. "1x" and "1 " begin with a valid number, so the
  // whole text has to be checked and not just its start. The twenty nines exceed the largest
  // 64-bit integer, about 1.8e19, and an empty argument holds no number at all.
  const GUIAction bad[] = {
      {"ToggleChn", "4"}, {"ToggleChn", "-1"}, {"ToggleChn", "1x"}, {"ToggleChn", ""},
      {"ToggleChn", "99999999999999999999"}, {"ToggleSelection", "two"}, {"ToggleSelection", "1 "},
  };
  for (const GUIAction& action : bad) {
    // Cleared for each action so that the count of one belongs to that action alone.
    log.Clear();
    EXPECT_NO_THROW(m_core->GetEventManager()->SendEvent(action, 32));
    EXPECT_EQ(log.Count(action.action + ": \"" + action.argument + "\""), 1) << action.argument;
  }
  // A rejected value must stop at the warning: no answer goes out that would make listeners change
  // a channel or a selection.
  EXPECT_TRUE(recorder.Named("checkbox_channel_select").empty());
  EXPECT_TRUE(recorder.Named("wrist_selection_action").empty());
}

using HelpMenuTest = MenuSessionTest;

TEST_F(HelpMenuTest, ListsTwelveTopicsEightyFivePointsApart) {
  // The height of 1100 leaves room for the whole list, 12 * 85 = 1020 points, so every button can
  // be seen in the picture without scrolling.
  Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
  HelpMenuState* help = Menus().PushState<HelpMenuState>();
  EXPECT_EQ(help->GetId(), 6);
  EXPECT_TRUE(Menus().IsTopMenuOpen());
  auto* list = dynamic_cast<ScrollWindow*>(help->GetRoot()->FindByName("ScrollList"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetChildren().size(), 12u);
  EXPECT_EQ(list->GetContentLength(), 1020.0f);

  vxtest::MenuDriver driver(*m_core);
  driver.Step();
  // Pairs of the shown title, which is also the button's name, and the file name below
  // "training/".
  const auto& topics = HelpMenuState::Topics();
  for (size_t i = 0; i < 12; ++i) {
    auto* button = dynamic_cast<InputWidget*>(list->FindByName(topics[i].first));
    ASSERT_NE(button, nullptr) << topics[i].first;
    EXPECT_EQ(button->GetArgument(), "training/" + topics[i].second);
    EXPECT_EQ(button->GetAction(), "help_menu_action");
  }

  // The panel as drawn into view 0: twelve bands of button colour, one
  // every 85 points (72 dpi: points are pixels), in a column clear of text.
  int width = 0;
  int height = 0;
  QX::FBO* surface = Display().GetFrameBuffer(0);
  surface->GetSize(width, height);
  ASSERT_EQ(height, 1100);
  // glReadPixels reads from the framebuffer bound for reading, so the panel's surface has to be
  // bound first; the default one is bound again afterwards. With four bytes per pixel, the rows
  // have no padding under GL's default alignment.
  surface->BindForReading();
  std::vector<glm::u8vec4> pixels(static_cast<size_t>(width) * height);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  QX::FBO::BindDefault();
  // GL delivers the bottom row first, while a picture file starts at the top, so the rows are
  // copied in reverse order. The raw file for the script keeps GL's order and is flipped there
  // with [::-1].
  std::vector<glm::u8vec4> topDown(pixels.size());
  for (int row = 0; row < height; ++row)
    std::copy_n(&pixels[static_cast<size_t>(height - 1 - row) * width], width, &topDown[static_cast<size_t>(row) * width]);
  EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("help_menu_panel"), width, height, &topDown[0].r));
  const std::string raw = Home() + "/help.rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                             static_cast<std::streamsize>(pixels.size() * 4));
  // Takes one column of pixels 60 from the right edge, from row 40 to 10 above the bottom, and
  // splits it into bright and dark halfway between its extremes. A band starts where dark turns to
  // bright; the + 1 is needed because a difference at index i lies between rows i and i + 1. A
  // band that is already bright in the first row has no such edge and is added as start 0.
  const vxtest::ProcessResult bands = vxtest::RunPython(
      "import sys, numpy as np\n"
      "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
      "img = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(h, w, 4)[::-1]\n"
      "col = img[40:h - 10, w - 60, :3].astype(int).sum(axis=1)\n"
      "on = col > (col.min() + col.max()) / 2\n"
      "edges = np.flatnonzero(np.diff(on.astype(int)) == 1) + 1\n"
      "starts = ([0] if on[0] else []) + list(edges)\n"
      "print('bands=%d' % len(starts))\n"
      "print('first=%d' % starts[0])\n"
      "print('worst=%d' % np.abs(np.diff(starts) - 85).max())\n"
      "print('span=%d' % (starts[-1] - starts[0]))\n",
      {raw, std::to_string(width), std::to_string(height)});
  ASSERT_ORACLE_OK(bands);
  auto values = vxtest::KeyValueLines(bands.output);
  EXPECT_EQ(values["bands"], "12") << bands.output;
  // Counted from row 40, where the column begins, so the first button has to start within a pixel
  // of that row.
  EXPECT_LE(std::abs(std::stoi(values["first"])), 1) << bands.output;
  // Rows are whole pixels: each pitch within one of 85, the eleven together within one of 935.
  EXPECT_LE(std::stoi(values["worst"]), 1) << bands.output;
  // Checks the sum as well, because eleven pitches that were each one pixel off the same way would
  // pass the check above and still drift by 11.
  EXPECT_LE(std::abs(std::stoi(values["span"]) - 11 * 85), 1) << bands.output;
}

TEST_F(HelpMenuTest, ATopicStopsWhatPlaysAndPlaysItsTraining) {
  const fs::path folder = fs::path(Home()) / "presentations";
  fs::create_directories(folder / "training");
  // One presentation for the topic and another to be interrupted by it. Each is named after the
  // last part of its path, which is where "MeasureTool0" below comes from.
  for (const char* name : {"training/MeasureTool", "other"})
    vxtest::WritePlayablePresentation(folder / (std::string(name) + ".vxp"), 1, fs::path(name).filename().string());
  // The presentations are given by relative paths, so the working directory must be the folder
  // that holds them.
  vxtest::WorkingDirectory cwd(folder.string());
  PresentationManager& presentations = *m_core->GetPresentationManager();
  NarrationPlayer& narration = *m_core->GetNarrationPlayer();
  // Lives on the stack while the presentation manager holds a pointer to it, so it has to be
  // unregistered before the test ends.
  struct Counter : CSharpCallback {
    void PerformVoidCallback() override { ++count; }
    int count = 0;
  } overviews;
  presentations.SetUpdatePresentationOverviewCallback(&overviews);
  // Something else must be playing when the topic is clicked; otherwise the test could not show
  // that the topic replaces it.
  ASSERT_TRUE(presentations.PlayPresentation(fs::path("other.vxp")));
  narration.SetState(NarrationPlayer::Playing);

  Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
  HelpMenuState* help = Menus().PushState<HelpMenuState>();
  vxtest::MenuDriver driver(*m_core);
  driver.Step();
  ASSERT_TRUE(driver.ClickByRay(help->GetRoot(), "Measuring Tool"));
  EXPECT_EQ(narration.GetState(), NarrationPlayer::Playing);
  EXPECT_EQ(narration.GetPlayingName(), "MeasureTool0") << "the topic's first narration instead of the other";
  EXPECT_EQ(presentations.GetState(), PresentationManager::Playing);
  // The path is made from the button's argument and the ".vxp" ending, and stays relative.
  EXPECT_EQ(presentations.GetCurrentPresentationFilePath(), "training/MeasureTool.vxp");
  EXPECT_EQ(overviews.count, 1);
  EXPECT_FALSE(Menus().IsTopState(6)) << "the menus close as the narration starts";

  // A topic whose file is missing is reported, and nothing plays.
  help = Menus().PushState<HelpMenuState>();
  driver.Step();
  vxtest::LogCapture log;
  ASSERT_TRUE(driver.Click(help->GetRoot(), "Camera Tool"));
  // The training from the first click was still playing, so a topic without a file also stops what
  // was running before it.
  EXPECT_EQ(presentations.GetState(), PresentationManager::Idle);
  EXPECT_TRUE(log.Contains("training/CameraTool.vxp was not found"));
  presentations.SetUpdatePresentationOverviewCallback(nullptr);
}

TEST_F(HelpMenuTest, ExitButtonAndControlKeyBothPopIt) {
  Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
  vxtest::MenuDriver driver(*m_core);
  // Both ways out are tried on a newly pushed menu, and the second round also shows that the menu
  // can be opened again after it was closed.
  for (bool byKey : {false, true}) {
    HelpMenuState* help = Menus().PushState<HelpMenuState>();
    driver.Step();
    if (byKey) {
      driver.Tap(MenuStateMachine::kRightControl);
    } else {
      ASSERT_TRUE(driver.Click(help->GetRoot(), "HelpExit"));
    }
    // The menu is off the stack as soon as the click or key has been handled; the step at the end
    // of the round comes after these checks.
    EXPECT_TRUE(Menus().IsAtRoot()) << byKey;
    EXPECT_TRUE(Menus().IsTopState(0));
    driver.Step();
  }
}

// Every layout these menus load, with the widgets they look up.
TEST(MenuLayouts, ShippedLayoutsHaveTheWidgetsTheMenusNeed) {
  std::string why;
  // This test has no session fixture, so it makes a GL context current and picks the data folder
  // itself. Without a context it is skipped, not failed.
  if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << why;
  vxtest::UseShippedDataFolder();
  struct Case {
    const char* layout;
    std::vector<std::string> widgets;
  };
  const Case cases[] = {
      {"HelpMenu.xml", {"ScrollList", "HelpExit"}},
      {"HelpMenuButtonTemplate.xml", {"Button", "ButtonLabel"}},
      {"WristMenu.xml",
       {"Checkbox0", "Checkbox1", "Checkbox2", "Checkbox3", "Label0", "Label1", "Label2", "Label3",
        "CheckboxList_1"}},
      {"AudioInputListItem.xml", {"item_root", "item_name"}},
      {"AudioOutputListItem.xml", {"item_root", "item_name"}},
  };
  for (const Case& c : cases) {
    // The caller owns the loaded tree, and deleting the root takes its children with it.
    std::unique_ptr<Widget> root(GUILoader::GetInstance().LoadDOC(c.layout));
    ASSERT_NE(root, nullptr) << c.layout;
    for (const std::string& name : c.widgets) EXPECT_NE(root->FindByName(name), nullptr) << c.layout << " " << name;
  }
  std::unique_ptr<Widget> wrist(GUILoader::GetInstance().LoadDOC("WristMenu.xml"));
  for (int n = 0; n < 4; ++n) {
    auto* box = dynamic_cast<InputWidget*>(wrist->FindByName("Checkbox" + std::to_string(n)));
    ASSERT_NE(box, nullptr);
    // The action and the index are set in the layout file and not in code. An edit there that
    // swaps two indices would make a box switch another channel, though every widget could still
    // be found.
    EXPECT_EQ(box->GetAction(), "ToggleChn");
    EXPECT_EQ(box->GetArgument(), std::to_string(n));
  }
}

// A layout that lacks a widget the menu looks up is logged with both names.
TEST_F(HelpMenuTest, MissingWidgetIsLoggedWithTheLayout) {
  vxtest::LogCapture log;
  // A bare widget without children, so any lookup in it fails. The layout's name is passed for the
  // message alone; no file is loaded here.
  Widget root;
  EXPECT_EQ(FindLayoutWidget(&root, "HelpMenu.xml", "ScrollList"), nullptr);
  EXPECT_TRUE(log.Contains("HelpMenu.xml")) << log.Text();
  EXPECT_TRUE(log.Contains("ScrollList")) << log.Text();
}

}  // namespace
