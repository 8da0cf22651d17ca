// PresentationManager: plays the session's presentations. So far it keeps
// which presentation plays, found by its path (as given or among the
// resources); reading and stepping through its items come with the
// presentation files. Core creates the one manager of a session.
//
// Threads: the frame thread.
#pragma once

#include <functional>
#include <string>

#include "presentations/presentationfile.h"

class Core;

class PresentationManager {
 public:
  enum State : int { Idle = 0, Playing = 1 };

  explicit PresentationManager(Core* core) : m_core(core) {}
  PresentationManager(const PresentationManager&) = delete;
  PresentationManager& operator=(const PresentationManager&) = delete;

  int GetState() const { return m_state; }
  // The path of the presentation that plays; empty when none.
  const std::string& GetCurrentPath() const { return m_currentPath; }
  // A copy of the presentation that plays (its embedded files among it);
  // empty when none plays or its file could not be read.
  PresentationFile GetCurrentPresentation() const { return m_currentPresentation; }

  // Starts the presentation at the path; false (logged) when no such file
  // exists. Ignored (false) while one plays.
  bool PlayPresentation(const std::string& path, bool fromSession);
  // Stops what plays; nothing when nothing does.
  void StopPlaying(bool resetIndexes);

  // Called by UpdatePresentationOverview; empty by default.
  void SetOverviewCallback(std::function<void()> callback) { m_overviewCallback = std::move(callback); }
  void UpdatePresentationOverview();

 private:
  Core* m_core;
  int m_state = Idle;
  std::string m_currentPath;
  PresentationFile m_currentPresentation;
  std::function<void()> m_overviewCallback;
};
