// SWCManager: the helper graph, the A* path search, the nearest queries and
// proofreading with its file.
#include <json/json.h>

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/astar_search.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <glm/gtc/quaternion.hpp>
#include <glm/matrix.hpp>
#include <iostream>
#include <iterator>
#include <limits>
#include <numeric>
#include <sstream>
#include <unordered_set>

#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/swcmanager/swcmanager.h"
#include "foundation/voxels/autocount/kdtree.h"
#include "projects/baseproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// Helper node k is graph vertex k. Each pair of nodes within the radius is
// one edge: the search needs no parallel twin.
using HelperBoostGraph =
    boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                          boost::property<boost::edge_weight_t, double>>;

}  // namespace

// Couples the graph with the very nodes it was built from. ComputeShortestPath holds a shared
// pointer to it and searches without the mutex, so indices and positions still match if
// m_helperNodes is replaced meanwhile.
struct SWCManager::HelperGraph {
  HelperBoostGraph graph;
  pointVec nodes;  // the nodes the graph was built from
};

namespace {

// Thrown by GoalVisitor to leave the Boost search as soon as the goal is settled;
// ComputeShortestPath catches it.
struct FoundGoal {};

// Straight-line distance to the goal: never more than a path's cost.
class DistanceHeuristic : public boost::astar_heuristic<HelperBoostGraph, double> {
 public:
  // Holds pointers, which keeps the copies cheap that Boost makes of the heuristic. Nodes and goal
  // must outlive the search.
  DistanceHeuristic(const SWCManager::pointVec& nodes, const SWCManager::point_t& goal)
      : m_nodes(&nodes), m_goal(&goal) {}
  double operator()(size_t v) const {
    const SWCManager::point_t& p = (*m_nodes)[v];
    double sum = 0.0;
    // Runs over the same coordinates as the edge weights do, so the triangle inequality holds
    // between estimate and weights.
    for (size_t j = 0; j < m_goal->size(); ++j) {
      const double d = p.at(j) - (*m_goal)[j];
      sum += d * d;
    }
    return std::sqrt(sum);
  }

 private:
  const SWCManager::pointVec* m_nodes;
  const SWCManager::point_t* m_goal;
};

class GoalVisitor : public boost::default_astar_visitor {
 public:
  explicit GoalVisitor(size_t goal) : m_goal(goal) {}
  template <class G>
  void examine_vertex(size_t u, const G&) {
    // Tested when a vertex leaves the queue, not when it is discovered: by then its distance is
    // final, whereas a goal just discovered may still get a shorter route.
    if (u == m_goal) throw FoundGoal();
  }

 private:
  size_t m_goal;
};

glm::vec3 NodePosition(const SWCManager::point_t& node) {
  return glm::vec3(static_cast<float>(node[0]), static_cast<float>(node[1]), static_cast<float>(node[2]));
}

glm::vec3 VertexPosition(const SWCP::Vertex& v) {
  return glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

// Proofreading files are a few ids; anything larger is not one.
constexpr std::uintmax_t kMostProofreadBytes = 64u << 20;

}  // namespace

// ---- Helper graph ----

void SWCManager::SetHelperNodes(const pointVec& nodes) {
  const size_t dimension = nodes.empty() ? 3 : nodes.front().size();
  // NaN would break the ordering that the sort in RecalculateHelperGraph relies on, and its
  // distance loop reads two points with the length of one.
  const bool uniform = std::all_of(nodes.begin(), nodes.end(), [&](const point_t& p) {
    return p.size() == dimension && std::all_of(p.begin(), p.end(), [](double c) { return std::isfinite(c); });
  });
  if (dimension < 3 || !uniform || nodes.size() > size_t(std::numeric_limits<int32_t>::max())) {
    LOG_WITH_POSITION(LOG_WARNING,
                      "Helper nodes need three or more finite coordinates each, all alike; %zu were refused",
                      nodes.size());
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_helperNodes = nodes;
  // Tells a RecalculateHelperGraph running at this moment that its snapshot is stale. The stored
  // graph goes too, as its indices refer to the replaced nodes.
  ++m_helperNodesGeneration;
  m_helperGraphEdges.clear();
  m_helperGraph.reset();
}

int64_t SWCManager::InsertHelperNode(glm::vec3 position) {
  point_t point;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nodes are kept without m_transform, so the position is brought back first. A singular matrix
    // can yield non-finite values, which the test below refuses.
    const glm::vec4 local = glm::inverse(m_transform) * glm::vec4(position, 1.0f);
    if (!std::isfinite(local.x) || !std::isfinite(local.y) || !std::isfinite(local.z)) {
      LOG_WITH_POSITION(LOG_WARNING, "InsertHelperNode: the position is not finite; nothing was added");
      // A refusal returns one past the last index, as GetHelperNodeIndex does for an unknown
      // point.
      return static_cast<int64_t>(m_helperNodes.size());
    }
    if (!m_helperNodes.empty() && m_helperNodes.front().size() != 3) {
      LOG_WITH_POSITION(LOG_WARNING, "InsertHelperNode: the helper nodes have %zu coordinates; nothing was added",
                        m_helperNodes.front().size());
      return static_cast<int64_t>(m_helperNodes.size());
    }
    point = {double(local.x), double(local.y), double(local.z)};
    // Appending leaves existing indices valid, so the graph and the generation stay as they are.
    // Until the graph is rebuilt, ComputeShortestPath joins the new node by a straight line.
    m_helperNodes.push_back(point);
  }
  // Called after the mutex is released, since GetHelperNodeIndex locks it and std::mutex is not
  // recursive. If an equal node exists, its index comes back: a copy of node 4 appended as node 10
  // yields 4, the one that gets the graph's edges.
  return GetHelperNodeIndex(point);
}

int64_t SWCManager::GetHelperNodeIndex(const point_t& p) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = std::find(m_helperNodes.begin(), m_helperNodes.end(), p);
  return static_cast<int64_t>(it - m_helperNodes.begin());
}

