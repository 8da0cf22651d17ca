/*
 * Works out which controller is in which hand. SetControllers does all the resolving, from the
 * given pair first and the device list second; the getters only read its result, so it must run
 * again when devices change.
 */
#include "toolchain/defaulttooldevices.h"

#include <memory>
#include <utility>

DefaultToolDevices::~DefaultToolDevices() = default;

std::size_t DefaultToolDevices::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

QX::VR::IControllerPtr DefaultToolDevices::GetLeftController() const {
  return m_givenLeft ? m_givenLeft : m_resolvedLeft;
}

QX::VR::IControllerPtr DefaultToolDevices::GetRightController() const {
  return m_givenRight ? m_givenRight : m_resolvedRight;
}

void DefaultToolDevices::SetControllers(const QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                                        QX::VR::IControllerPtr right) {
  m_devices = devices;
  m_givenLeft = std::move(left);
  m_givenRight = std::move(right);
  m_resolvedRight = IsSecondRight() ? m_givenRight : m_givenLeft;
  m_resolvedLeft = IsSecondRight() ? m_givenLeft : m_givenRight;
  for (const std::shared_ptr<QX::VR::IDevice>& device : m_devices) {
    if (!device || device->GetType() != QX::VR::Controller) continue;
    QX::VR::IControllerPtr controller = std::dynamic_pointer_cast<QX::VR::IController>(device);
    if (!controller) continue;
    // The right hand is filled first: with both empty and a list of A, B, A becomes right and B
    // left. Comparing with the other hand keeps one controller from filling both.
    if (!m_resolvedRight && controller != m_resolvedLeft)
      m_resolvedRight = std::move(controller);
    else if (!m_resolvedLeft && controller != m_resolvedRight)
      m_resolvedLeft = std::move(controller);
  }
}
