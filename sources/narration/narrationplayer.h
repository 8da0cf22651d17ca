// NarrationPlayer: records and plays narrations of the shared scene. So far
// it holds only its state, which the parts that share changes with other
// users read: nothing is shared while a narration plays back. Core creates
// the one player of a session.
//
// Threads: the frame thread.
#pragma once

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
  // Ends a playback (playing or paused); a recording goes on.
  void StopPlaying() {
    if (m_state == Playing || m_state == Paused) m_state = Idle;
  }

 private:
  Core* m_core;
  int m_state = Idle;
  bool m_isRestoringState = false;
};
