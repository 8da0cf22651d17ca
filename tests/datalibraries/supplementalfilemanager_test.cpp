// The room screen's slide show: slide positions, pictures and card pictures
// centred on a 3:2 field (checked against numpy with pictures PIL wrote),
// sharing through the session's world state, a playing presentation's
// embedded files, and hostile names, files and peer images.
#include "datalibraries/supplementalfilemanager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/core.h"
#include "datalibraries/cardmanager.h"
#include "datalibraries/folderlibrary.h"
#include "datalibraries/supplementallibrary.h"
#include "foundation/voxels/pngdecode.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "presentations/presentationfile.h"
#include "presentations/presentationmanager.h"
#include "presentations/preview.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "statesync/istateprocessor.h"
#include "statesync/worldstate.h"
#include "support/python.h"
#include "support/records.h"
#include "taskmanager/taskmanager.h"
#include "vrscene/roommanager.h"
#include "vrscene/vrsession.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary. A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QX::FileHandle MemoryHandle(const std::string& bytes) {
  QX::FileHandle handle(new MemoryFileAppenable());
  handle.Write(bytes.data(), bytes.size());
  // Writing leaves the position at the end, so it is set back for readers to start at the first
  // byte.
  handle.Seek(0);
  return handle;
}

// A library whose active folder "deck" holds wide.png (300 x 100),
// square.png (100 x 100) and deck.vxc (a card whose picture is 40 x 20), in
// the order a scan found them; beside it note.txt, short.vxc (a card cut
// short), blank.vxc (no picture) and junk.vxc (a picture that is not a PNG).
class SlideShow : public vxtest::VRSession {
 protected:
  void SetUp() override {
    VRSession::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before m_core is used.
    if (IsSkipped()) return;
    m_folder = SupplementalLibrary::Folder() / "deck";
    fs::create_directories(m_folder);
    const fs::path top = SupplementalLibrary::Folder();
    // The seed makes the pictures the same in each run. Pixel values run from 1 to 255, never 0,
    // so a picture pixel cannot be mistaken for the zero field around it.
    const vxtest::ProcessResult made = vxtest::RunPython(R"(
import sys, numpy as np
from PIL import Image
folder = sys.argv[1]
rng = np.random.default_rng(7)
for name, w, h in (("wide", 300, 100), ("square", 100, 100), ("card", 40, 20)):
    Image.fromarray(rng.integers(1, 256, (h, w, 3), dtype=np.uint8)).save(folder + "/" + name + ".png")
)",
                                                         {m_folder.string()});
    ASSERT_ORACLE_OK(made);
    std::ofstream(top / "note.txt") << "not a picture";
    // The card's picture is read into memory and its file removed, so the deck folder ends up with
    // three files and the slide positions stay 0 to 2.
    const std::string cardPng = ReadAll(m_folder / "card.png");
    fs::remove(m_folder / "card.png");
    CardRecord card;
    card.m_projectName = "nowhere";
    card.m_imageDataFull =
        Base64Encode(reinterpret_cast<const unsigned char*>(cardPng.data()), static_cast<int>(cardPng.size()));
    ASSERT_TRUE(CardManager::SaveCardToFile(card, (m_folder / "deck.vxc").string()));
    card.m_imageDataFull.clear();
    ASSERT_TRUE(CardManager::SaveCardToFile(card, (top / "blank.vxc").string()));
    // Valid Base64 of a GIF signature: decoding the text succeeds, and the failure comes at the
    // PNG step.
    card.m_imageDataFull = Base64Encode(reinterpret_cast<const unsigned char*>("GIF89a"), 6);
    ASSERT_TRUE(CardManager::SaveCardToFile(card, (top / "junk.vxc").string()));
    const std::string whole = ReadAll(m_folder / "deck.vxc");
    // The first 30 bytes of a good card, so reading starts normally and then runs out of data.
    std::ofstream(top / "short.vxc", std::ios::binary).write(whole.data(), 30);
    m_cardPng = cardPng;

