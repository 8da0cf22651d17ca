/*
 * Keeps a project's surface meshes from the load queue to the screen. A queued name with known
 * bounds shows as a wire box until OnMeshLoaded takes it off the queue, and AddMesh puts the
 * finished mesh into the list and the name map. Update has to run before drawing: it sets the
 * world transform, takes over shared transforms, paints pending strokes and sorts the list,
 * leaving the temporary meshes at its end. DrawHighlighted then outlines the selected meshes, and
 * Draw renders the list in the order Update left.
 */
#include "foundation/meshset/meshset.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_access.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/frustum.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "statesync/worldstate.h"

namespace {

const glm::ivec4 kLoadingBoxColor(158, 43, 17, 255);
constexpr float kLoadingBoxLineWidth = 0.002f;
const glm::vec4 kHighlightColor(1.0f, 0.6f, 0.02f, 1.0f);
const glm::vec4 kReviewLabelColor(0.0f, 0.0f, 0.7f, 1.0f);
constexpr int kMaterialTextureUnit = 10;

// Sets a uniform the program has; a missing one (location -1) is skipped.
void SetFloat(const QX::Shader& program, const char* name, float value) {
  const int32_t location = program.GetUniform(name).location;
  if (location != -1) glUniform1f(location, value);
}
void SetVec4(const QX::Shader& program, const char* name, const glm::vec4& value) {
  const int32_t location = program.GetUniform(name).location;
  if (location != -1) glUniform4f(location, value.x, value.y, value.z, value.w);
}
void SetMat4(const QX::Shader& program, const char* name, const glm::mat4& value) {
  const int32_t location = program.GetUniform(name).location;
  if (location != -1) glUniformMatrix4fv(location, 1, GL_FALSE, &value[0][0]);
}

// Drawing class: opaque, translucent, then invisible.
int DrawingClass(float opacity) {
  // The comparisons are exact: 0.999 already counts as translucent, and so does NaN, which equals
  // neither value.
  if (opacity == 1.0f) return 0;
  if (opacity == 0.0f) return 2;
  return 1;
}

// The distance that orders a class far to near; NaN counts as the farthest.
float DrawingDistance(const SurfaceMesh& mesh, int drawingClass) {
  // NaN compares false with everything and would break the ordering std::sort requires, so
  // infinity replaces it. Invisible meshes all get 0 and rank as equal.
  const float d = drawingClass == 0 ? mesh.GetEyeCenterDistanceSq()
                                    : drawingClass == 1 ? mesh.GetEyeBoxDistanceSq() : 0.0f;
  return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
}

}  // namespace

// The plane arrays have full size from the start because Draw uploads kMaxCutPlanes entries
// whatever the plane count is. An entry still at zero gives a dot product of 0 in PickMesh and so
// cuts nothing.
MeshSet::MeshSet(Core* core, bool forAttachedProject)
    : m_planeDirections(kMaxCutPlanes, glm::vec4(0.0f)),
      m_planePoints(kMaxCutPlanes, glm::vec4(0.0f)),
      m_core(core),
      m_forAttachedProject(forAttachedProject) {}

// The buffer is made on first use in EditProgram, so 0 means there is none. Deleting it needs a
// current GL context.
MeshSet::~MeshSet() {
  if (m_counterBuffer != 0) glDeleteBuffers(1, &m_counterBuffer);
}

// The constructor's flag decides between the attached and the current project. The result can be
// null, so the callers test it.
VoxelProject* MeshSet::GetProject() const {
  if (!m_core) return nullptr;
  if (m_forAttachedProject) return BaseProject::ToVoxelProject(m_core->GetAttachedProject());
  return m_core->GetCurrentProject();
}

MeshManager* MeshSet::GetMeshManager() const {
  VoxelProject* project = GetProject();
  return project ? project->GetMeshManager() : nullptr;
}

// ---- Loading ----

void MeshSet::QueueStoredMeshes(const std::vector<std::pair<std::string, aabbf>>& meshes) {
  for (const auto& [name, bounds] : meshes) {
    m_queuedBounds[name] = bounds;
    m_loadQueue.push_back(name);
  }
}

void MeshSet::PushLoadQueue(const std::string& name) { m_loadQueue.push_back(name); }

