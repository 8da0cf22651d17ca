// QX::RenderQueue: the proxies to draw this frame. Drawers add their node
// trees (copies of the proxies, each given its node's world matrix), then one
// Draw with a camera sends them all and empties the queue. Changing a node's
// proxy after AddNode does not change what this frame draws.
//
// elapsed (passed to every proxy as u_time) grows only through UpdateTime.
//
// The application's main queue also draws the scene background: skybox
// number n >= 0 is the cube map "skybox_<n>.pvr" of the texture cache, -1 is
// no background and -2 clears to the green-screen colour of the settings.
// The sky follows the viewer at a fortieth of its movement.
//
// Main (GL) thread only; the skybox buffer is deleted with the queue while a
// context is current.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qxframework/qxscene/qxrenderproxy.h"

namespace QX {

class Camera;
class SceneNode;
class Shader;
class Texture;

class RenderQueue {
 public:
  static constexpr int32_t kNoSkybox = -1;
  static constexpr int32_t kGreenScreen = -2;
  // Floats of the skybox cube: 36 positions, two triangles per face, faces
  // +X, -X, +Y, -Y, +Z, -Z, front faces seen from inside.
  static constexpr int kSkyboxFloatCount = 108;
  static const float kSkyboxVertices[kSkyboxFloatCount];

  RenderQueue();
  ~RenderQueue();
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  // Appends the node's proxies and, recursively, those of its visible
  // children (the node passed in is queued whatever its flag).
  void AddNode(SceneNode& node);
  // Draws every queued proxy with its material, then clears.
  void Draw(const Camera& camera);
  // Draws every queued proxy with the given current program; clears only when asked.
  void DrawWithShader(const Camera& camera, const Shader& shader, bool clearAfter);
  void UpdateTime();
  void Clear() { m_proxies.clear(); }

  const std::vector<RenderProxy>& GetProxies() const { return m_proxies; }
  float GetElapsed() const { return m_elapsed; }

  // With createGeometry, gets the skybox program and uploads the cube (once
  // per queue); then selects the skybox number, fetching its cube map from
  // the texture cache when it is >= 0. A negative number keeps the held
  // texture unused.
  void InitSkybox(bool createGeometry, int skyboxId);
  // Switches to skyboxId when it differs, then clears to the green screen or
  // draws the cube around the camera without writing depth. Leaves depth
  // writes on, vertex attribute 0 enabled and no array buffer bound. Draws
  // nothing for numbers below -2, without the cube, its program or a
  // cube-map image.
  void DrawSkybox(const Camera& camera, int skyboxId);

  int32_t GetSkyboxId() const { return m_skyboxId; }
  const std::shared_ptr<Texture>& GetSkyboxTexture() const { return m_skyboxTexture; }
  Shader* GetSkyboxShader() const { return m_skyboxShader; }
  uint32_t GetSkyboxVertexBuffer() const { return m_skyboxVertexBuffer; }

 private:
  std::vector<RenderProxy> m_proxies;
  float m_elapsed = 0.0f;
  double m_lastTime;
  Shader* m_skyboxShader = nullptr;  // owned by the shader cache
  std::shared_ptr<Texture> m_skyboxTexture;
  uint32_t m_skyboxVertexBuffer = 0;
  int32_t m_skyboxId = kNoSkybox;
};

}  // namespace QX
