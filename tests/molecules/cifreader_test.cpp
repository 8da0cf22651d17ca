// The CIF reader: its tokens, its categories against gemmi's reading of the
// same files (tests/oracles/cif_files.py), deferred categories, its errors
// with their lines, and files it must refuse.
#include "molecules/cifreader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "molecules/cifsupport.h"
#include "support/temphome.h"

namespace {

using ciftest::CollectingReader;
using ciftest::ErrorOf;
using ciftest::Table;
using Requests = std::vector<CollectingReader::Request>;

// Drives the tokenizer alone and writes each token as kind:value@line.
class TokenProbe : public CIFReader {
 public:
  std::vector<std::string> Tokens(const std::string& text) {
    Reset(text.c_str());
    SetValuesWanted(true);
    std::vector<std::string> tokens;
    for (;;) {
      NextToken();
      if (Token() == CIFToken::EndOfInput) break;
      std::string value(TokenValue());
      // The tokenizer accepts a text field only inside a named data block. With no category reader
      // running here, the probe has to set the name itself, or the inputs with a text field after
      // data_d would raise "string outside of data block".
      if (Token() == CIFToken::DataBlock) SetDataBlockName(value);
      // Only these four kinds carry text of their own; keywords and brackets are written by name
      // alone. The colon stays even for an empty value, so a bare data_ gives "data_ block:@1" and
      // '' gives "data value:@1".
      const bool hasValue = Token() == CIFToken::DataBlock || Token() == CIFToken::SaveFrame ||
                            Token() == CIFToken::DataName || Token() == CIFToken::DataValue;
      tokens.push_back(std::string(CIFTokenName(Token())) + (hasValue ? ":" + value : "") + "@" +
                       std::to_string(LineNumber()));
    }
    // The end is written with its line too: an input whose last character is a line end finishes
    // on the line after it, such as end@2 for one line, and without that line end it stays at
    // end@1.
    tokens.push_back("end@" + std::to_string(LineNumber()));
    return tokens;
  }
};

// Each search resumes behind the text just inserted. Turning "\n" into "\r\n" would otherwise find
// the inserted "\n" again and never finish. For the same reason `from` must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(CIFTokenizer, TableOfInputsAndTheirTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"DATA_ABC Loop_ GLOBAL_ Stop_ data_\n",
       {"data_ block:ABC@1", "loop_ keyword@1", "global_ keyword@1", "stop_ keyword@1", "data_ block:@1", "end@2"}},
      {"loop_x stop_me save_frame1 SAVE_ data global_x",
       {"data value:loop_x@1", "data value:stop_me@1", "save_ frame:frame1@1", "save_ frame:@1", "data value:data@1",
        "data value:global_x@1", "end@1"}},
      {"'it''s' \"a\"b\" '' 'x'y' ", {"data value:it''s@1", "data value:a\"b@1", "data value:@1", "data value:x'y@1", "end@1"}},
      {"[ a[1] ]x ;y", {"unquoted left square bracket@1", "data value:a[1]@1", "unquoted right square brecket@1",
                       "data value:x@1", "data value:;y@1", "end@1"}},
      {"data_d\n;text\nmore\n;\n", {"data_ block:d@1", "data value:text\nmore@4", "end@5"}},
      {"data_d\n;\nx\n; 2 'q'\n", {"data_ block:d@1", "data value:\nx@4", "data value:2@4", "data value:q@4", "end@5"}},
      {"# comment\n_Atom_Site.ID # more\n\n  1.5#not-a-comment\n",
       {"data name:Atom_Site.ID@2", "data value:1.5#not-a-comment@4", "end@5"}},
  };
  // One probe serves all cases, so Reset must also take the line count back to 1 after each input.
  TokenProbe probe;
  for (const Case& c : cases) EXPECT_EQ(probe.Tokens(c.text), c.tokens) << c.text;
}

