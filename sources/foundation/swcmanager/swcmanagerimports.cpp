// SWCManager: traces read from SWC, Vaa3D SWC, HOC and MouseLight JSON files
// and from graphs of other readers, and the per-point voltage files.
#include <json/json.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

#include "configsettings/configmanager.h"
#include "foundation/swcmanager/detail/tracerecords.h"
#include "foundation/swcmanager/hocconversion.h"
#include "foundation/swcmanager/swcmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace {

using ProjectIO::CoordinateFrame;

// The records an SWC import replaces.
const std::vector<const char*> kTraceSections = {"edge::", "swcVertices::"};

// Compares against fixed characters, so the answer does not depend on the locale, and a negative
// char is no problem as it would be for std::isspace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than it. Text made of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A vertex given in the frame's convention, as stored (voxel units, centre
// origin), through single precision.
SWCP::Vertex Stored(const SWCP::Vertex& source, const CoordinateFrame& frame) {
  // The copy carries over the id, type and remaining fields; just the position and radius are
  // converted below.
  SWCP::Vertex v = source;
  const glm::vec3 p = frame.FromCustomFrame(
      glm::vec3(static_cast<float>(source.x), static_cast<float>(source.y), static_cast<float>(source.z)),
      CoordinateFrame::Center, CoordinateFrame::Voxels);
  v.x = p.x;
  v.y = p.y;
  v.z = p.z;
  v.radius = frame.FromCustomFrame(source.radius, CoordinateFrame::Voxels);
  return v;
}

// Whole-field decimal conversions (blanks around the number allowed).
template <typename T>
bool ToNumber(std::string_view text, T& value) {
  text = Trim(text);
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars rejects a leading plus sign, so it is taken off for floating point. Integers keep
    // it and fail: "+1.5" is read, "+5" as an id is not.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  }
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field has to be used up: "12abc" fails, and so does "3.0" for an integer. The value
  // may already hold the 12 by then, so callers must not use it after a false.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The file's lines without their "\n"; false when it cannot be read.
bool ReadLines(const std::filesystem::path& path, std::vector<std::string>& lines) {
  // Binary mode leaves "\r" at the line ends. ToNumber trims it away from the last field of a
  // line.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  lines.clear();
  // Empty lines inside the text are kept, which keeps line numbers right in messages, but a final
  // newline adds none: "a\n\nb\n" gives "a", "" and "b".
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// Neighbouring separators give empty fields: "1  2" split at blanks is "1", "", "2", so doubled
// blanks shift the SWC columns. Empty text gives one empty field. The views point into the
// caller's text.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// One point as it stands in the file, before any offset or unit change. A parent of -1 marks a
// point without one.
struct SWCLine {
  int64_t id = 0;
  int type = 0;
  float x = 0, y = 0, z = 0, radius = 0;
  int64_t parent = -1;
};

// Seven fields: id, type, x, y, z, radius, parent; more are ignored.
bool ParseSWCFields(const std::vector<std::string_view>& fields, SWCLine& out) {
  // The size test comes first and guards the indexing after it. On failure the earlier fields of
  // out are already set, so the caller must drop it.
  return fields.size() >= 7 && ToNumber(fields[0], out.id) && ToNumber(fields[1], out.type) &&
         ToNumber(fields[2], out.x) && ToNumber(fields[3], out.y) && ToNumber(fields[4], out.z) &&
         ToNumber(fields[5], out.radius) && ToNumber(fields[6], out.parent);
}

void ImportFailed(const char* operation, const std::filesystem::path& file, size_t line, const char* what) {
  if (line == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s %s; nothing changed", operation, what, file.string().c_str());
  } else {
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s in line %zu of %s; nothing changed", operation, what, line,
                      file.string().c_str());
  }
}

}  // namespace

std::string SWCManager::ProofreadFileName(const std::string& projectName) {
  // One path component, so no project name reaches another folder.
  std::string name = projectName;
  // A project called "a/b" gets the file "a_b_proofread.json". Names that differ just in these
  // characters share one file.
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return name + "_proofread.json";
}

