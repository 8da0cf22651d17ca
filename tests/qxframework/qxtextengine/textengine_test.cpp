#include "qxframework/qxtextengine/textengine.h"

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "qxframework/qxtextengine/glyphatlas.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textpipeline.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/";

class TextEngineTest : public vxtest::ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    std::filesystem::create_directories(Resources() + "/fonts");
    for (const char* font : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                             "DejaVuSans-BoldOblique.ttf", "DejaVuSansMono.ttf"}) {
      std::filesystem::copy_file(std::string(kDejaVu) + font, Resources() + "/fonts/" + font);
    }
    vxtest::WriteFile(Resources() + "/fonts/broken.ttf", "not a font");
  }
  void TearDown() override {
    TextEngine::GetInstance().Free();
    ResourceTest::TearDown();
  }

  static TextEngine::Typeface Typeface(std::array<std::string, 4> paths) {
    TextEngine::Typeface typeface;
    typeface.paths = std::move(paths);
    return typeface;
  }
};

TEST_F(TextEngineTest, FacesOpenFromTheResourcesAndMissingOnesFallBack) {
  TextEngine& engine = TextEngine::GetInstance();
  engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""}),
               Typeface({"fonts/missing.ttf", "fonts/DejaVuSansMono.ttf", "fonts/broken.ttf", "fonts/"}),
               Typeface({"", "", "", ""})});
  ASSERT_EQ(engine.GetTypefaceCount(), 3);
  FT_FaceRec_* sans = engine.GetFace(0);
  ASSERT_NE(sans, nullptr);
  // Absent variants fall back to the face the typeface has.
  for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(engine.GetFace(slot), sans) << slot;
  // Only the bold face of the second typeface opens.
  FT_FaceRec_* mono = engine.GetFace(4 + TextEngine::Bold);
  ASSERT_NE(mono, nullptr);
  EXPECT_NE(mono, sans);
  for (int style = 0; style < 4; ++style) EXPECT_EQ(engine.GetFace(4 + style), mono) << style;
  // A typeface without faces, and slots past the list.
  for (int slot : {8, 9, 11, 12, -1}) EXPECT_EQ(engine.GetFace(slot), nullptr) << slot;
}

TEST_F(TextEngineTest, StylesAreNumberedInOrderAndFoundByExactName) {
  TextEngine& engine = TextEngine::GetInstance();
  engine.Init({});
  EXPECT_EQ(engine.AddStyle("Regular", 12, 0, 0), 0);
  EXPECT_EQ(engine.AddStyle("Large", 26, 1, 2), 1);
  EXPECT_EQ(engine.AddStyle("Large", 40, 0, 0), 2);
  EXPECT_EQ(engine.GetStyleIndex("Large"), 1);  // the first of two
  EXPECT_EQ(engine.GetStyleIndex("large"), 0);
  EXPECT_EQ(engine.GetStyleIndex("Unknown"), 0);
  const TextEngine::FontStyle& large = engine.GetStyles()[1];
  EXPECT_EQ(large.height, 26);
  EXPECT_EQ(large.stroke, 1);
  EXPECT_EQ(large.shadow, 2);
}

TEST_F(TextEngineTest, InitAgainReplacesTypefacesAndStyles) {
  TextEngine& engine = TextEngine::GetInstance();
  for (int round = 0; round < 3; ++round) {
    engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""}), Typeface({"fonts/DejaVuSansMono.ttf", "", "", ""})});
    engine.AddStyle("Regular", 12, 0, 0);
    engine.AddStyle("Large", 26, 0, 0);
    EXPECT_EQ(engine.GetTypefaceCount(), 2);
    EXPECT_EQ(engine.GetStyles().size(), 2u);
    EXPECT_NE(engine.GetFace(4), nullptr);
  }
  engine.Free();
  EXPECT_EQ(engine.GetTypefaceCount(), 0);
  EXPECT_TRUE(engine.GetStyles().empty());
  EXPECT_EQ(engine.GetFace(0), nullptr);
  engine.Init({Typeface({"fonts/DejaVuSans.ttf", "", "", ""})});
  EXPECT_NE(engine.GetFace(0), nullptr);
}

