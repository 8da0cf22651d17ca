// The narration library: display positions kept in its index file against a
// Python model of the folder library, narration files against an independent
// reader and writer, and the faults a library of the user's recordings must
// survive (failed saves, renames, rewrites; hostile names and index files).
#include "datalibraries/narrationlibrary.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "narration/narrationfile.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using vxtest::RunOracle;

// An in-memory file holding the bytes. Without bytes nothing is written, and the empty file serves
// as an empty recording or a missing preview.
QX::FileHandle Memory(const std::string& bytes = {}) {
  QX::FileHandle file(new MemoryFileAppenable());
  if (!bytes.empty()) file.Write(bytes.data(), bytes.size());
  return file;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value, false);
  return value;
}

// Keeps the strings in the order of the calls, so that a test can compare the whole sequence.
struct StringCallback : CSharpCallback {
  std::vector<std::string> received;
  void PerformVoidCallbackStringArg(std::string text) override { received.push_back(text); }
};

class NarrationLibraryTest : public vxtest::TempHomeTest {
 protected:
  fs::path Root() const { return FolderLibrary::Root(); }
  fs::path IndexFile() const { return Root() / NarrationLibrary::kIndexFile; }
  // The Python model's memory between runs: "scan" and the later "step" calls are given the same
  // file.
  std::string StateFile() const { return Home() + "/model.json"; }
  // A new narration with an empty recording and preview.
  std::string Create(NarrationLibrary& library, const std::string& name) {
    // 7 is the build number and 0 the duration. The result is the path relative to Root(), or an
    // empty string when the name is refused.
    return library.CreateNarrationFile(7, name, Memory(), 0, {}, {}, Memory());
  }
  void MakeTree() {
    fs::create_directories(Root());
    ASSERT_ORACLE_OK(RunOracle("folderlibrary.py", {"tree", Root().string()}));
  }
  std::string Dump(const fs::path& file) {
    const auto result = RunOracle("narrationfile.py", {"dump", file.string()});
    // EXPECT, because the ASSERT form needs a function returning void.
    EXPECT_ORACLE_OK(result);
    return result.output;
  }
};

TEST_F(NarrationLibraryTest, FirstRunTakesThePositionsOfTheListing) {
  NarrationLibrary empty;
  empty.ReloadLibrary();
  // With nothing to list, the index is a JSON null and not an empty array. The file is removed
  // again so that the next library also meets a first run.
  EXPECT_EQ(ReadText(IndexFile()), "null\n");
  fs::remove(IndexFile());

  // The tree gets one more file, whose name has quotes, a backslash, a tab and a non-ASCII letter:
  // it must survive the escaping in the index file.
  MakeTree();
  std::ofstream(Root() / "narration/trips/\"Über\" \\ tab\t.vxn") << "x";
  const auto model = RunOracle("folderlibrary.py", {"scan", Root().string(), StateFile()});
  ASSERT_ORACLE_OK(model);
  NarrationLibrary library;
  library.ReloadLibrary();
  const Json::Value index = ParseJson(ReadText(IndexFile()));
  ASSERT_TRUE(index.isArray());
  // Writing the parsed value again must give the same text, which pins the layout of the file and
  // not just its content.
  EXPECT_EQ(ReadText(IndexFile()), Json::StyledWriter().write(index));
  EXPECT_EQ(index, ParseJson(model.output));
  // jsoncpp returns member names sorted, and the comparison also rules out a third member.
  EXPECT_EQ(index[0].getMemberNames(), (std::vector<std::string>{"index", "path"}));
  // Files by extension, everything else a folder, as the reload reads them.
  EXPECT_EQ(library.GetFiles().size(), 7u);
  EXPECT_EQ(library.GetFolders().size(), 4u);  // notes.txt reads as a folder
  EXPECT_EQ(library.GetPathFromFilename("Alps.vxn"), fs::path("narration/trips/Alps.vxn"));
  EXPECT_TRUE(library.GetPathFromFilename("Nowhere.vxn").empty());
}

