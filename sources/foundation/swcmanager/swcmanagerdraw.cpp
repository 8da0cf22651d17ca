// SWCManager: the per-frame trace geometry, the two path traces and their
// conversion into trace points.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "configsettings/configmanager.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/swcmanager/swcmanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"

namespace {

// Turns the trace graph into renderer geometry once per frame and turns a temporary path trace
// into real graph edges. Update reads the shared trace under m_mutex, places each vertex once in a
// scratch array and reuses those entries for edge cylinders and vertex spheres, with the helper
// graph, the path traces and the Sholl shells drawn around them. The project's scale and cut
// planes come in through ViewOf. The small setters change the traces and the hovered node under
// the same mutex, while TempTracingToSWC takes it anew for each segment and lets it go before it
// inserts.
const glm::ivec3 kHelperEdgeColor(250, 50, 50);
const glm::ivec3 kOnTheFlyColor(219, 181, 86);
const glm::ivec4 kOnTheFlyPointColor(9, 200, 0, 200);
const glm::ivec3 kTempTraceColor(86, 181, 219);
const glm::ivec3 kHelperNodeColor(200, 200, 200);
constexpr int kShellAlpha = 25;

// Exact positions as hash keys: +0 and -0 compare equal, so both hash as +0.
struct PositionHash {
  size_t operator()(const glm::vec3& p) const {
    const uint64_t x = std::bit_cast<uint32_t>(p.x + 0.0f);
    const uint64_t y = std::bit_cast<uint32_t>(p.y + 0.0f);
    const uint64_t z = std::bit_cast<uint32_t>(p.z + 0.0f);
    // Each axis has its own multiplier, so swapping two coordinates changes the hash. The offsets
    // on y and z keep a zero coordinate from dropping out of the mix.
    uint64_t h = x * 0x9E3779B97F4A7C15ull ^ (y + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= (z + 0x165667B19E3779F9ull) * 0x27D4EB2F165667C5ull;
    // Multiplication carries bits upward only; the shift brings high bits back down for tables
    // that pick a bucket from the low ones.
    return size_t(h ^ (h >> 29));
  }
};

// The node needs at least three entries. Narrowing to float here matters because Update compares
// the result with trace positions by exact equality.
glm::vec3 NodePosition(const std::vector<double>& node) {
  return glm::vec3(static_cast<float>(node[0]), static_cast<float>(node[1]), static_cast<float>(node[2]));
}

}  // namespace

// With w = 1 the matrix's translation applies. There is no division by the resulting w, so
// m_transform has to be affine.
glm::vec3 SWCManager::Drawn(double x, double y, double z) const {
  return glm::vec3(m_transform *
                   glm::vec4(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f));
}

// Takes an index into m_graph.vertices, not a vertex id, and needs m_componentOf to be as long as
// the vertex list when colouring by component. Components repeat their colours after 255:
// component 300 gets entry 45.
glm::ivec3 SWCManager::VertexColor(size_t position) const {
  if (m_componentColoring) return GetPaletteColorInt(static_cast<int>(m_componentOf[position] % 255));
  return GetPaletteColorInt(m_graph.vertices[position].type);
}

// Unlike VertexColor this takes an id. An id that is not in the graph gets the colour of component
// 0.
glm::ivec3 SWCManager::GetColorByComponent(int64_t vertexId) const {
  const int position = FindIndex(vertexId);
  const int64_t component = position < 0 ? 0 : m_componentOf[static_cast<size_t>(position)];
  return GetPaletteColorInt(static_cast<int>(component % 255));
}

// A null project, or one without a placement, leaves the view's default scale. Cut planes are
// filled in only when cutSWC is on and the project is a voxel project.
SWCManager::ProjectView SWCManager::ViewOf(BaseProject* project) {
  ProjectView view;
  const ITransformation* placement = project ? project->GetTransformation() : nullptr;
  if (placement) view.scale = placement->GetScale();
  VoxelProject* volume = ConfigManager::GetVariable<bool>("cutSWC") ? BaseProject::ToVoxelProject(project) : nullptr;
  if (volume) {
    view.cutPlanes = volume->GetPlaneList();
    // The min keeps resize from ever growing the list, and a negative count becomes 0. Six planes
    // with a count of 2 leave the first two.
    view.cutPlanes.resize(std::min(view.cutPlanes.size(), static_cast<size_t>(std::max(volume->GetPlaneCount(), 0))));
  }
  return view;
}

// Each commit closes the vertices added before it, so moving an add across a commit changes the
// primitive it becomes. The order is edges, helper graph and paths, vertex and helper node
// spheres, then shells.
void SWCManager::Update(GeometryRenderer& renderer, const ProjectView& view) {
  if (!m_showSWC) return;
  std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // an edit is running: this frame shows no trace

  m_loopControl = ConfigManager::GetVariable<bool>("loopControl");
  m_componentColoring = ConfigManager::GetVariable<bool>("componentColoring");
  // Planes beyond the renderer's capacity are dropped from the end of the list. The other branch
  // has to clear, or planes set for an earlier frame would go on cutting.
  if (!view.cutPlanes.empty()) {
    const int count = std::min(static_cast<int>(view.cutPlanes.size()), renderer.GetClipPlaneCapacity());
    renderer.SetClipPlanes(view.cutPlanes, count);
  } else {
    renderer.ClearClipPlanes();
  }

  const float scale = view.scale;
  glm::vec3 rows(0.0f);
  for (int i = 0; i < 3; ++i) rows[i] = m_transform[0][i] + m_transform[1][i] + m_transform[2][i];
  // The length of the transformed vector (1,1,1) over the root of 3, times the project scale: one
  // size factor for radii, with translation left out. A uniform matrix scale of 0.5 gives rows of
  // 0.5, a square sum of 0.75 and a root of 0.5; with scale 2, e is 1.
  const float e = scale * std::sqrt((rows.x * rows.x + rows.y * rows.y + rows.z * rows.z) * 0.33333334f);

  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  if (vertices.empty() && m_helperNodes.empty()) return;

  // Every vertex once: its drawn position, size and colour, then the edges
  // pick them up. The loops are bound by instructions and memory latency:
  // the transform goes four lanes at a time, and what comes a few dozen
  // entries later is fetched ahead.
  const size_t vertexCount = vertices.size();
  const size_t edgeCount = m_edgeIndices.size();
  constexpr size_t kAhead = 32;
  // Kept per thread between frames, so an unchanged trace size needs no new allocation. Old
  // entries remain after the resize; the loop below overwrites all of them.
  thread_local std::vector<GeometryRenderer::Vertex> scratch;
  scratch.resize(vertexCount);
  GeometryRenderer::Vertex* drawn = scratch.data();
  {
    using Float4 = float __attribute__((vector_size(16)));
    Float4 c[4];
    // glm stores matrices by column, so c[0] to c[2] are the axis columns and c[3] is the
    // translation.
    std::memcpy(c, &m_transform[0][0], sizeof c);
    // Neighbouring vertices mostly share their type or component: the last
    // palette entry is kept.
    int64_t lastKey = -1;
    uint32_t rgba = 0;
    const bool byComponent = m_componentColoring;
    const SWCP::Vertex* all = vertices.data();
    for (size_t i = 0; i < vertexCount; ++i) {
      if (i + kAhead < vertexCount) __builtin_prefetch(&all[i + kAhead]);
      const SWCP::Vertex& v = all[i];
      // The detour through uint32_t keeps a type of -1 apart from the starting lastKey: it becomes
      // 4294967295, so the first vertex still fetches its colour.
      const int64_t key = byComponent ? m_componentOf[i] % 255 : int64_t(uint32_t(v.type));
      if (key != lastKey) {
        const glm::ivec3 color = VertexColor(i);
        // Red goes in the lowest byte and alpha is full. A colour of (250, 50, 50) packs to
        // 0xFF3232FA, which a little-endian machine lays out as r, g, b, a.
        rgba = (uint32_t(color.r) & 255u) | (uint32_t(color.g) & 255u) << 8 | (uint32_t(color.b) & 255u) << 16 |
               255u << 24;
        lastKey = key;
      }
      // Grouped as the matrix product groups them, so the positions equal Drawn's.
      const Float4 p = (c[0] * static_cast<float>(v.x) + c[1] * static_cast<float>(v.y)) +
                       (c[2] * static_cast<float>(v.z) + c[3]);
      GeometryRenderer::Vertex d;
      d.position = glm::vec3(p[0], p[1], p[2]);
      d.size = v.radius * e;
      std::memcpy(d.color, &rgba, sizeof rgba);
      drawn[i] = d;
    }
  }
  // Both ends of every edge, then every vertex as a sphere: room for all of
  // them and the helper nodes at once, and the edges committed together.
  renderer.ReserveVertices(2 * edgeCount + vertexCount + m_helperNodes.size());
  {
    const std::pair<int64_t, int64_t>* edges = m_edgeIndices.data();
    // One unit is the two ends of an edge. The target pointer counts from the start of the given
    // run and the edge list from its own beginning: with start 100 and k 3, edge 103 fills slots 6
    // and 7.
    renderer.AddVertexUnits<2>(edgeCount, [&](GeometryRenderer::Vertex* to, size_t start, size_t n) {
      for (size_t k = 0; k < n; ++k) {
        const size_t at = start + k;
        if (at + kAhead < edgeCount) {
          __builtin_prefetch(&drawn[edges[at + kAhead].second]);
          __builtin_prefetch(&drawn[edges[at + kAhead].first]);
        }
        const auto& [child, parent] = edges[at];
        to[2 * k] = drawn[static_cast<size_t>(parent)];
        to[2 * k + 1] = drawn[static_cast<size_t>(child)];
      }
    });
  }
  renderer.CommitSWCCylinders();

  if (m_visualizeHelperGraph) {
    const bool all = m_visualizeAllHelperGraphEdges;
    // With all edges shown the size stays between 0.0002 and 0.00026: e = 0.001 gives 0.00015,
    // raised to 0.0002, and e = 0.01 gives 0.0015, cut to 0.00026.
    const float edgeSize =
        all ? std::max(std::min(static_cast<float>(double(e) * 0.15), 0.00026f), 0.0002f) : e * 0.25f;
    std::unordered_set<glm::vec3, PositionHash> onPath;
    if (!all)
      for (const TracePoint& point : m_onTheFlyTrace) onPath.insert(point.position);
    const bool hovered = m_isNodeHovered;
    for (const auto& [a, b] : m_helperGraphEdges) {
      const glm::vec3 pa = NodePosition(m_helperNodes[static_cast<size_t>(a)]);
      const glm::vec3 pb = NodePosition(m_helperNodes[static_cast<size_t>(b)]);
      // Unless all edges are wanted, an edge needs one end on the hovered node or on the
      // on-the-fly trace. The match is exact, so those positions must hold the same floats as the
      // helper nodes.
      if (!all) {
        const bool atHovered = hovered && (pa == m_hoveredNodePosition || pb == m_hoveredNodePosition);
        if (!atHovered && !onPath.contains(pa) && !onPath.contains(pb)) continue;
      }
      renderer.AddOpaqueVertex(Drawn(pa.x, pa.y, pa.z), edgeSize, kHelperEdgeColor);
      renderer.AddOpaqueVertex(Drawn(pb.x, pb.y, pb.z), edgeSize, kHelperEdgeColor);
    }
    renderer.CommitSWCCylinders();

    const float pathSize = static_cast<float>(double(e) * 1.1);
    const auto drawPath = [&](const std::vector<TracePoint>& path, const glm::ivec3& color) {
      // Inner points are added twice, once per adjoining segment: three points give four vertices
      // in two strips. Writing i + 1 < size avoids the wrap that size - 1 would have on an empty
      // path.
      for (size_t i = 0; i + 1 < path.size(); ++i) {
        const glm::vec3& p = path[i].position;
        const glm::vec3& q = path[i + 1].position;
        renderer.AddOpaqueVertex(Drawn(p.x, p.y, p.z), pathSize, color);
        renderer.AddOpaqueVertex(Drawn(q.x, q.y, q.z), pathSize, color);
        renderer.CommitSWCCylinderStrip();
      }
    };
    if (m_onTheFlyTrace.size() > 1) {
      drawPath(m_onTheFlyTrace, kOnTheFlyColor);
      for (const TracePoint& point : m_onTheFlyTrace)
        renderer.AddVertex(Drawn(point.position.x, point.position.y, point.position.z), std::max(e, 0.002f),
                           kOnTheFlyPointColor);
      renderer.CommitSWCSpheres();
    }
    if (m_tempTrace.size() > 1) drawPath(m_tempTrace, kTempTraceColor);
  }

  // These are the same entries the cylinders used, so every sphere sits exactly on its edge ends.
  renderer.AddVertices(drawn, vertexCount);
  for (const point_t& node : m_helperNodes) {
    const glm::vec3 p = NodePosition(node);
    renderer.AddOpaqueVertex(Drawn(p.x, p.y, p.z), e, kHelperNodeColor);
  }
  renderer.CommitSWCSpheres();

  if (m_shollSphereCount > 0) {
    const int origin = FindIndex(m_shollOrigin);
    const glm::vec3 centre = origin < 0 ? Drawn(0.0, 0.0, 0.0)
                                        : Drawn(vertices[size_t(origin)].x, vertices[size_t(origin)].y,
                                                vertices[size_t(origin)].z);
    // The largest shell goes first and the smaller ones follow over it, each with its own commit.
    // A radius of 10 and a count of 3 give 30, 20 and 10, times the scale.
    for (int n = m_shollSphereCount; n >= 1; --n) {
      const glm::ivec3 color(GetPaletteColor(n));
      renderer.AddVertex(centre, scale * m_shollRadius * static_cast<float>(n), glm::ivec4(color, kShellAlpha));
      renderer.CommitPoints();
    }
  }

  // Nothing below reads the trace, so edits may resume before the renderer keeps the geometry.
  lock.unlock();
  renderer.KeepSWCGeometry();
}

void SWCManager::ClearTempTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tempTrace.clear();
  m_tempTraceUndoCounts.clear();
}

