/*
 * Maps a location to a known folder through a switch and appends the product folder. GetFolder
 * asks HasFolder first, so the empty path for Resources and WorkingDir never becomes a bare
 * product folder.
 */
#include "qxframework/qxfilesystem/location.h"

#include "platform/knownfolders.h"

namespace QX {

bool Location::HasFolder(Type location) {
  // The range test also refuses integers cast to Type, such as -1 or 12; a value added after User
  // needs the upper bound moved.
  return location != Resources && location != WorkingDir && location >= Resources && location <= User;
}

std::filesystem::path Location::GetBaseFolder(Type location) {
  using Platform::KnownFolder;
  KnownFolder folder;
  switch (location) {
    case RoamingAppData: folder = KnownFolder::RoamingAppData; break;
    case LocalAppData: folder = KnownFolder::LocalAppData; break;
    case UserPictures: folder = KnownFolder::Pictures; break;
    case UserVideos: folder = KnownFolder::Videos; break;
    case ProgramData: folder = KnownFolder::ProgramData; break;
    case ProgramFiles: folder = KnownFolder::ProgramFiles; break;
    case Documents: folder = KnownFolder::Documents; break;
    case Temp: folder = KnownFolder::Temp; break;
    case UserMusic: folder = KnownFolder::Music; break;
    case User: folder = KnownFolder::Profile; break;
    default: return {};
  }
  std::filesystem::path path = Platform::GetKnownFolder(folder);
  // GetFolder then yields "./Voxenta", which is relative to the current folder.
  return path.empty() ? std::filesystem::path(".") : path;
}

std::filesystem::path Location::GetFolder(Type location) {
  if (!HasFolder(location)) return {};
  return GetBaseFolder(location) / kProductFolder;
}

}  // namespace QX
