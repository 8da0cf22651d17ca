// The decorator tool on a converted project with the project's own
// decoration manager: placing arrows and boxes by two clicks (read back by
// the records oracle), cancelling by a held click, the size dial, the panel's
// actions, selecting and deleting with the grip, and the live previews.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include <glm/matrix.hpp>

#include "core/core.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/radiobutton.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/jsontext.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/scriptedcontroller.h"
#include "support/temphome.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/decoratortool/decoratortoollogic.h"
#include "toolchain/components/decoratortool/decoratortoolmenuhandler.h"
#include "toolchain/components/decoratortool/decoratortoolscene.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace fs = std::filesystem;

namespace {

using Button = QX::VR::IController::Button;
using Logic = DecoratorToolLogic;
// A held button reports both bits, so the scripted presses set them together, as a real controller
// would.
constexpr int kPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;

// Writes a 16-bit ramp: the 4096 voxels hold 0 to 4095, each value once.
const char* const kVolumeScript =
    "import sys, numpy as np, tifffile\n"
    "tifffile.imwrite(sys.argv[1], np.arange(16 ** 3, dtype=np.uint16).reshape(16, 16, 16))\n";

// Gathers the four channels in one vector, so that a single comparison checks a whole colour and a
// failure prints all of it.
glm::ivec4 Colour(const GeometryRenderer::Vertex& v) { return {v.color[0], v.color[1], v.color[2], v.color[3]}; }

// Builds a core, a converted project and a right-hand tool with its four components. The helpers
// call the components directly instead of dispatching through the tool, so no priorities are set,
// and a test decides which component hears of an event.
class DecoratorTool : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    vxtest::ShippedSessionTest::SetUp();
    // A skipped set-up leaves the pointers null. TearDown still runs, so it asks the same question
    // before it touches the framebuffer.
    if (IsSkipped()) return;
    vxtest::UseShippedRenderSchemes();
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    target.Init(72, 72, true, false, true, false);
    // Opening a project binds the window's framebuffer, which this context lacks; the offscreen
    // target takes its place and is bound again after each opening.
    target.Bind();
    OpenProject();

