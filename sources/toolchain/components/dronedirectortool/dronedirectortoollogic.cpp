/*
 * Turns controller input into a virtual stick whose far end positions the studio camera or the
 * teleprompter. Radial menu callbacks only set flags or switch camera modes; Update applies the
 * length change, draws the stick and drags the chosen object while m_placing is set. OnPress
 * starts a placement and OnRelease ends it with a final position, both computing the end through
 * StickEnd. The grip is read afresh at each step, so it decides at that moment which of the two
 * objects is affected.
 */
#include "toolchain/components/dronedirectortool/dronedirectortoollogic.h"

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/teleprompter.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/dronecamera.h"

namespace {

using Button = QX::VR::IController::Button;

const glm::ivec4 kStickColour(5, 5, 5, 255);
constexpr int kLeftRadialView = 4;
constexpr int kRightRadialView = 5;

bool GripHeld(const QX::VR::IControllerPtr& controller) {
  return QX::VR::IController::IsPressed(controller, Button::Grip);
}

void Pulse(const QX::VR::IControllerPtr& controller) {
  if (controller) controller->TriggerHaptic(DroneDirectorToolLogic::kPulseMilliseconds, 0);
}

// Lifts a world position along z, so an end at height 1.0 gives a target at 1.05.
glm::vec3 Above(const glm::vec3& p) {
  return p + glm::vec3(0.0f, 0.0f, DroneDirectorToolLogic::kAboveEnd);
}

}  // namespace

DroneDirectorToolLogic::~DroneDirectorToolLogic() = default;

std::size_t DroneDirectorToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void DroneDirectorToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_cameraOn = textures.GetTexture("Drone_CameraON.pvr", true);
  m_cameraOff = textures.GetTexture("Drone_CameraOFF.pvr", true);
  m_focusData = textures.GetTexture("Drone_FocusDATA.pvr", true);
  m_focusUser = textures.GetTexture("Drone_FocusUSER.pvr", true);
  m_stickUp = textures.GetTexture("Drone_SelfieStickUP.pvr", true);
  m_stickDown = textures.GetTexture("Drone_SelfieStickDOWN.pvr", true);

  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonLabel(Extend, "Extend Selfie Stick");
  radial->SetButtonIcon(Extend, m_stickUp);
  // Hold only raises a flag; the length itself changes in ChangeLength, scaled by frame time, so
  // the speed does not depend on how often this callback fires.
  radial->SetButtonCallback(Extend, RadialMenuComponent::Hold, [this] { m_extending = true; });
  radial->SetButtonLabel(Shorten, "Shorten Selfie Stick");
  radial->SetButtonIcon(Shorten, m_stickDown);
  radial->SetButtonCallback(Shorten, RadialMenuComponent::Hold, [this] { m_shortening = true; });
  // Both ways of ending a hold must clear the flags, otherwise the stick would go on changing
  // after the thumb has left the section.
  for (const int section : {Extend, Shorten}) {
    radial->SetButtonCallback(section, RadialMenuComponent::Leave, [this] { StopChanging(); });
    radial->SetButtonCallback(section, RadialMenuComponent::Select, [this] { StopChanging(); });
  }
  radial->SetButtonLabel(Focus, "Focus On Data");
  radial->SetButtonIcon(Focus, m_focusData);
  radial->SetButtonCallback(Focus, RadialMenuComponent::Select, [this] { ToggleFocus(); });
  // The label names what the next click does; it starts as "off" whatever
  // the camera's state.
  radial->SetButtonLabel(Power, "Turn Studio Camera Off");
  radial->SetButtonIcon(Power, m_cameraOff);
  radial->SetButtonCallback(Power, RadialMenuComponent::Select, [this] { TogglePower(); });
  // Cancel gets a label but no callback here, so choosing it changes nothing in this component.
  radial->SetButtonLabel(Cancel, "Cancel");
}

// Zeroing the timer makes the next hold wait a full pulse interval before its first pulse, unless
// the stick is already at its limit.
void DroneDirectorToolLogic::StopChanging() {
  m_extending = false;
  m_shortening = false;
  m_hapticTimer = 0.0f;
}

void DroneDirectorToolLogic::ToggleFocus() {
  DroneCamera* camera = GetTool()->GetCore() ? GetTool()->GetCore()->GetDroneCamera() : nullptr;
  if (!camera) return;
  RadialMenuComponent* radial = GetTool()->GetRadialMenu();
  // Mode 0 looks at the user and mode 1 at the data. From mode 1 the click goes back to 0, and the
  // button then offers the data again, since it names the next click and not the present mode.
  const bool toUser = camera->GetFocusMode() == 1;
  camera->SetFocusMode(toUser ? 0 : 1);
  if (radial) {
    radial->SetButtonIcon(Focus, toUser ? m_focusData : m_focusUser);
    radial->SetButtonLabel(Focus, toUser ? "Focus On Data" : "Focus On User");
  }
  camera->SetAreMenusDirty({true, true});
}

// The new state is the opposite of the camera's own, not of the label, so a label that was out of
// step at the start is right after one click.
void DroneDirectorToolLogic::TogglePower() {
  DroneCamera* camera = GetTool()->GetCore() ? GetTool()->GetCore()->GetDroneCamera() : nullptr;
  if (!camera) return;
  const bool enable = !camera->GetIsDroneEnabled();
  camera->SetDroneEnabled(enable);
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) {
    radial->SetButtonIcon(Power, enable ? m_cameraOff : m_cameraOn);
    radial->SetButtonLabel(Power, enable ? "Turn Studio Camera Off" : "Turn Studio Camera On");
  }
}

// False without a display. A null controller counts as the left hand.
bool DroneDirectorToolLogic::RadialViewVisible(const QX::VR::IControllerPtr& controller) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr;
  const bool right = controller && controller->m_isRight;
  return display && display->IsViewVisible(right ? kRightRadialView : kLeftRadialView);
}

