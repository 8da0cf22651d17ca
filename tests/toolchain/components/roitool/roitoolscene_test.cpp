// The region-of-interest tool's controller screen and brush dial, both
// hands holding the tool: the mask readout as drawn (the swatch's palette
// colour read back from the framebuffer), drawn again only when asked (the
// text engine's call count), the request reaching the other hand only while
// it holds the tool, and the dial stepping the brush in Paint mode only.
#include "toolchain/components/roitool/roitoolscene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/colorpalette/colorpalette.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "roitoolfixture.h"
#include "support/glcontext.h"
#include "support/menudriver.h"

namespace {

constexpr char kPanelToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
  </tool>
  <tool name='RoiTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='RoiToolScene' inputmode='always'/>
    <component class='RoiToolLogic' inputmode='queue' priority='5'/>
    <component class='RoiToolMenuHandler' inputmode='always'/>
    <component class='RadialMenuComponent' inputmode='queue' priority='10'/>
  </tool>
</tools>
)";

constexpr float kTwoPi = 6.28318530718f;

class RoiSceneTest : public vxtest::RoiToolFixture {
 protected:
  std::string ToolList() const override { return kPanelToolList; }

  RoiToolScene& Scene(bool right) { return *ToolOf(right)->GetScene<RoiToolScene>(); }
  void UseFonts() {
    TextEngine::GetInstance().SetShader(
        QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    vxtest::UseSystemFonts(*m_core, Home());
  }
  // The finger on the touchpad's rim at that angle (radians).
  void Finger(bool right, float angle) {
    Hand(right)->SetAxis(0, glm::vec2(std::cos(angle), std::sin(angle)));
  }
  void Touch(bool right, bool down) {
    Hand(right)->SetButton(Button::Touchpad, down ? QX::VR::IController::kTouched : 0);
    if (down) {
      m_toolchain->OnTouch(Hand(right), Hand(!right), Button::Touchpad);
    } else {
      m_toolchain->OnUntouch(Hand(right), Hand(!right), Button::Touchpad);
    }
  }
  // Circles the finger by that many detent widths, clockwise when positive,
  // in small steps, one frame of the scene each.
  void Turn(bool right, float detents) {
    const float step = (detents > 0.0f ? -1.0f : 1.0f) * kTwoPi / 16.0f / 8.0f;
    float angle = 0.0f;
    Finger(right, angle);
    Touch(right, true);
    for (float turned = 0.0f; turned < std::fabs(detents) * 8.0f - 1e-3f; turned += 1.0f) {
      angle += step;
      Finger(right, angle);
      Scene(right).Update(1.0f / 60.0f);
    }
    Touch(right, false);
  }
};

// The swatch takes palette entry ((id - 1) rem 16) + 1 (0 for mask 0); the
// texts name the mask and the project's unit.
TEST_F(RoiSceneTest, ReadoutShowsTheMaskInItsPaletteColour) {
  UseFonts();
  LockWholeVolume();
  struct Case {
    int id;
    int entry;
  };
  for (const Case& c : {Case{3, 3}, Case{19, 3}, Case{0, 0}, Case{16, 16}}) {
    SCOPED_TRACE(c.id);
    Roi().SetMaskID(static_cast<uint16_t>(c.id));
    main->GetOctree()->SetMaskedVolumeByID(c.id, 12.25f);
    EXPECT_EQ(RoiToolScene::MaskPaletteIndex(c.id), c.entry);
    Scene(true).RequestReadoutRefresh(true, false);
    Scene(true).Update(1.0f / 60.0f);
    const std::vector<ControllerReadout::Line>& lines = Scene(true).GetReadout().GetLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].first, "<c#" + GetPaletteColorHexString(c.entry) + ">\u25A0</c>  Mask #<b>" +
                                  std::to_string(c.id) + "</b>");
    EXPECT_EQ(lines[1].first, "<c#888888ff>12.2</c>");
    EXPECT_EQ(lines[3].first, "<c#888888ff>um</c>");

    int width = 0, height = 0;
    const std::vector<glm::u8vec4> pixels =
        vxtest::ReadFramebufferTopDown(Scene(true).GetReadout().GetFramebuffer(), width, height);
    ASSERT_EQ(width, 150);
    ASSERT_EQ(height, 75);
    if (c.id == 19) {
      EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath("roi_controller_readout_19"), width, height,
                                   &pixels[0].x));
    }
    // The square left of the caption, in the palette colour.
    const glm::ivec3 want = GetPaletteColorInt(c.entry);
    int matching = 0;
    for (int y = 10; y < 40; ++y)
      for (int x = 10; x < 35; ++x) {
        const glm::u8vec4 p = pixels[static_cast<size_t>(y) * width + x];
        if (std::abs(p.r - want.r) <= 6 && std::abs(p.g - want.g) <= 6 && std::abs(p.b - want.b) <= 6)
          ++matching;
      }
    EXPECT_GT(matching, 20) << "swatch pixels of entry " << c.entry;
  }
  // An empty unit or "??" reads "units".
  for (const std::string unit : {"", "??"})
    EXPECT_EQ(RoiToolScene::ReadoutLines(1, 0.0f, unit)[3].first, "<c#888888ff>units</c>") << unit;
}