    tool = std::make_unique<Tool>(core.get(), "DecoratorTool");
    tool->SetIsRight(true);
    controller = std::make_shared<vxtest::ScriptedController>();
    controller->m_isRight = true;
    controller->SetAxis(0, glm::vec2(0.0f));
    tool->SetController(controller);
    radial = tool->AddComponent<RadialMenuComponent>();
    scene = tool->AddComponent<DecoratorToolScene>();
    // An empty node leaves the scene on its built-in settings; the model test initialises it again
    // from the shipped element.
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<Logic>();
    logic->Initialise(pugi::xml_node());
    menu = tool->AddComponent<DecoratorToolMenuHandler>();
    Frame();  // settles the size dial
  }
  void TearDown() override {
    if (!IsSkipped()) QX::FBO::BindDefault();
    // The tool was built on the raw core pointer, so it goes before the session ends.
    tool.reset();
    vxtest::EndCoreSession(core);
    vxtest::SettingsHomeTest::TearDown();
  }

  // Converts the small volume into a project, closes it, reopens the store to fix the voxel size,
  // and only then opens it as the core's current project. The store is closed before each next
  // opening.
  void OpenProject() {
    const fs::path home(Home());
    const std::string tiff = (home / "volume.tif").string();
    ASSERT_ORACLE_OK(vxtest::RunPython(kVolumeScript, {tiff}));
    fs::create_directories(home / "projects");
    {
      // The inner scope ends the store and the driver before the same folder is opened again
      // below.
      ProjectIO::Project store = ProjectIO::CreateProject(home / "projects", "Volume");
      ConversionDriver driver(false);
      driver.SetInput(OpenTIFF(tiff));
      driver.SetOutput(store);
      driver.Start();
      ASSERT_FALSE(driver.HasFailed()) << driver.GetLastError();
      store.Close();
    }
    const std::string path = (home / "projects" / "Volume").string();
    ProjectIO::Project store = ProjectIO::OpenProject(path);
    // One voxel is one project unit, so the transformation's scale alone relates project lengths
    // to world lengths.
    store.SetVoxelSize(glm::vec3(1.0f));
    store.Close();
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    ASSERT_TRUE(project->OpenProjectFile(path.c_str(), false));
    target.Bind();
    // At half scale a world length doubles in project space: the dial's 0.0104 is stored as
    // 0.0208, and moving the controller by 0.4 moves the tip by 0.8. A conversion left out
    // therefore shows in the expected numbers.
    project->GetTransformation()->SetScale(0.5f);
    projectPath = path;
  }

  // Goes through the raw project pointer, so a test that closes the project must assign a new one
  // before calling this or Front().
  DecoratorToolManager& Manager() { return *project->GetDecoratorToolManager(); }
  GeometryRenderer& Front() { return *project->GetGrFront(); }

  // One frame as the application runs it: the project's managers (whose
  // selection marks end here), then the tool.
  void Frame(float dt = 0.02f) {
    // Clearing first leaves exactly one frame's geometry after the call, which lets the preview
    // test count vertices and index them from zero.
    Front().Clear(true);
    Manager().Update(&Front(), project, dt);
    logic->Update(dt);
    scene->Update(dt);
  }
  void Press(int button) {
    // The button state is set before the event because the logic also reads it in its update: a
    // grip that reads as up there ends selecting even without a release event.
    controller->SetButton(button, kPressed);
    logic->OnPress(controller, nullptr, button);
  }
  void Release(int button) {
    controller->SetButton(button, 0);
    logic->OnRelease(controller, nullptr, button);
  }
  // The single frame between press and release makes a hold of 0.02 s, far below the 0.75 s that
  // cancels a placement.
  void Click() {
    Press(Button::Trigger);
    Frame();
    Release(Button::Trigger);
  }
  // Moves the controller; the tip in project space.
  glm::vec4 MoveTo(const glm::vec3& position) {
    controller->SetPosition(position);
    return glm::vec4(logic->GetControllerTipPositionInProject(controller), 1.0f);
  }
  // Hands the action to the handler without going through a widget, so a radio group that changes
  // afterwards was changed by the handler itself.
  void Send(const std::string& action, const std::string& argument = {}) {
    QX::BasicEvents::GUIAction event;
    event.action = action;
    event.argument = argument;
    menu->EventReceiver_OnEvent(event);
  }
  size_t PulseCount() const {
    size_t n = 0;
    // Counts only the cancel pulse, value 2 on axis 0. The tick the dial gives while it settles in
    // SetUp is in the same list but does not match.
    for (const auto& h : controller->GetHaptics()) n += h.value == 2.0f && h.axis == 0;
    return n;
  }

  std::unique_ptr<Core> core;
  QX::FBO target;
  // Handed to the core by SetProject and never deleted here. After SetProject(nullptr) it must not
  // be used until a new project is assigned.
  VoxelProject* project = nullptr;
  std::string projectPath;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<vxtest::ScriptedController> controller;
  // This pointer and the three below belong to the tool and dangle once it is reset.
  RadialMenuComponent* radial = nullptr;
  DecoratorToolScene* scene = nullptr;
  Logic* logic = nullptr;
  DecoratorToolMenuHandler* menu = nullptr;
};

