// The mmCIF molecule reader against gemmi's mmCIF files of the PDB fixture
// (tests/oracles/mmcif_fixture.py) and their PDB twin, the struct_conn
// bonds whatever the table order, element symbols and numbers as written,
// failures, cancelling and hostile files.
#include "molecules/mmcifmoleculeparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "molecules/pdbtextparser.h"
#include "platform/messagebox.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "support/python.h"
#include "support/temphome.h"
#include "moleculesupport.h"

namespace {

using moleculetest::Chars;
using moleculetest::Trim;

// id, type_symbol, label_atom_id, auth_comp_id, auth_seq_id, label_asym_id, x, y, z
using Row = std::vector<std::string>;

// Values are joined with single spaces and never checked against the column list, so a row may
// hold one string that already is the whole line. Tests use this to write odd spacing, quoting or
// too few values.
std::string AtomSite(const std::vector<Row>& rows,
                     const std::vector<std::string>& columns = {
                         "id", "type_symbol", "label_atom_id", "auth_comp_id", "auth_seq_id", "label_asym_id",
                         "Cartn_x", "Cartn_y", "Cartn_z"}) {
  std::string text = "loop_\n";
  for (const std::string& column : columns) text += "_atom_site." + column + "\n";
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? " " : "") + row[i];
    text += "\n";
  }
  // The "#" line closes the loop, so another table can be appended straight after this one.
  return text + "#\n";
}

// Rows of (atom, sequence, chain) pairs.
std::string StructConn(const std::vector<Row>& rows) {
  std::string text = "loop_\n_struct_conn.id\n_struct_conn.conn_type_id\n";
  for (const char* column : {"ptnr1_label_atom_id", "ptnr1_auth_seq_id", "ptnr1_label_asym_id",
                             "ptnr2_label_atom_id", "ptnr2_auth_seq_id", "ptnr2_label_asym_id"}) {
    text += std::string("_struct_conn.") + column + "\n";
  }
  // Ids count up from 1, giving covale1, covale2 and so on, so two rows that name the same atoms
  // still differ in their id.
  int id = 1;
  for (const Row& row : rows) {
    text += "covale" + std::to_string(id++) + " covale";
    for (const std::string& value : row) text += " " + value;
    text += "\n";
  }
  return text + "#\n";
}

// x is the serial with ".5" appended, so atom 3 lies at 3.5 and no two serials share a position; y
// is negative and z uses an exponent (2e1 is 20), so ordinary rows exercise those number forms
// too.
Row AtomRow(int serial, const char* symbol, const char* name, const char* comp, int sequence,
            const char* chain) {
  return {std::to_string(serial),        symbol,  name, comp, std::to_string(sequence), chain,
          std::to_string(serial) + ".5", "-1.25", "2e1"};
}

// The script writes the header and the body into a temporary directory, and both are read back
// before that directory goes out of scope. The check is an EXPECT because gtest's fatal ASSERT
// macros only work in functions returning void.
HetDictionary ScriptDictionary(const std::string& kind) {
  vxtest::TempDir dir;
  EXPECT_ORACLE_OK(vxtest::RunOracle("het_dictionary.py", {kind, dir.File("header"), dir.File("body")}));
  return HetDictionary(vxtest::ReadFile(dir.File("header")), vxtest::ReadFile(dir.File("body")));
}

size_t AtomCount(const Molecule& molecule) {
  size_t atoms = 0;
  for (const Chain& chain : molecule.chains) atoms += chain.atoms.size();
  return atoms;
}

// Gives each bond as name and residue number of both ends, such as "CA1-ZN101", in stored order
// and with repeats kept. The chain is left out, so equal names in different chains look the same
// here.
std::vector<std::string> BondNames(const std::vector<Bond>& bonds) {
  std::vector<std::string> names;
  for (const Bond& bond : bonds) {
    names.push_back(Trim(Chars(bond.first.name)) + std::to_string(bond.first.residueSequence) + "-" +
                    Trim(Chars(bond.second.name)) + std::to_string(bond.second.residueSequence));
  }
  return names;
}

