/*
 * Turns one hand's controller events and frames into edits of the current project's region box and
 * mask. While the region is unlocked, or resizing is enabled, the trigger goes to the box methods
 * PressBox, UpdateBox and ReleaseBox; otherwise it acts on masks according to the edit mode.
 * OnPress starts an action, Update repeats the ones that run while the trigger is held, and
 * OnRelease stores the result. The static s_surfacesPending is shared by both hands: while it is
 * set, mask picking, merging, deleting and undo are blocked, and Update first shows the scene as
 * busy and then opens the save-or-discard prompt.
 */
#include "toolchain/components/roitool/roitoollogic.h"

#include <cmath>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <utility>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "qxframework/qxvrworldtransform.h"
#include "toolchain/components/roitool/roitoolscene.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolscene.h"
#include "virtualdisplay/virtualdisplay.h"
#include "vrscene/confirmationprompt.h"

namespace {

using RoiButton = QX::VR::IController::Button;

// Mask edit modes of the ROI manager.
enum RoiEditMode : int { kRoiPaint = 0, kRoiSelect = 1, kRoiMerge = 2, kRoiDelete = 3, kRoiDilate = 4 };

// Probe kinds of the renderer.
enum RoiProbeKind : int { kRoiProbeFirst = 0, kRoiProbeMerge = 1, kRoiProbeDelete = 2 };

// Views of the virtual display the surfaces prompt uses.
constexpr int kRoiPromptViews[] = {5, 4};

}  // namespace

// Static because the pending surfaces concern both hands: whichever tool answers the prompt
// releases the block for the other too. Constructing another RoiToolLogic also clears it.
bool RoiToolLogic::s_surfacesPending = false;

RoiToolLogic::RoiToolLogic(Tool* tool) : ToolComponent(tool) {
  s_surfacesPending = false;
}

RoiToolLogic::~RoiToolLogic() {
  *m_alive = false;
  // These actions capture this, so they are emptied before the object goes.
  m_probeMaskAction = nullptr;
  m_mergeTargetAction = nullptr;
  m_resetProbedIdAction = nullptr;
  m_deleteMaskAction = nullptr;
  m_undoAction = nullptr;
}

std::size_t RoiToolLogic::GetFamilyId() {
  // The static is initialised on the first call only, so one id is drawn and every later call
  // returns the same one.
  static const std::size_t id = ToolComponent::DrawFamilyId();
  return id;
}

void RoiToolLogic::Initialise(const pugi::xml_node& /*element*/) {
  QX::TextureManager& textures = QX::TextureManager::GetInstance();
  m_hideIcon = textures.GetTexture("hide.pvr", false);
  m_showIcon = textures.GetTexture("show.pvr", false);
  m_eraseIcon = textures.GetTexture("erase.pvr", false);
  m_newIcon = textures.GetTexture("new.pvr", false);
  m_nextIcon = textures.GetTexture("next_icon.pvr", false);
  m_previousIcon = textures.GetTexture("previous_icon.pvr", false);
  m_resetIcon = textures.GetTexture("Transformation_ResetMesh.pvr", false);
  m_checkIcon = textures.GetTexture("checkMark.pvr", false);
  m_cancelIcon = textures.GetTexture("x.pvr", false);
  // Until this runs the actions are empty, which is why OnPress and Update test them before
  // calling. Each lambda captures this, so they must not outlive the object.
  m_probeMaskAction = [this] { ProbeMaskUnderTip(); };
  m_mergeTargetAction = [this] { MergePickTarget(); };
  m_resetProbedIdAction = [this] { ResetProbedMaskId(); };
  m_deleteMaskAction = [this] { DeleteMaskUnderTip(); };
  m_undoAction = [this] { UndoIdPair(); };
}

// ---- Helpers ----

VoxelProject* RoiToolLogic::Project() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  return core ? core->GetCurrentProject() : nullptr;
}

ROIManager* RoiToolLogic::Roi() const {
  VoxelProject* project = Project();
  return project ? project->GetROIManager() : nullptr;
}

std::shared_ptr<DenseVoxelRenderer> RoiToolLogic::Renderer() const {
  VoxelProject* project = Project();
  // The project hands out a weak pointer. Locking it keeps the renderer alive while the caller
  // uses the result, and gives null once the renderer is gone.
  return project ? project->GetDVR().lock() : nullptr;
}

