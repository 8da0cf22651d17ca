// The CIF reader's categories: registration, the parse of a file or buffer,
// loop_ tables and name-value pairs, deferred categories and row delivery.
#include "molecules/cifreader.h"

#include <algorithm>
#include <cstring>

#include "molecules/detail/cifchars.h"
#include "platform/filemapping.h"

namespace {

// Works byte by byte on its own copy, so the length stays the same and an offset found in the
// result also fits the original spelling. CategoryOf relies on that.
std::string LowerCase(std::string text) {
  for (char& c : text) c = cifchars::Lower(c);
  return text;
}

std::runtime_error SystemError(const char* step, int code) {
  return std::runtime_error(std::string(step) + ": " + Platform::SystemErrorText(code));
}

// ParseLoop and ParsePairs test this before they skip ahead: a keyword that is already the current
// token has to go back to ParseCategories, not be skipped over.
bool IsKeyword(CIFToken token) {
  return token == CIFToken::DataBlock || token == CIFToken::GlobalKeyword || token == CIFToken::LoopKeyword ||
         token == CIFToken::SaveFrame || token == CIFToken::StopKeyword;
}

}  // namespace

// Inside a constructor the virtual OnResetParse resolves to the base version, so a derived
// override does not run here, only at the start of a parse.
CIFReader::CIFReader() { Reset(nullptr); }

CIFReader::~CIFReader() = default;

void CIFReader::OnDataBlock(const std::string&) {}
void CIFReader::OnSaveFrame(const std::string&) { throw MakeError("unexpected save_ keyword"); }
void CIFReader::OnGlobal() { throw MakeError("unexpected global_ keyword"); }
void CIFReader::OnResetParse() {}
void CIFReader::OnFinishedParse() {}

void CIFReader::RegisterCategory(const std::string& name, CategoryCallback callback,
                                 const std::vector<std::string>& dependencies) {
  Category category;
  category.name = name;
  for (const std::string& dependency : dependencies) {
    std::string lower = LowerCase(dependency);
    // Because a dependency has to exist already, a newly registered category stands behind its
    // dependencies in m_order, the order in which ParseDeferred reads.
    if (!m_categories.count(lower))
      throw std::logic_error("Reference to unregistered dependency '" + dependency + "' in category '" + name + "'");
    category.dependencies.push_back(std::move(lower));
  }
  if (!callback) throw std::runtime_error("missing category callback");
  // All checks are done by now, so a refused registration leaves m_order and m_categories as they
  // were.
  category.callback = std::move(callback);
  std::string lower = LowerCase(name);
  // A second registration replaces the first, keeping its place in the order.
  if (!m_categories.count(lower)) m_order.push_back(lower);
  m_categories[lower] = std::move(category);
}

void CIFReader::AddFixedWidthCategory(const std::string& name) { m_fixedWidth.insert(LowerCase(name)); }

bool CIFReader::IsFixedWidthCategory(const std::string& name) const {
  return m_fixedWidth.count(LowerCase(name)) != 0;
}

// Follows m_cursor, so the offset can go backwards while ParseDeferred rereads earlier text. It is
// 0 while there is no input.
uint64_t CIFReader::GetParseOffset() const {
  return m_buffer ? static_cast<uint64_t>(m_cursor - m_buffer) : 0;
}

// Registered categories survive a reset, but fixed-width marks do not: a mark set before Parse or
// ParseFile is dropped here. OnResetParse runs last, so an override can set marks that hold for
// the coming parse.
void CIFReader::Reset(const char* buffer) {
  m_cifVersion.clear();
  m_parsing = false;
  m_styled = false;
  m_fixedWidth.clear();
  m_dataBlock.clear();
  ClearCategory();
  m_offsets.clear();
  m_columnStarts.clear();
  m_seen.clear();
  m_deferred.clear();
  m_token = CIFToken::StartOfInput;
  m_buffer = m_first = m_cursor = m_tokenStart = buffer;
  m_valueStart = m_valueEnd = buffer;
  m_valueInText = false;
  m_line = 1;
  m_valuesWanted = false;
  OnResetParse();
}

