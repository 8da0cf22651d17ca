/*
 * Builds the clickable thumbnails of a presentation's narrations and of the active supplemental
 * files, and acts on their clicks. Preview holds what both kinds share: the refresh flag, the
 * texture upload, and adding and removing images. ScenePreview and SlidePreview each fill
 * m_textures and m_sizes in their own Rebuild, which Update calls once the preview is active and
 * flagged. Clicking a narration restarts the presentation there; clicking a slide sets the slide
 * index that Step also moves. Uploads call OpenGL directly, so a current context is needed while
 * rebuilding.
 */
#include "presentations/preview.h"

#include <epoxy/gl.h>

#include <exception>
#include <fstream>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/detail/recordfile.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/supplementallibrary.h"
#include "foundation/voxels/pngreader.h"
#include "foundation/voxels/raster.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "vrscene/imagerender.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kThumbnailGrabGroup = "Default";

// The three format arguments of one glTexImage2D call. They are kept together because OpenGL
// accepts certain combinations and rejects others.
struct UploadFormat {
  GLint internalFormat;
  GLenum format;
  GLenum type;
};

// The formats a raster's voxels need: integer textures for 32-bit integer
// data (with the *_INTEGER pixel formats), 16-bit normalised textures read
// as unsigned shorts, float and half-float data as such.
UploadFormat ThumbnailUploadFormat(Raster::DataType type) {
  switch (type) {
    case Raster::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case Raster::R16: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case Raster::R32: return {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT};
    case Raster::RG8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case Raster::RG16: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    case Raster::RG32: return {GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT};
    // RGB8 and RGBA8 go into sRGB textures, so sampling converts them to linear light: a stored
    // 128 reads as about 0.22, not 0.5. The 8-bit formats with one or two channels are read
    // unconverted.
    case Raster::RGB8: return {GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE};
    case Raster::RGB16: return {GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT};
    case Raster::RGB32: return {GL_RGB32UI, GL_RGB_INTEGER, GL_UNSIGNED_INT};
    case Raster::RGBA8: return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case Raster::RGBA16: return {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT};
    case Raster::RGBA32: return {GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT};
    case Raster::RF: return {GL_R16F, GL_RED, GL_FLOAT};
    case Raster::RHF: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case Raster::RGF: return {GL_RG32F, GL_RG, GL_FLOAT};
    case Raster::RGHF: return {GL_RG16F, GL_RG, GL_HALF_FLOAT};
    case Raster::RGBF: return {GL_RGB32F, GL_RGB, GL_FLOAT};
    case Raster::RGBHF: return {GL_RGB16F, GL_RGB, GL_HALF_FLOAT};
    case Raster::RGBAF: return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case Raster::RGBAHF: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
  }
  // Reached by a value outside the listed types; plain 8-bit RGBA is the fallback.
  return {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE};
}

}  // namespace

Preview::~Preview() = default;

void Preview::Update(float /*dt*/) {
  // While the preview is inactive the flag stays set, so several requests end in one rebuild when
  // it becomes active. Rebuild itself clears the flag.
  if (m_active && m_needsRefresh) Rebuild();
}