// Finds an open project by its serial number. Code that has to come back to a project later can
// keep the number instead of a pointer: if the project was closed meanwhile, the result is null
// and not a dangling pointer.
VoxelProject* RoiToolLogic::OpenProject(uint64_t serial) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core) return nullptr;
  for (BaseProject* open : {core->GetProject(), core->GetAttachedProject()})
    if (open && open->GetSerial() == serial) return BaseProject::ToVoxelProject(open);
  return nullptr;
}

VoxelProject* RoiToolLogic::BoundProject() const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!core || !core->HasBoundProject()) return nullptr;
  return BaseProject::ToVoxelProject(core->GetAttachedProject());
}

void RoiToolLogic::Pulse(const QX::VR::IControllerPtr& controller, float value) const {
  if (controller) controller->TriggerHaptic(value, 0);
}

// Gives the ROI component of the tool active on the other controller, so the two hands can avoid
// editing the box together. It is null when there is no other controller, toolchain or active
// tool, or when that tool is this one.
RoiToolLogic* RoiToolLogic::OtherHand(const QX::VR::IControllerPtr& otherController) const {
  if (!otherController || !GetTool()) return nullptr;
  const std::shared_ptr<Toolchain> chain = GetTool()->GetToolchain();
  if (!chain) return nullptr;
  const std::shared_ptr<Tool> other = chain->GetActiveTool(otherController);
  if (!other || other.get() == GetTool()) return nullptr;
  return other->GetComponent<RoiToolLogic>();
}

// Doubles as the null check for the member actions: when it returns false the project and its ROI
// manager exist, so those methods use Project() and Roi() without testing them again.
bool RoiToolLogic::MemberActionBlocked() const {
  const ROIManager* roi = Roi();
  return s_surfacesPending || !roi || !roi->GetLocked();
}

glm::vec3 RoiToolLogic::LocalTip() const {
  return GetControllerTipPositionInProject(GetTool() ? GetTool()->GetController() : nullptr);
}

// kProbeSize is a size in the world, so dividing by the project's scale gives the radius in
// project units: at scale 2 the radius is half of kProbeSize. A missing transformation or a zero
// scale gives 0 and avoids the division.
float RoiToolLogic::ProbeRadius() const {
  const VoxelProject* project = Project();
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  const float scale = transformation ? transformation->GetScale() : 0.0f;
  return scale != 0.0f ? kProbeSize / scale : 0.0f;
}

glm::mat4 RoiToolLogic::BrushRotation(const QX::VR::IControllerPtr& controller) const {
  const Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  const VoxelProject* project = Project();
  if (!controller || !core || !project || !project->GetTransformation()) return glm::mat4(1.0f);
  const QX::VRWorldTransform* world = core->GetVRWorldTransform();
  const glm::mat4 w = world ? world->RotateMatrix(controller->m_orientation) : controller->m_orientation;
  // Read from right to left: the placement takes a direction from the project into the world, and
  // the inverse of the hand's world orientation takes it on into the brush's own axes.
  return glm::inverse(w) * project->GetTransformation()->GetPlacementTransform();
}

glm::ivec4 RoiToolLogic::BrushColour(int maskId) {
  // Entry 0 stands for no mask, and the ids cycle through entries 1 to 16. Id 16 gives 15 % 16 + 1
  // = 16 and id 17 gives 16 % 16 + 1 = 1, so masks whose ids differ by 16 share a colour.
  const int entry = maskId <= 0 ? 0 : ((maskId - 1) % 16) + 1;
  return glm::ivec4(GetPaletteColorInt(entry), 255);
}

// ---- Controller events ----

