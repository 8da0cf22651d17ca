/*
 * Runs a mesh editing tool as a state machine over one mode variable. A pick mode takes the mesh
 * that Update's pointer found, the next mode aims, paints or asks, and Accept or Reset ends the
 * edit. Splitting, merging and saving run as tasks on the manager's runner while the mode is
 * Working; their completions come back to the frame thread, set the next mode and return the unit
 * they took from the manager's pending count. That count has to balance, since new edits and
 * review decisions are refused while tasks are pending.
 */
#include "toolchain/components/meshcorrectortool/meshcorrectortoollogic.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "geometryrenderer/geometryrenderer.h"
#include "menustates/menustatemachine.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/meshcorrectortool/meshcorrectortoolscene.h"
#include "toolchain/linepointercomponent.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confirmationprompt.h"

namespace {

using Button = QX::VR::IController::Button;

const glm::ivec4 kDiscColour(50, 0, 0, 255);
const glm::ivec3 kBrushColour(10, 120, 10);

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// These are the modes in which Update aims the line pointer and refreshes the hovered mesh.
bool IsPickMode(int32_t mode) {
  return mode == SplitPick || mode == MergePick || mode == MergePickSecond || mode == DeletePick || mode == BrushPick;
}

glm::ivec3 PointerColour(int32_t mode) {
  switch (mode) {
    case SplitPick:
      return {120, 10, 10};
    case MergePick:
    case MergePickSecond:
      return {10, 10, 120};
    case DeletePick:
      return {120, 120, 10};
    default:
      return {10, 120, 10};
  }
}

}  // namespace

// What a cut task owns: its inputs, and its pieces once the worker ran.
struct MeshCorrectorToolLogic::CutJob {
  std::shared_ptr<MeshSet> set;
  MeshManager* manager = nullptr;
  std::shared_ptr<SurfaceMesh> source;
  // Recorded when the task is queued, so that the CPU copy is freed only if it was downloaded for
  // this task, whatever the mesh's own flag says later.
  bool sourceTemporary = false;
  MeshCutPlane plane;
  // The tool's generation at the start; FinishSplit compares it to see whether ResetTool ran in
  // between.
  uint32_t generation = 0;
  std::shared_ptr<SurfaceMesh> positive;
  std::shared_ptr<SurfaceMesh> negative;
  bool cut = false;
};

// The merge counterpart of CutJob. The shared pointers keep the set and both sources alive until
// the completion has run, even if the selection is cleared first.
struct MeshCorrectorToolLogic::MergeJob {
  std::shared_ptr<MeshSet> set;
  MeshManager* manager = nullptr;
  std::shared_ptr<SurfaceMesh> first;
  std::shared_ptr<SurfaceMesh> second;
  bool firstTemporary = false;
  bool secondTemporary = false;
  uint32_t generation = 0;
  std::shared_ptr<SurfaceMesh> result;
  bool merged = false;
};

MeshCorrectorToolLogic::MeshCorrectorToolLogic(Tool* tool) : ToolComponent(tool) {
  m_citationTexture = QX::TextureManager::GetInstance().GetTexture("citationBackground.pvr", false);
  m_mode = SplitPick;
  // The mode is already in the split family, so this only applies the split layout, and only if a
  // project exists. The icons are still empty until Initialise loads them.
  EnterSplitMode();
  if (tool) tool->SetLabelVariant(0);
  m_meshCounter = 0;
  m_planes.clear();
  m_selection.clear();
}

MeshCorrectorToolLogic::~MeshCorrectorToolLogic() = default;

