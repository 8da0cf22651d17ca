// The application's desktop input handlers: a few built-in keys, then the
// records go out through the session's event manager.
#include <cmath>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "profiler/profiler.h"
#include "projects/baseproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxevents.h"
#include "vrscene/hud.h"
#include "vrscene/monitorlaser.h"
#include "vrscene/vrselector.h"
#include "keyframemanager/keyframemanager.h"
#include "vxapplication/vxapplication.h"

namespace {

// These numbers are matched against event.key and are not character codes: the O key is 14 here,
// while the character 'O' is 79. OnKeyPressed tests them only for release events.
enum Key : int {
  kKeyV = 25,
  kKeyO = 14,
  kKeyBackspace = 29,
  kKeyEscape = 38,
  kKeyF6 = 49,
  kKeyF7 = 50,
  kKeyF8 = 51,
  kKeyF9 = 52,
};
// Key events and mouse-button events share these action values. An action that is neither of the
// two triggers no built-in key and leaves the laser's hold as it is.
constexpr int kRelease = 2;
constexpr int kPress = 1;
constexpr int kLeftButton = 0;
// The GUI's bit of the pointer-button channel.
constexpr uint8_t kDesktopGuiMask = 1;
constexpr int kProfilerHotKey = 100;
constexpr const char* kDemoModeMessage = "Demo mode activated. Press the O key on your keyboard to exit.";

}  // namespace

// The built-in keys act on release, so holding one down does not repeat its action. The record is
// still sent on afterwards, with one exception: the release of F6 to F9 while a project is open.
void vxApplication::OnKeyPressed(const QX::BasicEvents::OnKeyEvent& event) {
  if (!m_core) return;
  if (event.action == kRelease) {
    BaseProject* main = m_core->GetProject();
    MultiplayerClient* client = m_core->GetMultiplayerClient();
    switch (event.key) {
      case kKeyBackspace:
        if (main) main->ResetPositionInRoom();
        if (BaseProject* attached = m_core->GetAttachedProject()) attached->ResetPositionInRoom();
        // With a key frame manager the reset goes through it; the application's own reset is the
        // fallback, so exactly one of the two runs.
        if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) {
          keyFrames->ResetCameraTransformation();
        } else {
          ResetCameraTransformation();
        }
        break;
      case kKeyEscape:
        if (VRSelector* selector = m_core->GetVRSelector(); selector && selector->GetFullscreen()) {
          selector->SetFullscreen(false);
        }
        break;
      case kKeyV:
        if (VRSelector* selector = m_core->GetVRSelector()) selector->SetIsHidden(!selector->GetIsHidden());
        break;
      case kKeyO: {
        // The new value is the opposite of the stored one, so the same key enters and leaves demo
        // mode. The message appears only on entering.
        const bool demo = !ConfigManager::GetVariable<bool>("demoMode");
        ConfigManager::SetVariable("demoMode", demo);  // saves and tells the callback
        if (demo) {
          LogMessage(LOG_INFO, "%s", kDemoModeMessage);
          if (HUD* hud = m_core->GetHUD()) hud->ShowFadingMessage(kDemoModeMessage, 3000, 0.0003f);
        }
        break;
      }
      case kKeyF6:
      case kKeyF7:
      case kKeyF8:
      case kKeyF9:
        // This break leaves the switch, so without a main project the release still reaches
        // SendEvent below. With one, the return at the end of the case ends the handler.
        if (!main) break;
        {
          // In a session the spin about z is shared (the session turns the
          // volume); the local flag follows only while recording.
          const bool session = client && client->IsActiveState();
          // For F8, no session means only the local flag is set, and a session that is not
          // recording means only the shared spin is updated. When both flags are true, both calls
          // are made.
          const bool recording = client && client->GetState() == MultiplayerClient::Recording;
          if (event.key == kKeyF6) main->SetRotateX(true);
          if (event.key == kKeyF7) main->SetRotateY(true);
          if (event.key == kKeyF8) {
            if (session) client->UpdateSpinData(true);
            if (!session || recording) main->SetRotateZ(true);
          }
          if (event.key == kKeyF9) {
            // F9 stops all three axes. X and Y are set on the main project directly, in a session
            // too; only z goes through the client.
            main->SetRotateX(false);
            main->SetRotateY(false);
            if (session) client->UpdateSpinData(false);
            if (!session || recording) main->SetRotateZ(false);
          }
        }
        return;  // not passed on
      default:
        break;
    }
  }
  // 255 sets all eight bits of the mask, unlike kDesktopGuiMask, which selects a single one.
  m_core->GetEventManager()->SendEvent(event, 255);
}