bool RoiToolLogic::OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return false;
  if (button == RoiButton::Touchpad) {
    if (!s_surfacesPending) RefreshRadialMenu();
    return false;  // the radial menu takes the press too
  }
  const int mode = roi->GetMaskEditMode();
  if (button == RoiButton::Grip) {
    // The grip erases only in paint mode. In the other modes the press is still reported as
    // handled.
    if (mode != kRoiPaint) return true;
    m_erasing = true;
    Pulse(GetTool()->GetController(), 2.0f);
    return true;
  }
  if (button != RoiButton::Trigger) return false;
  // Set before PressBox is called, because UpdateBox compares this flag with the real button to
  // notice a release that was missed.
  m_triggerHeld = true;
  if (!roi->GetLocked() || roi->GetEnableResizingForMaskOctree()) return PressBox(controller, other);
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  switch (mode) {
    case kRoiPaint:
      Pulse(GetTool()->GetController(), 1.0f);
      break;
    case kRoiSelect:
      if (m_probeMaskAction) m_probeMaskAction();
      // A selection is one probe per press, so the trigger does not count as held afterwards.
      m_triggerHeld = false;
      break;
    case kRoiMerge:
      // Merging takes two steps. While no mask has been probed, the press picks the first one;
      // once a probed id exists, the press merges with the mask under the tip. If the trigger
      // stays down, Update goes on calling the merge action each frame.
      if (renderer && renderer->GetProbedMaskID() != 0) {
        if (m_mergeTargetAction) m_mergeTargetAction();
      } else if (m_probeMaskAction) {
        m_probeMaskAction();
      }
      break;
    case kRoiDelete:
      // Runs once here, and again from Update on each frame the trigger stays down, so a held
      // trigger can sweep over several masks.
      if (m_deleteMaskAction) m_deleteMaskAction();
      break;
    case kRoiDilate:
      // The dilation lasts as long as the trigger is held: true begins it here, and OnRelease ends
      // it with false.
      project->DilateMasks(true);
      break;
    default:
      break;
  }
  return true;
}

// Besides real button events, this is called by UpdateBox for a trigger release that never
// arrived, and by its own grip branch to end an erasing stroke. It must therefore cope with a
// trigger that was not pressed.
bool RoiToolLogic::OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return false;
  if (button == RoiButton::Trigger) {
    m_triggerHeld = false;
    project->CreateHistogram();
    project->CalculateColoc();
    if (!roi->GetLocked() || roi->GetEnableResizingForMaskOctree()) return ReleaseBox(controller);
    Pulse(GetTool()->GetController(), 1.0f);
    const int mode = roi->GetMaskEditMode();
    // In select mode the count is suppressed, since picking a mask leaves the voxels as they are.
    RefreshMaskCount(true, mode == kRoiSelect);
    if (mode == kRoiDilate) {
      // The mask is saved before the dilation is switched off. The early return skips the steps
      // below: dilation has no probed id to adopt, and the mask is already saved.
      roi->SaveRoiMask(false);
      project->DilateMasks(false);
      return true;
    }
    const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
    // A mask picked by the probe becomes the project's current mask. Id 0 means nothing was hit,
    // and an unchanged id is skipped so the menus are not rebuilt for nothing. Paint mode is left
    // out, so an id remaining from an earlier probe cannot replace the one being painted with.
    if (mode != kRoiPaint && renderer) {
      const uint16_t id = renderer->GetProbedMaskID();
      if (id != 0 && id != roi->GetMaskID()) {
        project->SetMaskID(id, false);
        roi->SetAreMenusDirty({true, true});
      }
    }
    if (mode != kRoiSelect) {
      // With a nonzero mask type the changed blocks are saved through the octree, otherwise the
      // ROI manager saves the mask. Select mode reaches neither, having changed nothing.
      if (renderer && renderer->GetMaskType()) {
        project->GetOctree()->SaveUpdatedMaskBlocks();
      } else {
        roi->SaveRoiMask(false);
      }
    }
    return true;
  }
  if (button == RoiButton::Grip) {
    if (m_highlighting) {
      roi->HighlightCorner(-1);
      roi->HighlightEdge(-1);
    }
    // The box flags are cleared before the nested trigger release below. If that call ends up in
    // ReleaseBox, it finds no box being drawn and so does not mark one as finished.
    m_draggingEdge = false;
    m_highlighting = false;
    m_draggingCorner = false;
    m_drawingBox = false;
    if (roi->GetMaskEditMode() == kRoiPaint) {
      m_erasing = false;
      // Letting go of the grip ends the stroke as a trigger release does.
      OnRelease(controller, other, RoiButton::Trigger);
    }
    return true;
  }
  return false;
}