void MeshSet::QueueMesh(const std::string& name, const aabbf& bounds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queuedBounds[name] = bounds;
  m_loadQueue.push_back(name);
}

// Colour, tags and opacity are fetched before the lock, so the manager is not called with m_mutex
// held. The mesh goes to the end of the list, where m_temporaryCount expects temporary ones. With
// tagsLoaded set, the tags the mesh already carries are kept.
void MeshSet::AddMesh(const std::shared_ptr<SurfaceMesh>& mesh, bool tagsLoaded) {
  if (!mesh) return;
  if (MeshManager* manager = GetMeshManager()) {
    mesh->SetColor(manager->GetMeshColor(mesh));
    if (!tagsLoaded) mesh->SetTags(manager->GetMeshSpecificTags(mesh));
    mesh->SetOpacity(manager->GetMeshOpacity(mesh));
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_meshes.push_back(mesh);
  m_meshesByName[mesh->GetName()] = mesh;
}

// Removes each queue entry of that name, so a name queued twice is finished by one call. The lock
// ends before the follow-up work because ShareMeshTransforms calls IsLoadQueueEmpty, which takes
// the same non-recursive mutex and would deadlock. That work waits until the queue has run empty.
void MeshSet::OnMeshLoaded(const std::string& name, bool temporary) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loadQueue.erase(std::remove(m_loadQueue.begin(), m_loadQueue.end(), name), m_loadQueue.end());
    if (temporary) ++m_temporaryCount;
    empty = m_loadQueue.empty();
  }
  if (!empty) return;
  UpdateMeshOpacities();
  if (m_resendTransforms) {
    m_resendTransforms = false;
    ShareMeshTransforms();
  }
}

bool MeshSet::IsLoadQueueEmpty() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loadQueue.empty();
}

std::vector<std::string> MeshSet::GetLoadQueueCopy() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loadQueue;
}

bool MeshSet::HasMeshesOrLoading() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_meshes.empty() || !m_loadQueue.empty();
}

std::map<std::string, aabbf> MeshSet::GetQueuedMeshBounds() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queuedBounds;
}

// ---- Removal ----

void MeshSet::RemoveMesh(const std::string& name) {
  if (name.empty()) return;
  auto found = std::find_if(m_meshes.begin(), m_meshes.end(),
                            [&name](const std::shared_ptr<SurfaceMesh>& mesh) { return mesh->GetName() == name; });
  if (found == m_meshes.end()) return;
  // The identity replaces the mesh's shared transform before the mesh goes, so the session keeps
  // no old placement under a name that has no mesh.
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr) {
    client->UpdateMeshTransforms(name, glm::mat4(1.0f));
  }
  m_meshesByName.erase(name);
  m_meshes.erase(found);
}

// Pops from the back, where the temporary meshes sit, until the count or the list runs out. The
// temporary mark is cleared for others who still hold the shared pointer. The pending task is
// raised and taken back on the current project's manager, even when this set serves an attached
// project.
void MeshSet::RemoveTemporaryMeshes() {
  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  MeshManager* manager = current ? current->GetMeshManager() : nullptr;
  if (manager) manager->AddPendingTasks(1);
  while (m_temporaryCount > 0 && !m_meshes.empty()) {
    const std::shared_ptr<SurfaceMesh> last = m_meshes.back();
    last->SetTemporary(false);
    m_meshesByName.erase(last->GetName());
    m_meshes.pop_back();
    --m_temporaryCount;
  }
  m_temporaryCount = 0;
  if (manager) {
    manager->AddPendingTasks(-1);
    manager->ClearNewMeshColors();
  }
}

// Lowers the count without touching the list, so the first of the trailing temporary meshes joins
// the sorted part. With 5 meshes and a count of 2, Update sorts 3 before this call and 4 after it.
void MeshSet::ReleaseTemporaryMesh() {
  if (m_temporaryCount > 0) --m_temporaryCount;
}

// ---- Accessors ----

std::shared_ptr<SurfaceMesh> MeshSet::GetMesh(const std::string& name) const {
  auto it = m_meshesByName.find(name);
  return it == m_meshesByName.end() ? nullptr : it->second;
}

