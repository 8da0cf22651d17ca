#include "qxframework/qxscene/qxcollisionmesh.h"

#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <glm/geometric.hpp>

#include "qxframework/qxassert.h"

namespace QX {

namespace detail {

// An Embree scene with one triangle geometry over the mesh's own arrays.
struct CollisionModel {
  RTCScene scene = nullptr;
  const float* vertices = nullptr;
  const uint32_t* indices = nullptr;

  CollisionModel() = default;
  CollisionModel(const CollisionModel&) = delete;
  CollisionModel& operator=(const CollisionModel&) = delete;
  ~CollisionModel() {
    if (scene) rtcReleaseScene(scene);
  }
};

}  // namespace detail

namespace {

using detail::CollisionModel;

void ReportEmbreeError(void* /*user*/, RTCError code, const char* text) {
  LOG_WITH_POSITION(LOG_ERROR, "Collision mesh: ray library error %d: %s", static_cast<int>(code),
                    text ? text : "");
}

// One device for all meshes; scenes hold their own reference, so a mesh may
// outlive the holder at exit. A tree is built by the calling thread and at
// most one of the library's own: the pools' workers build many at once, and
// the library's whole thread pool on top of them crowded the frame thread off
// the cores; the one helper still halves a single large mesh's build.
class SharedDevice {
 public:
  static RTCDevice Get() {
    static const SharedDevice holder;
    return holder.m_device;
  }

 private:
  SharedDevice() : m_device(rtcNewDevice("threads=2")) {
    if (!m_device) {
      LOG_WITH_POSITION(LOG_ERROR, "Collision mesh: the ray library did not start (error %d)",
                        static_cast<int>(rtcGetDeviceError(nullptr)));
      return;
    }
    rtcSetDeviceErrorFunction(m_device, &ReportEmbreeError, nullptr);
    if (!rtcGetDeviceProperty(m_device, RTC_DEVICE_PROPERTY_FILTER_FUNCTION_SUPPORTED)) {
      LOG_WITH_POSITION(LOG_ERROR, "Collision mesh: the ray library was built without filter functions");
      rtcReleaseDevice(m_device);
      m_device = nullptr;
    }
  }
  ~SharedDevice() {
    if (m_device) rtcReleaseDevice(m_device);
  }

  RTCDevice m_device;
};

struct Triangle {
  glm::vec3 a, b, c;
};

// Loads a triangle; false for one that must never hit: a corner that is not
// finite, or no area at all.
inline bool LoadTriangle(const CollisionModel& model, unsigned prim, Triangle& t) {
  const uint32_t* index = model.indices + 3 * static_cast<size_t>(prim);
  const float* a = model.vertices + 3 * static_cast<size_t>(index[0]);
  const float* b = model.vertices + 3 * static_cast<size_t>(index[1]);
  const float* c = model.vertices + 3 * static_cast<size_t>(index[2]);
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(a[k]) || !std::isfinite(b[k]) || !std::isfinite(c[k])) return false;
  }
  t.a = glm::vec3(a[0], a[1], a[2]);
  t.b = glm::vec3(b[0], b[1], b[2]);
  t.c = glm::vec3(c[0], c[1], c[2]);
  const glm::vec3 n = glm::cross(t.b - t.a, t.c - t.a);
  return n.x != 0.0f || n.y != 0.0f || n.z != 0.0f;
}

inline bool Usable(const CollisionModel& model, unsigned prim) {
  Triangle t;
  return LoadTriangle(model, prim, t);
}

