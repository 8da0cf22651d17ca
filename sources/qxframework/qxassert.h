// Program-wide log and assertions.
//
// LogMessage writes one line as three calls of the sink LoggingFunc (prefix,
// message, line end). The sink is a process-wide pointer the host may replace
// at any time; at load it points at the profiler's in-memory log. A null sink
// silences the log. Everything here may be called from any thread and takes
// no lock of its own: the sink must accept concurrent calls.
//
// VXASSERT never stops or unwinds: the code after it handles the failure.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#define VX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

enum LogLevel : int {
  LOG_INFO = 0,
  LOG_WARNING = 1,
  LOG_ERROR = 2,
  LOG_GL = 3,
};

using LoggingFuncType = void (*)(const char* format, va_list args);
using DumpLogFuncType = void (*)();

// The log sink; starts as AppendProfilerLog.
extern LoggingFuncType LoggingFunc;
// Called by every failing assertion before its dialog; null at load.
extern DumpLogFuncType DumpLog;

void LogMessage(int level, const char* format, ...) VX_PRINTF_FORMAT(2, 3);
void PrintFunc(const char* format, ...) VX_PRINTF_FORMAT(1, 2);
void PrintFunc(const char* format, va_list args);

// Results of AssertMessage.
enum AssertAnswer : int { ASSERT_DEBUG = 0, ASSERT_IGNORE = 1, ASSERT_CONTINUE = 2 };

int AssertMessage(const char* file, int line, const char* expression, const char* format, ...)
    VX_PRINTF_FORMAT(4, 5);
void ErrorMessage(const char* format, ...) VX_PRINTF_FORMAT(1, 2);
void NotificationMessage(const char* format, ...) VX_PRINTF_FORMAT(1, 2);
// Returns the index of the chosen option, or -1 (no answer, or not 2-3 options).
int Ask(const std::vector<std::string>& options, const char* format, ...) VX_PRINTF_FORMAT(2, 3);
void ShowMessageBox(const char* title, const char* format, va_list args);
// Returns the box's result code (see platform/messagebox.h); 0 when it could not be shown.
int ShowLabelledMessageBox(void* owner, const char* text, const char* caption, unsigned style,
                           const std::vector<std::string>& labels);

// Traps into an attached debugger; does nothing without one.
void VxDebugBreak();

#define VXASSERT(condition, ...)                                                   \
  do {                                                                             \
    static std::atomic<bool> vxIgnoreThisSite_{false};                             \
    if (vxIgnoreThisSite_.load(std::memory_order_relaxed) || (condition)) break;   \
    LogMessage(LOG_WARNING, "%s(%d): %s", __FILE__, __LINE__, #condition);         \
    PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);                           \
    LogMessage(LOG_WARNING, __VA_ARGS__);                                          \
    PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__);                           \
    if (DumpLog) DumpLog();                                                        \
    const int vxAnswer_ = AssertMessage(__FILE__, __LINE__, #condition, __VA_ARGS__); \
    if (vxAnswer_ == ASSERT_IGNORE) vxIgnoreThisSite_.store(true, std::memory_order_relaxed); \
    else if (vxAnswer_ == ASSERT_DEBUG) VxDebugBreak();                            \
  } while (false)

#define LOG_WITH_POSITION(level, ...)                    \
  do {                                                   \
    LogMessage((level), __VA_ARGS__);                    \
    PrintFunc("File:%s\nline:%d\n", __FILE__, __LINE__); \
  } while (false)
