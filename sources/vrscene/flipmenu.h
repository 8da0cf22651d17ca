// FlipMenu: four toggle buttons on the user's wrist, shown in the headset
// while the wrist is turned towards the face: grab-to-move navigation, the
// narration podium, the cutting of surfaces and the microphone mute. The
// buttons grow from nothing as the palm turns to the head (u = 0.8) to full
// size (u = 0.9), and become pressable one frame after the menu opens.
//
// The tool chain hands it the wrist transform every frame; the podium
// reports its visibility back through SetButtonState. Core creates the one
// flip menu of a session. Threads: the frame thread, with the GL context
// current for loading and drawing.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Core;
class FixedInteractivePoint;
namespace QX {
class RenderQueue;
class SceneNode;
class Texture;
}  // namespace QX

class FlipMenuButton {
 public:
  static inline const glm::vec3 kOffColor{0.235f, 0.235f, 0.235f};
  static inline const glm::vec3 kOnColor{0.87f, 0.7f, 0.34f};
  static inline const glm::vec3 kMutedColor{1.0f, 0.0f, 0.0f};

  // Loads the model (none without a current GL context) and registers the
  // point in the core's object scene.
  FlipMenuButton(Core* core, const char* modelPath);
  ~FlipMenuButton();
  FlipMenuButton(const FlipMenuButton&) = delete;
  FlipMenuButton& operator=(const FlipMenuButton&) = delete;

  // The toggle's state and its on or off colour.
  void SetState(bool state);
  bool GetState() const { return m_state; }
  // Renders the label texture in the style "ControllerLabel" at 72 dpi.
  void SetLabel(const std::string& text);
  // Places the point and the model for the menu's openness u.
  void UpdateTransform(float u);
  void Draw(QX::RenderQueue& queue);

  QX::SceneNode* GetModel() const { return m_model.get(); }
  const std::shared_ptr<FixedInteractivePoint>& GetPoint() const { return m_point; }
  const glm::mat4& GetModelMatrix() const { return m_modelMatrix; }
  const std::string& GetLabelText() const { return m_labelText; }

  glm::vec3 m_offset{0.0f};
  glm::mat4 m_frame{1.0f};
  glm::vec3 m_centre{0.0f};
  glm::vec3 m_colour = kOffColor;

 private:
  Core* m_core;
  std::unique_ptr<QX::SceneNode> m_model;
  std::shared_ptr<FixedInteractivePoint> m_point;
  glm::mat4 m_modelMatrix{1.0f};
  std::string m_labelText;
  std::shared_ptr<QX::Texture> m_label;
  glm::ivec2 m_labelSize{0};
  bool m_state = false;
};

class FlipMenu {
 public:
  // The menu opens while the palm's normal and the head's back axis agree by more than this.
  static constexpr float kOpenCosine = 0.8f;

  explicit FlipMenu(Core* core);
  ~FlipMenu();
  FlipMenu(const FlipMenu&) = delete;
  FlipMenu& operator=(const FlipMenu&) = delete;

  // "GrabMove" from the setting "grabMove" and the shared mirror mode, with
  // the hand model's open or closed look.
  void SyncGrabMove();
  void SetWristTransform(const glm::mat4& wrist) { m_wristTransform = wrist; }
  const glm::mat4& GetWristTransform() const { return m_wristTransform; }
  void Update(float dt);
  // Once per scene pass; only while open.
  void Draw(QX::RenderQueue& queue);
  // One of "GrabMove", "Podium", "CutSurfaces", "Mute"; other names are ignored.
  void SetButtonState(const std::string& name, bool state);

  void ToggleGrabMove();
  void TogglePodium();
  void ToggleCutSurfaces();
  void ToggleMute();

  bool GetIsFlipped() const { return m_flipped; }
  // A disabled menu is neither drawn nor pressable (true at start); the
  // object mover disables it while the wrist hand's trigger is held.
  void SetEnabled(bool enabled) { m_enabled = enabled; }
  bool GetEnabled() const { return m_enabled; }
  // Null for a name that is not one of the four.
  FlipMenuButton* GetButton(const std::string& name) const;
  size_t GetButtonCount() const { return m_buttons.size(); }

 private:
  bool MirrorModeOn() const;
  void ShowHand(bool closed);

  Core* m_core;
  glm::mat4 m_wristTransform{1.0f};
  bool m_flipped = false;
  bool m_enabled = true;
  std::unordered_map<std::string, std::unique_ptr<FlipMenuButton>> m_buttons;
};
