// MeshSet: the surface meshes shown with one volume project, in drawing
// order, with the mesh-set transform, the cut planes, the load queue, the tag
// under review, ray picking and the region-of-interest visibility. Always
// held by std::shared_ptr (the mesh manager's load tasks keep weak
// references); the project makes a new one each time it reads its database.
//
// Spaces: a mesh's vertices are in its own coordinates; the mesh transform
// and then the base transform (minus half the volume's extent) carry them
// into mesh-set space, where cut planes and picked points live;
// m_transform then carries mesh-set space into the project's volume space
// and the project's placement into the world.
//
// Its project is Core's attached project for a set made for it, else Core's
// current project.
//
// Threads: the main thread, except QueueMesh, AddMesh and OnMeshLoaded, which
// may run while workers load: m_mutex guards the load queue, the queued
// bounds and the appends to the mesh list and index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "qxframework/qxcommon/aabbf.h"

class Core;
class GeometryRenderer;
class MeshManager;
class MeshTag;
class SurfaceMesh;
class ViewFrustum;
class VoxelProject;
namespace QX {
class Camera;
class Shader;
}  // namespace QX

class MeshSet : public std::enable_shared_from_this<MeshSet> {
 public:
  static constexpr int kMaxCutPlanes = 10;

  MeshSet(Core* core, bool forAttachedProject);
  ~MeshSet();
  MeshSet(const MeshSet&) = delete;
  MeshSet& operator=(const MeshSet&) = delete;

  // Loading.
  void QueueStoredMeshes(const std::vector<std::pair<std::string, aabbf>>& meshes);
  void PushLoadQueue(const std::string& name);
  void QueueMesh(const std::string& name, const aabbf& bounds);
  // tagsLoaded: the loader gave the mesh its stored specific tags already.
  void AddMesh(const std::shared_ptr<SurfaceMesh>& mesh, bool tagsLoaded = false);
  void OnMeshLoaded(const std::string& name, bool temporary);
  // Whether meshes are still loading (under the lock).
  bool IsLoadQueueEmpty();
  std::vector<std::string> GetLoadQueueCopy();
  bool HasMeshesOrLoading();

  // Removal.
  void RemoveMesh(const std::string& name);
  void RemoveTemporaryMeshes();
  void ReleaseTemporaryMesh();

  // Accessors.
  std::vector<std::shared_ptr<SurfaceMesh>> GetMeshes() const { return m_meshes; }
  std::shared_ptr<SurfaceMesh> GetMesh(const std::string& name) const;
  std::map<std::string, aabbf> GetQueuedMeshBounds();
  const glm::mat4& GetTransform() const { return m_transform; }
  void SetTransform(const glm::mat4& transform);
  const glm::mat4& GetBaseTransform() const { return m_baseTransform; }
  void SetBaseTransform(const glm::mat4& transform) { m_baseTransform = transform; }
  glm::mat4 GetLocalTransform() const { return m_transform * m_baseTransform; }
  glm::mat4 GetWorldTransform() const;
  glm::mat4 GetMeshModelMatrix(const std::shared_ptr<SurfaceMesh>& mesh) const;
  bool GetTransformChanged() const { return m_transformChanged; }
  void SetTransformChanged(bool changed) { m_transformChanged = changed; }
  void SaveMeshTransform(const glm::mat4& transform, const std::string& name);
  bool GetReviewMode() const { return m_reviewMode; }
  std::shared_ptr<MeshTag> GetCurrentTag() const { return m_currentTag; }
  void SetCurrentTag(const std::shared_ptr<MeshTag>& tag) { m_currentTag = tag; }
  void SetCurrentTagReviewState(int state);
  bool IsForAttachedProject() const { return m_forAttachedProject; }
  std::shared_ptr<SurfaceMesh> GetFirstSelectedMesh() const;
  void SetPlaneCount(int count);
  int GetPlaneCount() const { return m_planeCount; }
  const std::vector<glm::vec4>& GetPlaneDirections() const { return m_planeDirections; }
  const std::vector<glm::vec4>& GetPlanePoints() const { return m_planePoints; }
  void SetStroke(const glm::vec4& stroke) { m_stroke = stroke; }
  void ShowAllOnce() { m_showAllOnce = true; }
  int64_t GetTemporaryCount() const { return m_temporaryCount; }
  // After the temporary meshes were saved.
  void ClearTemporaryCount() { m_temporaryCount = 0; }
  void UpdateMeshOpacities();
  void ShareMeshTransforms();
  void ResetPaint(const std::shared_ptr<SurfaceMesh>& mesh);

