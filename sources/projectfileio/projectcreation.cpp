// Creating, opening and finding projects (the free functions of projectio.h).
#include <leveldb/options.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>

#include "platform/filelock.h"
#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectimplstandard.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace fs = std::filesystem;

namespace ProjectIO {

namespace {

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
  Project handle;
  fs::path folder;
  std::string name;
  bool isImaris = false;
  if (!FindProjectFile(path, folder, name, isImaris)) {
    LOG_WITH_POSITION(LOG_ERROR, "Missing file: %s", path.string().c_str());
    return handle;
  }
  if (isImaris) {
    LOG_WITH_POSITION(LOG_ERROR, "%s is an Imaris file; Imaris projects cannot be opened here.",
                      (folder / (name + ".ims")).string().c_str());
    return handle;
  }
  auto* impl = static_cast<ProjectImplStandard*>(handle.GetImpl());
  impl->SetPaths(folder, name);
  impl->SetFile(OpenBlockFile(impl->GetPathToVxgFile(), QX::IFile::FILE_READ_UPDATE));
  {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    OpenProjectRegistry()[path] = impl->Lock();
  }
  impl->CreateIndex();
  OpenProjectMetadata(*impl, impl->GetPathToVxgFile());
  impl->SetExperiment(impl->GetCurrentExperiment());
  LogMessage(LOG_INFO, "WasProjectFileOpened: %s", WasProjectFileOpened(path) ? "Yes" : "No");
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
