// MenuStateMachine: the tool bar, the tool menu, the radial roots and the
// mirror's tool panels.
#include <algorithm>
#include <string>
#include <vector>

#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "sphinxvoicecontroller/grammarrule.h"
#include "sphinxvoicecontroller/voicecommandmanager.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "toolchain/toolmenuhandler.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr char kToolbarLayout[] = "Toolbar.xml";
constexpr char kToolMenuLayout[] = "Toolmenu.xml";
// Tool buttons per row of the tool bar; rows lie this much farther apart
// than the buttons of a row.
constexpr int kToolsPerRow = 11;
constexpr float kToolRowSpread = 1.2f;
// Tools whose radial menu takes the hand's radial view when a hand takes them.
constexpr const char* kRadialTools[] = {"RoiTool", "CountingTool", "MeshCorrectorTool"};
// Tools whose menu handlers keep project state.
constexpr const char* kProjectTools[] = {"SWCTool", "transformTool", "RoiTool", "MeshCorrectorTool"};
// RebuildToolList writes one of these two into a button's colour; StyleToolButton writes named
// theme colours into the same place, so whichever ran last is what shows.
const glm::vec4 kAvailableTint(1.0f);
const glm::vec4 kUnavailableTint(0.25f, 0.25f, 0.25f, 1.0f);

// A tool button's value: the name of its tool.
std::string ToolOf(Widget* button) {
  // A widget that is not an InputWidget carries no value and gives an empty name.
  const auto* input = dynamic_cast<InputWidget*>(button);
  return input ? input->GetArgument() : std::string();
}

// The widgets of one hand in a tool menu.
struct HandWidgets {
  // Each pointer stays null when the layout lacks the widget or it has another type, so users of
  // this struct test them one by one.
  Label* name = nullptr;
  Widget* icon = nullptr;
  Widget* content = nullptr;
};

// The side is appended to the widget names, so the right hand gives "ToolNameRight",
// "ToolIconRight" and "UserContentRight". The local tool menu and the mirror's come from the same
// layout, which is why one search serves both. Without a menu all three pointers are null.
HandWidgets FindHand(Widget* menu, bool right) {
  HandWidgets hand;
  if (!menu) return hand;
  const std::string side = right ? "Right" : "Left";
  hand.name = dynamic_cast<Label*>(FindLayoutWidget(menu, kToolMenuLayout, "ToolName" + side));
  hand.icon = FindLayoutWidget(menu, kToolMenuLayout, "ToolIcon" + side);
  hand.content = FindLayoutWidget(menu, kToolMenuLayout, "UserContent" + side);
  return hand;
}

// The tool's name and icon in a hand's widgets.
void ShowToolTexts(const HandWidgets& hand, const Tool& tool) {
  std::string icon, displayName, description;
  tool.GetTexts(icon, displayName, description);
  if (hand.name) hand.name->SetText(displayName, false);
  if (!hand.icon) return;
  // The icon is swapped inside the widget's existing material instance. Clearing first leaves the
  // new texture as the only one; without it the old icon would stay in front of the list.
  if (const std::shared_ptr<QX::MaterialInstance>& material = hand.icon->GetProxy().GetMaterial()) {
    std::vector<std::shared_ptr<QX::Texture>>& textures = material->GetTextures();
    textures.clear();
    textures.push_back(QX::TextureManager::GetInstance().GetTexture(icon, true));
  }
  hand.icon->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable("AccentSolid"));
}

// Words of lower-case letters, digits and apostrophes, one blank between
// two: what the recogniser's dictionary holds, and nothing that a regular
// expression or a grammar would read as syntax.
bool IsSpokenPhrase(const std::string& phrase) {
  // Refusing a leading blank here is also what makes phrase[i - 1] below valid: a blank can then
  // only be met at index 1 or later.
  if (phrase.empty() || phrase.front() == ' ' || phrase.back() == ' ') return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    const char c = phrase[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'';
    // A blank passes only after a character that is not a blank. "brush two" is accepted; "brush
    // two" fails at the second blank, and "Brush" fails at its capital.
    if (!word && !(c == ' ' && phrase[i - 1] != ' ')) return false;
  }
  return true;
}

}  // namespace