// The engine with DejaVu Sans in its four faces and a few styles, at 72 DPI.
class TextRunTest : public TextEngineTest {
 protected:
  void SetUp() override {
    TextEngineTest::SetUp();
    TextEngine& engine = TextEngine::GetInstance();
    engine.Init({Sans()});
    engine.AddStyle("Regular", 12, 0, 0);
    engine.AddStyle("Large", 24, 0, 0);
    engine.SetDPI(72, 72);
  }
  static TextEngine::Typeface Sans() {
    return Typeface({"fonts/DejaVuSans.ttf", "fonts/DejaVuSans-Bold.ttf", "fonts/DejaVuSans-Oblique.ttf",
                     "fonts/DejaVuSans-BoldOblique.ttf"});
  }
  static std::vector<GlyphRecord> Run(const std::string& text, TextPipeline::Colour colour = kWhite,
                                      bool bold = false, bool convert = false, int dpiY = 72) {
    return TextEngine::GetInstance().GetPipeline()->GetGlyphRun(text, colour, 0, 72, dpiY, convert, bold, false);
  }
  static std::vector<int32_t> Codes(const std::vector<GlyphRecord>& run) {
    std::vector<int32_t> codes;
    for (const GlyphRecord& record : run) codes.push_back(record.code);
    return codes;
  }
  static constexpr TextPipeline::Colour kWhite{255, 255, 255, 255};
};

TEST_F(TextRunTest, MarkUpSetsFacesColoursAndLinesAndLogsWhatItExpected) {
  struct Case {
    const char* text;
    std::vector<int32_t> codes;
    const char* log;  // a fragment of the log, or empty for none
  };
  const Case cases[] = {
      {"A<b>B</b>C", {'A', 'B', 'C'}, ""},
      {"<c#FF000080>x</c>y", {'x', 'y'}, ""},
      {"a<n>b", {'a', 10, 'b'}, ""},
      {"<i><b>x</b></i>", {'x'}, ""},
      {"<b>x</c>", {'x', 'c', '>'}, "Expected b>, recieved c"},
      {"<xabc", {}, ""},
      {"ab</b>cd", {'a', 'b'}, ""},
      {"<c#FF0000>x</c>", {}, "Expected >, recieved <"},
      {"<c#FF0000FF>x", {'x'}, "Expected </c>, recieved "},
      {"<b", {}, "Expected >, recieved "},
  };
  for (const Case& c : cases) {
    vxtest::LogCapture log;
    const std::vector<GlyphRecord> run = Run(c.text, {1, 2, 3, 4});
    EXPECT_EQ(Codes(run), c.codes) << c.text;
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.text << "\n" << log.Text();
      EXPECT_TRUE(log.Contains("textpipeline")) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "") << c.text;
    }
  }
  // Bold comes from the bold face; the newline record is all zero but its code.
  const std::vector<GlyphRecord> mixed = Run("A<b>B</b>C");
  const GlyphRecord bold = Run("B", kWhite, true)[0];
  EXPECT_EQ(mixed[1].advanceX, bold.advanceX);
  EXPECT_NE(mixed[1].advanceX, Run("B")[0].advanceX);
  EXPECT_EQ(mixed[1].atlasX, bold.atlasX);
  const GlyphRecord newline = Run("a<n>b")[1];
  EXPECT_EQ(newline.advanceX + newline.lineHeight + newline.ascender - newline.descender, 0.0f);
  EXPECT_EQ(newline.width + newline.rows + newline.atlasX + newline.red + newline.alpha, 0);
  // Colours: the tag's inside, the caller's (low bytes) outside; six digits eat ">x".
  const std::vector<GlyphRecord> coloured = Run("<c#FF000080>x</c>y", {0x1FF, 2, 3, 4});
  EXPECT_EQ(std::vector<int>({coloured[0].red, coloured[0].green, coloured[0].blue, coloured[0].alpha}),
            std::vector<int>({255, 0, 0, 128}));
  EXPECT_EQ(std::vector<int>({coloured[1].red, coloured[1].green, coloured[1].blue, coloured[1].alpha}),
            std::vector<int>({255, 2, 3, 4}));
}