std::size_t MeshCorrectorToolLogic::GetFamilyId() {
  // Drawn once, on the first call, and then shared by all instances, so it identifies the
  // component's kind and not one object.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

VoxelProject* MeshCorrectorToolLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

MeshCorrectorToolScene* MeshCorrectorToolLogic::Scene() const {
  return GetTool() ? dynamic_cast<MeshCorrectorToolScene*>(GetTool()->GetScene()) : nullptr;
}

// Wraps a completion so that it runs its step only while the tool exists. The step itself has to
// return the pending unit, because the wrapper does so only in the other case.
std::function<void()> MeshCorrectorToolLogic::Guarded(MeshManager* manager, std::function<void()> step) const {
  // A tool gone before its task's end still gives back the task's unit.
  return [alive = std::weak_ptr<bool>(m_alive), manager, step = std::move(step)] {
    if (alive.lock()) {
      step();
    } else {
      manager->AddPendingTasks(-1);
    }
  };
}

void MeshCorrectorToolLogic::Pulse() const {
  if (const QX::VR::IControllerPtr& controller = GetTool()->GetController()) controller->TriggerHaptic(1.0f, 0);
}

// Drops any directory and puts the suffix before the last extension: "parts/bone.obj" with "_p"
// gives "bone_p.obj", and "scan.v2.obj" gives "scan.v2_p.obj".
std::string MeshCorrectorToolLogic::DerivedName(const std::string& name, const std::string& suffix) {
  const std::filesystem::path last = std::filesystem::path(name).filename();
  return last.stem().string() + suffix + last.extension().string();
}

// Finds a name for a new mesh that clashes with no mesh in the set, none waiting in the load queue
// and none with a stored record. The parameter taken reserves a name already chosen for a sibling
// that is not registered anywhere yet.
std::string MeshCorrectorToolLogic::FreeName(const std::string& source, const std::string& suffix,
                                             const std::string& taken) const {
  VoxelProject* project = Project();
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  MeshManager* manager = project ? project->GetMeshManager() : nullptr;
  const std::vector<std::string> loading = set ? set->GetLoadQueueCopy() : std::vector<std::string>();
  auto used = [&](const std::string& name) {
    if (name == taken || name == source) return true;
    if (set && set->GetMesh(name)) return true;
    for (const std::string& queued : loading)
      if (queued == name) return true;
    return manager && manager->HasMeshRecord(name);
  };
  std::string name = DerivedName(source, suffix);
  // Numbering starts at 2: if "bone_p.obj" is used, "bone_p_2.obj" is tried next, then
  // "bone_p_3.obj".
  for (int n = 2; used(name); ++n) name = DerivedName(source, suffix + "_" + std::to_string(n));
  return name;
}

// ---- Radial layouts ----

void MeshCorrectorToolLogic::ApplyLayout(const Layout& layout) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  for (int button = 0; button < 5; ++button) {
    const Layout::Entry& entry = layout.buttons[button];
    // An entry without a label leaves the button exactly as the previous layout set it.
    if (!entry.label) continue;
    radial->SetButtonLabel(button, entry.label);
    // A label without an icon changes the text only; the button keeps its earlier icon and
    // callback. "Cancel" in the first layout relies on this.
    if (!entry.icon) continue;
    radial->SetButtonIcon(button, this->*entry.icon);
    // Copied out of the entry so that the callback holds the member pointer itself.
    const auto operation = entry.operation;
    radial->SetButtonCallback(button, RadialMenuComponent::Select, [this, operation] { (this->*operation)(); });
  }
}

const MeshCorrectorToolLogic::Layout& MeshCorrectorToolLogic::LayoutOf(LayoutId id) {
  using L = MeshCorrectorToolLogic;
  constexpr Layout::Entry kKeep{nullptr, nullptr, nullptr};
  // The rows are indexed by the integer value of LayoutId, so their order must follow that
  // enumeration. Within a row, the position is the radial button's number.
  static const Layout kLayouts[] = {
      // first
      {{kKeep,
        {"Erase Mode", &L::m_brushIcon, &L::EnterBrushMode},
        {"Delete Mode", &L::m_deleteIcon, &L::EnterDeleteMode},
        {"Merge Mode", &L::m_mergeIcon, &L::EnterMergeMode},
        {"Cancel", nullptr, nullptr}}},
      // split
      {{{"Reset", &L::m_resetIcon, &L::Reset},
        {"Brush Mode", &L::m_brushIcon, &L::EnterBrushMode},
        {"Delete Mode", &L::m_deleteIcon, &L::EnterDeleteMode},
        {"Merge Mode", &L::m_mergeIcon, &L::EnterMergeMode},
        kKeep}},
      // merge
      {{{"Reset", &L::m_resetIcon, &L::Reset},
        {"Brush Mode", &L::m_brushIcon, &L::EnterBrushMode},
        {"Split Mode", &L::m_splitIcon, &L::EnterSplitMode},
        {"Delete Mode", &L::m_deleteIcon, &L::EnterDeleteMode},
        kKeep}},
      // delete: button 0 stays as the layout before left it
      {{kKeep,
        {"Brush Mode", &L::m_brushIcon, &L::EnterBrushMode},
        {"Merge Mode", &L::m_mergeIcon, &L::EnterMergeMode},
        {"Split Mode", &L::m_splitIcon, &L::EnterSplitMode},
        kKeep}},
      // brush
      {{{"Reset", &L::m_resetIcon, &L::Reset},
        {"Save Changes", &L::m_saveIcon, &L::Accept},
        {"Merge Mode", &L::m_mergeIcon, &L::EnterMergeMode},
        {"Split Mode", &L::m_splitIcon, &L::EnterSplitMode},
        kKeep}},
  };
  return kLayouts[static_cast<int>(id)];
}

void MeshCorrectorToolLogic::Initialise(const pugi::xml_node&) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_splitIcon = textures.GetTexture("splitMesh.pvr", true);
  m_mergeIcon = textures.GetTexture("mergeMesh.pvr", true);
  m_deleteIcon = textures.GetTexture("erase.pvr", true);
  m_brushIcon = textures.GetTexture("eraseVertices.pvr", true);
  m_resetIcon = textures.GetTexture("Transformation_ResetMesh.pvr", true);
  m_saveIcon = textures.GetTexture("checkMark.pvr", true);
  // The icons must be loaded before this call, because ApplyLayout hands the button whatever
  // texture the member holds at that moment.
  ApplyLayout(LayoutOf(LayoutId::First));
}

// ---- Mode entry ----

