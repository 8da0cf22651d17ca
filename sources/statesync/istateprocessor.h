// IStateProcessor: applies the payload of one kind of change record to a
// world state. A change record is a little-endian u32 type followed at once
// by its payload; it carries no length, so a processor reads exactly its
// payload (also where it ignores the value) and leaves the stream behind it,
// which lets records lie back to back.
//
// One stateless instance per type is created by StateProcessorRegister and
// lives for the whole process; processors are never deleted through this
// interface.
//
// Threads: whichever thread applies records to the target (one at a time).
#pragma once

#include <cstdint>

#include "qxframework/qxfilesystem/filehandle.h"

namespace StateSync {
class WorldState;
}

class IStateProcessor {
 public:
  // The record types; the enumerators are the records' key names.
  enum Types : uint32_t {
    ProjectTransformation = 201,
    AttachedProjectTransformation = 202,
    Cutplanes = 203,
    HeadTransform = 204,
    HandleTransforms = 205,
    ShaderVariant = 206,
    AttachedShaderVariant = 207,
    ShaderRenderID = 208,
    AttachedShaderRenderID = 209,
    ColorMatrix = 210,
    AttachedColorMatrix = 211,
    ColorPalette = 212,
    AttachedColorPalette = 213,
    CountingPointUniqueID = 214,
    ROI = 215,
    MeshTransformation = 216,
    AttachedMeshTransformation = 217,
    UserColors = 218,
    ShouldClearWhiteboard = 219,
    AreMenusOpen = 220,
    SurfaceGlobalOpacity = 221,
    UserEmotions = 222,
    ConfettiBuffer = 223,
    IsRoomOn = 224,
    SkyboxID = 225,
    NarrationState = 226,
    InactiveUsers = 227,
    MutedUsers = 228,
    PartyMode = 229,
    RoiLocked = 230,
    NarrationMenuState = 231,
    NarrationMenuTransform = 232,
    NarrationViewerPosition = 233,
    NarrationViewerLookDirection = 234,
    RoomBrightness = 235,
    UseAutoBrightness = 236,
    MVDTransformation = 237,
    MVDAxisIndex = 238,
    AreLeftRadialMenusOpen = 239,
    AreRightRadialMenusOpen = 240,
    OverlapMasks = 241,
    CutMeshes = 242,
    MeshCutDistance = 243,
    TimepointID = 244,
    AttachedTimepointID = 245,
    IsMoviePlaying = 246,
    IsAttachedMoviePlaying = 247,
    FrameHz = 248,
    AttachedFrameHz = 249,
    MultiTrackingHash = 250,
    FurnitureSettingID = 251,
    ChairCount = 252,
    UserAvatarVersions = 253,
    UserAudioBufferMeans = 254,
    RayCasterTransform = 255,
    IsRayCasterSaved = 256,
    DroneCameraTransform = 257,
    MVDSource = 258,
    IsShowingMasks = 259,
    RightRadialMenuSelection = 260,
    LeftRadialMenuSelection = 261,
    IsMirrorModeEnabled = 262,
    SpinData = 263,
    CutplaneAngleOffset = 264,
    HardwareType = 265,
    UserAudioBuffer = 400,
    OpenedProject = 500,
    AttachedProject = 501,
    ShaderUniforms = 502,
    AttachedShaderUniforms = 503,
    ToolNames = 504,
    UserGeometry = 505,
    CountingPoints = 506,
    CountingPointColorMap = 507,
    ArrowDecorations = 508,
    BoxDecorations = 509,
    UserNames = 510,
    UserAffiliations = 511,
    WhiteboardStrokes = 512,
    AngleMeasurements = 513,
    LengthMeasurements = 514,
    SurfaceTagOpacities = 515,
    MaskStrokes = 516,
    TransferFunctionColors = 517,
    TransferFunctionOpacity = 518,
    IndependentMeshTransforms = 519,
    PaletteRaster = 520,
    AttachedPaletteRaster = 521,
    PaletteHash = 522,
    AttachedPaletteHash = 523,
    MultiTrackingSeries = 524,
    UserAvatarURLs = 525,
    DrawingPoints = 526,
    Labels = 527,
    SupplementalImage = 700,
  };

  // Reads the payload at the handle's position (it shares the caller's
  // stream) and applies it to target. A payload cut short throws the
  // serialiser's std::runtime_error; the whole payload is read before target
  // is written, so a failed record leaves it as it was.
  virtual void UpdateState(StateSync::WorldState* target, QX::FileHandle payload) = 0;
  // True for a value of the whole session, false for one user's value: only
  // the routing of diverted records depends on it.
  virtual bool IsGlobalState() const = 0;

 protected:
  ~IStateProcessor() = default;
};

class IStateProcessorGlobal : public IStateProcessor {
 public:
  bool IsGlobalState() const final { return true; }

 protected:
  ~IStateProcessorGlobal() = default;
};

class IStateProcessorUser : public IStateProcessor {
 public:
  bool IsGlobalState() const final { return false; }

 protected:
  ~IStateProcessorUser() = default;
};
