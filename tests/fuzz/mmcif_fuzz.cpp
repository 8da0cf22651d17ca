// mmCIF files read into molecules. An input of three parts is a HET
// dictionary header, its body and the mmCIF file; a single part is the file
// alone, read with an empty dictionary.
#include <string>
#include <vector>

#include "fuzzing.h"
#include "molecules/mmcifmoleculeparser.h"

VX_FUZZ_TARGET(mmcif) {
  const std::vector<std::string_view> parts = vxfuzz::SplitParts(data, size, 3);
  const HetDictionary dictionary =
      parts.size() == 3 ? HetDictionary(std::string(parts[0]), std::string(parts[1])) : HetDictionary();
  const std::string_view text = parts.empty() ? std::string_view() : parts.back();
  MMCIFMoleculeParser parser(dictionary);
  if (const Molecule* molecule = parser.Parse(vxfuzz::WriteFile("molecule.cif", text))) {
    size_t bonds = molecule->bonds.size();
    for (const Chain& chain : molecule->chains) {
      for (const Residue& residue : chain.residues) bonds += residue.bonds.size();
    }
    (void)bonds;
  }
  return 0;
}