TEST_F(DecoratorTool, AQuickSecondClickStoresTheArrowTheOracleReads) {
  EXPECT_FLOAT_EQ(scene->GetSize(), 0.0104f);
  const glm::vec4 a = MoveTo({0.1f, 1.2f, -0.3f});
  Click();
  EXPECT_EQ(logic->GetState(), Logic::ArrowStarted);
  EXPECT_TRUE(Manager().GetArrowContainer().empty()) << "the first click's release finishes nothing";
  const glm::vec4 b = MoveTo({0.3f, 1.1f, -0.2f});
  Press(Button::Trigger);
  // 30 frames of 0.02 s stay under the 0.75 s limit, so the release still counts as the second
  // click.
  for (int i = 0; i < 30; ++i) Frame();  // 0.6 s
  Release(Button::Trigger);
  EXPECT_EQ(logic->GetState(), Logic::ArrowReady);
  EXPECT_FALSE(scene->IsPlacingArrow());
  EXPECT_EQ(PulseCount(), 0u);

  ASSERT_EQ(Manager().GetArrowContainer().size(), 1u);
  // A copy, not a reference: its length is compared with the stored record after the project and
  // its container are gone.
  const DecoratorToolManager::Arrow arrow = Manager().GetArrowContainer()[0];
  EXPECT_EQ(arrow.a, a);
  EXPECT_EQ(arrow.b, b);
  EXPECT_FLOAT_EQ(arrow.length, glm::length(glm::vec3(a - b)));
  EXPECT_FLOAT_EQ(arrow.aRadius, 0.001f);
  // The head's radius is the dial's size in project units: 0.0104 / 0.5 = 0.0208.
  EXPECT_FLOAT_EQ(arrow.bRadius, 0.0104f / 0.5f);
  EXPECT_EQ(arrow.color, glm::ivec4(240, 0, 15, 255));

  // Closed, the project packs its metadata into its archive; the oracle
  // reads the unpacked database.
  tool.reset();
  // Closing the project is what writes the archive, so the search for it has to come after this.
  core->SetProject(nullptr);
  std::string archive;
  // Finds the archive by its extension, wherever it lies below the projects folder.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(Home()) / "projects"))
    if (entry.path().extension() == ".vxm") archive = entry.path().string();
  ASSERT_FALSE(archive.empty());
  const std::string unpacked = Home() + "/unpacked";
  ASSERT_ORACLE_OK(vxtest::RunPython("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n",
                                     {archive, unpacked}));
  const vxtest::ProcessResult dump = vxtest::RunOracle("annotation_records.py", {"dump", unpacked, "default"});
  ASSERT_ORACLE_OK(dump);
  const Json::Value records = vxtest::ParseJson(dump.output);
  ASSERT_EQ(records["arrows"].size(), 1u);
  // Records are keyed by the arrow's id as text; the first arrow has id 0.
  const Json::Value& stored = records["arrows"]["0"];
  // The record as 21 numbers: point a, point b, the pair 0 and 1, the arrow's colour, four times
  // 255, then the length and the two radii. A change to the stored layout has to be repeated here.
  const float expected[] = {a.x, a.y, a.z, 1, b.x, b.y, b.z, 1, 0, 1, 240, 0, 15, 255, 255, 255, 255, 255,
                            arrow.length, 0.001f, 0.0208f};
  for (int i = 0; i < 21; ++i) EXPECT_NEAR(stored[i].asFloat(), expected[i], 1e-5f) << i;

  // Reopened, the project shows the arrow again.
  project = new VoxelProject(core.get());
  project->Init();
  core->SetProject(project);
  ASSERT_TRUE(project->OpenProjectFile(projectPath.c_str(), false));
  target.Bind();
  ASSERT_EQ(Manager().GetArrowContainer().size(), 1u);
  // Compared exactly: the point must survive storing and loading without any rounding.
  EXPECT_EQ(Manager().GetArrowContainer()[0].b, b);
}

