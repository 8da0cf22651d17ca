#include "usagereporter/usagereporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "configsettings/configmanager.h"
#include "online/backendaddress.h"
#include "online/urlpathjoin.h"
#include "online/urlrequest.h"
#include "online/urlservice.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "taskmanager/taskmanager.h"

namespace fs = std::filesystem;

// Lock order: logMutex, then fileMutex. The main thread takes only logMutex
// for a save, so a slow file write on the pool never holds up a frame.
struct UsageReporter::Shared {
  std::string path;
  std::string key;

  std::mutex logMutex;
  Json::Value log{Json::objectValue};  // guarded by logMutex
  // Bumped when a report was taken: texts built before it hold sessions the
  // back end has now, so their writes are dropped.
  std::atomic<uint64_t> generation{0};

  std::mutex fileMutex;
  uint64_t writtenSequence = 0;  // guarded by fileMutex
  std::atomic<uint64_t> nextSequence{0};
};

namespace {

// A usage log larger than this is neither read nor sent.
constexpr uintmax_t kMaxLogBytes = uintmax_t{256} << 20;
// The report's answer is only looked at for its status.
constexpr uint64_t kMaxAnswerBytes = 64 * 1024;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file through a private temporary beside it (written, synced,
// renamed), so a crash leaves the old or the new log, never a torn one.
bool ReplacePrivateFile(const std::string& path, const std::string& bytes) {
  QX::FileSystem::MkDirs(fs::path(path).parent_path());
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
  if (fd < 0) {
    LogMessage(LOG_WARNING, "Cannot write the usage log %s", path.c_str());
    return false;
  }
  bool ok = WriteAll(fd, bytes);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    LogMessage(LOG_WARNING, "Cannot write the usage log %s", path.c_str());
    return false;
  }
  const int folder = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%TZ", &utc);
  return text;
}

}  // namespace

int32_t UsageReporter::ParseBuildNumber(const std::string& build) {
  return build == "local" ? -1 : std::atoi(build.c_str());
}

std::string UsageReporter::GetLogPath() {
  return (QX::Location::GetFolder(QX::Location::ProgramData) / kFileName).string();
}

UsageReporter::UsageReporter(const std::string& build, const std::string& accountId)
    : m_shared(std::make_shared<Shared>()) {
  m_session.buildNumber = ParseBuildNumber(build);
  m_session.licenseID = accountId;
  m_session.startTimeStamp = UtcNow();
  m_shared->path = GetLogPath();
  m_shared->key = ConfigManager::GetVariable<std::string>("usageLogKey");

  std::error_code error;
  if (fs::exists(m_shared->path, error)) {
    std::string plainText;
    if (ReadLog(plainText)) SendReport(plainText);
  }
  Save();
}

UsageReporter::~UsageReporter() = default;

bool UsageReporter::ReadLog(std::string& plainText) {
  Shared& shared = *m_shared;
  std::lock_guard<std::mutex> logLock(shared.logMutex);
  {
    std::lock_guard<std::mutex> fileLock(shared.fileMutex);
    std::error_code error;
    const uintmax_t size = fs::file_size(shared.path, error);
    if (error || size > kMaxLogBytes) {
      LogMessage(LOG_WARNING, "The usage log %s cannot be read", shared.path.c_str());
      return false;
    }
    FILE* file = std::fopen(shared.path.c_str(), "rb");
    if (!file) return false;
    plainText.resize(static_cast<size_t>(size));
    plainText.resize(std::fread(plainText.data(), 1, plainText.size(), file));
    std::fclose(file);
  }
  QX::ScrambleWithKey(plainText.data(), plainText.size(), shared.key.c_str());

  shared.log = Json::Value(Json::objectValue);
  Json::Reader reader;
  Json::Value parsed;
  std::string why;
  if (!reader.parse(plainText, parsed, false)) {
    why = reader.getFormattedErrorMessages();
  } else if (!parsed.isObject() || (parsed.isMember("sessions") && !parsed["sessions"].isArray())) {
    // Parsed, but a save could not add to it.
    why = "the text is not a usage log";
  } else {
    shared.log = std::move(parsed);
    return true;
  }
  LOG_WITH_POSITION(LOG_WARNING, "Failed to parse log file: %s", why.c_str());
  LOG_WITH_POSITION(LOG_WARNING, "Any existing log data has been lost");
  return true;
}

