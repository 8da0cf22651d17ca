#include "audio/audioscene.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

void AudioScene::Update(float dt) {
  m_clock += dt;
  if (!m_deviceSelector.GetCurrentInputDevice()) {
    m_captureAmplitude = 0;
    return;
  }
  const std::vector<std::string> names = m_deviceSelector.GetAvailableInputDeviceNames();
  if (std::find(names.begin(), names.end(), m_deviceSelector.GetCurrentInputDeviceName()) == names.end())
    m_deviceSelector.SetInputDevice(m_deviceSelector.GetDefaultInputDeviceName());
  auto* device = static_cast<ALCdevice*>(m_deviceSelector.GetCurrentInputDevice());
  if (!device) {
    m_captureAmplitude = 0;
    return;
  }
  // One more than a buffer: the last sample may still be written.
  ALCint waiting = 0;
  alcGetIntegerv(device, ALC_CAPTURE_SAMPLES, 1, &waiting);
  if (waiting <= AudioDeviceSelector::kCaptureSamples) return;
  alcCaptureSamples(device, m_captureBuffer.data(), AudioDeviceSelector::kCaptureSamples);
  TakeCapturedBuffer(m_captureBuffer.data());
}

void AudioScene::TakeCapturedBuffer(const int16_t* samples) {
  if (!samples) return;
  int64_t sum = 0;
  for (int i = 0; i < AudioDeviceSelector::kCaptureSamples; ++i) sum += std::abs(int(samples[i]));
  m_captureAmplitude = static_cast<int>(sum / AudioDeviceSelector::kCaptureSamples);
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
