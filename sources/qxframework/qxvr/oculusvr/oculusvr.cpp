/*
 * Drives an Oculus headset: session, eye buffers, poses, controllers, frame submission and a
 * mirror of the view in the window. Init opens the session, and CreateRenderTargets makes the
 * buffers and fetches the eye offsets that Update needs. In each frame Update samples the poses,
 * BeginEye and EndEye bracket the drawing with them, and Present submits those same poses, so no
 * Update may fall between drawing and Present. m_eyeRenderPose stays in the runtime's axes and is
 * turned by Y2Z when handed to the renderer. A null m_session marks a back end that is not
 * running.
 */
#include "qxframework/qxvr/oculusvr/oculusvr.h"

#include <algorithm>
#include <limits>

#include <epoxy/gl.h>
#include <glm/gtc/quaternion.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxvr/oculusvr/oculuscontroller.h"
#include "qxframework/qxvr/qxtexturebuffer.h"

namespace QX {

namespace {

constexpr float kHeadSpaceToWorldScale = 500.0f;

// glm::quat takes w first while the runtime's struct keeps it last, so the order changes in both
// directions.
glm::quat ToQuat(const Oculus::Quatf& q) { return glm::quat(q.w, q.x, q.y, q.z); }
glm::vec3 ToVec3(const Oculus::Vector3f& v) { return glm::vec3(v.x, v.y, v.z); }
Oculus::Quatf FromQuat(const glm::quat& q) { return Oculus::Quatf{q.x, q.y, q.z, q.w}; }
Oculus::Vector3f FromVec3(const glm::vec3& v) { return Oculus::Vector3f{v.x, v.y, v.z}; }

// Orientation alone decides: a hand whose position is lost but whose orientation is still tracked
// keeps its controller.
bool Tracked(uint32_t status) { return (status & Oculus::STATUS_ORIENTATION_TRACKED) != 0; }

}  // namespace

OculusVR::OculusVR(Oculus::Runtime& runtime)
    : m_runtime(runtime), m_lastSubmitTime(std::numeric_limits<double>::min()) {
  LogMessage(LOG_INFO, "Creating OculusVR");
}

// Needs the GL context current once a mirror framebuffer exists. The mirror and the eye buffers go
// while the session they were made with is still alive; Destroy and Shutdown come last and are
// skipped when Init never succeeded.
OculusVR::~OculusVR() {
  LogMessage(LOG_INFO, "Exiting OculusVR");
  ReleaseMirror();
  if (m_mirrorFramebuffer != 0) glDeleteFramebuffers(1, &m_mirrorFramebuffer);
  m_eyeBuffers[0].reset();
  m_eyeBuffers[1].reset();
  m_leftController.reset();
  m_rightController.reset();
  m_devices.clear();
  // The session is this back end's: it ends with it.
  if (m_session) {
    m_runtime.Destroy(m_session);
    m_runtime.Shutdown();
  }
}

bool OculusVR::Init(int width, int height) {
  if (!Oculus::Succeeded(m_runtime.Initialize())) return false;
  // A failed Create has to undo Initialize, and the null session keeps the destructor from
  // shutting down a second time.
  if (!Oculus::Succeeded(m_runtime.Create(&m_session)) || !m_session) {
    m_session = nullptr;
    m_runtime.Shutdown();
    return false;
  }
  m_hmdDesc = m_runtime.GetHmdDesc(m_session);
  m_hmdDesc.productName[sizeof(m_hmdDesc.productName) - 1] = '\0';
  m_hmdDesc.manufacturer[sizeof(m_hmdDesc.manufacturer) - 1] = '\0';
  LogMessage(LOG_INFO, "VR Product name: %s", m_hmdDesc.productName);
  LogMessage(LOG_INFO, "VR Manufacturer: %s", m_hmdDesc.manufacturer);
  m_mirrorWidth = width;
  m_mirrorHeight = height;
  m_splitEyeDisplay = true;
  return true;
}

bool OculusVR::IsHeadsetPresent() { return m_runtime.GetHmdDesc(nullptr).type != Oculus::HMD_NONE; }

void OculusVR::CreateRenderTargets() {
  if (!m_session) return;
  m_totalWidth = 0;
  m_maxHeight = 0;
  for (int eye = 0; eye < 2; ++eye) {
    const Oculus::Sizei size = m_runtime.GetFovTextureSize(m_session, static_cast<Oculus::Eye>(eye),
                                                           m_hmdDesc.defaultEyeFov[eye], 1.0f);
    // Twice the suggested size each way means four times the pixels: 1000 x 1100 gives 2000 x
    // 2200, and two such eyes give m_totalWidth 4000 and m_maxHeight 2200.
    const glm::ivec2 doubled(size.w * 2, size.h * 2);
    m_eyeBuffers[eye] = std::make_unique<TextureBuffer>(m_session, doubled, m_runtime);
    m_totalWidth += doubled.x;
    m_maxHeight = std::max(m_maxHeight, doubled.y);
  }
  for (int eye = 0; eye < 2; ++eye)
    m_eyeRenderDesc[eye] =
        m_runtime.GetRenderDesc2(m_session, static_cast<Oculus::Eye>(eye), m_hmdDesc.defaultEyeFov[eye]);
  ReleaseMirror();
  if (m_mirrorFramebuffer == 0) glGenFramebuffers(1, &m_mirrorFramebuffer);
  CreateMirror();
  glEnable(GL_FRAMEBUFFER_SRGB);
}

void OculusVR::CreateMirror() {
  // No window to mirror into: nothing to make (a zero-sized mirror is an error to the runtime).
  if (m_mirrorWidth <= 0 || m_mirrorHeight <= 0) return;
  Oculus::MirrorTextureDesc desc;
  desc.format = Oculus::FORMAT_R8G8B8A8_UNORM_SRGB;
  desc.width = m_mirrorWidth;
  desc.height = m_mirrorHeight;
  desc.miscFlags = 0;
  desc.mirrorOptions = m_splitEyeDisplay ? Oculus::MIRROR_DEFAULT : Oculus::MIRROR_LEFT_EYE_ONLY;
  // A failure is only logged: texture stays 0, the framebuffer gets no attachment and Present
  // skips the blit. The stored size still matches the window, so the next attempt waits for a size
  // change, SetSplitEyeDisplay or CreateRenderTargets.
  if (!Oculus::Succeeded(m_runtime.CreateMirrorTextureWithOptionsGL(m_session, &desc, &m_mirrorTexture))) {
    m_mirrorTexture = nullptr;
    Oculus::ErrorInfo info;
    m_runtime.GetLastErrorInfo(&info);
    info.errorString[sizeof(info.errorString) - 1] = '\0';
    LogMessage(LOG_ERROR, "ERROR: Failed to create mirror texture: %s", info.errorString);
  }
  uint32_t texture = 0;
  if (m_mirrorTexture) m_runtime.GetMirrorTextureBufferGL(m_session, m_mirrorTexture, &texture);
  glBindFramebuffer(GL_FRAMEBUFFER, m_mirrorFramebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Detaches the texture before destroying it, so the framebuffer does not refer to a dead one. May
// be called with nothing made; when there is a framebuffer to detach from, framebuffer 0 is bound
// afterwards.
void OculusVR::ReleaseMirror() {
  if (m_mirrorFramebuffer != 0) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_mirrorFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  if (m_mirrorTexture) m_runtime.DestroyMirrorTexture(m_session, m_mirrorTexture);
  m_mirrorTexture = nullptr;
}

void OculusVR::SetSplitEyeDisplay(bool split) {
  m_splitEyeDisplay = split;
  m_mirrorWidth = -1;  // the next Present rebuilds the mirror
}

glm::vec3 OculusVR::EyePosition(int eye) const {
  return glm::vec3(Y2Z() * glm::vec4(ToVec3(m_eyeRenderPose[eye].position), 1.0f));
}

void OculusVR::BeginEye(int eye, EyeInfo& info) {
  eye = eye == 0 ? 0 : 1;
  TextureBuffer* buffer = m_eyeBuffers[eye].get();
  if (buffer) {
    buffer->SetAndClearRenderSurface();
    info.width = buffer->GetSize().x;
    info.height = buffer->GetSize().y;
  }
  info.eyePose = Y2Z() * glm::mat4_cast(ToQuat(m_eyeRenderPose[eye].orientation));
  info.eyePosition = EyePosition(eye);
  const Oculus::FovPort& fov = m_hmdDesc.defaultEyeFov[eye];
  info.tanLeft = fov.leftTan;
  info.tanRight = fov.rightTan;
  info.tanUp = fov.upTan;
  info.tanDown = fov.downTan;
}

void OculusVR::EndEye(int eye) {
  if (TextureBuffer* buffer = m_eyeBuffers[eye == 0 ? 0 : 1].get()) buffer->Commit();
}

uint32_t OculusVR::GetEyeDepthTexture(int eye) {
  TextureBuffer* buffer = m_eyeBuffers[eye == 0 ? 0 : 1].get();
  return buffer ? buffer->GetCurrentDepthTexture() : 0;
}

glm::vec3 OculusVR::GetHeadPosition() { return 0.5f * (EyePosition(0) + EyePosition(1)); }

bool OculusVR::IsHeadsetMounted() {
  if (!m_session) return false;
  Oculus::SessionStatus status;
  if (!Oculus::Succeeded(m_runtime.GetSessionStatus(m_session, &status))) return false;
  return status.hmdMounted;
}

// Brings m_devices in line with the tracked hands. The early return covers the two settled cases,
// both hands or neither; with one hand tracked the walk runs on each call and changes nothing if
// that controller is already there. The flag is cleared here, so ProcessEvents has to run before
// the next Update or a change goes unreported.
void OculusVR::ScanControllers(const Oculus::TrackingState& tracking) {
  m_devicesChanged = false;
  const bool leftTracked = Tracked(tracking.handStatusFlags[Oculus::HAND_LEFT]);
  const bool rightTracked = Tracked(tracking.handStatusFlags[Oculus::HAND_RIGHT]);
  if ((leftTracked && rightTracked && m_devices.size() == 2) || (!leftTracked && !rightTracked && m_devices.empty()))
    return;

  bool leftPresent = false, rightPresent = false;
  for (auto it = m_devices.begin(); it != m_devices.end();) {
    const std::shared_ptr<IDevice>& device = *it;
    // The hand comes from the device's own m_isRight, so that flag has to be correct on a new
    // controller by the next scan.
    const bool right = device->m_isRight;
    bool& present = right ? rightPresent : leftPresent;
    present = true;
    if (!(right ? rightTracked : leftTracked)) {
      // The controller in this hand dropped out of tracking.
      if (right) {
        m_rightController.reset();
      } else {
        m_leftController.reset();
      }
      it = m_devices.erase(it);
      m_devicesChanged = true;
    } else {
      ++it;
    }
  }
  if (rightTracked && !rightPresent) {
    m_rightController = std::make_shared<OculusController>("right_controller", 1, m_session, m_runtime);
    m_devices.push_back(m_rightController);
    m_devicesChanged = true;
  }
  if (leftTracked && !leftPresent) {
    m_leftController = std::make_shared<OculusController>("left_controller", 1, m_session, m_runtime);
    m_devices.push_back(m_leftController);
    m_devicesChanged = true;
  }
  VXASSERT(m_devices.size() < 3, "Something went very wrong, more than 2 devices present for Oculus");
}

void OculusVR::UpdateController(const IControllerPtr& controller, int hand, const Oculus::TrackingState& tracking,
                                std::vector<int>& buttons, std::vector<int>& previous, float dt) {
  const Oculus::Posef& pose = tracking.handPoses[hand].pose;
  controller->SetPosition(glm::vec3(Y2Z() * glm::vec4(ToVec3(pose.position), 1.0f)));
  controller->SetOrientation(Y2Z() * glm::mat4_cast(ToQuat(pose.orientation)));
  Oculus::InputState input;
  m_runtime.GetInputState(m_session,
                          hand == Oculus::HAND_RIGHT ? Oculus::CONTROLLER_RIGHT_TOUCH : Oculus::CONTROLLER_LEFT_TOUCH,
                          &input);
  // The order matters: the input state is set first because GetButtons reads it, and the old
  // buttons are saved before they are overwritten, so that ProcessEvents can compare the two
  // frames.
  if (auto touch = std::dynamic_pointer_cast<OculusController>(controller)) touch->SetInputState(input);
  previous = buttons;
  buttons = controller->GetButtons();
  controller->Update(dt);
}

void OculusVR::Update(float dt) {
  if (!m_session) return;
  for (int eye = 0; eye < 2; ++eye) m_hmdToEyePose[eye] = m_eyeRenderDesc[eye].hmdToEyePose;
  const double displayTime = m_runtime.GetPredictedDisplayTime(m_session, 0);
  // Taken right before the tracking query so that it stamps the poses sampled there; Present
  // passes it on with the frame.
  m_sensorSampleTime = m_runtime.GetTimeInSeconds();
  const Oculus::TrackingState tracking = m_runtime.GetTrackingState(m_session, displayTime, true);

  const glm::quat head = ToQuat(tracking.headPose.pose.orientation);
  const glm::vec3 headPosition = ToVec3(tracking.headPose.pose.position);
  for (int eye = 0; eye < 2; ++eye) {
    // The eye's offset is turned by the head before it is added: with the head at (0, 1.7, 0)
    // turned 90 degrees about y, an offset of (0.032, 0, 0) puts the eye at (0, 1.7, -0.032).
    m_eyeRenderPose[eye].orientation = FromQuat(head * ToQuat(m_hmdToEyePose[eye].orientation));
    m_eyeRenderPose[eye].position = FromVec3(headPosition + head * ToVec3(m_hmdToEyePose[eye].position));
  }

  ScanControllers(tracking);
  if (m_leftController)
    UpdateController(m_leftController, Oculus::HAND_LEFT, tracking, m_leftButtons, m_leftPreviousButtons, dt);
  if (m_rightController)
    UpdateController(m_rightController, Oculus::HAND_RIGHT, tracking, m_rightButtons, m_rightPreviousButtons, dt);
}

void OculusVR::ProcessEvents(IControllerListener& listener) {
  if (m_leftController || m_rightController) {
    for (int hand = 0; hand < 2; ++hand) {
      const IControllerPtr& controller = hand == 0 ? m_leftController : m_rightController;
      const IControllerPtr& other = hand == 0 ? m_rightController : m_leftController;
      const std::vector<int>& current = hand == 0 ? m_leftButtons : m_rightButtons;
      const std::vector<int>& previous = hand == 0 ? m_leftPreviousButtons : m_rightPreviousButtons;
      // A hand needs two full snapshots: after the first UpdateController the previous one may
      // still be empty, and indexing it would read out of range.
      if (!controller || current.size() != 5 || previous.size() != 5) continue;
      for (int j = 0; j < 5; ++j) {
        // XOR leaves the bits that differ. Touch and press are reported separately, touch first,
        // so one frame can give two events for a button.
        const int changed = current[j] ^ previous[j];
        if (changed & IController::kTouched)
          ReportButton(listener, (current[j] & IController::kTouched) ? ButtonTouch : ButtonUntouch, controller,
                       other, j);
        if (changed & IController::kPressed)
          ReportButton(listener, (current[j] & IController::kPressed) ? ButtonPress : ButtonRelease, controller,
                       other, j);
      }
    }
  }
  if (m_devicesChanged) {
    m_devicesChanged = false;
    listener.OnControllersChanged(m_devices, m_leftController, m_rightController);
  }
}

void OculusVR::Present(const ScreenBufferSizes& sizes) {
  if (!m_session) return;
  // A window without a size leaves the mirror alone, but the headset still gets its frame.
  const bool mirrored = sizes.m_windowWidth > 0 && sizes.m_windowHeight > 0;
  if (mirrored && (m_mirrorWidth != sizes.m_windowWidth || m_mirrorHeight != sizes.m_windowHeight)) {
    ReleaseMirror();
    m_mirrorWidth = sizes.m_windowWidth;
    m_mirrorHeight = sizes.m_windowHeight;
    if (m_mirrorFramebuffer == 0) glGenFramebuffers(1, &m_mirrorFramebuffer);
    CreateMirror();
  }

  Oculus::LayerEyeFov layer;
  layer.type = Oculus::LAYER_EYE_FOV;
  layer.flags = Oculus::LAYER_HIGH_QUALITY | Oculus::LAYER_TEXTURE_ORIGIN_AT_BOTTOM_LEFT;
  for (int eye = 0; eye < 2; ++eye) {
    TextureBuffer* buffer = m_eyeBuffers[eye].get();
    layer.colorTexture[eye] = buffer ? buffer->GetSwapChain() : nullptr;
    layer.viewport[eye].x = layer.viewport[eye].y = 0;
    layer.viewport[eye].size = buffer ? Oculus::Sizei{buffer->GetSize().x, buffer->GetSize().y} : Oculus::Sizei();
    // The field of view and the pose must be those the eye was drawn with, or the runtime would
    // reproject the image wrongly.
    layer.fov[eye] = m_hmdDesc.defaultEyeFov[eye];
    layer.renderPose[eye] = m_eyeRenderPose[eye];
  }
  layer.sensorSampleTime = m_sensorSampleTime;
  Oculus::ViewScaleDesc viewScale;
  viewScale.hmdToEyePose[0] = m_hmdToEyePose[0];
  viewScale.hmdToEyePose[1] = m_hmdToEyePose[1];
  viewScale.hmdSpaceToWorldScaleInMeters = kHeadSpaceToWorldScale;

  // No frame before one display refresh period has passed (a headset without
  // a refresh rate would make the wait endless: it is not paced).
  double now = m_runtime.GetTimeInSeconds();
  // At 90 Hz the period is about 11.1 ms. The loop spins on the runtime's clock without sleeping,
  // so the frame thread does nothing else meanwhile.
  if (m_hmdDesc.displayRefreshRate > 0.0f) {
    const double period = 1.0 / static_cast<double>(m_hmdDesc.displayRefreshRate);
    while (now - m_lastSubmitTime < period) now = m_runtime.GetTimeInSeconds();
  }
  m_lastSubmitTime = now;

  const Oculus::LayerEyeFov* layers[] = {&layer};
  m_runtime.SubmitFrame2(m_session, 0, &viewScale, layers, 1);

  if (!mirrored || m_mirrorFramebuffer == 0 || !m_mirrorTexture) return;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, m_mirrorFramebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // The source rows run from m_mirrorHeight down to 0, which flips the mirror image vertically for
  // a window whose origin is at the bottom left. The two sizes are equal here, so GL_NEAREST
  // copies pixel for pixel.
  glBlitFramebuffer(0, m_mirrorHeight, m_mirrorWidth, 0, 0, 0, sizes.m_windowWidth, sizes.m_windowHeight,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // namespace QX
