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
// On the desktop the selector shows a small panel ("VRSelector.xml") with
// which the user switches VR on and off, picks the headset kind, saves a
// catalogue picture, toggles the split-eye mirror, full screen and the
// session microphone, and reads the status message; for a while after a
// volume is shown, its title and citation are drawn in the window's corner.
// The selector takes the window's mouse events itself and forwards them to
// the panel's input widgets, whose actions come back as GUI actions.
//
// Threads: the frame thread, with the GL context current (back ends own GL
// objects and are created and destroyed here).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxscreenbuffersizes.h"

class CheckBox;
class Core;
class InputWidget;
class Label;
class MenuStateMachine;
class Toolchain;
class Widget;
namespace QX {
class EventManager;
class Texture;
class VR;
}  // namespace QX

class VRSelector : public QX::EventReceiver<QX::BasicEvents::GUIAction>,
                   public QX::EventReceiver<QX::BasicEvents::OnMouseButtonEvent>,
                   public QX::EventReceiver<QX::BasicEvents::OnMouseMoveEvent> {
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
  // The desktop panel and the title over the monitor view.
  void Draw();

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

  // A window pixel (origin top left) in panel units: y up from -1 to 1 over
  // the window's height, x scaled alike from the centre.
  static glm::vec2 MouseToPanel(float x, float y, const QX::ScreenBufferSizes& sizes);
  // The panel's widgets follow the state, the device and the message.
  void RefreshPanel();
  Widget* GetPanel() const { return m_root; }
  // Whether the application window covers the screen, and switching it.
  bool GetFullscreen() const;
  void SetFullscreen(bool full);
  // The title drawn over the monitor view, "" when none; its alpha (0-200).
  std::string GetTitleText() const;
  int GetTitleAlpha() const;
  float GetTitleTimer() const { return m_titleTimer; }

  void EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& action) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnMouseMoveEvent& event) override;

  // The dpi the monitor pass draws text at. The desktop panel is laid out at
  // it too, so that its labels stand where they were placed.
  static constexpr int kMonitorDPI = 92;

 private:
  void CreateNullVR();
  bool CreateOculusVR();
  void EnterVRState(int state);
  void ApplyAudioDefaults();
  void PopOpenMenu();
  void SetMessage(const std::string& message, const glm::ivec4& color);
  void SetFoveatedProjects(bool foveated, bool withAttached);
  void UpdateAutoBinding(float dt);
  void BuildPanel();
  // The mute box follows the multiplayer client, the full-screen box the window.
  void ShowMuted();
  void ShowFullscreen();
  bool IsBlocked() const;
  void SaveCataloguePicture();
  template <typename T>
  void Forward(const T& event);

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
  // Set while the automatic binding retries the headset: menus stay open.
  bool m_backgroundRetry = false;

  // The desktop panel; the widgets are owned by the root.
  Widget* m_root = nullptr;
  Label* m_prompt = nullptr;
  InputWidget* m_enableButton = nullptr;
  InputWidget* m_oculusButton = nullptr;
  InputWidget* m_viveButton = nullptr;
  InputWidget* m_catalogueButton = nullptr;
  CheckBox* m_splitEyeCheckBox = nullptr;
  CheckBox* m_fullscreenCheckBox = nullptr;
  CheckBox* m_muteCheckBox = nullptr;
  std::shared_ptr<QX::Texture> m_iconOff;
  std::shared_ptr<QX::Texture> m_iconOn;
  std::shared_ptr<QX::Texture> m_iconNotSelected;
  int m_messageStyle = 0;
  // Cleared by the destructor: a capture finishing later then does nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
