// NarrationPlayer: records and plays narrations of the shared scene. So far
// it holds its state and the names it records and plays under, which the
// parts that share changes with other users read: nothing is shared while a
// narration plays back. A recording starts after a countdown and, once
// stopped, waits for Save or Delete; saving writes the narration into the
// session's NarrationLibrary. Core creates the one player of a session.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

class Core;

class NarrationPlayer {
 public:
  enum State : int {
    Idle = 0,
    Recording = 1,
    Playing = 2,
    Paused = 3,
    Recorded = 4,
  };
  // Seconds counted down before a recording starts.
  static constexpr float kCountdownSeconds = 3.0f;

  explicit NarrationPlayer(Core* core) : m_core(core) {}
  NarrationPlayer(const NarrationPlayer&) = delete;
  NarrationPlayer& operator=(const NarrationPlayer&) = delete;

  int GetState() const { return m_state; }
  // Recording and playback move the state themselves; in a shared session
  // the player takes it from the session's world state.
  void SetState(int state) { m_state = state; }
  // True while a playback restores the scene recorded at the start of its
  // narration: what changes then is the recording's, not the user's.
  bool GetIsRestoringState() const { return m_isRestoringState; }
  void SetIsRestoringState(bool restoring) { m_isRestoringState = restoring; }

  // Notes, while recording, that the narration shows the supplemental file
  // (a file name); each name is kept once, in the order first needed.
  void RequireSupplementalFile(const std::string& name);
  const std::vector<std::string>& GetRequiredSupplementalFiles() const { return m_requiredSupplementalFiles; }

  // Plays the named narration from its start.
  void Play(const std::string& name);
  // Ends a playback (playing or paused); a recording goes on.
  void StopPlaying() {
    if (m_state == Playing || m_state == Paused) m_state = Idle;
  }
  // Playing to paused and back; other states stay.
  void PausePlaying();
  void ResumePlaying();
  const std::string& GetPlayingName() const { return m_playingName; }

  // Starts the countdown to a recording under the name; ignored while a
  // countdown runs or the player is not idle.
  void RecordWithCountdown(const std::string& name);
  bool IsCountingDown() const { return m_countdown > 0.0f; }
  // Ends a recording: it then waits for Save or Delete.
  void StopRecording();
  // Writes the finished recording into the narration library and goes idle;
  // false (nothing written) when no recording waits or it cannot be written.
  bool SaveRecording();
  // Drops the finished recording and goes idle.
  void DiscardRecording();
  const std::string& GetRecordingName() const { return m_recordingName; }
  // The library entry path of the last saved narration; empty before the first.
  const std::string& GetSavedPath() const { return m_savedPath; }

  // Counts the countdown down and starts the recording at its end.
  void Update(float dt);

  // Local time as "%Y-%m-%d_%H-%M-%S".
  static std::string GetTimeStampFilename();

  // Interfaces hide while recording with the counter positive.
  bool InterfacesShouldHide() const { return m_state == Recording && m_hideInterfacesCounter > 0; }
  void SetHideInterfacesCounter(int counter) { m_hideInterfacesCounter = counter; }
  void SetHidePrompt(std::pair<bool, bool> hide) { m_hidePrompt = hide; }
  std::pair<bool, bool> GetHidePrompt() const { return m_hidePrompt; }

  // Playback speed for the next update while fast-forward is held.
  void SetNextTimeMultiplier(float multiplier) { m_nextTimeMultiplier = multiplier; }
  float GetNextTimeMultiplier() const { return m_nextTimeMultiplier; }
  void SetFastForwardPressed(bool pressed) { m_fastForwardPressed = pressed; }
  bool GetFastForwardPressed() const { return m_fastForwardPressed; }

 private:
  Core* m_core;
  int m_state = Idle;
  bool m_isRestoringState = false;
  float m_countdown = 0.0f;
  std::string m_pendingName;
  std::string m_recordingName;
  std::string m_playingName;
  std::string m_savedPath;
  std::vector<std::string> m_requiredSupplementalFiles;
  int m_hideInterfacesCounter = 0;
  std::pair<bool, bool> m_hidePrompt{false, false};
  float m_nextTimeMultiplier = 1.0f;
  bool m_fastForwardPressed = false;
};
