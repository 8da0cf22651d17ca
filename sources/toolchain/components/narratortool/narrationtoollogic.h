// NarrationToolLogic: the narrator's controller side. Every frame it reads the
// narration player's state and rewrites the tool's radial menu: play or pause
// (section 0), record or stop (1), previous and next slide (2, 3) or, while a
// narration plays, fast forward held on 3; 4 cancels. Beside the controller
// it draws the microphone's level meter, the playback time and, while
// recording, a blinking light. A stopped recording opens the save-or-delete
// prompt, re-armed every frame until an answer takes the player back to idle;
// either answer closes each hand's radial view once.
//
// The selection it plays is the tool's NarratorToolMenuHandler's.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <glm/vec2.hpp>

#include "toolchain/toolcomponent.h"

class Core;
class NarrationPlayer;
class NarratorToolMenuHandler;
namespace QX {
class Texture;
}

class NarrationToolLogic : public ToolComponent {
 public:
  enum Section : int { PlayPause = 0, RecordStop = 1, Previous = 2, Next = 3, Cancel = 4 };
  // The meter's five bars: length = min(kMaxBar, amplitude * gain + kBarBase).
  static constexpr float kGains[5] = {5e-6f, 3e-5f, 5e-5f, 4e-5f, 1e-5f};
  static constexpr float kBarBase = 0.001f;
  static constexpr float kMaxBar = 0.1f;
  static constexpr float kBarSpacing = 0.025f;
  static constexpr float kFastForward = 3.0f;

  explicit NarrationToolLogic(Tool* tool);
  ~NarrationToolLogic() override;

  static std::size_t GetFamilyId();

  // Loads the icons and fills the fixed sections (2, 3 and 4).
  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;
  bool IsHidden() override { return false; }

  void ShowPlayPauseButton(bool enabled, bool showPlay);
  void ShowRecordStopButton(bool enabled, bool showRecord);
  void ShowSlideButtons();
  void ShowFastForwardButton();

  // "<c#aaaaaaff>m:ss</c> <b>/ m:ss</b>" of whole seconds.
  static std::string TimeText(unsigned elapsed, unsigned total);
  float GetBlinkTime() const { return m_blinkTime; }

 private:
  Core* GetCore() const;
  NarrationPlayer* Player() const;
  NarratorToolMenuHandler* Menu() const;
  void DrawMeter(const glm::vec3& tip, const glm::vec3& x, const glm::vec3& forward);
  void DrawTime(const glm::vec3& tip, const glm::vec3& y, const glm::vec3& z, int state);
  void DrawLight(const glm::vec3& tip, const glm::vec3& x, const glm::vec3& forward, float dt);
  void HidePrompt(const QX::VR::IControllerPtr& controller);

  void Play();
  void Pause();
  void StartRecording();
  void Stop();
  void FastForward();
  void NextSlide();
  void PreviousSlide();
  void Save();
  void Discard();

  float m_blinkTime = 0.0f;
  int m_previousState = 0;
  float m_levels[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::shared_ptr<QX::Texture> m_playIcon;
  std::shared_ptr<QX::Texture> m_pauseIcon;
  std::shared_ptr<QX::Texture> m_recordIcon;
  std::shared_ptr<QX::Texture> m_stopIcon;
  std::shared_ptr<QX::Texture> m_nextIcon;
  std::shared_ptr<QX::Texture> m_previousIcon;
  std::function<void()> m_play, m_pause, m_record, m_stop, m_fastForward, m_nextSlide, m_previousSlide, m_save,
      m_discard;
  // The time label of the last frame: its text, size and texture; and the
  // length of the narration it counts against, read once per playback.
  std::string m_timeText;
  glm::ivec2 m_timeSize{0};
  std::shared_ptr<QX::Texture> m_timeTexture;
  std::string m_totalFor;
  int m_total = 0;
};
