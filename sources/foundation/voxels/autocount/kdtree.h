// KDTree: a k-d tree over points of one common dimension, answering radius
// queries. A point's index is its position in the list the tree was built
// from. Immutable after construction, so concurrent queries are safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class KDTree {
 public:
  using Point = std::vector<double>;

  struct Node {
    size_t index = 0;
    Point point;  // empty: an empty node
    std::shared_ptr<Node> left;
    std::shared_ptr<Node> right;
  };

  explicit KDTree(const std::vector<Point>& points);

  // Points within radius of query (the boundary included). A query of
  // another dimension than the tree's points finds nothing.
  std::vector<size_t> NeighborIndices(const Point& query, double radius) const;
  std::vector<Point> NeighborPoints(const Point& query, double radius) const;

 private:
  using Entry = std::pair<Point, size_t>;
  static std::shared_ptr<Node> Build(std::vector<Entry>::iterator begin, std::vector<Entry>::iterator end,
                                     size_t axis, size_t dimension);
  void Search(const Node* node, const Point& query, double radiusSquared, size_t axis,
              std::vector<const Node*>& found) const;

  std::shared_ptr<Node> m_root;
  size_t m_dimension = 0;
};
