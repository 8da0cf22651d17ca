// DefaultToolDevices: tells the components of a tool which two hand
// controllers the user holds. The tool chain hands it the back end's devices
// and the controllers it took as left and right (either may be empty); a
// hand left empty is filled from the other hand controllers of the list.
//
// The other controller of a component's controller c: the resolved left
// when c is the resolved right, else the resolved right.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>

#include "toolchain/toolcomponent.h"

class DefaultToolDevices : public ToolComponent {
 public:
  explicit DefaultToolDevices(Tool* tool) : ToolComponent(tool) {}
  ~DefaultToolDevices() override;

  static std::size_t GetFamilyId();

  bool IsHidden() override { return false; }

  // The given left (right), or the resolved one when none was given.
  virtual QX::VR::IControllerPtr GetLeftController() const;
  virtual QX::VR::IControllerPtr GetRightController() const;
  virtual QX::VR::IControllerPtr GetResolvedRightController() const { return m_resolvedRight; }
  virtual QX::VR::IControllerPtr GetResolvedLeftController() const { return m_resolvedLeft; }
  // Keeps the devices and the given hands, then fills an empty hand with the
  // first hand controller of the list that is not the other hand.
  virtual void SetControllers(const QX::VR::DeviceList& devices, QX::VR::IControllerPtr left,
                              QX::VR::IControllerPtr right);
  virtual bool HasLeftController() const { return m_resolvedLeft != nullptr; }
  // The other hand of c (see above); may be empty.
  QX::VR::IControllerPtr GetOtherController(const QX::VR::IControllerPtr& c) const {
    return c == GetResolvedRightController() ? GetResolvedLeftController() : GetResolvedRightController();
  }
  // Whether the second given controller is the right hand (true here; false
  // swaps the hands).
  virtual bool IsSecondRight() const { return true; }

  const QX::VR::DeviceList& GetDevices() const { return m_devices; }

 private:
  QX::VR::IControllerPtr m_givenLeft;
  QX::VR::IControllerPtr m_givenRight;
  QX::VR::IControllerPtr m_resolvedRight;
  QX::VR::IControllerPtr m_resolvedLeft;
  QX::VR::DeviceList m_devices;
};
