/*
 * Keeps an ordered script list in memory together with its record file. ReloadLibrary fills the
 * list from the record file or, without one, from the folder. Changes are made on a copy that
 * Commit saves and then moves into m_records. Public members that touch the list take the mutex,
 * and the helpers below them must not, as std::mutex cannot be locked twice by one thread.
 * m_unreadableFile carries a failed read over to the next Save.
 */
#include "datalibraries/scriptlibrary.h"

#include <utf8.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "datalibraries/detail/recordfile.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace fs = std::filesystem;
using datalibraries::detail::RecordReader;
using datalibraries::detail::RecordWriter;

ScriptLibrary::ScriptLibrary(const Traits& traits) : m_traits(traits) {}

fs::path ScriptLibrary::Folder() const {
  return QX::Location::GetFolder(QX::Location::ProgramData) / m_traits.folder;
}

fs::path ScriptLibrary::RecordFile() const { return Folder() / m_traits.recordFile; }

bool ScriptLibrary::ReloadLibrary() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path folder = Folder();
  std::error_code error;
  // No record file is written for a missing folder, so script files put there before the first
  // save are still picked up by a later reload.
  if (!fs::is_directory(folder, error)) {
    m_records.clear();
    if (!QX::FileSystem::MkDirs(folder)) LOG_WITH_POSITION(LOG_ERROR, "The folder %s could not be made.", folder.c_str());
    return true;
  }
  std::string bytes;
  bool found = false;
  // Filled apart from m_records, so an exception halfway through the file leaves the current list
  // untouched.
  std::vector<ScriptRecord> records;
  try {
    found = datalibraries::detail::ReadWholeFile(RecordFile(), bytes);
    if (found) {
      RecordReader reader(bytes);
      // The smallest record has only empty texts, each a 4-byte length: two make 8 bytes, three
      // with the reserved text make 12.
      const size_t count = reader.Count(m_traits.reserved ? 12 : 8);
      for (size_t i = 0; i < count; ++i) {
        ScriptRecord record;
        record.name = reader.Text();
        record.path = reader.Text();
        if (m_traits.reserved) record.reserved = reader.Text();
        records.push_back(std::move(record));
      }
    }
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The script list %s cannot be read: %s", RecordFile().c_str(), e.what());
    m_unreadableFile = true;
    return false;
  }
  m_unreadableFile = false;
  if (!found) {
    // Script files put into the folder before there was a list, by name.
    std::vector<std::string> stems;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == m_traits.extension && it->is_regular_file(error))
        stems.push_back(it->path().stem().string());
    }
    std::sort(stems.begin(), stems.end());
    // The path is stored without the extension: "pythonScripts/Hello.py" becomes name "Hello" and
    // path "pythonScripts/Hello".
    for (const std::string& stem : stems) records.push_back({std::string(m_traits.folder) + "/" + stem, stem, ""});
    Save(records);
  }
  m_records = std::move(records);
  m_isDirty = true;
  return true;
}

bool ScriptLibrary::HasScript(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Find(name) >= 0;
}

std::vector<std::wstring> ScriptLibrary::GetScriptNames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::wstring> names;
  names.reserve(m_records.size());
  for (const ScriptRecord& record : m_records) {
    std::string valid;
    // Must come before the conversion, since utf8to32 throws on invalid bytes and one bad name
    // would cost the whole list.
    utf8::replace_invalid(record.name.begin(), record.name.end(), std::back_inserter(valid));
    std::wstring wide;
    utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(wide));
    names.push_back(std::move(wide));
  }
  return names;
}

bool ScriptLibrary::IncreasePosition(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Move(name, 1);
}

bool ScriptLibrary::DecreasePosition(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return Move(name, -1);
}

bool ScriptLibrary::Move(const std::string& name, int step) {
  const int at = Find(name);
  const int other = at + step;
  // The test of at is needed by itself: an unknown name gives -1, and with step 1 other would be
  // 0, a valid index. With three records, moving the last one up gives 3 and is refused.
  if (at < 0 || other < 0 || other >= static_cast<int>(m_records.size())) return false;
  std::vector<ScriptRecord> records = m_records;
  std::swap(records[at], records[other]);
  return Commit(std::move(records));
}

bool ScriptLibrary::RemoveScript(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int at = Find(name);
  if (at < 0) return false;
  std::vector<ScriptRecord> records = m_records;
  records.erase(records.begin() + at);
  // The list is saved before the script file is deleted, so a failed save leaves both the entry
  // and its file.
  if (!Commit(std::move(records))) return false;
  // A name that is no file name (read from a damaged list) deletes nothing.
  const fs::path file = ScriptFile(name);
  if (!file.empty()) QX::FileSystem::Delete(file, QX::Location::ProgramData);
  return true;
}

bool ScriptLibrary::GetIsDirty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_isDirty;
}

void ScriptLibrary::SetIsDirty(bool dirty) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_isDirty = dirty;
}

int ScriptLibrary::Find(const std::string& name) const {
  for (size_t i = 0; i < m_records.size(); ++i) {
    if (m_records[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

fs::path ScriptLibrary::ScriptFile(const std::string& name) const {
  const std::string fileName = name + m_traits.extension;
  if (!QX::FileSystem::IsPlainName(fileName) || !QX::FileSystem::IsPlainName(name)) {
    LOG_WITH_POSITION(LOG_WARNING, "A script is named by one plain file name, not \"%s\".", name.c_str());
    return {};
  }
  return fs::path(m_traits.folder) / fileName;
}

bool ScriptLibrary::Save(const std::vector<ScriptRecord>& records) {
  RecordWriter writer;
  writer.Count(records.size());
  for (const ScriptRecord& record : records) {
    writer.Text(record.name);
    writer.Text(record.path);
    if (m_traits.reserved) writer.Text(record.reserved);
  }
  const fs::path file = RecordFile();
  QX::FileSystem::MkDirs(file.parent_path());
  // Must happen before ReplaceFile, whose rename would overwrite the unreadable file. Clearing the
  // flag keeps the next save from setting aside the good file written now.
  if (m_unreadableFile) {
    datalibraries::detail::SetDamagedFileAside(file);
    m_unreadableFile = false;
  }
  return datalibraries::detail::ReplaceFile(file, writer.Bytes());
}

bool ScriptLibrary::Commit(std::vector<ScriptRecord> records) {
  // Returning here keeps m_records and the dirty flag as they were, so callers need no undo.
  if (!Save(records)) return false;
  m_records = std::move(records);
  m_isDirty = true;
  return true;
}
