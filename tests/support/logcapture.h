// Captures the program log: installs itself as LoggingFunc for its lifetime and
// records every sink call (format and formatted text), so tests can check the
// exact call sequence as well as the text.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxframework/qxassert.h"

namespace vxtest {

class LogCapture {
 public:
  struct Call {
    std::string format;
    std::string text;  // formatted
    std::thread::id thread;  // the thread that logged it
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Call> Calls() const;
  // All formatted text joined.
  std::string Text() const;
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  // How many calls' text contains the fragment.
  int Count(const std::string& fragment) const;
  void Clear();

 private:
  static void Sink(const char* format, va_list args);
  LoggingFuncType m_previous;
  LogCapture* m_outer;
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
};

}  // namespace vxtest
