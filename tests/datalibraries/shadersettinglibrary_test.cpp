// The shader-setting library: a look taken from one project's metadata and
// written into another's current experiment (checked with python3-plyvel),
// record files built with Python's struct, and damaged records that must
// neither load half a look nor lose the list.
#include "datalibraries/shadersettinglibrary.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projectfileio/testbackend.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using ProjectIO::DBAccessor;

// Binary content and embedded zeros matter here, since the tests compare the record file byte for
// byte.
std::string ReadBytes(const fs::path& path) { return vxtest::ReadFile(path); }
void WriteBytes(const fs::path& path, const std::string& bytes) { vxtest::WriteFile(path, bytes); }

// The explicit length of 4 keeps zero bytes, which a C string constructor would stop at. The bytes
// are in the machine's own order, so they match the '<i' fields written by struct on a
// little-endian host.
std::string Int(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
// A length prefix followed by the characters, with no terminator: Text("4") is 01 00 00 00 34. The
// Python helper text() builds the same layout.
std::string Text(const std::string& text) { return Int(static_cast<int32_t>(text.size())) + text; }
std::string HexText(const std::string& text) { return vxtest::Hex(Text(text)); }

// Runs struct code that prints the bytes of a record file as hex.
std::string StructBytes(const std::string& body) {
  // The body must leave its result in a variable called data, because the print line appended
  // after it reads that name. Printing hex keeps raw bytes such as 0x0A from being mangled on the
  // way through the process output.
  const vxtest::ProcessResult result = vxtest::RunPython(
      "import struct\n"
      "def text(s):\n"
      "    b = s.encode()\n"
      "    return struct.pack('<i', len(b)) + b\n" +
      body + "print(data.hex())\n");
  EXPECT_ORACLE_OK(result);
  std::string hex = result.output;
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  std::string bytes;
  // Takes two digits at a time, so "0a" becomes the byte 10. The i + 1 bound stops a lone last
  // digit from being read as a byte.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

class ShaderSettingLibraryTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    // The base fixture runs before anything else because the project folder is built from Home().
    vxtest::TempHomeTest::SetUp();
    folder = fs::path(Home()) / "projects";
    fs::create_directories(folder);
  }

  // Creates a project database in the test folder. An experiment other than "default" is added
  // before it is selected, so later loads write under that experiment's prefix.
  ProjectIO::Project MakeProject(const std::string& name, const std::string& experiment = "default") {
    auto backend = std::make_shared<vxtest::TestBackend>(folder, name);
    backend->SetPointer(backend);
    EXPECT_TRUE(backend->CreateDB());
    ProjectIO::Project project(backend);
    if (experiment != "default") {
      project.AddExperiment(experiment);
      project.SetExperiment(experiment);
    }
    return project;
  }

  // Every key of the project's closed database, both in hex.
  std::map<std::string, std::string> Dump(ProjectIO::Project& project) {
    // The path is fetched while the database is still open, then the database is closed, because
    // LevelDB lets one process at a time hold it and plyvel opens it from another.
    DBAccessor db = project.GetDBAccessor();
    const fs::path path = db.GetPath();
    db.CloseDB();
    return vxtest::DumpLevelDBWithPlyvel(path.string());
  }

  fs::path folder;
};

