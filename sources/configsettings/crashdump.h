// Crash reports: when the process crashes, a backtrace of the crashing thread
// and the program log (scrambled, see DumpProfilerLog) are written into the
// dump folder, the user is told where they are, and the host's post-mortem
// function runs; then the process ends.
//
// Files: <stem>.backtrace.txt and <stem>.txt, with the stem
// "<folder>/<yyyy>-<mm>-<dd>-(<hh>-<mm>)-<build number>-<build description>"
// in local time. Without a folder, "CrashDumps" in the program's local
// application-data folder is used.
//
// The handlers are installed while any copy of a CrashDump lives. The setters
// are for start-up, before a crash can happen. The backtrace is written with
// async-signal-safe calls only; the log, the message and the post-mortem
// function need more and run under a watchdog that ends the process should
// they hang.
#pragma once

#include <functional>
#include <memory>
#include <string>

class CrashDump {
 public:
  CrashDump();

  static void SetBuildNumber(const std::string& buildNumber, const std::string& buildDescription);
  static void SetPathForSavingCrashDumps(const std::string& folder);
  // Replaces the function stored before. It should end the process; when it
  // returns (or there is none) the process ends by the crash itself.
  static void AddPostMortem(std::function<void()> postMortem);

  // Writes the scrambled program log to <stem>.txt. Callable at any time.
  static void DumpLog();

  // The stem a crash at this moment would use.
  static std::string GetCurrentStem();

 private:
  struct Handlers;
  // Writes the crash files and shows the message; signal is 0 for a crash
  // without a signal (std::terminate, a pure virtual call). Crash path only:
  // it arms the watchdog.
  static void HandleCrash(int signal);

  std::shared_ptr<Handlers> m_handlers;
};
