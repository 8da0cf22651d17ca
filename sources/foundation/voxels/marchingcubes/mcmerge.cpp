// Merging the stored blocks of a label into one mesh, and the work on merged
// meshes: components, splitting, smoothing, normals and transforms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <queue>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/marchingcubes/quadricsimplifier.h"
#include "qxframework/qxassert.h"

namespace {

// Work split into pieces of about these sizes; fewer pieces for small meshes.
constexpr size_t kKeysPerPart = 2048;
constexpr size_t kMaxParts = 64;
constexpr size_t kVerticesPerLane = 4096;
constexpr size_t kMaxLanes = 64;
constexpr size_t kTrianglesPerChunk = 1024;
constexpr size_t kIndicesPerChunk = size_t(1) << 16;

void RunJobs(const MCParallel& parallel, size_t count, const std::function<void(size_t)>& job) {
  if (count == 0) return;
  if (parallel && count > 1) {
    parallel(count, job);
    return;
  }
  for (size_t i = 0; i < count; ++i) job(i);
}

// Lanes of consecutive items: item range [begin, end) of lane i of `lanes`.
size_t LaneBegin(size_t items, size_t lanes, size_t lane) { return items / lanes * lane + std::min(lane, items % lanes); }

size_t LaneCount(const MCParallel& parallel, size_t items, size_t perLane) {
  if (!parallel) return 1;
  return std::clamp<size_t>(items / perLane, 1, kMaxLanes);
}

// The normal a triangle adds to its corners. Not inlined: the serial and
// the split sums must round alike.
[[gnu::noinline]] glm::vec3 FaceNormal(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
  // Not normalised: larger triangles weigh more.
  return glm::cross(a - c, b - c);
}

// A normal sum as the normal word: scaled to 127 and floored; (0, 0, 0) for
// a zero sum.
void PackNormal(const glm::vec3& sum, int8_t* normal) {
  const float length = glm::length(sum);
  normal[3] = 0;
  if (!(length > 0.0f) || !std::isfinite(length)) {
    normal[0] = normal[1] = normal[2] = 0;
    return;
  }
#if defined(__SSE2__)
  // The scalar steps below on the three axes at once, rounding alike: one
  // merge packs a normal per vertex.
  const __m128 scaled =
      _mm_mul_ps(_mm_div_ps(_mm_set_ps(0.0f, sum.z, sum.y, sum.x), _mm_set1_ps(length)), _mm_set1_ps(127.0f));
  __m128i whole = _mm_cvttps_epi32(scaled);
  whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(whole), scaled)));
  __m128i clamped = _mm_packs_epi32(whole, whole);
  clamped = _mm_min_epi16(_mm_max_epi16(clamped, _mm_set1_epi16(-127)), _mm_set1_epi16(127));
  const uint32_t word = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packs_epi16(clamped, clamped)));
  std::memcpy(normal, &word, 3);
#else
  for (int k = 0; k < 3; ++k) {
    // floor() of a value within +-128, without a call into libm.
    const float scaled = sum[k] / length * 127.0f;
    int whole = static_cast<int>(scaled);
    whole -= static_cast<float>(whole) > scaled ? 1 : 0;
    normal[k] = static_cast<int8_t>(std::clamp(whole, -127, 127));
  }
#endif
}

}  // namespace

bool MCMesh::IndicesValid() const {
  if (indices.size() % 3 != 0) return false;
  const uint64_t count = vertices.size();
  return std::all_of(indices.begin(), indices.end(), [count](uint64_t i) { return i < count; });
}

void MCMesh::GrowBox(const glm::vec3& p) {
  boxMin = glm::min(boxMin, p);
  boxMax = glm::max(boxMax, p);
}

