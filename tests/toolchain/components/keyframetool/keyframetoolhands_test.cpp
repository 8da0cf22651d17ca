// The key-frame tool as the shipped tool list builds it, held in both hands
// in a session with the real menus: its components, the radial menu's
// buttons, and the timeline stepped by resting the selection on a step
// button (and a key frame dragged along in move mode).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "keyframemanager/worldstatetrack.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "toolchain/components/keyframetool/keyframetoollogic.h"
#include "toolchain/components/keyframetool/keyframetoolmenuhandler.h"
#include "toolchain/components/keyframetool/keyframetoolscene.h"
#include "toolchain/handsession.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/toolfactory/toolfactory.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

using Logic = KeyFrameToolLogic;

constexpr float kTip = 0.07f;  // the tip lies this far along -z of an unturned controller
const glm::vec3 kHead(1.0f, 0.0f, 1.5f);
const glm::vec3 kCentre(0.0f, 0.0f, 1.0f);
// The radial menu's section points around kCentre, seen from kHead.
const glm::vec3 kSectionPoint[] = {
    {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, 0.9f}, {0.0f, -0.1f, 1.0f}, {0.0f, 0.1f, 1.0f}};

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class KeyFrameToolHands : public vxtest::HandSessionTest {
 protected:
  void SetUp() override {
    HandSessionTest::SetUp();
    if (IsSkipped()) return;
    ConfigManager::SetVariable("primaryRadialMenuTouchpadMode", false);
    Start(FileText(VOXENTA_DATA_DIR "/Toolchain.xml"));
    for (bool right : {true, false}) {
      ToolFactory& factory = m_toolchain->GetToolFactory();
      const std::shared_ptr<Tool> tool =
          right ? factory.GetRightTool("KeyFrameTool") : factory.GetLeftTool("KeyFrameTool");
      ASSERT_NE(tool, nullptr);
      right ? m_toolchain->SetRightTool(tool) : m_toolchain->SetLeftTool(tool);
      ASSERT_EQ(ToolOf(right), tool);
    }
    World().SetTrackedPoint(kHead);
  }
  void TearDown() override {
    ConfigManager::ResetVariable("primaryRadialMenuTouchpadMode");
    HandSessionTest::TearDown();
  }

  Logic& LogicOf(bool right) { return *ToolOf(right)->GetComponent<Logic>(); }
  RadialMenuComponent& Radial() { return *ToolOf(true)->GetRadialMenu(); }
  KeyFrameManager& Manager() { return *m_core->GetKeyFrameManager(); }
  WorldStateTrack& Track() {
    return dynamic_cast<WorldStateTrack&>(*Manager().GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack));
  }

  void MoveTipTo(const glm::vec3& tip) { m_right->SetPosition(tip + glm::vec3(0.0f, 0.0f, kTip)); }
  // One frame of the right hand's radial menu, then its logic.
  void RadialFrame(float dt) {
    Radial().Update(dt);
    LogicOf(true).Update(dt);
  }
  // Opens the right hand's radial menu and rests on a section, in frames
  // that take no time.
  void OpenOn(int section) {
    MoveTipTo(kCentre);
    ASSERT_FALSE(Radial().OnPress(m_right, m_left, Button::Touchpad));
    RadialFrame(0.0f);
    RestOn(section);
  }
  void RestOn(int section) {
    MoveTipTo(kSectionPoint[section]);
    for (int frame = 0; frame < 3 && Radial().GetSection() != section; ++frame) RadialFrame(0.0f);
    ASSERT_EQ(Radial().GetSection(), section);
  }
  // The time moved by one right-hand frame of dt.
  int Step(float dt) {
    const int before = Manager().GetTime();
    RadialFrame(dt);
    return Manager().GetTime() - before;
  }
  const QX::Texture* Icon(int section) {
    Widget* icon = Radial().GetPanel()->GetChildren().at(size_t(section))->GetChildren().at(0);
    return icon->GetProxy().GetMaterial()->GetTextures().at(0).get();
  }
  static const QX::Texture* Texture(const char* name) {
    return QX::TextureManager::GetInstance().GetTexture(name, true).get();
  }
};