// ---- Frame ----

void RoiToolLogic::Update(float /*dt*/) {
  Tool* tool = GetTool();
  Core* core = tool ? tool->GetCore() : nullptr;
  ToolScene* scene = tool ? tool->GetScene() : nullptr;
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  // Without a project or ROI manager there is nothing left to save or discard, so the busy sign
  // and an open prompt are taken down here. The held flag is dropped as well, so that a project
  // opened later does not start in the middle of a stroke.
  if (!roi) {
    if (scene) scene->SetBusy(false);
    if (m_surfacePromptShown) {
      m_surfacePromptShown = false;
      if (VirtualDisplay* display = core ? core->GetVirtualDisplay() : nullptr)
        for (int view : kRoiPromptViews) display->SetViewVisible(view, false);
    }
    m_triggerHeld = false;
    return;
  }

  // The save-or-discard prompt waits until the meshes are built.
  MeshManager* meshes = project->GetMeshManager();
  // While surfaces are pending exactly one of prompt and busy is true: busy as long as meshes are
  // queued or the ROI mesh flag is set, prompt afterwards. Without a mesh manager there is nothing
  // to wait for and the prompt comes at once.
  const bool working = s_surfacesPending && meshes && (meshes->HasPendingTasks() || meshes->GetRoiMeshFlag());
  const bool prompt = s_surfacesPending && !working;
  const bool busy = s_surfacesPending && working;
  const QX::VR::IControllerPtr& controller = tool->GetController();
  // The prompt has just ended for this tool, for instance because the other hand answered it. The
  // radial menu is given a touchpad release so that a press begun during the prompt does not stay
  // open.
  if (controller && m_surfacePromptShown && !prompt) {
    if (RadialMenuComponent* radial = tool->GetRadialMenu())
      radial->OnRelease(controller, nullptr, RoiButton::Touchpad);
  }
  // Called only when the state changes. Calling it every frame would reopen the prompt and set its
  // callbacks again each time.
  if (prompt != m_surfacePromptShown) OnSurfacesPendingChanged(prompt);
  m_surfacePromptShown = prompt;
  if (scene) scene->SetBusy(busy);

  const bool locked = roi->GetLocked();
  const bool resizing = roi->GetEnableResizingForMaskOctree();
  tool->SetLabelVariant(locked ? 1 : 0);
  // While unlocked, or while the prompt is up, only the box is handled; painting, merging and
  // deleting below are not reached.
  if (!locked || m_surfacePromptShown) {
    UpdateBox();
    return;
  }

  const glm::vec3 tip = GetControllerTipPosition(controller);
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  glm::ivec4 colour = m_erasing ? glm::ivec4(255) : BrushColour(roi->GetMaskID());
  const int mode = roi->GetMaskEditMode();
  // The actions that go on while the trigger is down. Dilation is absent because it is started and
  // stopped by the press and release, and selection because it probes once.
  if (m_triggerHeld && !resizing) {
    if (mode == kRoiMerge && m_mergeTargetAction) m_mergeTargetAction();
    if (mode == kRoiDelete && m_deleteMaskAction) m_deleteMaskAction();
    if (mode == kRoiPaint) {
      // The brush darkens to three quarters while painting: a channel of 255 becomes 191, the
      // fraction being cut off. Alpha is kept.
      colour = glm::ivec4(glm::ivec3(glm::vec3(colour) * 0.75f), colour.a);
      if (renderer) PaintStroke(project, renderer.get(), tip);
    }
  }

  // The ROI manager is asked last, so the call that resets its request is not made while the
  // renderer has no carved fill to count.
  if (renderer && renderer->GetFillCarved() != 0 && roi->ResetNeedRunCountShader()) {
    project->GetOctree()->SetCountVolume(true);
    if (auto* readout = dynamic_cast<RoiToolScene*>(scene)) readout->RequestReadoutRefresh(true, true);
  }

  // The region is locked but may be resized: the box can be edited as in the unlocked state, and
  // the brush preview is left out because the trigger does not paint here.
  if (resizing) {
    if (GeometryRenderer* geometry = core->GetGeometryRenderer()) {
      geometry->AddVertex(tip, kMarkerSize, glm::ivec4(200, 100, 0, 255));
      geometry->CommitSWCSpheres();
    }
    UpdateBox();
    return;
  }
  DrawPreview(mode, tip, colour);
}