// The source keeps its look under "default" and the target's current experiment is "other", so a
// correct load has to replace the experiment prefix of the copied keys rather than copy them as
// they are.
TEST_F(ShaderSettingLibraryTest, ALookMovesFromOneExperimentIntoAnother) {
  ProjectIO::Project source = MakeProject("Source");
  DBAccessor db = source.GetDBAccessor();
  db.PutString("default::activeRenderer", "Volume");
  db.PutExperimentInt("palette", 7);
  db.PutString("default::renders::Volume::gamma", "1.5");
  db.PutString("default::renders::MIP::window", "0 255");
  db.PutIntList("default::colorSwitch::", {1, 0, 1});
  ProjectIO::Project bare = MakeProject("Bare");

  ShaderSettingLibrary library;
  ASSERT_TRUE(library.ReloadLibrary());
  // Reloading with no record file succeeds with an empty list. It makes the folder but no file;
  // the file appears with the first added setting.
  EXPECT_TRUE(fs::is_directory(ShaderSettingLibrary::Folder()));
  EXPECT_FALSE(fs::exists(ShaderSettingLibrary::RecordFile()));
  ASSERT_TRUE(library.AddShaderSetting("look", source));
  ASSERT_TRUE(library.AddShaderSetting("bare", bare));
  EXPECT_EQ(library.GetShaderSettingNames(), (std::vector<std::string>{"look", "bare"}));

  ProjectIO::Project target = MakeProject("Target", "other");
  ASSERT_TRUE(library.LoadShaderSetting("look", target));
  std::map<std::string, std::string> stored = Dump(target);
  // Stored text carries its length too: "Volume" is 06000000 followed by the hex of its six
  // letters.
  EXPECT_EQ(stored[vxtest::Hex("other::activeRenderer")], HexText("Volume"));
  EXPECT_EQ(stored[vxtest::Hex("other::palette")], "07000000");
  EXPECT_EQ(stored[vxtest::Hex("other::renders::Volume::gamma")], HexText("1.5"));
  EXPECT_EQ(stored[vxtest::Hex("other::renders::MIP::window")], HexText("0 255"));
  // A list is its count followed by its elements, so {1, 0, 1} becomes 3, 1, 0, 1 as four-byte
  // integers.
  EXPECT_EQ(stored[vxtest::Hex("other::colorSwitch::")], "03000000" "01000000" "00000000" "01000000");
  // rfind with position 0 looks for the prefix at the very start, and a result of 0 would mean the
  // key still belongs to "default". Comparing in hex works because a byte is always two digits.
  for (const auto& [key, value] : stored) EXPECT_NE(key.rfind(vxtest::Hex("default::"), 0), 0u) << key;

  // A project without a palette gives palette 0, written as four zero bytes.
  ProjectIO::Project second = MakeProject("Second", "other");
  ASSERT_TRUE(library.LoadShaderSetting("bare", second));
  stored = Dump(second);
  EXPECT_EQ(stored[vxtest::Hex("other::palette")], "00000000");
  // What the source lacked is written out as empty: a zero length for the renderer and a zero
  // count for the colour switch.
  EXPECT_EQ(stored[vxtest::Hex("other::activeRenderer")], HexText(""));
  EXPECT_EQ(stored[vxtest::Hex("other::colorSwitch::")], "00000000");
}

