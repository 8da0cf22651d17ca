#include "foundation/swcmanager/swcmanager.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "foundation/swcmanager/detail/tracerecords.h"
#include "qxframework/qxassert.h"

namespace {

constexpr size_t kVertexRecordSize = 41;
constexpr size_t kEdgeRecordSize = 16;
constexpr size_t kSectionRecordSize = 12;
const glm::vec4 kNoVertex(0.000001f, 0.0f, 0.0f, 0.0f);

float MeanVoxelSize(const glm::vec3& voxel) { return (voxel.x + voxel.y + voxel.z) * 0.33333334f; }

glm::vec3 ReadVoxelSize(const ProjectIO::DBAccessor& db) { return db.GetVec3("voxelSize", glm::vec3(1.0f)); }

bool DemoMode() { return ConfigManager::GetVariable<bool>("demoMode"); }

using SWCP::detail::EdgeKey;
using SWCP::detail::EncodeEdge;
using SWCP::detail::EncodeVertex;
using SWCP::detail::VertexKey;

template <typename T>
T Load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

SWCP::Vertex DecodeVertex(std::string_view bytes) {
  const char* p = bytes.data();
  SWCP::Vertex v;
  v.id = Load<int64_t>(p);
  v.x = Load<double>(p + 8);
  v.y = Load<double>(p + 16);
  v.z = Load<double>(p + 24);
  v.radius = Load<float>(p + 32);
  v.visited = p[36] != 0;
  v.type = Load<int32_t>(p + 37);
  return v;
}

bool HasSize(std::string_view key, std::string_view value, size_t size) {
  if (value.size() == size) return true;
  LOG_WITH_POSITION(LOG_WARNING, "Trace record %.*s has %zu bytes instead of %zu; it is skipped",
                    static_cast<int>(key.size()), key.data(), value.size(), size);
  return false;
}

// The decimal id after the last "::" of a key.
bool KeyId(std::string_view key, int64_t& id) {
  const size_t colons = key.rfind("::");
  const std::string_view digits = colons == std::string_view::npos ? key : key.substr(colons + 2);
  const std::from_chars_result result = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (result.ec == std::errc() && result.ptr == digits.data() + digits.size()) return true;
  LOG_WITH_POSITION(LOG_WARNING, "Trace record %.*s: the key names no vertex id; it is skipped",
                    static_cast<int>(key.size()), key.data());
  return false;
}

void UnknownVertex(const char* operation, int64_t id) {
  LOG_WITH_POSITION(LOG_WARNING, "%s: no vertex has the id %lld; nothing changed", operation,
                    static_cast<long long>(id));
}

// Vertex id to list position by open addressing: the bulk passes look up
// every edge end, which a std::map makes the slowest part of a large load.
class PositionLookup {
 public:
  explicit PositionLookup(const std::vector<SWCP::Vertex>& vertices) {
    size_t capacity = 16;
    while (capacity < vertices.size() * 2) capacity <<= 1;
    m_mask = capacity - 1;
    m_ids.resize(capacity);
    m_positions.assign(capacity, -1);
    // A later vertex with the same id wins, as in the id map.
    for (size_t i = 0; i < vertices.size(); ++i) {
      size_t slot = Slot(vertices[i].id);
      while (m_positions[slot] >= 0 && m_ids[slot] != vertices[i].id) slot = (slot + 1) & m_mask;
      m_ids[slot] = vertices[i].id;
      m_positions[slot] = static_cast<int>(i);
    }
  }

  int Find(int64_t id) const {
    for (size_t slot = Slot(id);; slot = (slot + 1) & m_mask) {
      if (m_positions[slot] < 0) return -1;
      if (m_ids[slot] == id) return m_positions[slot];
    }
  }

 private:
  size_t Slot(int64_t id) const {
    uint64_t x = static_cast<uint64_t>(id) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<size_t>(x ^ (x >> 31)) & m_mask;
  }

  size_t m_mask = 0;
  std::vector<int64_t> m_ids;
  std::vector<int> m_positions;
};

// Neighbour lists by position, in one array (offsets[p] to offsets[p + 1]).
struct Neighbours {
  std::vector<size_t> offsets;
  std::vector<int64_t> items;
};

}  // namespace

