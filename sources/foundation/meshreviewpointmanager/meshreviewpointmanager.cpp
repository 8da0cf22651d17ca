/*
 * Holds a marker list for each mesh and moves it to and from a JSON record. New markers go both
 * into their mesh's list and into one open batch; CloseBatch files that batch under the id of the
 * mesh's last marker, which is where UndoLastBatch looks for it. Import parses the whole document
 * first and only then replaces the held state, adding markers by the same path as painting.
 * Changes set a dirty flag, and Update, called per frame, draws the current mesh's markers and
 * stores the export while the flag is set.
 */
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"

#include <json/json.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "configsettings/configmanager.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

namespace {

// Indexed by the grade number and also written to the record as text, so changing a name makes
// stored grades read back as Unreviewed.
constexpr const char* kGradeNames[] = {"Unreviewed", "Good", "Bad"};

const char* GradeName(int32_t grade) { return grade == 1 || grade == 2 ? kGradeNames[grade] : kGradeNames[0]; }

int32_t GradeOf(const std::string& text) {
  if (text == kGradeNames[1]) return 1;
  if (text == kGradeNames[2]) return 2;
  return 0;
}

bool HasDirection(const glm::vec3& direction) { return direction != glm::vec3(0.0f); }

// Sets removed only to true, so the caller must start it at false. An id that is not in the list
// changes nothing.
void RemoveFirstWithId(std::vector<MeshReviewPointManager::PointMarker>& list, int32_t id, bool* removed) {
  const auto it = std::find_if(list.begin(), list.end(), [id](const auto& m) { return m.id == id; });
  if (it == list.end()) return;
  list.erase(it);
  if (removed) *removed = true;
}

// One mesh of a document, read whole before anything changes.
struct ImportedEntry {
  MeshReviewPointManager::Mesh mesh;
  int32_t grade = 0;
  float reviewTime = 0.0f;
  std::vector<MeshReviewPointManager::PointMarker> markers;  // ids not yet given
};

// The elements of a member that holds an array or object, else none.
std::vector<const Json::Value*> Elements(const Json::Value& list) {
  // The pointers refer into the given value, which must outlive them. A null member, as the export
  // writes for a mesh without markers, gives an empty result.
  std::vector<const Json::Value*> out;
  if (!list.isArray() && !list.isObject()) return out;
  for (const Json::Value& element : list) out.push_back(&element);
  return out;
}

}  // namespace

void MeshReviewPointManager::InjectDB(const ProjectIO::DBAccessor& db) {
  m_db = std::make_shared<ProjectIO::DBAccessor>(db);
}

bool MeshReviewPointManager::LoadFromDB(BaseProject* project) {
  if (!m_db || !m_db->IsOpen()) return false;
  const std::string key = m_db->ExperimentKey(kRecordKey);
  Json::Value document;
  try {
    document = m_db->GetJson(key, Json::Value());
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mesh review record %s is damaged: %s", key.c_str(), error.what());
    return false;
  }
  // ImportJSON takes a document without the key as an empty review and would clear the markers
  // held, so such a record is turned away here.
  if (!document.isObject() || !document.isMember(kRecordKey)) return false;
  return ImportJSON(document, project);
}

