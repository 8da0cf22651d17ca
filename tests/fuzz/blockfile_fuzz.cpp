// Project block files: the headers, the index at the end and the block
// records, read by the project back end (as an opened project reads them)
// and by the block file functions the viewer's tools use.
#include <algorithm>
#include <cstring>

#include "fuzzing.h"
#include "projectfileio/index.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxfilesystem/memoryfile.h"

namespace {

// Blocks read of each frame (the first ones and the last one), frames read.
constexpr int kBlocksPerFrame = 24;
constexpr int kFrames = 2;

void ReadFromBackEnd(const uint8_t* data, size_t size) {
  ProjectIO::Project project;
  auto* impl = static_cast<ProjectIO::ProjectImplStandard*>(project.GetImpl());
  impl->SetPaths(vxfuzz::Folder(), "fuzz");
  impl->SetFile(QX::FileHandle(new QX::MemoryFile(reinterpret_cast<const char*>(data), size),
                               vxfuzz::Folder() + "/fuzz/fuzz.vxg"));
  impl->CreateIndex();
  if (project.GetStatus() != ProjectIO::PS_VALID) return;
  const int frames = std::min(project.GetFrameCount(), kFrames);
  const int nodes = ProjectIO::GetNodesPerFrame(project.GetTreeK(), project.GetPyramidHeight());
  for (int frame = 0; frame < frames; ++frame) {
    for (int id = 0; id < std::min(nodes, kBlocksPerFrame); ++id) {
      project.DoesBlockExist(frame, id);
      project.GetBlockSynchronous(frame, id, MemoryReservation(), id % 2 == 0);
    }
    // The last block through the background reader.
    project.GetBlock(frame, nodes - 1, true);
  }
  project.Wait();
  project.Close();
}

void ReadWithBlockFileFunctions(const uint8_t* data, size_t size) {
  QX::FileHandle file(new QX::MemoryFile(reinterpret_cast<const char*>(data), size), "fuzz.vxg");
  ProjectIO::BlockFileInfo info;
  ProjectIO::IndexStatus status = ProjectIO::IndexStatus::NoIndex;
  if (!ProjectIO::ReadBlockFileInfo(file, info, &status, false)) return;
  const int nodes = info.index.GetNodesPerFrame();
  for (int frame = 0; frame < std::min(info.header.frameCount, kFrames); ++frame)
    for (int id = 0; id < std::min(nodes, kBlocksPerFrame); ++id) ProjectIO::ReadBlock(file, info, frame, id);
}

}  // namespace

VX_FUZZ_TARGET(blockfile) {
  // A back end starts its threads: only files that pass its first check
  // (the project magic) are worth that time.
  int32_t magic = 0;
  if (size >= sizeof(magic)) std::memcpy(&magic, data, sizeof(magic));
  if (magic == ProjectIO::IO_MAGIC_INT) ReadFromBackEnd(data, size);
  ReadWithBlockFileFunctions(data, size);
  vxfuzz::CleanFolder();
  return 0;
}