void MeshCorrectorToolLogic::EnterSplitMode() { EnterFamily(Family::Split); }
void MeshCorrectorToolLogic::EnterMergeMode() { EnterFamily(Family::Merge); }
void MeshCorrectorToolLogic::EnterDeleteMode() { EnterFamily(Family::Delete); }
void MeshCorrectorToolLogic::EnterBrushMode() { EnterFamily(Family::Brush); }

// Switches to another family of modes and abandons the edit in progress. Asking for the family
// already active keeps the mode and selection and only reapplies the layout: in SplitCut,
// EnterSplitMode does not lose the picked mesh. The completions use this to restore their layout
// after setting the mode themselves.
void MeshCorrectorToolLogic::EnterFamily(Family target) {
  VoxelProject* project = Project();
  if (!project) return;
  // Indexed by the value of Family, so the rows must stay in the order split, merge, delete,
  // brush.
  static const struct {
    MeshCorrectorMode pick;
    LayoutId layout;
  } kTargets[] = {{SplitPick, LayoutId::Split}, {MergePick, LayoutId::Merge}, {DeletePick, LayoutId::Delete},
                  {BrushPick, LayoutId::Brush}};
  const auto& goal = kTargets[static_cast<int>(target)];
  const int32_t mode = m_mode;
  // Depends on the modes being declared family by family, each ending with its review or confirm
  // mode. MergePickSecond, for example, lies above SplitReview and not above MergeReview, so it
  // counts as merge. Working is handled before this is called.
  auto familyOf = [](int32_t m) {
    if (m <= SplitReview) return Family::Split;
    if (m <= MergeReview) return Family::Merge;
    if (m <= DeleteConfirm) return Family::Delete;
    return Family::Brush;
  };
  if (mode == Working) {
    // A running task keeps the mode; only the layout may follow.
    if (target == Family::Split || target == Family::Merge) return;
  } else if (familyOf(mode) != target) {
    if (mode == SplitReview || mode == MergeReview) {
      // The switch is refused as a whole, layout included, while the new meshes of a review still
      // have pending work.
      if (project->GetMeshManager()->HasPendingTasks()) return;
      project->GetMeshSetPtr()->RemoveTemporaryMeshes();
      ClearSelection();
    } else if (mode == SplitCut || mode == MergePickSecond || mode == DeleteConfirm || mode == BrushPaint) {
      // Must come before the mode changes: ClearSelection undoes the paint only if it still sees a
      // brush mode.
      ClearSelection();
    }
    m_mode = goal.pick;
  }
  ApplyLayout(LayoutOf(goal.layout));
}

// ---- Buttons ----

bool MeshCorrectorToolLogic::OnPress(QX::VR::IControllerPtr, QX::VR::IControllerPtr, int button) {
  if (!Project() || m_mode != BrushPaint) return false;
  if (button == Button::Grip) {
    m_brushMarks = false;
    return true;
  }
  if (button == Button::Trigger) {
    m_brushActive = true;
    return true;
  }
  return false;
}

bool MeshCorrectorToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  if (!Project()) return false;
  if (controller) controller->TriggerHaptic(1.0f, 0);
  if (button == Button::Trigger) {
    TriggerAction();
    return true;
  }
  if (button == Button::Grip && m_mode == BrushPaint) {
    m_brushMarks = true;
    // Letting go of the grip also ends the stroke, by way of the trigger's release path. A trigger
    // still held therefore has to be pressed again to go on painting.
    OnRelease(controller, other, Button::Trigger);
    return true;
  }
  return false;
}

// Advances the state machine by one step on a trigger release. Review and confirm modes fall
// through to the default, as they are left through Accept or Reset.
void MeshCorrectorToolLogic::TriggerAction() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<SurfaceMesh> hovered = manager->GetHoveredMesh(GetTool()->IsRight());
  // A pick mode takes the hovered mesh and moves on to the next mode.
  const auto pick = [this, &hovered](MeshCorrectorMode next) {
    if (!hovered) return false;
    m_selection.push_back(hovered);
    m_mode = next;
    return true;
  };
  switch (m_mode.load()) {
    case SplitPick:
      pick(SplitCut);
      break;
    case SplitCut:
      StartSplit();
      break;
    case MergePick:
      pick(MergePickSecond);
      break;
    case MergePickSecond:
      StartMerge();
      break;
    case DeletePick:
      if (pick(DeleteConfirm)) OpenAcceptPrompt();
      break;
    case BrushPick:
      pick(BrushPaint);
      break;
    case BrushPaint:
      m_brushActive = false;
      break;
    default:
      break;
  }
}

// The disc's normal in world space: the controller's local Y axis. The fourth component is 0, so
// only rotation acts on it. Without a controller or world transform the result is the zero vector,
// which StartSplit rejects.
glm::vec3 MeshCorrectorToolLogic::DiscAxis() const {
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  if (!controller || !world) return glm::vec3(0.0f);
  return glm::vec3(world->RotateMatrix(controller->m_orientation) * glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));
}

// ---- Split ----

