/*
 * Tests FileSystem against a temporary home folder: how a Location and a relative path become an
 * absolute path, and how files are opened, listed, copied, moved and deleted there. Results are
 * mostly confirmed from outside, through std::filesystem, stat or vxtest::ReadFile. Two helper
 * classes set up obstacles, a lock held by a forked process and a folder that cannot be emptied.
 * Both undo their effect in the destructor, so the tests keep them in an inner scope and check
 * again after it ends.
 */
#include "qxframework/qxfilesystem/filesystem.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxfilesystem/zipreader.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

namespace fs = std::filesystem;
using QX::FileHandle;
using QX::FileSystem;
using QX::IFile;
using QX::Location;

// Returns the whole file whatever the handle's position. A handle that failed to open gives the
// marker "<invalid>", which a comparison can tell from an empty file.
std::string Content(FileHandle file) {
  if (!file.Valid()) return "<invalid>";
  std::string bytes(file.GetSize(), '\0');
  file.Seek(0);
  file.Read(bytes.data(), bytes.size());
  return bytes;
}

unsigned Mode(const std::string& path) {
  struct stat info {};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failed stat the zeroed struct yields mode 0.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The mounted archives and search folders live for the whole process, so each
// test names its resources below a folder of its own.
class FileSystemTest : public vxtest::TempHomeTest {
 protected:
  std::string DataHome() const { return Home() + "/.local/share"; }
  std::string Product() const { return DataHome() + "/Voxenta"; }
};

TEST_F(FileSystemTest, LocationsAreTheProductFolderBelowTheKnownFolders) {
  // LocalAppData and ProgramData share one base. ProgramFiles lies outside the temporary home, so
  // the tests only compute paths there and open nothing.
  const struct {
    Location::Type location;
    std::string base;
  } table[] = {
      {Location::RoamingAppData, Home() + "/.config"}, {Location::LocalAppData, DataHome()},
      {Location::UserPictures, Home() + "/Pictures"},  {Location::UserVideos, Home() + "/Videos"},
      {Location::ProgramData, DataHome()},             {Location::ProgramFiles, "/opt"},
      {Location::Documents, Home() + "/Documents"},    {Location::Temp, Home() + "/tmp"},
      {Location::UserMusic, Home() + "/Music"},        {Location::User, Home()},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.location);
    EXPECT_EQ(Location::GetBaseFolder(row.location), fs::path(row.base));
    // The product folder is added here and not by GetBaseFolder: for Temp the base is the home's
    // tmp folder and the result is tmp/Voxenta/a/b.txt.
    EXPECT_EQ(FileSystem::GetAbsolutePath("a/b.txt", row.location), fs::path(row.base) / "Voxenta/a/b.txt");
  }
  EXPECT_EQ(FileSystem::GetInstallationPath(), fs::path("/opt/Voxenta"));

  // The capture has to exist before the dump, or the lines would be missed.
  vxtest::LogCapture log;
  FileSystem::DumpSystemPaths();
  const std::string text = log.Text();
  EXPECT_NE(text.find("I: " + std::string(74, '-')), std::string::npos);
  EXPECT_NE(text.find("LocalAppData: " + DataHome()), std::string::npos);
  EXPECT_NE(text.find("Temp: " + Home() + "/tmp"), std::string::npos);
}

TEST_F(FileSystemTest, WritingCreatesPrivateFoldersAndFiles) {
  ASSERT_FALSE(fs::exists(Product()));
  // The product folder does not exist yet, so opening for writing has to make it first.
  FileHandle config = FileSystem::OpenFile("config.xml", IFile::FILE_WRITE, Location::LocalAppData);
  ASSERT_TRUE(config.Valid());
  EXPECT_EQ(config.GetPath(), Product() + "/config.xml");
  EXPECT_TRUE(config.Write("<x/>", 4));
  // Dropping the handle closes the file, so its bytes are on disk before they are compared.
  config = FileHandle();
  EXPECT_EQ(vxtest::ReadFile(Product() + "/config.xml"), "<x/>");
  EXPECT_EQ(Mode(Product()), 0700u);
  EXPECT_EQ(Mode(Product() + "/config.xml"), 0600u);

  ASSERT_TRUE(FileSystem::OpenFile("captures/shot.png", IFile::FILE_WRITE, Location::Documents).Valid());
  EXPECT_TRUE(fs::is_regular_file(Home() + "/Documents/Voxenta/captures/shot.png"));
  EXPECT_EQ(Mode(Home() + "/Documents/Voxenta/captures"), 0700u);

  // A known folder missing on a fresh account is made too.
  ASSERT_FALSE(fs::exists(Home() + "/Music"));
  EXPECT_TRUE(FileSystem::OpenFile("list.m3u", IFile::FILE_APPEND, Location::UserMusic).Valid());
  EXPECT_TRUE(fs::is_regular_file(Home() + "/Music/Voxenta/list.m3u"));

  // MkDir makes one level only and counts an existing folder as failure, whereas opening for
  // writing makes missing parents on its own.
  EXPECT_TRUE(FileSystem::MkDir(Product() + "/made"));
  EXPECT_EQ(Mode(Product() + "/made"), 0700u);
  EXPECT_FALSE(FileSystem::MkDir(Product() + "/made"));           // already there
  EXPECT_FALSE(FileSystem::MkDir(Product() + "/missing/child"));  // no parent
}