// The chain is stored first because both builders read it. The event manager and the core must be
// there by now: without the first the panels are built but get no input, without the second no
// phrases are made.
void MenuStateMachine::SetToolchain(std::shared_ptr<Toolchain> toolchain) {
  m_toolchain = std::move(toolchain);
  BuildToolbar(m_eventManager);
  BuildToolVoiceCommands();
}

// Starts from an empty phrase table each time, so phrases of an earlier tool chain are no longer
// matched. The grammar and the command pattern come from the same group, which keeps what is
// listened for and what is recognised as a tool command in step.
void MenuStateMachine::BuildToolVoiceCommands() {
  m_toolPhrases.clear();
  m_toolVoiceRule.reset();
  VoiceCmd::VoiceCommandManager* voice = m_core ? m_core->GetVoiceCommandManager() : nullptr;
  if (!voice || !m_toolchain) return;
  const ToolFactory& factory = m_toolchain->GetToolFactory();
  auto phrases = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Alternatives, true);
  for (const auto& [name, order] : factory.GetToolNames()) {
    // Only the right hand's tool is asked for its phrase; the table keeps the tool's name, which
    // serves for either hand.
    const std::shared_ptr<Tool> tool = factory.FindRightTool(name);
    const std::string phrase = tool ? tool->GetVoiceCommand() : std::string();
    if (phrase.empty()) continue;
    if (!IsSpokenPhrase(phrase)) {
      LOG_WITH_POSITION(LOG_WARNING, "The voice command \"%s\" of the tool %s is not words; the tool has none.",
                        phrase.c_str(), name.c_str());
      continue;
    }
    // Two tools with one phrase: the first in tool order has it.
    if (m_toolPhrases.emplace(phrase, name).second) phrases->AddPhrase(phrase);
  }
  // With no usable phrase nothing is registered, so no empty rule reaches the grammar.
  if (m_toolPhrases.empty()) return;
  m_toolVoiceRule = std::make_shared<VoiceCmd::GrammarGroup>(VoiceCmd::GrammarGroup::Sequence, false);
  m_toolVoiceRule->AddChild(phrases);
  voice->GetGrammarRegistry()->RegisterRule(VoiceCmd::DefaultCommands, m_toolVoiceRule);
  voice->SetCommandRegex(VoiceCmd::VoiceCommandManager::kToolCommand, m_toolVoiceRule->ToRegex());
  // Without a recogniser yet, it takes the grammar when it is made.
  if (voice->GetController()) voice->UpdateGrammarRule(VoiceCmd::DefaultCommands);
}

// Looks the spoken phrase up in the table made by BuildToolVoiceCommands and hands the tool over
// as a tool bar click would. The right hand is chosen when it has a controller and also when
// neither hand has one; the left only when it alone has one.
void MenuStateMachine::EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) {
  // Commands with another id are left alone, and the size test protects the read of group 1 below.
  if (command.m_commandId != VoiceCmd::VoiceCommandManager::kToolCommand || command.m_groups.size() < 2 ||
      !m_toolchain)
    return;
  const auto found = m_toolPhrases.find(command.m_groups[1]);
  if (found == m_toolPhrases.end()) return;
  // A spoken choice has no pointer to tell the hand.
  const bool right = m_toolchain->GetRightController() || !m_toolchain->GetLeftController();
  UpdateToolLabels(right, found->second);
}

Widget* MenuStateMachine::CloneRadialTemplate() const {
  return m_radialTemplate ? m_radialTemplate->DeepClone() : nullptr;
}

// Only the pointer changes; the root shown before is not deleted, as it belongs to the machine or
// to a radial component. A component must call ForgetRadialMenuRoot before its panel goes, or the
// pointer kept here would dangle.
void MenuStateMachine::SetRadialMenuRoot(Widget* root, bool right) {
  (right ? m_rightRadialRoot : m_leftRadialRoot) = root;
}

void MenuStateMachine::ForgetRadialMenuRoot(const Widget* panel) {
  // Without this test a null panel would match a hand that has no root and change it.
  if (!panel) return;
  if (m_leftRadialRoot == panel) m_leftRadialRoot = m_ownLeftRadial;
  if (m_rightRadialRoot == panel) m_rightRadialRoot = m_ownRightRadial;
}

