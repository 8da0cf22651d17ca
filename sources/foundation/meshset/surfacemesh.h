// SurfaceMesh: one triangle mesh shown with a volume, always held by
// std::shared_ptr.
//
// Vertices are interleaved, m_floatsPerVertex words of 4 bytes each:
//   0-2  position x, y, z (float)
//   3    packed normal: signed bytes x, y, z (unit normal x 127), then the
//        material index, whose bit 7 is the paint mark
//   [4]  colour bytes r, g, b, material index       (odd word counts)
//   [..] texture coordinates u, v (float)           (word counts 6 and 7)
// Indices are 16-bit up to 65535 vertices, else 32-bit; three per triangle.
//
// A mesh is made on a worker (from a record, marching cubes or an importer)
// and published complete; everything that touches GL (upload, download,
// drawing, material texture, painting) runs on the main thread; only the
// copy of a staged upload (WriteMapped) runs on a worker, or the whole
// staged upload on a worker holding a worker GL context that shares the
// main one's objects, before the mesh is published. No lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/meshset/meshrecord.h"
#include "qxframework/qxscene/qxmeshbuffer.h"

class Raster;
class MeshTag;
struct ImportedGeometry;
struct MCMesh;

namespace ProjectIO {
class DBAccessor;
}

namespace QX {
class CollisionMesh;
class Shader;
class Texture;
}  // namespace QX

class SurfaceMesh {
 public:
  // Paint mark: the top bit of the packed-normal word.
  static constexpr uint32_t kPaintMark = 0x80000000u;

  // From a stored record. A record that fails its checks, a block that does
  // not decode to its stated size or an index at or past the vertex count is
  // logged and thrown as std::runtime_error (the loader skips the mesh).
  // With stop set at a check the mesh is left part-filled.
  SurfaceMesh(const MeshRecord& record, const std::string& name, const bool& stop);
  // A temporary mesh the caller fills.
  explicit SurfaceMesh(const std::string& name);
  // An imported mesh; the source key is "<subId, 16 hex digits>-<id in hex>".
  SurfaceMesh(uint64_t id, const std::string& name, uint64_t subId);
  virtual ~SurfaceMesh();
  SurfaceMesh(const SurfaceMesh&) = delete;
  SurfaceMesh& operator=(const SurfaceMesh&) = delete;

  // Filling.
  // The arrays are filled at once through `parallel` when given (an
  // MCParallel); the collision mesh copies the source's arrays when its tree
  // is first needed, and is left out when stop is set.
  void FillFromMarchingCubes(
      const std::shared_ptr<const MCMesh>& mesh, const bool& stop,
      const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel = {});
  void SetVertices(const std::vector<float>& vertices, int floatsPerVertex);
  void SetVertices(std::vector<float>&& vertices, int floatsPerVertex);
  void AllocateVertices(int count);
  void SetIndices32(const std::vector<uint32_t>& indices);
  void SetIndices16(const std::vector<uint16_t>& indices);
  void SetIndices32(std::vector<uint32_t>&& indices);
  void SetIndices16(std::vector<uint16_t>&& indices);
  void AllocateIndices32(int count);
  void AllocateIndices16(int count);
  void SetBounds(const glm::vec3& min, const glm::vec3& max);
  void SetTransform(const glm::mat4& transform) { m_transform = transform; }
  const glm::mat4& GetTransform() const { return m_transform; }
  void FreeCpuCopy();
  // The CPU copy taken out of the mesh, which is left without one (the
  // caller may free it on the thread that made it).
  struct CpuArrays {
    std::vector<float> vertices;
    std::vector<uint32_t> indices32;
    std::vector<uint16_t> indices16;
  };
  CpuArrays TakeCpuCopy();
  // Moves the CPU arrays out of `from` and copies its counts, bounds,
  // painted count and collision mesh; GPU buffers and everything else stay.
  // Work on a mesh that is shown goes to a copy made this way, off the GL
  // thread, and comes back the same way on it.
  void TakeGeometryFrom(SurfaceMesh& from);
  // Importers set these before saving.
  void SetName(const std::string& name) { m_name = name; }
  void SetHasColors(bool value) { m_hasColors = value; }
  void SetHasTexCoords(bool value) { m_hasTexCoords = value; }

  // The CPU copy (empty when freed) and its words per vertex.
  std::vector<float>& GetVertices() { return m_vertices; }
  const std::vector<float>& GetVertices() const { return m_vertices; }
  std::vector<uint16_t>& GetIndices16() { return m_indices16; }
  std::vector<uint32_t>& GetIndices32() { return m_indices32; }
  const std::vector<uint16_t>& GetIndices16() const { return m_indices16; }
  const std::vector<uint32_t>& GetIndices32() const { return m_indices32; }
  int GetCpuFloatsPerVertex() const;

