// PrimativeMeshRenderer: many coloured copies of one small model, the sphere
// "models/FlipMenu/Sphere.bdae", drawn in one instanced draw per view. Any
// code adds spheres for the current frame (AddInstance); every scene view of
// the frame draws all of them (NonGUIDraw) and the application's end of frame
// forgets them (ClearInstances).
//
// The loaded model's root holds the frame's instance transforms in its matrix
// list, the "Sphere" node's render proxy their colours (linear), in the order
// added. Instance i is drawn at transform i times the sphere node's local
// transform, blended over what the view holds by its alpha.
//
// A model that cannot be used (missing, damaged, without a "Sphere" node with
// a mesh, or built without a current GL context) leaves the renderer inert:
// logged once, then nothing is added or drawn. Transforms that are not finite
// and colours holding NaN are dropped, colour components clamped to 0..1, and
// a frame keeps at most kMaxInstances; each kind of refusal is logged once.
// Long lists give their memory back at the clear.
//
// Owned by Core; main (GL) thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

class Core;
namespace QX {
class MeshBuffer;
class RenderProxy;
class RenderQueue;
class SceneNode;
}  // namespace QX

class PrimativeMeshRenderer {
 public:
  static constexpr const char* kModelPath = "models/FlipMenu/Sphere.bdae";
  static constexpr const char* kSphereNode = "Sphere";
  static constexpr size_t kMaxInstances = 100000;

  explicit PrimativeMeshRenderer(Core* core);
  ~PrimativeMeshRenderer();
  PrimativeMeshRenderer(const PrimativeMeshRenderer&) = delete;
  PrimativeMeshRenderer& operator=(const PrimativeMeshRenderer&) = delete;

  // One sphere for this frame: its world transform and its sRGB colour.
  void AddInstance(const glm::mat4& transform, const glm::vec4& color);
  // Draws this frame's spheres with the core's camera through the view's
  // queue; with none (or inert) it touches no GL state.
  void NonGUIDraw(QX::RenderQueue& queue);
  void ClearInstances();

  // Loads the instance matrices and colours into the sphere mesh's buffers;
  // the count uploaded (0: nothing done). Part of NonGUIDraw.
  int UploadInstances();

  bool IsLoaded() const { return m_sphere != nullptr; }
  size_t GetInstanceCount() const;
  // The loaded model's root and its "Sphere" node; null when inert.
  QX::SceneNode* GetModel() const { return m_sphere ? m_model.get() : nullptr; }
  QX::SceneNode* GetSphereNode() const { return m_sphere; }

 private:
  QX::RenderProxy& SphereProxy() const;
  // AddInstance with every check, for the first sphere of a frame, a full
  // list and refused or clamped input.
  [[gnu::noinline]] void AddChecked(const glm::mat4& transform, const glm::vec4& color);
  // Logs the refusal the first time it happens.
  void Refuse(bool& logged, const char* what);

  Core* m_core;
  std::unique_ptr<QX::SceneNode> m_model;
  QX::SceneNode* m_sphere = nullptr;
  // The sphere mesh's buffers, written in place where they can be mapped.
  QX::MeshBuffer* m_buffers = nullptr;
  // Per-view lists handed to the mesh until its upload, where its buffer
  // cannot be mapped.
  std::vector<glm::mat4> m_matrices;
  std::vector<glm::vec4> m_colors;
  bool m_loggedTransform = false;
  bool m_loggedColor = false;
  bool m_loggedRange = false;
  bool m_loggedCount = false;
};
