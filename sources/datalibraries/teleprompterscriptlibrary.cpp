/*
 * Stores named scripts as one file each, beside a list of records kept by the ScriptLibrary base.
 * ScriptFile() turns a name into a relative path, where an empty path means the name is refused,
 * and Absolute() places it in the program-data folder. Creating and renaming change the file first
 * and then hand a changed copy of the records to Commit(); if that fails, the file step is undone.
 */
#include "datalibraries/teleprompterscriptlibrary.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "datalibraries/detail/recordfile.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace fs = std::filesystem;

namespace {

fs::path Absolute(const fs::path& relative) { return QX::Location::GetFolder(QX::Location::ProgramData) / relative; }

// Does not follow symbolic links, so a dangling one still counts as existing.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

TeleprompterScriptLibrary::TeleprompterScriptLibrary()
    : ScriptLibrary(Traits{kFolder, kRecordFile, ".txt", true}) {}

// The text goes through RecordWriter, the counterpart of the RecordReader in GetScript, so both
// must keep the same layout. Callers hold m_mutex.
bool TeleprompterScriptLibrary::WriteScriptFile(const fs::path& file, const std::string& text) {
  datalibraries::detail::RecordWriter writer;
  writer.Text(text);
  const fs::path absolute = Absolute(file);
  QX::FileSystem::MkDirs(absolute.parent_path());
  if (!datalibraries::detail::ReplaceFile(absolute, writer.Bytes())) return false;
  QX::FileSystem::GrantAllUsersFilePermission(absolute);
  return true;
}

bool TeleprompterScriptLibrary::CreateScript(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path file = ScriptFile(name);
  if (file.empty()) return false;
  // The text of an existing script stays; it changes only through ReplaceScriptText.
  if (Find(name) >= 0) {
    LogMessage(LOG_WARNING, "A teleprompter script named \"%s\" exists already.", name.c_str());
    return false;
  }
  // Without this check WriteScriptFile would replace a file that the records know nothing about.
  if (Exists(Absolute(file))) {
    LOG_WITH_POSITION(LOG_WARNING, "%s exists without being listed; it is left as it is.", file.c_str());
    return false;
  }
  if (!WriteScriptFile(file, text)) return false;
  std::vector<ScriptRecord> records = m_records;
  records.push_back({file.string(), name, ""});
  // The new record was added to a copy, so after a failed commit the file just written is what
  // remains to be taken back.
  if (!Commit(std::move(records))) {
    ::unlink(Absolute(file).c_str());
    return false;
  }
  return true;
}

std::string TeleprompterScriptLibrary::GetScript(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const fs::path file = ScriptFile(name);
  // An empty result can mean a refused name, a missing or unreadable file, or a script that is
  // itself empty; callers cannot tell these apart.
  if (file.empty()) return {};
  std::string bytes;
  try {
    if (!datalibraries::detail::ReadWholeFile(Absolute(file), bytes)) {
      LogMessage(LOG_WARNING, "The teleprompter script %s is missing.", file.c_str());
      return {};
    }
    datalibraries::detail::RecordReader reader(bytes);
    return reader.Text();
  } catch (const std::exception& e) {
    LOG_WITH_POSITION(LOG_ERROR, "The teleprompter script %s cannot be read: %s", file.c_str(), e.what());
    return {};
  }
}

bool TeleprompterScriptLibrary::ReplaceScriptText(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (Find(name) < 0) return false;
  const fs::path file = ScriptFile(name);
  if (file.empty() || !WriteScriptFile(file, text)) return false;
  // Name and record stay the same, so there is nothing to commit and the change is flagged by
  // hand.
  m_isDirty = true;
  return true;
}

bool TeleprompterScriptLibrary::RenameScript(const std::string& oldName, const std::string& newName) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int at = Find(oldName);
  if (at < 0) return false;
  const fs::path to = ScriptFile(newName);
  if (to.empty()) return false;
  const fs::path from = ScriptFile(oldName);
  const fs::path fromAbsolute = from.empty() ? fs::path() : Absolute(from);
  const fs::path toAbsolute = Absolute(to);
  // The file stays put when both names lead to the same path or when the old file is missing; then
  // just the record gets the new name.
  const bool moveFile = !from.empty() && from != to && Exists(fromAbsolute);
  // RENAME_NOREPLACE makes the check and the move one step, so a file already at the new path is
  // not overwritten.
  if (moveFile &&
      ::renameat2(AT_FDCWD, fromAbsolute.c_str(), AT_FDCWD, toAbsolute.c_str(), RENAME_NOREPLACE) != 0) {
    LOG_WITH_POSITION(LOG_WARNING, "%s cannot become %s: %s", from.c_str(), to.c_str(),
                      errno == EEXIST ? "that file exists already" : "the rename failed");
    return false;
  }
  std::vector<ScriptRecord> records = m_records;
  records[at].name = newName;
  if (!Commit(std::move(records))) {
    // Moves the file back under its old name, where the unchanged record expects it.
    if (moveFile) ::rename(toAbsolute.c_str(), fromAbsolute.c_str());
    return false;
  }
  return true;
}
