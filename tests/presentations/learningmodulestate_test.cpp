// Running learning modules in a full session: the exercises one after
// another through the frame's update, controller presses through a shipped
// tool, the question menu driven like a user, "Continue" points clicked with
// a scripted controller, the selected mesh, and the selector held on the
// desktop or in a headset state.
#include "presentations/learningmodulestate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/surfacemesh.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/multiplechoicemenustate.h"
#include "presentations/exercises.h"
#include "presentations/learningmodule.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/oculusvr/fakeoculus.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/menudriver.h"
#include "support/scriptedcontroller.h"
#include "toolchain/toolchain.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/hud.h"
#include "vrscene/vrselector.h"

namespace {

using Button = QX::VR::IController::Button;
using Info = LearningModule::ExerciseInfo;
using Step = ControllerExercise::ButtonStep;
// The value the tests give SetButton for a button that is held; they pass 0 to let it go again.
constexpr int kPressed = QX::VR::IController::kPressed;
// The two model names for which the tests expect mixed-reality prompts. They differ only in the
// last digit, and the prompt test uses the same text ending in 3 to show that the whole name has
// to match.
constexpr char kMixedReality1[] = "WindowsMR: 0x045E/0x066A/0/1";
constexpr char kMixedReality2[] = "WindowsMR: 0x045E/0x066A/0/2";

// Takes plain ints and casts them, so a test can also build a step for a number that is no known
// button, as the damaged-file test does with 9. Each step gets version 1 and asks for a press.
std::vector<Step> Steps(std::initializer_list<int> buttons) {
  std::vector<Step> steps;
  for (int b : buttons) steps.push_back(Step{1, static_cast<Button>(b), true});
  return steps;
}

// The type is passed next to the exercise and nothing here compares the two, so a caller must give
// the constant that belongs to the class. Tests pass a copy of their shared pointer and keep their
// own to look at the exercise while the module runs.
void Add(LearningModule& module, int type, std::shared_ptr<IExercise> exercise) {
  module.AddExercise(Info{1, type, std::move(exercise)});
}

// A desktop session with an idle menu, the shipped tools and two scripted hands. A test that needs
// a headset calls EnterVR; the frame, the tool chain and the menus are each advanced separately,
// so a test decides which of them moves.
class LearningModuleStateTest : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    // The base set-up may skip the test, and everything below needs m_core, so this has to return
    // before the first use of it.
    if (IsSkipped()) return;
    vxtest::UseSystemFonts(*m_core, Home());
    Menus().SetVRViewportSize(QX::ScreenBufferSizes{700, 1100, 700, 1100});
    // The bottom of the menu stack. Later checks count on it: one state means that no question is
    // open, two mean that one question menu lies on top.
    Menus().PushState<IdleMenuState>();
    // The shipped tool list: the hands start with its default tool.
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    m_toolchain->Init();
    Menus().SetToolchain(m_toolchain);
    Selector().Init(m_core->GetEventManager(), &Menus(), m_toolchain);
    // The hands are handed over directly while the device list stays empty. Without this call the
    // tool chain would not know the controllers that Click presses.
    m_toolchain->OnControllersChanged(m_devices, m_left, m_right);
    // A fixed position and no rotation give every test the same starting place in the world.
    World().SetPosition(glm::vec3(0.0f));
    World().SetRotation(0.0f);
  }
  // The order matters: LeaveVR reaches the selector through m_core, and the tool chain was built
  // on the raw core pointer, so both are dealt with before the base class tears the session down.
  // The null check covers a session that has no core.
  void TearDown() override {
    if (m_core) LeaveVR();
    m_toolchain.reset();
    MenuSessionTest::TearDown();
  }

  // The selector in a headset state (Oculus or OpenVR) whose back end
  // reports these controller models (left, right).
  void EnterVR(int state, const std::string& left = "", const std::string& right = "") {
    // Made for the Oculus state too, so a non-null m_openVR also tells LeaveVR that a headset
    // state was entered. Both fakes are in place before the state change is tried.
    m_openVR = std::make_unique<vxtest::FakeOpenVR>();
    if (state == VRSelector::Oculus) m_oculus = std::make_unique<vxtest::FakeOculus>();
    // A failing ASSERT returns from this helper only; the calling test goes on without the
    // scripted headset.
    ASSERT_TRUE(Selector().TrySetState(state));
    // Replaces the back end chosen by the state change with one that reports the given model
    // names, index 0 for the left hand and 1 for the right. An empty name stands for a controller
    // without a known model.
    auto headset = std::make_shared<vxtest::ScriptedHeadset>();
    headset->models[0] = left;
    headset->models[1] = right;
    Selector().SetVR(headset);
  }
  void LeaveVR() {
    // Lets TearDown call this after a test has already left the headset itself, or never entered
    // it.
    if (!m_openVR) return;
    // Back to the desktop first, so the fakes are not destroyed while the selector is still in the
    // state that was entered with them.
    Selector().TrySetState(VRSelector::Desktop);
    m_oculus.reset();
    m_openVR.reset();
  }

  // A button goes down on the hand and its press (then its release) goes
  // through the tool chain to the hand's tool.
  void Click(const std::shared_ptr<vxtest::ScriptedController>& hand, int button) {
    const QX::VR::IControllerPtr other = hand == m_right ? m_left : m_right;
    // The button already reads as held while OnPress runs and as released while OnRelease runs.
    // Exercises look at the held buttons, so a press sent before SetButton would not count its own
    // button.
    hand->SetButton(button, kPressed);
    m_toolchain->OnPress(hand, other, button);
    hand->SetButton(button, 0);
    m_toolchain->OnRelease(hand, other, button);
  }

  // Advances the learning module only. Hovering needs m_toolchain->Update and the question menu
  // needs the driver's Step, which tests call themselves.
  void Frame(float dt = 1.0f / 60.0f) { State().Update(dt); }
  LearningModuleState& State() { return *m_core->GetLearningModuleState(); }
  VRSelector& Selector() { return *m_core->GetVRSelector(); }
  HUD& Hud() { return *m_core->GetHUD(); }
  QX::VRWorldTransform& World() { return *m_core->GetVRWorldTransform(); }
  VirtualDisplay& Display() { return *m_core->GetVirtualDisplay(); }
  // Sends what a menu widget would send. The flag is compared with an event's pressed text and a
  // non-zero value with its checked text; the other numbers are fixed because no test here varies
  // them.
  void SendAction(const std::string& name, const std::string& argument = {}, bool flag = false, int value = 0) {
    vxtest::SendGUIAction(*m_core->GetEventManager(), name, argument, 0.0f, 0.0f, flag, value, 128);
  }

  std::shared_ptr<Toolchain> m_toolchain;
  QX::VR::DeviceList m_devices;
  std::shared_ptr<vxtest::ScriptedController> m_left = std::make_shared<vxtest::ScriptedController>("left", 1, false);
  std::shared_ptr<vxtest::ScriptedController> m_right = std::make_shared<vxtest::ScriptedController>("right", 2, true);
  std::unique_ptr<vxtest::FakeOpenVR> m_openVR;
  std::unique_ptr<vxtest::FakeOculus> m_oculus;
};

