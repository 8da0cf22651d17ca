// Shader presets kept in the project metadata, and the volume's look shared
// with the other users of a session: sent as change records, applied from
// the shared world state. What peers send is checked before it is used.
#include <json/json.h>

#include <cmath>
#include <exception>
#include <memory>

#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/pngwriter.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "keyframemanager/keyframemanager.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/menustatemachine.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "statesync/worldstate.h"
#include "taskmanager/taskmanager.h"

namespace {

using Render = RenderSchemes::Render;
using W = StateSync::WorldState;
using L = StateSync::LargeRecordStore;

// A render's sliders as the session carries them: JSON without indentation.
std::string UniformText(const Render& render) {
  Json::StreamWriterBuilder writer;
  // ReceiveSharedProjectSettings compares received text with this output to recognise settings
  // already in use, so a change of format here would make equal settings look different between
  // peers.
  writer["indentation"] = "";
  return Json::writeString(writer, render.Serialize());
}

// Peers' JSON: bounded depth, no exception escapes; false on anything bad.
bool ParsePeerJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  return QX::ParseJson(builder, text, value);
}

// A section of the shared store; false (logged) when it is larger than
// limit bytes or does not hold such a value.
template <typename T>
bool ReadSection(const L& store, int section, size_t limit, T& value) {
  // The size is compared before Read, so an oversized section is never unpacked into value.
  if (store.GetSectionSize(section) > limit) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared record %d ignored: %zu bytes.", section, store.GetSectionSize(section));
    return false;
  }
  try {
    store.Read(section, value);
    return true;
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Shared record %d ignored: %s", section, error.what());
    return false;
  }
}

// The volume menu shows the sliders of the render in use; received changes
// of render or variant give it other ones.
void RebuildVolumeMenu(Core* core) {
  MenuStateMachine* menus = core ? core->GetMenuStateMachine() : nullptr;
  if (!menus || !menus->IsVolumeActionMenuAtDepth4()) return;
  if (auto* menu = dynamic_cast<DenseVoxelActionMenuState*>(menus->GetTopState())) menu->RebuildShaderControls();
}

bool Finite(const glm::vec4& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// A palette image as palettes are: one layer of RGB or RGBA bytes, not huge.
bool PlausiblePalette(const Raster& raster) {
  // Tied to kMaxRasterBytes in ReceiveSharedProjectSettings, which leaves room for 4096 x 4096
  // RGBA bytes; change the two together.
  constexpr int kMaxSide = 4096;
  const glm::ivec3 size = raster.GetSize();
  return raster.Valid() && (raster.GetDataType() == Raster::RGB8 || raster.GetDataType() == Raster::RGBA8) &&
         size.z == 1 && size.x >= 1 && size.y >= 1 && size.x <= kMaxSide && size.y <= kMaxSide;
}

}  // namespace

std::string VoxelProject::PlaybackHzKey(int preset) {
  const std::string key = "playbackHz";
  // Each preset drops one more leading character: 0 gives "playbackHz", 1 "laybackHz" and 2
  // "aybackHz". These are the keys stored in the project database, so another scheme would no
  // longer find rates saved earlier. Numbers outside the range are clamped to the nearest preset.
  return key.substr(static_cast<size_t>(std::clamp(preset, 0, kShaderPresets - 1)));
}

std::string VoxelProject::ColorSwitchKey(int preset) {
  const std::string key = "colorSwitch::";
  // Shortened in the same way as the rate's key: preset 1 gives "olorSwitch::" and preset 2
  // "lorSwitch::".
  return key.substr(static_cast<size_t>(std::clamp(preset, 0, kShaderPresets - 1)));
}

bool VoxelProject::HasShaderPreset(int preset) const {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) return false;
  ProjectIO::DBAccessor db = GetProjectFile().GetDBAccessor();
  // Preset 0 has no number in its name; preset 1 looks for "activeRenderer1".
  const std::string name = preset <= 0 ? "activeRenderer" : "activeRenderer" + std::to_string(preset);
  std::string value;
  // Only whether the key can be read counts; the value itself is dropped.
  return db.Get(db.ExperimentKey(name).c_str(), value);
}