void SWCManager::ClearOnTheFlyTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onTheFlyTrace.clear();
}

// Each entry in m_tempTraceUndoCounts says how many points one search added. Twelve points with
// counts {5, 7} go back to five points and {5}.
void SWCManager::UndoTempTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_tempTraceUndoCounts.empty()) return;  // no search left to take back
  uint64_t count = m_tempTraceUndoCounts.back();
  m_tempTraceUndoCounts.pop_back();
  // A count larger than the trace would wrap the subtraction below. The whole trace is removed
  // instead, and the older counts go with it.
  if (m_tempTrace.size() < count) {
    m_tempTraceUndoCounts.clear();
    count = m_tempTrace.size();
  }
  m_tempTrace.resize(m_tempTrace.size() - count);
}

bool SWCManager::IsTempTraceEmpty() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tempTrace.empty();
}

void SWCManager::SetHoveredNode(bool hovered, glm::vec3 position) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hoveredNodePosition = position;
  m_isNodeHovered = hovered;
}

// Turns each pair of neighbouring points into an edge. Existing vertices are looked up only for
// the first pair and for the last point; points between get new vertices. Of four points, the
// third is always inserted, while the first, second and fourth may join the trace already there.
// Matching is exact in single precision.
void SWCManager::TempTracingToSWC(int type) {
  int64_t previousEnd = -1;
  for (size_t i = 0;; ++i) {
    TracePoint s;
    TracePoint t;
    bool haveStart = false;
    bool haveEnd = false;
    int64_t start = -1;
    int64_t end = -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const size_t count = m_tempTrace.size();
      if (i + 1 >= count) break;
      s = m_tempTrace[i];
      t = m_tempTrace[i + 1];
      const auto at = [](const SWCP::Vertex& v) {
        return glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
      };
      if (i == 0) {
        for (const SWCP::Vertex& v : m_graph.vertices) {
          const glm::vec3 p = at(v);
          if (p == s.position) {
            start = v.id;
            haveStart = true;
          } else if (p == t.position) {
            end = v.id;
            haveEnd = true;
          }
          if (haveStart && haveEnd) break;
        }
      } else if (i + 2 == count) {
        for (const SWCP::Vertex& v : m_graph.vertices) {
          if (at(v) == t.position) {
            end = v.id;
            haveEnd = true;
            break;
          }
        }
      }
    }
    if (i == 0) {
      if (!haveStart) start = InsertPointAt(s.position, type);
    } else {
      // Starting from the vertex the last pass ended on is what makes the segments one connected
      // chain.
      start = previousEnd;
    }
    if (!haveEnd) end = InsertPointAt(t.position, type);
    // Edges inserted so far stay in the graph, and the temporary trace is still cleared below.
    if (start < 0 || end < 0) break;  // no id left for a new vertex
    InsertEdge(end, start);
    previousEnd = end;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tempTrace.clear();
  m_tempTraceUndoCounts.clear();
}

// Marks what can be reached from start without entering excludedId, which is never marked itself.
// Start is marked only when a neighbour leads back to it, so a vertex without links leaves the map
// untouched. Ids already true on entry are not walked again.
void SWCManager::Dfs(SWCP::Vertex start, std::map<int64_t, bool>& visited, int64_t excludedId) {
  const int first = FindIndex(start.id);
  if (first < 0) return;
  struct Frame {
    int32_t position;
    uint32_t next;
  };
  std::vector<Frame> stack{{first, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const SWCP::detail::LinkList& links = m_adjacency[static_cast<size_t>(top.position)];
    if (top.next == links.size()) {
      stack.pop_back();
      continue;
    }
    // The counter moves on before the push below, since push_back may reallocate the stack and
    // leave top dangling.
    const int32_t other = links[top.next++].other;
    const int64_t id = m_graph.vertices[static_cast<size_t>(other)].id;
    if (id == excludedId) continue;
    bool& seen = visited[id];
    if (seen) continue;
    seen = true;
    stack.push_back({other, 0});
  }
}
