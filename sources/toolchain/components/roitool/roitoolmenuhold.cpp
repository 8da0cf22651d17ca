// The region-of-interest panel's hold-to-confirm buttons: the press that
// arms a hold, the per-frame timing and actions, the cancels, and the
// supervoxel segmentation handed to the pool.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <glm/gtc/packing.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/projectblocks.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "pyvoxenta/pyvoxenta.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxgui/label.h"
#include "qxframework/qxgui/slider.h"
#include "qxframework/qxgui/widget.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/defaulttooldevices.h"
#include "toolchain/tool.h"

namespace {

// Has to equal kRoiDilateMode in the panel's other source file. In this mode a held trim button
// makes no progress.
constexpr int kHoldDilateMode = 4;

// Channels and component bytes of a raster type; float true for float and
// half-float components. Channels 0 for an unknown type.
struct RoiHoldSampleLayout {
  int channels = 0;
  int bytes = 0;
  bool isFloat = false;
};

// Leans on the order of Raster's enum: integer types start at 0 in groups of three widths per
// channel count, float and half types follow in order of channels. Value 5 gives 5 / 3 + 1 = 2
// channels of 1 << 2 = 4 bytes. Reordering the enum would break this without a compile error.
RoiHoldSampleLayout RoiHoldLayoutOf(Raster::DataType type) {
  const int t = static_cast<int>(type);
  if (t >= Raster::R8 && t <= Raster::RGBA32) return {t / 3 + 1, 1 << (t % 3), false};
  if (t >= Raster::RF && t <= Raster::RGBAF) return {t - Raster::RF + 1, 4, true};
  if (t >= Raster::RHF && t <= Raster::RGBAHF) return {t - Raster::RHF + 1, 2, true};
  return {};
}

// Marks one row's voxels with a float sample strictly inside (low, high) in
// any channel; returns how many.
template <class Sample>
size_t RoiHoldMarkFloatRow(const unsigned char* row, unsigned char* out, int width, int channels, float low,
                           float high) {
  size_t count = 0;
  for (int x = 0; x < width; ++x) {
    const unsigned char* voxel = row + static_cast<size_t>(x) * channels * sizeof(Sample);
    bool inside = false;
    for (int c = 0; c < channels; ++c) {
      Sample raw;
      // Copied out byte by byte because the row is only a byte pointer; reading it through a cast
      // could break alignment and aliasing rules. A uint16_t sample stands for a half float here,
      // not for an integer.
      std::memcpy(&raw, voxel + c * sizeof(Sample), sizeof(Sample));
      float value;
      if constexpr (std::is_same_v<Sample, uint16_t>) {
        value = glm::unpackHalf1x16(raw);
      } else {
        value = raw;
      }
      // Both comparisons are false for a NaN sample, so it never marks its voxel.
      inside |= low < value && value < high;
    }
    out[x] = inside;
    count += inside;
  }
  return count;
}

// The integer form: `first` and `last` are the smallest and largest sample
// inside the open range (first > last when none is), compared unsigned
// without branches.
template <class Sample, int Channels>
size_t RoiHoldMarkIntRow(const unsigned char* row, unsigned char* out, int width, uint64_t first,
                         uint64_t last) {
  // In the sample's own width (first and last fit it), so the loop
  // vectorises.
  const Sample lowest = static_cast<Sample>(first);
  // One unsigned comparison tests both ends. With first 26 and last 127 the span is 101: sample 30
  // gives 4 and is inside, while sample 20 wraps to 250 and is outside. Requires first <= last,
  // which ThresholdMask ensures before it calls.
  const Sample span = static_cast<Sample>(last - first);
  for (int x = 0; x < width; ++x) {
    unsigned char inside = 0;
    for (int c = 0; c < Channels; ++c) {
      Sample v;
      std::memcpy(&v, row + (static_cast<size_t>(x) * Channels + c) * sizeof(Sample), sizeof v);
      // The cast back to Sample is essential: narrow types are promoted to int for the
      // subtraction, and without the wrap 20 - 26 would be -6 and pass as inside.
      inside |= static_cast<Sample>(v - lowest) <= span;
    }
    out[x] = inside;
  }
  size_t count = 0;
  // Each byte of the row is exactly 0 or 1, so their sum is the number of marked voxels.
  for (int x = 0; x < width; ++x) count += out[x];
  return count;
}

// Turns the channel count into a template argument, which gives the inner loop a fixed length.
// RoiHoldLayoutOf yields 1 to 4 for known types, so the default case means 4.
template <class Sample>
size_t RoiHoldMarkIntRow(const unsigned char* row, unsigned char* out, int width, int channels, uint64_t first,
                         uint64_t last) {
  switch (channels) {
    case 1:
      return RoiHoldMarkIntRow<Sample, 1>(row, out, width, first, last);
    case 2:
      return RoiHoldMarkIntRow<Sample, 2>(row, out, width, first, last);
    case 3:
      return RoiHoldMarkIntRow<Sample, 3>(row, out, width, first, last);
    default:
      return RoiHoldMarkIntRow<Sample, 4>(row, out, width, first, last);
  }
}

}  // namespace

