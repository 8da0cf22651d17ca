/*
 * Loads the project list from its JSON index into maps, changes the maps on request and writes
 * them back as one whole file. A reload runs in a fixed order: InitLibrary makes sure an index
 * exists, the text is parsed into the maps, AddMandatoryProjects fills gaps, and SaveLibrary
 * writes if needed. Two members tie the steps together: m_loaded must be true before anything is
 * written, and m_savedTextHash tells this object's own text from a file changed elsewhere.
 * InitLibrary and SaveLibrary lock the non-recursive mutex themselves, so neither may be called
 * while it is held.
 */
#include "datalibraries/volumelibrary.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/swcmanager/detail/filereplace.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/csharpcallback.h"
#include "qxframework/qxcommon/jsonparse.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace {

namespace fs = std::filesystem;

fs::path LibraryFile(const std::string& name) {
  return QX::Location::GetFolder(QX::Location::ProgramData) / name;
}

fs::path IndexPath() { return LibraryFile(VolumeLibrary::kIndexFile); }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Opening at the end makes tellg the file's size, so the text is allocated once and read in one
// call. A file that shrinks in between gives a short gcount and fails. An empty file succeeds with
// an empty text, which callers must expect.
bool ReadWholeFile(const fs::path& path, std::string& text) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  const std::streamoff size = file.tellg();
  if (size < 0) return false;
  text.assign(static_cast<size_t>(size), '\0');
  file.seekg(0);
  file.read(text.data(), size);
  return file.gcount() == size;
}

// The index and its copies hold the user's paths and notes: 0600 in a 0700
// folder, replaced through a synced temporary file.
bool WritePrivateFile(const fs::path& path, const std::string& text) {
  QX::FileSystem::MkDirs(path.parent_path());
  struct stat existing {};
  // lstat does not follow a link, so a symbolic link at the path is not a regular file here and
  // the mode of its target is left alone. An existing file of mode 0644 is narrowed to 0600 before
  // the new text is written; a missing file fails lstat and skips the step.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && (existing.st_mode & 07777) != 0600) {
    ::chmod(path.c_str(), 0600);
  }
  return SWCP::detail::ReplaceFileContent(path.string(), text) == SWCP::detail::WriteResult::Written;
}

// Moves a file without replacing what is at the destination.
bool MoveWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the no-replace rename. Another
  // error, such as EEXIST for a taken destination, is the final answer, and errno stays set for
  // the caller's message.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: check first.
  std::error_code error;
  // symlink_status looks at the link itself, so even a dangling link counts as a taken
  // destination.
  if (fs::exists(fs::symlink_status(to, error))) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// The standard block file leaves its hash as NUL characters: the text ends
// at the first of them.
std::string HashText(const std::string& hash) { return hash.substr(0, hash.find('\0')); }

// Stores the citation in the project's metadata; false when the project
// cannot be opened or its metadata not written.
bool StoreCitation(const std::string& projectPath, const std::string& citation) {
  std::error_code error;
  // The cheap checks run first, so a missing file or one that is no project is never opened. The
  // caller then keeps the citation in m_pendingCitations.
  if (projectPath.empty() || !fs::is_regular_file(projectPath, error) || !ProjectIO::IsAProjectFile(projectPath)) {
    return false;
  }
  ProjectIO::Project project = ProjectIO::OpenProject(projectPath);
  if (project.GetStatus() != ProjectIO::PS_VALID) return false;
  ProjectIO::DBAccessor db = project.GetDBAccessor();
  // The result is kept in a variable so that the project is closed on success and failure alike
  // before returning.
  const bool stored = db.IsOpen() && db.PutString("citation", citation);
  project.Close();
  return stored;
}

// Reads members of the index, logging each one of an unexpected type; such
// a member is skipped and the load counts as damaged.
class IndexReader {
 public:
  bool damaged = false;