class MMCIFMoleculeParserTest : public moleculetest::ReaderTest {
 protected:
  std::string Write(const std::string& text, const std::string& name = "file.cif") { return WriteInput(text, name); }
  // The data_ line opens the block that the tables in text belong to; callers pass only loops.
  Molecule* ParseText(MMCIFMoleculeParser& parser, const std::string& text) {
    return parser.Parse(Write("data_test\n" + text));
  }
};

// Three readings of one structure are compared: the oracle's printed atoms, the PDB file read by
// PDBTextParser, and the two mmCIF files. The oracle must run first, since it also writes the
// files that are parsed below.
TEST_F(MMCIFMoleculeParserTest, GemmiFilesReadAtomByAtomAsGemmiAndAsTheirPDBTwin) {
  const vxtest::ProcessResult oracle = vxtest::RunOracle("mmcif_fixture.py", {"write", m_dir.Path()});
  ASSERT_ORACLE_OK(oracle);
  // gemmi's atoms per label_asym_id, in file order.
  std::map<std::string, std::vector<std::vector<std::string>>> expected;
  std::istringstream lines(oracle.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    // Fields are label_asym_id, atom name, residue name, sequence and then x, y, z, which is why
    // the coordinates are read from index 4 on.
    ASSERT_EQ(fields.size(), 7u) << line;
    expected[fields[0]].push_back(fields);
  }
  // Guards against a fixture so small that the comparisons below would prove little.
  ASSERT_GE(expected.size(), 3u);

  PDBTextParser pdbParser(m_empty);
  const Molecule* pdb = pdbParser.Parse(m_dir.File("fixture.pdb"));
  ASSERT_NE(pdb, nullptr);
  // Keyed by sequence and atom name without the chain, so the fixture must not repeat such a pair
  // in two chains. A repeat would leave the map smaller than the atom count and fail the check on
  // compared.
  std::map<std::pair<int64_t, std::string>, glm::vec3> pdbPositions;
  for (const Chain& chain : pdb->chains) {
    for (const Atom& atom : chain.atoms)
      pdbPositions[{atom.residueSequence, Trim(Chars(atom.name))}] = atom.position;
  }

  for (const char* file : {"plain.cif", "aligned.cif"}) {
    SCOPED_TRACE(file);
    MMCIFMoleculeParser parser(m_empty);
    const Molecule* molecule = parser.Parse(m_dir.File(file));
    ASSERT_NE(molecule, nullptr) << (Boxes().empty() ? "" : Boxes().back());
    // Of the two layouts only aligned.cif is expected to be read as styled; both must give the
    // same atoms.
    EXPECT_EQ(parser.IsStyled(), std::string(file) == "aligned.cif");
    ASSERT_EQ(molecule->chains.size(), expected.size());
    size_t compared = 0;
    for (const Chain& chain : molecule->chains) {
      const std::string id = Trim(Chars(chain.id));
      SCOPED_TRACE(id);
      ASSERT_EQ(expected.count(id), 1u);
      // Position i of the chain is matched to line i of the oracle for that chain, so the order of
      // atoms is checked as well as their values.
      const auto& atoms = expected[id];
      ASSERT_EQ(chain.atoms.size(), atoms.size());
      for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom& atom = chain.atoms[i];
        EXPECT_EQ(Trim(Chars(atom.name)), atoms[i][1]);
        EXPECT_EQ(Trim(Chars(atom.residueName)), atoms[i][2]);
        EXPECT_EQ(atom.residueSequence, std::stoll(atoms[i][3]));
        for (int axis = 0; axis < 3; ++axis)
          EXPECT_NEAR(atom.position[axis], std::stod(atoms[i][4 + axis]), 1e-3);
        const glm::vec3 twin = pdbPositions.at({atom.residueSequence, Trim(Chars(atom.name))});
        // Equality is exact here, unlike the 1e-3 tolerance against the oracle's printed text:
        // both parsers must arrive at the same floats.
        EXPECT_EQ(atom.position, twin);
        // Two-letter and one-letter symbols get their styles.
        if (atoms[i][1] == "ZN") {
          EXPECT_EQ(Chars(atom.element.symbol), "ZN");
        } else if (atoms[i][1] == "CA") {
          // CA is the alpha carbon in this fixture, so the style must come from the element, not
          // from the first two letters of the atom name. One-letter symbols are padded with a
          // blank.
          EXPECT_EQ(Chars(atom.element.symbol), "C ");
        }
        ++compared;
      }
    }
    EXPECT_EQ(compared, pdbPositions.size());
  }
  // gtest evaluates the streamed message only when the check fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(Boxes().empty()) << Boxes().front();
}