TEST_F(DecoratorTool, AHeldSecondClickCancelsAndModesKeepTheFirstPoint) {
  // Held for 0.75 s: one pulse, the preview gone, nothing stored, then or
  // on the release.
  MoveTo({0.0f, 1.0f, 0.0f});
  Click();
  MoveTo({0.2f, 1.0f, 0.0f});
  Press(Button::Trigger);
  // 37 frames make 0.74 s and the 38th makes 0.76 s, so the limit is crossed on the last one.
  for (int i = 0; i < 38; ++i) Frame();  // 0.76 s
  EXPECT_EQ(PulseCount(), 1u);
  EXPECT_FALSE(scene->IsPlacingArrow());
  EXPECT_EQ(logic->GetState(), Logic::ArrowReady);
  // One more frame with the trigger still down, then the release: neither may pulse again or store
  // the cancelled arrow.
  Frame();
  Release(Button::Trigger);
  EXPECT_TRUE(Manager().GetArrowContainer().empty());
  EXPECT_EQ(PulseCount(), 1u);

  // Box mode from the panel; two clicks at one point: min equals max.
  Send("select_decorator_mode", "1");
  EXPECT_EQ(logic->GetState(), Logic::BoxReady);
  const glm::vec4 p = MoveTo({0.1f, 1.1f, 0.1f});
  // The first click starts the box and the second, without a move between, ends it. A box without
  // volume is kept, not dropped.
  Click();
  Click();
  ASSERT_EQ(Manager().GetBoxContainer().size(), 1u);
  EXPECT_EQ(Manager().GetBoxContainer()[0].min, p);
  EXPECT_EQ(Manager().GetBoxContainer()[0].max, p);
  EXPECT_FLOAT_EQ(Manager().GetBoxContainer()[0].edgeRadius, 0.0104f / 0.5f);

  // An arrow begun, then the radial menu's mode switch: the same first point
  // now starts a box.
  Send("select_decorator_mode", "0");
  const glm::vec4 first = MoveTo({-0.1f, 1.0f, 0.0f});
  Click();
  // The label names the mode the section would switch to, not the current one: in arrow mode it
  // offers boxes.
  EXPECT_EQ(radial->GetButtonLabel(2), "Box Mode");
  logic->ToggleMode();  // what the radial menu's left section runs
  EXPECT_EQ(logic->GetState(), Logic::BoxStarted);
  Press(Button::Touchpad);
  EXPECT_EQ(radial->GetButtonLabel(2), "Arrow Mode");
  EXPECT_EQ(radial->GetButtonLabel(0), "Hide Decorations");
  EXPECT_TRUE(scene->IsPlacingBox());
  const glm::vec4 second = MoveTo({0.1f, 1.2f, -0.1f});
  Click();
  ASSERT_EQ(Manager().GetBoxContainer().size(), 2u);
  // In controller space x and y rise from the first click to the second while z falls, so the
  // corners are compared with the minimum and maximum of each component, not with the clicked
  // points as they are.
  EXPECT_EQ(Manager().GetBoxContainer()[1].min, glm::min(first, second));
  EXPECT_EQ(Manager().GetBoxContainer()[1].max, glm::vec4(glm::vec3(glm::max(first, second)), 1.0f));
  EXPECT_TRUE(Manager().GetArrowContainer().empty());
}

TEST_F(DecoratorTool, TheSizeDialStopsAtItsEnds) {
  // Index 1 is the size channel. Its detents run from 0 to 49 and each is worth 0.0004, so detent
  // d gives 0.0004 x (d + 1): 25 gives 0.0104, 0 gives 0.0004 and 49 gives 0.02.
  EXPECT_EQ(scene->GetSizeDial().m_detent[1], 25);
  ASSERT_EQ(controller->GetHaptics().size(), 1u) << "one tick as the dial settles";
  // 16 frames, 0.32 s, give the dial time to make the size channel the active one.
  for (int i = 0; i < 16; ++i) Frame();
  EXPECT_EQ(scene->GetSizeDial().m_activeChannel, 1);
  const struct {
    float turn;  // radians per frame, counter-clockwise positive
    int detent;
    float size;
  } cases[] = {{-0.4f, 0, 0.0004f}, {0.4f, 49, 0.02f}};
  // The cases run on one dial: the second starts from the lower end that the first reached and has
  // to cross the whole range.
  for (const auto& c : cases) {
    // The finger lands at angle 0, where the loop also starts, so the touch itself turns nothing.
    controller->SetAxis(0, glm::vec2(0.8f, 0.0f));
    scene->OnTouch(controller, nullptr, Button::Touchpad);
    for (int i = 0; i < 60; ++i) {
      // The last frame reaches 59 x 0.4 = 23.6 radians, nearly four turns, which is more than the
      // range holds; the surplus must be stopped at the end and not wrap round.
      const float angle = c.turn * static_cast<float>(i);
      controller->SetAxis(0, 0.8f * glm::vec2(std::cos(angle), std::sin(angle)));
      Frame();
    }
    scene->OnUntouch(controller, nullptr, Button::Touchpad);
    // A second without a finger: the dial may drift or settle but must still rest on its last
    // detent.
    for (int i = 0; i < 50; ++i) Frame();
    EXPECT_EQ(scene->GetSizeDial().m_detent[1], c.detent);
    EXPECT_FLOAT_EQ(scene->GetSize(), c.size);
  }
}