TEST_F(NarrationLibraryTest, IndexOperationsFollowTheModel) {
  MakeTree();
  NarrationLibrary library;
  library.ReloadLibrary();
  ASSERT_ORACLE_OK(RunOracle("folderlibrary.py", {"scan", Root().string(), StateFile()}));

  // The last entry of "trips" (four entries at 0..3) moves to the front.
  fs::path last;
  // Directory order is unspecified, so the entry is found by its position: 3 is the last of 0 to
  // 3. The path is rebuilt relative to Root(), the form the library uses.
  for (const auto& entry : fs::directory_iterator(Root() / "narration/trips")) {
    const fs::path path = fs::path("narration/trips") / entry.path().filename();
    if (library.GetIndexByPath(path) == 3) last = path;
  }
  ASSERT_FALSE(last.empty());

  // One change, given twice: as JSON for the Python model and as a call on the library. The call
  // is wrapped in a function so that it runs in the loop, after the model.
  struct Step {
    std::string title;
    std::string op;  // the model's operation
    std::function<bool()> run;
  };
  // The steps build on each other, so their order matters: once "trips" has become "journeys", the
  // later ones use the new name.
  const std::vector<Step> steps = {
      {"the example", R"(["update", 0, 3, ")" + last.string() + R"("])",
       [&] { return library.UpdateIndex(0, 3, last); }},
      {"rename a file into a folder", R"(["rename", "narration/Tour.vxn", "narration/trips/Tour.vxn"])",
       [&] { return library.RenameFile("narration/Tour.vxn", "narration/trips/Tour.vxn"); }},
      {"move it there", R"(["move", "narration/Tour.vxn", "narration/trips/Tour.vxn", 1])",
       [&] { return library.MoveFilePath("narration/Tour.vxn", "narration/trips/Tour.vxn", 1); }},
      {"rename a folder", R"(["rename", "narration/trips", "narration/journeys"])",
       [&] { return library.RenameFile("narration/trips", "narration/journeys"); }},
      {"remove a folder", R"(["remove", "narration/journeys/old"])",
       [&] { return library.RemoveFile("narration/journeys/old"); }},
      {"create a folder", R"(["mkdir", "narration/journeys/new"])",
       [&] { return library.CreateFolder(Root() / "narration/journeys/new"); }},
      {"remove a file", R"(["remove", "narration/Intro.vxn"])",
       [&] { return library.RemoveFile("narration/Intro.vxn"); }},
      {"a new narration goes first", R"(["create", "Talk"])", [&] { return !Create(library, "Talk").empty(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    // The model runs before the library, so the tree it is given is the one from before the step.
    const auto model = RunOracle("folderlibrary.py", {"step", Root().string(), StateFile(), step.op});
    ASSERT_ORACLE_OK(model);
    ASSERT_TRUE(step.run());
    EXPECT_EQ(ParseJson(ReadText(IndexFile())), ParseJson(model.output));
  }
  EXPECT_EQ(library.GetIndexByPath(last), 0);
  // Renamed and removed trees on disk, and the lists with them.
  EXPECT_TRUE(fs::is_regular_file(Root() / "narration/journeys/Tour.vxn"));
  EXPECT_FALSE(fs::exists(Root() / "narration/journeys/old"));
  EXPECT_FALSE(fs::exists(Root() / "narration/Intro.vxn"));
  // The old Talk.vxn went with its folder, so the new narration took its name.
  EXPECT_EQ(library.GetPathFromFilename("Talk.vxn"), fs::path("narration/Talk.vxn"));
  const auto files = library.GetFiles();
  EXPECT_EQ(std::count(files.begin(), files.end(), fs::path("narration/journeys/Alps.vxn")), 1);

  // Equal positions save nothing.
  struct utimbuf old {1000, 1000};
  // The index file is dated 1000 seconds after the epoch; a save would replace that time, so the
  // unchanged value below shows that nothing was written.
  ASSERT_EQ(::utime(IndexFile().c_str(), &old), 0);
  EXPECT_FALSE(library.UpdateIndex(2, 2, "narration/journeys/Alps.vxn"));
  struct stat status {};
  ASSERT_EQ(::stat(IndexFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1000);

  // An entry dropped from the file by hand keeps its position and returns at the next save.
  const int alps = library.GetIndexByPath("narration/journeys/Alps.vxn");
  // The script edits the index file alone. The model's state file is not told, so the last
  // comparison expects the Alps entry back.
  ASSERT_TRUE(vxtest::RunPython(R"(
import json, sys
entries = [e for e in json.load(open(sys.argv[1])) if e["path"] != "narration/journeys/Alps.vxn"]
json.dump(entries, open(sys.argv[1], "w")))",
                                {IndexFile().string()})
                  .exitCode == 0);
  library.ReloadLibrary();
  EXPECT_EQ(library.GetIndexByPath("narration/journeys/Alps.vxn"), alps);
  const auto model = RunOracle("folderlibrary.py", {"step", Root().string(), StateFile(),
                                                    R"(["update", 0, 1, "narration/journeys/new"])"});
  ASSERT_ORACLE_OK(model);
  ASSERT_TRUE(library.UpdateIndex(0, 1, "narration/journeys/new"));
  EXPECT_EQ(ParseJson(ReadText(IndexFile())), ParseJson(model.output));
}

TEST_F(NarrationLibraryTest, NewNarrationsTakeFreeNamesAndTheFirstPosition) {
  MakeTree();
  NarrationLibrary library;
  library.ReloadLibrary();
  StringCallback callback;
  library.SetNarrationStrSavedCallback(&callback);
  ASSERT_ORACLE_OK(RunOracle("folderlibrary.py", {"scan", Root().string(), StateFile()}));
  // trips/old/Talk.vxn is taken, in another folder; so is a file on disk the library does not list.
  std::ofstream(Root() / "narration/Talk3.vxn.keep") << "x";
  // This file is on disk but not in the library's list. The count of ten further down is six files
  // from the tree, three created here and this one.
  std::ofstream(Root() / "narration/Talk3.vxn") << "not listed";
  // Traced for "Talk": the plain name and Talk3 are taken, so the free ones are Talk2, then Talk4,
  // then Talk5.
  const std::vector<std::string> expected = {"narration/Talk2.vxn", "narration/Talk4.vxn", "narration/Talk5.vxn"};
  for (const std::string& want : expected) {
    // The model sees the unlisted file as a sibling, as the library does.
    const auto model = RunOracle("folderlibrary.py", {"step", Root().string(), StateFile(), R"(["create", "Talk"])"});
    ASSERT_ORACLE_OK(model);
    EXPECT_EQ(Create(library, "Talk"), want);
    EXPECT_EQ(library.GetIndexByPath(want), 0);
    EXPECT_EQ(ParseJson(ReadText(IndexFile())), ParseJson(model.output));
  }
  EXPECT_EQ(callback.received, expected);
  EXPECT_EQ(ReadText(Root() / "narration/Talk3.vxn"), "not listed");
  // Siblings read through the positions get one, so the unlisted file is listed now.
  EXPECT_EQ(library.GetFileNames().size(), 10u);

  // A fresh folder: Talk, Talk2, Talk3.
  fs::remove_all(Root() / "narration");
  // With the old index left in place, the fresh library would start from its positions and not
  // from a first run.
  fs::remove(IndexFile());
  NarrationLibrary fresh;
  fresh.ReloadLibrary();
  for (const char* want : {"narration/Talk.vxn", "narration/Talk2.vxn", "narration/Talk3.vxn"}) {
    EXPECT_EQ(Create(fresh, "Talk"), want);
  }
  EXPECT_EQ(fresh.GetFileNames(), (std::vector<std::string>{"Talk", "Talk2", "Talk3"}));
  NarrationLibrary reloaded;
  reloaded.ReloadLibrary();
  // New narrations go first, so after three creations the newest is at 0 and the oldest at 2; a
  // second library reads this back from disk.
  EXPECT_EQ(reloaded.GetIndexByPath("narration/Talk3.vxn"), 0);
  EXPECT_EQ(reloaded.GetIndexByPath("narration/Talk.vxn"), 2);
}

TEST_F(NarrationLibraryTest, HostileNamesStayInsideTheFolder) {
  struct Case {
    std::string name;
    std::string file;  // empty: refused
  };
  // Traced: "../../outside" turns its separators into underscores, ".._.._outside", and loses the
  // leading dots, "_.._outside". Nothing is left of ".." or of " . ", so they are refused.
  // Backslash, colon and control characters become underscores too, and 300 characters are cut to
  // 200 before the extension.
  const std::vector<Case> cases = {
      {"Intro", "Intro.vxn"},
      {"../../outside", "_.._outside.vxn"},
      {"/etc/passwd", "_etc_passwd.vxn"},
      {"a\\b:c", "a_b_c.vxn"},
      {"..", ""},
      {" . ", ""},
      {".hidden", "hidden.vxn"},
      {std::string("tab\tnew\nline"), "tab_new_line.vxn"},
      {std::string(300, 'x'), std::string(200, 'x') + ".vxn"},
  };
  NarrationLibrary library;
  library.ReloadLibrary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Create(library, c.name);
    EXPECT_EQ(path, c.file.empty() ? std::string() : "narration/" + c.file);
    if (!c.file.empty()) {
      EXPECT_TRUE(library.HasFile(c.file));
    }
  }
  // Imports: the prefix and the name are one file name too.
  const std::string outside = Home() + "/import.vxn";
  std::ofstream(outside) << "imported";
  EXPECT_EQ(library.ImportFile(outside, "../../"), "narration/_.._import.vxn");
  size_t written = 0;
  // Counts the regular files found below the folder: nine cases less two refused plus one import
  // is eight. A file written elsewhere would leave the count short.
  for (const auto& entry : fs::recursive_directory_iterator(NarrationLibrary::Folder())) {
    written += entry.is_regular_file();
  }
  EXPECT_EQ(written, cases.size() - 2 + 1);
}

TEST_F(NarrationLibraryTest, HostilePathsOutsideTheFolderAreRefused) {
  MakeTree();
  const fs::path victim = Root() / "victim.txt";
  // Inside Root() but outside the narration folder, which is the boundary the library has to keep.
  std::ofstream(victim) << "mine";
  fs::create_directories(Home() + "/outside");
  // By its text narration/link/x.vxn lies inside the folder; the link leads out of it, so
  // comparing path strings would not be enough.
  fs::create_symlink(Home() + "/outside", Root() / "narration/link");
  // An index file naming paths outside the folder, and elements of the wrong shape.
  std::ofstream(IndexFile()) << R"([
    {"index": 0, "path": "narration/Intro.vxn"},
    {"index": 1, "path": "victim.txt"},
    {"index": 2, "path": "narration/../victim.txt"},
    {"index": 3, "path": "/etc/passwd"},
    {"index": 4, "path": "narration\\trips\\Alps.vxn"},
    {"index": "5", "path": "narration/Tour.vxn"},
    {"path": "narration/Tour.vxn"},
    {"index": 6},
    7, "narration/x.vxn", null, [1, 2],
    {"index": 8, "path": "narration/link/x.vxn"}
  ])";
  NarrationLibrary library;
  library.ReloadLibrary();
  // Two of the index entries are usable: Intro, and Alps with its backslashes read as slashes. A
  // number given as text, a missing member, a non-object and a path leading outside are skipped,
  // and the other files on disk are not added.
  EXPECT_EQ(library.GetFiles(), (std::vector<fs::path>{"narration/Intro.vxn", "narration/trips/Alps.vxn"}));
  EXPECT_TRUE(library.GetFolders().empty());

  for (const fs::path& path : std::vector<fs::path>{"victim.txt", "narration/../victim.txt", victim, "narration",
                                                    "narration/link/x.vxn", ""}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(library.RemoveFile(path));
    // The path is tried as the source here and as the target in the next call, so both ends of a
    // rename are covered.
    EXPECT_FALSE(library.RenameFile(path, "narration/renamed.vxn"));
    EXPECT_FALSE(library.RenameFile("narration/Intro.vxn", path));
    EXPECT_FALSE(library.UpdateIndex(1, 0, path));
    EXPECT_FALSE(library.ExportNarration(path, Home() + "/exported"));
    // CreateFolder is given an absolute path, so the relative ones are placed under Home().
    EXPECT_FALSE(library.CreateFolder(path.is_absolute() ? path : Home() / path));
  }
  EXPECT_EQ(ReadText(victim), "mine");
  EXPECT_TRUE(fs::is_regular_file(Root() / "narration/Intro.vxn"));
  EXPECT_TRUE(fs::is_directory(Home() + "/outside"));

  // An index that does not parse changes nothing.
  std::ofstream(IndexFile()) << "[{";
  library.ReloadLibrary();
  // The two entries of the earlier load are still listed, because a failed parse does not clear
  // the lists.
  EXPECT_EQ(library.GetFiles().size(), 2u);
}

