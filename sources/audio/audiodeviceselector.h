// AudioDeviceSelector: which OpenAL devices the session plays to and
// captures from. Construction opens the system's default output (its context
// made current) and default microphone (not started: the audio scene starts
// it), then the devices the settings "defaultAudioOutput" and
// "defaultAudioInput" name, when OpenAL lists them. Lists the devices in the
// audio system's order and switches to a named one. An output device that
// cannot be opened leaves the old one in use; a capture switch closes the
// old microphone first, so a failed one leaves none. The current names are
// what OpenAL reports for the open devices.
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

  AudioDeviceSelector();
  ~AudioDeviceSelector();
  AudioDeviceSelector(const AudioDeviceSelector&) = delete;
  AudioDeviceSelector& operator=(const AudioDeviceSelector&) = delete;

  std::vector<std::string> GetAvailableInputDeviceNames() const;
  std::vector<std::string> GetAvailableOutputDeviceNames() const;
  // Empty while none is open.
  std::string GetCurrentInputDeviceName() const;
  std::string GetCurrentOutputDeviceName() const;
  // The audio system's default microphone and speakers.
  std::string GetDefaultInputDeviceName() const;
  std::string GetDefaultOutputDeviceName() const;
  // The open capture device (ALCdevice*), or null.
  void* GetCurrentInputDevice() const { return m_captureDevice; }
  // The output context (ALCcontext*), or null when no output opened.
  void* GetCurrentOutputContext() const { return m_context; }
  // False for a name that is empty or that OpenAL does not list, or when the
  // device cannot be opened. An input switch has closed the old microphone
  // even then; a failed output switch changes nothing.
  bool SetInputDevice(const std::string& name);
  bool SetOutputDevice(const std::string& name);
  // Puts an output device the caller opened (ALCdevice*; for example a
  // loopback device whose mix the caller renders) with a context on it
  // (ALCcontext*) in place of the current output, as a switch does; the
  // selector owns and closes both from then on. False for a null one.
  bool AdoptOutputDevice(void* device, void* context);
  // Set by every output switch: the sources of the old context are gone.
  // Whoever made sources clears it once they are made again.
  bool GetIsContextDirty() const { return m_contextDirty; }
  void SetIsContextDirty(bool dirty) { m_contextDirty = dirty; }
  // An empty source goes back to OpenAL's lists.
  void SetDeviceListSource(DeviceListSource source) { m_listSource = std::move(source); }

 private:
  bool Listed(const std::string& name, bool capture) const;
  void CloseCapture();

  void* m_context = nullptr;        // ALCcontext*; its device is the output
  void* m_outputDevice = nullptr;   // ALCdevice*
  void* m_captureDevice = nullptr;  // ALCdevice*
  bool m_contextDirty = false;
  DeviceListSource m_listSource;
};
