// Microphone capture for speech: 16-bit mono samples at a fixed rate.
//
// Read never waits: it hands over what was captured since the previous read.
// The system device is read on a thread of its own, so a slow or stalled
// device never holds up the caller.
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

// Whether the system has a sound server to capture from at all. Without one
// there is nothing to open, and trying only makes the sound library complain.
bool AudioCaptureServerPresent();

}  // namespace Platform
