// The Python-script and teleprompter-script libraries: their record files
// byte for byte (read back with Python's struct), the order the user gives,
// and what a damaged record file, a hostile name or a failed write must not
// do to the user's scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datalibraries/pythonscriptlibrary.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

// Exercises the Python-script and teleprompter-script libraries over a temporary data folder and
// checks both the list in memory and the record file that stores it. ReloadLibrary makes the
// folder and loads the list, and the changing calls then write the record file at once.
// DecodeRecords() reads that file with an independent decoder, while Int() and Text() build the
// same layout by hand for damaged or unusual files. A library's scripts are files named after the
// list entries, so the tests watch the list, the record file and the script files together.
std::string ReadBytes(const fs::path& path) { return vxtest::ReadFile(path); }
void WriteBytes(const fs::path& path, const std::string& bytes) { vxtest::WriteFile(path, bytes); }

// Copies the four bytes as they lie in memory, which on a little-endian machine is the layout the
// decoder reads as '<i'; 1 becomes 01 00 00 00.
std::string Int(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
// The length counts bytes, not characters, and no terminator follows; "s" becomes 01 00 00 00 73.
std::string Text(const std::string& text) { return Int(static_cast<int32_t>(text.size())) + text; }

// Decodes a record file with struct: one "name|path|reserved" line per record.
std::string DecodeRecords(const fs::path& file, bool reserved) {
  // The script fails on a text that is cut short and on bytes left over at the end, so its output
  // also vouches for the length of the file. Teleprompter records have a third text, Python
  // records only two.
  const vxtest::ProcessResult result = vxtest::RunPython(
      "import struct, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "at = 0\n"
      "def i32():\n"
      "    global at\n"
      "    v, = struct.unpack_from('<i', data, at); at += 4; return v\n"
      "def text():\n"
      "    global at\n"
      "    n = i32(); t = data[at:at + n]; assert len(t) == n; at += n; return t.decode()\n"
      "for _ in range(i32()):\n"
      "    fields = [text(), text()] + ([text()] if sys.argv[2] == '1' else [])\n"
      "    print('|'.join(fields))\n"
      "assert at == len(data), 'trailing bytes'\n",
      {file.string(), reserved ? "1" : "0"});
  // Not the ASSERT form, which cannot be used in a function that returns a value.
  EXPECT_ORACLE_OK(result);
  return result.output;
}

class ScriptLibraryTest : public vxtest::TempHomeTest {
 protected:
  fs::path Root() const { return QX::Location::GetFolder(QX::Location::ProgramData); }
  fs::path Scripts() const { return Root() / "scripts"; }
  std::vector<std::wstring> Names(const ScriptLibrary& library) { return library.GetScriptNames(); }
  // The teleprompter library over a folder holding a, b and c.
  void MakeThree(TeleprompterScriptLibrary& library) {
    // The reload has to come first, as it sets up the folder and the empty list. The scripts then
    // stand in the order a, b, c, which the tests rely on.
    ASSERT_TRUE(library.ReloadLibrary());
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(library.CreateScript(name, std::string("text of ") + name));
  }
};

TEST_F(ScriptLibraryTest, OnePythonScriptGivesExactlyTheRecordBytes) {
  PythonScriptLibrary library;
  EXPECT_TRUE(library.ReloadLibrary());
  EXPECT_TRUE(fs::is_directory(Root() / "pythonScripts"));
  // An empty library leaves no record file; the first added script creates it.
  EXPECT_FALSE(fs::exists(library.RecordFile()));
  EXPECT_FALSE(library.GetIsDirty());
  ASSERT_TRUE(library.AddScript("s", "p"));
  // Fourteen bytes: the count 1, then the name "s" and the path "p", each behind its length of 1.
  EXPECT_EQ(vxtest::Hex(ReadBytes(library.RecordFile())), "01000000" "01000000" "73" "01000000" "70");
  // The flag is set although the record file is already written, so it marks a changed list, not
  // unsaved work.
  EXPECT_TRUE(library.GetIsDirty());
}

TEST_F(ScriptLibraryTest, AFolderWithoutRecordFileIsListedByNameAndTheListWritten) {
  // Written before "a" so that the listed order can only come from sorting.
  WriteBytes(Scripts() / "b.txt", Text("bee"));
  WriteBytes(Scripts() / "a.txt", Text("ay"));
  WriteBytes(Scripts() / "notes.md", "not a script");
  TeleprompterScriptLibrary library;
  ASSERT_TRUE(library.ReloadLibrary());
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_TRUE(library.GetIsDirty());
  // Entries found by scanning are stored with a path that lacks ".txt", unlike those made by
  // CreateScript. The text of "b" is still found, as the script file goes by the name.
  EXPECT_EQ(DecodeRecords(library.RecordFile(), true), "a|scripts/a|\nb|scripts/b|\n");
  EXPECT_EQ(library.GetScript("b"), "bee");
  // From now on the record file is the list: a new file is not picked up.
  WriteBytes(Scripts() / "c.txt", Text("sea"));
  ASSERT_TRUE(library.ReloadLibrary());
  EXPECT_EQ(Names(library).size(), 2u);
}

TEST_F(ScriptLibraryTest, MovesSwapNeighboursAndWriteNothingAtEitherEnd) {
  TeleprompterScriptLibrary library;
  MakeThree(library);
  // Increasing moves an entry towards the end: a, b, c becomes b, a, c. Decreasing c then gives b,
  // c, a.
  ASSERT_TRUE(library.IncreasePosition("a"));
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"b", L"a", L"c"}));
  ASSERT_TRUE(library.DecreasePosition("c"));
  EXPECT_EQ(DecodeRecords(library.RecordFile(), true),
            "b|scripts/b.txt|\nc|scripts/c.txt|\na|scripts/a.txt|\n");
  // With the record file gone, a move that changes nothing must not bring it back.
  fs::remove(library.RecordFile());
  // The earlier moves set the flag, so it is cleared here to show that the refused moves leave it
  // alone. By now a is last and b is first.
  library.SetIsDirty(false);
  EXPECT_FALSE(library.IncreasePosition("a"));
  EXPECT_FALSE(library.DecreasePosition("b"));
  EXPECT_FALSE(library.IncreasePosition("missing"));
  EXPECT_FALSE(fs::exists(library.RecordFile()));
  EXPECT_FALSE(library.GetIsDirty());
}