  // Review.
  void SetReviewMode(bool on);
  bool SelectNextTag();

  // Cut planes: plane (normal, d) in the project's volume space, index 0-9.
  void SetCutPlane(const glm::vec4& plane, int index);

  // Picking and region of interest.
  std::pair<float, std::shared_ptr<SurfaceMesh>> PickMesh(const glm::vec3& origin, const glm::vec3& direction);
  void ApplyRoiVisibility();
  // Box of every mesh in volume space, always holding the origin.
  aabbf GetBounds() const;

  // Per frame: eye in volume coordinates, dt in seconds.
  void Update(GeometryRenderer& renderer, const glm::vec3& eye, float dt);

  // Drawing, on the GL thread, once per view: the highlight pass of the
  // selected meshes (before any project draws), then the main pass.
  void DrawHighlighted(QX::Camera* camera);
  void Draw(QX::Camera* camera);
  // Whether a is drawn before b: opaque meshes, then translucent ones, then
  // those of opacity 0; far before near within a class. A strict weak order.
  static bool CompareForDrawing(const std::shared_ptr<SurfaceMesh>& a, const std::shared_ptr<SurfaceMesh>& b);
  // The palette entry of a mesh name in review: the low 32 bits of the
  // name's 64-bit FNV-1a hash, as a signed int.
  static int ReviewPaletteIndex(const std::string& name);

 private:
  VoxelProject* GetProject() const;
  MeshManager* GetMeshManager() const;
  // Whether the mesh carries the tag under review.
  bool CarriesCurrentTag(const SurfaceMesh& mesh) const;
  // Follows the other users' mesh transforms while the session leads.
  void FollowSharedTransforms();
  QX::Shader* EditProgram();
  // The session's values lead while it is connected or a narration plays.
  bool IsFollowingSession() const;
  // The drawing programs, made on first use; false when either did not link.
  bool DrawingPrograms();
  // Finite world bounds and model matrix inside the frustum.
  bool IsDrawable(const SurfaceMesh& mesh, const glm::mat4& model, const ViewFrustum& frustum) const;

  QX::Shader* m_editProgram = nullptr;
  QX::Shader* m_meshProgram = nullptr;
  QX::Shader* m_highlightProgram = nullptr;
  bool m_programsReported = false;
  glm::mat4 m_viewProjection{1.0f};
  glm::mat4 m_baseTransform{1.0f};
  glm::mat4 m_transform{1.0f};
  glm::mat4 m_worldTransform{1.0f};
  glm::vec4 m_stroke{0.0f};
  std::vector<std::shared_ptr<SurfaceMesh>> m_meshes;
  std::map<std::string, std::shared_ptr<SurfaceMesh>> m_meshesByName;
  std::shared_ptr<MeshTag> m_currentTag;
  std::vector<glm::vec4> m_planeDirections;
  std::vector<glm::vec4> m_planePoints;
  int32_t m_planeCount = 0;
  Core* m_core = nullptr;
  uint32_t m_counterBuffer = 0;
  bool m_transformChanged = false;
  bool m_reviewMode = false;
  std::mutex m_mutex;
  bool m_showAllOnce = false;
  bool m_forAttachedProject = false;
  bool m_resendTransforms = false;
  int64_t m_temporaryCount = 0;
  std::vector<std::string> m_loadQueue;
  std::map<std::string, aabbf> m_queuedBounds;
  // Names whose refused shared transform was already reported.
  std::set<std::string> m_reportedTransforms;
};
