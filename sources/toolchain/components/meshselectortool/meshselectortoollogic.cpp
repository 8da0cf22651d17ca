/*
 * Points a ray from the controller at the meshes, selects the one it hits and offers actions on
 * the selection in the radial menu. Each frame Update sends the ray through Hover, which stores
 * the hit in the project's MeshManager; releasing the trigger makes SelectHovered turn that stored
 * hover into the selection and prepare its label, which Update then draws beside the controller.
 * Hover, selection and label data live in the MeshManagers, so the main and the attached project
 * each have their own. Hiding and clearing act on both projects, resetting and masking on the
 * current one.
 */
#include "toolchain/components/meshselectortool/meshselectortoollogic.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "menustates/menustatemachine.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolscene.h"
#include "virtualdisplay/virtualdisplay.h"

namespace {

// Limits the drawn length of the ray only; Hover accepts a mesh at a greater distance.
constexpr float kLaserReach = 100.0f;
constexpr float kLaserWidth = 0.002f;
const glm::ivec3 kLaserColour(232, 156, 56);
constexpr float kLabelVertexSize = 0.0003f;
const glm::ivec4 kWhite(255, 255, 255, 255);
// The label's margin around the measured text, in pixels.
constexpr int kTextMargin = 50;
constexpr int kBackgroundMargin = 10;

glm::vec3 Apply(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

MeshManager* Meshes(BaseProject* project) { return project ? project->GetMeshManager() : nullptr; }

}  // namespace

MeshSelectorToolLogic::MeshSelectorToolLogic(Tool* tool) : ToolComponent(tool) {
  m_labelBackground = QX::TextureManager::GetInstance().GetTexture("citationBackground.pvr", false);
}

MeshSelectorToolLogic::~MeshSelectorToolLogic() = default;

// The static is initialised on the first call, so one id is drawn and every later call returns it.
std::size_t MeshSelectorToolLogic::GetFamilyId() {
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

Core* MeshSelectorToolLogic::GetCoreOrNull() const { return GetTool() ? GetTool()->GetCore() : nullptr; }

// The current project comes first, followed by its partner if there is one. With A as main and B
// attached, the result is A, B while A is current and B, A while B is current. Without a current
// project it is empty, so loops over it do nothing.
std::vector<VoxelProject*> MeshSelectorToolLogic::PairProjects() const {
  std::vector<VoxelProject*> projects;
  const Core* core = GetCoreOrNull();
  VoxelProject* current = core ? core->GetCurrentProject() : nullptr;
  if (!current) return projects;
  projects.push_back(current);
  // With the attached project current, the other one of the pair is the main project.
  VoxelProject* attached = BaseProject::ToVoxelProject(core->GetAttachedProject());
  VoxelProject* other = current == attached ? BaseProject::ToVoxelProject(core->GetProject()) : attached;
  if (other && other != current) projects.push_back(other);
  return projects;
}

// Chooses by role, main or attached, whichever of them is current. Selecting and label drawing use
// this, whereas the loops over PairProjects start from the current project.
BaseProject* MeshSelectorToolLogic::SelectionProject(bool attached) const {
  const Core* core = GetCoreOrNull();
  if (!core) return nullptr;
  return attached ? core->GetAttachedProject() : core->GetProject();
}

void MeshSelectorToolLogic::Initialise(const pugi::xml_node& /*element*/) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_resetIcon = textures.GetTexture("Transformation_ResetMesh.pvr", true);
  m_hideIcon = textures.GetTexture("hide.pvr", true);
  m_clearIcon = textures.GetTexture("Decorator_ArrowX.pvr", true);
  m_maskIcon = textures.GetTexture("mask.pvr", true);
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  // The icons are loaded even when the tool has no radial menu; only the button setup is skipped.
  if (!radial) return;
  using Radial = RadialMenuComponent;
  radial->SetButtonLabel(4, "Cancel");
  radial->SetButtonIcon(2, m_resetIcon);
  radial->SetButtonLabel(2, "Reset Meshes");
  // The callbacks capture this, so the component has to outlive any use the radial menu makes of
  // them.
  radial->SetButtonCallback(2, Radial::Select, [this] { ResetMeshes(); });
  radial->SetButtonIcon(0, m_hideIcon);
  radial->SetButtonLabel(0, "Hide Selection");
  radial->SetButtonCallback(0, Radial::Select, [this] { HideSelection(); });
  radial->SetButtonIcon(3, m_clearIcon);
  radial->SetButtonLabel(3, "Clear Selection");
  radial->SetButtonCallback(3, Radial::Select, [this] { ClearSelection(); });
  radial->SetButtonIcon(1, m_maskIcon);
  radial->SetButtonLabel(1, "Create Mask");
  radial->SetButtonCallback(1, Radial::Select, [this] { CreateMask(); });
}

bool MeshSelectorToolLogic::IsUnavailable() {
  const Core* core = GetCoreOrNull();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  // A project without a mesh set, or no project at all, does not count as unavailable. Only a set
  // that is empty, with nothing queued and no mesh task pending, does.
  if (!set) return false;
  MeshManager* meshes = project->GetMeshManager();
  return set->IsLoadQueueEmpty() && set->GetMeshes().empty() && !(meshes && meshes->HasPendingTasks());
}

bool MeshSelectorToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr, int button) {
  const Core* core = GetCoreOrNull();
  if (!core || !core->GetCurrentProject()) return false;
  // The pulse comes before the button test, so releasing any button gives it, while only the
  // trigger selects and reports the event as handled.
  if (controller) controller->TriggerHaptic(1.0f, 0);
  if (button != QX::VR::IController::Trigger) return false;
  SelectHovered(false);
  // The main and the attached project are handled separately, so one release can change the
  // selection in both.
  if (core->GetAttachedProject()) SelectHovered(true);
  return true;
}

