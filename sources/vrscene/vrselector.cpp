/*
 * Swaps the live headset back end and runs the per-frame timers that can cause a swap. TrySetState
 * is the hub: the host, the panel's buttons, the off timer and the automatic binding all switch
 * through it. It builds the back end, then either completes the entry in EnterVRState or falls
 * back to choosing a device with NullVR. The selector drops its old pointer before it builds the
 * next back end, so the two overlap only while somebody holds a copy from GetVR. RefreshPanel then
 * brings the panel in line with m_state, m_vr and the message.
 */
#include "vrscene/vrselector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audioscene.h"
#include "cloudxr/cloudxrconcierge.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/menustatemachine.h"
#include "platform/process.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/nullvr.h"
#include "qxframework/qxvr/oculusvr/oculusvr.h"
#include "qxframework/qxvr/vivevr/vivevr.h"
#include "toolchain/toolchain.h"
#include "vrscene/dronecamera.h"

namespace {

// What the automatic binding ends on the first status report, so that a
// headset runtime left over from an earlier start lets go of the headset.
const char* const kRuntimeMonitor = "vrmonitor.exe";
// One text serves both the log and the concierge's error message.
const char* const kRuntimeMonitorKilled = "task kill vrmonitor.exe";

}  // namespace

const glm::ivec4 VRSelector::kMessageWhite(255, 255, 255, 255);
const glm::ivec4 VRSelector::kMessageRed(255, 20, 20, 255);

VRSelector::VRSelector(Core* core) : m_core(core) {
  // Live from the start, so that GetVR is never empty, also before Init.
  m_vr = std::make_shared<QX::NullVR>();
  m_vr->Init(0, 0);
}

VRSelector::~VRSelector() {
  *m_alive = false;
  delete m_root;
}

void VRSelector::Init(QX::EventManager* eventManager, MenuStateMachine* menuStateMachine,
                      std::shared_ptr<Toolchain> toolchain) {
  m_eventManager = eventManager;
  m_menuStateMachine = menuStateMachine;
  m_toolchain = std::move(toolchain);
  CreateNullVR();
  m_state = Desktop;
  BuildPanel();
}

void VRSelector::SetVR(std::shared_ptr<QX::VR> vr) {
  // Refusing an empty pointer keeps the rule that GetVR has something to return, since callers
  // such as RefreshPanel use m_vr unchecked.
  if (!vr) {
    LOG_WITH_POSITION(LOG_WARNING, "No back end given; the live one stays.");
    return;
  }
  m_vr = std::move(vr);
}

void VRSelector::SetMessage(const std::string& message, const glm::ivec4& color) {
  m_message = message;
  m_messageColor = color;
  // Shown at once: a message that times out is cleared outside any panel event.
  if (m_prompt) {
    m_prompt->SetTextAndStyle(m_message, m_messageStyle, true);
    m_prompt->SetColour(m_messageColor);
  }
}

void VRSelector::PopOpenMenu() {
  // A retry nobody asked for just now must not take the user's menu away.
  if (m_backgroundRetry) return;
  if (m_menuStateMachine && m_menuStateMachine->IsTopMenuOpen()) m_menuStateMachine->PopState();
}

void VRSelector::CreateNullVR() {
  // The menu closes while the old back end is still live; after the reset, code run by the pop
  // would get an empty pointer from GetVR.
  PopOpenMenu();
  m_vr.reset();
  m_vr = std::make_shared<QX::NullVR>();
  m_vr->Init(0, 0);
  if (KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr) {
    keyFrames->ResetCameraTransformation();
  }
}

bool VRSelector::CreateOculusVR() {
  m_vr.reset();
  m_vr = std::make_shared<QX::OculusVR>();
  PopOpenMenu();
  // On failure the Oculus back end stays live until the caller replaces it.
  return m_vr->Init(0, 0) && m_vr->IsHeadsetPresent();
}

