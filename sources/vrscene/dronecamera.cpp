/*
 * Places a movable camera and each frame hands its pose to the session camera, a visible model and
 * an image item showing the last captured raster. Update carries the flow: it settles pending
 * requests and the capture size, chooses the head and focus point, saves or restores the pose,
 * drives the camera, draws the avatar, then uploads and places the mirror. Setters called between
 * frames store values or flags that the next Update picks up. Narration state, key-frame capture
 * and the multiplayer connection decide which pose and head are used. Views that cannot be
 * normalised turn into NaN and are replaced by fixed axes.
 */
#include "vrscene/dronecamera.h"

#include <epoxy/gl.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "audio/audioscene.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "capture/dronecapturereceiver.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "narration/teleprompter.h"
#include "platform/glcontext.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/imagerender.h"

namespace {

constexpr const char* kModelPath = "models/DroneCamera/CameraModel.bdae";

// A zero vector comes out as NaN because its length is zero. TeleprompterBasis and Frame rely on
// that NaN to notice a vertical view, so returning zeros here instead would disable their
// fallbacks.
glm::vec3 NormalizeXY(float x, float y) {
  const glm::vec3 v(x, y, 0.0f);
  return glm::normalize(v);
}

// [r, d, u] of the teleprompter's frame: identity when the view is vertical
// or empty (its r would not be a number).
glm::mat3 TeleprompterBasis(const glm::vec3& position, const glm::vec3& focus) {
  const glm::vec3 d = glm::normalize(focus - position);
  // r has no z part, so the frame never rolls about the view. For d = (0, 1, 0) it is (1, 0, 0).
  const glm::vec3 r = NormalizeXY(d.y, -d.x);
  if (std::isnan(r.x) || std::isnan(d.x)) return glm::mat3(1.0f);
  const glm::vec3 u = glm::normalize(glm::cross(d, r));
  return glm::mat3(r, d, u);
}

const StateSync::WorldState* World(Core* core) { return core ? core->GetWorldState() : nullptr; }

// Without a world state the result is the identity, whose last column puts the head at the origin.
glm::mat4 RecordedHead(Core* core) {
  const StateSync::WorldState* world = World(core);
  return world ? world->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM) : glm::mat4(1.0f);
}

}  // namespace

DroneCamera::DroneCamera(Core* core) : m_core(core) {
  m_dronePosition = ConfigManager::GetVariable<glm::vec3>("lastDronePosition");
  const bool gl = Platform::HasCurrentGLContext();
  // Loading the model and creating the texture need a current GL context. Without one the mirror
  // item is still created and registered, only with a null texture, and m_cameraModel stays null,
  // which Update checks for.
  if (gl) {
    m_cameraModel = QX::LoadSceneModel(kModelPath, m_core ? m_core->GetMaterialFactory() : nullptr,
                                       "the studio camera is not shown.");
  }
  m_mirror = std::make_shared<ImageRenderItem>();
  m_mirror->SetUserId(ImageRenderItem::Mirror);
  m_mirror->SetTexture(gl ? QX::Texture::Create() : nullptr, glm::vec2(0.0f));
  m_mirror->SetGrabbable(false);
  if (ImageRender* images = m_core ? m_core->GetImageRender() : nullptr) images->AddImage(m_mirror);
}

DroneCamera::~DroneCamera() {
  // The variable-changed callback is called by the setter after the save.
  ConfigManager::SetVariable("lastDronePosition", m_dronePosition);
}

bool DroneCamera::IsCapturingKeyFrames() const {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  return keyFrames && keyFrames->GetIsCapturing();
}

