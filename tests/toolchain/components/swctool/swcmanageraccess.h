// What the tool tests look at inside SWCManager: the graph's lists and the
// proofreading entries (which no public call builds from a trace).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/swcmanager/swcmanager.h"

class SWCManagerTracingTestAccess {
 public:
  explicit SWCManagerTracingTestAccess(SWCManager& manager) : m(manager) {}
  std::vector<SWCP::Vertex>& Vertices() { return m.m_graph.vertices; }
  std::vector<SWCP::Edge>& Edges() { return m.m_graph.edges; }
  std::map<int64_t, SWCManager::ContractedNode>& Contracted() { return m.m_contractedNodes; }
  // A copy taken under the manager's lock: previews write it from workers.
  std::vector<SWCManager::TracePoint> OnTheFly() {
    std::lock_guard<std::mutex> lock(m.m_mutex);
    return m.m_onTheFlyTrace;
  }
  const SWCP::Vertex* Find(int64_t id) {
    for (const SWCP::Vertex& v : m.m_graph.vertices)
      if (v.id == id) return &v;
    return nullptr;
  }

 private:
  SWCManager& m;
};
