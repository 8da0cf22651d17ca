/*
 * Holds one triangle mesh in up to three forms, CPU arrays, GPU buffers and a collision mesh, and
 * moves it between them and the project database. A vertex is four to seven 32-bit words:
 * position, a word of three normal bytes and one extra byte, then an optional colour word and
 * optional texture coordinates. Geometry enters from a stored record, a marching-cubes mesh, the
 * setters or a download. It reaches the GPU through UploadToGpu, or in three steps kept in order:
 * map, write, FinishUpload. The vertex and index counts outlive the CPU arrays, so the upload and
 * save paths compare arrays with counts before touching them.
 */
#include "foundation/meshset/surfacemesh.h"

#include <epoxy/gl.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

// Up to this many vertices a mesh gets 16-bit indices, so the highest index such a mesh uses is
// 65534. Filling, mapping and storing must all choose the width by this one limit: a buffer mapped
// for one width is refused by the write step when the arrays have the other.
constexpr int kMaxShortIndexVertices = 65535;

// Logs before it throws, so the reason is on record even if a caller swallows the exception.
// Called from the record constructor, it means that no half-read mesh object comes into being.
[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  LOG_WITH_POSITION(LOG_WARNING, "mesh %s refused: %s", name.c_str(), why.c_str());
  throw std::runtime_error("mesh " + name + " refused: " + why);
}

// These two carry the bits over unchanged and convert no number. The normal and colour words
// travel in float slots of the vertex array, so they may be copied but must not take part in float
// arithmetic.
uint32_t WordOf(float value) { return std::bit_cast<uint32_t>(value); }
float FloatOf(uint32_t value) { return std::bit_cast<float>(value); }

// The first argument lands in the lowest byte: 1, 2, 3, 4 gives 0x04030201, which a little-endian
// machine stores as the bytes 1, 2, 3, 4. Draw relies on that order when it reads the word as four
// separate bytes.
uint32_t PackBytes(uint8_t x, uint8_t y, uint8_t z, uint8_t w) {
  return static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 8 | static_cast<uint32_t>(z) << 16 |
         static_cast<uint32_t>(w) << 24;
}

// Normal components (already within -127..127) as their signed-byte images.
uint8_t NormalByte(float value) { return static_cast<uint8_t>(static_cast<int8_t>(value)); }

using Parallel = std::function<void(size_t, const std::function<void(size_t)>&)>;

// Copies vertexBytes of vertices and indexCount indices, as Out, into mapped
// buffers. Fresh mapped memory: the first touches cost more than the copy,
// so a large mesh is written in 1 MiB pieces at once, and each piece of
// indices is checked against the vertex count as it is copied. False when
// an index is at or past it.
template <typename Out, typename In>
bool CopyIntoMapping(const QX::MeshBuffer::Mapping& mapping, const unsigned char* vertices,
                     size_t vertexBytes, const In* indices, size_t indexCount, uint64_t vertexCount,
                     const Parallel& parallel) {
  constexpr size_t kPiece = size_t(1) << 20;
  // Index pieces are counted in whole indices of the target width, so no index straddles two
  // pieces. For 16-bit output that is 524288 indices. A mesh of 3000000 vertex bytes and 600000
  // such indices makes three vertex pieces and two index pieces, the last one covering indices
  // 524288 to 599999.
  constexpr size_t kIndicesPerPiece = kPiece / sizeof(Out);
  const size_t vertexPieces = (vertexBytes + kPiece - 1) / kPiece;
  const size_t pieces = vertexPieces + (indexCount + kIndicesPerPiece - 1) / kIndicesPerPiece;
  // One slot for each piece, so the pieces can run at once without a lock. Vertex pieces leave
  // their slot at 0, which passes the final test whenever there is at least one vertex.
  std::vector<uint64_t> largest(pieces, 0);
  auto copy = [&](size_t piece) {
    if (piece < vertexPieces) {
      const size_t at = piece * kPiece;
      std::memcpy(static_cast<unsigned char*>(mapping.vertices) + at, vertices + at,
                  std::min(kPiece, vertexBytes - at));
      return;
    }
    const size_t begin = (piece - vertexPieces) * kIndicesPerPiece;
    const size_t end = std::min(indexCount, begin + kIndicesPerPiece);
    Out* to = static_cast<Out*>(mapping.indices);
    In most = 0;
    for (size_t i = begin; i < end; ++i) {
      // The maximum is taken at the source width, before the narrowing below. An index of 65536
      // would become 0 in a 16-bit buffer and look valid there.
      most = std::max(most, indices[i]);
      to[i] = static_cast<Out>(indices[i]);
    }
    largest[piece] = most;
  };
  if (parallel && pieces > 1) {
    parallel(pieces, copy);
  } else {
    for (size_t piece = 0; piece < pieces; ++piece) copy(piece);
  }
  // The test comes after the copy, so on false the bad indices are already in the mapped buffer.
  // The caller has to pass that result on to FinishUpload, which then drops the buffers.
  return std::all_of(largest.begin(), largest.end(),
                     [vertexCount](uint64_t index) { return index < vertexCount; });
}

// Keeps the index count, and the vertex count times four floats, within int32_t: at most 536870911
// vertices. Saving is stricter, since SaveToProject limits the bytes instead; at 16 bytes a vertex
// it stops at 134217727.
bool FitsOneSurfaceMesh(const MCMesh& mesh) {
  return mesh.vertices.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4) &&
         mesh.indices.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

// Compares as 64-bit signed numbers, so neither a large uint32_t index nor a negative count can
// wrap round. An empty array passes with any count; with a count of 0 any index at all fails.
template <typename Index>
bool AllBelow(const std::vector<Index>& indices, int64_t count) {
  for (Index index : indices)
    if (static_cast<int64_t>(index) >= count) return false;
  return true;
}

// Adds each triangle's cross product to its three corners. The product's length is twice the
// triangle's area, so larger triangles weigh more and the sums are not of unit length; the caller
// normalises them. Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1), so counter-clockwise triangles
// face the viewer. All indices are checked before the first write, so on false `normals` is
// untouched. A vertex in no triangle keeps a zero normal.
template <typename Index>
bool ComputeNormals(const glm::vec3* positions, glm::vec3* normals, const Index* indices, int triangleCount,
                    int vertexCount) {
  if (triangleCount < 0 || vertexCount < 0) return false;
  const size_t indexCount = static_cast<size_t>(triangleCount) * 3;
  for (size_t i = 0; i < indexCount; ++i)
    if (static_cast<int64_t>(indices[i]) >= vertexCount) return false;
  std::fill(normals, normals + vertexCount, glm::vec3(0.0f));
  for (size_t t = 0; t < indexCount; t += 3) {
    const Index i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
    const glm::vec3 n = glm::cross(positions[i0] - positions[i1], positions[i0] - positions[i2]);
    normals[i0] += n;
    normals[i1] += n;
    normals[i2] += n;
  }
  return true;
}

// The index array as bytes of the width the vertex count selects.
template <typename From, typename To>
std::vector<To> Convert(const std::vector<From>& indices) {
  return std::vector<To>(indices.begin(), indices.end());
}

}  // namespace

