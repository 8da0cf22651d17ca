// Mask octree files (".vxk") beside a project, read by the mask reader.
#include <filesystem>

#include "foundation/memorymanagement/memoryreserver.h"
#include "fuzzing.h"
#include "projectfileio/maskoctreereader.h"
#include "projectfileio/projectio.h"

namespace {

constexpr glm::ivec3 kProjectBlock(30, 30, 16);
constexpr int kHeight = 2;

// One small project for the whole run; its mask file is replaced per input.
ProjectIO::Project& SharedProject() {
  // Built on the first call only: the project is created, given one empty block, finished and
  // closed, then opened again from its folder, so the targets work on a project as read from disk.
  static ProjectIO::Project project = [] {
    const std::filesystem::path folder = std::filesystem::path(vxfuzz::Folder()) / "home" / "projects";
    ProjectIO::Project created = ProjectIO::CreateProject(folder, "Brain");
    created.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, kProjectBlock, 1, kHeight);
    created.AddBlock(Raster::ConstructEmpty(Raster::R16, kProjectBlock), 0, 0, MemoryReservation(), false);
    created.FinilizeConversion();
    created.Close();
    return ProjectIO::OpenProject(folder / "Brain");
  }();
  return project;
}

void Start() { SharedProject(); }

}  // namespace

VX_FUZZ_TARGET_STARTED(maskoctree, &Start) {
  ProjectIO::Project& project = SharedProject();
  std::filesystem::path mask = project.GetPathToVxgFile();
  mask.replace_extension(".vxk");
  // WriteFile takes a name below the fuzz folder, so the mask's full path is made relative to it
  // first.
  vxfuzz::WriteFile(std::filesystem::relative(mask, vxfuzz::Folder()).string(), data, size);
  MaskOctreeReader reader;
  reader.Init(project, ProjectIO::UINT16, 1, kProjectBlock, 1, kHeight);
  // Without a file the reader has no blocks to give, so the input ends here.
  if (!reader.HasFile()) return 0;
  const int nodes = ProjectIO::GetNodesPerFrame(8, kHeight);
  for (int frame = 0; frame < 2; ++frame)
    for (int node = 0; node < nodes; ++node) reader.GetBlock(frame, node, MemoryReservation());
  // In x and z the point lies beyond the 30 and 16 of one block, in y within it.
  reader.GetBlockByPoint(0, 1, glm::vec3(31, 2, 17));
  reader.GetCustomBlock(0, 1, glm::vec3(0), glm::vec3(8));
  return 0;
}
