#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../qxtextengine/dejavufixture.h"
#include "guitestscreen.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxmaterials/qxmaterial.h"
#include "qxframework/qxmaterials/qxmateriallibrary.h"
#include "qxframework/qxscene/qxquadmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "support/glcontext.h"
#include "support/glprograms.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using C = LayoutConstraint;

// 200 x 100 pixels over the 4 x 2 unit screen: 0.02 units per pixel, so
// edges at multiples of 0.02 fall between pixel centres.
constexpr int kWidth = 200;
constexpr int kHeight = 100;

GUIScreenInfo Screen() { return vxtest::GuiScreen(kWidth, kHeight); }

// Rows top first, as a picture is stored.
std::vector<unsigned char> TopFirst(const std::vector<unsigned char>& bottomUp) {
  std::vector<unsigned char> rows(bottomUp.size());
  for (int y = 0; y < kHeight; ++y) {
    std::copy_n(&bottomUp[static_cast<size_t>(kHeight - 1 - y) * kWidth * 4], kWidth * 4,
                &rows[static_cast<size_t>(y) * kWidth * 4]);
  }
  return rows;
}

class WidgetDrawTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::string why;
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    while (glGetError() != GL_NO_ERROR) {
    }
    QX::FileSystem::ResetResources();
    QX::FileSystem::AddResourcesSearchPath(VOXENTA_DATA_DIR);
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("GUISolid.fs", "GUIQuad.vs");
    ASSERT_TRUE(shader && shader->IsLinked());
    m_material = QX::MaterialLibrary::GetInstance().NewMaterial("gui-solid", shader);
    m_instance = m_material->NewInstance("gui-solid");
    m_quad = std::make_shared<QX::QuadMesh>();
    m_quad->Rebuild(glm::vec2(0.0f), glm::vec2(1.0f));
  }
  void TearDown() override {
    if (!IsSkipped()) {
      glUseProgram(0);
      QX::Shader::s_currentProgram = QX::Shader::kNoProgram;
      QX::FBO::BindDefault();
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    TempHomeTest::TearDown();
  }

  // The widget drawn with the instance on the unit quad, over columns 50-149
  // and all rows of the target.
  void PlaceInMiddle(Widget& widget, const std::shared_ptr<QX::MaterialInstance>& instance,
                     const glm::vec4& colour = glm::vec4(1.0f)) {
    QX::RenderProxy proxy;
    proxy.SetMesh(m_quad);
    proxy.SetMaterial(instance);
    proxy.SetColor(colour);
    widget.AddLayoutConstraint(C::LEFT, C::ABS, 1.0f);
    widget.AddLayoutConstraint(C::WIDTH, C::ABS, 2.0f);
    widget.AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
    widget.AddLayoutConstraint(C::HEIGHT, C::ABS, 2.0f);
    widget.SetProxy(proxy);
    widget.Update(Screen(), 0.0f, true);
  }

  // A solid widget: left, top, width, height (abs, or rel when rel is set).
  template <typename T = Widget>
  T* Solid(Widget* parent, const glm::vec3& colour, float left, float top, float width, float height,
           int unit = C::ABS) {
    auto* widget = new T();
    widget->SetNameAndActor("", nullptr);
    widget->AddLayoutConstraint(C::LEFT, unit, left);
    widget->AddLayoutConstraint(C::TOP, unit, top);
    widget->AddLayoutConstraint(C::WIDTH, unit, width);
    widget->AddLayoutConstraint(C::HEIGHT, unit, height);
    QX::RenderProxy proxy;
    proxy.SetMesh(m_quad);
    proxy.SetMaterial(m_instance);
    proxy.SetColor(glm::vec4(colour, 1.0f));
    widget->SetProxy(proxy);
    if (parent) parent->AddChild(widget);
    m_colours.push_back({widget, colour});
    return widget;
  }

  std::string SceneJson() const {
    std::ostringstream json;
    json << "{\"width\":" << kWidth << ",\"height\":" << kHeight << ",\"halfHeight\":1,\"aspect\":2,\"widgets\":[";
    for (size_t i = 0; i < m_colours.size(); ++i) {
      const Widget* w = m_colours[i].first;
      int parent = -1;
      for (size_t p = 0; p < m_colours.size(); ++p) {
        const auto& children = m_colours[p].first->GetChildren();
        if (std::find(children.begin(), children.end(), w) != children.end()) parent = static_cast<int>(p);
      }
      const glm::vec2 c = w->GetCentre();
      const glm::vec2 s = w->GetHalfSize();
      const GUIRect& clip = w->GetClipRect();
      const glm::vec3& colour = m_colours[i].second;
      json << (i ? "," : "") << "{\"parent\":" << parent << ",\"rect\":[" << c.x - s.x << "," << c.y + s.y << ","
           << c.x + s.x << "," << c.y - s.y << "],\"clip\":[" << clip.left << "," << clip.top << "," << clip.right
           << "," << clip.bottom << "],\"visible\":" << (w->IsVisible() ? "true" : "false") << ",\"colour\":["
           << colour.r << "," << colour.g << "," << colour.b << "]}";
    }
    json << "]}";
    return json.str();
  }

  std::shared_ptr<QX::Material> m_material;
  std::shared_ptr<QX::MaterialInstance> m_instance;
  std::shared_ptr<QX::QuadMesh> m_quad;
  std::vector<std::pair<const Widget*, glm::vec3>> m_colours;  // in drawing order
};

}  // namespace

