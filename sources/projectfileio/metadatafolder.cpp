#include "projectfileio/metadatafolder.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "projectfileio/projectimplinterface.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/zipreader.h"
#include "qxframework/qxfilesystem/zipwriter.h"

namespace fs = std::filesystem;

namespace ProjectIO {

namespace {

std::mutex s_rootMutex;
fs::path s_root;  // guarded by s_rootMutex; empty: the default

fs::path DefaultRoot() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return fs::path(data) / "Voxenta";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".local" / "share" / "Voxenta";
}

QX::FileHandle OpenFile(const fs::path& path, QX::IFile::MODE mode) {
  return QX::FileHandle(new QX::StdioFile(path.string(), mode), path.string());
}

// A backup copy being written; whoever lets go of it last waits for its end.
struct BackupCopy {
  std::thread thread;
  ~BackupCopy() {
    if (thread.joinable()) thread.join();
  }
};

// Backup copies still being written, by archive path (BackupKey).
std::mutex s_backupMutex;
std::map<fs::path, std::shared_ptr<BackupCopy>> s_backups;  // guarded by s_backupMutex

fs::path BackupKey(const fs::path& archive) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(archive, ec);
  return (ec ? archive : absolute).lexically_normal();
}

// Copies the archive beside the backup, makes the copy durable, then moves
// it over the backup: a copy cut short never costs the previous backup.
// The bytes are copied, never shared with the archive's blocks.
bool CopyToBackup(const fs::path& archive, const fs::path& backup) {
  const fs::path temporary = backup.string() + ".tmp";
  const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat status {};
  bool ok = in >= 0 && out >= 0 && ::fstat(in, &status) == 0 &&
            QX::CopyFileBytes(in, 0, static_cast<uint64_t>(status.st_size), out) && ::fsync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(temporary, backup, ec);
  ok = ok && !ec && QX::SyncPathToDisk(backup.parent_path().string(), true);
  if (!ok) {
    LOG_WITH_POSITION(LOG_WARNING, "The backup %s of %s could not be written; the previous backup is kept.",
                      backup.string().c_str(), archive.string().c_str());
    if (out >= 0) fs::remove(temporary, ec);
  }
  return ok;
}

// The archive is not rewritten before the next packing, which waits for the
// copy: the opening goes on meanwhile. Without a thread to spare, the copy is
// made at once.
void StartBackup(const fs::path& archive, const fs::path& backup) {
  std::lock_guard<std::mutex> lock(s_backupMutex);
  auto copy = std::make_shared<BackupCopy>();
  copy->thread = Platform::StartThread("vx-backup", [archive, backup] { CopyToBackup(archive, backup); });
  if (copy->thread.joinable()) {
    s_backups[BackupKey(archive)] = std::move(copy);
  } else {
    s_backups.erase(BackupKey(archive));
    CopyToBackup(archive, backup);
  }
}

// Where a packed working folder goes while it is deleted.
fs::path PackedName(const fs::path& folder) { return folder.string() + ".packed"; }

// Moves a working folder that cannot be used out of the way under a dated
// name beside it: it may hold the only copy of recent metadata, so it is
// never deleted. The user is told where it went.
bool MoveAside(const fs::path& folder) {
  std::error_code ec;
  fs::path aside = folder.string() + "-unreadable-" + QX::FileSystem::GenDateTimeSecStr();
  for (int n = 2; fs::exists(aside, ec); ++n)
    aside = folder.string() + "-unreadable-" + QX::FileSystem::GenDateTimeSecStr() + "-" + std::to_string(n);
  fs::rename(folder, aside, ec);
  if (ec) {
    LOG_WITH_POSITION(LOG_ERROR, "The metadata folder %s cannot be opened and could not be moved aside (%s); it is "
                      "left as it is.", folder.string().c_str(), ec.message().c_str());
    return false;
  }
  LOG_WITH_POSITION(LOG_ERROR, "The metadata folder %s could not be opened, even after a repair; it was moved to %s "
                    "and the project's archive is used instead.", folder.string().c_str(), aside.string().c_str());
  return true;
}

