// The user's volume library: the input is the index file
// "VoxentaProjectsLibrary.json" of the program-data folder, reloaded as at
// start-up (which saves it again in the current layout); every entry is
// then looked up as the library menu and a project opening do.
#include <filesystem>
#include <string>

#include "datalibraries/volumelibrary.h"
#include "fuzzing.h"
#include "qxframework/qxfilesystem/location.h"

VX_FUZZ_TARGET(libraryjson) {
  const std::filesystem::path folder = QX::Location::GetFolder(QX::Location::ProgramData);
  std::filesystem::create_directories(folder);
  vxfuzz::WriteFile(std::filesystem::relative(folder / VolumeLibrary::kIndexFile, vxfuzz::Folder()).string(),
                    data, size);
  VolumeLibrary library;
  library.ReloadLibrary();
  for (const VolumeLibrary::LibraryEntry& entry : library.GetLibraryEntries()) {
    library.GetEntry(entry.name);
    library.GetEntryFromPath(entry.path);
    library.HasProjectFile(entry.path);
    library.GetHashByProject(entry.name);
    entry.GetTypeString();
  }
  library.GetFolders(false);
  library.GetFolders(true);
  return 0;
}