// Acts only on a change of state, so repeated calls neither replace the receiver nor clear the
// slot. Each enabling builds a new receiver at the current capture size, and m_captureReceiver
// goes on holding the old one after disabling.
void DroneCamera::SetDroneEnabled(bool enable) {
  CaptureManager* capture = m_core ? m_core->GetCaptureManager() : nullptr;
  if (m_isDroneEnabled && !enable) {
    m_isDroneEnabled = false;
    // A key-frame capture owns the receiver slot until it ends.
    if (!IsCapturingKeyFrames() && capture) capture->SetReciever(nullptr);
  } else if (!m_isDroneEnabled && enable) {
    if (IsCapturingKeyFrames()) return;
    m_captureReceiver = std::make_shared<DroneCaptureReceiver>(m_captureSize.m_framebufferWidth,
                                                               m_captureSize.m_framebufferHeight);
    if (capture) capture->SetReciever(m_captureReceiver);
    m_isDroneEnabled = true;
  }
}

// Only records the size. A receiver that exists already is resized by the next Update that runs
// while the camera is enabled; until then the flag stays set.
void DroneCamera::SetCaptureSize(const QX::ScreenBufferSizes& sizes) {
  m_captureSize = sizes;
  m_captureSizeChanged = true;
}

// The teleprompter must be moved before m_dronePosition is overwritten, because its offset is
// measured from the old position.
void DroneCamera::SetDronePosition(const glm::vec3& position) {
  if (Teleprompter* prompter = m_core ? m_core->GetTeleprompter() : nullptr) {
    const glm::mat3 before = TeleprompterBasis(m_dronePosition, m_focusPoint);
    const glm::mat3 after = TeleprompterBasis(position, m_focusPoint);
    const glm::vec3 t = prompter->GetPosition() - m_dronePosition;
    const float distance = glm::length(t);
    // A teleprompter at the camera has no side to keep: it moves along.
    glm::vec3 placed = position;
    // inverse(before) * t is the offset in the old view's axes, and after turns it back into world
    // axes. With the focus at (0, 2, 0), the camera at the origin and the teleprompter at (1, 0,
    // 0), moving the camera to (2, 2, 0) turns the offset to (0, 1, 0), so the teleprompter lands
    // at (2, 3, 0), still at distance 1.
    if (distance > 0.0f) placed += distance * glm::normalize(after * (glm::inverse(before) * t));
    prompter->SetPosition(placed);
  }
  m_dronePosition = position;
}

// The data's origin is the local point zero taken to world space. Without a project or
// transformation, found is false and the current focus point is returned.
glm::vec3 DroneCamera::DataOrigin(bool& found) const {
  VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  found = transformation != nullptr;
  return found ? transformation->LocalToWorld(glm::vec3(0.0f)) : m_focusPoint;
}

// Sets the focus at once, even while the camera is disabled. An enabled camera chooses it again in
// each full Update, and there the user's side comes from the tracked point or the recorded head
// rather than the pose position used here.
void DroneCamera::SetFocusMode(int mode) {
  m_focusMode = mode;
  if (mode == 1) {
    bool found = false;
    const glm::vec3 origin = DataOrigin(found);
    if (found) m_focusPoint = origin;
    return;
  }
  if (const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr)
    m_focusPoint = world->GetWorldPosePosition();
}

void DroneCamera::Frame(const glm::vec3& position, const glm::vec3& focus, glm::vec3& left, glm::vec3& up,
                        glm::vec3& direction) {
  direction = glm::normalize(focus - position);
  // left is kept horizontal, so the camera never rolls. Looking along (0, 1, 0) gives left = (-1,
  // 0, 0) and up = (0, 0, 1).
  left = NormalizeXY(-direction.y, direction.x);
  // A vertical view has a valid direction but a NaN left. All three axes are replaced together,
  // since keeping the direction would leave a frame that is not orthogonal.
  if (std::isnan(left.x) || std::isnan(direction.x)) {
    left = glm::vec3(1.0f, 0.0f, 0.0f);
    up = glm::vec3(0.0f, 1.0f, 0.0f);
    direction = glm::vec3(0.0f, 0.0f, 1.0f);
    return;
  }
  up = glm::normalize(glm::cross(direction, left));
}

