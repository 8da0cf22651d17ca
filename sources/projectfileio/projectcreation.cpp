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

// Canonical path of a project's file (block file, Imaris file, MouseLight
// description) -> the implementation open on it in this process (created or
// opened). Every spelling of one project (a symbolic link, "..", a trailing
// slash, the folder or the file) is one key.
std::mutex s_registryMutex;
std::map<fs::path, std::weak_ptr<ProjectImplInterface>>& OpenProjectRegistry() {
  static std::map<fs::path, std::weak_ptr<ProjectImplInterface>> registry;
  return registry;
}

fs::path RegistryKey(const fs::path& blockFile) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(blockFile, ec), ec);
  return key.empty() ? blockFile.lexically_normal() : key;
}

// The live implementation under a key (an expired entry is erased), or null.
std::shared_ptr<ProjectImplInterface> FindOpen(const fs::path& key) {
  std::lock_guard<std::mutex> lock(s_registryMutex);
  auto& registry = OpenProjectRegistry();
  auto it = registry.find(key);
  if (it == registry.end()) return nullptr;
  std::shared_ptr<ProjectImplInterface> open = it->second.lock();
  if (!open) registry.erase(it);
  return open;
}

void Register(const fs::path& key, const std::shared_ptr<ProjectImplInterface>& impl) {
  std::lock_guard<std::mutex> lock(s_registryMutex);
  OpenProjectRegistry()[key] = impl;
}

void Unregister(const fs::path& key, const ProjectImplInterface* impl) {
  std::lock_guard<std::mutex> lock(s_registryMutex);
  auto& registry = OpenProjectRegistry();
  auto it = registry.find(key);
  if (it != registry.end() && (it->second.expired() || it->second.lock().get() == impl)) registry.erase(it);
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

// Whether a regular file starts with `head`; a file cut short inside it
// (a crash while it was created) counts too.
bool StartsWith(const fs::path& file, const std::string& head) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(head.size(), '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return in.good() || in.eof() ? head.compare(0, bytes.size(), bytes) == 0 : false;
}

const std::string kBlockFileHead("vxnt", 4);
const std::string kMaskFileHead("\x6D\x8A\xDA\x5E", 4);
const std::string kArchiveHead("PK", 2);
const std::string kProjectLogHead("Starting log.");

// A file a project named `name` writes into its folder, recognised by name
// and first bytes: nothing else is ever deleted to make room for a project.
bool IsOwnProjectFile(const fs::path& file, const std::string& name) {
  const std::string entry = file.filename().string();
  if (entry == name + ".vxg") return StartsWith(file, kBlockFileHead);
  if (entry == name + ".vxk") return StartsWith(file, kMaskFileHead);
  if (entry == name + ".vxm" || entry == name + ".bak" || entry == name + ".vxm.tmp" ||
      entry == name + ".bak.tmp")
    return StartsWith(file, kArchiveHead);
  if (entry == "log.txt") return StartsWith(file, kProjectLogHead);
  return false;
}

// Whether a process (this one or another) holds the project's metadata
// database. Never opens the lock file of a database this process holds:
// closing any descriptor of it would drop the lock.
bool IsHeld(const fs::path& key, const fs::path& metadataFolder) {
  if (FindOpen(key)) return true;
  const fs::path lock = metadataFolder / "LOCK";
  std::error_code ec;
  if (!fs::exists(lock, ec)) return false;
  if (::access(lock.c_str(), R_OK | W_OK) != 0) return true;
  return Platform::IsFileLockedByOtherProcess(lock);
}

// Makes room for a new project at target: nothing there, an empty folder, or
// a folder (mask mode: a file) holding only what a project of that name
// writes, which is removed. Anything else is left in place and refused.
bool ClearForNewProject(const fs::path& target, const std::string& name, bool maskMode, std::string& why) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (!fs::exists(status)) return true;
  const std::string shown = target.string();
  if (fs::is_symlink(status)) {
    why = shown + " is a symbolic link; a project is not created through it. Choose another name or folder.";
    return false;
  }
  std::vector<fs::path> own;
  if (maskMode) {
    if (!fs::is_regular_file(status) || !StartsWith(target, kMaskFileHead)) {
      why = shown + " exists and is not a mask file; nothing was deleted. Choose another name or move it away.";
      return false;
    }
    own.push_back(target);
  } else {
    if (!fs::is_directory(status)) {
      why = shown + " exists and is not a folder; nothing was deleted. Choose another name or move it away.";
      return false;
    }
    WaitForBackup(target / (name + ".vxm"));  // nothing is deleted under a copy being written
    std::vector<std::string> foreign;
    for (const fs::directory_entry& entry : fs::directory_iterator(target, ec)) {
      if (IsOwnProjectFile(entry.path(), name)) {
        own.push_back(entry.path());
      } else {
        foreign.push_back(entry.path().filename().string());
      }
    }
    if (ec) {
      why = "the folder " + shown + " cannot be listed (" + ec.message() + "); nothing was deleted.";
      return false;
    }
    if (!foreign.empty()) {
      std::sort(foreign.begin(), foreign.end());
      std::string listed;
      for (size_t i = 0; i < foreign.size() && i < 3; ++i) listed += (i ? ", " : "") + foreign[i];
      if (foreign.size() > 3) listed += " and " + std::to_string(foreign.size() - 3) + " more";
      why = "the folder " + shown + " already holds files that are not part of a project (" + listed +
            "); nothing was deleted. Choose another project name or output folder, or move those files away.";
      return false;
    }
    if (IsHeld(RegistryKey(target / (name + ".vxg")), GetMetadataFolderPath(target, name))) {
      why = "Couldn't overwrite project, it may be opened by other instance: " + shown +
            " is open; close it there first.";
      return false;
    }
  }
  for (const fs::path& file : own) {
    fs::remove(file, ec);
    if (ec) {
      VXASSERT(false, "Couldn't overwrite project, it may be opened by other instance. Failed with error: %s",
               ec.message().c_str());
      why = file.string() + " could not be removed: " + ec.message();
      return false;
    }
  }
  return true;
}

