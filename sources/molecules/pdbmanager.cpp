/*
 * Turns the molecules listed by a project into spheres, tubes and labels, with hover and click
 * focus per molecule. Loading builds flat draw lists beside each molecule and one AtomRef per
 * residue atom, whose address the handle callbacks capture. The callbacks set the focus flags and
 * copy the picked residue and atom under m_mutex; the next Update copies the residue out under
 * that lock and draws either the whole molecule or that residue over small grey atoms. Update also
 * compares the interaction setting with the one last applied to fill or empty the scene group.
 */
#include "molecules/pdbmanager.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "molecules/moleculerecord.h"
#include "projectfileio/dbaccessor.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"

// What an atom's handlers are bound to. One per residue atom, kept in a list
// that never grows after loading, so each handler captures one pointer.
struct PDBManager::AtomRef {
  PDBManager* manager;
  Molecule* molecule;
  const Residue* residue;
  const Atom* atom;
};

// An atom as the drawing reads it, both colours worked out at loading: the
// rebuild then streams a few bytes per atom instead of the model's copies.
struct PDBManager::DrawAtom {
  glm::vec3 position;
  float radius;
  std::array<uint8_t, 3> element;
  std::array<uint8_t, 3> chain;
};

// Held through unique_ptr, so its address stays put while the list of molecules grows. After
// loading, the residue and atom vectors must not change size, since refs point into them.
struct PDBManager::Loaded {
  Molecule molecule;
  std::vector<AtomRef> refs;
  struct ChainDraw {
    std::vector<DrawAtom> atoms;
    std::vector<DrawAtom> bondEnds;  // the residues' bonds: first, second, ...
  };
  // Runs parallel to molecule.chains: entry c holds the draw lists of chain c, and Update indexes
  // both with the same number.
  std::vector<ChainDraw> chains;
  std::vector<DrawAtom> bondEnds;  // the molecule's own bonds
};

// The display fields of one molecule as the drawing reads them.
struct PDBManager::View {
  bool focus = false;
  Residue residue;
};

