// A full session for the VR scene's tests: shipped settings in a temporary
// home, the shared GL context, one Core, a tool chain, and the VR selector
// started on them. OpenAL plays to its null device.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/core.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxtextengine/textengine.h"
#include "support/resources.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/toolchain.h"
#include "vrscene/vrselector.h"

namespace vxtest {

class VRSession : public ShippedSessionTest {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    m_core = std::make_unique<::Core>(glm::ivec2(96, 96));
    m_toolchain = std::make_shared<Toolchain>(m_core.get());
    Selector().Init(m_core->GetEventManager(), m_core->GetMenuStateMachine(), m_toolchain);
  }
  void TearDown() override {
    if (m_headset && m_core) Selector().TrySetState(VRSelector::Desktop);
    m_core.reset();
    m_toolchain.reset();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    TextEngine::GetInstance().Free();
    ShippedSessionTest::TearDown();
  }

  // A scripted OpenVR headset, and the selector switched to it.
  void StartOpenVRHeadset() {
    m_headset = std::make_unique<FakeOpenVR>();
    m_headset->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
    ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  }

  ::Core& Core() { return *m_core; }
  VRSelector& Selector() { return *m_core->GetVRSelector(); }

  std::unique_ptr<::Core> m_core;
  std::shared_ptr<Toolchain> m_toolchain;
  std::unique_ptr<FakeOpenVR> m_headset;
};

}  // namespace vxtest
