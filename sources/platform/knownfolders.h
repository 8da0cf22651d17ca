// The user's well-known folders and file facts the platform keeps beyond POSIX.
//
// Folders are asked each time (the environment may change between calls) and
// are returned as UTF-8 paths; an empty path means the folder is unknown.
// Thread-safe as long as nobody changes the environment meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>

namespace Platform {

enum class KnownFolder {
  RoamingAppData,  // $XDG_CONFIG_HOME or ~/.config
  LocalAppData,    // $XDG_DATA_HOME or ~/.local/share
  ProgramData,     // as LocalAppData: there is no machine-wide writable folder
  ProgramFiles,    // /opt
  Documents,       // $XDG_DOCUMENTS_DIR or ~/Documents
  Pictures,        // $XDG_PICTURES_DIR or ~/Pictures
  Videos,          // $XDG_VIDEOS_DIR or ~/Videos
  Music,           // $XDG_MUSIC_DIR or ~/Music
  Profile,         // $HOME
  Temp,            // $TMPDIR or /tmp
};

std::filesystem::path GetKnownFolder(KnownFolder folder);

// Where this user's local sockets go: $XDG_RUNTIME_DIR, or else a folder
// "Voxenta-<uid>" of the user's own in the temporary folder. A folder there
// that another user made first, or that others may enter, is not used: the
// path then names a child of it that cannot be bound or reached.
std::filesystem::path PrivateRuntimeFolder();

// Creation (birth) time of a file in nanoseconds since the epoch; the last
// modification time where the file system keeps no birth time. False when
// the file cannot be queried.
bool GetCreationTime(const std::filesystem::path& path, int64_t& nanoseconds);

}  // namespace Platform
