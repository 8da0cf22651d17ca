// The annotation sections of ProjectMeta: counters and deletions on the
// store's own keys, file imports and exports through temporary managers.
#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/detail/countingkeys.h"
#include "foundation/measuringtoolmanager/detail/measurementkeys.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "foundation/oniontrackingmanager/oniontrackingmanager.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/swcmanager/swcgraph.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/raster.h"
#include "molecules/moleculerecord.h"
#include "projectfileio/detail/binaryio.h"
#include "projectfileio/projectmeta.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace ProjectIO {

namespace {

// The counting keys come from the counting manager's own header, so the counts and deletions made
// here address the records that the manager reads and writes. A literal copy could drift from it.
constexpr const char* kCountFamily = Counting::kFamily;
constexpr const char* kCountUniqueIDKey = Counting::kUniqueIDKey;
constexpr const char* kOnionFamily = "multiTracking::";
constexpr const char* kTraceFamily = "tracking::";
using Measurements::kAngleCounter;
using Measurements::kMeasurementCounter;
constexpr const char* kSkeletonVertexFamily = "swcVertices::";
constexpr const char* kPDBFamily = "pdb::";
constexpr const char* kEmbeddedPDBFamily = "embeddedPDBs::";
// This text serves twice: as the store key of the review document, and as the member inside that
// document which holds the entries. Changing it affects stored projects and the exported and
// imported JSON files alike.
constexpr const char* kMeshReviewKey = "meshReview";
constexpr const char* kLabelFamily = "labels::";
constexpr const char* kRoiMetaFamily = "roiMeta::";
// int32 id, then the minimum and maximum corners as six float32.
constexpr size_t kRoiMetaBytes = 28;
// Each imported list takes its index as its colour, so the colours run from 0 to 6.
// ImportCountLists applies this limit twice, once when it totals the points and once when it
// stores them, and the two must agree.
constexpr int kCountColors = 7;

// The manager lives only for the call; unique_ptr also ends it when the
// operation throws, before the exception reaches the caller.
template <typename Manager, typename Operation>
bool WithManager(const DBAccessor& db, Operation operation) {
  // The store has to be injected before the operation runs, because the operation works on the
  // manager's data and a new manager has no store yet. Since the operation finishes before this
  // function returns, the callers' lambdas may capture their arguments by reference.
  auto manager = std::make_unique<Manager>();
  manager->InjectDB(db);
  return operation(*manager);
}

// Walks the keys under the prefix without decoding a value, so a damaged record still counts as
// one. The cost grows with the number of records. The callers pass a prefix built by
// ExperimentKey, which confines the count to one experiment.
int CountKeys(const DBAccessor& db, const std::string& prefix) {
  int count = 0;
  for (DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) ++count;
  return count;
}

std::filesystem::path FilePath(const std::string& path) { return std::filesystem::path(path); }

// A stored counter that cannot be read counts as 0 (logged).
int32_t ReadCounter(const DBAccessor& db, const char* name) {
  try {
    // The default of 0 covers a counter that was never written. The catch below covers one that is
    // there but cannot be read, so callers get a number in both cases.
    return db.GetExperimentInt(name, 0);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The counter %s is unreadable (%s)", name, error.what());
    return 0;
  }
}

// The stored review document; a damaged one counts as absent (logged).
Json::Value StoredReview(const DBAccessor& db) {
  try {
    // An absent document comes back as a null Json::Value, the same as a damaged one. Callers
    // therefore have to test isObject() before they look up a member.
    return db.GetJson(db.ExperimentKey(kMeshReviewKey), Json::Value());
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored mesh review is unreadable (%s)", error.what());
    return Json::Value();
  }
}

}  // namespace

// ---- Counting points ----

int ProjectMeta::GetNumberOfCounts(const std::string& experiment) {
  // Selecting comes first in the methods that take an experiment name, because ExperimentKey and
  // the accessor's other calls take no experiment and work on the selected one. When the selection
  // fails, the method returns an empty or false result before touching any record.
  if (!SelectExperiment(experiment)) return 0;
  return CountKeys(m_dbAccessor, m_dbAccessor.ExperimentKey(kCountFamily));
}

