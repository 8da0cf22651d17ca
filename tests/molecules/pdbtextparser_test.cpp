// The PDB text reader against files written by gemmi and read by gemmi and
// Biopython (tests/oracles/pdb_fixture.py), a table of edge cases, hostile
// files, cancelling, and the record of a parsed molecule read back by an
// independent reader (tests/oracles/molecule_record.py).
#include "molecules/pdbtextparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "molecules/moleculerecord.h"
#include "platform/messagebox.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/python.h"
#include "support/resources.h"
#include "support/temphome.h"
#include "moleculesupport.h"

namespace {

using moleculetest::Chars;
using moleculetest::Trim;

// An 80-column atom record.
std::string AtomLine(const char* record, int serial, const char* name, const char* residue, char chain, int sequence,
                     float x = 1.0f, float y = 2.0f, float z = 3.0f, const char* element = " C") {
  // The widths put each field at its fixed PDB column: serial 7-11, name 13-16, residue 18-20,
  // chain 22, sequence 23-26, x, y and z in 31-54, element 77-78. The tests cut and overwrite
  // lines by these offsets. The widths are minimums, so a serial above 99999 would shift all that
  // follows. The name is left-justified as given: "CA" starts in column 13, " CA" in column 14.
  char line[96];
  std::snprintf(line, sizeof line, "%-6s%5d %-4s %3s %c%4d    %8.3f%8.3f%8.3f  1.00 20.00          %2s  ", record,
                serial, name, residue, chain, sequence, double(x), double(y), double(z), element);
  return line;
}

// Both files are read back into strings before dir goes out of scope, so the dictionary does not
// depend on the temporary folder.
HetDictionary ScriptDictionary(const std::string& kind) {
  vxtest::TempDir dir;
  EXPECT_ORACLE_OK(vxtest::RunOracle("het_dictionary.py", {kind, dir.File("header"), dir.File("body")}));
  return HetDictionary(vxtest::ReadFile(dir.File("header")), vxtest::ReadFile(dir.File("body")));
}

const HetDictionary& ShippedDictionary() {
  // Built on the first call and then shared by the tests that ask for it, so the archive is
  // unpacked once. Being static, it outlives every parser that is given the reference.
  static const HetDictionary dictionary = [] {
    QX::ZipReader archive(QX::FileHandle(new QX::StdioFile(VOXENTA_DATA_ARCHIVE, QX::IFile::FILE_READ)));
    return HetDictionary(archive.OpenFile("het_dictionary_header").ReadAll(),
                         archive.OpenFile("het_dictionary").ReadAll());
  }();
  return dictionary;
}

class PDBTextParserTest : public moleculetest::ReaderTest {
 protected:
  // Calls that leave the name out write to the same path, so a second file that must exist beside
  // the first needs a name of its own.
  std::string Write(const std::string& text, const std::string& name = "file.pdb") { return WriteInput(text, name); }
  Molecule* ParseText(PDBTextParser& parser, const std::string& text) { return parser.Parse(Write(text)); }
};

std::string Join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  // The last line gets its end too, so a joined file does not finish in the middle of a record.
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// The molecule in the text form of molecule_record.py's "read".
std::string Dump(const Molecule& molecule) {
  // Nine significant digits tell any two different floats apart, so equal text means equal
  // coordinates and radii.
  auto number = [](float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    return std::string(text);
  };
  // Residue names are cut to three characters because the fourth differs by place: a blank in an
  // atom, a NUL in a residue.
  auto atom = [&](const Atom& a) {
    return "atom " + Chars(a.name) + "|" + Chars(a.residueName).substr(0, 3) + "|" + std::to_string(a.serial) + "|" +
           std::to_string(a.residueSequence) + "|" + number(a.position.x) + "|" + number(a.position.y) + "|" +
           number(a.position.z) + "|" + Chars(a.chainId) + "|" + Chars(a.element.symbol) + "|" +
           std::to_string(a.element.red) + "|" + std::to_string(a.element.green) + "|" +
           std::to_string(a.element.blue) + "|" + number(a.element.radius) + "\n";
  };
  // A bond is written as the serials of its two ends, in stored order, so 1-2 and 2-1 count as
  // different in a dump.
  auto bond = [](const Bond& b) { return "bond " + std::to_string(b.first.serial) + " " + std::to_string(b.second.serial) + "\n"; };
  // Counts come before the items they count, so an atom or bond lost on one side shows up in the
  // heading as well as in the list.
  std::string out = "molecule " + molecule.name + " " + std::to_string(molecule.chains.size()) + " " +
                    std::to_string(molecule.bonds.size()) + "\n";
  for (const Chain& chain : molecule.chains) {
    out += "chain " + Chars(chain.id) + " " + std::to_string(chain.atoms.size()) + " " +
           std::to_string(chain.residues.size()) + "\n";
    for (const Atom& a : chain.atoms) out += atom(a);
    for (const Residue& residue : chain.residues) {
      out += "residue " + std::string(residue.name.data(), 3) + " " + std::to_string(residue.sequence) + " " +
             std::to_string(residue.bonds.size()) + " " + std::to_string(residue.atoms.size()) + "\n";
      for (const Bond& b : residue.bonds) out += bond(b);
      for (const Atom& a : residue.atoms) out += atom(a);
    }
  }
  for (const Bond& b : molecule.bonds) out += bond(b);
  return out;
}

TEST_F(PDBTextParserTest, GemmiFixturesReadAtomByAtomAsGemmiAndBiopython) {
  // The script writes the same structure with three kinds of line end and prints what the two
  // libraries read from it, one atom a line: "gemmi chain|name|residue|number|x|y|z" or "bio
  // chain|x|y|z".
  const vxtest::ProcessResult oracle = vxtest::RunOracle("pdb_fixture.py", {"write", m_dir.Path()});
  ASSERT_ORACLE_OK(oracle);
  struct Expected {
    std::string name, residue;
    long number;
    // The comparison below reaches y and z by index from x, so the three must stay together and in
    // this order.
    double x, y, z;
  };
  std::map<std::string, std::vector<Expected>> gemmi;
  std::map<std::string, std::vector<std::array<double, 3>>> bio;
  std::istringstream lines(oracle.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    // Drops the leading word and its blank: "bio A|1.0|2.0|3.0" leaves the four fields A, 1.0, 2.0
    // and 3.0.
    std::istringstream fields(line.substr(line.find(' ') + 1));
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    // The field count is checked before any index is used. A line of another shape is passed over,
    // and an atom lost that way is caught by the size comparisons further down.
    if (line.rfind("gemmi ", 0) == 0 && f.size() == 7) {
      gemmi[f[0]].push_back({f[1], f[2], std::stol(f[3]), std::stod(f[4]), std::stod(f[5]), std::stod(f[6])});
    } else if (line.rfind("bio ", 0) == 0 && f.size() == 4) {
      bio[f[0]].push_back({std::stod(f[1]), std::stod(f[2]), std::stod(f[3])});
    }
  }
  // Without this, output that could not be understood would leave both maps empty and there would
  // be nothing to compare with.
  ASSERT_EQ(gemmi.size(), 2u);
  ASSERT_EQ(bio.size(), 2u);

  // Filled by the first round, "lf", and compared with in the later ones.
  std::string lfDump;
  for (const char* ending : {"lf", "crlf", "cr"}) {
    SCOPED_TRACE(ending);
    PDBTextParser parser(ShippedDictionary());
    const Molecule* molecule = parser.Parse(m_dir.File(std::string(ending) + ".pdb"));
    ASSERT_NE(molecule, nullptr);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(parser.GetParsePercentage(), 100);
    ASSERT_EQ(molecule->chains.size(), 2u);
    for (const Chain& chain : molecule->chains) {
      const std::string id = Trim(Chars(chain.id));
      SCOPED_TRACE("chain " + id);
      // A chain the script did not report gets a new empty list here, so the size check after it
      // fails instead of reading past an end.
      const std::vector<Expected>& expected = gemmi[id];
      ASSERT_EQ(chain.atoms.size(), expected.size());
      ASSERT_EQ(bio[id].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const Atom& atom = chain.atoms[i];
        EXPECT_EQ(Trim(Chars(atom.name)), expected[i].name) << i;
        EXPECT_EQ(Trim(Chars(atom.residueName)), expected[i].residue) << i;
        EXPECT_EQ(atom.residueSequence, expected[i].number) << i;
        for (int axis = 0; axis < 3; ++axis) {
          EXPECT_NEAR(atom.position[axis], (&expected[i].x)[axis], 1e-3) << i;
          EXPECT_NEAR(atom.position[axis], bio[id][i][axis], 1e-3) << i;
        }
      }
      // Atoms are held twice, in the chain and in its residues. Equal totals show that none was
      // left out of the residues.
      size_t inResidues = 0;
      for (const Residue& residue : chain.residues) inResidues += residue.atoms.size();
      EXPECT_EQ(inResidues, chain.atoms.size());
    }
    // Elements: columns 77-78, else 13-14 on the cut lines.
    const Chain& a = molecule->chains[0];
    EXPECT_EQ(Chars(a.atoms[1].element.symbol), "C ");    // CA of ALA
    EXPECT_EQ(Chars(a.atoms[9].element.symbol), "C ");    // CB of SER, cut after the coordinates
    EXPECT_EQ(Chars(a.atoms[15].element.symbol), "ZN");
    EXPECT_EQ(Chars(a.atoms[16].element.symbol), "O ");   // water, cut before the element
    // The zinc and the serine's oxygen, stated from both ends, make one bond.
    ASSERT_EQ(molecule->bonds.size(), 1u);
    EXPECT_EQ(molecule->bonds[0].first.serial, 35);
    EXPECT_EQ(molecule->bonds[0].second.serial, 11);
    // Bonds inside residues come from the shipped dictionary.
    EXPECT_EQ(a.residues[0].bonds.size(), 4u);  // ALA without OXT
    // The four bonds N-CA, CA-C, C-O and CA-CB that ALA has as well, and CB-OG.
    EXPECT_EQ(a.residues[1].bonds.size(), 5u);  // SER
    const std::string dump = Dump(*molecule);
    if (lfDump.empty()) lfDump = dump;
    EXPECT_EQ(dump, lfDump) << "line ends change what is read";
  }
}

TEST_F(PDBTextParserTest, RecordOfAParsedMoleculeReadsBackEqual) {
  ASSERT_ORACLE_OK(vxtest::RunOracle("pdb_fixture.py", {"write", m_dir.Path()}));
  PDBTextParser parser(ShippedDictionary());
  Molecule* molecule = parser.Parse(m_dir.File("lf.pdb"));
  ASSERT_NE(molecule, nullptr);
  // Set before both the record and the dump are made, since each of them carries the name.
  molecule->name = "1XYZ";
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialise(file, *molecule);
  const std::string record = m_dir.File("record.bin");
  // The length is passed along with the pointer because the binary record may hold zero bytes, at
  // which a plain C string would end.
  vxtest::WriteFile(record, std::string(file.GetPointerConst(), file.GetSize()));
  const vxtest::ProcessResult read = vxtest::RunOracle("molecule_record.py", {"read", record});
  ASSERT_ORACLE_OK(read);
  EXPECT_EQ(read.output, Dump(*molecule));
}

TEST_F(PDBTextParserTest, ShortLinesKeepDefaultsAndTakeTheElementFromTheName) {
  struct Case {
    const char* what;
    std::string line;
    std::string name;
    const char* symbol;  // null: no element lookup, the default atom's element
    int64_t serial, sequence;
    std::string chain;
  };
  // Name and element are both "CA" here, so cutting this line changes which columns the element is
  // taken from but not the expected symbol. The cases that tell the two sources apart use
  // different values, such as name "CA" with element " K".
  const std::string full = AtomLine("ATOM", 7, "CA", "GLY", 'A', 12, 1, 2, 3, "CA");
  // The lengths sit on the edges of fields. The sequence ends in column 26, so 25 characters give
  // no field at all and 26 give all but the coordinates. Those end in column 54. The element ends
  // in column 78, so at 77 the lone "F" of "FE" is ignored and the name " N" decides.
  const Case cases[] = {
      {"20 characters: no field read", "ATOM      1  CA  ALA", "    ", nullptr, 0, 0, "  "},
      {"25 characters: still none", full.substr(0, 25), "    ", nullptr, 0, 0, "  "},
      {"26 characters: fields, element from the name", full.substr(0, 26), "CA  ", "CA", 7, 12, "A "},
      {"60 characters, name blank C A blank", AtomLine("ATOM", 7, " CA", "GLY", 'A', 12).substr(0, 60), " CA ", "C ", 7, 12, "A "},
      {"77 characters: element columns absent", AtomLine("ATOM", 7, " N", "GLY", 'A', 12, 1, 2, 3, "FE").substr(0, 77), " N  ", "N ", 7, 12, "A "},
      {"element in columns 77-78", full, "CA  ", "CA", 7, 12, "A "},
      {"column 77 blank", AtomLine("ATOM", 7, "CA", "GLY", 'A', 12, 1, 2, 3, " K"), "CA  ", "K ", 7, 12, "A "},
      {"both blank: from the name", AtomLine("HETATM", 7, "FE", "HEM", 'A', 12, 1, 2, 3, "  "), "FE  ", "FE", 7, 12, "A "},
  };
  for (const Case& c : cases) {
    // A CR before the LF is no column of the record.
    for (const char* end : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(c.what) + (end[0] == '\r' ? ", CR LF" : ", LF"));
      PDBTextParser parser(m_empty);
      const Molecule* molecule = ParseText(parser, c.line + end);
      ASSERT_NE(molecule, nullptr);
      ASSERT_EQ(molecule->chains.size(), 1u);
      const Chain& chain = molecule->chains[0];
      ASSERT_EQ(chain.atoms.size(), 1u);
      // Even a line too short for any field adds an atom, under a blank chain and residue sequence
      // 0.
      ASSERT_EQ(chain.residues.size(), 1u);
      ASSERT_EQ(chain.residues[0].atoms.size(), 1u);
      const Atom& atom = chain.atoms[0];
      EXPECT_EQ(Chars(atom.name), c.name);
      if (c.symbol) {
        EXPECT_EQ(Chars(atom.element.symbol), c.symbol);
        EXPECT_GT(atom.element.radius, 0.0f);
      } else {
        EXPECT_EQ(Chars(atom.element.symbol), "  ");
        EXPECT_EQ(atom.element.green, 0u);
        EXPECT_EQ(atom.element.radius, 0.0f);
      }
      EXPECT_EQ(atom.serial, c.serial);
      EXPECT_EQ(atom.residueSequence, c.sequence);
      EXPECT_EQ(Chars(chain.id), c.chain);
      // A line that stops before column 54 leaves the atom at the origin and is no error. A line
      // that reaches that far with an unreadable coordinate is one, as the malformed cases show.
      EXPECT_EQ(atom.position, c.line.size() >= 54 ? glm::vec3(1, 2, 3) : glm::vec3(0.0f));
    }
  }
}

