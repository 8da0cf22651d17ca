// Surface extraction: masks and thresholded volumes become welded triangle
// meshes, one octree block at a time.
//
// A meshing run: the caller resets an MCResultStore, picks the blocks of one
// level that meet the mesh region (GetOctantBox, BoxesOverlap,
// GetNormalizedRegion), loads each with a one-voxel border on its upper faces
// from its neighbours (GetNeighbourNode, GetNeighbourRegion), turns the block
// into a mask on the GPU (RunMaskPass) and walks its cells on a worker
// (ExtractBinary or ExtractLabels). After the last block, MergeBlockResults
// welds each label's blocks into one MCMesh (MergeAndSimplify also thins it
// out to about a third of its triangles), then SmoothMesh,
// MCMesh::ComputeNormals, MCMesh::Transform and, for connected components,
// SplitComponents.
//
// The field is two-valued: a vertex sits at the midpoint of every cut grid
// edge. Grid point (x, y, z) of the level lies at (x + 0.5, y + 0.5, z + 0.5).
// Every grid edge has a 64-bit key, ((z * ny + y) * nx + x) * 3 + axis, so the
// blocks sharing a face make the same vertices under the same keys and the
// merge keeps one of each. Triangles wind counter-clockwise seen from outside
// (cross products of their edges point out of the inside voxels).
//
// Threads: the cell walks of different blocks may run at once; they share only
// the store, whose appends take its mutex. The merge and everything after it
// run once every walk has stored its result, on one thread or split by an
// MCParallel. RunMaskPass runs on the thread that owns the GL context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/memorymanagement/largebuffer.h"

class Raster;
class VoxelBlockTexture;
namespace QX {
class Shader;
}

// An axis-aligned box; in the block functions, normalised volume coordinates
// (the whole volume is the unit cube).
struct MCBox {
  glm::vec3 min{0.0f};
  glm::vec3 max{1.0f};
};

// A vertex of a key map: its index (set by the merge) and its position.
struct MCEdgeVertex {
  uint64_t index = 0;
  glm::vec3 position{0.0f};
};
using MCKeyMap = std::map<uint64_t, MCEdgeVertex>;

// Three edge keys, in the order of the triangle table.
struct MCKeyTriangle {
  uint64_t keys[3] = {0, 0, 0};
};

// What one block leaves for one label: its vertices in ascending key order
// and its triangles as indices into them (three per triangle).
struct MCBlockResult {
  std::vector<uint64_t> keys;
  std::vector<glm::vec3> positions;  // parallel to keys
  std::vector<uint32_t> triangles;
  // Parallel to keys, or empty: each vertex's sum of the unnormalised
  // normals of the block's triangles that use it (the sums ComputeNormals
  // makes). The merge adds the blocks' sums of a shared vertex.
  std::vector<glm::vec3> normalSums;
};

// The block results of one meshing run, one slot per label (label n in slot
// n - 1). Any thread may store; the merge reads once every block is stored.
class MCResultStore {
 public:
  static constexpr size_t kSplitSlotCount = 65535;

  MCResultStore() { Reset(false); }
  MCResultStore(const MCResultStore&) = delete;
  MCResultStore& operator=(const MCResultStore&) = delete;

  // Empties every slot; 65535 slots when labels are split by id, else 1.
  void Reset(bool split);
  bool IsSplit() const;
  size_t GetSlotCount() const;
  // Blocks stored for the label; 0 for a label without a slot.
  int GetBlockCount(uint32_t label) const;
  bool HasAnyBlock() const;
  // Appends the block to the label's slot; false (logged) for a label
  // without a slot.
  bool Store(uint32_t label, MCBlockResult&& block);
  // The label's blocks in the order stored; empty for a label without a
  // slot. The reference stays valid until the next Reset.
  const std::vector<MCBlockResult>& GetBlocks(uint32_t label) const;

