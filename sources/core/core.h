// Core: the session object, as far as the volume streaming needs it so far:
// the world transform of the viewer, the handheld tablet, the main and the
// attached project, how the free video memory is asked for, and the object
// scene of interactive objects.
#pragma once

#include <cstdint>
#include <memory>

#include "qxframework/qxvrworldtransform.h"

class BaseProject;
class ObjectScene;

class Tablet {
 public:
  bool GetIsShown() const { return m_shown; }
  void SetIsShown(bool shown) { m_shown = shown; }

 private:
  bool m_shown = false;
};

class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The OpenGL query name that reports free video memory in KiB (0: none).
  int GetVRamSizeGLint() const { return m_vramSizeGLint; }
  void SetVRamSizeGLint(int name) { m_vramSizeGLint = name; }
  // Free video memory in KiB: the query when it is set and the driver knows
  // it, else the setting "freeVideoMemoryKiB" (software renderers have no
  // such query). Needs a current GL context when the query is set.
  int32_t QueryFreeVideoMemoryKiB() const;

  QX::VRWorldTransform& GetVRWorldTransform() { return m_worldTransform; }
  Tablet& GetTablet() { return m_tablet; }

  BaseProject* GetCurrentProject() const { return m_currentProject; }
  void SetCurrentProject(BaseProject* project) { m_currentProject = project; }
  BaseProject* GetAttachedProject() const { return m_attachedProject; }
  void SetAttachedProject(BaseProject* project) { m_attachedProject = project; }

  // The session's registry of interactive objects; lives as long as Core.
  ObjectScene* GetObjectScene() const { return m_objectScene.get(); }

 private:
  int m_vramSizeGLint = 0;
  QX::VRWorldTransform m_worldTransform;
  Tablet m_tablet;
  BaseProject* m_currentProject = nullptr;
  BaseProject* m_attachedProject = nullptr;
  std::unique_ptr<ObjectScene> m_objectScene;
};