void MeshSelectorToolLogic::Update(float /*dt*/) {
  Tool* tool = GetTool();
  Core* core = GetCoreOrNull();
  VoxelProject* current = core ? core->GetCurrentProject() : nullptr;
  if (ToolScene* scene = tool ? tool->GetScene() : nullptr) {
    const ROIManager* roi = current ? current->GetROIManager() : nullptr;
    // Set before the early return below, so that the busy state is cleared when there is no
    // current project.
    scene->SetBusy(roi && roi->GetHasRunningTasks());
  }
  if (!current) return;

  const QX::VR::IControllerPtr& controller = tool->GetController();
  if (controller) {
    const QX::VRWorldTransform* world = core->GetVRWorldTransform();
    // Origin and direction are both taken to world space, since Hover passes them to PickMesh
    // together. Without a world transform the controller's own values are used as they are.
    const glm::vec3 o = world ? world->ToWorld(controller->GetTipPosition()) : controller->GetTipPosition();
    const glm::mat4 r = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
    // The ray runs along the controller's negative z axis, the third column of its rotation turned
    // round.
    const glm::vec3 d = -glm::vec3(r[2]);
    const MenuStateMachine* menus = core->GetMenuStateMachine();
    VirtualDisplay* display = core->GetVirtualDisplay();
    // While a menu is open and the controller points at the virtual display, Hover is skipped: no
    // ray is drawn and the stored hover stays as it was.
    const bool onDisplay =
        menus && display && menus->IsTopMenuOpen() && display->GetIntersection(controller).distance > 0.0f;
    if (!onDisplay) {
      for (VoxelProject* project : PairProjects()) Hover(*project, o, d);
    }
  }

  // Labels are drawn even when the ray is on the display, and for the main and attached projects
  // by role, so a selection in the project that is not current keeps its label.
  const MeshManager* main = Meshes(core->GetProject());
  if (main && main->GetSelectedMesh()) DrawSelectionLabel(false);
  const MeshManager* attached = Meshes(core->GetAttachedProject());
  if (attached && attached->GetSelectedMesh()) DrawSelectionLabel(true);
}

// Runs once for each project of the pair, so with two projects each gets its own pick and its own
// drawn ray.
void MeshSelectorToolLogic::Hover(VoxelProject& project, const glm::vec3& origin, const glm::vec3& direction) {
  const std::shared_ptr<MeshSet> set = project.GetMeshSetPtr();
  MeshManager* meshes = project.GetMeshManager();
  if (!set || !meshes) return;
  const auto [t, mesh] = set->PickMesh(origin, direction);
  if (LinePointerComponent* pointer = GetTool()->GetLinePointer())
    pointer->DrawPointer(GetTool()->GetController(), std::min(t, kLaserReach), kLaserWidth, kLaserColour, true);
  // The hit is stored under this controller's hand, and SelectHovered reads it back with the same
  // IsRight value. The pick is passed on untested; SelectHovered deals with a null one.
  meshes->SetHoveredMesh(mesh, GetTool()->IsRight());
}

// The name in bold, then each tag behind a <n> mark. A mesh "M1" with tags "a" and "b" gives
// "<b>M1</b><n>a<n>b".
std::string MeshSelectorToolLogic::LabelText(const std::string& name, const std::vector<std::string>& tags) {
  std::string text = "<b>" + name + "</b>";
  for (const std::string& tag : tags) text += "<n>" + tag;
  return text;
}

