// TransformationTool: the radial menu's five buttons and their actions.
#include <memory>
#include <string>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "molecules/pdbmanager.h"
#include "multiplayer/multiplayerclient.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "statesync/worldstate.h"
#include "toolchain/components/transformationtool/detail/transformationtoolhelpers.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "vrscene/hud.h"

using namespace transformationtool;

namespace {

// The label names what the next press does, not the present state.
const char* LaserLabel(bool on) { return on ? "Turn Off Pointer" : "Turn On Pointer"; }

// A set that is still loading counts as having meshes. A null project gives false.
bool HasMeshes(VoxelProject* project) {
  MeshSet* set = project ? project->GetMeshSetPtr().get() : nullptr;
  return set && set->HasMeshesOrLoading();
}

// False for a null project or one without a molecule manager, so callers need no check of their
// own.
bool HasMolecules(VoxelProject* project) {
  PDBManager* molecules = project ? project->GetPDBManager() : nullptr;
  return molecules && molecules->HasPDBs();
}

// Surfaces only turns on when the project has something to move apart from
// its volume, and off when it is on.
bool NextSurfacesMode(VoxelProject* project) {
  // A null project is safe to pass: both tests give false and the flag is not read. With meshes
  // present the result is the opposite of the current flag; with neither meshes nor molecules it
  // is false whatever the flag was.
  return (HasMeshes(project) || HasMolecules(project)) && !project->GetMoveMeshOnly();
}

}  // namespace

// The textures are fetched before the menu is looked up, so the icon members are set even when the
// tool has no radial menu. The button callbacks capture this, so the component must live for as
// long as they can be called.
void TransformationTool::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_iconReset = textures.GetTexture("Transformation_ResetMesh.pvr", true);
  m_iconLaser = textures.GetTexture("Transformation_LaserPointer.pvr", true);
  m_iconSurfacesOn = textures.GetTexture("Transformation_SurfaceOnly_ON.pvr", true);
  m_iconSurfacesOff = textures.GetTexture("Transformation_SurfaceOnly_OFF.pvr", true);
  m_iconRotate = textures.GetTexture("RotateData.pvr", true);

  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(RotateButton, m_iconRotate);
  radial->SetButtonLabel(RotateButton, "Rotate Data");
  radial->SetButtonCallback(RotateButton, RadialMenuComponent::Select, [this] { RotateData(); });
  radial->SetButtonIcon(LaserButton, m_iconLaser);
  radial->SetButtonLabel(LaserButton, LaserLabel(m_laserOn));
  radial->SetButtonCallback(LaserButton, RadialMenuComponent::Select, [this] { ToggleLaserPointer(); });
  radial->SetButtonIcon(ResetSurfacesButton, m_iconReset);
  radial->SetButtonLabel(ResetSurfacesButton, "Reset Surfaces");
  radial->SetButtonCallback(ResetSurfacesButton, RadialMenuComponent::Select, [this] { ResetSurfaces(); });
  // Needs both surface icons loaded above, because it assigns one of them to the button.
  SetSurfacesOnlyButton(false);
  radial->SetButtonCallback(SurfacesOnlyButton, RadialMenuComponent::Select, [this] { ToggleSurfacesOnly(); });
  radial->SetButtonLabel(4, "Cancel");
}

// Changes only the button, not a project's flag. The button offers the next action, so when
// surfaces only is on it shows the "off" icon and "Transform All Objects".
void TransformationTool::SetSurfacesOnlyButton(bool on) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  radial->SetButtonIcon(SurfacesOnlyButton, on ? m_iconSurfacesOff : m_iconSurfacesOn);
  radial->SetButtonLabel(SurfacesOnlyButton, on ? "Transform All Objects" : "Transform Surfaces Only");
}