void CIFReader::ParseFile(const std::string& path) {
  const Platform::ReadOnlyMapping file = Platform::MapFileReadOnly(path);
  switch (file.failure) {
    case Platform::ReadOnlyMapping::None: break;
    case Platform::ReadOnlyMapping::Open: throw SystemError("opening file for reading", file.errorCode);
    case Platform::ReadOnlyMapping::GetSize: throw SystemError("getting file size", file.errorCode);
    case Platform::ReadOnlyMapping::CreateMapping: throw SystemError("creating file mapping", file.errorCode);
    case Platform::ReadOnlyMapping::MapView: throw SystemError("creating file view", file.errorCode);
  }
  // The mapping goes with `file`, whether the parse returns or raises.
  ParseInput(file.data.get(), file.data.get() + file.size);
}

void CIFReader::Parse(const char* buffer) { ParseInput(buffer, nullptr); }

void CIFReader::ParseInput(const char* buffer, const char* end) {
  // A parse already running keeps its input and its state.
  if (m_parsing) throw MakeError("Already parsing");
  if (!buffer) throw std::invalid_argument("no input to parse");
  // The two checks above stay outside the try block, because its handler clears m_parsing and a
  // refused nested call would then mark the outer parse as finished.
  try {
    Reset(buffer);
    m_parsing = true;
    // The comparison stops at a zero byte, so an input shorter than seven characters is not
    // overrun. For a first line "#\#CIF_1.1", skipping three characters leaves the version
    // "CIF_1.1".
    if (std::strncmp(buffer, "#\\#CIF_", 7) == 0) {
      const char* versionEnd = buffer + 3;
      while (cifchars::IsTokenChar(*versionEnd)) ++versionEnd;
      m_cifVersion.assign(buffer + 3, versionEnd);
      // The rest of the first line is dropped, but the cursor stops on the line break and not
      // behind it, since m_line still says 1.
      m_cursor = versionEnd + std::strcspn(versionEnd, "\r\n");
    }
    ParseCategories(false);
    // The input ends at the first zero byte; one inside a file would cut
    // the rest off unnoticed, so such a file is refused as not being text.
    if (end && m_cursor != end) throw MakeError("unexpected zero byte (not a text file)");
    // Cleared before the hook, so an override of OnFinishedParse can start another parse without
    // getting "Already parsing".
    m_parsing = false;
    OnFinishedParse();
  } catch (...) {
    m_parsing = false;
    m_valuesWanted = false;
    throw;
  }
}

// Dispatches on the current token until the input ends. ParseLoop and ParsePairs return with
// m_token on the first token they did not use, so their cases read no further token. With
// oneCategory, the caller has put m_cursor at a loop_ or data name, and the method returns after
// that single category.
void CIFReader::ParseCategories(bool oneCategory) {
  NextToken();
  while (m_token != CIFToken::EndOfInput) {
    switch (m_token) {
      case CIFToken::DataBlock:
        // Must come before m_seen and m_dataBlock change, since the deferred categories belong to
        // the block that ends here. ParseDeferred restores the current token, so the new block's
        // name can still be read from it below.
        if (!m_deferred.empty()) ParseDeferred();
        m_seen.clear();
        m_dataBlock.assign(m_valueStart, m_valueEnd);
        OnDataBlock(m_dataBlock);
        if (m_styled)
          SkipToKeyword(true);
        else
          NextToken();
        break;
      case CIFToken::GlobalKeyword:
        if (!m_deferred.empty()) ParseDeferred();
        OnGlobal();
        NextToken();
        break;
      case CIFToken::SaveFrame:
        if (!m_deferred.empty()) ParseDeferred();
        OnSaveFrame(std::string(m_valueStart, m_valueEnd));
        NextToken();
        break;
      case CIFToken::LoopKeyword:
        ParseLoop(oneCategory);
        if (oneCategory) return;
        break;
      case CIFToken::DataName:
        ParsePairs(oneCategory);
        if (oneCategory) return;
        break;
      case CIFToken::StopKeyword: throw MakeError("unexpected stop_ keyword");
      // Further values in a table are consumed by ParseLoop, so this catches stray ones: in "_a.b
      // 1 2" the 2 ends up here, unless all registered categories have been seen and ParsePairs
      // skipped ahead.
      case CIFToken::DataValue: throw MakeError("unexpected data value");
      case CIFToken::LeftBracket: throw MakeError("left square bracket is illegal outside of quotes in CIF 1.1");
      case CIFToken::RightBracket: throw MakeError("right square bracket is illegal outside of quotes in CIF 1.1");
      case CIFToken::StartOfInput: throw MakeError("unexpected restart of input");
      case CIFToken::EndOfInput: break;
    }
  }
  // The last block has no following data_ to trigger this.
  if (!m_deferred.empty()) ParseDeferred();
}

