// NarrationPlayer: records and plays narrations of the shared scene.
//
// Recording puts the session client into its recording state with a fresh
// in-memory stream and writes the start state through the client's setters;
// from then on every setter appends its change records to the stream as
// chunks [f64 time][u32 length][records]. A stopped recording waits for Save
// (a ".vxn" in the session's NarrationLibrary, with a 160 x 90 thumbnail) or
// Discard. Playing reads a library narration's stream and applies its chunks
// to the world state as their times come due, or, in a connected session,
// sends them to the server. Core creates the one player of a session.
//
// Streams come from files and other users: every chunk head is checked
// against the bytes left, times must be finite and must not fall, and a
// record of unknown type ends its chunk (the next chunk starts at its own
// head). A chunk that breaks these rules ends the playback with a log line.
//
// Threads: the frame thread. Callbacks are not owned.
#pragma once

#include <cstdint>
#include <glm/vec3.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "narration/narrationfile.h"
#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/filehandle.h"

class Core;
class CSharpCallback;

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
  // One voice buffer: 1354 16-bit samples.
  static constexpr size_t kAudioBufferBytes = 2708;
  // A redubbed voice record: type, slot, time stamp, size, samples.
  static constexpr uint32_t kVoiceRecordBytes = 2728;
  static constexpr uint32_t kVoiceRecordType = 400;
  // The thumbnail a recording captures.
  static constexpr int kPreviewWidth = 160;
  static constexpr int kPreviewHeight = 90;
  // A presentation's narration item fades the view out, closes the projects
  // and fades back in, each over this many seconds.
  static constexpr float kFadeSeconds = 2.0f;

  explicit NarrationPlayer(Core* core);
  ~NarrationPlayer();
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
  // (a file name); sorted, each once.
  void RequireSupplementalFile(const std::string& name);
  std::vector<std::string> GetRequiredSupplementalFiles() const {
    return {m_requiredSupplementalFiles.begin(), m_requiredSupplementalFiles.end()};
  }

  // Recording. RecordWithCountdown starts a 3-second countdown (ignored while
  // one runs); Update calls Record at its end, which refuses unless idle.
  void RecordWithCountdown(const std::string& name);
  bool IsCountingDown() const { return m_countdown > 0.0f; }
  bool Record();
  // Ends a recording: it then waits for Save or Delete.
  bool StopRecording();
  // Writes the finished recording into the narration library and goes idle;
  // false when nothing could be written (the recording is dropped).
  bool SaveRecording();
  // Drops the finished recording and goes idle.
  void DiscardRecording();
  const std::string& GetRecordingName() const { return m_recordingName; }
  // The stream's path: the recording name while recording.
  std::string GetCurrentRecordingName() const;
  // The library entry path of the last saved narration; empty before the first.
  const std::string& GetSavedPath() const { return m_savedPath; }
  // The thumbnail of the current recording (a serialised Raster), or empty.
  const QX::FileHandle& GetPreview() const { return m_preview; }
  int GetRecordedDurationSeconds() const { return m_recordedDuration; }
  const std::vector<std::string>& GetRequiredProjects() const { return m_requiredProjects; }

  // Playback; each false, logged, with the state kept when refused.
  bool Play(const std::string& name);
  // Plays the narration to bring the scene to its start state.
  bool RestoreState(const std::string& name);
  // Plays a presentation's narration item from its embedded stream; the
  // time multiplier stays and the narration record is not changed. Refused
  // while recording or playing. The view first fades to black while nothing
  // is applied, then the projects close and the view fades back in while
  // the chunks play (not while a film is captured).
  bool PlayPresentation(const PresentationFile::Narration& narration);
  // Seconds left of the fade-out and of the fade-in; 0 when none runs.
  float GetFadeOutSeconds() const { return m_fadeOutTimer; }
  float GetFadeInSeconds() const { return m_fadeInTimer; }
  bool PausePlaying();
  bool ResumePlaying();
  bool StopPlaying();
  // Keeps only the part played so far (paused only) and stops.
  bool TrimRemaining();
  const std::string& GetPlayingName() const { return m_playingName; }
  // Films the playing narration: the key-frame sequence stops and a film
  // receiver goes in, writing "<name>.mp4" (or "<name>2.mp4" and on, when
  // taken) in the Videos folder at "videoCaptureResolution"; the name is
  // made one folder component. False, logged, when nothing plays.
  bool RecordVideo();
  // The film file the last RecordVideo started.
  const std::string& GetVideoPath() const { return m_videoPath; }
  double GetElapsedSeconds() const { return m_elapsedSeconds; }
  float GetPlaybackPercentage() const;
  // The stream being recorded or played (tests and the host read it).
  const QX::FileHandle& GetNarrationStream() const { return m_stream; }

  // Voice: the audio scene hands in each captured buffer; while redubbing a
  // playback, the voice records of the narration are replaced by it.
  void UpdateAudioBuffer(const int16_t* buffer, unsigned size, double timestamp);
  void SetIsRedubbingAudio(bool on);
  bool GetIsRedubbingAudio() const { return m_isRedubbingAudio; }
  const QX::FileHandle& GetRedubOutput() const { return m_redubOutput; }
  void RedubAudioBuffer(const QX::FileHandle& records, QX::FileHandle& output, double time, uint32_t length);

  // The record of a library narration; an empty one (logged) when missing.
  NarrationFile ReadNarrationFile(const std::string& name) const;
  std::vector<std::string> GetRecordingNames() const;
  std::vector<std::string> GetRecordingRequiredProjects(const std::string& name) const;
  std::vector<std::string> GetRecordingRequiredSupplementalFiles(const std::string& name) const;
  int GetRecordingDurationSeconds(const std::string& name) const;
  // Bytes of the serialised forms: a length before each string, a count
  // before a list.
  static int GetSerializedSize(const std::vector<std::string>& strings);
  static int GetSerializedSize(const std::string& text) { return 4 + static_cast<int>(text.size()); }

  // The per-frame update: countdown, session state, playback clock and chunks.
  void Update(float dt);

  // Local time as "%Y-%m-%d_%H-%M-%S".
  static std::string GetTimeStampFilename();

  // Interfaces hide while recording with the counter positive.
  bool InterfacesShouldHide() const { return m_state == Recording && m_hideInterfacesCounter > 0; }
  void SetHideInterfacesCounter(int counter) { m_hideInterfacesCounter = counter; }
  void SetHidePrompt(std::pair<bool, bool> hide) { m_hidePrompt = hide; }
  std::pair<bool, bool> GetHidePrompt() const { return m_hidePrompt; }
  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(std::pair<bool, bool> dirty) { m_areMenusDirty = dirty; }

  // Playback speed for the next update while fast-forward is held.
  void SetNextTimeMultiplier(float multiplier) { m_nextTimeMultiplier = multiplier; }
  float GetNextTimeMultiplier() const { return m_nextTimeMultiplier; }
  void SetFastForwardPressed(bool pressed) { m_fastForwardPressed = pressed; }
  bool GetFastForwardPressed() const { return m_fastForwardPressed; }

  bool GetHasAppliedViewerPosition() const { return m_hasAppliedViewerPosition; }
  bool GetIsThirdPerson() const { return m_isThirdPerson; }
  glm::vec3 GetLastViewerPosition() const { return m_lastViewerPosition; }

  void SetNarrationPlayCallback(CSharpCallback* callback) { m_playCallback = callback; }
  void SetNarrationPlayingCallback(CSharpCallback* callback) { m_playingCallback = callback; }
  void SetNarrationStopCallback(CSharpCallback* callback) { m_stopCallback = callback; }
  // The host's volume callback runs only when a narrator panel's volume
  // slider is let go (PerformVolumeCallback).
  void SetVolumeCallback(CSharpCallback* callback) { m_volumeCallback = callback; }
  void PerformVolumeCallback();
  // Set when the narration gain changed elsewhere: each hand's narrator panel
  // (first the right's, second the left's) shows the gain again and clears
  // its flag.
  std::pair<bool, bool> GetShouldUpdateVolumeSlider() const { return m_shouldUpdateVolumeSlider; }
  void SetShouldUpdateVolumeSlider(std::pair<bool, bool> update) { m_shouldUpdateVolumeSlider = update; }

 private:
  // Playback steps of Update; false when the update ends there.
  bool UpdatePlayback(float dt, float& step);
  float ClockStep(float dt) const;
  // The fades of a presentation item; false when the update ends there.
  bool UpdateFades(float step);
  // Applies or sends one chunk; false when the chunk was broken.
  void PlayChunk(const QX::FileHandle& chunk, double time, uint32_t length);
  void ApplyViewerPosition();
  void Spin(float step);
  void WriteStartState();
  void ReloadAnnotations(bool drawingsOnly);
  void ClearStream();

  Core* m_core;
  int m_state = Idle;
  bool m_isRestoringState = false;
  float m_countdown = 0.0f;
  std::string m_recordingName;
  std::string m_playingName;
  std::string m_videoPath;
  std::string m_savedPath;
  std::set<std::string> m_requiredSupplementalFiles;
  std::vector<std::string> m_requiredProjects;
  int m_recordedDuration = 0;
  int m_hideInterfacesCounter = 0;
  std::pair<bool, bool> m_hidePrompt{false, false};
  std::pair<bool, bool> m_areMenusDirty{false, false};
  float m_nextTimeMultiplier = 1.0f;
  bool m_fastForwardPressed = false;

  QX::FileHandle m_stream;
  QX::FileHandle m_preview;
  NarrationFile m_narration;
  std::vector<char> m_recordBuffer;
  double m_elapsedSeconds = 0.0;
  float m_fadeOutTimer = 0.0f;
  float m_fadeInTimer = 0.0f;
  double m_lastChunkTime = 0.0;
  int m_lastSessionState = -1;

  bool m_isRedubbingAudio = false;
  QX::FileHandle m_redubOutput;
  std::vector<char> m_audioBuffer;
  bool m_audioPending = false;
  double m_lastAudioTimestamp = -1.0;

  bool m_hasAppliedViewerPosition = false;
  bool m_isThirdPerson = false;
  glm::vec3 m_lastViewerPosition{0.0f};

  CSharpCallback* m_playCallback = nullptr;
  CSharpCallback* m_playingCallback = nullptr;
  CSharpCallback* m_stopCallback = nullptr;
  CSharpCallback* m_volumeCallback = nullptr;
  std::pair<bool, bool> m_shouldUpdateVolumeSlider{false, false};
};
