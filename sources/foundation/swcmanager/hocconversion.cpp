/*
 * Turns HOC text into a trace graph and back, with sections, each a run of points with an optional
 * parent section, as the form in between. ParseFiles gathers all sections before it changes the
 * importer, and BuildGraph then makes vertices and edges from them; GetSectionMapping reads the
 * same sections. The exporter's constructor splits the graph into sections once, and Compose and
 * Write only read the result. Both directions take their type names from ReadSWCTypes.
 */
#include "foundation/swcmanager/hocconversion.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "configsettings/configmanager.h"
#include "foundation/swcmanager/detail/filereplace.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxassert.h"

namespace {

// The regular expressions recurse per character: longer lines, which the
// exporter never writes, are taken as matching nothing.
constexpr size_t kLongestLine = 4096;

std::string_view TrimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  return text.substr(i);
}

// A whole capture as an int; false when it is out of range.
bool ToInt(const std::string& text, int& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// A whole capture as a float, exponent form included.
bool ToFloat(std::string_view text, float& value) {
  // The point expression lets a leading plus through, but std::from_chars does not accept one.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

// "1:soma;3:dend:x" gives (1, soma) and (3, dend): a name ends at a second colon, and what follows
// is ignored. Entries keep their order, and duplicates stay in the list.
std::vector<std::pair<int, std::string>> ReadSWCTypes() {
  const std::string setting = ConfigManager::GetVariable<std::string>("swcTypes");
  std::vector<std::pair<int, std::string>> types;
  size_t start = 0;
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string::npos) end = setting.size();
    const std::string piece = setting.substr(start, end - start);
    // Advanced before the checks, so that a skipped entry cannot hold the loop in place. After the
    // last piece it lies beyond the setting's end, which stops the loop.
    start = end + 1;
    const size_t colon = piece.find(':');
    int number = 0;
    const std::string digits = piece.substr(0, colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || !ToInt(digits, number)) {
      // Empty pieces, as after a trailing semicolon, are passed over without a warning.
      if (!piece.empty())
        LOG_WITH_POSITION(LOG_WARNING, "swcTypes: the entry \"%s\" is not <number>:<name>; it is skipped",
                          piece.c_str());
      continue;
    }
    const size_t next = piece.find(':', colon + 1);
    types.emplace_back(number, piece.substr(colon + 1, next == std::string::npos ? std::string::npos
                                                                                  : next - colon - 1));
  }
  return types;
}

HOCImporter::HOCImporter(SWCP::Graph& graph) : m_graph(graph) {
  // Of two entries with one name the later number counts.
  for (const auto& [number, name] : ReadSWCTypes()) m_typeByName[name] = number;
}

bool HOCImporter::Import(const std::vector<std::filesystem::path>& files) {
  // When parsing fails the graph has not been touched yet, so the caller keeps what it had.
  if (!ParseFiles(files)) return false;
  BuildGraph();
  return true;
}