void VoxelProject::SetShaderPreset(int preset) {
  // Only three presets have keys of their own.
  if (preset < 0 || preset >= kShaderPresets) {
    LOG_WITH_POSITION(LOG_WARNING, "Shader preset %d does not exist; the presets are 0 to %d.", preset,
                      kShaderPresets - 1);
    return;
  }
  // Set even when nothing has been saved under this preset: the present look then stays, and the
  // next SaveShaderSettings stores it under the new number.
  m_shaderPreset = preset;
  if (!HasShaderPreset(preset) || !m_renderSchemes) return;
  // The render settings and the playback rate have separate handlers, so a bad value in one is
  // logged and the other is still tried.
  try {
    m_renderSchemes->LoadShaderSettings(m_project, preset);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The render settings of preset %d could not be read: %s", preset, error.what());
  }
  ProjectIO::DBAccessor db = m_project.GetDBAccessor();
  try {
    SetFrameHzIndex(db.GetExperimentInt(PlaybackHzKey(preset), m_frameHzIndex), false);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The playback rate of preset %d could not be read: %s", preset, error.what());
  }
  LoadSavedColorMatrix(false);
  UpdateVCmdGrammarRule();
  // Comes last, so that peers receive the render and colours as they stand after loading.
  ShareShaderSettings();
}

bool VoxelProject::SaveShaderSettings() {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) {
    LOG_WITH_POSITION(LOG_ERROR, "Shader settings not saved: no project is open.");
    return false;
  }
  // The render schemes log their own refusal; without renders they have
  // nothing to store.
  if (m_renderSchemes && m_renderSchemes->GetRenderCount() > 0 &&
      !m_renderSchemes->SaveShaderSettings(m_project, m_shaderPreset)) {
    return false;
  }
  // Renders, colours and rate are written in turn. The first refusal ends the save with false, and
  // nothing here takes back the parts written before it.
  ProjectIO::DBAccessor db = m_project.GetDBAccessor();
  const glm::ivec4 ids = GetColorIds();
  const std::string colours = ColorSwitchKey(m_shaderPreset);
  if (!db.PutIntList(db.ExperimentKey(colours), {ids.x, ids.y, ids.z, ids.w})) {
    LOG_WITH_POSITION(LOG_ERROR, "Shader settings not saved: the project database refused %s.",
                      colours.c_str());
    return false;
  }
  const std::string rate = PlaybackHzKey(m_shaderPreset);
  if (!db.PutExperimentInt(rate, m_frameHzIndex)) {
    LOG_WITH_POSITION(LOG_ERROR, "Shader settings not saved: the project database refused %s.", rate.c_str());
    return false;
  }
  const VolumeLibrary* library = GetCore() ? GetCore()->GetVolumeLibrary() : nullptr;
  // An existing thumbnail is never replaced by a save, and the outcome of making one does not
  // affect the result returned.
  if (library && library->GetEntry(GetProjectName()).thumbnail.empty()) SetAutoThumbnail();
  return true;
}

// Works in three stages: the receiver installed here gets the picture, a task scales it and
// encodes it as Base64 PNG, and the task's finishing step stores the text in the library entry.
// The shared string passes the result from the second stage to the third and stays empty when the
// picture is invalid or cannot be encoded.
void VoxelProject::SetAutoThumbnail() {
  constexpr int kSide = 135;
  Core* core = GetCore();
  CaptureManager* capture = core ? core->GetCaptureManager() : nullptr;
  VolumeLibrary* library = core ? core->GetVolumeLibrary() : nullptr;
  if (!capture || !library) return;
  // A capture under way (a video, a picture) is not cut short for a
  // thumbnail; the next save tries again.
  if (capture->GetCaptureReceiver()) {
    LogMessage(LOG_INFO, "No thumbnail of %s now: another capture is running.", GetProjectName().c_str());
    return;
  }
  // The project may be closed before the picture is stored: only its name
  // goes along.
  const std::string name = GetProjectName();
  // The callbacks hold the library as a raw pointer; this weak handle lets the last stage find out
  // whether the library still exists before touching it.
  const std::weak_ptr<const void> lifetime = library->GetLifetime();
  capture->SetReciever(std::make_shared<CallbackCaptureReceiver>(
      glm::ivec2(kSide), false, [capture, library, lifetime, name](Raster picture) {
        // Ends the thumbnail mode switched on at the end of the method, without waiting for the
        // encoding.
        capture->SetIsThumbnailCapture(false);
        auto text = std::make_shared<std::string>();
        TaskManager::GetInstance()->AddTask(new TaskManager::Task(
            [picture, text](std::function<void()>&) {
              if (!picture.Valid()) return;
              const std::string png = Raster2PNG(Resize(picture, glm::ivec2(kSide)));
              if (!png.empty())
                *text = Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
            },
            // The library is the frame thread's: the entry is stored there.
            [library, lifetime, name, text]() {
              if (text->empty() || lifetime.expired()) return;
              // The entry is read only now, not when the capture began, so changes made to it in
              // the meantime are kept.
              VolumeLibrary::LibraryEntry entry = library->GetEntry(name);
              // An entry without a name means there is no listed volume to update, so none is
              // written.
              if (entry.name.empty()) return;
              entry.thumbnail = *text;
              library->PutEntry(entry, "", true);
            }));
      }));
  capture->SetIsThumbnailCapture(true);
}