inline bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Separating axes between a triangle and a box (centre c, half-size h):
// the three box axes, the triangle's normal and the nine cross products of
// box axes and triangle edges. Touching counts as overlapping.
bool TriangleTouchesBox(const Triangle& t, const glm::vec3& c, const glm::vec3& h) {
  const glm::vec3 v[3] = {t.a - c, t.b - c, t.c - c};
  for (int k = 0; k < 3; ++k) {
    if (std::min({v[0][k], v[1][k], v[2][k]}) > h[k] || std::max({v[0][k], v[1][k], v[2][k]}) < -h[k]) {
      return false;
    }
  }
  const glm::vec3 edges[3] = {v[1] - v[0], v[2] - v[1], v[0] - v[2]};
  const glm::vec3 normal = glm::cross(edges[0], edges[1]);
  const float reach = glm::dot(h, glm::abs(normal));
  if (std::fabs(glm::dot(normal, v[0])) > reach) return false;
  for (const glm::vec3& e : edges) {
    const glm::vec3 axes[3] = {{0.0f, -e.z, e.y}, {e.z, 0.0f, -e.x}, {-e.y, e.x, 0.0f}};  // unit axis x edge
    for (const glm::vec3& axis : axes) {
      const float p0 = glm::dot(axis, v[0]);
      const float p1 = glm::dot(axis, v[1]);
      const float p2 = glm::dot(axis, v[2]);
      const float r = glm::dot(h, glm::abs(axis));
      if (std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r) return false;
    }
  }
  return true;
}

// The point of the triangle nearest to p (by the Voronoi regions of its
// corners and edges).
glm::vec3 ClosestPointOnTriangle(const Triangle& t, const glm::vec3& p) {
  const glm::vec3 ab = t.b - t.a, ac = t.c - t.a, ap = p - t.a;
  const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return t.a;
  const glm::vec3 bp = p - t.b;
  const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return t.b;
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return t.a + ab * (d1 / (d1 - d3));
  const glm::vec3 cp = p - t.c;
  const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return t.c;
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return t.a + ac * (d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    return t.b + (t.c - t.b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  }
  const float denom = 1.0f / (va + vb + vc);
  return t.a + ab * (vb * denom) + ac * (vc * denom);
}

// The state of one ray query; Embree hands `base` back to the filter.
struct RayContext {
  RTCIntersectContext base;
  const CollisionModel* model;
  float nearest;
  int count;
  std::vector<float>* hits = nullptr;  // every hit's distance, when given
};
static_assert(offsetof(RayContext, base) == 0, "the filter casts the context back");

// Counts every hit and rejects it, so that the walk goes on to all triangles.
void CountEveryHit(const RTCFilterFunctionNArguments* args) {
  auto* context = reinterpret_cast<RayContext*>(args->context);
  for (unsigned i = 0; i < args->N; ++i) {
    if (args->valid[i] == 0) continue;
    args->valid[i] = 0;
    if (!Usable(*context->model, RTCHitN_primID(args->hit, args->N, i))) continue;
    ++context->count;
    const float distance = RTCRayN_tfar(args->ray, args->N, i);
    context->nearest = std::min(context->nearest, distance);
    if (context->hits) context->hits->push_back(distance);
  }
}

// Keeps the nearest hit: only triangles that must never hit are rejected.
void KeepNearestHit(const RTCFilterFunctionNArguments* args) {
  auto* context = reinterpret_cast<RayContext*>(args->context);
  for (unsigned i = 0; i < args->N; ++i) {
    if (args->valid[i] != 0 && !Usable(*context->model, RTCHitN_primID(args->hit, args->N, i))) {
      args->valid[i] = 0;
    }
  }
}

// Casts from origin along direction; false for a ray that is not finite or has no direction.
bool CastRay(const CollisionModel& model, const glm::vec3& origin, const glm::vec3& direction,
             RTCFilterFunctionN filter, RayContext& context, RTCRayHit& rayHit) {
  if (!Finite(origin) || !Finite(direction) || direction == glm::vec3(0.0f)) return false;
  rtcInitIntersectContext(&context.base);
  context.base.filter = filter;
  context.model = &model;
  context.nearest = std::numeric_limits<float>::infinity();
  context.count = 0;
  RTCRay& ray = rayHit.ray;
  ray.org_x = origin.x;
  ray.org_y = origin.y;
  ray.org_z = origin.z;
  ray.tnear = 0.0f;
  ray.dir_x = direction.x;
  ray.dir_y = direction.y;
  ray.dir_z = direction.z;
  ray.time = 0.0f;
  ray.tfar = std::numeric_limits<float>::infinity();
  ray.mask = ~0u;
  ray.id = 0;
  ray.flags = 0;
  rayHit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rayHit.hit.primID = RTC_INVALID_GEOMETRY_ID;
  rayHit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(model.scene, &context.base, &rayHit);
  return true;
}

struct BoxQuery {
  const CollisionModel* model;
  glm::vec3 centre;
  glm::vec3 half;
  bool touched;
};

struct SphereQuery {
  const CollisionModel* model;
  glm::vec3 centre;
  float radiusSquared;
  bool touched;
};

// Once a contact is found the answer is known: a zero radius keeps the rest
// of the walk to the few nodes around the centre, which return at once.
bool StopWalk(RTCPointQueryFunctionArguments* args) {
  args->query->radius = 0.0f;
  return true;
}

bool VisitForBox(RTCPointQueryFunctionArguments* args) {
  auto* query = static_cast<BoxQuery*>(args->userPtr);
  Triangle t;
  if (query->touched || !LoadTriangle(*query->model, args->primID, t)) return false;
  if (!TriangleTouchesBox(t, query->centre, query->half)) return false;
  query->touched = true;
  return StopWalk(args);
}

bool VisitForSphere(RTCPointQueryFunctionArguments* args) {
  auto* query = static_cast<SphereQuery*>(args->userPtr);
  Triangle t;
  if (query->touched || !LoadTriangle(*query->model, args->primID, t)) return false;
  const glm::vec3 d = ClosestPointOnTriangle(t, query->centre) - query->centre;
  if (glm::dot(d, d) > query->radiusSquared) return false;
  query->touched = true;
  return StopWalk(args);
}

// Walks the candidate triangles whose bounds meet the sphere (centre, radius).
// The radius is widened a little so that rounding in the walk never drops a
// triangle that touches exactly; the exact tests decide.
void WalkSphere(const CollisionModel& model, const glm::vec3& centre, float radius, RTCPointQueryFunction visit,
                void* user) {
  RTCPointQuery query;
  query.x = centre.x;
  query.y = centre.y;
  query.z = centre.z;
  query.time = 0.0f;
  query.radius = radius * 1.0001f + 1e-6f;
  RTCPointQueryContext context;
  rtcInitPointQueryContext(&context);
  rtcPointQuery(model.scene, &query, &context, visit, user);
}

}  // namespace

