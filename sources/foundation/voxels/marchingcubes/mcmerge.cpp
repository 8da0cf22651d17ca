// Merging the stored blocks of a label into one mesh, and the work on merged
// meshes: components, splitting, smoothing, normals and transforms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/marchingcubes/quadricsimplifier.h"
#include "qxframework/qxassert.h"

bool MCMesh::IndicesValid() const {
  if (indices.size() % 3 != 0) return false;
  const uint64_t count = vertices.size();
  return std::all_of(indices.begin(), indices.end(), [count](uint64_t i) { return i < count; });
}

void MCMesh::GrowBox(const glm::vec3& p) {
  boxMin = glm::min(boxMin, p);
  boxMax = glm::max(boxMax, p);
}

void MCMesh::ComputeNormals() {
  if (!IndicesValid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh normals not computed: an index names no vertex");
    return;
  }
  std::vector<glm::vec3> sums(vertices.size(), glm::vec3(0.0f));
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    const uint64_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
    const glm::vec3& pc = vertices[c].position;
    // Not normalised: larger triangles weigh more.
    const glm::vec3 n = glm::cross(vertices[a].position - pc, vertices[b].position - pc);
    sums[a] += n;
    sums[b] += n;
    sums[c] += n;
  }
  for (size_t i = 0; i < vertices.size(); ++i) {
    const float length = glm::length(sums[i]);
    int8_t* normal = vertices[i].normal;
    normal[3] = 0;
    if (!(length > 0.0f) || !std::isfinite(length)) {
      normal[0] = normal[1] = normal[2] = 0;
      continue;
    }
    const glm::vec3 scaled = glm::floor(sums[i] / length * 127.0f);
    for (int k = 0; k < 3; ++k) normal[k] = static_cast<int8_t>(std::clamp(scaled[k], -127.0f, 127.0f));
  }
}

void MCMesh::Transform(const glm::mat4& m, bool growBox) {
  for (MCVertex& vertex : vertices) {
    vertex.position = glm::vec3(m * glm::vec4(vertex.position, 1.0f));
    if (growBox) GrowBox(vertex.position);
  }
}

namespace MarchingCubes {

std::shared_ptr<MCMesh> BuildMergedMesh(const MCResultStore& store, uint32_t label) {
  auto mesh = std::make_shared<MCMesh>();
  const std::vector<MCBlockResult>& blocks = store.GetBlocks(label);
  if (blocks.empty()) return mesh;

  // Merge the blocks' ascending keys; a key met again (a vertex on a shared
  // face) takes the later block's position and keeps its number.
  size_t keyCount = 0, indexCount = 0;
  for (const MCBlockResult& block : blocks) {
    keyCount += block.keys.size();
    indexCount += block.triangles.size();
  }
  std::vector<std::vector<uint64_t>> numberOf(blocks.size());
  // First touches of fresh memory one small page at a time cost more than
  // the merge itself.
  mesh->vertices.reserve(keyCount);
  AdviseHugePages(mesh->vertices.data(), keyCount * sizeof(MCVertex));
  struct Head {
    uint64_t key;
    uint32_t block;
    // Reversed: the priority queue keeps the smallest (key, block) on top.
    bool operator<(const Head& other) const {
      return key != other.key ? key > other.key : block > other.block;
    }
  };
  std::vector<size_t> cursor(blocks.size(), 0);
  std::priority_queue<Head> heads;
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    numberOf[b].resize(blocks[b].keys.size());
    if (!blocks[b].keys.empty()) heads.push({blocks[b].keys[0], b});
  }
  uint64_t lastKey = 0;
  while (!heads.empty()) {
    const Head head = heads.top();
    heads.pop();
    const MCBlockResult& block = blocks[head.block];
    size_t& at = cursor[head.block];
    if (mesh->vertices.empty() || head.key != lastKey) {
      mesh->vertices.emplace_back();
      lastKey = head.key;
    }
    mesh->vertices.back().position = block.positions[at];
    numberOf[head.block][at] = mesh->vertices.size() - 1;
    // Runs of one block's keys below the next head need no queue traffic.
    const uint64_t limit = heads.empty() ? std::numeric_limits<uint64_t>::max() : heads.top().key;
    for (++at; at < block.keys.size() && block.keys[at] < limit; ++at) {
      mesh->vertices.emplace_back();
      mesh->vertices.back().position = block.positions[at];
      numberOf[head.block][at] = mesh->vertices.size() - 1;
      lastKey = block.keys[at];
    }
    if (at < block.keys.size()) heads.push({block.keys[at], head.block});
  }