bool HOCImporter::ParseFiles(const std::vector<std::filesystem::path>& files) {
  static const std::regex appendLine("([a-zA-Z]+).append");
  static const std::regex connectLine(
      R"(connect\ssections\[[0-9]+\]\([0-9]+\),\ssections\[([0-9]+)\]\([0-9]+\))");
  static const std::regex sectionHeader(R"(sections\[([0-9]+)\]\s)");
  static const std::regex pointLine(
      R"(([\-+0-9.eE]+),\s([\-+0-9.eE]+),\s([\-+0-9.eE]+),\s([\-+0-9.eE]+))");

  std::vector<std::shared_ptr<HOCSection>> sections;
  // Sections and type names are collected in locals and moved into the members at the end; a
  // return through fail() therefore leaves the importer as it was.
  std::map<std::string, int> typeByName = m_typeByName;
  // One counter over all files, so that the files' points keep distinct ids.
  int64_t pointCounter = 0;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      LOG_WITH_POSITION(LOG_WARNING, "HOC import: cannot open %s; it adds nothing", file.string().c_str());
      continue;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }

    // These start afresh for each file, because section numbers are only looked up within their
    // own file.
    int currentType = 0;
    std::shared_ptr<HOCSection> pendingParent;
    std::map<int, std::shared_ptr<HOCSection>> byNumber;
    const auto fail = [&](size_t line, const char* what) {
      LOG_WITH_POSITION(LOG_ERROR, "HOC import: %s in line %zu of %s; nothing was imported", what, line + 1,
                        file.string().c_str());
      return false;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.size() > kLongestLine) continue;
      std::smatch match;
      if (std::regex_search(line, match, appendLine)) {
        const std::string name = match[1].str();
        const auto known = typeByName.find(name);
        if (known != typeByName.end()) {
          currentType = known->second;
        } else {
          // An unknown type name gets the number after the largest one in use: with 0, 1 and 7
          // known it becomes 8. The check guards the addition against overflow.
          int largest = -1;
          for (const auto& [otherName, number] : typeByName) largest = std::max(largest, number);
          if (largest == std::numeric_limits<int>::max()) return fail(i, "a new type number is beyond int");
          currentType = typeByName.empty() ? 0 : largest + 1;
          typeByName[name] = currentType;
        }
        continue;
      }
      if (std::regex_search(line, match, connectLine)) {
        int parent = 0;
        if (!ToInt(match[1].str(), parent)) return fail(i, "a section number is beyond int");
        // A parent must have been read earlier in the same file. An unknown number sets no parent,
        // and the section may become a root.
        if (const auto found = byNumber.find(parent); found != byNumber.end()) pendingParent = found->second;
        continue;
      }
      // Only a line that begins with "sections[" opens a body; "access sections[2]" and "create
      // sections[5]" mention sections but begin otherwise.
      if (TrimLeft(line).rfind("sections[", 0) != 0) continue;

      auto section = std::make_shared<HOCSection>();
      section->type = currentType;
      section->parent = pendingParent;
      if (std::regex_search(line, match, sectionHeader)) {
        if (!ToInt(match[1].str(), section->number)) return fail(i, "a section number is beyond int");
        byNumber[section->number] = section;
      }
      // Shares i with the outer loop, so the body's lines are not looked at twice. A missing
      // closing brace ends the section at the end of the file.
      for (++i; i < lines.size(); ++i) {
        const std::string_view body = TrimLeft(lines[i]);
        if (!body.empty() && body.front() == '}') break;
        if (lines[i].size() > kLongestLine || !std::regex_search(lines[i], match, pointLine)) continue;
        float values[4];
        for (int k = 0; k < 4; ++k) {
          if (!ToFloat(std::string_view(&*match[k + 1].first, static_cast<size_t>(match[k + 1].length())),
                       values[k]))
            return fail(i, "a point holds a value that is no number");
        }
        // The fourth value is a diameter and a vertex stores a radius: 3 in the file becomes 1.5.
        // Compose doubles it again.
        SWCP::Vertex point(pointCounter++, currentType, values[0], values[1], values[2], values[3] * 0.5f);
        section->points.push_back(point);
      }
      sections.push_back(section);
      // Type and parent apply to one section and must not leak into the next.
      currentType = 0;
      pendingParent.reset();
    }
  }
  // From here on the last section read comes first, and with it the order of the vertices in the
  // graph. Edges refer to ids, so they do not depend on it.
  std::reverse(sections.begin(), sections.end());
  m_sections = std::move(sections);
  m_typeByName = std::move(typeByName);
  return true;
}

// A parent with points 0, 1, 2 and a child with 3, 4 give the edges 0-1, 1-2, 2-3 and 3-4: the
// child's first point hangs on the parent's last one. A parent without points gives no joining
// edge.
void HOCImporter::BuildGraph() {
  m_graph.vertices.clear();
  m_graph.edges.clear();
  for (const std::shared_ptr<HOCSection>& section : m_sections) {
    for (size_t k = 0; k < section->points.size(); ++k) {
      const SWCP::Vertex& point = section->points[k];
      m_graph.vertices.push_back(point);
      if (k > 0) {
        m_graph.edges.emplace_back(section->points[k - 1].id, point.id);
      } else if (section->parent && !section->parent->points.empty()) {
        m_graph.edges.emplace_back(section->parent->points.back().id, point.id);
      }
    }
  }
}