// Static and free of panel state, so the pool task can call it. An invalid crop gives an invalid
// raster; an unknown type or an empty range gives a mask of the crop's size with a count of 0.
Raster RoiToolMenuHandler::ThresholdMask(const Raster& crop, float low, float high, size_t& count) {
  count = 0;
  const glm::ivec3 size = crop.GetSize();
  if (!crop.Valid() || size.x <= 0 || size.y <= 0 || size.z <= 0) return Raster();
  const RoiHoldSampleLayout layout = RoiHoldLayoutOf(crop.GetDataType());
  if (layout.channels == 0) return Raster::ConstructEmpty(Raster::R8, size);
  // Integer thresholds are fractions of the full range; 2^32 - 1 needs more
  // than an int, and a double holds every 32-bit sample exactly. The open
  // range (lo, hi) becomes the closed integer range [first, last].
  const double maxSample = layout.isFloat ? 1.0 : static_cast<double>((uint64_t{1} << (8 * layout.bytes)) - 1);
  const double lo = static_cast<double>(low) * maxSample;
  const double hi = static_cast<double>(high) * maxSample;
  uint64_t first = 1, last = 0;  // empty
  if (!layout.isFloat && std::isfinite(lo) && std::isfinite(hi)) {
    // For 8-bit samples, thresholds 0.1 and 0.5 become 25.5 and 127.5, hence 26 to 127. Bounds
    // that hit a sample exactly are left out: 0 and 1 give 1 to 254. Thresholds beyond the range
    // are cut to 0 and maxSample, which also keeps the conversions below defined.
    const double f = std::max(std::floor(lo) + 1.0, 0.0);
    const double l = std::min(std::ceil(hi) - 1.0, maxSample);
    // Fails when low is not below high: twice 0.5 gives 128 and 127, and the range stays empty.
    if (f <= l) {
      first = static_cast<uint64_t>(f);
      last = static_cast<uint64_t>(l);
    }
  }
  // Has to return before the row loop, because the comparison by span is meaningless when first
  // exceeds last.
  if (!layout.isFloat && first > last) return Raster::ConstructEmpty(Raster::R8, size);
  Raster mask = Raster::ConstructEmpty(Raster::R8, size);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* row = crop.GetScanLinePtr(y, z);
      unsigned char* out = mask.GetScanLinePtr(y, z);
      if (layout.isFloat && layout.bytes == 4) {
        count += RoiHoldMarkFloatRow<float>(row, out, size.x, layout.channels, low, high);
      } else if (layout.isFloat) {
        count += RoiHoldMarkFloatRow<uint16_t>(row, out, size.x, layout.channels, low, high);
      } else if (layout.bytes == 1) {
        count += RoiHoldMarkIntRow<uint8_t>(row, out, size.x, layout.channels, first, last);
      } else if (layout.bytes == 2) {
        count += RoiHoldMarkIntRow<uint16_t>(row, out, size.x, layout.channels, first, last);
      } else {
        count += RoiHoldMarkIntRow<uint32_t>(row, out, size.x, layout.channels, first, last);
      }
    }
  }
  return mask;
}

// ---- Press, release, click ----

