/*
 * Holds the traces in memory in project coordinates and keeps their stored records in voxel units,
 * so loading multiplies by the voxel size and saving an edit divides by it. InjectDB has to run
 * before edits can be stored: it swaps the store, empties memory, converts older records and then
 * loads, so converted records are picked up in the same call. An edit changes one map and rewrites
 * that trace's whole record. The position queries and Update work from memory, while
 * ReplaceStoredTraces touches just the store.
 */
#include "foundation/pointtracemanager/pointtracemanager.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "configsettings/configmanager.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/detail/binaryio.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace {

using Trace = PointTraceManager::Trace;

constexpr const char* kFamily = "tracking::";
constexpr const char* kOlderFamily = "traces::";
// A frame (uint32) and a position (three float32).
constexpr size_t kPointBytes = 16;

// The layout must match what DecodeRecord reads. A trace named "Red" with two points takes 4 + 3 +
// 4 + 2 * 16 = 43 bytes.
std::string EncodeTrace(const Trace& trace) {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialiser s(file, true, false);
  s.Write(trace.name);
  s.Write(static_cast<int32_t>(trace.pointMap.size()));
  // The map iterates by ascending frame, which gives the record its order.
  for (const auto& [frame, position] : trace.pointMap) {
    s.Write(static_cast<uint32_t>(frame));
    s.Write(position);
  }
  // The length is passed explicitly because the record is binary: a zero byte would end a C string
  // early.
  return std::string(file.GetPointerConst(), file.GetSize());
}

Trace DecodeTrace(std::string_view value) { return PointTraceManager::DecodeRecord(value); }

// Works on its own copy, so the trace in memory keeps its project coordinates while the stored
// form is made. With a voxel size of 0.5, position 3 is stored as 6 (divide) and loads as 3 again.
Trace Scaled(Trace trace, const glm::vec3& factor, bool divide) {
  for (auto& entry : trace.pointMap) entry.second = divide ? entry.second / factor : entry.second * factor;
  return trace;
}

// Where a trace is at a frame: the stored point, or the interpolation
// between the points around the frame (false).
std::pair<bool, glm::vec3> PositionAt(const Trace::PointMap& points, PointTraceManager::Frame frame) {
  // Needs at least one point, since an empty map has begin() equal to end(), which must not be
  // dereferenced; GetPositionAtFrame and Update check this first.
  const auto after = points.upper_bound(frame);
  if (after == points.begin()) return {true, after->second};
  const auto at = std::prev(after);
  if (at->first == frame || after == points.end()) return {true, at->second};
  // Here at->first < frame < after->first, so neither unsigned subtraction can wrap and the
  // divisor is not zero. With points at 10 and 20, frame 15 gives t = 5 / 10 = 0.5.
  const float t = static_cast<float>(frame - at->first) / static_cast<float>(after->first - at->first);
  return {false, at->second + (after->second - at->second) * t};
}

}  // namespace

// A count past the bytes left throws before anything is read; a repeated
// frame keeps its first point.
PointTraceManager::Trace PointTraceManager::DecodeRecord(std::string_view value) {
  QX::Serialiser s(ProjectIO::detail::ViewOf(value.data(), value.size()), false, true);
  Trace trace;
  s.Read(trace.name);
  int32_t count = 0;
  s.Read(count);
  // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 40 bytes
  // left, 40 / 16 allows two points and a count of 3 throws.
  if (count < 0 || static_cast<size_t>(count) > s.Remaining() / kPointBytes)
    QX::ThrowIOError("ReadInt", __LINE__);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t frame = 0;
    glm::vec3 position(0.0f);
    s.Read(frame);
    s.Read(position);
    // emplace leaves an existing key alone, unlike the assignment in InsertPoint, where the newer
    // point wins.
    trace.pointMap.emplace(frame, position);
  }
  return trace;
}

PointTraceManager::PointTraceManager() : m_traces(EmptyTraces()) {}

// Ties index, colour id and name together: SaveTrace builds its key from the id, and LoadTraces
// finds the slot again from the name.
std::vector<PointTraceManager::Trace> PointTraceManager::EmptyTraces() {
  std::vector<Trace> traces(kTraceCount);
  for (int id = 0; id < kTraceCount; ++id) traces[static_cast<size_t>(id)].name = GetColorNameByID(id);
  return traces;
}

// Callers in the loading and import code pass the result through IsTraceID, whose cast to unsigned
// turns -1 into a huge value and so rejects it.
int PointTraceManager::GetIDNameByColor(const std::string& name) {
  const auto found = COLOR_NAME_TO_ID.find(name);
  return found == COLOR_NAME_TO_ID.end() ? -1 : found->second;
}

glm::ivec3 PointTraceManager::GetColorByID(int id) {
  return CountingPointManager::GetColorByID(id);
}

const char* PointTraceManager::GetColorNameByID(int id) {
  return CountingPointManager::GetColorNameByID(id);
}

