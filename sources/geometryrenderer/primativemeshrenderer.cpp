#include "geometryrenderer/primativemeshrenderer.h"

#include <epoxy/gl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/core.h"
#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxscene/qxmesh.h"
#include "qxframework/qxscene/qxrenderable.h"
#include "qxframework/qxscene/qxrenderproxy.h"
#include "qxframework/qxscene/qxrenderqueue.h"
#include "qxframework/qxscene/qxsceneloader.h"
#include "qxframework/qxscene/qxscenenode.h"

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
  // A value is infinite or NaN when its exponent bits are all set; the four
  // columns are tested side by side rather than one after the other.
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  const auto special = [&](int c) {
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(_mm_loadu_ps(&m[c][0])), exponent), exponent);
  };
  const __m128i any = _mm_or_si128(_mm_or_si128(special(0), special(1)), _mm_or_si128(special(2), special(3)));
  return _mm_movemask_epi8(any) == 0;
#else
  return IsFinite(m);
#endif
}

#if defined(__SSE2__)
// A transform (its columns c0..c3) holding only finite values: x * 0 is 0 for
// every finite x and NaN for infinities and NaN.
inline bool AllFinite(__m128 c0, __m128 c1, __m128 c2, __m128 c3) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 products = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, zero), _mm_mul_ps(c1, zero)),
                                     _mm_add_ps(_mm_mul_ps(c2, zero), _mm_mul_ps(c3, zero)));
  return _mm_movemask_ps(_mm_cmpunord_ps(products, products)) == 0;
}

inline glm::vec4 ToVec4(__m128 v) {
  glm::vec4 out;
  _mm_storeu_ps(&out[0], v);
  return out;
}
#endif

inline bool HasNaN(const glm::vec4& v) {
#if defined(__SSE2__)
  const __m128 x = _mm_loadu_ps(&v[0]);
  return _mm_movemask_ps(_mm_cmpunord_ps(x, x)) != 0;
#else
  return std::isnan(v.r) || std::isnan(v.g) || std::isnan(v.b) || std::isnan(v.a);
#endif
}

// out = color clamped to 0..1; true when that changed it. No NaN comes here.
inline bool Clamp01(const glm::vec4& color, glm::vec4& out) {
#if defined(__SSE2__)
  const __m128 c = _mm_loadu_ps(&color[0]);
  const __m128 clamped = _mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  _mm_storeu_ps(&out[0], clamped);
  return _mm_movemask_ps(_mm_cmpneq_ps(clamped, c)) != 0;
#else
  out = glm::clamp(color, glm::vec4(0.0f), glm::vec4(1.0f));
  return out != color;
#endif
}

#if defined(__x86_64__)
// Two columns of each product per instruction where the machine has AVX: the
// same multiplications and additions, in the same order, as the SSE2 form.
template <bool kBypass>
__attribute__((target("avx"))) void MultiplyAllAvx(const glm::mat4* in, size_t n, const glm::mat4& local,
                                                   glm::mat4* out) {
  // Pair p holds column 2p's weights in its low half, column 2p + 1's in its high half.
  __m256 weights[2][4];
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < 4; ++k)
      weights[p][k] = _mm256_set_m128(_mm_set1_ps(local[2 * p + 1][k]), _mm_set1_ps(local[2 * p][k]));
  // Two at a time: the loop's own count and jump are a tenth of its work.
#pragma GCC unroll 2
  for (size_t i = 0; i < n; ++i) {
    const __m128* a = reinterpret_cast<const __m128*>(&in[i][0][0]);
    const __m256 a0 = _mm256_broadcast_ps(a), a1 = _mm256_broadcast_ps(a + 1), a2 = _mm256_broadcast_ps(a + 2),
                 a3 = _mm256_broadcast_ps(a + 3);
    float* o = &out[i][0][0];
    for (int p = 0; p < 2; ++p) {
      const __m256 columns =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a0, weights[p][0]), _mm256_mul_ps(a1, weights[p][1])),
                        _mm256_add_ps(_mm256_mul_ps(a2, weights[p][2]), _mm256_mul_ps(a3, weights[p][3])));
      if constexpr (kBypass) {
        _mm256_stream_ps(o + 8 * p, columns);
      } else {
        _mm256_storeu_ps(o + 8 * p, columns);
      }
    }
  }
  if constexpr (kBypass) _mm_sfence();
}
#endif

// out[i] = in[i] * local for n matrices. Into a buffer only the driver reads
// (bypass set), the stores skip the cache: this thread never reads them back.
void MultiplyAll(const glm::mat4* in, size_t n, const glm::mat4& local, glm::mat4* out, bool bypass = false) {
#if defined(__x86_64__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    if (bypass && reinterpret_cast<uintptr_t>(out) % 32 == 0) {
      MultiplyAllAvx<true>(in, n, local, out);
    } else {
      MultiplyAllAvx<false>(in, n, local, out);
    }
    return;
  }
