// DVIDSliceToolScene: the DVID slice tool's controller model and its step
// dial: a touchpad dial of six detents that wraps around. While the main
// project's slice is locked, each detent forward steps the slice one voxel
// along its normal and each detent back one voxel against it (also across
// the wrap between detents 5 and 0); while unlocked the dial moves nothing
// and the detent it last stepped from stays as it was.
//
// A touch of the touchpad anchors the finger's direction; touches of any
// button are taken here, so the model never shows its touch highlight.
// Threads: the frame thread.
#pragma once

#include <cstdint>

#include "toolchain/toolscene.h"
#include "toolchain/touchpaddial.h"

class DVIDSliceToolScene : public ToolScene {
 public:
  static constexpr int32_t kDetents = 6;

  explicit DVIDSliceToolScene(Tool* tool);

  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  // The base scene's model description, then the dial's settings.
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;

  const TouchpadDial& GetDial() const { return m_dial; }
  int32_t GetPreviousDetent() const { return m_previousDetent; }

 private:
  bool Touch(const QX::VR::IControllerPtr& controller, int button);

  TouchpadDial m_dial;
  int32_t m_previousDetent = 0;
};
