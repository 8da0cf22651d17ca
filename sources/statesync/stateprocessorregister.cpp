/*
 * Routes a change record to its processor: ProcessState reads the leading type number, looks the
 * processor up and lets it apply the rest of the record to a world state. One table gives each
 * record type its name, scope and processor. A lookup array indexed by type and a hash over the
 * names are derived from it once, and s_register forces both while static objects are being
 * initialised. Records that cannot be routed go to a log limited in rate, whose two atomics are
 * the only state kept here that changes afterwards.
 */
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
// Values for the scope column of the table. They must agree with what the processor's
// IsGlobalState returns, which Processors asserts.
constexpr bool kGlobal = true;
constexpr bool kUser = false;

// The registration order; the key names make the processor hash, so a row
// never moves, and a processor is added by naming it in its row.
const std::vector<StateProcessorRegister::Registration>& Table() {
  using StateSync::FixedBlock;
  // A row holds the address of a function that returns the processor, so building the table
  // creates no processor yet. As a local static the table is built on the first call, and so is
  // ready however early in start-up it is asked for. A new row changes the processor hash,
  // wherever it is added.
  static const std::vector<StateProcessorRegister::Registration> rows = {
      {T::ProjectTransformation, "ProjectTransformation", kGlobal, &FixedBlock<T::ProjectTransformation>},
      {T::AttachedProjectTransformation, "AttachedProjectTransformation", kGlobal, &FixedBlock<T::AttachedProjectTransformation>},
      {T::OpenedProject, "OpenedProject", kGlobal, &StateSync::SectionProcessor<T::OpenedProject>},
      {T::AttachedProject, "AttachedProject", kGlobal, &StateSync::SectionProcessor<T::AttachedProject>},
      {T::Cutplanes, "Cutplanes", kGlobal, &FixedBlock<T::Cutplanes>},
      {T::HeadTransform, "HeadTransform", kUser, &FixedBlock<T::HeadTransform>},
      {T::HandleTransforms, "HandleTransforms", kUser, &FixedBlock<T::HandleTransforms>},
      {T::ToolNames, "ToolNames", kUser, &StateSync::SectionProcessor<T::ToolNames>},
      {T::UserGeometry, "UserGeometry", kUser, &StateSync::SectionProcessor<T::UserGeometry>},
      {T::UserAudioBuffer, "UserAudioBuffer", kUser, &StateSync::SectionProcessor<T::UserAudioBuffer>},
      {T::CountingPointUniqueID, "CountingPointUniqueID", kGlobal, &FixedBlock<T::CountingPointUniqueID>},
      {T::ROI, "ROI", kGlobal, &FixedBlock<T::ROI>},
      {T::ShaderVariant, "ShaderVariant", kGlobal, &FixedBlock<T::ShaderVariant>},
      {T::ShaderUniforms, "ShaderUniforms", kGlobal, &StateSync::SectionProcessor<T::ShaderUniforms>},
      {T::ShaderRenderID, "ShaderRenderID", kGlobal, &FixedBlock<T::ShaderRenderID>},
      {T::ColorMatrix, "ColorMatrix", kGlobal, &FixedBlock<T::ColorMatrix>},
      {T::ColorPalette, "ColorPalette", kGlobal, &FixedBlock<T::ColorPalette>},
      {T::PaletteHash, "PaletteHash", kGlobal, &StateSync::SectionProcessor<T::PaletteHash>},
      {T::AttachedShaderVariant, "AttachedShaderVariant", kGlobal, &FixedBlock<T::AttachedShaderVariant>},
      {T::AttachedShaderUniforms, "AttachedShaderUniforms", kGlobal, &StateSync::SectionProcessor<T::AttachedShaderUniforms>},
      {T::AttachedShaderRenderID, "AttachedShaderRenderID", kGlobal, &FixedBlock<T::AttachedShaderRenderID>},
      {T::AttachedColorMatrix, "AttachedColorMatrix", kGlobal, &FixedBlock<T::AttachedColorMatrix>},
      {T::AttachedColorPalette, "AttachedColorPalette", kGlobal, &FixedBlock<T::AttachedColorPalette>},
      {T::AttachedPaletteHash, "AttachedPaletteHash", kGlobal, &StateSync::SectionProcessor<T::AttachedPaletteHash>},
      {T::PaletteRaster, "PaletteRaster", kGlobal, &StateSync::SectionProcessor<T::PaletteRaster>},
      {T::AttachedPaletteRaster, "AttachedPaletteRaster", kGlobal, &StateSync::SectionProcessor<T::AttachedPaletteRaster>},
      {T::CountingPoints, "CountingPoints", kGlobal, &StateSync::SectionProcessor<T::CountingPoints>},
      {T::CountingPointColorMap, "CountingPointColorMap", kGlobal, &StateSync::SectionProcessor<T::CountingPointColorMap>},
      {T::ArrowDecorations, "ArrowDecorations", kGlobal, &StateSync::SectionProcessor<T::ArrowDecorations>},
      {T::BoxDecorations, "BoxDecorations", kGlobal, &StateSync::SectionProcessor<T::BoxDecorations>},
      {T::UserNames, "UserNames", kUser, &StateSync::SectionProcessor<T::UserNames>},
      {T::UserAffiliations, "UserAffiliations", kUser, &StateSync::SectionProcessor<T::UserAffiliations>},
      {T::UserColors, "UserColors", kUser, &FixedBlock<T::UserColors>},
      {T::MeshTransformation, "MeshTransformation", kGlobal, &FixedBlock<T::MeshTransformation>},
      {T::AttachedMeshTransformation, "AttachedMeshTransformation", kGlobal, &FixedBlock<T::AttachedMeshTransformation>},
      {T::WhiteboardStrokes, "WhiteboardStrokes", kGlobal, &StateSync::SectionProcessor<T::WhiteboardStrokes>},
      {T::ShouldClearWhiteboard, "ShouldClearWhiteboard", kGlobal, &FixedBlock<T::ShouldClearWhiteboard>},
      {T::AreMenusOpen, "AreMenusOpen", kUser, &FixedBlock<T::AreMenusOpen>},
      {T::SupplementalImage, "SupplementalImage", kGlobal, &StateSync::SectionProcessor<T::SupplementalImage>},
      {T::AngleMeasurements, "AngleMeasurements", kGlobal, &StateSync::SectionProcessor<T::AngleMeasurements>},
      {T::LengthMeasurements, "LengthMeasurements", kGlobal, &StateSync::SectionProcessor<T::LengthMeasurements>},
      {T::Labels, "Labels", kGlobal, &StateSync::SectionProcessor<T::Labels>},
      {T::SurfaceTagOpacities, "SurfaceTagOpacities", kGlobal, &StateSync::SectionProcessor<T::SurfaceTagOpacities>},
      {T::SurfaceGlobalOpacity, "SurfaceGlobalOpacity", kGlobal, &FixedBlock<T::SurfaceGlobalOpacity>},
      {T::TransferFunctionColors, "TransferFunctionColors", kGlobal, &StateSync::SectionProcessor<T::TransferFunctionColors>},
      {T::TransferFunctionOpacity, "TransferFunctionOpacity", kGlobal, &StateSync::SectionProcessor<T::TransferFunctionOpacity>},
      {T::UserEmotions, "UserEmotions", kUser, &FixedBlock<T::UserEmotions>},
      {T::ConfettiBuffer, "ConfettiBuffer", kUser, &FixedBlock<T::ConfettiBuffer>},
      {T::IsRoomOn, "IsRoomOn", kGlobal, &FixedBlock<T::IsRoomOn>},
      {T::FurnitureSettingID, "FurnitureSettingID", kGlobal, &FixedBlock<T::FurnitureSettingID>},
      {T::ChairCount, "ChairCount", kGlobal, &FixedBlock<T::ChairCount>},
      {T::SkyboxID, "SkyboxID", kGlobal, &FixedBlock<T::SkyboxID>},
      {T::NarrationState, "NarrationState", kGlobal, &FixedBlock<T::NarrationState>},
      {T::NarrationMenuState, "NarrationMenuState", kGlobal, &FixedBlock<T::NarrationMenuState>},
      {T::NarrationMenuTransform, "NarrationMenuTransform", kGlobal, &FixedBlock<T::NarrationMenuTransform>},
      {T::InactiveUsers, "InactiveUsers", kUser, &FixedBlock<T::InactiveUsers>},
      {T::MutedUsers, "MutedUsers", kUser, &FixedBlock<T::MutedUsers>},
      {T::PartyMode, "PartyMode", kUser, &FixedBlock<T::PartyMode>},
      {T::RoiLocked, "RoiLocked", kGlobal, &FixedBlock<T::RoiLocked>},
      {T::RoomBrightness, "RoomBrightness", kGlobal, &FixedBlock<T::RoomBrightness>},
      {T::UseAutoBrightness, "UseAutoBrightness", kGlobal, &FixedBlock<T::UseAutoBrightness>},
      {T::MaskStrokes, "MaskStrokes", kGlobal, &StateSync::SectionProcessor<T::MaskStrokes>},
      {T::IndependentMeshTransforms, "IndependentMeshTransforms", kGlobal, &StateSync::SectionProcessor<T::IndependentMeshTransforms>},
      {T::NarrationViewerPosition, "NarrationViewerPosition", kGlobal, &FixedBlock<T::NarrationViewerPosition>},
      {T::NarrationViewerLookDirection, "NarrationViewerLookDirection", kGlobal, &FixedBlock<T::NarrationViewerLookDirection>},
      {T::MVDTransformation, "MVDTransformation", kGlobal, &FixedBlock<T::MVDTransformation>},
      {T::MVDAxisIndex, "MVDAxisIndex", kGlobal, &FixedBlock<T::MVDAxisIndex>},
      {T::MVDSource, "MVDSource", kGlobal, &FixedBlock<T::MVDSource>},
      {T::AreLeftRadialMenusOpen, "AreLeftRadialMenusOpen", kUser, &FixedBlock<T::AreLeftRadialMenusOpen>},
      {T::AreRightRadialMenusOpen, "AreRightRadialMenusOpen", kUser, &FixedBlock<T::AreRightRadialMenusOpen>},
      {T::RightRadialMenuSelection, "RightRadialMenuSelection", kUser, &FixedBlock<T::RightRadialMenuSelection>},
      {T::LeftRadialMenuSelection, "LeftRadialMenuSelection", kUser, &FixedBlock<T::LeftRadialMenuSelection>},
      {T::OverlapMasks, "OverlapMasks", kGlobal, &FixedBlock<T::OverlapMasks>},
      {T::CutMeshes, "CutMeshes", kGlobal, &FixedBlock<T::CutMeshes>},
      {T::MeshCutDistance, "MeshCutDistance", kGlobal, &FixedBlock<T::MeshCutDistance>},
      {T::TimepointID, "TimepointID", kGlobal, &FixedBlock<T::TimepointID>},
      {T::AttachedTimepointID, "AttachedTimepointID", kGlobal, &FixedBlock<T::AttachedTimepointID>},
      {T::IsMoviePlaying, "IsMoviePlaying", kGlobal, &FixedBlock<T::IsMoviePlaying>},
      {T::IsAttachedMoviePlaying, "IsAttachedMoviePlaying", kGlobal, &FixedBlock<T::IsAttachedMoviePlaying>},
      {T::FrameHz, "FrameHz", kGlobal, &FixedBlock<T::FrameHz>},
      {T::AttachedFrameHz, "AttachedFrameHz", kGlobal, &FixedBlock<T::AttachedFrameHz>},
      {T::MultiTrackingSeries, "MultiTrackingSeries", kGlobal, &StateSync::SectionProcessor<T::MultiTrackingSeries>},
      {T::MultiTrackingHash, "MultiTrackingHash", kGlobal, &FixedBlock<T::MultiTrackingHash>},
      {T::UserAvatarVersions, "UserAvatarVersions", kUser, &FixedBlock<T::UserAvatarVersions>},
      {T::UserAvatarURLs, "UserAvatarURLs", kUser, &StateSync::SectionProcessor<T::UserAvatarURLs>},
      {T::DrawingPoints, "DrawingPoints", kGlobal, &StateSync::DrawingPointsProcessor},
      {T::IsMirrorModeEnabled, "IsMirrorModeEnabled", kGlobal, &FixedBlock<T::IsMirrorModeEnabled>},
      {T::UserAudioBufferMeans, "UserAudioBufferMeans", kUser, &FixedBlock<T::UserAudioBufferMeans>},
      {T::RayCasterTransform, "RayCasterTransform", kGlobal, &FixedBlock<T::RayCasterTransform>},
      {T::IsRayCasterSaved, "IsRayCasterSaved", kGlobal, &FixedBlock<T::IsRayCasterSaved>},
      {T::DroneCameraTransform, "DroneCameraTransform", kGlobal, &FixedBlock<T::DroneCameraTransform>},
      {T::IsShowingMasks, "IsShowingMasks", kGlobal, &FixedBlock<T::IsShowingMasks>},
      {T::SpinData, "SpinData", kGlobal, &FixedBlock<T::SpinData>},
      {T::CutplaneAngleOffset, "CutplaneAngleOffset", kUser, &FixedBlock<T::CutplaneAngleOffset>},
      {T::HardwareType, "HardwareType", kUser, &FixedBlock<T::HardwareType>},
  };
  return rows;
}