// Does not check colorID itself; InsertPoint and ErasePoint do so before they call it.
void PointTraceManager::SaveTrace(int colorID) {
  // In these cases the edit lives in memory alone and is gone after the next InjectDB.
  if (!m_db.IsOpen() || ConfigManager::GetVariable<bool>("demoMode")) return;
  const Trace stored = Scaled(m_traces[static_cast<size_t>(colorID)], Annotation::ReadVoxelSize(m_db), true);
  if (const auto key = Annotation::FullKey(m_db, kFamily + std::string(GetColorNameByID(colorID)))) {
    m_db.Put(key->c_str(), EncodeTrace(stored));
  }
}

void PointTraceManager::InsertPoint(int colorID, Frame frame, const glm::vec3& position) {
  if (!IsTraceID(colorID)) return;
  // Adds the frame or moves its existing point, so a frame keeps one point. The whole trace is
  // stored after it: adding 100 points one by one to an empty trace encodes 5050 points in total.
  m_traces[static_cast<size_t>(colorID)].pointMap[frame] = position;
  SaveTrace(colorID);
}

void PointTraceManager::ErasePoint(int colorID, Frame frame) {
  if (!IsTraceID(colorID)) return;
  // Erasing the last point stores a record with a count of 0; the record itself is not deleted.
  m_traces[static_cast<size_t>(colorID)].pointMap.erase(frame);
  SaveTrace(colorID);
}

void PointTraceManager::ClearAllTrace() {
  // The names stay, so later edits still reach the right keys. The next stored edit of a cleared
  // trace replaces its record with what memory then holds.
  for (Trace& trace : m_traces) trace.pointMap.clear();
}

void PointTraceManager::MigrateOlder(const glm::vec3& voxelSize) {
  // Converted records and their removal land together; a trace that does not
  // read, names no trace or whose new key holds a trace already keeps its
  // older record. This runs in demo mode too.
  const bool written = m_db.ConvertSection(
      kOlderFamily,
      [&](std::string_view key,
          const std::string& value) -> std::optional<std::pair<std::string, std::string>> {
        // Returning nothing leaves the older record in place; returning a pair hands over the new
        // key and value.
        Trace trace;
        try {
          trace = DecodeTrace(value);
        } catch (const std::exception& error) {
          LOG_WITH_POSITION(LOG_WARNING, "The older point trace %.*s is unreadable (%s); it is kept as it is",
                            static_cast<int>(key.size()), key.data(), error.what());
          return std::nullopt;
        }
        if (!IsTraceID(GetIDNameByColor(trace.name))) {
          LOG_WITH_POSITION(LOG_WARNING, "The older point trace %.*s names no trace; it is kept as it is",
                            static_cast<int>(key.size()), key.data());
          return std::nullopt;
        }
        // The new key comes from the name inside the record, not from the older key.
        const auto newKey = Annotation::FullKey(m_db, kFamily + trace.name);
        if (!newKey) return std::nullopt;
        // Older positions are project coordinates, so they are divided: with a voxel size of 0.25,
        // position 2 becomes 8.
        return std::pair{*newKey, EncodeTrace(Scaled(std::move(trace), voxelSize, true))};
      });
  if (!written && m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "The older point traces could not be converted; they stay as they were");
  }
}

void PointTraceManager::LoadTraces(const glm::vec3& voxelSize) {
  const std::string prefix = m_db.ExperimentKey(kFamily);
  for (ProjectIO::DBIterator it(m_db, prefix.c_str()); it.IsValid(); it.Next()) {
    if (it.IsValueEmpty()) continue;
    Trace trace;
    try {
      trace = DecodeTrace(it.GetValueView());
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The point trace %s is unreadable (%s); it is skipped",
                        it.GetKey().c_str(), error.what());
      continue;
    }
    // The name in the record picks the slot, not the key. Should two records carry the same name,
    // the later one in key order replaces the earlier one entirely.
    const int id = GetIDNameByColor(trace.name);
    if (!IsTraceID(id)) {
      LOG_WITH_POSITION(LOG_WARNING, "The point trace %s names no trace (\"%.64s\"); it is skipped",
                        it.GetKey().c_str(), trace.name.c_str());
      continue;
    }
    m_traces[static_cast<size_t>(id)] = Scaled(std::move(trace), voxelSize, false);
  }
}

void PointTraceManager::InjectDB(ProjectIO::DBAccessor accessor) {
  m_db = std::move(accessor);
  // Comes before the check for an open store, so attaching a closed one also empties the traces.
  m_traces = EmptyTraces();
  if (!m_db.IsOpen()) return;
  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  MigrateOlder(voxelSize);
  LoadTraces(voxelSize);
}

