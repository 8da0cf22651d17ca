/*
 * Keeps the distance and angle measurements of a project in memory, mirrors them in its records
 * and shares them with the session client. The lists hold project coordinates, the records hold
 * voxel units, and the model matrix leads from project to scene coordinates, so most steps here
 * are conversions between the three. InjectDB fills the lists; edits then change a list, write its
 * records when writes are allowed, and send the whole list. Selections are indexes stamped with a
 * generation number, which goes up when a list shrinks or is replaced. Update takes over received
 * shared lists and reloads the project's own records once a session or a narration ends.
 */
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "core/core.h"
#include "foundation/measuringtoolmanager/detail/measurementkeys.h"
#include "interactiveobject/objectscene.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projectfileio/detail/binaryio.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "statesync/worldstate.h"

namespace Measurements {

namespace {

// A decimal number above 0 at key[at...]; at moves behind it.
bool ParseNumber(std::string_view key, size_t& at, int32_t& number) {
  // from_chars accepts no leading blank or plus sign and reports a number too large for int32_t as
  // an error, so "0", "-3" and "99999999999" all fail and at stays where it was.
  const char* first = key.data() + at;
  const char* last = key.data() + key.size();
  const std::from_chars_result result = std::from_chars(first, last, number);
  if (result.ec != std::errc() || number < 1) return false;
  at = static_cast<size_t>(result.ptr - key.data());
  return true;
}

}  // namespace

// Behind the prefix, "3::12" with twoNumbers gives first 3 and second 12, while "3" and "3::12x"
// fail. The outputs may already have been written when false comes back, so use them only after
// true.
bool ParseNumberedKey(std::string_view key, size_t prefixLength, bool twoNumbers, int32_t& first,
                      int32_t& second) {
  second = 0;
  size_t at = prefixLength;
  if (at > key.size() || !ParseNumber(key, at, first)) return false;
  if (twoNumbers) {
    if (key.substr(at, 2) != "::") return false;
    at += 2;
    if (!ParseNumber(key, at, second)) return false;
  }
  // The numbers must reach the end of the key; without twoNumbers, this is what turns "3::1" away.
  return at == key.size();
}

std::string AnchorKey(int measurement, int anchor) {
  return std::string(kDistanceFamily) + std::to_string(measurement) + "::" + std::to_string(anchor);
}

template <typename Record>
std::vector<Numbered<Record>> ReadNumbered(const ProjectIO::DBAccessor& db, const std::string& family,
                                           bool twoNumbers) {
  std::vector<Numbered<Record>> out;
  if (!db.IsOpen()) return out;
  const std::string prefix = db.ExperimentKey(family);
  for (ProjectIO::DBIterator it(db, prefix.c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    Numbered<Record> entry;
    if (!ParseNumberedKey(key, prefix.size(), twoNumbers, entry.first, entry.second)) {
      // The key is a view with no promised terminator, so its length is passed along with it.
      LOG_WITH_POSITION(LOG_WARNING, "The record %.*s has no number in its key; it is skipped",
                        static_cast<int>(key.size()), key.data());
      continue;
    }
    try {
      // The entry joins the list only after this succeeds, so a record that fails halfway is
      // dropped whole.
      QX::Deserialise(it.GetValueFile(), entry.record);
    } catch (const std::exception&) {
      LOG_WITH_POSITION(LOG_WARNING, "The record %.*s is unreadable (%zu bytes); it is skipped",
                        static_cast<int>(key.size()), key.data(), it.GetValueView().size());
      continue;
    }
    out.push_back(entry);
  }
  // Keys sort as text ("10" before "2"); records go by number.
  std::sort(out.begin(), out.end(), [](const Numbered<Record>& a, const Numbered<Record>& b) {
    // The second number decides only within one measurement. "1" and "01" both read as 1, both are
    // kept, and std::sort promises no order between them.
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return out;
}

// The template body is in this source file, so each record type that other source files read needs
// an instantiation here, or linking fails.
template std::vector<Numbered<Annotation::Anchor>> ReadNumbered(const ProjectIO::DBAccessor&, const std::string&,
                                                                bool);
template std::vector<Numbered<Annotation::AngleAnchor>> ReadNumbered(const ProjectIO::DBAccessor&,
                                                                     const std::string&, bool);

template <typename Record>
std::string RecordBytes(const Record& record) {
  // The bytes are copied by size, not up to a terminator, since a serialised float may contain
  // zero bytes.
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialise(file, record);
  return std::string(file.GetPointerConst(), file.GetSize());
}

template std::string RecordBytes(const Annotation::Anchor&);
template std::string RecordBytes(const Annotation::AngleAnchor&);

}  // namespace Measurements

using namespace Measurements;

// Removing the handles goes through m_core to the object scene, so a core that was given must
// still be alive here.
MeasuringToolManager::~MeasuringToolManager() { RemoveLabels(); }

MultiplayerClient* MeasuringToolManager::Client() const {
  return m_core ? m_core->GetMultiplayerClient() : nullptr;
}

// Leads from project to scene coordinates; without a core, project or transformation the two are
// taken as the same.
glm::mat4 MeasuringToolManager::CurrentModelMatrix() const {
  const BaseProject* project = m_core ? m_core->GetCurrentProject() : nullptr;
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  return transformation ? transformation->GetCorrectedTransform() : glm::mat4(1.0f);
}

// The angle at vertex between the arms to a and b. With vertex at the origin, a at (1,0,0) and b
// at (0,1,0), the dot product is 0 and the result 90 degrees.
float MeasuringToolManager::ComputeAngle(const glm::vec3& a, const glm::vec3& vertex, const glm::vec3& b) {
  const glm::vec3 toB = b - vertex;
  const glm::vec3 toA = a - vertex;
  const float lengthB = glm::length(toB);
  const float lengthA = glm::length(toA);
  // An arm without length has no direction and would divide by zero below. The negated comparison
  // also catches a NaN length, which "<= 0" would let through.
  if (!(lengthA > 0.0f) || !(lengthB > 0.0f)) return 0.0f;
  // Rounding can carry the cosine of (anti)parallel arms past 1.
  const float cosine = std::clamp(glm::dot(toB / lengthB, toA / lengthA), -1.0f, 1.0f);
  return std::acos(cosine) * kDegreesPerRadian;
}

// Points at x = 0, 3 and 7 get segment lengths 0, 3, 4 and cumulative lengths 0, 3, 7. Each sum
// builds on the one before, so the anchors must be visited in order.
void MeasuringToolManager::ComputeLengths(Measurement& anchors) {
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (i == 0) {
      anchors[i].segmentLength = 0.0f;
      anchors[i].cumulativeLength = 0.0f;
      continue;
    }
    anchors[i].segmentLength = glm::distance(anchors[i].position, anchors[i - 1].position);
    anchors[i].cumulativeLength = anchors[i - 1].cumulativeLength + anchors[i].segmentLength;
  }
}

// Makes the selections taken so far stale. Needed whenever indexes may point at something else:
// after an erase or a replaced list, but not after appending.
void MeasuringToolManager::NewGeneration() { ++m_generation; }

// Records.

void MeasuringToolManager::StoreAnchor(int measurement, int anchor, Anchor stored) {
  // The position must already be in voxel units. Whether writing is allowed is not asked here;
  // that is left to the caller.
  const std::optional<std::string> key = Annotation::FullKey(m_db, AnchorKey(measurement, anchor));
  if (key) m_db.Put(key->c_str(), RecordBytes(stored));
}

void MeasuringToolManager::StoreAngle(int number, const AngleAnchor& stored) {
  const std::optional<std::string> key = Annotation::FullKey(m_db, Annotation::RecordKey(kAngleFamily, number));
  if (key) m_db.Put(key->c_str(), RecordBytes(stored));
}

void MeasuringToolManager::StoreLabel(int number, const glm::vec3& position, const glm::vec3& voxelSize) {
  const std::optional<std::string> key = Annotation::FullKey(m_db, Annotation::RecordKey(kLabelFamily, number));
  // Unlike the anchor and angle stores, this one takes project coordinates and divides by itself;
  // a position divided beforehand would be scaled twice.
  if (key) m_db.PutVec3(*key, position / voxelSize);
}

void MeasuringToolManager::StoreCounter(const char* name, int value) { m_db.PutExperimentInt(name, value); }

int MeasuringToolManager::ReadCounter(const char* name) const {
  try {
    // A negative counter counts as 0. With 0, InjectDB takes over no measurements and no angles,
    // whatever records exist.
    return std::max(0, m_db.GetExperimentInt(name, 0));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The counter %s is unreadable (%s); 0 is used", name, error.what());
    return 0;
  }
}

void MeasuringToolManager::SendLengths() {
  // The whole list goes out, not the change, so this belongs after the edit is complete.
  if (MultiplayerClient* client = Client()) client->UpdateLengthMeasurements(m_measurements);
}

void MeasuringToolManager::SendAngles() {
  if (MultiplayerClient* client = Client()) client->UpdateAngleMeasurements(m_angles);
}

// Loading.

void MeasuringToolManager::ConvertOlderFamilies(int measurementCount, const glm::vec3& voxelSize) {
  // Each older record goes under the numbers of its older key; one that
  // cannot be converted (no numbers, a measurement past the count, a value
  // that does not read) keeps its older record.
  const size_t distancePrefix = m_db.ExperimentKey(kOlderDistanceFamily).size();
  // With a voxel size of 0.5, "measurements::2::3" at x = 10 becomes "distanceMeasurements::2::3"
  // at x = 20. The lengths are copied as they are, because InjectDB measures them again.
  const bool distances = m_db.ConvertSection(
      kOlderDistanceFamily,
      [&](std::string_view key, const Anchor& older) -> std::optional<std::pair<std::string, Anchor>> {
        int32_t t = 0;
        int32_t i = 0;
        if (!ParseNumberedKey(key, distancePrefix, true, t, i) || t > measurementCount) return std::nullopt;
        const std::optional<std::string> full = Annotation::FullKey(m_db, AnchorKey(t, i));
        if (!full) return std::nullopt;
        Anchor anchor = older;
        anchor.position /= voxelSize;
        return std::pair{*full, anchor};
      });
  if (!distances && m_db.IsOpen())
    LOG_WITH_POSITION(LOG_ERROR,
                      "The older distance measurements could not be converted; they stay as they are");
  const size_t anglePrefix = m_db.ExperimentKey(kOlderAngleFamily).size();
  const bool angles = m_db.ConvertSection(
      kOlderAngleFamily,
      [&](std::string_view key,
          const AngleAnchor& older) -> std::optional<std::pair<std::string, AngleAnchor>> {
        // Angles are converted whatever their counter says; the limit is applied on loading. The
        // copied angle value does not matter, since loading computes it anew.
        int32_t k = 0;
        int32_t unused = 0;
        if (!ParseNumberedKey(key, anglePrefix, false, k, unused)) return std::nullopt;
        const std::optional<std::string> full =
            Annotation::FullKey(m_db, Annotation::RecordKey(kAngleFamily, k));
        if (!full) return std::nullopt;
        AngleAnchor angle = older;
        angle.vertex /= voxelSize;
        angle.firstReference /= voxelSize;
        angle.secondReference /= voxelSize;
        return std::pair{*full, angle};
      });
  if (!angles && m_db.IsOpen())
    LOG_WITH_POSITION(LOG_ERROR,
                      "The older angle measurements could not be converted; they stay as they are");
}

// Also serves as a reload: Update passes m_db itself to drop what a session or narration left in
// the lists.
void MeasuringToolManager::InjectDB(const ProjectIO::DBAccessor& db) {
  m_db = db;
  m_measurements.clear();
  RemoveLabels();
  NewGeneration();

  const int measurementCount = ReadCounter(kMeasurementCounter);
  const glm::vec3 voxelSize = VoxelSize();
  // Must come before the reads below, so that records converted now are loaded in the same pass.
  ConvertOlderFamilies(measurementCount, voxelSize);

  // Only the numbers that have records are visited, so a damaged counter
  // costs nothing; gaps in the anchor numbers close up.
  const auto anchors = ReadNumbered<Anchor>(m_db, kDistanceFamily, true);
  const glm::mat4 model = CurrentModelMatrix();
  m_cachedModelMatrix = model;
  // The records are sorted by measurement and then anchor, so each measurement is one unbroken
  // run: 1::1, 1::2, 3::1, 3::2 gives a run for 1 and a run for 3.
  for (size_t first = 0; first < anchors.size();) {
    const int32_t t = anchors[first].first;
    size_t last = first;
    Measurement measurement;
    for (; last < anchors.size() && anchors[last].first == t; ++last) {
      Anchor anchor = anchors[last].record;
      anchor.position *= voxelSize;
      measurement.push_back(anchor);
    }
    // Moved on before the checks; otherwise a skipped run would be read again forever.
    first = last;
    // Numbers above the counter are not part of the project's list, and a single anchor has no
    // segment to measure.
    if (t > measurementCount || measurement.size() < 2) continue;
    // The stored lengths are not used; they are taken from the positions just scaled to project
    // coordinates.
    ComputeLengths(measurement);
    m_measurements.push_back(std::move(measurement));
    if (!m_core) continue;
    glm::vec3 p(0.0f);
    try {
      // A missing record gives the zero vector, which the test below takes as "no place stored".
      p = m_db.GetExperimentValue(Annotation::RecordKey(kLabelFamily, t), glm::vec3(0.0f)) * voxelSize;
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The label place of measurement %d is unreadable (%s); the default is used", t,
                        error.what());
    }
    if (p == glm::vec3(0.0f)) {
      // The default place is the last anchor, shifted by kLabelOffset along the scene's negative
      // z. The fourth component 0 makes the shift a direction, so the inverse matrix applies its
      // rotation and scale but not its translation; a model enlarged twofold halves the shift in
      // project coordinates.
      p = m_measurements.back().back().position +
          glm::vec3(glm::inverse(model) * glm::vec4(0.0f, 0.0f, -kLabelOffset, 0.0f));
    }
    CreateLabel(t, p, model);
  }

  m_angles.clear();
  const int angleCount = ReadCounter(kAngleCounter);
  for (const auto& [k, unused, record] : ReadNumbered<AngleAnchor>(m_db, kAngleFamily, false)) {
    // The records are in rising order, so the first number past the counter ends the list.
    if (k > angleCount) break;
    AngleAnchor angle = record;
    angle.vertex *= voxelSize;
    angle.firstReference *= voxelSize;
    angle.secondReference *= voxelSize;
    // Voxels need not be cubes, so an angle in voxel units can differ from the one shown. With
    // voxel size (1,1,2), arms (0,1,0) and (0,1,1) enclose 45 degrees in voxels but about 63.4
    // once scaled.
    angle.angle = ComputeAngle(angle.firstReference, angle.vertex, angle.secondReference);
    m_angles.push_back(angle);
  }
}

// Label handles.

void MeasuringToolManager::CreateLabel(int32_t labelNumber, const glm::vec3& p, const glm::mat4& model) {
  ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr;
  auto handle = std::make_shared<InteractivePointDualTransformation>(labelNumber);
  // The first transform is the place in the scene, the second the same place in project
  // coordinates. p comes in project coordinates, so only the first needs the model matrix.
  handle->SetPositionAndRotation(glm::vec3(model * glm::vec4(p, 1.0f)), glm::mat4(1.0f));
  handle->SetSecondTransform(p, glm::mat4(1.0f));
  handle->SetRadius(0.01f);
  handle->enabled = true;
  // The handle holds its callbacks, so they see it through a plain pointer;
  // RemoveLabels empties them before the manager goes.
  InteractivePointDualTransformation* raw = handle.get();
  // A drag moves the scene position, and the project position is derived from it. The matrix is
  // fetched on each call, since the project may have moved since the label was made.
  handle->SetOnTransformChanged([this, raw] {
    const glm::vec3 q(glm::inverse(CurrentModelMatrix()) * glm::vec4(raw->position, 1.0f));
    raw->SetSecondTransform(q, glm::mat4(1.0f));
  });
  const glm::vec3 voxelSize = VoxelSize();
  // The number is read at release, so a handle renumbered after a deletion stores under its new
  // number. The voxel size is the one from when the handle was made.
  handle->SetOnRelease([this, raw, voxelSize] { StoreLabel(raw->GetLabelNumber(), raw->GetSecondPosition(), voxelSize); });
  if (scene) scene->AddObject(handle, "Default");
  // Kept even without a scene, so that handles stay in step with measurements.
  m_labels.push_back(std::move(handle));
}

void MeasuringToolManager::RemoveLabelAt(size_t place) {
  InteractivePointDualTransformationPtr& handle = m_labels[place];
  // Others may still share the handle, and its callbacks capture this manager, so they are emptied
  // before it is let go.
  handle->SetOnTransformChanged({});
  handle->SetOnRelease({});
  if (ObjectScene* scene = m_core ? m_core->GetObjectScene() : nullptr) scene->RemoveObject(handle, "Default");
  // Last, because handle is a reference into this vector and no longer names the removed label
  // after the erase.
  m_labels.erase(m_labels.begin() + static_cast<std::ptrdiff_t>(place));
}

void MeasuringToolManager::RemoveLabels() {
  while (!m_labels.empty()) RemoveLabelAt(m_labels.size() - 1);
}

void MeasuringToolManager::RewriteLabelRecords() {
  const glm::vec3 voxelSize = VoxelSize();
  // The whole family goes first, so that no record survives under a number no longer used. Handles
  // numbered 1 and 3 come out as 1 and 2.
  m_db.DeleteSection(kLabelFamily);
  for (size_t place = 0; place < m_labels.size(); ++place) {
    const int32_t number = static_cast<int32_t>(place + 1);
    m_labels[place]->SetLabelNumber(number);
    StoreLabel(number, m_labels[place]->GetSecondPosition(), voxelSize);
  }
}

// Editing.

void MeasuringToolManager::AddMeasurement(std::vector<glm::vec3> points, std::vector<float> lengths) {
  // Records count from 1, so the new measurement's number is the list size before it is appended,
  // plus one.
  const int n = static_cast<int>(m_measurements.size()) + 1;
  const bool writes = WritesAllowed();
  const glm::vec3 voxelSize = writes ? VoxelSize() : glm::vec3(1.0f);
  Measurement measurement;
  measurement.reserve(points.size());
  float cumulative = 0.0f;
  for (size_t i = 0; i < points.size(); ++i) measurement.push_back({points[i], 0.0f, 0.0f});
  if (lengths.size() != points.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "A measurement of %zu points came with %zu lengths; they are measured again",
                      points.size(), lengths.size());
    ComputeLengths(measurement);
  } else {
    // Matching lengths are taken as given, not measured: 0, 3, 4 yields cumulative lengths 0, 3,
    // 7.
    for (size_t i = 0; i < points.size(); ++i) {
      cumulative += lengths[i];
      measurement[i].segmentLength = lengths[i];
      measurement[i].cumulativeLength = cumulative;
    }
  }
  if (writes) {
    for (size_t i = 0; i < measurement.size(); ++i) {
      // A copy is scaled for the record; the list keeps project coordinates. The lengths are
      // stored unscaled.
      Anchor stored = measurement[i];
      stored.position /= voxelSize;
      StoreAnchor(n, static_cast<int>(i + 1), stored);
    }
  }
  m_measurements.push_back(std::move(measurement));
  // Written after the anchors: loading ignores numbers above the counter, so a measurement broken
  // off before this point is not loaded half finished.
  if (writes) StoreCounter(kMeasurementCounter, n);
  SendLengths();
}