// The shipped scene element: the model flips its pad and arrow to the size
// channel and turns the pad with the dial.
TEST_F(DecoratorTool, TheControllerModelShowsTheDialsChannelAndAngle) {
  pugi::xml_document list;
  ASSERT_TRUE(list.load_file((std::string(VOXENTA_DATA_DIR) + "/Toolchain.xml").c_str()));
  // A path that matches nothing yields an empty node, which the assertion below catches.
  const pugi::xml_node element =
      list.select_node("//tool[@name='DecoratorTool']/component[@class='DecoratorToolScene']").node();
  ASSERT_TRUE(element);
  scene->Initialise(element);
  tool->LoadControllerModelIfNeeded();
  ASSERT_TRUE(scene->GetModelRoot());
  // 0.8 s lets the flip finish; the checks below need the full half turn, not an angle on the way.
  for (int i = 0; i < 40; ++i) Frame();
  QX::RenderQueue queue;
  // Writes the dial's pose into the model's nodes, so the matrices are read only after this call.
  // The queue is there because the call needs one; its content is not examined.
  scene->UpdateModel(scene->GetModel(), queue, controller);
  const DualTouchpadDial& dial = scene->GetSizeDial();
  ASSERT_FLOAT_EQ(dial.m_flipAngle, 3.14159265f);
  const glm::mat4 arrow = scene->GetModelRoot()->FindNode("arrow")->m_localMatrices[0];
  const glm::mat4 pad = scene->GetModelRoot()->FindNode("trackpad")->m_localMatrices[0];
  // With w = 0 the matrix acts on a direction, so the node's translation drops out. Half a turn
  // takes +y to -y.
  const glm::vec3 up = glm::vec3(arrow * glm::vec4(0, 1, 0, 0));
  EXPECT_NEAR(up.y, -1.0f, 1e-5f) << "flipped over";
  // The pad turns by the odd channel's angle, negated, about its own z.
  const glm::vec3 x = glm::vec3(glm::inverse(arrow) * pad * glm::vec4(1, 0, 0, 0));
  // atan2 answers between -pi and pi, so one full turn is added to the negated angle. This fits
  // while the dial's angle lies between pi and 3 pi; another start detent may need another
  // multiple.
  EXPECT_NEAR(std::atan2(x.y, x.x), -dial.m_angle[1] + 2.0f * 3.14159265f, 1e-4f);
}