void MenuStateMachine::DetachChildren(Widget* panel) {
  if (!panel) return;
  // A copy of the list, because RemoveChild changes the panel's own list while the loop runs. The
  // children are only queued, so pointers to them held further up the current call stay valid
  // until the next Update.
  const std::vector<Widget*> children = panel->GetChildren();
  for (Widget* child : children) m_widgetsToDelete.push_back(panel->RemoveChild(child));
}

// Replaces the tool bar, the tool menu and the mirror's copies of both. The tool bar's buttons are
// cloned from a template in the layout, tinted, and only then is the whole bar cloned for the
// mirror, so the mirror starts with the same buttons.
void MenuStateMachine::BuildToolbar(QX::EventManager* events) {
  GUILoader& loader = GUILoader::GetInstance();
  delete m_toolbar;
  // The list is a child of the tool bar just deleted, so the pointer must not outlive it.
  m_toolList = nullptr;
  m_toolbar = loader.LoadDOC(kToolbarLayout);
  // Mask 2 here and mask 4 for the tool menu together make the 6 with which the machine listens.
  if (m_toolbar && events) m_toolbar->RegisterInput(events, 2);
  delete m_toolMenu;
  m_toolMenu = loader.LoadDOC(kToolMenuLayout);
  if (m_toolMenu && events) m_toolMenu->RegisterInput(events, 4);
  delete m_presenterToolMenu;
  // The mirror's tool menu is never registered for input here: it only shows what the presenter
  // holds.
  m_presenterToolMenu = loader.LoadDOC(kToolMenuLayout);
  delete m_presenterToolbar;
  m_presenterToolbar = nullptr;
  // The mirror's tool menu is new: the presenter's tools go in again.
  m_presenterRightTool.clear();
  m_presenterLeftTool.clear();
  if (!m_toolbar) return;

  // Once removed, the template no longer belongs to the tool bar and is deleted at the end of the
  // build, after the last clone.
  Widget* buttonTemplate = m_toolbar->RemoveChildByName("ToolButtomTemplate");
  if (!buttonTemplate) LogMessage(LOG_WARNING, "The layout %s has no widget named ToolButtomTemplate.", kToolbarLayout);
  // The tool bar was registered with the template still inside it, so the template has to be
  // withdrawn separately.
  if (buttonTemplate) buttonTemplate->UnregisterInput();
  m_toolList = FindLayoutWidget(m_toolbar, kToolbarLayout, "ToolList");
  if (m_toolList) m_toolList->DeleteChildren();

  if (m_toolList && buttonTemplate && m_toolchain) {
    QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("SpriteTextured.fs", "SpriteTextured.vs");
    const ToolFactory& factory = m_toolchain->GetToolFactory();
    const std::vector<LayoutConstraint> constraints = buttonTemplate->GetLayoutConstraints();
    // The first and last constraints give the pitch; the third and fourth
    // place a button (row and column).
    const float g = constraints.empty() ? 0.0f : constraints.front().value;
    const float h = constraints.empty() ? 0.0f : constraints.back().value;
    const float pitch = h + g;
    // Counts the buttons made, not the names visited, so a tool that is skipped leaves no gap in
    // the rows.
    int n = 0;
    for (const auto& [name, order] : factory.GetOfferedToolNames()) {
      const std::shared_ptr<Tool> tool = m_toolchain->GetToolFactory().GetRightTool(name);
      if (!tool) continue;
      std::string icon, displayName, description;
      tool->GetTexts(icon, displayName, description);
      Widget* button = buttonTemplate->DeepClone();
      const std::vector<LayoutConstraint> own = button->GetLayoutConstraints();
      if (own.size() >= 4) {
        // The integer division comes before the cast. Button 13 lies in row 13 / 11 = 1 and column
        // 13 % 11 = 2, so with a pitch of 0.1 it gets 0.12 here and 0.2 in the next call. A
        // template with fewer than four constraints leaves the button where the template was.
        button->SetLayoutConstraint(own[2].kind, own[2].unit,
                                    static_cast<float>(n / kToolsPerRow) * pitch * kToolRowSpread);
        button->SetLayoutConstraint(own[3].kind, own[3].unit, static_cast<float>(n % kToolsPerRow) * pitch);
      }
      if (shader) {
        // A material of its own for each button, so that setting one icon does not touch the
        // texture list of another.
        const std::shared_ptr<QX::Material> material =
            QX::MaterialLibrary::GetInstance().NewMaterial("AutoGenerated Material", shader);
        if (material) {
          std::shared_ptr<QX::MaterialInstance> instance = material->NewInstance("AutoGenerated Material");
          instance->GetTextures().push_back(QX::TextureManager::GetInstance().GetTexture(icon, true));
          button->GetProxy().SetMaterial(instance);
        }
      }
      if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(button, kToolbarLayout, "ToolButtomLabel")))
        label->SetText(displayName, false);
      // The name is what gets compared with the list of unavailable tools, while the argument set
      // below is the tool's factory name, which a click passes on and ToolOf reads. The two must
      // not be mixed up.
      button->SetName(displayName);
      if (auto* input = dynamic_cast<InputWidget*>(button)) {
        input->SetAction("toolbuttom_action");
        input->SetArgument(name);
      }
      m_toolList->AddChild(button);
      ++n;
    }
  }
  delete buttonTemplate;
  // Has to run before the clone below, which takes over the tints.
  if (m_toolList) RebuildToolList();
  m_presenterToolbar = m_toolbar->DeepClone();
  // The tool bar was registered before its buttons existed, so the filled list is registered again
  // with the same mask.
  if (m_toolList && events) m_toolList->RegisterInput(events, 2);
  // The styler reads the hands' tool names when it is called, not when it is made, so it need not
  // be rebuilt when a hand changes its tool.
  m_toolButtonStyler = [this](Widget* button) {
    if (!m_toolchain) return;
    StyleToolButton(button, m_toolchain->GetRightToolName(), m_toolchain->GetLeftToolName());
  };
  m_presenterToolButtonStyler = [this](Widget* button) {
    StyleToolButton(button, m_presenterRightTool, m_presenterLeftTool);
  };
}

