/*
 * Keeps a list of images tagged with a group and draws those that pass two tests: the group is in
 * the shown list and the item itself is visible. SetGroupShown changes both, while ImageArc
 * changes visibility and placement of single items. Update turns an item's position, transform and
 * size into corners through GetCorners, moves the grab box there and hands the quad to the
 * geometry renderer. Entries keep the order of adding, on which HighlightImage and the slot
 * indexes of ImageArc rely.
 */
#include "vrscene/imagerender.h"

#include <algorithm>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "vrscene/vrselector.h"

void ImageRenderItem::SetTexture(std::shared_ptr<QX::Texture> texture, const glm::vec2& size) {
  m_texture = std::move(texture);
  m_size = size;
}

void ImageRenderItem::SetVisible(bool visible) {
  m_visible = visible;
  if (m_grabBox) m_grabBox->enabled = visible;
}

void ImageRenderItem::SetGrabbable(bool grabbable) {
  if (!grabbable) {
    m_grabBox.reset();
    return;
  }
  // Each call replaces the box, so one handed out earlier no longer follows the image.
  m_grabBox = std::make_shared<InteractiveBox>();
  m_grabBox->SetSize(glm::vec3(0.0f));
  m_grabBox->SetPositionAndRotation(glm::vec3(0.0f), glm::mat4(1.0f));
}

bool ImageRenderItem::GetCorners(glm::vec3 corners[4]) const {
  // A size of (0, 0) would divide by zero: such an image has no quad yet.
  if (!(m_size.x > 0.0f) || !(m_size.y > 0.0f)) return false;
  // The longer side becomes 0.1 at scale 1, and the far edge stays at -0.1 along Z. A size of 1600
  // by 900 gives a = 0.1 and b = -0.04375, a quad 0.1 wide and 0.05625 deep; 900 by 1600 gives a =
  // 0.05625 and b = 0.
  const float m = std::max(m_size.x, m_size.y);
  const float a = 0.1f * m_size.x / m;
  const float b = -0.1f * (1.0f - m_size.y / m);
  const glm::vec3 x(m_transform[0]), y(m_transform[1]), z(m_transform[2]), t(m_transform[3]);
  const glm::vec3 origin = m_position + t + 0.1f * y;
  const float s = m_scale;
  corners[0] = origin - (a * s / 2.0f) * x - 0.1f * s * z;
  corners[1] = origin + (a * s / 2.0f) * x - 0.1f * s * z;
  corners[2] = origin - (a * s / 2.0f) * x + b * s * z;
  corners[3] = origin + (a * s / 2.0f) * x + b * s * z;
  return true;
}

// Leads from the near edge to the far one: 1600 by 900 at scale 1 gives -0.05625 along Z. A size
// of 0 yields a zero vector instead of a division by zero.
glm::vec3 ImageRenderItem::GetOffset() const {
  const float m = std::max(m_size.x, m_size.y);
  const float ratio = m > 0.0f ? m_size.y / m : 0.0f;
  return -0.1f * m_scale * ratio * glm::vec3(m_transform[2]);
}

void ImageRender::AddImage(const ImageRenderItemPtr& item) {
  // The group is copied into the entry, so a later SetUserId does not move the item; an item added
  // twice has two entries.
  if (item) m_entries.emplace_back(item->GetUserId(), item);
}

void ImageRender::RemoveImage(const ImageRenderItemPtr& item) {
  const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [&](const Entry& entry) { return entry.second == item; });
  if (found != m_entries.end()) m_entries.erase(found);
}

std::vector<ImageRender::Entry> ImageRender::GetImages(int group) const {
  std::vector<Entry> result;
  for (const Entry& entry : m_entries)
    if (entry.first == group) result.push_back(entry);
  return result;
}

bool ImageRender::IsShown(int group) const {
  return std::find(m_shownGroups.begin(), m_shownGroups.end(), group) != m_shownGroups.end();
}

std::vector<ImageRender::Entry> ImageRender::GetShownImages(bool includeMirror) const {
  std::vector<Entry> result;
  for (const Entry& entry : m_entries) {
    if (!IsShown(entry.first)) continue;
    if (entry.first == ImageRenderItem::Mirror && !includeMirror) continue;
    result.push_back(entry);
  }
  return result;
}

