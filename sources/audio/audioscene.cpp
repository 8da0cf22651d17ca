#include "audio/audioscene.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "multiplayer/multiplayerclient.h"
#include "narration/narrationplayer.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/scrambler.h"
#include "statesync/worldstate.h"

namespace {

constexpr int kToneBuffers = 8;

// Takes that many finished buffers off the source and frees them.
void FreeBuffers(ALuint source, ALint count) {
  while (count-- > 0) {
    ALuint buffer = 0;
    alSourceUnqueueBuffers(source, 1, &buffer);
    alDeleteBuffers(1, &buffer);
  }
}

}  // namespace

AudioScene::AudioScene(Core* core) : m_core(core), m_deviceSelector(std::make_shared<AudioDeviceSelector>()) {
  if (void* device = m_deviceSelector->GetCurrentInputDevice()) alcCaptureStart(static_cast<ALCdevice*>(device));
}

AudioScene::~AudioScene() {
  if (m_toneSource && alcGetCurrentContext() == m_toneContext) {
    alSourceStop(m_toneSource);
    // Stopped, every queued buffer counts as processed.
    ALint queued = 0;
    alGetSourcei(m_toneSource, AL_BUFFERS_QUEUED, &queued);
    FreeBuffers(m_toneSource, queued);
    alDeleteSources(1, &m_toneSource);
  }
}

int AudioScene::GetUserAmplitude(int slot) const {
  if (slot < 0 || slot >= kUserSlots) return 0;
  return m_userAmplitudes[static_cast<size_t>(slot)];
}

void AudioScene::UpdateUserAmplitudes() {
  const StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  if (!world) return;
  for (size_t slot = 0; slot < kUserSlots; ++slot) {
    const int32_t mean = world->Read<int32_t>(StateSync::WorldState::USER_AUDIO_BUFFER_MEANS + 4 * slot);
    // A level is never negative; a hostile peer's value must not open a mouth backwards.
    m_userAmplitudes[slot] = std::max(0, mean);
  }
}

void AudioScene::PlayVoices() {
  StateSync::WorldState* world = m_core ? m_core->GetWorldState() : nullptr;
  const MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  const uint8_t* audio = world ? world->GetAudioBlock() : nullptr;
  if (!audio || !client || client->GetState() != MultiplayerClient::Connected) return;
  const uint32_t slots = client->GetClientSlots();
  std::vector<int16_t> block(StateSync::WorldState::kVoiceSamples);
  std::string key;
  for (int slot = 0; slot < kUserSlots; ++slot) {
    if (slot == client->GetUserId() || !(slots & (1u << slot))) continue;
    const uint8_t* entry = audio + size_t(slot) * StateSync::WorldState::kVoiceRecordSize;
    double time = 0.0;
    std::memcpy(&time, entry + StateSync::WorldState::kVoiceTimeOffset, sizeof(time));
    double& last = m_lastPlayed[size_t(slot)];
    if (time == last) continue;
    last = time;
    std::memcpy(block.data(), entry, block.size() * sizeof(int16_t));
    // Slot 0 holds recorded voice, which is never scrambled.
    if (slot != 0) {
      if (key.empty()) key = ConfigManager::GetVariable<std::string>("voiceAudioKey");
      QX::ScrambleWithKey(block.data(), block.size() * sizeof(int16_t), key.c_str());
    }
    if (m_voiceSink) m_voiceSink(slot, block.data(), block.size());
  }
}

void AudioScene::Update(float dt) {
  m_clock += dt;
  // The old context took its sources with it: the tone source is made again.
  if (m_deviceSelector->GetIsContextDirty()) {
    m_toneContext = nullptr;
    m_toneSource = 0;
    m_deviceSelector->SetIsContextDirty(false);
  }
  UpdateUserAmplitudes();
  PlayVoices();
  if (ReadCapture()) TakeCapturedBuffer(m_captureBuffer.data());
}

void AudioScene::SetCaptureSource(std::unique_ptr<Platform::AudioCapture> source) {
  m_captureSource = std::move(source);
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
      m_microphoneDevice = nullptr;
      devices.SetInputDevice(devices.GetDefaultInputDeviceName());
    }
    return false;
  }
  m_captureFill += std::min(static_cast<size_t>(read), room);
  if (m_captureFill < m_captureNext.size()) return false;
  m_captureFill = 0;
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
  if (client && (client->GetState() == MultiplayerClient::Connected ||
                 (narration && narration->GetState() == NarrationPlayer::Recording))) {
    client->UpdateAudioBuffer(samples, bytes, m_clock);
  } else if (narration && narration->GetIsRedubbingAudio() &&
             (narration->GetState() == NarrationPlayer::Playing || narration->GetState() == NarrationPlayer::Paused)) {
    narration->UpdateAudioBuffer(samples, bytes, m_clock);
  }
}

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

unsigned AudioScene::ToneSource() {
  ALCcontext* context = alcGetCurrentContext();
  if (!context) return 0;
  // Sources of a replaced context are gone with it.
  if (context != m_toneContext) {
    m_toneSource = 0;
    m_toneContext = context;
    alGenSources(1, &m_toneSource);
    if (alGetError() != AL_NO_ERROR) m_toneSource = 0;
    if (m_toneSource) {
      alSourcef(m_toneSource, AL_MAX_GAIN, 5.0f);
      alSourcef(m_toneSource, AL_ROLLOFF_FACTOR, m_spatial ? 1.0f : 0.0f);
    }
  }
  return m_toneSource;
}

bool AudioScene::QueueTone(bool leaving) {
  const unsigned source = ToneSource();
  if (!source) return false;
  // Take back what has played; a source holds at most kToneBuffers tones.
  ALint processed = 0;
  alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
  FreeBuffers(source, processed);
  ALint queued = 0;
  alGetSourcei(source, AL_BUFFERS_QUEUED, &queued);
  if (queued >= kToneBuffers) return false;
  const std::vector<int16_t> tone = MakeTone(leaving);
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_MONO16, tone.data(), ALsizei(tone.size() * sizeof(int16_t)),
               AudioDeviceSelector::kCaptureRate);
  alSourceQueueBuffers(source, 1, &buffer);
  ALint state = 0;
  alGetSourcei(source, AL_SOURCE_STATE, &state);
  if (state != AL_PLAYING) alSourcePlay(source);
  return alGetError() == AL_NO_ERROR;
}

void AudioScene::SetUseSpatialAudio(bool spatial) {
  m_spatial = spatial;
  if (m_toneSource && alcGetCurrentContext() == m_toneContext)
    alSourcef(m_toneSource, AL_ROLLOFF_FACTOR, spatial ? 1.0f : 0.0f);
}
