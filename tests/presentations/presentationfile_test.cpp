// Presentation files against the Python oracle written from the layout
// (tests/oracles/presentation.py): its files of every version read to its
// values, our files decode in it, and damaged or hostile files fail whole.
#include "presentations/presentationfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "datalibraries/presentationlibrary.h"
#include "presentations/detail/presentationwrite.h"
#include "presentations/exercises.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Hex;

// An invalid handle counts as empty content, so a record without a recording or thumbnail dumps
// like one with no bytes.
std::string Bytes(const QX::FileHandle& file) {
  return file.Valid() ? file.ReadAll() : std::string();
}

// Puts the separator before each item but the first, so 1, 2, 3 with "," gives "1,2,3" and an
// empty list gives an empty string. The function must return std::string, because the separator on
// its left is a plain char pointer.
template <typename T, typename F>
std::string Join(const std::vector<T>& items, const char* separator, F each) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + each(items[i]);
  return out;
}

// One line per exercise: record version and type, then class version, prompt, explanation and
// points, then what its class adds. Texts are written in hex, so a comma, bar or slash inside them
// cannot be taken for a separator.
std::string DumpExercise(const LearningModule::ExerciseInfo& info) {
  std::string line = "exercise=" + std::to_string(info.version) + "," + std::to_string(info.type);
  const IExercise* e = info.exercise.get();
  // A record of an unknown type has no exercise object, so its line ends after the type.
  if (!e) return line;
  line += "," + std::to_string(e->GetClassVersion()) + "," + Hex(e->GetPrompt()) + "," +
          Hex(e->GetExplanation()) + "," + std::to_string(e->GetPoints());
  // The branch follows the actual class of the object, not the stored type number. A class without
  // a branch here, such as a prompt, gets no further fields.
  if (auto* menu = dynamic_cast<const MenuExercise*>(e)) {
    line += "," + Join(menu->GetEvents(), "/", [](const MenuExercise::MenuEvent& v) {
              return Hex(v.action) + "|" + Hex(v.argument) + "|" + Hex(v.checked) + "|" + Hex(v.pressed) +
                     "|" + Hex(v.prompt);
            });
  } else if (auto* choice = dynamic_cast<const MultipleChoiceExercise*>(e)) {
    line += "," + Join(choice->GetOptions(), "/", Hex) + "," + Hex(choice->GetAnswer());
  } else if (auto* controller = dynamic_cast<const ControllerExercise*>(e)) {
    line += "," + Join(controller->GetSteps(), "/", [](const ControllerExercise::ButtonStep& s) {
              return std::to_string(s.version) + "|" + std::to_string(int(s.button)) + "|" +
                     std::to_string(int(s.press));
            });
  } else if (auto* mesh = dynamic_cast<const MeshSelectionExercise*>(e)) {
    line += "," + Hex(mesh->GetMeshName());
  }
  return line;
}

// The oracle's canonical lines for a record.
std::vector<std::string> Dump(const PresentationFile& p) {
  const auto& h = p.header;
  // The result is compared with the oracle's output line by line, so the order of these lines and
  // of the fields in them must stay the same as in the script.
  std::vector<std::string> lines = {"formatVersion=" + std::to_string(h.formatVersion),
                                    "minBuildNumber=" + std::to_string(h.minBuildNumber),
                                    "title=" + Hex(h.title),
                                    "author=" + Hex(h.author),
                                    "created=" + Hex(h.creationDateString),
                                    "description=" + Hex(h.description),
                                    "tags=" + Join(p.tags, ",", Hex),
                                    "preview=" + Hex(Bytes(p.preview))};
  for (const auto& project : p.projects)
    lines.push_back("project=" + Hex(project.name) + "," + Hex(project.hash) + "," + Hex(project.url));
  for (const auto& file : p.files)
    lines.push_back("file=" + Hex(file.name) + "," + std::to_string(file.format) + "," +
                    Hex(Bytes(file.file)));
  for (const auto& n : p.narrations)
    lines.push_back("narration=" + Hex(n.narrationName) + "," + std::to_string(n.narrationDurationSeconds) +
                    "," + Hex(Bytes(n.narrationRecording)) + "," + Hex(Bytes(n.narrationThumbnail)));
  for (const LearningModule& module : p.learningModules) {
    // Each module line is followed by its own exercises, so the position of a line tells which
    // module an exercise belongs to.
    lines.push_back("module=" + std::to_string(module.GetVersion()) + "," + Hex(module.GetName()));
    for (const auto& info : module.GetExercises()) lines.push_back(DumpExercise(info));
  }
  lines.push_back("order=" + Join(p.presentationOrder, ",", [](int o) { return std::to_string(o); }));
  return lines;
}