// Unpacks an archive into a fresh folder beside `folder` and swaps it in.
// Nothing is unpacked over an existing folder, and entries that would leave
// the folder make the archive count as unreadable.
bool RestoreFrom(const fs::path& archive, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return false;
  QX::FileHandle file = OpenFile(archive, QX::IFile::FILE_READ);
  if (!file.Valid()) return false;
  QX::ZipReader reader(file, "");
  if (!reader.IsValid()) {
    LogMessage(LOG_WARNING, "%s is not a readable metadata archive.", archive.string().c_str());
    return false;
  }
  const fs::path staging = folder.string() + ".restore";
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
  // The archive is flat: every entry must arrive as one file of the folder.
  bool unpacked = reader.UnzipTo(staging.string());
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(staging, ec)) {
    if (!entry.is_regular_file(ec)) unpacked = false;
    ++files;
  }
  if (!unpacked || ec || files != reader.GetEntryCount()) {
    LogMessage(LOG_WARNING, "%s could not be unpacked.", archive.string().c_str());
    fs::remove_all(staging, ec);
    return false;
  }
  if (fs::exists(folder, ec) && !MoveAside(folder)) {
    fs::remove_all(staging, ec);
    return false;
  }
  fs::rename(staging, folder, ec);
  if (ec) {
    LogMessage(LOG_ERROR, "Restored metadata could not be moved to %s: %s", folder.string().c_str(),
               ec.message().c_str());
    fs::remove_all(staging, ec);
    return false;
  }
  return true;
}

// LevelDB's repair on a working folder that does not open; true when the
// database opens afterwards and still holds data (a repair that found
// nothing leaves an empty database, which must not hide the archive).
bool RepairFolder(ProjectImplInterface& impl, const fs::path& folder, const leveldb::Options& options) {
  LogMessage(LOG_WARNING, "The metadata folder %s does not open (%s); repairing it.", folder.string().c_str(),
             impl.GetDBAccessor().GetLastOpenError().c_str());
  if (!leveldb::RepairDB(folder.string(), options).ok()) return false;
  bool holdsData = false;
  leveldb::DB* raw = nullptr;
  if (leveldb::DB::Open(options, folder.string(), &raw).ok()) {
    std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(leveldb::ReadOptions()));
    it->SeekToFirst();
    holdsData = it->Valid();
    it.reset();
    delete raw;
  }
  if (!holdsData || !impl.InitDB(options)) return false;
  LogMessage(LOG_WARNING, "The metadata folder %s was repaired.", folder.string().c_str());
  return true;
}

}  // namespace

void WaitForBackup(const fs::path& archivePath) {
  std::shared_ptr<BackupCopy> pending;
  {
    std::lock_guard<std::mutex> lock(s_backupMutex);
    const auto it = s_backups.find(BackupKey(archivePath));
    if (it == s_backups.end()) return;
    pending = std::move(it->second);
    s_backups.erase(it);
  }
  pending.reset();  // the last holder: joins the copy
}

bool IsDatabaseLockError(const std::string& error) { return error.rfind("IO error: lock ", 0) == 0; }

fs::path GetMetadataRoot() {
  std::lock_guard<std::mutex> lock(s_rootMutex);
  return s_root.empty() ? DefaultRoot() : s_root;
}

void SetMetadataRoot(const fs::path& root) {
  std::lock_guard<std::mutex> lock(s_rootMutex);
  s_root = root;
}

fs::path GetMetadataFolderPath(const fs::path& projectFolder, const std::string& projectName) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(fs::absolute(projectFolder, ec), ec);
  if (absolute.empty()) absolute = projectFolder;
  const std::string digest = sha256(absolute.string()).substr(0, 16);
  return GetMetadataRoot() / digest / ("." + projectName + "_meta");
}

fs::path GetBackupPath(const fs::path& archivePath) {
  return archivePath.parent_path() / (archivePath.stem().string() + ".bak");
}

bool PackMetadataFolder(DBAccessor& db, const fs::path& archivePath, int method) {
  // The backup must be the archive as it was when the project opened.
  WaitForBackup(archivePath);
  const fs::path folder = db.GetPath();
  // Only a database this opener holds: a folder another opener has open (or
  // one that could not be opened) is not packed, nor deleted.
  const bool held = db.IsOpen();
  db.FlushLargeLog();
  db.CloseDB();
  std::error_code ec;
  if (!held || folder.empty() || !fs::is_directory(folder, ec)) return false;

  const fs::path temporary = archivePath.string() + ".tmp";
  QX::FileHandle zipfile = OpenFile(temporary, QX::IFile::FILE_WRITE);
  VXASSERT(zipfile.Valid(), "Can not create zip file!.");
  if (!zipfile.Valid()) return false;

  bool complete = true;
  size_t count = 0;
  {
    QX::ZipWriter writer(zipfile, "");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      QX::FileHandle file = OpenFile(entry.path(), QX::IFile::FILE_READ);
      VXASSERT(file.Valid(), "Can not create zip file!.");
      if (!file.Valid() || !writer.AddFile(entry.path().filename().string(), file, method, false)) {
        complete = false;
        break;
      }
      ++count;
    }
    if (ec) complete = false;
    complete = writer.Close() && complete;
  }
  zipfile = QX::FileHandle();

  if (complete) {
    // Read it back before anything is replaced or deleted.
    QX::FileHandle check = OpenFile(temporary, QX::IFile::FILE_READ);
    QX::ZipReader reader(check, "");
    complete = reader.IsValid() && reader.GetEntryCount() == count;
  }
  // On disk (file, then the folder's rename) before the working folder goes:
  // a power cut must find the archive or the folder.
  complete = complete && QX::SyncPathToDisk(temporary.string(), false);
  if (complete) fs::rename(temporary, archivePath, ec);
  complete = complete && !ec && QX::SyncPathToDisk(archivePath.parent_path().string(), true);
  if (!complete || ec) {
    LOG_WITH_POSITION(LOG_ERROR, "Metadata of %s could not be packed; its folder is kept.",
                      archivePath.string().c_str());
    fs::remove(temporary, ec);
    return false;
  }
  // Renamed first, in one step: a folder deleted half-way (a crash) would
  // open as a damaged database and hide the archive just written.
  const fs::path packed = PackedName(folder);
  fs::remove_all(packed, ec);
  fs::rename(folder, packed, ec);
  fs::remove_all(ec ? folder : packed, ec);
  return true;
}