// Types run from 201 to 700: one slot each, so a lookup is one index.
constexpr uint32_t kFirstType = 200;
// Both ends count, so the array has 700 - 200 + 1 = 501 slots, and type 400 sits at index 200.
// Processors stores rows without a range check, so a type outside these bounds needs them widened
// first.
constexpr uint32_t kLastType = 700;
using Lookup = std::array<IStateProcessor*, kLastType - kFirstType + 1>;

const Lookup& Processors() {
  static const Lookup lookup = [] {
    // The braces set each slot to null, so a number in the range that no row names is found as
    // null, like a type outside it.
    Lookup table{};
    for (const StateProcessorRegister::Registration& row : Table()) {
      // A row may lack a processor: its name still enters the hash, but its records are treated as
      // unknown.
      if (!row.processor) continue;
      // For the section types this call is what builds the processor object; later lookups use
      // only the stored pointer.
      IStateProcessor* processor = row.processor();
      // ProcessState asks the processor for its scope and never reads the row's flag, so a
      // mismatch would otherwise go unnoticed until someone relied on the table.
      VXASSERT(processor->IsGlobalState() == row.global, "The processor of %s has the wrong scope.", row.name);
      // The type must be named by one row only; a second row would replace the first one's
      // processor without notice.
      table[row.type - kFirstType] = processor;
    }
    return table;
  }();
  return lookup;
}

