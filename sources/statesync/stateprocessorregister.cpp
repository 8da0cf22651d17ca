#include "statesync/stateprocessorregister.h"

#include <vector>

#include "qxframework/qxcommon/utilities.h"

namespace {

// The record keys' names in registration order.
const std::vector<std::string>& KeyNames() {
  static const std::vector<std::string> names = {
      "ProjectTransformation", "AttachedProjectTransformation", "OpenedProject", "AttachedProject",
      "Cutplanes", "HeadTransform", "HandleTransforms", "ToolNames", "UserGeometry", "UserAudioBuffer",
      "CountingPointUniqueID", "ROI", "ShaderVariant", "ShaderUniforms", "ShaderRenderID", "ColorMatrix",
      "ColorPalette", "PaletteHash", "AttachedShaderVariant", "AttachedShaderUniforms",
      "AttachedShaderRenderID", "AttachedColorMatrix", "AttachedColorPalette", "AttachedPaletteHash",
      "PaletteRaster", "AttachedPaletteRaster", "CountingPoints", "CountingPointColorMap", "ArrowDecorations",
      "BoxDecorations", "UserNames", "UserAffiliations", "UserColors", "MeshTransformation",
      "AttachedMeshTransformation", "WhiteboardStrokes", "ShouldClearWhiteboard", "AreMenusOpen",
      "SupplementalImage", "AngleMeasurements", "LengthMeasurements", "Labels", "SurfaceTagOpacities",
      "SurfaceGlobalOpacity", "TransferFunctionColors", "TransferFunctionOpacity", "UserEmotions",
      "ConfettiBuffer", "IsRoomOn", "FurnitureSettingID", "ChairCount", "SkyboxID", "NarrationState",
      "NarrationMenuState", "NarrationMenuTransform", "InactiveUsers", "MutedUsers", "PartyMode", "RoiLocked",
      "RoomBrightness", "UseAutoBrightness", "MaskStrokes", "IndependentMeshTransforms",
      "NarrationViewerPosition", "NarrationViewerLookDirection", "MVDTransformation", "MVDAxisIndex",
      "MVDSource", "AreLeftRadialMenusOpen", "AreRightRadialMenusOpen", "RightRadialMenuSelection",
      "LeftRadialMenuSelection", "OverlapMasks", "CutMeshes", "MeshCutDistance", "TimepointID",
      "AttachedTimepointID", "IsMoviePlaying", "IsAttachedMoviePlaying", "FrameHz", "AttachedFrameHz",
      "MultiTrackingSeries", "MultiTrackingHash", "UserAvatarVersions", "UserAvatarURLs", "DrawingPoints",
      "IsMirrorModeEnabled", "UserAudioBufferMeans", "RayCasterTransform", "IsRayCasterSaved",
      "DroneCameraTransform", "IsShowingMasks", "SpinData", "CutplaneAngleOffset", "HardwareType",
  };
  return names;
}

}  // namespace

const std::string& StateProcessorRegister::GetProcessorHash() {
  static const std::string hash = [] {
    std::string text;
    for (const std::string& name : KeyNames()) text += name;
    return sha256(text + "11");
  }();
  return hash;
}