void SWCManager::DeleteProofreadFile(const std::string& projectName) {
  // The imports call this once their records are written, so a failed removal is logged and does
  // not turn the import into a failure.
  try {
    QX::FileSystem::Delete(ProofreadFileName(projectName), QX::Location::LocalAppData);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The proofreading file of %s could not be removed: %s", projectName.c_str(),
                      error.what());
  }
}

// Puts deletions and new records in a single LevelDB batch, which is applied completely or not at
// all: a failed write leaves the old trace whole. It works on the database alone, and the trace in
// memory is the caller's concern. Sections not named in cleared keep their records, and there a
// put replaces just the record with the same key.
bool SWCManager::WriteTraceRecords(const std::vector<SWCP::Vertex>& vertices, const std::vector<SWCP::Edge>& edges,
                                   const std::map<int64_t, int>& sections,
                                   const std::vector<const char*>& cleared, const char* operation) {
  leveldb::DB* db = m_db.GetDB();
  if (!db) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: no project database is attached; nothing was imported", operation);
    return false;
  }
  leveldb::WriteBatch batch;
  for (const char* section : cleared) {
    for (ProjectIO::DBIterator it(m_db, m_db.ExperimentKey(section).c_str()); it.IsValid(); it.Next()) {
      const std::string_view key = it.GetKeyView();
      // The batch copies the key, so the view has to last only until the iterator moves on.
      batch.Delete(leveldb::Slice(key.data(), key.size()));
    }
  }
  // A batch applies its operations in order, so a put after a delete of the
  // same key stays.
  for (const SWCP::Vertex& v : vertices)
    batch.Put(m_db.ExperimentKey(SWCP::detail::VertexKey(v.id)), SWCP::detail::EncodeVertex(v));
  // The key is made of both ends, parent first. An edge listed twice therefore ends up as one
  // record.
  for (const SWCP::Edge& e : edges)
    batch.Put(m_db.ExperimentKey(SWCP::detail::EdgeKey(e.idParent, e.idChild)),
              SWCP::detail::EncodeEdge(e.idParent, e.idChild));
  for (const auto& [id, section] : sections)
    batch.Put(m_db.ExperimentKey(SWCP::detail::SectionKey(id, section)), SWCP::detail::EncodeSection(id, section));
  const leveldb::Status status = db->Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: the trace records could not be written (%s); the trace is unchanged",
                      operation, status.ToString().c_str());
    return false;
  }
  return true;
}

// Takes the graph by value so that its lists can be moved in. With null sections the present
// section mapping stays, otherwise it is replaced.
void SWCManager::ReplaceTraceInMemory(SWCP::Graph graph, const std::map<int64_t, int>* sections) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_graph.rootIDs.clear();
    m_graph.meta.clear();
    m_graph.vertices = std::move(graph.vertices);
    m_graph.edges = std::move(graph.edges);
    // Everything derived from the old vertices and edges is emptied before RebuildIndexes, since
    // old positions would point into the wrong vertex list.
    m_indexById.clear();
    m_adjacency.clear();
    m_edgeIndices.clear();
    m_componentOf.clear();
    m_componentMembers.clear();
    m_componentCount = 0;
    if (sections) m_sectionMapping = *sections;
    RebuildIndexes();
  }
  // Called after the block above has released the mutex.
  ComputeComponents();
}

