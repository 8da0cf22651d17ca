// ConfirmationPrompt: asks the headset user to choose between two answers,
// or three: a row of sphere buttons 0.4 m in front of the head and a little
// below it, each with an icon and a text label under it. Touching a button
// highlights it; pressing and releasing the controller button on it runs
// its answer's function and closes the prompt.
//
// Callers set the functions, texts and (optionally) icons, a third icon,
// function and text when three answers are offered, then Open. The accept
// button stands on the right, the reject button on the left, the third in
// the middle. After any answer the third icon is forgotten, so the next
// prompt has two buttons unless a third icon is set again. A button without
// a function (or with an empty one) does nothing and the prompt stays open.
//
// Core creates the one prompt of a session; its buttons live in the object
// scene's "Default" group. Update draws it through the instanced mesh
// renderer and the geometry renderer.
//
// Threads: the frame thread (updates and the tool chain's callbacks).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Core;
class FixedInteractivePoint;
namespace QX {
class Texture;
}

class ConfirmationPrompt {
 public:
  static constexpr float kHeadDistance = 0.4f;
  static constexpr float kDrop = 0.125f;
  static constexpr float kSpacing = 0.1f;
  static constexpr float kSpacingThree = 0.12f;
  static constexpr float kHoverScale = 1.2f;
  static constexpr float kButtonRadius = 0.05f;
  static const glm::vec4 kIdle;
  static const glm::vec4 kAcceptHovered;
  static const glm::vec4 kRejectHovered;
  static const glm::vec4 kThirdHovered;

  explicit ConfirmationPrompt(Core* core);
  ~ConfirmationPrompt();
  ConfirmationPrompt(const ConfirmationPrompt&) = delete;
  ConfirmationPrompt& operator=(const ConfirmationPrompt&) = delete;

  void SetAcceptCallback(const std::function<void()>& callback);
  void SetRejectCallback(const std::function<void()>& callback);
  void SetThirdCallback(const std::function<void()>& callback);
  void SetAcceptText(const std::string& text);
  void SetRejectText(const std::string& text);
  void SetThirdText(const std::string& text);
  void SetAcceptIcon(std::shared_ptr<QX::Texture> icon) { m_acceptIcon = std::move(icon); }
  void SetRejectIcon(std::shared_ptr<QX::Texture> icon) { m_rejectIcon = std::move(icon); }
  void SetThirdIcon(std::shared_ptr<QX::Texture> icon) { m_thirdIcon = std::move(icon); }

  // Opens the prompt; the third button is shown when a third icon is set.
  // Unless keepIcons, the first two buttons get their default icons back.
  void Open(bool keepIcons);
  bool IsActive() const { return m_active; }
  void SetActive(bool active) { m_active = active; }
  // Once per frame: button states, spheres, icons and labels.
  void Update(float dt);

  bool HasThirdButton() const { return m_hasThirdButton; }
  const std::shared_ptr<FixedInteractivePoint>& GetAcceptButton() const { return m_acceptButton; }
  const std::shared_ptr<FixedInteractivePoint>& GetRejectButton() const { return m_rejectButton; }
  const std::shared_ptr<FixedInteractivePoint>& GetThirdButton() const { return m_thirdButton; }
  const std::string& GetAcceptText() const { return m_accept.text; }
  const std::string& GetRejectText() const { return m_reject.text; }
  const std::shared_ptr<QX::Texture>& GetAcceptIcon() const { return m_acceptIcon; }
  const std::shared_ptr<QX::Texture>& GetRejectIcon() const { return m_rejectIcon; }
  const std::shared_ptr<QX::Texture>& GetThirdIcon() const { return m_thirdIcon; }
  const std::shared_ptr<QX::Texture>& GetDefaultAcceptIcon() const { return m_defaultAcceptIcon; }
  const std::shared_ptr<QX::Texture>& GetDefaultRejectIcon() const { return m_defaultRejectIcon; }

 private:
  struct Label {
    std::string text;
    std::shared_ptr<QX::Texture> texture;
    glm::ivec2 size{0};
  };
  void Install(FixedInteractivePoint& button, const std::function<void()>& callback);
  void BuildLabel(Label& label, const std::string& text);
  void DrawButton(FixedInteractivePoint& button, const glm::vec3& position, const glm::vec4& hovered,
                  const std::shared_ptr<QX::Texture>& icon, const Label& label);

  Core* m_core;
  bool m_active = false;
  bool m_hasThirdButton = false;
  std::shared_ptr<FixedInteractivePoint> m_acceptButton;
  std::shared_ptr<FixedInteractivePoint> m_rejectButton;
  std::shared_ptr<FixedInteractivePoint> m_thirdButton;
  std::shared_ptr<QX::Texture> m_defaultAcceptIcon;
  std::shared_ptr<QX::Texture> m_acceptIcon;
  std::shared_ptr<QX::Texture> m_defaultRejectIcon;
  std::shared_ptr<QX::Texture> m_rejectIcon;
  std::shared_ptr<QX::Texture> m_thirdIcon;
  Label m_accept;
  Label m_reject;
  Label m_third;
  // Cleared by the destructor: a button the scene still holds then does nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
