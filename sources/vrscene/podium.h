// Podium: the virtual lectern from which a presenter records and plays
// narrations in the headset. A half ring floats in front of the user at a
// remembered distance and height (the setting "podiumOffset") and turns
// towards the gaze only once the user looks more than 60 degrees away; its
// twenty buttons sit on arcs around the user. In recorder mode (1) they
// record narrations, step slides and teleprompter scripts and move the
// teleprompter and the studio camera through two joystick-like handles; in
// viewer mode (0) they play, fast-forward and stop narrations. The podium
// swaps the Preview that Core holds with the mode (Core's first preview for
// the recorder, a ScenePreview of its own for the viewer), lays the image
// arc out in front of itself and shows a resume button beside the
// secondary-hand controller while a narration is paused.
//
// With the setting "toggleFixedLocation" the move handle decides where the
// podium stands instead of the head.
//
// Core creates the one podium of a session right after its first preview;
// the application updates it every frame and draws it in the headset's
// scene pass. Threads: the frame thread, with the GL context current.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Core;
class FixedInteractivePoint;
class InteractivePoint;
class PodiumButton;
class Preview;
namespace QX {
class RenderQueue;
class SceneNode;
class Texture;
}  // namespace QX

class Podium {
 public:
  static constexpr const char* kRingModel = "models/Podium/HalfSquareTorus.bdae";
  static constexpr const char* kButtonModel = "models/Podium/Button.bdae";
  static constexpr const char* kPlayButtonModel = "models/PlayPauseButton/PlayButton.bdae";
  enum Mode : int { Viewer = 0, Recorder = 1 };
  // The podium turns only when the gaze is further away than this.
  static constexpr float kTurnDegrees = 60.0f;
  // The six text labels of the podium itself.
  enum Label : int { Scripts, Slides, MoveTeleprompter, MoveStudioCamera, MovePodium, Resume, LabelCount };

  explicit Podium(Core* core);
  // Stores "podiumOffset" and deletes the preview that Core does not hold.
  ~Podium();
  Podium(const Podium&) = delete;
  Podium& operator=(const Podium&) = delete;

  void Update(float dt);
  // Queues and draws the ring and the frame's button instances.
  void Draw(QX::RenderQueue& queue);

  // 1 recorder, 0 viewer: installs that mode's preview in Core and shows its
  // image group. Other values are only stored.
  void SetMode(int mode);
  int GetMode() const { return m_mode; }
  bool GetIsShown() const { return m_isShown; }
  void SetIsShown(bool shown) { m_isShown = shown; }
  bool GetShowPreview() const { return m_showPreview; }

  QX::SceneNode* GetPlayButtonModel() const { return m_playButtonModel.get(); }
  QX::SceneNode* GetButtonModel() const { return m_buttonModel.get(); }
  QX::SceneNode* GetRingModel() const { return m_ringModel.get(); }
  Preview* GetRecorderPreview() const { return m_recorderPreview; }
  Preview* GetViewerPreview() const { return m_viewerPreview; }

  // World poses of the controllers, set every frame by the tool chain.
  void SetSecondaryHandPosition(const glm::vec3& position) { m_secondaryHandPosition = position; }
  void SetSecondaryHandRotation(const glm::mat4& rotation) { m_secondaryHandRotation = rotation; }
  void SetPrimaryHandPosition(const glm::vec3& position) { m_primaryHandPosition = position; }
  void SetPrimaryHandRotation(const glm::mat4& rotation) { m_primaryHandRotation = rotation; }

  // The button of that name; null when there is none.
  PodiumButton* GetButton(const std::string& name) const;
  const std::unordered_map<std::string, PodiumButton*>& GetButtons() const { return m_buttons; }
  const std::shared_ptr<InteractivePoint>& GetMoveHandle() const { return m_moveHandle; }
  const std::shared_ptr<InteractivePoint>& GetTeleprompterHandle() const { return m_teleprompterHandle; }
  const std::shared_ptr<InteractivePoint>& GetStudioCameraHandle() const { return m_studioCameraHandle; }
  const std::shared_ptr<FixedInteractivePoint>& GetResumePoint() const { return m_resumePoint; }
  const glm::vec3& GetForward() const { return m_forward; }
  const glm::vec3& GetPosition() const { return m_position; }
  const glm::vec2& GetPodiumOffset() const { return m_podiumOffset; }

 private:
  void CreateButtons();
  // The twenty actions of the buttons (podiumactions.cpp).
  void InstallActions();
  void Record();
  void Minimize();
  void ShowPreviewToggle();
  void ResetPosition();

  void HideParts();
  void HideAll();
  void Relabel(PodiumButton* button, const std::string& text, const char* style = "Medium");
  void DrawBillboard(const std::shared_ptr<QX::Texture>& texture, const glm::vec3& at, float size,
                     const glm::ivec2& region, const glm::ivec2& half);
  void DrawIcon(const std::shared_ptr<QX::Texture>& texture, float degrees, float radius);
  void DrawLabel(Label label, float degrees, float radius, float height = 0.05f);
  // The teleprompter's or studio camera's handle: a joystick around its rest point.
  glm::vec3 DriveHandle(InteractivePoint& handle, Label label, float degrees, float dt);
  void DrawHandleSphere(const glm::vec3& at);
  void StartButtonFrame();
  void ApplyBaseColors(const glm::vec4& malibu, const glm::vec4& cerise, const glm::vec4& yellowSea);

  std::unique_ptr<QX::SceneNode> m_buttonModel;
  Core* m_core;
  std::unordered_map<std::string, PodiumButton*> m_buttons;
  std::shared_ptr<InteractivePoint> m_moveHandle;
  std::shared_ptr<InteractivePoint> m_teleprompterHandle;
  std::shared_ptr<InteractivePoint> m_studioCameraHandle;
  std::shared_ptr<FixedInteractivePoint> m_resumePoint;
  glm::vec3 m_forward{0.0f};
  glm::vec3 m_right{0.0f};
  glm::vec3 m_position{0.0f};
  glm::vec3 m_secondaryHandPosition{0.0f};
  glm::mat4 m_secondaryHandRotation{1.0f};
  glm::vec3 m_primaryHandPosition{0.0f};
  glm::mat4 m_primaryHandRotation{1.0f};
  std::array<std::shared_ptr<QX::Texture>, LabelCount> m_labelTextures;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::array<glm::ivec2, LabelCount> m_labelSizes{};
  bool m_showPreview = false;
  std::unique_ptr<QX::SceneNode> m_ringModel;
  std::unique_ptr<QX::SceneNode> m_playButtonModel;
  glm::vec2 m_podiumOffset{0.0f};
  int m_mode = Recorder;
  Preview* m_recorderPreview = nullptr;
  Preview* m_viewerPreview = nullptr;
  bool m_isShown = false;
  // The basis of this frame's ring, translation removed.
  glm::mat4 m_basis{1.0f};
};
