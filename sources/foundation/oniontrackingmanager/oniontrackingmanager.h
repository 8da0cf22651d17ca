// OnionTrackingManager: numbered point series that follow objects through
// the time frames of a 4-D volume. Every series has a colour, at most one
// position per frame and a grab handle in the manager's own object scene,
// through which the onion tracker tool moves the series' point at the
// current frame.
//
// A series is stored under "multiTracking::<id>" of the current experiment
// (Annotation::OnionPointSeries, positions in voxel units); in memory
// positions are project coordinates. Records of the older
// "onion_series::<id>" family (project coordinates) are converted once when
// the store is injected, in one write; one that cannot be read or whose new
// key holds a series already keeps its older record. Stores and deletes are skipped while "demoMode" is
// on or the session client is connected or recording; memory and the
// session change in every case.
//
// Sessions: every edit publishes the whole set with its SHA-256 digest; a
// participant replaces its series by the shared set when the world state
// reports a change and the digest differs from the one it took last, but
// never in the middle of a drag.
//
// Records, files and shared blocks that cannot be read are skipped or
// refused with a log line; nothing escapes InjectDB, IngestCSV or Update.
//
// Threads: the frame thread; no lock (the scene has its own).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <glm/vec3.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "interactiveobject/interactiveobject.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class GeometryRenderer;
class LabelTextureFactory;
class MultiplayerClient;
class ObjectScene;
namespace ProjectIO {
class CoordinateFrame;
}
namespace QX {
class Texture;
}

// The onion colour table: ids 0 to 6 are colours, 7 "Eraser" (the tool's
// point remover) and 8 "Unknown" (any colour not in the table).
int GetOnionColorByName(const std::string& name);
int GetOnionColorByValue(const glm::ivec3& rgb);
std::string GetOnionColorName(int id);
glm::ivec3 GetOnionColorValue(int id);
// The radius of a drawn point before "radiusMultiplier"; the tool's hit radius.
float GetOnionPointRadius();

class OnionTrackingManager {
 public:
  using MultiTrackingPoints = Annotation::MultiTrackingPoints;
  using OnionPointSeries = Annotation::OnionPointSeries;

  static constexpr int kEraserColor = 7;
  static constexpr int kUnknownColor = 8;

  OnionTrackingManager();
  ~OnionTrackingManager();
  OnionTrackingManager(const OnionTrackingManager&) = delete;
  OnionTrackingManager& operator=(const OnionTrackingManager&) = delete;

  void InjectCore(Core* core) { m_core = core; }
  // Attaches the store, converts older records and loads every series
  // (dirty, handles at the origin until the next Update).
  void InjectDB(ProjectIO::DBAccessor accessor);

  // Position in project coordinates.
  void CreatePointSeries(int frame, const glm::vec3& position, const glm::ivec3& color);
  void ChangeSeriesColor(const glm::ivec3& color, InteractiveObjectPtr handle);
  // Removing a series' last point deletes the series.
  void RemovePointFromSeries(int frame, InteractiveObjectPtr handle);
  void DeleteSeries(InteractiveObjectPtr handle);

  void SetHighlightedPoint(InteractiveObjectPtr handle) { m_highlightedPoint = std::move(handle); }
  // hand true: the first flag, else the second.
  void SetIsDragging(bool dragging, bool hand) { (hand ? m_isDragging.first : m_isDragging.second) = dragging; }
  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(std::pair<bool, bool> dirty) { m_areMenusDirty = dirty; }
  bool GetShowPoints() const { return m_showPoints; }
  void SetShowPoints(bool show) { m_showPoints = show; }
  std::shared_ptr<ObjectScene> GetObjectScene() const { return m_objectScene; }
  const std::map<int, OnionPointSeries>& GetSeries() const { return m_series; }

  // CSV: "SERIES,COLOR,FRAME,X,Y,Z", one line per point in the given frame.
  // Export: false when the file cannot be written. Import: replaces every
  // stored series of the experiment (memory stays as it is until the store
  // is injected again); false, with nothing stored, when the file cannot be
  // read or a line is not six numbers and a colour name.
  bool DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  bool IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);

  // Publishes the digest and the whole set.
  void UpdateWorldState();
  // Once per frame: takes a changed shared set, keeps the handles on the
  // series' points, records a dragged handle and draws.
  void Update(BaseProject* project, GeometryRenderer* renderer, LabelTextureFactory* labels);

  // The shared block of a series map and its digest (64 hex digits).
  static std::string SeriesBlock(const std::map<int, OnionPointSeries>& series);
  static std::string SeriesDigest(const std::map<int, OnionPointSeries>& series);

 private:
  MultiplayerClient* Client() const;
  // Stores one series in voxel units when writes are allowed.
  void SaveSeries(int id, const OnionPointSeries& series);
  std::map<int, OnionPointSeries>::iterator FindSeries(const InteractiveObjectPtr& handle);
  void MigrateOlder(const glm::vec3& voxelSize);
  void LoadSeries(const glm::vec3& voxelSize);
  void TakeSharedSeries(int frame);
  void Draw(BaseProject* project, GeometryRenderer* renderer, LabelTextureFactory* labels, int frame);

  ProjectIO::DBAccessor m_db;
  std::shared_ptr<ObjectScene> m_objectScene;
  std::map<int, OnionPointSeries> m_series;
  std::map<int, std::shared_ptr<QX::Texture>> m_seriesLabels;
  InteractiveObjectPtr m_highlightedPoint;
  bool m_showPoints = true;
  int m_lastFrame = -1;
  std::pair<bool, bool> m_areMenusDirty{false, false};
  std::pair<bool, bool> m_isDragging{false, false};
  std::string m_lastSeriesHash;
  Core* m_core = nullptr;
};