TEST_F(PDBTextParserTest, ResidueNamesAreLeftJustified) {
  // Nucleotide names are right-justified in the file: " DA" fills columns 18-20 with a leading
  // blank. The reader moves the name to the front and pads it behind, giving "DA  ".
  const std::string text = Join({AtomLine("ATOM", 1, "P", " DA", 'A', 1), AtomLine("ATOM", 2, "P", "  A", 'A', 2),
                                 AtomLine("ATOM", 3, "P", "ALA", 'A', 3)});
  PDBTextParser parser(m_empty);
  const Molecule* molecule = ParseText(parser, text);
  ASSERT_NE(molecule, nullptr);
  const Chain& chain = molecule->chains.at(0);
  EXPECT_EQ(Chars(chain.atoms[0].residueName), "DA  ");
  EXPECT_EQ(Chars(chain.atoms[1].residueName), "A   ");
  EXPECT_EQ(Chars(chain.atoms[2].residueName), "ALA ");
  // The explicit length of 4 keeps the closing NUL in the comparison. The residue's own name ends
  // in that NUL, where its atoms' copies end in a blank.
  EXPECT_EQ(std::string(chain.residues[1].name.data(), 4), std::string("A  \0", 4));
}

TEST_F(PDBTextParserTest, MalformedCoordinatesNameTheRecordAndLineAndGiveNoMolecule) {
  struct Case {
    const char* what;
    std::string bad;
    const char* end;
    const char* kind;
  };
  std::string blankY = AtomLine("HETATM", 3, "O", "HOH", 'A', 3);
  // Offset 38 is column 39, where y starts. Each replacement here is eight characters wide, so the
  // other fields keep their columns.
  blankY.replace(38, 8, "        ");
  std::string huge = AtomLine("ATOM", 3, "O", "HOH", 'A', 3);
  // A well-formed number that is still refused: the largest float is about 3.4e38.
  huge.replace(46, 8, "   1e39 ");
  std::string letters = AtomLine("ATOM", 3, "O", "HOH", 'A', 3);
  letters.replace(30, 8, "  abcdef");
  const Case cases[] = {
      {"blank y", blankY, "\n", "HETATM"},
      {"z beyond a float", huge, "\n", "ATOM"},
      {"letters", letters, "\r\n", "ATOM"},
      {"CR line ends", blankY, "\r", "HETATM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is static and shared by the cases, so it is emptied for the count of one box to
    // belong to this case.
    Boxes().clear();
    // The bad record comes fourth, after HEADER, a good atom and REMARK, so the reported number
    // has to count every line and not just the atoms. With CR LF it stays 4, as the pair is one
    // line end.
    const std::string text = Join({"HEADER    TEST", AtomLine("ATOM", 1, "N", "ALA", 'A', 1), "REMARK", c.bad,
                                   AtomLine("ATOM", 4, "N", "ALA", 'A', 5)},
                                  c.end);
    PDBTextParser parser(m_empty);
    const std::string path = Write(text);
    EXPECT_EQ(parser.Parse(path), nullptr);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], "Notification: Error parsing \"" + path + "\".\n" + c.kind + " record is malformed on line 4.\n");
  }
}

