// TextEngine::GetWordWrappedString: fitting marked-up text to a width.
#include "qxframework/qxtextengine/textengine.h"

#include <glm/vec4.hpp>

#include "qxframework/qxassert.h"

namespace {

bool IsWordSeparator(char c) { return c == ' ' || c == '\n'; }

// Blanks and line feeds separate words; a run of them counts as one, and one
// at either end leaves an empty word there.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (!IsWordSeparator(text[i])) {
      ++i;
      continue;
    }
    words.push_back(text.substr(start, i - start));
    while (i < text.size() && IsWordSeparator(text[i])) ++i;
    start = i;
  }
  words.push_back(text.substr(start));
  return words;
}

// The text without mark-up, as the pattern "<[^->]*>*" would leave it: each
// "<" goes with the run of characters after it up to a "-" or ">", and with
// the ">"s that follow. The pattern always matches at a "<" and never needs
// to backtrack, so one pass gives the same result as the regular expression.
std::string Visible(const std::string& text) {
  std::string visible;
  visible.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '<') {
      visible.push_back(text[i++]);
      continue;
    }
    ++i;
    while (i < text.size() && text[i] != '-' && text[i] != '>') ++i;
    while (i < text.size() && text[i] == '>') ++i;
  }
  return visible;
}

void TrimTrailingWhiteSpace(std::string& line) {
  const size_t end = line.find_last_not_of(" \t\n\v\f\r");
  line.erase(end == std::string::npos ? 0 : end + 1);
}

// Where the codepoint that starts at pos ends; a byte that does not start a
// complete UTF-8 sequence counts alone.
size_t CodepointEnd(const std::string& text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (pos + length > text.size()) return pos + 1;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) return pos + 1;
  }
  return pos + length;
}

}  // namespace

std::string TextEngine::GetWordWrappedString(const std::string& text, int maxWidth, int styleIndex) {
  const glm::ivec4 noColour(0);
  auto fits = [&](const std::string& visible) { return MeasureText(visible, noColour, styleIndex).x <= maxWidth; };

  std::vector<std::string> words = SplitWords(text);
  std::vector<std::string> lines;
  std::string line;
  size_t i = 0;
  while (i < words.size()) {
    std::string& word = words[i];
    // A carriage return ends its line; a line of one line feed follows.
    if (line.find('\r') != std::string::npos) {
      lines.push_back(line);
      line.clear();
      lines.emplace_back("\n");
      continue;
    }
    const std::string candidate = line + word;
    if (fits(Visible(candidate))) {
      line = candidate + " ";
      ++i;
      continue;
    }
    if (!line.empty()) {
      TrimTrailingWhiteSpace(line);
      lines.push_back(line);
      line.clear();
      continue;
    }
    // The word alone is too wide: cut off the longest piece that fits with a
    // hyphen. Cuts fall between codepoints, so every piece stays valid UTF-8.
    // Widths only grow with the piece, so the piece is found from the front:
    // a long word costs measurements in proportion to its pieces, not to its
    // whole length for every piece.
    size_t piece = 0;
    while (piece < word.size()) {
      const size_t next = CodepointEnd(word, piece);
      if (!fits(Visible(word.substr(0, next)) + "-")) break;
      piece = next;
    }
    if (piece == 0) {
      LOG_WITH_POSITION(LOG_ERROR,
                        "TextEngine::GetWordWrappedString failed: maxWidth must accomodate at least 2 characters.");
      return {};
    }
    lines.push_back(word.substr(0, piece) + "-");
    word.erase(0, piece);
  }
  if (!line.empty()) lines.push_back(line);

  std::string wrapped;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) wrapped += "<n>";
    wrapped += lines[k];
  }
  return wrapped;
}