// Reads and checks all the files before it writes, so one bad line in the last file leaves the
// stored trace as it was. The files become one trace with ids shifted apart. Only the database
// changes here; the trace in memory is not touched.
bool SWCManager::IngestSWCs(const std::vector<std::filesystem::path>& files, const std::string& projectName,
                            const ProjectIO::CoordinateFrame& frame) {
  static const char* kOperation = "SWC import";
  std::vector<SWCP::Vertex> vertices;
  std::vector<SWCP::Edge> edges;
  bool anyId = false;
  int64_t largestId = 0;
  for (const std::filesystem::path& file : files) {
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) {
      ImportFailed(kOperation, file, 0, "cannot open");
      return false;
    }
    // Starts at zero for each file, so an offset never carries over into the next one.
    glm::vec3 offset(0.0f);
    size_t line = 0;
    // Comment lines count only at the top of a file. A "#" line after the first other line is
    // parsed as a point and fails the import.
    for (; line < lines.size() && !lines[line].empty() && lines[line][0] == '#'; ++line) {
      if (lines[line].compare(0, 8, "# OFFSET") != 0) continue;
      const std::vector<std::string_view> fields = Split(lines[line], ' ');
      // "# OFFSET 10 20 30" splits into five fields, with the numbers at places 2 to 4. If a
      // header has several such lines, the last one holds.
      if (fields.size() < 5 || !ToNumber(fields[2], offset.x) || !ToNumber(fields[3], offset.y) ||
          !ToNumber(fields[4], offset.z)) {
        ImportFailed(kOperation, file, line + 1, "a bad OFFSET line");
        return false;
      }
    }

    std::vector<SWCLine> points;
    int64_t smallest = std::numeric_limits<int64_t>::max();
    for (; line < lines.size(); ++line) {
      std::string_view text = lines[line];
      while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      if (text.empty()) continue;
      SWCLine point;
      // A single tab anywhere makes tab the separator for that line, otherwise it is a blank.
      // Leading blanks were removed above because they would give an empty first field.
      if (!ParseSWCFields(Split(text, text.find('\t') != std::string_view::npos ? '\t' : ' '), point)) {
        ImportFailed(kOperation, file, line + 1, "a field that is no number (or out of range)");
        return false;
      }
      smallest = std::min(smallest, point.id);
      points.push_back(point);
    }
    // A file without points leaves the id range alone and is no error.
    if (points.empty()) continue;

    // Ids of this file start above every id stored from the files before.
    int64_t idOffset = 0;
    // The shift puts this file's smallest id right after the largest so far. With ids 1 to 10
    // stored and a file using 1 to 5, it is 10 + 1 - 1 = 10, giving 11 to 15. The first file with
    // points keeps its ids.
    if (anyId && (__builtin_add_overflow(largestId, 1, &idOffset) ||
                  __builtin_sub_overflow(idOffset, smallest, &idOffset))) {
      ImportFailed(kOperation, file, 0, "ids out of range after the earlier files in");
      return false;
    }
    // A file whose ids already start higher is not moved down: after 1 to 10, a file starting at
    // 100 would get -89, which becomes 0.
    idOffset = std::max<int64_t>(idOffset, 0);
    for (const SWCLine& point : points) {
      SWCP::Vertex v;
      if (__builtin_add_overflow(point.id, idOffset, &v.id)) {
        ImportFailed(kOperation, file, 0, "ids out of range after the earlier files in");
        return false;
      }
      // The file's offset is in the file's own convention, so it must be added before the
      // conversion to voxels.
      const glm::vec3 stored = frame.FromCustomFrame(
          glm::vec3(point.x + offset.x, point.y + offset.y, point.z + offset.z), CoordinateFrame::Center,
          CoordinateFrame::Voxels);
      v.x = stored.x;
      v.y = stored.y;
      v.z = stored.z;
      v.radius = frame.FromCustomFrame(point.radius, CoordinateFrame::Voxels);
      v.type = point.type;
      vertices.push_back(v);
      // The first id is taken as it is. Comparing it with the initial 0 would give a wrong maximum
      // for a file with negative ids.
      largestId = anyId ? std::max(largestId, v.id) : v.id;
      anyId = true;
      int64_t parent = 0;
      // The parent gets the same shift as the ids, so edges stay within their file. The -1 has to
      // be tested before the shift: with a shift of 10 it would become 9, a possible id.
      if (point.parent != -1 && !__builtin_add_overflow(point.parent, idOffset, &parent))
        edges.emplace_back(parent, v.id);
    }
  }
  if (!WriteTraceRecords(vertices, edges, {}, kTraceSections, kOperation)) return false;
  // Runs after the write has succeeded, so a failed import keeps the proofreading file.
  DeleteProofreadFile(projectName);
  return true;
}

