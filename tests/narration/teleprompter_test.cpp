// The teleprompter on a real session core with the shared GL context and the
// system's fonts: what its panel shows (read back and measured with numpy),
// scrolling, single-script mode, the plane it gives the geometry renderer,
// the settings it reads and writes, and hostile scripts and settings.
#include "narration/teleprompter.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "support/glcontext.h"
#include "support/menudriver.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/sanitizer.h"
#include "support/temphome.h"

namespace {

using Vertex = GeometryRenderer::Vertex;

// Lines that each take a row of their own: short, so none wraps.
std::string Lines(int count, const char* lineBreak = "\n") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? lineBreak : "") + std::string("Line ") + std::to_string(i + 1);
  return text;
}

class TeleprompterTest : public vxtest::ShippedSessionTest {
 protected:
  void SetUp() override {
    ShippedSessionTest::SetUp();
    if (IsSkipped()) return;
    StartCore();
  }
  void TearDown() override {
    vxtest::EndCoreSession(m_core);
    ShippedSessionTest::TearDown();
  }

  void StartCore() {
    m_core = std::make_unique<Core>(glm::ivec2(72, 72));
    TextEngine::GetInstance().SetShader(
        QX::ShaderManager::GetInstance().GetShader("textShader.fs", "textShader.vs"));
    vxtest::UseSystemFonts(*m_core, Home());
    QX::VRWorldTransform& world = *m_core->GetVRWorldTransform();
    world.SetPosition(glm::vec3(0.0f));
    world.SetRotation(0.0f);
    world.SetPoseMatrix(glm::mat4(1.0f));
    Prompter().SetIsVisible(true);
  }

  Teleprompter& Prompter() { return *m_core->GetTeleprompter(); }
  TeleprompterScriptLibrary& Library() { return *m_core->GetTeleprompterScriptLibrary(); }
  GeometryRenderer& Renderer() { return *m_core->GetGeometryRenderer(); }
  Label& Text() { return *dynamic_cast<Label*>(Prompter().GetDocument()->FindByName("TeleprompterText")); }
  ScrollWindow& List() { return *dynamic_cast<ScrollWindow*>(Prompter().GetDocument()->FindByName("ScrollingList")); }

  // Adds the scripts and lets the next frame show the first one.
  void AddScripts(const std::vector<std::pair<std::string, std::string>>& scripts) {
    for (const auto& [name, text] : scripts) ASSERT_TRUE(Library().CreateScript(name, text));
  }

  // One application frame: the update, then the panel's rendering.
  void Frame(float dt = 0.0f) {
    Prompter().Update(dt);
    vxtest::GUIDrawState state;
    Prompter().PreDrawGUI();
  }

  // The panel as a picture, top row first, written for a person to look at.
  std::vector<glm::u8vec4> Panel(const std::string& name, int& width, int& height) {
    std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(*Prompter().GetFramebuffer(), width, height);
    EXPECT_TRUE(vxtest::WritePng(vxtest::TestPicturePath(name), width, height, &pixels[0].x));
    return pixels;
  }

  // The rows of text in the picture, as numpy finds them: "top height" per
  // band of rows with ink.
  std::vector<std::pair<int, int>> InkBands(const std::string& name) {
    const vxtest::ProcessResult bands = vxtest::RunPython(R"(
import sys
import numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert("L")).astype(int)
ink = (a > 96).any(axis=1)
top = None
for y, on in enumerate(list(ink) + [False]):
    if on and top is None: top = y
    if not on and top is not None:
        print(top, y - top); top = None
)",
                                                          {vxtest::TestPicturePath(name)});
    EXPECT_EQ(bands.exitCode, 0) << bands.output;
    std::vector<std::pair<int, int>> result;
    std::istringstream in(bands.output);
    int top = 0, height = 0;
    while (in >> top >> height) result.emplace_back(top, height);
    return result;
  }

  // The text engine's line height of the style at the panel's resolution.
  int LineHeight(const char* style) {
    TextEngine& engine = TextEngine::GetInstance();
    const glm::ivec2 dpi = engine.GetDPI();
    engine.SetDPI(Teleprompter::kDPI, Teleprompter::kDPI);
    const int index = engine.GetStyleIndex(style);
    const int h = engine.MeasureText("A\nA", glm::ivec4(255), index).y - engine.MeasureText("A", glm::ivec4(255), index).y;
    engine.SetDPI(dpi.x, dpi.y);
    return h;
  }

  std::unique_ptr<Core> m_core;
};

// ---- What the panel shows ----

