/*
 * Carries voice in both directions, once per frame, over OpenAL. Update first makes sure the
 * sources belong to the current context, then gathers microphone samples until a buffer is full
 * and passes it on, and last plays what the world state holds for the user slots. A voice block
 * counts as new when its time stamp differs from the one its slot played last. m_block is scratch
 * space shared by unscrambling, level measuring, the voice sink and the film mix, so its content
 * lasts for one slot. BufferedSource wraps the OpenAL objects; its Recycle has to run before its
 * Queue.
 */
#include "audio/audioscene.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "audio/audiorecorder.h"
#include "avatarmanager/avatarmanager.h"
#include "capture/capturemanager.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "qxframework/qxvrworldtransform.h"
#include "statesync/worldstate.h"
#include "vrscene/dronecamera.h"

// One OpenAL source with a fixed pool of buffers: a block queued while all
// are queued is dropped, so a source never holds more than kBuffers blocks.
class AudioScene::BufferedSource {
 public:
  static constexpr int kBuffers = 8;

  // In the current context; Valid() is false without one.
  BufferedSource() {
    // Clears an older error, so that the check below sees just the result of alGenSources.
    alGetError();
    alGenSources(1, &m_source);
    if (alGetError() != AL_NO_ERROR) {
      m_source = 0;
      return;
    }
    m_free.resize(kBuffers);
    alGenBuffers(kBuffers, m_free.data());
    if (alGetError() != AL_NO_ERROR) {
      // Gives back the source too, so a half-made object looks the same as one made without a
      // context.
      alDeleteSources(1, &m_source);
      m_source = 0;
      m_free.clear();
      return;
    }
    // The default maximum is 1, which would cap any higher gain passed to SetUserGain.
    alSourcef(m_source, AL_MAX_GAIN, 5.0f);
  }
  // The OpenAL objects stay with their context (gone with it); Release
  // frees them while that context is still current.
  void Release() {
    if (!m_source) return;
    // Stopping marks all queued buffers as processed, which OpenAL requires before they can be
    // unqueued; a buffer still attached to a source cannot be deleted.
    alSourceStop(m_source);
    ALint queued = 0;
    alGetSourcei(m_source, AL_BUFFERS_QUEUED, &queued);
    Unqueue(queued);
    alDeleteSources(1, &m_source);
    alDeleteBuffers(ALsizei(m_free.size()), m_free.data());
    m_free.clear();
    m_source = 0;
  }

  bool Valid() const { return m_source != 0; }
  ALuint Name() const { return m_source; }

  bool Queue(const void* samples, size_t bytes) {
    if (!m_source || m_free.empty()) return false;
    const ALuint buffer = m_free.front();
    m_free.erase(m_free.begin());
    // OpenAL copies the samples here, so the caller may reuse its memory at once.
    alBufferData(buffer, AL_FORMAT_MONO16, samples, ALsizei(bytes), AudioDeviceSelector::kCaptureRate);
    alSourceQueueBuffers(m_source, 1, &buffer);
    ALint state = 0;
    alGetSourcei(m_source, AL_SOURCE_STATE, &state);
    // A source that ran dry has stopped and needs a new start. Starting it replays its queue from
    // the first buffer, so played buffers must have been recycled beforehand or they would be
    // heard again.
    if (state != AL_PLAYING) alSourcePlay(m_source);
    return true;
  }

  // Takes back the buffers that have played.
  void Recycle() {
    if (!m_source) return;
    alGetError();
    ALint processed = 0;
    alGetSourcei(m_source, AL_BUFFERS_PROCESSED, &processed);
    if (alGetError() != AL_NO_ERROR) return;
    Unqueue(processed);
  }

  void SetPlacement(const glm::vec3& position, const glm::vec3& direction) {
    if (!m_source) return;
    alSource3f(m_source, AL_POSITION, position.x, position.y, position.z);
    alSource3f(m_source, AL_DIRECTION, direction.x, direction.y, direction.z);
  }
  void SetSpatial(bool spatial) {
    // A rolloff factor of 0 turns off fading with distance; the position stays set.
    if (m_source) alSourcef(m_source, AL_ROLLOFF_FACTOR, spatial ? 1.0f : 0.0f);
  }

 private:
  void Unqueue(ALint count) {
    while (count-- > 0) {
      ALuint buffer = 0;
      alSourceUnqueueBuffers(m_source, 1, &buffer);
      if (alGetError() != AL_NO_ERROR) break;
      m_free.push_back(buffer);
    }
  }

