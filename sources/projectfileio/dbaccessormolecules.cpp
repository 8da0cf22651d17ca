// The molecule readers of DBAccessor: embedded molecule records and the
// placement matrices of a project's molecules.
#include "projectfileio/dbaccessor.h"

#include "molecules/molecule.h"
#include "molecules/moleculerecord.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace ProjectIO {

Molecule DBAccessor::GetMolecule(const std::string& key, const Molecule& defaultValue) const {
  std::string bytes;
  if (!Get(key.c_str(), bytes)) return defaultValue;
  Molecule molecule;
  QX::Deserialise(detail::ViewOf(bytes), molecule);
  return molecule;
}

bool DBAccessor::GetMat4sWithPrefix(const std::string& prefix, std::map<std::string, glm::mat4>& mats) const {
  mats.clear();
  for (DBIterator it(*this, prefix.c_str()); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    glm::mat4 matrix{};
    QX::Deserialise(it.GetValueFile(), matrix);
    mats[it.GetKey()] = matrix;
  }
  return true;
}

}  // namespace ProjectIO