// A script of known lines: one band of ink per line, a line height apart,
// and a larger font leaves fewer lines on the panel.
TEST_F(TeleprompterTest, PanelShowsTheScriptLinesTheTextEngineLaysOut) {
  // The script's own line breaks in each form a text file has them.
  AddScripts({{"LF", Lines(5, "\n")}, {"CRLF", Lines(5, "\r\n")}, {"CR", Lines(5, "\r")}});
  ConfigManager::SetVariable("teleprompterFontSize", 2);
  const int lineHeight = LineHeight("Regular");
  ASSERT_GT(lineHeight, 10);
  int w = 0, h = 0;
  for (const char* script : {"LF", "CRLF", "CR"}) {
    SCOPED_TRACE(script);
    Prompter().SetScript(script);
    Frame();
    const std::string name = std::string("teleprompter_five_lines_") + script;
    Panel(name, w, h);
    EXPECT_EQ(w, 600);
    EXPECT_EQ(h, 400);
    const std::vector<std::pair<int, int>> bands = InkBands(name);
    ASSERT_EQ(bands.size(), 5u);
    EXPECT_LT(bands[0].first, lineHeight);  // the first baseline a line below the top
    for (size_t i = 1; i < bands.size(); ++i) {
      EXPECT_NEAR(bands[i].first - bands[i - 1].first, lineHeight, 1) << i;
      EXPECT_LE(bands[i].second, lineHeight);
    }
  }

  // Font sizes from large to smallest: ever more of 60 lines on the panel.
  AddScripts({{"Sixty", Lines(60)}});
  size_t previous = 0;
  for (int size : {0, 1, 2, 3, 4, 5}) {
    ConfigManager::SetVariable("teleprompterFontSize", size);
    Prompter().SetScript("Sixty");
    Frame();
    const std::string name = "teleprompter_font_size_" + std::to_string(size);
    Panel(name, w, h);
    const size_t lines = InkBands(name).size();
    EXPECT_GT(lines, previous) << "font size " << size;
    EXPECT_LT(lines, 60u) << "font size " << size;
    previous = lines;
  }
}

// ---- Scrolling ----

TEST_F(TeleprompterTest, ScrollsAtItsSpeedAndStopsAtTheLimit) {
  AddScripts({{"Long", Lines(40)}});
  Prompter().SetScript("Long");
  Prompter().SetScrollSpeed(0.2f);
  Prompter().ToggleScrolling();
  Frame(0.5f);  // no panel texture yet: nothing moves
  EXPECT_EQ(Prompter().GetScrollPosition(), 0.0f);

  Frame(0.5f);
  EXPECT_NEAR(Prompter().GetScrollPosition(), 0.1f, 1e-6f);
  EXPECT_NEAR(List().GetScrollPosition(), 0.1f, 1e-6f);
  const float limit = List().GetContentLength() * 0.005f * 0.99865615f - 1.8553454f;
  EXPECT_NEAR(Prompter().GetScrollLimit(), limit, 1e-5f);
  ASSERT_GT(limit, 1.0f);

  // The text moved up on the panel.
  int w = 0, h = 0;
  Panel("teleprompter_scroll_before", w, h);
  const int before = InkBands("teleprompter_scroll_before").front().first;
  Frame(1.0f);
  Frame(0.0f);
  Panel("teleprompter_scroll_after", w, h);
  const std::vector<std::pair<int, int>> after = InkBands("teleprompter_scroll_after");
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.front().first, before);

  float last = Prompter().GetScrollPosition();
  for (int frame = 0; frame < 10000 && Prompter().GetIsScrolling(); ++frame) {
    last = Prompter().GetScrollPosition();
    Frame(0.1f);
  }
  EXPECT_FALSE(Prompter().GetIsScrolling());
  EXPECT_LT(Prompter().GetScrollPosition(), limit);
  EXPECT_GE(Prompter().GetScrollPosition() + 0.02f, limit - 1e-5f);
  EXPECT_EQ(Prompter().GetScrollPosition(), last);  // the step that would pass the limit is not taken
  EXPECT_TRUE(Prompter().GetIsAtEnd());
  // At the end the last line is in the lower part of the panel.
  Frame(0.0f);
  Panel("teleprompter_scroll_end", w, h);
  const std::vector<std::pair<int, int>> end = InkBands("teleprompter_scroll_end");
  ASSERT_FALSE(end.empty());
  EXPECT_GT(end.back().first, h / 2);
  EXPECT_LE(end.back().first + end.back().second, h);

  // Resumed, it stops again at once where it was.
  const float stopped = Prompter().GetScrollPosition();
  Prompter().ToggleScrolling();
  Frame(0.1f);
  EXPECT_FALSE(Prompter().GetIsScrolling());
  EXPECT_EQ(Prompter().GetScrollPosition(), stopped);

  // Put back to the top (as the podium does), the panel shows the top again.
  Prompter().ResetScroll();
  EXPECT_EQ(Prompter().GetScrollPosition(), 0.0f);
  EXPECT_FALSE(Prompter().GetIsAtEnd());
  Frame(0.0f);
  Frame(0.0f);
  Panel("teleprompter_scroll_reset", w, h);
  EXPECT_EQ(InkBands("teleprompter_scroll_reset").front().first, before);
}