// The transform is saved at once, but drawing uses m_worldTransform, which follows only in the
// next Update.
void MeshSet::SetTransform(const glm::mat4& transform) {
  m_transform = transform;
  if (MeshManager* manager = GetMeshManager()) manager->SaveMeshSetTransform(transform);
}

// Applied from right to left: the base transform, the set's own, then the project's placement.
// This is computed afresh, whereas m_worldTransform dates from the last Update and leaves the base
// transform out.
glm::mat4 MeshSet::GetWorldTransform() const {
  VoxelProject* project = GetProject();
  const glm::mat4 placement =
      project && project->GetTransformation() ? project->GetTransformation()->GetCorrectedTransform() : glm::mat4(1.0f);
  return placement * m_transform * m_baseTransform;
}

// The mesh's own transform belongs between the set's and the base transform, which is why
// m_worldTransform does not contain the base.
glm::mat4 MeshSet::GetMeshModelMatrix(const std::shared_ptr<SurfaceMesh>& mesh) const {
  return m_worldTransform * mesh->GetTransform() * m_baseTransform;
}

void MeshSet::SaveMeshTransform(const glm::mat4& transform, const std::string& name) {
  if (MeshManager* manager = GetMeshManager()) manager->SaveMeshTransform(transform, name);
}

void MeshSet::SetCurrentTagReviewState(int state) {
  if (m_currentTag && !m_currentTag->m_name.empty()) m_currentTag->m_reviewState = state;
}

std::shared_ptr<SurfaceMesh> MeshSet::GetFirstSelectedMesh() const {
  for (const auto& mesh : m_meshes)
    if (mesh->IsSelected()) return mesh;
  return nullptr;
}

// The count bounds the loop over the plane arrays in PickMesh, so it must not exceed their size.
void MeshSet::SetPlaneCount(int count) { m_planeCount = std::clamp(count, 0, kMaxCutPlanes); }

void MeshSet::UpdateMeshOpacities() {
  MeshManager* manager = GetMeshManager();
  if (!manager) return;
  for (const auto& mesh : m_meshes) mesh->SetOpacity(manager->GetMeshOpacity(mesh));
}

// During loading this sends the meshes already present and notes that another round is due;
// OnMeshLoaded sends that one when the queue runs empty.
void MeshSet::ShareMeshTransforms() {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (client) {
    for (const auto& mesh : m_meshes) client->UpdateMeshTransforms(mesh->GetName(), mesh->GetTransform());
  }
  if (!IsLoadQueueEmpty()) m_resendTransforms = true;
}

// Program and buffer are made on first use, so a GL context must be current. The result can be
// null, and callers then skip the painting.
QX::Shader* MeshSet::EditProgram() {
  if (!m_editProgram) m_editProgram = QX::ShaderManager::GetInstance().GetComputeShader("EditMesh.cs");
  if (m_editProgram && m_counterBuffer == 0) glGenBuffers(1, &m_counterBuffer);
  return m_editProgram;
}

void MeshSet::ResetPaint(const std::shared_ptr<SurfaceMesh>& mesh) {
  QX::Shader* program = EditProgram();
  if (mesh && program) mesh->PaintVertices(*program, m_stroke, m_counterBuffer, true);
}

// ---- Review ----

void MeshSet::SetReviewMode(bool on) {
  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  if (!current || !current->GetMeshManager()) return;
  m_reviewMode = on;
  for (const auto& [name, tag] : current->GetMeshManager()->GetTags()) {
    if (tag && tag->m_reviewState == 0 && tag != m_currentTag) m_currentTag = tag;
  }
}

// Takes the first tag with state 0 that is not the current one. The current tag should get another
// state first: with A and B both at 0 and A current, one call picks B and the next goes back to A.
bool MeshSet::SelectNextTag() {
  VoxelProject* current = m_core ? m_core->GetCurrentProject() : nullptr;
  if (!current || !current->GetMeshManager()) return false;
  for (const auto& [name, tag] : current->GetMeshManager()->GetTags()) {
    if (tag && tag->m_reviewState == 0 && tag != m_currentTag) {
      m_currentTag = tag;
      return true;
    }
  }
  return false;
}

