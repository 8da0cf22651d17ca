/*
 * Forwards file dialog requests to a replaceable handler; without one, ShowFileDialog returns
 * false and leaves path untouched.
 */
#include "platform/filedialog.h"

#include <atomic>

namespace Platform {

namespace {
std::atomic<FileDialogHandler> s_handler{nullptr};
}

FileDialogHandler SetFileDialogHandler(FileDialogHandler handler) {
  // Returning the previous handler lets a caller restore it.
  return s_handler.exchange(handler);
}

bool ShowFileDialog(const FileDialogRequest& request, std::string* path) {
  if (FileDialogHandler handler = s_handler.load()) return handler(request, path);
  return false;
}

}  // namespace Platform