TEST_F(TextRunTest, RunCacheKeyHitsAndCollisions) {
  TextPipeline& pipeline = *TextEngine::GetInstance().GetPipeline();
  // The key against python3-xxhash.
  const vxtest::ProcessResult key = vxtest::RunPython(
      "import sys, struct, xxhash\n"
      "t = sys.argv[1].encode(); style, bold, italic, dpi = 3, 1, 0, 92\n"
      "c = struct.pack('<4i', 255, 0, 128, 64)\n"
      "print(xxhash.xxh32_intdigest(t, style * 4 + bold * 2 + italic) ^ ((dpi & 255) * 257) ^ "
      "xxhash.xxh32_intdigest(c, 0))\n",
      {"Hello <b>world</b>"});
  ASSERT_ORACLE_OK(key);
  EXPECT_EQ(std::to_string(TextPipeline::RunKey("Hello <b>world</b>", {255, 0, 128, 64}, 3, 92, true, false)) + "\n",
            key.output);

  // One string in two colours is two entries; the first again is a hit.
  pipeline.ClearCache();
  Run("label", {255, 0, 0, 255});
  Run("label", {0, 255, 0, 255});
  EXPECT_EQ(pipeline.GetCachedRunCount(), 2u);
  EXPECT_EQ(Run("label", {255, 0, 0, 255})[0].red, 255);
  EXPECT_EQ(pipeline.GetCachedRunCount(), 2u);

  // Two strings whose 32-bit keys collide each get their own glyphs.
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  for (int i = 0; first.empty(); ++i) {
    const std::string text = std::to_string(i);
    const uint32_t k = TextPipeline::RunKey(text, kWhite, 0, 72, false, false);
    auto [it, added] = seen.emplace(k, text);
    if (!added) {
      first = it->second;
      second = text;
    }
  }
  EXPECT_EQ(TextPipeline::RunKey(first, kWhite, 0, 72, false, false),
            TextPipeline::RunKey(second, kWhite, 0, 72, false, false));
  std::vector<int32_t> want(second.begin(), second.end());
  Run(first);
  EXPECT_EQ(Codes(Run(second)), want) << first << " / " << second;

  // The convert flag and dpiY are inputs too.
  EXPECT_EQ(Codes(Run("\xE9", kWhite, false, false)), std::vector<int32_t>({0xFFFD}));
  EXPECT_EQ(Codes(Run("\xE9", kWhite, false, true)), std::vector<int32_t>({0xE9}));
  TextEngine& engine = TextEngine::GetInstance();
  const int tall = engine.MeasureText("A", {255, 255, 255, 255}, 0).y;
  engine.SetDPI(72, 144);
  EXPECT_GT(engine.MeasureText("A", {255, 255, 255, 255}, 0).y, tall);

  // The cache is bounded: the least recently used run goes, and every run
  // kept is still found (the same cached quads) after evictions moved the
  // table's entries.
  pipeline.ClearCache();
  const size_t total = TextPipeline::kMaxCachedRuns + 1000;
  std::vector<GlyphRunQuads*> kept(total);
  auto get = [&](size_t i) {
    GlyphRunQuads* quads = nullptr;
    pipeline.GetGlyphRun("n" + std::to_string(i), kWhite, 0, 72, 72, false, false, false, &quads);
    return quads;
  };
  for (size_t i = 0; i < total; ++i) kept[i] = get(i);
  EXPECT_EQ(pipeline.GetCachedRunCount(), TextPipeline::kMaxCachedRuns);
  // Newest first, so a run lost from the table would be laid out again in
  // the place of a run still to be checked.
  size_t found = 0;
  for (size_t i = total; i-- > total - TextPipeline::kMaxCachedRuns;) found += get(i) == kept[i];
  EXPECT_EQ(found, TextPipeline::kMaxCachedRuns);
}

