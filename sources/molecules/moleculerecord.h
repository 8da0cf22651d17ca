// The molecule record: one Molecule as a binary record through
// QX::Serialiser (layout in docs/molecule_record.md). The same record is a
// molecule cache file "<ID>.bin" and the project value
// "<experiment>::embeddedPDBs::<ID>".
//
//   QX::Serialise(file, molecule);    // writes one record at the position
//   QX::Deserialise(file, molecule);  // reads one back
#pragma once

#include <string>

#include "molecules/molecule.h"
#include "qxframework/qxfilesystem/serialiser.h"

// Writes the name, the chains (atoms, then residues with their bonds and
// atoms) and the molecule's bonds; every record starts with version 1.
void WriteRecord(QX::Serialiser& serialiser, const Molecule& molecule);
// Replaces the name, chains and bonds; the display fields are left alone.
// Versions are read and not checked. A count or length that the rest of the
// stream cannot hold is refused before anything is allocated for it; a short
// or damaged record throws the serialiser's IO error, leaving what was read.
void ReadRecord(QX::Serialiser& serialiser, Molecule& molecule);

// The one spelling of a molecule ID in file names: ASCII letters upper-cased,
// every other byte kept ("1abc" and "1Abc" both name "1ABC.bin").
std::string NormalisedMoleculeId(const std::string& id);

// Reads the cache file "<ID>.bin" of the ProgramData location, under the
// normalised ID, into molecule. The id must be one plain file name
// (QX::FileSystem::IsPlainName): another is refused with a log line, so no
// other file is ever read. False when the id is refused or there is no such
// file; a damaged file throws the IO error.
bool ReadCachedMolecule(const std::string& id, Molecule& molecule);

// Writes the molecule as the cache file "<ID>.bin" of the ProgramData
// location, under the normalised ID: into a private temporary file beside
// it, synced, then renamed over it, so an earlier cache file stays whole
// until the new one is complete. False, logged, when the id is refused or the
// file cannot be written (nothing of this call is left behind then).
bool WriteCachedMolecule(const std::string& id, const Molecule& molecule);