  // GPU buffers. Nothing is uploaded while a count is 0 or an index is out of
  // range (logged); freeCpuCopy frees the CPU arrays either way.
  virtual void UploadToGpu(bool freeCpuCopy);
  // The same in three steps, for a mesh that nothing else uses yet, so that
  // the copy into GL memory runs on a worker: MapForUpload (GL thread) maps
  // buffers of the mesh's sizes; WriteMapped (one other thread, no GL) checks
  // the indices, copies the CPU arrays in (in pieces through `parallel` when
  // given) and frees them unless keepCpuCopy; FinishUpload (GL thread)
  // unmaps. MapForUpload is false, with nothing mapped, when there is
  // nothing to upload or mapping failed: UploadToGpu does it all then. A
  // mesh whose indices were refused or whose written bytes the driver lost
  // is left without buffers (logged) and FinishUpload is false. A worker
  // with a worker GL context current may run all three steps itself.
  bool MapForUpload();
  // MapForUpload for the arrays FillFromMarchingCubes will make of `source`,
  // while a worker is still filling them; WriteMapped then refuses arrays
  // of other sizes.
  bool MapForMarchingCubes(const MCMesh& source);
  bool WriteMapped(bool keepCpuCopy = false,
                   const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel = {});
  // WriteMapped from `source` itself, into buffers MapForMarchingCubes
  // mapped for it, while FillFromMarchingCubes makes the CPU arrays on
  // another thread: it touches none of them.
  bool WriteMappedFrom(const MCMesh& source,
                       const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel = {});
  bool FinishUpload(bool written);
  // Reads the GPU buffers into fresh CPU arrays (which must be empty);
  // positionsOnly keeps 4 words per vertex, m_floatsPerVertex unchanged.
  void DownloadFromGpu(bool positionsOnly);
  bool UsesShortIndices() const { return m_meshBuffer.GetIndexSize() == 2; }
  const QX::MeshBuffer& GetMeshBuffer() const { return m_meshBuffer; }

  // Drawing: the caller made the program current and set its matrices.
  virtual void Draw(QX::Shader& program);

  // Material texture (main thread). A payload that fails its checks drops
  // the material (logged): the mesh draws without texture.
  void CreateMaterialTexture(const MeshMaterialRecord& record);
  void ShareMaterialTexture(const std::shared_ptr<SurfaceMesh>& other);
  const std::shared_ptr<QX::Texture>& GetMaterialTexture() const { return m_materialTexture; }
  float GetMaterialCount() const { return m_materialCount; }

  // Collision queries.
  void BuildCollisionMesh(bool stop);
  void RebuildCollisionMesh();
  virtual QX::CollisionMesh* GetCollisionMesh() { return m_collisionMesh.get(); }
  // The same, shared with a worker that builds its tree before the first query.
  std::shared_ptr<QX::CollisionMesh> ShareCollisionMesh() const { return m_collisionMesh; }
  // Ray parameter of the nearest hit; the largest float when nothing is hit.
  float RayDistance(const glm::vec3& origin, const glm::vec3& direction) const;
  bool IsOutsideBox(const glm::vec3& min, const glm::vec3& max) const;

  // View metrics (eye in the mesh set's coordinates).
  void UpdateViewMetrics(const glm::vec3& eye, const glm::mat4& model);
  std::pair<glm::vec3, glm::vec3> GetWorldBounds() const { return {m_worldBoundsMin, m_worldBoundsMax}; }
  std::pair<glm::vec3, glm::vec3> GetBounds() const { return {m_boundsMin, m_boundsMax}; }
  float GetEyeCenterDistanceSq() const { return m_eyeCenterDistanceSq; }
  float GetEyeBoxDistanceSq() const { return m_eyeBoxDistanceSq; }

  // Painting: marks (or with reset clears) the vertices inside the stroke
  // sphere (centre xyz, radius w, mesh coordinates) in the GPU buffer.
  void PaintVertices(QX::Shader& program, const glm::vec4& stroke, uint32_t counterBuffer, bool reset);
  // Drops the painted vertices of the CPU copy and the triangles that used them.
  void RemovePaintedVertices();
  // Group count per dimension of the painting dispatch.
  static uint32_t PaintGroupsPerDimension(int vertexCount);

  // Saving. False (logged, nothing stored) when the CPU copy or the inputs
  // do not match the counts.
  bool SaveToProject(ProjectIO::DBAccessor& db, const glm::vec3& color, const glm::mat4& transform);
  bool SaveImportedGeometry(ProjectIO::DBAccessor& db, const std::vector<glm::vec3>& positions,
                            const std::vector<uint8_t>& colors, const std::vector<glm::vec2>& texCoords,
                            const std::vector<uint8_t>& materials);
  bool SaveMaterialImages(const Raster& images, ProjectIO::DBAccessor& db);

