// The podium's thumbnail rows on the shared GL context: narration
// thumbnails of a presentation written by the presentation oracle, slides
// and card slides of the active supplemental folder (pictures written by
// PIL, read back from the textures), stepping and selecting, every raster
// type's upload, and hostile thumbnails and slides.
#include "presentations/preview.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/presentationlibrary.h"
#include "datalibraries/folderlibrary.h"
#include "datalibraries/supplementalfilemanager.h"
#include "datalibraries/supplementallibrary.h"
#include "foundation/voxels/raster.h"
#include "interactiveobject/interactiveobject.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationmanager.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "support/glcontext.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "vrscene/imagerender.h"
#include "vrscene/podium.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary, since the callers treat the contents as raw picture and card bytes. A file that
// cannot be opened gives an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texture's level 0 in that format, rows packed.
std::string ReadTexture(QX::Texture& texture, GLenum format, GLenum type, size_t bytes) {
  // The caller must pass the exact packed size: glGetTexImage writes as much as the texture and
  // format need and does not know the length of the buffer.
  std::string pixels(bytes, '\0');
  texture.Bind(0);
  // With the default alignment of 4, a row of five RGB pixels would take 16 bytes instead of 15,
  // which breaks the comparison and could write past the buffer. The default is put back
  // afterwards because the GL context is shared.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, type, pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  texture.Unbind();
  return pixels;
}

// Fixture for the thumbnail rows. PlayPresentation leads to the viewer's row and ActivateDeck to
// the recorder's, and both leave their row current and active, ready to be updated. Sizes then
// reads what reached the image renderer.
class PreviewTest : public vxtest::VRSession {
 protected:
  void TearDown() override {
    if (m_core) {
      m_core->GetPresentationManager()->StopPlaying();
      NarrationPlayer* player = m_core->GetNarrationPlayer();
      // The narration is stopped separately from the presentation, and only if one is still
      // running.
      if (player->GetState() == NarrationPlayer::Playing) player->StopPlaying();
    }
    VRSession::TearDown();
  }

  ImageRender& Images() { return *m_core->GetImageRender(); }
  Podium& Pod() { return *m_core->GetPodium(); }
  SupplementalFileManager& Files() { return *m_core->GetSupplementalFileManager(); }

  // The oracle writes the presentation into the library; it plays, and the
  // viewer's row is current and active.
  void PlayPresentation(const std::string& name, const std::string& spec) {
    const fs::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / PresentationLibrary::kFolder;
    fs::create_directories(folder);
    ASSERT_ORACLE_OK(vxtest::RunOracle("presentation.py", {"build", spec, (folder / (name + ".vxp")).string()}));
    m_core->GetPresentationLibrary()->ReloadLibrary();
    ASSERT_TRUE(m_core->GetPresentationManager()->PlayPresentation(name));
    // Starting a presentation is what makes the viewer's row the current one, so this must come
    // after the play.
    ASSERT_EQ(m_core->GetPreview(), Pod().GetViewerPreview());
    // Update leaves an inactive row alone, so without this the tests would find no thumbnails.
    m_core->GetPreview()->SetActive(true);
  }
  // Asks the image renderer and not the row itself, so leftovers of an earlier build would show up
  // as extra sizes.
  std::vector<glm::vec2> Sizes(int group) {
    std::vector<glm::vec2> sizes;
    for (const ImageRender::Entry& entry : Images().GetImages(group)) sizes.push_back(entry.second->GetSize());
    return sizes;
  }

  // Files of the active supplemental folder "deck", in the library's order;
  // the recorder's row rebuilt from them.
  std::vector<std::string> ActivateDeck() {
    SupplementalLibrary& library = *m_core->GetSupplementalLibrary();
    // A fresh scan of the folders (the index names what it found before).
    fs::remove(FolderLibrary::Root() / SupplementalLibrary::kIndexFile);
    library.ReloadLibrary();
    // Chooses the folder whose files become the slides, so it has to come after the scan and
    // before the row is rebuilt.
    library.SetActiveFilesList("deck");
    std::vector<std::string> names;
    // The names are returned because the tests do not assume an order; they match slides to files
    // by position in this list.
    for (const fs::path& file : library.GetActiveFilesList()) names.push_back(file.filename().string());
    // Recorder mode makes the slide row current. GetPreview must therefore be called after it, or
    // it could return the viewer's row.
    Pod().SetMode(Podium::Recorder);
    Preview& slides = *m_core->GetPreview();
    EXPECT_TRUE(slides.IsSlidePreview());
    slides.SetActive(true);
    // Update rebuilds a row that is both active and marked, and then clears the mark, which the
    // next check confirms.
    slides.SetNeedsRefresh(true);
    slides.Update(0.016f);
    EXPECT_FALSE(slides.GetNeedsRefresh());
    return names;
  }
  static fs::path Deck() { return SupplementalLibrary::Folder() / "deck"; }
};