int64_t SWCManager::GetHelperNodeCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int64_t>(m_helperNodes.size());
}

int64_t SWCManager::RecalculateHelperGraph() {
  m_numberOfNodesCalculated = 0;
  auto built = std::make_shared<HelperGraph>();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The snapshot lets the long build run without the mutex. The generation is read under the
    // same lock, so the two belong together.
    built->nodes = m_helperNodes;
    generation = m_helperNodesGeneration;
  }
  const pointVec& nodes = built->nodes;
  std::cout << "Total points in kdPoints : " << nodes.size() << std::endl;

  // Nodes sharing a position all stand for the first of them: sorted by
  // position, a run of equal nodes starts with the first.
  std::vector<int32_t> first(nodes.size());
  {
    std::vector<int32_t> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    // Stability keeps equal nodes in index order, so a run begins with its lowest index. For nodes
    // A, B, A with B sorting lower, order is 1, 0, 2 and first becomes 0, 1, 0.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return nodes[size_t(a)] < nodes[size_t(b)]; });
    for (size_t k = 0; k < order.size(); ++k) {
      const bool same = k > 0 && nodes[size_t(order[k])] == nodes[size_t(order[k - 1])];
      first[size_t(order[k])] = same ? first[size_t(order[k - 1])] : order[k];
    }
  }

  const KDTree tree(nodes);
  built->graph = HelperBoostGraph(nodes.size());
  std::vector<std::pair<int32_t, int32_t>> edges;
  // Read once, so a change during the build cannot mix two radii.
  const double radius = double(m_helperGraphRadius.load());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const point_t& c = nodes[i];
    for (const size_t q : tree.NeighborIndices(c, radius)) {
      const point_t& other = nodes[q];
      if (other == c) continue;
      const int32_t h = first[i];
      const int32_t l = first[q];
      // A pair is met from both sides. For nodes 3 and 7 the graph edge is added when i is 7, as l
      // is 3 and h is 7 then. The edge list below takes both (7, 3) and (3, 7), so such a pair
      // counts as two in the returned number.
      if (l < h) {
        double sum = 0.0;
        for (size_t j = 0; j < c.size(); ++j) {
          const double d = c[j] - other[j];
          sum += d * d;
        }
        boost::add_edge(size_t(l), size_t(h), std::sqrt(sum), built->graph);
      }
      edges.emplace_back(l, h);
    }
    m_numberOfNodesCalculated.fetch_add(1, std::memory_order_relaxed);
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  // The build ran unlocked, so the nodes may have been replaced or cleared since; a graph of the
  // former ones would lead to wrong positions.
  if (generation != m_helperNodesGeneration) {
    LOG_WITH_POSITION(LOG_WARNING, "The helper nodes changed while their graph was built; the graph was dropped");
    return 0;
  }
  m_helperGraph = std::move(built);
  m_helperGraphEdges = std::move(edges);
  return static_cast<int64_t>(m_helperGraphEdges.size());
}