 private:
  struct Slot {
    std::vector<MCBlockResult> blocks;
    int count = 0;
  };
  mutable std::mutex m_mutex;
  std::vector<Slot> m_slots;  // guarded by m_mutex
  bool m_split = false;       // guarded by m_mutex
};

// Runs job(0) to job(count - 1) in any order, on any threads, and returns
// once all have run. The merge and the mesh work split their work with it;
// without one they run on the caller's thread. Either way the results are
// the same to the bit.
using MCParallel = std::function<void(size_t count, const std::function<void(size_t)>& job)>;

// The vertex format of generated meshes: position, then the normal as three
// signed bytes and a zero byte.
struct MCVertex {
  glm::vec3 position{0.0f};
  int8_t normal[4] = {0, 0, 0, 0};
};
static_assert(sizeof(MCVertex) == 16, "meshes hand their vertices to the GPU as 16-byte records");

// Leaves the elements of a resized vector unset: the merge writes each one
// on the thread of its own piece, so fresh pages are touched on many threads
// instead of being cleared by one first. Plain records (their allocation
// makes them) skip even their member initialisers. Large lists come from the
// kept large buffers: the next creation's lists find their pages already
// there, whichever thread frees or allocates them.
template <typename T>
struct MCUnclearedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = MCUnclearedAllocator<U>;
  };
  MCUnclearedAllocator() noexcept = default;
  template <typename U>
  MCUnclearedAllocator(const MCUnclearedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kLargeMemoryMinimum) return std::allocator<T>::allocate(n);
    void* p = TakeLargeMemory(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLargeMemoryMinimum)
      std::allocator<T>::deallocate(p, n);
    else
      GiveLargeMemory(p, n * sizeof(T));
  }
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
      ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using MCIndexList = std::vector<uint64_t, MCUnclearedAllocator<uint64_t>>;
// A resize or emplace_back() without a value leaves the new vertices unset.
using MCVertexList = std::vector<MCVertex, MCUnclearedAllocator<MCVertex>>;

// An indexed triangle mesh with its connected components. Shared by pointer
// between the merge, the splitter and the mesh's savers.
struct MCMesh {
  MCVertexList vertices;
  MCIndexList indices;  // three per triangle
  // Surviving components: the union-find root of each, with its vertex and
  // triangle counts (parallel lists).
  std::vector<uint64_t> componentRoots;
  std::vector<uint64_t> componentVertexCounts;
  std::vector<uint64_t> componentTriangleCounts;
  // Per triangle the root of its component; empty when components were not
  // computed.
  std::vector<uint64_t> triangleComponents;
  glm::vec3 boxMin{1e12f};
  glm::vec3 boxMax{-1e24f};
  // True while the normal words hold ComputeNormals' result for the current
  // positions and triangles.
  bool hasNormals = false;

  uint64_t GetVertexCount() const { return vertices.size(); }
  uint64_t GetTriangleCount() const { return indices.size() / 3; }
  uint64_t GetComponentCount() const { return componentRoots.size(); }
  // True when every index names a vertex and the index count is a multiple
  // of three.
  bool IndicesValid() const;
  void GrowBox(const glm::vec3& p);
  // Area-weighted vertex normals; a vertex no triangle uses gets (0, 0, 0).
  void ComputeNormals(const MCParallel& parallel = {});
  // Every position p becomes (m * (p, 1)).xyz; normals stay. With growBox
  // the box grows by each new position.
  void Transform(const glm::mat4& m, bool growBox, const MCParallel& parallel = {});
};