glm::mat4 DroneCamera::GetTransform() const {
  glm::vec3 left, up, direction;
  Frame(m_dronePosition, m_focusPoint, left, up, direction);
  return glm::mat4(glm::vec4(left, 0.0f), glm::vec4(up, 0.0f), glm::vec4(direction, 0.0f),
                   glm::vec4(m_dronePosition, 1.0f));
}

void DroneCamera::Update(float /*dt*/) {
  const bool capturing = IsCapturingKeyFrames();
  // m_isNearHead still holds the previous Update's result here; the new one is computed further
  // down, after the pose is settled.
  if (m_cameraModel) m_cameraModel->m_visible = m_isDroneEnabled && !m_isNearHead;
  if (m_mirror) m_mirror->SetVisible(m_isDroneEnabled && !capturing);
  // Cleared before the early returns, so a disabled camera never leaves last frame's request
  // standing. DrawUserAvatar raises it again when it is needed.
  m_shouldDrawAvatarMesh = false;

  // The request is used up even when SetDroneEnabled refuses it because key frames are being
  // captured; it is not retried on later frames.
  if (m_shouldEnableDrone) {
    SetDroneEnabled(true);
    m_shouldEnableDrone = false;
    return;
  }
  if (!m_isDroneEnabled) return;
  if (VoxelProject* project = m_core ? m_core->GetCurrentProject() : nullptr)
    project->GetOctree()->SetFakeHeadPosition(m_dronePosition);
  if (m_captureSizeChanged) {
    // One zero side replaces both sides, so 1280 x 0 becomes 870 x 546 and not 1280 x 546.
    if (m_captureSize.m_framebufferWidth == 0 || m_captureSize.m_framebufferHeight == 0) {
      m_captureSize = QX::ScreenBufferSizes{kFallbackWidth, kFallbackHeight, kFallbackWidth, kFallbackHeight};
    }
    if (m_captureReceiver) {
      m_captureReceiver->SetCaptureSize(
          glm::ivec2(m_captureSize.m_framebufferWidth, m_captureSize.m_framebufferHeight));
    }
    m_captureSizeChanged = false;
  }

  const NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const int state = narration ? narration->GetState() : NarrationPlayer::Idle;
  const bool playing = state == NarrationPlayer::Playing;
  const bool recording = state == NarrationPlayer::Recording;
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const int multiplayerState = client ? static_cast<int>(client->GetState()) : 0;
  const bool connected = multiplayerState == MultiplayerClient::Connected;
  const glm::vec3 recordedHead(RecordedHead(m_core)[3]);
  const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr;
  const glm::vec3 userHead = world ? world->GetWorldTrackedPoint() : glm::vec3(0.0f);
  // Local playback follows the head stored in the world state. While connected, the user's own
  // tracked head is used even if a narration plays.
  const glm::vec3 head = playing && !connected ? recordedHead : userHead;

  if (m_focusMode == 1) {
    bool found = false;
    const glm::vec3 origin = DataOrigin(found);
    if (found) m_focusPoint = origin;
  } else {
    m_focusPoint = head;
  }

  // The saved pose is refreshed on every full frame outside a recording and left alone during one,
  // so it holds the last pose from before the recording began. A position set while recording is
  // undone here on the next frame.
  if (recording) {
    m_dronePosition = m_savedDronePosition;
  } else {
    m_savedFocusPoint = m_focusPoint;
    m_savedDronePosition = m_dronePosition;
  }

  QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  // The other branch works from the saved pose. During a key-frame capture without a recording
  // that pose was copied just above and equals the live one, so only a recording really freezes
  // the view. The model's matrix is left untouched there.
  if ((playing && !connected) || (!capturing && !recording)) {
    if (camera) {
      camera->SetPosition(m_dronePosition);
      // A camera standing on its focus point keeps its direction (no NaN view).
      if (m_focusPoint != m_dronePosition) camera->SetDirection(glm::normalize(m_focusPoint - m_dronePosition));
    }
    if (m_cameraModel) {
      m_cameraModel->m_localMatrices[0] = GetTransform();
      m_cameraModel->MarkDirty();
    }
  } else if (camera) {
    camera->SetPosition(m_savedDronePosition);
    if (m_savedFocusPoint != m_savedDronePosition)
      camera->SetDirection(glm::normalize(m_savedFocusPoint - m_savedDronePosition));
  }

  // Written as a negated >= so that a NaN distance also counts as near and hides the model and
  // mirror. A distance of exactly kNearHead does not count as near.
  m_isNearHead = !(glm::length(head - m_dronePosition) >= kNearHead);
  DrawUserAvatar(multiplayerState, playing, recording, capturing);

  if (!m_mirror) return;
  m_mirror->SetVisible(!m_isNearHead);
  if (const CaptureManager* capture = m_core ? m_core->GetCaptureManager() : nullptr)
    UploadMirror(capture->GetLastRaster());
  if (!recording) {
    glm::vec3 left, up, direction;
    Frame(m_dronePosition, m_focusPoint, left, up, direction);
    const glm::vec3 offset = m_mirror->GetOffset();
    // With a zero offset the image sits 0.01 above the camera position and 0.075 behind it,
    // against the view direction.
    m_mirror->SetPosition(m_dronePosition + (0.01f - offset.z) * up - 0.075f * direction);
    // Compared with GetTransform, direction and up trade places, so the image's y axis runs along
    // the view and its z axis points up. The swap also makes the columns left-handed, so this
    // matrix reflects as well as rotates.
    m_mirror->SetTransform(glm::mat4(glm::vec4(left, 0.0f), glm::vec4(direction, 0.0f), glm::vec4(up, 0.0f),
                                     glm::vec4(0.0f, 0.0f, 0.0f, 1.0f)));
  }
}

