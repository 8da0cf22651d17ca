// ControllerExerciseComponent: hands a tool's controller presses and
// releases to the learning module that runs, so that an exercise can react
// to them; without one they pass on to the tool's other components.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>

#include "toolchain/toolcomponent.h"

class ControllerExerciseComponent : public ToolComponent {
 public:
  explicit ControllerExerciseComponent(Tool* tool) : ToolComponent(tool) {}
  ~ControllerExerciseComponent() override;
  static std::size_t GetFamilyId();
  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
};
