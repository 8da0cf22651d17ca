// The key-frame manager's view reset, on the desktop and with a headset.
#include "keyframemanager/keyframemanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvr/vivevr/fakeopenvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrsession.h"

namespace {

class ResetCameraTransformation : public vxtest::VRSession {
 protected:
  void TearDown() override {
    if (m_core) Selector().TrySetState(VRSelector::Desktop);
    VRSession::TearDown();
  }
  KeyFrameManager& KeyFrames() { return *Core().GetKeyFrameManager(); }
  QX::VRWorldTransform& World() { return *Core().GetVRWorldTransform(); }
  std::unique_ptr<vxtest::FakeOpenVR> m_openvr;
};

TEST_F(ResetCameraTransformation, DesktopGoesBackToTheDefaultView) {
  World().SetRotation(1.0f);
  World().SetPosition(glm::vec3(3.0f, 4.0f, 5.0f));
  Core().GetCamera()->SetDirection(glm::vec3(1.0f, 0.0f, 0.0f));
  KeyFrames().SetPlayIntroSequence(true);
  KeyFrames().ResetCameraTransformation();
  EXPECT_FALSE(KeyFrames().GetPlayIntroSequence());
  EXPECT_EQ(World().GetRotation(), 0.0f);
  EXPECT_EQ(World().GetPosition(), glm::vec3(0.0f, -1.5f, 1.5f));
  EXPECT_EQ(Core().GetCamera()->GetDirection(), glm::vec3(0.0f, 1.0f, 0.0f));
}

// With a headset the world turns so that the look direction points along
// +y and the head stands half a unit before the data; not while the studio
// camera films or key frames are captured.
TEST_F(ResetCameraTransformation, HeadsetFacesTheDataUnlessFilmingOrCapturing) {
  m_openvr = std::make_unique<vxtest::FakeOpenVR>();
  m_openvr->devices[OpenVR::kHeadsetIndex].deviceClass = OpenVR::DEVICE_CLASS_HEADSET;
  ASSERT_TRUE(Selector().TrySetState(VRSelector::Vive));
  World().SetTrackedPoint(glm::vec3(0.3f, 0.2f, 1.6f));
  for (const glm::vec3 direction : {glm::vec3(1, 0, 0), glm::vec3(0, -1, 0), glm::vec3(-1, 0, 0.2f), glm::vec3(0.6f, 0.8f, 0)}) {
    SCOPED_TRACE(testing::Message() << direction.x << " " << direction.y);
    World().SetRotation(0.4f);
    Core().GetCamera()->SetDirection(direction);
    KeyFrames().ResetCameraTransformation();
    const float turn = World().GetRotation() - 0.4f;
    const glm::vec2 d = glm::normalize(glm::vec2(direction));
    EXPECT_NEAR(d.x * std::cos(turn) - d.y * std::sin(turn), 0.0f, 1e-4f);
    EXPECT_NEAR(d.x * std::sin(turn) + d.y * std::cos(turn), 1.0f, 1e-4f);
    EXPECT_NEAR(World().GetWorldTrackedPoint().x, 0.0f, 1e-5f);
    EXPECT_NEAR(World().GetWorldTrackedPoint().y, -0.5f, 1e-5f);
  }

  const auto keep = [&] {
    World().SetRotation(0.4f);
    World().SetPosition(glm::vec3(1.0f, 2.0f, 0.0f));
    KeyFrames().ResetCameraTransformation();
    EXPECT_EQ(World().GetRotation(), 0.4f);
    EXPECT_EQ(World().GetPosition(), glm::vec3(1.0f, 2.0f, 0.0f));
  };
  Core().GetDroneCamera()->SetDroneEnabled(true);
  keep();
  Core().GetDroneCamera()->SetDroneEnabled(false);
  // A best-quality capture would switch the headset off.
  ConfigManager::SetVariable("useHighDataQuality", false);
  KeyFrames().SetIsCapturing(true);
  keep();
  KeyFrames().SetIsCapturing(false);
}

}  // namespace