void MeshSelectorToolLogic::SelectHovered(bool attached) {
  MeshManager* meshes = Meshes(SelectionProject(attached));
  if (!meshes) return;
  const std::shared_ptr<SurfaceMesh> hovered = meshes->GetHoveredMesh(GetTool()->IsRight());
  // Releasing on empty space clears the selection, and releasing on the mesh already selected
  // toggles it off.
  if (!hovered || hovered == meshes->GetSelectedMesh()) {
    meshes->SetSelectedMesh(nullptr);
    return;
  }
  meshes->SetSelectedMesh(hovered);
  const std::string text = LabelText(hovered->GetName(), meshes->GetMeshSpecificTags(hovered));
  TextEngine& engine = TextEngine::GetInstance();
  engine.SetDPI(72, 72);
  const int style = engine.GetStyleIndex("Large");
  // The margin is added once to each dimension: text measuring 200 by 40 gives a label of 250 by
  // 90.
  const glm::ivec2 size = engine.MeasureText(text, kWhite, style) + glm::ivec2(kTextMargin);
  meshes->SetSelectionInfoSize(size);
  LabelTextureFactory* factory = GetTool()->GetCore()->GetLabelTextureFactory();
  // The texture is made at the size stored just above, and DrawSelectionLabel builds its rectangle
  // from that stored size. The two have to stay equal or the text would be stretched.
  meshes->SetSelectionInfoTexture(
      factory ? factory->GetTexture(text, glm::vec4(kWhite), glm::vec4(0.005f), style, size, true) : nullptr);
}

// Lays the label flat in the controller's x-z plane, to its right, as a background with the text
// over it. The positions are recomputed from the controller on each call, so the label follows the
// hand.
void MeshSelectorToolLogic::DrawSelectionLabel(bool attached) {
  const MeshManager* meshes = Meshes(SelectionProject(attached));
  Core* core = GetCoreOrNull();
  GeometryRenderer* renderer = core ? core->GetGeometryRenderer() : nullptr;
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  if (!meshes || !renderer || !controller) return;
  const glm::ivec2 size = meshes->GetSelectionInfoSize();
  const float w = float(size.x), h = float(size.y);
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::vec3 p = world ? world->ToWorld(controller->m_position) : controller->m_position;
  const glm::mat4 r = world ? world->RotateMatrix(controller->GetTransform()) : controller->GetTransform();
  const glm::vec3 x(r[0]), y(r[1]), z(r[2]);

  // This is the label's centre. Adding the half-width w * kLabelScale keeps the text's left edge
  // at 0.075 from the controller however wide the label is.
  const glm::vec3 b = p + (0.075f + w * kLabelScale) * x + 0.05f * z;
  // The text is lifted slightly along y from the background; in the same plane the two would fight
  // for depth.
  const glm::vec3 c = b + 0.001f * y;
  // These are half extents, so the background reaches kBackgroundMargin * kLabelScale beyond the
  // text on every side. For a label of 250 by 90 they come from 260 and 100.
  const float bw = (w + kBackgroundMargin) * kLabelScale, bh = (h + kBackgroundMargin) * kLabelScale;
  renderer->AddVertex(b + bw * x - bh * z, kLabelVertexSize, kWhite);
  renderer->AddVertex(b + bw * x + bh * z, kLabelVertexSize, kWhite);
  renderer->AddVertex(b - bw * x - bh * z, kLabelVertexSize, kWhite);
  renderer->SetTexture(m_labelBackground, size + glm::ivec2(kBackgroundMargin), size / 2);
  renderer->CommitUnlitTriangles();

  const float tw = w * kLabelScale, th = h * kLabelScale;
  renderer->AddVertex(c - tw * x + th * z, kLabelVertexSize, kWhite);
  renderer->AddVertex(c + tw * x + th * z, kLabelVertexSize, kWhite);
  renderer->AddVertex(c - tw * x - th * z, kLabelVertexSize, kWhite);
  renderer->SetTexture(meshes->GetSelectionInfoTexture(), size, size / 2);
  renderer->CommitUnlitTriangles();
}

void MeshSelectorToolLogic::ResetMeshes() {
  const Core* core = GetCoreOrNull();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  if (const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr) set->ShowAllOnce();
}

