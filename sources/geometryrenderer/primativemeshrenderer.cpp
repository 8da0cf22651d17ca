#include "geometryrenderer/primativemeshrenderer.h"

#include <epoxy/gl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/core.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxrenderable.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/resourcefiles.h"

namespace {

// Lists up to this long keep their memory from frame to frame; longer ones
// (a burst of spheres) give it back at the clear.
constexpr size_t kKeptCapacity = 16384;

template <typename T>
void Empty(std::vector<T>& list) {
  if (list.capacity() > kKeptCapacity) {
    std::vector<T>().swap(list);
  } else {
    list.clear();
  }
}

// Both checks run for every sphere of every frame: branch-free in vector
// registers where the machine has them.
inline bool AllFinite(const glm::mat4& m) {
#if defined(__SSE2__)
  // x * 0 is 0 for finite x and NaN for infinities and NaN.
  const __m128 zero = _mm_setzero_ps();
  __m128 sum = zero;
  for (int c = 0; c < 4; ++c) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(&m[c][0]), zero));
  return _mm_movemask_ps(_mm_cmpeq_ps(sum, zero)) == 0xF;
#else
  return IsFinite(m);
#endif
}

inline bool HasNaN(const glm::vec4& v) {
#if defined(__SSE2__)
  const __m128 x = _mm_loadu_ps(&v[0]);
  return _mm_movemask_ps(_mm_cmpunord_ps(x, x)) != 0;
#else
  return std::isnan(v.r) || std::isnan(v.g) || std::isnan(v.b) || std::isnan(v.a);
#endif
}

// out[i] = in[i] * local for n matrices.
void MultiplyAll(const glm::mat4* in, size_t n, const glm::mat4& local, glm::mat4* out) {
#if defined(__SSE2__)
  // Column j of a product is the left matrix's columns weighted by column j
  // of the right one: the right one's 16 values are splatted once.
  __m128 weights[4][4];
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) weights[j][k] = _mm_set1_ps(local[j][k]);
  for (size_t i = 0; i < n; ++i) {
    const float* a = &in[i][0][0];
    const __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4), a2 = _mm_loadu_ps(a + 8), a3 = _mm_loadu_ps(a + 12);
    float* o = &out[i][0][0];
    for (int j = 0; j < 4; ++j) {
      const __m128 column = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, weights[j][0]), _mm_mul_ps(a1, weights[j][1])),
                                       _mm_add_ps(_mm_mul_ps(a2, weights[j][2]), _mm_mul_ps(a3, weights[j][3])));
      _mm_storeu_ps(o + 4 * j, column);
    }
  }
#else
  for (size_t i = 0; i < n; ++i) out[i] = in[i] * local;
#endif
}

}  // namespace

PrimativeMeshRenderer::PrimativeMeshRenderer(Core* core) : m_core(core) {
  // Uploading the mesh needs the context; without it the model stays unloaded.
  if (!QX::IsGLContextCurrent()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: instanced spheres are not drawn.");
    return;
  }
  m_model = QX::LoadSceneModel(kModelPath, core ? core->GetMaterialFactory() : nullptr,
                               "instanced spheres are not drawn.");
  if (!m_model) return;
  QX::SceneNode* sphere = m_model->FindNode(kSphereNode);
  if (!sphere || sphere->m_proxies.empty() || !sphere->m_proxies[0].GetMesh() || sphere->m_localMatrices.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "The scene model %s has no node \"%s\" with a mesh: instanced spheres are not drawn.",
                      kModelPath, kSphereNode);
    return;
  }
  // A second local matrix makes the render queue keep the instance buffers
  // filled here instead of uploading the node's own single instance.
  sphere->m_localMatrices.push_back(sphere->m_localMatrices[0]);
  sphere->MarkDirty();
  m_sphere = sphere;
  if (auto* mesh = dynamic_cast<QX::Mesh*>(sphere->m_proxies[0].GetMesh().get())) m_buffers = &mesh->GetBuffers();
  // The root's own matrix and the proxy's own colour are no instances: the
  // first frame starts empty like every other.
  ClearInstances();
}

PrimativeMeshRenderer::~PrimativeMeshRenderer() = default;

QX::RenderProxy& PrimativeMeshRenderer::SphereProxy() const {
  return m_sphere->m_proxies[0];
}

size_t PrimativeMeshRenderer::GetInstanceCount() const {
  return m_sphere ? m_model->m_localMatrices.size() : 0;
}