TEST_F(PDBTextParserTest, EmptyOrMissingFileIsReportedAndKeepsThePreviousMolecule) {
  // One parser serves all three paths, so its first molecule has to survive three failures in a
  // row.
  PDBTextParser parser(m_empty);
  const Molecule* first = ParseText(parser, AtomLine("ATOM", 1, "N", "ALA", 'A', 1) + "\n");
  ASSERT_NE(first, nullptr);
  // An empty file, a missing one and a folder are all reported in the same way, as a file of size
  // 0.
  for (const std::string& path : {Write("", "empty.pdb"), m_dir.File("missing.pdb"), m_dir.Path()}) {
    SCOPED_TRACE(path);
    Boxes().clear();
    EXPECT_EQ(parser.Parse(path), nullptr);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], "Notification: Error parsing \"" + path + "\". File size is 0.\n");
    // Compares addresses: the parser still holds the same object, not an equal copy. The caller
    // learns of the failure from the null result, not from GetMolecule.
    EXPECT_EQ(parser.GetMolecule(), first);
  }
}

TEST_F(PDBTextParserTest, ConectRecordsMakeEachBondOnce) {
  // Serials take five columns each, the source in 7-11 and the first partner in 12-16. "CONECT
  // 40   2" has 15 characters, one short of a whole partner field.
  const std::string text = Join({
      AtomLine("ATOM", 1, "N", "ALA", 'A', 1), AtomLine("ATOM", 2, "CA", "ALA", 'A', 1),
      AtomLine("ATOM", 3, "C", "ALA", 'A', 1), AtomLine("HETATM", 40, "FE", "HEM", 'B', 2),
      "CONECT    1    2",            // 1-2
      "CONECT    2    1    3",       // 2-1 again, 2-3
      "CONECT    9    1    2",       // no atom 9: skipped whole
      "CONECT    3   77   40    1",  // no atom 77; 3-40 across chains; 3-1
      "CONECT    3   40",            // once more
      "CONECT   40   2",             // the partner field reaches past the line: not read
      "CONECT   40",                 // too short to be a record
  });
  PDBTextParser parser(m_empty);
  const Molecule* molecule = ParseText(parser, text);
  ASSERT_NE(molecule, nullptr);
  std::vector<std::pair<int64_t, int64_t>> bonds;
  for (const Bond& bond : molecule->bonds) bonds.emplace_back(bond.first.serial, bond.second.serial);
  // The record's own atom comes first and bonds keep the order in which they were stated. 2-1 is
  // dropped because 1-2 exists, so direction does not make a new bond. An unknown partner costs
  // only itself: after 77, the same record still gives 3-40 and 3-1.
  EXPECT_EQ(bonds, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 3}, {3, 40}, {3, 1}}));
  // Bond 2 is 3-40. Its far end carries the iron's own data, found in chain B although the record
  // starts from an atom of chain A.
  EXPECT_EQ(Chars(molecule->bonds[2].second.name), "FE  ");
}

