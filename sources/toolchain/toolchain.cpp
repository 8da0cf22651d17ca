#include "toolchain/toolchain.h"

bool Toolchain::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return true; }

bool Toolchain::OnRelease(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int) { return true; }

bool Toolchain::OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  return controller != nullptr;
}

bool Toolchain::OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int) {
  return controller != nullptr;
}

void Toolchain::OnControllersChanged(QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                                     QX::VR::IControllerPtr right) {
  m_devices = devices;
  if (left) left->m_isRight = false;
  if (right) right->m_isRight = true;
  m_left = std::move(left);
  m_right = std::move(right);
}