TEST_F(WidgetDrawTest, TreeEqualsThePictureOfItsLayout) {
  Widget* root = Solid(nullptr, {0, 0, 1}, 0.0f, 0.0f, 100.0f, 100.0f, C::REL);
  std::unique_ptr<Widget> owner(root);
  Widget* a = Solid(root, {1, 0, 0}, 0.2f, 0.2f, 1.6f, 1.2f);
  Solid(a, {0, 1, 0}, 25.0f, 25.0f, 50.0f, 50.0f, C::REL);
  // b's subtree is clipped to b: its child lies wholly below it and is not
  // drawn, nor is the grandchild inside b.
  Widget* b = Solid(root, {1, 1, 0}, 2.6f, 0.2f, 1.2f, 0.8f);
  Widget* below = Solid(b, {1, 1, 1}, 25.0f, 110.0f, 50.0f, 50.0f, C::REL);
  Solid(below, {1, 0, 1}, 0.0f, -150.0f, 100.0f, 50.0f, C::REL);
  // An invisible widget hides its subtree.
  Widget* hidden = Solid(root, {0, 1, 1}, 2.2f, 1.2f, 0.6f, 0.6f);
  Solid(hidden, {1, 1, 1}, 0.0f, 0.0f, 100.0f, 100.0f, C::REL);
  hidden->SetVisible(false);

  vxtest::OffscreenTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.IsComplete());
  root->Update(Screen(), 0.016f, true);
  const glm::vec2 centre = b->GetCentre();
  const glm::vec2 half = b->GetHalfSize();
  b->SetClipRect({centre.x - half.x, centre.y + half.y}, {centre.x + half.x, centre.y - half.y});
  root->Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
  const std::vector<unsigned char> pixels = TopFirst(target.Read());

  const std::string actual = vxtest::TestPicturePath("gui_widget_tree");
  const std::string expected = vxtest::TestPicturePath("gui_widget_tree_expected");
  ASSERT_TRUE(vxtest::WritePng(actual, kWidth, kHeight, pixels.data()));
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.File("scene.json"), SceneJson());
  EXPECT_ORACLE_OK(vxtest::RunOracle("guilayout.py", {"picture", dir.File("scene.json"), actual, expected}));
  // The oracle agrees with the drawing; make sure both hid what they should.
  auto at = [&](int x, int y) { return glm::ivec3(pixels[(y * kWidth + x) * 4], pixels[(y * kWidth + x) * 4 + 1],
                                                  pixels[(y * kWidth + x) * 4 + 2]); };
  EXPECT_EQ(at(160, 60), glm::ivec3(0, 0, 255));  // where the clipped child would be
  EXPECT_EQ(at(160, 25), glm::ivec3(255, 255, 0));  // b, where the grandchild would be
  EXPECT_EQ(at(125, 75), glm::ivec3(0, 0, 255));    // where the hidden widget would be
}

