/*
 * Runs a menu that shows and edits the playback, frame and shader settings of one open voxel
 * project. Build loads the widget tree, subscribes to events and fills a table of handlers keyed
 * by action name, through which incoming GUI actions are dispatched. The project is remembered by
 * serial number, not by pointer, and Project() looks it up again at each use. Many handlers just
 * set m_rebuildRequested, and the next Update does the work. While the menu is paused its GUI
 * subscription is narrowed, and Resume widens it and asks for a rebuild.
 */
#include "menustates/densevoxelactionmenustate.h"

#include <cmath>
#include <cstdio>

#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/colorswitchmenustate.h"
#include "menustates/configmenustate.h"
#include "menustates/helpmenustate.h"
#include "menustates/menustatemachine.h"
#include "menustates/meshreviewmenustate.h"
#include "menustates/transferfunctionmenustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

constexpr char kLayout[] = "VolumeActionMenu.xml";
// The text style of every label the menu writes.
constexpr int kLabelStyle = 3;

// A loaded template's named child, detached from its tree, which is deleted.
Widget* KeepChild(Widget* tree, const char* name) {
  // A root that already has the wanted name is returned whole, because deleting the tree would
  // delete the result too. When no child matches, the tree is still deleted and the result is
  // null.
  if (!tree || tree->GetName() == name) return tree;
  Widget* child = tree->RemoveChildByName(name);
  delete tree;
  return child;
}

// Back to sRGB from the linear colour a render proxy holds.
glm::vec4 ToSRGB(const glm::vec4& linear) {
  // The exponent is 1/2.2, a plain power curve close to the sRGB one: a linear 0.5 becomes about
  // 0.73. Alpha is not gamma encoded, so it passes through unchanged.
  constexpr float kGamma = 0.45454544f;
  return {std::pow(linear.r, kGamma), std::pow(linear.g, kGamma), std::pow(linear.b, kGamma), linear.a};
}

}  // namespace

// Loads the widget templates that outlast a single rebuild. Two of them are cut out of their files
// by KeepChild, the other three are kept as whole trees. The check box template is missing here
// because Build takes it from the menu layout.
DenseVoxelActionMenuState::DenseVoxelActionMenuState(MenuStateMachine* machine) : MenuState(machine) {
  SetPaused(false);
  GUILoader& loader = GUILoader::GetInstance();
  m_dividerTemplate = KeepChild(loader.LoadDOC("DividerTemplate.xml"), "Divider");
  m_paletteItemTemplate = KeepChild(loader.LoadDOC("PaletteItemTemplate.xml"), "Palette");
  m_sliderTemplate = loader.LoadDOC("SliderTemplate.xml");
  m_doubleSliderTemplate = loader.LoadDOC("DoubleSliderTemplate.xml");
  m_channelControlsTemplate = loader.LoadDOC("ChannelControls.xml");
}

// The templates hang in no widget tree, so they are deleted here; one that failed to load is null,
// which delete accepts. The event manager must drop its references to this object before it goes,
// but the core may already be gone by then.
DenseVoxelActionMenuState::~DenseVoxelActionMenuState() {
  delete m_checkBoxTemplate;
  delete m_dividerTemplate;
  delete m_paletteItemTemplate;
  delete m_sliderTemplate;
  delete m_doubleSliderTemplate;
  delete m_channelControlsTemplate;
  if (Core* core = GetCore(); core && core->GetEventManager()) {
    core->GetEventManager()->Unsubscribe<VoiceCmd::VoiceCommandEvent>(this);
    core->GetEventManager()->Unsubscribe<QX::BasicEvents::GUIAction>(this);
  }
}

// Gives null until Build has loaded the layout, so callers test the result instead of relying on
// the order of calls.
Widget* DenseVoxelActionMenuState::Find(const std::string& name) const {
  return m_root ? m_root->FindByName(name) : nullptr;
}

void DenseVoxelActionMenuState::SetColor(const std::string& widget, const char* variable) const {
  if (Widget* w = Find(widget)) w->GetProxy().SetColor(GUILoader::GetInstance().GetColorVariable(variable));
}

// A key without a label is ignored, so callers need not know which controls the current layout
// holds.
void DenseVoxelActionMenuState::SetLabel(const std::string& key, const std::string& text) const {
  if (Label* label = GetValueLabel(key)) label->SetTextAndStyle(text, kLabelStyle, true);
}

Label* DenseVoxelActionMenuState::GetValueLabel(const std::string& key) const {
  const auto found = m_valueLabels.find(key);
  return found == m_valueLabels.end() ? nullptr : found->second;
}

