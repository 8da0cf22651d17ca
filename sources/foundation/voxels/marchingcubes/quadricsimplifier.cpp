/*
 * Copies a mesh into vertex, triangle and reference lists, merges the two ends of cheap edges, and
 * writes the survivors back. Everything is linked by index: a vertex's tstart and tcount select a
 * range of refs, and each ref names a triangle and the corner that vertex holds in it. Build must
 * come first, since Simplify works on the lists it fills. Simplify then has RebuildAdjacency
 * prepare quadrics, normals, errors and borders before any edge is tried, and ends with Compact,
 * so that WriteTo copies gapless lists.
 */
#include "foundation/voxels/marchingcubes/quadricsimplifier.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <glm/geometric.hpp>

#include "foundation/memorymanagement/largebuffer.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "qxframework/qxassert.h"

namespace {

constexpr size_t kIntMax = static_cast<size_t>(std::numeric_limits<int>::max());

// A zero vector stays zero: degenerate triangles and coincident points give
// no direction rather than NaN, which would spread through the quadrics.
glm::vec3 Normalised(const glm::vec3& v) {
  // An overflowed or NaN length fails the isfinite test and also gives the zero vector.
  const float length = glm::length(v);
  return length > 0.0f && std::isfinite(length) ? v / length : glm::vec3(0.0f);
}

}  // namespace

bool QuadricSimplifier::Build(const MCMesh& mesh) {
  triangles.clear();
  vertices.clear();
  refs.clear();
  // refs holds three entries per triangle and is indexed by int.
  if (mesh.vertices.size() > kIntMax || mesh.indices.size() > kIntMax || mesh.indices.size() % 3 != 0) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh not simplified: %zu vertices and %zu indices are too many",
                      mesh.vertices.size(), mesh.indices.size());
    return false;
  }
  if (!mesh.IndicesValid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh not simplified: an index names no vertex");
    return false;
  }
  ReserveLarge(vertices, mesh.vertices.size());
  vertices.resize(mesh.vertices.size());
  for (size_t i = 0; i < mesh.vertices.size(); ++i) vertices[i].p = mesh.vertices[i].position;
  ReserveLarge(triangles, mesh.indices.size() / 3);
  triangles.resize(mesh.indices.size() / 3);
  // Collapses append to the references between rebuilds.
  ReserveLarge(refs, mesh.indices.size() * 2);
  // The casts lose nothing: indices have been checked against a vertex count of at most kIntMax.
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) triangles[t].v[k] = static_cast<int>(mesh.indices[3 * t + k]);
  }
  return true;
}

void QuadricSimplifier::WriteTo(MCMesh& mesh) const {
  mesh.vertices.assign(vertices.size(), MCVertex());
  for (size_t i = 0; i < vertices.size(); ++i) mesh.vertices[i].position = vertices[i].p;
  MCIndexList indices(triangles.size() * 3);
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) indices[3 * t + k] = static_cast<uint64_t>(triangles[t].v[k]);
  }
  mesh.indices.swap(indices);
  mesh.hasNormals = false;
  // Components found before no longer match the triangles.
  mesh.componentRoots.clear();
  mesh.componentVertexCounts.clear();
  mesh.componentTriangleCounts.clear();
  mesh.triangleComponents.clear();
}