  mesh->indices.reserve(indexCount);
  AdviseHugePages(mesh->indices.data(), indexCount * sizeof(uint64_t));
  for (size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<uint64_t>& numbers = numberOf[b];
    for (const uint32_t local : blocks[b].triangles) mesh->indices.push_back(numbers[local]);
  }
  return mesh;
}

void FindComponents(MCMesh& mesh) {
  mesh.componentRoots.clear();
  mesh.componentVertexCounts.clear();
  mesh.componentTriangleCounts.clear();
  mesh.triangleComponents.clear();
  if (!mesh.IndicesValid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh components not found: an index names no vertex");
    return;
  }
  const size_t vertexCount = mesh.vertices.size();
  std::vector<uint64_t> parent(vertexCount);
  std::vector<uint64_t> size(vertexCount, 1);
  for (size_t v = 0; v < vertexCount; ++v) parent[v] = v;
  auto find = [&parent](uint64_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  auto join = [&](uint64_t p, uint64_t q) {
    const uint64_t rp = find(p), rq = find(q);
    if (rp == rq) return;
    parent[rq] = rp;
    size[rp] += size[rq];
  };
  const std::vector<uint64_t>& indices = mesh.indices;
  const size_t triangleCount = indices.size() / 3;
  for (size_t t = 0; t < triangleCount; ++t) {
    const uint64_t a = indices[3 * t], b = indices[3 * t + 1], c = indices[3 * t + 2];
    join(a, b);
    join(b, c);
    join(c, a);
  }
  mesh.triangleComponents.resize(triangleCount);
  std::vector<uint64_t> triangles(vertexCount, 0);
  for (size_t t = 0; t < triangleCount; ++t) {
    const uint64_t root = find(indices[3 * t]);
    mesh.triangleComponents[t] = root;
    ++triangles[root];
  }
  // Roots in ascending order; more than 99 vertices and triangles survive.
  for (size_t v = 0; v < vertexCount; ++v) {
    if (parent[v] != v || size[v] <= 99 || triangles[v] <= 99) continue;
    mesh.componentRoots.push_back(v);
    mesh.componentVertexCounts.push_back(size[v]);
    mesh.componentTriangleCounts.push_back(triangles[v]);
  }
}

std::shared_ptr<MCMesh> MergeBlockResults(const MCResultStore& store, bool components, uint32_t label) {
  std::shared_ptr<MCMesh> mesh = BuildMergedMesh(store, label);
  if (components) FindComponents(*mesh);
  return mesh;
}

std::shared_ptr<MCMesh> MergeAndSimplify(const MCResultStore& store, bool components, uint32_t label) {
  std::shared_ptr<MCMesh> mesh = BuildMergedMesh(store, label);
  QuadricSimplifier simplifier;
  if (simplifier.Build(*mesh)) {
    const int target = static_cast<int>(simplifier.triangles.size()) / 3;
    // A target of nothing would collapse a tiny mesh away entirely.
    if (target > 0)
      simplifier.Simplify(target, 7.0, false);
    else
      simplifier.Compact();
    simplifier.WriteTo(*mesh);
  }
  if (components) FindComponents(*mesh);
  return mesh;
}

namespace {

// Each vertex's neighbours (vertices sharing a triangle with it), once each
// in ascending order, as offsets into one list.
template <typename Index>
void Neighbours(const MCMesh& mesh, std::vector<uint64_t>& offsets, std::vector<Index>& list) {
  const size_t vertexCount = mesh.vertices.size();
  const std::vector<uint64_t>& indices = mesh.indices;
  offsets.assign(vertexCount + 1, 0);
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) offsets[indices[t + k] + 1] += 2;
  }
  for (size_t v = 0; v < vertexCount; ++v) offsets[v + 1] += offsets[v];
  list.resize(offsets[vertexCount]);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const uint64_t v = indices[t + k];
      list[fill[v]++] = static_cast<Index>(indices[t + (k + 1) % 3]);
      list[fill[v]++] = static_cast<Index>(indices[t + (k + 2) % 3]);
    }
  }
  // Sort, drop repeats and the vertex itself (degenerate triangles), compact.
  uint64_t written = 0;
  for (size_t v = 0; v < vertexCount; ++v) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(offsets[v]);
    const auto last = list.begin() + static_cast<std::ptrdiff_t>(offsets[v + 1]);
    std::sort(first, last);
    const auto unique = std::unique(first, last);
    offsets[v] = written;
    for (auto it = first; it != unique; ++it) {
      if (*it != static_cast<Index>(v)) list[written++] = *it;
    }
  }
  offsets[vertexCount] = written;
  list.resize(written);
}