TEST_F(NarrationLibraryTest, NarrationFilesMatchAnIndependentReaderAndWriter) {
  NarrationLibrary library;
  library.ReloadLibrary();
  Raster image = Raster::ConstructEmpty(Raster::R8, glm::ivec3(4, 2, 1));
  // Eight bytes from 1 to 8 fill both rows of four; the hex string expected from the Python reader
  // is the same run.
  for (int i = 0; i < 8; ++i) image.GetScanLinePtr(0, 0)[i] = static_cast<unsigned char>(i + 1);
  QX::FileHandle preview = Memory();
  QX::Serialise(preview, image);
  std::string recording;
  // 768 is three times 256, so the recording holds each byte value, zeros and line ends included.
  for (int i = 0; i < 768; ++i) recording.push_back(static_cast<char>(i % 256));
  const std::string entry =
      library.CreateNarrationFile(1234, "Ours", Memory(recording), 42, {"Brain", "Äpfel"}, {"supplemental/a.png"},
                                  preview);
  ASSERT_EQ(entry, "narration/Ours.vxn");
  const fs::path ours = Root() / entry;
  const auto fields = vxtest::KeyValueLines(Dump(ours));
  EXPECT_EQ(fields.at("formatVersion"), "1");
  EXPECT_EQ(fields.at("minBuildNumber"), "1234");
  EXPECT_EQ(fields.at("projects"), "Brain|Äpfel");
  EXPECT_EQ(fields.at("supplementary"), "supplemental/a.png");
  EXPECT_EQ(fields.at("duration"), "42");
  EXPECT_EQ(fields.at("recordingSize"), "768");
  // The first number is the data type, 0 for R8, followed by the three sizes.
  EXPECT_EQ(fields.at("previewRaster"), "0 4 2 1");
  EXPECT_EQ(fields.at("previewVoxels"), "0102030405060708");

  // Any header values read alike.
  for (const auto& [version, build] : std::vector<std::pair<int, uint32_t>>{{1, 0}, {9, 77}, {65535, 4294967295u}}) {
    SCOPED_TRACE(version);
    // Written by Python straight into the folder. 65535 and 4294967295 are the largest values of
    // the two-byte version and the four-byte build number.
    const fs::path theirs = NarrationLibrary::Folder() / ("v" + std::to_string(version) + ".vxn");
    ASSERT_ORACLE_OK(RunOracle("narrationfile.py", {"write", theirs.string(), std::to_string(version),
                                                    std::to_string(build)}));
    NarrationFile record;
    QX::Deserialise(QX::FileSystem::OpenFile(theirs, QX::IFile::FILE_READ, QX::Location::WorkingDir), record);
    EXPECT_EQ(record.header.formatVersion, version);
    EXPECT_EQ(record.header.minBuildNumber, build);
    EXPECT_EQ(record.projectNames, (std::vector<std::string>{"Brain", "Äpfel"}));
    EXPECT_EQ(record.narration.narrationDurationSeconds, 42);
    // Reads the recording to its end; the copy saved further down must still contain it whole.
    EXPECT_EQ(record.narration.recording.ReadAll(), recording);
    const Raster read = library.GetThumbnailImage("narration/" + theirs.filename().string());
    ASSERT_TRUE(read.Valid());
    // The escapes are octal, so the last one is the byte 8, and the length is passed explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.GetScanLinePtr(0, 0)), 8), "\1\2\3\4\5\6\7\10");
    // Written back by us, byte for byte the same.
    ASSERT_TRUE(SaveNarrationFile(record, "narration/copy.vxn"));
    EXPECT_EQ(ReadText(NarrationLibrary::Folder() / "copy.vxn"), ReadText(theirs));
  }
}