TEST_F(TeleprompterTest, WhileANarrationPlaysNothingScrollsOrDraws) {
  AddScripts({{"Long", Lines(40)}});
  Frame();
  Prompter().ToggleScrolling();
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Playing);
  Renderer().Clear(false);
  Frame(1.0f);
  EXPECT_EQ(Prompter().GetScrollPosition(), 0.0f);
  EXPECT_TRUE(Renderer().GetVertices().empty());
  EXPECT_TRUE(Renderer().GetPlanes().empty());

  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  Frame(1.0f);
  EXPECT_NEAR(Prompter().GetScrollPosition(), 0.2f, 1e-6f);
  EXPECT_EQ(Renderer().GetPlanes().size(), 3u);

  // Hidden: neither.
  Renderer().Clear(false);
  Prompter().SetIsVisible(false);
  Frame(1.0f);
  EXPECT_NEAR(Prompter().GetScrollPosition(), 0.2f, 1e-6f);
  EXPECT_TRUE(Renderer().GetVertices().empty());
}

// A frame lays nothing out; a change of the library or the mode does, once.
TEST_F(TeleprompterTest, OnlyATextChangeLaysOut) {
  AddScripts({{"One", Lines(3)}});
  Frame();
  EXPECT_EQ(Prompter().GetCurrentScriptName(), "One");
  const uint64_t layouts = Prompter().GetLayoutCount();
  const uint64_t drawn = TextEngine::GetInstance().GetDrawTextCount();
  for (int i = 0; i < 5; ++i) Frame(0.016f);
  EXPECT_EQ(Prompter().GetLayoutCount(), layouts);
  EXPECT_GT(TextEngine::GetInstance().GetDrawTextCount(), drawn);  // still drawn each frame

  ASSERT_TRUE(Library().ReplaceScriptText("One", Lines(4)));
  Frame();
  Frame();
  EXPECT_EQ(Prompter().GetLayoutCount(), layouts + 1);
  EXPECT_NE(Text().GetText().find("Line 4"), std::string::npos);
}

// ---- Single-script mode ----

TEST_F(TeleprompterTest, SingleScriptReloadsTheFirstScriptAtTheWholeTextHeight) {
  AddScripts({{"First", Lines(30)}, {"Second", Lines(2)}});
  Frame();
  Prompter().SetScript("Second");
  Prompter().SetSingleScript(true);
  EXPECT_EQ(Prompter().GetCurrentScriptName(), "Second");  // until the next frame
  Frame();
  EXPECT_EQ(Prompter().GetCurrentScriptName(), "First");
  int w = 0, h = 0;
  Prompter().GetFramebuffer()->GetSize(w, h);
  const float lineHeight = static_cast<float>(LineHeight("Medium"));
  const int expected = static_cast<int>(std::ceil(List().GetContentLength() + 0.5f * lineHeight));
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, expected);
  EXPECT_GT(h, 30 * lineHeight);
  EXPECT_EQ(Prompter().GetTextHeight(), static_cast<float>(h));
  // The whole script is on the panel.
  Panel("teleprompter_single_script", w, h);
  EXPECT_EQ(InkBands("teleprompter_single_script").size(), 30u);

  Prompter().SetSingleScript(false);
  Frame();
  Prompter().GetFramebuffer()->GetSize(w, h);
  EXPECT_EQ(h, 400);
}

