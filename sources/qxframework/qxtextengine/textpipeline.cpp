/*
 * Answers a request for a glyph run from a cache or, on a miss, decodes the string to codepoints
 * and parses them by recursive descent into m_output. GetGlyphRun leads: it sets the starting
 * flags, style and colour, lets Build decode and parse, and hands the result to Keep. The parser
 * methods share m_position and the current flags and colour, which a tag changes for its content
 * and then puts back. The cache is one array of runs reached through a hash table and through a
 * list ordered by use, and both must change together. Runs refer to atlas cells, so the atlas's
 * reset count is compared before a lookup and after a build.
 */
#include "qxframework/qxtextengine/textpipeline.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"
#include "qxframework/qxtextengine/glyphatlas.h"

namespace {

constexpr int32_t kReplacement = 0xFFFD;

// Member by member: std::array's == goes through a call to memcmp.
bool SameColour(const TextPipeline::Colour& a, const TextPipeline::Colour& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

// Gathers neighbours in the two run vectors until the slot changes, then lets MakeGlyphs append
// them, so slots 0, 0, 5 give clusters 0, 1, 0. The returned vector is overwritten by the next
// Split.
const std::vector<GlyphRunSplitter::GlyphEntry>& GlyphRunSplitter::Split(const std::vector<int32_t>& codepoints,
                                                                         size_t start, size_t end, bool bold,
                                                                         bool italic) {
  m_output.clear();
  m_runCodepoints.clear();
  m_runGlyphs.clear();
  int previous = -1;
  for (size_t i = start; i < end; ++i) {
    const int32_t codepoint = codepoints[i];
    // GetFontSlot leaves this untouched when no typeface has the codepoint, so it must start at 0,
    // FreeType's index for a missing glyph.
    int glyph = 0;
    const int slot = m_engine.GetFontSlot(codepoint, bold, italic, glyph);
    if (previous != -1 && previous != slot) {
      MakeGlyphs(previous);
    }
    m_runCodepoints.push_back(codepoint);
    m_runGlyphs.push_back(static_cast<uint16_t>(glyph));
    previous = slot;
  }
  MakeGlyphs(previous);
  return m_output;
}

void GlyphRunSplitter::MakeGlyphs(int slot) {
  // An empty range arrives here with slot -1; the emptiness test keeps that value from reaching
  // GetFace.
  FT_FaceRec_* face = m_runGlyphs.empty() ? nullptr : m_engine.GetFace(slot);
  for (size_t i = 0; i < m_runGlyphs.size(); ++i) {
    m_output.push_back(GlyphEntry{m_runCodepoints[i], m_runGlyphs[i], static_cast<uint16_t>(i), face, slot});
  }
  m_runCodepoints.clear();
  m_runGlyphs.clear();
}

// All four arguments are kept as references, so what they refer to must outlive the pipeline.
TextPipeline::TextPipeline(GlyphRunSplitter& splitter, GlyphAtlas& atlas, const TextEngine& engine,
                           const std::vector<TextEngine::FontStyle>& styles)
    : m_splitter(splitter), m_atlas(atlas), m_engine(engine), m_styles(styles) {
  m_runs.reserve(kMaxCachedRuns);
}

uint32_t TextPipeline::TextKey(const std::string& text, int styleIndex, int dpiX, bool bold, bool italic) {
  // Style 3 in bold gives the seed 3 * 4 + 2 = 14. The DPI's low byte is repeated in two bytes, 96
  // becoming 0x6060, so it alters only the low half of the key. DPIs 256 apart, dpiY and convert
  // do not show in the key; GetGlyphRun compares them in full.
  const uint32_t seed = static_cast<uint32_t>(styleIndex) * 4u + (bold ? 2u : 0u) + (italic ? 1u : 0u);
  const uint32_t dpiSeed = (static_cast<uint32_t>(dpiX) & 255u) * 257u;
  return XXH32(text.data(), text.size(), seed) ^ dpiSeed;
}

uint32_t TextPipeline::RunKey(const std::string& text, const Colour& colour, int styleIndex, int dpiX, bool bold,
                              bool italic) {
  return TextKey(text, styleIndex, dpiX, bold, italic) ^ XXH32(colour.data(), sizeof(Colour), 0);
}

// Compared in place, eight bytes at a time: labels are short and a call to
// memcmp costs more than the comparison.
bool TextPipeline::CachedRun::SameText(const std::string& text) const {
  // Equal sizes are checked first because the loops below read both texts up to textSize. A text
  // of 19 bytes takes two steps of eight and three single bytes.
  if (text.size() != textSize) return false;
  const char* stored = textSize <= kInlineText ? inlineText : longText.data();
  const char* wanted = text.data();
  size_t i = 0;
  for (; i + 8 <= textSize; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, stored + i, 8);
    std::memcpy(&b, wanted + i, 8);
    if (a != b) return false;
  }
  for (; i < textSize; ++i) {
    if (stored[i] != wanted[i]) return false;
  }
  return true;
}

// Emptying m_runs keeps its reserved memory, but quads pointers and run references handed out from
// it are dead afterwards. m_slots drops to size zero, which GetGlyphRun tests for and Keep undoes.
void TextPipeline::ClearCache() {
  m_runs.clear();
  m_slots.clear();
  m_newest = m_oldest = kNone;
}

void TextPipeline::Unlink(uint32_t index) {
  // At either end of the list there is no neighbour to patch, so m_newest or m_oldest takes the
  // value instead.
  CachedRun& run = m_runs[index];
  (run.newer == kNone ? m_newest : m_runs[run.newer].older) = run.older;
  (run.older == kNone ? m_oldest : m_runs[run.older].newer) = run.newer;
  run.newer = run.older = kNone;
}

void TextPipeline::MakeNewest(uint32_t index) {
  // The run must not be linked at this point. In an empty list it becomes the oldest as well as
  // the newest.
  CachedRun& run = m_runs[index];
  run.newer = kNone;
  run.older = m_newest;
  (m_newest == kNone ? m_oldest : m_runs[m_newest].newer) = index;
  m_newest = index;
}

// Linear probing keeps no tombstones: the entries after the hole move back
// into it unless that would put them before their home slot.
void TextPipeline::EraseSlot(uint32_t index) {
  const size_t mask = kSlotCount - 1;
  // The search starts from the key stored in the run, so Keep must call this before it overwrites
  // that key.
  size_t hole = m_runs[index].key & mask;
  while (m_slots[hole].run != index + 1) {
    if (m_slots[hole].run == 0) return;  // not in the table
    hole = (hole + 1) & mask;
  }
  for (size_t next = (hole + 1) & mask; m_slots[next].run != 0; next = (next + 1) & mask) {
    const size_t home = m_runs[m_slots[next].run - 1u].key & mask;
    // Compares how far the entry sits from its home with how far it sits from the hole; the mask
    // keeps both distances right across the table's end. With the hole at 5 and the entry at 7,
    // home 4 gives 3 >= 2 and it moves, while home 6 gives 1 >= 2 and it stays.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      m_slots[hole] = m_slots[next];
      hole = next;
    }
  }
  m_slots[hole] = Slot{};
}