void MeasuringToolManager::AddMeasurementLabel(const glm::vec3& position) {
  const MultiplayerClient* client = Client();
  if (client && client->IsActiveState()) return;
  // Only the newest measurement can get a label, and only if all before it have one, because a
  // handle is found by place. With 3 measurements, 2 handles pass and the new one is number 3; 1
  // handle would put it in the wrong place. Call this after AddMeasurement.
  if (m_labels.size() + 1 != m_measurements.size()) return;
  if (!m_core) return;
  const glm::mat4 model = CurrentModelMatrix();
  // The offset is added in scene coordinates, so it does not change with the project's size or
  // rotation; the result is then taken back to project coordinates.
  const glm::vec3 w = glm::vec3(model * glm::vec4(position, 1.0f)) + glm::vec3(0.0f, 0.0f, -kLabelOffset);
  const glm::vec3 q(glm::inverse(model) * glm::vec4(w, 1.0f));
  const int32_t number = static_cast<int32_t>(m_measurements.size());
  CreateLabel(number, q, model);
  if (WritesAllowed()) StoreLabel(number, q, VoxelSize());
}

void MeasuringToolManager::AddAngle(const glm::vec3& firstReference, const glm::vec3& vertex,
                                    const glm::vec3& secondReference) {
  // The record starts with the vertex, while the parameters have it in the middle.
  m_angles.push_back({vertex, firstReference, secondReference, ComputeAngle(firstReference, vertex, secondReference)});
  if (WritesAllowed()) {
    const glm::vec3 s = VoxelSize();
    AngleAnchor stored{vertex / s, firstReference / s, secondReference / s, 0.0f};
    // This value belongs to the voxel coordinates beside it and may differ from the one in the
    // list.
    stored.angle = ComputeAngle(stored.firstReference, stored.vertex, stored.secondReference);
    const int count = static_cast<int>(m_angles.size());
    StoreAngle(count, stored);
    StoreCounter(kAngleCounter, count);
  }
  SendAngles();
}

