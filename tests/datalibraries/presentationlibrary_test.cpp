// The presentation library: which files it lists, presentations it writes
// and reads back, previews replaced with every other byte of the file kept,
// and the files and names it must refuse or keep whole.
#include "datalibraries/presentationlibrary.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "support/logcapture.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Drives a PresentationLibrary over the presentation folder of a temporary home and compares the
// files on disk, often byte for byte, with what they held before. ReloadLibrary comes first in the
// tests that use a library, since it makes the folder and reads the list; creating, importing and
// removing then keep that list current without another reload. Create() writes a presentation with
// fixed contents, which later steps read back by title, cut short or give a preview. Picture() and
// Bytes() supply and compare the preview images.
std::string ReadBytes(const fs::path& path) { return vxtest::ReadFile(path); }
void WriteBytes(const fs::path& path, const std::string& bytes) { vxtest::WriteFile(path, bytes); }

// Gives Create() its payloads without source files on disk. The length is passed along, so zero
// bytes inside the string would be written too.
QX::FileHandle Memory(const std::string& bytes) {
  QX::FileHandle file(new MemoryFileAppenable());
  file.Write(bytes.data(), bytes.size());
  return file;
}

// A small RGB picture whose bytes tell where they are.
Raster Picture(int width, int height, int seed) {
  // Each byte is seed + 7 * y + x, cut to eight bits, so a shifted row or column shows up in a
  // comparison. With seed 10 the second row starts at 17. The x loop counts bytes, three for each
  // pixel, and leaves row padding alone.
  Raster raster = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(width, height, 1));
  for (int y = 0; y < height; ++y) {
    unsigned char* row = raster.GetScanLinePtr(y, 0);
    for (int x = 0; x < width * 3; ++x) row[x] = static_cast<unsigned char>(seed + 7 * y + x);
  }
  return raster;
}

// Takes the pixel data as one block from the first row on, so two rasters can be compared with a
// single string comparison.
std::string Bytes(const Raster& raster) {
  return std::string(reinterpret_cast<const char*>(raster.GetScanLinePtr(0, 0)), raster.GetDataSize());
}

class PresentationLibraryTest : public vxtest::TempHomeTest {
 protected:
  fs::path Folder() const { return QX::Location::GetFolder(QX::Location::ProgramData) / "presentation"; }

  // A presentation with a project, a slide and a recorded narration.
  std::string Create(PresentationLibrary& library, const std::string& title) {
    // The values are fixed because the tests check them after reading: the 42 passed below comes
    // back as minBuildNumber, and the {0} as presentationOrder.
    PresentationFile::NarrationProject project{"Brain", "hash", "http://x"};
    PresentationFile::SupplementaryFile slide;
    slide.name = "slide.png";
    slide.format = PresentationLibrary::PNG;
    slide.file = Memory("PNG bytes");
    PresentationFile::Narration narration;
    narration.narrationName = "Intro";
    narration.narrationDurationSeconds = 12;
    // The 5000 bytes make the file large enough to be cut at many places and to exceed the small
    // size limit set in the thumbnail test.
    narration.narrationRecording = Memory(std::string(5000, 'r'));
    narration.narrationThumbnail = Memory("");
    return library.CreatePresentationFile(title, "Ann", "About brains", 42, {project}, {slide}, {0},
                                          {narration}, {LearningModule("Quiz")});
  }
};

TEST_F(PresentationLibraryTest, ListsOnlyVxpFilesDirectlyInTheFolderAndMakesAMissingOne) {
  PresentationLibrary library;
  library.ReloadLibrary();
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_TRUE(library.GetFiles().empty());
  // The names are written out of order to show that the list is sorted. "a.VXP" is a different
  // file from "a.vxp" on a case-sensitive file system and is left out, as is the file one folder
  // down.
  for (const char* name : {"b.vxp", "a.VXP", "notes.txt", "sub/c.vxp", "a.vxp"}) WriteBytes(Folder() / name, "x");
  // A directory with the right extension must not be taken for a presentation.
  fs::create_directories(Folder() / "folder.vxp");
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFiles(), (std::vector<std::string>{(Folder() / "a.vxp").string(), (Folder() / "b.vxp").string()}));
  EXPECT_TRUE(library.HasFile("b.vxp"));
  // HasFile wants the name with its extension, unlike GetPresentationFile, which takes "Tour" for
  // Tour.vxp.
  EXPECT_FALSE(library.HasFile("b"));
  EXPECT_FALSE(library.HasFile("c.vxp"));
}

