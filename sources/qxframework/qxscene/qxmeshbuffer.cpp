/*
 * Owns the GL buffers of one geometry and feeds its instance data to the shader by one of two
 * routes. The plain route copies colours and matrices into their own buffers. The mapped route
 * writes them straight into one part of a three-part ring: MapInstances picks a part the GPU has
 * finished with, CommitInstances points the textures at it, DrawInstanced marks it as read, and
 * the next map or commit turns that mark into a fence. The stream flags tie these steps together,
 * so their order matters.
 */
#include "qxframework/qxscene/qxmeshbuffer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <glm/gtc/type_ptr.hpp>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxframestatistics.h"

namespace QX {

namespace {

// A part still read after this long is left alone for the frame.
constexpr GLuint64 kPartWaitNs = 1000000000;

// epoxy_gl_version gives ten times the major version plus the minor, so 44 is OpenGL 4.4, where
// glBufferStorage became core. Older desktop contexts need the extension.
bool CanMapPersistently() {
  return epoxy_is_desktop_gl() && (epoxy_gl_version() >= 44 || epoxy_has_gl_extension("GL_ARB_buffer_storage"));
}

// Rounds up by integer division, so the alignment need not be a power of two but must not be 0:
// 100 bytes at 16 give 115 / 16 = 7, hence 112.
int64_t RoundUp(int64_t bytes, int64_t alignment) {
  return (bytes + alignment - 1) / alignment * alignment;
}

GLsync Fence(void* fence) {
  return static_cast<GLsync>(fence);
}

}  // namespace

// Makes names only; the stores come with Upload or a mapping. The instance textures are gone after
// the Release, so CreateInstanceTextures must follow before instances are uploaded.
void MeshBuffer::Recreate() {
  Release();
  GLuint buffers[2] = {};
  glGenBuffers(2, buffers);
  m_vertexBuffer = buffers[0];
  m_indexBuffer = buffers[1];
  glGenBuffers(2, buffers);
  m_colorBuffer = buffers[0];
  m_matrixBuffer = buffers[1];
}

void MeshBuffer::CreateInstanceTextures() {
  GLuint textures[2] = {};
  glGenTextures(2, textures);
  m_colorTexture = textures[0];
  m_matrixTexture = textures[1];
}

void MeshBuffer::Release() {
  if (!Platform::HasCurrentGLContext()) return;
  // Goes first because detaching the stream still needs the texture names deleted below.
  ReleaseInstanceStream();
  if (m_vertexBuffer == 0) return;
  const GLuint buffers[4] = {m_vertexBuffer, m_indexBuffer, m_colorBuffer, m_matrixBuffer};
  glDeleteBuffers(4, buffers);
  const GLuint textures[2] = {m_colorTexture, m_matrixTexture};
  glDeleteTextures(2, textures);
  m_vertexBuffer = m_indexBuffer = m_colorBuffer = m_matrixBuffer = 0;
  m_colorTexture = m_matrixTexture = 0;
}

// The index type is set before GetIndexSize is used for the byte count; the other order would size
// the store by the previous type.
void MeshBuffer::Upload(const void* vertices, int vertexCount, int vertexStride, const void* indices,
                        int indexCount, int indexSize) {
  if (indexSize == 2) m_indexType = GL_UNSIGNED_SHORT;
  if (indexSize == 4) m_indexType = GL_UNSIGNED_INT;
  m_vertexStride = vertexStride;
  m_vertexCount = vertexCount;
  m_indexCount = indexCount;
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  // Widened before multiplying: 100,000,000 vertices of 32 bytes are 3.2 billion bytes, more than
  // an int holds.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount) * vertexStride, vertices, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexCount) * GetIndexSize(), indices,
               GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// Counts, stride and index type are stored before the mapping is tried and stay set when it fails.
MeshBuffer::Mapping MeshBuffer::MapForWriting(int vertexCount, int vertexStride, int indexCount, int indexSize) {
  if (indexSize == 2) m_indexType = GL_UNSIGNED_SHORT;
  if (indexSize == 4) m_indexType = GL_UNSIGNED_INT;
  m_vertexStride = vertexStride;
  m_vertexCount = vertexCount;
  m_indexCount = indexCount;
  const GLsizeiptr vertexBytes = static_cast<GLsizeiptr>(vertexCount) * vertexStride;
  const GLsizeiptr indexBytes = static_cast<GLsizeiptr>(indexCount) * GetIndexSize();
  Mapping mapping;
  if (m_vertexBuffer == 0 || vertexBytes <= 0 || indexBytes <= 0) return mapping;
  mapping.vertices = MapFreshBuffer(GL_ARRAY_BUFFER, m_vertexBuffer, vertexBytes);
  mapping.indices = MapFreshBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer, indexBytes);
  // One of the two may have been mapped. Unmap copes with that, since UnmapBuffer asks each buffer
  // whether it is mapped.
  if (!mapping.vertices || !mapping.indices) {
    Unmap();
    return {};
  }
  return mapping;
}

// Both results are taken before they are combined, so a loss in the vertex buffer does not leave
// the index buffer mapped.
bool MeshBuffer::Unmap() {
  const bool vertices = m_vertexBuffer == 0 || UnmapBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  const bool indices = m_indexBuffer == 0 || UnmapBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  return vertices && indices;
}

void* MeshBuffer::MapFreshBuffer(uint32_t target, uint32_t buffer, int64_t bytes) {
  if (buffer == 0 || bytes <= 0) return nullptr;
  // Fresh stores that nothing uses yet: the map need not wait or keep bytes.
  constexpr GLbitfield kAccess = GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT | GL_MAP_UNSYNCHRONIZED_BIT;
  glBindBuffer(target, buffer);
  // Replaces the old store. Commands already issued keep reading that one, which is what allows
  // the unsynchronised map.
  glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, GL_STATIC_DRAW);
  void* mapped = glMapBufferRange(target, 0, static_cast<GLsizeiptr>(bytes), kAccess);
  glBindBuffer(target, 0);
  return mapped;
}

