// KDTree: a k-d tree over points of one common dimension, answering radius
// queries. A point's index is its position in the list the tree was built
// from. Immutable after construction, so concurrent queries are safe.
//
// The tree is implicit: the points sit in one flat array in tree order, the
// node of a range being its median, so a query walks plain memory.
#pragma once

#include <cstddef>
#include <vector>

class KDTree {
 public:
  using Point = std::vector<double>;

  // Points of differing dimensions make a tree that finds nothing.
  explicit KDTree(const std::vector<Point>& points);

  // Points within radius of query (the boundary included). A query of
  // another dimension than the tree's points finds nothing.
  std::vector<size_t> NeighborIndices(const Point& query, double radius) const;
  std::vector<Point> NeighborPoints(const Point& query, double radius) const;

 private:
  void Build(const std::vector<Point>& points, std::vector<size_t>& order, size_t begin, size_t end, size_t axis);
  // Tree-order positions of the points within the radius.
  void Search(const Point& query, double radiusSquared, std::vector<size_t>& found) const;

  size_t m_dimension = 0;
  std::vector<double> m_coordinates;  // tree order, m_dimension each
  std::vector<size_t> m_indices;      // tree order: position in the list built from
};
