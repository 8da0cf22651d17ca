// Process-wide profiler registry and the in-memory program log.
//
// Thread pools register their workers, workers report their state, the memory
// reserver reports its figures, and the program log collects here until the
// host installs its own sink. The registry and the log may be fed from any
// thread.
//
// The profiler window (Alt+P) is a second GLFW window with its own GL context
// and a Dear ImGui interface. GLFW wants one thread only, so the window is
// opened, drawn and closed by the frame thread: the execution driver draws
// one frame of it after each frame of the main window, and the main
// window's event poll serves both.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QX {
class FileHandle;
struct KeystreamState;
}
struct GLFWwindow;

class Profiler {
 public:
  enum ThreadState : uint8_t { Waiting = 0, Working = 1, Throttled = 2 };

  static Profiler* GetInstance();

  // Replaces the list of a pool; its threads start as Waiting.
  void RegisterThreads(const std::string& poolName, const std::vector<uint32_t>& threadIds);
  void SetThreadState(uint32_t threadId, ThreadState state);
  void SetReservedRAM(uint64_t bytes);
  void SetCacheSize(uint64_t bytes);

  // Closes an open window, then opens a fresh one ("Voxenta profiler",
  // 1800 x 950, visible). A window that cannot be made is logged.
  void OpenWindow();
  // Closes the window and frees its toolkit back ends and context.
  void CloseWindow();
  bool IsWindowOpen() const { return m_window != nullptr; }
  GLFWwindow* GetWindow() const { return m_window; }
  // One frame of the window; closes it when its close button was used.
  // Leaves the window's context current (the caller restores its own).
  void DrawWindowFrame();
  // The window's settings file ("imgui.ini" in the local application data).
  static std::string GetIniPath();

  // Snapshots for the window and for tests.
  ThreadState GetThreadState(uint32_t threadId) const;
  std::map<std::string, std::vector<uint32_t>> GetThreadPools() const;
  uint64_t GetReservedRAM() const;
  uint64_t GetCacheSize() const;

 private:
  Profiler() = default;

  void DrawPanels();
  // Writes the default layout when the settings file does not exist yet.
  static void PrepareIniFile(const std::string& path);

  // Frame thread only.
  GLFWwindow* m_window = nullptr;
  bool m_toolkitReady = false;

  mutable std::mutex m_mutex;
  std::map<std::string, std::vector<uint32_t>> m_threadPools;
  std::map<uint32_t, ThreadState> m_threadStates;
  uint64_t m_reservedRAM = 0;
  uint64_t m_cacheSize = 0;
};

// The program log's text and the offsets of its line breaks. It keeps the
// most recent text only: past the limit the oldest whole lines go, so a
// flood of messages cannot eat the memory.
class ProfilerLog {
 public:
  static constexpr size_t kDefaultLimit = size_t(4) << 20;

  static ProfilerLog& GetInstance();

  void AddLog(const char* format, va_list args);
  void AddLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Clear();
  std::string GetText() const;
  std::vector<uint32_t> GetLineEnds() const;
  // Writes the text XORed with the keystream of state from offset 0 of fd,
  // through a buffer on the stack; false when the lock is held.
  bool WriteScrambled(int fd, const QX::KeystreamState& state) const;
  // At most this many bytes are kept (at least 1 KiB).
  void SetLimit(size_t bytes);
  size_t GetLimit() const;
  // The log's window in the profiler (toolkit thread).
  void Draw(const char* title);

 private:
  void Append(const char* text, size_t size);
  void TrimLocked();

  mutable std::mutex m_mutex;
  size_t m_limit = kDefaultLimit;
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
// The same into a descriptor, from a crash handler: no allocation, and when
// the crashing thread held the log's or the key's lock nothing is written
// (false), since what they guard may be half changed.
bool DumpProfilerLogTo(int fd);

// The id the profiler knows the calling thread by.
uint32_t GetProfilerThreadId();
