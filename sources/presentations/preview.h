// Preview: a row of clickable thumbnails that the podium shows through the
// image render. ScenePreview shows one thumbnail per narration of the
// presentation that plays (selecting one restarts the presentation there);
// SlidePreview one per file of the active supplemental folder (selecting one
// shows that slide, Next and Previous step through them). Core creates and
// owns the slide preview; the podium creates the narration preview and makes
// one or the other Core's current preview with its mode. The frame calls the
// current preview's Update, which rebuilds the row when it is active and was
// marked for rebuilding.
//
// Thumbnail rasters come from presentations and cards of other users: their
// size is capped and their byte count checked before anything is uploaded;
// a thumbnail that fails shows the default picture (narrations) or is left
// out (slides), with a log line.
//
// Threads: the frame thread (GL uploads and the object scene).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

class Core;
class ImageRenderItem;
class Raster;

namespace QX {
class Texture;
}

class Preview {
 public:
  // Thumbnail rasters of more pixels, or of a longer side, are not uploaded.
  static constexpr int kMaxThumbnailSide = 4096;
  static constexpr long long kMaxThumbnailPixels = 4096LL * 4096LL;

  Preview() = default;
  virtual ~Preview();
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // Shows the next or previous item; nothing for kinds without steps.
  virtual void Next() = 0;
  virtual void Previous() = 0;
  // Throws the thumbnails away and builds them again from the current data.
  virtual void Rebuild() = 0;
  // Per frame: rebuilds when active and marked for rebuilding.
  virtual void Update(float dt);
  // The first build, once, after SetCore.
  virtual void Init() = 0;
  virtual bool IsSlidePreview() const = 0;

  void SetCore(Core* core) { m_core = core; }
  Core* GetCore() const { return m_core; }
  // Set by the podium while the row is in use.
  void SetActive(bool active) { m_active = active; }
  bool GetActive() const { return m_active; }
  // Set when what the row shows changed; cleared by Rebuild.
  void SetNeedsRefresh(bool refresh) { m_needsRefresh = refresh; }
  bool GetNeedsRefresh() const { return m_needsRefresh; }

  // One texture and one size per item of the last build.
  const std::vector<std::shared_ptr<QX::Texture>>& GetTextures() const { return m_textures; }
  const std::vector<glm::vec2>& GetSizes() const { return m_sizes; }

  // Uploads the raster into the bound-free texture with the formats its data
  // type needs; false (logged) for a raster that is empty, too large, or
  // whose byte count does not match its size. Needs a current GL context.
  static bool UploadRaster(const Raster& raster, QX::Texture& texture);

 protected:
  // Removes the images of that group (their grab boxes too) from the scene.
  void RemoveImages(int group);
  // Adds a grabbable, visible image of that group with the texture and size.
  std::shared_ptr<ImageRenderItem> AddImage(int group, const std::shared_ptr<QX::Texture>& texture,
                                            const glm::vec2& size, bool visible);

  Core* m_core = nullptr;
  bool m_active = false;
  bool m_needsRefresh = false;
  std::vector<std::shared_ptr<QX::Texture>> m_textures;
  std::vector<glm::vec2> m_sizes;
};

// The narrations of the presentation that plays, chosen by the user rather
// than stepped through.
class ScenePreview : public Preview {
 public:
  // The thumbnail sizes: a narration's own picture, and the default one.
  static constexpr float kThumbnailWidth = 160.0f;
  static constexpr float kThumbnailHeight = 90.0f;
  static constexpr float kDefaultThumbnailSide = 106.0f;
  static constexpr const char* kDefaultThumbnail = "defaultProjectThumbnail.pvr";

  void Next() override {}
  void Previous() override {}
  void Rebuild() override;
  void Init() override { Rebuild(); }
  bool IsSlidePreview() const override { return false; }

  // Restarts the library presentation of that name at item index (what
  // selecting thumbnail index does while its image is active).
  static void SelectNarration(Core* core, const std::string& name, int index);
};

// The files of the active supplemental folder; the slide index is the
// supplemental file manager's and runs from 0 to the file count (the count
// itself shows nothing).
class SlidePreview : public Preview {
 public:
  // Where a card's thumbnail is decoded to before it is read.
  static constexpr const char* kCardThumbnailFile = "_vxcPreviewThumbnail.png";

  void Next() override;
  void Previous() override;
  void Rebuild() override;
  void Init() override;
  bool IsSlidePreview() const override { return true; }

  // Shows slide index and highlights its thumbnail.
  static void SelectSlide(Core* core, int index, const std::shared_ptr<ImageRenderItem>& item);

 private:
  void Step(int delta);
  void Build(bool visible);
};
