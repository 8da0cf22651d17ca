// Process-wide profiler registry and the in-memory program log.
//
// Thread pools register their workers, workers report their state, the memory
// reserver reports its figures, and the program log collects here until the
// host installs its own sink. All members may be called from any thread.
// (The profiler window itself comes with the desktop application.)
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QX {
class FileHandle;
}

class Profiler {
 public:
  enum ThreadState : uint8_t { Waiting = 0, Working = 1, Throttled = 2 };

  static Profiler* GetInstance();

  // Replaces the list of a pool; its threads start as Waiting.
  void RegisterThreads(const std::string& poolName, const std::vector<uint32_t>& threadIds);
  void SetThreadState(uint32_t threadId, ThreadState state);
  void SetReservedRAM(uint64_t bytes);
  void SetCacheSize(uint64_t bytes);

  // Snapshots for the window and for tests.
  ThreadState GetThreadState(uint32_t threadId) const;
  std::map<std::string, std::vector<uint32_t>> GetThreadPools() const;
  uint64_t GetReservedRAM() const;
  uint64_t GetCacheSize() const;

 private:
  Profiler() = default;

  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<uint32_t>> m_threadPools;
  std::map<uint32_t, ThreadState> m_threadStates;
  uint64_t m_reservedRAM = 0;
  uint64_t m_cacheSize = 0;
};

// The program log's text and line ends; grows until cleared.
class ProfilerLog {
 public:
  static ProfilerLog& GetInstance();

  void AddLog(const char* format, va_list args);
  void Clear();
  std::string GetText() const;
  std::vector<uint32_t> GetLineEnds() const;

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
  std::vector<uint32_t> m_lineEnds;
  bool m_scrollToBottom = false;
};

// The initial program log sink.
void AppendProfilerLog(const char* format, va_list args);
void ClearProfilerLog();

// The default of the key the log dumps are scrambled with
// (QX::ScrambleWithKey with the current seeds); whatever reads a dump must use
// the same key. It hides the log from a casual look only. The setting
// "logDumpKey" replaces it at start-up.
inline constexpr char kLogDumpKey[] = "Kder<@x6DcI&^*L!5S1Cr;Ag_.;m#WA9h^,{pUoMz13SY=xb]GK>1Vy2*M0p{p%Z";
static_assert(sizeof(kLogDumpKey) == 65, "the log dump key has 64 characters");
std::string GetLogDumpKey();
void SetLogDumpKey(const std::string& key);

// Writes the program log, scrambled with the log-dump key, at the start of
// the file; the log itself stays as it is. Nothing happens for an empty
// handle, and a failed write is not reported (the crash path cannot act on it).
void DumpProfilerLog(QX::FileHandle file);

// The id the profiler knows the calling thread by.
uint32_t GetProfilerThreadId();
