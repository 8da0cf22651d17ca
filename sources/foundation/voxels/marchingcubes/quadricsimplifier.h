// Edge-collapse simplification of generated meshes by quadric error, in the
// fast form without a priority queue: every pass collapses, in triangle
// order, each edge whose cached error lies below a threshold that grows with
// the pass number. Positions are floats; quadrics and errors doubles.
//
// A simplifier lives for one mesh: Build, Simplify, WriteTo. Between
// reference rebuilds (every fifth pass) collapsed vertices stay in the list
// and the references grow by appending; Compact drops the dead ones.
#pragma once

#include <vector>

#include <glm/vec3.hpp>

struct MCMesh;

// The upper triangle of a symmetric 4 x 4 quadric: row 0 m0..m3, row 1
// m4..m6, row 2 m7 m8, row 3 m9.
struct SymmetricMatrix {
  double m[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  SymmetricMatrix() = default;
  // The quadric of the plane a x + b y + c z + d = 0.
  SymmetricMatrix(double a, double b, double c, double d)
      : m{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d} {}

  double operator[](int i) const { return m[i]; }
  SymmetricMatrix operator+(const SymmetricMatrix& o) const {
    SymmetricMatrix r;
    for (int i = 0; i < 10; ++i) r.m[i] = m[i] + o.m[i];
    return r;
  }
  SymmetricMatrix& operator+=(const SymmetricMatrix& o) {
    for (int i = 0; i < 10; ++i) m[i] += o.m[i];
    return *this;
  }
  // Determinant of the 3 x 3 matrix whose rows are the given elements.
  double Det(int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32, int a33) const {
    return m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] -
           m[a13] * m[a22] * m[a31] - m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
  }
  // The error of the quadric at (x, y, z).
  double Error(double x, double y, double z) const {
    return m[0] * x * x + 2 * m[1] * x * y + 2 * m[2] * x * z + 2 * m[3] * x + m[4] * y * y + 2 * m[5] * y * z +
           2 * m[6] * y + m[7] * z * z + 2 * m[8] * z + m[9];
  }
};

class QuadricSimplifier {
 public:
  struct Triangle {
    int v[3] = {0, 0, 0};
    double err[4] = {0, 0, 0, 0};  // err[j]: edge v[j]-v[j+1]; err[3]: the least
    int deleted = 0;
    int dirty = 0;
    glm::vec3 n{0.0f};
  };
  struct Vertex {
    glm::vec3 p{0.0f};
    int tstart = 0;
    int tcount = 0;
    SymmetricMatrix q;
    int border = 0;  // 1 on an open boundary
  };
  struct Ref {
    int tid = 0;
    int tvertex = 0;  // corner of the triangle
  };

  std::vector<Triangle> triangles;
  std::vector<Vertex> vertices;
  std::vector<Ref> refs;  // refs[tstart .. tstart + tcount - 1] of each vertex

  // Takes the mesh's positions and triangles. False (logged, lists left
  // empty) when its counts do not fit the simplifier's ints or an index
  // names no vertex.
  bool Build(const MCMesh& mesh);
  // Collapses edges until at most `target` triangles remain or 100 passes
  // have run, then compacts. verbose prints a progress line every 5 passes.
  void Simplify(int target, double aggressiveness, bool verbose);
  // Replaces the mesh's vertices (normals zero) and indices by the lists and
  // drops its component data.
  void WriteTo(MCMesh& mesh) const;

  // The error of collapsing edge i0-i1 and the position it collapses to.
  double EdgeError(int i0, int i1, glm::vec3& p) const;
  // True when moving vertex v (collapsing it with `other`) to p would make a
  // triangle of its fan degenerate or turn it over. Fills one flag per
  // reference of v: 1 for the triangles that vanish with the edge.
  bool Flipped(const glm::vec3& p, int other, int v, std::vector<int>& deleted) const;
  // Drops deleted triangles (after pass 0), sets up quadrics, errors and
  // borders (pass 0) and rebuilds the references.
  void RebuildAdjacency(int iteration);
  // Drops deleted triangles and unused vertices, keeping the order of both.
  void Compact();

 private:
  void Reattach(int i0, int v, const std::vector<int>& deleted, int& deletedTriangles);
  void SetErrors(Triangle& t) const;
};
