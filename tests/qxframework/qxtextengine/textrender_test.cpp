// The text engine on the headless GL context: atlas contents and placement,
// and drawn text, against FreeType's Python binding and numpy.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/glyphatlas.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtextengine/textpipeline.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

// The text engine is a process-wide singleton, so each test builds it up and takes it down through
// a chain of fixtures. The base fixture finds a GL context, copies the fonts and initialises the
// engine; the derived one adds the shader needed for drawing. Tests add styles, ask the pipeline
// for glyph runs or queue strings, then read back the atlas or the framebuffer. What the test
// can't judge itself is written to a text file in the test's home directory and handed to a Python
// script. Styles are addressed by number in the order they were added, starting at 0, and several
// tests rely on that.
const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu";
// The position is the style slot: 0 regular, 1 bold, 2 oblique, 3 both. SetUp fills the typeface
// in this order, and the metrics test pairs index 1 with the bold flag and 2 with the italic flag,
// so reordering breaks both.
const char* const kFaces[4] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                               "DejaVuSans-BoldOblique.ttf"};
constexpr TextPipeline::Colour kWhite{255, 255, 255, 255};

// A path that can't be opened gives an empty string, not an error.
std::string ReadSource(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TextRenderTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::string why;
    // The skip returns from this function only. Derived fixtures must test IsSkipped() themselves,
    // and TearDown still runs afterwards.
    if (!vxtest::MakeSharedGLContextCurrent(&why)) GTEST_SKIP() << "no OpenGL context: " << why;
    // The context is shared between tests and glGetError hands out one flag per call, so older
    // errors are drained here. Otherwise the check in TearDown would blame this test for them.
    while (glGetError() != GL_NO_ERROR) {
    }
    TextEngine::Typeface sans;
    for (int style = 0; style < 4; ++style) {
      std::filesystem::create_directories(Resources() + "/fonts");
      std::filesystem::copy_file(kDejaVu + "/" + kFaces[style], Resources() + "/fonts/" + kFaces[style]);
      // The copy goes to a full path, while the engine gets one relative to the resource
      // directory.
      sans.paths[static_cast<size_t>(style)] = std::string("fonts/") + kFaces[style];
    }
    TextEngine& engine = TextEngine::GetInstance();
    engine.Init({sans});
    // At 72 DPI a point is one pixel, so a style of size 24 is 24 pixels high here.
    engine.SetDPI(72, 72);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      // The engine is freed before the error check, so GL errors raised while releasing its
      // objects count too.
      TextEngine::GetInstance().Free();
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    ResourceTest::TearDown();
  }

  // Reads the whole atlas as two bytes per texel, red then green. Pack alignment 1 keeps the rows
  // free of padding, which the index arithmetic in Cell depends on.
  static std::vector<unsigned char> Atlas() {
    std::vector<unsigned char> texels(size_t{GlyphAtlas::kSize} * GlyphAtlas::kSize * 2);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(TextEngine::GetInstance().GetAtlas()->GetTexture()->GetName(), 0, GL_RG, GL_UNSIGNED_BYTE,
                      static_cast<GLsizei>(texels.size()), texels.data());
    return texels;
  }
  // One channel of a record's cell.
  static std::vector<unsigned char> Cell(const std::vector<unsigned char>& atlas, const GlyphRecord& record,
                                         int channel) {
    // A record without width or rows gives an empty vector, so comparing its two channels
    // succeeds.
    std::vector<unsigned char> cell;
    for (int y = 0; y < record.rows; ++y) {
      for (int x = 0; x < record.width; ++x) {
        // For a cell at (3, 3), the texel at x = 1, y = 0 in channel 1 is byte (3 * kSize + 4) * 2
        // + 1.
        cell.push_back(atlas[(static_cast<size_t>(record.atlasY + y) * GlyphAtlas::kSize + record.atlasX + x) * 2 + channel]);
      }
    }
    return cell;
  }
  // This hands on a reference, so tests copy the records they still need after a later request; an
  // atlas reset drops the cached runs.
  static const std::vector<GlyphRecord>& Run(const std::string& text, int style, int dpi = 72, bool bold = false,
                                             bool italic = false) {
    return TextEngine::GetInstance().GetPipeline()->GetGlyphRun(text, kWhite, style, dpi, dpi, false, bold, italic);
  }
};

