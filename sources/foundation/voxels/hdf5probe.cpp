#include "foundation/voxels/hdf5probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <optional>

#include "configsettings/configmanager.h"
#include "foundation/voxels/hdf5reader.h"
#include "platform/process.h"
#include "qxframework/qxassert.h"

namespace HDF5Probe {

namespace {

constexpr const char* kProgramName = "voxenta-hdf5probe";
// Exit statuses of the helper; any other ending counts as a crash.
constexpr int kExitOpened = 0;
constexpr int kExitRefused = 3;
// The helper reads at most this much at a time (a larger chunk in slabs).
constexpr size_t kReadBytes = size_t{16} << 20;
constexpr size_t kCacheLimit = 512;

struct FileIdentity {
  off_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Verdict {
  FileIdentity identity;
  bool safe = false;
  std::string reason;
  // The limit a check that ran out of time had; a larger limit checks again.
  int timedOutAfterMs = 0;
};

std::atomic<bool> s_enabled{true};
// 0: the setting below.
std::atomic<int> s_timeoutMs{0};
constexpr const char* kTimeoutSetting = "hdf5CheckTimeoutSeconds";
constexpr int kDefaultTimeoutSeconds = 60;

// The limit, and whether the setting gave it.
int TimeoutMs(bool* fromSetting) {
  *fromSetting = false;
  if (const int given = s_timeoutMs.load(); given > 0) return given;
  *fromSetting = true;
  const int seconds = ConfigManager::GetVariable<int>(kTimeoutSetting);
  return (seconds > 0 ? std::min(seconds, INT_MAX / 1000) : kDefaultTimeoutSeconds) * 1000;
}
std::mutex s_mutex;  // guards the members below
std::string s_program;
std::map<std::string, Verdict> s_cache;
bool s_warnedMissingProgram = false;

std::string ProgramPath() {
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_program.empty()) return s_program;
  }
  const std::string folder = Platform::GetOwnModuleFolder();
  return folder.empty() ? std::string() : folder + "/" + kProgramName;
}

// The last lines of what the helper printed, for the log.
std::string Tail(const std::string& output, size_t lines) {
  size_t position = output.size();
  while (position > 0 && output[position - 1] == '\n') --position;
  const size_t end = position;
  for (size_t seen = 0; position > 0; --position) {
    if (output[position - 1] == '\n' && ++seen == lines) break;
  }
  return output.substr(position, end - position);
}

}  // namespace

void SetEnabled(bool enabled) { s_enabled = enabled; }

void SetTimeoutMs(int milliseconds) { s_timeoutMs = std::max(milliseconds, 0); }

void SetProgram(const std::string& path) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_program = path;
}

void ClearCache() {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_cache.clear();
}

bool IsSafeToOpen(const std::string& path, std::string* reason) {
  if (!s_enabled) return true;
  struct stat status {};
  // A file that is not there fails in the reader with its own message.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  const FileIdentity identity{status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_dev,
                              status.st_ino};
  std::optional<Verdict> cached;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    const auto found = s_cache.find(path);
    if (found != s_cache.end() && found->second.identity == identity) cached = found->second;
  }
  auto answer = [&](const Verdict& verdict) {
    if (!verdict.safe) {
      LOG_WITH_POSITION(LOG_ERROR, "%s", verdict.reason.c_str());
      if (reason) *reason = verdict.reason;
    }
    return verdict.safe;
  };
  if (cached && cached->timedOutAfterMs == 0) return answer(*cached);
  bool limitFromSetting = false;
  const int timeoutMs = TimeoutMs(&limitFromSetting);
  if (cached && cached->timedOutAfterMs >= timeoutMs) return answer(*cached);

  const std::string program = ProgramPath();
  struct stat programStatus {};
  if (program.empty() || ::stat(program.c_str(), &programStatus) != 0) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_warnedMissingProgram) {
      s_warnedMissingProgram = true;
      LOG_WITH_POSITION(LOG_WARNING, "The HDF5 check program %s is missing: HDF5 files open without a check",
                        program.empty() ? kProgramName : program.c_str());
    }
    return true;
  }

  const Platform::ChildResult result = Platform::RunChildProcess(program, {path}, timeoutMs);
  Verdict verdict{identity, false, {}};
  char what[160];
  std::string damaged = "it is damaged or not readable by the HDF5 library";
  switch (result.kind) {
    case Platform::ChildResult::Exited:
      verdict.safe = result.code == kExitOpened || result.code == kExitRefused;
      std::snprintf(what, sizeof(what), "ended with status %d", result.code);
      break;
    case Platform::ChildResult::Signalled:
      std::snprintf(what, sizeof(what), "crashed (signal %d)", result.code);
      break;
    case Platform::ChildResult::TimedOut:
      // A sound file too large to read within the limit ends here too: the
      // message names the limit, so that it can be raised.
      std::snprintf(what, sizeof(what), "did not finish within %.1f s, the time limit%s", timeoutMs / 1000.0,
                    limitFromSetting ? " of the setting hdf5CheckTimeoutSeconds" : "");
      damaged = "it may be damaged, or too large to check within the time limit";
      verdict.timedOutAfterMs = timeoutMs;
      break;
    case Platform::ChildResult::Cancelled:  // never asked for here
    case Platform::ChildResult::NotStarted:
      // Nothing was learnt about the file: open it as without the helper.
      LOG_WITH_POSITION(LOG_WARNING, "The HDF5 check program %s could not be started", program.c_str());
      return true;
  }
  if (!verdict.safe) {
    verdict.reason = "The HDF5 file " + path + " is refused: " + damaged +
                     " (reading all of it in a separate process " + what + ")";
    LOG_WITH_POSITION(LOG_ERROR, "%s", verdict.reason.c_str());
    const std::string tail = Tail(result.output, 8);
    if (!tail.empty()) LogMessage(LOG_INFO, "Last output of the HDF5 check:\n%s", tail.c_str());
    if (reason) *reason = verdict.reason;
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_cache.size() >= kCacheLimit && s_cache.count(path) == 0) s_cache.erase(s_cache.begin());
  s_cache[path] = verdict;
  return verdict.safe;
}

int RunProbe(const std::string& path) {
  HDF5Reader reader;
  if (!reader.OpenFile(path)) return kExitRefused;
  // Every channel group, not only the four a block read combines: a host
  // may include any of them.
  const int channels = static_cast<int>(reader.GetChannelNames().size());
  reader.GetDataRangeUsage();
  reader.GetCounts();
  reader.GetSWCGraph();
  // Every stored chunk of every dataset a read may reach, through the same
  // reads the application makes: what crashes the library does so here.
  const int layers = reader.GetResolutionLayersCount();
  const int frames = reader.GetFrameCount();
  for (int frame = 0; frame < frames; ++frame) {
    for (int layer = 0; layer < layers; ++layer) {
      for (int channel = 0; channel < channels; ++channel) {
        for (const HDF5Reader::Box& box : reader.GetStoredBoxes(frame, channel, layer, kReadBytes))
          reader.ReadBlockOfChannel(box.offset, box.size, frame, channel, layer);
      }
    }
  }
  return kExitOpened;
}

}  // namespace HDF5Probe
