// The volume library on real index files and real projects in a temporary
// home; the index is read back with Python's json, project metadata with
// zipfile and plyvel, and older index files are written by Python.
#include "datalibraries/volumelibrary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/messagebox.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxfilesystem/location.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;

using Entry = VolumeLibrary::LibraryEntry;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Golden(const std::string& name) {
  return ReadFile(std::string(VOXENTA_SOURCE_DIR) + "/tests/datalibraries/data/" + name);
}

unsigned Mode(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Writes a JSON document given as a Python expression to the file.
constexpr char kWriteJson[] = "import json, sys\njson.dump(eval(sys.argv[2]), open(sys.argv[1], 'w'), indent=1)\n";
// Prints a Python expression over the parsed index d as compact JSON.
constexpr char kQueryJson[] =
    "import json, sys\nd = json.load(open(sys.argv[1]))\nprint(json.dumps(eval(sys.argv[2]), sort_keys=True,"
    " separators=(',', ':')))\n";
constexpr char kSha256[] = "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())\n";

class VolumeLibraryTest : public vxtest::TempHomeTest {
 protected:
  static fs::path ProgramData() { return QX::Location::GetFolder(QX::Location::ProgramData); }
  static std::string Index() { return (ProgramData() / VolumeLibrary::kIndexFile).string(); }

  static void WriteJson(const fs::path& path, const std::string& python) {
    fs::create_directories(path.parent_path());
    ASSERT_ORACLE_OK(vxtest::RunPython(kWriteJson, {path.string(), python}));
  }
  static std::string Query(const std::string& python, const std::string& file = Index()) {
    const vxtest::ProcessResult result = vxtest::RunPython(kQueryJson, {file, python});
    EXPECT_ORACLE_OK(result);
    return result.output.substr(0, result.output.find('\n'));
  }
  static std::string Sha256(const fs::path& path) { return vxtest::RunPython(kSha256, {path.string()}).output; }

  // A closed one-block 16-bit project <Home>/projects/<name>/<name>.vxg
  // with a creation time; its path.
  std::string MakeProject(const std::string& name) {
    const std::string path = vxtest::MakeSmallProject(fs::path(Home()) / "projects", name);
    ProjectIO::Project project = ProjectIO::OpenProject(path);
    EXPECT_EQ(project.GetStatus(), ProjectIO::PS_VALID);
    project.SetProjectCreationTime();
    return path;
  }

  static Entry MakeEntry(const std::string& name, const std::string& displayPath, bool mandatory = false) {
    Entry entry;
    entry.name = name;
    entry.path = "/data/" + name + ".vxg";
    entry.displayPath = displayPath;
    entry.mandatory = mandatory;
    return entry;
  }
};

TEST_F(VolumeLibraryTest, EntriesAreSavedInTheIndexAndReadBack) {
  VolumeLibrary library;
  library.ReloadLibrary();
  // A first start writes the current layout with nothing listed.
  const std::string index = library.GetFilePath();
  auto empty = vxtest::RunProcess({"jq", "-c", "[.Version, .Projects, .Folders, .SyncedFolders]", index});
  ASSERT_ORACLE_OK(empty);
  EXPECT_EQ(empty.output, "[\"1.2\",null,[],[]]\n");

  VolumeLibrary::LibraryEntry entry;
  entry.name = "brain";
  entry.path = "/data/a/brain.vxg";
  entry.type = VolumeLibrary::SPARSE;
  entry.dataType = "16-Bit";
  entry.grade = 3;
  entry.local = false;
  library.PutEntry(entry, "c0ffee", true);
  VolumeLibrary::LibraryEntry nameless;
  nameless.path = "/data/nameless.vxg";
  library.PutEntry(nameless, "", true);

  auto saved = vxtest::RunProcess(
      {"jq", "-c", "[(.Projects | keys), .Projects.brain.path, .Projects.brain.type, .Projects.brain.local, .Hashes]",
       index});
  ASSERT_ORACLE_OK(saved);
  EXPECT_EQ(saved.output, "[[\"brain\"],\"/data/a/brain.vxg\",\"sparse\",false,{\"c0ffee\":\"brain\"}]\n");

  VolumeLibrary again;
  again.ReloadLibrary();
  ASSERT_TRUE(again.HasEntry("brain"));
  const VolumeLibrary::LibraryEntry read = again.GetEntry("brain");
  EXPECT_EQ(read.path, entry.path);
  EXPECT_EQ(read.type, VolumeLibrary::SPARSE);
  EXPECT_EQ(read.dataType, "16-Bit");
  EXPECT_EQ(read.grade, 3);
  EXPECT_FALSE(read.local);
  EXPECT_EQ(again.GetEntryFromPath("/data/a/brain.vxg").name, "brain");
  EXPECT_EQ(again.GetProjectByHash("c0ffee").name, "brain");
  EXPECT_EQ(again.GetHashByProject("brain"), "c0ffee");
  EXPECT_TRUE(again.GetEntry("missing").path.empty());
  EXPECT_EQ(again.GetLibraryEntries().size(), 1u);
}

TEST_F(VolumeLibraryTest, AnIndexThatIsNotJsonLeavesTheLibraryEmptyAndTheFileAsItWas) {
  VolumeLibrary library;
  const std::string index = library.GetFilePath();
  fs::create_directories(fs::path(index).parent_path());
  const std::string damaged = "{\"Projects\": {\"brain\": ";
  std::ofstream(index, std::ios::binary) << damaged;
  vxtest::LogCapture log;
  library.ReloadLibrary();
  EXPECT_TRUE(library.GetLibraryEntries().empty());
  EXPECT_EQ(ReadFile(index), damaged);
  EXPECT_TRUE(log.Contains("Failed to parse volume library")) << log.Text();
}

// The index starts as "{}", becomes the current layout at the first load
// and keeps the styled writer's layout; it is the user's alone.
TEST_F(VolumeLibraryTest, FirstStartWritesThePrivateIndexInTheStyledLayout) {
  VolumeLibrary library;
  EXPECT_FALSE(fs::exists(Index()));
  EXPECT_EQ(library.GetFilePath(), Index());
  EXPECT_EQ(ReadFile(Index()), "{}");
  library.ReloadLibrary();
  EXPECT_EQ(ReadFile(Index()), Golden("volumelibrary_first_start.json"));
  EXPECT_EQ(Query("[d['Version'], d['Projects'], d['Folders'], d['SyncedFolders']]"), "[\"1.2\",null,[],[]]");

  library.AddFolder("A", false, false);
  library.AddFolder("A\\B", false, false);
  library.AddFolder("Shared", true, false);
  Entry entry = MakeEntry("brain", "A\\B");
  entry.notes = "two \"channels\"\n";
  entry.voxelSize = "0.5 0.5 2";
  entry.thumbnail = "iVBORw0KGgo=";
  entry.creationDate = "2024-03-05_09-07-03";
  entry.dataType = "16-Bit";
  entry.grade = 4;
  library.PutEntry(entry, "c0ffee", true);
  EXPECT_EQ(ReadFile(Index()), Golden("volumelibrary_layout.json"));

  EXPECT_EQ(Mode(Index()), 0600u);
  EXPECT_EQ(Mode(ProgramData().string()), 0700u);
  for (const auto& file : fs::directory_iterator(ProgramData())) {
    EXPECT_EQ(file.path().filename(), VolumeLibrary::kIndexFile) << "left behind";
  }
}

// An older release's index is copied, converted and saved as the current
// layout; the older file stays as it was.
TEST_F(VolumeLibraryTest, OlderIndexFilesAreTakenOverWithoutLoss) {
  struct Case {
    const char* file;
    const char* document;  // Python
    std::vector<std::string> folders;
    std::map<std::string, std::string> shownIn;  // entry name -> display path
    std::string projects;                         // the saved entries' names, as JSON
  };
  const std::vector<Case> cases = {
      {VolumeLibrary::kOlderIndexFile,
       "{'Version': '1.1', 'Folders': ['Library', 'Library\\\\A', 'B'], 'SyncedFolders': ['Library\\\\S'],"
       " 'Hashes': {'h1': 'cells'}, 'Projects': {"
       " 'cells': {'name': 'cells', 'path': '/p/cells.vxg', 'displayPath': 'Library\\\\A', 'type': 'sparse'},"
       " 'top': {'name': 'top', 'path': '/p/top.vxg', 'displayPath': 'Library'}}}",
       {"A", "B"},
       {{"cells", "A"}, {"top", ""}},
       "[\"cells\",\"top\"]"},
      {VolumeLibrary::kOldestIndexFile,
       "{'cells': {'name': 'cells', 'path': '/p/cells.vxg', 'displayPath': 'Library\\\\A\\\\B', 'grade': 2},"
       " 'top': {'name': 'top', 'path': '/p/top.vxg', 'displayPath': 'Library', 'local': False},"
       " 'plain': {'name': 'plain', 'path': '/p/plain.vxg'}}",
       {},
       {{"cells", "A\\B"}, {"top", ""}, {"plain", ""}},
       "[\"cells\",\"plain\",\"top\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(ProgramData());
    const fs::path older = ProgramData() / c.file;
    WriteJson(older, c.document);
    const std::string before = Sha256(older);

    VolumeLibrary library;
    library.ReloadLibrary();
    EXPECT_EQ(library.GetFolders(), c.folders);
    std::map<std::string, std::string> shownIn;
    for (const Entry& entry : library.GetLibraryEntries()) shownIn[entry.name] = entry.displayPath;
    EXPECT_EQ(shownIn, c.shownIn);
    EXPECT_EQ(library.GetEntry("cells").path, "/p/cells.vxg");
    EXPECT_EQ(Query("d['Version']"), "\"1.2\"");
    EXPECT_EQ(Query("sorted(d['Projects'])"), c.projects);
    EXPECT_EQ(Sha256(older), before);
  }
  // What only the 1.1 case holds: synced folders unchanged, the hash, the type.
  VolumeLibrary library;
  fs::remove_all(ProgramData());
  WriteJson(ProgramData() / VolumeLibrary::kOlderIndexFile, cases[0].document);
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFolders(true), std::vector<std::string>{"Library\\S"});
  EXPECT_EQ(library.GetProjectByHash("h1").type, VolumeLibrary::SPARSE);
  // Taken over once: a later reload reads the current index, not the older one.
  WriteJson(ProgramData() / VolumeLibrary::kOlderIndexFile, "{'Version': '1.1', 'Folders': ['Library\\\\Z']}");
  library.ReloadLibrary();
  EXPECT_EQ(library.GetFolders(), (std::vector<std::string>{"A", "B"}));
}

// A citation of an older index moves into its project's metadata as a
// length-prefixed text; one whose project cannot be opened stays in the
// index until it can.
TEST_F(VolumeLibraryTest, CitationsMoveIntoTheirProjects) {
  const std::string cells = MakeProject("cells");
  const std::string later = (fs::path(Home()) / "projects" / "later" / "later.vxg").string();
  WriteJson(Index(), "{'Version': '1.1', 'Projects': {"
                     " 'cells': {'name': 'cells', 'path': '" + cells + "', 'citation': 'Doe 2024'},"
                     " 'later': {'name': 'later', 'path': '" + later + "', 'citation': 'Roe 2023'}}}");
  vxtest::LogCapture log;
  VolumeLibrary library;
  library.ReloadLibrary();
  EXPECT_TRUE(log.Contains("The citation of the library entry later stays in the library")) << log.Text();
  EXPECT_EQ(Query("[sorted(n for n, e in d['Projects'].items() if 'citation' in e), d['Projects']['later']['citation']]"),
            "[[\"later\"],\"Roe 2023\"]");

  constexpr char kCitation[] =
      "import plyvel, sys, tempfile, zipfile\nfolder = tempfile.mkdtemp()\n"
      "zipfile.ZipFile(sys.argv[1]).extractall(folder)\ndb = plyvel.DB(folder)\nvalue = db.get(b'citation')\n"
      "db.close()\nprint('citation=' + (value.hex() if value is not None else 'absent'))\n";
  const auto citation = [&](const std::string& project) {
    const vxtest::ProcessResult read =
        vxtest::RunPython(kCitation, {fs::path(project).replace_extension(".vxm").string()});
    EXPECT_ORACLE_OK(read);
    return vxtest::KeyValueLines(read.output)["citation"];
  };
  EXPECT_EQ(citation(cells), vxtest::Hex(std::string("\x08\0\0\0Doe 2024", 12)));

  // The project appears: the next reload moves its citation too.
  MakeProject("later");
  library.ReloadLibrary();
  EXPECT_EQ(citation(later), vxtest::Hex(std::string("\x08\0\0\0Roe 2023", 12)));
  EXPECT_EQ(Query("[e for e in d['Projects'].values() if 'citation' in e]"), "[]");
  EXPECT_EQ(library.GetLibraryEntries().size(), 2u);
}

// A project in the mandatory folder is listed once, with what its project
// says; a later reload or a new folder does not replace the entry, and a
// file there that is not a project is left alone.
TEST_F(VolumeLibraryTest, MandatoryProjectsAreAddedOnce) {
  const fs::path made = MakeProject("brain");
  const fs::path mandatory = ProgramData() / VolumeLibrary::kMandatoryFolder;
  fs::create_directories(mandatory);
  fs::rename(made, mandatory / "brain.vxg");
  fs::rename(fs::path(made).replace_extension(".vxm"), mandatory / "brain.vxm");
  vxtest::WriteFile((mandatory / "notes.vxg").string(), "not a project");

  vxtest::LogCapture log;
  VolumeLibrary library;
  library.ReloadLibrary();
  ASSERT_TRUE(library.HasEntry("brain"));
  Entry brain = library.GetEntry("brain");
  EXPECT_TRUE(brain.mandatory);
  EXPECT_EQ(brain.path, (mandatory / "brain.vxg").string());
  EXPECT_EQ(brain.dataType, "16-Bit");
  EXPECT_EQ(brain.type, VolumeLibrary::DENSE);
  {
    ProjectIO::Project project = ProjectIO::OpenProject(brain.path);
    EXPECT_FALSE(brain.creationDate.empty());
    EXPECT_EQ(brain.creationDate, project.GetProjectCreationTime());
  }
  // The standard block file has no hash text: nothing is mapped.
  EXPECT_EQ(library.GetHashByProject("brain"), "");
  EXPECT_EQ(Query("[d['Projects']['brain']['mandatory'], 'Hashes' in d]"), "[true,false]");
  EXPECT_FALSE(library.HasEntry("notes"));
  EXPECT_TRUE(log.Contains("notes.vxg is not a project")) << log.Text();
  EXPECT_EQ(ReadFile((mandatory / "notes.vxg").string()), "not a project");

  brain.displayPath = "Mine";
  brain.notes = "kept";
  library.PutEntry(brain);
  library.ReloadLibrary();
  library.AddFolder("Mine");
  EXPECT_EQ(library.GetLibraryEntries().size(), 1u);
  EXPECT_EQ(library.GetEntry("brain").notes, "kept");
  EXPECT_EQ(Query("d['Projects']['brain']['displayPath']"), "\"Mine\"");
}

// Folders are library text: deleting or renaming one reaches the folders
// and entries inside it, never those that merely share its first letters,
// and the library folders and synced folders stay apart.
TEST_F(VolumeLibraryTest, FoldersAreDeletedAndRenamedWithWhatIsInside) {
  const auto fill = [](VolumeLibrary& library) {
    fs::remove(Index());
    library.ReloadLibrary();
    for (const char* folder : {"A", "A\\B", "AB"}) library.AddFolder(folder, false, false);
    for (const char* folder : {"A", "S"}) library.AddFolder(folder, true, false);
    for (const Entry& entry : {MakeEntry("inA", "A"), MakeEntry("inAB", "A\\B"), MakeEntry("other", "AB"),
                               MakeEntry("top", ""), MakeEntry("kept", "A\\B", true)})
      library.PutEntry(entry, "", false);
    library.SaveLibrary();
  };
  const auto shown = [](const VolumeLibrary& library) {
    std::map<std::string, std::string> shownIn;
    for (const Entry& entry : library.GetLibraryEntries()) shownIn[entry.name] = entry.displayPath;
    return shownIn;
  };
  using Shown = std::map<std::string, std::string>;
  using Folders = std::vector<std::string>;

  VolumeLibrary library;
  fill(library);
  library.DeleteFolder("A");
  EXPECT_EQ(library.GetFolders(), Folders{"AB"});
  EXPECT_EQ(library.GetFolders(true), (Folders{"A", "S"}));
  EXPECT_EQ(shown(library), (Shown{{"other", "AB"}, {"top", ""}, {"kept", ""}}));
  EXPECT_EQ(Query("[d['Folders'], sorted(d['Projects']), d['Projects']['kept']['displayPath']]"),
            "[[\"AB\"],[\"kept\",\"other\",\"top\"],\"\"]");

  fill(library);
  library.UpdateFolder("A", "C");
  EXPECT_EQ(library.GetFolders(), (Folders{"C", "C\\B", "AB"}));
  EXPECT_EQ(library.GetFolders(true), (Folders{"A", "S"}));
  EXPECT_EQ(shown(library),
            (Shown{{"inA", "C"}, {"inAB", "C\\B"}, {"other", "AB"}, {"top", ""}, {"kept", "C\\B"}}));
  EXPECT_EQ(library.GetEntry("inAB").path, "/data/inAB.vxg");
  EXPECT_EQ(Query("d['Folders']"), "[\"C\",\"C\\\\B\",\"AB\"]");
  // Onto a folder that exists, or from one that does not: nothing changes.
  library.UpdateFolder("AB", "C");
  library.UpdateFolder("Z", "Y");
  EXPECT_EQ(library.GetFolders(), (Folders{"C", "C\\B", "AB"}));

  // Synced folders: a mandatory entry inside goes with them.
  fill(library);
  library.DeleteFolder("A", true, true);
  EXPECT_EQ(library.GetFolders(), (Folders{"A", "A\\B", "AB"}));
  EXPECT_EQ(library.GetFolders(true), Folders{"S"});
  EXPECT_EQ(shown(library), (Shown{{"other", "AB"}, {"top", ""}}));

  // An entry made for a new folder brings the folder, not the entry.
  const Entry made = library.CreateEntryFromPath("/data/new.vxg", "new", "N\\M");
  EXPECT_EQ(made.displayPath, "N\\M");
  EXPECT_FALSE(library.HasEntry("new"));
  EXPECT_EQ(Query("d['Folders'][-1]"), "\"N\\\\M\"");
  library.CreateEntryFromPath("/data/top.vxg", "top2");
  EXPECT_EQ(library.GetFolders().back(), "N\\M");
}

// Renaming moves the project's two files beside each other, refuses names
// that are not one plain file name and never replaces a file; the entry
// changes only when the files did.
TEST_F(VolumeLibraryTest, RenameEntryRenamesTheProjectFilesOrNothing) {
  const fs::path old = MakeProject("old");
  const fs::path folder = old.parent_path();
  VolumeLibrary library;
  library.ReloadLibrary();
  Entry entry = MakeEntry("old", "A");
  entry.path = old.string();
  entry.mandatory = true;
  entry.notes = "notes";
  library.PutEntry(entry, "h1");
  library.PutEntry(MakeEntry("other", ""), "h2");
  vxtest::WriteFile((folder / "taken.vxg").string(), "someone's file");
  vxtest::WriteFile((folder / "halfway.vxm").string(), "someone's archive");

  vxtest::LogCapture log;
  for (const std::string name : {"", ".", "..", "../up", "a/b", "a\\b", "other", "taken", "halfway"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(library.RenameEntry(name, old.string()), "");
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(fs::exists(fs::path(old).replace_extension(".vxm")));
    EXPECT_FALSE(fs::exists(folder / (name + ".vxg")) && name != "taken");
    EXPECT_TRUE(library.HasEntry("old"));
  }
  EXPECT_EQ(ReadFile((folder / "taken.vxg").string()), "someone's file");
  EXPECT_EQ(ReadFile((folder / "halfway.vxm").string()), "someone's archive");
  EXPECT_EQ(library.RenameEntry("new", "/not/listed.vxg"), "");
  {
    // Open projects write their metadata back under their old name.
    ProjectIO::Project open = ProjectIO::OpenProject(old);
    ASSERT_EQ(open.GetStatus(), ProjectIO::PS_VALID);
    EXPECT_EQ(library.RenameEntry("new", old.string()), "");
    EXPECT_TRUE(fs::exists(old));
  }

  const std::string renamed = library.RenameEntry("new", old.string());
  EXPECT_EQ(renamed, (folder / "new.vxg").string());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(folder / "old.vxm"));
  EXPECT_TRUE(fs::exists(folder / "new.vxm"));
  EXPECT_EQ(ProjectIO::OpenProject(renamed).GetStatus(), ProjectIO::PS_VALID);
  EXPECT_FALSE(library.HasEntry("old"));
  const Entry now = library.GetEntry("new");
  EXPECT_EQ(now.path, renamed);
  EXPECT_FALSE(now.mandatory);
  EXPECT_EQ(now.notes, "notes");
  EXPECT_EQ(now.displayPath, "A");
  EXPECT_EQ(library.GetHashByProject("new"), "h1");
  EXPECT_EQ(Query("[sorted(d['Projects']), d['Projects']['new']['path'], d['Projects']['new']['mandatory'],"
                  " d['Hashes']['h1']]"),
            "[[\"new\",\"other\"],\"" + renamed + "\",false,\"new\"]");

  // An Imaris file is read where it is: only the entry takes the name.
  Entry imaris = MakeEntry("scan", "");
  imaris.path = Home() + "/scan.ims";
  library.PutEntry(imaris);
  EXPECT_EQ(library.RenameEntry("mouse", imaris.path), imaris.path);
  EXPECT_EQ(library.GetEntry("mouse").path, imaris.path);
  EXPECT_FALSE(library.HasEntry("scan"));
}

// An index that does not load is kept byte for byte: nothing is thrown,
// what could be read is shown, and saves are refused until a load succeeds;
// text that is not JSON is also copied aside.
TEST_F(VolumeLibraryTest, AnIndexThatDoesNotLoadIsNeverSavedOver) {
  struct Case {
    const char* what;
    std::string text;
    bool copiedAside;
    size_t entriesShown;
    const char* logged;
  };
  const std::string entry = "{\"name\": \"brain\", \"path\": \"/data/brain.vxg\"}";
  const std::vector<Case> cases = {
      {"not JSON", "{\"Projects\": {\"brain\": ", true, 0, "Failed to parse volume library"},
      {"empty", "", true, 0, "Failed to parse volume library"},
      {"a list", "[1, 2]", true, 0, "Failed to parse volume library"},
      {"a newer version", "{\"Version\": \"3\", \"Projects\": {\"brain\": " + entry + "}}", false, 0,
       "has the version \"3\""},
      {"a numeric version", "{\"Version\": 1.2}", false, 0, "has the version \"?\""},
      {"folders as text", "{\"Folders\": \"A\", \"Projects\": {\"brain\": " + entry + "}}", false, 1,
       "member Folders is not a list"},
      {"a grade as text",
       "{\"Projects\": {\"brain\": {\"name\": \"brain\", \"path\": \"/b.vxg\", \"grade\": \"high\"}}}", false, 1,
       "member Projects.brain.grade is not an integer"},
      {"an entry as a list", "{\"Projects\": {\"brain\": []}}", false, 0, "member Projects.brain is not an object"},
      {"a hash as a number", "{\"Hashes\": {\"h\": 1}}", false, 0, "member Hashes.h is not a text"},
  };
  const std::string corrupt = Index() + ".corrupt";
  fs::create_directories(ProgramData());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(corrupt);
    vxtest::WriteFile(Index(), c.text);
    ::chmod(Index().c_str(), 0644);
    vxtest::LogCapture log;
    VolumeLibrary library;
    ASSERT_NO_THROW(library.ReloadLibrary());
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(library.GetLibraryEntries().size(), c.entriesShown);
    // What the opening of a listed project or a host does next.
    library.NoteProjectOpened("/b.vxg", "2024-01-01", "8-Bit");
    library.PutEntry(MakeEntry("new", ""));
    library.AddFolder("F");
    EXPECT_FALSE(library.SaveLibrary());
    EXPECT_EQ(library.RenameEntry("renamed", "/data/new.vxg"), "");
    EXPECT_TRUE(library.HasEntry("new"));
    EXPECT_EQ(ReadFile(Index()), c.text);
    EXPECT_EQ(fs::exists(corrupt), c.copiedAside);
    if (c.copiedAside) {
      EXPECT_EQ(ReadFile(corrupt), c.text);
      EXPECT_EQ(Mode(corrupt), 0600u);
    }
  }
  // Mended, it loads and saves again.
  vxtest::WriteFile(Index(), "{}");
  VolumeLibrary library;
  library.ReloadLibrary();
  library.PutEntry(MakeEntry("new", ""));
  EXPECT_EQ(Query("sorted(d['Projects'])"), "[\"new\"]");
  EXPECT_EQ(Mode(Index()), 0600u);
}