// Applies one dab of the brush at the tip, once per frame while the trigger is held, and sends the
// same dab to the other users of an active shared session.
void RoiToolLogic::PaintStroke(VoxelProject* project, DenseVoxelRenderer* renderer,
                               const glm::vec3& worldTip) {
  const ITransformation* transformation = project->GetTransformation();
  const float scale = transformation ? transformation->GetScale() : 0.0f;
  // Written as a negated comparison so that a scale that is not a number is refused together with
  // zero and negative ones, before the division below.
  if (!transformation || !(scale > 0.0f)) return;
  const glm::vec3 local = transformation->WorldToLocal(worldTip);
  // The brush size is a world length and the mask lives in project space. A brush of 0.02 at scale
  // 0.5 paints with a radius of 0.04 project units.
  const float radius = m_brushSize / scale;
  const int brushType = ConfigManager::GetVariable<int>("ROIBrushType");
  if (brushType != 0 && brushType != 1) return;  // no such brush: nothing painted
  if (brushType == 1)
    renderer->SetBrushRotation(renderer->GetFlatStroke() ? glm::mat4(1.0f)
                                                         : BrushRotation(GetTool()->GetController()));
  // Uses the rotation set just above. A brush of type 0 leaves the renderer's earlier rotation
  // untouched.
  renderer->Paint(local, radius, m_erasing, brushType);
  if (renderer->GetMaskType()) project->GetOctree()->ResetMaskRasterUpdated(false);

  const Core* core = GetTool()->GetCore();
  MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr;
  if (!client || !client->IsActiveState()) return;
  const ROIManager* roi = project->GetROIManager();
  // The dab is sent in project space, so it lands on the same voxels wherever another user has
  // placed the volume. In the flags the mask id takes the lowest bits, so id 300 travels as 44;
  // the erase-current flag at bit 8 lies just above them and cannot collide with the id.
  StrokeRecord stroke;
  stroke.position = local;
  stroke.radius = radius;
  // The record's id field holds the low eight bits of the mask id.
  stroke.flags = (m_erasing ? StrokeRecord::kErase : 0) |
                 (ConfigManager::GetVariable<bool>("eraseCurrentMask") ? 1 << 8 : 0) |
                 (ConfigManager::GetVariable<bool>("maskBlank") ? StrokeRecord::kHidden : 0) |
                 (static_cast<int32_t>(roi->GetMaskID()) & StrokeRecord::kIdBits);
  stroke.rotation = renderer->GetBrushRotation();
  // In a pure rotation this corner element is 1 and carries no information, so it transports the
  // brush type. For type 0 it becomes 0, so the matrix cannot be applied as a transform until the
  // element is set back to 1.
  stroke.rotation[3][3] = static_cast<float>(brushType);
  client->UpdateRoiMask(stroke);
}