void MeshCorrectorToolLogic::StartSplit() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  if (manager->HasPendingTasks() || m_selection.empty()) return;
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const QX::VRWorldTransform* world = GetTool()->GetCore()->GetVRWorldTransform();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  if (!controller || !world || !set) return;
  // The point is transformed with fourth component 1 and so takes the translation, the normal with
  // 0 and so does not. Scale in the set's transform can leave the normal with a length other than
  // 1; only a zero or non-finite one is refused here.
  const glm::mat4 toSet = glm::inverse(set->GetWorldTransform());
  MeshCutPlane plane;
  plane.point = glm::vec3(toSet * glm::vec4(world->ToWorld(controller->m_position), 1.0f));
  plane.normal = glm::vec3(toSet * glm::vec4(DiscAxis(), 0.0f));
  if (!Finite(plane.point) || !Finite(plane.normal) || glm::dot(plane.normal, plane.normal) == 0.0f) {
    LogMessage(LOG_INFO, "The cutting disc gives no plane; nothing is cut.");
    return;
  }
  m_mode = Working;
  m_planes.push_back(plane);

  auto job = std::make_shared<CutJob>();
  job->set = set;
  job->manager = manager;
  job->source = m_selection.back();
  job->sourceTemporary = job->source->IsTemporary();
  job->plane = m_planes.back();
  job->generation = m_generation;
  const std::string name = job->source->GetName();
  const std::string positiveName = FreeName(name, "_p");
  job->positive = std::make_shared<SurfaceMesh>(positiveName);
  // The positive piece's name is passed along because that mesh is not in the set yet and FreeName
  // could not find it there.
  job->negative = std::make_shared<SurfaceMesh>(FreeName(name, "_n", positiveName));
  // Done on this thread before the task is queued, so the worker finds the geometry in main
  // memory.
  if (!job->sourceTemporary) job->source->DownloadFromGpu(false);

  // Taken before the task is queued, so that HasPendingTasks already blocks a second start.
  // FinishSplit or the guard gives it back.
  manager->AddPendingTasks(1);
  // Built here: the worker must not touch the tool.
  const std::function<void()> done = Guarded(manager, [this, job] { FinishSplit(job); });
  manager->GetTaskRunner().AddTask(new TaskManager::Task([job, done](std::function<void()>& completion) {
    const bool split = MeshCutting::SplitMesh(*job->source, *job->positive, *job->negative, job->plane);
    if (!job->sourceTemporary) job->source->FreeCpuCopy();
    // Both sides need at least one triangle, that is three indices. A plane that misses the mesh
    // leaves one side with fewer, so it counts as no cut.
    job->cut = split && job->positive->GetIndexCount() >= 3 && job->negative->GetIndexCount() >= 3;
    if (job->cut) {
      // Built on the worker, and only for pieces that will be shown.
      job->positive->BuildCollisionMesh(false);
      job->negative->BuildCollisionMesh(false);
    }
    completion = done;
  }));
  LogMessage(LOG_INFO, "2 mesh splitting tasks have been pushed to queue.");
}

void MeshCorrectorToolLogic::FinishSplit(const std::shared_ptr<CutJob>& job) {
  MeshManager* manager = job->manager;
  m_planes.clear();
  if (job->generation != m_generation) {
    // The tool was reset meanwhile: the pieces are dropped.
    manager->AddPendingTasks(-1);
    return;
  }
  if (!job->cut) {
    // The selection is kept, so the user can move the disc and trigger again on the same mesh.
    m_mode = SplitCut;
  } else {
    m_splitPositive = job->positive;
    m_splitNegative = job->negative;
    // The source is only hidden, so that discarding can bring it back; ClearSelection makes it
    // visible again.
    job->source->SetVisible(false);
    // One unit for each piece handed over, added before this task's own unit is returned. The
    // count therefore does not touch zero between the two.
    manager->AddPendingTasks(2);
    manager->AddCreatedMesh(job->set, job->positive, m_meshCounter++);
    manager->AddCreatedMesh(job->set, job->negative, m_meshCounter++);
    m_mode = SplitReview;
  }
  manager->AddPendingTasks(-1);
  if (m_mode == SplitReview) OpenAcceptPrompt();
  LogMessage(LOG_INFO, "mesh splitting tasks done.");
}

// ---- Merge ----