TEST(CIFTokenizer, LineEndsOfEveryKindGiveTheSameTokensAndLines) {
  const std::string lf =
      "#\\#CIF_1.1\n# comment line\ndata_x\nloop_\n_a.b\n_a.c\n1 'two'\n;field\nof lines\n;\n\n3 \"4\"\n";
  TokenProbe probe;
  // The reading with plain line feeds is the measure for the other two. The two checks below pin
  // it to known values first, so that three equally wrong readings cannot pass.
  const std::vector<std::string> expected = probe.Tokens(lf);
  EXPECT_EQ(expected.back(), "end@13");
  EXPECT_NE(std::find(expected.begin(), expected.end(), "data value:field\nof lines@10"), expected.end());
  // "\r\n" must count as one line end, or the line numbers would double. The field's value must
  // also come out with a plain "\n" inside, since the tokens are compared as text.
  EXPECT_EQ(probe.Tokens(Replace(lf, "\n", "\r\n")), expected);
  EXPECT_EQ(probe.Tokens(Replace(lf, "\n", "\r")), expected);
}

TEST(CIFTokenizer, MalformedInputRaisesWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"data_d\n_a.b 'abc\n", "unterminated string near line 2"},
      {"data_d\n_a.b 'abc'", "unterminated string near line 2"},  // a quote at the end of the input closes nothing
      {"data_d\n\n;never\nclosed\n", "incomplete multiline data value near line 3"},
      {";text\n;\n", "string outside of data block near line 1"},
      {"data_\n;x\n;\n", "string outside of data block near line 2"},
  };
  for (const Case& c : cases) {
    // A new probe for each case, so that no block name is left from the one before; the text field
    // cases at the end depend on there being none.
    TokenProbe probe;
    EXPECT_EQ(ErrorOf([&] { probe.Tokens(c.text); }), c.error) << c.text;
  }
}

// The same document written by gemmi in each of its styles: every registered
// category's rows equal gemmi's reading, value by value.
TEST(CIFReader, CategoriesMatchGemmiValueByValue) {
  vxtest::TempDir dir;
  ASSERT_ORACLE_OK(vxtest::RunOracle("cif_files.py", {"write", dir.Path()}));
  const char* const styles[] = {"simple", "pdbx", "indent35", "aligned"};
  // The command comes first in the list, so the file of style `number` is args[number + 1], while
  // its dump is dumps[number].
  std::vector<std::string> args = {"dump-each"};
  for (const char* style : styles) args.push_back(dir.File(std::string(style) + ".cif"));
  const vxtest::ProcessResult gemmi = vxtest::RunOracle("cif_files.py", args);
  ASSERT_ORACLE_OK(gemmi);
  const Json::Value dumps = vxtest::ParseJson(gemmi.output);
  ASSERT_EQ(dumps.size(), std::size(styles));
  for (size_t number = 0; number < std::size(styles); ++number) {
    SCOPED_TRACE(styles[number]);
    const std::string path = args[number + 1];
    std::vector<Table> expected;
    std::vector<CollectingReader::Request> requests;
    // Keyed by block and category together, because the same category may have other columns in
    // another block.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> columns;
    for (const Table& table : ciftest::TablesOfJson(dumps[static_cast<Json::ArrayIndex>(number)])) {
      // Left out of both the requests and the expected tables: the reader has to pass over it
      // without disturbing its neighbours.
      if (table.category == "exptl") continue;  // one category nobody registered
      expected.push_back(table);
      columns[{table.block, table.category}] = table.columns;
      // A category that occurs in several blocks is requested once; its callback runs again for
      // each block. The columns stay empty in the request and come from blockColumns, which must
      // be set before the file is parsed.
      bool known = false;
      for (const auto& request : requests) known = known || request.category == table.category;
      if (!known) requests.push_back({table.category, {}, {}});
    }
    // Guards against an empty or shortened dump, with which the comparison below would prove
    // little.
    ASSERT_EQ(expected.size(), 6u);
    CollectingReader reader(requests);
    reader.blockColumns = columns;
    reader.ParseFile(path);
    const std::vector<Table>& read = reader.tables;
    EXPECT_EQ(read, expected);
  }
}

