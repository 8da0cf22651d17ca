/*
 * Exercises the ray, box and sphere queries of QX::CollisionMesh, first on a cube whose answers
 * can be worked out by hand, then on random queries that a Python script checks. A test hands over
 * vertex and index arrays with Build, or a function that makes them with BuildLater, and then
 * queries; the search tree is made by the first query that needs it or by Prepare. Build trades
 * arrays with its caller, so most tests go through a helper that passes copies. The remaining
 * tests cover empty, refused, degenerate and non-finite input, and threads that share one mesh.
 */
#include "qxframework/qxscene/qxcollisionmesh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using QX::CollisionMesh;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The cube from (-1, -1, -1) to (1, 1, 1), faces wound outwards.
std::vector<float> CubeVertices() {
  // The loops run x fastest, so corner i has x from bit 0, y from bit 1 and z from bit 2, a clear
  // bit meaning -1. Corner 5 (binary 101) is (1, -1, 1) and corner 7 is (1, 1, 1). The index table
  // and the tests that spoil single corners rely on this order.
  std::vector<float> v;
  for (int z : {-1, 1})
    for (int y : {-1, 1})
      for (int x : {-1, 1}) v.insert(v.end(), {float(x), float(y), float(z)});
  return v;
}
std::vector<uint32_t> CubeIndices() {
  // The quads are the faces -z, +z, -y, +y, -x and +x, in that order.
  const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<uint32_t> f;
  // Each quad is cut along its diagonal from q[0] to q[2], giving 12 triangles and 36 indices.
  // Triangle n starts at index 3n, so index 20 is the last corner of triangle 6, the first
  // triangle of the +y face.
  for (const auto& q : quads) f.insert(f.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
  return f;
}

// Takes the arrays by value because CollisionMesh::Build changes the vectors it is given. The swap
// then hits these copies, so callers can pass temporaries and use their own arrays again.
void Build(CollisionMesh& mesh, std::vector<float> vertices, std::vector<uint32_t> indices) {
  mesh.Build(vertices, indices);
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  // Opening at the end makes tellg() return the file size; the read position must go back to 0
  // before reading. Bytes beyond the last whole T are dropped by the division.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<T> data(static_cast<size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
  return data;
}

template <typename T>
void WriteRaw(const std::string& path, const std::vector<T>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
}

// Reads three floats from record i of a flat array. With stride 6, offset 0 gives a ray's origin
// and offset 3 its direction; for boxes the same offsets give the two corners.
glm::vec3 At(const std::vector<float>& data, size_t i, size_t stride, size_t offset) {
  return {data[i * stride + offset], data[i * stride + offset + 1], data[i * stride + offset + 2]};
}

// The answers a mesh gives to one query; misses leave the sentinels in place.
struct RayAnswer {
  bool hit;
  float distance;
  int count;
};
// A value no real hit can report, since hit distances are not negative. Finding it after a query
// proves that the query did not write its output.
constexpr float kUntouched = -7.0f;

// Asks the same ray through both ray functions and expects the same verdict and exactly the same
// distance, so each test that uses it also checks that the two agree. The count can come from
// RayCastCount only.
RayAnswer Cast(const CollisionMesh& mesh, glm::vec3 origin, glm::vec3 direction) {
  RayAnswer a{false, kUntouched, -7};
  a.hit = mesh.RayCastCount(origin, direction, a.distance, a.count);
  float nearest = kUntouched;
  const bool hit = mesh.RayCast(origin, direction, nearest);
  EXPECT_EQ(hit, a.hit) << "RayCast and RayCastCount disagree";
  EXPECT_EQ(nearest, a.distance);
  return a;
}

TEST(CollisionMesh, CubeRays) {
  CollisionMesh cube;
  Build(cube, CubeVertices(), CubeIndices());
  // Every ray also runs against the cube wound the other way: back faces hit too.
  std::vector<uint32_t> reversed = CubeIndices();
  // Swapping the second and third corner of each triangle turns its winding round without moving
  // the surface.
  for (size_t i = 0; i < reversed.size(); i += 3) std::swap(reversed[i + 1], reversed[i + 2]);
  CollisionMesh inverted;
  Build(inverted, CubeVertices(), reversed);

  // The distance is measured in lengths of the direction vector, not in units of space. From x =
  // -3 to the face at x = -1 is 2 units, so direction (2, 0, 0) gives 1.0; from z = 5 down to z =
  // 1 with a step of 0.5 gives 8. The oblique ray needs t = 3 in x, 2 in y and 1.4 in z, and the
  // smallest wins.
  struct Case {
    const char* what;
    glm::vec3 origin, direction;
    bool hit;
    int count;
    float distance;
  } cases[] = {
      {"from inside along +x", {0.1f, 0.2f, 0.3f}, {1, 0, 0}, true, 1, 0.9f},
      {"from inside along -z", {0.1f, 0.2f, 0.3f}, {0, 0, -1}, true, 1, 1.3f},
      {"from inside, oblique", {0.1f, 0.2f, 0.3f}, {0.3f, 0.4f, 0.5f}, true, 1, 1.4f},
      {"through the cube", {-3.0f, 0.2f, 0.3f}, {1, 0, 0}, true, 2, 2.0f},
      {"through, longer direction", {-3.0f, 0.2f, 0.3f}, {2, 0, 0}, true, 2, 1.0f},
      {"through, from above", {0.25f, 0.5f, 5.0f}, {0, 0, -0.5f}, true, 2, 8.0f},
      {"beyond, pointing away", {3.0f, 0.2f, 0.3f}, {1, 0, 0}, false, 0, 0},
      {"beside the cube", {-3.0f, 1.5f, 0.3f}, {1, 0, 0}, false, 0, 0},
      {"outside, pointing away", {-3.0f, 0.2f, 0.3f}, {-1, 0, 0}, false, 0, 0},
  };
  for (const CollisionMesh* mesh : {&cube, &inverted}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mesh == &cube ? "" : " (reversed winding)"));
      const RayAnswer a = Cast(*mesh, c.origin, c.direction);
      EXPECT_EQ(a.hit, c.hit);
      if (c.hit) {
        EXPECT_EQ(a.count, c.count);
        EXPECT_NEAR(a.distance, c.distance, 1e-5f);
        // A closed surface is crossed an odd number of times from inside and an even number from
        // outside. The origin counts as inside when all its coordinates lie strictly between -1
        // and 1.
        EXPECT_EQ(a.count % 2 == 1, glm::all(glm::lessThan(glm::abs(c.origin), glm::vec3(1.0f)))) << "parity";
      } else {
        EXPECT_EQ(a.count, -7) << "a miss leaves the outputs alone";
        EXPECT_EQ(a.distance, kUntouched);
      }
    }
  }
}

