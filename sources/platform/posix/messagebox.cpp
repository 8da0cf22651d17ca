/*
 * Passes message box requests to one process-wide handler held in an atomic pointer; with none
 * installed, callers get a fallback result at once.
 */
#include "platform/messagebox.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Platform {

namespace {
std::atomic<MessageBoxHandler> s_handler{nullptr};
}

// Returns the previous handler, so a caller can put it back later.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
  return s_handler.exchange(handler);
}

bool HasMessageBoxHandler() { return s_handler.load() != nullptr; }

int ShowMessageBox(const MessageBoxRequest& request) {
  // Loaded once into a local, so a handler swapped on another thread cannot turn null between test
  // and call.
  if (MessageBoxHandler handler = s_handler.load()) return handler(request);
  std::fprintf(stderr, "[%s]\n%s\n", request.caption.c_str(), request.text.c_str());
  return IDNONE;
}

int ShowMessageBoxCheck(const MessageBoxRequest& request, int defaultResult, bool& suppressed) {
  if (suppressed) return defaultResult;
  const MessageBoxHandler handler = s_handler.load();
  if (!handler) return defaultResult;
  MessageBoxRequest withCheckBox = request;
  bool ticked = false;
  withCheckBox.checkBox = true;
  // Points to a local, so it is valid only until the handler returns.
  withCheckBox.checkBoxTicked = &ticked;
  const int result = handler(withCheckBox);
  if (ticked) suppressed = true;
  return result;
}

bool IsDebuggerAttached() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof(line), status)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // The kernel reports 0 when no process traces this one; atoi skips the tab before the
      // number.
      traced = std::atoi(line + 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return traced;
}

}  // namespace Platform
