/*
 * Finds per-user folders from XDG variables with fallbacks below the home directory, and also
 * supplies a private runtime folder and file creation times. GetKnownFolder picks a variable and a
 * fallback name, and the helpers turn them into a path without checking that it exists. An empty
 * path means that no absolute base was found.
 */
#include "platform/knownfolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Platform {

namespace {

// An environment value counts only when it is an absolute path (the XDG rule:
// relative values are invalid and ignored).
std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return std::filesystem::path(value);
}

// HOME wins over the password database, and either counts only if it is absolute.
std::filesystem::path Home() {
  std::filesystem::path home = FromEnvironment("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return std::filesystem::path(entry->pw_dir);
  return {};
}

// With HOME=/home/u and XDG_CONFIG_HOME unset or relative, ".config" gives /home/u/.config. An
// empty home is returned as it is, because appending to it would give a path relative to the
// working directory.
std::filesystem::path EnvironmentOrHome(const char* name, const char* belowHome) {
  std::filesystem::path path = FromEnvironment(name);
  if (!path.empty()) return path;
  const std::filesystem::path home = Home();
  return home.empty() ? home : home / belowHome;
}

}  // namespace

std::filesystem::path GetKnownFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::RoamingAppData: return EnvironmentOrHome("XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData:
    case KnownFolder::ProgramData: return EnvironmentOrHome("XDG_DATA_HOME", ".local/share");
    case KnownFolder::ProgramFiles: return "/opt";
    case KnownFolder::Documents: return EnvironmentOrHome("XDG_DOCUMENTS_DIR", "Documents");
    case KnownFolder::Pictures: return EnvironmentOrHome("XDG_PICTURES_DIR", "Pictures");
    case KnownFolder::Videos: return EnvironmentOrHome("XDG_VIDEOS_DIR", "Videos");
    case KnownFolder::Music: return EnvironmentOrHome("XDG_MUSIC_DIR", "Music");
    case KnownFolder::Profile: return Home();
    case KnownFolder::Temp: {
      std::filesystem::path temp = FromEnvironment("TMPDIR");
      return temp.empty() ? std::filesystem::path("/tmp") : temp;
    }
  }
  return {};
}

std::filesystem::path PrivateRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  // The user id in the name keeps users who share the temp folder apart.
  std::filesystem::path folder = GetKnownFolder(KnownFolder::Temp) / ("Voxenta-" + std::to_string(::getuid()));
  ::mkdir(folder.c_str(), 0700);
  // The result of mkdir is not needed, since the folder may exist from an earlier run; this check
  // decides. lstat does not follow a symbolic link, so a link fails the directory test. Mode 0700
  // passes, while 0750 leaves 0050 under the mask and fails.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    return folder / "unusable";
  }
  return folder;
}

bool GetCreationTime(const std::filesystem::path& path, int64_t& nanoseconds) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return false;
  // statx succeeds even where the file system records no birth time; only stx_mask tells whether
  // it was filled in, and otherwise the modification time is used.
  const statx_timestamp& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
  nanoseconds = static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  return true;
}

}  // namespace Platform