// Adds a key frame to the world state track at the time the manager reports for it. Nothing
// happens while key frames are inactive, when the time is the pair (-1, -1), which stands for no
// time, or when the track does not exist.
void DenseVoxelActionMenuState::RefreshKeyFrame() const {
  Core* core = GetCore();
  KeyFrameManager* keys = core ? core->GetKeyFrameManager() : nullptr;
  if (!keys || !keys->GetAreKeyFramesActive()) return;
  const std::pair<int, int> time = keys->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
  if (time == std::pair<int, int>(-1, -1)) return;
  if (const std::shared_ptr<ITrack> track = keys->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack))
    track->AddKeyFrame(time.first, time.second, false);
}

void DenseVoxelActionMenuState::Build() {
  Core* core = GetCore();
  VoxelProject* const project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  // From here on Project() finds this project by its serial, so this must be set before the
  // controls below are filled.
  m_projectSerial = project->GetSerial();
  // Only a menu of the local stack pushes; a presenter's mirrored menu is
  // built off the stack and must leave it alone.
  const bool onLocalStack = m_stateMachine->GetTopState() == this;
  if (const std::shared_ptr<MeshSet> meshes = project->GetMeshSetPtr();
      onLocalStack && meshes && meshes->GetReviewMode())
    m_stateMachine->PushState<MeshReviewMenuState>();
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_root) return;
  // A review menu pushed above keeps this one to the wrist actions.
  const bool top = m_stateMachine->GetTopState() == this;
  // The top state is read a second time above because the push may have put another menu over this
  // one. A covered menu subscribes with 32, the same value Pause uses, while voice commands keep
  // 255 and are filtered on arrival.
  if (QX::EventManager* events = core->GetEventManager()) {
    events->Subscribe<QX::BasicEvents::GUIAction>(this, top ? 255 : 32);
    events->Subscribe<VoiceCmd::VoiceCommandEvent>(this, 255);
    // Pause and Resume test this flag, so neither subscribes a menu whose Build stopped early or
    // has not come this far.
    m_subscribed = true;
  }

  if (auto* hz = dynamic_cast<Slider*>(FindLayoutWidget(m_root, kLayout, "FrameHzSlider"))) {
    // OnFrameHz cuts the slider value down to an index, so the range ends half a step below the
    // count. With 5 rates it runs from 0 to 4.5 and gives 0 to 4; a full 5 would wrap round to 0.
    hz->SetRange(0.0f, float(project->GetFrameHzIndexEnd()) - 0.5f);
    hz->SetValue(float(project->GetFrameHzIndex()));
  }
  m_isFrameSliderDragged = false;
  // Frames count from 0, so 100 frames give a range of 0 to 99. A project without frames gets 0 to
  // 0 instead of a negative end.
  const float lastFrame = float(std::max(project->GetFrameCount() - 1, 0));
  m_frameSlider = dynamic_cast<Slider*>(FindLayoutWidget(m_root, kLayout, "FrameSlider"));
  m_frameLabel = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, "Framelabel"));
  if (m_frameSlider) m_frameSlider->SetRange(0.0f, lastFrame);
  m_altFrameSlider = dynamic_cast<Slider*>(FindLayoutWidget(m_root, kLayout, "AltFrameSlider"));
  m_altFrameLabel = dynamic_cast<Label*>(FindLayoutWidget(m_root, kLayout, "AltFrameLabel"));
  if (m_altFrameSlider) m_altFrameSlider->SetRange(0.0f, lastFrame);

  // Taking the template out of the layout makes this class its owner, and the destructor deletes
  // it. Its input is unregistered since it is a pattern for other boxes, not a control to be used.
  if ((m_checkBoxTemplate = m_root->RemoveChildByName("CheckBoxTemplate"))) m_checkBoxTemplate->UnregisterInput();
  if (core->GetAttachedProject()) SetColor("ThumbnailBackground", "Accent");

  FillHandlers();
  SetFrameLabel(project->GetCurrentFrameId(), true);
  SetAltFrameLabel(project->GetAltFrameId(), true);
  RebuildShaderControls();

  const VirtualDisplay* display = core->GetVirtualDisplay();
  SetColor("LockButton", display && display->GetIsLocationLocked() ? "Accent" : "InactiveGray");
  if (Widget* w = Find("Background")) m_backgroundColor = ToSRGB(w->GetProxy().GetColor());
  if (Widget* w = Find("SliderPanel")) m_sliderPanelColor = ToSRGB(w->GetProxy().GetColor());
  if (Widget* w = Find("SliderBox")) m_sliderBoxColor = ToSRGB(w->GetProxy().GetColor());
  m_jsonWriter["indentation"] = "";
  if (!top) m_root->UnregisterInput();
}

void DenseVoxelActionMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  VoxelProject* const project = Project();
  if (!project) return;
  // The flag is cleared first, so a request made during the rebuild survives until the next
  // update. A rebuild takes the place of the playback refresh in this pass.
  if (m_rebuildRequested) {
    m_rebuildRequested = false;
    RebuildShaderControls();
  } else if (project->AreMovieControlsDirty()) {
    // Must be cleared before the refresh, which sets it again while the rate slider is being
    // dragged. In the other order that retry would be lost.
    project->SetAreMovieControlsDirty(false);
    UpdatePlaybackControls();
  }
  // During a drag the label and thumb follow the hand; writing the loaded frame here would pull
  // the thumb back on the next update.
  if (!m_isFrameSliderDragged) SetFrameLabel(project->GetCurrentFrameId(), true);
  UpdateOptionCheckBoxes();
}

// Widget input is switched off, but the GUI subscription is narrowed to 32 rather than dropped, so
// the menu can still hear part of the actions while covered.
void DenseVoxelActionMenuState::Pause() {
  if (m_root) m_root->UnregisterInput();
  Core* core = GetCore();
  if (m_subscribed && core && core->GetEventManager())
    core->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 32);
}

void DenseVoxelActionMenuState::Resume() {
  MenuState::Resume();
  Core* core = GetCore();
  if (m_subscribed && core && core->GetEventManager()) {
    core->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
    core->GetEventManager()->Subscribe<VoiceCmd::VoiceCommandEvent>(this, 255);
  }
  // The project may have been changed by the menu that was on top, so the controls are built anew
  // from its present state.
  m_rebuildRequested = true;
}

void DenseVoxelActionMenuState::Close() { m_stateMachine->PopState(); }

void DenseVoxelActionMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  // A menu whose project is gone has nothing left to act on, unless the
  // wrist hands it the project that is current now.
  if (!Project() && action.action != "wrist_selection_action") return;
  // Past the check above, handlers may use Project() without testing it. The wrist selection
  // handler is the exception and reads the current project itself.
  Dispatch(m_eventHandlers, action, "menustates/densevoxelactionmenustate.cpp", __LINE__);
}

void DenseVoxelActionMenuState::EventReceiver_OnEvent(const VoiceCmd::VoiceCommandEvent& command) {
  // Only the menu on top closes: the command reached every receiver already.
  if (command.m_commandId != kCloseCommand || m_stateMachine->GetTopState() != this) return;
  m_stateMachine->PopState();
}

// Searches the main and the attached project for the stored serial. If the menu was built for
// serial 7 and that project has since been replaced by serial 8, nothing matches and the result is
// null, where a stored pointer would dangle.
VoxelProject* DenseVoxelActionMenuState::Project() const {
  Core* core = GetCore();
  if (!core) return nullptr;
  for (BaseProject* open : {core->GetProject(), core->GetAttachedProject()}) {
    if (open && open->GetSerial() == m_projectSerial) return BaseProject::ToVoxelProject(open);
  }
  return nullptr;
}

