// The tool bar and tool menu over a tool chain of 12 tools: the grid of
// buttons, their colours and hand marks, switching a hand's tool by a click,
// a tool's own panel and where its actions go, the description of a tool
// without one, the maximise button, what opening a project refreshes, and
// the tools' voice phrases.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "menustates/menutools.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/sphinxvoicecontroller.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "support/spokencommands.h"
#include "support/wavcapture.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using vxtest::ProbeLog;

class ToolBarTest : public vxtest::ToolMenuSessionTest {
 protected:
  static float Constraint(Widget* widget, int kind) {
    for (const LayoutConstraint& c : widget->GetLayoutConstraints())
      if (c.kind == kind) return c.value;
    return -1.0f;
  }
  // A colour as a render proxy keeps it (linear).
  static glm::vec4 Linear(const glm::vec4& colour) {
    QX::RenderProxy proxy;
    proxy.SetColor(colour);
    return proxy.GetColor();
  }
  static glm::vec4 Colour(const char* name) { return Linear(GUILoader::GetInstance().GetColorVariable(name)); }
  Widget* Content(bool right) { return Menus().GetToolMenu()->FindByName(right ? "UserContentRight" : "UserContentLeft"); }
};

TEST_F(ToolBarTest, OneButtonPerToolInOrderElevenToARow) {
  Widget* list = Menus().GetToolList();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> expected;
  for (const auto& [name, order] : vxtest::ProbeTools())
    if (name != "ToolSelector") expected.push_back(name);
  ASSERT_EQ(list->GetChildren().size(), 12u);
  EXPECT_EQ(Menus().GetToolbar()->FindByName("ToolButtomTemplate"), nullptr);

  // The template's width and left offset: the pitch of the grid.
  const float pitch = 80.0f + 10.0f;
  for (size_t n = 0; n < expected.size(); ++n) {
    Widget* button = list->GetChildren()[n];
    auto* input = dynamic_cast<InputWidget*>(button);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(button->GetName(), expected[n] + " shown");
    EXPECT_EQ(input->GetAction(), "toolbuttom_action");
    EXPECT_EQ(input->GetArgument(), expected[n]);
    auto* label = dynamic_cast<Label*>(button->FindByName("ToolButtomLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetText(), expected[n] + " shown");
    EXPECT_EQ(Constraint(button, LayoutConstraint::TOP), static_cast<float>(n / 11) * pitch * 1.2f) << n;
    EXPECT_EQ(Constraint(button, LayoutConstraint::LEFT), static_cast<float>(n % 11) * pitch) << n;
  }
  // The 12th button starts the second row.
  EXPECT_EQ(Constraint(list->GetChildren()[11], LayoutConstraint::LEFT), 0.0f);
  EXPECT_GT(Constraint(list->GetChildren()[11], LayoutConstraint::TOP), 0.0f);
  // The mirror has its own copy.
  ASSERT_NE(Menus().GetPresenterToolbar(), nullptr);
  EXPECT_EQ(Menus().GetPresenterToolbar()->FindByName("ToolList")->GetChildren().size(), 12u);
}

TEST_F(ToolBarTest, UnavailableToolsAreTintedAndHeldToolsMarked) {
  // Tinted when the list is built.
  EXPECT_EQ(Tools().GetUnavailableToolNames(), std::vector<std::string>{"MeasuringTool shown"});
  EXPECT_EQ(Button("MeasuringTool")->GetProxy().GetColor(), Linear(glm::vec4(0.25f, 0.25f, 0.25f, 1.0f)));
  EXPECT_EQ(Button("LabelTool")->GetProxy().GetColor(), Linear(glm::vec4(1.0f)));

  Menus().UpdateToolLabels(true, "CountingTool");
  Menus().UpdateToolLabels(false, "CountingTool");
  Menus().UpdateToolLabels(false, "CameraTool");
  Menus().UpdateToolLabels(false, "CountingTool");
  vxtest::MenuDriver driver(*m_core);
  driver.Step();
  struct Case {
    const char* tool;
    bool right, left;
    const char* colour;
  };
  const Case cases[] = {
      {"CountingTool", true, true, "AccentBrightSolid"},
      {"CameraTool", false, false, "AccentSolid"},
      {"MeasuringTool", false, false, "AccentDarkerSolid"},
  };
  for (const Case& c : cases) {
    Widget* button = Button(c.tool);
    EXPECT_EQ(button->FindByName("RightToolLabel")->IsVisible(), c.right) << c.tool;
    EXPECT_EQ(button->FindByName("LeftToolLabel")->IsVisible(), c.left) << c.tool;
    EXPECT_EQ(button->GetProxy().GetColor(), Colour(c.colour)) << c.tool;
  }
  // The left hand remembers the tool it held before.
  EXPECT_EQ(Tools().GetPreviousTool(false)->GetName(), "CameraTool");
}

TEST_F(ToolBarTest, ClickSwitchesTheHandOfThePointer) {
  vxtest::MenuDriver driver(*m_core);
  driver.Layout();
  ASSERT_TRUE(driver.Click(Menus().GetToolbar(), "CameraTool shown", 1, 1));
  EXPECT_EQ(Tools().GetLeftToolName(), "CameraTool");
  // The switch completes the hands: the other hand takes the default tool.
  EXPECT_EQ(Tools().GetRightToolName(), "transformTool");
  ASSERT_TRUE(driver.Click(Menus().GetToolbar(), "LabelTool shown", 1, 0));
  EXPECT_EQ(Tools().GetRightToolName(), "LabelTool");
  EXPECT_EQ(Tools().GetLeftToolName(), "CameraTool");
  auto* name = dynamic_cast<Label*>(Menus().GetToolMenu()->FindByName("ToolNameLeft"));
  EXPECT_EQ(name->GetText(), "CameraTool shown");
  // A name no tool has changes nothing.
  Menus().UpdateToolLabels(true, "NoSuchTool");
  EXPECT_EQ(Tools().GetRightToolName(), "LabelTool");
}

TEST_F(ToolBarTest, AToolsPanelTakesOnlyItsHandsActions) {
  Menus().UpdateToolLabels(true, "RoiTool");
  Menus().UpdateToolLabels(false, "SWCTool");
  ASSERT_EQ(Content(true)->GetChildren().size(), 1u);
  Widget* rightPanel = Content(true)->GetChildren()[0];
  EXPECT_EQ(rightPanel->GetName(), "ProbePanel");
  vxtest::ActionRecorder all(*m_core->GetEventManager(), 255);
  vxtest::ActionRecorder toolMenu(*m_core->GetEventManager(), 4);
  vxtest::MenuDriver driver(*m_core);
  driver.Layout();

  ASSERT_TRUE(driver.Click(rightPanel, "ProbeButton", 2));
  ASSERT_EQ(ProbeLog::Get().actions.size(), 1u);
  EXPECT_EQ(ProbeLog::Get().actions[0].tool, "RoiTool");
  EXPECT_TRUE(ProbeLog::Get().actions[0].right);
  EXPECT_EQ(all.Named("probe_action").size(), 1u);
  EXPECT_TRUE(toolMenu.Named("probe_action").empty());

  ASSERT_TRUE(driver.Click(Content(false)->GetChildren()[0], "ProbeButton", 2, 1));
  ASSERT_EQ(ProbeLog::Get().actions.size(), 2u);
  EXPECT_EQ(ProbeLog::Get().actions[1].tool, "SWCTool");
  EXPECT_FALSE(ProbeLog::Get().actions[1].right);

  // Only the handler that asks hears the wrist menu.
  vxtest::SendGUIAction(*m_core->GetEventManager(), "wrist_selection_action", "1", 0, 0, false, 0, 32);
  ASSERT_EQ(ProbeLog::Get().actions.size(), 3u);
  EXPECT_EQ(ProbeLog::Get().actions[2].tool, "RoiTool");

  // A tool without a handler shows its description; the old panel stays
  // until the next update and the paused handler hears nothing more.
  const int deleted = ProbeLog::Get().panelsDeleted;
  Menus().UpdateToolLabels(true, "CutplaneTool");
  EXPECT_EQ(ProbeLog::Get().panelsDeleted, deleted);
  ASSERT_EQ(Content(true)->GetChildren().size(), 1u);
  auto* description = dynamic_cast<Label*>(Content(true)->GetChildren()[0]);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(description->GetText(), "What CutplaneTool does");
  vxtest::SendGUIAction(*m_core->GetEventManager(), "probe_action", "", 0, 0, false, 0, 8);
  EXPECT_EQ(ProbeLog::Get().actions.size(), 3u);
  driver.Step();
  EXPECT_EQ(ProbeLog::Get().panelsDeleted, deleted + 1);
}

TEST_F(ToolBarTest, MaximiseStartsATransitionOnlyWhenNoneRuns) {
  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  auto* label = dynamic_cast<Label*>(Menus().GetToolMenu()->FindByName("MinimizeMaximize"));
  ASSERT_NE(label, nullptr);
  auto minmax = [&] { vxtest::SendGUIAction(*m_core->GetEventManager(), "minmax", "", 0, 0, false, 0, 4); };
  struct Step {
    int before, after;
    const char* text;
  };
  const Step steps[] = {
      {VirtualDisplay::Normal, VirtualDisplay::ToDedicated, "<c#4C97BDFF>Maximize Menu</c>"},
      {VirtualDisplay::ToDedicated, VirtualDisplay::ToDedicated, "<c#4C97BDFF>Maximize Menu</c>"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(display.GetTransitionState(), s.before);
    minmax();
    EXPECT_EQ(display.GetTransitionState(), s.after);
    EXPECT_EQ(label->GetText(), s.text);
  }
  for (int i = 0; i < 100 && display.GetTransitionState() != VirtualDisplay::Dedicated; ++i) display.Update(0.1f);
  ASSERT_EQ(display.GetTransitionState(), VirtualDisplay::Dedicated);
  minmax();
  EXPECT_EQ(display.GetTransitionState(), VirtualDisplay::ToNormal);
  EXPECT_EQ(label->GetText(), "<c#4C97BDFF>Minimize Menu</c>");
  minmax();
  EXPECT_EQ(display.GetTransitionState(), VirtualDisplay::ToNormal);
}

TEST_F(ToolBarTest, OpeningAProjectRefreshesTheProjectToolsAndTheHands) {
  Menus().UpdateToolLabels(true, "CountingTool");
  Menus().UpdateToolLabels(false, "CutplaneTool");
  const int loaded = ProbeLog::Get().menusLoaded;
  Widget* oldDescription = Content(false)->GetChildren()[0];
  Menus().OnProjectOpened(1);
  EXPECT_EQ(ProbeLog::Get().projectOpened,
            (std::vector<std::string>{"SWCTool R", "SWCTool L", "transformTool R", "transformTool L", "RoiTool R",
                                      "RoiTool L", "MeshCorrectorTool R", "MeshCorrectorTool L"}));
  // Both hands' parts of the tool menu are built again.
  EXPECT_EQ(ProbeLog::Get().menusLoaded, loaded + 1);
  ASSERT_EQ(Content(false)->GetChildren().size(), 1u);
  EXPECT_NE(Content(false)->GetChildren()[0], oldDescription);
  EXPECT_EQ(Tools().GetRightToolName(), "CountingTool");
  EXPECT_EQ(Tools().GetLeftToolName(), "CutplaneTool");
}

TEST_F(ToolBarTest, RadialToolsTakeTheirHandsRadialView) {
  std::shared_ptr<Tool> counting = Tools().GetToolFactory().GetLeftTool("CountingTool");
  ASSERT_NE(counting->GetRadialMenu(), nullptr);
  Widget* own = Menus().GetRadialMenuRoot(false);
  ASSERT_NE(own, nullptr);
  m_core->GetVirtualDisplay()->SetViewVisible(4, true);
  Menus().UpdateToolLabels(false, "CountingTool");
  EXPECT_FALSE(m_core->GetVirtualDisplay()->IsViewVisible(4));
  EXPECT_EQ(Menus().GetRadialMenuRoot(false), counting->GetRadialMenu()->GetPanel());
  // When the tools go, the view shows the machine's own panel again.
  Menus().SetToolchain(nullptr);
  m_toolchain.reset();
  counting.reset();
  EXPECT_EQ(Menus().GetRadialMenuRoot(false), own);
}

}  // namespace

namespace {

class ToolVoiceTest : public vxtest::ToolMenuSessionTest {
 protected:
  VoiceCmd::VoiceCommandManager& Voice() { return *m_core->GetVoiceCommandManager(); }
  bool Say(const std::string& phrase) { return Voice().SendCommand(phrase, *m_core->GetEventManager()); }
  std::string RightName() {
    auto* label = dynamic_cast<Label*>(Menus().GetToolMenu()->FindByName("ToolNameRight"));
    return label ? label->GetText() : "";
  }
};

// The tools' phrases are the default state's grammar and the tool command's
// pattern; a phrase puts its tool into the right hand, or into the left one
// when only that hand is there. Phrases that are no words, and a repeated
// one, are left out.
TEST_F(ToolVoiceTest, APhrasePutsItsToolIntoAHand) {
  const std::map<std::string, std::string> phrases = {
      {"cut plane", "CutplaneTool"}, {"trace", "SWCTool"}, {"label", "LabelTool"}, {"camera", "CameraTool"}};
  EXPECT_EQ(Menus().GetToolPhrases(), phrases);
  EXPECT_EQ(Voice().GetGrammarRegistry()->BuildStateRule(VoiceCmd::DefaultCommands)->ToJsgfRule(true),
            "public <DefaultCommands> = ((cut plane|trace|label|camera))");

  ASSERT_NE(Tools().GetRightToolName(), "CutplaneTool");
  EXPECT_TRUE(Say("cut plane"));
  EXPECT_EQ(Tools().GetRightToolName(), "CutplaneTool");
  EXPECT_EQ(RightName(), "CutplaneTool shown");
  EXPECT_NE(Tools().GetLeftToolName(), "CutplaneTool");
  // Not tool phrases any more: the list the tools replaced, and the phrases left out.
  for (const char* phrase : {"transform", "slicer", "draw (fast)", "Measure", "draw"}) EXPECT_FALSE(Say(phrase)) << phrase;
  EXPECT_EQ(Tools().GetRightToolName(), "CutplaneTool");

  QX::VR::DeviceList devices;
  Tools().OnControllersChanged(devices, m_left, nullptr);
  EXPECT_TRUE(Say("camera"));
  EXPECT_EQ(Tools().GetLeftToolName(), "CameraTool");
}

// Said aloud: the recogniser hears the phrase in the tools' grammar and the
// right hand takes the tool.
TEST_F(ToolVoiceTest, ASpokenPhraseReachesTheHand) {
  const vxtest::SpokenCommands* spoken = vxtest::SpokenCommands::Get();
  ASSERT_NE(spoken, nullptr) << vxtest::SpokenCommands::Error();
  ASSERT_NE(Tools().GetRightToolName(), "CutplaneTool");
  EXPECT_TRUE(vxtest::SpeakTo(Voice(), spoken->Wav("cut plane"),
                              [&] { return Tools().GetRightToolName() == "CutplaneTool"; }))
      << "last phrase: " << Voice().GetLastPhrase();
  EXPECT_EQ(RightName(), "CutplaneTool shown");
}

// Every tool of the shipped list that declares a phrase has it, and the
// recogniser knows every word of them: one unknown word would lose the
// whole grammar.
TEST_F(ToolVoiceTest, TheShippedToolPhrasesAreAllWordsTheRecogniserKnows) {
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
  auto shipped = std::make_shared<Toolchain>(m_core.get());
  shipped->Init();
  Menus().SetToolchain(shipped);
  size_t declared = 0;
  for (const auto& [name, order] : shipped->GetToolFactory().GetToolNames()) {
    const std::shared_ptr<Tool> tool = shipped->GetToolFactory().FindRightTool(name);
    if (tool && !tool->GetVoiceCommand().empty()) ++declared;
  }
  EXPECT_GE(declared, 17u);
  EXPECT_EQ(Menus().GetToolPhrases().size(), declared);
  Voice().InitVoiceController(std::make_unique<SphinxVoiceController>("", std::make_unique<vxtest::WavCapture>()));
  ASSERT_TRUE(static_cast<SphinxVoiceController*>(Voice().GetController())->IsInitialised());
  EXPECT_TRUE(Voice().UpdateGrammarRule(VoiceCmd::DefaultCommands));
  Menus().SetToolchain(m_toolchain);
}

}  // namespace
