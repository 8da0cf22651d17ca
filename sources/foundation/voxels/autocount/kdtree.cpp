#include "foundation/voxels/autocount/kdtree.h"

#include <algorithm>

KDTree::KDTree(const std::vector<Point>& points) {
  std::vector<Entry> entries;
  entries.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) entries.emplace_back(points[i], i);
  m_dimension = points.empty() ? 0 : points.front().size();
  m_root = Build(entries.begin(), entries.end(), 0, m_dimension);
}

std::shared_ptr<KDTree::Node> KDTree::Build(std::vector<Entry>::iterator begin, std::vector<Entry>::iterator end,
                                            size_t axis, size_t dimension) {
  auto node = std::make_shared<Node>();
  const ptrdiff_t n = end - begin;
  if (n <= 0 || dimension == 0) return node;
  const auto median = begin + n / 2;
  // Only the median's place matters, so a selection replaces the full sort.
  if (n > 1)
    std::nth_element(begin, median, end,
                     [axis](const Entry& a, const Entry& b) { return a.first[axis] < b.first[axis]; });
  const size_t next = (axis + 1) % dimension;
  node->point = median->first;
  node->index = median->second;
  node->left = Build(begin, median, next, dimension);
  node->right = Build(median + 1, end, next, dimension);
  return node;
}

void KDTree::Search(const Node* node, const Point& query, double radiusSquared, size_t axis,
                    std::vector<const Node*>& found) const {
  while (node && !node->point.empty()) {
    double distance = 0.0;
    for (size_t i = 0; i < m_dimension; ++i) {
      const double d = node->point[i] - query[i];
      distance += d * d;
    }
    if (distance <= radiusSquared) found.push_back(node);
    const double diff = node->point[axis] - query[axis];
    const Node* nearSide = diff > 0.0 ? node->left.get() : node->right.get();
    const Node* farSide = diff > 0.0 ? node->right.get() : node->left.get();
    const size_t next = (axis + 1) % m_dimension;
    if (radiusSquared >= diff * diff) Search(farSide, query, radiusSquared, next, found);
    node = nearSide;
    axis = next;
  }
}

std::vector<size_t> KDTree::NeighborIndices(const Point& query, double radius) const {
  std::vector<const Node*> found;
  if (query.size() == m_dimension && m_dimension > 0) Search(m_root.get(), query, radius * radius, 0, found);
  std::vector<size_t> out;
  out.reserve(found.size());
  for (const Node* node : found) out.push_back(node->index);
  return out;
}

std::vector<KDTree::Point> KDTree::NeighborPoints(const Point& query, double radius) const {
  std::vector<const Node*> found;
  if (query.size() == m_dimension && m_dimension > 0) Search(m_root.get(), query, radius * radius, 0, found);
  std::vector<Point> out;
  out.reserve(found.size());
  for (const Node* node : found) out.push_back(node->point);
  return out;
}
