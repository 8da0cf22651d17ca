// QX::VR: the headset back end behind which every device hides. The
// application never names a back end: the VR selector owns the live one and
// everything else calls only these operations. The desktop back end (NullVR)
// draws one view into a framebuffer of the window's size and copies it into
// the window.
//
// Tracked devices (headsets, controllers, tracking references) are held by
// shared pointers; a device's pose setters smooth by the setting
// "controllerSmoothing" (taken as at least 1). Controller input reaches the
// tool chain through an IControllerListener.
//
// Per frame the application calls Update and ProcessEvents, reads the head
// position and the tracking space, then, when the frame is drawn,
// SetWindowSize and per eye BeginEye, RefreshSettings, GetEyeDepthTexture,
// BindRenderTarget, the scene, EndEye (or EndEyeScaled), and at the end
// Present.
//
// Threads: the frame thread, with the GL context current.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxscreenbuffersizes.h"

namespace QX {

class VR {
 public:
  // Everything a back end tracks, and the hand controllers among them.
  class IDevice;
  class IController;
  class FakeController;
  class IControllerListener;
  using IControllerPtr = std::shared_ptr<IController>;
  using DeviceList = std::list<std::shared_ptr<IDevice>>;

  enum HardwareType : int32_t { HTC = 0, Oculus = 1, WindowsMR = 2, WindowsMRFaceButtons = 3, Unknown = 4 };
  enum TrackingSpace : int32_t { Standing = 0, Seated = 1, Raw = 2 };
  enum DeviceType : int32_t { Generic = 0, Headset = 1, Controller = 2, TrackingReference = 3 };

  // What BeginEye tells of one eye.
  struct EyeInfo {
    int32_t width = 0;
    int32_t height = 0;
    glm::mat4 eyePose{1.0f};         // orientation in world coordinates
    glm::vec3 eyePosition{0.0f};     // world coordinates
    float tanLeft = 0.0f;            // tangents of the four half-angles, all positive
    float tanRight = 0.0f;
    float tanUp = 0.0f;
    float tanDown = 0.0f;
  };

  VR() = default;
  virtual ~VR();
  VR(const VR&) = delete;
  VR& operator=(const VR&) = delete;

  // Connects to the runtime; true on success.
  virtual bool Init(int width, int height) = 0;
  virtual bool IsHeadsetPresent() = 0;
  // (Re)creates the per-eye render targets at the current size.
  virtual void CreateRenderTargets() = 0;
  // Binds the eye's render target and fills info (eye 0 left, 1 right).
  virtual void BeginEye(int eye, EyeInfo& info) = 0;
  virtual void EndEye(int eye) = 0;
  virtual void EndEyeScaled(int eye, int factor);
  // The GL name of the eye's depth texture.
  virtual uint32_t GetEyeDepthTexture(int eye) = 0;
  virtual void SetWindowSize(const ScreenBufferSizes& sizes) = 0;
  // Re-reads settings that can change while running; once per eye.
  virtual void RefreshSettings();
  virtual int GetEyeCount() = 0;
  // Head position in tracking space.
  virtual glm::vec3 GetHeadPosition() = 0;
  virtual void Update(float dt) = 0;
  // Hands the frame over; four zero sizes: no mirror into the window.
  virtual void Present(const ScreenBufferSizes& sizes) = 0;
  // Reports controller changes and button events to the listener.
  virtual void ProcessEvents(IControllerListener& listener) = 0;
  virtual DeviceList& GetDevices() = 0;
  // A TrackingSpace value.
  virtual int GetTrackingSpace() = 0;
  virtual bool IsMultisampled();
  virtual void SetSplitEyeDisplay(bool split);
  virtual bool GetSplitEyeDisplay();
  virtual void BindRenderTarget();
  virtual HardwareType GetHardwareType() = 0;
  virtual std::string GetControllerModel(bool rightHand);
  virtual bool IsHeadsetMounted();
  virtual bool IsHeadsetInStandby();
  virtual bool WasHeadsetInStandby();

  // The constant turn from the runtimes' Y-up tracking space into the Z-up
  // scene: (x, y, z) becomes (x, -z, y).
  static const glm::mat4& Y2Z();

