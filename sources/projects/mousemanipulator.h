// MouseManipulator: the desktop way to handle the current project without a
// headset. A right drag turns the project with an arcball (the camera turns
// to face it), the wheel zooms it by 2 % per notch, and while left Shift is
// held the drag and the wheel turn and move an on-screen cut plane instead;
// Space turns that plane round.
//
// The application subscribes it to the key, scroll, mouse-button and
// mouse-move records, disables it each frame while it must not act and calls
// Update after the project's update. Threads: the application's thread.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxbasicevents.h"
#include "qxframework/qxevents.h"

class Core;
class VoxelProject;
namespace QX {
class Camera;
}

class MouseManipulator : public QX::EventReceiver<QX::BasicEvents::OnKeyEvent>,
                         public QX::EventReceiver<QX::BasicEvents::OnScrollEvent>,
                         public QX::EventReceiver<QX::BasicEvents::OnMouseButtonEvent>,
                         public QX::EventReceiver<QX::BasicEvents::OnMouseMoveEvent> {
 public:
  explicit MouseManipulator(QX::Camera* camera);

  void SetCore(Core* core) { m_core = core; }
  // Disabling also leaves cut-plane mode.
  void SetDisabled(bool disabled);
  bool GetDisabled() const { return m_disabled; }
  void Update();

  void EventReceiver_OnEvent(const QX::BasicEvents::OnKeyEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnScrollEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnMouseButtonEvent& event) override;
  void EventReceiver_OnEvent(const QX::BasicEvents::OnMouseMoveEvent& event) override;

  // The point on the unit arcball under the cursor (w = 1).
  static glm::vec4 ArcballPoint(float x, float y, int width, int height);
  // The rotation, in the project's local space, from point a to point b;
  // the identity when they are (nearly) parallel.
  static glm::mat4 ArcballRotation(const glm::vec4& a, const glm::vec4& b, const glm::mat4& projection,
                                   const glm::mat4& view, const glm::mat4& corrected);

  bool GetIsTurning() const { return m_turning; }
  bool GetIsCutPlaneMode() const { return m_cutPlaneMode; }
  glm::vec3 GetCutPlaneNormal() const { return m_cutPlaneNormal; }
  float GetCutPlaneFraction() const { return m_cutPlaneFraction; }
  float GetCutPlaneReach() const { return m_cutPlaneReach; }

 private:
  VoxelProject* CurrentProject() const;
  void UpdateCutPlane(VoxelProject& project);

  Core* m_core = nullptr;
  QX::Camera* m_camera = nullptr;
  glm::vec4 m_previousPoint{0.0f, 0.0f, -1.0f, 1.0f};
  glm::vec3 m_cutPlaneNormal{-1.0f, 0.0f, 0.0f};
  bool m_turning = false;
  bool m_hasPreviousPoint = false;
  bool m_cutPlaneMode = false;
  bool m_zoomPending = false;
  bool m_zoomIn = false;
  bool m_disabled = false;
  float m_scrollSum = 0.0f;
  float m_cutPlaneReach = 0.0f;
  float m_cutPlaneFraction = 0.6f;
};
