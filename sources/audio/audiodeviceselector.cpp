/*
 * Keeps one OpenAL output device with its context and one capture device, and swaps either by
 * name. Names are checked against the device lists before anything is opened. Output switches end
 * in AdoptOutputDevice, which replaces the old pair and marks the context dirty; capture switches
 * close the old device before opening the next. The destructor releases whatever is still held.
 */
#include "audio/audiodeviceselector.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cstring>

#include "configsettings/configmanager.h"
#include "qxframework/qxassert.h"

namespace {

// An OpenAL list: names separated by zeros, ended by two.
std::vector<std::string> SplitDeviceList(const ALCchar* list) {
  std::vector<std::string> names;
  if (!list) return names;
  // Each step skips a name and its zero. For "A", 0, "BC", 0, 0 the pointer moves 2, then 3, and
  // stops on the final zero with two names found.
  while (*list) {
    names.emplace_back(list);
    list += std::strlen(list) + 1;
  }
  return names;
}

// Constructing a std::string from a null pointer is undefined, so a null answer from OpenAL
// becomes empty text.
std::string StringOf(const ALCchar* text) { return text ? text : ""; }

// The full device names where OpenAL offers them, the short ones otherwise.
ALCenum AllDevices() {
  // The same choice serves the list and the current device's name, which keeps the two comparable.
  return alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT") ? alcGetEnumValue(nullptr, "ALC_ALL_DEVICES_SPECIFIER")
                                                                 : ALC_DEVICE_SPECIFIER;
}

ALCenum DefaultAllDevices() {
  return alcIsExtensionPresent(nullptr, "ALC_ENUMERATE_ALL_EXT")
             ? alcGetEnumValue(nullptr, "ALC_DEFAULT_ALL_DEVICES_SPECIFIER")
             : ALC_DEFAULT_DEVICE_SPECIFIER;
}

// A null name opens the default microphone. The buffer holds 1354 / 12000 s, about 113 ms of
// sound, so samples must be fetched more often than that to avoid losing any.
ALCdevice* OpenCapture(const char* name) {
  return alcCaptureOpenDevice(name, AudioDeviceSelector::kCaptureRate, AL_FORMAT_MONO16,
                              AudioDeviceSelector::kCaptureSamples);
}

// A context on the device, current and running; null when none can be made.
ALCcontext* StartContext(ALCdevice* device) {
  // On failure the device stays open and remains the caller's to close.
  ALCcontext* context = alcCreateContext(device, nullptr);
  if (!context) return nullptr;
  alcMakeContextCurrent(context);
  alcProcessContext(context);
  return context;
}

}  // namespace

AudioDeviceSelector::AudioDeviceSelector() {
  if (ALCdevice* device = alcOpenDevice(nullptr)) {
    if (ALCcontext* context = StartContext(device)) {
      m_outputDevice = device;
      m_context = context;
    } else {
      alcCloseDevice(device);
    }
  }
  // Not started: the audio scene starts the microphone it reads.
  m_captureDevice = OpenCapture(nullptr);
  const std::string input = ConfigManager::GetVariable<std::string>("defaultAudioInput");
  if (!input.empty()) {
    // The list is checked here first because SetInputDevice closes the open microphone even when
    // it refuses a name; without the check, an outdated setting would lose the default one.
    if (Listed(input, true)) SetInputDevice(input);
    else LogMessage(LOG_WARNING, "The configured microphone \"%s\" is not listed; the default stays", input.c_str());
  }
  const std::string output = ConfigManager::GetVariable<std::string>("defaultAudioOutput");
  if (!output.empty()) {
    if (Listed(output, false)) SetOutputDevice(output);
    else LogMessage(LOG_WARNING, "The configured speakers \"%s\" are not listed; the default stays", output.c_str());
  }
}

AudioDeviceSelector::~AudioDeviceSelector() {
  if (m_context) {
    // A context must not be current when it is destroyed. The comparison leaves alone a context
    // that other code has made current. The device is closed last, since the context belongs to
    // it.
    if (alcGetCurrentContext() == m_context) alcMakeContextCurrent(nullptr);
    alcDestroyContext(static_cast<ALCcontext*>(m_context));
  }
  if (m_outputDevice) alcCloseDevice(static_cast<ALCdevice*>(m_outputDevice));
  CloseCapture();
}