// Unknown types come from peers: one line a second at most.
std::atomic<int64_t> s_nextUnknownReport{0};
// The reports held back since the last line was logged; the next line prints the number and sets
// it back to zero.
std::atomic<uint32_t> s_unreported{0};

void ReportDropped(const char* what, uint32_t type) {
  // Milliseconds of the steady clock, so setting the system time neither silences the log nor
  // floods it.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t next = s_nextUnknownReport.load(std::memory_order_relaxed);
  // When several threads pass the time test together, the exchange succeeds for one of them, and
  // the others are counted like early reports. After a line at 5000 the next is due at 6000:
  // reports at 5200 and 5900 only count, and one at 6100 logs with "2 more".
  if (now < next || !s_nextUnknownReport.compare_exchange_strong(next, now + 1000)) {
    s_unreported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reads and clears in one step, so a report counted by another thread at this moment goes into
  // this line or the next and is not lost.
  const uint32_t unreported = s_unreported.exchange(0, std::memory_order_relaxed);
  LOG_WITH_POSITION(LOG_ERROR, "%s %u: the record and what follows it are dropped (%u more since the last report).",
                    what, type, unreported);
}

// Built while the library loads, before any record can arrive.
const StateProcessorRegister s_register;

}  // namespace

StateProcessorRegister::StateProcessorRegister() {
  // The results of these two calls are not needed. They fill the statics at start-up, so the scope
  // assertions run then and no record has to wait for the table or the hash.
  Processors();
  GetProcessorHash();
  // Records with global scope can be diverted to this shared state, so it is reset before the
  // first of them can arrive.
  StateSync::WorldState::GlobalDefault().Reset();
}