void MCMesh::ComputeNormals(const MCParallel& parallel) {
  const size_t vertexCount = vertices.size();
  const size_t triangleCount = indices.size() / 3;
  // Each lane sums the normals of its own range of vertices, over the
  // triangles in order, so every sum adds the same terms in the same order
  // as one pass would. Chunks of triangles that miss the range are passed by;
  // their spans of vertices also tell whether every index names a vertex.
  const size_t lanes = LaneCount(parallel, vertexCount, kVerticesPerLane);
  const size_t chunks = (indices.size() + 3 * kTrianglesPerChunk - 1) / (3 * kTrianglesPerChunk);
  std::vector<std::pair<uint64_t, uint64_t>> spans(lanes > 1 ? chunks : 0);
  bool valid = false;
  if (lanes > 1) {
    RunJobs(parallel, chunks, [&](size_t c) {
      uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
      const size_t end = std::min(indices.size(), (c + 1) * kTrianglesPerChunk * 3);
      for (size_t i = c * kTrianglesPerChunk * 3; i < end; ++i) {
        low = std::min(low, indices[i]);
        high = std::max(high, indices[i]);
      }
      spans[c] = {low, high};
    });
    valid = indices.size() % 3 == 0 &&
            std::all_of(spans.begin(), spans.end(), [vertexCount](const auto& span) { return span.second < vertexCount; });
  } else {
    valid = IndicesValid();
  }
  if (!valid) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh normals not computed: an index names no vertex");
    return;
  }
  // x, y, z per vertex, cleared by the lanes, each its own range.
  std::unique_ptr<float[]> sums(new float[3 * vertexCount]);
  auto add = [&sums](uint64_t v, const glm::vec3& n) {
    float* sum = sums.get() + 3 * v;
    sum[0] += n.x;
    sum[1] += n.y;
    sum[2] += n.z;
  };
  RunJobs(parallel, lanes, [&](size_t lane) {
    const uint64_t first = LaneBegin(vertexCount, lanes, lane);
    const uint64_t last = LaneBegin(vertexCount, lanes, lane + 1);
    std::fill(sums.get() + 3 * first, sums.get() + 3 * last, 0.0f);
    for (size_t c = 0; c < chunks; ++c) {
      if (lanes > 1 && (spans[c].second < first || spans[c].first >= last)) continue;
      const size_t end = std::min(triangleCount, (c + 1) * kTrianglesPerChunk);
      for (size_t t = c * kTrianglesPerChunk; t < end; ++t) {
        const uint64_t a = indices[3 * t], b = indices[3 * t + 1], c3 = indices[3 * t + 2];
        const bool inA = a >= first && a < last, inB = b >= first && b < last, inC = c3 >= first && c3 < last;
        if (!(inA || inB || inC)) continue;
        const glm::vec3 n = FaceNormal(vertices[a].position, vertices[b].position, vertices[c3].position);
        if (inA) add(a, n);
        if (inB) add(b, n);
        if (inC) add(c3, n);
      }
    }
    for (uint64_t i = first; i < last; ++i)
      PackNormal(glm::vec3(sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]), vertices[i].normal);
  });
  hasNormals = true;
}

void MCMesh::Transform(const glm::mat4& m, bool growBox, const MCParallel& parallel) {
  const size_t lanes = LaneCount(parallel, vertices.size(), kVerticesPerLane);
  std::vector<std::pair<glm::vec3, glm::vec3>> boxes(lanes, {boxMin, boxMax});
  RunJobs(parallel, lanes, [&](size_t lane) {
    glm::vec3 low = boxMin, high = boxMax;
    const size_t end = LaneBegin(vertices.size(), lanes, lane + 1);
    for (size_t i = LaneBegin(vertices.size(), lanes, lane); i < end; ++i) {
      MCVertex& vertex = vertices[i];
      vertex.position = glm::vec3(m * glm::vec4(vertex.position, 1.0f));
      if (growBox) {
        low = glm::min(low, vertex.position);
        high = glm::max(high, vertex.position);
      }
    }
    boxes[lane] = {low, high};
  });
  if (!growBox) return;
  for (const auto& [low, high] : boxes) {
    boxMin = glm::min(boxMin, low);
    boxMax = glm::max(boxMax, high);
  }
}

