// RadialMenuComponent: a tool's four-way radial menu around its hand. Tools
// fill its sections (icon, label, callbacks); the component decides when the
// hand's radial view opens, which section is highlighted and when one is
// chosen. Sections: 0 up, 1 down, 2 left, 3 right, 4 centre, 5 none.
//
// The component keeps its own copy of the radial panel (a clone of the
// menus' radial layout); the root's children 0-4 are the sections.
//
// Threads: the frame thread; callbacks run inside the event handlers and
// Update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class InteractiveObject;
class InteractivePoint;
class MenuStateMachine;
class ObjectScene;
class Widget;
namespace QX {
class MaterialInstance;
class Texture;
}  // namespace QX

class RadialMenuComponent : public ToolComponent {
 public:
  using ButtonEvent = int;
  enum : ButtonEvent { Enter = 0, Leave = 1, Select = 2, Hold = 3 };

  // Takes a copy of the menus' radial panel (none without the menus).
  explicit RadialMenuComponent(Tool* tool);
  // The panel goes; a radial view that showed it shows the menus' own again.
  ~RadialMenuComponent() override;

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;
  bool IsHidden() override { return true; }
  bool IsUnavailable() override { return false; }

  // An empty callback erases the entry; kinds outside 0-3 are ignored.
  void SetButtonCallback(int section, ButtonEvent kind, std::function<void()> callback);
  // Whether the section has a callback of that kind.
  bool HasButtonCallback(int section, ButtonEvent kind) const {
    return kind >= 0 && kind <= 3 && m_callbacks[static_cast<size_t>(kind)].count(section) != 0;
  }
  // An empty icon shows the blank one.
  void SetButtonIcon(int section, std::shared_ptr<QX::Texture> icon);
  void SetButtonLabel(int section, std::string text);
  std::string GetButtonLabel(int section) const;
  // "_up" 0, "_down" 1, "_left" 2, "_right" 3, "_center" 4, else 5.
  static int GetButtonForSuffix(const std::string& suffix);

  // Makes the panel the radial panel of that hand (true: right).
  void RegisterPanel(bool isRight);
  Widget* GetPanel() const { return m_panel; }
  int GetSection() const { return m_section; }
  uint32_t GetActiveSections(bool isRight) const {
    return isRight ? m_activeSectionsRight : m_activeSectionsLeft;
  }
  const glm::mat4& GetPlacement() const { return m_placement; }
  const glm::vec3& GetCentre() const { return m_centre; }

 private:
  MenuStateMachine* Menus() const;
  // Puts the icon on the section's panel children (one material instance per
  // section and texture), without registering the panel.
  void ApplyIcon(int section, std::shared_ptr<QX::Texture> icon);
  bool IsOpen(bool isRight) const;
  void SetOpen(bool isRight, bool open);
  bool TouchpadMode(bool isRight) const;
  void PlaceAtPointer(const QX::VR::IControllerPtr& controller);
  void PlaceOnController(const QX::VR::IControllerPtr& controller);
  bool UpdateActiveSections();
  void SetSelectedSection(int section, bool isRight);
  void Call(ButtonEvent kind, int section);
  void SuppressSwipe();
  void ShareState(bool isRight, bool open);

  int32_t m_section = 5;
  int32_t m_previousSection = 5;
  std::array<std::map<int, std::function<void()>>, 4> m_callbacks;
  std::map<int, std::string> m_labels;
  Widget* m_panel = nullptr;
  bool m_touchpadPressedWhileOpen = false;
  bool m_triggerPressedWhileOpen = false;
  glm::mat4 m_placement{1.0f};
  glm::vec3 m_centre{0.0f};
  glm::mat4 m_pointPlacement{1.0f};
  glm::vec3 m_pointCentre{0.0f};
  std::unique_ptr<ObjectScene> m_scene;
  std::array<std::shared_ptr<InteractivePoint>, 4> m_sectionPoints;
  std::shared_ptr<InteractiveObject> m_lastPicked;
  uint32_t m_activeSectionsRight = 0;
  uint32_t m_activeSectionsLeft = 0;
  std::shared_ptr<QX::Texture> m_blankIcon;
  // One icon material instance per section and texture: icons may be set
  // every frame.
  std::map<std::pair<int, const QX::Texture*>, std::shared_ptr<QX::MaterialInstance>> m_iconMaterials;
};