// The stored sizes are used only after CheckMeshRecord has accepted them. `stop` is a reference so
// that it can change while the constructor runs; it is looked at between the costly steps. A
// stopped mesh may have counts without arrays, which the upload and save checks turn away. Any
// block that does not decode, and any index past the vertices, throws through Refuse.
SurfaceMesh::SurfaceMesh(const MeshRecord& record, const std::string& name, const bool& stop)
    : m_name(name), m_sourceKey(name) {
  std::string why;
  if (!MeshRecords::CheckMeshRecord(record, why)) Refuse(name, why);
  m_floatsPerVertex = record.m_floatsPerVertex;
  m_vertexCount = record.m_vertexDataSize / m_floatsPerVertex / 4;
  SetBounds(record.m_boundsMin, record.m_boundsMax);
  // The layout follows from the word count alone: 4 is position and normal, 5 adds a colour word,
  // 6 adds texture coordinates, 7 adds both. An odd count therefore means colours, and more than
  // five means texture coordinates.
  m_hasColors = m_floatsPerVertex % 2 == 1;
  m_hasTexCoords = m_floatsPerVertex > 5;
  if (stop) return;
  m_vertices.resize(static_cast<size_t>(record.m_vertexDataSize) / 4);
  if (!MeshRecords::DecodeBlock(record.m_vertexData.data(), record.m_vertexData.size(), record.m_vertexDataSize,
                                m_vertices.data()))
    Refuse(name, "vertex block does not decode to " + std::to_string(record.m_vertexDataSize) + " bytes");
  if (stop) return;
  m_indexCount = record.m_indexDataSize / record.m_indexSize;
  bool decoded = false;
  if (record.m_indexSize == 2) {
    m_indices16.resize(static_cast<size_t>(m_indexCount));
    decoded = MeshRecords::DecodeBlock(record.m_indexData.data(), record.m_indexData.size(),
                                       record.m_indexDataSize, m_indices16.data());
  } else {
    m_indices32.resize(static_cast<size_t>(m_indexCount));
    decoded = MeshRecords::DecodeBlock(record.m_indexData.data(), record.m_indexData.size(),
                                       record.m_indexDataSize, m_indices32.data());
  }
  if (!decoded) Refuse(name, "index block does not decode to " + std::to_string(record.m_indexDataSize) + " bytes");
  // Checked once here, before the collision mesh is built from the same indices.
  if (!IndicesInRange()) Refuse(name, "an index is at or past the vertex count " + std::to_string(m_vertexCount));
  BuildCollisionMesh(stop);
}

SurfaceMesh::SurfaceMesh(const std::string& name) : m_name(name), m_sourceKey(name), m_temporary(true) {}

SurfaceMesh::SurfaceMesh(uint64_t id, const std::string& name, uint64_t subId)
    : m_name(name), m_sourceId(id), m_sourceSubId(subId) {
  // The sub id comes first, padded to 16 hex digits, then the id without padding: id 0x2a with sub
  // id 1 gives "0000000000000001-2a". The longest key is 33 characters and the terminator, which
  // fits the buffer.
  char key[48];
  std::snprintf(key, sizeof(key), "%016" PRIx64 "-%" PRIx64, subId, id);
  m_sourceKey = key;
}

SurfaceMesh::~SurfaceMesh() { m_meshBuffer.Release(); }

// Works in three stages: reserve the arrays, touch their pages, then copy. The counts and the
// index width must come out the same as in MapForMarchingCubes and WriteMappedFrom, which work
// them out separately from the same source. Throws before anything is changed when the mesh is too
// large.
void SurfaceMesh::FillFromMarchingCubes(
    const std::shared_ptr<const MCMesh>& source, const bool& stop,
    const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel) {
  const MCMesh& mesh = *source;
  if (!FitsOneSurfaceMesh(mesh))
    throw std::length_error("marching-cubes mesh too large for one surface mesh");
  FreeCpuCopy();
  m_floatsPerVertex = 4;
  m_vertexCount = static_cast<int32_t>(mesh.vertices.size());
  // Cuts an incomplete last triangle: 100 indices become 99.
  m_indexCount = static_cast<int32_t>(mesh.indices.size() / 3 * 3);
  const auto indexEnd = mesh.indices.begin() + m_indexCount;
  const bool shortIndices = m_vertexCount <= kMaxShortIndexVertices;
  // The drawn arrays are fresh memory. Their pages are faulted in first, in
  // pieces on several threads: the kernel's clearing of each page, one at a
  // time as the copy first writes it, cost more than the copy itself.
  m_vertices.reserve(static_cast<size_t>(m_vertexCount) * 4);
  if (shortIndices)
    m_indices16.reserve(static_cast<size_t>(m_indexCount));
  else
    m_indices32.reserve(static_cast<size_t>(m_indexCount));
  // Taken after the reserves, so the pointers stay good: the later assigns fit the reserved
  // capacity and do not move the arrays. An assign that reallocated would write to fresh pages and
  // waste the work done here.
  const std::array<std::pair<void*, size_t>, 2> arrays = {
      std::pair<void*, size_t>{m_vertices.data(), m_vertices.capacity() * sizeof(float)},
      shortIndices ? std::pair<void*, size_t>{m_indices16.data(), m_indices16.capacity() * sizeof(uint16_t)}
                   : std::pair<void*, size_t>{m_indices32.data(), m_indices32.capacity() * sizeof(uint32_t)}};
  constexpr size_t kPieces = 4;
  auto populate = [&arrays](size_t piece) {
    // Pieces 0 to 3 belong to the vertices and 4 to 7 to the indices. The bounds are computed as
    // bytes * i / 4, so rounding leaves no gap: 10 bytes split at 0, 2, 5, 7 and 10.
    const auto [data, bytes] = arrays[piece / kPieces];
    const size_t i = piece % kPieces;
    PopulatePages(static_cast<unsigned char*>(data) + bytes * i / kPieces,
                  bytes * (i + 1) / kPieces - bytes * i / kPieces);
  };
  auto fill = [&](size_t part) {
    if (part == 0) {
      // Four floats a vertex, the last one the normal word's bytes.
      const auto* words = reinterpret_cast<const float*>(mesh.vertices.data());
      m_vertices.assign(words, words + static_cast<size_t>(m_vertexCount) * 4);
    } else if (shortIndices) {
      m_indices16.assign(mesh.indices.begin(), indexEnd);
    } else {
      m_indices32.assign(mesh.indices.begin(), indexEnd);
    }
  };
  // A small mesh (of many components, say) is not worth waking the pool for.
  constexpr size_t kSpreadFrom = size_t(1) << 20;
  if (parallel && arrays[0].second + arrays[1].second >= kSpreadFrom) {
    // Two separate rounds: the page work has to be over before the copies start, as both write the
    // same memory. In the second round each part fills a different vector, so the two do not meet.
    parallel(2 * kPieces, populate);
    parallel(2, fill);
  } else {
    for (size_t piece = 0; piece < 2 * kPieces; ++piece) populate(piece);
    fill(0);
    fill(1);
  }
  SetBounds(mesh.boxMin, mesh.boxMax);
  if (stop) return;
  // The collision mesh's copies are made with its tree, after the mesh is
  // shown; the source mesh is kept until then.
  auto collision = std::make_shared<QX::CollisionMesh>();
  const size_t indexCount = static_cast<size_t>(m_indexCount);
  // The lambda holds `source` by shared pointer and the index count by value, and does not capture
  // `this`. It can therefore run after this mesh has freed its arrays, taken other geometry or
  // been destroyed.
  collision->BuildLater([source, indexCount](std::vector<float>& positions, std::vector<uint32_t>& indices) {
    positions.resize(source->vertices.size() * 3);
    for (size_t v = 0; v < source->vertices.size(); ++v)
      std::memcpy(&positions[v * 3], &source->vertices[v].position, 12);
    indices.assign(source->indices.begin(),
                   source->indices.begin() + static_cast<std::ptrdiff_t>(indexCount));
  });
  m_collisionMesh = std::move(collision);
}

