// Creating, opening and finding projects (the free functions of projectio.h).
#include <leveldb/options.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/filelock.h"
#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectimplimaris.h"
#include "projectfileio/projectimplmouselight.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace fs = std::filesystem;

namespace ProjectIO {

namespace {

// Descriptions are a few hundred bytes; anything far larger is no description.
constexpr uintmax_t kMaxDescriptionBytes = uintmax_t(1) << 20;

// Path as the caller gave it -> the implementation opened under it.
std::mutex s_registryMutex;
std::map<fs::path, std::weak_ptr<ProjectImplInterface>>& OpenProjectRegistry() {
  static std::map<fs::path, std::weak_ptr<ProjectImplInterface>> registry;
  return registry;
}

// The name becomes a folder (or file) that an existing one of the same name
// is deleted for: it must stay inside the given folder.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

QX::FileHandle OpenBlockFile(const fs::path& path, QX::IFile::MODE mode) {
  return QX::FileSystem::OpenFile(path, mode, QX::Location::WorkingDir);
}

// The single file of the folder with that extension, by stem.
bool FindSingle(const fs::path& folder, const char* extension, std::string& name) {
  std::vector<std::string> files;
  QX::FileSystem::GetFileList((folder / (std::string("*") + extension)).string(), files);
  if (files.size() != 1) return false;
  name = fs::path(files.front()).stem().string();
  return true;
}

}  // namespace

bool FindProjectFile(const fs::path& path, fs::path& folder, std::string& name, bool& isImaris) {
  const fs::path absolute = QX::FileSystem::GetAbsolutePath(path, QX::Location::WorkingDir);
  std::error_code ec;
  if (absolute.empty() || !fs::exists(absolute, ec)) return false;
  isImaris = false;
  const std::string extension = absolute.extension().string();
  if (extension == ".vxg" || extension == ".ims") {
    isImaris = extension == ".ims";
    name = absolute.stem().string();
    folder = absolute.parent_path();
    return true;
  }
  if (!fs::is_directory(absolute, ec)) return false;
  folder = absolute;
  const std::string last = (absolute.filename().empty() ? absolute.parent_path() : absolute).filename().string();
  if (fs::exists(absolute / (last + ".vxg"), ec)) {
    name = last;
    return true;
  }
  if (fs::exists(absolute / (last + ".ims"), ec)) {
    isImaris = true;
    name = last;
    return true;
  }
  if (FindSingle(absolute, ".vxg", name)) return true;
  if (FindSingle(absolute, ".ims", name)) {
    isImaris = true;
    return true;
  }
  return false;
}

Project CreateProject(const fs::path& folder, const std::string& projectName, bool maskMode) {
  Project handle;
  auto* impl = static_cast<ProjectImplStandard*>(handle.GetImpl());
  if (!IsPlainName(projectName)) {
    LOG_WITH_POSITION(LOG_ERROR, "Project name \"%s\" is not a plain file name; no project created.",
                      projectName.c_str());
    return handle;
  }
  const fs::path target = folder / projectName;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) {
      VXASSERT(false, "Couldn't overwrite project, it may be opened by other instance. Failed with error: %s",
               ec.message().c_str());
      return handle;
    }
  }
  if (!maskMode) {
    const bool created = fs::create_directories(target, ec);
    VXASSERT(created, "Can not create %s", target.string().c_str());
    if (!created) return handle;  // nothing to write into
  }
  impl->SetMaskMode(maskMode);
  impl->SetPaths(maskMode ? folder : target, projectName);
  if (!maskMode) {
    fs::remove_all(impl->GetDBAccessor().GetPath(), ec);
    leveldb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    options.compression = leveldb::kSnappyCompression;
    const bool opened = impl->InitDB(options);
    VXASSERT(opened, "Can not init DB in %s", impl->GetProjectFolder().string().c_str());
  }
  // Read and written anywhere: a record that failed half-way is written over.
  QX::FileHandle file = OpenBlockFile(impl->GetPathToVxgFile(), QX::IFile::FILE_WRITE_UPDATE);
  if (!file.Valid())
    LOG_WITH_POSITION(LOG_ERROR, "Block file %s could not be created.", impl->GetPathToVxgFile().string().c_str());
  impl->SetFile(file.Valid() ? file : QX::FileHandle());
  return handle;
}

Project OpenProject(const fs::path& path) {
  LogMessage(LOG_INFO, "WasProjectFileOpened: %s", WasProjectFileOpened(path) ? "Yes" : "No");
  {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    auto& registry = OpenProjectRegistry();
    auto it = registry.find(path);
    if (it != registry.end()) {
      if (std::shared_ptr<ProjectImplInterface> open = it->second.lock()) return Project(open);
      registry.erase(it);
    }
  }
  fs::path folder;
  std::string name;
  bool isImaris = false;
  if (!FindProjectFile(path, folder, name, isImaris)) return OpenMouselight(path);
  Project handle = isImaris ? Project::CreateImaris() : Project();
  ProjectImplInterface* impl = handle.GetImpl();
  if (isImaris) {
    static_cast<ProjectImplImaris*>(impl)->Open(folder, name);
  } else {
    auto* standard = static_cast<ProjectImplStandard*>(impl);
    standard->SetPaths(folder, name);
    standard->SetFile(OpenBlockFile(standard->GetPathToVxgFile(), QX::IFile::FILE_READ_UPDATE));
  }
  {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    OpenProjectRegistry()[path] = impl->Lock();
  }
  impl->CreateIndex();
  OpenProjectMetadata(*impl, impl->GetPathToVxgFile());
  impl->SetExperiment(impl->GetCurrentExperiment());
  if (isImaris) {
    // The user coordinate frame: origin at the volume's corner, the pyramid's extent.
    const float g = std::ldexp(1.0f, impl->GetPyramidHeight());
    const glm::vec3 b(impl->GetBlockSize());
    glm::vec3 extent(0.0f);
    if (impl->GetTreeK() == 8) extent = glm::vec3(g * b.x, g * b.y, g * b.z);
    if (impl->GetTreeK() == 4) extent = glm::vec3(g * b.x, g * b.y, b.z);
    CoordinateFrame frame(impl->GetVoxelSize(), extent);
    frame.SetOrigin(CoordinateFrame::BottomLeft);
    impl->SetCoordinateFrame(frame);
  }
  LogMessage(LOG_INFO, "WasProjectFileOpened: %s", WasProjectFileOpened(path) ? "Yes" : "No");
  return handle;
}

