/*
 * Loads a small menu from XML, lays it out, hovers one button, draws quads and text into an
 * off-screen target and has a Python oracle judge the picture. The oracle gets the layout, the
 * font and a JSON scene with the rectangles and label anchors the widgets ended up with. The scene
 * is collected after the hover update, so it describes the enlarged button that was drawn. A few
 * direct checks on sizes and bright pixels stand beside that comparison.
 */
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "guiloaderfixture.h"
#include "guitestscreen.h"
#include "qxframework/qxevents.h"
#include "qxframework/qxgui/button.h"
#include "qxframework/qxgui/label.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/python.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 100;

const char* const kMenu = R"(<?xml version="1.0" encoding="utf-8"?>
<layout>
  <body name="Menu" class="Static">
    <proxy shader="Sprite" color="$Panel"/>
    <element name="Header" class="Static">
      <proxy shader="Sprite" color="$PanelLight"/>
      <position left.abs="0.2" top.abs="0.2" width.abs="3.6" height.abs="0.4"/>
      <element name="Title" class="Label" font="Menu" text="Menu" align0="BOTTOM" align1="LEFT">
        <position left.pt="6" top.pt="4" width.pt="100" height.pt="14"/>
      </element>
    </element>
    <element name="Ok" class="Button" action="ok" actor="HighlightGrowButton">
      <proxy shader="Sprite" color="$Accent"/>
      <position left.abs="0.4" top.abs="1.0" width.abs="1.2" height.abs="0.6"/>
      <element name="OkText" class="Label" font="Menu" text="OK">
        <position cleft.rel="70" cbottom.rel="30"/>
      </element>
    </element>
    <element name="Cancel" class="Button" action="cancel" actor="HighlightGrowButton">
      <proxy shader="Sprite" color="200, 40, 300, 255"/>
      <position right.abs="0.4" top.abs="1.0" width.abs="1.2" height.abs="0.6"/>
      <element name="CancelText" class="Label" font="Menu" text="Cancel">
        <position left.pt="50" top.pt="8" width.pt="0" height.pt="16"/>
      </element>
    </element>
  </body>
</layout>
)";

void Collect(const Widget* widget, std::vector<const Widget*>& order) {
  // Parents come before their children, and siblings keep their order. The pointers are borrowed
  // from the tree, which has to outlive the list.
  order.push_back(widget);
  for (const Widget* child : widget->GetChildren()) Collect(child, order);
}

class MenuDrawTest : public GuiLoaderTest {};

}  // namespace

TEST_F(MenuDrawTest, MenuFromALayoutDrawsItsQuadsAndText) {
  UseTextShader();
  TextEngine& engine = TextEngine::GetInstance();
  // Text is placed in pixels of this size, so it has to match the target.
  engine.SetViewportSize({kWidth, kHeight});
  WriteResource("Menus/Drawn.xml", kMenu);
  QX::EventManager manager;  // outlives the widgets subscribed to it
  std::unique_ptr<Widget> menu(GUILoader::GetInstance().LoadDOC("Drawn.xml"));
  ASSERT_NE(menu, nullptr);

  const GUIScreenInfo screen = vxtest::GuiScreen(kWidth, kHeight);
  menu->RegisterInput(&manager, 0x01);
  menu->Update(screen, 0.016f, true);
  Widget* ok = menu->FindByName("Ok");
  // Read after the first update, which does the layout: (0.6, 0.3). Hovered it becomes (0.618,
  // 0.309).
  const glm::vec2 restingHalfSize = ok->GetHalfSize();
  // Hovered, the grow actor enlarges the button for that frame.
  vxtest::PointerMove(manager, ok->GetCentre().x, ok->GetCentre().y);
  menu->Update(screen, 0.016f, true);
  EXPECT_NEAR(ok->GetHalfSize().x, restingHalfSize.x * 1.03f, 1e-5f);
  EXPECT_NEAR(ok->GetHalfSize().y, restingHalfSize.y * 1.03f, 1e-5f);
  // Cancel has the same resting size, so equality shows that only the hovered button grew.
  EXPECT_EQ(menu->FindByName("Cancel")->GetHalfSize(), restingHalfSize);

  vxtest::OffscreenTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.IsComplete());
  menu->Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
  glEnable(GL_BLEND);
  // Blending for colours already multiplied by their alpha. The text is rendered after the widgets
  // and so lies over their quads.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  engine.Render();
  glDisable(GL_BLEND);
  menu->UnregisterInput();
  const std::vector<unsigned char> bottomUp = target.Read();
  std::vector<unsigned char> pixels(bottomUp.size());
  // GL returns the bottom row first, while the picture starts at the top: row 0 is copied from row
  // 99.
  for (int y = 0; y < kHeight; ++y) {
    std::copy_n(&bottomUp[static_cast<size_t>(kHeight - 1 - y) * kWidth * 4], kWidth * 4,
                &pixels[static_cast<size_t>(y) * kWidth * 4]);
  }

  std::vector<const Widget*> order;
  Collect(menu.get(), order);
  std::ostringstream scene;
  char number[64];
  auto put = [&](float v) {
    // Nine significant digits are enough to restore a float exactly from its text.
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(v));
    return std::string(number);
  };
  // The JSON is put together by hand and nothing is escaped, so names and paths must not contain
  // quotes or backslashes.
  scene << "{\"width\":" << kWidth << ",\"height\":" << kHeight << ",\"halfHeight\":1,\"aspect\":2,"
        << "\"layout\":\"" << Resources() << "/Menus/Drawn.xml\",\"colors\":\"" << VOXENTA_DATA_DIR
        << "/Menus/_ColorVariables.xml\",\"fontSize\":" << kMenuPixels << ",\"widgets\":[";
  bool first = true;
  for (const Widget* w : order) {
    const glm::vec2 c = w->GetCentre(), s = w->GetHalfSize();
    // The order is left, top, right, bottom. With y pointing up, the top is the centre plus the
    // half height.
    scene << (first ? "" : ",") << "{\"name\":\"" << w->GetName() << "\",\"rect\":[" << put(c.x - s.x) << ","
          << put(c.y + s.y) << "," << put(c.x + s.x) << "," << put(c.y - s.y) << "]}";
    first = false;
  }
  scene << "],\"labels\":[";
  first = true;
  for (const Widget* w : order) {
    const auto* label = dynamic_cast<const Label*>(w);
    // Only labels have an anchor; the other widgets are passed over.
    if (!label) continue;
    scene << (first ? "" : ",") << "{\"name\":\"" << w->GetName() << "\",\"anchor\":[" << put(label->GetAnchor().x)
          << "," << put(label->GetAnchor().y) << "]}";
    first = false;
  }
  scene << "]}";

  const std::string actual = vxtest::TestPicturePath("gui_menu");
  // ASSERT, because the oracle is given this file to read.
  ASSERT_TRUE(vxtest::WritePng(actual, kWidth, kHeight, pixels.data()));
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("scene.json"), scene.str());
  EXPECT_ORACLE_OK(vxtest::RunOracle(
      "guimenu.py", {kRegular, dir.File("scene.json"), actual, vxtest::TestPicturePath("gui_menu_expected")}));
  // Text was drawn: the oracle compares it, so make sure there was some.
  int bright = 0;
  // The whole condition is evaluated before the addition, so each pixel adds 0 or 1.
  for (size_t i = 0; i < pixels.size(); i += 4) bright += pixels[i] > 240 && pixels[i + 1] > 240 && pixels[i + 2] > 240;
  EXPECT_GT(bright, 10);
}