// Alone the spin is local; recording, it is shared and local; connected, the
// session turns it: the request asks for the opposite of the shared flag and
// the change comes back with the world state.
void TransformationTool::RotateData() {
  BaseProject* main = MainProject();
  Core* core = GetCoreOrNull();
  if (!main || !core) return;
  MultiplayerClient* client = core->GetMultiplayerClient();
  if (!client || !client->IsActiveState()) {
    main->SetRotateZ(!main->GetRotateZ());
    return;
  }
  // While recording, the new value is worked out once from the local flag and given to both sides,
  // so they cannot differ.
  if (client->GetState() == MultiplayerClient::Recording) {
    const bool spin = !main->GetRotateZ();
    client->UpdateSpinData(spin);
    main->SetRotateZ(spin);
    return;
  }
  const StateSync::WorldState* world = core->GetWorldState();
  // A non-zero byte means spinning. Without a world state the flag reads as off, so the press asks
  // for the spin to start.
  const bool shared = world && world->Read<uint8_t>(StateSync::WorldState::SPIN_DATA) != 0;
  client->UpdateSpinData(!shared);
}

// The flag flips even without a radial menu; DrawLaser reads it on each frame, so nothing else has
// to be told.
void TransformationTool::ToggleLaserPointer() {
  m_laserOn = !m_laserOn;
  if (RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr)
    radial->SetButtonLabel(LaserButton, LaserLabel(m_laserOn));
}

// Returns the surfaces of the main and attached projects to the identity at every level: the set,
// the selected mesh and each mesh in the set.
void TransformationTool::ResetSurfaces() {
  Core* core = GetCoreOrNull();
  BaseProject* main = MainProject();
  if (!core || !main) return;
  MultiplayerClient* client = core->GetMultiplayerClient();
  const glm::mat4 identity(1.0f);
  // The attached project may be null; the cast then yields null and the loop moves on, as it does
  // for a project that is not a VoxelProject.
  for (BaseProject* project : {main, AttachedProject()}) {
    auto* voxel = dynamic_cast<VoxelProject*>(project);
    MeshSet* set = voxel ? voxel->GetMeshSetPtr().get() : nullptr;
    if (!set) continue;
    set->SetTransform(identity);
    if (const MeshManager* manager = voxel->GetMeshManager())
      if (const std::shared_ptr<SurfaceMesh> selected = manager->GetSelectedMesh()) selected->SetTransform(identity);
    set->SetTransformChanged(true);
    for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) {
      if (!mesh) continue;
      mesh->SetTransform(identity);
      // The identity also replaces the transform stored in the set, and with a client present it
      // is sent to the session, so neither keeps the old placement.
      set->SaveMeshTransform(identity, mesh->GetName());
      if (client) client->UpdateMeshTransforms(mesh->GetName(), identity);
    }
  }
}

void TransformationTool::ToggleSurfacesOnly() {
  auto* main = dynamic_cast<VoxelProject*>(MainProject());
  if (!main) return;
  // Worked out before the flag is written, because NextSurfacesMode reads that same flag.
  const bool on = NextSurfacesMode(main);
  main->SetMoveMeshOnly(on);
  if (HasMeshes(main)) {
    // The attached project gets its own answer: one with neither meshes nor molecules stays in
    // volume movement even when the main project switches over.
    if (auto* attached = dynamic_cast<VoxelProject*>(AttachedProject()))
      attached->SetMoveMeshOnly(NextSurfacesMode(attached));
    // Both hands drop their grabs, since a grab begun in one mode would otherwise go on moving
    // something else in the other. Both buttons then show the same state.
    if (TransformationTool* other = OtherTool(OtherController())) {
      other->SetGrabMode(Idle);
      other->SetSurfacesOnlyButton(on);
    }
    m_grabMode = Idle;
    SetSurfacesOnlyButton(on);
  } else if (!main->GetMoveMeshOnly()) {
    const Core* core = GetCoreOrNull();
    if (HUD* hud = core ? core->GetHUD() : nullptr) hud->ShowMessage("Project doesn't contain Meshes", 1000);
  }
}