// Compares by pointer, by the name of a tag reference and by the plain name list, so a tag held as
// a separate object of the same name still matches. Without a current tag nothing matches, and
// review mode then draws and picks no mesh.
bool MeshSet::CarriesCurrentTag(const SurfaceMesh& mesh) const {
  if (!m_currentTag) return false;
  for (const auto& tag : mesh.GetTagRefs())
    if (tag && (tag == m_currentTag || tag->m_name == m_currentTag->m_name)) return true;
  const std::vector<std::string>& names = mesh.GetTags();
  return std::find(names.begin(), names.end(), m_currentTag->m_name) != names.end();
}

// ---- Cut planes ----

void MeshSet::SetCutPlane(const glm::vec4& plane, int index) {
  if (index < 0 || index >= kMaxCutPlanes) {
    LOG_WITH_POSITION(LOG_WARNING, "Cut plane %d is outside 0 to %d; ignored.", index, kMaxCutPlanes - 1);
    return;
  }
  // Planes are stored in the space before the set's and the base transform, so they need no update
  // when a single mesh moves. For a unit normal n the plane is n.x + w = 0, and -w * n lies on it:
  // normal (0, 0, 1) with w = -5 gives the point (0, 0, 5).
  const glm::mat4 m = glm::inverse(m_transform * m_baseTransform);
  const glm::vec3 normal(plane);
  glm::vec4 direction = m * glm::vec4(normal, 0.0f);
  const float length = glm::length(direction);
  // The inverse can hold a scale, which the division takes out again. A zero normal stays zero
  // instead of turning into NaN.
  if (length > 0.0f) direction /= length;
  m_planeDirections[static_cast<size_t>(index)] = direction;
  m_planePoints[static_cast<size_t>(index)] = m * glm::vec4(-plane.w * normal, 1.0f);
}

// ---- Picking and region of interest ----

std::pair<float, std::shared_ptr<SurfaceMesh>> MeshSet::PickMesh(const glm::vec3& origin, const glm::vec3& direction) {
  // With no hit the caller gets this largest float together with a null pointer.
  float best = std::numeric_limits<float>::max();
  std::shared_ptr<SurfaceMesh> answer;
  const glm::mat4 inverseBase = glm::inverse(m_baseTransform);
  for (const auto& mesh : m_meshes) {
    if (m_reviewMode && !CarriesCurrentTag(*mesh)) continue;
    if (mesh->GetOpacity() == 0.0f || !mesh->IsVisible()) continue;
    const glm::mat4 inverse = glm::inverse(GetMeshModelMatrix(mesh));
    const glm::vec3 localOrigin(inverse * glm::vec4(origin, 1.0f));
    // The direction is not normalised after the transform, so t keeps the units of the given ray
    // and compares across meshes of different scale. For a mesh scaled by 2, a unit direction
    // becomes 0.5 long; a hit 10 away lies at 5 in mesh space and still gives t = 10.
    const glm::vec3 localDirection(inverse * glm::vec4(direction, 0.0f));
    const float t = mesh->RayDistance(localOrigin, localDirection);
    // The negated test skips a NaN distance as well as a hit that is no nearer than the best.
    if (!(t < best)) continue;
    // Brings the hit into the space of the planes kept by SetCutPlane. The set's transform would
    // cancel against its inverse there, so it is left out and only the inverse base transform
    // stays in front.
    const glm::vec3 hit(inverseBase * mesh->GetTransform() * m_baseTransform *
                        glm::vec4(localOrigin + t * localDirection, 1.0f));
    bool clipped = false;
    for (int i = 0; i < m_planeCount && !clipped; ++i) {
      clipped = glm::dot(hit - glm::vec3(m_planePoints[static_cast<size_t>(i)]),
                         glm::vec3(m_planeDirections[static_cast<size_t>(i)])) < 0.0f;
    }
    // The best distance is untouched here, so a mesh behind the cut-away hit can still win.
    if (clipped) continue;
    best = t;
    answer = mesh;
  }
  return {best, answer};
}

