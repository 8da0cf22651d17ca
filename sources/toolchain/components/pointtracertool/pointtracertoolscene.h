// PointTracerToolScene: the point tracer's controller model. It holds the
// trace colour (0-6, 7 the eraser, with the last drawing colour to return
// to), scrubs frames by a finger circling the touchpad (every eighth of a
// turn steps by the playback rate, wrapping around the frame count; the
// frame is loaded at most every 100 ms once the project is idle and not
// playing) and shows the target frame and the colour on the controller's
// screen. The trackpad model turns with the finger.
//
// Threads: the frame thread, with the GL context current for drawing.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>
#include <string>

#include "toolchain/controllerreadout.h"
#include "toolchain/toolscene.h"

class VoxelProject;

class PointTracerToolScene : public ToolScene {
 public:
  static constexpr int kEraser = 7;
  static constexpr float kStepAngle = 0.7853982f;  // pi / 4
  static constexpr int kLoadIntervalMs = 100;

  explicit PointTracerToolScene(Tool* tool) : ToolScene(tool) {}
  ~PointTracerToolScene() override;

  // Any button: the finger's touch; both handled.
  bool OnTouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnUntouch(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Initialise(const pugi::xml_node& element) override;
  // The scrub dial, the pending frame load and the readout; dt in seconds.
  void Update(float dt) override;
  // The base load, then the "trackpad", "display" and "arrow" nodes.
  void LoadControllerModel(bool isRight) override;
  // The base steps, then the readout screen.
  void Render(QX::RenderQueue& queue, const QX::Camera& camera) override;
  // Turns the trackpad by the dial's angle, keeps the arrow still.
  void UpdateModel(ControllerModel& model, QX::RenderQueue& queue,
                   QX::VR::IControllerPtr controller) override;

  // The current index modulo 8.
  int GetColour() const;
  std::string GetColourName() const;
  // An index outside 0-7 is refused (logged). The replaced drawing colour is
  // kept; the menu's colour items follow.
  void SetColour(int index);
  // Back to the last drawing colour.
  void RestoreColour();

  void DrawReadout();

  int GetTargetFrame() const { return m_targetFrame; }
  bool IsLoadPending() const { return m_pending; }
  float GetDialAngle() const { return m_angle; }
  ControllerReadout& GetReadout() { return m_readout; }

  // The scrub target after one step of rate frames from target (forward:
  // towards higher frames), wrapped into 0 .. count - 1; target itself when
  // count is not positive.
  static int WrappedTarget(int target, int rate, bool forward, int count);

 private:
  VoxelProject* Project() const;
  void SelectMenuColour();

  bool m_touched = false;
  glm::vec2 m_lastDirection{0.0f};
  int m_colour = 0;
  int m_previousColour = 0;
  QX::SceneNode* m_displayNode = nullptr;
  QX::SceneNode* m_arrowNode = nullptr;
  QX::SceneNode* m_trackpadNode = nullptr;
  ControllerReadout m_readout;
  float m_angle = 0.0f;
  float m_stepAngle = 0.0f;
  float m_velocity = 0.0f;
  int m_targetFrame = 0;
  int64_t m_elapsedMs = 0;
  bool m_pending = false;
  bool m_badDtLogged = false;
  bool m_noFramesLogged = false;
};
