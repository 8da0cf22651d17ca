#include "datalibraries/volumelibrary.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/swcmanager/detail/filereplace.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/location.h"

namespace {

std::filesystem::path IndexPath() {
  return QX::Location::GetFolder(QX::Location::ProgramData) / VolumeLibrary::kIndexFile;
}

std::string AsText(const Json::Value& value, const char* key) {
  const Json::Value& member = value[key];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

std::string VolumeLibrary::LibraryEntry::GetTypeString() const {
  if (type == DENSE) return "dense";
  if (type == SPARSE) return "sparse";
  return "";
}

std::string VolumeLibrary::GetFilePath() const { return IndexPath().string(); }

void VolumeLibrary::InitLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::filesystem::path path = IndexPath();
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return;
  std::filesystem::create_directories(path.parent_path(), error);
  if (SWCP::detail::ReplaceFileContent(path.string(), "{}") != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "Could not create the volume library at %s", path.string().c_str());
  }
}

void VolumeLibrary::ReloadLibrary() {
  InitLibrary();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ifstream file(IndexPath(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    const bool parsed = QX::ParseJson(builder, text.str(), root, &errors);
    m_entries.clear();
    m_hashes.clear();
    m_folders.clear();
    m_syncedFolders.clear();
    if (!parsed || !root.isObject()) {
      LOG_WITH_POSITION(LOG_WARNING, "Failed to parse volume library: %s", errors.c_str());
      return;
    }
    for (const Json::Value& folder : root["Folders"]) {
      if (folder.isString()) m_folders.push_back(folder.asString());
    }
    const Json::Value& hashes = root["Hashes"];
    if (hashes.isObject()) {
      for (const std::string& hash : hashes.getMemberNames()) {
        if (hashes[hash].isString()) m_hashes[hash] = hashes[hash].asString();
      }
    }
    const Json::Value& projects = root["Projects"];
    if (projects.isObject()) {
      for (const std::string& key : projects.getMemberNames()) {
        const Json::Value& object = projects[key];
        if (!object.isObject()) continue;
        LibraryEntry entry;
        entry.name = AsText(object, "name");
        entry.path = AsText(object, "path");
        entry.displayPath = AsText(object, "displayPath");
        entry.type = AsText(object, "type") == "sparse" ? SPARSE : DENSE;
        entry.voxelSize = AsText(object, "voxelSize");
        entry.grade = object["grade"].isInt() ? object["grade"].asInt() : 0;
        entry.thumbnail = AsText(object, "thumbnail");
        entry.notes = AsText(object, "notes");
        entry.mandatory = object["mandatory"].isBool() && object["mandatory"].asBool();
        entry.local = !object["local"].isBool() || object["local"].asBool();
        entry.creationDate = AsText(object, "creationDate");
        entry.dataType = AsText(object, "dataType");
        m_entries[entry.name] = entry;
      }
    }
    for (const Json::Value& folder : root["SyncedFolders"]) {
      if (folder.isString()) m_syncedFolders.push_back(folder.asString());
    }
  }
  SaveLibrary();
}

bool VolumeLibrary::SaveLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Json::Value root(Json::objectValue);
  root["Projects"] = Json::Value(Json::nullValue);
  root["Version"] = "1.2";
  for (const auto& [hash, name] : m_hashes) root["Hashes"][hash] = name;
  root["Folders"] = Json::Value(Json::arrayValue);
  for (const std::string& folder : m_folders) root["Folders"].append(folder);
  root["SyncedFolders"] = Json::Value(Json::arrayValue);
  for (const std::string& folder : m_syncedFolders) root["SyncedFolders"].append(folder);
  for (const auto& [name, entry] : m_entries) {
    Json::Value& object = root["Projects"][name];
    object["name"] = name;
    object["path"] = entry.path;
    object["displayPath"] = entry.displayPath;
    object["type"] = entry.GetTypeString();
    object["voxelSize"] = entry.voxelSize;
    object["grade"] = entry.grade;
    object["thumbnail"] = entry.thumbnail;
    object["notes"] = entry.notes;
    object["mandatory"] = entry.mandatory;
    object["local"] = entry.local;
    object["creationDate"] = entry.creationDate;
    object["dataType"] = entry.dataType;
  }
  const std::string text = Json::StyledWriter().write(root);
  const std::filesystem::path path = IndexPath();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (SWCP::detail::ReplaceFileContent(path.string(), text) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "Could not save the volume library to %s", path.string().c_str());
    return false;
  }
  return true;
}

std::vector<VolumeLibrary::LibraryEntry> VolumeLibrary::GetLibraryEntries() const {
  std::vector<LibraryEntry> entries;
  entries.reserve(m_entries.size());
  for (const auto& [name, entry] : m_entries) entries.push_back(entry);
  return entries;
}

VolumeLibrary::LibraryEntry VolumeLibrary::GetEntry(const std::string& name) const {
  const auto found = m_entries.find(name);
  return found == m_entries.end() ? LibraryEntry() : found->second;
}

VolumeLibrary::LibraryEntry VolumeLibrary::GetEntryFromPath(const std::string& path) const {
  for (const auto& [name, entry] : m_entries) {
    if (entry.path == path) return entry;
  }
  return LibraryEntry();
}

bool VolumeLibrary::HasProjectFile(const std::string& path) const { return !GetEntryFromPath(path).name.empty(); }

VolumeLibrary::LibraryEntry VolumeLibrary::GetProjectByHash(const std::string& hash) const {
  const auto found = m_hashes.find(hash);
  return found == m_hashes.end() ? LibraryEntry() : GetEntry(found->second);
}

std::string VolumeLibrary::GetHashByProject(const std::string& name) const {
  for (const auto& [hash, project] : m_hashes) {
    if (project == name) return hash;
  }
  return "";
}

void VolumeLibrary::PutEntry(const LibraryEntry& entry, const std::string& hash, bool save) {
  if (entry.name.empty()) return;
  m_entries[entry.name] = entry;
  if (!hash.empty()) m_hashes[hash] = entry.name;
  if (save) {
    SaveLibrary();
    ReloadLibrary();
  }
}

void VolumeLibrary::TriggerRemoteProjectOpenedCallback(const std::string& name) const {
  if (m_remoteProjectOpened) m_remoteProjectOpened(name.c_str());
}

void VolumeLibrary::NoteProjectOpened(const std::string& path, const std::string& creationDate,
                                      const std::string& dataType) {
  LibraryEntry entry = GetEntryFromPath(path);
  if (entry.name.empty()) return;
  if (!entry.local) TriggerRemoteProjectOpenedCallback(entry.name);
  if (entry.creationDate == creationDate && entry.dataType == dataType) return;
  entry.creationDate = creationDate;
  entry.dataType = dataType;
  PutEntry(entry, "", true);
}