// Raising the generation also discards a build in progress. The traces go too, as their points
// name helper nodes that no longer exist.
void SWCManager::ClearHelperGraph() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_helperGraphEdges.clear();
    m_helperGraph.reset();
    m_helperNodes.clear();
    ++m_helperNodesGeneration;
  }
  ClearTempTrace();
  ClearOnTheFlyTrace();
}

bool SWCManager::ComputeShortestPath(const std::vector<int64_t>& nodes, bool onTheFly) {
  return ComputeShortestPath(nodes, onTheFly, {});
}

bool SWCManager::ComputeShortestPath(const std::vector<int64_t>& nodes, bool onTheFly,
                                     const std::function<bool(bool found)>& store) {
  // The return value tells whether the graph search found a path, not whether a trace changed: a
  // straight line gives false, while a path that store declines still gives true.
  if (nodes.size() < 2) {
    LOG_WITH_POSITION(LOG_WARNING, "ComputeShortestPath needs two helper nodes, got %zu", nodes.size());
    return false;
  }
  // Earlier entries are ignored: for 4, 9, 15 the search runs from 9 to 15.
  const int64_t start = nodes[nodes.size() - 2];
  const int64_t goal = nodes.back();
  std::shared_ptr<const HelperGraph> graph;
  TracePoint startPoint;
  TracePoint goalPoint;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t count = static_cast<int64_t>(m_helperNodes.size());
    if (start < 0 || goal < 0 || start >= count || goal >= count) {
      LOG_WITH_POSITION(LOG_WARNING, "ComputeShortestPath: helper node %lld or %lld does not exist",
                        static_cast<long long>(start), static_cast<long long>(goal));
      return false;
    }
    // Both ends are copied now, so the straight line further down needs no second look at nodes
    // that may have changed.
    startPoint = {start, NodePosition(m_helperNodes[size_t(start)])};
    goalPoint = {goal, NodePosition(m_helperNodes[size_t(goal)])};
    graph = m_helperGraph;
  }

  // Without a graph the count is 0, and nodes inserted after the build have indices beyond it;
  // both cases fall through to the straight line.
  const size_t vertexCount = graph ? boost::num_vertices(graph->graph) : 0;
  if (!m_isDirectLinkingEnabled && size_t(start) < vertexCount && size_t(goal) < vertexCount) {
    const HelperBoostGraph& g = graph->graph;
    std::vector<size_t> predecessor(vertexCount);
    std::iota(predecessor.begin(), predecessor.end(), size_t(0));
    constexpr double kInfinity = std::numeric_limits<double>::max();
    std::vector<double> distance(vertexCount, kInfinity);
    std::vector<double> cost(vertexCount, kInfinity);
    const auto index = boost::get(boost::vertex_index, g);
    bool reached = false;
    try {
      // The tree variant keeps no colour map and queues a vertex again when its distance drops.
      // When the goal is taken from the queue, the predecessors lead back along a shortest path.
      boost::astar_search_tree(g, size_t(start), DistanceHeuristic(graph->nodes, graph->nodes[size_t(goal)]),
                               GoalVisitor(size_t(goal)),
                               boost::make_iterator_property_map(predecessor.begin(), index),
                               boost::make_iterator_property_map(cost.begin(), index),
                               boost::make_iterator_property_map(distance.begin(), index),
                               boost::get(boost::edge_weight, g), std::less<double>(), boost::closed_plus<double>(),
                               kInfinity, 0.0);
    } catch (const FoundGoal&) {
      reached = true;
    }
    if (reached) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // store runs with m_mutex held, so it must not call methods that lock it. If it returns
      // false the trace stays untouched.
      if (store && !store(true)) return true;
      std::vector<TracePoint>& target = onTheFly ? m_onTheFlyTrace : m_tempTrace;
      if (onTheFly) target.clear();
      std::unordered_set<int64_t> present;
      // Nodes already in the trace are not added again, which keeps the joint between two segments
      // single. With 5, 8, 9 present and the path 9, 12, 14, the walk back adds 14 and 12, the
      // reversal makes them 12, 14, and the undo count is 2.
      for (const TracePoint& point : target) present.insert(point.helperNodeIndex);
      const size_t before = target.size();
      size_t k = size_t(goal);
      for (size_t steps = 0; steps <= vertexCount; ++steps) {
        if (present.insert(int64_t(k)).second) target.push_back({int64_t(k), NodePosition(graph->nodes[k])});
        if (k == size_t(start) || predecessor[k] == k) break;
        k = predecessor[k];
      }
      // The walk ran from goal to start, so just the new part is turned round; the older points
      // keep their order.
      std::reverse(target.begin() + static_cast<std::ptrdiff_t>(before), target.end());
      if (!onTheFly) m_tempTraceUndoCounts.push_back(target.size() - before);
      return true;
    }
  }

  // Reached with direct linking, without a usable graph or when no path exists: the two nodes are
  // joined directly. Duplicates are not filtered here, hence the fixed undo count of 2.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (store && !store(false)) return false;
  std::vector<TracePoint>& target = onTheFly ? m_onTheFlyTrace : m_tempTrace;
  if (onTheFly) target.clear();
  target.push_back(startPoint);
  target.push_back(goalPoint);
  if (!onTheFly) m_tempTraceUndoCounts.push_back(2);
  return false;
}