TEST(CIFReader, CategoryNamesAndColumnsAreFoundInAnyLetterCase) {
  const std::string text =
      "data_one\n_Atom_Site.ID 7\n_atom_site.Label x\n"
      "loop_\n_cell_length_a\n_cell_length_b\n1 2\n3 4\n"
      "data_two\nloop_\n_ATOM_SITE.id\n_ATOM_SITE.label\n5 y\n6 z\n";
  // The undotted _cell_length_a is split by the registered name: CELL is the prefix and length_a
  // the column, which matches length_A. The events below give the names as they were registered,
  // not as the file spells them.
  CollectingReader reader(Requests{{"Atom_Site", {"ID", "label"}, {}}, {"CELL", {"length_A", "length_b"}, {}}});
  reader.Parse(text.c_str());
  ASSERT_EQ(reader.tables.size(), 3u);
  // Pairs give one row in the order of the columns; a table gives its rows;
  // the callback runs again in the next block. Undotted names find the
  // registered category that prefixes them.
  EXPECT_EQ(reader.tables[0].rows, (std::vector<std::vector<std::string>>{{"7", "x"}}));
  EXPECT_EQ(reader.tables[1].rows, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(reader.tables[2].rows, (std::vector<std::vector<std::string>>{{"5", "y"}, {"6", "z"}}));
  EXPECT_EQ(reader.events, (std::vector<std::string>{"block one", "category Atom_Site", "category CELL", "block two",
                                                     "category Atom_Site", "finished"}));
}

// A reader whose callback takes the optional columns and pulls rows once
// more after the end, then asks for a column again.
class AfterTheEndReader : public CIFReader {
 public:
  AfterTheEndReader() {
    RegisterCategory("t", [this] {
      std::vector<ColumnHandler> handlers;
      // An optional column that the table lacks gives -1. The handler made from it must be
      // accepted and never called, which its FAIL() checks.
      absent = FindColumn("nothing", false);
      handlers.emplace_back(absent, ColumnHandler::ValueCallback([](const char*) { FAIL(); }));
      // A value callback gets only the start of the value and no end, so just the first character
      // is taken: x from xy, z from 'zw' with the quote gone, and ; from ;v, which does not begin
      // its line and so is no text field.
      handlers.emplace_back(FindColumn("B", true), ColumnHandler::ValueCallback([this](const char* v) { firsts += *v; }));
      while (ParseRow(handlers)) ++rows;
      // The table is used up here, so another call has to return false again instead of reading on
      // into _u.x.
      again = ParseRow(handlers);
      // Even an optional column raises now, rather than giving -1: positions exist only while a
      // table is being read.
      error = ErrorOf([this] { FindColumn("a", false); });
    });
  }
  int32_t absent = 0;
  int rows = 0;
  std::string firsts;
  // Starts as true so that the false expected later can only come from the extra ParseRow call.
  bool again = true;
  std::string error;
};

TEST(CIFReader, RowsEndOnceAndColumnsAreGoneAfterTheTable) {
  AfterTheEndReader reader;
  reader.Parse("data_d\nloop_\n_t.a\n_t.b\n1 xy\n2 'zw'\n3 ;v\n_u.x 1\n");
  EXPECT_EQ(reader.absent, -1);
  EXPECT_EQ(reader.rows, 3);
  EXPECT_EQ(reader.firsts, "xz;");
  EXPECT_FALSE(reader.again);
  EXPECT_EQ(reader.error, "must be parsing a table before getting a column position");
}

// A category that depends on another is read after it: at once when the
// other came first in the block, else at the end of the block.
TEST(CIFReader, DependentCategoryWaitsForItsDependencyUntilTheEndOfTheBlock) {
  // In the first block conn comes before the atom it depends on, so it is held back while note and
  // atom are read, and follows at the end of the block. In the second block atom is there first.
  const std::string text =
      "data_first\n"
      "loop_\n_conn.id\n_conn.atom\nc1 1\nc2 2\n"
      "_note.text 'conn came first'\n"
      "loop_\n_atom.id\n_atom.name\n1 N\n2 CA\n"
      "data_second\n"
      "loop_\n_atom.id\n_atom.name\n3 O\n"
      "_conn.id c3\n_conn.atom 3\n";
  CollectingReader reader(Requests{{"atom", {"id", "name"}, {}}, {"conn", {"id", "atom"}, {"Atom"}}, {"note", {"text"}, {}}});
  reader.Parse(text.c_str());
  EXPECT_EQ(reader.events,
            (std::vector<std::string>{"block first", "category note", "category atom", "category conn", "block second",
                                      "category atom", "category conn", "finished"}));
  ASSERT_EQ(reader.tables.size(), 5u);
  EXPECT_EQ(reader.tables[2].rows, (std::vector<std::vector<std::string>>{{"c1", "1"}, {"c2", "2"}}));
  // The rows held back still belong to their own block: they are handed on before "block second"
  // is reported.
  EXPECT_EQ(reader.tables[2].block, "first");
  EXPECT_EQ(reader.tables[4].rows, (std::vector<std::vector<std::string>>{{"c3", "3"}}));

  // Pairs are deferred the same way; an undotted name finds the category.
  CollectingReader pairs(Requests{{"atom", {"id"}, {}}, {"conn", {"id", "atom"}, {"atom"}}});
  pairs.Parse("data_x\n_conn_id c9\n_conn_atom 9\n_atom.id 9\n");
  EXPECT_EQ(pairs.events, (std::vector<std::string>{"block x", "category atom", "category conn", "finished"}));
  EXPECT_EQ(pairs.tables[1].rows, (std::vector<std::vector<std::string>>{{"c9", "9"}}));
}

TEST(CIFReader, RegistrationRefusesUnknownDependenciesAndEmptyCallbacks) {
  CIFReader reader;
  reader.RegisterCategory("atom_site", [] {});
  // The first dependency is registered and passes; the second is not, and the message repeats both
  // names in the caller's spelling.
  EXPECT_EQ(ErrorOf([&] { reader.RegisterCategory("Conn", [] {}, {"atom_site", "Chem_Comp"}); }),
            "Reference to unregistered dependency 'Chem_Comp' in category 'Conn'");
  EXPECT_THROW(reader.RegisterCategory("Conn", [] {}, {"Chem_Comp"}), std::logic_error);
  // ATOM_SITE matches the registered atom_site in any letter case, so the empty callback is the
  // only thing left to refuse.
  EXPECT_EQ(ErrorOf([&] { reader.RegisterCategory("conn", nullptr, {"ATOM_SITE"}); }), "missing category callback");
}

// Input errors of the category reader: the message and the line.
TEST(CIFReader, MalformedInputRaisesItsErrorWithItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"data_d\nloop_\n_atom_site.id\n_atom_site_x.y\n1 2\n", "loop_ may only be for one category near line 4"},
      {"data_d\nloop_\n_atom_site.id\n_other.id\n1 2\n", "loop_ may only be for one category near line 4"},
      {"data_d\nloop_\n_atom_site.a\n_atom_site.b\n_atom_site.c\n_atom_site.d\n_atom_site.e\n_atom_site.f\n"
       "_atom_site.g\n_atom_site.h\n_atom_site.i\n_atom_site.j\n"
       "1 2 3 4 5 6 7 8 9 10\n1 2 3 4 5 6 7 8 9 10\n1 2 3 4 5\n",
       "not enough data values, found End of input near line 16"},
      {"data_d\nloop_\n_atom_site.a\n_atom_site.b\n1 2 3\nloop_\n", "not enough data values, found loop_ keyword near line 6"},
      {"data_d\nloop_\n_atom_site.other\n1\n", "Missing column 'a' near line 4"},
      // pairs are handed on when the next category or the end arrives
      {"data_d\n_atom_site.other 1\n_next.x 2\n", "Missing column 'a' near line 3"},
      {"data_d\nglobal_\n", "unexpected global_ keyword near line 2"},
      {"data_d\nsave_frame\n", "unexpected save_ keyword near line 2"},
      {"data_d\nloop_\n1\n", "expected data name after loop_, not data value near line 3"},
      {"data_d\n_atom_site.id\nloop_\n", "expected data value after data name, not loop_ keyword near line 3"},
      {"data_d\n_atom_site.id", "expected data value after data name, not End of input near line 2"},
      {"data_d\n_x.y 1\n2\n", "unexpected data value near line 3"},
      {"data_d\nstop_\n", "unexpected stop_ keyword near line 2"},
      {"data_d\n[\n", "left square bracket is illegal outside of quotes in CIF 1.1 near line 2"},
      {"data_d\n]\n", "right square bracket is illegal outside of quotes in CIF 1.1 near line 2"},
      {"data_d\n_x.y\n;open\n", "incomplete multiline data value near line 3"},
      {"data_d\n_x.y 'open\n", "unterminated string near line 2"},
  };
  for (const Case& c : cases) {
    CollectingReader reader(Requests{{"atom_site", {"a"}, {}}});
    EXPECT_EQ(ErrorOf([&] { reader.Parse(c.text); }), c.error) << c.text;
    // A parse that raises must not report itself as finished as well.
    EXPECT_EQ(std::count(reader.events.begin(), reader.events.end(), "finished"), 0) << c.text;
  }
}