TEST_F(PreviewTest, NarrationRowHasOwnOrDefaultThumbnailsAndRebuildsInPlace) {
  PlayPresentation("three", R"({"version": 3, "title": "Three", "order": [0, 0, 0], "narrations": [
      {"name": "A", "thumbnail": [6, 160, 90, 3]}, {"name": "B"}, {"name": "C", "thumbnail": [9, 160, 90, 4]}]})");
  Preview& row = *m_core->GetPreview();
  EXPECT_FALSE(row.IsSlidePreview());
  EXPECT_TRUE(row.GetNeedsRefresh()) << "playing marks the row";
  // The row was marked by playing but is built here, in its first update.
  row.Update(0.016f);
  // B has no thumbnail of its own and gets the default picture of 106 x 106; the others keep the
  // size they were written with.
  const std::vector<glm::vec2> expected = {{160, 90}, {106, 106}, {160, 90}};
  EXPECT_EQ(Sizes(ImageRenderItem::Scenes), expected);
  EXPECT_EQ(row.GetSizes(), expected);

  // The first thumbnail, an RGB8 raster of the oracle's pattern, turned upside down.
  ASSERT_EQ(row.GetTextures().size(), 3u);
  // 160 x 90 pixels of three bytes are 43200 bytes, the packed size ReadTexture needs.
  const std::string pixels = ReadTexture(*row.GetTextures()[0], GL_RGB, GL_UNSIGNED_BYTE, 160 * 90 * 3);
  const size_t stride = 480;  // 160 x 3, a multiple of 4
  int wrong = 0;
  // Counts the mismatches, so a broken picture gives one failure and not thousands. The texture's
  // row y is compared with the raster's row 89 - y. For its first byte that is 7 x (89 x 480) =
  // 299040, which leaves 99 when divided by 251.
  for (int y = 0; y < 90; ++y)
    for (size_t x = 0; x < 480; ++x)
      wrong += static_cast<unsigned char>(pixels[size_t(y) * 480 + x]) != (7 * ((89 - y) * stride + x)) % 251;
  EXPECT_EQ(wrong, 0);

  // Rebuilding twice keeps one set; the old grab boxes leave the scene.
  std::vector<std::weak_ptr<InteractiveBox>> boxes;
  // Weak pointers watch the boxes without keeping them alive, so they expire when the last real
  // owner lets go.
  for (const ImageRender::Entry& entry : Images().GetImages(ImageRenderItem::Scenes))
    boxes.push_back(entry.second->GetGrabBox());
  row.Rebuild();
  row.Rebuild();
  EXPECT_EQ(Sizes(ImageRenderItem::Scenes), expected);
  for (const std::weak_ptr<InteractiveBox>& box : boxes) EXPECT_TRUE(box.expired());
  // An inactive row is not rebuilt by its update.
  row.SetActive(false);
  // The mark staying set shows that the update passed the row over, so it can be rebuilt once it
  // is active again.
  row.SetNeedsRefresh(true);
  row.Update(0.016f);
  EXPECT_TRUE(row.GetNeedsRefresh());
}