void RoiToolMenuHandler::EventReceiver_OnEvent(const QX::GUIPressEvent& press) {
  // Only arms a hold; the timing and the action itself happen in UpdateHolds. Each refusal returns
  // early, so m_holdPointer changes only when something was armed.
  const std::string& name = press.action;
  if (name == "create_mesh") {
    if (m_currentTab != Meshes || !Project()) return;
    m_meshHold = true;
  } else if (name == "delete_item" || name == "delete_mask") {
    const std::optional<int> id = ParseWholeNumber(press.argument);
    if (!id) {
      LOG_WITH_POSITION(LOG_WARNING, "The action \"%s\" came with the argument \"%s\", not a whole number.",
                        name.c_str(), press.argument.c_str());
      return;
    }
    if (name == "delete_item") {
      if (*id == 0) return;  // 0 means none; regions for overlapping masks have negative ids
      // At most one deletion of each kind is pending. Cancelling the earlier one empties its bar
      // and restarts the timer, so time held on one item never counts for another.
      CancelRoiDeletion(m_pendingRoiDeletion);
      // Negative ids survive the unsigned field: -3 is kept as 4294967293, and every use casts it
      // back to int.
      m_pendingRoiDeletion = static_cast<unsigned int>(*id);
    } else {
      // Mask 0 is accepted, which is why -1 and not 0 stands for no pending deletion.
      if (*id < 0) return;
      CancelMaskDeletion(m_pendingMaskDeletion);
      m_pendingMaskDeletion = *id;
    }
  } else if (name == "trim_current_mask") {
    m_trimHold = true;
  } else if (name == "create_supervoxels") {
    const ROIManager* roi = Roi();
    // Needs a locked region and no run in progress on either hand, as s_supervoxelBusy is shared
    // by the panels.
    if (m_currentTab != AutoSeg || !roi || !roi->GetLocked() || s_supervoxelBusy) return;
    m_supervoxelHold = true;
  } else {
    return;
  }
  m_holdPointer = press.pointer;
}

// Trim and supervoxel holds are not cancelled here; they end in UpdateHolds, once HoldHeld sees
// the trigger up. Returning false passes the release on in every case.
bool RoiToolMenuHandler::OnRelease(QX::VR::IControllerPtr /*controller*/, QX::VR::IControllerPtr /*other*/,
                                   int button) {
  if (button != QX::VR::IController::Trigger) return false;
  if (m_currentTab == Meshes) {
    CancelMeshCountdown();
  } else if (m_currentTab == General) {
    CancelMaskDeletion(m_pendingMaskDeletion);
    CancelRoiDeletion(m_pendingRoiDeletion);
  }
  return false;
}

// ---- Cancels ----

void RoiToolMenuHandler::SetBar(Widget* bar, float percent) {
  if (bar) bar->SetLayoutConstraint(LayoutConstraint::WIDTH, LayoutConstraint::REL, percent);
}

void RoiToolMenuHandler::SetBar(const char* name, float percent) {
  // The check on the root lets a cancel run before a layout is loaded without reporting a missing
  // widget.
  if (m_menuRoot) SetBar(Find<Widget>(name), percent);
}

// The bar of a list item; null (no log) once the item is gone.
Widget* RoiToolMenuHandler::ItemBar(const char* prefix, long long id, const char* bar) {
  // Item names end in the signed id, for example "item_root_-3", so callers must pass the id as a
  // signed number.
  Widget* item = FindNamed((prefix + std::to_string(id)).c_str());
  return item ? item->FindByName(bar) : nullptr;
}

// Also the regular end of a completed hold: UpdateHolds calls it just before the action, so that
// one press acts once.
void RoiToolMenuHandler::CancelMeshCountdown() {
  m_meshHold = false;
  m_meshTimer = 0.0f;
  SetBar("launch_countdown_progress", 0.0f);
}

void RoiToolMenuHandler::CancelTrimCountdown() {
  m_trimHold = false;
  m_trimTimer = 0.0f;
  SetBar("trim_mask_progress", 0.0f);
}

void RoiToolMenuHandler::CancelSupervoxelCountdown() {
  m_supervoxelHold = false;
  m_supervoxelTimer = 0.0f;
  SetBar("launch_supervoxel_progress", 0.0f);
}

// The id only picks the bar to empty; the pending id and the timer are cleared whichever id is
// given. With 0 there is nothing to cancel.
void RoiToolMenuHandler::CancelRoiDeletion(unsigned int id) {
  if (id == 0) return;
  m_pendingRoiDeletion = 0;
  m_roiDeleteTimer = 0.0f;
  SetBar(ItemBar("item_root_", static_cast<int>(id), "delete_progress"), 0.0f);
}