TEST_F(PresentationLibraryTest, ACreatedPresentationReadsBackAndASecondOfTheTitleTakesAFreeName) {
  PresentationLibrary library;
  library.ReloadLibrary();
  const std::string path = Create(library, "Tour");
  EXPECT_EQ(path, (Folder() / "Tour.vxp").string());
  const std::string first = ReadBytes(path);
  const PresentationFile read = library.GetPresentationFile("Tour");
  EXPECT_EQ(read.header.formatVersion, 3);
  EXPECT_EQ(read.header.minBuildNumber, 42u);
  EXPECT_EQ((read.header.title + "|" + read.header.author + "|" + read.header.description), "Tour|Ann|About brains");
  ASSERT_EQ(read.projects.size(), 1u);
  EXPECT_EQ(read.projects[0].url, "http://x");
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ((read.files[0].name + "|" + std::to_string(read.files[0].format)), "slide.png|0");
  ASSERT_EQ(read.narrations.size(), 1u);
  EXPECT_EQ(read.narrations[0].narrationRecording.GetSize(), 5000u);
  ASSERT_EQ(read.learningModules.size(), 1u);
  EXPECT_EQ(read.learningModules[0].GetName(), "Quiz");
  EXPECT_EQ(read.presentationOrder, std::vector<int>{0});

  // The same title again replaces nothing and is listed once.
  const std::string second = Create(library, "Tour");
  // The title is taken, so a number is added to the file name and the first file stays untouched.
  EXPECT_EQ(second, (Folder() / "Tour2.vxp").string());
  EXPECT_EQ(ReadBytes(path), first);
  // The list is compared before and after a reload: the entry added in memory has to match what a
  // scan of the folder finds, with no duplicate.
  EXPECT_EQ(library.GetFiles(), (std::vector<std::string>{path, second}));
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFiles(), (std::vector<std::string>{path, second}));

  // A name no file has: an empty record and no message.
  vxtest::LogCapture log;
  EXPECT_TRUE(library.GetPresentationFile("Nope").header.title.empty());
  EXPECT_TRUE(log.Calls().empty()) << log.Text();
  // A title that names no file writes nothing.
  EXPECT_EQ(Create(library, "..."), "");
  EXPECT_EQ(library.GetFiles().size(), 2u);
}