TEST_F(KeyFrameToolHands, TheShippedToolHasItsThreeComponentsInBothHands) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    const std::shared_ptr<Tool> tool = ToolOf(right);
    std::string icon, name, description;
    tool->GetTexts(icon, name, description);
    EXPECT_EQ(name, "KeyFrame Tool");
    EXPECT_NE(dynamic_cast<KeyFrameToolScene*>(tool->GetScene()), nullptr);
    EXPECT_NE(tool->GetComponent<Logic>(), nullptr);
    EXPECT_NE(tool->GetMenuHandler<KeyFrameToolMenuHandler>(), nullptr);
    EXPECT_FALSE(tool->GetScene()->IsHidden());
    // Every touch is the scene's, a touchpad touch starts the dial.
    EXPECT_TRUE(tool->GetScene()->OnTouch(Hand(right), Hand(!right), Button::Trigger));
    EXPECT_TRUE(tool->GetScene()->OnTouch(Hand(right), Hand(!right), Button::Touchpad));
    EXPECT_TRUE(static_cast<KeyFrameToolScene*>(tool->GetScene())->GetDial().m_touched);
    EXPECT_TRUE(tool->GetScene()->OnUntouch(Hand(right), Hand(!right), Button::Touchpad));
    EXPECT_FALSE(static_cast<KeyFrameToolScene*>(tool->GetScene())->GetDial().m_touched);
  }
  const char* const labels[] = {"Turn On Frames", "Copy Previous Keyframe", "Decrease Place On Timeline",
                                "Increase Place On Timeline", "Cancel"};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(Radial().GetButtonLabel(s), labels[s]) << s;
  const char* const icons[] = {"show.pvr", "captureButton.pvr", "previous_icon.pvr", "next_icon.pvr"};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(Icon(s), Texture(icons[s])) << s;

  // Frames on and off from the radial menu; turned on elsewhere, the button
  // follows at the next frame.
  OpenOn(Logic::Frames);
  Radial().OnRelease(m_right, m_left, Button::Touchpad);
  EXPECT_TRUE(Manager().GetAreKeyFramesActive());
  EXPECT_EQ(Radial().GetButtonLabel(Logic::Frames), "Turn Off Frames");
  EXPECT_EQ(Icon(Logic::Frames), Texture("hide.pvr"));
  Manager().SetAreKeyFramesActive(false);
  LogicOf(true).Update(0.0f);
  EXPECT_EQ(Radial().GetButtonLabel(Logic::Frames), "Turn On Frames");
  EXPECT_EQ(Icon(Logic::Frames), Texture("show.pvr"));
}

// 100 ms per 0.05 s while the selection rests on a step button: 0.04 s then
// 0.04 s is one step, 0.1 s two; moving off or choosing the button stops it.
TEST_F(KeyFrameToolHands, RestingOnAStepButtonStepsTheTimelineTwoSecondsPerSecond) {
  Manager().SetTime(5000, false);
  OpenOn(Logic::Increase);
  ASSERT_TRUE(LogicOf(true).IsIncreasing());
  EXPECT_EQ(Step(0.04f), 0);
  EXPECT_EQ(Step(0.04f), 100);
  RestOn(Logic::CopyPrevious);
  EXPECT_FALSE(LogicOf(true).IsIncreasing());
  EXPECT_EQ(Step(0.5f), 0);
  RestOn(Logic::Increase);
  EXPECT_EQ(Step(0.1f), 200);
  Radial().OnRelease(m_right, m_left, Button::Touchpad);
  EXPECT_FALSE(LogicOf(true).IsIncreasing());
  EXPECT_EQ(Step(0.5f), 0);

  OpenOn(Logic::Decrease);
  int moved = 0;
  for (int i = 0; i < 30; ++i) moved += Step(1.0f / 60.0f);
  EXPECT_EQ(moved, -1000) << "half a second back";
  // Not before the start of the timeline.
  Manager().SetTime(50, false);
  EXPECT_EQ(Step(0.1f), 0);
  EXPECT_EQ(Manager().GetTime(), 50);
  Radial().OnRelease(m_right, m_left, Button::Touchpad);

  // In move mode the key frame under the cursor goes along.
  Track().AddKeyFrame(1000, 0, true);
  Track().AddKeyFrame(4000, 500, true);
  ASSERT_EQ(Track().GetKeyFrames(), (std::map<int, int>{{1000, 0}, {4000, 500}}));
  Manager().SetTime(4200, false);
  LogicOf(true).SetMoveMode(true);
  OpenOn(Logic::Increase);
  EXPECT_EQ(Step(0.1f), 200);
  EXPECT_EQ(Track().GetKeyFrames(), (std::map<int, int>{{1000, 0}, {4200, 500}}));
  Radial().OnRelease(m_right, m_left, Button::Touchpad);
}

}  // namespace
