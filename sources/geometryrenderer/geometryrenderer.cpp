// The lists of the geometry renderer: adding, committing, keeping and
// clearing, and the wire boxes and dashed lines built from line strips.
#include "geometryrenderer/geometryrenderer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <glm/geometric.hpp>

#include "geometryrenderer/usergeometrysync.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

// Gathers vertices in one shared array and turns them into index lists, one for each kind of
// primitive. Vertices are added first; a commit then claims all those from m_firstUncommitted to
// the end, so the commit alone decides what they become. Boxes work the same way with their own
// array and marker. SetTexture has to come before a textured commit, which copies the current
// texture and region into its records. KeepSWCGeometry and Clear carry SWC geometry over by
// cutting the lists back to remembered lengths. A negative clip plane capacity counts as zero.
GeometryRenderer::GeometryRenderer(int clipPlaneCapacity)
    : m_clipPlanes(static_cast<size_t>(std::max(clipPlaneCapacity, 0)), glm::vec4(0.0f)) {}

GeometryRenderer::~GeometryRenderer() = default;

void GeometryRenderer::AddVertexGrowing(glm::vec3 position, float size, uint32_t rgba) {
  Vertex vertex;
  vertex.position = position;
  vertex.size = size;
  // The colour bytes are taken in memory order, so the caller's packing has to match the layout of
  // Vertex::color.
  std::memcpy(vertex.color, &rgba, sizeof(rgba));
  m_vertices.push_back(vertex);
}

void GeometryRenderer::AddBox(const glm::mat4& transform, const glm::ivec4& color) {
  Box box;
  box.transform = transform;
  // Only the low 8 bits are kept, so values wrap instead of being clamped: 256 becomes 0 and -1
  // becomes 255.
  for (int i = 0; i < 4; ++i) box.color[i] = static_cast<uint8_t>(color[i] & 0xFF);
  m_boxes.push_back(box);
}

void GeometryRenderer::AddOpaqueBox(const glm::mat4& transform, const glm::ivec3& color) {
  AddBox(transform, glm::ivec4(color, 255));
}

// The setting stays in force until the next call. It also applies to vertices that were added
// earlier but are not yet committed.
void GeometryRenderer::SetTexture(std::shared_ptr<QX::Texture> texture, const glm::ivec2& a, const glm::ivec2& b) {
  m_texture = std::move(texture);
  m_region = glm::ivec4(a.x, a.y, b.x, b.y);
}

// ---- Commits ----

uint32_t GeometryRenderer::TakeUncommitted(size_t& count) {
  // With 10 vertices and the marker at 7, this returns 7 with a count of 3 and moves the marker to
  // 10. A second call then gets a count of 0, so a commit that feeds two lists must take once and
  // reuse the range.
  const size_t first = m_firstUncommitted;
  count = m_vertices.size() - first;
  m_firstUncommitted = m_vertices.size();
  return static_cast<uint32_t>(first);
}

namespace {

// Appends units of kWidth indices through a block on the stack: resize would
// zero the whole range before it is written. fill(out, start, n) writes units
// start .. start + n - 1; whole blocks pass a fixed n, so their fill is
// vectorised.
template <uint32_t kWidth, class Fill>
void AppendIndices(std::vector<uint32_t>& list, size_t units, Fill fill) {
  // The block holds 1024 indices, or 512 units when a unit is a pair; 1300 pairs are appended as
  // 512, 512 and 276.
  constexpr uint32_t kUnits = 1024 / kWidth;
  uint32_t block[kUnits * kWidth];
  for (size_t done = 0; done < units; done += kUnits) {
    const uint32_t start = static_cast<uint32_t>(done);
    uint32_t n = kUnits;
    if (units - done >= kUnits) {
      fill(block, start, kUnits);
    } else {
      n = static_cast<uint32_t>(units - done);
      fill(block, start, n);
    }
    list.insert(list.end(), block, block + n * kWidth);
  }
}

void AddEach(std::vector<uint32_t>& list, uint32_t first, size_t count) {
  AppendIndices<1>(list, count, [first](uint32_t* out, uint32_t start, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) out[k] = first + start + k;
  });
}

}  // namespace

// Segment i joins vertices first + i and first + i + 1.
void GeometryRenderer::AddSegments(std::vector<uint32_t>& list, uint32_t first, size_t count) {
  // A single vertex has no segment, and for an empty range count - 1 would wrap to a huge unsigned
  // number.
  if (count < 2) return;
  // Inner vertices are indexed twice: first 7 with count 3 gives the pairs 7-8 and 8-9.
  AppendIndices<2>(list, count - 1, [first](uint32_t* out, uint32_t start, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      out[2 * i] = first + start + i;
      out[2 * i + 1] = first + start + i + 1;
    }
  });
}

void GeometryRenderer::CommitPoints() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddEach(m_glowPoints, first, count);
}

void GeometryRenderer::CommitLineStrip() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddSegments(m_glowLines, first, count);
}

