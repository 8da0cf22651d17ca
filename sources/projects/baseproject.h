// BaseProject: what every project in the scene offers: its placement, its
// front (annotation) geometry, its region-of-interest manager, its ray caster
// and its neuron trace.
#pragma once

#include "foundation/roimanager/roimanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"

class BaseProject {
 public:
  virtual ~BaseProject() = default;
  virtual ITransformation* GetTransformation() = 0;
  // Re-reads the project database into the managers; nothing in the base.
  virtual void ReinjectDB() {}
  GeometryRenderer* GetGrFront() { return &m_grFront; }
  ROIManager* GetROIManager() { return &m_roiManager; }
  RayCaster* GetRayCaster() { return &m_rayCaster; }
  SWCManager* GetSWCManager() { return &m_swcManager; }

 private:
  GeometryRenderer m_grFront{10};
  ROIManager m_roiManager;
  RayCaster m_rayCaster;
  SWCManager m_swcManager;
};