// Selections.

bool MeasuringToolManager::IsSelectionCurrent(const MeasurementSelection& s) const {
  // Checked before the indexes: after an erase an old index may still be in range yet name another
  // point.
  if (s.generation != m_generation) return false;
  if (s.kind == 1) {
    return s.measurement >= 0 && static_cast<size_t>(s.measurement) < m_measurements.size() && s.anchor >= 0 &&
           static_cast<size_t>(s.anchor) < m_measurements[static_cast<size_t>(s.measurement)].size();
  }
  if (s.kind == 2) {
    return s.angle >= 0 && static_cast<size_t>(s.angle) < m_angles.size() && s.point >= 1 && s.point <= 3;
  }
  return false;
}

const MeasuringToolManager::MeasurementSelection& MeasuringToolManager::SelectNearestPoint(
    const glm::vec3& handPosition, BaseProject* project, uint8_t hand) {
  const ITransformation* transformation = project ? project->GetTransformation() : nullptr;
  const glm::mat4 model = transformation ? transformation->GetCorrectedTransform() : glm::mat4(1.0f);
  const auto distance = [&](const glm::vec3& p) {
    return glm::distance(handPosition, glm::vec3(model * glm::vec4(p, 1.0f)));
  };
  // Starting from the limit with a strict comparison means a point exactly at kSelectionDistance
  // is not picked, and of equally near points the first one found wins, measurements before
  // angles.
  float best = kSelectionDistance;
  MeasurementSelection candidate;
  for (size_t m = 0; m < m_measurements.size(); ++m) {
    for (size_t a = 0; a < m_measurements[m].size(); ++a) {
      const float d = distance(m_measurements[m][a].position);
      if (d < best) {
        best = d;
        candidate = {1, static_cast<int32_t>(m), static_cast<int32_t>(a), -1, 0, m_generation};
      }
    }
  }
  for (size_t k = 0; k < m_angles.size(); ++k) {
    const glm::vec3 points[3] = {m_angles[k].vertex, m_angles[k].firstReference, m_angles[k].secondReference};
    for (int32_t p = 0; p < 3; ++p) {
      const float d = distance(points[p]);
      if (d < best) {
        best = d;
        // The point number is 1 for the vertex, 2 for the first reference and 3 for the second;
        // GetSelectedPoint and MoveSelectedPoint rely on this order.
        candidate = {2, -1, -1, static_cast<int32_t>(k), p + 1, m_generation};
      }
    }
  }
  MeasurementSelection& record = m_selections[hand == 0 ? 0 : 1];
  // Also overwritten when nothing is in range, so a miss drops the hand's former selection. Any
  // hand value other than 0 uses the second place.
  record = candidate;
  m_anySelected = m_selections[0].kind != 0 || m_selections[0].point != 0 || m_selections[1].kind != 0 ||
                  m_selections[1].point != 0;
  return record;
}