    // A fresh scan lists everything.
    SupplementalLibrary& library = Library();
    fs::remove(FolderLibrary::Root() / SupplementalLibrary::kIndexFile);
    library.ReloadLibrary();
    library.SetActiveFilesList("deck");
    // The order in which a directory is scanned is not fixed, so the tests take it from the
    // library instead of assuming one.
    for (const fs::path& entry : library.GetActiveFilesList()) m_order.push_back(entry.filename().string());
    ASSERT_EQ(m_order.size(), 3u);
    // Lets the file manager notice the new active folder now, so the tests start from a blank
    // slide and a cleared dirty flag.
    Files().Update();
  }
  void TearDown() override {
    // The client is put back to Disconnected while the session still exists. m_core is null if
    // SetUp was skipped.
    if (m_core) m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    VRSession::TearDown();
  }

  SupplementalLibrary& Library() { return *m_core->GetSupplementalLibrary(); }
  SupplementalFileManager& Files() { return *m_core->GetSupplementalFileManager(); }
  RoomManager& Room() { return *m_core->GetRoom(); }
  MultiplayerClient& Client() { return *m_core->GetMultiplayerClient(); }
  bool Showing() { return Room().GetDisplayState() == RoomManager::PictureDisplay; }
  glm::ivec3 SlideSize() { return Room().GetSlideRaster().GetSize(); }
  void RunTasks() {
    // Waits for background work first, then runs the manager's Update on this thread, so a test
    // can look at the results straight after.
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
  // The shown slide against numpy: the PNG at source turned bottom row first
  // and centred on a zero field of the slide's size.
  void ExpectSlideIs(const fs::path& source) {
    const Raster& slide = Room().GetSlideRaster();
    ASSERT_TRUE(slide.Valid());
    ASSERT_EQ(slide.GetDataType(), Raster::RGB8);
    const glm::ivec3 size = slide.GetSize();
    std::string packed;
    // Rows are copied one by one through their own pointers, without assuming that they lie next
    // to each other in memory. An RGB8 pixel takes 3 bytes.
    for (int y = 0; y < size.y; ++y) {
      packed.append(reinterpret_cast<const char*>(slide.GetScanLinePtr(y, 0)), size_t(size.x) * 3);
    }
    // The source's name is part of the dump name, so cases in one test do not overwrite each
    // other's output.
    const fs::path dump = fs::path(Home()) / ("slide_" + source.filename().string() + ".raw");
    std::ofstream(dump, std::ios::binary).write(packed.data(), std::streamsize(packed.size()));
    // Integer halves set the offsets: a 40 x 20 picture on a 40 x 26 field starts at row 3, and a
    // 100 x 100 one on 150 x 100 at column 25. On a mismatch both images are saved, turned upright
    // again for viewing.
    const vxtest::ProcessResult check = vxtest::RunPython(R"(
import sys, numpy as np
from PIL import Image
src, dump, W, H = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
img = np.array(Image.open(src).convert("RGB"))[::-1]
h, w = img.shape[:2]
expected = np.zeros((H, W, 3), np.uint8)
x0 = (W - w) // 2
y0 = int((H - h) * 0.5)
expected[y0:y0 + h, x0:x0 + w] = img
got = np.fromfile(dump, np.uint8).reshape(H, W, 3)
if not np.array_equal(got, expected):
    Image.fromarray(got[::-1]).save(dump + ".actual.png")
    Image.fromarray(expected[::-1]).save(dump + ".expected.png")
    sys.exit("slide differs at %d pixels" % int((got != expected).any(axis=2).sum()))
)",
                                                          {source.string(), dump.string(), std::to_string(size.x),
                                                           std::to_string(size.y)});
    EXPECT_ORACLE_OK(check) << source;
  }
  // The payloads of the queued supplemental-image records.
  std::vector<std::string> QueuedImages() { return vxtest::QueuedPayloads(Client(), IStateProcessor::SupplementalImage); }

  // Position of a file in the active list.
  int At(const std::string& name) const {
    for (size_t i = 0; i < m_order.size(); ++i) {
      if (m_order[i] == name) return int(i);
    }
    return -1;
  }

  fs::path m_folder;
  // The card picture as PNG bytes, kept because its file is deleted during SetUp.
  std::string m_cardPng;
  // File names in slide order: m_order[i] is the file shown at index i.
  std::vector<std::string> m_order;
};

TEST_F(SlideShow, SlideIndexStepsWrapsAndClears) {
  EXPECT_EQ(Files().GetSlideIndex(), 3) << "a changed active folder starts blank";
  EXPECT_TRUE(m_core->GetPreview()->GetNeedsRefresh());
  EXPECT_FALSE(Library().GetIsActiveDirectoryDirty());
  // Three files give four positions, the last being blank. Indices wrap over all four, so 4
  // becomes 0 and -1 becomes 3.
  const struct {
    int set;
    int index;
    std::string shown;  // empty: the screen is cleared
  } steps[] = {
      {1, 1, m_order[1]}, {3, 3, ""}, {4, 0, m_order[0]}, {-1, 3, ""}, {2, 2, m_order[2]}, {0, 0, m_order[0]},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("SetSlideIndex(" + std::to_string(step.set) + ")");
    Files().SetSlideIndex(step.set);
    EXPECT_EQ(Files().GetSlideIndex(), step.index);
    EXPECT_EQ(Files().GetDisplayImageName(), step.shown);
    EXPECT_EQ(Showing(), !step.shown.empty());
  }
}

