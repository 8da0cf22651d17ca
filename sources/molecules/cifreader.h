// CIFReader: reads CIF 1.1 text (data blocks, save frames, loop_ tables, data
// name and value pairs, three quoting styles, comments) and hands the
// categories a user registered to callbacks, one category at a time.
//
// A user (usually a derived class, in its constructor) registers categories,
// each with a callback and the categories it depends on, then parses a file
// or a zero-terminated buffer. When the reader meets a registered category
// it collects the category's column names and calls the callback, which asks
// for its columns by name (FindColumn) and pulls the rows (ParseRow); each
// wanted value arrives as a pointer range into the input, valid only during
// its handler call. Categories nobody registered are passed over without
// copying anything. A category whose dependencies have not yet appeared in
// the current data block is read at the end of the block, after them.
//
// Files in the styled layout of the PDBx/mmCIF dictionary (their
// audit_conform or audit_syntax category says so, see
// RegisterAuditCategories) have their big tables read row by row at fixed
// column offsets instead of token by token; a row that does not line up with
// the first one raises "PDBx/mmCIF styling lost".
//
// Every failure is an exception derived from std::exception whose what() is
// the message, for input errors followed by " near line " and the line.
//
// Not thread-safe: one thread uses a reader at a time; a parse runs entirely
// on the calling thread, callbacks included.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

enum class CIFToken : uint8_t {
  StartOfInput,
  DataBlock,
  GlobalKeyword,
  LoopKeyword,
  SaveFrame,
  StopKeyword,
  DataName,
  DataValue,
  LeftBracket,
  RightBracket,
  EndOfInput,
};

// The token's name in messages ("data value", "End of input").
const char* CIFTokenName(CIFToken token);

class CIFReader {
 public:
  using CategoryCallback = std::function<void()>;

  // What ParseRow does with one column of each row.
  struct ColumnHandler {
    // The value's first character; the value is not terminated, so the
    // callback reads it only as far as its own syntax goes.
    using ValueCallback = std::function<void(const char* value)>;
    // The value as [begin, end).
    using RangeCallback = std::function<void(const char* begin, const char* end)>;

    ColumnHandler(int32_t column, RangeCallback range)
        : column(column), wantsEnd(true), range(std::move(range)) {}
    ColumnHandler(int32_t column, ValueCallback value)
        : column(column), wantsEnd(false), value(std::move(value)) {}

    int32_t column = -1;  // from FindColumn; negative: absent, ignored
    bool wantsEnd = false;
    ValueCallback value;
    RangeCallback range;
  };

  CIFReader();
  virtual ~CIFReader();
  CIFReader(const CIFReader&) = delete;
  CIFReader& operator=(const CIFReader&) = delete;

  // Names are not case-sensitive. Each dependency must have been registered
  // before (std::logic_error otherwise); an empty callback is refused
  // ("missing category callback").
  void RegisterCategory(const std::string& name, CategoryCallback callback,
                        const std::vector<std::string>& dependencies = {});
  // Registers audit_conform and audit_syntax, which switch the fixed-width
  // reading of styled files on; call it before registering other categories.
  void RegisterAuditCategories();
  // Marks a category (any case) as read at fixed column offsets while the
  // input is styled.
  void AddFixedWidthCategory(const std::string& name);

  // Parses the whole file (UTF-8 path), mapped read-only.
  void ParseFile(const std::string& path);
  // Parses a buffer that ends with a zero byte (the first zero byte ends the
  // input).
  void Parse(const char* buffer);

  // For category callbacks: the index of a column (the item name without
  // the category, any case) in the current category; -1 when it is absent
  // and not required.
  int32_t FindColumn(const std::string& name, bool required);
  // For category callbacks: hands one row to the handlers (sorting them by
  // column on the first call for a category, so keep the vector across
  // calls); false once the category has no more rows.
  bool ParseRow(std::vector<ColumnHandler>& handlers);
  // How far the parse has come, in bytes from the start of the input.
  uint64_t GetParseOffset() const;

  // The text of the first-line version comment ("CIF_1.1"), or empty.
  const std::string& CIFVersion() const { return m_cifVersion; }
  // Whether the input being parsed is in the styled layout.
  bool IsStyled() const { return m_styled; }
  bool IsFixedWidthCategory(const std::string& name) const;
  // The current table's column offsets (one per column and one for the end
  // of the line) once ParseRow found it in fixed columns; empty otherwise.
  const std::vector<int32_t>& ColumnOffsets() const { return m_offsets; }