void MeshCorrectorToolLogic::StartMerge() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  if (manager->HasPendingTasks() || m_selection.empty()) return;
  const std::shared_ptr<SurfaceMesh> hovered = manager->GetHoveredMesh(GetTool()->IsRight());
  // Compared by name, which keeps a mesh from being merged with itself.
  if (!hovered || hovered->GetName() == m_selection[0]->GetName()) return;
  m_selection.push_back(hovered);
  m_mode = Working;
  const std::shared_ptr<SurfaceMesh>& a = m_selection[0];
  const std::shared_ptr<SurfaceMesh>& b = m_selection[1];

  auto job = std::make_shared<MergeJob>();
  job->set = project->GetMeshSetPtr();
  job->manager = manager;
  job->generation = m_generation;
  job->result = std::make_shared<SurfaceMesh>(FreeName(a->GetName(), "_m"));
  if (!a->IsTemporary()) a->DownloadFromGpu(true);
  if (!b->IsTemporary()) b->DownloadFromGpu(true);
  // The first mesh keeps 32-bit indices unless both have 16-bit ones.
  job->first = a->UsesShortIndices() ? b : a;
  // If a has 16-bit indices and b has 32-bit ones, the roles swap: first is b and second is a. If
  // a has 32-bit indices, the order stays.
  job->second = a->UsesShortIndices() ? a : b;
  job->firstTemporary = job->first->IsTemporary();
  job->secondTemporary = job->second->IsTemporary();

  manager->AddPendingTasks(1);
  const std::function<void()> done = Guarded(manager, [this, job] { FinishMerge(job); });
  manager->GetTaskRunner().AddTask(new TaskManager::Task([job, done](std::function<void()>& completion) {
    job->merged = MeshCutting::MergeMeshes(*job->result, *job->first, *job->second);
    if (!job->firstTemporary) job->first->FreeCpuCopy();
    if (!job->secondTemporary) job->second->FreeCpuCopy();
    completion = done;
  }));
  LogMessage(LOG_INFO, "1 mesh merging task has been pushed to queue.");
}

// A failed merge drops both picks and starts again at MergePick, unlike a failed split, which
// keeps its mesh. A result from before a reset is dropped without touching the mode.
void MeshCorrectorToolLogic::FinishMerge(const std::shared_ptr<MergeJob>& job) {
  MeshManager* manager = job->manager;
  if (job->generation != m_generation) {
    manager->AddPendingTasks(-1);
    return;
  }
  if (!job->merged) {
    LogMessage(LOG_INFO, "The meshes could not be merged.");
    ClearSelection();
    m_mode = MergePick;
    manager->AddPendingTasks(-1);
    return;
  }
  // The result's unit is added before the task's own is returned below, as in FinishSplit.
  manager->AddPendingTasks(1);
  manager->AddCreatedMesh(job->set, job->result, m_meshCounter++);
  m_mode = MergeReview;
  manager->AddPendingTasks(-1);
  OpenAcceptPrompt();
}

// ---- Prompt, accept and reset ----

void MeshCorrectorToolLogic::OpenAcceptPrompt() {
  if (!Project()) return;
  ConfirmationPrompt* prompt = GetTool()->GetCore()->GetConfirmationPrompt();
  if (!prompt) return;
  // The prompt outlives the tools.
  const std::weak_ptr<bool> alive = m_alive;
  prompt->SetAcceptCallback([this, alive] {
    if (alive.lock()) Accept();
  });
  prompt->SetRejectCallback([this, alive] {
    if (alive.lock()) Reset();
  });
  prompt->SetAcceptText("Accept");
  prompt->SetRejectText("Discard");
  prompt->Open(false);
}

// The shared entry for the prompt and the brush layout's "Save Changes". In modes that have
// nothing to confirm, the call has no effect.
void MeshCorrectorToolLogic::Accept() {
  VoxelProject* project = Project();
  if (!project || project->GetMeshManager()->HasPendingTasks()) return;
  switch (m_mode.load()) {
    case SplitReview:
      AcceptSplit();
      break;
    case MergeReview:
      AcceptMerge();
      break;
    case DeleteConfirm:
      AcceptDelete();
      break;
    case BrushPaint:
      AcceptBrush();
      break;
    default:
      break;
  }
}

// Replaces the cut mesh by its two pieces, first in the set and then in the stored records. The
// tool stays in Working until the pieces have been saved and the completion has run.
void MeshCorrectorToolLogic::AcceptSplit() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  if (m_selection.empty() || !HoldsSplitPieces()) return;
  const std::shared_ptr<SurfaceMesh> cut = m_selection.back();
  m_mode = Working;
  manager->AddPendingTasks(1);
  // The cut mesh may itself be an unsaved piece. Its temporary mark and its share of the set's
  // temporary count are given up together before it is removed.
  if (cut->IsTemporary()) {
    cut->SetTemporary(false);
    set->ReleaseTemporaryMesh();
  }
  // Has to happen while the pieces are still held, as both pointers are reset just below. A mesh
  // with neither texture coordinates nor colours has nothing to share.
  if (cut->HasTexCoords() || cut->HasColors()) {
    m_splitPositive->ShareMaterialTexture(cut);
    m_splitNegative->ShareMaterialTexture(cut);
  }
  // Copied as plain values, because the later steps need only the names and should not keep the
  // meshes alive.
  const std::string name = cut->GetName();
  const std::vector<std::string> pieces = {m_splitPositive->GetName(), m_splitNegative->GetName()};
  const bool textured = cut->HasTexCoords();
  m_splitPositive.reset();
  m_splitNegative.reset();
  set->RemoveMesh(name);

  // A weak reference, so the pending save does not keep a closed project's set alive.
  const std::weak_ptr<MeshSet> weakSet = set;
  auto finish = Guarded(manager, [this, manager, weakSet] {
    if (std::shared_ptr<MeshSet> s = weakSet.lock()) {
      // Once for each of the two pieces.
      s->ReleaseTemporaryMesh();
      s->ReleaseTemporaryMesh();
    }
    ClearSelection();
    m_mode = SplitPick;
    manager->AddPendingTasks(-1);
    // The mode is already SplitPick, so this only restores the split layout. The delete and brush
    // layouts can be chosen while the tool is Working.
    EnterSplitMode();
  });
  // The cut mesh's records go only once both pieces are stored.
  manager->SaveNewMeshes(set, [manager, name, pieces, textured, finish](bool stored) {
    if (!stored) {
      LogMessage(LOG_INFO, "The pieces of %s were not stored; its records are kept.", name.c_str());
      // The failure path must finish as well, or the tool would stay in Working and its pending
      // unit would never be returned.
      finish();
      return;
    }
    manager->GetTaskRunner().AddTask(
        new TaskManager::Task([manager, name, pieces, textured, finish](std::function<void()>& completion) {
          if (textured) {
            // The materials are copied from the cut mesh's name, so this must come before its keys
            // are deleted.
            manager->CopyMeshMaterials(name, pieces);
            LogMessage(LOG_INFO, "New materials saved.");
          }
          manager->DeleteMeshKeys(name);
          completion = finish;
        }));
  });
}

