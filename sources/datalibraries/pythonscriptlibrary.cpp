/*
 * Fits the shared script list to Python files and appends scripts by committing an extended copy
 * of the list under the mutex.
 */
#include "datalibraries/pythonscriptlibrary.h"

PythonScriptLibrary::PythonScriptLibrary() : ScriptLibrary(Traits{kFolder, kRecordFile, ".py", false}) {}

bool PythonScriptLibrary::AddScript(const std::string& name, const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (ScriptFile(name).empty()) return false;
  std::vector<ScriptRecord> records = m_records;
  records.push_back({path, name, ""});
  return Commit(std::move(records));
}