  std::vector<ALuint> m_free;
  ALuint m_source = 0;
};

AudioScene::AudioScene(Core* core) : m_core(core), m_deviceSelector(std::make_shared<AudioDeviceSelector>()) {
  MakeSources();
  if (void* device = m_deviceSelector->GetCurrentInputDevice()) alcCaptureStart(static_cast<ALCdevice*>(device));
}

// BufferedSource has no destructor that frees its OpenAL objects, so they are released explicitly.
AudioScene::~AudioScene() { ReleaseSources(); }

void AudioScene::MakeSources() {
  m_sourceContext = alcGetCurrentContext();
  for (auto& source : m_userSources) source = std::make_unique<BufferedSource>();
  m_toneSource = std::make_unique<BufferedSource>();
  // New sources start with the default rolloff, so the remembered flag is applied again. This
  // needs m_sourceContext set first, since the call returns early on a context mismatch.
  SetUseSpatialAudio(m_spatial);
}

void AudioScene::RemakeSourcesIfSwitched() {
  // The old context took its sources with it.
  if (m_deviceSelector->GetIsContextDirty() || alcGetCurrentContext() != m_sourceContext) {
    MakeSources();
    m_deviceSelector->SetIsContextDirty(false);
  }
}

void AudioScene::ReleaseSources() {
  // Sources of a context that is no longer current are gone with it or
  // belong to a context this scene cannot reach now.
  if (!m_sourceContext || alcGetCurrentContext() != m_sourceContext) return;
  for (auto& source : m_userSources)
    if (source) source->Release();
  if (m_toneSource) m_toneSource->Release();
}

unsigned AudioScene::GetSourceName(int slot) const {
  if (slot == kUserSlots) return m_toneSource ? m_toneSource->Name() : 0;
  if (slot < 0 || slot >= kUserSlots || !m_userSources[size_t(slot)]) return 0;
  return m_userSources[size_t(slot)]->Name();
}

int AudioScene::GetUserAmplitude(int slot) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return m_userAmplitudes[static_cast<size_t>(slot)];
}

float AudioScene::GetUserGain(int slot) const {
  // Slot 32 would name the tone source in GetSourceName, so it is ruled out here; negative slots
  // are turned away there.
  const unsigned source = slot < kUserSlots ? GetSourceName(slot) : 0;
  if (!source) return 0.0f;
  ALfloat gain = 0.0f;
  alGetSourcef(source, AL_GAIN, &gain);
  return gain;
}

void AudioScene::SetUserGain(int slot, float gain) {
  const unsigned source = slot < kUserSlots ? GetSourceName(slot) : 0;
  // NaN and infinity are ignored, and a negative gain becomes 0.
  if (source && std::isfinite(gain)) alSourcef(source, AL_GAIN, std::max(0.0f, gain));
}

void AudioScene::SetListenerPosition(const glm::vec3& position) {
  alListener3f(AL_POSITION, position.x, position.y, position.z);
}

void AudioScene::SetListenerOrientation(const glm::vec3& at, const glm::vec3& up) {
  ALfloat orientation[6] = {0, 0, 0, 0, 0, 0};
  // Follows the stored setting, not m_spatial, so SetUseSpatialAudio alone does not change the
  // listener.
  if (ConfigManager::GetVariable<bool>("useSpatialAudio")) {
    orientation[0] = at.x, orientation[1] = at.y, orientation[2] = at.z;
    orientation[3] = up.x, orientation[4] = up.y, orientation[5] = up.z;
  }
  alListenerfv(AL_ORIENTATION, orientation);
}

void AudioScene::Update(float dt) {
  // The sum of frame times is the stamp given to captured buffers.
  m_clock += dt;
  RemakeSourcesIfSwitched();
  if (ReadCapture()) TakeCapturedBuffer(m_captureBuffer.data());
  if (m_toneSource) m_toneSource->Recycle();
  PlayVoices();
}

void AudioScene::ToneAt(const glm::vec3& position, const glm::vec3& direction, bool leaving) {
  if (m_toneSource) m_toneSource->SetPlacement(position, direction);
  QueueTone(leaving);
}

