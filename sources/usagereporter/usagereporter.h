// UsageReporter: the local usage log of the application's sessions (how long
// each ran, the time spent in named activities, how often named events
// happened) and its report to the back end.
//
// The log of earlier sessions lives in "metrics.json" in the program-data
// folder: the log's styled JSON text passed through the keystream scrambler
// with the key of the setting "usageLogKey". Scrambling only keeps the text
// from casual reading; it is not encryption. The file is private to the user
// (0600) and replaced atomically.
//
// At construction the file of earlier runs, if any, is read and its text
// POSTed to <usageServerAddress>/serverApp/reportUsage/ (nothing is sent when
// the setting is empty); a 200 answer empties the log and deletes the file,
// any other answer keeps both for the next start. The log is then saved at
// once and again whenever more than 30 s of Update time have passed.
//
// Threads: construction, Update, LogEvent and UpdateLogTime on the main
// thread (the session's maps are touched only there). A save builds the text
// on the main thread; scrambling and writing run on the shared thread pool,
// the report's answer on an HTTP worker. Both work on state shared with the
// reporter, so either may finish after the reporter is gone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class UsageReporter {
 public:
  struct Session {
    std::string licenseID;
    int32_t buildNumber = -1;  // -1 for a developer build
    float runTime = 0.0f;
    std::string startTimeStamp;  // UTC, "%Y-%m-%dT%TZ"
    std::map<std::string, float> logTimes;
    std::map<std::string, int32_t> events;
  };

  static constexpr float kSaveInterval = 30.0f;
  static constexpr const char* kFileName = "metrics.json";

  UsageReporter(const std::string& build, const std::string& accountId);
  ~UsageReporter();
  UsageReporter(const UsageReporter&) = delete;
  UsageReporter& operator=(const UsageReporter&) = delete;

  // Adds dt to the run time and the save timer; saves once the timer passes
  // 30 s.
  void Update(float dt);
  // Adds one to the named event's count (a new name starts at 1).
  void LogEvent(const std::string& name);
  // Adds dt to the named time (a new name starts at dt).
  void UpdateLogTime(const std::string& name, float dt);

  // -1 for a developer build ("local"), else the leading decimal number.
  int GetBuildNumber() const { return m_session.buildNumber; }
  float GetRunTime() const { return m_session.runTime; }
  const std::map<std::string, float>& GetLogTimes() const { return m_session.logTimes; }
  const Session& GetSession() const { return m_session; }

  // Builds the earlier sessions followed by this session's record as styled
  // text, resets the save timer and queues the write.
  void Save();

  // Where the log is kept.
  static std::string GetLogPath();
  // The build number of a build identifier: -1 for "local", else C atoi.
  static int32_t ParseBuildNumber(const std::string& build);

  struct Shared;

 private:
  // Reads and parses the file; false when it could not be read at all.
  bool ReadLog(std::string& plainText);
  void SendReport(const std::string& plainText);

  Session m_session;
  std::shared_ptr<Shared> m_shared;  // the usage log, the file and their locks
  float m_saveTimer = 0.0f;
};