void vxApplication::OnCharEvent(const QX::BasicEvents::OnCharEvent& event) {
  if (m_core) m_core->GetEventManager()->SendEvent(event, 255);
}

void vxApplication::OnScrollEvent(const QX::BasicEvents::OnScrollEvent& event) {
  if (m_core) m_core->GetEventManager()->SendEvent(event, 255);
}

void vxApplication::OnJoystickMove(const QX::BasicEvents::OnJoystickMoveEvent& event) {
  if (m_core) m_core->GetEventManager()->SendEvent(event, 255);
}

// The raw record goes out first, even when the position cannot be normalized. An early return
// keeps the previous m_normalizedCursor, which OnMousePressed uses later.
void vxApplication::OnMouseMove(const QX::BasicEvents::OnMouseMoveEvent& event) {
  if (!m_core) return;
  m_core->GetEventManager()->SendEvent(event, 255);
  const float w = static_cast<float>(m_screenSizes.m_windowWidth);
  const float h = static_cast<float>(m_screenSizes.m_windowHeight);
  // Before the first frame there is no window size to divide by.
  if (h <= 0.0f || !std::isfinite(event.x) || !std::isfinite(event.y)) return;
  // Both axes are divided by the height, so a unit is equally long in x and y: y runs from 1 at
  // the top to -1 at the bottom, x from -w/h to w/h. In a 1600 by 900 window the point (1200, 225)
  // becomes about (0.89, 0.5).
  m_normalizedCursor = glm::vec2((2.0f * event.x - w) / h, 1.0f - 2.0f * event.y / h);
  MonitorLaser* laser = m_core->GetMonitorLaser();
  // The laser follows the mouse only between the press and the release that OnMousePressed
  // handles.
  if (laser && laser->GetHold()) laser->OnMouse(m_normalizedCursor, m_screenSizes);
  if (!UsesVirtualDisplay()) {
    QX::GUIPointerMoveEvent pointer;
    pointer.x = m_normalizedCursor.x;
    pointer.y = m_normalizedCursor.y;
    m_core->GetEventManager()->SendEvent(pointer, 255);
  }
}

void vxApplication::OnMousePressed(const QX::BasicEvents::OnMouseButtonEvent& event) {
  if (!m_core) return;
  m_core->GetEventManager()->SendEvent(event, 255);
  if (event.button != kLeftButton) return;
  // With a headset on, the desktop user's clicks point into the wearer's scene.
  if (UsesVirtualDisplay()) {
    MonitorLaser* laser = m_core->GetMonitorLaser();
    if (!laser) return;
    const KeyFrameManager* keyFrames = m_core->GetKeyFrameManager();
    // Only the press is refused during a key frame capture. The release is accepted regardless, so
    // a hold that began before the capture can still end.
    if (event.action == kPress && !(keyFrames && keyFrames->GetIsCapturing())) {
      // The laser is aimed at the last known cursor position before the hold starts, so a click
      // without any mouse movement still points at the right spot.
      laser->OnMouse(m_normalizedCursor, m_screenSizes);
      laser->SetHold(true);
    } else if (event.action == kRelease) {
      laser->SetHold(false);
    }
    return;
  }
  QX::GUIPointerButtonEvent button;
  // Both press and release reach the GUI; an action other than kPress is reported as not pressed.
  button.pressed = event.action == kPress;
  m_core->GetEventManager()->SendEvent(button, kDesktopGuiMask);
}

void vxApplication::OnHotKey(int id) {
  if (id == kProfilerHotKey) Profiler::GetInstance()->OpenWindow();
}

// Asks for the intro sequence only in the desktop view and only with a project open.
void vxApplication::OnShow() {
  if (!m_core || UsesVirtualDisplay()) return;
  if (m_core->GetProject()) {
    if (KeyFrameManager* keyFrames = m_core->GetKeyFrameManager()) keyFrames->SetPlayIntroSequence(true);
  }
}