// Projects of another kind come back null from ToVoxelProject and are left alone. When the main
// project is not a voxel project, the attached one is not looked at either.
void VRSelector::SetFoveatedProjects(bool foveated, bool withAttached) {
  if (!m_core) return;
  VoxelProject* main = BaseProject::ToVoxelProject(m_core->GetProject());
  if (!main) return;
  main->SetFoveated(foveated);
  if (!withAttached) return;
  if (VoxelProject* attached = BaseProject::ToVoxelProject(m_core->GetAttachedProject())) {
    attached->SetFoveated(foveated);
  }
}

void VRSelector::EnterVRState(int state) {
  if (m_core) {
    m_core->ResetProjectSelection();
    if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) keyFrames->SetPlayIntroSequence(false);
  }
  m_state = state;
  SetMessage(std::string(), kMessageWhite);
  m_vr->SetSplitEyeDisplay(ConfigManager::GetVariable<bool>("splitEyeDisplay"));
  m_vr->CreateRenderTargets();
  // Tools built for one kind of headset are rebuilt for the other.
  if (state != m_lastVRState && m_lastVRState != Desktop && m_toolchain) m_toolchain->ReloadControllerModels();
  // Kept through spells on the desktop, so Oculus, desktop, OpenVR still reloads the models, while
  // the first headset of a run does not.
  m_lastVRState = state;
  SetFoveatedProjects(true, true);
}

void VRSelector::ApplyAudioDefaults() {
  AudioScene* audio = m_core ? m_core->GetAudioScene() : nullptr;
  if (!audio) return;
  AudioDeviceSelector& devices = *audio->GetDeviceSelector();
  // A configured name is applied only when the device list has it, so an unplugged device leaves
  // the current one in use.
  auto listed = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::string input = ConfigManager::GetVariable<std::string>("defaultAudioInput");
  if (listed(devices.GetAvailableInputDeviceNames(), input)) devices.SetInputDevice(input);
  const std::string output = ConfigManager::GetVariable<std::string>("defaultAudioOutput");
  if (listed(devices.GetAvailableOutputDeviceNames(), output)) devices.SetOutputDevice(output);
}

bool VRSelector::TrySetState(int state) { return TrySetState(state, nullptr, 0); }

bool VRSelector::TrySetState(int state, char* errorBuffer, size_t size) {
  ApplyAudioDefaults();
  switch (state) {
    case Desktop:
      SetMessage(std::string(), kMessageWhite);
      m_state = Desktop;
      if (DroneCamera* drone = m_core ? m_core->GetDroneCamera() : nullptr) drone->SetDroneEnabled(false);
      CreateNullVR();
      SetFoveatedProjects(false, false);
      break;
    case SelectDevice:
      SetMessage("Select VR device:", kMessageWhite);
      // Only a headset has to be replaced here; coming from the desktop, the live back end stays.
      if (m_state == Oculus || m_state == Vive) CreateNullVR();
      m_state = SelectDevice;
      break;
    case Oculus:
      if (CreateOculusVR()) {
        EnterVRState(Oculus);
      } else {
        // CreateOculusVR has left the failed back end live, so the state steps back and
        // CreateNullVR replaces it.
        m_state = SelectDevice;
        SetMessage("No oculus detected", kMessageRed);
        CreateNullVR();
      }
      break;
    case Vive: {
      // The old back end goes here, unless somebody still holds it.
      m_vr.reset();
      auto vive = std::make_shared<QX::ViveVR>();
      // Made live before the menu is popped and before it is initialised, so that GetVR is not
      // empty during either step.
      m_vr = vive;
      PopOpenMenu();
      const bool started = errorBuffer ? vive->InitWithError(errorBuffer, size) : vive->Init(0, 0);
      if (started && vive->IsHeadsetPresent()) {
        m_timeSinceActive = 0.0f;
        EnterVRState(Vive);
        RefreshPanel();
        return true;
      }
      m_state = SelectDevice;
      SetMessage("No HMD detected", kMessageRed);
      CreateNullVR();
      break;
    }
    default:
      break;
  }
  RefreshPanel();
  // A failed headset start has left SelectDevice in m_state, so the answer is false; a number
  // outside the enum switches nothing and gives false too.
  return m_state == state;
}

