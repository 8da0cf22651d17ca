#include "foundation/swcmanager/swcmanager.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/swcmanager/detail/tracerecords.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"

namespace {

constexpr size_t kVertexRecordSize = 41;
constexpr size_t kEdgeRecordSize = 16;
constexpr size_t kSectionRecordSize = 12;
const glm::vec4 kNoVertex(0.000001f, 0.0f, 0.0f, 0.0f);

float MeanVoxelSize(const glm::vec3& voxel) { return (voxel.x + voxel.y + voxel.z) * 0.33333334f; }

glm::vec3 ReadVoxelSize(const ProjectIO::DBAccessor& db) {
  return db.GetValueOrDefault("voxelSize", glm::vec3(1.0f));
}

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

// Room for the records under a prefix, from the size they take in the
// database. Stored records are never smaller than bytesPerRecord, so the
// guess errs high; reserved room that is never written costs no memory. It is
// capped, so a wrong size asks for nothing large.
size_t CapacityHint(const ProjectIO::DBAccessor& db, const std::string& prefix, size_t bytesPerRecord) {
  constexpr uint64_t kMostRecords = uint64_t(1) << 24;
  leveldb::DB* raw = db.GetDB();
  if (!raw || prefix.empty()) return 0;
  std::string limit = prefix;
  ++limit.back();  // the prefix ends with ':'
  const leveldb::Range range(prefix, limit);
  uint64_t bytes = 0;
  raw->GetApproximateSizes(&range, 1, &bytes);
  return size_t(std::min(bytes / bytesPerRecord, kMostRecords));
}

// The positions of the records in ascending key id, equal ids in key order.
std::vector<size_t> NumericOrder(const std::vector<int64_t>& keyIds) {
  std::vector<size_t> order(keyIds.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keyIds[a] < keyIds[b]; });
  return order;
}

// Gathers the vertex records of a load in the numeric order of their key ids
// (keys come in byte order: "10" before "2"). Ids that count up from the
// first key's id with few gaps, as ids written by InsertPoint or read from
// SWC files do, put each record straight into its place; other ids (a key
// below the first one, one too far ahead, an id seen twice) turn the records
// into a list in key order, sorted at the end.
class VertexCollector {
 public:
  // The hint bounds how far ahead of those seen an id may be placed.
  explicit VertexCollector(size_t hint) : m_hint(hint) { ReserveLarge(m_placed, hint); }

  void Add(int64_t keyId, const SWCP::Vertex& v) {
    if (m_direct) {
      if (m_count == 0 && m_placed.empty()) m_base = keyId;
      const uint64_t k = uint64_t(keyId) - uint64_t(m_base);
      if (keyId >= m_base && k < Reach()) {
        if (k >= m_placed.size()) {
          m_placed.resize(size_t(k + 1));
          m_present.resize(size_t(k + 1), 0);
        }
        if (!m_present[size_t(k)]) {
          m_present[size_t(k)] = 1;
          m_placed[size_t(k)] = v;
          ++m_count;
          return;
        }
      }
      ToList();
    }
    m_keyIds.push_back(keyId);
    m_list.push_back(v);
  }

  std::vector<int64_t> KeyIds() const {
    if (!m_direct) return m_keyIds;
    std::vector<int64_t> ids;
    for (size_t k = 0; k < m_present.size(); ++k)
      if (m_present[k]) ids.push_back(int64_t(uint64_t(m_base) + k));
    return ids;
  }

  // The records in numeric key order; the collector is used up.
  std::vector<SWCP::Vertex> Take() {
    if (m_direct) {
      size_t kept = 0;
      for (size_t k = 0; k < m_placed.size(); ++k) {
        if (!m_present[k]) continue;
        if (kept != k) m_placed[kept] = m_placed[k];
        ++kept;
      }
      m_placed.resize(kept);
      return std::move(m_placed);
    }
    std::vector<SWCP::Vertex> sorted;
    ReserveLarge(sorted, m_list.size());
    for (const size_t position : NumericOrder(m_keyIds)) sorted.push_back(m_list[position]);
    return sorted;
  }

