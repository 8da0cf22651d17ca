/*
 * Drives a headset through the OpenVR runtime and draws its two eyes with OpenGL. Start brings the
 * runtime up and sets m_system, on which the calls into the runtime depend. Within a frame, Update
 * waits on the compositor and refills m_poses, BeginEye derives the eye's view from them, EndEye
 * resolves the eye's samples, and Present hands the resolved textures to the compositor and the
 * window. Button and device events run from ProcessEvents through HandleEvent, which keeps the
 * device table and hand slots current and translates runtime button ids for the listener.
 */
#include "qxframework/qxvr/vivevr/vivevr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <epoxy/gl.h>

#include "qxframework/qxassert.h"
#include "qxframework/qxvr/vivevr/vivecontroller.h"

namespace QX {

namespace {

// Shared by the depth and colour attachments of an eye: a framebuffer whose attachments differ in
// sample count is incomplete.
constexpr int kSamples = 4;
// Least time between two debounced releases, measured by m_releaseTimer. Presses and touches are
// not held back by it.
constexpr float kDebounceSeconds = 0.2f;
// Longest device property text taken from the runtime.
constexpr uint32_t kMaxPropertyLength = 32 * 1024;

// glm stores columns, so m[3] is the fourth column, which holds the offset in a column-vector
// transform.
glm::vec3 Translation(const glm::mat4& m) { return glm::vec3(m[3]); }

}  // namespace

// Both vectors get one entry per possible device index here and keep that size until destruction,
// so a checked index fits either and WaitGetPoses can fill the whole pose array.
ViveVR::ViveVR()
    : m_runtime(OpenVR::GetRuntime()), m_poses(OpenVR::kMaxTrackedDeviceCount),
      m_deviceTable(OpenVR::kMaxTrackedDeviceCount) {
  LogMessage(LOG_INFO, "Creating ViveVR");
}

ViveVR::~ViveVR() {
  LogMessage(LOG_INFO, "Exiting ViveVR");
  // Without targets there is nothing of GL's to release (and maybe no context).
  if (m_eyeTargets[0].renderFramebuffer != 0 || m_eyeTargets[1].renderFramebuffer != 0) {
    // Unbinds first, so that no framebuffer about to be deleted is still the current one.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    for (EyeTarget& target : m_eyeTargets) DeleteEyeTarget(target);
  }
  // m_system is set only after the runtime started, so a failed start is not shut down a second
  // time here.
  if (m_system) m_runtime.ShutdownInternal();
  // Controllers may outlive the runtime in other hands, also those whose
  // device went away before: none may call it again.
  for (const std::weak_ptr<ViveController>& made : m_madeControllers) {
    // An expired entry means nobody holds that controller any more, so there is nothing to mark.
    if (auto controller = made.lock()) controller->SetDisconnected();
  }
  m_leftController.reset();
  m_rightController.reset();
  m_devices.clear();
  m_deviceTable.clear();
}

// Transposes while copying, because the glm constructor takes columns: the runtime's p.m[0][3],
// the x offset, ends up at result[3][0]. The missing fourth row is filled in as 0, 0, 0, 1.
glm::mat4 ViveVR::ToMatrix(const OpenVR::Matrix34& p) {
  return glm::mat4(glm::vec4(p.m[0][0], p.m[1][0], p.m[2][0], 0.0f), glm::vec4(p.m[0][1], p.m[1][1], p.m[2][1], 0.0f),
                   glm::vec4(p.m[0][2], p.m[1][2], p.m[2][2], 0.0f), glm::vec4(p.m[0][3], p.m[1][3], p.m[2][3], 1.0f));
}

bool ViveVR::Init(int /*width*/, int /*height*/) { return Start(nullptr, 0); }

bool ViveVR::InitWithError(char* buffer, size_t size) {
  // Emptied up front, so a caller finds a terminated string even when Start fails without a
  // runtime error, as it does for a missing compositor.
  if (buffer && size > 0) buffer[0] = '\0';
  return Start(buffer, size);
}

// Brings up the runtime, then its system interface, then the compositor. Runtime failures are
// gathered in error and reported in one place; buffer may be null, in which case the reason only
// goes to the log.
bool ViveVR::Start(char* buffer, size_t size) {
  OpenVR::InitError error = OpenVR::INIT_ERROR_NONE;
  m_runtime.InitInternal2(&error, OpenVR::APPLICATION_SCENE, nullptr);
  if (error == OpenVR::INIT_ERROR_NONE) {
    if (!m_runtime.IsInterfaceVersionValid(OpenVR::kSystemVersion)) {
      // InitInternal2 has succeeded by now, so rejecting the interface version has to undo it.
      m_runtime.ShutdownInternal();
      error = OpenVR::INIT_ERROR_INTERFACE_NOT_FOUND;
    } else {
      m_system = m_runtime.GetSystem(OpenVR::kSystemVersion, &error);
      // A null interface without an error code would otherwise pass as success and be dereferenced
      // below.
      if (!m_system && error == OpenVR::INIT_ERROR_NONE) error = OpenVR::INIT_ERROR_INTERFACE_NOT_FOUND;
      if (error != OpenVR::INIT_ERROR_NONE && m_system == nullptr) m_runtime.ShutdownInternal();
    }
  }
  if (error != OpenVR::INIT_ERROR_NONE) {
    m_system = nullptr;
    const char* reason = m_runtime.GetInitErrorAsEnglishDescription(error);
    // The reason goes to strncpy and to a %s, and neither accepts a null pointer.
    if (!reason) reason = "";
    if (buffer && size > 0) {
      std::strncpy(buffer, reason, size - 1);
      // strncpy writes no terminator when the text fills its limit. With size 8, at most 7
      // characters are copied and buffer[7] ends the string.
      buffer[size - 1] = '\0';
    }
    LOG_WITH_POSITION(LOG_WARNING, "Unable to init VR runtime: %s", reason);
    return false;
  }
  // On this path m_system stays set, so the destructor still shuts the runtime down, while
  // IsHeadsetPresent keeps answering false unless a later lookup finds a compositor.
  if (!GetCompositor()) {
    LOG_WITH_POSITION(LOG_WARNING, "Compositor initialization failed. See log file for details\n");
    return false;
  }
  // Devices are not looked up here: the flag makes the next event, whatever its type, trigger the
  // first scan.
  m_devicesDirty = true;
  m_hardwareType = GetHardwareType();
  const glm::mat4 left = ToMatrix(m_system->GetEyeToHeadTransform(OpenVR::EYE_LEFT));
  const glm::mat4 right = ToMatrix(m_system->GetEyeToHeadTransform(OpenVR::EYE_RIGHT));
  // Distance between the eyes along the head's x axis: offsets of -0.032 and 0.032 give 0.064.
  // BeginEye halves it again for Windows MR headsets.
  m_ipd = right[3][0] - left[3][0];
  return true;
}

// Fetches the compositor on first use and caches it. A failed lookup leaves the pointer null, so
// the next call tries again; callers test the pointer, not the error code.
OpenVR::Compositor* ViveVR::GetCompositor() {
  if (!m_system) return nullptr;
  if (!m_compositor) {
    OpenVR::InitError error = OpenVR::INIT_ERROR_NONE;
    m_compositor = m_runtime.GetCompositor(OpenVR::kCompositorVersion, &error);
  }
  return m_compositor;
}

bool ViveVR::IsHeadsetPresent() { return m_system != nullptr && GetCompositor() != nullptr; }

// Reads a text property in two calls, one for the length and one for the characters. A missing
// runtime, an index out of range (such as the -1 of an unfilled hand slot), an empty property and
// an overlong one all give an empty string.
std::string ViveVR::StringProperty(int index, OpenVR::DeviceProperty property) {
  if (!m_system || index < 0 || index >= static_cast<int>(OpenVR::kMaxTrackedDeviceCount)) return std::string();
  OpenVR::PropertyError error = OpenVR::PROPERTY_SUCCESS;
  // With no buffer the runtime returns the size it needs, terminator included: 4 for "HTC".
  const uint32_t length = m_system->GetStringTrackedDeviceProperty(static_cast<uint32_t>(index), property, nullptr, 0,
                                                                   &error);
  if (length == 0 || length > kMaxPropertyLength) return std::string();
  std::string text(length, '\0');
  m_system->GetStringTrackedDeviceProperty(static_cast<uint32_t>(index), property, text.data(), length, &error);
  // Cuts the terminator off again. Left in, it would count towards the string's length, and
  // comparisons such as manufacturer == "HTC" would fail.
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string ViveVR::GetDeviceModel(int index) { return StringProperty(index, OpenVR::PROP_MODEL_NUMBER); }

std::string ViveVR::GetControllerModel(bool rightHand) { return GetDeviceModel(rightHand ? m_rightIndex : m_leftIndex); }

// Asks the runtime anew on each call, since the Windows MR answer depends on which controller is
// known; without a runtime it returns the stored type. Start stores the result before any hand
// slot is filled, which is why BeginEye tests for both Windows MR values.
VR::HardwareType ViveVR::GetHardwareType() {
  if (!m_system) return static_cast<HardwareType>(m_hardwareType);
  const std::string manufacturer = StringProperty(OpenVR::kHeadsetIndex, OpenVR::PROP_MANUFACTURER);
  if (manufacturer == "HTC") return HTC;
  if (manufacturer == "WindowsMR") {
    // The right hand decides if it has a device, otherwise the left. With neither, the index is -1
    // and the model text is empty.
    const int index = m_rightIndex != -1 ? m_rightIndex : m_leftIndex;
    return IsFaceButtonModel(GetDeviceModel(index)) ? WindowsMRFaceButtons : WindowsMR;
  }
  if (manufacturer == "Oculus") return Oculus;
  return Unknown;
}

// Builds two framebuffers for one eye: a multisampled one with depth and colour to draw into, and
// a single-sample one whose texture receives the resolved image. Leaves framebuffer 0 bound. The
// caller deletes earlier targets first, as the names in target are overwritten.
void ViveVR::CreateEyeTarget(EyeTarget& target, int width, int height) {
  glGenFramebuffers(1, &target.renderFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, target.renderFramebuffer);

  glGenTextures(1, &target.depthTexture);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, target.depthTexture);
  glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, kSamples, GL_DEPTH_COMPONENT, width, height, GL_TRUE);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE, target.depthTexture, 0);

  glGenTextures(1, &target.renderTexture);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, target.renderTexture);
  glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, kSamples, GL_SRGB8_ALPHA8, width, height, GL_TRUE);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, target.renderTexture, 0);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);

  glGenFramebuffers(1, &target.resolveFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, target.resolveFramebuffer);
  glGenTextures(1, &target.resolveTexture);
  glBindTexture(GL_TEXTURE_2D, target.resolveTexture);
  // The default minifying filter expects mipmaps. With only level 0 allocated, the texture would
  // be incomplete and could not be sampled.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.resolveTexture, 0);
  glBindTexture(GL_TEXTURE_2D, 0);

  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  VXASSERT(status == GL_FRAMEBUFFER_COMPLETE, "The eye's resolve framebuffer is incomplete (0x%x)", status);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// GL ignores the name 0 in both delete calls, so a partly filled target can be passed too.