// The steps are Grip and Trigger in each case, but the controllers in use decide which button is
// read for the grip. In the Oculus row, holding Face and Trigger completes the exercise while
// holding Grip and Trigger does not.
TEST_F(LearningModuleStateTest, GripAndTriggerCompleteOnlyWhenHeldTogetherOnOneController) {
  struct Case {
    const char* name;
    int state;
    const char* model;
    const char* prompt;
    int grip;  // the button read for the grip
  };
  const Case cases[] = {
      {"wands", VRSelector::Vive, "Wand", "Press Grip + Trigger", Button::Grip},
      {"Oculus", VRSelector::Oculus, "", "Press A/X + Trigger", Button::Face},
      {"mixed reality, first model", VRSelector::Vive, kMixedReality1, "Press B/Y + Trigger", Button::Face},
      {"mixed reality, second model", VRSelector::Vive, kMixedReality2, "Press B/Y + Trigger", Button::Face},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterVR(c.state, c.model, c.model);
    // The prompt given here must not survive: running the module replaces it with one built from
    // the steps, and the results' explanation is expected to carry that same text.
    auto exercise = std::make_shared<ControllerExercise>(nullptr, "from the file", "", 3,
                                                         Steps({Button::Grip, Button::Trigger}));
    LearningModule module("buttons");
    Add(module, LearningModule::ControllerExerciseType, exercise);
    State().RunLearningModule(module);
    EXPECT_EQ(exercise->GetPrompt(), c.prompt);
    EXPECT_EQ(exercise->GetResults().explanation, c.prompt);
    Frame();
    EXPECT_EQ(Hud().GetMessageText(), c.prompt);

    // Split over the two hands.
    m_left->SetButton(c.grip, kPressed);
    Click(m_right, Button::Trigger);
    EXPECT_FALSE(exercise->GetIsCompleted());
    m_left->ReleaseAll();
    if (c.grip != Button::Grip) {
      // The grip itself is not what these controllers are asked for.
      m_right->SetButton(Button::Grip, kPressed);
      Click(m_right, Button::Trigger);
      EXPECT_FALSE(exercise->GetIsCompleted());
      m_right->ReleaseAll();
    }
    // Both are held before any press is reported, and the press that follows is Menu, which is not
    // among the steps. It completes the exercise because the held buttons of a hand are checked,
    // not the button that was pressed.
    m_right->SetButton(c.grip, kPressed);
    m_right->SetButton(Button::Trigger, kPressed);
    EXPECT_FALSE(State().OnPress(m_right, m_left, Button::Menu)) << "the press stays with the tools";
    EXPECT_TRUE(exercise->GetIsCompleted());
    EXPECT_EQ(exercise->GetResults().earnedPoints, 3);
    // The only exercise is done, so the module stops running within the press itself, before
    // another frame.
    EXPECT_FALSE(State().IsRunning());
    m_right->ReleaseAll();
    Frame();
    LeaveVR();
  }

  // The same through the shipped default tool's exercise component, with
  // the held buttons on the other hand.
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  auto exercise = std::make_shared<ControllerExercise>(nullptr, "", "", 1, Steps({Button::Grip, Button::Trigger}));
  LearningModule module("through the tool");
  Add(module, LearningModule::ControllerExerciseType, exercise);
  State().RunLearningModule(module);
  // The left hand holds both buttons while the right one clicks Menu, so the hand that completes
  // the exercise need not be the hand that pressed.
  m_left->SetButton(Button::Grip, kPressed);
  m_left->SetButton(Button::Trigger, kPressed);
  Click(m_right, Button::Menu);
  EXPECT_TRUE(exercise->GetIsCompleted());
}

