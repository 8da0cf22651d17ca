/*
 * Keeps the counting points of the open project in memory, in the database and in a shared
 * session, and draws them. InjectDB loads the points, and inserting or erasing changes the list,
 * the per-colour counts and the total together, then stores if allowed, shares the result and
 * clears the proofreading session. Update runs the other direction: it takes over a changed shared
 * state and then draws points, temporary points and the last count's points. Positions in memory
 * are project coordinates; they are divided by the voxel size only on the way into the database.
 */
#include "foundation/countingpointmanager/countingpointmanager.h"

#include <algorithm>
#include <exception>
#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <limits>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "foundation/countingpointmanager/detail/countingkeys.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/baseproject.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

namespace {

using namespace Counting;

constexpr const char* kOlderFamily = "points::";

}  // namespace

CountingPointManager::CountingPointManager() {
  ResetCountMap();
  for (int id = 0; id < 7; ++id) m_colorVisible[id] = true;
  ConfigManager::SetVariable("autoCountChn", 0);
}

// Null until a core is set, and possibly after, so each user tests the result.
MultiplayerClient* CountingPointManager::Client() const {
  return m_core ? m_core->GetMultiplayerClient() : nullptr;
}

void CountingPointManager::ResetCountMap() {
  for (int id = 0; id < 7; ++id) m_countMap[id] = 0;
}

void CountingPointManager::ConvertOlderPoints(const glm::vec3& voxelSize) {
  // The point's own identifier names its current key, whatever the older key
  // holds; a point that cannot be converted keeps its older record.
  const bool written = m_db.ConvertSection(
      kOlderFamily,
      [&](std::string_view, const ColorPoint& older) -> std::optional<std::pair<std::string, ColorPoint>> {
        // Too long a key has already been logged by FullKey; returning nothing leaves this one
        // record unconverted.
        const std::optional<std::string> full =
            Annotation::FullKey(m_db, Annotation::RecordKey(kFamily, older.uniqueID));
        if (!full) return std::nullopt;
        ColorPoint point = older;
        // Older records hold project coordinates. With a voxel size of 2, an older 10 is stored as
        // 5, and InjectDB multiplies it back to 10.
        point.position /= voxelSize;
        return std::pair{*full, point};
      });
  // A failure with no database open is expected and stays silent.
  if (!written && m_db.IsOpen()) {
    LOG_WITH_POSITION(LOG_ERROR, "The older counting points could not be converted; they stay as they are");
  }
}

void CountingPointManager::InjectDB(const ProjectIO::DBAccessor& db) {
  m_db = db;
  ResetCountMap();
  m_points.clear();
  m_totalCount = 0;

  const glm::vec3 voxelSize = Annotation::ReadVoxelSize(m_db);
  // Has to come before the load, which looks only under the current family; points converted here
  // are then loaded with the rest.
  ConvertOlderPoints(voxelSize);

  m_db.GetColorPointsWithPrefix(m_db.ExperimentKey(kFamily), m_points);
  // Derived as if no counter were stored: -1 without points.
  int derived = -1;
  int counts[7] = {};
  for (ColorPoint& point : m_points) {
    point.position *= voxelSize;
    // Colours 0 to 6 are tallied in the array and added to the map after the loop; other ids go
    // straight to the map, so they are counted although Draw hides them.
    if (point.color >= 0 && point.color < 7) {
      ++counts[point.color];
    } else {
      ++m_countMap[point.color];
    }
    // Ends one above the largest identifier: 3, 7, 5 take it to 4, then 8, and 5 leaves it at 8.
    // The limit test keeps the increment from overflowing.
    if (point.uniqueID >= derived && point.uniqueID < std::numeric_limits<int>::max())
      derived = point.uniqueID + 1;
  }
  for (int id = 0; id < 7; ++id) m_countMap[id] += counts[id];
  m_totalCount = static_cast<int>(m_points.size());

  int stored = derived;
  try {
    stored = m_db.GetExperimentInt(kUniqueIDKey, derived);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored counting-point counter is unreadable (%s); it is derived",
                      error.what());
  }
  // A counter below a loaded identifier would give a new point the key of
  // a stored one.
  m_uniqueID = std::max(stored, derived);

  // These points are a convenience of the last count, so damaged data must not stop the project
  // from loading.
  try {
    m_lastTempPoints = m_db.GetVec3List(m_db.ExperimentKey(kLastTempPointsKey), {});
  } catch (const std::exception& error) {
    m_lastTempPoints.clear();
    LOG_WITH_POSITION(LOG_WARNING, "The last temporary points are unreadable (%s); they are dropped",
                      error.what());
  }
  m_showCount = true;
  m_areMenusDirty = {true, true};
}

