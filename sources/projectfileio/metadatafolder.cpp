#include "projectfileio/metadatafolder.h"

#include <leveldb/options.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "projectfileio/projectimplinterface.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/diskfile.h"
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
  fs::remove_all(folder, ec);
  fs::rename(staging, folder, ec);
  if (ec) {
    LogMessage(LOG_ERROR, "Restored metadata could not be moved to %s: %s", folder.string().c_str(),
               ec.message().c_str());
    fs::remove_all(staging, ec);
    return false;
  }
  return true;
}

// LevelDB's words when another opener (this process or another) holds the folder.
bool IsLockHeld(const std::string& error) { return error.rfind("IO error: lock ", 0) == 0; }

}  // namespace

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
  const fs::path folder = db.GetPath();
  db.CloseDB();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;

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
  if (complete) fs::rename(temporary, archivePath, ec);
  if (!complete || ec) {
    LOG_WITH_POSITION(LOG_ERROR, "Metadata of %s could not be packed; its folder is kept.",
                      archivePath.string().c_str());
    fs::remove(temporary, ec);
    return false;
  }
  fs::remove_all(folder, ec);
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
  if (fs::is_directory(folder, ec)) {
    if (impl.InitDB(options)) return true;
    // Held by another opener: restoring would overwrite a live database.
    if (IsLockHeld(db.GetLastOpenError())) {
      LOG_WITH_POSITION(LOG_ERROR, "Metadata database %s is in use; it is not restored.", folder.string().c_str());
      return false;
    }
  }

  const fs::path archive = impl.GetArchivePath();
  const fs::path backup = GetBackupPath(archive);
  if (RestoreFrom(archive, folder)) {
    fs::copy_file(archive, backup, fs::copy_options::overwrite_existing, ec);
  } else if (fs::exists(backup, ec)) {
    if (!RestoreFrom(backup, folder) && !impl.InitDB(options)) {
      VXASSERT(false && "impl->InitDB(options)", "No valid .vxm or .bak files found to initialize project database.");
    }
  }
  options.create_if_missing = true;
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
  if (fs::is_directory(folder, ec)) {
    if (impl.InitDB(options)) {
      if (fs::exists(archive, ec)) fs::rename(archive, backup, ec);
      return true;
    }
    if (IsLockHeld(db.GetLastOpenError())) {
      LOG_WITH_POSITION(LOG_ERROR, "Metadata database %s is in use; it is not restored.", folder.string().c_str());
      return false;
    }
  }

  const bool fromArchive = RestoreFrom(archive, folder);
  if (!fromArchive && fs::exists(backup, ec)) RestoreFrom(backup, folder);
  options.create_if_missing = true;
  const bool opened = impl.InitDB(options);
  VXASSERT(opened && "impl->InitDB(options)", "Can not open DB in %s", folder.string().c_str());
  if (opened && fromArchive) fs::rename(archive, backup, ec);
  return opened;
}

}  // namespace ProjectIO