void VRSelector::UpdateAutoBinding(float dt) {
  CloudXRConcierge* concierge = m_core ? m_core->GetCloudXRConcierge() : nullptr;
  if (m_state != Vive) {
    m_autoBindTimer += dt;
    if (m_autoBindTimer >= kAutoBindInterval) {
      std::vector<char> error(kErrorBufferSize, '\0');
      // Set around this one call only, so that PopOpenMenu still closes menus for switches the
      // user or the host asks for.
      m_backgroundRetry = true;
      TrySetState(Vive, error.data(), error.size());
      m_backgroundRetry = false;
      m_autoBindTimer = 0.0f;
      // Terminates the text even if the back end filled the whole buffer.
      error.back() = '\0';
      if (concierge) concierge->SetErrorMessage(error.data());
    }
  }

  m_statusTimer += dt;
  if (m_statusTimer >= kStatusInterval) {
    int status = m_state == Vive ? CloudXRConcierge::Active : CloudXRConcierge::Ready;
    // Overrides both other values. If no headset ever starts, both timers begin together, so the
    // 35th report, after about 1225 s, is the first stale one.
    if (m_timeSinceActive >= kStaleAfter) status = CloudXRConcierge::Stale;
    // The flag is not cleared again, so this runs once for each selector, with or without a
    // concierge.
    if (!m_vrMonitorKilled) {
      m_vrMonitorKilled = true;
      // Only a runtime monitor this application started itself is ended.
      Platform::EndOwnHelperProcess(kRuntimeMonitor);
      LogMessage(LOG_INFO, "%s", kRuntimeMonitorKilled);
      if (concierge) {
        concierge->SetErrorMessage(kRuntimeMonitorKilled);
        concierge->SendMacAddress();
      }
    }
    if (concierge) concierge->SendServerStatus(status);
    m_statusTimer = 0.0f;
  }

  if (m_state == Vive) {
    // Returning before the addition below keeps standby out of the active time; the status report
    // above has already been handled, so reports go on during standby.
    if (m_vr->IsHeadsetInStandby()) return;
    if (m_vr->WasHeadsetInStandby()) {
      m_timeSinceActive = 0.0f;
      if (concierge) concierge->SetKey(std::string());
    }
  }
  m_timeSinceActive += dt;
}

void VRSelector::Update(const QX::ScreenBufferSizes& sizes, const glm::vec2& /*mouse*/, float dt) {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  if (keyFrames && keyFrames->GetPlayIntroSequence()) {
    // Held at zero during the intro, so the title starts to fade only when the intro ends.
    m_titleTimer = 0.0f;
  } else {
    m_titleTimer += dt;
  }
  ShowMuted();
  // Draw and the mouse handler work from these stored sizes, not from sizes of their own.
  m_screenSizes = sizes;
  if (m_root && sizes.m_framebufferWidth > 0 && sizes.m_framebufferHeight > 0) {
    m_root->Update(GUIScreenInfo::ForPixels(sizes.m_framebufferWidth, sizes.m_framebufferHeight,
                                            glm::ivec2(kMonitorDPI)),
                   dt, true);
  }

  // True only in the frame where the timer crosses zero. The timer then runs on below zero, where
  // the first test keeps this from firing again.
  if (m_messageTimer > 0.0f && m_messageTimer - dt <= 0.0f) SetMessage(std::string(), m_messageColor);
  if (m_autoBindSteamVR) UpdateAutoBinding(dt);
  ShowFullscreen();
  m_messageTimer -= dt;

  if (m_vrOffTimer > 0.0f) {
    m_vrOffTimer -= dt;
    if (m_vrOffTimer <= 0.0f) {
      // Exactly zero means off, so the switch to the desktop happens once per setting.
      m_vrOffTimer = 0.0f;
      TrySetState(Desktop);
    }
  }
}