TEST_F(TextRunTest, InvalidUTF8BecomesReplacementCharacters) {
  const int32_t R = 0xFFFD;
  const std::pair<const char*, std::vector<int32_t>> cases[] = {
      {"a\xC3", {'a', R}},                                  // cut short at the end
      {"\xE2\x82x", {R, 'x'}},                              // cut short before a letter
      {"\xC0\xAF", {R, R}},                                 // overlong
      {"\xE0\x80\xAF", {R, R, R}},                           // overlong, three bytes
      {"\xED\xA0\x80", {R, R, R}},                           // a surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}},                     // past U+10FFFF
      {"\x80\xFF", {R, R}},                                 // stray continuation, never a lead
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", {0x20AC, 0x1F600}},  // valid
  };
  for (const auto& [text, codes] : cases) EXPECT_EQ(Codes(Run(text)), codes) << text;
  // Drawing and measuring such text throws nothing and draws the replacement.
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetViewportSize({200, 100});
  engine.DrawText("a\xC3", {255, 255, 255, 255}, 0, {0, 20}, GlyphBatch::LEFT, false);
  EXPECT_EQ(engine.GetBatch()->GetQuadCount(), 2);
  engine.GetBatch()->Clear();
}

// A cached run is drawn from quads made once; after the viewport changes they
// must still give what laying the run out afresh gives, to the bit.
TEST_F(TextRunTest, CachedRunsDrawAsFreshlyLaidOutAfterAViewportChange) {
  TextEngine& engine = TextEngine::GetInstance();
  GlyphBatch& batch = *engine.GetBatch();
  const char* const texts[] = {"Label 7: 0.25 mm", "ab<n><b>cd</b><n>e", "a\tb\tc"};
  const int alignments[] = {GlyphBatch::LEFT, GlyphBatch::RIGHT | GlyphBatch::TOP,
                            GlyphBatch::HCENTER | GlyphBatch::VCENTER};
  for (const glm::ivec2 viewport : {glm::ivec2(200, 100), glm::ivec2(333, 250)}) {
    engine.SetViewportSize(viewport);
    GlyphBatch fresh;
    fresh.SetViewportSize(viewport.x, viewport.y);
    fresh.SetAtlasSize(engine.GetAtlas()->GetSize().x, engine.GetAtlas()->GetSize().y);
    for (const char* text : texts) {
      for (const int alignment : alignments) {
        const glm::vec2 pen{37.6f, 41.3f};
        batch.Clear();
        engine.DrawText(text, {255, 255, 255, 255}, 0, pen, alignment, false);
        fresh.Clear();
        fresh.AddRun(Run(text), pen.x, pen.y, alignment, {});
        ASSERT_EQ(batch.GetQuadCount(), fresh.GetQuadCount()) << text;
        EXPECT_EQ(std::memcmp(batch.GetVertices(), fresh.GetVertices(),
                              sizeof(GlyphVertex) * 4 * static_cast<size_t>(fresh.GetQuadCount())),
                  0)
            << text << " " << alignment << " " << viewport.x;
      }
    }
  }
  batch.Clear();
}

