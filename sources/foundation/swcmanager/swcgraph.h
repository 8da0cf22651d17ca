// SWCP::Graph: a neuron-trace graph as readers hand it to the SWC manager.
//
// Plain values; vertex ids and edge ends are the ids of the vertices.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace SWCP {

struct Vertex {
  int64_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  float radius = 0.0f;
  int32_t type = 0;
  bool flag = false;
};

struct Graph {
  std::vector<int64_t> rootIds;
  std::vector<Vertex> vertices;
  std::vector<std::pair<int64_t, int64_t>> edges;
  std::vector<std::string> meta;  // comment lines
};

}  // namespace SWCP