int ContinueAfterTheReport(const Platform::MessageBoxRequest&) { return Platform::IDCANCEL; }

// Deleting takes the entry and its first hash; the project's files stay.
// An unknown name is reported and changes nothing.
TEST_F(VolumeLibraryTest, DeleteEntryRemovesTheEntryAndItsHash) {
  const std::string path = MakeProject("brain");
  VolumeLibrary library;
  library.ReloadLibrary();
  Entry entry = MakeEntry("brain", "");
  entry.path = path;
  library.PutEntry(entry, "h1");
  library.PutEntry(MakeEntry("other", ""), "h2");

  const Platform::MessageBoxHandler previous = Platform::SetMessageBoxHandler(&ContinueAfterTheReport);
  vxtest::LogCapture log;
  library.DeleteEntry("missing");
  Platform::SetMessageBoxHandler(previous);
  EXPECT_TRUE(log.Contains("No such entry in the volume library: missing")) << log.Text();
  EXPECT_EQ(library.GetLibraryEntries().size(), 2u);

  library.DeleteEntry("brain");
  EXPECT_FALSE(library.HasEntry("brain"));
  EXPECT_EQ(library.GetProjectByHash("h1").name, "");
  EXPECT_EQ(library.GetHashByProject("other"), "h2");
  EXPECT_EQ(Query("[sorted(d['Projects']), d['Hashes']]"), "[[\"other\"],{\"h2\":\"other\"}]");
  EXPECT_TRUE(fs::exists(path));
}

class RecordingCallback : public CSharpCallback {
 public:
  void PerformVoidCallbackStringArg(std::string text) override { names.push_back(text); }
  std::vector<std::string> names;
};

// Opening a project of another machine tells the front end's object.
TEST_F(VolumeLibraryTest, RemoteProjectOpeningsReachTheFrontEndCallback) {
  VolumeLibrary library;
  library.ReloadLibrary();
  Entry remote = MakeEntry("remote", "");
  remote.local = false;
  library.PutEntry(remote);
  library.PutEntry(MakeEntry("local", ""));
  library.NoteProjectOpened("/data/remote.vxg", "", "");
  RecordingCallback callback;
  library.SetRemoteProjectOpenedCallback(&callback);
  library.NoteProjectOpened("/data/local.vxg", "", "");
  library.NoteProjectOpened("/data/remote.vxg", "2024", "8-Bit");
  library.SetRemoteProjectOpenedCallback(nullptr);
  library.NoteProjectOpened("/data/remote.vxg", "2024", "8-Bit");
  EXPECT_EQ(callback.names, std::vector<std::string>{"remote"});
  EXPECT_EQ(library.GetEntry("remote").dataType, "8-Bit");
}

}  // namespace
