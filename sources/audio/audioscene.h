// AudioScene: the session's sound. It holds the device selector (shared:
// the host lists and switches devices through it) and reads the microphone
// through a capture source (the selector's capture device unless a host or
// test puts another in place). Each frame it takes at most one voice buffer
// and hands it on (to the session or a narration being recorded, else to a
// narration being redubbed, and to a running voice note), then plays every
// user slot's new voice block from the world state's audio block on one
// OpenAL source per slot, placed at that user's head (or seat, in mirror
// mode), with a rising tone when a user joins and a falling one where a
// user's head was last seen when it leaves. The new blocks of one frame go
// to a running film capture mixed into one block. The 33 sources are made
// again whenever the output device changes. Core creates the one scene of a
// session.
//
// Threads: the main thread; the OpenAL context is that thread's current one.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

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

  // Per frame: makes the sources again after an output switch, reads the
  // capture source and takes at most one full buffer (a microphone that has
  // gone away gives way to the default one; a source put in place that fails
  // is dropped), then plays the slots' new voice blocks and the tones.
  void Update(float dt);
  // Where samples come from in place of the selector's microphone; null goes
  // back to the microphone.
  void SetCaptureSource(std::unique_ptr<Platform::AudioCapture> source);
  // The last captured buffer's kCaptureSamples samples.
  const int16_t* GetCaptureBuffer() const { return m_captureBuffer.data(); }
  // The mean absolute sample of the last captured buffer; 0 in silence and
  // without a microphone.
  int GetCaptureAmplitude() const { return m_captureAmplitude; }
  // The voice level of user slot 0..31 as of its last new block: the mean
  // the session shares for it, else the block's own (0 for any other slot).
  int GetUserAmplitude(int slot) const;
  static constexpr int kUserSlots = 32;
  // One captured buffer of AudioDeviceSelector::kCaptureSamples samples; in
  // a connected session (or a narration's recording, or with the studio
  // camera on) it is the user's voice block, stamped with the scene's clock;
  // else it goes to a narration being redubbed; and to a running voice note.
  void TakeCapturedBuffer(const int16_t* samples);
  // Where the other users' voice blocks go as well, once each, in the order
  // they are played: the slot and the block's samples. Null: nowhere.
  using VoiceSink = std::function<void(int slot, const int16_t* samples, size_t count)>;
  void SetVoiceSink(VoiceSink sink) { m_voiceSink = std::move(sink); }
  // AL_GAIN of a slot's source (0 for a slot outside 0..31 or without
  // sources); setting it is ignored then.
  float GetUserGain(int slot) const;
  void SetUserGain(int slot, float gain);
  // The OpenAL listener: where the viewer is, and (with the setting
  // "useSpatialAudio" on; otherwise all zero) where it looks.
  void SetListenerPosition(const glm::vec3& position);
  void SetListenerOrientation(const glm::vec3& at, const glm::vec3& up);
  // The OpenAL source of a user slot (0..31) or, for slot kUserSlots, of the
  // tones; 0 when none was made.
  unsigned GetSourceName(int slot) const;

  // The join tone (rising) or, when leaving, the falling tone that fades out.
  static std::vector<int16_t> MakeTone(bool leaving);
  // Queues the tone on the tone source, where it was placed last; without a
  // context, or with all its buffers queued, it is dropped. Returns whether
  // it was queued.
  bool QueueTone(bool leaving);
  // Spatial placement of the scene's sources on or off; the flag is not stored.
  void SetUseSpatialAudio(bool spatial);
  bool GetUseSpatialAudio() const { return m_spatial; }

 private:
  class BufferedSource;
  // The 32 user sources and the tone source, in the current context.
  void MakeSources();
  void ReleaseSources();
  // Makes the sources again when the output changed since they were made.
  void RemakeSourcesIfSwitched();
  // The second half of a frame: plays the slots' new voice blocks and the tones.
  void PlayVoices();
  // Places the tone source at a head and queues a tone there.
  void ToneAt(const glm::vec3& position, const glm::vec3& direction, bool leaving);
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
  // The time stamp of the block each slot played last (its bytes: a NaN
  // stamp is the same block again, not a new one each frame).
  std::array<double, kUserSlots> m_lastPlayed{};
  uint32_t m_previousClientSlots = 0;
  bool m_spatial = true;
  void* m_sourceContext = nullptr;  // ALCcontext* the sources belong to
  std::array<std::unique_ptr<BufferedSource>, kUserSlots> m_userSources;
  std::unique_ptr<BufferedSource> m_toneSource;
  // This frame's new voice blocks, summed for a film capture.
  std::vector<int32_t> m_mix = std::vector<int32_t>(AudioDeviceSelector::kCaptureSamples);
  std::vector<int16_t> m_block = std::vector<int16_t>(AudioDeviceSelector::kCaptureSamples);
  std::string m_audioKey;
  VoiceSink m_voiceSink;
};