void CountingPointManager::StorePoint(const ColorPoint& point) {
  const std::optional<std::string> key =
      Annotation::FullKey(m_db, Annotation::RecordKey(kFamily, point.uniqueID));
  if (!key) return;
  ColorPoint stored = point;
  // Only the copy is divided; the caller's point stays in project coordinates. At a voxel size of
  // 0.5, position 3 is stored as 6.
  stored.position /= Annotation::ReadVoxelSize(m_db);
  m_db.PutColorPoint(*key, stored);
}

void CountingPointManager::MarkChanged() {
  m_showCount = true;
  m_areMenusDirty = {true, true};
}

void CountingPointManager::InsertPoint(const glm::vec3& position, int color) {
  // The counter holds the next identifier to give out: at 8, the new point gets 8 and 9 is stored.
  const ColorPoint point{position, color, m_uniqueID};
  m_points.push_back(point);
  ++m_uniqueID;
  ++m_countMap[color];
  ++m_totalCount;
  // When writes are not allowed, the point exists only in memory and in what is shared, and the
  // counter still advances.
  if (WritesAllowed()) {
    StorePoint(point);
    m_db.PutExperimentInt(kUniqueIDKey, m_uniqueID);
  }
  // Follows the changes to list and counts because it sends both as they stand.
  SyncCountingPoints();
  ClearProofSession();
  MarkChanged();
}

// Taken by value, so the identifier is still readable after the erase even if the caller passed an
// element of m_points. Only the identifier selects the point; its position is not compared.
void CountingPointManager::ErasePoint(ColorPoint point) {
  // One unsigned test drops negative colours and those above 8. It includes the 9 that
  // GetNearestPoint returns when it finds nothing, so that result can be passed here directly.
  if (static_cast<unsigned>(point.color) > 8u) return;
  for (auto it = m_points.begin(); it != m_points.end(); ++it) {
    if (it->uniqueID != point.uniqueID) continue;
    // The stored point's colour: the caller's may differ, and the count
    // map would drift from the list.
    --m_countMap[it->color];
    --m_totalCount;
    m_points.erase(it);
    if (WritesAllowed()) m_db.Delete(Annotation::RecordKey(kFamily, point.uniqueID).c_str());
    break;
  }
  // Also reached when no point matched, so the proofreading session is cleared either way.
  SyncCountingPoints();
  ClearProofSession();
  m_areMenusDirty = {true, true};
}

void CountingPointManager::EraseAllPoints() {
  // If writes are not allowed, the stored points remain and a later InjectDB loads them again.
  if (WritesAllowed()) m_db.DeleteSection(kFamily);
  ResetCountMap();
  m_points.clear();
  m_totalCount = 0;
  m_uniqueID = 0;
  SyncCountingPoints();
  ClearProofSession();
  m_areMenusDirty = {true, true};
}

CountingPointManager::ColorPoint CountingPointManager::GetNearestPoint(const glm::vec3& position) const {
  // Colour 9 and identifier -1 mean that nothing was found.
  ColorPoint nearest{glm::vec3(0.0f), 9, -1};
  float best = 1e12f;
  for (const ColorPoint& point : m_points) {
    const float distance = glm::distance(point.position, position);
    // The strict comparison keeps the earlier of two equally near points. Points 1e12 or more
    // away, or with a NaN distance, are never chosen. Hidden colours take part as well.
    if (distance < best) {
      best = distance;
      nearest = point;
    }
  }
  return nearest;
}