void VoxelProject::ShareShaderSettings() const {
  MultiplayerClient* client = GetClient();
  if (!client || !m_renderSchemes) return;
  const bool attached = GetIsAttached();
  const int id = m_renderSchemes->GetCurrentRenderID();
  // Render, variant and sliders go out in the order in which the receiving side applies them,
  // since a variant and slider values belong to a particular render.
  attached ? client->UpdateAttachedShaderRenderID(id) : client->UpdateShaderRenderID(id);
  if (Render* render = m_renderSchemes->GetCurrentRender()) {
    const int variant = render->GetActiveVariant();
    attached ? client->UpdateAttachedShaderVariant(variant) : client->UpdateShaderVariant(variant);
    const std::string uniforms = UniformText(*render);
    attached ? client->UpdateAttachedShaderUniforms(uniforms) : client->UpdateShaderUniforms(uniforms);
  }
  attached ? client->UpdateAttachedColorMatrix(GetColorIds()) : client->UpdateColorMatrix(GetColorIds());
  const std::string palette = m_renderSchemes->GetCurrentPaletteID();
  if (attached) {
    client->UpdateNewAttachedColorPalette(palette);
  } else {
    client->UpdateNewColorPalette(palette);
    // The image goes along with the name so that a peer who lacks this palette can add it.
    client->UpdateRasterPalette(m_renderSchemes->GetRaster());
  }
}

void VoxelProject::ShareProjectSettings() {
  // A playing narration is followed through the world state, so local settings are not sent over
  // it.
  if (IsNarrationPlaying()) return;
  ShareShaderSettings();
  MultiplayerClient* client = GetClient();
  // The region box goes out with the next update of the ROI manager.
  if (ROIManager* roi = GetROIManager()) roi->SetPerformRoi(true);
  // The region flag above is set even without a client; everything below needs one.
  if (!client) return;
  std::vector<glm::vec4> planes = m_octree.GetCutPlaneList();
  client->UpdateCutplanes(planes);
  if (const MeshManager* meshes = GetMeshManager()) {
    client->UpdateSurfaceTagOpacities(meshes->GetTagOpacities());
    client->UpdateSurfaceGlobalOpacity(meshes->GetSurfaceGlobalOpacity());
  }
  if (m_renderSchemes) {
    const TransferFunction* function = m_renderSchemes->GetTransferFunction();
    client->UpdateTransferFunctionColors(function->GetColorPoints());
    client->UpdateTransferFunctionOpacity(function->GetOpacityPoints());
  }
  if (m_meshSet) {
    if (GetIsAttached()) {
      client->UpdateAttachedMeshTransform(m_meshSet->GetTransform());
    } else {
      client->UpdateMeshTransform(m_meshSet->GetTransform());
      // Only a project that is not attached also shares the transforms of the set's meshes; an
      // attached one sends the set's own transform alone.
      m_meshSet->ShareMeshTransforms();
    }
  }
  if (OnionTrackingManager* onion = GetOnionTrackingManager()) onion->UpdateWorldState();
}

