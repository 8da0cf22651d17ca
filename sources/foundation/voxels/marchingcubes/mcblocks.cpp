// Choosing the octree blocks to mesh and finding the neighbours that give a
// block its one-voxel border.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "configsettings/configmanager.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "qxframework/qxassert.h"

namespace MarchingCubes {

// Bit k of the octant picks the upper half on axis k, so octant 5 of a 0..1 box is x 0.5..1, y
// 0..0.5, z 0.5..1. With treeK 4 only x and y are halved and z keeps its full extent.
MCBox GetOctantBox(const MCBox& box, int octant, int treeK) {
  const int children = treeK == 4 ? 4 : 8;
  if (octant < 0 || octant >= children) {
    VXASSERT(false, "octant %d of a tree with %d children per node", octant, children);
    return box;
  }
  const glm::vec3 middle = (box.min + box.max) * 0.5f;
  MCBox child = box;
  for (int axis = 0; axis < (children == 4 ? 2 : 3); ++axis) {
    if ((octant >> axis) & 1)
      child.min[axis] = middle[axis];
    else
      child.max[axis] = middle[axis];
  }
  return child;
}

// The comparisons are strict, so boxes that merely share a face do not overlap, and a NaN bound
// gives false.
bool BoxesOverlap(const MCBox& a, const MCBox& b) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!(a.min[axis] < b.max[axis] && a.max[axis] > b.min[axis])) return false;
  }
  return true;
}

MCBox GetNormalizedRegion(const MCBox& region, const MCBox& block, float blockSize,
                          std::array<bool, 6>& faceFlags) {
  faceFlags.fill(false);
  // Written as a negation so that NaN is refused too, before the divisions below.
  if (!(blockSize > 0.0f) || !std::isfinite(blockSize)) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh region not placed: block size %g", static_cast<double>(blockSize));
    return MCBox{glm::vec3(0.0f), glm::vec3(0.0f)};
  }
  MCBox part;
  // Clamped to the block: with block.min 0 and blockSize 0.5, a region of 0.25..2 becomes 0.5..1.
  part.min = glm::clamp((region.min - block.min) / blockSize, 0.0f, 1.0f);
  part.max = glm::clamp((region.max - block.min) / blockSize, 0.0f, 1.0f);
  if (ConfigManager::GetVariable<bool>("watertight")) {
    for (int axis = 0; axis < 3; ++axis) {
      // Tested on the unclamped planes, flags 0-2 for the region's low sides and 3-5 for its high
      // ones. Both ends are inclusive, so a plane on a shared face flags both blocks.
      faceFlags[axis] = block.min[axis] <= region.min[axis] && region.min[axis] <= block.max[axis];
      faceFlags[3 + axis] = block.min[axis] <= region.max[axis] && region.max[axis] <= block.max[axis];
    }
  }
  return part;
}

namespace {

// Nodes are numbered level by level from root 0, the children of n starting at n * children + 1.
// Reaching the root means the step leaves the tree.
int64_t NeighbourNode(int64_t node, int directions, int children) {
  if (node <= 0) return -1;
  const int64_t octant = (node - 1) % children;
  const int64_t parent = (node - 1) / children;
  if ((octant & directions) == 0) return node + directions;
  // Only axes already in the upper half cross into the parent's neighbour; the XOR then flips
  // every stepped axis. With 8 children, node 10 (octant 1 of node 1) stepping in x gives parent
  // neighbour 2 and node 17.
  const int64_t parentNeighbour = NeighbourNode(parent, directions & static_cast<int>(octant), children);
  if (parentNeighbour < 0) return -1;
  return parentNeighbour * children + 1 + (octant ^ directions);
}

}  // namespace

int GetNeighbourNode(int node, int kind, int treeK) {
  // Kind to directions (x 1, y 2, z 4).
  static constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
  if (kind < 0 || kind > 6 || node <= 0) return -1;
  const int directions = kDirections[kind];
  const int children = treeK == 4 ? 4 : 8;
  // A tree of four children per node spans the whole depth in every block.
  if (children == 4 && (directions & 4)) return -1;
  // Computed in 64 bits, since a neighbour's number can exceed int.
  const int64_t neighbour = NeighbourNode(node, directions, children);
  return neighbour > std::numeric_limits<int>::max() ? -1 : static_cast<int>(neighbour);
}

// The layer is one voxel thick on each crossed axis and lands just past the block's last voxel:
// for a 64 x 64 x 32 block, kind 3 gives size (1, 1, 32) at (64, 64, 0). The direction table must
// match the one in GetNeighbourNode.
NeighbourRegion GetNeighbourRegion(const glm::ivec3& blockSize, int kind) {
  static constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
  NeighbourRegion result;
  if (kind < 0 || kind > 6) return result;
  for (int axis = 0; axis < 3; ++axis) {
    const bool across = (kDirections[kind] >> axis) & 1;
    result.size[axis] = across ? 1 : blockSize[axis];
    result.destination[axis] = across ? blockSize[axis] : 0;
  }
  return result;
}

}  // namespace MarchingCubes