// Unmapping a buffer that is not mapped is a GL error, so the state is queried first; an unmapped
// buffer counts as kept.
bool MeshBuffer::UnmapBuffer(uint32_t target, uint32_t buffer) {
  glBindBuffer(target, buffer);
  GLint mapped = GL_FALSE;
  glGetBufferParameteriv(target, GL_BUFFER_MAPPED, &mapped);
  const bool kept = !mapped || glUnmapBuffer(target) != GL_FALSE;
  glBindBuffer(target, 0);
  return kept;
}

void MeshBuffer::UploadInstanceColors(const glm::vec4* data, int count) {
  UploadTextureBuffer(0, m_colorTexture, m_colorBuffer, data, static_cast<int64_t>(count) * 16);
}

void MeshBuffer::UploadInstanceMatrices(const glm::mat4* data, int count) {
  m_instanceCount = count;
  // Later draws no longer mark a mapped part as read. m_streamDrawn is left alone, so draws
  // already made from the part still get their fence.
  m_streamBound = false;
  UploadTextureBuffer(1, m_matrixTexture, m_matrixBuffer, data, static_cast<int64_t>(count) * 64);
}

MeshBuffer::InstanceSlots MeshBuffer::MapInstances(int count) {
  if (count <= 0 || m_colorTexture == 0) return {};
  // Must come before the parts are tested: a part without a fence counts as free, so one drawn
  // from since the last commit would be overwritten while the GPU reads it.
  FenceDrawnPart();
  if (count > m_streamCapacity && !GrowInstanceStream(count)) return {};
  // The part written last stays warm in the cache: keep it while no draw reads it.
  if (!InstancePartFree(m_streamPart, false)) {
    // The parts are used in a ring (after 2 comes (2 + 1) % 3 = 0), so the next one was written
    // longest ago and is the likeliest to be free. Only this one is waited for.
    const int next = (m_streamPart + 1) % kStreamParts;
    if (!InstancePartFree(next, true)) return {};
    m_streamPart = next;
  }
  unsigned char* part = m_streamData + m_streamPart * m_streamPartBytes;
  return {reinterpret_cast<glm::mat4*>(part), reinterpret_cast<glm::vec4*>(part + m_streamColorOffset)};
}

