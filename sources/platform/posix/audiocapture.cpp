#include "platform/audiocapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sphinxbase/ad.h>

#include "platform/thread.h"

namespace Platform {

namespace {

// The device read in small blocking pieces on its own thread; the samples
// wait in a queue bounded to a few seconds (older ones are dropped when
// nobody reads).
class DeviceCapture : public AudioCapture {
 public:
  DeviceCapture(ad_rec_t* device, int sampleRate)
      : m_device(device), m_capacity(static_cast<size_t>(sampleRate) * 4), m_piece(sampleRate / 50) {
    m_thread = StartThread("vx-audio-in", [this] { Run(); });
  }

  ~DeviceCapture() override {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ad_stop_rec(m_device);
    ad_close(m_device);
  }

  long Read(int16_t* samples, size_t max) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_samples.empty() && m_failed) return -1;
    const size_t n = std::min(max, m_samples.size());
    std::copy_n(m_samples.begin(), n, samples);
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<long>(n);
  }

  bool IsRunning() const { return m_thread.joinable(); }

 private:
  void Run() {
    std::vector<int16_t> piece(static_cast<size_t>(m_piece));
    while (!m_stop) {
      const int32 n = ad_read(m_device, piece.data(), m_piece);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (n < 0) {
        m_failed = true;
        return;
      }
      m_samples.insert(m_samples.end(), piece.begin(), piece.begin() + n);
      if (m_samples.size() > m_capacity) {
        m_samples.erase(m_samples.begin(),
                        m_samples.begin() + static_cast<std::ptrdiff_t>(m_samples.size() - m_capacity));
      }
    }
  }

  ad_rec_t* m_device;
  const size_t m_capacity;
  const int32 m_piece;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::deque<int16_t> m_samples;  // guarded by m_mutex
  bool m_failed = false;          // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace

bool AudioCaptureServerPresent() {
  // The capture library speaks to a PulseAudio (or PipeWire) server: one
  // named by the user, or the session's or the system's socket.
  if (const char* named = std::getenv("PULSE_SERVER"); named && *named) return true;
  const auto isSocket = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  };
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    if (isSocket(std::string(runtime) + "/pulse/native")) return true;
  }
  return isSocket("/run/user/" + std::to_string(::getuid()) + "/pulse/native") || isSocket("/run/pulse/native") ||
         isSocket("/var/run/pulse/native");
}

std::unique_ptr<AudioCapture> OpenDefaultAudioCapture(int sampleRate) {
  ad_rec_t* device = ad_open_sps(sampleRate);
  if (!device) return nullptr;
  if (ad_start_rec(device) < 0) {
    ad_close(device);
    return nullptr;
  }
  auto capture = std::make_unique<DeviceCapture>(device, sampleRate);
  // Without its reading thread the device would never deliver (logged).
  if (!capture->IsRunning()) return nullptr;
  return capture;
}

}  // namespace Platform
