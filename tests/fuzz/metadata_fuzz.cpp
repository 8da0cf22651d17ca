// Records of a project's metadata database as a damaged store holds them:
// each part of the input is one record, its first byte picking the key and
// the rest its value. They are stored in the shared project and read back
// the way opening a project and its annotation managers read them; then the
// keys get their former values again.
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/swcmanager/swcmanager.h"
#include "fuzzing.h"
#include "projectfileio/projectio.h"

namespace {

// The order matters: a part's first byte modulo the number of keys is an index into this table.
// With these 55 keys the byte 65 gives 10, "sampleWeight". Adding, removing or moving a key
// changes which records the stored inputs stand for.
const char* const kKeys[] = {
    "voxelSize", "voxelUnit", "sourceSize", "currentExp", "citation", "acquisitionCoordinate", "liveDirectory",
    "blockHash", "grayLevelDensityRatio", "medianFilterSize", "sampleWeight", "useDensityRatio",
    "estimatedGrayLevelCh1", "creationTimestamp", "::dirs::default", "::dirs::second",
    "default::cutPlaneList", "default::cutPlanesColorList", "default::dvid_server", "default::activeRenderer",
    "default::countUniqueID", "default::lastTempPoints", "default::proofSession", "default::meshReview",
    "default::meshTags", "default::meshTransform", "default::mvdName", "default::mvdCount",
    "default::multivariateData::fuzz", "default::m_arrow_count", "default::m_next_box_id",
    "default::countingPoints::1", "default::countingPoints::x", "default::points::2",
    "default::arrowDecorations::1", "default::boxDecorations::1", "default::distanceMeasurements::1::1",
    "default::angleMeasurements::1", "default::measurementsLabelPos::1", "default::numberOfMeasurements",
    "default::numberOfAngles", "default::multiTracking::1", "default::onion_series::2", "default::tracking::Red",
    "default::traces::Blue", "default::swcVertices::1", "default::edge::1", "default::sectionMapping::1",
    "default::roiMeta::1", "default::roiMin::1", "default::labels::1", "default::meshes::m",
    "default::meshMeta::m", "default::meshColors::m", "default::meshBoundingBoxes::m",
};

// The values read are dropped, since the reading itself is what is tried. The project's own
// getters come first, then each manager loads its records through a database accessor.
void ReadAsAnOpeningDoes(ProjectIO::Project& project) {
  project.GetVoxelSize();
  project.GetVoxelUnit();
  project.GetSourceDimensionsInUnitVoxels();
  project.GetProjectCreationTime();
  project.GetCitation();
  project.GetBlockHash();
  project.GetAcquisitionCoordinate();
  project.GetGrayLevelDensityRatio();
  project.GetMedianFilterSize();
  project.GetSampleWeight();
  project.GetUseDensityRatio();
  project.GetTotalGrayLevelEstimate(0);
  project.GetCutplanes("default");
  project.GetDVIDServer("default");
  project.GetNumberOfCounts("default");
  project.GetNumberOfTraces("default");
  project.GetNumberOfMeasurements("default");
  project.GetNumberOfOnionSeries("default");
  project.GetNumberOfSkeletonNodes("default");
  project.GetNumberOfReviewedMeshes("default");
  project.GetNumberOfMVDPoints("default");
  project.GetMeshNamesAndSizes("default");
  project.GetMeshColors("default");
  project.GetLabels("default");
  project.GetMinROIPoint("default", 1);

  ProjectIO::DBAccessor db = project.GetDBAccessor();
  // An input may hold its own "currentExp" record, so the current experiment is read before the
  // table lookup and the managers that follow.
  db.ReadCurrentExperiment();
  MVD::Loader::LoadTable(db, db.GetValueOrDefault(db.ExperimentKey("mvdName"), std::string()));
  CountingPointManager counts;
  counts.InjectDB(db);
  CountProofreader proofreader(1);
  proofreader.InjectDB(db);
  DecoratorToolManager decorations;
  decorations.InjectDB(db);
  MeasuringToolManager measurements;
  measurements.InjectDB(db);
  MeshReviewPointManager review;
  review.InjectDB(db);
  OnionTrackingManager onions;
  onions.InjectDB(db);
  PointTraceManager traces;
  traces.InjectDB(db);
  SWCManager skeleton;
  skeleton.InjectDB(db);
}

// Copies keys and values into strings of its own, so the result stays valid while the database is
// written to afterwards.
std::map<std::string, std::string> Everything(const ProjectIO::DBAccessor& db) {
  std::map<std::string, std::string> all;
  for (ProjectIO::DBIterator it(db, ""); it.IsValid(); it.Next()) all.emplace(it.GetKey(), it.GetValue());
  return all;
}

}  // namespace

VX_FUZZ_TARGET(metadata) {
  ProjectIO::Project& project = vxfuzz::SharedProject();
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  // The whole store before (a few keys): the managers convert and delete
  // records, and every input must start from the same store.
  const std::map<std::string, std::string> before = Everything(db);
  for (std::string_view part : vxfuzz::SplitParts(data, size, 8)) {
    // An empty part has no byte to pick a key, and its size less one would wrap around. A part of
    // one byte passes and stores an empty value.
    if (part.empty()) continue;
    // The cast keeps bytes from 128 up positive: 200 gives index 35, "default::boxDecorations::1".
    // As a signed char it would turn into a huge size_t and pick another key.
    const char* key = kKeys[static_cast<unsigned char>(part[0]) % std::size(kKeys)];
    // The length is passed along, so a value may contain zero bytes. When two parts pick the same
    // key, the later one replaces the earlier.
    db.Put(key, part.data() + 1, part.size() - 1);
  }
  // Runs once after all parts are stored, so that records which depend on each other, such as a
  // count and its entries, are read together.
  ReadAsAnOpeningDoes(project);
  ProjectIO::DBWriteBatch restore(db);
  // Keys that were not in the store before are deleted. Those that were are put back below,
  // whether the input overwrote them or a manager converted or deleted them, so the two loops
  // never touch the same key.
  for (const auto& [key, value] : Everything(db))
    if (!before.count(key)) restore.Delete(key);
  for (const auto& [key, value] : before) restore.Put(key, value);
  restore.Write();
  // The batch restores records only. The experiment name held by the accessor may have been
  // changed by the reading above, so it is set back separately.
  db.GetCurrentExperiment() = "default";
  return 0;
}