// Shows all meshes first, so those hidden by an earlier box come back when the region is moved or
// switched off.
void MeshSet::ApplyRoiVisibility() {
  VoxelProject* project = GetProject();
  ROIManager* roi = project ? project->GetROIManager() : nullptr;
  for (const auto& mesh : m_meshes) mesh->SetVisible(true);
  // Without an active region no mesh is hidden by the box.
  if (!roi || !roi->GetIsRoiDrawn()) return;
  const glm::vec3 min = roi->GetMin();
  const glm::vec3 max = roi->GetMax();
  // A region with both corners at zero counts as not set; used as a box it could hide nearly
  // everything.
  if (min == glm::vec3(0.0f) && max == glm::vec3(0.0f)) return;
  const glm::mat4 toLocal = glm::inverse(m_transform * m_baseTransform);
  const glm::vec3 a(toLocal * glm::vec4(min, 1.0f));
  const glm::vec3 b(toLocal * glm::vec4(max, 1.0f));
  // The transform can swap the order of the corners: under a mirrored z axis, 2 and 8 become -2
  // and -8. Sorting each axis again restores low and high.
  const glm::vec3 low = glm::min(a, b);
  const glm::vec3 high = glm::max(a, b);
  for (const auto& mesh : m_meshes)
    if (mesh->IsOutsideBox(low, high)) mesh->SetVisible(false);
}

aabbf MeshSet::GetBounds() const {
  aabbf box;
  // The origin goes in first, so the box is defined even without meshes and contains (0, 0, 0) in
  // any case.
  box.Extend(glm::vec3(0.0f));
  for (const auto& mesh : m_meshes) {
    const auto [lo, hi] = mesh->GetBounds();
    const glm::vec3 centre = (lo + hi) * 0.5f;
    const glm::vec3 half = (hi - lo) * 0.5f;
    const glm::mat4 m = m_transform * mesh->GetTransform() * m_baseTransform;
    const glm::vec3 c(m * glm::vec4(centre, 1.0f));
    // The columns are the transformed half edges. While they stay at right angles, a corner lies
    // at most sqrt(3) times the longest one from the centre, and 1.733 rounds that up. Half edges
    // of 1, 2 and 3 give r = 5.199, against a true corner distance of about 3.742.
    const glm::mat3 scaled = glm::mat3(m) * glm::mat3(glm::vec3(half.x, 0, 0), glm::vec3(0, half.y, 0),
                                                      glm::vec3(0, 0, half.z));
    const float r =
        1.733f * std::max({glm::length(scaled[0]), glm::length(scaled[1]), glm::length(scaled[2])});
    box.Extend(c - glm::vec3(r));
    box.Extend(c + glm::vec3(r));
  }
  return box;
}

// ---- Per frame ----

bool MeshSet::IsFollowingSession() const {
  // A playing narration counts like a connected session, but the client and the world state must
  // exist in both cases: Draw and FollowSharedTransforms use the world state without a test of
  // their own.
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (!client || !m_core->GetWorldState()) return false;
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const bool playing = narration && narration->GetState() == NarrationPlayer::Playing;
  return client->GetState() == MultiplayerClient::Connected || playing;
}

void MeshSet::FollowSharedTransforms() {
  // Outside a session or a playing narration the local transforms lead.
  if (!IsFollowingSession()) return;
  StateSync::WorldState* world = m_core->GetWorldState();
  std::map<std::string, glm::mat4> shared;
  try {
    world->GetLargeRecordStore().Read(StateSync::LargeRecordStore::INDEPENDENT_MESH_TRANSFORMS, shared);
  } catch (const std::exception& error) {
    // The set remembers what has been logged, so a fault that repeats each frame gives one line.
    // The empty name marks the record as a whole; a good read erases it, so a later failure is
    // reported again.
    if (m_reportedTransforms.insert("").second) {
      LOG_WITH_POSITION(LOG_WARNING, "Refused the shared mesh transforms: %s", error.what());
    }
    return;
  }
  m_reportedTransforms.erase("");
  for (const auto& mesh : m_meshes) {
    const std::string name = mesh->GetName();
    auto it = shared.find(name);
    // A mesh the shared record does not list goes back to identity, so a purely local placement
    // does not last while following.
    const glm::mat4 transform = it == shared.end() ? glm::mat4(1.0f) : it->second;
    // A refused transform leaves the mesh where it was, and the loop goes on with the others.
    if (!IsFinite(transform)) {
      if (m_reportedTransforms.insert(name).second) {
        LOG_WITH_POSITION(LOG_WARNING, "Refused a shared transform of mesh %s that is not finite.", name.c_str());
      }
      continue;
    }
    m_reportedTransforms.erase(name);
    if (transform != mesh->GetTransform()) mesh->SetTransform(transform);
  }
}

