/*
 * Connects the channel check boxes and the project selection of a wrist menu to the open voxel
 * projects. GUI actions arrive through the event manager: "ToggleChn" shows or hides one channel
 * in the current render, and "ToggleSelection" chooses which of two open projects is current. Each
 * handler parses its text argument first, changes the render or the projects, and finally sends an
 * answer event so that listeners can follow. Colouring the boxes and hiding a channel from code
 * apply only while no second project is attached.
 */
#include "menustates/channeltogglepanel.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "core/core.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustate.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/widget.h"

namespace {

constexpr int kChannels = 4;
// A "ToggleChn" whose first number is this only reports a box's state.
constexpr float kReportOnly = -999.0f;
// The slider value sent for a hidden channel.
constexpr float kHiddenValue = -19.0f;

// The cast makes a widget of that name that is no check box count as missing, so callers need just
// one null test.
CheckBox* FindBox(Widget* menu, int channel) {
  return menu ? dynamic_cast<CheckBox*>(menu->FindByName("Checkbox" + std::to_string(channel))) : nullptr;
}

}  // namespace

bool MakeProjectCurrent(Core* core, bool attached) {
  VoxelProject* main = core ? BaseProject::ToVoxelProject(core->GetProject()) : nullptr;
  VoxelProject* second = core ? BaseProject::ToVoxelProject(core->GetAttachedProject()) : nullptr;
  // Both projects are required before anything changes, so a false result leaves the selection as
  // it was.
  if (!main || !second) return false;
  VoxelProject* current = attached ? second : main;
  VoxelProject* other = attached ? main : second;
  // The other project gives up being current first, so the two are not both marked current in
  // between.
  other->SetIsCurrent(false);
  other->SetMoveMeshOnly(false);
  current->SetIsCurrent(true);
  current->CreateHistogram();
  current->CalculateColoc();
  current->FadeBoundingBox();
  other->StopFadingBoundingBox();
  return true;
}

ChannelTogglePanel::ChannelTogglePanel(Core* core) : m_core(core) {
  // Answers go out on this same value 32. Their action names match neither handler, so an answer
  // that comes back to this panel is ignored.
  if (core && core->GetEventManager()) core->GetEventManager()->Subscribe<QX::BasicEvents::GUIAction>(this, 32);
}

void ChannelTogglePanel::SetWristMenu(Widget* menu) {
  m_wristMenu = menu;
  if (menu) RefreshColors();
}

void ChannelTogglePanel::RefreshColors() {
  if (!m_wristMenu || !m_core || m_core->HasAttachedProject()) return;
  const VoxelProject* project = BaseProject::ToVoxelProject(m_core->GetProject());
  if (!project) return;
  const int count = project->GetChannelCount();
  // Bounded by both counts: a project with six channels colours four boxes, one with two leaves
  // boxes 2 and 3 untouched.
  for (int i = 0; i < count && i < kChannels; ++i) {
    Widget* box = m_wristMenu->FindByName("Checkbox" + std::to_string(i));
    if (box) box->GetProxy().SetColor(glm::vec4(project->GetColorForChannel(i), 1.0f));
  }
}

void ChannelTogglePanel::SetChannelHidden(unsigned channel, bool hidden) {
  // The channel is unsigned, so a negative number passed by a caller turns into a huge one and is
  // refused here.
  if (!m_core || m_core->HasAttachedProject() || channel >= kChannels || !m_wristMenu) return;
  // Only hiding touches the render; showing a channel again through this method just checks its
  // box.
  if (hidden) {
    VoxelProject* project = m_core->GetCurrentProject();
    RenderSchemes* schemes = project ? project->GetRenderSchemes() : nullptr;
    if (RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr)
      render->SetSliderValue(static_cast<int>(channel), 3.0f);
  }
  if (CheckBox* box = FindBox(m_wristMenu, static_cast<int>(channel))) box->SetChecked(!hidden);
}

void ChannelTogglePanel::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  if (action.action == "ToggleChn") {
    ToggleChannel(action);
  } else if (action.action == "ToggleSelection") {
    ToggleSelection(action);
  }
}

