/*
 * Shows a list of training topics and plays the one chosen. The constructor loads a button
 * template, and Build loads the panel, clones the template once per topic and fills the table of
 * action handlers. A click arrives as a GUI action, Dispatch finds its handler, and PlayTopic
 * receives the presentation path that FillTopics stored as the button's argument.
 */
#include "menustates/helpmenustate.h"

#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "qxframework/qxgui/inputwidget.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"

namespace {

constexpr char kLayout[] = "HelpMenu.xml";
constexpr char kTemplate[] = "HelpMenuButtonTemplate.xml";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& HelpMenuState::Topics() {
  // Built on the first call and shared afterwards. The order here is the order on screen, and
  // FillTopics puts the "training/" folder in front of the file names.
  static const std::vector<std::pair<std::string, std::string>> topics = {
      {"Intro to Controls", "OculusControlTutorial.vxp"},
      {"Transformation Tool", "Transformation.vxp"},
      {"Cutting Plane Tool", "CutplaneTool.vxp"},
      {"Visualization Settings", "VisualizationSetting.vxp"},
      {"Watching Narrations", "ResumePlayback.vxp"},
      {"Measuring Tool", "MeasureTool.vxp"},
      {"Decorate Data Tool", "DecorateDataTool.vxp"},
      {"Studio Tool", "StudioTool.vxp"},
      {"Camera Tool", "CameraTool.vxp"},
      {"Label Tool", "LabelTool.vxp"},
      {"Narration Tool", "NarrationTool.vxp"},
      {"Raycaster Tool", "RayCasterTool.vxp"},
  };
  return topics;
}

HelpMenuState::HelpMenuState(MenuStateMachine* machine) : MenuState(machine) {
  m_buttonTemplate = GUILoader::GetInstance().LoadDOC(kTemplate);
}

// The template is only cloned and not placed in the panel's tree, so this state frees it itself.
HelpMenuState::~HelpMenuState() { delete m_buttonTemplate; }

void HelpMenuState::Build() {
  Core* core = GetCore();
  QX::EventManager* events = core ? core->GetEventManager() : nullptr;
  if (events) events->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  FillTopics();
  m_handlers["help_menu_action"] = [this](const QX::BasicEvents::GUIAction& action) { PlayTopic(action); };
  m_handlers["help_exit"] = [this](const QX::BasicEvents::GUIAction&) { m_stateMachine->PopState(); };
}

// Replaces the list's rows with one clone per topic, placed by index: the third topic (i = 2) has
// its top at 85 * 2 = 170 points. Without the list or the template it leaves the panel as loaded.
void HelpMenuState::FillTopics() {
  auto* list = dynamic_cast<ScrollWindow*>(FindLayoutWidget(m_root, kLayout, "ScrollList"));
  if (!list || !m_buttonTemplate) return;
  list->DeleteChildren();
  const auto& topics = Topics();
  for (size_t i = 0; i < topics.size(); ++i) {
    Widget* item = m_buttonTemplate->DeepClone();
    // The template's own height stays; its place is the list's.
    std::vector<LayoutConstraint> heights;
    // The heights have to be copied out before ClearLayoutConstraints removes them; they are added
    // back after the new position.
    for (const LayoutConstraint& c : item->GetLayoutConstraints())
      if (c.kind == LayoutConstraint::HEIGHT) heights.push_back(c);
    item->ClearLayoutConstraints();
    item->AddLayoutConstraint(LayoutConstraint::LEFT, LayoutConstraint::ABS, 0.0f);
    item->AddLayoutConstraint(LayoutConstraint::TOP, LayoutConstraint::PT, kTopicPitch * static_cast<float>(i));
    item->AddLayoutConstraint(LayoutConstraint::RIGHT, LayoutConstraint::ABS, 0.0f);
    for (const LayoutConstraint& c : heights) item->AddLayoutConstraint(c.kind, c.unit, c.value);
    if (auto* label = dynamic_cast<Label*>(FindLayoutWidget(item, kTemplate, "ButtonLabel")))
      label->SetTextAndStyle(topics[i].first, 1, 1);
    if (auto* button = dynamic_cast<InputWidget*>(FindLayoutWidget(item, kTemplate, "Button"))) {
      button->SetName(topics[i].first);
      button->SetArgument("training/" + topics[i].second);
    }
    list->AddChild(item);
  }
  // Twelve topics of 85 points give a content length of 1020, and snapping by the same pitch lines
  // the view up with the top of a row.
  list->SetContentLength(kTopicPitch * static_cast<float>(topics.size()));
  list->SetSnapInterval(kTopicPitch);
  Core* core = GetCore();
  // Registered after the loop, so that the new buttons are already in the tree that is walked from
  // m_root.
  if (core && core->GetEventManager()) m_root->RegisterInput(core->GetEventManager(), 1);
}

// Stops a running presentation first, then a narration that is playing or paused, so that neither
// goes on beside the training. The argument is the path FillTopics stored, such as
// "training/Transformation.vxp". Without a presentation manager the narration is still stopped,
// but nothing is played.
void HelpMenuState::PlayTopic(const QX::BasicEvents::GUIAction& action) {
  Core* core = GetCore();
  if (!core) return;
  PresentationManager* presentations = core->GetPresentationManager();
  if (presentations) presentations->StopPlaying(true);
  if (NarrationPlayer* narration = core->GetNarrationPlayer();
      narration && (narration->GetState() == NarrationPlayer::Playing || narration->GetState() == NarrationPlayer::Paused))
    narration->StopPlaying();
  if (!presentations) return;
  presentations->PlayPresentation(std::filesystem::path(action.argument));
  presentations->UpdatePresentationOverview();
}

void HelpMenuState::Close() { m_stateMachine->PopState(); }

void HelpMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Dispatch(m_handlers, action, __FILE__, __LINE__);
}