// A prompt is "Press " and the step names joined by " + ". With Trigger then Face on wands, the
// nameless Face still leaves the separator behind; with Face first nothing stands before Trigger,
// so no separator is written.
TEST_F(LearningModuleStateTest, ControllerPromptsNameTheButtonsOfTheControllersInUse) {
  struct Case {
    int state;
    const char* left;
    const char* right;
    std::vector<Step> steps;
    const char* prompt;
  };
  const Case cases[] = {
      // The additional button has no name on other controllers; its separator stays.
      {VRSelector::Vive, "Wand", "Wand", Steps({Button::Trigger, Button::Face}), "Press Trigger + "},
      {VRSelector::Vive, "Wand", "Wand", Steps({Button::Face, Button::Trigger}), "Press Trigger"},
      {VRSelector::Vive, "Wand", "Wand", Steps({Button::Menu, Button::Touchpad, Button::Grip}),
       "Press Menu + Touchpad + Grip"},
      // One mixed-reality hand is enough; the Oculus state wins over it.
      {VRSelector::Vive, "Wand", kMixedReality2, Steps({Button::Face, Button::Grip}), "Press B/Y + B/Y"},
      {VRSelector::Oculus, kMixedReality1, kMixedReality1, Steps({Button::Face, Button::Menu}), "Press A/X + Menu"},
      // A model that only resembles one is not one.
      {VRSelector::Vive, "WindowsMR: 0x045E/0x066A/0/3", "", Steps({Button::Face}), "Press "},
  };
  for (const Case& c : cases) {
    EnterVR(c.state, c.left, c.right);
    auto exercise = std::make_shared<ControllerExercise>(nullptr, "old", "", 1, c.steps);
    LearningModule module;
    Add(module, LearningModule::ControllerExerciseType, exercise);
    State().RunLearningModule(module);
    // Checked without a frame in between: the prompt is built when the module is run, from the
    // controllers present at that moment.
    EXPECT_EQ(exercise->GetPrompt(), c.prompt);
    // This exercise is never completed, so the run is ended by hand before the headset it started
    // in goes away.
    State().Stop();
    LeaveVR();
  }
}