TEST_F(ScriptLibraryTest, DuplicatePythonNamesActOnTheFirst) {
  PythonScriptLibrary library;
  library.ReloadLibrary();
  WriteBytes(Root() / "pythonScripts/s.py", "print(1)\n");
  ASSERT_TRUE(library.AddScript("s", "first"));
  ASSERT_TRUE(library.AddScript("t", "middle"));
  ASSERT_TRUE(library.AddScript("s", "second"));
  EXPECT_TRUE(library.HasScript("s"));
  // The list s, t, s becomes t, s, s; the paths "first" and "second" tell the two apart and show
  // that the earlier one moved.
  ASSERT_TRUE(library.IncreasePosition("s"));
  EXPECT_EQ(DecodeRecords(library.RecordFile(), false), "t|middle\ns|first\ns|second\n");
  ASSERT_TRUE(library.RemoveScript("s"));
  EXPECT_EQ(DecodeRecords(library.RecordFile(), false), "t|middle\ns|second\n");
  EXPECT_FALSE(fs::exists(Root() / "pythonScripts/s.py"));
}

// A second CreateScript of a name once replaced the user's text before it
// answered false.
TEST_F(ScriptLibraryTest, CreatingAnExistingScriptKeepsItsText) {
  TeleprompterScriptLibrary library;
  MakeThree(library);
  // A script file holds its text behind a 4-byte length, just like a text in the record file.
  EXPECT_EQ(ReadBytes(Scripts() / "a.txt"), Text("text of a"));
  EXPECT_FALSE(library.CreateScript("a", "overwritten"));
  EXPECT_EQ(library.GetScript("a"), "text of a");
  // An unlisted file of the name is the user's too.
  WriteBytes(Scripts() / "d.txt", "hand-written");
  // The name is not in the list, but a file on disk is enough to refuse it.
  EXPECT_FALSE(library.CreateScript("d", "x"));
  EXPECT_EQ(ReadBytes(Scripts() / "d.txt"), "hand-written");
  EXPECT_EQ(Names(library).size(), 3u);
  ASSERT_TRUE(library.ReplaceScriptText("b", "new text"));
  EXPECT_EQ(ReadBytes(Scripts() / "b.txt"), Text("new text"));
  // Replacing works only on listed scripts, so the file that merely lies in the folder is not
  // touched.
  EXPECT_FALSE(library.ReplaceScriptText("d", "x"));
  EXPECT_EQ(library.GetScript("missing"), "");
}