void RoiToolMenuHandler::CancelMaskDeletion(int id) {
  if (id == -1) return;
  m_pendingMaskDeletion = -1;
  m_maskDeleteTimer = 0.0f;
  SetBar(ItemBar("mask_root_", id, "delete_mask_progress"), 0.0f);
}

// ---- Frame ----

bool RoiToolMenuHandler::HoldHeld() const {
  // Pointer 0 is the right controller, any other value the left. A missing device, controller or
  // trigger entry counts as released, so losing the controller cancels a hold instead of
  // completing it.
  const DefaultToolDevices* devices = GetTool() ? GetTool()->GetDevices() : nullptr;
  if (!devices) return false;
  const QX::VR::IControllerPtr controller =
      m_holdPointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  if (!controller) return false;
  const std::vector<int>& buttons = controller->GetButtons();
  return buttons.size() > QX::VR::IController::Trigger &&
         (buttons[QX::VR::IController::Trigger] & QX::VR::IController::kPressed) != 0;
}

void RoiToolMenuHandler::Pulse() const {
  const DefaultToolDevices* devices = GetTool() ? GetTool()->GetDevices() : nullptr;
  if (!devices) return;
  const QX::VR::IControllerPtr controller =
      m_holdPointer == 0 ? devices->GetResolvedRightController() : devices->GetResolvedLeftController();
  if (controller) controller->TriggerHaptic(1.0f, 0);
}

// Runs each frame while a project is open. Every hold follows one pattern: trigger up cancels it,
// time beyond its limit performs the action, and anything else moves the bar. A region deletion
// held for 2 of its 5 seconds shows 40 percent. All holds share one pointer, so a single look at
// the trigger serves them all.
void RoiToolMenuHandler::UpdateHolds(float dt) {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  const bool held = HoldHeld();
  MeshManager* meshes = project->GetMeshManager();

  if (m_meshHold) {
    if (!held) {
      CancelMeshCountdown();
    } else if ((m_meshTimer += dt) > kMeshHold) {
      // Reset before the meshes are created, or the next frame would find the hold still armed and
      // past its limit.
      CancelMeshCountdown();
      Pulse();
      CreateMeshes();
    } else {
      SetBar("launch_countdown_progress", 100.0f * m_meshTimer / kMeshHold);
    }
  } else if (meshes && meshes->GetSegmentation()) {
    // m_meshCountShown lets the label be written once when tasks appear and emptied once when they
    // are done, instead of on every frame.
    if (!m_meshCountShown && meshes->HasPendingTasks()) {
      if (Label* label = Find<Label>("mc_seg_count_label"))
        label->SetText(std::to_string(project->GetOctree()->GetIntensityList().size()) +
                           " meshes will be created.",
                       false);
      m_meshCountShown = true;
    } else if (m_meshCountShown && !meshes->HasPendingTasks()) {
      if (Label* label = Find<Label>("mc_seg_count_label")) label->SetText("", false);
      m_meshCountShown = false;
    }
  }

  if (m_trimHold) {
    if (!held) {
      CancelTrimCountdown();
    } else {
      // In dilate mode the timer stands still, so the bar stays where it is and the trim does not
      // trigger.
      if (roi->GetMaskEditMode() != kHoldDilateMode) m_trimTimer += dt;
      if (m_trimTimer > kTrimHold) {
        CancelTrimCountdown();
        Pulse();
        project->GetOctree()->SetCullMask(true);
      } else {
        SetBar("trim_mask_progress", 100.0f * m_trimTimer / kTrimHold);
      }
    }
  }

  if (m_pendingRoiDeletion != 0) {
    const unsigned int id = m_pendingRoiDeletion;
    if (!held) {
      CancelRoiDeletion(id);
    } else if ((m_roiDeleteTimer += dt) > kRoiDeleteHold) {
      // Remembered before the erase, so the comparison does not depend on what EraseROI does to
      // the selection. Erasing the selected region leaves none selected.
      const int selected = roi->GetSelectedRoiID();
      roi->EraseROI(static_cast<int>(id), false);
      if (selected == static_cast<int>(id)) roi->SelectRoiByID(0);
      CancelRoiDeletion(id);
      RefreshMenu();
      NotifyOtherHand();
      VoxelProject::MVDMap& views = project->GetMultivariateDataMap();
      const auto statistics = views.find(MVD::DataSource::MaskStatistics);
      if (statistics != views.end() && statistics->second) statistics->second->Refresh();
    } else {
      SetBar(ItemBar("item_root_", static_cast<int>(id), "delete_progress"), 100.0f * m_roiDeleteTimer / kRoiDeleteHold);
    }
  }

  // The flag is set further down, after ClearMask, so the cleared mask is saved at the next call
  // and not in the frame that cleared it. Moving this block below the deletion would remove that
  // delay.
  if (m_maskSavePending) {
    roi->SaveRoiMask(false);
    m_maskSavePending = false;
  }

  if (m_pendingMaskDeletion != -1) {
    const int id = m_pendingMaskDeletion;
    const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
    if (!held) {
      CancelMaskDeletion(id);
    } else if ((m_maskDeleteTimer += dt) > kMaskDeleteHold && renderer) {
      renderer->ClearMask(static_cast<uint16_t>(id));
      MultiplayerClient* client = GetTool()->GetCore()->GetMultiplayerClient();
      if (client && client->IsActiveState()) {
        StrokeRecord stroke;
        // The id is limited to its own bits, so it cannot spill into the flags that mark the
        // stroke as a clear.
        stroke.flags = StrokeRecord::kClear + (id & StrokeRecord::kIdBits);
        stroke.rotation = glm::mat4(1.0f);
        client->UpdateRoiMask(stroke);
      }
      project->CreateHistogram();
      project->CalculateColoc();
      project->GetOctree()->SetCountVolume(true);
      CancelMaskDeletion(id);
      m_maskSavePending = true;
    } else if (m_maskDeleteTimer <= kMaskDeleteHold) {
      SetBar(ItemBar("mask_root_", id, "delete_mask_progress"), 100.0f * m_maskDeleteTimer / kMaskDeleteHold);
    }
  }

  if (m_supervoxelHold) {
    if (!held) {
      CancelSupervoxelCountdown();
    } else if ((m_supervoxelTimer += dt) > kSupervoxelHold) {
      // No cancel is needed here: StartSupervoxels ends the hold itself, both when it refuses and
      // after it has queued the task.
      StartSupervoxels();
    } else {
      SetBar("launch_supervoxel_progress", 100.0f * m_supervoxelTimer / kSupervoxelHold);
    }
  }
}

