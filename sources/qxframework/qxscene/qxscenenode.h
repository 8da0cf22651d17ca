// QX::SceneNode: one node of a loaded scene model: a local transform relative
// to its parent (entry 0 of localMatrices; further entries are instance
// transforms managed by the owner), a cached world matrix, a visible flag and
// the render proxies drawn with the node's world matrix. A node owns its
// children; the root is owned by whoever made it.
//
// Movers change localMatrices[0] (or append instance matrices) directly and
// then call MarkDirty, which marks the whole subtree; a node that is not
// dirty returns its cached world matrix.
//
// Main (GL) thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "qxframework/qxscene/qxrenderproxy.h"

namespace QX {

class SceneNode {
 public:
  // A node of an existing tree.
  SceneNode(const char* name, SceneNode* root);
  // A root node: its root is itself.
  SceneNode(const char* name, bool uploadFlag);
  ~SceneNode();
  SceneNode(const SceneNode&) = delete;
  SceneNode& operator=(const SceneNode&) = delete;

  // Takes the child over from its former parent and moves its subtree into
  // this node's tree.
  void AddChild(SceneNode* child);
  int GetChildCount() const { return static_cast<int>(m_children.size()); }
  // Null when index is not below the count.
  SceneNode* GetChild(int index) const;
  // Depth-first, this node first; null when no node has the name.
  SceneNode* FindNode(const std::string& name);

  const glm::mat4& GetWorldMatrix();
  void MarkDirty();

  // True sets the flag on the whole subtree, false on this node only.
  void SetUploadFlag(bool flag);
  bool GetUploadFlag() const { return m_uploadFlag; }
  // Uploads the meshes of the proxies (and of every child's, visible or not,
  // when recursive). A mesh shared with nodes uploaded before stays as it is.
  void UpdateProxies(bool recursive);

  // Deletes the children, destroys the proxies and empties the matrices and the name.
  void Clear();

  const std::string& GetName() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }
  SceneNode* GetRoot() const { return m_root; }
  SceneNode* GetParent() const { return m_parent; }

  std::vector<glm::mat4> m_localMatrices{glm::mat4(1.0f)};
  bool m_visible = true;
  std::vector<RenderProxy> m_proxies;

 private:
  void SetRoot(SceneNode* root);

  SceneNode* m_root;
  SceneNode* m_parent = nullptr;
  std::vector<SceneNode*> m_children;
  std::vector<glm::mat4> m_worldMatrices{glm::mat4(1.0f)};
  bool m_dirty = true;
  bool m_uploadFlag = false;
  std::string m_name;
};

}  // namespace QX