// The texts of an event are action, argument, checked, pressed and prompt. An empty text accepts
// anything, so an event with "false" for checked matches a toggle with value 0 even though the
// pressed flag is true.
TEST_F(LearningModuleStateTest, MenuEventsMatchByActionArgumentAndStateTexts) {
  using Event = MenuExercise::MenuEvent;
  struct Case {
    Event event;
    const char* action;
    const char* argument;
    bool flag;  // pressed
    int value;  // non-zero: checked
    bool matches;
  };
  const Case cases[] = {
      {{"", "", "", "", ""}, "anything", "at all", true, 1, true},
      {{"open", "", "", "", ""}, "close", "", false, 0, false},
      {{"open", "tool", "", "", ""}, "open", "menu", false, 0, false},
      {{"open", "tool", "", "", ""}, "open", "tool", false, 0, true},
      {{"", "", "true", "", ""}, "toggle", "", false, 1, true},
      {{"", "", "true", "", ""}, "toggle", "", false, 0, false},
      {{"", "", "false", "", ""}, "toggle", "", true, 0, true},
      {{"", "", "", "true", ""}, "press", "", true, 0, true},
      {{"", "", "", "false", ""}, "press", "", true, 0, false},
      // Any other text never matches, whatever the state.
      {{"", "", "yes", "", ""}, "toggle", "", false, 1, false},
      {{"", "", "yes", "", ""}, "toggle", "", false, 0, false},
      {{"", "", "", "TRUE", ""}, "press", "", true, 0, false},
  };
  for (const Case& c : cases) {
    // A new exercise for each row, so the index starts at 0 and an earlier match cannot leak into
    // the next. Init alone makes it follow the menu actions; no module has to run.
    MenuExercise exercise(nullptr, "", "", 1, {c.event});
    exercise.Init(m_core.get());
    SendAction(c.action, c.argument, c.flag, c.value);
    // With a single event in the list, index 1 means that it was matched and 0 that it is still
    // awaited.
    EXPECT_EQ(exercise.GetNextEventIndex(), c.matches ? 1 : 0)
        << c.event.action << "/" << c.event.argument << "/" << c.event.checked << "/" << c.event.pressed;
  }
}