// The modes other than painting draw one coloured sphere at the tip and return from the switch.
// Paint mode breaks out of it and draws the brush's real shape below.
void RoiToolLogic::DrawPreview(int mode, const glm::vec3& tip, glm::ivec4 colour) {
  Core* core = GetTool()->GetCore();
  GeometryRenderer* geometry = core ? core->GetGeometryRenderer() : nullptr;
  if (!geometry) return;
  const auto marker = [&](const glm::ivec4& c) {
    geometry->AddVertex(tip, kMarkerSize, c);
    geometry->CommitSWCSpheres();
  };
  switch (mode) {
    case kRoiPaint:
      break;
    case kRoiSelect:
      return marker(glm::ivec4(200, 200, 200, 255));
    case kRoiMerge: {
      const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
      const bool probed = renderer && renderer->GetProbedMaskID() != 0;
      // Bright yellow once a first mask has been picked, dark yellow before, so the user can see
      // which of the two merge steps the next press performs.
      return marker(probed ? glm::ivec4(255, 255, 0, 255) : glm::ivec4(51, 51, 0, 255));
    }
    case kRoiDelete:
      return marker(glm::ivec4(255, 0, 0, 255));
    case kRoiDilate:
      return marker(glm::ivec4(0, 0, 255, 255));
    default:
      return marker(glm::ivec4(0));
  }

  const float s = m_brushSize;
  const VoxelProject* project = Project();
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  const bool flat = renderer && renderer->GetFlatStroke();
  const glm::mat3 axes = project && project->GetTransformation()
                             ? glm::mat3(project->GetTransformation()->GetPlacementTransform())
                             : glm::mat3(1.0f);
  // The columns of the placement are the volume's axes seen in the world. The flat shapes are
  // built from them, so they lie in the volume's own plane however the hand is turned.
  const glm::vec3 c0 = axes[0], c1 = axes[1], c2 = axes[2];
  const int brushType = ConfigManager::GetVariable<int>("ROIBrushType");
  // Four shapes follow from brush type and flat stroke: a sphere, a thin disc along the volume's
  // third axis, a box turned with the hand, and a flat shape in the plane of the first two axes.
  // Another brush type draws nothing, just as PaintStroke paints nothing for it.
  if (brushType == 0 && !flat) {
    geometry->AddVertex(tip, s, colour);
    geometry->CommitSWCSpheres();
  } else if (brushType == 0) {
    geometry->AddVertex(tip, s, colour);
    geometry->AddVertex(tip + 0.001f * c2, 0.001f, colour);
    geometry->CommitCylinderStrip();
  } else if (brushType == 1 && !flat) {
    const QX::VR::IControllerPtr& controller = GetTool()->GetController();
    const QX::VRWorldTransform* world = core->GetVRWorldTransform();
    const glm::mat4 pose = controller ? controller->m_orientation : glm::mat4(1.0f);
    const glm::mat4 w = world ? world->RotateMatrix(pose) : pose;
    // Applied from right to left: the box is scaled to the brush size, turned with the hand and
    // then moved to the tip. In another order the scale or rotation would also act on the
    // position.
    geometry->AddBox(glm::translate(glm::mat4(1.0f), tip) * w * glm::scale(glm::mat4(1.0f), glm::vec3(s)),
                     colour);
    geometry->CommitBoxes();
  } else if (brushType == 1) {
    // The sign moves the first corner to the opposite side of the line joining the other two,
    // which reverses the order in which the corners run round. The triangle's facing thus follows
    // the direction of the volume's third axis.
    const float k = axes[2][2] > 0.0f ? -1.0f : 1.0f;
    geometry->AddVertex(tip + s * k * (c0 + c1), s, colour);
    geometry->AddVertex(tip + s * (c1 - c0), s, colour);
    geometry->AddVertex(tip + s * (c0 - c1), s, colour);
    geometry->CommitLitTriangles();
  }
}

// ---- Member actions ----

void RoiToolLogic::ProbeMaskUnderTip() {
  if (MemberActionBlocked()) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!renderer) return;
  renderer->Probe(LocalTip(), ProbeRadius(), kRoiProbeFirst);
  if (renderer->GetMaskType()) Project()->GetOctree()->ResetMaskRasterUpdated(false);
}

void RoiToolLogic::MergePickTarget() {
  if (MemberActionBlocked()) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!renderer) return;
  // The pair is read and pushed for undo before the probe, because the probe may replace it in the
  // renderer.
  const std::pair<uint16_t, uint16_t> pair = renderer->GetProbedMaskPair();
  Roi()->PushUndoIdPair({pair.first, pair.second});
  renderer->Probe(LocalTip(), ProbeRadius(), kRoiProbeMerge);
  if (renderer->GetMaskType()) Project()->GetOctree()->ResetMaskRasterUpdated(false);
}

void RoiToolLogic::DeleteMaskUnderTip() {
  if (MemberActionBlocked()) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!renderer) return;
  // The second id is 0, the value for no mask, because a deleted mask has no mask it was merged
  // into.
  Roi()->PushUndoIdPair({renderer->GetProbedMaskPair().first, 0});
  renderer->Probe(LocalTip(), ProbeRadius(), kRoiProbeDelete);
  if (renderer->GetMaskType()) Project()->GetOctree()->ResetMaskRasterUpdated(false);
}

void RoiToolLogic::ResetProbedMaskId() {
  if (MemberActionBlocked()) return;
  if (const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer()) renderer->ClearProbedMaskID();
}