TEST(CollisionMesh, CubeBoxesAndSpheres) {
  CollisionMesh cube;
  Build(cube, CubeVertices(), CubeIndices());
  // Clear means that no triangle meets the box. Only the surface counts, so a box wholly inside
  // the cube is clear, while one that encloses the cube is not; mere contact with a face is
  // already enough to make it not clear.
  struct BoxCase {
    glm::vec3 lo, hi;
    bool clear;
  } boxes[] = {
      {{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, true},   // inside, away from the faces
      {{0.5f, -0.2f, -0.2f}, {1.5f, 0.2f, 0.2f}, false},   // across the +x face
      {{1.0f, -0.2f, -0.2f}, {2.0f, 0.2f, 0.2f}, false},   // touching it from outside
      {{1.01f, -0.2f, -0.2f}, {2.0f, 0.2f, 0.2f}, true},   // just beside it
      {{-2.0f, -2.0f, -2.0f}, {2.0f, 2.0f, 2.0f}, false},  // around the whole cube
      {{1.2f, 1.2f, 1.2f}, {1.5f, 1.5f, 1.5f}, true},      // off a corner
      {{0.9f, 0.9f, -3.0f}, {3.0f, 3.0f, 3.0f}, false},    // over an edge only
  };
  for (const BoxCase& b : boxes) {
    SCOPED_TRACE(testing::Message() << "box " << b.lo.x << "," << b.lo.y << "," << b.lo.z);
    EXPECT_EQ(cube.IsBoxClear(b.lo, b.hi), b.clear);
    // The corners may come in any order: swapping both, or only their y values as below, must
    // describe the same box.
    EXPECT_EQ(cube.IsBoxClear(b.hi, b.lo), b.clear) << "reversed corners";
    EXPECT_EQ(cube.IsBoxClear({b.lo.x, b.hi.y, b.lo.z}, {b.hi.x, b.lo.y, b.hi.z}), b.clear) << "mixed corners";
  }
  // As with boxes, only the surface can be touched, and the limit is inclusive: from x = 0.5 a
  // radius of 0.5 just reaches the face at x = 1, while 0.499 ends at 0.999 and misses.
  struct SphereCase {
    glm::vec3 centre;
    float radius;
    bool touches;
  } spheres[] = {
      {{0, 0, 0}, 0.5f, false},   // inside: no surface within reach
      {{0.5f, 0.25f, 0}, 0.5f, true},    // reaching the +x face exactly
      {{0.5f, 0.25f, 0}, 0.499f, false},
      {{3, 0, 0}, 1.9f, false},
      {{3, 0, 0}, 2.1f, true},
      {{2, 2, 2}, 1.7f, false},   // the corner is sqrt(3) = 1.732 away
      {{2, 2, 2}, 1.75f, true},
      {{0.5f, -0.25f, 1.0f}, 1e-4f, true},  // a point on a face
  };
  for (const SphereCase& s : spheres) {
    EXPECT_EQ(cube.TouchesSphere(s.centre, s.radius), s.touches) << s.centre.x << " r " << s.radius;
  }
}

// Random rays, boxes and spheres against a closed icosphere, a cube and a
// soup holding triangles that must never hit, compared with a float64 brute
// force over every triangle.
TEST(CollisionMesh, MatchesBruteForceOnRandomQueries) {
  vxtest::TempDir folder;
  // The script writes the meshes and queries into the folder first; the tests below only read
  // them, so a failure here has to stop the test.
  ASSERT_ORACLE_OK(vxtest::RunOracle("collision.py", {"fixtures", folder.Path()}));
  const std::vector<float> rays = ReadRaw<float>(folder.File("rays.f32"));
  const std::vector<float> boxes = ReadRaw<float>(folder.File("boxes.f32"));
  const std::vector<float> spheres = ReadRaw<float>(folder.File("spheres.f32"));
  // Six floats per ray, so this is 10000 rays. It also keeps an empty or shortened file from
  // passing with nothing compared.
  ASSERT_EQ(rays.size(), 60000u);
  for (const char* name : {"icosphere", "cube", "soup"}) {
    const std::string base = folder.File(std::string("mesh_") + name);
    CollisionMesh mesh;
    Build(mesh, ReadRaw<float>(base + ".f32"), ReadRaw<uint32_t>(base + ".u32"));
    std::vector<float> rayAnswers;
    for (size_t i = 0; i < rays.size() / 6; ++i) {
      // Preset so that a miss, which leaves the outputs alone, is written out as distance -1 and
      // count 0.
      float nearest = -1.0f, distance = -1.0f;
      int count = 0;
      const bool cast = mesh.RayCast(At(rays, i, 6, 0), At(rays, i, 6, 3), nearest);
      const bool counted = mesh.RayCastCount(At(rays, i, 6, 0), At(rays, i, 6, 3), distance, count);
      // Five floats per ray, in the order RayCast hit, its distance, RayCastCount hit, count,
      // distance. The checking script reads these files, so the layout has to change in both
      // places together.
      rayAnswers.insert(rayAnswers.end(), {float(cast), nearest, float(counted), float(count), distance});
    }
    std::vector<uint8_t> boxAnswers, sphereAnswers;
    for (size_t i = 0; i < boxes.size() / 6; ++i) {
      boxAnswers.push_back(mesh.IsBoxClear(At(boxes, i, 6, 0), At(boxes, i, 6, 3)));
    }
    // A sphere record is four floats: the centre, then the radius at position 3.
    for (size_t i = 0; i < spheres.size() / 4; ++i) {
      sphereAnswers.push_back(mesh.TouchesSphere(At(spheres, i, 4, 0), spheres[i * 4 + 3]));
    }
    WriteRaw(folder.File(std::string("rays_") + name + ".f32"), rayAnswers);
    WriteRaw(folder.File(std::string("boxes_") + name + ".u8"), boxAnswers);
    WriteRaw(folder.File(std::string("spheres_") + name + ".u8"), sphereAnswers);
  }
  // The second run judges the answers of all three meshes at once, so it must come after the loop
  // has written them.
  const vxtest::ProcessResult result = vxtest::RunOracle("collision.py", {"check", folder.Path()});
  EXPECT_ORACLE_OK(result);
  std::printf("%s", result.output.c_str());
}

// Expects the "nothing there" answer from each kind of query. The probes are chosen so that the
// usual cube would answer them: one ray starts inside it and one outside, the box encloses it and
// the sphere of radius 5 covers it. Triangles left from an earlier build would therefore show up.
void ExpectNothingFound(const CollisionMesh& mesh, const char* what) {
  SCOPED_TRACE(what);
  for (const glm::vec3& origin : {glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(-3.0f, 0.2f, 0.3f)}) {
    const RayAnswer a = Cast(mesh, origin, {1, 0, 0});
    EXPECT_FALSE(a.hit);
    EXPECT_EQ(a.distance, kUntouched);
    EXPECT_EQ(a.count, -7);
  }
  EXPECT_TRUE(mesh.IsBoxClear({-2, -2, -2}, {2, 2, 2}));
  EXPECT_FALSE(mesh.TouchesSphere({0, 0, 0}, 5.0f));
}

TEST(CollisionMesh, UnbuiltMeshFindsNothing) {
  CollisionMesh mesh;
  ExpectNothingFound(mesh, "never built");
  Build(mesh, {}, {});
  ExpectNothingFound(mesh, "no triangles");
  // Two indices do not make up one triangle, so the mesh stays empty even though it has vertices.
  Build(mesh, CubeVertices(), {0, 1});
  ExpectNothingFound(mesh, "two indices only");
}

TEST(CollisionMesh, SecondBuildReplacesTheFirstAndReturnsItsArrays) {
  CollisionMesh mesh;
  std::vector<float> vertices = CubeVertices();
  std::vector<uint32_t> indices = CubeIndices();
  // Called directly, not through the helper, because what comes back in the arrays is the point
  // here. The mesh held nothing before, so the caller receives empty vectors.
  mesh.Build(vertices, indices);
  EXPECT_TRUE(vertices.empty());
  EXPECT_TRUE(indices.empty());

  // A cube twice as big, shifted along x, with a stray float and index.
  std::vector<float> bigger;
  for (float f : CubeVertices()) bigger.push_back(2.0f * f);
  for (size_t i = 0; i < bigger.size(); i += 3) bigger[i] += 10.0f;
  // Makes 25 floats and 37 indices, which is 8 whole vertices and 12 whole triangles with one
  // element left over in each array.
  bigger.push_back(99.0f);
  std::vector<uint32_t> biggerIndices = CubeIndices();
  biggerIndices.push_back(5);
  mesh.Build(bigger, biggerIndices);
  EXPECT_EQ(bigger, CubeVertices()) << "the caller gets the earlier arrays back as they were";
  EXPECT_EQ(biggerIndices, CubeIndices());

  float distance = 0.0f;
  int count = 0;
  // The first cube would be hit at y = 1. The new one spans x from 8 to 12, far from this ray at x
  // = 0.1.
  EXPECT_FALSE(mesh.RayCast({0.1f, 0.2f, 0.3f}, {0, 1, 0}, distance)) << "the first cube is gone";
  ASSERT_TRUE(mesh.RayCastCount({0.0f, 0.2f, 0.3f}, {1, 0, 0}, distance, count));
  EXPECT_EQ(count, 2);
  // The new cube begins at x = 10 - 2 = 8 and the ray starts at x = 0.
  EXPECT_NEAR(distance, 8.0f, 1e-5f);
  EXPECT_FALSE(mesh.IsBoxClear({11.5f, -0.1f, -0.1f}, {12.5f, 0.1f, 0.1f}));
  // The top face lies at z = 2, exactly one radius below the centre.
  EXPECT_TRUE(mesh.TouchesSphere({10.0f, 0.0f, 3.0f}, 1.0f));

  // The arrays handed back on the third build keep the stray elements.
  std::vector<float> none;
  std::vector<uint32_t> noIndices;
  mesh.Build(none, noIndices);
  EXPECT_EQ(none.size(), 25u);
  EXPECT_EQ(none.back(), 99.0f);
  EXPECT_EQ(noIndices.size(), 37u);
  ExpectNothingFound(mesh, "third build without triangles");
}

// Arrays given later are made once, by the first query, and then answer as
// arrays given at once; the source is let go once it has run, and a source
// that is replaced before any query never runs.
TEST(CollisionMesh, ArraysGivenLaterAreMadeOnceOnFirstNeed) {
  CollisionMesh now, later;
  Build(now, CubeVertices(), CubeIndices());
  std::atomic<int> calls{0};
  auto kept = std::make_shared<int>(0);
  // The only owner is moved into the function given to BuildLater, so this weak pointer expires as
  // soon as the mesh, and whatever holds that function, lets go of it.
  const std::weak_ptr<int> watch = kept;
  later.BuildLater([&calls, kept = std::move(kept)](std::vector<float>& v, std::vector<uint32_t>& i) {
    ++calls;
    v = CubeVertices();
    i = CubeIndices();
  });
  // Handing over the function must not run it; the threads below are the first to need the arrays.
  EXPECT_EQ(calls, 0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const glm::vec3 origin(-3.0f, 0.1f * static_cast<float>(t), 0.2f);
      RayAnswer a{false, kUntouched, -7}, b{false, kUntouched, -7};
      a.hit = later.RayCastCount(origin, {1, 0, 0}, a.distance, a.count);
      b.hit = now.RayCastCount(origin, {1, 0, 0}, b.distance, b.count);
      // Exact comparison is right here, since both meshes hold the same arrays. The threads only
      // count mismatches, and the main thread checks the total after joining them.
      if (!a.hit || a.distance != b.distance || a.count != b.count) ++wrong;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired()) << "the source holds what it copies from until it has run, not longer";
  EXPECT_EQ(later.TouchesSphere({0.0f, 0.0f, 1.0f}, 0.01f), now.TouchesSphere({0.0f, 0.0f, 1.0f}, 0.01f));

  bool ran = false;
  // The function refers to a local flag and would set it if it ever ran. The Build on the next
  // line takes its place before any query, and Prepare then works on the newer arrays.
  later.BuildLater([&ran](std::vector<float>&, std::vector<uint32_t>&) { ran = true; });
  Build(later, CubeVertices(), {0, 1, 2});
  later.Prepare();
  EXPECT_FALSE(ran);
  float distance = 0.0f;
  // The triangle (0, 1, 2) lies in the plane z = -1 and covers the half where x + y <= 0. The ray
  // passes at x + y = 1, so it misses the triangle, though it would have hit the full cube.
  EXPECT_FALSE(later.RayCast({0.5f, 0.5f, 3.0f}, {0, 0, -1}, distance)) << "only the one triangle is left";

  // Arrays given later are checked as arrays given at once.
  vxtest::LogCapture log;
  later.BuildLater([](std::vector<float>& v, std::vector<uint32_t>& i) {
    v = CubeVertices();
    i = CubeIndices();
    // Index 20 belongs to triangle 20 / 3 = 6, and 8 is one past the last of the cube's 8
    // vertices. The refusal can be logged only when a query makes the arrays, which is why the log
    // capture starts earlier.
    i[20] = 8;
  });
  ExpectNothingFound(later, "refused when made");
  EXPECT_TRUE(log.Contains("Collision mesh refused: triangle 6 uses vertex 8 of 8")) << log.Text();
}

TEST(CollisionMesh, HostileMeshOutOfRangeIndexIsRefused) {
  // One past the end, far past it, and the largest 32-bit value, which would be -1 if read as
  // signed. The message must show it unsigned.
  for (uint32_t bad : {8u, 1000u, 0xFFFFFFFFu}) {
    vxtest::LogCapture log;
    std::vector<uint32_t> indices = CubeIndices();
    indices[20] = bad;
    CollisionMesh mesh;
    Build(mesh, CubeVertices(), indices);
    EXPECT_TRUE(log.Contains("E: ")) << log.Text();
    EXPECT_TRUE(log.Contains("Collision mesh refused: triangle 6 uses vertex " + std::to_string(bad) + " of 8"))
        << log.Text();
    EXPECT_TRUE(log.Contains("File:")) << "location line";
    ExpectNothingFound(mesh, "refused");
  }
  // A refused build after a good one leaves nothing behind either.
  CollisionMesh mesh;
  Build(mesh, CubeVertices(), CubeIndices());
  vxtest::LogCapture log;
  Build(mesh, CubeVertices(), {0, 1, 8});
  ExpectNothingFound(mesh, "refused second build");
}

TEST(CollisionMesh, HostileMeshBadTrianglesNeverHit) {
  // Corner 7 (1, 1, 1) is not a number: the four triangles using it drop
  // out; the rest of the cube still answers.
  for (float bad : {kNaN, kInf, -kInf}) {
    std::vector<float> vertices = CubeVertices();
    // Element 22 is the y of corner 7. One bad coordinate is enough to spoil a corner, and both
    // triangles of the +x, +y and +z faces use this one, so those three faces vanish while the
    // other three stay.
    vertices[7 * 3 + 1] = bad;
    CollisionMesh mesh;
    Build(mesh, vertices, CubeIndices());
    float distance = 0.0f;
    int count = 0;
    // +x face: triangles (1,3,7) and (1,7,5) both use corner 7.
    ASSERT_TRUE(mesh.RayCastCount({-3.0f, -0.5f, -0.4f}, {1, 0, 0}, distance, count));
    EXPECT_EQ(count, 1) << "the -x face, not the +x triangles with the bad corner";
    EXPECT_NEAR(distance, 2.0f, 1e-5f);
    EXPECT_TRUE(mesh.IsBoxClear({0.9f, -0.2f, -0.2f}, {1.1f, 0.2f, 0.2f})) << "the +x face is gone";
    EXPECT_FALSE(mesh.IsBoxClear({-1.1f, -0.2f, -0.2f}, {-0.9f, 0.2f, 0.2f}));
    EXPECT_FALSE(mesh.TouchesSphere({1.0f, 0.0f, 0.0f}, 0.05f));
    EXPECT_TRUE(mesh.TouchesSphere({-1.0f, 0.0f, 0.0f}, 0.05f));
  }
  // Zero-area triangles across the paths of rays, boxes and spheres.
  CollisionMesh flat;
  // Three corners on the x axis, a triangle with a repeated corner, three corners on the y axis,
  // and one corner used three times. All indices are in range, so the mesh is accepted and the
  // triangles have to be passed over one by one.
  Build(flat, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, -1, 0, 0, 1, 0}, {0, 1, 2, 0, 0, 1, 3, 0, 4, 1, 1, 1});
  float distance = 0.0f;
  int count = 0;
  EXPECT_FALSE(flat.RayCastCount({0.5f, 0.0f, -1.0f}, {0, 0, 1}, distance, count)) << "through the segment";
  EXPECT_FALSE(flat.RayCastCount({0.0f, 0.5f, -1.0f}, {0, 0, 1}, distance, count));
  EXPECT_FALSE(flat.RayCast({-1.0f, 0.0f, 0.0f}, {1, 0, 0}, distance)) << "along the segment";
  // The box holds all five vertices, so it is clear only if zero-area triangles are ignored
  // entirely.
  EXPECT_TRUE(flat.IsBoxClear({-1, -1, -1}, {3, 3, 3}));
  EXPECT_FALSE(flat.TouchesSphere({0.5f, 0.0f, 0.0f}, 1.0f));
}