// ---- Nearest queries ----

SWCManager::NearestPoint SWCManager::GetNearestPoint(glm::vec3 position, bool fromTrace) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const glm::vec3 local(glm::inverse(m_transform) * glm::vec4(position, 1.0f));
  // This is the answer when there is nothing to search. Helper node 0 has the same id but comes
  // with radius 1.
  NearestPoint result{0, 0.0f, Drawn(0.0, 0.0, 0.0)};
  float best = std::numeric_limits<float>::max();
  if (fromTrace) {
    for (const SWCP::Vertex& v : m_graph.vertices) {
      const float d = glm::length(VertexPosition(v) - local);
      // Strictly less, so the first of equally near vertices wins.
      if (d < best) {
        best = d;
        result = {v.id, v.radius, Drawn(v.x, v.y, v.z)};
      }
    }
  } else {
    for (size_t i = 0; i < m_helperNodes.size(); ++i) {
      const glm::vec3 p = NodePosition(m_helperNodes[i]);
      const float d = glm::length(p - local);
      if (d < best) {
        best = d;
        result = {int64_t(i), 1.0f, Drawn(p.x, p.y, p.z)};
      }
    }
  }
  return result;
}

SWCManager::NearestPoint SWCManager::GetNearestNode(glm::vec3 position) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const glm::vec3 local(glm::inverse(m_transform) * glm::vec4(position, 1.0f));
  NearestPoint result{0, 0.0f, Drawn(0.0, 0.0, 0.0)};
  float best = std::numeric_limits<float>::max();
  // Candidates are the vertices with an entry in m_contractedNodes, not the whole graph as in
  // GetNearestPoint.
  for (const auto& entry : m_contractedNodes) {
    const int index = FindIndex(entry.first);
    if (index < 0) continue;  // the vertex is gone
    const SWCP::Vertex& v = m_graph.vertices[size_t(index)];
    const float d = glm::length(VertexPosition(v) - local);
    if (d < best) {
      best = d;
      result = {v.id, v.radius, Drawn(v.x, v.y, v.z)};
    }
  }
  return result;
}

// ---- Proofreading ----