// A script taller than the largest framebuffer the driver makes: the panel
// stops at that size, still draws, and the rest scrolls.
TEST_F(TeleprompterTest, SingleScriptTallerThanTheDriverAllowsIsCappedAndScrolls) {
  const int maxSize = QX::FBO::MaxTargetSize();
  ConfigManager::SetVariable("teleprompterFontSize", 0);
  const int lines = maxSize / LineHeight("Large") + 40;
  AddScripts({{"Tall", Lines(lines)}});
  Prompter().SetSingleScript(true);
  Frame();
  Frame();
  int w = 0, h = 0;
  Prompter().GetFramebuffer()->GetSize(w, h);
  EXPECT_EQ(h, maxSize);
  EXPECT_TRUE(Prompter().GetFramebuffer()->IsComplete());
  ASSERT_NE(Prompter().GetPanelTexture(), nullptr);
  EXPECT_GT(Prompter().GetScrollLimit(), 0.0f);
  // Ink at the top of the tall panel.
  const std::vector<glm::u8vec4> pixels = vxtest::ReadFramebufferTopDown(*Prompter().GetFramebuffer(), w, h);
  int lit = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * 400; ++i) lit += pixels[i].r > 96 ? 1 : 0;
  EXPECT_GT(lit, 100);

  Prompter().ToggleScrolling();
  Frame(1.0f);
  EXPECT_NEAR(Prompter().GetScrollPosition(), 0.2f, 1e-6f);
}

// ---- The plane ----

// The three corners against numpy for viewers on several sides, above and
// below; straight above keeps the side axis of the frame before.
TEST_F(TeleprompterTest, PanelCornersFaceTheViewer) {
  Frame();
  const glm::vec3 position(0.5f, -1.0f, 1.2f);
  Prompter().SetPosition(position);
  const std::vector<glm::vec3> viewers = {{0.0f, 0.0f, 1.6f},  {3.0f, -1.0f, 1.2f}, {0.5f, -4.0f, 0.2f},
                                          {-2.0f, 1.0f, 2.5f}, {1.0f, 2.0f, -3.0f}, {0.5f, -1.0f, 5.0f},
                                          {0.5f, -1.0f, -2.0f}};
  std::ostringstream args;
  std::vector<Vertex> ours;
  for (const glm::vec3& viewer : viewers) {
    m_core->GetVRWorldTransform()->SetTrackedPoint(viewer);
    const glm::vec3 seen = m_core->GetVRWorldTransform()->GetWorldTrackedPoint();
    args << seen.x << ',' << seen.y << ',' << seen.z << ';';
    Renderer().Clear(false);
    Prompter().Update(0.0f);
    ASSERT_EQ(Renderer().GetVertices().size(), 3u);
    ASSERT_EQ(Renderer().GetPlanes().size(), 3u);
    EXPECT_EQ(Renderer().GetPlanes()[0].texture, Prompter().GetPanelTexture());
    EXPECT_EQ(Renderer().GetPlanes()[0].flag, 0);
    for (const Vertex& v : Renderer().GetVertices()) {
      EXPECT_EQ(v.size, 0.0025f);
      EXPECT_EQ(v.color[0], 255);
      EXPECT_EQ(v.color[1], 0);
      ours.push_back(v);
    }
  }
  const vxtest::ProcessResult oracle = vxtest::RunPython(R"(
import sys
import numpy as np
p = np.array([0.5, -1.0, 1.2])
side = None
for text in sys.argv[1].strip(";").split(";"):
    v = np.array([float(x) for x in text.split(",")]) - p
    v /= np.linalg.norm(v)
    if abs(v[0]) > 1e-6 or abs(v[1]) > 1e-6:
        r = np.array([-v[1], v[0], 0.0]); r /= np.linalg.norm(r)
    else:
        r = side
    u = np.cross(v, r); u /= np.linalg.norm(u)
    side = r
    for c in (p - u / 2 - 2 * r / 3, p - u / 2 + 2 * r / 3, p + u / 2 - 2 * r / 3):
        print(" ".join("%.7f" % x for x in c))
)",
                                                         {args.str()});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  std::istringstream expected(oracle.output);
  for (size_t i = 0; i < ours.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      float e = 0.0f;
      expected >> e;
      EXPECT_FALSE(std::isnan(ours[i].position[axis]));
      EXPECT_NEAR(ours[i].position[axis], e, 2e-5f) << "viewer " << i / 3 << " corner " << i % 3 << " axis " << axis;
    }
  }
}

TEST_F(TeleprompterTest, SingleScriptPlaneIsAsTallAsTheText) {
  AddScripts({{"First", Lines(12)}});
  Prompter().SetSingleScript(true);
  Frame();
  Frame();
  Prompter().SetPosition(glm::vec3(0.0f, 2.0f, 1.5f));
  m_core->GetVRWorldTransform()->SetTrackedPoint(glm::vec3(0.0f, 0.0f, 1.5f));
  Renderer().Clear(false);
  Prompter().Update(0.0f);
  const std::vector<Vertex>& v = Renderer().GetVertices();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(glm::distance(v[0].position, v[2].position), Prompter().GetTextHeight() * 0.0025f, 1e-5f);
  EXPECT_NEAR(glm::distance(v[0].position, v[1].position), 4.0f / 3.0f, 1e-5f);
}