TEST_F(DecoratorTool, TheGripSelectsWhatTheTipTouchesNowAndTheTriggerDeletesIt) {
  const glm::ivec4 c(1, 2, 3, 255);
  const glm::vec4 p = MoveTo({0.0f, 1.0f, 0.0f});
  const glm::vec4 q = MoveTo({0.4f, 1.0f, 0.0f});
  // Small beside the 0.8 object units between p and q.
  const glm::vec4 x(0.1f, 0, 0, 0), y(0, 0.1f, 0, 0), z(0, 0, 0.1f, 0);
  // Ids count up separately for arrows and boxes, from 0 in the order pushed: the arrow through q
  // is arrow 2 and the box at q is box 1.
  Manager().PushArrow(p - x, p + x, 0.02f, c);         // through p
  Manager().PushArrow(p - y, p + 2.0f * y, 0.02f, c);  // through p
  // In x and y the point p lies on the box's own lower faces, so a touch on the boundary has to
  // count as well.
  Manager().PushBox(p - z, p + x + y + z, 0.01f, c);   // holds p
  Manager().PushArrow(q - z, q + z, 0.02f, c);         // through q only
  Manager().PushBox(q - x, q + x + y + z, 0.01f, c);

  // Selecting begins at q and then moves to p. If touches added up over the frames, the trigger
  // would delete the two at q as well.
  MoveTo({0.4f, 1.0f, 0.0f});
  Press(Button::Grip);
  EXPECT_EQ(logic->GetState(), Logic::SelectingArrows);
  EXPECT_EQ(tool->GetLabelVariant(), 1);
  Frame();  // touches the two at q
  MoveTo({0.0f, 1.0f, 0.0f});
  Frame();
  // Deletes what the last frame marked, so the frame at p has to come before this press.
  Press(Button::Trigger);
  Release(Button::Trigger);
  Release(Button::Grip);
  EXPECT_EQ(logic->GetState(), Logic::ArrowReady);
  EXPECT_EQ(tool->GetLabelVariant(), 0);
  ASSERT_EQ(Manager().GetArrowContainer().size(), 1u);
  // The survivors keep their ids; deleting does not renumber them.
  EXPECT_EQ(Manager().GetArrowContainer()[0].id, 2);
  ASSERT_EQ(Manager().GetBoxContainer().size(), 1u);
  EXPECT_EQ(Manager().GetBoxContainer()[0].id, 1);

  // A grip release that went elsewhere: the next update leaves selecting.
  Press(Button::Grip);
  // Only the button state changes and no release event is sent, so the update alone has to notice
  // it.
  controller->SetButton(Button::Grip, 0);
  Frame();
  EXPECT_EQ(logic->GetState(), Logic::ArrowReady);

  // The wrist's selection action: back to arrow mode, ready.
  Widget* root = menu->LoadMenu();
  ASSERT_NE(root, nullptr);
  Send("select_decorator_mode", "1");
  // Leaves a box half placed, which the wrist's action must drop along with the mode.
  Click();
  EXPECT_EQ(logic->GetState(), Logic::BoxStarted);
  Send("wrist_selection_action");
  EXPECT_EQ(logic->GetState(), Logic::ArrowReady);
  EXPECT_FALSE(logic->IsBoxMode());
  EXPECT_FALSE(scene->IsPlacingBox());
  EXPECT_EQ(dynamic_cast<RadioButton*>(root->GetChildByName("decorator_mode_radio_button"))->GetSelected(), 0);
  delete root;
}