bool MeshReviewPointManager::ImportJSON(const Json::Value& document, BaseProject* project) {
  std::map<std::string, std::shared_ptr<MeshTag>> meshes;
  if (MeshManager* manager = project ? project->GetMeshManager() : nullptr) meshes = manager->GetTags();

  std::vector<ImportedEntry> entries;
  try {
    // Member access on a value that is neither object nor null throws in JsonCpp, hence the test.
    // The document is const, so looking up a missing key yields null and adds nothing.
    const Json::Value& review = document.isObject() ? document[kRecordKey] : Json::Value::nullSingleton();
    for (const Json::Value* element : Elements(review)) {
      const auto found = meshes.find((*element)["label"].asString());
      // Entries are matched by name; one whose mesh the project does not have is skipped without
      // failing the import. Without a project every entry is skipped, yet the markers held are
      // still cleared.
      if (found == meshes.end() || !found->second) continue;
      ImportedEntry entry;
      entry.mesh = found->second;
      entry.grade = GradeOf((*element)["grade"].asString());
      for (const Json::Value* item : Elements((*element)["pointMarkers"])) {
        const Json::Value& m = *item;
        PointMarker marker;
        // Absent members read as null, which JsonCpp converts to 0, so only a value that cannot be
        // converted throws and refuses the document.
        marker.color = m["color"].asInt();
        marker.position = glm::vec3(m["x"].asFloat(), m["y"].asFloat(), m["z"].asFloat());
        if (m.isMember("direction_x")) {
          marker.direction =
              glm::vec3(m["direction_x"].asFloat(), m["direction_y"].asFloat(), m["direction_z"].asFloat());
        }
        entry.markers.push_back(marker);
      }
      entry.reviewTime = (*element)["reviewTime"].asFloat();
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mesh review is malformed and was not imported: %s", error.what());
    return false;
  }

  // Ids start again at 0, so the undo history must go with them: a stroke filed earlier under id 5
  // would otherwise be found for the new marker 5. The lists are emptied but their keys stay, so
  // meshes missing from the document are still exported, with the grades they had.
  m_nextMarkerId = 0;
  for (auto& [mesh, list] : m_markers) list.clear();
  m_batchHistory.clear();
  m_openBatch.clear();
  for (const ImportedEntry& entry : entries) {
    entry.mesh->m_reviewState = entry.grade;
    // Every matched mesh gets a list, so a graded mesh without markers is
    // written back with its grade.
    m_markers[entry.mesh];
    // Gives the ids in document order and marks the record dirty, so an import with markers is
    // written back by a later Update. If two entries name the same mesh, their markers add up and
    // the last grade and time win.
    for (const PointMarker& m : entry.markers) AddMarkerWithDirection(m.position, m.direction, m.color, entry.mesh);
    entry.mesh->m_reviewSeconds = entry.reviewTime;
  }
  // Imported markers are no stroke of the user's: the first undo after an
  // import must not take them all.
  m_openBatch.clear();
  return true;
}

Json::Value MeshReviewPointManager::ExportJSON() const {
  Json::Value document(Json::objectValue);
  Json::Value& review = document[kRecordKey] = Json::Value(Json::arrayValue);
  // The map is ordered by pointer, so the order of the entries can differ between runs; readers
  // must go by label.
  for (const auto& [mesh, list] : m_markers) {
    if (!mesh) continue;
    Json::Value entry(Json::objectValue);
    entry["label"] = mesh->m_name;
    entry["reviewTime"] = static_cast<double>(mesh->m_reviewSeconds);
    // Stays null for an empty list; the first append turns it into an array.
    Json::Value markers(Json::nullValue);
    for (const PointMarker& m : list) {
      Json::Value item(Json::objectValue);
      item["color"] = m.color;
      item["x"] = static_cast<double>(m.position.x);
      item["y"] = static_cast<double>(m.position.y);
      item["z"] = static_cast<double>(m.position.z);
      // The direction members are left out together when there is none, and import tests only
      // direction_x to tell whether they are there.
      if (HasDirection(m.direction)) {
        item["direction_x"] = static_cast<double>(m.direction.x);
        item["direction_y"] = static_cast<double>(m.direction.y);
        item["direction_z"] = static_cast<double>(m.direction.z);
      }
      markers.append(std::move(item));
    }
    entry["pointMarkers"] = std::move(markers);
    entry["grade"] = GradeName(mesh->m_reviewState);
    review.append(std::move(entry));
  }
  return document;
}

void MeshReviewPointManager::AddMarker(const glm::vec3& position, int32_t color, const Mesh& mesh) {
  AddMarkerWithDirection(position, glm::vec3(0.0f), color, mesh);
}

void MeshReviewPointManager::AddMarkerWithDirection(const glm::vec3& position, const glm::vec3& direction,
                                                    int32_t color, const Mesh& mesh) {
  // Ids grow across all meshes, so they are unique until an import restarts them. The batch keeps
  // a copy of the marker but not its mesh, which is why closing and undoing are told the mesh.
  const PointMarker marker{position, direction, color, m_nextMarkerId++};
  m_markers[mesh].push_back(marker);
  m_dirty = true;
  m_openBatch.push_back(marker);
}

void MeshReviewPointManager::RemoveMarker(const PointMarker& marker, BaseProject* project) {
  // The unsigned cast refuses negative colours along with those above 8, so the "no marker" result
  // of FindNearestMarker, colour 9, is dropped here. The marker itself is found by id alone.
  if (static_cast<uint32_t>(marker.color) > 8u || !project) return;
  const auto it = m_markers.find(CurrentMesh(project));
  if (it == m_markers.end()) return;
  bool removed = false;
  RemoveFirstWithId(it->second, marker.id, &removed);
  if (removed) m_dirty = true;
}

// Does not set the dirty flag, unlike RemoveMarker; a caller that wants the change stored must set
// it.
void MeshReviewPointManager::RemoveMarkerFromMesh(const PointMarker& marker, const Mesh& mesh) {
  const auto it = m_markers.find(mesh);
  if (it != m_markers.end()) RemoveFirstWithId(it->second, marker.id, nullptr);
}

void MeshReviewPointManager::CloseBatch(const Mesh& mesh) {
  const auto it = m_markers.find(mesh);
  if (m_openBatch.empty() || it == m_markers.end() || it->second.empty()) return;
  // Painting markers 4, 5 and 6 files all three under 6. Undo removes them, marker 3 becomes the
  // last again, and the stroke that ended with it is next in line.
  m_batchHistory[it->second.back().id] = m_openBatch;
  m_openBatch.clear();
}

void MeshReviewPointManager::UndoLastBatch(const Mesh& mesh, BaseProject* project) {
  const auto it = m_markers.find(mesh);
  if (it == m_markers.end() || it->second.empty()) return;
  m_dirty = true;
  const auto batch = m_batchHistory.find(it->second.back().id);
  if (batch == m_batchHistory.end()) return;
  // Taken out of the history before the removals, so the entry left behind is empty and the stroke
  // cannot be undone twice.
  const std::vector<PointMarker> markers = std::move(batch->second);
  batch->second.clear();
  for (const PointMarker& m : markers) {
    // Tries both the project's current mesh and the given one. Where they are the same, the second
    // call finds nothing, and markers already erased are passed over.
    RemoveMarker(m, project);
    RemoveMarkerFromMesh(m, mesh);
  }
}

MeshReviewPointManager::PointMarker MeshReviewPointManager::FindNearestMarker(const glm::vec3& position,
                                                                               BaseProject* project) const {
  PointMarker best;
  best.color = kNoMarkerColor;
  best.id = -1;
  const auto it = project ? m_markers.find(CurrentMesh(project)) : m_markers.end();
  if (it == m_markers.end()) return best;
  float bestDistance = 1e12f;
  for (const PointMarker& m : it->second) {
    // Compared without any transform, so position must be in the same mesh-set space as the
    // markers.
    const float distance = glm::distance(m.position, position);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = m;
    }
  }
  // The id and colour stay, so the result can be handed to RemoveMarker.
  best.direction = glm::vec3(0.0f);
  return best;
}