namespace MarchingCubes {

namespace {

// Walks the blocks' keys from cut[b] up to next[b] (block b's share of one
// key range) in ascending key order, each key once: visit(block, at, first)
// for key `at` of block b, first false when the key was met before (a vertex
// on a shared face). A run of one block's keys below the next block's head
// (a slab's own keys are most of them) goes to run(block, at, end) whole,
// without queue traffic; those keys are met once.
template <typename Visit, typename Run>
void WalkRange(const std::vector<MCBlockResult>& blocks, const std::vector<size_t>& cut,
               const std::vector<size_t>& next, Visit&& visit, Run&& run) {
  struct Head {
    uint64_t key;
    uint32_t block;
    // Reversed: the priority queue keeps the smallest (key, block) on top.
    bool operator<(const Head& other) const {
      return key != other.key ? key > other.key : block > other.block;
    }
  };
  std::vector<size_t> cursor(cut);
  std::priority_queue<Head> heads;
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    if (cut[b] < next[b]) heads.push({blocks[b].keys[cut[b]], b});
  }
  bool any = false;
  uint64_t lastKey = 0;
  while (!heads.empty()) {
    const Head head = heads.top();
    heads.pop();
    const MCBlockResult& block = blocks[head.block];
    const size_t end = next[head.block];
    size_t& at = cursor[head.block];
    visit(head.block, at, !any || head.key != lastKey);
    any = true;
    lastKey = head.key;
    ++at;
    const uint64_t limit = heads.empty() ? std::numeric_limits<uint64_t>::max() : heads.top().key;
    const size_t runEnd =
        static_cast<size_t>(std::lower_bound(block.keys.begin() + static_cast<std::ptrdiff_t>(at),
                                             block.keys.begin() + static_cast<std::ptrdiff_t>(end), limit) -
                            block.keys.begin());
    if (runEnd > at) {
      run(head.block, at, runEnd);
      lastKey = block.keys[runEnd - 1];
      at = runEnd;
    }
    if (at < end) heads.push({block.keys[at], head.block});
  }
}

}  // namespace