TEST_F(TextRenderTest, MetricsAndBitmapsEqualFreeTypesAndCellsArePacked) {
  TextEngine& engine = TextEngine::GetInstance();
  const int sizes[] = {12, 24, 48};
  // Added in array order, so style number i has sizes[i], which the loop below uses to label each
  // record.
  for (int size : sizes) engine.AddStyle(std::to_string(size), size, 0, 0);
  // A record together with the request that produced it, which is what the script needs to render
  // the same glyph.
  struct Made {
    GlyphRecord record;
    std::string face;
    int size, dpi;
  };
  std::vector<Made> made;
  for (int dpi : {72, 92}) {
    engine.SetDPI(dpi, dpi);
    for (int style = 0; style < 3; ++style) {
      for (int face : {0, 1, 2}) {
        for (const GlyphRecord& record : Run("Ag,\xC3\xA9 ", style, dpi, face == 1, face == 2)) {
          made.push_back({record, kFaces[face], sizes[style], dpi});
        }
      }
    }
  }
  // Without this the cells of early records could have been overwritten by the time the atlas is
  // read back.
  ASSERT_EQ(engine.GetAtlas()->GetResetCount(), 0u);
  const std::vector<unsigned char> atlas = Atlas();
  // The first cell at (3, 3), the next 3 texels right of it; a row wraps
  // 3 below the row's lowest cell; no two cells come closer than 3 texels.
  EXPECT_EQ(made[0].record.atlasX, 3);
  EXPECT_EQ(made[0].record.atlasY, 3);
  EXPECT_EQ(made[1].record.atlasX, 3 + made[0].record.width + 3);
  EXPECT_EQ(made[1].record.atlasY, 3);
  bool wrapped = false;
  for (size_t i = 0; i < made.size(); ++i) {
    const GlyphRecord& a = made[i].record;
    EXPECT_LE(a.atlasX + a.width, GlyphAtlas::kSize);
    EXPECT_LE(a.atlasY + a.rows, GlyphAtlas::kSize);
    // A cell back in column 3 but below the first row shows that a row was wrapped.
    wrapped = wrapped || (a.atlasY > 3 && a.atlasX == 3);
    for (size_t j = 0; j < i; ++j) {
      const GlyphRecord& b = made[j].record;
      if (a.atlasX == b.atlasX && a.atlasY == b.atlasY) continue;  // the same glyph again
      // A gap of 3 along one axis is enough. With b at x = 3 and 9 wide, a at x = 15 just passes,
      // since 3 + 9 + 3 = 15.
      const bool apart = a.atlasX >= b.atlasX + b.width + 3 || b.atlasX >= a.atlasX + a.width + 3 ||
                         a.atlasY >= b.atlasY + b.rows + 3 || b.atlasY >= a.atlasY + a.rows + 3;
      EXPECT_TRUE(apart) << i << " and " << j;
    }
  }
  EXPECT_TRUE(wrapped);
  // Both channels hold the glyph; FreeType's Python binding checks the rest.
  const std::string dump = Home() + "/metrics.txt";
  FILE* out = std::fopen(dump.c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (const Made& m : made) {
    const GlyphRecord& r = m.record;
    EXPECT_EQ(Cell(atlas, r, 0), Cell(atlas, r, 1));
    // One line per record: the request, the metrics, the bitmap size, then the green channel as
    // hex. A glyph without a bitmap ends after the last number.
    std::fprintf(out, "%s %d %d %d %.6f %.6f %.6f %.6f %d %d %d %d ", m.face.c_str(), m.size, m.dpi, r.code,
                 r.advanceX, r.lineHeight, r.ascender, r.descender, r.left, r.top, r.width, r.rows);
    for (unsigned char c : Cell(atlas, r, 1)) std::fprintf(out, "%02x", c);
    std::fprintf(out, "\n");
  }
  // Closing flushes the buffered lines, so it has to come before the script reads the file.
  std::fclose(out);
  EXPECT_ORACLE_OK(vxtest::RunOracle("text.py", {"metrics", kDejaVu, dump}));
}

// The same letter is made in three styles of one size, and the plain one is the reference for the
// other two.
TEST_F(TextRenderTest, StrokeAndShadowCells) {
  TextEngine& engine = TextEngine::GetInstance();
  const int plain = engine.AddStyle("Plain", 24, 0, 0);
  const int stroke = engine.AddStyle("Stroke", 24, 2, 0);
  const int shadow = engine.AddStyle("Shadow", 24, 0, 4);
  const GlyphRecord p = Run("O", plain)[0];
  const GlyphRecord s = Run("O", stroke)[0];
  const GlyphRecord h = Run("O", shadow)[0];
  // Read once, after all three runs exist, so that it contains every cell compared below.
  const std::vector<unsigned char> atlas = Atlas();
  const std::vector<unsigned char> glyph = Cell(atlas, p, 1);

  // Stroke 2: the cell is the outline bitmap, about 4 texels larger, glyph centred.
  EXPECT_EQ(s.width, s.outlineWidth);
  EXPECT_EQ(s.rows, s.outlineRows);
  // A stroke of 2 adds 2 texels on each side, and one more is allowed for rounding: a glyph 18
  // wide may give a cell of 22 or 23.
  EXPECT_GE(s.width, p.width + 4);
  EXPECT_LE(s.width, p.width + 5);
  EXPECT_GE(s.rows, p.rows + 4);
  EXPECT_LE(s.rows, p.rows + 5);
  EXPECT_EQ(s.left, p.left);
  EXPECT_EQ(s.top, p.top);
  GlyphRecord centred = s;
  // Half the difference, rounded up: 4 extra texels shift the window by 2, and 5 shift it by 3.
  // Green must then show the plain glyph inside the larger cell.
  centred.atlasX = static_cast<uint16_t>(s.atlasX + (s.width - p.width + 1) / 2);
  centred.atlasY = static_cast<uint16_t>(s.atlasY + (s.rows - p.rows + 1) / 2);
  centred.width = p.width;
  centred.rows = p.rows;
  EXPECT_EQ(Cell(atlas, centred, 1), glyph);
  int outlineSum = 0;
  // Red carries the outline here, so its coverage adds up to more than the glyph's.
  for (unsigned char c : Cell(atlas, s, 0)) outlineSum += c;
  int glyphSum = 0;
  for (unsigned char c : glyph) glyphSum += c;
  EXPECT_GT(outlineSum, glyphSum);

  // Shadow 4: 2 wider and 4 taller, the glyph at the top-left, both channels.
  EXPECT_EQ(h.width, p.width + 2);
  EXPECT_EQ(h.rows, p.rows + 4);
  EXPECT_EQ(h.outlineWidth, 0);
  GlyphRecord corner = h;
  corner.width = p.width;
  corner.rows = p.rows;
  EXPECT_EQ(Cell(atlas, corner, 0), glyph);
  EXPECT_EQ(Cell(atlas, corner, 1), glyph);
  int rest = 0;
  for (unsigned char c : Cell(atlas, h, 1)) rest += c;
  // The corner already accounts for the whole sum, so the added columns and rows must be zero.
  EXPECT_EQ(rest, glyphSum);
}

// Draws through the text shader into a framebuffer.
class TextDrawTest : public TextRenderTest {
 protected:
  void SetUp() override {
    TextRenderTest::SetUp();
    if (IsSkipped()) return;
    const std::string shaders = std::string(VOXENTA_DATA_DIR) + "/shaders/";
    const std::string vs = ReadSource(shaders + "textShader.vs");
    const std::string fs = ReadSource(shaders + "textShader.fs");
    ASSERT_EQ(m_shader.Load("", "text", QX::FileHandle(new QX::MemoryFile(vs.data(), vs.size()), "vs"),
                            QX::FileHandle(new QX::MemoryFile(fs.data(), fs.size()), "fs"), QX::FileHandle()),
              0);
    // The engine gets the address of a fixture member and outlives the fixture, so TearDown
    // detaches it before m_shader is destroyed.
    TextEngine::GetInstance().SetShader(&m_shader);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      TextEngine::GetInstance().SetShader(nullptr);
      // Blending and the bound framebuffer are context state that would carry over into later
      // tests.
      glDisable(GL_BLEND);
      QX::FBO::BindDefault();
    }
    TextRenderTest::TearDown();
  }
  QX::Shader m_shader;
};