// The file's counts and filaments join the project once: later opens keep
// the user's edits instead of adding the file's annotations again.
void ImportImarisAnnotationsOnce(ProjectImplImaris& imaris) {
  constexpr const char* kImportedKey = "imarisAnnotationsImported";
  DBAccessor db = imaris.GetDBAccessor();
  if (!db.IsOpen()) return;
  try {
    if (db.GetValue(kImportedKey, false)) return;
    imaris.ImportCountLists(imaris.GetCounts());
    imaris.ImportSWCGraph(imaris.GetSWCGraph());
    db.PutValue(kImportedKey, true);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The annotations of %s were not imported (%s)",
                      imaris.GetPathToVxgFile().string().c_str(), error.what());
  }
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
  // The name becomes a folder (or file) that an existing one of the same name
  // is deleted for: it must stay inside the given folder.
  if (!QX::FileSystem::IsPlainName(projectName)) {
    LOG_WITH_POSITION(LOG_ERROR, "Project name \"%s\" is not a plain file name; no project created.",
                      projectName.c_str());
    return handle;
  }
  const fs::path target = folder / projectName;
  std::string why;
  if (!ClearForNewProject(target, projectName, maskMode, why)) {
    LOG_WITH_POSITION(LOG_ERROR, "No project created: %s", why.c_str());
    return handle;
  }
  std::error_code ec;
  bool madeFolder = false;
  if (!maskMode) {
    madeFolder = fs::create_directories(target, ec);
    const bool ready = fs::is_directory(target, ec);
    VXASSERT(ready, "Can not create %s", target.string().c_str());
    if (!ready) return handle;  // nothing to write into
  }
  impl->SetMaskMode(maskMode);
  impl->SetPaths(maskMode ? folder : target, projectName);
  if (!maskMode) {
    // Only this project's own working folder: its files were just found to be
    // a project's and nobody holds its database.
    fs::remove_all(impl->GetDBAccessor().GetPath(), ec);
    leveldb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    options.compression = leveldb::kSnappyCompression;
    if (!impl->InitDB(options)) {
      VXASSERT(false && "impl->InitDB(options)", "Can not init DB in %s", impl->GetProjectFolder().string().c_str());
      LOG_WITH_POSITION(LOG_ERROR, "No project created in %s: its metadata database %s could not be created (%s).",
                        target.string().c_str(), impl->GetDBAccessor().GetPath().string().c_str(),
                        impl->GetDBAccessor().GetLastOpenError().c_str());
      if (madeFolder) fs::remove(target, ec);  // only when still empty
      return Project();
    }
  }
  // Read and written anywhere: a record that failed half-way is written over.
  QX::FileHandle file = OpenBlockFile(impl->GetPathToVxgFile(), QX::IFile::FILE_WRITE_UPDATE);
  if (!file.Valid())
    LOG_WITH_POSITION(LOG_ERROR, "Block file %s could not be created.", impl->GetPathToVxgFile().string().c_str());
  impl->SetFile(file.Valid() ? file : QX::FileHandle());
  if (file.Valid()) Register(RegistryKey(impl->GetPathToVxgFile()), impl->Lock());
  return handle;
}

