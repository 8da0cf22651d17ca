// TeleprompterScriptLibrary: the texts of the teleprompter panel in display
// order, kept in "scripts/ScriptRecords.bin" of the program-data folder (per
// record: name, path, reserved). Each script is the file
// "scripts/<name>.txt" holding one text (int32 byte count, then the bytes),
// replaced through a synced temporary file. See ScriptLibrary.
//
// Threads: any; every public member holds the library's mutex.
#pragma once

#include <string>

#include "datalibraries/scriptlibrary.h"

class TeleprompterScriptLibrary : public ScriptLibrary {
 public:
  static constexpr const char* kFolder = "scripts";
  static constexpr const char* kRecordFile = "ScriptRecords.bin";

  // An empty list; touches no file.
  TeleprompterScriptLibrary();

  // Writes the script file and appends the script. False, with nothing
  // written, when the name is listed already, is not one plain file name,
  // or names a file that exists without being listed, or when a write failed.
  bool CreateScript(const std::string& name, const std::string& text);
  // The text of "scripts/<name>.txt" (the list is not consulted); empty,
  // logged, when the file is missing or damaged.
  std::string GetScript(const std::string& name) const;
  // Rewrites a listed script's file; false when the name is not listed or the
  // write failed.
  bool ReplaceScriptText(const std::string& name, const std::string& text);
  // Gives the first script of oldName the new name at the same position,
  // keeping its stored path, and renames its file. False, with nothing
  // changed, for an unknown old name, a new name that is no plain file name,
  // a file of the new name that exists already, or a failed write.
  bool RenameScript(const std::string& oldName, const std::string& newName);

 private:
  bool WriteScriptFile(const std::filesystem::path& file, const std::string& text);
};