// ---- Settings ----

TEST_F(TeleprompterTest, AnEmptyLibraryShowsHowToAddAScriptAndThePositionIsStored) {
  EXPECT_EQ(Prompter().GetCurrentScriptName(), "");
  EXPECT_TRUE(Prompter().GetScriptNames().empty());
  const std::string shown = Text().GetText();
  EXPECT_NE(shown.find("To add a new script to the teleprompter, return to the 2D menu and click"), std::string::npos);
  EXPECT_NE(shown.find("<b>File > Edit Scripts</b>."), std::string::npos);
  Frame();
  int w = 0, h = 0;
  Panel("teleprompter_empty_library", w, h);
  EXPECT_FALSE(InkBands("teleprompter_empty_library").empty());

  Prompter().SetPosition(glm::vec3(1.5f, -2.0f, 0.25f));
  vxtest::EndCoreSession(m_core);
  const std::map<std::string, std::string> saved = vxtest::SavedSettings();
  ASSERT_EQ(saved.count("teleprompterPosition"), 1u);
  std::istringstream value(saved.at("teleprompterPosition"));
  glm::vec3 read(0.0f);
  value >> read.x >> read.y >> read.z;
  EXPECT_EQ(read, glm::vec3(1.5f, -2.0f, 0.25f));

  // The next session starts there.
  StartCore();
  EXPECT_EQ(Prompter().GetPosition(), glm::vec3(1.5f, -2.0f, 0.25f));
}

// ---- Hostile input ----

TEST_F(TeleprompterTest, HostileScriptsAndSettingsAreShownSafely) {
  // Not UTF-8: the replacement character, and the rest of the text.
  AddScripts({{"Broken", std::string("ab\xff\xfe" "cd \xc3") + "\n" + "tail"}});
  Prompter().SetScript("Broken");
  EXPECT_NE(Text().GetText().find("ab\xEF\xBF\xBD"), std::string::npos) << Text().GetText();
  EXPECT_NE(Text().GetText().find("tail"), std::string::npos);
  Frame();

  // Several megabytes: cut at the cap, laid out in reasonable time.
  std::string huge;
  while (huge.size() < (size_t(3) << 20)) huge += "word ";
  ASSERT_TRUE(Library().CreateScript("Huge", huge));
  const auto start = std::chrono::steady_clock::now();
  Prompter().SetScript("Huge");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, vxtest::kSanitizerBuild ? 40.0 : 10.0);
  size_t words = 0;
  for (size_t at = Text().GetText().find("word"); at != std::string::npos; at = Text().GetText().find("word", at + 4))
    ++words;
  EXPECT_GT(words, 1000u);
  EXPECT_LE(words * 5, Teleprompter::kMaxTextBytes);
  Frame();

  // Font sizes outside 0-5 take the nearest end of the list.
  TextEngine& engine = TextEngine::GetInstance();
  const struct {
    int size;
    const char* style;
  } sizes[] = {{-1, "Large"}, {9, "Smallest"}, {3, "Small"}};
  for (const auto& c : sizes) {
    ConfigManager::SetVariable("teleprompterFontSize", c.size);
    Prompter().SetScript("Broken");
    EXPECT_EQ(Text().GetStyleIndex(), engine.GetStyleIndex(c.style)) << c.size;
  }
  EXPECT_NE(engine.GetStyleIndex("Smallest"), 0);

  // A hand-edited position that is no number: the default, no NaN.
  const std::filesystem::path config = QX::FileSystem::GetAbsolutePath("config.xml", QX::Location::LocalAppData);
  for (const char* value : {"north up high", "nan 1 2", "1 inf 3", "1e60 0 0"}) {
    SCOPED_TRACE(value);
    vxtest::EndCoreSession(m_core);
    const std::string text = vxtest::ReadFile(config.string());
    const std::regex entry(R"(name="teleprompterPosition" value="[^"]*")");
    ASSERT_TRUE(std::regex_search(text, entry));
    vxtest::WriteFile(config.string(),
                      std::regex_replace(text, entry, std::string("name=\"teleprompterPosition\" value=\"") + value + "\""));
    ConfigManager::LoadConfig();
    StartCore();
    const glm::vec3 p = Prompter().GetPosition();
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_EQ(p, glm::vec3(0.0f));
    Frame();
    Renderer().Clear(false);
    Prompter().Update(0.0f);
    for (const Vertex& v : Renderer().GetVertices())
      EXPECT_TRUE(std::isfinite(v.position.x) && std::isfinite(v.position.y) && std::isfinite(v.position.z));
  }
}

}  // namespace