TEST_F(SlideShow, PicturesAndCardPicturesAreCentredOnAThreeToTwoField) {
  // The picture inside the card is written out as a plain PNG, away from the deck, so that PIL can
  // open what the card holds.
  const fs::path cardPng = fs::path(Home()) / "card.png";
  std::ofstream(cardPng, std::ios::binary).write(m_cardPng.data(), std::streamsize(m_cardPng.size()));
  // The field grows on one side until it is 3:2 and never shrinks the picture. 300 wide needs 300
  // / 1.5 = 200 rows, 100 high needs 150 columns, and 40 / 1.5 = 26.67 is cut to 26.
  const struct {
    std::string path;
    fs::path source;
    glm::ivec3 field;
  } cases[] = {
      {"supplemental/deck/wide.png", m_folder / "wide.png", {300, 200, 1}},
      {"supplemental/deck/square.png", m_folder / "square.png", {150, 100, 1}},
      {"supplemental/deck/deck.vxc", cardPng, {40, 26, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Files().SetDisplayImage(c.path);
    ASSERT_TRUE(Showing());
    EXPECT_EQ(SlideSize(), c.field);
    ExpectSlideIs(c.source);
  }
}

// Files that show nothing: an existing file of another kind clears the
// screen; a missing path, a path leading out of the library, and cards that
// are short, without a picture or with one that is not a PNG leave it.
TEST_F(SlideShow, BadFilesAndPathsNeverShowAndNeverThrow) {
  const struct {
    std::string path;
    bool clears;
  } cases[] = {
      {"supplemental/note.txt", true},       {"supplemental/missing.png", false},
      {"supplemental/short.vxc", false},     {"supplemental/blank.vxc", false},
      {"supplemental/junk.vxc", false},      {"../outside.png", false},
      {"supplemental/../../outside.png", false}, {(fs::path(Home()) / "outside.png").string(), false},
  };
  // Puts a real file at the absolute path in the table, so that case is not simply a missing file.
  std::ofstream(fs::path(Home()) / "outside.png") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Files().SetDisplayImage("supplemental/deck/wide.png");
    // Replaces the slide with a 2 x 2 marker no file here could produce. If the size is still 2 x
    // 2 afterwards, nothing new was shown.
    Room().DisplayRaster(Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(2, 2, 1)), true);
    EXPECT_NO_THROW(Files().SetDisplayImage(c.path));
    // Clearing changes the display state and leaves the raster alone, which is why the size check
    // below holds for the note as well.
    EXPECT_EQ(Showing(), !c.clears);
    EXPECT_EQ(SlideSize(), glm::ivec3(2, 2, 1)) << "the earlier picture stays";
    // Launching takes the same paths and must cope with them too. The tasks are run so that
    // anything it queued is also covered.
    EXPECT_NO_THROW(Files().LaunchVXC(c.path));
    EXPECT_NO_THROW(RunTasks());
  }
}