TEST_F(LearningModuleStateTest, MenuEventsSeenWhileAnEarlierExerciseRunsCompleteItInItsFirstFrame) {
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  auto first = std::make_shared<PromptExercise>(nullptr, "Read this first", "", 1);
  // The second event names no action, so it accepts any action whose value is non-zero; the "tick"
  // sent below is only an example.
  auto menu = std::make_shared<MenuExercise>(
      nullptr, "Use the menu", "", 2,
      std::vector<MenuExercise::MenuEvent>{{"open_tool", "", "", "", "Open a tool"}, {"", "", "true", "", "Tick it"}});
  LearningModule module("menus");
  Add(module, LearningModule::PromptExerciseType, first);
  Add(module, LearningModule::MenuExerciseType, menu);
  State().RunLearningModule(module);
  Frame();
  SendAction("open_tool");
  SendAction("tick", "", false, 1);
  // Both events are counted while the prompt is still the current exercise, but completion waits
  // until the menu exercise gets its turn.
  EXPECT_EQ(menu->GetNextEventIndex(), 2);
  EXPECT_FALSE(menu->GetIsCompleted());
  EXPECT_TRUE(State().IsRunning());

  // Calls the point's release handler directly in place of a trigger click, which needs a hovering
  // controller. The next frame then starts the menu exercise and finds its events already seen.
  first->GetPoint()->onRelease();
  Frame();
  EXPECT_TRUE(menu->GetIsCompleted());
  EXPECT_EQ(menu->GetResults().earnedPoints, 2);
  // Not running from the frame of the last completion on.
  EXPECT_FALSE(State().IsRunning());
  EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), nullptr);

  // While its events remain, the next one's prompt is shown above the text.
  State().RunLearningModule(module);
  // Ends the repeated run before the other module starts, so the message checked below comes from
  // that one alone.
  State().Stop();
  auto shown = std::make_shared<MenuExercise>(nullptr, "", "", 1,
                                              std::vector<MenuExercise::MenuEvent>{{"a", "", "", "", "Open it"}});
  LearningModule single;
  Add(single, LearningModule::MenuExerciseType, shown);
  State().RunLearningModule(single);
  Frame();
  EXPECT_EQ(Hud().GetMessageText(), "Open it");
  EXPECT_EQ(Hud().GetMessageOffset(), glm::vec3(0.0f, 0.08f, 0.0f));
  EXPECT_FLOAT_EQ(Hud().GetMessageScale(), 0.0002f);
}

// Each round runs a fresh question, answers it through the menu and compares score, message and
// views. Views 1 and 2 are shown first, must be hidden while the question is open, and must be
// back once it is answered.
TEST_F(LearningModuleStateTest, MultipleChoiceOnTheDesktopAsksScoresAndGivesTheViewsBack) {
  const std::vector<std::string> options = {"Nucleus", "Ribosome", "ribosome "};
  struct Case {
    size_t entry;  // in the list; 0 is the question
    int earned;
    const char* message;
  };
  // Only the exact text is right: case and blanks count.
  const Case cases[] = {{2, 4, "Correct! The answer is Ribosome"},
                        {3, 0, "Incorrect! The correct answer is Ribosome"}};
  vxtest::MenuDriver driver(*m_core);
  for (const Case& c : cases) {
    // The tool bar and the tool menu shown, as in the display's normal mode.
    Display().SetMode(0);
    Display().SetViewVisible(1, true);
    Display().SetViewVisible(2, true);
    ASSERT_TRUE(Display().IsViewVisible(1));
    auto exercise =
        std::make_shared<MultipleChoiceExercise>(nullptr, "Where are proteins made?", "", 4, options, "Ribosome");
    LearningModule module("quiz");
    Add(module, LearningModule::MultipleChoiceExerciseType, exercise);
    State().RunLearningModule(module);

    // Pushed at once, on the desktop too.
    auto* menu = dynamic_cast<MultipleChoiceMenuState*>(Menus().GetTopState());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(exercise->GetMenu(), menu);
    EXPECT_EQ(menu->GetQuestion(), "Where are proteins made?");
    EXPECT_EQ(menu->GetAnswers(), options);
    EXPECT_FALSE(Display().IsViewVisible(1));
    EXPECT_FALSE(Display().IsViewVisible(2));
    EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), exercise.get());
    // The only frame before the answer, so the elapsed time is exactly 0.5; the driver's steps do
    // not add to it. Unlike the exercises that need a headset, a question is timed on the desktop.
    Frame(0.5f);
    driver.Step(2);

    auto* list = dynamic_cast<ScrollWindow*>(menu->GetRoot()->FindByName("ScrollList"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(driver.Click(list->GetChildren()[c.entry], "MultipleChoiceItem"));
    EXPECT_TRUE(exercise->GetIsCompleted());
    const IExercise::Results results = exercise->GetResults();
    EXPECT_EQ(results.earnedPoints, c.earned);
    EXPECT_EQ(results.possiblePoints, 4);
    // Child 0 of the list is the question, so entry n answers options[n - 1]: entry 2 is
    // "Ribosome" and earns 4, entry 3 is "ribosome " with small letter and trailing blank and
    // earns 0.
    EXPECT_EQ(results.selectedAnswer, options[c.entry - 1]);
    EXPECT_EQ(results.correctAnswer, "Ribosome");
    EXPECT_FLOAT_EQ(results.elapsedTimeSeconds, 0.5f);
    EXPECT_EQ(Hud().GetMessageText(), c.message);
    EXPECT_EQ(Hud().GetMessageDuration(), 3000);
    EXPECT_TRUE(Display().IsViewVisible(1));
    EXPECT_TRUE(Display().IsViewVisible(2));
    EXPECT_FALSE(State().IsRunning());
    // Stopped before the next frame moves on: the menu below is not popped too.
    State().Stop();
    driver.Step();
    // Only the idle menu is left. A count of 0 would mean that the answer and Stop had each popped
    // a state.
    EXPECT_EQ(Menus().GetStateCount(), 1u);
    EXPECT_TRUE(Display().IsViewVisible(1));
    Frame();
  }
}

