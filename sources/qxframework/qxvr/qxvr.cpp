/*
 * Holds what the headset back ends share: default answers for optional operations, the routing of
 * button events to the listener, and the pose arithmetic of tracked devices. SetPosition and
 * SetOrientation move the stored pose part of the way to the given one; GetTransform and
 * GetTipPosition derive the pointing pose from what is stored, so they lag just as much.
 */
#include "qxframework/qxvr/qxvr.h"

#include <glm/gtc/quaternion.hpp>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"

namespace QX {

namespace {

// 1 / "controllerSmoothing". Below 1 the pose would overshoot, and 0 would
// make it infinite: such a setting counts as 1 (no smoothing).
float SmoothingStep() {
  // Read on every smoothed pose update, so a changed setting applies from the next one. A value of
  // 4 gives a step of 0.25; the negated test below also turns NaN into 1.
  const float smoothing = ConfigManager::GetVariable<float>("controllerSmoothing");
  if (!(smoothing >= 1.0f)) return 1.0f;
  return 1.0f / smoothing;
}

// Pointing tilt: -30 degrees about X.
constexpr float kCos30 = 0.8660254f;
const glm::mat4 kTilt4(glm::vec4(1, 0, 0, 0), glm::vec4(0, kCos30, -0.5f, 0), glm::vec4(0, 0.5f, kCos30, 0),
                       glm::vec4(0, 0, 0, 0));
const glm::mat3 kTilt3(glm::vec3(1, 0, 0), glm::vec3(0, kCos30, -0.5f), glm::vec3(0, 0.5f, kCos30));
const glm::vec3 kTipOffset(0.0f, -0.03804136f, 0.07037652f);

}  // namespace

VR::~VR() = default;

void VR::EndEyeScaled(int eye, int /*factor*/) { EndEye(eye); }
void VR::RefreshSettings() {}
bool VR::IsMultisampled() { return false; }
void VR::SetSplitEyeDisplay(bool /*split*/) {}
bool VR::GetSplitEyeDisplay() { return false; }
void VR::BindRenderTarget() {}
std::string VR::GetControllerModel(bool /*rightHand*/) { return std::string(); }
bool VR::IsHeadsetMounted() { return false; }
bool VR::IsHeadsetInStandby() { return false; }
bool VR::WasHeadsetInStandby() { return false; }

const glm::mat4& VR::Y2Z() {
  // glm takes columns: the second sends Y to Z, the third sends Z to -Y, so (1, 2, 3) becomes (1,
  // -3, 2).
  static const glm::mat4 turn(glm::vec4(1, 0, 0, 0), glm::vec4(0, 0, 1, 0), glm::vec4(0, -1, 0, 0),
                              glm::vec4(0, 0, 0, 1));
  return turn;
}

// Keeps no button state, so the caller must detect the change itself; the listener's result is
// dropped.
void VR::ReportButton(IControllerListener& listener, ButtonEvent event, const IControllerPtr& controller,
                      const IControllerPtr& other, int button) {
  switch (event) {
    case ButtonPress:
      LogMessage(LOG_INFO, "VREvent: ButtonPress");
      listener.OnPress(controller, other, button);
      break;
    case ButtonRelease:
      LogMessage(LOG_INFO, "VREvent: ButtonUnpress");
      listener.OnRelease(controller, other, button);
      break;
    case ButtonTouch:
      LogMessage(LOG_INFO, "VREvent: ButtonTouch");
      listener.OnTouch(controller, other, button);
      break;
    case ButtonUntouch:
      LogMessage(LOG_INFO, "VREvent: ButtonUntouch");
      listener.OnUntouch(controller, other, button);
      break;
  }
}

VR::IDevice::IDevice(std::string name, int32_t index, DeviceType type)
    : m_name(std::move(name)), m_index(index), m_type(type) {}

VR::IDevice::~IDevice() = default;

void VR::IDevice::SetPosition(const glm::vec3& position) {
  const float a = SmoothingStep();
  if (a == 1.0f) {
    m_position = position;
    return;
  }
  // A zero position is one never set: start there rather than glide in from the origin.
  if (m_position == glm::vec3(0.0f)) m_position = position;
  // The step is per call, not per second: at 0.25 a move from 1 to 2 gives 1.25, then 1.4375.
  m_position = m_position + (position - m_position) * a;
}

void VR::IDevice::SetOrientation(const glm::mat4& orientation) {
  const float a = SmoothingStep();
  if (a == 1.0f) {
    m_orientation = orientation;
    return;
  }
  if (m_orientation == glm::mat4(1.0f)) m_orientation = orientation;
  // Interpolating quaternions keeps the result a rotation, which blending matrix entries would
  // not; a step of 0.25 towards a 90 degree turn gives 22.5 degrees.
  const glm::quat q = glm::slerp(glm::quat_cast(m_orientation), glm::quat_cast(orientation), a);
  m_orientation = glm::mat4_cast(q);
}

glm::mat4 VR::IController::GetTransform() const { return m_orientation * kTilt4; }

glm::vec3 VR::IController::GetTipPosition() const {
  // The offset is given in the tilted frame, hence tilt first, then orientation: at the origin,
  // unrotated, the tip is about (0, 0.002, 0.080).
  return m_position + glm::mat3(m_orientation) * kTilt3 * kTipOffset;
}

const std::vector<glm::vec2>& VR::FakeController::GetAxes() {
  static const std::vector<glm::vec2> axes(2, glm::vec2(0.0f));
  return axes;
}

const std::vector<int>& VR::FakeController::GetButtons() {
  static const std::vector<int> buttons(5, 0);
  return buttons;
}

}  // namespace QX