int64_t SWCManager::WalkChain(int64_t from, int64_t firstStep, int64_t target, bool mark) {
  // Takes no lock: SetVisited and UndoLastVisit call it with m_mutex held. For a chain 10, 11, 12,
  // 13 with from 10, firstStep 11 and target 13 it marks 10, 11 and 12 and returns 13, whose mark
  // it leaves alone. If the chain breaks off, it returns the id where it stopped.
  std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  int64_t cur = from;
  bool first = true;
  // Every step leaves a vertex with the new mark and goes on only to one
  // without it (or to the target), so the walk ends.
  while (cur != target) {
    const int position = FindIndex(cur);
    if (position < 0) break;
    vertices[size_t(position)].visited = mark;
    // The first step is given, because a branch may have several neighbours without the mark;
    // after that the marks show the way.
    if (first) {
      first = false;
      cur = firstStep;
      continue;
    }
    bool moved = false;
    for (const SWCP::detail::Link& link : m_adjacency[size_t(position)]) {
      const SWCP::Vertex& w = vertices[size_t(link.other)];
      // The target is accepted even if it already carries the mark, as a visited parent does.
      if (w.visited != mark || w.id == target) {
        cur = w.id;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  return cur;
}

void SWCManager::SetVisited(int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  const auto existing = m_contractedNodes.find(id);
  if (existing != m_contractedNodes.end()) {
    // Counted on the first visit alone, so repeating a visit does not raise the count.
    if (!existing->second.isVisited) ++m_visitedCount;
    existing->second.isVisited = true;
    existing->second.isReady = false;
  }
  const ContractedNode& entry = m_contractedNodes[id];
  const int64_t target = entry.parentNode;
  // A parent of -1 means there is no chain to walk; the vertex itself is then marked below.
  const int64_t cur = target == -1 ? id : WalkChain(id, entry.parentVertex, target, true);
  const int last = FindIndex(cur);
  if (last >= 0) vertices[size_t(last)].visited = true;

  // The nodes whose parent was just visited are the next ones to offer.
  for (auto& [key, node] : m_contractedNodes)
    if (node.parentNode == id && !node.isVisited) node.isReady = true;
  const int position = FindIndex(id);
  // More than two links make a branch, which TeleportToNextNode can come back to.
  if (position >= 0 && m_adjacency[size_t(position)].size() > 2) m_branchStack.push_back(id);
  m_visitHistory.push_back(id);
}

bool SWCManager::UndoLastVisit(BaseProject* project) {
  std::vector<int64_t> visited;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_visitHistory.empty()) return false;
    const int64_t a = m_visitHistory.back();
    // A root stays visited and stays in the history, so undoing ends there.
    if (std::find(m_graph.rootIDs.begin(), m_graph.rootIDs.end(), a) != m_graph.rootIDs.end()) return false;
    m_visitHistory.pop_back();
    // On top of the stack, the undone node is the first that TeleportToNextNode examines.
    m_branchStack.push_back(a);
    ContractedNode& entry = m_contractedNodes[a];
    entry.isReady = true;
    if (entry.isVisited) --m_visitedCount;
    entry.isVisited = false;
    // Gathered here because VisitedNodeIds would lock the mutex a second time; the file is written
    // after its release.
    for (const auto& [key, node] : m_contractedNodes)
      if (node.isVisited) visited.push_back(key);

    // Clears the marks that SetVisited made on the way to the parent; the walk ends before the
    // parent, which keeps its own.
    WalkChain(a, entry.parentVertex, entry.parentNode, false);
    for (auto& [key, node] : m_contractedNodes)
      if (node.isReady && node.parentNode == a) node.isReady = false;
  }
  if (project) WriteProofreadFile(project->GetProjectName(), visited);
  return true;
}

void SWCManager::TeleportToNextNode(BaseProject* project, QX::Camera* camera, glm::vec3 userPosition) {
  ITransformation* placement = project ? project->GetTransformation() : nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  int branch = -1;
  int open = -1;
  // Entries without an unvisited neighbour are dropped. The one found stays on the stack, so a
  // later call can lead to another open side of it.
  while (!m_branchStack.empty()) {
    const int position = FindIndex(m_branchStack.back());
    if (position >= 0) {
      for (const SWCP::detail::Link& link : m_adjacency[size_t(position)]) {
        if (!vertices[size_t(link.other)].visited) {
          open = link.other;
          break;
        }
      }
    }
    if (open >= 0) {
      branch = position;
      break;
    }
    m_branchStack.pop_back();
  }
  if (branch < 0 || !placement || !camera) return;

  // Reads the placement anew on each call, so the position worked out after SetRotation includes
  // the turn.
  const auto world = [&](int position) {
    const glm::mat4 w = placement->GetTransform() * m_transform;
    return glm::vec3(w * glm::vec4(VertexPosition(vertices[size_t(position)]), 1.0f));
  };
  const glm::vec3 d = world(open) - world(branch);
  const glm::vec3 up = camera->GetUpVector();
  // Normalizing a zero vector gives no usable direction, so the turn is left out then.
  if (d != glm::vec3(0.0f) && up != glm::vec3(0.0f)) {
    // Turns the way to the open neighbour onto the camera's up vector. Multiplied from the left,
    // the turn acts after the present rotation.
    const glm::quat turn = RotationBetweenVectors(glm::normalize(d), glm::normalize(up));
    placement->SetRotation(glm::mat4_cast(turn) * placement->GetRotation());
  }
  const glm::vec3 p = world(branch);
  // Shifts the branch to the user, then a little along the view. With the branch at x = 3, the
  // user at 1 and the placement at 5, the placement goes to 3 before the 0.25 step is added.
  placement->SetPosition(userPosition - p + placement->GetPosition() + 0.25f * camera->GetDirection());
}

// Both vectors must be non-zero. For an angle t, s is 2 cos(t/2), so s / 2 is the quaternion's w
// and the cross product over s has length sin(t/2). At 90 degrees s is 1.414 and both come to
// 0.707.
glm::quat SWCManager::RotationBetweenVectors(glm::vec3 from, glm::vec3 to) {
  from = glm::normalize(from);
  to = glm::normalize(to);
  const float c = glm::dot(from, to);
  const float s = std::sqrt(2.0f + 2.0f * c);
  if (!(s > 1e-6f)) {
    // Opposite directions: half a turn about any axis across them.
    glm::vec3 axis = glm::cross(from, glm::vec3(1.0f, 0.0f, 0.0f));
    // The cross product of parallel vectors vanishes, so the y axis steps in when from lies along
    // x.
    if (glm::dot(axis, axis) < 1e-12f) axis = glm::cross(from, glm::vec3(0.0f, 1.0f, 0.0f));
    axis = glm::normalize(axis);
    return glm::quat(0.0f, axis.x, axis.y, axis.z);
  }
  const glm::vec3 axis = glm::cross(from, to) / s;
  return glm::quat(s / 2.0f, axis.x, axis.y, axis.z);
}

// Exactly one link is required: an isolated vertex or an unknown id is no leaf.
bool SWCManager::IsLeaf(int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int position = FindIndex(id);
  return position >= 0 && m_adjacency[size_t(position)].size() == 1;
}

bool SWCManager::IsReady(int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_contractedNodes.find(id);
  // Uses find, as operator[] would add an entry for an unknown id.
  return it != m_contractedNodes.end() && it->second.isReady;
}

int32_t SWCManager::GetVisitedCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_visitedCount;
}