// Completing one prompt took the other's point away when both shared a group.
TEST_F(LearningModuleStateTest, TwoPromptsWithTheSameTextEachKeepTheirContinuePoint) {
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  // With the identity pose, ahead is minus z. From this point the "Continue" point is expected 0.5
  // ahead and 0.125 below: (1, 2 - 0.125, 1.6 - 0.5) = (1, 1.875, 1.1).
  World().SetTrackedPoint(glm::vec3(1.0f, 2.0f, 1.6f));
  World().SetPoseMatrix(glm::mat4(1.0f));  // right x, up y, back z
  auto first = std::make_shared<PromptExercise>(nullptr, "Ready?", "", 1);
  auto second = std::make_shared<PromptExercise>(nullptr, "Ready?", "", 5);
  LearningModule module("prompts");
  Add(module, LearningModule::PromptExerciseType, first);
  Add(module, LearningModule::PromptExerciseType, second);
  State().RunLearningModule(module);
  // Both prompts have the same text, so a group name made from the text alone would be shared, and
  // removing one group would take the other prompt's point with it.
  EXPECT_NE(first->GetGroupName(), second->GetGroupName());
  EXPECT_GT(first->GetLabelSize().x, 0);

  for (const auto& exercise : {first, second}) {
    // In the second round this frame moves on from the completed first prompt and starts the
    // second.
    Frame();
    ASSERT_TRUE(exercise->GetIsStarted());
    EXPECT_EQ(Hud().GetMessageText(), "Ready?");
    // Another text takes the prompt's place for no longer than a frame.
    Hud().ShowMessage("Somebody joined", 2000);
    Frame();
    EXPECT_EQ(Hud().GetMessageText(), "Ready?");
    const glm::vec3 p = exercise->GetPoint()->position;
    EXPECT_NEAR(glm::distance(p, glm::vec3(1.0f, 1.875f, 1.1f)), 0.0f, 1e-5f);
    // The tip (0.07 ahead of the hand) on the point, then a trigger click.
    m_right->SetPose(p + glm::vec3(0.0f, 0.0f, 0.07f), glm::mat4(1.0f));
    // Hovering is worked out in the tool chain's update, so it has to run before the click for the
    // trigger to reach the point.
    m_toolchain->Update(1.0f / 60.0f);
    EXPECT_TRUE(exercise->GetPoint()->hoveredFirst);
    Click(m_right, Button::Trigger);
    EXPECT_TRUE(exercise->GetIsCompleted());
    // Updates the tool once more after its point was used, before the next round puts another
    // point at the same place.
    m_toolchain->Update(1.0f / 60.0f);
  }
  EXPECT_FALSE(State().IsRunning());
  EXPECT_EQ(first->GetResults().earnedPoints, 1);
  EXPECT_EQ(second->GetResults().earnedPoints, 5);
}

