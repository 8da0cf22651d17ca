/*
 * Formats log lines, assertion reports and questions, and carries them to a replaceable sink or to
 * a message box. Log calls load the sink atomically and skip the output when it is null. The
 * dialogs format into bounded buffers and print their text to standard output before they ask for
 * the box. Labelled boxes go through ShowLabelledMessageBox, whose result codes AssertMessage and
 * Ask turn into answers of their own.
 */
#include "qxframework/qxassert.h"

#include <csignal>
#include <cstdio>
#include <mutex>

#include "platform/messagebox.h"
#include "profiler/profiler.h"

// An address constant, so the pointer is set before dynamic initialisers run and they can already
// log.
LoggingFuncType LoggingFunc = &AppendProfilerLog;
DumpLogFuncType DumpLog = nullptr;

namespace {

// Buffer sizes with the terminator: a formatted text is cut after 2047 characters, a caption after
// 255.
constexpr size_t kTextLimit = 2048;
constexpr size_t kCaptionLimit = 256;

// Labels of the next labelled box; guarded so concurrent boxes keep their own.
std::mutex s_labelMutex;
std::vector<std::string> s_buttonLabels = {"Button1", "Button2", "Button3"};

// A host sets the sink once, but it may be swapped (a log capture) while
// workers log: read atomically.
LoggingFuncType CurrentSink() { return __atomic_load_n(&LoggingFunc, __ATOMIC_ACQUIRE); }

}  // namespace

void PrintFunc(const char* format, va_list args) {
  // Loaded once, so the null test and the call see the same pointer even if the host swaps the
  // sink in between.
  LoggingFuncType sink = CurrentSink();
  if (sink) sink(format, args);
}

void PrintFunc(const char* format, ...) {
  LoggingFuncType sink = CurrentSink();
  if (!sink) return;
  va_list args;
  va_start(args, format);
  sink(format, args);
  va_end(args);
}

void LogMessage(int level, const char* format, ...) {
  LoggingFuncType sink = CurrentSink();
  if (!sink) return;
  switch (level) {
    case LOG_INFO: PrintFunc("I: "); break;
    case LOG_WARNING: PrintFunc("W: "); break;
    case LOG_ERROR: PrintFunc("E: "); break;
    case LOG_GL: PrintFunc("GL: "); break;
    // An unknown level gets no prefix, but its message is still written.
    default: break;
  }
  va_list args;
  va_start(args, format);
  // Passing a va_list picks the non-variadic overload, which hands the arguments on instead of
  // treating the list as one more argument.
  PrintFunc(format, args);
  va_end(args);
  PrintFunc("\n");
}

void VxDebugBreak() {
  // Raised only under a debugger, because the default action of SIGTRAP ends the process.
  if (Platform::IsDebuggerAttached()) std::raise(SIGTRAP);
}

int ShowLabelledMessageBox(void* /*owner*/, const char* text, const char* caption, unsigned style,
                           const std::vector<std::string>& labels) {
  Platform::MessageBoxRequest request;
  request.text = text;
  request.caption = caption;
  request.style = style;
  {
    std::lock_guard<std::mutex> lock(s_labelMutex);
    if (&labels != &s_buttonLabels) s_buttonLabels = labels;
    // Copied under the lock, which is released before the box is shown, so a box waiting for its
    // answer does not hold up other threads.
    request.labels = s_buttonLabels;
  }
  return Platform::ShowMessageBox(request);
}

int AssertMessage(const char* file, int line, const char* expression, const char* format, ...) {
  char text[kTextLimit];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::string body = text;
  body += "\n";
  // Appended outside the buffer, so a long message cannot push the condition out. A failed check
  // in Ask reads "Should be 2 or 3", then "options.size() > 1 && options.size() < 4 - is false".
  body += expression;
  body += " - is false\n";

  char caption[kCaptionLimit];
  std::snprintf(caption, sizeof(caption), "VXASSERT failed at: %s(%d)", file, line);
  std::printf("%s\n%s\n", caption, body.c_str());
  std::fflush(stdout);

  const int result = ShowLabelledMessageBox(
      nullptr, body.c_str(), caption,
      Platform::MB_SYSTEMMODAL | Platform::MB_ICONWARNING | Platform::MB_YESNOCANCEL,
      {"Debug", "Ignore", "Continue"});
  switch (result) {
    case Platform::IDYES: return ASSERT_DEBUG;
    case Platform::IDNO: return ASSERT_IGNORE;
    case Platform::IDCANCEL: return ASSERT_CONTINUE;
    // A box that could not be shown must not trap: carry on.
    case Platform::IDNONE: return ASSERT_CONTINUE;
    default: return ASSERT_DEBUG;
  }
}

void ShowMessageBox(const char* title, const char* format, va_list args) {
  char text[kTextLimit];
  std::vsnprintf(text, sizeof(text), format, args);
  std::string body = text;
  body += "\n";
  char caption[kCaptionLimit];
  std::snprintf(caption, sizeof(caption), "%s", title);
  std::printf("%s\n%s\n", caption, body.c_str());
  std::fflush(stdout);
  Platform::MessageBoxRequest request;
  request.text = body;
  request.caption = caption;
  request.style = Platform::MB_OK | Platform::MB_ICONEXCLAMATION | Platform::MB_SYSTEMMODAL;
  Platform::ShowMessageBox(request);
}

void ErrorMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShowMessageBox("Error", format, args);
  va_end(args);
}

void NotificationMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShowMessageBox("Notification", format, args);
  va_end(args);
}

int Ask(const std::vector<std::string>& options, const char* format, ...) {
  // A failed assertion returns here, so the code below must cope with other counts: they get a
  // plain OK box and the answer -1.
  VXASSERT(options.size() > 1 && options.size() < 4, "Should be 2 or 3");

  char text[kTextLimit];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::string body = text;
  body += "\n";
  std::printf("%s\n%s\n", "Question", body.c_str());
  std::fflush(stdout);

  unsigned style = Platform::MB_ICONQUESTION | Platform::MB_SYSTEMMODAL;
  if (options.size() == 2) style |= Platform::MB_YESNO;
  else if (options.size() == 3) style |= Platform::MB_YESNOCANCEL;
  else style |= Platform::MB_OK;

  // Yes, No and Cancel stand for options 0, 1 and 2 in the order given; with two options the style
  // has no Cancel button.
  switch (ShowLabelledMessageBox(nullptr, body.c_str(), "Question", style, options)) {
    case Platform::IDYES: return 0;
    case Platform::IDNO: return 1;
    case Platform::IDCANCEL: return 2;
    default: return -1;
  }
}
