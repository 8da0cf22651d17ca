// MeshReviewPointManager: the coloured markers a user paints on the meshes
// under review, grouped into strokes that can be undone, and the review kept
// as one JSON record "<experiment>::meshReview" (see
// docs/mesh_review_record.md). A reviewed mesh is a tag record of the mesh
// manager (its name, grade and review seconds); markers are in mesh-set
// space, the space the mesh set's local transform carries into the project.
//
// Nothing is loaded at InjectDB: the review tool calls LoadFromDB when a
// review begins. Changes mark the record dirty; Update writes it while the
// project's mesh set is in review mode, also in demo mode and in a session.
// A malformed record is refused whole (logged) and the markers held stay.
//
// Threads: the frame thread only (the tool's events and the project update).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>
#include <json/forwards.h>

#include "projectfileio/dbaccessor.h"

class BaseProject;
class GeometryRenderer;
class MeshTag;

class MeshReviewPointManager {
 public:
  struct PointMarker {
    glm::vec3 position{0.0f};
    glm::vec3 direction{0.0f};  // (0, 0, 0) when none was given
    int32_t color = 0;          // 0-6 drawn colours, 7 eraser
    int32_t id = 0;
  };
  static_assert(sizeof(PointMarker) == 32, "a marker is 32 bytes");
  using Mesh = std::shared_ptr<MeshTag>;

  // The colour of "no marker" in search results, and the eraser's.
  static constexpr int32_t kNoMarkerColor = 9;
  static constexpr int32_t kEraserColor = 7;
  static constexpr const char* kRecordKey = "meshReview";

  MeshReviewPointManager() = default;

  // Keeps the accessor; loads nothing.
  void InjectDB(const ProjectIO::DBAccessor& db);
  // Imports the stored record; false when it is absent, lacks "meshReview"
  // or is malformed (logged).
  bool LoadFromDB(BaseProject* project);
  // Replaces the markers, grades and review times of the named meshes; false
  // (logged, nothing changed) when a value has the wrong type.
  bool ImportJSON(const Json::Value& document, BaseProject* project);
  Json::Value ExportJSON() const;

  void AddMarker(const glm::vec3& position, int32_t color, const Mesh& mesh);
  void AddMarkerWithDirection(const glm::vec3& position, const glm::vec3& direction, int32_t color,
                              const Mesh& mesh);
  // From the current mesh of the project's mesh set.
  void RemoveMarker(const PointMarker& marker, BaseProject* project);
  void RemoveMarkerFromMesh(const PointMarker& marker, const Mesh& mesh);

  // Files the open stroke under the id of the mesh's last marker.
  void CloseBatch(const Mesh& mesh);
  // Removes the stroke filed under the id of the mesh's last marker.
  void UndoLastBatch(const Mesh& mesh, BaseProject* project);

  // The marker of the current mesh nearest to position (the first of equals),
  // direction cleared; colour 9 and id -1 when there is none.
  PointMarker FindNearestMarker(const glm::vec3& position, BaseProject* project) const;

  // One more marker of that colour placed (position unused); the counts are
  // the session's, never stored.
  void CountLabel(const glm::vec3& position, int32_t color);
  int32_t GetLabelCount(int32_t color) const;

  void SetDirty(bool dirty) { m_dirty = dirty; }
  bool GetDirty() const { return m_dirty; }
  // Red, green, blue (0-255) of a marker colour; black for an unknown id.
  static glm::ivec3 GetColorByID(int id);
  float GetPointRadius() const { return m_pointRadius; }
  // The mesh's markers in order (empty when it has no list).
  std::vector<PointMarker> GetMarkers(const Mesh& mesh) const;

  // Per frame: draws the current mesh's markers and writes a dirty record,
  // only while the project's mesh set is in review mode.
  void Update(GeometryRenderer* renderer, BaseProject* project);

 private:
  static Mesh CurrentMesh(BaseProject* project);

  int32_t m_nextMarkerId = 0;
  bool m_dirty = false;
  std::map<int32_t, std::vector<PointMarker>> m_batchHistory;
  std::vector<PointMarker> m_openBatch;
  std::map<Mesh, std::vector<PointMarker>> m_markers;
  std::map<int32_t, int32_t> m_labelCounts;
  float m_pointRadius = 0.005f;
  std::shared_ptr<ProjectIO::DBAccessor> m_db;
};
