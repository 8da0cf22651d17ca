// VRSelector: decides which headset back end is live. So far only the
// desktop state: the selector creates the desktop back end (NullVR) at
// construction and keeps it; headset states, the desktop panel and the
// switching between back ends come with the headset back ends.
//
// Everything else reaches the live back end through GetVR and asks
// ShouldUseVirtualDisplay whether a headset shows the scene.
//
// Threads: the frame thread; construction and destruction with the GL
// context current (the back end owns GL objects).
#pragma once

#include <memory>

#include <glm/vec2.hpp>

#include "qxframework/qxscreenbuffersizes.h"

class Core;
namespace QX {
class VR;
}

class VRSelector {
 public:
  enum State : int { Desktop = 0, SelectDevice = 1, Oculus = 2, Vive = 3 };

  VRSelector(Core* core, bool withDesktop = true);
  ~VRSelector();
  VRSelector(const VRSelector&) = delete;
  VRSelector& operator=(const VRSelector&) = delete;

  // Switches to the state; true when the selector ended in it. The desktop
  // state makes the desktop back end live; the OpenVR state starts the
  // OpenVR back end and falls back to choosing a device (with the desktop
  // back end) when no runtime or headset answers. The Oculus back end is
  // not chosen here yet: asking for it ends in choosing a device.
  bool TrySetState(int state);

  // The live back end; never empty.
  std::shared_ptr<QX::VR> GetVR() const { return m_vr; }
  // Makes a back end of the host's own live (initialised by the caller); the
  // state stays as it is. An empty pointer is refused.
  void SetVR(std::shared_ptr<QX::VR> vr);
  int GetCurrentState() const { return m_state; }
  // True in the headset states, which show the desktop GUI on the virtual display.
  bool ShouldUseVirtualDisplay() const { return m_state == Oculus || m_state == Vive; }

  // Once per frame: the monitor's sizes, the points-per-pixel scale and dt.
  void Update(const QX::ScreenBufferSizes& sizes, const glm::vec2& scale, float dt);
  // The desktop controls over the monitor view (none yet).
  void Draw() {}

  const QX::ScreenBufferSizes& GetScreenSizes() const { return m_screenSizes; }

 private:
  void CreateNullVR();

  Core* m_core;
  std::shared_ptr<QX::VR> m_vr;
  QX::ScreenBufferSizes m_screenSizes;
  int m_state = Desktop;
};