void AudioScene::PlayVoices() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const uint8_t* audio = world ? world->GetAudioBlock() : nullptr;
  // Both pointers come from m_core, so it is known to be non-null below.
  if (!audio || !client) return;
  const NarrationPlayer* narration = m_core->GetNarrationPlayer();
  const int narrationState = narration ? narration->GetState() : NarrationPlayer::Idle;
  const bool narrationActive = narrationState == NarrationPlayer::Playing || narrationState == NarrationPlayer::Paused;
  const DroneCamera* drone = m_core->GetDroneCamera();
  const bool droneOn = drone && drone->GetIsDroneEnabled();
  if (!client->IsActiveState() && !narrationActive) {
    // The users present when a session starts get no join tone.
    m_previousClientSlots = 0;
    if (!droneOn) return;
  }
  const uint32_t slots = client->GetClientSlots();
  // 0 stands for "nothing known yet" and is replaced by the present slots, so the first frame
  // shows no change.
  const uint32_t previous = m_previousClientSlots ? m_previousClientSlots : slots;
  // One bit per slot that joined or left: from binary 0011 to 0110 the result is 0101, where slot
  // 0 left and slot 2 joined.
  const uint32_t changed = slots ^ previous;
  // Stored before the redubbing return, so changes during a redub are taken in silently and cause
  // no late tones.
  m_previousClientSlots = slots;
  // A new narration voice is spoken over the old one: the old one is silent.
  if (narration && narration->GetIsRedubbingAudio()) return;

  const bool connected = client->GetState() == MultiplayerClient::Connected;
  const int ownSlot = client->GetUserId();
  const bool mirror = world->Read<uint8_t>(StateSync::WorldState::IS_MIRROR_MODE_ENABLED) != 0;
  const KeyFrameManager* keyFrames = m_core->GetKeyFrameManager();
  const bool filming = keyFrames && keyFrames->GetIsCapturing();
  const QX::VRWorldTransform* viewer = m_core->GetVRWorldTransform();
  const glm::vec3 listener = viewer ? viewer->GetWorldTrackedPoint() : glm::vec3(0.0f);
  bool mixed = false;
  for (int j = 0; j < kUserSlots; ++j) {
    const uint32_t bit = 1u << j;
    const size_t slot = size_t(j);
    // Each head is a 4x4 float matrix of 64 bytes, so slot 3 starts 192 bytes in. Column 3 holds
    // the position, and the negated column 2 the direction faced.
    const glm::mat4 head = world->Read<glm::mat4>(StateSync::WorldState::HEAD_TRANSFORM + 64 * slot);
    const bool silent = !narrationActive && !(slots & bit);
    // During playback without a session only the recorded narrator speaks.
    bool skip = !connected && narrationActive && j != 0;
    // The user's own voice is not played back. An own slot that is no longer taken falls through
    // to the next branch.
    if (j == ownSlot && !silent) {
      skip = true;
    } else if (silent) {
      skip = true;
      // Sounded before the skip below, which would otherwise swallow it for a slot that has just
      // emptied.
      if (changed & bit) ToneAt(glm::vec3(head[3]), -glm::vec3(head[2]), true);
    }
    if (skip && !droneOn) continue;
    // Skipped with the studio camera on: only the level is followed.
    const bool examineOnly = skip;
    BufferedSource* source = m_userSources[slot].get();
    if (source) source->Recycle();
    glm::mat4 h = head;
    if (mirror) GetSeatTransform(h, j, ownSlot, m_core->GetRoom());
    glm::vec3 position(h[3]);
    const glm::vec3 direction = -glm::vec3(h[2]);
    // A voice this close is put exactly at the listener, where it has no side to come from: at
    // 0.06 it moves, at 0.2 it stays.
    if (glm::distance(position, listener) < 0.1f) position = listener;
    if (source) source->SetPlacement(position, direction);

    const uint8_t* record = audio + slot * StateSync::WorldState::kVoiceRecordSize;
    double stamp = 0.0;
    std::memcpy(&stamp, record + StateSync::WorldState::kVoiceTimeOffset, sizeof(stamp));
    // m_lastPlayed starts at 0.0, so a record whose stamp is still zero is not taken for a new
    // block.
    if (std::memcmp(&stamp, &m_lastPlayed[slot], sizeof(stamp)) != 0) {
      const size_t bytes = m_block.size() * sizeof(int16_t);
      std::memcpy(m_block.data(), record, bytes);
      // Recorded narration voice in slot 0 is stored as spoken.
      if (j != 0) {
        if (m_audioKey.empty()) m_audioKey = ConfigManager::GetVariable<std::string>("voiceAudioKey");
        // Unscrambles the copy in m_block, leaving the shared world state as it was. A non-empty
        // key is kept, so a later change of the setting is not picked up.
        QX::ScrambleWithKey(m_block.data(), bytes, m_audioKey.c_str());
      }
      // A level is never negative; a hostile peer's value must not open a mouth backwards.
      int amplitude = std::max(0, world->Read<int32_t>(StateSync::WorldState::USER_AUDIO_BUFFER_MEANS + 4 * slot));
      // Without a shared level the mean of absolute samples is taken: 100 and -300 give 200.
      // Widening to int first keeps -32768 from overflowing when negated.
      if (amplitude == 0) {
        int64_t sum = 0;
        for (const int16_t sample : m_block) sum += std::abs(int(sample));
        amplitude = int(sum / int64_t(m_block.size()));
      }
      m_userAmplitudes[slot] = amplitude;
      if (!examineOnly) {
        // Not reached when the level alone is followed, so such a block stays new and can still be
        // played once the slot is no longer skipped.
        m_lastPlayed[slot] = stamp;
        // While filming, voices are not played aloud but still reach the sink and the mix.
        if (!filming && source) source->Queue(m_block.data(), bytes);
        // The pointer leads into m_block, which the next slot overwrites; a sink that needs the
        // samples later must copy them.
        if (m_voiceSink) m_voiceSink(j, m_block.data(), m_block.size());
        if (!mixed) std::fill(m_mix.begin(), m_mix.end(), 0);
        for (size_t i = 0; i < m_mix.size(); ++i) m_mix[i] += m_block[i];
        mixed = true;
      }
    }
    // The leaving tone was handled above, so this covers joins. With the studio camera off, the
    // user's own slot has already been skipped and gets no tone.
    if ((changed & bit) && !(previous & bit)) ToneAt(glm::vec3(h[3]), direction, false);
  }
  // Speakers of one frame are heard together: one block, summed and clipped.
  CaptureManager* capture = m_core->GetCaptureManager();
  if (mixed && capture) {
    // The sums are 32-bit, which holds 32 full-scale voices. Two samples of 20000 add up to 40000
    // and are clipped to 32767.
    for (size_t i = 0; i < m_mix.size(); ++i) m_block[i] = int16_t(std::clamp(m_mix[i], -32768, 32767));
    capture->PushAudioBuffer(m_block.data(), m_block.size() * sizeof(int16_t));
  }
}

