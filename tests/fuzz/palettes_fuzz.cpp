// User colour maps: PNG files in the user's colour-map folder, loaded into
// the palette catalogue as at start-up (after a scheme file without renders).
#include <filesystem>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "fuzzing.h"
#include "gl.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

void Start() {
  vxfuzz::RequireGL();
  const std::string resources = vxfuzz::Folder() + "/home/resources";
  std::filesystem::create_directories(resources + "/shaders");
  vxfuzz::WriteFile("home/resources/shaders/Palettes.xml", "<schemes/>");
  QX::FileSystem::AddResourcesSearchPath(resources);
  // The built-in colour maps are read once here, as a start-up would.
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
}

}  // namespace

VX_FUZZ_TARGET_STARTED(palettes, &Start) {
  const std::filesystem::path folder =
      QX::FileSystem::GetAbsolutePath(RenderSchemes::kUserColorMapFolder, QX::Location::UserPictures);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "map.png";
  vxfuzz::WriteFile(std::filesystem::relative(file, vxfuzz::Folder()).string(), data, size);
  RenderSchemes::OpenSchemeFile("shaders/Palettes.xml");
  // The catalogue starts empty for the next input.
  RenderSchemes::Free();
  GetPaletteRaster().clear();
  GetOldPalettes().clear();
  std::filesystem::remove(file);
  vxfuzz::CheckGLErrors();
  return 0;
}