TEST_F(PresentationLibraryTest, FileFormatsGoByAFourCharacterExtension) {
  // Only a dot and three letters count, in either case. "x.jpeg" is too long, "x.pn" too short,
  // and ".png" is a bare name without an extension; these give 4, the answer for any other file.
  // "dir.v/x.Pdf" has a dot in the folder name that must not be mistaken for the extension.
  const std::vector<std::pair<std::string, int>> cases = {
      {"x.png", 0}, {"x.PNG", 0}, {"x.jpg", 1}, {"x.JPG", 1}, {"dir.v/x.Pdf", 2}, {"x.vxc", 3},
      {"x.jpeg", 4}, {"x", 4},    {"x.tif", 4}, {".png", 4},  {"x.pn", 4},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(PresentationLibrary::GetFileFormat(path), format) << path;
}

// The file name is printed as text: "%n %s" in a name once reached the
// log's format string.
TEST_F(PresentationLibraryTest, ADamagedFileIsReportedAsCorruptAndKeptAsItIs) {
  PresentationLibrary library;
  library.ReloadLibrary();
  const std::string good = ReadBytes(Create(library, "Tour"));
  const fs::path damagedPath = Folder() / "%n %s.vxp";
  library.ReloadLibrary();
  size_t checked = 0;
  // Cuts at every offset from 0 to 120, where the short leading fields lie, and then at every 97th
  // byte to keep the test quick.
  for (size_t cut = 0; cut < good.size(); cut += cut < 120 ? 1 : 97) {
    SCOPED_TRACE(cut);
    const std::string damaged = good.substr(0, cut);
    WriteBytes(damagedPath, damaged);
    // The damaged file was written after the last scan, and a name that no file has would give an
    // empty record without any message.
    library.ReloadLibrary();
    vxtest::LogCapture log;
    EXPECT_TRUE(library.GetPresentationFile("%n %s").header.title.empty());
    EXPECT_TRUE(log.Contains("Failed to open the presentation \"%n %s.vxp\" because its file is corrupt: IO Error. "
                             "Failed on "))
        << log.Text();
    // Emptied between the calls so that each message is proven to come from its own call.
    log.Clear();
    EXPECT_FALSE(library.GetThumbnailImage(damagedPath.string()).Valid());
    EXPECT_TRUE(log.Contains("Ignoring the thumbnail for presentation \"%n %s.vxp\" because its file is corrupt: "));
    log.Clear();
    EXPECT_FALSE(library.SetThumbnailImage(damagedPath.string(), Picture(2, 2, 1)));
    EXPECT_TRUE(log.Contains(
        "Unable to set the thumbnail for presentation \"%n %s.vxp\" because the presentation file is corrupt: "));
    // Neither reading the file nor the refused preview may rewrite what is left of the user's
    // data.
    EXPECT_EQ(ReadBytes(damagedPath), damaged);
    ++checked;
  }
  // Offsets 0 to 119 make 120 rounds and the cut at 120 one more, so this fails if the file was
  // too short to reach the later cuts.
  EXPECT_GT(checked, 120u);
}

TEST_F(PresentationLibraryTest, AThumbnailRoundTripKeepsEveryOtherByte) {
  PresentationLibrary library;
  library.ReloadLibrary();
  const std::string path = Create(library, "Tour");
  EXPECT_FALSE(library.GetThumbnailImage(path).Valid());
  const std::string before = ReadBytes(path);
  const Raster picture = Picture(5, 3, 10);  // rows padded to 4 bytes
  // The path may be given relative to the data folder, as here, or absolute, as in the calls
  // below.
  ASSERT_TRUE(library.SetThumbnailImage("presentation/Tour.vxp", picture));
  const std::string after = ReadBytes(path);

  // Header and tags, then the preview section, then the rest as before.
  size_t at = 6;
  // Steps over four fields, each a 4-byte length followed by that many bytes; a field of 4 bytes
  // moves the offset by 8. The memcpy avoids reading an int through a misaligned pointer.
  for (int i = 0; i < 4; ++i) {
    int32_t length = 0;
    std::memcpy(&length, before.data() + at, 4);
    at += 4 + size_t(length);
  }
  at += 4;  // no tags
  EXPECT_EQ(after.substr(0, at), before.substr(0, at));
  uint64_t size = 0;
  std::memcpy(&size, after.data() + at, 8);
  // The 5 by 3 picture has 15 bytes to a row, padded to 16, so 48 in all; with the 16 bytes in
  // front of them the section size is 64.
  EXPECT_EQ(size, 16 + picture.GetDataSize());
  // Without a preview the section is just its 8-byte size, so the old file resumes at + 8 and the
  // new one at + 8 + size.
  EXPECT_EQ(after.substr(at + 8 + size), before.substr(at + 8));

  const Raster read = library.GetThumbnailImage(path);
  ASSERT_TRUE(read.Valid());
  EXPECT_EQ(read.GetSize(), picture.GetSize());
  EXPECT_EQ(read.GetDataType(), Raster::RGB8);
  EXPECT_EQ(Bytes(read), Bytes(picture));
  EXPECT_EQ(library.GetPresentationFile("Tour").narrations.at(0).narrationRecording.GetSize(), 5000u);

  // A rewrite that cannot be written keeps the file whole.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Lowers only the soft limit, which a process may raise again. Writing past 200 bytes now fails
  // with an error, since the signal that would end the process is ignored.
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit is restored, so that the limit cannot cut off a
  // failure report.
  const bool replaced = library.SetThumbnailImage(path, Picture(64, 64, 3));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(ReadBytes(path), after);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(Folder())) EXPECT_NE(entry.path().filename().string()[0], '.');
}