// Six connections are written, of which three name atoms that exist. Both table orders must give
// the same list, so the parser can't rely on the atoms being known when it reads a connection, nor
// on the reverse.
TEST_F(MMCIFMoleculeParserTest, StructConnGivesTheSameBondsBeforeOrAfterTheAtomTable) {
  const std::string atoms =
      AtomSite({AtomRow(1, "N", "N", "ALA", 1, "A"), AtomRow(2, "C", "CA", "ALA", 1, "A"),
                AtomRow(3, "O", "\"O5'\"", "DA", 2, "A"), AtomRow(4, "ZN", "ZN", "ZN", 101, "B")});
  const std::string conn = StructConn({{"CA", "1", "A", "ZN", "101", "B"},
                                       {"\"O5'\"", "2", "A", "ZN", "101", "B"},
                                       {"CA", "1", "A", "ZN", "101", "B"},   // the same again: a second bond
                                       {"CB", "1", "A", "ZN", "101", "B"},   // no such atom
                                       {"N", "1", "B", "ZN", "101", "B"},    // wrong chain
                                       {"N", "5", "A", "ZN", "101", "B"}});  // wrong residue
  // Bonds follow the order of the struct_conn rows. The double quotes around O5' are CIF quoting
  // and not part of the name, so it has to match the atom without them.
  const std::vector<std::string> bonds{"CA1-ZN101", "O5'2-ZN101", "CA1-ZN101"};
  for (const bool connFirst : {true, false}) {
    SCOPED_TRACE(connFirst ? "struct_conn first" : "atom_site first");
    MMCIFMoleculeParser parser(m_empty);
    const Molecule* molecule = ParseText(parser, connFirst ? conn + atoms : atoms + conn);
    ASSERT_NE(molecule, nullptr);
    EXPECT_EQ(BondNames(molecule->bonds), bonds);
    // The bond holds copies of the atoms as read, serials and all.
    EXPECT_EQ(molecule->bonds.at(0).first.serial, 2);
    EXPECT_EQ(molecule->bonds.at(0).second.serial, 4);
    EXPECT_EQ(Chars(molecule->bonds.at(0).second.element.symbol), "ZN");

    // The next parse with the same parser holds no bond of this one.
    const Molecule* second = ParseText(parser, atoms);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->bonds.empty());
  }
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(MMCIFMoleculeParserTest, ElementSymbolsAreTheValuesOwnCharacters) {
  // Symbol written, the text around it in the row, the style expected.
  struct Case {
    // The whole line of the table, passed as a single value so that the separators stay as typed;
    // one case has a tab right after the symbol.
    std::string row;
    const char* symbol;
  };
  const std::vector<Case> cases{
      {"1 FE FE HEM 1 A 1 2 3", "FE"},  {"1 Fe FE HEM 1 A 1 2 3", "FE"}, {"1 fe FE HEM 1 A 1 2 3", "FE"},
      {"1 C\tCA ALA 1 A 1 2 3", "C "},  {"1 N N ALA 1 A 1 2 3", "N "},   {"1 X X UNK 1 A 1 2 3", "  "},
      {"1 'S' SG CYS 1 A 1 2 3", "S "},
  };
  // Case must not matter (FE, Fe and fe give one style), quotes are stripped from 'S', and the
  // unknown X yields two blanks rather than an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    MMCIFMoleculeParser parser(m_empty);
    const Molecule* molecule = ParseText(parser, AtomSite({{c.row}}));
    ASSERT_NE(molecule, nullptr);
    EXPECT_EQ(Chars(molecule->chains.at(0).atoms.at(0).element.symbol), c.symbol);
  }
  // The symbol as the last value of its row, before the line end.
  MMCIFMoleculeParser parser(m_empty);
  const Molecule* molecule =
      ParseText(parser, AtomSite({{"1 CA ALA 1 A 1 2 3 O"}, {"2 CB ALA 1 A 1 2 3 C"}},
                                 {"id", "label_atom_id", "auth_comp_id", "auth_seq_id", "label_asym_id",
                                  "Cartn_x", "Cartn_y", "Cartn_z", "type_symbol"}));
  ASSERT_NE(molecule, nullptr);
  EXPECT_EQ(Chars(molecule->chains.at(0).atoms.at(0).element.symbol), "O ");
  // The colour shows that the symbol was looked up as a style, not merely copied as text.
  EXPECT_EQ(molecule->chains.at(0).atoms.at(0).element.red, 255u);
  EXPECT_EQ(Chars(molecule->chains.at(0).atoms.at(1).element.symbol), "C ");
}