TEST_F(FileSystemTest, OpeningNeverMakesFolders) {
  // Reading something missing leaves no trace.
  EXPECT_FALSE(FileSystem::OpenFile("sub/missing.txt", IFile::FILE_READ, Location::Documents).Valid());
  EXPECT_FALSE(FileSystem::OpenFile("missing", IFile::FILE_READ, Location::LocalAppData).Valid());
  EXPECT_FALSE(fs::exists(Home() + "/Documents/Voxenta"));
  EXPECT_FALSE(fs::exists(Product()));

  // An extensionless name is a file like any other.
  FileHandle file = FileSystem::OpenFile("settings", IFile::FILE_WRITE, Location::LocalAppData);
  ASSERT_TRUE(file.Valid());
  EXPECT_TRUE(file.Write("abc", 3));
  file = FileHandle();
  EXPECT_TRUE(fs::is_regular_file(Product() + "/settings"));
  EXPECT_EQ(Content(FileSystem::OpenFile("settings", IFile::FILE_READ, Location::LocalAppData)), "abc");

  // A folder never opens as a file.
  fs::create_directories(Product() + "/folder");
  // On Linux a plain fopen for reading succeeds on a folder, so a successful open alone does not
  // prove that the path is a file.
  EXPECT_FALSE(FileSystem::OpenFile("folder", IFile::FILE_READ, Location::LocalAppData).Valid());
}