// The counter goes back to 0 together with the points. ImportCountLists takes the larger of the
// counter and the highest stored ID plus one, so after this call its numbering starts again at 0.
void ProjectMeta::DeleteCounts(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return;
  m_dbAccessor.DeleteSection(kCountFamily);
  m_dbAccessor.PutExperimentInt(kCountUniqueIDKey, 0);
}

// The temporary manager reads the points through the accessor on which the experiment was just
// selected. The file's positions go through m_coordinateFrame, and ImportCountJSON passes the same
// frame, so the two directions use one convention.
bool ProjectMeta::ExportCountJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<CountingPointManager>(
      m_dbAccessor, [&](CountingPointManager& m) { return m.DumpJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ExportCountCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<CountingPointManager>(
      m_dbAccessor, [&](CountingPointManager& m) { return m.DumpCSV(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportCountJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<CountingPointManager>(
      m_dbAccessor, [&](CountingPointManager& m) { return m.IngestJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportCountCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<CountingPointManager>(
      m_dbAccessor, [&](CountingPointManager& m) { return m.IngestCSV(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportCountCSVFromVaa3D(const std::string& experiment, const std::string& path,
                                          const glm::vec3& dimensions) {
  // This import hands the manager the caller's dimensions where the other count imports hand it
  // m_coordinateFrame. The positions in such a file are thus interpreted by the volume size given
  // here, and the caller has to supply the right one.
  if (!SelectExperiment(experiment)) return false;
  return WithManager<CountingPointManager>(
      m_dbAccessor, [&](CountingPointManager& m) { return m.IngestCSVFromVaa3D(FilePath(path), dimensions); });
}

// Takes no experiment name and selects none: the points go into whichever experiment the accessor
// has selected already. An empty outer vector returns false before the store is read.
bool ProjectMeta::ImportCountLists(const std::vector<std::vector<glm::vec3>>& lists) {
  if (lists.empty()) return false;
  LogMessage(LOG_INFO, "loading: countingPoints");

  // Numbered after every stored point and the stored counter, so the import
  // adds to what is there and the scene's next point follows it.
  std::vector<Annotation::ColorPoint> stored;
  m_dbAccessor.GetColorPointsWithPrefix(m_dbAccessor.ExperimentKey(kCountFamily), stored);
  // Held in 64 bits so that adding one to the largest int32 ID cannot overflow. With stored IDs 4
  // and 9 the loop leaves 10; if the stored counter is 12, the maximum below raises it to 12, and
  // the first new point gets ID 12.
  int64_t next = 0;
  for (const Annotation::ColorPoint& point : stored) next = std::max<int64_t>(next, int64_t(point.uniqueID) + 1);
  try {
    // The counter may be ahead of the stored points, for example when the last ones were deleted,
    // so it takes part in the maximum. If it cannot be read, the import goes on with the number
    // derived from the points alone.
    next = std::max<int64_t>(next, m_dbAccessor.GetExperimentInt(kCountUniqueIDKey, 0));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored counting-point counter is unreadable (%s)", error.what());
  }

  // Only lists that will be stored are added up, so points in an eighth or later list cannot cause
  // a refusal. The check runs before the batch is filled, which means a refused import changes
  // nothing. A sum of exactly INT_MAX passes, because the counter written at the end still fits in
  // int32.
  int64_t total = 0;
  for (size_t i = 0; i < lists.size() && static_cast<int>(i) < kCountColors; ++i) total += lists[i].size();
  if (next + total > INT_MAX) {
    LOG_WITH_POSITION(LOG_ERROR, "Too many counting points to import");
    return false;
  }

  // Points and counters are gathered in one batch and handed over by the single Write at the end,
  // whose result the caller gets. Nothing is stored point by point inside the loop.
  DBWriteBatch batch(m_dbAccessor);
  std::map<int32_t, int32_t> countMap;
  int imported = 0;
  for (size_t i = 0; i < lists.size(); ++i) {
    // Empty lists are passed over before the limit is tested, so trailing empty lists beyond the
    // seventh bring up no notification. An empty list still uses up its index: in {2 points, none,
    // 1 point} the last point gets colour 2.
    if (lists[i].empty()) continue;
    if (static_cast<int>(i) >= kCountColors) {
      NotificationMessage("Currently Voxenta does not support more than 7 series of counting points.");
      break;
    }
    for (const glm::vec3& p : lists[i]) {
      Annotation::ColorPoint point;
      // The incoming positions are in the custom frame with a centred origin, while stored points
      // are in voxels. The conversion has to happen here because the batch stores the position as
      // it is given.
      point.position = m_coordinateFrame.FromCustomFrame(p, CoordinateFrame::Center, CoordinateFrame::Voxels);
      point.color = static_cast<int32_t>(i);
      point.uniqueID = static_cast<int32_t>(next++);
      ++countMap[point.color];
      ++imported;
      batch.PutColorPoint(m_dbAccessor.ExperimentKey(kCountFamily + std::to_string(point.uniqueID)), point);
    }
  }
  batch.PutExperimentInt("m_uniqueID", imported);
  // After the loop, next is one past the last ID used. Starting at 12 with five points, the IDs
  // are 12 to 16 and the counter becomes 17.
  batch.PutExperimentInt(kCountUniqueIDKey, static_cast<int32_t>(next));
  batch.PutExperimentInt("m_count", imported);
  // The map from colour to number of imported points is encoded in memory first, because the batch
  // takes plain bytes. The string_view points into that memory file, which stays alive until after
  // the write.
  QX::FileHandle encodedMap = detail::NewMemoryFile();
  detail::Encode(encodedMap, countMap);
  batch.Put(m_dbAccessor.ExperimentKey("m_countmap"),
            std::string_view(encodedMap.GetPointerConst(), encodedMap.GetSize()));
  return batch.Write();
}

// ---- Onion series ----

int ProjectMeta::GetNumberOfOnionSeries(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  return CountKeys(m_dbAccessor, m_dbAccessor.ExperimentKey(kOnionFamily));
}

bool ProjectMeta::DeleteOnionSeries(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  return m_dbAccessor.DeleteSection(kOnionFamily);
}

bool ProjectMeta::ExportOnionSeriesCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<OnionTrackingManager>(
      m_dbAccessor, [&](OnionTrackingManager& m) { return m.DumpCSV(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportOnionSeriesCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<OnionTrackingManager>(
      m_dbAccessor, [&](OnionTrackingManager& m) { return m.IngestCSV(FilePath(path), m_coordinateFrame); });
}

// ---- Point traces ----

int ProjectMeta::GetNumberOfTraces(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  const std::string prefix = m_dbAccessor.ExperimentKey(kTraceFamily);
  // Traces are stored one record each, but the result is the number of points in them: two traces
  // with 3 and 5 points give 8. This needs every record decoded, so it costs more than counting
  // keys.
  int64_t points = 0;
  for (DBIterator it(m_dbAccessor, prefix.c_str()); it.IsValid(); it.Next()) {
    // The try block sits inside the loop so that one damaged trace is left out of the sum while
    // the rest still count.
    try {
      points += static_cast<int64_t>(PointTraceManager::DecodeRecord(it.GetValueView()).pointMap.size());
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "Skipping the unreadable trace %s (%s)", it.GetKey().c_str(), error.what());
    }
  }
  // The sum is kept in 64 bits and capped here, so a very large project reports INT_MAX and not a
  // negative number.
  return static_cast<int>(std::min<int64_t>(points, INT_MAX));
}

bool ProjectMeta::DeleteTraces(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  return m_dbAccessor.DeleteSection(kTraceFamily);
}

bool ProjectMeta::ExportTraceJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<PointTraceManager>(
      m_dbAccessor, [&](PointTraceManager& m) { return m.DumpJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ExportTraceCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<PointTraceManager>(
      m_dbAccessor, [&](PointTraceManager& m) { return m.DumpCSV(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportTraceJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<PointTraceManager>(
      m_dbAccessor, [&](PointTraceManager& m) { return m.IngestJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportTraceCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<PointTraceManager>(
      m_dbAccessor, [&](PointTraceManager& m) { return m.IngestCSV(FilePath(path), m_coordinateFrame); });
}

// ---- Measurements ----

int ProjectMeta::GetNumberOfMeasurements(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  // One operand is widened before the addition, since two int32 counters can exceed int32. For
  // example, 2147483647 and 1 add up to 2147483648, which the clamp returns as 2147483647.
  const int64_t sum = int64_t(ReadCounter(m_dbAccessor, kAngleCounter)) + ReadCounter(m_dbAccessor, kMeasurementCounter);
  return static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

// The number of measurements is read from the two counters and not from the records. They must
// therefore be zeroed along with the three sections, or GetNumberOfMeasurements would go on
// reporting deleted items.
void ProjectMeta::DeleteMeasurements(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return;
  m_dbAccessor.DeleteSection(Measurements::kDistanceFamily);
  m_dbAccessor.DeleteSection(Measurements::kLabelFamily);
  m_dbAccessor.DeleteSection(Measurements::kAngleFamily);
  m_dbAccessor.PutExperimentInt(kMeasurementCounter, 0);
  m_dbAccessor.PutExperimentInt(kAngleCounter, 0);
}

bool ProjectMeta::ExportMeasurementJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<MeasuringToolManager>(
      m_dbAccessor, [&](MeasuringToolManager& m) { return m.DumpJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ExportMeasurementCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<MeasuringToolManager>(
      m_dbAccessor, [&](MeasuringToolManager& m) { return m.DumpCSV(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportMeasurementJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<MeasuringToolManager>(
      m_dbAccessor, [&](MeasuringToolManager& m) { return m.IngestJSON(FilePath(path), m_coordinateFrame); });
}

bool ProjectMeta::ImportMeasurementCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<MeasuringToolManager>(
      m_dbAccessor, [&](MeasuringToolManager& m) { return m.IngestCSV(FilePath(path), m_coordinateFrame); });
}

// ---- Skeletons ----

int ProjectMeta::GetNumberOfSkeletonNodes(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  return CountKeys(m_dbAccessor, m_dbAccessor.ExperimentKey(kSkeletonVertexFamily));
}

// A skeleton is spread over vertices, edges and section mappings, and all three sections have to
// go together, or edges would refer to vertices that no longer exist. The returned value is that
// of the last deletion.
bool ProjectMeta::DeleteSkeletons(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  m_dbAccessor.DeleteSection(kSkeletonVertexFamily);
  m_dbAccessor.DeleteSection("edge::");
  return m_dbAccessor.DeleteSection("sectionMapping::");
}

bool ProjectMeta::ExportSkeletonHOC(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<SWCManager>(
      m_dbAccessor, [&](SWCManager& m) { return m.DumpHOC(FilePath(path), m_coordinateFrame, GetProjectName()); });
}

bool ProjectMeta::ExportSkeletonSWC(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<SWCManager>(
      m_dbAccessor, [&](SWCManager& m) { return m.DumpSWC(FilePath(path), m_coordinateFrame, GetProjectName()); });
}

bool ProjectMeta::ExportSkeletonCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<SWCManager>(m_dbAccessor,
                                 [&](SWCManager& m) { return m.DumpCSV(FilePath(path), m_coordinateFrame); });
}

// Writes two files beside the given path and none at the path itself: out/cells.csv leads to
// out/cells_adjacency.csv and out/cells_positions.csv.
bool ProjectMeta::ExportAdjacencyListCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  const std::filesystem::path file = FilePath(path);
  const std::filesystem::path dir = file.parent_path();
  const std::string stem = file.stem().string();
  return WithManager<SWCManager>(m_dbAccessor, [&](SWCManager& m) {
    // Both results are stored before they are combined. Writing the calls directly into the &&
    // would skip the positions file whenever the adjacency file failed.
    const bool adjacency = m.DumpAdjListCSV(dir / (stem + "_adjacency.csv"));
    const bool positions = m.DumpPositionsCSV(dir / (stem + "_positions.csv"), m_coordinateFrame);
    return adjacency && positions;
  });
}

bool ProjectMeta::ImportSkeletonSWC(const std::string& experiment, const std::vector<std::string>& fileNames) {
  if (!SelectExperiment(experiment)) return false;
  // All files go to the manager in one call, so they are ingested by a single SWCManager and the
  // result covers the whole list. The names are converted to paths first because IngestSWCs takes
  // paths, whereas IngestHOCs below is given the strings unchanged.
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : fileNames) paths.push_back(FilePath(name));
  return WithManager<SWCManager>(
      m_dbAccessor, [&](SWCManager& m) { return m.IngestSWCs(paths, GetProjectName(), m_coordinateFrame); });
}

bool ProjectMeta::ImportSkeletonSWCFromVaa3D(const std::string& experiment, const std::string& path,
                                             const glm::vec3& extent) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<SWCManager>(
      m_dbAccessor, [&](SWCManager& m) { return m.IngestSWCFromVaa3D(FilePath(path), extent, GetProjectName()); });
}

bool ProjectMeta::ImportSkeletonHOC(const std::string& experiment, const std::vector<std::string>& fileNames) {
  if (!SelectExperiment(experiment)) return false;
  return WithManager<SWCManager>(
      m_dbAccessor, [&](SWCManager& m) { return m.IngestHOCs(fileNames, GetProjectName(), m_coordinateFrame); });
}

// The graph is already in memory, so no path is involved. No experiment is selected either: the
// nodes go into the one the accessor currently has selected.
bool ProjectMeta::ImportSWCGraph(const SWCP::Graph& graph) {
  return WithManager<SWCManager>(m_dbAccessor,
                                 [&](SWCManager& m) { return m.IngestSWCGraph(graph, m_coordinateFrame); });
}

// ---- Molecules ----

bool ProjectMeta::SetPDB(const std::string& experiment, const std::string& name, const glm::mat4& transform) {
  // The transform is the whole record, and the name lives only in the key, from which GetPDBs
  // recovers it. Setting a name again replaces its transform.
  if (!SelectExperiment(experiment)) return false;
  m_dbAccessor.PutMat4(m_dbAccessor.ExperimentKey(kPDBFamily + name), transform);
  return true;
}

std::vector<std::string> ProjectMeta::GetPDBs(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return {};
  std::vector<std::string> names;
  const std::string prefix = m_dbAccessor.ExperimentKey(kPDBFamily);
  for (DBIterator it(m_dbAccessor, prefix.c_str()); it.IsValid(); it.Next()) {
    const std::string key = it.GetKey();
    LogMessage(LOG_INFO, "%s", key.c_str());
    // The name is whatever follows the last colon of the key, so a key ending in pdb::1abc gives
    // 1abc. No value is read.
    names.push_back(key.substr(key.rfind(':') + 1));
  }
  return names;
}

bool ProjectMeta::DeletePDB(const std::string& experiment, const std::string& name) {
  if (!SelectExperiment(experiment)) return false;
  LogMessage(LOG_INFO, "%s", name.c_str());
  // Delete receives the family and name without ExperimentKey, unlike the Put that stored the
  // record. The other single-record deletions in these sources call it the same way.
  return m_dbAccessor.Delete((kPDBFamily + name).c_str());
}

// A cache file is read whole into a molecule before anything is stored, so
// a damaged one leaves the stored record as it was.
void ProjectMeta::EmbedPDBs(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return;
  // The names are collected completely before the first write, so the records added under the
  // embedded family cannot disturb the listing. Each name is handled on its own, and a failure
  // moves on to the next one.
  for (const std::string& name : GetPDBs(experiment)) {
    Molecule molecule;
    try {
      // A false result passes over the name without a log line, while a damaged file throws and is
      // logged. The molecule is declared inside the loop, so nothing left from one file can reach
      // the next.
      if (!ReadCachedMolecule(name, molecule)) continue;
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The cached molecule %s.bin is damaged and was not embedded (%s)",
                        NormalisedMoleculeId(name).c_str(), error.what());
      continue;
    }
    // The molecule is serialised into memory because Put needs the complete bytes and their
    // length. An embedded record of the same name is replaced.
    QX::FileHandle record = detail::NewMemoryFile();
    QX::Serialise(record, molecule);
    if (!m_dbAccessor.Put(m_dbAccessor.ExperimentKey(kEmbeddedPDBFamily + name).c_str(), record.GetPointerConst(),
                          record.GetSize()))
      LOG_WITH_POSITION(LOG_WARNING, "The molecule %s could not be embedded", name.c_str());
  }
}

// ---- Mesh review ----

int ProjectMeta::GetNumberOfReviewedMeshes(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  const Json::Value document = StoredReview(m_dbAccessor);
  // The order of the tests matters: isMember may only be asked of an object, and the stored
  // document may be null or of another type.
  if (!document.isObject() || !document.isMember(kMeshReviewKey)) return 0;
  const Json::Value& entries = document[kMeshReviewKey];
  if (!entries.isArray() && !entries.isObject()) return 0;
  int count = 0;
  // The entries may form an array or an object, and iterating a Json::Value visits the values of
  // either. Elements that are not objects are passed over, because looking up a member in them
  // would be an error. A missing grade reads as null and fails isString.
  for (const Json::Value& entry : entries) {
    if (!entry.isObject()) continue;
    const Json::Value& grade = entry["grade"];
    // Only these two exact spellings count as reviewed. Entries graded "Good", "Bad" and "good"
    // plus one without a grade give 2.
    if (grade.isString() && (grade.asString() == "Good" || grade.asString() == "Bad")) ++count;
  }
  return count;
}

bool ProjectMeta::DeleteMeshReview(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  return m_dbAccessor.Delete(kMeshReviewKey);
}

bool ProjectMeta::ExportMeshReviewJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  // An absent or damaged review returns false before the target is opened, so a file that already
  // exists at the path keeps its content.
  const Json::Value document = StoredReview(m_dbAccessor);
  if (!document.isObject() || !document.isMember(kMeshReviewKey)) return false;
  // An existing file is replaced whole, never left half written.
  return SWCP::detail::ReplaceFileContent(FilePath(path).string(),
                                          Json::writeString(Json::StreamWriterBuilder(), document)) ==
         SWCP::detail::WriteResult::Written;
}

bool ProjectMeta::ImportMeshReviewJSON(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  // Binary mode hands the parser the bytes as they are in the file, without newline translation on
  // Windows.
  std::ifstream in(FilePath(path), std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  // Comments are read past, not kept in the stored document.
  builder["collectComments"] = false;
  Json::Value root;
  std::string errors;
  // The text is parsed completely before the store is touched, so a malformed file leaves the
  // stored review as it was.
  if (!QX::ParseJson(builder, text, root, &errors)) {
    LOG_WITH_POSITION(LOG_ERROR, "Error parsing json file\n%s: %s", path.c_str(), errors.c_str());
    return false;
  }
  // The root is stored whole, including members beside meshReview, which the export then writes
  // out again. A file that parses but lacks the member stores nothing and still returns true.
  if (root.isObject() && root.isMember(kMeshReviewKey))
    return m_dbAccessor.PutJson(m_dbAccessor.ExperimentKey(kMeshReviewKey), root);
  return true;
}

// ---- Labels ----

bool ProjectMeta::CreateLabel(const std::string& experiment, const std::string& label) {
  if (!SelectExperiment(experiment)) return false;
  // The key has a blank between family and text, so the label axon is stored under "labels::
  // axon". DeleteLabel builds the same key, and the two must change together. Creating a label
  // twice overwrites one record and adds no duplicate.
  m_dbAccessor.PutExperimentString(std::string(kLabelFamily) + " " + label, label);
  return true;
}

bool ProjectMeta::DeleteLabel(const std::string& experiment, const std::string& label) {
  if (!SelectExperiment(experiment)) return false;
  return m_dbAccessor.Delete((std::string(kLabelFamily) + " " + label).c_str());
}

std::vector<std::string> ProjectMeta::GetLabels(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  m_dbAccessor.GetStringsWithPrefix(m_dbAccessor.ExperimentKey(kLabelFamily), pairs);
  std::vector<std::string> labels;
  // The text is taken from the value and not from the key, which would carry the extra blank.
  // Moving it is fine because pairs is local and not used again.
  for (auto& pair : pairs) labels.push_back(std::move(pair.second));
  return labels;
}

// ---- Multivariate data ----

int ProjectMeta::GetNumberOfMVDPoints(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return 0;
  // The number comes from a stored counter and not from a walk over the data records, so
  // DeleteMultivariateData has to remove it along with them.
  return ReadCounter(m_dbAccessor, "mvdCount");
}

bool ProjectMeta::ImportMultivariateDataCSV(const std::string& experiment, const std::string& path) {
  if (!SelectExperiment(experiment)) return false;
  const std::filesystem::path file = FilePath(path);
  // The name is written only after the ingest has succeeded, so a failed import does not label the
  // project with a file it did not take. For data/cells.csv the stored name is cells.
  if (!MVD::Loader(m_dbAccessor).IngestFromCSV(file, true)) return false;
  m_dbAccessor.PutExperimentString("mvdName", file.stem().string());
  return true;
}

bool ProjectMeta::DeleteMultivariateData(const std::string& experiment) {
  if (!SelectExperiment(experiment)) return false;
  m_dbAccessor.DeleteSection("multivariateData::");
  m_dbAccessor.Delete("mvdName");
  return m_dbAccessor.Delete("mvdCount");
}

// ---- Regions of interest ----

namespace {

// The corners of a stored region; (0, 0, 0) twice when absent or too short.
std::pair<glm::vec3, glm::vec3> RoiCorners(const DBAccessor& db, int id) {
  std::string value;
  // The size is checked before the copy, since a shorter record would make memcpy read past its
  // end. A longer record is accepted and its extra bytes are ignored.
  if (!db.Get(db.ExperimentKey(kRoiMetaFamily + std::to_string(id)).c_str(), value) || value.size() < kRoiMetaBytes)
    return {glm::vec3(0.0f), glm::vec3(0.0f)};
  float corners[6];
  // The offset of 4 skips the id. Bytes 4 to 15 then hold the minimum corner and bytes 16 to 27
  // the maximum, which adds up to the 28 bytes required above. Copying avoids reading floats
  // through a pointer that may not be aligned for them.
  std::memcpy(corners, value.data() + 4, sizeof corners);
  return {glm::vec3(corners[0], corners[1], corners[2]), glm::vec3(corners[3], corners[4], corners[5])};
}

}  // namespace

// A zero vector is also the answer for an absent region, so the caller cannot tell it from a
// corner that really lies at the origin.
glm::vec3 ProjectMeta::GetMinROIPoint(const std::string& experiment, int id) {
  if (!SelectExperiment(experiment)) return glm::vec3(0.0f);
  return RoiCorners(m_dbAccessor, id).first;
}

glm::vec3 ProjectMeta::GetMaxROIPoint(const std::string& experiment, int id) {
  if (!SelectExperiment(experiment)) return glm::vec3(0.0f);
  return RoiCorners(m_dbAccessor, id).second;
}

// Both directions use padded rows, the layout every stored raster has, so a
// mask of any width comes back as it was stored.
Raster ProjectMeta::GetMaskRaster(const std::string& experiment, const glm::ivec3& size, int id) {
  // A failed selection gives a default Raster, whereas a missing or unreadable mask further down
  // gives an empty one of the requested size.
  if (!SelectExperiment(experiment)) return Raster();
  std::string record;
  if (m_dbAccessor.Get(m_dbAccessor.ExperimentKey("roiMask::" + std::to_string(id)).c_str(), record)) {
    try {
      QX::Serialiser s(detail::ViewOf(record), false, true);
      Raster stored;
      s.Read(stored);
      const glm::ivec3 dims = stored.GetSize();
      // A stored raster with a zero dimension has nothing to scale and is treated like a missing
      // one. Anything else is resized to the requested size, which may differ from the size it was
      // stored with.
      if (dims.x > 0 && dims.y > 0 && dims.z > 0) return stored.Resize(size, true);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The mask of region %d is unreadable (%s)", id, error.what());
    }
  }
  // Reached when there is no record, when it cannot be decoded, or when a dimension is not
  // positive. The caller gets a blank mask of the size it asked for in all three cases.
  return Raster::ConstructEmpty(Raster::R16, size);
}

bool ProjectMeta::SetMaskRaster(const Raster& raster, int id, const std::string& experiment,
                                const glm::ivec3& size) {
  if (!SelectExperiment(experiment)) return false;
  QX::FileHandle file = detail::NewMemoryFile();
  QX::Serialiser s(file, true, false);
  // The raster is brought to the given size before it is written, so the record holds that size
  // and not the one passed in. GetMaskRaster reads it back through a Serialiser with the two flags
  // reversed.
  s.Write(raster.Resize(size, true));
  return m_dbAccessor.Put(m_dbAccessor.ExperimentKey("roiMask::" + std::to_string(id)).c_str(),
                          std::string(file.GetPointerConst(), file.GetSize()));
}

}  // namespace ProjectIO