// The textured GUI programs with the 2 x 2 checker: the quad's top edge
// carries the texture's first row; a half turn puts it at the bottom. Widgets
// always pass u_focus 1.0, which must leave the texels as they are.
TEST_F(WidgetDrawTest, TexturedWidgetShowsItsTextureTurnedWithIt) {
  for (const auto& [fragment, vertex] :
       {std::pair{"GUITextured.fs", "GUIQuad.vs"}, std::pair{"SpriteTextured.fs", "SpriteTextured.vs"}}) {
    SCOPED_TRACE(fragment);
    QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader(fragment, vertex);
    ASSERT_TRUE(shader && shader->IsLinked());
    std::shared_ptr<QX::Material> material = QX::MaterialLibrary::GetInstance().NewMaterial(fragment, shader);
    std::shared_ptr<QX::MaterialInstance> instance = material->NewInstance(fragment);
    instance->GetTextures().push_back(vxtest::CheckerTexture());
    Widget widget;
    PlaceInMiddle(widget, instance);

    const glm::ivec3 red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), white(255, 255, 255);
    struct Case {
      float angle;
      glm::ivec3 topLeft, topRight, bottomLeft, bottomRight;
      const char* name;
    };
    for (const Case& c : {Case{0.0f, red, green, blue, white, "gui_textured"},
                          Case{3.14159265f, white, blue, green, red, "gui_textured_half_turn"}}) {
      SCOPED_TRACE(c.name);
      vxtest::OffscreenTarget target(kWidth, kHeight);
      ASSERT_TRUE(target.IsComplete());
      widget.SetRotation(c.angle);
      widget.Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
      const std::vector<unsigned char> pixels = TopFirst(target.Read());
      if (std::string(fragment) == "GUITextured.fs") {
        ASSERT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(c.name), kWidth, kHeight, pixels.data()));
      }
      auto at = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4;
        return glm::ivec3(pixels[i], pixels[i + 1], pixels[i + 2]);
      };
      // The widget covers columns 50-149, all rows; outside it stays black.
      EXPECT_EQ(at(75, 25), c.topLeft);
      EXPECT_EQ(at(125, 25), c.topRight);
      EXPECT_EQ(at(75, 75), c.bottomLeft);
      EXPECT_EQ(at(125, 75), c.bottomRight);
      EXPECT_EQ(at(48, 50), glm::ivec3(0));
      EXPECT_EQ(at(151, 50), glm::ivec3(0));
    }
  }
}

// The colour menu's wire runs from its box's left edge at the start height
// to the end point, both counted down from the box's top.
TEST_F(WidgetDrawTest, WireRunsFromItsStartHeightToItsEnd) {
  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("Wire.fs", "Wire.vs");
  ASSERT_TRUE(shader && shader->IsLinked());
  std::shared_ptr<QX::MaterialInstance> instance =
      QX::MaterialLibrary::GetInstance().NewMaterial("wire", shader)->NewInstance("wire");
  instance->SetParameter("u_splineParam", glm::vec3(0.2f, 0.8f, 1.0f));
  Widget widget;
  PlaceInMiddle(widget, instance);
  vxtest::OffscreenTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.IsComplete());
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  widget.Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
  glDisable(GL_BLEND);
  const std::vector<unsigned char> pixels = TopFirst(target.Read());
  auto lit = [&](int x, int y) { return pixels[(static_cast<size_t>(y) * kWidth + x) * 4] > 128; };
  // The widget covers columns 50-149 and all rows, top row first.
  EXPECT_TRUE(lit(51, 20));
  EXPECT_FALSE(lit(51, 80));
  EXPECT_TRUE(lit(148, 80));
  EXPECT_FALSE(lit(148, 20));
}