SWCManager::SWCManager()
    : m_loopControl(ConfigManager::GetVariable<bool>("loopControl")),
      m_componentColoring(ConfigManager::GetVariable<bool>("componentColoring")) {}

SWCManager::~SWCManager() = default;

int SWCManager::FindIndex(int64_t id) const {
  const auto it = m_indexById.find(id);
  if (it == m_indexById.end() || it->second < 0 || static_cast<size_t>(it->second) >= m_graph.vertices.size())
    return -1;
  return it->second;
}

void SWCManager::InjectDB(ProjectIO::DBAccessor db) {
  const std::string experiment = db.GetCurrentExperiment();
  const glm::vec3 voxel = ReadVoxelSize(db);
  const float mean = MeanVoxelSize(voxel);

  // Older projects kept trace-space records under "vertex::": they become
  // voxel-unit records, written and removed in one batch so that a failed
  // write loses nothing.
  std::vector<SWCP::Vertex> migrated;
  leveldb::WriteBatch batch;
  for (ProjectIO::DBIterator it(db, (experiment + "::vertex::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    if (value.empty()) {
      batch.Delete(leveldb::Slice(key.data(), key.size()));
      continue;
    }
    if (!HasSize(key, value, kVertexRecordSize)) continue;
    SWCP::Vertex v = DecodeVertex(value);
    v.x /= voxel.x;
    v.y /= voxel.y;
    v.z /= voxel.z;
    v.radius /= mean;
    batch.Put(db.ExperimentKey(VertexKey(v.id)), EncodeVertex(v));
    batch.Delete(leveldb::Slice(key.data(), key.size()));
    migrated.push_back(v);
  }
  bool migrationStored = true;
  if (batch.ApproximateSize() > leveldb::WriteBatch().ApproximateSize()) {
    const leveldb::Status status = db.GetDB()->Write(leveldb::WriteOptions(), &batch);
    if (!status.ok()) {
      migrationStored = false;
      LOG_WITH_POSITION(LOG_ERROR, "Older trace records could not be converted (%s); they stay as they are",
                        status.ToString().c_str());
    }
  }

  std::vector<SWCP::Vertex> vertices;
  std::vector<std::pair<int64_t, size_t>> order;  // (key id, position in vertices)
  for (ProjectIO::DBIterator it(db, (experiment + "::swcVertices::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    int64_t keyId = 0;
    if (value.empty() || !KeyId(key, keyId) || !HasSize(key, value, kVertexRecordSize)) continue;
    order.emplace_back(keyId, vertices.size());
    vertices.push_back(DecodeVertex(value));
  }
  if (!migrationStored) {
    // The converted vertices are used from memory this time.
    std::unordered_set<int64_t> stored;
    for (const auto& entry : order) stored.insert(entry.first);
    for (const SWCP::Vertex& v : migrated) {
      if (stored.count(v.id)) continue;
      order.emplace_back(v.id, vertices.size());
      vertices.push_back(v);
    }
  }
  std::vector<SWCP::Edge> edges;
  for (ProjectIO::DBIterator it(db, (experiment + "::edge::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    if (value.empty() || !HasSize(key, value, kEdgeRecordSize)) continue;
    edges.emplace_back(Load<int64_t>(value.data()), Load<int64_t>(value.data() + 8));
  }
  std::map<int64_t, int> sections;
  for (ProjectIO::DBIterator it(db, (experiment + "::sectionMapping::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    if (value.empty() || !HasSize(key, value, kSectionRecordSize)) continue;
    sections[Load<int64_t>(value.data())] = Load<int32_t>(value.data() + 8);
  }

  // Keys come in byte order ("10" before "2"): the vertices take the numeric
  // order of their key ids.
  // (Equal key ids keep their key order through the positions.)
  std::sort(order.begin(), order.end());

  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_db = db;
    m_graph.rootIDs.clear();
    m_graph.meta.clear();
    m_graph.vertices.clear();
    m_graph.vertices.reserve(vertices.size());
    for (const auto& [keyId, position] : order) {
      SWCP::Vertex v = vertices[position];
      v.visited = false;
      v.x *= voxel.x;
      v.y *= voxel.y;
      v.z *= voxel.z;
      v.radius *= mean;
      m_graph.vertices.push_back(v);
    }
    m_graph.edges = std::move(edges);
    m_indexById.clear();
    m_adjacency.clear();
    m_edgeIndices.clear();
    m_componentOf.clear();
    m_componentMembers.clear();
    m_componentCount = 0;
    m_sectionMapping = std::move(sections);
    RebuildIndexes();
  }
  ComputeComponents();
}

void SWCManager::RebuildIndexes() {
  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;

  // Ids with their positions in id order; of two vertices with one id the
  // later one counts.
  std::vector<std::pair<int64_t, int>> byId(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) byId[i] = {vertices[i].id, static_cast<int>(i)};
  if (!std::is_sorted(byId.begin(), byId.end())) std::sort(byId.begin(), byId.end());
  auto write = byId.begin();
  for (auto read = byId.begin(); read != byId.end(); ++read) {
    if (read + 1 != byId.end() && (read + 1)->first == read->first) continue;
    *write++ = *read;
  }
  byId.erase(write, byId.end());

  // Every vertex's entry is set; entries of ids no vertex has are left alone.
  auto slot = m_indexById.begin();
  for (const auto& [id, position] : byId) {
    while (slot != m_indexById.end() && slot->first < id) ++slot;
    if (slot != m_indexById.end() && slot->first == id) {
      slot->second = position;
    } else {
      slot = m_indexById.emplace_hint(slot, id, position);
    }
  }

  // Edges whose two ends are vertices, by position.
  const PositionLookup lookup(vertices);
  m_edgeIndices.clear();
  std::vector<size_t> degree(vertices.size() + 1, 0);
  for (const SWCP::Edge& edge : m_graph.edges) {
    const int child = lookup.Find(edge.idChild);
    const int parent = lookup.Find(edge.idParent);
    if (child < 0 || parent < 0) continue;
    m_edgeIndices.emplace_back(child, parent);
    ++degree[static_cast<size_t>(child)];
    ++degree[static_cast<size_t>(parent)];
  }
  Neighbours neighbours;
  neighbours.offsets.assign(vertices.size() + 1, 0);
  for (size_t i = 0; i < vertices.size(); ++i) neighbours.offsets[i + 1] = neighbours.offsets[i] + degree[i];
  neighbours.items.resize(neighbours.offsets.back());
  std::vector<size_t> cursor(neighbours.offsets.begin(), neighbours.offsets.end() - 1);
  for (const auto& [child, parent] : m_edgeIndices) {
    neighbours.items[cursor[static_cast<size_t>(child)]++] = vertices[static_cast<size_t>(parent)].id;
    neighbours.items[cursor[static_cast<size_t>(parent)]++] = vertices[static_cast<size_t>(child)].id;
  }

  // The neighbour map is refilled in id order, reusing the entries and list
  // capacity that stay.
  auto entry = m_adjacency.begin();
  for (const auto& [id, position] : byId) {
    const size_t begin = neighbours.offsets[static_cast<size_t>(position)];
    const size_t end = neighbours.offsets[static_cast<size_t>(position) + 1];
    if (begin == end) continue;
    while (entry != m_adjacency.end() && entry->first < id) entry = m_adjacency.erase(entry);
    if (entry == m_adjacency.end() || entry->first != id) entry = m_adjacency.emplace_hint(entry, id, std::vector<int64_t>());
    entry->second.assign(neighbours.items.begin() + static_cast<std::ptrdiff_t>(begin),
                         neighbours.items.begin() + static_cast<std::ptrdiff_t>(end));
    ++entry;
  }
  m_adjacency.erase(entry, m_adjacency.end());
}

void SWCManager::ComputeComponents() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Numbers start afresh, so the old lists go too (a rerun must not append
  // to them).
  m_componentCount = 0;
  m_componentOf.clear();
  m_componentMembers.clear();

  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  const PositionLookup lookup(vertices);
  // The neighbour list of each position (null: none), from the two maps in
  // their common id order.
  std::vector<const std::vector<int64_t>*> listOf(vertices.size(), nullptr);
  auto list = m_adjacency.begin();
  for (const auto& [id, position] : m_indexById) {
    while (list != m_adjacency.end() && list->first < id) ++list;
    if (list == m_adjacency.end()) break;
    if (list->first == id && position >= 0 && static_cast<size_t>(position) < vertices.size() &&
        vertices[static_cast<size_t>(position)].id == id)
      listOf[static_cast<size_t>(position)] = &list->second;
  }

  // The walk of DfsComponentPainter over positions: the visited set starts
  // empty here, so no vertex has a component to leave.
  std::vector<char> visited(vertices.size(), 0);
  std::vector<int64_t> componentOf(vertices.size(), 0);
  std::vector<std::vector<int64_t>> members;
  struct Frame {
    const std::vector<int64_t>* list;
    size_t next;
  };
  std::vector<Frame> stack;
  static const std::vector<int64_t> kNone;
  for (size_t start = 0; start < vertices.size(); ++start) {
    if (visited[start]) continue;
    visited[start] = 1;
    const int64_t component = ++m_componentCount;
    componentOf[start] = component;
    members.emplace_back(1, vertices[start].id);
    std::vector<int64_t>& list = members.back();
    const int64_t excluded = vertices[start].id;
    const auto neighboursOf = [&](size_t position) { return listOf[position] ? listOf[position] : &kNone; };
    stack.push_back({neighboursOf(start), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.list->size()) {
        stack.pop_back();
        continue;
      }
      const int64_t n = (*top.list)[top.next++];
      if (n == excluded) continue;
      const int position = lookup.Find(n);
      if (position < 0 || visited[static_cast<size_t>(position)]) continue;
      visited[static_cast<size_t>(position)] = 1;
      componentOf[static_cast<size_t>(position)] = component;
      list.push_back(n);
      stack.push_back({neighboursOf(static_cast<size_t>(position)), 0});
    }
  }

  for (size_t i = 0; i < members.size(); ++i)
    m_componentMembers.emplace_hint(m_componentMembers.end(), static_cast<int64_t>(i + 1), std::move(members[i]));
  for (const auto& [id, position] : m_indexById) {
    if (position >= 0 && static_cast<size_t>(position) < vertices.size() &&
        vertices[static_cast<size_t>(position)].id == id)
      m_componentOf.emplace_hint(m_componentOf.end(), id, componentOf[static_cast<size_t>(position)]);
  }
}

void SWCManager::DfsComponentPainter(SWCP::Vertex start, std::map<int64_t, bool>& visited, int64_t component,
                                     int64_t excludedId) {
  static const std::vector<int64_t> kNone;
  const auto neighboursOf = [&](int64_t id) {
    const auto it = m_adjacency.find(id);
    return it == m_adjacency.end() ? &kNone : &it->second;
  };
  std::vector<int64_t>& joined = m_componentMembers[component];
  const size_t joinedBefore = joined.size();
  // Leaving members are taken out of their old lists after the walk, in one
  // pass per list: removing them one by one costs a scan of the list each.
  std::unordered_map<int64_t, std::vector<int64_t>> leaving;

  struct Frame {
    const std::vector<int64_t>* list;
    size_t next;
  };
  std::vector<Frame> stack{{neighboursOf(start.id), 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const int64_t n = (*top.list)[top.next++];
    if (n == excludedId) continue;
    bool& seen = visited[n];
    if (seen) continue;
    seen = true;
    int64_t& present = m_componentOf[n];
    leaving[present].push_back(n);
    joined.push_back(n);
    present = component;
    stack.push_back({neighboursOf(n), 0});
  }

  for (const auto& [from, ids] : leaving) {
    const auto list = m_componentMembers.find(from);
    if (list == m_componentMembers.end()) continue;
    std::unordered_map<int64_t, int> count;
    for (const int64_t id : ids) ++count[id];
    // Only members that were there before the walk leave (the first
    // occurrence of each, as removing them one at a time would).
    std::vector<int64_t>& members = list->second;
    const size_t limit = from == component ? joinedBefore : members.size();
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i < limit) {
        const auto found = count.find(members[i]);
        if (found != count.end() && found->second > 0) {
          --found->second;
          continue;
        }
      }
      members[kept++] = members[i];
    }
    members.resize(kept);
  }
}

void SWCManager::RemoveFirstMember(int64_t component, int64_t id) {
  const auto list = m_componentMembers.find(component);
  if (list == m_componentMembers.end()) return;
  const auto it = std::find(list->second.begin(), list->second.end(), id);
  if (it != list->second.end()) list->second.erase(it);
}

void SWCManager::MergeComponents(int64_t from, int64_t into) {
  std::vector<int64_t>& source = m_componentMembers[from];
  std::vector<int64_t>& target = m_componentMembers[into];
  for (const int64_t id : source) {
    m_componentOf[id] = into;
    target.push_back(id);
  }
  source.clear();
}

void SWCManager::PutVertexRecord(const SWCP::Vertex& vertex) {
  const glm::vec3 voxel = ReadVoxelSize(m_db);
  SWCP::Vertex stored = vertex;
  stored.x /= voxel.x;
  stored.y /= voxel.y;
  stored.z /= voxel.z;
  stored.radius /= MeanVoxelSize(voxel);
  m_db.Put(m_db.ExperimentKey(VertexKey(vertex.id)).c_str(), EncodeVertex(stored));
}

void SWCManager::PutEdgeRecord(int64_t idParent, int64_t idChild) {
  m_db.Put(m_db.ExperimentKey(EdgeKey(idParent, idChild)).c_str(), EncodeEdge(idParent, idChild));
}

void SWCManager::DeleteEdgeRecord(const SWCP::Edge& edge) { m_db.Delete(EdgeKey(edge.idParent, edge.idChild).c_str()); }

int64_t SWCManager::InsertPoint(glm::vec3 position, float radius, int type) {
  SWCP::Vertex vertex;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const glm::vec4 local = glm::inverse(m_transform) * glm::vec4(position, 1.0f);
    int64_t id = 0;
    if (!m_indexById.empty()) {
      const int64_t largest = m_indexById.rbegin()->first;
      if (largest == std::numeric_limits<int64_t>::max()) {
        LOG_WITH_POSITION(LOG_ERROR, "InsertPoint: the largest vertex id leaves no id above it");
        return -1;
      }
      id = largest + 1;
    }
    vertex = SWCP::Vertex(id, type, local.x, local.y, local.z, radius);
    vertex.visited = true;
    m_indexById.emplace_hint(m_indexById.end(), id, static_cast<int>(m_graph.vertices.size()));
    m_graph.vertices.push_back(vertex);
  }
  if (!DemoMode()) PutVertexRecord(vertex);
  return vertex.id;
}

void SWCManager::InsertEdge(int64_t a, int64_t b) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int positionA = FindIndex(a);
    const int positionB = FindIndex(b);
    if (positionA < 0 || positionB < 0) {
      UnknownVertex("InsertEdge", positionA < 0 ? a : b);
      return;
    }
    const auto componentOf = [&](int64_t id) {
      const auto it = m_componentOf.find(id);
      return it == m_componentOf.end() ? int64_t(0) : it->second;
    };
    const int64_t ca = componentOf(a);
    const int64_t cb = componentOf(b);
    if (ca == 0 && cb == 0) {
      const int64_t c = ++m_componentCount;
      m_componentOf[b] = c;
      m_componentOf[a] = c;
      std::vector<int64_t>& members = m_componentMembers[c];
      members.push_back(b);
      members.push_back(a);
    } else if (ca == 0) {
      m_componentOf[a] = cb;
      m_componentMembers[cb].push_back(a);
    } else if (cb == 0) {
      m_componentOf[b] = ca;
      m_componentMembers[ca].push_back(b);
    } else if (ca == cb) {
      if (m_loopControl) return;  // the edge would close a loop
    } else if (m_componentMembers[cb].size() < m_componentMembers[ca].size()) {
      MergeComponents(cb, ca);
    } else {
      MergeComponents(ca, cb);
    }
    m_graph.edges.emplace_back(b, a);
    m_edgeIndices.emplace_back(positionB, positionA);
    m_adjacency[a].push_back(b);
    m_adjacency[b].push_back(a);
  }
  if (!DemoMode()) PutEdgeRecord(b, a);
}

void SWCManager::DeletePoint(int64_t id) {
  std::vector<SWCP::Edge> removedEdges;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = FindIndex(id);
    if (index < 0) {
      UnknownVertex("DeletePoint", id);
      return;
    }
    std::vector<int64_t> neighbours;
    if (const auto it = m_adjacency.find(id); it != m_adjacency.end()) neighbours = it->second;

    std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
    vertices[static_cast<size_t>(index)] = vertices.back();
    vertices.pop_back();
    if (static_cast<size_t>(index) < vertices.size()) m_indexById[vertices[static_cast<size_t>(index)].id] = index;

    std::vector<SWCP::Edge>& edges = m_graph.edges;
    for (size_t e = 0; e < edges.size();) {
      if (edges[e].idParent == id || edges[e].idChild == id) {
        removedEdges.push_back(edges[e]);
        edges[e] = edges.back();
        edges.pop_back();
      } else {
        ++e;
      }
    }

    if (const auto it = m_adjacency.find(id); it != m_adjacency.end()) it->second.clear();
    for (const int64_t n : neighbours) {
      const auto list = m_adjacency.find(n);
      if (list == m_adjacency.end()) continue;
      const auto at = std::find(list->second.begin(), list->second.end(), id);
      if (at != list->second.end()) list->second.erase(at);
    }
    m_indexById.erase(id);

    if (const auto it = m_componentOf.find(id); it != m_componentOf.end()) {
      RemoveFirstMember(it->second, id);
      it->second = 0;
    }

    // Each neighbour but the last starts a component of its own with what it
    // still reaches; the last keeps the old number with the rest.
    for (size_t k = 0; k + 1 < neighbours.size(); ++k) {
      const int64_t n = neighbours[k];
      const int position = FindIndex(n);
      if (position < 0) continue;  // a loop edge of the deleted vertex itself
      std::map<int64_t, bool> visited{{id, true}};
      if (const auto it = m_componentOf.find(n); it != m_componentOf.end()) RemoveFirstMember(it->second, n);
      const int64_t c = ++m_componentCount;
      m_componentOf[n] = c;
      m_componentMembers[c].push_back(n);
      DfsComponentPainter(vertices[static_cast<size_t>(position)], visited, c, id);
    }

    RebuildIndexes();
  }
  if (DemoMode()) return;
  m_db.Delete(VertexKey(id).c_str());
  for (const SWCP::Edge& edge : removedEdges) DeleteEdgeRecord(edge);
}

void SWCManager::UpdatePosition(int64_t id, glm::vec3 position) {
  SWCP::Vertex vertex;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = FindIndex(id);
    if (index < 0) {
      UnknownVertex("UpdatePosition", id);
      return;
    }
    const glm::vec4 local = glm::inverse(m_transform) * glm::vec4(position, 1.0f);
    SWCP::Vertex& v = m_graph.vertices[static_cast<size_t>(index)];
    v.x = local.x;
    v.y = local.y;
    v.z = local.z;
    vertex = v;
  }
  if (!DemoMode()) PutVertexRecord(vertex);
}

void SWCManager::UpdateType(int64_t id, int type) {
  SWCP::Vertex vertex;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = FindIndex(id);
    if (index < 0) {
      UnknownVertex("UpdateType", id);
      return;
    }
    m_graph.vertices[static_cast<size_t>(index)].type = type;
    vertex = m_graph.vertices[static_cast<size_t>(index)];
  }
  if (!DemoMode()) PutVertexRecord(vertex);
}

glm::vec4 SWCManager::GetVertex(int64_t id) const {
  const int index = FindIndex(id);
  if (index < 0) return kNoVertex;
  const SWCP::Vertex& v = m_graph.vertices[static_cast<size_t>(index)];
  const glm::vec4 p = m_transform * glm::vec4(static_cast<float>(v.x), static_cast<float>(v.y),
                                              static_cast<float>(v.z), 1.0f);
  return glm::vec4(v.radius, p.x, p.y, p.z);
}
