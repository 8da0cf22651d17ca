// QX::RenderQueue: the proxies to draw this frame. Drawers add their node
// trees (copies of the proxies, each given its node's world matrix), then one
// Draw with a camera sends them all and empties the queue. Changing a node's
// proxy after AddNode does not change what this frame draws.
//
// elapsed (passed to every proxy as u_time) grows only through UpdateTime.
//
// Main (GL) thread only.
#pragma once

#include <vector>

#include "qxframework/qxscene/qxrenderproxy.h"

namespace QX {

class Camera;
class SceneNode;

class RenderQueue {
 public:
  RenderQueue();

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

 private:
  std::vector<RenderProxy> m_proxies;
  float m_elapsed = 0.0f;
  double m_lastTime;
};

}  // namespace QX
