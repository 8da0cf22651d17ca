// Label textures on the headless GL context: the rendered picture against
// FreeType's Python binding and numpy, the cache's order and its key.
#include "qxframework/qxtextengine/labeltexturefactory.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "qxframework/qxtextengine/dejavufixture.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/logcapture.h"
#include "support/python.h"

namespace {

// Text colours are given in the range 0 to 255, whereas the backgrounds in the cases below use 0
// to 1.
const glm::vec4 kWhite(255, 255, 255, 255);
const glm::vec4 kClear(0, 0, 0, 0);

// Adds a label factory to the DejaVu engine fixture. The order in SetUp matters: the base class
// creates the context and the engine, and the shader and style are in place before a test renders
// a label.
class LabelTextureFactoryTest : public vxtest::DejaVuTextTest {
 protected:
  void SetUp() override {
    DejaVuTextTest::SetUp();
    if (IsSkipped()) return;
    UseTextShader();
    // At the fixture's 72 DPI a height of 20 points is 20 pixels, the size handed to the FreeType
    // script as "20". Change both together.
    m_style = TextEngine::GetInstance().AddStyle("Caption", 20, 0, 0);
    m_factory.Init();
  }

  // Reads the texture by name, without binding it or a framebuffer, so the state under test stays
  // as the factory left it. Rows come bottom-up.
  static std::vector<unsigned char> Pixels(const QX::Texture& texture, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(texture.GetName(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()),
                      pixels.data());
    return pixels;
  }
  static glm::ivec2 Size(const QX::Texture& texture) {
    GLint width = 0, height = 0;
    glGetTextureLevelParameteriv(texture.GetName(), 0, GL_TEXTURE_WIDTH, &width);
    glGetTextureLevelParameteriv(texture.GetName(), 0, GL_TEXTURE_HEIGHT, &height);
    return {width, height};
  }
  static GLint Framebuffer() {
    // Starts at -1 because 0 is a real answer, the default framebuffer.
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    return bound;
  }

  LabelTextureFactory m_factory;
  int m_style = 0;
};

TEST_F(LabelTextureFactoryTest, RenderedTextEqualsFreeTypeBitmapsCentredOnTheBackground) {
  constexpr int kWidth = 128;
  constexpr int kHeight = 64;
  // The caller's own target, with text of its own still queued.
  QX::FBO callers;
  ASSERT_EQ(callers.Init(32, 32, false, false, true, false), 0);
  callers.Bind();
  glViewport(0, 0, 32, 32);
  // Clears to alpha 0, so that any alpha above 0 found at the end must come from the queued text.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetViewportSize({32, 32});
  // Leaves glyphs waiting in the engine's batch. The factory has to draw them before it switches
  // target, or they would end up in the first label.
  engine.DrawText("queued", {255, 255, 255, 255}, m_style, {0, 20}, GlyphBatch::LEFT, false);

  struct Case {
    const char* name;
    const char* text;
    glm::vec4 colour;
    glm::vec4 background;
  };
  const Case cases[] = {
      {"caption", "Caption", {255, 200, 40, 255}, {0.1f, 0.2f, 0.3f, 1.0f}},
      {"translucent", "Voxel", {40, 255, 255, 200}, {0.5f, 0.0f, 0.25f, 0.4f}},
      {"empty", "", {255, 255, 255, 255}, {0.2f, 0.4f, 0.6f, 0.8f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switched on in each round so that finding it off afterwards shows that the call did it.
    glEnable(GL_DEPTH_TEST);
    const std::shared_ptr<QX::Texture> texture =
        m_factory.RenderText(c.text, c.colour, c.background, m_style, {kWidth, kHeight}, false);
    ASSERT_NE(texture, nullptr);
    // The state the caller is left to restore.
    EXPECT_EQ(Framebuffer(), 0);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], kWidth);
    EXPECT_EQ(viewport[3], kHeight);
    EXPECT_EQ(Size(*texture), glm::ivec2(kWidth, kHeight));

    const std::vector<unsigned char> pixels = Pixels(*texture, kWidth, kHeight);
    // The script gets the raw bytes in GL's bottom-up order; the flipped copy serves the PNG for
    // people to look at.
    const std::string raw = Home() + "/" + c.name + ".rgba";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                               static_cast<std::streamsize>(pixels.size()));
    std::vector<unsigned char> flipped(pixels.size());
    for (int y = 0; y < kHeight; ++y) {
      std::copy_n(&pixels[static_cast<size_t>(kHeight - 1 - y) * kWidth * 4], kWidth * 4,
                  &flipped[static_cast<size_t>(y) * kWidth * 4]);
    }
    vxtest::WritePng(vxtest::TestPicturePath(std::string("label_") + c.name), kWidth, kHeight,
                     flipped.data());
    // The order of these arguments is a contract with labels.py. An empty text travels as "-", so
    // that its place in the list is never blank.
    std::vector<std::string> args = {"label", kRegular, "20", std::to_string(kWidth), std::to_string(kHeight),
                                     *c.text ? vxtest::Hex(c.text) : "-"};
    for (int i = 0; i < 4; ++i) args.push_back(std::to_string(static_cast<int>(c.colour[i])));
    for (int i = 0; i < 4; ++i) args.push_back(std::to_string(c.background[i]));
    args.push_back(raw);
    EXPECT_ORACLE_OK(vxtest::RunOracle("labels.py", args));
  }
  // The text queued before went to the caller's target, not into a label.
  callers.BindForReading();
  std::vector<unsigned char> theirs(32 * 32 * 4);
  glReadPixels(0, 0, 32, 32, GL_RGBA, GL_UNSIGNED_BYTE, theirs.data());
  int inked = 0;
  // Starts at byte 3 and steps by 4, visiting just the alpha of the 1024 pixels.
  for (size_t i = 3; i < theirs.size(); i += 4) inked += theirs[i] > 0;
  EXPECT_GT(inked, 20);
}