void GeometryRenderer::CommitLinePairs() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  // Vertices 0-1, 2-3 and so on form separate segments. The last vertex of an odd count is claimed
  // but gets no index, so it cannot slip into the next commit.
  AppendIndices<2>(m_glowLines, count / 2, [first](uint32_t* out, uint32_t start, uint32_t n) {
    for (uint32_t i = 0; i < 2 * n; ++i) out[i] = first + 2 * start + i;
  });
}

void GeometryRenderer::CommitCylinderStrip() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddSegments(m_glowCylinders, first, count);
}

void GeometryRenderer::CommitLineStripWithPoints() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddSegments(m_glowLines, first, count);
  AddEach(m_glowPoints, first, count);
}

void GeometryRenderer::CommitSWCSpheres() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddEach(m_swcSpheres, first, count);
}

void GeometryRenderer::CommitSWCCylinderStrip() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddSegments(m_swcCylinders, first, count);
}

void GeometryRenderer::CommitSWCCylinders() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AppendIndices<2>(m_swcCylinders, count / 2, [first](uint32_t* out, uint32_t start, uint32_t n) {
    for (uint32_t k = 0; k < 2 * n; ++k) out[k] = first + 2 * start + k;
  });
}

// Spheres and cylinders index the same vertices, so a tube needs no duplicates. A single vertex
// yields just a sphere.
void GeometryRenderer::CommitSWCTube() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddEach(m_swcSpheres, first, count);
  AddSegments(m_swcCylinders, first, count);
}

// Unlike CommitSWCTube, consecutive pairs are not joined to each other. With an odd count the last
// vertex still gets its sphere, but no cylinder.
void GeometryRenderer::CommitSWCTubePairs() {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  AddEach(m_swcSpheres, first, count);
  AppendIndices<2>(m_swcCylinders, count / 2, [first](uint32_t* out, uint32_t start, uint32_t n) {
    for (uint32_t k = 0; k < 2 * n; ++k) out[k] = first + 2 * start + k;
  });
}

// Makes one record per vertex, not per triangle. Each record takes the texture and region as they
// are now, so a later SetTexture leaves committed records alone. What the flag means depends on
// the list: lighting for m_planes, ignoring depth for m_alphaPlanes.
void GeometryRenderer::CommitTextured(std::vector<TexturedRecord>& list, int32_t flag) {
  size_t count = 0;
  const uint32_t first = TakeUncommitted(count);
  const glm::vec4 region(m_region);
  for (size_t i = 0; i < count; ++i) {
    TexturedRecord record;
    record.flag = flag;
    record.region = region;
    record.texture = m_texture;
    record.vertexIndex = first + static_cast<uint32_t>(i);
    list.push_back(std::move(record));
  }
}

void GeometryRenderer::DropVerticesFrom(size_t first) {
  // Committed vertices are never removed, since index lists refer to them: with 12 vertices and
  // the marker at 8, a request to drop from 5 drops from 8. A position at or past the end changes
  // nothing.
  if (first < m_vertices.size()) m_vertices.resize(std::max(first, m_firstUncommitted));
}

void GeometryRenderer::CommitBillboards() { CommitTextured(m_billboards, 0); }
// Lit and unlit triangles share one list, so they keep their commit order and are told apart by
// the flag alone.
void GeometryRenderer::CommitLitTriangles() { CommitTextured(m_planes, 1); }
void GeometryRenderer::CommitUnlitTriangles() { CommitTextured(m_planes, 0); }
void GeometryRenderer::CommitAlphaTriangles(bool ignoreDepth) { CommitTextured(m_alphaPlanes, ignoreDepth ? 1 : 0); }

void GeometryRenderer::CommitBoxes() {
  const size_t count = m_boxes.size() - m_firstUncommittedBox;
  AddEach(m_boxIndices, static_cast<uint32_t>(m_firstUncommittedBox), count);
  m_firstUncommittedBox = m_boxes.size();
}

// ---- Keeping and clearing ----

void GeometryRenderer::KeepSWCGeometry() {
  // Only lengths are remembered, so the geometry to keep must already be committed and stand at
  // the front of its lists. The cylinder figure counts indices, two per cylinder.
  m_keptSpheres = m_swcSpheres.size();
  m_keptCylinders = m_swcCylinders.size();
}

void GeometryRenderer::Clear(bool keepSWC) {
  m_glowPoints.clear();
  m_glowLines.clear();
  m_glowCylinders.clear();
  m_billboards.clear();
  m_planes.clear();
  m_alphaPlanes.clear();
  m_boxIndices.clear();
  m_boxes.clear();
  // The marker must fall back together with m_boxes; otherwise the subtraction in CommitBoxes
  // would wrap around.
  m_firstUncommittedBox = 0;
  if (!keepSWC) {
    m_vertices.clear();
    m_swcSpheres.clear();
    m_swcCylinders.clear();
    m_firstUncommitted = 0;
    return;
  }
  // The builders put one vertex per kept sphere index and per kept cylinder
  // end before anything else. The lists only ever shrink here: kept counts
  // left over from before a non-keeping Clear must not grow them.
  const size_t kept = std::min(m_keptSpheres + m_keptCylinders, m_vertices.size());
  // With 10 sphere indices and 10 cylinder indices kept, the first 20 vertices stay. Everything
  // behind them goes, including vertices not yet committed.
  m_vertices.resize(kept);
  m_swcSpheres.resize(std::min(m_keptSpheres, m_swcSpheres.size()));
  m_swcCylinders.resize(std::min(m_keptCylinders, m_swcCylinders.size()));
  m_firstUncommitted = kept;
}

