// DroneCamera: the studio camera that a presenter places in the scene to film
// himself and the data. While enabled it owns a capture receiver installed in
// the session's CaptureManager (off-screen frames at the camera's capture
// size), drives the session camera from its position towards a focus point
// (the data or the user), shows a small camera model, mirrors the last
// captured frame on an image beside it and draws the user's avatar for the
// camera to film. Moving it carries the teleprompter along; during a
// recording it stays where it was. Core creates the one camera of a session.
//
// Threads: the frame thread.
#pragma once

#include <memory>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxscreenbuffersizes.h"

class Core;
class DroneCaptureReceiver;
class ImageRenderItem;

namespace QX {
class SceneNode;
}

class DroneCamera {
 public:
  // The capture size used when the monitor reports a zero side.
  static constexpr int kFallbackWidth = 870;
  static constexpr int kFallbackHeight = 546;

  // Closer to the head than this hides the model and the mirror.
  static constexpr float kNearHead = 0.4f;

  // Starts at the setting "lastDronePosition"; registers the mirror image.
  explicit DroneCamera(Core* core);
  // Stores the position in "lastDronePosition".
  ~DroneCamera();
  DroneCamera(const DroneCamera&) = delete;
  DroneCamera& operator=(const DroneCamera&) = delete;

  // Enabling while key frames are captured does nothing; disabling then
  // clears the flag but leaves the receiver installed.
  void SetDroneEnabled(bool enable);
  bool GetIsDroneEnabled() const { return m_isDroneEnabled; }
  // The next Update enables the camera (and does nothing else that frame).
  void SetShouldEnableDrone() { m_shouldEnableDrone = true; }
  // The monitor's viewport sizes; the first two are the capture size.
  void SetCaptureSize(const QX::ScreenBufferSizes& sizes);
  const QX::ScreenBufferSizes& GetCaptureSize() const { return m_captureSize; }
  std::shared_ptr<DroneCaptureReceiver> GetCaptureReceiver() const { return m_captureReceiver; }

  // Keeps the teleprompter at the same distance and on the same side of the view.
  void SetDronePosition(const glm::vec3& position);
  const glm::vec3& GetDronePosition() const { return m_dronePosition; }
  // 1: focus on the data's origin (kept as it was without a project); any
  // other value: on the user.
  void SetFocusMode(int mode);
  int GetFocusMode() const { return m_focusMode; }
  void SetFocusPoint(const glm::vec3& point) { m_focusPoint = point; }
  const glm::vec3& GetFocusPoint() const { return m_focusPoint; }
  // The camera's model matrix: [left, up, view direction, position].
  glm::mat4 GetTransform() const;
  // The scene pass draws the user's own avatar model with this mouth opening.
  bool GetShouldDrawAvatarMesh() const { return m_shouldDrawAvatarMesh; }
  float GetAvatarMouthOpen() const { return m_avatarMouthOpen; }
  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(std::pair<bool, bool> dirty) { m_areMenusDirty = dirty; }
  QX::SceneNode* GetNode() const { return m_cameraModel.get(); }
  const std::shared_ptr<ImageRenderItem>& GetMirror() const { return m_mirror; }
  bool GetIsNearHead() const { return m_isNearHead; }
  // How many captured frames the mirror has uploaded.
  int GetMirrorUploads() const { return m_mirrorUploads; }

  // Once per frame.
  void Update(float dt);

  // The captured picture in a form the mirror uploads: RGBA8 and RGB8 as
  // they are, R8 as three equal channels, other types converted to 8 bits
  // per channel; an empty raster for what it cannot show (two channels, no
  // pixels).
  static Raster MirrorPicture(const Raster& raster);
  // Puts a captured picture on the mirror (Update passes the capture
  // manager's last one); a picture already shown is not sent again, an
  // invalid one leaves the mirror as it is.
  void UploadMirror(const Raster& capture);

 private:
  bool IsCapturingKeyFrames() const;
  // Camera frame columns from position and focus; the identity axes when
  // the view is vertical or empty.
  static void Frame(const glm::vec3& position, const glm::vec3& focus, glm::vec3& left, glm::vec3& up,
                    glm::vec3& direction);
  glm::vec3 DataOrigin(bool& found) const;
  void DrawUserAvatar(int multiplayerState, bool playing, bool recording, bool capturing);

  Core* m_core;
  bool m_isDroneEnabled = false;
  bool m_shouldEnableDrone = false;
  QX::ScreenBufferSizes m_captureSize{0, 0, 0, 0};
  bool m_captureSizeChanged = false;
  std::shared_ptr<DroneCaptureReceiver> m_captureReceiver;

  glm::vec3 m_dronePosition{0.0f};
  glm::vec3 m_focusPoint{0.0f, 0.0f, 2.0f};
  glm::vec3 m_savedFocusPoint{0.0f, 0.0f, 2.0f};
  glm::vec3 m_savedDronePosition{0.0f};
  int32_t m_focusMode = 0;
  float m_avatarMouthOpen = 0.0f;
  bool m_isNearHead = false;
  bool m_shouldDrawAvatarMesh = false;
  std::pair<bool, bool> m_areMenusDirty{true, true};
  QX::FBO m_mirrorFbo;
  std::unique_ptr<QX::SceneNode> m_cameraModel;
  std::shared_ptr<ImageRenderItem> m_mirror;
  // The last capture the mirror shows: holding it keeps its buffer, so a
  // buffer at the same address is the same picture and is not sent again.
  Raster m_mirrorRaster;
  unsigned m_mirrorFormat = 0;
  int m_mirrorUploads = 0;
};