// Does its own conversion from the voxel size and the given volume dimensions instead of using a
// coordinate frame. Ids are stored as they stand in the file, and as in IngestSWCs only the
// database changes.
bool SWCManager::IngestSWCFromVaa3D(const std::filesystem::path& file, glm::vec3 dimensions,
                                    const std::string& projectName) {
  static const char* kOperation = "Vaa3D SWC import";
  std::vector<std::string> lines;
  if (!ReadLines(file, lines)) {
    ImportFailed(kOperation, file, 0, "cannot open");
    return false;
  }
  const glm::vec3 voxel = m_db.GetValueOrDefault("voxelSize", glm::vec3(1.0f));
  // A radius has no axis, so it is scaled by the average voxel side: sides of 1, 1 and 4 give 2.
  const float mean = (voxel.x + voxel.y + voxel.z) * 0.33333334f;
  size_t line = 0;
  while (line < lines.size() && !lines[line].empty() && lines[line][0] == '#') ++line;
  // Empty lines may only end the file.
  size_t end = lines.size();
  while (end > line && Trim(lines[end - 1]).empty()) --end;

  std::vector<SWCP::Vertex> vertices;
  std::vector<SWCP::Edge> edges;
  for (; line < end; ++line) {
    std::string_view text = lines[line];
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    SWCLine point;
    // Only blanks separate fields here. Leading blanks are not removed, so an indented line or an
    // empty line between points stops the import.
    if (!ParseSWCFields(Split(text, ' '), point)) {
      ImportFailed(kOperation, file, line + 1, "a field that is no number (or out of range)");
      return false;
    }
    SWCP::Vertex v;
    v.id = point.id;
    v.type = point.type;
    // Divides by the voxel side and moves the origin from the corner to the centre, with y turned
    // round. For a side of 0.5 and a dimension of 100, x = 10 gives 20 - 50 = -30 and y = 10 gives
    // 50 - 20 = 30.
    v.x = point.x / voxel.x - dimensions.x * 0.5f;
    v.y = dimensions.y * 0.5f - point.y / voxel.y;
    v.z = point.z / voxel.z - dimensions.z * 0.5f;
    v.radius = point.radius / mean;
    vertices.push_back(v);
    if (point.parent != -1) edges.emplace_back(point.parent, point.id);
  }
  if (!WriteTraceRecords(vertices, edges, {}, kTraceSections, kOperation)) return false;
  DeleteProofreadFile(projectName);
  return true;
}

// Adds to the stored trace instead of replacing it: no section is cleared, so records with other
// ids stay and those with the same id are overwritten. The graph in memory is left alone.
bool SWCManager::IngestSWCGraph(const SWCP::Graph& graph, const ProjectIO::CoordinateFrame& frame) {
  std::vector<SWCP::Vertex> vertices;
  vertices.reserve(graph.vertices.size());
  for (const SWCP::Vertex& source : graph.vertices) {
    vertices.push_back(Stored(source, frame));
    // Stored copied the flag along with the other fields; it is reset so no mark from a walk over
    // the source graph is carried on.
    vertices.back().visited = false;
  }
  return WriteTraceRecords(vertices, graph.edges, {}, {}, "SWC graph import");
}

