#include "foundation/swcmanager/swcgenerator.h"

#include <charconv>
#include <map>
#include <unordered_map>
#include <vector>

#include "foundation/swcmanager/detail/filereplace.h"

namespace SWCP {

namespace {

char* PutInteger(char* p, char* end, int64_t value) { return std::to_chars(p, end, value).ptr; }

char* PutDouble(char* p, char* end, double value, int digits) {
  // The same text as printf's "%.<digits>g".
  return std::to_chars(p, end, value, std::chars_format::general, digits).ptr;
}

}  // namespace

void Generator::Compose(std::string& out, const Graph& graph) {
  out.clear();
  for (const std::string& line : graph.meta) {
    out += '#';
    out += line;
    out += '\n';
  }

  // The first edge naming a child gives its parent; a later one is kept by
  // its parent id (the last one per parent id wins).
  std::unordered_map<int64_t, int64_t> parentOf;
  parentOf.reserve(graph.edges.size());
  std::map<int64_t, int64_t> extra;
  for (const Edge& edge : graph.edges) {
    if (!parentOf.try_emplace(edge.idChild, edge.idParent).second) extra[edge.idParent] = edge.idChild;
  }

  // Each extra edge P-C: the chain from P up to its root is reversed so that
  // P becomes a child of C. Meeting C on the way means the edge closes a loop.
  for (const auto& [p, c] : extra) {
    int64_t b = p;
    int64_t d = c;
    // A chain never takes more steps than there are parent entries; a walk
    // that does is caught in a cycle that does not pass C.
    size_t steps = 0;
    while (true) {
      const auto it = parentOf.find(b);
      if (it == parentOf.end()) {
        parentOf.emplace(b, d);
        break;
      }
      if (b == c || ++steps > parentOf.size()) {
        m_error << "Loop detected!\n";
        break;
      }
      const int64_t above = it->second;
      it->second = d;
      d = b;
      b = above;
    }
  }

  // No cycle of parents may reach the file: walking up from each vertex, a
  // vertex met twice on one walk is made a root.
  std::unordered_map<int64_t, char> state;  // 1: on the current walk, 2: done
  state.reserve(graph.vertices.size());
  std::vector<int64_t> walk;
  for (const Vertex& vertex : graph.vertices) {
    walk.clear();
    int64_t id = vertex.id;
    while (true) {
      char& mark = state[id];
      if (mark == 2) break;
      if (mark == 1) {
        parentOf.erase(id);
        m_error << "Loop detected!\n";
        break;
      }
      mark = 1;
      walk.push_back(id);
      const auto it = parentOf.find(id);
      if (it == parentOf.end()) break;
      id = it->second;
    }
    for (const int64_t done : walk) state[done] = 2;
  }

  out.reserve(out.size() + graph.vertices.size() * 64);
  char line[256];
  char* const end = line + sizeof(line);
  for (const Vertex& vertex : graph.vertices) {
    const auto it = parentOf.find(vertex.id);
    char* p = line;
    *p++ = ' ';
    p = PutInteger(p, end, vertex.id);
    *p++ = ' ';
    p = PutInteger(p, end, vertex.type);
    *p++ = ' ';
    p = PutDouble(p, end, vertex.x, 15);
    *p++ = ' ';
    p = PutDouble(p, end, vertex.y, 15);
    *p++ = ' ';
    p = PutDouble(p, end, vertex.z, 15);
    *p++ = ' ';
    p = PutDouble(p, end, static_cast<double>(vertex.radius), 7);
    *p++ = ' ';
    p = PutInteger(p, end, it == parentOf.end() ? -1 : it->second);
    *p++ = '\n';
    out.append(line, p);
  }
}

bool Generator::Write(std::ostream& out, const Graph& graph) {
  std::string text;
  Compose(text, graph);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

bool Generator::Write(std::string& out, const Graph& graph) {
  Compose(out, graph);
  return true;
}

bool Generator::WriteToFile(const char* path, const Graph& graph) {
  std::string text;
  Compose(text, graph);
  switch (detail::ReplaceFileContent(path, text)) {
    case detail::WriteResult::Written:
      return true;
    case detail::WriteResult::CannotOpen:
      m_error << "Error: Can not open file: " << path << "\n";
      return false;
    case detail::WriteResult::CannotWrite:
      m_error << "Error: Can not write file: " << path << "\n";
      return false;
  }
  return false;
}

}  // namespace SWCP