// Floats beyond the last whole vertex are left out: 10 floats at 4 a vertex give 2 vertices. The
// colour and texture flags are not set from the word count here, as they are in the record
// constructor, so they have to be set to suit it.
void SurfaceMesh::SetVertices(const std::vector<float>& vertices, int floatsPerVertex) {
  if (floatsPerVertex < 4 || floatsPerVertex > 7) throw std::invalid_argument("floats per vertex outside 4 to 7");
  m_floatsPerVertex = floatsPerVertex;
  m_vertexCount = static_cast<int32_t>(vertices.size() / static_cast<size_t>(floatsPerVertex));
  m_vertices.assign(vertices.begin(), vertices.begin() + static_cast<ptrdiff_t>(m_vertexCount) * floatsPerVertex);
}

void SurfaceMesh::SetVertices(std::vector<float>&& vertices, int floatsPerVertex) {
  if (floatsPerVertex < 4 || floatsPerVertex > 7) throw std::invalid_argument("floats per vertex outside 4 to 7");
  m_floatsPerVertex = floatsPerVertex;
  m_vertexCount = static_cast<int32_t>(vertices.size() / static_cast<size_t>(floatsPerVertex));
  // Trims a partial last vertex before the move, because the upload and save checks need the array
  // to match the vertex count.
  vertices.resize(static_cast<size_t>(m_vertexCount) * floatsPerVertex);
  m_vertices = std::move(vertices);
}

// Makes room for four words a vertex and leaves m_floatsPerVertex alone. UploadToGpu accepts the
// result only when that field is 4 as well.
void SurfaceMesh::AllocateVertices(int count) {
  m_vertexCount = std::max(count, 0);
  m_vertices.assign(static_cast<size_t>(m_vertexCount) * 4, 0.0f);
}

// The index setters replace the array of one width and leave the other as it is. The readers tell
// the live array by its length and mostly try the 16-bit one first, so an array of the other width
// should be freed before the width changes.
void SurfaceMesh::SetIndices32(const std::vector<uint32_t>& indices) {
  m_indexCount = static_cast<int32_t>(indices.size());
  m_indices32 = indices;
}

void SurfaceMesh::SetIndices16(const std::vector<uint16_t>& indices) {
  m_indexCount = static_cast<int32_t>(indices.size());
  m_indices16 = indices;
}

void SurfaceMesh::SetIndices32(std::vector<uint32_t>&& indices) {
  m_indexCount = static_cast<int32_t>(indices.size());
  m_indices32 = std::move(indices);
}

void SurfaceMesh::SetIndices16(std::vector<uint16_t>&& indices) {
  m_indexCount = static_cast<int32_t>(indices.size());
  m_indices16 = std::move(indices);
}

// The zeros make every triangle collapse onto vertex 0 until the caller fills in the real indices.
// A negative count is taken as 0.
void SurfaceMesh::AllocateIndices32(int count) {
  m_indexCount = std::max(count, 0);
  m_indices32.assign(static_cast<size_t>(m_indexCount), 0);
}

void SurfaceMesh::AllocateIndices16(int count) {
  m_indexCount = std::max(count, 0);
  m_indices16.assign(static_cast<size_t>(m_indexCount), 0);
}

// Centre and half extent are derived here and read by UpdateViewMetrics, so the bounds must be
// changed through this method to keep the four fields in step.
void SurfaceMesh::SetBounds(const glm::vec3& min, const glm::vec3& max) {
  m_boundsMin = min;
  m_boundsMax = max;
  m_boundsCenter = (min + max) * 0.5f;
  m_boundsHalfExtent = (max - min) * 0.5f;
}

// The returned arrays are a temporary that dies at the end of the statement, which gives the
// memory back. Clearing the vectors would keep their capacity. The counts stay, since drawing,
// mapping and downloading still need them.
void SurfaceMesh::FreeCpuCopy() { TakeCpuCopy(); }

// Moves the CPU arrays without copying them and shares the collision mesh. `from` keeps its
// counts, bounds and GPU buffers but has no arrays left. The GPU buffers of this mesh are not
// touched, so they show the old geometry until the next upload.
void SurfaceMesh::TakeGeometryFrom(SurfaceMesh& from) {
  CpuArrays arrays = from.TakeCpuCopy();
  m_vertices = std::move(arrays.vertices);
  m_indices32 = std::move(arrays.indices32);
  m_indices16 = std::move(arrays.indices16);
  m_floatsPerVertex = from.m_floatsPerVertex;
  m_hasColors = from.m_hasColors;
  m_hasTexCoords = from.m_hasTexCoords;
  m_vertexCount = from.m_vertexCount;
  m_indexCount = from.m_indexCount;
  m_paintedVertexCount = from.m_paintedVertexCount;
  SetBounds(from.m_boundsMin, from.m_boundsMax);
  m_collisionMesh = from.m_collisionMesh;
}

SurfaceMesh::CpuArrays SurfaceMesh::TakeCpuCopy() {
  CpuArrays arrays;
  arrays.vertices.swap(m_vertices);
  arrays.indices32.swap(m_indices32);
  arrays.indices16.swap(m_indices16);
  return arrays;
}

// Measures the words a vertex really has in the array, which can differ from m_floatsPerVertex.
// After a positions-only download of 100 seven-word vertices the array holds 400 floats and this
// returns 4. With no CPU copy it returns 0.
int SurfaceMesh::GetCpuFloatsPerVertex() const {
  if (m_vertexCount <= 0) return m_floatsPerVertex;
  return static_cast<int>(m_vertices.size() / static_cast<size_t>(m_vertexCount));
}

bool SurfaceMesh::IndicesInRange() const {
  return AllBelow(m_indices16, m_vertexCount) && AllBelow(m_indices32, m_vertexCount);
}

// True when either width holds as many indices as the count says. A count of 0 is met by an empty
// array, so callers that need triangles test the count as well.
bool SurfaceMesh::HasIndexArrayForCount() const {
  const size_t count = static_cast<size_t>(std::max(m_indexCount, 0));
  return m_indices16.size() == count || m_indices32.size() == count;
}