// Overridden hooks take global_ and save_ frames; a row asked for outside a
// category is refused.
class HookReader : public CIFReader {
 public:
  HookReader() {
    RegisterCategory("x", [this] {
      std::vector<ColumnHandler> handlers;
      handlers.emplace_back(FindColumn("y", true),
                            ColumnHandler::RangeCallback([this](const char* b, const char* e) { calls.emplace_back(b, e); }));
      // The body is empty because ParseRow itself calls the handler for each row.
      while (ParseRow(handlers)) {
      }
    });
  }
  std::vector<std::string> calls;

 protected:
  // Without these two overrides the base class raises "unexpected global_ keyword" and "unexpected
  // save_ keyword", as the cases above show.
  void OnGlobal() override { calls.push_back("global"); }
  void OnSaveFrame(const std::string& name) override { calls.push_back("save " + name); }
  void OnResetParse() override { calls.push_back("reset"); }
  // Runs after the last category, when no table is open, so ParseRow must raise. The error is
  // caught here and kept among the calls to show its place in the order.
  void OnFinishedParse() override {
    std::vector<ColumnHandler> none;
    calls.push_back(ErrorOf([&] { ParseRow(none); }));
  }
};

TEST(CIFReader, OverriddenHooksTakeGlobalAndSaveFrames) {
  HookReader reader;
  reader.Parse("#\\#CIF_1.1 first line\ndata_d\nglobal_\nsave_one\n_x.y 1\nsave_\n_x.y 2\n");
  EXPECT_EQ(reader.CIFVersion(), "CIF_1.1");
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"reset", "global", "save one", "1", "save ", "2",
                                                    "no values available near line 8"}));
  // The second parse on the same reader has no version line: the version must be cleared and not
  // kept from the first input.
  reader.calls.clear();
  reader.Parse("data_d _x.y 3");
  EXPECT_EQ(reader.CIFVersion(), "");
  EXPECT_EQ(reader.calls, (std::vector<std::string>{"reset", "3", "no values available near line 1"}));
}