// Each text is read twice, independently, as a number and as an integer. ReadInteger stops at the
// first character that is not a digit, so "1.5e2" is 150 as a number but 1 as an integer. A
// leading plus is refused by both (NaN and 0), and digits beyond the 64-bit range clamp to
// INT64_MAX, while a huge exponent becomes infinity.
TEST(MMCIFNumbers, CoordinatesAndIntegersReadAsWritten) {
  const double nan = std::nan("");
  const std::vector<std::tuple<std::string, double, int64_t>> cases{
      {"12.5", 12.5, 12},
      {"-0.25", -0.25, 0},
      {"1.5e2", 150.0, 1},
      {"1e-3", 1e-3, 1},
      {"2E+1", 20.0, 2},
      {".", nan, 0},
      {"?", nan, 0},
      {"+1.5", nan, 0},
      {"-7", -7.0, -7},
      {"12ab", 12.0, 12},
      {"0.000", 0.0, 0},
      {"", nan, 0},
      {"123456789012", 123456789012.0, 123456789012},
      {"99999999999999999999999", 1e23, INT64_MAX},
      {"1e99999999999", INFINITY, 1},
  };
  for (const auto& [text, number, integer] : cases) {
    SCOPED_TRACE(text);
    const char* begin = text.data();
    const double read = MMCIFMoleculeParser::ReadNumber(begin, begin + text.size());
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(number)) {
      EXPECT_TRUE(std::isnan(read)) << read;
    } else {
      EXPECT_DOUBLE_EQ(read, number);
    }
    EXPECT_EQ(MMCIFMoleculeParser::ReadInteger(begin, begin + text.size()), integer);
  }
}

// The table lacks auth_seq_id in both its header and its row, so the values still line up with the
// columns and the missing column is the only problem.
TEST_F(MMCIFMoleculeParserTest, MissingColumnIsReportedWithItsLineAndGivesNoMolecule) {
  MMCIFMoleculeParser parser(m_empty);
  const std::string path =
      Write("data_test\n#\n" +
            AtomSite({{"1 C CA ALA A 1 2 3"}}, {"id", "type_symbol", "label_atom_id", "auth_comp_id",
                                                "label_asym_id", "Cartn_x", "Cartn_y", "Cartn_z"}));
  EXPECT_EQ(parser.Parse(path), nullptr);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_NE(Boxes()[0].find("Error parsing \"" + path + "\"."), std::string::npos) << Boxes()[0];
  // The text is matched up to the line number, which is left open.
  EXPECT_NE(Boxes()[0].find("Missing column 'auth_seq_id' near line "), std::string::npos) << Boxes()[0];

  // Cleared so that the count below covers only the second failure, a file this test never writes.
  Boxes().clear();
  EXPECT_EQ(parser.Parse(m_dir.File("missing.cif")), nullptr);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_NE(Boxes()[0].find("missing.cif"), std::string::npos);
}

