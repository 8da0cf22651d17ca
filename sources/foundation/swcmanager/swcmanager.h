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
// Components: every vertex has a component number (from 1), a new point one
// of its own; the numbers and member lists follow edge insertions (merges,
// the merged-away number dropped) and deletions (splits) without a full
// recount.
//
// Derived state: the id index, the links of each vertex and its component
// are kept flat, by position in the vertex list; a deletion repairs them
// around the deleted vertex (the neighbourhood, the moved vertex and edges)
// and ends in the state a rebuild from the lists would give.
// Files (swcmanagerexports.cpp, swcmanagerimports.cpp): the exports write
// SWC and CSV per component, position and adjacency CSVs and HOC from a copy
// of the trace taken under m_mutex, in the convention of the caller's
// coordinate frame; each file is replaced whole. The imports parse every
// file first and then replace the trace records in one write batch, so a bad
// file changes nothing and reports false with a log line.
//
// Drawing (swcmanagerdraw.cpp): Update turns the trace, the helper graph,
// the two path traces and the Sholl shells into one frame's trace geometry.
// It runs on a pool worker and only tries the lock: a busy lock skips the
// frame's trace.
//
// Assisted tracing (swcmanagertracing.cpp): helper nodes are joined into a
// weighted graph of every pair within a radius; an A* search over it fills
// the on-the-fly trace (one path, replaced each time) or the temporary trace
// (paths appended, undone search by search) that TempTracingToSWC turns
// into trace points. Proofreading marks chains of vertices visited, back to
// their parent node, and keeps the visited nodes in a per-project file.
//
// Sholl analysis (swcmanagersholl.cpp): crossings of the centre's component
// with spheres around the centre vertex, written as "sholl_<time>.csv" with
// a picture beside it in the documents folder.
//
// Threads: m_mutex guards the graph and every map derived from it, the
// helper nodes and graph, the path traces and the proofreading state;
// database writes and file writes happen after it is released. GetVertex
// takes no lock: call it on the thread that edits. Edits naming an id that no
// vertex has change nothing and log a warning.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/swcmanager/detail/traceindexes.h"
#include "foundation/swcmanager/swcgraph.h"
#include "projectfileio/coordinateframe.h"
#include "projectfileio/dbaccessor.h"

class BaseProject;
class CaptureManager;
class GeometryRenderer;
namespace QX {
class Camera;
}

class SWCManager {
 public:
  // One point of a path trace: a helper node and its position (trace space).
  struct TracePoint {
    int64_t helperNodeIndex = 0;
    glm::vec3 position{0.0f};
  };
  // The answer of the nearest queries; position in project space.
  struct NearestPoint {
    int64_t id = 0;
    float radius = 0.0f;
    glm::vec3 position{0.0f};
  };
  // A proofreading node: the vertex next to it on the chain towards its
  // parent node, that parent node (-1: none) and its state.
  struct ContractedNode {
    int64_t parentVertex = 0;
    int64_t parentNode = 0;
    bool isVisited = false;
    bool isReady = false;
  };
  using point_t = std::vector<double>;
  using pointVec = std::vector<point_t>;

  SWCManager();
  ~SWCManager();
  SWCManager(const SWCManager&) = delete;
  SWCManager& operator=(const SWCManager&) = delete;

  // Attaches the database and replaces the whole trace by what it holds.
  // The edge records are read on a helper thread, ended before it returns.
  void InjectDB(ProjectIO::DBAccessor db);

  // Position in project space; returns the new vertex's id (the largest id
  // plus 1, 0 for the first). The vertex is a component of its own at once
  // (the next number), as a load would make it, until an edge joins it to
  // another.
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