namespace {

constexpr float kResidueFocusScale = 1.5f;
constexpr float kUnfocusedScale = 0.25f;
// The touch radius is four times the drawn one: a sphere drawn at 0.5 is hit within 2.0.
constexpr float kHitScale = 4.0f;
constexpr float kCullFactor = 180.0f;
constexpr float kLabelLift = 0.05f;
constexpr float kLabelSize = 0.0005f;
const glm::ivec3 kUnfocusedGrey(100, 100, 100);

std::string FixedText(const char* data, size_t size) { return std::string(data, size); }

glm::vec3 Placed(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

// Gives the identity when the project has no volume or the volume no mesh set, so molecules then
// stay at their own coordinates.
glm::mat4 MeshPlacement(BaseProject* project) {
  VoxelProject* volume = BaseProject::ToVoxelProject(project);
  const std::shared_ptr<MeshSet> meshes = volume ? volume->GetMeshSetPtr() : nullptr;
  return meshes ? meshes->GetTransform() : glm::mat4(1.0f);
}

template <typename Each>
void ForEachResidueAtom(Molecule& molecule, Each each) {
  for (Chain& chain : molecule.chains) {
    for (Residue& residue : chain.residues) {
      for (Atom& atom : residue.atoms) each(residue, atom);
    }
  }
}

}  // namespace

std::string AtomInfoText(const Atom& atom) {
  std::string text;
  text.reserve(96);
  text += "Atom: " + FixedText(atom.name.data(), atom.name.size());
  text += "\nSerial: " + std::to_string(atom.serial);
  text += "\nResidue: " + FixedText(atom.residueName.data(), atom.residueName.size());
  text += "\nSequence: " + std::to_string(atom.residueSequence);
  text += "\nChain: " + FixedText(atom.chainId.data(), atom.chainId.size());
  return text;
}

PDBManager::PDBManager(Core* core) : m_core(core) {
  m_interactionEnabled = ConfigManager::GetVariable<bool>("enablePDBInteraction");
  m_chainColoring = ConfigManager::GetVariable<bool>("pdbChainColoring");
}

PDBManager::~PDBManager() {
  if (ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr) scene->ClearGroup(kGroup);
  // A tool may still hold a handle (the last one clicked): it must not call
  // into a manager that is gone.
  for (auto& loaded : m_molecules) {
    ForEachResidueAtom(loaded->molecule, [](Residue&, Atom& atom) {
      if (!atom.handle) return;
      atom.handle->onHoverBegin = nullptr;
      atom.handle->onHoverEnd = nullptr;
      atom.handle->onRelease = nullptr;
      atom.handle->onDeselect = nullptr;
    });
  }
}

// Each molecule gets its refs, handles and draw lists before it enters m_molecules, so a drawing
// thread does not meet a half-built one.
void PDBManager::InjectDB(ProjectIO::DBAccessor db) {
  const std::string experiment = db.GetCurrentExperiment();
  char prefix[1024];
  std::snprintf(prefix, sizeof(prefix), "%s::%s", experiment.c_str(), "pdb::");
  std::map<std::string, glm::mat4> placements;
  try {
    db.GetMat4sWithPrefix(prefix, placements);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The molecule list of the project could not be read: %s", error.what());
    return;
  }

  ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr;
  size_t atomTotal = 0;
  for (const auto& [key, placement] : placements) {
    // The ID is what follows the last colon: "lab::pdb::1ABC" gives "1ABC". A key without a colon
    // is taken whole, as npos + 1 wraps to 0.
    const std::string id = key.substr(key.find_last_of(':') + 1);
    auto loaded = std::make_unique<Loaded>();
    Molecule& molecule = loaded->molecule;
    try {
      char embedded[1024];
      std::snprintf(embedded, sizeof(embedded), "%s::embeddedPDBs::%s", experiment.c_str(), id.c_str());
      // The embedded record goes first; a result without chains counts as none, and the cache is
      // read into a fresh molecule instead.
      molecule = db.GetMolecule(embedded, Molecule());
      if (molecule.chains.empty()) {
        molecule = Molecule();
        LogMessage(LOG_INFO, "Deserializing %s.", id.c_str());
        ReadCachedMolecule(id, molecule);
      }
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The molecule %s is damaged and was skipped: %s", id.c_str(), error.what());
      continue;
    }
    if (molecule.chains.empty()) continue;

    // Counted first because refs must not reallocate: each handler captures the address of its
    // entry, and a move of the vector would leave those pointers dangling.
    size_t residueAtoms = 0;
    for (const Chain& chain : molecule.chains) {
      atomTotal += chain.atoms.size();
      for (const Residue& residue : chain.residues) residueAtoms += residue.atoms.size();
    }
    loaded->refs.reserve(residueAtoms);
    std::vector<InteractiveObjectPtr> handles;
    if (m_interactionEnabled) handles.reserve(residueAtoms);
    ForEachResidueAtom(molecule, [&](Residue& residue, Atom& atom) {
      // Handles are made even while interaction is off; Update finds them through refs when the
      // setting is switched on.
      atom.handle = std::make_shared<InteractivePoint>();
      loaded->refs.push_back(AtomRef{this, &molecule, &residue, &atom});
      RegisterHandlers(&loaded->refs.back());
      if (m_interactionEnabled) handles.push_back(atom.handle);
    });
    if (scene) scene->AddObjects(std::move(handles), kGroup);
    for (const Chain& chain : molecule.chains) {
      Loaded::ChainDraw& draw = loaded->chains.emplace_back();
      draw.atoms.reserve(chain.atoms.size());
      for (const Atom& atom : chain.atoms) draw.atoms.push_back(MakeDrawAtom(atom));
      for (const Residue& residue : chain.residues) {
        for (const Bond& bond : residue.bonds) {
          draw.bondEnds.push_back(MakeDrawAtom(bond.first));
          draw.bondEnds.push_back(MakeDrawAtom(bond.second));
        }
      }
    }
    for (const Bond& bond : molecule.bonds) {
      loaded->bondEnds.push_back(MakeDrawAtom(bond.first));
      loaded->bondEnds.push_back(MakeDrawAtom(bond.second));
    }
    molecule.pinned = false;
    molecule.hovered = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_molecules.push_back(std::move(loaded));
  }

  // The limit applies to the sum over this load: two molecules of 600,000 atoms exceed it
  // together. m_interactionEnabled is not touched here, so the next Update still sees the change
  // and empties the group.
  if (atomTotal > kLargeAtomCount) {
    m_largeMolecules = true;
    // Saves the configuration and calls the changed callback.
    ConfigManager::SetVariable("enablePDBInteraction", false);
  }
}

void PDBManager::SetTransform(const glm::mat4& transform) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Affects sizes only: Update takes a length scale from it, while positions come from the mesh
  // placement.
  m_transform = transform;
}