void AudioScene::SetCaptureSource(std::unique_ptr<Platform::AudioCapture> source) {
  m_captureSource = std::move(source);
  // Drops the partly filled buffer, so that samples of two sources are never joined in one.
  m_captureFill = 0;
}

bool AudioScene::ReadCapture() {
  AudioDeviceSelector& devices = *m_deviceSelector;
  if (!m_captureSource) {
    if (devices.GetCurrentInputDevice()) {
      const std::vector<std::string> names = devices.GetAvailableInputDeviceNames();
      if (std::find(names.begin(), names.end(), devices.GetCurrentInputDeviceName()) == names.end()) {
        LogMessage(LOG_WARNING, "The microphone is no longer listed; the default one takes over");
        devices.SetInputDevice(devices.GetDefaultInputDeviceName());
      }
    }
    // Switched by the scene, a menu or a host: read the device open now.
    if (devices.GetCurrentInputDevice() != m_microphoneDevice) {
      // Also catches a switch made just above. Samples read from the previous device are
      // discarded.
      m_microphoneDevice = devices.GetCurrentInputDevice();
      m_microphone = Platform::OpenALAudioCapture(m_microphoneDevice);
      m_captureFill = 0;
    }
  }
  Platform::AudioCapture* source = m_captureSource ? m_captureSource.get() : m_microphone.get();
  if (!source) {
    m_captureAmplitude = 0;
    return false;
  }
  // At least 1, because the fill count goes back to 0 as soon as the buffer is full.
  const size_t room = m_captureNext.size() - m_captureFill;
  const long read = source->Read(m_captureNext.data() + m_captureFill, room);
  if (read < 0) {
    m_captureAmplitude = 0;
    m_captureFill = 0;
    if (m_captureSource) {
      LogMessage(LOG_WARNING, "The capture source failed; capture goes back to the microphone");
      m_captureSource.reset();
    } else {
      LogMessage(LOG_WARNING, "The microphone went away; the default one takes over");
      m_microphone.reset();
      // Forgetting the device makes the next frame build a new reader for whatever non-null device
      // the selector then has open.
      m_microphoneDevice = nullptr;
      devices.SetInputDevice(devices.GetDefaultInputDeviceName());
    }
    return false;
  }
  // A source reporting more than it was offered is cut to the room, or the next subtraction would
  // wrap around.
  m_captureFill += std::min(static_cast<size_t>(read), room);
  if (m_captureFill < m_captureNext.size()) return false;
  m_captureFill = 0;
  // The swap keeps m_captureBuffer complete while the next one fills up. A pointer taken earlier
  // from GetCaptureBuffer then leads to the buffer being filled.
  m_captureBuffer.swap(m_captureNext);
  return true;
}

