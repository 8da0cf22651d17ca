// MeasuringToolManager: the distance and angle measurements of one project.
// A distance measurement is a polyline of anchors measured along the line;
// an angle measurement is three points and the angle at the middle one.
// Each distance measurement has a grabbable label handle (measurement i,
// handle i) while the project is not in a shared session; the manager also
// keeps the scale bar, a three-axis ruler beside the volume.
//
// Records live in the project's metadata database under the current
// experiment, in voxel units: "distanceMeasurements::<m>::<a>" (20 bytes),
// "angleMeasurements::<k>" (40 bytes), "measurementsLabelPos::<m>" (12
// bytes) and the raw int32 counters "numberOfMeasurements" and
// "numberOfAngles". Loading converts the older "measurements::" and
// "angles::" families once (a record that cannot be converted, such as a
// measurement past the counter, keeps its older key). Lengths and angles are computed again on
// loading, never read back. Stores and deletes are skipped while "demoMode"
// is on or the session client is connected or recording; a released label
// still stores its place.
//
// Every edit sends the whole list to the session (records 514 and 513); a
// received state replaces both lists unless a drag holds them, and the end
// of a session or a narration playback reloads them from the database.
//
// A hand's selection names its point by place in the lists and by the
// lists' generation; anything that rebuilds or reorders the lists starts a
// new generation, so an older selection selects nothing.
//
// Threads: the thread that drives the project. The object scene locks
// itself; the manager takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/annotationrecords/annotationrecords.h"
#include "interactiveobject/interactivepointdualtransformation.h"
#include "projectfileio/coordinateframe.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class GeometryRenderer;
class LabelTextureFactory;
class MultiplayerClient;

class MeasuringToolManager {
 public:
  using Anchor = Annotation::Anchor;
  using AngleAnchor = Annotation::AngleAnchor;
  using Measurement = std::vector<Anchor>;
  using BoolPair = std::pair<bool, bool>;

  // What a hand has selected. kind 1: anchor `anchor` of distance
  // measurement `measurement`; kind 2: point `point` (1 vertex, 2 first
  // reference, 3 second reference) of angle `angle`; kind 0: nothing.
  struct MeasurementSelection {
    int32_t kind = 0;
    int32_t measurement = -1;
    int32_t anchor = -1;
    int32_t angle = -1;
    int32_t point = 0;
    uint64_t generation = 0;
  };

  // The float32 constant of the angle rule (bits 0x42652EE2).
  static constexpr float kDegreesPerRadian = 57.295784f;
  // A label sits this far below its anchor, in scene units.
  static constexpr float kLabelOffset = 0.012f;
  // Hands select points nearer than this, in scene units.
  static constexpr float kSelectionDistance = 0.01f;

  MeasuringToolManager() = default;
  // Removes the label handles from the object scene.
  ~MeasuringToolManager();
  MeasuringToolManager(const MeasuringToolManager&) = delete;
  MeasuringToolManager& operator=(const MeasuringToolManager&) = delete;

  void InjectCore(Core* core) { m_core = core; }
  // Takes the accessor and loads both lists (and, with a session, the label
  // handles) from the current experiment.
  void InjectDB(const ProjectIO::DBAccessor& db);

  // The angle at vertex between the arms to a and b, 0 to 180 degrees; 0
  // for an arm of length 0.
  static float ComputeAngle(const glm::vec3& a, const glm::vec3& vertex, const glm::vec3& b);
  // Sets the segment and cumulative lengths along the anchors.
  static void ComputeLengths(Measurement& anchors);

  // Editing; positions in project coordinates.
  void AddMeasurement(std::vector<glm::vec3> points, std::vector<float> lengths);
  // The newest measurement's label handle, when it is the only one without.
  void AddMeasurementLabel(const glm::vec3& position);
  void AddAngle(const glm::vec3& firstReference, const glm::vec3& vertex, const glm::vec3& secondReference);
  // handPosition in scene coordinates, placed by the project's transformation.
  const MeasurementSelection& SelectNearestPoint(const glm::vec3& handPosition, BaseProject* project, uint8_t hand);
  void ClearSelection(uint8_t hand);
  void DeleteSelected(uint8_t hand);
  // The hand's selected point, false when it selects nothing (any more).
  bool GetSelectedPoint(uint8_t hand, glm::vec3& position) const;
  // Moves the hand's selected point and measures its measurement again;
  // false (nothing changed) when it selects nothing (any more).
  bool MoveSelectedPoint(uint8_t hand, const glm::vec3& position);
  bool IsSelectionCurrent(const MeasurementSelection& selection) const;
  const MeasurementSelection& GetSelection(uint8_t hand) const { return m_selections[hand == 0 ? 0 : 1]; }
  bool GetIsAnySelected() const { return m_anySelected; }

