/*
 * Lets the user recolour channels by dragging loose wire ends onto colour slots, and keeps the
 * menu and the voxel project in step. Build binds the layout's widgets and reads the channels;
 * Update then runs per frame, turns finished drags into colour ids, snaps idle end points to their
 * slots and feeds the wire materials. The ids in m_colorIds are the shared state: drops, the
 * preset tables and reported project changes write them, and PlaceOnSlot turns them into
 * positions. Until a layout pass has given the widgets their sizes, Update does nothing.
 */
#include "menustates/colorswitchmenustate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/draggable.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"

namespace {

constexpr char kLayout[] = "ColorSwitchMenu.xml";
constexpr char kColorBlindSetting[] = "useColorBlindMode";
constexpr int kColorCount = VoxelProject::kColorCount;

// Indexed by channel, as is the table below, so the order decides which channel gets which colour.
constexpr int kPlainColors[ColorSwitchMenuState::kSlots] = {VoxelProject::kRed, VoxelProject::kGreen,
                                                            VoxelProject::kBlue, VoxelProject::kViolet};
constexpr int kColorBlindColors[ColorSwitchMenuState::kSlots] = {VoxelProject::kViolet, VoxelProject::kYellow,
                                                                 VoxelProject::kLightBlue, VoxelProject::kBlue};

}  // namespace

// Counts slot distances downwards from slot 0, since y points up. With y0 = 1.0 and pitch = 0.1, a
// drop at 0.68 gives t = 3.2 and slot 3; one at 0.75 gives 2.5 and also slot 3.
int ColorSwitchMenuState::SlotAt(float y, float y0, float pitch) {
  const double t = (double(y0) - double(y)) / double(pitch);
  // Halves round up; the small allowance keeps a drop placed exactly halfway
  // (in float) from falling just short of it.
  const double slot = std::floor(t + 0.5 + 1e-4);
  // A zero pitch makes t infinite or NaN, and converting that to int is undefined.
  if (!std::isfinite(slot)) return 0;
  // Clamped while still a double, so a drop far outside cannot overflow the int.
  return static_cast<int>(std::clamp(slot, 0.0, double(kColorCount - 1)));
}

void ColorSwitchMenuState::Build() {
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (!project) return;
  if (QX::EventManager* events = core->GetEventManager()) events->Subscribe<QX::BasicEvents::GUIAction>(this, 255);
  m_root = GUILoader::GetInstance().LoadDOC(kLayout);
  if (!m_root) return;
  for (int i = 0; i < kSlots; ++i) {
    const std::string n = std::to_string(i + 1);
    m_wires[i] = FindLayoutWidget(m_root, kLayout, "wire" + n);
    m_labels[i] = FindLayoutWidget(m_root, kLayout, "Channel#" + n);
    m_labelBackgrounds[i] = FindLayoutWidget(m_root, kLayout, "Channel#" + n + "Background");
    // An end point that is missing or of another widget type becomes null here, so its users test
    // the pointer.
    m_endPoints[i] = dynamic_cast<Draggable*>(FindLayoutWidget(m_root, kLayout, "EndPoint" + n));
  }
  m_colorsBlock = FindLayoutWidget(m_root, kLayout, "ColorsBlock");
  m_channelBlock = FindLayoutWidget(m_root, kLayout, "ChannelBlock");
  // Must follow the lookups above, because it shows and hides the widgets they stored.
  ReadChannels(project);
  if (auto* box = dynamic_cast<CheckBox*>(FindLayoutWidget(m_root, kLayout, "colorblind_checkbox")))
    box->SetChecked(ConfigManager::GetVariable<bool>(kColorBlindSetting));
}

void ColorSwitchMenuState::ReadChannels(VoxelProject* project) {
  // The per-channel arrays hold kSlots entries; a project with six channels is shown with its
  // first four.
  m_channelCount = std::clamp(project->GetChannelCount(), 0, kSlots);
  for (int i = 0; i < m_channelCount; ++i) m_colorIds[i] = project->GetColorIdForChannel(i);
  ShowSlots();
}

void ColorSwitchMenuState::ShowSlots() {
  for (int i = 0; i < kSlots; ++i) {
    const bool shown = i < m_channelCount;
    for (Widget* w : {m_wires[i], m_labels[i], m_labelBackgrounds[i], static_cast<Widget*>(m_endPoints[i])})
      if (w) w->SetVisible(shown);
  }
}

// The first wire's box stands for all wires: start heights and end positions are made relative to
// it.
bool ColorSwitchMenuState::GetGeometry(Geometry& g) const {
  if (!m_colorsBlock || !m_channelBlock || !m_wires[0]) return false;
  const glm::vec2 wc = m_wires[0]->GetCentre(), wh = m_wires[0]->GetHalfSize();
  const glm::vec2 bc = m_colorsBlock->GetCentre(), bh = m_colorsBlock->GetHalfSize();
  const glm::vec2 kc = m_channelBlock->GetCentre(), kh = m_channelBlock->GetHalfSize();
  // Before the first layout every size is zero: nothing to divide by.
  if (!(wh.x > 0.0f && wh.y > 0.0f && bh.y > 0.0f)) return false;
  g.wireLeft = wc.x - wh.x;
  g.wireTop = wc.y + wh.y;
  g.wireWidth = 2.0f * wh.x;
  g.wireHeight = 2.0f * wh.y;
  g.blockLeft = bc.x - bh.x;
  g.blockBottom = bc.y - bh.y;
  g.blockTop = bc.y + bh.y;
  const float h = 2.0f * bh.y;
  g.pitch = h / kColorCount;
  // With a colours block 1.0 high the pitch is 0.1 and slot 0 lies 0.475 above the channel block's
  // centre. SlotAt and PlaceOnSlot must use the same pair, or a dropped end point would snap to
  // another slot than the one chosen.
  g.y0 = kc.y + h / 2.0f - g.pitch / 4.0f;
  g.channelRight = kc.x + kh.x;
  return true;
}

