#include "molecules/pdbmanager.h"

#include <string>
#include <vector>

#include "projectfileio/projectio.h"

bool PDBManager::HasPDBs() const {
  if (!m_store) return false;
  return !m_store->GetPDBs(m_store->GetCurrentExperiment()).empty();
}
