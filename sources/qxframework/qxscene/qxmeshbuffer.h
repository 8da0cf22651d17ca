// QX::MeshBuffer: the GL objects of one piece of geometry: a vertex buffer, an
// index buffer (16- or 32-bit), and two buffer textures (GL_RGBA32F) with the
// per-instance colours (one texel per instance, texture unit 0) and matrices
// (four texels per instance, unit 1). Meshes, the unit quad and drawers that
// build geometry themselves use it directly.
//
// Draw, DrawInstanced and the reads expect the buffers bound (Bind) and, for
// the draws, a current program. Draws count into QX::FrameStatistics. The
// buffer textures stay bound on units 0 and 1 after an instance upload;
// instanced drawing relies on it.
//
// Instances rewritten every view can instead be written in place (MapInstances,
// then CommitInstances): a persistently mapped buffer split in three parts; a
// part drawn from is fenced before the next write, which goes to a part no
// draw still reads, and the driver copies nothing. Where the context cannot
// map such a buffer, or a part stays busy too long, MapInstances answers null
// pointers and the caller uploads through UploadInstanceColors/Matrices.
//
// OpenGL thread only: the frame thread, or a worker holding a worker GL
// context (Platform::WorkerGLContext) for buffers nothing draws yet. Release
// is safe without a current context (it then leaves the objects alone) and
// on buffers never created.
#pragma once

#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace QX {

class MeshBuffer {
 public:
  static constexpr uint32_t kNoIndexType = 0xFFFFFFFFu;

  MeshBuffer() = default;

  // Release, then new vertex, index, colour and matrix buffers.
  void Recreate();
  void CreateInstanceTextures();
  void Release();

  // indexSize 2 or 4 picks the index type (any other value keeps the type).
  void Upload(const void* vertices, int vertexCount, int vertexStride, const void* indices, int indexCount,
              int indexSize);
  // Filling from another thread: MapForWriting (GL thread) sets the counts
  // and index type as Upload does and maps fresh buffers of those sizes for
  // writing; any one thread then writes the bytes; Unmap (GL thread) ends
  // the mapping before anything draws or reads them. Null pointers when
  // there is nothing to map or mapping failed (nothing stays mapped). Unmap
  // is false when the driver lost what was written.
  struct Mapping {
    void* vertices = nullptr;
    void* indices = nullptr;
  };
  Mapping MapForWriting(int vertexCount, int vertexStride, int indexCount, int indexSize);
  bool Unmap();
  // The same for any one buffer: gives it a fresh store of bytes and maps it
  // for writing (null, nothing mapped, when that fails or bytes <= 0);
  // UnmapBuffer ends a mapping, false when the driver lost what was written.
  static void* MapFreshBuffer(uint32_t target, uint32_t buffer, int64_t bytes);
  static bool UnmapBuffer(uint32_t target, uint32_t buffer);
  void UploadInstanceColors(const glm::vec4* data, int count);
  // Also sets the instance count.
  void UploadInstanceMatrices(const glm::mat4* data, int count);

  // Room for count instances' matrices and colours, valid until CommitInstances;
  // null pointers when the mapped buffer is not available.
  struct InstanceSlots {
    glm::mat4* matrices = nullptr;
    glm::vec4* colors = nullptr;
  };
  InstanceSlots MapInstances(int count);
  // Points the buffer textures at the slots just written and sets the instance count.
  void CommitInstances(int count);
  // Gives the mapped buffer back when each part holds room for more than count instances.
  void ShrinkInstanceStream(int count);

  void Bind();
  void BindColorBuffer();
  void BindMatrixBuffer();
  void Unbind();
  void UnbindTextureBuffer();

  void SetInstanceCount(int count) { m_instanceCount = count; }
  void Draw();
  void DrawInstanced();

  void ReadIndices(void* destination, int count);
  void ReadVertices(void* destination, int count, int floatsPerVertex);

  // 2 or 4 bytes once an upload set the type; 0 before.
  int GetIndexSize() const;

  int32_t GetVertexCount() const { return m_vertexCount; }
  int32_t GetIndexCount() const { return m_indexCount; }
  int32_t GetInstanceCount() const { return m_instanceCount; }
  int32_t GetVertexStride() const { return m_vertexStride; }
  uint32_t GetIndexType() const { return m_indexType; }
  uint32_t GetVertexBuffer() const { return m_vertexBuffer; }
  uint32_t GetIndexBuffer() const { return m_indexBuffer; }
  uint32_t GetColorTexture() const { return m_colorTexture; }
  uint32_t GetMatrixTexture() const { return m_matrixTexture; }

 private:
  // Loads the bytes into the buffer behind an RGBA32F buffer texture bound on the unit.
  static void UploadTextureBuffer(int unit, uint32_t texture, uint32_t buffer, const void* data, int64_t bytes);
  bool GrowInstanceStream(int count);
  void ReleaseInstanceStream();
  void FenceDrawnPart();
  // Waits (bounded) until no draw reads the part; false when it stays busy.
  bool InstancePartFree(int part, bool wait);
  // Without an index buffer the draw would read indices from client memory.
  bool CanDraw() const { return m_indexBuffer != 0 && m_indexType != kNoIndexType && m_indexCount >= 0; }

  int32_t m_vertexCount = -1;
  int32_t m_indexCount = -1;
  int32_t m_instanceCount = 1;
  int32_t m_vertexStride = -1;
  uint32_t m_indexType = kNoIndexType;
  uint32_t m_vertexBuffer = 0;
  uint32_t m_indexBuffer = 0;
  uint32_t m_colorBuffer = 0;
  uint32_t m_matrixBuffer = 0;
  uint32_t m_colorTexture = 0;
  uint32_t m_matrixTexture = 0;

  static constexpr int kStreamParts = 3;
  uint32_t m_streamBuffer = 0;
  unsigned char* m_streamData = nullptr;
  int64_t m_streamPartBytes = 0;
  int64_t m_streamColorOffset = 0;  // within a part
  int32_t m_streamCapacity = 0;     // instances per part
  int32_t m_streamPart = 0;
  // The buffer textures read m_streamBoundPart; a draw of it since its last fence.
  bool m_streamBound = false;
  bool m_streamDrawn = false;
  int32_t m_streamBoundPart = 0;
  void* m_streamFences[kStreamParts] = {};  // GLsync
};

}  // namespace QX
