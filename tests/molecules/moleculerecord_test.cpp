// The molecule record against records written by an independent writer
// (tests/oracles/molecule_record.py), and damaged records.
#include "molecules/moleculerecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Records are read and written entirely in memory and checked against bytes from an independent
// script. SampleRecord fetches those bytes, Read turns them into a Molecule and Write turns a
// Molecule back into bytes, so a round trip can be compared byte for byte. The damage tests cut or
// patch the same sample and call Deserialise directly, because they expect it to throw.
template <size_t N>
std::string Chars(const std::array<char, N>& chars) {
  // The explicit length keeps zero bytes, which a residue name may contain.
  return std::string(chars.data(), N);
}

std::string SampleRecord(int version = 1) {
  vxtest::TempDir dir;
  const std::string path = dir.File("sample.bin");
  const vxtest::ProcessResult result =
      vxtest::RunOracle("molecule_record.py", {"write", path, std::to_string(version)});
  EXPECT_ORACLE_OK(result);
  return vxtest::ReadFile(path);
}

Molecule Read(const std::string& bytes) {
  QX::FileHandle file(new QX::MemoryFile(bytes.data(), bytes.size()));
  Molecule molecule;
  QX::Deserialise(file, molecule);
  // The read must end exactly at the last byte; leftover bytes would mean that reader and writer
  // disagree on the layout.
  EXPECT_EQ(file.Tell(), bytes.size());
  return molecule;
}

std::string Write(const Molecule& molecule) {
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialise(file, molecule);
  // The bytes are copied out with their size while the file still exists, since a record contains
  // zero bytes.
  return std::string(file.GetPointerConst(), file.GetSize());
}

TEST(MoleculeRecord, IndependentRecordReadsIntoTheModelAndWritesBackUnchanged) {
  const std::string record = SampleRecord();
  // The patched offsets in the hostile-count test depend on this sample's layout, so a change in
  // size shows up here first.
  ASSERT_EQ(record.size(), 732u);
  const Molecule molecule = Read(record);

  EXPECT_EQ(molecule.name, "1ABC");
  ASSERT_EQ(molecule.chains.size(), 2u);
  const Chain& a = molecule.chains[0];
  EXPECT_EQ(Chars(a.id), "A ");
  ASSERT_EQ(a.atoms.size(), 3u);
  ASSERT_EQ(a.residues.size(), 2u);
  EXPECT_TRUE(molecule.chains[1].atoms.empty() && molecule.chains[1].residues.empty());

  const Atom& iron = a.atoms[2];
  EXPECT_EQ(Chars(iron.name), "FE  ");
  // This serial needs more than 32 bits, so a narrower field would lose it.
  EXPECT_EQ(iron.serial, int64_t(1) << 40);
  EXPECT_EQ(iron.residueSequence, 12);
  EXPECT_EQ(iron.position, glm::vec3(0.0f, 0.0f, 9.5f));
  EXPECT_EQ(Chars(iron.element.symbol), "FE");
  EXPECT_EQ(glm::uvec3(iron.element.red, iron.element.green, iron.element.blue), glm::uvec3(224, 102, 51));
  EXPECT_FLOAT_EQ(iron.element.radius, 0.9f);
  EXPECT_FALSE(iron.handle);
  // Only three characters of a residue name are stored: the fourth reads
  // back as the defaults (a space on an atom, a zero byte on a residue).
  EXPECT_EQ(Chars(a.atoms[0].residueName), "ALA ");
  EXPECT_EQ(Chars(a.residues[1].name), std::string("   \0", 4));
  EXPECT_EQ(a.residues[0].sequence, -7);
  ASSERT_EQ(a.residues[0].bonds.size(), 1u);
  EXPECT_EQ(Chars(a.residues[0].bonds[0].second.name), " CA ");
  EXPECT_EQ(a.residues[0].atoms.size(), 2u);
  ASSERT_EQ(molecule.bonds.size(), 1u);
  EXPECT_EQ(molecule.bonds[0].second.serial, int64_t(1) << 40);

  EXPECT_EQ(vxtest::Hex(Write(molecule)), vxtest::Hex(record));
  // Versions are read, not checked: the writer always writes 1.
  EXPECT_EQ(vxtest::Hex(Write(Read(SampleRecord(7)))), vxtest::Hex(record));
}

TEST(MoleculeRecord, EmptyMoleculeIsItsHeaderOnly) {
  Molecule molecule;
  molecule.name = "X";
  const std::string record = Write(molecule);
  // Version, name length, one name character, chain count and bond count: 17 bytes.
  EXPECT_EQ(record.size(), 4u + 4u + 1u + 4u + 4u);
  EXPECT_EQ(Read(record).name, "X");
}

TEST(MoleculeRecord, TruncatedRecordsThrowTheIOError) {
  const std::string record = SampleRecord();
  // Cuts at every length from 0 to 731, so the end falls once inside or before each field.
  for (size_t length = 0; length < record.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string cut = record.substr(0, length);
    QX::FileHandle file(new QX::MemoryFile(cut.data(), cut.size()));
    Molecule molecule;
    try {
      QX::Deserialise(file, molecule);
      ADD_FAILURE() << "read a truncated record";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
    }
  }
}

// Counts and lengths past the record's bytes are refused by the IO error
// before anything is sized for them (a bad_alloc or a sanitizer report
// otherwise).
TEST(MoleculeRecord, HostileCountsAreRefusedBeforeAllocating) {
  const std::string record = SampleRecord();
  // The record ends with its single molecule bond of 130 bytes, preceded by the 4-byte count: 732
  // - 4 - 130 = 598.
  const size_t moleculeBondCount = record.size() - 4 - 130;
  // The chain count sits at 12, after 4 bytes of version, 4 of length and the 4 of "1ABC". Besides
  // huge and negative values there are small excesses, such as 3 chains where the record holds 2,
  // which only running out of bytes can reveal.
  const struct {
    const char* field;
    size_t offset;
    int32_t value;
  } cases[] = {
      {"name length", 4, 0x7fffffff},
      {"name length", 4, -1},
      {"chain count", 12, 0x7fffffff},
      {"chain count", 12, -5},
      {"chain count", 12, 3},
      {"first chain's atom count", 22, 0x10000000},
      {"first chain's atom count", 22, 12},
      {"molecule bond count", moleculeBondCount, 2},
      {"molecule bond count", moleculeBondCount, 0x7fffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    std::string hostile = record;
    // memcpy is used because an offset such as 22 is not aligned for a 4-byte integer.
    std::memcpy(hostile.data() + c.offset, &c.value, 4);
    QX::FileHandle file(new QX::MemoryFile(hostile.data(), hostile.size()));
    Molecule molecule;
    EXPECT_THROW(
        {
          try {
            QX::Deserialise(file, molecule);
          } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
            // Rethrown after the text check because EXPECT_THROW needs to see the exception
            // itself.
            throw;
          }
        },
        std::runtime_error);
  }
}

}  // namespace