// Takes both sources out of the set at once but leaves their stored records until the merged mesh
// is saved. Only the first two selected meshes take part.
void MeshCorrectorToolLogic::AcceptMerge() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  if (m_selection.size() < 2) return;
  m_mode = Working;
  manager->AddPendingTasks(1);
  std::vector<std::string> sources;
  for (size_t i = 0; i < 2; ++i) {
    const std::shared_ptr<SurfaceMesh>& mesh = m_selection[i];
    if (mesh->IsTemporary()) {
      mesh->SetTemporary(false);
      set->ReleaseTemporaryMesh();
    }
    set->RemoveMesh(mesh->GetName());
    sources.push_back(mesh->GetName());
  }
  const std::weak_ptr<MeshSet> weakSet = set;
  auto finish = Guarded(manager, [this, manager, weakSet] {
    // A single release, for the one merged mesh; AcceptSplit has two pieces and releases twice.
    if (std::shared_ptr<MeshSet> s = weakSet.lock()) s->ReleaseTemporaryMesh();
    ClearSelection();
    m_mode = MergePick;
    manager->AddPendingTasks(-1);
    EnterMergeMode();
  });
  // The sources' records go only once the merged mesh is stored.
  manager->SaveNewMeshes(set, [manager, sources, finish](bool stored) {
    if (!stored) {
      LogMessage(LOG_INFO, "The merged mesh was not stored; the records of its sources are kept.");
      finish();
      return;
    }
    manager->GetTaskRunner().AddTask(new TaskManager::Task([manager, sources, finish](std::function<void()>& completion) {
      for (const std::string& name : sources) manager->DeleteMeshKeys(name);
      completion = finish;
    }));
  });
}

// Nothing new has to be stored first, so the mesh and its records are removed straight away. The
// shared pointer keeps the object valid after it leaves the set, since its name is still read.
void MeshCorrectorToolLogic::AcceptDelete() {
  VoxelProject* project = Project();
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  if (m_selection.empty()) return;
  const std::shared_ptr<SurfaceMesh> doomed = m_selection.back();
  m_mode = Working;
  manager->AddPendingTasks(1);
  if (doomed->IsTemporary()) {
    doomed->SetTemporary(false);
    set->ReleaseTemporaryMesh();
  }
  set->RemoveMesh(doomed->GetName());
  manager->DeleteMeshKeys(doomed->GetName());
  const std::function<void()> done = Guarded(manager, [this, manager] {
    ClearSelection();
    m_mode = DeletePick;
    manager->AddPendingTasks(-1);
    EnterDeleteMode();
  });
  // The task does no work. It exists to deliver the completion, which keeps the mode at Working
  // and the unit taken until the runner hands it back.
  manager->GetTaskRunner().AddTask(
      new TaskManager::Task([done](std::function<void()>& completion) { completion = done; }));
}

// Three outcomes depend on the painted count. With 500 vertices, 500 painted undoes the paint, 0
// painted just ends the edit, and anything between goes to the worker.
void MeshCorrectorToolLogic::AcceptBrush() {
  MeshManager* manager = Project()->GetMeshManager();
  if (m_selection.empty()) return;
  const std::shared_ptr<SurfaceMesh> mesh = m_selection[0];
  const int64_t painted = mesh->GetPaintedVertexCount();
  if (painted >= mesh->GetVertexCount()) {
    // Nothing would be left: the painting is undone instead.
    ClearSelection();
    m_mode = BrushPick;
    return;
  }
  // Set before the selection is cleared, so that ClearSelection sees no brush mode and leaves the
  // paint in place. The marks are still needed for the download below.
  m_mode = Working;
  ClearSelection();
  if (painted == 0) {
    m_mode = BrushPick;
    EnterBrushMode();
    return;
  }
  manager->AddPendingTasks(1);
  // The marks live in the GPU buffer: a CPU copy kept for a new mesh lacks them.
  mesh->FreeCpuCopy();
  mesh->DownloadFromGpu(false);
  // The worker changes a copy: the shown mesh is drawn and picked meanwhile.
  auto work = std::make_shared<SurfaceMesh>(mesh->GetName());
  work->TakeGeometryFrom(*mesh);
  const std::function<void()> done = Guarded(manager, [this, manager, mesh, work] {
    // Moves the worker's geometry back into the shown mesh and uploads it at once, on the frame
    // thread, so that drawing does not see a half-changed mesh.
    mesh->TakeGeometryFrom(*work);
    mesh->UploadToGpu(true);
    m_mode = BrushPick;
    manager->AddPendingTasks(-1);
    EnterBrushMode();
  });
  manager->GetTaskRunner().AddTask(new TaskManager::Task([manager, work, done](std::function<void()>& completion) {
    manager->SavePaintedMesh(work);
    work->RebuildCollisionMesh();
    completion = done;
  }));
}