// ---- Mesh creation ----

void RoiToolMenuHandler::CreateMeshes() {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  // The slider values are stored as settings before any check, so they are kept even when no mesh
  // can be made. A missing slider or a value that is not finite counts as 0.
  const Slider* smoothSlider = Find<Slider>("mc_smoothness_slider");
  const Slider* depthSlider = Find<Slider>("mc_depth_slider");
  const float smoothValue = smoothSlider ? smoothSlider->GetValue() : 0.0f;
  const float depthValue = depthSlider ? depthSlider->GetValue() : 0.0f;
  const int smoothness = std::isfinite(smoothValue) ? static_cast<int>(std::lround(smoothValue)) : 0;
  const float depth = std::isfinite(depthValue) ? std::clamp(depthValue, 0.0f, 2.0f) : 0.0f;
  ConfigManager::SetVariable("mcSmoothness", static_cast<float>(smoothness));
  ConfigManager::SetVariable("mcDepth", depth);
  NotifyOtherHand();

  if (!roi->IsRoiValid()) {
    LOG_WITH_POSITION(LOG_INFO, "[[[[[[[[[[[[[[Invalid ROI]]]]]]]]]]]]]]");
    return;
  }
  MeshManager* meshes = project->GetMeshManager();
  if (!meshes) return;
  // One batch at a time: a new request is dropped, not queued, while earlier tasks are pending.
  if (meshes->HasPendingTasks()) {
    LOG_WITH_POSITION(LOG_INFO, "[[[[[[[[[[[[[[Waiting on previous tasks.]]]]]]]]]]]]]]");
    return;
  }
  if (!roi->GetLocked()) return;
  meshes->SetSmoothness(smoothness);
  const int height = project->GetProject().GetPyramidHeight();
  // Maps depth 0 to 2 onto level 0 to the pyramid height: height 4 and depth 1 give level 2, which
  // the panel shows as 3.
  meshes->SetDepthLevel(static_cast<int32_t>(std::lround(static_cast<float>(height) * depth * 0.5f)));
  if (meshes->GetSegmentation()) {
    project->CreateMeshByIntensity();
    meshes->SetRoiMeshFlag(true);
  } else {
    project->CreateMesh();
  }
  if (MenuStateMachine* menus = GetTool()->GetCore()->GetMenuStateMachine()) menus->SetToolListDirty(true);
  // If no region is shown, the box is set to the bounds of the whole volume and made visible.
  if (!roi->GetShowRoi() && project->GetTransformation()) {
    const ITransformation::Box bounds = project->GetTransformation()->GetBoundingBox();
    roi->SetRoiBB(bounds.min, bounds.max, true);
    roi->SetIsRoiDrawn(true);
    roi->SetPerformRoi(true);
  }
  RoiToolLogic::BeginSurfaceCreation();
}