// Residue 2 of chain A is split by chain B's residue 1, and residue 2 of chain B gets a late OXT
// after chain A has moved on. Each must still end up as one residue, with its bonds made once.
TEST_F(MMCIFMoleculeParserTest, EveryResidueIsConnectedOnceWhateverTheChainOrder) {
  int serial = 1;
  std::vector<Row> rows;
  auto residue = [&](const char* chain, int sequence, std::vector<const char*> names) {
    for (const char* name : names) rows.push_back(AtomRow(serial++, "C", name, "ALA", sequence, chain));
  };
  residue("A", 1, {"N", "CA", "C", "O", "CB"});
  residue("A", 2, {"N", "CA"});
  residue("B", 1, {"N", "CA", "C", "O", "CB"});
  residue("A", 2, {"C", "O", "CB"});
  residue("B", 2, {"N", "CA", "C", "O", "CB"});
  residue("A", 3, {"N", "CA", "C", "O", "CB"});
  residue("B", 2, {"OXT"});
  const HetDictionary dictionary = ScriptDictionary("one");
  MMCIFMoleculeParser parser(dictionary);
  const Molecule* molecule = ParseText(parser, AtomSite(rows));
  ASSERT_NE(molecule, nullptr);
  ASSERT_EQ(molecule->chains.size(), 2u);
  for (const Chain& chain : molecule->chains) {
    for (const Residue& residue : chain.residues) {
      SCOPED_TRACE(Chars(chain.id) + std::to_string(residue.sequence));
      std::vector<std::string> names;
      for (const Bond& bond : residue.bonds)
        names.push_back(Trim(Chars(bond.first.name)) + "-" + Trim(Chars(bond.second.name)));
      // Connecting a residue twice would list ten names instead of five. The same five hold for
      // residue 2 of chain B, whose extra OXT gains no bond.
      EXPECT_EQ(names, (std::vector<std::string>{"N-CA", "CA-N", "CA-C", "CA-CB", "C-O"}));
    }
  }
  EXPECT_EQ(molecule->chains[0].residues.size(), 3u);
  // The two runs of residue 2, two atoms and then three, are joined into one residue of five.
  EXPECT_EQ(molecule->chains[0].residues[1].atoms.size(), 5u);
  EXPECT_EQ(molecule->chains[1].residues.size(), 2u);
  EXPECT_EQ(molecule->chains[1].residues[1].atoms.size(), 6u);
}

// The log hook receives only a format and its arguments, so the parser to cancel has to reach it
// through globals.
MMCIFMoleculeParser* g_mmcifCancelTarget = nullptr;
bool g_mmcifCancelled = false;

// Runs inside the parser's own log call and joins the cancelling thread before returning, so the
// request is in place when parsing goes on and the test does not depend on timing. This requires
// that Cancel does not wait for the parse to end, or both threads would block.
void CancelOnFirstLog(const char*, va_list) {
  if (!g_mmcifCancelTarget || g_mmcifCancelled) return;
  // Set before the thread starts, so later log calls return at once and Cancel is called a single
  // time.
  g_mmcifCancelled = true;
  std::thread canceller = Platform::StartThread("cancel", [] { g_mmcifCancelTarget->Cancel(); });
  canceller.join();
}