  // Null or absent: nothing (false); another type: logged.
  bool Has(const Json::Value* member, bool isRightType, const std::string& where, const char* expected) {
    if (!member || member->isNull()) return false;
    if (isRightType) return true;
    LogMessage(LOG_WARNING, "The volume library's member %s is not %s; it is skipped.", where.c_str(), expected);
    damaged = true;
    return false;
  }
  // Unlike the non-const operator[], find does not insert an absent key; it returns a null
  // pointer.
  static const Json::Value* Find(const Json::Value& object, const char* key) {
    return object.find(key, key + std::strlen(key));
  }
  std::string Text(const Json::Value& object, const char* key, const std::string& where) {
    const Json::Value* member = Find(object, key);
    return Has(member, member && member->isString(), where + "." + key, "a text") ? member->asString() : std::string();
  }
  int32_t Int(const Json::Value& object, const char* key, const std::string& where) {
    const Json::Value* member = Find(object, key);
    return Has(member, member && member->isInt(), where + "." + key, "an integer") ? member->asInt() : 0;
  }
  bool Bool(const Json::Value& object, const char* key, bool fallback, const std::string& where) {
    const Json::Value* member = Find(object, key);
    return Has(member, member && member->isBool(), where + "." + key, "true or false") ? member->asBool() : fallback;
  }
  // A bad element is dropped and the rest keep their order: ["A", 5, "B"] gives "A" and "B", logs
  // "[1]" and sets damaged.
  std::vector<std::string> Texts(const Json::Value& value, const std::string& where) {
    std::vector<std::string> texts;
    if (!Has(&value, value.isArray(), where, "a list")) return texts;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (Has(&value[i], value[i].isString(), where + "[" + std::to_string(i) + "]", "a text")) {
        texts.push_back(value[i].asString());
      }
    }
    return texts;
  }
};

}  // namespace

// The empty text does not survive a round trip: ReloadLibrary reads everything but "sparse" as
// DENSE, so an entry saved with type 7 comes back as dense.
std::string VolumeLibrary::LibraryEntry::GetTypeString() const {
  if (type == DENSE) return "dense";
  if (type == SPARSE) return "sparse";
  return "";
}

std::string VolumeLibrary::GetFilePath() {
  InitLibrary();
  return IndexPath().string();
}

// Makes the index file when there is none, from the newest older index found or as "{}". It only
// prepares the file; the parsing is left to ReloadLibrary.
void VolumeLibrary::InitLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_convertOldLayout = false;
  const fs::path path = IndexPath();
  std::error_code error;
  if (fs::is_regular_file(path, error)) return;
  // What stands here is no regular file, for example a directory or a dangling link. It must not
  // be written over, and the reading that follows reports its own failure.
  if (fs::exists(fs::symlink_status(path, error))) {
    LOG_WITH_POSITION(LOG_WARNING, "The volume library %s is not a file; it is left as it is.", path.c_str());
    return;
  }
  // An older release's index is taken over by copy; it stays where it is.
  std::string text = "{}";
  bool oldest = false;
  // The newer of the two names comes first, and the first one present wins; the other is then not
  // looked at.
  for (const char* older : {kOlderIndexFile, kOldestIndexFile}) {
    const fs::path olderPath = LibraryFile(older);
    if (!fs::is_regular_file(olderPath, error)) continue;
    if (!ReadWholeFile(olderPath, text)) {
      LOG_WITH_POSITION(LOG_ERROR, "The older volume library %s could not be read.", olderPath.c_str());
      // Returning without an index keeps the takeover possible: had "{}" been written here, the
      // next call would find a regular file and stop before reaching the older one.
      return;
    }
    oldest = std::strcmp(older, kOldestIndexFile) == 0;
    break;
  }
  if (!WritePrivateFile(path, text)) {
    LOG_WITH_POSITION(LOG_ERROR, "Could not create the volume library at %s", path.c_str());
    return;
  }
  // Set only once the copy is on disk. ReloadLibrary reads it to know that the index text is still
  // in the oldest layout.
  m_convertOldLayout = oldest;
}