// The category of a data name (without its underscore): the part before
// the first '.', or for an undotted name the longest registered prefix that
// ends before an underscore, else the part before the first underscore.
CIFReader::CategoryName CIFReader::CategoryOf(const std::string& dataName) const {
  CategoryName result;
  const size_t dot = dataName.find('.');
  if (dot != std::string::npos) {
    result.written = dataName.substr(0, dot);
    result.item = dataName.substr(dot + 1);
    result.dotted = true;
    result.lower = LowerCase(result.written);
    result.registered = m_categories.count(result.lower) != 0;
    return result;
  }
  const std::string lower = LowerCase(dataName);
  size_t split = std::string::npos;
  // Goes from the last underscore to the first, so the longest registered prefix wins: with
  // atom_site and atom_site_anisotrop registered, "atom_site_anisotrop_u" splits at 19 into
  // "atom_site_anisotrop" and "u". The test for at > 0 rules out an empty prefix and keeps at - 1
  // from wrapping around.
  for (size_t at = lower.rfind('_'); at != std::string::npos && at > 0; at = lower.rfind('_', at - 1)) {
    if (m_categories.count(lower.substr(0, at))) {
      split = at;
      result.registered = true;
      break;
    }
  }
  // Without any underscore split stays npos, which makes the whole name the category and leaves
  // the item empty.
  if (split == std::string::npos) split = lower.find('_');
  result.written = dataName.substr(0, split);
  result.item = split == std::string::npos ? std::string() : dataName.substr(split + 1);
  result.lower = lower.substr(0, split);
  // An undotted registered category already read in this block: the name
  // belongs to an unregistered category of that name.
  if (result.registered && m_seen.count(result.lower)) result.registered = false;
  return result;
}

// Makes the category current and decides whether it is wanted now, deferred
// (a dependency has not been seen in this block) or passed over.
void CIFReader::BeginCategory(const CategoryName& name, const char* position, uint64_t line, bool oneCategory) {
  // The names are stored even for a category that is passed over, because ParseLoop and ParsePairs
  // compare the following data names with them.
  m_category = name.lower;
  m_categoryWritten = name.written;
  m_dotted = name.dotted;
  m_columns.clear();
  m_columnsLower.clear();
  m_values.clear();
  m_wanted = false;
  const auto registered = m_categories.find(name.lower);
  if (!name.registered || registered == m_categories.end()) return;
  // A deferred category is read when its block has ended, so a dependency still unseen will not
  // come any more and no longer holds it back.
  if (!oneCategory) {
    for (const std::string& dependency : registered->second.dependencies) {
      if (!m_seen.count(dependency)) {
        m_deferred.emplace(name.lower, Deferred{position, line});  // the first position stays
        return;
      }
    }
  }
  m_wanted = true;
  // Has to be set before the next token is read, as data values have a usable range only while
  // they are wanted.
  m_valuesWanted = true;
}

// Runs the callback of the current (wanted) category.
void CIFReader::FinishCategory() {
  m_seen.insert(m_category);
  m_prepareColumns = true;
  // A copy: the callback may register categories, which moves the records.
  const CategoryCallback callback = m_categories.at(m_category).callback;
  callback();
  m_prepareColumns = false;
  // Also drops what a callback left unread, so column names and pair values cannot leak into the
  // next category. Unread table values are still in the input, and ParseLoop passes over them.
  m_columns.clear();
  m_columnsLower.clear();
  m_values.clear();
  m_valuesWanted = false;
}

void CIFReader::ClearCategory() {
  m_category.clear();
  m_categoryWritten.clear();
  m_dotted = false;
  m_wanted = false;
  m_columns.clear();
  m_columnsLower.clear();
  m_values.clear();
  m_prepareColumns = false;
  m_offsets.clear();
  m_columnStarts.clear();
}

// Comparing counts is enough: FinishCategory adds only registered names, a set holds each once,
// and m_order lists each once. With nothing registered this is true from the start.
bool CIFReader::AllRegisteredSeen() const { return m_seen.size() >= m_order.size(); }