 protected:
  enum ButtonEvent : int { ButtonPress, ButtonRelease, ButtonTouch, ButtonUntouch };
  // Logs the event's line and hands it to the listener.
  static void ReportButton(IControllerListener& listener, ButtonEvent event, const IControllerPtr& controller,
                           const IControllerPtr& other, int button);
};

// Everything tracked. The pose setters smooth (see the file comment).
class VR::IDevice {
 public:
  explicit IDevice(std::string name = std::string(), int32_t index = -1, DeviceType type = Generic);
  virtual ~IDevice();
  IDevice(const IDevice&) = delete;
  IDevice& operator=(const IDevice&) = delete;

  virtual DeviceType GetType() const { return m_type; }
  virtual void Update(float /*dt*/) {}
  virtual void SetPosition(const glm::vec3& position);
  virtual void SetOrientation(const glm::mat4& orientation);

  glm::mat4 m_orientation{1.0f};
  glm::vec3 m_position{0.0f};
  std::string m_name;
  // The runtime's index of the device.
  int32_t m_index = -1;
  // Set by the tool chain on the controller it takes as the right hand.
  bool m_isRight = false;

 private:
  DeviceType m_type;
};

// A hand controller.
class VR::IController : public VR::IDevice {
 public:
  enum Button : int32_t { Menu = 0, Face = 1, Grip = 2, Touchpad = 3, Trigger = 4, None = 5 };
  // Bits of a button's entry in GetButtons.
  static constexpr int kTouched = 1;
  static constexpr int kPressed = 2;

  explicit IController(std::string name = std::string(), int32_t index = -1)
      : IDevice(std::move(name), index, Controller) {}

  DeviceType GetType() const override { return Controller; }
  // The analogue inputs, refreshed by the call.
  virtual const std::vector<glm::vec2>& GetAxes() = 0;
  // Five entries indexed by Button, each kTouched | kPressed bits.
  virtual const std::vector<int>& GetButtons() = 0;
  // The button is held down (its pressed bit, touched or not); false
  // without a controller.
  static bool IsPressed(const std::shared_ptr<IController>& controller, int button) {
    if (!controller || button < 0) return false;
    const std::vector<int>& buttons = controller->GetButtons();
    return static_cast<size_t>(button) < buttons.size() && (buttons[static_cast<size_t>(button)] & kPressed) != 0;
  }
  // Asks for a vibration of that many milliseconds on the axis (0-4).
  virtual void TriggerHaptic(float milliseconds, int axis) = 0;
  // The orientation tilted for pointing; no translation (fourth column zero).
  // Its third column, negated, is the pointing direction.
  virtual glm::mat4 GetTransform() const;
  // Where rays and tools start.
  virtual glm::vec3 GetTipPosition() const;
};

// A controller without hardware, posed directly by its owner: its pose is
// stored as given, without smoothing. It may stand for a hand (0 left, 1
// right) whose primary flag picks the radial menu it draws on a display.
class VR::FakeController : public VR::IController {
 public:
  using IController::IController;
  FakeController(std::string name, int hand, bool primary)
      : IController(std::move(name)), m_hand(hand), m_primary(primary) {}
  int GetHandIndex() const { return m_hand; }
  bool IsPrimary() const { return m_primary; }
  void SetPosition(const glm::vec3& position) override { m_position = position; }
  void SetOrientation(const glm::mat4& orientation) override { m_orientation = orientation; }
  // Two zero axes and five released buttons, whatever is done to it.
  const std::vector<glm::vec2>& GetAxes() override;
  const std::vector<int>& GetButtons() override;
  void TriggerHaptic(float /*milliseconds*/, int /*axis*/) override {}

 private:
  int m_hand = 0;
  bool m_primary = false;
};

// Receives controller input from the live back end (the tool chain).
class VR::IControllerListener {
 public:
  virtual ~IControllerListener() = default;
  // One button of controller changed; other is the other hand's controller
  // (may be empty); button is an IController::Button (None for unmapped).
  virtual bool OnPress(IControllerPtr controller, IControllerPtr other, int button) = 0;
  virtual bool OnRelease(IControllerPtr controller, IControllerPtr other, int button) = 0;
  virtual bool OnTouch(IControllerPtr controller, IControllerPtr other, int button) = 0;
  virtual bool OnUntouch(IControllerPtr controller, IControllerPtr other, int button) = 0;
  // The set of controllers changed; either hand may be empty.
  virtual void OnControllersChanged(DeviceList& devices, IControllerPtr left, IControllerPtr right) = 0;
};

}  // namespace QX
