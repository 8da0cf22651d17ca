// Slide-show archives: the input is a ".vxSlides" file imported into the
// user's supplemental library as another installation's archive would be;
// whatever it holds, nothing may land outside the library folder.
#include <filesystem>
#include <string>

#include "datalibraries/supplementallibrary.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(slides) {
  const std::string archive = vxfuzz::WriteFile("Deck.vxSlides", data, size);
  SupplementalLibrary library;
  library.ReloadLibrary();
  for (const std::filesystem::path& entry : library.ImportSlideShow(archive)) library.GetIndexByPath(entry);
  library.GetFiles();
  library.GetFolders();
  return 0;
}