// The checks come before the first OpenGL call, so a refused raster leaves the texture untouched
// and the caller can use a substitute.
bool Preview::UploadRaster(const Raster& raster, QX::Texture& texture) {
  const glm::ivec3 size = raster.GetSize();
  if (!raster.Valid() || size.x <= 0 || size.y <= 0 || size.z < 1) {
    LogMessage(LOG_WARNING, "An empty thumbnail is not uploaded.");
    return false;
  }
  // The area is computed in 64 bits because int would overflow: 50000 x 50000 is 2500000000.
  if (size.x > kMaxThumbnailSide || size.y > kMaxThumbnailSide ||
      static_cast<long long>(size.x) * size.y > kMaxThumbnailPixels) {
    LogMessage(LOG_WARNING, "A thumbnail of %d x %d pixels is too large to show.", size.x, size.y);
    return false;
  }
  // Rows are padded to 4 bytes; the first plane must be all there.
  const size_t needed = raster.GetScanLineSizeAligned() * static_cast<size_t>(size.y);
  // glTexImage2D gets a bare pointer and no length, so too little data would make it read past the
  // buffer. An RGB8 picture of 3 x 2 pixels has 9 bytes per row, padded to 12, and needs 24.
  if (raster.GetDataSize() < needed) {
    LogMessage(LOG_WARNING, "A thumbnail of %d x %d pixels holds %zu bytes, not %zu; not shown.", size.x, size.y,
               raster.GetDataSize(), needed);
    return false;
  }
  const UploadFormat format = ThumbnailUploadFormat(raster.GetDataType());
  texture.Bind(0);
  // The alignment is state of the whole context that other code may have changed; it must match
  // the raster's 4-byte row padding or the rows come out skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, format.internalFormat, size.x, size.y, 0, format.format, format.type,
               raster.GetScanLinePtr(0, 0));
  // No mipmaps are uploaded, and the default minifying filter would need them for a complete
  // texture. The 32-bit integer formats also require nearest filtering.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  texture.Unbind();
  return true;
}

void Preview::RemoveImages(int group) {
  ImageRender* images = m_core ? m_core->GetImageRender() : nullptr;
  if (!images) return;
  ObjectScene* scene = m_core->GetObjectScene();
  for (const ImageRender::Entry& entry : images->GetImages(group)) {
    // Undoes both registrations of AddImage: the grab box leaves the object scene under the same
    // group name, then the image leaves the renderer.
    if (scene && entry.second->GetGrabBox()) scene->RemoveObject(entry.second->GetGrabBox(), kThumbnailGrabGroup);
    images->RemoveImage(entry.second);
  }
}

// Registers the item twice, its grab box with the object scene for input and the item with the
// renderer for drawing. Either may be absent; the item is returned regardless.
std::shared_ptr<ImageRenderItem> Preview::AddImage(int group, const std::shared_ptr<QX::Texture>& texture,
                                                   const glm::vec2& size, bool visible) {
  auto item = std::make_shared<ImageRenderItem>();
  item->SetUserId(group);
  item->SetTexture(texture, size);
  item->SetGrabbable(true);
  item->SetVisible(visible);
  if (m_core) {
    if (ObjectScene* scene = m_core->GetObjectScene()) scene->AddObject(item->GetGrabBox(), kThumbnailGrabGroup);
    if (ImageRender* images = m_core->GetImageRender()) images->AddImage(item);
  }
  return item;
}

namespace {

// A release that the image arc kept a click selects the image.
template <typename Select>
void SelectOnClick(const std::shared_ptr<ImageRenderItem>& item, Select select) {
  // The callback is stored in the item's own grab box, so a shared pointer in it would make the
  // item keep itself alive. The weak one yields null once the item is gone, and the release is
  // ignored.
  const std::weak_ptr<ImageRenderItem> weak = item;
  item->GetGrabBox()->SetOnRelease([weak, select] {
    const std::shared_ptr<ImageRenderItem> alive = weak.lock();
    if (alive && alive->GetVisible() && alive->IsClick()) select(alive);
  });
}

}  // namespace