TEST_F(NarrationLibraryTest, ThePreviewIsReplacedAndNothingElse) {
  NarrationLibrary library;
  library.ReloadLibrary();
  std::string recording(100000, 'r');
  const std::string entry = library.CreateNarrationFile(1, "Clip", Memory(recording), 5, {"P"}, {}, Memory());
  ASSERT_FALSE(entry.empty());
  const fs::path file = Root() / entry;
  EXPECT_EQ(vxtest::KeyValueLines(Dump(file)).at("previewSize"), "0");
  // An empty preview and a missing file both give an invalid raster, whereas a damaged file
  // throws.
  EXPECT_FALSE(library.GetThumbnailImage(entry).Valid());
  EXPECT_FALSE(library.GetThumbnailImage("narration/Missing.vxn").Valid());

  Raster image = Raster::ConstructEmpty(Raster::RGB8, glm::ivec3(4, 3, 1));
  // 36 bytes, three for each of 4 x 3 pixels: i * 7 ends at 35 * 7 = 245, so no two bytes are
  // equal and a swapped channel or row shows.
  for (size_t i = 0; i < image.GetDataSize(); ++i) image.GetScanLinePtr(0, 0)[i] = static_cast<unsigned char>(i * 7);
  const auto before = vxtest::KeyValueLines(Dump(file));
  ASSERT_TRUE(library.SetThumbnailImage(entry, image));
  const auto after = vxtest::KeyValueLines(Dump(file));
  EXPECT_EQ(after.at("recording"), before.at("recording"));
  EXPECT_EQ(after.at("projects"), "P");
  EXPECT_EQ(after.at("previewRaster"), "6 4 3 1");
  const Raster read = library.GetThumbnailImage(entry);
  ASSERT_EQ(read.GetDataType(), Raster::RGB8);
  ASSERT_EQ(read.GetSize(), glm::ivec3(4, 3, 1));
  EXPECT_EQ(std::memcmp(read.GetScanLinePtr(0, 0), image.GetScanLinePtr(0, 0), image.GetDataSize()), 0);
}