void AudioDeviceSelector::CloseCapture() {
  if (!m_captureDevice) return;
  alcCaptureStop(static_cast<ALCdevice*>(m_captureDevice));
  alcCaptureCloseDevice(static_cast<ALCdevice*>(m_captureDevice));
  // Cleared so that a later call, from a switch or the destructor, does not close the device
  // twice.
  m_captureDevice = nullptr;
}

std::vector<std::string> AudioDeviceSelector::GetAvailableInputDeviceNames() const {
  if (m_listSource) return m_listSource(true);
  return SplitDeviceList(alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER));
}

std::vector<std::string> AudioDeviceSelector::GetAvailableOutputDeviceNames() const {
  if (m_listSource) return m_listSource(false);
  return SplitDeviceList(alcGetString(nullptr, AllDevices()));
}

bool AudioDeviceSelector::Listed(const std::string& name, bool capture) const {
  const std::vector<std::string> names = capture ? GetAvailableInputDeviceNames() : GetAvailableOutputDeviceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string AudioDeviceSelector::GetCurrentInputDeviceName() const {
  if (!m_captureDevice) return std::string();
  // With an open device OpenAL returns that device's own name; with null the same query returns
  // the whole list.
  return StringOf(alcGetString(static_cast<ALCdevice*>(m_captureDevice), ALC_CAPTURE_DEVICE_SPECIFIER));
}

std::string AudioDeviceSelector::GetCurrentOutputDeviceName() const {
  if (!m_outputDevice) return std::string();
  return StringOf(alcGetString(static_cast<ALCdevice*>(m_outputDevice), AllDevices()));
}

std::string AudioDeviceSelector::GetDefaultInputDeviceName() const {
  return StringOf(alcGetString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER));
}

std::string AudioDeviceSelector::GetDefaultOutputDeviceName() const {
  return StringOf(alcGetString(nullptr, DefaultAllDevices()));
}

bool AudioDeviceSelector::SetInputDevice(const std::string& name) {
  // Some back ends open a capture device only once: the old one goes first.
  CloseCapture();
  // OpenAL takes an empty name for the default device: only a listed one is
  // what the caller asked for.
  if (name.empty() || !Listed(name, true)) {
    LogMessage(LOG_WARNING, "The capture device \"%s\" is not listed", name.c_str());
    return false;
  }
  ALCdevice* device = OpenCapture(name.c_str());
  if (!device) {
    LogMessage(LOG_WARNING, "Cannot open the capture device %s", name.c_str());
    return false;
  }
  m_captureDevice = device;
  // Unlike the default microphone opened by the constructor, one chosen by name starts capturing
  // at once.
  alcCaptureStart(device);
  return true;
}

bool AudioDeviceSelector::SetOutputDevice(const std::string& name) {
  if (name.empty() || !Listed(name, false)) {
    LogMessage(LOG_WARNING, "The audio device \"%s\" is not listed", name.c_str());
    return false;
  }
  ALCdevice* device = alcOpenDevice(name.c_str());
  // Device and context are both made before the current output is touched, so a failure only has
  // to close the new device.
  ALCcontext* context = device ? alcCreateContext(device, nullptr) : nullptr;
  if (!context) {
    if (device) alcCloseDevice(device);
    LogMessage(LOG_WARNING, "Cannot open the audio device %s", name.c_str());
    return false;
  }
  return AdoptOutputDevice(device, context);
}

// Takes ownership only when it returns true; after a refusal the caller still owns what it passed.
// The pair must differ from the one in use, because the old context and device are destroyed
// before the new ones are stored.
bool AudioDeviceSelector::AdoptOutputDevice(void* device, void* context) {
  if (!device || !context) return false;
  if (m_context) {
    if (alcGetCurrentContext() == m_context) alcMakeContextCurrent(nullptr);
    alcDestroyContext(static_cast<ALCcontext*>(m_context));
  }
  if (m_outputDevice) alcCloseDevice(static_cast<ALCdevice*>(m_outputDevice));
  m_outputDevice = device;
  m_context = context;
  alcMakeContextCurrent(static_cast<ALCcontext*>(context));
  alcProcessContext(static_cast<ALCcontext*>(context));
  // OpenAL sources belong to their context, so those made on the old one are no longer usable and
  // their owner has to create them again.
  m_contextDirty = true;
  return true;
}