// The order matters: the world transform comes before the model matrices built from it, the shared
// transforms before the view metrics, and the sort last, since its comparator asks the meshes for
// eye distances.
void MeshSet::Update(GeometryRenderer& renderer, const glm::vec3& eye, float dt) {
  VoxelProject* project = GetProject();
  const glm::mat4 placement =
      project && project->GetTransformation() ? project->GetTransformation()->GetCorrectedTransform() : glm::mat4(1.0f);
  m_worldTransform = placement * m_transform;
  FollowSharedTransforms();
  for (const auto& mesh : m_meshes) {
    const glm::mat4 model = m_worldTransform * mesh->GetTransform() * m_baseTransform;
    mesh->UpdateViewMetrics(eye, model);
    if (!mesh->IsStrokePending()) continue;
    QX::Shader* program = EditProgram();
    if (!program) continue;
    const glm::mat4 inverse = glm::inverse(model);
    glm::vec4 local = inverse * glm::vec4(glm::vec3(m_stroke), 1.0f);
    // The first column of the inverse gives the scale from world to mesh units, which fits the
    // other axes only under uniform scaling. A model scaled by 2 gives 0.5, so a brush radius of 4
    // becomes 2.
    local.w = glm::length(glm::vec3(inverse[0])) * m_stroke.w;
    mesh->PaintVertices(*program, local, m_counterBuffer, false);
  }
  if (m_reviewMode && m_currentTag) m_currentTag->m_reviewSeconds += dt;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const glm::mat4 local = m_transform * m_baseTransform;
    for (const std::string& name : m_loadQueue) {
      // A name added through PushLoadQueue may have no bounds and then gets no box.
      auto it = m_queuedBounds.find(name);
      if (it != m_queuedBounds.end()) {
        renderer.AddWireBox(nullptr, it->second.min, it->second.max, local, -1.0f, kLoadingBoxLineWidth, kLoadingBoxColor);
      }
    }
  }
  // RemoveMesh erases without lowering the count. A count above the list size would put the end of
  // the sort range before its beginning, so the meshes themselves are counted again.
  if (m_temporaryCount > static_cast<int64_t>(m_meshes.size())) {
    m_temporaryCount = std::count_if(m_meshes.begin(), m_meshes.end(),
                                     [](const std::shared_ptr<SurfaceMesh>& mesh) { return mesh->IsTemporary(); });
  }
  // The temporary meshes keep their order at the end.
  const auto sorted = m_meshes.end() - static_cast<std::ptrdiff_t>(std::max<int64_t>(m_temporaryCount, 0));
  std::sort(m_meshes.begin(), sorted, &MeshSet::CompareForDrawing);
}

// ---- Drawing ----

bool MeshSet::CompareForDrawing(const std::shared_ptr<SurfaceMesh>& a, const std::shared_ptr<SurfaceMesh>& b) {
  // Opaque meshes come first so that their depth is there when translucent ones are blended;
  // within a class the farther mesh comes first, as blending needs.
  const int classA = DrawingClass(a->GetOpacity());
  const int classB = DrawingClass(b->GetOpacity());
  if (classA != classB) return classA < classB;
  return DrawingDistance(*a, classA) > DrawingDistance(*b, classB);
}

// A 64-bit FNV-1a hash of the bytes, cut to its low 32 bits. The same name gives the same index in
// each run, unlike std::hash, which promises no such thing. The result is read as signed and can
// be negative.
int MeshSet::ReviewPaletteIndex(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(hash)));
}

