// AudioScene: the session's sound. So far it holds the device selector
// (shared: the host lists and switches devices through it), reads the
// microphone through a capture source (the selector's capture device unless
// a host or test puts another in place), takes one block each frame (their capture amplitude; in a
// session they go to the multiplayer client), plays the join, leave and test
// tones, and switches spatial placement; Core creates the one scene of a
// session. Each user's voice level is the mean the session shares for it;
// each new voice block of another user goes, unscrambled, to the voice sink
// a host installs (the speakers' sources are not built yet).
//
// Threads: the main thread.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "audio/audiodeviceselector.h"
#include "platform/audiocapture.h"

class Core;

class AudioScene {
 public:
  // A tone: half a second at 12000 Hz.
  static constexpr int kToneSamples = 6000;

  // Makes the device selector and starts its microphone.
  explicit AudioScene(Core* core);
  ~AudioScene();
  AudioScene(const AudioScene&) = delete;
  AudioScene& operator=(const AudioScene&) = delete;

  const std::shared_ptr<AudioDeviceSelector>& GetDeviceSelector() { return m_deviceSelector; }

  // Per frame: reads the capture source and takes at most one full buffer (a
  // microphone that has gone away gives way to the default one; a source put
  // in place that fails is dropped).
  void Update(float dt);
  // Where samples come from in place of the selector's microphone; null goes
  // back to the microphone.
  void SetCaptureSource(std::unique_ptr<Platform::AudioCapture> source);
  // The last captured buffer's kCaptureSamples samples.
  const int16_t* GetCaptureBuffer() const { return m_captureBuffer.data(); }
  // The mean absolute sample of the last captured buffer; 0 in silence and
  // without a microphone.
  int GetCaptureAmplitude() const { return m_captureAmplitude; }
  // The voice level of user slot 0..31 (0 for any other slot and before the
  // session shares one).
  int GetUserAmplitude(int slot) const;
  static constexpr int kUserSlots = 32;
  // One captured buffer of AudioDeviceSelector::kCaptureSamples samples; in
  // a connected session it is the user's voice block, stamped with the
  // scene's clock.
  void TakeCapturedBuffer(const int16_t* samples);
  // Where the other users' voice blocks go, once each, in the order they
  // arrive: the slot and the block's samples. Null: nowhere.
  using VoiceSink = std::function<void(int slot, const int16_t* samples, size_t count)>;
  void SetVoiceSink(VoiceSink sink) { m_voiceSink = std::move(sink); }

  // The join tone (rising) or, when leaving, the falling tone that fades out.
  static std::vector<int16_t> MakeTone(bool leaving);
  // Queues the tone on the tone source of the current OpenAL context; without
  // a context it is dropped. Returns whether it was queued.
  bool QueueTone(bool leaving);
  // Spatial placement of the scene's sources on or off; the flag is not stored.
  void SetUseSpatialAudio(bool spatial);
  bool GetUseSpatialAudio() const { return m_spatial; }

 private:
  // Takes the users' voice levels from the world state.
  void UpdateUserAmplitudes();
  // Hands every other user's new voice block to the sink.
  void PlayVoices();
  // The tone source in the current context, made on first use; 0 without one.
  unsigned ToneSource();
  // Fills the capture buffer from the source in use; true once it is full.
  bool ReadCapture();

  Core* m_core;
  double m_clock = 0.0;
  std::shared_ptr<AudioDeviceSelector> m_deviceSelector;
  std::vector<int16_t> m_captureBuffer = std::vector<int16_t>(AudioDeviceSelector::kCaptureSamples);
  // Samples of the next buffer read so far.
  std::vector<int16_t> m_captureNext = std::vector<int16_t>(AudioDeviceSelector::kCaptureSamples);
  size_t m_captureFill = 0;
  std::unique_ptr<Platform::AudioCapture> m_captureSource;  // put in place
  std::unique_ptr<Platform::AudioCapture> m_microphone;     // the selector's device
  void* m_microphoneDevice = nullptr;                       // ALCdevice* it reads
  int m_captureAmplitude = 0;
  std::array<int, kUserSlots> m_userAmplitudes{};
  // The time stamp of the block each slot played last.
  std::array<double, kUserSlots> m_lastPlayed{};
  VoiceSink m_voiceSink;
  bool m_spatial = true;
  void* m_toneContext = nullptr;  // ALCcontext* the tone source belongs to
  unsigned m_toneSource = 0;
};