int ImageRender::GetCurrentGroup() const {
  // The list starts out with the mirror group, so index 1 is normally the group that was shown
  // first among the others. With {2, 0, 1}, group 0 stays current until it is hidden.
  if (m_shownGroups.size() >= 2) return m_shownGroups[1];
  return m_shownGroups.empty() ? ImageRenderItem::Mirror : m_shownGroups[0];
}

std::vector<std::string> ImageRender::GetImageNames() const {
  std::vector<std::string> names;
  names.reserve(m_entries.size());
  for (const Entry& entry : m_entries) names.push_back(entry.second->GetName());
  return names;
}

void ImageRender::SetGroupShown(int group, bool shown) {
  if (group == ImageRenderItem::AllButMirror) {
    // Only the items are hidden; the shown list keeps its groups, so GetShownImages still returns
    // these images to ImageArc.
    for (const Entry& entry : m_entries)
      if (entry.first != ImageRenderItem::Mirror) entry.second->SetVisible(false);
    return;
  }
  if (shown) {
    if (!IsShown(group)) m_shownGroups.push_back(group);
    for (const Entry& entry : m_entries) {
      if (entry.first == group) {
        entry.second->SetVisible(true);
      } else if (entry.first != ImageRenderItem::Mirror) {
        entry.second->SetVisible(false);
      }
    }
    return;
  }
  const auto found = std::find(m_shownGroups.begin(), m_shownGroups.end(), group);
  if (found == m_shownGroups.end()) return;
  m_shownGroups.erase(found);
  for (const Entry& entry : m_entries)
    if (entry.first == group) entry.second->SetVisible(false);
}

void ImageRender::ClearHighlights() {
  for (const Entry& entry : m_entries) entry.second->SetHighlighted(false);
}

void ImageRender::HighlightImage(int index) {
  if (index < -1) return;
  // With 4 entries, index 2 lights the last, index 3 matches no entry and so clears all, and index
  // -1 lights the first.
  const size_t n = static_cast<size_t>(index + 1);
  if (n > m_entries.size() || m_entries.empty()) return;
  for (size_t i = 0; i < m_entries.size(); ++i) m_entries[i].second->SetHighlighted(i == n);
}

void ImageRender::Update(float /*dt*/) {
  VRSelector* selector = m_core ? m_core->GetVRSelector() : nullptr;
  GeometryRenderer* geometry = m_core ? m_core->GetGeometryRenderer() : nullptr;
  if (!selector || !geometry || !selector->ShouldUseVirtualDisplay()) return;
  const glm::ivec4 white(255, 255, 255, 255);
  const glm::ivec3 orange(255, 153, 5);
  for (const Entry& entry : m_entries) {
    const ImageRenderItem& item = *entry.second;
    if (!item.GetVisible() || !IsShown(entry.first)) continue;
    glm::vec3 c[4];
    if (!item.GetCorners(c)) continue;
    if (const std::shared_ptr<InteractiveBox>& box = item.GetGrabBox()) {
      const glm::vec2 size = item.GetSize();
      const float m = std::max(size.x, size.y);
      const float a = 0.1f * size.x / m;
      const float b = -0.1f * (1.0f - size.y / m);
      box->SetSize(glm::vec3(a, b + 0.02f, 0.1f));
      glm::mat4 rotation = item.GetTransform();
      // The corner passed as position already contains the translation, so the matrix must carry
      // the axes alone.
      rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
      box->SetPositionAndRotation(c[0], rotation);
    }
    for (int i = 0; i < 3; ++i) geometry->AddVertex(c[i], 0.01f, white);
    geometry->SetTexture(item.GetTexture(), glm::ivec2(0), glm::ivec2(0));
    geometry->CommitUnlitTriangles();
    if (item.GetHighlighted()) {
      // Pairs of corner indexes: far edge, one side, near edge, other side. Each pair is committed
      // as its own strip of two points, so the pairs need not form a continuous path.
      const int edges[4][2] = {{0, 1}, {0, 2}, {2, 3}, {1, 3}};
      for (const auto& edge : edges) {
        geometry->AddOpaqueVertex(c[edge[0]], 0.005f, orange);
        geometry->AddOpaqueVertex(c[edge[1]], 0.005f, orange);
        geometry->CommitLineStrip();
      }
    }
  }
}