bool PDBManager::HasPDBs() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_molecules.empty();
}

size_t PDBManager::GetMoleculeCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_molecules.size();
}

// By chain, the two ID characters are mixed into a fixed colour. A blank second character counts
// as 49, the code of '1', so "A " and "A1" agree. For "A ", a = 65 and b = 49 give red 207025 %
// 255 = 220, green 78032 % 255 = 2 and blue 103488 % 255 = 213.
glm::ivec3 PDBManager::ColorOf(const Atom& atom, bool byChain) {
  if (!byChain) {
    return glm::ivec3(int(atom.element.red), int(atom.element.green), int(atom.element.blue));
  }
  // Going through int8_t fixes the sign of char on every platform, and the unsigned products wrap
  // instead of overflowing.
  const uint32_t a = uint32_t(int32_t(static_cast<int8_t>(atom.chainId[0])));
  const uint32_t b = atom.chainId[1] == ' ' ? 49u : uint32_t(int32_t(static_cast<int8_t>(atom.chainId[1])));
  return glm::ivec3(int((a * b * a) % 255u), int(((b * b * a) >> 1) % 255u), int((((a * a) >> 1) * b) % 255u));
}

PDBManager::DrawAtom PDBManager::MakeDrawAtom(const Atom& atom) {
  const glm::ivec3 e = ColorOf(atom, false);
  const glm::ivec3 c = ColorOf(atom, true);
  return DrawAtom{atom.position, atom.element.radius, {uint8_t(e.r), uint8_t(e.g), uint8_t(e.b)},
                  {uint8_t(c.r), uint8_t(c.g), uint8_t(c.b)}};
}

glm::ivec3 PDBManager::GetAtomColor(const Atom& atom) const { return ColorOf(atom, m_chainColoring); }

void PDBManager::RegisterHandlers(AtomRef* ref) {
  const std::shared_ptr<InteractivePoint>& handle = ref->atom->handle;
  handle->SetOnHoverBegin([ref](bool) { ref->manager->OnHoverBegin(*ref); });
  handle->SetOnHoverEnd([ref](bool) { ref->manager->OnHoverEnd(*ref); });
  handle->SetOnRelease([ref] { ref->manager->OnClick(*ref); });
  handle->SetOnDeselect([ref] { ref->manager->OnClickElsewhere(*ref); });
}

void PDBManager::OnHoverBegin(const AtomRef& ref) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Molecule& molecule = *ref.molecule;
  // A pinned molecule ignores hovering, so the clicked atom keeps the focus and the label until
  // another click or a deselect.
  if (molecule.pinned) return;
  molecule.highlightedResidue = *ref.residue;
  molecule.highlightedAtom = *ref.atom;
  molecule.hovered = true;
  molecule.infoText = AtomInfoText(*ref.atom);
}

void PDBManager::OnHoverEnd(const AtomRef& ref) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ref.molecule->hovered = false;
}

void PDBManager::OnClick(const AtomRef& ref) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Molecule& molecule = *ref.molecule;
  molecule.highlightedResidue = *ref.residue;
  molecule.highlightedAtom = *ref.atom;
  molecule.pinned = true;
  molecule.infoText = AtomInfoText(*ref.atom);
}

void PDBManager::OnClickElsewhere(const AtomRef& ref) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // hovered is left alone: if the pointer still rests on an atom, the focus lasts until the hover
  // ends.
  ref.molecule->pinned = false;
}