// ---- Supervoxels ----

namespace {

// What the worker owns: the crop and seed mask by value, the parameters.
// The project and the lock are captured on the frame thread and only
// compared there again in the completion.
struct RoiSupervoxelJob {
  Core* core = nullptr;
  // Used by the completion only for comparison with the project open by then; it must not be
  // dereferenced in the worker, as the project may have been closed meanwhile.
  VoxelProject* project = nullptr;
  // The lock as it was at the start. It decides in the worker whether to segment, so a later
  // change of the lock has no effect on a running task.
  bool locked = false;
  Raster crop;
  glm::vec2 threshold{0.0f};
  Raster mask;  // written by the work only
  glm::vec3 voxelSize{1.0f};
  float compactness = 0.0f;
  int segments = 0;
};

// Applies a result of the mask's size to the renderer of the still-open
// project; clears the busy flag on every path.
void CompleteRoiSupervoxels(const RoiSupervoxelJob& job, const Raster& result) {
  // First of all, so that none of the returns below can leave the start button blocked for both
  // hands.
  RoiToolMenuHandler::s_supervoxelBusy = false;
  VoxelProject* project = job.core ? job.core->GetCurrentProject() : nullptr;
  if (!project || project != job.project || !project->GetROIManager()) return;
  ROIManager* roi = project->GetROIManager();
  const std::shared_ptr<DenseVoxelRenderer> renderer = project->GetDVR().lock();
  // Only a result of the mask's size replaces the user's mask; an empty
  // or mismatched one leaves it as it was.
  const bool fits = renderer && result.Valid() && result.GetSize() == job.mask.GetSize() &&
                    result.GetSize() == renderer->GetMaskDimensions() && result.GetDataType() == Raster::R16;
  if (fits) {
    renderer->RefreshMaskTexture(false);
    // Assigns into the renderer's own raster, between the two texture refreshes; the one with
    // false has to stay before the change and the one with true after it.
    if (const std::shared_ptr<Raster> target = renderer->GetMaskRaster()) *target = result;
    renderer->RefreshMaskTexture(true);
    renderer->SetHasMaskData(true);
    project->CreateHistogram();
    project->CalculateColoc();
    project->GetOctree()->SetCountVolume(true);
    roi->SaveRoiMask(true);
  } else if (result.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "The supervoxel result does not fit the mask: left as it was.");
  }
  // Both panels show the busy icon: both rebuild.
  roi->SetAreMenusDirty({true, true});
}

}  // namespace

