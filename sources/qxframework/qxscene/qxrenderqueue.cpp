#include "qxframework/qxscene/qxrenderqueue.h"

#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxscene/qxscenenode.h"

namespace QX {

namespace {

double NowSeconds() {
  return static_cast<double>(GetTimeMs()) * 0.001;
}

void ViewOf(const Camera& camera, glm::mat4& viewProjection, glm::vec3& eye) {
  viewProjection = camera.GetProjectionMatrix() * camera.GetViewMatrix();
  eye = glm::vec3(camera.GetInverseViewMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

}  // namespace

RenderQueue::RenderQueue() : m_lastTime(NowSeconds()) {}

void RenderQueue::AddNode(SceneNode& node) {
  for (const RenderProxy& proxy : node.m_proxies) {
    m_proxies.push_back(proxy);
    RenderProxy& copy = m_proxies.back();
    const glm::mat4 world = node.GetWorldMatrix();
    copy.SetWorldMatrix(world);
    // One world matrix per instance transform: the proxy then keeps the
    // instance data its owner uploaded.
    const size_t locals = node.m_localMatrices.size();
    if (locals > 1) {
      for (size_t i = 0; i < locals; ++i) copy.SetWorldMatrix(world, static_cast<int>(i));
    }
  }
  for (int i = 0; i < node.GetChildCount(); ++i) {
    SceneNode* child = node.GetChild(i);
    if (child->m_visible) AddNode(*child);
  }
}

void RenderQueue::Draw(const Camera& camera) {
  glm::mat4 viewProjection;
  glm::vec3 eye;
  ViewOf(camera, viewProjection, eye);
  for (RenderProxy& proxy : m_proxies) {
    proxy.SetTime(m_elapsed);
    proxy.Draw(viewProjection, eye);
  }
  Clear();
}

void RenderQueue::DrawWithShader(const Camera& camera, const Shader& shader, bool clearAfter) {
  glm::mat4 viewProjection;
  glm::vec3 eye;
  ViewOf(camera, viewProjection, eye);
  for (RenderProxy& proxy : m_proxies) {
    proxy.SetTime(m_elapsed);
    proxy.DrawWithShader(shader, viewProjection, eye);
  }
  if (clearAfter) Clear();
}

void RenderQueue::UpdateTime() {
  const double now = NowSeconds();
  m_elapsed += static_cast<float>(now - m_lastTime);
  m_lastTime = now;
}

}  // namespace QX