TEST_F(SlideShow, ConnectedPicturesAreSharedAndShownOnceTheWorldStateNamesThem) {
  Client().SetState(MultiplayerClient::Connected);
  // Drops records queued so far, so the count of one below belongs to this picture.
  Client().ClearQueuedRecords();
  Files().SetDisplayImage("supplemental/deck/wide.png");
  EXPECT_FALSE(Showing()) << "shown only through the session";
  // The image record is looked for after the tasks have run, since sharing does not finish inside
  // the call.
  RunTasks();
  const std::string wide = ReadAll(m_folder / "wide.png");
  std::vector<std::string> shared = QueuedImages();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_NE(shared[0].find("wide.png"), std::string::npos);
  // The payload carries the name first and ends with the file's contents, so its tail is compared
  // with the whole file.
  EXPECT_EQ(shared[0].substr(shared[0].size() - wide.size()), wide) << "the file's bytes travel whole";

  // The session's echo.
  m_core->GetWorldState()->SetSupplementalImage("wide.png", MemoryHandle(wide));
  Files().Update();
  ASSERT_TRUE(Showing());
  EXPECT_EQ(SlideSize(), glm::ivec3(300, 200, 1));
  EXPECT_EQ(Files().GetDisplayImageName(), "wide.png");
  // Moves the screen to text by hand. Update acts on a change of name, so the unchanged name must
  // not pull the picture back over it.
  Room().SetDisplayState(RoomManager::TextDisplay);
  Files().Update();
  EXPECT_FALSE(Showing()) << "the same name is not shown again";

  // A card's picture goes out reduced to 640 x 360.
  Client().ClearQueuedRecords();
  Files().SetDisplayImage("supplemental/deck/deck.vxc");
  RunTasks();
  shared = QueuedImages();
  ASSERT_EQ(shared.size(), 1u);
  // The PNG sits behind other fields of the record, so its signature is searched for and decoding
  // starts there.
  const size_t png = shared[0].find("\x89PNG");
  ASSERT_NE(png, std::string::npos);
  PngImage image;
  std::string error;
  ASSERT_TRUE(DecodePng(reinterpret_cast<const unsigned char*>(shared[0].data() + png), shared[0].size() - png, image,
                        error))
      << error;
  // The size sent does not follow the card's picture: even this 40 x 20 one goes out at 640 x 360.
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 360u);

  // An empty name from the session clears the screen.
  m_core->GetWorldState()->SetSupplementalImage("wide.png", MemoryHandle(wide));
  Files().Update();
  // An empty name comes with an empty handle, so Update must clear the screen without trying to
  // read an image.
  m_core->GetWorldState()->SetSupplementalImage("", QX::FileHandle());
  Files().Update();
  EXPECT_FALSE(Showing());
  EXPECT_EQ(Files().GetDisplayImageName(), "");
}

// What peers send: bytes that do not decode, headers that claim 100000 x
// 100000 or 4097 x 4096 pixels, names that are paths. Nothing is shown and nothing thrown.
TEST_F(SlideShow, HostilePeerImagesAndNamesShowNothing) {
  // The chunks have correct checksums, so the decoder gets as far as the claimed size. The files
  // stay tiny, though 100000 x 100000 RGB pixels would need 30 GB. 4097 x 4096 is 16,781,312
  // pixels, one column more than 4096 x 4096.
  const vxtest::ProcessResult made = vxtest::RunPython(R"(
import struct, zlib, sys
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
for path, w, h in ((sys.argv[1], 100000, 100000), (sys.argv[2], 4097, 4096)):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    raw = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b"")
    open(path, "wb").write(raw)
)",
                                                       {(fs::path(Home()) / "huge.png").string(),
                                                        (fs::path(Home()) / "large.png").string()});
  ASSERT_ORACLE_OK(made);
  const std::string huge = ReadAll(fs::path(Home()) / "huge.png");
  Client().SetState(MultiplayerClient::Connected);
  // The cases whose names are paths carry a good picture, so the name alone must stop them. Every
  // name is different, because Update passes over a name it has already seen.
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"peer.png", "not a png at all"},
      {"huge.png", huge},
      {"large.png", ReadAll(fs::path(Home()) / "large.png")},  // past the slide's own cap
      {"cut.png", ReadAll(m_folder / "wide.png").substr(0, 200)},
      {"../wide.png", ReadAll(m_folder / "wide.png")},
      {"supplemental/deck/wide.png", ReadAll(m_folder / "wide.png")},
      {"deck/wide.png", ReadAll(m_folder / "wide.png")},
      {"evil.vxc", "\x01\x02"},
      {"short.vxc", ""},  // a library card file cut short, named by a peer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for a peer's message by setting the world state directly, the same way the
    // session's echo is imitated above.
    m_core->GetWorldState()->SetSupplementalImage(c.name, MemoryHandle(c.bytes));
    EXPECT_NO_THROW(Files().Update());
    EXPECT_FALSE(Showing());
  }
  std::string error;
  PngImage image;
  // The general decoder refuses the huge header by itself. The "more than" text shows that the
  // pixel count was the reason and not the missing image data.
  EXPECT_FALSE(DecodePng(reinterpret_cast<const unsigned char*>(huge.data()), huge.size(), image, error));
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
  const std::string large = ReadAll(fs::path(Home()) / "large.png");
  // The large picture is refused through the limit passed as the last argument, which is the
  // slide's own and not the decoder's general one.
  EXPECT_FALSE(DecodePngRaster(reinterpret_cast<const unsigned char*>(large.data()), large.size(), error,
                               SupplementalFileManager::kMaxPicturePixels)
                   .Valid());
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
}