// Hides the selected mesh of each project in the pair and deselects it, since Update would
// otherwise go on drawing the label of a mesh that is no longer visible.
void MeshSelectorToolLogic::HideSelection() {
  for (VoxelProject* project : PairProjects()) {
    MeshManager* meshes = project->GetMeshManager();
    const std::shared_ptr<SurfaceMesh> selected = meshes ? meshes->GetSelectedMesh() : nullptr;
    if (!selected) continue;
    selected->SetVisible(false);
    // Deselects only if the hidden mesh is still the selected one, so a selection changed in the
    // meantime is left alone.
    if (meshes->GetSelectedMesh() == selected) meshes->SetSelectedMesh(nullptr);
  }
}

void MeshSelectorToolLogic::ClearSelection() {
  for (VoxelProject* project : PairProjects()) {
    MeshManager* meshes = project->GetMeshManager();
    if (meshes && meshes->GetSelectedMesh()) meshes->SetSelectedMesh(nullptr);
  }
}

// Turns the current project's selected mesh into a mask. It finds the part of the mesh's box that
// lies inside the volume, spreads the mask grid over that part and hands both to the ROI manager.
// If anything it needs is missing, it returns without doing anything.
void MeshSelectorToolLogic::CreateMask() {
  const Core* core = GetCoreOrNull();
  VoxelProject* project = core ? core->GetCurrentProject() : nullptr;
  MeshManager* meshes = project ? project->GetMeshManager() : nullptr;
  const std::shared_ptr<SurfaceMesh> mesh = meshes ? meshes->GetSelectedMesh() : nullptr;
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!mesh || !set || !roi || !project->GetTransformation()) return;
  // The project hands out a weak reference; the locked pointer keeps the renderer alive until the
  // call at the end.
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  if (!renderer) return;

  // The mesh's own bounds, as it is drawn: the set's transform, the mesh's
  // own transform and the set's base transform. The bounds the set queued
  // at load time are missing for meshes of older projects.
  const glm::mat4 m = set->GetTransform() * mesh->GetTransform() * set->GetBaseTransform();
  const auto [boundsMin, boundsMax] = mesh->GetBounds();
  const ITransformation::Box volume = project->GetTransformation()->GetBoundingBox();
  glm::vec3 lo(1e12f), hi(-1e24f);
  // The bits of i choose the corner: 5 is binary 101, which takes the maximum x, minimum y and
  // maximum z. All eight are needed because m may rotate the box, and then the two extreme corners
  // alone no longer bound it.
  for (int i = 0; i < 8; ++i) {
    const glm::vec3 corner(i & 1 ? boundsMax.x : boundsMin.x, i & 2 ? boundsMax.y : boundsMin.y,
                           i & 4 ? boundsMax.z : boundsMin.z);
    const glm::vec3 q = Apply(m, corner);
    lo = glm::min(lo, q);
    hi = glm::max(hi, q);
  }
  // Both ends are clamped to the volume. A mesh from 1.2 to 1.5 on an axis where the volume ends
  // at 1.0 gets both ends at 1.0, so its extent is 0 and the loop below rejects it.
  lo = glm::min(glm::max(lo, volume.min), volume.max);
  hi = glm::min(glm::max(hi, volume.min), volume.max);
  const glm::ivec3 n = renderer->GetMaskDimensions();
  const glm::vec3 extent = hi - lo;
  for (int a = 0; a < 3; ++a) {
    // Written as a negated comparison so that a NaN extent fails too. The test on n guards the
    // division that follows.
    if (!(extent[a] > 0.0f) || !std::isfinite(extent[a]) || n[a] <= 0) {
      LogMessage(LOG_WARNING, "Mesh \"%s\" spans no volume inside the project's box; no mask made.",
                 mesh->GetName().c_str());
      return;
    }
  }
  // The size of one mask cell on each axis: an extent of 0.5 over 100 cells gives 0.005. The grid
  // covers just the clipped box, so a smaller mesh gets finer cells.
  const glm::vec3 v = extent / glm::vec3(n);
  // Read from right to left: a cell index is scaled by v, moved to lo, then taken by the inverse
  // of m into the mesh's own space. With v at 0.005, index 20 lands 0.1 beyond lo before the
  // inverse is applied. This lets the collision mesh be used untransformed.
  const glm::mat4 k = glm::inverse(m) * glm::scale(glm::translate(glm::mat4(1.0f), lo), v);
  ROIManager::aabbf box, bounds;
  box.min = lo;
  box.max = hi;
  bounds.min = volume.min;
  bounds.max = volume.max;
  roi->MeshToMask(box, bounds, k, renderer, mesh->ShareCollisionMesh());
}
