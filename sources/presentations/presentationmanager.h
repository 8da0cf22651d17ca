// PresentationManager: plays the session's presentations. It reads a
// presentation file, checks that this build may play it, and steps through
// its items: narrations through the narration player, learning modules
// through the learning-module state (a version-3 file in its
// presentationOrder, an older one narration after narration). The host
// follows through four callbacks; the user jumps between items; a playback
// can be filmed; at the end the exercise results of the module that ran go
// to "Results.csv" in the user's documents folder. Core creates the one
// manager of a session and the frame calls Update.
//
// Presentations come from other users and the message socket: names become
// one file-name component, and a file that cannot be read whole plays nothing.
//
// Threads: the frame thread only; no locks. Callbacks are not owned.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/location.h"

class Core;
class CSharpCallback;
class LearningModule;

class PresentationManager {
 public:
  enum State : int { Idle = 0, Playing = 1 };
  // The exercise results of the last module, in the documents folder.
  static constexpr const char* kResultsFile = "Results.csv";
  static constexpr const char* kResultsHeader =
      "Explanation,Completed,Time (hrs:mins:secs),Chosen Answer,Correct Answer,Points Earned,Possible Points";

  explicit PresentationManager(Core* core);
  PresentationManager(const PresentationManager&) = delete;
  PresentationManager& operator=(const PresentationManager&) = delete;

  // Plays the library presentation of that name (a file stem) from item
  // startIndex (a position in presentationOrder for version 3 and later);
  // false while one plays, or when it cannot be found, read or played.
  bool PlayPresentation(const std::string& name, int startIndex = 0);
  bool PlayPresentation(const char* name, int startIndex = 0) { return PlayPresentation(std::string(name), startIndex); }
  // Plays the file at the path (relative to the resources, or absolute),
  // such as a help topic: its first narration, whatever its order.
  bool PlayPresentation(const std::filesystem::path& path);

  void StartCurrentPresentationItem();
  void PlayNextPresentationItem();
  void PlayPreviousPresentationItem();
  void SetPresentationIndex(int index);
  // Sets the order index (0 when outside the order) and recounts the
  // narration and learning-module indexes; gives the number of order entries.
  int MoveIndexesForward(int index);
  // Stops the presentation (not the narration player: callers stop that
  // first). pendingPlay tells that another play follows at once.
  void StopPlaying(bool pendingPlay = false);
  // Per frame: the next item once the current one finished; the end.
  void Update();

  // Never throws: an unreadable file gives an empty record, a damaged one
  // the record as far as it was read (both logged).
  PresentationFile ReadPresentationFile(const std::filesystem::path& path,
                                        QX::Location::Type location = QX::Location::Resources) const;
  // The names of the projects the library presentation needs that the
  // volume library lacks; warns on the HUD when there are any.
  std::vector<std::string> CheckProjects(const std::string& name);

  PresentationFile GetCurrentPresentation() const { return m_currentPresentation; }
  const std::filesystem::path& GetCurrentPresentationFilePath() const { return m_currentFilePath; }
  int GetCurrentPresentationNumberOfItems() const;
  int GetPresentationIndex() const;
  int GetNarrationIndex() const { return m_narrationIndex; }
  int GetLearningModuleIndex() const { return m_learningModuleIndex; }
  int GetCurrentPlayingPresentationDuration() const;
  // The duration of the library presentation of that name; 0 when unreadable.
  int GetPresentationDuration(const std::string& name) const;
  // Seconds of the narrations before the first one of that name; the whole
  // presentation's when none has that name.
  float GetElapsedPresentationTime(const std::string& narrationName) const;
  float GetElapsedSeconds() const { return m_elapsedSeconds; }
  void SetElapsedSeconds(float seconds) { m_elapsedSeconds = seconds; }
  int GetState() const { return m_state; }
  bool GetIsPendingPlay() const { return m_pendingPlay; }

  // Films the coming playback into the Videos folder: "<name>.mp4", or
  // "<name>2.mp4" and on when taken (the presentation's title when name is
  // empty). The film ends with the presentation.
  void RecordVideo(const std::string& name);
  // The film the last RecordVideo started (without ".mp4"); empty before.
  const std::string& GetVideoPath() const { return m_videoPath; }

  void SetPlayPresentationCallback(CSharpCallback* callback) { m_playCallback = callback; }
  void SetStopPresentationCallback(CSharpCallback* callback) { m_stopCallback = callback; }
  void SetUpdateHighlightedNarrationCallback(CSharpCallback* callback) { m_highlightCallback = callback; }
  void SetUpdatePresentationOverviewCallback(CSharpCallback* callback) { m_overviewCallback = callback; }
  void UpdatePresentationOverview();

  // The results of the module's exercises as CSV (header first, one line
  // per exercise, quoted where needed).
  static std::string FormatResults(const LearningModule& module);
  // Elapsed seconds rounded to whole ones as "hh:mm:ss".
  static std::string FormatElapsedTime(double seconds);

 private:
  // The kind of the item at the current indexes: 0 narration, 1 learning
  // module, anything else nothing to play.
  int CurrentKind() const;
  bool UsesOrder() const;
  std::filesystem::path FindLibraryPresentation(const std::string& name) const;
  bool BuildTooOld() const;
  void StopItems();
  void ExportResults();
  void EndCapture();
  void MarkPreviewForRebuild();

  Core* m_core;
  PresentationFile m_currentPresentation;
  std::filesystem::path m_currentFilePath;
  int m_orderIndex = 0;
  int m_narrationIndex = 0;
  int m_learningModuleIndex = 0;
  float m_elapsedSeconds = 0.0f;
  int m_state = Idle;
  bool m_pendingPlay = false;
  // Whether a learning module ran during this playback (its results are
  // written at the end; otherwise the earlier file stays).
  bool m_moduleRan = false;
  std::string m_videoPath;
  CSharpCallback* m_highlightCallback = nullptr;
  CSharpCallback* m_playCallback = nullptr;
  CSharpCallback* m_stopCallback = nullptr;
  CSharpCallback* m_overviewCallback = nullptr;
};