void ViveVR::DeleteEyeTarget(EyeTarget& target) {
  const GLuint framebuffers[] = {target.renderFramebuffer, target.resolveFramebuffer};
  glDeleteFramebuffers(2, framebuffers);
  const GLuint textures[] = {target.depthTexture, target.renderTexture, target.resolveTexture};
  glDeleteTextures(3, textures);
  // Back to zeros, because a zero framebuffer name is how the other methods recognise that an eye
  // has no target.
  target = EyeTarget();
}

// May be called again: it reads the recommended size afresh and replaces existing targets. Without
// a runtime it changes nothing.
void ViveVR::CreateRenderTargets() {
  if (!m_system) return;
  m_system->GetRecommendedRenderTargetSize(&m_renderWidth, &m_renderHeight);
  for (EyeTarget& target : m_eyeTargets)
    if (target.renderFramebuffer != 0) DeleteEyeTarget(target);
  // A runtime without a render size leaves no targets (eyes then draw nowhere).
  if (m_renderWidth == 0 || m_renderHeight == 0 || m_renderWidth > 16384 || m_renderHeight > 16384) {
    LOG_WITH_POSITION(LOG_WARNING, "The VR runtime reported an unusable render size %ux%u", m_renderWidth,
                      m_renderHeight);
    // A zero size gives BeginEye an empty viewport, in keeping with the missing targets.
    m_renderWidth = m_renderHeight = 0;
    return;
  }
  for (EyeTarget& target : m_eyeTargets)
    CreateEyeTarget(target, static_cast<int>(m_renderWidth), static_cast<int>(m_renderHeight));
}

