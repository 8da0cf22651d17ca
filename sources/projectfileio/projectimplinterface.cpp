/*
 * Supplies the default answers that back ends may override and opens the metadata database they
 * share.
 */
#include "projectfileio/projectimplinterface.h"

#include <leveldb/options.h>

#include <cmath>
#include <system_error>

#include "qxframework/qxassert.h"

namespace ProjectIO {

ProjectImplInterface::~ProjectImplInterface() = default;

Raster ProjectImplInterface::GetBlock(int frame, int blockId, bool load) {
  // The predicate is constantly true, so a load requested this way never counts as unwanted.
  return GetBlock(frame, blockId, load, [] { return true; });
}

std::string ProjectImplInterface::GetProjectHash() { return {}; }

glm::mat4 ProjectImplInterface::GetSWCTransform() { return glm::mat4(1.0f); }

glm::vec3 ProjectImplInterface::GetProjectDimensions(glm::vec3 voxelSize) {
  // ldexp gives 2^height exactly: height 3, 256 voxels and a voxel size of 0.5 make 256 * 8 * 0.5
  // = 1024.
  const float scale = std::ldexp(1.0f, GetPyramidHeight());
  return glm::vec3(GetBlockSize()) * scale * voxelSize;
}

bool ProjectImplInterface::DoesBlockExist(int blockId) { return true; }

bool ProjectImplInterface::InitDB(const leveldb::Options& options) {
  const std::filesystem::path folder = m_dbAccessor.GetPath();
  std::error_code ec;
  // LevelDB creates only the database folder itself, so missing parents are made first.
  // Permissions change only when the parent was absent; an existing folder keeps its own.
  if (folder.has_parent_path() && !std::filesystem::exists(folder.parent_path(), ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  std::string error;
  if (!m_dbAccessor.Open(options, &error)) {
    LogMessage(LOG_ERROR, "%s", error.c_str());
    PrintFunc("File:%s\nline:%d\n", "projectfileio/projectimplinterface", __LINE__);
    return false;
  }
  m_dbAccessor.AddDirectory("default");
  return true;
}

}  // namespace ProjectIO
