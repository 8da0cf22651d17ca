// Button labels from a fixture "ControllerConstants.xml": which offset a
// device family and hand use, when labels show at all, the radial view's
// labels, the billboards and leader lines that reach the geometry renderer,
// the label texture, and a damaged file.
#include "toolchain/controllerlabels.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "core/screensaver.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/logcapture.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/scriptedcontroller.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/vrselector.h"

namespace {

// Each gap serves a test. The left Oculus offset has three numbers and no reference offset, so
// both fall back to zeros. A string's key is the tool's name, the string's name and the state,
// where a missing or empty state counts as 0: "Probe_trigger_str0" is "Grab" and
// "Probe_trigger_str1" is "Release".
constexpr char kConstants[] = R"(<?xml version="1.0" encoding="utf-8"?>
<constants>
  <colors>
    <vec4 name="font_color" value="255 255 255 255"/>
    <vec4 name="bg_color" value="0 0 0.5 1"/>
  </colors>
  <offsets>
    <device name="vive">
      <vec4 name="_trigger_offset" value="0.01 0.02 0.03 0"/>
      <vec4 name="_trigger_ref_offset" value="0 0 0.01 0"/>
    </device>
    <device name="oculus_r">
      <vec4 name="_trigger_offset" value="0.04 0.05 0.06 0"/>
      <vec4 name="_trigger_ref_offset" value="0 0 0.02 0"/>
    </device>
    <device name="oculus_l">
      <vec4 name="_trigger_offset" value="-0.04 0.05 0.06"/>
    </device>
    <component name="radialMenu">
      <vec4 name="_up_offset" value="0 0.1 0 0"/>
    </component>
  </offsets>
  <strings>
    <tool name="Probe">
      <string name="_trigger_str" value="Grab"/>
      <string name="_trigger_str" state="1" value="Release"/>
      <string name="_menu_str" state="" value="Menu"/>
      <string name="_dial_str" value="Teleport here"/>
    </tool>
  </strings>
</constants>
)";

// Compares by distance, so rounding in the chained rotations does not matter, and prints the
// actual point on failure.
void ExpectNear(const glm::vec3& actual, const glm::vec3& expected) {
  EXPECT_NEAR(glm::distance(actual, expected), 0.0f, 1e-5f) << actual.x << " " << actual.y << " " << actual.z;
}

// A session with one tool named "Probe" in each hand, matching the fixture's strings. The arrays
// are indexed by the flag for the right hand: 0 is left and 1 is right, so hands[true] reads as
// the right hand.
class ControllerLabelsTest : public vxtest::MenuSessionTest {
 protected:
  void SetUp() override {
    MenuSessionTest::SetUp();
    if (IsSkipped()) return;
    vxtest::UseSystemFonts(*m_core, Home());
    const std::filesystem::path fixture = std::filesystem::path(Home()) / "labelfixture";
    std::filesystem::create_directories(fixture);
    std::ofstream(fixture / ControllerLabels::kFile) << kConstants;
    // Checks the fixture with another parser first, so a typing error in it is not mistaken for a
    // fault of the loader.
    const vxtest::ProcessResult lint = vxtest::RunProcess({"xmllint", "--noout", (fixture / ControllerLabels::kFile).string()});
    ASSERT_EQ(lint.exitCode, 0) << lint.output;
    // The fixture before the shipped file of the same name.
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(fixture);
    // The reset dropped the earlier search paths, so the fonts and the shipped data are added
    // again behind the fixture.
    QX::FileSystem::AddResourcesSearchPath(std::filesystem::path(Home()) / "fontresources");
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    labels = std::make_unique<ControllerLabels>();
    labels->LoadConstants();
    for (const bool right : {false, true}) {
      tools[right] = std::make_unique<Tool>(m_core.get(), "Probe");
      tools[right]->SetIsRight(right);
      hands[right] = std::make_shared<vxtest::ScriptedController>(right ? "right" : "left", right ? 2 : 1, right);
      tools[right]->SetController(hands[right]);
      // The controllers are turned, and the world below is moved and turned as well, so an offset
      // that skips either transform lands visibly elsewhere.
      hands[right]->SetPose({right ? 0.3f : -0.3f, 0.4f, 1.1f},
                            glm::rotate(glm::mat4(1.0f), 0.6f, glm::normalize(glm::vec3(1.0f, 0.5f, 0.2f))));
    }
    World().SetPosition({1.0f, 2.0f, 0.0f});
    World().SetRotation(0.4f);
    UseKind(QX::VR::HTC);
    // The starting point for every test is that all labels may show; the tests then take away one
    // condition at a time.
    ConfigManager::SetVariable("showButtonLabels", true);
    ConfigManager::SetVariable("primaryTeleport", true);
    ConfigManager::SetVariable("secondaryTeleport", true);
    Renderer().Clear(false);
  }
  void TearDown() override {
    // The labels and tools go before the session, since the tools hold a plain pointer to the
    // core.
    labels.reset();
    for (auto& tool : tools) tool.reset();
    MenuSessionTest::TearDown();
  }