// Shows the mark of each hand that holds the button's tool and picks the colour in order of
// weight: a held tool's bright colour is set last and so wins over the darker one of an
// unavailable tool.
void MenuStateMachine::StyleToolButton(Widget* button, const std::string& right, const std::string& left) const {
  if (!button) return;
  const GUILoader& loader = GUILoader::GetInstance();
  const std::string tool = ToolOf(button);
  if (Widget* mark = button->FindByName("RightToolLabel")) mark->SetVisible(tool == right);
  if (Widget* mark = button->FindByName("LeftToolLabel")) mark->SetVisible(tool == left);
  std::vector<std::string> unavailable;
  if (m_toolchain) unavailable = m_toolchain->GetUnavailableToolNames();
  const bool off = std::find(unavailable.begin(), unavailable.end(), button->GetName()) != unavailable.end();
  button->GetProxy().SetColor(loader.GetColorVariable(off ? "AccentDarkerSolid" : "AccentSolid"));
  // A hidden button is disabled as well.
  button->SetEnabled(button->IsVisible());
  if (tool == right || tool == left) button->GetProxy().SetColor(loader.GetColorVariable("AccentBrightSolid"));
}

void MenuStateMachine::StylePresenterToolButtons() {
  // The mirror's tool bar is a clone, so its list has to be found by name; m_toolList points into
  // the local bar.
  Widget* list = m_presenterToolbar ? m_presenterToolbar->FindByName("ToolList") : nullptr;
  if (!list || !m_presenterToolButtonStyler) return;
  for (Widget* button : list->GetChildren()) m_presenterToolButtonStyler(button);
}

