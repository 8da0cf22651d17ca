#include "foundation/meshset/meshcutting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <iterator>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/meshset/surfacemesh.h"
#include "foundation/roimanager/roimanager.h"
#include "qxframework/qxassert.h"

namespace MeshCutting {
namespace {

constexpr size_t kMaxShortIndexVertices = 65535;

// A source's CPU arrays as the operations read them.
struct CpuArrays {
  const float* vertices = nullptr;
  int stride = 0;
  size_t vertexCount = 0;
  const uint16_t* indices16 = nullptr;
  const uint32_t* indices32 = nullptr;
  size_t indexCount = 0;  // whole triangles only
  bool shortIndices = true;

  uint32_t Index(size_t i) const { return shortIndices ? indices16[i] : indices32[i]; }
};

template <typename Index>
bool AllBelow(const Index* indices, size_t count, size_t limit) {
  Index largest = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, indices[i]);
  return count == 0 || largest < limit;
}

bool ReadCpuArrays(const SurfaceMesh& mesh, CpuArrays& out, std::string& why) {
  if (mesh.GetVertexCount() < 0 || mesh.GetIndexCount() < 0) {
    why = "negative counts";
    return false;
  }
  const size_t count = static_cast<size_t>(mesh.GetVertexCount());
  const std::vector<float>& vertices = mesh.GetVertices();
  const int words = mesh.GetFloatsPerVertex();
  if (words >= 4 && words <= 7 && vertices.size() / static_cast<size_t>(words) >= count) {
    out.stride = words;
  } else if (count > 0 && vertices.size() == count * 4) {
    out.stride = 4;  // read back from the GPU positions only
  } else {
    why = "its CPU vertex copy holds " + std::to_string(vertices.size()) + " words for " + std::to_string(count) +
          " vertices";
    return false;
  }
  out.vertices = vertices.data();
  out.vertexCount = count;

  const size_t indexCount = static_cast<size_t>(mesh.GetIndexCount());
  out.indexCount = indexCount / 3 * 3;
  const std::vector<uint16_t>& short16 = mesh.GetIndices16();
  const std::vector<uint32_t>& long32 = mesh.GetIndices32();
  // The array that holds the count; a longer one only when none matches.
  if (short16.size() == indexCount || (long32.size() != indexCount && short16.size() > indexCount)) {
    out.shortIndices = true;
  } else if (long32.size() >= indexCount) {
    out.shortIndices = false;
  } else {
    why = "its CPU index copy is shorter than " + std::to_string(indexCount) + " indices";
    return false;
  }
  out.indices16 = short16.data();
  out.indices32 = long32.data();
  const bool inRange = out.shortIndices ? AllBelow(out.indices16, out.indexCount, count)
                                     : AllBelow(out.indices32, out.indexCount, count);
  if (!inRange) {
    why = "an index is at or past its vertex count " + std::to_string(count);
    return false;
  }
  return true;
}

void Clear(SurfaceMesh& mesh, int stride) {
  mesh.FreeCpuCopy();
  mesh.SetVertices({}, stride);
  mesh.SetIndices16({});
  const ROIManager::aabbf empty;
  mesh.SetBounds(empty.min, empty.max);
}

// One piece being built.
struct Side {
  std::vector<float> words;
  std::vector<uint32_t> indices;  // narrowed at the end when they fit
  ROIManager::aabbf box;
  uint32_t count = 0;  // vertices so far, cut vertices included
};

struct CutState {
  const float* source = nullptr;
  int stride = 0;
  glm::dvec3 point{0.0};
  glm::dvec3 normal{0.0};
  std::vector<uint32_t> number;  // per source vertex, in its own side
  std::vector<uint8_t> positive;
  Side sides[2];  // 0 negative, 1 positive
  // Cut edge (smaller source index in the high half) -> its cut vertex in
  // the negative and in the positive piece.
  std::unordered_map<uint64_t, std::array<uint32_t, 2>> cuts;
};

// Signed distance of a vertex from the plane, in units of the normal's length.
double Distance(const CutState& state, const float* w) {
  return (w[0] - state.point.x) * state.normal.x + (w[1] - state.point.y) * state.normal.y +
         (w[2] - state.point.z) * state.normal.z;
}

uint8_t Byte(uint32_t word, int i) { return static_cast<uint8_t>(word >> (8 * i)); }

// The cut vertex of edge (a, b), a on the side that keeps two corners;
// appended to both pieces on its first use.
std::array<uint32_t, 2> CutVertex(CutState& state, uint32_t a, uint32_t b) {
  const uint64_t key = static_cast<uint64_t>(std::min(a, b)) << 32 | std::max(a, b);
  const auto found = state.cuts.find(key);
  if (found != state.cuts.end()) return found->second;

  const int k = state.stride;
  const float* wa = state.source + static_cast<size_t>(a) * k;
  const float* wb = state.source + static_cast<size_t>(b) * k;
  const double da = Distance(state, wa), db = Distance(state, wb);
  double s = -da / (db - da);
  if (!(s >= 0.0)) s = 0.0;  // NaN from non-finite positions too
  if (s > 1.0) s = 1.0;
  const float t = static_cast<float>(s);
  float words[7];
  for (int i = 0; i < 3; ++i) words[i] = wa[i] + t * (wb[i] - wa[i]);
  words[3] = wa[3];  // normal and material of the near corner
  int next = 4;
  if (k % 2 == 1) {
    // Colour bytes blend one by one; byte 3 repeats the material index.
    const uint32_t ca = std::bit_cast<uint32_t>(wa[4]);
    const uint32_t cb = std::bit_cast<uint32_t>(wb[4]);
    uint32_t colour = static_cast<uint32_t>(Byte(std::bit_cast<uint32_t>(wa[3]), 3)) << 24;
    for (int i = 0; i < 3; ++i) {
      const float blended = std::round(Byte(ca, i) + t * (static_cast<float>(Byte(cb, i)) - Byte(ca, i)));
      colour |= static_cast<uint32_t>(std::clamp(blended, 0.0f, 255.0f)) << (8 * i);
    }
    words[4] = std::bit_cast<float>(colour);
    next = 5;
  }
  for (int i = next; i < k; ++i) words[i] = wa[i] + t * (wb[i] - wa[i]);

  std::array<uint32_t, 2> numbers;
  for (int side = 0; side < 2; ++side) {
    Side& piece = state.sides[side];
    piece.words.insert(piece.words.end(), words, words + k);
    numbers[side] = piece.count++;
  }
  state.cuts.emplace(key, numbers);
  return numbers;
}

// Splits the rotated triangle (t2 alone on its side): one triangle to the
// lone side, two to the other, all wound as the source.
void SplitTriangle(CutState& state, const uint32_t t[3], bool lonePositive) {
  const int other = lonePositive ? 0 : 1;
  const int lone = 1 - other;
  const std::array<uint32_t, 2> c02 = CutVertex(state, t[0], t[2]);
  const std::array<uint32_t, 2> c12 = CutVertex(state, t[1], t[2]);
  std::vector<uint32_t>& o = state.sides[other].indices;
  const uint32_t n0 = state.number[t[0]], n1 = state.number[t[1]];
  o.insert(o.end(), {n0, n1, c02[other], c02[other], n1, c12[other]});
  std::vector<uint32_t>& l = state.sides[lone].indices;
  l.insert(l.end(), {c02[lone], c12[lone], state.number[t[2]]});
}

void FillPiece(SurfaceMesh& mesh, Side& side, int stride) {
  mesh.FreeCpuCopy();
  mesh.SetVertices(std::move(side.words), stride);
  // The cut vertices count too: every index must fit its width.
  if (side.count > kMaxShortIndexVertices)
    mesh.SetIndices32(std::move(side.indices));
  else
    mesh.SetIndices16(std::vector<uint16_t>(side.indices.begin(), side.indices.end()));
  mesh.SetBounds(side.box.min, side.box.max);
}

// Reads indices plus an offset: lets one insert copy and offset in a single
// pass over large arrays.
template <typename From>
struct OffsetReader {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const uint32_t*;
  using reference = uint32_t;
  const From* at;
  uint32_t offset;
  uint32_t operator*() const { return *at + offset; }
  uint32_t operator[](difference_type i) const { return at[i] + offset; }
  OffsetReader& operator++() { return ++at, *this; }
  OffsetReader operator++(int) { return {at++, offset}; }
  OffsetReader& operator--() { return --at, *this; }
  OffsetReader operator--(int) { return {at--, offset}; }
  OffsetReader& operator+=(difference_type i) { return at += i, *this; }
  OffsetReader& operator-=(difference_type i) { return at -= i, *this; }
  OffsetReader operator+(difference_type i) const { return {at + i, offset}; }
  OffsetReader operator-(difference_type i) const { return {at - i, offset}; }
  difference_type operator-(const OffsetReader& other) const { return at - other.at; }
  bool operator==(const OffsetReader& other) const { return at == other.at; }
  auto operator<=>(const OffsetReader& other) const { return at <=> other.at; }
};

// Appends n indices, each plus offset.
template <typename To, typename From>
void Append(std::vector<To>& out, const From* in, size_t n, uint32_t offset) {
  if (offset == 0)
    out.insert(out.end(), in, in + n);
  else
    out.insert(out.end(), OffsetReader<From>{in, offset}, OffsetReader<From>{in + n, offset});
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

bool OrderLoneVertexLast(const bool positiveSide[3], uint32_t triangle[3]) {
  const int count = positiveSide[0] + positiveSide[1] + positiveSide[2];
  const bool lonePositive = count == 1;
  // The lone corner is the one whose side differs from the other two.
  int lone = 2;
  for (int i = 0; i < 3; ++i)
    if (positiveSide[i] == lonePositive) lone = i;
  // Rotate left by lone + 1 so the lone corner lands last.
  const int shift = (lone + 1) % 3;
  std::rotate(triangle, triangle + shift, triangle + 3);
  return lonePositive;
}

bool SplitMesh(const SurfaceMesh& source, SurfaceMesh& positive, SurfaceMesh& negative, const MeshCutPlane& plane) {
  CpuArrays arrays;
  std::string why;
  if (!Finite(plane.point) || !Finite(plane.normal) || plane.normal == glm::vec3(0.0f))
    why = "the plane is not finite or has no direction";
  else
    ReadCpuArrays(source, arrays, why);
  if (!why.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "mesh %s not cut: %s", source.GetName().c_str(), why.c_str());
    Clear(positive, 4);
    Clear(negative, 4);
    return false;
  }

  const int k = arrays.stride;
  const size_t vertexCount = arrays.vertexCount;
  CutState state;
  state.source = arrays.vertices;
  state.stride = k;
  state.point = plane.point;
  state.normal = plane.normal;
  state.number.resize(vertexCount);
  state.positive.resize(vertexCount);
  for (size_t v = 0; v < vertexCount; ++v) {
    const float* w = arrays.vertices + v * k;
    const bool onPositive = Distance(state, w) > 0.0;
    Side& side = state.sides[onPositive];
    state.positive[v] = onPositive;
    state.number[v] = side.count++;
    side.box.Extend(glm::vec3(w[0], w[1], w[2]));
  }
  // Exact room for the indices, and for at most two cut vertices per split
  // triangle: the pieces keep these arrays.
  size_t indexRoom[2] = {0, 0}, split = 0;
  for (size_t i = 0; i < arrays.indexCount; i += 3) {
    const int on = state.positive[arrays.Index(i)] + state.positive[arrays.Index(i + 1)] +
                   state.positive[arrays.Index(i + 2)];
    if (on == 0 || on == 3) {
      indexRoom[on / 3] += 3;
    } else {
      ++split;
      indexRoom[on == 1] += 3;  // the lone corner's side
      indexRoom[on != 1] += 6;
    }
  }
  for (int i = 0; i < 2; ++i) {
    Side& side = state.sides[i];
    side.words.reserve((side.count + 2 * split) * k);
    side.indices.reserve(indexRoom[i]);
  }
  for (size_t v = 0; v < vertexCount; ++v) {
    const float* w = arrays.vertices + v * k;
    std::vector<float>& words = state.sides[state.positive[v]].words;
    words.insert(words.end(), w, w + k);
  }

  for (size_t i = 0; i < arrays.indexCount; i += 3) {
    uint32_t t[3] = {arrays.Index(i), arrays.Index(i + 1), arrays.Index(i + 2)};
    const bool side[3] = {state.positive[t[0]] != 0, state.positive[t[1]] != 0, state.positive[t[2]] != 0};
    if (side[0] == side[1] && side[1] == side[2]) {
      Side& piece = state.sides[side[0]];
      piece.indices.insert(piece.indices.end(), {state.number[t[0]], state.number[t[1]], state.number[t[2]]});
      continue;
    }
    const bool lonePositive = OrderLoneVertexLast(side, t);
    SplitTriangle(state, t, lonePositive);
  }

  FillPiece(positive, state.sides[1], k);
  FillPiece(negative, state.sides[0], k);
  return true;
}

bool MergeMeshArrays(SurfaceMesh& result, const SurfaceMesh& first, const SurfaceMesh& second) {
  CpuArrays f, g;
  std::string why;
  const bool readable = ReadCpuArrays(first, f, why) && ReadCpuArrays(second, g, why);
  const size_t vertexCount = f.vertexCount + g.vertexCount;
  const size_t indexCount = f.indexCount + g.indexCount;
  if (readable && (vertexCount > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4) ||
                   indexCount > static_cast<size_t>(std::numeric_limits<int32_t>::max())))
    why = "together they have too many vertices or indices";
  if (!why.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "meshes %s and %s not merged: %s", first.GetName().c_str(),
                      second.GetName().c_str(), why.c_str());
    Clear(result, 4);
    return false;
  }

  // Built without zero-filling first (the arrays are large), then moved
  // in. Indices: the second's follow the first's vertices.
  result.FreeCpuCopy();
  const uint32_t offset = static_cast<uint32_t>(f.vertexCount);
  if (f.shortIndices && g.shortIndices && vertexCount <= kMaxShortIndexVertices) {
    std::vector<uint16_t> indices;
    indices.reserve(indexCount);
    Append(indices, f.indices16, f.indexCount, 0);
    Append(indices, g.indices16, g.indexCount, offset);
    result.SetIndices16(std::move(indices));
  } else {
    std::vector<uint32_t> indices;
    indices.reserve(indexCount);
    if (f.shortIndices)
      Append(indices, f.indices16, f.indexCount, 0);
    else
      Append(indices, f.indices32, f.indexCount, 0);
    if (g.shortIndices)
      Append(indices, g.indices16, g.indexCount, offset);
    else
      Append(indices, g.indices32, g.indexCount, offset);
    result.SetIndices32(std::move(indices));
  }

  // Vertices: position and packed normal of each, at its source's stride.
  std::vector<float> vertices;
  vertices.reserve(vertexCount * 4);
  for (const CpuArrays* from : {&f, &g}) {
    if (from->stride == 4) {
      vertices.insert(vertices.end(), from->vertices, from->vertices + from->vertexCount * 4);
    } else {
      for (size_t v = 0; v < from->vertexCount; ++v) {
        const float* w = from->vertices + v * from->stride;
        vertices.insert(vertices.end(), w, w + 4);
      }
    }
  }
  result.SetVertices(std::move(vertices), 4);

  ROIManager::aabbf box;
  const auto [fMin, fMax] = first.GetBounds();
  const auto [gMin, gMax] = second.GetBounds();
  box.Extend(fMin);
  box.Extend(fMax);
  box.Extend(gMin);
  box.Extend(gMax);
  result.SetBounds(box.min, box.max);
  return true;
}

bool MergeMeshes(SurfaceMesh& result, const SurfaceMesh& first, const SurfaceMesh& second) {
  if (!MergeMeshArrays(result, first, second)) return false;
  result.BuildCollisionMesh(false);
  return true;
}

}  // namespace MeshCutting
