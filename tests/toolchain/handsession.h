// A session with the real menus and a tool chain started on a tool list the
// test gives: both hands are scripted controllers, connected, and hold the
// list's tool "transformTool". The world transform starts at the origin,
// unturned.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/menudriver.h"
#include "support/scriptedcontroller.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

namespace vxtest {

class HandSessionTest : public MenuSessionTest {
 protected:
  using Button = QX::VR::IController::Button;
  static constexpr int kPressed = QX::VR::IController::kPressed;
  static constexpr int kTouchedPressed = QX::VR::IController::kTouched | QX::VR::IController::kPressed;

  // Starts the tool chain on the list (written as "Toolchain.xml" into a
  // fixture folder searched before the shipped data).
  void Start(const std::string& toolList) {
    const std::filesystem::path fixture = std::filesystem::path(Home()) / "handfixture";
    std::filesystem::create_directories(fixture);
    std::ofstream(fixture / "Toolchain.xml") << toolList;
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(fixture);
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    m_toolchain->Init();
    Menus().SetToolchain(m_toolchain);
    World().SetPosition(glm::vec3(0.0f));
    World().SetRotation(0.0f);
    m_right->SetButton(Button::Trigger, 0);
    m_left->SetButton(Button::Trigger, 0);
    m_toolchain->OnControllersChanged(m_devices, m_left, m_right);
  }
  void TearDown() override {
    m_toolchain.reset();
    MenuSessionTest::TearDown();
  }

  QX::VRWorldTransform& World() { return *m_core->GetVRWorldTransform(); }
  std::shared_ptr<ScriptedController>& Hand(bool right) { return right ? m_right : m_left; }
  // The trigger goes down (or up) with the controller's state, then the event.
  void Press(bool right, int state = kPressed) {
    Hand(right)->SetButton(Button::Trigger, state);
    m_toolchain->OnPress(Hand(right), Hand(!right), Button::Trigger);
  }
  void Release(bool right) {
    Hand(right)->SetButton(Button::Trigger, 0);
    m_toolchain->OnRelease(Hand(right), Hand(!right), Button::Trigger);
  }
  void Frame(float dt = 1.0f / 60.0f) { m_toolchain->Update(dt); }
  std::shared_ptr<Tool> ToolOf(bool right) const { return right ? m_toolchain->GetRightTool() : m_toolchain->GetLeftTool(); }

  std::shared_ptr<Toolchain> m_toolchain;
  QX::VR::DeviceList m_devices;
  std::shared_ptr<ScriptedController> m_left = std::make_shared<ScriptedController>("left", 1, false);
  std::shared_ptr<ScriptedController> m_right = std::make_shared<ScriptedController>("right", 2, true);
};

}  // namespace vxtest