TEST_F(FileSystemTest, ArchivesComeBeforeSearchFolders) {
  // An archive written by Python's zipfile, and a search folder with other contents.
  const std::string archivePath = Home() + "/data.qx";
  // Names ending in a slash become folder entries of the archive. The target path is passed as an
  // argument, so it needs no quoting inside the script.
  ASSERT_ORACLE_OK(vxtest::RunPython(
      "import zipfile,sys\n"
      "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('fsarchive/','')\n"
      "  z.writestr('fsarchive/shaders/','')\n"
      "  z.writestr('fsarchive/shaders/RenderSchemes.xml','<from archive/>')\n"
      "  z.writestr('fsarchive/shaders/b.glsl','b')\n",
      {archivePath}));
  // The path is absolute, hence WorkingDir, which takes paths as they are.
  auto archive = std::make_shared<QX::ZipReader>(FileSystem::OpenFile(archivePath, IFile::FILE_READ, Location::WorkingDir));
  ASSERT_TRUE(archive->IsValid());
  FileSystem::AddArchive(archive);
  const std::string resources = Home() + "/resources";
  fs::create_directories(resources + "/fsarchive/shaders");
  // RenderSchemes.xml exists in both places with different text, which shows which source wins;
  // folder-only.glsl shows that the search goes on when the archive lacks a name.
  vxtest::WriteFile(resources + "/fsarchive/shaders/RenderSchemes.xml", "<from folder/>");
  vxtest::WriteFile(resources + "/fsarchive/shaders/folder-only.glsl", "folder");
  FileSystem::AddResourcesSearchPath(resources);

  EXPECT_EQ(Content(FileSystem::OpenFile("fsarchive/shaders/RenderSchemes.xml")), "<from archive/>");
  EXPECT_EQ(Content(FileSystem::OpenFile("fsarchive/shaders/folder-only.glsl")), "folder");
  EXPECT_EQ(Content(FileSystem::OpenFileAuto("fsarchive/shaders/RenderSchemes.xml")), "<from archive/>");

  // Writing to a resource that does not exist creates nothing anywhere.
  EXPECT_FALSE(FileSystem::OpenFile("fsarchive/new.txt", IFile::FILE_WRITE, Location::Resources).Valid());
  EXPECT_FALSE(fs::exists(resources + "/fsarchive/new.txt"));

  // Four outcomes for Resources: a name found in an archive has no path on disk and comes back
  // unchanged, one found in a search folder gets its full path, an absolute path is returned as it
  // is, and an unknown name gives an empty path.
  EXPECT_EQ(FileSystem::GetAbsolutePath("fsarchive/shaders/b.glsl", Location::Resources),
            fs::path("fsarchive/shaders/b.glsl"));
  EXPECT_EQ(FileSystem::GetAbsolutePath("fsarchive/shaders/folder-only.glsl", Location::Resources),
            fs::path(resources) / "fsarchive/shaders/folder-only.glsl");
  EXPECT_EQ(FileSystem::GetAbsolutePath("/abs/path.txt", Location::Resources), fs::path("/abs/path.txt"));
  EXPECT_TRUE(FileSystem::GetAbsolutePath("fsarchive/none.txt", Location::Resources).empty());
  EXPECT_TRUE(FileSystem::IsFile("fsarchive/shaders/b.glsl"));
  EXPECT_TRUE(FileSystem::IsFile("fsarchive/shaders/folder-only.glsl"));
  EXPECT_FALSE(FileSystem::IsFile("fsarchive/shaders"));
  EXPECT_TRUE(FileSystem::IsDirectory("fsarchive/shaders"));

  std::vector<std::string> names{"kept"};
  // Matches are appended, so "kept" stays in front. RenderSchemes.xml lies in the archive and in
  // the search folder but is listed once.
  ASSERT_TRUE(FileSystem::GetFileList("fsarchive/shaders/*.xml", names));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "RenderSchemes.xml"}));

  time_t a = 0, b = 0, c = 0;
  // An archive entry reports the modification time of the archive file itself for all three
  // values.
  FileSystem::GetTimes("fsarchive/shaders/b.glsl", a, b, c);
  struct stat info {};
  ASSERT_EQ(::stat(archivePath.c_str(), &info), 0);
  EXPECT_EQ(a, info.st_mtime);
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);

  // A resource folder copied out of the archive.
  EXPECT_TRUE(FileSystem::Copy("fsarchive/shaders", Location::Resources, Home() + "/copied", Location::WorkingDir));
  EXPECT_EQ(vxtest::ReadFile(Home() + "/copied/b.glsl"), "b");
  // The copy follows the same precedence as OpenFile: the archive's version arrives, not the one
  // from the search folder.
  EXPECT_EQ(vxtest::ReadFile(Home() + "/copied/RenderSchemes.xml"), "<from archive/>");
}

// Holds a write lock on a file from another process until released.
class LockingProcess {
 public:
  // Two pipes join the processes. The child takes the lock, reports the outcome as one byte on
  // ready and then blocks on release; the parent waits for that byte, so Locked() is settled when
  // the constructor returns. A second process is needed because fcntl locks do not conflict within
  // the process that holds them.
  explicit LockingProcess(const std::string& path) {
    int ready[2], release[2];
    // On this return m_pid is still -1, so Locked() stays false and the destructor does nothing.
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      // The zeroed l_start and l_len cover the file from its start to its end, however long it
      // grows.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // F_SETLK does not wait: if the lock is taken elsewhere, the child reports 0 instead of
      // hanging.
      const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever written to this pipe. The read returns when the parent closes its end,
      // which works only because the child closed its own copy of release[1] above.
      char byte;
      (void)!::read(release[0], &byte, 1);
      // _exit skips the exit handlers and stdio buffers inherited from the test process, which
      // would otherwise run or be flushed twice. The lock ends with the process.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    // If the child dies before reporting, the read meets the end of the pipe, because the parent
    // closed its copy of the write end, and the file counts as not locked.
    m_locked = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    m_release = release[1];
  }
  // Closing the pipe lets the child leave, and waiting for it makes sure the lock is gone once the
  // destructor returns. The listing after the scope depends on that.
  ~LockingProcess() {
    if (m_pid <= 0) return;
    ::close(m_release);
    waitpid(m_pid, nullptr, 0);
  }
  bool Locked() const { return m_locked; }

 private:
  pid_t m_pid = -1;
  int m_release = -1;
  bool m_locked = false;
};