TEST_F(ShaderSettingLibraryTest, AVersionOneRecordLoadsIsRewrittenAsReadAndLeavesTheColourSwitch) {
  // A version 1 record holds version, name, renderer, palette, pair count and the pairs, and ends
  // there. Here that is palette 3 and one pair, 63 bytes in all. The file's own record count is
  // put in front when it is written.
  const std::string oldRecord = StructBytes(
      "data = struct.pack('<I', 1) + text('old') + text('MIP') + struct.pack('<ii', 3, 1)"
      " + text('default::renders::MIP::level') + text('4')\n");
  WriteBytes(ShaderSettingLibrary::RecordFile(), Int(1) + oldRecord);
  ShaderSettingLibrary library;
  ASSERT_TRUE(library.ReloadLibrary());
  EXPECT_EQ(library.GetShaderSettingNames(), std::vector<std::string>{"old"});

  ProjectIO::Project target = MakeProject("Target");
  // Gives the target a list of its own. The old record has no colour switch, so the load must
  // leave {5} standing instead of emptying it.
  target.GetDBAccessor().PutIntList("default::colorSwitch::", {5});
  ASSERT_TRUE(library.LoadShaderSetting("old", target));
  std::map<std::string, std::string> stored = Dump(target);
  EXPECT_EQ(stored[vxtest::Hex("default::renders::MIP::level")], HexText("4"));
  EXPECT_EQ(stored[vxtest::Hex("default::palette")], "03000000");
  EXPECT_EQ(stored[vxtest::Hex("default::colorSwitch::")], "01000000" "05000000");

  // A new record goes first; the old one follows byte for byte, without a list.
  ProjectIO::Project source = MakeProject("Source");
  ASSERT_TRUE(library.AddShaderSetting("new", source));
  // Adding appends, so "new" sits at index 1 and this moves it to index 0. That leaves the old
  // record at the end of the file, where it can be compared.
  ASSERT_TRUE(library.DecreasePosition("new"));
  const std::string bytes = ReadBytes(ShaderSettingLibrary::RecordFile());
  EXPECT_EQ(bytes.substr(0, 4), Int(2));
  // Without this check a short file would make the subtraction below wrap around and substr throw.
  ASSERT_GE(bytes.size(), oldRecord.size());
  EXPECT_EQ(vxtest::Hex(bytes.substr(bytes.size() - oldRecord.size())), vxtest::Hex(oldRecord));
  EXPECT_EQ(vxtest::Hex(bytes.substr(4, 4)), "02000000");  // the new record's version
}

TEST_F(ShaderSettingLibraryTest, DuplicatesActOnTheFirstAndEndMovesWriteNothing) {
  ProjectIO::Project a = MakeProject("A");
  a.GetDBAccessor().PutString("default::activeRenderer", "first");
  ProjectIO::Project b = MakeProject("B");
  b.GetDBAccessor().PutString("default::activeRenderer", "second");
  ShaderSettingLibrary library;
  library.ReloadLibrary();
  ASSERT_TRUE(library.AddShaderSetting("look", a));
  // A second setting with the same name is kept beside the first; it does not replace it.
  ASSERT_TRUE(library.AddShaderSetting("look", b));
  EXPECT_TRUE(library.HasShaderSetting("look"));
  ProjectIO::Project target = MakeProject("Target");
  ASSERT_TRUE(library.LoadShaderSetting("look", target));
  EXPECT_EQ(target.GetDBAccessor().GetString("default::activeRenderer", ""), "first");
  // Removing takes out the first match alone, so the same name now finds the look taken from the
  // second project.
  ASSERT_TRUE(library.RemoveShaderSetting("look"));
  ASSERT_TRUE(library.LoadShaderSetting("look", target));
  EXPECT_EQ(target.GetDBAccessor().GetString("default::activeRenderer", ""), "second");

  // With the file deleted, any save would bring it back. The one remaining entry is both first and
  // last, so neither move has anywhere to go.
  fs::remove(ShaderSettingLibrary::RecordFile());
  EXPECT_FALSE(library.IncreasePosition("look"));
  EXPECT_FALSE(library.DecreasePosition("look"));
  EXPECT_FALSE(library.RemoveShaderSetting("missing"));
  EXPECT_FALSE(library.LoadShaderSetting("missing", target));
  EXPECT_FALSE(fs::exists(ShaderSettingLibrary::RecordFile()));
}

