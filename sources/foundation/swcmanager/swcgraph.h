// SWCP: the neuron-trace types every part of the system passes around (the
// SWC reader and writer, the trace manager, the volume readers that hold
// traces, imports and exports).
//
// Plain values. Edge ends are vertex ids; an edge may name an id that no
// vertex of the graph has (readers keep such edges, writers skip them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SWCP {

struct Vertex {
  Vertex() = default;
  Vertex(int64_t id, int32_t type, double x, double y, double z, float radius)
      : id(id), x(x), y(y), z(z), radius(radius), type(type), visited(false) {}

  int64_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  float radius = 0.0f;
  int32_t type = 0;
  bool visited = false;  // a proofreading mark

  bool operator==(const Vertex&) const = default;
};

struct Edge {
  Edge() = default;
  Edge(int64_t idParent, int64_t idChild) : idParent(idParent), idChild(idChild) {}

  int64_t idParent = 0;
  int64_t idChild = 0;

  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::vector<int64_t> rootIDs;  // ids read with parent -1, in file order
  std::vector<Vertex> vertices;
  std::vector<Edge> edges;
  std::vector<std::string> meta;  // comment lines without "#" and line break
};

}  // namespace SWCP