// Components run from 0 to 255, and ids outside 0 to 6 give black.
glm::ivec3 CountingPointManager::GetColorByID(int id) {
  static const glm::ivec3 kColors[] = {{240, 0, 15},  {255, 127, 0}, {255, 240, 15}, {0, 240, 15},
                                       {0, 255, 255}, {0, 0, 255},   {139, 0, 139}};
  return id >= 0 && id < 7 ? kColors[id] : glm::ivec3(0);
}

const char* CountingPointManager::GetColorNameByID(int id) {
  return GetColorName(id);
}

// The pair replaces the dirty flags instead of adding to them, so passing false cancels a menu
// refresh that is still pending.
void CountingPointManager::SetShowCount(bool count, BoolPair menus) {
  m_showCount = count;
  m_areMenusDirty = menus;
}

void CountingPointManager::SetShowOutsideROI(bool roi, BoolPair menus) {
  m_showOutsideROI = roi;
  m_areMenusDirty = menus;
}

void CountingPointManager::SetDrawTempPoints(bool draw) {
  std::lock_guard<std::mutex> lock(m_tempPointsMutex);
  m_drawTempPoints = draw;
}

void CountingPointManager::InsertTempPoints(const std::vector<glm::vec3>& points, const glm::vec3& boxMin,
                                            const glm::vec3& boxMax) {
  m_tempPoints.reserve(m_tempPoints.size() + points.size());
  // Points are moved onto the box, not dropped: with a box from 0 to 10, 12 becomes 10 and -3
  // becomes 0. The corners must be ordered, boxMin below boxMax. New points are appended to those
  // already held.
  for (const glm::vec3& point : points) m_tempPoints.push_back(glm::min(glm::max(point, boxMin), boxMax));
  m_showCount = true;
  m_areMenusDirty = {true, true};
}

void CountingPointManager::SetDrawLastTempPoints(bool show) {
  // The setting is read only at this call; changing it later has no effect until the method is
  // called again.
  m_drawLastTempPoints =
      show && !m_lastTempPoints.empty() && ConfigManager::GetVariable<bool>("showLastCountResult");
}

bool CountingPointManager::GetDrawTempPoints() const {
  std::lock_guard<std::mutex> lock(m_tempPointsMutex);
  return m_drawTempPoints;
}

// Sends the whole list and the whole colour map, since MirrorSharedState reads the two as a pair.
// The identifier counter is not sent here; MirrorSharedState takes care of it.
void CountingPointManager::SyncCountingPoints() {
  MultiplayerClient* client = Client();
  if (!client) return;
  client->UpdateCountingPoints(m_points);
  client->UpdateCountingPointColorMap(m_countMap);
}

// A received state replaces the local points only when both shared records
// read whole; a damaged one is logged and leaves everything as it was.
void CountingPointManager::MirrorSharedState() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world || !world->IsDirty()) return;
  const StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
  // An empty section means that no points have been shared, and the local ones are kept.
  if (store.GetSectionSize(StateSync::LargeRecordStore::COUNTING_POINTS) != 0) {
    std::vector<ColorPoint> points;
    std::map<int, int> counts;
    try {
      store.ReadPacked(StateSync::LargeRecordStore::COUNTING_POINTS, points);
      store.Read(StateSync::LargeRecordStore::COUNTING_POINT_COLOR_MAP, counts);
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The shared counting points are unreadable (%s); they are ignored",
                        error.what());
      return;
    }
    m_points = std::move(points);
    m_countMap = std::move(counts);
    m_totalCount = static_cast<int>(m_points.size());
  }
  const int shared = world->Read<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID);
  // The counter only rises, so both sides settle on the larger value and new identifiers do not
  // repeat old ones: local 9 and shared 12 gives 12 here, while local 12 and shared 9 sends 12
  // out.
  if (shared > m_uniqueID) {
    m_uniqueID = shared;
  } else if (shared < m_uniqueID) {
    if (MultiplayerClient* client = Client()) client->UpdateCountingPointUniqueID(m_uniqueID);
  }
}