// Looks for the point where the gradient of the summed quadric is zero, by Cramer's rule: det
// belongs to the 3 x 3 block 0 1 2, 1 4 5, 2 5 7, and the other determinants replace one column
// with 3, 6, 8. Without a unique solution, as when all planes are z = 0 and det is 0, the choice
// is between the two ends and the midpoint. Border edges take that path too, which keeps the
// merged vertex on the edge.
double QuadricSimplifier::EdgeError(int i0, int i1, glm::vec3& p) const {
  const Vertex& a = vertices[i0];
  const Vertex& b = vertices[i1];
  const SymmetricMatrix q = a.q + b.q;
  const bool border = a.border && b.border;
  const double det = q.Det(0, 1, 2, 1, 4, 5, 2, 5, 7);
  if (det != 0 && !border) {
    p.x = static_cast<float>(-1 / det * q.Det(1, 2, 3, 4, 5, 6, 5, 7, 8));
    p.y = static_cast<float>(1 / det * q.Det(0, 2, 3, 1, 5, 6, 2, 7, 8));
    p.z = static_cast<float>(-1 / det * q.Det(0, 1, 3, 1, 4, 6, 2, 5, 8));
    return q.Error(p.x, p.y, p.z);
  }
  const glm::vec3 mid = (a.p + b.p) / 2.0f;
  const double e1 = q.Error(a.p.x, a.p.y, a.p.z);
  const double e2 = q.Error(b.p.x, b.p.y, b.p.z);
  const double e3 = q.Error(mid.x, mid.y, mid.z);
  const double error = std::min(e1, std::min(e2, e3));
  // Later matches win: on ties the midpoint, then the second end.
  if (e1 == error) p = a.p;
  if (e2 == error) p = b.p;
  if (e3 == error) p = mid;
  return error;
}

// Caches errors only and discards the position; Simplify calls EdgeError again for the edge it
// collapses. It must rerun whenever a corner's position or quadric changes.
void QuadricSimplifier::SetErrors(Triangle& t) const {
  glm::vec3 p;
  for (int j = 0; j < 3; ++j) t.err[j] = EdgeError(t.v[j], t.v[(j + 1) % 3], p);
  t.err[3] = std::min(t.err[0], std::min(t.err[1], t.err[2]));
}

// Changes nothing but the flags, so a refused collapse needs no undoing. Flags are indexed by
// position in v's range of refs, and Reattach reads them the same way.
bool QuadricSimplifier::Flipped(const glm::vec3& p, int other, int v, std::vector<int>& deleted) const {
  const Vertex& vertex = vertices[v];
  for (int k = 0; k < vertex.tcount; ++k) {
    const Ref& r = refs[static_cast<size_t>(vertex.tstart) + k];
    const Triangle& t = triangles[r.tid];
    if (t.deleted) continue;
    const int s = r.tvertex;
    const int id1 = t.v[(s + 1) % 3];
    const int id2 = t.v[(s + 2) % 3];
    if (id1 == other || id2 == other) {
      deleted[k] = 1;
      continue;
    }
    const glm::vec3 d1 = Normalised(vertices[id1].p - p);
    const glm::vec3 d2 = Normalised(vertices[id2].p - p);
    // 0.999 is the cosine of about 2.6 degrees: a thinner corner at p, or one nearly straight,
    // refuses the collapse.
    if (std::fabs(glm::dot(d1, d2)) > 0.999f) return true;
    deleted[k] = 0;
    const glm::vec3 n = Normalised(glm::cross(d1, d2));
    // Refuses a turn of more than about 78 degrees from t.n. That normal is set in pass 0 and not
    // updated by collapses, so small turns cannot add up unnoticed. A neighbour lying exactly at p
    // yields a zero normal and is refused here, as 0 < 0.2.
    if (glm::dot(n, t.n) < 0.2f) return true;
  }
  return false;
}

// Moves the surviving triangles of v to i0 and appends their references, so one call per end
// leaves i0's new fan contiguous at the tail of refs.
void QuadricSimplifier::Reattach(int i0, int v, const std::vector<int>& deleted, int& deletedTriangles) {
  const int tstart = vertices[v].tstart;
  const int tcount = vertices[v].tcount;
  for (int k = 0; k < tcount; ++k) {
    // Copied, not referenced: the push_back below may reallocate refs.
    const Ref r = refs[static_cast<size_t>(tstart) + k];
    Triangle& t = triangles[r.tid];
    if (t.deleted) continue;
    if (deleted[k]) {
      t.deleted = 1;
      ++deletedTriangles;
      continue;
    }
    t.v[r.tvertex] = i0;
    // Keeps Simplify from visiting this triangle again in the same pass.
    t.dirty = 1;
    SetErrors(t);
    refs.push_back(r);
  }
}

