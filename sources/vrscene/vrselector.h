// VRSelector: decides which headset back end is live and switches between
// them while the application runs: the desktop back end (NullVR) at start,
// the Oculus or the OpenVR back end when the host (TrySetState) or the user
// asks for a headset, and back to the desktop when a headset fails, when
// asked, or when the off timer runs out. A failed headset leaves state 1
// (choose a device) with a red message and the desktop back end.
//
// States: 0 desktop, 1 choosing a device, 2 Oculus, 3 OpenVR. Every switch
// also reapplies the configured audio devices ("defaultAudioInput",
// "defaultAudioOutput").
//
// In the automatic binding mode the selector retries the OpenVR back end
// every 20 s while none is live and reports its status to the streaming
// concierge every 35 s: "Active" with the OpenVR headset, else "Ready", and
// "Stale" once 1200 s have passed since OpenVR last started or the headset
// last left standby (standby time does not count).
//
// Everything else reaches the live back end through GetVR, whose copy keeps
// the old back end alive across a switch until it is released, and asks
// ShouldUseVirtualDisplay whether a headset shows the scene.
//
// Threads: the frame thread, with the GL context current (back ends own GL
// objects and are created and destroyed here).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxscreenbuffersizes.h"

class Core;
class MenuStateMachine;
class Toolchain;
namespace QX {
class EventManager;
class VR;
}  // namespace QX

class VRSelector {
 public:
  enum State : int { Desktop = 0, SelectDevice = 1, Oculus = 2, Vive = 3 };

  // Seconds between the OpenVR retries and between the status reports of
  // the automatic binding mode, and the active time after which it is stale.
  static constexpr float kAutoBindInterval = 20.0f;
  static constexpr float kStatusInterval = 35.0f;
  static constexpr float kStaleAfter = 1200.0f;
  // The error buffer that the automatic binding hands to the OpenVR back end.
  static constexpr size_t kErrorBufferSize = 512;

  static const glm::ivec4 kMessageWhite;
  static const glm::ivec4 kMessageRed;

  explicit VRSelector(Core* core);
  ~VRSelector();
  VRSelector(const VRSelector&) = delete;
  VRSelector& operator=(const VRSelector&) = delete;

  // Stores the three (any may be null) and makes the desktop back end live
  // in state 0. Once, from the application's start-up.
  void Init(QX::EventManager* eventManager, MenuStateMachine* menuStateMachine, std::shared_ptr<Toolchain> toolchain);

  // Once per frame: the monitor's sizes, the mouse position and dt.
  void Update(const QX::ScreenBufferSizes& sizes, const glm::vec2& mouse, float dt);
  // The desktop controls over the monitor view (none yet).
  void Draw() {}

  // Switches to the state; true when the selector ended in it. With an
  // error buffer, a failed OpenVR start leaves the runtime's reason there
  // (at most size bytes with the terminating zero).
  bool TrySetState(int state);
  bool TrySetState(int state, char* errorBuffer, size_t size = kErrorBufferSize);

  // The live back end; never empty.
  std::shared_ptr<QX::VR> GetVR() const { return m_vr; }
  // Makes a back end of the host's own live (initialised by the caller); the
  // state stays as it is. An empty pointer is refused.
  void SetVR(std::shared_ptr<QX::VR> vr);
  int GetCurrentState() const { return m_state; }
  // True in the headset states, which show the desktop GUI on the virtual display.
  bool ShouldUseVirtualDisplay() const { return m_state == Oculus || m_state == Vive; }
  bool ShouldUseHeadTrackedPointer() const { return m_state == Oculus; }

  bool GetIsHidden() const { return m_isHidden; }
  void SetIsHidden(bool hidden) { m_isHidden = hidden; }
  bool GetAutoBindSteamVR() const { return m_autoBindSteamVR; }
  void SetAutoBindSteamVR(bool on) { m_autoBindSteamVR = on; }
  // Back to the desktop after that many seconds (0: never).
  void SetVrOffTimer(float seconds) { m_vrOffTimer = seconds; }
  float GetVrOffTimer() const { return m_vrOffTimer; }

  // The status message under the panel and its colour.
  const std::string& GetMessage() const { return m_message; }
  const glm::ivec4& GetMessageColor() const { return m_messageColor; }
  const QX::ScreenBufferSizes& GetScreenSizes() const { return m_screenSizes; }

 private:
  void CreateNullVR();
  bool CreateOculusVR();
  void EnterVRState(int state);
  void ApplyAudioDefaults();
  void PopOpenMenu();
  void SetMessage(const std::string& message, const glm::ivec4& color);
  void SetFoveatedProjects(bool foveated, bool withAttached);
  void UpdateAutoBinding(float dt);

  Core* m_core;
  MenuStateMachine* m_menuStateMachine = nullptr;
  QX::EventManager* m_eventManager = nullptr;
  std::shared_ptr<QX::VR> m_vr;
  QX::ScreenBufferSizes m_screenSizes;
  int m_state = Desktop;
  int m_lastVRState = Desktop;
  std::string m_message;
  float m_messageTimer = 0.0f;
  float m_vrOffTimer = 0.0f;
  glm::ivec4 m_messageColor = kMessageWhite;
  float m_titleTimer = 0.0f;
  std::shared_ptr<Toolchain> m_toolchain;
  bool m_isHidden = false;
  bool m_autoBindSteamVR = false;
  float m_autoBindTimer = 0.0f;
  float m_statusTimer = 0.0f;
  float m_timeSinceActive = 0.0f;
  bool m_vrMonitorKilled = false;
};