void CountingPointManager::Draw(GeometryRenderer& renderer, BaseProject* project) {
  const float radius = ConfigManager::GetVariable<float>("radiusMultiplier") * m_defaultPointRadius;
  const ROIManager* roi = project ? project->GetROIManager() : nullptr;
  const bool clipToRoi = roi && roi->GetShowRoi() && !m_showOutsideROI;
  // The region's two corners may come in any order; the per-component minimum and maximum give the
  // ordered box that the inside test is passed.
  const glm::vec3 roiMin = roi ? glm::min(roi->GetMin(), roi->GetMax()) : glm::vec3(0.0f);
  const glm::vec3 roiMax = roi ? glm::max(roi->GetMin(), roi->GetMax()) : glm::vec3(0.0f);
  const bool proofing = m_state == 1;
  // Without a proofreader the box stays a single point at the origin, so practically every point
  // then counts as outside.
  glm::vec3 proofMin(0.0f), proofMax(0.0f);
  if (proofing) {
    if (const CountProofreader* proof = Proofreader()) {
      const CountProofreader::Box box = proof->GetRegionBox();
      proofMin = glm::min(box.first, box.second);
      proofMax = glm::max(box.first, box.second);
    }
  }
  const bool showAllProof = !proofing || ConfigManager::GetVariable<bool>("showAllProofPoints");
  // False for every point unless proofreading is running, so normal drawing is never faded or
  // skipped by it.
  auto outsideProof = [&](const glm::vec3& p) { return proofing && !Inside(p, proofMin, proofMax); };

  if (!m_points.empty()) {
    for (const ColorPoint& point : m_points) {
      const bool outside = outsideProof(point.position);
      if (clipToRoi && !Inside(point.position, roiMin, roiMax)) continue;
      // Ids without an entry get a hidden one: only 0 to 6 are ever drawn.
      auto visible = m_colorVisible.try_emplace(point.color, false).first;
      if (!visible->second) continue;
      if (m_state != 0 && outside && !showAllProof) continue;
      // While proofreading, points outside the current region are drawn faint at alpha 25, if they
      // are shown at all.
      renderer.AddVertex(point.position, radius, glm::ivec4(GetColorByID(point.color), outside ? 25 : 255));
    }
    renderer.CommitPoints();
  }
  bool drawTemp = false;
  {
    // Copies the flag so that the mutex is not held while drawing.
    std::lock_guard<std::mutex> lock(m_tempPointsMutex);
    drawTemp = m_drawTempPoints;
  }
  if (drawTemp && !m_tempPoints.empty()) {
    const glm::ivec3 autoColor = GetColorByID(m_autoCountColor);
    for (const glm::vec3& point : m_tempPoints) {
      const bool outside = outsideProof(point);
      if (clipToRoi && !Inside(point, roiMin, roiMax)) continue;
      if (proofing) {
        if (outside && !showAllProof) continue;
        renderer.AddVertex(point, radius, glm::ivec4(autoColor, outside ? 25 : 255));
      } else {
        // Magenta sets uncommitted automatic results apart; during proofreading they take the
        // chosen count colour instead.
        renderer.AddVertex(point, radius, glm::ivec4(255, 0, 255, 255));
      }
    }
    renderer.CommitPoints();
  }
  // Drawn in cyan without regard to the region of interest or the proofreading box.
  if (m_drawLastTempPoints) {
    for (const glm::vec3& point : m_lastTempPoints)
      renderer.AddVertex(point, radius, glm::ivec4(0, 255, 255, 255));
    renderer.CommitPoints();
  }
}

void CountingPointManager::Update(float dt, GeometryRenderer* renderer, RoomManager* room,
                                  BaseProject* project) {
  // Counts up to the display time and then stops; the results are printed while it runs, or for as
  // long as m_showLastProofOutput is set.
  if (m_proofOutputTimer < kProofOutputSeconds) m_proofOutputTimer += dt;
  if (m_state != 1 && (m_proofOutputTimer < kProofOutputSeconds || m_showLastProofOutput)) {
    CountProofreader* proof = project ? project->GetCountProofreader() : Proofreader();
    if (proof) proof->PrintResults(room);
  }
  // Hiding the count also stops taking over shared points, but the proofreading results above are
  // still printed.
  if (!m_showCount) return;
  // Runs before drawing so that points received for this frame are already shown in it.
  MirrorSharedState();
  if (renderer) Draw(*renderer, project);
}