void MeasuringToolManager::ClearSelection(uint8_t hand) { m_selections[hand == 0 ? 0 : 1] = {}; }

bool MeasuringToolManager::GetSelectedPoint(uint8_t hand, glm::vec3& position) const {
  const MeasurementSelection& s = m_selections[hand == 0 ? 0 : 1];
  // On false, position is left untouched.
  if (!IsSelectionCurrent(s)) return false;
  if (s.kind == 1) {
    position = m_measurements[static_cast<size_t>(s.measurement)][static_cast<size_t>(s.anchor)].position;
  } else {
    const AngleAnchor& angle = m_angles[static_cast<size_t>(s.angle)];
    position = s.point == 1 ? angle.vertex : s.point == 2 ? angle.firstReference : angle.secondReference;
  }
  return true;
}

// Changes only the lists in memory, which suits repeated calls during a drag; SaveAllMeasurements
// writes and sends the result.
bool MeasuringToolManager::MoveSelectedPoint(uint8_t hand, const glm::vec3& position) {
  const MeasurementSelection& s = m_selections[hand == 0 ? 0 : 1];
  if (!IsSelectionCurrent(s)) return false;
  if (s.kind == 1) {
    Measurement& measurement = m_measurements[static_cast<size_t>(s.measurement)];
    measurement[static_cast<size_t>(s.anchor)].position = position;
    // Moving one anchor changes up to two segments and every cumulative length from there on, so
    // all are measured again.
    ComputeLengths(measurement);
  } else {
    AngleAnchor& angle = m_angles[static_cast<size_t>(s.angle)];
    glm::vec3& point = s.point == 1 ? angle.vertex : s.point == 2 ? angle.firstReference : angle.secondReference;
    point = position;
    angle.angle = ComputeAngle(angle.firstReference, angle.vertex, angle.secondReference);
  }
  return true;
}

