// PDBManager: the molecules shown with a volume project. So far it answers
// only whether the project lists any molecule placement ("pdb::" keys of the
// current experiment), straight from the project's store; loading and
// drawing the molecules come later.
//
// Ownership: the project owns it; the store is the project's and outlives it.
// Threads: the main thread.
#pragma once

namespace ProjectIO {
class Project;
}

class PDBManager {
 public:
  // store: the project's block store and metadata (not owned); null: none.
  explicit PDBManager(ProjectIO::Project* store) : m_store(store) {}
  PDBManager(const PDBManager&) = delete;
  PDBManager& operator=(const PDBManager&) = delete;

  // True when the current experiment lists at least one molecule.
  bool HasPDBs() const;

 private:
  ProjectIO::Project* m_store = nullptr;
};
