// Modal message boxes. There is no native box on this platform: the host may
// install a handler that shows one (or a test may answer it); without one the
// text goes to standard error and the box reports that it could not be shown.
// Thread-safe: the handler is read under a lock and may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// Style bits and result codes keep the values hosts already know from the
// Windows message box, so they can pass through the managed boundary unchanged.
enum MessageBoxStyle : unsigned {
  MB_OK = 0x0,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_BUTTONS_MASK = 0xF,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_SYSTEMMODAL = 0x1000,
};

enum MessageBoxResult : int {
  IDNONE = 0,  // the box could not be shown
  IDOK = 1,
  IDCANCEL = 2,
  IDYES = 6,
  IDNO = 7,
};

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  unsigned style = MB_OK;
  // Labels of the Yes, No and Cancel buttons in that order; empty keeps the defaults.
  std::vector<std::string> labels;
  // Set by ShowMessageBoxCheck: the box offers a "do not show again" check
  // box, and the handler sets *checkBoxTicked when the user ticked it.
  bool checkBox = false;
  bool* checkBoxTicked = nullptr;
};

// Returns one of MessageBoxResult.
using MessageBoxHandler = int (*)(const MessageBoxRequest& request);

// Installs the host's handler (null removes it); returns the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
// True when a host installed a handler (async-signal-safe: the crash path
// writes its text itself when there is none).
bool HasMessageBoxHandler();

// Shows the box through the installed handler; IDNONE when there is none.
int ShowMessageBox(const MessageBoxRequest& request);

// A box the user may ask not to see again. While suppressed is true the box
// is not shown and defaultResult is returned; without a handler too. Else the
// handler's answer is returned, and suppressed becomes true when the user
// ticked the check box. The caller keeps suppressed (a setting) between calls.
int ShowMessageBoxCheck(const MessageBoxRequest& request, int defaultResult, bool& suppressed);

// True when a debugger is tracing this process.
bool IsDebuggerAttached();

}  // namespace Platform