void VolumeLibrary::ReloadLibrary() {
  // Must come before the block below, which takes the same mutex.
  InitLibrary();
  uint64_t textHash = 0;
  bool citationsMoved = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Everything is emptied before the file is read, so a reload that fails early leaves an empty
    // library rather than the former entries. m_loaded stays false on each early return, which
    // blocks SaveLibrary.
    m_entries.clear();
    m_hashes.clear();
    m_folders.clear();
    m_syncedFolders.clear();
    m_pendingCitations.clear();
    m_loaded = false;

    const fs::path path = IndexPath();
    std::string text;
    if (!ReadWholeFile(path, text)) {
      LOG_WITH_POSITION(LOG_WARNING, "The volume library %s could not be read; it is not saved over.", path.c_str());
      return;
    }
    // Taken from the raw bytes before parsing, so it can be compared with the hash SaveLibrary
    // took of the text it wrote.
    textHash = XXH3_64bits(text.data(), text.size());
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    if (!QX::ParseJson(builder, text, root, &errors) || !root.isObject()) {
      if (errors.empty()) errors = "the document is not a JSON object";
      LOG_WITH_POSITION(LOG_WARNING, "Failed to parse volume library: %s", errors.c_str());
      // Saves are refused from now on; the copy survives whatever happens
      // to the index later.
      const fs::path copy = path.string() + ".corrupt";
      if (WritePrivateFile(copy, text)) {
        LogMessage(LOG_WARNING, "The volume library is kept as it is, with a copy in %s; it is not saved over.",
                   copy.c_str());
      } else {
        LOG_WITH_POSITION(LOG_ERROR, "The damaged volume library could not be copied to %s", copy.c_str());
      }
      return;
    }

    // A root of {"A": {...}} becomes {"Projects": {"A": {...}}, "Folders": [], "Version": "1.0"},
    // so the code below has to read only one layout.
    if (m_convertOldLayout) {
      // The oldest layout is the map of entries itself.
      Json::Value converted(Json::objectValue);
      converted["Projects"] = root;
      converted["Folders"] = Json::Value(Json::arrayValue);
      converted["Version"] = "1.0";
      root.swap(converted);
    }
    const Json::Value* versionMember = IndexReader::Find(root, "Version");
    std::string version = "1.0";
    // A version that is not a text, such as the number 1.2, becomes "?", which matches no known
    // version and is refused below. An absent or null one counts as "1.0".
    if (versionMember && !versionMember->isNull()) version = versionMember->isString() ? versionMember->asString() : "?";
    if (version != "1.0" && version != "1.1" && version != "1.2") {
      LOG_WITH_POSITION(LOG_WARNING,
                        "The volume library %s has the version \"%s\", which this release does not read; it is "
                        "kept as it is and not saved over.",
                        path.c_str(), version.c_str());
      return;
    }
    // Before version 1.2 every folder hung under a top folder "Library".
    const bool convert = version == "1.1" || m_convertOldLayout;

    IndexReader reader;
    // The non-const operator[] adds a null member when the key is absent. That touches only this
    // parsed copy, and the reader takes null as nothing, so an index without folders is not
    // damaged.
    for (std::string folder : reader.Texts(root["Folders"], "Folders")) {
      if (convert && folder == "Library") continue;
      // The prefix with its backslash is 8 characters: "Library\Lungs" becomes "Lungs".
      if (convert && StartsWith(folder, "Library\\")) folder.erase(0, 8);
      m_folders.push_back(std::move(folder));
    }
    const Json::Value& hashes = root["Hashes"];
    if (reader.Has(&hashes, hashes.isObject(), "Hashes", "an object")) {
      for (auto it = hashes.begin(); it != hashes.end(); ++it) {
        if (reader.Has(&*it, it->isString(), "Hashes." + it.name(), "a text")) m_hashes[it.name()] = it->asString();
      }
    }
    const Json::Value& projects = root["Projects"];
    if (reader.Has(&projects, projects.isObject(), "Projects", "an object")) {
      for (auto it = projects.begin(); it != projects.end(); ++it) {
        const std::string where = "Projects." + it.name();
        if (!reader.Has(&*it, it->isObject(), where, "an object")) continue;
        const Json::Value& object = *it;
        LibraryEntry entry;
        entry.name = reader.Text(object, "name", where);
        entry.path = reader.Text(object, "path", where);
        entry.displayPath = reader.Text(object, "displayPath", where);
        if (convert) {
          // The name and its separator go in two steps: "Library\Lungs" becomes "\Lungs" and then
          // "Lungs". A bare "Library" becomes the empty text, the top level.
          const size_t library = entry.displayPath.find("Library");
          if (library != std::string::npos) entry.displayPath.erase(library, 7);
          if (StartsWith(entry.displayPath, "\\")) entry.displayPath.erase(0, 1);
        }
        entry.type = reader.Text(object, "type", where) == "sparse" ? SPARSE : DENSE;
        entry.voxelSize = reader.Text(object, "voxelSize", where);
        entry.grade = reader.Int(object, "grade", where);
        entry.thumbnail = reader.Text(object, "thumbnail", where);
        entry.notes = reader.Text(object, "notes", where);
        entry.mandatory = reader.Bool(object, "mandatory", false, where);
        entry.local = reader.Bool(object, "local", true, where);
        entry.creationDate = reader.Text(object, "creationDate", where);
        entry.dataType = reader.Text(object, "dataType", where);
        // An older release kept the citation here; it belongs to the project.
        const std::string citation = reader.Text(object, "citation", where);
        if (!citation.empty()) {
          // A stored citation leaves the index only when the index is written again, hence
          // citationsMoved, which forces the save at the end. One that could not be stored is kept
          // in the map, and SaveLibrary writes it back for the next load to retry.
          if (StoreCitation(entry.path, citation)) {
            citationsMoved = true;
            m_pendingCitations.erase(entry.name);
          } else {
            LogMessage(LOG_WARNING,
                       "The citation of the library entry %s stays in the library: its project %s could not be "
                       "opened.",
                       entry.name.c_str(), entry.path.c_str());
            m_pendingCitations[entry.name] = citation;
          }
        } else {
          // Matters when two members carry the same "name": the later entry replaces the earlier
          // one, and a citation left pending by the earlier one must not stay attached to it.
          m_pendingCitations.erase(entry.name);
        }
        // The key is the entry's own "name", not the name of its JSON member, and the last of
        // several equal names wins. The subscript copies the key before the assignment moves the
        // entry.
        m_entries[entry.name] = std::move(entry);
      }
    }
    m_syncedFolders = reader.Texts(root["SyncedFolders"], "SyncedFolders");
    if (reader.damaged) {
      LOG_WITH_POSITION(LOG_WARNING,
                        "The volume library %s holds members this release does not read; it is kept as it is and "
                        "not saved over.",
                        path.c_str());
      // Leaves the entries that could be read visible, but with m_loaded false, so a save cannot
      // drop the skipped members from the file.
      return;
    }
    m_loaded = true;
  }
  // Runs after the block has released the mutex, because SaveLibrary takes it again.
  const bool added = AddMandatoryProjects();
  // The text this object wrote last needs no second write.
  if (added || citationsMoved || textHash != m_savedTextHash) SaveLibrary();
}

