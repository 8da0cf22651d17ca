#include "geometryrenderer/primativemeshrenderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/core.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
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

}  // namespace

PrimativeMeshRenderer::PrimativeMeshRenderer(Core* core) : m_core(core) {
  // Uploading the mesh needs the context; without it the model stays unloaded.
  if (!QX::IsGLContextCurrent()) {
    LOG_WITH_POSITION(LOG_WARNING, "No OpenGL context is current: instanced spheres are not drawn.");
    return;
  }
  QX::SceneLoader loader;
  loader.SetMaterialFactory(core ? core->GetMaterialFactory() : nullptr);
  try {
    m_model.reset(loader.Load(kModelPath, true));
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "Damaged scene model %s: %s", kModelPath, error.what());
    m_model.reset();
  }
  if (!m_model) {
    LOG_WITH_POSITION(LOG_ERROR, "No scene model %s: instanced spheres are not drawn.", kModelPath);
    return;
  }
  m_model->UpdateProxies(true);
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
  if (m_model->m_localMatrices.size() >= kMaxInstances) {
    Refuse(m_loggedCount, "more spheres in one frame than are drawn; the rest are dropped");
    return;
  }
  if (!IsFinite(transform)) {
    Refuse(m_loggedTransform, "a transform that is not finite is dropped");
    return;
  }
  if (std::isnan(color.r) || std::isnan(color.g) || std::isnan(color.b) || std::isnan(color.a)) {
    Refuse(m_loggedColor, "a colour holding NaN is dropped");
    return;
  }
  const glm::vec4 clamped = glm::clamp(color, glm::vec4(0.0f), glm::vec4(1.0f));
  if (clamped != color) Refuse(m_loggedRange, "colour components outside 0 to 1 are clamped");

  m_model->MarkDirty();
  m_model->m_localMatrices.push_back(transform);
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
  mesh.SetInstanceCount(static_cast<int>(n));
  if (colors.size() >= n) {
    mesh.SetInstanceColors(colors.data());
  } else {
    // The two lists grow together; white stands in should they ever differ.
    m_colors.assign(colors.begin(), colors.end());
    m_colors.resize(n, glm::vec4(1.0f));
    mesh.SetInstanceColors(m_colors.data());
  }
  mesh.UploadInstanceColors();

  // The model's own placement is usually none; then the frame's transforms go
  // up as they are, without a second copy.
  const glm::mat4& local = m_sphere->m_localMatrices[0];
  if (local == glm::mat4(1.0f)) {
    mesh.SetInstanceMatrices(transforms.data());
  } else {
    m_matrices.resize(n);
    for (size_t i = 0; i < n; ++i) m_matrices[i] = transforms[i] * local;
    mesh.SetInstanceMatrices(m_matrices.data());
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
  Empty(m_model->m_localMatrices);
  SphereProxy().ClearInstances();
  Empty(m_matrices);
  Empty(m_colors);
}