// Discards the current step and goes back to the family's pick mode. Pick modes and Working have
// nothing to discard and are left alone.
void MeshCorrectorToolLogic::Reset() {
  VoxelProject* project = Project();
  if (!project) return;
  MeshManager* manager = project->GetMeshManager();
  switch (m_mode.load()) {
    case SplitCut:
      m_mode = SplitPick;
      ClearSelection();
      break;
    case SplitReview:
      // The temporary meshes are not removed while tasks are pending; the review then simply stays
      // open.
      if (manager->HasPendingTasks()) return;
      m_mode = SplitPick;
      m_splitPositive.reset();
      m_splitNegative.reset();
      project->GetMeshSetPtr()->RemoveTemporaryMeshes();
      ClearSelection();
      EnterSplitMode();
      break;
    case MergePickSecond:
      ClearSelection();
      m_mode = MergePick;
      break;
    case MergeReview:
      if (manager->HasPendingTasks()) return;
      m_mode = MergePick;
      project->GetMeshSetPtr()->RemoveTemporaryMeshes();
      ClearSelection();
      EnterMergeMode();
      break;
    case DeleteConfirm:
      ClearSelection();
      m_mode = DeletePick;
      EnterDeleteMode();
      break;
    case BrushPaint:
      m_mode = BrushPick;
      // Resets the paint although the mode has already changed, because BrushPick counts as a
      // brush mode too.
      ClearSelection();
      EnterBrushMode();
      break;
    default:
      break;
  }
}

void MeshCorrectorToolLogic::CancelSelection() {
  // The tasks end Working in completions that run on this thread: waiting
  // here would never end.
  if (m_mode == Working) {
    LogMessage(LOG_INFO, "wait for the task");
    return;
  }
  Pulse();
  const Core* core = GetTool()->GetCore();
  // Uses the previous project, not the current one, so the temporary meshes are removed from the
  // set in which the edit was made.
  VoxelProject* project = core ? core->GetPreviousProject() : nullptr;
  if (!project) return;
  MeshManager* manager = project->GetMeshManager();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  switch (m_mode.load()) {
    case SplitCut:
      m_mode = SplitPick;
      ClearSelection();
      break;
    case SplitReview:
    case MergeReview:
      if (manager->HasPendingTasks()) return;
      m_mode = m_mode == SplitReview ? SplitPick : MergePick;
      if (set) set->RemoveTemporaryMeshes();
      ClearSelection();
      break;
    case MergePickSecond:
      ClearSelection();
      m_mode = MergePick;
      break;
    case BrushPaint:
      m_mode = BrushPick;
      ClearSelection();
      break;
    default:
      break;
  }
}

// Puts the tool back to its starting state even while a task runs. The completion of a split or
// merge sees the new generation, returns its unit and leaves the mode alone.
void MeshCorrectorToolLogic::ResetTool() {
  // A task still running keeps its own copies; its result is dropped.
  ++m_generation;
  // Set first, so that EnterSplitMode finds its own family and cannot stop early at a review with
  // pending tasks.
  m_mode = SplitPick;
  EnterSplitMode();
  GetTool()->SetLabelVariant(0);
  m_meshCounter = 0;
  m_planes.clear();
  m_selection.clear();
}

// Removes the highlight and restores visibility, which also undoes the hiding done by FinishSplit.
// Whether paint is reset depends on the mode at the time of the call, so callers must order their
// mode change with care.
void MeshCorrectorToolLogic::ClearSelection() {
  const int32_t mode = m_mode;
  const bool brushing = mode == BrushPick || mode == BrushPaint;
  VoxelProject* project = Project();
  const std::shared_ptr<MeshSet> set = project ? project->GetMeshSetPtr() : nullptr;
  for (const std::shared_ptr<SurfaceMesh>& mesh : m_selection) {
    mesh->SetSelected(false);
    mesh->SetVisible(true);
    if (brushing && set) set->ResetPaint(mesh);
  }
  m_selection.clear();
}

// ---- Per frame ----

