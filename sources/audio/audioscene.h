// AudioScene: the session's sound. So far it holds the device selector, the
// microphone's capture amplitude, the tone source for join, leave and test
// tones, and the spatial switch; Core creates the one scene of a session.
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

  // The mean absolute sample of the last captured buffer; 0 in silence.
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
  AudioDeviceSelector m_deviceSelector;
  int m_captureAmplitude = 0;
  bool m_spatial = true;
  void* m_toneContext = nullptr;  // ALCcontext* the tone source belongs to
  unsigned m_toneSource = 0;
};