std::map<int64_t, int> HOCImporter::GetSectionMapping() const {
  std::map<int64_t, int> mapping;
  for (const std::shared_ptr<HOCSection>& section : m_sections)
    for (const SWCP::Vertex& point : section->points) mapping[point.id] = section->number;
  return mapping;
}

HOCExporter::HOCExporter(const SWCP::Graph& graph) : m_graph(graph) {
  for (const auto& [number, name] : ReadSWCTypes()) m_typeNames[number] = name;
  for (size_t i = 0; i < m_graph.vertices.size(); ++i) m_vertexIndex[m_graph.vertices[i].id] = i;
  for (const SWCP::Edge& edge : m_graph.edges) {
    // Self-loops and edges to absent vertices are left out; they would distort the neighbour
    // counts that decide where sections end, and an absent id would make the lookup in
    // BuildSections throw.
    if (edge.idParent == edge.idChild || !m_vertexIndex.count(edge.idParent) || !m_vertexIndex.count(edge.idChild))
      continue;
    // Sets count a repeated edge once, so a doubled edge does not look like a branch.
    m_adjacency[edge.idParent].insert(edge.idChild);
    m_adjacency[edge.idChild].insert(edge.idParent);
  }
  // BuildSections searches the leaves by bisection, so they must be listed in ascending id order.
  for (const auto& [id, neighbours] : m_adjacency)
    if (neighbours.size() == 1) m_leaves.push_back(id);
  BuildSections();
}

std::string HOCExporter::GetTypeName(int type) const {
  const auto it = m_typeNames.find(type);
  return it == m_typeNames.end() ? "Unknown" : it->second;
}

// Walks depth first from a leaf and cuts the path into sections. Take leaf 4 joined to 2, and 2
// joined to leaves 1 and 3, all of one type: the walk starts at 4 and gives {4, 2}, then {3} and
// {1}, both with the first section as parent.
void HOCExporter::BuildSections() {
  for (SWCP::Vertex& v : m_graph.vertices) v.visited = false;
  m_sections.clear();
  std::vector<int64_t> leaves = m_leaves;
  const auto isLeaf = [&](int64_t id) { return std::binary_search(leaves.begin(), leaves.end(), id); };
  const auto vertex = [&](int64_t id) -> SWCP::Vertex& { return m_graph.vertices[m_vertexIndex.at(id)]; };

  struct Entry {
    int64_t id;
    std::shared_ptr<HOCSection> parent;
  };
  std::vector<Entry> stack;
  while (!leaves.empty()) {
    const int64_t leaf = leaves.back();
    leaves.pop_back();
    auto section = std::make_shared<HOCSection>();
    section->type = vertex(leaf).type;
    // Points of the open section not written by an earlier one: a walk that
    // ends elsewhere than at a leaf or branch (only in a cycle) still keeps them.
    bool holdsNewPoints = false;
    // Stores the open section and starts the next one for the entry on top of the stack, the one
    // popped next, taking its type and parent from there.
    const auto close = [&]() {
      m_sections.push_back(section);
      holdsNewPoints = false;
      if (stack.empty()) return;
      section = std::make_shared<HOCSection>();
      section->type = vertex(stack.back().id).type;
      section->parent = stack.back().parent;
    };
    stack.push_back({leaf, nullptr});
    while (!stack.empty()) {
      const Entry entry = stack.back();
      stack.pop_back();
      // The starting leaf has no parent and so passes this test even if an earlier walk reached
      // it.
      SWCP::Vertex& v = vertex(entry.id);
      // A vertex reached twice (only in a cycle) is written once.
      if (v.visited && entry.parent) continue;
      const bool firstVisit = !v.visited;
      v.visited = true;
      const std::set<int64_t>& neighbours = m_adjacency[v.id];
      // The parent noted here takes effect only if the open section closes before the neighbour is
      // popped; otherwise the neighbour simply continues that section.
      for (const int64_t n : neighbours)
        if (!vertex(n).visited) stack.push_back({n, section});
      section->points.push_back(v);
      holdsNewPoints = holdsNewPoints || firstVisit;
      // A section goes on through points of its own type with at most two neighbours. A leaf, a
      // branch point or a change of type closes it, with that point still included. The starting
      // leaf does not close it, as it was already taken from the list.
      if (v.type == section->type && neighbours.size() <= 2) {
        if (isLeaf(v.id)) {
          // Removed so that the outer loop does not start another walk from a leaf already
          // written.
          leaves.erase(std::lower_bound(leaves.begin(), leaves.end(), v.id));
          close();
        }
      } else {
        close();
      }
    }
    // A leaf that closed a section by its type stays in the list and starts a walk again. That
    // walk finds nothing new, and its section is dropped here.
    if (holdsNewPoints) m_sections.push_back(section);
  }
}