TEST(CollisionMesh, HostileQueriesFindNothing) {
  CollisionMesh cube;
  Build(cube, CubeVertices(), CubeIndices());
  const glm::vec3 inside(0.1f, 0.2f, 0.3f);
  // NaN, a zero direction and infinities, in the origin or the direction. The finite origin lies
  // inside the cube, where any usable direction would hit a face.
  struct RayCase {
    glm::vec3 origin, direction;
  } rays[] = {
      {{kNaN, 0, 0}, {1, 0, 0}}, {inside, {kNaN, 0, 0}}, {inside, {0, 0, 0}},
      {{kInf, 0, 0}, {-1, 0, 0}}, {inside, {kInf, 0, 0}}, {inside, {0, -kInf, 0}},
  };
  for (const RayCase& r : rays) {
    const RayAnswer a = Cast(cube, r.origin, r.direction);
    EXPECT_FALSE(a.hit) << r.origin.x << " " << r.direction.x << " " << r.direction.y;
    EXPECT_EQ(a.count, -7);
  }
  // Bad input gives each query its own "nothing found" answer: true for IsBoxClear, false for
  // TouchesSphere. An infinite or negative radius counts as bad too, even when the centre lies on
  // a face.
  EXPECT_TRUE(cube.IsBoxClear({kNaN, 0, 0}, {2, 2, 2}));
  EXPECT_TRUE(cube.IsBoxClear({0, 0, 0}, {2, kNaN, 2}));
  EXPECT_FALSE(cube.TouchesSphere({kNaN, 0, 0}, 3.0f));
  EXPECT_FALSE(cube.TouchesSphere({0, 0, 0}, kNaN));
  EXPECT_FALSE(cube.TouchesSphere({0, 0, 0}, kInf));
  EXPECT_FALSE(cube.TouchesSphere({1, 0, 0}, -1.0f));
  // Boxes far larger than the mesh still answer.
  EXPECT_FALSE(cube.IsBoxClear({-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}));
  // Huge in x and y but starting at z = 2, one unit above the cube, so the size alone must not
  // make it report a hit.
  EXPECT_TRUE(cube.IsBoxClear({-1e6f, -1e6f, 2.0f}, {1e6f, 1e6f, 1e6f}));
}