namespace MarchingCubes {

// ---- Block selection and neighbour lookup ----

// The box of child `octant` of `box`: bit 0 picks the upper half in x, bit 1
// in y, bit 2 in z. A tree of four children per node (treeK 4) halves only x
// and y. An octant out of range raises an assertion and gives the box.
MCBox GetOctantBox(const MCBox& box, int octant, int treeK = 8);
// True when the boxes share volume (touching boxes do not overlap).
bool BoxesOverlap(const MCBox& a, const MCBox& b);
// The part of `block` inside `region`, in block units (0..1 per axis), for a
// block `blockSize` wide. With the setting "watertight" on, face flag i says
// the region's lower face on axis i lies in the block and flag 3 + i its
// upper face; with it off all six are false.
MCBox GetNormalizedRegion(const MCBox& region, const MCBox& block, float blockSize,
                          std::array<bool, 6>& faceFlags);
// The same-level node next to `node` on its upper side: kind 0 +x, 1 +y,
// 2 +z, 3 +x+y, 4 +x+z, 5 +y+z, 6 +x+y+z. Node 0 has no neighbour; -1 also
// where the neighbour would lie outside the volume, for a kind out of range,
// and in a tree of four children per node for kinds with z (its blocks span
// the whole depth). Children of node n are treeK * n + 1 + child.
int GetNeighbourNode(int node, int kind, int treeK = 8);
// What to copy from the neighbour of `kind` (from its origin) into a block of
// blockSize enlarged by one voxel: the copy size and where it goes. Zero
// sizes for a kind out of range.
struct NeighbourRegion {
  glm::ivec3 size{0};
  glm::ivec3 destination{0};
};
NeighbourRegion GetNeighbourRegion(const glm::ivec3& blockSize, int kind);

// ---- GPU mask pass ----

// Replaces the raster's voxels by the mask of the Mask program ("Mask.cs"):
// in byte mode the bytes of the meshed channel become non-zero for inside
// voxels; split by id, every voxel becomes its 16-bit label and a half-float
// raster is retyped R16. rangeMin / rangeMax: per axis the first and last
// voxel layer the cell walk reaches, made outside so the surface closes there;
// -1 for no limit. region and rasterBox in normalised volume coordinates
// (rasterBox including the border voxel). bytesPerChannel: 1, 2 or 4 (2 when
// split by id). GL thread only; the context needs compute shaders. A raster,
// channel or program it cannot use is refused with a log line and left as it
// was (false).
bool RunMaskPass(Raster& raster, const QX::Shader& program, VoxelBlockTexture& maskTexture,
                 const glm::ivec3& rangeMin, const glm::ivec3& rangeMax, const MCBox& region,
                 const MCBox& rasterBox, int channel, int bytesPerChannel, bool splitById, bool cullOnly,
                 bool maskType);

// ---- Cell walk ----

// Key of edge 0-11 of the cell (x, y, z); UINT64_MAX for another edge number.
uint64_t GetEdgeKey(const glm::ivec3& cell, int edge, uint64_t nx, uint64_t ny);
// The midpoint of edge 0-11 of the cell (the cell's lowest grid point for
// another edge number).
glm::vec3 GetEdgeVertex(const glm::ivec3& cell, int edge);
// One cell, level coordinates: inserts the vertices of the cut edges the cell
// owns (an existing key keeps its value) and appends its triangles. A cell
// owns the three edges leaving its lowest corner and, where it is the last of
// the region on an axis (cell + 1 = regionEnd), those of its upper faces.
void ProcessCell(MCKeyMap& keyMap, std::vector<MCKeyTriangle>& triangles, int cubeIndex, const glm::ivec3& cell,
                 const glm::ivec3& gridSize, const glm::ivec3& regionEnd);
// Stores a block result in ProcessCell's form; false (logged, nothing
// stored) when a triangle names a key the map lacks or the label has no slot.
bool StoreBlockResult(MCResultStore& store, const MCKeyMap& keyMap, const std::vector<MCKeyTriangle>& triangles,
                      uint32_t label);
bool StoreBlockResult(MCResultStore& store, MCBlockResult&& block, uint32_t label);

// Region: first cell (x, y, z) and end cell (x, y, z, exclusive), in raster
// coordinates; the raster holds voxels up to the region end on every axis.
// offset: the raster's origin in level coordinates; gridSize: the level's
// size in voxels. Voxels beyond the grid count as outside.
using CellRegion = std::array<int, 6>;

// Walks the region for label 1: a voxel is inside when its byte at
// channelByteOffset is non-zero. Stores the block, with its vertices' normal
// sums, unless it made no triangle.
// Refused with a log line (false, nothing stored): a raster smaller than the
// region end plus its border, a region outside the raster or the grid, a
// channel offset outside the voxel, a grid whose keys would pass 64 bits.
bool ExtractBinary(const Raster& raster, const CellRegion& region, const glm::ivec3& offset,
                   const glm::ivec3& gridSize, MCResultStore& store, int channelByteOffset);
// The same walk once per label over 16-bit values, each label into its own
// slot. Overlapping masks: inside for label n when bit n - 1 is set (labels
// 0 and above 16 have no bit and make nothing); otherwise when the value
// equals the label (label 0 has no slot and makes nothing). Also refused: an
// empty label list, a raster of other than 2 bytes per voxel.
bool ExtractLabels(const Raster& raster, const CellRegion& region, const std::vector<uint16_t>& labels,
                   const glm::ivec3& offset, const glm::ivec3& gridSize, MCResultStore& store,
                   bool overlappingMasks);

// ---- Merge and mesh work ----

// One mesh of the label's blocks: vertices numbered in ascending key order,
// triangles in stored block order, no normals, fresh box. Empty when the
// label has no block. In parallel, ranges of keys are welded on their own
// and numbered after the ranges below them. With `normals`, when every block
// carries normal sums, the vertices get ComputeNormals' normals from them
// (hasNormals set): the walk's sums are exact, so they are the same bytes.
// A `transform` given with `normals` is applied as Transform(*transform,
// true) would, as the vertices are written, but only when the normals came
// from the sums: without them (hasNormals false) the positions stay
// untransformed, for ComputeNormals first.
std::shared_ptr<MCMesh> BuildMergedMesh(const MCResultStore& store, uint32_t label,
                                        const MCParallel& parallel = {}, bool normals = false,
                                        const glm::mat4* transform = nullptr);
// Union-find over the vertices joined by each triangle's edges; components
// of at least 100 vertices and 100 triangles survive, listed by ascending
// root. Fills the component lists and the per-triangle roots.
void FindComponents(MCMesh& mesh);
// BuildMergedMesh, then FindComponents when asked.
std::shared_ptr<MCMesh> MergeBlockResults(const MCResultStore& store, bool components, uint32_t label,
                                          const MCParallel& parallel = {}, bool normals = false,
                                          const glm::mat4* transform = nullptr);
// BuildMergedMesh, then simplified by quadric edge collapse (QuadricSimplifier)
// towards a third of its triangles, then FindComponents when asked. A mesh
// of fewer than three triangles is only compacted; one whose counts do not
// fit an int stays as merged (logged).
std::shared_ptr<MCMesh> MergeAndSimplify(const MCResultStore& store, bool components, uint32_t label,
                                         const MCParallel& parallel = {});
// Each pass moves every vertex to the mean of itself and the vertices it
// shares a triangle with (all from the previous pass's positions); moved
// vertices need their normals computed again.
void SmoothMesh(MCMesh& mesh, int iterations);
// One mesh per surviving component, in the order of the component roots;
// vertices renumbered in order of first use, boxes grown. Empty (logged)
// for a mesh without component data.
std::vector<std::shared_ptr<MCMesh>> SplitComponents(const MCMesh& mesh);
// The scale from level voxel units to physical units: the voxel size times
// 2^levelsSkipped, except z in a tree of four children per node (its levels
// halve only x and y).
glm::mat4 GetLevelScaleMatrix(const glm::vec3& voxelSize, int levelsSkipped, int treeK);

}  // namespace MarchingCubes