// Binds the eye's framebuffer and fills info with its size, position, orientation and view
// tangents. Update must have fetched poses first. Without a runtime only the size is written, and
// the rest of info keeps what the caller put there.
void ViveVR::BeginEye(int eye, EyeInfo& info) {
  // Anything but 0 counts as the right eye, which keeps the array index within the two targets.
  eye = eye == 0 ? 0 : 1;
  // The eye's colour texture is sRGB, so GL encodes the linear shader output on writing. EndEye
  // switches this off again.
  glEnable(GL_FRAMEBUFFER_SRGB);
  glEnable(GL_MULTISAMPLE);
  glBindFramebuffer(GL_FRAMEBUFFER, m_eyeTargets[eye].renderFramebuffer);
  glViewport(0, 0, static_cast<GLsizei>(m_renderWidth), static_cast<GLsizei>(m_renderHeight));
  info.width = static_cast<int32_t>(m_renderWidth);
  info.height = static_cast<int32_t>(m_renderHeight);
  if (!m_system) return;

  glm::mat4 eyeToHead(1.0f);
  if (m_hardwareType == WindowsMR || m_hardwareType == WindowsMRFaceButtons) {
    // Uses only a sideways shift of half the eye distance and ignores the runtime's eye matrix.
    // With m_ipd at 0.063 the left eye sits at -0.0315 and the right at 0.0315.
    eyeToHead[3][0] = (eye == 0 ? -0.5f : 0.5f) * m_ipd;
  } else {
    eyeToHead = ToMatrix(m_system->GetEyeToHeadTransform(static_cast<OpenVR::Eye>(eye)));
  }
  // Read from right to left: eye space to head space, head space to tracking space, then the axis
  // change of Y2Z.
  glm::mat4 pose = Y2Z() * ToMatrix(m_poses[OpenVR::kHeadsetIndex].deviceToAbsoluteTracking) * eyeToHead;
  info.eyePosition = Translation(pose);
  // The position has been taken out into info.eyePosition, so eyePose carries the rotation alone
  // and the offset is not applied twice.
  pose[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  info.eyePose = pose;

  float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;
  m_system->GetProjectionRaw(static_cast<OpenVR::Eye>(eye), &left, &right, &top, &bottom);
  // The runtime's tangents are signed by direction; info takes magnitudes. Its top value goes to
  // tanDown and its bottom value to tanUp.
  info.tanLeft = std::fabs(left);
  info.tanRight = std::fabs(right);
  info.tanDown = std::fabs(top);
  info.tanUp = std::fabs(bottom);
}

void ViveVR::EndEye(int eye) {
  const EyeTarget& target = m_eyeTargets[eye == 0 ? 0 : 1];
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_MULTISAMPLE);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, target.renderFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target.resolveFramebuffer);
  const GLint w = static_cast<GLint>(m_renderWidth), h = static_cast<GLint>(m_renderHeight);
  // A blit from a multisampled framebuffer requires source and destination rectangles of equal
  // size, hence the same w and h twice. Name 0 would mean the window's framebuffer, so an eye
  // without a target is skipped.
  if (target.renderFramebuffer != 0) glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glEnable(GL_MULTISAMPLE);
}

