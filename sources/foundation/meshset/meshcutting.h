// Cutting a surface mesh by a plane into two pieces, and joining two meshes
// into one. Both work on the CPU copies of the meshes only (never the GPU, the
// mesh set or the database) and run on a worker of the mesh manager.
//
// A source's CPU copy holds either its full stride (m_floatsPerVertex words per
// vertex) or four words per vertex (read back from the GPU positions only);
// its index array is the one of the two widths that holds the index count.
// A copy that is missing, shorter than the counts, or indexes past its
// vertices is refused with a log line: the pieces stay empty, the merge
// result stays empty.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

class SurfaceMesh;

// A cutting plane in the coordinates of the mesh's vertices. The normal need
// not be of unit length; it picks the positive side.
struct MeshCutPlane {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f};
};

namespace MeshCutting {

// Fills the two new pieces: the vertices strictly on the normal's side go to
// `positive`, the others (those on the plane too) to `negative`. Straddling
// triangles are split at one new vertex per cut edge, shared by the
// neighbouring triangles of each piece and appended to both pieces; their
// attributes are interpolated along the edge (the colour word byte by byte).
// A piece's bounds hold its source vertices only. A piece gets 32-bit indices
// when its vertex count passes 65535, else 16-bit. False (both pieces empty)
// for a plane without direction or a refused source; a plane that misses the
// mesh leaves one piece empty and answers true.
bool SplitMesh(const SurfaceMesh& source, SurfaceMesh& positive, SurfaceMesh& negative, const MeshCutPlane& plane);

// Rotates the straddling triangle (winding kept) so that its lone corner
// (the only one on its side) comes last; true when that corner is on the
// positive side.
bool OrderLoneVertexLast(const bool positiveSide[3], uint32_t triangle[3]);

// Fills the new mesh `result` with `first` followed by `second`: four words
// per vertex (position and packed normal, taken at each source's own
// stride), the second's indices offset by the first's vertex count, 16-bit
// indices when both sources have them and the sum of vertex counts is at most
// 65535, bounds over the sources' bounds, and its collision mesh. False
// (logged, result empty) for a refused source.
bool MergeMeshes(SurfaceMesh& result, const SurfaceMesh& first, const SurfaceMesh& second);

// MergeMeshes without the collision mesh.
bool MergeMeshArrays(SurfaceMesh& result, const SurfaceMesh& first, const SurfaceMesh& second);

}  // namespace MeshCutting
