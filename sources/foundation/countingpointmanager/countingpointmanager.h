// CountingPointManager: the counting points of one project, coloured markers
// counted per colour. Points live in the project's metadata database under
// the current experiment ("countingPoints::<id>", 20 bytes in voxel units;
// the next identifier as 4 raw bytes under "countUniqueID"), are published
// to the session after every edit and mirrored back from a received state.
//
// Loading converts the older "points::" family once (in one write, each
// point under its own identifier; a point that cannot be converted keeps its
// older record) and skips records it cannot read (logged); the next identifier then stays
// above every loaded one, so a new point never overwrites a stored one.
// Stores and deletes are skipped while "demoMode" is on or the session
// client is connected or recording.
//
// Temporary points are candidates shown but not counted (the automatic
// counter's, or points added while proofreading): committed they become
// points of the automatic-count colour, written in one batch; discarded they
// are kept once as the last temporary points ("lastTempPoints", project
// coordinates). Proofreading runs through the current project's
// CountProofreader. Counts leave and enter as CSV and JSON files; an import
// reads the whole file first and replaces the stored points in one write, so
// a bad file changes nothing.
//
// Threads: the thread that drives the project, except the temporary-point
// draw flag, which is guarded by its mutex.
#pragma once

#include <filesystem>
#include <glm/vec3.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/annotationrecords/annotationrecords.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class CountProofreader;
class GeometryRenderer;
class MultiplayerClient;
class RoomManager;
class VoxelProject;
namespace ProjectIO {
class CoordinateFrame;
}

class CountingPointManager {
 public:
  using ColorPoint = Annotation::ColorPoint;
  // Two menu refresh requests: one per menu showing counting controls.
  using BoolPair = std::pair<bool, bool>;

  static constexpr float kDefaultPointRadius = 0.005f;
  // How long the results of a finished proofreading run stay shown.
  static constexpr float kProofOutputSeconds = 30.0f;

  // Orders by colour id.
  static bool ColorPointCompare(const ColorPoint& a, const ColorPoint& b) { return a.color < b.color; }

  // Sets "autoCountChn" to 0 (saved, the settings callback called).
  CountingPointManager();

  void InjectCore(Core* core) { m_core = core; }
  // Takes the accessor and loads the current experiment's points.
  void InjectDB(const ProjectIO::DBAccessor& db);

  void InsertPoint(const glm::vec3& position, int color);
  // Removes the point with the given point's identifier; a colour above 8
  // (the "none" of GetNearestPoint) changes nothing.
  void ErasePoint(ColorPoint point);
  void EraseAllPoints();
  // Colour ids 0 to 6 count 0; other entries stay.
  void ResetCountMap();

  std::map<int, int> GetCountMap() const { return m_countMap; }
  std::vector<ColorPoint> GetCountPointList() const { return m_points; }
  int GetTotalCount() const { return m_totalCount; }
  // The next identifier.
  int GetUniqueID() const { return m_uniqueID; }
  // The nearest point, or colour 9 and identifier -1 when there is none.
  ColorPoint GetNearestPoint(const glm::vec3& position) const;

  // Display colour of a colour id (0-255), black for ids outside 0 to 6.
  static glm::ivec3 GetColorByID(int id);
  static const char* GetColorNameByID(int id);
  float GetDefaultPointRadius() const { return m_defaultPointRadius; }

  void SetShowCount(bool count, BoolPair menus = {true, true});
  bool GetShowCount() const { return m_showCount; }
  void SetShowOutsideROI(bool roi, BoolPair menus = {true, true});
  bool GetShowOutsideROI() const { return m_showOutsideROI; }
  void SetAreMenusDirty(BoolPair dirty) { m_areMenusDirty = dirty; }
  BoolPair GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetState(int state) { m_state = state; }
  int GetState() const { return m_state; }
  void SetDrawTempPoints(bool draw);
  bool GetDrawTempPoints() const;
  std::vector<glm::vec3> GetLastTempPoints() const { return m_lastTempPoints; }
  // Appends the points, each clamped into the box, to the temporary points
  // and marks the counts shown and the menus dirty.
  void InsertTempPoints(const std::vector<glm::vec3>& points, const glm::vec3& boxMin, const glm::vec3& boxMax);
  std::vector<glm::vec3> GetTempPoints() const { return m_tempPoints; }
  // On only when asked, there are last points and "showLastCountResult" is on.
  void SetDrawLastTempPoints(bool show);
  bool GetDrawLastTempPoints() const { return m_drawLastTempPoints; }