bool PointTraceManager::ReplaceStoredTraces(const std::vector<Trace>& traces) {
  if (!m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "No project store to import the point traces into");
    return false;
  }
  ProjectIO::DBWriteBatch batch(m_db);
  // Deletion and new records share one batch, so colours missing from the list disappear: a list
  // with just "Red" removes the other six. A key that cannot be built returns before Write, which
  // leaves the stored traces alone.
  batch.DeleteKeysWithPrefix(m_db.ExperimentKey(kFamily));
  for (const Trace& trace : traces) {
    const auto key = Annotation::FullKey(m_db, kFamily + trace.name);
    if (!key) return false;
    batch.Put(*key, EncodeTrace(trace));
  }
  if (!batch.Write()) {
    LOG_WITH_POSITION(LOG_ERROR, "The imported point traces could not be stored; the old ones stay");
    return false;
  }
  return true;
}

std::pair<bool, glm::vec3> PointTraceManager::GetPositionAtFrame(int colorID, Frame frame) const {
  if (!IsTraceID(colorID) || m_traces[static_cast<size_t>(colorID)].pointMap.empty())
    return {false, glm::vec3(0.0f)};
  return PositionAt(m_traces[static_cast<size_t>(colorID)].pointMap, frame);
}

std::pair<bool, glm::vec3> PointTraceManager::GetPositionLowerBoundAtFrame(int colorID, Frame frame) const {
  if (!IsTraceID(colorID) || m_traces[static_cast<size_t>(colorID)].pointMap.empty())
    return {false, glm::vec3(0.0f)};
  const Trace::PointMap& points = m_traces[static_cast<size_t>(colorID)].pointMap;
  // The first point at or after the frame, so the one before it is strictly earlier. With points
  // at 10 and 20, frame 20 gives the point at 10, frame 5 also gives the point at 10, and frame 10
  // gives false.
  const auto atOrAfter = points.lower_bound(frame);
  if (atOrAfter != points.begin()) return {true, std::prev(atOrAfter)->second};
  if (points.begin()->first == frame) return {false, glm::vec3(0.0f)};
  return {true, points.begin()->second};
}

std::pair<bool, glm::vec3> PointTraceManager::GetPositionUpperBoundAtFrame(int colorID, Frame frame) const {
  if (!IsTraceID(colorID)) return {false, glm::vec3(0.0f)};
  const Trace::PointMap& points = m_traces[static_cast<size_t>(colorID)].pointMap;
  // Skips a point at the frame itself: with points at 10 and 20, frame 10 gives the point at 20
  // and frame 20 gives false. An empty trace ends up at end() too, so it needs no test of its own.
  const auto after = points.upper_bound(frame);
  if (after == points.end()) return {false, glm::vec3(0.0f)};
  return {true, after->second};
}

PointTraceManager::NearestPoint PointTraceManager::GetNearestPoint(const glm::vec3& position) const {
  NearestPoint nearest;
  // Squared distances order the points as the distances do, without a root
  // per point.
  float best = 1e24f;
  for (int id = 0; id < kTraceCount; ++id) {
    for (const auto& [frame, point] : m_traces[static_cast<size_t>(id)].pointMap) {
      const glm::vec3 d = point - position;
      const float distance = d.x * d.x + d.y * d.y + d.z * d.z;
      // The strict comparison keeps the first point found among equals, which is what settles
      // ties. A NaN distance does not win.
      if (distance < best) {
        best = distance;
        nearest = {static_cast<int>(frame), id, point};
      }
    }
  }
  return nearest;
}

void PointTraceManager::Update(GeometryRenderer* renderer, BaseProject* project) {
  const float multiplier = ConfigManager::GetVariable<float>("radiusMultiplier");
  if (!m_showPoints || !renderer) return;
  // Without a voxel project frameCount stays -1, so the marker branch is skipped and current is
  // not used.
  Frame current = std::numeric_limits<Frame>::max();
  int frameCount = -1;
  if (VoxelProject* volume = BaseProject::ToVoxelProject(project)) {
    current = static_cast<Frame>(volume->GetCurrentFrameId());
    frameCount = volume->GetFrameCount();
  }
  const float radius = multiplier * m_defaultPointRadius;
  const float markerRadius = multiplier * 3.0f * m_defaultPointRadius;
  for (int id = 0; id < kTraceCount; ++id) {
    const Trace::PointMap& points = m_traces[static_cast<size_t>(id)].pointMap;
    if (points.empty()) continue;
    const glm::ivec3 color = GetColorByID(id);
    for (const auto& entry : points) renderer->AddVertex(entry.second, radius, glm::ivec4(color, 255));
    if (frameCount > 1) {
      // Has to come before the marker is added, or the marker would become one more vertex of the
      // line.
      renderer->CommitLineStripWithPoints();
      const auto [stored, marker] = PositionAt(points, current);
      // A stored point, or the held first or last one, gets a large opaque marker; an interpolated
      // position gets the normal radius and an alpha of 120.
      renderer->AddVertex(marker, stored ? markerRadius : radius, glm::ivec4(color, stored ? 255 : 120));
    }
    renderer->CommitPoints();
  }
}
