/*
 * Answers radius queries by sorting point positions into an implicit balanced tree and walking it
 * with an explicit stack. The constructor lets Build partition an index list around medians, then
 * copies the coordinates in that order. Search repeats the same median and axis arithmetic to find
 * the nodes again, so the two must change together. Its results are tree positions, which the
 * public queries turn into original indices or points.
 */
#include "foundation/voxels/autocount/kdtree.h"

#include <algorithm>
#include <numeric>

KDTree::KDTree(const std::vector<Point>& points) {
  const size_t dimension = points.empty() ? 0 : points.front().size();
  // An empty or mixed list leaves the dimension at 0, which makes Search return at once.
  if (dimension == 0 ||
      !std::all_of(points.begin(), points.end(), [&](const Point& p) { return p.size() == dimension; }))
    return;
  m_dimension = dimension;
  std::vector<size_t> order(points.size());
  std::iota(order.begin(), order.end(), size_t(0));
  Build(points, order, 0, order.size(), 0);
  m_indices = order;
  m_coordinates.resize(points.size() * dimension);
  for (size_t k = 0; k < order.size(); ++k)
    std::copy(points[order[k]].begin(), points[order[k]].end(), m_coordinates.begin() + ptrdiff_t(k * dimension));
}

void KDTree::Build(const std::vector<Point>& points, std::vector<size_t>& order, size_t begin, size_t end,
                   size_t axis) {
  // Recursion takes the left half and the loop goes on with the right, so the depth grows only
  // with the logarithm of the count. Seven points split into 0..2, node 3 and 4..6.
  while (end - begin > 1) {
    const size_t median = begin + (end - begin) / 2;
    // Only the median's place matters, so a selection replaces the full sort.
    std::nth_element(order.begin() + ptrdiff_t(begin), order.begin() + ptrdiff_t(median), order.begin() + ptrdiff_t(end),
                     [&](size_t a, size_t b) { return points[a][axis] < points[b][axis]; });
    const size_t next = axis + 1 == m_dimension ? 0 : axis + 1;
    Build(points, order, begin, median, next);
    begin = median + 1;
    axis = next;
  }
}

void KDTree::Search(const Point& query, double radiusSquared, std::vector<size_t>& found) const {
  if (query.size() != m_dimension || m_dimension == 0 || m_indices.empty()) return;
  struct Range {
    size_t begin;
    size_t end;
    size_t axis;
  };
  // Each node, then the whole subtree across its plane (when the sphere
  // reaches it), then the subtree on the query's side.
  std::vector<Range> stack{{0, m_indices.size(), 0}};
  const double* q = query.data();
  while (!stack.empty()) {
    Range range = stack.back();
    stack.pop_back();
    while (range.begin < range.end) {
      const size_t median = range.begin + (range.end - range.begin) / 2;
      const double* p = m_coordinates.data() + median * m_dimension;
      double distance = 0.0;
      for (size_t i = 0; i < m_dimension; ++i) {
        const double d = p[i] - q[i];
        distance += d * d;
      }
      if (distance <= radiusSquared) found.push_back(median);
      const double diff = p[range.axis] - q[range.axis];
      const size_t next = range.axis + 1 == m_dimension ? 0 : range.axis + 1;
      const Range left{range.begin, median, next};
      const Range right{median + 1, range.end, next};
      // Points equal to the node on this axis may lie on either side of it. With diff = 0 the test
      // below passes for a radius of 0 too, so both sides are visited and no duplicate is missed.
      const Range& nearSide = diff > 0.0 ? left : right;
      const Range& farSide = diff > 0.0 ? right : left;
      // Equality counts, so points exactly on the sphere are reached: radius 2, node at 5 and
      // query at 3 give 4 >= 4.
      if (radiusSquared >= diff * diff && farSide.begin < farSide.end) {
        stack.push_back(nearSide);
        range = farSide;
      } else {
        range = nearSide;
      }
    }
  }
}

std::vector<size_t> KDTree::NeighborIndices(const Point& query, double radius) const {
  std::vector<size_t> found;
  Search(query, radius * radius, found);
  // Search reports tree positions; callers expect positions in the list they passed in.
  for (size_t& k : found) k = m_indices[k];
  return found;
}

std::vector<KDTree::Point> KDTree::NeighborPoints(const Point& query, double radius) const {
  std::vector<size_t> found;
  Search(query, radius * radius, found);
  std::vector<Point> out;
  out.reserve(found.size());
  for (const size_t k : found) {
    // The coordinates are already in tree order, so the position is used without going through
    // m_indices.
    const double* p = m_coordinates.data() + k * m_dimension;
    out.emplace_back(p, p + m_dimension);
  }
  return out;
}