// The hue slider's track runs through the hues from red at its left edge.
TEST_F(WidgetDrawTest, HueSliderShowsTheHuesFromLeftToRight) {
  QX::Shader* shader = QX::ShaderManager::GetInstance().GetShader("HueSlider.fs", "HueSlider.vs");
  ASSERT_TRUE(shader && shader->IsLinked());
  Widget widget;
  PlaceInMiddle(widget, QX::MaterialLibrary::GetInstance().NewMaterial("hue", shader)->NewInstance("hue"));
  vxtest::OffscreenTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.IsComplete());
  widget.Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
  const std::vector<unsigned char> pixels = TopFirst(target.Read());
  auto at = [&](int x) {
    const size_t i = (static_cast<size_t>(kHeight / 2) * kWidth + x) * 4;
    return glm::ivec3(pixels[i], pixels[i + 1], pixels[i + 2]);
  };
  // The widget covers columns 50-149: a hue of 1/200 of the circle a column.
  const struct {
    int x;
    glm::ivec3 rgb;
  } cases[] = {{50, {255, 8, 0}}, {83, {0, 255, 3}}, {116, {0, 3, 255}}, {149, {255, 0, 8}}};
  for (const auto& c : cases) {
    const glm::ivec3 got = at(c.x);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.rgb[i], 8) << "column " << c.x << " channel " << i;
  }
}

// Children scrolled partly out of the window are cut at its edges: every
// pixel outside it is what the picture without them has there.
TEST_F(WidgetDrawTest, ScrollWindowClipsItsChildrenToItsRectangle) {
  Widget* root = Solid(nullptr, {0, 0, 1}, 0.0f, 0.0f, 100.0f, 100.0f, C::REL);
  std::unique_ptr<Widget> owner(root);
  // Columns 50-149, rows 25-74 of the picture.
  auto* window = Solid<ScrollWindow>(root, {0, 1, 0}, 1.0f, 0.5f, 2.0f, 1.0f);
  window->SetContentLength(100.0f);  // 2 units at 0.02 units per point
  window->SetScrollPosition(0.3f);
  const std::vector<Widget*> children = {
      Solid(window, {1, 0, 0}, 0.0f, 0.0f, 2.4f, 0.6f),     // above the top and past the right edge
      Solid(window, {1, 1, 0}, -0.4f, 0.6f, 1.0f, 0.6f),    // past the left edge
      Solid(window, {1, 1, 1}, 0.4f, 1.2f, 0.8f, 0.8f)};    // mostly below the bottom
  const glm::mat4 projection = glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f);

  auto draw = [&](bool withChildren, const char* name) {
    for (Widget* child : children) child->SetVisible(withChildren);
    vxtest::OffscreenTarget target(kWidth, kHeight);
    EXPECT_TRUE(target.IsComplete());
    root->Update(Screen(), 0.016f, true);
    root->Draw(projection, true);
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    const std::vector<unsigned char> pixels = TopFirst(target.Read());
    EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(name), kWidth, kHeight, pixels.data()));
    return pixels;
  };
  const std::vector<unsigned char> clipped = draw(true, "gui_scroll_window");
  const std::vector<unsigned char> bare = draw(false, "gui_scroll_window_bare");
  EXPECT_NEAR(window->GetScrollPosition(), 0.3f, 1e-6f);

  int differing = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (x >= 50 && x < 150 && y >= 25 && y < 75) continue;
      const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4;
      if (std::equal(&clipped[i], &clipped[i] + 4, &bare[i])) continue;
      if (++differing <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " outside the window changed";
    }
  }
  EXPECT_EQ(differing, 0);
  auto at = [&](int x, int y) {
    const size_t i = (static_cast<size_t>(y) * kWidth + x) * 4;
    return glm::ivec3(clipped[i], clipped[i + 1], clipped[i + 2]);
  };
  EXPECT_EQ(at(100, 30), glm::ivec3(255, 0, 0));
  EXPECT_EQ(at(145, 30), glm::ivec3(255, 0, 0));
  EXPECT_EQ(at(60, 55), glm::ivec3(255, 255, 0));
  EXPECT_EQ(at(90, 72), glm::ivec3(255, 255, 255));
  EXPECT_EQ(at(130, 60), glm::ivec3(0, 255, 0));
  EXPECT_EQ(at(100, 15), glm::ivec3(0, 0, 255));
  EXPECT_EQ(at(160, 30), glm::ivec3(0, 0, 255));
}

