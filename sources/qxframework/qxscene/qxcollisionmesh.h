// Geometric queries against a triangle mesh on the CPU: where a ray first
// meets it, how many of its triangles a ray crosses (an odd count means the
// origin lies inside a closed surface), whether an axis-aligned box is free
// of it and whether a sphere touches it. The tools pick points on surfaces
// with it, fill masks with the inside of a surface (one ray per voxel) and
// test brushes against surfaces.
//
// The mesh keeps its own vertex and index arrays (taken over by Build) and a
// bounding-volume tree over them. Coordinates are those of the vertex array;
// directions are not normalised, distances are along them in their units.
//
// Triangles with an index out of range make Build (or the first query after
// BuildLater) refuse the whole mesh;
// triangles of zero area or with a non-finite corner never hit or touch.
// Queries on a mesh that is not built (or was refused) answer no hit, clear
// and no touch.
//
// The tree is built on the first query (or Prepare), not by Build: a mesh
// that is never queried costs no tree, and making one stays cheap.
//
// Threads: Build must not overlap anything else on the same mesh. Queries
// keep their state on the stack and allocate nothing: any number of threads
// may query one mesh at once; the first to need the tree builds it while
// the others wait for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/vec3.hpp>

namespace QX {

namespace detail {
struct CollisionModel;  // the tree, private to the implementation
}

class CollisionMesh {
 public:
  CollisionMesh();
  ~CollisionMesh();
  CollisionMesh(const CollisionMesh&) = delete;
  CollisionMesh& operator=(const CollisionMesh&) = delete;

  // Swaps the arrays into the mesh (the caller's vectors receive the mesh's
  // previous arrays, empty for a new mesh) and checks them; the tree over
  // them follows on first need: three floats (x, y, z) per vertex, three
  // vertex indices per triangle. A second Build replaces the first.
  void Build(std::vector<float>& vertices, std::vector<uint32_t>& indices);
  // Fills the two arrays as Build takes them.
  using Source = std::function<void(std::vector<float>& vertices, std::vector<uint32_t>& indices)>;
  // As Build, with the arrays made by `source` only when the tree is first
  // needed, on that thread: a new surface is drawn before its copy for the
  // queries is made. The source must stay valid until then.
  void BuildLater(Source source);
  // Builds the tree now when it is still to be built.
  void Prepare() const;

  // True with the distance of the nearest hit at or in front of the origin
  // (both faces count); false and `distance` untouched otherwise.
  bool RayCast(const glm::vec3& origin, const glm::vec3& direction, float& distance) const;
  // As RayCast, and `count` is the number of triangles the ray crosses.
  bool RayCastCount(const glm::vec3& origin, const glm::vec3& direction, float& distance, int& count) const;
  // Appends the distance of every triangle the ray crosses, in no order
  // (the vector is the only allocation).
  void RayCastHits(const glm::vec3& origin, const glm::vec3& direction, std::vector<float>& distances) const;
  // True when no triangle touches the box between two opposite corners (in any order).
  bool IsBoxClear(const glm::vec3& a, const glm::vec3& b) const;
  // True when some triangle touches the sphere (touching its surface counts).
  bool TouchesSphere(const glm::vec3& centre, float radius) const;


 private:
  void Release();
  // Checks the arrays as given; false (logged) when they cannot be used.
  bool Accept() const;
  // The tree, built first when it is still to be built; null for a mesh with
  // nothing to hit or whose tree failed.
  const detail::CollisionModel* Model() const;
  void BuildTree() const;

  // Written once per Build under m_treeMutex, read after m_treeDone.
  mutable std::unique_ptr<detail::CollisionModel> m_model;
  mutable std::mutex m_treeMutex;
  mutable std::atomic<bool> m_treeDone{true};
  // The arrays as given, each followed by one element of padding while built:
  // the tree's vector loads read up to 16 bytes from the start of the last
  // vertex or triangle.
  mutable std::vector<float> m_vertices;
  mutable std::vector<uint32_t> m_indices;
  mutable size_t m_givenVertexFloats = 0;
  mutable size_t m_givenIndexCount = 0;
  // The arrays still to be made, under m_treeMutex.
  mutable Source m_source;
};

}  // namespace QX
