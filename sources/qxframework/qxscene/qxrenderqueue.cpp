/*
 * Gathers copies of proxies, draws them in the order they were added, and paints the scene
 * background. AddNode flattens a node tree depth first, parents before children, and the draw
 * calls work out the camera's matrices once, then stamp the current elapsed time on each proxy
 * before drawing it. Draws between two UpdateTime calls therefore share one time. The skybox keeps
 * separate state, and InitSkybox must have created the geometry before DrawSkybox can show a cube.
 */
#include "qxframework/qxscene/qxrenderqueue.h"

#include <epoxy/gl.h>

#include <cstdio>

#include <glm/gtc/type_ptr.hpp>

#include "configsettings/configmanager.h"
#include "platform/glcontext.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace QX {

namespace {

double NowSeconds() {
  return static_cast<double>(GetTimeMs()) * 0.001;
}

void ViewOf(const Camera& camera, glm::mat4& viewProjection, glm::vec3& eye) {
  viewProjection = camera.GetProjectionMatrix() * camera.GetViewMatrix();
  // The eye is the camera-space origin carried into world space.
  eye = glm::vec3(camera.GetInverseViewMatrix() * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
}

}  // namespace

const float RenderQueue::kSkyboxVertices[kSkyboxFloatCount] = {
    1, -1, -1, 1, -1, 1, 1, 1, 1,     1, 1, 1, 1, 1, -1, 1, -1, -1,        // +X
    -1, -1, 1, -1, -1, -1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1,    // -X
    -1, 1, -1, 1, 1, -1, 1, 1, 1,     1, 1, 1, -1, 1, 1, -1, 1, -1,      // +Y
    -1, -1, -1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, -1, 1, 1, -1, 1,    // -Y
    -1, -1, 1, -1, 1, 1, 1, 1, 1,     1, 1, 1, 1, -1, 1, -1, -1, 1,      // +Z
    -1, 1, -1, -1, -1, -1, 1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1,    // -Z
};

RenderQueue::RenderQueue() : m_lastTime(NowSeconds()) {}

RenderQueue::~RenderQueue() {
  // GL calls need a current context, so without one the deletion is skipped.
  if (m_skyboxVertexBuffer != 0 && Platform::HasCurrentGLContext()) glDeleteBuffers(1, &m_skyboxVertexBuffer);
}

void RenderQueue::AddNode(SceneNode& node) {
  for (const RenderProxy& proxy : node.m_proxies) {
    m_proxies.push_back(proxy);
    // The reference is valid until the next push_back; the recursion into children starts after
    // this loop, when it is no longer used.
    RenderProxy& copy = m_proxies.back();
    const glm::mat4 world = node.GetWorldMatrix();
    copy.SetWorldMatrix(world);
    // One world matrix per instance transform: the proxy then keeps the
    // instance data its owner uploaded.
    const size_t locals = node.m_localMatrices.size();
    // With three transforms, index 0 overwrites the single entry and 1 and 2 append, giving three
    // matrices. RenderProxy::Draw then skips its upload, which it does for a single matrix.
    if (locals > 1) {
      for (size_t i = 0; i < locals; ++i) copy.SetWorldMatrix(world, static_cast<int>(i));
    }
  }
  for (int i = 0; i < node.GetChildCount(); ++i) {
    SceneNode* child = node.GetChild(i);
    // A hidden child takes its whole subtree out of the frame, including descendants marked
    // visible.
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
  // Keeping the list lets the same proxies go through another pass.
  if (clearAfter) Clear();
}

void RenderQueue::UpdateTime() {
  const double now = NowSeconds();
  // The subtraction happens in double, because a large clock value held in a float would lose the
  // small frame difference.
  m_elapsed += static_cast<float>(now - m_lastTime);
  m_lastTime = now;
}

void RenderQueue::InitSkybox(bool createGeometry, int skyboxId) {
  if (createGeometry) {
    m_skyboxShader = ShaderManager::GetInstance().GetShader("skybox.fs", "skybox.vs", "");
    // A second creation would leak the first buffer: the cube never changes.
    if (m_skyboxVertexBuffer == 0) {
      GLuint buffer = 0;
      glGenBuffers(1, &buffer);
      m_skyboxVertexBuffer = buffer;
      glBindBuffer(GL_ARRAY_BUFFER, buffer);
      glBufferData(GL_ARRAY_BUFFER, sizeof(kSkyboxVertices), kSkyboxVertices, GL_STATIC_DRAW);
      glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
  }
  // Stored before the fetch, so DrawSkybox does not request the same cube map every frame when it
  // is unavailable.
  m_skyboxId = skyboxId;
  if (skyboxId < 0) return;
  char name[32];
  std::snprintf(name, sizeof(name), "skybox_%d.pvr", skyboxId);
  m_skyboxTexture = TextureManager::GetInstance().GetTexture(name, true);
}

void RenderQueue::DrawSkybox(const Camera& camera, int skyboxId) {
  if (skyboxId != m_skyboxId) InitSkybox(false, skyboxId);

  if (m_skyboxId == kGreenScreen) {
    const int c = ConfigManager::GetVariable<int>("greenScreenColorARGB");
    constexpr float kByte = 0.003921569f;  // 1/255
    // The colour is meant byte for byte in the picture, not sRGB-encoded.
    glDisable(GL_FRAMEBUFFER_SRGB);
    // The top byte is ignored and alpha is written as 1: 0xFF00FF00 clears to red 0, green 1, blue
    // 0.
    glClearColor(static_cast<float>((c >> 16) & 255) * kByte, static_cast<float>((c >> 8) & 255) * kByte,
                 static_cast<float>(c & 255) * kByte, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // sRGB encoding is on after this path, whatever its state was before.
    glEnable(GL_FRAMEBUFFER_SRGB);
    return;
  }
  if (m_skyboxId < 0) return;
  // Without the cube, a linked program or a cube-map image the draw would
  // read client memory, fall back to the fixed pipeline or raise a GL error.
  if (m_skyboxVertexBuffer == 0 || !m_skyboxShader || !m_skyboxShader->IsLinked()) return;
  if (!m_skyboxTexture || !m_skyboxTexture->IsCubeMap() || m_skyboxTexture->GetMipLevelCount() == 0) return;

  glBindBuffer(GL_ARRAY_BUFFER, m_skyboxVertexBuffer);
  glEnableVertexAttribArray(0);
  // Positions are three tightly packed floats, 12 bytes apart, read from the start of the bound
  // buffer; the program must take its position from attribute 0.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);

  glm::mat4 view = camera.GetViewMatrix();
  // Column 3 holds the view translation. Scaling it by 0.025 turns a shift of 40 units into 1,
  // while the rotation stays whole.
  view[3] = glm::vec4(glm::vec3(view[3]) * 0.025f, 1.0f);
  const glm::mat4 viewProjection = camera.GetProjectionMatrix() * view;

  glDepthMask(GL_FALSE);
  m_skyboxShader->Use();
  glBindTexture(GL_TEXTURE_CUBE_MAP, m_skyboxTexture->GetName());
  // The sampler reads the unit the cube map was bound on.
  if (const GLint sampler = m_skyboxShader->GetSlot(Shader::U_CUBEMAP).location; sampler != -1) {
    // Uniforms take a unit index, not the enum: GL_TEXTURE0 + 2 becomes 2.
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glUniform1i(sampler, active - GL_TEXTURE0);
  }
  if (const GLint location = m_skyboxShader->GetUniform("u_VP").location; location != -1)
    glUniformMatrix4fv(location, 1, GL_FALSE, glm::value_ptr(viewProjection));
  if (const GLint location = m_skyboxShader->GetUniform("u_brightness").location; location != -1)
    glUniform1f(location, ConfigManager::GetVariable<float>("skyboxBrightness"));
  glDrawArrays(GL_TRIANGLES, 0, 36);
  glDepthMask(GL_TRUE);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

}  // namespace QX
