/*
 * Runs the settings menu: it loads the frame and the layouts of all five tabs once, then shows one
 * tab by moving that tab's list widget into the frame. Build ends in RebuildTab, and each accepted
 * tab click reaches it again through SelectTab. RebuildTab clears the handler map, swaps the
 * lists, registers the close and tab handlers and lets the tab's Fill method add its own. GUI
 * actions arrive at EventReceiver_OnEvent, which dispatches them through that map. m_currentTab
 * selects the layout, the Fill method and the name Find searches under, so it is set before a
 * rebuild.
 */
#include "menustates/configmenustate.h"

#include <cstdio>
#include <limits>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "statesync/worldstate.h"

namespace {

constexpr char kLayout[] = "ConfigMenu.xml";
constexpr char kTabContent[] = "TabContent";
constexpr char kScrollingList[] = "ScrollingList";

// Indexed by the Tab value, so the rows must stay in the order of the enum. The button string is
// both the widget's name and the action name its handler is registered under.
const ConfigMenuState::TabInfo kTabs[ConfigMenuState::kTabCount] = {
    {"button_generalTab", "GeneralLabel", "General", "ConfigMenu_General.xml"},
    {"button_octreeTab", "OctreeLabel", "Rendering", "ConfigMenu_Octree.xml"},
    {"button_captureTab", "VideoLabel", "Video", "ConfigMenu_VideoCapture.xml"},
    {"button_audioTab", "AudioLabel", "Audio", "ConfigMenu_Audio.xml"},
    {"button_controllerTab", "ControllerLabel", "Controller", "ConfigMenu_Controller.xml"},
};

const char* const s_tabButtonNames[] = {"button_octreeTab", "button_captureTab", "button_audioTab",
                                        "button_generalTab", "button_controllerTab"};

constexpr int kValueStyle = 4;

void SetButtonLook(Widget* button, const char* colourVariable, bool lineVisible) {
  if (!button) return;
  button->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(colourVariable));
  if (Widget* line = FindLayoutWidget(button, kLayout, "ActiveLine")) line->SetVisible(lineVisible);
}

}  // namespace

const ConfigMenuState::TabInfo& ConfigMenuState::GetTabInfo(Tab tab) {
  return kTabs[tab];
}

std::string ConfigMenuState::HighlightedText(Tab tab) {
  return std::string("<b><c#e89c38ff>") + kTabs[tab].text + "</c></b>";
}

ConfigMenuState::ConfigMenuState(MenuStateMachine* machine) : MenuState(machine) {
  SetPaused(false);
}

ConfigMenuState::~ConfigMenuState() {
  // The shown list belongs to the menu root (deleted by the base); every
  // other list is still inside its own layout.
  delete m_audioInputItemTemplate;
  delete m_audioOutputItemTemplate;
  for (Widget* layout : m_tabLayouts) delete layout;
}

void ConfigMenuState::Build() {
  Core* core = GetCore();
  if (QX::EventManager* events = core ? core->GetEventManager() : nullptr)
    events->Subscribe<QX::BasicEvents::GUIAction>(this, 0xFF);
  GUILoader& loader = GUILoader::GetInstance();
  m_root = loader.LoadDOC(kLayout);
  // All layouts are loaded up front, because RebuildTab takes lists out of them and puts them
  // back; a list keeps its widgets while another tab is shown.
  for (int t = 0; t < kTabCount; ++t) m_tabLayouts[t] = loader.LoadDOC(kTabs[t].layout);
  m_audioInputItemTemplate = loader.LoadDOC("AudioInputListItem.xml");
  m_audioOutputItemTemplate = loader.LoadDOC("AudioOutputListItem.xml");
  ResetTabButtons();
  HighlightTab(General);
  RebuildTab();
}

void ConfigMenuState::Update(float dt, QX::Camera* /*camera*/) {
  if (m_currentTab == General) FollowSharedCut();
  if (m_currentTab == Audio) PollAudioDevices(dt);
}

void ConfigMenuState::Close() {
  m_stateMachine->PopState();
}

// Resets every button without asking which one was highlighted; writing the plain text also
// removes the markup HighlightTab put in the label. It must run before HighlightTab, or it would
// undo the new highlight.
void ConfigMenuState::ResetTabButtons() {
  if (!m_root) return;
  for (const char* name : s_tabButtonNames)
    SetButtonLook(FindLayoutWidget(m_root, kLayout, name), "FaintBackground", true);
  for (const TabInfo& tab : kTabs)
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, tab.label)))
      label->SetText(tab.text, false);
}

void ConfigMenuState::HighlightTab(Tab tab) {
  if (!m_root) return;
  Widget* button = FindLayoutWidget(m_root, kLayout, kTabs[tab].button);
  SetButtonLook(button, "Background", false);
  if (auto* label =
          dynamic_cast<Label*>(button ? FindLayoutWidget(button, kLayout, kTabs[tab].label) : nullptr))
    label->SetText(HighlightedText(tab), false);
}

// Choosing the tab that is already shown rebuilds it too, which is how a "refresh" makes an open
// Rendering tab fill its widgets again.
void ConfigMenuState::SelectTab(Tab tab, const QX::BasicEvents::GUIAction& action) {
  // The application asks an open Rendering tab to show a changed room this way.
  if (tab == Rendering && action.argument == "refresh" && m_currentTab != Rendering) return;
  ResetTabButtons();
  HighlightTab(tab);
  m_currentTab = tab;
  RebuildTab();
}