TEST_F(ScriptLibraryTest, RenameKeepsThePositionAndTheOldPath) {
  TeleprompterScriptLibrary library;
  MakeThree(library);
  ASSERT_TRUE(library.RenameScript("b", "z"));
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"a", L"z", L"c"}));
  // The file itself has moved to the new name, and only the stored path still says b.txt; reading
  // "z" works because the path is not used to find the text.
  EXPECT_EQ(DecodeRecords(library.RecordFile(), true),
            "a|scripts/a.txt|\nz|scripts/b.txt|\nc|scripts/c.txt|\n");
  EXPECT_EQ(library.GetScript("z"), "text of b");
  EXPECT_FALSE(fs::exists(Scripts() / "b.txt"));
  // Never over another script's file.
  EXPECT_FALSE(library.RenameScript("a", "c"));
  EXPECT_EQ(library.GetScript("c"), "text of c");
  EXPECT_EQ(library.GetScript("a"), "text of a");
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"a", L"z", L"c"}));
}

TEST_F(ScriptLibraryTest, NonAsciiNamesRoundTripAsWideStrings) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "\x9Fe" would be one escape. The last four bytes are one character beyond the
  // 16-bit range, a single wchar_t on Linux.
  const std::string name = "Gr\xC3\xB6\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA4";
  const std::wstring wide = L"Gr\u00F6\u00DFe \u65E5\u672C \U0001F3A4";
  {
    TeleprompterScriptLibrary library;
    library.ReloadLibrary();
    ASSERT_TRUE(library.CreateScript(name, "text"));
    EXPECT_EQ(Names(library), std::vector<std::wstring>{wide});
  }
  // A fresh library can know the name only from the record file, so this proves the way through
  // the disk as well.
  TeleprompterScriptLibrary reloaded;
  ASSERT_TRUE(reloaded.ReloadLibrary());
  EXPECT_EQ(Names(reloaded), std::vector<std::wstring>{wide});
  EXPECT_EQ(reloaded.GetScript(name), "text");
  // Stored bytes that are not UTF-8 still give a name.
  WriteBytes(reloaded.RecordFile(), Int(1) + Text("a\xFF") + Text("p") + Text(""));
  ASSERT_TRUE(reloaded.ReloadLibrary());
  EXPECT_EQ(Names(reloaded), std::vector<std::wstring>{L"a\uFFFD"});
}