void QuadricSimplifier::RebuildAdjacency(int iteration) {
  if (iteration > 0) {
    size_t kept = 0;
    for (size_t i = 0; i < triangles.size(); ++i) {
      if (!triangles[i].deleted) triangles[kept++] = triangles[i];
    }
    triangles.resize(kept);
  }
  if (iteration == 0) {
    for (Vertex& v : vertices) v.q = SymmetricMatrix();
    for (Triangle& t : triangles) {
      const glm::vec3& p0 = vertices[t.v[0]].p;
      const glm::vec3 n = Normalised(glm::cross(vertices[t.v[1]].p - p0, vertices[t.v[2]].p - p0));
      t.n = n;
      const SymmetricMatrix plane(n.x, n.y, n.z, -static_cast<double>(glm::dot(n, p0)));
      for (int j = 0; j < 3; ++j) vertices[t.v[j]].q += plane;
    }
    // Needs a loop of its own: an edge error is final only when every triangle has added its plane
    // to both ends.
    for (Triangle& t : triangles) SetErrors(t);
  }

  for (Vertex& v : vertices) {
    v.tstart = 0;
    v.tcount = 0;
  }
  for (const Triangle& t : triangles) {
    for (int j = 0; j < 3; ++j) ++vertices[t.v[j]].tcount;
  }
  // Turns counts into range starts, so counts 2, 3, 1 give starts 0, 2, 5. tcount returns to zero
  // to serve as the write cursor of the fill below, which brings it back to the full count.
  int start = 0;
  for (Vertex& v : vertices) {
    v.tstart = start;
    start += v.tcount;
    v.tcount = 0;
  }
  refs.resize(triangles.size() * 3);
  for (size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    for (int j = 0; j < 3; ++j) {
      Vertex& v = vertices[t.v[j]];
      refs[static_cast<size_t>(v.tstart) + v.tcount] = {static_cast<int>(i), j};
      ++v.tcount;
    }
  }

  if (iteration == 0) {
    // An edge used by one triangle only is open: its two ends are counted
    // once among the corners of the first end's triangles.
    std::vector<int> counts, ids;
    for (Vertex& v : vertices) v.border = 0;
    // Four triangles closed around a vertex name each neighbour twice; take one away and two
    // neighbours are named once, becoming border. The flags stay valid after pass 0 because only
    // vertices with equal flags merge.
    for (Vertex& v : vertices) {
      counts.clear();
      ids.clear();
      for (int k = 0; k < v.tcount; ++k) {
        const Triangle& t = triangles[refs[static_cast<size_t>(v.tstart) + k].tid];
        for (int j = 0; j < 3; ++j) {
          const int id = t.v[j];
          size_t at = 0;
          while (at < ids.size() && ids[at] != id) ++at;
          if (at == ids.size()) {
            ids.push_back(id);
            counts.push_back(1);
          } else {
            ++counts[at];
          }
        }
      }
      for (size_t at = 0; at < ids.size(); ++at) {
        if (counts[at] == 1) vertices[ids[at]].border = 1;
      }
    }
  }
}

