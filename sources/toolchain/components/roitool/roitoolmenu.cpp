// The radial menu of RoiToolLogic and the actions on its buttons.
#include <cmath>
#include <memory>
#include <utility>

#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/radialmenucomponent.h"
#include "toolchain/tool.h"

namespace {

// The rendering choices offered before a box exists.
enum RoiRenderingChoice : int {
  // The only choice that leaves the renderer's mask type off; SetRenderingChoice also returns
  // early for it, before the mask edit mode and the mask data flag are set.
  kRoiMaximumDepth,
  kRoiHighestResolution,
  kRoiBlockRenderingOnly,
  kRoi2DSegmentation
};

}  // namespace

int RoiToolLogic::NextMaskId(int id, bool overlap) {
  // The modulus is one past the highest id, so the top id wraps to 0 and the next line lifts it to
  // 1: 255 gives 256 % 256 = 0, then 1; with overlap 16 gives 17 % 17 = 0, then 1. Id 0 is never
  // returned, as it stands for no mask.
  const int next = (id + 1) % (overlap ? 17 : 256);
  return next == 0 ? 1 : next;
}

int RoiToolLogic::PreviousMaskId(int id, bool overlap) {
  // 0 is no mask: it steps back like 1 does rather than to -1.
  if (id <= 1) return overlap ? 16 : 255;
  return id - 1;
}

// Writes icon, callback and label together, so nothing from the button's earlier use survives.
// Does nothing when the tool has no radial menu.
void RoiToolLogic::SetButton(int button, const std::shared_ptr<QX::Texture>& icon,
                             std::function<void()> action, const char* label) {
  RadialMenuComponent* radial = GetTool() ? GetTool()->GetRadialMenu() : nullptr;
  if (!radial) return;
  // Stays empty when no action is given, so a cleared button gets an empty callback rather than a
  // wrapper that would throw on calling an empty function.
  std::function<void()> guarded;
  if (action) {
    // The menu may outlive this component within its tool's teardown.
    guarded = [alive = std::weak_ptr<bool>(m_alive), action = std::move(action)] {
      if (alive.lock()) action();
    };
  }
  radial->SetButtonIcon(button, icon);
  radial->SetButtonCallback(button, RadialMenuComponent::Select, std::move(guarded));
  radial->SetButtonLabel(button, label);
}

