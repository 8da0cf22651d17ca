// QX::Location: where a relative path passed to QX::FileSystem is looked up.
//
// Resources are looked up in the mounted archives, then in the resource
// search folders; WorkingDir takes paths unchanged; every other location is
// the product folder "Voxenta" below one of the user's known folders
// (platform/knownfolders.h). Folders are asked of the platform on every call.
#pragma once

#include <filesystem>

namespace QX {

struct Location {
  // The values are stable: the bindings expose them as constants.
  enum Type : int {
    Resources = 0,
    RoamingAppData = 1,
    LocalAppData = 2,
    UserPictures = 3,
    UserVideos = 4,
    ProgramData = 5,
    ProgramFiles = 6,
    Documents = 7,
    Temp = 8,
    WorkingDir = 9,
    UserMusic = 10,
    User = 11,
  };

  static constexpr const char* kProductFolder = "Voxenta";

  // True for the locations below a known folder (all but Resources and WorkingDir).
  static bool HasFolder(Type location);
  // The known folder of a location without the product folder; "." when the
  // platform does not know it; empty for Resources and WorkingDir.
  static std::filesystem::path GetBaseFolder(Type location);
  // GetBaseFolder / "Voxenta"; empty for Resources and WorkingDir.
  static std::filesystem::path GetFolder(Type location);
};

}  // namespace QX