bool MeshCorrectorToolLogic::IsUnavailable() {
  const VoxelProject* project = Project();
  // Without a project the tool counts as available; only a project without meshes makes it
  // unavailable.
  return project && project->HasNoMeshes();
}

bool MeshCorrectorToolLogic::PointsAtOpenMenu() const {
  Core* core = GetTool()->GetCore();
  const MenuStateMachine* menus = core->GetMenuStateMachine();
  VirtualDisplay* display = core->GetVirtualDisplay();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  if (!menus || !display || !controller || !menus->IsTopMenuOpen()) return false;
  // A positive distance counts as a hit on the display. The test is made only while a top menu is
  // open.
  return display->GetIntersection(controller, true).distance > 0.0f;
}

void MeshCorrectorToolLogic::Update(float) {
  VoxelProject* project = Project();
  if (!project) {
    // Without a project the pieces have nothing left to belong to, so the tool's references to
    // them are released.
    if (HoldsSplitPieces()) {
      m_splitPositive.reset();
      m_splitNegative.reset();
    }
    return;
  }
  const int32_t mode = m_mode;
  if (IsPickMode(mode)) {
    UpdatePointer();
  } else if (mode == BrushPaint && PointsAtOpenMenu()) {
    // Aiming at an open menu ends the stroke and returns to marking, so using the menu cannot
    // paint the mesh behind it.
    m_brushMarks = true;
    m_brushActive = false;
  }
  if (!m_selection.empty()) {
    if (mode == SplitCut || mode == SplitReview || mode == MergePickSecond || mode == DeleteConfirm ||
        mode == BrushPaint) {
      // Set again on each frame for as long as the edit lasts; ClearSelection is what switches it
      // off.
      m_selection[0]->SetSelected(true);
    } else if (mode == MergeReview && m_selection.size() > 1) {
      m_selection[1]->SetSelected(true);
      m_selection[0]->SetSelected(true);
    }
  }
  if (mode == SplitCut || mode == BrushPaint) UpdateCursor(mode == SplitCut);
  if (MeshCorrectorToolScene* scene = Scene()) scene->SetBusy(project->GetMeshManager()->HasPendingTasks());
}

void MeshCorrectorToolLogic::UpdatePointer() {
  if (PointsAtOpenMenu()) return;
  VoxelProject* project = Project();
  Core* core = GetTool()->GetCore();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
  if (!controller || !world || !set) return;
  const glm::vec3 origin = world->ToWorld(controller->GetTipPosition());
  // The third column of the rotation is the controller's local Z axis, and the pointer looks along
  // its negative direction.
  const glm::vec3 direction = -glm::vec3(world->RotateMatrix(controller->GetTransform())[2]);
  const auto [distance, mesh] = set->PickMesh(origin, direction);
  if (LinePointerComponent* pointer = GetTool()->GetLinePointer()) {
    pointer->DrawPointer(controller, std::min(distance, kPointerReach), kPointerWidth, PointerColour(m_mode), false);
  }
  // Stored separately for each hand. TriggerAction and StartMerge read it on the next trigger
  // release, so the pick is the mesh found by the latest pointer update.
  project->GetMeshManager()->SetHoveredMesh(mesh, GetTool()->IsRight());
}

// Draws the cutting disc or the brush sphere at the tip and, while the trigger is held, also
// passes the stroke on to the mesh set. Without a scene the radius is 0, which counts as invalid,
// so nothing is drawn or painted.
void MeshCorrectorToolLogic::UpdateCursor(bool cutDisc) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* renderer = core->GetGeometryRenderer();
  const QX::VR::IControllerPtr& controller = GetTool()->GetController();
  const MeshCorrectorToolScene* scene = Scene();
  if (!controller) return;
  const glm::vec3 centre = GetControllerTipPosition(controller);
  const float radius = scene ? scene->GetBrushRadius() : 0.0f;
  const bool valid = Finite(centre) && std::isfinite(radius) && radius > 0.0f;
  if (cutDisc) {
    if (renderer && valid) {
      renderer->AddVertex(centre, radius, kDiscColour);
      // The second point lies 0.001 along the disc's axis, which gives the strip a direction and
      // makes it look like a flat disc. The radius is for display only: StartSplit cuts along the
      // whole plane.
      renderer->AddVertex(centre + 0.001f * DiscAxis(), 0.001f, kDiscColour);
      renderer->CommitCylinderStrip();
    }
    return;
  }
  if (!valid) return;
  if (m_brushActive && !m_selection.empty()) {
    m_selection[0]->SetStrokePending(true);
    // The sign carries the brush's direction: a radius of 0.02 is sent as 0.02 when marking and as
    // -0.02 when unmarking. This does not depend on the renderer, so painting works without one.
    Project()->GetMeshSetPtr()->SetStroke(glm::vec4(centre, m_brushMarks ? radius : -radius));
  }
  if (renderer) {
    // Unmarking darkens the sphere to a third by integer division: (10, 120, 10) becomes (3, 40,
    // 3).
    renderer->AddOpaqueVertex(centre, radius, m_brushMarks ? kBrushColour : kBrushColour / 3);
    renderer->CommitSWCSpheres();
  }
}