void MenuStateMachine::RebuildToolList() {
  // Cleared even when there is no tool chain or list to work on, so the request is not repeated
  // each time.
  m_toolListDirty = false;
  if (!m_toolchain || !m_toolList) return;
  m_toolchain->RebuildUnavailableToolList();
  const std::vector<std::string> unavailable = m_toolchain->GetUnavailableToolNames();
  for (Widget* button : m_toolList->GetChildren()) {
    const bool off = std::find(unavailable.begin(), unavailable.end(), button->GetName()) != unavailable.end();
    button->GetProxy().SetColor(off ? kUnavailableTint : kAvailableTint);
  }
}

void MenuStateMachine::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  if (action.action == "toolbuttom_action") {
    // Pointer 0 is the right hand; any other pointer counts as the left.
    UpdateToolLabels(action.pointer == 0, action.argument);
    return;
  }
  if (action.action != "minmax" || !m_display) return;
  auto* label = dynamic_cast<Label*>(m_toolMenu ? m_toolMenu->FindByName("MinimizeMaximize") : nullptr);
  // The button toggles between the two display modes, and its label then offers the way back:
  // after leaving Dedicated it reads "Minimize Menu". A click during a transition changes neither
  // the mode nor the label.
  switch (m_display->GetTransitionState()) {
    case VirtualDisplay::Dedicated:
      m_display->StartTransitionToNormalMode();
      if (label) label->SetText("<c#4C97BDFF>Minimize Menu</c>", false);
      break;
    case VirtualDisplay::Normal:
      m_display->StartTransitionToDedicatedMode();
      if (label) label->SetText("<c#4C97BDFF>Maximize Menu</c>", false);
      break;
    default:
      // A transition is under way.
      break;
  }
}

// Finds the handler through the tool the chain holds for that hand, so it must be called before
// the hand gets another tool.
void MenuStateMachine::PauseToolMenuHandler(bool right) {
  if (!m_toolchain) return;
  const std::string& name = right ? m_toolchain->GetRightToolName() : m_toolchain->GetLeftToolName();
  if (name.empty()) return;
  const std::shared_ptr<Tool> tool = right ? m_toolchain->GetRightTool() : m_toolchain->GetLeftTool();
  if (ToolMenuHandler* handler = tool ? tool->GetMenuHandler() : nullptr) handler->SetPaused(true);
}

void MenuStateMachine::UpdateToolLabels(bool right, const std::string& toolName) {
  // A copy: the name may be the tool chain's own, which the switch changes.
  const std::string name = toolName;
  // The radial view of the old tool is hidden first: 5 for the right hand, 4 for the left.
  if (m_display) m_display->SetViewVisible(right ? 5 : 4, false);
  // Must come before SetRightTool or SetLeftTool below; afterwards the chain would name the new
  // tool and the old handler would keep running.
  PauseToolMenuHandler(right);
  if (!m_toolchain) return;
  const HandWidgets hand = FindHand(m_toolMenu, right);
  ToolFactory& factory = m_toolchain->GetToolFactory();
  const std::shared_ptr<Tool> tool = right ? factory.GetRightTool(name) : factory.GetLeftTool(name);
  if (!tool) {
    LogMessage(LOG_WARNING, "No tool named \"%s\" to put into the %s hand.", name.c_str(), right ? "right" : "left");
    return;
  }
  if (right) {
    m_toolchain->SetRightTool(tool);
  } else {
    m_toolchain->SetLeftTool(tool);
  }
  ShowToolTexts(hand, *tool);
  // Comparing a std::string with the array's entries compares the text, not the pointers.
  if (std::find(std::begin(kRadialTools), std::end(kRadialTools), name) != std::end(kRadialTools)) {
    if (RadialMenuComponent* radial = tool->GetRadialMenu()) radial->RegisterPanel(right);
  }
  if (!hand.content) return;
  // Input is withdrawn while the old children are still attached, because they are about to be
  // deleted and must not stay registered.
  hand.content->UnregisterInput();
  DetachChildren(hand.content);

  // The panel and its handler share the hand's bit, so a handler hears its own hand's panel and
  // not the other's.
  const uint8_t handMask = right ? 8 : 16;
  if (ToolMenuHandler* handler = tool->GetMenuHandler()) {
    if (Widget* panel = handler->LoadMenu()) {
      if (m_eventManager) panel->RegisterInput(m_eventManager, handMask);
      hand.content->AddChild(panel);
    }
    uint8_t mask = handMask;
    // The extra bits are added to the hand's own. A right-hand handler that wants the wrist menu
    // listens with 8 + 32 = 40; a left-hand one that wants both listens with 16 + 32 + 1 = 49.
    if (handler->WantsWristMenuActions()) mask |= 32;
    if (handler->WantsApplicationActions()) mask |= 1;
    if (m_eventManager) handler->Subscribe(*m_eventManager, mask);
  } else {
    // A tool without a menu handler shows its description in place of a panel.
    std::string icon, displayName, description;
    tool->GetTexts(icon, displayName, description);
    auto* label = new Label();
    label->SetName("");
    label->SetAlignment(GlyphBatch::LEFT | GlyphBatch::BOTTOM);
    label->SetTextAndStyle(description, TextEngine::GetInstance().GetStyleIndex("Large"), false);
    label->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.1f);
    label->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::ABS, 0.15f);
    label->AddLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::ABS, 0.0f);
    label->AddLayoutConstraint(LayoutConstraint::HEIGHT, LayoutConstraint::ABS, 0.0f);
    hand.content->AddChild(label);
  }
  if (m_display && m_toolMenu) {
    const GUISurface surface = m_display->GetSurface(2);
    // An immediate pass with no time elapsed, at the size of view 2, which shows this menu, so the
    // new content is laid out without waiting for the frame's own update.
    m_toolMenu->Update(GUIScreenInfo::ForPixels(surface.width, surface.height, m_display->GetDPI()), 0.0f, true);
  }
}

