// Part of the module _pyvoxenta: molecules read from PDB text files and
// mmCIF files. A script makes a PDBTextParser or an MMCIFMoleculeParser and
// calls Parse; the Molecule it returns
// belongs to the parser and lives until the parser's next Parse or its end,
// so a script keeps the parser while it reads the molecule. Fixed-width
// character fields read as str (GetName, GetChainId ...), positions as
// tuples. Residue bonds come from the HET dictionary of the mounted data
// archive (vxApplication.SetupFileSystem mounts it). MolecularDownloader
// fetches a structure by archive ID or reads a local file and keeps it as the
// cache "<ID>.bin"; ReadCachedMolecule reads a cache back.

%{
#include "molecules/molecule.h"
#include "molecules/moleculeparser.h"
#include "molecules/pdbtextparser.h"
#include "molecules/mmcifmoleculeparser.h"
#include "molecules/moleculardownloader.h"
#include "molecules/moleculerecord.h"
%}

%ignore ElementStyle::symbol;
%ignore Atom::name;
%ignore Atom::residueName;
%ignore Atom::chainId;
%ignore Atom::position;
%ignore Atom::handle;
%ignore Residue::name;
%ignore Chain::id;
%include "molecules/molecule.h"

%extend ElementStyle {
  std::string GetSymbol() const { return std::string($self->symbol.data(), 2); }
}
%extend Atom {
  std::string GetName() const { return std::string($self->name.data(), 4); }
  std::string GetResidueName() const { return std::string($self->residueName.data(), 4); }
  std::string GetChainId() const { return std::string($self->chainId.data(), 2); }
  glm::vec3 GetPosition() const { return $self->position; }
}
%extend Residue {
  std::string GetName() const { return std::string($self->name.data(), 3); }
}
%extend Chain {
  std::string GetId() const { return std::string($self->id.data(), 2); }
}

%template(AtomVector) std::vector<Atom>;
%template(BondVector) std::vector<Bond>;
%template(ResidueVector) std::vector<Residue>;
%template(ChainVector) std::vector<Chain>;

// The dictionary and the style table stay inside the readers.
%ignore HetDictionary;
%ignore MoleculeParser::FindHetEntry;
%ignore MoleculeParser::ApplyElementStyle;
%ignore MoleculeParser::StyleSlot;
%ignore MoleculeParser::StyleTable;
%ignore MoleculeParser::ConnectResidue;
%ignore MoleculeParser::MoleculeParser(const HetDictionary&);
%ignore PDBTextParser::PDBTextParser(const HetDictionary&);
%include "molecules/moleculeparser.h"
%include "molecules/pdbtextparser.h"

// The mmCIF reader as a MoleculeParser only: its CIF reader side stays inside.
class MMCIFMoleculeParser : public MoleculeParser {
 public:
  MMCIFMoleculeParser();
  Molecule* Parse(const std::string& path) override;
};

// The archive download with its cache (Fetch serves DownloadPDB only).
%ignore MolecularDownloader::Fetch;
%include "molecules/moleculardownloader.h"
std::string NormalisedMoleculeId(const std::string& id);
bool ReadCachedMolecule(const std::string& id, Molecule& molecule);