// Uploads in one step, with the GL context current. The indices are checked first because a draw
// with an index past the vertices would read outside the buffer. A refused mesh leaves the
// existing buffers as they were, yet `freeCpuCopy` is honoured either way.
void SurfaceMesh::UploadToGpu(bool freeCpuCopy) {
  if (m_vertexCount > 0 && m_indexCount > 0) {
    const bool shortIndices = m_indices16.size() == static_cast<size_t>(m_indexCount);
    if (GetCpuFloatsPerVertex() != m_floatsPerVertex || !HasIndexArrayForCount() || !IndicesInRange()) {
      LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its arrays do not match its counts", m_name.c_str());
    } else {
      m_meshBuffer.Recreate();
      m_meshBuffer.Upload(m_vertices.data(), m_vertexCount, m_floatsPerVertex * 4,
                          shortIndices ? static_cast<const void*>(m_indices16.data()) : m_indices32.data(),
                          m_indexCount, shortIndices ? 2 : 4);
      m_meshBuffer.Unbind();
    }
  }
  if (freeCpuCopy) FreeCpuCopy();
}

// First step of the split upload, for arrays that are already there. The indices are not checked
// here; the copy in WriteMapped does that while it reads them.
bool SurfaceMesh::MapForUpload() {
  if (m_vertexCount <= 0 || m_indexCount <= 0 || GetCpuFloatsPerVertex() != m_floatsPerVertex ||
      !HasIndexArrayForCount())
    return false;
  return MapSized(m_vertexCount, m_floatsPerVertex, m_indexCount,
                  m_indices16.size() == static_cast<size_t>(m_indexCount));
}

// Maps the buffers from the source's sizes alone, so they can be ready before the arrays are made.
// The write steps compare the sizes again, because the mesh may have been filled with something
// else in between.
bool SurfaceMesh::MapForMarchingCubes(const MCMesh& source) {
  if (!FitsOneSurfaceMesh(source)) return false;
  // The sizes FillFromMarchingCubes gives its arrays.
  const int vertexCount = static_cast<int>(source.vertices.size());
  const int indexCount = static_cast<int>(source.indices.size() / 3 * 3);
  if (vertexCount <= 0 || indexCount <= 0) return false;
  return MapSized(vertexCount, 4, indexCount, vertexCount <= kMaxShortIndexVertices);
}

// Only the vertex pointer is tested, and the later steps likewise take a null vertex pointer to
// mean that nothing is mapped.
bool SurfaceMesh::MapSized(int vertexCount, int floatsPerVertex, int indexCount, bool shortIndices) {
  m_meshBuffer.Recreate();
  m_mapping = m_meshBuffer.MapForWriting(vertexCount, floatsPerVertex * 4, indexCount, shortIndices ? 2 : 4);
  return m_mapping.vertices != nullptr;
}

// Second step: fills the mapping with plain memory copies, spread over `parallel` when it is
// given. The result must go to FinishUpload even when it is false, since the buffers are still
// mapped. Without `keepCpuCopy` the arrays are freed on failure too.
bool SurfaceMesh::WriteMapped(bool keepCpuCopy,
                              const std::function<void(size_t, const std::function<void(size_t)>&)>& parallel) {
  bool written = false;
  const bool shortIndices = m_indices16.size() == static_cast<size_t>(m_indexCount);
  if (!m_mapping.vertices) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its buffers were not mapped", m_name.c_str());
  } else if (m_vertexCount != m_meshBuffer.GetVertexCount() ||
             m_floatsPerVertex * 4 != m_meshBuffer.GetVertexStride() ||
             m_indexCount != m_meshBuffer.GetIndexCount() || !HasIndexArrayForCount() ||
             (shortIndices ? 2 : 4) != m_meshBuffer.GetIndexSize()) {
    // Mapped before the arrays were made, for other sizes.
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its arrays do not match its counts",
                      m_name.c_str());
  } else {
    const auto* vertices = reinterpret_cast<const unsigned char*>(m_vertices.data());
    const size_t vertexBytes = static_cast<size_t>(m_vertexCount) * static_cast<size_t>(m_floatsPerVertex) * 4;
    const size_t indexCount = static_cast<size_t>(m_indexCount);
    const uint64_t vertexCount = static_cast<uint64_t>(m_vertexCount);
    written = shortIndices ? CopyIntoMapping<uint16_t>(m_mapping, vertices, vertexBytes, m_indices16.data(),
                                                       indexCount, vertexCount, parallel)
                           : CopyIntoMapping<uint32_t>(m_mapping, vertices, vertexBytes, m_indices32.data(),
                                                       indexCount, vertexCount, parallel);
    if (!written) {
      LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its arrays do not match its counts", m_name.c_str());
    }
  }
  if (!keepCpuCopy) FreeCpuCopy();
  return written;
}

// Writes straight from the marching-cubes mesh and reads neither the CPU arrays nor the counts of
// this object. It therefore does not depend on FillFromMarchingCubes having run.
bool SurfaceMesh::WriteMappedFrom(const MCMesh& source, const Parallel& parallel) {
  // The sizes FillFromMarchingCubes gives its arrays.
  const size_t vertexCount = source.vertices.size();
  const size_t indexCount = source.indices.size() / 3 * 3;
  const bool shortIndices = vertexCount <= static_cast<size_t>(kMaxShortIndexVertices);
  if (!m_mapping.vertices) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its buffers were not mapped", m_name.c_str());
    return false;
  }
  if (!FitsOneSurfaceMesh(source) || static_cast<int64_t>(vertexCount) != m_meshBuffer.GetVertexCount() ||
      m_meshBuffer.GetVertexStride() != static_cast<int>(sizeof(MCVertex)) ||
      static_cast<int64_t>(indexCount) != m_meshBuffer.GetIndexCount() ||
      (shortIndices ? 2 : 4) != m_meshBuffer.GetIndexSize()) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its arrays do not match its counts",
                      m_name.c_str());
    return false;
  }
  const auto* vertices = reinterpret_cast<const unsigned char*>(source.vertices.data());
  const size_t vertexBytes = vertexCount * sizeof(MCVertex);
  const bool written =
      shortIndices ? CopyIntoMapping<uint16_t>(m_mapping, vertices, vertexBytes, source.indices.data(),
                                               indexCount, vertexCount, parallel)
                   : CopyIntoMapping<uint32_t>(m_mapping, vertices, vertexBytes, source.indices.data(),
                                               indexCount, vertexCount, parallel);
  if (!written)
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: its arrays do not match its counts",
                      m_name.c_str());
  return written;
}

// Last step, needed after a failed write as well, since it is what unmaps the buffers. m_mapping
// is cleared at once because its pointers are no longer valid; a later write then sees null and
// refuses. Buffers with missing or lost contents are released rather than left to be drawn.
bool SurfaceMesh::FinishUpload(bool written) {
  const bool kept = m_meshBuffer.Unmap();
  m_mapping = {};
  if (!kept) LOG_WITH_POSITION(LOG_WARNING, "mesh %s not uploaded: the driver lost its buffers", m_name.c_str());
  if (written && kept) return true;
  m_meshBuffer.Release();
  return false;
}

