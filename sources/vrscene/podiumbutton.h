// PodiumButton: one pressable control of the narration podium: a fixed
// interactive point, a text label rendered once into a texture, a colour and
// a place on the podium's ring. Each frame the podium writes the public
// fields and calls Draw, which moves the point and adds the button either as
// one instance of the shared button model ("Sphere" in the button colour on
// white "Cylinder" and "Cylinder.001") or as a glowing sphere, with the
// label as a billboard above it.
//
// Ring placement: the ring's centre lies 0.6 m behind the podium position
// (towards the user); angle 0 points along the basis' right column, 90
// degrees straight ahead along its forward column, larger angles to the
// left, at the placement's radius.
//
// Owned by the podium; the frame thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Core;
class FixedInteractivePoint;
namespace QX {
class SceneNode;
class Texture;
}  // namespace QX

class PodiumButton {
 public:
  // model: the root of the shared button model (may be null: nothing is
  // instanced then).
  PodiumButton(Core* core, QX::SceneNode* model);
  PodiumButton(const PodiumButton&) = delete;
  PodiumButton& operator=(const PodiumButton&) = delete;

  // The ring point of (angle in degrees, radius) for the basis (columns:
  // right, forward, up, translation) around the podium position.
  static glm::vec3 RingPoint(const glm::mat4& basis, const glm::vec3& podium, float degrees, float radius);

  // Renders the label texture (white on transparent, at 72 dpi) in the style;
  // does not turn the label on.
  void SetLabel(const std::string& text, const std::string& style);
  const std::string& GetLabelText() const { return m_labelText; }
  // Run when a controller presses the point.
  void SetCallback(std::function<void()> action);
  // Shows or hides the button: its flag and its point together.
  void SetShown(bool shown);

  // One frame: places the point and adds the model instance or sphere and the label.
  void Draw(const glm::vec3& podiumPosition, int index);

  const std::shared_ptr<FixedInteractivePoint>& GetInteractivePoint() const { return m_interactivePoint; }
  const glm::ivec2& GetLabelSize() const { return m_labelSize; }
  const std::shared_ptr<QX::Texture>& GetLabelTexture() const { return m_labelTexture; }

  glm::vec4 m_color{1.0f, 0.0f, 0.0f, 1.0f};
  // (degrees, metres, 0) on the ring, or a world position when explicit.
  glm::vec3 m_placement{0.0f};
  glm::mat4 m_basis{1.0f};
  bool m_hasLabel = false;
  bool m_isVisible = false;
  bool m_isExplicitPosition = false;
  bool m_drawModel = true;
  float m_sphereSize = 0.03f;

 private:
  Core* m_core;
  std::shared_ptr<FixedInteractivePoint> m_interactivePoint;
  std::shared_ptr<QX::Texture> m_labelTexture;
  glm::ivec2 m_labelSize{0};
  std::string m_labelText;
  QX::SceneNode* m_model;
};
