// LinePointerComponent: draws a controller's pointer ray for the other
// components of its tool (the menu pointer, pointing tools); it has no
// behaviour of its own.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>

#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class LinePointerComponent : public ToolComponent {
 public:
  // The ray starts this far in front of the tip; a length of 0 or less
  // draws it kDefaultLength long.
  static constexpr float kStartOffset = 0.05f;
  static constexpr float kDefaultLength = 1000.0f;

  explicit LinePointerComponent(Tool* tool) : ToolComponent(tool) {}
  ~LinePointerComponent() override;
  static std::size_t GetFamilyId();
  bool IsHidden() override { return false; }
  // A hook for pointers that animate; nothing here.
  virtual void UpdatePointer() {}

  // One line strip in the core's geometry renderer from the controller's
  // tip along its pointing direction; record sends it to the other users of
  // a shared session.
  void DrawPointer(const QX::VR::IControllerPtr& controller, float length, float width, const glm::ivec3& colour,
                   bool record);
};