// The cache drops by age of insertion, not by last use. With t0 to t99 stored, t100 pushes out t0;
// asking for t0 again pushes out t1; asking for t1 then pushes out t2.
TEST_F(LabelTextureFactoryTest, TheHundredAndFirstTextEvictsTheOldest) {
  const glm::ivec2 size(16, 16);
  auto get = [&](int i) { return m_factory.GetTexture("t" + std::to_string(i), kWhite, kClear, m_style, size, false); };
  std::vector<std::shared_ptr<QX::Texture>> made;
  // Holding the pointers keeps evicted textures alive, so GL cannot give their names to new ones
  // and the comparison of names below is sound.
  for (int i = 0; i < 100; ++i) made.push_back(get(i));
  EXPECT_EQ(m_factory.GetCachedCount(), 100u);
  EXPECT_EQ(get(0), made[0]);  // a hit, which does not make it younger
  EXPECT_EQ(get(99), made[99]);

  const std::shared_ptr<QX::Texture> hundredth = get(100);
  EXPECT_EQ(m_factory.GetCachedCount(), 100u);
  // Had the earlier hit on t0 made it younger, t1 would have been evicted here instead.
  EXPECT_EQ(get(1), made[1]);
  // The first was evicted: it is rendered anew, which evicts the second.
  const std::shared_ptr<QX::Texture> again = get(0);
  EXPECT_NE(again, made[0]);
  EXPECT_NE(again->GetName(), made[0]->GetName());  // the evicted one lives on for its holder
  EXPECT_EQ(get(2), made[2]);
  EXPECT_NE(get(1), made[1]);
  EXPECT_EQ(get(100), hundredth);
  EXPECT_EQ(m_factory.GetCachedCount(), 100u);
}

// Colour, background, style, size and flag are ignored on a hit. A caller who asks for the same
// text with another look gets the first picture, here 64 x 32 and not 128 x 128, for as long as it
// stays cached.
TEST_F(LabelTextureFactoryTest, ACachedTextIsKeyedByTheTextAlone) {
  const std::shared_ptr<QX::Texture> first =
      m_factory.GetTexture("Caption", kWhite, kClear, m_style, {64, 32}, true);
  ASSERT_NE(first, nullptr);
  const std::shared_ptr<QX::Texture> other =
      m_factory.GetTexture("Caption", {255, 0, 0, 255}, {1, 1, 1, 1}, 0, {128, 128}, false);
  EXPECT_EQ(other, first);
  EXPECT_EQ(Size(*other), glm::ivec2(64, 32));
  EXPECT_EQ(m_factory.GetCachedCount(), 1u);
}

TEST_F(LabelTextureFactoryTest, SizesTheDriverCannotHoldAreRefused) {
  const int limit = QX::FBO::MaxTargetSize();
  // Zero in either direction, negative, and one past the limit in either direction.
  const glm::ivec2 sizes[] = {{0, 16}, {16, 0}, {-4, -4}, {limit + 1, 16}, {16, limit + 1}};
  QX::FBO callers;
  ASSERT_EQ(callers.Init(8, 8, false, false, true, false), 0);
  for (const glm::ivec2& size : sizes) {
    SCOPED_TRACE(std::to_string(size.x) + " x " + std::to_string(size.y));
    // The previous round left framebuffer 0 bound; without binding again, the check for 0 below
    // would pass by itself.
    callers.Bind();
    // A new capture per round, so the message found must be the one for this size.
    vxtest::LogCapture log;
    EXPECT_EQ(m_factory.GetTexture("Caption", kWhite, kClear, m_style, size, false), nullptr);
    EXPECT_TRUE(log.Contains("Label texture of " + std::to_string(size.x) + " x " + std::to_string(size.y)))
        << log.Text();
    EXPECT_EQ(Framebuffer(), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // Refusals must not be stored: with the text as the whole key, a cached null would also be
  // returned for the good size requested next.
  EXPECT_EQ(m_factory.GetCachedCount(), 0u);
  // A good size afterwards still renders and is cached.
  EXPECT_NE(m_factory.GetTexture("Caption", kWhite, kClear, m_style, {32, 16}, false), nullptr);
  EXPECT_EQ(m_factory.GetCachedCount(), 1u);
}

}  // namespace
