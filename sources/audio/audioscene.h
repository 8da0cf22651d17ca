// AudioScene: the session's sound. So far it holds the device selector,
// takes the microphone's buffers each frame (their capture amplitude), plays
// the join, leave and test tones, and switches spatial placement; Core
// creates the one scene of a session. The voices of a session come later.
//
// Threads: the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audiodeviceselector.h"

class Core;

class AudioScene {
 public:
  // A tone: half a second at 12000 Hz.
  static constexpr int kToneSamples = 6000;

  explicit AudioScene(Core* core) : m_core(core) {}
  ~AudioScene();
  AudioScene(const AudioScene&) = delete;
  AudioScene& operator=(const AudioScene&) = delete;

  AudioDeviceSelector& GetDeviceSelector() { return m_deviceSelector; }

  // Per frame: takes one buffer from the microphone when more than one is
  // waiting (a microphone that has gone away gives way to the default one).
  void Update(float dt);
  // The mean absolute sample of the last captured buffer; 0 in silence and
  // without a microphone.
  int GetCaptureAmplitude() const { return m_captureAmplitude; }
  // One captured buffer of AudioDeviceSelector::kCaptureSamples samples.
  void TakeCapturedBuffer(const int16_t* samples);

  // The join tone (rising) or, when leaving, the falling tone that fades out.
  static std::vector<int16_t> MakeTone(bool leaving);
  // Queues the tone on the tone source of the current OpenAL context; without
  // a context it is dropped. Returns whether it was queued.
  bool QueueTone(bool leaving);
  // Spatial placement of the scene's sources on or off; the flag is not stored.
  void SetUseSpatialAudio(bool spatial);
  bool GetUseSpatialAudio() const { return m_spatial; }

 private:
  // The tone source in the current context, made on first use; 0 without one.
  unsigned ToneSource();

  Core* m_core;
  double m_clock = 0.0;
  AudioDeviceSelector m_deviceSelector;
  std::vector<int16_t> m_captureBuffer = std::vector<int16_t>(AudioDeviceSelector::kCaptureSamples);
  int m_captureAmplitude = 0;
  bool m_spatial = true;
  void* m_toneContext = nullptr;  // ALCcontext* the tone source belongs to
  unsigned m_toneSource = 0;
};