TEST_F(TextRunTest, FallbackTakesTheNextTypefaceInTheWantedStyle) {
  const std::string ascii = Resources() + "/fonts/ascii.ttf";
  const vxtest::ProcessResult cut = vxtest::RunProcess(
      {"/usr/bin/python3", "-m", "fontTools.subset", std::string(kDejaVu) + "DejaVuSans.ttf",
       "--unicodes=U+0020-007E", "--output-file=" + ascii});
  ASSERT_ORACLE_OK(cut);
  TextEngine& engine = TextEngine::GetInstance();
  engine.Init({Typeface({"fonts/ascii.ttf", "", "", ""}), Sans()});
  engine.AddStyle("Regular", 12, 0, 0);
  int glyph = 0;
  EXPECT_EQ(engine.GetFontSlot('e', true, false, glyph), 0);  // the only face of the first
  EXPECT_NE(glyph, 0);
  for (int style = 0; style < 4; ++style) {
    glyph = 0;
    EXPECT_EQ(engine.GetFontSlot(0xE9, style & 1, style & 2, glyph), 4 + style);
    EXPECT_NE(glyph, 0);
  }
  glyph = -1;
  EXPECT_EQ(engine.GetFontSlot(0x10FFFF, false, false, glyph), 0);  // nobody has it
  EXPECT_EQ(glyph, -1);
  // In a run the bold é is the bold face's, the e beside it the first typeface's.
  const std::vector<GlyphRecord> run = Run("<b>e\xC3\xA9</b>");
  ASSERT_EQ(run.size(), 2u);
  engine.Init({Sans()});
  engine.AddStyle("Regular", 12, 0, 0);
  EXPECT_EQ(run[1].advanceX, Run("\xC3\xA9", kWhite, true)[0].advanceX);
  EXPECT_NE(run[1].advanceX, Run("\xC3\xA9")[0].advanceX);
}

TEST_F(TextRunTest, MeasureTextRules) {
  TextEngine& engine = TextEngine::GetInstance();
  const glm::ivec4 white{255, 255, 255, 255};
  EXPECT_EQ(engine.MeasureText("", white, 0), glm::ivec2(5, 0));
  const GlyphRecord m = Run("m")[0];
  const GlyphRecord i = Run("i")[0];
  const GlyphRecord tab = Run("\t")[0];
  const float extent = m.ascender - m.descender;
  auto odd = [](float width) {
    const int w = static_cast<int>(width);
    return w + 4 + (w % 2 == 0 ? 1 : 0);
  };
  float gotExtent = 0;
  EXPECT_EQ(engine.MeasureText("mi", white, 0, &gotExtent),
            glm::ivec2(odd(m.advanceX + i.advanceX), static_cast<int>(extent)));
  EXPECT_EQ(gotExtent, extent);
  EXPECT_EQ(engine.MeasureText("i<n>m", white, 0), glm::ivec2(odd(m.advanceX), static_cast<int>(m.lineHeight + extent)));
  EXPECT_EQ(engine.MeasureText("i\tm", white, 0).x, odd(i.advanceX + tab.advanceX + m.advanceX));
  EXPECT_EQ(engine.MeasureText("ii", white, 0).x % 2, 1);
  EXPECT_EQ(engine.MeasureText("iii", white, 0).x % 2, 1);
  // A style outside the list is style 0.
  EXPECT_EQ(engine.MeasureText("mi", white, 7), engine.MeasureText("mi", white, 0));
  EXPECT_EQ(engine.MeasureText("mi", white, -1), engine.MeasureText("mi", white, 0));
  EXPECT_NE(engine.MeasureText("mi", white, 1), engine.MeasureText("mi", white, 0));
}

TEST_F(TextRunTest, GlyphsTooLargeForACellAreSkippedWithALogLine) {
  TextEngine& engine = TextEngine::GetInstance();
  const int huge = engine.AddStyle("Huge", 400, 0, 0);
  vxtest::LogCapture log;
  const GlyphRecord record = engine.GetPipeline()->GetGlyphRun("W", kWhite, huge, 72, 72, false, false, false)[0];
  EXPECT_TRUE(log.Contains("too large for the glyph atlas")) << log.Text();
  EXPECT_GT(record.advanceX, 255.0f);
  EXPECT_EQ(record.width + record.rows, 0);
  EXPECT_EQ(engine.GetAtlas()->GetPen(), glm::ivec2(3, 3));  // nothing placed
}