template <typename Index>
void Smooth(MCMesh& mesh, int iterations) {
  std::vector<uint64_t> offsets;
  std::vector<Index> list;
  Neighbours(mesh, offsets, list);
  const size_t vertexCount = mesh.vertices.size();
  std::vector<glm::vec3> from(vertexCount), to(vertexCount);
  for (size_t v = 0; v < vertexCount; ++v) from[v] = mesh.vertices[v].position;
  for (int pass = 0; pass < iterations; ++pass) {
    for (size_t v = 0; v < vertexCount; ++v) {
      glm::vec3 sum = from[v];
      for (uint64_t n = offsets[v]; n < offsets[v + 1]; ++n) sum += from[list[n]];
      to[v] = sum / static_cast<float>(offsets[v + 1] - offsets[v] + 1);
    }
    from.swap(to);
  }
  for (size_t v = 0; v < vertexCount; ++v) mesh.vertices[v].position = from[v];
}

}  // namespace

void SmoothMesh(MCMesh& mesh, int iterations) {
  if (iterations <= 0 || mesh.vertices.empty()) return;
  if (!mesh.IndicesValid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh not smoothed: an index names no vertex");
    return;
  }
  if (mesh.vertices.size() <= std::numeric_limits<uint32_t>::max())
    Smooth<uint32_t>(mesh, iterations);
  else
    Smooth<uint64_t>(mesh, iterations);
}

std::vector<std::shared_ptr<MCMesh>> SplitComponents(const MCMesh& mesh) {
  std::vector<std::shared_ptr<MCMesh>> parts;
  const size_t triangleCount = mesh.indices.size() / 3;
  if (mesh.triangleComponents.size() != triangleCount || !mesh.IndicesValid() ||
      mesh.componentVertexCounts.size() != mesh.componentRoots.size() ||
      mesh.componentTriangleCounts.size() != mesh.componentRoots.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh not split: it holds no sound component data");
    return parts;
  }
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  // Component of each root vertex, and each vertex's number in its part.
  std::vector<uint64_t> partOf(mesh.vertices.size(), kNone);
  for (size_t i = 0; i < mesh.componentRoots.size(); ++i) {
    if (mesh.componentRoots[i] >= mesh.vertices.size()) {
      LOG_WITH_POSITION(LOG_WARNING, "Mesh not split: a component root names no vertex");
      return {};
    }
    partOf[mesh.componentRoots[i]] = i;
    auto part = std::make_shared<MCMesh>();
    part->vertices.reserve(mesh.componentVertexCounts[i]);
    part->indices.reserve(mesh.componentTriangleCounts[i] * 3);
    parts.push_back(std::move(part));
  }
  std::vector<uint64_t> newIndex(mesh.vertices.size(), kNone);
  for (size_t t = 0; t < triangleCount; ++t) {
    const uint64_t root = mesh.triangleComponents[t];
    const uint64_t i = root < partOf.size() ? partOf[root] : kNone;
    if (i == kNone) continue;
    MCMesh& part = *parts[i];
    for (int k = 0; k < 3; ++k) {
      const uint64_t v = mesh.indices[3 * t + k];
      if (newIndex[v] == kNone) {
        newIndex[v] = part.vertices.size();
        part.vertices.push_back(mesh.vertices[v]);
        part.GrowBox(mesh.vertices[v].position);
      }
      part.indices.push_back(newIndex[v]);
    }
  }
  return parts;
}

glm::mat4 GetLevelScaleMatrix(const glm::vec3& voxelSize, int levelsSkipped, int treeK) {
  const float power = std::ldexp(1.0f, std::clamp(levelsSkipped, 0, 62));
  glm::mat4 m(1.0f);
  m[0][0] = power * voxelSize.x;
  m[1][1] = power * voxelSize.y;
  m[2][2] = (treeK == 4 ? 1.0f : power) * voxelSize.z;
  return m;
}

}  // namespace MarchingCubes