void CIFReader::ParseLoop(bool oneCategory) {
  // Taken before the next token is read, so that a deferred table is read again from loop_ itself
  // and its errors give the right line.
  const char* position = m_tokenStart;
  const uint64_t line = m_line;
  NextToken();
  if (m_token != CIFToken::DataName)
    throw MakeError(std::string("expected data name after loop_, not ") + CIFTokenName(m_token));
  const CategoryName first = CategoryOf(m_tokenText);
  BeginCategory(first, position, line, oneCategory);
  if (m_wanted) {
    m_columns.push_back(first.item);
    m_columnsLower.push_back(LowerCase(first.item));
  }
  // The separator belongs to the prefix: with "atom_site." a following "atom_site_anisotrop.u" is
  // refused, although it starts with the same category name.
  const std::string prefix = m_categoryWritten + (m_dotted ? '.' : '_');
  for (NextToken(); m_token == CIFToken::DataName; NextToken()) {
    if (m_tokenText.compare(0, prefix.size(), prefix) != 0) throw MakeError("loop_ may only be for one category");
    if (m_wanted) {
      m_columns.push_back(m_tokenText.substr(prefix.size()));
      m_columnsLower.push_back(LowerCase(m_columns.back()));
    }
  }
  // m_token is now the first token after the column names, normally the first value of the first
  // row, which is where ParseRow begins.
  if (m_wanted) FinishCategory();
  ClearCategory();
  m_valuesWanted = false;
  if (oneCategory) return;
  if (m_styled) {
    const bool allSeen = AllRegisteredSeen();
    // Values left over from an unwanted or partly read table are skipped. While registered
    // categories are still to come, a data name may start one of them, so it must not be skipped.
    if (!IsKeyword(m_token) && m_token != CIFToken::EndOfInput && (allSeen || m_token != CIFToken::DataName))
      SkipToKeyword(!allSeen);
  } else {
    while (m_token == CIFToken::DataValue) NextToken();
  }
}

void CIFReader::ParsePairs(bool oneCategory) {
  m_values.reserve(60);
  ClearCategory();
  // Tells the first pair from later ones, because comparing with m_category, empty at that point,
  // is not enough for that.
  bool any = false;
  for (;;) {
    // A reference into the tokenizer's text, which the next NextToken may overwrite; what is
    // needed later is copied into category first.
    const std::string& name = m_tokenText;
    // An undotted name stays in the current category without a lookup: with "cell" current,
    // "cell_length_a" has its underscore at index 4 and gives the item "length_a". The size test
    // comes first to keep that index in range.
    const bool continues = !m_category.empty() && name.find('.') == std::string::npos &&
                           name.size() > m_category.size() &&
                           name[m_category.size()] == '_' &&
                           LowerCase(name.substr(0, m_category.size())) == m_category;
    CategoryName category;
    if (continues) {
      category.item = name.substr(m_category.size() + 1);
      // The registered flag stays false here, which does no harm: a continuing name takes the
      // branch below that never calls BeginCategory.
      category.lower = m_category;
    } else {
      category = CategoryOf(name);
    }
    if (any && category.lower == m_category) {
      if (m_wanted) {
        m_columns.push_back(category.item);
        m_columnsLower.push_back(LowerCase(category.item));
      }
    } else {
      // The previous category must be delivered before BeginCategory clears its columns and
      // values. Its callback reads from m_values, so the current data name is not consumed.
      if (any && m_wanted) FinishCategory();
      if (oneCategory && any) {
        ClearCategory();
        return;
      }
      BeginCategory(category, m_tokenStart, m_line, oneCategory);
      any = true;
      if (m_wanted) {
        m_columns.push_back(category.item);
        m_columnsLower.push_back(LowerCase(category.item));
      }
    }
    NextToken();
    if (m_token != CIFToken::DataValue)
      throw MakeError(std::string("expected data value after data name, not ") + CIFTokenName(m_token));
    // Pushed in step with the column names, so an index from FindColumn also fits m_values. The
    // copy is needed since the callback runs only after further tokens have been read.
    if (m_wanted) m_values.emplace_back(m_valueStart, m_valueEnd);
    NextToken();
    if (m_token != CIFToken::DataName) break;
  }
  if (m_wanted) FinishCategory();
  ClearCategory();
  m_valuesWanted = false;
  if (oneCategory) return;
  if (AllRegisteredSeen() && !IsKeyword(m_token) && m_token != CIFToken::EndOfInput) SkipToKeyword(false);
}