// Picks one of three layouts: region locked, box drawn but not saved, or no box yet. Buttons keep
// their old content until set again, so a layout has to clear the ones it doesn't use.
void RoiToolLogic::RefreshRadialMenu() {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  const bool blockMode = renderer && renderer->GetMaskType();
  const uint64_t serial = project->GetSerial();
  const auto empty = [this](int button) { SetButton(button, nullptr, nullptr, ""); };

  if (roi->GetLocked()) {
    // 1 stands in when there is no renderer, the same fallback used below for a value outside the
    // label table.
    const int visibility = renderer ? renderer->GetFillCarved() : 1;
    const bool overlap = renderer && renderer->GetOverlapMasks();
    if (roi->GetIs2DSegmentationMode()) {
      SetButton(
          0, m_nextIcon, [this] { NextSlice(); }, "Next Slice");
      SetButton(
          1, m_previousIcon, [this] { PreviousSlice(); }, "Previous Slice");
    } else {
      // Indexed by the present state but worded as what the next press does: in state 0 the label
      // is "Show Masks", and pressing moves to state 1.
      static const char* const kVisibilityLabels[] = {"Show Masks", "Hide Unmasked", "Hide Masks"};
      const int shown = visibility >= 0 && visibility <= 2 ? visibility : 1;
      SetButton(
          0, shown == 0 ? m_showIcon : m_hideIcon, [this] { CycleMaskVisibility(); },
          kVisibilityLabels[shown]);
      empty(1);
    }
    // Shared by edit modes 2 and 3. Block mode offers no undo, so button 3 is cleared there
    // instead of keeping an earlier action.
    const auto undo = [&] {
      if (blockMode) {
        empty(3);
      } else {
        SetButton(3, m_previousIcon, m_undoAction, "Undo");
      }
    };
    switch (roi->GetMaskEditMode()) {
      case 0:
      case 1:
        SetButton(
            2, m_previousIcon, [this, overlap] { PreviousMask(overlap); }, "Previous Mask");
        SetButton(
            3, m_nextIcon, [this, overlap] { NextMask(overlap); }, "Next Mask");
        break;
      case 2:
        SetButton(2, m_resetIcon, m_resetProbedIdAction, "Reset Mask ID");
        undo();
        break;
      case 3:
        empty(2);
        undo();
        break;
      case 4:
        SetButton(
            2, m_checkIcon, [this] { LimitToCurrentVolumeSize(); }, "Limit to Current Volume Size");
        SetButton(
            3, m_resetIcon, [this] { ResetLimit(); }, "Reset Limit");
        break;
      // Any other edit mode leaves buttons 2 and 3 as the previous layout set them.
      default:
        break;
    }
    return;
  }

  empty(0);
  empty(1);
  if (roi->GetIsRoiDrawn()) {
    SetButton(
        3, m_checkIcon, [this, serial] { SaveRoi(serial); }, "Save ROI");
    SetButton(
        2, m_cancelIcon, [this] { DiscardRoi(); }, "Discard ROI");
    if (blockMode) {
      empty(1);
    } else {
      SetButton(
          1, m_checkIcon, [this, serial] { SaveRoiForOverlappingMasks(serial); },
          "Save ROI for Overlapping Masks");
    }
    return;
  }
  empty(2);
  empty(3);
  const Core* core = GetTool()->GetCore();
  const MultiplayerClient* client = core->GetMultiplayerClient();
  // The rendering choices are withheld while a second project is attached or a shared session is
  // active. All four buttons have been cleared by now, so the menu stays blank.
  if (core->GetAttachedProject() || (client && client->IsActiveState())) return;
  SetButton(
      0, m_checkIcon, [this, serial] { ForceMaximumDepth(serial); }, "Force Rendering at Maximum Depth");
  SetButton(
      1, m_checkIcon, [this, serial] { ForceHighestResolutionMasking(serial); },
      "Force Rendering and Masking at Highest Resolution");
  SetButton(
      2, m_checkIcon, [this, serial] { Start2DSegmentation(serial); }, "2D Segmentation");
  SetButton(
      3, m_checkIcon, [this, serial] { StartMaskBlockRenderingOnly(serial); },
      "Mask Block Rendering Only Mode");
}

void RoiToolLogic::NextSlice() {
  if (ROIManager* roi = Roi()) {
    // The number is stored first because the call that performs the slice takes no argument.
    roi->Set2DSegmentationSlice(roi->Get2DSegmentationSliceNumber() + 1);
    roi->Perform2DSegmentationSlice();
  }
}

void RoiToolLogic::PreviousSlice() {
  if (ROIManager* roi = Roi()) {
    roi->Set2DSegmentationSlice(roi->Get2DSegmentationSliceNumber() - 1);
    roi->Perform2DSegmentationSlice();
  }
}

void RoiToolLogic::CycleMaskVisibility() {
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!renderer) return;
  // Steps 0, 1, 2 and back to 0. Adding 4 is a step of 1 plus a full turn of 3, which keeps the
  // result in 0..2 even for a negative value: -1 gives (-1 + 4) % 3 = 0.
  const int visibility = ((renderer->GetFillCarved() % 3) + 4) % 3;
  renderer->SetFillCarved(visibility);
  // Must follow SetFillCarved, since the menu reads the state back to choose its icon and label.
  RefreshRadialMenu();
  RefreshMaskCount(true, false);
  const Core* core = GetTool()->GetCore();
  if (MultiplayerClient* client = core ? core->GetMultiplayerClient() : nullptr)
    client->UpdateShowHideMasks(visibility);
}

void RoiToolLogic::NextMask(bool overlap) {
  StepMask(true, overlap);
}