// Matrices start the part and colours follow at m_streamColorOffset. The count may be smaller than
// the one mapped; the textures then cover just the instances written.
void MeshBuffer::CommitInstances(int count) {
  VXASSERT(count > 0 && count <= m_streamCapacity, "Instance commit without mapped room");
  if (count <= 0 || count > m_streamCapacity) return;
  const GLintptr part = static_cast<GLintptr>(m_streamPart) * m_streamPartBytes;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_BUFFER, m_colorTexture);
  glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA32F, m_streamBuffer, part + m_streamColorOffset,
                   static_cast<GLsizeiptr>(count) * 16);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_BUFFER, m_matrixTexture);
  glTexBufferRange(GL_TEXTURE_BUFFER, GL_RGBA32F, m_streamBuffer, part, static_cast<GLsizeiptr>(count) * 64);
  // Uses m_streamBoundPart, so it has to run before that moves on: draws made since MapInstances
  // read the previous part.
  FenceDrawnPart();
  m_instanceCount = count;
  m_streamBound = true;
  m_streamBoundPart = m_streamPart;
}

// Frees the whole stream rather than resizing it; the next MapInstances allocates one to fit.
// Instances must be supplied again before the next instanced draw.
void MeshBuffer::ShrinkInstanceStream(int count) {
  if (m_streamCapacity > count && Platform::HasCurrentGLContext()) ReleaseInstanceStream();
}

// Allocates a store for the larger of the count and twice the old capacity: a stream for 100
// instances asked for 101 gets room for 200. Contents are not carried over.
bool MeshBuffer::GrowInstanceStream(int count) {
  if (!CanMapPersistently()) return false;
  GLint alignment = 0;
  glGetIntegerv(GL_TEXTURE_BUFFER_OFFSET_ALIGNMENT, &alignment);
  // The floor of 16, one RGBA32F texel, also keeps RoundUp from dividing by 0.
  alignment = std::max(alignment, 16);
  // Counts that creep up frame by frame do not remap every frame.
  const int64_t capacity = std::max<int64_t>(count, 2 * static_cast<int64_t>(m_streamCapacity));
  // glTexBufferRange takes only aligned offsets, so both blocks are padded. With capacity 100 and
  // alignment 256, matrices take 6400 bytes, colours 1600 padded to 1792, a part 8192 and the
  // store 24576.
  const int64_t colorOffset = RoundUp(capacity * 64, alignment);
  const int64_t partBytes = colorOffset + RoundUp(capacity * 16, alignment);
  // Resets m_streamCapacity, which is why the new capacity is worked out before it.
  ReleaseInstanceStream();
  // Persistent lets draws read the store while it stays mapped; coherent makes the CPU's writes
  // visible to later draws without a flush.
  constexpr GLbitfield kFlags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  glGenBuffers(1, &m_streamBuffer);
  glBindBuffer(GL_TEXTURE_BUFFER, m_streamBuffer);
  glBufferStorage(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(partBytes * kStreamParts), nullptr, kFlags);
  void* data = glMapBufferRange(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(partBytes * kStreamParts), kFlags);
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
  if (!data) {
    LOG_WITH_POSITION(LOG_WARNING, "No mapped instance buffer for %d instances: uploading them instead", count);
    ReleaseInstanceStream();
    return false;
  }
  m_streamData = static_cast<unsigned char*>(data);
  m_streamPartBytes = partBytes;
  m_streamColorOffset = colorOffset;
  m_streamCapacity = static_cast<int32_t>(capacity);
  m_streamPart = 0;
  return true;
}

void MeshBuffer::ReleaseInstanceStream() {
  for (void*& fence : m_streamFences) {
    if (fence) glDeleteSync(Fence(fence));
    fence = nullptr;
  }
  if (m_streamBound) {
    // Textures keep the store they read alive past its deletion: detach it
    // (on the active unit, whose binding is restored). The next upload
    // attaches a buffer again.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_BUFFER, &previous);
    for (GLuint texture : {m_colorTexture, m_matrixTexture}) {
      glBindTexture(GL_TEXTURE_BUFFER, texture);
      glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, 0);
    }
    glBindTexture(GL_TEXTURE_BUFFER, static_cast<GLuint>(previous));
  }
  // Deleting unmaps; draws already issued keep the store until they are done.
  if (m_streamBuffer != 0) glDeleteBuffers(1, &m_streamBuffer);
  m_streamBuffer = 0;
  m_streamData = nullptr;
  m_streamPartBytes = m_streamColorOffset = 0;
  m_streamCapacity = m_streamPart = 0;
  // Draws of the old store need no fence any more, as nothing will write to it again.
  m_streamBound = m_streamDrawn = false;
}