 protected:
  // Called at each data_ (does nothing by default).
  virtual void OnDataBlock(const std::string& name);
  // Called at each save_ (raises "unexpected save_ keyword" by default).
  virtual void OnSaveFrame(const std::string& name);
  // Called at global_ (raises "unexpected global_ keyword" by default).
  virtual void OnGlobal();
  // Called at the start of every parse, after the reader's state is reset.
  virtual void OnResetParse();
  // Called after a parse that ended without error.
  virtual void OnFinishedParse();

  // The lexical layer, for derived readers and tests. Reset starts reading
  // a new input; NextToken reads one token.
  void Reset(const char* buffer);
  void NextToken();
  CIFToken Token() const { return m_token; }
  // The current token's value: always for data blocks, save frames and data
  // names; for data values only while values are wanted.
  std::string_view TokenValue() const {
    return std::string_view(m_valueStart, static_cast<size_t>(m_valueEnd - m_valueStart));
  }
  uint64_t LineNumber() const { return m_line; }
  void SetValuesWanted(bool wanted) { m_valuesWanted = wanted; }
  // Text fields are refused before a data block with a name.
  void SetDataBlockName(const std::string& name) { m_dataBlock = name; }
  // An input error: the message, " near line " and the line (0: the current one).
  std::runtime_error MakeError(const std::string& message, uint64_t line = 0) const;

 private:
  struct Category {
    std::string name;  // as registered
    CategoryCallback callback;
    std::vector<std::string> dependencies;  // lower case
  };
  struct Deferred {
    const char* position;
    uint64_t line;
  };
  struct CategoryName {
    std::string lower;
    std::string written;
    std::string item;  // as written
    bool dotted = false;
    bool registered = false;  // registered and not yet seen in this block
  };

  // Parses the input up to its first zero byte; with `end`, that zero byte
  // must be at `end`.
  void ParseInput(const char* buffer, const char* end);

  // tokenizer (ciftokenizer.cpp)
  void ReadTextField();
  void ReadRun(const char* start, CIFToken kind);
  void SkipToKeyword(bool stopAtDataNames);

  // categories (cifreader.cpp)
  void ParseCategories(bool oneCategory);
  void ParseLoop(bool oneCategory);
  void ParsePairs(bool oneCategory);
  void ParseDeferred();
  CategoryName CategoryOf(const std::string& dataName) const;
  void BeginCategory(const CategoryName& name, const char* position, uint64_t line, bool oneCategory);
  void FinishCategory();
  void ClearCategory();
  bool AllRegisteredSeen() const;
  static void CallHandler(const ColumnHandler& handler, const char* begin, const char* end) {
    if (handler.wantsEnd) {
      if (handler.range) handler.range(begin, end);
    } else if (handler.value) {
      handler.value(begin);
    }
  }

  // fixed-width rows (ciffixedwidth.cpp)
  void ReadAuditConform();
  void ReadAuditSyntax();
  std::vector<int32_t> ComputeColumnOffsets();
  void ReadFixedWidthRow(std::vector<ColumnHandler>& handlers, size_t firstHandler);
  const char* RowStart() const;

  // registrations
  std::unordered_map<std::string, Category> m_categories;
  std::vector<std::string> m_order;

  // input and tokenizer state
  const char* m_buffer = nullptr;
  const char* m_first = nullptr;
  const char* m_cursor = nullptr;
  const char* m_tokenStart = nullptr;
  uint64_t m_line = 1;
  CIFToken m_token = CIFToken::StartOfInput;
  const char* m_valueStart = nullptr;
  const char* m_valueEnd = nullptr;
  bool m_valueInText = false;  // the value lies in m_tokenText
  std::string m_tokenText;
  bool m_valuesWanted = false;

  // parse state
  bool m_parsing = false;
  bool m_styled = false;
  std::string m_cifVersion;
  std::string m_dataBlock;
  std::string m_category;  // lower case; empty: none current
  std::string m_categoryWritten;
  bool m_dotted = false;
  bool m_wanted = false;
  std::vector<std::string> m_columnsLower;
  std::vector<std::string> m_columns;
  std::vector<std::string> m_values;  // pair form
  bool m_prepareColumns = false;
  std::vector<int32_t> m_offsets;
  std::vector<uint16_t> m_columnStarts;  // per 16 characters of a row: bits where a column starts
  std::unordered_set<std::string> m_fixedWidth;
  std::unordered_set<std::string> m_seen;
  std::unordered_map<std::string, Deferred> m_deferred;
};