void ScenePreview::Rebuild() {
  m_needsRefresh = false;
  const PresentationManager* presentations = m_core ? m_core->GetPresentationManager() : nullptr;
  // GetCurrentPresentation returns a copy, so the loop below works on a record that playback
  // cannot change.
  const PresentationFile presentation = presentations ? presentations->GetCurrentPresentation() : PresentationFile();
  // Selecting restarts the presentation by its library name: the file's,
  // which a title need not match (an imported "Tour2.vxp" titled "Tour").
  const fs::path file = presentations ? presentations->GetCurrentPresentationFilePath() : fs::path();
  const std::string title = file.empty() ? presentation.header.title : file.stem().string();
  if (ImageRender* images = m_core ? m_core->GetImageRender() : nullptr) {
    for (const int group : images->GetShownGroups()) {
      // Other shown groups, slides included, make room for the narration row; the Mirror group
      // stays.
      if (group != ImageRenderItem::Mirror) RemoveImages(group);
    }
    // The narration row's own images, also while its group is not shown.
    RemoveImages(ImageRenderItem::Scenes);
  }
  const size_t count = presentation.narrations.size();
  // Both lists run parallel to the narrations: entry i belongs to narration i, whether it has its
  // own picture or the fallback.
  m_textures.assign(count, nullptr);
  m_sizes.assign(count, glm::vec2(0.0f));
  const std::shared_ptr<QX::Texture> fallback =
      QX::TextureManager::GetInstance().GetTexture(kDefaultThumbnail, true);
  for (size_t i = 0; i < count; ++i) {
    const PresentationFile::Narration& narration = presentation.narrations[i];
    // Stays false when the thumbnail is missing, cannot be decoded or is refused by UploadRaster;
    // the shared fallback then takes its place, so the row has no gaps.
    bool own = false;
    if (narration.narrationThumbnail.Valid() && narration.narrationThumbnail.GetSize() > 0) {
      const Raster raster = narration.GetRaster();
      std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
      if (raster.Valid() && UploadRaster(raster.MirrorY(), *texture)) {
        m_textures[i] = texture;
        // A narration's picture is shown at a fixed size whatever its pixel count, while slides in
        // Build keep their pixel dimensions.
        m_sizes[i] = glm::vec2(kThumbnailWidth, kThumbnailHeight);
        own = true;
      }
    }
    if (!own) {
      m_textures[i] = fallback;
      m_sizes[i] = glm::vec2(kDefaultThumbnailSide, kDefaultThumbnailSide);
    }
    const std::shared_ptr<ImageRenderItem> item = AddImage(ImageRenderItem::Scenes, m_textures[i], m_sizes[i], true);
    // The callback runs long after this loop, so it holds its own copies of the core pointer, the
    // name and the index and does not refer to this preview.
    Core* core = m_core;
    const int index = static_cast<int>(i);
    SelectOnClick(item, [core, title, index](const std::shared_ptr<ImageRenderItem>&) {
      SelectNarration(core, title, index);
    });
  }
}

// The order of the calls matters: the narration player is stopped first, since StopPlaying leaves
// it running, and StopPlaying must precede PlayPresentation, which refuses to start while the
// manager is Playing.
void ScenePreview::SelectNarration(Core* core, const std::string& title, int index) {
  if (!core) return;
  if (NarrationPlayer* player = core->GetNarrationPlayer()) {
    if (player->GetState() == NarrationPlayer::Playing || player->GetState() == NarrationPlayer::Paused)
      player->StopPlaying();
  }
  PresentationManager* presentations = core->GetPresentationManager();
  if (!presentations) return;
  presentations->StopPlaying(false);
  presentations->PlayPresentation(title, index);
}

void SlidePreview::Init() {
  Build(false);
  Rebuild();
}

void SlidePreview::Rebuild() {
  m_needsRefresh = false;
  // Build appends to the renderer's images, so without this the old slides would remain beside the
  // new ones.
  RemoveImages(ImageRenderItem::Slides);
  Build(true);
}