TEST_F(PDBTextParserTest, ResiduesSplitOnSequenceAndChainsJoinByLetter) {
  const std::string text = Join({
      AtomLine("ATOM", 1, "N", "ALA", 'A', 5), AtomLine("ATOM", 2, "N", "GLY", 'A', 6),
      AtomLine("ATOM", 3, "N", "ALA", 'A', 5), AtomLine("ATOM", 4, "N", "SER", 'B', 1),
      "TER", AtomLine("HETATM", 5, "O", "HOH", 'A', 100), AtomLine("HETATM", 6, "O", "HOH", 'A', 101),
  });
  PDBTextParser parser(m_empty);
  const Molecule* molecule = ParseText(parser, text);
  ASSERT_NE(molecule, nullptr);
  ASSERT_EQ(molecule->chains.size(), 2u);
  const Chain& a = molecule->chains[0];
  EXPECT_EQ(Chars(a.id), "A ");
  std::vector<int64_t> sequences;
  for (const Residue& residue : a.residues) sequences.push_back(residue.sequence);
  // A residue begins when the sequence differs from that of the chain's last residue. The second 5
  // is therefore a residue of its own, not joined to the first. Chain A is taken up again after B
  // and TER, and 100 and 101 are appended to it.
  EXPECT_EQ(sequences, (std::vector<int64_t>{5, 6, 5, 100, 101}));
  EXPECT_EQ(a.atoms.size(), 5u);
  EXPECT_EQ(a.atoms.back().serial, 6);
  EXPECT_EQ(Chars(molecule->chains[1].id), "B ");
  EXPECT_EQ(molecule->chains[1].atoms.size(), 1u);
}

