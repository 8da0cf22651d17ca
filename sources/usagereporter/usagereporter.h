// UsageReporter: the usage log of the running session: how long it ran and
// how much time was spent in named activities (the tool chain reports the
// time spent with each pair of active tools).
//
// Threads: the frame thread.
#pragma once

#include <map>
#include <string>

class UsageReporter {
 public:
  UsageReporter(const std::string& build, const std::string& accountId);

  // Adds dt to the session's run time.
  void Update(float dt) { m_runTime += dt; }
  // Adds dt to the named time (a new name starts at dt).
  void UpdateLogTime(const std::string& name, float dt) { m_logTimes[name] += dt; }

  // -1 for a developer build ("local").
  int GetBuildNumber() const { return m_buildNumber; }
  float GetRunTime() const { return m_runTime; }
  const std::map<std::string, float>& GetLogTimes() const { return m_logTimes; }

 private:
  std::string m_licenseID;
  int m_buildNumber = -1;
  float m_runTime = 0.0f;
  std::map<std::string, float> m_logTimes;
};