  // One point the count missed, added while proofreading.
  void AddTempPoint(const glm::vec3& position);
  // Commits the temporary points as counting points of the automatic-count
  // colour (published whatever the list size), or discards them into the
  // last temporary points. Either way they stop being drawn.
  void ClearTempPoints(bool commit);
  // Without keepCurrent the last temporary points become the temporary ones;
  // either way the last ones are forgotten, also in the store.
  void ChooseTempPointsList(bool keepCurrent);
  int GetTempPointCount() const { return static_cast<int>(m_tempPoints.size()); }
  void SetAutoCountColor(int id) { m_autoCountColor = id; }
  int GetAutoCountColor() const { return m_autoCountColor; }

  // ---- Proofreading, through the current project's CountProofreader ----
  // Divides the ROI box (when drawn) or the project box over the visible
  // points inside it.
  void SetupProofreading();
  void StartProofreading();
  void ResumeProofreading();
  // Commits the additions, stores the session and gives the volume's
  // clipping back.
  void StopProofreading();
  void SetShowLastProofOutput(bool show) { m_showLastProofOutput = show; }
  bool GetShowLastProofOutput() const { return m_showLastProofOutput; }
  // The nearest temporary or counting point: (-2, position) for a temporary
  // point, (uniqueID, position) for a counting point, (-2, 0) for none.
  std::pair<int, glm::vec3> GetNearestProofPoint(const glm::vec3& position) const;
  // Removes the temporary point at exactly position (one addition less),
  // else the counting point with the id (one deletion more, only when a
  // point went).
  void EraseProofPoint(const glm::vec3& position, int id);
  void MoveProofPoint(const glm::vec3& from, const glm::vec3& to);

  // ---- Files; coordinates in the frame's convention ----
  // False when the file cannot be written.
  bool DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  bool DumpJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  // Replace the stored points of the current experiment (not the list in
  // memory, which the next InjectDB loads) and delete "proofSession". False,
  // with a log line naming the line, and nothing changed, for a file that
  // cannot be read, is empty or holds a bad value.
  bool IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  // Another viewer's marker rows (x, y, z in voxels from the corner, y
  // downwards, more fields ignored) as red points; dimensions in voxels.
  bool IngestCSVFromVaa3D(const std::filesystem::path& path, const glm::vec3& dimensions);
  bool IngestJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);

  // ---- Points into the ROI mask (GL thread) ----
  // The renderer's mask cleared, the points strictly inside the ROI box
  // marked (mask id 1) on the GPU with "Inject.cs", and the mask stored as
  // the selected region's.
  void CreateMaskRasterWithPoints(VoxelProject* project);
  // Invocations for n points: (n, 1, 1), with each component above 512
  // carried into the next (point x + 512 y + 512^2 z).
  static glm::uvec3 MaskDispatchSize(uint32_t n);

  // Publishes the list and the count map.
  void SyncCountingPoints();
  // Once per frame: mirrors a received shared state, then draws the points
  // into renderer (the project's front renderer).
  void Update(float dt, GeometryRenderer* renderer, RoomManager* room, BaseProject* project);

 private:
  MultiplayerClient* Client() const;
  bool WritesAllowed() const { return Annotation::WritesAllowed(Client()); }
  void ConvertOlderPoints(const glm::vec3& voxelSize);
  void StorePoint(const ColorPoint& point);
  void MirrorSharedState();
  void Draw(GeometryRenderer& renderer, BaseProject* project);
  void MarkChanged();
  // The current project's proofreader; null without a session or project.
  CountProofreader* Proofreader() const;
  void ClearProofSession();
  // Imported points (stored form: centred voxel units) replace the stored
  // ones in one write.
  bool ReplaceStoredPoints(const std::vector<ColorPoint>& points);
  // The stored session, empty when absent or unreadable.
  Annotation::ProofSession StoredSession() const;

  int m_totalCount = 0;
  int m_uniqueID = 0;
  mutable std::mutex m_tempPointsMutex;
  std::vector<ColorPoint> m_points;
  std::vector<glm::vec3> m_tempPoints;
  std::vector<glm::vec3> m_lastTempPoints;
  std::map<int, int> m_countMap;
  std::map<int, bool> m_colorVisible;
  bool m_showCount = true;
  bool m_showOutsideROI = false;
  bool m_drawTempPoints = false;
  bool m_drawLastTempPoints = false;
  bool m_showLastProofOutput = false;
  BoolPair m_areMenusDirty{false, false};
  float m_defaultPointRadius = kDefaultPointRadius;
  ProjectIO::DBAccessor m_db;
  Core* m_core = nullptr;
  int m_autoCountColor = 0;
  int m_state = 0;
  float m_proofOutputTimer = 31.0f;
};