#endif
#if defined(__SSE2__)
  // Column j of a product is the left matrix's columns weighted by column j
  // of the right one: the right one's 16 values are splatted once.
  __m128 weights[4][4];
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) weights[j][k] = _mm_set1_ps(local[j][k]);
  const auto product = [&](size_t i, auto store) {
    const float* a = &in[i][0][0];
    const __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 4), a2 = _mm_loadu_ps(a + 8), a3 = _mm_loadu_ps(a + 12);
    float* o = &out[i][0][0];
    for (int j = 0; j < 4; ++j) {
      const __m128 column = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, weights[j][0]), _mm_mul_ps(a1, weights[j][1])),
                                       _mm_add_ps(_mm_mul_ps(a2, weights[j][2]), _mm_mul_ps(a3, weights[j][3])));
      store(o + 4 * j, column);
    }
  };
  if (bypass && reinterpret_cast<uintptr_t>(out) % 16 == 0) {
    for (size_t i = 0; i < n; ++i) product(i, [](float* o, __m128 v) { _mm_stream_ps(o, v); });
    _mm_sfence();
  } else {
    for (size_t i = 0; i < n; ++i) product(i, [](float* o, __m128 v) { _mm_storeu_ps(o, v); });
  }
#else
  (void)bypass;
  for (size_t i = 0; i < n; ++i) out[i] = in[i] * local;
#endif
}

// The colours into a buffer only the driver reads, as MultiplyAll's bypass.
void CopyBypassingCache(const glm::vec4* in, size_t n, glm::vec4* out) {
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
#pragma GCC unroll 4
    for (size_t i = 0; i < n; ++i) _mm_stream_ps(&out[i][0], _mm_loadu_ps(&in[i][0]));
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(static_cast<void*>(out), in, n * sizeof(glm::vec4));
}

}  // namespace

PrimativeMeshRenderer::PrimativeMeshRenderer(Core* core) : m_core(core) {
  // Uploading the mesh needs the context; without it the model stays unloaded.
  if (!Platform::HasCurrentGLContext()) {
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

[[gnu::noinline, gnu::cold]] void PrimativeMeshRenderer::Refuse(bool& logged, const char* what) {
  if (logged) return;
  logged = true;
  LOG_WITH_POSITION(LOG_WARNING, "Instanced sphere: %s", what);
}

// Flattened: the appends inlined as well.
[[gnu::flatten]] void PrimativeMeshRenderer::AddInstance(const glm::mat4& transform, const glm::vec4& color) {
  if (!m_sphere) return;
#if defined(__SSE2__)
  // Thousands arrive each frame: the usual one (not the frame's first, room
  // in both lists, a finite transform, a colour inside 0..1) is appended here
  // without a call; anything else takes AddChecked.
  std::vector<glm::mat4>& transforms = m_model->m_localMatrices;
  const size_t n = transforms.size();
  const __m128 c0 = _mm_loadu_ps(&transform[0][0]), c1 = _mm_loadu_ps(&transform[1][0]),
               c2 = _mm_loadu_ps(&transform[2][0]), c3 = _mm_loadu_ps(&transform[3][0]);
  // A colour inside +0..1 needs no clamp; the same test lets the conversion
  // skip its own.
  const glm::vec4 colour = ToVec4(_mm_loadu_ps(&color[0]));
  QX::RenderProxy& proxy = m_sphere->m_proxies[0];
  const std::vector<glm::vec4>& colours = proxy.GetColors();
  if (n != 0 && n < kMaxInstances && n != transforms.capacity() && colours.size() != colours.capacity() &&
      AllFinite(c0, c1, c2, c3) && QX::RenderProxy::InUnitRange(colour) == 15) [[likely]] {
    transforms.emplace_back(ToVec4(c0), ToVec4(c1), ToVec4(c2), ToVec4(c3));
    proxy.AddInstanceColor(colour);
    return;
  }
#endif
  AddChecked(transform, color);
}

void PrimativeMeshRenderer::AddChecked(const glm::mat4& transform, const glm::vec4& color) {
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
  glm::vec4 clamped;
  if (Clamp01(color, clamped)) Refuse(m_loggedRange, "colour components outside 0 to 1 are clamped");

  // The nodes below follow the first matrix only: later ones leave them as they are.
  if (transforms.empty()) m_model->MarkDirty();
  transforms.push_back(transform);
  m_sphere->m_proxies[0].AddInstanceColor(clamped);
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
    CopyBypassingCache(colors.data(), known, slots.colors);
    // The two lists grow together; white stands in should they ever differ.
    std::fill(slots.colors + known, slots.colors + n, glm::vec4(1.0f));
    if (placed) {
      MultiplyAll(transforms.data(), n, local, slots.matrices, true);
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
  // A burst's mapped room goes back with its lists.
  if (m_buffers && m_model->m_localMatrices.size() > kKeptCapacity) {
    m_buffers->ShrinkInstanceStream(static_cast<int>(kKeptCapacity));
  }
  Empty(m_model->m_localMatrices);
  SphereProxy().ClearInstances();
  if (m_matrices.capacity() > kKeptCapacity) std::vector<glm::mat4>().swap(m_matrices);
  Empty(m_colors);
}