// The inverse of SlotAt: id 3 goes three pitches below y0, and SlotAt maps that height back to 3.
void ColorSwitchMenuState::PlaceOnSlot(int channel, const Geometry& g) {
  Draggable* end = m_endPoints[channel];
  if (!end) return;
  end->SetPosition({g.blockLeft - end->GetHalfSize().x, g.y0 - g.pitch * float(m_colorIds[channel])});
}

void ColorSwitchMenuState::Update(float /*dt*/, QX::Camera* /*camera*/) {
  Geometry g;
  if (!m_root || !GetGeometry(g)) return;
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  for (int i = 0; i < m_channelCount; ++i) {
    const float labelY = m_labels[i] ? m_labels[i]->GetCentre().y : g.wireTop;
    // Measured from the top of the wire box downwards: 0 at its top, 1 at its bottom. A channel
    // without a label starts at 0.
    m_startHeights[i] = (g.wireTop - labelY) / g.wireHeight;
  }
  for (int j = 0; j < m_channelCount; ++j) {
    Draggable* end = m_endPoints[j];
    if (!end) continue;
    const glm::vec2 p = end->GetPosition();
    const bool inRegion = p.x >= g.channelRight + kRegionMargin && p.x <= g.blockLeft + kRegionMargin &&
                          p.y >= g.blockBottom - kRegionMargin && p.y <= g.blockTop + kRegionMargin;
    if (!inRegion) {
      // Leaving the region cancels the drag. With the flag cleared the drop branch below is
      // skipped, so the channel keeps its colour and the end point returns to its old slot.
      end->StopDragging();
      m_dragging[j] = false;
    }
    if (end->IsDragging()) {
      m_dragging[j] = true;
      // A held end point is not snapped, so it can follow the hand.
      continue;
    }
    // The flag survives from an earlier frame while the drag has ended: this is the frame of the
    // drop, and p still holds the drop position.
    if (m_dragging[j]) {
      m_colorIds[j] = SlotAt(p.y, g.y0, g.pitch);
      if (project) project->SetColorIdForChannel(j, static_cast<VoxelProject::Colors>(m_colorIds[j]));
      m_dragging[j] = false;
      // A colour picked by hand no longer matches the colour-blind set, so the setting and its box
      // go off.
      ConfigManager::SetVariable(kColorBlindSetting, false);
      if (auto* box = dynamic_cast<CheckBox*>(m_root->FindByName("colorblind_checkbox"))) box->SetChecked(false);
    }
    PlaceOnSlot(j, g);
  }
  // A second pass, because the wires must end where the loop above has just put the end points.
  for (int j = 0; j < m_channelCount; ++j) {
    if (!m_endPoints[j] || !m_wires[j]) continue;
    const glm::vec2 p = m_endPoints[j]->GetPosition();
    m_endPositions[j] = {(p.x - g.wireLeft) / g.wireWidth, (g.wireTop - p.y) / g.wireHeight};
    if (const auto& material = m_wires[j]->GetProxy().GetMaterial())
      material->SetParameter("u_splineParam", glm::vec3(m_startHeights[j], m_endPositions[j].y, m_endPositions[j].x));
  }
}

// Writes all four slots whatever the channel count is. The project must not be null; the end
// points follow in the next Update.
void ColorSwitchMenuState::SetColors(VoxelProject* project, const int (&ids)[kSlots]) {
  for (int i = 0; i < kSlots; ++i) {
    m_colorIds[i] = ids[i];
    project->SetColorIdForChannel(i, static_cast<VoxelProject::Colors>(ids[i]));
  }
}

void ColorSwitchMenuState::Close() { m_stateMachine->PopState(); }

void ColorSwitchMenuState::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) {
  Core* core = GetCore();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  // Handled before the project test, so the menu can be closed without a project. It returns at
  // once and uses no member after the pop.
  if (action.action == "colorSwitch_exit") {
    m_stateMachine->PopState();
    return;
  }
  if (!project) return;
  if (action.action == "color_blind") {
    // The action acts as a toggle: the stored setting decides, and the action's value is not read.
    const bool wasOn = ConfigManager::GetVariable<bool>(kColorBlindSetting);
    ConfigManager::SetVariable(kColorBlindSetting, !wasOn);
    const int channels = project->GetChannelCount();
    if (channels > 1) {
      SetColors(project, wasOn ? kPlainColors : kColorBlindColors);
    } else if (!wasOn) {
      m_colorIds[0] = VoxelProject::kWhite;
      project->SetColorIdForChannel(0, VoxelProject::kWhite);
    }
  } else if (action.action == "wrist_selection_action") {
    // Another project may be current now, so the channel count and the visible rows are renewed
    // along with the colours.
    ReadChannels(project);
  } else if (action.action == "update_shader_settings") {
    // Here the channel count is kept and just the colours are read again.
    for (int i = 0; i < m_channelCount; ++i) m_colorIds[i] = project->GetColorIdForChannel(i);
    Geometry g;
    if (GetGeometry(g))
      for (int i = 0; i < m_channelCount; ++i) PlaceOnSlot(i, g);
  }
}
