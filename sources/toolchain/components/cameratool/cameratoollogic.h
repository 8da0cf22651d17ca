// CameraToolLogic: takes pictures of the scene with a hand controller.
// Holding the trigger shows a viewfinder (the outline of the picture's view
// frustum, in front of the head); releasing it asks the capture manager for
// one 2560 x 1440 off-screen frame. The picture flashes on a panel in front
// of the user, then waits there with a three-button prompt: "Save" (a card of
// the open project, or a PNG file in the user's pictures folder), "Discard"
// and "Show on TV" (the room's screen and the other users of a session).
// With "cameraToolSkipConfirmation" on the picture is saved once the flash
// ends. Only one picture waits at a time, whichever hand took it.
//
// The picture is the frame handed to this capture's own receiver; the tool
// waits for it, and gives up (boxes back, idle) when the receiver was
// replaced before a frame arrived. A card is made when the capture starts
// with a project open, or at save when a project was opened meanwhile.
//
// Threads: the frame thread; file, card and TV encoding run on the pool.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "datalibraries/cardrecord.h"
#include "foundation/voxels/raster.h"
#include "toolchain/toolcomponent.h"

class CaptureReciever;
namespace QX {
class Texture;
}

class CameraToolLogic : public ToolComponent {
 public:
  static constexpr int kTrigger = 4;
  static constexpr int kGrip = 2;
  static constexpr int kPictureWidth = 2560;
  static constexpr int kPictureHeight = 1440;
  static constexpr float kPanelDistance = 0.525f;
  static constexpr float kPanelHalfWidth = 0.25f * 0.8715758f;
  static constexpr float kPanelHalfHeight = 0.25f * 0.49026078f;
  static constexpr float kLineSize = 0.001f;
  static constexpr const char* kTvImageName = "TVImage.png";

  explicit CameraToolLogic(Tool* tool);
  ~CameraToolLogic() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }

  // A picture taken by either hand waits for save or discard.
  static bool IsPictureAwaitingDecision() { return s_pictureAwaitingDecision; }

  bool IsArmed() const { return m_armed; }
  bool IsCaptureRequested() const { return m_captureRequested; }
  bool IsPreviewReady() const { return m_previewReady; }
  bool IsDecisionMade() const { return m_decisionMade; }
  float GetFlashTimer() const { return m_flashTimer; }
  const Raster& GetPicture() const { return m_picture; }
  const std::shared_ptr<QX::Texture>& GetPreviewTexture() const { return m_previewTexture; }
  const std::shared_ptr<QX::Texture>& GetFlashTexture() const { return m_flashTexture; }
  const std::shared_ptr<QX::Texture>& GetTvIconTexture() const { return m_tvIconTexture; }
  const std::array<glm::vec3, 8>& GetFrustumCorners() const { return m_frustumCorners; }
  const glm::mat4& GetInverseViewfinderProjection() const { return m_inverseViewfinderProjection; }

 private:
  // What this capture's receiver hands over; shared with its callback.
  struct Delivery {
    Raster picture;
    bool arrived = false;
  };

  bool Release(const QX::VR::IControllerPtr& controller);
  void DrawViewfinder(const glm::vec3& headPosition, const glm::mat4& headPose);
  void DrawPanel(const glm::vec3& headPosition, const glm::mat4& headPose, const std::shared_ptr<QX::Texture>& texture,
                 const glm::ivec2& a, const glm::ivec2& b);
  void SetUpPrompt();
  void SavePicture();
  void DiscardPicture();
  void ShowPictureOnTv();
  // Shows or hides the region-of-interest boxes of the open projects.
  void ShowRoiBoxes(bool show);
  // The picture of the delivery as 8-bit RGB, or empty (logged) when it
  // cannot be one.
  Raster TakeDeliveredPicture();
  // A capture that brought no usable picture: boxes back, tool idle.
  void AbandonCapture(const char* why);
  void UploadPreview();
  void MarkDecided();

  std::array<glm::vec3, 8> m_frustumCorners{};
  glm::mat4 m_inverseViewfinderProjection{1.0f};
  bool m_captureRequested = false;
  bool m_armed = false;
  bool m_captureStartPending = false;
  bool m_previewReady = false;
  bool m_decisionMade = false;
  float m_flashTimer = 0.0f;
  Raster m_picture;
  CardRecord m_card;
  bool m_hasCard = false;
  std::shared_ptr<QX::Texture> m_previewTexture;
  std::shared_ptr<QX::Texture> m_flashTexture;
  std::shared_ptr<QX::Texture> m_tvIconTexture;
  std::function<void()> m_saveCallback;
  std::function<void()> m_discardCallback;
  std::function<void()> m_showOnTvCallback;
  std::shared_ptr<CaptureReciever> m_receiver;
  std::shared_ptr<Delivery> m_delivery;
  // Cleared by the destructor: callbacks the prompt or the pool still hold
  // then do nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  static bool s_pictureAwaitingDecision;
};