// Reads the GPU's geometry back into the CPU arrays, in the index width the buffer has. An
// existing CPU copy is never overwritten; free it first. `positionsOnly` keeps the first four
// words of each vertex, so the normal word and its paint mark come along while colours and texture
// coordinates are dropped.
void SurfaceMesh::DownloadFromGpu(bool positionsOnly) {
  if (!m_vertices.empty() || !m_indices16.empty() || !m_indices32.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s: download over a CPU copy refused", m_name.c_str());
    return;
  }
  const int gpuWords = m_meshBuffer.GetVertexStride() / 4;
  if (m_meshBuffer.GetVertexBuffer() == 0 || gpuWords < 4) return;
  // Never read past what the buffers hold.
  m_vertexCount = std::clamp(m_vertexCount, 0, std::max(m_meshBuffer.GetVertexCount(), 0));
  m_indexCount = std::clamp(m_indexCount, 0, std::max(m_meshBuffer.GetIndexCount(), 0));
  std::vector<float> all(static_cast<size_t>(m_vertexCount) * gpuWords);
  if (m_vertexCount > 0) m_meshBuffer.ReadVertices(all.data(), m_vertexCount, gpuWords);
  if (positionsOnly) {
    m_vertices.resize(static_cast<size_t>(m_vertexCount) * 4);
    for (int v = 0; v < m_vertexCount; ++v)
      std::memcpy(&m_vertices[static_cast<size_t>(v) * 4], &all[static_cast<size_t>(v) * gpuWords], 16);
  } else {
    m_vertices = std::move(all);
  }
  if (m_indexCount == 0) return;
  if (m_meshBuffer.GetIndexSize() == 2) {
    m_indices16.resize(static_cast<size_t>(m_indexCount));
    m_meshBuffer.ReadIndices(m_indices16.data(), m_indexCount);
  } else {
    m_indices32.resize(static_cast<size_t>(m_indexCount));
    m_meshBuffer.ReadIndices(m_indices32.data(), m_indexCount);
  }
}

// The program must already be in use: the uniform is set on the current program and nothing here
// selects one. Without a vertex buffer the call does nothing.
void SurfaceMesh::Draw(QX::Shader& program) {
  if (m_meshBuffer.GetVertexBuffer() == 0 || m_meshBuffer.GetVertexStride() <= 0) return;
  const int32_t materialCount = program.GetUniform("u_mtlCount").location;
  if (materialCount != -1) glUniform1f(materialCount, m_materialCount);
  // Bound before the attributes are described, because glVertexAttribPointer records whichever
  // buffer is bound at that moment.
  m_meshBuffer.Bind();
  const GLsizei stride = m_meshBuffer.GetVertexStride();
  const bool texture = m_hasTexCoords && m_materialTexture;
  if (texture) m_materialTexture->Bind(10);

  GLint enabled[4];
  int enabledCount = 0;
  // Skips an attribute the shader does not have, and notes the others so that exactly those are
  // disabled after the draw. The four calls below fit the array of four. The divisor is set back
  // to 0 in case an instanced draw left another value at this location.
  auto attribute = [&](QX::Shader::Attribute which, GLint size, GLenum type, size_t offset) {
    const GLint location = program.GetAttribute(which).location;
    if (location == -1) return;
    glEnableVertexAttribArray(static_cast<GLuint>(location));
    glVertexAttribPointer(static_cast<GLuint>(location), size, type, GL_FALSE, stride,
                            reinterpret_cast<const void*>(offset));
    glVertexAttribDivisor(static_cast<GLuint>(location), 0);
    enabled[enabledCount++] = location;
  };
  attribute(QX::Shader::A_POS, 3, GL_FLOAT, 0);
  // Byte 12 follows the three position floats. The bytes are passed unnormalised, so the shader
  // sees -127 to 127 for the normal and the raw extra byte as the fourth component.
  attribute(QX::Shader::A_NORMAL, 4, GL_BYTE, 12);
  if (m_hasColors) attribute(QX::Shader::A_COLOR, 3, GL_UNSIGNED_BYTE, 16);
  // Texture coordinates come after the colour word if there is one: byte 20 with colours, byte 16
  // without. The stride comes from the buffer, so words whose flag is off are simply stepped over.
  if (m_hasTexCoords) attribute(QX::Shader::A_UV, 2, GL_FLOAT, m_hasColors ? 20 : 16);
  m_meshBuffer.Draw();

  if (texture) m_materialTexture->Unbind();
  for (int i = 0; i < enabledCount; ++i) glDisableVertexAttribArray(static_cast<GLuint>(enabled[i]));
  m_meshBuffer.Unbind();
}

// Turns the stored stack of images into one 3D texture, one layer for each material, and takes the
// depth as the material count. When there is no usable image m_hasTexCoords is cleared, and Draw
// then leaves out both the texture and the coordinates.
void SurfaceMesh::CreateMaterialTexture(const MeshMaterialRecord& record) {
  if (record.m_payload.empty()) {
    LogMessage(LOG_INFO, "texture image not found, rendering without material");
    m_hasTexCoords = false;
    return;
  }
  LogMessage(LOG_INFO, "creating texture image for %s", m_name.c_str());
  GLenum internalFormat = 0, format = 0, type = 0;
  switch (record.m_rasterType) {
    // The 8-bit types get sRGB formats, which the GPU converts to linear when sampling; the 16-bit
    // types are sampled as they are stored.
    case Raster::RGB8: internalFormat = GL_SRGB8, format = GL_RGB, type = GL_UNSIGNED_BYTE; break;
    case Raster::RGB16: internalFormat = GL_RGB16, format = GL_RGB, type = GL_UNSIGNED_SHORT; break;
    case Raster::RGBA8: internalFormat = GL_SRGB8_ALPHA8, format = GL_RGBA, type = GL_UNSIGNED_BYTE; break;
    case Raster::RGBA16: internalFormat = GL_RGBA16, format = GL_RGBA, type = GL_UNSIGNED_SHORT; break;
    default:
      m_materialTexture = QX::TextureManager::GetInstance().GetTexture("noise.pvr", false);
      m_materialCount = 1.0f;
      return;
  }
  std::vector<uint8_t> images;
  std::string why;
  if (!MeshRecords::DecodeMaterialPayload(record, images, why)) {
    // Drawing a stack of the wrong size would read past it: drop the material.
    LOG_WITH_POSITION(LOG_WARNING, "material of mesh %s refused: %s", m_name.c_str(), why.c_str());
    m_materialTexture.reset();
    m_materialCount = 0.0f;
    m_hasTexCoords = false;
    return;
  }
  int32_t stored = 0;
  // The first four bytes are the header SaveMaterialImages writes, where -1 marks images stored
  // without compression. Here the value only chooses the log text.
  std::memcpy(&stored, record.m_payload.data(), 4);
  LogMessage(LOG_INFO, stored == -1 ? "texture image loaded" : "texture image decompressed");

  std::shared_ptr<QX::Texture3D> texture = QX::Texture3D::Create();
  texture->Bind(0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // Raster rows are padded to 4 bytes
  glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(internalFormat), record.m_imageSize[0], record.m_imageSize[1],
               record.m_imageSize[2], 0, format, type, images.data());
  // The default minifying filter expects mipmaps, and only level 0 is filled. Without this line
  // the texture would be incomplete and could not be sampled.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  texture->Unbind();
  m_materialTexture = texture;
  m_materialCount = static_cast<float>(record.m_imageSize[2]);
  LogMessage(LOG_INFO, "texture created");
}

