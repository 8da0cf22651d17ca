// VoiceRecorderToolLogic: the voice recorder's controller side. Radial section
// 0 starts a voice note with the audio recorder and, while one runs, stops
// it; a level meter of five bars floats at the controller, with a blinking
// dot while recording. The recorder's recording flag drives everything, so a
// note started from either hand or the panel shows on both.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "toolchain/toolcomponent.h"

class AudioRecorder;
class Core;
namespace QX {
class Texture;
}

class VoiceRecorderToolLogic : public ToolComponent {
 public:
  enum Section : int { RecordButton = 0, Cancel = 4 };
  // Bar i is min(kMaxBar, amplitude * kWeights[i] + kBarBase) long.
  static constexpr float kWeights[5] = {0.000005f, 0.00003f, 0.00005f, 0.00004f, 0.00001f};
  static constexpr float kBarBase = 0.001f;
  static constexpr float kMaxBar = 0.1f;
  static constexpr float kBarSpacing = 0.025f;

  explicit VoiceRecorderToolLogic(Tool* tool) : ToolComponent(tool) {}
  ~VoiceRecorderToolLogic() override;

  static std::size_t GetFamilyId();

  void Initialise(const pugi::xml_node& element) override;
  void Update(float dt) override;

  float GetBlinkPhase() const { return m_blinkPhase; }

 private:
  Core* GetCore() const;
  AudioRecorder* Recorder() const;

  float m_blinkPhase = 0.0f;
  float m_levels[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::shared_ptr<QX::Texture> m_icons[2];  // capture, stop
  std::function<void()> m_start;
  std::function<void()> m_stop;
};