void PDBManager::DrawBonds(const std::vector<DrawAtom>& ends, GeometryRenderer& renderer, const glm::mat4& placement,
                           float radius, float cullDistance, const glm::vec3& trackedPoint) const {
  const bool byChain = m_chainColoring;
  const bool cullFar = m_largeMolecules;
  const auto color = [byChain](const DrawAtom& a) {
    const std::array<uint8_t, 3>& c = byChain ? a.chain : a.element;
    return glm::ivec3(c[0], c[1], c[2]);
  };
  renderer.ReserveVertices(ends.size());
  // Entries 0 and 1 are the first bond, 2 and 3 the second. The bound i + 1 also holds for an
  // empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    const DrawAtom& first = ends[i];
    const DrawAtom& second = ends[i + 1];
    const glm::vec3 p1 = Placed(placement, first.position);
    if (cullFar && glm::distance(trackedPoint, p1) >= cullDistance) continue;
    renderer.AddOpaqueVertex(Placed(placement, second.position), radius, color(second));
    renderer.AddOpaqueVertex(p1, radius, color(first));
  }
  renderer.CommitSWCTubePairs();
}

// The tracked point starts in world space and is converted because bonds are culled in project
// space. Without a project transformation it stays as it is.
PDBManager::ProjectView PDBManager::ViewOf(BaseProject* project) const {
  ProjectView view;
  view.meshPlacement = MeshPlacement(project);
  const ITransformation* t = project ? project->GetTransformation() : nullptr;
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  if (world) view.trackedPoint = world->GetWorldTrackedPoint();
  if (t) {
    view.placement = t->GetTransform();
    view.trackedPoint = t->WorldToLocal(view.trackedPoint);
    view.scale = t->GetScale();
  }
  return view;
}

bool PDBManager::Update(GeometryRenderer* renderer, const ProjectView& view) {
  const glm::mat4& p = view.meshPlacement;
  const glm::mat4& tPlacement = view.placement;
  const glm::vec3& tracked = view.trackedPoint;
  const float k = 1.0f / std::sqrt(3.0f);
  glm::mat4 transform;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    transform = m_transform;
  }
  // (k, k, k) has length 1 and w = 0 drops the translation, so b is the length scale of both
  // matrices together: uniform scales of 2 and 0.25 give b = 0.5.
  const float b = glm::length(glm::vec3((p * transform) * glm::vec4(k, k, k, 0.0f)));
  // Radii carry the project's scale too: view.scale 2 and b 0.5 give f = 1, thus tubes of 0.1 and,
  // for an element radius of 1.7, spheres of 0.51.
  const float f = view.scale * b;
  // Uses b without the project's scale, since the distance is measured between points in project
  // space.
  const float cull = b * kCullFactor;
  const float tube = f * m_bondScale;

  m_chainColoring = ConfigManager::GetVariable<bool>("pdbChainColoring");
  const bool interaction = ConfigManager::GetVariable<bool>("enablePDBInteraction");
  ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr;
  if (!interaction && m_interactionEnabled && scene) scene->ClearGroup(kGroup);
  const bool switchedOn = interaction && !m_interactionEnabled;

  std::vector<Loaded*> molecules;
  {
    // Pointers are enough, as Loaded objects do not move when the list grows. A molecule appended
    // after this copy waits for the next Update.
    std::lock_guard<std::mutex> lock(m_mutex);
    molecules.reserve(m_molecules.size());
    for (auto& loaded : m_molecules) molecules.push_back(loaded.get());
  }

  for (Loaded* loaded : molecules) {
    Molecule& molecule = loaded->molecule;
    View view;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Flags from before the switch-off are dropped, or an old focus would reappear as soon as
      // interaction is back.
      if (switchedOn) {
        molecule.pinned = false;
        molecule.hovered = false;
      }
      view.focus = interaction && (molecule.hovered || molecule.pinned);
      // Copied, because a handler may replace the highlighted residue while this one is being
      // drawn.
      if (view.focus) view.residue = molecule.highlightedResidue;
    }
    if (switchedOn && scene) {
      std::vector<InteractiveObjectPtr> handles;
      handles.reserve(loaded->refs.size());
      for (const AtomRef& ref : loaded->refs) handles.push_back(ref.atom->handle);
      scene->AddObjects(std::move(handles), kGroup);
    }
    if (!renderer) continue;

    // The picked residue is drawn at 0.3 * 1.5 = 0.45 of its element radii times f, and every
    // chain atom, those of the residue included, at 0.075 in grey. Handles keep the radius and
    // transform of the last full drawing.
    if (view.focus) {
      std::vector<DrawAtom> ends;
      for (const Bond& bond : view.residue.bonds) {
        ends.push_back(MakeDrawAtom(bond.first));
        ends.push_back(MakeDrawAtom(bond.second));
      }
      DrawBonds(ends, *renderer, p, tube, cull, tracked);
      for (const Atom& atom : view.residue.atoms) {
        renderer->AddOpaqueVertex(Placed(p, atom.position), f * atom.element.radius * m_atomScale * kResidueFocusScale,
                                  GetAtomColor(atom));
      }
      for (const Chain& chain : molecule.chains) {
        for (const Atom& atom : chain.atoms) {
          renderer->AddOpaqueVertex(Placed(p, atom.position), f * atom.element.radius * m_atomScale * kUnfocusedScale,
                                    kUnfocusedGrey);
        }
      }
      renderer->CommitSWCSpheres();
      renderer->KeepSWCGeometry();
      continue;
    }

    // Handles take the project's placement on top of p, while the drawn vertices get p alone.
    const glm::mat4 handlePlacement = tPlacement * p;
    const float sphereScale = f * m_atomScale;
    for (size_t c = 0; c < molecule.chains.size(); ++c) {
      const Chain& chain = molecule.chains[c];
      const Loaded::ChainDraw& draw = loaded->chains[c];
      DrawBonds(draw.bondEnds, *renderer, p, tube, cull, tracked);
      if (interaction) {
        for (const Residue& residue : chain.residues) {
          for (const Atom& atom : residue.atoms) {
            if (!atom.handle) continue;
            atom.handle->SetRadius(atom.element.radius * kHitScale * sphereScale);
            glm::mat4 m = handlePlacement;
            // Column 3 of a glm matrix is the translation, so the handle keeps the rotation and
            // scale of the placement with its origin at the atom.
            m[3] = handlePlacement * glm::vec4(atom.position, 1.0f);
            atom.handle->SetTransform(m);
          }
        }
      }
      renderer->ReserveVertices(draw.atoms.size());
      const bool byChain = m_chainColoring;
      for (const DrawAtom& atom : draw.atoms) {
        const std::array<uint8_t, 3>& rgb = byChain ? atom.chain : atom.element;
        renderer->AddOpaqueVertex(Placed(p, atom.position), sphereScale * atom.radius, glm::ivec3(rgb[0], rgb[1], rgb[2]));
      }
      renderer->CommitSWCSpheres();
    }
    DrawBonds(loaded->bondEnds, *renderer, p, tube, cull, tracked);
    renderer->KeepSWCGeometry();
  }

  // Stored last because both change tests above need the previous value; UpdateSynchronous follows
  // it from here on.
  m_interactionEnabled = interaction;
  return interaction;
}