// Builds the whole document from the maps each time; there is no partial update. Callers must not
// hold the mutex.
bool VolumeLibrary::SaveLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path path = IndexPath();
  if (!m_loaded) {
    LOG_WITH_POSITION(LOG_WARNING, "The volume library was not saved: its index %s did not load.", path.c_str());
    return false;
  }
  Json::Value root(Json::objectValue);
  // The null turns into an object when the first entry is added below. With no entries it is saved
  // as null, which the reader accepts as an absent member.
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
    const auto citation = m_pendingCitations.find(name);
    // Keeps a citation that no project has taken yet; leaving it out would lose it, since the
    // index holds the only copy this library knows.
    if (citation != m_pendingCitations.end()) object["citation"] = citation->second;
  }
  const std::string text = Json::StyledWriter().write(root);
  if (!WritePrivateFile(path, text)) {
    LOG_WITH_POSITION(LOG_ERROR, "Could not save the volume library to %s", path.c_str());
    return false;
  }
  // Updated only after a successful write, so it describes text that reached the file. After a
  // failed write it still matches the earlier text.
  m_savedTextHash = XXH3_64bits(text.data(), text.size());
  return true;
}

void VolumeLibrary::ReloadAfterSave() {
  bool unchanged = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    // A file that cannot be read counts as changed and leads to the full reload, which reports the
    // failure.
    unchanged = ReadWholeFile(IndexPath(), text) && XXH3_64bits(text.data(), text.size()) == m_savedTextHash;
  }
  if (!unchanged) {
    ReloadLibrary();
  } else if (AddMandatoryProjects()) {
    // Saves directly instead of going through this method again, so a newly found project costs
    // one more write and cannot start a loop.
    SaveLibrary();
  }
}