// Takes back the latest merge or delete by handing the stored pair of ids to the renderer for
// relabelling. The volume count, histogram and colocalisation are then redone, since they depend
// on which voxels belong to which mask.
void RoiToolLogic::UndoIdPair() {
  if (MemberActionBlocked()) return;
  VoxelProject* project = Project();
  const ROIManager::IdPair pair = project->GetROIManager()->PopUndoIdPair();
  // A first id of 0 names no mask, so there is nothing to relabel and the recalculation is skipped
  // too.
  if (pair.first == 0) return;
  if (const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock())
    renderer->SetRelabelPair(static_cast<uint32_t>(pair.first), static_cast<uint32_t>(pair.second));
  project->GetOctree()->SetCountVolume(true);
  project->CreateHistogram();
  project->CalculateColoc();
}

// ---- Mask counts, state, surfaces ----

void RoiToolLogic::RefreshMaskCount(bool propagate, bool suppressCount) {
  VoxelProject* project = Project();
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!project || !renderer) return;
  // Counting makes sense only for a locked region whose carved fill is shown. suppressCount holds
  // back only the count; the readout is asked to refresh either way, and masksShown tells it
  // whether there is anything to show.
  const bool masksShown = project->GetROIManager()->GetLocked() && renderer->GetFillCarved() != 0;
  project->GetOctree()->SetCountVolume(masksShown && !suppressCount);
  if (auto* scene = dynamic_cast<RoiToolScene*>(GetTool()->GetScene()))
    scene->RequestReadoutRefresh(masksShown, propagate);
}

void RoiToolLogic::ResetState() {
  m_triggerHeld = false;
  m_surfacePromptShown = false;
  s_surfacesPending = false;
  RefreshRadialMenu();
  RefreshMaskCount(true, false);
}

// On true it fills in and opens the save-or-discard prompt; on false it only rebuilds the radial
// menu, and only if a project is still there.
void RoiToolLogic::OnSurfacesPendingChanged(bool pending) {
  Core* core = GetTool() ? GetTool()->GetCore() : nullptr;
  if (!pending) {
    if (Project()) RefreshRadialMenu();
    return;
  }
  ConfirmationPrompt* prompt = core ? core->GetConfirmationPrompt() : nullptr;
  if (!prompt) return;
  // The prompt belongs to the core and can outlive this tool. The callbacks therefore hold a weak
  // pointer next to this: once the tool and its m_alive are gone, lock() gives null and this is
  // not touched.
  const std::weak_ptr<bool> alive = m_alive;
  prompt->SetAcceptCallback([this, alive] {
    if (alive.lock()) SaveSurfaces();
  });
  prompt->SetRejectCallback([this, alive] {
    if (alive.lock()) DiscardSurfaces();
  });
  prompt->SetAcceptText("Save Surfaces");
  prompt->SetRejectText("Discard Surfaces");
  // Opened last, when both callbacks and texts are in place, so an answer cannot reach those of an
  // earlier use.
  prompt->Open(false);
}

void RoiToolLogic::SaveSurfaces() {
  VoxelProject* project = Project();
  if (project && project->GetMeshManager())
    project->GetMeshManager()->SaveNewMeshes(project->GetMeshSetPtr());
  // Runs even when the project or its mesh manager is gone. Otherwise s_surfacesPending would stay
  // set and the mask actions of both hands would remain blocked.
  CommonSurfaceReset();
}

void RoiToolLogic::DiscardSurfaces() {
  VoxelProject* project = Project();
  if (project && project->GetMeshSetPtr()) project->GetMeshSetPtr()->RemoveTemporaryMeshes();
  CommonSurfaceReset();
}

// The common end of saving and discarding. Since m_surfacePromptShown is cleared here, the next
// Update on this hand sees no change and does not call OnSurfacesPendingChanged, so the radial
// menu has to be rebuilt here. The other hand's tool still has its own flag set and notices the
// end in its Update.
void RoiToolLogic::CommonSurfaceReset() {
  s_surfacesPending = false;
  m_triggerHeld = false;
  m_surfacePromptShown = false;
  RefreshRadialMenu();
  RefreshMaskCount(true, false);
}