TEST_F(DecoratorTool, PanelActionsAndTheirBadParameters) {
  Widget* root = menu->LoadMenu();
  ASSERT_NE(root, nullptr);
  auto* colours = dynamic_cast<RadioButton*>(root->GetChildByName("decorator_color_radio_button"));
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(colours->GetCount(), 7);

  const struct {
    const char* action;
    const char* argument;
    int colourIndex;
    glm::ivec4 colour;
    int32_t state;
  } cases[] = {
      {"select_decorator_color", "3", 3, {0, 240, 15, 255}, Logic::ArrowReady},
      {"select_decorator_color", "6", 6, {139, 0, 139, 255}, Logic::ArrowReady},
      {"select_decorator_color", "9", 9, {139, 0, 139, 255}, Logic::ArrowReady},  // kept, colours stay
      {"select_decorator_color", "2x", 9, {139, 0, 139, 255}, Logic::ArrowReady},
      {"select_decorator_color", "", 9, {139, 0, 139, 255}, Logic::ArrowReady},
      {"select_decorator_color", "0", 0, {240, 0, 15, 255}, Logic::ArrowReady},
      {"select_decorator_mode", "one", 0, {240, 0, 15, 255}, Logic::ArrowReady},
      {"select_decorator_mode", " 1", 0, {240, 0, 15, 255}, Logic::ArrowReady},
      {"select_decorator_mode", "1", 0, {240, 0, 15, 255}, Logic::BoxReady},
      {"select_decorator_mode", "1", 0, {240, 0, 15, 255}, Logic::BoxReady},
  };
  // Each case starts from the state the one before left. After "9" the index is 9 while the colour
  // stays that of 6, and the malformed arguments that follow must leave both as they are.
  for (const auto& c : cases) {
    Send(c.action, c.argument);
    EXPECT_EQ(scene->GetColorIndex(), c.colourIndex) << c.action << " " << c.argument;
    EXPECT_EQ(scene->GetColor(), c.colour) << c.action << " " << c.argument;
    EXPECT_EQ(logic->GetState(), c.state) << c.action << " " << c.argument;
  }
  // The handler has moved the group along with the last accepted colour, although no widget was
  // clicked.
  EXPECT_EQ(colours->GetSelected(), 0);
  EXPECT_EQ(dynamic_cast<RadioButton*>(root->GetChildByName("decorator_mode_radio_button"))->GetSelected(), 1);

  const glm::ivec4 c(1, 2, 3, 255);
  Manager().PushArrow({0, 0, 0, 1}, {1, 0, 0, 1}, 0.1f, c);
  Manager().PushBox({0, 0, 0, 1}, {1, 1, 1, 1}, 0.1f, c);
  // One of each kind is present, so each clear also shows that it leaves the other kind alone.
  Send("boxes_clear");
  EXPECT_TRUE(Manager().GetBoxContainer().empty());
  EXPECT_EQ(Manager().GetArrowContainer().size(), 1u);
  Send("arrows_clear");
  EXPECT_TRUE(Manager().GetArrowContainer().empty());
  delete root;

  // A layout without the radio groups: those controls do nothing, logged.
  const fs::path bare = fs::path(Home()) / "ui" / "Bare";
  fs::create_directories(bare);
  vxtest::WriteFile((bare / "DecoratorToolMenu.xml").string(),
                    "<layout><body name=\"DecoratorToolMenu\" class=\"Static\"/></layout>");
  QX::FileSystem::AddResourcesSearchPath((fs::path(Home()) / "ui").string());
  // The loader is shared by the whole process, so its directory is set back right after this one
  // load, before any assertion can leave the test.
  GUILoader::GetInstance().SetDirectory("Bare/");
  vxtest::LogCapture log;
  root = menu->LoadMenu();
  GUILoader::GetInstance().SetDirectory("Menus/");
  ASSERT_NE(root, nullptr);
  // One message for the colour group and one for the mode group.
  EXPECT_EQ(log.Count("has no radio group"), 2) << log.Text();
  // With no groups to update, this call and the wrist's action must still return normally.
  menu->RefreshMenu(Logic::BoxReady);
  Send("wrist_selection_action");
  delete root;
}