// Changes only the maps; the caller decides whether to save. It does not take the mutex.
bool VolumeLibrary::AddMandatoryProjects() {
  const fs::path folder = LibraryFile(kMandatoryFolder);
  std::error_code error;
  if (!fs::is_directory(folder, error)) return false;
  std::vector<std::string> names;
  QX::FileSystem::GetFileList((folder / "*.vxg").string(), names, false);
  bool added = false;
  for (const std::string& name : names) {
    const fs::path file = folder / name;
    const std::string stem = file.stem().string();
    // The stem is the entry's name: "atlas.vxg" is listed as "atlas". An entry of that name wins
    // whatever its path, so changes to a mandatory entry survive later loads.
    if (stem.empty() || HasEntry(stem)) continue;
    if (!fs::is_regular_file(file, error) || !ProjectIO::IsAProjectFile(file)) {
      LogMessage(LOG_WARNING, "The mandatory file %s is not a project; it is not listed.", file.c_str());
      continue;
    }
    ProjectIO::Project project = ProjectIO::OpenProject(file);
    if (project.GetStatus() != ProjectIO::PS_VALID) {
      LogMessage(LOG_WARNING, "The mandatory project %s could not be opened; it is not listed.", file.c_str());
      continue;
    }
    LibraryEntry entry;
    entry.name = stem;
    entry.type = DENSE;
    entry.path = file.string();
    entry.mandatory = true;
    // The date, data type and hash have to be read before the project is closed below.
    entry.creationDate = project.GetProjectCreationTime();
    entry.dataType = ProjectIO::GetDataTypeAsString(project.GetDataType());
    const std::string hash = HashText(project.GetProjectHash());
    project.Close();
    m_entries[stem] = entry;
    if (!hash.empty()) m_hashes[hash] = stem;
    added = true;
  }
  return added;
}

std::vector<VolumeLibrary::LibraryEntry> VolumeLibrary::GetLibraryEntries() const {
  std::vector<LibraryEntry> entries;
  entries.reserve(m_entries.size());
  for (const auto& [name, entry] : m_entries) entries.push_back(entry);
  return entries;
}

// The visitor gets references into the map and must not remove entries: erasing the current one
// would invalidate the loop's iterator.
void VolumeLibrary::ForEachEntry(const std::function<void(const LibraryEntry&)>& visit) const {
  for (const auto& [name, entry] : m_entries) visit(entry);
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

bool VolumeLibrary::HasProjectFile(const std::string& path) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& pair) { return pair.second.path == path; });
}

// Two lookups, hash to name and name to entry; if either finds nothing, the result is a default
// entry.
VolumeLibrary::LibraryEntry VolumeLibrary::GetProjectByHash(const std::string& hash) const {
  const auto found = m_hashes.find(hash);
  return found == m_hashes.end() ? LibraryEntry() : GetEntry(found->second);
}

// The map is keyed by hash, so this is a linear search; if several hashes lead to the project, the
// first in hash order is returned.
std::string VolumeLibrary::GetHashByProject(const std::string& name) const {
  for (const auto& [hash, project] : m_hashes) {
    if (project == name) return hash;
  }
  return "";
}

void VolumeLibrary::AddFolder(const std::string& folder, bool synced, bool save) {
  if (folder.empty()) {
    LogMessage(LOG_WARNING, "A library folder needs a name; none was added.");
    return;
  }
  // Takes out an earlier listing so that the folder appears once, at the end. Listed folders
  // inside it go too, while entries stay because removeEntries is false. The last false leaves the
  // saving to this method.
  DeleteFolder(folder, false, synced, false);
  Folders(synced).push_back(folder);
  AddMandatoryProjects();
  if (save) SaveLibrary();
}