// This is the multisampled depth texture, so it must be bound to GL_TEXTURE_2D_MULTISAMPLE; EndEye
// resolves colour only.
uint32_t ViveVR::GetEyeDepthTexture(int eye) { return m_eyeTargets[eye == 0 ? 0 : 1].depthTexture; }

glm::vec3 ViveVR::GetHeadPosition() {
  return Translation(Y2Z() * ToMatrix(m_poses[OpenVR::kHeadsetIndex].deviceToAbsoluteTracking));
}

int ViveVR::GetTrackingSpace() {
  OpenVR::Compositor* compositor = GetCompositor();
  if (!compositor) return Seated;
  switch (compositor->GetTrackingSpace()) {
    case OpenVR::UNIVERSE_SEATED: return Seated;
    case OpenVR::UNIVERSE_STANDING: return Standing;
    default: return Raw;
  }
}

// Reads the headset's proximity sensor, which the runtime reports as a button of the headset's own
// device index. An unreadable state counts as not worn.
bool ViveVR::IsHeadsetMounted() {
  if (!m_system) return false;
  OpenVR::ControllerState state;
  if (!m_system->GetControllerState(OpenVR::kHeadsetIndex, &state, sizeof(state))) return false;
  return (state.buttonPressed & OpenVR::ButtonMask(OpenVR::BUTTON_PROXIMITY_SENSOR)) != 0;
}