void PrimativeMeshRenderer::Refuse(bool& logged, const char* what) {
  if (logged) return;
  logged = true;
  LOG_WITH_POSITION(LOG_WARNING, "Instanced sphere: %s", what);
}

void PrimativeMeshRenderer::AddInstance(const glm::mat4& transform, const glm::vec4& color) {
  if (!m_sphere) return;
  std::vector<glm::mat4>& transforms = m_model->m_localMatrices;
  if (transforms.size() >= kMaxInstances) {
    Refuse(m_loggedCount, "more spheres in one frame than are drawn; the rest are dropped");
    return;
  }
  if (!AllFinite(transform)) {
    Refuse(m_loggedTransform, "a transform that is not finite is dropped");
    return;
  }
  if (HasNaN(color)) {
    Refuse(m_loggedColor, "a colour holding NaN is dropped");
    return;
  }
  const glm::vec4 clamped = glm::clamp(color, glm::vec4(0.0f), glm::vec4(1.0f));
  if (clamped != color) Refuse(m_loggedRange, "colour components outside 0 to 1 are clamped");

  // The nodes below follow the first matrix only: later ones leave them as they are.
  if (transforms.empty()) m_model->MarkDirty();
  transforms.push_back(transform);
  SphereProxy().AddInstanceColor(clamped);
}

int PrimativeMeshRenderer::UploadInstances() {
  if (!m_sphere || !m_model->m_visible) return 0;
  const std::vector<glm::mat4>& transforms = m_model->m_localMatrices;
  const size_t n = transforms.size();
  if (n == 0) return 0;

  QX::RenderProxy& proxy = SphereProxy();
  QX::Renderable& mesh = *proxy.GetMesh();
  const std::vector<glm::vec4>& colors = proxy.GetColors();
  // The model's own placement is usually none; then the transforms go up as they are.
  const glm::mat4& local = m_sphere->m_localMatrices[0];
  const bool placed = local != glm::mat4(1.0f);
  mesh.SetInstanceCount(static_cast<int>(n));

  // Written straight into the mapped buffer the draw reads: no copy of ours
  // nor of the driver's.
  const QX::MeshBuffer::InstanceSlots slots =
      m_buffers ? m_buffers->MapInstances(static_cast<int>(n)) : QX::MeshBuffer::InstanceSlots{};
  if (slots.matrices) {
    const size_t known = std::min(colors.size(), n);
    std::memcpy(static_cast<void*>(slots.colors), colors.data(), known * sizeof(glm::vec4));
    // The two lists grow together; white stands in should they ever differ.
    std::fill(slots.colors + known, slots.colors + n, glm::vec4(1.0f));
    if (placed) {
      MultiplyAll(transforms.data(), n, local, slots.matrices);
    } else {
      std::memcpy(static_cast<void*>(slots.matrices), transforms.data(), n * sizeof(glm::mat4));
    }
    m_buffers->CommitInstances(static_cast<int>(n));
    return static_cast<int>(n);
  }

  if (colors.size() >= n) {
    mesh.SetInstanceColors(colors.data());
  } else {
    m_colors.assign(colors.begin(), colors.end());
    m_colors.resize(n, glm::vec4(1.0f));
    mesh.SetInstanceColors(m_colors.data());
  }
  mesh.UploadInstanceColors();
  if (placed) {
    // Kept at its length between frames, so a steady count is not zeroed first.
    if (m_matrices.size() < n) m_matrices.resize(n);
    MultiplyAll(transforms.data(), n, local, m_matrices.data());
    mesh.SetInstanceMatrices(m_matrices.data());
  } else {
    mesh.SetInstanceMatrices(transforms.data());
  }
  mesh.UploadInstanceMatrices();
  return static_cast<int>(n);
}

void PrimativeMeshRenderer::NonGUIDraw(QX::RenderQueue& queue) {
  QX::Camera* camera = m_core ? m_core->GetCamera() : nullptr;
  if (!camera || GetInstanceCount() == 0 || !m_model->m_visible) return;
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  UploadInstances();
  queue.AddNode(*m_sphere);
  queue.Draw(*camera);
  glDisable(GL_BLEND);
}

void PrimativeMeshRenderer::ClearInstances() {
  if (!m_sphere) return;
  if (m_buffers && m_model->m_localMatrices.size() > kKeptCapacity) m_buffers->ShrinkInstanceStream(static_cast<int>(kKeptCapacity));
  Empty(m_model->m_localMatrices);
  SphereProxy().ClearInstances();
  if (m_matrices.capacity() > kKeptCapacity) std::vector<glm::mat4>().swap(m_matrices);
  Empty(m_colors);
}