CollisionMesh::CollisionMesh() = default;

CollisionMesh::~CollisionMesh() = default;

void CollisionMesh::Release() {
  m_model.reset();
  m_source = nullptr;
  m_vertices.resize(m_givenVertexFloats);
  m_indices.resize(m_givenIndexCount);
}

bool CollisionMesh::Accept() const {
  m_givenVertexFloats = m_vertices.size();
  m_givenIndexCount = m_indices.size();
  const size_t vertexCount = m_vertices.size() / 3;
  const size_t triangleCount = m_indices.size() / 3;
  if (triangleCount > std::numeric_limits<uint32_t>::max()) {
    LOG_WITH_POSITION(LOG_ERROR, "Collision mesh refused: %zu triangles are more than it can index", triangleCount);
    return false;
  }
  for (size_t i = 0; i < 3 * triangleCount; ++i) {
    if (m_indices[i] >= vertexCount) {
      LOG_WITH_POSITION(LOG_ERROR, "Collision mesh refused: triangle %zu uses vertex %u of %zu", i / 3,
                        m_indices[i], vertexCount);
      return false;
    }
  }
  return triangleCount > 0;
}

void CollisionMesh::Build(std::vector<float>& vertices, std::vector<uint32_t>& indices) {
  Release();
  m_vertices.swap(vertices);
  m_indices.swap(indices);
  m_treeDone.store(!Accept(), std::memory_order_release);
}

void CollisionMesh::BuildLater(Source source) {
  Release();
  std::vector<float>().swap(m_vertices);
  std::vector<uint32_t>().swap(m_indices);
  m_givenVertexFloats = m_givenIndexCount = 0;
  m_source = std::move(source);
  m_treeDone.store(!m_source, std::memory_order_release);
}

void CollisionMesh::Prepare() const { Model(); }

