#include "audio/audiodeviceselector.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <cstring>

#include "qxframework/qxassert.h"

namespace {

// An OpenAL list: names separated by zeros, ended by two.
std::vector<std::string> SplitDeviceList(const ALCchar* list) {
  std::vector<std::string> names;
  if (!list) return names;
  while (*list) {
    names.emplace_back(list);
    list += std::strlen(list) + 1;
  }
  return names;
}

}  // namespace

AudioDeviceSelector::~AudioDeviceSelector() {
  if (m_captureDevice) {
    alcCaptureStop(static_cast<ALCdevice*>(m_captureDevice));
    alcCaptureCloseDevice(static_cast<ALCdevice*>(m_captureDevice));
  }
  if (m_context) {
    if (alcGetCurrentContext() == m_context) alcMakeContextCurrent(nullptr);
    alcDestroyContext(static_cast<ALCcontext*>(m_context));
  }
  if (m_outputDevice) alcCloseDevice(static_cast<ALCdevice*>(m_outputDevice));
}

std::vector<std::string> AudioDeviceSelector::GetAvailableInputDeviceNames() const {
  if (m_listSource) return m_listSource(true);
  return SplitDeviceList(alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER));
}

std::vector<std::string> AudioDeviceSelector::GetAvailableOutputDeviceNames() const {
  if (m_listSource) return m_listSource(false);
  if (alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")) {
    return SplitDeviceList(alcGetString(nullptr, alcGetEnumValue(nullptr, "ALC_ALL_DEVICES_SPECIFIER")));
  }
  return SplitDeviceList(alcGetString(nullptr, ALC_DEVICE_SPECIFIER));
}

std::string AudioDeviceSelector::GetDefaultInputDeviceName() const {
  const ALCchar* name = alcGetString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER);
  return name ? name : "";
}

bool AudioDeviceSelector::SetInputDevice(const std::string& name) {
  // Some back ends open a capture device only once: the old one goes first.
  if (m_captureDevice) {
    alcCaptureStop(static_cast<ALCdevice*>(m_captureDevice));
    alcCaptureCloseDevice(static_cast<ALCdevice*>(m_captureDevice));
    m_captureDevice = nullptr;
    m_inputName.clear();
  }
  ALCdevice* device = alcCaptureOpenDevice(name.c_str(), kCaptureRate, AL_FORMAT_MONO16, kCaptureSamples);
  if (!device) {
    LogMessage(LOG_WARNING, "Cannot open the capture device %s", name.c_str());
    return false;
  }
  m_captureDevice = device;
  m_inputName = name;
  alcCaptureStart(device);
  return true;
}

bool AudioDeviceSelector::SetOutputDevice(const std::string& name) {
  ALCdevice* device = alcOpenDevice(name.c_str());
  ALCcontext* context = device ? alcCreateContext(device, nullptr) : nullptr;
  if (!context) {
    if (device) alcCloseDevice(device);
    LogMessage(LOG_WARNING, "Cannot open the audio device %s", name.c_str());
    return false;
  }
  if (m_context) {
    if (alcGetCurrentContext() == m_context) alcMakeContextCurrent(nullptr);
    alcDestroyContext(static_cast<ALCcontext*>(m_context));
  }
  if (m_outputDevice) alcCloseDevice(static_cast<ALCdevice*>(m_outputDevice));
  m_outputDevice = device;
  m_context = context;
  m_outputName = name;
  alcMakeContextCurrent(context);
  return true;
}