  // Model files (the mesh import job's thread; no GL). Each reads one file
  // and stores its geometry, and its material images, under the mesh's name.
  // False, with a log line and nothing stored, when the file is refused.
  // Names and URIs of images must stay inside the model's folder.
  bool ImportFBX(const std::string& path, ProjectIO::DBAccessor& db);
  bool ImportGLB(const std::string& path, ProjectIO::DBAccessor& db);
  bool ImportNGMesh(const std::string& path, ProjectIO::DBAccessor& db);
  bool ImportOBJ(const std::string& path, ProjectIO::DBAccessor& db);
  // STEP files are read in a helper process (stepimport.h), which the
  // import cancel stops.
  bool ImportSTEP(const std::string& path, ProjectIO::DBAccessor& db);
  // Asked while an import waits for its helper; true stops the import.
  void SetImportCancel(std::function<bool()> cancelled) { m_importCancel = std::move(cancelled); }
  // One image file per material ("" for none) into the layered material
  // texture; false when nothing could be stored.
  bool ImportTextureImages(const std::vector<std::string>& images, ProjectIO::DBAccessor& db);
  // Area-weighted vertex normals (not normalised); false, normals untouched,
  // when an index is at or past vertexCount.
  static bool ComputeVertexNormals(const glm::vec3* positions, glm::vec3* normals, const uint16_t* indices,
                                   int triangleCount, int vertexCount);
  static bool ComputeVertexNormals(const glm::vec3* positions, glm::vec3* normals, const uint32_t* indices,
                                   int triangleCount, int vertexCount);

  // Accessors.
  std::string GetName() const { return m_name; }
  const std::string& GetSourceKey() const { return m_sourceKey; }
  bool IsVisible() const { return m_visible; }
  void SetVisible(bool value) { m_visible = value; }
  bool IsSelected() const { return m_selected; }
  void SetSelected(bool value) { m_selected = value; }
  bool IsTemporary() const { return m_temporary; }
  void SetTemporary(bool value) { m_temporary = value; }
  bool HasColors() const { return m_hasColors; }
  bool HasTexCoords() const { return m_hasTexCoords; }
  int GetVertexCount() const { return m_vertexCount; }
  int GetIndexCount() const { return m_indexCount; }
  int GetFloatsPerVertex() const { return m_floatsPerVertex; }
  bool IsStrokePending() const { return m_strokePending; }
  void SetStrokePending(bool value) { m_strokePending = value; }
  uint32_t GetPaintedVertexCount() const { return m_paintedVertexCount; }
  std::vector<std::shared_ptr<MeshTag>> GetTagRefs() const { return m_tagRefs; }
  void SetTagRefs(const std::vector<std::shared_ptr<MeshTag>>& refs) { m_tagRefs = refs; }
  const glm::vec3& GetColor() const { return m_color; }
  void SetColor(const glm::vec3& color) { m_color = color; }
  float GetOpacity() const { return m_opacity; }
  void SetOpacity(float opacity) { m_opacity = opacity; }
  const std::vector<std::string>& GetTags() const { return m_tags; }
  void SetTags(const std::vector<std::string>& tags) { m_tags = tags; }

 private:
  // Stores the geometry record, bounds and summary of the vertex array given.
  void StoreGeometry(ProjectIO::DBAccessor& db, const float* vertices, int floatsPerVertex,
                     const glm::vec3& boundsMin, const glm::vec3& boundsMax);
  // Checks the geometry (counts, indices below the vertex count), stores it
  // and frees the arrays again.
  bool StoreImported(ProjectIO::DBAccessor& db, ImportedGeometry& geometry);
  // The index array of the width the vertex count selects, when it holds m_indexCount entries.
  bool HasIndexArrayForCount() const;
  // Every index of the CPU arrays below m_vertexCount.
  bool IndicesInRange() const;

  glm::vec3 m_color{1.0f};
  std::vector<std::string> m_tags;
  float m_opacity = 1.0f;
  std::shared_ptr<QX::CollisionMesh> m_collisionMesh;
  QX::MeshBuffer m_meshBuffer;
  QX::MeshBuffer::Mapping m_mapping;  // between MapForUpload and FinishUpload
  bool MapSized(int vertexCount, int floatsPerVertex, int indexCount, bool shortIndices);
  std::string m_name;
  std::function<bool()> m_importCancel;
  std::string m_sourceKey;
  uint64_t m_sourceId = 0;
  uint64_t m_sourceSubId = 0;
  std::shared_ptr<QX::Texture> m_materialTexture;
  std::vector<float> m_vertices;
  std::vector<uint32_t> m_indices32;
  std::vector<uint16_t> m_indices16;
  int32_t m_vertexCount = 0;
  int32_t m_indexCount = 0;
  int32_t m_floatsPerVertex = 4;
  glm::vec3 m_boundsMin{0.0f};
  glm::vec3 m_boundsMax{0.0f};
  glm::vec3 m_boundsCenter{0.0f};
  glm::vec3 m_boundsHalfExtent{0.0f};
  glm::mat4 m_transform{1.0f};
  glm::vec3 m_worldBoundsMin{1e12f};
  glm::vec3 m_worldBoundsMax{-1e24f};
  bool m_visible = true;
  bool m_temporary = false;
  bool m_selected = false;
  bool m_hasColors = false;
  bool m_hasTexCoords = false;
  bool m_strokePending = false;
  uint32_t m_paintedVertexCount = 0;
  float m_eyeCenterDistanceSq = 0.0f;
  float m_eyeBoxDistanceSq = 0.0f;
  float m_materialCount = 0.0f;
  std::vector<std::shared_ptr<MeshTag>> m_tagRefs;
};
