// The parser base: element styles, and residue bonds from HET dictionaries
// written by an independent script (tests/oracles/het_dictionary.py) and
// from the one the data archive ships.
#include "molecules/moleculeparser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "molecules/pdbtextparser.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"
#include "moleculesupport.h"

namespace {

using moleculetest::Chars;

// The tests push residues and atoms through a PDBTextParser, which stands for the parser base, and
// compare what it fills in. A dictionary comes from the script or the archive, and the parser is
// built on it. MakeResidue supplies a residue whose bonds are still empty, ConnectResidue adds
// them, and BondNames flattens them to text so that order and repeats count in the comparison. The
// script's two files are read into strings before their temporary folder goes out of scope.
HetDictionary ScriptDictionary(const std::string& kind) {
  vxtest::TempDir dir;
  const vxtest::ProcessResult result =
      vxtest::RunOracle("het_dictionary.py", {kind, dir.File("header"), dir.File("body")});
  EXPECT_ORACLE_OK(result);
  return HetDictionary(vxtest::ReadFile(dir.File("header")), vxtest::ReadFile(dir.File("body")));
}

// The copy has no bounds check, so a name may have at most the four characters of the array. A
// shorter one leaves the remaining characters at their defaults.
Atom NamedAtom(const std::string& name, int64_t serial) {
  Atom atom;
  std::copy(name.begin(), name.end(), atom.name.begin());
  atom.serial = serial;
  return atom;
}

// Serials count from 1 in list order, so a bond's atoms can be traced back to their place in the
// list: the second name given has serial 2.
Residue MakeResidue(const std::string& name, const std::vector<std::string>& atomNames) {
  Residue residue;
  std::copy(name.begin(), name.end(), residue.name.begin());
  int64_t serial = 1;
  for (const std::string& atom : atomNames) residue.atoms.push_back(NamedAtom(atom, serial++));
  return residue;
}

// "first-second" names of the bonds, names trimmed.
std::vector<std::string> BondNames(const Residue& residue) {
  // Trims both ends, so " CA " becomes "CA" and "HD21" stays as it is. An all-blank name becomes
  // empty: the first erase removes everything and the second then starts at 0.
  auto trim = [](const std::array<char, 4>& name) {
    std::string text = Chars(name);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  std::vector<std::string> names;
  for (const Bond& bond : residue.bonds) names.push_back(trim(bond.first.name) + "-" + trim(bond.second.name));
  return names;
}

TEST(MoleculeParserStyles, OneTableOfSixteenStylesAndTheDefault) {
  struct Case {
    const char* symbol;
    uint32_t red, green, blue;
    float radius;
  };
  const Case cases[] = {
      {"C ", 35, 35, 35, 0.85f},    {"CA", 61, 255, 0, 0.9f},    {"CO", 240, 144, 160, 0.9f},
      {"CU", 200, 128, 51, 0.9f},   {"FE", 224, 102, 51, 0.9f},  {"H ", 255, 255, 255, 0.6f},
      {"K ", 143, 64, 212, 0.9f},   {"MG", 138, 255, 0, 0.9f},   {"MN", 156, 122, 199, 0.9f},
      {"N ", 135, 200, 255, 0.775f}, {"NA", 171, 92, 242, 0.9f},  {"O ", 255, 13, 13, 0.76f},
      {"P ", 254, 128, 0, 0.9f},    {"S ", 255, 255, 48, 0.9f},  {"V ", 166, 166, 171, 0.9f},
      {"ZN", 125, 128, 176, 0.9f},
      // not left-justified, unknown: the default style with a blank symbol
      {" C", 0, 204, 0, 0.9f},      {"XE", 0, 204, 0, 0.9f},
      // symbols sharing a styled slot: a blank one and "CV" (slots of "V " and "C ")
      {"  ", 0, 204, 0, 0.9f},      {"CV", 0, 204, 0, 0.9f},
  };
  // Styling is tested without any residue data, so an empty dictionary is enough.
  const HetDictionary empty;
  PDBTextParser parser(empty);
  std::set<int> slots;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    Atom atom;
    parser.ApplyElementStyle(atom, {c.symbol[0], c.symbol[1]});
    // Green 204 occurs only in the default rows and so marks them. A new styled row with green 204
    // would be taken for the default.
    const bool styled = c.green != 204;
    EXPECT_EQ(Chars(atom.element.symbol), styled ? std::string(c.symbol) : "  ");
    EXPECT_EQ(atom.element.red, c.red);
    EXPECT_EQ(atom.element.green, c.green);
    EXPECT_EQ(atom.element.blue, c.blue);
    EXPECT_FLOAT_EQ(atom.element.radius, c.radius);
    // Default rows stay out of the set because they may share a slot with a styled symbol.
    if (styled) slots.insert(MoleculeParser::StyleSlot({c.symbol[0], c.symbol[1]}));
  }
  // The set drops repeats, so 16 entries mean that no two styled symbols share a slot.
  EXPECT_EQ(slots.size(), 16u);
  EXPECT_EQ(MoleculeParser::StyleSlot({'C', ' '}), 148);
  EXPECT_EQ(MoleculeParser::StyleSlot({'Z', 'N'}), 657);
}

TEST(MoleculeParserHet, ScriptDictionaryGivesBondsInDictionaryOrder) {
  const HetDictionary dictionary = ScriptDictionary("full");
  PDBTextParser parser(dictionary);
  // PDB names with the leading blank match the dictionary's left-justified
  // ones; a four-letter name matches all four letters.
  Residue ala = MakeResidue("ALA", {" N  ", " CA ", " C  ", " O  ", " CB ", "HD21"});
  // N-CA comes from the entry's N and CA-N from its CA, which is why both directions are expected.
  parser.ConnectResidue(ala);
  // N-CA is listed under both atoms, so it comes twice; XX and ZZ are not in
  // the residue and give nothing.
  EXPECT_EQ(BondNames(ala), (std::vector<std::string>{"N-CA", "CA-N", "CA-C", "CA-CB", "C-O", "HD21-CB"}));
  // Bonds hold copies of the residue's atoms.
  EXPECT_EQ(ala.bonds[0].first.serial, 1);
  EXPECT_EQ(ala.bonds[0].second.serial, 2);

  Residue gly = MakeResidue("GLY", {" N  ", " CA ", " C  "});
  parser.ConnectResidue(gly);
  // GLY has an entry in the "full" dictionary, as the bisection test shows, so the empty list is
  // not the result of a failed lookup.
  EXPECT_TRUE(gly.bonds.empty());

  // A blank that is not leading does not match: "CA  " is not " CA ".
  Residue shifted = MakeResidue("ALA", {"N   ", "CA  ", "C   "});
  parser.ConnectResidue(shifted);
  // Left-justified names give the same bonds as before among N, CA and C. The bonds to CB and O
  // drop out because those atoms are not in this residue.
  EXPECT_EQ(BondNames(shifted), (std::vector<std::string>{"N-CA", "CA-N", "CA-C"}));
}

TEST(MoleculeParserHet, BisectionFindsEveryEntryAndNothingElse) {
  struct Case {
    const char* kind;
    std::vector<std::string> present;
  };
  // Sizes 0, 1, 2 and 3 cover the search's edge cases: no entry, a single one, and even and odd
  // counts.
  const Case cases[] = {
      {"empty", {}},
      {"one", {"ALA"}},
      {"two", {"ALA", "GLY"}},
      {"full", {"ALA", "GLY", "MID"}},
  };
  // The absent names fall before, between and after the entries: in "full", BBB lies between ALA
  // and GLY. The bytes 0x01 and 0xff test the ends of the ordering, where signed and unsigned
  // characters compare differently.
  const std::vector<std::string> probes{"AAA", "ALA", "BBB", "GLY", "HHH", "MID", "ZZZ", "\x01\x01\x01", "\xff\xff\xff"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const HetDictionary dictionary = ScriptDictionary(c.kind);
    // One parser serves both rounds; a new one per round would start without the earlier answers.
    // Names that are absent are asked for twice as well.
    PDBTextParser parser(dictionary);
    for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
      for (const std::string& probe : probes) {
        const bool expected = std::find(c.present.begin(), c.present.end(), probe) != c.present.end();
        const auto entry = parser.FindHetEntry(probe.c_str());
        EXPECT_EQ(entry.has_value(), expected) << probe;
        if (entry) {
          // The length is given because the entry's name is a character array that need not end in
          // a zero byte.
          EXPECT_EQ(std::string(entry->name.data(), 3), probe);
        }
      }
    }
  }
}