  void UseKind(QX::VR::HardwareType kind) {
    // Swaps in a headset of another family in the middle of a test; the labels choose their
    // offsets when they draw, so nothing has to be loaded again.
    m_core->GetVRSelector()->SetVR(std::make_shared<vxtest::ScriptedHeadset>(kind));
  }
  QX::VRWorldTransform& World() { return *m_core->GetVRWorldTransform(); }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  // Where a controller-space offset lands in the world.
  glm::vec3 At(bool right, const glm::vec3& offset) {
    // With w at 0 the matrix only rotates the offset. The controller's position is added
    // afterwards, and the sum is taken from tracking space to the world.
    return World().ToWorld(hands[right]->m_position + glm::vec3(hands[right]->m_orientation * glm::vec4(offset, 0.0f)));
  }
  // at() throws on an index that is out of range, so too little geometry fails the test instead of
  // reading stray memory.
  glm::vec3 Vertex(size_t i) { return Renderer().GetVertices().at(i).position; }
  size_t Billboards() { return Renderer().GetBillboards().size(); }

  std::unique_ptr<ControllerLabels> labels;
  std::unique_ptr<Tool> tools[2];
  std::shared_ptr<vxtest::ScriptedController> hands[2];
};

TEST_F(ControllerLabelsTest, TheDeviceFamilyAndHandPickTheOffsets) {
  struct Case {
    QX::VR::HardwareType kind;
    bool right;
    glm::vec3 offset;
    glm::vec3 reference;
  };
  // Oculus has a set of offsets for each hand, while HTC uses the "vive" set for both. An unknown
  // device falls back to that set too. The left Oculus hand has no reference offset in the
  // fixture, so its line ends at the controller's own position.
  const Case cases[] = {{QX::VR::Oculus, true, {0.04f, 0.05f, 0.06f}, {0.0f, 0.0f, 0.02f}},
                        {QX::VR::Oculus, false, {-0.04f, 0.05f, 0.06f}, {0.0f, 0.0f, 0.0f}},
                        {QX::VR::HTC, true, {0.01f, 0.02f, 0.03f}, {0.0f, 0.0f, 0.01f}},
                        {QX::VR::HTC, false, {0.01f, 0.02f, 0.03f}, {0.0f, 0.0f, 0.01f}},
                        {QX::VR::Unknown, true, {0.01f, 0.02f, 0.03f}, {0.0f, 0.0f, 0.01f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.right ? " right" : " left"));
    UseKind(c.kind);
    // Cleared for each case, so that the vertex indices below start at 0.
    Renderer().Clear(false);
    labels->DrawLabel(hands[c.right], *tools[c.right], "_trigger", true, 0);
    // One vertex for the billboard and two for its leader line, in that order.
    ASSERT_EQ(Renderer().GetVertices().size(), 3u);
    ASSERT_EQ(Billboards(), 1u);
    ExpectNear(Vertex(0), At(c.right, c.offset));
    // The faint leader line from the label to the button.
    ExpectNear(Vertex(1), At(c.right, c.offset));
    ExpectNear(Vertex(2), At(c.right, c.reference));
    // An alpha of 10 out of 255 is what makes the line faint; it is checked at the button's end.
    EXPECT_EQ(Renderer().GetVertices()[2].color[3], 10);
    EXPECT_EQ(Renderer().GetBillboards()[0].texture != nullptr, true);
  }
}

