/*
 * Keeps two process-wide stores behind one mutex each: the figures the profiler shows, and the
 * program log. A log message is formatted before the lock is taken, then appended along with the
 * offsets of its newlines, and the oldest text is cut off once the limit is passed. Getters hand
 * out copies, so a caller holds no lock while it uses them. A dump copies the cipher state made
 * from the key, lets go of the key's lock, and streams the scrambled text under the log's lock;
 * both locks are only tried, never waited for.
 */
#include "profiler/profiler.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/scrambler.h"

Profiler* Profiler::GetInstance() {
  // Never destroyed: workers may report after static destruction began.
  static Profiler* instance = new Profiler();
  return instance;
}

void Profiler::RegisterThreads(const std::string& poolName, const std::vector<uint32_t>& threadIds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_threadPools[poolName] = threadIds;
  // An id that is registered again goes back to Waiting, whatever it reported before.
  for (uint32_t id : threadIds) m_threadStates[id] = Waiting;
}

void Profiler::SetThreadState(uint32_t threadId, ThreadState state) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_threadStates[threadId] = state;
}

void Profiler::SetReservedRAM(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reservedRAM = bytes;
}

void Profiler::SetCacheSize(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cacheSize = bytes;
}

Profiler::ThreadState Profiler::GetThreadState(uint32_t threadId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_threadStates.find(threadId);
  // An id that never registered or reported reads as Waiting.
  return it == m_threadStates.end() ? Waiting : it->second;
}

std::map<std::string, std::vector<uint32_t>> Profiler::GetThreadPools() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_threadPools;
}

uint64_t Profiler::GetReservedRAM() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reservedRAM;
}

uint64_t Profiler::GetCacheSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cacheSize;
}

ProfilerLog& ProfilerLog::GetInstance() {
  static ProfilerLog* log = new ProfilerLog();
  return *log;
}

void ProfilerLog::AddLog(const char* format, va_list args) {
  if (!format) return;
  // Formatting uses up a va_list, so the measuring pass works on a copy and args stays fresh for a
  // second pass.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (needed < 0) return;
  // The count leaves out the terminator, so 511 characters still fit the 512 bytes, while 512 go
  // the long way through a 513-byte string.
  if (static_cast<size_t>(needed) < sizeof(small)) {
    Append(small, static_cast<size_t>(needed));
    return;
  }
  std::string piece(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(piece.data(), piece.size(), format, args);
  Append(piece.data(), static_cast<size_t>(needed));
}

void ProfilerLog::AddLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AddLog(format, args);
  va_end(args);
}

// Formatting happens before the lock; only the copy is serialised.
void ProfilerLog::Append(const char* text, size_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const size_t start = m_text.size();
  m_text.append(text, size);
  for (const char* p = static_cast<const char*>(std::memchr(text, '\n', size)); p;
       p = static_cast<const char*>(std::memchr(p + 1, '\n', size - (p + 1 - text)))) {
    // Offsets count from the start of the whole text: appending "ab\ncd\n" to 10 characters stores
    // 12 and 15, which keeps the list sorted for the binary searches in TrimLocked.
    m_lineEnds.push_back(static_cast<uint32_t>(start + (p - text)));
  }
  m_scrollToBottom = true;
  if (m_text.size() > m_limit) TrimLocked();
}

// Drops the oldest text down to three quarters of the limit, at a line
// start where there is one, so that trimming happens once per quarter.
void ProfilerLog::TrimLocked() {
  // Callers hold the lock and have checked that the text is over the limit, so this cannot wrap.
  // With a limit of 1024 and 1100 bytes of text, 768 bytes would stay and cut is 332.
  size_t cut = m_text.size() - m_limit / 4 * 3;
  const auto firstKept = std::lower_bound(m_lineEnds.begin(), m_lineEnds.end(), static_cast<uint32_t>(cut));
  // A newline at 340 moves the cut to 341, the start of the next line. If the only newline left
  // ends the text, cut stays inside the line, as the move would empty the log.
  if (firstKept != m_lineEnds.end() && *firstKept + 1 < m_text.size()) cut = *firstKept + 1;
  m_text.erase(0, cut);
  const auto dropped = std::lower_bound(m_lineEnds.begin(), m_lineEnds.end(), static_cast<uint32_t>(cut));
  m_lineEnds.erase(m_lineEnds.begin(), dropped);
  // The remaining offsets shift with the text: after a cut of 341, a newline at 400 is found at
  // 59.
  for (uint32_t& end : m_lineEnds) end -= static_cast<uint32_t>(cut);
}

void ProfilerLog::SetLimit(size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Line ends are 32-bit offsets.
  m_limit = std::clamp<size_t>(bytes, 1024, size_t(1) << 30);
  if (m_text.size() > m_limit) TrimLocked();
}

size_t ProfilerLog::GetLimit() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_limit;
}

void ProfilerLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text.clear();
  m_lineEnds.clear();
}

std::string ProfilerLog::GetText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

bool ProfilerLog::WriteScrambled(int fd, const QX::KeystreamState& state) const {
  std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  QX::KeystreamXor scramble(state);
  char chunk[4096];
  bool written = true;
  for (size_t at = 0; at < m_text.size() && written;) {
    const size_t n = std::min(sizeof(chunk), m_text.size() - at);
    std::memcpy(chunk, m_text.data() + at, n);
    // Scrambled once per chunk, before the write loop, so a short write resumes with bytes that
    // are already scrambled.
    scramble.Apply(chunk, n);
    for (size_t done = 0; done < n;) {
      // The explicit offset leaves the descriptor's file position alone.
      const ssize_t w = ::pwrite(fd, chunk + done, n - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as failure too, otherwise a write that makes no progress would loop for ever.
      if (w <= 0) {
        written = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    at += n;
  }
  return written;
}

std::vector<uint32_t> ProfilerLog::GetLineEnds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lineEnds;
}

void AppendProfilerLog(const char* format, va_list args) { ProfilerLog::GetInstance().AddLog(format, args); }

void ClearProfilerLog() { ProfilerLog::GetInstance().Clear(); }

namespace {
std::mutex s_logDumpKeyMutex;
std::string& LogDumpKey() {  // guarded by s_logDumpKeyMutex
  static auto* key = new std::string(kLogDumpKey);
  return *key;
}
}  // namespace

std::string GetLogDumpKey() {
  std::lock_guard<std::mutex> lock(s_logDumpKeyMutex);
  return LogDumpKey();
}

void SetLogDumpKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(s_logDumpKeyMutex);
  LogDumpKey() = key;
}

bool DumpProfilerLogTo(int fd) {
  if (fd < 0) return false;
  std::unique_lock<std::mutex> lock(s_logDumpKeyMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const QX::KeystreamState state = QX::KeystreamFromKey(LogDumpKey().c_str());
  lock.unlock();
  return ProfilerLog::GetInstance().WriteScrambled(fd, state);
}

void DumpProfilerLog(QX::FileHandle file) {
  if (!file.Valid()) return;
  // The dump writes to the descriptor directly, so what the handle has buffered goes out first.
  file.Flush();
  DumpProfilerLogTo(file.GetDescriptor());
}

uint32_t GetProfilerThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