// A callback that starts another parse on its own reader is refused, and
// the running parse goes on unharmed with its input and its guard.
class ReenteringReader : public CIFReader {
 public:
  ReenteringReader() {
    RegisterCategory("t", [this] {
      // Tried twice on purpose: if the first refusal released the guard of the running parse, the
      // second attempt would get through.
      errors.push_back(ErrorOf([this] { Parse("data_other\n_t.v other\n"); }));
      errors.push_back(ErrorOf([this] { Parse("data_other\n_t.v other\n"); }));
      std::vector<ColumnHandler> handlers;
      handlers.emplace_back(FindColumn("v", true), ColumnHandler::RangeCallback([this](const char* b, const char* e) {
                              values.emplace_back(b, e);
                            }));
      while (ParseRow(handlers)) {
      }
    });
  }
  std::vector<std::string> errors;
  std::vector<std::string> values;
};

TEST(CIFReader, ParseInsideACallbackIsRefusedWithoutHarmingTheRunningParse) {
  ReenteringReader reader;
  const std::string text = "data_d\nloop_\n_t.v\na\nb\n;c\n;\n";
  reader.Parse(text.c_str());
  EXPECT_EQ(reader.errors, (std::vector<std::string>{"Already parsing near line 4", "Already parsing near line 4"}));
  EXPECT_EQ(reader.values, (std::vector<std::string>{"a", "b", "c"}));
  // The offset reaches the end of the outer text, so the refused calls did not put their own input
  // in its place.
  EXPECT_EQ(reader.GetParseOffset(), text.size());
}

class CIFReaderFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = m_dir.File(name);
    vxtest::WriteFile(path, bytes);
    return path;
  }
  vxtest::TempDir m_dir;
};

TEST_F(CIFReaderFiles, DamagedAndMissingFilesRaiseTheirErrors) {
  const std::string good = "data_d\nloop_\n_atom_site.id\n_atom_site.name\n1 'N A'\n2\n;text\nfield\n;\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Strings with zero bytes inside are built with an explicit length, as they would otherwise end
  // at the first one. A zero byte before the end of the file is an error, not the end of input. An
  // empty file already fails at the mapping, since a mapping of length zero is invalid.
  const std::vector<Case> cases = {
      {"empty.cif", "", "creating file mapping: Invalid argument"},
      {"zeros.cif", std::string(5000, '\0'), "unexpected zero byte (not a text file) near line 1"},
      {"binary.cif", "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\rIHDR", 8), "unexpected data value near line 1"},
      {"zero-after-line-ends.cif", "data_d\r\n\r\n" + std::string("\0\0\0\rIHDR", 8), "unexpected zero byte (not a text file) near line 3"},
      {"zero-inside.cif", good + std::string(1, '\0') + "data_more\n", "unexpected zero byte (not a text file) near line 10"},
      {"noise.cif", "\x7f\x45\x4c\x46\x02\x01 \xff\xfe", "unexpected data value near line 1"},
      {"cut-in-quote.cif", good.substr(0, good.find("N A") + 2), "unterminated string near line 5"},
      {"cut-in-field.cif", good.substr(0, good.find("field")), "incomplete multiline data value near line 7"},
  };
  for (const Case& c : cases) {
    CollectingReader reader(Requests{{"atom_site", {"id", "name"}, {}}});
    EXPECT_EQ(ErrorOf([&] { reader.ParseFile(Write(c.name, c.bytes)); }), c.error) << c.name;
  }
  // This one reader goes through two failed opens and then reads the good file, so a failure to
  // open must leave it fit for use.
  CollectingReader reader(Requests{{"atom_site", {"id", "name"}, {}}});
  EXPECT_EQ(ErrorOf([&] { reader.ParseFile(m_dir.File("missing.cif")); }),
            "opening file for reading: No such file or directory");
  EXPECT_EQ(ErrorOf([&] { reader.ParseFile(m_dir.Path()); }), "opening file for reading: Is a directory");
  reader.ParseFile(Write("good.cif", good));
  ASSERT_EQ(reader.tables.size(), 1u);
  EXPECT_EQ(reader.tables[0].rows, (std::vector<std::vector<std::string>>{{"1", "N A"}, {"2", "text\nfield"}}));
}

}  // namespace