// Leaves out the "end=" and "size=" lines, which describe the file and not the record, so that the
// rest can be compared with Dump. The test that needs these two reads them from the raw output.
std::vector<std::string> OracleLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("end=", 0) != 0 && line.rfind("size=", 0) != 0) lines.push_back(line);
  return lines;
}

QX::FileHandle OpenRead(const std::string& path) {
  return QX::FileHandle(new QX::StdioFile(path, QX::IFile::FILE_READ), path);
}

// Starts from an empty record and lets the loader's exceptions through, which the tests on damaged
// files rely on.
PresentationFile LoadBytes(const std::string& bytes) {
  PresentationFile p;
  LoadPresentationFile(QX::FileHandle(new QX::MemoryFile(bytes.data(), bytes.size())), p);
  return p;
}

// Writes to memory only, which gives both the bytes to compare and the exact size a file on disk
// will have.
std::string SaveBytes(const PresentationFile& p) {
  QX::FileHandle out(new MemoryFileAppenable());
  SavePresentationFile(out, p);
  return out.ReadAll();
}

// A disk stream whose writes fail once a byte budget is spent.
class FailingDiskFile : public QX::StdioFile {
 public:
  FailingDiskFile(const std::string& path, size_t budget)
      : QX::StdioFile(path, FILE_READ_UPDATE), m_budget(budget) {}
  using QX::StdioFile::Write;
  // Writes what still fits and reports failure for the rest, like a disk that fills up in the
  // middle of a block. With a budget of 3, a write of 4 bytes stores 3 and returns false, and
  // later writes store nothing. A budget equal to the total size never fails.
  bool Write(const char* data, size_t count) override {
    const size_t now = std::min(count, m_budget);
    m_budget -= now;
    if (now > 0) QX::StdioFile::Write(data, now);
    return now == count;
  }

 private:
  size_t m_budget;
};

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

class PresentationFileTest : public vxtest::TempHomeTest {
 protected:
  // The oracle's fixture of a version: its bytes and canonical lines.
  std::string Fixture(int version, std::vector<std::string>* lines = nullptr) {
    // The file stays in the temporary home after the call, which lets a test open it from disk as
    // well as use the returned bytes. It lies outside the presentation folder, so it does not
    // appear among the presentations listed there.
    const std::string path = Home() + "/fixture" + std::to_string(version) + ".vxp";
    const vxtest::ProcessResult result =
        vxtest::RunOracle("presentation.py", {"write", std::to_string(version), path});
    // A check that does not return: the ASSERT kind can only be used in functions returning void.
    EXPECT_ORACLE_OK(result);
    if (lines) *lines = OracleLines(result.output);
    return vxtest::ReadFile(path);
  }
};

TEST_F(PresentationFileTest, OracleFilesOfEveryVersionReadToTheirValues) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    std::vector<std::string> expected;
    // Called for the file it leaves on disk and the expected lines; the returned bytes are not
    // needed because the record is read through a disk stream here.
    Fixture(version, &expected);
    PresentationFile p;
    LoadPresentationFile(OpenRead(Home() + "/fixture" + std::to_string(version) + ".vxp"), p);
    EXPECT_EQ(Dump(p), expected);
    ASSERT_EQ(p.narrations.size(), 2u);
    const Raster thumbnail = p.narrations[0].GetRaster();
    // For version 1 the first narration is expected to give an empty raster, for versions 2 and 3
    // a picture of 2 by 2 pixels.
    if (version == 1) {
      EXPECT_EQ(thumbnail.GetDataSize(), 0u);
    } else {
      EXPECT_EQ(thumbnail.GetDataType(), Raster::RGBA8);
      EXPECT_EQ(thumbnail.GetSize(), glm::ivec3(2, 2, 1));
      // Decoding the thumbnail must leave its stream at the start, so that whoever reads it next
      // gets all of it.
      EXPECT_EQ(p.narrations[0].narrationThumbnail.Tell(), 0u);
    }
    // No thumbnail at all: an empty raster too.
    EXPECT_EQ(p.narrations[1].GetRaster().GetDataSize(), 0u);
  }
}