TextPipeline::CachedRun& TextPipeline::Keep(uint32_t key, const std::string& text, const Colour& colour,
                                            int styleIndex, int dpiX, int dpiY, bool convert, bool bold,
                                            bool italic) {
  // The power of two lets a mask replace a modulo, and having more slots than runs leaves an empty
  // one to end each probe.
  static_assert((kSlotCount & (kSlotCount - 1)) == 0 && kSlotCount > kMaxCachedRuns);
  if (m_slots.empty()) m_slots.resize(kSlotCount);
  uint32_t index;
  if (m_runs.size() < kMaxCachedRuns) {
    index = static_cast<uint32_t>(m_runs.size());
    m_runs.emplace_back();
  } else {
    // The least recently used record is taken over in place, so m_runs never grows past its
    // reservation.
    index = m_oldest;
    EraseSlot(index);
    Unlink(index);
  }
  CachedRun& run = m_runs[index];
  run.key = key;
  run.styleIndex = styleIndex;
  run.dpiX = dpiX;
  run.dpiY = dpiY;
  run.colour = colour;
  run.convert = convert;
  run.bold = bold;
  run.italic = italic;
  // Quads made for the record's former text must not be handed out for the new one.
  run.quads = GlyphRunQuads{};
  run.textSize = static_cast<uint32_t>(text.size());
  if (text.size() <= kInlineText) {
    std::memcpy(run.inlineText, text.data(), text.size());
    run.longText.clear();
  } else {
    run.longText = text;
  }
  // Copied, not moved, because GetGlyphRun still returns m_output after this call.
  run.run = m_output;
  const size_t mask = kSlotCount - 1;
  size_t slot = key & mask;
  while (m_slots[slot].run != 0) slot = (slot + 1) & mask;
  m_slots[slot] = Slot{Tag(key), static_cast<uint16_t>(index + 1)};
  MakeNewest(index);
  return run;
}