TEST_F(NarrationLibraryTest, TruncatedOrDamagedNarrationFilesGiveAnErrorNotAnAllocation) {
  NarrationLibrary library;
  library.ReloadLibrary();
  Raster image = Raster::ConstructEmpty(Raster::R8, glm::ivec3(2, 2, 1));
  QX::FileHandle preview = Memory();
  QX::Serialise(preview, image);
  const std::string entry = library.CreateNarrationFile(1, "Whole", Memory("rec"), 1, {"p"}, {"s"}, preview);
  const std::string whole = ReadText(Root() / entry);
  // Raw bytes in the machine's own order, to be spliced into the file's content.
  const auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  const auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::vector<std::string> broken;
  // Cuts at each length from 0 to one byte short, so a break inside any field is covered.
  for (size_t cut = 0; cut < whole.size(); ++cut) broken.push_back(whole.substr(0, cut));
  // Version 2, build number 4, project count 4, length 4 and "p" 1, supplementary count 4, length
  // 4 and "s" 1, duration 4: the recording's length starts at offset 28.
  const size_t recordingAt = 2 + 4 + 4 + 4 + 1 + 4 + 4 + 1 + 4;
  broken.push_back(whole.substr(0, recordingAt) + u64(uint64_t{1} << 63) + whole.substr(recordingAt + 8));
  // Offset 6 holds the project count, here claimed to be 2^30 and in the next line -1.
  broken.push_back(whole.substr(0, 6) + i32(1 << 30) + whole.substr(10));
  broken.push_back(whole.substr(0, 6) + i32(-1) + whole.substr(10));
  const fs::path file = Root() / "narration/Broken.vxn";
  // A preview claiming 100000^3 voxels in 16 bytes: no picture, and no allocation for one.
  std::ofstream(file, std::ios::binary) << whole.substr(0, recordingAt + 8 + 3) + u64(16) + i32(0) + i32(100000) +
                                               i32(100000) + i32(100000);
  // The file keeps the real bytes up to offset 28 + 8 + 3 = 39, then gives a preview of 16 bytes:
  // the type and three sizes, with no voxel behind them.
  EXPECT_THROW(library.GetThumbnailImage("narration/Broken.vxn"), std::runtime_error);
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << broken[i];
    EXPECT_THROW(library.GetThumbnailImage("narration/Broken.vxn"), std::runtime_error);
    // Replacing the preview means reading the rest of the narration first, so damage must surface
    // before the file is touched.
    EXPECT_THROW(library.SetThumbnailImage("narration/Broken.vxn", image), std::runtime_error);
    EXPECT_EQ(ReadText(file), broken[i]);  // a failed rewrite keeps the file
    NarrationFile record;
    EXPECT_THROW(QX::Deserialise(QX::FileSystem::OpenFile(file, QX::IFile::FILE_READ, QX::Location::WorkingDir),
                                 record),
                 std::runtime_error);
  }
}