 private:
  uint64_t Reach() const { return 2 * uint64_t(std::max(m_hint, m_count)) + 4096; }

  void ToList() {
    m_direct = false;
    m_keyIds.reserve(m_count);
    m_list.reserve(m_count);
    for (size_t k = 0; k < m_placed.size(); ++k) {
      if (!m_present[k]) continue;
      m_keyIds.push_back(int64_t(uint64_t(m_base) + k));
      m_list.push_back(m_placed[k]);
    }
    std::vector<SWCP::Vertex>().swap(m_placed);
    std::vector<uint8_t>().swap(m_present);
  }

  size_t m_hint;
  bool m_direct = true;
  int64_t m_base = 0;
  size_t m_count = 0;
  std::vector<SWCP::Vertex> m_placed;  // by key id - m_base
  std::vector<uint8_t> m_present;
  std::vector<int64_t> m_keyIds;  // by position in m_list
  std::vector<SWCP::Vertex> m_list;
};

using SWCP::detail::Link;
using SWCP::detail::LinkList;

}  // namespace

// Per-position marks of the repaint walks, kept between deletions; a new
// stamp starts a walk without clearing them.
struct SWCManager::WalkMarks {
  // Marks for count positions; returns the stamp of a new walk.
  uint32_t Start(size_t count) {
    if (left.size() < count) {
      left.resize(count, 0);
      leftFrom.resize(count, 0);
    }
    if (++stamp == 0) {
      std::fill(left.begin(), left.end(), 0);
      stamp = 1;
    }
    return stamp;
  }
  uint32_t stamp = 0;
  // == stamp: the walk reached the vertex and took it out of its component
  // leftFrom (until the member lists are cut).
  std::vector<uint32_t> left;
  std::vector<int64_t> leftFrom;
};

SWCManager::SWCManager()
    : m_loopControl(ConfigManager::GetVariable<bool>("loopControl")),
      m_componentColoring(ConfigManager::GetVariable<bool>("componentColoring")),
      m_walkMarks(std::make_unique<WalkMarks>()) {}

SWCManager::~SWCManager() = default;

