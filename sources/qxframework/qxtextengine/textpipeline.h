// TextPipeline: turns a marked-up string into a glyph run (one GlyphRecord per
// codepoint or mark-up newline, positioned in the atlas and coloured), and
// keeps finished runs in a bounded cache so a string drawn every frame costs a
// hash, a lookup and a comparison.
//
// Mark-up (case-sensitive, no blanks): <b>...</b> bold, <i>...</i> italic,
// <c#RRGGBBAA>...</c> colour in hexadecimal pairs, <n> line break. Tags nest;
// a closing tag restores the state before its opening tag; there is no escape
// for a literal "<". Malformed tags are logged and the parse goes on from
// where it stopped. Invalid UTF-8 is decoded as U+FFFD.
//
// GlyphRunSplitter picks a face slot for every codepoint (with fallback to
// later typefaces) and groups neighbours of the same slot.
//
// Threads: the thread that owns the GL context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qxframework/qxtextengine/glyphrecord.h"
#include "qxframework/qxtextengine/textengine.h"

struct FT_FaceRec_;
class GlyphAtlas;

class GlyphRunSplitter {
 public:
  struct GlyphEntry {
    int32_t codepoint = 0;
    uint16_t glyphIndex = 0;
    uint16_t cluster = 0;  // index within its run
    FT_FaceRec_* face = nullptr;
    int slot = 0;
  };

  explicit GlyphRunSplitter(const TextEngine& engine) : m_engine(engine) {}

  // One entry per codepoint of [start, end), in text order.
  const std::vector<GlyphEntry>& Split(const std::vector<int32_t>& codepoints, size_t start, size_t end, bool bold,
                                       bool italic);

 private:
  void MakeGlyphs(int slot);

  const TextEngine& m_engine;
  std::vector<GlyphEntry> m_output;
  std::vector<int32_t> m_runCodepoints;
  std::vector<uint16_t> m_runGlyphs;
};

class TextPipeline {
 public:
  using Colour = std::array<int32_t, 4>;
  // Runs kept; the least recently used one goes first.
  static constexpr size_t kMaxCachedRuns = 4096;

  TextPipeline(GlyphRunSplitter& splitter, GlyphAtlas& atlas, const TextEngine& engine,
               const std::vector<TextEngine::FontStyle>& styles);

  // The glyph run of the text; valid until the next call. When quads is
  // given it receives the ready-made quads kept with a cached run (null when
  // the run is not cached), valid as long as the run.
  const std::vector<GlyphRecord>& GetGlyphRun(const std::string& text, const Colour& colour, int styleIndex, int dpiX,
                                              int dpiY, bool convert, bool bold, bool italic,
                                              GlyphRunQuads** quads = nullptr);

  // The cache key of a run (XXH32 of the bytes, the style and flags as seed,
  // the DPI and the colour folded in).
  static uint32_t RunKey(const std::string& text, const Colour& colour, int styleIndex, int dpiX, bool bold,
                         bool italic);

  void ClearCache();
  size_t GetCachedRunCount() const { return m_runs.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Open addressing over twice as many slots as runs, probed in order.
  static constexpr size_t kSlotCount = 2 * kMaxCachedRuns;

  // A run as the cache keeps it. What a lookup compares, a text of up to
  // kInlineText bytes included, fills the first two cache lines.
  static constexpr size_t kInlineText = 88;
  struct alignas(64) CachedRun {
    uint32_t key = 0;
    int styleIndex = 0;
    int dpiX = 0;
    int dpiY = 0;
    Colour colour{};
    uint32_t textSize = 0;
    bool convert = false;
    bool bold = false;
    bool italic = false;
    char inlineText[kInlineText] = {};
    GlyphRunQuads quads;
    uint32_t newer = kNone;  // neighbours in the recently used order
    uint32_t older = kNone;
    std::string longText;  // the text when longer than inlineText
    std::vector<GlyphRecord> run;

    bool SameText(const std::string& text) const;
  };
  // Four bytes, so the table stays small enough to be found in cache: the
  // key's high half (its low bits pick the home slot) and the run.
  struct Slot {
    uint16_t tag = 0;
    uint16_t run = 0;  // index into m_runs plus 1; 0 for an empty slot
  };
  static_assert(kMaxCachedRuns < UINT16_MAX);
  static uint16_t Tag(uint32_t key) { return static_cast<uint16_t>(key >> 16); }

  // XXH32 of the bytes with the style and flags as seed, the DPI folded in.
  static uint32_t TextKey(const std::string& text, int styleIndex, int dpiX, bool bold, bool italic);
  void Unlink(uint32_t index);
  void MakeNewest(uint32_t index);
  void EraseSlot(uint32_t index);
  // Keeps the just-built run (evicting the least recently used when full).
  CachedRun& Keep(uint32_t key, const std::string& text, const Colour& colour, int styleIndex, int dpiX, int dpiY,
                  bool convert, bool bold, bool italic);

  void Build(const std::string& text, bool convert);
  void Decode(const std::string& utf8);
  int32_t At() const { return m_codepoints[m_position]; }
  bool ParseText();
  bool ParseTag();
  void ParseContent();
  bool ExpectChar(int32_t ch);
  bool ExpectString(const char* s);

  GlyphRunSplitter& m_splitter;
  GlyphAtlas& m_atlas;
  const TextEngine& m_engine;
  const std::vector<TextEngine::FontStyle>& m_styles;

  std::vector<int32_t> m_codepoints;
  size_t m_position = 0;
  size_t m_count = 0;
  std::vector<GlyphRecord> m_output;

  // Reserved once, so a run's address holds while it is cached.
  std::vector<CachedRun> m_runs;
  std::vector<Slot> m_slots;
  uint32_t m_newest = kNone;
  uint32_t m_oldest = kNone;
  uint32_t m_atlasResets = 0;
  // Labels drawn one after another mostly share a colour: its hash is kept.
  Colour m_hashedColour{};
  uint32_t m_colourHash = 0;
  bool m_colourHashed = false;

  bool m_bold = false;
  bool m_italic = false;
  int m_styleIndex = 0;
  Colour m_colour{};
  uint16_t m_dpiSeed = 0;
};
