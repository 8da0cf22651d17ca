// The two forms of a project's metadata database: the working LevelDB folder
// while the project is open, and the archive "<name>.vxm" beside the project
// files while it is closed (a ZIP of the folder's files), with "<name>.bak"
// keeping the last archive a restore was made from.
//
// The working folders of standard and Imaris projects lie under one root in
// the user's local data folder, one sub-folder per project path, so two
// projects of the same name in different folders never share a database.
#pragma once

#include <filesystem>
#include <string>

#include "projectfileio/dbaccessor.h"

namespace ProjectIO {

class ProjectImplInterface;

// Where working folders live: "$XDG_DATA_HOME/Voxenta" (default
// "~/.local/share/Voxenta"), unless set.
std::filesystem::path GetMetadataRoot();
void SetMetadataRoot(const std::filesystem::path& root);

// ".<name>_meta" in the root, below a sub-folder named after a digest of the
// project folder's absolute path.
std::filesystem::path GetMetadataFolderPath(const std::filesystem::path& projectFolder, const std::string& projectName);
// Whether LevelDB's open error says another opener (this process or
// another) holds the database.
bool IsDatabaseLockError(const std::string& error);

// "<folder>/<stem>.bak" for "<folder>/<stem>.vxm".
std::filesystem::path GetBackupPath(const std::filesystem::path& archivePath);

// Waits until the backup copy of this archive that an opening started is
// written (or has failed); at once when none is pending.
void WaitForBackup(const std::filesystem::path& archivePath);

// Closes the database and, when this opener held it open, packs its folder
// into the archive (one entry per file, stored (0) or deflated (8)), then
// deletes the folder. The archive is written beside its final name, made
// durable and moved over it only when complete and readable, so a failure
// keeps both the previous archive and the folder. A pending backup copy of
// the archive is waited for first.
bool PackMetadataFolder(DBAccessor& db, const std::filesystem::path& archivePath, int method);

// Opens the metadata of a standard or Imaris project whose database path and
// archive path are set: the working folder when it opens; otherwise a fresh
// folder restored from the archive (its copy kept as the backup, written on a
// thread of its own while the project opens; see WaitForBackup), else from
// the backup, else a new empty database. A folder whose database is held by
// another opener is never restored over: false. False also when no database
// could be opened.
bool OpenProjectMetadata(ProjectImplInterface& impl, const std::filesystem::path& blockFilePath);

// Opens the metadata of a MouseLight project (packed with deflate). While such
// a project is open its archive is kept only as "<name>.bak": an existing
// working folder wins and the archive moves to the backup; otherwise the
// archive (or, when it is unusable, the backup) is restored into a fresh folder.
// The archive restored from becomes the backup rather than being deleted, so
// the data never lives only in the working folder.
bool OpenMouselightMetadata(ProjectImplInterface& impl);

}  // namespace ProjectIO