// Makes one image per active file, in list order, even for a file that cannot be shown. This keeps
// position i equal to the slide index that a click passes to SelectSlide.
void SlidePreview::Build(bool visible) {
  const SupplementalLibrary* library = m_core ? m_core->GetSupplementalLibrary() : nullptr;
  const std::vector<fs::path> files = library ? library->GetActiveFilesList() : std::vector<fs::path>();
  m_textures.clear();
  m_sizes.clear();
  m_textures.reserve(files.size());
  m_sizes.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string file = QX::FileSystem::GetAbsolutePath(files[i], QX::Location::ProgramData).string();
    std::string path = file;
    if (path.find(".vxc") != std::string::npos) {
      // A card's thumbnail is written out as a picture of its own first.
      std::string bytes;
      // A failure here leaves bytes empty, and the test below turns that into a slide without a
      // picture instead of ending the whole build.
      try {
        bytes = Base64Decode(CardManager::GetSupplementalCard(path).m_imageDataThumbnail);
      } catch (const std::exception& error) {
        LogMessage(LOG_WARNING, "The card %s cannot be read: %s", path.c_str(), error.what());
      }
      // The cards share this one file, so each picture must be read back in the same pass, before
      // the next card overwrites it.
      const fs::path picture = QX::Location::GetFolder(QX::Location::ProgramData) / kCardThumbnailFile;
      if (bytes.empty() || !QX::FileSystem::MkDirs(picture.parent_path()) ||
          !datalibraries::detail::ReplaceFile(picture, bytes)) {
        // Never the picture an earlier card left in the file.
        LogMessage(LOG_WARNING, "The card %s has no thumbnail to show.", path.c_str());
        // An empty path makes the reader step below be skipped.
        path.clear();
      } else {
        path = picture.string();
      }
    }
    Raster raster;
    PNGReader reader;
    if (!path.empty() && reader.OpenFiles({path})) {
      const glm::ivec3 size = reader.GetSize();
      // The dimensions are checked before ReadBlock, so the pixels of an oversized picture are not
      // requested.
      if (size.x > 0 && size.y > 0 && size.x <= kMaxThumbnailSide && size.y <= kMaxThumbnailSide &&
          static_cast<long long>(size.x) * size.y <= kMaxThumbnailPixels) {
        raster = reader.ReadBlock(glm::ivec3(0), glm::ivec3(size.x, size.y, 1), 0);
      } else {
        LogMessage(LOG_WARNING, "The slide %s of %d x %d pixels is too large to show.", path.c_str(), size.x, size.y);
      }
    }
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    // Stays zero when nothing could be uploaded; the image then exists without an extent.
    glm::vec2 size(0.0f);
    if (raster.Valid() && UploadRaster(raster, *texture)) {
      size = glm::vec2(raster.GetSize().x, raster.GetSize().y);
    } else {
      LogMessage(LOG_WARNING, "The slide %s cannot be shown.", file.c_str());
    }
    m_textures.push_back(texture);
    m_sizes.push_back(size);
    const std::shared_ptr<ImageRenderItem> item = AddImage(ImageRenderItem::Slides, texture, size, visible);
    // A card without a thumbnail has an empty path by now, so the item is named after the card
    // file instead.
    item->SetName(path.empty() ? file : path);
    Core* core = m_core;
    const int index = static_cast<int>(i);
    SelectOnClick(item, [core, index](const std::shared_ptr<ImageRenderItem>& alive) { SelectSlide(core, index, alive); });
  }
}

void SlidePreview::SelectSlide(Core* core, int index, const std::shared_ptr<ImageRenderItem>& item) {
  if (!core) return;
  if (SupplementalFileManager* files = core->GetSupplementalFileManager()) files->SetSlideIndex(index);
  // Earlier highlights are cleared first, so the clicked slide is the one left highlighted.
  if (ImageRender* images = core->GetImageRender()) images->ClearHighlights();
  if (item) item->SetHighlighted(true);
}

void SlidePreview::Step(int delta) {
  SupplementalFileManager* files = m_core ? m_core->GetSupplementalFileManager() : nullptr;
  const SupplementalLibrary* library = m_core ? m_core->GetSupplementalLibrary() : nullptr;
  if (!files) return;
  // Without a library or active files n is 0; the modulus n + 1 is then 1, which avoids a division
  // by zero and gives index 0.
  const int n = library ? static_cast<int>(library->GetActiveFilesList().size()) : 0;
  // Adding n steps back by one modulo n + 1. With n = 3, going forward from 2 gives 3 and then 0;
  // going back from 0 gives 3 and then 6 % 4 = 2. The -1 left by PresentationManager::StopPlaying
  // leads forward to 0, and the second modulo keeps a negative index in range.
  const int s = files->GetSlideIndex();
  // The index runs through 0..n; n shows nothing.
  const int next = ((s + (delta > 0 ? 1 : n)) % (n + 1) + (n + 1)) % (n + 1);
  files->SetSlideIndex(next);
  if (ImageRender* images = m_core->GetImageRender()) images->HighlightImage(next);
}

void SlidePreview::Next() { Step(1); }

void SlidePreview::Previous() { Step(-1); }
