// The CIF reader's fixed-width rows: styled mmCIF atom tables written in
// fixed columns by tests/oracles/cif_files.py, read at column offsets and
// compared with the same rows read by tokens and with gemmi's reading; rows
// that lost their styling; inputs cut anywhere, read from buffers of their
// exact size.
#include "molecules/cifreader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "molecules/cifsupport.h"
#include "support/temphome.h"

namespace {

using ciftest::CollectingReader;
using ciftest::ErrorOf;
using ciftest::Table;
using Requests = std::vector<CollectingReader::Request>;

class CIFFixedWidth : public ::testing::Test {
 protected:
  // A styled structure file from the oracle (options as cif_files.py takes them).
  std::string Styled(const std::string& name, int atoms, const std::vector<std::string>& options = {}) {
    const std::string path = m_dir.File(name);
    std::vector<std::string> args = {"styled", path, std::to_string(atoms)};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_ORACLE_OK(vxtest::RunOracle("cif_files.py", args));
    return path;
  }

  // gemmi's tables of the file, less the audit categories.
  static std::vector<Table> Expected(const std::string& path) {
    std::vector<Table> tables;
    for (Table& table : ciftest::GemmiTables(path))
      if (table.category.rfind("audit_", 0) != 0 && table.category != "entry") tables.push_back(std::move(table));
    return tables;
  }

  // Reads the file with the audit categories and every table of `expected`
  // registered, asking for the columns gemmi found.
  static std::vector<Table> Read(const std::string& path, const std::vector<Table>& expected) {
    Requests requests;
    for (const Table& table : expected) requests.push_back({table.category, table.columns, {}});
    CollectingReader reader(requests, true);
    reader.ParseFile(path);
    return reader.tables;
  }

  static const Table* Find(const std::vector<Table>& tables, const std::string& category) {
    for (const Table& table : tables)
      if (table.category == category) return &table;
    return nullptr;
  }