  // Stores both lists again, numbered by place, with the label records.
  void SaveAllMeasurements();
  void UndoLastMeasurement();
  void UndoLastAngle();
  void ClearMeasurements();
  void ClearAngles();
  void RemoveLabels();

  const std::vector<Measurement>& GetMeasurements() const { return m_measurements; }
  const std::vector<AngleAnchor>& GetAngles() const { return m_angles; }
  const std::vector<InteractivePointDualTransformationPtr>& GetLabelHandles() const { return m_labels; }

  bool GetShowMeasurements() const { return m_showMeasurements; }
  void SetShowMeasurements(bool show) { m_showMeasurements = show; }
  bool GetIsAngleMode() const { return m_angleMode; }
  void SetIsAngleMode(bool angleMode) { m_angleMode = angleMode; }
  const glm::vec3& GetScaleBarPosition() const { return m_scaleBarPosition; }
  void SetScaleBarPosition(const glm::vec3& position) { m_scaleBarPosition = position; }
  float GetScaleBarLength() const { return m_scaleBarLength; }
  bool GetIsScaleBarHighlighted() const { return m_scaleBarHighlighted; }
  void SetIsScaleBarHighlighted(bool highlighted) { m_scaleBarHighlighted = highlighted; }
  void SetFollowSharedState(bool follow) { m_followSharedState = follow; }
  bool GetFollowSharedState() const { return m_followSharedState; }
  BoolPair GetAreMenusDirty() const { return m_areMenusDirty; }
  // Low byte: the first hand's flag; high byte: the second's.
  void SetAreMenusDirty(uint16_t dirty) { m_areMenusDirty = {(dirty & 0xFF) != 0, (dirty >> 8) != 0}; }

  // Once per frame: follows the shared state, reloads after a session or a
  // playback ended, then draws into renderer.
  void Update(GeometryRenderer* renderer, BaseProject* project, LabelTextureFactory* labels);
  void DrawScaleBar(GeometryRenderer& renderer, BaseProject* project, LabelTextureFactory* labels);
  // maxCorner: the project box's maximum corner.
  void PlaceScaleBar(const glm::vec3& maxCorner);

  // The label texts.
  static std::string ScaleBarText(float length, const std::string& unit);
  static std::string DistanceText(float length, const std::string& unit);
  static std::string AngleText(float degrees);

  // Files (paths as given). The exports write the coordinates of frame and
  // answer false when the file cannot be written (an older file stays).
  bool DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  bool DumpJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) const;
  // Replace the stored distance measurements (CSV) or both lists (JSON).
  // Both read the coordinates of frame, the frame the exports write, so an
  // export imported in the same frame gives back the same positions. A file
  // that cannot be read or holds something else changes nothing and answers
  // false.
  bool IngestCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  bool IngestJSON(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);

 private:
  MultiplayerClient* Client() const;
  bool WritesAllowed() const { return Annotation::WritesAllowed(Client()); }
  glm::vec3 VoxelSize() const { return Annotation::ReadVoxelSize(m_db); }
  // The session's current project's model matrix, the identity without one.
  glm::mat4 CurrentModelMatrix() const;
  void SendLengths();
  void SendAngles();
  void StoreAnchor(int measurement, int anchor, Anchor stored);
  void StoreAngle(int number, const AngleAnchor& stored);
  void StoreLabel(int number, const glm::vec3& position, const glm::vec3& voxelSize);
  void StoreCounter(const char* name, int value);
  int ReadCounter(const char* name) const;
  // A label handle for measurement `index` at p (project coordinates).
  void CreateLabel(int32_t labelNumber, const glm::vec3& p, const glm::mat4& model);
  void RemoveLabelAt(size_t place);
  // Stores every handle's place under its number (1 + its place).
  void RewriteLabelRecords();
  void ConvertOlderFamilies(int measurementCount, const glm::vec3& voxelSize);
  void FollowSharedState();
  void Draw(GeometryRenderer& renderer, BaseProject* project, LabelTextureFactory* labels);
  void NewGeneration();
  void StoreMeasurementsAsImported(const std::vector<Measurement>& measurements);

  Core* m_core = nullptr;
  std::vector<Measurement> m_measurements;
  std::vector<AngleAnchor> m_angles;
  glm::vec3 m_scaleBarPosition{0.0f};
  float m_scaleBarLength = 0.0f;
  bool m_scaleBarHighlighted = false;
  bool m_showMeasurements = true;
  ProjectIO::DBAccessor m_db;
  bool m_angleMode = false;
  MeasurementSelection m_selections[2];
  bool m_anySelected = false;
  bool m_wasConnected = false;
  bool m_wasPlaying = false;
  bool m_followSharedState = true;
  BoolPair m_areMenusDirty{false, false};
  std::vector<InteractivePointDualTransformationPtr> m_labels;
  glm::mat4 m_cachedModelMatrix{1.0f};
  // Starts at 1, so an empty selection (generation 0) never matches.
  uint64_t m_generation = 1;
};