void MeshBuffer::FenceDrawnPart() {
  if (!m_streamDrawn) return;
  // Fenced when it is next needed rather than after each draw: a fence passes
  // once every command before it is done, those draws included.
  void*& fence = m_streamFences[m_streamBoundPart];
  // The new fence comes later in the command stream, so it covers what the old one did.
  if (fence) glDeleteSync(Fence(fence));
  fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  m_streamDrawn = false;
}

bool MeshBuffer::InstancePartFree(int part, bool wait) {
  void*& fence = m_streamFences[part];
  if (!fence) return true;
  // Without waiting this is a mere poll. A wait has to flush as well, or the fence might still sit
  // unsent in the command queue and not pass in time.
  const GLenum state = glClientWaitSync(Fence(fence), wait ? GL_SYNC_FLUSH_COMMANDS_BIT : 0, wait ? kPartWaitNs : 0);
  // A timeout and a failed wait both count as busy; the fence is kept for the next try.
  if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) {
    // Static, so the warning appears once for all mesh buffers together. Polls do not log.
    static std::atomic<bool> logged{false};
    if (wait && !logged.exchange(true)) {
      LOG_WITH_POSITION(LOG_WARNING, "The mapped instance buffer stays in use: uploading instances instead");
    }
    return false;
  }
  glDeleteSync(Fence(fence));
  fence = nullptr;
  return true;
}

void MeshBuffer::UploadTextureBuffer(int unit, uint32_t texture, uint32_t buffer, const void* data, int64_t bytes) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_BUFFER, texture);
  glBindBuffer(GL_TEXTURE_BUFFER, buffer);
  glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_DYNAMIC_DRAW);
  // Attaches the buffer on each upload, because CommitInstances may have pointed the texture at
  // the mapped stream.
  glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buffer);
  // The texture stays bound on its unit: instanced draws read it there.
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

void MeshBuffer::Bind() {
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
}

void MeshBuffer::BindColorBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, m_colorBuffer);
}

void MeshBuffer::BindMatrixBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, m_matrixBuffer);
}

void MeshBuffer::Unbind() {
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void MeshBuffer::UnbindTextureBuffer() {
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

void MeshBuffer::Draw() {
  if (CanDraw()) glDrawElements(GL_TRIANGLES, m_indexCount, m_indexType, nullptr);
  FrameStatistics::Get().AddDrawCall();
  // A buffer not yet filled has an index count of -1, and -1 / 3 is 0 in integers, so it adds no
  // triangles.
  FrameStatistics::Get().AddTriangles(m_indexCount / 3);
}

void MeshBuffer::DrawInstanced() {
  if (CanDraw()) {
    glDrawElementsInstanced(GL_TRIANGLES, m_indexCount, m_indexType, nullptr, m_instanceCount);
    // This draw reads the mapped part: it is not written again before a fence after it passes.
    if (m_streamBound) m_streamDrawn = true;
  }
  FrameStatistics::Get().AddDrawCall();
  FrameStatistics::Get().AddTriangles((m_indexCount / 3) * m_instanceCount);
}

// Binds the index buffer itself and leaves the target unbound, so Bind is needed again before a
// draw. The destination must hold count times GetIndexSize bytes.
void MeshBuffer::ReadIndices(void* destination, int count) {
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
  glGetBufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count) * GetIndexSize(), destination);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// Copies packed bytes from the start of the buffer, so floatsPerVertex should be the stride
// divided by 4, such as 6 for 24 bytes.
void MeshBuffer::ReadVertices(void* destination, int count, int floatsPerVertex) {
  glBindBuffer(GL_ARRAY_BUFFER, m_vertexBuffer);
  glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count) * floatsPerVertex * 4, destination);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

int MeshBuffer::GetIndexSize() const {
  if (m_indexType == GL_UNSIGNED_SHORT) return 2;
  if (m_indexType == GL_UNSIGNED_INT) return 4;
  return 0;
}

}  // namespace QX