// The rows in registration order. The reference is to a static and stays valid for the whole run.
const std::vector<StateProcessorRegister::Registration>& StateProcessorRegister::GetRegistrations() { return Table(); }

const std::string& StateProcessorRegister::GetProcessorHash() {
  static const std::string hash = [] {
    std::string text;
    // The names are joined in table order without a separator. Type numbers and scopes do not
    // enter the text, so changing only those leaves the hash as it is.
    for (const Registration& row : Table()) text += row.name;
    // The fixed suffix is hashed with the names, so changing it gives a new hash even for an
    // unchanged table.
    return sha256(text + "11");
  }();
  return hash;
}

IStateProcessor* StateProcessorRegister::GetProcessor(uint32_t type) {
  // The range is tested before the subtraction, which is unsigned: type 5 would become index
  // 4294967101. Callers get null both for a number out of range and for a gap inside it, so one
  // test covers both.
  if (type < kFirstType || type > kLastType) return nullptr;
  return Processors()[type - kFirstType];
}

// Returns true once a processor has run, and false when no processor could be found or called.
// What a processor throws on a damaged payload is not caught here and passes to the caller.
bool StateProcessorRegister::ProcessState(StateSync::WorldState* target, QX::FileHandle record, bool divertGlobal) {
  VXASSERT(target, "A change record needs a world state to apply to.");
  // Keeps a null target from being used should the assertion let execution go on.
  if (!target) return false;
  uint32_t type = 0;
  size_t got = 0;
  // The type is copied as four raw bytes in the machine's own order. With 0 bytes left this
  // returns false silently; with 3 left, the 3 is what gets reported.
  if (!record.Read(reinterpret_cast<char*>(&type), sizeof(type), &got)) {
    // Nothing left is the end of a stream, not a broken record.
    if (got > 0) ReportDropped("A change record ends inside its type; bytes of it:", static_cast<uint32_t>(got));
    return false;
  }
  IStateProcessor* processor = GetProcessor(type);
  if (!processor) {
    // Only the type has been read, and it gives no length to skip by. The start of a following
    // record is therefore unknown, which is why the message speaks of what follows as well.
    ReportDropped("Unknown state processor type", type);
    return false;
  }
  // Only global records are diverted; a per-user record still goes to target when divertGlobal is
  // set.
  if (divertGlobal && processor->IsGlobalState()) {
    // The caller's target stays untouched on this path, so its dirty flag is not set either.
    processor->UpdateState(&StateSync::WorldState::GlobalDefault(), std::move(record));
    return true;
  }
  // The handle is moved into the processor with its position just after the type, and must not be
  // used here afterwards.
  processor->UpdateState(target, std::move(record));
  // Set only after the update returned, so a processor that throws does not mark the target. A
  // record that was read but changed nothing, such as one with a bad user slot, marks it all the
  // same.
  target->SetDirty(true);
  return true;
}

// Makes the next dropped record log at once, without waiting for the second to pass, and forgets
// the reports held back so far.
void StateProcessorRegister::ResetUnknownTypeLog() {
  s_nextUnknownReport.store(0, std::memory_order_relaxed);
  s_unreported.store(0, std::memory_order_relaxed);
}