void MenuStateMachine::ResetProjectTools() {
  if (!m_toolchain) return;
  ToolFactory& factory = m_toolchain->GetToolFactory();
  for (const char* name : kProjectTools) {
    // Each hand has its own tool and so its own handler; both are reset whether or not a hand
    // holds the tool.
    for (const bool right : {true, false}) {
      const std::shared_ptr<Tool> tool = right ? factory.FindRightTool(name) : factory.FindLeftTool(name);
      if (ToolMenuHandler* handler = tool ? tool->GetMenuHandler() : nullptr) handler->OnProjectOpened();
    }
  }
}

void MenuStateMachine::OnProjectOpened(int channelCount) {
  BuildWristMenu(channelCount, m_core && m_core->HasAttachedProject());
  if (!m_toolchain) return;
  // The handlers are reset before the labels are refreshed, since UpdateToolLabels loads their
  // menus again and should find them in the new project's state.
  ResetProjectTools();
  // Putting the same tool in again rebuilds its panel and subscription. The argument is the
  // chain's own string, the case for which UpdateToolLabels takes a copy.
  if (!m_toolchain->GetRightToolName().empty()) UpdateToolLabels(true, m_toolchain->GetRightToolName());
  if (!m_toolchain->GetLeftToolName().empty()) UpdateToolLabels(false, m_toolchain->GetLeftToolName());
}

// Shows the presenter's tool through the local factory's tool of that name, without giving it to a
// local hand or subscribing its handler.
void MenuStateMachine::UpdatePresenterToolLabels(bool right) {
  if (!m_presenterToolMenu || !m_toolchain) return;
  const HandWidgets hand = FindHand(m_presenterToolMenu, right);
  const std::string& name = right ? m_presenterRightTool : m_presenterLeftTool;
  if (name.empty()) return;
  ToolFactory& factory = m_toolchain->GetToolFactory();
  const std::shared_ptr<Tool> tool = right ? factory.GetRightTool(name) : factory.GetLeftTool(name);
  if (!tool) {
    WarnMirror("the presenter holds an unknown tool \"" + name + "\"");
    return;
  }
  ShowToolTexts(hand, *tool);
  // Accepts a hand without a content widget, so the test for one can follow.
  DetachChildren(hand.content);
  ToolMenuHandler* handler = tool->GetMenuHandler();
  if (!handler || !hand.content) return;
  // A copy, because the handler's own panel may be in use in the local tool menu and a widget has
  // one parent. When the handler makes none, the hand's content stays empty.
  if (Widget* copy = handler->CreateMenuCopy()) hand.content->AddChild(copy);
}