// The batch on records made by hand: pen rules, alignment and early flushes.
TEST(GlyphBatch, PensTabsAlignmentAndEarlyFlush) {
  GlyphBatch batch;
  batch.SetViewportSize(200, 100);
  batch.SetAtlasSize(1024, 1024);
  GlyphRecord glyph;
  glyph.code = 'x';
  glyph.advanceX = 7.9f;  // the pen moves by 7
  glyph.lineHeight = 12;
  glyph.ascender = 9;
  glyph.descender = -3;
  glyph.left = 1;
  glyph.top = 6;
  glyph.width = 5;
  glyph.rows = 6;
  GlyphRecord tab = glyph;
  tab.code = 9;
  tab.advanceX = 10;
  GlyphRecord newline;
  newline.code = 10;
  auto pixelX = [&](int vertex) { return batch.GetVertices()[vertex].x * 100.0f; };
  auto pixelY = [&](int vertex) { return batch.GetVertices()[vertex].y * -50.0f; };
  int flushes = 0;
  auto flush = [&] {
    ++flushes;
    batch.Clear();
  };
  // x, tab to 10, x; a line down; a zero-advance tab moves like a glyph.
  GlyphRecord stuck = tab;
  stuck.advanceX = 0;
  batch.AddRun({glyph, tab, glyph, newline, stuck, glyph}, 20.7f, 30.2f, GlyphBatch::LEFT, flush);
  ASSERT_EQ(batch.GetQuadCount(), 3);
  EXPECT_FLOAT_EQ(pixelX(0), 21.0f);
  EXPECT_FLOAT_EQ(pixelY(0), 24.0f);
  EXPECT_FLOAT_EQ(pixelX(1), 26.0f);
  EXPECT_FLOAT_EQ(pixelY(2), 30.0f);
  EXPECT_FLOAT_EQ(pixelX(4), 31.0f);  // pen 27 goes to 30
  EXPECT_FLOAT_EQ(pixelX(8), 21.0f);
  EXPECT_FLOAT_EQ(pixelY(8), 36.0f);
  batch.Clear();
  // RIGHT ends the pen at x; HCENTER centres; TOP and VCENTER shift by the
  // documented amounts.
  const std::pair<int, std::pair<float, float>> aligned[] = {
      {GlyphBatch::RIGHT, {21.0f - 14.0f, 24.0f}},
      {GlyphBatch::RIGHT | GlyphBatch::HCENTER, {21.0f - 14.0f, 24.0f}},
      {GlyphBatch::HCENTER, {21.0f - 7.0f, 24.0f}},
      {GlyphBatch::TOP, {21.0f, 24.0f + 6.0f}},
      {GlyphBatch::VCENTER, {21.0f, 24.0f + 3.0f}},
  };
  for (const auto& [alignment, corner] : aligned) {
    batch.AddRun({glyph, glyph}, 20.0f, 30.0f, alignment, flush);
    EXPECT_NEAR(pixelX(0), corner.first, 1e-4) << alignment;
    EXPECT_NEAR(pixelY(0), corner.second, 1e-4) << alignment;
    batch.Clear();
  }
  // More quads than the batch holds: flushed early, the shift kept, nothing dropped.
  std::vector<GlyphRecord> many(GlyphBatch::kMaxQuads + 100, glyph);
  batch.AddRun({glyph, glyph}, 0.0f, 30.0f, GlyphBatch::LEFT, flush);
  batch.AddRun(many, 0.0f, 30.0f, GlyphBatch::RIGHT, flush);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(batch.GetQuadCount(), 102);
  EXPECT_EQ(batch.GetIndexCount(), 102 * 6);
  const int last = (batch.GetQuadCount() - 1) * 4;
  EXPECT_NEAR(pixelX(last + 1), 1.0f + 5.0f - 7.0f, 0.01);  // the last glyph ends at the right edge
}

}  // namespace