std::shared_ptr<MCMesh> BuildMergedMesh(const MCResultStore& store, uint32_t label,
                                        const MCParallel& parallel, bool normals,
                                        const glm::mat4* transform) {
  auto mesh = std::make_shared<MCMesh>();
  const std::vector<MCBlockResult>& blocks = store.GetBlocks(label);
  if (blocks.empty()) return mesh;
  normals = normals && std::all_of(blocks.begin(), blocks.end(), [](const MCBlockResult& block) {
              return block.normalSums.size() == block.keys.size();
            });
  if (!normals) transform = nullptr;

  size_t keyCount = 0, indexCount = 0;
  uint64_t lowKey = std::numeric_limits<uint64_t>::max(), highKey = 0;
  // Where each block's keys start among all keys and its triangles in the
  // mesh's index list.
  std::vector<size_t> keyStart(blocks.size() + 1, 0), indexStart(blocks.size() + 1, 0);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const MCBlockResult& block = blocks[b];
    keyCount += block.keys.size();
    indexCount += block.triangles.size();
    keyStart[b + 1] = keyCount;
    indexStart[b + 1] = indexCount;
    if (!block.keys.empty()) {
      lowKey = std::min(lowKey, block.keys.front());
      highKey = std::max(highKey, block.keys.back());
    }
  }
  // Ranges of keys of about equal width; range p starts at bound p.
  const size_t parts = parallel && keyCount > 0 ? std::clamp<size_t>(keyCount / kKeysPerPart, 1, kMaxParts) : 1;
  std::vector<std::vector<size_t>> cut(parts + 1, std::vector<size_t>(blocks.size(), 0));
  for (size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<uint64_t>& keys = blocks[b].keys;
    for (size_t p = 1; p < parts; ++p) {
      const uint64_t bound =
          lowKey + static_cast<uint64_t>(static_cast<unsigned __int128>(highKey - lowKey) * p / parts) + 1;
      cut[p][b] = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), bound) - keys.begin());
    }
    cut[parts][b] = keys.size();
  }

  // First the number of distinct keys in each range, so that each range
  // writes its vertices straight into the mesh after those of the ranges
  // below it.
  std::vector<size_t> firstVertex(parts + 1, 0);
  RunJobs(parallel, parts, [&](size_t p) {
    size_t count = 0;
    WalkRange(
        blocks, cut[p], cut[p + 1], [&count](uint32_t, size_t, bool first) { count += first; },
        [&count](uint32_t, size_t at, size_t end) { count += end - at; });
    firstVertex[p + 1] = count;
  });
  for (size_t p = 0; p < parts; ++p) firstVertex[p + 1] += firstVertex[p];
  // Both lists are left unset here: the welds below write every element,
  // each range on its own thread.
  mesh->vertices.resize(firstVertex[parts]);
  mesh->indices.resize(indexCount);
  // Every entry is written by the welds: the number of key `at` of block b
  // at numberOf[keyStart[b] + at].
  std::unique_ptr<uint64_t[]> numberOf(new uint64_t[keyCount]);
  std::vector<std::pair<glm::vec3, glm::vec3>> boxes(parts, {mesh->boxMin, mesh->boxMax});
  RunJobs(parallel, parts, [&](size_t p) {
    MCVertex* const vertices = mesh->vertices.data();
    uint64_t number = firstVertex[p];
    // The box grows in locals: the ranges' boxes share cache lines.
    glm::vec3 low = boxes[p].first, high = boxes[p].second;
    // Without a transform the box stays as it is (Transform grows it).
    auto emit = [&](const glm::vec3& position, const glm::vec3* sum) __attribute__((always_inline)) {
      MCVertex& out = vertices[number];
      if (transform) {
        out = MCVertex{glm::vec3(*transform * glm::vec4(position, 1.0f))};
        low = glm::min(low, out.position);
        high = glm::max(high, out.position);
      } else {
        out = MCVertex{position};
      }
      if (sum) PackNormal(*sum, out.normal);
    };
    // The vertex of the current key, written once no later block has it:
    // a key met again takes the later block's position and adds its sum.
    bool pending = false;
    glm::vec3 position(0.0f), sum(0.0f);
    auto flush = [&] {
      if (!pending) return;
      emit(position, normals ? &sum : nullptr);
      ++number;
      pending = false;
    };
    WalkRange(
        blocks, cut[p], cut[p + 1],
        [&](uint32_t b, size_t at, bool first) {
          const MCBlockResult& block = blocks[b];
          if (first) {
            flush();
            sum = glm::vec3(0.0f);
            pending = true;
          }
          position = block.positions[at];
          if (normals) sum += block.normalSums[at];
          numberOf[keyStart[b] + at] = number;
        },
        [&](uint32_t b, size_t at, size_t end) {
          flush();
          const MCBlockResult& block = blocks[b];
          uint64_t* numbers = numberOf.get() + keyStart[b];
          if (normals) {
            for (size_t i = at; i < end; ++i, ++number) {
              emit(block.positions[i], &block.normalSums[i]);
              numbers[i] = number;
            }
          } else {
            for (size_t i = at; i < end; ++i, ++number) {
              emit(block.positions[i], nullptr);
              numbers[i] = number;
            }
          }
        });
    flush();
    boxes[p] = {low, high};
  });

  const size_t chunks = parallel ? (indexCount + kIndicesPerChunk - 1) / kIndicesPerChunk : 1;
  RunJobs(parallel, chunks, [&](size_t c) {
    const size_t begin = parallel ? c * kIndicesPerChunk : 0;
    const size_t end = parallel ? std::min(indexCount, begin + kIndicesPerChunk) : indexCount;
    size_t b = static_cast<size_t>(std::upper_bound(indexStart.begin(), indexStart.end(), begin) - indexStart.begin()) - 1;
    for (size_t i = begin; i < end; ++b) {
      const uint64_t* numbers = numberOf.get() + keyStart[b];
      const std::vector<uint32_t>& triangles = blocks[b].triangles;
      const size_t stop = std::min(end, indexStart[b + 1]);
      for (; i < stop; ++i) mesh->indices[i] = numbers[triangles[i - indexStart[b]]];
    }
  });
  if (transform) {
    for (const auto& [low, high] : boxes) {
      mesh->boxMin = glm::min(mesh->boxMin, low);
      mesh->boxMax = glm::max(mesh->boxMax, high);
    }
  }
  mesh->hasNormals = normals;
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
  const MCIndexList& indices = mesh.indices;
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

std::shared_ptr<MCMesh> MergeBlockResults(const MCResultStore& store, bool components, uint32_t label,
                                          const MCParallel& parallel, bool normals,
                                          const glm::mat4* transform) {
  std::shared_ptr<MCMesh> mesh = BuildMergedMesh(store, label, parallel, normals, transform);
  if (components) FindComponents(*mesh);
  return mesh;
}

std::shared_ptr<MCMesh> MergeAndSimplify(const MCResultStore& store, bool components, uint32_t label,
                                         const MCParallel& parallel) {
  std::shared_ptr<MCMesh> mesh = BuildMergedMesh(store, label, parallel);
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
  const MCIndexList& indices = mesh.indices;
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
  mesh.hasNormals = false;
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
    part->hasNormals = mesh.hasNormals;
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