// By its library name, which its title ("Talk") need not be.
TEST_F(PreviewTest, SelectingANarrationThumbnailRestartsThePresentationThere) {
  PlayPresentation("talk", R"({"version": 3, "title": "Talk", "order": [0, 0, 0],
      "narrations": [{"name": "A"}, {"name": "B"}, {"name": "C"}]})");
  m_core->GetPreview()->Update(0.016f);
  PresentationManager& manager = *m_core->GetPresentationManager();
  NarrationPlayer& player = *m_core->GetNarrationPlayer();
  // A copy of the entries, which keeps these thumbnails reachable after the row has changed. It
  // has to be emptied later for the check of the old callback.
  std::vector<ImageRender::Entry> images = Images().GetImages(ImageRenderItem::Scenes);
  ASSERT_EQ(images.size(), 3u);
  // A grab that turned the arc is no click.
  images[2].second->SetIsClick(false);
  // Calls the release handler directly, as letting go of the box would. With the click flag off, A
  // must keep playing.
  images[2].second->GetGrabBox()->onRelease();
  EXPECT_EQ(player.GetPlayingName(), "A");
  images[2].second->SetIsClick(true);
  images[2].second->GetGrabBox()->onRelease();
  EXPECT_EQ(manager.GetState(), PresentationManager::Playing);
  // The third thumbnail stands for the third order entry, so the presentation starts again at
  // index 2 with C.
  EXPECT_EQ(manager.GetPresentationIndex(), 2);
  EXPECT_EQ(player.GetPlayingName(), "C");

  // A thumbnail of an earlier build does nothing once rebuilt away.
  const std::function<void()> stale = images[0].second->GetGrabBox()->onRelease;
  // Marked as a click, so that if the callback does nothing, the missing click cannot be the
  // reason.
  images[0].second->SetIsClick(true);
  // Gives up the test's own hold on the old thumbnails before the rebuild. The copied callback is
  // then all that is left of them here, and calling it must neither fail nor go back to A.
  images.clear();
  m_core->GetPreview()->Rebuild();
  stale();
  EXPECT_EQ(player.GetPlayingName(), "C");
}

TEST_F(PreviewTest, HostileThumbnailsShowTheDefault) {
  // A header of 100000 x 100000 with four bytes; 5000 x 1 pixels whole;
  // a type that does not exist; a header cut short.
  const std::string huge = "09000000" "a0860100" "a0860100" "01000000" "01020304";
  // 40000 hex digits are 20000 bytes, four for each of the 5000 pixels. The data is complete, so
  // it is the width alone that gets this thumbnail refused.
  const std::string wide = "09000000" "88130000" "01000000" "01000000" + std::string(40000, '7');
  PlayPresentation("hostile", R"({"version": 2, "title": "Hostile", "narrations": [
      {"name": "huge", "thumbnail": ")" + huge + R"("}, {"name": "wide", "thumbnail": ")" + wide + R"("},
      {"name": "type", "thumbnail": "63000000020000000200000001000000"}, {"name": "cut", "thumbnail": "0900"}]})");
  // Started before the update because the thumbnails are turned into textures there, and that is
  // where the refusal is logged.
  vxtest::LogCapture log;
  m_core->GetPreview()->Update(0.016f);
  // A bad thumbnail does not cost its narration the place in the row: there are still four
  // entries, each with the default picture.
  EXPECT_EQ(Sizes(ImageRenderItem::Scenes), std::vector<glm::vec2>(4, glm::vec2(106, 106)));
  EXPECT_TRUE(log.Contains("too large")) << log.Text();
}

TEST_F(PreviewTest, SlidesStepThroughTheBlankAndSelect) {
  fs::create_directories(Deck());
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys
from PIL import Image
Image.new("RGB", (30, 20), (200, 10, 10)).save(sys.argv[1] + "/one.png")
Image.new("RGB", (20, 30), (10, 200, 10)).save(sys.argv[1] + "/two.png")
)",
                                     {Deck().string()}));
  const std::vector<std::string> names = ActivateDeck();
  ASSERT_EQ(names.size(), 2u);
  std::vector<glm::vec2> sizes;
  // The two pictures have different shapes, so the size tells which file a slide was made from,
  // whatever order the library gives.
  for (const std::string& name : names) sizes.push_back(name == "one.png" ? glm::vec2(30, 20) : glm::vec2(20, 30));
  EXPECT_EQ(Sizes(ImageRenderItem::Slides), sizes);

  Preview& slides = *m_core->GetPreview();
  const std::vector<ImageRender::Entry> images = Images().GetImages(ImageRenderItem::Slides);
  // Starts on the last of the two slides, so the first step already reaches the blank.
  Files().SetSlideIndex(1);
  const struct {
    bool next;
    int index;
  } steps[] = {{true, 2}, {true, 0}, {true, 1}, {false, 0}, {false, 2}, {false, 1}};
  // Two slides and the blank make a ring of three positions, 0, 1 and 2. Forward from 1 it goes to
  // 2, 0 and 1; backward to 0, 2 and 1. At 2, the blank, neither slide is highlighted.
  for (const auto& step : steps) {
    step.next ? slides.Next() : slides.Previous();
    EXPECT_EQ(Files().GetSlideIndex(), step.index);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(images[size_t(i)].second->GetHighlighted(), i == step.index) << i;
  }
  // The last step ended on index 1, so the display shows the second file.
  EXPECT_EQ(Files().GetDisplayImageName(), names[1]);

  images[0].second->SetIsClick(true);
  // A click on a slide does what stepping does: it moves the index, the displayed picture and the
  // highlight together.
  images[0].second->GetGrabBox()->onRelease();
  EXPECT_EQ(Files().GetSlideIndex(), 0);
  EXPECT_EQ(Files().GetDisplayImageName(), names[0]);
  EXPECT_TRUE(images[0].second->GetHighlighted());
  EXPECT_FALSE(images[1].second->GetHighlighted());

  // Rebuilding twice leaves one row.
  slides.Rebuild();
  slides.Rebuild();
  EXPECT_EQ(Sizes(ImageRenderItem::Slides), sizes);
}