void MeasuringToolManager::DeleteSelected(uint8_t hand) {
  const MeasurementSelection s = m_selections[hand == 0 ? 0 : 1];
  if (!IsSelectionCurrent(s)) return;
  if (s.kind == 1) {
    // The number counts from 1, as in the records, and the handle's place is one less.
    const size_t k = static_cast<size_t>(s.measurement) + 1;
    m_measurements.erase(m_measurements.begin() + s.measurement);
    NewGeneration();
    const size_t formerHandles = m_labels.size();
    // Measurements made in a session have no handle, so there may be no label to remove.
    if (k <= formerHandles) {
      RemoveLabelAt(k - 1);
      for (size_t place = k - 1; place < m_labels.size(); ++place)
        m_labels[place]->SetLabelNumber(static_cast<int32_t>(place + 1));
      if (WritesAllowed()) {
        // With 4 handles and measurement 2 deleted, records 2, 3 and 4 go, and the two handles
        // left behind it are stored again as 2 and 3. Clearing up to the former count keeps number
        // 4 from lingering.
        for (size_t number = k; number <= formerHandles; ++number)
          m_db.Delete(Annotation::RecordKey(kLabelFamily, static_cast<int32_t>(number)).c_str());
        const glm::vec3 voxelSize = VoxelSize();
        for (size_t place = k - 1; place < m_labels.size(); ++place)
          StoreLabel(static_cast<int>(place + 1), m_labels[place]->GetSecondPosition(), voxelSize);
      }
    }
  } else {
    m_angles.erase(m_angles.begin() + s.angle);
    NewGeneration();
  }
  // Later measurements or angles have moved down by one, so all records are written anew under
  // their new numbers.
  SaveAllMeasurements();
}

