// AudioDeviceSelector: which OpenAL devices the session plays to and
// captures from. Lists the devices in the audio system's order and switches
// to a named one; a device that cannot be opened leaves the old one in use.
// Nothing is opened until a device is asked for.
//
// Threads: the main thread.
#pragma once

#include <string>
#include <vector>

class AudioDeviceSelector {
 public:
  AudioDeviceSelector() = default;
  ~AudioDeviceSelector();
  AudioDeviceSelector(const AudioDeviceSelector&) = delete;
  AudioDeviceSelector& operator=(const AudioDeviceSelector&) = delete;

  std::vector<std::string> GetAvailableInputDeviceNames() const;
  std::vector<std::string> GetAvailableOutputDeviceNames() const;
  // Empty while none is open.
  const std::string& GetCurrentInputDeviceName() const { return m_inputName; }
  const std::string& GetCurrentOutputDeviceName() const { return m_outputName; }
  // False when the device cannot be opened; the old device then stays in use.
  bool SetInputDevice(const std::string& name);
  bool SetOutputDevice(const std::string& name);

 private:
  void* m_captureDevice = nullptr;  // ALCdevice*
  void* m_outputDevice = nullptr;   // ALCdevice*
  void* m_context = nullptr;        // ALCcontext*
  std::string m_inputName;
  std::string m_outputName;
};