TEST_F(LearningModuleStateTest, MeshSelectionCompletesOnlyOnTheExactName) {
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  auto exercise = std::make_shared<MeshSelectionExercise>(nullptr, "Find it", "", 2, "Left hemisphere");
  LearningModule module("meshes");
  Add(module, LearningModule::MeshSelectionExerciseType, exercise);
  State().RunLearningModule(module);
  Frame();  // no project: it waits
  EXPECT_EQ(Hud().GetMessageText(), "Select the mesh \"Left hemisphere\"");
  EXPECT_FALSE(exercise->GetIsCompleted());

  auto* project = new VoxelProject(m_core.get(), false);
  // Initialised before the core gets it. The test never deletes the project and only borrows it
  // after SetProject.
  project->Init();
  m_core->SetProject(project);
  MeshManager* meshes = project->GetMeshManager();
  ASSERT_NE(meshes, nullptr);
  Frame();
  // Near misses: different case, a trailing blank, and a mere beginning of the name.
  for (const char* name : {"left hemisphere", "Left hemisphere ", "Left"}) {
    meshes->SetSelectedMesh(std::make_shared<SurfaceMesh>(name));
    Frame();
    EXPECT_FALSE(exercise->GetIsCompleted()) << name;
  }
  // The selected mesh goes away: it keeps waiting.
  meshes->SetSelectedMesh(nullptr);
  Frame();
  EXPECT_FALSE(exercise->GetIsCompleted());
  meshes->SetSelectedMesh(std::make_shared<SurfaceMesh>("Left hemisphere"));
  Frame();
  EXPECT_TRUE(exercise->GetIsCompleted());
  EXPECT_EQ(exercise->GetResults().earnedPoints, 2);
  // The prompt is taken down on completion instead of staying up after the module has ended.
  EXPECT_EQ(Hud().GetMessageText(), "");
  meshes->SetSelectedMesh(nullptr);
}

TEST_F(LearningModuleStateTest, OnTheDesktopVRExercisesWaitUntimedAndStopEndsOnlyTheCurrentOne) {
  using Events = std::vector<MenuExercise::MenuEvent>;
  // Action "x" is never sent, so neither exercise can complete and the module runs until it is
  // stopped.
  auto first = std::make_shared<MenuExercise>(nullptr, "", "", 1, Events{{"go", "", "", "", "Go"}, {"x", "", "", "", ""}});
  auto second = std::make_shared<MenuExercise>(nullptr, "", "", 1, Events{{"go", "", "", "", ""}, {"x", "", "", "", ""}});
  LearningModule module("waiting");
  Add(module, LearningModule::MenuExerciseType, first);
  Add(module, LearningModule::MenuExerciseType, second);
  State().RunLearningModule(module);
  for (int i = 0; i < 3; ++i) Frame(0.5f);
  EXPECT_EQ(Hud().GetMessageText(), LearningModuleState::kEnterVRMessage);
  EXPECT_EQ(Hud().GetMessageDuration(), 500);
  // Three frames of 0.5 have passed, yet none of that time is charged while the exercise waits for
  // a headset.
  EXPECT_FLOAT_EQ(first->GetResults().elapsedTimeSeconds, 0.0f);
  EXPECT_TRUE(State().IsRunning());

  State().Stop();
  EXPECT_FALSE(State().IsRunning());
  EXPECT_EQ(Hud().GetMessageText(), "");
  // Stop ends the run but keeps the module with both its exercises, which is what allows it to be
  // run again below.
  EXPECT_EQ(State().GetCurrentLearningModule().GetName(), "waiting");
  EXPECT_EQ(State().GetCurrentLearningModule().GetExercises().size(), 2u);
  // The stopped exercise left the menus; the other one still follows them.
  SendAction("go");
  // "go" is the first event of both exercises. The stopped one no longer listens and stays at 0,
  // while the other, which never became current, moves to 1.
  EXPECT_EQ(first->GetNextEventIndex(), 0);
  EXPECT_EQ(second->GetNextEventIndex(), 1);

  // Run again (the same module object), in a headset: time adds up over runs.
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  for (int run = 1; run <= 2; ++run) {
    // The argument is the state's own current module, so a run must not discard the old module
    // before it has taken over the new one.
    State().RunLearningModule(State().GetCurrentLearningModule());
    Frame(0.25f);
    Frame(0.25f);
    // Two frames of 0.25 make 0.5 after the first run and 1.0 after the second; neither Stop nor a
    // new run sets the time back.
    EXPECT_FLOAT_EQ(first->GetResults().elapsedTimeSeconds, 0.5f * static_cast<float>(run));
    State().Stop();
  }
}