void MeasuringToolManager::SaveAllMeasurements() {
  if (WritesAllowed()) {
    m_db.DeleteSection(kDistanceFamily);
    StoreCounter(kMeasurementCounter, 0);
    // AddMeasurement takes its number from the list size, so the list must be empty for numbering
    // to restart at 1. The order stays the same, which is why selections remain valid without a
    // new generation.
    std::vector<Measurement> measurements = std::move(m_measurements);
    m_measurements.clear();
    for (const Measurement& measurement : measurements) {
      std::vector<glm::vec3> points;
      std::vector<float> lengths;
      for (const Anchor& anchor : measurement) {
        points.push_back(anchor.position);
        // One length for each point, so AddMeasurement keeps these values instead of measuring
        // again.
        lengths.push_back(anchor.segmentLength);
      }
      AddMeasurement(std::move(points), std::move(lengths));
    }
    m_db.DeleteSection(kAngleFamily);
    StoreCounter(kAngleCounter, 0);
    std::vector<AngleAnchor> angles = std::move(m_angles);
    m_angles.clear();
    for (const AngleAnchor& angle : angles) AddAngle(angle.firstReference, angle.vertex, angle.secondReference);
    // Measurements are numbered by place now; their labels must follow, or
    // a label would come back on another measurement. A manager without a
    // session has no handles and leaves the labels alone.
    if (m_core) RewriteLabelRecords();
  }
  // When writes are not allowed the block above is skipped, and these calls alone pass the edit on
  // to the session.
  SendAngles();
  SendLengths();
}

