// Toolchain: the one object through which the hand controllers act on the
// scene; the live headset back end reports its controller events to it.
// So far it keeps the two hands' controllers and the back end's devices and
// the rebuild mark of the tools; the tools themselves come later.
// The application creates one per window as a shared pointer.
//
// Threads: the frame thread.
#pragma once

#include "qxframework/qxvr/qxvr.h"

class Core;

class Toolchain : public QX::VR::IControllerListener {
 public:
  explicit Toolchain(Core* core) : m_core(core) {}
  Toolchain(const Toolchain&) = delete;
  Toolchain& operator=(const Toolchain&) = delete;

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // Keeps both hands' controllers (either may be empty) and marks them left
  // and right.
  void OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                            QX::VR::IControllerPtr right) override;

  // Every tool is rebuilt on its next update, for the hardware now live.
  void InvalidateTools() { ++m_invalidations; }
  // How often the tools were marked for rebuilding.
  int GetInvalidationCount() const { return m_invalidations; }

  QX::VR::IControllerPtr GetLeftController() const { return m_left; }
  QX::VR::IControllerPtr GetRightController() const { return m_right; }

 private:
  Core* m_core;
  QX::VR::IControllerPtr m_left;
  QX::VR::IControllerPtr m_right;
  QX::VR::DeviceList m_devices;
  int m_invalidations = 0;
};