int32_t SWCManager::GetContractedNodeCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int32_t>(m_contractedNodes.size());
}

std::vector<int64_t> SWCManager::VisitedNodeIds() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<int64_t> ids;
  for (const auto& [key, node] : m_contractedNodes)
    if (node.isVisited) ids.push_back(key);
  return ids;
}

void SWCManager::WriteJSON(BaseProject* project) {
  if (!project) return;
  WriteProofreadFile(project->GetProjectName(), VisitedNodeIds());
}

// Works on a list of ids and takes no lock, so both callers keep the file access outside the
// mutex.
void SWCManager::WriteProofreadFile(const std::string& projectName, const std::vector<int64_t>& visited) {
  Json::Value root(Json::objectValue);
  // With no ids this member stays null, which ReadJSON accepts as an empty list.
  Json::Value& list = root["visitedNodes"];
  for (const int64_t id : visited) {
    Json::Value entry(Json::objectValue);
    entry["id"] = Json::Int64(id);
    list.append(entry);
  }
  const std::filesystem::path path =
      QX::FileSystem::GetAbsolutePath(ProofreadFileName(projectName), QX::Location::LocalAppData);
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (SWCP::detail::ReplaceFileContent(path.string(), Json::StyledWriter().write(root)) !=
      SWCP::detail::WriteResult::Written)
    LOG_WITH_POSITION(LOG_WARNING, "The proofreading file %s could not be written", path.string().c_str());
}

// False means no project or a file that is absent, too large or not parsable; a parsed file with
// nothing to restore gives true.
bool SWCManager::ReadJSON(BaseProject* project) {
  if (!project) return false;
  const std::filesystem::path path =
      QX::FileSystem::GetAbsolutePath(ProofreadFileName(project->GetProjectName()), QX::Location::LocalAppData);
  std::error_code error;
  // This overload reports a missing file through error instead of throwing.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMostProofreadBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  Json::Value root;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!QX::ParseJson(builder, text, root)) return false;
  if (!root.isObject() || !root.isMember("visitedNodes")) return true;
  const Json::Value& list = root["visitedNodes"];
  if (list.empty()) return true;
  LogMessage(LOG_INFO, "loading: visitedNodes");
  if (!list.isArray()) return true;
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Json::Value& element : list) {
      if (!element.isObject() || !element.isMember("id") || !element["id"].isInt64()) continue;
      const int64_t id = element["id"].asInt64();
      if (FindIndex(id) >= 0) ids.push_back(id);  // ids of vanished vertices are skipped
    }
  }
  // SetVisited locks the mutex itself, so the ids are collected first. Replaying the visits also
  // restores the ready flags, the branch stack and the history, the latter in the file's order.
  for (const int64_t id : ids) SetVisited(id);
  return true;
}
