// SWCManager: the trace written to SWC, CSV, position CSV, adjacency CSV and
// HOC files.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/swcmanager/hocconversion.h"
#include "foundation/swcmanager/swcmanager.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxassert.h"

// Writes the trace to files from a private snapshot. Each export calls CopyTrace first, which
// holds the mutex just for the copying, so the walk, the unit conversion and the file access run
// without it. The SWC, CSV and HOC exports number vertices by DfsExportOrder, beginning with the
// first member of each component, so a parent's number is smaller than its child's; the other two
// use the stored id plus one. The text exports build their whole content in memory before
// ReplaceFileContent gets it.
struct SWCManager::TraceCopy {
  SWCP::Graph graph;
  // Has entries only for vertices with links; DfsExportOrder reads an absent id as one without
  // neighbours.
  std::map<int64_t, std::vector<int64_t>> adjacency;
  std::vector<std::vector<int64_t>> components;  // member lists in component order
};

namespace {

using ProjectIO::CoordinateFrame;

// A trace-space point in the frame's convention, through single precision.
glm::vec3 Converted(const SWCP::Vertex& v, const CoordinateFrame& frame) {
  return frame.ToCustomFrame(glm::vec3(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)),
                             CoordinateFrame::Center, CoordinateFrame::PhysicalUnits);
}

float ConvertedRadius(const SWCP::Vertex& v, const CoordinateFrame& frame) {
  return frame.ToCustomFrame(v.radius, CoordinateFrame::PhysicalUnits);
}

void Append(std::string& out, const char* format, auto... values) {
  char line[512];
  const int length = std::snprintf(line, sizeof(line), format, values...);
  // snprintf returns the length the full text would need, or a negative value on failure. The
  // clamp appends nothing on failure and at most the 511 characters that fit in the buffer.
  out.append(line, static_cast<size_t>(std::max(0, std::min(length, static_cast<int>(sizeof(line)) - 1))));
}

// "trace.swc" -> "trace": the text without its last four characters, whole
// when it is shorter.
std::string Stem4(const std::filesystem::path& path) {
  const std::string text = path.string();
  // Four characters go whatever they are: "trace.json" becomes "trace.", while "abc" stays as it
  // is.
  return text.size() >= 4 ? text.substr(0, text.size() - 4) : text;
}

// The path shown in the log is passed apart from the path written to, since DumpCSV reports the
// name it was given.
bool WriteWhole(const std::string& path, const std::string& text, const char* shownPath) {
  if (SWCP::detail::ReplaceFileContent(path, text) == SWCP::detail::WriteResult::Written) return true;
  LOG_WITH_POSITION(LOG_ERROR, "Error cannot open file: %s\n", shownPath);
  return false;
}

}  // namespace

// Links hold positions in the vertex list, and these are turned into ids here because the walk and
// the adjacency export work with ids.
SWCManager::TraceCopy SWCManager::CopyTrace() {
  TraceCopy copy;
  std::lock_guard<std::mutex> lock(m_mutex);
  copy.graph = m_graph;
  // Vertices with edges, each with the other ends in edge order.
  for (size_t i = 0; i < m_graph.vertices.size(); ++i) {
    if (m_adjacency[i].empty()) continue;
    std::vector<int64_t>& ids = copy.adjacency[m_graph.vertices[i].id];
    for (const SWCP::detail::Link& link : m_adjacency[i]) ids.push_back(m_graph.vertices[size_t(link.other)].id);
  }
  // Dropping empty member lists lets the exports call front() on every component without a check.
  for (const auto& [component, members] : m_componentMembers)
    if (!members.empty()) copy.components.push_back(members);
  return copy;
}