TEST_F(LearningModuleStateTest, EmptyModulesAndStrayInputStartNothingAndAnswerNull) {
  LearningModule empty("empty");
  LearningModule holes("holes");
  // Records without an exercise object, one with default values and one with a real type. A module
  // made of such records counts as empty.
  holes.AddExercise(Info{});
  holes.AddExercise(Info{1, LearningModule::PromptExerciseType, nullptr});
  for (const LearningModule* module : {&empty, &holes}) {
    State().RunLearningModule(*module);
    EXPECT_FALSE(State().IsRunning());
    Frame();
    EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), nullptr);
    EXPECT_FALSE(State().OnPress(m_right, m_left, Button::Trigger));
    EXPECT_FALSE(State().OnUnpress(m_right, m_left, Button::Trigger));
    // Stop is also called when nothing was started, and the next round runs from that state.
    State().Stop();
  }
  EXPECT_FALSE(State().OnPress(nullptr, nullptr, Button::Trigger));

  // A step of an unknown button (a damaged file) is never held.
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  auto exercise = std::make_shared<ControllerExercise>(nullptr, "", "", 1, Steps({Button::Trigger, 9}));
  LearningModule module("damaged");
  // The record without an exercise comes first and has to be passed over, so that the controller
  // exercise is the one that runs.
  module.AddExercise(Info{});
  Add(module, LearningModule::ControllerExerciseType, exercise);
  State().RunLearningModule(module);
  // Holds buttons 0 to 4, Trigger among them, so only the unknown step 9 keeps the exercise open.
  // The presses below add numbers outside that range and a missing other hand.
  for (int b = 0; b < 5; ++b) m_right->SetButton(b, kPressed);
  EXPECT_FALSE(State().OnPress(m_right, m_left, 42));
  EXPECT_FALSE(State().OnPress(m_right, nullptr, -1));
  EXPECT_FALSE(exercise->GetIsCompleted());
  EXPECT_TRUE(State().IsRunning());
  m_right->ReleaseAll();
}

// A host asked for the question of whatever ran and got another kind cast
// to a multiple-choice exercise.
TEST_F(LearningModuleStateTest, AskingForTheQuestionWhileAnotherKindRunsGivesNull) {
  EnterVR(VRSelector::Vive, "Wand", "Wand");
  auto prompt = std::make_shared<PromptExercise>(nullptr, "First", "", 1);
  auto question = std::make_shared<MultipleChoiceExercise>(nullptr, "Q", "", 1, std::vector<std::string>{"a"}, "a");
  LearningModule module("mixed");
  Add(module, LearningModule::PromptExerciseType, prompt);
  Add(module, LearningModule::MultipleChoiceExerciseType, question);
  State().RunLearningModule(module);
  Frame();
  // The prompt is current here, so the answer is null although the module also contains a
  // question.
  EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), nullptr);
  prompt->GetPoint()->onRelease();
  Frame();
  EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), question.get());
  // Run anew while its question is open: one question menu, not two.
  State().RunLearningModule(module);
  // No frame lies between the new run and this release, so the prompt must have its point as soon
  // as the module is run.
  prompt->GetPoint()->onRelease();
  Frame();
  // The idle menu plus one question. A menu left over from the first run would make it 3.
  EXPECT_EQ(Menus().GetStateCount(), 2u);
  State().Stop();
  EXPECT_EQ(State().GetCurrentExerciseAsMultipleChoiceExercise(), nullptr);
  EXPECT_EQ(Menus().GetStateCount(), 1u);
}

}  // namespace