void AudioScene::TakeCapturedBuffer(const int16_t* samples) {
  if (!samples) return;
  int64_t sum = 0;
  for (int i = 0; i < AudioDeviceSelector::kCaptureSamples; ++i) sum += std::abs(int(samples[i]));
  m_captureAmplitude = static_cast<int>(sum / AudioDeviceSelector::kCaptureSamples);
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  NarrationPlayer* narration = m_core ? m_core->GetNarrationPlayer() : nullptr;
  const unsigned bytes = AudioDeviceSelector::kCaptureSamples * sizeof(int16_t);
  const DroneCamera* drone = m_core ? m_core->GetDroneCamera() : nullptr;
  // The client comes first, so a redubbed narration gets the buffer when none of these conditions
  // holds. The voice note below is fed independently of both.
  if (client && (client->GetState() == MultiplayerClient::Connected ||
                 (narration && narration->GetState() == NarrationPlayer::Recording) ||
                 (drone && drone->GetIsDroneEnabled()))) {
    client->UpdateAudioBuffer(samples, bytes, m_clock);
  } else if (narration && narration->GetIsRedubbingAudio() &&
             (narration->GetState() == NarrationPlayer::Playing || narration->GetState() == NarrationPlayer::Paused)) {
    narration->UpdateAudioBuffer(samples, bytes, m_clock);
  }
  AudioRecorder* recorder = m_core ? m_core->GetAudioRecorder() : nullptr;
  if (recorder && recorder->GetIsRecording() == 1) recorder->EncodeSamples(samples, int(bytes));
}

// Both tones slow down: the phase follows x times i while x falls from 600 towards 300, so the
// pitch sinks towards zero. At 12000 Hz joining starts near 300 Hz and leaving, with m doubled,
// near 600 Hz. Loudness tells them apart as well: the amplitude climbs from 8192 to 14191 for
// joining and drops to 2193 for leaving, within the 16-bit range.
std::vector<int16_t> AudioScene::MakeTone(bool leaving) {
  std::vector<int16_t> tone(kToneSamples);
  const double m = leaving ? 2.0 : 1.0;
  double a = 8192.0;
  double x = 600.0;
  for (int i = 0; i < kToneSamples; ++i) {
    tone[size_t(i)] = static_cast<int16_t>(std::sin(m * 0.0002617994 * x * i) * a);
    a += leaving ? -1.0 : 1.0;
    x -= 0.05;
  }
  return tone;
}

bool AudioScene::QueueTone(bool leaving) {
  // A test tone right after an output switch plays on the new device.
  RemakeSourcesIfSwitched();
  if (!m_toneSource || !m_toneSource->Valid()) return false;
  // Frees played buffers for Queue and clears older errors, so the check at the end concerns this
  // tone.
  m_toneSource->Recycle();
  const std::vector<int16_t> tone = MakeTone(leaving);
  if (!m_toneSource->Queue(tone.data(), tone.size() * sizeof(int16_t))) return false;
  return alGetError() == AL_NO_ERROR;
}

void AudioScene::SetUseSpatialAudio(bool spatial) {
  // Kept even if the context has changed and the call returns below; MakeSources applies it to the
  // new sources.
  m_spatial = spatial;
  if (alcGetCurrentContext() != m_sourceContext) return;
  for (auto& source : m_userSources)
    if (source) source->SetSpatial(spatial);
  if (m_toneSource) m_toneSource->SetSpatial(spatial);
}