TEST_F(ScriptLibraryTest, NamesThatAreNoFileNameAreRefusedAndNothingLeavesTheFolder) {
  TeleprompterScriptLibrary teleprompter;
  MakeThree(teleprompter);
  PythonScriptLibrary python;
  python.ReloadLibrary();
  const std::string before = ReadBytes(teleprompter.RecordFile());
  // The length 8 is given for the name with a zero byte, since the string would otherwise end at
  // "nul". The backslash is refused although Linux allows it in file names.
  for (const std::string& bad : {std::string("x/y"), std::string(".."), std::string("../escaped"), std::string(),
                                 std::string("nul\0name", 8), std::string("back\\slash")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(teleprompter.CreateScript(bad, "text"));
    EXPECT_FALSE(teleprompter.RenameScript("a", bad));
    EXPECT_FALSE(python.AddScript(bad, "p"));
  }
  // Unchanged bytes show that no refused call altered the stored list. The Python library never
  // had a successful add, so it has no record file.
  EXPECT_EQ(ReadBytes(teleprompter.RecordFile()), before);
  EXPECT_FALSE(fs::exists(python.RecordFile()));
  EXPECT_FALSE(fs::exists(Root() / "escaped.txt"));
  EXPECT_EQ(teleprompter.GetScript("a"), "text of a");

  // A stored name that climbs out: removing it drops the record, never the file outside.
  WriteBytes(Root() / "victim.txt", "keep me");
  // From the scripts folder, "../victim" plus ".txt" is the file just written in the data folder.
  // The record is well formed and loads, so each later call has to check the name for itself.
  WriteBytes(teleprompter.RecordFile(), Int(1) + Text("../victim") + Text("scripts/x.txt") + Text(""));
  ASSERT_TRUE(teleprompter.ReloadLibrary());
  EXPECT_EQ(teleprompter.GetScript("../victim"), "");
  EXPECT_FALSE(teleprompter.ReplaceScriptText("../victim", "x"));
  // Succeeds so that the user can get rid of the entry.
  EXPECT_TRUE(teleprompter.RemoveScript("../victim"));
  EXPECT_EQ(ReadBytes(Root() / "victim.txt"), "keep me");
  EXPECT_TRUE(Names(teleprompter).empty());
}

TEST_F(ScriptLibraryTest, DamagedRecordFilesAreReportedAndKeepTheList) {
  TeleprompterScriptLibrary library;
  MakeThree(library);
  const std::string good = ReadBytes(library.RecordFile());
  const std::vector<std::wstring> names = Names(library);
  // In turn a negative count, a count far beyond the data, a text length of 1000 with one byte
  // behind it, and a negative text length.
  std::vector<std::string> damaged = {
      Int(-1),
      Int(0x7FFFFFFF) + Text("a"),
      Int(1) + Int(1000) + "a",
      Int(1) + Text("a") + Int(-5) + "p" + Text(""),
  };
  // Adds each shorter version of the good file, from 0 bytes up. The empty file counts as damaged
  // too, not as an empty list.
  for (size_t cut = 0; cut < good.size(); ++cut) damaged.push_back(good.substr(0, cut));
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(vxtest::Hex(bytes));
    WriteBytes(library.RecordFile(), bytes);
    vxtest::LogCapture log;
    EXPECT_FALSE(library.ReloadLibrary());
    EXPECT_TRUE(log.Contains("cannot be read")) << log.Text();
    // A failed reload must leave the loaded list in place, or the next change would write out a
    // shorter one.
    EXPECT_EQ(Names(library), names);
  }
  // The next change keeps the unreadable file beside the new list.
  const std::string last = damaged.back();
  ASSERT_TRUE(library.CreateScript("d", "dee"));
  EXPECT_EQ(ReadBytes(library.RecordFile().string() + ".damaged"), last);
  ASSERT_TRUE(library.ReloadLibrary());
  // The new list is the one kept in memory with d added, so the damaged file cost no entries.
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"a", L"b", L"c", L"d"}));
}

TEST_F(ScriptLibraryTest, AFailedWriteChangesNeitherTheFileNorTheList) {
  TeleprompterScriptLibrary library;
  MakeThree(library);
  const std::string before = ReadBytes(library.RecordFile());
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // The record file takes 82 bytes, 4 for the count and 26 for each script, and 56 with one script
  // fewer, so no version of it fits into 8.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The three results are collected first and checked after the limit is lifted, which keeps the
  // limit away from the test's own output.
  const bool moved = library.IncreasePosition("a");
  const bool removed = library.RemoveScript("b");
  const bool created = library.CreateScript("long name for a new script", "a text longer than the limit");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(removed);
  EXPECT_FALSE(created);
  EXPECT_EQ(ReadBytes(library.RecordFile()), before);
  // Each call has to undo or put off its change in memory when the write fails, or the list would
  // differ from the file.
  EXPECT_EQ(Names(library), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  // The text of b must still be there, as a removal that cannot be recorded may not delete the
  // script file. A failed creation leaves no partial file.
  EXPECT_EQ(library.GetScript("b"), "text of b");
  EXPECT_FALSE(fs::exists(Scripts() / "long name for a new script.txt"));
}

}  // namespace