void UsageReporter::SendReport(const std::string& plainText) {
  const std::string base = WebUtils::GetBackEndAddress("usageServerAddress");
  if (base.empty()) return;  // no back end: the file waits for one
  WebUtils::Service& service = WebUtils::Service::GetInstance();
  service.EnsureStarted();
  WebUtils::UrlRequest request;
  request.SetMethod(WebUtils::UrlRequest::POST);
  request.SetUrl(UrlPathJoin(base, "serverApp", "reportUsage"));
  request.SetData(plainText);
  request.SetMaxBodySize(kMaxAnswerBytes);
  std::weak_ptr<Shared> weak = m_shared;
  request.SetCallback([weak](WebUtils::UrlResponsePtr response) {
    if (!response || response->GetStatus() != 200) return;  // kept for the next start
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    std::lock_guard<std::mutex> logLock(shared->logMutex);
    shared->log = Json::Value(Json::objectValue);
    shared->generation.fetch_add(1);
    std::lock_guard<std::mutex> fileLock(shared->fileMutex);
    std::error_code error;
    fs::remove(shared->path, error);
  });
  service.AddRequest(std::move(request));
}

void UsageReporter::Update(float dt) {
  m_session.runTime += dt;
  m_saveTimer += dt;
  if (m_saveTimer > kSaveInterval) Save();
}

void UsageReporter::LogEvent(const std::string& name) { ++m_session.events[name]; }

void UsageReporter::UpdateLogTime(const std::string& name, float dt) { m_session.logTimes[name] += dt; }

void UsageReporter::Save() {
  Json::Value record(Json::objectValue);
  record["build"] = m_session.buildNumber;
  Json::Value& events = record["events"] = Json::Value(Json::objectValue);
  for (const auto& [name, count] : m_session.events) events[name] = count;
  record["license"] = m_session.licenseID;
  Json::Value& times = record["logtimes"] = Json::Value(Json::objectValue);
  for (const auto& [name, seconds] : m_session.logTimes) times[name] = seconds;
  record["runtime"] = m_session.runTime;
  record["timestamp"] = m_session.startTimeStamp;

  Shared& shared = *m_shared;
  std::string text;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> logLock(shared.logMutex);
    // The record goes in for the write and out again: the log in memory
    // holds only earlier sessions, and no copy of them is made.
    Json::Value& sessions = shared.log["sessions"];
    if (!sessions.isArray()) sessions = Json::Value(Json::arrayValue);
    sessions.append(std::move(record));
    text = Json::StyledWriter().write(shared.log);
    sessions.resize(sessions.size() - 1);
    if (sessions.empty()) shared.log.removeMember("sessions");
    generation = shared.generation.load();
  }
  m_saveTimer = 0.0f;

  const uint64_t sequence = shared.nextSequence.fetch_add(1) + 1;
  std::shared_ptr<Shared> owner = m_shared;
  TaskManager::GetInstance()->AddTask(new TaskManager::Task(
      [owner, text = std::move(text), sequence, generation](std::function<void()>&) mutable {
        QX::ScrambleWithKey(text.data(), text.size(), owner->key.c_str());
        std::lock_guard<std::mutex> fileLock(owner->fileMutex);
        // Saves may finish out of order on the pool: an older text never
        // replaces a newer one, nor one the back end has taken since.
        if (sequence <= owner->writtenSequence || generation != owner->generation.load()) return;
        if (ReplacePrivateFile(owner->path, text)) owner->writtenSequence = sequence;
      }));
}