  vxtest::TempDir m_dir;
};

TEST_F(CIFFixedWidth, StyledAtomTableReadByOffsetsEqualsTokensAndGemmi) {
  const std::string styled = Styled("styled.cif", 400);
  const std::string plain = Styled("plain.cif", 400, {"--no-audit"});
  const std::vector<Table> expected = Expected(styled);
  ASSERT_EQ(expected.size(), 3u);  // struct_asym, atom_site, struct_conn

  const std::vector<Table> byOffsets = Read(styled, expected);
  const std::vector<Table> byTokens = Read(plain, expected);
  EXPECT_EQ(byOffsets, expected);
  EXPECT_EQ(byTokens, expected);
  ASSERT_TRUE(Find(byOffsets, "atom_site") && Find(byTokens, "atom_site"));
  EXPECT_TRUE(Find(byOffsets, "atom_site")->fixedWidth);
  EXPECT_FALSE(Find(byTokens, "atom_site")->fixedWidth);
  // Quoted names arrive without their quotes, padded values without blanks.
  const std::vector<std::string>& sixth = Find(byOffsets, "atom_site")->rows[5];
  EXPECT_EQ(sixth[3], "O5'");
  EXPECT_EQ(sixth[19], "O5'");
  EXPECT_EQ(sixth[0], "ATOM");
  EXPECT_FALSE(Find(byOffsets, "struct_asym")->fixedWidth);
}

// What switches the fixed-width reading on or leaves the table to tokens;
// the rows equal gemmi's either way.
TEST_F(CIFFixedWidth, AuditCategoriesAndLayoutDecideHowRowsAreRead) {
  struct Case {
    const char* options;
    bool fixedWidth;
  };
  const Case cases[] = {
      {"", true},
      {"--version 4.0", false},
      {"--version 4.01", true},
      {"--dict mmcif_std.dic", false},
      {"--syntax N", false},  // the case-sensitive flag clears the styling again
      {"--syntax y", true},   // and names the fixed-width tables itself
      {"--no-audit --syntax Y", true},
      {"--split-first", false},  // the first row is not on one line
      {"--crlf", true},
      {"--last", true},  // the table ends the file: no "#", no line end
      {"--last --crlf", true},
  };
  // One oracle run writes every case and reads each back with gemmi.
  std::vector<std::string> args = {"styled-cases", m_dir.Path(), "40"};
  for (const Case& c : cases) args.push_back(c.options);
  const vxtest::ProcessResult result = vxtest::RunOracle("cif_files.py", args);
  ASSERT_ORACLE_OK(result);
  const Json::Value dumps = vxtest::ParseJson(result.output);
  ASSERT_EQ(dumps.size(), std::size(cases));
  for (size_t number = 0; number < std::size(cases); ++number) {
    SCOPED_TRACE(cases[number].options);
    std::vector<Table> expected;
    for (Table& table : ciftest::TablesOfJson(dumps[static_cast<Json::ArrayIndex>(number)]))
      if (table.category.rfind("audit_", 0) != 0 && table.category != "entry") expected.push_back(std::move(table));
    const std::vector<Table> read = Read(m_dir.File("case" + std::to_string(number) + ".cif"), expected);
    EXPECT_EQ(read, expected);
    ASSERT_TRUE(Find(read, "atom_site"));
    EXPECT_EQ(Find(read, "atom_site")->fixedWidth, cases[number].fixedWidth);
  }
}

// Numbers and first characters taken by value callbacks (no end) arrive the
// same at column offsets as by tokens.
class ValueReader : public CIFReader {
 public:
  ValueReader() {
    RegisterAuditCategories();
    RegisterCategory("atom_site", [this] {
      std::vector<ColumnHandler> handlers;
      handlers.emplace_back(FindColumn("Cartn_z", true),
                            ColumnHandler::ValueCallback([this](const char* v) { numbers.push_back(std::strtod(v, nullptr)); }));
      handlers.emplace_back(FindColumn("label_atom_id", true),
                            ColumnHandler::ValueCallback([this](const char* v) { firsts += *v; }));
      handlers.emplace_back(FindColumn("id", true),
                            ColumnHandler::ValueCallback([this](const char* v) { numbers.push_back(std::strtod(v, nullptr)); }));
      handlers.emplace_back(FindColumn("pdbx_PDB_model_num", true),
                            ColumnHandler::ValueCallback([this](const char* v) { numbers.push_back(std::strtod(v, nullptr)); }));
      while (ParseRow(handlers)) fixedWidth = !ColumnOffsets().empty();
    });
  }
  std::vector<double> numbers;
  std::string firsts;
  bool fixedWidth = false;
};

TEST_F(CIFFixedWidth, ValueCallbacksGetTheSameStartsAtOffsetsAsByTokens) {
  ValueReader styled;
  styled.ParseFile(Styled("styled.cif", 30, {"--last"}));
  ValueReader plain;
  plain.ParseFile(Styled("plain.cif", 30, {"--no-audit", "--last"}));
  EXPECT_TRUE(styled.fixedWidth);
  EXPECT_FALSE(plain.fixedWidth);
  EXPECT_EQ(styled.numbers, plain.numbers);
  EXPECT_EQ(styled.firsts, plain.firsts);
  EXPECT_EQ(styled.firsts.substr(0, 8), "NCCOCOCN");
  ASSERT_EQ(styled.numbers.size(), 90u);
  EXPECT_EQ(styled.numbers[87], 30.0);  // id, Cartn_z, model number: handlers run in column order
  EXPECT_EQ(styled.numbers[89], 1.0);
}

std::string ReadText(const std::string& path) { return vxtest::ReadFile(path); }

// The line (1-based) on which `needle` begins a line.
uint64_t LineOf(const std::string& text, const std::string& needle) {
  const size_t at = text.find("\n" + needle);
  return at == std::string::npos ? 0 : 2 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

TEST_F(CIFFixedWidth, RowsThatDoNotLineUpRaiseStylingLost) {
  // One blank too many before the third value of the sixth row: by tokens
  // the row is fine; by offsets every later value would be shifted.
  const std::string shifted = Styled("shifted.cif", 20, {"--shift", "5"});
  const std::string text = ReadText(shifted);
  CollectingReader reader(Requests{{"atom_site", {"id", "type_symbol", "Cartn_x"}, {}}}, true);
  EXPECT_EQ(ErrorOf([&] { reader.ParseFile(shifted); }),
            "PDBx/mmCIF styling lost near line " + std::to_string(LineOf(text, "ATOM 6 ")));
  const std::string plain = Styled("plain.cif", 20, {"--shift", "5", "--no-audit"});
  const std::vector<Table> plainTables = Expected(plain);
  EXPECT_EQ(Read(plain, plainTables), plainTables);

  // Rows edited by hand: each breaks the columns of the first row.
  const std::string good = ReadText(Styled("good.cif", 12));
  const size_t row = good.find("\nATOM 2 ") + 1;
  const size_t rowEnd = good.find('\n', row);
  const std::string original = good.substr(row, rowEnd - row);
  struct Case {
    const char* what;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"indented", " " + original.substr(0, original.size() - 1)},
      {"a value too long", [&] {
         std::string r = original;
         return r.replace(r.find(" C "), 3, " CC");
       }()},
      {"short", original.substr(0, original.size() / 2)},
      {"a value too many", original + "extra"},
      {"a quote not closed in its column", [&] {
         std::string r = original;
         return r.replace(r.find(" CA  "), 5, " 'CA ");
       }()},
  };
  for (const Case& c : cases) {
    const std::string path = m_dir.File(std::string(c.what) + ".cif");
    vxtest::WriteFile(path, good.substr(0, row) + c.row + good.substr(rowEnd));
    CollectingReader edited(Requests{{"atom_site", {"id", "label_atom_id", "pdbx_PDB_model_num"}, {}}}, true);
    const std::string error = ErrorOf([&] { edited.ParseFile(path); });
    EXPECT_EQ(error, "PDBx/mmCIF styling lost near line " + std::to_string(LineOf(good, "ATOM 2 "))) << c.what;
  }
}

TEST_F(CIFFixedWidth, CommentLineInsideTheTableKeepsTheOffsetsWhenTheNextRowStartsItsLine) {
  const std::string good = ReadText(Styled("good.cif", 12));
  const size_t row = good.find("\nATOM 7 ") + 1;
  const std::string commented = m_dir.File("commented.cif");
  vxtest::WriteFile(commented, good.substr(0, row) + "# a remark\n" + good.substr(row));
  const std::vector<Table> expected = Expected(commented);
  const std::vector<Table> read = Read(commented, expected);
  EXPECT_EQ(read, expected);
  EXPECT_EQ(Find(read, "atom_site")->rows.size(), 12u);
  EXPECT_TRUE(Find(read, "atom_site")->fixedWidth);

  const std::string indented = m_dir.File("indented.cif");
  vxtest::WriteFile(indented, good.substr(0, row) + "#\n " + good.substr(row));
  CollectingReader reader(Requests{{"atom_site", {"id"}, {}}}, true);
  EXPECT_EQ(ErrorOf([&] { reader.ParseFile(indented); }),
            "PDBx/mmCIF styling lost near line " + std::to_string(LineOf(good, "ATOM 7 ") + 1));
}

// In a styled file, unwanted lines are passed over line by line; a text
// field there ends at the next line that begins with ';', as the tokenizer
// reads it, even when more follows on that line.
TEST_F(CIFFixedWidth, LinesPassedOverEndATextFieldWhereTheTokenizerDoes) {
  const std::string text =
      "data_t\n_audit_conform.dict_name mmcif_pdbx.dic\n_audit_conform.dict_version 5.0\n#\n"
      "loop_\n_note.id\n_note.text\n1\n;first\n;\n2\n;second\n; trailing words\n#\n"
      "loop_\n_atom_site.id\n_atom_site.label_atom_id\n1 N\n2 CA\n#\n";
  CollectingReader reader(Requests{{"atom_site", {"id", "label_atom_id"}, {}}}, true);
  reader.Parse(text.c_str());
  ASSERT_EQ(reader.tables.size(), 1u);
  EXPECT_TRUE(reader.IsStyled());
  EXPECT_EQ(reader.tables[0].rows, (std::vector<std::vector<std::string>>{{"1", "N"}, {"2", "CA"}}));
}

// Inputs that end anywhere, in a buffer of exactly their size plus the zero
// byte: under AddressSanitizer any read past it fails the test. Each either
// parses or raises; nothing else.
TEST(CIFReaderHardening, TruncatedInputsAreNeverReadPastTheirEnd) {
  vxtest::TempDir dir;
  const std::string path = dir.File("styled.cif");
  ASSERT_ORACLE_OK(vxtest::RunOracle("cif_files.py", {"styled", path, "9"}));
  ASSERT_ORACLE_OK(vxtest::RunOracle("cif_files.py", {"write", dir.Path()}));
  for (const std::string& file : {path, dir.File("simple.cif")}) {
    const std::string text = vxtest::ReadFile(file);
    int parsed = 0;
    for (size_t size = 0; size <= text.size(); ++size) {
      const std::unique_ptr<char[]> buffer(new char[size + 1]);
      std::memcpy(buffer.get(), text.data(), size);
      buffer[size] = '\0';
      CollectingReader reader(Requests{{"atom_site", {"id"}, {}}}, true);
      const std::string error = ErrorOf([&] { reader.Parse(buffer.get()); });
      if (error.empty()) {
        ++parsed;
      } else {
        EXPECT_NE(error.find(" near line "), std::string::npos) << error;
      }
    }
    EXPECT_GT(parsed, 0) << file;
  }
}

// Files that fill their last page exactly end with the zero byte of the
// mapping: a value or a fixed-width row that runs to the last byte is read
// whole.
TEST(CIFReaderHardening, FilesOfWholePagesEndingInAValueReadWhole) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  vxtest::TempDir dir;
  struct Case {
    std::string head;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"data_t\nloop_\n_atom_site.id\n_atom_site.label_atom_id\n", "1 N "},
      {"data_t\n_audit_conform.dict_name mmcif_pdbx.dic\n_audit_conform.dict_version 5.279\n#\n"
       "loop_\n_atom_site.id\n_atom_site.label_atom_id\n",
       "1 N "},
  };
  for (const Case& c : cases) {
    for (size_t pages : {1, 3}) {
      std::string text = c.head;
      int rows = 0;
      while (text.size() + c.row.size() + 8 < pages * page) {
        text += c.row + "\n";
        ++rows;
      }
      text += "2 ";
      text += std::string(pages * page - text.size(), 'Z');  // the last value runs to the end
      ASSERT_EQ(text.size(), pages * page);
      const std::string path = dir.File("whole.cif");
      vxtest::WriteFile(path, text);
      CollectingReader reader(Requests{{"atom_site", {"id", "label_atom_id"}, {}}}, true);
      reader.ParseFile(path);
      ASSERT_EQ(reader.tables.size(), 1u);
      ASSERT_EQ(reader.tables[0].rows.size(), static_cast<size_t>(rows + 1));
      EXPECT_EQ(reader.tables[0].rows.back()[1], text.substr(text.rfind(' ') + 1));
      EXPECT_EQ(reader.tables[0].fixedWidth, c.head.find("audit") != std::string::npos);
    }
  }
}

}  // namespace