// Both meshes hold the same texture object afterwards. The flags that fix Draw's attribute offsets
// are copied too, so the two meshes must have the same vertex layout.
void SurfaceMesh::ShareMaterialTexture(const std::shared_ptr<SurfaceMesh>& other) {
  m_materialCount = other->m_materialCount;
  m_materialTexture = other->m_materialTexture;
  m_hasColors = other->m_hasColors;
  m_hasTexCoords = other->m_hasTexCoords;
}

// Builds at once from the CPU copy, unlike the deferred build in FillFromMarchingCubes. Only the
// positions are taken, the first 12 bytes of each vertex, whatever its word count. `stop` is a
// plain value here, so it is looked at once, at the start.
void SurfaceMesh::BuildCollisionMesh(bool stop) {
  if (stop) return;
  const int words = GetCpuFloatsPerVertex();
  std::vector<float> positions;
  std::vector<uint32_t> indices;
  if (words >= 3 && m_vertexCount > 0) {
    positions.resize(static_cast<size_t>(m_vertexCount) * 3);
    for (size_t v = 0; v < static_cast<size_t>(m_vertexCount); ++v)
      std::memcpy(&positions[v * 3], &m_vertices[v * words], 12);
  }
  if (!m_indices32.empty())
    indices = m_indices32;
  else
    indices.assign(m_indices16.begin(), m_indices16.end());
  auto collision = std::make_shared<QX::CollisionMesh>();
  collision->Build(positions, indices);
  m_collisionMesh = std::move(collision);
}

// Needs the CPU copy, so it belongs after an edit such as RemovePaintedVertices and before the
// arrays are freed.
void SurfaceMesh::RebuildCollisionMesh() {
  m_collisionMesh.reset();
  BuildCollisionMesh(false);
}

// Returns the largest float when there is no collision mesh, so callers can compare distances
// without a special case.
float SurfaceMesh::RayDistance(const glm::vec3& origin, const glm::vec3& direction) const {
  float distance = std::numeric_limits<float>::max();
  if (m_collisionMesh) m_collisionMesh->RayCast(origin, direction, distance);
  return distance;
}

// A mesh without a collision mesh counts as outside every box.
bool SurfaceMesh::IsOutsideBox(const glm::vec3& min, const glm::vec3& max) const {
  return !m_collisionMesh || m_collisionMesh->IsBoxClear(min, max);
}

// `eye` must be in the mesh's own space, since it is compared with the untransformed bounds. With
// centre 0, half extent 1 and the eye at (3,0,0), the squared distance is 9 to the centre and 4 to
// the box; inside the box the latter is 0.
void SurfaceMesh::UpdateViewMetrics(const glm::vec3& eye, const glm::mat4& model) {
  const glm::vec3 offset = eye - m_boundsCenter;
  m_eyeCenterDistanceSq = glm::dot(offset, offset);
  const glm::vec3 outside = glm::max(glm::abs(offset) - m_boundsHalfExtent, glm::vec3(0.0f));
  m_eyeBoxDistanceSq = glm::dot(outside, outside);
  const glm::vec3 centre = glm::vec3(model * glm::vec4(m_boundsCenter, 1.0f));
  glm::vec3 half(0.0f);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) half[i] += std::abs(model[j][i] * m_boundsHalfExtent[j]);
  m_worldBoundsMin = centre - half;
  m_worldBoundsMax = centre + half;
}

// Spreads the work groups, at 64 vertices each, over a cube so that no dimension grows large.
// 100000 vertices need 1563 groups; the cube root is about 11.6, so the side is 12 and 1728 groups
// run. The surplus groups lie past the last vertex, which is why the shader is given the vertex
// count.
uint32_t SurfaceMesh::PaintGroupsPerDimension(int vertexCount) {
  if (vertexCount <= 0) return 0;
  const uint64_t groups = (static_cast<uint64_t>(vertexCount) + 63) / 64;
  uint64_t n = static_cast<uint64_t>(std::ceil(std::cbrt(static_cast<float>(groups))));
  // Float rounding may land a cube root of k^3 + 1 on k: never dispatch too few.
  while (n * n * n < groups) ++n;
  return static_cast<uint32_t>(n);
}

// Applies a stroke, or undoes the painting when `reset` is set, directly in the vertex buffer. The
// CPU copy is not changed. The pending flag is cleared first, so a stroke that cannot be applied
// is dropped and not tried again. Resetting a mesh with nothing painted returns early.
void SurfaceMesh::PaintVertices(QX::Shader& program, const glm::vec4& stroke, uint32_t counterBuffer, bool reset) {
  m_strokePending = false;
  if (reset && m_paintedVertexCount == 0) return;
  if (m_meshBuffer.GetVertexBuffer() == 0 || m_meshBuffer.GetVertexStride() < 16) return;
  glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, counterBuffer);
  glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 2, counterBuffer);
  // Seeds the counter with the current number of painted vertices, so the shader adjusts a running
  // total and does not start from zero. The value read back at the end replaces the field.
  glBufferData(GL_ATOMIC_COUNTER_BUFFER, 4, &m_paintedVertexCount, GL_DYNAMIC_COPY);
  // The shader writes the buffer: stay within what it holds.
  const int count = std::min(m_vertexCount, m_meshBuffer.GetVertexCount());
  const uint32_t n = PaintGroupsPerDimension(count);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, m_meshBuffer.GetVertexBuffer());
  // Must come before the uniforms, which go to whichever program is in use.
  program.Use();
  glUniform1ui(program.GetUniform("u_vertexCount").location, static_cast<GLuint>(std::max(count, 0)));
  glUniform1ui(program.GetUniform("u_stride").location, static_cast<GLuint>(m_meshBuffer.GetVertexStride() / 4));
  glUniform1ui(program.GetUniform("u_hide").location, stroke.w > 0.0f && !reset ? 1u : 0u);
  glUniform4f(program.GetUniform("u_stroke").location, stroke.x, stroke.y, stroke.z, stroke.w);
  glUniform1ui(program.GetUniform("u_reset").location, reset ? 1u : 0u);
  if (n > 0) glDispatchCompute(n, n, n);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, 0);
  glGetBufferSubData(GL_ATOMIC_COUNTER_BUFFER, 0, 4, &m_paintedVertexCount);
  glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, 0);
}

