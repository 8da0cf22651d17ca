#include "statesync/stateprocessorregister.h"

#include <array>
#include <atomic>
#include <chrono>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "statesync/drawingpointsprocessor.h"
#include "statesync/fixedblockprocessors.h"
#include "statesync/sectionprocessors.h"
#include "statesync/worldstate.h"

namespace {

using T = IStateProcessor;
constexpr bool kGlobal = true;
constexpr bool kUser = false;

// The registration order; the key names make the processor hash, so a row
// never moves, and a processor is added by naming it in its row.
const std::vector<StateProcessorRegister::Registration>& Table() {
  using StateSync::FixedBlockProcessors::HeadTransform;
  using StateSync::FixedBlockProcessors::ProjectTransformation;
  static const std::vector<StateProcessorRegister::Registration> rows = {
      {T::ProjectTransformation, "ProjectTransformation", kGlobal, &ProjectTransformation},
      {T::AttachedProjectTransformation, "AttachedProjectTransformation", kGlobal, nullptr},
      {T::OpenedProject, "OpenedProject", kGlobal, &StateSync::SectionProcessor<T::OpenedProject>},
      {T::AttachedProject, "AttachedProject", kGlobal, &StateSync::SectionProcessor<T::AttachedProject>},
      {T::Cutplanes, "Cutplanes", kGlobal, nullptr},
      {T::HeadTransform, "HeadTransform", kUser, &HeadTransform},
      {T::HandleTransforms, "HandleTransforms", kUser, nullptr},
      {T::ToolNames, "ToolNames", kUser, &StateSync::SectionProcessor<T::ToolNames>},
      {T::UserGeometry, "UserGeometry", kUser, &StateSync::SectionProcessor<T::UserGeometry>},
      {T::UserAudioBuffer, "UserAudioBuffer", kUser, &StateSync::SectionProcessor<T::UserAudioBuffer>},
      {T::CountingPointUniqueID, "CountingPointUniqueID", kGlobal, nullptr},
      {T::ROI, "ROI", kGlobal, nullptr},
      {T::ShaderVariant, "ShaderVariant", kGlobal, nullptr},
      {T::ShaderUniforms, "ShaderUniforms", kGlobal, &StateSync::SectionProcessor<T::ShaderUniforms>},
      {T::ShaderRenderID, "ShaderRenderID", kGlobal, nullptr},
      {T::ColorMatrix, "ColorMatrix", kGlobal, nullptr},
      {T::ColorPalette, "ColorPalette", kGlobal, nullptr},
      {T::PaletteHash, "PaletteHash", kGlobal, &StateSync::SectionProcessor<T::PaletteHash>},
      {T::AttachedShaderVariant, "AttachedShaderVariant", kGlobal, nullptr},
      {T::AttachedShaderUniforms, "AttachedShaderUniforms", kGlobal, &StateSync::SectionProcessor<T::AttachedShaderUniforms>},
      {T::AttachedShaderRenderID, "AttachedShaderRenderID", kGlobal, nullptr},
      {T::AttachedColorMatrix, "AttachedColorMatrix", kGlobal, nullptr},
      {T::AttachedColorPalette, "AttachedColorPalette", kGlobal, nullptr},
      {T::AttachedPaletteHash, "AttachedPaletteHash", kGlobal, &StateSync::SectionProcessor<T::AttachedPaletteHash>},
      {T::PaletteRaster, "PaletteRaster", kGlobal, &StateSync::SectionProcessor<T::PaletteRaster>},
      {T::AttachedPaletteRaster, "AttachedPaletteRaster", kGlobal, &StateSync::SectionProcessor<T::AttachedPaletteRaster>},
      {T::CountingPoints, "CountingPoints", kGlobal, &StateSync::SectionProcessor<T::CountingPoints>},
      {T::CountingPointColorMap, "CountingPointColorMap", kGlobal, &StateSync::SectionProcessor<T::CountingPointColorMap>},
      {T::ArrowDecorations, "ArrowDecorations", kGlobal, &StateSync::SectionProcessor<T::ArrowDecorations>},
      {T::BoxDecorations, "BoxDecorations", kGlobal, &StateSync::SectionProcessor<T::BoxDecorations>},
      {T::UserNames, "UserNames", kUser, &StateSync::SectionProcessor<T::UserNames>},
      {T::UserAffiliations, "UserAffiliations", kUser, &StateSync::SectionProcessor<T::UserAffiliations>},
      {T::UserColors, "UserColors", kUser, nullptr},
      {T::MeshTransformation, "MeshTransformation", kGlobal, nullptr},
      {T::AttachedMeshTransformation, "AttachedMeshTransformation", kGlobal, nullptr},
      {T::WhiteboardStrokes, "WhiteboardStrokes", kGlobal, &StateSync::SectionProcessor<T::WhiteboardStrokes>},
      {T::ShouldClearWhiteboard, "ShouldClearWhiteboard", kGlobal, nullptr},
      {T::AreMenusOpen, "AreMenusOpen", kUser, nullptr},
      {T::SupplementalImage, "SupplementalImage", kGlobal, &StateSync::SectionProcessor<T::SupplementalImage>},
      {T::AngleMeasurements, "AngleMeasurements", kGlobal, &StateSync::SectionProcessor<T::AngleMeasurements>},
      {T::LengthMeasurements, "LengthMeasurements", kGlobal, &StateSync::SectionProcessor<T::LengthMeasurements>},
      {T::Labels, "Labels", kGlobal, &StateSync::SectionProcessor<T::Labels>},
      {T::SurfaceTagOpacities, "SurfaceTagOpacities", kGlobal, &StateSync::SectionProcessor<T::SurfaceTagOpacities>},
      {T::SurfaceGlobalOpacity, "SurfaceGlobalOpacity", kGlobal, nullptr},
      {T::TransferFunctionColors, "TransferFunctionColors", kGlobal, &StateSync::SectionProcessor<T::TransferFunctionColors>},
      {T::TransferFunctionOpacity, "TransferFunctionOpacity", kGlobal, &StateSync::SectionProcessor<T::TransferFunctionOpacity>},
      {T::UserEmotions, "UserEmotions", kUser, nullptr},
      {T::ConfettiBuffer, "ConfettiBuffer", kUser, nullptr},
      {T::IsRoomOn, "IsRoomOn", kGlobal, nullptr},
      {T::FurnitureSettingID, "FurnitureSettingID", kGlobal, nullptr},
      {T::ChairCount, "ChairCount", kGlobal, nullptr},
      {T::SkyboxID, "SkyboxID", kGlobal, nullptr},
      {T::NarrationState, "NarrationState", kGlobal, nullptr},
      {T::NarrationMenuState, "NarrationMenuState", kGlobal, nullptr},
      {T::NarrationMenuTransform, "NarrationMenuTransform", kGlobal, nullptr},
      {T::InactiveUsers, "InactiveUsers", kUser, nullptr},
      {T::MutedUsers, "MutedUsers", kUser, nullptr},
      {T::PartyMode, "PartyMode", kUser, nullptr},
      {T::RoiLocked, "RoiLocked", kGlobal, nullptr},
      {T::RoomBrightness, "RoomBrightness", kGlobal, nullptr},
      {T::UseAutoBrightness, "UseAutoBrightness", kGlobal, nullptr},
      {T::MaskStrokes, "MaskStrokes", kGlobal, &StateSync::SectionProcessor<T::MaskStrokes>},
      {T::IndependentMeshTransforms, "IndependentMeshTransforms", kGlobal, &StateSync::SectionProcessor<T::IndependentMeshTransforms>},
      {T::NarrationViewerPosition, "NarrationViewerPosition", kGlobal, nullptr},
      {T::NarrationViewerLookDirection, "NarrationViewerLookDirection", kGlobal, nullptr},
      {T::MVDTransformation, "MVDTransformation", kGlobal, nullptr},
      {T::MVDAxisIndex, "MVDAxisIndex", kGlobal, nullptr},
      {T::MVDSource, "MVDSource", kGlobal, nullptr},
      {T::AreLeftRadialMenusOpen, "AreLeftRadialMenusOpen", kUser, nullptr},
      {T::AreRightRadialMenusOpen, "AreRightRadialMenusOpen", kUser, nullptr},
      {T::RightRadialMenuSelection, "RightRadialMenuSelection", kUser, nullptr},
      {T::LeftRadialMenuSelection, "LeftRadialMenuSelection", kUser, nullptr},
      {T::OverlapMasks, "OverlapMasks", kGlobal, nullptr},
      {T::CutMeshes, "CutMeshes", kGlobal, nullptr},
      {T::MeshCutDistance, "MeshCutDistance", kGlobal, nullptr},
      {T::TimepointID, "TimepointID", kGlobal, nullptr},
      {T::AttachedTimepointID, "AttachedTimepointID", kGlobal, nullptr},
      {T::IsMoviePlaying, "IsMoviePlaying", kGlobal, nullptr},
      {T::IsAttachedMoviePlaying, "IsAttachedMoviePlaying", kGlobal, nullptr},
      {T::FrameHz, "FrameHz", kGlobal, nullptr},
      {T::AttachedFrameHz, "AttachedFrameHz", kGlobal, nullptr},
      {T::MultiTrackingSeries, "MultiTrackingSeries", kGlobal, &StateSync::SectionProcessor<T::MultiTrackingSeries>},
      {T::MultiTrackingHash, "MultiTrackingHash", kGlobal, nullptr},
      {T::UserAvatarVersions, "UserAvatarVersions", kUser, nullptr},
      {T::UserAvatarURLs, "UserAvatarURLs", kUser, &StateSync::SectionProcessor<T::UserAvatarURLs>},
      {T::DrawingPoints, "DrawingPoints", kGlobal, &StateSync::DrawingPointsProcessor},
      {T::IsMirrorModeEnabled, "IsMirrorModeEnabled", kGlobal, nullptr},
      {T::UserAudioBufferMeans, "UserAudioBufferMeans", kUser, nullptr},
      {T::RayCasterTransform, "RayCasterTransform", kGlobal, nullptr},
      {T::IsRayCasterSaved, "IsRayCasterSaved", kGlobal, nullptr},
      {T::DroneCameraTransform, "DroneCameraTransform", kGlobal, nullptr},
      {T::IsShowingMasks, "IsShowingMasks", kGlobal, nullptr},
      {T::SpinData, "SpinData", kGlobal, nullptr},
      {T::CutplaneAngleOffset, "CutplaneAngleOffset", kUser, nullptr},
      {T::HardwareType, "HardwareType", kUser, nullptr},
  };
  return rows;
}

// Types run from 201 to 700: one slot each, so a lookup is one index.
constexpr uint32_t kFirstType = 200;
constexpr uint32_t kLastType = 700;
using Lookup = std::array<IStateProcessor*, kLastType - kFirstType + 1>;

const Lookup& Processors() {
  static const Lookup lookup = [] {
    Lookup table{};
    for (const StateProcessorRegister::Registration& row : Table()) {
      if (!row.processor) continue;
      IStateProcessor* processor = row.processor();
      VXASSERT(processor->IsGlobalState() == row.global, "The processor of %s has the wrong scope.", row.name);
      table[row.type - kFirstType] = processor;
    }
    return table;
  }();
  return lookup;
}

// Unknown types come from peers: one line a second at most.
std::atomic<int64_t> s_nextUnknownReport{0};
std::atomic<uint32_t> s_unreported{0};

void ReportDropped(const char* what, uint32_t type) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = s_nextUnknownReport.load(std::memory_order_relaxed);
  if (now < next || !s_nextUnknownReport.compare_exchange_strong(next, now + 1000)) {
    s_unreported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint32_t unreported = s_unreported.exchange(0, std::memory_order_relaxed);
  LOG_WITH_POSITION(LOG_ERROR, "%s %u: the record and what follows it are dropped (%u more since the last report).",
                    what, type, unreported);
}

// Built while the library loads, before any record can arrive.
const StateProcessorRegister s_register;

}  // namespace