void ConfigMenuState::RebuildTab() {
  m_eventHandlers.clear();
  if (!m_root) return;
  Core* core = GetCore();
  QX::EventManager* events = core ? core->GetEventManager() : nullptr;
  Widget* content = FindLayoutWidget(m_root, kLayout, kTabContent);
  if (!content) return;
  // Input is taken off the container before its children change and registered again once the new
  // list is in, unless the menu is paused.
  content->UnregisterInput();
  // Each list has one owner: the container while shown, its layout otherwise.
  if (Widget* shown = content->RemoveChildByName(kScrollingList)) {
    // m_shownListTab is still -1 on the first build, so a list that came with the frame layout
    // itself has no tab to return to and is deleted.
    if (m_shownListTab >= 0 && m_tabLayouts[m_shownListTab])
      m_tabLayouts[m_shownListTab]->AddChild(shown);
    else
      delete shown;
  }
  m_shownListTab = -1;
  // The old list has to be back home by now: when the same tab is rebuilt, this lookup takes out
  // the very list that was just returned.
  Widget* layout = m_tabLayouts[m_currentTab];
  Widget* list = layout ? layout->RemoveChildByName(kScrollingList) : nullptr;
  if (!list)
    LogMessage(LOG_WARNING, "The layout %s has no widget named %s.", kTabs[m_currentTab].layout,
               kScrollingList);
  if (list) {
    content->AddChild(list);
    m_shownListTab = m_currentTab;
  }
  if (m_currentTab == Audio) {
    m_inputListDirty = true;
    m_outputListDirty = true;
  }
  if (events && !IsPaused()) content->RegisterInput(events, 1);
  // No snapping: the smallest positive normal float.
  if (auto* scroll = dynamic_cast<ScrollWindow*>(list))
    scroll->SetSnapInterval(std::numeric_limits<float>::min());

  m_eventHandlers["volaction_close"] = [this](const QX::BasicEvents::GUIAction&) {
    m_stateMachine->PopState();
  };
  for (int t = 0; t < kTabCount; ++t) {
    const Tab tab = static_cast<Tab>(t);
    m_eventHandlers[kTabs[t].button] = [this, tab](const QX::BasicEvents::GUIAction& action) {
      SelectTab(tab, action);
    };
  }
  switch (m_currentTab) {
    case General:
      FillGeneral();
      break;
    case Rendering:
      FillRendering();
      break;
    case Video:
      FillVideo();
      break;
    case Audio:
      FillAudio();
      break;
    case Controller:
      FillController();
      break;
  }
}

void ConfigMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_eventHandlers, action, __FILE__, __LINE__);
}

std::string ConfigMenuState::FormatValue(const char* format, double value) {
  char text[64];
  // Longer text is cut to 63 characters. The format must take exactly one double: "%.1f Mbps" with
  // 12.5 gives "12.5 Mbps".
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// ---- Widgets of the shown tab ----

Widget* ConfigMenuState::Find(const char* name) const {
  // Searches from m_root, since the shown list has left its own layout, but passes that layout's
  // name. Widgets of a tab that is not shown are not found.
  return FindLayoutWidget(m_root, kTabs[m_currentTab].layout, name);
}

void ConfigMenuState::SetChecked(const char* name, bool checked) const {
  if (auto* box = dynamic_cast<CheckBox*>(Find(name))) box->SetChecked(checked);
}

void ConfigMenuState::SetLabel(const char* name, const std::string& text) const {
  if (auto* label = dynamic_cast<Label*>(Find(name))) label->SetText(text, true);
}

void ConfigMenuState::SetValueLabel(const char* name, const std::string& text) const {
  if (auto* label = dynamic_cast<Label*>(Find(name))) label->SetTextAndStyle(text, kValueStyle, true);
}

void ConfigMenuState::SetSlider(const char* name, float value) const {
  if (auto* slider = dynamic_cast<Slider*>(Find(name))) slider->SetValue(value);
}

// The handler keeps only the key pointer, so the string must outlive it, as a literal does. It
// writes the setting and leaves the check box alone.
void ConfigMenuState::BindCheck(const char* widget, const char* key, const char* action) {
  SetChecked(widget, ConfigManager::GetVariable<bool>(key));
  m_eventHandlers[action] = [key](const QX::BasicEvents::GUIAction& a) {
    ConfigManager::SetVariable(key, a.value != 0);
  };
}

// The slider works in the setting's own units and scale affects only the label: with scale 100 and
// "%.0f", a stored 0.5 puts the slider at 0.5 and shows 50. The strings are captured as pointers
// and must outlive the handler.
void ConfigMenuState::BindSlider(const char* slider, const char* label, const char* key, const char* action,
                                 const char* format, float scale) {
  const float stored = ConfigManager::GetVariable<float>(key);
  SetSlider(slider, stored);
  SetValueLabel(label, FormatValue(format, stored * scale));
  m_eventHandlers[action] = [this, slider, label, key, format, scale](const QX::BasicEvents::GUIAction& a) {
    // The flag is set while the slider is still being dragged; such events move the label and
    // slider without writing the setting.
    if (!a.flag) ConfigManager::SetVariable(key, a.x);
    SetValueLabel(label, FormatValue(format, a.x * scale));
    SetSlider(slider, a.x);
  };
}

bool ConfigMenuState::IsConnected() const {
  Core* core = GetCore();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return client && client->GetState() == MultiplayerClient::Connected;
}

bool ConfigMenuState::IsInSession() const {
  Core* core = GetCore();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  return client && client->IsActiveState();
}

// Without a world state that has a fixed block the answer is false even when connected; with one,
// either a connection or a playing narration is enough.
bool ConfigMenuState::UsesSharedCut() const {
  Core* core = GetCore();
  if (!core || !core->GetWorldState() || !core->GetWorldState()->HasFixedBlock()) return false;
  NarrationPlayer* narration = core->GetNarrationPlayer();
  return IsConnected() || (narration && narration->GetState() == NarrationPlayer::Playing);
}