TEST_F(DecoratorTool, PreviewsAreDrawnInTheProjectAndRecordedForOthers) {
  UserGeometrySync& sync = *core->GetUserGeometrySync();
  const ITransformation& t = *project->GetTransformation();
  const glm::vec4 p = MoveTo({0.0f, 1.0f, 0.0f});
  // The group tags of the recorded text, in order.
  const auto tags = [&] {
    const std::string& text = sync.GetText();
    std::string out;
    // Each recorded group has a one-letter tag just before its colon, so collecting the character
    // before every colon gives the order of the groups.
    for (size_t i = 1; i < text.size(); ++i)
      if (text[i] == ':') out.push_back(text[i - 1]);
    return out;
  };

  // Sending empties the recorded text, so what is read next comes from a single frame.
  sync.SendUserGeometry();  // empties it
  Frame();
  // Idle: one glow point at the tip in the preview colour.
  ASSERT_EQ(Front().GetVertices().size(), 1u);
  EXPECT_EQ(Front().GetVertices()[0].position, glm::vec3(p));
  // Alpha 100 marks a preview; a stored decoration has the same colour at 255.
  EXPECT_EQ(Colour(Front().GetVertices()[0]), glm::ivec4(240, 0, 15, 100));
  EXPECT_EQ(tags(), "p");
  // The renderer gets project coordinates but the record holds world coordinates, to three
  // decimals, so the point is converted before it is compared.
  const glm::vec3 world = t.LocalToWorld(glm::vec3(p));
  char expected[64];
  std::snprintf(expected, sizeof(expected), "%.3f,%.3f,%.3f,", world.x, world.y, world.z);
  // rfind with start 0 can match only at the beginning, which makes this a test for a prefix.
  EXPECT_EQ(sync.GetText().rfind(expected, 0), 0u) << sync.GetText() << " vs " << expected;

  // Arrow: dashes from the tip to the first point, then the cone and shaft.
  Click();
  const glm::vec4 tip = MoveTo({0.2f, 1.0f, 0.0f});
  sync.SendUserGeometry();
  Frame();
  const auto& v = Front().GetVertices();
  // At least one dash, two vertices, has to come before the four of the arrow itself.
  ASSERT_GE(v.size(), 6u);
  const size_t n = v.size();
  const float r = 0.0104f;  // size / start scale x scale
  // Sizes are scaled back to the world: the thin end is 0.001 x 0.5 = 0.0005, the widest 1.75 x
  // 0.0104 = 0.0182, and the last two are the dial's size.
  const float sizes[] = {0.5f * 0.001f, 1.75f * r, r, r};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v[n - 4 + size_t(i)].size, sizes[i]) << i;
  EXPECT_EQ(v[n - 4].position, glm::vec3(p));
  EXPECT_EQ(v[n - 1].position, glm::vec3(tip));
  EXPECT_EQ(Colour(v[0]), glm::ivec4(240, 0, 15, 255));
  EXPECT_EQ(v[0].position, glm::vec3(tip));
  EXPECT_FALSE(Front().GetGlowCylinders().empty());
  const std::string arrowTags = tags();
  EXPECT_EQ(arrowTags.back(), 'c');
  // The first tag that is not a line is also the last tag, so the record is lines followed by a
  // single 'c'.
  EXPECT_EQ(arrowTags.find_first_not_of('l'), arrowTags.size() - 1);

  // Box: twelve dashed edges, in the preview colour.
  Send("select_decorator_mode", "1");
  sync.SendUserGeometry();
  Frame();
  ASSERT_FALSE(Front().GetVertices().empty());
  for (const auto& vertex : Front().GetVertices()) {
    EXPECT_EQ(Colour(vertex), glm::ivec4(240, 0, 15, 100));
    EXPECT_FLOAT_EQ(vertex.size, 0.5f * r);
    for (int i = 0; i < 3; ++i) {
      // The bounds are sorted for each axis because p need not be the lower corner; the small
      // margin allows for rounding along the dashes.
      EXPECT_GE(vertex.position[i], std::min(p[i], tip[i]) - 1e-6f);
      EXPECT_LE(vertex.position[i], std::max(p[i], tip[i]) + 1e-6f);
    }
  }
  EXPECT_EQ(tags().find_first_not_of('l'), std::string::npos);

  // Selecting: a red cross of three segments.
  Press(Button::Grip);
  sync.SendUserGeometry();
  Frame();
  // Three segments of two vertices each, and nothing of the unfinished box.
  ASSERT_EQ(Front().GetVertices().size(), 6u);
  for (const auto& vertex : Front().GetVertices()) EXPECT_EQ(Colour(vertex), glm::ivec4(255, 0, 0, 100));
  // Each arm reaches 0.01 world units to either side. At half scale that is 0.02 project units, so
  // a segment is 0.04 long.
  EXPECT_NEAR(glm::length(Front().GetVertices()[1].position - Front().GetVertices()[0].position),
              2.0f * t.WorldToLocalLength(0.01f), 1e-5f);
  EXPECT_EQ(tags(), "lll");
  Release(Button::Grip);
}

}  // namespace
