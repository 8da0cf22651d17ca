// MouseLight trees opened from their JSON description: the parts of the
// input are the description, the root block file and the block file of the
// first child (in its folder "1"), both named "default.0.tif" as the seeds'
// descriptions name them. The tree is opened as a host opens it, both
// blocks are loaded, then the project is closed.
#include <filesystem>
#include <string>

#include "fuzzing.h"
#include "projectfileio/projectimplmouselight.h"
#include "projectfileio/projectio.h"

namespace {

// Trees this deep size per-node state beyond the fuzz build's 2 GiB limit
// while the budget (a share of this machine's memory) would allow them.
constexpr int kMostLevels = 7;

}  // namespace

VX_FUZZ_TARGET(mouselight) {
  const std::vector<std::string_view> parts = vxfuzz::SplitParts(data, size, 3);
  const std::filesystem::path root = std::filesystem::path(vxfuzz::Folder()) / "tree";
  std::filesystem::create_directories(root / "1");
  const std::string description(parts[0]);
  vxfuzz::WriteFile("tree/tree.json", description);
  vxfuzz::WriteFile("tree/default.0.tif", parts.size() > 1 ? parts[1] : std::string_view());
  vxfuzz::WriteFile("tree/1/default.0.tif", parts.size() > 2 ? parts[2] : std::string_view());

  ProjectIO::MouselightDescription parsed;
  std::string why;
  if (ProjectIO::ParseMouselightDescription(description, root, parsed, why) && parsed.levels > kMostLevels)
    return 0;
  ProjectIO::Project project = ProjectIO::OpenMouselight(root / "tree.json");
  if (project.GetStatus() == ProjectIO::PS_VALID) {
    project.GetVoxelSize();
    project.GetSWCTransform();
    project.GetProjectDimensions();
    for (int id : {0, 1}) project.GetBlock(0, id, true);
    project.Wait();
    for (int id : {0, 1}) project.GetBlock(0, id, false);
  }
  project.Close();
  return 0;
}