TEST_F(PreviewTest, CardSlidesKeepTheirOwnThumbnailsAndWideSamplesKeepTheirValues) {
  fs::create_directories(Deck());
  // The script prints the pixels it made as name=hex lines, which are compared with the textures
  // later. Numpy shapes give the height first, so (4, 5, 3) is a picture 5 wide and 4 high.
  const vxtest::ProcessResult made = vxtest::RunPython(R"(
import sys, numpy as np
from PIL import Image
folder = sys.argv[1]
rng = np.random.default_rng(3)
for name, shape in (("a", (4, 5, 3)), ("b", (3, 2, 3))):
    pixels = rng.integers(0, 256, shape, dtype=np.uint8)
    Image.fromarray(pixels).save(folder + "/" + name + ".thumb", format="PNG")
    print("%s=%s" % (name, pixels.tobytes().hex()))
deep = np.array([[0, 1000, 65535], [258, 4660, 30000]], dtype=np.uint16)
Image.fromarray(deep).save(folder + "/deep.png")
print("deep=%s" % deep.astype("<u2").tobytes().hex())
)",
                                                       {Deck().string()});
  ASSERT_ORACLE_OK(made);
  auto values = vxtest::KeyValueLines(made.output);
  for (const char* name : {"a", "b"}) {
    const std::string png = ReadAll(Deck() / (std::string(name) + ".thumb"));
    // The picture now lives inside the card. Its loose file has to go before the folder is
    // scanned, so that the deck holds just the two cards and deep.png.
    fs::remove(Deck() / (std::string(name) + ".thumb"));
    CardRecord card;
    card.m_projectName = name;
    // A card carries its thumbnail as Base64 text of the whole PNG file, not of its pixels.
    card.m_imageDataThumbnail =
        Base64Encode(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()));
    ASSERT_TRUE(CardManager::SaveCardToFile(card, (Deck() / (std::string(name) + ".vxc")).string()));
  }
  const std::vector<std::string> names = ActivateDeck();
  ASSERT_EQ(names.size(), 3u);
  const std::vector<ImageRender::Entry> images = Images().GetImages(ImageRenderItem::Slides);
  ASSERT_EQ(images.size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    QX::Texture& texture = *images[i].second->GetTexture();
    const glm::vec2 size = images[i].second->GetSize();
    if (names[i] == "deep.png") {
      EXPECT_EQ(size, glm::vec2(3, 2));
      // 3 x 2 pixels of two bytes make 12 bytes. Reading them as 16-bit values shows that 258 or
      // 4660 was not cut down to eight bits on the way.
      const std::string read = ReadTexture(texture, GL_RED, GL_UNSIGNED_SHORT, 3 * 2 * 2);
      EXPECT_EQ(vxtest::Hex(read), values["deep"]);
    } else {
      // The first letter of "a.vxc" or "b.vxc" is the key under which the script printed the
      // pixels.
      const std::string key = names[i].substr(0, 1);
      EXPECT_EQ(size, key == "a" ? glm::vec2(5, 4) : glm::vec2(2, 3));
      // The rows are 15 and 6 bytes long, neither a multiple of 4, so an upload that assumed
      // padded rows would shift the pixels. The bytes must match in the order PIL has them: slides
      // are not turned upside down as the narration thumbnails are.
      const std::string read = ReadTexture(texture, GL_RGB, GL_UNSIGNED_BYTE, size_t(size.x * size.y * 3));
      EXPECT_EQ(vxtest::Hex(read), values[key]);
    }
  }
}