TEST_F(TextDrawTest, DrawnTextEqualsFreeTypeBitmapsComposedAtThePens) {
  constexpr int kWidth = 240;
  constexpr int kHeight = 200;
  QX::FBO fbo;
  ASSERT_EQ(fbo.Init(kWidth, kHeight, false, false, true, false), 0);
  fbo.Bind();
  glViewport(0, 0, kWidth, kHeight);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  // The source is added as it is and the destination is scaled by one minus source alpha.
  // Half-covered white, 0.5 in all four channels, therefore stays 0.5 over the cleared background.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  TextEngine& engine = TextEngine::GetInstance();
  engine.AddStyle("Text", 15, 0, 0);
  engine.SetViewportSize({kWidth, kHeight});
  struct Case {
    const char* text;
    float x, y;
    int alignment;
    glm::ivec4 colour;
  };
  // Between them the strings cover the alignments, a two-byte character, tabs, line breaks and a
  // pen between pixels (10.3, 140.6).
  const Case cases[] = {
      {"Left, bottom: \xC3\xA9j", 4.0f, 18.0f, GlyphBatch::LEFT | GlyphBatch::BOTTOM, {255, 255, 255, 255}},
      {"Right", 236.0f, 40.0f, GlyphBatch::RIGHT, {255, 64, 32, 255}},
      {"Centre", 120.0f, 60.0f, GlyphBatch::HCENTER, {32, 255, 64, 255}},
      {"Top", 10.0f, 70.0f, GlyphBatch::TOP, {255, 255, 0, 255}},
      {"Two<n>lines", 120.0f, 110.0f, GlyphBatch::VCENTER, {0, 200, 255, 255}},
      {"a\tb\tc", 10.3f, 140.6f, GlyphBatch::LEFT, {255, 255, 255, 255}},
      {"first<n>second", 120.0f, 150.0f, GlyphBatch::LEFT, {200, 200, 200, 255}},
  };
  const std::string spec = Home() + "/draw.txt";
  FILE* out = std::fopen(spec.c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (const Case& c : cases) {
    engine.DrawText(c.text, c.colour, 0, {c.x, c.y}, c.alignment, false);
    std::fprintf(out, "%s 15 %.6f %.6f %d %d %d %d %d ", kFaces[0], c.x, c.y, c.alignment, c.colour.r, c.colour.g,
                 c.colour.b, c.colour.a);
    // Hex keeps blanks, tabs and mark-up in the text from being taken for field separators.
    for (const char* p = c.text; *p; ++p) std::fprintf(out, "%02x", static_cast<unsigned char>(*p));
    std::fprintf(out, "\n");
  }
  std::fclose(out);
  // Strings may still be queued until this call, so the pixels are read only after it.
  engine.Render();
  EXPECT_EQ(engine.GetBatch()->GetQuadCount(), 0);
  std::vector<unsigned char> pixels(size_t{kWidth} * kHeight * 4);
  glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  const std::string raw = Home() + "/drawn.rgba";
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // script opens it.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                             static_cast<std::streamsize>(pixels.size()));
  std::vector<unsigned char> flipped(pixels.size());
  for (int y = 0; y < kHeight; ++y) {
    // OpenGL returns the bottom row first and the picture wants the top row first, so output row 0
    // comes from row 199. The script gets the unflipped data.
    std::copy_n(&pixels[static_cast<size_t>(kHeight - 1 - y) * kWidth * 4], kWidth * 4, &flipped[size_t(y) * kWidth * 4]);
  }
  std::filesystem::create_directories(VOXENTA_TEST_PICTURES_DIR);
  vxtest::WritePng(std::string(VOXENTA_TEST_PICTURES_DIR) + "/text_layout.png", kWidth, kHeight, flipped.data());
  EXPECT_ORACLE_OK(vxtest::RunOracle("text.py", {"compose", kDejaVu, spec, std::to_string(kWidth),
                                                 std::to_string(kHeight), raw}));
}

TEST_F(TextDrawTest, FullBatchesAndAFullAtlasAreDrawnBeforeTheyEmpty) {
  TextEngine& engine = TextEngine::GetInstance();
  QX::FBO fbo;
  ASSERT_EQ(fbo.Init(64, 64, false, false, true, false), 0);
  fbo.Bind();
  glViewport(0, 0, 64, 64);
  engine.SetViewportSize({64, 64});
  engine.AddStyle("Regular", 12, 0, 0);
  const int huge = engine.AddStyle("Huge", 160, 0, 0);
  QX::FrameStatistics& statistics = QX::FrameStatistics::Get();
  // Ends the current frame so that counting starts afresh; the GetLast calls report the frame
  // closed most recently.
  statistics.EndFrame(0.0f);
  const glm::ivec4 white{255, 255, 255, 255};

  // More than a batch of quads in one string: drawn early, nothing lost.
  engine.DrawText(std::string(GlyphBatch::kMaxQuads + 52, 'x'), white, 0, {0, 20}, GlyphBatch::LEFT, false);
  // The full batch went out during DrawText and 52 quads wait for Render, which makes two draw
  // calls at two triangles per quad.
  EXPECT_EQ(engine.GetBatch()->GetQuadCount(), 52);
  engine.Render();
  statistics.EndFrame(0.0f);
  EXPECT_EQ(statistics.GetLastDrawCalls(), 2);
  EXPECT_EQ(statistics.GetLastTriangles(), (GlyphBatch::kMaxQuads + 52) * 2);

  // Letters too many for one atlas: the queued quads are drawn before it
  // empties, the glyph that did not fit goes to (3, 3) and the run that
  // filled it is laid out again on the fresh atlas. (Glyphs much taller than
  // this have bearings past 8 bits and are skipped.)
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string bold = "<b>abcdefghijklmnopqrstuvwxyz0123456789</b>";
  engine.DrawText(letters, white, huge, {0, 20}, GlyphBatch::LEFT, false);
  EXPECT_EQ(engine.GetAtlas()->GetResetCount(), 0u);
  engine.DrawText(bold, white, huge, {0, 20}, GlyphBatch::LEFT, false);
  EXPECT_EQ(engine.GetAtlas()->GetResetCount(), 1u);
  statistics.EndFrame(0.0f);
  EXPECT_EQ(statistics.GetLastDrawCalls(), 1);  // the letters, drawn while their cells were there
  EXPECT_EQ(statistics.GetLastTriangles(), 52 * 2);
  // 26 letters and 10 digits; the bold tags produce no quads.
  EXPECT_EQ(engine.GetBatch()->GetQuadCount(), 36);
  // Same text, colour, style and DPI as the DrawText call above, so the run count must stay at
  // one.
  const std::vector<GlyphRecord> run = Run(bold, huge);
  EXPECT_EQ(engine.GetPipeline()->GetCachedRunCount(), 1u);  // the old runs are gone
  int atOrigin = 0;
  for (const GlyphRecord& record : run) atOrigin += record.atlasX == 3 && record.atlasY == 3;
  EXPECT_EQ(atOrigin, 1);
  // Every cell of the run is where the atlas now holds that glyph.
  const std::vector<GlyphRecord> fresh =
      engine.GetPipeline()->GetGlyphRun(bold, {1, 1, 1, 1}, huge, 72, 72, false, false, false);
  ASSERT_EQ(fresh.size(), run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    EXPECT_EQ(run[i].atlasX, fresh[i].atlasX);
    EXPECT_EQ(run[i].atlasY, fresh[i].atlasY);
  }
  // The 36 quads still queued are dropped, since the counts have been checked.
  engine.GetBatch()->Clear();
}

}  // namespace
