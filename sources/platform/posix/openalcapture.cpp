/*
 * Reads captured samples from an already opened OpenAL device without waiting for more to arrive.
 */
#include "platform/audiocapture.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>

namespace Platform {

namespace {

class OpenALCapture : public AudioCapture {
 public:
  explicit OpenALCapture(ALCdevice* device)
      : m_device(device), m_canDisconnect(alcIsExtensionPresent(device, "ALC_EXT_disconnect") == ALC_TRUE) {}

  // Returns the number of samples copied, 0 when none are waiting, or -1 once a device that can
  // report disconnection is gone.
  long Read(int16_t* samples, size_t max) override {
    if (m_canDisconnect) {
      ALCint connected = ALC_TRUE;
      alcGetIntegerv(m_device, ALC_CONNECTED, 1, &connected);
      if (!connected) return -1;
    }
    ALCint waiting = 0;
    alcGetIntegerv(m_device, ALC_CAPTURE_SAMPLES, 1, &waiting);
    // Asking OpenAL for more than is waiting is an error, so the request is capped: with 300
    // waiting and max 256, it reads 256 and leaves 44.
    const size_t n = std::min(max, static_cast<size_t>(std::max(waiting, 0)));
    if (n) alcCaptureSamples(m_device, samples, static_cast<ALCsizei>(n));
    return static_cast<long>(n);
  }

 private:
  ALCdevice* m_device;
  bool m_canDisconnect;
};

}  // namespace

std::unique_ptr<AudioCapture> OpenALAudioCapture(void* device) {
  if (!device) return nullptr;
  return std::make_unique<OpenALCapture>(static_cast<ALCdevice*>(device));
}

}  // namespace Platform
