/*
 * Checks how the tool's device component fills a hand that was given no controller, using the
 * device list passed in the same call. Each case sets the list and the two given controllers, then
 * compares the resolved controllers and the getters built on them. One component serves all the
 * cases, so each call must also replace what the last one left.
 */
#include "toolchain/defaulttooldevices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/scriptedcontroller.h"
#include "toolchain/tool.h"

namespace {

using ControllerPtr = QX::VR::IControllerPtr;

TEST(DefaultToolDevices, AnEmptyHandTakesAnotherControllerOfTheList) {
  const ControllerPtr a = std::make_shared<vxtest::ScriptedController>("a", 1);
  const ControllerPtr b = std::make_shared<vxtest::ScriptedController>("b", 2);
  const ControllerPtr c = std::make_shared<vxtest::ScriptedController>("c", 3);
  const auto headset = std::make_shared<QX::VR::IDevice>("head", 0, QX::VR::Headset);
  struct Case {
    const char* what;
    QX::VR::DeviceList devices;
    ControllerPtr left, right;
    ControllerPtr resolvedLeft, resolvedRight;
  };
  // With none given, the right hand takes the first controller, c, and the left takes b. Headsets
  // and controllers already held are passed over.
  const Case cases[] = {
      {"no right given", {a, headset, b}, a, nullptr, a, b},
      {"no left given", {b, a, c}, nullptr, a, b, a},
      {"none given", {headset, c, b}, nullptr, nullptr, b, c},
      {"both given", {c, b}, a, b, a, b},
      {"one controller, the given one", {a, headset}, a, nullptr, a, nullptr},
      {"empty list", {}, nullptr, nullptr, nullptr, nullptr},
  };
  Tool tool(nullptr, "Probe");
  auto* devices = tool.AddComponent<DefaultToolDevices>();
  EXPECT_EQ(tool.GetDevices(), devices);
  EXPECT_FALSE(devices->IsHidden());
  for (const Case& c : cases) {
    devices->SetControllers(c.devices, c.left, c.right);
    EXPECT_EQ(devices->GetResolvedLeftController(), c.resolvedLeft) << c.what;
    EXPECT_EQ(devices->GetResolvedRightController(), c.resolvedRight) << c.what;
    // A given controller wins even if the list lacks it, like a above.
    EXPECT_EQ(devices->GetLeftController(), c.left ? c.left : c.resolvedLeft) << c.what;
    EXPECT_EQ(devices->GetRightController(), c.right ? c.right : c.resolvedRight) << c.what;
    EXPECT_EQ(devices->HasLeftController(), c.resolvedLeft != nullptr) << c.what;
    EXPECT_EQ(devices->GetDevices().size(), c.devices.size()) << c.what;
  }
}

}  // namespace