class LabelDrawTest : public vxtest::DejaVuTextTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) TextEngine::GetInstance().GetBatch()->Clear();
    DejaVuTextTest::TearDown();
  }
};

TEST_F(LabelDrawTest, TextIsAnchoredAtTheLeftAndBottomEdges) {
  UseTextShader();
  TextEngine& engine = TextEngine::GetInstance();
  engine.AddStyle("Label", 20, 0, 0);
  engine.SetViewportSize({kWidth, kHeight});
  // A point at 50 px from the left and 70 px from the top.
  Label label;
  label.AddLayoutConstraint(C::CLEFT, C::ABS, 1.0f);
  label.AddLayoutConstraint(C::CBOTTOM, C::ABS, 0.6f);
  label.SetText("HHH", false);
  label.Update(Screen(), 0.0f, true);
  EXPECT_EQ(label.GetStyleIndex(), -1);  // drawn with style 0

  struct Case {
    int alignment;
    const char* name;
  };
  for (const Case c : {Case{GlyphBatch::RIGHT | GlyphBatch::BOTTOM, "gui_label_right_bottom"},
                       Case{GlyphBatch::LEFT | GlyphBatch::BOTTOM, "gui_label_left_bottom"}}) {
    SCOPED_TRACE(c.name);
    vxtest::OffscreenTarget target(kWidth, kHeight);
    ASSERT_TRUE(target.IsComplete());
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    label.SetAlignment(c.alignment);
    label.Draw(glm::mat4(1.0f), true);
    EXPECT_GT(engine.GetBatch()->GetQuadCount(), 0);
    engine.Render();
    glDisable(GL_BLEND);
    const std::vector<unsigned char> pixels = TopFirst(target.Read());
    ASSERT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(c.name), kWidth, kHeight, pixels.data()));
    int firstColumn = kWidth, lastColumn = -1, lastRow = -1;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (pixels[(y * kWidth + x) * 4] < 128) continue;
        firstColumn = std::min(firstColumn, x);
        lastColumn = std::max(lastColumn, x);
        lastRow = std::max(lastRow, y);
      }
    }
    ASSERT_GE(lastColumn, 0) << "no text drawn";
    // The baseline of "H" (no descender) lies on the bottom edge.
    EXPECT_NEAR(lastRow, 69, 1);
    if (c.alignment & GlyphBatch::RIGHT) {
      EXPECT_LE(lastColumn, 50);
      EXPECT_GE(lastColumn, 45);
    } else {
      EXPECT_GE(firstColumn, 50);
      EXPECT_LE(firstColumn, 54);
    }
  }

  // A clone draws the same; an invisible label queues nothing.
  std::unique_ptr<Widget> clone(label.Clone());
  auto* copy = dynamic_cast<Label*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetText(), "HHH");
  EXPECT_EQ(copy->GetAlignment(), label.GetAlignment());
  copy->SetVisible(false);
  copy->Draw(glm::mat4(1.0f), true);
  EXPECT_EQ(engine.GetBatch()->GetQuadCount(), 0);
}