void DenseVoxelActionMenuState::FillHandlers() {
  m_eventHandlers.clear();
  auto& h = m_eventHandlers;
  // Puts the rebuild off until the next Update, so the widgets are not rebuilt while one of their
  // actions is still being dispatched. Several requests before then lead to a single rebuild.
  const auto rebuild = [this](const QX::BasicEvents::GUIAction&) { m_rebuildRequested = true; };
  h["volaction_close"] = [this](const QX::BasicEvents::GUIAction&) { OnClose(); };
  h["volaction_save"] = [this](const QX::BasicEvents::GUIAction&) { OnSave(); };
  h["lock_menu_transform"] = [this](const QX::BasicEvents::GUIAction& a) {
    SetColor("LockButton", a.value != 0 ? "Accent" : "InactiveGray");
    if (VirtualDisplay* display = GetCore()->GetVirtualDisplay()) display->SetIsLocationLocked(a.value != 0);
  };
  h["volaction_show_tablet"] = [this](const QX::BasicEvents::GUIAction& a) { OnShowTablet(a); };
  h["first_project_settings"] = [this](const QX::BasicEvents::GUIAction& a) { OnProjectSelected(a, false); };
  h["second_project_settings"] = [this](const QX::BasicEvents::GUIAction& a) { OnProjectSelected(a, true); };
  h["wrist_selection_action"] = [this](const QX::BasicEvents::GUIAction&) {
    const VoxelProject* project = GetCore()->GetCurrentProject();
    if (!project) return;
    // Moves the menu over to the current project. The slider ranges were set for the old one, so
    // they are set again: going from 100 frames to 20 changes the end from 99 to 19.
    m_projectSerial = project->GetSerial();
    const float lastFrame = float(std::max(project->GetFrameCount() - 1, 0));
    if (m_frameSlider) m_frameSlider->SetRange(0.0f, lastFrame);
    if (m_altFrameSlider) m_altFrameSlider->SetRange(0.0f, lastFrame);
    m_rebuildRequested = true;
  };
  h["slider_action_frame"] = [this](const QX::BasicEvents::GUIAction& a) { OnFrameSlider(a); };
  // The alternate frame is stored on every slider event, with no wait for release as in
  // OnFrameSlider. The label is told not to move the slider, since the slider is what sent the
  // value.
  h["slider_action_alt_frame"] = [this](const QX::BasicEvents::GUIAction& a) {
    const int frame = static_cast<int>(a.x);
    Project()->SetAltFrameId(frame);
    SetAltFrameLabel(frame, false);
  };
  h["volaction_previous_frame"] = [this](const QX::BasicEvents::GUIAction&) {
    Project()->LoadPreviousFrame();
    m_rebuildRequested = true;
  };
  h["volaction_next_frame"] = [this](const QX::BasicEvents::GUIAction&) {
    Project()->LoadNextFrame();
    m_rebuildRequested = true;
  };
  h["volaction_play_movie"] = [this](const QX::BasicEvents::GUIAction&) {
    Project()->SetPlayState(!Project()->GetPlayState(), true);
    m_rebuildRequested = true;
  };
  h["volaction_loop"] = [this](const QX::BasicEvents::GUIAction&) {
    Project()->ToggleLoop();
    UpdatePlaybackControls();
  };
  h["use_alt_frame"] = [this](const QX::BasicEvents::GUIAction&) { OnUseAltFrame(); };
  h["frameHzSlider"] = [this](const QX::BasicEvents::GUIAction& a) { OnFrameHz(a); };
  h["slider_action"] = [this](const QX::BasicEvents::GUIAction& a) { OnSlider(a); };
  h["double_slider_action"] = [this](const QX::BasicEvents::GUIAction& a) { OnDoubleSlider(a); };
  h["channel_select"] = [this](const QX::BasicEvents::GUIAction& a) {
    Widget* anchor = Find("ChannelButtonsAnchor");
    const std::vector<Widget*> buttons = anchor ? anchor->GetChildren() : std::vector<Widget*>();
    // The position of the matching button among the anchor's children becomes the channel state,
    // so their order must follow the enum. A child that is not an input widget still takes up a
    // position. With no match the state stays as it was.
    for (size_t i = 0; i < buttons.size(); ++i) {
      const auto* button = dynamic_cast<const InputWidget*>(buttons[i]);
      if (button && button->GetArgument() == a.argument) {
        Project()->SetChannelControlState(static_cast<VoxelProject::ChannelControlState>(i));
        break;
      }
    }
    m_rebuildRequested = true;
  };
  h["checkbox_channel_select"] = [this](const QX::BasicEvents::GUIAction& a) { OnCheckboxChannelSelect(a); };
  h["wrist_slider_action"] = [this](const QX::BasicEvents::GUIAction& a) { OnWristSlider(a); };
  h["auto_window"] = [this](const QX::BasicEvents::GUIAction&) {
    if (VoxelProject* project = GetCore()->GetCurrentProject()) project->AutoWindow();
  };
  h["auto_threshold"] = [this](const QX::BasicEvents::GUIAction&) { OnAutoThreshold(); };
  h["checkbox_action"] = [this](const QX::BasicEvents::GUIAction& a) { OnCheckboxAction(a); };
  h["palette"] = [this](const QX::BasicEvents::GUIAction& a) { OnPalette(a); };
  h["volaction_transferFunction"] = [this](const QX::BasicEvents::GUIAction&) { OnTransferFunction(); };
  h["shader_preset"] = [this](const QX::BasicEvents::GUIAction& a) { OnShaderPreset(a); };
  h["volaction_colorSwitch"] = [this](const QX::BasicEvents::GUIAction&) {
    m_stateMachine->PushState<ColorSwitchMenuState>();
  };
  h["volaction_config"] = [this](const QX::BasicEvents::GUIAction&) { m_stateMachine->PushState<ConfigMenuState>(); };
  h["mm_help"] = [this](const QX::BasicEvents::GUIAction&) { m_stateMachine->PushState<HelpMenuState>(); };
  h["volaction_regen_content"] = rebuild;
  h["update_shader_settings"] = rebuild;
}

// --- frames and playback ---