// Call once a frame before drawing: standby flags, debounce timer and poses all advance here.
void ViveVR::Update(float dt) {
  // Saved before the new reading, so that comparing the two flags shows a change between this call
  // and the one before.
  m_wasInStandby = m_inStandby;
  if (m_system) {
    OpenVR::PropertyError error = OpenVR::PROPERTY_SUCCESS;
    m_inStandby =
        m_system->GetInt32TrackedDeviceProperty(OpenVR::kHeadsetIndex, OpenVR::PROP_ACTIVITY_LEVEL, &error) == 3;
  }
  // Stops growing once the threshold is reached, since only "long enough ago" matters.
  if (m_releaseTimer < kDebounceSeconds) m_releaseTimer += dt;

  OpenVR::Compositor* compositor = GetCompositor();
  if (!compositor) return;
  // Blocks until the compositor wants the next frame, then fills m_poses for each device index.
  // The null and 0 decline the second set of poses.
  compositor->WaitGetPoses(m_poses.data(), OpenVR::kMaxTrackedDeviceCount, nullptr, 0);
  for (uint32_t i = 0; i < OpenVR::kMaxTrackedDeviceCount; ++i) {
    // Entries are null for indices with no device object, so the pose array can hold more than is
    // passed on.
    const std::shared_ptr<IDevice>& device = m_deviceTable[i];
    if (!device) continue;
    glm::mat4 pose = Y2Z() * ToMatrix(m_poses[i].deviceToAbsoluteTracking);
    device->SetPosition(Translation(pose));
    // SetPosition already has the offset; clearing it leaves a pure rotation for SetOrientation.
    pose[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    device->SetOrientation(pose);
    device->Update(dt);
  }
}

// Makes the object that fits the runtime's device class, or null for classes not handled here.
// RescanDevices leaves such an index empty and so asks again at each scan. Needs a valid m_system.
std::shared_ptr<VR::IDevice> ViveVR::CreateDevice(uint32_t index) {
  const std::string name = StringProperty(static_cast<int>(index), OpenVR::PROP_RENDER_MODEL_NAME);
  const int32_t id = static_cast<int32_t>(index);
  switch (m_system->GetTrackedDeviceClass(index)) {
    case OpenVR::DEVICE_CLASS_HEADSET: return std::make_shared<IDevice>(name, id, Headset);
    case OpenVR::DEVICE_CLASS_CONTROLLER: {
      std::shared_ptr<ViveController> controller;
      if (IsFaceButtonModel(GetDeviceModel(id))) {
        controller = std::make_shared<WindowsMRController>(name, id, m_system);
      } else {
        controller = std::make_shared<ViveController>(name, id, m_system);
      }
      // Drops entries whose controller is gone, so that repeated reconnecting does not let the
      // list grow without end.
      std::erase_if(m_madeControllers, [](const std::weak_ptr<ViveController>& made) { return made.expired(); });
      m_madeControllers.push_back(controller);
      return controller;
    }
    case OpenVR::DEVICE_CLASS_TRACKING_REFERENCE: return std::make_shared<IDevice>(name, id, TrackingReference);
    default: return nullptr;
  }
}

// Brings m_deviceTable and m_devices into line with the connection flags in m_poses, which are as
// recent as the last Update. An index whose state has not changed keeps its object, so pointers
// held by others stay valid.
void ViveVR::RescanDevices() {
  for (uint32_t i = 0; i < OpenVR::kMaxTrackedDeviceCount; ++i) {
    std::shared_ptr<IDevice>& entry = m_deviceTable[i];
    const bool connected = m_poses[i].deviceIsConnected;
    if (!connected && entry) {
      m_devices.remove(entry);
      // The name has to be read before reset, which may destroy the device.
      LogMessage(LOG_INFO, "Removed OpenVR device: %s", entry->m_name.c_str());
      entry.reset();
    } else if (connected && !entry) {
      std::shared_ptr<IDevice> device = CreateDevice(i);
      if (!device) continue;
      m_devices.push_back(device);
      entry = device;
      LogMessage(LOG_INFO, "Added OpenVR device: %s", device->m_name.c_str());
    }
  }
}

// The runtime answers a role nobody holds with an index beyond the device range; folding that to
// -1 gives the slots a single value for none.
int32_t ViveVR::SlotIndex(uint32_t index) {
  return index < OpenVR::kMaxTrackedDeviceCount ? static_cast<int32_t>(index) : -1;
}

// Updates the device table first, because the slots are filled from it, and then tells the
// listener, whether or not anything changed.
void ViveVR::RescanControllers(IControllerListener& listener) {
  RescanDevices();
  const int32_t left = SlotIndex(m_system->GetTrackedDeviceIndexForControllerRole(OpenVR::ROLE_LEFT_HAND));
  const int32_t right = SlotIndex(m_system->GetTrackedDeviceIndexForControllerRole(OpenVR::ROLE_RIGHT_HAND));
  // A device keeps the slot it has while another takes over its role.
  if (left != -1 && left == m_rightIndex) {
    m_leftIndex = right;
  } else if (right != -1 && right == m_leftIndex) {
    m_rightIndex = left;
  } else {
    m_leftIndex = left;
    m_rightIndex = right;
  }
  // The cast gives null if the device at this index is not a controller or the table has no object
  // for it.
  if (m_leftIndex != -1) m_leftController = std::dynamic_pointer_cast<IController>(m_deviceTable[m_leftIndex]);
  if (m_rightIndex != -1) m_rightController = std::dynamic_pointer_cast<IController>(m_deviceTable[m_rightIndex]);
  listener.OnControllersChanged(m_devices, m_leftController, m_rightController);
}

// Drains the whole queue, so events do not pile up from one frame to the next.
void ViveVR::ProcessEvents(IControllerListener& listener) {
  if (!m_system) return;
  OpenVR::Event event;
  while (m_system->PollNextEvent(&event, sizeof(event))) HandleEvent(event, listener);
}

// Handles device changes by rescanning and maps button events to IController buttons, which depend
// on the controller model. Some releases are dropped as repeats before the listener hears of them.
void ViveVR::HandleEvent(const OpenVR::Event& event, IControllerListener& listener) {
  if (m_devicesDirty) {
    m_devicesDirty = false;
    RescanControllers(listener);
  }
  // Looked up after the pending scan above, so a device which that scan has just added is found
  // for this same event. An index out of range leaves it null.
  std::shared_ptr<IDevice> device;
  if (event.trackedDeviceIndex < OpenVR::kMaxTrackedDeviceCount) device = m_deviceTable[event.trackedDeviceIndex];

  switch (event.eventType) {
    case OpenVR::EVENT_DEVICE_ACTIVATED:
    case OpenVR::EVENT_DEVICE_DEACTIVATED:
    case OpenVR::EVENT_DEVICE_ROLE_CHANGED:
      LogMessage(LOG_INFO, event.eventType == OpenVR::EVENT_DEVICE_ACTIVATED     ? "VREvent: Tracked device activated"
                           : event.eventType == OpenVR::EVENT_DEVICE_DEACTIVATED ? "VREvent: Tracked device deactivated"
                                                                                 : "VREvent: RoleChanged");
      RescanControllers(listener);
      return;
    case OpenVR::EVENT_DEVICE_UPDATED:
      LogMessage(LOG_INFO, "VREvent: TrackedDeviceUpdated");
      return;
    case OpenVR::EVENT_BUTTON_PRESS:
    case OpenVR::EVENT_BUTTON_UNPRESS:
    case OpenVR::EVENT_BUTTON_TOUCH:
    case OpenVR::EVENT_BUTTON_UNTOUCH: break;
    default: return;
  }
  // A button of a device the back end does not know reaches nobody.
  if (!device) return;

  const bool isRight = m_rightController && device == std::static_pointer_cast<IDevice>(m_rightController);
  const IControllerPtr& controller = isRight ? m_rightController : m_leftController;
  const IControllerPtr& other = isRight ? m_leftController : m_rightController;
  const bool release = event.eventType == OpenVR::EVENT_BUTTON_UNPRESS;

  // Ids not mapped below leave this at None, and ReportButton is still called with it.
  int button = IController::None;
  // Decided per device, from its model number, so the mapping follows the controller that sent the
  // event.
  const bool faceButtons = IsFaceButtonModel(GetDeviceModel(device->m_index));
  if (faceButtons) {
    switch (event.button) {
      case OpenVR::BUTTON_GRIP: button = IController::Grip; break;
      case OpenVR::BUTTON_A: button = IController::Menu; break;
      case OpenVR::BUTTON_AXIS0: button = IController::Face; break;
      case OpenVR::BUTTON_AXIS1: button = IController::Trigger; break;
      case OpenVR::BUTTON_AXIS2: button = IController::Touchpad; break;
      default: break;
    }
    if (button == IController::Face) {
      // Only a thumbstick pressed away from its centre is the face button.
      glm::vec2 stick(0.0f);
      if (auto stickController = std::dynamic_pointer_cast<ViveController>(device)) {
        // The runtime's axis 0, whatever order the controller reports its axes in.
        OpenVR::ControllerState state;
        if (!stickController->IsDisconnected() &&
            m_system->GetControllerState(static_cast<uint32_t>(device->m_index), &state, sizeof(state)))
          stick = glm::vec2(state.axis[0].x, state.axis[0].y);
      }
      // Both axes must be nonzero: a press at (0.4, 0.7) counts as Face and sets the flag. The
      // release at (0, 0) then takes the second branch, is still reported as Face and clears the
      // flag. A centred press or touch ends as None.
      if (stick.x != 0.0f && stick.y != 0.0f) {
        m_facePressed = true;
      } else if (m_facePressed && release) {
        m_facePressed = false;
      } else {
        button = IController::None;
      }
    }
  } else {
    switch (event.button) {
      case OpenVR::BUTTON_APPLICATION_MENU: button = IController::Menu; break;
      case OpenVR::BUTTON_GRIP: button = IController::Grip; break;
      case OpenVR::BUTTON_AXIS0: button = IController::Touchpad; break;
      case OpenVR::BUTTON_AXIS1: button = IController::Trigger; break;
      default: break;
    }
  }

  // Only releases of the Oculus grip and of the face-button models' touchpad are filtered. The
  // hardware type is asked for last, so the runtime query happens only for a grip release.
  const bool debounced = release && ((button == IController::Grip && GetHardwareType() == Oculus) ||
                                     (button == IController::Touchpad && faceButtons));
  if (debounced) {
    // Both buttons and both hands share one timer. After a release that passed, another one 0.1 s
    // later is dropped without a report; one after 0.2 s passes and restarts the timer, which only
    // Update advances.
    if (m_releaseTimer < kDebounceSeconds) return;
    m_releaseTimer = 0.0f;
  }

  switch (event.eventType) {
    case OpenVR::EVENT_BUTTON_PRESS: ReportButton(listener, ButtonPress, controller, other, button); break;
    case OpenVR::EVENT_BUTTON_UNPRESS: ReportButton(listener, ButtonRelease, controller, other, button); break;
    case OpenVR::EVENT_BUTTON_TOUCH: ReportButton(listener, ButtonTouch, controller, other, button); break;
    case OpenVR::EVENT_BUTTON_UNTOUCH: ReportButton(listener, ButtonUntouch, controller, other, button); break;
    default: break;
  }
}

// Call after EndEye for both eyes, since it reads their resolve targets. The compositor gets the
// textures first; the window copy that follows works without a compositor too.
void ViveVR::Present(const ScreenBufferSizes& sizes) {
  if (OpenVR::Compositor* compositor = GetCompositor()) {
    for (int eye = 0; eye < 2; ++eye) {
      OpenVR::Texture texture;
      texture.handle = m_eyeTargets[eye].resolveTexture;
      texture.type = OpenVR::TEXTURE_OPENGL;
      texture.colorSpace = OpenVR::COLOR_SPACE_LINEAR;
      compositor->Submit(static_cast<OpenVR::Eye>(eye), &texture);
    }
  }
  glDisable(GL_MULTISAMPLE);
  const GLint w = static_cast<GLint>(m_renderWidth), h = static_cast<GLint>(m_renderHeight);
  const GLint W = sizes.m_framebufferWidth, H = sizes.m_framebufferHeight;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, m_eyeTargets[0].resolveFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  if (m_eyeTargets[0].resolveFramebuffer != 0) {
    if (m_splitEyeDisplay) {
      glBlitFramebuffer(0, 0, w, h, 0, 0, W / 2, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glBindFramebuffer(GL_READ_FRAMEBUFFER, m_eyeTargets[1].resolveFramebuffer);
      // Starts at the same W / 2 where the left image ended, so an odd width leaves no gap: for W
      // = 1001 the halves cover 0 to 500 and 500 to 1001.
      glBlitFramebuffer(0, 0, w, h, W / 2, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    } else {
      // The left eye widened to the window: its middle half fills the height.
      glBlitFramebuffer(0, 0, w, h, 0, static_cast<GLint>(-0.5 * H), W, static_cast<GLint>(1.5 * H),
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glEnable(GL_MULTISAMPLE);
}

}  // namespace QX