TEST_F(NarrationLibraryTest, FailedWritesKeepWhatWasThere) {
  MakeTree();
  NarrationLibrary library;
  library.ReloadLibrary();
  const std::string saved = ReadText(IndexFile());

  // A save that cannot write its temporary file keeps the old index.
  ::signal(SIGXFSZ, SIG_IGN);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored the write fails with an error instead, much as on a full disk.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Changing the soft limit alone lets the old value be put back. Sixteen bytes are less than the
  // index needs.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit is lifted, so that the test's own output is not
  // cut by it.
  const bool moved = library.UpdateIndex(0, 1, "narration/Intro.vxn");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(moved);
  EXPECT_EQ(ReadText(IndexFile()), saved);

  // A rename that fails on disk leaves the lists as they were.
  const auto files = library.GetFiles();
  const auto folders = library.GetFolders();
  EXPECT_FALSE(library.RenameFile("narration/trips", "narration/trips/old/inner"));
  EXPECT_FALSE(library.RenameFile("narration/Missing.vxn", "narration/Other.vxn"));
  EXPECT_FALSE(library.RenameFile("narration/Intro.vxn", "narration/Tour.vxn"));  // never over a file
  EXPECT_EQ(library.GetFiles(), files);
  EXPECT_EQ(library.GetFolders(), folders);
  EXPECT_EQ(ReadText(Root() / "narration/Tour.vxn"), "x");

  // A rewrite that fails keeps the narration and its position; one that
  // succeeds keeps the position too.
  const std::string entry = library.CreateNarrationFile(1, "Edit", Memory("old"), 1, {}, {}, Memory());
  // Moved away from 0, the place of a new narration, so that a rewrite which treated it as new
  // would show.
  ASSERT_TRUE(library.UpdateIndex(3, 0, entry));
  const std::string before = ReadText(Root() / entry);
  NarrationFile record;
  const fs::path unreadable = Home() + "/writeonly";
  // A handle opened for writing cannot be read, so copying the recording into the saved file
  // fails.
  record.narration.recording = QX::FileSystem::OpenFile(unreadable, QX::IFile::FILE_WRITE, QX::Location::WorkingDir);
  record.narration.recording.Write("abc", 3);
  EXPECT_FALSE(library.UpdateNarrationFile(record, "Edit"));
  EXPECT_EQ(ReadText(Root() / entry), before);
  // The same record with a readable recording: the rewrite now goes through.
  record.narration.recording = Memory("new");
  ASSERT_TRUE(library.UpdateNarrationFile(record, "Edit"));
  NarrationLibrary reloaded;
  reloaded.ReloadLibrary();
  EXPECT_EQ(reloaded.GetIndexByPath(entry), 3);
  EXPECT_TRUE(reloaded.HasFile("Edit.vxn"));
  NarrationFile read;
  QX::Deserialise(QX::FileSystem::OpenFile(Root() / entry, QX::IFile::FILE_READ, QX::Location::WorkingDir), read);
  EXPECT_EQ(read.narration.recording.ReadAll(), "new");
  // Names with a leading dot would be temporary files left by the failed or the finished rewrite.
  for (const auto& e : fs::directory_iterator(NarrationLibrary::Folder())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << "left behind: " << e.path();
  }
}