StateProcessorRegister::StateProcessorRegister() {
  Processors();
  GetProcessorHash();
  StateSync::WorldState::GlobalDefault().Reset();
}

const std::vector<StateProcessorRegister::Registration>& StateProcessorRegister::GetRegistrations() { return Table(); }

const std::string& StateProcessorRegister::GetProcessorHash() {
  static const std::string hash = [] {
    std::string text;
    for (const Registration& row : Table()) text += row.name;
    return sha256(text + "11");
  }();
  return hash;
}

IStateProcessor* StateProcessorRegister::GetProcessor(uint32_t type) {
  if (type < kFirstType || type > kLastType) return nullptr;
  return Processors()[type - kFirstType];
}

bool StateProcessorRegister::ProcessState(StateSync::WorldState* target, QX::FileHandle record, bool divertGlobal) {
  VXASSERT(target, "A change record needs a world state to apply to.");
  if (!target) return false;
  uint32_t type = 0;
  size_t got = 0;
  if (!record.Read(reinterpret_cast<char*>(&type), sizeof(type), &got)) {
    // Nothing left is the end of a stream, not a broken record.
    if (got > 0) ReportDropped("A change record ends inside its type; bytes of it:", static_cast<uint32_t>(got));
    return false;
  }
  IStateProcessor* processor = GetProcessor(type);
  if (!processor) {
    ReportDropped("Unknown state processor type", type);
    return false;
  }
  if (divertGlobal && processor->IsGlobalState()) {
    processor->UpdateState(&StateSync::WorldState::GlobalDefault(), std::move(record));
    return true;
  }
  processor->UpdateState(target, std::move(record));
  target->SetDirty(true);
  return true;
}

void StateProcessorRegister::ResetUnknownTypeLog() {
  s_nextUnknownReport.store(0, std::memory_order_relaxed);
  s_unreported.store(0, std::memory_order_relaxed);
}
