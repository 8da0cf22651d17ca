// Core: the session object, as far as the volume streaming needs it so far:
// the world transform of the viewer, the handheld tablet, the main and the
// attached project, and how the free video memory is asked for.
#pragma once

#include <cstdint>

#include "qxframework/qxvrworldtransform.h"

class BaseProject;

class Tablet {
 public:
  bool GetIsShown() const { return m_shown; }
  void SetIsShown(bool shown) { m_shown = shown; }

 private:
  bool m_shown = false;
};

class Core {
 public:
  // The OpenGL query name that reports free video memory in KiB (0: none).
  int GetVRamSizeGLint() const { return m_vramSizeGLint; }
  void SetVRamSizeGLint(int name) { m_vramSizeGLint = name; }
  // Free video memory in KiB: the query when it is set and the driver knows
  // it, else the setting "freeVideoMemoryKiB" (software renderers have no
  // such query), and then `fromSetting` is set. Needs a current GL context
  // when the query is set.
  int32_t QueryFreeVideoMemoryKiB(bool* fromSetting = nullptr) const;

  QX::VRWorldTransform& GetVRWorldTransform() { return m_worldTransform; }
  Tablet& GetTablet() { return m_tablet; }

  BaseProject* GetCurrentProject() const { return m_currentProject; }
  void SetCurrentProject(BaseProject* project) { m_currentProject = project; }
  BaseProject* GetAttachedProject() const { return m_attachedProject; }
  void SetAttachedProject(BaseProject* project) { m_attachedProject = project; }

 private:
  int m_vramSizeGLint = 0;
  QX::VRWorldTransform m_worldTransform;
  Tablet m_tablet;
  BaseProject* m_currentProject = nullptr;
  BaseProject* m_attachedProject = nullptr;
};