// Text queued before the window is drawn whole; the text of its children is
// cut at the window's edges.
TEST_F(LabelDrawTest, ScrollWindowClipsOnlyTheTextOfItsChildren) {
  UseTextShader();
  TextEngine& engine = TextEngine::GetInstance();
  engine.AddStyle("Label", 20, 0, 0);
  engine.SetViewportSize({kWidth, kHeight});
  // Outside the window: anchored 10 px from the left, 20 px from the top.
  Label outside;
  outside.AddLayoutConstraint(C::CLEFT, C::ABS, 0.2f);
  outside.AddLayoutConstraint(C::CBOTTOM, C::ABS, 1.6f);
  outside.SetText("H", false);
  outside.SetAlignment(GlyphBatch::LEFT | GlyphBatch::BOTTOM);
  outside.Update(Screen(), 0.0f, true);
  // The window covers columns 50-149 and rows 30-69; the child's baseline
  // lies 6 px below its top edge, so its glyphs stick out above it.
  ScrollWindow window;
  window.AddLayoutConstraint(C::LEFT, C::ABS, 1.0f);
  window.AddLayoutConstraint(C::TOP, C::ABS, 0.6f);
  window.AddLayoutConstraint(C::WIDTH, C::ABS, 2.0f);
  window.AddLayoutConstraint(C::HEIGHT, C::ABS, 0.8f);
  window.SetContentLength(100.0f);
  auto* inside = new Label();
  inside->AddLayoutConstraint(C::LEFT, C::ABS, 0.4f);
  inside->AddLayoutConstraint(C::TOP, C::ABS, 0.0f);
  inside->AddLayoutConstraint(C::HEIGHT, C::ABS, 0.12f);
  inside->SetText("HHH", false);
  inside->SetAlignment(GlyphBatch::LEFT | GlyphBatch::BOTTOM);
  window.AddChild(inside);
  window.Update(Screen(), 0.0f, true);
  window.Update(Screen(), 0.0f, true);

  auto lit = [](const std::vector<unsigned char>& pixels, int x0, int x1, int y0, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) count += pixels[(static_cast<size_t>(y) * kWidth + x) * 4] >= 128;
    }
    return count;
  };
  auto draw = [&](bool throughWindow, const char* name) {
    vxtest::OffscreenTarget target(kWidth, kHeight);
    EXPECT_TRUE(target.IsComplete());
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    outside.Draw(glm::mat4(1.0f), true);
    if (throughWindow) {
      window.Draw(glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, -1.0f, 1.0f), true);
    } else {
      inside->Draw(glm::mat4(1.0f), true);
      engine.Render();
    }
    glDisable(GL_BLEND);
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    const std::vector<unsigned char> pixels = TopFirst(target.Read());
    EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(name), kWidth, kHeight, pixels.data()));
    return pixels;
  };
  const std::vector<unsigned char> whole = draw(false, "gui_scroll_window_text_unclipped");
  const std::vector<unsigned char> clipped = draw(true, "gui_scroll_window_text");
  // Without the window the child's glyphs reach above row 30; through it they do not.
  ASSERT_GT(lit(whole, 50, 150, 0, 29), 0);
  EXPECT_EQ(lit(clipped, 50, kWidth, 0, 30), 0);
  EXPECT_EQ(lit(clipped, 51, 149, 31, 69), lit(whole, 51, 149, 31, 69));
  EXPECT_GT(lit(clipped, 51, 149, 31, 69), 0);
  // The text queued before the window is whole.
  EXPECT_GT(lit(clipped, 0, 45, 0, 30), 0);
  EXPECT_EQ(lit(clipped, 0, 45, 0, 30), lit(whole, 0, 45, 0, 30));
}
