// PDBManager: the molecules shown with a project. InjectDB loads those the
// project lists ("<experiment>::pdb::<ID>" keys) from the embedded records
// or the molecule cache; Update draws every atom as a sphere and every bond
// as a tube into the project's back renderer; UpdateSynchronous draws the
// label of the atom the user points at. Each atom of a residue has a handle
// in the object-scene group "PDB" while "enablePDBInteraction" is on.
//
// Ownership: the project owns it; it owns the molecules.
// Threads: InjectDB and SetTransform on the thread that opens the project;
// Update on a rebuild worker (under the project's rebuild mutex, with a
// ProjectView taken on the main thread); the atom
// handlers and UpdateSynchronous on the main thread. The molecule list and
// the molecules' display fields are guarded by m_mutex; the worker copies
// what it needs under it and draws without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "molecules/molecule.h"

class BaseProject;
class Core;
class GeometryRenderer;
namespace ProjectIO {
class DBAccessor;
}

// The label of an atom: five lines, the fixed-width fields as stored.
std::string AtomInfoText(const Atom& atom);

class PDBManager {
 public:
  // Above this many atoms in one load, interaction is switched off and far
  // bonds are culled.
  static constexpr size_t kLargeAtomCount = 1000000;
  static constexpr const char* kGroup = "PDB";

  // core: the session (not owned, may be null: nothing is pointed at then).
  explicit PDBManager(Core* core);
  ~PDBManager();
  PDBManager(const PDBManager&) = delete;
  PDBManager& operator=(const PDBManager&) = delete;

  // Appends the molecules of the accessor's current experiment. A molecule
  // whose record or cache file is damaged is skipped with a warning.
  void InjectDB(ProjectIO::DBAccessor db);
  void SetTransform(const glm::mat4& transform);
  bool HasPDBs() const;
  size_t GetMoleculeCount() const;
  bool HasLargeMolecules() const { return m_largeMolecules; }

  glm::ivec3 GetAtomColor(const Atom& atom) const;

  // What drawing needs of the project and the world: the mesh set's
  // placement, the project's transform and scale and the tracked point in
  // project space. Taken on the main thread, so a rebuild worker draws from
  // a copy while the frame moves the project.
  struct ProjectView {
    glm::mat4 meshPlacement{1.0f};
    glm::mat4 placement{1.0f};
    glm::vec3 trackedPoint{0.0f};
    float scale = 1.0f;
  };
  ProjectView ViewOf(BaseProject* project) const;
  // Draws every molecule into the renderer; returns the interaction setting
  // it applied.
  bool Update(GeometryRenderer* renderer, const ProjectView& view);
  bool Update(GeometryRenderer* renderer, BaseProject* project) { return Update(renderer, ViewOf(project)); }
  // Draws the label of each hovered or pinned molecule.
  void UpdateSynchronous(GeometryRenderer* renderer, BaseProject* project);

 private:
  struct AtomRef;
  struct DrawAtom;
  struct Loaded;
  struct View;

  void RegisterHandlers(AtomRef* ref);
  void OnHoverBegin(const AtomRef& ref);
  void OnHoverEnd(const AtomRef& ref);
  void OnClick(const AtomRef& ref);
  void OnClickElsewhere(const AtomRef& ref);
  // Draws bonds as two-vertex tubes (second atom first), one commit for the
  // run: the same geometry as a tube commit per bond. Above the atom limit a
  // bond whose first atom is at least the cull distance from the tracked
  // point is left out.
  void DrawBonds(const std::vector<DrawAtom>& ends, GeometryRenderer& renderer, const glm::mat4& placement,
                 float radius, float cullDistance, const glm::vec3& trackedPoint) const;
  static DrawAtom MakeDrawAtom(const Atom& atom);
  static glm::ivec3 ColorOf(const Atom& atom, bool byChain);

  Core* m_core = nullptr;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Loaded>> m_molecules;  // guarded by m_mutex (the list)
  glm::mat4 m_transform{1.0f};  // guarded by m_mutex
  float m_atomScale = 0.3f;
  float m_bondScale = 0.1f;
  // Written by the rebuild or the opening, read by the main thread too.
  std::atomic<bool> m_interactionEnabled{true};
  std::atomic<bool> m_chainColoring{false};
  std::atomic<bool> m_largeMolecules{false};
};
