// The molecule readers of the metadata accessor on a LevelDB folder that
// python3-plyvel wrote: placement matrices under a prefix and embedded
// molecule records.
#include <gtest/gtest.h>
#include <leveldb/options.h>

#include <glm/mat4x4.hpp>
#include <map>
#include <stdexcept>
#include <string>

#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "projectfileio/detail/binaryio.h"
#include "projectfileio/dbaccessor.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using ProjectIO::DBAccessor;

// Keys: two placements (one with an empty value), a short placement of
// another experiment, and the independent writer's sample record embedded.
constexpr const char* kWriteProject = R"(
import struct, sys, plyvel
sys.path.insert(0, sys.argv[2])
import molecule_record
db = plyvel.DB(sys.argv[1], create_if_missing=True)
db.put(b"e1::pdb::1ABC", struct.pack("<16f", *range(1, 17)))
db.put(b"e1::pdb::2XYZ", b"")
db.put(b"e1::pdb::3DEF", struct.pack("<16f", *([0.5] * 16)))
db.put(b"e1::pdbx", struct.pack("<16f", *([9] * 16)))
db.put(b"e2::pdb::1ABC", b"\0" * 10)
db.put(b"e1::embeddedPDBs::1ABC", molecule_record.sample(1))
db.close()
)";

// Each test gets its own folder, which a Python process fills and closes before the accessor opens
// it, because LevelDB lets only one process hold a database at a time.
class DBAccessorMolecules : public ::testing::Test {
 protected:
  void SetUp() override {
    const vxtest::ProcessResult written =
        vxtest::RunPython(kWriteProject, {m_dir.File("db"), VOXENTA_ORACLES_DIR});
    ASSERT_ORACLE_OK(written);
    m_db.SetPath(m_dir.File("db"));
    // Default options leave create_if_missing off, so they do not ask for an empty database in
    // place of a missing one.
    leveldb::Options options;
    std::string error;
    ASSERT_TRUE(m_db.Open(options, &error)) << error;
  }

  // Declared before the accessor and so destroyed after it.
  vxtest::TempDir m_dir;
  DBAccessor m_db;
};

TEST_F(DBAccessorMolecules, PlacementsUnderAPrefixSkipEmptyValues) {
  std::map<std::string, glm::mat4> mats{{"stale", glm::mat4(3.0f)}};
  // The trailing "::" keeps "e1::pdbx" out. Three keys match and the empty one is skipped, which
  // leaves two; the stale entry must be gone as well.
  EXPECT_TRUE(m_db.GetMat4sWithPrefix("e1::pdb::", mats));
  ASSERT_EQ(mats.size(), 2u);
  const glm::mat4& first = mats.at("e1::pdb::1ABC");
  for (int column = 0; column < 4; ++column) {
    // The sixteen floats fill the matrix column by column: column 2, row 1 holds 2 * 4 + 1 + 1 =
    // 10.
    for (int row = 0; row < 4; ++row) EXPECT_EQ(first[column][row], float(column * 4 + row + 1));
  }
  // glm::mat4(0.5f) would set only the diagonal, so the four columns are spelled out.
  EXPECT_EQ(mats.at("e1::pdb::3DEF"), glm::mat4(glm::vec4(0.5f), glm::vec4(0.5f), glm::vec4(0.5f), glm::vec4(0.5f)));
  // A value too short for a matrix is the serialiser's error.
  EXPECT_THROW(m_db.GetMat4sWithPrefix("e2::pdb::", mats), std::runtime_error);
  // No key matching is not an error: the call returns true and the map ends up empty.
  EXPECT_TRUE(m_db.GetMat4sWithPrefix("e3::pdb::", mats));
  EXPECT_TRUE(mats.empty());
}

TEST_F(DBAccessorMolecules, EmbeddedRecordReadsBackAsWritten) {
  vxtest::TempDir out;
  const vxtest::ProcessResult sample = vxtest::RunOracle("molecule_record.py", {"write", out.File("sample.bin")});
  ASSERT_ORACLE_OK(sample);
  Molecule fallback;
  fallback.name = "fallback";
  const Molecule molecule = m_db.GetMolecule("e1::embeddedPDBs::1ABC", fallback);
  ASSERT_EQ(molecule.name, "1ABC");
  ASSERT_EQ(molecule.chains.size(), 2u);
  EXPECT_EQ(molecule.chains[0].residues.size(), 2u);
  EXPECT_EQ(molecule.bonds.size(), 1u);
  // Writing the molecule out again and comparing bytes also covers the fields that the counts
  // above leave out.
  QX::FileHandle record = ProjectIO::detail::NewMemoryFile();
  QX::Serialise(record, molecule);
  EXPECT_EQ(std::string(record.GetPointerConst(), record.GetSize()), vxtest::ReadFile(out.File("sample.bin")));

  EXPECT_EQ(m_db.GetMolecule("e1::embeddedPDBs::2XYZ", fallback).name, "fallback");
  // The explicit length keeps the zero bytes, where a plain C string would end after the first
  // byte. A record that is present but unreadable throws; the fallback is for absent keys.
  m_db.Put("e1::embeddedPDBs::9BAD", std::string("\1\0\0\0\4\0\0\0", 8));
  EXPECT_THROW(m_db.GetMolecule("e1::embeddedPDBs::9BAD", fallback), std::runtime_error);
}

}  // namespace
