/*
 * Turns the actions of the tool's panel into calls on this hand's TransformationTool and keeps the
 * panel's check boxes in step with it. Actions arrive by name in EventReceiver_OnEvent and act on
 * this hand at once. What concerns the other hand is posted as flags in one static Requests
 * object, and that hand's handler serves its own entry in its next Update that finds a main
 * project and the tool's logic. Box changes go through SetChecked, which has an effect only once
 * LoadMenu has built the widgets. Saving an alignment stands apart: it bakes transforms into the
 * surface vertices.
 */
#include "toolchain/components/transformationtool/transformationtoolmenuhandler.h"

#include <memory>
#include <optional>
#include <string>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/checkbox.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/transformationtool/detail/transformationtoolhelpers.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

namespace {

// Mode 0 gives "point_checkbox_0", the same name as kOffBox, so switching off needs no special
// case where the box is chosen by mode.
std::string BoxOf(int mode) { return "point_checkbox_" + std::to_string(mode); }

}  // namespace

// The static local is created on the first call and is the same object for both hands' handlers.
TransformationToolMenuHandler::Requests& TransformationToolMenuHandler::Shared() {
  static Requests requests;
  return requests;
}

// Both hands' entries are cleared, so building the second handler also drops what was posted for
// the first.
TransformationToolMenuHandler::TransformationToolMenuHandler(Tool* tool) : ToolMenuHandler(tool) {
  Shared() = Requests();
}

TransformationToolMenuHandler::~TransformationToolMenuHandler() = default;

// Without a tool the handler counts as the right hand. The result is 0 or 1, so 1 - HandIndex() is
// the other hand's entry.
int TransformationToolMenuHandler::HandIndex() const { return GetTool() && !GetTool()->IsRight() ? 1 : 0; }

// Looked up afresh on each call; null without a tool or without the component, so callers test it
// before use.
TransformationTool* TransformationToolMenuHandler::Logic() const {
  return GetTool() ? GetTool()->GetComponent<TransformationTool>() : nullptr;
}

// Does nothing before the menu is loaded, or when the name is absent or is not a check box.
// Callers can therefore pass the name of a box that LoadMenu has removed.
void TransformationToolMenuHandler::SetChecked(const std::string& name, bool checked) const {
  if (!m_menuRoot) return;
  if (auto* box = dynamic_cast<CheckBox*>(m_menuRoot->GetChildByName(name))) box->SetChecked(checked);
}

// The old box is cleared before the new one is set. In the reverse order, a panel already showing
// off would end with no box checked.
void TransformationToolMenuHandler::ShowOffBox() {
  SetChecked(m_currentCheckBox, false);
  m_currentCheckBox = kOffBox;
  SetChecked(m_currentCheckBox, true);
}

// Changes this hand's boxes but drops the point-set requests of both hands. refreshLock is left
// alone, because the lock does not depend on the point set.
void TransformationToolMenuHandler::ResetCheckBoxes() {
  ShowOffBox();
  Requests& requests = Shared();
  for (int hand = 0; hand < 2; ++hand) requests.leavePointSet[hand] = requests.resetCheckBoxes[hand] = false;
}

Widget* TransformationToolMenuHandler::LoadMenu() {
  m_menuRoot = GUILoader::GetInstance().LoadDOC("TransformationToolMenu.xml");
  if (!m_menuRoot) return nullptr;
  const TransformationTool* logic = Logic();
  const int mode = logic ? logic->GetPointSetMode() : 0;
  // A mode other than 1 or 2 checks the off box; mode 2 checks "point_checkbox_2".
  SetChecked(BoxOf(mode == 1 || mode == 2 ? mode : 0), true);
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  // Choices that need a missing project are not offered.
  if (!core || !core->GetProject())
    for (const char* name : {"point_checkbox_1", "mesh_point_set_label"}) delete m_menuRoot->RemoveChildByName(name);
  // The removed widget is no longer in the menu's tree, so it is deleted here; deleting a null
  // result is harmless.
  if (!core || !core->GetAttachedProject())
    for (const char* name : {"point_checkbox_2", "volume_point_set_label"}) delete m_menuRoot->RemoveChildByName(name);
  SetChecked(kLockBox, TransformationTool::GetLockBoth());
  return m_menuRoot;
}

void TransformationToolMenuHandler::OnProjectOpened() {
  m_currentCheckBox = kOffBox;
  // The new value is built from the old object before the assignment, so a pending lock refresh
  // survives while the point-set requests are dropped.
  Shared() = Requests{{false, false}, {false, false}, {Shared().refreshLock[0], Shared().refreshLock[1]}};
  if (TransformationTool* logic = Logic()) {
    TransformationTool::ResetLandmarks();
    logic->SetPointSetMode(TransformationTool::PointSetOff);
    logic->SetSurfacesOnlyButton(false);
  }
}