void DenseVoxelActionMenuState::SetFrameLabel(int frame, bool moveSlider) {
  if (!m_frameLabel) return;
  char text[48];
  // The longest int has 11 characters, so the text needs at most 27 bytes with its terminator and
  // fits the buffer.
  std::snprintf(text, sizeof(text), "<b>Frame:</b> %d ", frame);
  m_frameLabel->SetTextAndStyle(text, kLabelStyle, true);
  // Callers pass false when the value came from the slider itself, so that a whole frame number
  // does not shift the thumb under the user's hand.
  if (moveSlider && m_frameSlider) m_frameSlider->SetValue(float(frame));
}

void DenseVoxelActionMenuState::SetAltFrameLabel(int frame, bool moveSlider) {
  if (!m_altFrameLabel) return;
  char text[48];
  std::snprintf(text, sizeof(text), "<b>Alt.:</b> %d ", frame);
  m_altFrameLabel->SetTextAndStyle(text, kLabelStyle, true);
  if (moveSlider && m_altFrameSlider) m_altFrameSlider->SetValue(float(frame));
}

// Copies the project's playback state into the widgets, so handlers change the project first and
// then call this. Widgets absent from the layout are skipped.
void DenseVoxelActionMenuState::UpdatePlaybackControls() {
  VoxelProject* const project = Project();
  if (!project || !m_root) return;
  SetFrameLabel(project->GetCurrentFrameId(), true);
  SetAltFrameLabel(project->GetAltFrameId(), true);
  if (auto* box = dynamic_cast<CheckBox*>(Find("PlayPauseCheckBox"))) box->SetChecked(project->GetPlayState());
  if (auto* box = dynamic_cast<CheckBox*>(Find("LoopCheckBox"))) box->SetChecked(!project->IsLooping());
  if (auto* label = dynamic_cast<Label*>(Find("FrameHzLabel"))) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.1f <b>Hz</b>", double(project->GetFrameHzValue()));
    label->SetTextAndStyle(text, kLabelStyle, true);
  }
  if (auto* hz = dynamic_cast<Slider*>(Find("FrameHzSlider"))) {
    // Setting the value now would tear the thumb from the hand, so the dirty flag is raised again
    // and Update comes back to it.
    if (hz->IsDragging()) {
      project->SetAreMovieControlsDirty(true);  // retried until the thumb is let go
    } else {
      hz->SetValue(float(project->GetFrameHzIndex()));
    }
  }
}

void DenseVoxelActionMenuState::OnFrameSlider(const QX::BasicEvents::GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  const int frame = static_cast<int>(action.x);
  // The flag is set while the drag goes on. Until release the label alone follows, and the frame
  // is loaded once at the end: a thumb dragged to 12.7 and let go loads frame 12.
  if (!action.flag) {
    project->LoadFrame(frame, true);
    project->UpdateKeyFrameTime();
    UpdatePlaybackControls();
  }
  SetFrameLabel(frame, false);
  // Update reads this to decide whether it may move the slider, so the release event hands control
  // back to it.
  m_isFrameSliderDragged = action.flag;
}

void DenseVoxelActionMenuState::OnUseAltFrame() {
  VoxelProject* const project = Project();
  if (!project) return;
  // Both numbers are read before either is written, or the swap would lose one. With frame 12
  // showing and 40 as the alternate, 12 becomes the alternate and 40 is loaded. The sliders are
  // preferred as they hold what the user sees; the project's own values stand in when a slider is
  // missing.
  const int current = m_frameSlider ? static_cast<int>(m_frameSlider->GetValue()) : project->GetCurrentFrameId();
  const int alternate = m_altFrameSlider ? static_cast<int>(m_altFrameSlider->GetValue()) : project->GetAltFrameId();
  project->SetAltFrameId(current);
  project->LoadFrame(alternate, true);
  project->UpdateKeyFrameTime();
  UpdatePlaybackControls();
}

void DenseVoxelActionMenuState::OnFrameHz(const QX::BasicEvents::GUIAction& action) {
  VoxelProject* const project = Project();
  if (!project) return;
  const int end = project->GetFrameHzIndexEnd();
  // Zero rates would make the remainder below divide by zero, and converting an infinite or NaN
  // value to int is undefined.
  if (end <= 0 || !std::isfinite(action.x)) return;
  const int index = static_cast<int>(action.x) % end;
  // The remainder keeps its sign in C++, so -3 with 5 rates stays -3 and is refused here. An
  // unchanged index ends here too, so small moves within one step do not set the rate again.
  if (index < 0 || index == project->GetFrameHzIndex()) return;
  project->SetFrameHzIndex(index, true);
  UpdatePlaybackControls();
}