// Edits the CPU copy only, usually one fetched by DownloadFromGpu. Unpainted vertices close up in
// their old order, and a triangle goes as soon as one corner is painted. With vertex 1 of 0 to 3
// painted, triangle 0,2,3 becomes 0,1,2 and triangle 0,1,2 disappears. The GPU buffers and the
// collision mesh stay as they were until they are renewed.
void SurfaceMesh::RemovePaintedVertices() {
  const int words = GetCpuFloatsPerVertex();
  if (m_vertexCount <= 0 || words < 4) return;
  const std::vector<float> old = std::move(m_vertices);
  m_vertices.clear();
  // The painted count is capped at the vertex count so that the reserve cannot go negative and
  // turn into a huge size.
  m_vertices.reserve(static_cast<size_t>(m_vertexCount - std::min<int64_t>(m_paintedVertexCount, m_vertexCount)) *
                     words);
  constexpr uint32_t kDropped = 0xFFFFFFFFu;
  // Maps each old vertex number to its new one; kDropped stands for a vertex that is gone.
  std::vector<uint32_t> remap(static_cast<size_t>(m_vertexCount), kDropped);
  glm::vec3 boundsMin(std::numeric_limits<float>::max());
  glm::vec3 boundsMax(std::numeric_limits<float>::lowest());
  uint32_t kept = 0;
  uint32_t masked = 0;
  for (size_t v = 0; v < static_cast<size_t>(m_vertexCount); ++v) {
    const float* vertex = &old[v * words];
    if (WordOf(vertex[3]) & kPaintMark) {
      ++masked;
      continue;
    }
    m_vertices.insert(m_vertices.end(), vertex, vertex + words);
    remap[v] = kept++;
    const glm::vec3 p(vertex[0], vertex[1], vertex[2]);
    boundsMin = glm::min(boundsMin, p);
    boundsMax = glm::max(boundsMax, p);
  }
  VXASSERT(masked == m_paintedVertexCount, "Raw buffer size is wrong. %d, %d", static_cast<int>(masked),
           static_cast<int>(m_paintedVertexCount));

  std::vector<uint32_t> triangles;
  auto keep = [&](const auto& indices) {
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
      uint32_t corner[3];
      bool all = true;
      for (int k = 0; k < 3; ++k) {
        const uint64_t index = indices[t + k];
        // An index past the vertices is treated like a painted corner, so it takes its triangle
        // with it and does not read outside the table.
        corner[k] = index < remap.size() ? remap[index] : kDropped;
        all = all && corner[k] != kDropped;
      }
      if (all) triangles.insert(triangles.end(), corner, corner + 3);
    }
  };
  // The CPU copy holds the width the GPU buffer had (DownloadFromGpu); a
  // copy worked on off the GL thread has no buffer of its own to ask.
  if (m_indices16.size() == static_cast<size_t>(m_indexCount))
    keep(m_indices16);
  else if (m_indices32.size() == static_cast<size_t>(m_indexCount))
    keep(m_indices32);

  // Picks the width again for the new count: a mesh cut from 70000 to 60000 vertices changes to
  // 16-bit indices. The other array is emptied, so the larger of the two sizes below is the new
  // index count.
  if (kept <= static_cast<uint32_t>(kMaxShortIndexVertices)) {
    m_indices16.assign(triangles.begin(), triangles.end());
    std::vector<uint32_t>().swap(m_indices32);
  } else {
    m_indices32 = std::move(triangles);
    std::vector<uint16_t>().swap(m_indices16);
  }
  m_paintedVertexCount = 0;
  m_vertexCount = static_cast<int32_t>(kept);
  m_indexCount = static_cast<int32_t>(std::max(m_indices16.size(), m_indices32.size()));
  if (kept > 0)
    SetBounds(boundsMin, boundsMax);
  else
    SetBounds(glm::vec3(0.0f), glm::vec3(0.0f));
}

// Does no checking of its own. Both callers have already made sure that the sizes fit int32_t,
// that an index array matches the count and that every index is in range.
void SurfaceMesh::StoreGeometry(ProjectIO::DBAccessor& db, const float* vertices, int floatsPerVertex,
                                const glm::vec3& boundsMin, const glm::vec3& boundsMax) {
  const int32_t vertexDataSize = m_vertexCount * floatsPerVertex * 4;
  // A mesh may hold the other width than its vertex count selects (a record
  // written by another program): store the width the count selects.
  std::vector<uint32_t> converted32;
  std::vector<uint16_t> converted16;
  const void* indices = nullptr;
  int32_t indexSize = 0;
  if (m_vertexCount > kMaxShortIndexVertices) {
    if (m_indices32.size() != static_cast<size_t>(m_indexCount)) converted32 = Convert<uint16_t, uint32_t>(m_indices16);
    indices = converted32.empty() ? m_indices32.data() : converted32.data();
    indexSize = 4;
  } else {
    // Narrowing to 16 bits loses nothing here: there are at most 65535 vertices and the callers
    // have checked that all indices lie below the vertex count.
    if (m_indices16.size() != static_cast<size_t>(m_indexCount)) converted16 = Convert<uint32_t, uint16_t>(m_indices32);
    indices = converted16.empty() ? m_indices16.data() : converted16.data();
    indexSize = 2;
  }
  const MeshRecords::EncodedMeshRecord record = MeshRecords::EncodeMeshRecord(
      vertices, vertexDataSize, floatsPerVertex, indices, m_indexCount * indexSize, indexSize, boundsMin, boundsMax);

  // The delete uses the plain key while the put goes through ExperimentKey. The meta entry holds
  // the vertex count and the number of triangles, not indices.
  db.Delete(("meshes::" + m_name).c_str());
  db.Put(db.ExperimentKey("meshes::" + m_name).c_str(), record.bytes.get(), record.size);
  db.Delete(("meshBoundingBoxes::" + m_name).c_str());
  db.PutBounds(db.ExperimentKey("meshBoundingBoxes::" + m_name), {boundsMin, boundsMax});
  db.PutIVec2(db.ExperimentKey("meshMeta::" + m_name), glm::ivec2(m_vertexCount, m_indexCount / 3));
}

// Needs the full CPU copy: one downloaded with positions only is refused if the mesh has more than
// four words a vertex. A transform is applied to the CPU copy in place, so afterwards that copy
// holds the transformed positions and normals.
bool SurfaceMesh::SaveToProject(ProjectIO::DBAccessor& db, const glm::vec3& color, const glm::mat4& transform) {
  const int64_t bytes = static_cast<int64_t>(m_vertexCount) * m_floatsPerVertex * 4;
  if (m_vertexCount < 0 || m_indexCount < 0 || m_indexCount % 3 != 0 || bytes > std::numeric_limits<int32_t>::max() ||
      static_cast<int64_t>(m_indexCount) * 4 > std::numeric_limits<int32_t>::max() ||
      m_vertices.size() != static_cast<size_t>(bytes / 4) || !HasIndexArrayForCount() || !IndicesInRange()) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not saved: its CPU copy does not match its counts", m_name.c_str());
    return false;
  }
  const int words = m_floatsPerVertex;
  glm::vec3 boundsMin = m_boundsMin;
  glm::vec3 boundsMax = m_boundsMax;
  // An identity transform is skipped, so the vertices are stored bit for bit and the normals are
  // not rounded a second time.
  if (transform != glm::mat4(1.0f)) {
    const glm::mat3 rotation(transform);
    boundsMin = glm::vec3(std::numeric_limits<float>::max());
    boundsMax = glm::vec3(std::numeric_limits<float>::lowest());
    for (size_t v = 0; v < static_cast<size_t>(m_vertexCount); ++v) {
      float* vertex = &m_vertices[v * words];
      const glm::vec3 p = glm::vec3(transform * glm::vec4(vertex[0], vertex[1], vertex[2], 1.0f));
      vertex[0] = p.x, vertex[1] = p.y, vertex[2] = p.z;
      boundsMin = glm::min(boundsMin, p);
      boundsMax = glm::max(boundsMax, p);
      const uint32_t word = WordOf(vertex[3]);
      const glm::vec3 normal(static_cast<int8_t>(word & 0xFF), static_cast<int8_t>(word >> 8 & 0xFF),
                             static_cast<int8_t>(word >> 16 & 0xFF));
      const glm::vec3 turned = rotation * normal;
      const float length = glm::length(turned);
      glm::vec3 scaled(0.0f);
      // Scaling back to length 127 takes a uniform scale out of the normal. A zero or non-finite
      // length leaves a zero normal and avoids the division. A normal (0,0,127) turned onto the
      // negative y axis is stored as the bytes 0x00, 0x81, 0x00.
      if (length > 0.0f && std::isfinite(length)) scaled = turned / length * 127.0f;
      vertex[3] = FloatOf(
          PackBytes(NormalByte(scaled.x), NormalByte(scaled.y), NormalByte(scaled.z), static_cast<uint8_t>(word >> 24)));
    }
  }
  StoreGeometry(db, m_vertices.data(), words, boundsMin, boundsMax);
  db.PutVec3(db.ExperimentKey("meshColors::" + m_name), color);
  return true;
}