// Atoms of chain A, then B, then A again, including a return to A's last
// residue: every residue ends with one pass of the dictionary over all its
// atoms, none left out and none connected twice.
TEST_F(PDBTextParserTest, EveryResidueIsConnectedOnceWhateverTheChainOrder) {
  // The serial is taken by reference so that numbering runs on from one part to the next. Calls
  // inside a braced list are made from left to right, which gives rising serials in file order.
  auto residue = [](int& serial, char chain, int sequence, std::vector<const char*> names) {
    std::vector<std::string> lines;
    for (const char* name : names) lines.push_back(AtomLine("ATOM", serial++, name, "ALA", chain, sequence));
    return lines;
  };
  int serial = 1;
  std::vector<std::string> lines;
  for (auto part : {residue(serial, 'A', 1, {"N", "CA", "C", "O", "CB"}), residue(serial, 'A', 2, {"N", "CA"}),
                    residue(serial, 'B', 1, {"N", "CA", "C", "O", "CB"}), residue(serial, 'A', 2, {"C", "O", "CB"}),
                    residue(serial, 'B', 2, {"N", "CA", "C", "O", "CB"}), residue(serial, 'A', 3, {"N", "CA", "C", "O", "CB"}),
                    residue(serial, 'B', 2, {"OXT"})}) {
    lines.insert(lines.end(), part.begin(), part.end());
  }
  // Declared before the parser, so it is destroyed after it.
  const HetDictionary dictionary = ScriptDictionary("one");
  PDBTextParser parser(dictionary);
  const Molecule* molecule = ParseText(parser, Join(lines));
  ASSERT_NE(molecule, nullptr);
  ASSERT_EQ(molecule->chains.size(), 2u);
  for (const Chain& chain : molecule->chains) {
    for (const Residue& residue : chain.residues) {
      SCOPED_TRACE(Chars(chain.id) + std::to_string(residue.sequence));
      // One pass over the script's ALA: N-CA, CA-N, CA-C, CA-CB, C-O.
      std::vector<std::string> names;
      for (const Bond& bond : residue.bonds) names.push_back(Trim(Chars(bond.first.name)) + "-" + Trim(Chars(bond.second.name)));
      // Compares order and repeats too. If A 2 were connected when the file first turns to chain
      // B, it would hold just N and CA and get two of the five bonds; a second pass at the end
      // would list some twice. N-CA and CA-N both stay: unlike CONECT bonds, the dictionary's are
      // not merged by direction.
      EXPECT_EQ(names, (std::vector<std::string>{"N-CA", "CA-N", "CA-C", "CA-CB", "C-O"}));
    }
  }
  // A 2 collects 2 + 3 atoms from its two parts, and B 2 collects 5 + 1. The late OXT adds an atom
  // but no bond, since this dictionary's ALA does not list it.
  EXPECT_EQ(molecule->chains[0].residues.size(), 3u);
  EXPECT_EQ(molecule->chains[0].residues[1].atoms.size(), 5u);
  EXPECT_EQ(molecule->chains[1].residues.size(), 2u);
  EXPECT_EQ(molecule->chains[1].residues[1].atoms.size(), 6u);
}

