// SWCManager: the neuron trace of one project, a single graph of points
// joined by undirected edges, kept in memory and mirrored record by record in
// the project's metadata database.
//
// Spaces: the database holds positions in voxel units and radii in units of
// the mean voxel size; the graph in memory holds them multiplied by the voxel
// size ("voxelSize" of the database, read afresh at every load and write):
// trace space. The transform maps trace space to the project space in which
// callers pass and receive positions.
//
// Records, under "<experiment>::" (little-endian, no padding):
//   "swcVertices::<id>"             int64 id, float64 x, y, z, float32 radius,
//                                   uint8 visited, int32 type (41 bytes)
//   "edge::<idParent>-<idChild>"    int64 idParent, int64 idChild (16 bytes)
//   "sectionMapping::<id>-<n>"      int64 id, int32 section (12 bytes)
//   "vertex::..."                   older vertex records in trace-space units;
//                                   converted and removed by the load
// Every edit writes its records at once unless the setting "demoMode" is on;
// the load never looks at that setting.
//
// Components: every vertex joined by an edge has a component number (from 1);
// the numbers and member lists follow edge insertions (merges) and deletions
// (splits) without a full recount.
//
// Derived state: the id index, the links of each vertex and its component
// are kept flat, by position in the vertex list; a deletion repairs them
// around the deleted vertex (the neighbourhood, the moved vertex and edges)
// and ends in the state a rebuild from the lists would give.
//
// Threads: m_mutex guards the graph and every map derived from it; database
// writes happen after it is released. GetVertex takes no lock: call it on the
// thread that edits. Edits naming an id that no vertex has change nothing and
// log a warning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/swcmanager/detail/traceindexes.h"
#include "foundation/swcmanager/swcgraph.h"
#include "projectfileio/dbaccessor.h"

class SWCManager {
 public:
  SWCManager();
  ~SWCManager();
  SWCManager(const SWCManager&) = delete;
  SWCManager& operator=(const SWCManager&) = delete;

  // Attaches the database and replaces the whole trace by what it holds.
  // The edge records are read on a helper thread, ended before it returns.
  void InjectDB(ProjectIO::DBAccessor db);

  // Position in project space; returns the new vertex's id (the largest id
  // plus 1, 0 for the first). The vertex has no component until an edge
  // joins it.
  int64_t InsertPoint(glm::vec3 position, float radius, int type);
  // Joins a to b: the stored edge has idParent b and idChild a. While loop
  // control is on, an edge inside one component changes nothing.
  void InsertEdge(int64_t a, int64_t b);
  // Removes the vertex with all its edges; the last vertex and the last edges
  // move into the freed slots.
  void DeletePoint(int64_t id);
  void UpdatePosition(int64_t id, glm::vec3 position);
  void UpdateType(int64_t id, int type);
  // (radius, x, y, z) in project space; (0.000001, 0, 0, 0) for an unknown id.
  glm::vec4 GetVertex(int64_t id) const;

  void SetShowSWC(bool show) { m_showSWC = show; }
  bool GetShowSWC() const { return m_showSWC; }
  void SetTransform(const glm::mat4& transform) { m_transform = transform; }
  glm::mat4 GetTransform() const { return m_transform; }
  // Follows the setting "loopControl".
  bool GetLoopControl() const { return m_loopControl; }

  // Repaints, depth first from start, every vertex reachable without passing
  // excludedId and not yet in visited, into component. The caller holds
  // m_mutex.
  void DfsComponentPainter(SWCP::Vertex start, std::map<int64_t, bool>& visited, int64_t component,
                           int64_t excludedId);
  // Positions by id, links and edge positions anew from the lists. The caller
  // holds m_mutex.
  void RebuildIndexes();
  // Numbers the components anew, in vertex-list order. Takes m_mutex.
  void ComputeComponents();

 private:
  friend class SWCManagerTestAccess;  // tests look at the derived state

  // The vertex's position in the list, or -1.
  int FindIndex(int64_t id) const;
  void PutVertexRecord(const SWCP::Vertex& vertex);
  void PutEdgeRecord(int64_t idParent, int64_t idChild);
  void DeleteEdgeRecord(const SWCP::Edge& edge);
  // Moves every vertex of component `from` into `into`, in list order.
  void MergeComponents(int64_t from, int64_t into);
  void RemoveFirstMember(int64_t component, int64_t id);
  struct WalkMarks;
  // DfsComponentPainter from a position; visitedById null: the marks keep
  // what the walk has visited.
  void PaintFrom(int start, int64_t component, int64_t excludedId, WalkMarks& marks,
                 std::map<int64_t, bool>* visitedById);

  glm::mat4 m_transform{1.0f};
  SWCP::Graph m_graph;
  // By vertex position: its edges in edge-list order, each as (edge
  // position in m_edgeIndices, position of the other end).
  std::vector<SWCP::detail::LinkList> m_adjacency;
  SWCP::detail::IdPositions m_indexById;
  std::vector<std::pair<int64_t, int64_t>> m_edgeIndices;  // (child position, parent position)
  std::mutex m_mutex;
  bool m_showSWC = true;
  bool m_loopControl = false;
  bool m_componentColoring = false;
  int64_t m_componentCount = 0;
  std::vector<int64_t> m_componentOf;  // by vertex position; 0: none
  std::map<int64_t, std::vector<int64_t>> m_componentMembers;
  std::map<int64_t, int> m_sectionMapping;
  ProjectIO::DBAccessor m_db;
  std::unique_ptr<WalkMarks> m_walkMarks;  // scratch of the repaint walks, under m_mutex
};