TEST_F(SlideShow, APlayingPresentationsEmbeddedFileWinsOverTheLibrarys) {
  PresentationFile presentation;
  PresentationFile::SupplementaryFile embedded;
  // The embedded file takes the name of the library's wide picture but holds the square one, so
  // the size of the slide tells which of them was used.
  embedded.name = "wide.png";
  embedded.format = SupplementalLibrary::kPng;
  const std::string square = ReadAll(m_folder / "square.png");
  embedded.file.Write(square.data(), square.size());
  presentation.files.push_back(embedded);
  presentation.narrations.emplace_back();
  const fs::path path = fs::path(Home()) / "talk.vxp";
  {
    // The presentation is saved to memory and then written to disk, so playing it goes through the
    // real file format.
    QX::FileHandle out(new MemoryFileAppenable());
    SavePresentationFile(out, presentation);
    std::ofstream(path, std::ios::binary).write(out.GetPointerConst(), std::streamsize(out.GetSize()));
  }
  PresentationManager& presentations = *m_core->GetPresentationManager();
  ASSERT_TRUE(presentations.PlayPresentation(path));
  // Checks that the embedded file survived saving and loading; otherwise the library's picture
  // would be shown for an unrelated reason.
  ASSERT_EQ(presentations.GetCurrentPresentation().files.size(), 1u);
  Files().SetDisplayImage("supplemental/deck/wide.png");
  ASSERT_TRUE(Showing());
  // The library's own wide.png would have given 300 x 200.
  EXPECT_EQ(SlideSize(), glm::ivec3(150, 100, 1)) << "the square picture embedded under the wide one's name";
  // Ends playback before the fixture takes the session down.
  presentations.StopPlaying(true);
}

TEST_F(SlideShow, ARecordingNarrationNotesEachShownFileOnce) {
  NarrationPlayer& narration = *m_core->GetNarrationPlayer();
  Files().SetDisplayImage("supplemental/deck/wide.png");
  // This picture was shown before recording began, and it must not be added later just because it
  // is still on the screen.
  EXPECT_TRUE(narration.GetRequiredSupplementalFiles().empty()) << "only while recording";
  narration.SetState(NarrationPlayer::Recording);
  // The wide picture is shown twice and noted once. The card comes second here but first in the
  // sorted list, and the list holds file names without their folders.
  for (const char* path : {"supplemental/deck/wide.png", "supplemental/deck/deck.vxc", "supplemental/deck/wide.png"}) {
    Files().SetDisplayImage(path);
  }
  EXPECT_EQ(narration.GetRequiredSupplementalFiles(), (std::vector<std::string>{"deck.vxc", "wide.png"})) << "sorted";
  narration.SetState(NarrationPlayer::Idle);
}

// MakeSlide is static and works on rasters alone, so this test needs no session. The thin pictures
// check the rounding: 500 / 1.5 = 333.3 gives 333 rows, and 1 x 1 stays as it is, since 1.5 is cut
// to 1.
TEST(SupplementalSlide, ExtremeShapesKeepTheWholePicture) {
  const struct {
    glm::ivec3 picture;
    glm::ivec3 field;
  } cases[] = {
      {{300, 100, 1}, {300, 200, 1}}, {{100, 100, 1}, {150, 100, 1}}, {{3, 2, 1}, {3, 2, 1}},
      {{1, 1, 1}, {1, 1, 1}},         {{1, 500, 1}, {750, 500, 1}},   {{500, 1, 1}, {500, 333, 1}},
  };
  for (const auto& c : cases) {
    Raster picture = Raster::ConstructEmpty(Raster::R8, c.picture);
    // One marked pixel is enough to trace where the picture lands and whether it was flipped. R8
    // has one byte per pixel, so the column is also the byte offset.
    picture.GetScanLinePtr(0, 0)[0] = 9;  // the top-left pixel
    const Raster slide = SupplementalFileManager::MakeSlide(picture);
    ASSERT_TRUE(slide.Valid());
    EXPECT_EQ(slide.GetSize(), c.field) << c.picture.x << " x " << c.picture.y;
    const int x0 = (c.field.x - c.picture.x) / 2;
    // Computed as in the numpy check, with the fraction cut off. A 500 x 1 picture on 333 rows
    // gets y0 = 166.
    const int y0 = int(float(c.field.y - c.picture.y) * 0.5f);
    // Slides are stored bottom row first, so the picture's top row is the last one it covers: for
    // 300 x 100 on 300 x 200 that is row 50 + 100 - 1 = 149.
    EXPECT_EQ(slide.GetScanLinePtr(y0 + c.picture.y - 1, 0)[x0], 9) << "the top row lands last";
  }
  // An empty raster has no shape to fit a field around, so the result is an invalid raster and not
  // a blank slide.
  EXPECT_FALSE(SupplementalFileManager::MakeSlide(Raster()).Valid());
}

}  // namespace
