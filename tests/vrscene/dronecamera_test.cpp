// The studio camera's switch and its capture receiver.
#include "vrscene/dronecamera.h"

#include <gtest/gtest.h>

#include "capture/capturemanager.h"
#include "capture/dronecapturereceiver.h"
#include "keyframemanager/keyframemanager.h"
#include "vrscene/vrsession.h"

namespace {

class DroneCameraTest : public vxtest::VRSession {
 protected:
  DroneCamera& Drone() { return *Core().GetDroneCamera(); }
  std::shared_ptr<CaptureReciever> Installed() { return Core().GetCaptureManager()->GetCaptureReceiver(); }
  void Capturing(bool on) { Core().GetKeyFrameManager()->SetIsCapturing(on); }
};

TEST_F(DroneCameraTest, KeyFrameCapturesKeepTheReceiverSlot) {
  Capturing(true);
  Drone().SetDroneEnabled(true);
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  EXPECT_EQ(Installed(), nullptr);

  Capturing(false);
  Drone().SetCaptureSize(QX::ScreenBufferSizes{640, 360, 640, 360});
  Drone().SetDroneEnabled(true);
  ASSERT_TRUE(Drone().GetIsDroneEnabled());
  EXPECT_EQ(Installed(), Drone().GetCaptureReceiver());
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(640, 360));

  // Disabled during a capture: the flag goes, the receiver stays.
  Capturing(true);
  Drone().SetDroneEnabled(false);
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  EXPECT_NE(Installed(), nullptr);

  Capturing(false);
  Drone().SetDroneEnabled(true);
  Drone().SetDroneEnabled(false);
  EXPECT_EQ(Installed(), nullptr);
}

// A request acts at the next update, which does nothing else; a monitor
// size with a zero side becomes 870 x 546.
TEST_F(DroneCameraTest, ARequestActsAtTheNextUpdateAlone) {
  Drone().SetShouldEnableDrone();
  EXPECT_FALSE(Drone().GetIsDroneEnabled());
  Drone().SetCaptureSize(QX::ScreenBufferSizes{0, 720, 0, 720});
  Drone().Update(0.016f);
  ASSERT_TRUE(Drone().GetIsDroneEnabled());
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(0, 720));
  Drone().Update(0.016f);
  EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), glm::ivec2(870, 546));

  const QX::ScreenBufferSizes sizes[] = {{1280, 0, 1280, 0}, {1920, 1080, 1920, 1080}};
  const glm::ivec2 expected[] = {{870, 546}, {1920, 1080}};
  for (size_t i = 0; i < 2; ++i) {
    Drone().SetCaptureSize(sizes[i]);
    Drone().Update(0.016f);
    EXPECT_EQ(Drone().GetCaptureReceiver()->GetSize(), expected[i]);
  }
}

}  // namespace