// A stored key outside "renders" once stopped the load halfway, leaving
// half a look behind.
TEST_F(ShaderSettingLibraryTest, ARecordWithAKeyOutsideRendersLoadsNothing) {
  // The count 1 comes first, then a version 2 record with palette 9, two pairs and an empty colour
  // switch. The good pair precedes the bad one, so a load that wrote pairs as it met them would
  // leave "level" behind.
  WriteBytes(ShaderSettingLibrary::RecordFile(),
             StructBytes("data = struct.pack('<iI', 1, 2) + text('bad') + text('MIP') + struct.pack('<ii', 9, 2)"
                         " + text('default::renders::MIP::level') + text('4')"
                         " + text('default::cutplanes') + text('x') + struct.pack('<i', 0)\n"));
  ShaderSettingLibrary library;
  // The record is well formed, so reading it succeeds; the key is refused later, when the look is
  // loaded.
  ASSERT_TRUE(library.ReloadLibrary());
  ProjectIO::Project target = MakeProject("Target");
  target.GetDBAccessor().PutString("default::activeRenderer", "Volume");
  vxtest::LogCapture log;
  EXPECT_FALSE(library.LoadShaderSetting("bad", target));
  EXPECT_TRUE(log.Contains("outside \"renders\"")) << log.Text();
  const std::map<std::string, std::string> stored = Dump(target);
  EXPECT_EQ(stored.at(vxtest::Hex("default::activeRenderer")), HexText("Volume"));
  // The target never had a palette, so finding one would show that part of the look was written
  // before the refusal.
  EXPECT_EQ(stored.count(vxtest::Hex("default::palette")), 0u);
  EXPECT_EQ(stored.count(vxtest::Hex("default::renders::MIP::level")), 0u);
}

TEST_F(ShaderSettingLibraryTest, DamagedRecordFilesAreReportedAndKeepTheList) {
  ProjectIO::Project source = MakeProject("Source");
  source.GetDBAccessor().PutString("default::renders::Volume::gamma", "2");
  source.GetDBAccessor().PutIntList("default::colorSwitch::", {1});
  ShaderSettingLibrary library;
  library.ReloadLibrary();
  ASSERT_TRUE(library.AddShaderSetting("one", source));
  ASSERT_TRUE(library.AddShaderSetting("two", source));
  const std::string good = ReadBytes(ShaderSettingLibrary::RecordFile());
  // Both settings come from the same source and their names are equally long, so each takes half
  // of what follows the count. The first four bytes of a record are its version, which the cases
  // below replace.
  const std::string record = good.substr(4, (good.size() - 4) / 2);
  // In order: a negative count, a count far beyond the data, two unsupported versions, and a name
  // said to be 1 << 30 bytes long with three bytes present.
  std::vector<std::string> damaged = {
      Int(-1),
      Int(0x7FFFFFFF) + record,
      Int(1) + Int(0) + record.substr(4),   // version 0
      Int(1) + Int(99) + record.substr(4),  // version 99
      Int(1) + Int(2) + Int(1 << 30) + "one",
  };
  // Adds every proper prefix of the good file. A cut of 0 is an empty file, which must be
  // reported, unlike a missing file, which loads as an empty list.
  for (size_t cut = 0; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(vxtest::Hex(bytes));
    WriteBytes(ShaderSettingLibrary::RecordFile(), bytes);
    vxtest::LogCapture log;
    EXPECT_FALSE(library.ReloadLibrary());
    EXPECT_TRUE(log.Contains("cannot be read")) << log.Text();
    EXPECT_EQ(library.GetShaderSettingNames(), (std::vector<std::string>{"one", "two"}));
  }

  // A failed write changes neither the file nor the list.
  WriteBytes(ShaderSettingLibrary::RecordFile(), good);
  ASSERT_TRUE(library.ReloadLibrary());
  ::signal(SIGXFSZ, SIG_IGN);
  // Growing a file past the limit raises SIGXFSZ, which would end the test process. With the
  // signal ignored the write just returns an error.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Eight bytes are too few for two records. Only the soft limit is lowered, so it can be raised
  // again afterwards without privileges.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // "one" is first, so this would be a real move and must reach the write; an end move returns
  // false without trying. The results are kept and checked after the limit is lifted, so test
  // output is not cut by it.
  const bool moved = library.IncreasePosition("one");
  const bool removed = library.RemoveShaderSetting("two");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(removed);
  EXPECT_EQ(ReadBytes(ShaderSettingLibrary::RecordFile()), good);
  EXPECT_EQ(library.GetShaderSettingNames(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