void RoiToolLogic::PreviousMask(bool overlap) {
  StepMask(false, overlap);
}

// Steps the current project and the one bound to it, each from its own mask id, so two projects
// whose ids differ are not brought into line here.
void RoiToolLogic::StepMask(bool forward, bool overlap) {
  VoxelProject* current = Project();
  if (!current) return;
  VoxelProject* bound = BoundProject();
  // A bound project that is also the current one becomes null, otherwise one press would step it
  // twice.
  for (VoxelProject* project : {current, bound != current ? bound : nullptr}) {
    ROIManager* roi = project ? project->GetROIManager() : nullptr;
    if (!roi) continue;
    const int id = roi->GetMaskID();
    project->SetMaskID(static_cast<uint16_t>(forward ? NextMaskId(id, overlap) : PreviousMaskId(id, overlap)),
                       false);
    roi->SetAreMenusDirty({true, true});
  }
}

void RoiToolLogic::LimitToCurrentVolumeSize() {
  const ROIManager* roi = Roi();
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  // The id goes through MaskValueOf with the overlap flag, because the limit takes a mask value
  // and not the id itself.
  if (roi && renderer)
    renderer->SetCountLimitFromMask(
        DenseVoxelRenderer::MaskValueOf(roi->GetMaskID(), renderer->GetOverlapMasks()));
}

void RoiToolLogic::ResetLimit() {
  if (const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer()) renderer->SetCountLimitFromMask(0);
}

void RoiToolLogic::SaveRoi(uint64_t projectSerial) {
  if (s_surfacesPending) return;
  // The drags end before the project is looked up, so they stop even when that project has been
  // closed.
  m_draggingCorner = false;
  m_draggingEdge = false;
  VoxelProject* project = OpenProject(projectSerial);
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  // In block mode the octree is told to count the volume, and SaveRoiMeta is not called for this
  // project.
  if (renderer && renderer->GetMaskType()) {
    project->GetOctree()->SetCountVolume(true);
  } else {
    roi->SaveRoiMeta(false);
  }
  roi->SetAreMenusDirty({true, true});
  roi->SetLocked(true);
  if (renderer) {
    renderer->SetOverlapMasks(false);
    renderer->SetMaskID(roi->GetMaskID());
  }
  // The bound project is locked along with this one, so both leave box editing together.
  VoxelProject* bound = BoundProject();
  if (!bound || bound == project || !bound->GetROIManager()) return;
  ROIManager* boundRoi = bound->GetROIManager();
  boundRoi->SaveRoiMeta(false);
  boundRoi->SetLocked(true);
  if (const std::shared_ptr<DenseVoxelRenderer> boundRenderer = bound->GetDVR().lock()) {
    boundRenderer->SetOverlapMasks(false);
    boundRenderer->SetMaskID(boundRoi->GetMaskID());
  }
}

void RoiToolLogic::SaveRoiForOverlappingMasks(uint64_t projectSerial) {
  if (s_surfacesPending) return;
  m_draggingCorner = false;
  m_draggingEdge = false;
  VoxelProject* project = OpenProject(projectSerial);
  if (!project || !project->GetROIManager()) return;
  VoxelProject* bound = BoundProject();
  for (VoxelProject* target : {project, bound}) {
    if (!target || (target == bound && bound == project)) continue;
    ROIManager* roi = target->GetROIManager();
    if (!roi) continue;
    roi->SaveRoiMeta(true);
    // Edit mode 0 gives the locked menu its previous and next mask buttons.
    roi->SetMaskEditMode(0);
    roi->SetAreMenusDirty({true, true});
    roi->SetLocked(true);
    if (const std::shared_ptr<DenseVoxelRenderer> renderer = target->GetDVR().lock())
      renderer->SetOverlapMasks(true);
    // Starts at the first id of the 1..16 cycle used with overlapping masks.
    target->SetMaskID(1, true);
  }
}

