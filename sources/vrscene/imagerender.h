// ImageRender: the flat images that float in the VR scene (the recorder's
// slides, the viewer's scene pictures and the studio camera's mirror). Each
// image is an ImageRenderItem, a textured quad in the item's X-Z plane with an
// optional grab box; items belong to numbered groups, and only the groups in
// the shown list are drawn, once per frame while a headset is in use. Core
// creates the one render of a session.
//
// Threads: the frame thread; no locks.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

class Core;
class InteractiveBox;

namespace QX {
class Texture;
}

class ImageRenderItem {
 public:
  // The groups; 3 is a command value of ImageRender::SetGroupShown only.
  enum Group : int { Slides = 0, Scenes = 1, Mirror = 2, AllButMirror = 3 };

  void SetPosition(const glm::vec3& position) { m_position = position; }
  const glm::vec3& GetPosition() const { return m_position; }
  // Columns X, Y, Z are the quad's axes, column 3 an offset.
  void SetTransform(const glm::mat4& transform) { m_transform = transform; }
  const glm::mat4& GetTransform() const { return m_transform; }
  void SetScale(float scale) { m_scale = scale; }
  float GetScale() const { return m_scale; }
  void SetName(std::string name) { m_name = std::move(name); }
  const std::string& GetName() const { return m_name; }
  void SetUserId(int group) { m_group = group; }
  int GetUserId() const { return m_group; }
  void SetHighlighted(bool highlighted) { m_highlighted = highlighted; }
  bool GetHighlighted() const { return m_highlighted; }
  // True while the current grab still counts as a click.
  void SetIsClick(bool click) { m_isClick = click; }
  bool IsClick() const { return m_isClick; }
  // Only the ratio of the size's sides matters.
  void SetTexture(std::shared_ptr<QX::Texture> texture, const glm::vec2& size);
  const std::shared_ptr<QX::Texture>& GetTexture() const { return m_texture; }
  const glm::vec2& GetSize() const { return m_size; }
  // The grab box follows: a hidden image can be neither hovered nor grabbed.
  void SetVisible(bool visible);
  bool GetVisible() const { return m_visible; }
  // True makes a fresh box of size 0 at the origin (the owner registers it
  // with the object scene); false drops the box.
  void SetGrabbable(bool grabbable);
  const std::shared_ptr<InteractiveBox>& GetGrabBox() const { return m_grabBox; }

  // The quad's corners: C1 and C2 along X at the far edge, C3 and C4 at the
  // near edge. False while the size has a side that is not positive.
  bool GetCorners(glm::vec3 corners[4]) const;
  // The step along Z between the quad's two edges.
  glm::vec3 GetOffset() const;

 private:
  glm::vec3 m_position{0.0f};
  glm::mat4 m_transform{1.0f};
  glm::vec2 m_size{0.0f};
  std::shared_ptr<QX::Texture> m_texture;
  float m_scale = 1.0f;
  bool m_highlighted = false;
  std::shared_ptr<InteractiveBox> m_grabBox;
  int m_group = 0;
  bool m_isClick = false;
  bool m_visible = true;
  std::string m_name;
};

using ImageRenderItemPtr = std::shared_ptr<ImageRenderItem>;

class ImageRender {
 public:
  using Entry = std::pair<int, ImageRenderItemPtr>;

  explicit ImageRender(Core* core) : m_core(core) {}
  ImageRender(const ImageRender&) = delete;
  ImageRender& operator=(const ImageRender&) = delete;

  // The group is taken from the item as it is added.
  void AddImage(const ImageRenderItemPtr& item);
  // The first entry holding the item, if any.
  void RemoveImage(const ImageRenderItemPtr& item);
  std::vector<Entry> GetImages(int group) const;
  // The entries of the shown groups; the mirror only when asked for.
  std::vector<Entry> GetShownImages(bool includeMirror) const;
  // The second shown group when there are two or more, else the first (the
  // mirror group, which is never removed).
  int GetCurrentGroup() const;
  const std::vector<int>& GetShownGroups() const { return m_shownGroups; }
  std::vector<std::string> GetImageNames() const;
  // Group 3 hides every image but the mirror; shown adds the group and shows
  // only its images (and the mirror); hidden removes it and hides its images.
  void SetGroupShown(int group, bool shown);
  void ClearHighlights();
  // Index i counts the images after the first entry (the mirror): entry i + 1
  // alone is highlighted; one past the last clears all; beyond that nothing.
  void HighlightImage(int index);

  // Keeps the grab boxes on the quads and draws the shown images, with an
  // orange frame when highlighted; nothing on the desktop.
  void Update(float dt);

 private:
  bool IsShown(int group) const;

  Core* m_core;
  std::vector<Entry> m_entries;
  std::vector<int> m_shownGroups{ImageRenderItem::Mirror};
};