TEST_F(PDBTextParserTest, HostileFilesNeverCrash) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(192);
  std::string binary(1 << 16, '\0');
  for (char& byte : binary) byte = char(random());
  std::string nuls = AtomLine("ATOM", 1, "N", "ALA", 'A', 1);
  // Offsets 8, 13 and 19 fall in the serial, name and residue name columns. The coordinates stay
  // intact, so the atom is still expected to be read.
  nuls[8] = '\0';
  nuls[13] = '\0';
  nuls[19] = '\0';
  const std::string longLine = "ATOM  " + std::string(10 << 20, 'x') + "\n";
  // Read by column, the serial is "12345" and the sequence "7890". The x field, columns 31-38,
  // holds " ALA A12", which is no number.
  const std::string digits = "ATOM  12345678901234567890 N   ALA A12345678901234567890   1.000   2.000   3.000\n";
  struct Case {
    const char* what;
    std::string text;
    bool molecule;
    // The value size_t(-1) means the count is not checked, as for the random bytes.
    size_t atoms;
  };
  const Case cases[] = {
      {"binary", binary, true, size_t(-1)},
      {"NUL bytes in a record", nuls + "\n" + std::string("CONECT\0\0\0\0\0", 11) + "\n", true, 1},
      {"a 10 MB line", longLine + AtomLine("ATOM", 1, "N", "ALA", 'A', 1) + "\n", false, 0},
      // the fixed columns cut the numbers short; the shifted coordinates do not read
      {"20-digit serial and sequence", digits, false, 0},
      {"only CR, no records", std::string(5000, '\r'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Boxes().clear();
    PDBTextParser parser(ShippedDictionary());
    const Molecule* molecule = ParseText(parser, c.text);
    // Bytes without any record still give a molecule, just one with no atoms. Only a file of size
    // 0 is treated as empty.
    EXPECT_EQ(molecule != nullptr, c.molecule);
    if (molecule && c.atoms != size_t(-1)) {
      size_t atoms = 0;
      for (const Chain& chain : molecule->chains) atoms += chain.atoms.size();
      EXPECT_EQ(atoms, c.atoms);
    }
    if (!c.molecule) {
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_NE(Boxes()[0].find("ATOM record is malformed on line 1."), std::string::npos);
    }
  }
}

// Cancelled from another thread in the middle of a parse (when the first
// residue is connected), the parse returns null; so does every later one.
PDBTextParser* g_cancelTarget = nullptr;
// Makes the hook act once. The test also reads it afterwards, to be sure that the cancel happened
// during the parse.
bool g_cancelled = false;

void CancelOnFirstLog(const char*, va_list) {
  if (!g_cancelTarget || g_cancelled) return;
  // Set before the thread starts, so a message logged from here on cannot start a second one.
  g_cancelled = true;
  std::thread canceller = Platform::StartThread("cancel", [] { g_cancelTarget->Cancel(); });
  // The wait makes the test repeatable: Cancel has returned before the parse goes on, so the point
  // at which it stops does not depend on thread timing.
  canceller.join();
}

TEST_F(PDBTextParserTest, CancelFromAnotherThreadReturnsNull) {
  std::vector<std::string> lines;
  // Each atom has a sequence of its own, which makes 200 residues. The dictionary is empty, so UNK
  // has no entry in it.
  for (int i = 1; i <= 200; ++i) lines.push_back(AtomLine("ATOM", i, "N", "UNK", 'A', i));
  PDBTextParser parser(m_empty);
  const std::string path = Write(Join(lines));
  // The target is set before the hook goes in and cleared after the hook is taken out. No
  // assertion that could leave the test stands in between, so the hook cannot stay installed with
  // a pointer to a parser that is gone.
  g_cancelTarget = &parser;
  g_cancelled = false;
  const LoggingFuncType previous = LoggingFunc;
  LoggingFunc = &CancelOnFirstLog;
  const Molecule* molecule = parser.Parse(path);
  LoggingFunc = previous;
  g_cancelTarget = nullptr;
  EXPECT_TRUE(g_cancelled);
  EXPECT_EQ(molecule, nullptr);
  // Stopped early: the residues after the cancel were never read.
  ASSERT_NE(parser.GetMolecule(), nullptr);
  // Null is what Parse returns, while GetMolecule still shows the part that was read. The bounds
  // leave some slack: the lines are equally long, so five residues of 200 are 2.5 percent of the
  // file.
  EXPECT_LT(parser.GetMolecule()->chains.at(0).residues.size(), 5u);
  EXPECT_LT(parser.GetParsePercentage(), 10);
  // The hook is gone by now, so this null comes from the earlier Cancel, which lasts for the life
  // of the parser. Neither of the two parses raises a message box, as cancelling is not an error.
  EXPECT_EQ(parser.Parse(path), nullptr);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(PDBTextParserTest, EachParseReplacesTheMolecule) {
  PDBTextParser parser(m_empty);
  const Molecule* first = ParseText(parser, AtomLine("ATOM", 1, "N", "ALA", 'A', 1) + "\n");
  ASSERT_NE(first, nullptr);
  const Molecule* second = parser.Parse(Write(AtomLine("ATOM", 2, "N", "ALA", 'B', 1) + "\n", "second.pdb"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(parser.GetMolecule(), second);
  // A single chain, B, shows that nothing of the first file was carried over. From here on the
  // test uses just the second pointer.
  ASSERT_EQ(second->chains.size(), 1u);
  EXPECT_EQ(Chars(second->chains[0].id), "B ");
}

// The only test of this program that uses the process-wide dictionary: it
// comes from the resources, loaded once while eight parsers start together.
class PDBTextParserResources : public vxtest::ResourceTest {};

TEST_F(PDBTextParserResources, ConcurrentParsersShareTheResourceDictionary) {
  vxtest::TempDir dir;
  ASSERT_ORACLE_OK(vxtest::RunOracle("het_dictionary.py", {"one", dir.File("header"), dir.File("body")}));
  // Both resources have to be in place before the first parser without a dictionary of its own
  // starts, because the shared one is loaded once.
  WriteResource("het_dictionary_header", vxtest::ReadFile(dir.File("header")));
  WriteResource("het_dictionary", vxtest::ReadFile(dir.File("body")));
  std::vector<std::string> lines;
  int serial = 1;
  for (int residue = 1; residue <= 50; ++residue) {
    for (const char* name : {"N", "CA", "C", "O", "CB"}) lines.push_back(AtomLine("ATOM", serial++, name, "ALA", 'A', residue));
  }
  const std::string path = dir.File("chain.pdb");
  vxtest::WriteFile(path, Join(lines));
  constexpr size_t kParsers = 8;
  // Each thread adds to its own element and the vector is not resized, so no lock is needed. A
  // parse that returns null leaves 0 there and fails the comparison.
  std::vector<size_t> bonds(kParsers, 0);
  Platform::RunOnThreads("pdb", kParsers, [&](size_t i) {
    PDBTextParser parser;
    if (const Molecule* molecule = parser.Parse(path)) {
      for (const Residue& residue : molecule->chains.at(0).residues) bonds[i] += residue.bonds.size();
    }
  });
  // This dictionary gives a full ALA five bonds, so 50 residues make 250 in each of the eight
  // parsers. A parser that had started with a half-loaded dictionary would come out lower.
  EXPECT_EQ(bonds, std::vector<size_t>(kParsers, 50 * 5));
}

}  // namespace