// A null controller yields the origin. Without a world transform the result stays in the
// controller's local space.
glm::vec3 DroneDirectorToolLogic::StickEnd(const QX::VR::IControllerPtr& controller) const {
  if (!controller) return glm::vec3(0.0f);
  // The stick points along the controller's negative z axis: at the starting length the offset is
  // -(1.0 + 0.07) = -1.07.
  const glm::vec4 along =
      controller->GetTransform() * glm::vec4(0.0f, 0.0f, -(m_stickLength + kTipOffset), 1.0f);
  const glm::vec3 local = controller->GetTipPosition() + glm::vec3(along);
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VRWorldTransform* world = core ? core->GetVRWorldTransform() : nullptr;
  return world ? world->ToWorld(local) : local;
}

bool DroneDirectorToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  if (button != Button::Trigger) return false;
  // Set before the core is checked, and also while the radial view is visible; in that case the
  // press skips showing the teleprompter or enabling the camera, but Update still drags.
  m_placing = true;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return true;
  DroneCamera* camera = core->GetDroneCamera();
  if (!RadialViewVisible(controller)) {
    if (GripHeld(controller)) {
      if (Teleprompter* prompter = core->GetTeleprompter()) prompter->SetIsVisible(true);
    } else if (camera) {
      camera->SetShouldEnableDrone();
    }
    if (camera) camera->SetAreMenusDirty({true, true});
  }
  return true;
}

bool DroneDirectorToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr,
                                       int button) {
  if (button != Button::Trigger) return false;
  m_placing = false;
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return true;
  DroneCamera* camera = core->GetDroneCamera();
  // Computed once more on release, so the final position matches the controller now and not at the
  // last Update, which may have returned early.
  const glm::vec3 target = Above(StickEnd(controller));
  if (GripHeld(controller)) {
    if (Teleprompter* prompter = core->GetTeleprompter()) prompter->SetPosition(target);
  } else if (camera) {
    // The position must be set before the transform is read for the session. The client is told
    // only here, so a drag costs one message and not one per frame.
    camera->SetDronePosition(target);
    if (MultiplayerClient* client = core->GetMultiplayerClient())
      client->UpdateDroneCameraTransform(camera->GetTransform());
  }
  if (camera) camera->SetAreMenusDirty({true, true});
  if (RadialMenuComponent* radial = GetTool()->GetRadialMenu()) radial->SetButtonIcon(Power, m_cameraOff);
  return true;
}

// Moves the length by 0.5 units per second; shortening wins if both flags are set. The limit is
// tested before the step, so the length can pass it by one step: at 0.105 with a dt of 0.02 it
// drops to 0.095 and then stops. While moving, pulses are spaced by the timer, at that dt every
// seventh frame (0.14 > 0.125); at a limit every frame pulses, which tells the hand that the end
// is reached.
void DroneDirectorToolLogic::ChangeLength(float dt, const QX::VR::IControllerPtr& controller) {
  if (m_shortening) {
    m_hapticTimer += dt;
    if (m_stickLength >= kMinLength) {
      m_stickLength -= kGrowthRate * dt;
      if (m_hapticTimer > kPulseInterval) {
        Pulse(controller);
        m_hapticTimer = 0.0f;
      }
    } else {
      Pulse(controller);
    }
  } else if (m_extending) {
    m_hapticTimer += dt;
    if (m_stickLength > kMaxLength) {
      Pulse(controller);
    } else {
      m_stickLength += kGrowthRate * dt;
      if (m_hapticTimer > kPulseInterval) {
        Pulse(controller);
        m_hapticTimer = 0.0f;
      }
    }
  }
}

void DroneDirectorToolLogic::Update(float dt) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const QX::VR::IControllerPtr controller = GetTool() ? GetTool()->GetController() : nullptr;
  if (!core || !controller) return;
  // While key frames are captured the stick is neither resized nor drawn and nothing is dragged.
  // m_placing is kept, so a drag resumes afterwards if the trigger is still down.
  if (const KeyFrameManager* keyFrames = core->GetKeyFrameManager(); keyFrames && keyFrames->GetIsCapturing())
    return;
  const MenuStateMachine* menus = core->GetMenuStateMachine();
  VirtualDisplay* display = core->GetVirtualDisplay();
  // A controller pointing at the open top menu is using that menu, so the stick stays out of the
  // way.
  if (menus && display && menus->IsTopMenuOpen() && display->GetIntersection(controller).distance > 0.0f)
    return;

  // Runs before StickEnd so that the drawing and the drag below use this frame's length.
  ChangeLength(dt, controller);

  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 tip = world ? world->ToWorld(controller->GetTipPosition()) : controller->GetTipPosition();
  const glm::vec3 end = StickEnd(controller);
  // The radial view also shows the stick, so the user can see its length change without placing
  // anything.
  if (m_placing || RadialViewVisible(controller)) {
    if (GeometryRenderer* renderer = core->GetGeometryRenderer()) {
      renderer->AddVertex(tip, kStickRadius, kStickColour);
      renderer->AddVertex(end, kStickRadius, kStickColour);
      if (UserGeometrySync* sync = core->GetUserGeometrySync()) sync->RecordCylinders();
      renderer->CommitCylinderStrip();
    }
  }
  if (!m_placing) return;
  // Changing the grip in mid-drag switches the object being moved; the other one stays where it
  // was last put.
  if (GripHeld(controller)) {
    if (Teleprompter* prompter = core->GetTeleprompter()) prompter->SetPosition(Above(end));
  } else if (DroneCamera* camera = core->GetDroneCamera()) {
    camera->SetDronePosition(Above(end));
  }
}