TEST(MoleculeParserHet, NotFoundResidueIsLoggedAndGetsNoBonds) {
  const HetDictionary dictionary = ScriptDictionary("one");
  PDBTextParser parser(dictionary);
  // The capture has to exist before ConnectResidue runs, since that call writes the message.
  vxtest::LogCapture log;
  Residue unknown = MakeResidue("UNK", {" N  ", " CA "});
  parser.ConnectResidue(unknown);
  EXPECT_TRUE(unknown.bonds.empty());
  EXPECT_TRUE(log.Contains("Residue information for \"UNK\" not found in HET Dictionary")) << log.Text();
}

TEST(MoleculeParserHet, DamagedDictionaryFindsNothingAndReadsNothingPastItsEnd) {
  const HetDictionary dictionary = ScriptDictionary("damaged");
  EXPECT_EQ(dictionary.EntryCount(), 4u);  // the cut fifth entry is not one
  PDBTextParser parser(dictionary);
  vxtest::LogCapture log;
  for (const char* name : {"ALA", "GLY", "MID", "SER", "VAL"}) {
    SCOPED_TRACE(name);
    // Being counted does not make an entry usable: the four counted entries and the cut one are
    // all refused, and ConnectResidue then adds nothing.
    EXPECT_FALSE(parser.FindHetEntry(name));
    Residue residue = MakeResidue(name, {" N  ", " CA ", " C  ", " O  ", " CB "});
    parser.ConnectResidue(residue);
    EXPECT_TRUE(residue.bonds.empty());
  }
}