// Updates both the database and the trace in memory, in that order, so a failed write leaves the
// two as they were.
bool SWCManager::IngestHOCs(const std::vector<std::string>& files, const std::string& projectName,
                            const ProjectIO::CoordinateFrame& frame) {
  (void)projectName;
  SWCP::Graph imported;
  HOCImporter importer(imported);
  if (!importer.Import(std::vector<std::filesystem::path>(files.begin(), files.end()))) return false;
  // Files that could not be opened or held no points would replace the
  // stored trace with nothing.
  if (imported.vertices.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "HOC import: the files hold no points; the trace is unchanged");
    return false;
  }
  const std::map<int64_t, int> sections = importer.GetSectionMapping();

  std::vector<SWCP::Vertex> stored;
  stored.reserve(imported.vertices.size());
  for (const SWCP::Vertex& source : imported.vertices) stored.push_back(Stored(source, frame));
  // The new mapping is complete: older section records would name ids of the
  // replaced trace.
  if (!WriteTraceRecords(stored, imported.edges, sections, {"edge::", "swcVertices::", "sectionMapping::"},
                         "HOC import"))
    return false;

  // In memory as a load of these records gives it (trace space).
  const glm::vec3 voxel = m_db.GetValueOrDefault("voxelSize", glm::vec3(1.0f));
  const float mean = (voxel.x + voxel.y + voxel.z) * 0.33333334f;
  SWCP::Graph trace;
  trace.vertices = std::move(stored);
  trace.edges = std::move(imported.edges);
  // Stored records are in voxels, while the trace in memory is scaled by the voxel size: x = 10
  // with a side of 0.5 becomes 5. The records were written above, so changing the moved list no
  // longer affects them.
  for (SWCP::Vertex& v : trace.vertices) {
    v.x *= voxel.x;
    v.y *= voxel.y;
    v.z *= voxel.z;
    v.radius *= mean;
  }
  ReplaceTraceInMemory(std::move(trace), &sections);
  return true;
}

// Builds the graph apart and swaps it in at the very end, so every failure on the way leaves the
// trace unchanged. Nothing goes to the database.
bool SWCManager::ImportDragAndDroppedMouseLightJSON(const std::string& path) {
  static const char* kOperation = "MouseLight import";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ImportFailed(kOperation, path, 0, "cannot open");
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  Json::Value root;
  std::string errors;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!QX::ParseJson(builder, text, root, &errors)) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s does not parse (%s); the trace is unchanged", kOperation, path.c_str(),
                      errors.c_str());
    return false;
  }

  SWCP::Graph graph;
  // Always returns false, so a check can log and leave in one statement.
  const auto bad = [&](const char* what) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: %s in %s; the trace is unchanged", kOperation, what, path.c_str());
    return false;
  };
  const auto number = [](const Json::Value& object, const char* key, float& value) {
    // Looking up a key in a value that is not an object is an error in JsonCpp, so such a value is
    // read as null. An absent key gives null too, and both fail the numeric test.
    const Json::Value& field = object.isObject() ? object[key] : Json::Value::nullSingleton();
    if (!field.isNumeric()) return false;
    value = field.asFloat();
    return true;
  };
  const auto integer = [](const Json::Value& object, const char* key, int64_t& value) {
    const Json::Value& field = object.isObject() ? object[key] : Json::Value::nullSingleton();
    if (!field.isInt64()) return false;
    value = field.asInt64();
    return true;
  };
  const Json::Value& neurons = root.isObject() ? root["neurons"] : Json::Value::nullSingleton();
  // A document without the list passes this test, and the loop below then makes no pass.
  if (!neurons.isNull() && !neurons.isArray()) return bad("\"neurons\" is no array");
  int64_t offset = 0;
  int64_t count = 0;
  for (const Json::Value& neuron : neurons) {
    if (!neuron.isObject()) return bad("a neuron is no object");
    // JsonCpp returns member names in sorted order, so axon comes before dendrite and soma
    // whatever the order in the file. The ids handed out depend on this.
    for (const std::string& member : neuron.getMemberNames()) {
      const Json::Value& value = neuron[member];
      if (member == "axon" || member == "dendrite") {
        if (!value.isArray()) return bad("a sample list is no array");
        // No radius is read from the samples; each list gets a fixed one.
        const float radius = member == "axon" ? 10.0f : 14.0f;
        for (const Json::Value& sample : value) {
          int64_t sampleNumber = 0, parentNumber = 0, type = 0;
          float x = 0, y = 0, z = 0;
          if (!integer(sample, "sampleNumber", sampleNumber) || !integer(sample, "parentNumber", parentNumber) ||
              !integer(sample, "structureIdentifier", type) || !number(sample, "x", x) || !number(sample, "y", y) ||
              !number(sample, "z", z) || type < std::numeric_limits<int>::min() ||
              type > std::numeric_limits<int>::max())
            return bad("a sample without numbers for its fields");
          // Both numbers are shifted by the offset, since each list counts its samples on its own.
          // The test for -1 further down uses the number as read, because a shifted -1 could look
          // like an id.
          int64_t id = 0, parent = 0;
          if (__builtin_add_overflow(sampleNumber, offset, &id) || __builtin_add_overflow(parentNumber, offset, &parent))
            return bad("a sample number out of range");
          graph.vertices.emplace_back(id, static_cast<int>(type), x - 5900.0f, y - 4000.0f, z - 6800.0f, radius);
          if (parentNumber != -1) graph.edges.emplace_back(parent, id);
          ++count;
        }
        // The count runs over the whole file, so ids can have gaps. Three axon samples numbered
        // from 1 take ids 1 to 3 and set the offset to 3; two dendrite samples take 4 and 5 and
        // raise it by 5 to 8, which the soma then uses.
        offset += count;
      } else if (member == "soma") {
        float x = 0, y = 0, z = 0;
        if (!number(value, "x", x) || !number(value, "y", y) || !number(value, "z", z))
          return bad("a soma without numbers for x, y and z");
        // The soma is a lone vertex of type 1: no edge ties it to the axon or dendrite samples.
        graph.vertices.emplace_back(offset, 1, x - 5900.0f, y - 4000.0f, z - 6800.0f, 22.0f);
        ++count;
        ++offset;
      }
    }
  }
  // Null keeps the section mapping that is already in memory.
  ReplaceTraceInMemory(std::move(graph), nullptr);
  return true;
}