void QuadricSimplifier::Simplify(int target, double aggressiveness, bool verbose) {
  for (Triangle& t : triangles) t.deleted = 0;
  int deletedTriangles = 0;
  // Fixed at the starting size, because deletedTriangles runs over all passes while the list
  // itself shrinks at rebuilds.
  const int triangleCount = static_cast<int>(triangles.size());
  std::vector<int> deleted0, deleted1;
  for (int iteration = 0; iteration < 100; ++iteration) {
    if (triangleCount - deletedTriangles <= target) break;
    if (iteration % 5 == 0) RebuildAdjacency(iteration);
    for (Triangle& t : triangles) t.dirty = 0;
    // Edges below the threshold collapse; it grows every pass.
    const double threshold = 1e-9 * std::pow(static_cast<double>(iteration + 3), aggressiveness);
    if (verbose && iteration % 5 == 0) {
      std::printf("iteration %d - triangles %d threshold %g\n", iteration, triangleCount - deletedTriangles,
                  threshold);
    }
    for (size_t i = 0; i < triangles.size(); ++i) {
      Triangle& t = triangles[i];
      if (t.err[3] > threshold || t.deleted || t.dirty) continue;
      for (int j = 0; j < 3; ++j) {
        if (!(t.err[j] < threshold)) continue;
        const int i0 = t.v[j];
        const int i1 = t.v[(j + 1) % 3];
        Vertex& v0 = vertices[i0];
        Vertex& v1 = vertices[i1];
        // A border vertex never merges with an inner one.
        if (v0.border != v1.border) continue;
        // The new range must stay indexable by int.
        if (refs.size() + static_cast<size_t>(v0.tcount) + static_cast<size_t>(v1.tcount) > kIntMax) continue;
        glm::vec3 p;
        EdgeError(i0, i1, p);
        deleted0.assign(static_cast<size_t>(v0.tcount), 0);
        deleted1.assign(static_cast<size_t>(v1.tcount), 0);
        // Both fans are tested before anything is modified, so skipping here leaves the mesh as it
        // was.
        if (Flipped(p, i1, i0, deleted0) || Flipped(p, i0, i1, deleted1)) continue;
        // Position and quadric must be in place before Reattach, whose SetErrors reads them.
        v0.p = p;
        v0.q = v1.q + v0.q;
        const int tstart = static_cast<int>(refs.size());
        Reattach(i0, i0, deleted0, deletedTriangles);
        Reattach(i0, i1, deleted1, deletedTriangles);
        const int tcount = static_cast<int>(refs.size()) - tstart;
        // Two vertices with 6 triangles each, 2 of them shared, leave 4 + 4 = 8 references, too
        // many for the old 6, so the range moves to the tail. Entries left behind stay unused
        // until the next rebuild.
        if (tcount <= v0.tcount) {
          // Fits the old range: overwrite it in place.
          if (tcount > 0) {
            std::memmove(&refs[static_cast<size_t>(v0.tstart)], &refs[static_cast<size_t>(tstart)],
                         static_cast<size_t>(tcount) * sizeof(Ref));
          }
        } else {
          v0.tstart = tstart;
        }
        v0.tcount = tcount;
        // The triangle held both ends and is now deleted, so its other edges no longer count.
        break;
      }
      if (triangleCount - deletedTriangles <= target) break;
    }
  }
  Compact();
}

// Reuses tcount as a used mark and tstart as the new index, so the reference ranges are void
// afterwards.
void QuadricSimplifier::Compact() {
  for (Vertex& v : vertices) v.tcount = 0;
  size_t kept = 0;
  for (size_t i = 0; i < triangles.size(); ++i) {
    if (triangles[i].deleted) continue;
    triangles[kept] = triangles[i];
    for (int j = 0; j < 3; ++j) vertices[triangles[kept].v[j]].tcount = 1;
    ++kept;
  }
  triangles.resize(kept);
  size_t used = 0;
  for (size_t i = 0; i < vertices.size(); ++i) {
    if (!vertices[i].tcount) continue;
    vertices[i].tstart = static_cast<int>(used);
    // With vertex 1 of 0, 1, 2 unused, vertex 2 gets new index 1 and its position moves to slot 1.
    // Only p moves: tstart must stay at the old index for the remapping below.
    vertices[used].p = vertices[i].p;
    ++used;
  }
  for (Triangle& t : triangles) {
    for (int j = 0; j < 3; ++j) t.v[j] = vertices[t.v[j]].tstart;
  }
  vertices.resize(used);
}