const std::vector<GlyphRecord>& TextPipeline::GetGlyphRun(const std::string& text, const Colour& colour,
                                                          int styleIndex, int dpiX, int dpiY, bool convert,
                                                          bool bold, bool italic, GlyphRunQuads** quads) {
  if (quads) *quads = nullptr;
  // Runs made before the atlas emptied itself point at cells that are gone.
  if (m_atlas.GetResetCount() != m_atlasResets) {
    ClearCache();
    m_atlasResets = m_atlas.GetResetCount();
  }
  // The same folding as in TextKey; its largest value, 255 * 257 = 65535, just fits sixteen bits.
  m_dpiSeed = static_cast<uint16_t>((static_cast<uint32_t>(dpiX) & 255u) * 257u);
  // The flag is needed because m_hashedColour starts as all zeros, itself a possible colour that
  // would otherwise match before anything was hashed.
  if (!m_colourHashed || !SameColour(colour, m_hashedColour)) {
    m_hashedColour = colour;
    m_colourHash = XXH32(colour.data(), sizeof(Colour), 0);
    m_colourHashed = true;
  }
  // Must stay equal to what RunKey computes; only the colour's hash is taken from the copy kept
  // above.
  const uint32_t key = TextKey(text, styleIndex, dpiX, bold, italic) ^ m_colourHash;
  // The 32-bit key alone may collide: a hit must have the same inputs, and
  // runs whose keys collide are kept side by side.
  if (!m_slots.empty()) {
    const size_t mask = kSlotCount - 1;
    for (size_t slot = key & mask; m_slots[slot].run != 0; slot = (slot + 1) & mask) {
      // The tag rules out other keys without loading the run itself.
      if (m_slots[slot].tag != Tag(key)) continue;
      const uint32_t index = m_slots[slot].run - 1u;
      CachedRun& cached = m_runs[index];
      if (cached.key == key && cached.styleIndex == styleIndex && cached.dpiX == dpiX && cached.dpiY == dpiY &&
          cached.convert == convert && cached.bold == bold && cached.italic == italic &&
          SameColour(cached.colour, colour) && cached.SameText(text)) {
        if (index != m_newest) {
          Unlink(index);
          MakeNewest(index);
        }
        if (quads) *quads = &cached.quads;
        return cached.run;
      }
    }
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    m_bold = bold;
    m_italic = italic;
    m_styleIndex = styleIndex;
    m_colour = colour;
    Build(text, convert);
    if (m_atlas.GetResetCount() == m_atlasResets) break;
    // The atlas emptied itself while this run was laid out: the cells of its
    // first glyphs are gone, so lay it out again on the fresh atlas.
    ClearCache();
    m_atlasResets = m_atlas.GetResetCount();
  }
  // A run whose glyphs alone overfill the atlas is never cached.
  if (m_atlas.GetResetCount() != m_atlasResets) {
    m_atlasResets = m_atlas.GetResetCount();
    return m_output;
  }
  CachedRun& kept = Keep(key, text, colour, styleIndex, dpiX, dpiY, convert, bold, italic);
  if (quads) *quads = &kept.quads;
  return m_output;
}

void TextPipeline::Build(const std::string& text, bool convert) {
  m_codepoints.clear();
  m_output.clear();
  m_position = 0;
  if (convert) {
    Decode(StringToUTF8(text));
  } else {
    Decode(text);
  }
  m_count = m_codepoints.size();
  // The closing zero lets At() read at the end without a bounds check, and the parsers stop on it.
  // A zero inside the text ends it too.
  m_codepoints.push_back(0);
  while (ParseText() || ParseTag()) {
  }
}

// Text comes from users, peers and files: a malformed sequence (cut short,
// overlong, a surrogate, past U+10FFFF) becomes U+FFFD, one per maximal
// invalid subpart, and decoding goes on.
void TextPipeline::Decode(const std::string& utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i++];
    if (b < 0x80) {
      m_codepoints.push_back(b);
      continue;
    }
    int need = 0;
    // Bounds for the next byte, narrowed only for the first one after certain leads: 0xE0 and 0xF0
    // to bar overlong forms, 0xED to bar surrogates, 0xF4 to bar values past U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    int32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      m_codepoints.push_back(kReplacement);
      continue;
    }
    // The bytes E2 82 AC give 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is
    // U+20AC. A byte out of bounds is not consumed but decoded afresh, so E2 82 41 gives U+FFFD
    // and then "A".
    for (int k = 0; k < need; ++k) {
      if (i >= n || s[i] < lo || s[i] > hi) {
        cp = kReplacement;
        break;
      }
      cp = (cp << 6) | (s[i++] & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    m_codepoints.push_back(cp);
  }
}