TEST(MoleculeParserHet, CancelStopsConnecting) {
  const HetDictionary dictionary = ScriptDictionary("one");
  PDBTextParser parser(dictionary);
  // The cancel comes before connecting. ALA is in this dictionary, so the empty bond list is not
  // due to a missing entry.
  parser.Cancel();
  EXPECT_TRUE(parser.Cancelled());
  Residue ala = MakeResidue("ALA", {" N  ", " CA ", " C  ", " O  ", " CB "});
  parser.ConnectResidue(ala);
  EXPECT_TRUE(ala.bonds.empty());
}

// The dictionary in data.qx gives every residue of the text table exactly
// the bonds the table lists, in its order.
TEST(MoleculeParserHet, ShippedDictionaryMatchesItsTextTable) {
  QX::ZipReader archive(QX::FileHandle(new QX::StdioFile(VOXENTA_DATA_ARCHIVE, QX::IFile::FILE_READ)));
  ASSERT_TRUE(archive.IsValid());
  const QX::FileHandle header = archive.OpenFile("het_dictionary_header");
  const QX::FileHandle body = archive.OpenFile("het_dictionary");
  ASSERT_TRUE(header.Valid() && body.Valid());
  const HetDictionary dictionary(header.ReadAll(), body.ReadAll());
  PDBTextParser parser(dictionary);

  // residue -> atoms in first-seen order, and its bonds in table order
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> table;
  std::ifstream text(std::string(VOXENTA_DATA_DIR) + "/molecules/het_dictionary.txt");
  ASSERT_TRUE(text);
  for (std::string line; std::getline(text, line);) {
    // Cuts a comment off. Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string residue;
    if (!(fields >> residue)) continue;
    // Indexing creates the residue on first sight, so several lines for one residue would add to
    // the same lists.
    auto& [atoms, bonds] = table[residue];
    for (std::string token; fields >> token;) {
      // "N-CA" gives the atoms N and CA and one bond, while a token without a dash gives an atom
      // and no bond.
      const size_t dash = token.find('-');
      for (const std::string& atom : {token.substr(0, dash), dash == std::string::npos ? "" : token.substr(dash + 1)}) {
        if (!atom.empty() && std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
      }
      if (dash != std::string::npos) bonds.push_back(token);
    }
  }
  const std::vector<std::string> aminoAcids{"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
                                            "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"};
  // These checks keep a table that was read as empty or partial from passing the loop below with
  // little or nothing compared.
  for (const std::string& name : aminoAcids) ASSERT_TRUE(table.count(name)) << name;
  for (const char* name : {"DA", "DC", "DG", "DT", "A", "C", "G", "U", "HOH"}) ASSERT_TRUE(table.count(name));
  // The loop below asks only for residues of the table, so the count is what reveals extra
  // dictionary entries.
  EXPECT_EQ(dictionary.EntryCount(), table.size());

  for (const auto& [name, entry] : table) {
    SCOPED_TRACE(name);
    std::vector<std::string> pdbNames;
    // Builds the four-character PDB form: "CA" becomes " CA   " and is cut to " CA ". A
    // four-letter name fills the field and gets no leading blank.
    for (const std::string& atom : entry.first) pdbNames.push_back(atom.size() < 4 ? (" " + atom + "   ").substr(0, 4) : atom);
    Residue residue = MakeResidue((name + "   ").substr(0, 3), pdbNames);
    parser.ConnectResidue(residue);
    // The table lists each bond once; the records list it under its first atom.
    std::vector<std::string> expected;
    // Regroups the bonds by first atom in first-seen order. A table line "N-CA C-O CA-C" has the
    // atoms N, CA, C, O and so gives N-CA, CA-C, C-O.
    for (const std::string& atom : entry.first) {
      for (const std::string& bond : entry.second) {
        if (bond.substr(0, bond.find('-')) == atom) expected.push_back(bond);
      }
    }
    EXPECT_EQ(BondNames(residue), expected);
    // Equal sizes show that the regrouping lost no bond and repeated none.
    EXPECT_EQ(expected.size(), entry.second.size());
  }
}

}  // namespace