// Drops a box that has not been saved; a locked region is refused. It acts on the project current
// at the press, whereas the save actions look theirs up by serial.
void RoiToolLogic::DiscardRoi() {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (s_surfacesPending || !roi || roi->GetLocked()) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  // Leaves block mode: the mask nodes are cleared and the mask type goes back to off, as it was
  // before a rendering choice turned it on.
  if (renderer && renderer->GetMaskType()) {
    project->GetOctree()->ClearMaskNodes();
    renderer->SetMaskType(false);
  }
  m_draggingCorner = false;
  m_draggingEdge = false;
  roi->SetIsRoiDrawn(false);
  roi->ResetROI();
  project->CreateHistogram();
  project->CalculateColoc();
  // Undoes the resolution mode 1 or 2 that a rendering choice may have set.
  project->GetOctree()->SetResolutionMode(0);
  VoxelProject* bound = BoundProject();
  // Only the box of the bound project is reset; its octree and renderer are left as they are.
  if (bound && bound != project && bound->GetROIManager()) {
    bound->GetROIManager()->SetIsRoiDrawn(false);
    bound->GetROIManager()->ResetROI();
  }
}

void RoiToolLogic::ForceMaximumDepth(uint64_t projectSerial) {
  SetRenderingChoice(projectSerial, kRoiMaximumDepth);
}

void RoiToolLogic::ForceHighestResolutionMasking(uint64_t projectSerial) {
  SetRenderingChoice(projectSerial, kRoiHighestResolution);
}

void RoiToolLogic::StartMaskBlockRenderingOnly(uint64_t projectSerial) {
  SetRenderingChoice(projectSerial, kRoiBlockRenderingOnly);
}

void RoiToolLogic::Start2DSegmentation(uint64_t projectSerial) {
  SetRenderingChoice(projectSerial, kRoi2DSegmentation);
}

// Makes a box without any drawing, for all four choices. Resolution mode is 1 for maximum depth, 0
// for block rendering only and 2 for the other two. The box counts as drawn afterwards, so the
// next menu layout offers save and discard.
void RoiToolLogic::SetRenderingChoice(uint64_t serial, int choice) {
  VoxelProject* project = OpenProject(serial);
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  // The transformation is needed further down for the bounds; testing it here means a refused call
  // has changed nothing.
  if (!roi || !project->GetTransformation()) return;
  OctreeDriver* octree = project->GetOctree();
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  switch (choice) {
    case kRoiMaximumDepth:
      octree->SetResolutionMode(1);
      break;
    case kRoiBlockRenderingOnly:
      octree->ClearCache();
      octree->SetResolutionMode(0);
      break;
    default:
      octree->SetResolutionMode(2);
      break;
  }
  // Turning the mask type on is what RefreshRadialMenu and SaveRoi read as block mode, so these
  // choices get no overlapping save and no undo button.
  if (renderer) renderer->SetMaskType(choice != kRoiMaximumDepth);
  m_boxChanged = true;
  m_drawingBox = false;
  roi->SetIsRoiDrawn(true);

  const ITransformation::Box bounds = project->GetTransformation()->GetBoundingBox();
  glm::vec3 max = bounds.max;
  // These two choices shrink the box towards its minimum corner, halving each edge once per level:
  // with n = 2, f is 0.25 and an edge from 0 to 8 ends at 2. With n = 0 the box keeps its full
  // size, as it does for the other two choices.
  if (choice == kRoiMaximumDepth || choice == kRoiHighestResolution) {
    const int n =
        choice == kRoiMaximumDepth ? octree->GetFixedLevel() : project->GetProject().GetPyramidHeight();
    const float f = std::pow(0.5f, static_cast<float>(n));
    max = bounds.min + (bounds.max - bounds.min) * f;
  }
  if (choice == kRoi2DSegmentation) roi->SetIs2DSegmentationMode(true);
  roi->SetRoiBB(bounds.min, max, true);
  if (choice == kRoiMaximumDepth) return;
  roi->SetAreMenusDirty({true, true});
  roi->SetMaskEditMode(choice == kRoiBlockRenderingOnly ? 1 : 0);
  if (renderer) renderer->SetHasMaskData(true);
}