// Returns two parallel lists: the ids in walk order and, for each, its parent's place in that
// order counted from 1, with -1 for the start. With neighbours 7:{3, 9} and 3:{7, 5}, a walk from
// 7 gives ids 7, 3, 5, 9 and parents -1, 1, 2, 1.
SWCManager::ExportOrder SWCManager::DfsExportOrder(const std::map<int64_t, std::vector<int64_t>>& adjacency,
                                                   int64_t start) {
  // Static, because the frames keep pointers to it. The other lists pointed to belong to
  // adjacency, which must not change during the walk.
  static const std::vector<int64_t> kNone;
  const auto neighboursOf = [&](int64_t id) {
    const auto it = adjacency.find(id);
    return it == adjacency.end() ? &kNone : &it->second;
  };
  ExportOrder order;
  std::unordered_set<int64_t> reached{start};
  order.ids.push_back(start);
  order.parentNumbers.push_back(-1);
  // Preorder with an explicit stack: long unbranched traces make deep walks.
  struct Frame {
    int64_t id;
    int64_t number;
    const std::vector<int64_t>* list;
    size_t next;
  };
  std::vector<Frame> stack{{start, 1, neighboursOf(start), 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const int64_t w = (*top.list)[top.next++];
    // Self-links and ids already reached are passed over. In a loop this drops the closing edge,
    // so the result is a tree in which each id has one parent.
    if (w == top.id || !reached.insert(w).second) continue;
    order.ids.push_back(w);
    // The parent's number is read before the push below, which may move the frames and leave top
    // dangling.
    order.parentNumbers.push_back(top.number);
    const int64_t number = static_cast<int64_t>(order.ids.size());
    stack.push_back({w, number, neighboursOf(w), 0});
  }
  return order;
}

namespace {

// The walk's lines: sequence number, type, position, radius, parent number.
template <typename Line>
void ForEachLine(const SWCP::Graph& graph, const std::vector<int64_t>& ids, const std::vector<int64_t>& parents,
                 const CoordinateFrame& frame, Line line) {
  std::unordered_map<int64_t, size_t> position;
  position.reserve(graph.vertices.size());
  for (size_t i = 0; i < graph.vertices.size(); ++i) position[graph.vertices[i].id] = i;
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto found = position.find(ids[k]);
    // A skipped id still uses up its number. Closing the gap would make the parent numbers on
    // later lines point at the wrong vertices.
    if (found == position.end()) continue;
    const SWCP::Vertex& v = graph.vertices[found->second];
    line(static_cast<long long>(k + 1), v.type, Converted(v, frame), ConvertedRadius(v, frame),
         static_cast<long long>(parents[k]));
  }
}

}  // namespace

// Writes one file per component, each with the same header. A trace without components counts as
// success and creates no file.
bool SWCManager::DumpSWC(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame,
                         std::string projectName) {
  const TraceCopy trace = CopyTrace();
  if (trace.components.empty()) return true;
  std::string header = "#|\n#|  Exported from Voxenta:\n#|\n#|    Project = " + projectName +
                       "\n#|    Export Timestamp = " + GetCurrentTimestamp() + "\n#|\n#|  Type mapping:\n#| \n";
  for (const auto& [number, name] : ReadSWCTypes()) header += "#|    " + std::to_string(number) + " = " + name + "\n";
  // Ends the header with an empty line, which IngestSWCs passes over when it reads such a file
  // back.
  header += "#|\n\n";

  const std::string stem = Stem4(path);
  for (size_t k = 0; k < trace.components.size(); ++k) {
    char suffix[32];
    // The component index is padded to five digits: "trace.swc" gives "trace00000.swc", then
    // "trace00001.swc".
    std::snprintf(suffix, sizeof(suffix), "%05zu.swc", k);
    const std::string file = stem + suffix;
    const ExportOrder order = DfsExportOrder(trace.adjacency, trace.components[k].front());
    std::string text = header;
    ForEachLine(trace.graph, order.ids, order.parentNumbers, frame,
                [&](long long number, int type, glm::vec3 p, float radius, long long parent) {
                  // A float needs nine digits to be read back unchanged, so fifteen keep the
                  // coordinates exact. The radius is rounded to seven.
                  Append(text, "%lld %d %.15g %.15g %.15g %.7g %lld\n", number, type, static_cast<double>(p.x),
                         static_cast<double>(p.y), static_cast<double>(p.z), static_cast<double>(radius), parent);
                });
    // The first failure ends the export; files written for earlier components stay on disk.
    if (!WriteWhole(file, text, file.c_str())) return false;
  }
  return true;
}

