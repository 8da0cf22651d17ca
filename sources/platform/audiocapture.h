// Microphone capture: 16-bit mono samples at a fixed rate. The voice of a
// session reads the OpenAL capture device through it; speech commands read
// the system's default device; tests put a source that plays a file in
// either place.
//
// Read never waits: it hands over what was captured since the previous read.
// The speech commands' device is read on a thread of its own, so a slow or
// stalled device never holds up the caller; OpenAL keeps its own buffer.
//
// Threads: one reader at a time; the object may be created and destroyed on
// another thread than the one that reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Platform {

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Copies up to max samples captured since the previous read into samples;
  // returns how many, or a negative number once capture has failed for good.
  virtual long Read(int16_t* samples, size_t max) = 0;
};

// The system's default capture device, recording from now on at sampleRate;
// null when the system has none or it cannot be opened.
std::unique_ptr<AudioCapture> OpenDefaultAudioCapture(int sampleRate);

// The samples of an OpenAL capture device (ALCdevice*) that the caller has
// opened, started and keeps open; null for no device. Reads fail for good
// once OpenAL reports the device disconnected.
std::unique_ptr<AudioCapture> OpenALAudioCapture(void* device);

// Whether the system has a sound server to capture from at all. Without one
// there is nothing to open, and trying only makes the sound library complain.
bool AudioCaptureServerPresent();

}  // namespace Platform
