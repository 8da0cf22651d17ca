/*
 * Swaps the global LoggingFunc for a static sink that formats each message and appends it to the
 * innermost live capture. Captures form a chain through m_outer, so they must end in the reverse
 * order of their start. The sink takes s_activeMutex first, then the capture's own m_mutex.
 */
#include "support/logcapture.h"

#include <cstdio>

namespace vxtest {

namespace {
// Held while a sink call records and while a capture starts or ends: a
// worker may still be logging when the capture it found goes away.
std::mutex s_activeMutex;
LogCapture* s_active = nullptr;
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(s_activeMutex);
  m_previous = LoggingFunc;
  m_outer = s_active;
  s_active = this;
  __atomic_store_n(&LoggingFunc, &LogCapture::Sink, __ATOMIC_RELEASE);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(s_activeMutex);
  s_active = m_outer;
  __atomic_store_n(&LoggingFunc, m_previous, __ATOMIC_RELEASE);
}

void LogCapture::Sink(const char* format, va_list args) {
  va_list copy;
  // The arguments are walked twice, to measure and then to write, and vsnprintf uses up the
  // va_list it is given.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  std::lock_guard<std::mutex> active(s_activeMutex);
  LogCapture* self = s_active;
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->m_calls.push_back({format, std::move(text), std::this_thread::get_id()});
}

std::vector<LogCapture::Call> LogCapture::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string all;
  for (const Call& call : m_calls) all += call.text;
  return all;
}

// A call holding the fragment twice adds 1; a fragment split over two calls adds 0, though
// Contains finds it in the joined text.
int LogCapture::Count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int count = 0;
  for (const Call& call : m_calls) count += call.text.find(fragment) != std::string::npos ? 1 : 0;
  return count;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
}

}  // namespace vxtest