const detail::CollisionModel* CollisionMesh::Model() const {
  if (!m_treeDone.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(m_treeMutex);
    if (!m_treeDone.load(std::memory_order_relaxed)) {
      const Source source = std::move(m_source);
      m_source = nullptr;
      bool sound = true;
      if (source) {
        source(m_vertices, m_indices);
        sound = Accept();
      }
      if (sound) BuildTree();
      m_treeDone.store(true, std::memory_order_release);
    }
  }
  return m_model.get();
}

void CollisionMesh::BuildTree() const {
  const RTCDevice device = SharedDevice::Get();
  if (!device) return;
  const size_t vertexCount = m_vertices.size() / 3;
  const size_t triangleCount = m_indices.size() / 3;
  m_vertices.push_back(0.0f);
  m_indices.push_back(0);
  auto model = std::make_unique<detail::CollisionModel>();
  model->vertices = m_vertices.data();
  model->indices = m_indices.data();
  model->scene = rtcNewScene(device);
  if (model->scene) {
    rtcSetSceneFlags(model->scene, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_CONTEXT_FILTER_FUNCTION);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (geometry) {
      rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, m_vertices.data(), 0,
                                 3 * sizeof(float), vertexCount);
      rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, m_indices.data(), 0,
                                 3 * sizeof(uint32_t), triangleCount);
      rtcCommitGeometry(geometry);
      rtcAttachGeometry(model->scene, geometry);
      rtcReleaseGeometry(geometry);
      rtcCommitScene(model->scene);
    }
  }
  const RTCError error = rtcGetDeviceError(device);
  if (!model->scene || error != RTC_ERROR_NONE) {
    LOG_WITH_POSITION(LOG_ERROR, "Collision mesh: building the tree over %zu triangles failed (error %d)",
                      triangleCount, static_cast<int>(error));
    m_vertices.resize(m_givenVertexFloats);
    m_indices.resize(m_givenIndexCount);
    return;
  }
  m_model = std::move(model);
}

bool CollisionMesh::RayCast(const glm::vec3& origin, const glm::vec3& direction, float& distance) const {
  const CollisionModel* model = Model();
  if (!model) return false;
  RayContext context;
  RTCRayHit rayHit;
  if (!CastRay(*model, origin, direction, &KeepNearestHit, context, rayHit)) return false;
  if (rayHit.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
  distance = rayHit.ray.tfar;
  return true;
}

bool CollisionMesh::RayCastCount(const glm::vec3& origin, const glm::vec3& direction, float& distance,
                                 int& count) const {
  const CollisionModel* model = Model();
  if (!model) return false;
  RayContext context;
  RTCRayHit rayHit;
  if (!CastRay(*model, origin, direction, &CountEveryHit, context, rayHit)) return false;
  if (context.count == 0) return false;
  distance = context.nearest;
  count = context.count;
  return true;
}

void CollisionMesh::RayCastHits(const glm::vec3& origin, const glm::vec3& direction,
                                std::vector<float>& distances) const {
  const CollisionModel* model = Model();
  if (!model) return;
  RayContext context;
  context.hits = &distances;
  RTCRayHit rayHit;
  CastRay(*model, origin, direction, &CountEveryHit, context, rayHit);
}

bool CollisionMesh::IsBoxClear(const glm::vec3& a, const glm::vec3& b) const {
  if (!Finite(a) || !Finite(b)) return true;
  const CollisionModel* model = Model();
  if (!model) return true;
  BoxQuery query{model, (glm::max(a, b) + glm::min(a, b)) * 0.5f, (glm::max(a, b) - glm::min(a, b)) * 0.5f,
                 false};
  WalkSphere(*model, query.centre, glm::length(query.half), &VisitForBox, &query);
  return !query.touched;
}

bool CollisionMesh::TouchesSphere(const glm::vec3& centre, float radius) const {
  if (!Finite(centre) || !(radius >= 0.0f) || !std::isfinite(radius)) return false;
  const CollisionModel* model = Model();
  if (!model) return false;
  SphereQuery query{model, centre, radius * radius, false};
  WalkSphere(*model, centre, radius, &VisitForSphere, &query);
  return query.touched;
}

}  // namespace QX