Project OpenMouselight(const fs::path& jsonPath) {
  Project handle = Project::CreateMouselight();
  auto* impl = static_cast<ProjectImplMouselight*>(handle.GetImpl());
  {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    OpenProjectRegistry()[jsonPath] = impl->Lock();
  }
  LogMessage(LOG_INFO, "Reading projectFile: %s", jsonPath.string().c_str());
  std::error_code ec;
  const fs::path file = fs::absolute(jsonPath, ec);
  const uintmax_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
  if (!fs::is_regular_file(file, ec) || ec) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", jsonPath.string().c_str());
    return handle;
  }
  if (size > kMaxDescriptionBytes) {
    LOG_WITH_POSITION(LOG_ERROR, "%s is too large to be a MouseLight description; nothing is opened.",
                      jsonPath.string().c_str());
    return handle;
  }
  std::string text(size_t(size), '\0');
  std::ifstream in(file, std::ios::binary);
  if (!in.read(text.data(), std::streamsize(size))) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", jsonPath.string().c_str());
    return handle;
  }
  const fs::path root = file.parent_path();
  MouselightDescription description;
  std::string why;
  if (!ParseMouselightDescription(text, root, description, why)) {
    LogMessage(LOG_ERROR, "Error parsing json file\n");
    LOG_WITH_POSITION(LOG_ERROR, "MouseLight description %s is refused: %s. Nothing is opened.",
                      jsonPath.string().c_str(), why.c_str());
    return handle;
  }
  // The root block gives every block's size and type; nothing is opened without it.
  Raster rootBlock;
  const fs::path rootFile = root / description.blockFilename;
  rootBlock.Import(rootFile.string());
  DataType dataType = UINT8;
  Channels channels = SingleChannel;
  if (rootBlock.Valid()) RasterTypeToDataTypeAndChannel(rootBlock.GetDataType(), dataType, channels);
  const glm::ivec3 blockSize = rootBlock.GetSize();
  const int64_t scale = int64_t(1) << description.levels;
  const bool fits = scale * std::max({blockSize.x, blockSize.y, blockSize.z}) <= INT32_MAX;
  if (!rootBlock.Valid() || int(dataType) < 0 || !fits) {
    LOG_WITH_POSITION(LOG_ERROR, "The root block %s of the MouseLight tree %s cannot be read; nothing is opened.",
                      rootFile.string().c_str(), jsonPath.string().c_str());
    return handle;
  }
  rootBlock = Raster();
  impl->SetDescription(description);
  impl->SetBlockLayout(blockSize, dataType, channels);
  impl->SetPaths(root, jsonPath.stem().string());
  OpenMouselightMetadata(*impl);
  impl->SetExperiment(impl->GetCurrentExperiment());
  impl->GetDBAccessor().PutVec3("voxelSize", description.voxelSizeUm);
  impl->CreateIndex();
  return handle;
}

bool IsAProjectFile(const fs::path& path) {
  bool isImaris = false;
  return IsAProjectFile(path, &isImaris);
}

bool IsAProjectFile(const fs::path& path, bool* isImaris) {
  if (::access(path.c_str(), F_OK) != 0) return false;
  fs::path folder;
  std::string name;
  bool imaris = false;
  const bool found = FindProjectFile(path, folder, name, imaris);
  if (isImaris) *isImaris = imaris;
  if (!found) return false;
  QX::FileHandle file = OpenBlockFile(folder / (name + ".vxg"), QX::IFile::FILE_READ);
  int32_t magic = 0;
  if (file.Valid() && file.ReadInt(magic) && magic == IO_MAGIC_INT) return true;
  return OpenBlockFile(folder / (name + ".ims"), QX::IFile::FILE_READ).Valid();
}

bool WasProjectFileOpened(const fs::path& path) {
  fs::path folder;
  std::string name;
  bool isImaris = false;
  if (!FindProjectFile(path, folder, name, isImaris)) return false;
  const fs::path meta = folder / ("." + name + "_meta");
  const fs::path lock = meta / "LOCK";
  std::error_code ec;
  if (!fs::exists(meta, ec) || !fs::exists(lock, ec)) return false;
  if (::access(lock.c_str(), R_OK | W_OK) != 0) return true;
  return Platform::IsFileLockedByOtherProcess(lock);
}

}  // namespace ProjectIO
