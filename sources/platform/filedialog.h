// Modal open and save dialogs. There is no native dialog on this platform: a
// host may install a handler that shows one (or a test may answer it); without
// one every dialog reports that nothing was chosen.
// The handler runs on the calling thread; installing it is thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Platform {

enum FileDialogFlags : unsigned {
  FD_PATH_MUST_EXIST = 0x1,
  FD_FILE_MUST_EXIST = 0x2,
  FD_OVERWRITE_PROMPT = 0x4,
};

struct FileDialogRequest {
  bool save = false;
  std::string title;
  // Description and pattern pairs, e.g. {"Project file (*.json)", "*.json"}.
  std::vector<std::pair<std::string, std::string>> filters;
  int filterIndex = 1;  // 1-based, into filters
  std::string initialFolder;  // empty: the dialog's own choice
  unsigned flags = 0;  // FileDialogFlags
};

// Returns true and sets *path when the user chose a file.
using FileDialogHandler = bool (*)(const FileDialogRequest& request, std::string* path);

// Installs the host's handler (null removes it); returns the previous one.
FileDialogHandler SetFileDialogHandler(FileDialogHandler handler);

// Shows the dialog; false (nothing chosen) when no dialog can be shown.
bool ShowFileDialog(const FileDialogRequest& request, std::string* path);

}  // namespace Platform