TEST_F(FileSystemTest, ListingsAreSortedByCreationAndLeaveOutFilesBeingWritten) {
  const std::string folder = Home() + "/acquisition";
  fs::create_directories(folder);
  // Created in an order that is neither the names' nor the reverse.
  for (const char* name : {"c.tif", "a.tif", "notes.txt", "d.tif", "b.tif"}) {
    vxtest::WriteFile(folder + "/" + name, name);
    // File times advance in clock ticks of up to several milliseconds; without the pause two files
    // could get the same time and their order would be undefined.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // Touching a file later does not move it: the order is by creation.
  vxtest::WriteFile(folder + "/c.tif", "rewritten");

  std::vector<std::string> names;
  // With the flag set the names come in creation order, and the pattern leaves out notes.txt.
  ASSERT_TRUE(FileSystem::GetFileList(folder + "/*.tif", names, true));
  EXPECT_EQ(names, (std::vector<std::string>{"c.tif", "a.tif", "d.tif", "b.tif"}));

  {
    LockingProcess writer(folder + "/d.tif");
    ASSERT_TRUE(writer.Locked());
    names.clear();
    ASSERT_TRUE(FileSystem::GetFileList(folder + "/*.tif", names, true));
    // Only the locked d.tif drops out; the others keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"c.tif", "a.tif", "b.tif"}));
  }
  names.clear();
  // "?" stands for exactly one character, so all four images match again now that the lock is
  // released.
  ASSERT_TRUE(FileSystem::GetFileList(folder + "/?.tif", names, true));
  EXPECT_EQ(names.size(), 4u);

  // A folder that exists nowhere: false, and the list is left as it was.
  names = {"x"};
  EXPECT_FALSE(FileSystem::GetFileList(Home() + "/nowhere/*", names));
  EXPECT_FALSE(FileSystem::GetFileList("fs-no-such-folder/*", names));
  EXPECT_EQ(names, (std::vector<std::string>{"x"}));
}

TEST_F(FileSystemTest, RenameCopyAndDelete) {
  vxtest::WriteFile(Home() + "/tmp/seed.txt", "seed");
  // The docs folder does not exist yet; copying into LocalAppData makes it, and the new file is
  // private.
  ASSERT_TRUE(FileSystem::Copy(Home() + "/tmp/seed.txt", Location::WorkingDir, "docs/a.txt", Location::LocalAppData));
  EXPECT_EQ(vxtest::ReadFile(Product() + "/docs/a.txt"), "seed");
  EXPECT_EQ(Mode(Product() + "/docs/a.txt"), 0600u);

  ASSERT_TRUE(FileSystem::Rename("docs/a.txt", "docs/b.txt", Location::LocalAppData));
  EXPECT_FALSE(fs::exists(Product() + "/docs/a.txt"));
  EXPECT_EQ(vxtest::ReadFile(Product() + "/docs/b.txt"), "seed");
  EXPECT_FALSE(FileSystem::Rename("docs/a.txt", "docs/c.txt", Location::LocalAppData));  // source gone
  vxtest::WriteFile(Product() + "/docs/c.txt", "old");
  ASSERT_TRUE(FileSystem::Rename("docs/b.txt", "docs/c.txt", Location::LocalAppData));  // replaces
  EXPECT_EQ(vxtest::ReadFile(Product() + "/docs/c.txt"), "seed");
  EXPECT_FALSE(FileSystem::Rename("docs/c.txt", "docs/d.txt", Location::Resources));
  // The target's parent is missing, and a move does not make it. The source must survive this and
  // the refusal before it, since the folder copy below still finds "seed" in c.txt.
  EXPECT_FALSE(FileSystem::Rename(Product() + "/docs/c.txt", Product() + "/docs/none/d.txt", Location::WorkingDir));

  // A folder with a subfolder copied out and back in.
  fs::create_directories(Product() + "/docs/sub");
  // The length is given because the data starts with a zero byte; taken as a C string it would be
  // empty.
  vxtest::WriteFile(Product() + "/docs/sub/deep.bin", std::string("\0\1\2", 3));
  ASSERT_TRUE(FileSystem::Copy("docs", Location::LocalAppData, Home() + "/out", Location::WorkingDir));
  EXPECT_EQ(vxtest::ReadFile(Home() + "/out/c.txt"), "seed");
  EXPECT_EQ(vxtest::ReadFile(Home() + "/out/sub/deep.bin"), std::string("\0\1\2", 3));

  FileSystem::Delete("docs", Location::Resources);  // nothing
  FileSystem::Delete("docs/c.txt", Location::LocalAppData);
  EXPECT_FALSE(fs::exists(Product() + "/docs/c.txt"));
  // The folder still holds sub/deep.bin, so the delete has to be recursive, yet it stops at docs
  // and leaves the product folder.
  FileSystem::Delete("docs", Location::LocalAppData);
  EXPECT_FALSE(fs::exists(Product() + "/docs"));
  EXPECT_TRUE(fs::exists(Product()));
  FileSystem::Delete(Home() + "/out", Location::WorkingDir);
  EXPECT_FALSE(fs::exists(Home() + "/out"));
}

// Makes the entries of a folder impossible to remove while it lives: for root,
// who reads and writes any folder, through the immutable flag; for anyone else
// by taking every permission away. Blocked() is false where neither works.
class RemovalBlock {
 public:
  explicit RemovalBlock(const std::string& folder) : m_folder(folder) {
    if (::geteuid() != 0) {
      // m_fd stays -1 on this path, which tells the destructor to restore the permissions instead
      // of the flags.
      m_blocked = ::chmod(folder.c_str(), 0) == 0;
      return;
    }
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // On a file system without such flags the object stays unblocked; a descriptor that was opened
    // is still closed by the destructor.
    if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    // Kept without the immutable bit, so the destructor restores exactly what was set before.
    m_flags = flags;
    flags |= FS_IMMUTABLE_FL;
    m_blocked = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~RemovalBlock() {
    if (m_fd >= 0) {
      if (m_blocked) ::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
      ::close(m_fd);
    } else if (m_blocked) {
      ::chmod(m_folder.c_str(), 0700);
    }
  }
  // A copy would undo the block and close the same descriptor a second time.
  RemovalBlock(const RemovalBlock&) = delete;
  RemovalBlock& operator=(const RemovalBlock&) = delete;
  bool Blocked() const { return m_blocked; }

 private:
  std::string m_folder;
  int m_fd = -1;
  int m_flags = 0;
  bool m_blocked = false;
};

TEST_F(FileSystemTest, DeleteOfAFolderItCannotEmptyIsFalseInsteadOfAThrow) {
  const std::string locked = Product() + "/docs/locked";
  fs::create_directories(locked);
  vxtest::WriteFile(locked + "/kept.txt", "kept");
  // Not checked afterwards: the recursion may remove this file before it meets the locked folder.
  vxtest::WriteFile(Product() + "/docs/loose.txt", "loose");
  {
    RemovalBlock block(locked);
    if (!block.Blocked()) GTEST_SKIP() << "no way here to make a folder unremovable";
    vxtest::LogCapture log;
    // Starts as true, so EXPECT_FALSE passes only if Delete really returned false.
    bool deleted = true;
    EXPECT_NO_THROW(deleted = FileSystem::Delete("docs", Location::LocalAppData));
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(log.Contains("Delete of")) << log.Text();
    // The same refusal when the locked folder is itself the target and is named by an absolute
    // path.
    EXPECT_NO_THROW(deleted = FileSystem::Delete(Product() + "/docs/locked", Location::WorkingDir));
    EXPECT_FALSE(deleted);
  }
  // Read after the scope has ended, because without any permission on the folder the file could
  // not be opened.
  EXPECT_EQ(vxtest::ReadFile(locked + "/kept.txt"), "kept");
  // Once the folder can be emptied again the same delete goes through.
  EXPECT_TRUE(FileSystem::Delete("docs", Location::LocalAppData));
  EXPECT_FALSE(fs::exists(Product() + "/docs"));
  // Nothing there is nothing to fail on.
  EXPECT_TRUE(FileSystem::Delete("docs", Location::LocalAppData));
}

// Deletes and moves act only strictly below their location's folder, also
// once symbolic links are followed; with the working folder the root, the
// home folder, the current folder and the folders above them are refused.
TEST_F(FileSystemTest, DeletesAndMovesStayBelowTheirLocation) {
  fs::create_directories(Product() + "/keep");
  fs::create_directories(Home() + "/outside");
  vxtest::WriteFile(Product() + "/keep/a.txt", "a");
  vxtest::WriteFile(Home() + "/outside/b.txt", "b");
  // Both links lie inside the product folder by name but lead outside once followed, so a purely
  // textual check of the path would let them through.
  fs::create_directory_symlink(Home() + "/outside", Product() + "/out");
  fs::create_symlink(Home() + "/outside/b.txt", Product() + "/b-link");
  // Two levels below the home, so that ".", ".." and "../.." name three different folders: here,
  // session and the home.
  const std::string work = Home() + "/session/here";
  fs::create_directories(work);
  const fs::path saved = fs::current_path();
  fs::current_path(work);  // so that a wrong answer could not touch the build
  vxtest::LogCapture log;
  // The first four entries all resolve to the product folder itself, which is not strictly below
  // itself; the last three leave it through a link.
  for (const std::string path : {"", ".", "./", "keep/..", "out", "out/b.txt", "b-link"}) {
    EXPECT_FALSE(FileSystem::Delete(path, Location::LocalAppData)) << path;
    EXPECT_FALSE(FileSystem::Rename(path, "moved", Location::LocalAppData)) << path;
  }
  // The destination is held to the same rule as the source: once through the link, once with an
  // empty name that means the product folder itself.
  EXPECT_FALSE(FileSystem::Rename("keep/a.txt", "out/a.txt", Location::LocalAppData));
  EXPECT_FALSE(FileSystem::Rename("keep/a.txt", "", Location::LocalAppData));
  for (const std::string path : {std::string(), std::string("."), std::string(".."), std::string("/"), Home(),
                                 Home() + "/", Home() + "/session", work, std::string("../..")})
    EXPECT_FALSE(FileSystem::Delete(path, Location::WorkingDir)) << path;
  EXPECT_TRUE(log.Contains("refused")) << log.Text();
  EXPECT_EQ(vxtest::ReadFile(Product() + "/keep/a.txt"), "a");
  EXPECT_EQ(vxtest::ReadFile(Home() + "/outside/b.txt"), "b");
  EXPECT_TRUE(fs::exists(work));

  // What lies below is still removed and moved.
  EXPECT_TRUE(FileSystem::Rename("keep/a.txt", "keep/c.txt", Location::LocalAppData));
  EXPECT_TRUE(FileSystem::Delete("keep", Location::LocalAppData));
  EXPECT_FALSE(fs::exists(Product() + "/keep"));
  // This folder lies below the home and is not above the current folder, so it may be removed
  // although the home itself may not.
  EXPECT_TRUE(FileSystem::Delete(Home() + "/outside", Location::WorkingDir));
  EXPECT_FALSE(fs::exists(Home() + "/outside"));
  // The current folder belongs to the whole process; left unchanged, later tests would start
  // inside this test's folder.
  fs::current_path(saved);
}

TEST_F(FileSystemTest, CopyReportsFailure) {
  // Larger than a usual stdio buffer, so the copy to /dev/full already fails while writing and not
  // only on closing.
  vxtest::WriteFile(Home() + "/big.bin", std::string(256 * 1024, 'x'));
  vxtest::WriteFile(Home() + "/dest.txt", "keep me");
  // Nothing to copy.
  EXPECT_FALSE(FileSystem::Copy(Home() + "/none.bin", Location::WorkingDir, Home() + "/dest.txt"));
  // Opening for writing would have truncated this file, so the missing source has to be noticed
  // first.
  EXPECT_EQ(vxtest::ReadFile(Home() + "/dest.txt"), "keep me");
  // A destination that cannot be opened, and one that cannot take the bytes.
  EXPECT_FALSE(FileSystem::Copy(Home() + "/big.bin", Location::WorkingDir, Home() + "/no/such/dir/x.bin"));
  // /dev/full opens normally but answers each write with "no space left", so Copy has to look at
  // the results of its writes.
  EXPECT_FALSE(FileSystem::Copy(Home() + "/big.bin", Location::WorkingDir, "/dev/full"));
  // A folder with one entry that cannot be written below a missing parent.
  fs::create_directories(Home() + "/tree");
  vxtest::WriteFile(Home() + "/tree/f.txt", "f");
  EXPECT_FALSE(FileSystem::Copy(Home() + "/tree", Location::WorkingDir, Home() + "/missing/tree"));
}

TEST_F(FileSystemTest, PathsThatLeaveTheirBaseAreRefused) {
  // Files next to the product folder and next to a resource folder that must stay untouched.
  fs::create_directories(Product());
  // This file sits in the folder above the product folder, exactly where "../victim.txt" would
  // lead.
  vxtest::WriteFile(DataHome() + "/victim.txt", "victim");
  const std::string resources = Home() + "/res-escape";
  fs::create_directories(resources);
  FileSystem::AddResourcesSearchPath(resources);
  vxtest::WriteFile(Home() + "/secret.txt", "secret");

  // All three reduce to "../victim.txt". The second starts with a harmless-looking folder that
  // need not exist, so checking only the first component would miss it.
  const char* escapes[] = {"../victim.txt", "a/../../victim.txt", "./../victim.txt"};
  for (const char* path : escapes) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(FileSystem::OpenFile(path, IFile::FILE_WRITE, Location::LocalAppData).Valid());
    EXPECT_FALSE(FileSystem::OpenFile(path, IFile::FILE_READ, Location::LocalAppData).Valid());
    EXPECT_FALSE(FileSystem::IsFile(path, Location::LocalAppData));
    EXPECT_TRUE(FileSystem::GetAbsolutePath(path, Location::LocalAppData).empty());
    EXPECT_FALSE(FileSystem::Copy(Home() + "/secret.txt", Location::WorkingDir, path, Location::LocalAppData));
    EXPECT_FALSE(FileSystem::Rename(path, "moved.txt", Location::LocalAppData));
    EXPECT_FALSE(FileSystem::Rename("x.txt", path, Location::LocalAppData));
    // The result is not looked at here; what counts is that the file below still has its content.
    FileSystem::Delete(path, Location::LocalAppData);
    EXPECT_EQ(vxtest::ReadFile(DataHome() + "/victim.txt"), "victim");
  }
  // Absolute paths where a relative one belongs.
  const std::string absolute = DataHome() + "/victim.txt";
  // The absolute path names an existing file, so a refusal can only come from the rule that this
  // location takes relative paths.
  EXPECT_FALSE(FileSystem::OpenFile(absolute, IFile::FILE_WRITE, Location::Documents).Valid());
  FileSystem::Delete(absolute, Location::Documents);
  EXPECT_EQ(vxtest::ReadFile(absolute), "victim");

  // Resource names that climb out of the search folders.
  EXPECT_FALSE(FileSystem::OpenFile("../secret.txt").Valid());
  EXPECT_FALSE(FileSystem::IsFile("../secret.txt"));
  // GetAbsolutePath hands an absolute path back for Resources, but opening through that location
  // still refuses it.
  EXPECT_FALSE(FileSystem::OpenFile(Home() + "/secret.txt", IFile::FILE_READ, Location::Resources).Valid());
  fs::create_directories(Home() + "/beside");
  // The folder is a sibling of the search folder, so "../beside" would reach a matching file if
  // climbing out were allowed.
  vxtest::WriteFile(Home() + "/beside/other.txt", "other");
  std::vector<std::string> names;
  EXPECT_FALSE(FileSystem::GetFileList("../beside/*.txt", names));
  EXPECT_TRUE(names.empty());
  // The working folder takes paths as they are.
  EXPECT_EQ(Content(FileSystem::OpenFileAuto(Home() + "/secret.txt")), "secret");
}

TEST_F(FileSystemTest, SmallHelpers) {
  // regex_match has to cover the whole string, so extra text at either end fails too. The format
  // has no spaces or colons, which keeps it usable in file names.
  EXPECT_TRUE(std::regex_match(FileSystem::GenDateTimeSecStr(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  // The result ends with a separator, and a bare name gives "./", so a file name can be appended
  // directly in both cases.
  EXPECT_EQ(FileSystem::GetNativeParentPathString("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(FileSystem::GetNativeParentPathString("c.txt"), "./");
  // C3 A9 is one accented letter in UTF-8; the bytes must come through unchanged.
  EXPECT_EQ(FileSystem::GetPathFromBytes("caf\xC3\xA9/x"), fs::path("caf\xC3\xA9/x"));
  vxtest::WriteFile(Home() + "/local.txt", "x");
  EXPECT_TRUE(FileSystem::IsLocal(Home() + "/local.txt", Location::WorkingDir));
  EXPECT_FALSE(FileSystem::IsLocal(Home() + "/none.txt", Location::WorkingDir));

  FileSystem::GrantAllUsersFilePermission(Home() + "/local.txt");
  // 0664 lets the owner and the group write, while others may only read.
  EXPECT_EQ(Mode(Home() + "/local.txt"), 0664u);
}

}  // namespace