void VolumeLibrary::DeleteFolder(const std::string& folder, bool removeEntries, bool synced, bool save) {
  // The empty text is the top level, not a folder.
  if (folder.empty()) {
    LogMessage(LOG_WARNING, "A library folder needs a name; none was deleted.");
    return;
  }
  // The added backslash limits the match to whole levels: for "Lung", "Lung\Left" is inside but
  // "Lungs" is not.
  const std::string inside = folder + "\\";
  std::vector<std::string>& list = Folders(synced);
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::string& item) { return item == folder || StartsWith(item, inside); }),
             list.end());
  if (removeEntries) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      LibraryEntry& entry = it->second;
      if (entry.displayPath != folder && !StartsWith(entry.displayPath, inside)) {
        // Mandatory entries stay because their file would bring them back at the next
        // AddMandatoryProjects anyway; an empty displayPath shows them at the top level.
        ++it;
      } else if (!synced && entry.mandatory) {
        entry.displayPath.clear();
        ++it;
      } else {
        // Must precede the erase, which destroys the key that it->first refers to. The erase then
        // returns the next entry, so the loop does not advance by itself.
        m_pendingCitations.erase(it->first);
        it = m_entries.erase(it);
      }
    }
  }
  if (save) SaveLibrary();
}

void VolumeLibrary::UpdateFolder(const std::string& oldFolder, const std::string& newFolder, bool synced) {
  std::vector<std::string>& list = Folders(synced);
  if (newFolder.empty() || Contains(list, newFolder)) return;
  if (!Contains(list, oldFolder)) {
    LogMessage(LOG_WARNING, "The library folder %s is not listed; nothing was renamed.", oldFolder.c_str());
    return;
  }
  const std::string inside = oldFolder + "\\";
  const auto rename = [&](std::string& path) {
    // Swaps only the leading part: renaming "A" to "C" turns "A\B" into "C" plus "\B". For the
    // folder itself the remainder is empty.
    if (path == oldFolder || StartsWith(path, inside)) path = newFolder + path.substr(oldFolder.size());
  };
  for (std::string& folder : list) rename(folder);
  // An entry does not record which list its folder belongs to, so matching entries are renamed
  // whichever list was chosen.
  for (auto& [name, entry] : m_entries) rename(entry.displayPath);
  SaveLibrary();
}

VolumeLibrary::LibraryEntry VolumeLibrary::CreateEntryFromPath(const std::string& path, const std::string& name,
                                                               const std::string& folder, bool synced) {
  LibraryEntry entry;
  entry.path = path;
  entry.name = name;
  entry.displayPath = folder;
  // A new folder is listed and saved at once, although the entry itself is stored only by a later
  // PutEntry. A folder already listed causes no write.
  if (!folder.empty() && !Contains(Folders(synced), folder)) {
    DeleteFolder(folder, false, synced, false);
    Folders(synced).push_back(folder);
    AddMandatoryProjects();
    SaveLibrary();
  }
  return entry;
}

// An entry of the same name is replaced, and a hash known already is pointed at this entry. An
// empty hash leaves the existing hashes as they are.
void VolumeLibrary::PutEntry(const LibraryEntry& entry, const std::string& hash, bool save) {
  if (entry.name.empty()) return;
  m_entries[entry.name] = entry;
  if (!hash.empty()) m_hashes[hash] = entry.name;
  // A save that did not happen keeps the change here: the reload would
  // bring back the file's older state.
  if (save && SaveLibrary()) ReloadAfterSave();
}

// The name must be the caller's own text, not a reference into the stored entry, because it is
// read again after the entry is gone.
void VolumeLibrary::DeleteEntry(const std::string& name) {
  VXASSERT(HasEntry(name), "No such entry in the volume library: %s", name.c_str());
  m_entries.erase(name);
  m_pendingCitations.erase(name);
  for (auto it = m_hashes.begin(); it != m_hashes.end(); ++it) {
    if (it->second == name) {
      m_hashes.erase(it);
      // Erasing makes the iterator invalid, so the loop has to end here.
      break;
    }
  }
  if (SaveLibrary()) ReloadAfterSave();
}