  // Exports. SWC and CSV: one file per component ("trace.swc" gives
  // "trace00000.swc", "trace00001.swc" ...; "trace.csv" gives "trace.csv",
  // "trace (1).csv" ...), each a depth-first walk from the component's first
  // member; they stop at the first file that cannot be written.
  bool DumpSWC(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame,
               std::string projectName);
  bool DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  // Every point with its id plus 1, components or not.
  bool DumpPositionsCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame);
  bool DumpAdjListCSV(const std::filesystem::path& path);
  bool DumpHOC(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame,
               std::string projectName);

  // Imports into the attached database; the trace in memory follows at the
  // next InjectDB. IngestSWCs and IngestSWCFromVaa3D replace the stored
  // trace; a "# OFFSET x y z" header line shifts the points of its file.
  // Files after the first get ids above every id before them.
  bool IngestSWCs(const std::vector<std::filesystem::path>& files, const std::string& projectName,
                  const ProjectIO::CoordinateFrame& frame);
  // Positions in physical units with the y axis flipped; dimensions in voxels.
  bool IngestSWCFromVaa3D(const std::filesystem::path& file, glm::vec3 dimensions, const std::string& projectName);
  // Adds the graph's records to the stored ones.
  bool IngestSWCGraph(const SWCP::Graph& graph, const ProjectIO::CoordinateFrame& frame);
  // Replaces the stored trace and the one in memory by the HOC files' trace.
  bool IngestHOCs(const std::vector<std::string>& files, const std::string& projectName,
                  const ProjectIO::CoordinateFrame& frame);
  // Replaces the trace in memory only; a file that fails leaves it as it was.
  bool ImportDragAndDroppedMouseLightJSON(const std::string& path);
  // Reads every file "<number>.<ext>" of the folder named by the setting
  // "voltageFolder" (relative: below the program-data folder): line i of
  // file n gives row i the value for n. A folder with a file that does not
  // read changes nothing.
  void ImportVoltageData();
  bool HasVoltageData() const { return m_hasVoltageData; }

  // The proofreading file of a project: one file name in the local
  // application-data folder, whatever the project name holds.
  static std::string ProofreadFileName(const std::string& projectName);

  // ---- Drawing and the path traces ----
  // What drawing needs of the project: the placement scale and, with
  // "cutSWC", the cut planes. Taken on the thread that changes the project,
  // so a rebuild worker draws from a copy.
  struct ProjectView {
    float scale = 1.0f;
    std::vector<glm::vec4> cutPlanes;
  };
  static ProjectView ViewOf(BaseProject* project);
  // Adds this frame's trace geometry to renderer.
  void Update(GeometryRenderer& renderer, const ProjectView& view);
  void Update(GeometryRenderer& renderer, BaseProject* project) { Update(renderer, ViewOf(project)); }
  void ClearTempTrace();
  void ClearOnTheFlyTrace();
  // Takes back the points of the latest search that appended to the
  // temporary trace; nothing when no search is left to undo.
  void UndoTempTrace();
  bool IsTempTraceEmpty();
  // The temporary trace becomes a chain of new vertices of the type; its
  // ends join vertices lying exactly there.
  void TempTracingToSWC(int type);
  void SetHoveredNode(bool hovered, glm::vec3 position);
  // Marks every vertex reachable from start without passing excludedId and
  // not yet marked in visited. Iterative; takes no lock.
  void Dfs(SWCP::Vertex start, std::map<int64_t, bool>& visited, int64_t excludedId);
  glm::ivec3 GetColorByComponent(int64_t vertexId) const;

  // ---- Helper graph and path search ----
  // Replaces the helper nodes (trace space). A list whose nodes have fewer
  // than three coordinates or differing counts is refused.
  void SetHelperNodes(const pointVec& nodes);
  // Position in project space; returns the node's position in the list.
  int64_t InsertHelperNode(glm::vec3 position);
  // The first node equal to p; the node count when there is none.
  int64_t GetHelperNodeIndex(const point_t& p);
  int64_t GetHelperNodeCount();
  // Joins every pair of nodes within the radius; returns the number of
  // drawing entries (two per pair). Builds on a copy of the nodes, so the
  // trace stays drawn meanwhile.
  int64_t RecalculateHelperGraph();
  void ClearHelperGraph();
  // The cheapest path between the last two nodes of `nodes` into the
  // on-the-fly or the temporary trace; false when the two were linked
  // directly (direct linking on, no path, a node outside the graph).
  bool ComputeShortestPath(const std::vector<int64_t>& nodes, bool onTheFly);
  // As above, but the result is stored only when store(found) answers true,
  // asked under the manager's lock right before storing (found: a path was
  // found): a caller running several searches at once lets only the one it
  // still wants write, and may note the outcome under the same lock.
  bool ComputeShortestPath(const std::vector<int64_t>& nodes, bool onTheFly,
                           const std::function<bool(bool found)>& store);
  NearestPoint GetNearestPoint(glm::vec3 position, bool fromTrace = true);
  NearestPoint GetNearestNode(glm::vec3 position);

  float GetHelperGraphRadius() const { return m_helperGraphRadius; }
  void SetHelperGraphRadius(float radius) { m_helperGraphRadius = radius; }
  bool GetVisualizeHelperGraph() const { return m_visualizeHelperGraph; }
  void SetVisualizeHelperGraph(bool visualize) { m_visualizeHelperGraph = visualize; }
  bool GetVisualizeAllHelperGraphEdges() const { return m_visualizeAllHelperGraphEdges; }
  void SetVisualizeAllHelperGraphEdges(bool visualize) { m_visualizeAllHelperGraphEdges = visualize; }
  bool GetIsDirectLinkingEnabled() const { return m_isDirectLinkingEnabled; }
  void SetIsDirectLinkingEnabled(bool enabled) { m_isDirectLinkingEnabled = enabled; }
  uint64_t GetNumberOfNodesCalculated() const { return m_numberOfNodesCalculated; }

  // ---- Proofreading ----
  void SetVisited(int64_t id);
  // False when there is no visit to undo or the last one is a root.
  bool UndoLastVisit(BaseProject* project);
  // Turns and moves the project so that the next open branch lies in front
  // of userPosition, pointing along the camera's up vector.
  void TeleportToNextNode(BaseProject* project, QX::Camera* camera, glm::vec3 userPosition);
  bool IsLeaf(int64_t id);
  bool IsReady(int64_t id);
  void WriteJSON(BaseProject* project);
  // False when the file is missing or does not parse. Ids that name no
  // vertex or are not integers are skipped.
  bool ReadJSON(BaseProject* project);
  static glm::quat RotationBetweenVectors(glm::vec3 from, glm::vec3 to);
  int32_t GetVisitedCount();
  int32_t GetContractedNodeCount();

  // ---- Sholl analysis ----
  void SetShollOrigin(int64_t vertexId);
  // The centre vertex; one of radius 0 when the id names none.
  SWCP::Vertex GetShollOrigin();
  // The step between spheres (trace space); computes the sphere count. A
  // step that is not above 0, or one that would need more than 125 spheres,
  // shows none.
  void SetShollRadius(float radius);
  float GetShollRadius() const { return m_shollRadius; }
  int32_t GetShollSphereCount() const { return m_shollSphereCount; }
  // Writes "sholl_<time>.csv" in the documents folder and asks captureManager
  // (when given) for the picture "sholl_<time>.png" beside it.
  void ComputeShollAnalysis(const std::string& units, CaptureManager* captureManager);

 private:
  friend class SWCManagerTestAccess;  // tests look at the derived state
  friend class SWCManagerFileTestAccess;
  friend class SWCManagerTracingTestAccess;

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

  struct ExportOrder {
    std::vector<int64_t> ids;            // walk order
    std::vector<int64_t> parentNumbers;  // per listed vertex; -1 for the first
  };
  struct TraceCopy;
  // The graph, the neighbour lists and the non-empty components, copied
  // under m_mutex.
  TraceCopy CopyTrace();
  static ExportOrder DfsExportOrder(const std::map<int64_t, std::vector<int64_t>>& adjacency, int64_t start);
  // Stored values (voxel units) into the database in one batch that first
  // deletes every record of the named sections ("edge::" ...).
  bool WriteTraceRecords(const std::vector<SWCP::Vertex>& vertices, const std::vector<SWCP::Edge>& edges,
                         const std::map<int64_t, int>& sections, const std::vector<const char*>& cleared,
                         const char* operation);
  // Makes the graph (trace space) the trace in memory with all maps rebuilt;
  // the section mapping is replaced when one is given.
  void ReplaceTraceInMemory(SWCP::Graph graph, const std::map<int64_t, int>* sections);
  void DeleteProofreadFile(const std::string& projectName);
  // The drawn (project-space) position of a trace-space point.
  glm::vec3 Drawn(double x, double y, double z) const;
  glm::ivec3 VertexColor(size_t position) const;
  // A new vertex exactly at a trace-space point, radius 1.
  int64_t InsertPointAt(glm::vec3 tracePosition, int type);
  int64_t InsertVertex(glm::vec3 position, float radius, int type, bool projectSpace);
  // Proofreading walk under m_mutex: sets the mark of `from`, steps to
  // firstStep, then to the first neighbour without the mark (or the target);
  // ends at the target or where no step is possible. Returns where it ended.
  int64_t WalkChain(int64_t from, int64_t firstStep, int64_t target, bool mark);
  // Visited contracted nodes in ascending id order, under m_mutex.
  std::vector<int64_t> VisitedNodeIds();
  void WriteProofreadFile(const std::string& projectName, const std::vector<int64_t>& visited);
  struct HelperGraph;

  glm::mat4 m_transform{1.0f};
  SWCP::Graph m_graph;
  // By vertex position: its edges in edge-list order, each as (edge
  // position in m_edgeIndices, position of the other end).
  std::vector<SWCP::detail::LinkList> m_adjacency;
  SWCP::detail::IdPositions m_indexById;
  std::vector<std::pair<int64_t, int64_t>> m_edgeIndices;  // (child position, parent position)
  std::mutex m_mutex;
  std::atomic<bool> m_showSWC{true};
  bool m_loopControl = false;
  bool m_componentColoring = false;
  int64_t m_componentCount = 0;
  std::vector<int64_t> m_componentOf;  // by vertex position; 0: none
  std::map<int64_t, std::vector<int64_t>> m_componentMembers;
  std::map<int64_t, int> m_sectionMapping;
  ProjectIO::DBAccessor m_db;
  std::unique_ptr<WalkMarks> m_walkMarks;  // scratch of the repaint walks, under m_mutex

  bool m_hasVoltageData = false;
  std::vector<std::map<int, float>> m_voltages;  // row i: file number -> value of line i
  float m_minVoltage = 0.0f;
  float m_maxVoltage = 0.0f;

  // Path traces and the hovered helper node.
  std::vector<TracePoint> m_onTheFlyTrace;
  std::vector<TracePoint> m_tempTrace;
  std::vector<uint64_t> m_tempTraceUndoCounts;
  glm::vec3 m_hoveredNodePosition{0.0f};
  bool m_isNodeHovered = false;

  // Helper graph. The searches work on a snapshot of the graph with its own
  // copy of the nodes, so they run without m_mutex.
  std::shared_ptr<const HelperGraph> m_helperGraph;
  std::atomic<bool> m_visualizeHelperGraph{false};
  std::atomic<bool> m_visualizeAllHelperGraphEdges{true};
  std::atomic<float> m_helperGraphRadius{15.0f};
  std::atomic<bool> m_isDirectLinkingEnabled{false};
  std::atomic<uint64_t> m_numberOfNodesCalculated{0};
  pointVec m_helperNodes;
  // Counts replacements of the helper nodes: a graph built from older nodes
  // is not taken (its indices name other nodes).
  uint64_t m_helperNodesGeneration = 0;
  std::vector<std::pair<int32_t, int32_t>> m_helperGraphEdges;  // (neighbour, centre)

  // Proofreading.
  int32_t m_visitedCount = 0;
  std::map<int64_t, ContractedNode> m_contractedNodes;
  std::vector<int64_t> m_branchStack;
  std::vector<int64_t> m_visitHistory;

  // Sholl analysis.
  int64_t m_shollOrigin = 0;
  float m_shollRadius = 0.0f;
  int32_t m_shollSphereCount = 0;
};