TEST_F(PreviewTest, BrokenSlidesAreLoggedAndLeftBlank) {
  fs::create_directories(Deck());
  // The file begins like a PNG but has no valid content behind it, so it is the decoding that has
  // to fail.
  std::ofstream(Deck() / "broken.png") << "\x89PNG but not really";
  ASSERT_ORACLE_OK(vxtest::RunPython(R"(
import sys
from PIL import Image
Image.new("L", (5000, 1)).save(sys.argv[1] + "/wide.png")
)",
                                     {Deck().string()}));
  CardRecord card;
  // The card file itself is well formed here; just its thumbnail text cannot be decoded.
  card.m_imageDataThumbnail = "!!not base64 at all!!";
  ASSERT_TRUE(CardManager::SaveCardToFile(card, (Deck() / "bad.vxc").string()));
  const std::string whole = ReadAll(Deck() / "bad.vxc");
  // The first 12 bytes of a card that was saved properly, so reading it breaks off in the middle.
  std::ofstream(Deck() / "short.vxc", std::ios::binary).write(whole.data(), 12);
  // Has to exist before ActivateDeck, which loads the slides and so produces the messages.
  vxtest::LogCapture log;
  const std::vector<std::string> names = ActivateDeck();
  ASSERT_EQ(names.size(), 4u);
  // The failed slides keep their places with size zero, so positions in the row still match the
  // positions in the file list.
  EXPECT_EQ(Sizes(ImageRenderItem::Slides), std::vector<glm::vec2>(4, glm::vec2(0.0f)));
  // The log must name each file that failed, so that a user can tell which slide is broken.
  for (const std::string& name : names) EXPECT_TRUE(log.Contains(name)) << name << "\n" << log.Text();
  // No temporary file of the card's scratch picture is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(Home())) {
    // The walk also returns folders, which are passed over.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().string().find(".png.") , std::string::npos) << entry.path();
  }
}