TEST_F(MMCIFMoleculeParserTest, CancelDuringTheAtomTableReturnsNullWithTheBondsReadSoFar) {
  // 100,000 atoms, two per residue of a name the dictionary lacks: the first
  // completed residue logs, and the log cancels from another thread.
  std::vector<Row> rows;
  // Atoms i = 0 and 1 form residue 1, and i = 99998 and 99999 form residue 50000.
  for (int i = 0; i < 100000; ++i)
    rows.push_back(AtomRow(i + 1, "C", i % 2 ? "CB" : "CA", "UNK", i / 2 + 1, "A"));
  // The first bond joins two atoms of residue 1, read before the cancel; the second needs an atom
  // almost at the end of the table, which must never be reached.
  const std::string conn =
      StructConn({{"CA", "1", "A", "CB", "1", "A"}, {"CA", "1", "A", "CA", "50000", "A"}});
  MMCIFMoleculeParser parser(m_empty);
  const std::string path = Write("data_big\n" + conn + AtomSite(rows));
  g_mmcifCancelTarget = &parser;
  g_mmcifCancelled = false;
  const LoggingFuncType previous = LoggingFunc;
  // The hook is global to the process, so it is put back right after Parse, before any ASSERT can
  // leave the test early.
  LoggingFunc = &CancelOnFirstLog;
  const Molecule* molecule = parser.Parse(path);
  LoggingFunc = previous;
  g_mmcifCancelTarget = nullptr;
  EXPECT_TRUE(g_mmcifCancelled);
  EXPECT_EQ(molecule, nullptr);
  // Parse returns null when cancelled, yet the parser still holds what it had read, including the
  // bond whose two ends were found.
  const Molecule* partial = parser.GetMolecule();
  ASSERT_NE(partial, nullptr);
  EXPECT_LT(AtomCount(*partial), 10u);
  EXPECT_EQ(BondNames(partial->bonds), std::vector<std::string>{"CA1-CB1"});
  EXPECT_LT(parser.GetParsePercentage(), 10);
  // A cancel is not an error, so nothing is shown to the user.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(MMCIFMoleculeParserTest, HostileFilesGiveAMoleculeOrTheNotification) {
  std::string chains;
  for (int i = 0; i < 5000; ++i) {
    // Two characters from '!' to 'z' give 5000 different ids (i = 91 gives two double quotes).
    // Some start with characters that CIF treats specially, such as '#', '_' or a quote.
    const char id[3] = {char('!' + i % 90), char('!' + i / 90 % 90), 0};
    chains += std::to_string(i + 1) + " C CA ALA " + std::to_string(i) + " " + id + " 1 2 3\n";
  }
  // Covers serials, sequences and coordinates out of range, a table without rows, a value running
  // to the end of the file, a row one value short, thousands of chains, an atom bonded to itself,
  // and null bytes. The 60-character cut ends inside a column name, at "_atom_site.label_". The
  // null bytes need the explicit length, since a plain literal would end at the first one.
  const std::vector<std::string> texts{
      AtomSite({{"99999999999999 C CA ALA 99999999999 A nan inf -inf"},
                {"-99999999999999999999999 C CA ALA -99999999999 A 1e400 -1e-400 ."}}),
      AtomSite({}),
      "loop_\n_atom_site.id\n_atom_site.type_symbol\n" + std::string(200, 'x'),
      AtomSite({{"1 C CA ALA 1 A 1 2"}}),
      AtomSite({{"1 C CA ALA 1 A 1 2 3"}}).substr(0, 60),
      "loop_\n_atom_site.id\n_atom_site.type_symbol\n_atom_site.label_atom_id\n_atom_site.auth_comp_id\n"
      "_atom_site.auth_seq_id\n_atom_site.label_asym_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n"
      "_atom_site.Cartn_z\n" +
          chains,
      StructConn({{"CA", "99999999999", "A", "CA", "99999999999", "A"}}) +
          AtomSite({{"1 C CA ALA 99999999999 A 1 2 3"}}),
      std::string("\0\0\0", 3),
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    Boxes().clear();
    MMCIFMoleculeParser parser(m_empty);
    const Molecule* molecule = ParseText(parser, texts[i]);
    // Fails for a molecule accompanied by exactly one box, and for a null result with no box or
    // with several. Which of the two outcomes a text gives is left open.
    EXPECT_TRUE((molecule != nullptr) != (Boxes().size() == 1)) << (Boxes().empty() ? "" : Boxes()[0]);
  }
}

}  // namespace