TEST_F(NarrationLibraryTest, ImportsTakeFreeNamesAndExportsCopy) {
  MakeTree();
  NarrationLibrary library;
  library.ReloadLibrary();
  const std::string source = Home() + "/Intro.vxn";
  std::ofstream(source) << "theirs";
  // Folders are counted as well, since they hold positions too. With positions 0 to count - 1
  // taken, an import lands at count, behind the others, unlike a new narration.
  const auto count = std::distance(fs::directory_iterator(NarrationLibrary::Folder()), fs::directory_iterator());
  EXPECT_EQ(library.ImportFile(source, ""), "narration/Intro2.vxn");
  EXPECT_EQ(library.GetIndexByPath("narration/Intro2.vxn"), count);
  EXPECT_EQ(library.ImportFile(source, ""), "narration/Intro3.vxn");
  EXPECT_EQ(library.ImportFile(source, "old_"), "narration/old_Intro.vxn");
  EXPECT_EQ(ReadText(Root() / "narration/Intro.vxn"), "x");
  const auto files = library.GetFiles();
  for (const auto& file : files) EXPECT_EQ(std::count(files.begin(), files.end(), file), 1) << file;
  EXPECT_TRUE(library.ImportFile(Home() + "/missing.vxn", "").empty());

  EXPECT_TRUE(library.ExportNarration("narration/Intro3.vxn", Home() + "/out.vxn"));
  EXPECT_EQ(ReadText(Home() + "/out.vxn"), "theirs");
}

TEST_F(NarrationLibraryTest, ConcurrentCreatesGetDistinctNamesAndPositions) {
  NarrationLibrary library;
  library.ReloadLibrary();
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The results are judged after the join and not inside the threads. Reading the names between
    // creations puts readers next to the writers.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Create(library, "Talk");
        library.GetFileNames();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto files = library.GetFiles();
  ASSERT_EQ(files.size(), size_t{kThreads * kEach});
  std::set<int> positions;
  for (const fs::path& file : files) positions.insert(library.GetIndexByPath(file));
  // Twenty distinct positions with 19 as the largest means 0 to 19 without a gap.
  EXPECT_EQ(positions.size(), files.size());
  EXPECT_EQ(*positions.rbegin(), kThreads * kEach - 1);
}

}  // namespace
