// MonitorLaser: lets a person at the desktop window point into the scene
// while somebody else wears the headset. A left click or drag on the
// window's mirror image casts a ray from the wearer's head through the
// clicked spot of the eye view that the mirror shows, and a glowing line is
// drawn along it that fades out in half a second (not while the button is
// held). Only in the headset states of the VR selector.
// Core creates the one laser of a session.
//
// Threads: the frame thread.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxscreenbuffersizes.h"

class Core;

class MonitorLaser {
 public:
  explicit MonitorLaser(Core* core) : m_core(core) {}
  MonitorLaser(const MonitorLaser&) = delete;
  MonitorLaser& operator=(const MonitorLaser&) = delete;

  // The projections of the last drawn left (even) and right (odd) eye.
  void SetLeftEyeProjection(const glm::mat4& projection) { m_leftProjection = projection; }
  void SetRightEyeProjection(const glm::mat4& projection) { m_rightProjection = projection; }
  // n: the mouse position normalised by the window height,
  // ((2 mx - width) / height, 1 - 2 my / height).
  void OnMouse(const glm::vec2& n, const QX::ScreenBufferSizes& sizes);
  void SetHold(bool hold) { m_hold = hold; }
  bool GetHold() const { return m_hold; }
  // Draws the line and lets it fade; once per frame.
  void Update(float dt);

  const glm::vec3& GetOrigin() const { return m_origin; }
  const glm::vec3& GetDirection() const { return m_direction; }
  float GetRemaining() const { return m_remaining; }

  // The Oculus mirror's lens correction of a mirror point about the eye's
  // lens centre; a point on the centre stays where it is.
  static glm::vec2 CorrectLens(const glm::vec2& point, bool rightEye);
  // The unit direction through the view point (x, y) of a projection P and
  // view V: from the near to the far point of inverse(P V).
  static glm::vec3 Unproject(const glm::mat4& projection, const glm::mat4& view, const glm::vec2& point);

 private:
  Core* m_core;
  glm::vec3 m_origin{0.0f};
  glm::vec3 m_direction{0.0f, 0.0f, -1.0f};
  glm::ivec3 m_color{0, 225, 255};
  glm::mat4 m_leftProjection{1.0f};
  glm::mat4 m_rightProjection{1.0f};
  float m_duration = 0.5f;
  float m_remaining = 0.0f;
  float m_width = 0.002f;
  bool m_hold = false;
};