// The text is drawn once per request while the region is locked; frames in
// between, and an unlocked region's blank, draw nothing.
TEST_F(RoiSceneTest, ReadoutIsDrawnOnlyWhenAsked) {
  UseFonts();
  LockWholeVolume();
  RoiToolScene& scene = Scene(true);
  TextEngine& engine = TextEngine::GetInstance();
  scene.RequestReadoutRefresh(true, false);
  uint64_t before = engine.GetDrawTextCount();
  scene.Update(1.0f / 60.0f);
  EXPECT_EQ(engine.GetDrawTextCount() - before, 4u);
  before = engine.GetDrawTextCount();
  for (int i = 0; i < 5; ++i) scene.Update(1.0f / 60.0f);
  EXPECT_EQ(engine.GetDrawTextCount(), before);
  // The same text asked for again is drawn again (the volume may have moved
  // below the shown precision).
  scene.RequestReadoutRefresh(true, false);
  scene.Update(1.0f / 60.0f);
  EXPECT_EQ(engine.GetDrawTextCount() - before, 4u);
  // Without masks shown, or unlocked: blank, and no text.
  before = engine.GetDrawTextCount();
  scene.RequestReadoutRefresh(false, false);
  scene.Update(1.0f / 60.0f);
  EXPECT_TRUE(scene.GetReadout().GetLines().empty());
  scene.RequestReadoutRefresh(true, false);
  Roi().SetLocked(false);
  for (int i = 0; i < 3; ++i) scene.Update(1.0f / 60.0f);
  EXPECT_TRUE(scene.GetReadout().GetLines().empty());
  EXPECT_EQ(engine.GetDrawTextCount(), before);
  // Whole frames of the tool chain while locked: nothing drawn either.
  Roi().SetLocked(true);
  Step();
  before = engine.GetDrawTextCount();
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(engine.GetDrawTextCount(), before);
}

// With propagate the other hand's scene is asked too, only while that hand
// holds the ROI tool; the logic's mask count asks both.
TEST_F(RoiSceneTest, RefreshReachesTheOtherHandOnlyWhileItHoldsTheRoiTool) {
  LockWholeVolume();
  const auto settle = [&] {
    Scene(true).Update(0.0f);
    Scene(false).Update(0.0f);
    ASSERT_FALSE(Scene(true).IsReadoutDirty());
    ASSERT_FALSE(Scene(false).IsReadoutDirty());
  };
  settle();
  Scene(true).RequestReadoutRefresh(true, true);
  EXPECT_TRUE(Scene(false).IsReadoutDirty());
  EXPECT_TRUE(Scene(false).GetMasksShown());
  settle();
  Scene(true).RequestReadoutRefresh(true, false);
  EXPECT_FALSE(Scene(false).IsReadoutDirty());
  settle();
  Logic(false).RefreshMaskCount(true, false);
  EXPECT_TRUE(Scene(true).IsReadoutDirty());
  EXPECT_TRUE(Scene(false).IsReadoutDirty());

  // The left hand takes the transformation tool: its ROI scene hears nothing.
  settle();
  RoiToolScene& leftRoi = Scene(false);
  m_toolchain->SetLeftTool(m_toolchain->GetToolFactory().GetLeftTool("transformTool"));
  Scene(true).RequestReadoutRefresh(true, true);
  EXPECT_TRUE(Scene(true).IsReadoutDirty());
  EXPECT_FALSE(leftRoi.IsReadoutDirty());
}

// Detent d gives |d - 16| steps of 0.004; only a touch on a locked region
// in Paint mode with the touchpad not pressed down turns it.
TEST_F(RoiSceneTest, DialStepsTheBrushInPaintModeOnly) {
  LockWholeVolume();
  RoiToolLogic& logic = Logic(true);
  ASSERT_FLOAT_EQ(logic.GetBrushSize(), 0.02f);
  Turn(true, 3.5f);
  EXPECT_EQ(Scene(true).GetDial().m_detent, 11);
  EXPECT_NEAR(logic.GetBrushSize(), 0.02f, 1e-6f);
  Turn(true, 2.0f);
  EXPECT_EQ(Scene(true).GetDial().m_detent, 9);
  EXPECT_NEAR(logic.GetBrushSize(), 0.028f, 1e-6f);
  Turn(true, 16.0f);
  EXPECT_EQ(Scene(true).GetDial().m_detent, 0);
  EXPECT_NEAR(logic.GetBrushSize(), 0.064f, 1e-6f);
  EXPECT_FALSE(Hand(true)->GetHaptics().empty()) << "each detent ticks";

  // Frozen: another mode, the touchpad pressed down, an unlocked region.
  const float size = logic.GetBrushSize();
  Roi().SetMaskEditMode(1);
  Turn(true, -6.0f);
  Roi().SetMaskEditMode(0);
  EXPECT_EQ(logic.GetBrushSize(), size);
  {
    const float step = kTwoPi / 16.0f / 8.0f;
    Finger(true, 0.0f);
    Touch(true, true);
    Hand(true)->SetButton(Button::Touchpad, QX::VR::IController::kTouched | QX::VR::IController::kPressed);
    for (int i = 1; i <= 40; ++i) {
      Finger(true, step * static_cast<float>(i));
      Scene(true).Update(1.0f / 60.0f);
    }
    Touch(true, false);
    EXPECT_EQ(logic.GetBrushSize(), size);
  }
  Roi().SetLocked(false);
  EXPECT_FALSE(Scene(true).OnTouch(Hand(true), Hand(false), Button::Touchpad)) << "not consumed";
  EXPECT_FALSE(Scene(true).GetDial().m_touched);
  EXPECT_TRUE(Scene(true).OnUntouch(Hand(true), Hand(false), Button::Touchpad));
}

}  // namespace