// The constant uniforms are set once, since GL keeps them with the linked program. Both programs
// must link before either pass draws, and a failure is logged only once although this is called
// for each view.
bool MeshSet::DrawingPrograms() {
  if (!m_meshProgram) {
    QX::ShaderManager& shaders = QX::ShaderManager::GetInstance();
    m_meshProgram = shaders.GetShader("Mesh.fs", "Mesh.vs");
    m_highlightProgram = shaders.GetShader("HighlightedSurface.fs", "HighlightedSurface.vs");
    if (m_meshProgram && m_meshProgram->IsLinked()) {
      m_meshProgram->Use();
      const int32_t texture = m_meshProgram->GetUniform("u_texture").location;
      if (texture != -1) glUniform1i(texture, kMaterialTextureUnit);
      const int32_t sun = m_meshProgram->GetUniform("u_sunDirection").location;
      // A unit vector half way between x and z: 0.7071068 squared is 0.5, twice that is 1.
      if (sun != -1) glUniform3f(sun, 0.7071068f, 0.0f, 0.7071068f);
      const int32_t sunLuminance = m_meshProgram->GetUniform("u_sunLuminance").location;
      if (sunLuminance != -1) glUniform3f(sunLuminance, 0.7f, 0.7f, 0.7f);
      const int32_t skyLuminance = m_meshProgram->GetUniform("u_skyLuminance").location;
      if (skyLuminance != -1) glUniform3f(skyLuminance, 0.3f, 0.3f, 0.3f);
      SetFloat(*m_meshProgram, "u_rimlight", 0.0f);
    }
  }
  const bool linked = m_meshProgram && m_meshProgram->IsLinked() && m_highlightProgram &&
                      m_highlightProgram->IsLinked();
  if (!linked && !m_programsReported) {
    m_programsReported = true;
    LOG_WITH_POSITION(LOG_ERROR, "The mesh programs did not build; meshes are not drawn.");
  }
  return linked;
}

bool MeshSet::IsDrawable(const SurfaceMesh& mesh, const glm::mat4& model, const ViewFrustum& frustum) const {
  // Bounds or a transform that hold NaN (a bad record, another user) place
  // the mesh nowhere.
  const auto [min, max] = mesh.GetWorldBounds();
  if (glm::any(glm::isnan(min)) || glm::any(glm::isnan(max)) || !IsFinite(model)) return false;
  return frustum.IntersectsBox(min, max);
}

void MeshSet::DrawHighlighted(QX::Camera* camera) {
  if (!camera) return;
  m_viewProjection = camera->GetProjectionMatrix() * camera->GetViewMatrix();
  if (m_meshes.empty() || !DrawingPrograms()) return;
  const ViewFrustum frustum(m_viewProjection);
  MeshManager* manager = GetMeshManager();

  // The caller's depth function and depth mask are read so they can be put back at the end.
  // Blending and culling are not saved: they leave this pass off and on.
  GLint depthFunction = GL_LESS;
  glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
  GLboolean depthWrites = GL_TRUE;
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
  glDisable(GL_CULL_FACE);
  glDepthMask(GL_TRUE);
  // With GL_ALWAYS the outline shows through whatever is nearer, and the second draw below can
  // overwrite it although it lies at the far depth.
  glDepthFunc(GL_ALWAYS);
  QX::Shader& program = *m_highlightProgram;
  program.Use();
  SetFloat(program, "u_instanced", 0.0f);
  for (const auto& mesh : m_meshes) {
    if (!mesh->IsSelected()) continue;
    const glm::mat4 model = GetMeshModelMatrix(mesh);
    if (!IsDrawable(*mesh, model, frustum)) continue;
    SetMat4(program, "u_WVP", m_viewProjection * model);
    SetVec4(program, "u_highlightColor", kHighlightColor);
    SetFloat(program, "u_mode", 1.0f);
    mesh->Draw(program);
    // The mesh itself, at the far depth, clears the inside of the outline
    // for the main pass; an invisible mesh keeps only the outline.
    if (manager && manager->GetMeshOpacity(mesh) > 0.0f) {
      // With both ends of the range at 1 each fragment gets depth 1, so the main pass can draw
      // over it. The range must return to 0 to 1 before the next mesh's outline.
      glDepthRange(1.0, 1.0);
      SetFloat(program, "u_mode", 0.0f);
      mesh->Draw(program);
      glDepthRange(0.0, 1.0);
    }
  }
  glDepthFunc(static_cast<GLenum>(depthFunction));
  glDepthMask(depthWrites);
  glDisable(GL_BLEND);
  glEnable(GL_CULL_FACE);
}

