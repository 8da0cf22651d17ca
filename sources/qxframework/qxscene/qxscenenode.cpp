/*
 * Maintains the node tree and computes world matrices on demand. AddChild moves a child from its
 * former parent's list to this one and hands the new root down the subtree, so the list, the
 * parent link and the root agree. MarkDirty passes the flag down to the descendants, while
 * GetWorldMatrix climbs through the parents and refreshes the cached products it needs. Clear
 * deletes the children, whose destructors call Clear in turn, so deleting one node removes its
 * whole subtree.
 */
#include "qxframework/qxscene/qxscenenode.h"

#include <algorithm>
#include <stdexcept>

#include "qxframework/qxscene/qxrenderable.h"

namespace QX {

SceneNode::SceneNode(const char* name, SceneNode* root) : m_root(root), m_name(name ? name : "") {}

SceneNode::SceneNode(const char* name, bool uploadFlag)
    : m_root(this), m_uploadFlag(uploadFlag), m_name(name ? name : "") {}

SceneNode::~SceneNode() {
  Clear();
}

void SceneNode::AddChild(SceneNode* child) {
  if (!child || child == this) return;
  if (child->m_parent) {
    // A child already under this node is taken out here too, so adding it again moves it to the
    // end instead of listing it twice, which would make Clear delete it twice.
    std::vector<SceneNode*>& siblings = child->m_parent->m_children;
    const auto found = std::find(siblings.begin(), siblings.end(), child);
    if (found != siblings.end()) siblings.erase(found);
  }
  m_children.push_back(child);
  child->m_parent = this;
  child->SetRoot(m_root);
}

void SceneNode::SetRoot(SceneNode* root) {
  m_root = root;
  for (SceneNode* child : m_children) child->SetRoot(root);
}

SceneNode* SceneNode::GetChild(int index) const {
  if (index < 0) throw std::out_of_range("SceneNode::GetChild: negative index");
  return static_cast<size_t>(index) < m_children.size() ? m_children[static_cast<size_t>(index)] : nullptr;
}

SceneNode* SceneNode::FindNode(const std::string& name) {
  if (m_name == name) return this;
  for (SceneNode* child : m_children) {
    if (SceneNode* found = child->FindNode(name)) return found;
  }
  return nullptr;
}

void SceneNode::SetUploadFlag(bool flag) {
  m_uploadFlag = flag;
  if (!flag) return;
  for (SceneNode* child : m_children) child->SetUploadFlag(true);
}

void SceneNode::UpdateProxies(bool recursive) {
  for (RenderProxy& proxy : m_proxies) {
    if (proxy.GetMesh()) proxy.GetMesh()->Upload(true, m_uploadFlag);
  }
  if (!recursive) return;
  for (SceneNode* child : m_children) child->UpdateProxies(true);
}

const glm::mat4& SceneNode::GetWorldMatrix() {
  static const glm::mat4 kIdentity(1.0f);
  if (m_localMatrices.empty()) return kIdentity;  // cleared
  if (m_worldMatrices.empty()) m_worldMatrices.emplace_back(1.0f);
  if (!m_dirty) return m_worldMatrices[0];
  // The root's world matrix is its local matrix; it stays dirty.
  if (m_root == this || !m_parent) return m_localMatrices[0];
  // The parent's matrix stands on the left: with plain translations, a parent at x = 5 and a local
  // x = 2 give a world x of 7.
  m_worldMatrices[0] = m_parent->GetWorldMatrix() * m_localMatrices[0];
  m_dirty = false;
  return m_worldMatrices[0];
}

void SceneNode::MarkDirty() {
  m_dirty = true;
  for (SceneNode* child : m_children) child->MarkDirty();
}

void SceneNode::Clear() {
  for (SceneNode* child : m_children) {
    child->m_parent = nullptr;
    delete child;
  }
  m_children.clear();
  m_proxies.clear();
  m_localMatrices.clear();
  m_worldMatrices.clear();
  m_name.clear();
}

}  // namespace QX