// Reads one file per number, with the number taken from the file name and one value per line. Line
// i belongs to entry i of m_voltages.
void SWCManager::ImportVoltageData() {
  static const char* kOperation = "Voltage import";
  std::filesystem::path folder = ConfigManager::GetVariable<std::string>("voltageFolder");
  if (folder.is_relative()) folder = QX::Location::GetFolder(QX::Location::ProgramData) / folder;

  std::vector<std::filesystem::path> files;
  std::error_code error;
  // The error_code forms report trouble through error instead of throwing. The loop ends on the
  // first one, and the check below then gives up before any file is opened.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) {
    LOG_WITH_POSITION(LOG_ERROR, "%s: cannot list %s (%s); nothing was read", kOperation, folder.string().c_str(),
                      error.message().c_str());
    return;
  }
  // Directory order is unspecified, so sorting makes the result repeatable. If "01.txt" and
  // "1.txt" both exist they share number 1, and the later one in this order wins.
  std::sort(files.begin(), files.end());

  // Every file is read before anything changes.
  std::vector<std::pair<int, std::vector<float>>> columns;
  for (const std::filesystem::path& file : files) {
    int number = 0;
    if (!ToNumber(file.stem().string(), number)) {
      ImportFailed(kOperation, file, 0, "the name is no number:");
      return;
    }
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) {
      ImportFailed(kOperation, file, 0, "cannot open");
      return;
    }
    std::vector<float> values(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // An empty line is no number and fails the import; it cannot be skipped, as that would move
      // the later values to other entries.
      if (!ToNumber(lines[i], values[i])) {
        ImportFailed(kOperation, file, i + 1, "a value that is no number");
        return;
      }
    }
    columns.emplace_back(number, std::move(values));
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  m_minVoltage = std::numeric_limits<float>::max();
  // lowest() is the most negative float, whereas min() would be the smallest positive one and hide
  // a range that lies wholly below zero.
  m_maxVoltage = std::numeric_limits<float>::lowest();
  for (const auto& [number, values] : columns) {
    for (size_t i = 0; i < values.size(); ++i) {
      m_minVoltage = std::min(m_minVoltage, values[i]);
      m_maxVoltage = std::max(m_maxVoltage, values[i]);
      // As i rises by one from 0, adding a single entry is enough to make index i valid.
      if (i >= m_voltages.size()) m_voltages.emplace_back();
      // The file's number is the key within an entry. Reading a number again overwrites its
      // values, and values under other numbers from an earlier import remain.
      m_voltages[i][number] = values[i];
    }
  }
  m_hasVoltageData = true;
}
