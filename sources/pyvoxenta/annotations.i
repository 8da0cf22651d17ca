// Part of the module _pyvoxenta: the region of interest and the region
// reader, mask export and statistics, and the annotations a project keeps:
// point traces, onion series and the neuron trace with its tracing aids
// (helper graph and path search, proofreading, Sholl analysis). A session's
// project hands out its managers (BaseProject::GetPointTraceManager, ...).

%{
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/combinedvolumereader.h"
#include "foundation/swcmanager/swcgraph.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"
#include "foundation/voxels/conversion/maskstatscalculator.h"
#include "foundation/voxels/projectextractorreader.h"
#include "interactiveobject/interactiveobject.h"
%}

// ---- The region of interest and the region as a source volume ----

// The current box (project coordinates: physical units, centred on the
// volume), which the region reader reads, and storing it as a region.
%nodefaultctor ROIManager;
class ROIManager {
 public:
  void SetRoiBB(const glm::vec3& a, const glm::vec3& b, bool show);
  glm::vec3 GetMin() const;
  glm::vec3 GetMax() const;
  glm::vec3 GetROIDimensions() const;
  void SaveRoiMeta(bool temporary = false);
  int GetSelectedRoiID() const;
  int GetROICount() const;
};

// Made only through GetProjectExtractorDataProvider.
%ignore ProjectExtractorReader::ProjectExtractorReader;
%include "foundation/voxels/projectextractorreader.h"

// The session's main and attached project as one volume (a provider for a
// ConversionDriver); empty when they cannot be combined.
DataProvider GetCombinedDataProvider(Core* core);

// ---- Mask export and statistics ----

%ignore MaskStatsCalculator::MaskStatsCalculator(MaskStatsCalculator&&);
%ignore MaskStatsCalculator::operator=;
%naturalvar MaskStat::voxelPositionsFromCenterSum;
%include "foundation/voxels/conversion/maskstatscalculator.h"
%template(MaskStatVector) std::vector<MaskStat>;
%include "foundation/voxels/conversion/maskoctreerasterextractor.h"

// ---- Grab handles ----

// The handle of an onion series: passed back to the series' edits.
%shared_ptr(InteractiveObject)
%nodefaultctor InteractiveObject;
%naturalvar InteractiveObject::position;
class InteractiveObject {
 public:
  virtual ~InteractiveObject();
  %immutable;
  glm::vec3 position;
  bool enabled;
  %mutable;
};
typedef std::shared_ptr<InteractiveObject> InteractiveObjectPtr;

// ---- Point traces ----

%feature("flatnested") PointTraceManager::Trace;
%feature("flatnested") PointTraceManager::NearestPoint;
%rename(PointTrace) PointTraceManager::Trace;
%rename(PointTraceNearestPoint) PointTraceManager::NearestPoint;
%naturalvar PointTraceManager::Trace::pointMap;
%immutable PointTraceManager::Trace::pointMap;
%naturalvar PointTraceManager::NearestPoint::position;
// Frames are unsigned numbers (the trace's map key).
%apply unsigned int { PointTraceManager::Frame };
%ignore PointTraceManager::DecodeRecord;
%ignore PointTraceManager::InjectDB;
%ignore PointTraceManager::Update;
%include "foundation/pointtracemanager/pointtracemanager.h"
%template(PointTraceVector) std::vector<PointTraceManager::Trace>;

// ---- Onion series ----

// A series as the manager holds it (read-only copies; edits go through
// the manager with the series' handle).
namespace Annotation {
typedef std::map<int32_t, glm::vec3> MultiTrackingPoints;
%nodefaultctor OnionPointSeries;
%naturalvar OnionPointSeries::m_framePositions;
%naturalvar OnionPointSeries::m_color;
struct OnionPointSeries {
  %immutable;
  MultiTrackingPoints m_framePositions;
  std::shared_ptr<InteractiveObject> m_grabHandle;
  glm::ivec3 m_color;
  bool m_isGrabHandleDirty;
  %mutable;
};
}  // namespace Annotation

// GetSeries: a dict of id -> OnionPointSeries.
%typemap(out) const std::map<int, Annotation::OnionPointSeries>& {
  $result = VxMapToDict(*$1, [](const Annotation::OnionPointSeries& series) {
    return SWIG_InternalNewPointerObj(new Annotation::OnionPointSeries(series),
                                      $descriptor(Annotation::OnionPointSeries*), SWIG_POINTER_OWN);
  });
  if (!$result) SWIG_fail;
}

%ignore OnionTrackingManager::InjectCore;
%ignore OnionTrackingManager::InjectDB;
%ignore OnionTrackingManager::Update;
%ignore OnionTrackingManager::GetObjectScene;
%ignore OnionTrackingManager::SetAreMenusDirty;
%ignore OnionTrackingManager::SeriesBlock;
%ignore OnionTrackingManager::SeriesDigest;
%include "foundation/oniontrackingmanager/oniontrackingmanager.h"

// ---- The neuron trace and its tracing aids ----

%ignore SWCP::Vertex::operator==;
%ignore SWCP::Edge::operator==;
%include "foundation/swcmanager/swcgraph.h"
%template(Int64Vector) std::vector<int64_t>;
%template(DoubleVector) std::vector<double>;
%template(DoubleVectorVector) std::vector<std::vector<double>>;
%template(SWCVertexVector) std::vector<SWCP::Vertex>;
%template(SWCEdgeVector) std::vector<SWCP::Edge>;

%feature("flatnested") SWCManager::TracePoint;
%feature("flatnested") SWCManager::NearestPoint;
%feature("flatnested") SWCManager::ContractedNode;
%rename(SWCTracePoint) SWCManager::TracePoint;
%rename(SWCNearestPoint) SWCManager::NearestPoint;
%rename(SWCContractedNode) SWCManager::ContractedNode;
%naturalvar SWCManager::NearestPoint::position;
// Internal walks and index upkeep that need the manager's lock held, the
// per-frame drawing, and what the module does not carry (matrices,
// quaternions, the database accessor).
%ignore SWCManager::InjectDB;
%ignore SWCManager::DfsComponentPainter;
%ignore SWCManager::RebuildIndexes;
%ignore SWCManager::Dfs;
%ignore SWCManager::Update;
%ignore SWCManager::SetTransform;
%ignore SWCManager::GetTransform;
%ignore SWCManager::RotationBetweenVectors;
%include "foundation/swcmanager/swcmanager.h"