// Serves only this hand's entries and clears each once it is done. Without a main project it
// returns early, and the requests stay pending until a later frame.
void TransformationToolMenuHandler::Update(float) {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  TransformationTool* logic = Logic();
  if (!core || !core->GetProject() || !logic) return;
  Requests& requests = Shared();
  const int hand = HandIndex();
  // Runs before the last check of this method, so a request to leave the mode that came without a
  // box reset still brings back the off box.
  if (requests.leavePointSet[hand]) {
    logic->SetPointSetMode(TransformationTool::PointSetOff);
    requests.leavePointSet[hand] = false;
  }
  if (requests.resetCheckBoxes[hand]) {
    ShowOffBox();
    requests.resetCheckBoxes[hand] = false;
  }
  if (requests.refreshLock[hand]) {
    SetChecked(kLockBox, TransformationTool::GetLockBoth());
    requests.refreshLock[hand] = false;
  }
  // A mode the tool left by itself (its project went) shows as off too.
  if (logic->GetPointSetMode() == TransformationTool::PointSetOff && m_currentCheckBox != kOffBox) ShowOffBox();
}

// The checks come first, so a bad or refused choice changes neither the mode, the boxes nor the
// landmarks. Off returns before the requests, since it asks nothing of the other hand.
void TransformationToolMenuHandler::EnablePointSet(const std::string& argument) {
  TransformationTool* logic = Logic();
  const std::optional<int> value = ParseWholeNumber(argument);
  if (!value) {
    LogMessage(LOG_WARNING, "enable_point_set: \"%s\" is not a whole number; ignored", argument.c_str());
    return;
  }
  if (!logic) return;
  // Whole numbers other than 1 and 2 mean off: "7" becomes 0 and ends the current mode.
  const int mode = *value == 1 || *value == 2 ? *value : 0;
  // Choosing the active mode again returns before ResetLandmarks, so points already placed are
  // kept.
  if (mode == logic->GetPointSetMode()) return;
  const Core* core = GetTool()->GetCore();
  if (mode == TransformationTool::VolumePointSet && (!core || !core->GetAttachedProject())) {
    LogMessage(LOG_WARNING, "enable_point_set: no attached project for a volume point set; refused");
    logic->Refuse();
    return;
  }
  logic->SetPointSetMode(mode);
  SetChecked(m_currentCheckBox, false);
  m_currentCheckBox = BoxOf(mode);
  TransformationTool::ResetLandmarks();
  if (mode == TransformationTool::PointSetOff) return;
  const std::shared_ptr<Toolchain> chain = GetTool()->GetToolchain();
  const int other = 1 - HandIndex();
  Requests& requests = Shared();
  // The newest choice wins over a request the other hand left for this one.
  requests.leavePointSet[HandIndex()] = requests.resetCheckBoxes[HandIndex()] = false;
  // If the right hand (0) picks a mode, entry 0 has just been cleared and entry 1 is set, so only
  // the left hand leaves its mode.
  requests.leavePointSet[other] = true;
  // The box reset is asked for only if the other hand currently holds this tool.
  if (chain && (HandIndex() == 0 ? chain->GetLeftToolName() : chain->GetRightToolName()) == "transformTool")
    requests.resetCheckBoxes[other] = true;
}

// The current mode decides what is reset, in the main and the attached project alike: the mesh
// set's transform in surface mode, the project's position in volume mode. With the mode off no
// transform changes.
void TransformationToolMenuHandler::ResetTransformation() {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  auto* main = core ? dynamic_cast<VoxelProject*>(core->GetProject()) : nullptr;
  TransformationTool* logic = Logic();
  if (!main || !logic) return;
  auto* attached = dynamic_cast<VoxelProject*>(core->GetAttachedProject());
  // An attached project that is the main one is replaced by null, so it is not reset twice.
  for (VoxelProject* project : {main, attached == main ? nullptr : attached}) {
    if (!project) continue;
    if (logic->GetPointSetMode() == TransformationTool::SurfacePointSet) {
      if (MeshSet* set = project->GetMeshSetPtr().get()) set->SetTransform(glm::mat4(1.0f));
    } else if (logic->GetPointSetMode() == TransformationTool::VolumePointSet) {
      project->ResetPositionInRoom();
      project->SetIsTransformationDirty(true);
    }
  }
  // Must follow the loop, which still reads the mode.
  logic->SetPointSetMode(TransformationTool::PointSetOff);
  ResetCheckBoxes();
}