// The version stored in the record decides the layout that is written. A version 1 file therefore
// comes back byte for byte as version 1 and is not raised to 3. Comparing hex keeps a mismatch
// readable.
TEST_F(PresentationFileTest, SavingWhatWasReadGivesTheOraclesBytes) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const std::string bytes = Fixture(version);
    EXPECT_EQ(Hex(SaveBytes(LoadBytes(bytes))), Hex(bytes));
  }
}

TEST_F(PresentationFileTest, UnknownExerciseTypeHasNoBodyAndTheNextRecordFollows) {
  const PresentationFile p = LoadBytes(Fixture(3));
  ASSERT_EQ(p.learningModules.size(), 2u);
  const auto exercises = p.learningModules[0].GetExercises();
  ASSERT_EQ(exercises.size(), 6u);
  // Type 77 is unknown to the reader. Had it taken any bytes as the body of this record, the
  // values checked at index 3 would be shifted and wrong.
  EXPECT_EQ(exercises[2].type, 77);
  EXPECT_EQ(exercises[2].exercise, nullptr);
  auto* controller = dynamic_cast<ControllerExercise*>(exercises[3].exercise.get());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->GetPoints(), 5);
  EXPECT_EQ(controller->GetExplanation(), "Trigger then grip");
  // A module with no exercises is kept as a module of its own and not dropped.
  EXPECT_TRUE(p.learningModules[1].GetExercises().empty());
}

TEST_F(PresentationFileTest, WrittenFileDecodesInTheOracleAndTheLibraryListsIt) {
  const PresentationFile source = LoadBytes(Fixture(3));
  // Title, author, description and build number are new, and the rest comes from the fixture. The
  // creation date is not passed in, as it is set during the write.
  WritePresentationFile("Brain tour", "A. Author", "About the brain", 0x01020304, source.projects,
                        source.files, source.presentationOrder, source.narrations, source.learningModules);
  const fs::path path = PresentationFilePath("Brain tour");
  EXPECT_EQ(path, QX::Location::GetFolder(QX::Location::ProgramData) / "presentation/Brain tour.vxp");
  const std::string bytes = vxtest::ReadFile(path.string());
  // A fresh file starts with the version and the build number.
  EXPECT_EQ(Hex(bytes.substr(0, 6)), "030004030201");

  const vxtest::ProcessResult result = vxtest::RunOracle("presentation.py", {"dump", path.string()});
  ASSERT_ORACLE_OK(result);
  const auto values = vxtest::KeyValueLines(result.output);
  // The oracle's end position equals the file size, so no bytes are left over behind the last
  // field.
  EXPECT_EQ(values.at("end"), values.at("size"));
  PresentationFile written = LoadBytes(bytes);
  EXPECT_EQ(OracleLines(result.output), Dump(written));
  EXPECT_EQ(written.header.title, "Brain tour");
  // The date is that of the write, so only its shape can be checked: 20 characters with a Z at the
  // end.
  EXPECT_EQ(written.header.creationDateString.size(), std::strlen("2026-12-17T10:00:00Z"));
  EXPECT_EQ(written.header.creationDateString.back(), 'Z');
  // No tags and no preview; everything else came through.
  EXPECT_TRUE(written.tags.empty());
  EXPECT_EQ(written.preview.GetSize(), 0u);
  // Header, tags and preview differ by design. Once they are taken from the source, a single
  // comparison covers all the other parts.
  written.header = source.header;
  written.tags = source.tags;
  written.preview = source.preview;
  EXPECT_EQ(Dump(written), Dump(source));

  PresentationLibrary library;
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFiles(), std::vector<std::string>{path.string()});
  // Exactly read and write for the owner, with no bits for group or others.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PresentationFileTest, EmptyPresentationStoresZeroCountsAfterTheHeaderStrings) {
  WritePresentationFile("Empty", "", "d", 0, {}, {}, {}, {}, {});
  const std::string bytes = vxtest::ReadFile(PresentationFilePath("Empty").string());
  // Skips the two-byte version and the four-byte build number.
  size_t at = 6;
  // Title, author, date and description each have a four-byte length followed by that many bytes;
  // the title "Empty" takes 4 + 5 = 9. The length is copied out with memcpy because it may lie at
  // any alignment.
  for (int i = 0; i < 4; ++i) {
    int32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4 + size_t(length);
  }
  // tags, preview, projects, files, narrations, modules, order.
  EXPECT_EQ(Hex(bytes.substr(at)),
            "00000000"
            "0000000000000000"
            "00000000"
            "00000000"
            "00000000"
            "00000000"
            "00000000");
}

