// AudioDeviceSelector: which OpenAL devices the session plays to and
// captures from. Lists the devices in the audio system's order and switches
// to a named one. An output device that cannot be opened leaves the old one
// in use; a capture switch closes the old microphone first, so a failed one
// leaves none. Nothing is opened until a device is asked for.
//
// Threads: the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

class AudioDeviceSelector {
 public:
  // Capture format: 12000 samples a second, mono, 16 bits, 1354-sample buffer.
  static constexpr int kCaptureRate = 12000;
  static constexpr int kCaptureSamples = 1354;

  // The device names of one kind (capture true: microphones); OpenAL's own
  // lists unless a host or test puts another source in place.
  using DeviceListSource = std::function<std::vector<std::string>(bool capture)>;

  AudioDeviceSelector() = default;
  ~AudioDeviceSelector();
  AudioDeviceSelector(const AudioDeviceSelector&) = delete;
  AudioDeviceSelector& operator=(const AudioDeviceSelector&) = delete;

  std::vector<std::string> GetAvailableInputDeviceNames() const;
  std::vector<std::string> GetAvailableOutputDeviceNames() const;
  // Empty while none is open.
  const std::string& GetCurrentInputDeviceName() const { return m_inputName; }
  const std::string& GetCurrentOutputDeviceName() const { return m_outputName; }
  // The audio system's default microphone.
  std::string GetDefaultInputDeviceName() const;
  // The open capture device (ALCdevice*), or null.
  void* GetCurrentInputDevice() const { return m_captureDevice; }
  // False when the device cannot be opened; the old device then stays in use.
  bool SetInputDevice(const std::string& name);
  bool SetOutputDevice(const std::string& name);
  // An empty source goes back to OpenAL's lists.
  void SetDeviceListSource(DeviceListSource source) { m_listSource = std::move(source); }

 private:
  void* m_captureDevice = nullptr;  // ALCdevice*
  void* m_outputDevice = nullptr;   // ALCdevice*
  void* m_context = nullptr;        // ALCcontext*
  std::string m_inputName;
  std::string m_outputName;
  DeviceListSource m_listSource;
};