void TransformationToolMenuHandler::WristSelection(const std::string& argument) {
  TransformationTool* logic = Logic();
  if (!logic) return;
  const QX::VR::IControllerPtr controller = GetTool()->GetController();
  const std::shared_ptr<Toolchain> chain = GetTool()->GetToolchain();
  QX::VR::IControllerPtr other;
  if (chain && controller) other = controller->m_isRight ? chain->GetLeftController() : chain->GetRightController();
  // The trigger release comes before the argument is parsed, so a grab is let go even if the
  // argument turns out to be bad.
  if (controller) logic->OnRelease(controller, other, QX::VR::IController::Trigger);
  const std::optional<int> value = ParseWholeNumber(argument);
  if (!value) {
    LogMessage(LOG_WARNING, "wrist_selection_action: \"%s\" is not a whole number; ignored", argument.c_str());
    return;
  }
  // Values of 2 and above leave the surfaces-only button as it is.
  if (*value < 2) logic->SetSurfacesOnlyButton(false);
}

void TransformationToolMenuHandler::EventReceiver_OnEvent(const QX::BasicEvents::GUIAction& event) {
  const std::string& name = event.action;
  TransformationTool* logic = Logic();
  if (name == "enable_point_set") {
    EnablePointSet(event.argument);
  } else if (name == "clear_point_set") {
    TransformationTool::ResetLandmarks();
  } else if (name == "confirm_point_set") {
    if (!logic) return;
    // Applied, or the mode left because its project went: the boxes follow.
    if (logic->Confirm() || logic->GetPointSetMode() == TransformationTool::PointSetOff) ResetCheckBoxes();
  } else if (name == "reset_transformation") {
    ResetTransformation();
  } else if (name == "wrist_selection_action") {
    WristSelection(event.argument);
  } else if (name == "projectLock") {
    TransformationTool::SetLockBoth(event.value != 0);
    // Only the other hand is asked to refresh; its Update reads the lock's value at that time, so
    // several changes in between need just one refresh.
    Shared().refreshLock[1 - HandIndex()] = true;
  } else if (name == "save_surface_alignment") {
    SaveSurfaceAlignment();
  }
}

void TransformationToolMenuHandler::SaveSurfaceAlignment() {
  using transformationtool::IsUsable;
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  MeshSet* set = project ? project->GetMeshSetPtr().get() : nullptr;
  MeshManager* manager = project ? project->GetMeshManager() : nullptr;
  if (!set || !manager) return;
  const glm::mat4 identity(1.0f);
  const glm::mat4 base = set->GetBaseTransform();
  const glm::mat4 setTransform = set->GetTransform();
  // Checked before the first mesh is touched, since each bake needs the inverse of base and the
  // set's transform.
  if (!IsUsable(base) || !IsUsable(setTransform)) {
    LogMessage(LOG_WARNING, "Surface alignment not saved: the mesh set's transform is not usable");
    return;
  }
  const glm::mat4 baseInverse = glm::inverse(base);
  for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes()) {
    if (!mesh) continue;
    const glm::mat4 own = mesh->GetTransform();
    // Chosen so that base * bake equals setTransform * own * base: once the set and mesh
    // transforms are the identity, the baked vertices land where they were. With base a scale by 2
    // and a set shift of 4, vertex v was at 2v + 4; bake shifts by 2, and 2(v + 2) is the same
    // place.
    const glm::mat4 bake = baseInverse * setTransform * own * base;
    if (bake == identity) continue;
    // Whatever happens below, the mesh keeps its place with the set at the
    // identity: either baked into its vertices or carried by its transform.
    const glm::mat4 keep = setTransform * own;
    if (!IsUsable(bake)) {
      LogMessage(LOG_WARNING, "Surface %s not saved: its alignment is not usable", mesh->GetName().c_str());
      mesh->SetTransform(keep);
      set->SaveMeshTransform(keep, mesh->GetName());
      continue;
    }
    // The vertices may be absent from main memory, so they are fetched before saving; if they are
    // still empty, the mesh takes the fallback below.
    if (mesh->GetVertices().empty()) mesh->DownloadFromGpu(false);
    // Scales the colour channels by 255, so 1.0 becomes 255.
    const glm::vec3 colour = manager->GetMeshColor(mesh) * 255.0f;
    if (mesh->GetVertices().empty() || !mesh->SaveToProject(manager->GetDB(), colour, bake)) {
      LogMessage(LOG_WARNING, "Surface %s not saved: it has no copy of its vertices to save; kept in place",
                 mesh->GetName().c_str());
      mesh->SetTransform(keep);
      set->SaveMeshTransform(keep, mesh->GetName());
      continue;
    }
    // The stored vertices now hold the mesh's own transform: a stored one
    // would be applied twice on the next load.
    if (own != identity) set->SaveMeshTransform(identity, mesh->GetName());
    // Only a saved mesh gets here; both fallbacks have continued with their place held in the
    // transform.
    mesh->RebuildCollisionMesh();
    mesh->UploadToGpu(true);
    mesh->SetTransform(identity);
  }
  // Comes after the loop, when the set's share has been passed on to the meshes.
  if (setTransform != identity) set->SetTransform(identity);
}