void PDBManager::UpdateSynchronous(GeometryRenderer* renderer, BaseProject* project) {
  if (!renderer || !m_interactionEnabled) return;
  const glm::mat4 p = MeshPlacement(project);
  // Copied under the lock and drawn after it, so measuring text and making textures does not block
  // the handlers.
  std::vector<std::pair<std::string, glm::vec3>> labels;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& loaded : m_molecules) {
      const Molecule& molecule = loaded->molecule;
      if ((molecule.hovered || molecule.pinned) && !molecule.infoText.empty()) {
        labels.emplace_back(molecule.infoText, molecule.highlightedAtom.position);
      }
    }
  }
  if (labels.empty()) return;
  TextEngine& text = TextEngine::GetInstance();
  LabelTextureFactory* factory = m_core ? m_core->GetLabelTextureFactory() : nullptr;
  const int style = text.GetStyleIndex("ScaleBar");
  for (const auto& [info, position] : labels) {
    const glm::ivec2 size = text.MeasureText(info, glm::ivec4(255), style);
    std::shared_ptr<QX::Texture> texture =
        factory ? factory->GetTexture(info, glm::vec4(255.0f), glm::vec4(0.0f, 0.0f, 0.0f, 255.0f), style, size, true)
                : nullptr;
    glm::vec3 at = Placed(p, position);
    // Lifted along z in proportion to the text height: a label of height 40 sits 2 units above its
    // atom.
    at.z += float(size.y) * kLabelLift;
    renderer->AddVertex(at, kLabelSize, glm::ivec4(200, 200, 0, 255));
    renderer->SetTexture(texture, size, size / 2);
    renderer->CommitBillboards();
  }
}