int SWCManager::FindIndex(int64_t id) const {
  const int position = m_indexById.Find(id);
  if (position < 0 || static_cast<size_t>(position) >= m_graph.vertices.size()) return -1;
  return position;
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

  // The edge records are read on a second thread while this one reads the
  // vertex records: the two scans are independent, and reading them is most
  // of a load.
  std::vector<SWCP::Edge> edges;
  const auto readEdges = [&] {
    ReserveLarge(edges, CapacityHint(db, experiment + "::edge::", 8));
    for (ProjectIO::DBIterator it(db, (experiment + "::edge::").c_str()); it.IsValid(); it.Next()) {
      const std::string_view key = it.GetKeyView();
      const std::string_view value = it.GetValueView();
      if (value.empty() || !HasSize(key, value, kEdgeRecordSize)) continue;
      edges.emplace_back(Load<int64_t>(value.data()), Load<int64_t>(value.data() + 8));
    }
  };
  std::exception_ptr edgeFailure;  // rethrown here once the reader has ended
  std::thread edgeReader = Platform::StartThread("vx-traceedges", [&] {
    try {
      readEdges();
    } catch (...) {
      edgeFailure = std::current_exception();
    }
  });
  if (!edgeReader.joinable()) readEdges();  // no thread to be had: one after the other
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{edgeReader};

  VertexCollector collector(CapacityHint(db, experiment + "::swcVertices::", 24));
  for (ProjectIO::DBIterator it(db, (experiment + "::swcVertices::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    int64_t keyId = 0;
    if (value.empty() || !KeyId(key, keyId) || !HasSize(key, value, kVertexRecordSize)) continue;
    collector.Add(keyId, DecodeVertex(value));
  }
  if (!migrationStored) {
    // The converted vertices are used from memory this time.
    std::unordered_set<int64_t> stored;
    for (const int64_t keyId : collector.KeyIds()) stored.insert(keyId);
    for (const SWCP::Vertex& v : migrated)
      if (!stored.count(v.id)) collector.Add(v.id, v);
  }
  std::map<int64_t, int> sections;
  for (ProjectIO::DBIterator it(db, (experiment + "::sectionMapping::").c_str()); it.IsValid(); it.Next()) {
    const std::string_view key = it.GetKeyView();
    const std::string_view value = it.GetValueView();
    if (value.empty() || !HasSize(key, value, kSectionRecordSize)) continue;
    sections[Load<int64_t>(value.data())] = Load<int32_t>(value.data() + 8);
  }

  if (edgeReader.joinable()) edgeReader.join();
  if (edgeFailure) std::rethrow_exception(edgeFailure);
  std::vector<SWCP::Vertex> vertices = collector.Take();
  for (SWCP::Vertex& v : vertices) {
    v.visited = false;
    v.x *= voxel.x;
    v.y *= voxel.y;
    v.z *= voxel.z;
    v.radius *= mean;
  }

  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_db = db;
    m_graph.rootIDs.clear();
    m_graph.meta.clear();
    // The old lists go with the locals, after the lock.
    m_graph.vertices.swap(vertices);
    m_graph.edges.swap(edges);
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
  m_indexById.Build(vertices);
  ReserveLarge(m_componentOf, vertices.size());
  m_componentOf.resize(vertices.size(), 0);

  // Edges whose two ends are vertices, by position.
  m_edgeIndices.clear();
  ReserveLarge(m_edgeIndices, m_graph.edges.size());
  std::vector<uint32_t> degree(vertices.size(), 0);
  for (const SWCP::Edge& edge : m_graph.edges) {
    const int child = m_indexById.Find(edge.idChild);
    const int parent = m_indexById.Find(edge.idParent);
    if (child < 0 || parent < 0) continue;
    if (m_edgeIndices.size() == size_t(std::numeric_limits<int32_t>::max())) {
      LOG_WITH_POSITION(LOG_ERROR, "The trace has more edges than can be indexed; the rest are not drawn");
      break;
    }
    m_edgeIndices.emplace_back(child, parent);
    ++degree[static_cast<size_t>(child)];
    ++degree[static_cast<size_t>(parent)];
  }

  m_adjacency.clear();
  ReserveLarge(m_adjacency, vertices.size());
  m_adjacency.resize(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) m_adjacency[i].reserve(degree[i]);
  for (size_t e = 0; e < m_edgeIndices.size(); ++e) {
    const auto [child, parent] = m_edgeIndices[e];
    m_adjacency[static_cast<size_t>(child)].push_back({int32_t(e), int32_t(parent)});
    m_adjacency[static_cast<size_t>(parent)].push_back({int32_t(e), int32_t(child)});
  }
}

void SWCManager::ComputeComponents() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Numbers start afresh, so the old lists go too (a rerun must not append
  // to them).
  m_componentCount = 0;
  m_componentMembers.clear();
  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  m_componentOf.assign(vertices.size(), 0);

  // The walk of DfsComponentPainter over positions: nothing has a component
  // yet, so a vertex is visited once it is reached and none has one to leave.
  // The walk itself only follows links and marks a bitmap, and notes the
  // positions it reaches; ids and numbers are filled in afterwards, where
  // their reads do not wait on each other. The start's own id is skipped by
  // being marked, unless another vertex has that id too.
  const bool twins = m_indexById.size() != vertices.size();
  std::vector<uint64_t> reached((vertices.size() + 63) / 64, 0);
  const auto mark = [&](size_t position) {
    uint64_t& word = reached[position / 64];
    const uint64_t bit = uint64_t(1) << (position % 64);
    const bool before = (word & bit) != 0;
    word |= bit;
    return before;
  };
  std::vector<int32_t> walk;  // positions in walk order, one component after another
  ReserveLarge(walk, vertices.size());
  std::vector<size_t> ends;  // where each component's part of the walk ends
  struct Frame {
    int32_t position;
    uint32_t next;
  };
  std::vector<Frame> stack;
  const LinkList* const adjacency = m_adjacency.data();
  for (size_t start = 0; start < vertices.size(); ++start) {
    if (mark(start)) continue;
    walk.push_back(int32_t(start));
    const int64_t excluded = vertices[start].id;
    stack.push_back({int32_t(start), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const LinkList& links = adjacency[top.position];
      if (top.next == links.size()) {
        stack.pop_back();
        continue;
      }
      const size_t other = static_cast<size_t>(links[top.next++].other);
      if ((reached[other / 64] >> (other % 64)) & 1) continue;
      if (twins && vertices[other].id == excluded) continue;
      mark(other);
      walk.push_back(int32_t(other));
      stack.push_back({int32_t(other), 0});
    }
    ends.push_back(walk.size());
  }

  size_t begin = 0;
  for (const size_t end : ends) {
    const int64_t component = ++m_componentCount;
    std::vector<int64_t> members(end - begin);
    for (size_t k = begin; k < end; ++k) {
      const size_t position = static_cast<size_t>(walk[k]);
      members[k - begin] = vertices[position].id;
      m_componentOf[position] = component;
    }
    m_componentMembers.emplace_hint(m_componentMembers.end(), component, std::move(members));
    begin = end;
  }
}

void SWCManager::DfsComponentPainter(SWCP::Vertex start, std::map<int64_t, bool>& visited, int64_t component,
                                     int64_t excludedId) {
  const int position = FindIndex(start.id);
  if (position < 0) {
    m_componentMembers[component];
    return;
  }
  PaintFrom(position, component, excludedId, *m_walkMarks, &visited);
}

void SWCManager::PaintFrom(int start, int64_t component, int64_t excludedId, WalkMarks& marks,
                           std::map<int64_t, bool>* visitedById) {
  const std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
  const uint32_t stamp = marks.Start(vertices.size());
  std::vector<int64_t>& joined = m_componentMembers[component];
  const size_t joinedBefore = joined.size();
  // The components members leave; their lists are cut after the walk, in one
  // pass each: removing members one by one costs a scan of the list each.
  std::vector<int64_t> froms;

  struct Frame {
    int32_t position;
    uint32_t next;
  };
  std::vector<Frame> stack{{int32_t(start), 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const LinkList& links = m_adjacency[static_cast<size_t>(top.position)];
    if (top.next == links.size()) {
      stack.pop_back();
      continue;
    }
    const size_t other = static_cast<size_t>(links[top.next++].other);
    const int64_t n = vertices[other].id;
    if (n == excludedId) continue;
    if (visitedById) {
      bool& seen = (*visitedById)[n];
      if (seen) continue;
      seen = true;
    } else if (marks.left[other] == stamp) {
      continue;
    }
    int64_t& present = m_componentOf[other];
    marks.left[other] = stamp;
    marks.leftFrom[other] = present;
    if (std::find(froms.begin(), froms.end(), present) == froms.end()) froms.push_back(present);
    joined.push_back(n);
    present = component;
    stack.push_back({int32_t(other), 0});
  }

  for (const int64_t from : froms) {
    const auto list = m_componentMembers.find(from);
    if (list == m_componentMembers.end()) continue;
    // Only members that were there before the walk leave (the first
    // occurrence of each, as removing them one at a time would).
    std::vector<int64_t>& members = list->second;
    const size_t limit = from == component ? joinedBefore : members.size();
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i < limit) {
        const int position = FindIndex(members[i]);
        if (position >= 0 && marks.left[size_t(position)] == stamp && marks.leftFrom[size_t(position)] == from) {
          marks.left[size_t(position)] = 0;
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
    const int position = FindIndex(id);
    if (position >= 0) m_componentOf[static_cast<size_t>(position)] = into;
    target.push_back(id);
  }
  // Every new point brings a component of its own, so a merged-away list is
  // dropped rather than kept empty: the map grows with the components, not
  // with the points ever inserted.
  m_componentMembers.erase(from);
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
  return InsertVertex(position, radius, type, true);
}

int64_t SWCManager::InsertPointAt(glm::vec3 tracePosition, int type) {
  return InsertVertex(tracePosition, 1.0f, type, false);
}

int64_t SWCManager::InsertVertex(glm::vec3 position, float radius, int type, bool projectSpace) {
  SWCP::Vertex vertex;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const glm::vec4 local =
        projectSpace ? glm::inverse(m_transform) * glm::vec4(position, 1.0f) : glm::vec4(position, 1.0f);
    int64_t id = 0;
    if (!m_indexById.empty()) {
      const int64_t largest = m_indexById.Largest();
      if (largest == std::numeric_limits<int64_t>::max()) {
        LOG_WITH_POSITION(LOG_ERROR, "InsertPoint: the largest vertex id leaves no id above it");
        return -1;
      }
      id = largest + 1;
    }
    vertex = SWCP::Vertex(id, type, local.x, local.y, local.z, radius);
    vertex.visited = true;
    m_indexById.Set(id, static_cast<int>(m_graph.vertices.size()));
    m_graph.vertices.push_back(vertex);
    m_adjacency.emplace_back();
    // A component of its own at once, as the next load would give it: the
    // component exports hold the point before any edge joins it.
    const int64_t component = ++m_componentCount;
    m_componentOf.push_back(component);
    m_componentMembers[component].push_back(id);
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
    int64_t& ca = m_componentOf[static_cast<size_t>(positionA)];
    int64_t& cb = m_componentOf[static_cast<size_t>(positionB)];
    if (ca == 0 && cb == 0) {
      const int64_t c = ++m_componentCount;
      cb = c;
      ca = c;
      std::vector<int64_t>& members = m_componentMembers[c];
      members.push_back(b);
      members.push_back(a);
    } else if (ca == 0) {
      ca = cb;
      m_componentMembers[cb].push_back(a);
    } else if (cb == 0) {
      cb = ca;
      m_componentMembers[ca].push_back(b);
    } else if (ca == cb) {
      if (m_loopControl) return;  // the edge would close a loop
    } else if (m_componentMembers[cb].size() < m_componentMembers[ca].size()) {
      MergeComponents(cb, ca);
    } else {
      MergeComponents(ca, cb);
    }
    m_graph.edges.emplace_back(b, a);
    // (child position, parent position), as RebuildIndexes gives.
    m_edgeIndices.emplace_back(positionA, positionB);
    const int32_t edge = int32_t(m_edgeIndices.size() - 1);
    m_adjacency[static_cast<size_t>(positionA)].push_back({edge, positionB});
    m_adjacency[static_cast<size_t>(positionB)].push_back({edge, positionA});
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
    std::vector<SWCP::Vertex>& vertices = m_graph.vertices;
    std::vector<SWCP::Edge>& edges = m_graph.edges;
    // With every edge indexed and every id once, the derived state is
    // repaired where the deletion touches it; otherwise (edges naming absent
    // ids, which a new point may bring to life) it is rebuilt at the end.
    const bool repair = m_edgeIndices.size() == edges.size() && m_indexById.size() == vertices.size();

    const size_t i = static_cast<size_t>(index);
    std::vector<int64_t> neighbours;
    std::vector<int32_t> ownEdges;
    for (const Link& link : m_adjacency[i]) {
      neighbours.push_back(vertices[static_cast<size_t>(link.other)].id);
      ownEdges.push_back(link.edge);
    }
    const int64_t component = m_componentOf[i];

    // The edges leave the lists of their other ends, which keep their order.
    for (const Link& link : m_adjacency[i]) {
      if (static_cast<size_t>(link.other) == i) continue;
      LinkList& list = m_adjacency[static_cast<size_t>(link.other)];
      for (Link* at = list.begin(); at != list.end(); ++at) {
        if (at->edge == link.edge) {
          list.erase(at);
          break;
        }
      }
    }
    m_adjacency[i].clear();

    // Each edge of the vertex is replaced by the last edge, as a walk from the
    // front of the list would do it.
    std::vector<size_t> reordered;  // positions whose lists name a moved edge
    if (repair) {
      std::sort(ownEdges.begin(), ownEdges.end());
      ownEdges.erase(std::unique(ownEdges.begin(), ownEdges.end()), ownEdges.end());
      while (!ownEdges.empty()) {
        const size_t at = static_cast<size_t>(ownEdges.front());
        const size_t last = edges.size() - 1;
        removedEdges.push_back(edges[at]);
        if (at != last) {
          edges[at] = edges[last];
          m_edgeIndices[at] = m_edgeIndices[last];
          if (static_cast<size_t>(ownEdges.back()) == last) {
            ownEdges.pop_back();  // another edge of the vertex moved in: it is looked at next
          } else {
            ownEdges.erase(ownEdges.begin());
            for (const int64_t end : {m_edgeIndices[at].first, m_edgeIndices[at].second}) {
              for (Link& link : m_adjacency[static_cast<size_t>(end)])
                if (static_cast<size_t>(link.edge) == last) link.edge = int32_t(at);
              reordered.push_back(static_cast<size_t>(end));
            }
          }
        } else {
          ownEdges.erase(ownEdges.begin());
        }
        edges.pop_back();
        m_edgeIndices.pop_back();
      }
    } else {
      for (size_t e = 0; e < edges.size();) {
        if (edges[e].idParent == id || edges[e].idChild == id) {
          removedEdges.push_back(edges[e]);
          edges[e] = edges.back();
          edges.pop_back();
        } else {
          ++e;
        }
      }
    }

    // The last vertex moves into the freed slot.
    const size_t last = vertices.size() - 1;
    if (i != last) {
      vertices[i] = vertices[last];
      m_adjacency[i] = std::move(m_adjacency[last]);
      m_componentOf[i] = m_componentOf[last];
      m_indexById.Set(vertices[i].id, static_cast<int>(i));
      for (Link& link : m_adjacency[i]) {
        if (static_cast<size_t>(link.other) == last) {
          link.other = int32_t(i);  // an edge from the vertex to itself
        } else {
          for (Link& back : m_adjacency[static_cast<size_t>(link.other)])
            if (static_cast<size_t>(back.other) == last) back.other = int32_t(i);
        }
        if (repair) {
          std::pair<int64_t, int64_t>& ends = m_edgeIndices[static_cast<size_t>(link.edge)];
          if (static_cast<size_t>(ends.first) == last) ends.first = int64_t(i);
          if (static_cast<size_t>(ends.second) == last) ends.second = int64_t(i);
        }
      }
      for (size_t& position : reordered)
        if (position == last) position = i;
    }
    vertices.pop_back();
    m_adjacency.pop_back();
    m_componentOf.pop_back();
    m_indexById.Erase(id);

    RemoveFirstMember(component, id);

    // Each neighbour but the last starts a component of its own with what it
    // still reaches; the last keeps the old number with the rest.
    if (neighbours.size() > 1) {
      for (size_t k = 0; k + 1 < neighbours.size(); ++k) {
        const int64_t n = neighbours[k];
        const int position = FindIndex(n);
        if (position < 0) continue;  // a loop edge of the deleted vertex itself
        int64_t& present = m_componentOf[static_cast<size_t>(position)];
        RemoveFirstMember(present, n);
        const int64_t c = ++m_componentCount;
        present = c;
        m_componentMembers[c].push_back(n);
        PaintFrom(position, c, id, *m_walkMarks, nullptr);
      }
    }

    if (repair) {
      // Lists that name a moved edge take the edge order again.
      for (const size_t position : reordered) {
        LinkList& list = m_adjacency[position];
        std::stable_sort(list.begin(), list.end(), [](const Link& a, const Link& b) { return a.edge < b.edge; });
      }
    } else {
      RebuildIndexes();
    }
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
