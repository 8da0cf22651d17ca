// Finding, recognising and sharing projects, and the probe for a metadata
// database held by another process (a python3-plyvel child).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/projectio.h"
#include "projectfileio/storetestsupport.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

// posix_spawn takes the child's environment as an argument; passing this one gives the Python
// child the same variables as the test process.
extern char** environ;

namespace {

using namespace ProjectIO;
namespace fs = std::filesystem;

// Fixture with an empty projects folder in a temporary home. Tests either build real projects with
// MakeProject or, where names and leading bytes suffice, lay out small files with Touch.
class ProjectOpenTest : public vxtest::TempHomeTest {
 protected:
  void SetUp() override {
    vxtest::TempHomeTest::SetUp();
    root = fs::path(Home()) / "projects";
    fs::create_directories(root);
  }
  // A finished one-block project N in folder, written under its own name.
  void MakeProject(const fs::path& folder, const std::string& name) {
    // The project is a folder of the given name holding a .vxg of the same name, such as
    // Brain/Brain.vxg. The handle is local, so it is gone when the helper returns and a test can
    // open the project afresh.
    Project p = CreateProject(folder, name);
    p.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    ASSERT_TRUE(p.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    p.FinilizeConversion();
  }
  // The default text is the start that a project file is recognised by; IsAProjectFile rejects
  // "vxnx". Missing parent folders are created, and the temporary stream is closed by the end of
  // its statement.
  static void Touch(const fs::path& file, const std::string& bytes = "vxnt") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  fs::path root;
};

TEST_F(ProjectOpenTest, FindProjectFileCases) {
  // The files hold four bytes at most, so FindProjectFile has to decide by names and places alone.
  Touch(root / "Brain" / "Brain.vxg");
  Touch(root / "Brain" / "Other.vxg");
  Touch(root / "Two" / "a.vxg");
  Touch(root / "Two" / "b.vxg");
  Touch(root / "One" / "a.vxg");
  Touch(root / "Ims" / "Ims.ims");
  Touch(root / "OneIms" / "x.ims");
  Touch(root / "Both" / "v.vxg");
  Touch(root / "Both" / "i.ims");
  struct Case {
    fs::path path;
    bool found;
    std::string name;
    bool imaris;
  };
  // In a folder the .vxg named like the folder wins, and otherwise a single .vxg is taken. Two
  // that both differ from the folder's name are ambiguous and nothing is found. An .ims counts if
  // there is no .vxg. A path to a file selects that file, even beside one named like the folder.
  const std::vector<Case> cases = {
      {root / "Brain", true, "Brain", false},
      {root / "Brain" / "Other.vxg", true, "Other", false},
      {root / "Two", false, "", false},
      {root / "One", true, "a", false},
      {root / "Ims", true, "Ims", true},
      {root / "OneIms", true, "x", true},
      {root / "Both", true, "v", false},
      {root / "Missing", false, "", false},
      {root / "Missing.vxg", false, "", false},
  };
  for (const Case& c : cases) {
    fs::path folder;
    std::string name;
    bool imaris = false;
    EXPECT_EQ(FindProjectFile(c.path, folder, name, imaris), c.found) << c.path;
    // The output arguments have a meaning only after a success.
    if (!c.found) continue;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(imaris, c.imaris) << c.path;
    EXPECT_EQ(folder, fs::is_directory(c.path) ? c.path : c.path.parent_path()) << c.path;
  }
}

TEST_F(ProjectOpenTest, TwoOpensOfOnePathShareOneStore) {
  MakeProject(root, "Brain");
  const fs::path path = root / "Brain";
  Project first = OpenProject(path);
  ASSERT_EQ(first.GetStatus(), PS_VALID);
  Project second = OpenProject(path);
  // Comparing the implementations proves that there is one store behind both handles, not two with
  // equal contents.
  EXPECT_EQ(first.GetImpl(), second.GetImpl());
  // Every spelling of the project is the same store: two back ends on one
  // block file would both append and both pack the metadata.
  fs::create_directory_symlink(root, fs::path(Home()) / "link");
  // The same project by its file, through a symbolic link, with a ".." in the path and with a
  // trailing slash; comparing the path text alone would treat these as different.
  for (const fs::path& other : {path / "Brain.vxg", fs::path(Home()) / "link" / "Brain", root / "Brain" / ".." / "Brain",
                                fs::path(path.string() + "/")}) {
    Project again = OpenProject(other);
    EXPECT_EQ(again.GetImpl(), first.GetImpl()) << other;
    // Closing this handle must not close the store, which the first two still use.
    again.Close();
  }
  first.SetCitation("shared");
  EXPECT_EQ(second.GetCitation(), "shared");
  first.Close();
  // The block need not be in memory yet, so a synchronous load is accepted as well. Either way the
  // store must still work after the first handle was closed.
  EXPECT_TRUE(second.GetBlock(0, 0, true).Valid() || second.GetBlockSynchronous(0, 0, MemoryReservation()).Valid());
  // With the last handle closed, the next open has to read the citation back from disk.
  second.Close();
  Project again = OpenProject(path);
  EXPECT_EQ(again.GetStatus(), PS_VALID);
  EXPECT_EQ(again.GetCitation(), "shared");
}

TEST_F(ProjectOpenTest, IsAProjectFileOnProjectsMasksAndForeignFiles) {
  MakeProject(root, "Brain");
  {
    Project mask = CreateProject(root, "Brain.vxk", true);
    mask.Init(UINT16, SingleChannel, glm::ivec3(8), 1, 0);
    ASSERT_TRUE(mask.AddBlock(vxtest::MakeStoreBlock(2, glm::ivec3(8)), 0, 0, MemoryReservation(), false));
    mask.FinilizeConversion();
  }
  EXPECT_FALSE(fs::exists(root / "Brain.vxk" / "log.txt"));
  // copy_file creates no folders, so Touch makes the folder along with an empty file, which the
  // copy then overwrites.
  Touch(root / "Mask" / "Mask.vxg", "");
  fs::copy_file(root / "Brain.vxk", root / "Mask" / "Mask.vxg", fs::copy_options::overwrite_existing);
  Touch(root / "Bad" / "Bad.vxg", "vxnx and more");
  Touch(root / "BadButIms" / "BadButIms.vxg", "nope");
  Touch(root / "BadButIms" / "BadButIms.ims", "");
  // Starts as true so that the check below proves the call writes false.
  bool imaris = true;
  EXPECT_TRUE(IsAProjectFile(root / "Brain", &imaris));
  EXPECT_FALSE(imaris);
  EXPECT_TRUE(IsAProjectFile(root / "Brain" / "Brain.vxg"));
  // The file has the right name and extension but a mask's contents, so the contents decide.
  EXPECT_FALSE(IsAProjectFile(root / "Mask"));
  EXPECT_FALSE(IsAProjectFile(root / "Bad"));
  // A .vxg that fails the check doesn't end the search: the .ims of the same name makes the folder
  // a project.
  EXPECT_TRUE(IsAProjectFile(root / "BadButIms"));
  EXPECT_FALSE(IsAProjectFile(root / "Nothing"));
}

// Starts /usr/bin/python3 holding a plyvel database open until `release` appears.
pid_t HoldDatabase(const fs::path& db, const fs::path& ready, const fs::path& release) {
  // The ready file is written after the database is open, so its presence means the lock is held.
  // The 30 second limit ends the child even if the test stops before creating the release file.
  static const char* code =
      "import os, sys, time, plyvel\n"
      "db = plyvel.DB(sys.argv[1], create_if_missing=True)\n"
      "open(sys.argv[2], 'w').close()\n"
      "deadline = time.time() + 30\n"
      "while not os.path.exists(sys.argv[3]) and time.time() < deadline:\n"
      "    time.sleep(0.01)\n"
      "db.close()\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code, db.string(), ready.string(), release.string()};
  std::vector<char*> args;
  // By reference, because the pointers must refer to the strings in argv, which live until the
  // spawn is done. The list has to end with a null pointer.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and not a pid; -1 makes the caller's ASSERT_GT fail.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

TEST_F(ProjectOpenTest, LockProbeSeesAChildProcessHoldingTheDatabase) {
  MakeProject(root, "Brain");
  const fs::path project = root / "Brain";
  // MakeProject has closed the project, so the probe must first say no; otherwise the yes below
  // would prove nothing.
  EXPECT_FALSE(WasProjectFileOpened(project));
  const fs::path ready = fs::path(Home()) / "ready", release = fs::path(Home()) / "release";
  // The folder the project's database really lives in (not one beside it).
  const fs::path metadata = GetMetadataFolderPath(project, "Brain");
  const pid_t child = HoldDatabase(metadata, ready, release);
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << "python3-plyvel child did not start";
  EXPECT_TRUE(WasProjectFileOpened(project));
  EXPECT_TRUE(WasProjectFileOpened(project / "Brain.vxg"));
  {
    // The second opener fails with a status and a message; it neither
    // restores over the held database nor passes for a valid project.
    vxtest::LogCapture log;
    Project second = OpenProject(project);
    EXPECT_EQ(second.GetStatus(), PS_INVALID);
    EXPECT_TRUE(log.Contains("is in use by another program")) << log.Text();
    EXPECT_TRUE(log.Contains(project.string())) << log.Text();
  }
  // Creating the file, even empty, is the signal for the child to close the database.
  std::ofstream(release).close();
  int status = 0;
  // Waiting for the exit makes sure the lock is gone before the next probe, and also collects the
  // child.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock file stays after the database is closed, so the probe can't go by its existence and
  // must test the lock itself.
  EXPECT_TRUE(fs::exists(metadata / "LOCK"));
  EXPECT_FALSE(WasProjectFileOpened(project));
  EXPECT_EQ(OpenProject(project).GetStatus(), PS_VALID);  // once released it opens
}

// Probing a project this process has open must not drop its own database
// lock (closing any descriptor of the lock file would): another process
// still cannot open the database afterwards.
TEST_F(ProjectOpenTest, ProbingOwnOpenProjectKeepsItsLock) {
  MakeProject(root, "Brain");
  const fs::path project = root / "Brain";
  Project open = OpenProject(project);
  ASSERT_EQ(open.GetStatus(), PS_VALID);
  // A project opened by this very process counts as opened too, by folder and by file.
  EXPECT_TRUE(WasProjectFileOpened(project));
  EXPECT_TRUE(WasProjectFileOpened(project / "Brain.vxg"));
  // The attempt needs another process, since the lock is held by this one. It prints "held" for a
  // lock error, the error text for another I/O error, and nothing if the open succeeds, so a lost
  // lock shows as different output.
  const auto result = vxtest::RunPython(
      "import sys, plyvel\n"
      "try:\n"
      "    plyvel.DB(sys.argv[1])\n"
      "except plyvel.IOError as e:\n"
      "    print('held' if 'lock' in str(e) else e)\n",
      {GetMetadataFolderPath(project, "Brain").string()});
  EXPECT_EQ(result.output, "held\n");
}

}  // namespace