// Queries keep their state on the stack: threads share one mesh.
TEST(CollisionMesh, ConcurrentQueriesAgree) {
  CollisionMesh cube;
  Build(cube, CubeVertices(), CubeIndices());
  // Each thread writes only its own element, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cube, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        // y runs from -0.9 to just under 0.9, so the ray stays clear of the cube's edges and
        // crosses exactly two faces. The box below stays within half a unit of the centre, and the
        // small sphere ends at least 0.05 short of a face.
        const float y = -0.9f + 1.8f * float(i) / 500.0f;
        float distance = 0.0f;
        int count = 0;
        if (!cube.RayCastCount({-3.0f, y, 0.3f}, {1, 0, 0}, distance, count) || count != 2 ||
            std::fabs(distance - 2.0f) > 1e-5f) {
          ++wrong[t];
        }
        if (cube.IsBoxClear({-0.5f, y * 0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}) != true) ++wrong[t];
        if (cube.TouchesSphere({0.0f, y, 0.0f}, 0.05f)) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}


// The tree follows on first need: threads that all query a fresh mesh at
// once wait for one build and answer as a mesh prepared beforehand does.
TEST(CollisionMesh, ConcurrentFirstQueriesShareOneTree) {
  // A sphere of radius 1 from 160 x 160 quads, large enough that the build
  // takes long while the other threads arrive.
  constexpr int kSide = 160;
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  for (int i = 0; i <= kSide; ++i) {
    const float theta = 3.14159265f * float(i) / kSide;
    for (int j = 0; j <= kSide; ++j) {
      const float phi = 6.2831853f * float(j) / kSide;
      vertices.insert(vertices.end(), {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                       std::cos(theta)});
    }
  }
  for (uint32_t i = 0; i < kSide; ++i)
    for (uint32_t j = 0; j < kSide; ++j) {
      // Rows are kSide + 1 vertices apart, since the last column repeats the first to close the
      // seam. That gives 161 x 161 vertices and 160 x 160 x 2 = 51200 triangles.
      const uint32_t a = i * (kSide + 1) + j, b = a + 1, c = a + kSide + 1, d = c + 1;
      indices.insert(indices.end(), {a, b, c, b, d, c});
    }
  CollisionMesh prepared, fresh;
  Build(prepared, vertices, indices);
  // Only this mesh gets its tree in advance, so its answers are the reference; the other is left
  // untouched until the threads query it.
  prepared.Prepare();
  Build(fresh, vertices, indices);

  constexpr int kThreads = 8, kRays = 200;
  auto ray = [](int i) { return glm::vec3(-3.0f, -0.95f + 1.9f * float(i) / kRays, 0.1f); };
  std::vector<RayAnswer> expected;
  for (int i = 0; i < kRays; ++i) expected.push_back(Cast(prepared, ray(i), {1, 0, 0}));
  // Ray 100 runs at y = 0 and must hit, otherwise the threads might only be comparing misses with
  // misses.
  ASSERT_TRUE(expected[kRays / 2].hit);

  std::atomic<int> arrived{0};
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads count themselves in and wait until all eight are running, so that their first
      // queries reach the unprepared mesh close together.
      ++arrived;
      while (arrived < kThreads) std::this_thread::yield();
      // Each thread starts with a different kind of query.
      if (t % 3 == 1 && fresh.IsBoxClear({-0.2f, -0.2f, 0.9f}, {0.2f, 0.2f, 1.1f})) ++wrong[t];
      if (t % 3 == 2 && !fresh.TouchesSphere({0.0f, 0.0f, 1.0f}, 0.01f)) ++wrong[t];
      for (int i = 0; i < kRays; ++i) {
        // Starting 25 rays apart makes the threads ask different rays at the same moment, while
        // each still goes through all 200.
        const int k = (i + t * 25) % kRays;
        RayAnswer a{false, kUntouched, -7};
        a.hit = fresh.RayCastCount(ray(k), {1, 0, 0}, a.distance, a.count);
        if (a.hit != expected[k].hit || a.distance != expected[k].distance || a.count != expected[k].count) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace

// A tree is built by the thread that asks and at most one helper of the ray
// library's own (its whole pool crowded the frame off the cores).
TEST(CollisionMesh, TreeIsBuiltByTheCallingThreadAndOneHelperAtMost) {
  // Reads the process's thread count from the "Threads:" line that Linux keeps in
  // /proc/self/status; 8 is the length of that label. Returns -1 if the line cannot be found.
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  // A sheet of 200 x 200 quads: large enough for a parallel build.
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  constexpr uint32_t kSide = 201;
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) vertices.insert(vertices.end(), {float(x), float(y), std::sin(0.1f * float(x * y))});
  for (uint32_t y = 0; y + 1 < kSide; ++y)
    for (uint32_t x = 0; x + 1 < kSide; ++x) {
      const uint32_t v = y * kSide + x;
      indices.insert(indices.end(), {v, v + 1, v + kSide, v + 1, v + kSide + 1, v + kSide});
    }
  // Counted before the mesh exists, so that threads started for the build show up in the
  // difference. The check below also fails where the count cannot be read.
  const int before = threads();
  ASSERT_GT(before, 0);
  CollisionMesh mesh;
  Build(mesh, vertices, indices);
  mesh.Prepare();
  float distance = 0.0f;
  // The sheet's heights stay between -1 and 1, so a ray going down from z = 5 must hit; this shows
  // that Prepare left a working tree.
  EXPECT_TRUE(mesh.RayCast(glm::vec3(50.5f, 70.25f, 5.0f), glm::vec3(0.0f, 0.0f, -1.0f), distance));
  // The helper, and a thread the threading library may keep for itself; its
  // whole pool would add one per hardware thread.
  EXPECT_LE(threads(), before + 2);
}