Project OpenProject(const fs::path& path) {
  fs::path folder;
  std::string name;
  bool isImaris = false;
  const bool found = FindProjectFile(path, folder, name, isImaris);
  const fs::path key = RegistryKey(found ? folder / (name + (isImaris ? ".ims" : ".vxg")) : path);
  if (std::shared_ptr<ProjectImplInterface> open = FindOpen(key)) {
    LogMessage(LOG_INFO, "WasProjectFileOpened: %s", "Yes");
    return Project(open);
  }
  LogMessage(LOG_INFO, "WasProjectFileOpened: %s", WasProjectFileOpened(path) ? "Yes" : "No");
  if (!found) return OpenMouselight(path);
  Project handle = isImaris ? Project::CreateImaris() : Project();
  ProjectImplInterface* impl = handle.GetImpl();
  if (isImaris) {
    static_cast<ProjectImplImaris*>(impl)->Open(folder, name);
  } else {
    auto* standard = static_cast<ProjectImplStandard*>(impl);
    standard->SetPaths(folder, name);
    standard->SetFile(OpenBlockFile(standard->GetPathToVxgFile(), QX::IFile::FILE_READ_UPDATE));
  }
  Register(key, impl->Lock());
  impl->CreateIndex();
  if (!OpenProjectMetadata(*impl, impl->GetPathToVxgFile())) {
    // A project whose metadata cannot be kept must not pass for a valid one.
    LOG_WITH_POSITION(LOG_ERROR,
                      "Project %s cannot be opened: its metadata database %s %s. Close the project in the other "
                      "program, or check that the folder can be written, then open it again.",
                      impl->GetPathToVxgFile().string().c_str(), impl->GetDBAccessor().GetPath().string().c_str(),
                      IsDatabaseLockError(impl->GetDBAccessor().GetLastOpenError()) ? "is in use by another program"
                                                                            : "could not be opened");
    impl->Invalidate();
    Unregister(key, impl);
    return handle;
  }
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
    ImportImarisAnnotationsOnce(*static_cast<ProjectImplImaris*>(impl));
  }
  LogMessage(LOG_INFO, "WasProjectFileOpened: %s", WasProjectFileOpened(path) ? "Yes" : "No");
  return handle;
}

Project OpenMouselight(const fs::path& jsonPath) {
  Project handle = Project::CreateMouselight();
  auto* impl = static_cast<ProjectImplMouselight*>(handle.GetImpl());
  Register(RegistryKey(jsonPath), impl->Lock());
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
  if (!OpenMouselightMetadata(*impl)) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "MouseLight tree %s cannot be opened: its metadata database %s %s. Close it in the other "
                      "program, or check that the folder can be written, then open it again.",
                      jsonPath.string().c_str(), impl->GetDBAccessor().GetPath().string().c_str(),
                      IsDatabaseLockError(impl->GetDBAccessor().GetLastOpenError()) ? "is in use by another program"
                                                                            : "could not be opened");
    Unregister(RegistryKey(jsonPath), impl);
    return handle;
  }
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
  // The folder the project's database really uses, under the local data folder.
  return IsHeld(RegistryKey(folder / (name + (isImaris ? ".ims" : ".vxg"))), GetMetadataFolderPath(folder, name));
}

}  // namespace ProjectIO