void MeasuringToolManager::UndoLastMeasurement() {
  if (WritesAllowed()) {
    const int n = static_cast<int>(m_measurements.size());
    // The closing "::" limits the delete to this measurement; without it, number 1 would also
    // match 10 and 11.
    m_db.DeleteSection((std::string(kDistanceFamily) + std::to_string(n) + "::").c_str());
    StoreCounter(kMeasurementCounter, std::max(0, n - 1));
    m_db.Delete(Annotation::RecordKey(kLabelFamily, n).c_str());
  }
  // Only the removed measurement's own handle goes: handle i belongs to
  // measurement i, and a measurement made in a session has none.
  if (!m_measurements.empty()) {
    // The last measurement has a handle only if there are at least as many handles as
    // measurements. With 3 measurements and 2 handles, both handles stay.
    if (m_labels.size() >= m_measurements.size()) RemoveLabelAt(m_measurements.size() - 1);
    m_measurements.pop_back();
    NewGeneration();
  }
  SendLengths();
}

void MeasuringToolManager::UndoLastAngle() {
  if (WritesAllowed()) {
    const int n = static_cast<int>(m_angles.size());
    m_db.DeleteSection(Annotation::RecordKey(kAngleFamily, n).c_str());
    StoreCounter(kAngleCounter, std::max(0, n - 1));
  }
  if (!m_angles.empty()) {
    m_angles.pop_back();
    NewGeneration();
  }
  SendAngles();
}