// Applies the shared look step by step, and the order matters: the render is chosen before its
// variant, and both before the sliders, which are compared with and written to whichever render is
// then current. Most steps first compare the shared value with the local one, so repeated calls do
// not apply equal settings again. A refused value leaves the remaining steps running.
void VoxelProject::ReceiveSharedProjectSettings() {
  StateSync::WorldState* world = GetCore() ? GetCore()->GetWorldState() : nullptr;
  if (!world || !world->HasFixedBlock() || !m_renderSchemes) return;
  const bool attached = GetIsAttached();
  const L& store = world->GetLargeRecordStore();

  // 1. Cut planes, rebuilt in order with the selected slot kept.
  const int selected = m_octree.GetCutplaneIndex();
  m_octree.ResetCutplane(false);
  if (m_meshSet) m_meshSet->SetPlaneCount(0);
  m_isSlab = false;
  for (size_t i = 0; i < MultiplayerClient::kSharedCutPlanes; ++i) {
    const glm::vec4 plane = world->Read<glm::vec4>(W::CUTPLANES + i * sizeof(glm::vec4));
    // An all-zero vector marks an unused slot.
    if (plane == glm::vec4(0.0f)) continue;
    if (!Finite(plane)) {
      LOG_WITH_POSITION(LOG_WARNING, "Shared cut plane %zu ignored: it is not a number.", i);
      continue;
    }
    SetCutPlaneObject(plane, false);
    // Moves to the next slot so that the following plane does not replace this one.
    NextCutplaneObject();
  }
  // The number of steps is bounded by the capacity, so the search ends even if the selected index
  // never comes up.
  for (int step = 0; step < OctreeDriver::kCutPlaneCapacity && m_octree.GetCutplaneIndex() != selected; ++step) {
    NextCutplaneObject();
  }

  // 2. Render.
  const int32_t renderId = world->Read<int32_t>(attached ? W::ATTACHED_SHADER_RENDER_ID : W::SHADER_RENDER_ID);
  // An id of -1 leaves the local render alone. Any other id is checked against the local count,
  // since it comes from a peer.
  if (renderId != -1 && renderId != m_renderSchemes->GetCurrentRenderID()) {
    if (renderId >= 0 && renderId < m_renderSchemes->GetRenderCount()) {
      m_renderSchemes->ActivateRender(renderId, false);
      RebuildVolumeMenu(GetCore());
    } else {
      LOG_WITH_POSITION(LOG_WARNING, "Shared render %d ignored: there are %d renders.", renderId,
                        m_renderSchemes->GetRenderCount());
    }
  }
  // Fetched only now because the step above may have switched renders. It can be null, which the
  // steps below test for.
  Render* render = m_renderSchemes->GetCurrentRender();

  // 3. Variant.
  const int32_t variant = world->Read<int32_t>(attached ? W::ATTACHED_SHADER_VARIANT : W::SHADER_VARIANT);
  if (render && variant != -1 && variant != render->GetActiveVariant()) {
    if (variant >= 0 && variant < render->GetVariantCount()) {
      render->SetActiveVariant(variant);
    } else if (MultiplayerClient* client = GetClient()) {
      LOG_WITH_POSITION(LOG_WARNING, "Shared variant %d ignored: the render has %d.", variant,
                        render->GetVariantCount());
      // Answers an impossible variant by sending render 0 to the session; the local render keeps
      // its own variant. Without a client this branch is not entered, so nothing is logged or
      // sent.
      attached ? client->UpdateAttachedShaderRenderID(0) : client->UpdateShaderRenderID(0);
    }
    RebuildVolumeMenu(GetCore());
    // Brings the render's ROI option back in line with whether the region is drawn, after the
    // variant step.
    if (const ROIManager* roi = GetROIManager()) render->EnableOption("ROI", roi->GetIsRoiDrawn(), false);
  }

  // 4. Sliders, unless the user is dragging one.
  std::string uniforms;
  if (render && !m_isAdjustingUniforms &&
      ReadSection(store, attached ? L::ATTACHED_SHADER_UNIFORMS : L::SHADER_UNIFORMS, kMaxSharedUniformBytes + 4,
                  uniforms) &&
      !uniforms.empty() && uniforms != UniformText(*render)) {
    Json::Value sliders;
    if (!ParsePeerJson(uniforms, sliders)) {
      LOG_WITH_POSITION(LOG_WARNING, "Shared render settings ignored: they are not JSON.");
    } else {
      try {
        // Text that parses as JSON can still hold values of the wrong kind, hence a handler of its
        // own.
        render->Deserialize(sliders);
      } catch (const std::exception& error) {
        LOG_WITH_POSITION(LOG_WARNING, "Shared render settings ignored: %s", error.what());
      }
    }
  }
  const KeyFrameManager* keyFrames = GetKeyFrames();
  // Must follow the sliders: during a high-quality capture the minimum set here has to win over a
  // shared Performance value.
  if (render && keyFrames && keyFrames->GetIsCapturing() && ConfigManager::GetVariable<bool>("useHighDataQuality")) {
    if (RenderSchemes::FloatParameter* performance = render->FindFloatParameter("Performance")) {
      performance->value = performance->min;
    }
  }

  // 5. Colours, not shared back.
  const glm::ivec4 ids = world->Read<glm::ivec4>(attached ? W::ATTACHED_COLOR_MATRIX : W::COLOR_MATRIX);
  // Four times -1 means that no colours are shared. Otherwise each channel stands alone: (0, -1,
  // -5, 0) sets channels 0 and 3, skips 1 silently and logs 2.
  if (ids != glm::ivec4(-1) && ids != GetColorIds()) {
    for (int i = 0; i < kMaxChannels; ++i) {
      if (ids[i] < 0 || ids[i] >= kColorCount) {
        if (ids[i] != -1) LOG_WITH_POSITION(LOG_WARNING, "Shared colour %d of channel %d ignored.", ids[i], i);
        continue;
      }
      m_colorIds[static_cast<size_t>(i)] = static_cast<Colors>(ids[i]);
      SetColorForChannel(i, GetColorOfId(ids[i]));
    }
    UpdateVCmdGrammarRule();
  }

  // 6. Palette by number.
  const int32_t paletteIndex = world->Read<int32_t>(attached ? W::ATTACHED_COLOR_PALETTE : W::COLOR_PALETTE);
  if (paletteIndex != -1 && paletteIndex != m_renderSchemes->GetCurrentPaletteIDint()) {
    m_renderSchemes->SetCurrentPalette(paletteIndex);
  }

  // 7. Palette by name, or by its image when the name is unknown here.
  constexpr size_t kMaxNameBytes = 4096;
  std::string palette;
  if (ReadSection(store, attached ? L::ATTACHED_PALETTE_HASH : L::PALETTE_HASH, kMaxNameBytes, palette)) {
    if (!palette.empty() && palette != m_renderSchemes->GetCurrentPaletteID()) {
      if (m_renderSchemes->HasPalette(palette)) {
        m_renderSchemes->SetCurrentPalette(palette);
      } else {
        Raster raster;
        // Allows 4096 * 4096 * 4 = 67,108,864 bytes of pixels plus 16. The image is read only when
        // the name is unknown here, so this large section is usually left alone.
        constexpr size_t kMaxRasterBytes = 16 + 4096u * 4096u * 4u;
        if (ReadSection(store, attached ? L::ATTACHED_PALETTE_RASTER : L::PALETTE_RASTER, kMaxRasterBytes, raster) &&
            PlausiblePalette(raster)) {
          m_renderSchemes->AddPalette(palette, raster);
        } else {
          LOG_WITH_POSITION(LOG_WARNING, "Shared palette %s ignored: its image is not a palette.", palette.c_str());
        }
      }
    } else if (palette.empty() && paletteIndex == -1 && m_renderSchemes->GetCurrentPaletteIDint() != 1) {
      // Reached when neither a name nor a number is shared: palette 0 is chosen, unless number 1
      // is in use, which stays.
      m_renderSchemes->SetCurrentPalette(0);
    }
  }

  // 8. Transfer function.
  std::vector<TransferFunction::ColorPoint> colours;
  std::vector<TransferFunction::OpacityPoint> opacities;
  // Limits the section to kMaxSharedControlPoints points and 4 further bytes. Attached and other
  // projects read the same two transfer function sections.
  const size_t colourBytes = 4 + kMaxSharedControlPoints * sizeof(TransferFunction::ColorPoint);
  const size_t opacityBytes = 4 + kMaxSharedControlPoints * sizeof(TransferFunction::OpacityPoint);
  if (!ReadSection(store, L::TRANSFER_FUNCTION_COLORS, colourBytes, colours) ||
      !ReadSection(store, L::TRANSFER_FUNCTION_OPACITY, opacityBytes, opacities)) {
    return;
  }
  for (const auto& [position, colour] : colours) {
    // One value that is not finite rejects the whole function, not just its point. Colour and
    // position are packed into one vector so that a single call checks all four numbers.
    if (!Finite(glm::vec4(colour, position))) return;
  }
  for (const auto& [position, opacity] : opacities) {
    if (!std::isfinite(position) || !std::isfinite(opacity)) return;
  }
  // Both lists are set together and only after both have passed, so received colours are never
  // combined with old opacities.
  m_renderSchemes->GetTransferFunction()->SetControlPoints(colours, opacities);
}