// Reads the deferred categories of the data block that ends here, in the
// order they were registered (so dependencies come first), then goes on
// where the parse stood.
void CIFReader::ParseDeferred() {
  const char* cursor = m_cursor;
  const char* tokenStart = m_tokenStart;
  const CIFToken token = m_token;
  const bool inText = m_valueInText;
  // Kept as an offset, since rereading changes m_tokenText and may move its storage, which would
  // leave a saved pointer dangling.
  const size_t valueOffset = static_cast<size_t>(m_valueStart - (inText ? m_tokenText.data() : m_buffer));
  const size_t valueLength = static_cast<size_t>(m_valueEnd - m_valueStart);
  const std::string tokenText = m_tokenText;
  const uint64_t line = m_line;

  const std::unordered_map<std::string, Deferred> deferred = std::move(m_deferred);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  m_deferred.clear();
  for (const std::string& name : m_order) {
    const auto found = deferred.find(name);
    // A deferred category that came up again after its dependencies was read at that point and is
    // not read a second time.
    if (found == deferred.end() || m_seen.count(name)) continue;
    m_cursor = found->second.position;
    m_line = found->second.line;
    m_token = CIFToken::StartOfInput;
    ParseCategories(true);
  }

  m_cursor = cursor;
  m_tokenStart = tokenStart;
  m_token = token;
  m_tokenText = tokenText;
  m_valueInText = inText;
  // Needs m_tokenText to be restored already, because the range may point into it.
  m_valueStart = (inText ? m_tokenText.data() : m_buffer) + valueOffset;
  m_valueEnd = m_valueStart + valueLength;
  m_line = line;
}

// The columns are gone once ParseRow has delivered a pair category's single row or found the end
// of a table, so callbacks look up their columns before pulling rows. If a name occurs twice, the
// first column is returned.
int32_t CIFReader::FindColumn(const std::string& name, bool required) {
  if (m_columnsLower.empty()) throw std::runtime_error("must be parsing a table before getting a column position");
  const std::string lower = LowerCase(name);
  const auto found = std::find(m_columnsLower.begin(), m_columnsLower.end(), lower);
  if (found != m_columnsLower.end()) return static_cast<int32_t>(found - m_columnsLower.begin());
  if (required) throw MakeError("Missing column '" + name + "'");
  return -1;
}

bool CIFReader::ParseRow(std::vector<ColumnHandler>& handlers) {
  if (m_category.empty()) throw MakeError("no values available");
  if (m_columnsLower.empty()) return false;
  const size_t columns = m_columnsLower.size();
  if (m_prepareColumns) {
    m_prepareColumns = false;
    // Sorted handlers let a row be served in one forward pass. The sort is stable, so several
    // handlers for one column run in the order they were given.
    std::stable_sort(handlers.begin(), handlers.end(),
                     [](const ColumnHandler& a, const ColumnHandler& b) { return a.column < b.column; });
    if (m_styled && m_values.empty() && m_token == CIFToken::DataValue && m_fixedWidth.count(m_category))
      m_offsets = ComputeColumnOffsets();
    m_columnStarts.clear();
  }
  // Sorting put absent columns in front: for columns -1, -1, 0, 3 this becomes 2. From there on
  // the casts to size_t see no negative number.
  size_t first = 0;
  while (first < handlers.size() && handlers[first].column < 0) ++first;

  if (!m_values.empty()) {
    for (size_t h = first; h < handlers.size(); ++h) {
      const size_t column = static_cast<size_t>(handlers[h].column);
      if (column >= m_values.size()) break;  // sorted: no later handler has a column either
      const std::string& value = m_values[column];
      CallHandler(handlers[h], value.data(), value.data() + value.size());
    }
    // Pairs form exactly one row; with the columns cleared, the next call returns false at the
    // top.
    m_columns.clear();
    m_columnsLower.clear();
    m_values.clear();
    return true;
  }

  if (m_token != CIFToken::DataValue) {
    m_columns.clear();
    m_columnsLower.clear();
    return false;
  }
  if (!m_offsets.empty()) {
    ReadFixedWidthRow(handlers, first);
    return true;
  }
  size_t h = first;
  // Every column's value is consumed, with or without a handler, to keep rows aligned. With three
  // columns and handlers for 0 and 2, h waits during column 1.
  for (size_t column = 0; column < columns; ++column) {
    // Raised when the values do not fill the last row: with 3 columns and 7 values, the third row
    // fails at its second column, after the handlers of its first have run.
    if (m_token != CIFToken::DataValue)
      throw MakeError(std::string("not enough data values, found ") + CIFTokenName(m_token));
    for (; h < handlers.size() && static_cast<size_t>(handlers[h].column) == column; ++h)
      CallHandler(handlers[h], m_valueStart, m_valueEnd);
    // Only after the handlers, as the value's range may lie in token text that the next token
    // overwrites.
    NextToken();
  }
  return true;
}