TEST_F(PresentationFileTest, RewritingATitleReplacesTheFileThroughARename) {
  WritePresentationFile("Tour", "first", "", 0, {}, {}, {}, {}, {});
  const fs::path path = PresentationFilePath("Tour");
  // A reader of the old file keeps reading the old file whole.
  std::ifstream reader(path, std::ios::binary);
  const std::string before = vxtest::ReadFile(path.string());
  WritePresentationFile("Tour", "second author", "", 0, {}, {}, {}, {}, {});
  // Read only after the second write, through the stream opened before it. A rename leaves the old
  // file to those who have it open, whereas writing into the same file would show up here.
  const std::string old((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, before);
  EXPECT_EQ(LoadBytes(vxtest::ReadFile(path.string())).header.author, "second author");
  // The temporary file used for the replacement must be gone as well.
  EXPECT_EQ(FolderEntries(path.parent_path()), std::vector<std::string>{"Tour.vxp"});
}

TEST_F(PresentationFileTest, WriteFailingHalfwayKeepsTheOldFileWhole) {
  const PresentationFile fixture = LoadBytes(Fixture(3));
  WritePresentationFile("Kept", "old", "", 0, fixture.projects, fixture.files, fixture.presentationOrder,
                        fixture.narrations, fixture.learningModules);
  const fs::path path = PresentationFilePath("Kept");
  const std::string before = vxtest::ReadFile(path.string());
  // Built from the file itself with only the author changed, so a successful replacement can be
  // told from the old file by that one field.
  PresentationFile changed = LoadBytes(before);
  changed.header.author = "new";
  // Measured in memory first, so that a budget of total - 1 fails on the very last byte and a
  // budget of total is just enough.
  const size_t total = SaveBytes(changed).size();
  // In the header, inside an embedded recording and at the very last byte.
  for (size_t budget : {size_t(3), size_t(300), total - 1}) {
    SCOPED_TRACE(budget);
    EXPECT_THROW(presentations::detail::ReplacePresentationFile(
                     path, changed,
                     [budget](const std::string& temporary) {
                       // The replacement asks this function to open its temporary file, which is
                       // how the test slips in a stream that fails.
                       return QX::FileHandle(new FailingDiskFile(temporary, budget), temporary);
                     }),
                 std::runtime_error);
    // After each failure the old bytes are unchanged and no temporary file is left beside them, so
    // the next budget starts from the same folder.
    EXPECT_EQ(vxtest::ReadFile(path.string()), before);
    EXPECT_EQ(FolderEntries(path.parent_path()), std::vector<std::string>{"Kept.vxp"});
  }
  // A temporary file that cannot be opened: nothing written either.
  EXPECT_THROW(presentations::detail::ReplacePresentationFile(
                   path, changed, [](const std::string&) { return QX::FileHandle(); }),
               std::runtime_error);
  EXPECT_EQ(FolderEntries(path.parent_path()), std::vector<std::string>{"Kept.vxp"});
  // The same stream with room enough replaces the file.
  presentations::detail::ReplacePresentationFile(path, changed, [total](const std::string& temporary) {
    return QX::FileHandle(new FailingDiskFile(temporary, total), temporary);
  });
  EXPECT_EQ(LoadBytes(vxtest::ReadFile(path.string())).header.author, "new");
}

TEST_F(PresentationFileTest, DiskFullWriteKeepsTheOldFile) {
  const PresentationFile fixture = LoadBytes(Fixture(3));
  WritePresentationFile("Full", "old", "", 0, {}, {}, {}, {}, {});
  const fs::path path = PresentationFilePath("Full");
  const std::string before = vxtest::ReadFile(path.string());
  // No file may grow past the old one's size: the new one's writes fail as on a full disk.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the test
  // process.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Lowers the soft limit only. The hard limit stays as it was, so the process may raise the soft
  // one again afterwards.
  limited.rlim_cur = before.size();
  setrlimit(RLIMIT_FSIZE, &limited);
  // An EXPECT and not an ASSERT, so that the two restoring calls below run even if the write does
  // not throw.
  EXPECT_THROW(WritePresentationFile("Full", "new", "", 0, fixture.projects, fixture.files,
                                     fixture.presentationOrder, fixture.narrations, fixture.learningModules),
               std::runtime_error);
  // The limit and the signal handling belong to the whole process and would affect later tests.
  // The limit is lifted first, while the signal is still ignored.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(vxtest::ReadFile(path.string()), before);
  EXPECT_EQ(FolderEntries(path.parent_path()), std::vector<std::string>{"Full.vxp"});
}

TEST_F(PresentationFileTest, HostileTitlesStayOneFileOfTheFolder) {
  struct Case {
    std::string title;
    std::string file;  // empty: refused
  };
  // Slashes, backslashes and NUL become "_", and dots at the front do not survive: "../../outside"
  // turns into "_.._outside". Names are cut to at most 200 bytes before the extension; 66
  // three-byte characters take 198, and a 67th would need 201.
  const std::vector<Case> cases = {
      {"../../outside", "_.._outside.vxp"},
      {"/etc/passwd", "_etc_passwd.vxp"},
      {"a\\b", "a_b.vxp"},
      {std::string("nul\0inside", 10), "nul_inside.vxp"},
      {std::string(300, 'x'), std::string(200, 'x') + ".vxp"},
      {"Gehirn \u00b5m", "Gehirn \u00b5m.vxp"},
      // 100 three-byte characters: cut after the 66th, not inside the 67th.
      {[] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "\u20ac";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 66; ++i) t += "\u20ac";
         return t + ".vxp";
       }()},
      {"..", ""},
      {"", ""},
  };
  const fs::path folder = QX::Location::GetFolder(QX::Location::ProgramData) / "presentation";
  for (const Case& c : cases) {
    // Shown in hex because a title may contain a NUL or be empty.
    SCOPED_TRACE(Hex(c.title));
    vxtest::LogCapture log;
    if (c.file.empty()) {
      EXPECT_THROW(WritePresentationFile(c.title, "", "", 0, {}, {}, {}, {}, {}), std::runtime_error);
      EXPECT_TRUE(log.Contains("gives no file name")) << log.Text();
      // The path function signals a refused title with an empty path, while the write throws.
      EXPECT_TRUE(PresentationFilePath(c.title).empty());
      continue;
    }
    WritePresentationFile(c.title, "", "", 0, {}, {}, {}, {}, {});
    EXPECT_EQ(PresentationFilePath(c.title), folder / c.file);
    ASSERT_TRUE(fs::is_regular_file(folder / c.file));
    // The title inside is kept as given.
    EXPECT_EQ(LoadBytes(vxtest::ReadFile((folder / c.file).string())).header.title, c.title);
  }
  size_t written = 0;
  // Walks the whole temporary home and counts regular files outside the presentation folder, so a
  // title that led elsewhere within it would be noticed.
  for (const auto& entry : fs::recursive_directory_iterator(Home()))
    written += entry.is_regular_file() && entry.path().parent_path() != folder;
  EXPECT_EQ(written, 0u);
  // Two of the titles are refused, and each of the others must have a file of its own, with
  // nothing else in the folder.
  EXPECT_EQ(FolderEntries(folder).size(), cases.size() - 2);
}