void MeshSet::Draw(QX::Camera* camera) {
  if (!camera) return;
  // The same view's highlight pass wrote it; made here too so that a view
  // without that pass draws where the camera looks.
  m_viewProjection = camera->GetProjectionMatrix() * camera->GetViewMatrix();
  if (m_meshes.empty() || !DrawingPrograms()) return;
  glDisable(GL_BLEND);
  if (ConfigManager::GetVariable<bool>("renderMeshBackFaces")) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
  }
  QX::Shader& program = *m_meshProgram;
  program.Use();
  SetMat4(program, "u_meshSetTransform", GetWorldTransform());

  VoxelProject* project = GetProject();
  const float scale = project && project->GetTransformation() ? project->GetTransformation()->GetScale() : 1.0f;
  // While following, the cut distance comes from the shared state, so this view cuts where the
  // session does and not where the local setting says.
  const float offset = IsFollowingSession()
                           ? m_core->GetWorldState()->Read<float>(StateSync::WorldState::MESH_CUT_DISTANCE)
                           : ConfigManager::GetVariable<float>("surfaceCutOffset");
  // The offset grows with the project's scale; an infinite or NaN product is sent as 0.
  SetFloat(program, "u_cutOffset", std::isfinite(scale * offset) ? scale * offset : 0.0f);
  const int32_t directions = program.GetUniform("u_planeDirections[0]").location;
  if (directions != -1) glUniform4fv(directions, kMaxCutPlanes, &m_planeDirections[0][0]);
  const int32_t points = program.GetUniform("u_planePoints[0]").location;
  if (points != -1) glUniform4fv(points, kMaxCutPlanes, &m_planePoints[0][0]);
  const int32_t planeCount = program.GetUniform("u_planeCount").location;
  if (planeCount != -1) glUniform1i(planeCount, m_planeCount);
  // The inverse view matrix takes the origin of eye space to the eye's position in the world.
  SetVec4(program, "u_eyePosition", camera->GetInverseViewMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));

  const bool byLabel = ConfigManager::GetVariable<bool>("colorMeshesByLabel");
  const float texLuminanceOff = ConfigManager::GetVariable<bool>("meshTexLuminanceOn") ? 0.0f : 1.0f;
  const float specularOff = ConfigManager::GetVariable<bool>("shinySurfaces") ? 0.0f : 1.0f;
  const ViewFrustum frustum(m_viewProjection);
  for (const auto& mesh : m_meshes) {
    const glm::mat4 model = GetMeshModelMatrix(mesh);
    if (!IsDrawable(*mesh, model, frustum)) continue;
    glm::vec4 color;
    if (m_reviewMode) {
      if (!CarriesCurrentTag(*mesh)) continue;
      // The palette counts from 0 to 255 and the shader expects 0 to 1, hence the division.
      color = byLabel ? kReviewLabelColor
                      : glm::vec4(GetPaletteColor(ReviewPaletteIndex(mesh->GetName())) / 255.0f, mesh->GetOpacity());
    } else {
      if (m_showAllOnce) mesh->SetVisible(true);
      if (!mesh->IsVisible()) continue;
      color = glm::vec4(mesh->GetColor(), mesh->GetOpacity());
    }
    // This follows the mesh's opacity and not color.a. The review label colour has alpha 1, so a
    // mesh of opacity 0 is still drawn with it, whereas with a palette colour its alpha is 0 and
    // it is skipped.
    const bool translucent = mesh->GetOpacity() != 1.0f;
    // Blended at alpha 0 without depth writes it would leave no trace.
    if (translucent && color.a == 0.0f) continue;
    SetMat4(program, "u_WVP", m_viewProjection * model);
    SetMat4(program, "u_W", model);
    SetVec4(program, "u_color", color);
    SetFloat(program, "u_hasColor", mesh->HasColors() ? 1.0f : 0.0f);
    SetFloat(program, "u_hasTexture", mesh->HasTexCoords() ? 1.0f : 0.0f);
    SetFloat(program, "u_texLuminanceOff", texLuminanceOff);
    SetFloat(program, "u_specularOff", specularOff);
    if (translucent) {
      // Meshes after this one are translucent too (drawing order).
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      glDepthMask(GL_FALSE);
    }
    mesh->Draw(program);
  }
  m_showAllOnce = false;
  glDisable(GL_BLEND);
  // Depth writes must be on again after translucent meshes: with the mask off, a later glClear
  // would leave the depth buffer as it was.
  glDepthMask(GL_TRUE);
}
