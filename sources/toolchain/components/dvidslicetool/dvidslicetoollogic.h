// DVIDSliceToolLogic: the DVID slice tool's input. A trigger click (and
// every frame while the trigger is held) places the main project's remote
// slice at the controller: the slice lies in the plane of the controller's x
// and z axes with its corner at the controller, its normal along the
// controller's y axis, sized by the hand's "sliceSize" setting; the volume's
// cut plane goes "sliceDist" hundredths of a world unit in front of it,
// facing it. A touchpad click locks or unlocks the slice; held for more than
// a second it hides the slice. While unlocked the slice follows the
// controller's motion along its normal, whole voxels at a time, the
// fraction carried to the next frame.
//
// The slice's state (shown, locked, the slice itself) is the project's
// DVIDGrabber's, so both hands share one slice. Without a DVID source the
// tool only shows a message at the controller.
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <string>

#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class BaseProject;
class Tool;

class DVIDSliceToolLogic : public ToolComponent {
 public:
  // Slice sizes are whole voxels from 1 to this.
  static constexpr int kMaxSliceSize = 4096;

  explicit DVIDSliceToolLogic(Tool* tool);

  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }
  // True while the main project has no DVID source.
  bool IsUnavailable() override;

  // Places the slice and the cut plane at the controller (needs a main
  // project). Bad settings or a degenerate placement place nothing and
  // are logged; the answer tells whether the slice was placed.
  bool PlaceSlice();

  // The setting of that base name for the hand ("sliceSize" -> "sliceSizeR").
  static std::string HandKey(const char* base, bool right);
  // The hand of the tool: its controller's flag, else the tool's own.
  static bool IsRightHand(const Tool& tool);
  // The main project of the tool's core, or null.
  static BaseProject* MainProject(const Tool* tool);

 private:
  void DrawSourceMessage();

  glm::vec3 m_lastControllerPosition{0.0f};
  bool m_placing = false;
  bool m_touchpadHeld = false;
  float m_holdTime = 0.0f;
  // Voxels moved along the normal that have not made a whole step yet.
  float m_pendingTravel = 0.0f;
};
