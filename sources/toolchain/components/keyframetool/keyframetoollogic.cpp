/*
 * Records key frames on the world state track and moves the timeline from a radial menu.
 * Initialise binds the menu's sections to the methods here; the trigger and the copy section both
 * end in Record. Entering a step section only sets a flag, and Update turns the time spent there
 * into timeline steps until the section is left or selected. The key frame manager owns the time
 * and the visibility of the frames, so Update reads both back each frame.
 */
#include "toolchain/components/keyframetool/keyframetoollogic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <glm/vec3.hpp>

#include "core/core.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

KeyFrameToolLogic::~KeyFrameToolLogic() = default;

std::size_t KeyFrameToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

KeyFrameManager* KeyFrameToolLogic::Manager() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetKeyFrameManager() : nullptr;
}

void KeyFrameToolLogic::RefreshMenu() {
  // Does nothing when the tool has no key frame panel.
  if (KeyFrameToolMenuHandler* menu = GetMenuHandler<KeyFrameToolMenuHandler>()) menu->RefreshMenu();
}

void KeyFrameToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_showIcon = textures.GetTexture("show.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  m_nextIcon = textures.GetTexture("next_icon.pvr", true);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", true);
  m_copyIcon = textures.GetTexture("captureButton.pvr", true);

  const KeyFrameManager* manager = Manager();
  // Remembers what the button shows, so Update can tell when the manager's state has moved away
  // from it.
  m_framesShown = manager && manager->GetAreKeyFramesActive();
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  ShowFramesButton(m_framesShown);
  // The callbacks hold a plain pointer to this object, so the radial menu must not call them once
  // it is gone.
  radial->SetButtonCallback(Frames, RadialMenuComponent::Select, [this] { ToggleFrames(); });
  radial->SetButtonIcon(CopyPrevious, m_copyIcon);
  radial->SetButtonLabel(CopyPrevious, "Copy Previous Keyframe");
  radial->SetButtonCallback(CopyPrevious, RadialMenuComponent::Select, [this] { CopyPreviousKeyFrame(); });
  radial->SetButtonIcon(Decrease, m_previousIcon);
  radial->SetButtonLabel(Decrease, "Decrease Place On Timeline");
  radial->SetButtonCallback(Decrease, RadialMenuComponent::Enter, [this] { StartStepping(false); });
  radial->SetButtonIcon(Increase, m_nextIcon);
  radial->SetButtonLabel(Increase, "Increase Place On Timeline");
  radial->SetButtonCallback(Increase, RadialMenuComponent::Enter, [this] { StartStepping(true); });
  // Both ways out of a section end the stepping; without them the timeline would run on after the
  // pointer has left.
  for (const int section : {Decrease, Increase}) {
    radial->SetButtonCallback(section, RadialMenuComponent::Leave, [this] { StopStepping(); });
    radial->SetButtonCallback(section, RadialMenuComponent::Select, [this] { StopStepping(); });
  }
  radial->SetButtonLabel(Cancel, "Cancel");
}

void KeyFrameToolLogic::ShowFramesButton(bool active) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  // The button names what selecting it will do, so visible frames show the hide icon.
  radial->SetButtonIcon(Frames, active ? m_hideIcon : m_showIcon);
  radial->SetButtonLabel(Frames, active ? "Turn Off Frames" : "Turn On Frames");
}

void KeyFrameToolLogic::StartStepping(bool increase) {
  (increase ? m_increasing : m_decreasing) = true;
  // Update adds up time even when nothing steps, so without this reset the first step could come
  // at once, or many together.
  m_accumulator = 0.0f;
}

void KeyFrameToolLogic::StopStepping() {
  m_increasing = false;
  m_decreasing = false;
}

void KeyFrameToolLogic::ToggleFrames() {
  KeyFrameManager* manager = Manager();
  if (!manager) return;
  manager->SetAreKeyFramesActive(!manager->GetAreKeyFramesActive());
  // Read back from the manager, so the button shows the state it really took.
  m_framesShown = manager->GetAreKeyFramesActive();
  ShowFramesButton(m_framesShown);
}