TEST_F(ControllerLabelsTest, WhatShowsDependsOnTheSettingsAndTheVariant) {
  // "_menu" (state ""), "_trigger" and the "Teleport" dial: three labels.
  labels->Draw(hands[true], *tools[true]);
  // The fixture has four strings for this tool, but the two trigger texts are variants of one
  // label, so three are drawn.
  EXPECT_EQ(Billboards(), 3u);
  EXPECT_EQ(labels->GetText("Probe_trigger_str1"), "Release");
  EXPECT_EQ(labels->GetText("Probe_menu_str0"), "Menu");

  struct Case {
    const char* name;
    bool right;
    bool primary;
    bool secondary;
    bool demo;
    bool exhibit;
    bool shown;
  };
  // Each hand answers to its own teleport setting: the other hand's setting being on does not
  // help. Demo and exhibit mode hide the label even with both settings on.
  const Case cases[] = {{"right, allowed", true, true, false, false, false, true},
                        {"left, allowed", false, false, true, false, false, true},
                        {"left without secondary teleport", false, true, false, false, false, false},
                        {"right without primary teleport", true, false, true, false, false, false},
                        {"demo mode", true, true, true, true, false, false},
                        {"exhibit mode", true, true, true, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes all four conditions, so none depends on the case before it.
    ConfigManager::SetVariable("primaryTeleport", c.primary);
    ConfigManager::SetVariable("secondaryTeleport", c.secondary);
    ConfigManager::SetVariable("demoMode", c.demo);
    m_core->GetScreenSaver()->SetIsExhibitMode(c.exhibit);
    Renderer().Clear(false);
    labels->DrawLabel(hands[c.right], *tools[c.right], "_dial", true, 0);
    EXPECT_EQ(Billboards(), c.shown ? 1u : 0u);
  }
  // Both modes are global to the session and would hide labels in the checks that follow.
  ConfigManager::SetVariable("demoMode", false);
  m_core->GetScreenSaver()->SetIsExhibitMode(false);

  // The tool's variant picks the trigger text; no text, no label.
  tools[true]->SetLabelVariant(1);
  Renderer().Clear(false);
  labels->DrawLabel(hands[true], *tools[true], "_trigger", true, 1);
  EXPECT_EQ(Billboards(), 1u);
  Renderer().Clear(false);
  // The fixture has no "_grip" text for this tool, which alone is enough to drop the label.
  labels->DrawLabel(hands[true], *tools[true], "_grip", true, 0);
  EXPECT_EQ(Billboards(), 0u);

  ConfigManager::SetVariable("showButtonLabels", false);
  Renderer().Clear(false);
  labels->Draw(hands[true], *tools[true]);
  labels->Draw(hands[false], *tools[false]);
  // Looks at the vertices and not just the billboards, so a leader line left behind without its
  // label would fail too.
  EXPECT_TRUE(Renderer().GetVertices().empty());
}

TEST_F(ControllerLabelsTest, AnOpenRadialMenuLabelsItsDirectionsAndTheOtherHandKeepsItsButtons) {
  for (auto& tool : tools) {
    // Both tools get a radial menu with the same texts, so the difference between the hands below
    // comes from which one has the view open.
    RadialMenuComponent* menu = tool->AddComponent<RadialMenuComponent>();
    const char* texts[] = {"Up", "Down", "Left", "Right", "Centre"};
    for (int section = 0; section < 5; ++section) menu->SetButtonLabel(section, texts[section]);
  }
  VirtualDisplay& display = *m_core->GetVirtualDisplay();
  // The display has to know which controller is which before a view can belong to the right hand.
  display.SetControllers(hands[true], hands[false]);
  const glm::vec3 radialAt(0.5f, 0.5f, 1.2f);
  display.SetRadialTransform(glm::translate(glm::mat4(1.0f), radialAt), true);
  display.SetViewVisible(5, true);
  labels->Draw(hands[true], *tools[true]);
  // One label for each of the five sections. The fixture gives an offset for "_up" only, so a
  // direction without one is still drawn.
  EXPECT_EQ(Billboards(), 5u);
  EXPECT_TRUE(Renderer().GetGlowLines().empty());  // no leader lines
  // "_up" sits at its offset in the radial panel's (world) frame, however
  // the world is turned.
  ExpectNear(Vertex(0), radialAt + glm::vec3(0.0f, 0.1f, 0.0f));

  Renderer().Clear(false);
  labels->Draw(hands[false], *tools[false]);
  // The left hand shows the same three labels as with no menu open, and with their leader lines.
  EXPECT_EQ(Billboards(), 3u);
  EXPECT_FALSE(Renderer().GetGlowLines().empty());
  // Hides the view again, so the session ends without an open radial menu.
  display.SetViewVisible(5, false);
}

TEST_F(ControllerLabelsTest, TheLabelTextureShowsItsText) {
  // The text program, as the application sets it at its start.
  TextEngine::GetInstance().SetShader(QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
  labels->DrawLabel(hands[true], *tools[true], "_trigger", true, 0);
  ASSERT_EQ(Billboards(), 1u);
  const std::shared_ptr<QX::Texture> texture = Renderer().GetBillboards()[0].texture;
  ASSERT_NE(texture, nullptr);
  // The size is asked for by the text's key, with the 0 for the variant drawn above.
  const glm::ivec2 size = labels->GetLabelSize("Probe_trigger_str0");
  ASSERT_GT(size.x, 0);
  // Four bytes for each pixel: a label of 100 by 20 would need 8000. The cast comes first so that
  // the product is computed as size_t.
  std::vector<unsigned char> pixels(static_cast<size_t>(size.x) * size.y * 4);
  // Reads the texture by its name without binding it; the size passed in keeps the driver from
  // writing past the buffer.
  glGetTextureImage(texture->GetName(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()),
                    pixels.data());
  const std::string raw = Home() + "/label.rgba";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  // White text on the dark blue background: bright pixels appear.
  const vxtest::ProcessResult oracle = vxtest::RunPython(
      "import sys\nfrom PIL import Image\n"
      "im = Image.frombytes('RGBA', (int(sys.argv[2]), int(sys.argv[3])), open(sys.argv[1], 'rb').read())\n"
      "px = list(im.getdata())\n"
      "print(sum(1 for p in px if p[0] > 128 and p[1] > 128), sum(1 for p in px if p[2] > 100 and p[0] < 40))\n",
      {raw, std::to_string(size.x), std::to_string(size.y)});
  ASSERT_ORACLE_OK(oracle);
  int text = 0, background = 0;
  std::istringstream(oracle.output) >> text >> background;
  // Text pixels are bright in red and green. Background pixels have blue above 100 and red below
  // 40: the fixture's blue of 0.5 is about 128 of 255, while white fails the red limit. No pixel
  // counts twice.
  EXPECT_GT(text, 10) << oracle.output;
  EXPECT_GT(background, text) << oracle.output;
}

TEST_F(ControllerLabelsTest, DamagedFilesLeaveWhatTheyCannotProvideOut) {
  struct Case {
    const char* name;
    const char* bytes;
    size_t constants;
    size_t texts;
    glm::vec4 fontColour;
    bool logged;
  };
  // Reading a value stops at the first part that is no finite float, and the rest stays 0: "12 34"
  // gives 12 34 0 0 and "255 2E55 255 255" gives 255 0 0 0. Bad numbers are not logged, but broken
  // XML is, and entries read before the break are kept. A string without a value still counts as a
  // text.
  const Case cases[] = {
      {"not XML", "this is { not xml", 0, 0, glm::vec4(0.0f), true},
      {"short and wordy values",
       "<constants><colors><vec4 name='font_color' value='12 34'/><vec4 name='bg_color' value='0.5 pale 1 1'/>"
       "</colors><strings><tool name='T'><string name='_menu_str'/></tool></strings></constants>",
       2, 1, glm::vec4(12.0f, 34.0f, 0.0f, 0.0f), false},
      {"cut off", "<constants><colors><vec4 name='font_color' value='1 2 3 4'/></colors><strings>", 1, 0,
       glm::vec4(1.0f, 2.0f, 3.0f, 4.0f), true},
      {"numbers beyond float",
       "<constants><colors><vec4 name='font_color' value='255 2E55 255 255'/><vec4 name='bg_color' value='nan 1'/>"
       "</colors><strings><tool name='T'><string name='_menu_str' value='x'/></tool></strings></constants>",
       2, 1, glm::vec4(255.0f, 0.0f, 0.0f, 0.0f), false},
  };
  const std::filesystem::path folder = std::filesystem::path(Home()) / "damaged";
  std::filesystem::create_directories(folder);
  // Only the damaged folder is searched from here on; with the shipped data in the path, its file
  // would be found once this one is removed.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates the file, so each case replaces the one before it.
    std::ofstream(folder / ControllerLabels::kFile) << c.bytes;
    vxtest::LogCapture log;
    // A new object for each case, so constants from an earlier file cannot make up for missing
    // ones.
    ControllerLabels damaged;
    damaged.LoadConstants();
    EXPECT_EQ(damaged.GetConstantCount(), c.constants);
    EXPECT_EQ(damaged.GetTextCount(), c.texts);
    // A constant that was never read comes back as zeros, as in the first case.
    EXPECT_EQ(damaged.GetConstant("font_color"), c.fontColour);
    EXPECT_EQ(log.Contains("ControllerConstants.xml"), c.logged) << log.Text();
  }
  // No file: nothing at all, and nothing drawn.
  std::filesystem::remove(folder / ControllerLabels::kFile);
  ControllerLabels none;
  none.LoadConstants();
  EXPECT_EQ(none.GetConstantCount() + none.GetTextCount(), 0u);
  none.Draw(hands[true], *tools[true]);
  EXPECT_TRUE(Renderer().GetVertices().empty());
  EXPECT_EQ(ControllerLabels::ParseVec4("0.5 pale 1 1"), glm::vec4(0.5f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(ControllerLabels::ParseVec4("1 -inf 1 1"), glm::vec4(1.0f, 0.0f, 0.0f, 0.0f));
}

}  // namespace