TEST_F(PresentationFileTest, TruncatedFilesFailWholeAndKeepTheRecord) {
  const std::string bytes = Fixture(3);
  // Tries each length from 0 to one byte short of the whole, so a cut falls inside every field and
  // between all of them.
  for (size_t length = 0; length < bytes.size(); ++length) {
    PresentationFile p;
    // A mark to show that a failed load leaves the caller's record alone: fields may only reach it
    // once the whole file has been read.
    p.header.title = "kept";
    const std::string cut = bytes.substr(0, length);
    try {
      LoadPresentationFile(QX::FileHandle(new QX::MemoryFile(cut.data(), cut.size())), p);
      ADD_FAILURE() << "read " << length << " bytes as a whole file";
    } catch (const std::runtime_error& error) {
      // Searching backwards from position 0 can only match at the start, so this checks how the
      // message begins.
      EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
    }
    EXPECT_EQ(p.header.title, "kept");
    EXPECT_TRUE(p.narrations.empty());
  }
}

// Counts and sizes beyond the bytes left are refused before anything is
// allocated for them: the error is the stream's, never an allocation failure.
TEST_F(PresentationFileTest, HostileCountsAndSizesAreRefusedBeforeAllocating) {
  const std::string bytes = Fixture(3);
  // Offsets of the oracle's fixture, found from its layout.
  const size_t afterStrings = [&] {
    size_t at = 6;
    for (int i = 0; i < 4; ++i) {
      int32_t length = 0;
      std::memcpy(&length, bytes.data() + at, 4);
      at += 4 + size_t(length);
    }
    return at;
  }();
  struct Case {
    const char* what;
    size_t offset;
    std::string value;
  };
  // These write a number's bytes in the machine's own order, which matches the file on a
  // little-endian machine.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  // Byte 6 is the length of the title, the first header string. The tag count follows the four
  // strings, and the length of the first tag comes four bytes after that.
  const std::vector<Case> cases = {
      {"negative tag count", afterStrings, i32(-1)},
      {"huge tag count", afterStrings, i32(std::numeric_limits<int32_t>::max())},
      {"title past the end", 6, i32(0x7ffffff0)},
      {"negative title length", 6, i32(-5)},
      {"huge first tag", afterStrings + 4, i32(0x40000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    // Overwrites the field in place with the same number of bytes, so everything behind it keeps
    // its position.
    damaged.replace(c.offset, c.value.size(), c.value);
    try {
      LoadBytes(damaged);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("IO Error. Failed on ", 0), 0u) << error.what();
    }
  }
  // Past the tags: the preview's size, then the counts that follow, each
  // set to the largest values their fields hold.
  const PresentationFile p = LoadBytes(bytes);
  // Starts behind the tag count and steps over each tag, four bytes of length plus its text. The
  // preview's eight-byte size lies there, then the preview itself, then the project count.
  size_t previewAt = afterStrings + 4;
  for (const std::string& tag : p.tags) previewAt += 4 + tag.size();
  const std::vector<Case> large = {
      {"huge preview size", previewAt, u64(std::numeric_limits<uint64_t>::max())},
      {"preview one byte past the end", previewAt, u64(bytes.size())},
      {"huge project count", previewAt + 8 + Bytes(p.preview).size(), i32(0x7fffffff)},
      {"negative project count", previewAt + 8 + Bytes(p.preview).size(),
       i32(std::numeric_limits<int32_t>::min())},
  };
  for (const Case& c : large) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    damaged.replace(c.offset, c.value.size(), c.value);
    EXPECT_THROW(LoadBytes(damaged), std::runtime_error);
  }
}

TEST_F(PresentationFileTest, DamagedThumbnailGivesAnEmptyRaster) {
  PresentationFile::Narration narration;
  narration.narrationName = "n";
  const std::string header = std::string("\x09\0\0\0", 4) + std::string("\xff\xff\x00\x00", 4) +
                             std::string("\xff\xff\x00\x00", 4) + std::string("\x01\0\0\0", 4);
  // The stream holds these 16 bytes and nothing more, so there is no pixel data behind them to
  // build a raster from.
  narration.narrationThumbnail.Write(header.data(), header.size());
  vxtest::LogCapture log;
  EXPECT_EQ(narration.GetRaster().GetDataSize(), 0u);
  EXPECT_TRUE(log.Contains("damaged"));
  // The stream is back at its start after a failed decode too, as it is after a good one.
  EXPECT_EQ(narration.narrationThumbnail.Tell(), 0u);
}

}  // namespace