void DroneCamera::DrawUserAvatar(int multiplayerState, bool playing, bool recording, bool capturing) {
  const bool connected = multiplayerState == MultiplayerClient::Connected;
  glm::ivec3 color(GUILoader::GetInstance().GetColorVariable("AccentSolid") * 255.0f);
  if (connected || (playing && capturing) || recording) {
    // The cast to unsigned makes the shifts well defined when the alpha byte sets the sign bit of
    // the stored int. 0xFF3366CC becomes (51, 102, 204); alpha is dropped.
    const auto argb = static_cast<uint32_t>(ConfigManager::GetVariable<int>("avatarColorARGB"));
    color = glm::ivec3((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
  }
  const AudioScene* audio = m_core ? m_core->GetAudioScene() : nullptr;
  // An amplitude of 8192 opens the mouth to 0.5, and nothing here clamps values above 1. Playback
  // without a key-frame capture keeps the mouth shut, unless the session is connected or paused,
  // where the capture amplitude below replaces this value.
  float mouth = audio && !(playing && !capturing) ? audio->GetUserAmplitude(0) / 16384.0f : 0.0f;
  if (audio && (multiplayerState == MultiplayerClient::Connected || multiplayerState == MultiplayerClient::Paused))
    mouth = audio->GetCaptureAmplitude() / 16384.0f;
  const int expression = ConfigManager::GetVariable<int>("avatarEmotion");
  glm::mat4 head(1.0f);
  if (playing && capturing) {
    head = RecordedHead(m_core);
  } else if (const QX::VRWorldTransform* world = m_core ? m_core->GetVRWorldTransform() : nullptr) {
    // Going through mat3 keeps only the rotation of the pose; the translation is then taken from
    // the tracked point.
    head = glm::mat4(glm::mat3(world->GetWorldPoseMatrix()));
    head[3] = glm::vec4(world->GetWorldTrackedPoint(), 1.0f);
  }
  const AvatarManager* avatars = m_core ? m_core->GetAvatarManager() : nullptr;
  // With an avatar model nothing is drawn here: the flag and the mouth opening are left for the
  // scene pass to read. Otherwise the simple avatar is drawn straight away.
  if (avatars && avatars->HasUserAvatar(-1)) {
    m_shouldDrawAvatarMesh = true;
    m_avatarMouthOpen = mouth;
  } else if (GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr) {
    geometry->DrawAvatar(color, head, mouth, true, expression);
  }
}

// UploadMirror sends whatever is not RGBA8 as three 8-bit channels, so a valid result must be
// RGBA8 or RGB8. A new case has to keep to that.
Raster DroneCamera::MirrorPicture(const Raster& raster) {
  if (!raster.Valid()) return Raster();
  const glm::ivec3 size = raster.GetSize();
  if (size.x <= 0 || size.y <= 0) return Raster();
  switch (raster.GetDataType()) {
    case Raster::RGBA8:
    case Raster::RGB8:
      return raster;
    case Raster::R8:
      return Raster::Combine(raster, raster, raster);
    // Wider components: 8 bits per channel first, never their bytes as they are.
    case Raster::R16:
    case Raster::R32:
    case Raster::RF:
    case Raster::RHF: {
      const Raster grey = raster.ConvertTo8Bit();
      return Raster::Combine(grey, grey, grey);
    }
    case Raster::RGB16:
    case Raster::RGB32:
    case Raster::RGBF:
    case Raster::RGBHF:
    case Raster::RGBA16:
    case Raster::RGBA32:
    case Raster::RGBAF:
    case Raster::RGBAHF:
      return raster.ConvertTo8Bit();
    default:
      // Two channels make no picture.
      return Raster();
  }
}

void DroneCamera::UploadMirror(const Raster& last) {
  if (!m_mirror || !last.Valid()) return;
  // The same capture again: its picture is on the mirror already.
  if (m_mirrorRaster.Valid() && last.GetScanLinePtr(0, 0) == m_mirrorRaster.GetScanLinePtr(0, 0) &&
      last.GetDataType() == m_mirrorRaster.GetDataType() && last.GetSize() == m_mirrorRaster.GetSize())
    return;
  // Remembered before the conversion, so a capture that cannot be shown is logged once and not
  // again on each frame.
  m_mirrorRaster = last;
  const Raster picture = MirrorPicture(last);
  if (!picture.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "The studio camera cannot show a picture of voxel type %d.",
                      static_cast<int>(last.GetDataType()));
    return;
  }
  const glm::ivec3 size = picture.GetSize();
  const bool alpha = picture.GetDataType() == Raster::RGBA8;
  // The sRGB formats make the GPU decode the bytes to linear values when the mirror is sampled.
  const GLenum internalFormat = alpha ? GL_SRGB8_ALPHA8 : GL_SRGB8;
  const GLenum format = alpha ? GL_RGBA : GL_RGB;
  int width = 0, height = 0;
  m_mirrorFbo.GetSize(width, height);
  // Has to be worked out before Resize changes the stored size. The format is compared as well,
  // because going from RGB to RGBA at the same size still needs new storage; m_mirrorFormat starts
  // at 0, so the first upload always allocates.
  const bool sameStorage = width == size.x && height == size.y && m_mirrorFormat == internalFormat;
  m_mirrorFbo.Resize(size.x, size.y);
  const std::shared_ptr<QX::Texture> texture = m_mirrorFbo.GetColorTexture();
  if (!texture) return;
  texture->Bind(0);
  GLint alignment = 4;
  // The alignment is global GL state, so the old value is put back after the upload. A row of 870
  // RGB pixels is 2610 bytes and takes 2612 with its padding.
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // raster rows are padded to four bytes
  if (sameStorage) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.x, size.y, format, GL_UNSIGNED_BYTE, picture.GetScanLinePtr(0, 0));
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), size.x, size.y, 0, format, GL_UNSIGNED_BYTE,
                 picture.GetScanLinePtr(0, 0));
    m_mirrorFormat = internalFormat;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  texture->Unbind();
  ++m_mirrorUploads;
  m_mirror->SetTexture(texture, glm::vec2(static_cast<float>(size.x), static_cast<float>(size.y)));
  // Read at each upload, so a changed "mirrorSize" takes effect here with the next new capture.
  m_mirror->SetScale(ConfigManager::GetVariable<float>("mirrorSize"));
}