TEST_F(PresentationLibraryTest, ImportsTakeFreeNamesAndRemovalStaysInTheFolder) {
  PresentationLibrary library;
  library.ReloadLibrary();
  const fs::path outside = fs::path(Home()) / "Tour.vxp";
  WriteBytes(outside, "outside bytes");
  const std::string first = library.ImportFile(outside.string());
  const std::string second = library.ImportFile(outside.string());
  EXPECT_EQ(first, (Folder() / "Tour.vxp").string());
  EXPECT_EQ(second, (Folder() / "Tour2.vxp").string());
  EXPECT_EQ(library.GetFiles(), (std::vector<std::string>{first, second}));
  // A source that does not exist gives the empty path.
  EXPECT_EQ(library.ImportFile((fs::path(Home()) / "missing.vxp").string()), "");

  // Paths that are not files of the folder are refused and kept.
  WriteBytes(Folder() / "notes.txt", "user notes");
  // Covers an absolute path outside, two ways of climbing out with "..", a file of the folder that
  // is no presentation, the folder itself and no path at all.
  for (const std::string& bad : {outside.string(), std::string("presentation/../Tour.vxp"),
                                 std::string("../Tour.vxp"), std::string("presentation/notes.txt"),
                                 std::string("presentation"), std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(library.RemoveFile(bad));
  }
  // A link in the folder leading out is no file of the folder either.
  fs::create_symlink(outside, Folder() / "link.vxp");
  // The link's own path lies inside the folder and ends in .vxp, so the check has to follow it to
  // its target.
  EXPECT_FALSE(library.RemoveFile("presentation/link.vxp"));
  EXPECT_FALSE(library.SetThumbnailImage("presentation/link.vxp", Picture(2, 2, 0)));
  EXPECT_EQ(ReadBytes(outside), "outside bytes");
  EXPECT_EQ(ReadBytes(Folder() / "notes.txt"), "user notes");

  const fs::path exported = fs::path(Home()) / "exported.vxp";
  EXPECT_TRUE(library.ExportPresentation("presentation/Tour2.vxp", exported.string()));
  EXPECT_EQ(ReadBytes(exported), "outside bytes");
  EXPECT_FALSE(library.ExportPresentation("../Tour.vxp", exported.string()));

  EXPECT_TRUE(library.RemoveFile(first));
  // The entry disappears from the list at once, without a reload.
  EXPECT_EQ(library.GetFiles(), std::vector<std::string>{second});
  EXPECT_FALSE(fs::exists(first));
  // An unlisted file of the folder is deleted too.
  WriteBytes(Folder() / "stray.vxp", "x");
  // Written after the last scan, so the list does not know it; the place of the file decides, not
  // the list.
  EXPECT_TRUE(library.RemoveFile("presentation/stray.vxp"));
  EXPECT_FALSE(fs::exists(Folder() / "stray.vxp"));
}

TEST_F(PresentationLibraryTest, ConcurrentListingAndCreating) {
  PresentationLibrary library;
  library.ReloadLibrary();
  std::atomic<bool> done{false};
  // The thread works on the library and the flag by reference, so it has to be joined before
  // either goes out of scope.
  std::thread creator([&] {
    for (int i = 0; i < 20; ++i) Create(library, "Talk");
    done = true;
  });
  size_t seen = 0;
  while (!done) {
    const std::vector<std::string> files = library.GetFiles();
    // Nothing is removed meanwhile, so a shorter list than the one before would mean a half-made
    // change was seen.
    EXPECT_GE(files.size(), seen);
    seen = files.size();
    // The answer depends on timing and is not checked; the call is there to read the list while
    // the other thread changes it.
    library.HasFile("Talk.vxp");
  }
  creator.join();
  // Twenty presentations of the same title must end up as twenty entries, none lost or listed
  // twice.
  EXPECT_EQ(library.GetFiles().size(), 20u);
}

}  // namespace