void GeometryRenderer::SetClipPlanes(const std::vector<glm::vec4>& planes, int count) {
  const int capacity = GetClipPlaneCapacity();
  VXASSERT(count >= 0 && count <= capacity, "%d clip planes do not fit the renderer's %d.", count, capacity);
  // A count out of range leaves the previous planes and their count in force, should execution
  // continue past the assertion.
  if (count < 0 || count > capacity) return;
  // A vector shorter than count is not read past its end; the slots it does not reach keep what
  // they held.
  const size_t copied = std::min(static_cast<size_t>(count), planes.size());
  std::copy(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(copied), m_clipPlanes.begin());
  m_clipPlaneCount = count;
}

// ---- Wire boxes and dashed lines ----

void GeometryRenderer::AddWireBox(UserGeometrySync* sync, const glm::vec3& min, const glm::vec3& max,
                                  const glm::mat4& transform, float dashLength, float size, const glm::ivec4& color) {
  const glm::vec3& n = min;
  const glm::vec3& x = max;
  // b is the face at the lower z and t the one at the upper z. Both run round in the same order,
  // so b[i] and t[i] are the two ends of one connecting edge.
  glm::vec3 b[4] = {{n.x, n.y, n.z}, {x.x, n.y, n.z}, {x.x, x.y, n.z}, {n.x, x.y, n.z}};
  glm::vec3 t[4] = {{n.x, n.y, x.z}, {x.x, n.y, x.z}, {x.x, x.y, x.z}, {n.x, x.y, x.z}};
  // The fourth coordinate of the result is dropped without a division, so the transform is
  // expected to be affine.
  if (transform != glm::mat4(1.0f)) {
    for (glm::vec3* corners : {b, t})
      for (int i = 0; i < 4; ++i) corners[i] = glm::vec3(transform * glm::vec4(corners[i], 1.0f));
  }

  if (dashLength > 0.0f) {
    for (int i = 0; i < 4; ++i) AddDashedLine(sync, b[i], b[(i + 1) % 4], dashLength, size, color);
    for (int i = 0; i < 4; ++i) AddDashedLine(sync, t[i], t[(i + 1) % 4], dashLength, size, color);
    for (int i = 0; i < 4; ++i) AddDashedLine(sync, b[i], t[i], dashLength, size, color);
    return;
  }
  // One strip of ten vertices draws nine of the twelve edges: the face b, the edge from b[0] to
  // t[0], and the face t. The loop further down adds the other three connecting edges as strips of
  // their own.
  for (const glm::vec3& corner : {b[0], b[1], b[2], b[3], b[0], t[0], t[1], t[2], t[3], t[0]}) {
    AddVertex(corner, size, color);
  }
  // Recording runs while the strip is still pending, before the commit claims its vertices; the
  // other recorded strips keep this order too.
  if (sync) sync->RecordLines();
  CommitLineStrip();
  for (int i = 1; i < 4; ++i) {
    AddVertex(b[i], size, color);
    AddVertex(t[i], size, color);
    if (sync) sync->RecordLines();
    CommitLineStrip();
  }
}

void GeometryRenderer::AddDashedLine(UserGeometrySync* sync, const glm::vec3& from, const glm::vec3& to,
                                     float dashLength, float size, const glm::ivec4& color) {
  const float length = glm::length(to - from);
  // Equal or non-finite end points have no direction to dash along.
  if (!(length > 0.0f) || !std::isfinite(length)) return;
  const glm::vec3 direction = (to - from) / length;
  // A dash length that would never advance draws the whole line as one dash.
  const float dash = dashLength > 0.0f ? dashLength : length;
  // Unrecorded dashes are committed together at the end: the same segments
  // as one strip per dash, without a commit per dash (outlines draw
  // thousands). Pending vertices from before would pair up differently.
  const bool together = !sync && m_firstUncommitted == m_vertices.size();
  float s = 0.0f;
  do {
    AddVertex(from + direction * s, size, color);
    // Dashes and gaps are equally long and the last dash is cut at the end point: a length of 5
    // with dash 2 draws 0 to 2 and 4 to 5.
    const float end = std::min(s + dash, length);
    AddVertex(from + direction * end, size, color);
    if (sync) sync->RecordLines();
    if (!together) CommitLineStrip();
    // A dash below the float step at s would never get past it.
    const float next = end + dash;
    if (!(next > s)) break;
    s = next;
  } while (s < length);
  // Nothing was pending at the start and each pass added exactly two vertices, so every pair is
  // one dash.
  if (together) CommitLinePairs();
}
