// PointTraceManager: seven point traces of one project, one per annotation
// colour ("Red" to "Violet", ids 0 to 6). A trace follows one object through
// the time frames of a 4-D volume with at most one point per frame; between
// its points a position is interpolated.
//
// A trace is stored under "tracking::<name>" of the current experiment: the
// name (int32 length, bytes), an int32 count and per point the uint32 frame
// and three float32 in voxel units, ascending by frame. In memory positions
// are project coordinates. Edits store the whole trace unless "demoMode" is
// on; traces are not shared with a session. Records of the older
// "traces::<name>" family (project coordinates) are converted once when the
// store is injected, in one write; one that cannot be read, names no trace
// or whose new key holds a trace already keeps its older record.
//
// Loading starts from seven empty traces, so nothing of another experiment
// stays. Records naming no trace, and records that cannot be read, are
// skipped with a log line. Imports replace the stored traces of the
// experiment in one write (memory waits for the next InjectDB) and store
// nothing when the file cannot be read or holds anything they cannot use.
//
// Threads: the frame thread; no lock.
#pragma once

#include <filesystem>
#include <glm/vec3.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projectfileio/dbaccessor.h"

class BaseProject;
class GeometryRenderer;
namespace ProjectIO {
class CoordinateFrame;
}

class PointTraceManager {
 public:
  struct Trace {
    using PointMap = std::map<unsigned int, glm::vec3>;
    std::string name;
    PointMap pointMap;
  };
  using Frame = Trace::PointMap::key_type;

  // The point GetNearestPoint found: frame -1 and colour 7 when there is none.
  struct NearestPoint {
    int frame = -1;
    int colorID = 7;
    glm::vec3 position{0.0f};
  };

  static constexpr int kTraceCount = 7;

  PointTraceManager();

  // One stored "tracking::" record. A count past the bytes left throws the
  // IO error before anything is read; a repeated frame keeps its first point.
  static Trace DecodeRecord(std::string_view value);

  // Attaches the store, converts older records and loads the experiment's traces.
  void InjectDB(ProjectIO::DBAccessor accessor);

  // Colour ids outside 0 to 6 change nothing. Either call stores the trace,
  // ErasePoint also when the frame had no point.
  void InsertPoint(int colorID, Frame frame, const glm::vec3& position);
  void ErasePoint(int colorID, Frame frame);
  // Empties the traces in memory; the store keeps them.
  void ClearAllTrace();

  // Always seven traces, index = colour id.
  const std::vector<Trace>& GetTraces() const { return m_traces; }
  bool GetShowPoints() const { return m_showPoints; }
  void SetShowPoints(bool show) { m_showPoints = show; }
  float GetDefaultPointRadius() const { return m_defaultPointRadius; }

  // The colour id of a name (exact), -1 for a name that is no colour.
  static int GetIDNameByColor(const std::string& name);
  static glm::ivec3 GetColorByID(int id);
  static const char* GetColorNameByID(int id);

  // Each answers (false, (0, 0, 0)) for a colour id outside 0 to 6 or a trace
  // without points. At a frame: the stored point (true), the first point
  // before the trace starts or the last after it ends (true), else the
  // interpolation between the points around it (false).
  std::pair<bool, glm::vec3> GetPositionAtFrame(int colorID, Frame frame) const;
  // The last point before the frame; the first point when the trace starts
  // after it; false when the trace starts at it.
  std::pair<bool, glm::vec3> GetPositionLowerBoundAtFrame(int colorID, Frame frame) const;
  // The first point after the frame.
  std::pair<bool, glm::vec3> GetPositionUpperBoundAtFrame(int colorID, Frame frame) const;
  // The closest point; ties go to the lower colour id, then the lower frame.
  NearestPoint GetNearestPoint(const glm::vec3& position) const;

  // Draws the traces: in a project of several frames a line strip through
  // each trace's points and a marker where it is at the current frame, else
  // the points alone.
  void Update(GeometryRenderer* renderer, BaseProject* project);

  // CSV: "series,frame,x,y,z"; JSON: {"traceList": {name: [{frame, x, y, z}]}}.
  // Coordinates in the frame's convention. Exports write memory and answer
  // false when the file cannot be written.
  bool DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  bool DumpJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  // The CSV stores all seven traces, the JSON the traces it names (an empty
  // list removes every stored trace). False with a log line, nothing
  // stored, for a file that cannot be read, a line or member that names no
  // trace, or a value that is no number.
  bool IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  bool IngestJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);

 private:
  static std::vector<Trace> EmptyTraces();
  static bool IsTraceID(int colorID) { return static_cast<unsigned>(colorID) < kTraceCount; }
  void SaveTrace(int colorID);
  void MigrateOlder(const glm::vec3& voxelSize);
  void LoadTraces(const glm::vec3& voxelSize);
  // Traces in voxel units replace every stored trace of the experiment.
  bool ReplaceStoredTraces(const std::vector<Trace>& traces);

  bool m_showPoints = true;
  std::vector<Trace> m_traces;
  float m_defaultPointRadius = 0.001f;
  ProjectIO::DBAccessor m_db;
};
