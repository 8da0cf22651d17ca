// The view most picture tests draw with, and a cleared square target to draw
// into. Both need the current context.
#pragma once

#include <epoxy/gl.h>

#include <glm/glm.hpp>

#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"

namespace vxtest {

// A square-aspect perspective camera at `eye` looking at the origin, y up.
inline void LookAtOrigin(QX::Camera& camera, glm::vec3 eye = glm::vec3(0.0f, 0.0f, 5.0f), float fov = 60.0f,
                         float nearPlane = 0.1f, float farPlane = 100.0f) {
  camera.SetPerspective(fov, 1.0f);
  camera.SetClipPlanes(nearPlane, farPlane);
  camera.SetPosition(eye);
  camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  camera.LookAt(glm::vec3(0.0f));
  camera.UpdateProjection();
  camera.UpdateView();
}

// A size x size RGBA8 target with depth, bound, its viewport set and cleared
// to opaque black.
inline void BindClearedTarget(QX::FBO& fbo, int size) {
  fbo.Init(size, size, true, false, true, false);
  fbo.Bind();
  glViewport(0, 0, size, size);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

}  // namespace vxtest