void ChannelTogglePanel::ToggleChannel(const QX::BasicEvents::GUIAction& action) {
  // The channel indexes the render's four slider values.
  int channel = 0;
  if (!ParseMenuIndex(action.argument, 0, kChannels - 1, channel)) {
    LOG_WITH_POSITION(LOG_WARNING, "ToggleChn: \"%s\" is not a channel (0-3).", action.argument.c_str());
    return;
  }
  const bool checked = action.value != 0;
  // Must come before any change to the render: a report updates the box and ends here, without
  // toggling, key frame or answer. The exact comparison works because -999 has an exact float
  // form.
  if (action.x == kReportOnly) {
    if (CheckBox* box = FindBox(m_wristMenu, channel)) box->SetChecked(checked);
    return;
  }
  if (!m_wristMenu || !m_core) return;
  VoxelProject* project = m_core->GetCurrentProject();
  RenderSchemes* schemes = project ? project->GetRenderSchemes() : nullptr;
  RenderSchemes::Render* render = schemes ? schemes->GetCurrentRender() : nullptr;
  if (!render) return;
  // Kept for when the channel comes back.
  if (!checked) render->SaveSliderValue(channel);
  render->ToggleIntensityByChannel(channel, checked, m_core);
  render->ToggleThresholdByChannel(channel, checked);
  // Runs after the toggles, so that the world state is recorded again with the channel's new
  // visibility, at the same start and hold as the key frame found. The pair (-1, -1) stands for no
  // key frame, and nothing is recorded then.
  if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager(); keyFrames && keyFrames->GetAreKeyFramesActive()) {
    const std::pair<int, int> time = keyFrames->GetKeyFrameTime(KeyFrameManager::kWorldStateTrack);
    const std::shared_ptr<ITrack> track = keyFrames->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
    if (track && time != std::pair<int, int>(-1, -1)) track->AddKeyFrame(time.first, time.second, false);
  }

  QX::BasicEvents::GUIAction answer;
  answer.action = "checkbox_channel_select";
  answer.argument = action.argument;
  answer.value = checked ? 1 : 0;
  // Read after the toggles, so a shown channel reports the slider value it has now.
  answer.x = checked ? render->GetSliderValues()[channel] : kHiddenValue;
  answer.y = kReportOnly;
  answer.flag = false;
  if (QX::EventManager* events = m_core->GetEventManager()) events->SendEvent(answer, 32);
}

void ChannelTogglePanel::ToggleSelection(const QX::BasicEvents::GUIAction& action) {
  int selection = 0;
  // The full int range is accepted here, so this call rejects only text that is no integer; the
  // switch sorts out the values.
  if (!ParseMenuIndex(action.argument, INT32_MIN, INT32_MAX, selection)) {
    LOG_WITH_POSITION(LOG_WARNING, "ToggleSelection: \"%s\" is not a decimal integer.", action.argument.c_str());
    return;
  }
  if (!m_core) return;
  VoxelProject* main = BaseProject::ToVoxelProject(m_core->GetProject());
  VoxelProject* attached = BaseProject::ToVoxelProject(m_core->GetAttachedProject());
  if (!main || !attached) {
    LOG_WITH_POSITION(LOG_WARNING, "ToggleSelection needs two open projects.");
    return;
  }
  main->DilateMasks(false);
  attached->DilateMasks(false);
  switch (selection) {
    case 0:
    case 1:
      // Selection 0 makes the main project current and 1 the attached one. The result can be
      // ignored, as both projects were checked above.
      MakeProjectCurrent(m_core, selection == 1);
      break;
    case 2:
      // With 2 neither project is singled out: the histogram comes from the main project, while
      // both bounding boxes fade.
      m_core->ResetProjectSelection();
      main->CreateHistogram();
      main->CalculateColoc();
      main->FadeBoundingBox();
      attached->FadeBoundingBox();
      break;
    // Other integers leave the selection alone, but the mask calls above and the answer below
    // still happen.
    default:
      break;
  }
  QX::BasicEvents::GUIAction answer;
  answer.action = "wrist_selection_action";
  answer.argument = action.argument;
  answer.flag = true;
  if (QX::EventManager* events = m_core->GetEventManager()) events->SendEvent(answer, 32);
}