void MeasuringToolManager::ClearMeasurements() {
  m_measurements.clear();
  NewGeneration();
  RemoveLabels();
  // When writes are not allowed the records survive, and the reload in Update brings the
  // measurements back after the session.
  if (WritesAllowed()) {
    m_db.DeleteSection(kDistanceFamily);
    StoreCounter(kMeasurementCounter, 0);
    m_db.DeleteSection(kLabelFamily);
  }
  SendLengths();
}

void MeasuringToolManager::ClearAngles() {
  m_angles.clear();
  NewGeneration();
  if (WritesAllowed()) {
    m_db.DeleteSection(kAngleFamily);
    StoreCounter(kAngleCounter, 0);
  }
  SendAngles();
}

// Shared state.

// Both lists are read whole before either is replaced: a damaged state
// from a peer is logged and changes nothing.
void MeasuringToolManager::FollowSharedState() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!m_followSharedState || !world || !world->IsDirty()) return;
  const StateSync::LargeRecordStore& store = world->GetLargeRecordStore();
  std::vector<AngleAnchor> angles;
  std::vector<Measurement> measurements;
  try {
    store.Read(StateSync::LargeRecordStore::ANGLE_MEASUREMENTS, angles);
    store.Read(StateSync::LargeRecordStore::LENGTH_MEASUREMENTS, measurements);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The shared measurements are unreadable (%s); they are ignored", error.what());
    return;
  }
  // Both reads have succeeded by now, so the two lists change together.
  m_angles = std::move(angles);
  m_measurements = std::move(measurements);
  NewGeneration();
  // The handles belonged to the replaced measurements; received ones get none, and the label
  // records stay untouched.
  RemoveLabels();
}

void MeasuringToolManager::Update(GeometryRenderer* renderer, BaseProject* project, LabelTextureFactory* labels) {
  if (m_core) {
    FollowSharedState();
    const MultiplayerClient* client = Client();
    const bool connected = client && client->GetState() == MultiplayerClient::Connected;
    const NarrationPlayer* player = m_core->GetNarrationPlayer();
    const bool playing =
        player && (player->GetState() == NarrationPlayer::Playing || player->GetState() == NarrationPlayer::Paused);
    // Acts only in the frame where a connection or narration ends. A paused narration counts as
    // playing, so pausing does not reload. Coming after FollowSharedState, the project's own
    // records win if both happen in one frame.
    if ((m_wasConnected && !connected) || (m_wasPlaying && !playing)) InjectDB(m_db);
    m_wasConnected = connected;
    m_wasPlaying = playing;
  }
  if (renderer) Draw(*renderer, project, labels);
}