void MeshReviewPointManager::CountLabel(const glm::vec3& /*position*/, int32_t color) { ++m_labelCounts[color]; }

int32_t MeshReviewPointManager::GetLabelCount(int32_t color) const {
  const auto it = m_labelCounts.find(color);
  return it == m_labelCounts.end() ? 0 : it->second;
}

glm::ivec3 MeshReviewPointManager::GetColorByID(int id) {
  static const glm::ivec3 kColors[] = {{240, 0, 15},   {255, 127, 0}, {255, 240, 15}, {0, 240, 15},
                                       {0, 255, 255},  {0, 0, 255},   {139, 0, 139},  {250, 250, 250}};
  // Id 7, the eraser, has an entry here although Update does not draw it.
  return id >= 0 && id < 8 ? kColors[id] : glm::ivec3(0);
}

std::vector<MeshReviewPointManager::PointMarker> MeshReviewPointManager::GetMarkers(const Mesh& mesh) const {
  const auto it = m_markers.find(mesh);
  return it == m_markers.end() ? std::vector<PointMarker>{} : it->second;
}

MeshReviewPointManager::Mesh MeshReviewPointManager::CurrentMesh(BaseProject* project) {
  VoxelProject* voxels = BaseProject::ToVoxelProject(project);
  const std::shared_ptr<MeshSet> set = voxels ? voxels->GetMeshSetPtr() : nullptr;
  // Null when the project has no voxel project, mesh set or current tag; the callers then look up
  // a null key and normally find no list.
  return set ? set->GetCurrentTag() : nullptr;
}

void MeshReviewPointManager::Update(GeometryRenderer* renderer, BaseProject* project) {
  VoxelProject* voxels = BaseProject::ToVoxelProject(project);
  const std::shared_ptr<MeshSet> set = voxels ? voxels->GetMeshSetPtr() : nullptr;
  // Outside review mode nothing is written either; the dirty flag stays set until review mode is
  // on again.
  if (!set || !set->GetReviewMode()) return;

  if (const Mesh mesh = set->GetCurrentTag()) {
    // The current mesh gets a list even without markers, so it is exported.
    const std::vector<PointMarker>& list = m_markers[mesh];
    if (!list.empty() && renderer) {
      const glm::mat4 model = set->GetLocalTransform();
      // The configured multiplier scales the base radius: 2 with 0.005 gives 0.01.
      const float size = ConfigManager::GetVariable<float>("radiusMultiplier") * m_pointRadius;
      for (const PointMarker& m : list) {
        if (m.color < 0 || m.color > 6) continue;
        // The fourth component of 1 makes the transform's translation apply to the position.
        renderer->AddVertex(glm::vec3(model * glm::vec4(m.position, 1.0f)), size,
                            glm::ivec4(GetColorByID(m.color), 255));
      }
      renderer->CommitPoints();
    }
  }

  // Reached without a current mesh or a renderer too, so pending changes are stored even when
  // nothing is drawn.
  if (!m_dirty || !m_db || !m_db->IsOpen()) return;
  try {
    // A failed write keeps the flag, so the next update tries again.
    if (m_db->PutJson(m_db->ExperimentKey(kRecordKey), ExportJSON())) m_dirty = false;
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mesh review could not be stored: %s", error.what());
  }
}