// All checks come before the first file is moved, then the block file, the metadata archive and
// finally the maps change. An early return therefore leaves the entry as it was.
std::string VolumeLibrary::RenameEntry(const std::string& newName, const std::string& projectPath) {
  auto found = std::find_if(m_entries.begin(), m_entries.end(),
                            [&](const auto& pair) { return pair.second.path == projectPath; });
  if (found == m_entries.end()) return "";
  if (!QX::FileSystem::IsPlainName(newName)) {
    LogMessage(LOG_WARNING, "A project is renamed to one plain file name, not \"%s\".", newName.c_str());
    return "";
  }
  // The entry's own current name is allowed, for a project whose file name differs from its entry
  // name.
  if (newName != found->first && HasEntry(newName)) {
    LogMessage(LOG_WARNING, "The project was not renamed: the library has an entry %s already.", newName.c_str());
    return "";
  }
  // Without a loaded index SaveLibrary would refuse, and the file on disk would go on naming a
  // path that no longer exists.
  if (!m_loaded) {
    LogMessage(LOG_WARNING, "The project was not renamed: the volume library's index did not load.");
    return "";
  }
  const fs::path oldPath(projectPath);
  // An Imaris file is read in place: it keeps its name.
  const bool inPlace = projectPath.size() >= 3 && projectPath.compare(projectPath.size() - 3, 3, "ims") == 0;
  const fs::path newPath = inPlace ? oldPath : oldPath.parent_path() / (newName + ".vxg");
  // Equal paths, for an "ims" file or a file that has the new name already, skip all moving; only
  // the entry changes.
  if (newPath != oldPath) {
    if (ProjectIO::WasProjectFileOpened(oldPath)) {
      LogMessage(LOG_WARNING, "The project %s is open; it was not renamed.", projectPath.c_str());
      return "";
    }
    if (!MoveWithoutReplacing(oldPath, newPath)) {
      LogMessage(LOG_WARNING, "The project %s could not be renamed to %s: %s", projectPath.c_str(), newPath.c_str(),
                 std::strerror(errno));
      return "";
    }
    // The metadata archive follows its block file, or the block file goes back.
    const fs::path oldMeta = fs::path(oldPath).replace_extension(".vxm");
    const fs::path newMeta = fs::path(newPath).replace_extension(".vxm");
    std::error_code error;
    if (fs::exists(fs::symlink_status(oldMeta, error)) && !MoveWithoutReplacing(oldMeta, newMeta)) {
      // Saved now because moving the block file back can overwrite errno before the message is
      // made.
      const int reason = errno;
      if (!MoveWithoutReplacing(newPath, oldPath)) {
        LOG_WITH_POSITION(LOG_ERROR, "The project's block file stays at %s; its metadata stays at %s.",
                          newPath.c_str(), oldMeta.c_str());
      }
      LogMessage(LOG_WARNING, "The project metadata %s could not be renamed to %s: %s", oldMeta.c_str(),
                 newMeta.c_str(), std::strerror(reason));
      return "";
    }
  }
  // A copy, since the stored entry is erased before the new one is put in.
  LibraryEntry renamed = found->second;
  renamed.path = newPath.string();
  renamed.name = newName;
  renamed.mandatory = false;
  const auto citation = m_pendingCitations.find(found->first);
  // The citation is copied out and its old key removed while found is still valid; it is filed
  // under the new name after the entry has moved.
  std::string pendingCitation = citation == m_pendingCitations.end() ? "" : citation->second;
  if (citation != m_pendingCitations.end()) m_pendingCitations.erase(citation);
  m_entries.erase(found);
  m_entries[newName] = renamed;
  if (!pendingCitation.empty()) m_pendingCitations[newName] = pendingCitation;
  const std::string oldStem = oldPath.stem().string();
  for (auto& [hash, project] : m_hashes) {
    if (project == oldStem) {
      project = newName;
      break;
    }
  }
  SaveLibrary();
  return renamed.path;
}

void VolumeLibrary::TriggerRemoteProjectOpenedCallback(const std::string& name) const {
  if (m_remoteProjectOpenedCallback) m_remoteProjectOpenedCallback->PerformVoidCallbackStringArg(name);
}

void VolumeLibrary::NoteProjectOpened(const std::string& path, const std::string& creationDate,
                                      const std::string& dataType) {
  LibraryEntry entry = GetEntryFromPath(path);
  // An entry without a name is the default one returned for an unlisted path.
  if (entry.name.empty()) return;
  // Comes before the comparison below, so the front end hears of each opening, even when nothing
  // needs saving.
  if (!entry.local) TriggerRemoteProjectOpenedCallback(entry.name);
  // Without this, each opening of a project would rewrite the index.
  if (entry.creationDate == creationDate && entry.dataType == dataType) return;
  entry.creationDate = creationDate;
  entry.dataType = dataType;
  PutEntry(entry, "", true);
}