// Works out the region in voxels, cuts it from the volume and queues the segmentation. All checks
// and the crop happen here on the frame thread; thresholding and segmentation are left to the
// task, and CompleteRoiSupervoxels takes up the result.
void RoiToolMenuHandler::StartSupervoxels() {
  VoxelProject* project = Project();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  if (!roi) return;
  // Shared way out when the run cannot start: ends the hold, hides the busy icon and brings both
  // panels up to date.
  const auto refuse = [&] {
    CancelSupervoxelCountdown();
    s_supervoxelBusy = false;
    Show("supervoxelLoadingIcon", false, false);
    RefreshMenu();
    NotifyOtherHand();
  };
  ProjectIO::Project store = project->GetProjectFile();
  const glm::vec3 voxel = store.GetVoxelSize();
  const glm::vec3 stack = project->GetStackSize();
  const glm::vec3 m = roi->GetMin();
  const glm::vec3 M = roi->GetMax();
  // Written as a negation so that NaN is refused along with zero and negative sizes; the voxel
  // size is a divisor below.
  if (!(glm::all(glm::greaterThan(voxel, glm::vec3(0.0f))))) {
    refuse();
    return;
  }
  // The region in voxels, kept inside the volume so the crop never grows
  // beyond it.
  const glm::vec3 dims = glm::floor(stack / voxel + 0.5f);
  // Region corners are measured from the volume's centre, so half the stack is added first. With a
  // stack of 100, voxels of 0.5 and corners at -10 and 10 the region runs from voxel 80 to 120.
  // The min and max put swapped corners in order.
  glm::vec3 from = glm::min((stack / 2.0f + m) / voxel, (stack / 2.0f + M) / voxel);
  glm::vec3 to = glm::max((stack / 2.0f + m) / voxel, (stack / 2.0f + M) / voxel);
  // A region wholly outside collapses here: 230 and 260 in a volume of 200 voxels both become 200,
  // and the zero extent is refused below.
  from = glm::clamp(glm::floor(from), glm::vec3(0.0f), dims);
  to = glm::clamp(glm::floor(to), glm::vec3(0.0f), dims);
  const glm::vec3 extent = to - from;
  const glm::ivec3 blockSize = store.GetBlockSize();
  const auto finite = [](const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  };
  if (!finite(from) || !finite(to) ||
      !glm::all(glm::greaterThanEqual(extent, glm::vec3(1.0f))) ||
      !glm::all(glm::greaterThan(blockSize, glm::ivec3(0)))) {
    LOG_WITH_POSITION(LOG_WARNING, "The region lies outside the volume or has no extent: no supervoxels.");
    refuse();
    return;
  }
  Raster crop = GetCustomBlock(store, 0, store.GetPyramidHeight(), from, extent, false);
  if (!crop.Valid()) {
    refuse();
    return;
  }
  // From here on the crop has the block's size, and so do the seed mask and the result expected
  // from it; the completion compares that size with the renderer's mask.
  crop = crop.Resize(blockSize, true);

  const Slider* compactness = Find<Slider>("segmentCompactnessSlider");
  const Slider* count = Find<Slider>("segmentCountSlider");
  // Set only after the last refusal. From here on the task's completion is what releases it.
  s_supervoxelBusy = true;
  Show("supervoxelLoadingIcon", true, false);
  NotifyOtherHand();

  // The threshold pass reads every voxel of the crop: it runs in the pool
  // task with the segmentation, so the frame goes on.
  glm::vec2 threshold(0.0f);
  if (RenderSchemes* schemes = project->GetRenderSchemes())
    if (RenderSchemes::Render* render = schemes->GetCurrentRender())
      if (RenderSchemes::Render::Vect2Parameter* p = render->FindVect2Parameter("Threshold"))
        threshold = p->GetValue();
  // Shared by the three callbacks, so the job lives until the last of them is gone, whatever
  // becomes of the panel.
  auto job = std::make_shared<RoiSupervoxelJob>();
  job->core = GetTool()->GetCore();
  job->project = project;
  job->locked = roi->GetLocked();
  job->crop = crop;
  job->threshold = threshold;
  job->voxelSize = voxel;
  job->compactness = compactness ? compactness->GetValue() : 0.1f;
  const float segments = count ? count->GetValue() : 100.0f;
  // Limited to 1e9 because converting a float beyond the range of int is undefined; a count that
  // is not finite becomes 0.
  job->segments = std::isfinite(segments) ? static_cast<int>(std::clamp(segments, 0.0f, 1.0e9f)) : 0;
  // The completion always runs (no seed, an unlocked region, a failed
  // work), so the busy flag is always released.
  auto* task = new TaskManager::Task(
      [job](std::function<void()>& completion) {
        size_t seeds = 0;
        job->mask = ThresholdMask(job->crop, job->threshold.x, job->threshold.y, seeds);
        Raster result;
        if (seeds > 0 && job->locked)
          result = SLIC(job->crop, job->mask, job->voxelSize, job->compactness, job->segments);
        // Only handed over here, not run: it touches the project and so has to wait for the frame
        // thread. The result is captured along with the job.
        completion = [job, result] { CompleteRoiSupervoxels(*job, result); };
      },
      [job] { CompleteRoiSupervoxels(*job, Raster()); },
      [job](const std::string&) { CompleteRoiSupervoxels(*job, Raster()); });
  TaskManager::GetInstance()->AddTask(task);
  // Needed after a successful start too: the timer is already past its limit, and a hold left
  // armed would start another run on the next frame.
  CancelSupervoxelCountdown();
}