bool SWCManager::DumpCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  const TraceCopy trace = CopyTrace();
  const std::string given = path.string();
  for (size_t i = 0; i < trace.components.size(); ++i) {
    // The first component takes the given name and later ones are numbered: "trace.csv", "trace
    // (1).csv", "trace (2).csv".
    const std::string file = i == 0 ? given : Stem4(path) + " (" + std::to_string(i) + ").csv";
    const ExportOrder order = DfsExportOrder(trace.adjacency, trace.components[i].front());
    std::string text = "id,type,x,y,z,radius,parent_id\n";
    ForEachLine(trace.graph, order.ids, order.parentNumbers, frame,
                [&](long long number, int type, glm::vec3 p, float radius, long long parent) {
                  Append(text, "%lld,%d,%.15g,%.15g,%.15g,%.7g,%lld\n", number, type, static_cast<double>(p.x),
                         static_cast<double>(p.y), static_cast<double>(p.z), static_cast<double>(radius), parent);
                });
    if (!WriteWhole(file, text, given.c_str())) return false;
  }
  return true;
}

// Lists every vertex in stored order, those without edges included. An empty trace still gives a
// file, holding just the heading.
bool SWCManager::DumpPositionsCSV(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame) {
  const TraceCopy trace = CopyTrace();
  std::string text = "ID, X, Y, Z, Radius, Type\n";
  for (const SWCP::Vertex& v : trace.graph.vertices) {
    const glm::vec3 p = Converted(v, frame);
    // Ids are written one higher than stored, as in the adjacency export, so rows of the two files
    // can be matched. They do not match the numbers in SWC or CSV files.
    Append(text, "%lld, %.4f, %.4f, %.4f, %.4f, %d\n", static_cast<long long>(v.id) + 1, static_cast<double>(p.x),
           static_cast<double>(p.y), static_cast<double>(p.z), static_cast<double>(ConvertedRadius(v, frame)),
           v.type);
  }
  return SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written;
}

// Rows come in ascending id order because the map is sorted. A vertex without links has no row.
bool SWCManager::DumpAdjListCSV(const std::filesystem::path& path) {
  const TraceCopy trace = CopyTrace();
  std::string text = "Node ID, Adjacent Node IDs\n";
  for (const auto& [id, neighbours] : trace.adjacency) {
    text += std::to_string(id + 1);
    for (const int64_t n : neighbours) text += ", " + std::to_string(n + 1);
    text += '\n';
  }
  // A failure is reported through the return value alone; nothing is logged here.
  return SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written;
}

bool SWCManager::DumpHOC(const std::filesystem::path& path, const ProjectIO::CoordinateFrame& frame,
                         std::string projectName) {
  TraceCopy trace = CopyTrace();
  std::map<int64_t, int64_t> numbers;
  for (const std::vector<int64_t>& members : trace.components) {
    const ExportOrder order = DfsExportOrder(trace.adjacency, members.front());
    // Numbering starts again at 1 in each component, so two vertices of different components can
    // share a number.
    for (size_t k = 0; k < order.ids.size(); ++k) numbers[order.ids[k]] = static_cast<int64_t>(k + 1);
  }
  // Converts the snapshot in place; the manager's own trace keeps its units.
  for (SWCP::Vertex& v : trace.graph.vertices) {
    const glm::vec3 p = Converted(v, frame);
    v.x = p.x;
    v.y = p.y;
    v.z = p.z;
    v.radius = ConvertedRadius(v, frame);
  }
  return HOCExporter(trace.graph).Write(path, projectName, numbers);
}