bool TextPipeline::ParseText() {
  if (At() == '<' || At() == 0) return false;
  const size_t start = m_position;
  while (At() != '<' && At() != 0) ++m_position;
  const auto& entries = m_splitter.Split(m_codepoints, start, m_position, m_bold, m_italic);
  // Starts at 0 for each stretch between tags, so the first glyph after a tag is looked up with 0
  // as its predecessor.
  uint16_t previous = 0;
  for (const GlyphRunSplitter::GlyphEntry& entry : entries) {
    GlyphRecord record = m_atlas.GetGlyph(m_styles, m_engine, entry.glyphIndex, previous, entry.slot, m_styleIndex,
                                          m_dpiSeed);
    previous = entry.glyphIndex;
    record.code = entry.codepoint;
    // Only the low eight bits count: 255 stays 255, 256 becomes 0.
    record.red = static_cast<uint8_t>(m_colour[0] & 0xFF);
    record.green = static_cast<uint8_t>(m_colour[1] & 0xFF);
    record.blue = static_cast<uint8_t>(m_colour[2] & 0xFF);
    record.alpha = static_cast<uint8_t>(m_colour[3] & 0xFF);
    m_output.push_back(record);
  }
  return true;
}

// Leaves a closing tag of any kind unread; whether it is the right one is for the caller's
// ExpectString to check.
void TextPipeline::ParseContent() {
  while (ParseText() || ParseTag()) {
  }
}

bool TextPipeline::ParseTag() {
  if (At() != '<') return false;
  const size_t open = m_position++;
  switch (At()) {
    case '/':
      m_position = open;  // the closing tag belongs to the caller
      return false;
    case 'b':
    case 'i': {
      const bool bold = At() == 'b';
      ++m_position;
      ExpectChar('>');
      bool& flag = bold ? m_bold : m_italic;
      // Restoring the old value instead of false keeps the text bold when an inner bold tag closes
      // within an outer one.
      const bool old = flag;
      flag = true;
      ParseContent();
      flag = old;
      ExpectString(bold ? "</b>" : "</i>");
      return true;
    }
    case 'n': {
      ++m_position;
      ExpectChar('>');
      // A line break takes no glyph from the atlas: apart from its code the record keeps its
      // defaults.
      GlyphRecord newline;
      newline.code = 10;
      m_output.push_back(newline);
      return true;
    }
    case 'c': {
      ++m_position;
      ExpectChar('#');
      Colour colour{};
      for (int32_t& component : colour) {
        char digits[3] = {0, 0, 0};
        // Two characters make one component, "80" giving 128. strtol stops at the first character
        // that is not hexadecimal, so "1G" gives 1 and "GG" gives 0. The position never moves past
        // the closing zero.
        for (int d = 0; d < 2; ++d) {
          digits[d] = static_cast<char>(At() & 0xFF);
          if (At() != 0) ++m_position;
        }
        component = static_cast<int32_t>(std::strtol(digits, nullptr, 16));
      }
      ExpectChar('>');
      const Colour old = m_colour;
      m_colour = colour;
      ParseContent();
      m_colour = old;
      ExpectString("</c>");
      return true;
    }
    default:
      return false;
  }
}

// A mismatch is logged but consumes nothing, so parsing goes on at the unexpected character.
bool TextPipeline::ExpectChar(int32_t ch) {
  if (At() == ch) {
    ++m_position;
    return true;
  }
  LOG_WITH_POSITION(LOG_ERROR, "Expected %c, recieved %c", static_cast<int>(ch), static_cast<int>(At()));
  return false;
}

// Characters matched before a mismatch stay consumed. If the closing tag for italic stands where
// the one for bold is expected, the position stops at the "i", and "i>" is then read as text.
bool TextPipeline::ExpectString(const char* s) {
  for (const char* c = s; *c; ++c) {
    if (At() != static_cast<unsigned char>(*c)) {
      LOG_WITH_POSITION(LOG_ERROR, "Expected %s, recieved %c", c, static_cast<int>(At()));
      return false;
    }
    if (At() != 0) ++m_position;
  }
  return true;
}