bool OpenProjectMetadata(ProjectImplInterface& impl, const fs::path& blockFilePath) {
  DBAccessor db = impl.GetDBAccessor();
  const fs::path folder = db.GetPath();
  leveldb::Options options;
  options.create_if_missing = false;
  options.error_if_exists = false;
  options.compression = leveldb::kSnappyCompression;

  std::error_code ec;
  fs::remove_all(PackedName(folder), ec);  // a deletion a crash interrupted
  bool unusable = false;  // a working folder is there but does not open
  if (fs::is_directory(folder, ec)) {
    if (impl.InitDB(options)) return true;
    // Held by another opener: restoring would overwrite a live database.
    if (IsDatabaseLockError(db.GetLastOpenError())) {
      LOG_WITH_POSITION(LOG_ERROR, "Metadata database %s is in use; it is not restored.", folder.string().c_str());
      return false;
    }
    if (RepairFolder(impl, folder, options)) return true;
    unusable = true;
  }

  const fs::path archive = impl.GetArchivePath();
  const fs::path backup = GetBackupPath(archive);
  WaitForBackup(archive);
  bool restored = RestoreFrom(archive, folder);
  if (restored) {
    StartBackup(archive, backup);
  } else if (fs::exists(backup, ec)) {
    restored = RestoreFrom(backup, folder);
    VXASSERT(restored && "impl->InitDB(options)", "No valid .vxm or .bak files found to initialize project database.");
  }
  // A new database is never made inside a folder that holds an unreadable one.
  if (!restored && unusable && !MoveAside(folder)) return false;
  options.create_if_missing = true;
  // A folder just unpacked goes on in its own log and manifest instead of
  // writing and syncing new ones: all it holds is in the archive too.
  options.reuse_logs = restored;
  const bool opened = impl.InitDB(options);
  VXASSERT(opened && "impl->InitDB(options)", "Can not open DB in %s", blockFilePath.string().c_str());
  return opened;
}

bool OpenMouselightMetadata(ProjectImplInterface& impl) {
  DBAccessor db = impl.GetDBAccessor();
  const fs::path folder = db.GetPath();
  const fs::path archive = impl.GetArchivePath();
  const fs::path backup = GetBackupPath(archive);
  leveldb::Options options;
  options.create_if_missing = false;
  options.error_if_exists = false;
  options.compression = leveldb::kSnappyCompression;

  std::error_code ec;
  fs::remove_all(PackedName(folder), ec);
  bool unusable = false;
  if (fs::is_directory(folder, ec)) {
    if (impl.InitDB(options) || (!IsDatabaseLockError(db.GetLastOpenError()) && RepairFolder(impl, folder, options))) {
      if (fs::exists(archive, ec)) fs::rename(archive, backup, ec);
      return true;
    }
    if (IsDatabaseLockError(db.GetLastOpenError())) {
      LOG_WITH_POSITION(LOG_ERROR, "Metadata database %s is in use; it is not restored.", folder.string().c_str());
      return false;
    }
    unusable = true;
  }

  const bool fromArchive = RestoreFrom(archive, folder);
  const bool restored = fromArchive || (fs::exists(backup, ec) && RestoreFrom(backup, folder));
  if (!restored && unusable && !MoveAside(folder)) return false;
  options.create_if_missing = true;
  const bool opened = impl.InitDB(options);
  VXASSERT(opened && "impl->InitDB(options)", "Can not open DB in %s", folder.string().c_str());
  if (opened && fromArchive) fs::rename(archive, backup, ec);
  return opened;
}

}  // namespace ProjectIO