bool KeyFrameToolLogic::Record(bool previousCamera) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  KeyFrameManager* manager = Manager();
  // Refused while a capture runs or without a project, before anything has been shared or changed.
  if (!core || !manager || manager->GetIsCapturing() || !core->GetProject()) return false;
  const std::shared_ptr<ITrack> track = manager->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
  if (!track) return false;
  // A key frame holds the volume's settings, shared first; without a volume
  // there is nothing to hold.
  VoxelProject* project = BaseProject::ToVoxelProject(core->GetProject());
  if (!project) {
    LOG_WITH_POSITION(LOG_WARNING, "The open project is no volume: no key frame is recorded");
    return false;
  }
  // Recording also makes the frames visible; the radial button catches up in the next Update.
  manager->SetAreKeyFramesActive(true);
  project->ShareProjectSettings();
  if (BaseProject* attached = core->GetAttachedProject()) attached->ShareProjectSettings();
  if (MultiplayerClient* client = core->GetMultiplayerClient()) {
    // The rotation values are zeroed before the key frame is added, not after it.
    client->UpdateRotationCount(0);
    client->UpdateRotationDirection(glm::vec3(0.0f));
    client->UpdateRotationPoint(glm::vec3(0.0f));
  }
  // Must come before AddKeyFrame, so the request is already in force when the frame is made.
  if (previousCamera) manager->SetUsePrevCamera(true);
  track->AddKeyFrame(manager->GetTime(), 0, true);
  manager->SetAreMenusDirty(true, true);
  return true;
}

bool KeyFrameToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const KeyFrameManager* manager = Manager();
  if (!manager || manager->GetIsCapturing() || !core || !core->GetProject()) return false;
  if (button != QX::VR::IController::Trigger) return false;
  // The panel is refreshed only when a frame was really recorded.
  if (!Record(false)) return false;
  RefreshMenu();
  return true;
}

void KeyFrameToolLogic::CopyPreviousKeyFrame() {
  Record(true);
}

void KeyFrameToolLogic::Update(float dt) {
  KeyFrameManager* manager = Manager();
  if (!manager) return;
  // Catches changes made outside ToggleFrames, such as those by Record.
  if (m_framesShown != manager->GetAreKeyFramesActive()) {
    m_framesShown = manager->GetAreKeyFramesActive();
    ShowFramesButton(m_framesShown);
  }
  // A frame time that is no time steps nothing (and must not poison the sum).
  if (std::isfinite(dt) && dt > 0.0f) m_accumulator += dt;
  int64_t step = 0;
  if ((m_increasing || m_decreasing) && m_accumulator > kStepSeconds) {
    // Capped so that a stalled frame cannot overflow the time.
    const int64_t n = static_cast<int64_t>(std::min(m_accumulator / kStepSeconds, 1.0e6f));
    // Increase wins if both flags are set. The product is formed in 64 bits.
    step = (m_increasing ? 1 : -1) * kStepMilliseconds * n;
    // Takes off only the whole steps: after 2.5 step times two are made, and half a step time
    // stays for the next frame.
    m_accumulator -= static_cast<float>(n) * kStepSeconds;
  }
  // The sum is formed in 64 bits and then held to the 32-bit range, so stepping at either end of
  // it stops there and does not wrap.
  const int64_t target = std::clamp<int64_t>(int64_t{manager->GetTime()} + step, INT32_MIN, INT32_MAX);
  // The time is set every frame, even when the step is zero; move mode takes the key frame along
  // with it.
  if (m_moveMode) {
    manager->SetTimeAndMoveKeyFrame(KeyFrameManager::kWorldStateTrack, static_cast<int32_t>(target));
  } else {
    manager->SetTime(static_cast<int32_t>(target), false);
  }
  if (step != 0) RefreshMenu();
}
