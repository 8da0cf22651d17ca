// PythonScriptLibrary: the user's Python scripts in display order, kept in
// "pythonScripts/PythonScriptRecords.bin" of the program-data folder (per
// record: name, path). The front end writes and runs the scripts; the
// library keeps the list and deletes a removed script's
// "pythonScripts/<name>.py". See ScriptLibrary.
//
// Threads: any; every public member holds the library's mutex.
#pragma once

#include <string>

#include "datalibraries/scriptlibrary.h"

class PythonScriptLibrary : public ScriptLibrary {
 public:
  static constexpr const char* kFolder = "pythonScripts";
  static constexpr const char* kRecordFile = "PythonScriptRecords.bin";

  // An empty list; touches no file.
  PythonScriptLibrary();

  // Appends (name, path) as the last script, also when the name is listed
  // already. False, with nothing written, for a name that is not one plain
  // file name or when the record file could not be written.
  bool AddScript(const std::string& name, const std::string& path);
};
