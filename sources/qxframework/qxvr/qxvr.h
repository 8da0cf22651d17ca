// QX::VR: the headset back end behind which every device hides. The
// application never names a back end: the VR selector owns the live one and
// everything else calls only these operations. The desktop back end (NullVR)
// draws one view into a framebuffer of the window's size and copies it into
// the window.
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

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxscreenbuffersizes.h"

class Toolchain;

namespace QX {

class VR {
 public:
  // Everything a back end tracks, and the hand controllers among them.
  class IDevice;
  class IController;
  using IControllerPtr = std::shared_ptr<IController>;
  using DeviceList = std::list<std::shared_ptr<IDevice>>;

  enum HardwareType : int32_t { HTC = 0, Oculus = 1, WindowsMR = 2, WindowsMRFaceButtons = 3, Unknown = 4 };
  enum TrackingSpace : int32_t { Standing = 0, Seated = 1, Raw = 2 };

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
  virtual void ProcessEvents(Toolchain& toolchain) = 0;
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
};

}  // namespace QX