// Builds the vertices from separate arrays and stores them without setting m_vertices; only the
// indices come from this object. The word count follows from the flags, so a mesh with colours and
// texture coordinates gets seven words, which the record constructor reads back as the same flags.
bool SurfaceMesh::SaveImportedGeometry(ProjectIO::DBAccessor& db, const std::vector<glm::vec3>& positions,
                                       const std::vector<uint8_t>& colors, const std::vector<glm::vec2>& texCoords,
                                       const std::vector<uint8_t>& materials) {
  const size_t count = static_cast<size_t>(std::max(m_vertexCount, 0));
  const int words = 4 + (m_hasColors ? 1 : 0) + (m_hasTexCoords ? 2 : 0);
  if (m_vertexCount < 0 || m_indexCount < 0 || m_indexCount % 3 != 0 || positions.size() != count ||
      (m_hasColors && colors.size() < count * 3) || (m_hasTexCoords && texCoords.size() < count) ||
      (!materials.empty() && materials.size() < count) ||
      static_cast<int64_t>(count) * words * 4 > std::numeric_limits<int32_t>::max() ||
      static_cast<int64_t>(m_indexCount) * 4 > std::numeric_limits<int32_t>::max() || !HasIndexArrayForCount() ||
      !IndicesInRange()) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not saved: its arrays do not match its counts", m_name.c_str());
    return false;
  }
  std::vector<glm::vec3> normals(count);
  // The results of the calls below can go unused: the checks above have already established that
  // the counts are not negative and the indices are in range.
  const int triangles = m_indexCount / 3;
  if (m_indices16.size() == static_cast<size_t>(m_indexCount))
    ComputeVertexNormals(positions.data(), normals.data(), m_indices16.data(), triangles, m_vertexCount);
  else
    ComputeVertexNormals(positions.data(), normals.data(), m_indices32.data(), triangles, m_vertexCount);

  std::vector<float> vertices(count * words);
  glm::vec3 boundsMin(1e12f);
  glm::vec3 boundsMax(-1e24f);
  for (size_t i = 0; i < count; ++i) {
    float* vertex = &vertices[i * words];
    const glm::vec3& p = positions[i];
    vertex[0] = p.x, vertex[1] = p.y, vertex[2] = p.z;
    boundsMin = glm::min(boundsMin, p);
    boundsMax = glm::max(boundsMax, p);
    const float length = glm::length(normals[i]);
    glm::vec3 scaled(0.0f);
    // Rounds down, not towards zero: 0.7071 becomes 89 and -0.7071 becomes -90. SaveToProject cuts
    // off the fraction instead and would give -89.
    if (length > 0.0f && std::isfinite(length)) scaled = glm::floor(normals[i] / length * 127.0f);
    const uint8_t material = materials.empty() ? 0 : materials[i];
    vertex[3] = FloatOf(PackBytes(NormalByte(scaled.x), NormalByte(scaled.y), NormalByte(scaled.z), material));
    int next = 4;
    if (m_hasColors) {
      // The material number goes into the spare byte of the colour word as well as that of the
      // normal word.
      vertex[next++] = FloatOf(PackBytes(colors[i * 3], colors[i * 3 + 1], colors[i * 3 + 2], material));
    }
    if (m_hasTexCoords) {
      vertex[next] = texCoords[i].x;
      vertex[next + 1] = texCoords[i].y;
    }
  }
  StoreGeometry(db, vertices.data(), words, boundsMin, boundsMax);
  return true;
}

// Stores the images behind an 8-byte header: the compressed size, or -1 for raw data, then the raw
// size. If 1000 bytes compress to 600, the header is 600 and 1000 and the payload 608 bytes; if
// compression gains nothing, the header is -1 and 1000 and the payload 1008. The size limit at the
// start keeps the casts to int within range.
bool SurfaceMesh::SaveMaterialImages(const Raster& images, ProjectIO::DBAccessor& db) {
  const size_t raw = images.GetDataSize();
  if (raw == 0 || raw > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    LOG_WITH_POSITION(LOG_WARNING, "material images of mesh %s not saved: %zu bytes", m_name.c_str(), raw);
    return false;
  }
  const auto* data = reinterpret_cast<const char*>(images.GetScanLinePtr(0, 0));
  const int bound = LZ4_compressBound(static_cast<int>(raw));
  std::vector<uint8_t> payload(8 + static_cast<size_t>(bound));
  const int block =
      LZ4_compress_default(data, reinterpret_cast<char*>(payload.data() + 8), static_cast<int>(raw), bound);
  int32_t header[2] = {block, static_cast<int32_t>(raw)};
  // LZ4 returns 0 when it fails, so a failure takes the same raw path as images that do not
  // shrink.
  if (block > 0 && static_cast<size_t>(block) < raw) {
    payload.resize(8 + static_cast<size_t>(block));
    LogMessage(LOG_INFO, "Material texture compressed");
  } else {
    header[0] = -1;
    payload.resize(8 + raw);
    std::memcpy(payload.data() + 8, data, raw);
    LogMessage(LOG_INFO, "Compression not required");
  }
  // Written last, because the raw branch changes the first header value.
  std::memcpy(payload.data(), header, 8);
  MeshMaterialRecord record;
  record.m_rasterType = images.GetDataType();
  const glm::ivec3 size = images.GetSize();
  for (int i = 0; i < 3; ++i) record.m_imageSize[i] = size[i];
  record.m_payload = std::move(payload);
  db.Delete(("meshMaterials::" + m_name).c_str());
  db.PutMeshMaterialRecord(db.ExperimentKey("meshMaterials::" + m_name), record);
  LogMessage(LOG_INFO, "All materials saved in project data.");
  return true;
}

bool SurfaceMesh::ComputeVertexNormals(const glm::vec3* positions, glm::vec3* normals, const uint16_t* indices,
                                       int triangleCount, int vertexCount) {
  return ComputeNormals(positions, normals, indices, triangleCount, vertexCount);
}

bool SurfaceMesh::ComputeVertexNormals(const glm::vec3* positions, glm::vec3* normals, const uint32_t* indices,
                                       int triangleCount, int vertexCount) {
  return ComputeNormals(positions, normals, indices, triangleCount, vertexCount);
}
