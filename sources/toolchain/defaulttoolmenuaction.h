// DefaultToolMenuAction: the controller as a pointer at the floating menu
// panel and the hand-held tablet. The nearer of the two hits takes the
// cursor (the panel at a tie of presses); the trigger clicks, the menu
// button's release closes the top menu, the stick scrolls the panel under
// the pointer (in stick mode), the pointer ray is drawn, and while a
// tutorial step asks for them, hints point at the buttons.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "toolchain/toolcomponent.h"

class Core;
struct MenuViewIntersection;

class DefaultToolMenuAction : public ToolComponent {
 public:
  // Vertical stick scrolling per frame, per unit of deflection.
  static constexpr float kScrollFactor = 0.2f;
  // A deflection beyond this scrolls; the stick must come back within
  // kRearmRadius of the centre before the next horizontal step.
  static constexpr float kDeflection = 0.5f;
  static constexpr float kRearmRadius = 0.2f;

  explicit DefaultToolMenuAction(Tool* tool) : ToolComponent(tool) {}
  ~DefaultToolMenuAction() override;
  static std::size_t GetFamilyId();
  bool IsHidden() override { return false; }

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;

  // A hint label at offset (controller space) with a glowing leader line,
  // turned to the viewer's side.
  static void DrawButtonHint(Core* core, const QX::VR::IControllerPtr& controller, const glm::vec3& offset,
                             const glm::ivec2& size, const std::string& text, const glm::ivec4& colour);

  bool IsStepArmed() const { return m_stepArmed; }

 private:
  struct Hits;
  Hits Intersect() const;
  void Scroll(const MenuViewIntersection& pointer, float amount, int state) const;

  bool m_stepArmed = false;
};