// Every raster type uploads with the formats its data needs, and reads back
// as it went in; empty and oversized rasters are refused.
TEST_F(PreviewTest, EveryRasterTypeUploadsWithItsOwnFormats) {
  // The table pairs a raster type with the format and type of its data and the format the texture
  // must have. 8-bit colour with three or four channels is stored as sRGB, but one and two
  // channels are not. The 32-bit integer types need the _INTEGER formats. RF arrives as full
  // floats yet is stored as half floats.
  const struct {
    Raster::DataType type;
    GLenum format, pixelType;
    GLint internalFormat;
  } cases[] = {
      {Raster::R8, GL_RED, GL_UNSIGNED_BYTE, GL_R8},
      {Raster::R16, GL_RED, GL_UNSIGNED_SHORT, GL_R16},
      {Raster::R32, GL_RED_INTEGER, GL_UNSIGNED_INT, GL_R32UI},
      {Raster::RG8, GL_RG, GL_UNSIGNED_BYTE, GL_RG8},
      {Raster::RG16, GL_RG, GL_UNSIGNED_SHORT, GL_RG16},
      {Raster::RG32, GL_RG_INTEGER, GL_UNSIGNED_INT, GL_RG32UI},
      {Raster::RGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_SRGB8},
      {Raster::RGB16, GL_RGB, GL_UNSIGNED_SHORT, GL_RGB16},
      {Raster::RGB32, GL_RGB_INTEGER, GL_UNSIGNED_INT, GL_RGB32UI},
      {Raster::RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_SRGB8_ALPHA8},
      {Raster::RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, GL_RGBA16},
      {Raster::RGBA32, GL_RGBA_INTEGER, GL_UNSIGNED_INT, GL_RGBA32UI},
      {Raster::RF, GL_RED, GL_FLOAT, GL_R16F},
      {Raster::RHF, GL_RED, GL_HALF_FLOAT, GL_R16F},
      {Raster::RGF, GL_RG, GL_FLOAT, GL_RG32F},
      {Raster::RGHF, GL_RG, GL_HALF_FLOAT, GL_RG16F},
      {Raster::RGBF, GL_RGB, GL_FLOAT, GL_RGB32F},
      {Raster::RGBHF, GL_RGB, GL_HALF_FLOAT, GL_RGB16F},
      {Raster::RGBAF, GL_RGBA, GL_FLOAT, GL_RGBA32F},
      {Raster::RGBAHF, GL_RGBA, GL_HALF_FLOAT, GL_RGBA16F},
  };
  // Values every format holds exactly (halves of small numbers for the float kinds).
  const uint16_t halves[] = {0x0000, 0x3800, 0x3C00, 0x4000, 0x4200, 0x4400, 0xBC00, 0x3555};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const glm::ivec3 size(3, 2, 1);
    Raster raster = Raster::ConstructEmpty(c.type, size);
    // Bytes of one row: three RGB16 pixels, for example, take 18, which the component size of 2
    // divides into 9 values to fill.
    const size_t row = raster.GetScanLineSize();
    const size_t component = c.pixelType == GL_UNSIGNED_BYTE    ? 1
                             : c.pixelType == GL_UNSIGNED_SHORT ? 2
                             : c.pixelType == GL_HALF_FLOAT     ? 2
                                                                : 4;
    std::string packed;
    for (int y = 0; y < size.y; ++y) {
      unsigned char* line = raster.GetScanLinePtr(y, 0);
      for (size_t k = 0; k < row / component; ++k) {
        // Differs between neighbouring values and between rows, so swapped channels or shifted
        // rows would show. For y = 1 and k = 1 it is 31 + 7 + 1 = 39.
        const uint32_t n = uint32_t(y * 31 + int(k) * 7 + 1);
        if (c.pixelType == GL_FLOAT) {
          // Gives steps of 0.5 from 0 to 3.5, so 39 becomes 3.5. Half floats hold these exactly,
          // which RF needs to come back unchanged.
          const float v = float(n % 8) * 0.5f;
          std::memcpy(line + k * 4, &v, 4);
        } else if (c.pixelType == GL_HALF_FLOAT) {
          std::memcpy(line + k * 2, &halves[n % 8], 2);
        } else {
          // The product wraps around at 32 bits, which is well defined for unsigned numbers, and
          // fills the high bytes too. The copy takes as many bytes as the component has.
          const uint32_t v = n * 2654435761u;
          std::memcpy(line + k * component, &v, component);
        }
      }
      // Collects the rows without padding, the same layout ReadTexture returns.
      packed.append(reinterpret_cast<const char*>(line), row);
    }
    std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
    ASSERT_TRUE(Preview::UploadRaster(raster, *texture));
    // A format, type and internal format that do not go together raise a GL error, which would
    // otherwise surface later in an unrelated check.
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The queries below ask about the bound texture, so they have to come before Unbind.
    texture->Bind(0);
    GLint internal = 0, minFilter = 0, wrapR = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, &wrapR);
    texture->Unbind();
    EXPECT_EQ(internal, c.internalFormat);
    // Integer textures cannot be sampled with linear filtering, so nearest is the one setting that
    // works for the whole table.
    EXPECT_EQ(minFilter, GL_NEAREST);
    EXPECT_EQ(wrapR, GL_CLAMP_TO_EDGE);
    // Reads with the same format and type as the data went in, so no conversion hides a loss. The
    // sRGB types must come back byte for byte as well.
    EXPECT_EQ(vxtest::Hex(ReadTexture(*texture, c.format, c.pixelType, packed.size())), vxtest::Hex(packed));
  }
  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  vxtest::LogCapture log;
  // An empty raster is refused with false, which the caller has to check before using the texture.
  EXPECT_FALSE(Preview::UploadRaster(Raster(), *texture));
  // Width and height are tried one at a time, so a limit checked on just one side would be
  // noticed.
  EXPECT_FALSE(Preview::UploadRaster(Raster::ConstructEmpty(Raster::R8, glm::ivec3(4097, 1, 1)), *texture));
  EXPECT_FALSE(Preview::UploadRaster(Raster::ConstructEmpty(Raster::R8, glm::ivec3(1, 4097, 1)), *texture));
  EXPECT_TRUE(log.Contains("too large"));
}

}  // namespace
