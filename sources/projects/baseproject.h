// BaseProject: what every project in the scene offers the octree driver: its
// placement, its front (annotation) geometry, its region-of-interest manager
// and its ray caster.
#pragma once

#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"

class BaseProject {
 public:
  virtual ~BaseProject() = default;
  virtual ITransformation* GetTransformation() = 0;
  GeometryRenderer* GetGrFront() { return &m_grFront; }
  ROIManager* GetROIManager() { return &m_roiManager; }
  RayCaster* GetRayCaster() { return &m_rayCaster; }

 private:
  GeometryRenderer m_grFront{10};
  ROIManager m_roiManager;
  RayCaster m_rayCaster;
};