// Builds the whole text in memory. A section's number is its position in m_sections; `numbers`
// supplies the ID printed in a point's comment, or 0 for a point it does not hold.
std::string HOCExporter::Compose(const std::string& projectName, const std::map<int64_t, int64_t>& numbers,
                                 const std::string& timestamp) const {
  std::string out;
  out += "//  \r\n//  Exported from Voxenta:\r\n//  \r\n";
  out += "//    Project = " + projectName + "\r\n";
  out += "//    Export Timestamp = " + timestamp + "\r\n";
  out += "//  \r\n\r\n";

  // The set declares each type in use once, ahead of the append lines that refer to it.
  std::set<int> types;
  for (const auto& section : m_sections) types.insert(section->type);
  for (const int type : types) {
    const std::string name = GetTypeName(type);
    out += "objref " + name + "\r\n" + name + " = new SectionList()\r\n";
  }
  out += "create sections[" + std::to_string(m_sections.size()) + "]\r\n\r\n";

  std::unordered_map<const HOCSection*, size_t> position;
  for (size_t i = 0; i < m_sections.size(); ++i) position[m_sections[i].get()] = i;
  char line[256];
  for (size_t i = 0; i < m_sections.size(); ++i) {
    const HOCSection& section = *m_sections[i];
    const std::string index = std::to_string(i);
    out += section.comment;
    out += "access sections[" + index + "]\r\n";
    out += GetTypeName(section.type) + ".append()\r\n";
    if (section.parent) {
      // BuildSections stores a parent before its children, so the number written here belongs to a
      // section already printed; the importer depends on that order. End 0 of the child joins end
      // 1 of the parent, matching the join BuildGraph makes.
      const auto parent = position.find(section.parent.get());
      if (parent != position.end())
        out += "connect sections[" + index + "](0), sections[" + std::to_string(parent->second) + "](1)\r\n";
    }
    out += "sections[" + index + "] {\r\n";
    for (const SWCP::Vertex& point : section.points) {
      const auto number = numbers.find(point.id);
      // Nine significant digits are enough to give back a float exactly. The longest such line
      // fits the 256 bytes, and snprintf would cut rather than overrun.
      std::snprintf(line, sizeof(line), "\tpt3dadd(%.9g, %.9g, %.9g, %.9g) // SWC ID = %lld\r\n",
                    point.x * m_coordinateScale[0], point.y * m_coordinateScale[1], point.z * m_coordinateScale[2],
                    static_cast<double>(point.radius * 2.0f * m_diameterScale),
                    static_cast<long long>(number == numbers.end() ? 0 : number->second));
      out += line;
    }
    out += "}\r\n\r\n";
  }
  return out;
}

bool HOCExporter::Write(const std::filesystem::path& path, const std::string& projectName,
                        const std::map<int64_t, int64_t>& numbers) const {
  // The text is complete before the file is touched, so composing cannot leave a half-written
  // export.
  const std::string text = Compose(projectName, numbers, GetCurrentTimestamp());
  if (SWCP::detail::ReplaceFileContent(path.string(), text) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "Error cannot write file: %s", path.string().c_str());
    return false;
  }
  return true;
}
